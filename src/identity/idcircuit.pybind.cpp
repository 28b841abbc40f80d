/*
 * Exposes identity circuits to Python by turning arguments into C++ values, calling the C++
 * methods and boxing the results. Construction from a circuit and rotate_representative both run
 * the randomized identity check, while from_python wraps what it parses without it. The class
 * object is made by one function and filled by another, which needs that object passed in.
 */
#include "identity/idcircuit.pybind.hpp"

#include "identity/pyform.pybind.hpp"

namespace morvane::pyb {

namespace {

// Used twice: for the class itself and, through init_signature, for the constructor's
// documentation, so the two stay in step.
constexpr const char *IDENTITY_SIG = "IdentityCirc(circuit, seed=None)";
constexpr const char *IDENTITY_DOC = "Canonical identity circuit (a circuit proven equivalent to identity).";

// Keeps argument order: entry k of the Python list belongs to qubit argument k of the gate.
py::list index_list(const WireNeighbours &v) {
    py::list out;
    for (size_t x : v)
        out.append(py::int_(x));
    return out;
}

}  // namespace

py::class_<Boxed<IdentityCirc>> pybind_identity_circ(py::module_ &m) {
    return make_class<IdentityCirc>(m, "IdentityCirc", IDENTITY_SIG, IDENTITY_DOC);
}

void pybind_identity_circ_methods(py::module_ &, py::class_<Boxed<IdentityCirc>> &cls) {
    using Self = const Boxed<IdentityCirc> &;
    cls.def(py::init([](py::object circuit, py::object seed) {
                // The circuit is kept as given, with no rotation or relabelling to canonical form;
                // rotate_representative on a circuit does that.
                IdentityCirc id(to_value<Circ>(circuit, "circuit"));
                ChaCha12Rng rng = ChaCha12Rng::from_optional(to_seed(seed));
                // The result can be ignored because a failed check throws, so no object reaches
                // Python in that case.
                id.check(rng);
                return Boxed<IdentityCirc>(std::move(id));
            }),
            py::arg("circuit"), py::arg("seed") = py::none(),
            sig_doc(init_signature(IDENTITY_SIG).c_str(),
                    "Creates an identity circuit and checks it is semantically valid.")
                .c_str());
    cls.def_static(
        "from_python", [](py::object obj) { return box(IdentityCirc(circ_from_python(obj))); }, py::arg("obj"),
        sig_doc("from_python(obj)", "Parses a Python-serialized identity object.").c_str());
    // Gives the form of the inner circuit alone, with nothing to mark it as an identity;
    // from_python reads it back through the circuit parser.
    cls.def(
        "pythonize", [](Self self) { return circ_to_python(Shared(self)->circ); },
        sig_doc("pythonize($self)", "Converts this identity to a Python-serializable form.").c_str());
    cls.def_property_readonly(
        "inner", [](Self self) { return box(Shared(self)->circ); }, "Underlying circuit representation.");
    cls.def(
        "nqubits", [](Self self) { return Shared(self)->nqubits(); },
        sig_doc("nqubits($self)", "Returns number of qubits.").c_str());
    cls.def(
        "qargs_forward",
        [](Self self, py::object gate_id) {
            // Unlike indexing with brackets, gate_id does not wrap around: a value at or past the
            // length fails in the C++ method. The returned positions index the stored circuit,
            // even for neighbours found across its end.
            return index_list(Shared(self)->qargs_forward(to_usize(gate_id, "gate_id")));
        },
        py::arg("gate_id"),
        sig_doc("qargs_forward($self, gate_id)",
                "For each argument of gate `gate_id`, returns next gate index using that qubit.")
            .c_str());
    cls.def(
        "qargs_backward",
        [](Self self, py::object gate_id) {
            return index_list(Shared(self)->qargs_backward(to_usize(gate_id, "gate_id")));
        },
        py::arg("gate_id"),
        sig_doc("qargs_backward($self, gate_id)",
                "For each argument of gate `gate_id`, returns previous gate index using that qubit.")
            .c_str());
    cls.def(
        "check",
        [](Self self, py::object seed) {
            ChaCha12Rng rng = ChaCha12Rng::from_optional(to_seed(seed));
            // Python sees True or an exception, never False.
            return Shared(self)->check(rng);
        },
        py::arg("seed") = py::none(),
        sig_doc("check($self, seed=None)", "Randomized semantic check that this circuit is identity.").c_str());
    cls.def(
        "hash_value", [](Self self) { return Shared(self)->hash_value(); },
        sig_doc("hash_value($self)", "Stable hash of the canonical identity representation.").c_str());
    cls.def("__len__", [](Self self) { return Shared(self)->len(); });
    cls.def("__getitem__", [](Self self, py::object idx) {
        // The full signed range is accepted because at reduces the index modulo the length: with
        // three instructions, 4 gives number 1 and -1 gives number 2.
        int64_t i = to_int(idx, "idx", INT64_MIN, INT64_MAX);
        return box(Shared(self)->at(i));
    });
    // Indexing is cyclic and never raises IndexError, so iteration walks the instructions once instead.
    cls.def("__iter__", [](Self self) { return py::iter(box_list(Shared(self)->instrs())); });
    cls.def("__str__", [](Self self) { return Shared(self)->to_string(); });
    cls.def("__repr__", [](Self self) { return Shared(self)->debug_string(); });
    // Passes the hash that is stable across processes, not the process-seeded one used by the C++
    // containers.
    def_eq_hash(cls, [](const IdentityCirc &c) { return c.hash_value(); });
    def_order(cls);
}

void pybind_circ_identity_methods(py::class_<Boxed<Circ>> &cls) {
    using Self = const Boxed<Circ> &;
    // Raises if the circuit is not an identity, since the representative is checked before it is
    // returned.
    cls.def(
        "rotate_representative", [](Self self) { return box(rotate_representative(*Shared(self))); },
        sig_doc("rotate_representative($self)",
                "Returns canonical identity representative across rotations/permutations.")
            .c_str());
}

}  // namespace morvane::pyb
