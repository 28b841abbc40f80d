#pragma once

// Registration of `ECC`, `ECCs`: the class object first, its methods once every class
// exists (see lib/module.cpp).

#include "lib/binding.hpp"
#include "search/ecc.hpp"

namespace morvane::pyb {

py::class_<Boxed<ECC>> pybind_ecc(py::module_ &m);
void pybind_ecc_methods(py::module_ &m, py::class_<Boxed<ECC>> &cls);
py::class_<Boxed<ECCs>> pybind_eccs(py::module_ &m);
void pybind_eccs_methods(py::module_ &m, py::class_<Boxed<ECCs>> &cls);

}  // namespace morvane::pyb
