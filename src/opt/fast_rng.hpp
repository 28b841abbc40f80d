#pragma once

#include <cstdint>

namespace morvane {

/// xoshiro256**, seeded by splitmix64: the optimizer's search draws several numbers per step, where ChaCha would
/// take a tenth of its time. Replayable: the same seed gives the same stream everywhere.
class FastRng {
  public:
    explicit FastRng(uint64_t seed) {
        for (uint64_t &w : s_) {
            seed += 0x9e3779b97f4a7c15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            w = z ^ (z >> 31);
        }
    }
    uint64_t next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9, t = s_[1] << 17;
        s_[2] ^= s_[0], s_[3] ^= s_[1], s_[1] ^= s_[2], s_[0] ^= s_[3], s_[2] ^= t, s_[3] = rotl(s_[3], 45);
        return result;
    }
    /// Uniform in [0, n), n > 0.
    uint32_t below(uint32_t n) { return uint32_t((next() >> 32) * n >> 32); }
    bool chance(uint32_t percent) { return below(100) < percent; }

  private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

}  // namespace morvane
