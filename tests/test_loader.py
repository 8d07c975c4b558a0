"""Training batches (`dazeruzaz.loader.FeatureLoader`) from a store and on the fly: every item
exactly once per epoch over ranks and workers, the same batches for any number of threads
and workers, exact resume, zero padding with true lengths, crops inside their items, and the
same numbers from a store as from the audio."""

import json
import pickle

import numpy as np
import pytest

for _name in ("dask", "distributed", "zarr", "tqdm"):
    pytest.importorskip(_name, reason="the corpus extra is not installed (pip install \"dazeruzaz[corpus]\")")

from dazeruzaz import rs  # noqa: E402
from dazeruzaz.loader import FeatureLoader  # noqa: E402
from dazeruzaz.loader import plan as plans  # noqa: E402

MODE = "bcn00nb2"  # decimation 2, stride 2: features of 128 samples
RATE = 16000
SECONDS = (0.21, 0.9, 0.35, 1.4, 0.5, 0.05, 1.1, 0.62, 0.3, 0.77, 1.25, 0.44, 0.18)
DAMAGED = "bad.wav"
CUTS = {"whole": dict(batch_size=4), "budget": dict(max_frames=200),
        "crops": dict(batch_size=3, crop_frames=30)}


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Thirteen WAV files of varied lengths (two at other rates), a manifest giving each its
    text and a frame truth, with a damaged file, and the same without it. Returns (manifest,
    damaged file, manifest of the good files)."""
    root = tmp_path_factory.mktemp("loader_corpus")
    lines = []
    generator = rs.FeatureGenerator(MODE)
    for i, seconds in enumerate(SECONDS):
        rate = (16000, 16000, 22050, 8000)[i % 4]
        t = np.arange(int(seconds * rate)) / rate
        audio = (0.3 * np.sin(2 * np.pi * (200 + 90 * i) * t)
                 + 0.05 * np.random.default_rng(i).standard_normal(t.size)).astype(np.float32)
        name = f"u{i:02d}.wav"
        rs.write_wav(str(root / name), audio, rate)
        frames = -(-rs.read_audio(str(root / name), RATE, "soxr_hq").size // generator.ftransform_overlap)
        np.save(root / f"u{i:02d}.npy", np.random.default_rng(100 + i).random((frames, 1), dtype=np.float32))
        lines.append({"path": name, "truth": {"vad": {"active": f"u{i:02d}.npy", "word": f"word{i}"}}})
    (root / "good.jsonl").write_text("".join(json.dumps(line) + "\n" for line in lines))
    (root / DAMAGED).write_bytes(b"RIFF" + bytes(range(200)))
    lines.append({"path": DAMAGED, "truth": {"vad": {"active": "u00.npy", "word": "bad"}}})
    manifest = root / "items.jsonl"
    manifest.write_text("".join(json.dumps(line) + "\n" for line in lines))
    return str(manifest), str(root / DAMAGED), str(root / "good.jsonl")


@pytest.fixture(scope="module")
def stores(corpus, tmp_path_factory):
    """The good files made into stores by the corpus job: float32 and float16. (A store
    leaves out the files that fail, so its items equal those on the fly when all files read.)"""
    from dazeruzaz.corpus import extract_features

    folder = tmp_path_factory.mktemp("loader_stores")
    made = {}
    for dtype in ("float32", "float16"):
        made[dtype] = str(folder / f"{dtype}.zarr")
        report = extract_features(corpus[2], MODE, made[dtype], sample_rate=RATE, workers=1, progress=False,
                                  dtype=dtype)
        assert report.failed == 0 and report.done == len(SECONDS)
    return made


def on_the_fly(corpus, threads=1, good=False, **kwargs):
    return FeatureLoader.from_audio(corpus[2 if good else 0], MODE, sample_rate=RATE, threads=threads, **kwargs)


def epoch(loader) -> list:
    return list(loader)


def assert_same_batches(ours: list, theirs: list) -> None:
    assert [b.keys for b in ours] == [b.keys for b in theirs]
    for a, b in zip(ours, theirs):
        assert a.features.dtype == b.features.dtype and np.array_equal(a.features, b.features)
        assert np.array_equal(a.lengths, b.lengths) and np.array_equal(a.starts, b.starts)
        assert a.truth.keys() == b.truth.keys()
        for category in a.truth:
            for name, value in a.truth[category].items():
                other = b.truth[category][name]
                assert other == value if isinstance(value, list) else np.array_equal(other, value)


@pytest.mark.parametrize("cut", CUTS)
@pytest.mark.parametrize("world_size", [1, 2, 3])
def test_every_item_once_per_epoch_over_the_ranks_with_equal_batch_counts(corpus, cut, world_size):
    ranks = [on_the_fly(corpus, threads=0, seed=7, rank=r, world_size=world_size, **CUTS[cut])
             for r in range(world_size)]
    for loader in ranks:
        loader.set_epoch(3)
    batches = [epoch(loader) for loader in ranks]
    assert len({len(b) for b in batches}) == 1
    keys = [k for rank in batches for batch in rank for k in batch.keys]
    assert sorted(keys) == sorted(f"u{i:02d}.wav" for i in range(len(SECONDS)))
    failed = [f.key for rank in batches for batch in rank for f in batch.failures]
    assert failed == [DAMAGED]


@pytest.mark.parametrize("count", [1, 2, 7, 1000, 4097])
@pytest.mark.parametrize("world_size", [1, 2, 3, 8])
@pytest.mark.parametrize("drop_last", [False, True])
def test_plans_split_any_item_count_evenly(count, world_size, drop_last):
    """Against the plan functions directly, with counts that divide nothing and lengths
    that vary widely: bucketing and fixed sizes alike."""
    lengths = np.random.default_rng(count).integers(1, 500, count)
    order = plans.epoch_order(np.arange(count), seed=1, epoch=2, shuffle=True)
    assert np.array_equal(np.sort(order), np.arange(count))
    for whole in (plans.fixed_batches(order, 5), plans.budget_batches(order, lengths, 2000, 1, 2, True)):
        if not drop_last and count < world_size:
            with pytest.raises(ValueError, match="cannot give"):
                plans.rank_share(whole, 0, world_size, drop_last)
            continue
        shares = [plans.rank_share(whole, r, world_size, drop_last) for r in range(world_size)]
        assert len({len(s) for s in shares}) == 1
        seen = np.concatenate([s.items for s in shares])
        assert len(np.unique(seen)) == len(seen)
        if not drop_last:
            assert len(seen) == count and all(len(s.batch(k)) for s in shares for k in range(len(s)))
    budget = plans.budget_batches(order, lengths, 2000, 1, 2, True)
    for k in range(len(budget)):
        rows = lengths[budget.batch(k)]
        assert len(rows) == 1 or rows.max() * len(rows) <= 2000


def test_batches_of_one_that_cannot_be_dealt_evenly_are_refused_unless_dropped():
    single = plans.fixed_batches(np.arange(5), 1)
    with pytest.raises(ValueError, match="drop_last=True"):
        plans.rank_share(single, 0, 2, drop_last=False)
    assert [len(plans.rank_share(single, r, 2, drop_last=True)) for r in range(2)] == [2, 2]


def test_order_changes_with_epoch_and_seed_and_not_otherwise():
    base = plans.epoch_order(np.arange(500), 1, 1, True)
    assert np.array_equal(base, plans.epoch_order(np.arange(500), 1, 1, True))
    assert not np.array_equal(base, plans.epoch_order(np.arange(500), 1, 2, True))
    assert not np.array_equal(base, plans.epoch_order(np.arange(500), 2, 1, True))


@pytest.mark.parametrize("cut", CUTS)
def test_same_batches_for_any_number_of_threads(corpus, cut):
    runs = []
    for threads in (0, 1, 2):
        loader = on_the_fly(corpus, threads=threads, seed=3, **CUTS[cut])
        loader.set_epoch(1)
        runs.append(epoch(loader))
    assert_same_batches(runs[0], runs[1])
    assert_same_batches(runs[0], runs[2])


def test_resume_from_a_state_equals_the_uninterrupted_epoch(corpus):
    whole = on_the_fly(corpus, seed=5, batch_size=3, crop_frames=20)
    whole.set_epoch(4)
    expected = epoch(whole)
    first = on_the_fly(corpus, seed=5, batch_size=3, crop_frames=20)
    first.set_epoch(4)
    iterator = iter(first)
    head = [next(iterator), next(iterator)]
    state = json.loads(json.dumps(first.state_dict()))  # as a checkpoint would keep it
    iterator.close()
    resumed = on_the_fly(corpus, seed=5, batch_size=3, crop_frames=20)
    resumed.load_state_dict(state)
    resumed.set_epoch(4)
    assert_same_batches(head + epoch(resumed), expected)
    assert_same_batches(epoch(resumed), expected)  # the next pass starts the epoch over
    other = on_the_fly(corpus, seed=6, batch_size=3, crop_frames=20)
    with pytest.raises(ValueError, match="another plan"):
        other.load_state_dict(state)


def expected_features(corpus, key: str) -> np.ndarray:
    """The item's features as the generator gives them in this process, with its truth
    (which fixes the frame count)."""
    root = corpus[0].rsplit("/", 1)[0]
    truth_in = {"vad": {"active": np.load(f"{root}/{key[:3]}.npy"), "word": "w"}}
    generator = rs.FeatureGenerator(MODE, {"vad": {"active": 1, "word": None}})
    return generator.execute_all(rs.read_audio(f"{root}/{key}", RATE, "soxr_hq"), truth_in)[0]


@pytest.mark.parametrize("cut", CUTS)
def test_rows_hold_their_items_zero_padded_with_true_lengths(corpus, cut):
    loader = on_the_fly(corpus, seed=11, **CUTS[cut])
    for batch in epoch(loader):
        assert batch.features.dtype == np.float32 and batch.lengths.dtype == np.int64
        active = batch.truth["vad"]["active"]
        assert active.shape[:3] == batch.features.shape[:3]
        assert batch.truth["vad"]["word"] == [f"word{int(k[1:3])}" for k in batch.keys]
        for row, key in enumerate(batch.keys):
            full = expected_features(corpus, key)
            n, start = batch.lengths[row], batch.starts[row]
            if "crop_frames" in CUTS[cut]:
                assert batch.features.shape[1] == CUTS[cut]["crop_frames"]
                assert n == min(len(full), CUTS[cut]["crop_frames"]) and 0 <= start <= len(full) - n
            else:
                assert n == len(full) and start == 0
            assert np.array_equal(batch.features[row, :n], full[start:start + n])
            assert not batch.features[row, n:].any() and not active[row, n:].any()


def test_short_items_are_skipped_when_asked(corpus):
    crop = 60
    kept = [k for b in epoch(on_the_fly(corpus, batch_size=4, crop_frames=crop, short_items="skip")) for k in b.keys]
    expected = [f"u{i:02d}.wav" for i in range(len(SECONDS)) if len(expected_features(corpus, f"u{i:02d}.wav")) >= crop]
    assert sorted(kept) == expected and len(expected) < len(SECONDS)


@pytest.mark.parametrize("cut", CUTS)
def test_stored_batches_equal_those_made_on_the_fly(corpus, stores, cut):
    stored = FeatureLoader(stores["float32"], seed=9, **CUTS[cut])
    fly = on_the_fly(corpus, threads=2, seed=9, good=True, **CUTS[cut])
    for loader in (stored, fly):
        loader.set_epoch(5)
    assert_same_batches(epoch(stored), epoch(fly))


def test_a_float16_store_gives_float16_batches_of_the_same_values(stores):
    wide, narrow = (epoch(FeatureLoader(stores[d], seed=1, batch_size=5, threads=0)) for d in ("float32", "float16"))
    assert [b.keys for b in wide] == [b.keys for b in narrow]
    for a, b in zip(wide, narrow):
        assert b.features.dtype == np.float16 and np.array_equal(a.features.astype(np.float16), b.features)
        assert np.array_equal(a.truth["vad"]["active"], b.truth["vad"]["active"])


def test_a_damaged_file_is_reported_and_passed_over(corpus):
    loader = on_the_fly(corpus, batch_size=20, threads=2)
    (batch,) = epoch(loader)
    assert len(batch) == len(SECONDS) and loader.failed == 1
    (failure,) = loader.failures.values()
    assert failure.source == corpus[1] and failure.key == DAMAGED and failure.message.startswith("read: ")


@pytest.mark.parametrize("source", ["store", "audio"])
def test_a_pickled_loader_gives_the_same_batches(corpus, stores, source):
    """As DataLoader workers started by spawning get it: the store by its URL, the audio
    items as columns, the position restored."""
    loader = (FeatureLoader(stores["float32"], seed=4, batch_size=3) if source == "store"
              else on_the_fly(corpus, seed=4, batch_size=3, good=True))
    loader.set_epoch(2)
    iterator = iter(loader)
    next(iterator)
    iterator.close()
    copy = pickle.loads(pickle.dumps(loader))
    assert copy.position == 1
    assert_same_batches(epoch(copy), epoch(loader))


@pytest.mark.parametrize("source", ["store", "audio"])
def test_torch_dataloader_gives_the_same_batches_with_0_1_and_3_workers(corpus, stores, source):
    torch = pytest.importorskip("torch")
    make = {"store": lambda **kw: FeatureLoader(stores["float32"], **kw),
            "audio": lambda **kw: on_the_fly(corpus, good=True, **kw)}[source]
    expected = epoch(make(threads=0, seed=2, batch_size=2))
    for workers in (0, 1, 3):
        loader = make(threads=1, seed=2, batch_size=2)
        got = list(torch.utils.data.DataLoader(loader.torch(), batch_size=None, num_workers=workers,
                                               pin_memory=True))
        assert [b["keys"] for b in got] == [b.keys for b in expected]
        for a, b in zip(got, expected):
            assert isinstance(a["features"], torch.Tensor) and np.array_equal(a["features"].numpy(), b.features)
        resumed = make(threads=1, seed=2, batch_size=2)
        resumed.load_state_dict(loader.state_dict(after=got[2]))
        rest = list(torch.utils.data.DataLoader(resumed.torch(), batch_size=None, num_workers=workers))
        assert [b["keys"] for b in rest] == [b.keys for b in expected[3:]]
