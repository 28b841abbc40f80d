#pragma once

// Registration of `Evaluator`: the class object first, its methods once every class
// exists (see lib/module.cpp).

#include "lib/binding.hpp"
#include "search/evaluator.hpp"

namespace morvane::pyb {

py::class_<Boxed<Evaluator>> pybind_evaluator(py::module_ &m);
void pybind_evaluator_methods(py::module_ &m, py::class_<Boxed<Evaluator>> &cls);

}  // namespace morvane::pyb
