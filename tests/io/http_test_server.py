#!/usr/bin/env python3
"""The URL tests' own HTTP/HTTPS server: loopback only, stops by itself.

usage: http_test_server.py [--ipv6] ROOT PORT_FILE LOG_FILE [CERT KEY]

Listens on 127.0.0.1, or on ::1 with --ipv6.

Serves the files of ROOT in several ways (below), writes the port it got to
PORT_FILE once it listens, appends one line per request to LOG_FILE
("METHOD PATH VERSION|Cache-Control|Pragma|User-Agent"), and shuts down after
LIFETIME seconds, MAX_REQUESTS requests or once PORT_FILE is removed,
whichever comes first (a test under Wine cannot signal this process).

  /file/NAME                 the file, with Content-Length
  /chunked/NAME              the file in chunks of odd sizes
  /drip/NAME                 the file in 3-byte writes with pauses
  /status/CODE/NAME          the file as the body of status CODE
  /redirect/K/NAME           K redirects (302, K at least 1), the last to /file/NAME
  /redirect-relative/NAME    a redirect to "../file/NAME" (relative, with a dot segment)
  /redirect-forever/N        a redirect to /redirect-forever/N+1
  /redirect-to?URL           a redirect to URL
  /big/BYTES                 BYTES bytes with Content-Length
  /big-chunked/BYTES         BYTES bytes in chunks, no length
  /stall                     headers, a few bytes, then silence
  /trickle                   headers, then one byte every 0.2 s
  /silent                    no answer at all (not even headers)
  /endless                   a body in chunks that goes on past every cap
                             the tests set (48 MiB), then ends with the
                             connection
"""
import http.server
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

LIFETIME = 60.0
MAX_REQUESTS = 500
STALL_SECONDS = 4.0

args = sys.argv[1:]
IPV6 = bool(args) and args[0] == "--ipv6"
if IPV6:
    args = args[1:]
ROOT, PORT_FILE, LOG_FILE = args[0], args[1], args[2]
CERT = args[3] if len(args) > 4 else None
KEY = args[4] if len(args) > 4 else None

requests_seen = 0
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in separate writes: without this every response
    # on a kept connection waits for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def read_file(self, name):
        path = os.path.join(ROOT, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def send_body(self, code, body, extra=()):
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.send_body(302, b"moved", [("Location", location)])

    def chunks(self, body, sizes):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        i, k = 0, 0
        while i < len(body):
            n = sizes[k % len(sizes)]
            part = body[i:i + n]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.flush()
            i += n
            k += 1
        self.wfile.write(b"0\r\n\r\n")

    def do_GET(self):
        global requests_seen
        with lock:
            requests_seen += 1
            with open(LOG_FILE, "a") as log:
                log.write("%s|%s|%s|%s\n" % (self.requestline, self.headers.get("Cache-Control", ""),
                                             self.headers.get("Pragma", ""), self.headers.get("User-Agent", "")))
            if requests_seen >= MAX_REQUESTS:
                threading.Thread(target=self.server.shutdown, daemon=True).start()
        # The query names no file: tests use it to tell their requests apart.
        parts = self.path.split("?", 1)[0].split("/")
        kind = parts[1] if len(parts) > 1 else ""
        try:
            if kind == "file":
                self.send_body(200, self.read_file(parts[2]))
            elif kind == "chunked":
                self.chunks(self.read_file(parts[2]), [1, 7, 4093, 2, 65537, 13])
            elif kind == "drip":
                body = self.read_file(parts[2])
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                for i in range(0, len(body), 3):
                    self.wfile.write(body[i:i + 3])
                    self.wfile.flush()
                    if i % 300 == 0:
                        time.sleep(0.001)
            elif kind == "status":
                self.send_body(int(parts[2]), self.read_file(parts[3]))
            elif kind == "redirect":
                k = int(parts[2])
                self.redirect("/redirect/%d/%s" % (k - 1, parts[3]) if k > 1 else "/file/" + parts[3])
            elif kind == "redirect-relative":
                self.redirect("../file/" + parts[2])
            elif kind == "redirect-forever":
                self.redirect("/redirect-forever/%d" % (int(parts[2]) + 1))
            elif kind.startswith("redirect-to"):
                self.redirect(urllib.parse.unquote(self.path.split("?", 1)[1]))
            elif kind == "big":
                n = int(parts[2])
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                block = b"\0" * 65536
                while n > 0:
                    self.wfile.write(block[:min(n, len(block))])
                    n -= len(block)
            elif kind == "big-chunked":
                self.chunks(b"\x89PNG" + b"\0" * int(parts[2]), [65536])
            elif kind == "stall":
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b"\x89PNG\r\n")
                self.wfile.flush()
                time.sleep(STALL_SECONDS)
            elif kind == "trickle":
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                for i in range(int(STALL_SECONDS / 0.2)):
                    self.wfile.write(b"\x89PNG\r\n\x1a\n"[i % 8:i % 8 + 1])
                    self.wfile.flush()
                    time.sleep(0.2)
            elif kind == "silent":
                time.sleep(STALL_SECONDS)
                self.close_connection = True
            elif kind == "endless":
                # Until the client gives up, or 48 MiB have gone (WinInet
                # reads what is left of an abandoned body when it closes it).
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                block = b"\x89PNG\r\n\x1a\n" + b"\0" * (65536 - 8)
                chunk = b"%x\r\n%s\r\n" % (len(block), block)
                for _ in range(48 * 16):
                    self.wfile.write(chunk)
                self.close_connection = True
            else:
                self.send_body(404, b"no such test path")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    address_family = socket.AF_INET6 if IPV6 else socket.AF_INET


def main():
    server = Server(("::1" if IPV6 else "127.0.0.1", 0), Handler)
    if CERT:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(CERT, KEY)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Timer(LIFETIME, server.shutdown).start()
    tmp = PORT_FILE + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, PORT_FILE)

    def watch():
        while os.path.exists(PORT_FILE):
            time.sleep(0.1)
        server.shutdown()
    threading.Thread(target=watch, daemon=True).start()
    server.serve_forever(poll_interval=0.1)
    os._exit(0)


if __name__ == "__main__":
    main()
