/*
 * Finds the connected, convex selections of an identity and cuts one out, giving the selected part
 * and the rest as two circuits. The work exists in two forms: a literal one on position flags,
 * which asks the circuit for its wire neighbours each time, and SubcircuitScanner, which packs
 * them into masks and tables in its constructor and then answers with bit operations. Both
 * enumerations grow sets from their lowest member and sort them by size, then by position, so the
 * order of results is the same. Neither cut tests connectivity or convexity itself;
 * split_selection and the enumerations do that beforehand.
 */
#include "identity/subcircuit.hpp"

#include <algorithm>
#include <bit>
#include <bitset>
#include <deque>

namespace morvane {

namespace {

// The masks of all lengths lie end to end; those for length n occupy offsets[n] up to offsets[n +
// 1], which is why there is one offset more than there are lengths.
struct CombinationTable {
    std::vector<uint32_t> masks;
    std::array<size_t, COMBINATION_LENGTHS + 1> offsets{};
};

// Built on the first call and shared from then on; initialization of a local static is
// thread-safe, so threads of the pool may race to it.
const CombinationTable &combination_table() {
    static const CombinationTable table = [] {
        CombinationTable t;
        for (size_t n = 0; n < COMBINATION_LENGTHS; ++n) {
            t.offsets[n] = t.masks.size();
            // Sizes run from the empty set to just over half the length: n = 4 gives sizes 0 to 3,
            // so 1 + 4 + 6 + 4 = 15 masks. The min matters for n = 0, where n / 2 + 1 exceeds n.
            for (size_t k = 0; k <= std::min(n, n / 2 + 1); ++k) {
                std::vector<size_t> idx(k);
                for (size_t i = 0; i < k; ++i)
                    idx[i] = i;
                for (;;) {
                    uint32_t mask = 0;
                    for (size_t p : idx)
                        mask |= 1u << p;
                    t.masks.push_back(mask);
                    // Next subset in lexicographic order: bump the last position that can still move right.
                    size_t i = k;
                    // Position i - 1 can hold at most n - k + i - 1, as the later ones need room
                    // above it. With n = 4 and k = 2, {0, 3} has its last position at the limit 3,
                    // so the first is bumped and the second restarts right after it: {1, 2}.
                    while (i > 0 && idx[i - 1] == n - k + i - 1)
                        --i;
                    // Every position is at its limit, so this was the last subset of size k. For k
                    // = 0 this holds at once, after the single empty mask.
                    if (i == 0)
                        break;
                    ++idx[i - 1];
                    for (size_t j = i; j < k; ++j)
                        idx[j] = idx[j - 1] + 1;
                }
            }
        }
        // Closes the range of the greatest length, so that combinations can subtract neighbouring
        // offsets without a special case.
        t.offsets[COMBINATION_LENGTHS] = t.masks.size();
        return t;
    }();
    return table;
}

// Swaps neighbouring bits, then pairs, then nibbles, and lastly the bytes, so that position 0 ends
// at bit 31. Applying it twice gives the value back, which accepted_selections relies on to decode
// its sort keys.
uint32_t reverse_bits(uint32_t x) {
    x = (x >> 1 & 0x55555555u) | (x & 0x55555555u) << 1;
    x = (x >> 2 & 0x33333333u) | (x & 0x33333333u) << 2;
    x = (x >> 4 & 0x0f0f0f0fu) | (x & 0x0f0f0f0fu) << 4;
    return __builtin_bswap32(x);
}

/// Qubit labels already met, for the convexity test (labels are bytes).
using LabelSet = std::bitset<256>;

// Returns false when the label was there already, which the convexity tests take as two ports on
// one qubit.
bool insert_label(LabelSet &seen, uint8_t q) {
    if (seen.test(q))
        return false;
    seen.set(q);
    return true;
}

template <class T>
void rotate_left(std::vector<T> &v, size_t k) {
    std::rotate(v.begin(), v.begin() + ptrdiff_t(k), v.end());
}

}  // namespace

// The span points into the static table, so it stays valid after the call and must not be freed.
// The range check comes first because offsets[n + 1] is read below.
std::span<const uint32_t> combinations(size_t n) {
    if (n >= COMBINATION_LENGTHS)
        fail_index(n, COMBINATION_LENGTHS);
    const CombinationTable &t = combination_table();
    return std::span<const uint32_t>(t.masks.data() + t.offsets[n], t.offsets[n + 1] - t.offsets[n]);
}

// Clears the lowest set bit in each step, so the positions come out ascending: 0b1011 gives 0, 1,
// 3, and an empty mask gives nothing.
std::vector<uint8_t> selection_positions(uint32_t mask) {
    std::vector<uint8_t> out;
    for (; mask; mask &= mask - 1)
        out.push_back(uint8_t(std::countr_zero(mask)));
    return out;
}

// ---- the literal selection --------------------------------------------------------------------------------------

std::vector<Port> IdentitySubcircuit::inputs() const {
    std::vector<Port> out;
    for (size_t p = 0; p < gates.size(); ++p) {
        if (!gates[p])
            continue;
        // An argument is an input when the instruction before it on its wire is not selected. A
        // neighbour equal to p itself means the wire comes round to the same instruction; that
        // counts as a port too, although p is selected.
        WireNeighbours prev = circuit->qargs_backward(p);
        for (size_t a = 0; a < prev.size(); ++a)
            if (prev[a] == p || !gates[prev[a]])
                out.push_back({p, a, circuit->circ.instrs[p].qargs().slot(uint32_t(a))});
    }
    return out;
}

std::vector<Port> IdentitySubcircuit::outputs() const {
    std::vector<Port> out;
    for (size_t p = 0; p < gates.size(); ++p) {
        if (!gates[p])
            continue;
        // The mirror image of inputs: the wire leaves the selection here, or comes round to p
        // itself.
        WireNeighbours next = circuit->qargs_forward(p);
        for (size_t a = 0; a < next.size(); ++a)
            if (next[a] == p || !gates[next[a]])
                out.push_back({p, a, circuit->circ.instrs[p].qargs().slot(uint32_t(a))});
    }
    return out;
}

// A breadth-first walk from the first selected instruction that steps along wires both ways but
// enters selected instructions only. An empty selection counts as connected.
bool IdentitySubcircuit::is_connected() const {
    auto first = std::find(gates.begin(), gates.end(), true);
    if (circuit->is_empty() || first == gates.end())
        return true;
    std::vector<bool> reached(gates.size());
    std::deque<size_t> queue{size_t(first - gates.begin())};
    reached[queue.front()] = true;
    while (!queue.empty()) {
        size_t x = queue.front();
        queue.pop_front();
        for (const WireNeighbours &side : {circuit->qargs_forward(x), circuit->qargs_backward(x)}) {
            for (size_t y : side) {
                if (gates[y] && !reached[y]) {
                    reached[y] = true;
                    queue.push_back(y);
                }
            }
        }
    }
    return reached == gates;
}

// Convex here means that no qubit label occurs twice among the inputs, nor twice among the
// outputs. Each side starts with an empty label set, since one qubit may well be both an input and
// an output.
bool IdentitySubcircuit::is_convex() const {
    for (const std::vector<Port> &ports : {inputs(), outputs()}) {
        LabelSet seen;
        for (const Port &port : ports)
            if (!insert_label(seen, port.qubit))
                return false;
    }
    return true;
}

// Gathers the selected instructions into one block by exchanging disjoint neighbours and rotating
// the circuit, first towards the front, then towards the back. Gives nothing for an empty
// selection or when both directions are blocked.
std::optional<std::pair<Circ, Circ>> IdentitySubcircuit::split() const {
    const IdentityCirc &id = *circuit;
    auto first = std::find(gates.begin(), gates.end(), true);
    if (id.is_empty() || first == gates.end())
        return std::nullopt;
    const size_t f = size_t(first - gates.begin());
    const Permut32 pi = id.perm();
    // Starts with the first selected instruction at the front, so the first pass takes it at once.
    // The flags in sel must follow every move made in rest, or they would mark other instructions.
    Circ rest = id.circ.rotate(int64_t(f));
    std::vector<bool> sel = gates;
    rotate_left(sel, f);
    std::deque<Instr32> sub;
    auto disjoint_from_sub = [&](Instr32 a) {
        return std::all_of(sub.begin(), sub.end(), [&](Instr32 b) { return a.disjoint(b); });
    };
    auto any_selected = [&] { return std::find(sel.begin(), sel.end(), true) != sel.end(); };

    bool done = false;
    while (!done) {
        if (!any_selected()) {
            done = true;
            break;
        }
        // Taking the leftmost selected instruction each time keeps the selected ones in their
        // order, and makes everything before it unselected.
        size_t j = size_t(std::find(sel.begin(), sel.end(), true) - sel.begin());
        auto &v = rest.instrs;
        if (j == 0) {
            sub.push_back(v.front());
            v.erase(v.begin());
            sel.erase(sel.begin());
        } else if (v[j - 1].disjoint(v[j])) {
            // Disjoint instructions commute, so the selected one moves a step towards the front
            // without changing what the circuit computes.
            std::swap(v[j - 1], v[j]);
            sel.swap(sel[j - 1], sel[j]);
        } else if (std::all_of(v.begin(), v.begin() + ptrdiff_t(j), disjoint_from_sub)) {
            // The whole prefix shares no qubit with what was taken, so it can pass in front of sub
            // and from there round to the end. For order 2, 3, 4, 0 with 1 taken and 3 selected, 2
            // goes to the end and 3 becomes the front.
            rest = rest.rotate(int64_t(j));
            rotate_left(sel, j);
        } else {
            break;
        }
    }
    // The first pass stopped at a prefix that meets both the next selected instruction and sub.
    // What is still selected is now taken from the other end, rightmost first, and put before sub.
    while (!done) {
        if (!any_selected())
            break;
        // The reverse search gives the index of the last selected flag: for flags 0, 1, 0, 1, 0
        // the distance to rend is 4, so k is 3.
        const size_t k = size_t(sel.rend() - std::find(sel.rbegin(), sel.rend(), true)) - 1;
        auto &v = rest.instrs;
        const size_t len = v.size();
        if (k == len - 1) {
            // Going from the end of the circuit to its front crosses the identity's permutation,
            // so the qubits are relabelled by pi before the instruction joins sub.
            sub.push_front(v.back().apply_permutation(pi));
            v.pop_back();
            sel.pop_back();
        } else if (v[k].disjoint(v[k + 1])) {
            std::swap(v[k], v[k + 1]);
            sel.swap(sel[k], sel[k + 1]);
        } else if (std::all_of(v.begin() + ptrdiff_t(k + 1), v.end(),
                               [&](Instr32 a) { return disjoint_from_sub(a.apply_permutation(pi)); })) {
            // A negative rotation brings the len - k - 1 instructions behind k to the front,
            // leaving k last, ready to be taken in the next step.
            rest = rest.rotate(int64_t(k + 1) - int64_t(len));
            rotate_left(sel, k + 1);  // right by len - k - 1
        } else {
            return std::nullopt;
        }
    }
    // The selected part gets the identity permutation; the permutation of the whole stays with
    // rest.
    return std::pair(Circ::create(std::vector<Instr32>(sub.begin(), sub.end()), Permut32::identity(id.nqubits())),
                     std::move(rest));
}

// The checked way to cut: positions may come in any order, and repeated ones have no further
// effect because they only set a flag. An empty list passes both tests but still yields nothing,
// as split has no instruction to start from.
std::optional<std::pair<Circ, Circ>> split_selection(const IdentityCirc &id, std::span<const uint8_t> positions) {
    std::vector<bool> gates(id.len());
    for (uint8_t p : positions) {
        if (p >= gates.size())
            fail_index(p, gates.size());
        gates[p] = true;
    }
    IdentitySubcircuit sub(id, std::move(gates));
    if (!sub.is_connected() || !sub.is_convex())
        return std::nullopt;
    return sub.split();
}

// ---- selections of any length -------------------------------------------------------------------------------

namespace {

/// A set of instruction positions as bit words, for identities too long for a 32-bit mask.
using PositionSet = std::vector<uint64_t>;

bool has(const PositionSet &s, size_t p) { return s[p / 64] >> (p % 64) & 1; }
void put(PositionSet &s, size_t p) { s[p / 64] |= uint64_t(1) << (p % 64); }

/// Every set connected in the symmetric wire graph, once, from its lowest member: the enumeration of
/// SubcircuitScanner::extend on position sets.
class WideSelections {
  public:
    // linked_ holds the neighbours as the wires give them, possibly g itself; adjacent_ leaves g
    // out and is filled in both directions, so it is symmetric even where the wires are not.
    WideSelections(const IdentityCirc &id) : id_(id), n_(id.len()), words_((n_ + 63) / 64) {
        linked_.assign(n_, PositionSet(words_));
        adjacent_.assign(n_, PositionSet(words_));
        for (size_t g = 0; g < n_; ++g) {
            for (const WireNeighbours &side : {id.qargs_forward(g), id.qargs_backward(g)}) {
                for (size_t other : side) {
                    put(linked_[g], other);
                    if (other != g) {
                        put(adjacent_[g], other);
                        put(adjacent_[other], g);
                    }
                }
            }
        }
        for (size_t g = 0; g < n_; ++g) {
            PositionSet own = linked_[g];
            // The own position is dropped before comparing, because adjacent_ never contains it.
            own[g / 64] &= ~(uint64_t(1) << (g % 64));
            symmetric_ = symmetric_ && own == adjacent_[g];
        }
    }

