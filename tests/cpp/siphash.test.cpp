/*
 * Compares SipHash-1-3 with recorded hashes of the messages 0, 1, ..., n - 1, where the entry for
 * length n stands at index n - 1. The same table serves three routes to a hash: the one-shot
 * function, a hasher fed in pieces, and a hasher fed with integers. A failure in the first test
 * points at the hash itself, while one in the later tests alone points at how the hasher buffers
 * or lays out its input.
 */
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "utils/siphash.hpp"

using namespace morvane;

namespace {

// hash(bytes(range(n))) for n = 1..64 under CPython 3.11 with PYTHONHASHSEED=0, whose bytes hash is
// SipHash-1-3 with both keys zero (as an unsigned 64-bit value; none of them is the reserved -1/-2).
constexpr uint64_t CPYTHON_REFERENCE[64] = {
    0x68a914128e01e473ULL, 0x010bac45c41e3669ULL, 0x4d4c9a4a8ef6e0adULL, 0x7cc43f98813e4dbdULL,
    0x5abe2169dff36275ULL, 0xe3c25f87624f1cdbULL, 0x2f098ab0c751325aULL, 0xead411e67ebe2eeaULL,
    0x75927f9d95124362ULL, 0xaf9f77a65ab51a1dULL, 0xfe64ce8b6617fcffULL, 0xa6baf4fb0f9fe1c2ULL,
    0xa0cf3211850f8e0dULL, 0x7f86049379fbfe67ULL, 0xf30eb725bb91c9eaULL, 0x8972188433a5c5b7ULL,
    0x4883c49a2c009c1dULL, 0xadc2c0b63044067dULL, 0x091f4a3329f87d19ULL, 0x639e355ae68c0100ULL,
    0xb17bef2cb5213239ULL, 0xf8aeb1066236ccfeULL, 0x37332b1389daa4ffULL, 0x31185a47af932f3aULL,
    0xebf352e82ae23e2fULL, 0xed36ff242fe478b2ULL, 0x2454d97d299299dfULL, 0x8cd57fe8130d0ac7ULL,
    0xbe98eb2faf0a0e85ULL, 0xd427c34ee09470c6ULL, 0x169739443111d49bULL, 0x31ef8061c910629bULL,
    0x7fb71d24dfa4c9f6ULL, 0x92771f49e836d389ULL, 0x3c393cf6f0853bc3ULL, 0xac77921fcc642bd3ULL,
    0x422a9751192ff266ULL, 0xc680ae8a8c584ddfULL, 0x6c76b6d34bb6d26bULL, 0x95bc321ab41d8206ULL,
    0x908a3a97a6d37669ULL, 0xfcaf3c64874dd0b4ULL, 0xf689479b32b84a44ULL, 0xd857641079efd1fdULL,
    0x8b581578722633f7ULL, 0x83cb09d35ea7bcd4ULL, 0x8485f7f5ae725a0dULL, 0xfe1f2445ba50237fULL,
    0x23cece041d7866b0ULL, 0x416687480b336c09ULL, 0xf15960da7e7f3892ULL, 0xded6177b9826835aULL,
    0xf80dae51668be6beULL, 0x17ecc6ee6647df18ULL, 0x5220d642b4a52110ULL, 0xa4f0cf4ba4adc016ULL,
    0xe5125bb26d1f2976ULL, 0x851b0e75f580d256ULL, 0x12605250a37e39acULL, 0xd95a713568daebf1ULL,
    0xcdcf4a42ec0dd605ULL, 0xa5c708712b617164ULL, 0x385d3e39e5f37359ULL, 0x75e05fd5bbc870c6ULL,
};

// Byte i holds i. Lengths here stop at 64, so no value wraps.
std::vector<uint8_t> counting_bytes(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i);
    return b;
}

}  // namespace

TEST(siphash, matches_cpython_bytes_hash) {
    // Lengths 1 to 64 include every remainder modulo the eight-byte word, so full words and each
    // length of tail are covered. Length 0 has no table entry.
    for (size_t n = 1; n <= 64; ++n) {
        auto b = counting_bytes(n);
        CHECK_EQ(siphash13(b.data(), n), CPYTHON_REFERENCE[n - 1]);
    }
    const char text[] = "hello world";
    // The length 11 leaves out the terminating zero of the array.
    CHECK_EQ(siphash13(text, 11), 0xb1b1f2e707e4ac8aULL);
}

TEST(siphash, incremental_writes_match_one_shot) {
    for (size_t n = 1; n <= 64; ++n) {
        auto b = counting_bytes(n);
        // Steps of 3 and 5 put the cuts at many offsets within a word. With n = 10, cuts at 3 and
        // 8 give pieces of 3, 5 and 2 bytes; equal cuts, or a cut at either end, give empty
        // writes, which must leave the state alone.
        for (size_t split1 = 0; split1 <= n; split1 += 3) {
            for (size_t split2 = split1; split2 <= n; split2 += 5) {
                SipHasher13 h;
                h.write(b.data(), split1);
                h.write(b.data() + split1, split2 - split1);
                h.write(b.data() + split2, n - split2);
                CHECK_EQ(h.finish(), CPYTHON_REFERENCE[n - 1]);
            }
        }
    }
}

TEST(siphash, integer_writes_are_little_endian_bytes) {
    SipHasher13 a;
    // The writes add 4 + 8 + 1 + 2 = 15 bytes, 00 to 0e in order, hence entry 14. The 64-bit value
    // starts at offset 4, so it straddles a word boundary.
    a.write_u32(0x03020100u);
    a.write_u64(0x0b0a090807060504ULL);
    a.write_u8(0x0c);
    a.write_u16(0x0e0d);
    CHECK_EQ(a.finish(), CPYTHON_REFERENCE[14]);
}
