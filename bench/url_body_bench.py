#!/usr/bin/python3
"""A large legitimate URL body against the same file read from disk.

A loopback HTTP server (127.0.0.1 only, in this process) serves the file
three ways: with Content-Length, without it (the body ends when the
connection closes) and chunked. The command line converts each URL and the
local file to the same destination, the four in turn for RUNS rounds; the
processor time (user + sys) of the command line alone is compared, paired
within each round, as the medians of the ratios to the local conversion;
the peak resident size is the largest of the runs.

Usage: bench/url_body_bench.py BUILD_DIR SOURCE_FILE [RUNS] [DEST_EXT]
"""
import http.server
import os
import resource
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build, source = sys.argv[1], sys.argv[2]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
ext = sys.argv[4] if len(sys.argv) > 4 else "bmp"
cli = os.path.join(build, "kelvra4image")
with open(source, "rb") as f:
    body = f.read()
name = os.path.basename(source)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        mode = self.path.split("/")[1]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        piece = 64 * 1024
        if mode == "length":
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(body), piece):
                part = body[at:at + piece]
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:  # no length: the body ends with the connection
            self.send_header("Connection", "close")
            self.end_headers()
            for at in range(0, len(body), piece):
                self.wfile.write(body[at:at + piece])
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
port = server.server_address[1]
threading.Thread(target=server.serve_forever, daemon=True).start()

out = tempfile.mkdtemp()
# One thread, so that processor time is the work (KELVRA4IMAGE_THREADS given
# in the environment is kept).
env = dict(os.environ)
env.setdefault("KELVRA4IMAGE_THREADS", "1")
jobs = [
    ("local file", source),
    ("URL, Content-Length", "http://127.0.0.1:%d/length/%s" % (port, name)),
    ("URL, no length", "http://127.0.0.1:%d/close/%s" % (port, name)),
    ("URL, chunked", "http://127.0.0.1:%d/chunked/%s" % (port, name)),
]


def run(src):
    dest = os.path.join(out, "out." + ext)
    start = time.monotonic()
    proc = subprocess.Popen([cli, src, dest], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if status != 0:
        sys.exit("%s failed: %s" % (src, err.strip()))
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss


cpu = {j: [] for j, _ in jobs}
wall = {j: [] for j, _ in jobs}
rss = {j: 0 for j, _ in jobs}
for r in range(runs):
    # Alternating order: the first of a round is a different job each time.
    order = jobs[r % len(jobs):] + jobs[:r % len(jobs)]
    for label, src in order:
        c, w, m = run(src)
        cpu[label].append(c)
        wall[label].append(w)
        rss[label] = max(rss[label], m)

print("| source | CPU (s) | wall (s) | peak RSS (MB) | CPU / local |")
print("|---|---|---|---|---|")
local = cpu["local file"]
for label, _ in jobs:
    ratio = statistics.median(c / l for c, l in zip(cpu[label], local))
    print("| %s | %.3f | %.3f | %.0f | %.3f |" % (label, statistics.median(cpu[label]), statistics.median(wall[label]),
                                                   rss[label] / 1024, ratio))
server.shutdown()
for f in os.listdir(out):
    os.remove(os.path.join(out, f))
os.rmdir(out)
