"""Answers take turns: downloads at any pace arrive whole while other
clients are answered; a download is cut for another only when the table is
full and it is its host's slowest below the floor; each connection's console
block is printed whole; nothing a connection holds outlives it."""
import hashlib
import os
import random
import re
import socket
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import holders
import pellux


def table_of_32(**kwargs):
    """A server whose table holds 32 connections, under a descriptor limit
    of 80 ((80 - 16 kept) / 2 a download): a table small enough for a test
    to fill with one host's connections."""
    return pellux.Server(prefix=["prlimit", "--nofile=80:80", "--"], **kwargs)

KIB, MIB, EMULATED = pellux.KIB, pellux.MIB, pellux.EMULATED
# Generous bounds: natively a probe waits a few milliseconds. A loop that
# let a download hold it would keep the probe for the download's length; one
# that noticed a completed header only at its next round, a round each.
SLOWEST = 15.0 if EMULATED else 5.0
MEDIAN = 1.0 if EMULATED else 0.1
TABLE = 32
GAVE_WAY = b"send page !: gave way to a waiting connection\n"

# One console block per connection, and nothing else (the get_ip line has
# no line end of its own; the address is empty in a namespace with loopback
# alone).
CONNECTION = rb" I got a connection from \(127\.0\.0\.1 , \d+\)\n\[tessora\] handle request!\n"
BLOCK = re.compile(CONNECTION + rb"(?:"
                   rb"\[tessora\] Error! read http request (?:fail|gave way to a waiting connection)!\n"
                   rb"|<<<<<<<<<handle normal request : [^\n]*>>>>>>>>\n"
                   rb"(?:Handle get page error: FILE NOT FOUND!! \n)?"
                   rb"|\[tessora\] request type: 4 \n\[tessora\]Handle request:  GET /!!\n"
                   rb"(?:\[tessora\]open addr = \[[^\n]*\]\n)*"
                   rb"\[tessora\]get ip = [0-9.]*\n\[tessora\]Handle getIp: [0-9.]*)")


def broken_block(console):
    """The console from where it stops being whole blocks, None if it
    never does."""
    at = 0
    while at < len(console):
        block = BLOCK.match(console, at)
        if not block:
            return console[max(0, at - 200):at + 400]
        at = block.end()
    return None


def random_file(server, name, size, seed):
    data = random.Random(seed).randbytes(size)
    with open(os.path.join(server.root, name), "wb") as f:
        f.write(data)
    return data


def probe_until(address, done, limit):
    """Probes every half second until `done()`: (the times of requests sent
    whole, those of requests sent in two pieces, timed from the second,
    which must be noticed at once, not at a later round of the loop)."""
    whole, split = [], []
    end = time.monotonic() + limit
    while True:
        started = time.monotonic()
        (split if len(whole) > len(split) else whole).append(
            holders.ask(address, 30, 0.1 if len(whole) > len(split) else 0.0))
        if done() or time.monotonic() > end:
            return whole, split
        time.sleep(max(0.0, started + 0.5 - time.monotonic()))  # the probe's pace


