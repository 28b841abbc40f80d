/*
 * Turns a 32-byte key into a reproducible stream of random words. The key comes from the operating
 * system or is expanded from a 64-bit seed; draws then use up one 16-word block at a time, and
 * refill computes the next from the state and its counter. Changing a constant or the order of
 * draws changes what every seed replays.
 */
#include "utils/chacha.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "utils/failure.hpp"

namespace morvane {

namespace {

// b must lie in 1..31, since a shift by 32 is undefined.
inline uint32_t rotl(uint32_t x, int b) { return (x << b) | (x >> (32 - b)); }

inline void quarter_round(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d) {
    a += b;
    d ^= a;
    d = rotl(d, 16);
    c += d;
    b ^= c;
    b = rotl(b, 12);
    a += b;
    d ^= a;
    d = rotl(d, 8);
    c += d;
    b ^= c;
    b = rotl(b, 7);
}

uint32_t load_le32(const uint8_t *p) {
    // Shifts make the result independent of host byte order: bytes 01 02 03 04 give 0x04030201.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void chacha_block(const std::array<uint32_t, 16> &input, std::array<uint32_t, 16> &output, int rounds) {
    std::array<uint32_t, 16> x = input;
    // Each pass does two rounds, four columns then four diagonals, so an odd count would be
    // rounded up.
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i)
        output[i] = x[i] + input[i];
}

ChaCha12Rng::ChaCha12Rng(const Seed &seed) {
    // "expand 32-byte k"
    state_[0] = 0x61707865;
    state_[1] = 0x3320646e;
    state_[2] = 0x79622d32;
    state_[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i)
        state_[4 + i] = load_le32(seed.data() + 4 * i);
}

ChaCha12Rng ChaCha12Rng::from_entropy() {
    Seed seed;
    size_t got = 0;
    while (got < seed.size()) {
        // getrandom may deliver fewer bytes than asked, so the loop continues from what it has.
        ssize_t n = getrandom(seed.data() + got, seed.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(std::string("Cannot read operating-system entropy: ") + std::strerror(errno));
        }
        got += size_t(n);
    }
    return ChaCha12Rng(seed);
}

ChaCha12Rng ChaCha12Rng::from_u64(uint64_t seed) {
    Seed key;
    for (size_t word = 0; word < 4; ++word) {
        // Stepping before mixing matters for seed 0, which the mixing alone would leave at 0.
        seed += 0x9e3779b97f4a7c15ULL;
        uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        for (size_t b = 0; b < 8; ++b)
            key[8 * word + b] = uint8_t(z >> (8 * b));
    }
    return ChaCha12Rng(key);
}

ChaCha12Rng ChaCha12Rng::from_optional(const std::optional<uint64_t> &seed) {
    return seed ? from_u64(*seed) : from_entropy();
}

void ChaCha12Rng::refill() {
    chacha_block(state_, block_, 12);
    // Incremented after use, so the first block has counter 0; a wrap of word 12 carries into word
    // 13.
    if (++state_[12] == 0)
        ++state_[13];
    next_ = 0;
}

uint32_t ChaCha12Rng::next_u32() {
    if (next_ == 16)
        refill();
    return block_[next_++];
}

uint64_t ChaCha12Rng::next_u64() {
    // Separate statements fix the draw order, which operands of a single expression would not.
    uint64_t lo = next_u32();
    uint64_t hi = next_u32();
    return lo | hi << 32;
}

}  // namespace morvane
