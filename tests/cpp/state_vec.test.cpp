/*
 * Tests the fixed-point view of reals and the state vectors built on it. Equality, order and
 * hashing of amplitudes go through the value scaled by 2^24 and rounded to a 64-bit integer, so
 * the rounding is tested first, one value at a time and in bulk. The state tests then cover
 * construction, copies, phase normalization, qubit permutation and printing. Where a result must
 * be exact they compare bits; where rounding error is expected they compare quantized values.
 */
#include <cstring>
#include <random>
#include <vector>

#include "alloc_count.hpp"
#include "check.hpp"
#include "state/state_vec.hpp"
#include "utils/siphash.hpp"

using namespace morvane;

namespace {

// Amplitudes are uniform in [-1, 1) and not normalized, which suits tests that only move or copy
// them. All real parts are drawn before the imaginary ones, and the same seed gives the same
// state.
StateVec random_state(uint32_t n, uint32_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> re(size_t(1) << n), im(size_t(1) << n);
    for (auto &x : re)
        x = dist(gen);
    for (auto &x : im)
        x = dist(gen);
    return StateVec::create(re, im);
}

// Picks from the table of permutations of n elements; the callers here cap n at 8.
Permut32 random_perm(uint32_t n, std::mt19937_64 &gen) {
    const auto &all = Permut32::all(n);
    return all[gen() % all.size()];
}

bool same_bits(const StateVec &a, const StateVec &b) {
    return a.len() == b.len() && std::memcmp(a.re(), b.re(), a.len() * sizeof(double)) == 0 &&
           std::memcmp(a.im(), b.im(), a.len() * sizeof(double)) == 0;
}

}  // namespace

TEST(qreal, quantized_equality_and_unsigned_order) {
    // 1e-9 times 2^24 is about 0.017, so both signs round to 0. By contrast 1e-7 is about 1.7
    // steps, enough to tell two values apart below.
    CHECK(Qreal(1e-9) == Qreal(-1e-9));
    CHECK(Qreal(0.5) == Qreal(0.5 + 1e-9));
    CHECK(Qreal(0.5) != Qreal(0.5 + 1e-7));
    CHECK(Qreal(0.0) < Qreal(0.5));
    // The rounded integer is compared as unsigned, which puts negative values after all positive
    // ones. Among negatives the usual order stays: -1.0 gives -16777216 and -0.5 gives -8388608,
    // and the first is smaller as unsigned too.
    CHECK(Qreal(0.5) < Qreal(-0.5));
    CHECK(Qreal(-1.0) < Qreal(-0.5));
    // 1e300 saturates at INT64_MAX, which is still below the unsigned reading of -17, the word for
    // -1e-6.
    CHECK(Qreal(1e300) < Qreal(-1e-6));
    CHECK_EQ(Qreal(1e300).percision_repr(), uint64_t(INT64_MAX));
    CHECK_EQ(Qreal(-1e300).percision_repr(), uint64_t(INT64_MIN));
    CHECK_EQ(Qreal(std::nan("")).percision_repr(), 0u);
    CHECK_EQ(Qreal(0.5 / 16777216.0).percision_repr(), 1u);  // halves round away from zero
    CHECK_EQ(Qreal(-0.5 / 16777216.0).percision_repr(), uint64_t(-1));
    // Values that compare equal must hash equal, or hashed containers would miss them.
    CHECK_EQ(std::hash<Qreal>()(Qreal(1e-9)), std::hash<Qreal>()(Qreal(-1e-9)));
}

