"""Slow, broken and hostile clients. After each one the server must still be
alive and answer a normal request.

The cases that take the 10-second budgets run on servers of their own, in
the background from the start of the module, so the file takes about as
long as its slowest case. The header budget runs out in test_reader.py; its
sizes and splits are unit cases.
"""
import concurrent.futures
import errno
import os
import random
import socket
import struct
import tempfile
import time
import unittest

import pellux

KEY = "madeupkey000003"
SECRET = "madeupsecret004"
READ_FAIL = b"[tessora] Error! read http request fail!"
PAGE_MISSING = b"[tessora]Error ! Tessora main page not exist !!"
SEND_SUCCESS = b"send page !: " + pellux.strerror(0)
CSS = b"body { color: red; }\n" * 60
NOT_FOUND = pellux.not_found_header("FILE NOT FOUND!")
NOT_APPROVED = pellux.not_found_header("User not approved !!")
OK_EMPTY = pellux.ok_header(0)
MIB = 1024 * 1024
# How long the next client may wait behind one that stalls the server for
# the 10-second bounds.
NEXT_CLIENT_SECONDS = 45 if os.environ.get("PELLUXD_EMULATOR") else 25

check = unittest.TestCase()


def css_answer():
    return pellux.file_header(len(CSS), "text/css") + CSS


def token_body(pair=None):
    return pellux.token_answer(KEY, SECRET, *([pair] if pair else []))


