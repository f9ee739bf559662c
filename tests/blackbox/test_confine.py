"""Confinement: the start-up line, every endpoint served while confined
(token file and log behind symbolic links to other directories included),
the setting that switches it off, a kernel without Landlock or seccomp, and
a probe linked with the same code that tries what confinement refuses.

Natively the kernel here has both Landlock and seccomp, so both must be
applied. Under an emulator (qemu-arm refuses seccomp filters) the tests
check what the binary says it applied; the device tests cover the ARM kernel.
"""
import errno
import os
import pty
import re
import select
import shlex
import socket
import subprocess
import tempfile
import unittest

import pellux

KEYS = {"PELLUXD_CONSUMER_KEY": "ck", "PELLUXD_CONSUMER_SECRET": "cs"}
EMULATED = bool(os.environ.get("PELLUXD_EMULATOR", "").strip())
FULL = re.compile(rb"^confined: landlock v\d+, seccomp\n")
SANITIZED = b"not confined: sanitized build\n"
REFUSED = re.compile(rb"^pellux, refused system call (\w+) \(\d+\)\n$", re.M)


def first_line(data):
    return data.split(b"\n", 1)[0] + b"\n"


def confine_line(server, timeout=30):
    """The start-up line: written after the listener opens, so it may
    come a moment after the server is seen listening."""
    return first_line(server.wait_stderr(pellux.CONFINE_LINE, timeout, raw=True))


def probe_path():
    path = os.environ.get("PELLUXD_PROBE", "")
    return path if os.path.exists(path) else None


