#include "opt/table.hpp"

#include <algorithm>
#include <tuple>

#include "utils/failure.hpp"
#include "utils/interrupt.hpp"
#include "utils/parallel.hpp"

namespace morvane {

namespace {

struct Filed {
    uint64_t key;
    Permut32 front, back;
    const std::vector<Instr32> *instrs;
};

}  // namespace

ResynthesisTable ResynthesisTable::build(const ECCs &eccs, const Evaluator &evaluator,
                                         std::span<const Gate16> allowed) {
    if (evaluator.nqubits() != eccs.nqubits)
        fail("The evaluator's qubit count differs from the ECC set's");
    std::vector<const Circ *> circuits;
    for (const ECC &e : eccs.eccs)
        for (const Circ &c : e.circuits)
            circuits.push_back(&c);
    auto is_allowed = [&](Gate16 g) {
        return allowed.empty() || std::find(allowed.begin(), allowed.end(), g) != allowed.end();
    };
    // Circuits are evaluated as they stand: a class member's trailing permutation only says how it relates to the
    // class's first circuit, and the placements recover that relation against any circuit looked up later.
    std::vector<Filed> filed = parallel_flat_map<Filed>(circuits.size(), [&](size_t i, auto &&emit) {
        poll();
        const Circ &c = *circuits[i];
        for (Instr32 instr : c.instrs)
            if (!is_allowed(instr.gate()) || instr.largest_qubit() >= eccs.nqubits)
                return;
        const Evaluation e = evaluator.evaluate_multiple(c.instrs);
        emit(Filed{e.key_state.hash_value(), e.placements[0].front, e.placements[0].back, &c.instrs});
    });
    // Each class's members shortest first, then by instructions: the order resynthesis scans them in.
    std::stable_sort(filed.begin(), filed.end(), [](const Filed &a, const Filed &b) {
        return std::tuple(a.key, a.instrs->size()) < std::tuple(b.key, b.instrs->size()) ||
               (a.key == b.key && a.instrs->size() == b.instrs->size() && *a.instrs < *b.instrs);
    });
    ResynthesisTable table(evaluator);
    std::vector<bool> used;
    for (size_t i = 0; i < filed.size();) {
        poll();
        size_t j = i;
        const uint32_t begin = uint32_t(table.members_.size());
        for (; j < filed.size() && filed[j].key == filed[i].key; ++j) {
            if (j > i && *filed[j].instrs == *filed[j - 1].instrs)
                continue;
            const auto &instrs = *filed[j].instrs;
            table.members_.push_back(
                TableMember{uint32_t(table.pool_.size()), uint32_t(instrs.size()), filed[j].front, filed[j].back});
            for (Instr32 instr : instrs) {
                table.pool_.push_back(instr);
                if (used.size() <= instr.gate().idx)
                    used.resize(size_t(instr.gate().idx) + 1);
                used[instr.gate().idx] = true;
            }
        }
        table.index_.emplace(filed[i].key, std::pair(begin, uint32_t(table.members_.size())));
        i = j;
    }
    for (size_t g = 0; g < used.size(); ++g)
        if (used[g])
            table.gates_.push_back(Gate16(uint16_t(g)));
    return table;
}

std::span<const TableMember> ResynthesisTable::find(uint64_t key) const {
    auto it = index_.find(key);
    if (it == index_.end())
        return {};
    return {members_.data() + it->second.first, it->second.second - it->second.first};
}

bool map_member(std::span<const Instr32> member, const TableMember &m, Placement window, uint32_t k,
                std::vector<Instr32> &out) {
    // Both circuits equal their class's canonical operation once placed: the member relabelled by
    // window.front * m.front^-1 then equals the window up to the leftover permutation below.
    const Permut32 relabel = window.front * m.front.inverse();
    const Permut32 leftover = window.back.inverse() * m.back * m.front * window.front.inverse();
    // Qubits at or beyond k are idle in the window; what the member does there is checked below.
    for (uint32_t q = 0; q < k; ++q)
        if (leftover.get(q) != q)
            return false;
    out.clear();
    for (Instr32 instr : member) {
        const Instr32 r = instr.apply_permutation(relabel);
        if (r.largest_qubit() >= k)
            return false;
        out.push_back(r);
    }
    return true;
}

}  // namespace morvane
