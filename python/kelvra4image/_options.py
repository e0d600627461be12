"""Conversion options: checked as the command line checks them, then turned
into the library's settings record and options record.

Every option has a keyword (`quality`) and the command line's spelling
(`--jpeg-quality`); a message names whichever the caller used, in the
command line's words.
"""
from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any, Optional, Union

from . import _native

TIFF_COMPRESSIONS = ("none", "ccitt", "g3", "g3-2d", "g4", "lzw", "old-jpeg", "jpeg", "packbits")
DEPTHS = {"1": 1, "4": 4, "8": 8, "24": 24, "32": 32, "gray16": -4, "gray256": -8}
MAX_PAGE = 1000000  # the command line's bound for --page and --pages
_INT32_MAX = 2**31 - 1

# keyword -> command-line option
CLI_NAMES = {
    "quality": "--jpeg-quality",
    "jpeg2000_rate": "--j2k-rate",
    "bmp_rle": "--bmp-rle",
    "pcx_rle": "--pcx-raw",
    "tga_rle": "--tga-raw",
    "tiff_compression": "--tiff-compression",
    "depth": "--depth",
    "pages": "--pages",
    "strip": "--strip",
    "keep_profile": "--keep-profile",
    "auto_orient": "--auto-orient",
    "recompress": "--recompress",
}
OPTION_NAMES = tuple(CLI_NAMES)

PagesArg = Union[None, int, str, tuple]


def _shown(value: Any) -> str:
    return value if isinstance(value, str) else repr(value)


def ranged(value: Any, lo: int, hi: int, what: str) -> int:
    """A whole number within [lo, hi]; the command line's message otherwise."""
    rng = f"a whole number from {lo} to {hi}"
    if isinstance(value, str):
        if value == "":
            raise ValueError(f"{what} needs {rng}")
        # strtoll's own syntax: optional blanks and sign, then digits only.
        if not re.fullmatch(r"[ \t\n\v\f\r]*[+-]?[0-9]+", value):
            raise ValueError(f'{what} takes {rng}, not "{value}"')
        n = int(value)
    elif isinstance(value, int) and not isinstance(value, bool):
        n = value
    else:
        raise ValueError(f'{what} takes {rng}, not "{_shown(value)}"')
    if n < lo or n > hi:
        raise ValueError(f'{what} takes {rng}, not "{_shown(value)}"')
    return n


def tiff_compression(value: Any, what: str) -> int:
    if isinstance(value, str) and value in TIFF_COMPRESSIONS:
        return TIFF_COMPRESSIONS.index(value)
    raise ValueError(f'{what} takes {"|".join(TIFF_COMPRESSIONS)}, not "{_shown(value)}"')


def depth(value: Any, what: str) -> int:
    key = str(value) if isinstance(value, int) and not isinstance(value, bool) else value
    if isinstance(key, str) and key in DEPTHS:
        return DEPTHS[key]
    raise ValueError(f'{what} takes 1|4|8|24|32|gray16|gray256, not "{_shown(value)}"')


def flag(value: Any, what: str) -> bool:
    if isinstance(value, bool):
        return value
    raise TypeError(f"{what} takes True or False, not {value!r}")


def pages(value: PagesArg, what: str = "pages") -> tuple[int, int]:
    """(first page, 0-based; page count or K4I_PAGES_ALL) from a 1-based page
    number, "N-M" or (N, M) inclusive, or "all"."""
    if value == "all":
        return 0, _native.K4I_PAGES_ALL
    if isinstance(value, tuple) and len(value) == 2 or isinstance(value, str) and "-" in value.strip()[1:]:
        # As the command line's --pages: one message for every bad range.
        a, b = value if isinstance(value, tuple) else value.strip().partition("-")[::2]
        try:
            first = ranged(a, 1, MAX_PAGE, what)
            last = ranged(b, 1, MAX_PAGE, what)
        except ValueError:
            first, last = 1, 0
        if last < first:
            raise ValueError(f'{what} takes N-M, two page numbers from 1 with N <= M, not "{_shown(value)}"') from None
    else:
        first = last = ranged(value, 1, MAX_PAGE, what)
    return first - 1, last - first + 1


def extension(value: Any, what: str = "to") -> str:
    """A bare extension (png, jpg); a leading dot is dropped."""
    e = value[1:] if isinstance(value, str) and value.startswith(".") else value
    if not isinstance(e, str) or not (0 < len(e) <= 16) or not e.isascii() or not e.isalnum():
        raise ValueError(f'{what} takes a file extension such as png, not "{_shown(value)}"')
    return e


