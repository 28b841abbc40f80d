#pragma once

// Registration of `StateVec`: the class object first, its methods once every class
// exists (see lib/module.cpp).

#include "lib/binding.hpp"
#include "state/state_vec.hpp"

namespace morvane::pyb {

py::class_<Boxed<StateVec>> pybind_state_vec(py::module_ &m);
void pybind_state_vec_methods(py::module_ &m, py::class_<Boxed<StateVec>> &cls);

}  // namespace morvane::pyb
