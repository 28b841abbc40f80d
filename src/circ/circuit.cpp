#include "circ/circuit.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "utils/postcard.hpp"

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
    for (int i = n - 1; i > k; --i) {
        if (p.get(uint32_t(i)) != uint32_t(i)) {
            k = i;
            break;
        }
    }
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

/// Sorts the order keys of a list of instructions as reorder_instrs sorts the instructions: each moves in front of
/// the greater ones before it that share no qubit with it (`masks`: the qubits of each), as far as they go.
void sort_keys(uint32_t *keys, uint8_t *masks, size_t len) {
    for (size_t i = 1; i < len; ++i) {
        const uint32_t k = keys[i];
        const uint8_t m = masks[i];
        size_t p = i;
        for (; p > 0 && (masks[p - 1] & m) == 0 && k < keys[p - 1]; --p) {
            keys[p] = keys[p - 1];
            masks[p] = masks[p - 1];
        }
        keys[p] = k;
        masks[p] = m;
    }
}

/// The lexicographic comparison of two lists of `len` keys: -1, 0 or 1.
int compare_keys(const uint32_t *a, const uint32_t *b, size_t len) {
    auto diff = std::mismatch(a, a + len, b);
    return diff.first == a + len ? 0 : (*diff.first < *diff.second ? -1 : 1);
}

/// Qubit slots inside the canonicalizer: qubit q < 8 is q, an absent slot is ABSENT.
constexpr uint8_t ABSENT = 8;

/// A relabelling of qubits 0..7 (qubit x becomes to[x], whose mask bit is bit[x]); an absent slot stays absent.
struct Relabel {
    std::array<uint8_t, 9> to{0, 1, 2, 3, 4, 5, 6, 7, NONE};
    std::array<uint8_t, 9> bit{1, 2, 4, 8, 16, 32, 64, 128, 0};

    Relabel() = default;
    explicit Relabel(Permut32 q) {
        for (uint32_t x = 0; x < 8; ++x)
            set(x, q.get(x));
    }
    void set(uint32_t x, uint32_t v) {
        to[x] = uint8_t(v);
        bit[x] = uint8_t(1u << v);
    }
    uint8_t mask(uint8_t m) const {
        uint8_t r = 0;
        for (; m; m &= uint8_t(m - 1))
            r |= bit[std::countr_zero(m)];
        return r;
    }
    uint32_t key(uint8_t s0, uint8_t s1, uint16_t gate) const {
        return uint32_t(to[s0]) << 24 | uint32_t(to[s1]) << 16 | gate;
    }
};

/// Finds the least candidate of a canonical form. A candidate is a relabelling of a loaded instruction list,
/// reordered by `reorder_instrs`, with a trailing permutation compacted by `compact_qubits`. Candidates are built as
/// order keys (q0 << 24 | q1 << 16 | gate: comparing keys is the Instr32 order) in buffers reused across calls.
///
/// The sort puts first the last instruction that is qubit-disjoint from, and less than, every instruction before
/// it. Such an instruction has only qubits unseen so far, so its key is at least `floor` (the least unseen qubit in
/// the top byte): a short prefix bounds the first instruction of a candidate and usually settles its comparison
/// with the best one without building it.
class Canonicalizer {
  public:
    Canonicalizer() : s_(scratch()) {}

    /// Makes the list that candidates relabel: `instrs` rotated by `rot`, the moved instructions relabelled by
    /// `inv` (the instructions of Circ::rotate for a circuit whose permutation is inv's inverse). The best
    /// candidate so far is kept.
    void load(const std::vector<Instr32> &instrs, size_t rot = 0, Permut32 inv = Permut32()) {
        len_ = instrs.size();
        s_.s0.resize(len_);
        s_.s1.resize(len_);
        s_.gate.resize(len_);
        s_.keys.resize(len_);
        s_.masks.resize(len_);
        s_.best.resize(len_);
        s_.leaders.clear();
        Relabel moved(inv), same;
        used_ = 0;
        has_blind_ = false;
        for (size_t j = 0; j < len_; ++j) {
            size_t idx = j + rot < len_ ? j + rot : j + rot - len_;
            const Relabel &t = idx < rot ? moved : same;
            Instr32 in = instrs[idx];
            uint8_t a = slot(in.qargs().q0, t), b = slot(in.qargs().q1, t);
            s_.s0[j] = a;
            s_.s1[j] = b;
            s_.gate[j] = in.gate().idx;
            uint8_t m = same.bit[a] | same.bit[b];
            has_blind_ = has_blind_ || m == 0;
            if ((m & used_) == 0)
                s_.leaders.push_back(uint32_t(j));
            used_ |= m;
        }
    }

