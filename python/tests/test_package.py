"""The package against the command-line tool over the same library: the
same bytes, the same messages, the same exit statuses."""
from __future__ import annotations

import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import kelvra4image as k4i
from conftest import (SAMPLES, corpus_sample, cli_help, make_sources, needs_export, run_cli, run_module,
                      write_ppm)
from kelvra4image import _native

SAMPLE = os.path.join(SAMPLES, "sample.bmp")


def cli_message(proc: subprocess.CompletedProcess) -> str:
    err = proc.stderr.decode()
    assert err.startswith("kelvra4image: "), err
    return err[len("kelvra4image: "):].splitlines()[0]


def both(tmp_path, source, ext, kwargs, args, tag="x"):
    """Converts with the package and with the tool; returns both outcomes
    as (bytes or None, message or None)."""
    ours, theirs = tmp_path / f"{tag}-py.{ext}", tmp_path / f"{tag}-cli.{ext}"
    try:
        k4i.convert(source, ours, **kwargs)
        mine = (ours.read_bytes(), None)
    except k4i.ConversionError as e:
        assert not ours.exists(), "a failed conversion left a destination"
        mine = (None, e.message)
    p = run_cli(*args, source, str(theirs))
    other = (theirs.read_bytes(), None) if p.returncode == 0 else (None, cli_message(p))
    return mine, other


# --- conversions --------------------------------------------------------------

CORPUS_FILES = corpus_sample()


@pytest.mark.skipif(not CORPUS_FILES, reason="the shared corpus is not there")
@pytest.mark.parametrize("ext", ["png", "bmp", "tif", "jpg"])
def test_corpus_converts_to_the_tools_bytes(tmp_path, ext):
    # Failures too: the same files fail, with the same reason.
    converted = 0
    for i, src in enumerate(CORPUS_FILES):
        mine, theirs = both(tmp_path, src, ext, {}, [], tag=str(i))
        assert mine == theirs, src
        converted += mine[0] is not None
    assert converted > len(CORPUS_FILES) // 2


# keyword arguments -> the tool's options, each to a format that uses it
OPTION_CASES = [
    ({"quality": 35}, ["--jpeg-quality=35"], "jpg"),
    ({"quality": 100}, ["--jpeg-quality", "100"], "jpg"),
    ({"jpeg2000_rate": 20}, ["--j2k-rate=20"], "jp2"),
    ({"bmp_rle": True, "depth": 8}, ["--bmp-rle", "--depth=8"], "bmp"),
    ({"bmp_rle": True, "depth": 4}, ["--bmp-rle", "--depth=4"], "bmp"),
    ({"bmp_rle": False}, ["--depth=24"], "bmp"),
    ({"pcx_rle": False}, ["--pcx-raw"], "pcx"),
    ({"pcx_rle": True}, ["--depth=24"], "pcx"),
    ({"tga_rle": False}, ["--tga-raw"], "tga"),
    ({"tga_rle": True, "depth": 8}, ["--depth=8"], "tga"),
    ({"depth": 1}, ["--depth=1"], "png"),
    ({"depth": "4"}, ["--depth=4"], "gif"),
    ({"depth": 32}, ["--depth=32"], "tga"),
    ({"depth": "gray16"}, ["--depth=gray16"], "png"),
    ({"depth": "gray256"}, ["--depth=gray256"], "jpg"),
    ({"depth": 8}, ["--depth=8"], "ppm"),
] + [({"tiff_compression": c}, [f"--tiff-compression={c}"], "tif") for c in
     ("none", "ccitt", "g3", "g3-2d", "g4", "lzw", "old-jpeg", "jpeg", "packbits")]


