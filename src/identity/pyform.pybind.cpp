#include "identity/pyform.pybind.hpp"

#include <array>
#include <string_view>
#include <unordered_map>

#include <pybind11/gil_safe_call_once.h>

namespace morvane::pyb {

namespace {

/// A new reference, or the pending Python exception.
py::object owned(PyObject *p) {
    if (!p)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

Py_ssize_t checked_size(Py_ssize_t n) {
    if (n < 0)
        throw py::error_already_set();
    return n;
}

// One lookup per process; the interpreter keeps collections.abc alive anyway.
PyObject *mapping_abc() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cls;
    return cls.call_once_and_store_result([] { return py::module_::import("collections.abc").attr("Mapping"); })
        .get_stored()
        .ptr();
}

PyObject *sequence_abc() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cls;
    return cls.call_once_and_store_result([] { return py::module_::import("collections.abc").attr("Sequence"); })
        .get_stored()
        .ptr();
}

bool is_instance(py::handle obj, PyObject *cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls);
    if (r < 0)
        throw py::error_already_set();
    return r == 1;
}

bool is_mapping(py::handle obj) { return PyDict_Check(obj.ptr()) || is_instance(obj, mapping_abc()); }

/// Lists and tuples (subclasses included) and registered sequences; str, bytes and range are sequences too.
bool is_sequence(py::handle obj) {
    return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()) || is_instance(obj, sequence_abc());
}

[[noreturn]] void unexpected_type(py::handle obj, const char *kind) {
    raise(PyExc_TypeError, "unexpected type: '" + type_name(obj) + "' object cannot be converted to '" + kind + "'");
}

/// The UTF-8 text of a str (subclasses read as their str value).
std::string utf8(py::handle s) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data)
        throw py::error_already_set();
    return std::string(data, size_t(size));
}

/// Walks a record of named fields: the mapping's keys() and values() lists and its length are read once, then each
/// known key's value goes to on_field(field index, value) in the mapping's order; unknown keys are skipped unread.
template <size_t N, class F>
void walk_record(py::handle obj, const std::array<const char *, N> &fields, F &&on_field) {
    if (!is_mapping(obj))
        unexpected_type(obj, "Mapping");
    py::object keys = owned(PyMapping_Keys(obj.ptr()));
    py::object values = owned(PyMapping_Values(obj.ptr()));
    const Py_ssize_t len = checked_size(PyMapping_Size(obj.ptr()));
    std::array<bool, N> seen{};
    for (Py_ssize_t i = 0; i < len; ++i) {
        // Strong references: the lists may be the mapping's own, which Python code run below could change.
        py::object key = py::reinterpret_borrow<py::object>(PyList_GetItem(keys.ptr(), i));
        if (!key)
            throw py::error_already_set();
        if (!PyUnicode_Check(key.ptr()))
            raise(PyExc_TypeError, "dict keys must have type str");
        const std::string name = utf8(key);
        size_t k = 0;
        while (k < N && name != fields[k])
            ++k;
        if (k < N && seen[k])
            raise(PyExc_Exception, "duplicate field `" + name + "`");
        py::object value = py::reinterpret_borrow<py::object>(PyList_GetItem(values.ptr(), i));
        if (!value)
            throw py::error_already_set();
        if (k == N)
            continue;
        seen[k] = true;
        on_field(k, value);
    }
    for (size_t k = 0; k < N; ++k)
        if (!seen[k])
            raise(PyExc_Exception, std::string("missing field `") + fields[k] + "`");
}

/// Hands each item of a sequence (or of a set or frozenset) to f, in order.
template <class F>
void walk_list(py::handle obj, F &&f) {
    if (is_sequence(obj)) {
        const Py_ssize_t len = checked_size(PyObject_Size(obj.ptr()));
        for (Py_ssize_t i = 0; i < len; ++i)
            f(owned(PySequence_GetItem(obj.ptr(), i)));
        return;
    }
    if (!PyAnySet_Check(obj.ptr()))
        unexpected_type(obj, "Sequence");
    py::object it = owned(PyObject_GetIter(obj.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr()))
        f(py::reinterpret_steal<py::object>(item));
    if (PyErr_Occurred())
        throw py::error_already_set();
}

/// Hands the two items of a sequence of length exactly 2 to first and second, each fetched just before its use.
template <class F, class G>
void walk_pair(py::handle obj, F &&first, G &&second) {
    if (!is_sequence(obj))
        unexpected_type(obj, "Sequence");
    const Py_ssize_t len = checked_size(PyObject_Size(obj.ptr()));
    if (len != 2)
        raise(PyExc_ValueError, "expected sequence of length 2, got " + std::to_string(len));
    first(owned(PySequence_GetItem(obj.ptr(), 0)));
    second(owned(PySequence_GetItem(obj.ptr(), 1)));
}

/// Gate lookups by display text for one decoding: forms repeat a few gates many times, and each table lookup
/// scans the table.
class GateNames {
  public:
    Gate16 operator()(py::handle obj) {
        if (!PyUnicode_Check(obj.ptr()))
            unexpected_type(obj, "str");
        std::string text = utf8(obj);
        if (auto it = known_.find(text); it != known_.end())
            return it->second;
        std::optional<Gate16> g = Gate16::from_name(text);
        if (!g)
            fail("Failed to deserialize Gate16 from " + text);
        known_.emplace(std::move(text), *g);
        return *g;
    }

  private:
    std::unordered_map<std::string, Gate16> known_;
};

constexpr const char *ARG = "obj";

Instr32 instr_from_python(py::handle obj, GateNames &gates) {
    Gate16 gate;
    QArgs16 qargs;
    walk_pair(
        obj, [&](py::handle g) { gate = gates(g); },
        [&](py::handle pair) {
            walk_pair(
                pair, [&](py::handle q) { qargs.q0 = to_u8(q, ARG); }, [&](py::handle q) { qargs.q1 = to_u8(q, ARG); });
        });
    return Instr32(gate, qargs);
}

Permut32 perm_from_python(py::handle obj) {
    Permut32 p;
    walk_record(obj, std::array<const char *, 1>{"raw"},
                [&](size_t, py::handle value) { p = Permut32(to_u32(value, ARG)); });
    return p;
}

}  // namespace

py::dict circ_to_python(const Circ &c) {
    std::unordered_map<uint16_t, py::str> names;
    py::list instrs(c.instrs.size());
    for (size_t i = 0; i < c.instrs.size(); ++i) {
        const Instr32 in = c.instrs[i];
        auto it = names.find(in.gate().idx);
        if (it == names.end())
            it = names.emplace(in.gate().idx, py::str(in.gate().display_name())).first;
        instrs[i] = py::make_tuple(it->second, py::make_tuple(in.qargs().q0, in.qargs().q1));
    }
    py::dict perm;
    perm["raw"] = py::int_(c.perm.raw);
    py::dict out;
    out["instrs"] = std::move(instrs);
    out["perm"] = std::move(perm);
    return out;
}

Circ circ_from_python(py::handle obj) {
    Circ c;
    GateNames gates;
    walk_record(obj, std::array<const char *, 2>{"instrs", "perm"}, [&](size_t field, py::handle value) {
        if (field == 1) {
            c.perm = perm_from_python(value);
            return;
        }
        std::vector<Instr32> instrs;
        walk_list(value, [&](py::handle item) { instrs.push_back(instr_from_python(item, gates)); });
        c.instrs = std::move(instrs);
    });
    return c;
}

}  // namespace morvane::pyb
