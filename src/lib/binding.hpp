#pragma once

// The Python boundary shared by every class: boxed values with a borrow flag, argument conversion that names the
// argument, and docstrings in CPython's text-signature convention. Core code never includes this header.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <optional>
#include <span>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "groups/permutation.hpp"
#include "utils/failure.hpp"
#include "utils/postcard.hpp"

namespace morvane::pyb {

namespace py = pybind11;

[[noreturn]] void raise(PyObject *exc_type, const std::string &message);

/// Sets the Python error of a failed save or load: IOError (OSError) for Create/Open, ValueError for Write/Read,
/// with e.what() as the message.
void set_postcard_error(const PostcardError &e);
/// Raises the Python exception of a failed save or load (see set_postcard_error).
[[noreturn]] void raise_postcard_error(const PostcardError &e);
/// Registers the translator that turns a PostcardError escaping any binding into its Python exception, so
/// `dump_postcard`/`from_postcard` bindings just call `morvane::dump_postcard`/`from_postcard`, and an InvalidValue
/// into ValueError with its message. Call once, at init.
void register_postcard_errors();

/// Registers the translator of exact arithmetic's failures (state/exact.hpp): a gate without exact form raises
/// ValueError, an overflowing coefficient OverflowError, each with the failure's message. Call once, at init.
void register_exact_errors();

/// TypeError for an object whose value was never constructed (made by `cls.__new__(cls)` without `__init__`).
[[noreturn]] void raise_no_value();

/// One native value owned by a Python object, with the borrow flag of re-entrant calls:
/// 0 free, > 0 shared borrows, -1 held exclusively.
template <class T>
struct Boxed {
    static constexpr uint32_t LIVE = 0x6c697665;

    T value;
    mutable int32_t borrow = 0;
    /// LIVE once a value is constructed. `cls.__new__(cls)` without `__init__` leaves the storage allocated but not
    /// constructed; operator new zeroes it, so such an object is told apart instead of read.
    uint32_t live = LIVE;

    Boxed() = default;
    explicit Boxed(T v) : value(std::move(v)) {}

    static void *operator new(size_t size) { return std::memset(::operator new(size), 0, size); }
    static void operator delete(void *p) { ::operator delete(p); }
};

template <class T>
class Shared {
  public:
    explicit Shared(const Boxed<T> &b) : b_(b) {
        if (b_.live != Boxed<T>::LIVE)
            raise_no_value();
        if (b_.borrow < 0)
            raise(PyExc_RuntimeError, "Already mutably borrowed");
        ++b_.borrow;
    }
    ~Shared() { --b_.borrow; }
    Shared(const Shared &) = delete;
    const T &operator*() const { return b_.value; }
    const T *operator->() const { return &b_.value; }

  private:
    const Boxed<T> &b_;
};

template <class T>
class Exclusive {
  public:
    explicit Exclusive(Boxed<T> &b) : b_(b) {
        if (b_.live != Boxed<T>::LIVE)
            raise_no_value();
        if (b_.borrow != 0)
            raise(PyExc_RuntimeError, "Already borrowed");
        b_.borrow = -1;
    }
    ~Exclusive() { b_.borrow = 0; }
    Exclusive(const Exclusive &) = delete;
    T &operator*() const { return b_.value; }
    T *operator->() const { return &b_.value; }

  private:
    Boxed<T> &b_;
};

// ---- argument conversion -------------------------------------------------------------------------------------

/// TypeError "argument '<name>': <what>".
[[noreturn]] void arg_type_error(const char *name, const std::string &what);
/// OverflowError "argument '<name>': <what>".
[[noreturn]] void arg_overflow_error(const char *name, const std::string &what);
/// The Python type name of obj, for messages.
std::string type_name(py::handle obj);

bool is_int(py::handle obj);
/// An integer in min..max; TypeError for non-integers, OverflowError outside the range.
int64_t to_int(py::handle obj, const char *name, int64_t min, int64_t max);
uint64_t to_uint(py::handle obj, const char *name, uint64_t max);
inline uint8_t to_u8(py::handle obj, const char *name) { return uint8_t(to_uint(obj, name, 0xff)); }
inline uint32_t to_u32(py::handle obj, const char *name) { return uint32_t(to_uint(obj, name, 0xffffffffu)); }
inline uint64_t to_u64(py::handle obj, const char *name) { return to_uint(obj, name, UINT64_MAX); }
inline size_t to_usize(py::handle obj, const char *name) { return size_t(to_uint(obj, name, SIZE_MAX)); }
bool to_bool(py::handle obj, const char *name);
/// A random seed: None (fresh operating-system entropy) or an integer in 0..2^64-1.
std::optional<uint64_t> to_seed(py::handle obj, const char *name = "seed");
double to_f64(py::handle obj, const char *name);
std::string to_str(py::handle obj, const char *name);
/// A file path: a str or an os.PathLike (pathlib.Path, ...) whose path is a str or bytes.
std::string to_path(py::handle obj, const char *name);
/// Anything Python converts to complex (complex, float, int, objects with __complex__ or __float__).
std::complex<double> to_complex(py::handle obj, const char *name);

/// The buffer of a bytes-like argument (bytes, bytearray, memoryview, a C-contiguous array), held while this lives.
/// TypeError naming the argument for anything else.
class BufferArg {
  public:
    BufferArg(py::handle obj, const char *name);
    ~BufferArg() { PyBuffer_Release(&view_); }
    BufferArg(const BufferArg &) = delete;
    BufferArg &operator=(const BufferArg &) = delete;

