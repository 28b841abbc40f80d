// Keys and search results recorded from the gate-by-gate evaluator before it was optimised: any change of
// arithmetic (fused gates, vector kernels, reused prefixes, FMA) that moves one quantized amplitude changes a key
// here. Evaluators are drawn from fixed seeds, so the values are the same on every run.

#include <omp.h>

#include <random>
#include <sstream>
#include <vector>

#include "check.hpp"
#include "search/quartz.hpp"
#include "search/raw_eccs.hpp"
#include "state/gates.hpp"
#include "utils/postcard.hpp"
#include "utils/siphash.hpp"

using namespace morvane;

namespace {

// Each seed byte is its index times 7 plus the salt, cut to eight bits, so with salt 3 byte 2 is
// 17. The salt and the qubit count are the only inputs, which is what lets the recorded values
// below be tied to a table row.
Evaluator seeded_evaluator(uint32_t n, uint8_t salt) {
    ChaCha12Rng::Seed seed{};
    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] = uint8_t(i * 7 + salt);
    ChaCha12Rng rng(seed);
    return Evaluator::from_random(n, rng);
}

/// Random circuits of 0 to 9 instructions over the kernel gates (h, x, z, s, sdg, t, tdg, cx, swap) and gates
/// applied by their matrix (y, rz(pi/3), cz), with a fixed generator.
std::vector<std::vector<Instr32>> fixed_circuits(uint32_t n, size_t count, uint32_t seed) {
    // The tables are indexed by a draw modulo 9 or 3, so their order and size are part of the
    // recorded data: moving, adding or removing an entry changes the circuits behind every digest.
    const Gate16 one[] = {gates::H(),   gates::X(),         gates::Z(),
                          gates::S(),   gates::SDG(),       gates::T(),
                          gates::TDG(), Gate16::named("y"), Gate16::named("rz(pi/3)")};
    const Gate16 two[] = {gates::CX(), gates::SWAP(), Gate16::named("cz")};
    std::mt19937 gen(seed);
    std::vector<std::vector<Instr32>> circuits(count);
    for (auto &c : circuits) {
        // Each draw feeds the next ones, so an extra or reordered call to the generator changes
        // this circuit and those after it. Length 0 is possible and leaves an empty circuit in the
        // list.
        const size_t length = gen() % 10;
        for (size_t k = 0; k < length; ++k) {
            const uint8_t q0 = uint8_t(gen() % n);
            // The qubit count is tested first, so a one-qubit circuit spends no draw here and
            // never reaches the modulo by n - 1, which would be zero.
            if (n >= 2 && gen() % 3 == 0) {
                // The offset from q0 runs from 1 to n - 1, so the two operands differ. With n = 3,
                // q0 = 2 and a draw that leaves 1, q1 is (2 + 1 + 1) % 3 = 1.
                const uint8_t q1 = uint8_t((q0 + 1 + gen() % (n - 1)) % n);
                c.push_back(Instr32(two[gen() % 3], QArgs16(q0, q1)));
            } else {
                c.push_back(Instr32(one[gen() % 9], QArgs16(q0, QArgs16::NONE)));
            }
        }
    }
    return circuits;
}

// Prints neither a prefix nor leading zeros, so callers add the 0x themselves and
// 0x0f4c7377c5b48900 comes out one digit shorter.
std::string hex(uint64_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

/// Digest of every evaluation: key, the placements in order, and the forward state's hash.
uint64_t evaluation_digest(const Evaluator &e, const std::vector<std::vector<Instr32>> &circuits) {
    // One hasher runs through the whole list, so the digest depends on the order of the circuits
    // as well as on each evaluation. Results have to be written in list order if this loop is ever
    // split up.
    SipHasher13 h;
    for (const auto &c : circuits) {
        const Evaluation r = e.evaluate_multiple(c);
        h.write_u64(r.key_state.hash_value());
        h.write_u64(r.forward.hash_value());
        for (const Placement &p : r.placements) {
            h.write_u32(p.front.raw);
            h.write_u32(p.back.raw);
        }
    }
    return h.finish();
}

// Hashes the buffer in one write with the default hasher, the same one that evaluation_digest
// feeds word by word.
uint64_t bytes_digest(const std::vector<uint8_t> &bytes) {
    SipHasher13 h;
    h.write(bytes.data(), bytes.size());
    return h.finish();
}

}  // namespace

TEST(search_results, evaluations_match_the_recorded_keys) {
    struct Case {
        uint32_t n;
        // Keys of circuits 1, 2 and 3. They show whether single evaluations moved, while the
        // digest only tells that something in the whole list did; circuit 0 is covered by the
        // digest alone.
        uint64_t first_keys[3];
        uint64_t digest;
    };
    const Case cases[] = {
        {2, {0xa9629398fd5c0783, 0x4f7e6755f34e78f7, 0xe36c6ae81c6343d1}, 0x598123f52eb609e8},
        {3, {0xd470720e594c00e3, 0xe56fdc738f6f1d92, 0xd8fe0847dbb15f2d}, 0x84238f16602f94ba},
        {4, {0x7c37be71fcac29d8, 0x8707d3a7c57dfcff, 0x1ba36957444b4f43}, 0x0f4c7377c5b48900},
        {5, {0xb5a64aafd8a93047, 0xbc86007d4abee253, 0x20d18a8dfb5db50e}, 0x79440ef020f83927},
    };
    // Differences are gathered over all rows before the test fails, and each is printed in the
    // form of a table row, so one run shows every qubit count that changed.
    std::string report;
    for (const Case &c : cases) {
        const Evaluator e = seeded_evaluator(c.n, uint8_t(c.n));
        // The circuit seed follows the qubit count, for example 104 for n = 4, so each row has its
        // own list of 3000 circuits.
        const auto circuits = fixed_circuits(c.n, 3000, 100 + c.n);
        uint64_t first[3];
        for (size_t i = 0; i < 3; ++i)
            first[i] = e.evaluate_multiple(circuits[i + 1]).key_state.hash_value();
        const uint64_t digest = evaluation_digest(e, circuits);
        if (first[0] != c.first_keys[0] || first[1] != c.first_keys[1] || first[2] != c.first_keys[2] ||
            digest != c.digest)
            report += "{" + std::to_string(c.n) + ", {0x" + hex(first[0]) + ", 0x" + hex(first[1]) + ", 0x" +
                      hex(first[2]) + "}, 0x" + hex(digest) + "},\n";
    }
    if (!report.empty())
        throw testing::CheckFailed{"evaluations differ from the recorded ones; now:\n" + report};
}

