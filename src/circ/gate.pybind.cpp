/*
 * Puts the gate table behind a Python class: a `Gate` object wraps a table index, and its
 * properties read the table row when asked. Converters turn Python values into C++ ones and reject
 * bad values with the argument's name before `Gate16::create` sees them. Calling a gate chooses
 * its result by the kind of the arguments, a compact `Instr` or a register-style `Instruction`.
 * The methods are added to the class object that an earlier registration call returned.
 */
#include "circ/gate.pybind.hpp"

#include <pybind11/numpy.h>

#include "circ/instr.hpp"
#include "circ/param.hpp"
#include "state/exact.hpp"
#include "utils/siphash.hpp"

namespace morvane::pyb {

namespace {

constexpr const char *GATE_DOC = "Parameterized quantum gate definition used by both search and Python APIs.";
// The figures in this text repeat UNITARY_TOLERANCE, EXACT_UNITARY_CHECK_ROWS and MAX_GATES from
// gate.hpp by hand, so a change to one of those constants needs a change here.
constexpr const char *GATE_INIT_DOC =
    "Parameterized quantum gate definition used by both search and Python APIs.\n\n"
    "Returns the gate of the table whose matrix equals `matrix` (entries rounded to multiples of 2^-24), or "
    "registers a new one. `matrix` must be square, with a power-of-two size, finite entries, and unitary within "
    "1e-6: every entry of U^H U within 1e-6 of the identity matrix's (matrices of more than 64 rows are checked on "
    "two fixed pseudo-random vectors instead: U^H U x within 1e-6 * rows of x in norm). Otherwise, or when the "
    "table already holds its 65,536 gates, InternalFailure says which, and nothing is registered.";

// Takes an array as it is and passes other objects through numpy.asarray, then copies the entries
// into a row-major GateMatrix. Whether the matrix is square and unitary is left to Gate16::create.
GateMatrix to_matrix(py::handle obj, const char *name) {
    py::object arr;
    if (py::isinstance<py::array>(obj)) {
        arr = py::reinterpret_borrow<py::object>(obj);
    } else {
        try {
            arr = py::module_::import("numpy").attr("asarray")(obj);
        } catch (py::error_already_set &e) {
            arg_type_error(name, std::string("cannot be read as an array: ") + e.what());
        }
    }
    py::array a = arr;
    // The dtype test compares descriptor objects and converts nothing, so the list [[1, 0], [0,
    // 1]], which numpy reads as integers, is rejected, while [[1, 0], [0, 1j]] is complex128 and
    // passes.
    if (a.ndim() != 2 || !a.dtype().is(py::dtype::of<Complex>()))
        arg_type_error(name, "expected a 2-dimensional complex128 array, got " +
                                 py::str(a.dtype()).cast<std::string>() + " with " + std::to_string(a.ndim()) +
                                 " dimension(s)");
    // Asks for contiguous row-major storage, which copies a transposed or strided view, because
    // the linear copy below relies on entry (r, c) being at r * cols + c.
    auto c = py::array_t<Complex, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!c)
        throw py::error_already_set();
    // Checked before the casts to uint32_t, which would cut a dimension of 2^32 + 2 down to 2.
    if (c.shape(0) > INT32_MAX || c.shape(1) > INT32_MAX)
        arg_overflow_error(name, "matrix too large");
    GateMatrix m(uint32_t(c.shape(0)), uint32_t(c.shape(1)));
    std::copy(c.data(), c.data() + m.data.size(), m.data.begin());
    return m;
}

/// The integer value of an int-like object, as text, when it lies outside 0..255; empty when inside.
std::string outside_qubit_range(py::handle a) {
    py::int_ v = py::reinterpret_steal<py::int_>(PyNumber_Index(a.ptr()));
    if (!v)
        throw py::error_already_set();
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // A value too big for long long sets overflow, and the text comes from Python's own str, so
    // 10**30 is quoted in full; 256 gives "256", -1 gives "-1" and 255 the empty string.
    return overflow || x < 0 || x > 255 ? py::str(v).cast<std::string>() : std::string();
}

/// Binding a gate: integers give a compact `Instr`, `Argument` values a high-level `Instruction`.
py::object call_gate(Gate16 gate, py::args args) {
    bool all_ints = true, all_arguments = true;
    std::string out_of_range;
    for (py::handle a : args) {
        bool qubit = is_int(a) && !PyFloat_Check(a.ptr());
        // An integer outside 0..255 is no qubit index, so the call has neither form.
        if (qubit) {
            if (std::string value = outside_qubit_range(a); !value.empty()) {
                qubit = false;
                if (out_of_range.empty())
                    out_of_range = " (integer " + value + " is out of range 0..255)";
            }
        }
        all_ints = all_ints && qubit;
        all_arguments = all_arguments && py::isinstance<Boxed<Argument>>(a);
    }
    uint32_t n = gate.nqargs();
    if (all_ints) {
        std::vector<uint8_t> qubits = to_u8_vec(args, "args");
        if (qubits.size() != n)
            fail("Number of arguments not match for gate " + gate.display_name());
        return box(Instr32(gate, QArgs16::from_slice(qubits)));
    }
    if (all_arguments) {
        // The first n arguments become qargs and the rest cargs, so a one-qubit gate called with
        // q[0], c[1] gets q[0] as its qubit and c[1] as a classical argument.
        if (args.size() < n)
            fail("Not enough qubit arguments for gate " + gate.display_name());
        Instruction ins{gate, {}, {}};
        size_t i = 0;
        for (py::handle a : args)
            (i++ < n ? ins.qargs : ins.cargs).push_back(to_value<Argument>(a, "args"));
        return box(std::move(ins));
    }
    // Reached by a mix of integers and `Argument` values, by other types, and by an integer
    // outside the range, which cleared `qubit` above.
    raise(PyExc_TypeError,
          "argument 'args': the arguments convert to neither qubit indices (integers 0..255) nor `Argument` values" +
              out_of_range);
}

}  // namespace

