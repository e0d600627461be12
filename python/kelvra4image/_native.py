"""The C library, loaded once with ctypes, and its records.

ctypes releases the GIL around every foreign call made through a CDLL, so
conversions on several Python threads run in parallel in the library.
"""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Optional

__all__ = ["lib", "has", "TConvertParams", "K4IImageInfo", "K4IImageDetails", "K4IConvertOptions", "ProgressFn", "library_path"]

_SONAME_LINUX = "libkelvra4image.so.1"
_DLL_WINDOWS = "kelvra4image.dll"

# The 32-bit Windows DLL exports __stdcall functions; everywhere else the
# calling convention is the platform's C one.
_STDCALL = sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4
_Loader = ctypes.WinDLL if _STDCALL else ctypes.CDLL  # type: ignore[attr-defined]
_FUNCTYPE = ctypes.WINFUNCTYPE if _STDCALL else ctypes.CFUNCTYPE  # type: ignore[attr-defined]


class TConvertParams(ctypes.Structure):
    """The 100-byte settings record (little-endian, read by offset)."""

    _fields_ = [
        ("HostData", ctypes.c_uint8 * 72),
        ("JpegQuality", ctypes.c_int32),
        ("Jpeg2000Rate", ctypes.c_int32),
        ("BmpCompression", ctypes.c_int32),
        ("PcxCompression", ctypes.c_int32),
        ("TgaCompression", ctypes.c_int32),
        ("TiffCompression", ctypes.c_int32),
        ("ColorDepth", ctypes.c_int32),
    ]


class K4IImageInfo(ctypes.Structure):
    _fields_ = [
        ("FileType", ctypes.c_int32),
        ("Format", ctypes.c_char * 32),
        ("Width", ctypes.c_int32),
        ("Height", ctypes.c_int32),
        ("BitsPerSample", ctypes.c_int32),
        ("SamplesPerPixel", ctypes.c_int32),
        ("DpiX", ctypes.c_int32),
        ("DpiY", ctypes.c_int32),
        ("PageCount", ctypes.c_int32),
    ]


K4I_LISTED_DELAYS = 64


class K4IImageDetails(ctypes.Structure):
    _fields_ = [
        ("StructSize", ctypes.c_uint32),
        ("PageCount", ctypes.c_int32),
        ("HasIccProfile", ctypes.c_int32),
        ("HasExif", ctypes.c_int32),
        ("HasXmp", ctypes.c_int32),
        ("ExifOrientation", ctypes.c_int32),
        ("LoopCount", ctypes.c_int32),
        ("DelayCount", ctypes.c_int32),
        ("Delays", ctypes.c_int32 * K4I_LISTED_DELAYS),
    ]


ProgressFn = _FUNCTYPE(ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p)


class K4IConvertOptions(ctypes.Structure):
    _fields_ = [
        ("StructSize", ctypes.c_uint32),
        ("FirstPage", ctypes.c_int32),
        ("PageCount", ctypes.c_int32),
        ("Metadata", ctypes.c_int32),
        ("AutoOrient", ctypes.c_int32),
        ("Recompress", ctypes.c_int32),
        ("Progress", ProgressFn),
        ("UserData", ctypes.c_void_p),
    ]


assert ctypes.sizeof(TConvertParams) == 100
assert ctypes.sizeof(K4IImageInfo) == 64

K4I_STATUS_OK = 0
K4I_PAGES_DEFAULT = 0
K4I_PAGES_ALL = -1
K4I_METADATA_KEEP = 0
K4I_METADATA_STRIP = 1
K4I_METADATA_PROFILE_ONLY = 2

_P = ctypes.POINTER
# name: (result type, argument types). Exports this library build may not
# have yet are looked up lazily (see has()).
_SIGNATURES = {
    "ConvertFilesWithImageIE": (ctypes.c_uint32, [ctypes.c_char_p, ctypes.c_char_p, _P(TConvertParams), _P(ctypes.c_int32)]),
    "Kelvra4ImageConvertWithProgress": (
        ctypes.c_uint32,
        [ctypes.c_char_p, ctypes.c_char_p, _P(TConvertParams), _P(ctypes.c_int32), ProgressFn, ctypes.c_void_p],
    ),
    "Kelvra4ImageConvertEx": (
        ctypes.c_uint32,
        [ctypes.c_char_p, ctypes.c_char_p, _P(TConvertParams), _P(K4IConvertOptions), _P(ctypes.c_int32)],
    ),
    "Kelvra4ImageConvertMemory": (
        ctypes.c_uint32,
        [
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.c_char_p,
            ctypes.c_char_p,
            _P(TConvertParams),
            _P(K4IConvertOptions),
            _P(ctypes.c_void_p),
            _P(ctypes.c_size_t),
            _P(ctypes.c_int32),
        ],
    ),
    "Kelvra4ImageFree": (None, [ctypes.c_void_p]),
    "Kelvra4ImageLastError": (ctypes.c_char_p, []),
    "Kelvra4ImageDefaultParams": (None, [_P(TConvertParams)]),
    "Kelvra4ImageDefaultOptions": (None, [_P(K4IConvertOptions)]),
    "Kelvra4ImageVersion": (ctypes.c_char_p, []),
    "Kelvra4ImageFormats": (ctypes.c_char_p, []),
    "Kelvra4ImageFormatOfBytes": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "Kelvra4ImageReadInfo": (ctypes.c_int32, [ctypes.c_char_p, _P(K4IImageInfo)]),
    "Kelvra4ImageReadDetails": (ctypes.c_int32, [ctypes.c_char_p, _P(K4IImageDetails)]),
}


def _candidates() -> list[str]:
    """Where the library may be, in the order tried."""
    env = os.environ.get("KELVRA4IMAGE_LIBRARY")
    if env:
        # An explicit choice is the only one tried: a wrong path must not
        # quietly load some other copy. Made absolute, since the library
        # finds its modules beside the path it was loaded from.
        return [os.path.abspath(env) if os.sep in env else env]
    name = _DLL_WINDOWS if sys.platform == "win32" else _SONAME_LINUX
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    return [here, name] if os.path.exists(here) else [name]


class _Library:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._dll: Optional[ctypes.CDLL] = None
        self.path = ""
        self._functions: dict[str, object] = {}

    def _load(self) -> ctypes.CDLL:
        with self._lock:
            if self._dll is None:
                errors = []
                for c in _candidates():
                    try:
                        self._dll = _Loader(c)
                        self.path = c
                        break
                    except OSError as e:
                        errors.append(f"{c}: {e}")
                else:
                    raise ImportError(
                        "cannot load the Kelvra4Image library (set KELVRA4IMAGE_LIBRARY to its path): " + "; ".join(errors)
                    )
            return self._dll

    def function(self, name: str):
        f = self._functions.get(name)
        if f is None:
            dll = self._load()
            f = getattr(dll, name)  # AttributeError when the export is missing
            restype, argtypes = _SIGNATURES[name]
            f.restype = restype
            f.argtypes = argtypes
            self._functions[name] = f
        return f

    def has(self, name: str) -> bool:
        try:
            self.function(name)
            return True
        except AttributeError:
            return False

    def __getattr__(self, name: str):
        if name.startswith("_"):
            raise AttributeError(name)
        return self.function(name)


lib = _Library()


def has(name: str) -> bool:
    """Whether the loaded library exports `name`."""
    return lib.has(name)


def library_path() -> str:
    lib._load()
    return lib.path
