/*
 * Exposes the optimizer, the rotation merging passes and the path-sum check to Python: arguments
 * become C++ values on the way in, and circuits are boxed into lists on the way out. The class
 * object has to be made before its methods can be attached to it. The constructor checks an ECC
 * set and builds a resynthesis table from it, which `optimize`, `resynthesize` and the properties
 * then read. The merging passes and the equivalence check are static and use no table. Arguments
 * are converted and checked before the work starts, and the argument's name travels with each
 * conversion for the error messages.
 */
#include "opt/optimizer.pybind.hpp"

#include "lib/python_progress.hpp"
#include "opt/path_sum.hpp"
#include "opt/pauli_merge.hpp"
#include "opt/phase_fold.hpp"
#include "utils/chacha.hpp"
#include "utils/interrupt.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *OPTIMIZER_DOC =
    "Circuit optimizer over the classes of an ECC set.\n\nEvery circuit of the set is filed under its evaluator "
    "key, so that any window of a circuit on at most the set's qubits finds the cheapest equivalent circuit of the "
    "set by one lookup. Build it once per set and optimize any number of circuits with it.";

std::vector<Instr32> to_instr_list(py::handle obj, const char *name) {
    return to_vec(obj, name, [](py::handle h, const char *n) { return to_value<Instr32>(h, n); });
}

// None gives an empty list, so the callers cannot tell it from an empty sequence: `gates=[]` and
// `gates=None` mean the same thing.
std::vector<Gate16> to_gate_list(py::handle obj, const char *name) {
    if (obj.is_none())
        return {};
    return to_vec(obj, name, [](py::handle h, const char *n) { return to_value<Gate16>(h, n); });
}

// The match is exact and case-sensitive, so 'T' raises where 't' is accepted. A new cost needs its
// branch here and its name in the error text.
Cost to_cost(py::handle obj, const char *name) {
    const std::string s = to_str(obj, name);
    if (s == "gates")
        return Cost::GATES;
    if (s == "t")
        return Cost::T;
    if (s == "cx")
        return Cost::CX;
    raise(PyExc_ValueError, std::string("argument '") + name + "': the cost is 'gates', 't' or 'cx', got '" + s + "'");
}

/// A Python callable angle -> Gate or None, as the rotation maker of rotation merging; empty for None.
MakePhase to_make_phase(py::object obj, const char *name) {
    // The empty maker tests as false, which is how the merging methods below choose the pass that
    // takes no maker.
    if (obj.is_none())
        return {};
    // Checked here so that a wrong argument fails at once, rather than in the middle of a pass at
    // the first angle it asks for.
    if (!PyCallable_Check(obj.ptr()))
        raise(PyExc_TypeError, std::string("argument '") + name + "': expected a callable or None");
    // The closure holds its own reference to the callable, so it stays alive as long as the maker
    // does. Calling, copying or destroying the maker touches Python reference counts and therefore
    // needs the GIL. `name` is kept as a bare pointer and must outlive the closure; the callers
    // pass string literals.
    return [obj, name](double angle) -> std::optional<Gate16> {
        py::object made = obj(angle);
        // None from the callable means that it has no gate for this angle. Anything else must
        // convert to a gate, or the error names the argument.
        if (made.is_none())
            return std::nullopt;
        return to_value<Gate16>(made, name);
    };
}

// The keys are what Python callers read, so renaming one changes the interface. `optimize` adds
// one more key, "passes", when asked to keep the passes.
py::dict stats_dict(const OptimizeStats &s) {
    py::dict d;
    d["steps"] = s.steps;
    d["lookups"] = s.lookups;
    d["hits"] = s.hits;
    d["replacements"] = s.replacements;
    d["refused"] = s.refused;
    d["seconds"] = s.seconds;
    py::list trace;
    for (auto [t, c] : s.trace)
        trace.append(py::make_tuple(t, c));
    d["trace"] = trace;
    d["interrupted"] = s.interrupted;
    return d;
}

}  // namespace

py::class_<Boxed<Optimizer>> pybind_optimizer(py::module_ &m) {
    return make_class<Optimizer>(m, "Optimizer", OPTIMIZER_DOC);
}

