/*
 * Exposes equivalence classes of circuits, and sets of them, to Python. The bindings hold almost
 * no logic: a method converts its Python arguments, reaches the boxed C++ object through `Shared`,
 * calls the matching member and boxes what comes back. Class objects and their methods are
 * registered by separate functions. Quartz import and export go through two local helpers that
 * turn file errors into ValueError.
 */
#include "search/ecc.pybind.hpp"

#include <optional>

#include "search/quartz.hpp"
#include "utils/postcard.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *ECC_DOC = "One equivalence class of circuits.";
constexpr const char *ECCS_DOC = "Collection of equivalence classes for a fixed number of qubits.";

// Only a failed write becomes a ValueError, built from the bare reason. An error of another kind
// leaves through `throw;`, which rethrows the same exception object, so its type and message reach
// the caller unchanged.
void dump_quartz_file(const ECCs &eccs, const std::string &path, bool swaps) {
    try {
        dump_quartz(path, eccs, swaps);
    } catch (const PostcardError &e) {
        if (e.kind() == PostcardErrorKind::Write)
            raise(PyExc_ValueError, "Failed to write JSON: " + e.reason());
        throw;
    }
}

ECCs load_quartz_file(const std::string &path, py::handle nqubits) {
    // Stays empty when Python passes None, which leaves the choice of the qubit count to
    // `load_quartz`.
    std::optional<uint32_t> n;
    if (!nqubits.is_none()) {
        n = to_u32(nqubits, "nqubits");
        // A permutation word keeps 3 bits per qubit below a length stored from bit 24, so 8
        // entries fill it. 0 and 9 are both refused here, before the file is opened.
        if (*n < 1 || *n > Permut32::MAX_LEN)
            raise(PyExc_ValueError, "argument 'nqubits': an ECC set read from a Quartz file has 1 to 8 qubits, got " +
                                        std::to_string(*n));
    }
    try {
        return load_quartz(path, n);
    } catch (const QuartzFormatError &e) {
        // `raise` must leave by an exception: no return statement follows it in this non-void
        // function.
        raise(PyExc_ValueError, e.what());
    }
}

}  // namespace

// Creates the class object only. pybind11 renders a signature when a method is defined, so a class
// registered later than that would show up there under its C++ name.
py::class_<Boxed<ECC>> pybind_ecc(py::module_ &m) { return make_class<ECC>(m, "ECC", ECC_DOC); }

void pybind_ecc_methods(py::module_ &, py::class_<Boxed<ECC>> &cls) {
    using Self = const Boxed<ECC> &;
    def_method(cls, "circuits",
        [](Self self) {
            py::list out;
            // `materialized` returns a new vector, which the loop keeps alive by itself; it does
            // not depend on the `Shared` temporary. The first circuit gets no swaps, as its
            // permutation relative to itself is the identity.
            for (const auto &instrs : Shared(self)->materialized())
                out.append(box_list(instrs));
            return out;
        },
        Help{"Returns all circuits in this class with swap instructions materialized."});
    // Python also takes truth from `__len__`, so a class without circuits is falsy.
    cls.def("__len__", [](Self self) { return Shared(self)->circuits.size(); });
    cls.def("__str__", [](Self self) { return Shared(self)->to_string(); });
    def_eq(cls);
}

py::class_<Boxed<ECCs>> pybind_eccs(py::module_ &m) { return make_class<ECCs>(m, "ECCs", ECCS_DOC); }