    std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t *>(view_.buf), size_t(view_.len)}; }
    /// The items as unsigned integers of T's width: the buffer must hold such integers in `ndim` dimensions
    /// (TypeError naming the argument otherwise).
    template <class T>
    std::span<const T> items(int ndim) const {
        check_items(sizeof(T), ndim);
        return {static_cast<const T *>(view_.buf), size_t(view_.len) / sizeof(T)};
    }
    /// The length of dimension d.
    size_t shape(int d) const { return size_t(view_.shape[d]); }

  private:
    void check_items(size_t width, int ndim) const;
    Py_buffer view_{};
    const char *name_;
};

/// The items of a sequence (never a str or bytes), each converted by conv(item, name).
template <class F>
auto to_vec(py::handle obj, const char *name, F &&conv) {
    using T = decltype(conv(std::declval<py::handle>(), name));
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()) ||
        !PySequence_Check(obj.ptr()))
        arg_type_error(name, "expected a sequence, got '" + type_name(obj) + "'");
    // Every item is held by a strong reference while it is converted: a custom sequence makes its items on demand,
    // and a conversion that runs Python code (`__index__`, `__float__`) may drop the other items of a list. A list
    // is therefore read from a snapshot.
    std::vector<T> out;
    if (PyList_CheckExact(obj.ptr()) || PyTuple_CheckExact(obj.ptr())) {
        py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(obj.ptr()));
        if (!items)
            throw py::error_already_set();
        out.reserve(items.size());
        for (py::handle item : items)
            out.push_back(conv(item, name));
        return out;
    }
    const Py_ssize_t len = PySequence_Size(obj.ptr());
    if (len < 0)
        throw py::error_already_set();
    for (Py_ssize_t i = 0; i < len; ++i) {
        PyObject *item = PySequence_GetItem(obj.ptr(), i);
        if (!item)
            throw py::error_already_set();
        out.push_back(conv(py::reinterpret_steal<py::object>(item), name));
    }
    return out;
}

std::vector<uint8_t> to_u8_vec(py::handle obj, const char *name);
std::vector<std::string> to_str_vec(py::handle obj, const char *name);
/// A sequence of floats or integers, or a one-dimensional NumPy array of a real (bool, integer, float) dtype.
std::vector<double> to_f64_vec(py::handle obj, const char *name);
/// A sequence of integers 0..255, validated as a permutation (values below 8, distinct).
Permut32 to_perm(py::handle obj, const char *name);

/// The boxed value of one of our classes (subclasses included); TypeError naming the argument otherwise.
template <class T>
Boxed<T> &to_boxed(py::handle obj, const char *name) {
    if (!py::isinstance<Boxed<T>>(obj)) {
        std::string want = py::type::of<Boxed<T>>().attr("__name__").template cast<std::string>();
        arg_type_error(name, "expected " + want + ", got '" + type_name(obj) + "'");
    }
    return obj.cast<Boxed<T> &>();
}

/// A copy of the value of one of our classes.
template <class T>
T to_value(py::handle obj, const char *name) {
    return *Shared<T>(to_boxed<T>(obj, name));
}

// ---- results -------------------------------------------------------------------------------------------------

template <class T>
py::object box(T value) {
    return py::cast(Boxed<T>(std::move(value)));
}
py::tuple perm_to_tuple(Permut32 p);

/// A Python list of boxed values, one per element; the elements of an rvalue container are moved.
template <class Container>
py::list box_list(Container &&values) {
    py::list out;
    for (auto &value : values) {
        if constexpr (std::is_rvalue_reference_v<Container &&>)
            out.append(box(std::move(value)));
        else
            out.append(box(value));
    }
    return out;
}
/// A 64-bit hash as a Python hash value (-1 is reserved by CPython).
inline int64_t py_hash(uint64_t h) { return int64_t(h) == -1 ? -2 : int64_t(h); }
inline py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// ---- docstrings and special methods ---------------------------------------------------------------------------

/// "sig\n--\n\ndescription": CPython derives __text_signature__ and __doc__ from it.
std::string sig_doc(const char *signature, const char *description);

/// Creates a class with its description; def_init puts the constructor's text signature in front of it.
template <class T>
py::class_<Boxed<T>> make_class(py::module_ &m, const char *name, const char *description) {
    py::class_<Boxed<T>> cls(m, name, description);
    cls.attr("__doc__") = py::str(description);
    cls.attr("__module__") = py::str("morvane");
    return cls;
}

