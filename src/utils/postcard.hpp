#pragma once

// The binary persistence format ("postcard"): a plain concatenation of fields with unsigned LEB128
// integers, written and read in one streaming pass through fixed 8192-byte buffers.
//
// Encoding a type: specialize `Postcard<T>` beside the type (declare it in the type's header via
// utils/postcard_fwd.hpp, define it in the type's .cpp). Sequences, maps, sets, pairs and fixed arrays of encodable
// types are encodable already, so a layout is a few lines:
//
//     void Postcard<Circ>::write(PostcardWriter &w, const Circ &c) { w.write(c.instrs); w.write(c.perm); }
//     Circ Postcard<Circ>::read(PostcardReader &r) {
//         auto instrs = r.read<std::vector<Instr32>>();
//         return Circ(std::move(instrs), r.read<Permut32>());
//     }
//
// Files: `dump_postcard(path, value)` / `from_postcard<T>(path)`. Failures are `PostcardError`, whose what() is the
// exact Python message; the binding layer turns it into IOError or ValueError (lib/binding.hpp).

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/parallel.hpp"
#include "utils/postcard_fwd.hpp"

namespace morvane {

// ---- failures -------------------------------------------------------------------------------------------------

/// Which step failed; picks the Python exception (IOError for Create/Open, ValueError for Write/Read).
enum class PostcardErrorKind { Create, Write, Open, Read };

/// A failed save or load: what() is the full message ("Failed to read postcard data: " + reason, ...).
class PostcardError : public std::runtime_error {
  public:
    /// An error of the given kind; the message is the kind's fixed prefix followed by reason.
    PostcardError(PostcardErrorKind kind, const std::string &reason);
    /// The step that failed.
    PostcardErrorKind kind() const { return kind_; }
    /// The text after the kind's prefix: an OS error text or one of the postcard_reason texts.
    const std::string &reason() const { return reason_; }

  private:
    PostcardErrorKind kind_;
    std::string reason_;
};

namespace postcard_reason {
/// The input ended early, a read failed, or a string is longer than the 8192-byte scratch area.
inline constexpr const char *END_OF_BUFFER = "Hit the end of buffer, expected more data";
/// A LEB128 integer ran past its width (5 bytes for 32 bits, 10 for 64) or its last byte carried too many bits.
inline constexpr const char *BAD_VARINT = "Found a varint that didn't terminate";
/// A string's bytes are not valid UTF-8.
inline constexpr const char *BAD_UTF8 = "Tried to parse invalid utf-8";
/// A well-formed value that the target type cannot hold, such as a 64-bit `nqubits` above 32 bits.
inline constexpr const char *GENERIC = "Postcard deserialization error";
/// A sink refused bytes. The file writers never say this: they report the system's reason for a failed write.
inline constexpr const char *BUFFER_FULL = "The serialize buffer is full";
}  // namespace postcard_reason

// ---- streaming writer and reader ------------------------------------------------------------------------------

/// Writes postcard bytes to a sink through an 8192-byte buffer; call flush() once the value is complete.
class PostcardWriter {
  public:
    static constexpr size_t BUFFER_SIZE = 8192;
    /// Receives a chunk of bytes; returns false when they could not be written.
    using Sink = std::function<bool(std::span<const uint8_t>)>;

    /// A writer whose bytes go to sink, BUFFER_SIZE bytes at a time (a failing sink is a Write error).
    explicit PostcardWriter(Sink sink);
    PostcardWriter(const PostcardWriter &) = delete;
    PostcardWriter &operator=(const PostcardWriter &) = delete;

