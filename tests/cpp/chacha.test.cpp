/*
 * Checks the block function against a published vector, then uses that function as the reference
 * for the generator's output. The generator tests start from a fixed seed and compare draws word
 * by word, so they also pin the order in which a block is consumed.
 */
#include <array>
#include <cstdint>

#include "check.hpp"
#include "utils/chacha.hpp"

using namespace morvane;

namespace {

// Key and nonce bytes are read as little-endian words: 00 01 02 03 becomes 0x03020100, and 00 00
// 00 09 becomes 0x09000000.
std::array<uint32_t, 16> rfc8439_block_input() {
    // Key 00 01 .. 1f, block counter 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00.
    return {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
            0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c, 0x00000001, 0x09000000, 0x4a000000, 0x00000000};
}

ChaCha12Rng::Seed counting_seed() {
    ChaCha12Rng::Seed seed;
    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] = uint8_t(i);
    return seed;
}

}  // namespace

TEST(chacha, block_function_matches_rfc8439_test_vector) {
    const std::array<uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                               0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                               0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                               0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    std::array<uint32_t, 16> out{};
    chacha_block(rfc8439_block_input(), out, 20);
    CHECK(out == expected);
    // Zero rounds leave only the feed-forward: every word doubled.
    chacha_block(rfc8439_block_input(), out, 0);
    for (int i = 0; i < 16; ++i)
        CHECK_EQ(out[i], rfc8439_block_input()[i] * 2);
}

TEST(chacha, generator_streams_twelve_round_blocks_with_a_64_bit_counter) {
    const auto seed = counting_seed();
    std::array<uint32_t, 16> input = rfc8439_block_input();
    // Starts from a zero counter and nonce; the loop then sets word 12 to the block number.
    input[12] = input[13] = input[14] = input[15] = 0;
    ChaCha12Rng rng(seed);
    for (uint32_t block = 0; block < 3; ++block) {
        input[12] = block;
        std::array<uint32_t, 16> expected{};
        chacha_block(input, expected, 12);
        for (int i = 0; i < 16; ++i)
            CHECK_EQ(rng.next_u32(), expected[i]);
    }
}

TEST(chacha, u64_takes_the_earlier_word_as_low_half_and_f64_its_top_53_bits) {
    // Equal seeds keep the three streams in step, as long as each pass takes two words from each.
    ChaCha12Rng words(counting_seed()), longs(counting_seed()), doubles(counting_seed());
    // 17 draws cross a block boundary in the middle of a 64-bit value (word 15, then word 0 of the next block).
    (void)words.next_u32();
    (void)longs.next_u32();
    (void)doubles.next_u32();
    // Draw i covers stream words 1 + 2i and 2 + 2i, so draws 7 (words 15 and 16) and 15 (words 31
    // and 32) straddle blocks.
    for (int i = 0; i < 17; ++i) {
        // Two statements fix which word is drawn first; inside one expression the order would be
        // unspecified.
        uint64_t lo = words.next_u32();
        uint64_t hi = words.next_u32();
        uint64_t v = longs.next_u64();
        CHECK_EQ(v, lo | hi << 32);
        double d = doubles.next_f64();
        // The divisor is 2^53. v >> 11 is below it and converts exactly, so the largest result is
        // 1 - 2^-53.
        CHECK_EQ(d, double(v >> 11) / 9007199254740992.0);
        CHECK(d >= 0.0 && d < 1.0);
    }
}

TEST(chacha, entropy_seeds_differ) {
    ChaCha12Rng a = ChaCha12Rng::from_entropy(), b = ChaCha12Rng::from_entropy();
    CHECK(a.next_u64() != b.next_u64());
}
