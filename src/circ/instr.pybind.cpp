/*
 * Exposes the three instruction types to Python, converting and checking arguments on the way in.
 * `Argument` and `Instruction` can be changed through property setters and get equality and
 * hashing from def_eq_hash, with hashes built from their fields; `Instr` has read-only properties,
 * and its transforming methods return a new object. The converters near the top serve the
 * `Instruction` constructor and its setters. Each type has one function that creates the class and
 * another that adds methods to it.
 */
#include "circ/instr.pybind.hpp"

#include "utils/siphash.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *INSTR_SIG = "Instr(gate, qargs)";
constexpr const char *INSTR_DOC = "A compact, index-only quantum instruction used internally by the search/prover.";
constexpr const char *ARGUMENT_SIG = "Argument(regid, index)";
constexpr const char *ARGUMENT_DOC =
    "A named register argument (e.g., `q[0]`, `c[2]`) used by high-level instructions.";
constexpr const char *INSTRUCTION_SIG = "Instruction(gate, qargs, cargs=...)";
constexpr const char *INSTRUCTION_DOC =
    "A high-level instruction with gate + explicit quantum/classical register arguments.";

uint64_t hash_argument(SipHasher13 &h, const Argument &a) {
    // The length goes in before the bytes, so where regid ends is fixed when several arguments are
    // hashed one after another.
    h.write_usize(a.regid.size());
    h.write(a.regid.data(), a.regid.size());
    h.write_u64(a.index);
    // This is the result for a lone `Argument`; the hash of an `Instruction` ignores it and keeps
    // writing to h, so finish() must leave the hasher usable.
    return h.finish();
}

/// An `Argument` object, or a (regid, index) pair.
Argument to_argument_or_pair(py::handle item, const char *name) {
    if (py::isinstance<Boxed<Argument>>(item))
        return to_value<Argument>(item, name);
    // Accepts exactly a two-item tuple, so the constructor can take ("q", 0) in place of
    // Argument("q", 0); a list ["q", 0] falls through to the error.
    if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        return Argument{to_str(t[0], name), to_u64(t[1], name)};
    }
    arg_type_error(name, "expected an Argument or a (str, int) pair, got '" + type_name(item) + "'");
}

// Serves the qargs and cargs setters, which take `Argument` objects and no (regid, index) pairs,
// unlike the constructor.
std::vector<Argument> to_argument_list(py::handle obj, const char *name) {
    return to_vec(obj, name, [](py::handle item, const char *n) { return to_value<Argument>(item, n); });
}

}  // namespace

py::class_<Boxed<Argument>> pybind_argument(py::module_ &m) {
    return make_class<Argument>(m, "Argument", ARGUMENT_SIG, ARGUMENT_DOC);
}

void pybind_argument_methods(py::module_ &, py::class_<Boxed<Argument>> &cls) {
    cls.def(py::init([](py::object regid, py::object index) {
                // Braces evaluate their items left to right, so a bad regid is reported before a
                // bad index.
                return Boxed<Argument>(Argument{to_str(regid, "regid"), to_u64(index, "index")});
            }),
            py::arg("regid"), py::arg("index"), sig_doc(init_signature(ARGUMENT_SIG).c_str(), ARGUMENT_DOC).c_str());
    // In these setters the right side of the assignment runs first: the new value is converted
    // before Exclusive(self) is formed, and a failed conversion leaves the field as it was.
    def_settable(
        cls, "regid", py::cpp_function([](const Boxed<Argument> &self) { return Shared(self)->regid; }),
        py::cpp_function(
            [](Boxed<Argument> &self, py::object v) { Exclusive(self)->regid = to_str(v, "regid"); }),
        "Register name.");
    def_settable(
        cls, "index", py::cpp_function([](const Boxed<Argument> &self) { return Shared(self)->index; }),
        py::cpp_function([](Boxed<Argument> &self, py::object v) { Exclusive(self)->index = to_u64(v, "index"); }),
        "Index within the register.");
    cls.def("__str__", [](const Boxed<Argument> &self) { return Shared(self)->to_string(); });
    cls.def("__repr__", [](const Boxed<Argument> &self) { return Shared(self)->debug_string(); });
    def_eq_hash(cls, [](const Argument &a) {
        SipHasher13 h;
        return hash_argument(h, a);
    });
}

