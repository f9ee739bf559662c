"""Storage faults: a full disk and a read-only one under the token file and
the log, type-2 values the token file could not give back, the log's size
limit and its rotation, and accept failures.

The faulty disks are a 64 KiB tmpfs mounted in a mount namespace of the
server's own; the test reaches it through /proc/PID/root and remounts it
with nsenter. Those tests need root and fail, rather than skip, when root
cannot make the mount.
"""
import errno
import os
import re
import resource
import shlex
import socket
import subprocess
import time
import unittest

import pellux
from disks import (CSS, NOT_CLEANED, NOT_REMOVED, NOT_SAVED, NOT_WRITTEN, OK_EMPTY, read,
                   token_body)
import disks

SAVE_LINE = b"[tessora]Handle post_token 2: ****** - ******  & save to flash\n"
DEFAULT_LIMIT = 131072
EMULATED = bool(os.environ.get("PELLUXD_EMULATOR", "").strip())
ENTRY = re.compile(rb"\n <time: (\d+)> ([^\n]*)")
ENTRIES = re.compile(rb"(?:\n <time: \d+> [^\n]*)*")


def console_error(message, code):
    return b"[tessora]" + message + b": " + pellux.strerror(code) + b"\n"


def entry_length(text):
    """Bytes of a log entry written now: the time has ten digits until 2286."""
    return len(" <time: %d> " % time.time()) + 1 + len(text)


def whole_entries(total):
    """Old log content of exactly `total` bytes (at least 64), whole entries."""
    count = total // 64 - 1
    last = total - 64 * count
    return b"".join(b"\n <time: 1> %s" % (b"o" * 52) for _ in range(count)) + \
        b"\n <time: 1> " + b"l" * (last - 12)


class Fixture(disks.DiskCase):
    """One server per test; its token file and log under `var`."""


def tmpfs_prefix(mount_point):
    """Runs the server with a 64 KiB tmpfs on `mount_point`, in a mount
    namespace of its own."""
    return disks.mount_namespace("mount -t tmpfs -o size=64k,mode=0755 tmpfs %s" % shlex.quote(mount_point))


def tmpfs_unavailable():
    """Why the namespace and its tmpfs cannot be made here, or None."""
    return disks.namespace_refused(
        tmpfs_prefix, lambda d: ["grep", "-q", " %s tmpfs " % d, "/proc/self/mounts"],
        "tmpfs in a mount namespace")


