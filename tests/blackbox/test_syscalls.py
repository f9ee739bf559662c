"""The system calls of each kind of request, natively under strace: the
sequence is deterministic, so a change that adds a call, or drops one the
answer depends on (the token file's fsync before its rename), fails here.

Native builds only: qemu-arm has its own calls (no vDSO), valgrind and the
sanitized build make calls of their own. bench/syscalls prints the same
sequences for every build.
"""
import os
import re
import shutil
import subprocess
import unittest

import syscall_trace

# Per request, from the accept to the console's write, as a pattern over the
# call names joined by spaces. A large file goes out in as many sendfile
# calls as the kernel needs.
EXPECTED = {
    "static file, 100 B": "accept4 recvfrom openat newfstatat read sendto close close write",
    "static file, 1 MiB": "accept4 recvfrom openat newfstatat sendto (sendfile )+close close write",
    "404": "accept4 recvfrom openat sendto close write",
    "get_token": "accept4 recvfrom readlink openat sendto close write",
    "get_page": "accept4 recvfrom openat newfstatat read sendto close close write",
    "get_ip": "accept4 recvfrom socket ioctl close sendto close write",
    "print_log": "accept4 recvfrom openat newfstatat write close sendto close write",
    # The pair reaches the disk before the rename makes it the token file,
    # and the rename reaches it through the directory's fsync.
    "post_token 2": "accept4 recvfrom readlink unlink openat write fsync rename fsync close "
                    "openat fsync close sendto close write",
    "get_token, pair stored": "accept4 recvfrom readlink openat newfstatat read read close "
                              "sendto close write",
    "rm_token": "accept4 recvfrom readlink unlink openat fsync close sendto close write",
}


def strace_works():
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-qq", "-o", os.devnull, "true"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


@unittest.skipIf(os.environ.get("PELLUXD_EMULATOR"), "native builds only: the emulator's calls differ")
@unittest.skipUnless(strace_works(), "strace is missing or cannot trace here")
class SystemCallsPerRequest(unittest.TestCase):

    def test_each_kind_of_request_makes_exactly_its_calls(self):
        rows, startup = syscall_trace.trace()
        if startup == b"not confined: sanitized build\n":
            self.skipTest("the sanitized build makes calls of its own")
        self.assertEqual([kind for kind, _, _ in rows], list(EXPECTED))
        for kind, status, calls in rows:
            with self.subTest(kind):
                self.assertEqual(status.split()[1], "404" if kind == "404" else "200", status)
                if not re.fullmatch(EXPECTED[kind], " ".join(calls)):
                    self.fail("%d calls: %s\nexpected: %s"
                              % (len(calls), syscall_trace.compact(calls), EXPECTED[kind]))


if __name__ == "__main__":
    unittest.main()
