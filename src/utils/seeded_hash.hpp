#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane {

/// A 64-bit seed drawn once per process from operating-system entropy, for in-memory hash tables.
uint64_t process_hash_seed();

/// A fast, process-seeded hash over 32-bit words for in-memory hash sets and maps; not stable across processes.
class WordHasher {
  public:
    WordHasher() : h_(process_hash_seed()) {}
    void add(uint32_t w) { h_ = (h_ ^ w) * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL; }
    size_t finish() const {
        uint64_t x = h_;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return size_t(x);
    }

  private:
    uint64_t h_;
};

}  // namespace morvane
