"""Static files as a household's clients use them: each file with its type,
one range of bytes (resumed and split downloads), HEAD, revalidation by
Last-Modified, and ranges of a file past 4 GiB (on the ARM builds too, under
qemu-arm, where offsets must stay 64 bits wide).
"""
import http.client
import os
import random
import shutil
import subprocess
import tempfile
import unittest

import pellux

T = pellux.FILE_TIME
DATE = pellux.http_date(T).encode()
EMULATED = bool(os.environ.get("PELLUXD_EMULATOR"))


def write(path, data=b"", size=None, stamp=T):
    with open(path, "wb") as f:
        f.write(data)
        if size is not None:
            f.truncate(size)  # sparse: reads as zeros, costs no disk
    os.utime(path, (stamp, stamp))
    return path


def partial_header(first, last, size, content_type="application/octet-stream", stamp=T):
    whole = pellux.file_header(last - first + 1, content_type, stamp)
    return (whole[:-2].replace(b"HTTP/1.1 200 OK", b"HTTP/1.1 206 Partial Content")
            + b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (first, last, size))


def unsatisfiable(size):
    return (b"HTTP/1.1 416 Range Not Satisfiable\r\nConnection: Close\r\nContent-Length: 0\r\n"
            b"Content-Range: bytes */%d\r\n\r\n" % size)


NOT_MODIFIED = (b"HTTP/1.1 304 Not Modified\r\nConnection: Close\r\nLast-Modified: " + DATE
                + b"\r\nCache-Control: no-cache\r\n\r\n")


def ask(server, data, expected, timeout=60):
    """The answer to `data`, read to the close, or cut short once it is
    longer than `expected`: a server that sends a whole file where a part or
    a header was due fails the test without filling the memory."""
    with server.connect(timeout) as s:
        s.sendall(data)
        got = b""
        while len(got) <= len(expected):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return got


def head_request(target, *lines):
    return pellux.bare_request(target, *lines).replace(b"GET ", b"HEAD ", 1)


class FileAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = pellux.Server().start()
        cls.root = cls.server.root
        cls.data = random.Random(38).randbytes(5000)
        write(os.path.join(cls.root, "clip.bin"), cls.data)
        write(os.path.join(cls.root, "empty.bin"))

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def assertAnswers(self, data, answer):
        self.assertEqual(ask(self.server, data, answer), answer)

    def test_each_file_with_its_type(self):
        os.makedirs(os.path.join(self.root, "videos.mp4"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "dir.css"), exist_ok=True)
        cases = [
            # The fixed rows first, with their quirks.
            ("index.html", " text/html"),
            ("data.json", "application/javascript"),
            ("dir.css/file.txt", "text/css"),
            # Then the name's own last suffix, in any case.
            ("notes.txt", "text/plain"),
            ("INDEX.HTML", "text/html"),
            ("page.htm", "text/html"),
            ("PHOTO.JPG", "image/jpeg"),
            ("anim.gif", "image/gif"),
            ("logo.svg", "image/svg+xml"),
            ("pic.webp", "image/webp"),
            ("favicon.ico", "image/x-icon"),
            ("song.mp3", "audio/mpeg"),
            ("song.ogg", "audio/ogg"),
            ("song.wav", "audio/wav"),
            ("film.mp4", "video/mp4"),
            ("film.webm", "video/webm"),
            ("film.mkv", "video/x-matroska"),
            ("font.woff2", "font/woff2"),
            ("doc.pdf", "application/pdf"),
            ("backup.tar.gz", "application/gzip"),
            ("photos.zip", "application/zip"),
            ("app.wasm", "application/wasm"),
            ("site.webmanifest", "application/manifest+json"),
            ("subs.vtt", "text/vtt"),
            # Never from a directory's name; never a page by default.
            ("videos.mp4/clip", "application/octet-stream"),
            ("readme", "application/octet-stream"),
            ("setup.exe", "application/octet-stream"),
        ]
        for name, content_type in cases:
            with self.subTest(name=name):
                write(os.path.join(self.root, name), b"<p>x</p>")
                self.assertAnswers(pellux.bare_request("/" + name),
                                   pellux.file_header(8, content_type) + b"<p>x</p>")

    def test_one_range_of_bytes(self):
        d, n = self.data, len(self.data)
        cases = [
            # (Range value, answer)
            ("bytes=0-0", partial_header(0, 0, n) + d[:1]),
            ("bytes=100-199", partial_header(100, 199, n) + d[100:200]),
            ("bytes=4999-4999", partial_header(4999, 4999, n) + d[4999:]),
            ("bytes=4990-", partial_header(4990, 4999, n) + d[4990:]),
            ("bytes=-10", partial_header(4990, 4999, n) + d[-10:]),
            ("bytes=-1", partial_header(4999, 4999, n) + d[-1:]),
            ("bytes=-9999", partial_header(0, 4999, n) + d),
            ("bytes=4000-99999", partial_header(4000, 4999, n) + d[4000:]),
            ("bytes=0-", partial_header(0, 4999, n) + d),
            ("bytes=1000-3999", partial_header(1000, 3999, n) + d[1000:4000]),
            ("BYTES=5-6", partial_header(5, 6, n) + d[5:7]),
            # Nothing of it there.
            ("bytes=5000-", unsatisfiable(n)),
            ("bytes=5000-5001", unsatisfiable(n)),
            ("bytes=-0", unsatisfiable(n)),
            # Several ranges, another unit, malformed values: the whole file.
            ("bytes=0-1,3-4", pellux.file_header(n, "application/octet-stream") + d),
            ("items=0-1", pellux.file_header(n, "application/octet-stream") + d),
            ("bytes=9-5", pellux.file_header(n, "application/octet-stream") + d),
            ("bytes=x-5", pellux.file_header(n, "application/octet-stream") + d),
            ("bytes 0-5", pellux.file_header(n, "application/octet-stream") + d),
        ]
        for value, answer in cases:
            with self.subTest(range=value):
                self.assertAnswers(pellux.bare_request("/clip.bin", "Range: " + value),
                                   answer)
        with self.subTest("an empty file"):
            self.assertAnswers(pellux.bare_request("/empty.bin", "Range: bytes=0-"),
                               unsatisfiable(0))
            self.assertAnswers(pellux.bare_request("/empty.bin", "Range: bytes=-5"),
                               unsatisfiable(0))

    def test_if_range_is_this_files_last_modified_exactly(self):
        d, n = self.data, len(self.data)
        whole = pellux.file_header(n, "application/octet-stream") + d
        cases = [
            (b"If-Range: " + DATE, partial_header(10, 19, n) + d[10:20]),
            (b"If-Range: " + pellux.http_date(T - 1).encode(), whole),
            (b"If-Range: " + pellux.http_date(T + 1).encode(), whole),
            (b'If-Range: "5000-1700000000"', whole),
        ]
        for line, answer in cases:
            with self.subTest(line=line):
                self.assertAnswers(pellux.bare_request("/clip.bin", "Range: bytes=10-19", line),
                                   answer)

    def test_head_sends_the_header_alone(self):
        big = write(os.path.join(self.root, "big.iso"), size=512 * 1024 * 1024)
        try:
            cases = [
                (head_request("/clip.bin"), pellux.file_header(5000, "application/octet-stream")),
                (head_request("/big.iso"),
                 pellux.file_header(512 * 1024 * 1024, "application/octet-stream")),
                # Ranges are for GET alone: HEAD is told of the whole file.
                (head_request("/clip.bin", "Range: bytes=0-9"),
                 pellux.file_header(5000, "application/octet-stream")),
                (head_request("/clip.bin", b"If-Modified-Since: " + DATE), NOT_MODIFIED),
            ]
            for request, answer in cases:
                with self.subTest(request=request):
                    self.assertAnswers(request, answer)
            # As a library client sees it.
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
            try:
                conn.request("HEAD", "/big.iso")
                response = conn.getresponse()
                self.assertEqual(response.status, 200)
                self.assertEqual(response.getheader("Content-Length"), str(512 * 1024 * 1024))
                self.assertEqual(response.getheader("Accept-Ranges"), "bytes")
                self.assertEqual(response.getheader("Last-Modified"), DATE.decode())
                self.assertEqual(response.read(), b"")
            finally:
                conn.close()
        finally:
            os.remove(big)

    def test_revalidation_by_last_modified(self):
        d, n = self.data, len(self.data)
        whole = pellux.file_header(n, "application/octet-stream") + d
        cases = [
            # The three date forms HTTP allows, at and after the file's time.
            (b"If-Modified-Since: " + DATE, NOT_MODIFIED),
            (b"If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT", NOT_MODIFIED),
            (b"If-Modified-Since: Tue Nov 14 22:13:20 2023", NOT_MODIFIED),
            (b"If-Modified-Since: " + pellux.http_date(T + 86400).encode(), NOT_MODIFIED),
            # Earlier than the file, or no date at all.
            (b"If-Modified-Since: " + pellux.http_date(T - 1).encode(), whole),
            (b"If-Modified-Since: yesterday", whole),
            # No entity tags: only "*" matches, any copy of a file that exists.
            (b"If-None-Match: *", NOT_MODIFIED),
            (b'If-None-Match: "5000-1700000000"', whole),
        ]
        for line, answer in cases:
            with self.subTest(line=line):
                self.assertAnswers(pellux.bare_request("/clip.bin", line), answer)
        # A file changed after the date the client has is sent again.
        path = write(os.path.join(self.root, "changed.bin"), b"new", stamp=T + 60)
        self.assertAnswers(pellux.bare_request("/changed.bin", b"If-Modified-Since: " + DATE),
                           pellux.file_header(3, "application/octet-stream", path) + b"new")

    def test_the_endpoints_answer_as_before(self):
        # Neither HEAD nor the new lines reach an endpoint's answer.
        self.assertAnswers(head_request("/?print_log=1&htmlLog=x", "Range: bytes=0-0"),
                           pellux.ok_header(0))
        self.assertAnswers(pellux.bare_request("/missing.bin", "Range: bytes=0-0"),
                           pellux.not_found_header("FILE NOT FOUND!"))


