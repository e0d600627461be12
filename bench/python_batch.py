#!/usr/bin/python3
"""Files per second for many small JPEG -> PNG conversions, in one run:

  cli      kelvra4image --to png -o OUT -j N FILES...
  dask     kelvra4image.distributed.convert_many on a LocalCluster of N
           worker processes (one thread each; started before the timing)
  pillow   Pillow in a ProcessPoolExecutor of N processes (started and
           warmed before the timing)
  threads  kelvra4image.convert on a ThreadPoolExecutor of N threads
  thread1  kelvra4image.convert on one thread (the GIL check: threads /
           thread1 is the speed-up of N threads)

For each N of --workers, every round runs the methods once each in a
rotated order, each into a fresh folder; the figures are medians over the
rounds, and the ratios are medians of the per-round ratios to the
command line (paired, so a load change on the machine hits both sides).

Usage: PYTHONPATH=python LD_LIBRARY_PATH=build bench/python_batch.py \
         --build build [--files 500] [--rounds 5] [--workers 1,2,4,8] [--photo FILE]
The source files are tiles (160 x 120, quality 85) of a real photograph,
by default a camera picture of the shared corpus.
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor


def make_tiles(photo: str, folder: str, count: int) -> list:
    from PIL import Image

    im = Image.open(photo).convert("RGB")
    tw, th = 160, 120
    cols, rows = max(1, im.width // tw), max(1, im.height // th)
    out = []
    for i in range(count):
        c, r = i % cols, (i // cols) % rows
        tile = im.crop((c * tw, r * th, c * tw + tw, r * th + th))
        if i >= cols * rows:  # more tiles than the photo holds: mirrored copies
            tile = tile.transpose(Image.Transpose.FLIP_LEFT_RIGHT if (i // (cols * rows)) % 2 else Image.Transpose.FLIP_TOP_BOTTOM)
        p = os.path.join(folder, f"t{i:04d}.jpg")
        tile.save(p, quality=85)
        out.append(p)
    return out


def pillow_one(pair):
    from PIL import Image

    src, dst = pair
    with Image.open(src) as im:
        im.save(dst)
    return os.path.getsize(dst)


def fresh(root: str, name: str) -> str:
    d = os.path.join(root, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def folder_bytes(d: str) -> int:
    return sum(os.path.getsize(os.path.join(d, n)) for n in os.listdir(d))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--files", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--workers", default="1,2,4,8")
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--photo", default=os.path.join(here, "..", "..", "shared", "corpus", "jpeg", "canon-ixus.jpg"))
    a = ap.parse_args()

    import kelvra4image as k4i
    from distributed import Client, LocalCluster
    from kelvra4image.distributed import convert_many

    cli = os.path.join(a.build, "kelvra4image")
    root = tempfile.mkdtemp(prefix="k4i-pybench-")
    try:
        files = make_tiles(a.photo, fresh(root, "in"), a.files)
        print(f"{a.files} JPEG tiles 160x120 of {os.path.basename(a.photo)}, library {k4i.version()}, "
              f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}", flush=True)
        print("| workers | method | files/s (median) | time / cli time | output bytes |")
        print("|---|---|---|---|---|")
        for n in [int(x) for x in a.workers.split(",")]:
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                                   dashboard_address=None,
                                   scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}, local_directory=os.path.join(root, "dask"))
            client = Client(cluster)
            pool = ProcessPoolExecutor(n)
            list(pool.map(pillow_one, [(files[0], os.path.join(root, "warm.png"))] * n))
            convert_many(files[:n], "png", output_dir=fresh(root, "warm"), client=client)

            def run_cli(out):
                subprocess.run([cli, "--to", "png", "-o", out, "-j", str(n), *files], check=True)

            def run_dask(out):
                rs = convert_many(files, "png", output_dir=out, client=client, timeout=600)
                assert all(r.ok for r in rs)

            def run_pillow(out):
                list(pool.map(pillow_one, [(f, os.path.join(out, os.path.basename(f)[:-3] + "png")) for f in files],
                              chunksize=16))

            def one(f, out):
                k4i.convert(f, os.path.join(out, os.path.basename(f)[:-3] + "png"))

            def run_threads(out):
                with ThreadPoolExecutor(n) as tp:
                    list(tp.map(lambda f: one(f, out), files))

            def run_thread1(out):
                for f in files:
                    one(f, out)

            methods = {"cli": run_cli, "dask": run_dask, "pillow": run_pillow, "threads": run_threads,
                       "thread1": run_thread1}
            names = list(methods)
            times = {m: [] for m in names}
            sizes = {}
            for r in range(a.rounds):
                order = names[r % len(names):] + names[:r % len(names)]
                for m in order:
                    out = fresh(root, m)
                    t0 = time.perf_counter()
                    methods[m](out)
                    times[m].append(time.perf_counter() - t0)
                    sizes[m] = folder_bytes(out)
            for m in names:
                ratio = statistics.median(t / c for c, t in zip(times["cli"], times[m]))
                print(f"| {n} | {m} | {a.files / statistics.median(times[m]):.0f} | {ratio:.2f} | {sizes[m]} |",
                      flush=True)
            speedup = statistics.median(t1 / t for t1, t in zip(times["thread1"], times["threads"]))
            print(f"|   | threads / thread1 speed-up | {speedup:.2f} x | | |", flush=True)
            pool.shutdown()
            client.close()
            cluster.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
