#include "search/evaluator.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "state/amplitudes.hpp"
#include "state/gates.hpp"

namespace morvane {

Evaluator Evaluator::from_random(uint32_t n, ChaCha12Rng &rng) {
    if (n > MAX_QUBITS && n < 32)
        fail("Evaluators support at most " + std::to_string(MAX_QUBITS) + " qubits, got " + std::to_string(n));
    Evaluator e;
    e.initial_state_ = StateVec::from_random_symmetric(rng, n);
    StateVec b = StateVec::from_random(rng, n);
    b.normalize_arg();
    b.apply_permutation(b.get_permutation().inverse());
    e.backtrack_state_ = std::move(b);
    return e;
}

Evaluator Evaluator::from_states(StateVec initial_state, StateVec backtrack_state) {
    if (initial_state.len() != backtrack_state.len())
        fail("The initial and the backtrack state of an evaluator must have the same length");
    Evaluator e;
    e.initial_state_ = std::move(initial_state);
    e.backtrack_state_ = std::move(backtrack_state);
    return e;
}

namespace {

/// Applies a kernel to raw parts of LEN amplitudes (at most 32), qubits already checked by decode.
template <uint32_t LEN>
inline void run_kernel(double *re, double *im, const DecodedInstr &d) {
    constexpr uint32_t N = kernels::FixedKernels<LEN>::N;
    // A one-qubit kernel's entries are the same for every q1, and its absent second slot is 255.
    const uint32_t q1 = d.q1 < N ? d.q1 : 0;
    kernels::FixedKernels<LEN>::TABLE[(uint32_t(d.kernel) * N + d.q0) * N + q1](re, im);
}

/// Applies a decoded instruction to a state of LEN amplitudes (0: the state's own length, not known in advance).
template <uint32_t LEN>
inline void apply_fixed(StateVec &s, const DecodedInstr &d) {
    if (d.kernel == kernels::Kernel::NONE)
        return apply(s, d.instr);
    if constexpr (LEN != 0)
        run_kernel<LEN>(s.re(), s.im(), d);
    else
        kernels::run(d.kernel, s.re(), s.im(), s.len(), d.q0, d.q1);
}

template <uint32_t LEN>
void run_forward(StateVec &s, std::span<const Instr32> instrs) {
    for (Instr32 instr : instrs)
        apply_fixed<LEN>(s, decode(instr, s));
}

/// Writes `from` with qubit p moved to position perm[p] into `to`.
template <uint32_t LEN>
inline void permute_fixed(const StateVec &from, Permut32 perm, StateVec &to) {
    const uint32_t len = LEN ? LEN : from.len();
    uint32_t target[256];
    amplitudes::permutation_targets(perm, len, target);
    to.resize(len);
    amplitudes::permute(from.re(), from.im(), to.re(), to.im(), len, target);
}

/// Files a candidate of the backward passes whose canonical state is (re, im) against the least so far: a lesser
/// state replaces the placements and becomes the least (true), an equal one adds its placement.
inline bool file_candidate(const double *re, const double *im, const double *least_re, const double *least_im,
                           uint32_t len, Placement placement, Placements &placements) {
    auto cmp = amplitudes::compare(re, least_re, len);
    if (cmp == 0)
        cmp = amplitudes::compare(im, least_im, len);
    if (cmp < 0)
        placements.clear();
    if (cmp <= 0)
        placements.push_back(placement);
    return cmp < 0;
}

/// The backward passes of an evaluation on states of LEN amplitudes (0: any length): for every output order of the
/// forward state, the backtrack state relabelled by it, run through the adjoints in reverse order, phase removed
/// and put into its canonical input order; the least of these is the key state.
template <uint32_t LEN>
void backward_passes(const StateVec &backtrack, Evaluation &result, const DecodedInstr *first,
                     std::span<const DecodedInstr> backward) {
    const uint32_t len = LEN ? LEN : backtrack.len();

    // Three buffers: the best state so far, and two in which a candidate is run and then relabelled; a better
    // candidate takes the best one's place by index, without copying.
    StateVec states[3];
    int best = -1;
    const OrderInfo order = amplitudes::orderinfo(result.forward.re(), result.forward.im(), len);
    for (Permut32 out_order : order.as_perms()) {
        const int run = best == 0 ? 1 : 0, canonical = best == 2 ? 1 : 2;
        StateVec &b = states[run];
        permute_fixed<LEN>(backtrack, out_order, b);
        if (first)
            apply_fixed<LEN>(b, *first);
        for (const DecodedInstr &d : backward)
            apply_fixed<LEN>(b, d);
        amplitudes::normalize_arg(b.re(), b.im(), len);
        auto [front, mask] = amplitudes::orderinfo(b.re(), b.im(), len).as_bits();
        if (mask != 0)
            fail("Non-deterministic front permutation detected during evaluation");
        StateVec &c = states[canonical];
        permute_fixed<LEN>(b, front.inverse(), c);
        const Placement placement{front, out_order.inverse()};
        if (best < 0) {
            best = canonical;
            result.placements.push_back(placement);
            continue;
        }
        const StateVec &least = states[best];
        if (file_candidate(c.re(), c.im(), least.re(), least.im(), len, placement, result.placements))
            best = canonical;
    }
    result.key_state = std::move(states[best]);
}

/// Writes (re, im) with every index bit p moved to bit position log2(image[p]) into (ore, oim): the relabelling
/// of a state of LEN amplitudes whose qubit p goes to position log2(image[p]).
template <uint32_t LEN>
[[gnu::always_inline]] inline void relabel(const double *__restrict re, const double *__restrict im,
                                           const uint32_t *image, double *__restrict ore, double *__restrict oim) {
    uint32_t target[LEN];
    target[0] = 0;
    for (uint32_t i = 1; i < LEN; ++i)
        target[i] = target[i & (i - 1)] | image[std::countr_zero(i)];
    for (uint32_t i = 0; i < LEN; ++i) {
        ore[target[i]] = re[i];
        oim[target[i]] = im[i];
    }
}

/// One evaluation on the kernel path: its result, which holds the forward state's start, the forward state's last
/// instruction and the first backward instruction (each when given).
struct Lane {
    Evaluation *result;
    const DecodedInstr *forward_last;
    const DecodedInstr *first;
};

/// The forward end and the backward passes of K evaluations on states of LEN amplitudes (at most 32) whose
/// backward instructions all have a kernel: the values of backward_passes, computed on raw arrays on the stack with
/// the qubit orders built as permutation words. Each step runs for every lane before the next step starts: the
/// lanes' values never meet, so their chains of dependent operations (the phase's square root and division,
/// quantization, then the addresses of a relabelling) overlap instead of following one another.
template <uint32_t LEN, size_t K>
void kernel_passes(const StateVec &backtrack, const Lane *lanes, std::span<const DecodedInstr> backward) {
    constexpr uint32_t N = uint32_t(std::countr_zero(LEN));
    static_assert(N >= 1 && N <= 5);
    struct Pass {
        // Three buffers of (re, im): a candidate is run in one, put into canonical order in another, and becomes
        // the least by taking the index of the third.
        alignas(64) double states[3][2 * LEN];
        int best = -1, run = 0, canonical = 0;
        Permut32 base;
        uint8_t out_mask = 0;
        std::span<const Permut32> row;
        size_t candidates = 1;
        uint32_t back = 0;
        double *bre = nullptr, *bim = nullptr;
    };
    Pass pass[K];
    size_t most = 1;
    for (size_t l = 0; l < K; ++l) {
        StateVec &forward = lanes[l].result->forward;
        if (lanes[l].forward_last)
            apply_fixed<LEN>(forward, *lanes[l].forward_last);
    }
    for (size_t l = 0; l < K; ++l)
        amplitudes::normalize_arg(lanes[l].result->forward.re(), lanes[l].result->forward.im(), LEN);
    for (size_t l = 0; l < K; ++l) {
        Pass &p = pass[l];
        lanes[l].result->placements.clear();
        std::tie(p.base, p.out_mask) =
            amplitudes::sorted_qubits<LEN>(lanes[l].result->forward.re(), lanes[l].result->forward.im());
        // Without output symmetry the only output order is the sorted one; otherwise every reordering within the
        // classes, from the table (base * row[k], shortened to N entries).
        if (p.out_mask) {
            p.row = eqmask_to_perms(p.out_mask);
            p.candidates = p.row.size();
            most = std::max(most, p.candidates);
        }
    }
    for (size_t k = 0; k < most; ++k) {
        for (size_t l = 0; l < K; ++l) {
            Pass &p = pass[l];
            if (k >= p.candidates)
                continue;
            Permut32 out_order = p.base;
            if (p.out_mask) {
                uint32_t raw = N << 24;
                for (uint32_t i = 0; i < N; ++i)
                    raw |= p.base.get(p.row[k].get(i)) << (3 * i);
                out_order = Permut32(raw);
            }
            p.run = p.best == 0 ? 1 : 0;
            p.canonical = p.best == 2 ? 1 : 2;
            p.bre = p.states[p.run];
            p.bim = p.states[p.run] + LEN;
            uint32_t image[N];
            p.back = N << 24;
            for (uint32_t q = 0; q < N; ++q) {
                image[q] = uint32_t(1) << out_order.get(q);
                p.back |= q << (3 * out_order.get(q));
            }
            relabel<LEN>(backtrack.re(), backtrack.im(), image, p.bre, p.bim);
        }
        for (size_t l = 0; l < K; ++l)
            if (k < pass[l].candidates && lanes[l].first)
                run_kernel<LEN>(pass[l].bre, pass[l].bim, *lanes[l].first);
        for (const DecodedInstr &d : backward)
            for (size_t l = 0; l < K; ++l)
                if (k < pass[l].candidates)
                    run_kernel<LEN>(pass[l].bre, pass[l].bim, d);
        for (size_t l = 0; l < K; ++l)
            if (k < pass[l].candidates)
                amplitudes::normalize_arg(pass[l].bre, pass[l].bim, LEN);
        for (size_t l = 0; l < K; ++l) {
            Pass &p = pass[l];
            if (k >= p.candidates)
                continue;
            const auto [front, mask] = amplitudes::sorted_qubits<LEN>(p.bre, p.bim);
            if (mask != 0)
                fail("Non-deterministic front permutation detected during evaluation");
            // Relabel by the inverse of front: the qubit front[i] goes to position i.
            uint32_t image[N];
            for (uint32_t i = 0; i < N; ++i)
                image[front.get(i)] = uint32_t(1) << i;
            double *cre = p.states[p.canonical], *cim = p.states[p.canonical] + LEN;
            relabel<LEN>(p.bre, p.bim, image, cre, cim);
            const Placement placement{front, Permut32(p.back)};
            Placements &placements = lanes[l].result->placements;
            if (p.best < 0) {
                p.best = p.canonical;
                placements.push_back(placement);
                continue;
            }
            const double *least = p.states[p.best];
            if (file_candidate(cre, cim, least, least + LEN, LEN, placement, placements))
                p.best = p.canonical;
        }
    }
    for (size_t l = 0; l < K; ++l) {
        StateVec &key = lanes[l].result->key_state;
        key.resize(LEN);
        std::memcpy(key.re(), pass[l].states[pass[l].best], 2 * LEN * sizeof(double));
    }
}

/// Whether every instruction has a kernel: what the kernel path runs.
inline bool all_kernels(std::span<const DecodedInstr> instrs) {
    bool all = true;
    for (const DecodedInstr &d : instrs)
        all &= d.kernel != kernels::Kernel::NONE;
    return all;
}

/// Calls f with the state length as a compile-time constant for the qubit counts the search uses, else with 0.
template <class F>
inline void with_fixed_length(uint32_t len, F &&f) {
    switch (len) {
        case 2:
            return f(std::integral_constant<uint32_t, 2>());
        case 4:
            return f(std::integral_constant<uint32_t, 4>());
        case 8:
            return f(std::integral_constant<uint32_t, 8>());
        case 16:
            return f(std::integral_constant<uint32_t, 16>());
        case 32:
            return f(std::integral_constant<uint32_t, 32>());
        default:
            return f(std::integral_constant<uint32_t, 0>());
    }
}

DecodedInstr backward_instr(Instr32 instr, const StateVec &state) {
    return decode(Instr32(kernel_aware_adjoint(instr.gate()), instr.qargs()), state);
}

/// Calls f with storage for n decoded instructions, on the stack for most circuits.
template <class F>
void with_decoded_storage(size_t n, F &&f) {
    constexpr size_t LOCAL = 64;
    static_assert(std::is_trivially_copyable_v<DecodedInstr> && std::is_trivially_destructible_v<DecodedInstr>);
    // Raw storage: an array of DecodedInstr would construct all its items on every evaluation.
    alignas(DecodedInstr) unsigned char local[LOCAL * sizeof(DecodedInstr)];
    std::vector<DecodedInstr> heap;
    DecodedInstr *out = reinterpret_cast<DecodedInstr *>(local);
    if (n > LOCAL) {
        heap.resize(n);
        out = heap.data();
    }
    f(out);
}

}  // namespace

StateVec Evaluator::output_of(std::span<const Instr32> instrs) const {
    StateVec out = initial_state_;
    with_fixed_length(out.len(), [&](auto len) { run_forward<len()>(out, instrs); });
    return out;
}

Evaluation Evaluator::evaluate_multiple(std::span<const Instr32> instrs) const {
    Evaluation result;
    result.forward = initial_state_;
    const size_t n = instrs.size();
    with_decoded_storage(n, [&](DecodedInstr *decoded) {
        for (size_t k = 0; k < n; ++k)
            new (decoded + k) DecodedInstr(decode(instrs[k], initial_state_));
        with_fixed_length(initial_state_.len(), [&](auto len) {
            for (size_t k = 0; k < n; ++k)
                apply_fixed<len()>(result.forward, decoded[k]);
        });
        // In place, the backward instructions: the adjoints in reverse order.
        for (size_t k = 0; k < n / 2; ++k)
            std::swap(decoded[k], decoded[n - 1 - k]);
        for (size_t k = 0; k < n; ++k)
            decoded[k] = decode_adjoint(decoded[k], backtrack_state_);
        finish(result, nullptr, nullptr, nullptr, std::span<const DecodedInstr>(decoded, n));
    });
    return result;
}

Evaluation Evaluator::evaluate_extension(const StateVec &prefix_output, std::span<const Instr32> instrs) const {
    MORVANE_ASSERT(!instrs.empty());
    Evaluation result;
    result.forward = prefix_output;
    apply(result.forward, decode(instrs.back(), prefix_output));
    const size_t n = instrs.size();
    with_decoded_storage(n, [&](DecodedInstr *backward) {
        for (size_t k = 0; k < n; ++k)
            new (backward + k) DecodedInstr(backward_instr(instrs[n - 1 - k], backtrack_state_));
        finish(result, nullptr, nullptr, nullptr, std::span<const DecodedInstr>(backward, n));
    });
    return result;
}

void Evaluator::backward_of(std::span<const Instr32> instrs, std::vector<DecodedInstr> &out) const {
    out.clear();
    for (size_t i = instrs.size(); i-- > 0;)
        out.push_back(backward_instr(instrs[i], backtrack_state_));
}

Evaluation Evaluator::evaluate_extension(const StateVec &prefix_output, std::span<const DecodedInstr> prefix_backward,
                                         std::span<const Instr32> instrs) const {
    MORVANE_ASSERT(!instrs.empty() && prefix_backward.size() + 1 == instrs.size());
    Evaluation result;
    const DecodedInstr last = decode(instrs.back(), prefix_output);
    if (last.kernel == kernels::Kernel::NONE) {
        // The checked path may fail: on the forward state, before the adjoint is looked up (which may register a
        // gate), as in evaluate_multiple.
        result.forward = prefix_output;
        apply(result.forward, last);
        const DecodedInstr last_backward = decode_adjoint(last, backtrack_state_);
        finish(result, nullptr, nullptr, &last_backward, prefix_backward);
    } else {
        const DecodedInstr last_backward = decode_adjoint(last, backtrack_state_);
        finish(result, &prefix_output, &last, &last_backward, prefix_backward);
    }
    return result;
}

bool Evaluator::decode_extension(Instr32 instr, DecodedExtension &out) const {
    // The prefix outputs have the backtrack state's length, so decoding against it checks the same qubits; a
    // kernel's adjoint comes from the kernel table, so nothing is registered here.
    const DecodedInstr forward = decode(instr, backtrack_state_);
    if (forward.kernel == kernels::Kernel::NONE)
        return false;
    out = DecodedExtension{forward, decode_adjoint(forward, backtrack_state_)};
    return true;
}

Evaluation Evaluator::evaluate_extension(const StateVec &prefix_output, std::span<const DecodedInstr> prefix_backward,
                                         const DecodedExtension &last) const {
    MORVANE_ASSERT(last.forward.kernel != kernels::Kernel::NONE);
    Evaluation result;
    finish(result, &prefix_output, &last.forward, &last.backward, prefix_backward);
    return result;
}

void Evaluator::finish(Evaluation &result, const StateVec *forward_start, const DecodedInstr *forward_last,
                       const DecodedInstr *first, std::span<const DecodedInstr> rest) const {
    with_fixed_length(backtrack_state_.len(), [&](auto len) {
        constexpr uint32_t LEN = len();
        if (forward_start) {
            if constexpr (LEN != 0) {
                result.forward.resize(LEN);
                std::memcpy(result.forward.re(), forward_start->re(), 2 * LEN * sizeof(double));
            } else {
                result.forward = *forward_start;
            }
        }
        if constexpr (LEN != 0) {
            // A gate without kernel (or with qubits outside the state) takes the checked path in the general code.
            if ((!first || first->kernel != kernels::Kernel::NONE) && all_kernels(rest)) {
                const Lane lane{&result, forward_last, first};
                return kernel_passes<LEN, 1>(backtrack_state_, &lane, rest);
            }
        }
        if (forward_last)
            apply_fixed<LEN>(result.forward, *forward_last);
        if constexpr (LEN != 0)
            amplitudes::normalize_arg(result.forward.re(), result.forward.im(), LEN);
        else
            result.forward.normalize_arg();
        backward_passes<LEN>(backtrack_state_, result, first, rest);
    });
}

void Evaluator::evaluate_extensions(const StateVec &prefix_output, std::span<const DecodedInstr> prefix_backward,
                                    std::span<const DecodedExtension> lasts, std::span<Evaluation> out) const {
    MORVANE_ASSERT(lasts.size() == out.size());
    const size_t n = lasts.size();
    with_fixed_length(backtrack_state_.len(), [&](auto len) {
        constexpr uint32_t LEN = len();
        if constexpr (LEN != 0) {
            if (all_kernels(prefix_backward)) {
                auto lane = [&](size_t i) {
                    MORVANE_ASSERT(lasts[i].forward.kernel != kernels::Kernel::NONE);
                    out[i].forward.resize(LEN);
                    std::memcpy(out[i].forward.re(), prefix_output.re(), 2 * LEN * sizeof(double));
                    return Lane{&out[i], &lasts[i].forward, &lasts[i].backward};
                };
                auto run_lanes = [&](size_t i, auto lanes) {
                    Lane group[lanes()];
                    for (size_t l = 0; l < lanes(); ++l)
                        group[l] = lane(i + l);
                    kernel_passes<LEN, lanes()>(backtrack_state_, group, prefix_backward);
                };
                // Four lanes on states of up to three qubits, two on four qubits; larger states give one evaluation
                // enough independent work of its own (two lanes of five qubits gained nothing).
                constexpr size_t LANES = LEN <= 8 ? 4 : LEN <= 16 ? 2 : 1;
                size_t i = 0;
                for (; i + LANES <= n; i += LANES)
                    run_lanes(i, std::integral_constant<size_t, LANES>());
                if (LANES == 4 && i + 2 <= n) {
                    run_lanes(i, std::integral_constant<size_t, 2>());
                    i += 2;
                }
                if (i < n)
                    run_lanes(i, std::integral_constant<size_t, 1>());
                return;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            out[i].placements.clear();
            finish(out[i], &prefix_output, &lasts[i].forward, &lasts[i].backward, prefix_backward);
        }
    });
}

std::tuple<StateVec, Permut32, Permut32, StateVec> Evaluator::evaluate(std::span<const Instr32> instrs) const {
    Evaluation e = evaluate_multiple(instrs);
    Placement first = e.placements.front();
    return {std::move(e.key_state), first.front, first.back, std::move(e.forward)};
}

uint64_t Evaluator::initial_key() const { return evaluate_multiple({}).key_state.hash_value(); }

}  // namespace morvane
