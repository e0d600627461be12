#!/usr/bin/env python3
"""The URL tests' own HTTP proxy: 127.0.0.1 only, stops by itself.

usage: http_test_proxy.py PORT_FILE LOG_FILE

Forwards "GET http://HOST:PORT/PATH" and tunnels "CONNECT HOST:PORT", for
loopback targets only (anything else gets 403), and appends each request
line to LOG_FILE. Writes its port to PORT_FILE once it listens; shuts down
after LIFETIME seconds or once PORT_FILE is removed.
"""
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

LIFETIME = 60.0
IDLE_SECONDS = 10.0
LOOPBACK = ("127.0.0.1", "::1", "localhost")

PORT_FILE, LOG_FILE = sys.argv[1], sys.argv[2]
lock = threading.Lock()


def relay(a, b):
    """Copies a to b until either side closes or stays idle too long."""
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        client.settimeout(IDLE_SECONDS)
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            part = client.recv(4096)
            if not part:
                return
            head += part
        line, _, rest = head.partition(b"\r\n")
        text = line.decode("latin-1")
        with lock:
            with open(LOG_FILE, "a") as log:
                log.write(text + "\n")
        method, target, version = (text.split(" ") + ["", "", ""])[:3]
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            path = None
        else:
            url = urllib.parse.urlsplit(target)
            host, port = url.hostname or "", url.port or 80
            path = (url.path or "/") + ("?" + url.query if url.query else "")
        host = host.strip("[]")
        if host not in LOOPBACK:
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=IDLE_SECONDS)
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        if path is None:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            body = head.split(b"\r\n\r\n", 1)[1]
        else:
            # One request on the connection: the proxy closes it afterwards.
            headers = [h for h in rest.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
                       if h and not h.lower().startswith((b"proxy-", b"connection:"))]
            body = b"\r\n".join([("%s %s %s" % (method, path, version)).encode("latin-1")] + headers +
                                [b"Connection: close", b"", b""]) + head.split(b"\r\n\r\n", 1)[1]
        if body:
            upstream.sendall(body)
        back = threading.Thread(target=relay, args=(upstream, client), daemon=True)
        back.start()
        relay(client, upstream)
        back.join(IDLE_SECONDS)
        upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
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
