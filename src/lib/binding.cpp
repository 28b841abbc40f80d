/*
 * Converts between Python objects and C++ values, reports failures as Python exceptions and gives
 * bound classes signatures that Python can inspect. The converters check an object's type, then
 * its range, and report a bad one through arg_type_error or arg_overflow_error, which put the
 * argument's name in the message and throw; sequences go item by item through to_vec. Docstrings
 * come from sig_doc, and finish_class looks for their separator when it swaps pybind11 methods for
 * native descriptors. Those descriptors lean on process-wide tables of targets, definitions and
 * strings, which only grow. The code calls the Python C API throughout, so callers must hold the
 * GIL.
 */
#include "lib/binding.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <cstring>
#include <deque>
#include <utility>

#include "state/exact.hpp"

namespace morvane::pyb {

// The order matters: error_already_set takes over the Python error that is pending when it is
// constructed, so the error has to be set before the throw.
void raise(PyObject *exc_type, const std::string &message) {
    PyErr_SetString(exc_type, message.c_str());
    throw py::error_already_set();
}

void raise_no_value() {
    raise(PyExc_TypeError, "the object holds no value: it was created by __new__ without __init__");
}

// Leaves the error pending and returns normally, so the exception translator can use it as well as
// raise_postcard_error, which adds the throw.
void set_postcard_error(const PostcardError &e) {
    bool os = e.kind() == PostcardErrorKind::Create || e.kind() == PostcardErrorKind::Open;
    PyErr_SetString(os ? PyExc_OSError : PyExc_ValueError, e.what());
}

void raise_postcard_error(const PostcardError &e) {
    set_postcard_error(e);
    throw py::error_already_set();
}

void register_postcard_errors() {
    // Exception types without a catch clause here leave the lambda again, and pybind11 then offers
    // them to the next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const PostcardError &e) {
            set_postcard_error(e);
        } catch (const InvalidValue &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });
}

void register_exact_errors() {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const NoExactForm &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const ExactOverflow &e) {
            PyErr_SetString(PyExc_OverflowError, e.what());
        }
    });
}

void arg_type_error(const char *name, const std::string &what) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': " + what);
}

void arg_overflow_error(const char *name, const std::string &what) {
    raise(PyExc_OverflowError, std::string("argument '") + name + "': " + what);
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

bool is_int(py::handle obj) { return PyLong_Check(obj.ptr()) || PyIndex_Check(obj.ptr()); }

namespace {

/// The integer value of obj as an exact Python int (via __index__), or a TypeError naming the argument. An int
/// subclass is copied, so that comparing and printing the value run no Python code.
py::int_ as_pyint(py::handle obj, const char *name) {
    if (PyLong_CheckExact(obj.ptr()))
        return py::reinterpret_borrow<py::int_>(obj);
    // Float subclasses are refused even if they define __index__, so a float is never accepted as
    // an integer.
    if (!PyIndex_Check(obj.ptr()) || PyFloat_Check(obj.ptr()))
        arg_type_error(name, "expected an integer, got '" + type_name(obj) + "'");
    PyObject *idx = PyNumber_Index(obj.ptr());
    if (!idx)
        throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(idx);
}

/// "integer <v>", or just "integer" when v has more digits than Python prints.
std::string integer_text(const py::int_ &v) {
    // Python limits how many digits it converts to text, so this can fail for a huge integer. The
    // failure is cleared because the caller is about to raise its own range error.
    PyObject *text = PyObject_Str(v.ptr());
    if (!text) {
        PyErr_Clear();
        return "integer";
    }
    return "integer " + py::reinterpret_steal<py::str>(text).cast<std::string>();
}

}  // namespace

int64_t to_int(py::handle obj, const char *name, int64_t min, int64_t max) {
    py::int_ v = as_pyint(obj, name);
    int overflow = 0;
    // The result -1 is ambiguous: it can be the value itself, an overflow or an error. Overflow is
    // reported through the flag without a Python exception, so the two cases are tested separately
    // below.
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred())
        throw py::error_already_set();
    // With min 0 and max 7, the value 9 gives "integer 9 is out of range 0..7". A value beyond 64
    // bits gets the same message, since the text comes from the Python integer and not from x.
    if (overflow || x < min || x > max)
        arg_overflow_error(name,
                           integer_text(v) + " is out of range " + std::to_string(min) + ".." + std::to_string(max));
    return x;
}

