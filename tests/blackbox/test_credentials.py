"""get_token, post_token and rm_token against the real binary, with the token
file in a temporary directory."""
import errno
import os
import re
import stat
import unittest

import pellux

KEY = "KEY"
SECRET = "SECRET"
CONSUMER = pellux.consumer_body(KEY, SECRET)
OK_EMPTY = pellux.ok_header(0)
NOT_SAVED = pellux.not_found_header("Token not saved !!")
CONNECTION_LINE = re.compile(rb" I got a connection from \(127\.0\.0\.1 , \d+\)\n")


def token_answer(suffix=b""):
    body = CONSUMER + suffix
    return pellux.ok_header(len(body)) + body


def console_per_request(out):
    """Standard output split by connection, without the connection lines."""
    return CONNECTION_LINE.split(out)[1:]


class TokenFixture(unittest.TestCase):
    """A temporary directory holding the token file, app dir and log."""

    def setUp(self):
        self.dir = pellux.temp_dir(self, "pelluxd-cred-")
        self.token_file = os.path.join(self.dir, "tessora.token")

    def server(self, token_file=None, env=None):
        settings = {
            "PELLUXD_CONSUMER_KEY": KEY,
            "PELLUXD_CONSUMER_SECRET": SECRET,
            "PELLUXD_TOKEN_FILE": token_file or self.token_file,
            "PELLUXD_APP_DIR": os.path.join(self.dir, "app") + "/",
            "PELLUXD_LOG_FILE": os.path.join(self.dir, "tessora.log"),
        }
        settings.update(env or {})
        return pellux.Server(env=settings)

    def send(self, server, target):
        return server.raw(pellux.request(target))

    def write_token_file(self, content, path=None):
        with open(path or self.token_file, "wb") as f:
            f.write(content)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def assertNoTempFiles(self, *dirs):
        for d in dirs or (self.dir,):
            self.assertEqual([n for n in os.listdir(d) if n.endswith(".tmp")], [], d)


