#include "search/raw_eccs.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <type_traits>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "state/gates.hpp"
#include "utils/interrupt.hpp"
#include "utils/parallel.hpp"
#include "utils/postcard.hpp"

namespace morvane {

namespace {

constexpr const char *TOO_MANY_QUBITS = "Permutation length must be less than or equal to 8";
constexpr const char *BAD_SHARD = "Shard index must be less than the shard count";
constexpr const char *MALFORMED_BATCH = "Malformed candidate batch";

std::string binary(uint64_t v) {
    if (v == 0)
        return "0";
    std::string s;
    for (; v; v >>= 1)
        s += char('0' + (v & 1));
    std::reverse(s.begin(), s.end());
    return s;
}

void relabel(std::vector<Instr32> &instrs, Permut32 p) {
    for (Instr32 &i : instrs)
        i = i.apply_permutation(p);
}

uint64_t key_of(const Evaluator &evaluator, std::span<const Instr32> instrs) {
    return std::get<0>(evaluator.evaluate(instrs)).hash_value();
}

/// Appends x to set unless it is there already (insertion-ordered set, linear lookup).
template <class Set>
void insert_new(Set &set, Instr32 x) {
    if (std::find(set.begin(), set.end(), x) == set.end())
        set.push_back(x);
}

template <class Set>
bool meets(std::span<const Instr32> surface, const Set &set) {
    for (Instr32 x : surface)
        if (std::find(set.begin(), set.end(), x) != set.end())
            return true;
    return false;
}

/// Appends to out the circuit's front surface gates relabelled by front_perm^-1 (forward scan, no repeats), then
/// its back surface gates relabelled by back_perm (backward scan, no repeats); returns how many of each.
std::pair<uint32_t, uint32_t> append_surfaces(std::span<const Instr32> instrs, Permut32 front_perm, Permut32 back_perm,
                                              std::vector<Instr32> &out) {
    const size_t start = out.size();
    const Permut32 front_inv = front_perm.inverse();
    uint8_t seen = 0;
    for (Instr32 i : instrs) {
        const uint8_t m = i.arg_mask();
        if ((m & seen) == 0) {
            const Instr32 g = i.apply_permutation(front_inv);
            if (std::find(out.begin() + ptrdiff_t(start), out.end(), g) == out.end())
                out.push_back(g);
        }
        seen |= m;
    }
    const size_t middle = out.size();
    seen = 0;
    for (size_t k = instrs.size(); k-- > 0;) {
        const uint8_t m = instrs[k].arg_mask();
        if ((m & seen) == 0) {
            const Instr32 g = instrs[k].apply_permutation(back_perm);
            if (std::find(out.begin() + ptrdiff_t(middle), out.end(), g) == out.end())
                out.push_back(g);
        }
        seen |= m;
    }
    return {uint32_t(middle - start), uint32_t(out.size() - middle)};
}

// ---- surface reduction ----------------------------------------------------------------------------------------

using SurfaceMap = std::vector<std::pair<Instr32, uint32_t>>;

/// The surface gates of the instructions whose bit is set in mask, with their positions (a repeated gate keeps
/// its later position).
void surface_gates(std::span<const Instr32> circuit, uint64_t mask, SurfaceMap &out) {
    out.clear();
    uint8_t seen = 0;
    for (uint32_t i = 0; i < circuit.size(); ++i) {
        if (!((mask >> i) & 1))
            continue;
        Instr32 g = circuit[i];
        uint8_t m = g.arg_mask();
        if ((m & seen) == 0) {
            auto it = std::find_if(out.begin(), out.end(), [&](const auto &e) { return e.first == g; });
            if (it != out.end())
                it->second = i;
            else
                out.emplace_back(g, i);
        }
        seen |= m;
    }
}

void reduce_equivalence_front(std::span<const Instr32> x, uint64_t &mx, std::span<const Instr32> y, uint64_t &my) {
    SurfaceMap sx, sy;
    for (;;) {
        surface_gates(x, mx, sx);
        surface_gates(y, my, sy);
        bool removed = false;
        for (auto [g, i] : sx) {
            auto it = std::find_if(sy.begin(), sy.end(), [&, g = g](const auto &e) { return e.first == g; });
            if (it != sy.end()) {
                mx &= ~(uint64_t(1) << i);
                my &= ~(uint64_t(1) << it->second);
                removed = true;
            }
        }
        if (!removed)
            return;
    }
}

std::pair<std::vector<Instr32>, size_t> retain_by_masks(std::span<const Instr32> circuit, uint64_t front,
                                                        uint64_t back) {
    std::vector<Instr32> kept;
    const size_t n = circuit.size();
    for (size_t i = 0; i < n; ++i)
        if (((front >> i) & 1) && ((back >> (n - 1 - i)) & 1))
            kept.push_back(circuit[i]);
    size_t dropped = n - kept.size();
    return {std::move(kept), dropped};
}

uint64_t low_bits(size_t n) { return n == 0 ? 0 : ~uint64_t(0) >> (64 - n); }

/// (r1, q1, r2, q2): what remains of the circuit (in C's canonical frame) and of the first member of C that
/// explains it, once their common surface gates are removed.
std::tuple<std::vector<Instr32>, Permut32, std::vector<Instr32>, Permut32> export_equivalence(
    const CircuitECC &c, std::span<const Instr32> circ, Permut32 fp, Permut32 bp) {
    Circ one{std::vector<Instr32>(circ.begin(), circ.end()), bp * fp};
    relabel(one.instrs, fp.inverse());
    for (const CircTriple &m : c.circuits) {
        Circ two = m.simplify();
        if (two == one)
            return {{}, one.perm, {}, two.perm};
        auto [k1, k2, removed] = reduce_equivalence(one, two);
        if (removed == 0)
            continue;
        return {std::move(k1), one.perm, std::move(k2), two.perm};
    }
    std::string members;
    for (size_t i = 0; i < c.circuits.size(); ++i)
        members += (i ? ", " : "") + c.circuits[i].to_string();
    fail("No equivalence found during export_equivalence: " + members + " = " + join_instrs(one.instrs, ", ") + " " +
         one.perm.to_string());
}

}  // namespace

std::tuple<std::vector<Instr32>, std::vector<Instr32>, size_t> reduce_equivalence(const Circ &c1, const Circ &c2) {
    // Position masks are single 64-bit words.
    for (const Circ *c : {&c1, &c2})
        if (c->instrs.size() >= 64)
            fail("reduce_equivalence handles circuits of at most 63 instructions, got one of " +
                 std::to_string(c->instrs.size()));
    uint64_t m1f = low_bits(c1.instrs.size()), m2f = low_bits(c2.instrs.size());
    reduce_equivalence_front(c2.instrs, m2f, c1.instrs, m1f);

    auto backwards = [](const Circ &c) {
        std::vector<Instr32> b = c.instrs;
        relabel(b, c.perm);
        std::reverse(b.begin(), b.end());
        return b;
    };
    std::vector<Instr32> b1 = backwards(c1), b2 = backwards(c2);
    uint64_t m1b = low_bits(b1.size()), m2b = low_bits(b2.size());
    reduce_equivalence_front(b2, m2b, b1, m1b);

    auto [k2, removed2] = retain_by_masks(c2.instrs, m2f, m2b);
    auto [k1, removed1] = retain_by_masks(c1.instrs, m1f, m1b);
    if (removed1 != removed2)
        fail("mask1f: " + binary(m1f) + ", mask1b: " + binary(m1b) + ", mask2f: " + binary(m2f) +
             ", mask2b: " + binary(m2b));
    return {std::move(k1), std::move(k2), removed1};
}

// ---- members and classes --------------------------------------------------------------------------------------

Circ CircTriple::simplify() const {
    Circ out{circ.to_vec(), back_perm * front_perm};
    relabel(out.instrs, front_perm.inverse());
    return out;
}

std::string CircTriple::to_string() const {
    Circ c = simplify();
    return join_instrs(c.instrs, " ") + " " + c.perm.to_string();
}

const CircTriple &CircuitECC::root() const {
    if (circuits.empty())
        fail_index(0, 0);
    return circuits.front();
}

ECC CircuitECC::simplify() const {
    root();
    std::vector<Circ> pairs;
    pairs.reserve(circuits.size());
    for (const CircTriple &m : circuits)
        pairs.push_back(m.simplify());
    std::stable_sort(pairs.begin(), pairs.end());

    const Circ &first = pairs.front();
    uint32_t used_mask = 0;
    for (Instr32 i : first.instrs) {
        QArgs16 q = i.qargs();
        for (uint32_t s = 0; s < q.len(); ++s)
            if (q.slot(s) < 32)
                used_mask |= uint32_t(1) << q.slot(s);
    }
    std::vector<uint32_t> used;
    for (uint32_t q = 0; q < 32; ++q)
        if (used_mask & (uint32_t(1) << q))
            used.push_back(q);
    const Permut32 base = Permut32::from_iter_with_ext(first.perm.len(), used);
    const Permut32 uniform = base.inverse();
    for (Circ &c : pairs) {
        relabel(c.instrs, uniform);
        c.perm = uniform * c.perm * base;
    }
    return ECC{std::move(pairs)};
}

std::string CircuitECC::to_string() const {
    std::string s = "CircuitECC {";
    for (size_t i = 0; i < circuits.size(); ++i)
        s += (i ? ", " : "") + circuits[i].to_string();
    return s + "}";
}

std::string CircuitECC::debug_string() const {
    auto gate_set = [](const CompactVec<Instr32, 3> &set) {
        return "{" + join_instrs(std::vector<Instr32>(set.begin(), set.end()), ", ") + "}";
    };
    std::string s = "CircuitECC { size: " + std::to_string(size) + ", front_gates: " + gate_set(front_gates) +
                    ", back_gates: " + gate_set(back_gates) + ", circuits: [";
    for (size_t i = 0; i < circuits.size(); ++i) {
        const CircTriple &m = circuits[i];
        s += (i ? ", " : "") + m.front_perm.to_string() + " " + join_instrs(m.circ.to_vec(), " ") + " " +
             m.back_perm.to_string();
    }
    return s + "] }";
}

// ---- the class map ----------------------------------------------------------------------------------------------

const CircuitECC &ClassMap::at(uint64_t key) const {
    const uint32_t i = lookup(key);
    if (i == NONE)
        fail("no entry found for key");
    return entries_[i].second;
}

uint32_t ClassMap::lookup(uint64_t key) const {
    if (nslots_ == 0)
        return NONE;
    const size_t mask = nslots_ - 1;
    for (size_t s = size_t(key) & mask;; s = (s + 1) & mask) {
        const Slot &slot = slots_[s];
        if (slot.index == NONE || slot.key == key)
            return slot.index;
    }
}

std::pair<ClassMap::iterator, bool> ClassMap::try_emplace(uint64_t key) {
    // Linear probing at a load of at most 3/4; growth only re-inserts the slots, the classes stay in place.
    if (4 * (entries_.size() + 1) > 3 * nslots_)
        grow();
    const size_t mask = nslots_ - 1;
    size_t s = size_t(key) & mask;
    for (; slots_[s].index != NONE; s = (s + 1) & mask)
        if (slots_[s].key == key)
            return {begin() + slots_[s].index, false};
    if (entries_.size() >= NONE)
        fail("A raw map holds at most " + std::to_string(NONE) + " classes");
    slots_[s] = Slot{key, uint32_t(entries_.size())};
    entries_.emplace_back(key, CircuitECC());
    return {std::prev(end()), true};
}

std::pair<ClassMap::iterator, bool> ClassMap::emplace(uint64_t key, CircuitECC c) {
    auto r = try_emplace(key);
    if (r.second)
        r.first->second = std::move(c);
    return r;
}

void ClassMap::grow() {
    const size_t n = std::max<size_t>(16, nslots_ * 2);
    std::unique_ptr<Slot[], FreeLarge> old(static_cast<Slot *>(allocate_large(n * sizeof(Slot))));
    std::swap(old, slots_);
    std::fill_n(slots_.get(), n, Slot{0, NONE});
    const size_t old_n = std::exchange(nslots_, n);
    const size_t mask = n - 1;
    for (const Slot &slot : std::span<const Slot>(old.get(), old_n)) {
        if (slot.index == NONE)
            continue;
        size_t s = size_t(slot.key) & mask;
        while (slots_[s].index != NONE)
            s = (s + 1) & mask;
        slots_[s] = slot;
    }
}

// ---- the raw map ----------------------------------------------------------------------------------------------

RawECCs::RawECCs(const Evaluator &evaluator) : RawECCs(evaluator, 0, 1) {}

RawECCs::RawECCs(const Evaluator &evaluator, uint32_t index, uint32_t count) {
    if (index >= count)
        fail(BAD_SHARD);
    nqubits_ = evaluator.initial_state().nqubits();
    const uint64_t key = evaluator.initial_key();
    if (nqubits_ > Permut32::MAX_LEN)
        fail(TOO_MANY_QUBITS);
    const Permut32 id = Permut32::identity(uint32_t(nqubits_));
    CircuitECC empty;
    empty.circuits.push_back(CircTriple{id, AliasList(), id});
    if (key % count == index)
        inner_.emplace(key, std::move(empty));
    arenas_.push_back(std::make_shared<AliasArena>());
    // Room for the surfaces of any circuit whose instructions all act on qubits: filing allocates nothing else.
    surface_scratch_.reserve(2 * Permut32::MAX_LEN);
}

std::optional<AliasList> RawECCs::add_entry(uint64_t key, Permut32 front_perm, Permut32 back_perm, AliasList parent,
                                            std::span<const Instr32> instrs) {
    MORVANE_ASSERT(!instrs.empty());
    std::vector<Instr32> &surfaces = surface_scratch_;
    surfaces.clear();
    const auto [nfront, nback] = append_surfaces(instrs, front_perm, back_perm, surfaces);
    const std::span<const Instr32> all(surfaces);
    return file(key, front_perm, back_perm, parent, instrs.back(), uint32_t(instrs.size()), all.first(nfront),
                all.subspan(nfront, nback));
}

std::optional<AliasList> RawECCs::file(uint64_t key, Permut32 front_perm, Permut32 back_perm, AliasList parent,
                                       Instr32 last, uint32_t size, std::span<const Instr32> front,
                                       std::span<const Instr32> back) {
    auto [it, added] = inner_.try_emplace(key);
    CircuitECC &c = it->second;
    if (added) {
        AliasList cell = arenas_.front()->cons(last, parent);
        c.size = size;
        for (Instr32 g : front)
            c.front_gates.push_back(g);
        for (Instr32 g : back)
            c.back_gates.push_back(g);
        c.circuits.push_back(CircTriple{front_perm, cell, back_perm});
        return cell;
    }
    if (meets(front, c.front_gates) || meets(back, c.back_gates))
        return std::nullopt;
    for (Instr32 g : front)
        insert_new(c.front_gates, g);
    for (Instr32 g : back)
        insert_new(c.back_gates, g);
    c.circuits.push_back(CircTriple{front_perm, arenas_.front()->cons(last, parent), back_perm});
    return std::nullopt;
}

namespace {

/// The evaluated candidates of one block of queue entries, as the search's ring holds them.
struct EvaluatedBlock {
    CandidateBatch batch;
    /// What stopped the evaluation of the block (a failure or an interrupt), if anything did.
    std::exception_ptr failure;
    /// 1 + the index of the block these results belong to, published once they are complete.
    std::atomic<size_t> ready{0};