class FaultyDisk(Fixture):
    """Token file and log on a 64 KiB tmpfs of the server's own namespace."""

    @classmethod
    def setUpClass(cls):
        if not pellux.is_root():
            raise unittest.SkipTest("needs root for unshare -m and mount")
        reason = tmpfs_unavailable()
        if reason:
            raise AssertionError(reason)

    def setUp(self):
        super().setUp()
        self.start(prefix=tmpfs_prefix(self.var))

    def inside(self, path):
        """`path` as the server sees it, from this process."""
        return "/proc/%d/root%s" % (self.server.proc.pid, path)

    def listing(self):
        return sorted(os.listdir(self.inside(self.var)))

    def fill(self):
        fd = os.open(self.inside(os.path.join(self.var, "filler")), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)
        self.assertEqual(os.statvfs(self.inside(self.var)).f_bavail, 0)

    def remount(self, mode):
        subprocess.run(["nsenter", "-t", str(self.server.proc.pid), "-m",
                        "mount", "-o", "remount," + mode, self.var], check=True, timeout=30)

    def refused(self, target, answer, line):
        """The request gets `answer` and standard error one more `line`."""
        before = self.server.stderr().count(line)
        self.assertEqual(self.ask(target), answer)
        self.assert_goes_on()
        self.assertEqual(self.server.stderr().count(line), before + 1, self.server.stderr())

    def store_old_pair(self):
        self.assertEqual(self.ask("/?post_token=2&token=CCC&secret=DDD"), OK_EMPTY)
        self.assertEqual(read(self.inside(self.token_file)), b"CCC DDD")

    def assert_old_pair_kept(self):
        self.assertEqual(self.ask("/?get_token"), token_body(("fake", "fake"), ("CCC", "DDD")))
        self.assertEqual(read(self.inside(self.token_file)), b"CCC DDD")
        self.assertNotIn("token.tmp", self.listing())

    def test_full_disk(self):
        self.store_old_pair()
        with open(self.inside(self.log_file), "wb") as f:
            f.write(whole_entries(4096))
        self.fill()

        saves = self.stdout_count(SAVE_LINE)
        self.refused("/?post_token=2&token=EEE&secret=FFF", NOT_SAVED,
                     console_error(b"save access token!", errno.ENOSPC))
        self.assertEqual(self.stdout_count(SAVE_LINE), saves + 1)
        self.assert_old_pair_kept()

        # A log that ends on a page boundary needs a new page for any byte
        # more; one whose last page has room for part of the entry must not
        # keep that part either.
        text = "z" * 40
        for size in (4096, 4096 - 40):
            with self.subTest(old_log=size):
                old_log = whole_entries(size)
                with open(self.inside(self.log_file), "wb") as f:
                    f.write(old_log)
                self.refused("/?print_log=1&htmlLog=" + text, NOT_WRITTEN,
                             console_error(b"write log!", errno.ENOSPC))
                self.assertEqual(read(self.inside(self.log_file)), old_log)
        self.assertIn(b"\nlog is " + text.encode() + b"\n", self.server.stdout())
        self.assertEqual(self.listing(), ["filler", "log", "token"])

        # Removing needs no space: both succeed on the full disk.
        self.assertEqual(self.ask("/?rm_token"), OK_EMPTY)
        self.assertEqual(self.ask("/?get_token"), token_body())
        self.assertEqual(self.ask("/?print_log=1&htmlLog=CLEAN"), OK_EMPTY)
        self.assertEqual(self.listing(), ["filler"])

        # Once there is room again, a pair is stored as usual.
        os.unlink(self.inside(os.path.join(self.var, "filler")))
        self.assertEqual(self.ask("/?post_token=2&token=EEE&secret=FFF"), OK_EMPTY)
        self.assertEqual(self.ask("/?get_token"), token_body(("fake", "fake"), ("EEE", "FFF")))
        self.assertEqual(read(self.inside(self.token_file)), b"EEE FFF")

    def test_read_only_disk(self):
        self.store_old_pair()
        self.assertEqual(self.ask("/?print_log=1&htmlLog=before"), OK_EMPTY)
        old_log = read(self.inside(self.log_file))
        self.remount("ro")

        cases = [
            ("/?post_token=2&token=EEE&secret=FFF", NOT_SAVED, b"save access token!"),
            ("/?rm_token", NOT_REMOVED, b"remove access token!"),
            ("/?print_log=1&htmlLog=lost", NOT_WRITTEN, b"write log!"),
            ("/?print_log=1&htmlLog=CLEAN", NOT_CLEANED, b"clean log!"),
        ]
        for target, answer, message in cases:
            with self.subTest(target=target):
                self.refused(target, answer, console_error(message, errno.EROFS))
                self.assert_old_pair_kept()
                self.assertEqual(read(self.inside(self.log_file)), old_log)
        self.assertEqual(self.listing(), ["log", "token"])

        self.remount("rw")
        self.assertEqual(self.ask("/?rm_token"), OK_EMPTY)
        self.assertEqual(self.ask("/?print_log=1&htmlLog=CLEAN"), OK_EMPTY)
        self.assertEqual(self.listing(), [])
        self.assertEqual(self.ask("/?get_token"), token_body())


class WhiteSpaceInTypeTwo(Fixture):
    def test_values_the_token_file_cannot_give_back_leave_the_pair(self):
        self.start()
        self.assertEqual(self.ask("/?post_token=2&token=CCC&secret=DDD"), OK_EMPTY)
        kept = token_body(("fake", "fake"), ("CCC", "DDD"))
        # Raw bytes in the request line. A CR ends the line itself, so the
        # secret after it never arrives either.
        cases = [
            (b"a\tb", b"c"),
            (b"a", b"b\x0bc"),
            (b"\x0ca", b"b"),
            (b"a", b"b\x0c"),
            (b"a b", b"c"),
            (b"a", b" "),
            (b"a\rb", b"c"),
        ]
        for token, secret in cases:
            with self.subTest(token=token, secret=secret):
                saves = self.stdout_count(SAVE_LINE)
                target = b"/?post_token=2&token=" + token + b"&secret=" + secret
                self.assertEqual(self.ask(target), OK_EMPTY)
                self.assertEqual(self.ask("/?get_token"), kept)
                self.assertEqual(read(self.token_file), b"CCC DDD")
                self.assertEqual(self.stdout_count(SAVE_LINE), saves)


