"""Network namespaces made by a test, and pelluxd and its clients run inside
them. Traffic stays inside the namespaces: a client asks an address of the
namespace it runs in, or of a namespace linked to it by the test."""
import os
import subprocess
import sys
import time

import pellux

# Runs inside a namespace: one request, the raw answer out; status 3 when
# nothing listens there.
CLIENT = r"""
import socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
except ConnectionRefusedError:
    sys.exit(3)
s.sendall(sys.argv[3].encode())
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.buffer.write(data)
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


def listening_in(pid, port, ns):
    """True once `pid` has entered the namespace `ns` and listens on `port`."""
    try:
        if os.stat("/proc/%d/ns/net" % pid).st_ino != os.stat("/run/netns/" + ns).st_ino:
            return False
        with open("/proc/%d/net/tcp" % pid) as f:
            next(f)
            return any(line.split()[1].endswith(":%04X" % port) and line.split()[3] == "0A"
                       for line in f)
    except (OSError, StopIteration):
        return False


def ask(ns, address, port, data, timeout=60):
    """The raw answer to `data` sent from inside `ns`, or None when nothing
    listens at the address."""
    done = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", CLIENT,
                           address, str(port), data.decode()],
                          capture_output=True, timeout=timeout)
    if done.returncode == 3:
        return None
    if done.returncode != 0:
        raise RuntimeError("client in %s failed: %s" % (ns, done.stderr.decode(errors="replace")))
    return done.stdout


class NamespacedServer(pellux.Server):
    """pelluxd started with `ip netns exec NS`; readiness is read from the
    server process's own view of the namespace."""

    def __init__(self, ns, **kwargs):
        super().__init__(prefix=["ip", "netns", "exec", ns], **kwargs)
        self.ns = ns

    def start(self):
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(self.prefix + pellux.command(self.root, self.port),
                                         env=pellux.env(self.env), stdout=out, stderr=err)
        deadline = time.monotonic() + 30
        while not listening_in(self.proc.pid, self.port, self.ns):
            if self.proc.poll() is not None:
                raise RuntimeError("pelluxd exited: %r %r" % (self.stdout(), self.stderr()))
            if time.monotonic() > deadline:
                raise RuntimeError("pelluxd did not start listening in " + self.ns)
            time.sleep(0.02)
        return self

    def raw(self, data, timeout=60):
        """One request over the namespace's loopback."""
        return ask(self.ns, "127.0.0.1", self.port, data, timeout)