    void clear() {
        batch.clear();
        failure = nullptr;
    }
};

/// Per-thread scratch of the evaluation.
struct EvalScratch {
    std::vector<Instr32> buffer;
    StateVec prefix_output;
    std::vector<DecodedInstr> prefix_backward;
    StateVec naive;
    /// The evaluations of up to CHUNK consecutive extensions of one prefix, reused.
    std::vector<Evaluation> results;
};

/// The map step of a level: extends entries by every instruction, evaluates each extension, and appends the
/// candidates in filing order with their tags. Entries come from a function that writes entry i's instructions, so
/// that the single-process search reads its queue's lists and a shard's task reads rows it was sent. Safe to run on
/// several threads at once, each with its own scratch.
template <bool NAIVE>
class Expander {
  public:
    Expander(const Evaluator &evaluator, std::span<const Instr32> instrs)
        : evaluator_(evaluator), instrs_(instrs), extensions_(instrs.size()), decoded_(instrs.size(), false) {
        // Every candidate ends with one of `instrs`: each is decoded once here (those that take the checked path
        // are decoded per candidate, so that their failures come in the order of the sequential code). Consecutive
        // decoded instructions are evaluated together, four at a time: their only failure is the same for each of
        // them.
        if constexpr (NAIVE)
            id_ = Permut32::identity(evaluator.nqubits());
        else
            for (size_t j = 0; j < instrs.size(); ++j)
                decoded_[j] = evaluator.decode_extension(instrs[j], extensions_[j]);
    }