@pytest.mark.parametrize("kwargs,args,ext", OPTION_CASES, ids=lambda v: str(v) if isinstance(v, dict) else None)
def test_every_option_gives_the_tools_bytes(tmp_path, kwargs, args, ext):
    for n, src in enumerate([SAMPLE, os.path.join(SAMPLES, "sample.ppm")]):
        mine, theirs = both(tmp_path, src, ext, kwargs, args, tag=str(n))
        assert mine == theirs
        assert mine[0] is not None, mine[1]


def test_no_setting_keeps_the_readers_settings_and_any_setting_passes_the_defaults(tmp_path):
    # A 4-bit palette source: without settings its depth reaches the
    # writer; a quality alone passes a record whose depth keeps it too, but
    # whose BMP field is the default (raw).
    src = tmp_path / "p.bmp"
    k4i.convert(SAMPLE, src, depth=4, bmp_rle=True)
    mine, theirs = both(tmp_path, str(src), "bmp", {}, [], tag="a")
    assert mine == theirs
    mine2, theirs2 = both(tmp_path, str(src), "bmp", {"quality": 50}, ["--jpeg-quality=50"], tag="b")
    assert mine2 == theirs2


PAGE_CASES = [
    ({"pages": 2}, ["--page=2"]),
    ({"pages": "2-3"}, ["--pages=2-3"]),
    ({"pages": (1, 2)}, ["--pages=1-2"]),
    ({"strip": True}, ["--strip"]),
    ({"keep_profile": True}, ["--keep-profile"]),
    ({"auto_orient": True}, ["--auto-orient"]),
    ({"recompress": True}, ["--recompress"]),
]


@needs_export("Kelvra4ImageConvertEx")
@pytest.mark.parametrize("kwargs,args", PAGE_CASES, ids=lambda v: str(v) if isinstance(v, dict) else None)
def test_pages_and_metadata_options_give_the_tools_bytes(tmp_path, kwargs, args):
    if args[0].split("=")[0] not in cli_help():
        pytest.skip(f"the command line has no {args[0].split('=')[0]} yet")
    # A three-page TIFF of three different pictures.
    pages = []
    for i in range(3):
        write_ppm(str(tmp_path / f"p{i}.ppm"), 20 + i, 10, i)
        pages.append(str(tmp_path / f"p{i}.ppm"))
    tif = tmp_path / "three.tif"
    plain = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer runtime in the oracle
    r = subprocess.run(["convert", *pages, str(tif)], capture_output=True, env=plain, timeout=60)
    if r.returncode != 0:
        pytest.skip("ImageMagick's convert makes the three-page TIFF")
    for ext in ("tif", "png", "pdf"):
        mine, theirs = both(tmp_path, str(tif), ext, kwargs, args, tag=ext)
        if ext == "pdf":  # the creation date differs
            assert (mine[0] is None) == (theirs[0] is None) and mine[1] == theirs[1]
        else:
            assert mine == theirs


def test_pages_strip_and_orientation_without_the_newer_export_say_so(tmp_path):
    if _native.has("Kelvra4ImageConvertEx"):
        pytest.skip("this library has Kelvra4ImageConvertEx")
    for kw in ({"pages": 2}, {"strip": True}, {"keep_profile": True}, {"auto_orient": True}):
        with pytest.raises(k4i.ConversionError, match="needs a library with Kelvra4ImageConvertEx"):
            k4i.convert(SAMPLE, tmp_path / "x.png", **kw)
    assert not (tmp_path / "x.png").exists()


# --- values and names the command line refuses -----------------------------------

# keyword value, the tool's option, its value
BAD_VALUES = [
    ("quality", 0, "--jpeg-quality", "0"),
    ("quality", 101, "--jpeg-quality", "101"),
    ("quality", "", "--jpeg-quality", ""),
    ("quality", "8x", "--jpeg-quality", "8x"),
    ("quality", " 99999999999999999999", "--jpeg-quality", " 99999999999999999999"),
    ("jpeg2000_rate", 0, "--j2k-rate", "0"),
    ("jpeg2000_rate", 1000001, "--j2k-rate", "1000001"),
    ("depth", 7, "--depth", "7"),
    ("depth", "gray", "--depth", "gray"),
    ("tiff_compression", "zip", "--tiff-compression", "zip"),
    ("tiff_compression", "LZW", "--tiff-compression", "LZW"),
    ("pages", 0, "--page", "0"),
    ("pages", "3-1", "--pages", "3-1"),
    ("pages", "a-b", "--pages", "a-b"),
]


