"""Servers the tests start for real on loopback (Dask schedulers and workers, an S3 endpoint),
always stopped by process id when the test ends."""

import os
import socket
import subprocess
import sys

import pytest


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(*groups: list[subprocess.Popen]) -> None:
    """Each group in turn: terminated, given 20 s, then killed."""
    for group in groups:
        for p in group:
            p.terminate()
        for p in group:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def command(name: str) -> str:
    """A command installed beside this Python (dask, moto_server); the test is skipped without it."""
    path = os.path.join(os.path.dirname(sys.executable), name)
    if not os.path.exists(path):
        pytest.skip(f"no {name} command beside {sys.executable}")
    return path


def start_dask(request, protocol: str, options: list[str]) -> str:
    """`dask scheduler` and two one-thread `dask worker` processes on 127.0.0.1 with `options`,
    stopped when the test ends (workers first: a worker whose scheduler went away first
    retries it before it ends). Returns the scheduler's address."""
    dask = command("dask")
    port = free_port()
    address = f"{protocol}://127.0.0.1:{port}"
    # Dask's health page listens even without a dashboard: keep it on loopback too.
    common = ["--no-dashboard", "--dashboard-address", "127.0.0.1:0", *options]
    procs: list[subprocess.Popen] = []
    request.addfinalizer(lambda: stop(procs[1:], procs[:1]))
    procs.append(subprocess.Popen([dask, "scheduler", "--protocol", protocol, "--host", "127.0.0.1", "--port",
                                   str(port), *common], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    for _ in range(2):
        procs.append(subprocess.Popen([dask, "worker", address, "--nthreads", "1", "--host", "127.0.0.1",
                                       "--no-nanny", *common], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return address
