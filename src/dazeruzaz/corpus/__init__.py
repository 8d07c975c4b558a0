"""Feature stores from whole corpora: `extract_features` turns audio files, folders and
manifests into a Zarr store of features and truth on a Dask cluster; `open_features` reads
one back for training; `segments_to_frames` turns time segments into frame truth.

Needs the `corpus` extra: ``pip install "dazeruzaz[corpus]"`` (Dask distributed, Zarr 3, tqdm).
"""

import importlib.metadata
import importlib.util


def _missing_dependencies() -> list[str]:
    missing = [name for name in ("dask", "distributed", "zarr", "tqdm") if importlib.util.find_spec(name) is None]
    if "zarr" not in missing:
        version = importlib.metadata.version("zarr")
        if int(version.split(".")[0]) < 3:
            missing.append(f"zarr>=3 (zarr {version} is installed)")
    return missing


if _missing := _missing_dependencies():
    raise ImportError(f"dazeruzaz.corpus needs {', '.join(_missing)}; "
                      "install them with: pip install \"dazeruzaz[corpus]\"")

from .extract import Failure, Report, extract_features  # noqa: E402
from .inputs import UsageError  # noqa: E402
from .reading import FeatureItem, FeatureStore, open_features  # noqa: E402
from .segments import segments_to_frames  # noqa: E402

__all__ = ["extract_features", "open_features", "Report", "Failure", "FeatureStore", "FeatureItem", "UsageError",
           "segments_to_frames"]