@pytest.mark.parametrize("key,value,option,text", BAD_VALUES)
def test_bad_values_are_refused_with_the_tools_message(tmp_path, key, value, option, text):
    with pytest.raises(ValueError) as e:
        k4i.convert(SAMPLE, tmp_path / "x.png", **{key: value})
    mine = str(e.value)
    assert mine.startswith(key + " "), mine
    assert not (tmp_path / "x.png").exists()
    # The tool's message, with the option's name in place of the keyword.
    if option not in cli_help():
        pytest.skip(f"the command line has no {option} yet")
    p = run_cli(f"{option}={text}", SAMPLE, str(tmp_path / "y.png"))
    assert p.returncode == 2
    assert cli_message(p) == option + mine[len(key):]
    # python3 -m kelvra4image prints the tool's message word for word.
    m = run_module("kelvra4image", f"{option}={text}", SAMPLE, str(tmp_path / "y.png"))
    assert (m.returncode, m.stderr) == (p.returncode, p.stderr)


@pytest.mark.parametrize("kwargs,error", [
    ({"quality": 80.0}, ValueError),
    ({"quality": True}, ValueError),
    ({"bmp_rle": 1}, TypeError),
    ({"strip": "yes"}, TypeError),
    ({"progress": 5}, TypeError),
])
def test_values_of_the_wrong_type_are_refused(tmp_path, kwargs, error):
    with pytest.raises(error):
        k4i.convert(SAMPLE, tmp_path / "x.png", **kwargs)


def test_unknown_option_names_are_refused(tmp_path):
    with pytest.raises(TypeError):
        k4i.convert(SAMPLE, tmp_path / "x.png", qualty=5)  # type: ignore[call-arg]
    with pytest.raises(TypeError, match="unknown option qualty"):
        k4i.convert_bytes(b"BM", "png", qualty=5)


# --- failures --------------------------------------------------------------------

def test_missing_and_unwritable_files_raise_os_errors_with_the_tools_message(tmp_path):
    cases = [
        (str(tmp_path / "none.bmp"), str(tmp_path / "x.png"), FileNotFoundError),
        (SAMPLE, str(tmp_path / "no" / "x.png"), FileNotFoundError),
        (SAMPLE, str(tmp_path / "x.xyz"), None),
    ]
    (tmp_path / "empty.bmp").write_bytes(b"")
    (tmp_path / "short.png").write_bytes(b"\x89PNG\r\n\x1a\n\0\0")
    cases += [(str(tmp_path / "empty.bmp"), str(tmp_path / "x.png"), None),
              (str(tmp_path / "short.png"), str(tmp_path / "x.bmp"), None)]
    if os.geteuid() != 0:
        ro = tmp_path / "ro"
        ro.mkdir()
        ro.chmod(0o555)
        cases.append((SAMPLE, str(ro / "x.png"), PermissionError))
    for src, dst, cls in cases:
        with pytest.raises(k4i.ConversionError) as e:
            k4i.convert(src, dst)
        if cls is not None:
            assert isinstance(e.value, cls) and isinstance(e.value, OSError), (src, dst, type(e.value))
            assert e.value.errno is not None
        assert not os.path.exists(dst)
        p = run_cli(src, dst)
        if dst.endswith(".xyz"):
            # The tool refuses a format it does not write as a usage error, before converting.
            assert p.returncode == 2
            continue
        assert p.returncode == 1
        assert cli_message(p) == e.value.message == str(e.value)