TEST(qreal, quantize_rounds_half_away_from_zero_like_round) {
    // The reference uses the library's round, which takes halves away from zero, followed by
    // saturation; quantize has to agree with it on every value in the table.
    auto reference = [](double v) { return saturate_to_i64(std::round(v * 16777216.0)); };
    std::mt19937_64 gen(7);
    // The hand-picked values sit at the edges of the rounding. 0.49999999999999994 must give 0,
    // although adding 0.5 and taking the floor would give 1. 549755813888 is 2^39, which scales to
    // 2^63, the first value too large for a signed 64-bit integer.
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5 / 16777216.0, -0.5 / 16777216.0, 1.5 / 16777216.0,
                                  -2.5 / 16777216.0, 0.49999999999999994 / 16777216.0, 1e18, -1e18, 549755813887.5,
                                  -549755813887.5, 549755813888.0, 1e300, -1e300, INFINITY, -INFINITY,
                                  // Around +-2^31 / 2^24, where quantize_into's two-at-a-time path ends.
                                  128.0, -128.0, std::nextafter(128.0, 0.0), std::nextafter(-128.0, 0.0),
                                  2147483647.5 / 16777216.0, -2147483647.5 / 16777216.0, 2147483646.5 / 16777216.0,
                                  -2147483646.5 / 16777216.0, std::nextafter(128.0, 200.0), NAN, -0.0};
    for (int i = 0; i < 100000; ++i) {
        values.push_back(std::uniform_real_distribution<double>(-2.0, 2.0)(gen));
        // Odd multiples of 2^-25 fall exactly between two results: 3 times 2^-25 scales to 1.5 and
        // must round to 2. The numerator spans 44 bits centred on zero, so values reach about 2^18
        // in magnitude.
        values.push_back(double(int64_t(gen() >> 20) - (int64_t(1) << 43)) / 33554432.0);  // multiples of 2^-25
        uint64_t bits = gen();
        // Random bits read as a double reach subnormals, huge magnitudes, infinities and NaNs,
        // which a uniform draw would hardly produce.
        double any;
        std::memcpy(&any, &bits, 8);
        values.push_back(any);
    }
    for (double v : values)
        CHECK_EQ(quantize(v), reference(v));
    CHECK_EQ(quantize(std::nan("")), 0);
    // Many at a time: the same words whatever the pairing of the values (and the odd count leaves one alone).
    CHECK_EQ(values.size() % 2, 1u);
    // Dropping an odd number of leading values changes which ones are processed together. Offset
    // 18 starts at 128.0, the first of the values around the range limit, and 29 starts right
    // after the hand-written ones.
    for (size_t offset : {0, 1, 7, 18, 29}) {
        const size_t n = values.size() - offset;
        std::vector<unsigned char> bytes(8 * n);
        quantize_into(values.data() + offset, uint32_t(n), bytes.data());
        for (size_t i = 0; i < n; ++i) {
            int64_t q;
            std::memcpy(&q, bytes.data() + 8 * i, 8);
            CHECK_EQ(q, quantize(values[offset + i]));
        }
    }
    // A state's worth at a time, as a hash quantizes: values in [-2, 2), which the two-at-a-time path takes, with
    // one value from the whole table in some states (which it may not take) and a halfway value in others.
    std::mt19937 pick(3);
    // Counts the states whose values all scale to less than 2^31 in magnitude, so that the final
    // check proves the in-range case was really exercised.
    size_t in_range = 0;
    for (uint32_t len : {1, 2, 3, 8, 16, 33, 64}) {
        for (int rep = 0; rep < 400; ++rep) {
            double state[64];
            for (uint32_t i = 0; i < len; ++i)
                state[i] = std::uniform_real_distribution<double>(-2.0, 2.0)(gen);
            // Puts at most one arbitrary value among ordinary ones, so a batch that has to leave
            // the fast path must still give the right words for its neighbours.
            if (rep % 4 == 1)
                state[pick() % len] = values[pick() % values.size()];
            if (rep % 4 == 3)  // multiples of 2^-25 in [-4, 4): half of them halfway between two results
                state[pick() % len] = double(int64_t(gen() % (1u << 28)) - (1 << 27)) / 33554432.0;
            unsigned char bytes[8 * 64];
            quantize_into(state, len, bytes);
            bool all_in_range = true;
            for (uint32_t i = 0; i < len; ++i) {
                int64_t q;
                std::memcpy(&q, bytes + 8 * i, 8);
                CHECK_EQ(q, quantize(state[i]));
                all_in_range &= std::fabs(state[i] * 16777216.0) < 2147483648.0;
            }
            in_range += all_in_range;
        }
    }
    // Three of every four repetitions stay within [-4, 4) and so are in range, which makes at
    // least 7 * 300 = 2100 states.
    CHECK(in_range > 1000);
}

TEST(qreal, near_zero_and_loose_eq) {
    // near_zero looks at the magnitude before rounding: 5.9e-8 is about 0.99 of a step and would
    // round to 1, yet it counts as near zero, while exactly one step does not.
    CHECK(Qreal(5.9e-8).near_zero());
    CHECK(!Qreal(1.0 / 16777216.0).near_zero());
    CHECK(Qreal(-5.9e-8).near_zero());
    // Scaled by 256, 0.1 is 25.6 and 0.1001 is about 25.63, so both truncate to 25; 0.11 is about
    // 28.2 and gives 28.
    CHECK(Qreal(0.1).loose_eq(0.1 + 1e-4));
    CHECK(!Qreal(0.1).loose_eq(0.11));
    CHECK(Qreal(0.001).loose_eq(-0.001));  // both truncate to 0 on the 1/256 grid
    CHECK(Qreal(std::nan("")).loose_eq(0.0));
}