uint64_t to_uint(py::handle obj, const char *name, uint64_t max) {
    py::int_ v = as_pyint(obj, name);
    // Does not return, because arg_overflow_error throws; the code after each call relies on that.
    auto out_of_range = [&] {
        arg_overflow_error(name, integer_text(v) + " is out of range 0.." + std::to_string(max));
    };
    if (PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT) == 1)
        out_of_range();
    unsigned long long x = PyLong_AsUnsignedLongLong(v.ptr());
    // All bits set is both the error result and the valid value 2^64-1, so only a pending
    // exception tells them apart. For 2^64 Python's own error is cleared and replaced by one that
    // names the argument.
    if (x == (unsigned long long)-1 && PyErr_Occurred()) {
        PyErr_Clear();
        out_of_range();
    }
    if (x > max)
        out_of_range();
    return x;
}

std::optional<uint64_t> to_seed(py::handle obj, const char *name) {
    if (obj.is_none())
        return std::nullopt;
    return to_u64(obj, name);
}

bool to_bool(py::handle obj, const char *name) {
    // Strict on purpose of type: 0, 1 and None are refused instead of being judged by truthiness.
    if (!PyBool_Check(obj.ptr()))
        arg_type_error(name, "expected a bool, got '" + type_name(obj) + "'");
    return obj.ptr() == Py_True;
}

double to_f64(py::handle obj, const char *name) {
    // An object that merely offers __float__ is refused; it must be a float, a float subclass or
    // something usable as an integer.
    if (!PyFloat_Check(obj.ptr()) && !is_int(obj))
        arg_type_error(name, "expected a float, got '" + type_name(obj) + "'");
    double d = PyFloat_AsDouble(obj.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        // Only a too large integer is ours to report; an exception of the value's own `__float__` or `__index__`
        // goes through as it is.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();
        PyErr_Clear();
        arg_overflow_error(name, "integer is too large to convert to float");
    }
    return d;
}

std::string to_str(py::handle obj, const char *name) {
    if (!PyUnicode_Check(obj.ptr()))
        arg_type_error(name, "expected a str, got '" + type_name(obj) + "'");
    Py_ssize_t size = 0;
    // Fails for a str with lone surrogates. The returned buffer belongs to the str object, so the
    // result is copied, and by size, which keeps embedded null characters.
    const char *data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        arg_type_error(name, "the str cannot be encoded as UTF-8");
    }
    return std::string(data, size_t(size));
}

std::string to_path(py::handle obj, const char *name) {
    if (PyUnicode_Check(obj.ptr()))
        return to_str(obj, name);
    // Tested first so that an unsuitable type gets an error naming the argument, while an
    // exception raised inside __fspath__ itself passes through unchanged.
    if (!PyObject_HasAttrString(obj.ptr(), "__fspath__"))
        arg_type_error(name, "expected a str or an os.PathLike, got '" + type_name(obj) + "'");
    py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
    if (!path)
        throw py::error_already_set();
    if (PyBytes_Check(path.ptr())) {
        PyObject *decoded = PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path.ptr()));
        if (!decoded)
            throw py::error_already_set();
        path = py::reinterpret_steal<py::object>(decoded);
    }
    return to_str(path, name);
}

std::complex<double> to_complex(py::handle obj, const char *name) {
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()))
        arg_type_error(name, "expected a complex number, got '" + type_name(obj) + "'");
    Py_complex c = PyComplex_AsCComplex(obj.ptr());
    // As -1.0 is also a valid real part, the pending exception decides. Unlike to_f64, this
    // replaces whatever exception the conversion raised with a TypeError.
    if (c.real == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        arg_type_error(name, "expected a complex number, got '" + type_name(obj) + "'");
    }
    return {c.real, c.imag};
}

