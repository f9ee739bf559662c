"""Power cuts on the emulated device, with the token file on its disk (ext4
and FAT): post_token type 2 with a new pair each time, qemu killed at a random
moment, then the device booted again on the same disk. get_token, and the
file read from the host after a clean shutdown, must hold exactly one pair
that was sent, and no older one than the last that was answered.

Half the cuts land while requests run; the other half a few seconds after
the last answer, when only the kernel's late write-back is left to lose.
FAT has no journal and BusyBox no FAT checker: the host's fsck.fat -a on
the image between the cut and the boot stands in for the device's check.

PELLUXD_POWER_CUTS: cuts per file system (default 3).
PELLUXD_POWER_CUT_SEED: the cut moments' seed (default: a new one, reported).
PELLUXD_POWER_CUT_REPORT: file to append the per-file-system counts to.
"""
import os
import random
import re
import sys
import tempfile
import threading
import time
import unittest

import devicevm
from devicevm import pellux

# The black-box power-cut test's pairs: a torn one passes for none of them.
pair = pellux.numbered_pair

CUTS = int(os.environ.get("PELLUXD_POWER_CUTS") or 3)
KEY = devicevm.SETTINGS["PELLUXD_CONSUMER_KEY"]
SECRET = devicevm.SETTINGS["PELLUXD_CONSUMER_SECRET"]
OK_EMPTY = pellux.ok_header(0)


def stored_pair(body):
    """Pair number that get_token answers from the file; None when there is
    no access pair; -1 when it is none of ours."""
    head = pellux.consumer_body(KEY, SECRET).decode()
    if body == head.encode():
        return None
    rest = body.decode(errors="replace")[len(head):]
    m = re.fullmatch(r"&fake&fake&(\S*t(\d+))&(\S*s(\d+))", rest)
    if not m or m.group(2) != m.group(4) or pair(int(m.group(2))) != (m.group(1), m.group(3)):
        return -1
    return int(m.group(2))


def post(dev, i):
    try:
        return dev.raw(b"GET /?post_token=2&token=%s&secret=%s HTTP/1.1\r\n\r\n"
                       % tuple(x.encode() for x in pair(i)), timeout=20) == OK_EMPTY
    except OSError:
        return False


class PowerCut(unittest.TestCase):
    def cuts(self, fs):
        seed = os.environ.get("PELLUXD_POWER_CUT_SEED") or str(random.randrange(10**6))
        rng = random.Random("%s-%s" % (fs, seed))
        tmp = tempfile.TemporaryDirectory(prefix="pelluxd-cut-")
        self.addCleanup(tmp.cleanup)
        disk = os.path.join(tmp.name, fs + ".img")
        console = os.path.join(os.environ.get("PELLUXD_DEVICE_ARTEFACTS") or tmp.name,
                               "power-cut-%s.console" % fs)
        outcomes = {"answered": 0, "in flight": 0, "fsck changed tessora.token": 0,
                    "fsck changed tessora.token.tmp": 0}
        acked = sent = None
        n = 0
        boots = []
        for cut in range(CUTS + 1):
            dev = devicevm.Device(disk, fs=fs, console_log=console).start()
            boots.append(dev.boot_seconds)
            try:
                status, _, body = dev.get("/?get_token=1")
                self.assertEqual(status, "HTTP/1.1 200 OK")
                got = stored_pair(body)
                where = "%s, cut %d (seed %s): answered up to %s, sent up to %s, get_token %r" % (
                    fs, cut, seed, acked, sent, body)
                if acked is not None:
                    self.assertIsNotNone(got, "the pair was lost: " + where)
                    self.assertTrue(acked <= got <= sent, where)
                    outcomes["answered" if got == acked else "in flight"] += 1
                if cut == CUTS:
                    break
                # One answered pair before the clock starts.
                n += 1
                sent = n
                self.assertTrue(post(dev, n))
                acked = n
                quiet = cut % 2 == 1
                timer = threading.Timer(rng.uniform(0.2, 2.5), dev.power_cut) if not quiet else None
                if timer:
                    timer.start()
                stop_at = time.monotonic() + rng.uniform(0.2, 2.5)
                while dev.alive() and (timer or time.monotonic() < stop_at):
                    n += 1
                    sent = n
                    if post(dev, n):
                        acked = n
                if timer:
                    timer.join()
                else:
                    time.sleep(rng.uniform(1.0, 6.0))  # the cut 1-6 s after the last answer, on purpose
                dev.power_cut()
                if fs == "vfat":
                    code, text = devicevm.check_disk(disk, repair=True)
                    self.assertIn(code, (0, 1), text)
                    with open(console, "a") as f:
                        f.write("\n==== fsck.fat -a after cut %d\n%s" % (cut, text))
                    # fsck names each file it changes on a line of its own.
                    for name in ("tessora.token", "tessora.token.tmp"):
                        if re.search(r"^/%s$" % re.escape(name), text, re.M):
                            outcomes["fsck changed " + name] += 1
            finally:
                dev.power_cut() if cut < CUTS else dev.shutdown()

        # After the clean shutdown the host reads what the device kept.
        self.assertEqual(devicevm.read_disk_file(disk, "tessora.token"),
                         ("%s %s" % pair(got)).encode())
        code, text = devicevm.check_disk(disk, repair=False)
        self.assertEqual(code, 0, text)
        line = "%s: %d cuts, pair kept: %d last answered, %d sent later and in flight; " \
               "fsck.fat changed the token file %d times, its temporary file %d; " \
               "boot %.1f-%.1f s; seed %s" % (
                   fs, CUTS, outcomes["answered"], outcomes["in flight"],
                   outcomes["fsck changed tessora.token"],
                   outcomes["fsck changed tessora.token.tmp"], min(boots), max(boots), seed)
        print("\n" + line, file=sys.stderr)
        report = os.environ.get("PELLUXD_POWER_CUT_REPORT")
        if report:
            with open(report, "a") as f:
                f.write(time.strftime("%Y-%m-%d %H:%M:%S ") + line + "\n")

    def test_ext4(self):
        self.cuts("ext4")

    def test_vfat(self):
        self.cuts("vfat")


if __name__ == "__main__":
    unittest.main()
