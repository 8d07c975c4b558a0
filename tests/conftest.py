"""Fixtures shared by the test modules."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest


@pytest.fixture
def write_file(tmp_path):
    """Writes bytes to a file of the given name in the test's directory and returns its path;
    the readers are chosen by the name's extension."""
    def write(data: bytes, name: str) -> str:
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)
    return write


@pytest.fixture
def noise():
    """Reproducible float32 white noise: noise(n, seed=0)."""
    def make(n: int, seed: int = 0) -> np.ndarray:
        return np.random.default_rng(seed).standard_normal(n).astype(np.float32)
    return make


@pytest.fixture
def run_native():
    """Runs one of the C++ test programs of tests/native (run_native("detector_lock")) and
    asserts that it reports every check as holding. `make test` builds them with the wheel and
    names their folder in DZ_NATIVE_TEST_DIR; without it (pytest started by hand) the test is
    skipped."""
    folder = os.environ.get("DZ_NATIVE_TEST_DIR")
    if not folder:
        pytest.skip("the native test programs are built and run by `make test`")

    def run(name: str) -> None:
        result = subprocess.run([str(Path(folder) / name)], capture_output=True, text=True)
        # A program may report what it checked before its verdict, the last line.
        assert result.returncode == 0 and result.stdout.endswith("ok\n"), result.stdout + result.stderr
    return run
