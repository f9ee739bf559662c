"""Network namespaces made by a test, and pelluxd and its clients run inside
them. Traffic stays inside the namespaces: a client asks an address of the
namespace it runs in, or of a namespace linked to it by the test."""
import subprocess
import sys

import pellux

# Runs inside a namespace: one exchange, the raw answer out; status 3 when
# nothing listens there.
CLIENT = r"""
import sys
sys.path.insert(0, sys.argv[4])
import pellux
try:
    answer = pellux.exchange(int(sys.argv[2]), sys.argv[3].encode(), 20, address=sys.argv[1])
except ConnectionRefusedError:
    sys.exit(3)
sys.stdout.buffer.write(answer)
"""


def ip(*args, stdin=None):
    """Runs `ip`; its standard output."""
    return subprocess.run(["ip"] + list(args), input=stdin, capture_output=True,
                          check=True, timeout=30).stdout.decode()


def namespace(test, name):
    """A new namespace with loopback up, removed after the test; the test
    is skipped when none can be made."""
    try:
        ip("netns", "add", name)
    except subprocess.CalledProcessError as e:
        test.skipTest("cannot make a network namespace: %s" % e.stderr.decode().strip())
    test.addCleanup(ip, "netns", "del", name)
    ip("-n", name, "link", "set", "lo", "up")
    return name


def ask(ns, address, port, data, timeout=60):
    """The raw answer to `data` sent from inside `ns`, or None when nothing
    listens at the address."""
    done = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", CLIENT,
                           address, str(port), data.decode(), pellux.HERE],
                          capture_output=True, timeout=timeout)
    if done.returncode == 3:
        return None
    if done.returncode != 0:
        raise RuntimeError("client in %s failed: %s" % (ns, done.stderr.decode(errors="replace")))
    return done.stdout


class NamespacedServer(pellux.Server):
    """pelluxd started with `ip netns exec NS` (its listener is looked for
    in the process's own view of the network, the namespace's)."""

    def __init__(self, ns, **kwargs):
        super().__init__(prefix=["ip", "netns", "exec", ns], **kwargs)
        self.ns = ns

    def raw(self, data, timeout=60):
        """One request over the namespace's loopback."""
        return ask(self.ns, "127.0.0.1", self.port, data, timeout)