def proc_status(pid):
    """NoNewPrivs and Seccomp of a native process, from /proc."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("NoNewPrivs", "Seccomp"):
                fields[name] = value.strip()
    return fields


class Fixture(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="pelluxd-confine-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def mkdir(self, *parts):
        path = os.path.join(self.dir, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def expect_applied(self, line):
        """Natively: both applied (or the sanitized build, which says why
        not). Emulated: any well-formed line."""
        if line == SANITIZED:
            return False
        if EMULATED:
            self.assertRegex(line, pellux.CONFINE_LINE)
            return FULL.match(line) is not None
        self.assertRegex(line, FULL)
        return True


class ConfinedServer(Fixture):
    def test_serves_every_endpoint_with_its_files_behind_links(self):
        # The token file and the log are symbolic links into directories of
        # their own: writes must land where the links lead, and nowhere else.
        links, tokens, logs = self.mkdir("links"), self.mkdir("tokens"), self.mkdir("logs")
        token_link = os.path.join(links, "tessora.token")
        log_link = os.path.join(links, "tessora.log")
        os.symlink("../tokens/real.token", token_link)
        os.symlink(os.path.join(logs, "real.log"), log_link)
        env = dict(KEYS, PELLUXD_TOKEN_FILE=token_link, PELLUXD_LOG_FILE=log_link)
        with pellux.Server(env=env) as s:
            with open(os.path.join(s.root, "a.css"), "wb") as f:
                f.write(b"p{}")
            os.utime(os.path.join(s.root, "a.css"), (pellux.FILE_TIME, pellux.FILE_TIME))
            applied = self.expect_applied(confine_line(s))
            if applied and not EMULATED:
                self.assertEqual(proc_status(s.proc.pid), {"NoNewPrivs": "1", "Seccomp": "2"})
            steps = [
                ("/?post_token=2&token=t1&secret=s1", pellux.ok_header(0)),
                ("/?get_token", None),
                ("/?print_log=1&htmlLog=one", pellux.ok_header(0)),
                ("/?get_ip", None),
                ("/a.css", pellux.file_header(3, "text/css") + b"p{}"),
                ("/missing", pellux.not_found_header("FILE NOT FOUND!")),
            ]
            for target, expected in steps:
                answer = s.raw(pellux.request(target))
                if expected is not None:
                    self.assertEqual(answer, expected, target)
                else:
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), (target, answer))
            self.assertEqual(self.read(os.path.join(tokens, "real.token")), b"t1 s1")
            self.assertTrue(os.path.islink(token_link))
            self.assertRegex(self.read(os.path.join(logs, "real.log")), rb"^\n <time: \d+> one$")
            # The log's link is removed, as configured; then a fresh log is
            # made beside it; rm_token removes the file the link leads to.
            later = ["/?print_log=1&htmlLog=CLEAN", "/?print_log=1&htmlLog=two", "/?rm_token"]
            for target in later:
                self.assertEqual(s.raw(pellux.request(target)), pellux.ok_header(0), target)
            s.wait_requests(len(steps) + 3)
            self.assertFalse(os.path.islink(log_link))
            self.assertRegex(self.read(log_link), rb"^\n <time: \d+> two$")
            self.assertFalse(os.path.exists(os.path.join(tokens, "real.token")))
            self.assertEqual(os.listdir(tokens), [])
            self.assertIsNone(REFUSED.search(s.stderr_raw()))
            self.assertTrue(s.alive())

    def test_system_error_on_a_terminal_console(self):
        # A terminal is open for reading too; the error report must still be
        # a plain write (no duplicated descriptor, no allocation).
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        root = self.mkdir("root")
        env = dict(KEYS, PELLUXD_TOKEN_FILE=os.path.join(self.dir, "none.token"))
        # A clash is told on the terminal, which only this test reads.
        proc, port = pellux.start_listening(pellux.popen(
            lambda p: pellux.command(root, p), env=pellux.environment(env),
            stdout=subprocess.DEVNULL, stderr=slave))
        os.close(slave)
        try:
            self.assertIsNone(proc.poll(), "pelluxd exited")
            self.assertEqual(pellux.exchange(port, pellux.request("/?rm_token")), pellux.ok_header(0))
            seen = [b""]

            def terminal():
                if select.select([master], [], [], 0.5)[0]:
                    seen[0] += os.read(master, 4096)
                return seen[0]

            pellux.wait_for(terminal, 10, done=lambda text: b"remove access token!: " in text,
                            every=0)
            self.assertIn(b"[tessora]remove access token!: ", seen[0])
            self.assertIsNone(REFUSED.search(seen[0].replace(b"\r\n", b"\n")), seen[0])
            self.assertTrue(pellux.exchange(port, pellux.request("/?get_ip")).startswith(
                b"HTTP/1.1 200 OK\r\n"))
            self.assertIsNone(proc.poll())
        finally:
            proc.kill()
            proc.wait()


class Setting(Fixture):
    def test_off_confines_nothing_and_serves(self):
        with pellux.Server(env=dict(KEYS, PELLUXD_CONFINE="off")) as s:
            self.assertEqual(confine_line(s), b"not confined: PELLUXD_CONFINE=off\n")
            self.assertEqual(s.stderr_raw(), b"not confined: PELLUXD_CONFINE=off\n")
            if not EMULATED:
                self.assertEqual(proc_status(s.proc.pid), {"NoNewPrivs": "0", "Seccomp": "0"})
            self.assertEqual(s.raw(pellux.request("/?print_log=1&htmlLog=x")), pellux.ok_header(0))

    @unittest.skipIf(EMULATED, "the emulator is itself a kernel without both")
    def test_kernel_without_landlock_or_seccomp_still_serves(self):
        probe = probe_path()
        if probe is None:
            self.skipTest("no confine_probe (PELLUXD_PROBE)")
        token = os.path.join(self.dir, "tessora.token")
        env = dict(KEYS, PELLUXD_TOKEN_FILE=token)
        with pellux.Server(env=env, prefix=[probe, "--without-kernel-support"]) as s:
            line = confine_line(s)
            if line == SANITIZED:
                self.skipTest("the sanitized build does not confine")
            self.assertEqual(line, b"not confined: landlock unavailable, seccomp unavailable\n")
            self.assertEqual(s.raw(pellux.request("/?post_token=2&token=a&secret=b")), pellux.ok_header(0))
            self.assertEqual(self.read(token), b"a b")

    @unittest.skipIf(EMULATED, "the emulator is itself a kernel without Landlock")
    def test_no_descriptor_left_for_the_ruleset_says_why(self):
        # Standard input, output and error and the listener: nothing left
        # for the Landlock ruleset, on a kernel that has Landlock.
        with pellux.Server(env=KEYS, prefix=["prlimit", "--nofile=4"]) as s:
            line = confine_line(s)
            if line == SANITIZED:
                self.skipTest("the sanitized build does not confine")
            self.assertEqual(line, b"confined: seccomp; not confined: landlock ruleset not made ("
                             + pellux.strerror(errno.EMFILE) + b")\n")


class Probe(Fixture):
    """The probe confines itself with one writable directory, then tries
    one action; a refused call ends it with the server's report."""

    def setUp(self):
        super().setUp()
        self.probe = probe_path()
        if self.probe is None:
            self.skipTest("no confine_probe (PELLUXD_PROBE)")
        self.allowed = self.mkdir("allowed")
        self.outside = self.mkdir("outside")

    def run_probe(self, *args):
        done = subprocess.run(shlex.split(os.environ.get("PELLUXD_EMULATOR", "")) +
                              [self.probe, self.allowed] + list(args),
                              capture_output=True, timeout=60)
        line = first_line(done.stderr)
        return done.returncode, done.stdout, done.stderr, line

    def applied(self):
        """(landlock, seccomp) as the probe reports them."""
        _, _, _, line = self.run_probe("remove", os.path.join(self.allowed, "absent"))
        if line == SANITIZED:
            self.skipTest("the sanitized build does not confine")
        self.expect_applied(line)
        return (line.startswith(b"confined: landlock"),
                FULL.match(line) is not None or line.startswith(b"confined: seccomp"))

    def test_forbidden_calls_end_the_process_naming_the_call(self):
        _, seccomp = self.applied()
        if not seccomp:
            self.skipTest("seccomp not applied here")
        with socket.socket() as tcp, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            tcp.bind(("127.0.0.1", 0))
            tcp.listen(1)
            tcp.settimeout(0.2)
            udp.bind(("127.0.0.1", 0))
            udp.settimeout(0.2)
            cases = [
                (["execve"], {b"execve"}),
                # musl blocks signals before it forks: that call is refused first.
                (["fork"], {b"fork", b"clone", b"clone3", b"rt_sigprocmask"}),
                (["ptrace"], {b"ptrace"}),
                (["connect", str(tcp.getsockname()[1])], {b"connect"}),
                (["sendto", str(udp.getsockname()[1])], {b"sendto"}),
                # Option 11 is TCP_INFO at SOL_TCP only: SOL_SOCKET, SOL_IP, SOL_IPV6.
                (["getsockopt", "1"], {b"getsockopt"}),
                (["getsockopt", "0"], {b"getsockopt"}),
                (["getsockopt", "41"], {b"getsockopt"}),
            ]
            for args, names in cases:
                with self.subTest(args=args):
                    status, out, err, _ = self.run_probe(*args)
                    self.assertEqual(status, 159, (out, err))
                    self.assertEqual(out, b"")
                    refused = REFUSED.search(err)
                    self.assertIsNotNone(refused, err)
                    self.assertIn(refused.group(1), names)
            # What the server reads of a slow client stays allowed.
            self.assertEqual(self.run_probe("getsockopt", "6")[:2], (0, b"getsockopt: allowed\n"))
            with self.assertRaises(socket.timeout):
                tcp.accept()
            with self.assertRaises(socket.timeout):
                udp.recv(10)

    def test_writes_only_below_the_allowed_directory(self):
        landlock, _ = self.applied()
        if not landlock:
            self.skipTest("Landlock not applied here")
        inside = os.path.join(self.allowed, "inside")
        other = os.path.join(self.allowed, "other")
        escaped = os.path.join(self.outside, "escaped")
        cases = [
            (["write", inside], rb"write: allowed\n"),
            (["rename", inside, other], rb"rename: allowed\n"),
            (["remove", other], rb"remove: allowed\n"),
            (["write", escaped], rb"write: refused \(Permission denied\)\n"),
            # A link inside may not carry a write outside.
            (["write", os.path.join(self.allowed, "link")],
             rb"write: refused \(Permission denied\)\n"),
        ]
        os.symlink(escaped, os.path.join(self.allowed, "link"))
        with open(os.path.join(self.outside, "kept"), "wb") as f:
            f.write(b"kept")
        cases += [
            (["remove", os.path.join(self.outside, "kept")],
             rb"remove: refused \(Permission denied\)\n"),
            # Moved in from outside: refused, as a cross-directory move or a removal.
            (["rename", os.path.join(self.outside, "kept"), os.path.join(self.allowed, "taken")],
             rb"rename: refused \(.+\)\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args[:2]):
                status, out, err, _ = self.run_probe(*args)
                self.assertEqual(status, 0, err)
                self.assertRegex(out, b"^" + expected + b"$")
        self.assertFalse(os.path.exists(escaped))
        self.assertEqual(self.read(os.path.join(self.outside, "kept")), b"kept")
        self.assertEqual(os.listdir(self.allowed), ["link"])


if __name__ == "__main__":
    unittest.main()
