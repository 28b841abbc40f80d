/*
 * Draws the process-wide hash seed once, on first use.
 */
#include "utils/seeded_hash.hpp"

#include "utils/chacha.hpp"

namespace morvane {

uint64_t process_hash_seed() {
    static const uint64_t seed = ChaCha12Rng::from_entropy().next_u64();
    return seed;
}

}  // namespace morvane
