"""scripts/device-vm stopped by a signal to its whole process group, as Ctrl-C
in its terminal or a supervisor's SIGTERM sends it: the runner alone gets it
and powers the device off cleanly, and qemu is not killed under it."""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import devicevm
from devicevm import pellux

RUNNER = os.path.join(devicevm.REPO, "scripts", "device-vm")


class SignalToTheGroup(unittest.TestCase):
    def test_group_signal_powers_off_cleanly(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name), \
                    tempfile.TemporaryDirectory(prefix="pelluxd-device-vm-") as tmp:
                disk = os.path.join(tmp, "disk.img")
                console = os.path.join(tmp, "console")
                errors = os.path.join(tmp, "stderr")
                argv = [sys.executable, RUNNER, "--port", str(pellux.free_port()),
                        "--disk", disk, "--build", devicevm.build_dir(), "--console", console]
                # A group of its own, as a shell gives a foreground job.
                with open(errors, "wb") as err:
                    runner = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err,
                                              start_new_session=True)
                try:
                    # The runner gives up by itself when the device does not come up.
                    ready = runner.stdout.readline()
                    if ready.startswith(b"ready http://127.0.0.1:"):
                        os.killpg(runner.pid, signum)
                    runner.communicate(timeout=180)
                finally:
                    if runner.poll() is None:
                        os.killpg(runner.pid, signal.SIGKILL)
                        runner.wait()
                with open(errors, "rb") as f:
                    err = f.read().decode(errors="replace")
                self.assertTrue(ready.startswith(b"ready "), err)
                self.assertEqual(runner.returncode, 0, err)
                self.assertNotIn("Traceback", err)
                self.assertNotIn("device-vm:", err)
                with open(console, "rb") as f:
                    said = f.read().decode(errors="replace")
                # The guest's own shutdown ran: services stopped, disk unmounted.
                self.assertIn("pelluxd: stopped", said)
                self.assertRegex(said, r"rcK: disk (unmounted|busy, remounted read-only)")
                self.assertEqual(devicevm.check_disk(disk, repair=False)[0], 0)


if __name__ == "__main__":
    unittest.main()
