"""Large results (4 MiB and up) live in blocks that return to a cache when their array is
freed and serve the next result of a similar size. A block must never serve a new result
while an array, or a view of one, still uses it, whichever thread frees or computes."""
import threading

import numpy as np

from dazeruzaz import rs

MODE = "hun00ns1"  # 402 values per 100 samples: 60 s of audio give 9.6 MB of features


def audio(seconds, seed):
    return np.random.default_rng(seed).standard_normal(int(seconds * 16000)).astype(np.float32)


INPUTS = [audio(s, seed) for seed, s in enumerate((60, 60, 55, 48, 70))]
EXPECTED = [rs.get_feature_from_audio(x, MODE) for x in INPUTS]


def test_results_in_use_keep_their_values_while_others_come_and_go():
    assert min(e.nbytes for e in EXPECTED) > 4 << 20
    kept = [rs.get_feature_from_audio(x, MODE) for x in INPUTS[:2]]
    view = rs.get_feature_from_audio(INPUTS[2], MODE)[100:]  # only the view holds its base
    for _ in range(3):
        # Freed right away, so the next call may take its block; the living ones must not be.
        for x, want in zip(INPUTS, EXPECTED):
            got = rs.get_feature_from_audio(x, MODE)
            np.testing.assert_array_equal(got, want)
            assert not any(np.shares_memory(got, k) for k in kept + [view])
            del got
    for k, want in zip(kept, EXPECTED):
        np.testing.assert_array_equal(k, want)
    np.testing.assert_array_equal(view, EXPECTED[2][100:])


def test_a_freed_block_serves_a_result_of_a_similar_size():
    # Sizes no other test makes (32 MB, then 30 MB), so no other idle block fits better.
    longer, shorter = audio(200, 7), audio(190, 8)
    want = rs.get_feature_from_audio(shorter, MODE)
    first = rs.get_feature_from_audio(longer, MODE)
    address = first.__array_interface__["data"][0]
    del first
    again = rs.get_feature_from_audio(shorter, MODE)
    assert again.__array_interface__["data"][0] == address
    np.testing.assert_array_equal(again, want)


def test_threads_computing_and_freeing_at_once_get_their_own_results(threads=4):
    failures = []

    def work(t):
        try:
            held = []
            for i in range(12):
                k = (t + i) % len(INPUTS)
                got = rs.get_feature_from_audio(INPUTS[k], MODE)
                if not np.array_equal(got, EXPECTED[k]):
                    failures.append((t, i))
                held.append((k, got))
                if len(held) > 2:  # some results live on while other threads allocate
                    k0, old = held.pop(0)
                    if not np.array_equal(old, EXPECTED[k0]):
                        failures.append((t, i, "held"))
        except Exception as exc:  # reported below, with the thread that raised it
            failures.append((t, repr(exc)))

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert failures == []
