"""On the emulated device, through its forwarded port: while new
connections arrive twenty a second, each sending one byte and then
holding, or while a 16 MiB file is downloaded at 256 KiB/s, a client
asking get_ip every half second gets every answer promptly
(tests/blackbox/test_holders.py and test_turns.py natively)."""
import re
import time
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
            # The server closes the first holders once their budgets run out.
            pellux.wait_until(lambda: stream.closed_by_server > 0, 60)
            times = holders.probe(address, PROBE_SECONDS, timeout=10)
        report = holders.summary(times)
        print("device, %d one-byte holders a second: get_ip %s" % (RATE, report))
        self.assertGreater(stream.closed_by_server, 0, "the server never closed a holder")
        self.assertNotIn(None, times, report)
        self.assertLess(max(times), SLOWEST, report)
        # The table has room for them all: each waits out its budget, none
        # gives way.
        console = dev.check("cat " + CONSOLE)
        self.assertNotIn(holders.GAVE_WAY.decode(), console, console[-2000:])
        # What the server holds in memory with a few hundred entries used
        # (smaps_rollup: this kernel folds VmRSS in only now and then).
        print("device, after the holders: " + " ".join(dev.check(
            "grep -E '^(Rss|Pss):' /proc/$(pidof pelluxd | cut -d' ' -f1)/smaps_rollup").split()))
        self.assertTrue(dev.answers())

    def test_probe_answered_while_a_download_goes_on(self):
        dev = devicevm.shared_board()
        address = ("127.0.0.1", dev.port)
        size = 16 << 20
        path = devicevm.DISK_MOUNT + "/www/big.bin"
        dev.check("dd if=/dev/urandom of=%s bs=65536 count=%d 2>/dev/null" % (path, size >> 16),
                  timeout=120)
        try:
            digest = re.match(r"[0-9a-f]{64}", dev.check("sha256sum " + path, timeout=120)).group(0)
            download = holders.Download(address, "/big.bin", 256 << 10, rcvbuf=65536)
            with download:
                start = time.monotonic()
                times = []
                while not download.ended.is_set() and time.monotonic() - start < 240:
                    times += holders.probe(address, 1, timeout=10)
            report = holders.summary(times)
            print("device, a 16 MiB download at 256 KiB/s: get_ip %s; the download %d bytes in %.0f s"
                  % (report, download.length, time.monotonic() - start))
            self.assertNotIn(None, times, report)
            self.assertLess(max(times), SLOWEST, report)
            self.assertEqual(download.head, pellux.file_header_as_sent(
                download.head, size, "application/octet-stream"))
            self.assertEqual((download.length, download.digest), (size, digest))
        finally:
            dev.check("rm -f " + path)


if __name__ == "__main__":
    unittest.main()
