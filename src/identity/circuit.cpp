/*
 * Builds, combines and canonicalizes circuits, each a list of instructions followed by a
 * permutation of the qubits. Rotation, inversion and concatenation carry instructions across that
 * permutation by relabelling them, and finish in create, which checks that the permutation covers
 * the qubits used. The representative functions feed candidate relabellings and rotations to a
 * Canonicalizer, which keeps the least by instructions, then by permutation, then by label. Its
 * buffers belong to the thread, so a result has to be read before another Canonicalizer is
 * constructed on the same thread.
 */
#include "identity/circuit.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace morvane {

namespace {

constexpr uint8_t NONE = QArgs16::NONE;

constexpr bool present(uint8_t q) { return q != NONE; }

/// Highest set bit of a non-zero mask, -1 for zero.
int highest_bit(uint32_t mask) { return mask ? 31 - std::countl_zero(mask) : -1; }

/// The trailing permutation of a non-empty circuit whose instructions touch the qubits of `used`, shortened to
/// the qubits that are touched or moved.
Permut32 compact_perm(Permut32 p, uint8_t used) {
    int n = int(p.len());
    int k = highest_bit(used);
    // A qubit above the highest used one can be dropped only if the permutation fixes it and all
    // those above it. With n = 5, used = 0b00011 and a permutation that moves 2 but fixes 3 and 4,
    // k goes from 1 to 2 and the result has length 3.
    for (int i = n - 1; i > k; --i) {
        if (p.get(uint32_t(i)) != uint32_t(i)) {
            k = i;
            break;
        }
    }
    // k is still -1 when no qubit is touched or moved; the permutation then keeps its full length,
    // as it does when its top qubit is needed.
    if (k < 0 || k + 1 >= n)
        return p;
    return p.shrink(uint32_t(k + 1));
}

uint8_t used_qubits(const std::vector<Instr32> &instrs) {
    uint8_t used = 0;
    for (Instr32 i : instrs)
        used |= i.arg_mask();
    return used;
}

/// Qubit slots inside the canonicalizer: qubit q < 8 is q, an absent slot is ABSENT.
constexpr uint8_t ABSENT = 8;

/// A relabelling of qubits 0..7 (qubit x becomes to[x], whose mask bit is bit[x]); an absent slot stays absent.
struct Relabel {
    // Slot 8 is the absent qubit: it maps to NONE and has no mask bit, so lookups need no branch.
    // The constructors write only slots 0 to 7 and leave it intact.
    std::array<uint8_t, 9> to{0, 1, 2, 3, 4, 5, 6, 7, NONE};
    std::array<uint8_t, 9> bit{1, 2, 4, 8, 16, 32, 64, 128, 0};

    Relabel() = default;
    explicit Relabel(Permut32 q) {
        for (uint32_t x = 0; x < 8; ++x)
            set(x, q.get(x));
    }
    /// First `first`, then `then`.
    Relabel(const Relabel &first, Permut32 then) {
        for (uint32_t x = 0; x < 8; ++x)
            set(x, then.get(first.to[x]));
    }
    // Both tables change together, and v must be below 8 for its bit to fit the byte.
    void set(uint32_t x, uint32_t v) {
        to[x] = uint8_t(v);
        bit[x] = uint8_t(1u << v);
    }
    // Translates a set of qubits by visiting its set bits; m & (m - 1) clears the lowest one. If 0
    // becomes 2 and 1 stays, 0b011 becomes 0b110.
    uint8_t mask(uint8_t m) const {
        uint8_t r = 0;
        for (; m; m &= uint8_t(m - 1))
            r |= bit[std::countr_zero(m)];
        return r;
    }
};

/// Finds the least candidate of a canonical form. A candidate is the circuit's instructions rotated by `rot`
/// (the suffix from `rot` relabelled by one table, the moved prefix by another), reordered by `reorder_instrs`,
/// with a trailing permutation compacted by `compact_qubits`. Candidates are built in place as order keys
/// (q0 << 24 | q1 << 16 | gate, so that comparing keys is the Instr32 order) in buffers reused across calls.
class Canonicalizer {
  public:
    explicit Canonicalizer(const Circ &c) : s_(scratch()), len_(c.len()) {
        s_.s0.resize(len_);
        s_.s1.resize(len_);
        s_.gate.resize(len_);
        s_.keys.resize(len_);
        s_.masks.resize(len_);
        s_.best.resize(len_);
        // used_prefix[i] collects the qubits of the instructions before i and used_suffix[i] those
        // from i on, so the qubits of any rotation come from two lookups instead of a pass over
        // the circuit.
        s_.used_prefix.assign(len_ + 1, 0);
        s_.used_suffix.assign(len_ + 1, 0);
        auto slot = [](uint8_t q) -> uint8_t {
            if (q == NONE)
                return ABSENT;
            // The slot indexes nine-entry tables and the masks hold eight bits, so a present qubit
            // of 8 or more is refused here.
            if (q >= 8)
                fail("assertion failed: idx < 8");
            return q;
        };
        Relabel same;
        for (size_t i = 0; i < len_; ++i) {
            Instr32 in = c.instrs[i];
            s_.s0[i] = slot(in.qargs().q0);
            s_.s1[i] = slot(in.qargs().q1);
            s_.gate[i] = in.gate().idx;
            uint8_t m = same.bit[s_.s0[i]] | same.bit[s_.s1[i]];
            // An instruction without qubits is disjoint from everything and may still move to the
            // front after every qubit has been seen, which rules out one early exit in consider.
            has_blind_ = has_blind_ || m == 0;
            s_.used_prefix[i + 1] = s_.used_prefix[i] | m;
        }
        for (size_t i = len_; i-- > 0;)
            s_.used_suffix[i] = s_.used_suffix[i + 1] | same.bit[s_.s0[i]] | same.bit[s_.s1[i]];
    }

