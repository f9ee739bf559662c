"""Shared helpers for the black-box tests: start the real binary, talk raw TCP.

PELLUXD_BIN names the binary; PELLUXD_EMULATOR (optional) is a command prefix
such as "qemu-arm -L /usr/arm-linux-gnueabihf" for a cross build;
PELLUXD_LIBC=musl says the binary reports system errors in musl's words.
"""
import array
import errno
import fcntl
import os
import random
import re
import shlex
import signal
import socket
import string
import subprocess
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


# "confined: ..." or "not confined: ...", once, before the first connection.
KIB = 1024
MIB = 1024 * KIB
# A cross build's tests run under an emulator, many times slower.
EMULATED = bool(os.environ.get("PELLUXD_EMULATOR"))
CONFINE_LINE = re.compile(rb"^(?:not )?confined: [^\n]*\n", re.M)


def binary():
    path = os.environ.get("PELLUXD_BIN") or os.path.join(REPO, "build", "pelluxd")
    return os.path.abspath(path)


def command(*args):
    return shlex.split(os.environ.get("PELLUXD_EMULATOR", "")) + [binary()] + [str(a) for a in args]


# musl's texts for the codes the tests check, where they differ from glibc's
# (which os.strerror gives here).
_MUSL_ERRORS = {
    0: "No error information",
    errno.EADDRINUSE: "Address in use",
    errno.EADDRNOTAVAIL: "Address not available",
    errno.ETIMEDOUT: "Operation timed out",
}


def strerror(code):
    """The system error text the binary under test prints for `code`, as bytes."""
    if os.environ.get("PELLUXD_LIBC") == "musl" and code in _MUSL_ERRORS:
        return _MUSL_ERRORS[code].encode()
    return os.strerror(code).encode()


def is_root():
    return os.geteuid() == 0


def free_port():
    """A port free on loopback now, for a server to bind. Chosen below the
    range the kernel hands to outgoing connections: a port from bind(0) can
    become another test's client port before the server binds it. Above
    every port a browser refuses to fetch from (the highest is 10080)."""
    low = outgoing_port_range()[0]
    for _ in range(100 if low > 21000 else 0):
        port = random.randrange(20000, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(probe, timeout, done=bool, every=0.02, alive=None, fail=None, pause=time.sleep):
    """probe()'s value once done(value) holds, probed every `every` seconds
    (pause(seconds) waits between probes). Once `timeout` seconds have
    passed, or alive() is false (what is waited on has ended), the last
    value; or, with `fail` (text, or a call giving it, read only then),
    RuntimeError(fail)."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if done(value):
            return value
        left = deadline - time.monotonic()
        if left <= 0 or (alive is not None and not alive()):
            if fail is None:
                return value
            raise RuntimeError(fail() if callable(fail) else fail)
        pause(min(every, left))


def wait_until(condition, timeout):
    """condition() once it holds or `timeout` seconds have passed."""
    return wait_for(condition, timeout)


def load_scale():
    """PELLUXD_LOAD_SCALE, the share of a long test's work to do (default:
    a tenth under an emulator, all of it otherwise)."""
    default = "0.1" if os.environ.get("PELLUXD_EMULATOR") else "1"
    return float(os.environ.get("PELLUXD_LOAD_SCALE") or default)


def stamp_floor():
    """A lower bound in whole seconds for a time stamp the server takes from
    now on. Its time() may read the kernel's coarse clock (glibc), which
    turns to the next second up to a tick after time.time() does, or the
    precise one (musl): the coarse clock is behind both. An upper bound
    read after the server's stamp is int(time.time())."""
    return int(time.clock_gettime(getattr(time, "CLOCK_REALTIME_COARSE", 5)))


def outgoing_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = f.read().split()
            return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


