#pragma once

#include <complex>
#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "circ/instr.hpp"
#include "groups/permutation.hpp"
#include "state/order_info.hpp"
#include "state/qreal.hpp"
#include "utils/chacha.hpp"

namespace morvane {

/// The complex amplitudes of an n-qubit state as two arrays of length 2^n (real parts, imaginary parts); bit q of
/// an amplitude's index is the value of qubit q. States of up to 256 amplitudes (eight qubits) are stored inline.
class StateVec {
  public:
    static constexpr uint32_t INLINE_AMPLITUDES = 256;

    /// The empty vector (length 0): only a placeholder, no constructor below produces it.
    StateVec() = default;
    StateVec(const StateVec &other);
    StateVec(StateVec &&other) noexcept;
    StateVec &operator=(const StateVec &other);
    StateVec &operator=(StateVec &&other) noexcept;
    ~StateVec() = default;

    /// All amplitudes 0, length 2^n.
    static StateVec zeros(uint32_t n);
    /// Takes the given parts unchanged; they must have the same power-of-two length.
    static StateVec create(std::span<const double> re, std::span<const double> im);
    /// A random normalized, phase-canonical state: real and imaginary parts drawn uniformly from [0, 1).
    static StateVec from_random(ChaCha12Rng &rng, uint32_t n);
    /// As from_random, but every amplitude depends only on the Hamming weight of its index, so the state is
    /// unchanged by any relabelling of its qubits.
    static StateVec from_random_symmetric(ChaCha12Rng &rng, uint32_t n);

    uint32_t len() const { return len_; }
    /// Trailing zero bits of the length (32 for the empty vector).
    uint32_t nqubits() const;

    double *re() { return data(); }
    double *im() { return data() + len_; }
    const double *re() const { return data(); }
    const double *im() const { return data() + len_; }
    /// Amplitude i; fails with an index-out-of-range error at or beyond the length.
    std::complex<double> at(uint32_t i) const;
    void set(uint32_t i, std::complex<double> value);

    /// Unit norm, then normalize_arg. An all-zero vector (every part below 2^-24) becomes |0...0>; an empty one
    /// is left alone.
    void normalize();
    /// Removes the global phase: the reference amplitude (amplitude 0, else the last, else the sum of all) is
    /// made real and non-negative, and im[0] becomes +0.0.
    void normalize_arg();
    /// SipHash-1-3 with zero keys over: N (u32), the quantized re parts (i64 each), N again, the quantized im
    /// parts, all little-endian.
    uint64_t hash_value() const;
    /// The inner product <this|other>, conjugating this state's amplitudes; both must have the same length. Two
    /// unit states are equal up to a global phase exactly when its magnitude is 1.
    std::complex<double> overlap(const StateVec &other) const;
    /// Unit-norm test: |sum |a_i|^2 - 1| < 2^-24; false for the empty vector.
    bool check() const;
    /// Moves qubit p to position perm[p], through the calling thread's scratch vector; never allocates once
    /// the scratch vector of this size exists.
    void apply_permutation(Permut32 perm);
    /// Sets the length (a power of two); the contents are kept only when it does not change.
    void resize(uint32_t len);
    /// Writes this state with qubit p moved to position perm[p] into `out`, which takes this state's length.
    void permute_into(Permut32 perm, StateVec &out) const;
    /// Qreal loose_eq element by element (grid 1/256).
    bool loose_eq(const StateVec &other) const;

    /// The qubits sorted by key (amplitudes of the basis states with only qubit q set, and with only qubit q
    /// clear), with their equality classes.
    OrderInfo get_orderinfo() const;
    /// The permutation of get_orderinfo(): entry i is the qubit with the i-th smallest key.
    Permut32 get_permutation() const;

    /// Applies the instruction's gate to its qubits in place.
    StateVec &operator*=(Instr32 instr);

    /// "[a0, a1, ...]" with 4 decimals per part.
    std::string to_string() const;

    friend bool operator==(const StateVec &a, const StateVec &b);
    /// re lexicographically by the Qreal order, then im; a proper prefix sorts first.
    friend std::strong_ordering operator<=>(const StateVec &a, const StateVec &b);

  private:
    explicit StateVec(uint32_t len);
    double *data() { return heap_ ? heap_.get() : inline_; }
    const double *data() const { return heap_ ? heap_.get() : inline_; }
    void assign(const StateVec &other);
    /// Takes the contents of `scratch`, exchanging storage when both live on the heap.
    void take_from(StateVec &scratch);

    uint32_t len_ = 0;
    std::unique_ptr<double[]> heap_;
    alignas(64) double inline_[2 * INLINE_AMPLITUDES];
};

/// Makes sure the calling thread's scratch list STATE_VEC_CACHE has entries 0..size, entry k with k qubits.
void reserve_state_vec_cache(uint32_t size);

}  // namespace morvane
