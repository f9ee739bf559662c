"""Files past 2 GiB and past 4 GiB: the header carries the true size on every
build (a 32-bit long or off_t would wrap or fail here). The files are sparse
and the client reads only the header and the first bytes, then hangs up.
"""
import os
import unittest

import pellux

MARK = b"first bytes of the file"

SIZES = [
    ("past 2 GiB", 2**31 + 4099),
    ("past 4 GiB", 2**32 + 1),
]


def head_of(server, target, extra, timeout=30):
    """Header and the first `extra` body bytes; the connection is then closed."""
    with server.connect(timeout) as s:
        s.sendall(pellux.request(target, host=None))
        data = b""
        while True:
            end = data.find(b"\r\n\r\n")
            if end >= 0 and len(data) >= end + 4 + extra:
                return data[:end + 4 + extra]
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk


class LargeFiles(unittest.TestCase):
    def test_content_length_is_the_true_size(self):
        with pellux.Server() as server:
            for label, size in SIZES:
                with self.subTest(label):
                    name = "large-%d.bin" % size
                    path = os.path.join(server.root, name)
                    with open(path, "wb") as f:
                        f.write(MARK)
                        f.truncate(size)
                    header = pellux.file_header(size, "application/octet-stream", path)
                    try:
                        got = head_of(server, b"/" + name.encode(), len(MARK))
                    finally:
                        os.remove(path)
                    self.assertEqual(got, header + MARK)
            # Hanging up mid-body must cost only that response.
            small = os.path.join(server.root, "small.css")
            with open(small, "wb") as f:
                f.write(b"ok")
            self.assertEqual(server.raw(pellux.request("/small.css", host=None)),
                             pellux.file_header(2, "text/css", small) + b"ok")


if __name__ == "__main__":
    unittest.main()