def test_a_failed_conversion_leaves_an_existing_destination_unchanged(tmp_path):
    dst = tmp_path / "keep.png"
    dst.write_bytes(b"mine")
    (tmp_path / "bad.bmp").write_bytes(b"BM" + b"\0" * 40)
    with pytest.raises(k4i.ConversionError):
        k4i.convert(tmp_path / "bad.bmp", dst)
    assert dst.read_bytes() == b"mine"


def test_errors_cross_processes_with_their_class():
    import pickle

    e = k4i._error('cannot open "a": ' + os.strerror(2), "a", "b")
    f = pickle.loads(pickle.dumps(e))
    assert type(f) is type(e) and isinstance(f, FileNotFoundError)
    assert (f.message, f.source, f.destination, f.errno) == (e.message, "a", "b", 2)


# --- progress and cancel -----------------------------------------------------------

def test_progress_rises_to_100(tmp_path):
    seen = []
    k4i.convert(SAMPLE, tmp_path / "x.png", progress=seen.append)
    assert seen == sorted(seen) and seen[-1] == 100 and seen[0] >= 0
    assert (tmp_path / "x.png").read_bytes() == both(tmp_path, SAMPLE, "png", {}, [])[1][0]


@pytest.mark.parametrize("stop_at", [0, 30, 99])
def test_false_from_progress_cancels_and_leaves_no_file(tmp_path, stop_at):
    dst = tmp_path / "x.png"
    with pytest.raises(k4i.ConversionCancelled):
        k4i.convert(SAMPLE, dst, progress=lambda p: p < stop_at)
    assert not dst.exists()
    dst.write_bytes(b"old")
    with pytest.raises(k4i.ConversionCancelled):
        k4i.convert(SAMPLE, dst, quality=50, progress=lambda p: p < stop_at)
    assert dst.read_bytes() == b"old"
    # Only False cancels: None and other values go on.
    k4i.convert(SAMPLE, tmp_path / "y.png", progress=lambda p: None)
    assert (tmp_path / "y.png").exists()


def test_an_exception_in_progress_cancels_and_is_raised(tmp_path):
    class Stop(Exception):
        pass

    def cb(p):
        if p >= 50:
            raise Stop()

    with pytest.raises(Stop):
        k4i.convert(SAMPLE, tmp_path / "x.png", progress=cb)
    assert not (tmp_path / "x.png").exists()


# --- threads -----------------------------------------------------------------------

def test_threads_convert_side_by_side_each_with_its_own_error(tmp_path):
    srcs = make_sources(str(tmp_path / "in"), 24)
    for i in range(0, 24, 3):  # every third file damaged, each its own way
        with open(srcs[i], "r+b") as f:
            f.truncate(20 + i)
    expect = {}
    for s in srcs:
        p = run_cli(s, s[:-3] + "ref.png")
        expect[s] = open(s[:-3] + "ref.png", "rb").read() if p.returncode == 0 else cli_message(p)
    barrier = threading.Barrier(8)

    def one(s):
        barrier.wait(timeout=30) if srcs.index(s) < 8 else None
        try:
            k4i.convert(s, s[:-3] + "png", progress=lambda p: None)
            return open(s[:-3] + "png", "rb").read()
        except k4i.ConversionError as e:
            return e.message

    for _ in range(2):
        with ThreadPoolExecutor(8) as pool:
            got = dict(zip(srcs, pool.map(one, srcs)))
        assert got == expect


# --- memory, info, formats, version ----------------------------------------------------

