#pragma once

#include <algorithm>
#include <cstdint>

namespace morvane {

/// i with a 0 bit inserted at position q: the bits below q stay, the bits at q and above move up by one.
constexpr uint32_t insert_bit(uint32_t i, uint32_t q) {
    uint32_t low = (uint32_t(1) << q) - 1;
    return (i & low) | ((i & ~low) << 1);
}

/// The amplitude indices of a K-qubit gate's blocks. Block b starts at `base(b)`: b with a 0 bit inserted at
/// every qubit's position, lowest first. Its index k is base(b) + offset[k], where bit qubits[j] is set exactly
/// when bit K-1-j of k is set: the first qubit is the most significant bit of the matrix index.
template <uint32_t K>
struct QubitMatrixIndices {
    uint32_t sorted[K];
    uint32_t offset[1u << K];

    explicit QubitMatrixIndices(const uint8_t *qubits) {
        for (uint32_t j = 0; j < K; ++j)
            sorted[j] = qubits[j];
        std::sort(sorted, sorted + K);
        for (uint32_t k = 0; k < (1u << K); ++k) {
            offset[k] = 0;
            for (uint32_t j = 0; j < K; ++j)
                if ((k >> (K - 1 - j)) & 1)
                    offset[k] |= uint32_t(1) << qubits[j];
        }
    }
    uint32_t base(uint32_t b) const {
        for (uint32_t j = 0; j < K; ++j)
            b = insert_bit(b, sorted[j]);
        return b;
    }
};

}  // namespace morvane
