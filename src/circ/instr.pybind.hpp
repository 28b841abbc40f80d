#pragma once

// Registration of `Argument`, `Instruction`, `Instr`: the class object first, its methods once every class
// exists (see lib/module.cpp).

#include "circ/instr.hpp"
#include "lib/binding.hpp"

namespace morvane::pyb {

py::class_<Boxed<Argument>> pybind_argument(py::module_ &m);
void pybind_argument_methods(py::module_ &m, py::class_<Boxed<Argument>> &cls);
py::class_<Boxed<Instruction>> pybind_instruction(py::module_ &m);
void pybind_instruction_methods(py::module_ &m, py::class_<Boxed<Instruction>> &cls);
py::class_<Boxed<Instr32>> pybind_instr(py::module_ &m);
void pybind_instr_methods(py::module_ &m, py::class_<Boxed<Instr32>> &cls);

}  // namespace morvane::pyb
