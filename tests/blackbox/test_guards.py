"""The Host check and the cross-origin check at the HTTP level: which Host,
Sec-Fetch-Site, Origin, Referer and User-Agent values pass, the exact
refusals and console lines, that a refused request changes nothing, and the
two settings (PELLUXD_ALLOWED_HOSTS, PELLUXD_ORIGIN_CHECK)."""
import re
import unittest

import pellux
from pellux import bare_request  # each case names its own Host lines, if any

KEY, SECRET = "ck-guard1", "cs-guard2"
CONSUMER = pellux.consumer_body(KEY, SECRET)
STORED = b"st-71c2 ss-0b8d"
LOG = b"\n <time: 1700000000> kept"
PAGE = pellux.DeviceFiles.PAGE
HELLO = pellux.DeviceFiles.HELLO
HOST_REFUSED = pellux.not_found_header("Host not allowed !!")
CROSS_SITE = pellux.not_found_header("Cross-site request refused !!")
OK_EMPTY = pellux.ok_header(0)
PAGE_ANSWER = pellux.ok_header(len(PAGE)) + PAGE
_BODY = CONSUMER + b"&fake&fake&" + STORED.replace(b" ", b"&")
TOKENS = pellux.ok_header(len(_BODY)) + _BODY
BROWSER_UA = pellux.CHROMIUM_UA
CONNECTION = re.compile(rb" I got a connection from \(127\.0\.0\.1 , \d+\)\n")
ROUTES = {"get_token": 0, "post_token": 1, "get_page": 2, "rm_token": 3, "get_ip": 4,
          "print_log": 5}


def refusal_console(route, reason):
    """One refused request's console, after its connection line."""
    return (b"[tessora] handle request!\n[tessora] request type: %d \n"
            b"[tessora]Handle request:  GET /!!\n[tessora]Refused %s from 127.0.0.1: %s\n"
            % (ROUTES[route], route.encode(), reason.encode()))


class Device(pellux.DeviceFiles):
    """The device's files; the token file holds STORED and the log LOG."""

    def __init__(self, test):
        super().__init__(test, KEY, SECRET)
        self.reset()

    def reset(self):
        self.write_token(STORED)
        with open(self.log_file, "wb") as f:
            f.write(LOG)

    def server(self, **settings):
        return pellux.Server(root=self.root, env=self.env(**settings))

    def state(self):
        return self.token(), pellux.read_file(self.log_file)


