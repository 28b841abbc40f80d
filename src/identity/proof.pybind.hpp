#pragma once

// Registration of `Proof`: the class object first, its methods once every class
// exists (see lib/module.cpp).

#include "identity/proof.hpp"
#include "lib/binding.hpp"

namespace morvane::pyb {

py::class_<Boxed<Proof>> pybind_proof(py::module_ &m);
void pybind_proof_methods(py::module_ &m, py::class_<Boxed<Proof>> &cls);

}  // namespace morvane::pyb
