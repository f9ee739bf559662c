"""Disk faults: unwritable directories, files of the wrong kind, a missing
application directory. A write or removal that did not happen is refused
with the old state kept, the console says why, and the server goes on.

Unwritable directories are read-only bind mounts inside a private mount
namespace (as root, permission bits would not stop a write); those tests
are skipped where `unshare -m` and `mount` are not allowed.
"""
import errno
import os
import shlex
import unittest

import pellux
from disks import (CSS, NOT_CLEANED, NOT_REMOVED, NOT_SAVED, NOT_WRITTEN, OK_EMPTY, read,
                   token_body)
import disks

NOT_FOUND = pellux.not_found_header("FILE NOT FOUND!")
PAGE_MISSING = b"[tessora]Error ! Tessora main page not exist !!"
SAVE_FAILED = b"[tessora]save access token!: "
REMOVE_FAILED = b"[tessora]remove access token!: "
WRITE_FAILED = b"[tessora]write log!: "
CLEAN_FAILED = b"[tessora]clean log!: "


def read_only_prefix(*dirs):
    """Command prefix that runs the server with `dirs` mounted read-only in
    a mount namespace of its own; the test still sees them writable."""
    return disks.mount_namespace(" && ".join(
        "mount --bind {0} {0} && mount -o remount,bind,ro {0}".format(shlex.quote(d)) for d in dirs))


def read_only_unavailable():
    """Why read-only mounts cannot be made here, or None."""
    if not pellux.is_root():
        return "needs root for unshare -m"
    return disks.namespace_refused(
        read_only_prefix, lambda d: ["sh", "-c", "! touch %s/x 2>/dev/null" % d], "read-only bind mount")


class Case(disks.DiskCase):
    prefix = None

    def console_errors(self):
        """(message, error code) of each failure line on standard error, in
        order; a request's lines are there once the next one is answered."""
        self.assert_goes_on()
        codes = {pellux.strerror(code): code for code in (errno.EROFS, errno.EISDIR, errno.EACCES, errno.ENXIO,
                                                      errno.ENOENT)}
        found = []
        for line in self.server.stderr().split(b"\n"):
            for message in (SAVE_FAILED, REMOVE_FAILED, WRITE_FAILED, CLEAN_FAILED):
                if line.startswith(message):
                    found.append((message, codes.get(line[len(message):], line)))
        return found


class ReadOnlyDirectories(Case):
    @classmethod
    def setUpClass(cls):
        reason = read_only_unavailable()
        if reason:
            raise unittest.SkipTest(reason)

    def test_token_directory_not_writable(self):
        self.start(prefix=read_only_prefix(self.var))
        # Nothing on the disk: the pairs in memory stay as they were.
        self.assertEqual(self.ask("/?post_token=1&token=tmpT&secret=tmpS"), OK_EMPTY)
        self.assertEqual(self.ask("/?post_token=2&token=T1&secret=S1"), NOT_SAVED)
        self.assertEqual(self.ask("/?get_token"), token_body(("tmpT", "tmpS")))
        self.assertEqual(os.listdir(self.var), [])
        # A read-only disk refuses an unlink before it looks: nothing there
        # is still nothing to remove.
        self.assertEqual(self.ask("/?rm_token"), OK_EMPTY)
        self.assertEqual(self.ask("/?get_token"), token_body())
        self.assertEqual(self.console_errors(), [(SAVE_FAILED, errno.EROFS),
                                                 (REMOVE_FAILED, errno.ENOENT)])

        # An existing pair on the read-only disk stays whole, and so does the
        # answer get_token reads from it.
        with open(self.token_file, "wb") as f:
            f.write(b"oldT oldS")
        self.assertEqual(self.ask("/?post_token=2&token=T2&secret=S2"), NOT_SAVED)
        self.assertEqual(self.ask("/?rm_token"), NOT_REMOVED)
        self.assertEqual(read(self.token_file), b"oldT oldS")
        self.assertEqual(sorted(os.listdir(self.var)), ["token"])
        self.assertEqual(self.ask("/?get_token"), token_body(("fake", "fake"), ("oldT", "oldS")))
        self.assertEqual(self.console_errors(), [(SAVE_FAILED, errno.EROFS),
                                                 (REMOVE_FAILED, errno.ENOENT)] +
                         [(SAVE_FAILED, errno.EROFS), (REMOVE_FAILED, errno.EROFS)])

    def test_log_directory_not_writable(self):
        self.start(prefix=read_only_prefix(self.var))
        self.assertEqual(self.ask("/?print_log=1&htmlLog=hello"), NOT_WRITTEN)
        self.assertIsNone(read(self.log_file))
        self.assertEqual(self.ask("/?print_log=1&htmlLog=CLEAN"), OK_EMPTY)  # nothing there
        existing = b"\n <time: 1> before"
        with open(self.log_file, "wb") as f:
            f.write(existing)
        self.assertEqual(self.ask("/?print_log=1&htmlLog=hello"), NOT_WRITTEN)
        self.assertEqual(self.ask("/?print_log=1&htmlLog=CLEAN"), NOT_CLEANED)
        self.assertEqual(read(self.log_file), existing)
        self.assertEqual(self.console_errors(), [(WRITE_FAILED, errno.EROFS)] * 2 +
                         [(CLEAN_FAILED, errno.EROFS)])


