"""The command line of `python3 -m kelvra4image` (and the shared parts of
`python3 -m kelvra4image.distributed`): the options, messages, batch
planning, summary and exit status of the `kelvra4image` tool."""
from __future__ import annotations

import os
import sys
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

from . import _options

PROG = "kelvra4image"


@dataclass
class Option:
    long: str
    short: str  # "" for none
    value: str  # the value's name in the usage text; "" for a flag
    help: str
    apply: Callable[["Request", str], None]
    setting: bool = False  # a conversion setting


@dataclass
class Request:
    action: str = "convert"  # convert, help, version, formats, info
    files: list = field(default_factory=list)
    destination: str = ""
    batch: bool = False
    options: dict = field(default_factory=dict)  # keywords of convert()
    to: str = ""
    out_dir: str = ""
    jobs: int = 1
    quiet: bool = False
    verbose: bool = False
    info_source: str = ""
    extra: dict = field(default_factory=dict)  # options of a caller's own


class UsageError(Exception):
    pass


def _set(key, value, name=None):
    def apply(req: Request, v: str) -> None:
        req.options[key] = value(v) if callable(value) else value
        if name:
            req.extra.setdefault("names", {})[key] = name

    return apply


def _checked(check, key, name):
    def apply(req: Request, v: str) -> None:
        check(v, name)  # the message names the option as typed in the table
        req.options[key] = v
        req.extra.setdefault("names", {})[key] = name

    return apply


def _to(req: Request, v: str) -> None:
    req.to = _options.extension(v, "--to")


def _out_dir(req: Request, v: str) -> None:
    if not v:
        raise UsageError("--output-dir needs a folder")
    req.out_dir = v


def _jobs(req: Request, v: str) -> None:
    req.jobs = _options.ranged(v, 1, 256, "--jobs")


def _info(req: Request, v: str) -> None:
    if not v:
        raise UsageError("--info needs SOURCE")
    req.action = "info"
    req.info_source = v


def _page(req: Request, v: str) -> None:
    _options.ranged(v, 1, _options.MAX_PAGE, "--page")
    req.options["pages"] = v
    req.extra.setdefault("names", {})["pages"] = "--page"


def _pages(req: Request, v: str) -> None:
    _options.pages(v if "-" in v.strip()[1:] else v, "--pages")
    req.options["pages"] = v
    req.extra.setdefault("names", {})["pages"] = "--pages"


def _action(name):
    def apply(req: Request, _v: str) -> None:
        req.action = name

    return apply


def conversion_options() -> list:
    """The conversion settings, in the tool's order."""
    return [
        Option("jpeg-quality", "", "N", "JPEG quality, 1-100 (default 80)",
               _checked(lambda v, n: _options.ranged(v, 1, 100, n), "quality", "--jpeg-quality"), True),
        Option("j2k-rate", "", "N", "JPEG 2000 rate, 1-1000000; 1 is lossless (default 1)",
               _checked(lambda v, n: _options.ranged(v, 1, 1000000, n), "jpeg2000_rate", "--j2k-rate"), True),
        Option("bmp-rle", "", "", "write BMP run-length encoded (RLE4/RLE8)", _set("bmp_rle", True), True),
        Option("pcx-raw", "", "", "write PCX without run-length encoding", _set("pcx_rle", False), True),
        Option("tga-raw", "", "", "write Targa without run-length packets", _set("tga_rle", False), True),
        Option("tiff-compression", "", "C", "|".join(_options.TIFF_COMPRESSIONS),
               _checked(_options.tiff_compression, "tiff_compression", "--tiff-compression"), True),
        Option("depth", "", "D", "1|4|8|24|32|gray16|gray256", _checked(_options.depth, "depth", "--depth"), True),
        Option("page", "", "N", "convert page N only (1 is the first)", _page),
        Option("pages", "", "N-M", "convert pages N to M", _pages),
        Option("strip", "", "", "drop the ICC profile, EXIF, XMP and comments", _set("strip", True)),
        Option("keep-profile", "", "", "drop all metadata but the ICC profile", _set("keep_profile", True)),
        Option("auto-orient", "", "", "turn the pixels as the EXIF orientation says", _set("auto_orient", True)),
        Option("recompress", "", "", "decode and encode fax and JPEG data that PDF and PostScript could carry as it is",
               _set("recompress", True)),
    ]