    /// Considers the loaded list relabelled by `t`; `perm()` gives the candidate's trailing permutation before
    /// compaction and `label` is the relabelling (the tie-break of representative_with_perm).
    template <class PermFn>
    void consider(const Relabel &t, PermFn &&perm, Permut32 label) {
        uint32_t *keys = s_.keys.data();
        uint8_t *masks = s_.masks.data();
        const uint8_t all = t.mask(used_);
        size_t j = 0;
        auto emit = [&] {
            uint8_t a = s_.s0[j], b = s_.s1[j];
            keys[j] = t.key(a, b, s_.gate[j]);
            masks[j] = t.bit[a] | t.bit[b];
            ++j;
        };
        if (have_) {
            Bound bound;
            while (j < len_ && !bound.settled) {
                emit();
                bound.add(keys[j - 1], masks[j - 1], !has_blind_ && masks_cover(bound.seen | masks[j - 1], all));
                if (bound.exceeds(s_.best[0]))
                    return;
            }
        }
        while (j < len_)
            emit();

        sort_keys(keys, masks, len_);
        const int cmp = have_ ? compare_keys(keys, s_.best.data(), len_) : -1;
        if (cmp > 0)
            return;
        Permut32 compacted = compact_perm(perm(), all);
        if (cmp == 0) {
            if (compacted.raw > best_perm_.raw)
                return;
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

    /// Considers every relabelling q of length n of the loaded list, with trailing permutation
    /// (q * perm) * q^-1. With `lead_on_zero`, only relabellings that give the first instruction qubit 0 count,
    /// and of those only the ones that give it its least key: qubit 0 on its first argument, qubit 1 on its second.
    /// The others' sorted lists start with a greater instruction. Labels are handed out in increasing order, and a
    /// partial relabelling is not completed when no way of completing it can start the sorted list with an
    /// instruction as small as the best candidate's first.
    void relabellings(uint32_t n, Permut32 perm, bool lead_on_zero) {
        if (used_ >> n)
            fail("Permutation length must be greater than the max qubit index.");
        n_ = n;
        perm_ = perm;
        lead_ = second_ = 0xff;
        if (lead_on_zero) {
            const uint8_t a = len_ ? s_.s0[0] : ABSENT, b = len_ ? s_.s1[0] : ABSENT;
            lead_ = a != ABSENT ? same_bit(a) : same_bit(b);
            if (a != ABSENT && b != ABSENT)
                second_ = same_bit(b);
        }
        assign(0, 0);
    }

    bool found() const { return have_; }
    Permut32 label() const { return best_label_; }
    Circ result() const {
        Circ r;
        result_into(r);
        return r;
    }
    void result_into(Circ &r) const {
        r.instrs.clear();
        r.instrs.reserve(len_);
        for (size_t i = 0; i < len_; ++i) {
            uint32_t k = s_.best[i];
            r.instrs.emplace_back(Gate16(uint16_t(k)), QArgs16(uint8_t(k >> 24), uint8_t(k >> 16)));
        }
        r.perm = best_perm_;
    }

  private:
    /// What a scanned prefix of a candidate tells of its first instruction after the sort.
    struct Bound {
        uint32_t first = UINT32_MAX;  // the first instruction if no later one overtakes it
        uint32_t least = UINT32_MAX;  // the least key scanned
        uint8_t seen = 0;             // the qubits scanned
        bool settled = false;         // no later instruction can overtake `first`

        void add(uint32_t key, uint8_t mask, bool covers_all) {
            if ((mask & seen) == 0 && key < least)
                first = key;
            seen |= mask;
            least = std::min(least, key);
            settled = settled || covers_all || least <= floor();
        }
        uint32_t floor() const { return uint32_t(std::countr_one(seen)) << 24; }
        /// Whether every candidate with this prefix sorts after a list starting with `best0`.
        bool exceeds(uint32_t best0) const { return (settled ? first : std::min(first, floor())) > best0; }
    };

    static bool masks_cover(uint8_t seen, uint8_t all) { return (seen & all) == all; }
    static uint8_t same_bit(uint8_t slot) { return slot == ABSENT ? 0 : uint8_t(1u << slot); }

    static uint8_t slot(uint8_t q, const Relabel &t) {
        if (q == NONE)
            return ABSENT;
        if (q >= 8)
            fail("assertion failed: idx < 8");
        return t.to[q];
    }

    /// The least key that the first instruction of the sorted list can have once the qubits of `assigned` have
    /// their labels and the others get labels from `next` on. That instruction is qubit-disjoint from every
    /// instruction before it, whatever the labels: one of the leaders.
    uint32_t lower_bound(uint32_t next, uint8_t assigned) const {
        uint32_t bound = UINT32_MAX;
        for (uint32_t i : s_.leaders) {
            uint8_t a = s_.s0[i], b = s_.s1[i];
            uint32_t key;
            if (a != ABSENT && !(assigned & (1u << a)))
                key = next << 24;
            else if (b != ABSENT && !(assigned & (1u << b)))
                key = uint32_t(labels_.to[a]) << 24 | next << 16 | s_.gate[i];
            else
                key = labels_.key(a, b, s_.gate[i]);
            bound = std::min(bound, key);
        }
        return bound;
    }

    /// Gives `label` to each qubit not in `assigned` in turn (only the first instruction's qubit that gives it its
    /// least key, for labels 0 and 1 under `lead_on_zero`), down to complete relabellings.
    void assign(uint32_t label, uint8_t assigned) {
        if (label == n_) {
            Permut32 q;
            for (uint32_t x = 0; x < n_; ++x)
                q.put(x, labels_.to[x]);
            q.set_len(n_);
            consider(labels_, [&] { return (q * perm_) * q.inverse(); }, q);
            return;
        }
        if (have_ && label > 0 && lower_bound(label, assigned) > s_.best[0])
            return;
        uint8_t choices = label == 0 ? lead_ : label == 1 ? second_ : 0xff;
        for (uint32_t x = 0; x < n_; ++x) {
            if ((assigned & (1u << x)) || !(choices & (1u << x)))
                continue;
            labels_.set(x, label);
            assign(label + 1, uint8_t(assigned | (1u << x)));
        }
    }

    struct Scratch {
        std::vector<uint8_t> s0, s1, masks;
        std::vector<uint16_t> gate;
        std::vector<uint32_t> keys, best, leaders;
    };
    static Scratch &scratch() {
        thread_local Scratch s;
        return s;
    }

    Scratch &s_;
    size_t len_ = 0;
    uint8_t used_ = 0;
    bool has_blind_ = false;
    bool have_ = false;
    Permut32 best_perm_;
    Permut32 best_label_;
    // State of the search over relabellings.
    uint32_t n_ = 0;
    Permut32 perm_;
    uint8_t lead_ = 0xff;    // the qubits that may take label 0
    uint8_t second_ = 0xff;  // the qubits that may take label 1
    Relabel labels_;
};

/// Every relabelling of the swap-free, compacted circuit; each candidate reordered and compacted.
std::pair<Circ, Permut32> least_relabelling(const Circ &self) {
    Circ c = self.compact_qubits().remove_swaps();
    if (c.is_empty())
        return {c, Permut32()};
    Canonicalizer canon;
    canon.load(c.instrs);
    canon.relabellings(c.perm.len(), c.perm, false);
    return {canon.result(), canon.label()};
}

void check_qubits_below(const std::vector<Instr32> &instrs, uint32_t n) {
    for (Instr32 i : instrs) {
        QArgs16 q = i.qargs();
        if ((present(q.q0) && q.q0 >= n) || (present(q.q1) && q.q1 >= n))
            fail("Permutation length must be greater than the max qubit index.");
    }
}

}  // namespace

void Circ::check_valid() const {
    if (perm.len() > Permut32::MAX_LEN)
        fail("Permutation length must be less than or equal to 8");
    check_qubits_below(instrs, perm.len());
}

Circ Circ::create(std::vector<Instr32> instrs, Permut32 perm) {
    check_qubits_below(instrs, perm.len());
    return Circ{std::move(instrs), perm};
}

Circ Circ::new_no_perm(std::vector<Instr32> instrs) {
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
    int64_t r = idx % n;
    return instrs[size_t(r < 0 ? r + n : r)];
}

Circ Circ::permut(Permut32 q) const {
    check_valid();
    auto [p2, q2] = Permut32::coordinate_permute(perm, q);
    std::vector<Instr32> out;
    out.reserve(instrs.size());
    for (Instr32 i : instrs)
        out.push_back(i.apply_permutation(q2));
    return create(std::move(out), (q2 * p2) * q2.inverse());
}

Circ Circ::rotate(int64_t k) const {
    check_valid();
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

Circ Circ::inverse() const {
    check_valid();
    std::vector<Instr32> out;
    out.reserve(instrs.size());
    for (auto it = instrs.rbegin(); it != instrs.rend(); ++it)
        out.push_back(it->adjoint().apply_permutation(perm));
    return create(std::move(out), perm.inverse());
}

Circ Circ::operator+(const Circ &other) const {
    Circ out;
    concat_into(other, out);
    return out;
}

void Circ::concat_into(const Circ &other, Circ &out) const {
    check_valid();
    other.check_valid();
    auto [pa, pb] = Permut32::coordinate_permute(perm, other.perm);
    const Permut32 pa_inv = pa.inverse();
    out.instrs.clear();
    out.instrs.reserve(instrs.size() + other.instrs.size());
    out.instrs.insert(out.instrs.end(), instrs.begin(), instrs.end());
    for (Instr32 i : other.instrs)
        out.instrs.push_back(i.apply_permutation(pa_inv));
    out.perm = pb * pa;
    check_qubits_below(out.instrs, out.perm.len());
}

Circ Circ::remove_swaps() const {
    check_valid();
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
            uint8_t a = label(q.q0), b = label(q.q1);
            labels.put(q.q0, b);
            labels.put(q.q1, a);
            continue;
        }
        out.emplace_back(i.gate(), QArgs16(present(q.q0) ? label(q.q0) : NONE, present(q.q1) ? label(q.q1) : NONE));
    }
    return create(std::move(out), perm * labels.inverse());
}

