#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "circ/gate.hpp"
#include "circ/instr.hpp"

namespace morvane {

/// The gate matrices that a run reads, copied out of the gate table once, so that worker threads never take its
/// lock. Indexed by gate handle; empty for gates nobody asked for.
class GateMatrices {
  public:
    /// Copies the matrices of the given gates (and of gates already held).
    void add(std::span<const Gate16> gates);
    /// The matrix of a gate added before; fails for any other.
    const GateMatrix &of(Gate16 g) const;
    bool has(Gate16 g) const { return g.idx < rows_.size() && rows_[g.idx].rows != 0; }

  private:
    std::vector<GateMatrix> rows_;
};

/// The unitary of a circuit on a few local qubits (at most MAX_QUBITS), dense: what a replacement is confirmed on
/// before it goes into a circuit, so that a collision of 64-bit keys can never change a circuit's meaning.
class LocalUnitary {
  public:
    static constexpr uint32_t MAX_QUBITS = 4;

    /// The identity on n qubits.
    explicit LocalUnitary(uint32_t n);
    /// The unitary of instrs (every qubit below n), gates from `matrices`.
    static LocalUnitary of(std::span<const Instr32> instrs, uint32_t n, const GateMatrices &matrices);

    /// Applies the gate after what is there; qubit bit q of an amplitude index is qubit q, and the instruction's
    /// first qubit is the most significant bit of the gate's own index.
    void apply(Instr32 instr, const GateMatrix &m);
    /// Whether other equals this up to one global phase, entry by entry within `tolerance`.
    bool equal_up_to_phase(const LocalUnitary &other, double tolerance = 1e-9) const;

    uint32_t nqubits() const { return n_; }
    const std::complex<double> &at(uint32_t row, uint32_t col) const { return data_[size_t(col) * dim_ + row]; }

  private:
    uint32_t n_, dim_;
    std::vector<std::complex<double>> data_;  // column-major: one column per basis input
};

}  // namespace morvane