class TokenFlow(TokenFixture):
    def test_fresh_start_answers_only_the_consumer_fields(self):
        with self.server() as s:
            self.assertEqual(self.send(s, "/?get_token"), token_answer())
            self.assertFalse(os.path.exists(self.token_file))

    def test_temporary_pair_is_kept_in_memory_only(self):
        with self.server() as s:
            self.assertEqual(self.send(s, "/?post_token=1&token=tmpT&secret=tmpS"), OK_EMPTY)
            self.assertEqual(self.send(s, "/?get_token"), token_answer(b"&tmpT&tmpS"))
            self.assertFalse(os.path.exists(self.token_file))
        with self.server() as s:  # a restart forgets it
            self.assertEqual(self.send(s, "/?get_token"), token_answer())

    def test_access_pair_goes_to_the_file_and_comes_back_with_fake(self):
        with self.server() as s:
            self.assertEqual(self.send(s, "/?post_token=2&token=TOKEN&secret=SECRET"), OK_EMPTY)
            self.assertEqual(self.read(self.token_file), b"TOKEN SECRET")
            self.assertEqual(stat.S_IMODE(os.stat(self.token_file).st_mode), 0o600)
            self.assertEqual(os.listdir(self.dir), ["tessora.token"])
            fake_and_access = token_answer(b"&fake&fake&TOKEN&SECRET")
            self.assertEqual(self.send(s, "/?get_token"), fake_and_access)
            self.assertEqual(self.send(s, "/?get_token"), fake_and_access)
            # The file is read again and overwrites the new temporary pair.
            self.assertEqual(self.send(s, "/?post_token=1&token=other&secret=pair"), OK_EMPTY)
            self.assertEqual(self.send(s, "/?get_token"), fake_and_access)

            self.assertEqual(self.send(s, "/?rm_token"), OK_EMPTY)
            self.assertEqual(self.send(s, "/?get_token"), token_answer())
            self.assertFalse(os.path.exists(self.token_file))
            self.assertEqual(s.stderr(), b"")

    def test_access_pair_survives_a_restart(self):
        with self.server() as s:
            self.send(s, "/?post_token=2&token=TOKEN&secret=SECRET")
        with self.server() as s:
            self.assertEqual(self.send(s, "/?get_token"), token_answer(b"&fake&fake&TOKEN&SECRET"))

    def test_percent_escapes_round_trip_through_the_file(self):
        with self.server() as s:
            self.assertEqual(self.send(s, "/?post_token=2&token=a%2Fb%20c&secret=s%26t+u"), OK_EMPTY)
        self.assertEqual(self.read(self.token_file), b"a%2Fb%20c s%26t+u")
        with self.server() as s:
            self.assertEqual(self.send(s, "/?get_token"),
                             token_answer(b"&fake&fake&a%2Fb%20c&s%26t+u"))

    def test_rm_token_without_a_file_reports_the_failed_removal(self):
        with self.server() as s:
            self.assertEqual(self.send(s, "/?rm_token"), OK_EMPTY)
            self.assertEqual(s.stderr(), b"[tessora]remove access token!: " +
                             pellux.strerror(errno.ENOENT) + b"\n")
            self.assertTrue(s.alive())

    def test_type_is_the_leading_number(self):
        # (type value, what get_token then ends with, whether the file exists)
        cases = [
            ("3", b"", False),
            ("x", b"", False),
            ("", b"", False),
            ("0", b"", False),
            ("-1", b"", False),
            ("1x", b"&T&S", False),  # the leading number decides
            ("2x", b"&fake&fake&T&S", True),
        ]
        for value, suffix, saved in cases:
            with self.subTest(type=value), self.server() as s:
                self.assertEqual(self.send(s, "/?post_token=%s&token=T&secret=S" % value), OK_EMPTY)
                self.assertEqual(self.send(s, "/?get_token"), token_answer(suffix))
                self.assertEqual(os.path.exists(self.token_file), saved)
                if saved:
                    os.remove(self.token_file)

    def test_post_token_without_its_parameter_gets_no_response(self):
        for target in ["/?post_token", "/post_token?token=T&secret=S", "/?token=T&secret=S&post_tokens=2"]:
            with self.subTest(target=target), self.server() as s:
                self.assertEqual(self.send(s, target), b"")
                self.assertEqual(self.send(s, "/?get_token"), token_answer())
                self.assertFalse(os.path.exists(self.token_file))


class UnusablePair(TokenFixture):
    """post_token type 1 or 2 whose token or secret cannot be stored."""

    LONG = "L" * 64
    QUERIES = [
        ("token absent", "secret=NEWS"),
        ("secret absent", "token=NEWT"),
        ("both absent", "x=1"),
        ("token over 63", "token=%s&secret=NEWS" % LONG),
        ("secret over 63", "token=NEWT&secret=%s" % LONG),
    ]
    EMPTY = [
        ("token empty", "token=&secret=NEWS"),
        ("secret empty", "token=NEWT&secret="),
        ("both empty", "token=&secret="),
    ]

    def test_temporary_pair_stays(self):
        for name, query in self.QUERIES:
            with self.subTest(name), self.server() as s:
                self.send(s, "/?post_token=1&token=OLDT&secret=OLDS")
                self.assertEqual(self.send(s, "/?post_token=1&" + query), OK_EMPTY)
                self.assertEqual(self.send(s, "/?get_token"), token_answer(b"&OLDT&OLDS"))

    def test_empty_temporary_value_is_stored_and_hides_the_pair(self):
        for name, query in self.EMPTY:
            with self.subTest(name), self.server() as s:
                self.send(s, "/?post_token=1&token=OLDT&secret=OLDS")
                self.assertEqual(self.send(s, "/?post_token=1&" + query), OK_EMPTY)
                self.assertEqual(self.send(s, "/?get_token"), token_answer())

    def test_access_pair_and_file_stay(self):
        # An empty word would not survive the file: " S" reads back as one word.
        for name, query in self.QUERIES + self.EMPTY:
            with self.subTest(name), self.server() as s:
                self.send(s, "/?post_token=2&token=OLDT&secret=OLDS")
                before = os.stat(self.token_file)
                self.assertEqual(self.send(s, "/?post_token=2&" + query), OK_EMPTY)
                after = os.stat(self.token_file)
                self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
                self.assertEqual(self.read(self.token_file), b"OLDT OLDS")
                self.assertNoTempFiles()
                # Without the file, get_token shows what memory holds.
                os.remove(self.token_file)
                self.assertEqual(self.send(s, "/?get_token"), token_answer(b"&OLDT&OLDS"))

    def test_63_characters_fit(self):
        token, secret = "t" * 63, "s" * 63
        with self.server() as s:
            self.send(s, "/?post_token=2&token=%s&secret=%s" % (token, secret))
            self.assertEqual(self.read(self.token_file), ("%s %s" % (token, secret)).encode())
            self.assertEqual(self.send(s, "/?get_token"),
                             token_answer(("&fake&fake&%s&%s" % (token, secret)).encode()))


