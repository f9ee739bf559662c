"""Reading the request header: one 10-second budget, split reads, size limit."""
import os
import socket
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import pellux

FAIL_LINE = b"[tessora] Error! read http request fail!\n"
BODY = b"body{}\n" * 10
REQUEST = b"GET /a.css HTTP/1.1\r\nHost: x\r\n\r\n"
ANSWER = pellux.ok_header(len(BODY), "text/css") + BODY


def serve(server):
    with open(os.path.join(server.root, "a.css"), "wb") as f:
        f.write(BODY)
    return server


def send_pieces(server, pieces, gap):
    """Sends each piece after `gap` seconds; (answer, console of this
    connection). Sends after the server has closed are not an error."""
    with server.connect() as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        line = connection_line(s)
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(gap)
            try:
                s.sendall(piece)
            except OSError:
                break
        answer = pellux.read_all(s)
    out = server.wait_stdout(line)
    return answer, out[out.find(line):]


def padded(total, terminated):
    """A request line and one long header line, `total` bytes in all."""
    head = REQUEST[:-2]
    end = b"\r\n\r\n" if terminated else b"\r\n"
    return head + b"X: " + b"y" * (total - len(head) - 3 - len(end)) + end


def connection_line(sock):
    return b" I got a connection from (127.0.0.1 , %d)\n" % sock.getsockname()[1]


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

    def test_header_budget_covers_the_whole_header(self):
        # Both cases wait out the budget, so they run side by side.
        def silent():
            with serve(pellux.Server()) as server:
                started = time.monotonic()
                with server.connect() as s:
                    line = connection_line(s)
                    # Queued behind the silent one, served once it is dropped.
                    with server.connect() as queued:
                        queued.sendall(REQUEST)
                        answer = pellux.read_all(s)
                        waited = time.monotonic() - started
                        queued_answer = pellux.read_all(queued)
                out = server.wait_stdout(line)
                return answer, waited, out[out.find(line):], queued_answer

        def trickle():
            # A new header line every 1.5 s: no gap near 10 s, but the header
            # would be complete only after 13.5 s.
            pieces = [b"GET /a.css HTTP/1.1\r\n"] + [b"X-%d: y\r\n" % i for i in range(8)] + [b"\r\n"]
            with serve(pellux.Server()) as server:
                result = send_pieces(server, pieces, 1.5)
                self.assertStillServing(server)
                return result

        with ThreadPoolExecutor(2) as pool:
            silent_run, trickle_run = pool.submit(silent), pool.submit(trickle)
            answer, waited, console, queued_answer = silent_run.result()
            trickled = trickle_run.result()

        self.assertDropped(answer, console)
        # Generous bounds: the budget is 10 s, not cut short, not renewed.
        self.assertGreater(waited, 9)
        self.assertLess(waited, 30)
        self.assertEqual(queued_answer, ANSWER)
        self.assertDropped(*trickled)

    def test_header_in_pieces_within_the_budget_is_served(self):
        with serve(pellux.Server()) as server:
            # Byte by byte: every read is tiny and the terminator comes last.
            answer, console = send_pieces(server, [bytes([b]) for b in REQUEST], 0.03)
            self.assertEqual(answer, ANSWER)
            self.assertNotIn(FAIL_LINE, console)

    def test_terminator_split_across_reads_is_found(self):
        end = len(REQUEST)
        cases = [
            # (split positions)
            [end - 4],            # just before "\r\n\r\n"
            [end - 3],            # "\r" | "\n\r\n"
            [end - 2],            # "\r\n" | "\r\n"
            [end - 1],            # "\r\n\r" | "\n"
            [end - 3, end - 2, end - 1],
            [1000 % end, end - 1],
        ]
        with serve(pellux.Server()) as server:
            for cuts in cases:
                with self.subTest(cuts=cuts):
                    bounds = [0] + cuts + [end]
                    pieces = [REQUEST[a:b] for a, b in zip(bounds, bounds[1:])]
                    answer, _ = send_pieces(server, pieces, 0.2)
                    self.assertEqual(answer, ANSWER)

    def test_terminator_straddling_the_first_read_is_found(self):
        # Sent at once, but the first read takes only 1024 bytes: these
        # lengths leave 1, 2 or 3 bytes of the terminator for the next read.
        with serve(pellux.Server()) as server:
            for total in (1025, 1026, 1027):
                with self.subTest(total=total):
                    request = padded(total, True)
                    self.assertEqual(server.raw(request), ANSWER)

    def test_header_size_limit(self):
        cases = [
            # (bytes sent, ends with the terminator, answered)
            (4095, True, True),
            (4095, False, False),
            (4096, True, False),   # the terminator's last byte does not fit
            (9000, False, False),
        ]
        with serve(pellux.Server()) as server:
            for total, terminated, answered in cases:
                with self.subTest(total=total, terminated=terminated):
                    data = padded(total, terminated)
                    self.assertEqual(len(data), total)
                    answer, console = send_pieces(server, [data], 0)
                    if answered:
                        self.assertEqual(answer, ANSWER)
                        self.assertNotIn(FAIL_LINE, console)
                    else:
                        self.assertDropped(answer, console)
            self.assertStillServing(server)

    def test_client_that_closes_mid_header_gets_nothing(self):
        cases = [b"", b"GET /a.css HTTP/1.1\r\n", b"GET /a.css HTTP/1.1\r\n\r"]
        with serve(pellux.Server()) as server:
            for data in cases:
                with self.subTest(data=data):
                    with server.connect() as s:
                        line = connection_line(s)
                        s.sendall(data)
                        s.shutdown(socket.SHUT_WR)
                        answer = pellux.read_all(s)
                    out = server.wait_stdout(line)
                    self.assertDropped(answer, out[out.find(line):])
            self.assertStillServing(server)

    def test_body_after_the_header_is_ignored(self):
        with serve(pellux.Server()) as server:
            answer = server.raw(REQUEST + b"get_token and more\r\n\r\n")
            self.assertEqual(answer, ANSWER)


if __name__ == "__main__":
    unittest.main()
