"""Load: thousands of sequential requests over every endpoint and static
files, then eight clients at once. Every answer is checked byte for byte;
descriptors and peak memory must not grow.

PELLUXD_LOAD_SCALE multiplies the request count and the hammer time
(default 1, or 0.1 under an emulator).
"""
import os
import re
import threading
import time
import unittest

import pellux

KEY = "madeupkey000001"
SECRET = "madeupsecret002"
REQUESTS = 10000
HAMMER_SECONDS = 30
HAMMER_CLIENTS = 8
MEMORY_SLACK_KIB = 64


scale = pellux.load_scale


def token_body(temp=None, access=None):
    return pellux.token_answer(KEY, SECRET, *[p for p in (temp, access) if p])


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/%d/status" % pid)


# Static files of the document root: name -> (content, content type).
STATIC = {
    "a.css": (bytes(range(256)) * 5 + b"tail", "text/css"),   # not a 1024 multiple
    "b.js": (b"var x = 1;\n" * 200, "application/javascript"),
    "c.html": (b"<p>page</p>" * 150, " text/html"),
    "d.png": (b"\x89PNG" * 512, "image/png"),                  # exactly 2048 bytes
    "e.txt": (b"", "text/plain"),
}
PAGE = b"<html>app page</html>\n" * 70


class Fixture:
    """A server with the static files, an application page, and a model of
    the credential state that predicts every get_token answer."""

    def __init__(self, tmp):
        self.app = os.path.join(tmp, "app")
        self.token_file = os.path.join(tmp, "var", "token")
        self.log_file = os.path.join(tmp, "var", "log")
        os.makedirs(self.app)
        os.makedirs(os.path.dirname(self.token_file))
        with open(os.path.join(self.app, "index.html"), "wb") as f:
            f.write(PAGE)
        self.env = {"PELLUXD_APP_DIR": self.app + "/", "PELLUXD_TOKEN_FILE": self.token_file,
                    "PELLUXD_LOG_FILE": self.log_file, "PELLUXD_CONSUMER_KEY": KEY,
                    "PELLUXD_CONSUMER_SECRET": SECRET}
        self.temp = None
        self.access = None
        self.file_pair = None
        self.log = []
        self.address = None

    def fill_root(self, root):
        for name, (content, _) in STATIC.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(content)
            os.utime(os.path.join(root, name), (pellux.FILE_TIME, pellux.FILE_TIME))

    # Each step returns (request bytes, expected answer or a checker).
    def step(self, kind, n):
        if kind == "post1":
            self.temp = ("tt%d" % n, "ts%d" % n)
            return pellux.request("/?post_token=1&token=%s&secret=%s" % self.temp), pellux.ok_header(0)
        if kind == "post2":
            self.access = ("at%d" % n, "as%%2F%d" % n)
            self.file_pair = self.access
            return pellux.request("/?post_token=2&token=%s&secret=%s" % self.access), pellux.ok_header(0)
        if kind == "get_token":
            if self.file_pair:
                self.temp = ("fake", "fake")
                self.access = self.file_pair
            return pellux.request("/?get_token"), token_body(self.temp, self.access)
        if kind == "rm_token":
            self.temp = self.access = self.file_pair = None
            return pellux.request("/?rm_token"), pellux.ok_header(0)
        if kind == "get_page":
            return pellux.request("/?get_page=index.html"), pellux.ok_header(len(PAGE)) + PAGE
        if kind == "get_ip":
            return pellux.request("/?get_ip"), self.check_address
        if kind == "print_log":
            text = "CLEAN" if n % 40 == 39 else "entry%d" % n
            self.log = [] if text == "CLEAN" else self.log + [text]
            return pellux.request("/?print_log=1&htmlLog=" + text), pellux.ok_header(0)
        if kind == "missing":
            return pellux.request("/missing%d.png" % n), pellux.not_found_header("FILE NOT FOUND!")
        content, ctype = STATIC[kind]
        return pellux.request("/%s?n=%d" % (kind, n)), pellux.file_header(len(content), ctype) + content

    def check_address(self, answer):
        status, headers, body = pellux.parse(answer)
        if answer != pellux.ok_header(len(body)) + body:
            return "malformed get_ip answer %r" % answer
        if not re.fullmatch(rb"(\d{1,3}(\.\d{1,3}){3})?", body):
            return "get_ip body %r is no address" % body
        if self.address is None:
            self.address = body
        elif body != self.address:
            return "get_ip said %r, earlier %r" % (body, self.address)
        return None

    def check_log(self, testcase):
        try:
            with open(self.log_file, "rb") as f:
                content = f.read()
        except FileNotFoundError:
            content = b""
        texts = re.findall(rb"\n <time: \d+> ([^\n]*)", content)
        testcase.assertEqual([t.decode() for t in texts], self.log)
        testcase.assertEqual(content, b"".join(re.findall(rb"\n <time: \d+> [^\n]*", content)))