class TokenFileContents(TokenFixture):
    def test_reading_back(self):
        w63 = b"w" * 63
        w64 = b"w" * 64
        # (file bytes, get_token suffix); a word over 63 chars makes the file
        # count as unread, so not even the "fake" pair appears.
        cases = [
            (b"T S", b"&fake&fake&T&S"),
            (b"  T\n\tS\n", b"&fake&fake&T&S"),
            (b"T S extra words", b"&fake&fake&T&S"),
            (b"T", b"&fake&fake"),
            (b"", b"&fake&fake"),
            (w63 + b" " + w63, b"&fake&fake&" + w63 + b"&" + w63),
            (w64 + b" S", b""),
            (b"T " + w64, b""),
            (b"T " + b"w" * 300, b""),
        ]
        for content, suffix in cases:
            with self.subTest(content=content[:20]), self.server() as s:
                self.write_token_file(content)
                self.assertEqual(self.send(s, "/?get_token"), token_answer(suffix))
                self.assertEqual(self.read(self.token_file), content)

    def test_unread_file_leaves_the_temporary_pair(self):
        with self.server() as s:
            self.send(s, "/?post_token=1&token=tmpT&secret=tmpS")
            self.write_token_file(b"T " + b"w" * 64)
            self.assertEqual(self.send(s, "/?get_token"), token_answer(b"&tmpT&tmpS"))

    def test_write_replaces_the_file_whole(self):
        # An old world-readable file, a longer old pair and a stale temporary
        # file from an interrupted write: the result is the new pair alone, 0600.
        self.write_token_file(b"a-much-longer-old-token a-much-longer-old-secret\n")
        os.chmod(self.token_file, 0o644)
        self.write_token_file(b"half", self.token_file + ".tmp")
        with self.server() as s:
            self.send(s, "/?post_token=2&token=T&secret=S")
        self.assertEqual(self.read(self.token_file), b"T S")
        self.assertEqual(stat.S_IMODE(os.stat(self.token_file).st_mode), 0o600)
        self.assertEqual(os.listdir(self.dir), ["tessora.token"])

    def test_unwritable_token_file_is_refused(self):
        # Nothing is said to be saved that is not on disk: the pair stays
        # as it was, no temporary file is left, and the reason is reported.
        in_missing_dir = os.path.join(self.dir, "missing", "tessora.token")
        a_directory = os.path.join(self.dir, "token-dir")
        os.mkdir(a_directory)
        # Replacing a directory: EISDIR, or EACCES first where confinement
        # allows no directory removal.
        for path, code in [(in_missing_dir, errno.ENOENT), (a_directory, None)]:
            with self.subTest(path=os.path.relpath(path, self.dir)), self.server(token_file=path) as s:
                self.assertEqual(self.send(s, "/?post_token=2&token=T&secret=S"), NOT_SAVED)
                self.assertEqual(self.send(s, "/?get_token"), token_answer())
                self.assertEqual(sorted(os.listdir(self.dir)), ["token-dir"])
                self.assertEqual(os.listdir(a_directory), [])
                reason = pellux.strerror(code) if code else b""
                self.assertIn(b"[tessora]save access token!: " + reason, s.stderr())
                self.assertNotIn(b"T S", s.stdout() + s.stderr())


