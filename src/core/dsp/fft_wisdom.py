"""Remakes fft_wisdom.hpp: FFTW wisdom for the real transforms of the feature modes.

    python3 src/core/dsp/fft_wisdom.py [--rounds R]

Plans are chosen here, once, by timing, and shipped as text; at run time they are only read
back, so every process computes the same plan, and with it the same bits, for a stored
length. The problems are planned exactly as fft.cpp plans them (single precision,
out-of-place, on FFTW-aligned arrays, default flags) so the wisdom keys match.

Patient planning times candidates on a machine that may be busy, so it can pick a plan
that only looked fast. Each problem is therefore planned `rounds` times afresh, and the
distinct plans found are timed against each other and against the estimate plan (best of
several batches); the fastest is kept if it beats the estimate plan, else the problem is
left out and keeps its estimate plan. Later problems are planned on top of the wisdom kept
so far, so sub-transforms shared between lengths are stored once and every stored plan
reads back consistently, which the script checks before writing.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import os
import subprocess
import tempfile

# The transform lengths of the feature modes' size letters.
LENGTHS = (256, 320, 400, 512, 1024)
SWEEPS = 3
FFTW_PATIENT = 1 << 5
FFTW_WISDOM_ONLY = 1 << 21

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = os.path.join(HERE, "fft_wisdom.hpp")

fftw = ctypes.CDLL(ctypes.util.find_library("fftw3f") or "libfftw3f.so.3")
fftw.fftwf_malloc.restype = ctypes.c_void_p
fftw.fftwf_malloc.argtypes = [ctypes.c_size_t]
for name in ("fftwf_plan_dft_r2c_1d", "fftwf_plan_dft_c2r_1d"):
    getattr(fftw, name).restype = ctypes.c_void_p
    getattr(fftw, name).argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]
fftw.fftwf_destroy_plan.argtypes = [ctypes.c_void_p]
fftw.fftwf_sprint_plan.restype = ctypes.c_void_p
fftw.fftwf_sprint_plan.argtypes = [ctypes.c_void_p]
fftw.fftwf_export_wisdom_to_string.restype = ctypes.c_void_p
fftw.fftwf_import_wisdom_from_string.argtypes = [ctypes.c_char_p]
fftw.fftwf_import_wisdom_from_string.restype = ctypes.c_int
libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]


def take_string(p: int) -> str:
    """A string FFTW allocated with malloc, freed after copying."""
    s = ctypes.string_at(p).decode()
    libc.free(p)
    return s


class Problem:
    """One (length, direction) with zero-filled FFTW-aligned buffers of its own."""

    def __init__(self, n: int, forward: bool):
        self.n, self.forward = n, forward
        self.real = fftw.fftwf_malloc(4 * n)
        self.bins = fftw.fftwf_malloc(8 * (n // 2 + 1))
        ctypes.memset(self.real, 0, 4 * n)
        ctypes.memset(self.bins, 0, 8 * (n // 2 + 1))

    def __str__(self) -> str:
        return f"{'forward' if self.forward else 'inverse'} {self.n}"

    def plan(self, flags: int) -> int:
        if self.forward:
            return fftw.fftwf_plan_dft_r2c_1d(self.n, self.real, self.bins, flags)
        return fftw.fftwf_plan_dft_c2r_1d(self.n, self.bins, self.real, flags)


# Times one plan read back from wisdom on stdin (or an estimate plan without it): the best of
# many short batches, in C, where a Python call per transform would cost more than the transform.
TIMER_SOURCE = r"""
#include <fftw3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + 1e-9 * t.tv_nsec; }
int main(int argc, char** argv) {
    int n = atoi(argv[1]), forward = argv[2][0] == 'f', estimate = argc > 3;
    static char wisdom[1 << 20];
    size_t len = fread(wisdom, 1, sizeof wisdom - 1, stdin);
    wisdom[len] = 0;
    if (!estimate && !fftwf_import_wisdom_from_string(wisdom)) return 2;
    float* real = fftwf_malloc(sizeof(float) * n);
    fftwf_complex* bins = fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1));
    memset(real, 0, sizeof(float) * n);
    memset(bins, 0, sizeof(fftwf_complex) * (n / 2 + 1));
    unsigned flags = estimate ? FFTW_ESTIMATE : FFTW_PATIENT | FFTW_WISDOM_ONLY;
    fftwf_plan p = forward ? fftwf_plan_dft_r2c_1d(n, real, bins, flags) : fftwf_plan_dft_c2r_1d(n, bins, real, flags);
    if (!p) return 3;
    double best = 1e9;
    for (int b = 0; b < 200; ++b) {
        double t0 = now();
        for (int i = 0; i < 2000; ++i) {
            if (!forward) memset(bins, 0, sizeof(fftwf_complex) * (n / 2 + 1));  /* c2r may overwrite its input */
            fftwf_execute(p);
        }
        double t = (now() - t0) / 2000;
        if (t < best) best = t;
    }
    printf("%.9g\n", best);
    return 0;
}
"""


class Timer:
    def __init__(self, workdir: str):
        src = os.path.join(workdir, "timer.c")
        self.exe = os.path.join(workdir, "timer")
        with open(src, "w") as f:
            f.write(TIMER_SOURCE)
        subprocess.run(["cc", "-O2", "-o", self.exe, src, "-lfftw3f"], check=True)

    def seconds(self, problem: "Problem", wisdom: str | None) -> float:
        args = [self.exe, str(problem.n), "f" if problem.forward else "i"] + (["estimate"] if wisdom is None else [])
        out = subprocess.run(args, input=(wisdom or "").encode(), capture_output=True, check=True)
        return float(out.stdout)


def with_wisdom(wisdom: str) -> None:
    fftw.fftwf_forget_wisdom()
    if wisdom and not fftw.fftwf_import_wisdom_from_string(wisdom.encode()):
        raise RuntimeError("FFTW rejected its own wisdom")


def best_plan(problem: Problem, kept: str, rounds: int, timer: Timer) -> str | None:
    """The wisdom `kept` plus the fastest plan patient planning found for `problem`, or None
    when that is no faster than the estimate plan the problem gets without wisdom."""
    candidates: dict[str, str] = {}  # plan description -> wisdom holding it
    for _ in range(rounds):
        with_wisdom(kept)
        plan = problem.plan(FFTW_PATIENT)
        candidates.setdefault(take_string(fftw.fftwf_sprint_plan(plan)), take_string(fftw.fftwf_export_wisdom_to_string()))
        fftw.fftwf_destroy_plan(plan)
    # Round robin, so a burst of load elsewhere slows one sweep, not one candidate.
    best = {d: float("inf") for d in candidates}
    estimate = float("inf")
    for _ in range(SWEEPS):
        estimate = min(estimate, timer.seconds(problem, None))
        for d, wisdom in candidates.items():
            best[d] = min(best[d], timer.seconds(problem, wisdom))
    timed = sorted((best[d], d, wisdom) for d, wisdom in candidates.items())
    print(f"{problem}: estimate plan {estimate * 1e9:.0f} ns")
    for seconds, description, _ in timed:
        print(f"  {seconds * 1e9:7.0f} ns  {' '.join(description.split())[:100]}")
    return timed[0][2] if timed[0][0] < estimate else None


def check(problems: list[Problem], wisdom: str) -> None:
    """Every stored problem plans from the wisdom alone."""
    for p in problems:
        with_wisdom(wisdom)
        plan = p.plan(FFTW_PATIENT | FFTW_WISDOM_ONLY)
        if not plan:
            raise RuntimeError(f"the wisdom does not plan {p}")
        fftw.fftwf_destroy_plan(plan)


HEADER = """#pragma once
// Generated by fft_wisdom.py beside this file: remake it there, do not edit.
// FFTW wisdom for the (length, direction) problems below, made by patient planning.
#include <cstddef>

namespace dz::fft_wisdom {{

struct Problem {{
    std::size_t length;
    bool forward;
}};

inline constexpr Problem stored_problems[] = {{{entries}}};

inline constexpr const char* text = R"wisdom({wisdom})wisdom";

}}  // namespace dz::fft_wisdom
"""


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=8, help="patient plannings per problem")
    args = ap.parse_args()
    wisdom, stored = "", []
    with tempfile.TemporaryDirectory() as workdir:
        timer = Timer(workdir)
        for p in (Problem(n, forward) for n in LENGTHS for forward in (True, False)):
            kept = best_plan(p, wisdom, args.rounds, timer)
            if kept is not None:
                wisdom = kept
                stored.append(p)
    check(stored, wisdom)
    entries = ", ".join(f"{{{p.n}, {'true' if p.forward else 'false'}}}" for p in stored)
    with open(OUTPUT, "w") as f:
        f.write(HEADER.format(entries=entries, wisdom=wisdom))
    print(f"stored {', '.join(map(str, stored))}; written to {OUTPUT}")


if __name__ == "__main__":
    main()