SEQUENCE = ["post1", "get_token", "a.css", "post2", "get_token", "get_page", "b.js", "get_ip",
            "print_log", "c.html", "post1", "get_token", "d.png", "e.txt", "missing",
            "rm_token", "get_token", "print_log"]


def settle(server, n):
    """Waits until the server has finished the previous connections: its
    console is flushed after each close, so the marker proves the close."""
    marker = "/settle-%d" % n
    assert server.raw(pellux.request(marker)) == pellux.not_found_header("FILE NOT FOUND!")
    out = server.wait_stdout(marker.encode() + b">>>>>>>>")
    assert marker.encode() in out, "console never showed %s" % marker


class SequentialLoad(unittest.TestCase):
    def test_every_answer_exact_and_nothing_grows(self):
        total = max(len(SEQUENCE) * 2, int(REQUESTS * scale()))
        fixture = Fixture(pellux.temp_dir(self, "pelluxd-load-"))
        with pellux.Server(env=fixture.env) as server:
            fixture.fill_root(server.root)
            pid = server.proc.pid
            # The first round of the mix warms every path once.
            self.run_steps(server, fixture, 0, len(SEQUENCE))
            settle(server, 0)
            fds, peak = open_fds(pid), peak_rss_kib(pid)

            self.run_steps(server, fixture, len(SEQUENCE), total)
            settle(server, 1)
            self.assertEqual(open_fds(pid), fds, "descriptors leaked")
            self.assertLessEqual(peak_rss_kib(pid), peak + MEMORY_SLACK_KIB,
                                 "peak resident memory grew (KiB)")
            fixture.check_log(self)
            self.assertTrue(server.alive())
            self.assertEqual(server.stderr().count(b"send "), 0, server.stderr()[-500:])

    def run_steps(self, server, fixture, start, stop):
        for n in range(start, stop):
            kind = SEQUENCE[n % len(SEQUENCE)]
            data, expected = fixture.step(kind, n)
            answer = server.raw(data)
            if callable(expected):
                problem = expected(answer)
                if problem:
                    self.fail("request %d (%s): %s" % (n, kind, problem))
            elif answer != expected:
                self.fail("request %d (%s) %r:\n got      %r\n expected %r"
                          % (n, kind, data[:80], answer[:300], expected[:300]))


class Hammer(unittest.TestCase):
    """Eight clients at once. Connections beyond the backlog may be refused
    or reset before any byte arrives; an answer, once begun, must be whole
    and right."""

    def test_concurrent_clients_never_mis_served(self):
        fixture = Fixture(pellux.temp_dir(self, "pelluxd-load-"))
        with pellux.Server(env=fixture.env) as server:
            fixture.fill_root(server.root)
            # Fixed pairs, so every answer is known whatever the interleaving:
            # with the token file present get_token always reads it back.
            post2, _ = fixture.step("post2", 1)
            self.assertEqual(server.raw(post2), pellux.ok_header(0))
            post1, _ = fixture.step("post1", 1)
            cases = [(post1, pellux.ok_header(0)), (post2, pellux.ok_header(0)),
                     fixture.step("get_token", 1), fixture.step("get_page", 1),
                     fixture.step("missing", 1),
                     (pellux.request("/?print_log=1&htmlLog=hammer"), pellux.ok_header(0))]
            cases += [fixture.step(name, 1) for name in STATIC]
            ip_request, _ = fixture.step("get_ip", 1)
            fixture.check_address(server.raw(ip_request))
            cases.append((ip_request, pellux.ok_header(len(fixture.address)) + fixture.address))
            settle(server, 0)
            fds = open_fds(server.proc.pid)

            seconds = max(5.0, HAMMER_SECONDS * scale())
            stop_at = time.monotonic() + seconds
            failures, served, dropped = [], [0], [0]
            lock = threading.Lock()

            def client(index):
                n = index
                while time.monotonic() < stop_at and len(failures) < 10:
                    data, expected = cases[n % len(cases)]
                    n += 1
                    outcome = exchange(server.port, data)
                    with lock:
                        if outcome is None:
                            dropped[0] += 1
                        elif outcome == expected:
                            served[0] += 1
                        else:
                            failures.append((data[:60], outcome[:200], expected[:200]))

            threads = [threading.Thread(target=client, args=(i,)) for i in range(HAMMER_CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(seconds + 120)
            self.assertFalse(any(t.is_alive() for t in threads), "a client hung")
            self.assertEqual(failures, [])
            self.assertGreater(served[0], HAMMER_CLIENTS)

            self.assertTrue(server.alive())
            data, expected = fixture.step("a.css", 2)
            self.assertEqual(server.raw(data), expected)
            settle(server, 1)
            self.assertEqual(open_fds(server.proc.pid), fds, "descriptors leaked")


def exchange(port, data):
    """Every byte of the answer, or None when the connection was refused or
    cut before any byte came back. No close within a minute gives what came
    (b'' from a hung server), not a drop."""
    try:
        return pellux.exchange(port, data, 60, drop=None)
    except pellux.NoClose as hung:
        return hung.answer


if __name__ == "__main__":
    unittest.main()
