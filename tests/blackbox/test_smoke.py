import os
import unittest

import pellux


class Smoke(unittest.TestCase):
    def test_serves_a_file_and_a_404(self):
        with pellux.Server() as server:
            with open(os.path.join(server.root, "a.css"), "wb") as f:
                f.write(b"x" * 10)
            self.assertEqual(server.raw(b"GET /a.css HTTP/1.1\r\n\r\n"),
                             pellux.file_header(10, "text/css", os.path.join(server.root, "a.css"))
                             + b"x" * 10)
            self.assertEqual(server.raw(b"GET /b.css HTTP/1.1\r\n\r\n"),
                             pellux.not_found_header("FILE NOT FOUND!"))


if __name__ == "__main__":
    unittest.main()
