"""Batches on Dask clusters of our own, on 127.0.0.1 only: a LocalCluster of
two worker processes, and a dask-scheduler with two dask-worker processes
started here, one of them killed in the middle of a batch. Every process
and wait is bounded in time; the processes are stopped whatever happens."""
from __future__ import annotations

import http.server
import os
import shutil
import signal
import subprocess
import threading
import time

import pytest

distributed = pytest.importorskip("distributed")

import kelvra4image as k4i  # noqa: E402
from conftest import make_sources, run_cli, run_module  # noqa: E402
from kelvra4image.distributed import convert_bytes_many, convert_many, default_batch_size  # noqa: E402

DASK_BIN = os.path.dirname(shutil.which("dask-scheduler") or "/usr/bin/dask-scheduler")


def cli_batch(sources, to, out_dir, *args):
    """The tool's batch mode: its outputs, status and messages."""
    p = run_cli("--to", to, "-o", str(out_dir), "-j", "2", *args, *sources)
    return p


def outputs(folder) -> dict:
    return {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))}


@pytest.fixture(scope="module")
def local_client(tmp_path_factory):
    from distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                           death_timeout=60,
                           local_directory=str(tmp_path_factory.mktemp("dask")))
    client = Client(cluster, timeout=60)
    try:
        yield client
    finally:
        client.close(timeout=30)
        cluster.close(timeout=30)


def test_convert_many_on_a_local_cluster_gives_the_tools_files(tmp_path, local_client):
    srcs = make_sources(str(tmp_path / "in"), 200)
    with open(srcs[7], "r+b") as f:
        f.truncate(25)  # a damaged file fails alone
    srcs.append(str(tmp_path / "in" / "missing.ppm"))
    shutil.copy(srcs[3], tmp_path / "in" / "img0003.bmp")  # a second img0003.png: refused
    srcs.append(str(tmp_path / "in" / "img0003.bmp"))
    (tmp_path / "ours").mkdir()
    (tmp_path / "tools").mkdir()
    t0 = time.monotonic()
    results = convert_many(srcs, "png", output_dir=tmp_path / "ours", client=local_client, batch_size=16,
                           timeout=120)
    assert time.monotonic() - t0 < 120
    p = cli_batch(srcs, "png", tmp_path / "tools")
    assert p.returncode == 1
    assert outputs(tmp_path / "ours") == outputs(tmp_path / "tools")
    assert [r.source for r in results] == srcs
    # The failures are the tool's, with its reasons.
    lines = [line[len("kelvra4image: "):] for line in p.stderr.decode().splitlines()]
    failed = {r.source: r.error.replace("/ours/", "/tools/") for r in results if not r.ok}
    assert set(failed) == {srcs[7], srcs[-2], srcs[-1]}
    for s, why in failed.items():
        assert (why if s in why else f"{s}: {why}") in lines
    assert lines[-1] == f"{len(srcs) - 3} converted, 3 failed"
    for r in results:
        if r.ok:
            assert r.destination == str(tmp_path / "ours" / (os.path.basename(r.source)[:-4] + ".png"))
            assert r.bytes_written == os.path.getsize(r.destination) and r.seconds >= 0


def test_options_travel_to_the_workers(tmp_path, local_client):
    srcs = make_sources(str(tmp_path / "in"), 12, seed=3)
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    results = convert_many(srcs, "jpg", output_dir=str(tmp_path / "a"), client=local_client, quality=30,
                           depth="gray256", timeout=120)
    assert all(r.ok for r in results)
    assert cli_batch(srcs, "jpg", tmp_path / "b", "--jpeg-quality=30", "--depth=gray256").returncode == 0
    assert outputs(tmp_path / "a") == outputs(tmp_path / "b")
    # Checked before anything is sent.
    with pytest.raises(ValueError, match="quality takes a whole number from 1 to 100"):
        convert_many(srcs, "jpg", output_dir=str(tmp_path / "a"), client=local_client, quality=0)
    with pytest.raises(TypeError, match="unknown option"):
        convert_many(srcs, "jpg", client=local_client, qualty=3)
    with pytest.raises(ValueError, match="does not write .cur"):
        convert_many(srcs, "cur", client=local_client)
    with pytest.raises(NotADirectoryError):
        convert_many(srcs, "png", output_dir=str(tmp_path / "none"), client=local_client)
    # Beside the sources, by default; the default client is the current one.
    with local_client.as_current():
        beside = convert_many(srcs[:3], "bmp", timeout=120)
    assert [r.destination for r in beside] == [s[:-3] + "bmp" for s in srcs[:3]]
    assert all(os.path.exists(r.destination) for r in beside)