class WrongKindsOfFile(Case):
    def make(self, path, kind):
        if kind == "directory":
            os.mkdir(path)
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "file":
            with open(path, "wb") as f:
                f.write(b"x")
        return path

    def test_token_file_is_a_directory(self):
        self.start()
        os.mkdir(self.token_file)
        self.assertEqual(self.ask("/?post_token=1&token=tmpT&secret=tmpS"), OK_EMPTY)
        self.assertEqual(self.ask("/?post_token=2&token=T1&secret=S1"), NOT_SAVED)
        # No file to read: the pairs in memory answer, as they were.
        self.assertEqual(self.ask("/?get_token"), token_body(("tmpT", "tmpS")))
        self.assertEqual(os.listdir(self.var), ["token"])  # no temporary file left
        self.assertEqual(self.ask("/?rm_token"), NOT_REMOVED)
        self.assertTrue(os.path.isdir(self.token_file))
        self.assertEqual(self.ask("/?get_token"), token_body(("tmpT", "tmpS")))
        # Replacing a directory: EISDIR, or EACCES first where confinement
        # allows no directory removal.
        (save, saved_code), removed = self.console_errors()
        self.assertEqual(save, SAVE_FAILED)
        self.assertIn(saved_code, (errno.EISDIR, errno.EACCES))
        self.assertEqual(removed, (REMOVE_FAILED, errno.EISDIR))

    def test_log_file_of_the_wrong_kind(self):
        # (kind, then per text: answer and the error it reports). A FIFO
        # nobody reads must not hold the server; CLEAN removes it like a file.
        cases = [
            ("directory", [("hello", NOT_WRITTEN, errno.EISDIR), ("CLEAN", NOT_CLEANED, errno.EISDIR),
                           ("again", NOT_WRITTEN, errno.EISDIR)]),
            ("fifo", [("hello", NOT_WRITTEN, errno.ENXIO), ("CLEAN", OK_EMPTY, None),
                      ("again", OK_EMPTY, None)]),
        ]
        for kind, steps in cases:
            with self.subTest(kind=kind):
                self.fresh_dirs()
                self.start()
                self.make(self.log_file, kind)
                for text, answer, _ in steps:
                    self.assertEqual(self.ask("/?print_log=1&htmlLog=" + text), answer, text)
                self.assertEqual(self.console_errors(),
                                 [(CLEAN_FAILED if text == "CLEAN" else WRITE_FAILED, code)
                                  for text, _, code in steps if code])
                self.assertTrue(os.path.exists(self.log_file))
                self.assert_goes_on()

    def test_application_directory_missing(self):
        for kind in (None, "file"):
            with self.subTest(kind=kind):
                self.fresh_dirs()
                app = os.path.join(self.tmp, "gone")
                if kind:
                    self.make(app, kind)
                self.start(app=app)
                before = self.stdout_count(PAGE_MISSING)
                self.assertEqual(self.ask("/?get_page=index.html"), b"")
                self.assertEqual(self.stdout_count(PAGE_MISSING), before + 1)

    def test_page_that_is_not_a_regular_file(self):
        self.start()
        for kind in ("directory", "fifo"):
            with self.subTest(kind=kind):
                self.make(os.path.join(self.app, kind), kind)
                self.make(os.path.join(self.server.root, kind), kind)
                before = self.stdout_count(PAGE_MISSING)
                self.assertEqual(self.ask("/?get_page=" + kind), b"")
                self.assertEqual(self.stdout_count(PAGE_MISSING), before + 1)
                self.assertEqual(self.ask("/" + kind), NOT_FOUND)
                self.assert_goes_on()


if __name__ == "__main__":
    unittest.main()