class SymlinkedTokenFile(TokenFixture):
    """The token file path is a link to persistent storage."""

    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.dir, "store")
        os.mkdir(self.store)
        self.link = os.path.join(self.dir, "tessora.token")

    def test_read_write_and_remove_through_the_link(self):
        target = os.path.join(self.store, "token")
        # (link text, whether the file exists first)
        cases = [
            (target, True),
            (target, False),
            ("store/token", True),
            ("store/token", False),
        ]
        for link_text, exists in cases:
            with self.subTest(link=link_text, exists=exists), self.server() as s:
                os.symlink(link_text, self.link)
                if exists:
                    self.write_token_file(b"LT LS", target)
                    self.assertEqual(self.send(s, "/?get_token"),
                                     token_answer(b"&fake&fake&LT&LS"))
                    old_inode = os.stat(target).st_ino
                self.assertEqual(self.send(s, "/?post_token=2&token=NT&secret=NS"), OK_EMPTY)
                self.assertEqual(os.readlink(self.link), link_text)
                self.assertEqual(self.read(target), b"NT NS")
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
                if exists:
                    self.assertNotEqual(os.stat(target).st_ino, old_inode)
                self.assertEqual(os.listdir(self.store), ["token"])
                self.assertEqual(sorted(os.listdir(self.dir)), ["store", "tessora.token"])

                self.assertEqual(self.send(s, "/?rm_token"), OK_EMPTY)
                self.assertTrue(os.path.islink(self.link))
                self.assertEqual(os.listdir(self.store), [])
                self.assertEqual(s.stderr(), b"")
                os.remove(self.link)

    def test_link_to_a_link(self):
        target = os.path.join(self.store, "token")
        os.symlink("token", os.path.join(self.store, "hop"))
        os.symlink(os.path.join(self.store, "hop"), self.link)
        with self.server() as s:
            self.send(s, "/?post_token=2&token=NT&secret=NS")
            self.assertEqual(self.read(target), b"NT NS")
            self.assertTrue(os.path.islink(os.path.join(self.store, "hop")))
            self.assertEqual(self.send(s, "/?get_token"), token_answer(b"&fake&fake&NT&NS"))


class Console(TokenFixture):
    def test_lines_show_masks(self):
        prefix = b"[tessora] handle request!\n[tessora] request type: %d \n[tessora]Handle request:  GET /!!\n"
        cases = [
            ("/?get_token", prefix % 0 + b"[tessora]Handle get_token: ******"),
            ("/?post_token=1&token=T1&secret=S1",
             prefix % 1 + b"[tessora]Handle post_token 1: ****** - ******\n"),
            ("/?post_token=2&token=T2&secret=S2",
             prefix % 1 + b"[tessora]Handle post_token 2: ****** - ******  & save to flash\n"),
            ("/?post_token=3&token=T3&secret=S3", prefix % 1),
            ("/?get_token", prefix % 0 + b"[tessora]Handle get_token: ******"),
            ("/?rm_token", prefix % 3),
        ]
        with self.server() as s:
            for target, _ in cases:
                s.raw(pellux.request(target))
            out = s.wait_requests(len(cases))
            self.assertEqual(console_per_request(out), [line for _, line in cases])


