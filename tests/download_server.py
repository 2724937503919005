#!/usr/bin/env python3
"""An HTTP server on 127.0.0.1 for the download tests, with behaviours of our own.

    download_server.py ROOT LOG [CERTIFICATE KEY]

serves the files under ROOT on a free port, writes "port N" and a line feed to
standard output once it listens, and runs until it is ended or the program
that started it ends. The first part of
a request's path names the behaviour, the rest the file under ROOT: a request
for /cut/v1/tool.tar.gz serves ROOT/v1/tool.tar.gz as "cut" does. Each
behaviour keeps a count of the requests for each path, so that a file can be
served one way first and another way after.

    whole     the file, or the range asked for (206)
    cut       the first answer promises the whole file, sends 40 % and closes;
              later ones serve the range asked for (206)
    ignore    cut first, then the whole file (200) whatever range was asked
    refuse    416 to a request with a range, the whole file otherwise
    busy      503 with Retry-After: 1 twice, then the file
    stall     the first answer sends 40 % and then nothing, until the client
              goes; later ones serve the range asked for
    missing   404
    slow      the file at about 2 MB/s, ranges honoured
    login     as slow, to a client that logs in as alice with S3cretPw; 401 otherwise
    endless   200 with no length, and bytes without end until the client goes
    loop      302 to the same address, for ever

With a certificate and its key (PEM files) it speaks HTTPS.

A CONNECT request (a client that takes this server for its proxy) is
answered 407: the proxy wants a login, and takes none.

Every request appends one line to LOG, once its answer is done:
"<behaviour> <status> <range asked or -> <bytes of the body sent>".
"""
import base64
import http.server
import os
import re
import select
import socketserver
import ssl
import sys
import threading
import time

root = sys.argv[1]
log_path = sys.argv[2]
counts = {}
lock = threading.Lock()


def note(line):
    with lock, open(log_path, "a", encoding="utf-8") as log:
        log.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_CONNECT(self):  # noqa: N802 - the base class's name
        # A proxy that wants a login it never takes.
        self.plain("proxy", 407, None, {"Proxy-Authenticate": 'Basic realm="proxy"'})

    def do_GET(self):  # noqa: N802 - the base class's name
        parts = self.path.lstrip("/").split("/", 1)
        behaviour, relative = parts[0], parts[1] if len(parts) > 1 else ""
        with lock:
            counts[self.path] = counts.get(self.path, 0) + 1
            count = counts[self.path]
        asked = self.headers.get("Range")
        start = 0
        match = re.fullmatch(r"bytes=(\d+)-", asked or "")
        if match:
            start = int(match.group(1))
        if behaviour == "loop":
            return self.plain(behaviour, 302, asked, {"Location": self.path})
        if behaviour == "endless":
            return self.endless(behaviour)
        if behaviour == "login" and self.headers.get("Authorization") != "Basic " + base64.b64encode(
                b"alice:S3cretPw").decode():
            return self.plain(behaviour, 401, asked, {"WWW-Authenticate": 'Basic realm="mirror"'})
        path = os.path.join(root, relative)
        if behaviour == "missing" or not os.path.isfile(path):
            return self.plain(behaviour, 404, asked)
        with open(path, "rb") as f:
            data = f.read()

        if behaviour == "busy" and count <= 2:
            return self.plain(behaviour, 503, asked, {"Retry-After": "1"})
        if behaviour == "refuse" and asked:
            return self.plain(behaviour, 416, asked, {"Content-Range": "bytes */%d" % len(data)})
        if behaviour in ("cut", "ignore", "stall") and count == 1:
            return self.cut(behaviour, data, stall=behaviour == "stall")
        if behaviour in ("ignore", "refuse"):
            start = 0
        if start > len(data) or (start == len(data) and asked):
            return self.plain(behaviour, 416, asked, {"Content-Range": "bytes */%d" % len(data)})
        self.send(behaviour, data, start if asked else 0, asked, slow=behaviour in ("slow", "login"))

    def endless(self, behaviour):
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        sent = 0
        chunk = b"x" * (64 * 1024)
        end = time.monotonic() + 60
        try:
            while time.monotonic() < end:
                self.wfile.write(chunk)
                sent += len(chunk)
        except OSError:
            pass
        self.close_connection = True
        note("%s 200 - %d" % (behaviour, sent))

    def plain(self, behaviour, status, asked, headers=None):
        body = b"no\n"
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        note("%s %d %s 0" % (behaviour, status, asked or "-"))

    def cut(self, behaviour, data, stall):
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        sent = len(data) * 4 // 10
        self.wfile.write(data[:sent])
        self.wfile.flush()
        if stall:
            # Nothing more until the client gives up and closes; a minute at most.
            select.select([self.connection], [], [], 60)
        self.close_connection = True
        note("%s 200 - %d" % (behaviour, sent))

    def send(self, behaviour, data, start, asked, slow):
        status = 206 if start > 0 else 200
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        sent = 0
        piece = 64 * 1024
        try:
            for at in range(start, len(data), piece):
                chunk = data[at:at + piece]
                self.wfile.write(chunk)
                sent += len(chunk)
                if slow:
                    time.sleep(len(chunk) / (2 * 1024 * 1024))
        finally:
            note("%s %d %s %d" % (behaviour, status, asked or "-", sent))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def follow_parent():
    # A test program that dies without ending the server (a crash, a
    # sanitizer's halt) takes the server with it.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


threading.Thread(target=follow_parent, daemon=True).start()
server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    # The handshake happens in the request's thread, where a client that
    # refuses the certificate ends only its own request.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
sys.stdout.write("port %d\n" % server.server_address[1])
sys.stdout.flush()
server.serve_forever()
