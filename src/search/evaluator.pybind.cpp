#include "search/evaluator.pybind.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *EVALUATOR_DOC = "Randomized evaluator used to hash circuits and recover permutation metadata.";

}  // namespace

py::class_<Boxed<Evaluator>> pybind_evaluator(py::module_ &m) {
    return make_class<Evaluator>(m, "Evaluator", EVALUATOR_DOC);
}

void pybind_evaluator_methods(py::module_ &, py::class_<Boxed<Evaluator>> &cls) {
    using Self = const Boxed<Evaluator> &;
    def_init(cls, py::init([](py::object nqubits, py::object seed) {
                uint32_t n = to_u32(nqubits, "nqubits");
                ChaCha12Rng rng = ChaCha12Rng::from_optional(to_seed(seed));
                return Boxed<Evaluator>(Evaluator::from_random(n, rng));
            }),
            py::arg("nqubits"), py::arg("seed") = py::none(),
            Help{"Creates a random evaluator for `nqubits`."});
    def_method(cls, "nqubits", [](Self self) { return Shared(self)->nqubits(); },
        Help{"Returns evaluator qubit count."});
    def_method(cls, "evaluate",
        [](Self self, py::object instrs) {
            std::vector<Instr32> list =
                to_vec(instrs, "instrs", [](py::handle h, const char *n) { return to_value<Instr32>(h, n); });
            auto [key_state, front, back, forward] = Shared(self)->evaluate(list);
            return py::make_tuple(box(std::move(key_state)), perm_to_tuple(front), perm_to_tuple(back),
                                  box(std::move(forward)));
        },
        py::arg("instrs"), Help{"Python wrapper for circuit evaluation."});
    def_method(cls, "initial_key", [](Self self) { return Shared(self)->initial_key(); },
        Help{"Hash key for the empty circuit under this evaluator."});
    def_eq(cls);
}

}  // namespace morvane::pyb