class Setup:
    """Document root, application directory, token and log files."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pelluxd-broken-")
        self.app = os.path.join(self.tmp.name, "app")
        self.token_file = os.path.join(self.tmp.name, "token")
        self.log_file = os.path.join(self.tmp.name, "log")
        os.makedirs(self.app)
        self.env = {"PELLUXD_APP_DIR": self.app + "/", "PELLUXD_TOKEN_FILE": self.token_file,
                    "PELLUXD_LOG_FILE": self.log_file, "PELLUXD_CONSUMER_KEY": KEY,
                    "PELLUXD_CONSUMER_SECRET": SECRET}
        self.server = pellux.Server(env=self.env).start()
        self.write("a.css", CSS)

    def write(self, name, content=b"", size=None, app=False):
        path = os.path.join(self.app if app else self.server.root, name)
        with open(path, "wb") as f:
            if size is None:
                f.write(content)
            else:
                f.truncate(size)  # sparse: reads as zeros, costs no disk
        os.utime(path, (pellux.FILE_TIME, pellux.FILE_TIME))
        return path

    def close(self):
        self.server.__exit__(None, None, None)
        self.tmp.cleanup()

    def assert_serves(self, timeout=30):
        check.assertEqual(self.server.raw(pellux.request("/a.css"), timeout), css_answer())


# --- Cases that take the 10-second bounds, each on its own server. ---

def trickling_client(gap, pieces):
    """The header in `pieces` parts `gap` seconds apart: the answer, or b''."""
    setup = Setup()
    try:
        data = pellux.request("/a.css", b"X-Slow: " + b"s" * 40)
        size = -(-len(data) // pieces)
        with setup.server.connect(60) as s:
            answer = pellux.exchange_in_pieces(
                s, [data[i:i + size] for i in range(0, len(data), size)], gap, 60)
        setup.assert_serves()
        return answer, setup.server.stdout()
    finally:
        setup.close()


def trickle_within_budget():
    answer, out = trickling_client(gap=1.0, pieces=6)   # 5 s in all
    check.assertEqual(answer, css_answer())
    check.assertNotIn(READ_FAIL, out)


def reader_that_never_reads():
    setup = Setup()
    try:
        server = setup.server
        size = 64 * MIB
        setup.write("huge.bin", size=size)
        stuck = server.connect(60)
        stuck.sendall(pellux.request("/huge.bin"))
        pellux.wait_received(stuck)  # the server is sending to it
        started = time.monotonic()
        answer = pellux.exchange(server.port, pellux.request("/a.css"), NEXT_CLIENT_SECONDS + 30)
        waited = time.monotonic() - started
        check.assertEqual(answer, css_answer())
        check.assertLess(waited, NEXT_CLIENT_SECONDS, "the stalled send held the server")
        # Its own answer ends once nothing has been taken for the stall time.
        stalled = b"send page !: " + pellux.strerror(errno.ETIMEDOUT)
        check.assertIn(stalled, server.wait_stderr(stalled, timeout=60))
        stuck.close()
        check.assertTrue(server.alive())
        return server.stderr()
    finally:
        setup.close()


SLOW_CASES = [trickle_within_budget, reader_that_never_reads]
_pool = None
_slow = {}


def setUpModule():
    global _pool
    _pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(SLOW_CASES))
    for case in SLOW_CASES:
        _slow[case.__name__] = _pool.submit(case)


def tearDownModule():
    _pool.shutdown(wait=True)


class BrokenRequests(unittest.TestCase):
    """Quick cases, all on one server."""

    @classmethod
    def setUpClass(cls):
        cls.setup = Setup()
        cls.server = cls.setup.server

    @classmethod
    def tearDownClass(cls):
        cls.setup.close()

    def tearDown(self):
        self.assertTrue(self.server.alive(), "the server died")
        self.setup.assert_serves()

    def console_count(self, line):
        # The console is flushed after each close, so once a later request
        # has been answered the earlier lines are all there.
        self.setup.assert_serves()
        return self.server.stdout().count(line)

    def read_failures(self):
        return self.console_count(READ_FAIL)

    def assert_dropped(self, data):
        before = self.read_failures()
        self.assertEqual(pellux.exchange(self.server.port, data), b"")
        self.assertEqual(self.read_failures(), before + 1)

    def test_request_line_of_10_kib(self):
        self.assert_dropped(b"GET /" + b"a" * 10240 + b" HTTP/1.1\r\n\r\n")
        # Within the header limit but past the path holder: a plain 404.
        self.assertEqual(pellux.exchange(self.server.port, b"GET /" + b"a" * 3000 + b" HTTP/1.1\r\n\r\n"),
                         NOT_FOUND)

    def test_client_closes_mid_header(self):
        for how in ("shutdown", "close"):
            with self.subTest(how=how):
                before = self.read_failures()
                s = self.server.connect()
                s.sendall(b"GET /a.css HTTP/1.1\r\nHo")
                if how == "shutdown":
                    s.shutdown(socket.SHUT_WR)
                    self.assertEqual(pellux.read_all(s), b"")
                s.close()
                self.assertEqual(self.read_failures(), before + 1)

    def test_binary_garbage(self):
        rng = random.Random(5)
        blobs = [bytes(range(256)) + b"\r\n\r\n", bytes(range(255, -1, -1)) * 3 + b"\r\n\r\n"]
        blobs += [bytes(rng.getrandbits(8) for _ in range(n)) + b"\r\n\r\n" for n in (10, 900, 3000)]
        blobs += [bytes(rng.getrandbits(8) for _ in range(n)) for n in (4095, 9000)]
        blobs += [b"\xff" * 100, b"\r\n\r\n", b"\x00" * 4 + b"\r\n\r\n"]
        for blob in blobs:
            with self.subTest(blob=blob[:16]):
                self.assertIn(pellux.exchange(self.server.port, blob), (b"", NOT_FOUND))

    def test_nul_bytes_end_the_request_text(self):
        self.setup.write("nul.css", CSS)
        cases = [
            (b"GET /a.css\x00 HTTP/1.1\r\n\r\n", css_answer()),
            (b"GET /a.css\x00?get_token HTTP/1.1\r\n\r\n", css_answer()),
            (b"GET /a.c\x00ss HTTP/1.1\r\n\r\n", NOT_FOUND),
            (b"\x00GET /a.css HTTP/1.1\r\n\r\n", NOT_FOUND),
            (b"GET /?get_token\x00\x00junk HTTP/1.1\r\n\r\n", token_body()),
            (b"GET /a.css HTTP/1.1\r\nX: \x00\x00\x00\r\n\r\n", css_answer()),
        ]
        self.server.raw(pellux.request("/?rm_token"))
        for data, expected in cases:
            with self.subTest(data=data):
                self.assertEqual(pellux.exchange(self.server.port, data), expected)

    def test_close_mid_download_of_20_mib(self):
        size = 20 * MIB
        self.setup.write("big.bin", size=size)
        header = pellux.file_header(size, "application/octet-stream")
        # After 64 KiB with a reset, and before the first byte with a plain
        # close: the second makes the server write to a closed socket, which
        # must fail the send, not raise SIGPIPE.
        for read_first in (len(header) + 65536, 0):
            with self.subTest(read_first=read_first):
                failures = self.server.stderr().count(b"send page !: ")
                with self.server.connect() as s:
                    s.sendall(pellux.request("/big.bin"))
                    got = b""
                    while len(got) < read_first:
                        chunk = s.recv(65536)
                        self.assertTrue(chunk, "closed early")
                        got += chunk
                    if read_first:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.assertEqual(got[:len(header)], header[:len(got)])
                self.assertEqual(got[len(header):].count(0), max(0, len(got) - len(header)))
                err = self.server.wait_stderr(b"send page !: ", count=failures + 1)
                self.assertEqual(err.count(b"send page !: "), failures + 1)
                self.setup.assert_serves()

    # --- Query capacity: 6 rows, names of 31 and values of 63 chars. ---

    def set_pair(self, pair):
        self.assertEqual(self.server.raw(pellux.request("/?rm_token")), OK_EMPTY)
        if pair:
            target = "/?post_token=1&token=%s&secret=%s" % pair
            self.assertEqual(self.server.raw(pellux.request(target)), OK_EMPTY)

    def assert_pair(self, pair):
        self.assertEqual(self.server.raw(pellux.request("/?get_token")), token_body(pair))

    def test_hundred_parameters(self):
        filler = "".join("&p%d=v%d" % (i, i) for i in range(97))
        old, new = ("oldT", "oldS"), ("newT", "newS")
        cases = [
            ("/?post_token=1&token=newT&secret=newS" + filler, OK_EMPTY, new),
            ("/?" + filler[1:] + "&post_token=1&token=newT&secret=newS", b"", old),
            ("/?a=&b=&c=&post_token=1&token=newT&secret=newS", OK_EMPTY, new),
            ("/?a=&b=&c=&d=&post_token=1&token=newT&secret=newS", OK_EMPTY, old),  # 7th ignored
        ]
        for target, answer, pair in cases:
            with self.subTest(target=target[:60]):
                self.set_pair(old)
                self.assertEqual(self.server.raw(pellux.request(target)), answer)
                self.assert_pair(pair)

    def test_credential_value_lengths(self):
        old = ("oldT", "oldS")
        for field in ("token", "secret"):
            for length in (62, 63, 64, 65, 200):
                with self.subTest(field=field, length=length):
                    self.set_pair(old)
                    pair = {"token": "T", "secret": "S"}
                    pair[field] = "v" * (length - 1) + "z"
                    target = "/?post_token=1&token=%(token)s&secret=%(secret)s" % pair
                    self.assertEqual(self.server.raw(pellux.request(target)), OK_EMPTY)
                    self.assert_pair((pair["token"], pair["secret"]) if length <= 63 else old)
        # The type itself: a 63-char value reads as 1, a 64-char one as absent.
        for length, answer, pair in ((63, OK_EMPTY, ("T", "S")), (64, b"", old)):
            with self.subTest(type_length=length):
                self.set_pair(old)
                target = "/?post_token=%s&token=T&secret=S" % ("0" * (length - 1) + "1")
                self.assertEqual(self.server.raw(pellux.request(target)), answer)
                self.assert_pair(pair)

    def test_stored_token_lengths(self):
        token63, token64 = "a" * 62 + "1", "b" * 63 + "2"
        self.set_pair(None)
        self.assertEqual(self.server.raw(pellux.request("/?post_token=2&token=%s&secret=s63" % token63)),
                         OK_EMPTY)
        with open(self.setup.token_file, "rb") as f:
            self.assertEqual(f.read(), token63.encode() + b" s63")
        self.assertEqual(self.server.raw(pellux.request("/?post_token=2&token=%s&secret=s64" % token64)),
                         OK_EMPTY)
        with open(self.setup.token_file, "rb") as f:
            self.assertEqual(f.read(), token63.encode() + b" s63")
        os.unlink(self.setup.token_file)

    def test_not_approved_of_any_length_refuses(self):
        self.setup.write("index.html", b"page", app=True)
        for length in (0, 1, 63, 64, 65, 300):
            with self.subTest(length=length):
                target = "/?get_page=index.html&not_approved=" + "n" * length
                self.assertEqual(self.server.raw(pellux.request(target)), NOT_APPROVED)

    def test_page_name_lengths(self):
        for length in (62, 63, 64, 65):
            with self.subTest(length=length):
                name = "p" * (length - 5) + ".html"
                self.setup.write(name, b"page %d" % length, app=True)
                before = self.console_count(PAGE_MISSING)
                answer = self.server.raw(pellux.request("/?get_page=" + name))
                if length <= 63:
                    self.assertEqual(answer, pellux.ok_header(7) + b"page %d" % length)
                else:
                    self.assertEqual(answer, b"")
                    self.assertEqual(self.console_count(PAGE_MISSING), before + 1)

    def test_log_text_lengths(self):
        expected = b""
        for length in (62, 63, 64, 65, 300):
            with self.subTest(length=length):
                text = b"L" * (length - 2) + b"%d" % (length % 100)
                answer = self.server.raw(pellux.request("/?print_log=1&htmlLog=" + text.decode()))
                self.assertEqual(answer, OK_EMPTY)
                if length <= 63:
                    expected += text
                with open(self.setup.log_file, "rb") as f:
                    entries = [line.partition(b"> ")[2] for line in f.read().split(b"\n")[1:]]
                self.assertEqual(b"".join(entries), expected)

    def test_parameter_name_lengths(self):
        # Long names before the real ones must not disturb them.
        for length in (30, 31, 32, 33, 64, 1000):
            with self.subTest(length=length):
                self.set_pair(("oldT", "oldS"))
                target = "/?%s=x&post_token=1&token=T%d&secret=S" % ("n" * length, length)
                self.assertEqual(self.server.raw(pellux.request(target)), OK_EMPTY)
                self.assert_pair(("T%d" % length, "S"))


class StalledClients(unittest.TestCase):
    """The 10-second cases; they started with the module."""

    def result(self, case):
        return _slow[case.__name__].result(timeout=300)

    def test_trickling_client_within_budget_served(self):
        self.result(trickle_within_budget)

    def test_reader_that_never_reads_frees_the_server(self):
        self.result(reader_that_never_reads)

    def test_stalled_send_is_reported_with_a_reason(self):
        # The send that stalls comes back short with errno untouched.
        self.assertNotIn(SEND_SUCCESS, self.result(reader_that_never_reads),
                         "a failed send reported as a success")


if __name__ == "__main__":
    unittest.main()
