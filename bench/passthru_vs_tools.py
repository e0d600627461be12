#!/usr/bin/env python3
"""Coded data carried into PDF pages unchanged, against the peers that do
the same: a 300-dpi G4 page TIFF -> PDF against tiff2pdf, and a 2 MP JPEG
-> PDF against GraphicsMagick (gm convert). Both ours with the pass-through
(the default) and with --recompress (decoding and coding anew) are timed.

Pairs are run alternately (ours, peer, ours, peer, ...), each run a batch of
BATCH whole processes (one conversion takes about 10 ms, process start
included, so a single run's processor time is near the clock's grain), and
compared by the median of the per-run ratios, in processor time (user +
system of the children) and in wall time.

  python3 bench/passthru_vs_tools.py CLI [CORPUS_DIR] [RUNS] [BATCH]

CLI is the command-line tool (build/kelvra4image); CORPUS_DIR comes from
../shared/bench/make_corpus.sh.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

cli = sys.argv[1]
corpus = sys.argv[2] if len(sys.argv) > 2 else "/work/wt/benchcorpus"
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 9
batch = int(sys.argv[4]) if len(sys.argv) > 4 else 20
work = tempfile.mkdtemp(prefix="k4i-passthru-")


def run(cmd):
    cpu = 0.0
    t0 = time.perf_counter()
    for _ in range(batch):
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        if status != 0:
            raise SystemExit("failed: " + " ".join(cmd))
        cpu += ru.ru_utime + ru.ru_stime
    return cpu / batch, (time.perf_counter() - t0) / batch


def pair(name, ours, peer):
    cpu, wall, oc, pc = [], [], [], []
    for i in range(runs):
        # Alternate which side goes first, so a busy spell falls on both.
        a, b = (run(ours), run(peer)) if i % 2 == 0 else tuple(reversed((run(peer), run(ours))))
        cpu.append(a[0] / b[0] if b[0] > 0 else float("nan"))
        wall.append(a[1] / b[1])
        oc.append(a[0])
        pc.append(b[0])
    print(f"| {name} | {statistics.median(oc) * 1000:.1f} | {statistics.median(pc) * 1000:.1f} | "
          f"{statistics.median(cpu):.2f} | {statistics.median(wall):.2f} |")


def size(path):
    return os.path.getsize(os.path.join(work, path))


page, photo = os.path.join(corpus, "page300_g4.tif"), os.path.join(corpus, "photo2mp.jpg")
print(f"{runs} alternating runs of {batch} processes each")
print("| job | ours, CPU (ms) | peer, CPU (ms) | ours / peer, CPU | ours / peer, wall |")
print("|---|---|---|---|---|")
pair("page G4 TIFF -> PDF vs tiff2pdf", [cli, page, f"{work}/a.pdf"], ["tiff2pdf", "-o", f"{work}/b.pdf", page])
pair("page G4 TIFF -> PDF, --recompress, vs tiff2pdf", [cli, "--recompress", page, f"{work}/c.pdf"],
     ["tiff2pdf", "-o", f"{work}/b.pdf", page])
pair("2 MP JPEG -> PDF vs gm convert", [cli, photo, f"{work}/d.pdf"], ["gm", "convert", photo, f"{work}/e.pdf"])
pair("2 MP JPEG -> PDF, --recompress, vs gm convert", [cli, "--recompress", photo, f"{work}/f.pdf"],
     ["gm", "convert", photo, f"{work}/e.pdf"])
print()
print(f"Sizes: G4 page ours {size('a.pdf')} (recompressed {size('c.pdf')}), tiff2pdf {size('b.pdf')} bytes; "
      f"JPEG ours {size('d.pdf')} (recompressed {size('f.pdf')}), gm {size('e.pdf')} bytes.")
