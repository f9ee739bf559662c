"""Start-up checks: command line, document root, port, settings, bind."""
import errno
import os
import socket
import subprocess
import tempfile
import unittest

import pellux

USAGE = b"pellux, please run like this:  pelluxd  /usr/local/  90 &"
TOO_LONG = b"pellux, root path too long, the max size is 128\n"
PORT_ERROR = b"pellux, port error, should be 0~65535\n"
# Set so that the settings add no notice of their own to standard error.
KEYS = {"PELLUXD_CONSUMER_KEY": "k" * 15, "PELLUXD_CONSUMER_SECRET": "s" * 15}


def root_of_length(base, length):
    """A directory below `base` whose path is exactly `length` characters."""
    path = os.path.join(base, "r" * (length - len(base) - 1))
    os.makedirs(path, exist_ok=True)
    assert len(path) == length
    return path


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pelluxd-")
        self.addCleanup(self.tmp.cleanup)
        self.base = self.tmp.name

    def refused(self, args, stdout, env=None):
        status, out, err = pellux.run_once(*args, env=dict(KEYS, **(env or {})))
        self.assertEqual((status, out), (1, stdout), args)
        return err

    def starts(self, root, port_text, port, env=None):
        """True once the binary listens on `port`; it is killed at once."""
        proc, _ = pellux.start_listening(pellux.popen(
            lambda _: pellux.command(root, port_text), env=pellux.environment(dict(KEYS, **(env or {}))),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE), port)
        try:
            if proc.poll() is not None:
                self.fail("exited %d: %r %r" % (proc.returncode, proc.stdout.read(),
                                                proc.stderr.read()))
            return True
        finally:
            pellux.stop(proc)
            proc.stdout.close()
            proc.stderr.close()

    def test_checks_run_in_order_with_exact_messages(self):
        long_root = root_of_length(self.base, 128)
        missing = os.path.join(self.base, "missing")
        cases = [
            # (arguments, standard output)
            ([], USAGE),
            ([self.base], USAGE),
            ([self.base, "90", "extra"], USAGE),
            # The count is checked before anything else.
            ([long_root, "0", "extra"], USAGE),
            ([long_root, "90"], TOO_LONG),
            # Length is checked before existence.
            ([long_root + "x", "90"], TOO_LONG),
            # A missing root is reported before the port is looked at.
            ([missing, "abc"], b"pellux, root path: " + missing.encode() + b"   not exist\n"),
            ([missing + "/", "0"], b"pellux, root path: " + missing.encode() + b"/   not exist\n"),
        ]
        for args, stdout in cases:
            with self.subTest(args=[a[-20:] for a in args]):
                self.refused(args, stdout)

    def test_ports_out_of_range_are_refused(self):
        for port in ["0", "-1", "abc", "", " ", "+0", "65536", "-65535", "99999999999",
                     "18446744073709551617", "4294967386"]:
            with self.subTest(port=port):
                self.refused([self.base, port], PORT_ERROR)

    def test_ports_read_as_a_leading_number_are_accepted(self):
        for text in ["%d", "%dx", "  %d", "+%d", "%d.5", "0%d"]:
            port = pellux.free_port()
            with self.subTest(text=text):
                self.assertTrue(self.starts(self.base, text % port, port))

    def test_port_range_ends_pass_the_port_check(self):
        # 1 and 65535 may be taken or privileged here: getting as far as bind
        # is enough to show the port check let them through.
        for port in [1, 65535]:
            with self.subTest(port=port):
                proc, _ = pellux.start_listening(pellux.popen(
                    lambda p: pellux.command(self.base, p), env=pellux.environment(KEYS),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE), port)
                try:
                    proc.kill()
                finally:
                    out, err = proc.communicate()
                if proc.returncode == 1:
                    self.assertEqual(out, b"")
                    self.assertTrue(err.startswith(b"Unable to bind: "), err)

    def test_root_of_127_characters_and_a_file_root_are_accepted(self):
        plain_file = os.path.join(self.base, "file")
        open(plain_file, "wb").close()
        for root in [root_of_length(self.base, 127), plain_file]:
            port = pellux.free_port()
            with self.subTest(root=root[-20:]):
                self.assertTrue(self.starts(root, port, port))

    def test_taken_port_reports_bind_failure_on_stderr(self):
        with socket.socket() as holder:
            holder.bind(("0.0.0.0", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            err = self.refused([self.base, port], b"")
        self.assertEqual(err, b"Unable to bind: " + pellux.strerror(errno.EADDRINUSE) + b"\n")

    def test_consumer_key_of_63_characters_is_accepted(self):
        # One more is refused: test_settings.py.
        port = pellux.free_port()
        self.assertTrue(self.starts(self.base, port, port, env={"PELLUXD_CONSUMER_KEY": "k" * 63}))


if __name__ == "__main__":
    unittest.main()
