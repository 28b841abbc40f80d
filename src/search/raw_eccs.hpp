#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "circ/instr.hpp"
#include "groups/permutation.hpp"
#include "search/alias_list.hpp"
#include "search/ecc.hpp"
#include "search/evaluator.hpp"
#include "utils/compact_vec.hpp"
#include "utils/big_arrays.hpp"
#include "utils/progress.hpp"
#include "utils/stable_vec.hpp"

namespace morvane {

/// One member of a raw class: its instructions and where it sits in the class's canonical frame.
struct CircTriple {
    CircTriple() = default;
    CircTriple(Permut32 front, AliasList list, Permut32 back) : front_perm(front), back_perm(back), circ(list) {}

    // The two permutations side by side: 16 bytes per member instead of 24 with padding.
    Permut32 front_perm;
    Permut32 back_perm;
    AliasList circ;

    /// The member in the canonical frame: instructions relabelled by front_perm^-1, permutation back * front.
    Circ simplify() const;
    /// The simplified instructions joined by spaces, a space, and the simplified permutation.
    std::string to_string() const;
};

/// One raw class: the members filed under one evaluator key, the first being the representative.
struct CircuitECC {
    /// Instruction count of the representative (0 for the empty-circuit class).
    uint32_t size = 0;
    /// Front and back surface gates of all members in the canonical frame, in insertion order, no repeats.
    CompactVec<Instr32, 3> front_gates;
    CompactVec<Instr32, 3> back_gates;
    /// Most classes of a search keep their representative alone: it is stored inline.
    CompactVec<CircTriple, 1> circuits;

    /// The representative.
    const CircTriple &root() const;
    /// The members in the canonical frame, sorted by circuit order, with the first circuit's qubits renamed to
    /// 0, 1, 2, ... in ascending order.
    ECC simplify() const;
    /// "CircuitECC {" members joined by ", " "}".
    std::string to_string() const;
    /// The structure form used in failure messages: size, surface gates and members with their placements.
    std::string debug_string() const;
};

/// The classes of a raw map in the order they were filed, found by key through an open-addressing index that
/// uses the key itself as its hash (keys are hashes already). Classes keep their address while the map grows.
/// Per class this costs the class itself, its key and at most 32 bytes of index, where a node-based map costs
/// about twice as much.
class ClassMap {
  public:
    using value_type = std::pair<uint64_t, CircuitECC>;
    using Entries = StableVec<value_type>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;

    ClassMap() = default;
    ClassMap(ClassMap &&o) noexcept
        : entries_(std::move(o.entries_)), slots_(std::move(o.slots_)), nslots_(std::exchange(o.nslots_, 0)) {}
    ClassMap &operator=(ClassMap &&o) noexcept {
        entries_ = std::move(o.entries_);
        slots_ = std::move(o.slots_);
        nslots_ = std::exchange(o.nslots_, 0);
        return *this;
    }

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    iterator find(uint64_t key) {
        const uint32_t i = lookup(key);
        return i == NONE ? end() : begin() + i;
    }
    const_iterator find(uint64_t key) const {
        const uint32_t i = lookup(key);
        return i == NONE ? end() : begin() + i;
    }
    bool contains(uint64_t key) const { return lookup(key) != NONE; }
    /// Asks the processor to fetch the index slot of key, for a lookup shortly after.
    void prefetch(uint64_t key) const {
        if (nslots_ != 0)
            prefetch_line(&slots_[size_t(key) & (nslots_ - 1)]);
    }
    /// The second step before a lookup, once the slot is at hand: asks for the class under key when the slot
    /// holds it (the usual case; otherwise nothing).
    void prefetch_class(uint64_t key) const {
        if (nslots_ == 0)
            return;
        const Slot &slot = slots_[size_t(key) & (nslots_ - 1)];
        if (slot.index != NONE && slot.key == key) {
            // What filing reads, field by field (a class spans two or three cache lines).
            const CircuitECC &c = entries_[slot.index].second;
            prefetch_line(&c.front_gates);
            prefetch_line(&c.back_gates);
            prefetch_line(&c.circuits);
        }
    }
    /// The class under key; fails with "no entry found for key" when there is none.
    const CircuitECC &at(uint64_t key) const;
    /// The class under key, a new empty one appended when there is none; true when it was added.
    std::pair<iterator, bool> try_emplace(uint64_t key);
    /// Appends (key, c) unless key has a class; true when it was added.
    std::pair<iterator, bool> emplace(uint64_t key, CircuitECC c);

  private:
    static constexpr uint32_t NONE = UINT32_MAX;
    struct Slot {
        uint64_t key;
        uint32_t index;  // NONE for an empty slot
    };
    uint32_t lookup(uint64_t key) const;
    void grow();

