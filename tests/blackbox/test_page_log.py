"""get_page and print_log against the real binary, with the application
directory and the log file in a temporary directory."""
import errno
import os
import re
import time
import unittest

import pellux

OK_EMPTY = pellux.ok_header(0)
NOT_APPROVED = pellux.not_found_header("User not approved !!")
NOT_WRITTEN = pellux.not_found_header("Log not written !!")
NOT_CLEANED = pellux.not_found_header("Log not cleaned !!")
MISSING_LINE = b"[tessora]Error ! Tessora main page not exist !!\n"




class PageLogFixture(unittest.TestCase):
    def setUp(self):
        self.dir = pellux.temp_dir(self, "pelluxd-page-", "app", "root")
        self.app = os.path.join(self.dir, "app")
        self.root = os.path.join(self.dir, "root")
        self.log = os.path.join(self.dir, "tessora.log")

    def server(self, log=None):
        return pellux.Server(root=self.root, env={
            "PELLUXD_CONSUMER_KEY": "ck",
            "PELLUXD_CONSUMER_SECRET": "cs",
            "PELLUXD_APP_DIR": self.app + "/",
            "PELLUXD_TOKEN_FILE": os.path.join(self.dir, "tessora.token"),
            "PELLUXD_LOG_FILE": log or self.log,
        })

    def write(self, path, content):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


class GetPage(PageLogFixture):
    def test_pages_come_from_the_app_dir_as_text_html(self):
        pages = {
            "index.html": b"<html>" + b"i" * 1500,
            "app.js": b"var x;" * 300,
            "style.css": b"c" * 2048,
            "empty.html": b"",
            "sub/page.png": bytes(range(256)) * 5,
        }
        for name, content in pages.items():
            self.write(os.path.join(self.app, name), content)
            self.write(os.path.join(self.root, name), b"from the document root")
        with self.server() as s:
            for name, content in pages.items():
                with self.subTest(page=name):
                    self.assertEqual(s.raw(pellux.request("/?get_page=" + name)),
                                     pellux.ok_header(len(content)) + content)

    def test_not_approved_refuses_whatever_its_value(self):
        self.write(os.path.join(self.app, "index.html"), b"page")
        queries = [
            "not_approved=0&get_page=index.html",
            "get_page=index.html&not_approved=1",
            "get_page=index.html&not_approved=",
            "get_page=index.html&not_approved=" + "n" * 64,
            "get_page=missing.html&not_approved=0",
        ]
        with self.server() as s:
            for query in queries:
                with self.subTest(query=query[:50]):
                    self.assertEqual(s.raw(pellux.request("/?" + query)), NOT_APPROVED)
            out = s.wait_requests(len(queries))
        self.assertEqual(out.count(b"Handle get page error: User not approved !!! \n"), len(queries))
        self.assertNotIn(MISSING_LINE, out)

    def test_missing_pages_get_no_response(self):
        self.write(os.path.join(self.app, "index.html"), b"page")
        self.write(os.path.join(self.dir, "x"), b"outside the app dir")
        self.write(os.path.join(self.root, "missing.html"), b"only in the root")
        os.makedirs(os.path.join(self.app, "sub"))
        os.mkfifo(os.path.join(self.app, "fifo"))
        targets = [
            "/?get_page=missing.html",
            "/?get_page=../x",
            "/?get_page=sub/../index.html",
            "/?get_page=sub",
            "/?get_page=sub/",
            "/?get_page=fifo",
            "/?get_page=",
            "/?get_page",
            "/get_page?x=index.html",
            "/?get_page=" + "a" * 64,
        ]
        with self.server() as s:
            for target in targets:
                with self.subTest(target=target[:40]):
                    self.assertEqual(s.raw(pellux.request(target)), b"")
            # Still serving afterwards.
            self.assertEqual(s.raw(pellux.request("/?get_page=index.html")), pellux.ok_header(4) + b"page")
            out = s.wait_requests(len(targets) + 1)
        self.assertEqual(out.count(MISSING_LINE), len(targets))