TEST(qreal, display) {
    CHECK_EQ(Qreal(0.1).to_string(), "0.1");
    CHECK_EQ(Qreal(1.0).to_string(), "1");
    // Very small and very large values are written out in full, without an exponent.
    CHECK_EQ(Qreal(1e-7).to_string(), "0.0000001");
    CHECK_EQ(Qreal(1e21).to_string(), "1000000000000000000000");
    CHECK_EQ(Qreal(-0.0).to_string(4), "-0.0000");
    CHECK_EQ(Qreal(0.70710678).to_string(4), "0.7071");
    // The last argument asks for an explicit plus sign; NaN is printed without any sign even then.
    CHECK_EQ(format_real(0.5, 4, true), "+0.5000");
    CHECK_EQ(format_real(-0.5, 4, true), "-0.5000");
    CHECK_EQ(format_real(std::nan(""), 4, true), "NaN");
    CHECK_EQ(format_real(-INFINITY), "-inf");
}

TEST(state_vec, construction_checks) {
    CHECK_FAILS(StateVec::create(std::vector<double>{1, 0, 0}, std::vector<double>{0, 0, 0}),
                "Length must be a power of 2");
    // Zero is not a power of two, so empty input is refused here, though a default-constructed
    // state is empty.
    CHECK_FAILS(StateVec::create(std::vector<double>{}, std::vector<double>{}), "Length must be a power of 2");
    CHECK_FAILS(StateVec::create(std::vector<double>{1, 0}, std::vector<double>{0}),
                "assertion `left == right` failed: Real and imaginary parts must have the same length\n  left: 2\n"
                " right: 1");
    // 32 qubits would need 2^32 amplitudes, one more than a 32-bit length can express.
    CHECK_FAILS(StateVec::zeros(32), "Number of qubits too large, resulting in overflow for state vector size.");
    StateVec z = StateVec::zeros(3);
    CHECK_EQ(z.len(), 8u);
    CHECK_EQ(z.nqubits(), 3u);
    // An empty state reports 32 qubits instead of failing, so nqubits has a meaning only when len
    // is not zero.
    CHECK_EQ(StateVec().nqubits(), 32u);
    CHECK_FAILS(z.at(8), "index out of bounds: the len is 8 but the index is 8");
}

TEST(state_vec, copies_and_moves_keep_contents_inline_and_on_the_heap) {
    // The sizes run from a single amplitude to 1024, with several neighbouring counts, so both
    // kinds of storage named in the test are meant to be met.
    for (uint32_t n : {0u, 3u, 8u, 9u, 10u}) {
        StateVec a = random_state(n, n);
        StateVec b = a;
        CHECK(same_bits(a, b));
        StateVec c = std::move(b);
        CHECK(same_bits(a, c));
        // A moved-from state is left with length 0, not with a stale length.
        CHECK_EQ(b.len(), 0u);
        // The target starts with a different size, for instance 8 qubits when a has 9, so the copy
        // assignment has to change its size. The move assignment below starts from a target of
        // equal size instead.
        StateVec d = random_state(n == 0 ? 9 : n - 1, 7);
        d = c;
        CHECK(same_bits(a, d));
        d = random_state(n, 99);
        d = std::move(c);
        CHECK(same_bits(a, d));
    }
}

TEST(state_vec, random_states_are_normalized_and_phase_canonical) {
    // Seeded from entropy, so the states differ from run to run and only properties that hold for
    // every state can be checked.
    ChaCha12Rng rng = ChaCha12Rng::from_entropy();
    for (uint32_t n = 0; n <= 9; ++n) {
        StateVec s = StateVec::from_random(rng, n);
        CHECK(s.check());
        CHECK_EQ(s.im()[0], 0.0);
        // The comparison above also accepts -0.0, so the sign bit is tested separately.
        CHECK(!std::signbit(s.im()[0]));
        CHECK(s.re()[0] > 0.0);
        StateVec y = StateVec::from_random_symmetric(rng, n);
        CHECK(y.check());
        for (uint32_t i = 1; i < y.len(); ++i) {
            // Builds the representative of the same Hamming weight: i = 6, binary 110, has two
            // bits set and maps to j = 3. In a symmetric state the amplitude depends on that
            // weight alone, and the equality is exact, not quantized.
            uint32_t j = (1u << std::popcount(i)) - 1;  // same weight, lowest bits
            CHECK_EQ(y.re()[i], y.re()[j]);
            CHECK_EQ(y.im()[i], y.im()[j]);
        }
    }
    CHECK_FAILS(StateVec::from_random(rng, 40),
                "Number of qubits too large, resulting in overflow for state vector size.");
    CHECK_FAILS(StateVec::from_random_symmetric(rng, 32),
                "Number of qubits too large, resulting in overflow for state vector size.");
}

