/*
 * Exposes the circuit value type to Python in two steps: one function makes the class object, and
 * the other takes that object and attaches the constructor, properties, operations and operators.
 * Arguments arrive as plain Python objects and are converted by helpers that are given the
 * argument's name. The C++ circuit is then reached through Shared and its result wrapped again for
 * Python. The circuit operations called here are const, so an operation yields a new circuit and
 * leaves its operand as it was.
 */
#include "circ/circuit.pybind.hpp"

#include "utils/siphash.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *CIRC_SIG = "Circ(instrs, perm=None)";
constexpr const char *CIRC_DOC = "Circuit with an explicit trailing qubit permutation.";

}  // namespace

py::class_<Boxed<Circ>> pybind_circ(py::module_ &m) {
    py::class_<Boxed<Circ>> cls = make_class<Circ>(m, "Circ", CIRC_SIG, CIRC_DOC);
#ifdef Py_TPFLAGS_SEQUENCE
    // Flagged as a sequence, like list and tuple, for structural pattern matching.
    reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_flags |= Py_TPFLAGS_SEQUENCE;
    // tp_flags was written directly on a finished type, so CPython has to be told to drop what it
    // has cached about it.
    PyType_Modified(reinterpret_cast<PyTypeObject *>(cls.ptr()));
#endif
    return cls;
}

void pybind_circ_methods(py::module_ &, py::class_<Boxed<Circ>> &cls) {
    using Self = const Boxed<Circ> &;
    // The sig_doc strings in this function are temporaries that live until the end of their def
    // statement; that is long enough because pybind11 copies docstrings.
    cls.def(py::init([](py::object instrs, py::object perm) {
                // Instructions are converted before perm is looked at, so a bad instruction is
                // reported first when both arguments are wrong.
                auto list = to_vec(instrs, "instrs",
                                   [](py::handle item, const char *name) { return to_value<Instr32>(item, name); });
                // Without perm the length follows the highest qubit in use: [h(2)] gets (0 1 2). A
                // given perm goes through create, which fails if an instruction touches a qubit at
                // or beyond its length.
                if (perm.is_none())
                    return Boxed<Circ>(Circ::new_no_perm(std::move(list)));
                return Boxed<Circ>(Circ::create(std::move(list), to_perm(perm, "perm")));
            }),
            py::arg("instrs"), py::arg("perm") = py::none(),
            sig_doc(init_signature(CIRC_SIG).c_str(),
                    "Creates a circuit from instructions and an optional permutation.")
                .c_str());
    cls.def_property_readonly(
        "instrs", [](Self self) { return box_list(Shared(self)->instrs); }, "Instructions in application order.");
    cls.def_property_readonly(
        "perm", [](Self self) { return perm_to_tuple(Shared(self)->perm); },
        "Trailing qubit permutation: the state of qubit q ends on qubit perm[q].");
    cls.def(
        "nqubits", [](Self self) { return Shared(self)->nqubits(); },
        sig_doc("nqubits($self)", "Number of qubits tracked by the permutation.").c_str());
    cls.def(
        "len", [](Self self) { return Shared(self)->len(); }, sig_doc("len($self)", "Number of instructions.").c_str());
    cls.def("__len__", [](Self self) { return Shared(self)->len(); });
    cls.def(
        "is_empty", [](Self self) { return Shared(self)->is_empty(); },
        sig_doc("is_empty($self)", "Returns whether the circuit is empty.").c_str());
    cls.def("__getitem__", [](Self self, py::object i) {
        int64_t idx = to_int(i, "i", INT64_MIN, INT64_MAX);
        return box(Shared(self)->at(idx));
    });
    // Indexing is cyclic and never raises IndexError, so iteration walks the instructions once instead.
    cls.def("__iter__", [](Self self) { return py::iter(box_list(Shared(self)->instrs)); });
    cls.def(
        "permut", [](Self self, py::object perm) { return box(Shared(self)->permut(to_perm(perm, "perm"))); },
        py::arg("perm"), sig_doc("permut($self, perm)", "Applies a qubit permutation to this circuit.").c_str());
    // The conversion admits the int64 range; the tighter limit, |n| at most the instruction count,
    // belongs to Circ::rotate. Labels cross the trailing permutation: [h(0), x(2)] with perm (1 0
    // 2) rotated by 1 is [x(2), h(1)].
    cls.def(
        "rotate",
        [](Self self, py::object n) { return box(Shared(self)->rotate(to_int(n, "n", INT64_MIN, INT64_MAX))); },
        py::arg("n"), sig_doc("rotate($self, n)", "Circularly rotates instruction order by `n`.").c_str());
    cls.def(
        "inverse", [](Self self) { return box(Shared(self)->inverse()); },
        sig_doc("inverse($self)", "Returns inverse circuit.").c_str());
    cls.def(
        "remove_swaps", [](Self self) { return box(Shared(self)->remove_swaps()); },
        sig_doc("remove_swaps($self)", "Removes explicit swap gates into the stored trailing permutation.").c_str());
    cls.def(
        "compact_qubits", [](Self self) { return box(Shared(self)->compact_qubits()); },
        sig_doc("compact_qubits($self)", "Shortens the permutation to the qubits that are touched or moved.").c_str());
    cls.def(
        "reorder_instrs", [](Self self) { return box(Shared(self)->reorder_instrs()); },
        sig_doc("reorder_instrs($self)",
                "Sorts instructions, moving each only past smaller instructions on disjoint qubits.")
            .c_str());
    cls.def(
        "instrs_with_swaps", [](Self self) { return box_list(Shared(self)->instrs_with_swaps()); },
        sig_doc("instrs_with_swaps($self)", "Returns instructions plus swaps needed for stored permutation.").c_str());
    // Circuits that differ only in qubit labels share one result: [h(1)] becomes [h(0)] with perm
    // (0). Fails above 8 qubits.
    cls.def(
        "representative", [](Self self) { return box(Shared(self)->representative()); },
        sig_doc("representative($self)", "Returns canonical circuit representative.").c_str());
    cls.def(
        "representative_with_perm",
        [](Self self) {
            auto [rep, q] = Shared(self)->representative_with_perm();
            return py::make_tuple(box(std::move(rep)), perm_to_tuple(q));
        },
        sig_doc("representative_with_perm($self)",
                "Returns `(representative, applied_perm)` used in canonicalization.")
            .c_str());
    // Returning NotImplemented instead of raising lets Python try the other operand's __radd__
    // before it reports a TypeError.
    cls.def("__add__", [](Self self, py::object other) -> py::object {
        if (!py::isinstance<Boxed<Circ>>(other))
            return not_implemented();
        return box(*Shared(self) + *Shared(other.cast<const Boxed<Circ> &>()));
    });
    cls.def("__str__", [](Self self) { return Shared(self)->to_string(); });
    cls.def("__repr__", [](Self self) { return Shared(self)->debug_string(); });
    // Hashes the same two fields that Circ's defaulted == compares, so equal circuits hash alike;
    // a field added to Circ must be added here too if it is to affect the hash. The count goes
    // first to mark where the instructions end and the permutation word begins.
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
