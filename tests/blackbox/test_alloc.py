"""No heap allocation while serving: the server runs with bench/alloc_count.c
preloaded, which counts every malloc, calloc, realloc and aligned
allocation; the count after start-up must not move over a mix of every
route, answer and refusal, a log rotation and broken clients.

Native builds only: a preloaded host library cannot reach a binary under
qemu-arm or valgrind, nor a static one, and the sanitizers' runtime must
come first in the process and allocates on its own.
"""
import functools
import os
import socket
import subprocess
import tempfile
import unittest

import pellux

COUNTER = os.path.join(pellux.REPO, "bench", "alloc_count.c")


def why_not_countable():
    """None when the binary can be counted, else the reason."""
    if os.environ.get("PELLUXD_EMULATOR"):
        return "the counter cannot be preloaded under an emulator"
    with open(pellux.binary(), "rb") as f:
        image = f.read()
    if b"AddressSanitizer" in image:
        return "the sanitizers' runtime allocates and must be loaded first"
    if b"ld-linux" not in image:
        return "a static binary ignores LD_PRELOAD"
    return None


request = functools.partial(pellux.request, host="device")


# One of each answer the server gives, the refusals and a log rotation among them.
MIX = [
    request("/hello.txt"),
    request("/big.bin"),                         # more than one send's worth
    request("/big.bin", "Range: bytes=1000-"),   # a part, from an offset
    request("/hello.txt", "Range: bytes=-3"),
    request("/hello.txt", "Range: bytes=99999-"),  # 416
    request("/hello.txt", "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT"),  # 304
    request("/big.bin").replace(b"GET ", b"HEAD ", 1),
    request("/missing.html"),
    request("/?get_token"),
    request("/?post_token=1&token=t1&secret=s1"),
    request("/?post_token=2&token=t2&secret=s2"),
    request("/?get_token=1"),
    request("/?get_page=index.html"),
    request("/?get_page=index.html&not_approved=1"),
    request("/?get_page=missing.html"),
    request("/?get_ip=1"),
    request("/?print_log=1&htmlLog=CLEAN"),
] + [request("/?print_log=1&htmlLog=entry%d-%s" % (i, "x" * 40)) for i in range(8)] + [
    request("/?rm_token"),
    request("/?rm_token"),                       # no token file: the error line
    pellux.request("/?get_token", host="attacker.example"),
    request("/?post_token=2&token=x&secret=y", "Origin: http://attacker.example"),
    request("/?rm_token", "User-Agent: Mozilla/5.0"),
    b"\r\n\r\n",                                 # no request line
    b"GET " + b"a" * 5000,                       # a header that never ends in room
    b"",                                         # a client that sends nothing
]


class NoAllocationWhileServing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = why_not_countable()
        if reason:
            raise unittest.SkipTest(reason)
        cls.tmp = tempfile.TemporaryDirectory(prefix="pelluxd-alloc-")
        cls.library = os.path.join(cls.tmp.name, "alloc_count.so")
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", cls.library, COUNTER], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def count(self, server, report):
        """The counter's total, reported on SIGUSR1 to the idle server."""
        try:
            return pellux.allocation_count(server.proc.pid, report)
        except RuntimeError as missing:
            self.fail("%s: %r" % (missing, server.stderr_raw()))

    def test_count_stays_still_over_every_kind_of_request(self):
        files = pellux.DeviceFiles(self, "alloc-key", "alloc-secret")
        with open(os.path.join(files.root, "big.bin"), "wb") as f:
            f.write(bytes(range(256)) * 256)
        report = os.path.join(files.dir, "counts")
        # The report needs a signal handler to return, a call the confinement
        # filter refuses; the serving path is the same unconfined.
        env = files.env(PELLUXD_LOG_LIMIT="300", PELLUXD_CONFINE="off",
                        PELLUXD_CREDENTIAL_CLIENTS="127.0.0.0/8",
                        PELLUXD_ALLOWED_HOSTS="nas.example.net")
        server = pellux.Server(root=files.root, env=env,
                               prefix=["env", "LD_PRELOAD=" + self.library,
                                       "ALLOC_COUNT_FILE=" + report])
        with server as s:
            # Start-up ends with the confinement line, before the first accept.
            self.assertRegex(s.wait_stderr(pellux.CONFINE_LINE, raw=True), pellux.CONFINE_LINE,
                             "no start-up line")
            before = self.count(s, report)
            for _ in range(3):
                for data in MIX:
                    with self.subTest(request=data[:60]):
                        try:
                            with s.connect() as c:
                                c.sendall(data)
                                if not data:
                                    c.shutdown(socket.SHUT_WR)
                                pellux.read_all(c)
                        except OSError:
                            pass  # an answer cut short by the close; the count is what matters
            # Every connection handled and the server back in accept.
            s.wait_requests(3 * len(MIX), timeout=30)
            after = self.count(s, report)
            self.assertEqual(after, before, "allocations while serving")
            self.assertIn(b"[tessora]Refused", s.stdout())
            self.assertTrue(os.path.exists(files.log_file + ".1"), "the log was not rotated")


if __name__ == "__main__":
    unittest.main()