    Entries entries_;
    std::unique_ptr<Slot[], FreeLarge> slots_;
    size_t nslots_ = 0;  // a power of two, or 0
};

struct SearchResult;
struct CandidateBatch;
class SearchShard;

/// The raw classes of a search, keyed by evaluator key. Members' instruction lists share their cells, which live
/// in arenas shared by every map that refers to them.
class RawECCs {
  public:
    using Map = ClassMap;

    /// A map holding only the empty-circuit class, keyed by the evaluator's empty-circuit key.
    explicit RawECCs(const Evaluator &evaluator);

    /// Breadth-first search filing circuits up to qubit relabelling on both sides. Writes a line to standard output
    /// every 400 dequeued circuits and polls for interrupts.
    static SearchResult search(const Evaluator &evaluator, std::span<const Instr32> instrs, uint32_t max_size,
                               Progress &progress = Progress::none());
    /// Breadth-first search filing circuits by their plain action on the backtrack state.
    static SearchResult search_naive(const Evaluator &evaluator, std::span<const Instr32> instrs, uint32_t max_size,
                                     Progress &progress = Progress::none());
    /// search over every instruction of the gate set (adjoints added) on the evaluator's qubits.
    static SearchResult generate(const Evaluator &evaluator, std::span<const Gate16> gates, uint32_t max_size,
                                 Progress &progress = Progress::none());
    /// search_naive over the same instructions as generate.
    static SearchResult generate_naive(const Evaluator &evaluator, std::span<const Gate16> gates, uint32_t max_size,
                                       Progress &progress = Progress::none());
    /// The instructions of generate: adjoints added, gates sorted by (arity, handle), every placement on the
    /// evaluator's qubits, then sorted stably by largest qubit.
    static std::vector<Instr32> generate_instructions(uint32_t nqubits, std::span<const Gate16> gates);

    /// Files a circuit (non-empty, parent plus its last instruction) under key; returns the new cell when it
    /// created a class. Members sharing a surface gate with the class are not filed.
    std::optional<AliasList> add_entry(uint64_t key, Permut32 front_perm, Permut32 back_perm, AliasList parent,
                                       std::span<const Instr32> instrs);

    /// The members of the circuit's class in the circuit's own frame, or none when its key was never filed.
    std::optional<ECC> find_equivalents(const Evaluator &evaluator, std::span<const Instr32> instrs) const;
    /// The key of the representative of current_key extended by instr, when that key has a class.
    std::optional<uint64_t> compute_next_key(const Evaluator &evaluator, uint64_t current_key, Instr32 instr) const;

    /// Every class simplified, sorted in ECC order. With filter_single the classes of one member are skipped
    /// before they are simplified: the result is simplify().filter_single() without a copy of every class.
    ECCs simplify(bool filter_single = false) const;
    /// Every member re-filed under new_evaluator; the result shares this map's cells.
    RawECCs switch_evaluator(const Evaluator &new_evaluator) const;
    /// Checks on the thread pool that every circuit of this map reduces consistently to the classes of ecc1.
    void check_identity_subset(const RawECCs &ecc1, const Evaluator &evaluator) const;
    /// Verifies prefix by prefix that the circuit reduces consistently to representatives of this map, then
    /// returns the least member of its class in its frame (lexicographic circuit order).
    Circ checked_equivalent(const Evaluator &evaluator, std::span<const Instr32> instructions, Permut32 perm) const;

    const Map &inner() const { return inner_; }
    size_t nqubits() const { return nqubits_; }
    /// True when the map made the cells of its members (a search) rather than borrowing them.
    bool drop() const { return drop_; }

  private:
    friend class SearchShard;

    Map inner_;
    size_t nqubits_ = 0;
    bool drop_ = false;
    /// The arena of this map's own cells, then the arenas of the maps it borrows cells from.
    std::vector<std::shared_ptr<AliasArena>> arenas_;
    /// Scratch of add_entry, kept so that filing allocates only when a member is stored.
    std::vector<Instr32> surface_scratch_;

    /// add_entry for a circuit given by its parent, last instruction and length, with its surface gates already
    /// in the class's frame (front relabelled by front_perm^-1, back by back_perm, each without repeats).
    std::optional<AliasList> file(uint64_t key, Permut32 front_perm, Permut32 back_perm, AliasList parent, Instr32 last,
                                  uint32_t size, std::span<const Instr32> front, std::span<const Instr32> back);