@dataclass(frozen=True)
class Settings:
    """Checked options, ready to become the library's records."""

    params: Optional[dict] = None  # None: no settings record, the reader's settings flow through
    first_page: int = 0
    page_count: int = _native.K4I_PAGES_DEFAULT
    metadata: int = _native.K4I_METADATA_KEEP
    auto_orient: bool = False
    recompress: bool = False

    @property
    def needs_options(self) -> bool:
        """Whether only the newer export can honour these settings."""
        return (
            self.first_page != 0
            or self.page_count != _native.K4I_PAGES_DEFAULT
            or self.metadata != _native.K4I_METADATA_KEEP
            or self.auto_orient
            or self.recompress
        )

    def params_record(self) -> Optional[_native.TConvertParams]:
        if self.params is None:
            return None
        p = _native.TConvertParams()
        _native.lib.Kelvra4ImageDefaultParams(p)
        for k, v in self.params.items():
            setattr(p, k, v)
        return p

    def options_record(self, progress=None) -> _native.K4IConvertOptions:
        o = _native.K4IConvertOptions()
        _native.lib.Kelvra4ImageDefaultOptions(o)
        o.StructSize = _native.ctypes.sizeof(_native.K4IConvertOptions)
        o.FirstPage = self.first_page
        o.PageCount = self.page_count
        o.Metadata = self.metadata
        o.AutoOrient = 1 if self.auto_orient else 0
        o.Recompress = 1 if self.recompress else 0
        if progress is not None:
            o.Progress = progress
        return o


def settings(
    *,
    quality: Any = None,
    depth: Any = None,
    jpeg2000_rate: Any = None,
    bmp_rle: Any = None,
    pcx_rle: Any = None,
    tga_rle: Any = None,
    tiff_compression: Any = None,
    pages: PagesArg = None,
    strip: Any = False,
    keep_profile: Any = False,
    auto_orient: Any = False,
    recompress: Any = False,
    names: Optional[dict] = None,
) -> Settings:
    """Checks the options. As on the command line, any conversion setting
    passes a settings record whose other fields take the library's
    defaults; with none the reader's settings reach the writer. `names`
    maps a keyword to the name messages show (the command line passes its
    own spellings)."""
    n = {k: k for k in CLI_NAMES}
    n.update(names or {})
    params: dict = {}
    if quality is not None:
        params["JpegQuality"] = ranged(quality, 1, 100, n["quality"])
    if jpeg2000_rate is not None:
        params["Jpeg2000Rate"] = ranged(jpeg2000_rate, 1, 1000000, n["jpeg2000_rate"])
    if bmp_rle is not None:
        params["BmpCompression"] = 1 if flag(bmp_rle, n["bmp_rle"]) else 0
    if pcx_rle is not None:
        params["PcxCompression"] = 1 if flag(pcx_rle, n["pcx_rle"]) else 0
    if tga_rle is not None:
        params["TgaCompression"] = 1 if flag(tga_rle, n["tga_rle"]) else 0
    if tiff_compression is not None:
        params["TiffCompression"] = globals()["tiff_compression"](tiff_compression, n["tiff_compression"])
    if depth is not None:
        params["ColorDepth"] = globals()["depth"](depth, n["depth"])
    first, count = (0, _native.K4I_PAGES_DEFAULT) if pages is None else globals()["pages"](pages, n["pages"])
    metadata = _native.K4I_METADATA_KEEP
    if flag(strip, n["strip"]):
        metadata = _native.K4I_METADATA_STRIP
    if flag(keep_profile, n["keep_profile"]):
        # All but the ICC profile is dropped, with or without strip.
        metadata = _native.K4I_METADATA_PROFILE_ONLY
    return Settings(
        params=params or None,
        first_page=first,
        page_count=count,
        metadata=metadata,
        auto_orient=flag(auto_orient, n["auto_orient"]),
        recompress=flag(recompress, n["recompress"]),
    )


def check_names(options: dict) -> None:
    unknown = sorted(set(options) - set(OPTION_NAMES))
    if unknown:
        raise TypeError("unknown option " + ", ".join(unknown) + " (options: " + ", ".join(OPTION_NAMES) + ")")
