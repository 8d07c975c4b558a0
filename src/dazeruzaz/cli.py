"""The `dazeruzaz` command (also `python -m dazeruzaz`): feature stores from corpora, file
information, what a feature mode means, and a demonstration of the whole job.

Exit status: 0 success, 1 some files failed, 2 a usage error (one line on standard error),
130 interrupted.
"""

from __future__ import annotations

import argparse
import json
import sys

import numpy as np

from . import __version__, rs

DEFAULT_RATE = 16000


class UsageExit(Exception):
    """Ends the command with status 2 and this one-line message."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):
        raise UsageExit(f"{self.prog}: {message} (see {self.prog} --help)")


# ---- features -------------------------------------------------------------------------------

def _corpus():
    try:
        from . import corpus
    except ImportError as exc:
        raise UsageExit(str(exc)) from None
    return corpus


def cmd_features(args) -> int:
    corpus = _corpus()
    try:
        from .corpus.cluster_security import security_from_files

        security = security_from_files(args.tls_ca_file, args.tls_cert, args.tls_key)
        report = corpus.extract_features(
            args.inputs, args.mode, args.out, sample_rate=args.rate, resample_mode=args.resample_mode,
            truth_parameters=args.truth_parameters, workers=args.workers, scheduler=args.scheduler,
            security=security, resume=not args.no_resume, progress=not args.quiet, key_root=args.key_root,
            dtype=args.dtype)
    except corpus.UsageError as exc:
        raise UsageExit(f"dazeruzaz features: {exc}") from None
    print(report)
    return 1 if report.failed else 0


# ---- info -----------------------------------------------------------------------------------

def cmd_info(args) -> int:
    print(f"{'rate':>8} {'ch':>3} {'samples':>12} {'duration':>10}  file")
    status = 0
    for path in args.files:
        try:
            info = rs.get_audio_info(path)
        except (RuntimeError, ValueError) as exc:
            print(f"{'-':>8} {'-':>3} {'-':>12} {'-':>10}  {path}: error: {exc}")
            status = 1
            continue
        print(f"{info.sample_rate:>8} {info.channels:>3} {info.num_samples:>12} {info.duration:>9.3f}s  {path}")
    return status


# ---- mode -----------------------------------------------------------------------------------

# Type code -> (family, compression, values of one frame). Complex-spectrum codes are keyed by
# their first letter (the second letter only sets the transform size).
FAMILIES = {
    "c": ("complex spectrum", "none", "real parts, then imaginary parts"),
    "h": ("complex spectrum", "plcd3", "|X|^0.3 with the phase kept, as real parts then imaginary parts"),
    "p": ("complex spectrum", "plcd3p", "|X|^0.3, then the phase angles"),
    "gf": ("triangular band powers (band table A)", "cbrte", "cube root of each band's power"),
    "ml": ("triangular band powers (band table B)", "loge", "natural log of each band's power"),
    "bc": ("bin powers", "cbrte", "cube root of each bin's power"),
    "bl": ("bin powers", "loge", "natural log of each bin's power"),
    "yc": ("bin powers, half-hop extra transforms", "cbrte", "cube root of each bin's power"),
    "yl": ("bin powers, half-hop extra transforms", "loge", "natural log of each bin's power"),
}


def _ms(samples: int) -> str:
    return f"{1000 * samples / DEFAULT_RATE:g} ms"


def _rebuildable(gen: rs.FeatureGenerator) -> bool:
    """Asked of the module itself rather than of a table: can features become audio again?"""
    try:
        rs.get_audio_from_feature(np.zeros((1, gen.stride, gen.feature_parameters), np.float32), gen.feature_mode)
    except ValueError:
        return False
    return True


def describe_mode(mode: str) -> str:
    gen = rs.FeatureGenerator(mode)  # ValueError for an invalid mode
    code = mode[:2]
    family, compression, values = FAMILIES.get(code) or FAMILIES[code[0]]
    bins = gen.bin_end - gen.bin_start + 1
    if code in ("gf", "ml"):
        bands = f"{gen.feature_parameters} overlapping triangular bands over bins {gen.bin_start}..{gen.bin_end}"
    else:
        bands = f"none: one value per bin, bins {gen.bin_start}..{gen.bin_end} ({bins})"
    windowing = "unwindowed, a Hann window applied to each spectrum" if mode[2] == "h" else "windowed"
    overlapping = "overlapping" if gen.stride != gen.step else "not overlapping"
    rows = [
        ("family", f"{family}; compression {compression}: {values}"),
        ("transform", f"{gen.ftransform_ttype} ({windowing}), length {gen.ftransform_length}, "
                      f"hop {gen.ftransform_overlap} ({_ms(gen.ftransform_length)}, hop {_ms(gen.ftransform_overlap)} "
                      f"at {DEFAULT_RATE // 1000} kHz)"),
        ("bands", bands),
        ("stacking", f"decimation {gen.decimation} (transform frames merged into one), stride {gen.stride}, step {gen.step}: a feature holds "
                     f"{gen.stride} frame(s) and advances by {gen.step} ({overlapping})"),
        ("values", f"{gen.feature_parameters} per frame, {gen.stride * gen.feature_parameters} per feature; "
                   f"features have shape (N, {gen.stride}, {gen.feature_parameters})"),
        ("samples/feature", f"{gen.samples_per_feature} ({_ms(gen.samples_per_feature)} at {DEFAULT_RATE // 1000} kHz); "
                            f"delay {gen.delay}"),
        ("rebuild audio", "yes (get_audio_from_feature)" if _rebuildable(gen) else "no"),
    ]
    return "\n".join([mode] + [f"  {name:<16}{text}" for name, text in rows])


def cmd_mode(args) -> int:
    for mode in args.modes:
        try:
            rs.FeatureGenerator(mode)
        except ValueError as exc:
            raise UsageExit(f"dazeruzaz mode: {mode!r}: {exc}") from None
    print("\n\n".join(describe_mode(mode) for mode in args.modes))
    return 0


# ---- mix ------------------------------------------------------------------------------------

def cmd_mix(args) -> int:
    corpus = _corpus()
    try:
        from .loader import FeatureLoader, listen

        import matplotlib  # noqa: F401  (the pictures need it; say so before any work)
    except ImportError as exc:
        raise UsageExit(f"dazeruzaz mix: {exc}; install it with: pip install \"dazeruzaz[corpus]\"") from None
    try:
        loader = FeatureLoader.mixtures(args.speech, args.noise, args.mode, batch_size=args.count,
                                        snr_db=tuple(args.snr_db), crop_seconds=args.seconds, seed=args.seed,
                                        sample_rate=args.rate, threads=0)
    except (corpus.UsageError, ValueError) as exc:
        raise UsageExit(f"dazeruzaz mix: {exc}") from None
    for line in listen.write_examples(loader, args.out, args.count):
        print(line)
    for failure in loader.failures.values():
        print(f"passed over: {failure.source} ({failure.key}): {failure.message}")
    print(f"written to {args.out}: {{n}}_mixture.wav, {{n}}_clean.wav, {{n}}_noise.wav (32-bit float), {{n}}.png")
    return 1 if loader.failures else 0


# ---- demo -----------------------------------------------------------------------------------

def cmd_demo(args) -> int:
    from . import demo

    corpus = _corpus()
    try:
        return demo.run(args.folder, corpus)
    except corpus.UsageError as exc:
        raise UsageExit(f"dazeruzaz demo: {exc}") from None
    except demo.DemoError as exc:
        raise UsageExit(f"dazeruzaz demo: {exc}") from None


# ---- the command ----------------------------------------------------------------------------

def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def _json_object(text: str) -> dict:
    try:
        value = json.loads(text)
    except json.JSONDecodeError as exc:
        raise argparse.ArgumentTypeError(f"not JSON ({exc.msg}): {text!r}") from None
    if not isinstance(value, dict):
        raise argparse.ArgumentTypeError(f"not a JSON object: {text!r}")
    return value


def parser() -> argparse.ArgumentParser:
    top = _Parser(prog="dazeruzaz", description="Audio features for machine learning, from files to feature stores.")
    top.add_argument("--version", action="version", version=f"dazeruzaz {__version__}")
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    p = sub.add_parser("features", help="features of a corpus into a Zarr feature store",
                       description="Compute the features (and truth) of every audio file of the inputs into a "
                                   "Zarr v3 store, on a local Dask cluster or an existing one. Exit status 0 when "
                                   "every file succeeded, 1 when some failed, 2 for usage errors, 130 when "
                                   "interrupted (run the same command again to resume).")
    p.add_argument("inputs", nargs="+", metavar="INPUT",
                   help="audio file, folder (searched recursively) or .jsonl manifest")
    p.add_argument("--mode", required=True, help="feature mode, such as hun00ns1 (see: dazeruzaz mode)")
    p.add_argument("--out", required=True, metavar="STORE", help="store: a folder or a URL Zarr opens")
    p.add_argument("--rate", type=_positive, default=DEFAULT_RATE, metavar="HZ",
                   help=f"sample rate the audio is resampled to (default {DEFAULT_RATE})")
    p.add_argument("--resample-mode", default="soxr_hq", metavar="MODE",
                   help="resampler quality: soxr_vhq, soxr_hq (default), soxr_mq or soxr_lq")
    p.add_argument("--truth-parameters", type=_json_object, metavar="JSON",
                   help='truth configuration, such as \'{"events": {"classes": ["speech", "music"]}}\' '
                        "(default: taken from the first manifest line with truth)")
    p.add_argument("--workers", type=_positive, metavar="N",
                   help="threads of the local cluster (default: one per core)")
    p.add_argument("--scheduler", metavar="ADDRESS", help="use an existing Dask cluster, e.g. tls://host:8786")
    p.add_argument("--key-root", metavar="DIR",
                   help="folder that keys are relative to, fixed when the store is made (default: the common "
                        "folder of the first run's inputs); later runs may then add other folders below it")
    p.add_argument("--dtype", choices=("float32", "float16"), default="float32",
                   help="stored feature type: float32 (default, exact) or float16 (half the bytes)")
    p.add_argument("--tls-ca-file", metavar="CA", help="for a tls:// scheduler: PEM file of the CA that signed the "
                                                        "cluster's certificates (default: Dask's configuration)")
    p.add_argument("--tls-cert", metavar="CERT", help="PEM file of this client's certificate, signed by CA")
    p.add_argument("--tls-key", metavar="KEY", help="PEM file of this client's key (default: in CERT)")
    p.add_argument("--no-resume", action="store_true",
                   help="rewrite the store instead of skipping the items it holds")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=cmd_features)

    p = sub.add_parser("info", help="rate, channels, samples and duration of audio files",
                       description="A table of sample rate, channel count, samples and duration per file. "
                                   "Exit status 1 when a file cannot be read.")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("mode", help="what a feature mode means",
                       description="Family, compression, transform, bands, stacking, sizes and whether audio "
                                   "can be rebuilt, for each feature mode.")
    p.add_argument("modes", nargs="+", metavar="MODE")
    p.set_defaults(run=cmd_mode)

    p = sub.add_parser("mix", help="speech mixed with noise as a mixture loader makes it: WAV files and pictures",
                       description="Write COUNT examples of speech mixed with noise at random SNRs, as "
                                   "FeatureLoader.mixtures makes them for training: {n}_mixture.wav, {n}_clean.wav and "
                                   "{n}_noise.wav (clean plus noise equals the mixture) and {n}.png, the features of the "
                                   "mixture and of the clean target as spectrograms. Exit status 1 when files were "
                                   "passed over.")
    p.add_argument("speech", metavar="SPEECH", help="speech: audio file, folder or .jsonl manifest")
    p.add_argument("noise", metavar="NOISE", help="noise: audio file, folder or .jsonl manifest")
    p.add_argument("--mode", required=True, help="feature mode, such as hun00ns1 (see: dazeruzaz mode)")
    p.add_argument("--out", required=True, metavar="DIR", help="folder for the examples")
    p.add_argument("--count", type=_positive, default=4, metavar="N", help="examples to write (default 4)")
    p.add_argument("--snr-db", type=float, nargs=2, default=(-5.0, 20.0), metavar=("LO", "HI"),
                   help="SNR range in dB, drawn uniformly (default -5 20)")
    p.add_argument("--seconds", type=float, default=3.0, help="length of the speech crops (default 3)")
    p.add_argument("--seed", type=int, default=0, metavar="S", help="random seed (default 0)")
    p.add_argument("--rate", type=_positive, default=DEFAULT_RATE, metavar="HZ",
                   help=f"sample rate the audio is resampled to (default {DEFAULT_RATE})")
    p.set_defaults(run=cmd_mix)

    p = sub.add_parser("demo", help="the corpus job on a speech corpus made on the spot (or on DIR)",
                       description="Make a small speech corpus with espeak-ng in several formats and rates (or take "
                                   "DIR), extract features on a local cluster with a progress bar, print the report, "
                                   "read one item back and rebuild its audio, draw a training batch from the store, and "
                                   "write two examples of the speech mixed with noise (WAV and PNG).")
    p.add_argument("folder", nargs="?", metavar="DIR", help="run on this folder of audio instead")
    p.set_defaults(run=cmd_demo)
    return top


def main(argv: list[str] | None = None) -> int:
    try:
        args = parser().parse_args(argv)
        return args.run(args)
    except UsageExit as exc:
        print(exc, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("dazeruzaz: interrupted; items written so far are kept, run the same command again to resume",
              file=sys.stderr)
        return 130
