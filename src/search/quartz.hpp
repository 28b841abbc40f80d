#pragma once

// ECC sets as the Quartz optimizer's JSON documents: [[[0],[0]], {key: [circuit, ...], ...}], each circuit
// [[qubits, gates], [[name, ["Q<k>", ...], ["Q<k>", ...]], ...]].

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "search/ecc.hpp"
#include "utils/postcard.hpp"

namespace morvane {

/// A Quartz document that cannot be read: what() is the whole message, "Failed to read Quartz JSON: " followed by
/// where (entry key, circuit, gate) and what is wrong, and the line and column.
class QuartzFormatError : public std::runtime_error {
  public:
    explicit QuartzFormatError(const std::string &message) : std::runtime_error(message) {}
};

/// One entry of a Quartz document: its key ("{class:x}_{n}"), the class it writes and the circuit whose
/// permutation the entry's circuits are written relative to.
struct QuartzEntry {
    std::string key;
    uint32_t ecc = 0;
    uint32_t reference = 0;
};

/// The entries of the document of eccs, in byte order of their keys; fails on an invalid permutation word. With
/// swaps, each class of two or more circuits gives one entry per distinct permutation, all its circuits written
/// relative to that one (swap gates realise the difference); without, one entry per permutation that two or more
/// circuits share, holding just those circuits.
std::vector<QuartzEntry> quartz_entries(const ECCs &eccs, bool swaps);

/// The circuits of one entry as they are written: relative to the reference circuit, with swap gates when swaps.
std::vector<std::vector<Instr32>> quartz_entry_circuits(const ECC &ecc, uint32_t reference, bool swaps);

/// Streams the compact UTF-8 document of the entries to sink, in chunks of about 1 MiB.
void write_quartz(const ECCs &eccs, std::span<const QuartzEntry> entries, bool swaps, const ByteSink &sink);

/// Writes the document of eccs to the file at path, replacing it only once the whole document is on disk (the
/// file is not touched when a permutation word is invalid). File failures are PostcardErrors (Create, Write).
void dump_quartz(const std::string &path, const ECCs &eccs, bool swaps);

/// Reads a Quartz document: each entry becomes a class, its circuits in entry order, gates looked up by display
/// name (never added), a run of swap gates that ends a circuit folded into its permutation. nqubits, 1 to 8, is
/// the qubit count of the set; without it, the largest count that a circuit declares (1 for a document without
/// entries). Anything else throws QuartzFormatError; no count in the document sizes an allocation.
ECCs read_quartz(const PostcardReader::Source &source, std::optional<uint32_t> nqubits);

/// read_quartz of the file at path; a file that cannot be opened is a PostcardError(Open).
ECCs load_quartz(const std::string &path, std::optional<uint32_t> nqubits);

/// s as a JSON string, quotes included: `"` and `\` escaped, control characters as \b, \f, \n, \r, \t or \u00xx,
/// everything else (non-ASCII UTF-8 included) as it is.
void append_json_string(std::string &out, std::string_view s);

}  // namespace morvane