    // Moves the result out of the object, so it is to be called once per object.
    std::vector<std::vector<uint32_t>> accepted() {
        const size_t max_size = std::min(n_, n_ / 2 + 1);
        for (size_t v = 0; v < n_; ++v) {
            PositionSet sub(words_), reach = adjacent_[v], ext(words_);
            put(sub, v);
            put(reach, v);
            // Candidates start above v: a set with a lower member is found from that member
            // instead, which keeps each set from being listed twice.
            for (size_t p = v + 1; p < n_; ++p)
                if (has(adjacent_[v], p))
                    put(ext, p);
            extend(sub, reach, ext, v, 1, max_size);
        }
        // Smaller selections come first, and equal sizes are ordered by their positions, so {0, 3}
        // precedes {1, 2}.
        std::sort(out_.begin(), out_.end(),
                  [](const auto &a, const auto &b) { return a.size() != b.size() ? a.size() < b.size() : a < b; });
        return std::move(out_);
    }

  private:
    // sub is the current set, reach is sub with all its neighbours, and ext holds the candidates
    // still to be tried. ext is taken by value because the loop uses it up while the caller keeps
    // its own.
    void extend(const PositionSet &sub, const PositionSet &reach, PositionSet ext, size_t v, size_t size,
                size_t max_size) {
        std::vector<bool> gates(n_);
        std::vector<uint32_t> positions;
        for (size_t p = v; p < n_; ++p) {
            if (has(sub, p)) {
                gates[p] = true;
                positions.push_back(uint32_t(p));
            }
        }
        const IdentitySubcircuit selection(id_, std::move(gates));
        // On a circuit that is not an identity the wire graph may be lopsided: then the literal test decides.
        if ((symmetric_ || selection.is_connected()) && selection.is_convex())
            out_.push_back(std::move(positions));
        // The limit is tested only after the set was judged, and a set that failed the tests is
        // still extended, since adding an instruction can make it convex.
        if (size == max_size)
            return;
        for (size_t w = v + 1; w < n_; ++w) {
            if (!has(ext, w))
                continue;
            // Taken out before the recursion, so the sets tried after this one leave w out; it
            // remains in reach and therefore cannot come back as a candidate.
            ext[w / 64] &= ~(uint64_t(1) << (w % 64));
            PositionSet next_sub = sub, next_reach = reach, next_ext = ext;
            put(next_sub, w);
            for (size_t i = 0; i < words_; ++i) {
                // Uses reach as it was before w joined: a neighbour of w that an earlier member
                // already touches has had its turn as a candidate, and adding it again would
                // produce duplicates.
                next_ext[i] |= adjacent_[w][i] & ~reach[i];
                next_reach[i] |= adjacent_[w][i];
            }
            // Only positions above the lowest member extend it.
            for (size_t p = 0; p <= v; ++p)
                next_ext[p / 64] &= ~(uint64_t(1) << (p % 64));
            extend(next_sub, next_reach, std::move(next_ext), v, size + 1, max_size);
        }
    }