    /// One byte as itself (8-bit integers, qubit slots).
    void write_byte(uint8_t b) {
        if (len_ == BUFFER_SIZE)
            flush_buffer();
        buf_[len_++] = b;
    }
    /// Raw bytes, no count.
    void write_bytes(std::span<const uint8_t> bytes);
    /// LEB128 of a 16-bit integer (at most 3 bytes).
    void write_u16(uint16_t v) { write_varint(v); }
    /// LEB128 of a 32-bit integer (at most 5 bytes).
    void write_u32(uint32_t v) { write_varint(v); }
    /// LEB128 of a 64-bit integer (at most 10 bytes).
    void write_u64(uint64_t v) { write_varint(v); }
    /// A count or length: LEB128 as a 32-bit value; more than 2^32 - 1 fails with the internal-failure exception.
    void write_len(size_t n);
    /// Length then UTF-8 bytes, no terminator.
    void write_str(std::string_view s);
    /// Any encodable value through its Postcard<T> specialization.
    template <class T>
    void write(const T &value) {
        Postcard<T>::write(*this, value);
    }
    /// Hands every buffered byte to the sink; throws PostcardError(Write) if the sink refuses them.
    void flush();

  private:
    template <class U>
    void write_varint(U v) {
        if (BUFFER_SIZE - len_ < 10) {  // near the end: byte by byte, so that every flushed chunk is full
            for (; v >= 0x80; v >>= 7)
                write_byte(uint8_t(v | 0x80));
            return write_byte(uint8_t(v));
        }
        for (; v >= 0x80; v >>= 7)
            buf_[len_++] = uint8_t(v | 0x80);
        buf_[len_++] = uint8_t(v);
    }
    void flush_buffer();

    Sink sink_;
    size_t len_ = 0;
    std::array<uint8_t, BUFFER_SIZE> buf_;
};

/// Reads postcard bytes from a source through an 8192-byte buffer; every failure is a PostcardError(Read).
class PostcardReader {
  public:
    static constexpr size_t BUFFER_SIZE = 8192;
    /// Longest string accepted (the reader's scratch area); longer ones fail with END_OF_BUFFER.
    static constexpr size_t MAX_STRING = 8192;
    /// Most elements reserved ahead for a sequence, whatever count the input claims.
    static constexpr size_t MAX_RESERVE = 1024;
    /// Fills up to dest.size() bytes and returns how many; 0 means the input ended or a read failed.
    using Source = std::function<size_t(std::span<uint8_t>)>;

    /// A reader that pulls bytes from source, BUFFER_SIZE bytes at a time.
    explicit PostcardReader(Source source);
    /// A reader over bytes in memory (which must outlive the reader).
    explicit PostcardReader(std::span<const uint8_t> bytes);
    PostcardReader(const PostcardReader &) = delete;
    PostcardReader &operator=(const PostcardReader &) = delete;

    /// One byte as itself.
    uint8_t read_byte() {
        if (pos_ == len_)
            refill();
        return buf_[pos_++];
    }
    /// Exactly dest.size() raw bytes.
    void read_bytes(std::span<uint8_t> dest);
    /// LEB128 of a 16-bit integer: at most 3 bytes, the third at most 3.
    uint16_t read_u16() { return read_varint<uint16_t, 3, 0x03>(); }
    /// LEB128 of a 32-bit integer: at most 5 bytes, the fifth at most 15.
    uint32_t read_u32() { return read_varint<uint32_t, 5, 0x0f>(); }
    /// LEB128 of a 64-bit integer: at most 10 bytes, the tenth at most 1.
    uint64_t read_u64() { return read_varint<uint64_t, 10, 0x01>(); }
    /// A 64-bit LEB128 that must fit in 32 bits (the `nqubits` of ECCs); a larger value fails with GENERIC.
    uint32_t read_u64_as_u32();
    /// A count or length (32-bit LEB128). Never trust it for allocation: see MAX_RESERVE.
    size_t read_len() { return read_u32(); }
    /// A length-prefixed UTF-8 string of at most MAX_STRING bytes.
    std::string read_str();
    /// Any encodable value through its Postcard<T> specialization.
    template <class T>
    T read() {
        return Postcard<T>::read(*this);
    }

  private:
    template <class U, int MAX_BYTES, uint8_t MAX_LAST>
    U read_varint() {
        U out = 0;
        for (int i = 0; i < MAX_BYTES; ++i) {
            uint8_t b = read_byte();
            out |= U(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) {
                if (i == MAX_BYTES - 1 && b > MAX_LAST)
                    fail_read(postcard_reason::BAD_VARINT);
                return out;
            }
        }
        fail_read(postcard_reason::BAD_VARINT);
    }
    /// Refills the empty buffer, or fails with END_OF_BUFFER when the source has nothing more.
    void refill();
    [[noreturn]] static void fail_read(const char *reason);

