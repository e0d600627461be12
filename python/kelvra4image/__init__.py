"""Kelvra4Image: image file conversion.

    import kelvra4image
    kelvra4image.convert("scan.bmp", "scan.png")
    kelvra4image.convert("photo.tif", "photo.jpg", quality=90)
    png = kelvra4image.convert_bytes(open("in.gif", "rb").read(), "png")
    print(kelvra4image.info("scan.png"))

A pure-Python layer over the C library (ctypes). The library is the one
named by KELVRA4IMAGE_LIBRARY, else the one beside this package, else the
one the system's loader finds by its soname. Every call releases the GIL
while the library works, so threads convert in parallel.
"""
from __future__ import annotations

import ctypes
import errno as _errno
import os
import tempfile
from dataclasses import dataclass
from typing import Callable, Optional, Union

from . import _native, _options
from ._options import PagesArg

__all__ = [
    "convert",
    "convert_bytes",
    "info",
    "formats",
    "version",
    "format_of_bytes",
    "Info",
    "Format",
    "ConversionError",
    "ConversionCancelled",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
ProgressCallback = Callable[[int], Optional[bool]]


class ConversionError(OSError):
    """A conversion failed; `message` is the library's reason.

    Raised as FileNotFoundError or PermissionError too (a class deriving
    from both) when the reason is the system's for a missing or forbidden
    file, so `except FileNotFoundError` works as for open()."""

    def __init__(self, message: str, source: Optional[str] = None, destination: Optional[str] = None, code: int = 0):
        super().__init__(code or None, message)
        self.message = message
        self.source = source
        self.destination = destination
        if code:
            self.errno = code

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):
        # Picklable with its class kept, so errors can cross processes (Dask).
        return (type(self), (self.message, self.source, self.destination, self.errno or 0))


class ConversionCancelled(ConversionError):
    """The progress callback returned False."""


class _NotFound(ConversionError, FileNotFoundError):
    pass


class _Forbidden(ConversionError, PermissionError):
    pass


# The system's reasons inside the library's messages ("cannot open "x": No
# such file or directory"), and the classes they raise.
_SYSTEM_REASONS = [
    (_errno.ENOENT, _NotFound),
    (_errno.EACCES, _Forbidden),
    (_errno.EPERM, _Forbidden),
    (_errno.ENOTDIR, ConversionError),
    (_errno.EISDIR, ConversionError),
    (_errno.ENOSPC, ConversionError),
]


def _error(message: str, source: Optional[str], destination: Optional[str]) -> ConversionError:
    for code, cls in _SYSTEM_REASONS:
        if message.endswith(": " + os.strerror(code)):
            return cls(message, source, destination, code)
    if message.endswith(": no such file"):  # the header reader's own words
        return _NotFound(message, source, destination, _errno.ENOENT)
    return ConversionError(message, source, destination)


def _last_error(default: str = "conversion failed") -> str:
    raw = _native.lib.Kelvra4ImageLastError()
    text = raw.decode("utf-8", "replace") if raw else ""
    return text or default


def _path(p: PathLike) -> bytes:
    return os.fsencode(p)


def _shown(p: bytes) -> str:
    return os.fsdecode(p)


class _Progress:
    """The C callback around a Python one: False cancels; an exception
    cancels too and is raised again once the library has returned."""

    def __init__(self, callback: ProgressCallback):
        if not callable(callback):
            raise TypeError(f"progress takes a callable, not {callback!r}")
        self.callback = callback
        self.cancelled = False
        self.exception: Optional[BaseException] = None
        self.c = _native.ProgressFn(self._call)

    def _call(self, percent: int, _user) -> int:
        try:
            if self.callback(int(percent)) is False:
                self.cancelled = True
                return 1
            return 0
        except BaseException as e:  # noqa: BLE001 - re-raised after the call
            self.exception = e
            return 1

    def raise_if_stopped(self, message: str, source, destination) -> None:
        if self.exception is not None:
            raise self.exception
        if self.cancelled:
            raise ConversionCancelled(message, source, destination)