def run(argv, cwd, timeout=300):
    return subprocess.run(argv, cwd=cwd, capture_output=True, timeout=timeout)


class RealClients(unittest.TestCase):
    """curl, wget and aria2c, as a household runs them."""

    def setUp(self):
        self.server = pellux.Server().start()
        self.addCleanup(self.server.__exit__)
        self.tmp = tempfile.mkdtemp(prefix="pelluxd-clients-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.data = random.Random(7).randbytes(3 * 1024 * 1024 + 123)
        write(os.path.join(self.server.root, "movie.mkv"), self.data)
        self.url = "http://127.0.0.1:%d/movie.mkv" % self.server.port

    def cut_download(self, name, kept):
        """A download cut after `kept` bytes. Those bytes are marked, so a
        client that starts again from 0 instead of resuming shows."""
        with open(os.path.join(self.tmp, name), "wb") as f:
            f.write(b"\x5a" * kept)
        return b"\x5a" * kept + self.data[kept:]

    def read(self, name):
        with open(os.path.join(self.tmp, name), "rb") as f:
            return f.read()

    @unittest.skipUnless(shutil.which("curl"), "curl is missing")
    def test_curl_resumes_a_cut_download(self):
        expected = self.cut_download("movie.mkv", 1024 * 1024 + 1)
        done = run(["curl", "-sS", "--max-time", "120", "-w", "%{http_code}", "-C", "-",
                    "-o", "movie.mkv", self.url], self.tmp)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, b"206")
        self.assertTrue(self.read("movie.mkv") == expected, "not resumed whole")

    @unittest.skipUnless(shutil.which("wget"), "wget is missing")
    def test_wget_resumes_a_cut_download(self):
        expected = self.cut_download("movie.mkv", 777777)
        # wget takes a 200 too, reading the whole file again and dropping
        # what it has: the answer must be the part.
        done = run(["wget", "-nv", "-S", "--tries=1", "--timeout=60", "-c", self.url], self.tmp)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"  HTTP/1.1 206 Partial Content\n", done.stderr)
        self.assertIn(b"  Content-Range: bytes 777777-%d/%d\n" % (len(self.data) - 1, len(self.data)),
                      done.stderr)
        self.assertTrue(self.read("movie.mkv") == expected, "not resumed whole")

    @unittest.skipUnless(shutil.which("aria2c"), "aria2c is missing")
    def test_aria2c_downloads_on_eight_connections(self):
        # Large enough that the eight connections start before it is done.
        self.data = random.Random(8).randbytes(48 * 1024 * 1024 + 5)
        write(os.path.join(self.server.root, "movie.mkv"), self.data)
        before = self.server.stdout().count(b" I got a connection from")
        done = run(["aria2c", "-x8", "-s8", "-k1M", "--min-split-size=1M", "--file-allocation=none",
                    "--max-tries=1", "--timeout=60",
                    "--allow-overwrite=true", "--auto-file-renaming=false", "--summary-interval=0",
                    "-d", self.tmp, "-o", "movie.mkv", self.url], self.tmp)
        output = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, output)
        self.assertNotIn(b"ERROR", output)
        self.assertNotIn(b"Invalid range header", output)
        self.assertTrue(self.read("movie.mkv") == self.data, "not downloaded whole")
        connections = self.server.stdout().count(b" I got a connection from") - before
        self.assertGreaterEqual(connections, 8, output)


