"""Storage faults on the emulated device: a full FAT disk refuses a type-2
pair, and the old pair is the one the device has after a reboot; the log in
/var (RAM) keeps whole entries when /var is full, and stays within its limit
over a long print_log run."""
import os
import sys
import tempfile
import time
import unittest

import devicevm
from devicevm import pellux

KEY = devicevm.SETTINGS["PELLUXD_CONSUMER_KEY"]
SECRET = devicevm.SETTINGS["PELLUXD_CONSUMER_SECRET"]
CONSOLE = devicevm.SETTINGS["PELLUXD_CONSOLE"]
CONSUMER = pellux.consumer_body(KEY, SECRET).decode()
OK_EMPTY = pellux.ok_header(0)
NOT_SAVED = pellux.not_found_header("Token not saved !!")
NOT_WRITTEN = pellux.not_found_header("Log not written !!")
LOG = "/var/tessora.log"


def artefact(name):
    where = os.environ.get("PELLUXD_DEVICE_ARTEFACTS")
    return os.path.join(where, name) if where else None


def request(target):
    return pellux.request(target, host="device")


class OnTheDevice(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="pelluxd-storage-")
        self.addCleanup(tmp.cleanup)
        self.disk = os.path.join(tmp.name, "disk.img")

    def test_full_fat_disk_refuses_a_pair_and_keeps_the_old_one_across_a_reboot(self):
        kept = (CONSUMER + "&fake&fake&oldTok&oldSec").encode()
        log = artefact("storage-vfat.console")
        with devicevm.Device(self.disk, fs="vfat", console_log=log) as dev:
            self.assertEqual(dev.raw(request("/?post_token=2&token=oldTok&secret=oldSec")), OK_EMPTY)
            # Each dd ends when the disk is full; the second takes what a
            # large block could not.
            dev.run("dd if=/dev/zero of=/mnt/sda1/filler bs=64k; "
                    "dd if=/dev/zero of=/mnt/sda1/filler2 bs=512; sync", timeout=300)
            self.assertEqual(dev.check("df /mnt/sda1 | tail -n 1").split()[3], "0")

            self.assertEqual(dev.raw(request("/?post_token=2&token=newTok&secret=newSec")), NOT_SAVED)
            self.assertEqual(dev.get("/?get_token=1")[2], kept)
            self.assertEqual(dev.check("cat /mnt/sda1/tessora.token"), "oldTok oldSec")
            self.assertEqual(dev.run("test -e /mnt/sda1/tessora.token.tmp")[0], 1)
            console = dev.check("cat " + CONSOLE)
            self.assertEqual(console.count("[tessora]save access token!: No space left on device\n"), 1,
                             console[-2000:])
            dev.shutdown()

        self.assertEqual(devicevm.read_disk_file(self.disk, "tessora.token"), b"oldTok oldSec")
        self.assertIsNone(devicevm.read_disk_file(self.disk, "tessora.token.tmp"))
        self.assertEqual(devicevm.check_disk(self.disk, repair=False)[0], 0)
        with devicevm.Device(self.disk, fs="vfat", console_log=log) as dev:
            self.assertEqual(dev.get("/?get_token=1")[2], kept)

    def test_log_in_var_holds_whole_entries_within_its_limit(self):
        limit = 4096
        count = 3000
        dev = devicevm.shared_board()
        # A failure half-way must not leave /var full for the next test.
        self.addCleanup(dev.run, "rm -f /var/filler")
        # /var full, with room in the log's last page for part of an
        # entry: the part is taken back (ftruncate64 under the device's
        # system-call filter) and the server goes on.
        dev.check("dd if=/dev/zero of=%s bs=4056 count=1 2>/dev/null" % LOG)
        dev.run("dd if=/dev/zero of=/var/filler bs=4k")
        self.assertEqual(dev.check("df /var | tail -n 1").split()[3], "0")
        self.assertEqual(dev.raw(request("/?print_log=1&htmlLog=" + "z" * 63)), NOT_WRITTEN)
        self.assertEqual(dev.check("wc -c <" + LOG), "4056\n")
        dev.check("rm /var/filler " + LOG)
        self.assertEqual(dev.get("/index.html")[0], "HTTP/1.1 200 OK")

        # The image's own settings file, as an integrator would set it.
        dev.check("echo PELLUXD_LOG_LIMIT=%d >>/etc/pelluxd.env && "
                  "/etc/init.d/S90pelluxd restart" % limit)
        console_before = int(dev.check("wc -c <" + CONSOLE))
        used_before = int(dev.check("df -k /var | tail -n 1").split()[2])
        deadline = time.monotonic() + 600
        for i in range(count):
            text = "n%04d-%s" % (i, "x" * 57)
            self.assertEqual(dev.raw(request("/?print_log=1&htmlLog=" + text)), OK_EMPTY)
            self.assertLess(time.monotonic(), deadline, "entry %d" % i)

        sizes = dev.check("wc -c %s %s.1" % (LOG, LOG))
        log, older = (int(line.split()[0]) for line in sizes.splitlines()[:2])
        self.assertLessEqual(log, limit)
        self.assertLessEqual(older, limit)
        # Whole entries, the newest last.
        both = dev.check("cat %s.1 %s" % (LOG, LOG))
        self.assertRegex(both, r"\A(\n <time: \d+> n\d{4}-x{57})+\Z")
        self.assertTrue(both.endswith("> n%04d-%s" % (count - 1, "x" * 57)), both[-200:])
        used = int(dev.check("df -k /var | tail -n 1").split()[2]) - used_before
        console = int(dev.check("wc -c <" + CONSOLE)) - console_before
        # What /var gained, less the console the test image keeps there.
        self.assertLessEqual(used - console // 1024, 2 * limit // 1024 + 8)
        # Turned over under the device kernel's confinement.
        self.assertRegex(dev.check("grep confined %s | tail -n 1" % CONSOLE),
                         r"^confined: landlock v\d+, seccomp\n$")
        print("\n/var: %d KiB more after %d entries, %d KiB of them the console"
              % (used, count, console // 1024), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
