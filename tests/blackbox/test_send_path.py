"""What a client receives of a file when the send does not go as planned: a
client that pauses (sends come back short) and one that stalls past the
limit, and a file that grows while it is sent. The files hold random bytes, so that a piece skipped or added anywhere
shows in a byte-for-byte comparison.
"""
import errno
import os
import random
import socket
import time
import unittest

import pellux

# More than the loopback's buffers on both sides hold, so the server's send
# is still under way when the client stops reading.
SIZE = 16 * 1024 * 1024 + 100
EMULATED = bool(os.environ.get("PELLUXD_EMULATOR"))


def random_file(path, size, seed):
    data = random.Random(seed).randbytes(size)
    with open(path, "wb") as f:
        f.write(data)
    return data


def connect_small(server, timeout=120):
    """A connection whose receive buffer is small: the server's sends fill
    it soon after the client stops reading."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", server.port))
    return s


def read_header(s):
    """The header, and whatever body bytes came with it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", body


class SendPath(unittest.TestCase):

    def setUp(self):
        self.server = pellux.Server().start()
        self.addCleanup(self.server.__exit__)
        self.path = os.path.join(self.server.root, "big.bin")

    def start_download(self, seed):
        """A file of random bytes, and a connection asking for it that has
        read its header: (the file's bytes, the socket, body bytes so far)."""
        data = random_file(self.path, SIZE, seed)
        s = connect_small(self.server)
        self.addCleanup(s.close)
        s.sendall(pellux.request("/big.bin", host=None))
        head, body = read_header(s)
        self.assertEqual(head, pellux.file_header(SIZE, "application/octet-stream", self.path))
        return data, s, body

    def test_stalled_send_ends_the_connection_after_a_prefix(self):
        # The client stops reading past the server's 10-second send stall,
        # then reads on: what it gets must be the file's first bytes, with
        # nothing skipped, and then the end of the connection.
        data, s, body = self.start_download(1)
        # A server that counted the short send as complete would go on
        # sending (and say nothing): waiting past the stall either way lets
        # it skip a piece before the client reads again.
        err = self.server.wait_stderr(b"send page !: ", 40 if EMULATED else 20)
        body += pellux.read_all(s)
        self.assertLess(len(body), SIZE, "the whole file came through a stalled send")
        self.assertTrue(body == data[:len(body)],
                        "%d bytes received are not the file's first bytes" % len(body))
        line = err[err.find(b"send page !: "):].split(b"\n")[0]
        self.assertIn(line, [b"send page !: " + pellux.strerror(e)
                             for e in (errno.ETIMEDOUT, errno.EAGAIN)])
        self.assertEqual(self.server.get("/missing")[0].split()[1], "404")

    def test_pause_within_the_stall_limit_delivers_every_byte(self):
        # A send comes back short about 3 s into the pause (the kernel's
        # own wait); the next must go on from the byte where it stopped.
        data, s, body = self.start_download(4)
        time.sleep(6)  # the client's pause, on purpose
        body += pellux.read_all(s)
        self.assertEqual(len(body), SIZE)
        self.assertTrue(body == data, "the body is not the file")
        self.assertNotIn(b"send page !", self.server.stderr())

    def test_file_that_grows_during_the_send_stops_at_its_announced_length(self):
        data, s, body = self.start_download(2)
        # Appended while the server is held at the start of the body.
        pellux.wait_held(s)
        with open(self.path, "ab") as f:
            f.write(random.Random(3).randbytes(1024 * 1024 + 7))
        body += pellux.read_all(s)
        self.assertEqual(len(body), SIZE)
        self.assertTrue(body == data, "the body is not the file as it was announced")
        self.assertNotIn(b"send page !", self.server.stderr())


if __name__ == "__main__":
    unittest.main()
