"""Room for the whole household: hundreds of downloads, bursts of clients
and crowds of trickling headers, from one host and from several (on
loopback, 127.0.0.2 is another host than 127.0.0.1), while a second host's
probes are answered; who gives way when the table is full; a file that
shrinks during its answer; each failure line after its connection's block."""
import os
import random
import re
import selectors
import socket
import statistics
import threading
import time
import unittest

import holders
import pellux

KIB, MIB, EMULATED = pellux.KIB, pellux.MIB, pellux.EMULATED
# Generous bounds: natively a probe takes a few milliseconds.
SLOWEST = 15.0 if EMULATED else 5.0
MEDIAN = 1.0 if EMULATED else 0.25
PROBE_SECONDS = 6
SEND_FAILED = b"send page !: "


def random_file(server, name, size, seed=1):
    data = random.Random(seed).randbytes(size)
    with open(os.path.join(server.root, name), "wb") as f:
        f.write(data)
    return data


def begun_download(server, name, size, rcvbuf):
    """A connection asking for a new file `name` of `size` bytes, its
    receive buffer `rcvbuf`, once the start of its 200 has arrived: (the
    socket, what arrived)."""
    random_file(server, name, size)
    s = server.connect(30)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.sendall(pellux.request("/" + name))
    got = s.recv(rcvbuf)
    if not got.startswith(b"HTTP/1.1 200 OK\r\n"):
        raise AssertionError("no 200 for %s: %r" % (name, got[:100]))
    return s, got


def under_descriptors(limit, **kwargs):
    """A server under a descriptor limit of `limit`."""
    return pellux.Server(prefix=["prlimit", "--nofile=%d:%d" % (limit, limit), "--"], **kwargs)


