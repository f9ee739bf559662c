"""pelluxd on the emulated device: started by BusyBox init through
/etc/init.d/S90pelluxd, default paths, the pair on the disk behind the
/var/tessora.token link, answered over the forwarded port."""
import os
import re
import tempfile
import unittest

import devicevm
from devicevm import pellux

KEY = devicevm.SETTINGS["PELLUXD_CONSUMER_KEY"]
SECRET = devicevm.SETTINGS["PELLUXD_CONSUMER_SECRET"]
CONSOLE = devicevm.SETTINGS["PELLUXD_CONSOLE"]
INIT = "/etc/init.d/S90pelluxd"
CONSUMER = pellux.consumer_body(KEY, SECRET).decode()


def artefact(name):
    where = os.environ.get("PELLUXD_DEVICE_ARTEFACTS")
    return os.path.join(where, name) if where else None


class OnTheDevice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = devicevm.shared_board()

    def get(self, target):
        status, headers, body = self.dev.get(target)
        return status, body

    def pid(self):
        status, out = self.dev.run(INIT + " status")
        self.assertEqual(status, 0, out)
        return int(re.fullmatch(r"pelluxd running \(pid (\d+)\)\n", out).group(1))

    def test_init_script_start_status_stop_restart(self):
        first = self.pid()
        # Started by init with the compiled-in paths and the file's settings only.
        env = self.dev.check("tr '\\0' '\\n' </proc/%d/environ" % first)
        self.assertNotRegex(env, r"PELLUXD_(APP_DIR|TOKEN_FILE|LOG_FILE|DOCROOT|PORT|CONSOLE)=")
        self.assertIn("PELLUXD_CONSUMER_KEY=" + KEY, env)

        self.assertEqual(self.dev.run(INIT + " stop"), (0, "pelluxd: stopped\n"))
        self.assertEqual(self.dev.run(INIT + " status"), (3, "pelluxd not running\n"))
        self.assertEqual(self.dev.run(INIT + " stop"), (0, "pelluxd: not running\n"))
        self.assertIsNone(self.get("/index.html")[0])

        status, out = self.dev.run(INIT + " start")
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"^pelluxd: started \(pid \d+\)\n$")
        self.assertEqual(self.dev.run(INIT + " start")[0], 0)  # already running: says so
        second = self.pid()
        self.assertNotEqual(first, second)

        status, out = self.dev.run(INIT + " restart")
        self.assertEqual(status, 0, out)
        self.assertNotEqual(self.pid(), second)
        self.assertEqual(self.get("/index.html")[0], "HTTP/1.1 200 OK")

    def test_init_script_refuses_a_settings_file_others_can_touch(self):
        cases = [
            ("chmod 640", "open to group or others"),
            ("chmod 604", "open to group or others"),
            ("chown 1:0", "must belong to root"),
        ]
        self.dev.check(INIT + " stop")
        try:
            for change, message in cases:
                with self.subTest(change):
                    self.dev.check("%s /etc/pelluxd.env" % change)
                    status, out = self.dev.run(INIT + " start")
                    self.dev.check("chmod 600 /etc/pelluxd.env && chown 0:0 /etc/pelluxd.env")
                    self.assertEqual(status, 1, out)
                    self.assertIn(message, out)
                    self.assertEqual(self.dev.run(INIT + " status")[0], 3)
        finally:
            self.dev.check("chmod 600 /etc/pelluxd.env && chown 0:0 /etc/pelluxd.env")
            self.dev.check(INIT + " start")

    def test_static_files(self):
        with open(os.path.join(devicevm.REPO, "sample", "www", "index.html"), "rb") as f:
            page = f.read()
        response = self.dev.raw(b"GET /index.html?x=1 HTTP/1.1\r\n\r\n")
        self.assertEqual(response,
                         pellux.file_header_as_sent(response, len(page), " text/html") + page)
        self.assertEqual(self.dev.get("/style.css")[1]["Content-Type"], " text/css;charset=utf-8")
        self.assertEqual(self.get("/no-such-file"), ("HTTP/1.1 404 NOT FOUND FILE NOT FOUND!", b""))

    def test_six_endpoints_with_the_default_paths(self):
        self.assertEqual(self.get("/?get_token=1"), ("HTTP/1.1 200 OK", CONSUMER.encode()))
        self.assertEqual(self.get("/?post_token=1&token=tmpT&secret=tmpS")[0], "HTTP/1.1 200 OK")
        self.assertEqual(self.get("/?get_token=1")[1], (CONSUMER + "&tmpT&tmpS").encode())
        self.assertEqual(self.get("/?post_token=2&token=accT&secret=accS")[0], "HTTP/1.1 200 OK")
        # The link in RAM stays; the file behind it on the disk holds the pair.
        self.assertEqual(self.dev.check("readlink /var/tessora.token"), "/mnt/sda1/tessora.token\n")
        self.assertEqual(self.dev.check("cat /mnt/sda1/tessora.token"), "accT accS")
        self.assertRegex(self.dev.check("ls -l /mnt/sda1/tessora.token"), r"^-rw------- ")
        self.assertEqual(self.get("/?get_token=1")[1],
                         (CONSUMER + "&fake&fake&accT&accS").encode())

        with open(os.path.join(devicevm.REPO, "sample", "app", "index.html"), "rb") as f:
            self.assertEqual(self.get("/?get_page=index.html"), ("HTTP/1.1 200 OK", f.read()))
        self.assertEqual(self.get("/?get_page=index.html&not_approved=1"),
                         ("HTTP/1.1 404 NOT FOUND User not approved !!", b""))

        self.assertEqual(self.get("/?print_log=1&htmlLog=on-device")[0], "HTTP/1.1 200 OK")
        self.assertRegex(self.dev.check("cat /var/tessora.log"), r"^\n <time: \d+> on-device$")
        self.assertEqual(self.dev.check("df /var | tail -n 1 | cut -d ' ' -f 1"), "tmpfs\n")
        self.get("/?print_log=1&htmlLog=CLEAN")
        self.assertEqual(self.dev.run("test -e /var/tessora.log")[0], 1)

        self.assertEqual(self.get("/?rm_token=1")[0], "HTTP/1.1 200 OK")
        self.assertEqual(self.dev.run("test -e /mnt/sda1/tessora.token")[0], 1)
        self.assertEqual(self.dev.check("readlink /var/tessora.token"), "/mnt/sda1/tessora.token\n")
        self.assertEqual(self.get("/?get_token=1")[1], CONSUMER.encode())

    def test_get_ip_is_the_guest_eth0_address_from_the_arm_kernel(self):
        addr = self.dev.check("ip -4 -o addr show dev eth0")
        self.assertIn(" %s/24 " % devicevm.GUEST_IP, addr)
        self.assertEqual(self.get("/?get_ip=1"), ("HTTP/1.1 200 OK", devicevm.GUEST_IP.encode()))
        self.assertIn("[tessora]Handle getIp: %s" % devicevm.GUEST_IP,
                      self.dev.check("cat " + CONSOLE))

    def test_console_lines_go_where_the_init_script_sends_them(self):
        self.get("/?post_token=1&token=consTok&secret=consSec")
        self.get("/index.html")
        out = self.dev.check("cat " + CONSOLE)
        # The host's connections arrive through the user-mode network's gateway.
        self.assertRegex(out, r" I got a connection from \(10\.0\.2\.2 , \d+\)\n"
                              r"\[tessora\] handle request!\n")
        self.assertIn("[tessora]Handle post_token 1: ****** - ******\n", out)
        self.assertIn("<<<<<<<<<handle normal request : /mnt/sda1/www/index.html>>>>>>>>\n", out)
        for secret in (KEY, SECRET, "consTok", "consSec"):
            self.assertNotIn(secret, out)


class Reboot(unittest.TestCase):
    def test_pair_survives_a_clean_reboot(self):
        for fs in ("ext4", "vfat"):
            with self.subTest(fs), tempfile.TemporaryDirectory(prefix="pelluxd-reboot-") as tmp:
                disk = os.path.join(tmp, "disk.img")
                log = artefact("reboot-%s.console" % fs)
                with devicevm.Device(disk, fs=fs, console_log=log) as dev:
                    dev.get("/?post_token=2&token=keptTok&secret=keptSec")
                    said = dev.shutdown()
                self.assertIn("pelluxd: stopped", said)
                self.assertRegex(said, r"rcK: disk (unmounted|busy, remounted read-only)")
                self.assertEqual(devicevm.read_disk_file(disk, "tessora.token"), b"keptTok keptSec")
                self.assertEqual(devicevm.check_disk(disk, repair=False)[0], 0)
                with devicevm.Device(disk, fs=fs) as dev:
                    self.assertEqual(dev.get("/?get_token=1")[2],
                                     (CONSUMER + "&fake&fake&keptTok&keptSec").encode())


if __name__ == "__main__":
    unittest.main()
