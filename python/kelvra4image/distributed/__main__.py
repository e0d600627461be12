"""python3 -m kelvra4image.distributed: the batch mode of kelvra4image on a
Dask cluster, with the tool's summary and exit status."""
from __future__ import annotations

import os
import sys
from typing import Optional

from .. import _cli, _options
from . import convert_many

USAGE = (
    "usage: python3 -m kelvra4image.distributed (--scheduler ADDRESS | --local N) --to EXT [-o DIR] [options] SOURCE...\n"
    "\n"
    "Converts each SOURCE to EXT on the workers of a Dask cluster, beside it or\n"
    "into DIR (paths every worker sees, or http:// and https:// sources).\n"
    "\n"
    "options:\n"
)
TAIL = (
    "\n"
    "exit status: 0 converted, 1 a conversion failed, 2 usage error\n"
)


def _scheduler(req: _cli.Request, v: str) -> None:
    if not v:
        raise _cli.UsageError("--scheduler needs an address such as tcp://HOST:8786")
    req.extra["scheduler"] = v


def _local(req: _cli.Request, v: str) -> None:
    req.extra["local"] = _options.ranged(v, 1, 256, "--local")


def _batch(req: _cli.Request, v: str) -> None:
    req.extra["batch_size"] = _options.ranged(v, 1, 1000000, "--batch-size")


def options() -> list:
    O = _cli.Option
    return (
        [
            O("scheduler", "", "ADDRESS", "the cluster's scheduler (tcp://HOST:8786)", _scheduler),
            O("local", "", "N", "start a local cluster of N worker processes instead", _local),
            O("batch-size", "", "N", "files per task (default: about 4 tasks per worker thread)", _batch),
        ]
        + _cli.batch_options()
        + _cli.conversion_options()
        + _cli.common_tail()
        + [O("help", "h", "", "show this text", lambda r, v: setattr(r, "action", "help"))]
    )


def _usage(msg: str) -> int:
    sys.stderr.write(f"{_cli.PROG}: {msg}\n(try --help)\n")
    return 2


def main(argv: Optional[list] = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        req = _cli.parse(argv, options())
    except _cli.UsageError as e:
        return _usage(str(e))
    if req.action == "help":
        sys.stdout.write(USAGE + _cli.option_lines(options()) + TAIL)
        return 0
    scheduler, local = req.extra.get("scheduler"), req.extra.get("local")
    if bool(scheduler) == bool(local):
        return _usage("needs --scheduler ADDRESS or --local N (one of them)")
    if not req.to:
        return _usage("needs --to EXT")
    if not req.files:
        return _usage("needs at least one SOURCE")
    if "-" in req.files:
        return _usage("standard input (-) cannot be one of many sources")
    if not _cli.writes_extension(req.to):
        sys.stderr.write(f"{_cli.PROG}: this build does not write .{req.to} files (see --formats)\n(try --help)\n")
        return 2
    try:
        _cli.settings(req)
    except (ValueError, TypeError) as e:
        return _usage(str(e))
    if req.out_dir and not os.path.isdir(req.out_dir):
        _cli.fail_line(req, f"{req.out_dir} is not a folder")
        return 1

    from distributed import Client, LocalCluster

    cluster = None
    try:
        if local:
            cluster = LocalCluster(n_workers=local, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None,
                                   scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
            client = Client(cluster)
        else:
            client = Client(scheduler, timeout=30)
        with client:
            results = convert_many(
                req.files, req.to, output_dir=req.out_dir or None, client=client,
                batch_size=req.extra.get("batch_size"), progress=sys.stdout.isatty() and not req.quiet,
                **req.options,
            )
    except OSError as e:
        # No scheduler at the address, or a cluster that would not start.
        _cli.fail_line(req, f"cannot reach the cluster: {e}")
        return 1
    finally:
        if cluster is not None:
            cluster.close()
    rep = _cli.Reporter(req, len(results))
    # As the tool does: the refused files first, then the others in order.
    refused = _cli.plan_batch(req.files, req.to, req.out_dir).refused
    for r in [results[i] for i in sorted(refused)] + [r for i, r in enumerate(results) if i not in refused]:
        rep.finished(r.source, r.destination, r.error, r.seconds, r.bytes_written)
    return rep.summary()


if __name__ == "__main__":
    sys.exit(main())
