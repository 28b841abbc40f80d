/*
 * Exposes Proof to Python: building one from raw entries, reading those entries back, text forms,
 * equality and ordering. The constructor passes each item through to_entry, which uses to_pair for
 * both the outer pair and the index pair, so a wrong shape is reported against the argument's
 * name. The `raw` property produces the same shape that the constructor accepts.
 */
#include "identity/proof.pybind.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *PROOF_SIG = "Proof(data)";
constexpr const char *PROOF_DOC =
    "Exported proof DAG.\n\n"
    "Each entry stores:\n"
    "- an identity circuit,\n"
    "- either `None` (assumption) or `(lhs_idx, rhs_idx)` showing how it is derived.";

/// The items of a tuple or list of exactly two elements (a str is not a pair), as strong references: converting
/// the first may run Python code (`__index__`) that drops the second from its list.
std::pair<py::object, py::object> to_pair(py::handle obj, const char *name, const char *what) {
    if (!PyTuple_Check(obj.ptr()) && !PyList_Check(obj.ptr()))
        arg_type_error(name, std::string("expected ") + what + ", got '" + type_name(obj) + "'");
    py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
    const size_t len = seq.size();
    if (len != 2)
        arg_type_error(name, std::string("expected ") + what + ", got a sequence of length " + std::to_string(len));
    py::object first = seq[0];
    py::object second = seq[1];
    return {std::move(first), std::move(second)};
}

// Maps (identity, None) to an assumption and (identity, (1, 2)) to an entry that follows from
// entries 1 and 2. The identity is converted first, so its error is the one raised when both parts
// are bad.
std::pair<IdentityCirc, ProofDependency> to_entry(py::handle item, const char *name) {
    auto [identity, dependency] = to_pair(item, name, "an (identity, dependency) pair");
    IdentityCirc id = to_value<IdentityCirc>(identity, name);
    if (dependency.is_none())
        return {std::move(id), std::nullopt};
    auto [lhs, rhs] = to_pair(dependency, name, "None or an (lhs_idx, rhs_idx) pair");
    size_t l = to_usize(lhs, name);
    size_t r = to_usize(rhs, name);
    return {std::move(id), std::pair(l, r)};
}

}  // namespace

py::class_<Boxed<Proof>> pybind_proof(py::module_ &m) { return make_class<Proof>(m, "Proof", PROOF_SIG, PROOF_DOC); }

void pybind_proof_methods(py::module_ &, py::class_<Boxed<Proof>> &cls) {
    using Self = const Boxed<Proof> &;
    cls.def(py::init([](py::object data) { return Boxed<Proof>(Proof{to_vec(data, "data", to_entry)}); }),
            py::arg("data"),
            sig_doc(init_signature(PROOF_SIG).c_str(), "Creates a proof from raw `(identity, dependency)` entries.")
                .c_str());
    cls.def_property_readonly(
        "raw",
        [](Self self) {
            // The list is built anew on each access, so appending to it or removing from it in
            // Python leaves the proof as it was.
            py::list out;
            for (const auto &[identity, dependency] : Shared(self)->entries) {
                // None stands for an assumption, matching what to_entry reads.
                py::object dep = py::none();
                if (dependency)
                    dep = py::make_tuple(dependency->first, dependency->second);
                out.append(py::make_tuple(box(identity), dep));
            }
            return out;
        },
        "Returns raw proof entries.");
    cls.def("__str__", [](Self self) { return Shared(self)->to_string(); });
    // Only the number of entries is shown, so a proof with three entries has the repr "3"; the
    // full listing comes from str().
    cls.def("__repr__", [](Self self) { return std::to_string(Shared(self)->entries.size()); });
    def_eq(cls);
    def_order(cls);
}

}  // namespace morvane::pyb
