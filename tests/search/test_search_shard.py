"""SearchShard: a breadth-first level as a map (`expand`), a shuffle by key and a reduce (`file`), with the classes
spread over shards. Run here in one process, shard after shard: the merged classes and the counters are those of
`RawECCs.generate`, for any shard count and any slicing of the levels."""

import json

import numpy as np
import pytest

import morvane
from morvane import InternalFailure, SearchShard


def gates_of(names):
    return [morvane.Gate.from_name(g) for g in names.split(",")]


class Spread:
    """A search over `count` shards, each level's entries mapped in slices of `slice_` entries."""

    def __init__(self, names, nqubits, max_size, seed, count, slice_=7):
        self.evaluator = morvane.Evaluator(nqubits, seed)
        self.instrs = SearchShard.instructions(self.evaluator, gates_of(names))
        self.shards = [SearchShard(self.evaluator, self.instrs, max_size, s, count) for s in range(count)]
        self.count, self.slice, self.nqubits = count, slice_, nqubits

    def batches(self, rows):
        """Per shard, its batches of the level in tag order."""
        out = [[] for _ in range(self.count)]
        for first in range(0, len(rows), self.slice):
            for s, batch in enumerate(SearchShard.expand(self.evaluator, self.instrs, rows[first:first + self.slice],
                                                         first, self.count)):
                out[s].append(batch)
        return out

    def run(self, filter_single=False):
        n = len(self.instrs)
        rows = np.zeros((1, 0), dtype=np.uint32)
        explored = placed = 0
        while len(rows):
            created = []
            for shard, batches in zip(self.shards, self.batches(rows)):
                tags, p = shard.file(batches)
                created.append(np.frombuffer(tags, dtype=np.uint64))
                placed += p
            explored += len(rows)
            tags = np.sort(np.concatenate(created))
            for shard in self.shards:
                shard.advance(tags)
            rows = np.hstack([rows[tags // n], (tags % n).astype(np.uint32)[:, None]])
        merged = SearchShard.merge([s.export(filter_single) for s in self.shards], self.nqubits)
        return merged, [explored, explored * n, placed]


@pytest.mark.parametrize("count", [1, 2, 3, 5])
@pytest.mark.parametrize(
    "names, nqubits, max_size, seed",
    [("h,t,cx", 3, 4, 1), ("h,x,t,cx", 2, 5, 0), ("h,s,cz", 3, 3, 7), ("h,t", 1, 6, 2), ("h,t,cx", 2, 0, 3)],
)
def test_shards_merge_to_the_single_process_classes(names, nqubits, max_size, seed, count):
    raw, counts = morvane.RawECCs.generate(morvane.Evaluator(nqubits, seed), gates_of(names), max_size)
    merged, spread_counts = Spread(names, nqubits, max_size, seed, count).run()
    assert spread_counts == counts
    assert merged == raw.simplify()
    filtered, _ = Spread(names, nqubits, max_size, seed, count, slice_=1000).run(filter_single=True)
    assert filtered == raw.simplify(filter_single=True)


def test_each_shard_holds_only_its_own_classes():
    spread = Spread("h,t,cx", 2, 4, 0, 3)
    merged, _ = spread.run()
    held = [shard.classes() for shard in spread.shards]
    assert sum(held) == len(merged) and min(held) > 0


def level_one(count, index=0):
    """A shard on level 0 and the level's batches for every shard."""
    evaluator = morvane.Evaluator(2, 0)
    instrs = SearchShard.instructions(evaluator, gates_of("h,t,cx"))
    shard = SearchShard(evaluator, instrs, 3, index, count)
    rows = np.zeros((1, 0), dtype=np.uint32)
    return shard, SearchShard.expand(evaluator, instrs, rows, 0, count), evaluator, instrs


def test_filing_refuses_candidates_out_of_order_or_of_another_shard():
    shard, batches, evaluator, instrs = level_one(2)
    with pytest.raises(InternalFailure, match="belongs to another shard"):
        shard.file([batches[1]])
    shard.file([batches[0]])
    with pytest.raises(InternalFailure, match="ascending tag order"):
        shard.file([batches[0]])
    with pytest.raises(InternalFailure, match="ascending tags of the current level"):
        shard.advance(np.array([3, 1], dtype=np.uint64))


@pytest.mark.parametrize("cut", [0, 5, 8, 20, -1])
def test_a_damaged_batch_is_refused(cut):
    shard, batches, _, _ = level_one(1)
    with pytest.raises(InternalFailure, match="Malformed candidate batch"):
        shard.file([batches[0][:cut] if cut >= 0 else batches[0] + b"\0"])


THREE_QUBIT_IDENTITY = (3 << 24) | (1 << 3) | (2 << 6)


@pytest.mark.parametrize(
    "field, value, message",
    [
        (8, 1 << 30, "Malformed candidate batch"),  # surface gates past the batch's end
        (0, 0xFFFFFFFF, "not a permutation of the shard's qubits"),  # front placement
        (4, THREE_QUBIT_IDENTITY, "not a permutation of the shard's qubits"),  # back placement, another length
    ],
)
def test_a_batch_with_a_damaged_placement_is_refused(field, value, message):
    shard, batches, _, _ = level_one(1)
    damaged = bytearray(batches[0])
    # The first placement: after the tags, keys and placement ends (each behind its 8-byte length) and its length.
    n = int.from_bytes(damaged[:8], "little")
    offset = 8 + 8 * n + 8 + 8 * n + 8 + 4 * n + 8 + field
    damaged[offset:offset + 4] = value.to_bytes(4, "little")
    with pytest.raises(InternalFailure, match=message):
        shard.file([bytes(damaged)])


def test_merge_refuses_unsorted_parts_and_other_qubit_counts(tmp_path):
    spread = Spread("h,t,cx", 2, 3, 0, 1)
    merged, _ = spread.run()
    part = spread.shards[0].export()
    assert SearchShard.merge([part], 2) == merged
    with pytest.raises(InternalFailure, match="on 3 qubits"):
        SearchShard.merge([part], 3)
    # Two classes in the wrong order: a class of h circuits before the class of empty circuits.
    h = [[1, 1], [["h", ["Q0"], ["Q0"]]]]
    empty = [[1, 0], []]
    (tmp_path / "set.json").write_text(json.dumps([[[0], [0]], {"0_0": [h, h], "1_0": [empty, empty]}]))
    unsorted = morvane.ECCs.from_quartz(str(tmp_path / "set.json"), nqubits=1)
    unsorted.dump_postcard(str(tmp_path / "set.bin"))
    with pytest.raises(InternalFailure, match="sorted in ECC order"):
        SearchShard.merge([(tmp_path / "set.bin").read_bytes()], 1)


def test_a_merge_trusts_no_count_its_parts_claim():
    # A part of 118 classes whose count claims 2**32 - 1, twice: refused as unreadable once its classes run out,
    # without first asking for memory sized by the claims.
    spread = Spread("h,t,cx", 2, 3, 0, 1)
    spread.run()
    part = spread.shards[0].export()
    assert part[0] == 118
    claim = b"\xff\xff\xff\xff\x0f" + part[1:]
    with pytest.raises(ValueError, match="end of buffer"):
        SearchShard.merge([claim, claim], 2)


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda e, i: SearchShard.expand(e, i, [[0]], 0, 1), "rows"),
        (lambda e, i: SearchShard.expand(e, i, np.zeros((1, 1), dtype=np.int64), 0, 1), "rows"),
        (lambda e, i: SearchShard.expand(e, i, np.zeros(3, dtype=np.uint32), 0, 1), "rows"),
        (lambda e, i: SearchShard(e, i, 3, 0, 1).advance([1, 2]), "tags"),
        (lambda e, i: SearchShard(e, i, 3, 0, 1).file([3]), "batches"),
        (lambda e, i: SearchShard.merge(["x"], 2), "parts"),
    ],
)
def test_arguments_of_the_wrong_kind_name_the_argument(call, argument):
    evaluator = morvane.Evaluator(2, 0)
    instrs = SearchShard.instructions(evaluator, gates_of("h"))
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call(evaluator, instrs)


def test_bad_indices_are_refused():
    evaluator = morvane.Evaluator(2, 0)
    instrs = SearchShard.instructions(evaluator, gates_of("h"))
    with pytest.raises(InternalFailure, match="Shard index must be less than the shard count"):
        SearchShard(evaluator, instrs, 3, 2, 2)
    with pytest.raises(InternalFailure, match="Shard index must be less than the shard count"):
        SearchShard.expand(evaluator, instrs, np.zeros((1, 0), dtype=np.uint32), 0, 0)
    with pytest.raises(InternalFailure, match="instruction index out of range"):
        SearchShard.expand(evaluator, instrs, np.full((1, 1), len(instrs), dtype=np.uint32), 0, 1)