def run_once(*args, env=None, timeout=20):
    """Runs the binary to completion (start-up failures): (status, stdout, stderr)."""
    proc = subprocess.run(command(*args), env=environment(env), capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def environment(settings):
    """The environment to start the binary with: this one without its
    PELLUXD_* settings (the binary and the emulator stay), then `settings`."""
    env = dict(os.environ)
    for key in list(env):
        if key.startswith("PELLUXD_") and key not in ("PELLUXD_BIN", "PELLUXD_EMULATOR"):
            del env[key]
    env.update(settings or {})
    return env


def listening(port):
    """True once something listens on the port (read from /proc, so the
    server sees no probe connection). Any process's listener passes: to
    wait for a server, wait_listening()."""
    return bool(_listener_inodes("/proc/net", port))


def _port_rows(port, net="/proc/net"):
    """The rows of `net`/tcp and tcp6 whose local port is `port`, split
    into fields: [1] local address, [2] remote, [3] state, [4] tx:rx
    queues, [9] inode. The rows are picked from the raw text: with the
    whole suite running the tables hold tens of thousands of rows, and
    splitting each costs a good part of a second on a busy machine, while a
    header's budget keeps running."""
    row = re.compile(rb"^ *\d+: [0-9A-F]+:%04X .*$" % port, re.M)
    for table in ("tcp", "tcp6"):
        try:
            with open(os.path.join(net, table), "rb") as f:
                text = f.read()
        except OSError:
            continue
        for match in row.finditer(text):
            yield match.group().decode().split()


def _listener_inodes(net, port):
    return {"socket:[%s]" % f[9] for f in _port_rows(port, net) if f[3] == "0A"}


def untaken(port):
    """Connections to `port` the server has not taken yet: those whose
    first bytes have not arrived (the listener defers accepting them) and
    those waiting in its listen queue."""
    count = 0
    for f in _port_rows(port):
        if f[3] == "03":
            count += 1
        elif f[3] == "0A":
            count += int(f[4].split(":")[1], 16)
    return count


def _server_ends(port):
    """The rows of the server's ends of connections to `port`, by client
    port: one read of /proc for them all."""
    return {int(f[2].rsplit(":", 1)[1], 16): f for f in _port_rows(port) if f[3] != "0A"}


_STATES = {"01": "ESTABLISHED", "03": "SYN_RECV"}


def server_states(port):
    """The state of the server's end of each connection to `port`, by
    client port ("ESTABLISHED", "SYN_RECV", else the kernel's number)."""
    return {client: _STATES.get(f[3], f[3]) for client, f in _server_ends(port).items()}


def _server_queues(socks):
    """(unsent, unread) bytes at the server's end of each of `socks`, from
    /proc; None for one whose server end is gone."""
    ends = _server_ends(socks[0].getpeername()[1])
    queues = []
    for sock in socks:
        f = ends.get(sock.getsockname()[1])
        queues.append(None if f is None else tuple(int(q, 16) for q in f[4].split(":")))
    return queues


def process_tree(pid):
    """`pid` and every process below it (a tracer's or a wrapper's child)."""
    pids = [pid]
    for p in pids:
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    pids += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pids


def listener_owner(pid, port):
    """The process of `pid`'s tree whose descriptor is the socket listening
    on `port` in its own network namespace, or None: another test's server
    on the same port does not count."""
    for p in process_tree(pid):
        inodes = _listener_inodes("/proc/%d/net" % p, port)
        if not inodes:
            continue
        try:
            for fd in os.listdir("/proc/%d/fd" % p):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (p, fd)) in inodes:
                        return p
                except OSError:
                    pass
        except OSError:
            pass
    return None


def wait_listening(proc, port, timeout=30):
    """True once `proc` (or a process it started) listens on `port`; False
    when it ends first."""
    owner = wait_for(lambda: listener_owner(proc.pid, port), timeout,
                     done=lambda owner: owner is not None, alive=lambda: proc.poll() is None,
                     fail=lambda: "%r did not listen on port %d within %d s" % (proc.args, port, timeout))
    return owner is not None


def start_listening(launch, port=None, clash=None, timeout=30):
    """launch(port) starts a process (a Popen); returns (proc, port) once it
    listens there, or once it has ended (proc.poll() then says so). With no
    port given, a free one is chosen, and a start that ended because another
    socket took the port first (clash(proc) true) is tried on another."""
    for _ in range(10):
        chosen = free_port() if port is None else port
        proc = launch(chosen)
        if wait_listening(proc, chosen, timeout) or port is not None or not clash or not clash(proc):
            return proc, chosen
    raise RuntimeError("no free port after 10 clashes")