class Secrets(TokenFixture):
    """No key, secret or token ever reaches standard output or error."""

    CONSUMER_KEY = "zq81consumerkeyv"
    CONSUMER_SECRET = "wx47consumersecr"
    VALUES = {
        "temporary token": "tq5tempotokenx9",
        "temporary secret": "sq6temposecretx8",
        "access token": "aq3accesstokenx7",
        "access secret": "bq2accesssecretx6",
        "escaped token": "eq1escaped%2Ftok",
        "refused secret": "rq9refusedsecret",
    }

    def test_full_flow_prints_no_secret(self):
        v = self.VALUES
        targets = [
            "/?get_token",
            "/?post_token=1&token=%s&secret=%s" % (v["temporary token"], v["temporary secret"]),
            "/?get_token",
            "/?post_token=2&token=%s&secret=%s" % (v["access token"], v["access secret"]),
            "/?get_token",
            "/?get_token",
            "/?post_token=2&token=%s&secret=%s" % (v["escaped token"], v["access secret"]),
            "/?post_token=2&token=x&secret=%s" % (v["refused secret"] + "p" * 60),
            "/?post_token=1&token=%s" % v["temporary token"],
            "/?post_token=9&token=%s&secret=%s" % (v["temporary token"], v["temporary secret"]),
            "/?get_token",
            "/?rm_token",
            "/?rm_token",
            "/?get_token",
        ]
        env = {"PELLUXD_CONSUMER_KEY": self.CONSUMER_KEY,
               "PELLUXD_CONSUMER_SECRET": self.CONSUMER_SECRET}
        with self.server(env=env) as s:
            bodies = b"".join(s.raw(pellux.request(t)) for t in targets)
            out = s.wait_requests(len(targets))
            printed = out + s.stderr()
        # The values did reach the client, so the test is not vacuous.
        self.assertIn(self.CONSUMER_KEY.encode(), bodies)
        self.assertIn(v["access secret"].encode(), bodies)
        self.assertIn(v["escaped token"].encode(), bodies)
        self.assertIn(b"******", printed)
        for name, value in [("consumer key", self.CONSUMER_KEY),
                            ("consumer secret", self.CONSUMER_SECRET)] + list(v.items()):
            self.assertNotIn(value.encode(), printed, name)

class UnsetConsumer(TokenFixture):
    def test_unset_settings_are_reported_once_and_answered_empty(self):
        # (settings given, get_token body, names reported on standard error)
        cases = [
            ({}, b"oauth_consumer_key=&oauth_signature=%26",
             [b"PELLUXD_CONSUMER_KEY", b"PELLUXD_CONSUMER_SECRET"]),
            ({"PELLUXD_CONSUMER_KEY": "k1"}, b"oauth_consumer_key=k1&oauth_signature=%26",
             [b"PELLUXD_CONSUMER_SECRET"]),
            ({"PELLUXD_CONSUMER_SECRET": "s1"}, b"oauth_consumer_key=&oauth_signature=s1%26",
             [b"PELLUXD_CONSUMER_KEY"]),
            ({"PELLUXD_CONSUMER_KEY": "k" * 63, "PELLUXD_CONSUMER_SECRET": "s" * 63},
             b"oauth_consumer_key=" + b"k" * 63 + b"&oauth_signature=" + b"s" * 63 + b"%26", []),
        ]
        for given, body, reported in cases:
            env = {"PELLUXD_TOKEN_FILE": self.token_file}
            env.update(given)
            with self.subTest(given=sorted(given)), pellux.Server(env=env) as s:
                for _ in range(3):
                    self.assertEqual(s.raw(pellux.request("/?get_token")), pellux.ok_header(len(body)) + body)
                err = s.stderr()
                self.assertEqual(len(err.splitlines()), len(reported), err)
                for name in reported:
                    self.assertEqual(err.count(name), 1, err)


if __name__ == "__main__":
    unittest.main()