    /// A map holding the empty-circuit class only when its key falls to shard `index` of `count`.
    RawECCs(const Evaluator &evaluator, uint32_t index, uint32_t count);
    /// Files the placements of candidate c of batch (the parent extended by instr, `size` instructions in all);
    /// returns the new class's cell when the first placement created one. Counts the placements in placed.
    std::optional<AliasList> file_candidate(const CandidateBatch &batch, size_t c, AliasList parent, Instr32 instr,
                                            uint32_t size, uint64_t &placed);

    template <bool NAIVE>
    static SearchResult run_search(const Evaluator &evaluator, std::span<const Instr32> instrs, uint32_t max_size,
                                   Progress &progress);
};

/// A filled map with its counters: circuits explored (dequeued), evaluated, and placements offered.
struct SearchResult {
    RawECCs map;
    std::array<uint64_t, 3> counts{};
};

/// A placement as filing takes it: the permutations, and where the circuit's surface gates in the class's frame
/// start in the batch's `surfaces` (front ones, then back ones).
struct FilingPlacement {
    Permut32 front;
    Permut32 back;
    uint32_t surfaces;
    uint16_t nfront;
    uint16_t nback;
};

/// Candidates of one breadth-first level (an entry of the level extended by one instruction, evaluated), in the
/// order the search files them, with everything filing needs that does not depend on the map: keys, placements and
/// surface gates. A candidate's tag is its place in that order: entry index * instruction count + instruction index.
struct CandidateBatch {
    std::vector<uint64_t> tags;
    std::vector<uint64_t> keys;
    /// Candidate c's placements are [placement_end[c - 1], placement_end[c]).
    std::vector<uint32_t> placement_end;
    std::vector<FilingPlacement> placements;
    std::vector<Instr32> surfaces;

    size_t size() const { return keys.size(); }
    void clear();
    /// Appends candidate c of `from` with its placements and surface gates.
    void append(const CandidateBatch &from, size_t c);
    /// The batch as bytes (its arrays, little-endian, each behind its length), for another process.
    std::vector<uint8_t> to_bytes() const;
    /// The batch that to_bytes wrote; fails with "Malformed candidate batch" on anything else.
    static CandidateBatch from_bytes(std::span<const uint8_t> bytes);
};

/// One shard of a breadth-first search spread over processes. A level is a map (`expand`: slices of the level's
/// entries extended and evaluated, the candidates split by owner shard), a shuffle (each candidate to the shard that
/// owns its key, the key modulo the shard count) and a reduce (`file`: every shard files its candidates in tag
/// order, exactly as the single-process search files them). The classes a shard creates, in tag order over all
/// shards, are the next level's entries. The single-process search is the same with one shard.
class SearchShard {
  public:
    /// Shard `index` of `count` of the search of evaluator over instrs up to max_size instructions.
    SearchShard(const Evaluator &evaluator, std::vector<Instr32> instrs, uint32_t max_size, uint32_t index,
                uint32_t count);

    /// Moves to the next level, whose entries are given by their tags in the current one, ascending.
    void advance(std::span<const uint64_t> tags);
    /// Files a batch of candidates of the current level whose keys this shard owns, after every batch filed before
    /// in this level in tag order; appends to new_tags the tags of the classes it creates that are extended further.
    /// Returns the placements offered.
    uint64_t file(const CandidateBatch &batch, std::vector<uint64_t> &new_tags);

    /// The map step: evaluates every extension of `entries` entries given as rows of `length` instruction indices
    /// (entry first + i is row i) and splits the candidates by owner among count shards, each batch in tag order.
    static std::vector<CandidateBatch> expand(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                              std::span<const uint32_t> rows, size_t entries, uint32_t length,
                                              uint64_t first, uint32_t count);
    /// Merges sets each sorted in ECC order (postcard bytes of `ECCs`) into one sorted set on nqubits qubits.
    static ECCs merge(std::span<const std::span<const uint8_t>> parts, uint32_t nqubits);

    const RawECCs &map() const { return map_; }
    /// The number of instructions of the current level's entries.
    uint32_t depth() const { return depth_; }
    size_t entries() const { return level_.size(); }

  private:
    RawECCs map_;
    std::vector<Instr32> instrs_;
    uint32_t max_size_;
    uint32_t index_;
    uint32_t count_;
    uint32_t depth_ = 0;
    /// The current level's entries (representatives' instruction lists), and the tag after the last one filed.
    std::vector<AliasList> level_;
    uint64_t next_tag_ = 0;
};

/// The equivalence left after removing from both circuits the surface gates they share, front and back:
/// (kept instructions of c1, kept instructions of c2, instructions removed from each).
std::tuple<std::vector<Instr32>, std::vector<Instr32>, size_t> reduce_equivalence(const Circ &c1, const Circ &c2);

}  // namespace morvane