def cpu_seconds(pid):
    """CPU time `pid` has used so far, all threads. schedstat counts
    nanoseconds; utime + stime in /proc/PID/stat come in 10 ms ticks, too
    coarse for runs of a second or two, and are only the fallback."""
    total, found = 0, False
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
                found = True
        except (OSError, ValueError, IndexError):
            pass
    if found:
        return total / 1e9
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def allocation_count(pid, report, timeout=10):
    """The counts of bench/alloc_count.c preloaded into `pid`, which writes
    them to `report` ($ALLOC_COUNT_FILE) on SIGUSR1: {"malloc": N, ...,
    "total": N}. Send it to an idle server: a poll() under way sees EINTR."""
    if os.path.exists(report):
        os.unlink(report)
    os.kill(pid, signal.SIGUSR1)

    def line():
        return (read_file(report) or b"").decode()

    text = wait_for(line, timeout, done=lambda text: text.endswith("\n"),
                    fail="no count from the preloaded counter within %d s" % timeout)
    return {name: int(value) for name, value in (field.split("=") for field in text.split())}


def popen(argv_for, **kwargs):
    """A launch for start_listening(): Popen(argv_for(port), **kwargs)."""
    return lambda port: subprocess.Popen(argv_for(port), **kwargs)


def stop(proc):
    """Kills `proc` and every process below it (strace, when killed, leaves
    its child running detached), then reaps it."""
    for p in reversed(process_tree(proc.pid)):
        if p == proc.pid and proc.poll() is not None:
            continue
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


def bind_failed(*texts):
    """True when an ended start-up said it could not bind its port."""
    return any(b"Unable to bind: " + strerror(errno.EADDRINUSE) in t for t in texts)


