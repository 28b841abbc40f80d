/*
 * Holds the postcard reader and writer to exact bytes, to fixed error messages and to their
 * behaviour on files. In-memory tests encode through `encoded` or `to_postcard_bytes` and decode
 * from a byte vector, with `read_error` turning a failed decode into its message. File tests work
 * in a `TempDir`, whose listing also shows whether a save left a temporary file behind. The
 * example circuits serve as a common fixture for the byte, truncation and mutation tests.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "check.hpp"
#include "circ/instr.hpp"
#include "utils/postcard.hpp"

using namespace morvane;
using morvane::testing::CheckFailed;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using InstrList = std::vector<Instr32>;
using CircPair = std::pair<InstrList, Permut32>;  // the Circ layout, until Circ exists

std::string hex(const Bytes &b) {
    std::string s;
    // Room for a blank, two hex digits and the closing NUL.
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, s.empty() ? "%02X" : " %02X", x);
        s += buf;
    }
    return s;
}

// Runs f on a writer whose sink appends each chunk to a vector. The sink returns true to say that
// it took the chunk; false would make the writer throw.
template <class F>
Bytes encoded(F &&f) {
    Bytes out;
    PostcardWriter w([&](std::span<const uint8_t> c) {
        out.insert(out.end(), c.begin(), c.end());
        return true;
    });
    f(w);
    // The writer holds bytes back until its buffer fills, so a short value reaches the vector only
    // through this flush.
    w.flush();
    return out;
}

/// The PostcardError thrown by f; fails the check when f throws nothing.
template <class F>
PostcardError postcard_error(F &&f) {
    try {
        f();
    } catch (const PostcardError &e) {
        return e;
    }
    // Stands after the try block, so it is reached only when f returned normally. Exceptions of
    // other types pass through to the test.
    throw CheckFailed{"expected a PostcardError"};
}

// The message of the PostcardError that decode raises on these bytes. Decoding without an error
// fails the check, so callers need not test for success themselves.
std::string read_error(const Bytes &bytes, const std::function<void(PostcardReader &)> &decode) {
    return postcard_error([&] {
               PostcardReader r(bytes);
               decode(r);
           })
        .what();
}

const std::string END = std::string("Failed to read postcard data: ") + postcard_reason::END_OF_BUFFER;
const std::string VARINT = std::string("Failed to read postcard data: ") + postcard_reason::BAD_VARINT;

// Leaving out q1 gives a one-qubit instruction; the NONE marker still takes a byte in the
// encoding, FF.
Instr32 I(const char *gate, uint8_t q0, uint8_t q1 = QArgs16::NONE) { return {Gate16::named(gate), {q0, q1}}; }

/// The documented example file: one class with [h(0)] and [x(1), z(1)], identity permutations, nqubits 2.
const std::vector<std::vector<CircPair>> EXAMPLE_CLASSES = {
    {{{I("h", 0)}, Permut32::identity(2)}, {{I("x", 1), I("z", 1)}, Permut32::identity(2)}}};

// The qubit count directly follows the classes, with no header or separator between the two, so
// readers must ask for both in this order.
Bytes example_bytes() {
    return encoded([](PostcardWriter &w) {
        w.write(EXAMPLE_CLASSES);
        w.write_u64(2);
    });
}

/// A folder under /tmp removed with its contents at scope exit.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so it needs a mutable string and
        // the path is taken from it afterwards.
        std::string t = (fs::temp_directory_path() / "morvane-postcard-XXXXXX").string();
        if (!::mkdtemp(t.data()))
            throw CheckFailed{"mkdtemp failed"};
        path = t;
    }
    ~TempDir() {
        // The overload with an error code does not report removal errors by throwing, which in a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string &name) const { return (path / name).string(); }
    // Names directly inside the folder, not those in subfolders. They pass through a set because a
    // directory iterator has no fixed order, and the tests compare against sorted lists.
    std::vector<std::string> listing() const {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(path))
            names.insert(e.path().filename().string());
        return {names.begin(), names.end()};
    }
};

// A file that cannot be opened gives an empty vector, just like an empty file, so tests that care
// about the difference also look at the listing.
Bytes file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream closes at scope exit, so the content is in place for whatever opens the path next.
void put_file(const std::string &path, const Bytes &b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

/// An instruction list of n instructions, encoded in 4n + a few bytes.
InstrList long_list(size_t n) { return InstrList(n, I("h", 0)); }

/// Counts the largest single allocation, to show that a claimed count is never reserved.
size_t LARGEST_ALLOCATION = 0;
template <class T>
struct CountingAlloc {
    using value_type = T;
    // Declaring the converting constructor below suppresses the implicit default one, which
    // containers need to create their allocator.
    CountingAlloc() = default;
    template <class U>
    CountingAlloc(const CountingAlloc<U> &) {}
    T *allocate(size_t n) {
        // Measured in bytes, so the limit it is compared with has to be multiplied by the item
        // size.
        LARGEST_ALLOCATION = std::max(LARGEST_ALLOCATION, n * sizeof(T));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, size_t n) { std::allocator<T>().deallocate(p, n); }
    // The allocator has no state of its own: memory obtained through one instance may be released
    // through another, which lets containers hand over storage when moved.
    bool operator==(const CountingAlloc &) const { return true; }
};

}  // namespace

// ---- documented byte sequences -------------------------------------------------------------------------------

TEST(postcard, worked_example_bytes) {
    // The permutation word 0x02000008 as a varint, low seven bits first: 08 with the continuation
    // bit is 88, two empty groups give 80 80, and the remaining 0x02000008 >> 21 = 16 is 10.
    const std::string P = "88 80 80 10";
    // Reads as one class of two circuits; one instruction "h" on qubit 0; its permutation; two
    // instructions "x" and "z" on qubit 1; their permutation; and two qubits. Each list and string
    // is preceded by its count.
    CHECK_EQ(hex(example_bytes()), "01 02 01 01 68 00 FF " + P + " 02 01 78 01 FF 01 7A 01 FF " + P + " 02");
}

TEST(postcard, worked_example_round_trip) {
    Bytes b = example_bytes();
    PostcardReader r(b);
    CHECK(r.read<std::vector<std::vector<CircPair>>>() == EXAMPLE_CLASSES);
    // Continues on the same reader, which stands right behind the classes.
    CHECK_EQ(r.read_u64_as_u32(), 2u);
}

TEST(postcard, quoted_byte_sequences) {
    CHECK_EQ(hex(to_postcard_bytes(Permut32::identity(2))), "88 80 80 10");
    CHECK_EQ(Permut32::identity(2).raw, 33554440u);
    CHECK_EQ(hex(to_postcard_bytes(Gate16::named("h"))), "01 68");
    CHECK_EQ(hex(to_postcard_bytes(QArgs16(0, QArgs16::NONE))), "00 FF");
    CHECK_EQ(hex(to_postcard_bytes(I("cx", 0, 1))), "02 63 78 00 01");
    // 200 does not fit in seven bits: its low group 48 gets the continuation bit and becomes C8,
    // and the rest is 01. The width of the integer leaves no trace in the bytes.
    CHECK_EQ(hex(encoded([](PostcardWriter &w) { w.write_u64(200); })), "C8 01");
    CHECK_EQ(hex(encoded([](PostcardWriter &w) { w.write_u32(200); })), "C8 01");
    // An ECCs with no classes and nqubits 3; a circuit with no instructions.
    CHECK_EQ(hex(encoded([](PostcardWriter &w) {
                 w.write(std::vector<std::vector<CircPair>>{});
                 w.write_u64(3);
             })),
             "00 03");
    CHECK_EQ(hex(to_postcard_bytes(CircPair{{}, Permut32()})), "00 00");
    // Length 1 sits in bit 24, so the word is 0x01000000: three empty groups, then 8. The empty
    // permutation above is the word 0 and takes one byte.
    CHECK_EQ(hex(to_postcard_bytes(CircPair{{}, Permut32::identity(1)})), "00 80 80 80 08");
}

TEST(postcard, parameterized_gate_uses_full_display_text) {
    Gate16 rz = Gate16::named("rz(pi/3)");
    Bytes b = to_postcard_bytes(rz);
    // One length byte and the eight characters of the text.
    CHECK_EQ(b.size(), 9u);
    CHECK_EQ(b[0], 8);
    CHECK_EQ(std::string(b.begin() + 1, b.end()), "rz(pi/3)");
    CHECK(from_postcard_bytes<Gate16>(b) == rz);
}

TEST(postcard, every_builtin_gate_round_trips) {
    // Only the gate's text is stored, so this also shows that the text of each handle from 0 to 22
    // leads back to that same handle.
    for (uint16_t i = 0; i < 23; ++i) {
        Instr32 in(Gate16(i), QArgs16(uint8_t(i % 8), QArgs16::NONE));
        CHECK(from_postcard_bytes<Instr32>(to_postcard_bytes(in)) == in);
    }
}

// ---- integers -------------------------------------------------------------------------------------------------

TEST(postcard, varint_round_trips_at_every_width_boundary) {
    for (int bits = 0; bits <= 64; ++bits) {
        // Shifting a 64-bit value by 64 is undefined, so the last round starts from 0, where base
        // - 1 wraps to the largest 64-bit value.
        uint64_t base = bits == 64 ? 0 : (uint64_t(1) << bits);
        for (uint64_t v : {base - 1, base, base + 1}) {
            Bytes b = encoded([&](PostcardWriter &w) { w.write_u64(v); });
            // Seven payload bits per byte: 64 bits need at most ten bytes, and 32 bits at most
            // five.
            CHECK(b.size() <= 10);
            PostcardReader r(b);
            CHECK_EQ(r.read_u64(), v);
            if (v <= UINT32_MAX) {
                CHECK(b == encoded([&](PostcardWriter &w) { w.write_u32(uint32_t(v)); }));
                CHECK(b.size() <= 5);
                CHECK_EQ(from_postcard_bytes<uint32_t>(b), uint32_t(v));
            }
            if (v <= UINT16_MAX)
                CHECK_EQ(from_postcard_bytes<uint16_t>(b), uint16_t(v));
        }
    }
}

TEST(postcard, varint_limits) {
    auto u16 = [](PostcardReader &r) { r.read_u16(); };
    auto u32 = [](PostcardReader &r) { r.read_u32(); };
    auto u64 = [](PostcardReader &r) { r.read_u64(); };
    // Two full groups hold 14 of the 16 bits, which leaves two for the third byte: 03 is its
    // largest value. 04 would set bit 16, and 83 asks for a fourth byte, which is refused even
    // though that byte adds nothing.
    CHECK_EQ(from_postcard_bytes<uint16_t>(Bytes{0xFF, 0xFF, 0x03}), 0xFFFF);
    CHECK_EQ(read_error({0xFF, 0xFF, 0x04}, u16), VARINT);
    CHECK_EQ(read_error({0xFF, 0xFF, 0x83, 0x00}, u16), VARINT);
    CHECK_EQ(from_postcard_bytes<uint32_t>(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 0xFFFFFFFFu);
    // Four groups hold 28 bits, so the fifth byte may carry only four more, up to 0F.
    CHECK_EQ(read_error({0xFF, 0xFF, 0xFF, 0xFF, 0x10}, u32), VARINT);
    CHECK_EQ(read_error({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, u32), VARINT);
    // Nine groups make 63 bits; the tenth byte has room for a single one.
    Bytes max64(9, 0xFF);
    max64.push_back(0x01);
    CHECK_EQ(from_postcard_bytes<uint64_t>(max64), UINT64_MAX);
    max64.back() = 0x02;
    CHECK_EQ(read_error(max64, u64), VARINT);
    Bytes long64(10, 0x80);
    long64.push_back(0x00);
    CHECK_EQ(read_error(long64, u64), VARINT);
    // Non-minimal encodings inside the width are accepted, as by the reference decoder.
    CHECK_EQ(from_postcard_bytes<uint32_t>(Bytes{0x80, 0x00}), 0u);
    // A count or length is 32-bit even where a 64-bit value would fit.
    CHECK_EQ(read_error({0x80, 0x80, 0x80, 0x80, 0x10}, [](PostcardReader &r) { r.read<InstrList>(); }), VARINT);
    // A 64-bit nqubits above 32 bits is well formed but does not fit.
    CHECK_EQ(read_error({0x80, 0x80, 0x80, 0x80, 0x10}, [](PostcardReader &r) { r.read_u64_as_u32(); }),
             std::string("Failed to read postcard data: ") + postcard_reason::GENERIC);
    // A continuation bit with nothing behind it counts as input cut short, not as a malformed
    // number.
    CHECK_EQ(read_error({0x80}, u32), END);
    CHECK_EQ(read_error({}, [](PostcardReader &r) { r.read_byte(); }), END);
}

TEST(postcard, permutation_words_are_taken_as_stored) {
    // Decoding keeps the word bit for bit, even when its length field exceeds eight or bits
    // outside the layout are set.
    for (uint32_t raw : {0u, 1u, 0x0F000000u, 0xFFFFFFFFu}) {
        Permut32 p = from_postcard_bytes<Permut32>(to_postcard_bytes(Permut32(raw)));
        CHECK_EQ(p.raw, raw);
        (void)p.to_string();  // an unvalidated length field of up to 15 must not misbehave
        (void)p.inverse();
        (void)p.is_identity();
    }
}

// ---- strings --------------------------------------------------------------------------------------------------

TEST(postcard, strings) {
    auto str = [](PostcardReader &r) { r.read_str(); };
    // Covers UTF-8 sequences of two, one, three and four bytes, in that order.
    std::string utf8 = "\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x98\x80";  // é t € 😀
    CHECK_EQ(from_postcard_bytes<std::string>(to_postcard_bytes(utf8)), utf8);
    const std::string BAD = std::string("Failed to read postcard data: ") + postcard_reason::BAD_UTF8;
    // In order: a wrong continuation byte, an overlong NUL, a surrogate, a code point above
    // U+10FFFF, a byte that UTF-8 never uses, a stray continuation byte, an overlong slash, and a
    // sequence that the string's end cuts off.
    for (Bytes bad : {Bytes{0x02, 0xC3, 0x28}, Bytes{0x02, 0xC0, 0x80}, Bytes{0x03, 0xED, 0xA0, 0x80},
                      Bytes{0x04, 0xF4, 0x90, 0x80, 0x80}, Bytes{0x01, 0xFF}, Bytes{0x01, 0x80},
                      Bytes{0x03, 0xE0, 0x80, 0xAF}, Bytes{0x02, 0xE2, 0x82}})
        CHECK_EQ(read_error(bad, str), BAD);
    CHECK_EQ(read_error({0x03, 0x61}, str), END);  // a string cut short
}

TEST(postcard, string_longer_than_scratch_area_is_end_of_buffer) {
    std::string at_limit(PostcardReader::MAX_STRING, 'a');
    CHECK_EQ(from_postcard_bytes<std::string>(to_postcard_bytes(at_limit)), at_limit);
    Bytes over = to_postcard_bytes(std::string(PostcardReader::MAX_STRING + 1, 'a'));
    // All the bytes are there; it is the size limit alone that brings about the end-of-buffer
    // error.
    CHECK_EQ(read_error(over, [](PostcardReader &r) { r.read_str(); }), END);
    // A claimed length of 2^32 - 1 fails at once, without reading or reserving it.
    CHECK_EQ(read_error({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x61}, [](PostcardReader &r) { r.read_str(); }), END);
}

// ---- gates ----------------------------------------------------------------------------------------------------

TEST(postcard, unknown_gate_text_is_an_internal_failure) {
    // Failed lookups must not add gates to the table, so its size is compared again after them.
    size_t rows = gate_count();
    // A gate is encoded as its text, so an encoded string can stand in for a gate, including one
    // that does not exist.
    auto gate_of = [](std::string text) { return from_postcard_bytes<Gate16>(to_postcard_bytes(text)); };
    CHECK_FAILS(gate_of("rz"), "Failed to deserialize Gate16 from rz");
    CHECK_FAILS(gate_of("H"), "Failed to deserialize Gate16 from H");
    CHECK_FAILS(gate_of(""), "Failed to deserialize Gate16 from ");
    CHECK_FAILS(gate_of("\xC3\xA9"), "Failed to deserialize Gate16 from \xC3\xA9");
    CHECK_EQ(gate_count(), rows);
    // A lookup that failed once succeeds from then on when nothing was cached for it; hits are cached.
    CHECK(gate_of("h") == Gate16::named("h"));
    CHECK(gate_of("h") == Gate16::named("h"));
}

TEST(postcard, user_gate_reads_back_as_registered_handle) {
    // A diagonal matrix whose entries i and 0.6 + 0.8i both have modulus 1, which makes it
    // unitary.
    GateMatrix m(2, 2, {Complex(0, 1), 0, 0, Complex(0.6, 0.8)});
    std::string name = "postcard_user_gate";
    Bytes b = to_postcard_bytes(std::string(name + "(a, b)"));
    // Relies on the name not being registered yet in this process. The same bytes must decode once
    // the gate exists, so a failed lookup may not be remembered as final.
    CHECK_FAILS(from_postcard_bytes<Gate16>(b), "Failed to deserialize Gate16 from postcard_user_gate(a, b)");
    Gate16 g = Gate16::create(name, {"a", "b"}, m);
    CHECK(from_postcard_bytes<Gate16>(b) == g);
    CHECK(to_postcard_bytes(g) == b);
}

// ---- containers and hostile counts ----------------------------------------------------------------------------

TEST(postcard, maps_and_sets) {
    std::map<uint32_t, std::string> m = {{1, "a"}, {300, "bc"}};
    // Count 2; key 1 and a string of length 1; key 300 as AC 02, since 300 = 2 * 128 + 44, and a
    // string of length 2.
    CHECK_EQ(hex(to_postcard_bytes(m)), "02 01 01 61 AC 02 02 62 63");
    CHECK((from_postcard_bytes<std::map<uint32_t, std::string>>(to_postcard_bytes(m)) == m));
    std::set<uint32_t> s = {5, 7};
    CHECK_EQ(hex(to_postcard_bytes(s)), "02 05 07");  // a set is a map to the unit value, which takes no bytes
    // Iteration order is unspecified for unordered containers, so only the round trip is checked,
    // not the bytes.
    std::unordered_set<Permut32> us = {Permut32::identity(2), Permut32::identity(3)};
    CHECK(from_postcard_bytes<std::unordered_set<Permut32>>(to_postcard_bytes(us)) == us);
    std::unordered_map<Instr32, InstrList> um = {{I("h", 0), {I("x", 1)}}, {I("cx", 1, 0), {}}};
    CHECK((from_postcard_bytes<std::unordered_map<Instr32, InstrList>>(to_postcard_bytes(um)) == um));
    // A repeated key keeps the last value read.
    Bytes twice = {0x02, 0x01, 0x01, 0x61, 0x01, 0x01, 0x62};
    CHECK_EQ((from_postcard_bytes<std::map<uint32_t, std::string>>(twice).at(1)), "b");
    std::array<uint8_t, 3> a = {1, 2, 255};
    // A fixed-size array carries no count, and its uint8_t items are raw bytes: 255 is FF, where a
    // varint would be FF 01.
    CHECK_EQ(hex(to_postcard_bytes(a)), "01 02 FF");
    CHECK(from_postcard_bytes<decltype(a)>(to_postcard_bytes(a)) == a);
}

TEST(postcard, huge_count_in_short_input_fails_without_reserving) {
    Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x68, 0x00, 0xFF};  // 2^32 - 1 instructions, then one
    using CountedList = std::vector<Instr32, CountingAlloc<Instr32>>;
    // The counter is shared by all instances and only grows, so it is reset before the decode it
    // measures.
    LARGEST_ALLOCATION = 0;
    CHECK_EQ(read_error(b, [](PostcardReader &r) { r.read<CountedList>(); }), END);
    CHECK(LARGEST_ALLOCATION <= PostcardReader::MAX_RESERVE * sizeof(Instr32));
    // The same claimed count must also fail for nested lists, sets and maps, each of which runs
    // out of input early.
    CHECK_EQ(read_error(b, [](PostcardReader &r) { r.read<std::vector<InstrList>>(); }), END);
    CHECK_EQ(read_error(b, [](PostcardReader &r) { r.read<std::unordered_set<Instr32>>(); }), END);
    CHECK_EQ(read_error(b, [](PostcardReader &r) { r.read<std::map<Instr32, InstrList>>(); }), END);
    // A long list still decodes in full past the reserve cap.
    InstrList many = long_list(3 * PostcardReader::MAX_RESERVE + 7);
    // The cap limits only what is reserved up front, so the list has to grow as items arrive.
    CHECK(from_postcard_bytes<InstrList>(to_postcard_bytes(many)) == many);
}

TEST(postcard, truncation_at_every_offset_is_end_of_buffer) {
    Bytes full = example_bytes();
    // Stops short of the full size, since the uncut input decodes. The second read matters for the
    // last cut, where only the qubit count is missing and the classes still decode.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        Bytes part(full.begin(), full.begin() + cut);
        CHECK_EQ(read_error(part,
                            [](PostcardReader &r) {
                                r.read<std::vector<std::vector<CircPair>>>();
                                r.read_u64_as_u32();
                            }),
                 END);
    }
}

// Decoding takes what it needs and does not ask for the input to end there, so extra bytes cause
// no error.
TEST(postcard, trailing_bytes_are_ignored) {
    Bytes b = example_bytes();
    b.insert(b.end(), {0xFF, 0xFF, 0x00, 0x13});
    PostcardReader r(b);
    CHECK(r.read<std::vector<std::vector<CircPair>>>() == EXAMPLE_CLASSES);
    CHECK_EQ(r.read_u64_as_u32(), 2u);
}

TEST(postcard, values_cross_buffer_boundaries) {
    // Strings and varints straddling the 8192-byte buffer edge, through a source that hands out odd-sized pieces.
    std::vector<std::string> texts;
    // Lengths run from 0 to 96, so strings begin at varying offsets. In total this gives 18690
    // characters, 400 length bytes and a two-byte count: 19092 bytes, more than two buffers of
    // 8192.
    for (size_t i = 0; i < 400; ++i)
        texts.push_back(std::string(i % 97, char('a' + i % 26)));
    Bytes b = to_postcard_bytes(texts);
    CHECK(b.size() > 2 * PostcardReader::BUFFER_SIZE);
    size_t pos = 0;
    PostcardReader r([&](std::span<uint8_t> dest) {
        // Hands out at most 37 bytes per call, so the reader has to cope with partial refills.
        // Once everything is consumed this returns 0, which stands for the end of the input.
        size_t n = std::min({dest.size(), b.size() - pos, size_t(37)});
        std::memcpy(dest.data(), b.data() + pos, n);
        pos += n;
        return n;
    });
    CHECK(r.read<std::vector<std::string>>() == texts);
}

// ---- writer failures ------------------------------------------------------------------------------------------

TEST(postcard, failing_sink_is_a_write_error) {
    size_t accepted = 0;
    // Takes the first chunk and refuses the next, so the failure comes after part of the output
    // has already gone out.
    PostcardWriter w([&](std::span<const uint8_t> c) {
        if (accepted > 0)
            return false;
        accepted += c.size();
        return true;
    });
    PostcardError e = postcard_error([&] {
        // Four bytes per instruction and a two-byte count make 20002 bytes, enough to bring a
        // second chunk to the sink.
        w.write(long_list(5000));
        w.flush();
    });
    CHECK(e.kind() == PostcardErrorKind::Write);
    CHECK_EQ(std::string(e.what()), "Failed to write postcard data: The serialize buffer is full");
    // The one accepted chunk was exactly a full buffer.
    CHECK_EQ(accepted, PostcardWriter::BUFFER_SIZE);
}

// ---- files ----------------------------------------------------------------------------------------------------

TEST(postcard, file_round_trip) {
    TempDir d;
    std::string path = d / "eccs.bin";
    InstrList many = long_list(5000);
    dump_postcard(path, many);
    CHECK(file_bytes(path) == to_postcard_bytes(many));
    CHECK(from_postcard<InstrList>(path) == many);
    // Nothing but the target may remain, so a temporary file left over from the save would show
    // here.
    CHECK_EQ(d.listing(), std::vector<std::string>{"eccs.bin"});
    // Saving again replaces the content, and an empty value gives a short file.
    dump_postcard(path, InstrList{});
    // The previous content was far longer; any of it surviving would follow this single count
    // byte.
    CHECK_EQ(hex(file_bytes(path)), "00");
}

TEST(postcard, file_errors) {
    TempDir d;
    auto msg = [](auto &&f) { return std::string(postcard_error(f).what()); };
    CHECK_EQ(msg([&] { from_postcard<InstrList>(d / "missing"); }), "Failed to open file: No such file or directory");
    CHECK_EQ(msg([&] { dump_postcard(d.path.string(), InstrList{}); }), "Failed to create file: Is a directory");
    CHECK_EQ(msg([&] { dump_postcard(d / "no/such/folder/x.bin", InstrList{}); }),
             "Failed to create file: No such file or directory");
    CHECK_EQ(msg([&] { dump_postcard(d / "new-folder/", InstrList{}); }), "Failed to create file: Is a directory");
    CHECK_EQ(msg([&] { dump_postcard(std::string(), InstrList{}); }),
             "Failed to create file: No such file or directory");
    // The explicit length keeps the NUL inside the string. System calls would stop at it and
    // create a file named "a", which the listing at the end rules out.
    CHECK_EQ(msg([&] { dump_postcard(d / std::string("a\0b", 3), InstrList{}); }),
             "Failed to create file: file name contained an unexpected NUL byte");
    put_file(d / "plain", {0x00});
    CHECK_EQ(msg([&] { dump_postcard(d / "plain/x.bin", InstrList{}); }), "Failed to create file: Not a directory");
    CHECK(postcard_error([&] { from_postcard<InstrList>(d / "missing"); }).kind() == PostcardErrorKind::Open);
    // A folder opens but cannot be read: that is the end of the input.
    CHECK_EQ(msg([&] { from_postcard<InstrList>(d.path.string()); }), END);
    // Claims five instructions, then a gate name of one character that is not there.
    put_file(d / "short", {0x05, 0x01});
    CHECK_EQ(msg([&] { from_postcard<InstrList>(d / "short"); }), END);
    CHECK_EQ(d.listing(), (std::vector<std::string>{"plain", "short"}));
}

TEST(postcard, failed_encode_leaves_the_old_file_byte_for_byte) {
    TempDir d;
    std::string path = d / "prover.bin";
    Bytes old = {0xDE, 0xAD, 0xBE, 0xEF};
    put_file(path, old);
    bool threw = false;
    try {
        save_postcard(path, [](PostcardWriter &w) {
            w.write(long_list(10000));  // past one buffer, so bytes have reached the temporary file
            // Raises an InternalFailure, which is not a PostcardError: the old file has to survive
            // a failure of the encoder itself, and the exception must reach the caller unchanged.
            fail("encoder gave up");
        });
    } catch (const InternalFailure &e) {
        threw = std::string(e.what()) == "encoder gave up";
    }
    CHECK(threw);
    CHECK(file_bytes(path) == old);
    CHECK_EQ(d.listing(), std::vector<std::string>{"prover.bin"});
    // With no old file, a failed save leaves no file at all.
    std::string fresh = d / "fresh.bin";
    CHECK(postcard_error([&] {
              save_postcard(fresh, [](PostcardWriter &w) {
                  w.write_u32(1);
                  throw PostcardError(PostcardErrorKind::Write, postcard_reason::BUFFER_FULL);
              });
          }).kind() == PostcardErrorKind::Write);
    CHECK_EQ(d.listing(), std::vector<std::string>{"prover.bin"});
}

TEST(postcard, failing_disk_write_leaves_the_old_file_byte_for_byte) {
    // A child process whose files may not grow past 10000 bytes stands in for a full disk; the error gives the
    // system's reason.
    TempDir d;
    std::string path = d / "eccs.bin";
    Bytes old(4000, 0x5A);
    put_file(path, old);
    // Empties the stdio buffers first, so the child does not inherit a copy of pending output.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond the limit returns an error and does not kill the
        // process. The limit is set in the child, so the parent's files are unaffected.
        struct rlimit lim = {10000, 10000};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // Exit codes: 0 for the expected message, 1 for another PostcardError, 2 if the save went
        // through, 3 for any other exception. The child leaves through _exit, which runs no
        // destructors; otherwise its copy of the TempDir would delete the folder that the parent
        // still examines.
        int code = 3;
        try {
            // 20000 instructions take 80003 bytes, well beyond the limit of 10000.
            dump_postcard(path, long_list(20000));
            code = 2;
        } catch (const PostcardError &e) {
            code = std::string(e.what()) == "Failed to write postcard data: File too large" ? 0 : 1;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    // Waits for the child before looking at the folder, so the checks below see its final state.
    CHECK(pid > 0 && ::waitpid(pid, &status, 0) == pid);
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 0);
    CHECK(file_bytes(path) == old);
    CHECK_EQ(d.listing(), std::vector<std::string>{"eccs.bin"});
}

TEST(postcard, saved_file_mode_is_that_of_a_plain_create) {
    TempDir d;
    std::string path = d / "m.bin";
    // The umask belongs to the whole process, so the old value is kept and put back at the end.
    mode_t saved = ::umask(022);
    dump_postcard(path, InstrList{});
    struct stat st;
    CHECK(::stat(path.c_str(), &st) == 0);
    // 0666 without the bits of 022 is 0644; in the second round, without those of 077, it is 0600.
    CHECK_EQ(st.st_mode & 07777, 0644u);
    ::umask(077);
    dump_postcard(path, InstrList{});  // an existing file's mode is not kept: 0o666 less the umask
    CHECK(::stat(path.c_str(), &st) == 0);
    CHECK_EQ(st.st_mode & 07777, 0600u);
    ::umask(saved);
}

TEST(postcard, links_are_followed_not_replaced) {
    TempDir d;
    put_file(d / "real.bin", {0x01});
    // The link's target is relative and is resolved from the folder holding the link, not from the
    // working directory. The same goes for the dangling link below.
    fs::create_symlink("real.bin", d / "link.bin");
    dump_postcard(d / "link.bin", InstrList{I("h", 0)});
    CHECK(fs::is_symlink(d / "link.bin"));
    CHECK_EQ(hex(file_bytes(d / "real.bin")), "01 01 68 00 FF");
    // A dangling link: the file appears where the link points, as with a plain create.
    fs::create_directory(d / "sub");
    fs::create_symlink("sub/target.bin", d / "dangling.bin");
    dump_postcard(d / "dangling.bin", InstrList{});
    CHECK(fs::is_symlink(d / "dangling.bin"));
    CHECK_EQ(hex(file_bytes(d / "sub/target.bin")), "00");
    // Only the top folder is listed, so the new target appears just as "sub"; both links are still
    // there.
    CHECK_EQ(d.listing(), (std::vector<std::string>{"dangling.bin", "link.bin", "real.bin", "sub"}));
}

TEST(postcard, non_regular_target_is_written_in_place) {
    TempDir d;
    std::string fifo = d / "pipe";
    CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    Bytes got;
    // Opening a pipe for writing blocks until a reader opens it, so the reading has to happen on a
    // second thread.
    std::thread reader([&] { got = file_bytes(fifo); });
    dump_postcard(fifo, InstrList{I("x", 1)});
    // The reader sees the end of the pipe once the writer closes it; joining also makes `got`
    // ready to be read here.
    reader.join();
    CHECK_EQ(hex(got), "01 01 78 01 FF");
    struct stat st;
    // Still a pipe: replacing it through a rename would have left a regular file under this name.
    CHECK(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

TEST(postcard, unwritable_target_is_a_create_error) {
    if (::geteuid() == 0)
        return;  // root may write anything
    TempDir d;
    std::string path = d / "ro.bin";
    put_file(path, {0x07});
    ::chmod(path.c_str(), 0444);
    // The folder itself is writable, so a rename over the file would succeed despite its mode. The
    // error shows that the permission of the target is respected too.
    CHECK_EQ(std::string(postcard_error([&] { dump_postcard(path, InstrList{}); }).what()),
             "Failed to create file: Permission denied");
    CHECK_EQ(hex(file_bytes(path)), "07");
}

TEST(postcard, mutated_inputs_fail_cleanly) {
    // Fixed-seed mutations of a valid file: every decode either succeeds or throws one of the two documented
    // exceptions (run under sanitizers to see that none misbehaves).
    Bytes base = to_postcard_bytes(std::make_pair(std::vector<std::vector<CircPair>>{EXAMPLE_CLASSES[0],
                                                                                       {{long_list(40), Permut32()}}},
                                                  std::string("tail")));
    // A fixed start value makes each run produce the same mutations, so a failure can be repeated.
    uint64_t state = 0x1234567;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Uses the upper 31 bits, as the low bits of such a generator repeat after short periods.
        return uint32_t(state >> 33);
    };
    size_t ok = 0, failed = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes b = base;
        for (uint32_t k = 0, n = 1 + next() % 4; k < n; ++k) {
            // Picks one of four changes: overwrite a byte, flip a bit, cut the input off, or
            // insert a byte. The position is taken modulo the size, so the input must not be empty
            // here.
            uint32_t op = next() % 4, at = next() % uint32_t(b.size());
            if (op == 0)
                b[at] = uint8_t(next());
            else if (op == 1)
                b[at] ^= uint8_t(1u << (next() % 8));
            else if (op == 2)
                b.resize(at);
            else
                b.insert(b.begin() + at, uint8_t(next()));
            // A cut at position 0 empties the input; one byte is put back to keep the next modulo
            // from dividing by zero.
            if (b.empty())
                b.push_back(0);
        }
        // An exception of another type is not caught and so fails the test.
        try {
            PostcardReader r(b);
            r.read<std::vector<std::vector<CircPair>>>();
            r.read<std::string>();
            ++ok;
        } catch (const PostcardError &) {
            ++failed;
        } catch (const InternalFailure &) {
            ++failed;
        }
    }
    // Both outcomes must occur; otherwise the mutations would be too mild or too harsh to exercise
    // both paths.
    CHECK(ok > 0 && failed > 0);
}
