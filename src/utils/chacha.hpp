#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace morvane {

/// The ChaCha block function: `rounds` rounds (an even number) over the 16 input words, then the input added
/// word by word. ChaCha20 is rounds = 20.
void chacha_block(const std::array<uint32_t, 16> &input, std::array<uint32_t, 16> &output, int rounds);

/// ChaCha with 12 rounds as a random generator: the 32-byte seed is the key (little-endian words), words 12 and
/// 13 a 64-bit block counter from 0, words 14 and 15 a zero stream id. Output words are used in block order.
class ChaCha12Rng {
  public:
    using Seed = std::array<uint8_t, 32>;

    explicit ChaCha12Rng(const Seed &seed);
    /// A generator seeded with 32 bytes of operating-system entropy.
    static ChaCha12Rng from_entropy();
    /// A generator for a 64-bit seed: the key is four splitmix64 outputs from `seed`, little-endian. Replayable:
    /// the same seed gives the same stream on every machine.
    static ChaCha12Rng from_u64(uint64_t seed);
    /// from_u64 of the seed when there is one, else from_entropy.
    static ChaCha12Rng from_optional(const std::optional<uint64_t> &seed);

    uint32_t next_u32();
    /// Two consecutive output words, the earlier one as the low half.
    uint64_t next_u64();
    /// A uniform double in [0, 1) with 53 random bits: next_u64() >> 11, scaled by 2^-53.
    double next_f64() { return double(next_u64() >> 11) * 0x1.0p-53; }

  private:
    void refill();

    std::array<uint32_t, 16> state_{};
    std::array<uint32_t, 16> block_{};
    uint32_t next_ = 16;
};

}  // namespace morvane
