#!/usr/bin/env python3
"""PNG and PDF Flate coding through the command line, against peers.

Pairs are run alternately (ours, peer, ours, peer, ...) and compared by the
median of the per-run ratios, in processor time (user + system of the
child) and in wall time: the machine these run on is shared, so processor
time is the steadier figure. Sizes are compared byte for byte.

  python3 bench/deflate_paths.py CLI [CORPUS_DIR] [RUNS]

CLI is the command-line tool (build/kelvra4image). BASE_CLI=path adds the
photo -> PDF pair against an older build of the tool (today's coder).
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import paired  # noqa: E402

cli = sys.argv[1]
corpus = sys.argv[2] if len(sys.argv) > 2 else "/work/wt/benchcorpus"
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
base = os.environ.get("BASE_CLI")
work = tempfile.mkdtemp(prefix="k4i-deflate-")


def pair(name, ours, peer, ours_env=None, peer_env=None):
    paired.pair(name, ours, peer, runs, ours_env, peer_env)


def size(path):
    return os.path.getsize(path)


jpg24 = os.path.join(corpus, "photo24mp.jpg")
png24 = os.path.join(corpus, "photo24mp.png")
drawing = os.path.join(work, "drawing.png")
subprocess.check_call([
    "convert", "-size", "1600x1200", "xc:white", "-stroke", "black", "-strokewidth", "3", "-fill", "#3366cc",
    "-draw", "rectangle 100,100 700,500", "-fill", "#ffcc00", "-draw", "circle 1100,400 1300,500", "-fill", "none",
    "-stroke", "#cc0000", "-draw", "line 0,1199 1599,0", "-draw", "polyline 100,900 400,700 700,1000 1000,800 1300,1100",
    "-stroke", "none", "-fill", "black", "-pointsize", "36", "-draw", "text 200,650 'Floor plan 1:100, section A-A'",
    "-pointsize", "20", "-draw", "text 150,1150 'Scale bar 0 1 2 5 10 m   revision C   drawn by  checked by'",
    "PNG24:" + drawing])
o = lambda n: os.path.join(work, n)
one = {"KELVRA4IMAGE_THREADS": "1"}
vips_one = {"VIPS_CONCURRENCY": "1"}

print("| conversion | ours cpu s | peer cpu s | cpu ratio | ours wall s | peer wall s | wall ratio |")
print("|---|---|---|---|---|---|---|")
pair("24 MP JPEG -> PNG, libvips, default threads", [cli, jpg24, o("a.png")], ["vips", "copy", jpg24, o("v.png")])
pair("24 MP JPEG -> PNG, libvips, one thread", [cli, jpg24, o("a.png")], ["vips", "copy", jpg24, o("v.png")], one, vips_one)
pair("24 MP PNG -> JPEG, libvips, default threads", [cli, png24, o("a.jpg")], ["vips", "copy", png24, o("v.jpg")])
pair("24 MP PNG -> JPEG, libvips, one thread", [cli, png24, o("a.jpg")], ["vips", "copy", png24, o("v.jpg")], one, vips_one)
if base:
    pair("24 MP JPEG -> PDF, today's coder, default threads", [cli, jpg24, o("a.pdf")], [base, jpg24, o("b.pdf")])
    pair("24 MP JPEG -> PDF, today's coder, one thread", [cli, jpg24, o("a.pdf")], [base, jpg24, o("b.pdf")], one, one)
    pair("24 MP JPEG -> PNG, today's writer, default threads", [cli, jpg24, o("a.png")], [base, jpg24, o("b.png")])

print()
subprocess.check_call(["convert", jpg24, o("im.png")])
run([cli, jpg24, o("a.png")])
print(f"24 MP photo -> PNG: ours {size(o('a.png'))} bytes, ImageMagick's default {size(o('im.png'))} bytes, "
      f"ratio {size(o('a.png')) / size(o('im.png')):.3f}")
run([cli, drawing, o("d.pdf")])
subprocess.check_call(["qpdf", "--recompress-flate", "--compression-level=9", o("d.pdf"), o("q.pdf")])
print(f"1600 x 1200 drawing -> PDF: ours {size(o('d.pdf'))} bytes, qpdf at zlib level 9 {size(o('q.pdf'))} bytes, "
      f"ratio {size(o('d.pdf')) / size(o('q.pdf')):.3f}")
if base:
    run([base, drawing, o("db.pdf")])
    run([cli, jpg24, o("a.pdf")])
    run([base, jpg24, o("b.pdf")])
    print(f"drawing -> PDF with today's coder: {size(o('db.pdf'))} bytes")
    print(f"24 MP photo -> PDF: ours {size(o('a.pdf'))} bytes, today's coder {size(o('b.pdf'))} bytes, "
          f"ratio {size(o('a.pdf')) / size(o('b.pdf')):.3f}")
    run([base, jpg24, o("b.png")])
    print(f"24 MP photo -> PNG with today's writer (unfiltered): {size(o('b.png'))} bytes")
subprocess.call(["rm", "-rf", work])
