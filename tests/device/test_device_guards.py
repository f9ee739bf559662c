"""The Host and cross-origin refusals on the emulated device, through its
forwarded port: exact answers, the pair and the log on the device untouched,
one console line each; and the device's own client still served."""
import unittest

import devicevm
from devicevm import pellux

bare_request = pellux.bare_request  # each case names its own Host lines, if any

KEY = devicevm.SETTINGS["PELLUXD_CONSUMER_KEY"]
SECRET = devicevm.SETTINGS["PELLUXD_CONSUMER_SECRET"]
CONSOLE = devicevm.SETTINGS["PELLUXD_CONSOLE"]
TOKEN_FILE = "/var/tessora.token"
LOG_FILE = "/var/tessora.log"
CONSUMER = pellux.consumer_body(KEY, SECRET)
BROWSER_UA = "User-Agent: " + pellux.CHROMIUM_UA
HOST_REFUSED = pellux.not_found_header("Host not allowed !!")
CROSS_SITE = pellux.not_found_header("Cross-site request refused !!")
# The guest sees every forwarded connection come from user-mode networking's host address.
CLIENT = "10.0.2.2"


class GuardsOnTheDevice(unittest.TestCase):
    def test_refusals_through_the_forwarded_port(self):
        dev = devicevm.shared_board()
        own = ["Host: 127.0.0.1:%d" % dev.port]
        self.assertEqual(dev.raw(bare_request("/?post_token=2&token=dT1&secret=dS1", *own)),
                         pellux.ok_header(0))
        self.assertEqual(dev.raw(bare_request("/?print_log=1&htmlLog=kept", *own)),
                         pellux.ok_header(0))
        pair = dev.check("cat " + TOKEN_FILE)
        log = dev.check("cat " + LOG_FILE)
        self.assertEqual(pair, "dT1 dS1")
        dev.check(": > " + CONSOLE)

        cases = [
            # (target, header lines, answer, route, reason)
            ("/?get_token", ["Host: attacker.example:%d" % dev.port], HOST_REFUSED,
             "get_token", "host not allowed"),
            ("/?rm_token", ["Host: 0x7f.1"], HOST_REFUSED, "rm_token", "host not allowed"),
            ("/?get_token", ["Host: localhost.attacker.example"], HOST_REFUSED,
             "get_token", "host not allowed"),
            ("/?get_token", ["Host: device", "Host: device"], HOST_REFUSED,
             "get_token", "host not allowed"),
            ("/?post_token=2&token=eT&secret=eS",
             own + ["Origin: http://attacker.example", BROWSER_UA], CROSS_SITE,
             "post_token", "cross-site request"),
            ("/?rm_token", own + [BROWSER_UA], CROSS_SITE, "rm_token", "cross-site request"),
            ("/?print_log=1&htmlLog=CLEAN", own + ["Sec-Fetch-Site: cross-site"], CROSS_SITE,
             "print_log", "cross-site request"),
            ("/?get_token", own + ["Referer: http://attacker.example/"], CROSS_SITE,
             "get_token", "cross-site request"),
        ]
        for target, lines, answer, _, _ in cases:
            with self.subTest(target=target, lines=lines):
                self.assertEqual(dev.raw(bare_request(target, *lines)), answer)
        self.assertEqual(dev.check("cat " + TOKEN_FILE), pair)
        self.assertEqual(dev.check("cat " + LOG_FILE), log)

        console = dev.check("cat " + CONSOLE)
        refusals = [line for line in console.split("\n") if "Refused" in line]
        self.assertEqual(refusals, ["[tessora]Refused %s from %s: %s" % (route, CLIENT, reason)
                                    for _, _, _, route, reason in cases])
        for secret in (KEY, SECRET, "dT1", "dS1", "eT", "eS", "attacker"):
            self.assertNotIn(secret, console)

        # The device's own page, as a browser on the LAN sends it, and a script.
        page = own + [BROWSER_UA, "Referer: http://127.0.0.1:%d/?get_page=index.html" % dev.port]
        body = CONSUMER + b"&fake&fake&dT1&dS1"
        self.assertEqual(dev.raw(bare_request("/?get_token=1", *page)),
                         pellux.ok_header(len(body)) + body)
        self.assertEqual(dev.raw(bare_request("/?rm_token", "User-Agent: curl/8.5.0")),
                         pellux.ok_header(0))
        self.assertEqual(dev.run("test -e " + TOKEN_FILE)[0], 1)


if __name__ == "__main__":
    unittest.main()