def batch_options() -> list:
    return [
        Option("to", "", "EXT", "write each SOURCE as EXT (png, jpg, ...)", _to),
        Option("output-dir", "o", "DIR", "with --to: write into DIR instead of beside each SOURCE", _out_dir),
    ]


def common_tail() -> list:
    return [
        Option("quiet", "q", "", "print no failure lines", lambda r, v: setattr(r, "quiet", True)),
        Option("verbose", "v", "", "print a line for each conversion", lambda r, v: setattr(r, "verbose", True)),
    ]


def tool_options() -> list:
    return (
        conversion_options()
        + batch_options()
        + [Option("jobs", "j", "N", "with --to: convert N files at a time, 1-256 (default 1)", _jobs)]
        + common_tail()
        + [
            Option("info", "", "SOURCE", "print SOURCE's header fields, one per line", _info),
            Option("formats", "", "", "list the formats read and written", _action("formats")),
            Option("help", "h", "", "show this text", _action("help")),
            Option("version", "", "", "show the version", _action("version")),
        ]
    )


def option_lines(options: list) -> str:
    out = []
    for o in options:
        left = "  " + (f"-{o.short}, " if o.short else "    ") + "--" + o.long + (f"={o.value}" if o.value else "")
        left = left.ljust(28) if len(left) < 28 else left + "  "
        out.append(left + o.help)
    out.append("  --                        end of options (for file names that start with -)")
    return "\n".join(out) + "\n"


def parse(argv: list, options: list) -> Request:
    """The tool's parsing: --opt=value or --opt value, unambiguous
    abbreviations of long names, bundled short options (-qv, -j8), --."""
    req = Request()
    i = 0
    done = False
    while i < len(argv):
        a = argv[i]
        if done or a == "-" or a == "" or a[0] != "-":
            req.files.append(a)
            i += 1
            continue
        if a == "--":
            done = True
            i += 1
            continue

        def take(o: Option, shown: str, has_value: bool, value: str) -> None:
            nonlocal i
            if not o.value:
                if has_value:
                    raise UsageError(f"option {shown} takes no value")
            elif not has_value:
                if i + 1 >= len(argv):
                    raise UsageError(f"option {shown} needs a value ({o.value})")
                i += 1
                value = argv[i]
            try:
                o.apply(req, value)
            except (ValueError, TypeError) as e:
                raise UsageError(str(e)) from None

        if a.startswith("--"):
            name, eq, value = a[2:].partition("=")
            found = [o for o in options if o.long == name] or [o for o in options if name and o.long.startswith(name)]
            if not found:
                raise UsageError(f"unknown option --{name}")
            if len(found) > 1:
                raise UsageError(f"option --{name} is ambiguous")
            take(found[0], "--" + name, bool(eq), value)
        else:
            k = 1
            while k < len(a):
                found = [o for o in options if o.short == a[k]]
                if not found:
                    raise UsageError(f"unknown option -{a[k]}")
                o = found[-1]
                if o.value and k + 1 < len(a):
                    take(o, "-" + a[k], True, a[k + 1:])
                    break
                take(o, "-" + a[k], False, "")
                k += 1
        i += 1
        if req.action in ("help", "version", "formats"):
            return req
    return req


def convert_keywords(req: Request) -> dict:
    """The keywords for convert(): the options, with the names messages show."""
    return dict(req.options)


def settings(req: Request):
    return _options.settings(**req.options, names=req.extra.get("names"))


def one_line(s: str) -> str:
    return s.replace("\n", " ").replace("\r", " ")