class HostCheck(unittest.TestCase):
    # get_page is guarded by the Host check alone: its answer shows the verdict.
    ACCEPTED = [
        "127.0.0.1", "127.0.0.1:8080", "192.168.1.1", "0.0.0.0", "255.255.255.255",
        "10.0.0.1:65535",
        "[::1]", "[::1]:8080", "[fe80::1]", "[2001:db8::1]:80",
        "localhost", "LOCALHOST", "localhost:8080",
        "x.localhost", "a.b.localhost", "Dev.LocalHost",
        "nas", "NAS:80", "my-device", "evillocal",
        "device.local", "Device.LOCAL", "device.local.", "device.local.:8080", "a.b.local",
        "printer.home.arpa", "x.home.arpa:8080", "nas.internal", "NAS.Internal.",
        " 127.0.0.1", "device.local ", "\t device.local:8080 \t",
    ]
    REFUSED = [
        "attacker.example", "attacker.example:8080", "ATTACKER.EXAMPLE",
        "localhost.attacker.example", "x.local.attacker.example", "x.localhost.attacker.example",
        "device.local.attacker.example:8080", "x.internal.attacker.example",
        "x.evillocal", "x.nothome.arpa", "x.local-host", "localhostx.example",
        "0x7f.1", "127.1", "010.0.0.1", "127.0.0.01", "256.0.0.1", "1.2.3.4.5", "1.2.3.",
        "nas.example.net", "example.net",
        # A single label with a trailing dot: only public DNS answers it.
        "nas.", "ai.", "com.:8080", "xn--p1ai.", "localhost.", "localhost.:8080",
        "", " ",
        "127.0.0.1:80a", "localhost:x", "device.local:port",
    ]

    def test_host_values(self):
        device = Device(self)
        with device.server() as s:
            for host in self.ACCEPTED:
                with self.subTest(host=host):
                    self.assertEqual(s.raw(bare_request("/?get_page=index.html", "Host: " + host)),
                                     PAGE_ANSWER)
            for host in self.REFUSED:
                with self.subTest(host=host):
                    self.assertEqual(s.raw(bare_request("/?get_page=index.html", "Host: " + host)),
                                     HOST_REFUSED)
            out = s.wait_requests(len(self.ACCEPTED) + len(self.REFUSED))
        self.assertEqual(out.count(b"Refused get_page from 127.0.0.1: host not allowed\n"),
                         len(self.REFUSED))

    def test_host_lines(self):
        cases = [
            # (header lines, answered)
            ([], PAGE_ANSWER),  # not a browser
            (["host: 127.0.0.1"], PAGE_ANSWER),
            (["HOST: attacker.example"], HOST_REFUSED),
            (["Host:127.0.0.1"], PAGE_ANSWER),
            (["Host: 127.0.0.1", "Host: 127.0.0.1"], HOST_REFUSED),
            (["Host: 127.0.0.1", "host: device.local"], HOST_REFUSED),
            (["Host: attacker.example", "Host: 127.0.0.1"], HOST_REFUSED),
            # Only a header named exactly Host counts.
            (["X-Forwarded-Host: attacker.example", "Host: 127.0.0.1"], PAGE_ANSWER),
            (["Hostname: attacker.example"], PAGE_ANSWER),
            (["X-Host: attacker.example", "Hosts: attacker.example"], PAGE_ANSWER),
            (["Referer: http://x/?Host: attacker.example", "Host: 127.0.0.1"], PAGE_ANSWER),
        ]
        device = Device(self)
        with device.server() as s:
            for lines, answer in cases:
                with self.subTest(lines=lines):
                    self.assertEqual(s.raw(bare_request("/?get_page=index.html", *lines)), answer)
            # The Host line may be the last one of a header at the size limit.
            size = len(bare_request("/?get_page=index.html", "X-Pad: ", "Host: attacker.example"))
            head = bare_request("/?get_page=index.html", "X-Pad: " + "p" * (4095 - size),
                           "Host: attacker.example")
            self.assertEqual(len(head), 4095)
            self.assertEqual(s.raw(head), HOST_REFUSED)

    def test_every_endpoint_is_checked_static_files_are_not(self):
        device = Device(self)
        bad = "Host: attacker.example:8080"
        with device.server() as s:
            for count, (route, target) in enumerate([("get_token", "/?get_token"),
                                  ("post_token", "/?post_token=2&token=t-evil&secret=s-evil"),
                                  ("post_token", "/?post_token"),
                                  ("get_page", "/?get_page=index.html"),
                                  ("rm_token", "/?rm_token"), ("get_ip", "/?get_ip"),
                                  ("print_log", "/?print_log=1&htmlLog=CLEAN"),
                                  ("print_log", "/?print_log=1&htmlLog=evil")], 1):
                with self.subTest(target=target):
                    self.assertEqual(s.raw(bare_request(target, bad, "User-Agent: curl/8.0")),
                                     HOST_REFUSED)
                    out = s.wait_requests(count)
                    last = CONNECTION.split(out)[-1]
                    self.assertEqual(last, refusal_console(route, "host not allowed"))
            self.assertEqual(device.state(), (STORED, LOG))
            self.assertEqual(s.raw(bare_request("/hello.txt", bad)), pellux.file_header(len(HELLO), "text/plain") + HELLO)
            self.assertEqual(s.raw(bare_request("/nothing.txt", bad)),
                             pellux.not_found_header("FILE NOT FOUND!"))
            out = s.wait_requests(10)
        for secret in (KEY, SECRET, "st-71c2", "ss-0b8d", "t-evil", "s-evil", "attacker"):
            self.assertNotIn(secret.encode(), out)

    def test_allowed_hosts_setting(self):
        cases = [
            # (PELLUXD_ALLOWED_HOSTS, accepted, refused)
            ("nas.example.net", ["nas.example.net", "NAS.Example.Net.:8080", "127.0.0.1",
                                 "device.local", "nas"],
             ["x.nas.example.net", "other.example.net", "example.net", "nas.example.net.evil"]),
            ("NAS.example.net.", ["nas.example.net"], ["example.net"]),
            ("*.example.net", ["a.example.net", "b.a.example.net", "A.Example.NET:80"],
             ["example.net", "aexample.net", "example.net.attacker.example", "attacker.example"]),
            ("box.lan,*.corp.example", ["box.lan", "x.corp.example"],
             ["corp.example", "box.lan.example"]),
            (",".join("h%d.example" % i for i in range(16)), ["h0.example", "h15.example"],
             ["h16.example"]),
            ("*", ["attacker.example", "0x7f.1", "localhost.attacker.example"], []),
        ]
        device = Device(self)
        for setting, accepted, refused in cases:
            with device.server(PELLUXD_ALLOWED_HOSTS=setting) as s:
                for host, answer in [(h, PAGE_ANSWER) for h in accepted] + \
                                    [(h, HOST_REFUSED) for h in refused]:
                    with self.subTest(setting=setting[:30], host=host):
                        self.assertEqual(s.raw(bare_request("/?get_page=index.html", "Host: " + host)),
                                         answer)