class PrintLog(PageLogFixture):
    def log_hello(self, s):
        before = pellux.stamp_floor()
        self.assertEqual(s.raw(pellux.request("/?print_log=1&htmlLog=hello")), OK_EMPTY)
        return before, int(time.time())

    def test_entries_carry_the_request_time(self):
        with self.server() as s:
            first = self.log_hello(s)
            second = self.log_hello(s)
            out = s.wait_requests(2)
        match = re.fullmatch(rb"\n <time: (\d+)> hello\n <time: (\d+)> hello", self.read(self.log))
        self.assertIsNotNone(match, self.read(self.log))
        for (low, high), stamp in zip([first, second], match.groups()):
            self.assertTrue(low <= int(stamp) <= high, (low, stamp, high))
        self.assertEqual(out.count(b"\nlog is hello\n"), 2)

    def test_texts(self):
        # (htmlLog value, log file afterwards: None when deleted, else the
        # text of the one entry added to it)
        cases = [
            ("CLEAN", None),
            ("clean", b"clean"),
            ("CLEANX", b"CLEANX"),
            ("a%20b", b"a%20b"),
            ("a+b%2F", b"a+b%2F"),
            ("", b""),
            ("x" * 63, b"x" * 63),
        ]
        for text, entry in cases:
            with self.subTest(text=text), self.server() as s:
                self.write(self.log, b"\n <time: 1> old")
                self.assertEqual(s.raw(pellux.request("/?print_log=1&htmlLog=" + text)), OK_EMPTY)
                out = s.wait_requests(1)
                self.assertIn(b"\nlog is " + text.encode() + b"\n", out)
                if entry is None:
                    self.assertFalse(os.path.exists(self.log))
                else:
                    self.assertRegex(self.read(self.log),
                                     rb"\A\n <time: 1> old\n <time: \d+> " + re.escape(entry) + rb"\Z")

    def test_clean_then_append_starts_a_new_file(self):
        with self.server() as s:
            self.write(self.log, b"\n <time: 1> old")
            s.raw(pellux.request("/?print_log=1&htmlLog=CLEAN"))
            s.raw(pellux.request("/?print_log=1&htmlLog=CLEAN"))  # nothing left to delete
            s.raw(pellux.request("/?print_log=1&htmlLog=next"))
            self.assertRegex(self.read(self.log), rb"\A\n <time: \d+> next\Z")
            self.assertEqual(s.stderr(), b"")

    def test_without_a_usable_text_only_answers(self):
        targets = ["/?print_log=1", "/print_log", "/?print_log=1&htmlLo=x",
                   "/?print_log=1&htmlLog=" + "y" * 64]
        for target in targets:
            with self.subTest(target=target[:40]), self.server() as s:
                self.write(self.log, b"\n <time: 1> old")
                before = os.stat(self.log).st_mtime_ns
                self.assertEqual(s.raw(pellux.request(target)), OK_EMPTY)
                out = s.wait_requests(1)
                self.assertNotIn(b"log is", out)
                self.assertEqual(self.read(self.log), b"\n <time: 1> old")
                self.assertEqual(os.stat(self.log).st_mtime_ns, before)

    def test_unwritable_log_is_refused(self):
        # A failed append or CLEAN is not answered as done; the reason is
        # reported and the server goes on.
        def directory(path):
            os.mkdir(path)

        def fifo_without_reader(path):
            os.mkfifo(path)

        cases = [
            ("missing directory", os.path.join(self.dir, "none", "tessora.log"), None,
             errno.ENOENT, None),
            ("a directory", self.log, directory, errno.EISDIR, errno.EISDIR),
            ("a FIFO with no reader", self.log, fifo_without_reader, errno.ENXIO, None),
        ]
        for name, path, make, append_error, clean_error in cases:
            with self.subTest(name), self.server(log=path) as s:
                if make:
                    make(path)
                self.assertEqual(s.raw(pellux.request("/?print_log=1&htmlLog=hello")), NOT_WRITTEN)
                self.assertIn(b"[tessora]write log!: " + pellux.strerror(append_error), s.stderr())
                clean = s.raw(pellux.request("/?print_log=1&htmlLog=CLEAN"))
                if clean_error is None:
                    self.assertEqual(clean, OK_EMPTY)  # nothing there, or a FIFO removed
                else:
                    self.assertEqual(clean, NOT_CLEANED)
                    self.assertIn(b"[tessora]clean log!: " + pellux.strerror(clean_error),
                                  s.stderr())
                self.assertTrue(s.raw(pellux.request("/?get_ip")).startswith(b"HTTP/1.1 200 OK"))
                self.assertTrue(s.alive())
                if os.path.isdir(path):
                    os.rmdir(path)


if __name__ == "__main__":
    unittest.main()