void pybind_eccs_methods(py::module_ &, py::class_<Boxed<ECCs>> &cls) {
    using Self = const Boxed<ECCs> &;
    cls.def_property_readonly(
        "nqubits", [](Self self) { return Shared(self)->nqubits; }, "Number of qubits of the circuits.");
    cls.def("__len__", [](Self self) { return Shared(self)->eccs.size(); });
    cls.def("__repr__", [](Self self) {
        // One named `Shared` serves both reads, so the two numbers describe the same state of the
        // set.
        Shared<ECCs> s(self);
        const size_t classes = s->eccs.size(), qubits = s->nqubits;
        return "<ECCs: " + std::to_string(classes) + (classes == 1 ? " class" : " classes") + " on " +
               std::to_string(qubits) + (qubits == 1 ? " qubit>" : " qubits>");
    });
    // Classes of one circuit are left out of the text: a set with classes of 1, 2 and 1 circuits
    // has length 3 but prints one class.
    cls.def("__str__", [](Self self) { return Shared(self)->to_string(); });
    def_eq(cls);
    def_method(cls, "to_list", [](Self self) { return box_list(Shared(self)->eccs); },
        Help{"Returns all classes as a Python list."});
    // The set itself is not changed; a new one is boxed. Positions shift in it: with class sizes
    // 1, 2, 3, the class at index 1 here is at index 0 in the result.
    def_method(cls, "filter_single", [](Self self) { return box(Shared(self)->filter_single()); },
        Help{"Removes classes with only one circuit."});
    def_method(cls, "check",
        [](Self self, py::object seed) {
            // The seed is converted before the set is reached, and the generator is local to the
            // call, so repeating an explicit seed repeats the same random states.
            ChaCha12Rng rng = ChaCha12Rng::from_optional(to_seed(seed));
            return box_list(Shared(self)->check(rng));
        },
        py::arg("seed") = py::none(),
        Help{"Returns classes that fail randomized equivalence checks."});
    def_method(cls, "verify_exact",
        [](Self self) {
            py::list out;
            // The indices count within this set, single-circuit classes included, so they fit
            // `to_list()` of the same set but not that of a filtered copy.
            for (size_t k : Shared(self)->verify_exact())
                out.append(k);
            return out;
        },
        Help{"Returns the indices of the classes whose circuits are not exactly equal up to a global phase.\n\n"
                "Each circuit, with its trailing permutation, is multiplied out over Z[1/√2, i]; [] when every class "
                "holds. Raises ValueError naming the first gate without exact form, OverflowError when a coefficient "
                "would not fit 64 bits."});
    def_method(cls, "validate",
        [](Self self, py::object seed) {
            ChaCha12Rng rng = ChaCha12Rng::from_optional(to_seed(seed));
            Shared(self)->validate(rng);
        },
        py::arg("seed") = py::none(),
        Help{"Raises ValueError unless every operation can use the set.\n\n"
                "The set must be on 1 to 8 qubits; each class must hold a circuit; each circuit must carry a "
                "permutation of the set's qubits and give every gate as many distinct qubits, all below `nqubits`, "
                "as it takes; and each class must pass the randomized check of `check(seed)`. Sets made by "
                "`RawECCs.simplify` pass; loaded files are taken as stored, so this is what to call before relying "
                "on one. The message names the first class at fault, with its circuits."});
    def_method(cls, "dump_postcard",
        [](Self self, py::object filepath) {
            std::string path = to_path(filepath, "filepath");
            // The `Shared` temporary lives until the end of the full expression, so it is held for
            // the whole write.
            dump_postcard(path, *Shared(self));
        },
        py::arg("filepath"), Help{"Saves ECCs as postcard."});
    def_static_method(cls, "from_postcard", [](py::object filepath) { return box(from_postcard<ECCs>(to_path(filepath, "filepath"))); },
        py::arg("filepath"), Help{"Loads ECCs from a postcard file."});
    def_method(cls, "dump_quartz",
        [](Self self, py::object filepath, py::object swaps) {
            std::string path = to_path(filepath, "filepath");
            dump_quartz_file(*Shared(self), path, to_bool(swaps, "swaps"));
        },
        py::arg("filepath"), py::arg("swaps") = true,
        Help{"Exports ECCs to Quartz JSON format.\n\n"
                "With `swaps` a circuit's trailing permutation becomes `swap` gates, so Quartz needs `swap` in its "
                "gate set; without, only circuits that share a permutation are written together, and the file "
                "names only the gates of the set."});
    def_static_method(cls, "from_quartz",
        [](py::object filepath, py::object nqubits) {
            return box(load_quartz_file(to_path(filepath, "filepath"), nqubits));
        },
        py::arg("filepath"), py::arg("nqubits") = py::none(),
        Help{"Loads ECCs from a Quartz ECC-set JSON file.\n\n"
                "Each entry becomes one class, its circuits in entry order; swap gates that end a circuit become "
                "its qubit permutation. Gates are looked up by name, and parameterized gates cannot be read. "
                "`nqubits` (1 to 8) defaults to the largest qubit count that a circuit declares. A file that "
                "cannot be read raises ValueError naming the entry and what is wrong."});
}

}  // namespace morvane::pyb
