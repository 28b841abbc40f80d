/*
 * Computes a 64-bit SipHash-1-3 over bytes fed in pieces. Full 8-byte words are mixed into four
 * state words at once, while up to seven leftover bytes wait in a tail shared by the byte and
 * integer writes. The result depends only on the byte sequence, not on how calls split it: 3 bytes
 * then 5 hash like 8 together.
 */
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvane {

/// Incremental SipHash-1-3 with both keys zero: the stable 64-bit key of states, gate matrices and identities.
class SipHasher13 {
    static_assert(std::endian::native == std::endian::little, "integer writes assume little-endian bytes");

  public:
    SipHasher13() = default;

    void write(const void *data, size_t len) {
        auto *p = static_cast<const uint8_t *>(data);
        total_ += len;
        // Pending bytes must complete their word first, or the word loop below would mix later
        // bytes ahead of them.
        if (ntail_) {
            while (len && ntail_ < 8) {
                tail_ |= uint64_t(*p++) << (8 * ntail_++);
                --len;
            }
            if (ntail_ < 8)
                return;
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
        while (len >= 8) {
            // memcpy avoids an unaligned read; its native byte order matches the tail's only on
            // little-endian machines.
            uint64_t m;
            std::memcpy(&m, p, 8);
            compress(m);
            p += 8;
            len -= 8;
        }
        while (len) {
            tail_ |= uint64_t(*p++) << (8 * ntail_++);
            --len;
        }
    }
    void write_u8(uint8_t v) { write_le(v, 1); }
    void write_u16(uint16_t v) { write_le(v, 2); }
    void write_u32(uint32_t v) { write_le(v, 4); }
    void write_u64(uint64_t v) { write_le(v, 8); }
    void write_i64(int64_t v) { write_le(uint64_t(v), 8); }
    void write_usize(size_t v) { write_u64(uint64_t(v)); }

    uint64_t finish() const {
        // Works on copies of the state, so more bytes may be written afterwards.
        uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
        // The tail holds at most seven bytes, leaving the top byte free for the total length
        // modulo 256.
        uint64_t b = (uint64_t(total_ & 0xff) << 56) | tail_;
        v3 ^= b;
        round(v0, v1, v2, v3);
        v0 ^= b;
        v2 ^= 0xff;
        round(v0, v1, v2, v3);
        round(v0, v1, v2, v3);
        round(v0, v1, v2, v3);
        return v0 ^ v1 ^ v2 ^ v3;
    }

  private:
    /// The n low bytes of v, little-endian (the integer writes of a little-endian machine), without the byte loop.
    void write_le(uint64_t v, size_t n) {
        total_ += n;
        // v must have no bits set above its n low bytes, since they would leak into tail positions
        // not yet written.
        if (ntail_ + n < 8) {
            tail_ |= v << (8 * ntail_);
            ntail_ += n;
            return;
        }
        const size_t used = 8 - ntail_;
        // With 6 bytes pending and n = 4, the low 2 bytes of v complete this word and the other 2
        // become the new tail.
        compress(tail_ | (v << (8 * ntail_)));
        ntail_ = n - used;
        // An 8-byte write on an empty tail gives used = 8; the test avoids a shift by 64, which is
        // undefined.
        tail_ = ntail_ ? v >> (8 * used) : 0;
    }

    static inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    static inline void round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void compress(uint64_t m) {
        v3_ ^= m;
        round(v0_, v1_, v2_, v3_);
        v0_ ^= m;
    }

    uint64_t v0_ = 0x736f6d6570736575ULL;
    uint64_t v1_ = 0x646f72616e646f6dULL;
    uint64_t v2_ = 0x6c7967656e657261ULL;
    uint64_t v3_ = 0x7465646279746573ULL;
    uint64_t tail_ = 0;
    size_t ntail_ = 0;
    size_t total_ = 0;
};

inline uint64_t siphash13(const void *data, size_t len) {
    SipHasher13 h;
    h.write(data, len);
    return h.finish();
}

}  // namespace morvane
