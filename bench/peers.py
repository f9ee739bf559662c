"""General-purpose servers beside pelluxd, for benchmarks: nginx and
lighttpd, each one process serving from `root`, no keep-alive.

    argv = peers.argv_for("nginx", workdir, root)   # port -> argv, writes the config
    with peers.Peer("lighttpd", root) as peer:      # started on a free port
        ...("127.0.0.1", peer.port)
"""
import os
import shutil
import subprocess
import tempfile

import pellux

NAMES = ("nginx", "lighttpd")

NGINX = """# One process serves everything: no master, one worker's work.
master_process off;
daemon off;
worker_processes 1;
worker_rlimit_nofile 16384;
pid {p}/nginx.pid;
error_log {p}/error.log;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 0;
    client_body_temp_path {p}/tmp;
    default_type text/html;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""

LIGHTTPD = """server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{p}/error.log"
server.max-keep-alive-requests = 0
server.max-worker = 0
server.max-fds = 16384
server.max-connections = 8192
mimetype.assign = ( "" => "text/html" )
index-file.names = ( "index.html" )
"""


def binary(name):
    """The peer's executable, or None when it is not installed."""
    path = shutil.which(name) or "/usr/sbin/" + name
    return path if os.path.exists(path) else None


def argv_for(name, workdir, root):
    """port -> the argv that starts `name` on that port; each call writes
    its configuration into `workdir` first."""
    path = binary(name)
    prefix = os.path.join(workdir, name)
    os.makedirs(os.path.join(prefix, "tmp"), exist_ok=True)
    conf = os.path.join(prefix, name + ".conf")

    def argv(port):
        with open(conf, "w") as f:
            f.write((NGINX if name == "nginx" else LIGHTTPD).format(p=prefix, port=port,
                                                                    root=root))
        if name == "nginx":
            return [path, "-p", prefix, "-e", prefix + "/error.log", "-c", conf]
        return [path, "-D", "-f", conf]

    return argv


class Peer:
    def __init__(self, name, root):
        self.name, self.root = name, root
        self.tmp = tempfile.TemporaryDirectory(prefix="pelluxd-peer-")

    def __enter__(self):
        launch = pellux.popen(argv_for(self.name, self.tmp.name, self.root),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL)
        self.proc, self.port = pellux.start_listening(launch)
        if self.proc.poll() is not None:
            raise RuntimeError("%s did not start" % self.name)
        return self

    def __exit__(self, *exc):
        pellux.stop(self.proc)
        self.tmp.cleanup()
