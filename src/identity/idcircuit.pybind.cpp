#include "identity/idcircuit.pybind.hpp"

#include "identity/pyform.pybind.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *IDENTITY_DOC = "Canonical identity circuit (a circuit proven equivalent to identity).";

py::list index_list(const WireNeighbours &v) {
    py::list out;
    for (size_t x : v)
        out.append(py::int_(x));
    return out;
}

}  // namespace

py::class_<Boxed<IdentityCirc>> pybind_identity_circ(py::module_ &m) {
    return make_class<IdentityCirc>(m, "IdentityCirc", IDENTITY_DOC);
}

void pybind_identity_circ_methods(py::module_ &, py::class_<Boxed<IdentityCirc>> &cls) {
    using Self = const Boxed<IdentityCirc> &;
    def_init(cls, py::init([](py::object circuit, py::object seed) {
                IdentityCirc id(to_value<Circ>(circuit, "circuit"));
                ChaCha12Rng rng = ChaCha12Rng::from_optional(to_seed(seed));
                id.check(rng);
                return Boxed<IdentityCirc>(std::move(id));
            }),
            py::arg("circuit"), py::arg("seed") = py::none(),
            Help{"Creates an identity circuit and checks it is semantically valid."});
    def_static_method(cls, "from_python", [](py::object obj) { return box(IdentityCirc(circ_from_python(obj))); }, py::arg("obj"),
        Help{"Parses a Python-serialized identity object."});
    def_method(cls, "pythonize", [](Self self) { return circ_to_python(Shared(self)->circ); },
        Help{"Converts this identity to a Python-serializable form."});
    cls.def_property_readonly(
        "inner", [](Self self) { return box(Shared(self)->circ); }, "Underlying circuit representation.");
    def_method(cls, "nqubits", [](Self self) { return Shared(self)->nqubits(); },
        Help{"Returns number of qubits."});
    def_method(cls, "qargs_forward",
        [](Self self, py::object gate_id) {
            return index_list(Shared(self)->qargs_forward(to_usize(gate_id, "gate_id")));
        },
        py::arg("gate_id"),
        Help{"For each argument of gate `gate_id`, returns next gate index using that qubit."});
    def_method(cls, "qargs_backward",
        [](Self self, py::object gate_id) {
            return index_list(Shared(self)->qargs_backward(to_usize(gate_id, "gate_id")));
        },
        py::arg("gate_id"),
        Help{"For each argument of gate `gate_id`, returns previous gate index using that qubit."});
    def_method(cls, "check",
        [](Self self, py::object seed) {
            ChaCha12Rng rng = ChaCha12Rng::from_optional(to_seed(seed));
            return Shared(self)->check(rng);
        },
        py::arg("seed") = py::none(),
        Help{"Randomized semantic check that this circuit is identity."});
    def_method(cls, "hash_value", [](Self self) { return Shared(self)->hash_value(); },
        Help{"Stable hash of the canonical identity representation."});
    cls.def("__len__", [](Self self) { return Shared(self)->len(); });
    cls.def("__getitem__", [](Self self, py::object idx) {
        int64_t i = to_int(idx, "idx", INT64_MIN, INT64_MAX);
        return box(Shared(self)->at(i));
    });
    // Indexing is cyclic and never raises IndexError, so iteration walks the instructions once instead.
    cls.def("__iter__", [](Self self) { return py::iter(box_list(Shared(self)->instrs())); });
    cls.def("__str__", [](Self self) { return Shared(self)->to_string(); });
    cls.def("__repr__", [](Self self) { return Shared(self)->debug_string(); });
    def_eq_hash(cls, [](const IdentityCirc &c) { return c.hash_value(); });
    def_order(cls);
}

void pybind_circ_identity_methods(py::class_<Boxed<Circ>> &cls) {
    using Self = const Boxed<Circ> &;
    def_method(cls, "rotate_representative", [](Self self) { return box(rotate_representative(*Shared(self))); },
        Help{"Returns canonical identity representative across rotations/permutations."});
}

}  // namespace morvane::pyb
