"""Real clients (curl, Python's http.client) read the answers as valid HTTP."""
import http.client
import os
import random
import subprocess
import tempfile
import unittest

import pellux

FILES = {
    # name: (content, Content-Type as a client reports it)
    "index.html": (b"<html><body>hi</body></html>\n", "text/html;charset=utf-8"),
    "style.css": (b"p{}\n" * 750, "text/css;charset=utf-8"),
    "empty.js": (b"", "application/javascript;charset=utf-8"),
    "big.png": (random.Random(3).randbytes(3 << 20), "image/png;charset=utf-8"),
    "k1024.jpg": (b"\0\r\n\r\n" * 256, "image/jpeg;charset=utf-8"),
}


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = pellux.Server().start()
        for name, (content, _) in FILES.items():
            with open(os.path.join(cls.server.root, name), "wb") as f:
                f.write(content)

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def url(self, target):
        return "http://127.0.0.1:%d%s" % (self.server.port, target)

    def test_curl(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, (content, content_type) in FILES.items():
                with self.subTest(name=name):
                    body = os.path.join(tmp, "body")
                    done = subprocess.run(
                        ["curl", "-sS", "--max-time", "30", "-o", body,
                         "-w", "%{http_code} %{content_type} %{size_download}", self.url("/" + name)],
                        capture_output=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stdout.decode(), "200 %s %d" % (content_type, len(content)))
                    with open(body, "rb") as f:
                        self.assertEqual(f.read(), content)

    def test_curl_reads_a_404(self):
        done = subprocess.run(["curl", "-sS", "-i", "--max-time", "30", self.url("/missing.css")],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, pellux.not_found_header("FILE NOT FOUND!"))

    def test_http_client(self):
        cases = [(name, 200, "OK", content, content_type)
                 for name, (content, content_type) in FILES.items()]
        cases.append(("missing.css", 404, "NOT FOUND FILE NOT FOUND!", b"", "text/html;charset=utf-8"))
        for name, status, reason, content, content_type in cases:
            with self.subTest(name=name):
                conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
                try:
                    conn.request("GET", "/" + name)
                    response = conn.getresponse()
                    self.assertEqual((response.status, response.reason), (status, reason))
                    self.assertEqual(response.getheader("Content-Type"), content_type)
                    self.assertEqual(response.getheader("Content-Length"), str(len(content)))
                    self.assertEqual(response.getheader("Content-Encoding"), "none")
                    self.assertEqual(response.read(), content)
                    if status == 200:
                        self.assertEqual(response.getheader("Connection"), "Close")
                        self.assertTrue(response.will_close)
                finally:
                    conn.close()


if __name__ == "__main__":
    unittest.main()
