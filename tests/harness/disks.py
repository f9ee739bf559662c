"""The fixture of the disk-fault and storage tests: one server per test,
its token file and log under `var/` of a temporary directory, and a
stylesheet in its document root that shows it still serves; and the mount
namespace some of them run the server in."""
import os
import subprocess
import tempfile
import unittest

import pellux

KEY = "madeupkey000005"
SECRET = "madeupsecret006"
CSS = b"p { margin: 0; }\n" * 20
OK_EMPTY = pellux.ok_header(0)
NOT_SAVED = pellux.not_found_header("Token not saved !!")
NOT_REMOVED = pellux.not_found_header("Token not removed !!")
NOT_WRITTEN = pellux.not_found_header("Log not written !!")
NOT_CLEANED = pellux.not_found_header("Log not cleaned !!")


def token_body(*pairs):
    return pellux.token_answer(KEY, SECRET, *pairs)


read = pellux.read_file


def mount_namespace(mounts):
    """Command prefix that runs a command in a mount namespace of its own,
    after the shell commands `mounts`."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", mounts + ' && exec "$@"', "sh"]


def namespace_refused(prefix, check, what):
    """Why the namespace `prefix(d)` makes for a fresh directory d cannot
    be made here, or None: `check(d)`, a command that tells whether the
    mounts took, run under it, must succeed."""
    with tempfile.TemporaryDirectory() as d:
        try:
            probe = subprocess.run(prefix(d) + check(d), capture_output=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as e:
            return "unshare: %s" % e
        if probe.returncode != 0:
            return "%s refused: %r" % (what, probe.stderr[-200:])
    return None


class DiskCase(unittest.TestCase):
    def setUp(self):
        self.fresh_dirs()

    def fresh_dirs(self):
        self.tmp = pellux.temp_dir(self, "pelluxd-disk-", "app", "var")
        self.app = os.path.join(self.tmp, "app")
        self.var = os.path.join(self.tmp, "var")
        self.token_file = os.path.join(self.var, "token")
        self.log_file = os.path.join(self.var, "log")

    def start(self, env=None, prefix=None, app=None, log_file=None):
        settings = {"PELLUXD_APP_DIR": (app or self.app) + "/",
                    "PELLUXD_TOKEN_FILE": self.token_file,
                    "PELLUXD_LOG_FILE": log_file or self.log_file,
                    "PELLUXD_CONSUMER_KEY": KEY, "PELLUXD_CONSUMER_SECRET": SECRET}
        settings.update(env or {})
        self.server = pellux.Server(env=settings, prefix=prefix)
        self.server.start()
        self.addCleanup(self.server.__exit__, None, None, None)
        with open(os.path.join(self.server.root, "a.css"), "wb") as f:
            f.write(CSS)
        os.utime(os.path.join(self.server.root, "a.css"), (pellux.FILE_TIME, pellux.FILE_TIME))
        return self.server

    def ask(self, target):
        return self.server.raw(pellux.request(target))

    def assert_goes_on(self):
        self.assertTrue(self.server.alive())
        self.assertEqual(self.ask("/a.css"), pellux.file_header(len(CSS), "text/css") + CSS)

    def stdout_count(self, line):
        # Standard output is flushed after each connection: once a later
        # request is answered, the earlier ones' lines are all there.
        self.assert_goes_on()
        return self.server.stdout().count(line)
