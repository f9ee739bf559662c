"""get_ip with more addresses than the 512-byte interface list holds.

The list holds 512 / sizeof(struct ifreq) records: 16 on a 32-bit build (32-byte
records), 12 on x86_64 (40-byte records). The answer must be the last non-lo
address among the records the system returned, read with the build's own
record size. Runs in a network namespace made here; needs root.
"""
import os
import shutil
import unittest

import pellux
from netns import NamespacedServer, ip

PAIRS = 10  # 20 veth ends with an address each, plus lo: more than either build holds


def record_size(path):
    """sizeof(struct ifreq) for the binary's ABI, from its ELF class."""
    with open(path, "rb") as f:
        ident = f.read(5)
    if ident[:4] != b"\x7fELF":
        raise ValueError("not an ELF file: %s" % path)
    return 32 if ident[4] == 1 else 40


@unittest.skipUnless(pellux.is_root(), "network namespaces need root")
@unittest.skipUnless(shutil.which("ip"), "needs iproute2")
class RecordsTheSystemReturned(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = "pelluxd-records-%d" % os.getpid()
        ip("netns", "add", cls.ns)
        try:
            lines = ["link set lo up"]
            for k in range(1, PAIRS + 1):
                lines.append("link add pa%d type veth peer name pb%d" % (k, k))
                lines.append("addr add 10.20.%d.1/24 dev pa%d" % (k, k))
                lines.append("addr add 10.21.%d.2/24 dev pb%d" % (k, k))
            ip("-n", cls.ns, "-batch", "-", stdin="\n".join(lines).encode() + b"\n")
        except Exception:
            ip("netns", "del", cls.ns)
            raise

    @classmethod
    def tearDownClass(cls):
        ip("netns", "del", cls.ns)

    def addresses_in_list_order(self):
        """(name, address) of every IPv4 address, in the order the kernel keeps
        devices: by interface index (a veth peer is registered before its twin)."""
        rows = []
        for line in ip("-n", self.ns, "-o", "-4", "addr", "show").splitlines():
            fields = line.split()
            rows.append((int(fields[0].rstrip(":")), fields[1], fields[3].split("/")[0]))
        rows.sort(key=lambda row: row[0])
        return [(name, address) for _, name, address in rows]

    def test_answer_is_the_last_non_lo_record_returned(self):
        capacity = 512 // record_size(pellux.binary())
        listed = self.addresses_in_list_order()
        self.assertEqual(listed[0], ("lo", "127.0.0.1"))
        self.assertGreater(len(listed), capacity, "the list must overflow the buffer")
        returned = [row for row in listed[:capacity] if row[0] != "lo"]

        with NamespacedServer(self.ns) as server:
            response = server.raw(pellux.request("/get_ip", host=None))
            console = server.wait_stdout(b"[tessora]Handle getIp")
        address = returned[-1][1].encode()
        self.assertEqual(response, pellux.ok_header(len(address)) + address)
        walked = b"".join(b"[tessora]open addr = [%s : %s]\n" % (name.encode(), addr.encode())
                          for name, addr in returned)
        self.assertIn(walked + b"[tessora]get ip = " + address + b"\n", console)


if __name__ == "__main__":
    unittest.main()
