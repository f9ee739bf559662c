"""Where pelluxd listens (PELLUXD_LISTEN_ADDRESS) and which clients may use
get_token, post_token and rm_token (PELLUXD_CREDENTIAL_CLIENTS).

The namespace tests build a device with a LAN and a WAN side, each with a
client namespace of its own; they need root and are skipped otherwise."""
import errno
import os
import tempfile
import unittest

import pellux
from netns import NamespacedServer, ask, ip, namespace

KEY, SECRET = "ck-5d1e", "cs-9f2e"
KEYS = {"PELLUXD_CONSUMER_KEY": KEY, "PELLUXD_CONSUMER_SECRET": SECRET}
CONSUMER = pellux.consumer_body(KEY, SECRET)
REFUSED = pellux.not_found_header("Client not allowed !!")
OK_EMPTY = pellux.ok_header(0)
HELLO = pellux.DeviceFiles.HELLO
PAGE = pellux.DeviceFiles.PAGE


def token_answer(suffix=b""):
    body = CONSUMER + suffix
    return pellux.ok_header(len(body)) + body


def refused_line(route, address):
    return b"[tessora]Refused %s from %s: not a credential client\n" % (route.encode(),
                                                                        address.encode())


class ListenAddress(unittest.TestCase):
    def test_an_address_the_device_does_not_have_fails_to_bind(self):
        with tempfile.TemporaryDirectory(prefix="pelluxd-") as root:
            status, out, err = pellux.run_once(
                root, pellux.free_port(), env=dict(KEYS, PELLUXD_LISTEN_ADDRESS="192.0.2.1"))
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, b"Unable to bind: " + pellux.strerror(errno.EADDRNOTAVAIL) + b"\n")


class CredentialClientsOnLoopback(unittest.TestCase):
    """The client is 127.0.0.1; the list decides whether that is inside."""

    def test_client_outside_the_list_gets_no_credential_and_changes_nothing(self):
        files = pellux.DeviceFiles(self, KEY, SECRET)
        files.write_token(b"at-71c2 as-0b8d")
        requests = [
            "/?get_token",
            "/?post_token=1&token=t-new&secret=s-new",
            "/?post_token=2&token=t-new&secret=s-new",
            "/?post_token",  # would otherwise get no answer at all
            "/?rm_token",
            "/hello.txt?x=get_token",  # routed by its key wherever it stands
        ]
        routes = ["get_token", "post_token", "post_token", "post_token", "rm_token", "get_token"]
        with pellux.Server(root=files.root,
                           env=files.env(PELLUXD_CREDENTIAL_CLIENTS="10.0.0.0/8,127.0.0.2/32")) as s:
            for target in requests:
                with self.subTest(target=target):
                    self.assertEqual(s.raw(pellux.request(target)), REFUSED)
            self.assertEqual(files.token(), b"at-71c2 as-0b8d")

            # Everything else answers as it always does.
            self.assertEqual(s.raw(pellux.request("/hello.txt")), pellux.file_header(len(HELLO), "text/plain") + HELLO)
            self.assertEqual(s.raw(pellux.request("/?print_log=1&htmlLog=hi")), OK_EMPTY)
            status, _, _ = pellux.parse(s.raw(pellux.request("/?get_ip")))
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(s.raw(pellux.request("/?get_page=index.html")),
                             pellux.ok_header(len(PAGE)) + PAGE)
            self.assertEqual(s.raw(pellux.request("/?get_page=index.html&not_approved=1")),
                             pellux.not_found_header("User not approved !!"))
            out = s.wait_requests(len(requests) + 5)

        refusals = [line + b"\n" for line in out.split(b"\n") if b"Refused" in line]
        self.assertEqual(refusals, [refused_line(r, "127.0.0.1") for r in routes])
        self.assertNotIn(b"Handle get_token", out)
        self.assertNotIn(b"Handle post_token", out)
        for secret in (SECRET, KEY, "at-71c2", "as-0b8d", "t-new", "s-new"):
            self.assertNotIn(secret.encode(), out)

    def test_client_inside_the_list_gets_the_usual_answers(self):
        files = pellux.DeviceFiles(self, KEY, SECRET)
        files.write_token(b"at-71c2 as-0b8d")
        with pellux.Server(root=files.root,
                           env=files.env(PELLUXD_CREDENTIAL_CLIENTS="10.0.0.0/8,127.0.0.1/32")) as s:
            self.assertEqual(s.raw(pellux.request("/?get_token")),
                             token_answer(b"&fake&fake&at-71c2&as-0b8d"))
            self.assertEqual(s.raw(pellux.request("/?post_token=2&token=t-new&secret=s-new")), OK_EMPTY)
            self.assertEqual(files.token(), b"t-new s-new")
            self.assertEqual(s.raw(pellux.request("/?rm_token")), OK_EMPTY)
            self.assertIsNone(files.token())
            out = s.wait_requests(3)
        self.assertNotIn(b"Refused", out)