class LogLimit(Fixture):
    def log_files(self, log=None):
        log = log or self.log_file
        return read(log), read(log + ".1")

    def test_ends_of_the_range_start(self):
        # Values refused: test_settings.py.
        for value in ["0", "128"]:
            with self.subTest(value=value), pellux.Server(env={"PELLUXD_LOG_LIMIT": value}):
                pass

    def test_limit_holds_over_thousands_of_entries(self):
        limit = 4096
        self.start(env={"PELLUXD_LOG_LIMIT": str(limit)})
        count = 3000
        started = pellux.stamp_floor()
        deadline = time.monotonic() + 300
        for i in range(count):
            # Lengths from 6 to 63 characters.
            text = "n%04d-%s" % (i, "x" * (i % 58))
            self.assertEqual(self.ask("/?print_log=1&htmlLog=" + text), OK_EMPTY)
            self.assertLess(time.monotonic(), deadline, "entry %d" % i)
        ended = int(time.time())

        log, older = self.log_files()
        self.assertLessEqual(len(log), limit)
        self.assertLessEqual(len(older), limit)
        both = older + log
        self.assertIsNotNone(ENTRIES.fullmatch(both), both[:200])
        entries = ENTRY.findall(both)
        numbers = [int(text[1:5]) for _, text in entries]
        # The newest entries, in order, none lost between the two files.
        self.assertEqual(numbers, list(range(count - len(entries), count)))
        for (when, text), n in zip(entries, numbers):
            self.assertEqual(text, ("n%04d-%s" % (n, "x" * (n % 58))).encode())
            self.assertTrue(started <= int(when) <= ended, when)
        # The log was turned over only when its next entry would not fit.
        first = ENTRY.match(log).group(0)
        self.assertGreater(len(older) + len(first), limit)

        self.assertEqual(self.ask("/?print_log=1&htmlLog=CLEAN"), OK_EMPTY)
        self.assertEqual(self.log_files(), (None, None))
        self.assert_goes_on()

    def test_the_entry_that_would_pass_the_limit_starts_a_new_log(self):
        text = "t" * 40
        new = entry_length(text)
        # (setting, old log size, rotated)
        cases = [
            (None, DEFAULT_LIMIT - new, False),
            (None, DEFAULT_LIMIT - new + 1, True),
            ("0", DEFAULT_LIMIT * 2, False),
            ("4096", 4096 - new, False),
            ("4096", 4096 - new + 1, True),
            ("128", 128, True),
        ]
        for setting, size, rotated in cases:
            with self.subTest(setting=setting, size=size):
                self.fresh_dirs()
                self.start(env={"PELLUXD_LOG_LIMIT": setting} if setting else {})
                old = whole_entries(size)
                with open(self.log_file, "wb") as f:
                    f.write(old)
                with open(self.log_file + ".1", "wb") as f:
                    f.write(b"\n <time: 1> oldest")
                self.assertEqual(self.ask("/?print_log=1&htmlLog=" + text), OK_EMPTY)
                log, older = self.log_files()
                if rotated:
                    self.assertEqual(older, old)
                    self.assertRegex(log, rb"\A\n <time: \d+> t{40}\Z")
                else:
                    self.assertEqual(older, b"\n <time: 1> oldest")
                    self.assertEqual(log[:len(old)], old)
                    self.assertRegex(log[len(old):], rb"\A\n <time: \d+> t{40}\Z")

    def test_clean_removes_the_older_log_too(self):
        self.start(env={"PELLUXD_LOG_LIMIT": "128"})
        # (files before CLEAN)
        for log, older in [(True, True), (False, True), (True, False)]:
            with self.subTest(log=log, older=older):
                for path, there in ((self.log_file, log), (self.log_file + ".1", older)):
                    if there:
                        with open(path, "wb") as f:
                            f.write(b"\n <time: 1> x")
                    elif os.path.exists(path):
                        os.unlink(path)  # left by a case that failed
                self.assertEqual(self.ask("/?print_log=1&htmlLog=CLEAN"), OK_EMPTY)
                self.assertEqual(self.log_files(), (None, None))

    def test_rotation_through_a_link_and_confined(self):
        real_dir = os.path.join(self.tmp, "real")
        os.makedirs(real_dir)
        real = os.path.join(real_dir, "actual.log")
        os.symlink("../real/actual.log", self.log_file)
        self.start(env={"PELLUXD_LOG_LIMIT": "128"})
        text = "r" * (64 - entry_length(""))
        for i in range(3):
            self.assertEqual(self.ask("/?print_log=1&htmlLog=" + text), OK_EMPTY)
        # The older log lands beside the file the link leads to; the link stays.
        self.assertEqual(os.readlink(self.log_file), "../real/actual.log")
        self.assertFalse(os.path.lexists(self.log_file + ".1"))
        self.assertEqual(sorted(os.listdir(real_dir)), ["actual.log", "actual.log.1"])
        self.assertRegex(read(real + ".1"), rb"\A(\n <time: \d+> r+){2}\Z")
        self.assertRegex(read(real), rb"\A\n <time: \d+> r+\Z")
        self.assert_confined()

    def assert_confined(self):
        """Natively both Landlock and seccomp were on while the log turned over."""
        if EMULATED:
            return
        line = self.server.wait_stderr(pellux.CONFINE_LINE, timeout=10, raw=True).split(b"\n", 1)[0]
        if line == b"not confined: sanitized build":
            return
        self.assertRegex(line, rb"^confined: landlock v\d+, seccomp$")


