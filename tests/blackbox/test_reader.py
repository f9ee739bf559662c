"""Reading the request header in the real server: its budget, a client that
closes early, a body. The reader's split terminators, sizes and budget
arithmetic are unit cases (tests/unit/connection_test.cpp)."""
import os
import socket
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import pellux

FAIL_LINE = b"[tessora] Error! read http request fail!\n"
BODY = b"body{}\n" * 10
REQUEST = pellux.request("/a.css")
ANSWER = pellux.file_header(len(BODY), "text/css") + BODY
# Where a connection dropped for its budget is closed at the latest (a
# hang or a budget off by whole seconds, not the timing of a loaded or
# emulated machine), and how soon the server sees a client's close.
BUDGET_END = 25 if os.environ.get("PELLUXD_EMULATOR") else 16
PROMPT = 3


def serve(server):
    with open(os.path.join(server.root, "a.css"), "wb") as f:
        f.write(BODY)
    os.utime(os.path.join(server.root, "a.css"), (pellux.FILE_TIME, pellux.FILE_TIME))
    return server


def send_pieces(server, pieces, gap):
    """Sends each piece after `gap` seconds; (answer, console of this
    connection). Sends after the server has closed are not an error."""
    mark = len(server.stdout())
    with server.connect() as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        line = pellux.connection_line(s)
        answer = pellux.exchange_in_pieces(s, pieces, gap)
    return answer, server.console_from(mark, line)


class ReaderTest(unittest.TestCase):
    def assertStillServing(self, server):
        self.assertEqual(server.raw(REQUEST), ANSWER)
        self.assertTrue(server.alive())

    def assertDropped(self, answer, console):
        """No answer, and the connection's console: its line, then these two."""
        self.assertEqual(answer, b"")
        first, _, rest = console.partition(b"\n")
        self.assertTrue(first.startswith(b" I got a connection from"), console)
        self.assertTrue(rest.startswith(b"[tessora] handle request!\n" + FAIL_LINE), console)

    def test_lone_client_keeps_the_whole_budget(self):
        # The runs of the real budget, each alone on a server of its own:
        # with nobody waiting, the connection gives way to no one.
        cases = [
            # Handed over a second after connecting (deferred accept), then
            # the budget: never dropped before it.
            ("sends nothing", [], 0),
            # A new header line every 1.5 s: no gap comes near the budget,
            # but the header would be complete only after 13.5 s.
            ("trickles a header too long for the budget",
             [b"GET /a.css HTTP/1.1\r\n"] + [b"X-%d: y\r\n" % i for i in range(8)] + [b"\r\n"], 1.5),
        ]
        with ThreadPoolExecutor(len(cases)) as pool:
            runs = [(label, pool.submit(self.lone_client, pieces, gap)) for label, pieces, gap in cases]
            for label, run in runs:
                with self.subTest(label):
                    answer, console, seconds = run.result()
                    self.assertDropped(answer, console)
                    self.assertGreater(seconds, 9.5)
                    self.assertLess(seconds, BUDGET_END)

    def lone_client(self, pieces, gap):
        """send_pieces on a server of its own: (answer, console, seconds
        from connecting to the close)."""
        with serve(pellux.Server()) as server:
            started = time.monotonic()
            answer, console = send_pieces(server, pieces, gap)
            seconds = time.monotonic() - started
            self.assertStillServing(server)
        return answer, console, seconds

    def test_header_in_pieces_within_the_budget_is_served(self):
        with serve(pellux.Server()) as server:
            # Byte by byte: every read is tiny and the terminator comes last.
            answer, console = send_pieces(server, [bytes([b]) for b in REQUEST], 0.03)
            self.assertEqual(answer, ANSWER)
            self.assertNotIn(FAIL_LINE, console)

    def test_client_that_closes_mid_header_gets_nothing(self):
        cases = [b"", b"GET /a.css HTTP/1.1\r\n", b"GET /a.css HTTP/1.1\r\n\r"]
        with serve(pellux.Server()) as server:
            for data in cases:
                with self.subTest(data=data):
                    mark = len(server.stdout())
                    with server.connect() as s:
                        line = pellux.connection_line(s)
                        s.sendall(data)
                        s.shutdown(socket.SHUT_WR)
                        # Seen at once, not when the budget runs out.
                        s.settimeout(PROMPT)
                        try:
                            answer = pellux.read_all(s)
                        except socket.timeout:
                            self.fail("no close within %d s of the client's: the read "
                                      "waits for its budget" % PROMPT)
                    self.assertDropped(answer, server.console_from(mark, line))
            self.assertStillServing(server)

    def test_body_after_the_header_is_ignored(self):
        with serve(pellux.Server()) as server:
            answer = server.raw(REQUEST + b"get_token and more\r\n\r\n")
            self.assertEqual(answer, ANSWER)


if __name__ == "__main__":
    unittest.main()
