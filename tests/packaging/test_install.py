"""The install layout of `cmake --install`: where each file lands under a
prefix and DESTDIR, the installed paths named in the unit and the init
script, and a settings file that is never overwritten.

PELLUXD_BUILD names a configured build directory with pelluxd built.
"""
import os
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("PELLUXD_BUILD", "")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# prefix, then where the binary, the settings and the unit go under it
# (GNUInstallDirs: /usr keeps its settings in /etc, /opt/X in /etc/opt/X).
PREFIXES = [
    ("/usr", "/usr/sbin", "/etc", "/usr/lib/systemd/system"),
    ("/usr/local", "/usr/local/sbin", "/usr/local/etc", "/usr/local/lib/systemd/system"),
    ("/opt/pelluxd", "/opt/pelluxd/sbin", "/etc/opt/pelluxd", "/opt/pelluxd/lib/systemd/system"),
]


def install(destdir, prefix):
    env = dict(os.environ, DESTDIR=destdir)
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                   env=env, check=True, capture_output=True, text=True)


def read(path):
    with open(path) as f:
        return f.read()


@unittest.skipUnless(BUILD, "PELLUXD_BUILD not set")
class Layout(unittest.TestCase):
    def test_files_and_the_paths_they_name(self):
        for prefix, sbin, etc, units in PREFIXES:
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as dest:
                install(dest, prefix)
                share = dest + prefix + "/share"
                modes = {
                    sbin + "/pelluxd": 0o755,
                    etc + "/pelluxd.env": 0o600,
                    etc + "/init.d/S90pelluxd": 0o755,
                    units + "/pelluxd.service": 0o644,
                }
                for path, mode in modes.items():
                    self.assertEqual(os.stat(dest + path).st_mode & 0o777, mode, path)
                for doc in ("man/man8/pelluxd.8", "doc/pelluxd/examples/S90pelluxd",
                            "doc/pelluxd/examples/pelluxd.env.example"):
                    self.assertTrue(os.path.isfile(os.path.join(share, doc)), doc)
                self.assertEqual(read(dest + etc + "/pelluxd.env"),
                                 read(os.path.join(REPO, "packaging/pelluxd.env.example")))

                unit = read(dest + units + "/pelluxd.service")
                self.assertIn("\nExecStart=%s/pelluxd " % sbin, unit)
                self.assertIn("\nEnvironmentFile=%s/pelluxd.env\n" % etc, unit)
                for script in (dest + etc + "/init.d/S90pelluxd",
                               share + "/doc/pelluxd/examples/S90pelluxd"):
                    text = read(script)
                    self.assertIn("DAEMON=${PELLUXD_DAEMON:-%s/pelluxd}" % sbin, text)
                    self.assertIn("ENV_FILE=${PELLUXD_ENV_FILE:-%s/pelluxd.env}" % etc, text)

                # The manifest lists every file, so that an uninstall finds them.
                installed = set()
                for base, _dirs, names in os.walk(dest):
                    installed.update(os.path.join(base, n)[len(dest):] for n in names)
                manifest = set(read(os.path.join(BUILD, "install_manifest.txt")).split())
                self.assertEqual(manifest, installed)

    def test_existing_settings_file_is_kept(self):
        with tempfile.TemporaryDirectory() as dest:
            os.makedirs(dest + "/etc")
            settings = dest + "/etc/pelluxd.env"
            with open(settings, "w") as f:
                f.write("PELLUXD_PORT=90\n")
            os.chmod(settings, 0o640)
            install(dest, "/usr")
            self.assertEqual(read(settings), "PELLUXD_PORT=90\n")
            self.assertEqual(os.stat(settings).st_mode & 0o777, 0o640)
            self.assertTrue(os.path.isfile(dest + "/usr/sbin/pelluxd"))
            # Not the package's to remove on an uninstall.
            self.assertNotIn("/etc/pelluxd.env",
                             read(os.path.join(BUILD, "install_manifest.txt")).split())


if __name__ == "__main__":
    unittest.main()
