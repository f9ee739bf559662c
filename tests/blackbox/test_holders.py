"""Connections that send no header, or trickle one, must not keep a waiting
client out: while they are reopened as fast as they are dropped, a client
asking get_ip every half second gets every answer promptly. A lone idle or
trickling client keeps its whole budget (test_reader.py)."""
import re
import unittest
from concurrent.futures import ThreadPoolExecutor

import holders
import pellux

PROBE_SECONDS = 16
# A holder that gives way costs the probe a few hundred milliseconds; one
# that does not costs it its 10-second budget or more.
SLOWEST = 5.0
CROWDS = [
    ("six idle connections", {"idle": 6}),
    ("three connections trickling a byte a second", {"trickle": 3}),
]
# Each connection that gives way: its usual lines, then the one saying so.
GAVE_WAY_BLOCK = re.compile(rb" I got a connection from \(127\.0\.0\.1 , \d+\)\n"
                            rb"\[tessora\] handle request!\n" + re.escape(holders.GAVE_WAY))


def hold_and_probe(crowd):
    """(probe times, connections the crowd opened, console) on a server of its own."""
    with pellux.Server() as server:
        address = ("127.0.0.1", server.port)
        with holders.Crowd(address, **crowd) as held:
            held.wait_held()  # the crowd has the server before the probe starts
            times = holders.probe(address, PROBE_SECONDS, timeout=3 * SLOWEST)
        return times, held.opened, server.stdout()


class HoldersGiveWay(unittest.TestCase):
    def test_probe_answered_while_connections_hold(self):
        with ThreadPoolExecutor(len(CROWDS)) as pool:
            runs = [(label, crowd, pool.submit(hold_and_probe, crowd)) for label, crowd in CROWDS]
            for label, crowd, run in runs:
                with self.subTest(label):
                    times, opened, console = run.result()
                    report = holders.summary(times)
                    self.assertNotIn(None, times, report)
                    self.assertLess(max(times), SLOWEST, report)
                    self.assertGreater(opened, sum(crowd.values()), "no holder was ever dropped")
                    gave_way = console.count(holders.GAVE_WAY)
                    self.assertGreater(gave_way, 0, console[-2000:])
                    self.assertEqual(len(GAVE_WAY_BLOCK.findall(console)), gave_way, console[-2000:])


if __name__ == "__main__":
    unittest.main()
