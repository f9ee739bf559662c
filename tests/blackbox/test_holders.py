"""No stream of connections keeps a client out. New connections arrive
twenty a second, each sending nothing, one byte or a header without its
end, and then holding; meanwhile a client asking get_ip every half second
gets every answer promptly, and each connection that gave way shows its
own block on the console. A client that sends its header in pieces keeps
its place while its own host's holders taken before it, or another host's
holders however many, give way. A lone idle or trickling
client keeps its whole budget (test_reader.py)."""
import re
import unittest
from concurrent.futures import ThreadPoolExecutor

import holders
import pellux


def table_of_32(**kwargs):
    """A server whose table holds 32 connections, under a descriptor limit
    of 80 ((80 - 16 kept) / 2 a download): a table small enough for a test
    to fill with one host's connections."""
    return pellux.Server(prefix=["prlimit", "--nofile=80:80", "--"], **kwargs)

RATE = 20
PROBE_SECONDS = 6
# Generous: a probe waits a few milliseconds natively. A server that lets
# holders keep it waits their whole 10-second budget, or loses the probe.
SLOWEST = 5.0
# Each connection that gave way: its usual lines, then the one saying so.
GAVE_WAY_BLOCK = re.compile(rb" I got a connection from \(127\.0\.0\.1 , \d+\)\n"
                            rb"\[tessora\] handle request!\n" + re.escape(holders.GAVE_WAY))


def hold_and_probe(payload):
    """(probe times, connections the server closed, console) while a
    stream of holders sending `payload` arrives, on a server of its own."""
    with table_of_32() as server:
        address = ("127.0.0.1", server.port)
        with holders.Stream(address, RATE, payload) as stream:
            # The table is full once the server starts closing holders.
            pellux.wait_until(lambda: stream.closed_by_server > 0, 30)
            times = holders.probe(address, PROBE_SECONDS, timeout=10)
        return times, stream.closed_by_server, server.stdout()


PIECES = [holders.GET_IP[:5], holders.GET_IP[5:20], holders.GET_IP[20:]]
# More connections than the table holds: the table is full.
MORE_THAN_THE_TABLE = 48


OK = b"HTTP/1.1 200 OK\r\n"


def answered(sock):
    return pellux.read_all(sock).startswith(OK)


def pieces_under_holders(rate, tries=10, gap=0.25):
    """How many of `tries` clients sending get_ip in three pieces `gap`
    apart are answered while one-byte holders arrive `rate` a second."""
    with table_of_32() as server:
        address = ("127.0.0.1", server.port)
        answers = 0
        with holders.Stream(address, rate, holders.PAYLOADS["one byte"]) as stream:
            pellux.wait_until(lambda: stream.closed_by_server > 0, 30)
            for _ in range(tries):
                with server.connect(30) as s:
                    answers += pellux.exchange_in_pieces(s, PIECES, gap).startswith(OK)
        return answers


def pieces_past_newcomers(between, source=None):
    """Whether a client sending get_ip in three pieces is answered when,
    with every entry taken by one-byte holders (from `source`, or the
    client's own address), the server takes `between[i]` new holders after
    piece i is read. No clock involved."""
    with table_of_32() as server:
        address = ("127.0.0.1", server.port)
        with holders.Stream(address, 0, holders.PAYLOADS["one byte"], source=source) as stream:
            stream.more(MORE_THAN_THE_TABLE)
            if not pellux.wait_until(lambda: stream.closed_by_server > 0, 30):
                raise RuntimeError("the server never closed a holder: room to spare")
            with server.connect(30) as s:
                try:
                    for piece, newcomers in zip(PIECES, between):
                        s.sendall(piece)
                        pellux.wait_read(s)
                        stream.more(newcomers)
                    s.sendall(PIECES[-1])
                except OSError:
                    return False  # it gave way
                return answered(s)


class StreamsOfHolders(unittest.TestCase):
    def test_client_sending_its_header_in_pieces_keeps_its_place(self):
        cases = {
            # A client on a slow link under a steady stream of holders.
            "pieces 0.25 s apart, 20 holders a second, answers of 10":
                (lambda: pieces_under_holders(20), 10),
            # Among one host's headers the one held longest gives way, whatever
            # each sent: the client outlasts the holders taken before it.
            "31 newcomers of its own host in all": (lambda: pieces_past_newcomers([25, 6]), True),
            "33 newcomers of its own host in all": (lambda: pieces_past_newcomers([25, 8]), False),
            # Another host's holders, however many, push out only their own.
            "more than the table of another host's after each piece":
                (lambda: pieces_past_newcomers([MORE_THAN_THE_TABLE, MORE_THAN_THE_TABLE], "127.0.0.2"),
                 True),
        }
        with ThreadPoolExecutor(len(cases)) as pool:
            runs = [(name, pool.submit(case), want) for name, (case, want) in cases.items()]
            for name, run, want in runs:
                with self.subTest(name):
                    self.assertEqual(run.result(), want)

    def test_probe_answered_while_holders_stream_in(self):
        with ThreadPoolExecutor(len(holders.PAYLOADS)) as pool:
            runs = [(name, pool.submit(hold_and_probe, payload))
                    for name, payload in holders.PAYLOADS.items()]
            for name, run in runs:
                with self.subTest(name):
                    times, closed, console = run.result()
                    report = holders.summary(times)
                    self.assertGreater(closed, 0, "the server never closed a holder")
                    self.assertNotIn(None, times, report)
                    self.assertLess(max(times), SLOWEST, report)
                    gave_way = console.count(holders.GAVE_WAY)
                    self.assertGreater(gave_way, 0, console[-2000:])
                    self.assertEqual(len(GAVE_WAY_BLOCK.findall(console)), gave_way,
                                     console[-2000:])


if __name__ == "__main__":
    unittest.main()