class AcceptFailures(Fixture):
    """accept4 failing with EMFILE while connections wait in the queue."""

    def open_limit(self, soft=None):
        pid = self.server.proc.pid
        old_soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        if soft is not None:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        return old_soft

    def lowest_free_descriptor(self):
        used = {int(n) for n in os.listdir("/proc/%d/fd" % self.server.proc.pid)}
        return min(set(range(len(used) + 1)) - used)

    def cpu_seconds(self):
        return pellux.cpu_seconds(self.server.proc.pid)

    def queue(self, count):
        clients = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=20)
            self.addCleanup(s.close)
            s.sendall(pellux.request("/a.css"))
            clients.append(s)
        return clients

    def test_no_spinning_one_line_per_burst_serving_again(self):
        self.start()
        self.assert_goes_on()
        line = b"accept: " + (b"No file descriptors available"
                              if os.environ.get("PELLUXD_LIBC") == "musl"
                              else pellux.strerror(errno.EMFILE)) + b"\n"
        answer = pellux.file_header(len(CSS), "text/css") + CSS
        for burst in (1, 2):
            with self.subTest(burst=burst):
                normal = self.open_limit(self.lowest_free_descriptor())
                # An accept already waiting took its descriptor under the old
                # limit: the first connection may be served at once, though
                # its file may not open.
                first, *clients = self.queue(4)
                self.assertEqual(self.server.wait_stderr(line, 5, count=burst).count(line), burst)
                before = self.cpu_seconds()
                time.sleep(2)  # the window the CPU time is measured over
                used = self.cpu_seconds() - before
                # A loop retrying at once burns the whole two seconds.
                self.assertLess(used, 0.5)
                self.assertEqual(self.server.stderr().count(line), burst, self.server.stderr()[-500:])
                self.open_limit(normal)
                self.assertTrue(pellux.read_all(first).startswith(b"HTTP/1.1 "))
                for s in clients:
                    self.assertEqual(pellux.read_all(s), answer)
                self.assert_goes_on()
        self.assertEqual(self.server.stderr().count(line), 2)


if __name__ == "__main__":
    unittest.main()
