"""Timing, agreement and memory measurement shared by every benchmark module.

A case pits one call of ours against the call a user would write with another library, on
the same input in the same process. Every callable runs once first and its output is compared
with ours, so a fast wrong answer is reported as a failure instead of a speed-up; then the
callables run in alternating order for several rounds and the median of each is kept.
"""

from __future__ import annotations

import gc
import json
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

try:
    from dazeruzaz import rs
except ImportError as exc:  # the native module is not built or not importable
    rs = None
    RS_IMPORT_ERROR = str(exc)
else:
    RS_IMPORT_ERROR = ""

MIB = 1 << 20


class Disagreement(AssertionError):
    """A peer's output and ours differ beyond float32 rounding."""


@dataclass
class Scale:
    """Input sizes and effort: the full run or the quick smoke run."""

    quick: bool
    workdir: str
    rounds: int
    budget_s: float  # timing budget per case; rounds shrink to fit, never below 3

    @property
    def audio_seconds(self) -> int:
        return 10 if self.quick else 600

    def label(self, seconds: int | None = None) -> str:
        s = self.audio_seconds if seconds is None else seconds
        return f"{s // 60} min" if s >= 60 and s % 60 == 0 else f"{s} s"


@dataclass
class Setup:
    """The callables of one case, built only when the case runs."""

    ours: Callable[[], Any]
    peers: dict[str, Callable[[], Any]]
    # Timed and shown for orientation, never counted as the best peer.
    references: dict[str, Callable[[], Any]] = field(default_factory=dict)
    # agree(ours_output, peer_output, peer_name) raises Disagreement.
    agree: Callable[[Any, Any, str], None] | None = None
    note: str = ""


@dataclass
class Case:
    name: str
    needs: tuple[str, ...]  # names that must exist in dazeruzaz.rs
    build: Callable[[], Setup]
    goal: float  # required ratio best peer time / our time
    goal_text: str = ""


@dataclass
class MemoryCase:
    """Peak resident memory of one call, each measured in a fresh interpreter."""

    name: str
    needs: tuple[str, ...]
    # Makes the inputs and returns the Python source run first in the child: imports, paths,
    # and a warm-up on a small input.
    prelude: Callable[[], str]
    ours: str  # expression whose value is the result array
    peers: dict[str, str]
    slack_mib: float  # goal: our peak <= result size + slack


@dataclass
class BudgetCase:
    """One call over `items` inputs against an absolute budget of wall time per item."""

    name: str
    needs: tuple[str, ...]
    build: Callable[[], Callable[[], Any]]  # makes the inputs, returns the call
    items: int
    budget_s: float  # per item


@dataclass
class Row:
    case: str
    ours: str
    peer: str
    ratio: str
    goal: str
    met: str
    failed: bool = False


def librosa_peer(scale: Scale):
    """librosa when installed, for the full run only: its first import compiles numba kernels
    for tens of seconds, more than the whole quick run may take."""
    if scale.quick:
        return None
    try:
        import librosa
    except ImportError:
        return None
    return librosa


def missing_names(needs: tuple[str, ...]) -> list[str]:
    if rs is None:
        return ["dazeruzaz.rs"]
    return [n for n in needs if not hasattr(rs, n)]


def skip_row(case, goal: str, log: Callable[[str], None]) -> list[Row]:
    """The skipped row of a case whose names the native module lacks (empty when it has
    them all, after logging that the case runs)."""
    missing = missing_names(case.needs)
    if missing:
        log(f"skip {case.name}: rs has no {', '.join(missing)}")
        return [Row(case.name, "-", "-", "-", goal, f"skipped (no {', '.join(missing)})")]
    log(f"run  {case.name}")
    return []


