/*
 * Exposes the identity prover and the class-to-identity conversion to Python. Each method converts
 * its arguments first, then borrows the boxed object, shared for reading or exclusive for changing
 * it, calls the C++ method and boxes what it returns. The class object is created by one function
 * and handed to another that adds its methods, so the first has to run before the second.
 */
#include "identity/eccprove.pybind.hpp"

#include "lib/python_progress.hpp"
#include "utils/postcard.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *PROVER_DOC =
    "Rule-based prover for circuit identities.\n\n"
    "The prover is built from ECCs, extracts assumed rules, and can then:\n"
    "- check whether a target identity is derivable,\n"
    "- produce visited states for diagnostics,\n"
    "- export explicit proof traces.";

/// The arguments shared by the searches, converted in signature order.
struct SearchArgs {
    // Owned values, so a search no longer depends on the Python objects they came from.
    IdentityCirc identity;
    size_t additional_size;
    size_t count_limit;
};

// Each conversion is a statement of its own, in signature order, so when several arguments are
// unacceptable the first one is reported.
SearchArgs search_args(py::handle identity, py::handle additional_size, py::handle count_limit) {
    IdentityCirc id = to_value<IdentityCirc>(identity, "identity");
    size_t extra = to_usize(additional_size, "additional_size");
    size_t limit = to_usize(count_limit, "count_limit");
    return {std::move(id), extra, limit};
}

// Adding to a Python set hashes and compares the boxed identities, so their Python type has to
// support both. The order in which the hash container yields them carries no meaning.
py::set identity_set(const IdentitySet &ids) {
    py::set out;
    for (const IdentityCirc &id : ids)
        out.add(box(id));
    return out;
}

// An empty optional becomes None, which for the prove methods is the successful outcome.
py::object optional_identity(const std::optional<IdentityCirc> &id) { return id ? box(*id) : py::none(); }

}  // namespace

py::class_<Boxed<IdentityProver>> pybind_identity_prover(py::module_ &m) {
    // Python cannot construct a prover (no constructor), so the class has no text signature either.
    py::class_<Boxed<IdentityProver>> cls(m, "IdentityProver", PROVER_DOC);
    // Replaces the module name that pybind11 takes from the scope, so the type shows under the
    // public package name.
    cls.attr("__module__") = py::str("morvane");
    return cls;
}