Circ Circ::compact_qubits() const {
    check_valid();
    if (instrs.empty())
        return *this;
    Circ c;
    c.instrs = instrs;
    c.perm = compact_perm(perm, used_qubits(instrs));
    return c;
}

Circ Circ::reorder_instrs() const {
    check_valid();
    Circ c = *this;
    auto &v = c.instrs;
    for (size_t i = 1; i < v.size(); ++i) {
        for (size_t j = i; j >= 1; --j) {
            if (!v[j].disjoint(v[j - 1]) || !(v[j] < v[j - 1]))
                break;
            std::swap(v[j], v[j - 1]);
        }
    }
    return c;
}

std::vector<Instr32> Circ::instrs_with_swaps() const {
    check_valid();
    return morvane::instrs_with_swaps(instrs, perm);
}

std::vector<Instr32> instrs_with_swaps(const std::vector<Instr32> &instrs, Permut32 perm) {
    std::vector<Instr32> out = instrs;
    auto swaps = perm.generate_swaps();
    if (!swaps.empty()) {
        const Gate16 swap = gates::SWAP();
        for (auto [a, b] : swaps)
            out.push_back(Instr32(swap, QArgs16(a, b)));
    }
    return out;
}

Circ Circ::representative() const { return least_relabelling(*this).first; }

