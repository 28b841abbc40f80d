/*
 * Writes sets of equivalent circuits as Quartz JSON and reads such documents back. Writing first
 * selects entries, each an ECC index with a reference circuit, and then rebuilds each entry's
 * circuits relative to the reference's permutation while streaming text to a sink in large chunks.
 * Reading pulls bytes through a fixed buffer into a parser for exactly this shape, whose failures
 * carry a line, a column and the entry, circuit and gate being read. Swaps that end a circuit are
 * folded into its permutation, which is cut to the final qubit count only once the whole document
 * has been read.
 */
#include "search/quartz.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <unordered_set>
#include <utility>

#include "circ/gate.hpp"
#include "utils/interrupt.hpp"

namespace morvane {

// Bytes from 0x80 up are copied as they are, so UTF-8 text stays UTF-8. The cast to unsigned char
// matters for that: where char is signed, such bytes would be negative and pass the test for
// control characters below 0x20.
void append_json_string(std::string &out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// ---- writing --------------------------------------------------------------------------------------------------

std::vector<QuartzEntry> quartz_entries(const ECCs &eccs, bool swaps) {
    std::vector<QuartzEntry> entries;
    // Marks circuits whose permutation an earlier circuit of the same ECC already stands for, so
    // each distinct permutation is considered once.
    std::vector<bool> covered;
    for (size_t k = 0; k < eccs.eccs.size(); ++k) {
        const auto &circuits = eccs.eccs[k].circuits;
        // A lone circuit states no equivalence, so its ECC yields no entry. Its index k is still
        // used up, which keeps k in the keys equal to the position in eccs.
        if (circuits.size() < 2)
            continue;
        poll();
        // Every permutation is checked before the first inverse or product is taken from it below.
        for (const Circ &c : circuits)
            check_permutation_word(c.perm);
        covered.assign(circuits.size(), false);
        // Counts the entries produced for this ECC, not the circuits looked at, so the key
        // suffixes run 0, 1, 2 without gaps even when a permutation is skipped.
        size_t j = 0;
        for (size_t i = 0; i < circuits.size(); ++i) {
            if (covered[i])
                continue;
            const Permut32 u = circuits[i].perm.inverse();
            size_t sharing = 0;
            // The scan starts at i itself, so sharing is at least 1. For permutations A, B, A the
            // first round covers circuits 0 and 2 with sharing 2, and the second covers circuit 1
            // with sharing 1, which gives an entry only with swaps.
            for (size_t m = i; m < circuits.size(); ++m)
                if ((u * circuits[m].perm).is_identity()) {
                    covered[m] = true;
                    ++sharing;
                }
            // Without swaps a circuit alone with its permutation says nothing.
            if (!swaps && sharing < 2)
                continue;
            char key[40];
            // The ECC index is in hexadecimal and the suffix in decimal: the second entry of ECC
            // 26 gets the key 1a_1. Even 64-bit values need at most 16 + 1 + 20 characters and the
            // terminator, which fits in 40.
            std::snprintf(key, sizeof key, "%zx_%zu", k, j++);
            entries.push_back(QuartzEntry{key, uint32_t(k), uint32_t(i)});
        }
    }
    // Sorting a large set's keys takes a while on a slow machine: Ctrl-C is polled for every few thousand
    // comparisons (an interrupted sort leaves `entries` unordered, and it is dropped).
    uint32_t compared = 0;
    // Keys compare as text, so 10_0 comes before 2_0. No two keys are equal, since k or j differs,
    // and the order is therefore fully determined even though std::sort is not stable.
    std::sort(entries.begin(), entries.end(), [&](const QuartzEntry &a, const QuartzEntry &b) {
        if ((++compared & 4095) == 0)
            poll();
        return a.key < b.key;
    });
    return entries;
}

// Multiplying by the reference's inverse makes the reference's own leftover permutation the
// identity, so circuits that share it are returned bare. The others get their leftover f written
// out as swap gates, or are dropped without swaps. With permutations A, B, A and reference 0, that
// gives circuits 0 and 2 without swaps and all three with them. A reference out of range throws
// from at().
std::vector<std::vector<Instr32>> quartz_entry_circuits(const ECC &ecc, uint32_t reference, bool swaps) {
    const Permut32 u = ecc.circuits.at(reference).perm.inverse();
    std::vector<std::vector<Instr32>> out;
    for (const Circ &c : ecc.circuits) {
        const Permut32 f = u * c.perm;
        if (f.is_identity())
            out.push_back(c.instrs);
        else if (swaps)
            out.push_back(instrs_with_swaps(c.instrs, f));
    }
    return out;
}

namespace {

/// Collects the document's text and hands it on in large chunks, so the sink sees few, big writes.
class ChunkedText {
  public:
    static constexpr size_t CHUNK = size_t(1) << 20;

    // The spare 4096 bytes let the text run a little past a chunk before it is flushed without the
    // string having to grow.
    explicit ChunkedText(const ByteSink &sink) : sink_(sink) { text_.reserve(CHUNK + 4096); }

    std::string &text() { return text_; }
    void append_uint(uint64_t v) {
        char digits[24];
        // A 64-bit value has at most 20 digits, so the conversion cannot run out of room and its
        // error code is not looked at. to_chars writes no terminator, hence the append by range.
        auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        text_.append(digits, end);
    }
    /// Passes the text on once a chunk's worth has gathered.
    void maybe_flush() {
        if (text_.size() >= CHUNK)
            flush();
    }
    // An empty text makes no call to the sink. The string is cleared and not replaced, so the
    // reference that text() handed out stays usable afterwards.
    void flush() {
        if (!text_.empty())
            sink_({reinterpret_cast<const uint8_t *>(text_.data()), text_.size()});
        text_.clear();
    }

  private:
    // Held by reference: the sink must outlive this object.
    const ByteSink &sink_;
    std::string text_;
};

}  // namespace

// The entries must come from quartz_entries for the same eccs and the same swaps flag, because
// they hold only indices into eccs. An entry with one-gate circuits on qubit 0 has the form
// "0_0":[[[1,1],[["h",["Q0"],["Q0"]]]],...], where each circuit is a header of qubit and gate
// counts followed by its gates.
void write_quartz(const ECCs &eccs, std::span<const QuartzEntry> entries, bool swaps, const ByteSink &sink) {
    // Gate names as JSON strings, escaped once per gate; qubit names likewise for every byte value.
    std::vector<std::string> gate_names;
    std::array<std::string, 256> qubit_names;
    for (size_t q = 0; q < qubit_names.size(); ++q)
        qubit_names[q] = "\"Q" + std::to_string(q) + "\"";
    // Names are filled in on first use, indexed by the gate's idx. An empty string means not
    // filled yet, which is unambiguous because a filled one holds at least its two quotes. The
    // returned reference lasts until a later call resizes the vector, so it is used at once.
    auto gate_name = [&](Gate16 g) -> const std::string & {
        if (g.idx >= gate_names.size())
            gate_names.resize(size_t(g.idx) + 1);
        std::string &name = gate_names[g.idx];
        if (name.empty())
            append_json_string(name, g.display_name());
        return name;
    };

    ChunkedText out(sink);
    std::string &t = out.text();
    std::string qubits;
    // Element 0 is a fixed placeholder that the reader below skips; the brace opens the object of
    // entries.
    t += "[[[0],[0]],{";
    bool first_entry = true;
    for (const QuartzEntry &entry : entries) {
        // The sink polls for Ctrl-C once a chunk, which a slow machine takes a while to fill.
        poll();
        const auto circuits = quartz_entry_circuits(eccs.eccs.at(entry.ecc), entry.reference, swaps);
        // Quartz pairs every two circuits of an entry and requires them to declare the same count.
        uint32_t largest = 0;
        // The maximum runs over all circuits of the entry: if one uses qubits 0 and 1 and another
        // reaches qubit 2, both declare 3. An entry whose circuits are all empty declares 1.
        for (const auto &instrs : circuits)
            for (Instr32 i : instrs)
                largest = std::max<uint32_t>(largest, i.largest_qubit());
        if (!first_entry)
            t += ',';
        first_entry = false;
        append_json_string(t, entry.key);
        t += ":[";
        for (size_t c = 0; c < circuits.size(); ++c) {
            if (c)
                t += ',';
            t += "[[";
            out.append_uint(largest + 1);
            t += ',';
            out.append_uint(circuits[c].size());
            t += "],[";
            for (size_t g = 0; g < circuits[c].size(); ++g) {
                const Instr32 i = circuits[c][g];
                if (g)
                    t += ',';
                t += '[';
                t += gate_name(i.gate());
                // The list is built once and appended twice, as the gate's output and then its
                // input qubits. read_gate insists that the two agree.
                qubits = "[";
                const QArgs16 q = i.qargs();
                for (uint32_t s = 0; s < q.len(); ++s) {
                    if (s)
                        qubits += ',';
                    qubits += qubit_names[q.slot(s)];
                }
                qubits += ']';
                t += ',';
                t += qubits;
                t += ',';
                t += qubits;
                t += ']';
            }
            t += "]]";
        }
        t += ']';
        // Flushing happens only between entries, so a chunk may exceed CHUNK by as much as one
        // entry's text.
        out.maybe_flush();
    }
    t += "}]";
    // Hands on whatever is left below a full chunk; without this call the end of the document
    // would be lost.
    out.flush();
}

// The entries are selected before save_file_streamed is called, so a rejected permutation or an
// interrupt during selection is raised before writing begins.
void dump_quartz(const std::string &path, const ECCs &eccs, bool swaps) {
    const std::vector<QuartzEntry> entries = quartz_entries(eccs, swaps);
    save_file_streamed(path, [&](const ByteSink &sink) { write_quartz(eccs, entries, swaps, sink); });
}

// ---- reading --------------------------------------------------------------------------------------------------

namespace {

constexpr const char *PREFIX = "Failed to read Quartz JSON: ";
/// Longest entry key; keys are short labels, and they are quoted in messages.
constexpr size_t MAX_KEY = 4096;
/// Longest gate or qubit name; no gate has a longer display name.
constexpr size_t MAX_NAME = 1024;
/// Deepest nesting in element 0 of the document, which is skipped unread.
constexpr int MAX_DEPTH = 64;
/// Most bytes of a string quoted in a message.
constexpr size_t QUOTE_BYTES = 48;

/// A string quoted for a message: JSON-escaped, cut after QUOTE_BYTES bytes at a character boundary.
std::string quoted(std::string_view s) {
    if (s.size() <= QUOTE_BYTES) {
        std::string out;
        append_json_string(out, s);
        return out;
    }
    size_t cut = QUOTE_BYTES;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the byte that
    // starts it. If a three-byte character occupies bytes 46 to 48, the cut goes from 48 to 46 and
    // drops that character whole.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80)
        --cut;
    std::string out;
    append_json_string(out, s.substr(0, cut));
    // The dots go in front of the closing quote, so they appear inside the quoted text.
    out.insert(out.size() - 1, "...");
    return out;
}

// A gate name already resolved, with its qubit count, so that lookup asks Gate16 about each
// accepted name once.
struct NamedGate {
    std::string name;
    Gate16 gate;
    uint32_t nqargs;
};

/// A parser of exactly the document's shape, pulling bytes from the source through a fixed buffer.
class QuartzReader {
  public:
    // The source is kept by reference and must outlive the reader. When nqubits is given, it is
    // both a limit on what circuits may declare and the count of the result.
    QuartzReader(const PostcardReader::Source &source, std::optional<uint32_t> nqubits)
        : source_(source), buf_(std::make_unique<std::array<uint8_t, BUFFER>>()), nqubits_(nqubits) {}

    ECCs read() {
        ECCs out;
        skip_ws();
        if (peek() != '[')
            fail_found("expected the document, an array [[[0],[0]], {entries}]");
        get();
        skip_value();
        expect(',', "after element 0 of the document");
        expect('{', "for the entries");
        skip_ws();
        // The empty object is handled apart because next_item expects an item before it and the
        // loop below reads a key at once.
        if (peek() == '}') {
            get();
        } else {
            std::unordered_set<std::string> keys;
            for (;;) {
                std::string key;
                read_string(key, MAX_KEY, "entry key");
                // Set before the string is moved into the set, so that the duplicate-key failure,
                // like any failure within the entry, can name the key.
                key_ = key;
                if (!keys.insert(std::move(key)).second)
                    fail_at(token_, "the key appears twice");
                expect(':', "after the entry key");
                out.eccs.push_back(read_entry());
                key_.reset();
                if (!next_item('}', "entries"))
                    break;
            }
        }
        expect(']', "after the entries");
        skip_ws();
        if (peek() >= 0)
            fail_found("expected the end of the file after the document");

        // Known only now, since a later circuit may declare more qubits than earlier ones.
        // Declared counts 2 and 3 give 3, a requested 5 gives 5 whatever is declared, and a
        // document without entries gives 1.
        const uint32_t n = nqubits_ ? *nqubits_ : std::max<uint32_t>(largest_declared_, 1);
        for (ECC &e : out.eccs)
            for (auto &c : e.circuits) {
                // Every swap folded in lies on a qubit below n, so the entries from n on are fixed points.
                Permut32 p = Permut32::identity(n);
                for (uint32_t q = 0; q < n; ++q)
                    p.put(q, c.perm.get(q));
                c.perm = p;
            }
        out.nqubits = n;
        return out;
    }

  private:
    static constexpr size_t BUFFER = 65536;

    // -- bytes ------------------------------------------------------------------------------------------------

    int peek() {
        // Both positions start at 0, so the first call already fills the buffer. Bytes come back
        // as 0 to 255 and the end of input as -1, so the two cannot be confused.
        if (pos_ == len_ && !refill())
            return -1;
        return (*buf_)[pos_];
    }
    // At the end of input nothing is consumed, so repeated calls keep returning -1.
    int get() {
        int c = peek();
        if (c >= 0)
            ++pos_;
        return c;
    }
    // Called only when the buffer is used up. The old length is added to offset_ before it is
    // overwritten, which keeps offset() continuous across refills. A read of zero bytes means the
    // end, and eof_ keeps the source from being asked again.
    bool refill() {
        if (eof_)
            return false;
        offset_ += len_;
        pos_ = 0;
        len_ = source_(std::span<uint8_t>(buf_->data(), buf_->size()));
        if (len_ == 0)
            eof_ = true;
        return len_ > 0;
    }
    uint64_t offset() const { return offset_ + pos_; }
    /// Where the reader is, for messages.
    struct Position {
        uint64_t line, column;
    };
    // Columns count bytes from 1, so a multi-byte character advances the column by more than one.
    // With a line starting at offset 10, offset 14 is column 5.
    Position here() const { return {line_, offset() - line_start_ + 1}; }
    void skip_ws() {
        for (;;) {
            int c = peek();
            // Lines are counted only here. That is enough because an unescaped newline inside a
            // string is an error, so an accepted newline lies between tokens. The newline is not
            // consumed yet, hence the + 1 for the start of the next line.
            if (c == '\n') {
                ++line_;
                line_start_ = offset() + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++pos_;
        }
    }

    // -- failures ---------------------------------------------------------------------------------------------

    [[noreturn]] void fail(const std::string &what) const { fail_at(here(), what); }
    /// fail, pointing at an earlier position (the start of the value that is wrong).
    [[noreturn]] void fail_at(Position at, const std::string &what) const {
        // Circuit and gate are numbered from 0 and appear only while they are being read, for
        // example: entry "1a_0", circuit 0, gate 2. Outside an entry the message goes straight
        // from the prefix to the problem.
        std::string m = PREFIX;
        if (key_) {
            m += "entry " + quoted(*key_);
            if (circuit_ >= 0)
                m += ", circuit " + std::to_string(circuit_);
            if (gate_ >= 0)
                m += ", gate " + std::to_string(gate_);
            m += ": ";
        }
        m += what;
        m += " (line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ")";
        throw QuartzFormatError(m);
    }
    /// fail with what is found at the current position.
    [[noreturn]] void fail_found(const std::string &what) {
        int c = peek();
        std::string found;
        if (c < 0)
            found = "the end of the file";
        else if (c >= 0x20 && c < 0x7f)
            found = std::string("'") + char(c) + "'";
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", c);
            found = std::string("byte ") + hex;
        }
        fail(what + ", found " + found);
    }
    void expect(char c, const char *where) {
        skip_ws();
        if (peek() != c)
            fail_found(std::string("expected '") + c + "' " + where);
        ++pos_;
    }
    /// After an item of a list or object: true for ',' (another item follows), false for the closer.
    bool next_item(char closer, const char *what) {
        // After a comma the caller must read another item, so a trailing comma as in [1,] fails
        // there on the closer.
        skip_ws();
        int c = peek();
        if (c == ',') {
            ++pos_;
            return true;
        }
        if (c == closer) {
            ++pos_;
            return false;
        }
        fail_found(std::string("expected ',' or '") + closer + "' between " + what);
    }
    /// Consumes '[' and tells whether the list is empty (its ']' consumed too).
    bool open_list(const char *what) {
        // For a list with items, the position is left on the first one, ready for a do-while loop
        // driven by next_item.
        expect('[', what);
        skip_ws();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        return false;
    }

    // -- values -----------------------------------------------------------------------------------------------

    /// A JSON string into out; longer than max bytes fails, naming what it is.
    void read_string(std::string &out, size_t max, const char *what) {
        skip_ws();
        if (peek() != '"')
            fail_found(std::string("expected a string (") + what + ")");
        // Remembers the opening quote, so that checks made after the whole string is read can
        // point at its start. The next string or number overwrites it, and callers that need it
        // longer keep a copy.
        token_ = here();
        ++pos_;
        out.clear();
        for (;;) {
            int c = get();
            if (c < 0)
                fail_found("unterminated string");
            if (c == '"')
                break;
            if (c < 0x20)
                fail("control character in a string");
            if (c == '\\')
                read_escape(out);
            else
                out += char(c);
            // The limit is on decoded bytes and is tested after each character, so an endless
            // string cannot use up memory: out exceeds max by at most one encoded character.
            if (out.size() > max)
                fail(std::string(what) + " longer than " + std::to_string(max) + " bytes");
        }
        // Raw bytes were copied without a look at their encoding, so the whole string is checked
        // once it is complete.
        if (!is_valid_utf8(out))
            fail(std::string(what) + " is not valid UTF-8");
    }
    void read_escape(std::string &out) {
        // The backslash is already consumed. Any character not listed, including the end of input
        // as -1, falls to the default and fails.
        int c = get();
        switch (c) {
            case '"':
                out += '"';
                return;
            case '\\':
                out += '\\';
                return;
            case '/':
                out += '/';
                return;
            case 'b':
                out += '\b';
                return;
            case 'f':
                out += '\f';
                return;
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 't':
                out += '\t';
                return;
            case 'u':
                break;
            default:
                fail("invalid escape in a string");
        }
        uint32_t cp = read_hex4();
        // A low surrogate may only follow a high one, where the branch below consumes it, so
        // meeting it first is an error.
        if (cp >= 0xdc00 && cp < 0xe000)
            fail("unpaired surrogate escape in a string");
        if (cp >= 0xd800 && cp < 0xdc00) {
            if (get() != '\\' || get() != 'u')
                fail("unpaired surrogate escape in a string");
            uint32_t lo = read_hex4();
            if (lo < 0xdc00 || lo >= 0xe000)
                fail("unpaired surrogate escape in a string");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
        }
        // Encodes the code point in UTF-8 with one to four bytes. For 0xe9 the two-byte form
        // applies: 0xc0 | 3 is 0xc3 and 0x80 | 0x29 is 0xa9.
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xc0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += char(0xe0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3f));
            out += char(0x80 | (cp & 0x3f));
        } else {
            out += char(0xf0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3f));
            out += char(0x80 | ((cp >> 6) & 0x3f));
            out += char(0x80 | (cp & 0x3f));
        }
    }
    uint32_t read_hex4() {
        // Exactly four digits in either case are needed: 00e9 gives 233. The end of input matches
        // no digit range and fails as well.
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            int c = get();
            uint32_t d;
            if (c >= '0' && c <= '9')
                d = uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = uint32_t(c - 'A' + 10);
            else
                fail("invalid \\u escape in a string");
            v = v * 16 + d;
        }
        return v;
    }
    /// A JSON number; returns its value when it is a whole number without sign, fraction or exponent (saturated
    /// at UINT32_MAX), and nullopt for any other number.
    std::optional<uint32_t> read_number(const char *what) {
        skip_ws();
        int c = peek();
        if (c != '-' && !(c >= '0' && c <= '9'))
            fail_found(std::string("expected a number (") + what + ")");
        token_ = here();
        bool whole = true;
        if (c == '-') {
            whole = false;
            ++pos_;
        }
        c = peek();
        if (!(c >= '0' && c <= '9'))
            fail_found("expected a digit in a number");
        uint64_t v = 0;
        // A leading zero ends the integer part, as JSON demands. Of 01 only the 0 is read, and the
        // 1 then fails as an unexpected character in the caller.
        if (c == '0') {
            ++pos_;
        } else {
            while ((c = peek()) >= '0' && c <= '9') {
                // Clamping at every step keeps v * 10 + 9 far inside 64 bits however many digits
                // follow: 5000000000 becomes 4294967295.
                v = std::min<uint64_t>(v * 10 + uint64_t(c - '0'), UINT32_MAX);
                ++pos_;
            }
        }
        if (peek() == '.') {
            whole = false;
            ++pos_;
            read_digits();
        }
        c = peek();
        if (c == 'e' || c == 'E') {
            whole = false;
            ++pos_;
            c = peek();
            if (c == '+' || c == '-')
                ++pos_;
            read_digits();
        }
        // The spelling decides, not the value: 3.0, 3e0 and -0 are valid numbers but give nullopt.
        if (!whole)
            return std::nullopt;
        return uint32_t(v);
    }
    void read_digits() {
        // At least one digit is required, so 1. and 1e are rejected.
        int c = peek();
        if (!(c >= '0' && c <= '9'))
            fail_found("expected a digit in a number");
        while ((c = peek()) >= '0' && c <= '9')
            ++pos_;
    }
    void read_literal() {
        static constexpr std::string_view LITERALS[] = {"true", "false", "null"};
        int c = peek();
        // The three literals start with different letters, so the first byte settles which one is
        // meant. What follows the literal is left to the caller: in nullx the x fails there.
        for (std::string_view lit : LITERALS) {
            if (c != lit[0])
                continue;
            for (char want : lit)
                if (get() != want)
                    fail("invalid literal");
            return;
        }
        fail_found("expected a value");
    }
    /// Any JSON value, read and dropped; nesting deeper than MAX_DEPTH fails.
    void skip_value() {
        // Keeps its own stack of awaited closers in place of recursion, so nesting in the input
        // cannot exhaust the call stack. For [[0],[0]] depth climbs to 2, drops to 1 at the first
        // inner closer, climbs again after the comma and reaches 0 at the last bracket.
        std::array<char, MAX_DEPTH> closers;
        int depth = 0;
        std::string scratch;
        for (;;) {
            // At the start of a value.
            skip_ws();
            int c = peek();
            bool opened = false;
            if (c == '[' || c == '{') {
                // Tested before the push, so closers is never written past its end.
                if (depth == MAX_DEPTH)
                    fail("element 0 of the document is nested more than " + std::to_string(MAX_DEPTH) + " deep");
                ++pos_;
                closers[depth++] = c == '[' ? ']' : '}';
                skip_ws();
                // An empty container is a complete value at once and goes on to the closing loop
                // below.
                if (peek() == closers[depth - 1]) {
                    ++pos_;
                    --depth;
                } else {
                    opened = true;
                    if (closers[depth - 1] == '}') {
                        // In an object the key and colon are consumed here, so the outer loop
                        // always resumes at the start of a value.
                        read_string(scratch, MAX_KEY, "object key");
                        expect(':', "after an object key");
                    }
                }
            } else if (c == '"') {
                read_string(scratch, MAX_KEY, "string");
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                read_number("a value");
            } else {
                read_literal();
            }
            if (opened)
                continue;
            // After a complete value: close as many containers as end here.
            for (;;) {
                if (depth == 0)
                    return;
                const char closer = closers[depth - 1];
                // A container that closes is itself a complete value of the one around it, so the
                // loop checks that one next. After a comma the break returns to the outer loop for
                // the next value.
                if (!next_item(closer, closer == ']' ? "array items" : "object members")) {
                    --depth;
                    continue;
                }
                if (closer == '}') {
                    read_string(scratch, MAX_KEY, "object key");
                    expect(':', "after an object key");
                }
                break;
            }
        }
    }

    // -- the document -----------------------------------------------------------------------------------------

    ECC read_entry() {
        ECC ecc;
        // An entry without circuits is an error, while one with a single circuit is accepted.
        if (open_list("for the entry, an array of circuits"))
            fail("the entry holds no circuits");
        circuit_ = 0;
        do {
            ecc.circuits.push_back(read_circuit());
            ++circuit_;
        } while (next_item(']', "circuits"));
        // Back to -1, so that a later failure in the same entry no longer names a circuit.
        circuit_ = -1;
        return ecc;
    }

    Circ read_circuit() {
        expect('[', "for the circuit, [[qubits, gates], [gate, ...]]");
        expect('[', "for the circuit's header [qubits, gates]");
        const std::optional<uint32_t> declared = read_number("the circuit's qubit count");
        if (!declared || *declared < 1 || *declared > Permut32::MAX_LEN)
            fail_at(token_, "the circuit's qubit count must be a whole number from 1 to 8");
        if (nqubits_ && *declared > *nqubits_)
            fail_at(token_, "the circuit declares " + std::to_string(*declared) + " qubits, more than the " +
                                std::to_string(*nqubits_) + " asked for");
        // Feeds the result's qubit count in read() when the caller gave none.
        largest_declared_ = std::max(largest_declared_, *declared);
        expect(',', "in the circuit's header");
        const std::optional<uint32_t> declared_gates = read_number("the circuit's gate count");
        // Copied because the strings of the gates overwrite token_, and a wrong count is noticed
        // only after all gates are read.
        const Position gates_at = token_;
        if (!declared_gates)
            fail_at(gates_at, "the circuit's gate count must be a whole number");
        expect(']', "after the circuit's header");
        expect(',', "after the circuit's header");

        std::vector<Instr32> instrs;
        if (!open_list("for the circuit's gates")) {
            gate_ = 0;
            do {
                instrs.push_back(read_gate(*declared));
                ++gate_;
            } while (next_item(']', "gates"));
            gate_ = -1;
        }
        expect(']', "after the circuit's gates");
        // Counted before the swaps that end the circuit are folded into its permutation, as the writer counts them.
        if (*declared_gates != instrs.size())
            fail_at(gates_at, "the circuit declares " + std::to_string(*declared_gates) + " gate" +
                                  (*declared_gates == 1 ? "" : "s") + " but lists " + std::to_string(instrs.size()));
        return fold_trailing_swaps(std::move(instrs));
    }

    Instr32 read_gate(uint32_t declared) {
        expect('[', "for the gate, [name, qubits, qubits]");
        const Position start = here();
        read_string(name_, MAX_NAME, "gate name");
        // Saved before the qubit names replace token_. The name itself survives because qubits are
        // read into qubit_.
        const Position name_at = token_;
        expect(',', "after the gate name");
        std::array<uint8_t, 2> outputs, inputs;
        const uint32_t n_out = read_qubits(declared, outputs);
        expect(',', "after the gate's output qubits");
        const uint32_t n_in = read_qubits(declared, inputs);
        expect(']', "after the gate's input qubits");
        // The gate is looked up last, so that a parameterized gate is reported as such whatever its name.
        const NamedGate &gate = lookup(name_, name_at);
        // The lengths are compared first, so std::equal looks only at slots that both lists have
        // filled. Order counts: outputs Q0, Q1 do not match inputs Q1, Q0.
        if (n_out != n_in || !std::equal(outputs.begin(), outputs.begin() + n_out, inputs.begin()))
            fail_at(start, "the gate's output qubits differ from its input qubits");
        if (n_out != gate.nqargs)
            fail_at(start, "gate " + quoted(gate.name) + " takes " + std::to_string(gate.nqargs) + " qubit" +
                               (gate.nqargs == 1 ? "" : "s") + ", found " + std::to_string(n_out));
        if (n_out == 2 && outputs[0] == outputs[1])
            fail_at(start, "gate " + quoted(gate.name) + " names qubit Q" + std::to_string(outputs[0]) + " twice");
        return Instr32(gate.gate, QArgs16::from_slice(std::span<const uint8_t>(outputs.data(), n_out)));
    }

    /// A list of at most two qubit names into out; returns how many.
    uint32_t read_qubits(uint32_t declared, std::array<uint8_t, 2> &out) {
        // An empty list is left for read_gate, which compares the length with what the gate takes.
        if (open_list("for the gate's qubits"))
            return 0;
        uint32_t n = 0;
        do {
            read_string(qubit_, MAX_NAME, "qubit name");
            if (!qubit_.empty() && qubit_[0] == 'P')
                fail_at(token_,
                        "parameter argument " + quoted(qubit_) + ": gates with parameter arguments cannot be read");
            const uint32_t q = qubit_index(qubit_);
            // This limit comes before the declared count, so Q9 in a 3-qubit circuit is reported
            // as unsupported and Q5 as undeclared.
            if (q >= Permut32::MAX_LEN)
                fail_at(token_, "qubit " + quoted(qubit_) + " is beyond the 8 qubits supported");
            if (q >= declared)
                fail_at(token_, "qubit " + quoted(qubit_) + " is at or beyond the circuit's declared count of " +
                                    std::to_string(declared));
            // Tested before the store, so a third qubit fails without writing past the array.
            if (n == out.size())
                fail_at(token_, "the gate lists more than 2 qubits; at most 2 are supported");
            out[n++] = uint8_t(q);
        } while (next_item(']', "qubits"));
        return n;
    }

    /// k of a name "Q<k>" (k decimal, no leading zeros); fails for any other name.
    uint32_t qubit_index(const std::string &name) {
        // At most three digits get through, so the conversion below cannot overflow. Q0 and Q12
        // are accepted as names, with the range left to read_qubits, while Q, Q01 and Q1000 are
        // not.
        const bool digits = name.size() >= 2 && name.size() <= 4 && name[0] == 'Q' &&
                            std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || (name[1] == '0' && name.size() > 2))
            fail_at(token_, "expected a qubit name Q<k>, found " + quoted(name));
        return uint32_t(std::stoul(name.substr(1)));
    }

    const NamedGate &lookup(const std::string &name, Position at) {
        // The returned reference is valid until a later call adds a gate, since push_back may move
        // the elements. read_gate is done with it before the next lookup.
        for (const NamedGate &g : gates_)
            if (g.name == name)
                return g;
        std::optional<Gate16> g = Gate16::from_name(name);
        if (!g)
            fail_at(at, "unknown gate " + quoted(name));
        const uint32_t nqargs = g->nqargs();
        if (nqargs > 2)
            fail_at(at,
                    "gate " + quoted(name) + " acts on " + std::to_string(nqargs) + " qubits; at most 2 are supported");
        gates_.push_back(NamedGate{name, *g, nqargs});
        return gates_.back();
    }

    /// The circuit with the swap gates that end it taken off and made its permutation, on all 8 qubits for now.
    Circ fold_trailing_swaps(std::vector<Instr32> instrs) {
        const Gate16 swap = gates::SWAP();
        auto start = instrs.end();
        // Walks back over the unbroken run of swaps at the end. In the gates H, SWAP, H, SWAP,
        // SWAP only the last two are folded; the earlier swap stays an instruction.
        while (start != instrs.begin() && (start - 1)->gate() == swap)
            --start;
        // The run is copied out before the erase removes it. The permutation has the full 8
        // entries because the final qubit count is unknown until read() has seen every circuit.
        const Circ swaps{std::vector<Instr32>(start, instrs.end()), Permut32::identity(Permut32::MAX_LEN)};
        instrs.erase(start, instrs.end());
        return Circ{std::move(instrs), swaps.remove_swaps().perm};
    }

    const PostcardReader::Source &source_;
    std::unique_ptr<std::array<uint8_t, BUFFER>> buf_;
    // pos_ never passes len_, and the two are equal when the buffer is used up. offset_ counts the
    // bytes that came before the current buffer.
    size_t pos_ = 0, len_ = 0;
    uint64_t offset_ = 0;
    bool eof_ = false;
    uint64_t line_ = 1, line_start_ = 0;

    std::optional<uint32_t> nqubits_;
    uint32_t largest_declared_ = 0;
    std::vector<NamedGate> gates_;
    std::string name_, qubit_;

    // Holds a key only from the moment it is read until its entry is complete; fail_at uses it to
    // decide whether to name an entry.
    std::optional<std::string> key_;
    Position token_{1, 1};  // start of the last string or number read
    int64_t circuit_ = -1, gate_ = -1;
};

}  // namespace

ECCs read_quartz(const PostcardReader::Source &source, std::optional<uint32_t> nqubits) {
    // A bad count is refused before anything is read from the source.
    if (nqubits && (*nqubits < 1 || *nqubits > Permut32::MAX_LEN))
        fail("A Quartz ECC set has 1 to 8 qubits");
    return QuartzReader(source, nqubits).read();
}

ECCs load_quartz(const std::string &path, std::optional<uint32_t> nqubits) {
    // The callback's result leaves through this optional, which is empty until the document has
    // been parsed. A parse failure throws out of the callback, so the dereference below is not
    // reached.
    std::optional<ECCs> out;
    load_file(path, [&](const PostcardReader::Source &source) { out.emplace(read_quartz(source, nqubits)); });
    return std::move(*out);
}

}  // namespace morvane
