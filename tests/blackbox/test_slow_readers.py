"""A download that progresses is never cut while nobody waits, however
slow: clients that keep reading, far slower than the network, from a file
larger than every socket buffer holds. While another client waits, one
reading below the floor gives way and one above it is served to the end.
A client that stops reading is cut (test_broken_clients.py)."""
import os
import socket
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import holders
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
                    self.assertTrue(head.startswith(pellux.ok_header(SIZE)), head)
                    self.assertNotIn(0, arrived, "a second without data: %r" % arrived)
                    self.assertEqual(served, pellux.ok_header(2, "text/css") + b"ok")


GAVE_WAY = b"send page !: gave way to a waiting connection\n"
# Generous bounds: the floor is judged over two seconds.
PROBE_WAIT = 8.0
EMULATED = bool(os.environ.get("PELLUXD_EMULATOR"))


class ReadersWithSomeoneWaiting(unittest.TestCase):
    def serve(self, size):
        server = pellux.Server().start()
        self.addCleanup(server.__exit__)
        with open(os.path.join(server.root, "big.bin"), "wb") as f:
            f.truncate(size)  # sparse
        return server, ("127.0.0.1", server.port)

    def test_reader_below_the_floor_gives_way_to_a_waiting_request(self):
        server, address = self.serve(16 << 20)
        with holders.SlowReader(address, b"/big.bin", 900) as reader:
            self.assertGreater(reader.received, 0, "the download never started")
            waited = holders.ask(address, timeout=30)
            self.assertIsNotNone(waited, "the waiting request was never answered")
            self.assertLess(waited, PROBE_WAIT * (2 if EMULATED else 1))
            self.assertTrue(pellux.wait_until(lambda: GAVE_WAY in server.stderr(), 10), server.stderr())
            self.assertEqual(server.stderr().count(b"send page !"), 1, server.stderr())

    def test_reader_above_the_floor_gets_every_byte_while_others_wait(self):
        # 256 KiB/s for 3 MiB: about 12 s, with a request waiting throughout.
        size = 3 << 20
        server, address = self.serve(size)
        header = len(pellux.ok_header(size))
        with holders.SlowReader(address, b"/big.bin", 256 * 1024, rcvbuf=None) as reader:
            self.assertGreater(reader.received, 0, "the download never started")
            waited = holders.ask(address, timeout=120)
            self.assertTrue(pellux.wait_until(reader.ended.is_set, 60), "the download never ended")
            self.assertEqual(reader.received, header + size)
        self.assertIsNotNone(waited, "the waiting request was never answered")
        self.assertNotIn(b"send page !", server.stderr())


if __name__ == "__main__":
    unittest.main()
