"""Confinement on the ARM kernel of the emulated device, where seccomp
filters are really installed (qemu-arm in user mode refuses them): the
device's pelluxd says it is confined, every endpoint answers and the server
lives on, and the ARM probe, put into the image, is refused execve, fork,
ptrace, connect, sendto and writes outside its directory.
"""
import re
import unittest

import devicevm
from devicevm import pellux

FULL = re.compile(r"^confined: landlock v\d+, seccomp$", re.M)
REFUSED = re.compile(r"^pellux, refused system call (\w+) \(\d+\)$", re.M)
CONSOLE = "/var/log/pelluxd.console"
PROBE = devicevm.PROBE


@unittest.skipUnless(pellux.is_root(), "the device image needs root")
class Confinement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.probe_built = devicevm.probe_on_host()
        cls.dev = devicevm.shared_board()

    def test_server_is_confined_and_serves_every_endpoint(self):
        dev = self.dev
        console = dev.check("cat " + CONSOLE)
        self.assertRegex(console, FULL)
        status = dev.check("grep -E '^(NoNewPrivs|Seccomp):' /proc/$(pidof pelluxd)/status")
        self.assertEqual(re.findall(r"(\w+):\s+(\d)", status),
                         [("NoNewPrivs", "1"), ("Seccomp", "2")])
        ok = pellux.ok_header(0)
        # The token file is /var/tessora.token, a link to the disk.
        steps = [
            ("/?post_token=2&token=devtok&secret=devsec", ok),
            ("/?get_token", None),
            ("/?print_log=1&htmlLog=confined", ok),
            ("/?get_ip", None),
            ("/style.css", None),
            ("/missing", pellux.not_found_header("FILE NOT FOUND!")),
        ]
        for target, expected in steps:
            answer = dev.raw(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: d\r\n\r\n")
            if expected is None:
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), (target, answer))
            else:
                self.assertEqual(answer, expected, target)
        self.assertEqual(dev.check("cat /mnt/sda1/tessora.token"), "devtok devsec")
        self.assertIn("<time: ", dev.check("cat /var/tessora.log"))
        for target in ["/?print_log=1&htmlLog=CLEAN", "/?rm_token"]:
            self.assertEqual(dev.raw(b"GET " + target.encode() + b" HTTP/1.1\r\n\r\n"), ok)
        for path in ["/mnt/sda1/tessora.token", "/var/tessora.log"]:
            self.assertNotEqual(dev.run("ls " + path)[0], 0, path)
        console = dev.check("cat " + CONSOLE)
        self.assertIsNone(REFUSED.search(console), console)
        self.assertEqual(dev.run("pidof pelluxd")[0], 0, "pelluxd ended")

    def probe(self, *args):
        if self.probe_built is None:
            self.skipTest("no ARM confine_probe in " + devicevm.build_dir())
        dev = self.dev
        dev.check("mkdir -p /tmp/allowed /tmp/outside")
        status, out = dev.run("%s /tmp/allowed %s" % (PROBE, " ".join(args)))
        self.assertRegex(out.split("\n", 1)[0], FULL, out)
        return status, out

    def test_probe_is_refused_each_forbidden_call(self):
        cases = [
            (["execve"], {"execve"}),
            # musl blocks signals before it forks: that call is refused first.
            (["fork"], {"fork", "clone", "clone3", "rt_sigprocmask"}),
            (["ptrace"], {"ptrace"}),
            (["connect", "80"], {"connect"}),
            (["sendto", "53"], {"sendto"}),
        ]
        for args, names in cases:
            with self.subTest(action=args[0]):
                status, out = self.probe(*args)
                self.assertEqual(status, 159, out)
                refused = REFUSED.search(out)
                self.assertIsNotNone(refused, out)
                self.assertIn(refused.group(1), names)

    def test_probe_writes_only_below_its_directory(self):
        cases = [
            (["write", "/tmp/allowed/f"], "write: allowed"),
            (["rename", "/tmp/allowed/f", "/tmp/allowed/g"], "rename: allowed"),
            (["remove", "/tmp/allowed/g"], "remove: allowed"),
            (["write", "/tmp/outside/f"], "write: refused (Permission denied)"),
            (["write", "/mnt/sda1/www/index.html"], "write: refused (Permission denied)"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                status, out = self.probe(*args)
                self.assertEqual((status, out.split("\n")[1]), (0, expected), out)
        self.assertNotEqual(self.dev.run("ls /tmp/outside/f")[0], 0)


if __name__ == "__main__":
    unittest.main()