    bool touches(size_t i, const Relabel &t, uint8_t qubit) const {
        return t.to[s_.s0[i]] == qubit || t.to[s_.s1[i]] == qubit;
    }

    /// Considers the candidate made from rotation `rot`; `perm()` gives its trailing permutation before
    /// compaction and `label` is the relabelling that produced it (the tie-break of representative_with_perm).
    template <class PermFn>
    void consider(const Relabel &suffix, const Relabel &prefix, size_t rot, PermFn &&perm, Permut32 label) {
        uint32_t *keys = s_.keys.data();
        uint8_t *masks = s_.masks.data();
        const uint8_t all = suffix.mask(s_.used_suffix[rot]) | prefix.mask(s_.used_prefix[rot]);
        size_t j = 0;
        // Writes the next instruction of the rotated circuit. With len_ = 5 and rot = 3, j = 0 and
        // 1 read instructions 3 and 4 through suffix, then j = 2 to 4 read 0 to 2 through prefix.
        auto emit = [&] {
            size_t idx = j + rot < len_ ? j + rot : j + rot - len_;
            const Relabel &t = idx >= rot ? suffix : prefix;
            uint8_t a = s_.s0[idx], b = s_.s1[idx];
            keys[j] = uint32_t(t.to[a]) << 24 | uint32_t(t.to[b]) << 16 | s_.gate[idx];
            masks[j] = t.bit[a] | t.bit[b];
            ++j;
        };

        if (have_) {
            // The sort puts first the last instruction that is qubit-disjoint from, and less than, every
            // instruction before it. Such an instruction has only unseen qubits, so its key is at least `floor`:
            // a short prefix bounds the first instruction, and usually settles the comparison with the best.
            const uint32_t best0 = s_.best[0];
            uint32_t first = UINT32_MAX, least = UINT32_MAX;
            uint8_t seen = 0;
            while (j < len_) {
                emit();
                uint32_t k = keys[j - 1];
                uint8_t m = masks[j - 1];
                // This test has to precede the update of least, because k is compared with the
                // instructions before it and not with itself.
                if ((m & seen) == 0 && k < least)
                    first = k;
                seen |= m;
                least = std::min(least, k);
                // countr_one gives the lowest unseen qubit: seen = 0b0111 puts the floor at qubit
                // 3.
                uint32_t floor = uint32_t(std::countr_one(seen)) << 24;
                // Once least is at or below the floor, no later instruction can be less than all
                // before it; once every qubit is seen and none is blind, no later one is disjoint.
                // Either way first is final.
                if (least <= floor || (!has_blind_ && seen == all))
                    break;
                // The final first key is either the present one or at least the floor, so when
                // both exceed the best first key the candidate has lost.
                if (std::min(first, floor) > best0)
                    return;
            }
            if (first > best0)
                return;
        }
        // Continues from where the bound stopped, or from 0 for the first candidate, which has
        // nothing to be compared with.
        while (j < len_)
            emit();

        // Insertion sort under the rule of reorder_instrs: a key passes a neighbour only if they
        // share no qubit and it is strictly less. Keys and masks shift in step. Changing the rule
        // in one place requires the same change in the other, and in the bound above.
        for (size_t i = 1; i < len_; ++i) {
            uint32_t k = keys[i];
            uint8_t m = masks[i];
            size_t p = i;
            for (; p > 0 && (masks[p - 1] & m) == 0 && k < keys[p - 1]; --p) {
                keys[p] = keys[p - 1];
                masks[p] = masks[p - 1];
            }
            keys[p] = k;
            masks[p] = m;
        }

        // The first candidate is taken unseen, since best may hold keys left by an earlier use of
        // the buffers.
        int cmp = -1;
        if (have_) {
            auto diff = std::mismatch(keys, keys + len_, s_.best.data());
            cmp = diff.first == keys + len_ ? 0 : (*diff.first < *diff.second ? -1 : 1);
            if (cmp > 0)
                return;
        }
        // The permutation is computed only for candidates whose keys equal or beat the best, which
        // spares the work for the rest.
        Permut32 compacted = compact_perm(perm(), all);
        if (cmp == 0) {
            if (compacted.raw > best_perm_.raw)
                return;
            // The same circuit reached by another relabelling: only the label can change, and the
            // least one is kept whatever the order of the calls.
            if (compacted.raw == best_perm_.raw) {
                best_label_ = std::min(best_label_, label);
                return;
            }
        }
        std::copy(keys, keys + len_, s_.best.data());
        best_perm_ = compacted;
        best_label_ = label;
        have_ = true;
    }

