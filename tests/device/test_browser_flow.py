"""The browser client's flow (tests/browser/flow.test.mjs, headless Chromium,
then the curl and urllib examples) against the emulated device's forwarded
port, with the client's files on the device's disk. What the flow test
cannot see from the host, the device's files and console, is checked here
over the serial console.

PELLUXD_NODE_MODULES: directory whose node_modules holds playwright-core
(default build-device/npm, filled by npm ci from the committed lock file).
"""
import filecmp
import os
import shutil
import subprocess
import tempfile
import unittest

import devicevm

BROWSER = os.path.join(devicevm.REPO, "tests", "browser")
# Must match flow.test.mjs and app.js.
FLOW_SECRETS = ["tmpTok1", "tmpSec1", "acc%2BTok2", "accSec2"]


def node_modules():
    where = os.environ.get("PELLUXD_NODE_MODULES")
    if where:
        return where
    where = os.path.join(devicevm.REPO, "build-device", "npm")
    lock = os.path.join(where, "package-lock.json")
    committed = os.path.join(BROWSER, "package-lock.json")
    if not (os.path.exists(lock) and filecmp.cmp(lock, committed, False)
            and os.path.isdir(os.path.join(where, "node_modules", "playwright-core"))):
        os.makedirs(where, exist_ok=True)
        for name in ("package.json", "package-lock.json"):
            shutil.copyfile(os.path.join(BROWSER, name), os.path.join(where, name))
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=where, check=True,
                       stdout=subprocess.DEVNULL)
    return where


class BrowserFlow(unittest.TestCase):
    def test_flow_in_chromium_against_the_device(self):
        modules = node_modules()
        tmp = tempfile.TemporaryDirectory(prefix="pelluxd-device-browser-")
        self.addCleanup(tmp.cleanup)
        artefacts = os.environ.get("PELLUXD_DEVICE_ARTEFACTS") or tmp.name
        files = {
            "tessora/index.html": os.path.join(BROWSER, "index.html"),
            "www/app.js": os.path.join(BROWSER, "app.js"),
            "www/style.css": os.path.join(BROWSER, "style.css"),
        }
        disk = os.path.join(tmp.name, "disk.img")
        with devicevm.Device(disk, fs="vfat", files=files,
                             console_log=os.path.join(artefacts, "browser.console")) as dev:
            env = dict(os.environ, PELLUXD_URL=dev.url, PELLUXD_NODE_MODULES=modules,
                       PELLUXD_ARTEFACT_DIR=os.path.join(artefacts, "browser"),
                       PELLUXD_CONSUMER_KEY=devicevm.SETTINGS["PELLUXD_CONSUMER_KEY"],
                       PELLUXD_CONSUMER_SECRET=devicevm.SETTINGS["PELLUXD_CONSUMER_SECRET"])
            run = subprocess.run(["node", "flow.test.mjs"], cwd=BROWSER, env=env,
                                 capture_output=True, text=True, timeout=600)
            self.assertEqual(run.returncode, 0, run.stdout[-6000:] + run.stderr[-3000:])
            self.assertRegex(run.stdout, r"# pass 5\n# fail 0\n")

            # The flow and both examples end with rm_token and CLEAN.
            for path in ("/mnt/sda1/tessora.token", "/var/tessora.log"):
                self.assertEqual(dev.run("test -e " + path)[0], 1, path)
            console = dev.check("cat " + devicevm.SETTINGS["PELLUXD_CONSOLE"])
            for secret in FLOW_SECRETS + [devicevm.SETTINGS["PELLUXD_CONSUMER_KEY"],
                                          devicevm.SETTINGS["PELLUXD_CONSUMER_SECRET"]]:
                self.assertNotIn(secret, console)
            self.assertIn("[tessora]Handle post_token 2: ****** - ******  & save to flash", console)
            self.assertIn("[tessora]Handle getIp: " + devicevm.GUEST_IP, console)
            self.assertNotIn("read http request fail", console)


if __name__ == "__main__":
    unittest.main()
