#pragma once

// Registration of `IdentityProver`: the class object first, its methods once every class
// exists (see lib/module.cpp).

#include "identity/eccprove.hpp"
#include "lib/binding.hpp"

namespace morvane::pyb {

py::class_<Boxed<IdentityProver>> pybind_identity_prover(py::module_ &m);
void pybind_identity_prover_methods(py::module_ &m, py::class_<Boxed<IdentityProver>> &cls);
/// ECCs.to_identity_circuits, which the identity subsystem computes.
void pybind_eccs_identity_methods(py::class_<Boxed<ECCs>> &cls);

}  // namespace morvane::pyb