    /// Candidates of entries begin .. end-1; entry i's candidates are tagged (base + i) * instruction count + j.
    template <class Entry>
    void run(size_t begin, size_t end, uint64_t base, Entry &&entry, CandidateBatch &out, EvalScratch &scratch) const {
        std::vector<Instr32> &b = scratch.buffer;
        // A few at a time, so that the evaluations written are still in the nearest cache when hashed and filed.
        constexpr size_t CHUNK = 4;
        std::vector<Evaluation> &results = scratch.results;
        results.resize(CHUNK);
        const size_t n = instrs_.size();
        for (size_t i = begin; i < end; ++i) {
            poll();
            entry(i, b);
            uint64_t tag = (base + i) * n;
            auto add_placement = [&](Permut32 front, Permut32 back) {
                const uint32_t at = uint32_t(out.surfaces.size());
                const auto [nfront, nback] = append_surfaces(b, front, back, out.surfaces);
                out.placements.push_back(FilingPlacement{front, back, at, uint16_t(nfront), uint16_t(nback)});
            };
            if constexpr (NAIVE) {
                for (const Instr32 instr : instrs_) {
                    b.push_back(instr);
                    scratch.naive = evaluator_.backtrack_state();
                    for (Instr32 x : b)
                        apply(scratch.naive, decode(x, scratch.naive));
                    scratch.naive.normalize_arg();
                    out.tags.push_back(tag++);
                    out.keys.push_back(scratch.naive.hash_value());
                    add_placement(id_, id_);
                    out.placement_end.push_back(uint32_t(out.placements.size()));
                    b.pop_back();
                }
                continue;
            }
            scratch.prefix_output = evaluator_.output_of(b);
            evaluator_.backward_of(b, scratch.prefix_backward);
            for (size_t j = 0; j < n;) {
                const size_t first = j;
                size_t stop = j + 1;
                if (decoded_[j]) {
                    while (stop < n && stop - j < CHUNK && decoded_[stop])
                        ++stop;
                    evaluator_.evaluate_extensions(scratch.prefix_output, scratch.prefix_backward,
                                                   std::span(extensions_).subspan(j, stop - j),
                                                   std::span(results).first(stop - j));
                } else {
                    b.push_back(instrs_[j]);
                    results[0] = evaluator_.evaluate_extension(scratch.prefix_output, scratch.prefix_backward, b);
                    b.pop_back();
                }
                for (; j < stop; ++j) {
                    const Evaluation &e = results[j - first];
                    b.push_back(instrs_[j]);
                    out.tags.push_back(tag++);
                    out.keys.push_back(e.key_state.hash_value());
                    for (size_t k = 0; k < e.placements.size(); ++k)
                        add_placement(e.placements[k].front, e.placements[k].back);
                    out.placement_end.push_back(uint32_t(out.placements.size()));
                    b.pop_back();
                }
            }
        }
    }

