/*
 * Exposes the ECC search to Python, both as a whole map searched in one process and as shards
 * driven from Python. A call turns its Python arguments into C++ values first, then takes Shared
 * or Exclusive holds on the boxed objects, runs the C++ routine and boxes the result. The four
 * whole-map searches share one template and differ only in the list converter and the routine
 * called. In a sharded search, expand makes one batch of candidates per shard, file takes batches
 * into a shard, advance starts the next level, and export followed by merge joins the shards'
 * classes into one set.
 */
#include "search/raw_eccs.pybind.hpp"

#include "lib/python_progress.hpp"

namespace morvane::pyb {

namespace {

// Serves both as the class docstring and as the constructor's help, so an edit here changes both.
constexpr const char *RAW_ECCS_DOC =
    "Mutable ECC map keyed by evaluator hash.\n\nThis is the direct output of the search "
    "algorithm before final simplification.";

// Passed by name to run_search as its conv, like to_gates, so the two must keep the same
// parameters: the Python object and the argument name handed on to the converter.
std::vector<Instr32> to_instrs(py::handle obj, const char *name) {
    return to_vec(obj, name, [](py::handle h, const char *n) { return to_value<Instr32>(h, n); });
}

std::vector<Gate16> to_gates(py::handle obj, const char *name) {
    return to_vec(obj, name, [](py::handle h, const char *n) { return to_value<Gate16>(h, n); });
}

// Takes the result by value so that the map can be moved into its box instead of copied. Python
// receives the pair (map, list of counts), with the counts in the order the search produced them.
py::tuple search_result(SearchResult r) {
    py::list counts;
    for (uint64_t c : r.counts)
        counts.append(c);
    return py::make_tuple(box(std::move(r.map)), counts);
}

/// (evaluator, list, max_size) converted in signature order, then the search.
template <class Conv, class Run>
py::tuple run_search(py::handle evaluator, py::handle list, const char *list_name, py::handle max_size, Conv conv,
                     Run run) {
    // Only a reference to the caller's box is taken here. The hold on the evaluator comes after
    // the other two conversions, so a bad list or size is reported before the evaluator is held.
    Boxed<Evaluator> &ev = to_boxed<Evaluator>(evaluator, "evaluator");
    auto items = conv(list, list_name);
    uint32_t size = to_u32(max_size, "max_size");
    // A named local, not a temporary, so the hold lasts through the whole search and the building
    // of the result tuple.
    Shared<Evaluator> e(ev);
    PythonProgress progress;
    return search_result(run(*e, items, size, progress));
}

}  // namespace

// Registers the bare class. The object returned here is what pybind_raw_eccs_methods needs as cls,
// so this has to run first.
py::class_<Boxed<RawECCs>> pybind_raw_eccs(py::module_ &m) {
    return make_class<RawECCs>(m, "RawECCs", RAW_ECCS_DOC);
}

void pybind_raw_eccs_methods(py::module_ &, py::class_<Boxed<RawECCs>> &cls) {
    using Self = const Boxed<RawECCs> &;
    // Builds a map tied to the given evaluator without running any search; the static methods
    // below are the ones that search.
    def_init(cls, py::init([](py::object evaluator) {
                return Boxed<RawECCs>(RawECCs(to_value<Evaluator>(evaluator, "evaluator")));
            }),
            py::arg("evaluator"), Help{RAW_ECCS_DOC});

    // The lambda given to run_search fixes the item type and passes PythonProgress on as a plain
    // Progress, so RawECCs itself needs to know nothing of Python.
    def_static_method(cls, "search",
        [](py::object evaluator, py::object instrs, py::object max_size) {
            return run_search(evaluator, instrs, "instrs", max_size, to_instrs,
                              [](const Evaluator &e, const std::vector<Instr32> &i, uint32_t s, Progress &p) {
                                  return RawECCs::search(e, i, s, p);
                              });
        },
        py::arg("evaluator"), py::arg("instrs"), py::arg("max_size"),
        Help{"Optimized search using permutation-equivalent placements per circuit."});
    def_static_method(cls, "search_naive",
        [](py::object evaluator, py::object instrs, py::object max_size) {
            return run_search(evaluator, instrs, "instrs", max_size, to_instrs,
                              [](const Evaluator &e, const std::vector<Instr32> &i, uint32_t s, Progress &p) {
                                  return RawECCs::search_naive(e, i, s, p);
                              });
        },
        py::arg("evaluator"), py::arg("instrs"), py::arg("max_size"),
        Help{"Exhaustive baseline search without permutation-based multiplicity reduction."});
    // Takes gates instead of placed instructions, hence to_gates as the converter and "gates" as
    // the name it is given.
    def_static_method(cls, "generate",
        [](py::object evaluator, py::object gates, py::object max_size) {
            return run_search(evaluator, gates, "gates", max_size, to_gates,
                              [](const Evaluator &e, const std::vector<Gate16> &g, uint32_t s, Progress &p) {
                                  return RawECCs::generate(e, g, s, p);
                              });
        },
        py::arg("evaluator"), py::arg("gates"), py::arg("max_size"),
        Help{"Generates ECCs from a gate set using the optimized search.\n\nAdjoint gates are added automatically "
                "if missing."});
    def_static_method(cls, "generate_naive",
        [](py::object evaluator, py::object gates, py::object max_size) {
            return run_search(evaluator, gates, "gates", max_size, to_gates,
                              [](const Evaluator &e, const std::vector<Gate16> &g, uint32_t s, Progress &p) {
                                  return RawECCs::generate_naive(e, g, s, p);
                              });
        },
        py::arg("evaluator"), py::arg("gates"), py::arg("max_size"),
        Help{"Generates ECCs from a gate set using the naive search."});

    def_method(cls, "find_equivalents",
        [](Self self, py::object evaluator, py::object instrs) -> py::object {
            Boxed<Evaluator> &ev = to_boxed<Evaluator>(evaluator, "evaluator");
            std::vector<Instr32> list = to_instrs(instrs, "instrs");
            // Both Shared temporaries live until the end of this statement: they cover the whole
            // call and are released before the result is boxed.
            auto r = Shared(self)->find_equivalents(*Shared(ev), list);
            return r ? box(std::move(*r)) : py::none();
        },
        py::arg("evaluator"), py::arg("instrs"),
        Help{"Python wrapper returning equivalent circuits for a candidate program."});
    def_method(cls, "compute_next_key",
        [](Self self, py::object evaluator, py::object current_key, py::object instr) -> py::object {
            Boxed<Evaluator> &ev = to_boxed<Evaluator>(evaluator, "evaluator");
            uint64_t key = to_u64(current_key, "current_key");
            Instr32 i = to_value<Instr32>(instr, "instr");
            auto r = Shared(self)->compute_next_key(*Shared(ev), key, i);
            // The test is on the presence of a key, not on its value, so a key of 0 still reaches
            // Python as the integer 0. The cast to py::object is needed because int_ and none have
            // no common type for the conditional.
            return r ? py::object(py::int_(*r)) : py::none();
        },
        py::arg("evaluator"), py::arg("current_key"), py::arg("instr"),
        Help{"Computes the next reachable ECC hash after appending one instruction.\n\nReturns `None` when the "
                "resulting state was not discovered in this map."});
    def_method(cls, "simplify",
        [](Self self, py::object filter_single) {
            return box(Shared(self)->simplify(to_bool(filter_single, "filter_single")));
        },
        py::arg("filter_single") = false,
        Help{"Converts raw buckets into sorted, normalized ECCs.\n\nWith `filter_single` the classes with only one "
                "circuit are left out as they are met: the result equals `simplify().filter_single()` without "
                "building every class first."});
    def_method(cls, "switch_evaluator",
        [](Self self, py::object new_evaluator) {
            Boxed<Evaluator> &ev = to_boxed<Evaluator>(new_evaluator, "new_evaluator");
            return box(Shared(self)->switch_evaluator(*Shared(ev)));
        },
        py::arg("new_evaluator"),
        Help{"Re-evaluates all stored circuits under a new evaluator.\n\nUseful for cross-checking "
                "evaluator-independence of discovered classes."});
    def_method(cls, "check_identity_subset",
        [](Self self, py::object ecc1, py::object evaluator) {
            Boxed<RawECCs> &other = to_boxed<RawECCs>(ecc1, "ecc1");
            Boxed<Evaluator> &ev = to_boxed<Evaluator>(evaluator, "evaluator");
            // Three objects take part, so each hold gets a name and lasts until the check has
            // finished. Passing the map itself as ecc1 simply takes two Shared holds on the same
            // box.
            Shared<RawECCs> s(self), o(other);
            Shared<Evaluator> e(ev);
            s->check_identity_subset(*o, *e);
        },
        py::arg("ecc1"), py::arg("evaluator"),
        Help{"Checks that every identity in `self` is representable in `ecc1`."});
}

constexpr const char *SEARCH_SHARD_DOC =
    "One shard of a breadth-first search spread over processes.\n\nIt holds the classes whose keys it owns (the key "
    "modulo the shard count) and files candidates in the order of the single-process search.";

// The bytes constructor copies the data, so the span may point into a temporary or a local vector
// that dies right after the call.
py::bytes to_py_bytes(std::span<const uint8_t> bytes) {
    return py::bytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

py::class_<Boxed<SearchShard>> pybind_search_shard(py::module_ &m) {
    return make_class<SearchShard>(m, "SearchShard", SEARCH_SHARD_DOC);
}

void pybind_search_shard_methods(py::module_ &, py::class_<Boxed<SearchShard>> &cls) {
    using Self = const Boxed<SearchShard> &;
    using Mut = Boxed<SearchShard> &;
    // The arguments are converted in signature order before the evaluator is held. The instruction
    // list is moved into the shard, since nothing here uses it afterwards.
    def_init(cls, py::init([](py::object evaluator, py::object instrs, py::object max_size, py::object index,
                              py::object count) {
                Boxed<Evaluator> &ev = to_boxed<Evaluator>(evaluator, "evaluator");
                std::vector<Instr32> list = to_instrs(instrs, "instrs");
                const uint32_t size = to_u32(max_size, "max_size");
                const uint32_t i = to_u32(index, "index");
                const uint32_t n = to_u32(count, "count");
                return Boxed<SearchShard>(SearchShard(*Shared(ev), std::move(list), size, i, n));
            }),
            py::arg("evaluator"), py::arg("instrs"), py::arg("max_size"), py::arg("index"), py::arg("count"),
            Help{SEARCH_SHARD_DOC});
    def_static_method(cls, "instructions",
        [](py::object evaluator, py::object gates) {
            Boxed<Evaluator> &ev = to_boxed<Evaluator>(evaluator, "evaluator");
            std::vector<Gate16> list = to_gates(gates, "gates");
            // Of the evaluator only the qubit count is used. Entry rows in expand are indices into
            // such a list, so one list in one order has to be used throughout a search.
            return box_list(RawECCs::generate_instructions(Shared(ev)->nqubits(), list));
        },
        py::arg("evaluator"), py::arg("gates"),
        Help{"The instructions that `RawECCs.generate` searches with: adjoints added, every placement of every "
             "gate on the evaluator's qubits, in search order."});
    // Static because it needs no shard: any process with the evaluator and the instruction list
    // can expand any slice of a level's entries.
    def_static_method(cls, "expand",
        [](py::object evaluator, py::object instrs, py::object rows, py::object first, py::object count) {
            Boxed<Evaluator> &ev = to_boxed<Evaluator>(evaluator, "evaluator");
            std::vector<Instr32> list = to_instrs(instrs, "instrs");
            // The span read from r owns nothing, so r has to stay in scope until expand has
            // returned.
            BufferArg r(rows, "rows");
            std::span<const uint32_t> items = r.items<uint32_t>(2);
            const uint64_t f = to_u64(first, "first");
            const uint32_t n = to_u32(count, "count");
            // The buffer's shape gives the number of entries and the instructions per entry. A 3
            // by 2 buffer with first = 10 holds entries 10, 11 and 12, each a circuit of two
            // instructions.
            auto batches = SearchShard::expand(*Shared(ev), list, items, r.shape(0), uint32_t(r.shape(1)), f, n);
            py::list out;
            // The batches keep the order in which expand returns them, so a batch's place in the
            // Python list tells which shard it belongs to.
            for (const CandidateBatch &b : batches)
                out.append(to_py_bytes(b.to_bytes()));
            return out;
        },
        py::arg("evaluator"), py::arg("instrs"), py::arg("rows"), py::arg("first"), py::arg("count"),
        Help{"The map step of a level: extends every entry (a row of instruction indices into `instrs`; row i is "
             "entry `first` + i) by every instruction, evaluates it, and returns the candidates as one bytes batch "
             "per shard, the shard owning a key being the key modulo `count`."});
    // Takes the box as non-const, since Exclusive is used to change the shard's level. The buffer
    // t is declared first and so outlives the call that reads its items.
    def_method(cls, "advance",
        [](Mut self, py::object tags) {
            BufferArg t(tags, "tags");
            std::span<const uint64_t> items = t.items<uint64_t>(1);
            Exclusive(self)->advance(items);
        },
        py::arg("tags"),
        Help{"Moves to the next level, whose entries are the classes created in this one, given by their "
             "candidates' tags in ascending order (unsigned 64-bit integers)."});
    def_method(cls, "file",
        [](Mut self, py::object batches) {
            // Every batch is decoded before the shard is touched, so a malformed batch anywhere in
            // the list raises with nothing filed. The buffer b ends with each lambda call, so a
            // decoded batch may not refer to its bytes.
            std::vector<CandidateBatch> list = to_vec(batches, "batches", [](py::handle h, const char *name) {
                BufferArg b(h, name);
                return CandidateBatch::from_bytes(b.bytes());
            });
            Exclusive shard(self);
            std::vector<uint64_t> created;
            uint64_t placed = 0;
            // The list is filed as it comes, without sorting: tag order is up to the caller.
            // Created tags and the placement count gather over all batches of the call.
            for (const CandidateBatch &b : list)
                placed += shard->file(b, created);
            // The tags are returned as raw memory, 8 bytes each in the machine's own byte order,
            // so 3 created classes give 24 bytes.
            return py::make_tuple(
                to_py_bytes({reinterpret_cast<const uint8_t *>(created.data()), created.size() * sizeof(uint64_t)}),
                placed);
        },
        py::arg("batches"),
        Help{"Files batches of this level's candidates, in tag order, as the single-process search files them. "
             "Returns (tags of the classes created that are extended further, as unsigned 64-bit integers in "
             "bytes; placements offered)."});
    // Counts the raw classes without simplifying them, so an export with filter_single can hold
    // fewer.
    def_method(cls, "classes",
        [](Self self) { return Shared(self)->map().inner().size(); },
        Help{"The number of classes this shard holds."});
    def_method(cls, "export",
        [](Self self, py::object filter_single) {
            const bool filter = to_bool(filter_single, "filter_single");
            return to_py_bytes(to_postcard_bytes(Shared(self)->map().simplify(filter)));
        },
        py::arg("filter_single") = false,
        Help{"This shard's classes simplified and sorted, as the binary form of an ECC set, for `merge`."});
    def_static_method(cls, "merge",
        [](py::object parts, py::object nqubits) {
            const uint32_t n = to_u32(nqubits, "nqubits");
            // Each part is kept as an owned reference, so the objects whose memory is read below
            // stay alive until the merge is done.
            const std::vector<py::object> objects = to_vec(
                parts, "parts", [](py::handle x, const char *) { return py::reinterpret_borrow<py::object>(x); });
            // The unique_ptr keeps each BufferArg at one address while the vector grows. Both held
            // and objects must outlive spans, which only points into their memory.
            std::vector<std::unique_ptr<BufferArg>> held;
            std::vector<std::span<const uint8_t>> spans;
            for (py::handle h : objects) {
                held.push_back(std::make_unique<BufferArg>(h, "parts"));
                spans.push_back(held.back()->bytes());
            }
            return box(SearchShard::merge(spans, n));
        },
        py::arg("parts"), py::arg("nqubits"),
        Help{"Merges the shards' exported sets, each sorted in ECC order, into one sorted `ECCs` on `nqubits` "
             "qubits: the set that simplifying the whole raw map gives."});
}

}  // namespace morvane::pyb