/// `==`/`!=` by value; other classes get NotImplemented. Without a hash the class is unhashable.
template <class T>
void def_eq(py::class_<Boxed<T>> &cls) {
    cls.def("__eq__", [](const Boxed<T> &a, py::object b) -> py::object {
        if (!py::isinstance<Boxed<T>>(b))
            return not_implemented();
        return py::bool_(*Shared<T>(a) == *Shared<T>(b.cast<const Boxed<T> &>()));
    });
    cls.def("__ne__", [](const Boxed<T> &a, py::object b) -> py::object {
        if (!py::isinstance<Boxed<T>>(b))
            return not_implemented();
        return py::bool_(!(*Shared<T>(a) == *Shared<T>(b.cast<const Boxed<T> &>())));
    });
    cls.attr("__hash__") = py::none();
}

/// `==`/`!=` by value and `hash()` by a caller-provided 64-bit hash; other classes get NotImplemented.
template <class T, class H>
void def_eq_hash(py::class_<Boxed<T>> &cls, H &&hash) {
    def_eq(cls);
    cls.def("__hash__", [hash](const Boxed<T> &a) { return py_hash(hash(*Shared<T>(a))); });
}

/// `<`, `<=`, `>`, `>=` by the value's own order; NotImplemented for other classes.
template <class T>
void def_order(py::class_<Boxed<T>> &cls) {
    auto def_cmp = [&](const char *name, auto pred) {
        cls.def(name, [pred](const Boxed<T> &a, py::object b) -> py::object {
            if (!py::isinstance<Boxed<T>>(b))
                return not_implemented();
            return py::bool_(pred(*Shared<T>(a), *Shared<T>(b.cast<const Boxed<T> &>())));
        });
    };
    def_cmp("__lt__", [](const T &x, const T &y) { return x < y; });
    def_cmp("__le__", [](const T &x, const T &y) { return x <= y; });
    def_cmp("__gt__", [](const T &x, const T &y) { return x > y; });
    def_cmp("__ge__", [](const T &x, const T &y) { return x >= y; });
}

/// Turns the class's methods into native method descriptors that carry their docstrings' text signatures, so
/// that `__text_signature__` and `inspect.signature` read like those of a built-in type. Call after the methods.
void finish_class(py::handle cls);

/// A settable attribute whose deletion raises AttributeError "can't delete attribute".
void def_settable(py::handle cls, const char *name, py::cpp_function getter, py::cpp_function setter, const char *doc);

// ---- method registration -------------------------------------------------------------------------------------

/// The help text of a method or constructor: passed among its py::arg arguments to def_method, def_static_method or
/// def_init, which prefix it with the text signature built from those arguments.
struct Help {
    const char *text;
};

namespace detail {
void append_parameter(std::string &out, const py::arg &a);
/// "name=<default>": the default is the argument's description when it has one, else the repr of its value.
void append_parameter(std::string &out, const py::arg_v &a);
inline void append_parameter(std::string &, const Help &) {}
inline const char *help_text(const char *, const Help &h) { return h.text; }
template <class Other>
const char *help_text(const char *found, const Other &) {
    return found;
}
/// "prefix, a, b=None)\n--\n\n<help>": the docstring of a method in CPython's text-signature convention.
template <class... Extra>
std::string signed_doc(std::string prefix, const Extra &...extra) {
    std::string params;
    (append_parameter(params, extra), ...);
    if (!params.empty())
        prefix += prefix.back() == '(' ? params : ", " + params;
    const char *help = nullptr;
    ((help = help_text(help, extra)), ...);
    return sig_doc((prefix + ")").c_str(), help ? help : "");
}
/// Gives the class the text signature "Name(<params>)" in front of its description.
void set_class_signature(py::handle cls, const std::string &params);
}  // namespace detail

/// cls.def(name, f, args...) with the docstring "name($self, a, b=None)\n--\n\n<help>", from the py::arg
/// arguments and the one Help among `extra`.
template <class Cls, class F, class... Extra>
Cls &def_method(Cls &cls, const char *name, F &&f, const Extra &...extra) {
    return cls.def(name, std::forward<F>(f), extra...,
                   detail::signed_doc(std::string(name) + "($self", extra...).c_str());
}

/// def_method for a static method: "name(a, b)".
template <class Cls, class F, class... Extra>
Cls &def_static_method(Cls &cls, const char *name, F &&f, const Extra &...extra) {
    return cls.def_static(name, std::forward<F>(f), extra..., detail::signed_doc(std::string(name) + "(", extra...).c_str());
}

/// The constructor: "__init__($self, a, b)" for the method, and "Name(a, b)" in front of the class's description.
template <class Cls, class Init, class... Extra>
Cls &def_init(Cls &cls, Init &&init, const Extra &...extra) {
    std::string params;
    (detail::append_parameter(params, extra), ...);
    detail::set_class_signature(cls, params);
    return cls.def(std::forward<Init>(init), extra..., detail::signed_doc("__init__($self", extra...).c_str());
}

}  // namespace morvane::pyb

namespace pybind11::detail {
/// Help is read by the registration helpers above; pybind11 itself has nothing to do with it.
template <>
struct process_attribute<morvane::pyb::Help> : process_attribute_default<morvane::pyb::Help> {};
}  // namespace pybind11::detail