def test_convert_bytes_gives_the_files_bytes(tmp_path):
    data = open(SAMPLE, "rb").read()
    for to, kw in [("png", {}), (".jpg", {"quality": 60}), ("gif", {"depth": 4}), ("tif", {"tiff_compression": "lzw"})]:
        ref = tmp_path / ("ref." + to.lstrip("."))
        k4i.convert(SAMPLE, ref, **kw)
        assert k4i.convert_bytes(data, to, **kw) == ref.read_bytes(), to
        assert k4i.convert_bytes(bytearray(data), to, source_format="bmp", **kw) == ref.read_bytes()
    ppm = open(os.path.join(SAMPLES, "sample.ppm"), "rb").read()
    assert k4i.convert_bytes(memoryview(ppm), "bmp") == k4i.convert_bytes(ppm, "bmp", source_format=".ppm")


def test_convert_bytes_failures():
    with pytest.raises(k4i.ConversionError):
        k4i.convert_bytes(b"", "png")
    with pytest.raises(k4i.ConversionError):
        k4i.convert_bytes(b"not an image at all", "png")
    with pytest.raises(k4i.ConversionError) as e:
        k4i.convert_bytes(open(SAMPLE, "rb").read()[:200], "png")
    assert "truncated" in e.value.message and "k4i-" not in e.value.message
    with pytest.raises(ValueError, match="does not write .cur"):
        k4i.convert_bytes(open(SAMPLE, "rb").read(), "cur")
    with pytest.raises(ValueError, match="file extension such as png"):
        k4i.convert_bytes(open(SAMPLE, "rb").read(), "p/ng")
    with pytest.raises(k4i.ConversionCancelled):
        k4i.convert_bytes(open(SAMPLE, "rb").read(), "png", progress=lambda p: False)


def cli_info(path) -> dict:
    p = run_cli("--info", str(path))
    assert p.returncode == 0, p.stderr
    return dict(line.split(": ", 1) for line in p.stdout.decode().splitlines())


@pytest.mark.skipif(not CORPUS_FILES, reason="the shared corpus is not there")
def test_info_has_the_tools_fields(tmp_path):
    for src in [SAMPLE] + CORPUS_FILES[::5]:
        try:
            i = k4i.info(src)
        except k4i.ConversionError as e:
            p = run_cli("--info", src)
            assert p.returncode == 1 and cli_message(p) == e.message
            continue
        c = cli_info(src)
        assert (c["format"], int(c["width"]), int(c["height"]), int(c["bits per sample"]),
                int(c["samples per pixel"]), c["resolution"], int(c["page count"])) == (
            i.format, i.width, i.height, i.bits_per_sample, i.samples_per_pixel, f"{i.dpi_x} x {i.dpi_y} dpi",
            i.page_count), src
        # The same from the bytes.
        assert k4i.info(open(src, "rb").read()) == i or src.endswith((".wbmp", ".tga", ".cur", ".ico"))


def test_info_failures(tmp_path):
    with pytest.raises(FileNotFoundError):
        k4i.info(tmp_path / "none.png")
    with pytest.raises(k4i.ConversionError):
        k4i.info(bytearray(b"\x89PNG\r\n\x1a\n"))


def test_formats_and_version_are_the_tools():
    fs = k4i.formats()
    text = run_cli("--formats").stdout.decode().splitlines()[1:]
    assert len(fs) == len(text) and all(f.name and f.extensions for f in fs)
    png = next(f for f in fs if f.name == "PNG")
    assert png.extensions == (".png",) and png.reads and png.writes
    assert any(f.reads and not f.writes for f in fs) and any(f.writes and not f.reads for f in fs)
    assert run_cli("--version").stdout.decode() == f"kelvra4image {k4i.version()}\n"
    assert k4i.format_of_bytes(open(SAMPLE, "rb").read()) == "bmp"
    assert k4i.format_of_bytes(b"hello") is None


# --- the library is found -----------------------------------------------------------