    Source source_;
    size_t pos_ = 0;
    size_t len_ = 0;
    std::array<uint8_t, BUFFER_SIZE> buf_;
};

/// True when bytes are well-formed UTF-8 by the Unicode rules (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// ---- files --------------------------------------------------------------------------------------------------

/// Writes one value through encode to the file at path, replacing the file only after the whole value is on disk.
/// Polls for interrupts while it writes and once more just before the file is replaced: an interrupted save throws
/// `Interrupted` (utils/interrupt.hpp), removes its temporary file and leaves the target as it was. A failed write
/// is a PostcardError(Write) whose reason is the OS error text.
void save_postcard(const std::string &path, const std::function<void(PostcardWriter &)> &encode);
/// Takes the next chunk of a file being written.
using ByteSink = std::function<void(std::span<const uint8_t>)>;
/// Writes the bytes that produce hands to its sink to the file at path, with the same safe replacement and polling
/// as save_postcard; a chunk that cannot be written is a PostcardError(Write) whose reason is the OS error text.
void save_file_streamed(const std::string &path, const std::function<void(const ByteSink &)> &produce);
/// Opens the file at path (a PostcardError(Open) when it cannot be) and lets read pull its bytes from the source.
void load_file(const std::string &path, const std::function<void(const PostcardReader::Source &)> &read);
/// Opens the file at path and decodes one value from its start with decode; later bytes are ignored.
void load_postcard(const std::string &path, const std::function<void(PostcardReader &)> &decode);

/// Saves value to the file at path (see save_postcard).
template <class T>
void dump_postcard(const std::string &path, const T &value) {
    save_postcard(path, [&](PostcardWriter &w) { w.write(value); });
}

/// Loads one T from the file at path (see load_postcard).
template <class T>
T from_postcard(const std::string &path) {
    std::optional<T> out;
    load_postcard(path, [&](PostcardReader &r) { out.emplace(r.read<T>()); });
    return std::move(*out);
}

/// The encoding of value in memory.
template <class T>
std::vector<uint8_t> to_postcard_bytes(const T &value) {
    std::vector<uint8_t> out;
    PostcardWriter w([&](std::span<const uint8_t> chunk) {
        out.insert(out.end(), chunk.begin(), chunk.end());
        return true;
    });
    w.write(value);
    w.flush();
    return out;
}

/// Decodes one T from the start of bytes; later bytes are ignored.
template <class T>
T from_postcard_bytes(std::span<const uint8_t> bytes) {
    PostcardReader r(bytes);
    return r.read<T>();
}

// ---- codecs of primitive and container types ------------------------------------------------------------------

/// An 8-bit integer is the byte itself.
template <>
struct Postcard<uint8_t> {
    static void write(PostcardWriter &w, uint8_t v) { w.write_byte(v); }
    static uint8_t read(PostcardReader &r) { return r.read_byte(); }
};

/// A 16-bit integer is its LEB128.
template <>
struct Postcard<uint16_t> {
    static void write(PostcardWriter &w, uint16_t v) { w.write_u16(v); }
    static uint16_t read(PostcardReader &r) { return r.read_u16(); }
};

/// A 32-bit integer is its LEB128.
template <>
struct Postcard<uint32_t> {
    static void write(PostcardWriter &w, uint32_t v) { w.write_u32(v); }
    static uint32_t read(PostcardReader &r) { return r.read_u32(); }
};

/// A 64-bit integer is its LEB128.
template <>
struct Postcard<uint64_t> {
    static void write(PostcardWriter &w, uint64_t v) { w.write_u64(v); }
    static uint64_t read(PostcardReader &r) { return r.read_u64(); }
};

/// A string is its length, then its UTF-8 bytes.
template <>
struct Postcard<std::string> {
    static void write(PostcardWriter &w, const std::string &s) { w.write_str(s); }
    static std::string read(PostcardReader &r) { return r.read_str(); }
};

/// A variable-length list (count, then the elements): std::vector, std::deque, ...
template <class C>
concept PostcardSequence = !std::same_as<C, std::string> && requires(C c, typename C::value_type v) {
    c.push_back(std::move(v));
    c.size();
    c.begin();
};

/// A map (count, then key and value per entry): std::map, std::unordered_map, ...; a repeated key keeps the last.
template <class C>
concept PostcardMap = requires(C c, typename C::key_type k, typename C::mapped_type v) {
    c.insert_or_assign(std::move(k), std::move(v));
    c.size();
};

/// A set, laid out as a map to the unit value (count, then the keys): std::set, std::unordered_set, ...
template <class C>
concept PostcardSet = !PostcardMap<C> && requires(C c, typename C::key_type k) {
    c.insert(std::move(k));
    c.size();
};

/// The entries of a map or set in the order they are written: a hash container's in key order when its keys are
/// ordered, so that the same content gives the same bytes in every process (hash seeds differ between processes);
/// any other container's in its own order.
template <class C>
std::vector<const typename C::value_type *> postcard_entry_order(const C &c) {
    std::vector<const typename C::value_type *> entries;
    entries.reserve(c.size());
    for (const auto &e : c)
        entries.push_back(&e);
    if constexpr (requires { c.bucket_count(); } && std::totally_ordered<typename C::key_type>) {
        auto key = [](const typename C::value_type *e) -> const typename C::key_type & {
            if constexpr (requires { e->first; })
                return e->first;
            else
                return *e;
        };
        // A prover holds millions of identities: sorting them is most of the time it takes to save.
        parallel_stable_sort(entries, [&](auto *a, auto *b) { return key(a) < key(b); });
    }
    return entries;
}

template <class C>
requires PostcardSequence<C>
struct Postcard<C> {
    using T = typename C::value_type;
    static void write(PostcardWriter &w, const C &c) {
        w.write_len(c.size());
        for (const T &x : c)
            w.write(x);
    }
    static C read(PostcardReader &r) {
        size_t n = r.read_len();
        C c;
        if constexpr (requires { c.reserve(n); })
            c.reserve(std::min(n, PostcardReader::MAX_RESERVE));
        for (size_t i = 0; i < n; ++i)
            c.push_back(r.read<T>());
        return c;
    }
};

template <class C>
requires PostcardMap<C>
struct Postcard<C> {
    using K = typename C::key_type;
    using V = typename C::mapped_type;
    static void write(PostcardWriter &w, const C &c) {
        w.write_len(c.size());
        for (const auto *e : postcard_entry_order(c)) {
            w.write(e->first);
            w.write(e->second);
        }
    }
    static C read(PostcardReader &r) {
        size_t n = r.read_len();
        C c;
        for (size_t i = 0; i < n; ++i) {
            K k = r.read<K>();
            V v = r.read<V>();
            c.insert_or_assign(std::move(k), std::move(v));
        }
        return c;
    }
};

template <class C>
requires PostcardSet<C>
struct Postcard<C> {
    using K = typename C::key_type;
    static void write(PostcardWriter &w, const C &c) {
        w.write_len(c.size());
        for (const K *k : postcard_entry_order(c))
            w.write(*k);
    }
    static C read(PostcardReader &r) {
        size_t n = r.read_len();
        C c;
        for (size_t i = 0; i < n; ++i)
            c.insert(r.read<K>());
        return c;
    }
};

/// A pair is its two fields in order, with no count.
template <class A, class B>
struct Postcard<std::pair<A, B>> {
    static void write(PostcardWriter &w, const std::pair<A, B> &p) {
        w.write(p.first);
        w.write(p.second);
    }
    static std::pair<A, B> read(PostcardReader &r) {
        A a = r.read<A>();
        B b = r.read<B>();
        return {std::move(a), std::move(b)};
    }
};

/// A fixed-size array is its elements in order, with no count.
template <class T, size_t N>
struct Postcard<std::array<T, N>> {
    static void write(PostcardWriter &w, const std::array<T, N> &a) {
        for (const T &x : a)
            w.write(x);
    }
    static std::array<T, N> read(PostcardReader &r) {
        std::array<T, N> a;
        for (T &x : a)
            x = r.read<T>();
        return a;
    }
};

}  // namespace morvane