class Downloads(unittest.TestCase):

    def test_downloads_at_every_pace_arrive_whole_while_others_are_answered(self):
        # Four downloads at once, each of its own random bytes (a turn sent
        # from another's offset or its own wrong one shows), beside a stream
        # of one-byte holders, while a client asks get_ip every half second.
        rates = [  # (bytes a second or None, size): about 16 s each
            (32 * KIB, 512 * KIB), (256 * KIB, 4 * MIB), (2 * MIB, 32 * MIB), (None, 64 * MIB)]
        with table_of_32() as server:
            address = ("127.0.0.1", server.port)
            files = [random_file(server, "f%d.bin" % i, size, i) for i, (_, size) in enumerate(rates)]
            downloads = [holders.Download(address, "/f%d.bin" % i, rate, rcvbuf=64 * KIB if rate else None)
                         for i, (rate, _) in enumerate(rates)]
            with holders.Stream(address, 5, holders.PAYLOADS["one byte"]):
                # All at once and the probe at once: a download that held the
                # others would hold the probe, not the next download's start.
                for d in downloads:
                    d.start()
                whole, split = probe_until(address, lambda: all(d.ended.is_set() for d in downloads), 120)
                for d in downloads:
                    d.__exit__()
            for times in whole, split:
                report = holders.summary(times)
                self.assertNotIn(None, times, report)
                self.assertLess(max(times), SLOWEST, report)
                self.assertLess(sorted(times)[len(times) // 2], MEDIAN, report)
            for (rate, _), d, data in zip(rates, downloads, files):
                with self.subTest(rate=rate):
                    self.assertIsNone(d.error)
                    self.assertTrue(d.whole(data), "%d of %d bytes, %r" % (d.length, len(data), d.head))
            self.assertNotIn(b"send page !", server.stderr())
            console = server.stdout()
        # Every block whole: the downloads' among the probes' and holders'.
        console = console[console.find(b" I got a connection"):]
        self.assertIsNone(broken_block(console), "a block is broken or mixed with another")
        self.assertEqual(len(BLOCK.findall(console)), console.count(b" I got a connection"))

    def test_a_header_completed_beside_a_lone_slow_download_is_read_at_once(self):
        # Nothing else wakes the loop here (no holders, one slow reader):
        # a header must be read when its bytes come, not when the download's
        # socket next has room or a deadline passes.
        for rate in 32 * KIB, 256 * KIB:
            with self.subTest(rate=rate), table_of_32() as server:
                address = ("127.0.0.1", server.port)
                with open(os.path.join(server.root, "f.bin"), "wb") as f:
                    f.truncate(1 << 30)  # sparse: no download ends during the test
                with holders.Download(address, "/f.bin", rate, rcvbuf=64 * KIB):
                    whole, split = probe_until(address, lambda: False, 5)
                for times in whole, split:
                    report = holders.summary(times)
                    self.assertNotIn(None, times, report)
                    self.assertLess(sorted(times)[len(times) // 2], MEDIAN, report)

    def test_readers_that_never_read_do_not_hold_the_others(self):
        # Four a second, each a complete GET of a large file with a small
        # receive buffer, then nothing read: the table fills, and they give
        # way to newcomers, the one that took least first.
        with table_of_32() as server:
            address = ("127.0.0.1", server.port)
            with open(os.path.join(server.root, "big.bin"), "wb") as f:
                f.truncate(16 * MIB)  # sparse
            request = pellux.request("/big.bin", host="device")
            with holders.Stream(address, 4, request, rcvbuf=4096, reads=False) as stream:
                pellux.wait_until(lambda: stream.opened > TABLE, 30)
                times = holders.probe(address, 8, timeout=30)
            report = holders.summary(times)
            self.assertNotIn(None, times, report)
            self.assertLess(max(times), SLOWEST, report)
            self.assertIn(GAVE_WAY, server.stderr())


class GivingWay(unittest.TestCase):
    """A download gives way only when the table is full, no connection
    still sending its header can, and it is the one below the floor that
    took least; otherwise the newcomer waits in the listen queue."""

    def run_table(self, others, crawler_cut):
        """`others`: the rates of downloads beside a crawler (1 KiB/s) and a
        16 KiB/s reader; then a newcomer.
        Returns (the newcomer's wait, whether the server still holds each
        download's connection and the crawler's, stderr)."""
        with table_of_32() as server:
            address = ("127.0.0.1", server.port)
            # Sparse and far longer than the test: no download ends by itself
            # however slowly the machine runs it.
            for name in ("f.bin", "crawl.bin"):
                with open(os.path.join(server.root, name), "wb") as f:
                    f.truncate(1 << 30)
            # It reads a trickle: one that read nothing would end by itself
            # once nothing was taken for ten seconds.
            crawl = holders.Download(address, "/crawl.bin", KIB, rcvbuf=4096)
            crawl.__enter__()
            downloads = [holders.Download(address, "/f.bin", 16 * KIB, rcvbuf=4096)]
            downloads += [holders.Download(address, "/f.bin", rate, rcvbuf=64 * KIB) for rate in others]
            for d in downloads:
                d.start()
            for d in downloads:
                d.started.wait(60)
            # The 16 KiB/s reader read three seconds' worth: its answer is
            # older than the window the server judges by, so it and the
            # crawler are both below the floor and the order decides.
            self.assertTrue(pellux.wait_until(lambda: downloads[0].length >= 3 * 16 * KIB, 60),
                            "the 16 KiB/s reader read %d bytes" % downloads[0].length)
            try:
                waited = holders.ask(address, timeout=60, source="127.0.0.3")
                if crawler_cut:
                    pellux.wait_until(lambda: GAVE_WAY in server.stderr(), 10)
                states = pellux.server_states(server.port)
                held = [states.get(d.port) == "ESTABLISHED" for d in downloads]
                crawler_held = states.get(crawl.port) == "ESTABLISHED"
                errors = server.stderr()
            finally:
                for d in downloads + [crawl]:
                    d.__exit__()
            return waited, held, crawler_held, errors

    def test_who_gives_way(self):
        fast = 300 * KIB
        cases = [
            # (label, other downloads' rates, the crawler cut)
            ("the table full: the crawler, not the 16 KiB/s reader", [fast] * (TABLE - 2), True),
            ("room to spare: nobody", [fast] * (TABLE - 3), False),
        ]
        with ThreadPoolExecutor(len(cases)) as pool:
            runs = [(c, pool.submit(self.run_table, c[1], c[2])) for c in cases]
            for (label, others, crawler_cut), run in runs:
                with self.subTest(label):
                    waited, held, crawler_held, errors = run.result()
                    self.assertIsNotNone(waited, "the newcomer was never answered")
                    self.assertLess(waited, SLOWEST)
                    self.assertNotIn(False, held, "a download that keeps reading was cut")
                    self.assertEqual(crawler_held, not crawler_cut)
                    self.assertEqual(errors.count(GAVE_WAY), 1 if crawler_cut else 0, errors)
                    self.assertEqual(errors.count(b"send page !"), errors.count(GAVE_WAY), errors)

    def test_a_connection_that_sent_nothing_gives_way_before_part_of_a_header(self):
        # Every entry but one holds a byte of a header, sent before; the last
        # is one that sent nothing, handed over once the kernel stopped
        # deferring it. A newcomer takes its entry, not a holder's.
        with table_of_32() as server:
            address = ("127.0.0.1", server.port)
            holding = []
            try:
                # All within the holders' ten-second budgets, so /proc is
                # read for all of them at once.
                for _ in range(TABLE - 1):
                    holding.append(socket.create_connection(address))
                    holding[-1].sendall(b"G")
                pellux.wait_read(*holding)
                silent = socket.create_connection(address)
                port = silent.getsockname()[1]
                taken = lambda: (pellux.server_states(server.port).get(port) == "ESTABLISHED"  # noqa: E731
                                 and pellux.untaken(server.port) == 0)
                self.assertTrue(pellux.wait_until(taken, 30), "the silent connection was never taken")
                self.assertIsNotNone(holders.ask(address, timeout=30), "the newcomer was never answered")
                silent.settimeout(30)
                self.assertEqual(silent.recv(1), b"", "the silent connection was not closed")
                states = pellux.server_states(server.port)
                cut = sum(states.get(s.getsockname()[1]) != "ESTABLISHED" for s in holding)
                self.assertEqual(cut, 0, "connections holding part of a header that gave way")
                silent.close()
            finally:
                for s in holding:
                    s.close()

    def test_readers_above_the_floor_never_give_way(self):
        # Every entry a download at 256 KiB/s, half from each of two hosts
        # (neither holds more than half): a third host's newcomer waits for
        # the first to end, and every one of them arrives whole.
        with table_of_32() as server:
            address = ("127.0.0.1", server.port)
            size = 2 * MIB
            data = random_file(server, "f.bin", size, 9)
            downloads = [holders.Download(address, "/f.bin", 256 * KIB, rcvbuf=64 * KIB,
                                          source="127.0.0.%d" % (1 + i % 2))
                         for i in range(TABLE)]
            for d in downloads:
                d.__enter__()
            try:
                pellux.wait_until(lambda: all(d.length for d in downloads), 30)
                waited = holders.ask(address, timeout=60, source="127.0.0.3")
                self.assertTrue(pellux.wait_until(lambda: all(d.ended.is_set() for d in downloads), 60))
            finally:
                for d in downloads:
                    d.__exit__()
            self.assertIsNotNone(waited, "the newcomer was never answered")
            for d in downloads:
                self.assertTrue(d.whole(data), "%d of %d bytes" % (d.length, size))
            self.assertNotIn(b"send page !", server.stderr())


class Holdings(unittest.TestCase):

    def test_a_silent_connection_waits_in_the_kernel_not_in_the_table(self):
        # Deferred accept: a connection that has sent nothing is not handed
        # over (the server's end stays SYN_RECV) until its first byte, or
        # until a second has passed: the first look at it must see that.
        with table_of_32() as server:
            with socket.create_connection(("127.0.0.1", server.port)) as s:
                port = s.getsockname()[1]
                seen = []
                self.assertTrue(pellux.wait_until(
                    lambda: seen.append(pellux.server_states(server.port).get(port)) or seen[-1], 10))
                self.assertEqual(seen[-1], "SYN_RECV")
                s.sendall(pellux.request("/?get_ip"))
                self.assertTrue(pellux.read_all(s).startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_nothing_outlives_its_connection(self):
        # A thousand downloads of a file that goes out in turns (two hundred
        # under an emulator), every tenth left part-way: the server holds as
        # many descriptors as before; one kept per download would show.
        with table_of_32() as server:
            data = random_file(server, "f.bin", 3 * MIB, 11)
            digest = hashlib.sha256(data).hexdigest()
            before = len(os.listdir("/proc/%d/fd" % server.proc.pid))
            for i in range(200 if EMULATED else 1000):
                with server.connect() as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * KIB)
                    s.sendall(pellux.request("/f.bin"))
                    if i % 10 == 9:
                        pellux.wait_received(s)
                        continue
                    answer = pellux.read_all(s)
                self.assertEqual(hashlib.sha256(answer[len(pellux.file_header(len(data), "application/octet-stream")):]).hexdigest(),
                                 digest)
            self.assertTrue(pellux.wait_until(
                lambda: len(os.listdir("/proc/%d/fd" % server.proc.pid)) == before, 30),
                "descriptors before %d, after %d" % (before, len(os.listdir("/proc/%d/fd" % server.proc.pid))))


if __name__ == "__main__":
    unittest.main()
