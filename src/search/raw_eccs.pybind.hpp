#pragma once

// Registration of `RawECCs` and `SearchShard`: the class object first, its methods once every class
// exists (see lib/module.cpp).

#include "lib/binding.hpp"
#include "search/raw_eccs.hpp"

namespace morvane::pyb {

py::class_<Boxed<RawECCs>> pybind_raw_eccs(py::module_ &m);
void pybind_raw_eccs_methods(py::module_ &m, py::class_<Boxed<RawECCs>> &cls);

py::class_<Boxed<SearchShard>> pybind_search_shard(py::module_ &m);
void pybind_search_shard_methods(py::module_ &m, py::class_<Boxed<SearchShard>> &cls);

}  // namespace morvane::pyb