py::class_<Boxed<Gate16>> pybind_gate(py::module_ &m) { return make_class<Gate16>(m, "Gate", GATE_DOC); }

void pybind_gate_methods(py::module_ &, py::class_<Boxed<Gate16>> &cls) {
    def_init(cls, py::init([](py::object name, py::object params, py::object matrix) {
                // Converted in signature order, so the first bad argument is the one reported.
                std::string n = to_str(name, "name");
                std::vector<std::string> p = to_str_vec(params, "params");
                // When the table already has this matrix, the existing row is returned, and `name`
                // and `params` then read back that row's values.
                return Boxed<Gate16>(Gate16::create(std::move(n), std::move(p), to_matrix(matrix, "matrix")));
            }),
            py::arg("name"), py::arg("params"), py::arg("matrix"),
            Help{GATE_INIT_DOC});

    def_static_method(cls, "from_name",
        [](py::object name) -> py::object {
            auto g = Gate16::from_name(to_str(name, "name"));
            return g ? box(*g) : py::none();
        },
        py::arg("name"), Help{"Looks up a built-in gate by display name."});

    cls.def_property_readonly(
        "name", [](const Boxed<Gate16> &self) { return Shared(self)->name(); }, "Gate name.");
    cls.def_property_readonly(
        "params",
        [](const Boxed<Gate16> &self) {
            py::list out;
            for (const std::string &p : Shared(self)->params())
                out.append(py::str(p));
            return out;
        },
        "Symbolic parameter list.");
    cls.def_property_readonly(
        "params_f",
        [](const Boxed<Gate16> &self) {
            py::list out;
            // Texts are evaluated anew on each read: "pi/2" gives 1.5707963267948966. The first
            // text that fails raises ValueError, and the partly filled list is dropped.
            for (const std::string &text : Shared(self)->params()) {
                param::Numeric v = param::evaluate_with_pi(text);
                if (!v.ok())
                    raise(PyExc_ValueError, v.error().to_string());
                out.append(v.value());
            }
            return out;
        },
        "Numeric parameters evaluated with support for `pi` expressions.");
    cls.def_property_readonly(
        "matrix",
        [](const Boxed<Gate16> &self) {
            GateMatrix mat = Shared(self)->matrix();
            // A fresh array for each read, so writing to it in Python leaves the gate table
            // unchanged; numpy's default layout is row-major like mat.data, which allows one
            // linear copy.
            py::array_t<Complex> out({py::ssize_t(mat.rows), py::ssize_t(mat.cols)});
            std::copy(mat.data.begin(), mat.data.end(), out.mutable_data());
            return out;
        },
        "Dense unitary matrix.");
    cls.def_property_readonly(
        "nqargs", [](const Boxed<Gate16> &self) { return Shared(self)->nqargs(); },
        "Number of qubit arguments required by this gate.");
    cls.def_property_readonly(
        "has_exact_form", [](const Boxed<Gate16> &self) { return has_exact_form(*Shared(self)); },
        "Whether the matrix is, up to a global phase, a unitary over Z[1/√2, i] (sums of powers of e^{iπ/4} over a "
        "power of √2), as exact verification needs.");
    def_method(cls, "adjoint", [](const Boxed<Gate16> &self) { return box(Shared(self)->adjoint()); },
        Help{"Returns the adjoint (inverse) gate."});
    cls.def(
        "__call__", [](const Boxed<Gate16> &self, py::args args) { return call_gate(*Shared(self), args); },
        sig_doc("__call__($self, /, *args)",
                "Binds arguments and returns either compact `Instr` (integer qargs)\n"
                "or high-level `Instruction` (register-style args).")
            .c_str());
    cls.def("__str__", [](const Boxed<Gate16> &self) { return Shared(self)->display_name(); });
    def_eq_hash(cls, [](const Gate16 &g) {
        // The index is enough here because Gate16 compares by idx alone.
        SipHasher13 h;
        h.write_u16(g.idx);
        return h.finish();
    });
}

}  // namespace morvane::pyb