def close(ours: Any, peer: Any, name: str, tol: float = 1e-4, prefix: bool = False) -> None:
    """Compare arrays at float32 tolerance, scaled by the peer's largest magnitude.

    With prefix, lengths may differ by a few samples (resampler flush) and the common
    part is compared.
    """
    a = np.asarray(ours)
    b = np.asarray(peer)
    if prefix:
        if a.ndim != 1 or b.ndim != 1 or abs(a.size - b.size) > max(64, b.size // 1000):
            raise Disagreement(f"{name}: lengths {a.shape} vs {b.shape}")
        n = min(a.size, b.size)
        a, b = a[:n], b[:n]
    elif a.shape != b.shape:
        raise Disagreement(f"{name}: shape {a.shape} vs {b.shape}")
    if a.size == 0:
        return
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    if not np.array_equal(nan_a, nan_b):
        raise Disagreement(f"{name}: NaN at {int((nan_a != nan_b).sum())} different places")
    a64 = np.where(nan_a, 0, a).astype(np.complex128 if np.iscomplexobj(a) else np.float64)
    b64 = np.where(nan_b, 0, b).astype(a64.dtype)
    scale = float(np.max(np.abs(b64))) or 1.0
    err = float(np.max(np.abs(a64 - b64)))
    if not err <= tol * scale:
        i = int(np.argmax(np.abs(a64 - b64)))
        raise Disagreement(
            f"{name}: max |diff| {err:.3g} > {tol:g} x peak {scale:.3g} "
            f"(flat index {i}: ours {a.flat[i]!r}, peer {b.flat[i]!r})")


def equal(ours: Any, peer: Any, name: str) -> None:
    a, b = np.asarray(ours), np.asarray(peer)
    if a.shape != b.shape or not np.array_equal(a, b):
        diff = "shape" if a.shape != b.shape else f"{int((a != b).sum())} elements"
        raise Disagreement(f"{name}: outputs differ ({diff})")


def _timed(fn: Callable[[], Any]) -> float:
    gc.disable()
    try:
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0
    finally:
        gc.enable()


def _fmt_time(s: float) -> str:
    if s >= 1:
        return f"{s:.3f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.1f} µs"


def _goal_text(case: Case) -> str:
    return case.goal_text or f">= {case.goal:g}x"


def run_case(case: Case, scale: Scale, log: Callable[[str], None]) -> list[Row]:
    skipped = skip_row(case, _goal_text(case), log)
    if skipped:
        return skipped
    try:
        setup = case.build()
        agree = setup.agree or close
        outs = {"ours": setup.ours()}
        for pname, fn in {**setup.peers, **setup.references}.items():
            agree(outs["ours"], fn(), pname)
        del outs
    except Disagreement as exc:
        log(f"FAIL {case.name}: {exc}")
        return [Row(case.name, "-", "-", "-", _goal_text(case), f"FAILED: {exc}", failed=True)]
    except Exception as exc:  # a crash of ours or a peer is a failure of the case
        log(f"FAIL {case.name}: {type(exc).__name__}: {exc}")
        return [Row(case.name, "-", "-", "-", _goal_text(case),
                    f"FAILED: {type(exc).__name__}: {exc}", failed=True)]

    if setup.note:
        log(f"     {setup.note}")
    callables = {"ours": setup.ours, **setup.peers, **setup.references}
    names = list(callables)
    times: dict[str, list[float]] = {n: [] for n in names}
    gc.collect()
    round_s = sum(_timed(callables[n]) for n in names)  # second warm-up, sizes the rounds
    rounds = max(3, min(scale.rounds, int(scale.budget_s / max(round_s, 1e-9))))
    for r in range(rounds):
        gc.collect()
        k = r % len(names)
        for n in names[k:] + names[:k]:  # rotate so no callable always runs first
            times[n].append(_timed(callables[n]))
    med = {n: statistics.median(v) for n, v in times.items()}
    for n in names:
        vs = "" if n == "ours" else f"  ratio {med[n] / med['ours']:.2f}x"
        log(f"     {n:<24} {_fmt_time(med[n]):>10}{vs}  ({rounds} rounds)")

    best = min(setup.peers, key=med.__getitem__)
    ratio = med[best] / med["ours"]
    rows = [Row(case.name, _fmt_time(med["ours"]), f"{best} {_fmt_time(med[best])}",
                f"{ratio:.2f}x", _goal_text(case), "yes" if ratio >= case.goal else "no")]
    for ref in setup.references:
        rows.append(Row(f"{case.name} (reference)", _fmt_time(med["ours"]),
                        f"{ref} {_fmt_time(med[ref])}", f"{med[ref] / med['ours']:.2f}x",
                        "reference only", "-"))
    return rows


def run_budget_case(case: BudgetCase, scale: Scale, log: Callable[[str], None]) -> list[Row]:
    goal = f"<= {_fmt_time(case.budget_s)} per item"
    skipped = skip_row(case, goal, log)
    if skipped:
        return skipped
    try:
        call = case.build()
        call()  # warm-up
        times = [_timed(call) for _ in range(max(3, min(scale.rounds, 5)))]
    except Exception as exc:
        log(f"FAIL {case.name}: {type(exc).__name__}: {exc}")
        return [Row(case.name, "-", "-", "-", goal, f"FAILED: {type(exc).__name__}: {exc}", failed=True)]
    per_item = statistics.median(times) / case.items
    log(f"     {_fmt_time(statistics.median(times))} for {case.items} items, {_fmt_time(per_item)} per item "
        f"({len(times)} rounds)")
    return [Row(case.name, f"{_fmt_time(per_item)} per item", "-", "-", goal,
                "yes" if per_item <= case.budget_s else "no")]


_MEMORY_PROBE = """
import json, sys
def _status(key):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
{prelude}
rss0 = _status('VmRSS:')
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')  # restart the peak-RSS count from the current RSS
_result = {expr}
peak = _status('VmHWM:')
print(json.dumps({{'delta': peak - rss0, 'nbytes': int(_result.nbytes)}}))
"""


def peak_memory(prelude: str, expr: str) -> tuple[int, int]:
    """Peak RSS growth during one evaluation of expr, and the result's size, in bytes."""
    code = _MEMORY_PROBE.format(prelude=prelude, expr=expr)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    got = json.loads(out.stdout.strip().splitlines()[-1])
    return got["delta"], got["nbytes"]


def run_memory_case(case: MemoryCase, log: Callable[[str], None]) -> list[Row]:
    goal = f"<= result + {case.slack_mib:g} MiB"
    skipped = skip_row(case, goal, log)
    if skipped:
        return skipped
    try:
        prelude = case.prelude()
        ours, nbytes = peak_memory(prelude, case.ours)
        peers = {n: peak_memory(prelude, e)[0] for n, e in case.peers.items()}
    except subprocess.CalledProcessError as exc:
        err = (exc.stderr or "").strip().splitlines()[-1:] or ["child failed"]
        log(f"FAIL {case.name}: {err[0]}")
        return [Row(case.name, "-", "-", "-", goal, f"FAILED: {err[0]}", failed=True)]
    best = min(peers, key=peers.__getitem__)
    log(f"     result {nbytes / MIB:.1f} MiB; ours +{ours / MIB:.1f} MiB; "
        + ", ".join(f"{n} +{v / MIB:.1f} MiB" for n, v in peers.items()))
    met = ours <= nbytes + case.slack_mib * MIB
    return [Row(case.name, f"{ours / MIB:.1f} MiB", f"{best} {peers[best] / MIB:.1f} MiB",
                f"{peers[best] / max(ours, 1):.2f}x",
                f"{goal} ({(nbytes + case.slack_mib * MIB) / MIB:.1f} MiB)",
                "yes" if met else "no")]


def table(rows: list[Row]) -> str:
    head = ("case", "ours", "best peer", "ratio", "goal", "met?")
    cells = [head] + [(r.case, r.ours, r.peer, r.ratio, r.goal, r.met) for r in rows]
    width = [max(len(c[i]) for c in cells) for i in range(len(head))]
    line = lambda c: "| " + " | ".join(x.ljust(w) for x, w in zip(c, width)) + " |"
    sep = "|" + "|".join("-" * (w + 2) for w in width) + "|"
    return "\n".join([line(head), sep] + [line(c) for c in cells[1:]])