py::class_<Boxed<Instruction>> pybind_instruction(py::module_ &m) {
    return make_class<Instruction>(m, "Instruction", INSTRUCTION_SIG, INSTRUCTION_DOC);
}

void pybind_instruction_methods(py::module_ &, py::class_<Boxed<Instruction>> &cls) {
    cls.def(py::init([](py::object gate, py::object qargs, py::object cargs) {
                auto conv = [](py::handle list, const char *name) {
                    return to_vec(list, name, to_argument_or_pair);
                };
                // Converted in the order gate, qargs, cargs. The vectors are new, so the one
                // default list that calls share for cargs is not changed.
                return Boxed<Instruction>(
                    Instruction{to_value<Gate16>(gate, "gate"), conv(qargs, "qargs"), conv(cargs, "cargs")});
            }),
            py::arg("gate"), py::arg("qargs"), py::arg("cargs") = py::list(),
            sig_doc(init_signature(INSTRUCTION_SIG).c_str(), INSTRUCTION_DOC).c_str());
    def_settable(
        cls, "gate", py::cpp_function([](const Boxed<Instruction> &self) { return box(Shared(self)->gate); }),
        py::cpp_function(
            [](Boxed<Instruction> &self, py::object v) { Exclusive(self)->gate = to_value<Gate16>(v, "gate"); }),
        "Gate applied by this instruction.");
    // The getter builds a Python list from the C++ vector, so appending to that list does not
    // change the instruction; assign a whole list to do that.
    def_settable(
        cls, "qargs",
        py::cpp_function([](const Boxed<Instruction> &self) { return box_list(Shared(self)->qargs); }),
        py::cpp_function(
            [](Boxed<Instruction> &self, py::object v) { Exclusive(self)->qargs = to_argument_list(v, "qargs"); }),
        "Quantum register arguments.");
    def_settable(
        cls, "cargs",
        py::cpp_function([](const Boxed<Instruction> &self) { return box_list(Shared(self)->cargs); }),
        py::cpp_function(
            [](Boxed<Instruction> &self, py::object v) { Exclusive(self)->cargs = to_argument_list(v, "cargs"); }),
        "Classical register arguments.");
    cls.def("__str__", [](const Boxed<Instruction> &self) { return Shared(self)->to_string(); });
    cls.def("__repr__", [](const Boxed<Instruction> &self) { return Shared(self)->debug_string(); });
    def_eq_hash(cls, [](const Instruction &ins) {
        SipHasher13 h;
        h.write_u16(ins.gate.idx);
        for (const auto *list : {&ins.qargs, &ins.cargs}) {
            // Counts keep the two lists apart: qargs a, b with cargs c hash different input from
            // qargs a with cargs b, c.
            h.write_usize(list->size());
            for (const auto &a : *list)
                hash_argument(h, a);
        }
        return h.finish();
    });
}

py::class_<Boxed<Instr32>> pybind_instr(py::module_ &m) {
    return make_class<Instr32>(m, "Instr", INSTR_SIG, INSTR_DOC);
}