def _run(call, progress: Optional[_Progress], source: Optional[str], destination: Optional[str]) -> None:
    success = ctypes.c_int32(0)
    status = call(ctypes.byref(success))
    if status == _native.K4I_STATUS_OK and success.value == -1:
        return
    # Read on this thread: the library keeps the reason per thread.
    message = _last_error()
    if progress is not None:
        progress.raise_if_stopped(message, source, destination)
    raise _error(message, source, destination)


def _missing_export(name: str, what: str) -> ConversionError:
    return ConversionError(f"{what} needs a library with {name} (this one is {version()})")


def convert(
    source: PathLike,
    destination: PathLike,
    *,
    quality: Optional[int] = None,
    depth: Union[None, int, str] = None,
    jpeg2000_rate: Optional[int] = None,
    bmp_rle: Optional[bool] = None,
    pcx_rle: Optional[bool] = None,
    tga_rle: Optional[bool] = None,
    tiff_compression: Optional[str] = None,
    pages: PagesArg = None,
    strip: bool = False,
    keep_profile: bool = False,
    auto_orient: bool = False,
    recompress: bool = False,
    progress: Optional[ProgressCallback] = None,
) -> None:
    """Converts `source` (a file, or an http:// or https:// URL) to
    `destination`; each name's extension names its format.

    quality: JPEG quality 1-100 (80); depth: 1, 4, 8, 24, 32, "gray16" or
    "gray256"; jpeg2000_rate: 1-1000000 (1 is lossless); bmp_rle, pcx_rle,
    tga_rle: run-length coding on or off; tiff_compression: "none", "ccitt",
    "g3", "g3-2d", "g4", "lzw", "old-jpeg", "jpeg" or "packbits". With none
    of these the reader's settings reach the writer; with any, the others
    take the library's defaults (as on the command line).

    pages: a page number (1-based), "N-M" or (N, M), or "all"; by default
    every page when both formats hold pages, else the first. strip drops
    the ICC profile, EXIF, XMP and comments; keep_profile drops all but the
    profile; auto_orient turns the pixels as the EXIF orientation says;
    recompress decodes and codes anew the fax and JPEG data that a PDF or
    PostScript page would otherwise carry unchanged.

    progress(percent) is called with a rising percentage; returning False
    cancels (ConversionCancelled). A failure raises ConversionError and
    leaves no destination behind.
    """
    s = _options.settings(
        quality=quality,
        depth=depth,
        jpeg2000_rate=jpeg2000_rate,
        bmp_rle=bmp_rle,
        pcx_rle=pcx_rle,
        tga_rle=tga_rle,
        tiff_compression=tiff_compression,
        pages=pages,
        strip=strip,
        keep_profile=keep_profile,
        auto_orient=auto_orient,
        recompress=recompress,
    )
    _convert_checked(_path(source), _path(destination), s, progress)


def _convert_checked(src: bytes, dst: bytes, s: _options.Settings, progress: Optional[ProgressCallback]) -> None:
    params = s.params_record()
    pp = ctypes.byref(params) if params is not None else None
    prog = _Progress(progress) if progress is not None else None
    shown_src, shown_dst = _shown(src), _shown(dst)
    lib = _native.lib
    if lib.has("Kelvra4ImageConvertEx"):
        # The command line's own export: the same pages and metadata defaults.
        opts = s.options_record(prog.c if prog else None)
        _run(lambda ok: lib.Kelvra4ImageConvertEx(src, dst, pp, ctypes.byref(opts), ok), prog, shown_src, shown_dst)
    elif s.needs_options:
        raise _missing_export("Kelvra4ImageConvertEx", "pages, strip, keep_profile, auto_orient and recompress")
    elif prog is not None:
        _run(lambda ok: lib.Kelvra4ImageConvertWithProgress(src, dst, pp, ok, prog.c, None), prog, shown_src, shown_dst)
    else:
        _run(lambda ok: lib.ConvertFilesWithImageIE(src, dst, pp, ok), None, shown_src, shown_dst)