    const IdentityCirc &id_;
    size_t n_, words_;
    std::vector<PositionSet> linked_, adjacent_;
    bool symmetric_ = true;
    std::vector<std::vector<uint32_t>> out_;
};

}  // namespace

std::vector<std::vector<uint32_t>> accepted_selection_positions(const IdentityCirc &id) {
    return WideSelections(id).accepted();
}

// ---- the scanner ------------------------------------------------------------------------------------------------

SubcircuitScanner::SubcircuitScanner(const IdentityCirc &id) : id_(id), n_(id.len()), inv_(id.perm().inverse()) {
    MORVANE_ASSERT(n_ <= MAX);
    // In the order in which the selections {0}, {1}, ... walk the wires, so that a broken wire fails alike.
    for (size_t g = 0; g < n_; ++g) {
        WireNeighbours next = id.qargs_forward(g), prev = id.qargs_backward(g);
        for (size_t a = 0; a < next.size(); ++a) {
            forward_[g][a] = uint8_t(next[a]);
            backward_[g][a] = uint8_t(prev[a]);
            // An instruction alone on a wire is its own neighbour, so linked_[g] may contain g.
            linked_[g] |= 1u << next[a] | 1u << prev[a];
            const uint8_t q = id.circ.instrs[g].qargs().slot(uint32_t(a));
            // Labels of 8 and more do not fit the eight label bits: 9 would share a bit with 1.
            // The flag makes is_convex compare the full labels instead.
            wide_labels_ = wide_labels_ || q >= 8;
            label_bit_[g][a] = uint8_t(1u << (q & 7));
        }
        nargs_[g] = uint8_t(next.size());
    }
    for (size_t g = 0; g < n_; ++g) {
        // Goes through the neighbours other than g and records each link at both ends; the
        // comparison after it tells whether that added anything the wires did not have.
        for (uint32_t m = linked_[g] & ~(1u << g); m; m &= m - 1) {
            adjacent_[g] |= m & (0u - m);
            adjacent_[size_t(std::countr_zero(m))] |= 1u << g;
        }
    }
    for (size_t g = 0; g < n_; ++g)
        symmetric_ = symmetric_ && (linked_[g] & ~(1u << g)) == adjacent_[g];

    // Per instruction: its arguments, the arguments that follow it on a wire, those that precede it.
    std::array<uint64_t, MAX> args{}, followers{}, predecessors{};
    for (size_t g = 0; g < n_; ++g) {
        for (size_t a = 0; a < nargs_[g]; ++a) {
            // Two bits per instruction, one per argument: argument 1 of instruction 3 is bit 7.
            // This way 32 instructions fit one 64-bit word.
            const uint64_t bit = uint64_t(1) << (2 * g + a);
            args[g] |= bit;
            args_on_qubit_[std::countr_zero(label_bit_[g][a])] |= bit;
            // A wire that comes back to its own instruction is left out, so its argument stays a
            // port even when that instruction is selected, as in inputs.
            if (backward_[g][a] != g)
                followers[backward_[g][a]] |= bit;
            if (forward_[g][a] != g)
                predecessors[forward_[g][a]] |= bit;
        }
    }
    for (size_t chunk = 0; chunk * 8 < n_; ++chunk) {
        for (uint32_t b = 1; b < 256; ++b) {
            // Each entry is the entry without its lowest bit joined with that bit's instruction,
            // so ascending b finds the smaller entry ready. In chunk 1, b = 0b110 combines
            // instruction 9 with the entry for 0b100. Bits past the last instruction add nothing.
            const uint32_t low = b & (0u - b), rest = b ^ low;
            const size_t g = chunk * 8 + size_t(std::countr_zero(low));
            const bool in_range = g < n_;
            args_of_[chunk][b] = args_of_[chunk][rest] | (in_range ? args[g] : 0);
            after_selected_[chunk][b] = after_selected_[chunk][rest] | (in_range ? followers[g] : 0);
            before_selected_[chunk][b] = before_selected_[chunk][rest] | (in_range ? predecessors[g] : 0);
        }
    }
}

void SubcircuitScanner::accepted_selections(std::vector<uint32_t> &out) const { accepted_selections(out, n_); }

// Replaces the contents of out. The result is ordered by size first, so a call with a smaller
// limit gives a prefix of what a larger one gives; a caller can extend its list later without its
// indices shifting.
void SubcircuitScanner::accepted_selections(std::vector<uint32_t> &out, size_t size_limit) const {
    const uint32_t max_size = uint32_t(std::min({n_, n_ / 2 + 1, size_limit}));
    out.clear();
    if (max_size == 0)
        return;
    // The selections of each size apart, each as the complement of its bit reversal: in table order, the lowest
    // position where two selections differ goes to the one holding it, so within a size the order is the plain
    // order of these keys.
    thread_local BySize by_size;
    // The lists belong to the thread and keep their capacity between calls, so what an earlier
    // call left has to be cleared; sizes above max_size are not read.
    for (uint32_t k = 1; k <= max_size; ++k)
        by_size[k].clear();
    // Every set that is connected in the symmetric wire graph, once, each from its lowest position v: extended only
    // by positions above v that are adjacent to the newest member and to no earlier one.
    for (size_t v = 0; v < n_; ++v) {
        // For v = 2 this is every bit from 3 up. For v = 31 the shift gives 0, the subtraction all
        // ones, and the complement leaves no position, as it should.
        const uint32_t above = ~((2u << v) - 1);
        extend(1u << v, adjacent_[v] | 1u << v, adjacent_[v] & above, above, 1, max_size, by_size);
    }
    for (uint32_t k = 1; k <= max_size; ++k) {
        std::vector<uint32_t> &keys = by_size[k];
        // On four bits, {0, 3} has the key 0110 and {1, 2} the key 1001, so plain ascending order
        // puts {0, 3} first.
        std::sort(keys.begin(), keys.end());
        for (uint32_t key : keys)
            out.push_back(reverse_bits(~key));
    }
}

void SubcircuitScanner::extend(uint32_t sub, uint32_t reach, uint32_t ext, uint32_t above, uint32_t size,
                               uint32_t max_size, BySize &out) const {
    // On a circuit that is not an identity the wire graph may be lopsided: then the exact test decides.
    if ((symmetric_ || is_connected(sub)) && is_convex(sub))
        out[size].push_back(~reverse_bits(sub));
    if (size == max_size)
        return;
    // With three mutually adjacent instructions and room for all, v = 0 starts with candidates 1
    // and 2. Taking 1 leads to {0, 1} and {0, 1, 2}; 1 is then gone, so taking 2 gives only {0,
    // 2}, and no set appears twice.
    while (ext) {
        const uint32_t w = ext & (0u - ext);
        ext ^= w;
        const uint32_t adj = adjacent_[size_t(std::countr_zero(w))];
        extend(sub | w, reach | adj, ext | (adj & ~reach & above), above, size + 1, max_size, out);
    }
}

// Spreads from the lowest selected position, a whole frontier at a time, keeping only selected
// positions not reached before. It ends when a step adds nothing.
bool SubcircuitScanner::is_connected(uint32_t mask) const {
    if (n_ == 0 || mask == 0)
        return true;
    uint32_t reached = mask & (0u - mask), frontier = reached;
    while (frontier) {
        uint32_t next = 0;
        for (uint32_t f = frontier; f; f &= f - 1)
            next |= linked_[size_t(std::countr_zero(f))];
        frontier = next & mask & ~reached;
        reached |= frontier;
    }
    return reached == mask;
}

bool SubcircuitScanner::is_convex(uint32_t mask) const {
    if (wide_labels_)
        return is_convex_wide(mask);
    // Collects, byte by byte from the tables, the selected arguments and those that directly
    // follow or precede a selected instruction on a wire.
    uint64_t selected = 0, inner_in = 0, inner_out = 0;
    for (size_t chunk = 0; chunk * 8 < n_; ++chunk) {
        const uint32_t b = mask >> (8 * chunk) & 0xff;
        selected |= args_of_[chunk][b];
        inner_in |= after_selected_[chunk][b];
        inner_out |= before_selected_[chunk][b];
    }
    // The tables also mark arguments of unselected instructions; starting from selected removes
    // them.
    const uint64_t inputs = selected & ~inner_in, outputs = selected & ~inner_out;
    // Two ports on one qubit, on either side, make the selection not convex.
    for (uint64_t on_qubit : args_on_qubit_) {
        const uint64_t i = inputs & on_qubit, o = outputs & on_qubit;
        // x & (x - 1) clears the lowest bit, so it is nonzero exactly when two or more ports lie
        // on the qubit: 0101 leaves 0100, while 0100 leaves 0.
        if ((i & (i - 1)) | (o & (o - 1)))
            return false;
    }
    return true;
}

// The same test on full byte labels, with predecessors giving the inputs and successors the
// outputs.
bool SubcircuitScanner::is_convex_wide(uint32_t mask) const {
    for (const auto *side : {&backward_, &forward_}) {
        LabelSet seen;
        for (uint32_t m = mask; m; m &= m - 1) {
            size_t p = size_t(std::countr_zero(m));
            QArgs16 q = id_.circ.instrs[p].qargs();
            for (uint32_t a = 0; a < q.len(); ++a) {
                size_t other = (*side)[p][a];
                if ((other == p || !(mask >> other & 1)) && !insert_label(seen, q.slot(a)))
                    return false;
            }
        }
    }
    return true;
}

// The literal split on masks, with the same moves in the same order. On false, sub and rest are
// left as they were, since both are written only at the end; otherwise they are overwritten and
// can serve again as buffers.
bool SubcircuitScanner::split(uint32_t mask, Circ &sub, Circ &rest) const {
    if (n_ == 0 || mask == 0)
        return false;
    const std::vector<Instr32> &instrs = id_.circ.instrs;
    const Permut32 pi = id_.perm();
    const size_t f = size_t(std::countr_zero(mask));
    // rest = rotate(f), the selection rotated along, kept in a ring from offset o, so that taking an instruction off
    // either end or moving a few from one end to the other moves nothing else. rest and the instructions moved at
    // once never hold more than 2 * MAX, the ring's size, so they never overlap in it.
    constexpr size_t RING = 2 * MAX;
    static_assert((RING & (RING - 1)) == 0);
    std::array<Instr32, RING> ring;
    size_t o = 0, len = n_;
    auto at = [&](size_t k) -> Instr32 & { return ring[(o + k) & (RING - 1)]; };
    for (size_t i = f; i < n_; ++i)
        ring[i - f] = instrs[i];
    // The instructions before f cross from front to end and take the inverse permutation. With n_
    // = 5 and f = 2, instructions 0 and 1 land in slots 3 and 4.
    for (size_t i = 0; i < f; ++i)
        ring[n_ - f + i] = instrs[i].apply_permutation(inv_);
    // f is the lowest selected position, so the instructions that wrapped round are unselected and
    // the zeros shifted in are right for them.
    uint32_t sel = mask >> f;
    // sub is a deque in deq[head, tail).
    std::array<Instr32, 2 * MAX> deq;
    // Starting in the middle leaves MAX slots on either side, enough for all instructions to be
    // added at one end.
    size_t head = MAX, tail = MAX;
    uint8_t sub_qubits = 0;

    while (sel) {
        const size_t j = size_t(std::countr_zero(sel));
        if (j == 0) {
            deq[tail++] = at(0);
            sub_qubits |= at(0).arg_mask();
            ++o;
            --len;
            sel >>= 1;
        } else if (at(j - 1).disjoint(at(j))) {
            std::swap(at(j - 1), at(j));
            // Bit j is set and bit j - 1 is not, so flipping both moves the mark along with the
            // instruction: 100 becomes 010 for j = 2.
            sel ^= 3u << (j - 1);
        } else {
            uint8_t prefix = 0;
            for (size_t i = 0; i < j; ++i)
                prefix |= at(i).arg_mask();
            // Tested before anything is copied, so the second loop finds the ring and sel
            // unchanged.
            if (prefix & sub_qubits)
                break;
            // The unselected prefix goes to the end, across the identity's permutation.
            for (size_t i = 0; i < j; ++i)
                at(len + i) = at(i).apply_permutation(inv_);
            // As many instructions were added at the end as are dropped at the front, so len stays
            // the same.
            o += j;
            sel >>= j;
        }
    }
    while (sel) {
        const size_t k = size_t(31 - std::countl_zero(sel));
        if (k == len - 1) {
            const Instr32 last = at(k).apply_permutation(pi);
            deq[--head] = last;
            sub_qubits |= last.arg_mask();
            --len;
            sel &= ~(1u << k);
        } else if (at(k).disjoint(at(k + 1))) {
            std::swap(at(k), at(k + 1));
            sel ^= 3u << k;
        } else {
            // The unselected suffix goes to the front, across the identity's permutation.
            const size_t m = len - k - 1;
            uint8_t suffix = 0;
            for (size_t i = 0; i < m; ++i) {
                const Instr32 moved = at(k + 1 + i).apply_permutation(pi);
                suffix |= moved.arg_mask();
                // i - m wraps below zero on purpose: the mask in at turns it into the m slots just
                // before the front.
                at(i - m) = moved;
            }
            if (suffix & sub_qubits)
                return false;
            // May wrap below zero as well, which does no harm because the ring's size is a power
            // of two. The marks move up by m to match the new front.
            o -= m;
            sel <<= m;
        }
    }
    sub.instrs.assign(deq.begin() + ptrdiff_t(head), deq.begin() + ptrdiff_t(tail));
    sub.perm = Permut32::identity(id_.nqubits());
    rest.instrs.resize(len);
    for (size_t k = 0; k < len; ++k)
        rest.instrs[k] = at(k);
    // Rotation and removal leave the identity's permutation as it was, so rest carries it
    // unchanged.
    rest.perm = pi;
    return true;
}

}  // namespace morvane