std::vector<double> to_f64_vec(py::handle obj, const char *name) {
    if (py::isinstance<py::array>(obj)) {
        py::array a = py::reinterpret_borrow<py::array>(obj);
        char kind = a.dtype().kind();
        // Object arrays skip the bulk path and are converted item by item through to_vec, so each
        // element gets the checks of to_f64.
        if (kind != 'O') {
            if (a.ndim() != 1 || (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f'))
                arg_type_error(name, "expected a one-dimensional array of real numbers, got " +
                                         py::str(a.dtype()).cast<std::string>() + " with " + std::to_string(a.ndim()) +
                                         " dimension(s)");
            // Yields contiguous doubles whatever the source's stride or real dtype, so the pointer
            // range below is valid; an integer array 1, 2 becomes 1.0, 2.0.
            auto d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
            if (!d)
                throw py::error_already_set();
            return std::vector<double>(d.data(), d.data() + d.size());
        }
    }
    return to_vec(obj, name, to_f64);
}

BufferArg::BufferArg(py::handle obj, const char *name) : name_(name) {
    // Success takes a hold on the exporter's memory that the destructor releases. On failure the
    // constructor throws, so the destructor does not run and there is nothing to release.
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        view_ = Py_buffer{};
        arg_type_error(name, "expected a bytes-like object, got " + type_name(obj));
    }
}

void BufferArg::check_items(size_t width, int ndim) const {
    // The struct-module code of an unsigned integer, with an optional byte-order prefix.
    const std::string format = view_.format ? view_.format : "B";
    const char code = format.empty() ? 'B' : format.back();
    const bool prefix_ok = format.size() == 1 || (format.size() == 2 && std::strchr("@=<", format[0]));
    // The width is judged by itemsize because the size of code L depends on the platform. For a
    // width of 4, "<I" with 4-byte items passes, while ">I" fails on its prefix and "<i" on its
    // code.
    if (!prefix_ok || !std::strchr("BHILQ", code) || size_t(view_.itemsize) != width || view_.ndim != ndim)
        arg_type_error(name_, "expected a contiguous " + std::to_string(ndim) + "-dimensional array of unsigned " +
                                  std::to_string(8 * width) + "-bit integers");
}

std::vector<uint8_t> to_u8_vec(py::handle obj, const char *name) { return to_vec(obj, name, to_u8); }

std::vector<std::string> to_str_vec(py::handle obj, const char *name) { return to_vec(obj, name, to_str); }

Permut32 to_perm(py::handle obj, const char *name) {
    // Items outside 0..255 fail here with the argument's name; whether the values form a
    // permutation is left to Permut32::from_iter.
    std::vector<uint8_t> bytes = to_u8_vec(obj, name);
    std::vector<uint32_t> values(bytes.begin(), bytes.end());
    return Permut32::from_iter(values);
}

py::tuple perm_to_tuple(Permut32 p) {
    uint32_t n = p.len();
    py::tuple t(n);
    for (uint32_t i = 0; i < n; ++i)
        t[i] = py::int_(p.get(i));
    return t;
}

std::string sig_doc(const char *signature, const char *description) {
    return std::string(signature) + "\n--\n\n" + description;
}

namespace {

// A method descriptor calls a C function with no closure, so each converted method gets its own trampoline that
// forwards to the bound function stored in its slot.
constexpr size_t MAX_METHODS = 512;
std::array<PyObject *, MAX_METHODS> METHOD_TARGETS{};
size_t method_count = 0;

// Puts self in front of the arguments, as the bound function expects it first. Keyword values
// follow the positional ones in args, with their names in kwnames. For obj.f(1, b=2), nargs is 1
// and total is 2, so buf holds self, 1, 2 and the call announces 2 positional arguments.
PyObject *forward_method(PyObject *target, PyObject *self, PyObject *const *args, Py_ssize_t nargsf,
                         PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    std::vector<PyObject *> buf(size_t(total) + 1);
    buf[0] = self;
    if (total)
        std::memcpy(buf.data() + 1, args, sizeof(PyObject *) * size_t(total));
    return PyObject_Vectorcall(target, buf.data(), size_t(nargs) + 1, kwnames);
}

template <size_t I>
PyObject *trampoline(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return forward_method(METHOD_TARGETS[I], self, args, nargsf, kwnames);
}

template <size_t... I>
constexpr std::array<PyCFunction, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
    // PyCFunction is only the storage type here; the flags set in finish_class make CPython call
    // the function with its real four parameters.
    return {reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trampoline<I>))...};
}

const std::array<PyCFunction, MAX_METHODS> TRAMPOLINES = make_trampolines(std::make_index_sequence<MAX_METHODS>());

