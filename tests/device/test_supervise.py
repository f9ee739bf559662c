"""Supervision by /etc/init.d/S90pelluxd on the emulated device: a killed
server comes back with its stored pair, quick deaths back off (in `status` and
in the system log) and a run past the steady time starts the series again,
`stop` leaves nothing running, a malformed setting fails `start` with its
reason and no restart loop; and the console sent to syslog keeps /var small
while logread shows the latest connection."""
import concurrent.futures
import os
import re
import sys
import tempfile
import time
import unittest

import devicevm
from devicevm import pellux

INIT = "/etc/init.d/S90pelluxd"
ENV = "/etc/pelluxd.env"
SAVED = "/tmp/pelluxd.env.saved"
KEY = devicevm.SETTINGS["PELLUXD_CONSUMER_KEY"]
SECRET = devicevm.SETTINGS["PELLUXD_CONSUMER_SECRET"]
CONSUMER = pellux.consumer_body(KEY, SECRET).decode()
RUNNING = re.compile(r"pelluxd running \(pid (\d+)\)\n")


def artefact(name):
    where = os.environ.get("PELLUXD_DEVICE_ARTEFACTS")
    return os.path.join(where, name) if where else None


class Board(unittest.TestCase):
    """One board for the cases of a class (the shared one on ext4, a boot of
    its own on FAT); each starts from a fresh `restart`."""

    fs = "ext4"

    @classmethod
    def setUpClass(cls):
        cls.tmp = None
        if cls.fs == "ext4":
            cls.dev = devicevm.shared_board()
        else:
            cls.tmp = tempfile.TemporaryDirectory(prefix="pelluxd-supervise-")
            cls.dev = devicevm.Device(os.path.join(cls.tmp.name, "disk.img"), fs=cls.fs,
                                      console_log=artefact("supervise-%s.console" % cls.fs))
            cls.dev.start()
        cls.dev.check("cp -p %s %s" % (ENV, SAVED))

    @classmethod
    def tearDownClass(cls):
        if cls.tmp is not None:
            cls.dev.shutdown()
            cls.tmp.cleanup()

    def setUp(self):
        self.addCleanup(self.restore_settings)
        self.dev.check(INIT + " restart")

    def restore_settings(self):
        self.dev.check("cat %s >%s" % (SAVED, ENV))
        self.dev.run(INIT + " start")

    def settings(self, *lines, drop=None):
        """The settings file with `lines` added (the last value wins) and
        the setting `drop` left out; same inode and mode."""
        keep = "grep -v '^%s=' %s" % (drop, SAVED) if drop else "cat " + SAVED
        added = "".join("; echo '%s'" % line for line in lines)
        self.dev.check("{ %s%s; } >%s" % (keep, added, ENV))

    def pid(self):
        status, out = self.dev.run(INIT + " status")
        m = RUNNING.fullmatch(out)
        return int(m.group(1)) if status == 0 and m else None

    def wait_running(self, timeout):
        pid = pellux.wait_for(self.pid, timeout, every=0.2)
        if not pid:
            self.fail("pelluxd not running after %d s: %s" % (timeout, self.dev.run(INIT + " status")))
        return pid

    def wait_answer(self, timeout):
        """Seconds until the server answers, asked every 0.1 s; None after
        `timeout`. A probe gets a second: one whose connection the emulator
        has taken on the host side but lost on the way in would otherwise
        hide the server's answer from the next."""
        t0 = time.monotonic()
        if not pellux.wait_for(lambda: self.dev.answers(timeout=1), timeout, every=0.1):
            return None
        return time.monotonic() - t0

    def records(self):
        return [line.split(" pelluxd: supervisor: ", 1)[1]
                for line in self.dev.check("logread | grep ' pelluxd: supervisor: '").split("\n")
                if line]

    def ended(self, pid):
        """The back-offs of the system log's records of a killed server's end."""
        end = re.compile(r"pelluxd \(pid %d\) was killed by signal 9 \(KILL\) after \d+ s; "
                         r"starting it again in (\d+) s" % pid)
        return [int(m.group(1)) for m in map(end.fullmatch, self.records()) if m]

    def leftovers(self):
        # The server, the supervisor (this script) and its loggers all name pelluxd.
        return self.dev.run("ps | grep '[p]elluxd'")[1]