void pybind_instr_methods(py::module_ &, py::class_<Boxed<Instr32>> &cls) {
    using Self = const Boxed<Instr32> &;
    cls.def(py::init([](py::object gate, py::object qargs) {
                // Goes through the checked `create`, so a wrong number of qubits or a repeated
                // qubit fails before an object exists.
                return Boxed<Instr32>(Instr32::create(to_value<Gate16>(gate, "gate"), to_u8_vec(qargs, "qargs")));
            }),
            py::arg("gate"), py::arg("qargs"), sig_doc(init_signature(INSTR_SIG).c_str(), INSTR_DOC).c_str());
    cls.def_property_readonly(
        "gate", [](Self self) { return box(Shared(self)->gate()); }, "Underlying gate.");
    cls.def_property_readonly(
        "qargs",
        [](Self self) {
            QArgs16 q = Shared(self)->qargs();
            py::list out;
            // Stops at len(), so an unused slot does not appear: a one-qubit instruction on qubit
            // 3 gives [3].
            for (uint32_t i = 0; i < q.len(); ++i)
                out.append(q.slot(i));
            return out;
        },
        "Qubit arguments as dense integer indices.");
    cls.def(
        "apply_permutation",
        [](Self self, py::object perm) { return box(Shared(self)->apply_permutation(to_perm(perm, "perm"))); },
        py::arg("perm"), sig_doc("apply_permutation($self, perm)", "Applies a qubit permutation.").c_str());
    cls.def(
        "permut", [](Self self, py::object perm) { return box(Shared(self)->permut(to_perm(perm, "perm"))); },
        py::arg("perm"), sig_doc("permut($self, perm)", "Alias of `apply_permutation`.").c_str());
    // Bit q stands for qubit q, so qubits 0 and 2 give 5.
    cls.def(
        "arg_mask", [](Self self) { return Shared(self)->arg_mask(); },
        sig_doc("arg_mask($self)", "Bitmask of qubits touched by this instruction.").c_str());
    cls.def(
        "pass_mask",
        [](Self self, py::object mask) -> py::object {
            // None means the instruction skips ahead in the qubit order: with mask 1, qubits (0,
            // 1) give 3 and qubits (0, 2) give None.
            auto r = Shared(self)->pass_mask(to_u8(mask, "mask"));
            return r ? py::object(py::int_(*r)) : py::none();
        },
        py::arg("mask"),
        sig_doc("pass_mask($self, mask)", "Updates a frontier mask for left-to-right scheduling checks.").c_str());
    cls.def(
        "largest_qubit", [](Self self) { return Shared(self)->largest_qubit(); },
        sig_doc("largest_qubit($self)", "Largest qubit index touched by this instruction.").c_str());
    cls.def(
        "disjoint",
        [](Self self, py::object other) { return Shared(self)->disjoint(to_value<Instr32>(other, "other")); },
        py::arg("other"),
        sig_doc("disjoint($self, other)", "Returns `true` when this and `other` touch disjoint qubits.").c_str());
    // The qubits stay in their slots; the gate alone is replaced by its adjoint.
    cls.def(
        "adjoint", [](Self self) { return box(Shared(self)->adjoint()); },
        sig_doc("adjoint($self)", "Returns the adjoint instruction.").c_str());
    cls.def(
        "position_of_qubit",
        [](Self self, py::object qubit) -> py::object {
            // The position is the slot number: for qubits (3, 1), qubit 1 gives 1 and qubit 2
            // gives None.
            auto r = Shared(self)->position_of_qubit(to_u8(qubit, "qubit"));
            return r ? py::object(py::int_(*r)) : py::none();
        },
        py::arg("qubit"),
        sig_doc("position_of_qubit($self, qubit)", "Returns position of `qubit` in argument list, if present.")
            .c_str());
    cls.def("__str__", [](Self self) { return Shared(self)->to_string(); });
    cls.def("__repr__", [](Self self) { return Shared(self)->to_string(); });
    // No equality: two `Instr` objects are equal only when identical, but equal values still hash alike.
    cls.def("__hash__", [](Self self) {
        SipHasher13 h;
        // raw() packs the gate index and both slots into 32 bits, so instructions with equal
        // fields feed the hasher the same word.
        h.write_u32(Shared(self)->raw());
        return py_hash(h.finish());
    });
}

}  // namespace morvane::pyb
