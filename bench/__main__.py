"""python -m bench [--quick] [--only TEXT]: run every benchmark case and print one table.

The full run writes the table to bench/results.md; --quick uses small inputs (a smoke test
that every enabled case runs and agrees with its peers) and writes nothing. A case whose
function the native module does not have is skipped with a note. The exit status is 1 when the
native module cannot be imported or a case failed (an error, or outputs that disagree with a
peer); goals not met do not change it.
"""

from __future__ import annotations

import argparse
import datetime
import importlib.metadata
import os
import platform
import subprocess
import sys
import tempfile
import time

from . import corpus, detectors, feature_values, features, loader, resampling, threads, transforms, wav_io
from .runner import (RS_IMPORT_ERROR, BudgetCase, MemoryCase, Scale, rs, run_budget_case, run_case,
                     run_memory_case, table)

MODULES = (transforms, feature_values, features, wav_io, resampling, detectors, threads, corpus, loader)
PEER_PACKAGES = ("numpy", "scipy", "soundfile", "soxr", "av", "librosa")


def versions() -> str:
    out = []
    for name in PEER_PACKAGES:
        try:
            out.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            out.append(f"{name} (not installed)")
    return ", ".join(out)


def single_threaded_blas() -> str:
    """Ours runs on one thread; hold the peers' BLAS to one as well."""
    try:
        from threadpoolctl import threadpool_info, threadpool_limits
    except ImportError:
        return "BLAS threads not limited (threadpoolctl not installed)"
    threadpool_limits(1)
    pools = [" ".join(str(p[k]) for k in ("internal_api", "architecture") if p.get(k)) + f" x{p['num_threads']}"
             for p in threadpool_info()]
    return "thread pools: " + (", ".join(pools) or "none")


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            return next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        return platform.machine()


def revision() -> str:
    """The source revision the installed module was presumably built from."""
    try:
        out = subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True, text=True,
                             cwd=os.path.dirname(os.path.abspath(__file__)), check=True)
    except (OSError, subprocess.CalledProcessError):
        return "unknown revision"
    return f"revision {out.stdout.strip()}"


def header(scale: Scale, blas: str) -> str:
    ours = f"dazeruzaz.rs {rs.__version__} ({revision()})" if rs is not None else f"dazeruzaz.rs not importable ({RS_IMPORT_ERROR})"
    return "\n".join([
        "# dazeruzaz benchmarks",
        "",
        f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, {'quick' if scale.quick else 'full'} run, "
        f"{os.cpu_count()} cores ({cpu_model()}), load average {os.getloadavg()[0]:.1f} at the start, "
        f"Python {platform.python_version()}.",
        f"{ours}; peers: {versions()}; {blas}.",
        "Each case runs our call and every peer's on the same input in one process: once to check "
        "that the outputs agree, once more as a warm-up, then in alternating order for several rounds. "
        "Times are medians; ratio = best peer time / our time (above 1 means we are faster). "
        "Memory rows give the peak resident-set growth of one call in a fresh interpreter.",
    ])


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python -m bench", description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small inputs, a smoke test")
    ap.add_argument("--only", default="", help="run only cases whose name contains this text")
    ap.add_argument("--rounds", type=int, default=0, help="timing rounds per case (upper bound)")
    args = ap.parse_args(argv)

    lines: list[str] = []

    def log(msg: str) -> None:
        print(msg, flush=True)
        lines.append(msg)

    blas = single_threaded_blas()
    with tempfile.TemporaryDirectory(prefix="dz-bench-") as workdir:
        scale = Scale(quick=args.quick, workdir=workdir,
                      rounds=args.rounds or (3 if args.quick else 9),
                      budget_s=1.0 if args.quick else 20.0)
        if rs is None:
            log(f"error: dazeruzaz.rs is not importable ({RS_IMPORT_ERROR}); every case is skipped")
        rows = []
        for module in MODULES:
            for case in module.cases(scale):
                if args.only and args.only not in case.name:
                    continue
                t0 = time.perf_counter()
                if isinstance(case, MemoryCase):
                    rows += run_memory_case(case, log)
                elif isinstance(case, BudgetCase):
                    rows += run_budget_case(case, scale, log)
                else:
                    rows += run_case(case, scale, log)
                if not rows[-1].met.startswith("skipped"):
                    log(f"     ({time.perf_counter() - t0:.1f} s)")

    report = header(scale, blas) + "\n\n" + table(rows) + "\n"
    print("\n" + table(rows))
    if not args.quick and not args.only:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results.md")
        with open(path, "w") as f:
            f.write(report + "\n## Log\n\n```\n" + "\n".join(lines) + "\n```\n")
        print(f"\nwritten to {path}")
    failed = [r.case for r in rows if r.failed] + (["import dazeruzaz.rs"] if rs is None else [])
    if failed:
        print(f"\n{len(failed)} case(s) failed: " + "; ".join(failed), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
