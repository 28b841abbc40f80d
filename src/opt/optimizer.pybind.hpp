#pragma once

// Registration of `Optimizer`: the class object first, its methods once every class exists (see lib/module.cpp).

#include "lib/binding.hpp"
#include "opt/optimizer.hpp"

namespace morvane::pyb {

py::class_<Boxed<Optimizer>> pybind_optimizer(py::module_ &m);
void pybind_optimizer_methods(py::module_ &m, py::class_<Boxed<Optimizer>> &cls);

}  // namespace morvane::pyb
