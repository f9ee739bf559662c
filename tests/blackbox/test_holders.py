"""No stream of connections keeps a client out. New connections arrive
twenty a second, each sending nothing, one byte or a header without its
end, and then holding; meanwhile a client asking get_ip every half second
gets every answer promptly, and each connection that gave way shows its
own block on the console. A lone idle or trickling client keeps its whole
budget (test_reader.py)."""
import re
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


class StreamsOfHolders(unittest.TestCase):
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