std::pair<Circ, Permut32> Circ::representative_with_perm() const { return least_relabelling(*this); }

Permut32 Circ::representative_with_perm_into(Circ &rep) const {
    check_valid();
    const Gate16 swap = gates::SWAP();
    bool has_swap = std::any_of(instrs.begin(), instrs.end(), [&](Instr32 i) { return i.gate() == swap; });
    if (has_swap || instrs.empty()) {
        auto [c, q] = least_relabelling(*this);
        rep = std::move(c);
        return q;
    }
    // Without swaps, compact_qubits().remove_swaps() only shortens the permutation: no copy of the instructions.
    Permut32 p = compact_perm(perm, used_qubits(instrs));
    Canonicalizer canon;
    canon.load(instrs);
    canon.relabellings(p.len(), p, false);
    canon.result_into(rep);
    return canon.label();
}

std::optional<Circ> Circ::_rotate_representative() const {
    check_valid();
    Canonicalizer canon;
    Relabel same;
    Permut32 inv = perm.inverse();
    for (size_t i = 0; i < len(); ++i) {
        if (!instrs[i].qargs().contains(0))
            continue;
        canon.load(instrs, i, inv);
        canon.consider(same, [&] { return perm; }, Permut32());
    }
    if (!canon.found())
        return std::nullopt;
    return canon.result();
}

