"""python3 -m kelvra4image: the kelvra4image command line, for hosts
without the tool on PATH (same options, messages and exit status)."""
from __future__ import annotations

import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Optional

from . import ConversionError, _cli, convert_bytes, format_of_bytes, version
from . import _convert_checked, _path, info as read_info

USAGE_HEAD = (
    "usage: python3 -m kelvra4image [options] SOURCE DESTINATION\n"
    "       python3 -m kelvra4image [options] --to EXT [-o DIR] [-j N] SOURCE...\n"
    "\n"
    "Converts SOURCE to DESTINATION; each file's extension names its format.\n"
    "With --to, converts each SOURCE to EXT, beside it or into DIR.\n"
    "SOURCE - reads standard input; DESTINATION - writes standard output\n"
    "(then --to EXT names the format).\n"
    "\n"
    "options (a conversion setting passes a settings record whose other\n"
    "fields take the defaults; without one the reader's settings are kept):\n"
)
USAGE_TAIL = (
    "\n"
    "Values may follow an option as --opt=value or --opt value (-j8 or -j 8).\n"
    "\n"
    "exit status: 0 converted, 1 a conversion failed or standard output could\n"
    "not be written, 2 usage error\n"
)


def usage_text() -> str:
    return USAGE_HEAD + _cli.option_lines(_cli.tool_options()) + USAGE_TAIL


def _usage(msg: str) -> int:
    sys.stderr.write(f"{_cli.PROG}: {msg}\n(try --help)\n")
    return 2


def _print(text: str) -> int:
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as e:
        sys.stderr.write(f"{_cli.PROG}: cannot write standard output: {e.strerror}\n")
        return 1
    return 0


def _print_info(source: str) -> int:
    try:
        i = read_info(source)
    except ConversionError as e:
        sys.stderr.write(f"{_cli.PROG}: {_cli.one_line(e.message)}\n")
        return 1
    text = (
        f"format: {i.format}\nwidth: {i.width}\nheight: {i.height}\nbits per sample: {i.bits_per_sample}\n"
        f"samples per pixel: {i.samples_per_pixel}\nresolution: {i.dpi_x} x {i.dpi_y} dpi\npage count: {i.page_count}\n"
    )
    if i.has_icc_profile is not None:
        if i.frame_delays:
            more = " ..." if len(i.frame_delays) < i.page_count else ""
            text += f"frame delays: {' '.join(map(str, i.frame_delays))}{more} (1/100 s)\n"
        if i.loop_count is not None:
            text += f"loop count: {i.loop_count}{' (for ever)' if i.loop_count == 0 else ''}\n"
        yn = lambda b: "yes" if b else "no"  # noqa: E731
        text += f"icc profile: {yn(i.has_icc_profile)}\nexif: {yn(i.has_exif)}\nxmp: {yn(i.has_xmp)}\n"
        if i.exif_orientation:
            text += f"exif orientation: {i.exif_orientation}\n"
    return _print(text)


def _single(req: _cli.Request, settings) -> int:
    src, dst = req.files[0], req.destination
    t0 = time.perf_counter()
    try:
        if dst == "-":
            data = sys.stdin.buffer.read() if src == "-" else open(src, "rb").read()
            if not data:
                _cli.fail_line(req, "standard input is empty" if src == "-" else f"{src}: empty file")
                return 1
            out = convert_bytes(data, req.to, **req.options)
            try:
                sys.stdout.buffer.write(out)
                sys.stdout.buffer.flush()
            except OSError as e:
                _cli.fail_line(req, f"cannot write standard output: {e.strerror}")
                return 1
        elif src == "-":
            data = sys.stdin.buffer.read()
            if not data:
                _cli.fail_line(req, "standard input is empty")
                return 1
            ext = format_of_bytes(data)
            if ext is None:
                _cli.fail_line(req, "cannot tell the format of standard input from its first bytes")
                return 1
            with tempfile.TemporaryDirectory(prefix="k4i-") as tmp:
                name = os.path.join(tmp, "stdin." + ext)
                with open(name, "wb") as f:
                    f.write(data)
                try:
                    _convert_checked(_path(name), _path(dst), settings, None)
                except ConversionError as e:
                    _cli.fail_line(req, e.message.replace(name, "standard input"))
                    return 1
        else:
            _convert_checked(_path(src), _path(dst), settings, None)
    except ConversionError as e:
        _cli.fail_line(req, e.message)
        return 1
    except ValueError as e:
        return _usage(str(e))
    except OSError as e:
        _cli.fail_line(req, f"cannot open \"{src}\": {e.strerror}")
        return 1
    if req.verbose and dst != "-":
        sys.stderr.write(_cli.verbose_line(src, dst, os.path.getsize(dst), time.perf_counter() - t0))
    return 0


