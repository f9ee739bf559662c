"""The system calls pelluxd makes per request, by name, in order.

The server runs under strace, or under qemu-arm -strace when PELLUXD_EMULATOR
names qemu-arm; after one warm-up round (first-use costs such as the time
zone) it answers one request of each kind of REQUESTS with a browser's header,
and the trace is cut at each accept. Used by test_syscalls.py and by
bench/syscalls.
"""
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile

import pellux

# (kind, target). The order matters: get_token first finds no pair, then
# post_token 2 stores one, which the second get_token reads and rm_token
# removes, so every round starts from the same state.
REQUESTS = [
    ("static file, 100 B", "/s100.txt"),
    ("static file, 1 MiB", "/s1m.bin"),
    ("404", "/missing.txt"),
    ("get_token", "/?get_token"),
    ("get_page", "/?get_page=index.html"),
    ("get_ip", "/?get_ip"),
    ("print_log", "/?print_log=1&htmlLog=bench"),
    ("post_token 2", "/?post_token=2&token=benchToken&secret=benchSecret"),
    ("get_token, pair stored", "/?get_token"),
    ("rm_token", "/?rm_token"),
]

SIZES = {"s100.txt": 100, "s1m.bin": 1024 * 1024}
PAGE = b"<!DOCTYPE html><title>page</title><p>page</p>\n"

def tracer(trace_path, emulator):
    """The command prefix that runs the binary and writes its calls to
    trace_path: strace natively, qemu-arm's own -strace under emulation."""
    if emulator:
        words = shlex.split(emulator)
        if not os.path.basename(words[0]).startswith("qemu-"):
            raise ValueError("no way to trace under %r" % emulator)
        return words[:1] + ["-D", trace_path, "-strace"] + words[1:]
    return ["strace", "-qq", "-o", trace_path]


# strace: "accept4(3, ..." ; qemu-arm: "1234 accept4(3,...".
CALL = re.compile(r"^(?:\d+ )?(\w+)\(")


def call_names(trace_text):
    return [m.group(1) for m in map(CALL.match, trace_text.splitlines()) if m]


def per_accept(names):
    """The calls from each accept to the next, in order."""
    out = []
    for name in names:
        if name in ("accept", "accept4"):
            out.append([])
        if out:
            out[-1].append(name)
    return out


def compact(names):
    """The names joined by spaces, runs of a repeated group of up to three
    calls written once with their count: "sendto (read sendto) x1024"."""
    out, i = [], 0
    while i < len(names):
        best = (1, 1)  # (group length, repetitions)
        for size in (1, 2, 3):
            group, reps = names[i:i + size], 1
            while names[i + reps * size:i + (reps + 1) * size] == group:
                reps += 1
            if reps >= 3 and reps * size > best[0] * best[1]:
                best = (size, reps)
        size, reps = best
        group = " ".join(names[i:i + size])
        out.append(group if reps == 1 else
                   ("%s x%d" if size == 1 else "(%s) x%d") % (group, reps))
        i += size * reps
    return " ".join(out)


def _files(tmp):
    root = os.path.join(tmp, "root")
    app = os.path.join(tmp, "app")
    os.makedirs(root)
    os.makedirs(app)
    for name, size in SIZES.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(bytes((i * 7 + 13) % 251 for i in range(size)))
    with open(os.path.join(app, "index.html"), "wb") as f:
        f.write(PAGE)
    return root, {
        "PELLUXD_CONSUMER_KEY": "bench-consumer-key",
        "PELLUXD_CONSUMER_SECRET": "bench-consumer-secret",
        "PELLUXD_APP_DIR": app + "/",
        "PELLUXD_TOKEN_FILE": os.path.join(tmp, "token"),
        "PELLUXD_LOG_FILE": os.path.join(tmp, "log"),
    }


def _ask_all(port, targets, timeout):
    """The first line of each answer. Each request is connected and sent
    while the one before is still answered, so that it is waiting when the
    server accepts it (as a browser's request nearly always is): the calls
    do not depend on how fast this client is."""
    def send(target):
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(pellux.browser_request(target, port))
        return s

    answers = []
    pending = send(targets[0])
    for target in targets[1:] + [None]:
        following = send(target) if target else None
        with pending:
            answers.append(pellux.read_all(pending).split(b"\r\n", 1)[0].decode(errors="replace"))
        pending = following
    return answers


def trace(binary=None, emulator=None, timeout=60):
    """[(kind, status line, [call names])] for one round of REQUESTS, and the
    server's start-up line on standard error (which says whether it is
    the sanitized build)."""
    binary = binary or pellux.binary()
    emulator = os.environ.get("PELLUXD_EMULATOR", "") if emulator is None else emulator
    tmp = tempfile.mkdtemp(prefix="pelluxd-syscalls-")
    try:
        root, env = _files(tmp)
        trace_path = os.path.join(tmp, "trace")
        err_path = os.path.join(tmp, "stderr")

        def launch(port):
            with open(err_path, "wb") as err:
                return subprocess.Popen(tracer(trace_path, emulator) + [binary, root, str(port)],
                                        env=pellux.environment(env), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=err)

        proc, port = pellux.start_listening(
            launch, clash=lambda _: pellux.bind_failed(pellux.read_file(err_path)), timeout=timeout)
        try:
            if proc.poll() is not None:
                raise RuntimeError("pelluxd did not start: %r" % pellux.read_file(err_path))
            # A warm-up round, the measured one, and one more request whose
            # accept ends the last measured request's calls.
            targets = [target for _, target in REQUESTS]
            answers = _ask_all(port, targets + targets + ["/missing.txt"], timeout)
            answers = answers[len(REQUESTS):2 * len(REQUESTS)]
            segments = wait_for_segments(trace_path, 2 * len(REQUESTS) + 1, timeout)
        finally:
            pellux.stop(proc)
        with open(err_path, "rb") as f:
            startup = f.read().split(b"\n", 1)[0] + b"\n"
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    measured = segments[len(REQUESTS):2 * len(REQUESTS)]
    return [(kind, answer, calls)
            for (kind, _), answer, calls in zip(REQUESTS, answers, measured)], startup


def wait_for_segments(path, count, timeout):
    """The calls per accept in the trace at `path`, once it holds `count`."""
    def segments():
        with open(path, errors="replace") as f:
            return per_accept(call_names(f.read()))

    found = pellux.wait_for(segments, timeout, done=lambda found: len(found) >= count, every=0.05)
    if len(found) < count:
        raise RuntimeError("only %d accepts in the trace, %d expected" % (len(found), count))
    return found
