/*
 * Declares binding functions in pairs: one takes the module and returns a class handle, the other
 * takes that handle by reference and attaches methods to it. The classes wrap core types as
 * `Boxed<T>`, and the handle's type lets the compiler reject a mismatched pair. Module
 * initialization in module.cpp calls them and holds the handles in locals from the first phase to
 * the second. Two further functions take only an existing handle, for methods of `Circ` and `ECCs`
 * that involve the identity types.
 */
#pragma once

// Registration of every Python class, in two phases: first all class objects in module order, then their methods,
// so that any class can name any other in its methods.

#include "lib/binding.hpp"
#include "circ/gate.hpp"
#include "circ/instr.hpp"
#include "search/ecc.hpp"
#include "search/evaluator.hpp"
#include "search/raw_eccs.hpp"
#include "state/state_vec.hpp"
#include "circ/circuit.hpp"
#include "identity/idcircuit.hpp"
#include "identity/eccprove.hpp"

namespace morvane::pyb {

// pybind11 refuses to register a C++ type twice, so the returned handle must be kept for the
// methods call; calling this again is no way to get it back.
py::class_<Boxed<Argument>> pybind_argument(py::module_ &m);
void pybind_argument_methods(py::module_ &m, py::class_<Boxed<Argument>> &cls);
py::class_<Boxed<Instruction>> pybind_instruction(py::module_ &m);
void pybind_instruction_methods(py::module_ &m, py::class_<Boxed<Instruction>> &cls);
py::class_<Boxed<Gate16>> pybind_gate(py::module_ &m);
void pybind_gate_methods(py::module_ &m, py::class_<Boxed<Gate16>> &cls);
py::class_<Boxed<Instr32>> pybind_instr(py::module_ &m);
void pybind_instr_methods(py::module_ &m, py::class_<Boxed<Instr32>> &cls);
py::class_<Boxed<StateVec>> pybind_state_vec(py::module_ &m);
void pybind_state_vec_methods(py::module_ &m, py::class_<Boxed<StateVec>> &cls);
py::class_<Boxed<ECC>> pybind_ecc(py::module_ &m);
void pybind_ecc_methods(py::module_ &m, py::class_<Boxed<ECC>> &cls);
py::class_<Boxed<ECCs>> pybind_eccs(py::module_ &m);
void pybind_eccs_methods(py::module_ &m, py::class_<Boxed<ECCs>> &cls);
py::class_<Boxed<RawECCs>> pybind_raw_eccs(py::module_ &m);
void pybind_raw_eccs_methods(py::module_ &m, py::class_<Boxed<RawECCs>> &cls);
py::class_<Boxed<Evaluator>> pybind_evaluator(py::module_ &m);
void pybind_evaluator_methods(py::module_ &m, py::class_<Boxed<Evaluator>> &cls);
py::class_<Boxed<Circ>> pybind_circ(py::module_ &m);
// Fills the handle that pybind_circ returned. pybind_circ_identity_methods later adds to the same
// one, so both sets of methods end up on one Python class.
void pybind_circ_methods(py::module_ &m, py::class_<Boxed<Circ>> &cls);
/// Circ.rotate_representative, whose result is an identity circuit.
void pybind_circ_identity_methods(py::class_<Boxed<Circ>> &cls);
py::class_<Boxed<IdentityCirc>> pybind_identity_circ(py::module_ &m);
void pybind_identity_circ_methods(py::module_ &m, py::class_<Boxed<IdentityCirc>> &cls);
py::class_<Boxed<IdentityProver>> pybind_identity_prover(py::module_ &m);
void pybind_identity_prover_methods(py::module_ &m, py::class_<Boxed<IdentityProver>> &cls);
/// ECCs.to_identity_circuits, which the identity subsystem computes.
void pybind_eccs_identity_methods(py::class_<Boxed<ECCs>> &cls);
py::class_<Boxed<Proof>> pybind_proof(py::module_ &m);
void pybind_proof_methods(py::module_ &m, py::class_<Boxed<Proof>> &cls);

}  // namespace morvane::pyb