TEST(state_vec, hash_streams_the_documented_layout) {
    StateVec s = random_state(3, 5);
    std::vector<uint8_t> bytes;
    // Appends an object's bytes in memory order, building the stream by hand without going through
    // the hasher.
    auto put = [&](const void *p, size_t n) {
        auto *b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + n);
    };
    // The length comes before each part, not once for the state. With 3 qubits the stream is 2 *
    // (4 + 8 * 8) = 136 bytes, real parts first.
    for (const double *part : {s.re(), s.im()}) {
        uint32_t len = s.len();
        put(&len, 4);
        for (uint32_t i = 0; i < len; ++i) {
            int64_t q = quantize(part[i]);
            put(&q, 8);
        }
    }
    CHECK_EQ(s.hash_value(), siphash13(bytes.data(), bytes.size()));
}

TEST(state_vec, order_is_re_then_im_with_prefixes_first) {
    auto sv = [](std::vector<double> re, std::vector<double> im) { return StateVec::create(re, im); };
    CHECK(sv({0.5, 0}, {0, 0}) < sv({-0.5, 0}, {0, 0}));
    // The real parts decide before any imaginary part is looked at, so 0.9 in the first state does
    // not matter.
    CHECK(sv({0.5, 0}, {0, 0.9}) < sv({0.5, 0.1}, {0, 0}));
    CHECK(sv({0.5, 0}, {0, 0.1}) < sv({0.5, 0}, {0, 0.2}));
    // When one list of real parts is a prefix of the other the shorter state comes first, whatever
    // its imaginary parts hold.
    CHECK(sv({0.5}, {0.9}) < sv({0.5, 0}, {0, 0}));
    // Both entries round to 0, so the order reports a tie and agrees with ==.
    CHECK((sv({0.5, 1e-9}, {0, 0}) <=> sv({0.5, -1e-9}, {0, 0})) == 0);
    CHECK(sv({0.5, 1e-9}, {0, 0}) == sv({0.5, -1e-9}, {0, 0}));
    CHECK(sv({0.5}, {0}) != sv({0.5, 0}, {0, 0}));
}

TEST(state_vec, normalize_arg_takes_the_first_significant_reference) {
    // Amplitude 0 is i, so removing its phase multiplies the state by -i and gives 1.
    StateVec a = StateVec::create(std::vector<double>{0.0, 0.0}, std::vector<double>{1.0, 0.0});
    a.normalize_arg();
    CHECK_EQ(a.at(0), std::complex<double>(1.0, 0.0));
    // Amplitude 0 negligible: the phase comes from the last amplitude.
    StateVec c = StateVec::create(std::vector<double>{1e-9, 0.6, 0.0, 0.0}, std::vector<double>{0, 0, 0, -0.8});
    c.normalize_arg();
    CHECK(Qreal(c.re()[3]) == Qreal(0.8));
    CHECK(Qreal(c.im()[3]) == Qreal(0.0));
    CHECK(Qreal(c.re()[1]) == Qreal(0.0));
    CHECK(Qreal(c.im()[1]) == Qreal(0.6));
    // Both ends negligible: the phase of the sum.
    StateVec d = StateVec::create(std::vector<double>{0, 0, 0, 0}, std::vector<double>{0, 0.6, 0.8, 0});
    d.normalize_arg();
    CHECK(Qreal(d.re()[1]) == Qreal(0.6));
    CHECK(Qreal(d.re()[2]) == Qreal(0.8));
    CHECK(Qreal(d.im()[2]) == Qreal(0.0));
    // No phase at all: the zero vector stays zero.
    StateVec z = StateVec::zeros(2);
    z.normalize_arg();
    for (uint32_t i = 0; i < 4; ++i)
        CHECK_EQ(z.at(i), std::complex<double>(0, 0));
    // The reference amplitude at index 0 is read first, so an empty state fails instead of being
    // left unchanged.
    CHECK_FAILS(StateVec().normalize_arg(), "index out of bounds: the len is 0 but the index is 0");
}