class Supervised(Board):
    def test_kill_9_comes_back_within_3_s_with_the_pair(self):
        self.assertEqual(self.dev.get("/?post_token=2&token=keptTok&secret=keptSec")[0],
                         "HTTP/1.1 200 OK")
        # The emulated board shares the host with other stages: a comeback
        # the host slowed is tried again from a fresh start (a new series, so
        # no back-off); a server that comes back late each time fails.
        tries = []
        for attempt in range(3):
            if attempt:
                self.dev.check(INIT + " restart")
            first = self.pid()
            self.dev.check("kill -9 %d" % first)
            took = self.wait_answer(10)
            self.assertIsNotNone(took, self.dev.console_tail())
            tries.append(round(took, 2))
            if took < 3:
                break
        self.assertLess(min(tries), 3, "seconds to an answer after each kill: %s" % tries)
        second = self.pid()
        self.assertNotIn(second, (None, first))
        self.assertEqual(self.dev.get("/?get_token=1")[2],
                         (CONSUMER + "&fake&fake&keptTok&keptSec").encode())
        self.assertEqual(self.dev.check("cat /mnt/sda1/tessora.token"), "keptTok keptSec")
        self.assertEqual(self.ended(first), [0])

    def test_quick_deaths_back_off_and_the_server_comes_back(self):
        killed = []
        for _ in range(5):
            pid = self.wait_running(30)
            self.dev.check("kill -9 %d" % pid)
            killed.append(pid)
        status, out = self.dev.run(INIT + " status")
        self.assertEqual(status, 1, out)
        self.assertRegex(out, r"^pelluxd restarting in [1-8] s \(back-off 8 s; "
                              r"it was killed by signal 9 \(KILL\)\)\n$")
        self.assertEqual([self.ended(pid) for pid in killed], [[0], [1], [2], [4], [8]])
        self.assertIsNotNone(self.wait_answer(15), self.dev.run(INIT + " status")[1])
        self.assertNotIn(self.pid(), killed + [None])

    def test_a_run_past_the_steady_time_starts_the_series_again(self):
        # The script's test override shortens the steady time from a minute.
        steady = 8
        self.addCleanup(self.dev.check, INIT + " restart")
        self.dev.check("PELLUXD_TEST_STEADY=%d %s restart" % (steady, INIT))
        quick = []
        for _ in range(3):
            pid = self.wait_running(30)
            self.dev.check("kill -9 %d" % pid)
            quick.append(pid)
        self.assertEqual([self.ended(pid) for pid in quick], [[0], [1], [2]])
        healthy = self.wait_running(30)
        # Its run began before its pid showed: past the steady time once the
        # board's own clock has gone that far from now.
        shown = float(self.dev.check("cut -d' ' -f1 /proc/uptime"))
        self.dev.check("until [ $(cut -d. -f1 /proc/uptime) -gt %d ]; do sleep 0.2; done"
                       % (shown + steady), timeout=steady + 60)
        # The respawn delay on the board's clock: from the kill to the
        # supervisor's next pid; a series not started again waits 4 s.
        waited = self.dev.check(
            "read -r t0 _ </proc/uptime; kill -9 %d; "
            "until p=$(cat /var/run/pelluxd.pid 2>/dev/null) && [ \"$p\" != %d ]; do "
            "sleep 0.05; done; read -r t1 _ </proc/uptime; echo $t0 $t1" % (healthy, healthy),
            timeout=30)
        t0, t1 = map(float, waited.split())
        self.assertEqual(self.ended(healthy), [0], "back after %.2f s" % (t1 - t0))
        self.assertLess(t1 - t0, 2, "seconds from the kill to the next run")
        self.assertIsNotNone(self.wait_answer(15), self.dev.run(INIT + " status")[1])

    def test_stop_leaves_no_server_and_no_supervisor(self):
        for backing_off in (False, True):
            with self.subTest(backing_off=backing_off):
                self.dev.check(INIT + " start")
                kill = ""
                if backing_off:
                    # The first restart is at once, the second waits 1 s:
                    # the second kill, status and stop go in one command,
                    # status once the supervisor says it is backing off.
                    self.dev.check("kill -9 %d" % self.wait_running(10))
                    kill = ("kill -9 %d; i=0; until %s status | grep -q '^pelluxd restarting' || "
                            "[ $((i += 1)) -gt 50 ]; do sleep 0.01; done; "
                            % (self.wait_running(10), INIT))
                out = self.dev.run(kill + INIT + " status; " + INIT + " stop")[1]
                self.assertRegex(out, r"^pelluxd %s.*\npelluxd: stopped\n$"
                                 % ("restarting" if backing_off else "running"))
                self.assertEqual(self.leftovers(), "")
                time.sleep(2)  # past the back-off: nothing starts again
                self.assertEqual(self.leftovers(), "")
                self.assertEqual(self.dev.run(INIT + " status"), (3, "pelluxd not running\n"))
                self.assertEqual(self.dev.run("ls /var/run | grep pelluxd")[1], "")

    def test_malformed_setting_fails_start_with_its_reason_and_no_restart(self):
        reason = "pellux, PELLUXD_LOG_LIMIT must be 0 or a number of bytes"
        for console in ("file", "syslog"):
            with self.subTest(console):
                self.dev.check(INIT + " stop")
                extra = ["PELLUXD_CONSOLE=syslog"] if console == "syslog" else []
                self.settings("PELLUXD_LOG_LIMIT=lots", *extra)
                status, out = self.dev.run(INIT + " start")
                self.assertEqual(status, 1, out)
                self.assertRegex(out, r"^pelluxd: failed to start: exited with status 1\n")
                self.assertIn(reason, out)
                time.sleep(3)  # a restart would have come by now: nothing may start
                self.assertEqual(self.leftovers(), "")
                self.assertEqual(self.dev.run(INIT + " status")[0], 3)
                failed = [r for r in self.records() if r.endswith(" at start-up; not starting it again")]
                self.assertRegex(failed[-1], r"^pelluxd \(pid \d+\) exited with status 1 at start-up")
                self.dev.check("cat %s >%s" % (SAVED, ENV))

    def test_console_in_syslog_keeps_var_bounded_and_logread_has_the_latest_connection(self):
        # Without the secret the server warns on standard error at start-up.
        self.settings("PELLUXD_CONSOLE=syslog", drop="PELLUXD_CONSUMER_SECRET")
        self.dev.check(INIT + " restart")
        self.dev.check("rm %s" % devicevm.SETTINGS["PELLUXD_CONSOLE"])
        warned = self.dev.check("logread | grep 'pellux, PELLUXD_CONSUMER_SECRET is not set'")
        self.assertIn(" daemon.err pelluxd: ", warned)
        used = lambda: int(self.dev.check("df -k /var | tail -n 1").split()[2])  # noqa: E731
        before = used()
        t0 = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda i: self.dev.get("/index.html?n=%d" % i), range(5000)))
        self.dev.get("/?post_token=1&token=lastTok&secret=lastSec")
        print("5,000 requests in %.0f s" % (time.monotonic() - t0), file=sys.stderr)
        # The file console grows by about 200 bytes a request; here nothing.
        self.assertLess(used() - before, 64)
        self.assertEqual(self.dev.run("ls /var/log")[1], "")
        tail = self.dev.check("logread | tail -n 8").rstrip("\n").split("\n")
        self.assertTrue(all(" daemon.info pelluxd: " in line for line in tail), tail)
        said = [line.split(" daemon.info pelluxd: ", 1)[1] for line in tail]
        start = max(i for i, line in enumerate(said) if line.startswith(" I got a connection"))
        self.assertRegex(said[start], r"^ I got a connection from \(10\.0\.2\.2 , \d+\)$")
        self.assertEqual(said[-1], "[tessora]Handle post_token 1: ****** - ******")
        self.assertNotIn("lastSec", "".join(said))


class SupervisedOnFat(Board):
    """The pair, written by a rename, on the other file system."""

    fs = "vfat"
    test_kill_9_comes_back_within_3_s_with_the_pair = \
        Supervised.test_kill_9_comes_back_within_3_s_with_the_pair


if __name__ == "__main__":
    unittest.main()
