"""On the emulated device, through its forwarded port: connections that send
no header, or trickle one, give way to a client asking get_ip every half
second, which gets every answer promptly (tests/blackbox/test_holders.py
natively)."""
import unittest

import devicevm
import holders

CONSOLE = devicevm.SETTINGS["PELLUXD_CONSOLE"]
PROBE_SECONDS = 15
# A holder that gives way costs the probe its grace; one that does not, its
# 10-second budget or more.
SLOWEST = 5.0
CROWDS = [
    ("six idle connections", {"idle": 6}),
    ("three connections trickling a byte a second", {"trickle": 3}),
]


class HoldersOnTheDevice(unittest.TestCase):
    def test_probe_answered_while_connections_hold(self):
        dev = devicevm.shared_board()
        address = ("127.0.0.1", dev.port)
        for label, crowd in CROWDS:
            with self.subTest(label):
                dev.check(": > " + CONSOLE)
                with holders.Crowd(address, **crowd) as held:
                    held.wait_held()  # the crowd has the server before the probe starts
                    times = holders.probe(address, PROBE_SECONDS, timeout=3 * SLOWEST)
                report = holders.summary(times)
                print("device, %s: get_ip %s" % (label, report))
                self.assertNotIn(None, times, report)
                self.assertLess(max(times), SLOWEST, report)
                console = dev.check("cat " + CONSOLE)
                self.assertIn(holders.GAVE_WAY.decode(), console, console[-2000:])
        self.assertTrue(dev.answers())


if __name__ == "__main__":
    unittest.main()