class Downloads:
    """`count` downloads of `target` at `rate`, spread over `hosts`."""

    def __init__(self, address, target, count, rate, hosts=("127.0.0.1",)):
        self.list = [holders.Download(address, target, rate, rcvbuf=64 * KIB,
                                      source=hosts[i % len(hosts)]).start()
                     for i in range(count)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for d in self.list:
            d._stop.set()
        for d in self.list:
            d._thread.join(30)

    def all_begun(self):
        return all(d.length for d in self.list)

    def cut(self):
        return [d for d in self.list if d.ended.is_set()]


def probes(address, seconds=PROBE_SECONDS, source="127.0.0.9"):
    times = holders.probe(address, seconds, interval=0.25, timeout=10, source=source)
    return times, holders.summary(times)


class ManyDownloads(unittest.TestCase):
    def check_probes(self, times, report):
        self.assertNotIn(None, times, report)
        self.assertLess(statistics.median(times), MEDIAN, report)
        self.assertLess(max(times), SLOWEST, report)

    def test_downloads_past_the_old_table_leave_room_for_another_host(self):
        counts = [(64, 100 * KIB), (200, 100 * KIB), (64, MIB)]
        if EMULATED:
            counts = [(64, 64 * KIB)]
        for count, rate in counts:
            for hosts in [("127.0.0.1",), ("127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4")]:
                with self.subTest(count=count, rate=rate, hosts=len(hosts)), \
                        pellux.Server() as server:
                    address = ("127.0.0.1", server.port)
                    # Longer than the test: every download is still under way.
                    random_file(server, "big.bin", 64 * MIB)
                    with Downloads(address, "/big.bin", count, rate, hosts) as downloads:
                        self.assertTrue(pellux.wait_until(downloads.all_begun, 60),
                                        "%d of %d downloads never began"
                                        % (sum(not d.length for d in downloads.list), count))
                        times, report = probes(address)
                        cut = downloads.cut()
                        # Before the test's own downloads stop and reset.
                        errors = server.stderr()
                    self.check_probes(times, report)
                    self.assertEqual(cut, [], "downloads cut: %s" % [d.error for d in cut][:5])
                    self.assertNotIn(SEND_FAILED, errors, errors[-500:])

    def test_more_downloads_than_the_table_holds_cost_only_their_own_host(self):
        # A descriptor limit of 512 holds (512 - 16) / 2 = 248 downloads.
        with under_descriptors(512) as server:
            address = ("127.0.0.1", server.port)
            random_file(server, "big.bin", 64 * MIB)
            with Downloads(address, "/big.bin", 400, 100 * KIB) as downloads:
                pellux.wait_until(lambda: sum(bool(d.length) or d.ended.is_set()
                                              for d in downloads.list) == 400, 60)
                times, report = probes(address)
                errors = server.stderr()
                console = server.stdout()
            self.check_probes(times, report)
            # What gave way or was refused came from the first host alone.
            for line in re.findall(rb" I got a connection from \(([0-9.]+) , \d+\)\n"
                                   rb"\[tessora\] handle request!\n"
                                   rb"\[tessora\] Error! read http request (?:gave way|refused)",
                                   console):
                self.assertEqual(line, b"127.0.0.1")
            # Downloads cut only to give way (the first host's: the probes,
            # the other host's only connections, were all answered).
            for line in errors.splitlines():
                if line.startswith(SEND_FAILED):
                    self.assertIn(b": gave way to ", line)


def burst(address, count, target):
    """`count` clients connecting at once, each asking for `target`: the
    answers, in the order the clients were opened (b"" for none), and the
    longest any waited for its connection to be accepted by the kernel."""
    holders.allow_descriptors(count + 64)
    selector = selectors.DefaultSelector()
    answers = [b""] * count
    socks = []
    connected = [None] * count
    started = time.monotonic()
    request = pellux.request(target)
    for i in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(address)
        socks.append(s)
        selector.register(s, selectors.EVENT_WRITE, i)
    left = count
    deadline = time.monotonic() + 120
    while left and time.monotonic() < deadline:
        for key, events in selector.select(1.0):
            s, i = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                connected[i] = time.monotonic() - started
                try:
                    s.send(request)
                except OSError:
                    selector.unregister(s)
                    left -= 1
                    continue
                selector.modify(s, selectors.EVENT_READ, i)
                continue
            try:
                data = s.recv(256 * KIB)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                answers[i] += data
                continue
            selector.unregister(s)
            left -= 1
    for s in socks:
        s.close()
    return answers, max(t for t in connected if t is not None)


class Bursts(unittest.TestCase):
    def test_a_thousand_clients_at_once_are_all_answered_whole(self):
        count = 200 if EMULATED else 1000
        with pellux.Server() as server:
            data = random_file(server, "f.bin", 100 * KIB)
            answers, slowest = burst(("127.0.0.1", server.port), count, "/f.bin")
            whole = sum(a.startswith(b"HTTP/1.1 200 OK\r\n") and
                        b"\r\nContent-Length: %d\r\n" % len(data) in a and
                        a.partition(b"\r\n\r\n")[2] == data for a in answers)
            self.assertEqual(whole, count, "%d of %d whole" % (whole, count))
            self.assertNotIn(b"gave way", server.stdout())
            # The listen queue held them all: no connection attempt dropped
            # and sent again a second later.
            self.assertLess(slowest, 0.9)


class Trickles(unittest.TestCase):
    def test_trickling_headers_that_reconnect_just_wait_out_their_budgets(self):
        # A hundred connections sending a never-ending header a byte every
        # half second, each opened again as soon as it is closed.
        count = 100
        with pellux.Server() as server:
            address = ("127.0.0.1", server.port)
            stop = threading.Event()
            opened = [0]

            def trickler():
                while not stop.is_set():
                    try:
                        with socket.create_connection(address, timeout=5) as s:
                            opened[0] += 1
                            while not stop.is_set():
                                s.send(b"G")
                                stop.wait(0.5)  # a trickle, on purpose
                    except OSError:
                        continue

            holders.allow_descriptors(count + 64)
            threads = [threading.Thread(target=trickler, daemon=True) for _ in range(count)]
            for t in threads:
                t.start()
            try:
                pellux.wait_until(lambda: opened[0] >= count, 30)
                times, report = probes(address, 12)  # past one header budget
            finally:
                stop.set()
                for t in threads:
                    t.join(10)
            self.assertNotIn(None, times, report)
            self.assertLess(max(times), SLOWEST, report)
            self.assertNotIn(b"gave way", server.stdout())
            # Each closed by its budget alone: about one each in 12 s.
            self.assertLess(opened[0], 4 * count)

    def test_a_header_in_pieces_outlasts_another_hosts_holders(self):
        with pellux.Server() as server:
            address = ("127.0.0.1", server.port)
            answered = 0
            with holders.Stream(address, 100, holders.PAYLOADS["one byte"],
                                source="127.0.0.2"):
                for _ in range(10):
                    with server.connect(30) as s:
                        answer = pellux.exchange_in_pieces(
                            s, [holders.GET_IP[:5], holders.GET_IP[5:20], holders.GET_IP[20:]], 0.25)
                        answered += answer.startswith(b"HTTP/1.1 200 OK\r\n")
            self.assertEqual(answered, 10)


class Downloading(unittest.TestCase):
    def test_a_downloads_block_is_printed_when_it_ends(self):
        with pellux.Server() as server:
            s, _ = begun_download(server, "big.bin", 64 * MIB, 64 * KIB)
            with s:
                # Another connection's block goes out meanwhile, whole.
                self.assertTrue(server.raw(pellux.request("/?get_ip")).startswith(
                    b"HTTP/1.1 200 OK\r\n"))
                self.assertTrue(server.wait_stdout(b"[tessora]Handle getIp:"))
                self.assertNotIn(b"big.bin>>>>>>>>", server.stdout())
            self.assertIn(b"big.bin>>>>>>>>", server.wait_stdout(b"big.bin>>>>>>>>", 30))

    @unittest.skipIf(EMULATED, "an emulator does not say what a client acknowledged")
    def test_a_slow_downloads_unsent_bytes_stay_bounded(self):
        # Where the kernel says what the client acknowledged, an answer in
        # turns holds back what its client has not read: the server's end
        # holds a low-water mark and what is in flight, not the megabytes
        # its socket buffer would take.
        with pellux.Server() as server:
            random_file(server, "big.bin", 64 * MIB)
            download = holders.Download(("127.0.0.1", server.port), "/big.bin", 128 * KIB,
                                        rcvbuf=64 * KIB)
            with download:
                self.assertTrue(pellux.wait_until(lambda: download.length > 512 * KIB, 30))
                queued = []

                def sample():
                    end = pellux._server_ends(server.port).get(download.port)
                    if end is not None:
                        queued.append(int(end[4].split(":")[0], 16))  # the unacknowledged
                    return download.length > 1536 * KIB

                # Looked at while the client reads another megabyte.
                self.assertTrue(pellux.wait_until(sample, 30))
            held = max(queued)
            self.assertLess(held, 900 * 1000, "bytes held at the server's end")


class Failures(unittest.TestCase):
    def merged(self):
        # Standard error into standard output, as the init script does.
        return pellux.Server(prefix=["sh", "-c", 'exec "$0" "$@" 2>&1'])

    def test_a_file_that_shrinks_during_its_answer_is_reported(self):
        with self.merged() as server:
            s, got = begun_download(server, "shrinks.bin", 64 * MIB, 64 * KIB)
            with s:
                os.truncate(os.path.join(server.root, "shrinks.bin"), MIB)
                s.settimeout(30)
                total = len(got)
                while True:
                    data = s.recv(256 * KIB)
                    if not data:
                        break
                    total += len(data)
            self.assertLess(total, 2 * MIB)
            self.assertTrue(server.wait_stdout(b"send page !: the file shrank while it was sent\n"))
            console = server.stdout()
            block = console.find(b"shrinks.bin>>>>>>>>\n")
            self.assertGreaterEqual(block, 0, console)
            self.assertGreater(console.find(b"send page !: the file shrank"), block)

    def test_a_failure_line_follows_its_connections_block(self):
        with self.merged() as server:
            s, _ = begun_download(server, "big.bin", 16 * MIB, 16 * KIB)
            with s:
                # A reset, not a close: the next send fails.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.assertTrue(server.wait_stdout(b"send page !: ", 30))
            console = server.stdout()
            block = console.find(b"big.bin>>>>>>>>\n")
            failure = console.find(b"send page !: ")
            self.assertGreaterEqual(block, 0, console)
            self.assertGreater(failure, block, console)
            self.assertRegex(console[failure:], rb"^send page !: [A-Z][^\n]+\n")


if __name__ == "__main__":
    unittest.main()
