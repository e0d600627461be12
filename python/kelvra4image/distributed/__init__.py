"""Batches of conversions on a Dask cluster.

    from dask.distributed import Client
    from kelvra4image.distributed import convert_many
    client = Client("tcp://scheduler:8786")
    results = convert_many(paths, "png", output_dir="/shared/out", quality=90)
    failed = [r for r in results if r.error]

Sources and destinations are paths on storage every worker shares (or
http:// and https:// sources): only names travel through the scheduler,
never image bytes (convert_bytes_many is the in-memory form). Each worker
converts with its own copy of the library, so the package and the library
must be installed on the workers.
"""
from __future__ import annotations

import math
import os
import time
from dataclasses import dataclass
from typing import Iterable, Optional, Sequence, Union

from .. import ConversionError, _cli, _options, convert_bytes
from .. import _convert_checked, _path

__all__ = ["convert_many", "convert_bytes_many", "Result", "BytesResult", "default_batch_size"]


@dataclass(frozen=True)
class Result:
    """One source's outcome: `error` is None when `destination` was written."""

    source: str
    destination: str
    bytes_written: int
    seconds: float
    error: Optional[str] = None

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True)
class BytesResult:
    data: Optional[bytes]
    seconds: float
    error: Optional[str] = None

    @property
    def ok(self) -> bool:
        return self.error is None


def default_batch_size(count: int, workers: int) -> int:
    """About four batches per worker thread (so a slow or lost batch costs
    little), at most 256 files a batch (so one task stays short)."""
    return max(1, min(256, math.ceil(count / max(1, 4 * workers))))


def _convert_batch(pairs: list, options: dict) -> list:
    """Runs on a worker: one conversion after the other, each failure kept."""
    s = _options.settings(**options)
    out = []
    for src, dst in pairs:
        t0 = time.perf_counter()
        try:
            _convert_checked(_path(src), _path(dst), s, None)
            out.append((os.path.getsize(dst), time.perf_counter() - t0, None))
        except (ConversionError, OSError) as e:
            out.append((0, time.perf_counter() - t0, getattr(e, "message", None) or str(e)))
    return out


def _convert_bytes_batch(items: list, to: str, source_format: Optional[str], options: dict) -> list:
    out = []
    for data in items:
        t0 = time.perf_counter()
        try:
            out.append((convert_bytes(data, to, source_format=source_format, **options), time.perf_counter() - t0, None))
        except (ConversionError, ValueError) as e:
            out.append((None, time.perf_counter() - t0, getattr(e, "message", None) or str(e)))
    return out


def _client(client):
    if client is not None:
        return client
    from distributed import default_client

    return default_client()  # ValueError when there is none


def _threads(client) -> int:
    try:
        return max(1, sum(client.nthreads().values()))
    except Exception:  # noqa: BLE001 - only a hint for the batch size
        return 1


def _absolute(path: str) -> str:
    # Workers may run in another folder: local names travel absolute.
    return path if _cli.is_url(path) else os.path.abspath(path)


def _run(client, fn, batches: list, args: tuple, retries: int, timeout: Optional[float], progress: bool) -> list:
    futures = [client.submit(fn, b, *args, pure=False, retries=retries) for b in batches]
    try:
        if progress:
            from distributed import progress as show

            show(futures)
        from distributed import wait

        wait(futures, timeout=timeout)
        return client.gather(futures)
    finally:
        for f in futures:
            f.cancel()


def convert_many(
    sources: Iterable[Union[str, "os.PathLike[str]"]],
    to: str,
    *,
    output_dir: Optional[Union[str, "os.PathLike[str]"]] = None,
    client=None,
    batch_size: Optional[int] = None,
    retries: int = 2,
    timeout: Optional[float] = None,
    progress: bool = False,
    **options,
) -> "list[Result]":
    """Converts each source to the format `to` names, on the workers of a
    dask.distributed Client (the one given, or the current default), and
    returns one Result per source, in the sources' order.

    Each source is written as `to` beside itself, or into output_dir (a URL
    source needs output_dir); as with `kelvra4image --to`, a destination
    that would be a source or another source's destination is refused with
    a reason in its Result. A failed file does not stop the others. A batch
    whose worker dies, or that raises, runs again on another worker (up to
    `retries` times); each save is atomic, so a destination is never seen
    half written, and a batch run again writes the same bytes again.
    `timeout` bounds the whole call (TimeoutError); `progress` shows Dask's
    progress bar. The options are those of kelvra4image.convert().
    """
    _options.check_names(options)
    _options.settings(**options)  # every option checked before anything is sent
    to = _options.extension(to, "to")
    from .. import formats

    if not any("." + to.lower() in f.extensions and f.writes for f in formats()):
        raise ValueError(f"this build does not write .{to} files (see formats())")
    srcs = [os.fspath(s) for s in sources]
    out_dir = os.fspath(output_dir) if output_dir is not None else ""
    if out_dir and not os.path.isdir(out_dir):
        raise NotADirectoryError(f"{out_dir} is not a folder")
    plan = _cli.plan_batch(srcs, to, out_dir)
    todo = [i for i in range(len(srcs)) if i not in plan.refused]
    results: list = [None] * len(srcs)
    for i, why in plan.refused.items():
        results[i] = Result(srcs[i], plan.destinations[i], 0, 0.0, why)
    if todo:
        c = _client(client)
        size = batch_size if batch_size is not None else default_batch_size(len(todo), _threads(c))
        if not isinstance(size, int) or isinstance(size, bool) or size < 1:
            raise ValueError(f"batch_size takes a whole number from 1, not {size!r}")
        groups = [todo[k : k + size] for k in range(0, len(todo), size)]
        batches = [[(_absolute(srcs[i]), _absolute(plan.destinations[i])) for i in g] for g in groups]
        for g, done in zip(groups, _run(c, _convert_batch, batches, (options,), retries, timeout, progress)):
            for i, (written, secs, err) in zip(g, done):
                results[i] = Result(srcs[i], plan.destinations[i], written, secs, err)
    return results


def convert_bytes_many(
    items: Sequence[bytes],
    to: str,
    *,
    source_format: Optional[str] = None,
    client=None,
    batch_size: Optional[int] = None,
    retries: int = 2,
    timeout: Optional[float] = None,
    **options,
) -> "list[BytesResult]":
    """convert_bytes over a list of images held in memory: the bytes travel
    to the workers and back through the scheduler's connections. Returns
    one BytesResult per item, in order."""
    _options.check_names(options)
    _options.settings(**options)
    to = _options.extension(to, "to")
    data = [bytes(x) for x in items]
    if not data:
        return []
    c = _client(client)
    size = batch_size if batch_size is not None else default_batch_size(len(data), _threads(c))
    batches = [data[k : k + size] for k in range(0, len(data), size)]
    out = []
    for done in _run(c, _convert_bytes_batch, batches, (to, source_format, options), retries, timeout, False):
        out.extend(BytesResult(d, s, e) for d, s, e in done)
    return out