class BeyondFourGiB(unittest.TestCase):
    """Ranges near 2^31 and 2^32 of a sparse file past 4 GiB, marked there."""

    SIZE = 2 ** 32 + 4099
    MARKS = {2 ** 31 - 8: b"before 2^31|after 2^31", 2 ** 32 - 8: b"before 2^32|after 2^32",
             2 ** 32 + 4099 - 11: b"the end mk!"}

    def test_ranges_past_32_bits(self):
        with pellux.Server() as server:
            path = os.path.join(server.root, "disk.img")
            with open(path, "wb") as f:
                f.truncate(self.SIZE)
                for at, mark in self.MARKS.items():
                    f.seek(at)
                    f.write(mark)
            os.utime(path, (T, T))
            try:
                n = self.SIZE
                cases = []
                for at, mark in self.MARKS.items():
                    last = at + len(mark) - 1
                    cases.append(("bytes=%d-%d" % (at, last), partial_header(at, last, n) + mark))
                cases += [
                    ("bytes=-11", partial_header(n - 11, n - 1, n) + b"the end mk!"),
                    ("bytes=%d-" % (n - 11), partial_header(n - 11, n - 1, n) + b"the end mk!"),
                    # The first bytes past 2^32: the mark's ninth and tenth.
                    ("bytes=%d-%d" % (2 ** 32, 2 ** 32 + 1), partial_header(2 ** 32, 2 ** 32 + 1, n)
                     + self.MARKS[2 ** 32 - 8][8:10]),
                    ("bytes=%d-" % n, unsatisfiable(n)),
                    ("bytes=%d-%d" % (2 ** 32 + 2 ** 31, 2 ** 33), unsatisfiable(n)),
                ]
                for value, answer in cases:
                    with self.subTest(range=value):
                        request = pellux.bare_request("/disk.img", "Range: " + value)
                        self.assertEqual(ask(server, request, answer, timeout=120), answer)
            finally:
                os.remove(path)


if __name__ == "__main__":
    unittest.main()
