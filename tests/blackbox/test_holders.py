"""No stream of connections keeps a client out. New connections arrive
twenty a second, each sending nothing, one byte or a header without its
end, and then holding; meanwhile a client asking get_ip every half second
gets every answer promptly, and each connection that gave way shows its
own block on the console. A client that sends its header in pieces keeps
its slot while holders that sent once give way. A lone idle or trickling
client keeps its whole budget (test_reader.py)."""
import os
import re
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import holders
import pellux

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
    with pellux.Server() as server:
        address = ("127.0.0.1", server.port)
        with holders.Stream(address, RATE, payload) as stream:
            # Every slot is taken once the server starts closing holders.
            pellux.wait_until(lambda: stream.closed_by_server > 0, 30)
            times = holders.probe(address, PROBE_SECONDS, timeout=10)
        return times, stream.closed_by_server, server.stdout()


def pieces_under_holders(rate, tries=10, gap=0.25):
    """How many of `tries` clients sending get_ip in three pieces `gap`
    apart are answered while one-byte holders arrive `rate` a second."""
    with pellux.Server() as server:
        address = ("127.0.0.1", server.port)
        request = holders.GET_IP
        pieces = [request[:5], request[5:20], request[20:]]
        answered = 0
        with holders.Stream(address, rate, holders.PAYLOADS["one byte"]) as stream:
            pellux.wait_until(lambda: stream.closed_by_server > 0, 30)
            for _ in range(tries):
                with server.connect(30) as s:
                    for i, piece in enumerate(pieces):
                        if i:
                            time.sleep(gap)  # a client on a slow link, on purpose
                        s.sendall(piece)
                    answered += pellux.read_all(s).startswith(b"HTTP/1.1 200 OK\r\n")
        return answered


class StreamsOfHolders(unittest.TestCase):
    def test_client_sending_its_header_in_pieces_keeps_its_slot(self):
        # Under an emulator a connection costs the server many times what it
        # costs natively: there a hundred holders a second outrun it.
        rates = [20] if os.environ.get("PELLUXD_EMULATOR") else [20, 100]
        with ThreadPoolExecutor(len(rates)) as pool:
            runs = [(rate, pool.submit(pieces_under_holders, rate)) for rate in rates]
            for rate, run in runs:
                with self.subTest(holders_a_second=rate):
                    self.assertEqual(run.result(), 10)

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
