"""One Debian package of pelluxd: its control fields and files, and what its
maintainer scripts start with and without a running systemd.

PELLUXD_DEB names the package, PELLUXD_DEB_ARCH the architecture it must
declare. The maintainer-script cases run each script in a mount namespace
of its own, with or without /run/systemd/system, so they need root.
"""
import os
import subprocess
import tempfile
import unittest

DEB = os.environ.get("PELLUXD_DEB", "")
UNIT = "pelluxd.service"


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], check=True, capture_output=True, text=True).stdout


@unittest.skipUnless(DEB, "PELLUXD_DEB not set")
class Contents(unittest.TestCase):
    def test_control_fields(self):
        self.assertEqual(dpkg_deb("--field", DEB, "Package").strip(), "pelluxd")
        arch = os.environ.get("PELLUXD_DEB_ARCH")
        if arch:
            self.assertEqual(dpkg_deb("--field", DEB, "Architecture").strip(), arch)
        # libc and nothing else.
        self.assertRegex(dpkg_deb("--field", DEB, "Depends").strip(), r"^libc6 \(>= 2\.[0-9]+\)$")

    def test_files_modes_and_owners(self):
        files = {}
        for line in dpkg_deb("--contents", DEB).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", path)
            if not mode.startswith("d"):
                files[path] = mode
        # No /etc/init.d script: Debian's init would run it beside the unit.
        self.assertEqual(files, {
            "./usr/sbin/pelluxd": "-rwxr-xr-x",
            "./etc/pelluxd.env": "-rw-------",
            "./usr/lib/systemd/system/pelluxd.service": "-rw-r--r--",
            "./usr/share/man/man8/pelluxd.8.gz": "-rw-r--r--",
            "./usr/share/doc/pelluxd/copyright": "-rw-r--r--",
            "./usr/share/doc/pelluxd/changelog.gz": "-rw-r--r--",
            "./usr/share/doc/pelluxd/examples/S90pelluxd": "-rw-r--r--",
            "./usr/share/doc/pelluxd/examples/pelluxd.env.example": "-rw-r--r--",
        })

    def test_settings_file_is_the_only_conffile(self):
        with tempfile.TemporaryDirectory() as control:
            dpkg_deb("--control", DEB, control)
            with open(os.path.join(control, "conffiles")) as f:
                self.assertEqual(f.read().split(), ["/etc/pelluxd.env"])


STUB = """#!/bin/sh
echo "$(basename "$0") $*" >>"$STUB_LOG"
case "$*" in *is-enabled*) echo enabled ;; esac
exit 0
"""

# script, its arguments, systemd running, policy-rc.d's answer (None: no
# policy-rc.d), the systemctl actions expected on the unit.
SCRIPT_CASES = [
    ("postinst", ["configure"], False, None, []),
    ("postinst", ["configure"], True, 101, []),
    ("postinst", ["configure"], True, None, ["start"]),
    ("postinst", ["configure"], True, 0, ["start"]),
    ("postinst", ["configure", "0.0.9"], True, None, ["restart"]),
    ("postinst", ["configure", "0.0.9"], False, None, []),
    ("prerm", ["remove"], True, None, ["stop"]),
    ("prerm", ["remove"], False, None, []),
    ("prerm", ["upgrade", "0.1.1"], True, None, []),
]


@unittest.skipUnless(DEB, "PELLUXD_DEB not set")
@unittest.skipUnless(os.geteuid() == 0, "needs root for mount namespaces")
class MaintainerScripts(unittest.TestCase):
    """deb-systemd-invoke is the real one (it asks policy-rc.d); systemctl
    and deb-systemd-helper are stubs that only log their arguments."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.control = os.path.join(self.dir.name, "control")
        dpkg_deb("--control", DEB, self.control)
        self.bin = os.path.join(self.dir.name, "bin")
        os.mkdir(self.bin)
        for name in ("systemctl", "deb-systemd-helper"):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(STUB)
            os.chmod(path, 0o755)

    def run_script(self, script, args, systemd_running, policy):
        root = tempfile.mkdtemp(dir=self.dir.name)
        if policy is not None:
            os.makedirs(os.path.join(root, "usr/sbin"))
            path = os.path.join(root, "usr/sbin/policy-rc.d")
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit %d\n" % policy)
            os.chmod(path, 0o755)
        log = os.path.join(root, "log")
        open(log, "w").close()
        # A fresh /run hides the host's, so "systemd running" is only what
        # the case says.
        prepare = "mount -t tmpfs none /run"
        if systemd_running:
            prepare += " && mkdir -p /run/systemd/system"
        env = dict(os.environ, PATH=self.bin + ":/usr/sbin:/usr/bin:/sbin:/bin",
                   STUB_LOG=log, DPKG_ROOT=root)
        subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        prepare + ' && exec "$@"', "sh",
                        os.path.join(self.control, script), *args],
                       env=env, check=True, capture_output=True, timeout=60)
        with open(log) as f:
            return f.read().splitlines()

    def test_service_starts_only_on_a_running_system_that_allows_it(self):
        for script, args, running, policy, actions in SCRIPT_CASES:
            with self.subTest(script=script, args=args, running=running, policy=policy):
                calls = self.run_script(script, args, running, policy)
                done = [word for call in calls if call.startswith("systemctl") and UNIT in call
                        for word in call.split() if word in ("start", "restart", "stop")]
                self.assertEqual(done, actions, calls)
                if script == "postinst":
                    # Enabled even in an image build: it starts at first boot.
                    self.assertIn("deb-systemd-helper enable " + UNIT, calls)


if __name__ == "__main__":
    unittest.main()
