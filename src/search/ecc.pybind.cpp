#include <unordered_map>

#include "lib/classes.hpp"
#include "utils/postcard.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *ECC_DOC = "One equivalence class of circuits.";
constexpr const char *ECCS_DOC = "Collection of equivalence classes for a fixed number of qubits.";

/// A class that Python cannot construct: no constructor, so no text signature either.
template <class T>
py::class_<Boxed<T>> make_unconstructible_class(py::module_ &m, const char *name, const char *description) {
    py::class_<Boxed<T>> cls(m, name, description);
    cls.attr("__module__") = py::str("morvane");
    return cls;
}

/// The Quartz document as Python values: [[[0],[0]], {key: entry}] with the members in byte order of their keys.
py::object quartz_document(const ECCs &eccs, bool swaps) {
    std::vector<QuartzEntry> entries = eccs.as_quartz(swaps);
    std::unordered_map<uint16_t, py::str> names;
    auto name_of = [&](Gate16 g) -> py::str {
        auto it = names.find(g.idx);
        if (it == names.end())
            it = names.emplace(g.idx, py::str(g.display_name())).first;
        return it->second;
    };
    py::dict members;
    for (const QuartzEntry &entry : entries) {
        // Quartz pairs every two circuits of an entry and requires them to declare the same count.
        uint32_t largest = 0;
        for (const auto &instrs : entry.circuits)
            for (Instr32 i : instrs)
                largest = std::max<uint32_t>(largest, i.largest_qubit());
        py::list circuits;
        for (const auto &instrs : entry.circuits) {
            py::list gate_list;
            for (Instr32 i : instrs) {
                py::list qubits;
                QArgs16 q = i.qargs();
                for (uint32_t s = 0; s < q.len(); ++s)
                    qubits.append(py::str("Q" + std::to_string(q.slot(s))));
                gate_list.append(py::make_tuple(name_of(i.gate()), qubits, qubits));
            }
            circuits.append(py::make_tuple(py::make_tuple(largest + 1, instrs.size()), gate_list));
        }
        members[py::str(entry.key)] = circuits;
    }
    py::list zero;
    zero.append(0);
    py::list header;
    header.append(zero);
    header.append(zero);
    return py::make_tuple(header, members);
}

void dump_quartz(const ECCs &eccs, const std::string &path, bool swaps) {
    py::object doc = quartz_document(eccs, swaps);
    py::bytes data;
    try {
        py::object json = py::module_::import("json");
        py::object text =
            json.attr("dumps")(doc, py::arg("separators") = py::make_tuple(",", ":"), py::arg("ensure_ascii") = false);
        data = text.attr("encode")("utf-8");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        raise(PyExc_ValueError, std::string("Failed to write JSON: ") + e.what());
    }
    std::string_view bytes = data;
    try {
        save_file_bytes(path, {reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
    } catch (const PostcardError &e) {
        if (e.kind() == PostcardErrorKind::Write)
            raise(PyExc_ValueError, "Failed to write JSON: " + e.reason());
        throw;
    }
}

}  // namespace

py::class_<Boxed<ECC>> pybind_ecc(py::module_ &m) { return make_unconstructible_class<ECC>(m, "ECC", ECC_DOC); }

void pybind_ecc_methods(py::module_ &, py::class_<Boxed<ECC>> &cls) {
    using Self = const Boxed<ECC> &;
    cls.def(
        "circuits",
        [](Self self) {
            py::list out;
            for (const auto &instrs : Shared(self)->materialized())
                out.append(box_list(instrs));
            return out;
        },
        sig_doc("circuits($self)", "Returns all circuits in this class with swap instructions materialized.").c_str());
    cls.def("__str__", [](Self self) { return Shared(self)->to_string(); });
    def_eq(cls);
}

py::class_<Boxed<ECCs>> pybind_eccs(py::module_ &m) { return make_unconstructible_class<ECCs>(m, "ECCs", ECCS_DOC); }

void pybind_eccs_methods(py::module_ &, py::class_<Boxed<ECCs>> &cls) {
    using Self = const Boxed<ECCs> &;
    cls.def_property_readonly(
        "nqubits", [](Self self) { return Shared(self)->nqubits; }, "Number of qubits of the circuits.");
    cls.def("__len__", [](Self self) { return Shared(self)->eccs.size(); });
    cls.def("__str__", [](Self self) { return Shared(self)->to_string(); });
    def_eq(cls);
    cls.def(
        "to_list", [](Self self) { return box_list(Shared(self)->eccs); },
        sig_doc("to_list($self)", "Returns all classes as a Python list.").c_str());
    cls.def(
        "filter_single", [](Self self) { return box(Shared(self)->filter_single()); },
        sig_doc("filter_single($self)", "Removes classes with only one circuit.").c_str());
    cls.def(
        "check", [](Self self) { return box_list(Shared(self)->check()); },
        sig_doc("check($self)", "Returns classes that fail randomized equivalence checks.").c_str());
    cls.def(
        "dump_postcard",
        [](Self self, py::object filepath) {
            std::string path = to_str(filepath, "filepath");
            dump_postcard(path, *Shared(self));
        },
        py::arg("filepath"), sig_doc("dump_postcard($self, filepath)", "Saves ECCs as postcard.").c_str());
    cls.def_static(
        "from_postcard", [](py::object filepath) { return box(from_postcard<ECCs>(to_str(filepath, "filepath"))); },
        py::arg("filepath"), sig_doc("from_postcard(filepath)", "Loads ECCs from a postcard file.").c_str());
    cls.def(
        "dump_quartz",
        [](Self self, py::object filepath, py::object swaps) {
            std::string path = to_str(filepath, "filepath");
            dump_quartz(*Shared(self), path, to_bool(swaps, "swaps"));
        },
        py::arg("filepath"), py::arg("swaps") = true,
        sig_doc("dump_quartz($self, filepath, swaps=True)",
                "Exports ECCs to Quartz JSON format.\n\n"
                "With `swaps` a circuit's trailing permutation becomes `swap` gates, so Quartz needs `swap` in its "
                "gate set; without, only circuits that share a permutation are written together, and the file "
                "names only the gates of the set.")
            .c_str());
}

}  // namespace morvane::pyb