void pybind_identity_prover_methods(py::module_ &, py::class_<Boxed<IdentityProver>> &cls) {
    using Self = const Boxed<IdentityProver> &;
    using Mut = Boxed<IdentityProver> &;
    // The shared borrow of the classes is a temporary inside the return expression, so it lasts
    // for the whole build. progress is declared before it and outlives the call that reports to
    // it.
    def_static_method(cls, "build_from_eccs",
        [](py::object eccs) {
            PythonProgress progress;
            // Read in place, under a shared borrow, rather than copied: a large set is mostly classes of one circuit.
            return box(IdentityProver::build_from_eccs(*Shared<ECCs>(to_boxed<ECCs>(eccs, "eccs")), progress));
        },
        py::arg("eccs"),
        Help{"Python entrypoint: builds a prover from generated ECCs."});
    // One round only reads the prover, so a shared borrow is enough. Both arguments are converted
    // before it is taken.
    def_method(cls, "par_apply_rules",
        [](Self self, py::object identity, py::object additional_size) {
            IdentityCirc id = to_value<IdentityCirc>(identity, "identity");
            size_t extra = to_usize(additional_size, "additional_size");
            return box_list(Shared(self)->par_apply_rules(id, extra));
        },
        py::arg("identity"), py::arg("additional_size"),
        Help{"Applies one round of parallel rule rewriting bounded by `additional_size`."});
    // Takes an exclusive borrow because the call can extend both the assumptions and the proved
    // set. True means that this identity, or a shorter one it led to, was assumed, not that it was
    // derived.
    def_method(cls, "add_identity",
        [](Mut self, py::object identity, py::object additional_size, py::object count_limit) {
            SearchArgs a = search_args(identity, additional_size, count_limit);
            return Exclusive(self)->add_identity(a.identity, a.additional_size, a.count_limit);
        },
        py::arg("identity"), py::arg("additional_size"), py::arg("count_limit"),
        Help{"Inserts one identity into the prover, deriving it when possible.\n\n"
                "Returns `true` when this identity must be kept as an assumption."});
    def_method(cls, "add_identity_search",
        [](Mut self, py::object identity, py::object additional_size, py::object count_limit) {
            SearchArgs a = search_args(identity, additional_size, count_limit);
            // The search returns its visited set by value and the borrow ends with this statement,
            // so the Python set is built without holding the prover.
            auto [visited, assumed] =
                Exclusive(self)->add_identity_search(a.identity, a.additional_size, a.count_limit);
            return py::make_tuple(identity_set(visited), assumed);
        },
        py::arg("identity"), py::arg("additional_size"), py::arg("count_limit"),
        Help{"Runs the bounded search behind `add_identity`, recording an assumption when it fails.\n\n"
                "Returns `(visited, assumed)`: the identities met, and `true` when the identity could not be "
                "derived within `count_limit`. Like `add_identity`, refuses a circuit that fails the identity check "
                "with ValueError."});
    // The result reads opposite to add_identity_search's visited set: None says the identity was
    // derived, and an identity says where the proof failed. The C++ method is const, so a shared
    // borrow suffices and a failed proof records no assumption.
    def_method(cls, "prove_identity",
        [](Self self, py::object identity, py::object additional_size, py::object count_limit) {
            SearchArgs a = search_args(identity, additional_size, count_limit);
            return optional_identity(Shared(self)->prove_identity(a.identity, a.additional_size, a.count_limit));
        },
        py::arg("identity"), py::arg("additional_size"), py::arg("count_limit"),
        Help{"Attempts to prove one identity without changing the prover.\n\n"
                "Returns `None` when it is derivable, otherwise the identity at which the search exceeded its "
                "limits."});
    def_method(cls, "prove_identity_with_visited",
        [](Self self, py::object identity, py::object additional_size, py::object count_limit) {
            SearchArgs a = search_args(identity, additional_size, count_limit);
            // Both parts are owned by this frame, so converting them, which may be long for a
            // large visited set, happens after the shared borrow has ended.
            auto [result, visited] =
                Shared(self)->prove_identity_with_visited(a.identity, a.additional_size, a.count_limit);
            return py::make_tuple(optional_identity(result), identity_set(visited));
        },
        py::arg("identity"), py::arg("additional_size"), py::arg("count_limit"),
        Help{"Like `prove_identity`, also returning the identities visited: `(result, visited)`."});
    // The declared return type lets one lambda give either a boxed proof or None. None means that
    // no derivation was found under the limits, which is not a proof that the identity is false.
    def_method(cls, "export_proof",
        [](Self self, py::object identity, py::object additional_size, py::object count_limit) -> py::object {
            SearchArgs a = search_args(identity, additional_size, count_limit);
            PythonProgress progress;
            std::optional<Proof> proof =
                Shared(self)->export_proof(a.identity, a.additional_size, a.count_limit, progress);
            // The proof is local and not used again, so it is moved into its box rather than
            // copied.
            return proof ? box(std::move(*proof)) : py::none();
        },
        py::arg("identity"), py::arg("additional_size"), py::arg("count_limit"),
        Help{"Exports a proof DAG when `identity` is derivable under the given limits."});
    // The path is converted before the borrow, which then covers the whole write, so the file
    // describes a single state of the prover.
    def_method(cls, "dump_postcard",
        [](Self self, py::object filepath) {
            std::string path = to_path(filepath, "filepath");
            dump_postcard(path, *Shared(self));
        },
        py::arg("filepath"),
        Help{"Stores a prover as postcard serialization."});
    // The file holds the assumptions, the proved set and the rewrite rules. The table of prepared
    // rules is not stored; the new prover starts with an empty cache and makes it from the rules
    // when needed.
    def_static_method(cls, "from_postcard",
        [](py::object filepath) { return box(from_postcard<IdentityProver>(to_path(filepath, "filepath"))); },
        py::arg("filepath"), Help{"Loads a prover from postcard serialization."});
    // The borrow lasts until the list is complete, and the assumptions keep the order in which
    // they were made.
    def_method(cls, "get_assumed", [](Self self) { return box_list(Shared(self)->assume); },
        Help{"Returns current assumptions as a cloned list (Python helper)."});
    // Reads the prover only: an assumption that fails the check is returned and stays among the
    // assumptions.
    def_method(cls, "verify_assumptions", [](Self self) { return box_list(Shared(self)->verify_assumptions()); },
        Help{"Returns the assumed identities that are not exactly the identity up to a global phase.\n\n"
                "Each is multiplied out over Z[1/√2, i]; [] when every assumption holds. Raises ValueError naming the "
                "first gate without exact form, OverflowError when a coefficient would not fit 64 bits."});
    def_method(cls, "totals",
        [](Self self) {
            // A named borrow covers all the reads below, so the three sizes belong to the same
            // state.
            Shared<IdentityProver> p(self);
            size_t rules = 0;
            // Counts targets rather than keys: three keys with 2, 0 and 4 targets give 6 rules.
            // The walk visits every key, so the cost grows with the rule map.
            for (const auto &[key, targets] : p->circ_map)
                rules += targets.size();
            py::dict out;
            out["assumed"] = p->assume.size();
            out["proved"] = p->proved.size();
            out["rules"] = rules;
            return out;
        },
        Help{"Returns the prover's sizes as a dict: `assumed` (assumptions), `proved` (identities established, "
                "assumptions included) and `rules` (rewrite rules, one per circuit that may replace another)."});
}

void pybind_eccs_identity_methods(py::class_<Boxed<ECCs>> &cls) {
    using Self = const Boxed<ECCs> &;
    // A class of one circuit yields nothing, and a class of n circuits yields n - 1 tuples, each
    // pairing the first circuit's inverse with a later circuit.
    def_method(cls, "to_identity_circuits",
        [](Self self) {
            py::list out;
            // The loop owns the returned vector, so each witness is bound by mutable reference and
            // its three parts are moved into their boxes, each once. The list keeps the sorted
            // order of the vector.
            for (IdentityWitness &w : to_identity_circuits(*Shared(self)))
                out.append(
                    py::make_tuple(box(std::move(w.identity)), box(std::move(w.inverse)), box(std::move(w.circuit))));
            return out;
        },
        Help{"Converts classes into canonical identities plus witness circuit pairs."});
}

}  // namespace morvane::pyb
