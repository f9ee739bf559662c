"""Clients that try to hold a one-at-a-time server, and a probe that times
a legitimate client meanwhile. Used by test_holders.py, the device and
browser tests and bench/holders.

    with Crowd(("127.0.0.1", port), idle=6, trickle=3):
        times = probe(("127.0.0.1", port), seconds=15)

As a program, for a client in another network namespace (the browser test):

    python3 holders.py probe HOST PORT SECONDS    prints probe() as JSON
"""
import json
import select
import socket
import statistics
import sys
import threading
import time

import pellux

GET_IP = pellux.request("/?get_ip", host="device")
# A header that never ends: a trickler sends it a byte at a time.
TRICKLE_PREFIX = GET_IP[:-2] + b"X-Slow: "
GAVE_WAY = b"[tessora] Error! read http request gave way to a waiting connection!\n"
# Time allowed for one probe before it counts as unanswered.
PROBE_TIMEOUT = 60


class Crowd:
    """`idle` connections that send nothing and `trickle` connections that
    send a never-ending header a byte every `gap` seconds, each reopened as
    soon as the server drops it. `opened` counts every connection made."""

    def __init__(self, address, idle=0, trickle=0, gap=1.0):
        self.address = address
        self.gap = gap
        self.opened = 0
        self._open_now = 0
        self._lock = threading.Condition()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._hold, args=(False,), daemon=True)
                         for _ in range(idle)]
        self._threads += [threading.Thread(target=self._hold, args=(True,), daemon=True)
                          for _ in range(trickle)]

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def wait_held(self, timeout=30):
        """Waits until every member of the crowd has a connection open."""
        with self._lock:
            if not self._lock.wait_for(lambda: self._open_now >= len(self._threads), timeout):
                raise RuntimeError("the crowd did not connect within %d s" % timeout)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(10)

    def _hold(self, trickle):
        while not self._stop.is_set():
            try:
                s = socket.create_connection(self.address, timeout=5)
            except OSError:
                self._stop.wait(0.1)
                continue
            with self._lock:
                self.opened += 1
                self._open_now += 1
                self._lock.notify_all()
            try:
                self._talk(s, trickle)
            finally:
                with self._lock:
                    self._open_now -= 1

    def _talk(self, s, trickle):
        with s:
            sent = 0
            while not self._stop.is_set():
                readable, _, _ = select.select([s], [], [], self.gap if trickle else 0.2)
                if readable:
                    try:
                        if not s.recv(4096):
                            break
                    except OSError:
                        break
                elif trickle:
                    byte = TRICKLE_PREFIX[sent:sent + 1] or b"s"
                    try:
                        s.send(byte)
                    except OSError:
                        break
                    sent += 1


def ask(address, timeout=PROBE_TIMEOUT):
    """Seconds from connect to the whole get_ip answer, or None when no
    answer (or not a 200) came within `timeout`."""
    started = time.monotonic()
    try:
        with socket.create_connection(address, timeout=timeout) as s:
            s.sendall(GET_IP)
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
