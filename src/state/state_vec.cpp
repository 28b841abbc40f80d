/*
 * Stores a quantum state as one buffer of 2 * len_ doubles, inline for short states and on the
 * heap for longer ones, and builds, normalizes, compares, hashes and permutes such states. A null
 * heap_ means the inline buffer is in use, and the copy, move and resize code keeps that in step
 * with len_. Equality and hash both work on quantized values, so tiny rounding differences usually
 * vanish. Permuting in place goes through a per-thread cache of scratch vectors, leased to one
 * user at a time.
 */
#include "state/state_vec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "state/amplitudes.hpp"
#include "utils/siphash.hpp"

namespace morvane {

namespace {

constexpr const char *TOO_MANY_QUBITS = "Number of qubits too large, resulting in overflow for state vector size.";

bool near_zero(double x) { return Qreal(x).near_zero(); }

uint32_t length_for(uint32_t n) {
    // Lengths are 32-bit, so 31 qubits is the most that fits, and a shift by 32 would be
    // undefined.
    if (n >= 32)
        fail(TOO_MANY_QUBITS);
    return uint32_t(1) << n;
}

}  // namespace

StateVec::StateVec(uint32_t len) : len_(len) {
    if (len > INLINE_AMPLITUDES)
        heap_.reset(new double[2 * size_t(len)]());
}

// Delegating first gives this vector storage of the right kind and size for the copy.
StateVec::StateVec(const StateVec &other) : StateVec(other.len_) {
    std::memcpy(data(), other.data(), 2 * size_t(len_) * sizeof(double));
}

StateVec::StateVec(StateVec &&other) noexcept : len_(other.len_), heap_(std::move(other.heap_)) {
    // A heap buffer changes owner with the pointer, but inline amplitudes live inside the object
    // and must be copied. The source ends with length 0.
    if (!heap_)
        std::memcpy(inline_, other.inline_, 2 * size_t(len_) * sizeof(double));
    other.len_ = 0;
}

StateVec &StateVec::operator=(const StateVec &other) {
    // memcpy must not get overlapping ranges, so self-assignment is skipped.
    if (this != &other)
        assign(other);
    return *this;
}

StateVec &StateVec::operator=(StateVec &&other) noexcept {
    if (this == &other)
        return *this;
    len_ = other.len_;
    // Also frees the old buffer, and leaves heap_ null when the source is inline, which is what
    // the next test reads.
    heap_ = std::move(other.heap_);
    if (!heap_)
        std::memcpy(inline_, other.inline_, 2 * size_t(len_) * sizeof(double));
    other.len_ = 0;
    return *this;
}

void StateVec::assign(const StateVec &other) {
    if (other.len_ > INLINE_AMPLITUDES) {
        // A buffer of the same length is reused. A new one is left uninitialized, since the copy
        // below fills it.
        if (!heap_ || len_ != other.len_)
            heap_.reset(new double[2 * size_t(other.len_)]);
    } else {
        heap_.reset();
    }
    len_ = other.len_;
    std::memcpy(data(), other.data(), 2 * size_t(len_) * sizeof(double));
}

// With two heap buffers of equal length only the pointers change hands, so scratch is left with
// this vector's old amplitudes. Otherwise the amplitudes are copied and scratch keeps its own.
void StateVec::take_from(StateVec &scratch) {
    if (heap_ && scratch.heap_ && len_ == scratch.len_)
        std::swap(heap_, scratch.heap_);
    else
        assign(scratch);
}

StateVec StateVec::zeros(uint32_t n) {
    StateVec s(length_for(n));
    std::fill(s.data(), s.data() + 2 * size_t(s.len_), 0.0);
    return s;
}

StateVec StateVec::create(std::span<const double> re, std::span<const double> im) {
    if (re.size() != im.size())
        fail("assertion `left == right` failed: Real and imaginary parts must have the same length\n  left: " +
             std::to_string(re.size()) + "\n right: " + std::to_string(im.size()));
    // A power of two has a single bit set, so n & (n - 1) is 0: 8 & 7 is 0, but 6 & 5 is 4. Zero
    // would pass that test and is caught separately.
    if (re.empty() || (re.size() & (re.size() - 1)) != 0)
        fail("Length must be a power of 2");
    if (re.size() > (size_t(1) << 31))
        fail(TOO_MANY_QUBITS);
    StateVec s(uint32_t(re.size()));
    std::copy(re.begin(), re.end(), s.re());
    std::copy(im.begin(), im.end(), s.im());
    return s;
}

namespace {

/// Divides every part by the norm (squares summed in index order).
void divide_by_norm(double *re, double *im, uint32_t len) {
    double sum = 0.0;
    for (uint32_t i = 0; i < len; ++i)
        sum += re[i] * re[i] + im[i] * im[i];
    // The norm must not be zero; normalize deals with vanishing states before it comes here.
    double norm = std::sqrt(sum);
    for (uint32_t i = 0; i < len; ++i) {
        re[i] /= norm;
        im[i] /= norm;
    }
}

}  // namespace

StateVec StateVec::from_random(ChaCha12Rng &rng, uint32_t n) {
    StateVec s(length_for(n));
    double *re = s.re(), *im = s.im();
    // All real parts are drawn before any imaginary part. Interleaving the draws would give other
    // states for the same generator state.
    for (uint32_t i = 0; i < s.len_; ++i)
        re[i] = rng.next_f64();
    for (uint32_t i = 0; i < s.len_; ++i)
        im[i] = rng.next_f64();
    divide_by_norm(re, im, s.len_);
    s.normalize_arg();
    return s;
}

StateVec StateVec::from_random_symmetric(ChaCha12Rng &rng, uint32_t n) {
    StateVec s(length_for(n));
    std::array<double, 32> re_values, im_values;
    for (uint32_t w = 0; w <= n; ++w)
        re_values[w] = rng.next_f64();
    for (uint32_t w = 0; w <= n; ++w)
        im_values[w] = rng.next_f64();
    double *re = s.re(), *im = s.im();
    // An amplitude depends only on how many bits of its index are set, so reordering the qubits
    // leaves the state unchanged. With n = 3, indices 3, 5 and 6 all take the values of weight 2.
    for (uint32_t i = 0; i < s.len_; ++i) {
        int w = std::popcount(i);
        re[i] = re_values[w];
        im[i] = im_values[w];
    }
    divide_by_norm(re, im, s.len_);
    s.normalize_arg();
    return s;
}

// Gives 3 for length 8, but 32 for length 0, so callers rule out an empty state first.
uint32_t StateVec::nqubits() const { return uint32_t(std::countr_zero(len_)); }

std::complex<double> StateVec::at(uint32_t i) const {
    if (i >= len_)
        fail_index(i, len_);
    return {re()[i], im()[i]};
}

void StateVec::set(uint32_t i, std::complex<double> value) {
    if (i >= len_)
        fail_index(i, len_);
    re()[i] = value.real();
    im()[i] = value.imag();
}

void StateVec::normalize() {
    if (len_ == 0)
        return;
    double *re = this->re(), *im = this->im();
    // A state whose parts are all below 2^-24 in magnitude becomes basis state 0 instead of being
    // divided by a tiny or zero norm.
    bool all_zero = true;
    for (uint32_t i = 0; i < len_ && all_zero; ++i)
        all_zero = near_zero(re[i]) && near_zero(im[i]);
    if (all_zero) {
        std::fill(re, re + 2 * size_t(len_), 0.0);
        re[0] = 1.0;
        return;
    }
    divide_by_norm(re, im, len_);
    normalize_arg();
}

void StateVec::normalize_arg() {
    if (len_ == 0)
        fail_index(0, 0);
    amplitudes::normalize_arg(re(), im(), len_);
}

uint64_t StateVec::hash_value() const {
    SipHasher13 h;
    const double *parts[2] = {re(), im()};
    // Both branches must feed the hasher the same bytes: the length, then the quantized words, for
    // the real and then the imaginary parts. At 32 amplitudes that is 2 * (4 + 256) = 520 bytes,
    // exactly the buffer.
    if (len_ <= 32) {
        // The same bytes gathered first and hashed in one pass: the words are compressed straight from the buffer
        // instead of through the unaligned tail that the 4-byte lengths leave.
        unsigned char bytes[2 * (4 + 8 * 32)];
        size_t n = 0;
        for (const double *part : parts) {
            std::memcpy(bytes + n, &len_, 4);
            n += 4;
            quantize_into(part, len_, bytes + n);
            n += 8 * size_t(len_);
        }
        h.write(bytes, n);
        return h.finish();
    }
    for (const double *part : parts) {
        h.write_u32(len_);
        for (uint32_t i = 0; i < len_; ++i)
            h.write_u64(Qreal(part[i]).percision_repr());
    }
    return h.finish();
}

std::complex<double> StateVec::overlap(const StateVec &other) const {
    if (other.len_ != len_)
        fail("States of different lengths have no overlap");
    const double *ar = re(), *ai = im(), *br = other.re(), *bi = other.im();
    double real = 0, imag = 0;
    for (uint32_t k = 0; k < len_; ++k) {
        // Sums conj(a) * b, with this state as the conjugated side; swapping the two states
        // negates the imaginary part.
        real += ar[k] * br[k] + ai[k] * bi[k];
        imag += ar[k] * bi[k] - ai[k] * br[k];
    }
    return {real, imag};
}

bool StateVec::check() const {
    if (len_ == 0)
        return false;
    const double *re = this->re(), *im = this->im();
    double sum = 0.0;
    for (uint32_t i = 0; i < len_; ++i)
        sum += re[i] * re[i] + im[i] * im[i];
    // Compares the squared norm with 1; a NaN among the amplitudes makes this false.
    return std::fabs(sum - 1.0) < Qreal::EPSILON;
}

bool StateVec::loose_eq(const StateVec &other) const {
    if (len_ != other.len_)
        return false;
    // The index runs through real and imaginary parts in one pass. Grid cells have hard edges: 0.5
    // and 0.503 both truncate to 128 and match, while 0.499 gives 127 and does not.
    for (uint32_t i = 0; i < 2 * len_; ++i)
        if (!Qreal(data()[i]).loose_eq(other.data()[i]))
            return false;
    return true;
}

namespace {

/// STATE_VEC_CACHE: entry k is a scratch vector of k qubits; `in_use` guards against re-entrant use.
struct StateVecCache {
    std::vector<StateVec> entries;
    bool in_use = false;
};

thread_local StateVecCache STATE_VEC_CACHE;

// Holds the cache for one scope. The flag is tested before it is set, so a refused lease leaves
// the current holder's claim alone.
class CacheLease {
  public:
    CacheLease() {
        if (STATE_VEC_CACHE.in_use)
            fail("The state vector cache of this thread is already in use");
        STATE_VEC_CACHE.in_use = true;
    }
    ~CacheLease() { STATE_VEC_CACHE.in_use = false; }
    CacheLease(const CacheLease &) = delete;
    std::vector<StateVec> &entries() { return STATE_VEC_CACHE.entries; }
};

void reserve_entries(std::vector<StateVec> &entries, uint32_t size) {
    // Entry k has length 2^k, so size 3 on an empty cache adds lengths 1, 2, 4 and 8.
    while (entries.size() <= size)
        entries.push_back(StateVec::zeros(uint32_t(entries.size())));
}

}  // namespace

void reserve_state_vec_cache(uint32_t size) {
    CacheLease lease;
    reserve_entries(lease.entries(), size);
}

void StateVec::permute_into(Permut32 perm, StateVec &out) const {
    if (len_ == 0)
        fail_index(0, 0);
    uint32_t target[256];
    amplitudes::permutation_targets(perm, len_, target);
    // Comes before out.re() and out.im() are taken, as it may replace the buffer.
    out.resize(len_);
    amplitudes::permute(re(), im(), out.re(), out.im(), len_, target);
}

// Does not carry amplitudes over to a new length, so callers must write every entry afterwards.
void StateVec::resize(uint32_t len) {
    if (len_ == len)
        return;
    if (len > INLINE_AMPLITUDES)
        heap_.reset(new double[2 * size_t(len)]());
    else
        heap_.reset();
    len_ = len;
}

void StateVec::apply_permutation(Permut32 perm) {
    if (len_ == 0)
        fail_index(0, 0);
    CacheLease lease;
    // Growing the vector can move its entries, so the reference to the scratch entry is taken only
    // after this.
    reserve_entries(lease.entries(), nqubits());
    StateVec &scratch = lease.entries()[nqubits()];
    permute_into(perm, scratch);
    take_from(scratch);
}

OrderInfo StateVec::get_orderinfo() const {
    if (len_ == 0)
        fail_index(1, 0);
    return amplitudes::orderinfo(re(), im(), len_);
}

Permut32 StateVec::get_permutation() const { return get_orderinfo().as_bits().first; }

namespace {

std::string format_amplitude(double re, double im) {
    // The imaginary part is tested first, so an amplitude near zero prints as a plain real number.
    // With both parts present, 0.5 and -0.5 read 0.5000-0.5000j.
    if (near_zero(im))
        return format_real(re, 4);
    if (near_zero(re))
        return format_real(im, 4) + "j";
    return format_real(re, 4) + format_real(im, 4, true) + "j";
}

}  // namespace

std::string StateVec::to_string() const {
    std::string s = "[";
    for (uint32_t i = 0; i < len_; ++i) {
        if (i)
            s += ", ";
        s += format_amplitude(re()[i], im()[i]);
    }
    return s + "]";
}

bool operator==(const StateVec &a, const StateVec &b) {
    if (a.len_ != b.len_)
        return false;
    for (uint32_t i = 0; i < 2 * a.len_; ++i)
        if (Qreal(a.data()[i]) != Qreal(b.data()[i]))
            return false;
    return true;
}

namespace {

// The common prefix decides first; if it ties, the shorter array sorts first.
std::strong_ordering compare_parts(const double *a, uint32_t na, const double *b, uint32_t nb) {
    if (auto c = amplitudes::compare(a, b, std::min(na, nb)); c != 0)
        return c;
    return na <=> nb;
}

}  // namespace

std::strong_ordering operator<=>(const StateVec &a, const StateVec &b) {
    if (auto c = compare_parts(a.re(), a.len_, b.re(), b.len_); c != 0)
        return c;
    // Reached only when all real parts tie and the lengths are equal, since unequal lengths are
    // already decided above.
    return compare_parts(a.im(), a.len_, b.im(), b.len_);
}

}  // namespace morvane
