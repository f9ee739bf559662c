"""Malformed settings: the binary stops before it listens, with status 1 and
one line on standard output, nothing on standard error. One table for every
setting; each refusal line of pelluxd(8) START-UP stands in it at least once
(settings_test.cpp checks the lines against the manual). The value variants
are the parsers' edge cases as the binary reads them from the environment.
"""
import os
import tempfile
import unittest

import pellux

KEY, SECRET = "ck-set1", "cs-set2"
KEYS = {"PELLUXD_CONSUMER_KEY": KEY, "PELLUXD_CONSUMER_SECRET": SECRET}

LISTEN = b'pellux, PELLUXD_LISTEN_ADDRESS "%s" is not an IPv4 address such as 192.168.1.1\n'
NETWORK = b'pellux, PELLUXD_CREDENTIAL_CLIENTS "%s" is not a network such as 192.168.0.0/16\n'
HOST = b'pellux, PELLUXD_ALLOWED_HOSTS "%s" is not a host name such as nas.example.net or *.example.net\n'
WHOLE = (b'pellux, PELLUXD_ALLOWED_HOSTS "%s" covers a whole top-level domain; '
         b'name one below it such as *.example.net\n')
CONFINE = b"pellux, PELLUXD_CONFINE must be on or off\n"
ORIGIN = b"pellux, PELLUXD_ORIGIN_CHECK must be on or off\n"
LIMIT = b"pellux, PELLUXD_LOG_LIMIT must be 0 or a number of bytes from 128 to 1073741824\n"


def too_long(name, most):
    return b"pellux, %s too long, the max size is %d\n" % (name.encode(), most)


