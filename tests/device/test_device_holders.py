"""On the emulated device, through its forwarded port: while new
connections arrive twenty a second, each sending one byte and then
holding, a client asking get_ip every half second gets every answer
promptly (tests/blackbox/test_holders.py natively, for every payload)."""
import unittest

import devicevm
import holders
import pellux

CONSOLE = devicevm.SETTINGS["PELLUXD_CONSOLE"]
PROBE_SECONDS = 15
RATE = 20
# Generous for an emulated core; a server held by the stream loses probes
# or keeps them its 10-second budget.
SLOWEST = 5.0


class HoldersOnTheDevice(unittest.TestCase):
    def test_probe_answered_while_holders_stream_in(self):
        dev = devicevm.shared_board()
        address = ("127.0.0.1", dev.port)
        dev.check(": > " + CONSOLE)
        with holders.Stream(address, RATE, holders.PAYLOADS["one byte"]) as stream:
            # Every slot is taken once the server starts closing holders.
            pellux.wait_until(lambda: stream.closed_by_server > 0, 60)
            times = holders.probe(address, PROBE_SECONDS, timeout=10)
        report = holders.summary(times)
        print("device, %d one-byte holders a second: get_ip %s" % (RATE, report))
        self.assertGreater(stream.closed_by_server, 0, "the server never closed a holder")
        self.assertNotIn(None, times, report)
        self.assertLess(max(times), SLOWEST, report)
        console = dev.check("cat " + CONSOLE)
        self.assertIn(holders.GAVE_WAY.decode(), console, console[-2000:])
        self.assertTrue(dev.answers())


if __name__ == "__main__":
    unittest.main()
