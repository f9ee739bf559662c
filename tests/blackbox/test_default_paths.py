"""The built-in paths, exercised inside a private mount namespace, and a
check that no request leaves a descriptor open."""
import os
import re
import socket
import stat
import struct
import subprocess
import time
import unittest

import pellux

# Runs before the server, inside `unshare -m`: the tmpfs mounts are private
# to this namespace, so the host's /var and /mnt are never written.
PRIVATE_MOUNTS = r"""
set -e
mount --make-rprivate /
mount -t tmpfs -o mode=0755 pelluxd-var /var
if [ -d /mnt/sda1 ]; then
    mount -t tmpfs -o mode=0755 pelluxd-sda1 /mnt/sda1
else
    mount -t tmpfs -o mode=0755 pelluxd-mnt /mnt
    mkdir /mnt/sda1
fi
mkdir /mnt/sda1/tessora
exec "$@"
"""

HOST_PATHS = ["/var/tessora.token", "/var/tessora.log", "/var/tessora.token.tmp", "/mnt/sda1"]


def host_state():
    return {path: os.path.lexists(path) for path in HOST_PATHS}


@unittest.skipUnless(pellux.is_root(), "a private mount namespace needs root")
class DefaultPaths(unittest.TestCase):
    def setUp(self):
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=20)
        if probe.returncode != 0:
            self.skipTest("cannot make a mount namespace: %s" % probe.stderr.decode().strip())
        if not os.path.isdir("/mnt"):
            self.skipTest("no /mnt to mount over")

    def test_app_dir_token_file_and_log_at_their_defaults(self):
        before = host_state()
        prefix = ["unshare", "-m", "sh", "-c", PRIVATE_MOUNTS, "sh"]
        # No path settings: the server must use its built-in ones.
        with pellux.Server(root="/", prefix=prefix,
                           env={"PELLUXD_CONSUMER_KEY": "dk", "PELLUXD_CONSUMER_SECRET": "ds"}) as s:
            inside = "/proc/%d/root" % s.proc.pid
            # The server's /var must be the private tmpfs before anything is written.
            self.assertNotEqual(os.stat(inside + "/var").st_dev, os.stat("/var").st_dev)
            self.assertEqual(os.listdir(inside + "/var"), [])

            page = b"<html>default app dir</html>" * 50
            with open(inside + "/mnt/sda1/tessora/index.html", "wb") as f:
                f.write(page)
            self.assertEqual(s.raw(pellux.request("/?get_page=index.html")),
                             pellux.ok_header(len(page)) + page)

            self.assertEqual(s.raw(pellux.request("/?post_token=2&token=DT&secret=DS")), pellux.ok_header(0))
            token = inside + "/var/tessora.token"
            with open(token, "rb") as f:
                self.assertEqual(f.read(), b"DT DS")
            self.assertEqual(stat.S_IMODE(os.stat(token).st_mode), 0o600)
            self.assertEqual(s.raw(pellux.request("/?get_token")),
                             pellux.token_answer("dk", "ds", ("fake", "fake"), ("DT", "DS")))

            low = pellux.stamp_floor()
            self.assertEqual(s.raw(pellux.request("/?print_log=1&htmlLog=hello")), pellux.ok_header(0))
            high = int(time.time())
            with open(inside + "/var/tessora.log", "rb") as f:
                match = re.fullmatch(rb"\n <time: (\d+)> hello", f.read())
            self.assertIsNotNone(match)
            self.assertTrue(low <= int(match.group(1)) <= high)

            self.assertEqual(s.raw(pellux.request("/?rm_token")), pellux.ok_header(0))
            self.assertEqual(sorted(os.listdir(inside + "/var")), ["tessora.log"])
            self.assertEqual(s.stderr(), b"")
        self.assertEqual(host_state(), before)


class Descriptors(unittest.TestCase):
    """Every path of every endpoint closes what it opens."""

    def setUp(self):
        self.dir = pellux.temp_dir(self, "pelluxd-fd-")
        self.app = os.path.join(self.dir, "app")
        os.makedirs(os.path.join(self.app, "sub"))
        os.mkfifo(os.path.join(self.app, "fifo"))
        with open(os.path.join(self.app, "index.html"), "wb") as f:
            f.write(b"p" * 3000)
        with open(os.path.join(self.app, "big.html"), "wb") as f:
            f.write(b"b" * (4 << 20))
        self.token = os.path.join(self.dir, "tessora.token")

    def abort_during_big_page(self, server):
        """Asks for a large page and resets the connection at once."""
        with server.connect() as c:
            c.sendall(pellux.request("/?get_page=big.html"))
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def silent_client(self, server):
        """Connects and closes without a request: the read fails."""
        server.connect().close()

    def malformed_token_file(self, server):
        with open(self.token, "wb") as f:
            f.write(b"T " + b"w" * 100)
        server.raw(pellux.request("/?get_token"))

    def fds(self, server):
        path = "/proc/%d/fd" % server.proc.pid
        return sorted(os.readlink(os.path.join(path, fd)) for fd in os.listdir(path))

    def test_no_descriptor_is_left_open(self):
        targets = [
            "/?get_token", "/?post_token=1&token=a&secret=b", "/?post_token=2&token=a&secret=b",
            "/?get_token", "/?post_token=3&token=a&secret=b", "/?post_token",
            "/?post_token=2&token=a&secret=" + "s" * 64, "/?rm_token", "/?rm_token", "/?get_token",
            "/?get_page=index.html", "/?get_page=missing.html", "/?get_page=../x",
            "/?get_page=fifo", "/?get_page=sub", "/?get_page", "/?not_approved&get_page=index.html",
            "/?print_log=1&htmlLog=hello", "/?print_log=1&htmlLog=CLEAN",
            "/?print_log=1&htmlLog=CLEAN", "/?print_log=1", "/?get_ip",
            "/index.html", "/missing.css", "/sub", "/fifo",
        ]
        others = [self.abort_during_big_page, self.silent_client, self.malformed_token_file]
        with pellux.Server(root=self.app, env={
                "PELLUXD_CONSUMER_KEY": "fk", "PELLUXD_CONSUMER_SECRET": "fs",
                "PELLUXD_APP_DIR": self.app + "/", "PELLUXD_TOKEN_FILE": self.token,
                "PELLUXD_LOG_FILE": os.path.join(self.dir, "tessora.log")}) as s:
            s.raw(pellux.request("/?get_token"))
            first = self.fds(s)
            for _ in range(15):
                for target in targets:
                    s.raw(pellux.request(target))
                for other in others:
                    other(s)
            s.raw(pellux.request("/?get_token"))  # served only after all the others
            self.assertTrue(s.alive())
            self.assertEqual(self.fds(s), first)


if __name__ == "__main__":
    unittest.main()