def test_the_library_is_found_by_path_or_soname(tmp_path):
    code = "import kelvra4image as k; print(k.version())"
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    env["KELVRA4IMAGE_LIBRARY"] = _native.library_path() if os.path.isabs(_native.library_path()) else \
        os.path.join(os.path.dirname(os.environ["K4I_CLI"]), "libkelvra4image.so.1")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=60)
    assert r.stdout.decode().strip() == k4i.version(), r.stderr
    env["KELVRA4IMAGE_LIBRARY"] = str(tmp_path / "libnone.so")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=60)
    assert r.returncode != 0 and b"KELVRA4IMAGE_LIBRARY" in r.stderr


# --- python3 -m kelvra4image ---------------------------------------------------------

def test_module_command_line_mirrors_the_tool(tmp_path):
    srcs = make_sources(str(tmp_path / "in"), 5)
    with open(srcs[2], "r+b") as f:
        f.truncate(30)
    (tmp_path / "in" / "img0001.bmp").write_bytes(open(srcs[1], "rb").read())  # a second img0001 → .png
    many = srcs + [str(tmp_path / "in" / "img0001.bmp"), str(tmp_path / "missing.gif")]
    for d in ("a", "b"):
        (tmp_path / d).mkdir()
    runs = [
        ["--to", "png", "-o", str(tmp_path / "{}"), "-v", *many],
        ["--to", "gif", "-o", str(tmp_path / "{}"), "-q", *many],
        ["--to=jpg", "--jpeg-quality=40", "-o", str(tmp_path / "{}"), *srcs[:2]],
        ["-o", str(tmp_path / "{}"), *srcs[:2]],
        ["--to", "cur", *srcs[:1]],
        ["--to", "png", "-o", str(tmp_path / "none"), *srcs[:1]],
        [srcs[0], str(tmp_path / "{}" / "one.tga")],
        [srcs[2], str(tmp_path / "{}" / "one.bmp")],
        ["--info", srcs[0]],
        ["--info", srcs[2]],
        ["--version"],
        ["--formats"],
    ]
    for args in runs:
        p = run_cli(*[a.replace("{}", "a") for a in args])
        m = run_module("kelvra4image", *[a.replace("{}", "b") for a in args])
        clean = lambda b, d: b.decode().replace(str(tmp_path / d), "DIR").replace(".000 s", "").split("\n")
        # -v lines hold each conversion's time: compared up to it.
        strip = lambda lines: [line.rsplit(", ", 1)[0] if " -> " in line else line for line in lines]
        assert (m.returncode, strip(clean(m.stderr, "b")), m.stdout) == \
            (p.returncode, strip(clean(p.stderr, "a")), p.stdout), args
    for name in sorted(os.listdir(tmp_path / "a")):
        assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "b" / name).read_bytes(), name
    assert sorted(os.listdir(tmp_path / "a")) == sorted(os.listdir(tmp_path / "b"))
    # Standard input and output.
    data = open(SAMPLE, "rb").read()
    p = run_cli("--to", "png", "-", "-", stdin=data)
    m = run_module("kelvra4image", "--to", "png", "-", "-", stdin=data)
    assert p.returncode == m.returncode == 0 and p.stdout == m.stdout and p.stdout.startswith(b"\x89PNG")
    m = run_module("kelvra4image", "-", str(tmp_path / "in.gif"), stdin=data)
    assert m.returncode == 0 and (tmp_path / "in.gif").read_bytes() == k4i.convert_bytes(data, "gif")


@pytest.mark.skipif(not CORPUS_FILES, reason="the shared corpus is not there")
def test_convert_bytes_of_formats_read_from_files_only(tmp_path):
    # Metafiles and AVI frames: the memory export reads them from files only,
    # the package goes through a temporary file for them.
    picked = [f for f in CORPUS_FILES if f.endswith((".wmf", ".emf", ".avi"))]
    done = 0
    for src in picked:
        ref = tmp_path / (os.path.basename(src) + ".png")
        try:
            k4i.convert(src, ref)
        except k4i.ConversionError:
            continue
        assert k4i.convert_bytes(open(src, "rb").read(), "png") == ref.read_bytes(), src
        done += 1
    assert done >= 2
