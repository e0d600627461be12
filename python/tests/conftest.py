"""Shared fixtures: the command-line tool beside the library under test
(K4I_CLI), the shared corpus, and generated images."""
from __future__ import annotations

import os
import random
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the package of this tree, when PYTHONPATH does not name it

from kelvra4image import _native  # noqa: E402

SHARED = os.environ.get("K4I_SHARED_DIR", os.path.join(HERE, "..", "..", "..", "shared"))
CORPUS = os.path.join(SHARED, "corpus")
SAMPLES = os.path.join(HERE, "..", "..", "samples")
SANITIZED = os.environ.get("K4I_PYTEST_SANITIZED") == "1"


def cli_path() -> str:
    p = os.environ.get("K4I_CLI")
    if not p:
        pytest.skip("K4I_CLI names no command-line tool (run through ctest)")
    return p


@pytest.fixture(scope="session")
def cli() -> str:
    return cli_path()


def run_cli(*args, stdin=None) -> subprocess.CompletedProcess:
    return subprocess.run([cli_path(), *args], input=stdin, capture_output=True, timeout=120)


def run_module(module: str, *args, stdin=None, env=None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", module, *args], input=stdin, capture_output=True, timeout=180,
                          env=env)


def cli_help() -> str:
    return run_cli("--help").stdout.decode()


def needs_export(name: str):
    return pytest.mark.skipif(not _native.has(name), reason=f"this library has no {name} yet")


def write_ppm(path: str, width: int, height: int, seed: int) -> None:
    """A small picture of its own per seed: a gradient with noise, so every
    writer has something to code and no two files are alike."""
    rnd = random.Random(seed)
    px = bytearray()
    for y in range(height):
        for x in range(width):
            n = rnd.randrange(32)
            px += bytes(((x * 255 // max(1, width - 1) + n) & 255, (y * 255 // max(1, height - 1)) & 255, (seed * 37 + n) & 255))
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + bytes(px))


def make_sources(folder: str, count: int, seed: int = 1) -> list:
    """count PPM files of 8-40 pixels a side."""
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random(seed)
    out = []
    for i in range(count):
        p = os.path.join(folder, f"img{i:04d}.ppm")
        write_ppm(p, rnd.randrange(8, 41), rnd.randrange(8, 41), seed * 100000 + i)
        out.append(p)
    return out


def corpus_sample(per_folder: int = 4, max_bytes: int = 65536) -> list:
    """A few small files of each corpus folder, spread over its sorted list."""
    if not os.path.isdir(CORPUS):
        return []
    picked = []
    for folder in sorted(os.listdir(CORPUS)):
        d = os.path.join(CORPUS, folder)
        if not os.path.isdir(d):
            continue
        files = sorted(f for f in os.listdir(d) if os.path.getsize(os.path.join(d, f)) <= max_bytes)
        step = max(1, len(files) // per_folder)
        picked += [os.path.join(d, f) for f in files[::step][:per_folder]]
    return picked
