"""Paired, alternated timing of two commands, for the benchmark scripts.

run() times one child: processor time (user + system) and wall time.
pair() runs ours and the peer alternately, `runs` times, and prints one
table row: the medians of each side and the medians of the per-run ratios
(below 1 we are faster). On a shared machine processor time is the
steadier figure.
"""
import os
import statistics
import subprocess
import time


def run(cmd, env=None):
    e = dict(os.environ)
    e.update(env or {})
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, env=e, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit("failed: " + " ".join(cmd))
    return ru.ru_utime + ru.ru_stime, wall


def pair(name, ours, peer, runs, ours_env=None, peer_env=None):
    cpu, wall, oc, pc, ow, pw = [], [], [], [], [], []
    for _ in range(runs):
        a = run(ours, ours_env)
        b = run(peer, peer_env)
        oc.append(a[0]); pc.append(b[0]); ow.append(a[1]); pw.append(b[1])
        cpu.append(a[0] / b[0]); wall.append(a[1] / b[1])
    print(f"| {name} | {statistics.median(oc):.3f} | {statistics.median(pc):.3f} | {statistics.median(cpu):.2f} "
          f"| {statistics.median(ow):.3f} | {statistics.median(pw):.3f} | {statistics.median(wall):.2f} |", flush=True)
