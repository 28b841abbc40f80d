#pragma once

// Registration of `IdentityCirc`: the class object first, its methods once every class
// exists (see lib/module.cpp).

#include "identity/idcircuit.hpp"
#include "lib/binding.hpp"

namespace morvane::pyb {

py::class_<Boxed<IdentityCirc>> pybind_identity_circ(py::module_ &m);
void pybind_identity_circ_methods(py::module_ &m, py::class_<Boxed<IdentityCirc>> &cls);
/// Circ.rotate_representative, whose result is an identity circuit.
void pybind_circ_identity_methods(py::class_<Boxed<Circ>> &cls);

}  // namespace morvane::pyb
