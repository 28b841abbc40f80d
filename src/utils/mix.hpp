#pragma once

#include <cstdint>

namespace morvane {

/// The splitmix64 finaliser: every input bit flips each output bit with probability about one half.
inline uint64_t mix64(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace morvane
