"""The batches of an epoch as pure functions of the item count (and lengths, where batches
depend on them), the seed, the epoch, the rank and the world size. Nothing here reads data:
the store and the on-the-fly source get the same plan from the same columns, and so do any
number of threads, ranks and DataLoader workers.

A plan is two arrays: `items` (item numbers in batch order) and `bounds` (batch k holds
items[bounds[k]:bounds[k + 1]]), never one Python object per item or per batch."""

from __future__ import annotations

import bisect
from typing import NamedTuple

import numpy as np

# Shuffling moves blocks of neighbouring items (neighbouring rows of a shard), then shuffles
# items inside windows of a few blocks: a batch draws from WINDOW_BLOCKS places of the store
# instead of B, while every item still meets different companions every epoch.
BLOCK_ITEMS = 16
WINDOW_BLOCKS = 16
# Bucketing sorts pools of this many shuffled items by length and cuts them by the frame
# budget: batches of alike lengths (little padding) from a pool large enough to hold many.
POOL_ITEMS = 4096

# Independent random streams of one epoch, keyed as the third seed word.
ORDER_STREAM, CROP_STREAM, MIX_STREAM = 0, 1, 2


def rng(seed: int, epoch: int, stream: int) -> np.random.Generator:
    return np.random.default_rng([int(seed), int(epoch), stream])


class Plan(NamedTuple):
    items: np.ndarray  # int64, item numbers in batch order
    bounds: np.ndarray  # int64, batch k is items[bounds[k]:bounds[k + 1]]

    def __len__(self) -> int:
        return len(self.bounds) - 1

    def batch(self, k: int) -> np.ndarray:
        return self.items[self.bounds[k]:self.bounds[k + 1]]


def epoch_order(candidates: np.ndarray, seed: int, epoch: int, shuffle: bool) -> np.ndarray:
    """The candidates (item numbers in store order) in this epoch's order: blocks of
    BLOCK_ITEMS neighbours in shuffled order, items shuffled within windows of WINDOW_BLOCKS
    blocks."""
    if not shuffle:
        return candidates
    generator = rng(seed, epoch, ORDER_STREAM)
    blocks = -(-len(candidates) // BLOCK_ITEMS)
    positions = (generator.permutation(blocks)[:, None] * BLOCK_ITEMS + np.arange(BLOCK_ITEMS)).ravel()
    positions = positions[positions < len(candidates)]
    window = np.arange(len(positions)) // (BLOCK_ITEMS * WINDOW_BLOCKS)
    return candidates[positions[np.argsort(window + generator.random(len(positions)), kind="stable")]]


def fixed_batches(order: np.ndarray, batch_size: int) -> Plan:
    bounds = np.append(np.arange(0, len(order), batch_size, dtype=np.int64), len(order))
    return Plan(order, bounds)


def budget_batches(order: np.ndarray, lengths: np.ndarray, max_frames: int, seed: int, epoch: int,
                   shuffle: bool) -> Plan:
    """Batches whose padded size (items x longest) stays within max_frames: each pool of
    POOL_ITEMS items in epoch order is sorted by length and cut greedily; an item longer than
    the budget travels alone. The batches of all pools are then shuffled together, so that
    lengths do not rise and fall with the pools."""
    items, bounds = [], [0]
    for start in range(0, len(order), POOL_ITEMS):
        pool = order[start:start + POOL_ITEMS]
        pool = pool[np.argsort(lengths[pool], kind="stable")]
        # Sorted, so a batch's last item is its longest; item j may end a batch of at most
        # fit[j] items, and a batch from f may reach the last j with j + 1 - fit[j] <= f
        # (a non-decreasing test, found by bisection).
        fit = np.maximum(max_frames // np.maximum(lengths[pool], 1), 1)
        reach = (np.arange(len(pool)) + 1 - fit).tolist()
        first = 0
        while first < len(pool):
            last = max(first, bisect.bisect_right(reach, first) - 1)
            bounds.append(bounds[-1] + last + 1 - first)
            first = last + 1
        items.append(pool)
    plan = Plan(np.concatenate(items) if items else order, np.asarray(bounds, np.int64))
    if not shuffle:
        return plan
    return reorder(plan, rng(seed, epoch, ORDER_STREAM).permutation(len(plan)))


def reorder(plan: Plan, batches: np.ndarray) -> Plan:
    """The plan with its batches in the given order."""
    sizes = np.diff(plan.bounds)[batches]
    starts = plan.bounds[batches]
    bounds = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    within = np.arange(bounds[-1]) - np.repeat(bounds[:-1], sizes)
    return Plan(plan.items[np.repeat(starts, sizes) + within], bounds)


def rank_share(plan: Plan, rank: int, world_size: int, drop_last: bool) -> Plan:
    """Batches rank, rank + world_size, ... of the plan. Every rank gets the same number of
    batches so that no rank waits for one that never comes: with drop_last the batches past
    the last whole round are left out; otherwise the largest batches are halved until the
    count divides (every item exactly once, some batches smaller)."""
    count = len(plan)
    if drop_last:
        keep = count - count % world_size
        plan = Plan(plan.items[:plan.bounds[keep]], plan.bounds[:keep + 1])
    elif count % world_size:
        plan = _split_to_multiple(plan, world_size)
    return reorder(plan, np.arange(rank, len(plan), world_size))


def _split_to_multiple(plan: Plan, world_size: int) -> Plan:
    sizes = np.diff(plan.bounds).tolist()
    needed = world_size - len(sizes) % world_size
    for _ in range(needed):
        # The largest batch, the latest among equals: the round that is short is the last.
        k = len(sizes) - 1 - int(np.argmax(sizes[::-1]))
        if sizes[k] < 2:
            raise ValueError(f"{sum(sizes)} items in batches of one item cannot give {world_size} ranks the same "
                             "number of batches; use drop_last=True, or batches of more items")
        sizes[k:k + 1] = [sizes[k] - sizes[k] // 2, sizes[k] // 2]
    return Plan(plan.items, np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64))


def crop_starts(lengths: np.ndarray, crop_frames: int, draws: np.ndarray) -> np.ndarray:
    """First frame of each crop: uniform over the positions that keep the crop inside its
    item (0 for items no longer than the crop). `draws` are uniform in [0, 1), one per item;
    the same computation serves whole columns and single items read on the fly."""
    room = np.maximum(np.asarray(lengths, np.int64) - crop_frames, 0)
    return np.minimum(np.floor(draws * (room + 1)).astype(np.int64), room)