class Server:
    """One pelluxd process on a free port, console captured to files.

    Use as a context manager. `root` defaults to a fresh temporary directory;
    `env` adds PELLUXD_* settings (everything else PELLUXD_* is cleared).
    """

    def __init__(self, root=None, env=None, port=None, prefix=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="pelluxd-")
        self.root = root or os.path.join(self.tmp.name, "root")
        os.makedirs(self.root, exist_ok=True)
        self.port = port
        self._fixed_port = port is not None
        self.env = env or {}
        self.prefix = prefix or []
        self.out_path = os.path.join(self.tmp.name, "stdout")
        self.err_path = os.path.join(self.tmp.name, "stderr")
        self.proc = None

    def start(self):
        """Starts the server; returns once its own socket listens. With no
        port given, one taken meanwhile by another socket is traded for
        another."""
        def launch(port):
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                return subprocess.Popen(self.argv(port), env=environment(self.env), stdout=out, stderr=err)

        self.proc, self.port = start_listening(
            launch, self.port if self._fixed_port else None,
            lambda proc: bind_failed(self.stdout(), self.stderr()))
        if self.proc.poll() is not None:
            raise RuntimeError("pelluxd exited: %r %r" % (self.stdout(), self.stderr()))
        return self

    def argv(self, port):
        return self.prefix + command(self.root, port)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            stop(self.proc)

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type=None, *exc):
        try:
            if exc_type is None:
                self.check_health()
        finally:
            self.stop()
            self.tmp.cleanup()

    def check_health(self):
        """Fails if the server ended by itself or a sanitizer reported."""
        status = self.proc.poll()
        if status is not None and status != -signal.SIGKILL:
            raise AssertionError("pelluxd ended with status %r: %r" % (status, self.stderr()[-2000:]))
        err = self.stderr()
        for marker in (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:"):
            if marker in err:
                raise AssertionError("sanitizer report from pelluxd: %r" % err[-4000:])

    def alive(self):
        return self.proc.poll() is None

    def stdout(self):
        """Standard output as far as it is written. The server writes a
        connection's lines in one write once it is done with it; a read that
        meets that write half done ends on a page boundary (the file grows a
        page at a time meanwhile), so such a read is taken again until the
        file grows or a moment has passed. To wait for a line, a connection
        or a count of them: wait_stdout(), console_from(), wait_requests()."""
        def read():
            with open(self.out_path, "rb") as f:
                return f.read()

        return wait_for(read, 1, every=0.005, done=lambda out: (
            not out or len(out) % 4096 or self.proc is None or not self.alive()))

    def stderr(self):
        """Standard error without the start-up line saying how the server
        is confined (stderr_raw() keeps it)."""
        return CONFINE_LINE.sub(b"", self.stderr_raw(), count=1)

    def stderr_raw(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def wait_stderr(self, needle, timeout=30, raw=False, count=1):
        """Standard error (stderr_raw() with `raw`) once it holds `needle`,
        bytes or a compiled pattern (bytes: `count` times); as it is when
        `timeout` runs out."""
        found = needle.search if hasattr(needle, "search") else (
            lambda err: err.count(needle) >= count)
        return wait_for(self.stderr_raw if raw else self.stderr, timeout, done=found)

    def wait_stdout(self, needle, timeout=10):
        """Standard output once it holds `needle` (it is flushed after each
        connection, a moment after the client sees the close)."""
        return wait_for(self.stdout, timeout, done=lambda out: needle in out, every=0.01)

    def console_from(self, mark, line, timeout=10):
        """Standard output from a connection's `line` on, looked for only
        after `mark` (the length before it connected): over a long run a
        client port comes round again, and an earlier connection shows the
        same line."""
        out = wait_for(lambda: self.stdout()[mark:], timeout, done=lambda out: line in out,
                       every=0.01)
        return out[out.find(line):] if line in out else out

    def exchange(self, data, timeout=30):
        """(answer, console lines after this connection's own line)."""
        mark = len(self.stdout())
        with self.connect(timeout) as s:
            line = connection_line(s)
            answer = exchange_on(s, data, timeout)
        return answer, self.console_from(mark, line).removeprefix(line)

    def wait_requests(self, count, timeout=10):
        """Standard output once it shows `count` connections."""
        needle = b" I got a connection from "
        return wait_for(self.stdout, timeout, done=lambda out: out.count(needle) >= count,
                        every=0.01)

    def connect(self, timeout=30):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return s

    def raw(self, data, timeout=30):
        """Sends `data`, returns every byte until the server closes."""
        return exchange(self.port, data, timeout)

    def get(self, target, timeout=30):
        """(status line, headers dict, body) for 'GET target HTTP/1.1'."""
        return parse(self.raw(request(target), timeout))


def request(target, *headers, host="x"):
    """The bytes of 'GET target HTTP/1.1', then 'Host: host' (none when
    host is None) and `headers`, each one line (str or bytes) without its
    line end, then the blank line."""
    lines = [b"GET " + _b(target) + b" HTTP/1.1"]
    if host is not None:
        lines.append(b"Host: " + _b(host))
    lines += [_b(h) for h in headers]
    return b"\r\n".join(lines) + b"\r\n\r\n"


def bare_request(target, *headers):
    """The bytes of 'GET target HTTP/1.1' with exactly the header lines
    `headers` (no Host line unless one is among them)."""
    return request(target, *headers, host=None)


CHROMIUM_UA = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
               "Chrome/156.0.0.0 Safari/537.36")


def browser_request(target, port, lan=False):
    """What Chromium sends for the device page's own fetch() of `target`,
    the page served from 127.0.0.1:port. Loopback is a trustworthy origin:
    the header carries the client hints and Sec-Fetch-*. With `lan`, the
    header of the same fetch from a LAN address over plain HTTP, which has
    neither (so the cross-origin rule reads on to the Referer)."""
    trusted = not lan
    lines = ["Connection: keep-alive"]
    lines += ['sec-ch-ua-platform: "Linux"'] if trusted else []
    lines += ["User-Agent: " + CHROMIUM_UA]
    lines += ['sec-ch-ua: "Chromium";v="156", "Not?A_Brand";v="24"',
              "sec-ch-ua-mobile: ?0"] if trusted else []
    lines += ["Accept: */*"]
    lines += ["Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors",
              "Sec-Fetch-Dest: empty"] if trusted else []
    lines += ["Referer: http://127.0.0.1:%d/?get_page=index.html" % port,
              "Accept-Encoding: gzip, deflate" + (", br, zstd" if trusted else ""),
              "Accept-Language: en-US,en;q=0.9"]
    return request(target, *lines, host="127.0.0.1:%d" % port)


class NoClose(TimeoutError):
    """The server had not closed within the time limit; `answer` holds
    what it had sent."""

    def __init__(self, limit, answer):
        super().__init__("no close within %g s after %d bytes" % (limit, len(answer)))
        self.answer = answer


def read_all(sock, limit=None):
    """Every byte until the server closes; a reset ends the answer as a
    close does. With `limit`, NoClose once that many seconds have passed
    (the socket's own time-out still bounds each wait)."""
    return _read(sock, limit)[0]


def _read(sock, limit):
    """(every byte until the close, whether a reset ended them)."""
    chunks = []
    deadline = None if limit is None else time.monotonic() + limit
    while True:
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise NoClose(limit, b"".join(chunks))
            if sock.gettimeout() is None or sock.gettimeout() > left:
                sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            return b"".join(chunks), True
        except socket.timeout:
            if deadline is None or time.monotonic() < deadline:
                raise
            raise NoClose(limit, b"".join(chunks)) from None
        if not data:
            return b"".join(chunks), False
        chunks.append(data)


def _exchange(sock, data, limit):
    """(the answer, whether the connection was cut: a send that failed, or
    a reset before any byte came back)."""
    try:
        if data:
            sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        answer, _ = _read(sock, limit)
        return answer, True
    answer, reset = _read(sock, limit)
    return answer, reset and not answer


def exchange_in_pieces(sock, pieces, gap, limit=30):
    """exchange_on() with the request sent in `pieces`, `gap` seconds
    apart: a client on a slow link. Sending stops once the server has
    closed or reset; what it answered is read to the close."""
    for i, piece in enumerate(pieces):
        if i:
            time.sleep(gap)  # paces the client on purpose
        try:
            sock.sendall(piece)
        except (BrokenPipeError, ConnectionResetError):
            break
    return read_all(sock, limit)


def exchange_on(sock, data, limit=30):
    """Sends `data` on the connected `sock` (nothing when empty) and reads
    to the server's close: every byte it answered. A send the server cut
    short by closing or resetting still reads what it answered. NoClose
    when the close has not come within `limit` seconds."""
    return _exchange(sock, data, limit)[0]


_RAISE = object()


def exchange(port, data, limit=30, address="127.0.0.1", drop=_RAISE):
    """exchange_on() a new connection to `address`:`port`. With `drop`
    given, a connection refused, or cut before any byte came back (a
    failed send, a reset), gives `drop` rather than raising or b"": a
    server under load may drop one."""
    try:
        sock = socket.create_connection((address, port), timeout=limit)
    except (ConnectionRefusedError, ConnectionResetError):
        if drop is _RAISE:
            raise
        return drop
    with sock:
        answer, cut = _exchange(sock, data, limit)
    return drop if cut and drop is not _RAISE and not answer else answer


def wait_received(sock, timeout=30):
    """Waits until bytes have arrived on `sock` and wait unread: the server
    is answering it (the bytes stay in the socket's buffer)."""
    waiting = array.array("i", [0])

    def unread():
        fcntl.ioctl(sock.fileno(), termios.FIONREAD, waiting)
        return waiting[0]

    return wait_for(unread, timeout, every=0.01, fail="nothing arrived within %d s" % timeout)


def wait_held(sock, timeout=30):
    """Waits until the server's end of `sock` holds bytes the client has not
    taken (its send queue, read from /proc): the server is sending, and is
    held there for as long as the client does not read."""
    if not wait_until(lambda: (_server_queues([sock])[0] or (0, 0))[0], timeout):
        raise RuntimeError("the server sent nothing it was held on within %d s" % timeout)


def wait_read(*socks, timeout=30):
    """Waits until the server has read every byte sent on each of `socks`
    (its kernel acknowledged them all and none waits unread), or has
    closed it. The sockets are connections to one server."""
    unacked = array.array("i", [0])

    def sent(sock):
        fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, unacked)
        return unacked[0]

    def read():
        if any(sent(s) for s in socks):
            return False
        return all(q is None or not q[1] for q in _server_queues(socks))

    if not wait_until(read, timeout):
        raise RuntimeError("the server did not read what was sent within %d s" % timeout)