// Descriptors keep pointers to these definitions and to the characters of these strings. A deque
// leaves existing elements in place when it grows at the end; a vector would move them and leave
// the pointers dangling.
std::deque<PyMethodDef> METHOD_DEFS;
std::deque<std::string> METHOD_STRINGS;

}  // namespace

void finish_class(py::handle cls) {
    // The class's __dict__ is a read-only proxy, so this makes a separate dict, and methods are
    // gathered before any is replaced.
    py::dict dict(cls.attr("__dict__"));
    std::vector<std::pair<std::string, py::object>> methods;
    for (auto [key, value] : dict) {
        if (!PyInstanceMethod_Check(value.ptr()))
            continue;
        py::object func = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(value.ptr()));
        if (!PyCFunction_Check(func.ptr()))
            continue;
        const char *doc = reinterpret_cast<PyCFunctionObject *>(func.ptr())->m_ml->ml_doc;
        // Only docstrings with sig_doc's separator qualify, so special methods that def_eq and
        // def_order register without one keep pybind11's callable.
        if (!doc || !std::strstr(doc, "\n--\n\n"))
            continue;
        methods.emplace_back(key.cast<std::string>(), func);
    }
    for (auto &[name, func] : methods) {
        if (method_count == MAX_METHODS)
            throw std::runtime_error("too many native methods for the method trampolines");
        size_t slot = method_count++;
        const std::string &stored_name = METHOD_STRINGS.emplace_back(name);
        const std::string &stored_doc =
            METHOD_STRINGS.emplace_back(reinterpret_cast<PyCFunctionObject *>(func.ptr())->m_ml->ml_doc);
        // The slot keeps this reference for good. It is needed because the assignment at the end
        // of the loop drops the class's own reference to the function the trampoline calls.
        METHOD_TARGETS[slot] = func.release().ptr();
        PyMethodDef &def = METHOD_DEFS.emplace_back();
        def.ml_name = stored_name.c_str();
        def.ml_meth = TRAMPOLINES[slot];
        def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        def.ml_doc = stored_doc.c_str();
        PyObject *descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &def);
        if (!descr)
            throw py::error_already_set();
        cls.attr(name.c_str()) = py::reinterpret_steal<py::object>(descr);
    }
}

void def_settable(py::handle cls, const char *name, py::cpp_function getter, py::cpp_function setter, const char *doc) {
    py::cpp_function deleter([](py::handle) { raise(PyExc_AttributeError, "can't delete attribute"); },
                             py::is_method(cls));
    py::object property = py::module_::import("builtins").attr("property");
    cls.attr(name) = property(getter, setter, deleter, doc);
}

namespace detail {

void append_parameter(std::string &out, const py::arg &a) {
    // An empty string marks the first parameter: appending a and then b with default None gives
    // "a", then "a, b=None".
    if (!out.empty())
        out += ", ";
    out += a.name;
}

void append_parameter(std::string &out, const py::arg_v &a) {
    // The cast selects the overload for plain arguments, which adds the separator and name;
    // without it this function would call itself endlessly.
    append_parameter(out, static_cast<const py::arg &>(a));
    out += "=";
    out += a.descr ? std::string(a.descr) : py::repr(a.value).cast<std::string>();
}

void set_class_signature(py::handle cls, const std::string &params) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    const std::string name = py::str(cls.attr("__name__"));
    // Built from the current tp_doc before that is freed. Each call puts another signature in
    // front, so a class should get only one.
    const std::string doc = sig_doc((name + "(" + params + ")").c_str(), type->tp_doc ? type->tp_doc : "");
    // A heap type owns its tp_doc, allocated with PyObject_Malloc and freed with the type.
    auto *copy = static_cast<char *>(PyObject_Malloc(doc.size() + 1));
    if (!copy)
        throw std::bad_alloc();
    std::memcpy(copy, doc.c_str(), doc.size() + 1);
    PyObject_Free(const_cast<char *>(type->tp_doc));
    type->tp_doc = copy;
    // Writing tp_doc directly bypasses attribute assignment, so Python must be told to drop its
    // cached lookups for the type.
    PyType_Modified(type);
}

}  // namespace detail

}  // namespace morvane::pyb
