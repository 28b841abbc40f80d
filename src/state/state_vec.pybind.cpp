#include "state/state_vec.pybind.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *STATE_VEC_SIG = "StateVec(re, im)";
constexpr const char *STATE_VEC_DOC = "Complex state vector used for randomized circuit evaluation.";
constexpr const char *NORMALIZE_DOC =
    "Normalizes the state vector in place.\n\n"
    "Normalization ensures two conditions:\n"
    "1. Amplitude Normalization: The sum of the squares of the absolute values of\n"
    "   the complex amplitudes is 1 (i.e., `sum(|psi_i|^2) = 1`).\n"
    "2. Phase Normalization: The first non-zero element of the state vector\n"
    "   is made real and positive.\n\n"
    "If the vector is effectively all zeros initially (all amplitudes are very close to zero),\n"
    "it is normalized to the |0...0> state (i.e., the first element becomes 1.0 + 0.0i,\n"
    "and all other elements become 0.0 + 0.0i).\n"
    "If the vector has zero length, this function does nothing.";

}  // namespace

py::class_<Boxed<StateVec>> pybind_state_vec(py::module_ &m) {
    return make_class<StateVec>(m, "StateVec", STATE_VEC_SIG, STATE_VEC_DOC);
}

void pybind_state_vec_methods(py::module_ &, py::class_<Boxed<StateVec>> &cls) {
    using Self = const Boxed<StateVec> &;
    cls.def(
        py::init([](py::object re, py::object im) {
            std::vector<double> r = to_f64_vec(re, "re");
            std::vector<double> i = to_f64_vec(im, "im");
            return Boxed<StateVec>(StateVec::create(r, i));
        }),
        py::arg("re"), py::arg("im"),
        sig_doc(init_signature(STATE_VEC_SIG).c_str(), "Creates a state vector from real/imaginary coefficient arrays.")
            .c_str());
    // A fresh generator per call, seeded from `seed` or, without one, from the operating system.
    auto random_state = [](StateVec (*make)(ChaCha12Rng &, uint32_t)) {
        return [make](py::object num_qubits, py::object seed) {
            uint32_t n = to_u32(num_qubits, "num_qubits");
            ChaCha12Rng rng = ChaCha12Rng::from_optional(to_seed(seed));
            return box(make(rng, n));
        };
    };
    cls.def_static("random", random_state(&StateVec::from_random), py::arg("num_qubits"), py::arg("seed") = py::none(),
                   sig_doc("random(num_qubits, seed=None)", "Creates a random normalized state.").c_str());
    cls.def_static("random_symmetric", random_state(&StateVec::from_random_symmetric), py::arg("num_qubits"),
                   py::arg("seed") = py::none(),
                   sig_doc("random_symmetric(num_qubits, seed=None)",
                           "Creates a random state tailored for symmetry-aware evaluator use.")
                       .c_str());
    cls.def(
        "hash_value", [](Self self) { return Shared(self)->hash_value(); },
        sig_doc("hash_value($self)", "Hashes the current normalized state.").c_str());
    cls.def(
        "nqubits", [](Self self) { return Shared(self)->nqubits(); },
        sig_doc("nqubits($self)", "Returns qubit count.").c_str());
    cls.def(
        "len", [](Self self) { return Shared(self)->len(); },
        sig_doc("len($self)", "Returns vector length (`2^nqubits`).").c_str());
    cls.def(
        "normalize", [](Boxed<StateVec> &self) { Exclusive(self)->normalize(); },
        sig_doc("normalize($self)", NORMALIZE_DOC).c_str());
    cls.def(
        "normalize_arg", [](Boxed<StateVec> &self) { Exclusive(self)->normalize_arg(); },
        sig_doc("normalize_arg($self)", "Canonicalizes global phase for stable equality/hash comparison.").c_str());
    cls.def(
        "clone", [](Self self) { return box(*Shared(self)); }, sig_doc("clone($self)", "Returns a deep copy.").c_str());
    cls.def(
        "check", [](Self self) { return Shared(self)->check(); },
        sig_doc("check($self)", "Checks unit-norm invariant.").c_str());
    cls.def("__getitem__", [](Self self, py::object index) {
        uint32_t i = to_u32(index, "index");
        std::complex<double> a = Shared(self)->at(i);
        return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(a.real(), a.imag()));
    });
    cls.def("__setitem__", [](Boxed<StateVec> &self, py::object index, py::object value) {
        uint32_t i = to_u32(index, "index");
        std::complex<double> v = to_complex(value, "value");
        Exclusive(self)->set(i, v);
    });
    cls.def("__delitem__",
            [](Boxed<StateVec> &, py::object) { raise(PyExc_NotImplementedError, "can't delete item"); });
    cls.def("__imul__", [](py::object self, py::object instr) -> py::object {
        if (!py::isinstance<Boxed<Instr32>>(instr))
            return not_implemented();
        Instr32 ins = to_value<Instr32>(instr, "instr");
        *Exclusive(self.cast<Boxed<StateVec> &>()) *= ins;
        return self;
    });
    cls.def("__str__", [](Self self) { return Shared(self)->to_string(); });
    def_eq(cls);
}

}  // namespace morvane::pyb
