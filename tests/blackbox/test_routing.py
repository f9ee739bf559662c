"""Which handler answers a request, told by the console, and the query split."""
import os
import tempfile
import unittest

import pellux

BODY = b"a{}\n"
PAGE = b"<p>page</p>\n"
MISSING = pellux.not_found_header("FILE NOT FOUND!")
NO_ANSWER = b""
HANDLE = b"[tessora] handle request!\n"


def routed(kind, shown):
    return HANDLE + b"[tessora] request type: %d \n[tessora]Handle request:  %s!!\n" % (kind, shown)


class RoutingTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="pelluxd-settings-")
        self.addCleanup(tmp.cleanup)
        app = os.path.join(tmp.name, "app") + "/"
        os.makedirs(app)
        with open(app + "index.html", "wb") as f:
            f.write(PAGE)
        self.server = pellux.Server(env={
            "PELLUXD_CONSUMER_KEY": "key",
            "PELLUXD_CONSUMER_SECRET": "secret",
            "PELLUXD_APP_DIR": app,
            "PELLUXD_TOKEN_FILE": os.path.join(tmp.name, "token"),
            "PELLUXD_LOG_FILE": os.path.join(tmp.name, "log"),
        }).start()
        self.addCleanup(self.server.__exit__)
        with open(os.path.join(self.server.root, "a.css"), "wb") as f:
            f.write(BODY)

    def static(self, target):
        return HANDLE + b"<<<<<<<<<handle normal request : %s%s>>>>>>>>\n" % (
            self.server.root.encode(), target)

    def test_request_line_picks_the_handler(self):
        cases = [
            # (first line of the header, console after the handle line or None
            #  for a static path, shown text or static target)
            (b"GET /?get_token HTTP/1.1", 0, b"GET /"),
            (b"GET /?post_token=1&token=QSECRET1&secret=QSECRET2 HTTP/1.1", 1, b"GET /"),
            (b"GET /?get_page=index.html&k=QSECRET3 HTTP/1.1", 2, b"GET /"),
            (b"GET /?rm_token&k=QSECRET4 HTTP/1.1", 3, b"GET /"),
            (b"GET /?get_ip=QSECRET5 HTTP/1.1", 4, b"GET /"),
            (b"GET /?print_log=1&htmlLog=x&k=QSECRET6 HTTP/1.1", 5, b"GET /"),
            # Keys are found anywhere: path, method, file name, query.
            (b"GET /get_ip.html HTTP/1.1", 4, b"GET /get_ip.html"),
            (b"get_ip / HTTP/1.1", 4, b"get_ip /"),
            (b"POST /x/rm_token/y?z=QSECRET7 HTTP/1.1", 3, b"POST /x/rm_token/y"),
            (b"GET /a.css?get_token HTTP/1.1", 0, b"GET /a.css"),
            # The first row of the table wins, wherever its key stands.
            (b"GET /?print_log=1&htmlLog=get_token HTTP/1.1", 0, b"GET /"),
            (b"GET /rm_token?get_token HTTP/1.1", 0, b"GET /rm_token"),
            (b"GET /print_log/get_page.css HTTP/1.1", 2, b"GET /print_log/get_page.css"),
            # Case-sensitive, whole key only.
            (b"GET /Get_Token HTTP/1.1", None, b"/Get_Token"),
            (b"GET /get-token HTTP/1.1", None, b"/get-token"),
            (b"GET /index.html?x=1 HTTP/1.1", None, b"/index.html"),
            # The text ends at the first " HTTP", else at the line end.
            (b"GET /a.css HTTP/1.0", None, b"/a.css"),
            (b"GET /a.css HTTPS/2 get_token", None, b"/a.css"),
            (b"GET /a.css", None, b"/a.css"),
            (b"GET /?get_ip", 4, b"GET /"),
            (b"GET /a.css http/1.1", None, b"/a.css http/1.1"),
            # A NUL byte ends the text.
            (b"GET /a.css\0get_token HTTP/1.1", None, b"/a.css"),
            (b"GET /?get_ip\0 HTTP/1.1", 4, b"GET /"),
        ]
        for line, kind, shown in cases:
            with self.subTest(line=line):
                answer, console = self.server.exchange(line + b"\r\nHost: x\r\n\r\n")
                if kind is None:
                    self.assertEqual(console[:len(self.static(shown))], self.static(shown))
                    self.assertNotIn(b"request type", console)
                else:
                    self.assertTrue(console.startswith(routed(kind, shown)), console)
                self.assertTrue(self.server.alive())
        out, err = self.server.stdout(), self.server.stderr()
        self.assertNotIn(b"QSECRET", out)
        self.assertNotIn(b"QSECRET", err)

    def test_answers_of_the_quirks(self):
        STYLE = pellux.file_header(len(BODY), "text/css",
                                   os.path.join(self.server.root, "a.css")) + BODY
        cases = [
            # (whole header, answer, console after the handle line)
            # Without '=' there are no parameters: post_token answers nothing.
            (b"GET /?post_token HTTP/1.1\r\n\r\n", NO_ANSWER, routed(1, b"GET /")),
            # Later header lines never route, with or without " HTTP".
            (b"GET /a.css HTTP/1.1\r\nCookie: get_token=1\r\n\r\n", STYLE, None),
            (b"GET /a.css\r\nCookie: get_token=1 HTTP/1.1\r\n\r\n", STYLE, None),
            (b"GET /a.css\nCookie: get_token HTTP/1.1\r\n\r\n", STYLE, None),
            (b"GET /a.css\r\n\r\n", STYLE, None),
            # No target at all.
            (b"\r\n\r\n", MISSING, HANDLE + b"Handle get page error: FILE NOT FOUND!! \n"),
            (b"GET\r\n\r\n", MISSING, HANDLE + b"Handle get page error: FILE NOT FOUND!! \n"),
            (b"\0GET /?get_token HTTP/1.1\r\n\r\n", MISSING,
             HANDLE + b"Handle get page error: FILE NOT FOUND!! \n"),
            (b"GET /?get_page=index.html HTTP/1.1\r\n\r\n", pellux.ok_header(len(PAGE)) + PAGE,
             routed(2, b"GET /")),
        ]
        for header, answer, console in cases:
            with self.subTest(header=header):
                got, lines = self.server.exchange(header)
                self.assertEqual(got, answer)
                if console is None:
                    self.assertTrue(lines.startswith(self.static(b"/a.css")), lines)
                else:
                    self.assertTrue(lines.startswith(console), lines)
        self.assertTrue(self.server.alive())

    def test_query_reaches_the_handler_as_sent(self):
        # post_token type 1 keeps the pair in memory; get_token returns it.
        prefix = pellux.consumer_body("key", "secret")
        cases = [
            # (query of post_token, tail of the get_token body afterwards)
            (b"?post_token=1&token=T1&secret=S1", b"&T1&S1"),
            # No decoding: escapes and '+' travel as sent.
            (b"?post_token=1&token=a%2Fb&secret=c+d", b"&a%2Fb&c+d"),
            # The first of a repeated name counts.
            (b"?post_token=1&token=A&token=B&secret=S", b"&A&S"),
            # Empty values are values.
            (b"?secret=&token=&post_token=1", b""),
            # A stray '&' before the first '=' joins the names: no post_token.
            (b"?x&post_token=1&token=N&secret=N", b""),
            # No '=' after the last '&': the row is not there.
            (b"?post_token=1&token=Q&secret", b""),
            # Past the sixth parameter nothing is read.
            (b"?a=1&b=2&c=3&d=4&e=5&post_token=1&token=L&secret=L", b""),
        ]
        for query, tail in cases:
            with self.subTest(query=query):
                self.server.exchange(b"GET /?rm_token HTTP/1.1\r\n\r\n")
                self.server.exchange(b"GET /" + query + b" HTTP/1.1\r\n\r\n")
                _, _, body = pellux.parse(self.server.exchange(b"GET /?get_token HTTP/1.1\r\n\r\n")[0])
                self.assertEqual(body, prefix + tail)


if __name__ == "__main__":
    unittest.main()
