"""General-purpose servers beside pelluxd, for benchmarks: nginx and
lighttpd, each one process, no keep-alive, on a document root and a free
loopback port.

    with peers.Peer("nginx", root) as peer:
        ...("127.0.0.1", peer.port)
"""
import os
import shutil
import subprocess
import tempfile
import time

import pellux

NGINX = """master_process off;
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

NAMES = ("nginx", "lighttpd")


def available(name):
    return shutil.which(name) or os.path.exists("/usr/sbin/" + name)


class Peer:
    def __init__(self, name, root):
        self.name, self.root = name, root
        self.tmp = tempfile.TemporaryDirectory(prefix="pelluxd-peer-")
        self.port = pellux.free_port()
        self.proc = None

    def __enter__(self):
        p = self.tmp.name
        binary = shutil.which(self.name) or "/usr/sbin/" + self.name
        conf = os.path.join(p, self.name + ".conf")
        text = NGINX if self.name == "nginx" else LIGHTTPD
        with open(conf, "w") as f:
            f.write(text.format(p=p, port=self.port, root=self.root))
        if self.name == "nginx":
            os.makedirs(os.path.join(p, "tmp"))
            argv = [binary, "-p", p, "-e", p + "/error.log", "-c", conf]
        else:
            argv = [binary, "-D", "-f", conf]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not pellux.listening(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s did not start" % self.name)
            time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.tmp.cleanup()