    // False until some candidate has been considered; result and label mean nothing before that.
    bool found() const { return have_; }
    Permut32 label() const { return best_label_; }
    // Unpacks the keys: the top byte is q0, the next q1 and the low 16 bits the gate. An absent
    // qubit was stored as NONE and comes back as NONE.
    Circ result() const {
        Circ r;
        r.instrs.reserve(len_);
        for (size_t i = 0; i < len_; ++i) {
            uint32_t k = s_.best[i];
            r.instrs.emplace_back(Gate16(uint16_t(k)), QArgs16(uint8_t(k >> 24), uint8_t(k >> 16)));
        }
        r.perm = best_perm_;
        return r;
    }

  private:
    struct Scratch {
        std::vector<uint8_t> s0, s1, masks, used_prefix, used_suffix;
        std::vector<uint16_t> gate;
        std::vector<uint32_t> keys, best;
    };
    static Scratch &scratch() {
        // The vectors keep their capacity between uses, so later circuits on this thread seldom
        // allocate.
        thread_local Scratch s;
        return s;
    }

    Scratch &s_;
    size_t len_;
    bool has_blind_ = false;
    bool have_ = false;
    Permut32 best_perm_;
    Permut32 best_label_;
};

/// Every relabelling of the swap-free, compacted circuit; each candidate reordered and compacted.
std::pair<Circ, Permut32> least_relabelling(const Circ &self) {
    // Compacting first shortens the permutation, whose length sets the relabellings to be tried.
    Circ c = self.compact_qubits().remove_swaps();
    // consider reads the best key at index 0 as soon as it holds a candidate, so the loop needs at
    // least one instruction.
    if (c.is_empty())
        return {c, Permut32()};
    Canonicalizer canon(c);
    for (Permut32 q : Permut32::all(c.perm.len())) {
        // With rotation 0 every instruction reads the suffix table, so t also stands in for the
        // prefix. The permutation is conjugated by q because its inputs and its outputs are both
        // renamed.
        Relabel t(q);
        canon.consider(t, t, 0, [&] { return (q * c.perm) * q.inverse(); }, q);
    }
    return {canon.result(), canon.label()};
}

}  // namespace

Circ Circ::create(std::vector<Instr32> instrs, Permut32 perm) {
    uint32_t n = perm.len();
    for (Instr32 i : instrs) {
        QArgs16 q = i.qargs();
        if ((present(q.q0) && q.q0 >= n) || (present(q.q1) && q.q1 >= n))
            fail("Permutation length must be greater than the max qubit index.");
    }
    Circ c;
    c.instrs = std::move(instrs);
    c.perm = perm;
    return c;
}