def format_of_bytes(data: bytes) -> Optional[str]:
    """The usual extension of the format the first bytes announce (by the
    library's own content tests), or None."""
    buf = ctypes.create_string_buffer(16)
    head = bytes(data[:4096])
    code = _native.lib.Kelvra4ImageFormatOfBytes(head, len(head), buf, len(buf))
    return buf.value.decode("ascii") if code and buf.value else None


def _writable_extension(ext: str, what: str) -> str:
    e = _options.extension(ext, what)
    for f in formats():
        if "." + e.lower() in f.extensions and f.writes:
            return e
    raise ValueError(f"this build does not write .{e} files (see formats())")


def convert_bytes(
    data: Union[bytes, bytearray, memoryview],
    to: str,
    *,
    source_format: Optional[str] = None,
    progress: Optional[ProgressCallback] = None,
    **options,
) -> bytes:
    """Converts an image held in memory to the format `to` names ("png",
    "jpg", ...) and returns the new file's bytes. `source_format` names the
    source's format by extension; by default its first bytes tell. Takes the
    options of convert()."""
    _options.check_names(options)
    s = _options.settings(**options)
    to = _writable_extension(to, "to")
    if source_format is not None:
        source_format = _options.extension(source_format, "source_format")
    view = memoryview(data).cast("B") if not isinstance(data, bytes) else data
    if len(view) == 0:
        raise ConversionError("empty image data")
    lib = _native.lib
    detected = source_format or format_of_bytes(bytes(view[:4096]))
    # The memory export reads metafiles and AVI files from files only.
    if lib.has("Kelvra4ImageConvertMemory") and (detected or "").lower() not in _FILE_ONLY:
        return _convert_memory(bytes(view), to, source_format, s, progress)
    # Through temporary files (a library without the memory export, or a
    # format read from files only).
    source_format = detected
    if source_format is None:
        raise ConversionError("cannot tell the format of the data from its first bytes")
    with tempfile.TemporaryDirectory(prefix="k4i-") as tmp:
        src = os.path.join(tmp, "source." + source_format)
        dst = os.path.join(tmp, "converted." + to)
        with open(src, "wb") as f:
            f.write(view)
        try:
            _convert_checked(_path(src), _path(dst), s, progress)
        except ConversionError as e:
            # The temporary names mean nothing to the caller.
            msg = e.message.replace(src, "the source data").replace(dst, "the converted data")
            raise type(e)(msg, None, None, e.errno or 0) from None
        with open(dst, "rb") as f:
            return f.read()


_FILE_ONLY = {"wmf", "emf", "avi"}


def _convert_memory(data: bytes, to: str, source_format: Optional[str], s: _options.Settings, progress) -> bytes:
    lib = _native.lib
    params = s.params_record()
    prog = _Progress(progress) if progress is not None else None
    opts = s.options_record(prog.c if prog else None)
    out = ctypes.c_void_p()
    size = ctypes.c_size_t(0)
    sf = source_format.encode("ascii") if source_format else None
    _run(
        lambda ok: lib.Kelvra4ImageConvertMemory(
            data,
            len(data),
            sf,
            to.encode("ascii"),
            ctypes.byref(params) if params is not None else None,
            ctypes.byref(opts),
            ctypes.byref(out),
            ctypes.byref(size),
            ok,
        ),
        prog,
        None,
        None,
    )
    try:
        return ctypes.string_at(out.value, size.value) if size.value else b""
    finally:
        if out.value:
            lib.Kelvra4ImageFree(out)