def fail_line(req: Request, why: str) -> None:
    if not req.quiet:
        sys.stderr.write(f"{PROG}: {one_line(why)}\n")


# Batch planning, as the tool plans: each SOURCE becomes EXT beside it or in
# the output folder, never over a source and never over another source's
# destination.


def is_url(s: str) -> bool:
    return s.startswith("http://") or s.startswith("https://")


def url_stem(url: str) -> str:
    from urllib.parse import unquote, urlsplit

    name = unquote(urlsplit(url).path).rstrip("/").rsplit("/", 1)[-1]
    return os.path.splitext(name)[0] if name else ""


def batch_destination(source: str, to: str, out_dir: str) -> str:
    if is_url(source):
        stem = url_stem(source) or "index"
        return os.path.join(out_dir, stem + "." + to)
    d = out_dir if out_dir else os.path.dirname(source)
    stem = os.path.splitext(os.path.basename(source))[0] if not source.endswith("/") else ""
    return os.path.join(d, stem + "." + to)


def _canonical(path: str) -> str:
    return os.path.realpath(os.path.abspath(path))


@dataclass
class Plan:
    destinations: list
    refused: dict  # index -> reason


def plan_batch(sources: list, to: str, out_dir: str) -> Plan:
    names = set()
    files = set()
    for s in sources:
        if is_url(s):
            continue
        names.add(_canonical(s))
        try:
            st = os.stat(s)
            files.add((st.st_dev, st.st_ino))
        except OSError:
            pass
    dest, refused, claimed = [], {}, {}
    for i, s in enumerate(sources):
        d = batch_destination(s, to, out_dir)
        dest.append(d)
        if is_url(s) and not out_dir:
            refused[i] = "a URL source needs --output-dir"
            continue
        c = _canonical(d)
        try:
            st = os.stat(d)
            same_file = (st.st_dev, st.st_ino) in files
        except OSError:
            same_file = False
        if c in names or same_file:
            refused[i] = "would overwrite the source " + d
        elif c in claimed:
            refused[i] = d + " is already the destination of " + sources[claimed[c]]
        else:
            claimed[c] = i
    return Plan(dest, refused)


class Reporter:
    """Failure lines, -v lines, the terminal's count line and the summary."""

    def __init__(self, req: Request, total: int):
        self.req = req
        self.total = total
        self.done = 0
        self.failed = 0
        self.terminal = not req.quiet and sys.stderr.isatty()

    def finished(self, source: str, destination: str, error: Optional[str], seconds: float, written: int) -> None:
        self.done += 1
        err = sys.stderr
        if self.terminal:
            err.write("\r\033[K")
        if error is not None:
            self.failed += 1
            if not self.req.quiet:
                why = error if source in error else f"{source}: {error}"
                err.write(f"{PROG}: {one_line(why)}\n")
        elif self.req.verbose:
            err.write(verbose_line(source, destination, written, seconds))
        if self.terminal:
            err.write(f"{self.done} of {self.total} done, {self.failed} failed")
        err.flush()

    def summary(self) -> int:
        if self.terminal:
            sys.stderr.write("\r\033[K")
        if not self.req.quiet and (self.terminal or self.req.verbose or self.failed > 0):
            sys.stderr.write(f"{PROG}: {self.total - self.failed} converted, {self.failed} failed\n")
        return 1 if self.failed else 0


def format_name(path: str) -> str:
    from . import formats

    ext = os.path.splitext(path)[1].lower()
    for f in formats():
        if ext in f.extensions:
            return f.name
    return ext[1:] if ext else "?"


def verbose_line(source: str, destination: str, written: int, seconds: float) -> str:
    return one_line(f"{source} -> {destination}") + f": {format_name(destination)}, {written} bytes, {seconds:.3f} s\n"


def writes_extension(to: str) -> bool:
    from . import formats

    return any("." + to.lower() in f.extensions and f.writes for f in formats())


def now() -> float:
    return time.perf_counter()