TEST(state_vec, apply_permutation_moves_qubit_p_to_perm_p) {
    std::mt19937_64 gen(1);
    for (uint32_t n = 0; n <= 10; ++n) {
        for (int rep = 0; rep < 5; ++rep) {
            StateVec s = random_state(n, uint32_t(gen()));
            // Permutations are drawn for at most 8 qubits, so 9 and 10 exercise a state larger
            // than its permutation.
            Permut32 p = random_perm(std::min(n, 8u), gen);
            StateVec expected = StateVec::zeros(n);
            for (uint32_t i = 0; i < s.len(); ++i) {
                // Builds the target index bit by bit. For the permutation (1 2 0) and i = 5, qubit
                // 0 goes to 1 and qubit 2 goes to 0, so j = 3.
                uint32_t j = 0;
                for (uint32_t b = 0; b < p.len(); ++b)
                    if (i >> b & 1)
                        j |= 1u << p.get(b);
                // Sources are visited in rising order, so where several share a target the last
                // one stays. Beyond 8 qubits the check below relies on this order.
                expected.re()[j] = s.re()[i];
                expected.im()[j] = s.im()[i];
            }
            StateVec moved = s;
            moved.apply_permutation(p);
            if (n <= 8)
                CHECK(same_bits(moved, expected));
            else  // index bits beyond the permutation are dropped: every target is written by its last source
                for (uint32_t j = 0; j < 256; ++j)
                    CHECK_EQ(moved.at(j), expected.at(j));
            // The inverse can restore the state only when no index bit was dropped, hence the
            // limit of 8 qubits.
            if (n <= 8) {
                moved.apply_permutation(p.inverse());
                CHECK(same_bits(moved, s));
            }
        }
    }
}

TEST(state_vec, apply_permutation_examples_and_checks) {
    // Qubit 0 set (index 1) moves to qubit 1 (index 2) under (1 0).
    StateVec s = StateVec::zeros(2);
    s.set(1, {0.25, -0.5});
    s.apply_permutation(Permut32::from_iter(std::vector<uint32_t>{1, 0}));
    CHECK_EQ(s.at(2), std::complex<double>(0.25, -0.5));
    CHECK_EQ(s.at(1), std::complex<double>(0, 0));
    // A permutation that sends a qubit outside the state is refused before anything moves.
    StateVec t = random_state(2, 3), before = t;
    // Index 1 has qubit 0 set, which this permutation sends to qubit 2, that is index 4 in a state
    // of 4 amplitudes.
    CHECK_FAILS(t.apply_permutation(Permut32::from_iter(std::vector<uint32_t>{2, 0, 1})),
                "index out of bounds: the len is 4 but the index is 4");
    CHECK(same_bits(t, before));
}

TEST(state_vec, apply_permutation_does_not_allocate_once_the_cache_is_reserved) {
    // Has to come before the counting: it reserves for the largest size used below, so growth of
    // the cache is not charged to the first permutation.
    reserve_state_vec_cache(9);
    for (uint32_t n : {3u, 5u, 8u, 9u}) {
        StateVec s = random_state(n, n);
        Permut32 p = Permut32::all(std::min(n, 8u)).back();
        // Read after the state and the permutation exist, so only apply_permutation lies between
        // the two counts.
        size_t before = testing::allocation_count();
        for (int rep = 0; rep < 10; ++rep)
            s.apply_permutation(p);
        CHECK_EQ(testing::allocation_count(), before);
    }
}

TEST(state_vec, display) {
    CHECK_EQ(StateVec::create(std::vector<double>{1.0}, std::vector<double>{0.0}).to_string(), "[1.0000]");
    double r = 0.7071067811865476;
    // A negligible real or imaginary part is left out, so a purely imaginary amplitude prints as
    // one signed number with a j.
    CHECK_EQ(StateVec::create(std::vector<double>{r, 0}, std::vector<double>{0, -r}).to_string(), "[0.7071, -0.7071j]");
    CHECK_EQ(StateVec::create(std::vector<double>{0.5, 0.5}, std::vector<double>{-0.5, 0.5}).to_string(),
             "[0.5000-0.5000j, 0.5000+0.5000j]");
    // The first entry has a negligible imaginary part and prints its real part with the sign of
    // -0.0 kept; the second drops its tiny real part.
    CHECK_EQ(StateVec::create(std::vector<double>{-0.0, 1e-9}, std::vector<double>{1e-9, 0.5}).to_string(),
             "[-0.0000, 0.5000j]");
    CHECK_EQ(StateVec().to_string(), "[]");
}