namespace {

/// The least order key an instruction can have as the first of a relabelled list whose qubit 0 it holds: qubit 0
/// then its other qubit 1; UINT32_MAX for an instruction on no qubit, which holds no qubit 0.
uint32_t least_leading_key(Instr32 in) {
    const QArgs16 q = in.qargs();
    if (present(q.q0))
        return uint32_t(present(q.q1) ? 1 : NONE) << 16 | in.gate().idx;
    if (present(q.q1))
        return uint32_t(NONE) << 24 | in.gate().idx;
    return UINT32_MAX;
}

/// The rotation representative when every rotation that can give it has a single relabelling that can: qubits 0
/// and 1 go to the first instruction, which leaves at most one qubit and one label. Such a candidate's keys are read
/// straight from the instructions and their copies relabelled across the end, without the search over relabellings.
/// Sorts and compares each candidate as Canonicalizer::consider does. False, having done nothing, when a rotation
/// has more relabellings, for more than 64 instructions, or for an instruction outside the permutation (the general
/// search fails on it).
bool forced_rotation_representative(const std::vector<Instr32> &instrs, Permut32 perm, uint32_t least, Circ &out) {
    const size_t len = instrs.size();
    const uint32_t n = perm.len();
    // The least leading key says whether the leading instructions have one qubit or two.
    const bool two = (least >> 16 & 0xff) == 1;
    if ((least >> 24) != 0 || n > (two ? 3u : 2u))
        return false;
    // On the stack: thread-local buffers cost more to reach from a shared library than these take to fill.
    constexpr size_t MAX_LEN = 64;
    if (len > MAX_LEN)
        return false;
    struct Buffers {
        std::array<uint8_t, 2 * MAX_LEN> a, b;
        std::array<uint16_t, 2 * MAX_LEN> gate;
        std::array<uint8_t, MAX_LEN> masks;
        std::array<uint32_t, MAX_LEN> keys, best;
    } buf;
    // Rotation i is the window [i, i + len) of the instructions followed by their copies relabelled by inv.
    const Permut32 inv = perm.inverse();
    for (size_t j = 0; j < len; ++j) {
        const QArgs16 q = instrs[j].qargs();
        if ((present(q.q0) && q.q0 >= n) || (present(q.q1) && q.q1 >= n))
            return false;
        buf.a[j] = present(q.q0) ? q.q0 : ABSENT;
        buf.b[j] = present(q.q1) ? q.q1 : ABSENT;
        buf.a[j + len] = present(q.q0) ? uint8_t(inv.get(q.q0)) : ABSENT;
        buf.b[j + len] = present(q.q1) ? uint8_t(inv.get(q.q1)) : ABSENT;
        buf.gate[j] = buf.gate[j + len] = instrs[j].gate().idx;
    }
    bool have = false;
    Permut32 best_perm;
    for (size_t i = 0; i < len; ++i) {
        if (least_leading_key(instrs[i]) != least)
            continue;
        Relabel t;
        uint8_t assigned = uint8_t(1u << buf.a[i]);
        t.set(buf.a[i], 0);
        uint32_t label = 1;
        if (two) {
            t.set(buf.b[i], label++);
            assigned |= uint8_t(1u << buf.b[i]);
        }
        for (uint32_t x = 0; x < n; ++x)
            if (!(assigned >> x & 1))
                t.set(x, label++);
        uint32_t *keys = buf.keys.data();
        uint8_t *masks = buf.masks.data();
        uint8_t all = 0;
        for (size_t j = 0; j < len; ++j) {
            const uint8_t a = buf.a[i + j], b = buf.b[i + j];
            keys[j] = t.key(a, b, buf.gate[i + j]);
            masks[j] = t.bit[a] | t.bit[b];
            all |= masks[j];
        }
        sort_keys(keys, masks, len);
        const int cmp = have ? compare_keys(keys, buf.best.data(), len) : -1;
        if (cmp > 0)
            continue;
        Permut32 q;
        for (uint32_t x = 0; x < n; ++x)
            q.put(x, t.to[x]);
        q.set_len(n);
        const Permut32 compacted = compact_perm((q * perm) * q.inverse(), all);
        if (cmp == 0 && compacted.raw >= best_perm.raw)
            continue;
        std::copy(keys, keys + len, buf.best.data());
        best_perm = compacted;
        have = true;
    }
    if (!have)
        return false;
    out.instrs.clear();
    out.instrs.reserve(len);
    for (size_t k = 0; k < len; ++k) {
        const uint32_t key = buf.best[k];
        out.instrs.emplace_back(Gate16(uint16_t(key)), QArgs16(uint8_t(key >> 24), uint8_t(key >> 16)));
    }
    out.perm = best_perm;
    return true;
}

/// The rotation representative of the swap-free, compacted circuit with these instructions and permutation.
Circ rotation_representative_of(const std::vector<Instr32> &instrs, Permut32 perm) {
    if (instrs.empty())
        return Circ{instrs, perm};
    Canonicalizer canon;
    uint32_t n = perm.len();
    if (perm.is_permutation()) {
        // Rotating c.permut(q) by i is relabelling the rotation of c by q, so each rotation of c is searched over
        // the relabellings that bring qubit 0 into its first instruction. That instruction stays first after the
        // sort (nothing disjoint from it is on qubit 0), and its least key depends only on itself: only the
        // rotations starting with an instruction of the least such key can give the representative.
        uint32_t least = UINT32_MAX;
        for (Instr32 in : instrs)
            least = std::min(least, least_leading_key(in));
        if (Circ forced; forced_rotation_representative(instrs, perm, least, forced))
            return forced;
        Permut32 inv = perm.inverse();
        for (size_t i = 0; i < instrs.size(); ++i) {
            if (least_leading_key(instrs[i]) != least)
                continue;
            canon.load(instrs, i, inv);
            canon.relabellings(n, perm, true);
        }
    } else {
        const Circ c{instrs, perm};
        Relabel same;
        for (Permut32 q : Permut32::all(n)) {
            Circ d = c.permut(q);
            Permut32 d_inv = d.perm.inverse();
            for (size_t i = 0; i < d.len(); ++i) {
                if (!d.instrs[i].qargs().contains(0))
                    continue;
                canon.load(d.instrs, i, d_inv);
                canon.consider(same, [&] { return d.perm; }, q);
            }
        }
    }
    if (!canon.found())
        fail("Rotation representative needs an instruction on a qubit");
    return canon.result();
}

}  // namespace

