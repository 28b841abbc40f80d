#include "circ/circuit.pybind.hpp"

#include "utils/siphash.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *CIRC_DOC = "Circuit with an explicit trailing qubit permutation.";

}  // namespace

py::class_<Boxed<Circ>> pybind_circ(py::module_ &m) {
    py::class_<Boxed<Circ>> cls = make_class<Circ>(m, "Circ", CIRC_DOC);
#ifdef Py_TPFLAGS_SEQUENCE
    // Flagged as a sequence, like list and tuple, for structural pattern matching.
    reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_flags |= Py_TPFLAGS_SEQUENCE;
    PyType_Modified(reinterpret_cast<PyTypeObject *>(cls.ptr()));
#endif
    return cls;
}

void pybind_circ_methods(py::module_ &, py::class_<Boxed<Circ>> &cls) {
    using Self = const Boxed<Circ> &;
    def_init(cls, py::init([](py::object instrs, py::object perm) {
                auto list = to_vec(instrs, "instrs",
                                   [](py::handle item, const char *name) { return to_value<Instr32>(item, name); });
                if (perm.is_none())
                    return Boxed<Circ>(Circ::new_no_perm(std::move(list)));
                return Boxed<Circ>(Circ::create(std::move(list), to_perm(perm, "perm")));
            }),
            py::arg("instrs"), py::arg("perm") = py::none(),
            Help{"Creates a circuit from instructions and an optional permutation."});
    cls.def_property_readonly(
        "instrs", [](Self self) { return box_list(Shared(self)->instrs); }, "Instructions in application order.");
    cls.def_property_readonly(
        "perm", [](Self self) { return perm_to_tuple(Shared(self)->perm); },
        "Trailing qubit permutation: the state of qubit q ends on qubit perm[q].");
    def_method(cls, "nqubits", [](Self self) { return Shared(self)->nqubits(); },
        Help{"Number of qubits tracked by the permutation."});
    def_method(cls, "len", [](Self self) { return Shared(self)->len(); }, Help{"Number of instructions."});
    cls.def("__len__", [](Self self) { return Shared(self)->len(); });
    def_method(cls, "is_empty", [](Self self) { return Shared(self)->is_empty(); },
        Help{"Returns whether the circuit is empty."});
    cls.def("__getitem__", [](Self self, py::object i) {
        int64_t idx = to_int(i, "i", INT64_MIN, INT64_MAX);
        return box(Shared(self)->at(idx));
    });
    // Indexing is cyclic and never raises IndexError, so iteration walks the instructions once instead.
    cls.def("__iter__", [](Self self) { return py::iter(box_list(Shared(self)->instrs)); });
    def_method(cls, "permut", [](Self self, py::object perm) { return box(Shared(self)->permut(to_perm(perm, "perm"))); },
        py::arg("perm"), Help{"Applies a qubit permutation to this circuit."});
    def_method(cls, "rotate",
        [](Self self, py::object n) { return box(Shared(self)->rotate(to_int(n, "n", INT64_MIN, INT64_MAX))); },
        py::arg("n"), Help{"Circularly rotates instruction order by `n`."});
    def_method(cls, "inverse", [](Self self) { return box(Shared(self)->inverse()); },
        Help{"Returns inverse circuit."});
    def_method(cls, "remove_swaps", [](Self self) { return box(Shared(self)->remove_swaps()); },
        Help{"Removes explicit swap gates into the stored trailing permutation."});
    def_method(cls, "compact_qubits", [](Self self) { return box(Shared(self)->compact_qubits()); },
        Help{"Shortens the permutation to the qubits that are touched or moved."});
    def_method(cls, "reorder_instrs", [](Self self) { return box(Shared(self)->reorder_instrs()); },
        Help{"Sorts instructions, moving each only past smaller instructions on disjoint qubits."});
    def_method(cls, "instrs_with_swaps", [](Self self) { return box_list(Shared(self)->instrs_with_swaps()); },
        Help{"Returns instructions plus swaps needed for stored permutation."});
    def_method(cls, "representative", [](Self self) { return box(Shared(self)->representative()); },
        Help{"Returns canonical circuit representative."});
    def_method(cls, "representative_with_perm",
        [](Self self) {
            auto [rep, q] = Shared(self)->representative_with_perm();
            return py::make_tuple(box(std::move(rep)), perm_to_tuple(q));
        },
        Help{"Returns `(representative, applied_perm)` used in canonicalization."});
    cls.def("__add__", [](Self self, py::object other) -> py::object {
        if (!py::isinstance<Boxed<Circ>>(other))
            return not_implemented();
        return box(*Shared(self) + *Shared(other.cast<const Boxed<Circ> &>()));
    });
    cls.def("__str__", [](Self self) { return Shared(self)->to_string(); });
    cls.def("__repr__", [](Self self) { return Shared(self)->debug_string(); });
    def_eq_hash(cls, [](const Circ &c) {
        SipHasher13 h;
        h.write_usize(c.instrs.size());
        for (Instr32 i : c.instrs)
            h.write_u32(i.raw());
        h.write_u32(c.perm.raw);
        return h.finish();
    });
    def_order(cls);
}

}  // namespace morvane::pyb
