#pragma once

// Registration of `Circ`: the class object first, its methods once every class
// exists (see lib/module.cpp).

#include "circ/circuit.hpp"
#include "lib/binding.hpp"

namespace morvane::pyb {

py::class_<Boxed<Circ>> pybind_circ(py::module_ &m);
void pybind_circ_methods(py::module_ &m, py::class_<Boxed<Circ>> &cls);

}  // namespace morvane::pyb
