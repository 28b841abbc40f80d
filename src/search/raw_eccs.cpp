#include "search/raw_eccs.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "state/gates.hpp"
#include "utils/interrupt.hpp"
#include "utils/parallel.hpp"

namespace morvane {

namespace {

constexpr const char *TOO_MANY_QUBITS = "Permutation length must be less than or equal to 8";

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
bool meets(const std::vector<Instr32> &surface, const Set &set) {
    for (Instr32 x : surface)
        if (std::find(set.begin(), set.end(), x) != set.end())
            return true;
    return false;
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
    if (slots_.empty())
        return NONE;
    const size_t mask = slots_.size() - 1;
    for (size_t s = size_t(key) & mask;; s = (s + 1) & mask) {
        const Slot &slot = slots_[s];
        if (slot.index == NONE || slot.key == key)
            return slot.index;
    }
}

std::pair<ClassMap::iterator, bool> ClassMap::try_emplace(uint64_t key) {
    // Linear probing at a load of at most 3/4; growth only re-inserts the slots, the classes stay in place.
    if (4 * (entries_.size() + 1) > 3 * slots_.size())
        grow();
    const size_t mask = slots_.size() - 1;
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
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{0, NONE});
    const size_t mask = slots_.size() - 1;
    for (const Slot &slot : old) {
        if (slot.index == NONE)
            continue;
        size_t s = size_t(slot.key) & mask;
        while (slots_[s].index != NONE)
            s = (s + 1) & mask;
        slots_[s] = slot;
    }
}

// ---- the raw map ----------------------------------------------------------------------------------------------

RawECCs::RawECCs(const Evaluator &evaluator) {
    nqubits_ = evaluator.initial_state().nqubits();
    const uint64_t key = evaluator.initial_key();
    if (nqubits_ > Permut32::MAX_LEN)
        fail(TOO_MANY_QUBITS);
    const Permut32 id = Permut32::identity(uint32_t(nqubits_));
    CircuitECC empty;
    empty.circuits.push_back(CircTriple{id, AliasList(), id});
    inner_.emplace(key, std::move(empty));
    arenas_.push_back(std::make_shared<AliasArena>());
}

std::optional<AliasList> RawECCs::add_entry(uint64_t key, Permut32 front_perm, Permut32 back_perm, AliasList parent,
                                            std::span<const Instr32> instrs) {
    MORVANE_ASSERT(!instrs.empty());
    const Permut32 front_inv = front_perm.inverse();
    std::vector<Instr32> &front = front_scratch_;
    std::vector<Instr32> &back = back_scratch_;
    front.clear();
    back.clear();
    uint8_t seen = 0;
    for (Instr32 i : instrs) {
        uint8_t m = i.arg_mask();
        if ((m & seen) == 0)
            insert_new(front, i.apply_permutation(front_inv));
        seen |= m;
    }
    auto it = inner_.find(key);
    // Most candidates land in a known class and most of those are pruned by their front layer: test it before
    // scanning the back.
    if (it != inner_.end() && meets(front, it->second.front_gates))
        return std::nullopt;
    seen = 0;
    for (size_t k = instrs.size(); k-- > 0;) {
        uint8_t m = instrs[k].arg_mask();
        if ((m & seen) == 0)
            insert_new(back, instrs[k].apply_permutation(back_perm));
        seen |= m;
    }
    if (it == inner_.end()) {
        AliasList cell = arenas_.front()->cons(instrs.back(), parent);
        CircuitECC c;
        c.size = uint32_t(instrs.size());
        for (Instr32 g : front)
            c.front_gates.push_back(g);
        for (Instr32 g : back)
            c.back_gates.push_back(g);
        c.circuits.push_back(CircTriple{front_perm, cell, back_perm});
        inner_.emplace(key, std::move(c));
        return cell;
    }
    CircuitECC &c = it->second;
    if (meets(back, c.back_gates))
        return std::nullopt;
    for (Instr32 g : front)
        insert_new(c.front_gates, g);
    for (Instr32 g : back)
        insert_new(c.back_gates, g);
    c.circuits.push_back(CircTriple{front_perm, arenas_.front()->cons(instrs.back(), parent), back_perm});
    return std::nullopt;
}

namespace {

/// What filing needs from one evaluated candidate: its key and its placements.
struct Candidate {
    uint64_t key;
    Placements placements;
};

/// Per-thread scratch of the parallel evaluation of one breadth-first level.
struct EvalScratch {
    std::vector<Instr32> buffer;
    StateVec prefix_output;
    StateVec naive;
};

}  // namespace

// The search runs level by level: the circuits of one breadth-first level are evaluated in parallel, chunk by chunk
// (evaluation reads only the evaluator, never the map), and their results are then filed on the calling thread in
// exactly the order of the sequential search: entry by entry in queue order, instruction by instruction, placement
// by placement. The queue of the sequential search holds the entries of the level being explored followed by the
// new classes they create, which is what `level` and `next` hold here. So every add_entry call, every counter and
// every progress line is the one a single thread makes, and the map (its classes, members, surface sets and
// insertion order) is the same for any number of threads.
template <bool NAIVE>
SearchResult RawECCs::run_search(const Evaluator &evaluator, std::span<const Instr32> instrs, uint32_t max_size,
                                 Progress &progress) {
    SearchResult result{RawECCs(evaluator), {}};
    RawECCs &map = result.map;
    if (NAIVE && map.nqubits_ > Permut32::MAX_LEN)
        fail(TOO_MANY_QUBITS);
    const Permut32 id = Permut32::identity(uint32_t(map.nqubits_));
    std::vector<AliasList> level{AliasList()}, next;
    std::vector<Instr32> buffer;
    uint64_t explored = 0, evaluated = 0, placed = 0;
    std::string line;
    const size_t width = std::max<size_t>(1, instrs.size());
    // Entries per parallel chunk: enough work to keep every thread busy, few enough results to stay small.
    const size_t chunk = std::max<size_t>(16, 65536 / width);

    // Candidate k of entry i of a chunk goes to slot i * width + k: the workers write their results in place, in
    // the order filing reads them.
    std::vector<Candidate> candidates;
    auto evaluate = [&](size_t begin, size_t i, EvalScratch &scratch) {
        poll();
        level[begin + i].collect(scratch.buffer);
        std::vector<Instr32> &b = scratch.buffer;
        if constexpr (!NAIVE)
            scratch.prefix_output = evaluator.output_of(b);
        Candidate *out = candidates.data() + i * width;
        for (Instr32 instr : instrs) {
            b.push_back(instr);
            if constexpr (NAIVE) {
                scratch.naive = evaluator.backtrack_state();
                for (Instr32 x : b)
                    apply(scratch.naive, decode(x, scratch.naive));
                scratch.naive.normalize_arg();
                out->key = scratch.naive.hash_value();
                out->placements.clear();
                out->placements.push_back(Placement{id, id});
            } else {
                Evaluation e = evaluator.evaluate_extension(scratch.prefix_output, b);
                out->key = e.key_state.hash_value();
                out->placements = std::move(e.placements);
            }
            ++out;
            b.pop_back();
        }
    };

    while (!level.empty()) {
        next.clear();
        for (size_t begin = 0; begin < level.size(); begin += chunk) {
            const size_t end = std::min(level.size(), begin + chunk);
            candidates.resize((end - begin) * width);
            struct Nothing {};
            (void)parallel_flat_map_with<Nothing, EvalScratch>(
                end - begin, [&](size_t i, auto &&, EvalScratch &scratch) { evaluate(begin, i, scratch); });
            size_t c = 0;
            for (size_t i = begin; i < end; ++i) {
                const AliasList entry = level[i];
                entry.collect(buffer);
                if (explored % 400 == 0) {
                    const size_t queued = (level.size() - i - 1) + next.size();
                    line = "#" + std::to_string(explored) + " Exploring " + join_instrs(buffer, " ") + " (" +
                           std::to_string(queued) + " queued, " + std::to_string(map.inner_.size()) + " ECCs, " +
                           std::to_string(evaluated) + " circs, " + std::to_string(placed) + " circs perm)\n";
                    progress.write(Progress::Stream::Out, line);
                }
                poll();
                for (Instr32 instr : instrs) {
                    buffer.push_back(instr);
                    // The class lookups miss the cache: ask for the slots of a later candidate now.
                    if (c + 8 < candidates.size())
                        map.inner_.prefetch(candidates[c + 8].key);
                    const Candidate &cand = candidates[c++];
                    for (const Placement &p : cand.placements) {
                        auto cell = map.add_entry(cand.key, p.front, p.back, entry, buffer);
                        ++placed;
                        if (cell && buffer.size() < max_size)
                            next.push_back(*cell);
                    }
                    buffer.pop_back();
                    ++evaluated;
                }
                ++explored;
            }
        }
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

}  // namespace morvane