Circ Circ::new_no_perm(std::vector<Instr32> instrs) {
    // Starting at -1 gives a circuit without qubits the identity of length 0; a largest qubit of 2
    // gives length 3.
    int largest = -1;
    for (Instr32 i : instrs) {
        QArgs16 q = i.qargs();
        if (present(q.q0))
            largest = std::max(largest, int(q.q0));
        if (present(q.q1))
            largest = std::max(largest, int(q.q1));
    }
    if (largest >= int(Permut32::MAX_LEN))
        fail("Permutation length must be less than or equal to 8");
    return create(std::move(instrs), Permut32::identity(uint32_t(largest + 1)));
}

const Instr32 &Circ::at(int64_t idx) const {
    if (instrs.empty())
        fail("attempt to calculate the remainder with a divisor of zero");
    int64_t n = int64_t(instrs.size());
    // The remainder takes the sign of idx, so negative indices count from the end: for n = 5, -1
    // leaves -1 and becomes 4, while 7 becomes 2.
    int64_t r = idx % n;
    return instrs[size_t(r < 0 ? r + n : r)];
}

Circ Circ::permut(Permut32 q) const {
    auto [p2, q2] = Permut32::coordinate_permute(perm, q);
    std::vector<Instr32> out;
    out.reserve(instrs.size());
    for (Instr32 i : instrs)
        out.push_back(i.apply_permutation(q2));
    return create(std::move(out), (q2 * p2) * q2.inverse());
}

// Moves the first k instructions to the end, or the last -k to the front. A moved instruction
// crosses the trailing permutation, so it is relabelled by the inverse going back and by perm
// itself going forward; rotating by -k undoes rotating by k.
Circ Circ::rotate(int64_t k) const {
    // Negating as unsigned avoids signed overflow for the least int64_t: k = -2 gives 2.
    uint64_t magnitude = k < 0 ? uint64_t(0) - uint64_t(k) : uint64_t(k);
    if (magnitude > instrs.size())
        fail("Rotation must not exceed the circuit length");
    size_t len = instrs.size(), m = size_t(magnitude);
    std::vector<Instr32> out;
    out.reserve(len);
    if (k >= 0) {
        Permut32 inv = perm.inverse();
        out.insert(out.end(), instrs.begin() + ptrdiff_t(m), instrs.end());
        for (size_t i = 0; i < m; ++i)
            out.push_back(instrs[i].apply_permutation(inv));
    } else {
        for (size_t i = len - m; i < len; ++i)
            out.push_back(instrs[i].apply_permutation(perm));
        out.insert(out.end(), instrs.begin(), instrs.begin() + ptrdiff_t(len - m));
    }
    return create(std::move(out), perm);
}

// Undoing the circuit starts with the inverse permutation. Moving that to the end relabels the
// reversed adjoint instructions by perm.
Circ Circ::inverse() const {
    std::vector<Instr32> out;
    out.reserve(instrs.size());
    for (auto it = instrs.rbegin(); it != instrs.rend(); ++it)
        out.push_back(it->adjoint().apply_permutation(perm));
    return create(std::move(out), perm.inverse());
}

// The permutation of the left circuit is pushed past the instructions of the right one, which are
// relabelled by its inverse, and is then combined with the right permutation.
Circ Circ::operator+(const Circ &other) const {
    auto [pa, pb] = Permut32::coordinate_permute(perm, other.perm);
    Permut32 pa_inv = pa.inverse();
    std::vector<Instr32> out;
    out.reserve(instrs.size() + other.instrs.size());
    out.insert(out.end(), instrs.begin(), instrs.end());
    for (Instr32 i : other.instrs)
        out.push_back(i.apply_permutation(pa_inv));
    return create(std::move(out), pb * pa);
}

