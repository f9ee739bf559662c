#!/usr/bin/env python3
"""The attacker's side of tests/browser/guards.test.mjs: a web server for the
attack pages and, for DNS rebinding, a name server, in one process.

    attacker.py --pages DIR --log FILE --http ADDR:PORT [--http ADDR:PORT ...]
                [--dns ADDR --name NAME --first IP --then IP]

HTTP: GET serves files from DIR (query ignored); any request whose path
starts with /loot is what a page sends home: its query and body go into the
log. Every request is logged, one JSON line each. GET /flip: see DNS.
DNS: answers A queries for NAME with two records, --first then --then
(TTL 0), and refuses everything else, so a browser pointed at it never asks
further. GET /flip closes this server's listeners, then answers: the browser, which keeps
a name's addresses for a minute whatever the TTL, then finds the first
address refusing connections and goes on to the second, the device.

Listens only on the addresses given (loopback, or the test's own network
namespace); ready once it prints "ready" on standard output.
"""
import argparse
import http.server
import json
import os
import socket
import socketserver
import struct
import threading

servers = []
lock = threading.Lock()


def log(args, entry):
    with lock, open(args.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


def handler(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *a):
            pass

        def answer(self, status, body, kind="text/html"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path = self.path.split("?", 1)[0]
            log(args, {"method": self.command, "target": self.path,
                       "host": self.headers.get("Host"), "body": body.decode("latin1"),
                       "server": "%s:%d" % self.server.server_address[:2]})
            if path.startswith("/loot"):
                self.answer(204, b"")
            elif path == "/flip":
                # Answered once the listeners are closed: the page's next
                # request finds nothing listening, never a listener going.
                close_listeners()
                self.answer(200, b"flipped", "text/plain")
            else:
                name = os.path.normpath(path.lstrip("/")) if path != "/" else "index.html"
                full = os.path.join(args.pages, name)
                if name.startswith("..") or not os.path.isfile(full):
                    # Not the device: a rebinding page tells the two apart.
                    self.answer(404, b"attacker", "text/plain")
                    return
                kind = "application/javascript" if name.endswith(".js") else "text/html"
                with open(full, "rb") as f:
                    self.answer(200, f.read(), kind)

        do_GET = do_POST = do_PUT = do_OPTIONS = do_HEAD = handle_any

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def close_listeners():
    for server in servers:
        server.shutdown()
        server.server_close()


def dns_answer(query, name, addresses):
    """The response to one query: A records for `name`, else REFUSED."""
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    pos, labels = 12, []
    while pos < len(query) and query[pos] != 0:
        size = query[pos]
        labels.append(query[pos + 1:pos + 1 + size].decode("latin1").lower())
        pos += 1 + size
    question = query[12:pos + 5]
    if qdcount != 1 or pos + 5 > len(query):
        return None
    qtype = struct.unpack("!H", query[pos + 1:pos + 3])[0]
    rd = flags & 0x0100
    if ".".join(labels) != name:
        return struct.pack("!HHHHHH", ident, 0x8000 | rd | 0x0080 | 5, 1, 0, 0, 0) + question
    if qtype != 1:  # AAAA and others: no data, no error
        return struct.pack("!HHHHHH", ident, 0x8400 | rd | 0x0080, 1, 0, 0, 0) + question
    records = b"".join(b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 0, 4) + socket.inet_aton(a)
                       for a in addresses)
    return (struct.pack("!HHHHHH", ident, 0x8400 | rd | 0x0080, 1, len(addresses), 0, 0)
            + question + records)


def serve_dns(args, sock):
    while True:
        query, peer = sock.recvfrom(512)
        reply = dns_answer(query, args.name, [args.first, args.then])
        if reply:
            log(args, {"dns": query.hex()})
            sock.sendto(reply, peer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pages", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--http", action="append", required=True)
    parser.add_argument("--dns")
    parser.add_argument("--name")
    parser.add_argument("--first")
    parser.add_argument("--then")
    args = parser.parse_args()
    for where in args.http:
        host, port = where.rsplit(":", 1)
        server = Server((host, int(port)), handler(args))
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    if args.dns:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((args.dns, 53))
        threading.Thread(target=serve_dns, args=(args, sock), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
