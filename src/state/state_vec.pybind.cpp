/*
 * Makes StateVec usable from Python in two steps: one function creates the class object, the other
 * attaches the constructor, methods and operators to it. The attached lambdas convert their Python
 * arguments first, then reach the boxed StateVec through Shared to read it or Exclusive to change
 * it. The numerical work stays in StateVec; what is settled here is argument conversion, the kind
 * of access and which operand types an operator accepts.
 */
#include "state/state_vec.pybind.hpp"

namespace morvane::pyb {

namespace {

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
    return make_class<StateVec>(m, "StateVec", STATE_VEC_DOC);
}

void pybind_state_vec_methods(py::module_ &, py::class_<Boxed<StateVec>> &cls) {
    using Self = const Boxed<StateVec> &;
    // The parts are stored as given, without normalizing: re [3, 0] with im [0, 4] has squares
    // summing to 25, so check() is false until normalize() runs.
    def_init(cls, 
        py::init([](py::object re, py::object im) {
            std::vector<double> r = to_f64_vec(re, "re");
            std::vector<double> i = to_f64_vec(im, "im");
            return Boxed<StateVec>(StateVec::create(r, i));
        }),
        py::arg("re"), py::arg("im"),
        Help{"Creates a state vector from real/imaginary coefficient arrays."});
    // A fresh generator per call, seeded from `seed` or, without one, from the operating system.
    auto random_state = [](StateVec (*make)(ChaCha12Rng &, uint32_t)) {
        // The factory pointer is captured by copy because the returned lambda lives on in the
        // class after this function has returned.
        return [make](py::object num_qubits, py::object seed) {
            uint32_t n = to_u32(num_qubits, "num_qubits");
            ChaCha12Rng rng = ChaCha12Rng::from_optional(to_seed(seed));
            return box(make(rng, n));
        };
    };
    def_static_method(cls, "random", random_state(&StateVec::from_random), py::arg("num_qubits"), py::arg("seed") = py::none(),
                   Help{"Creates a random normalized state."});
    // With two qubits, indices 1 and 2 both have Hamming weight 1 and share one amplitude, while 0
    // and 3 have their own.
    def_static_method(cls, "random_symmetric", random_state(&StateVec::from_random_symmetric), py::arg("num_qubits"),
                   py::arg("seed") = py::none(),
                   Help{"Creates a random state tailored for symmetry-aware evaluator use."});
    // Hashes the amplitudes as they stand, so states differing only by a global phase can hash
    // differently unless normalized first.
    def_method(cls, "hash_value", [](Self self) { return Shared(self)->hash_value(); },
        Help{"Hashes the current normalized state."});
    def_method(cls, "nqubits", [](Self self) { return Shared(self)->nqubits(); },
        Help{"Returns qubit count."});
    def_method(cls, "len", [](Self self) { return Shared(self)->len(); },
        Help{"Returns vector length (`2^nqubits`)."});
    def_method(cls, "normalize", [](Boxed<StateVec> &self) { Exclusive(self)->normalize(); },
        Help{NORMALIZE_DOC});
    def_method(cls, "normalize_arg", [](Boxed<StateVec> &self) { Exclusive(self)->normalize_arg(); },
        Help{"Canonicalizes global phase for stable equality/hash comparison."});
    def_method(cls, "clone", [](Self self) { return box(*Shared(self)); }, Help{"Returns a deep copy."});
    def_method(cls, "overlap", [](Self self, py::object other) {
            if (!py::isinstance<Boxed<StateVec>>(other))
                (void)to_value<StateVec>(other, "other");  // raises the binding's TypeError naming the argument
            // Conjugating the left side makes the order matter: [i, 0] with [1, 0] gives -i and
            // the reverse gives i, both of magnitude 1.
            const std::complex<double> a = Shared(self)->overlap(*Shared(other.cast<const Boxed<StateVec> &>()));
            // PyComplex_FromDoubles returns a new reference, so it is stolen; borrowing it would
            // leak one object per call.
            return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(a.real(), a.imag()));
        },
        py::arg("other"),
        Help{"The inner product <self|other> (this state's amplitudes conjugated); unit states are equal up to a "
             "global phase exactly when its magnitude is 1."});
    def_method(cls, "check", [](Self self) { return Shared(self)->check(); },
        Help{"Checks unit-norm invariant."});
    cls.def("__getitem__", [](Self self, py::object index) {
        uint32_t i = to_u32(index, "index");
        std::complex<double> a = Shared(self)->at(i);
        return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(a.real(), a.imag()));
    });
    cls.def("__setitem__", [](Boxed<StateVec> &self, py::object index, py::object value) {
        // Index and value are both converted before Exclusive access is taken, so a bad argument
        // raises with the state unchanged.
        uint32_t i = to_u32(index, "index");
        std::complex<double> v = to_complex(value, "value");
        Exclusive(self)->set(i, v);
    });
    // The length has to stay a power of two, so a single amplitude cannot be removed.
    cls.def("__delitem__",
            [](Boxed<StateVec> &, py::object) { raise(PyExc_NotImplementedError, "can't delete item"); });
    // Python rebinds the left-hand name to whatever this returns, so self is taken as a py::object
    // and handed back to keep the same object.
    cls.def("__imul__", [](py::object self, py::object instr) -> py::object {
        // Declining a foreign operand, rather than raising here, lets Python try the other
        // operand's operator before it reports a TypeError.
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
