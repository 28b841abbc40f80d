#pragma once

// Registration of `Gate`: the class object first, its methods once every class
// exists (see lib/module.cpp).

#include "circ/gate.hpp"
#include "lib/binding.hpp"

namespace morvane::pyb {

py::class_<Boxed<Gate16>> pybind_gate(py::module_ &m);
void pybind_gate_methods(py::module_ &m, py::class_<Boxed<Gate16>> &cls);

}  // namespace morvane::pyb