// Runs whole searches and compares a digest of the simplified set in its serialized form, so a
// change in the order of the serialized data counts as a difference just as a change of content
// does.
TEST(search_results, searches_match_the_recorded_sets) {
    struct Case {
        std::vector<Gate16> gates;
        uint32_t n, max_size;
        uint64_t digest;
    };
    const Case cases[] = {
        {{gates::H(), gates::T(), gates::CX()}, 3, 4, 0xb7244c6e661d167f},
        {{gates::H(), gates::X(), gates::T(), gates::CX()}, 2, 5, 0x5727dc08931786cc},
        {{gates::H(), gates::S(), Gate16::named("cz")}, 3, 3, 0x167c3fdb3741f79b},
    };
    std::string report;
    for (const Case &c : cases) {
        // The salt comes from the size limit, 44 for size 4, so changing max_size in a row also
        // changes the evaluator and not just the depth of the search.
        const Evaluator e = seeded_evaluator(c.n, uint8_t(40 + c.max_size));
        const SearchResult r = RawECCs::generate(e, c.gates, c.max_size);
        const uint64_t digest = bytes_digest(to_postcard_bytes(r.map.simplify()));
        if (digest != c.digest)
            report += "n=" + std::to_string(c.n) + " size=" + std::to_string(c.max_size) + ": 0x" + hex(digest) + "\n";
    }
    if (!report.empty())
        throw testing::CheckFailed{"search results differ from the recorded ones; now:\n" + report};
}

namespace {

/// Everything a search leaves: counters, and per class in map order its key, size, surface sets and members.
std::string raw_map_dump(const SearchResult &r) {
    std::string s =
        std::to_string(r.counts[0]) + " " + std::to_string(r.counts[1]) + " " + std::to_string(r.counts[2]) + "\n";
    // The map is walked in its own iteration order without sorting, so two dumps are equal only if
    // that order agrees too.
    for (const auto &[key, c] : r.map.inner()) {
        s += hex(key) + " " + c.debug_string() + "\n";
    }
    return s;
}

// Runs f under the given OpenMP thread limit and then puts the former limit back, so later tests
// see the setting they started with. The result is stored first because the limit must be restored
// after f has finished; f therefore has to return a value.
template <class F>
auto with_threads(int threads, F &&f) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    auto result = f();
    omp_set_num_threads(saved);
    return result;
}

}  // namespace

// Repeats the same pipeline with one and with two threads and compares every stage, so a result
// that depends on which thread finishes first shows up at the stage where it enters.
TEST(search_results, one_and_two_threads_give_the_same_maps_sets_and_files) {
    struct Case {
        std::vector<Gate16> gates;
        uint32_t n, max_size;
        // Chooses generate_naive instead of generate, so both searches go through the thread
        // comparison.
        bool naive;
    };
    const Case cases[] = {
        {{gates::H(), gates::T(), gates::CX()}, 3, 5, false},
        {{gates::H(), gates::X(), gates::T(), gates::CX()}, 2, 6, false},
        {{gates::H(), gates::S(), Gate16::named("cz")}, 3, 4, false},
        {{gates::H(), gates::T(), gates::CX()}, 4, 3, false},
        {{gates::H(), gates::T(), gates::CX()}, 3, 4, true},
    };
    for (const Case &c : cases) {
        const Evaluator e = seeded_evaluator(c.n, uint8_t(c.max_size));
        // The search, simplification, check and file writing all happen inside the lambda, so each
        // of them runs under the limit set by with_threads. The evaluator is shared by both runs.
        auto run = [&] {
            SearchResult r =
                c.naive ? RawECCs::generate_naive(e, c.gates, c.max_size) : RawECCs::generate(e, c.gates, c.max_size);
            const ECCs set = r.map.simplify();
            // The generator is rebuilt from a fixed seed in each run. One shared between the runs
            // would reach the second check in a different state, and the failure counts could then
            // differ for reasons unrelated to threads.
            ChaCha12Rng rng(ChaCha12Rng::Seed{9});
            const std::vector<ECC> failed = set.check(rng);
            const ECCs multi = set.filter_single();
            std::string quartz;
            // The writer hands its output over in pieces; they are joined here so that the
            // comparison covers the finished text and not how it was cut.
            write_quartz(multi, quartz_entries(multi, true), true,
                         [&](std::span<const uint8_t> bytes) { quartz.append(bytes.begin(), bytes.end()); });
            return std::make_tuple(raw_map_dump(r), to_postcard_bytes(set), failed.size(), quartz);
        };
        const auto one = with_threads(1, run);
        const auto two = with_threads(2, run);
        CHECK(std::get<0>(one) == std::get<0>(two));
        CHECK(std::get<1>(one) == std::get<1>(two));
        CHECK_EQ(std::get<2>(one), std::get<2>(two));
        CHECK(std::get<3>(one) == std::get<3>(two));
        // The search found something worth comparing.
        CHECK(std::get<1>(one).size() > 100);
    }
}
