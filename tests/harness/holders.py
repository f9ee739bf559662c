"""Clients that try to hold the server, downloads at a set pace, and a
probe that times a legitimate client meanwhile. Used by test_holders.py,
test_turns.py, the device and browser tests and bench/holders.

    with Stream(("127.0.0.1", port), rate=20, payload=PAYLOADS["one byte"]):
        times = probe(("127.0.0.1", port), seconds=15)

As a program, for a client in another network namespace (the browser test):

    python3 holders.py probe HOST PORT SECONDS    prints probe() as JSON
"""
import errno
import hashlib
import json
import resource
import selectors
import socket
import statistics
import sys
import threading
import time

import pellux

GET_IP = pellux.request("/?get_ip", host="device")
GAVE_WAY = b"[tessora] Error! read http request gave way to a waiting connection!\n"
# Time allowed for one probe before it counts as unanswered.
PROBE_TIMEOUT = 60
# What each connection of a Stream sends before it holds.
PAYLOADS = {
    "nothing": b"",
    "one byte": b"G",
    "request line": GET_IP[:-2],  # the blank line never comes
}


def allow_descriptors(wanted=16384):
    """Raises this process's descriptor limit as far as allowed."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


class Stream:
    """New connections at `rate` a second (and `burst` at once at the
    start), each sending `payload` once and then holding: it never sends
    more and keeps its socket open until the server closes it or the stream
    ends. `opened` counts connections made, `closed_by_server` those the
    server closed. With `reads` False a connection never reads either (a
    slow reader's answer stays in the server's hands)."""

    def __init__(self, address, rate, payload, burst=0, rcvbuf=None, reads=True):
        self.address = address
        self.rate = rate
        self.payload = payload
        self.burst = burst
        self.rcvbuf = rcvbuf
        self.reads = reads
        self._silent = []
        self._asked = 0
        self.opened = 0
        self.done = 0  # connections that sent their payload or failed
        self.closed_by_server = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        allow_descriptors()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(30)

    def more(self, count, timeout=30):
        """Opens `count` more connections and waits until each has sent its
        payload (which must not be empty) and the server has taken it."""
        if self.rate or not self.payload:
            raise ValueError("more() counts on a stream at rate 0 that sends")
        self._asked += count
        self.taken(self.burst + self._asked, timeout)

    def taken(self, count, timeout=30):
        """Waits until `count` connections have sent their payload (or
        failed) and the server has taken every one made so far: none waits
        in its queue."""
        if not pellux.wait_until(lambda: self.done >= count and not pellux.untaken(self.address[1]),
                                 timeout):
            raise RuntimeError("the server did not take %d connections within %d s"
                               % (count, timeout))

    def _open(self, selector):
        s = socket.socket()
        if self.rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        s.setblocking(False)
        err = s.connect_ex(self.address)
        if err not in (0, errno.EINPROGRESS):
            s.close()
            self.done += 1
            return
        self.opened += 1
        selector.register(s, selectors.EVENT_WRITE, "connecting")

    def _run(self):
        selector = selectors.DefaultSelector()
        for _ in range(self.burst):
            self._open(selector)
        start = time.monotonic()
        made = 0
        while not self._stop.is_set():
            due = (int((time.monotonic() - start) * self.rate) if self.rate else 0) + self._asked
            while made < due:
                self._open(selector)
                made += 1
            wait = (start + (made + 1) / self.rate - time.monotonic()) if self.rate else 0.1
            for key, events in selector.select(max(0.0, min(wait, 0.1))):
                s = key.fileobj
                if key.data == "connecting":
                    failed = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0
                    if not failed and self.payload:
                        try:
                            s.send(self.payload)
                        except OSError:
                            pass
                    self.done += 1
                    if failed:
                        selector.unregister(s)
                        s.close()
                        continue
                    if self.reads:
                        selector.modify(s, selectors.EVENT_READ, "holding")
                    else:
                        selector.unregister(s)
                        self._silent.append(s)
                    continue
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.closed_by_server += 1
                    selector.unregister(s)
                    s.close()
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        for s in self._silent:
            s.close()
        selector.close()


class Download:
    """Asks for `target` and reads the whole answer at about `rate` bytes a
    second (None: as fast as it comes), keeping the header and a digest of
    the body. Once `ended` is set: `head`, `length` (body bytes) and
    `digest`; `error` if the connection failed rather than closed."""

    def __init__(self, address, target, rate=None, rcvbuf=None, every=0.05):
        self.address = address
        self.request = pellux.request(target, host="device")
        self.rate = rate
        self.rcvbuf = rcvbuf
        self.every = every
        self.head = b""
        self.length = 0
        self.error = None
        self.port = None  # the client's end, once connected
        self._digest = hashlib.sha256()
        self.ended = threading.Event()
        self.started = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        """Starts the download without waiting for its first bytes."""
        self._thread.start()
        return self

    def __enter__(self):
        self.start()
        self.started.wait(30)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(30)

    @property
    def digest(self):
        return self._digest.hexdigest()

    def whole(self, data, exact_header=True):
        """True when the answer was pelluxd's 200 header for a file of no
        listed type (any 200 header without `exact_header`, as from another
        server) and exactly `data`."""
        lines = pellux.file_header(len(data), "application/octet-stream")
        date = lines.find(b"Last-Modified: ") + len(b"Last-Modified: ")
        head = (len(self.head) == len(lines) and self.head[:date] == lines[:date]
                and self.head[date + 29:] == lines[date + 29:] if exact_header
                else self.head.startswith(b"HTTP/1.1 200 "))
        return (head and self.length == len(data)
                and self.digest == hashlib.sha256(data).hexdigest())

    def _take(self, data):
        if not self.head:
            self._buffer = getattr(self, "_buffer", b"") + data
            end = self._buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            self.head, data = self._buffer[:end + 4], self._buffer[end + 4:]
        self.length += len(data)
        self._digest.update(data)

    def _run(self):
        s = socket.socket()
        if self.rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        try:
            with s:
                s.settimeout(self.every)
                s.connect(self.address)
                self.port = s.getsockname()[1]
                s.sendall(self.request)
                start = time.monotonic()
                taken = 0
                while not self._stop.is_set():
                    want = 262144
                    if self.rate:
                        want = min(want, int((time.monotonic() - start) * self.rate) - taken)
                        if want <= 0:
                            self._stop.wait(self.every)  # paces the reader on purpose
                            continue
                    try:
                        data = s.recv(want)
                    except socket.timeout:
                        continue
                    if not data:
                        return
                    taken += len(data)
                    self._take(data)
                    self.started.set()
        except OSError as e:
            self.error = e
        finally:
            self.started.set()
            self.ended.set()


def ask(address, timeout=PROBE_TIMEOUT, split=0.0):
    """Seconds from connect to the whole get_ip answer, or None when no
    answer (or not a 200) came within `timeout`. With `split`, the request
    goes in two pieces that many seconds apart, timed from the second."""
    started = time.monotonic()
    try:
        with socket.create_connection(address, timeout=timeout) as s:
            if split:
                s.sendall(GET_IP[:10])
                time.sleep(split)  # a client on a slow link, on purpose
                started = time.monotonic()
            s.sendall(GET_IP[10:] if split else GET_IP)
            answer = pellux.read_all(s)
    except OSError:
        return None
    if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
        return None
    return time.monotonic() - started


def probe(address, seconds, interval=0.5, timeout=PROBE_TIMEOUT):
    """A client asking get_ip every `interval` seconds (never two at once)
    for `seconds`: the time each answer took, None for each unanswered."""
    times = []
    end = time.monotonic() + seconds
    while True:
        started = time.monotonic()
        if started >= end:
            return times
        times.append(ask(address, timeout))
        left = started + interval - time.monotonic()
        if left > 0:
            time.sleep(left)


def summary(times):
    """'n answers, median X s, slowest Y s' (and how many went unanswered)."""
    got = [t for t in times if t is not None]
    text = "%d answers" % len(got)
    if got:
        text += ", median %.3f s, slowest %.3f s" % (statistics.median(got), max(got))
    missing = len(times) - len(got)
    if missing:
        text += ", %d unanswered" % missing
    return text


def main(argv):
    if len(argv) != 5 or argv[1] != "probe":
        sys.exit("usage: holders.py probe HOST PORT SECONDS")
    print(json.dumps(probe((argv[2], int(argv[3])), float(argv[4]))), flush=True)


if __name__ == "__main__":
    main(sys.argv)