  private:
    const Evaluator &evaluator_;
    std::span<const Instr32> instrs_;
    std::vector<Evaluator::DecodedExtension> extensions_;
    std::vector<bool> decoded_;
    Permut32 id_;
};

/// The class lookups of filing miss the cache: asks for the index slot of a later candidate of the batch now, and
/// for the class of a nearer one, whose slot was asked for before.
void prefetch_ahead(const ClassMap &map, const CandidateBatch &r, size_t c) {
    if (c + 16 < r.keys.size())
        map.prefetch(r.keys[c + 16]);
    if (c + 8 < r.keys.size())
        map.prefetch_class(r.keys[c + 8]);
}

/// Blocks 0 .. count-1 are evaluated by every thread of the team, in any order, at most `window` blocks ahead
/// of the one being consumed, and consumed on the calling thread (thread 0) in increasing order, as soon as each
/// is ready; while the next block is not ready, the calling thread evaluates blocks itself. So one thread's
/// consuming overlaps the others' evaluating, and with a team of one the blocks are evaluated and consumed in
/// turn. evaluate(b, results) must catch its own failures into results.failure; the first failure met in block
/// order, or thrown by consume, is rethrown after the team has stopped.
template <class Evaluate, class Consume>
void evaluate_ahead_consume_in_order(std::vector<EvaluatedBlock> &ring, size_t count, Evaluate &&evaluate,
                                     Consume &&consume) {
    const size_t window = ring.size();
    for (EvaluatedBlock &r : ring)
        r.ready.store(0, std::memory_order_relaxed);
    std::atomic<size_t> next_claim{0}, consumed{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    constexpr size_t DONE = SIZE_MAX, WAIT = SIZE_MAX - 1;
    // A block may be claimed once its ring slot is free: the block `window` places before it is consumed.
    auto claim = [&]() -> size_t {
        size_t b = next_claim.load(std::memory_order_relaxed);
        while (b < count) {
            if (b >= consumed.load(std::memory_order_acquire) + window)
                return WAIT;
            if (next_claim.compare_exchange_weak(b, b + 1, std::memory_order_relaxed))
                return b;
        }
        return DONE;
    };
    auto run = [&](size_t b) {
        EvaluatedBlock &r = ring[b % window];
        r.clear();
        evaluate(b, r);
        r.ready.store(b + 1, std::memory_order_release);
    };

#pragma omp parallel num_threads(int(pool_threads())) if (count > 1)
    {
        if (omp_get_thread_num() == 0) {
            for (size_t b = 0; b < count; ++b) {
                EvaluatedBlock &r = ring[b % window];
                while (r.ready.load(std::memory_order_acquire) != b + 1) {
                    const size_t mine = claim();
                    if (mine < WAIT)
                        run(mine);
                    else
                        std::this_thread::yield();
                }
                if (r.failure) {
                    failure = r.failure;
                    break;
                }
                try {
                    consume(b, r);
                } catch (...) {
                    failure = std::current_exception();
                    break;
                }
                consumed.store(b + 1, std::memory_order_release);
            }
            stop.store(true, std::memory_order_relaxed);
        } else {
            while (!stop.load(std::memory_order_relaxed)) {
                const size_t mine = claim();
                if (mine == DONE)
                    break;
                if (mine == WAIT)
                    std::this_thread::yield();
                else
                    run(mine);
            }
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace

std::optional<AliasList> RawECCs::file_candidate(const CandidateBatch &r, size_t c, AliasList parent, Instr32 instr,
                                                 uint32_t size, uint64_t &placed) {
    std::optional<AliasList> created;
    const uint64_t key = r.keys[c];
    for (uint32_t p = c == 0 ? 0 : r.placement_end[c - 1]; p < r.placement_end[c]; ++p) {
        const FilingPlacement &pl = r.placements[p];
        const Instr32 *surfaces = r.surfaces.data() + pl.surfaces;
        auto cell = file(key, pl.front, pl.back, parent, instr, size, {surfaces, pl.nfront},
                         {surfaces + pl.nfront, pl.nback});
        ++placed;
        if (cell)
            created = cell;
    }
    return created;
}

// The search runs level by level, each level a map (Expander: the level's entries extended and evaluated, which
// reads only the evaluator and the level, never the map) and a reduce (file_candidate, in the order of the
// sequential search: entry by entry in queue order, instruction by instruction, placement by placement). Here, in
// one process, the map and the reduce are the same as SearchShard's with a single shard and no shuffle: the
// circuits of a level are cut into blocks of queue entries, every thread evaluates blocks, and the calling thread
// files the blocks' results in order while the other threads evaluate the blocks ahead. The queue of the
// sequential search holds the entries of the level being explored followed by the new classes they create, which
// is what `level` and `next` hold here. So every filing, every counter and every progress line is the one a single
// thread makes, and the map (its classes, members, surface sets and insertion order) is the same for any number of
// threads.
template <bool NAIVE>
SearchResult RawECCs::run_search(const Evaluator &evaluator, std::span<const Instr32> instrs, uint32_t max_size,
                                 Progress &progress) {
    SearchResult result{RawECCs(evaluator), {}};
    RawECCs &map = result.map;
    if (NAIVE && map.nqubits_ > Permut32::MAX_LEN)
        fail(TOO_MANY_QUBITS);
    std::vector<AliasList> level{AliasList()}, next;
    std::vector<Instr32> buffer;
    uint64_t explored = 0, evaluated = 0, placed = 0;
    std::string line;
    const size_t width = std::max<size_t>(1, instrs.size());
    // Entries per block: a few hundred candidates, so that a block is worth a claim and the last blocks of a level
    // leave no thread idle for long. The ring bounds the results held at once.
    const size_t block = std::max<size_t>(1, 512 / width);
    std::vector<EvaluatedBlock> ring(64);
    const Expander<NAIVE> expander(evaluator, instrs);
    auto entry = [&](size_t i, std::vector<Instr32> &b) { level[i].collect(b); };

    auto file_block = [&](size_t begin, size_t end, const CandidateBatch &r) {
        poll();
        size_t c = 0;
        for (size_t i = begin; i < end; ++i) {
            const AliasList parent = level[i];
            if (explored % 400 == 0) {
                parent.collect(buffer);
                const size_t queued = (level.size() - i - 1) + next.size();
                line = "#" + std::to_string(explored) + " Exploring " + join_instrs(buffer, " ") + " (" +
                       std::to_string(queued) + " queued, " + std::to_string(map.inner_.size()) + " ECCs, " +
                       std::to_string(evaluated) + " circs, " + std::to_string(placed) + " circs perm)\n";
                progress.write(Progress::Stream::Out, line);
            }
            const uint32_t size = parent.len() + 1;
            for (Instr32 instr : instrs) {
                prefetch_ahead(map.inner_, r, c);
                auto cell = map.file_candidate(r, c, parent, instr, size, placed);
                if (cell && size < max_size)
                    next.push_back(*cell);
                ++c;
                ++evaluated;
            }
            ++explored;
        }
    };

    while (!level.empty()) {
        next.clear();
        const size_t blocks = (level.size() + block - 1) / block;
        auto bounds = [&](size_t b) { return std::pair(b * block, std::min(level.size(), (b + 1) * block)); };
        evaluate_ahead_consume_in_order(
            ring, blocks,
            [&](size_t b, EvaluatedBlock &out) {
                // One scratch per thread, kept across blocks and levels.
                thread_local EvalScratch scratch;
                const auto [begin, end] = bounds(b);
                try {
                    expander.run(begin, end, 0, entry, out.batch, scratch);
                } catch (...) {
                    out.failure = std::current_exception();
                }
            },
            [&](size_t b, const EvaluatedBlock &r) {
                const auto [begin, end] = bounds(b);
                file_block(begin, end, r.batch);
            });
        std::swap(level, next);
    }
    map.drop_ = true;
    result.counts = {explored, evaluated, placed};
    return result;
}

SearchResult RawECCs::search(const Evaluator &evaluator, std::span<const Instr32> instrs, uint32_t max_size,
                             Progress &progress) {
    return run_search<false>(evaluator, instrs, max_size, progress);
}

SearchResult RawECCs::search_naive(const Evaluator &evaluator, std::span<const Instr32> instrs, uint32_t max_size,
                                   Progress &progress) {
    return run_search<true>(evaluator, instrs, max_size, progress);
}

std::vector<Instr32> RawECCs::generate_instructions(uint32_t nqubits, std::span<const Gate16> gates) {
    std::vector<Gate16> all(gates.begin(), gates.end());
    for (Gate16 g : gates) {
        Gate16 adj = g.adjoint();
        if (std::find(all.begin(), all.end(), adj) == all.end())
            all.push_back(adj);
    }
    std::vector<std::pair<uint32_t, Gate16>> keyed;
    for (Gate16 g : all)
        keyed.emplace_back(g.nqargs(), g);
    std::stable_sort(keyed.begin(), keyed.end());
    std::vector<Instr32> instrs;
    for (auto [arity, g] : keyed) {
        if (arity == 1) {
            for (uint32_t q = 0; q < nqubits; ++q)
                instrs.push_back(Instr32(g, QArgs16(uint8_t(q), QArgs16::NONE)));
        } else if (arity == 2) {
            for (uint32_t a = 0; a < nqubits; ++a)
                for (uint32_t b = 0; b < nqubits; ++b)
                    if (a != b)
                        instrs.push_back(Instr32(g, QArgs16(uint8_t(a), uint8_t(b))));
        } else {
            fail("Only 1 and 2 qubit instructions are supported");
        }
    }
    std::stable_sort(instrs.begin(), instrs.end(),
                     [](Instr32 a, Instr32 b) { return a.largest_qubit() < b.largest_qubit(); });
    return instrs;
}

SearchResult RawECCs::generate(const Evaluator &evaluator, std::span<const Gate16> gates, uint32_t max_size,
                               Progress &progress) {
    return search(evaluator, generate_instructions(evaluator.nqubits(), gates), max_size, progress);
}

SearchResult RawECCs::generate_naive(const Evaluator &evaluator, std::span<const Gate16> gates, uint32_t max_size,
                                     Progress &progress) {
    return search_naive(evaluator, generate_instructions(evaluator.nqubits(), gates), max_size, progress);
}

std::optional<ECC> RawECCs::find_equivalents(const Evaluator &evaluator, std::span<const Instr32> instrs) const {
    auto [key_state, fp, bp, forward] = evaluator.evaluate(instrs);
    auto it = inner_.find(key_state.hash_value());
    if (it == inner_.end() || it->second.circuits.empty())
        return std::nullopt;
    const Permut32 fp_inv = fp.inverse(), bp_inv = bp.inverse();
    ECC out;
    for (const CircTriple &t : it->second.circuits)
        out.circuits.push_back(CircTriple{t.front_perm * fp_inv, t.circ, bp_inv * t.back_perm}.simplify());
    return out;
}

std::optional<uint64_t> RawECCs::compute_next_key(const Evaluator &evaluator, uint64_t current_key,
                                                  Instr32 instr) const {
    auto it = inner_.find(current_key);
    if (it == inner_.end())
        return std::nullopt;
    std::vector<Instr32> circuit = it->second.root().circ.to_vec();
    circuit.push_back(instr);
    uint64_t key = key_of(evaluator, circuit);
    if (!inner_.contains(key))
        return std::nullopt;
    return key;
}

// ---- simplification and cross-checks --------------------------------------------------------------------------

ECCs RawECCs::simplify(bool filter_single) const {
    ECCs out;
    out.nqubits = uint32_t(nqubits_);
    // Classes are simplified on the thread pool and come back in map order; the stable sort then gives the
    // sequential result for any number of threads. A class keeps its member count through simplification, and
    // a stable sort of a subsequence orders it as the sort of the whole does, so skipping single-member classes
    // here gives what filtering the sorted set gives.
    out.eccs = parallel_flat_map<ECC>(inner_.size(), [&](size_t i, auto &&emit) {
        poll();
        const CircuitECC &c = (inner_.begin() + ptrdiff_t(i))->second;
        if (!filter_single || c.circuits.size() > 1)
            emit(c.simplify());
    });
    parallel_stable_sort(out.eccs, std::less<ECC>());
    return out;
}

RawECCs RawECCs::switch_evaluator(const Evaluator &new_evaluator) const {
    RawECCs result(new_evaluator);
    result.arenas_.insert(result.arenas_.end(), arenas_.begin(), arenas_.end());
    // Only the placeholder made by the constructor may be replaced silently; a class of this map that lands on a
    // key already taken is a collision, whichever of the two was filed first.
    const uint64_t placeholder = result.inner_.begin()->first;
    bool placeholder_present = true;
    std::vector<Instr32> buffer;
    for (const auto &[old_key, c] : inner_) {
        poll();
        c.root().circ.collect(buffer);
        const uint64_t key = key_of(new_evaluator, buffer);
        CircuitECC d;
        d.size = c.root().circ.len();
        for (const CircTriple &m : c.circuits) {
            m.circ.collect(buffer);
            auto [key_state, fp, bp, forward] = new_evaluator.evaluate(buffer);
            if (key_state.hash_value() != key)
                fail("Inconsistent ECC detected during evaluator switch");
            d.circuits.push_back(CircTriple{fp, m.circ, bp});
        }
        auto [it, inserted] = result.inner_.try_emplace(key);
        if (!inserted) {
            if (!placeholder_present || key != placeholder)
                fail("Hash collision detected during evaluator switch: " + it->second.debug_string() + " vs " +
                     c.debug_string());
            placeholder_present = false;
        }
        it->second = std::move(d);
    }
    result.drop_ = false;
    return result;
}

void RawECCs::check_identity_subset(const RawECCs &ecc1, const Evaluator &evaluator) const {
    constexpr size_t CHUNK = 4096;
    std::vector<const CircuitECC *> chunk;
    chunk.reserve(CHUNK);
    auto check_class = [&](const CircuitECC &c) {
        ECC e = c.simplify();
        for (const auto &[instrs, p] : e.circuits) {
            if (!ecc1.inner_.contains(key_of(evaluator, instrs)))
                fail("assertion failed: ecc1.contains_key(&bv.hash_value())");
            (void)ecc1.checked_equivalent(evaluator, instrs, p);
        }
    };
    struct Nothing {};
    for (auto it = inner_.begin(); it != inner_.end();) {
        chunk.clear();
        for (; it != inner_.end() && chunk.size() < CHUNK; ++it)
            chunk.push_back(&it->second);
        // The first failure of the chunk, in map order, reaches the caller; an interrupt skips the rest.
        parallel_flat_map<Nothing>(chunk.size(), [&](size_t i, auto &&) {
            poll();
            check_class(*chunk[i]);
        });
    }
    if (interrupt_requested())
        throw Interrupted();
}

Circ RawECCs::checked_equivalent(const Evaluator &evaluator, std::span<const Instr32> instructions,
                                 Permut32 perm) const {
    if (!instructions.empty()) {
        std::vector<Instr32> circ;
        Permut32 cur = perm;
        for (Instr32 x : instructions) {
            circ.push_back(x.apply_permutation(cur.inverse()));
            auto [key_state, fp, bp, forward] = evaluator.evaluate(circ);
            auto it = inner_.find(key_state.hash_value());
            if (it == inner_.end())
                continue;
            const CircuitECC &c = it->second;
            auto [r1, q1, r2, q2] = export_equivalence(c, circ, fp, bp);
            if (!r1.empty() || !r2.empty()) {
                Circ a = checked_equivalent(evaluator, r2, q2);
                Circ b = checked_equivalent(evaluator, r1, q1);
                if (a != b) {
                    std::vector<Instr32> canonical = circ;
                    relabel(canonical, fp.inverse());
                    fail("Non-deterministic equivalence detected during checked equivalence: \n " + c.to_string() +
                         " vs " + join_instrs(canonical, " ") + " \n " + join_instrs(r2, ", ") + " " + q2.to_string() +
                         " vs " + join_instrs(r1, ", ") + " " + q1.to_string() + " \n " + join_instrs(a.instrs, ", ") +
                         " " + a.perm.to_string() + " vs " + join_instrs(b.instrs, ", ") + " " + b.perm.to_string());
                }
            }
            const CircTriple &root = c.root();
            const Permut32 g = root.front_perm * fp.inverse();
            root.circ.collect(circ);
            relabel(circ, g.inverse());
            cur = cur * bp.inverse() * root.back_perm * g;
        }
    }

    const Evaluation e = evaluator.evaluate_multiple(instructions);
    auto it = inner_.find(e.key_state.hash_value());
    if (it == inner_.end())
        fail("no entry found for key");
    std::optional<Circ> best;
    Circ candidate;
    for (const Placement &pl : e.placements) {
        for (const CircTriple &m : it->second.circuits) {
            const Permut32 g = m.front_perm * pl.front.inverse();
            m.circ.collect(candidate.instrs);
            relabel(candidate.instrs, g.inverse());
            candidate.perm = perm * pl.back.inverse() * m.back_perm * g;
            if (!best || lexicographic_order(candidate, *best) < 0)
                best = candidate;
        }
    }
    if (!best)
        fail_index(0, 0);
    return std::move(*best);
}

// ---- candidates and shards ------------------------------------------------------------------------------------

void CandidateBatch::clear() {
    tags.clear();
    keys.clear();
    placement_end.clear();
    placements.clear();
    surfaces.clear();
}

void CandidateBatch::append(const CandidateBatch &from, size_t c) {
    tags.push_back(from.tags[c]);
    keys.push_back(from.keys[c]);
    for (uint32_t p = c == 0 ? 0 : from.placement_end[c - 1]; p < from.placement_end[c]; ++p) {
        FilingPlacement pl = from.placements[p];
        const auto first = from.surfaces.begin() + pl.surfaces;
        pl.surfaces = uint32_t(surfaces.size());
        surfaces.insert(surfaces.end(), first, first + pl.nfront + pl.nback);
        placements.push_back(pl);
    }
    placement_end.push_back(uint32_t(placements.size()));
}

namespace {

static_assert(std::endian::native == std::endian::little, "candidate batches are little-endian arrays");
static_assert(sizeof(FilingPlacement) == 16 && std::is_trivially_copyable_v<FilingPlacement>);
static_assert(sizeof(Instr32) == 4 && std::is_trivially_copyable_v<Instr32>);

template <class T>
void put_array(std::vector<uint8_t> &out, const std::vector<T> &v) {
    const uint64_t n = v.size();
    const auto *count = reinterpret_cast<const uint8_t *>(&n);
    out.insert(out.end(), count, count + sizeof n);
    const auto *data = reinterpret_cast<const uint8_t *>(v.data());
    out.insert(out.end(), data, data + n * sizeof(T));
}

template <class T>
void get_array(std::span<const uint8_t> &in, std::vector<T> &v) {
    uint64_t n = 0;
    if (in.size() < sizeof n)
        fail(MALFORMED_BATCH);
    std::memcpy(&n, in.data(), sizeof n);
    in = in.subspan(sizeof n);
    if (n > in.size() / sizeof(T))
        fail(MALFORMED_BATCH);
    v.resize(n);
    if (n != 0)  // an empty vector's data() may be null, which memcpy must not get even for no bytes
        std::memcpy(v.data(), in.data(), n * sizeof(T));
    in = in.subspan(n * sizeof(T));
}

}  // namespace

std::vector<uint8_t> CandidateBatch::to_bytes() const {
    std::vector<uint8_t> out;
    out.reserve(5 * 8 + tags.size() * 20 + placements.size() * 16 + surfaces.size() * 4);
    put_array(out, tags);
    put_array(out, keys);
    put_array(out, placement_end);
    put_array(out, placements);
    put_array(out, surfaces);
    return out;
}

CandidateBatch CandidateBatch::from_bytes(std::span<const uint8_t> bytes) {
    CandidateBatch b;
    get_array(bytes, b.tags);
    get_array(bytes, b.keys);
    get_array(bytes, b.placement_end);
    get_array(bytes, b.placements);
    get_array(bytes, b.surfaces);
    // Filing trusts what it reads: every index must stay inside the batch.
    if (!bytes.empty() || b.keys.size() != b.tags.size() || b.placement_end.size() != b.tags.size())
        fail(MALFORMED_BATCH);
    uint32_t previous = 0;
    for (uint32_t end : b.placement_end) {
        if (end < previous)
            fail(MALFORMED_BATCH);
        previous = end;
    }
    if (previous != b.placements.size())
        fail(MALFORMED_BATCH);
    for (const FilingPlacement &pl : b.placements)
        if (uint64_t(pl.surfaces) + pl.nfront + pl.nback > b.surfaces.size())
            fail(MALFORMED_BATCH);
    return b;
}

SearchShard::SearchShard(const Evaluator &evaluator, std::vector<Instr32> instrs, uint32_t max_size, uint32_t index,
                         uint32_t count)
    : map_(evaluator, index, count), instrs_(std::move(instrs)), max_size_(max_size), index_(index), count_(count),
      level_{AliasList()} {
    map_.drop_ = true;
}

void SearchShard::advance(std::span<const uint64_t> tags) {
    const uint64_t n = instrs_.size();
    std::vector<AliasList> next;
    next.reserve(tags.size());
    for (size_t k = 0; k < tags.size(); ++k) {
        const uint64_t tag = tags[k];
        if ((k > 0 && tag <= tags[k - 1]) || tag / n >= level_.size())
            fail("The next level's entries must be ascending tags of the current level's candidates");
        next.push_back(map_.arenas_.front()->cons(instrs_[tag % n], level_[tag / n]));
    }
    level_ = std::move(next);
    ++depth_;
    next_tag_ = 0;
}

uint64_t SearchShard::file(const CandidateBatch &batch, std::vector<uint64_t> &new_tags) {
    const uint64_t n = instrs_.size();
    const uint32_t size = depth_ + 1;
    uint64_t placed = 0;
    for (size_t c = 0; c < batch.size(); ++c) {
        if (c % 1024 == 0)
            poll();
        const uint64_t tag = batch.tags[c];
        if (tag < next_tag_ || tag / n >= level_.size())
            fail("Candidates must come in ascending tag order within the current level");
        if (batch.keys[c] % count_ != index_)
            fail("A candidate's key belongs to another shard");
        for (uint32_t p = c == 0 ? 0 : batch.placement_end[c - 1]; p < batch.placement_end[c]; ++p)
            for (Permut32 perm : {batch.placements[p].front, batch.placements[p].back})
                if (!perm.is_canonical_word() || perm.len() != map_.nqubits_)
                    fail("A candidate's placement is not a permutation of the shard's qubits");
        next_tag_ = tag + 1;
        prefetch_ahead(map_.inner_, batch, c);
        auto cell = map_.file_candidate(batch, c, level_[tag / n], instrs_[tag % n], size, placed);
        if (cell && size < max_size_)
            new_tags.push_back(tag);
    }
    return placed;
}

std::vector<CandidateBatch> SearchShard::expand(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                                std::span<const uint32_t> rows, size_t entries, uint32_t length,
                                                uint64_t first, uint32_t count) {
    if (count == 0)
        fail(BAD_SHARD);
    if (rows.size() != entries * length)
        fail("Rows must hold entries * length instruction indices");
    for (uint32_t i : rows)
        if (i >= instrs.size())
            fail("An entry names an instruction index out of range");
    const Expander<false> expander(evaluator, instrs);
    auto entry = [&](size_t i, std::vector<Instr32> &b) {
        b.resize(length);
        for (uint32_t k = 0; k < length; ++k)
            b[k] = instrs[rows[i * length + k]];
    };
    std::vector<CandidateBatch> out(count);
    CandidateBatch block;
    EvalScratch scratch;
    // A block at a time, so that the candidates are held about once.
    constexpr size_t BLOCK = 256;
    for (size_t begin = 0; begin < entries; begin += BLOCK) {
        block.clear();
        expander.run(begin, std::min(entries, begin + BLOCK), first, entry, block, scratch);
        for (size_t c = 0; c < block.size(); ++c)
            out[block.keys[c] % count].append(block, c);
    }
    return out;
}

ECCs SearchShard::merge(std::span<const std::span<const uint8_t>> parts, uint32_t nqubits) {
    struct Source {
        std::unique_ptr<PostcardReader> reader;
        size_t left;
        ECC head;
    };
    std::vector<Source> sources;
    // The parts' counts are only claims until their classes are read; a class takes a byte at least.
    size_t total = 0, total_bytes = 0;
    auto finish = [&](Source &s) {
        if (s.reader->read_u64_as_u32() != nqubits)
            fail("Parts of a merge must hold classes on " + std::to_string(nqubits) + " qubits");
    };
    for (std::span<const uint8_t> bytes : parts) {
        Source s{std::make_unique<PostcardReader>(bytes), 0, ECC{}};
        s.left = s.reader->read_len();
        total += s.left;
        total_bytes += bytes.size();
        if (s.left == 0) {
            finish(s);
            continue;
        }
        s.head = s.reader->read<ECC>();
        --s.left;
        sources.push_back(std::move(s));
    }
    ECCs out;
    out.nqubits = nqubits;
    out.eccs.reserve(std::min(total, total_bytes));
    // The least head next; equal heads (never met: a circuit has one key) go by part.
    std::vector<size_t> heap;
    auto later = [&](size_t a, size_t b) {
        return sources[b].head < sources[a].head || (!(sources[a].head < sources[b].head) && b < a);
    };
    for (size_t i = 0; i < sources.size(); ++i)
        heap.push_back(i);
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        if (out.eccs.size() % 4096 == 0)
            poll();
        std::pop_heap(heap.begin(), heap.end(), later);
        Source &s = sources[heap.back()];
        if (s.left == 0) {
            out.eccs.push_back(std::move(s.head));
            finish(s);
            heap.pop_back();
            continue;
        }
        out.eccs.push_back(std::move(s.head));
        s.head = s.reader->read<ECC>();
        --s.left;
        if (s.head < out.eccs.back())
            fail("Parts of a merge must be sorted in ECC order");
        std::push_heap(heap.begin(), heap.end(), later);
    }
    return out;
}

}  // namespace morvane