@dataclass(frozen=True)
class Info:
    """An image's header fields, as `kelvra4image --info` prints them."""

    format: str
    width: int
    height: int
    bits_per_sample: int
    samples_per_pixel: int
    dpi_x: int
    dpi_y: int
    page_count: int
    file_type: int
    # What the first image carries (None where the library could not load
    # it to look: the header lines alone, as --info then prints them).
    frame_delays: "Optional[tuple[int, ...]]" = None  # hundredths of a second, the first 64 frames
    loop_count: Optional[int] = None  # GIF: 0 loops for ever; None without a loop block
    has_icc_profile: Optional[bool] = None
    has_exif: Optional[bool] = None
    has_xmp: Optional[bool] = None
    exif_orientation: Optional[int] = None  # 1-8; None when the file gives none


def info(source: Union[PathLike, bytes, bytearray, memoryview]) -> Info:
    """Reads only the header of a file, a URL, or an image in memory."""
    if isinstance(source, (bytearray, memoryview)) or (isinstance(source, bytes) and format_of_bytes(source)):
        # Image bytes (a bytes path names no format the content tests know).
        data = bytes(source)
        ext = format_of_bytes(data) or "bin"
        fd, tmp = tempfile.mkstemp(prefix="k4i-", suffix="." + ext)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            return _read_info(_path(tmp), shown="the image data", tmp=tmp)
        finally:
            os.unlink(tmp)
    return _read_info(_path(source))


def _read_info(path: bytes, shown: Optional[str] = None, tmp: Optional[str] = None) -> Info:
    rec = _native.K4IImageInfo()
    if not _native.lib.Kelvra4ImageReadInfo(path, ctypes.byref(rec)):
        msg = _last_error("cannot read the header")
        if tmp:
            msg = msg.replace(tmp, shown or "")
        raise _error(msg, shown or _shown(path), None)
    details = {}
    if _native.has("Kelvra4ImageReadDetails"):
        d = _native.K4IImageDetails()
        d.StructSize = ctypes.sizeof(d)
        if _native.lib.Kelvra4ImageReadDetails(path, ctypes.byref(d)):
            details = dict(
                frame_delays=tuple(d.Delays[: d.DelayCount]),
                loop_count=d.LoopCount if d.LoopCount >= 0 else None,
                has_icc_profile=bool(d.HasIccProfile),
                has_exif=bool(d.HasExif),
                has_xmp=bool(d.HasXmp),
                exif_orientation=d.ExifOrientation or None,
            )
        _native.lib.Kelvra4ImageLastError()  # a failed detail read leaves the header's answer standing
    return Info(
        **details,
        format=rec.Format.decode("utf-8", "replace"),
        width=rec.Width,
        height=rec.Height,
        bits_per_sample=rec.BitsPerSample,
        samples_per_pixel=rec.SamplesPerPixel,
        dpi_x=rec.DpiX,
        dpi_y=rec.DpiY,
        page_count=rec.PageCount,
        file_type=rec.FileType,
    )


@dataclass(frozen=True)
class Format:
    """One row of the format table: name, extensions (".png", ...), and
    whether this build reads and writes the format."""

    name: str
    extensions: "tuple[str, ...]"
    reads: bool
    writes: bool


_formats: "Optional[list[Format]]" = None


def formats() -> "list[Format]":
    """The formats this build reads and writes (`kelvra4image --formats`)."""
    global _formats
    if _formats is None:
        text = _native.lib.Kelvra4ImageFormats().decode("utf-8", "replace")
        rows = []
        # Rows are a name padded to 22 columns, the extensions, then yes/no twice.
        for line in text.splitlines()[1:]:
            words = line[22:].split()
            if len(line) < 23 or len(words) < 3:
                continue
            rows.append(Format(line[:22].rstrip(), tuple(words[:-2]), words[-2] == "yes", words[-1] == "yes"))
        _formats = rows
    return list(_formats)


def version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _native.lib.Kelvra4ImageVersion().decode("ascii")