# (setting, value, standard output)
CASES = [
    # Texts: one character past the field; the value itself is never shown.
    ("PELLUXD_CONSUMER_KEY", "ov7settingvalue" + "q" * 49, too_long("PELLUXD_CONSUMER_KEY", 63)),
    ("PELLUXD_CONSUMER_SECRET", "ov7settingvalue" + "q" * 49, too_long("PELLUXD_CONSUMER_SECRET", 63)),
    ("PELLUXD_APP_DIR", "/" + "a" * 255, too_long("PELLUXD_APP_DIR", 255)),
    ("PELLUXD_TOKEN_FILE", "/" + "t" * 255, too_long("PELLUXD_TOKEN_FILE", 255)),
    ("PELLUXD_LOG_FILE", "/" + "l" * 255, too_long("PELLUXD_LOG_FILE", 255)),

    ("PELLUXD_LISTEN_ADDRESS", "", LISTEN % b""),
    ("PELLUXD_LISTEN_ADDRESS", "192.168.1.256", LISTEN % b"192.168.1.256"),
    ("PELLUXD_LISTEN_ADDRESS", "192.168.1", LISTEN % b"192.168.1"),
    ("PELLUXD_LISTEN_ADDRESS", "010.0.0.1", LISTEN % b"010.0.0.1"),
    ("PELLUXD_LISTEN_ADDRESS", " 127.0.0.1", LISTEN % b" 127.0.0.1"),
    ("PELLUXD_LISTEN_ADDRESS", "127.0.0.1:80", LISTEN % b"127.0.0.1:80"),
    ("PELLUXD_LISTEN_ADDRESS", "localhost", LISTEN % b"localhost"),
    ("PELLUXD_LISTEN_ADDRESS", "::1", LISTEN % b"::1"),
    # Only the first 64 characters of a long value are shown.
    ("PELLUXD_LISTEN_ADDRESS", "1" * 5000, LISTEN % (b"1" * 64)),

    ("PELLUXD_CREDENTIAL_CLIENTS", "", b"pellux, PELLUXD_CREDENTIAL_CLIENTS names no network\n"),
    ("PELLUXD_CREDENTIAL_CLIENTS", "127.0.0.1", NETWORK % b"127.0.0.1"),
    ("PELLUXD_CREDENTIAL_CLIENTS", "192.168.0.0/16, 127.0.0.1/32", NETWORK % b" 127.0.0.1/32"),
    ("PELLUXD_CREDENTIAL_CLIENTS", "192.168.0.0/16,", NETWORK % b""),
    ("PELLUXD_CREDENTIAL_CLIENTS", "192.168.0.0/33", NETWORK % b"192.168.0.0/33"),
    ("PELLUXD_CREDENTIAL_CLIENTS", "192.168.0.0/16;10.0.0.0/8", NETWORK % b"192.168.0.0/16;10.0.0.0/8"),
    ("PELLUXD_CREDENTIAL_CLIENTS", "192.168.1.5/24",
     b'pellux, PELLUXD_CREDENTIAL_CLIENTS "192.168.1.5/24" has bits set past its prefix\n'),
    ("PELLUXD_CREDENTIAL_CLIENTS", ",".join("10.0.%d.0/24" % i for i in range(17)),
     b"pellux, PELLUXD_CREDENTIAL_CLIENTS names more than 16 networks\n"),

    ("PELLUXD_CONFINE", "no", CONFINE),
    ("PELLUXD_CONFINE", "0", CONFINE),
    ("PELLUXD_CONFINE", "OFF", CONFINE),
    ("PELLUXD_CONFINE", "", CONFINE),

    ("PELLUXD_LOG_LIMIT", "abc", LIMIT),
    ("PELLUXD_LOG_LIMIT", "127", LIMIT),
    ("PELLUXD_LOG_LIMIT", "1073741825", LIMIT),
    ("PELLUXD_LOG_LIMIT", "", LIMIT),

    ("PELLUXD_ALLOWED_HOSTS", "", b"pellux, PELLUXD_ALLOWED_HOSTS names no host\n"),
    ("PELLUXD_ALLOWED_HOSTS", "nas.example.net,", HOST % b""),
    ("PELLUXD_ALLOWED_HOSTS", ",nas.example.net", HOST % b""),
    ("PELLUXD_ALLOWED_HOSTS", "nas.example.net, box.lan", HOST % b" box.lan"),
    ("PELLUXD_ALLOWED_HOSTS", "nas!box.example.net", HOST % b"nas!box.example.net"),
    ("PELLUXD_ALLOWED_HOSTS", "nas..example.net", HOST % b"nas..example.net"),
    ("PELLUXD_ALLOWED_HOSTS", "nas.example.net:8080", HOST % b"nas.example.net:8080"),
    ("PELLUXD_ALLOWED_HOSTS", "*example.net", HOST % b"*example.net"),
    ("PELLUXD_ALLOWED_HOSTS", "*.", HOST % b"*."),
    ("PELLUXD_ALLOWED_HOSTS", "a.*.example.net", HOST % b"a.*.example.net"),
    ("PELLUXD_ALLOWED_HOSTS", "a" * 254, HOST % (b"a" * 64)),
    ("PELLUXD_ALLOWED_HOSTS", "nas.lan,*.com", WHOLE % b"*.com"),
    ("PELLUXD_ALLOWED_HOSTS", "*.uk", WHOLE % b"*.uk"),
    ("PELLUXD_ALLOWED_HOSTS", ",".join("h%d.example" % i for i in range(17)),
     b"pellux, PELLUXD_ALLOWED_HOSTS names more than 16 hosts\n"),

    ("PELLUXD_ORIGIN_CHECK", "", ORIGIN),
    ("PELLUXD_ORIGIN_CHECK", "ON", ORIGIN),
    ("PELLUXD_ORIGIN_CHECK", "yes", ORIGIN),
    ("PELLUXD_ORIGIN_CHECK", "0", ORIGIN),
    ("PELLUXD_ORIGIN_CHECK", "off ", ORIGIN),
]


class MalformedSettings(unittest.TestCase):
    def test_each_stops_start_up_with_its_line(self):
        # An emulator prefix such as "env PELLUXD_CONFINE=off valgrind"
        # sets a setting itself, over the table's value.
        emulator = os.environ.get("PELLUXD_EMULATOR", "")
        with tempfile.TemporaryDirectory(prefix="pelluxd-") as root:
            for name, value, stdout in CASES:
                with self.subTest(name=name, value=value[:40]):
                    if name + "=" in emulator:
                        self.skipTest("the emulator prefix sets %s" % name)
                    status, out, err = pellux.run_once(root, pellux.free_port(),
                                                       env=dict(KEYS, **{name: value}))
                    self.assertEqual((status, out, err), (1, stdout, b""))


if __name__ == "__main__":
    unittest.main()