void pybind_optimizer_methods(py::module_ &, py::class_<Boxed<Optimizer>> &cls) {
    using Self = const Boxed<Optimizer> &;
    def_init(cls,
        py::init([](py::object eccs, py::object gates, py::object seed) {
            // The set is a local copy in C++ form; the checks below run on it before the table is
            // built.
            const ECCs set = to_value<ECCs>(eccs, "eccs");
            const std::vector<Gate16> allowed = to_gate_list(gates, "gates");
            // The generator serves a single draw, the evaluator below, so the seed and the set's
            // qubit count determine the evaluator.
            ChaCha12Rng rng = ChaCha12Rng::from_u64(to_u64(seed, "seed"));
            if (set.nqubits < 1 || set.nqubits > LocalUnitary::MAX_QUBITS)
                raise(PyExc_ValueError, "argument 'eccs': the optimizer takes sets on 1 to " +
                                            std::to_string(LocalUnitary::MAX_QUBITS) + " qubits, got " +
                                            std::to_string(set.nqubits));
            // A set built by hand in Python can hold any indices, so each instruction is checked
            // before the evaluator sees it. With 3 qubits, an instruction whose largest qubit is 2
            // passes and one that reaches 3 raises.
            for (const ECC &e : set.eccs)
                for (const Circ &c : e.circuits)
                    for (Instr32 i : c.instrs)
                        if (i.largest_qubit() >= set.nqubits || i.gate().idx >= gate_count())
                            raise(PyExc_ValueError, "argument 'eccs': a circuit uses a qubit or gate outside the set");
            const Evaluator evaluator = Evaluator::from_random(set.nqubits, rng);
            return Boxed<Optimizer>(Optimizer(ResynthesisTable::build(set, evaluator, allowed)));
        }),
        py::arg("eccs"), py::arg("gates") = py::none(), py::arg("seed") = 0,
        Help{"Files every circuit of `eccs` whose gates are all in `gates` (every circuit when None) under its key, "
             "computed with an evaluator drawn from `seed`."});
    cls.def_property_readonly("nqubits", [](Self self) { return Shared(self)->table().nqubits(); },
                              "Qubits of the table's circuits: the most qubits a window spans.");
    cls.def_property_readonly("classes", [](Self self) { return Shared(self)->table().classes(); },
                              "Number of classes in the table.");
    cls.def_property_readonly("circuits", [](Self self) { return Shared(self)->table().circuits(); },
                              "Number of circuits in the table.");
    cls.def_property_readonly("gates", [](Self self) { return box_list(Shared(self)->table().gates()); },
                              "The gates that the table's circuits use.");
    cls.def("__repr__", [](Self self) {
        const ResynthesisTable &t = Shared(self)->table();
        return "<Optimizer: " + std::to_string(t.circuits()) + " circuits in " + std::to_string(t.classes()) +
               " classes on " + std::to_string(t.nqubits()) + " qubits>";
    });
    def_method(cls, "optimize",
        [](Self self, py::object instrs, py::object gates, py::object cost, py::object steps, py::object timeout,
           py::object seed, py::object threads, py::object max_window, py::object make_phase,
           py::object keep_passes) {
            OptimizeOptions o;
            const std::vector<Instr32> circuit = to_instr_list(instrs, "instrs");
            const std::vector<Gate16> allowed = to_gate_list(gates, "gates");
            o.cost = to_cost(cost, "cost");
            o.steps = to_u64(steps, "steps");
            o.timeout = to_f64(timeout, "timeout");
            o.seed = to_u64(seed, "seed");
            o.threads = to_u32(threads, "threads");
            o.max_window = to_u32(max_window, "max_window");
            o.make_phase = to_make_phase(make_phase, "make_phase");
            o.keep_passes = to_bool(keep_passes, "keep_passes");
            // Both bounds default to 0, so a call that gives neither ends here instead of running
            // without end. The negated comparison also counts a NaN or negative timeout as no
            // bound: steps 0 with timeout NaN raises, while steps 100 with timeout 0 goes on.
            if (o.steps == 0 && !(o.timeout > 0))
                raise(PyExc_ValueError, "give a step bound (steps > 0) or a timeout (timeout > 0)");
            Shared<Optimizer> opt(self);
            // Called with the GIL held, unlike the path-sum check below; `make_phase` may run
            // Python code during the passes.
            OptimizeResult r = opt->optimize(circuit, allowed, o);
            py::dict stats = stats_dict(r.stats);
            // The key is absent otherwise, not an empty list. The circuits are moved out of the
            // result, so `r.passes` must not be read after this loop.
            if (o.keep_passes) {
                py::list passes;
                for (auto &[name, c] : r.passes)
                    passes.append(py::make_tuple(name, box_list(std::move(c))));
                stats["passes"] = passes;
            }
            // Built before the interrupt is looked at, because both ways out need it: as the
            // return value, or as the attribute on the exception.
            py::tuple out = py::make_tuple(box_list(std::move(r.circuit)), stats);
            // `optimize` leaves the interrupt requested, so the request is cleared before the
            // exception is raised; left standing, it would still be there for later work.
            if (r.stats.interrupted) {
                // The best circuit so far rides on the exception, for callers that keep it.
                clear_interrupt();
                restore_interrupt_exception();
                PyObject *type, *value, *trace;
                // Fetching takes ownership of the three references and clears Python's error
                // state. The error may still be held as a class with separate arguments, so it is
                // normalized to get an instance that can carry an attribute.
                PyErr_Fetch(&type, &value, &trace);
                PyErr_NormalizeException(&type, &value, &trace);
                if (value)
                    PyObject_SetAttrString(value, "best", out.ptr());
                // Hands the three references back, so they must not be released here. The
                // exception thrown next picks up the error state that this sets.
                PyErr_Restore(type, value, trace);
                throw py::error_already_set();
            }
            return out;
        },
        py::arg("instrs"), py::arg("gates") = py::none(), py::arg("cost") = "gates", py::arg("steps") = 0,
        py::arg("timeout") = 0.0, py::arg("seed") = 0, py::arg("threads") = 0, py::arg("max_window") = 20,
        py::arg("make_phase") = py::none(), py::arg("keep_passes") = false,
        Help{"Optimizes a circuit (a list of `Instr` on any qubits) and returns `(instrs, stats)`.\n\nThe output uses "
             "only the circuit's own gates and `gates`. `cost` is 'gates', 't' or 'cx' (the count to minimize "
             "first). The run stops after `steps` search steps or `timeout` seconds, whichever comes first (0: no "
             "bound); with a step bound, the same seed and thread count give the same circuit. `threads` 0 uses the "
             "thread pool's count. `make_phase`, a callable angle -> Gate or None, makes a phase gate by any angle "
             "(the relative phase, in [0, 2pi)) that rotation merging may write: rotations by any angles then merge "
             "into one. Gates that the table's circuits do not use are walls for its windows. With `keep_passes`, "
             "`stats['passes']` lists `(name, instrs)`: the circuit after each pass before the search. On Ctrl-C the exception carries `(instrs, stats)` of the best circuit so far as "
             "its attribute `best`."});
    def_method(cls, "resynthesize",
        [](Self self, py::object instrs, py::object cost) -> py::object {
            // C++ does not fix the order in which the two arguments are converted, so when both
            // are bad either error may be the one raised.
            auto r = Shared(self)->resynthesize(to_instr_list(instrs, "instrs"), to_cost(cost, "cost"));
            // None and an empty list differ: None means that nothing cheaper was found, while `[]`
            // is a replacement with no gates. Callers should test for None, not for truth.
            return r ? py::object(box_list(std::move(*r))) : py::none();
        },
        py::arg("instrs"), py::arg("cost") = "gates",
        Help{"The cheapest circuit of the table equivalent to `instrs` (on qubits below `nqubits`), on the same "
             "qubits and confirmed on its matrix; None when the table holds nothing cheaper."});
    // Rotation merging, within Hadamard-free regions or across Cliffords: the same arguments, one conversion.
    const auto merging = [](auto pass, auto pass_made) {
        // Builds the Python-facing function from two forms of a pass: `pass` for the gates already
        // known, and `pass_made`, which also gets the maker and may change the gate info and the
        // synthesis.
        return [pass, pass_made](py::object instrs, py::object gates, py::object cost, py::object make_phase) {
            const std::vector<Instr32> circuit = to_instr_list(instrs, "instrs");
            // The circuit's own gates are added to the given ones, so a pass can write them even
            // when `gates` is None. Repeats are kept: a circuit with three h gates adds h three
            // times.
            std::vector<Gate16> known = to_gate_list(gates, "gates");
            for (Instr32 i : circuit)
                known.push_back(i.gate());
            // Made anew for each call, so gates that a maker adds to it do not carry over to the
            // next call. It must be declared before the synthesis, which is built from it.
            GateInfo info(known, to_cost(cost, "cost"));
            PhaseSynthesis synthesis(info);
            const MakePhase make = to_make_phase(make_phase, "make_phase");
            return box_list(make ? pass_made(circuit, info, synthesis, make) : pass(circuit, info, synthesis));
        };
    };
    // The pass is wrapped in lambdas because its name is overloaded: a bare `fold_phases` could
    // not be deduced as an argument of `merging`. The number of arguments in each lambda picks the
    // overload.
    def_static_method(cls, "fold_phases",
        merging([](auto &c, const GateInfo &i, const PhaseSynthesis &s) { return fold_phases(c, i, s); },
                [](auto &c, GateInfo &i, PhaseSynthesis &s, const MakePhase &m) { return fold_phases(c, i, s, m); }),
        py::arg("instrs"), py::arg("gates") = py::none(), py::arg("cost") = "gates", py::arg("make_phase") = py::none(),
        Help{"Rotation merging: the phases of one-qubit diagonal gates added up per parity of the circuit's path "
             "variables (followed through x, cx and swap) and written once, with the circuit's own phase gates and "
             "`gates`, and with the gates `make_phase` makes (see `optimize`). Equal to the input up to a global phase."});
    def_static_method(cls, "merge_across_cliffords",
        merging([](auto &c, const GateInfo &i, const PhaseSynthesis &s) { return merge_across_cliffords(c, i, s); },
                [](auto &c, GateInfo &i, PhaseSynthesis &s, const MakePhase &m) {
                    return merge_across_cliffords(c, i, s, m);
                }),
        py::arg("instrs"), py::arg("gates") = py::none(), py::arg("cost") = "gates", py::arg("make_phase") = py::none(),
        Help{"Rotation merging across Clifford gates: each phase gate by an angle other than a multiple of pi/2 is a "
             "rotation about the Pauli its qubit's Z becomes when the Clifford gates before it move to the end; "
             "rotations about the same Pauli with nothing between them that fails to commute with it are added up "
             "and written where the first stands, with the gates `fold_phases` would use. Equal to the input up to "
             "a global phase."});
    def_static_method(cls, "path_sum_check",
        [](py::object nqubits, py::object a_gates, py::object a_qubits, py::object b_gates, py::object b_qubits,
           py::object seconds) {
            const uint32_t n = to_u32(nqubits, "nqubits");
            // Reads one circuit given as gates plus one flat list of qubits, each gate taking its
            // next `nqargs` entries. Gates h, cx with qubits [0, 0, 1] mean h on 0, then cx on 0
            // and 1.
            const auto circuit = [n](py::handle gates_obj, const char *gates_name, py::handle qubits_obj,
                                     const char *qubits_name) {
                std::vector<Gate16> gates = to_gate_list(gates_obj, gates_name);
                std::vector<uint32_t> qubits =
                    to_vec(qubits_obj, qubits_name, [](py::handle h, const char *k) { return to_u32(h, k); });
                size_t want = 0;
                for (Gate16 g : gates)
                    want += g.nqargs();
                // `path_sum_equivalence` steps through the qubits by pointer without checking the
                // length, so a list that is too short would be read past its end.
                if (want != qubits.size())
                    raise(PyExc_ValueError, std::string("argument '") + qubits_name + "': the gates take " +
                                                std::to_string(want) + " qubits, got " +
                                                std::to_string(qubits.size()));
                // Each qubit indexes an array of n outputs in the path sum, so the bound must hold
                // before the call.
                for (uint32_t q : qubits)
                    if (q >= n)
                        raise(PyExc_ValueError, std::string("argument '") + qubits_name + "': qubit " +
                                                    std::to_string(q) + " is not below nqubits " + std::to_string(n));
                return std::pair{std::move(gates), std::move(qubits)};
            };
            const auto [ga, qa] = circuit(a_gates, "a_gates", a_qubits, "a_qubits");
            const auto [gb, qb] = circuit(b_gates, "b_gates", b_qubits, "b_qubits");
            // The latest time point stands for no limit, since the clock does not pass it.
            auto deadline = std::chrono::steady_clock::time_point::max();
            if (!seconds.is_none()) {
                const double s = to_f64(seconds, "seconds");
                // Written as a negation so that NaN is refused along with negative numbers. Zero
                // is allowed: the path sum reads the clock at every 64th check, so a small pair
                // can still be decided.
                if (!(s >= 0))
                    raise(PyExc_ValueError, "argument 'seconds': must be at least 0");
                // The cap keeps the conversion to clock ticks in range: 1e9 seconds is 1e18
                // nanoseconds, which fits in 64 signed bits (about 9.2e18). An infinite limit
                // becomes the cap too.
                deadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(std::min(s, 1e9)));
            }
            // Declared outside the block so that it outlives the GIL release; the result tuple is
            // made after the GIL is taken back.
            PathSumVerdict v;
            {
                // Lets other Python threads run during the check, which can be long. The gates,
                // qubits and deadline are C++ values by now, so no Python object is passed in.
                py::gil_scoped_release release;
                v = path_sum_equivalence(n, ga, qa, gb, qb, deadline);
            }
            // A kind other than the first two reads as "undecided", so running out of time or
            // terms comes back as a result with its reason, not as an exception.
            const char *kind = v.kind == PathSumVerdict::Kind::equivalent       ? "equivalent"
                               : v.kind == PathSumVerdict::Kind::not_equivalent ? "not equivalent"
                                                                                : "undecided";
            return py::make_tuple(kind, v.detail);
        },
        py::arg("nqubits"), py::arg("a_gates"), py::arg("a_qubits"), py::arg("b_gates"), py::arg("b_qubits"),
        py::arg("seconds") = py::none(),
        Help{"Whether circuit a (its gates, and their qubits flattened in order) equals circuit b up to a global "
             "phase, decided exactly on the path sum of a followed by the inverse of b: ('equivalent', ''), "
             "('not equivalent', evidence) or ('undecided', reason), the last also when `seconds` run out."});
}

}  // namespace morvane::pyb
