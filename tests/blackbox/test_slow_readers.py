"""A download that progresses is never cut, however slow: clients that
keep reading, far slower than the network, from a file larger than every
socket buffer holds. Who gives way when the table is full:
test_turns.py; a client that stops reading is cut: test_broken_clients.py."""
import os
import socket
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import pellux

SIZE = 64 * 1024 * 1024
READ_SECONDS = 22
SEND_FAILED = b"send page !: "
READERS = [
    # (label, receive buffer set before connecting, bytes taken once a second)
    ("4 KiB receive buffer, takes what has arrived once a second", 4096, 65536),
    ("reads 32 KiB/s", None, 32768),
]


def read_slowly(rcvbuf, per_second):
    """Reads for READ_SECONDS on a server of its own: (bytes each second,
    second the server reported a failed send or None, first bytes)."""
    with pellux.Server() as server:
        with open(os.path.join(server.root, "big.bin"), "wb") as f:
            f.truncate(SIZE)  # sparse
        s = socket.socket()
        with s:
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.connect(("127.0.0.1", server.port))
            s.sendall(pellux.request("/big.bin"))
            s.setblocking(False)
            arrived, cut_at, head = [], None, b""
            for second in range(1, READ_SECONDS + 1):
                time.sleep(1)  # a slow reader: paced on purpose
                try:
                    data = s.recv(per_second)
                except BlockingIOError:
                    data = b""
                head = head or data[:200]
                arrived.append(len(data))
                if cut_at is None and SEND_FAILED in server.stderr():
                    cut_at = second
        # Closing with data unread fails the rest of that send, as it should;
        # then the next client is served.
        with open(os.path.join(server.root, "small.css"), "wb") as f:
            f.write(b"ok")
        os.utime(os.path.join(server.root, "small.css"), (pellux.FILE_TIME, pellux.FILE_TIME))
        served = server.raw(pellux.request("/small.css"))
        return arrived, cut_at, head, served


class SlowReaders(unittest.TestCase):
    def test_reader_that_keeps_reading_is_not_cut(self):
        with ThreadPoolExecutor(len(READERS)) as pool:
            runs = [(label, pool.submit(read_slowly, rcvbuf, rate)) for label, rcvbuf, rate in READERS]
            for label, run in runs:
                with self.subTest(label):
                    arrived, cut_at, head, served = run.result()
                    self.assertIsNone(cut_at, "the send was cut after %s s" % cut_at)
                    self.assertTrue(head.startswith(
                        pellux.ok_header(SIZE, "application/octet-stream")[:-2]), head)
                    self.assertNotIn(0, arrived, "a second without data: %r" % arrived)
                    self.assertEqual(served, pellux.file_header(2, "text/css") + b"ok")


if __name__ == "__main__":
    unittest.main()