// Drops each swap and renames the qubits of what follows. After a swap of 0 and 1 the labels are 1
// and 0, so a later gate on 0 is emitted on 1.
Circ Circ::remove_swaps() const {
    uint32_t n = perm.len();
    Permut32 labels = Permut32::identity(n);
    Gate16 swap = gates::SWAP();
    auto label = [&](uint8_t q) -> uint8_t {
        if (q >= n)
            fail("Index out of bounds");
        return uint8_t(labels.get(q));
    };
    std::vector<Instr32> out;
    out.reserve(instrs.size());
    for (Instr32 i : instrs) {
        QArgs16 q = i.qargs();
        if (i.gate() == swap) {
            if (!present(q.q0) || !present(q.q1))
                fail("Index out of bounds");
            // Both labels are read before either is written; otherwise one would be lost.
            uint8_t a = label(q.q0), b = label(q.q1);
            labels.put(q.q0, b);
            labels.put(q.q1, a);
            continue;
        }
        out.emplace_back(i.gate(), QArgs16(present(q.q0) ? label(q.q0) : NONE, present(q.q1) ? label(q.q1) : NONE));
    }
    // The renaming left over from the dropped swaps is absorbed by the permutation.
    return create(std::move(out), perm * labels.inverse());
}

Circ Circ::compact_qubits() const {
    if (instrs.empty())
        return *this;
    // Needs no check by create, as the shortened permutation still covers the highest used qubit.
    Circ c;
    c.instrs = instrs;
    c.perm = compact_perm(perm, used_qubits(instrs));
    return c;
}

Circ Circ::reorder_instrs() const {
    Circ c = *this;
    auto &v = c.instrs;
    for (size_t i = 1; i < v.size(); ++i) {
        for (size_t j = i; j >= 1; --j) {
            // Stopping at a shared qubit keeps the order of instructions that may not commute.
            if (!v[j].disjoint(v[j - 1]) || !(v[j] < v[j - 1]))
                break;
            std::swap(v[j], v[j - 1]);
        }
    }
    return c;
}

std::vector<Instr32> Circ::instrs_with_swaps() const {
    std::vector<Instr32> out = instrs;
    Gate16 swap = gates::SWAP();
    for (auto [a, b] : perm.generate_swaps())
        out.emplace_back(swap, QArgs16(a, b));
    return out;
}

Circ Circ::representative() const { return least_relabelling(*this).first; }

std::pair<Circ, Permut32> Circ::representative_with_perm() const { return least_relabelling(*this); }

std::optional<Circ> Circ::_rotate_representative() const {
    Canonicalizer canon(*this);
    Relabel same;
    // As in rotate, the moved prefix is relabelled by the inverse permutation, and perm itself
    // stays the same.
    Relabel back(same, perm.inverse());
    for (size_t i = 0; i < len(); ++i)
        if (canon.touches(i, same, 0))
            canon.consider(same, back, i, [&] { return perm; }, Permut32());
    if (!canon.found())
        return std::nullopt;
    return canon.result();
}

Circ Circ::rotation_representative() const {
    Circ c = compact_qubits().remove_swaps();
    if (c.is_empty())
        return c;
    Canonicalizer canon(c);
    for (Permut32 q : Permut32::all(c.perm.len())) {
        Relabel t(q);
        Permut32 p = (q * c.perm) * q.inverse();
        // Rotates the relabelled circuit: the prefix is renamed by q first, then by the inverse of
        // the already conjugated permutation.
        Relabel back(t, p.inverse());
        for (size_t i = 0; i < c.len(); ++i)
            if (canon.touches(i, t, 0))
                canon.consider(t, back, i, [&] { return p; }, q);
    }
    // Some relabelling takes any touched qubit to 0, so this is reached only when no instruction
    // touches one.
    if (!canon.found())
        fail("Rotation representative needs an instruction on a qubit");
    return canon.result();
}

std::string Circ::to_string() const {
    std::string s = "Circuit { ";
    for (Instr32 i : instrs)
        s += i.to_string() + " ";
    return s + perm.to_string() + " }";
}

std::string Circ::debug_string() const {
    std::string s = "Circ { instrs: [";
    for (size_t i = 0; i < instrs.size(); ++i) {
        if (i)
            s += ", ";
        s += instrs[i].to_string();
    }
    return s + "], perm: " + perm.to_string() + " }";
}

// Shorter circuits come first. Among equal lengths the order is that of Canonicalizer:
// instructions, then raw permutation.
std::strong_ordering Circ::operator<=>(const Circ &other) const {
    if (auto c = instrs.size() <=> other.instrs.size(); c != 0)
        return c;
    if (auto c = std::lexicographical_compare_three_way(instrs.begin(), instrs.end(), other.instrs.begin(),
                                                        other.instrs.end());
        c != 0)
        return c;
    return perm.raw <=> other.perm.raw;
}

}  // namespace morvane