class CrossOriginCheck(unittest.TestCase):
    HOST = "device.local:8080"
    # (header lines besides Host, passes)
    CASES = [
        # (a) Sec-Fetch-Site decides when present.
        (["Sec-Fetch-Site: same-origin"], True),
        (["Sec-Fetch-Site: none"], True),
        (["sec-fetch-site: same-origin", "User-Agent: " + BROWSER_UA], True),
        (["Sec-Fetch-Site: same-site"], False),
        (["Sec-Fetch-Site: cross-site"], False),
        (["SEC-FETCH-SITE: cross-site"], False),
        (["Sec-Fetch-Site: "], False),
        (["Sec-Fetch-Site: same-origin-ish"], False),
        (["Sec-Fetch-Site: same-origin", "Origin: http://attacker.example"], True),
        (["Sec-Fetch-Site: cross-site", "Origin: http://device.local:8080",
          "Referer: http://device.local:8080/"], False),
        # (b) else Origin: exactly http:// and the Host value.
        (["Origin: http://device.local:8080"], True),
        (["origin: http://device.local:8080", "Referer: http://attacker.example/"], True),
        (["Origin: http://device.local"], False),
        (["Origin: http://device.local:8081"], False),
        (["Origin: https://device.local:8080"], False),
        (["Origin: http://device.local:8080/"], False),
        (["Origin: http://device.local:80800"], False),
        (["Origin: null"], False),
        (["Origin: http://attacker.example"], False),
        (["Origin: http://attacker.example", "Referer: http://device.local:8080/"], False),
        # (c) else Referer: http:// and the Host value, then '/'.
        (["Referer: http://device.local:8080/"], True),
        (["Referer: http://device.local:8080/?get_page=index.html", "User-Agent: " + BROWSER_UA],
         True),
        (["REFERER: http://device.local:8080/x"], True),
        (["Referer: http://device.local:8080"], False),
        (["Referer: http://device.local:80800/"], False),
        (["Referer: http://device.local:8080.attacker.example/"], False),
        (["Referer: http://device.local:8080@attacker.example/"], False),
        (["Referer: https://device.local:8080/"], False),
        (["Referer: http://attacker.example/?http://device.local:8080/"], False),
        (["Referer: "], False),
        # (d) else a browser's User-Agent is refused, anything else passes.
        (["User-Agent: " + BROWSER_UA], False),
        (["User-Agent: Mozilla/4.0 (compatible; MSIE 6.0)"], False),
        (["User-Agent: curl/8.5.0"], True),
        (["User-Agent: Python-urllib/3.11"], True),
        (["User-Agent: Wget/1.21"], True),
        ([], True),
    ]

    def test_header_combinations_on_get_token(self):
        device = Device(self)
        with device.server() as s:
            for lines, passes in self.CASES:
                with self.subTest(lines=lines):
                    answer = s.raw(bare_request("/?get_token", "Host: " + self.HOST, *lines))
                    self.assertEqual(answer, TOKENS if passes else CROSS_SITE)
            out = s.wait_requests(len(self.CASES))
        refused = sum(1 for _, passes in self.CASES if not passes)
        self.assertEqual(out.count(b"[tessora]Refused get_token from 127.0.0.1: cross-site request\n"),
                         refused)
        self.assertEqual(out.count(b"Refused"), refused)

    def test_origin_without_host(self):
        # Nothing to compare the Origin with: not the device's own page.
        device = Device(self)
        with device.server() as s:
            self.assertEqual(s.raw(bare_request("/?get_token", "Origin: http://device.local:8080")),
                             CROSS_SITE)
            self.assertEqual(s.raw(bare_request("/?get_token", "User-Agent: curl/8.5.0")), TOKENS)

    def test_guarded_endpoints_refuse_and_change_nothing(self):
        forged = ["Host: 192.168.1.1", "Origin: http://attacker.example",
                  "User-Agent: " + BROWSER_UA]
        cases = [("get_token", "/?get_token"),
                 ("post_token", "/?post_token=2&token=t-evil&secret=s-evil"),
                 ("post_token", "/?post_token=1&token=t-evil&secret=s-evil"),
                 ("post_token", "/?post_token"),
                 ("rm_token", "/?rm_token"),
                 ("print_log", "/?print_log=1&htmlLog=CLEAN"),
                 ("print_log", "/?print_log=1&htmlLog=evil")]
        device = Device(self)
        with device.server() as s:
            for count, (route, target) in enumerate(cases, 1):
                with self.subTest(target=target):
                    self.assertEqual(s.raw(bare_request(target, *forged)), CROSS_SITE)
                    out = s.wait_requests(count)
                    self.assertEqual(CONNECTION.split(out)[-1],
                                     refusal_console(route, "cross-site request"))
                    self.assertEqual(device.state(), (STORED, LOG))
            # The temporary pair of type 1 was not taken either.
            self.assertEqual(s.raw(bare_request("/?get_token")), TOKENS)
            # get_page, get_ip and static files have no cross-origin check.
            self.assertEqual(s.raw(bare_request("/?get_page=index.html", *forged)), PAGE_ANSWER)
            self.assertEqual(pellux.parse(s.raw(bare_request("/?get_ip", *forged)))[0],
                             "HTTP/1.1 200 OK")
            self.assertEqual(s.raw(bare_request("/hello.txt", *forged)),
                             pellux.file_header(len(HELLO), "text/plain") + HELLO)
            out = s.wait_requests(len(cases) + 4)
            self.assertEqual(s.stderr(), b"")
        self.assertEqual(out.count(b"Refused"), len(cases))
        for secret in (KEY, SECRET, "st-71c2", "ss-0b8d", "t-evil", "s-evil", "attacker", "evil"):
            self.assertNotIn(secret.encode(), out)

    def test_own_page_requests_get_the_usual_answers(self):
        # As the client's page sends them: from a LAN address (no
        # Sec-Fetch-*, a Referer of its own page) and from 127.0.0.1.
        for host, lines in [("192.168.1.1:8080", ["Referer: http://192.168.1.1:8080/?get_page=index.html"]),
                            ("127.0.0.1:8080", ["Sec-Fetch-Site: same-origin",
                                                "Referer: http://127.0.0.1:8080/?get_page=index.html"])]:
            device = Device(self)
            with self.subTest(host=host), device.server() as s:
                own = ["Host: " + host, "User-Agent: " + BROWSER_UA] + lines

                def ask(target):
                    return s.raw(bare_request(target, *own))
                self.assertEqual(ask("/?get_token=1"), TOKENS)
                self.assertEqual(ask("/?post_token=1&token=tT&secret=tS"), OK_EMPTY)
                self.assertEqual(ask("/?post_token=2&token=aT&secret=aS"), OK_EMPTY)
                self.assertEqual(device.state()[0], b"aT aS")
                body = CONSUMER + b"&fake&fake&aT&aS"
                self.assertEqual(ask("/?get_token=1"), pellux.ok_header(len(body)) + body)
                self.assertEqual(ask("/?print_log=1&htmlLog=hi"), OK_EMPTY)
                self.assertTrue(device.state()[1].startswith(LOG + b"\n <time: "))
                self.assertTrue(device.state()[1].endswith(b"> hi"))
                self.assertEqual(ask("/?print_log=1&htmlLog=CLEAN"), OK_EMPTY)
                self.assertEqual(ask("/?rm_token=1"), OK_EMPTY)
                self.assertEqual(device.state(), (None, None))
                self.assertEqual(ask("/?get_page=index.html&not_approved=1"),
                                 pellux.not_found_header("User not approved !!"))
                self.assertEqual(ask("/?post_token"), b"")
                out = s.wait_requests(9)
            self.assertNotIn(b"Refused", out)

    def test_origin_check_off(self):
        device = Device(self)
        with device.server(PELLUXD_ORIGIN_CHECK="off") as s:
            forged = ["Host: 127.0.0.1", "Sec-Fetch-Site: cross-site", "Origin: null",
                      "User-Agent: " + BROWSER_UA]
            self.assertEqual(s.raw(bare_request("/?get_token", *forged)), TOKENS)
            # The Host check stays.
            self.assertEqual(s.raw(bare_request("/?get_token", "Host: attacker.example")), HOST_REFUSED)
        with device.server(PELLUXD_ORIGIN_CHECK="on") as s:
            self.assertEqual(s.raw(bare_request("/?get_token", "Origin: null")), CROSS_SITE)


class Order(unittest.TestCase):
    def test_credential_clients_then_host_then_origin(self):
        device = Device(self)
        bad_host, bad_origin = "Host: attacker.example", "Origin: http://attacker.example"
        with device.server(PELLUXD_CREDENTIAL_CLIENTS="10.0.0.0/8") as s:
            self.assertEqual(s.raw(bare_request("/?get_token", bad_host, bad_origin)),
                             pellux.not_found_header("Client not allowed !!"))
            # print_log has no credential-client check.
            self.assertEqual(s.raw(bare_request("/?print_log=1&htmlLog=x", bad_host, bad_origin)),
                             HOST_REFUSED)
        with device.server() as s:
            self.assertEqual(s.raw(bare_request("/?get_token", bad_host, bad_origin)), HOST_REFUSED)
            out = s.wait_requests(1)
        self.assertIn(b"[tessora]Refused get_token from 127.0.0.1: host not allowed\n", out)
        self.assertEqual(device.state(), (STORED, LOG))


if __name__ == "__main__":
    unittest.main()
