/*
 * Exposes the circuit evaluator to Python in two steps: one function creates the class object, the
 * other attaches the constructor, methods and equality to it. Methods reach the boxed evaluator
 * through Shared, and states go back to Python in boxes of their own, permutations as tuples.
 */
#include "search/evaluator.pybind.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *EVALUATOR_SIG = "Evaluator(nqubits, seed=None)";
constexpr const char *EVALUATOR_DOC = "Randomized evaluator used to hash circuits and recover permutation metadata.";

}  // namespace

py::class_<Boxed<Evaluator>> pybind_evaluator(py::module_ &m) {
    return make_class<Evaluator>(m, "Evaluator", EVALUATOR_SIG, EVALUATOR_DOC);
}

void pybind_evaluator_methods(py::module_ &, py::class_<Boxed<Evaluator>> &cls) {
    using Self = const Boxed<Evaluator> &;
    // The qubit count is converted before the seed, so when both are bad the count is the one
    // reported. A seed of None goes through to_seed like any other value.
    cls.def(py::init([](py::object nqubits, py::object seed) {
                uint32_t n = to_u32(nqubits, "nqubits");
                ChaCha12Rng rng = ChaCha12Rng::from_optional(to_seed(seed));
                return Boxed<Evaluator>(Evaluator::from_random(n, rng));
            }),
            py::arg("nqubits"), py::arg("seed") = py::none(),
            sig_doc(init_signature(EVALUATOR_SIG).c_str(), "Creates a random evaluator for `nqubits`.").c_str());
    cls.def(
        "nqubits", [](Self self) { return Shared(self)->nqubits(); },
        sig_doc("nqubits($self)", "Returns evaluator qubit count.").c_str());
    cls.def(
        "evaluate",
        [](Self self, py::object instrs) {
            // The argument is converted in full before Shared(self) is taken, so the evaluation
            // works on a plain C++ vector.
            std::vector<Instr32> list =
                to_vec(instrs, "instrs", [](py::handle h, const char *n) { return to_value<Instr32>(h, n); });
            // Only the first placement comes back, split into its front and back permutations.
            auto [key_state, front, back, forward] = Shared(self)->evaluate(list);
            return py::make_tuple(box(std::move(key_state)), perm_to_tuple(front), perm_to_tuple(back),
                                  box(std::move(forward)));
        },
        py::arg("instrs"), sig_doc("evaluate($self, instrs)", "Python wrapper for circuit evaluation.").c_str());
    cls.def(
        "initial_key", [](Self self) { return Shared(self)->initial_key(); },
        sig_doc("initial_key($self)", "Hash key for the empty circuit under this evaluator.").c_str());
    def_eq(cls);
}

}  // namespace morvane::pyb