def connection_line(sock):
    """The console line the server prints when it takes `sock`."""
    return b" I got a connection from (127.0.0.1 , %d)\n" % sock.getsockname()[1]


def _b(text):
    return text if isinstance(text, bytes) else text.encode()


def parse(response):
    """Splits a raw response; (None, {}, b"") when nothing came back."""
    if not response:
        return None, {}, b""
    head, _, body = response.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.decode()] = value.decode()
    return lines[0].decode(), headers, body


def ok_header(length, content_type="text/html"):
    return ("HTTP/1.1 200 OK\r\nContent-Type: %s;charset=utf-8\r\nContent-Encoding: none\r\n"
            "Connection: Close\r\nContent-Length: %d\r\n\r\n" % (content_type, length)).encode()


def http_date(seconds):
    """An IMF-fixdate, as in Last-Modified."""
    t = time.gmtime(int(seconds))
    return "%s, %02d %s %04d %02d:%02d:%02d GMT" % (
        ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")[t.tm_wday], t.tm_mday,
        ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
         "Dec")[t.tm_mon - 1], t.tm_year, t.tm_hour, t.tm_min, t.tm_sec)


# A file time for tests that set it (os.utime) rather than read it back.
FILE_TIME = 1700000000


def file_header_as_sent(response, length, content_type):
    """file_header() with the Last-Modified that `response` carries: for a
    file whose time the test does not know (one on the emulated device)."""
    stamp = re.search(rb"\r\nLast-Modified: ([^\r]*)\r\n", response)
    return ok_header(length, content_type)[:-2] + (
        b"Last-Modified: %s\r\nCache-Control: no-cache\r\nAccept-Ranges: bytes\r\n\r\n"
        % (stamp.group(1) if stamp else b"(none)"))