Circ Circ::rotation_representative() const {
    check_valid();
    const Gate16 swap = gates::SWAP();
    if (instrs.empty() || std::any_of(instrs.begin(), instrs.end(), [&](Instr32 i) { return i.gate() == swap; })) {
        const Circ c = compact_qubits().remove_swaps();
        return rotation_representative_of(c.instrs, c.perm);
    }
    // Without swaps, compact_qubits().remove_swaps() only shortens the permutation: no copy of the instructions.
    return rotation_representative_of(instrs, compact_perm(perm, used_qubits(instrs)));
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

std::strong_ordering Circ::operator<=>(const Circ &other) const {
    if (auto c = instrs.size() <=> other.instrs.size(); c != 0)
        return c;
    if (auto c = std::lexicographical_compare_three_way(instrs.begin(), instrs.end(), other.instrs.begin(),
                                                        other.instrs.end());
        c != 0)
        return c;
    return perm.raw <=> other.perm.raw;
}

std::strong_ordering lexicographic_order(const Circ &a, const Circ &b) {
    if (auto c = a.instrs <=> b.instrs; c != 0)
        return c;
    return a.perm <=> b.perm;
}

void Postcard<Circ>::write(PostcardWriter &w, const Circ &c) {
    w.write(c.instrs);
    w.write(c.perm);
}

Circ Postcard<Circ>::read(PostcardReader &r) {
    Circ c;
    c.instrs = r.read<std::vector<Instr32>>();
    c.perm = r.read<Permut32>();
    return c;
}

}  // namespace morvane
