"""The emulated device for tests: pelluxd on a 32-bit ARM kernel in
qemu-system-arm, started by BusyBox init, its disk an image file on the host.

    with Device(disk_path, fs="ext4") as dev:       # boots, waits for pelluxd
        status, out = dev.run("ls /mnt/sda1")        # shell over the serial console
        dev.get("/?get_ip=1")                        # HTTP on 127.0.0.1:dev.port
        dev.shutdown()                               # clean: services stopped, disk unmounted
    Device(disk_path).start(); ...; dev.power_cut()  # SIGKILL to qemu
    read_disk_file(disk_path, "tessora.token")       # from the host: debugfs / mtools
    check_disk(disk_path, repair=True)               # the host's e2fsck / fsck.fat

Device(..., files={"www/x.html": host_path}) lays out a new disk;
extras=["HOSTFILE:GUESTPATH"] copies files into the image (scripts/device-image).

    dev = shared_board()                             # one boot for every test that needs no fresh one

A test that needs no boot of its own (no reboot, power cut, other disk or
image) takes shared_board(): booted once per test process, on an ext4 disk
with the default files, the ARM confine_probe at PROBE when the build has
one; every call hands it back reset (see reset_board). tests/device's
CMakeLists.txt runs every file that calls it in one process.

PELLUXD_DEVICE_BUILD names the ARM build directory whose install goes into
the image (default build-arm). Guest network: 10.0.2.15 on eth0, user-mode
networking with restrict=on (no traffic leaves this machine) and only the
HTTP port forwarded, to 127.0.0.1.
"""
import atexit
import ctypes
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
import pellux  # tests/harness, on PYTHONPATH

GUEST_IP = "10.0.2.15"
PROBE = "/usr/bin/confine_probe"
GUEST_PORT = 8080
DISK_MOUNT = "/mnt/sda1"
BOOT_TIMEOUT = float(os.environ.get("PELLUXD_DEVICE_BOOT_TIMEOUT", "180"))

_images = {}


def _settings():
    with open(os.path.join(REPO, "device", "pelluxd.env")) as f:
        pairs = (line.rstrip("\n").split("=", 1) for line in f if line[:1] not in ("#", "\n"))
        return dict(pairs)


# The image's /etc/pelluxd.env, for the consumer pair and the console path.
SETTINGS = _settings()


def build_dir():
    build = os.environ.get("PELLUXD_DEVICE_BUILD") or os.path.join(REPO, "build-arm")
    return os.path.abspath(build)


def image(build=None, extras=()):
    """(vmlinuz, initrd) for the build and extra files; made once per process."""
    build = build or build_dir()
    key = (build, tuple(extras))
    if key not in _images:
        out = os.path.join(REPO, "build-device", "image-" + os.path.basename(build))
        if extras:
            out += "-extra" + hashlib.sha1(repr(extras).encode()).hexdigest()[:8]
        argv = [os.path.join(REPO, "scripts", "device-image"), "--build", build, "--out", out]
        for e in extras:
            argv += ["--extra", e]
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        _images[key] = (os.path.join(out, "vmlinuz"), os.path.join(out, "initrd.gz"))
    return _images[key]


def default_files():
    """The disk's contents: document root and application directory."""
    return {
        "www/index.html": os.path.join(REPO, "sample", "www", "index.html"),
        "www/style.css": os.path.join(REPO, "sample", "www", "style.css"),
        "tessora/index.html": os.path.join(REPO, "sample", "app", "index.html"),
    }


