"""Static files: exact headers and bodies, content types, refusals, broken peers."""
import errno
import os
import random
import socket
import struct
import tempfile
import unittest

import pellux

MISSING = pellux.not_found_header("FILE NOT FOUND!")
MISSING_LINE = b"Handle get page error: FILE NOT FOUND!! \n"
# Connection reset or broken pipe, whichever the kernel reports first.
PEER_GONE = [pellux.strerror(errno.ECONNRESET), pellux.strerror(errno.EPIPE)]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


get = pellux.request


class StaticTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = pellux.Server().start()
        cls.root = cls.server.root
        cls.data = random.Random(7).randbytes(3000)

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def path(self, target):
        return self.root.encode() + target

    def assertServed(self, target, content, content_type):
        answer, console = self.server.exchange(get(target))
        self.assertEqual(answer, pellux.file_header(len(content), content_type, self.path(
            target.split(b"?")[0])) + content)
        self.assertEqual(console, b"[tessora] handle request!\n<<<<<<<<<handle normal request : "
                         + self.path(target.split(b"?")[0]) + b">>>>>>>>\n")

    def assertRefused(self, target):
        answer, console = self.server.exchange(get(target), timeout=5)
        self.assertEqual(answer, MISSING)
        self.assertTrue(console.endswith(MISSING_LINE), console)

    def test_sizes_around_the_chunk(self):
        cases = [
            # (file, size, content type)
            (b"/empty.css", 0, "text/css"),
            (b"/one.css", 1, "text/css"),
            (b"/k1000.css", 1000, "text/css"),
            (b"/k1024.js", 1024, "application/javascript"),
            (b"/k1025.jpg", 1025, "image/jpeg"),
            (b"/k2048.png", 2048, "image/png"),
            (b"/style.css", 3000, "text/css"),
        ]
        for target, size, content_type in cases:
            with self.subTest(target=target):
                write(self.path(target), self.data[:size])
                self.assertServed(target, self.data[:size], content_type)

    def test_content_type_follows_the_path(self):
        cases = [
            # (file, content type): every listed suffix found anywhere in the
            # path is tried in table order, and the last one found wins.
            (b"/index.html", " text/html"),
            (b"/page.htmlx", " text/html"),
            (b"/UP.HTML", "text/html"),
            (b"/readme.txt", "text/plain"),
            (b"/noext", "application/octet-stream"),
            (b"/app.js", "application/javascript"),
            (b"/data.json", "application/javascript"),
            (b"/photo.jpg", "image/jpeg"),
            (b"/a.css.png", "image/png"),
            (b"/b.png.css", "image/png"),
            (b"/c.html.css", "text/css"),
            (b"/assets.js/logo", "application/javascript"),
            # Two dots inside a name are not a parent segment.
            (b"/..foo.css", "text/css"),
            (b"/a..b/c.png", "image/png"),
        ]
        for target, content_type in cases:
            with self.subTest(target=target):
                write(self.path(target), b"<x>")
                self.assertServed(target, b"<x>", content_type)

    def test_query_is_dropped(self):
        write(self.path(b"/page.html"), b"page")
        write(self.path(b"/a.css"), b"a")
        for target, content, content_type in [
            (b"/page.html?x=1", b"page", " text/html"),
            (b"/a.css?", b"a", "text/css"),
            (b"/a.css?../../etc/passwd", b"a", "text/css"),
            (b"/a.css?x.png", b"a", "text/css"),
        ]:
            with self.subTest(target=target):
                self.assertServed(target, content, content_type)

    def test_refused_targets_answer_404(self):
        write(self.path(b"/a/x"), b"x")
        write(self.path(b"/b"), b"b")
        write(self.path(b"/a.css"), b"a")
        os.makedirs(self.path(b"/dir"), exist_ok=True)
        fifo = self.path(b"/fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        if not os.path.lexists(self.path(b"/null.css")):
            os.symlink("/dev/null", self.path(b"/null.css"))
        # Without a leading '/', root + target would name this sibling.
        write(self.path(b"x.css"), b"outside")
        root_name = os.path.basename(self.root).encode()
        cases = [
            b"/missing.png",
            b"/../etc/passwd",
            b"/../" + root_name + b"/a.css",  # leads back inside, still refused
            b"/a/../b",
            b"/a/..",
            b"/..",
            b"/a.css/",
            b"/dir",
            b"/",
            b"/fifo",                          # must not block the server
            b"/null.css",
            b"x.css",
            b"",
        ]
        for target in cases:
            with self.subTest(target=target):
                self.assertRefused(target)
        self.assertServed(b"/a.css", b"a", "text/css")

    def test_composed_path_of_511_characters_is_the_limit(self):
        # Nested directories make the whole path reach 511 and 512 characters.
        folders = b"/" + b"d" * 200 + b"/" + b"e" * 200 + b"/"
        room = 511 - len(self.path(folders))
        self.assertGreater(room, 0, "temporary directory path too long")
        fits, too_long = folders + b"f" * room, folders + b"f" * (room + 1)
        write(self.path(fits), b"fits")
        write(self.path(too_long), b"too long")
        self.assertEqual(len(self.path(fits)), 511)
        self.assertServed(fits, b"fits", "application/octet-stream")
        self.assertEqual(self.server.raw(get(too_long)), MISSING)
        self.assertEqual(self.server.raw(get(b"/" + b"x" * 3000)), MISSING)

    def test_root_with_a_trailing_slash_doubles_it(self):
        with pellux.Server() as server:
            write(os.path.join(server.root, "a.css"), b"a")
            root = server.root + "/"
            with pellux.Server(root=root) as slashed:
                answer, console = slashed.exchange(get(b"/a.css"))
            self.assertEqual(answer, pellux.file_header(1, "text/css",
                                                        os.path.join(server.root, "a.css")) + b"a")
            self.assertIn(b"<<<<<<<<<handle normal request : " + root.encode() + b"/a.css>>>>>>>>\n",
                          console)


class BrokenPeerTest(unittest.TestCase):
    """Peers that go away or stop reading during a large file."""

    def setUp(self):
        self.server = pellux.Server().start()
        self.addCleanup(self.server.__exit__)
        write(os.path.join(self.server.root, "big.png"), b"\xab" * (20 << 20))
        write(os.path.join(self.server.root, "a.css"), b"a")
        self.small = pellux.file_header(1, "text/css", os.path.join(self.server.root, "a.css")) + b"a"

    def assertStillServing(self):
        self.assertEqual(self.server.raw(get(b"/a.css")), self.small)

    def test_client_that_disconnects_mid_file(self):
        with self.server.connect() as s:
            s.sendall(get(b"/big.png"))
            self.assertTrue(s.recv(4096).startswith(pellux.ok_header(20 << 20, "image/png")[:20]))
            # Close with unread data: the server's next send meets a reset.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        err = self.server.wait_stderr(b"send page !: ")
        line = err[err.find(b"send page !: "):].split(b"\n")[0]
        self.assertIn(line[len(b"send page !: "):], PEER_GONE)
        self.assertStillServing()
        self.assertTrue(self.server.alive())

    def test_client_that_stops_reading_keeps_nobody_out(self):
        # A stalled peer holds its own slot, not the server: a client that
        # comes meanwhile is answered at once, and nobody is cut for it.
        # (How a stall ends: test_broken_clients.)
        with self.server.connect() as stalled:
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.sendall(get(b"/big.png"))
            pellux.wait_received(stalled)
            with self.server.connect(timeout=60) as queued:
                queued.sendall(get(b"/a.css"))
                self.assertEqual(pellux.read_all(queued), self.small)
            self.assertNotIn(b"send page !", self.server.stderr())
        self.assertStillServing()


if __name__ == "__main__":
    unittest.main()
