#!/usr/bin/python3
"""Whole conversions of the command line against `vips copy`, paired and
alternated in one run: wall time on default threads, processor time
(user + sys) on one thread each, and the peak resident memory of each
process (wait4's ru_maxrss).

    bench/rows_vs_vips.py BUILD CORPUS [RUNS]

CORPUS is the folder of ../shared/bench/make_corpus.sh (photo24mp.jpg and
photo24mp.png); a 64 MP JPEG is made from the photo with vips in a scratch
folder. Ours: KELVRA4IMAGE_THREADS=1 for one thread; vips: VIPS_CONCURRENCY=1.
KELVRA4IMAGE_OVERLAP=0 runs our sequential path (whole bitmap) for a third
column where asked (--sequential).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run(cmd, env):
    t = time.perf_counter()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, use = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t
    if status != 0:
        raise SystemExit("failed: " + " ".join(cmd))
    return wall, use.ru_utime + use.ru_stime, use.ru_maxrss / 1024.0


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    sequential = "--sequential" in sys.argv
    build, corpus = args[0], args[1]
    runs = int(args[2]) if len(args) > 2 else 7
    cli = os.path.join(build, "kelvra4image")
    scratch = tempfile.mkdtemp(prefix="k4i_rows_")
    big = os.path.join(scratch, "photo64mp.jpg")
    # 6000 x 4000 scaled by 1.633: 9798 x 6532, 64 MP.
    subprocess.run(["vips", "resize", os.path.join(corpus, "photo24mp.jpg"), big + "[Q=90]", "1.633"], check=True)
    jobs = [
        ("24 MP JPEG -> PNG", os.path.join(corpus, "photo24mp.jpg"), "png", [], ""),
        ("24 MP PNG -> JPEG", os.path.join(corpus, "photo24mp.png"), "jpg", [], ""),
        ("24 MP JPEG -> TIFF LZW", os.path.join(corpus, "photo24mp.jpg"), "tif", ["--tiff-compression=lzw"],
         "[compression=lzw]"),
        ("64 MP JPEG -> PNG", big, "png", [], ""),
    ]
    base = dict(os.environ)
    base.pop("KELVRA4IMAGE_THREADS", None)
    base.pop("VIPS_CONCURRENCY", None)
    base.pop("KELVRA4IMAGE_OVERLAP", None)
    one_ours = dict(base, KELVRA4IMAGE_THREADS="1")
    one_vips = dict(base, VIPS_CONCURRENCY="1")
    seq_env = dict(base, KELVRA4IMAGE_OVERLAP="0")
    print("| job | threads | ours | vips | ours / vips | ours peak MiB | vips peak MiB | peak ratio |"
          + (" sequential | sequential peak MiB |" if sequential else ""))
    print("|---|---|---|---|---|---|---|---|" + ("---|---|" if sequential else ""))
    for name, src, ext, opts, vopts in jobs:
        ours_out = os.path.join(scratch, "ours." + ext)
        vips_out = os.path.join(scratch, "vips." + ext)
        ours_cmd = [cli, "--quiet"] + opts + [src, ours_out]
        vips_cmd = ["vips", "copy", src, vips_out + vopts]
        for label, oenv, venv, pick in (("default", base, base, 0), ("one", one_ours, one_vips, 1)):
            o, v, s = [], [], []
            for _ in range(runs):
                o.append(run(ours_cmd, oenv))
                v.append(run(vips_cmd, venv))
                if sequential and label == "default":
                    s.append(run(ours_cmd, seq_env))
            mo = statistics.median(x[pick] for x in o)
            mv = statistics.median(x[pick] for x in v)
            po = max(x[2] for x in o)
            pv = max(x[2] for x in v)
            unit = "s wall" if pick == 0 else "s cpu"
            line = f"| {name} | {label} | {mo:.3f} {unit} | {mv:.3f} | {mo / mv:.2f} | {po:.0f} | {pv:.0f} | {po / pv:.2f} |"
            if sequential:
                if s:
                    line += f" {statistics.median(x[0] for x in s):.3f} | {max(x[2] for x in s):.0f} |"
                else:
                    line += " | |"
            print(line, flush=True)
    for f in os.listdir(scratch):
        os.remove(os.path.join(scratch, f))
    os.rmdir(scratch)


if __name__ == "__main__":
    main()