def run_batch(req: _cli.Request, settings) -> int:
    if req.out_dir and not os.path.isdir(req.out_dir):
        _cli.fail_line(req, f"{req.out_dir} is not a folder")
        return 1
    plan = _cli.plan_batch(req.files, req.to, req.out_dir)
    rep = _cli.Reporter(req, len(req.files))
    for i, why in plan.refused.items():
        rep.finished(req.files[i], plan.destinations[i], why, 0.0, 0)

    def one(i: int):
        src, dst = req.files[i], plan.destinations[i]
        t0 = time.perf_counter()
        try:
            _convert_checked(_path(src), _path(dst), settings, None)
            return i, None, time.perf_counter() - t0
        except ConversionError as e:
            return i, e.message, time.perf_counter() - t0

    todo = [i for i in range(len(req.files)) if i not in plan.refused]
    with ThreadPoolExecutor(max_workers=max(1, min(req.jobs, len(todo) or 1))) as pool:
        for i, err, secs in pool.map(one, todo):
            dst = plan.destinations[i]
            rep.finished(req.files[i], dst, err, secs, os.path.getsize(dst) if err is None else 0)
    return rep.summary()


def finish(req: _cli.Request) -> Optional[str]:
    """Checks that the file names fit the mode, as the tool does."""
    f = req.files
    batch_only = bool(req.out_dir) or req.jobs != 1
    req.destination = ""
    req.batch = False
    if not req.to:
        if batch_only:
            return "--output-dir and --jobs need --to EXT"
        if len(f) != 2:
            return "needs SOURCE and DESTINATION" if len(f) < 2 else "too many file names (many sources need --to EXT)"
        if f[1] == "-":
            return "writing standard output (-) needs --to EXT to name the format"
        req.destination = f[1]
        req.files = [f[0]]
    elif (len(f) == 2 and f[1] == "-") or (len(f) == 1 and f[0] == "-"):
        if batch_only:
            return "--output-dir and --jobs do not apply to standard output"
        req.files = [f[0]]
        req.destination = "-"
    else:
        if not f:
            return "needs at least one SOURCE"
        if "-" in f:
            return "standard input (-) cannot be one of many sources"
        req.batch = True
    return None


def main(argv: Optional[list] = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        req = _cli.parse(argv, _cli.tool_options())
    except _cli.UsageError as e:
        return _usage(str(e))
    if req.action == "help":
        return _print(usage_text())
    if req.action == "version":
        return _print(f"kelvra4image {version()}\n")
    if req.action == "formats":
        from . import _native

        return _print(_native.lib.Kelvra4ImageFormats().decode("utf-8", "replace"))
    if req.action == "info":
        if req.files:
            return _usage("--info takes one SOURCE and no other file")
        return _print_info(req.info_source)
    err = finish(req)
    if err:
        return _usage(err)
    if req.to and not _cli.writes_extension(req.to):
        sys.stderr.write(f"{_cli.PROG}: this build does not write .{req.to} files (see --formats)\n(try --help)\n")
        return 2
    try:
        settings = _cli.settings(req)
    except (ValueError, TypeError) as e:
        return _usage(str(e))
    return run_batch(req, settings) if req.batch else _single(req, settings)


if __name__ == "__main__":
    sys.exit(main())
