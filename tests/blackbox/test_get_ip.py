"""get_ip inside network namespaces made by the test. The server and the
client both run inside the namespace and talk over its loopback; the veth
addresses only exist to be listed, no traffic is sent to them."""
import os
import unittest

import pellux
from netns import NamespacedServer, ip, namespace


@unittest.skipUnless(pellux.is_root(), "network namespaces need root")
class GetIp(unittest.TestCase):
    counter = 0

    def namespace(self):
        GetIp.counter += 1
        return namespace(self, "pelluxd-ip-%d-%d" % (os.getpid(), GetIp.counter))

    def add_interface(self, ns, name, address):
        """One end of a new veth pair, up, with an IPv4 address. Later pairs
        get higher indexes, so the system lists them later."""
        ip("-n", ns, "link", "add", name, "type", "veth", "peer", "name", name + "p")
        ip("-n", ns, "addr", "add", address + "/24", "dev", name)
        ip("-n", ns, "link", "set", name, "up")
        ip("-n", ns, "link", "set", name + "p", "up")

    def get_ip(self, ns):
        """(raw answer, standard output) of one get_ip in the namespace."""
        with NamespacedServer(ns, env={"PELLUXD_CONSUMER_KEY": "ck",
                                       "PELLUXD_CONSUMER_SECRET": "cs"}) as s:
            answer = s.raw(pellux.request("/?get_ip"))
            out = s.wait_stdout(b"[tessora]get ip = ")
            self.assertEqual(s.stderr(), b"")
        return answer, out

    def test_only_loopback_gives_an_empty_answer(self):
        answer, out = self.get_ip(self.namespace())
        self.assertEqual(answer, pellux.ok_header(0))
        self.assertIn(b"[tessora]get ip = \n", out)
        self.assertNotIn(b"open addr", out)

    def test_last_listed_interface_wins(self):
        # (interfaces in the order they are made, address answered)
        cases = [
            ([("ea", "10.9.8.7"), ("eb", "192.168.100.200")], b"192.168.100.200"),
            ([("ea", "192.168.100.200"), ("eb", "10.9.8.7")], b"10.9.8.7"),
            ([("ea", "172.16.0.1")], b"172.16.0.1"),
        ]
        for interfaces, expected in cases:
            with self.subTest(interfaces=interfaces):
                ns = self.namespace()
                for name, address in interfaces:
                    self.add_interface(ns, name, address)
                answer, out = self.get_ip(ns)
                self.assertEqual(answer, pellux.ok_header(len(expected)) + expected)
                lines = b"".join(b"[tessora]open addr = [%s : %s]\n" % (n.encode(), a.encode())
                                 for n, a in interfaces)
                self.assertIn(lines + b"[tessora]get ip = " + expected + b"\n", out)
                self.assertTrue(out.endswith(b"[tessora]Handle getIp: " + expected), out)

    def test_more_interfaces_than_the_list_holds(self):
        # The 512-byte list holds 16 records of 32 bytes on the 32-bit
        # target, 12 of 40 on x86_64; loopback takes the first. The answer is
        # the last record that fitted, and nothing past the list is read.
        ns = self.namespace()
        addresses = ["10.0.%d.1" % i for i in range(1, 18)]
        for i, address in enumerate(addresses):
            self.add_interface(ns, "e%d" % i, address)
        answer, out = self.get_ip(ns)
        listed = [line for line in out.split(b"\n") if line.startswith(b"[tessora]open addr")]
        self.assertIn(len(listed), (512 // 32 - 1, 512 // 40 - 1), out)
        expected = addresses[len(listed) - 1].encode()
        for i, line in enumerate(listed):
            self.assertEqual(line, b"[tessora]open addr = [e%d : %s]" % (i, addresses[i].encode()))
        self.assertEqual(answer, pellux.ok_header(len(expected)) + expected)

    def test_loopback_alias_counts(self):
        # Only the exact name "lo" is passed over.
        ns = self.namespace()
        ip("-n", ns, "addr", "add", "10.3.3.3/32", "dev", "lo", "label", "lo:1")
        answer, out = self.get_ip(ns)
        self.assertEqual(answer, pellux.ok_header(8) + b"10.3.3.3")
        self.assertIn(b"[tessora]open addr = [lo:1 : 10.3.3.3]\n", out)
        self.assertNotIn(b"[lo : ", out)


if __name__ == "__main__":
    unittest.main()