def test_convert_bytes_many_returns_the_converted_bytes(tmp_path, local_client):
    srcs = make_sources(str(tmp_path / "in"), 10, seed=5)
    data = [open(s, "rb").read() for s in srcs] + [b"garbage"]
    got = convert_bytes_many(data, "gif", client=local_client, batch_size=3, timeout=120)
    assert [g.data for g in got[:-1]] == [k4i.convert_bytes(d, "gif") for d in data[:-1]]
    assert not got[-1].ok and got[-1].data is None and got[-1].error


def test_default_batch_size():
    assert default_batch_size(1, 8) == 1
    assert default_batch_size(500, 2) == 63
    assert default_batch_size(10**6, 4) == 256


# --- a cluster of processes of our own ------------------------------------------------------


def listening_addresses(pid: int) -> list:
    """The local addresses of the TCP sockets process pid listens on, as
    /proc shows them (hex IPv4 "0100007F:1F90" or IPv6)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    out = []
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                w = line.split()
                if w[3] == "0A" and w[9] in inodes:  # LISTEN
                    out.append(w[1])
    return out


class Procs:
    """Processes started here, each in its own session, stopped at the end."""

    def __init__(self):
        self.procs = []

    def start(self, args, log):
        p = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                             env=dict(os.environ, DASK_DISTRIBUTED__WORKER__DAEMON="False"))
        self.procs.append(p)
        return p

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        deadline = time.monotonic() + 15
        for p in self.procs:
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=10)


@pytest.fixture
def cluster(tmp_path):
    """A dask-scheduler and two dask-worker processes on 127.0.0.1."""
    procs = Procs()
    log = open(tmp_path / "dask.log", "wb")
    sched_file = tmp_path / "scheduler.json"
    try:
        procs.start([os.path.join(DASK_BIN, "dask-scheduler"), "--host", "127.0.0.1", "--port", "0",
                     "--no-dashboard", "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(sched_file), "--idle-timeout", "300"], log)
        deadline = time.monotonic() + 60
        while not sched_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert sched_file.exists(), "the scheduler did not start"
        workers = [procs.start([os.path.join(DASK_BIN, "dask-worker"), "--scheduler-file", str(sched_file),
                                "--nthreads", "1", "--no-nanny", "--host", "127.0.0.1", "--no-dashboard",
                                "--dashboard-address", "127.0.0.1:0",
                                "--local-directory", str(tmp_path / "dask"),
                                "--death-timeout", "60"], log) for _ in range(2)]
        from distributed import Client

        client = Client(scheduler_file=str(sched_file), timeout=60)
        try:
            client.wait_for_workers(2, timeout=60)
            # Every port of the cluster, its HTTP routes included, is on 127.0.0.1.
            for p in procs.procs:
                addrs = listening_addresses(p.pid)
                assert addrs and all(a.split(":")[0] == "0100007F" for a in addrs), (p.args[0], addrs)
            yield client, workers
        finally:
            client.close(timeout=30)
    finally:
        procs.stop()
        log.close()


class GatedServer:
    """Serves a folder on 127.0.0.1; after `open_count` requests it holds
    every further one until released, so the test knows that each worker is
    inside a batch."""

    def __init__(self, folder, open_count):
        gate = self
        self.served = 0
        self.held = 0
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.open_count = open_count

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=folder, **kw)

            def log_message(self, *a):
                pass

            def do_GET(self):
                with gate.lock:
                    gate.served += 1
                    hold = gate.served > gate.open_count
                    gate.held += hold
                if hold:
                    gate.release.wait(timeout=60)
                try:
                    super().do_GET()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the worker that asked was killed

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def test_a_killed_worker_has_its_batch_run_again_on_the_other(tmp_path, cluster):
    client, workers = cluster
    srcs = make_sources(str(tmp_path / "in"), 300, seed=7)
    (tmp_path / "ours").mkdir()
    (tmp_path / "tools").mkdir()
    server = GatedServer(str(tmp_path / "in"), open_count=40)
    try:
        urls = [f"http://127.0.0.1:{server.port}/{os.path.basename(s)}" for s in srcs]
        box = {}
        run = threading.Thread(target=lambda: box.update(r=convert_many(
            urls, "png", output_dir=tmp_path / "ours", client=client, batch_size=10, timeout=150)))
        run.start()
        deadline = time.monotonic() + 60
        while server.held < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert server.held >= 2, "the workers never both reached a held request"
        os.kill(workers[0].pid, signal.SIGKILL)  # inside a batch: its request is held
        workers[0].wait(timeout=30)
        server.release.set()
        run.join(timeout=170)
        assert not run.is_alive(), "the batch did not end"
    finally:
        server.close()
    results = box["r"]
    assert [r.error for r in results] == [None] * len(srcs)
    assert cli_batch(srcs, "png", tmp_path / "tools").returncode == 0
    assert outputs(tmp_path / "ours") == outputs(tmp_path / "tools")
    assert not [n for n in os.listdir(tmp_path / "ours") if n.startswith(".")], "a partial file was left"
    # python3 -m kelvra4image.distributed on the same cluster (one worker
    # left): the tool's summary and exit status.
    shutil.copy(srcs[0], tmp_path / "in" / "img0000.bmp")
    with open(srcs[1], "r+b") as f:
        f.truncate(30)
    (tmp_path / "m").mkdir()
    (tmp_path / "t").mkdir()
    some = srcs[:20] + [str(tmp_path / "in" / "img0000.bmp")]
    m = run_module("kelvra4image.distributed", "--scheduler", client.scheduler.address, "--to", "gif",
                   "-o", str(tmp_path / "m"), *some)
    t = run_cli("--to", "gif", "-o", str(tmp_path / "t"), *some)
    assert (m.returncode, m.stderr.decode().replace("/m/", "/t/")) == (t.returncode, t.stderr.decode())
    assert outputs(tmp_path / "m") == outputs(tmp_path / "t")


def test_module_command_line_usage_errors():
    for args, text in [(["--to", "png", "a"], "needs --scheduler ADDRESS or --local N"),
                       (["--local", "0", "--to", "png", "a"], "--local takes a whole number from 1 to 256"),
                       (["--local", "1", "a"], "needs --to EXT"),
                       (["--local", "1", "--to", "png", "--jpeg-quality=0", "a"],
                        '--jpeg-quality takes a whole number from 1 to 100, not "0"')]:
        m = run_module("kelvra4image.distributed", *args)
        assert m.returncode == 2 and text in m.stderr.decode(), (args, m.stderr)


def test_module_command_line_on_a_local_cluster(tmp_path):
    srcs = make_sources(str(tmp_path / "in"), 6, seed=11)
    with open(srcs[4], "r+b") as f:
        f.truncate(40)
    for d in ("m", "t"):
        (tmp_path / d).mkdir()
    m = run_module("kelvra4image.distributed", "--local", "1", "--to", "bmp", "-o", str(tmp_path / "m"), *srcs)
    t = run_cli("--to", "bmp", "-o", str(tmp_path / "t"), *srcs)
    assert (m.returncode, m.stderr.decode().replace("/m/", "/t/")) == (t.returncode, t.stderr.decode())
    assert outputs(tmp_path / "m") == outputs(tmp_path / "t")