def make_disk(path, fs="ext4", files=None, size_mib=64):
    """Creates the disk image: `files` maps a path on the disk to a host file."""
    files = default_files() if files is None else files
    with tempfile.TemporaryDirectory(prefix="pelluxd-disk-") as stage:
        for rel, src in files.items():
            dst = os.path.join(stage, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copyfile(src, dst)
        if fs == "ext4":
            subprocess.run(["mkfs.ext4", "-q", "-F", "-d", stage, path, "%dM" % size_mib],
                           check=True, stdout=subprocess.DEVNULL)
        elif fs == "vfat":
            if os.path.exists(path):
                os.unlink(path)
            # FAT32, as USB sticks come.
            subprocess.run(["mkfs.vfat", "-F", "32", "-C", path, str(size_mib * 1024)],
                           check=True, stdout=subprocess.DEVNULL)
            entries = [os.path.join(stage, e) for e in sorted(os.listdir(stage))]
            if entries:
                subprocess.run(["mcopy", "-s", "-i", path] + entries + ["::/"], check=True)
        else:
            raise ValueError("file system %r: ext4 or vfat" % fs)


def disk_fs(path):
    """'ext4' or 'vfat', from the image's own signature."""
    with open(path, "rb") as f:
        head = f.read(2048)
    if head[1080:1082] == b"\x53\xef":
        return "ext4"
    return "vfat"


def read_disk_file(path, rel):
    """A file's bytes read from the host, or None when it is not there."""
    if disk_fs(path) == "ext4":
        st = subprocess.run(["debugfs", "-R", "stat /" + rel, path], capture_output=True)
        if b"File not found" in st.stderr or st.returncode != 0:
            return None
        return subprocess.run(["debugfs", "-R", "cat /" + rel, path], capture_output=True,
                              check=True).stdout
    got = subprocess.run(["mcopy", "-n", "-i", path, "::/" + rel, "-"], capture_output=True)
    return got.stdout if got.returncode == 0 else None


def check_disk(path, repair):
    """The host's file system check: (exit status, output). For FAT, with
    repair, this stands in for the device's boot-time check, which BusyBox
    does not have."""
    if disk_fs(path) == "ext4":
        argv = ["e2fsck", "-f", "-p" if repair else "-n", path]
    else:
        argv = ["fsck.fat", "-a", "-w", path] if repair else ["fsck.fat", "-n", path]
    got = subprocess.run(argv, capture_output=True)
    return got.returncode, (got.stdout + got.stderr).decode(errors="replace")


def _die_with_parent():
    # A runner that is killed takes qemu with it: SIGKILL is a power cut.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Device:
    """One boot of the emulated device on a disk image (created if missing)."""

    def __init__(self, disk, fs="ext4", port=None, build=None, extras=(), files=None,
                 console_log=None):
        self.disk = os.path.abspath(disk)
        self.fs = fs
        self.port = port or pellux.free_port()
        self.build = build
        self.extras = tuple(extras)
        self.files = files
        self.console_log = console_log or self.disk + ".console"
        self.proc = None
        self.boot_seconds = None
        self._buf = bytearray()
        self._cond = threading.Condition()
        self._seq = 0
        self._shell_up = False
        self._reader = None

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    # -- life cycle --------------------------------------------------------

    def start(self, wait=True):
        kernel, initrd = image(self.build, self.extras)
        if not os.path.exists(self.disk):
            make_disk(self.disk, self.fs, self.files)
        fs = disk_fs(self.disk)
        self._shell_up = False
        argv = [
            "qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "256",
            "-kernel", kernel, "-initrd", initrd,
            "-append", "console=ttyAMA0 quiet loglevel=1 panic=-1",
            "-display", "none", "-monitor", "none", "-no-reboot",
            "-chardev", "stdio,id=con0,signal=off", "-serial", "chardev:con0",
            "-drive", "if=none,file=%s,format=raw,id=d0" % self.disk,
            "-device", "virtio-blk-device,drive=d0",
            "-netdev",
            "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:%d-:%d" % (self.port, GUEST_PORT),
            "-device", "virtio-net-device,netdev=n0",
        ]
        os.makedirs(os.path.dirname(self.console_log), exist_ok=True)
        self._log = open(self.console_log, "ab")
        self._log.write(b"\n==== boot %s (%s) port %d\n" % (time.strftime("%H:%M:%S").encode(),
                                                            fs.encode(), self.port))
        t0 = time.monotonic()
        # A session of its own: Ctrl-C or a signal to the runner's process
        # group reaches the runner alone, which can then power off cleanly.
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent,
                                     start_new_session=True)
        self._reader = threading.Thread(target=self._read_console, daemon=True)
        self._reader.start()
        if wait:
            self.wait_ready(BOOT_TIMEOUT)
            self.boot_seconds = time.monotonic() - t0
        return self

    def _read_console(self):
        out = self.proc.stdout
        while True:
            data = os.read(out.fileno(), 65536)
            if not data:
                break
            self._log.write(data)
            self._log.flush()
            with self._cond:
                self._buf += data
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def answers(self, timeout=10):
        """True when pelluxd sends a response on the forwarded port."""
        try:
            status, _, _ = self.get("/", timeout=timeout)
            return status is not None
        except OSError:
            return False

    def wait_ready(self, timeout):
        # Until the guest has its address, a probe would wait on SYNs that
        # nobody answers: rcS says when its start scripts have run.
        deadline = time.monotonic() + timeout
        with self._cond:
            pellux.wait_for(lambda: b"rcS: up" in self._buf, timeout, every=0.5,
                            alive=self.alive, pause=self._cond.wait,
                            fail=lambda: "the device did not come up: " + self.console_tail())
        pellux.wait_for(self.answers, deadline - time.monotonic(), every=0.2, alive=self.alive,
                        fail=lambda: "pelluxd did not answer within %d s%s: %s" % (
                            timeout, "" if self.alive() else " (qemu ended)", self.console_tail()))

    def shutdown(self, timeout=90):
        """Clean power-off, as the device's own: rcK stops the services and
        unmounts the disk. Returns the console text of the shutdown."""
        if not self.alive():
            return ""
        self._wait_shell()
        with self._cond:
            mark = len(self._buf)
        self._send(b"poweroff\n")
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.power_cut()
            raise RuntimeError("no clean power-off within %d s: %s"
                               % (timeout, self.console_tail()))
        self._finish()
        return self._buf[mark:].decode(errors="replace")

    def power_cut(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._finish()

    def _finish(self):
        if self._reader is not None:
            self._reader.join(5)
            self._reader = None
            self._log.close()
        if self.proc is not None:
            for pipe in (self.proc.stdin, self.proc.stdout):
                try:
                    pipe.close()
                except OSError:
                    pass

    def __enter__(self):
        if not self.alive():
            self.start()
        return self

    def __exit__(self, *exc):
        if self.alive():
            try:
                self.shutdown()
            except RuntimeError:
                pass

    # -- serial console ----------------------------------------------------

    def _send(self, data):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise RuntimeError("qemu has ended: " + self.console_tail()) from None

    def console_tail(self, n=3000):
        with self._cond:
            return self._buf[-n:].decode(errors="replace")

    def _wait_shell(self, timeout=60):
        # Input typed before the console shell starts is lost: knock until
        # it answers.
        def knock():
            try:
                self._exchange("true", 3)
                return True
            except RuntimeError as unanswered:
                return unanswered

        if not self._shell_up:
            # A qemu that has ended will not answer: no use knocking.
            answer = pellux.wait_for(knock, timeout, done=lambda a: a is True, every=0,
                                     alive=self.alive)
            if answer is not True:
                raise answer
            self._shell_up = True

    def run(self, command, timeout=60):
        """Runs a shell command in the guest: (exit status, output with
        stdout and stderr together, '\\n' line ends)."""
        self._wait_shell()
        return self._exchange(command, timeout)

    def _exchange(self, command, timeout):
        self._seq += 1
        n = self._seq
        # The quotes keep the markers in the echoed input apart from the output.
        line = "echo @@B%d''@@; ( %s ) </dev/null 2>&1; echo @@E%d''@@$?@@\n" % (n, command, n)
        pattern = re.compile(rb"@@B%d@@\r?\n(.*?)@@E%d@@(\d+)@@" % (n, n), re.S)
        with self._cond:
            start = len(self._buf)
        self._send(line.encode())
        with self._cond:
            m = pellux.wait_for(lambda: pattern.search(self._buf, start), timeout, every=1,
                                alive=self.alive, pause=self._cond.wait,
                                fail=lambda: "no answer to %r: %s" % (command, self.console_tail()))
        out = m.group(1).replace(b"\r\n", b"\n").decode(errors="replace")
        return int(m.group(2)), out

    def check(self, command, timeout=60):
        """Output of a command that must succeed."""
        status, out = self.run(command, timeout)
        if status != 0:
            raise AssertionError("%r exited %d: %s" % (command, status, out))
        return out

    # -- HTTP on the forwarded port -----------------------------------------

    def raw(self, data, timeout=30):
        return pellux.exchange(self.port, data, timeout)

    def get(self, target, timeout=30):
        """(status line, headers, body); (None, {}, b'') when nothing came back."""
        return pellux.parse(self.raw(pellux.request(target, host="device"), timeout))


def probe_on_host(build=None):
    """The build's ARM confine_probe, or None when it was not built."""
    path = os.path.join(build or build_dir(), "tests", "confine_probe")
    return path if os.path.exists(path) else None


_boards = {}


def shared_board():
    """The board shared by the tests that need no fresh boot, reset."""
    build = build_dir()
    dev = _boards.get(build)
    if dev is not None and dev.alive():
        reset_board(dev)
        return dev
    tmp = tempfile.TemporaryDirectory(prefix="pelluxd-board-")
    probe = probe_on_host(build)
    artefacts = os.environ.get("PELLUXD_DEVICE_ARTEFACTS")
    dev = Device(os.path.join(tmp.name, "disk.img"), fs="ext4", build=build,
                 extras=[probe + ":" + PROBE] if probe else [],
                 console_log=os.path.join(artefacts or tmp.name, "shared-board.console"))
    dev.start()
    # The image's settings, to put back after a test that changed them.
    dev.check("cp -p /etc/pelluxd.env /etc/pelluxd.env.image")
    _boards[build] = dev

    def power_off():
        dev.__exit__(None, None, None)
        tmp.cleanup()
    atexit.register(power_off)
    return dev


def reset_board(dev):
    """pelluxd stopped, its token file, temporary file and logs removed, the
    console emptied, the image's settings file back, pelluxd started again by
    its init script: what a test finds on a fresh boot, in a second."""
    init = "/etc/init.d/S90pelluxd"
    token = os.path.join(DISK_MOUNT, "tessora.token")
    dev.check("%s stop >/dev/null; rm -f %s %s.tmp /var/tessora.log /var/tessora.log.1; "
              ": > %s; cp -p /etc/pelluxd.env.image /etc/pelluxd.env; %s start >/dev/null"
              % (init, token, token, SETTINGS["PELLUXD_CONSOLE"], init))
    pellux.wait_for(dev.answers, 30, every=0.2,
                    fail=lambda: "pelluxd did not answer after the reset: " + dev.console_tail())