LAN_DEVICE, LAN_CLIENT = "192.168.50.1", "192.168.50.2"
WAN_DEVICE, WAN_CLIENT = "203.0.113.1", "203.0.113.2"


@unittest.skipUnless(pellux.is_root(), "network namespaces need root")
class DeviceWithWan(unittest.TestCase):
    counter = 0

    def setUp(self):
        DeviceWithWan.counter += 1
        tag = "%d-%d" % (os.getpid(), DeviceWithWan.counter)
        self.dev, self.lan, self.wan = ("pelluxd-x%s-%s" % (role, tag) for role in "dlw")
        for ns in (self.dev, self.lan, self.wan):
            namespace(self, ns)
        self.link(self.lan, "lan", LAN_DEVICE, LAN_CLIENT)
        self.link(self.wan, "wan", WAN_DEVICE, WAN_CLIENT)
        # A host on the WAN segment that sends the LAN's addresses to the
        # device: binding to the LAN address alone does not keep it out.
        ip("-n", self.wan, "route", "add", "192.168.50.0/24", "via", WAN_DEVICE)
        self.files = pellux.DeviceFiles(self, KEY, SECRET)

    def link(self, client_ns, name, device_address, client_address):
        ip("-n", self.dev, "link", "add", name + "0", "type", "veth",
           "peer", "name", name + "1", "netns", client_ns)
        ip("-n", self.dev, "addr", "add", device_address + "/24", "dev", name + "0")
        ip("-n", client_ns, "addr", "add", client_address + "/24", "dev", name + "1")
        ip("-n", self.dev, "link", "set", name + "0", "up")
        ip("-n", client_ns, "link", "set", name + "1", "up")

    def server(self, **settings):
        return NamespacedServer(self.dev, root=self.files.root, env=self.files.env(**settings))

    def ask(self, ns, address, port, target):
        """The raw answer, or None when nothing listens at the address."""
        return ask(ns, address, port, pellux.request(target))

    def test_listener_answers_only_on_its_address(self):
        served = pellux.file_header(len(HELLO), "text/plain") + HELLO
        namespaces = {"device": self.dev, "lan": self.lan, "wan": self.wan}
        cases = [
            # (PELLUXD_LISTEN_ADDRESS, [(client, address asked, answered)])
            (None, [("lan", LAN_DEVICE, True), ("wan", WAN_DEVICE, True),
                    ("device", "127.0.0.1", True)]),
            (LAN_DEVICE, [("lan", LAN_DEVICE, True), ("wan", WAN_DEVICE, False),
                          ("device", "127.0.0.1", False)]),
            ("127.0.0.1", [("device", "127.0.0.1", True), ("lan", LAN_DEVICE, False),
                           ("wan", WAN_DEVICE, False)]),
        ]
        for listen, asks in cases:
            settings = {"PELLUXD_LISTEN_ADDRESS": listen} if listen else {}
            with self.server(**settings) as s:
                for client, address, answered in asks:
                    with self.subTest(listen=listen, client=client, address=address):
                        answer = self.ask(namespaces[client], address, s.port, "/hello.txt")
                        self.assertEqual(answer, served if answered else None)

    def test_wan_client_gets_no_credential_lan_client_the_usual_answers(self):
        # pelluxd(8) EXAMPLES: a router with a WAN interface, on this test's networks.
        self.files.write_token(b"at-71c2 as-0b8d")
        with self.server(PELLUXD_LISTEN_ADDRESS=LAN_DEVICE,
                         PELLUXD_CREDENTIAL_CLIENTS="192.168.50.0/24") as s:
            def wan(target):
                return self.ask(self.wan, LAN_DEVICE, s.port, target)

            def lan(target):
                return self.ask(self.lan, LAN_DEVICE, s.port, target)

            self.assertEqual(wan("/hello.txt"), pellux.file_header(len(HELLO), "text/plain") + HELLO)
            for target in ["/?get_token", "/?post_token=2&token=t-evil&secret=s-evil",
                           "/?rm_token"]:
                with self.subTest(target=target):
                    self.assertEqual(wan(target), REFUSED)
                    self.assertEqual(self.files.token(), b"at-71c2 as-0b8d")

            self.assertEqual(lan("/?get_token"), token_answer(b"&fake&fake&at-71c2&as-0b8d"))
            self.assertEqual(lan("/?post_token=2&token=t-new&secret=s-new"), OK_EMPTY)
            self.assertEqual(self.files.token(), b"t-new s-new")
            self.assertEqual(lan("/?rm_token"), OK_EMPTY)
            self.assertIsNone(self.files.token())
            out = s.wait_requests(7)

        self.assertIn(refused_line("get_token", WAN_CLIENT), out)
        self.assertIn(refused_line("post_token", WAN_CLIENT), out)
        self.assertIn(refused_line("rm_token", WAN_CLIENT), out)
        self.assertEqual(out.count(b"Refused"), 3)
        for secret in (SECRET, KEY, "at-71c2", "as-0b8d", "t-new", "s-new", "t-evil", "s-evil"):
            self.assertNotIn(secret.encode(), out)


if __name__ == "__main__":
    unittest.main()
