#!/usr/bin/python3
"""The costly metafile shapes of the drawing's work budget, and a legitimate
XOR-drawn line chart, converted to PNG by a command line; prints each one's
processor time (user + sys, the command's own process), peak resident size
and outcome, under KELVRA4IMAGE_MAX_PIXELS=16777216 unless the environment
sets it.

Usage: bench/metafile_budget_shapes.py RUNS CLI...   (e.g. build/kelvra4image,
or wine build-windows/kelvra4image.exe with a running wineserver)
"""
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile

runs = int(sys.argv[1])
cli = sys.argv[2:]


def I(*v):
    return struct.pack("<%di" % len(v), *v)


def emf(w, h, recs):
    fw, fh = w * 2540 // 96, h * 2540 // 96
    head = bytearray(struct.pack("<II4i4iIIIIHH3i4i5i", 1, 108, 0, 0, w, h, 0, 0, fw, fh, 0x464D4520, 0x10000, 0, 0,
                                 16, 0, 0, 0, 0, 960, 960, 254, 254, 0, 0, 0, 254000, 254000))
    d = head + b"".join(struct.pack("<II", t, 8 + len(b)) + b for t, b in recs) + struct.pack("<5I", 14, 20, 0, 16, 20)
    struct.pack_into("<II", d, 48, len(d), len(recs) + 2)
    return bytes(d)


def polyline(xy, kind=4):
    xs, ys = xy[0::2], xy[1::2]
    return (kind, I(min(xs), min(ys), max(xs), max(ys), len(xy) // 2) + I(*xy))


shapes = {}
# A dotted pen over 200 points whose segments reach 2^22 pixels, 64 x 48.
xy = []
for i in range(200):
    xy += [(1 << 22) if i % 2 else -(1 << 22), (i * 7) % 48]
shapes["dotted pen, 200 points, segments of 2^22 pixels, 64 x 48"] = emf(64, 48, [(38, I(1, 2, 0, 0, 0xFF)), (37, I(1)),
                                                                                  polyline(xy)])
red_no_pen = [(39, I(1, 0, 0xFF, 0)), (37, I(1)), (37, I(-0x7FFFFFF8))]
shapes["1000 full-picture rectangles at 4096 x 4096"] = emf(4096, 4096, red_no_pen + [(43, I(0, 0, 4096, 4096))] * 1000)
xy = []
for i in range(10001):
    xy += [4095 if i % 2 else 0, (i * 37) % 4096]
shapes["wide pen, 10,000 segments at 4096 x 4096"] = emf(4096, 4096, [(38, I(1, 0, 100000, 0, 0xFF)), (37, I(1)),
                                                                       polyline(xy)])
shapes["10,000 full-picture rectangles at 4096 x 4096"] = emf(4096, 4096,
                                                              red_no_pen + [(43, I(0, 0, 4096, 4096))] * 10000)
rng = random.Random(1)
recs = []
for k in range(400):
    rects = []
    for i in range(100):
        x, y = rng.randrange(1000), rng.randrange(1000)
        rects += [x, y, x + 1 + rng.randrange(30), y + 1 + rng.randrange(30)]
    recs.append((75, I(32 + 1600, 3, 32, 1, 100, 1600, 0, 0, 1024, 1024) + I(*rects)))
shapes["400 XOR clip regions of 100 rectangles at 1024 x 1024"] = emf(1024, 1024, recs)
# A legitimate drawing: 50 series of 60 points across 4096 x 3072 drawn with
# R2_XORPEN on a gray background, drawn again to erase them, then one more.
recs = [(39, I(1, 0, 0x808080, 0)), (37, I(1)), (37, I(-0x7FFFFFF8)), (43, I(0, 0, 4096, 3072)), (20, I(7)),
        (38, I(2, 0, 1, 0, 0xFF00FF)), (37, I(2))]
series = []
for k in range(51):
    y, xy = rng.randrange(3072), []
    for i in range(60):
        y = min(max(y + rng.randrange(2001) - 1000, 0), 3071)
        xy += [i * 4095 // 59, y]
    series.append(polyline(xy))
recs += series[:50] * 2 + series[50:]
shapes["XOR-drawn line chart, 51 series of 60 points, 4096 x 3072 (legitimate)"] = emf(4096, 3072, recs)

env = dict(os.environ)
env.setdefault("KELVRA4IMAGE_MAX_PIXELS", "16777216")
env.setdefault("KELVRA4IMAGE_THREADS", "1")
tmp = tempfile.mkdtemp()
print("| file | CPU (s) | peak RSS (MB) | outcome |")
print("|---|---|---|---|")
for name, data in shapes.items():
    src = os.path.join(tmp, "shape.emf")
    dest = os.path.join(tmp, "shape.png")
    with open(src, "wb") as f:
        f.write(data)
    cpu, rss, outcome = [], 0, ""
    for _ in range(runs):
        if os.path.exists(dest):
            os.remove(dest)
        # Output into a file: Wine's helper processes keep a pipe open.
        with open(os.path.join(tmp, "out.txt"), "w+b") as log:
            proc = subprocess.Popen(cli + [src, dest], env=env, stdout=log, stderr=subprocess.STDOUT)
            _, status, usage = os.wait4(proc.pid, 0)
            log.seek(0)
            out = log.read().decode(errors="replace")
        cpu.append(usage.ru_utime + usage.ru_stime)
        rss = max(rss, usage.ru_maxrss)
        stopped = [line for line in out.splitlines() if "drawing stopped" in line]
        outcome = "drawn" if status == 0 else ("refused: " + stopped[0].split("drawing stopped ")[-1][:44]
                                                if stopped else "failed: " + out.strip()[-60:])
    print("| %s | %.2f | %.0f | %s |" % (name, statistics.median(cpu), rss / 1024, outcome))
for f in os.listdir(tmp):
    os.remove(os.path.join(tmp, f))
os.rmdir(tmp)