def file_header(length, content_type, path=FILE_TIME):
    """A static file's 200: ok_header's lines, then the file's time as
    Last-Modified (`path`: the file on disk, or its time in seconds),
    Cache-Control and Accept-Ranges."""
    stamp = path if isinstance(path, (int, float)) else os.stat(path).st_mtime
    return ok_header(length, content_type)[:-2] + (
        "Last-Modified: %s\r\nCache-Control: no-cache\r\nAccept-Ranges: bytes\r\n\r\n"
        % http_date(stamp)).encode()


def not_found_header(message):
    return ("HTTP/1.1 404 NOT FOUND %s\r\nContent-Type: text/html;charset=utf-8\r\n"
            "Content-Encoding: none\r\nContent-Length: 0\r\n\r\n" % message).encode()


def read_file(path):
    """A file's bytes, or None when it is not there."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def consumer_body(key, secret, *pairs):
    """get_token's body: the consumer pair, then each stored (token, secret)."""
    body = b"oauth_consumer_key=%s&oauth_signature=%s%%26" % (_b(key), _b(secret))
    for token, token_secret in pairs:
        body += b"&" + _b(token) + b"&" + _b(token_secret)
    return body


def token_answer(key, secret, *pairs):
    """The whole get_token answer: header and consumer_body()."""
    body = consumer_body(key, secret, *pairs)
    return ok_header(len(body)) + body


_PAD = (string.ascii_letters + string.digits + "%") * 2


def numbered_pair(i):
    """Pair number i of a run of post_tokens (the power-cut tests); lengths
    vary from pair to pair, and the number at the end of each word makes a
    torn write unable to pass for another pair."""
    token = _PAD[i % 7:i % 7 + (i * 37) % 50] + "t%d" % i
    secret = _PAD[i % 11:i % 11 + (i * 53) % 45] + "s%d" % i
    return token, secret


def temp_dir(test, prefix="pelluxd-", *subdirs):
    """A temporary directory removed when `test` ends, holding `subdirs`."""
    tmp = tempfile.TemporaryDirectory(prefix=prefix)
    test.addCleanup(tmp.cleanup)
    for sub in subdirs:
        os.makedirs(os.path.join(tmp.name, sub))
    return tmp.name


class DeviceFiles:
    """A device's files in a temporary directory removed when `test` ends: a
    document root holding hello.txt (HELLO), an application directory
    holding index.html (PAGE), and where the token file and the log go."""

    HELLO = b"hello from the docroot\n"
    PAGE = b"<p>page</p>"

    def __init__(self, test, key, secret):
        self.dir = temp_dir(test, "pelluxd-device-", "root", "app")
        self.keys = {"PELLUXD_CONSUMER_KEY": key, "PELLUXD_CONSUMER_SECRET": secret}
        self.root = os.path.join(self.dir, "root")
        self.app = os.path.join(self.dir, "app")
        with open(os.path.join(self.root, "hello.txt"), "wb") as f:
            f.write(self.HELLO)
        os.utime(os.path.join(self.root, "hello.txt"), (FILE_TIME, FILE_TIME))
        with open(os.path.join(self.app, "index.html"), "wb") as f:
            f.write(self.PAGE)
        self.token_file = os.path.join(self.dir, "tessora.token")
        self.log_file = os.path.join(self.dir, "tessora.log")

    def env(self, **settings):
        env = dict(self.keys, PELLUXD_TOKEN_FILE=self.token_file,
                   PELLUXD_LOG_FILE=self.log_file, PELLUXD_APP_DIR=self.app + "/")
        env.update(settings)
        return env

    def token(self):
        return read_file(self.token_file)

    def write_token(self, content):
        with open(self.token_file, "wb") as f:
            f.write(content)
