#!/usr/bin/env python3
"""24 MP JPEG -> PNG and PNG -> JPEG on one thread, against libvips.

Ours runs with KELVRA4IMAGE_THREADS=1, libvips with VIPS_CONCURRENCY=1.
Pairs are run alternately (ours, peer, ours, peer, ...) and compared by the
median of the per-run ratios, in processor time (user + system of the
child) and in wall time; the machine these run on is shared, so processor
time is the steadier figure. BASE_CLI=path adds the same conversions
against an older build of the command line, and the PNG decoded by both
builds is compared pixel for pixel.

  python3 bench/png_jpeg_one_thread.py CLI [CORPUS_DIR] [RUNS]
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import paired  # noqa: E402

cli = sys.argv[1]
corpus = sys.argv[2] if len(sys.argv) > 2 else "/work/wt/benchcorpus"
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
base = os.environ.get("BASE_CLI")
work = tempfile.mkdtemp(prefix="k4i-onethread-")


def pair(name, ours, peer, ours_env=None, peer_env=None):
    paired.pair(name, ours, peer, runs, ours_env, peer_env)


jpg = os.path.join(corpus, "photo24mp.jpg")
png = os.path.join(corpus, "photo24mp.png")
o = lambda n: os.path.join(work, n)
one = {"KELVRA4IMAGE_THREADS": "1"}
vips_one = {"VIPS_CONCURRENCY": "1"}

print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
print("| conversion | ours cpu s | peer cpu s | cpu ratio | ours wall s | peer wall s | wall ratio |")
print("|---|---|---|---|---|---|---|")
pair("24 MP JPEG -> PNG, libvips, one thread", [cli, jpg, o("a.png")], ["vips", "copy", jpg, o("v.png")], one, vips_one)
pair("24 MP PNG -> JPEG, libvips, one thread", [cli, png, o("a.jpg")], ["vips", "copy", png, o("v.jpg")], one, vips_one)
pair("24 MP JPEG -> PNG, libvips, default threads", [cli, jpg, o("a.png")], ["vips", "copy", jpg, o("v.png")])
if base:
    pair("24 MP JPEG -> PNG, older build, one thread", [cli, jpg, o("a.png")], [base, jpg, o("b.png")], one, one)
    pair("24 MP PNG -> JPEG, older build, one thread", [cli, png, o("a.jpg")], [base, png, o("b.jpg")], one, one)
print(f"load average at the end: {os.getloadavg()[0]:.1f}")

print()
subprocess.check_call(["convert", jpg, o("im.png")])
sizes = {}
for t in ("1", "3", "8"):
    run([cli, jpg, o(f"t{t}.png")], {"KELVRA4IMAGE_THREADS": t})
    sizes[t] = open(o(f"t{t}.png"), "rb").read()
same = all(sizes[t] == sizes["1"] for t in sizes)
print(f"24 MP photo -> PNG: ours {len(sizes['1'])} bytes, ImageMagick's default {os.path.getsize(o('im.png'))} "
      f"bytes, ratio {len(sizes['1']) / os.path.getsize(o('im.png')):.3f}; same bytes on 1, 3 and 8 threads: {same}")
subprocess.check_call(["convert", o("t1.png"), "-depth", "8", "rgb:" + o("ours.rgb")])
subprocess.check_call(["convert", jpg, "-depth", "8", "rgb:" + o("src.rgb")])
print("pixels of our PNG against ImageMagick's decode of the JPEG: " +
      ("same" if open(o("ours.rgb"), "rb").read() == open(o("src.rgb"), "rb").read() else "DIFFERENT"))
if base:
    run([cli, png, o("n.bmp")], one)
    run([base, png, o("b.bmp")], one)
    print("PNG decoded by both builds (as BMP): " +
          ("same bytes" if open(o("n.bmp"), "rb").read() == open(o("b.bmp"), "rb").read() else "DIFFERENT"))
    run([cli, png, o("n.jpg")], one)
    run([base, png, o("b2.jpg")], one)
    print("PNG -> JPEG by both builds: " +
          ("same bytes" if open(o("n.jpg"), "rb").read() == open(o("b2.jpg"), "rb").read() else "DIFFERENT"))
subprocess.call(["rm", "-rf", work])
