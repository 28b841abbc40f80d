#pragma once

// The plain-Python form of a circuit, for callers that store or send identities with a general-purpose serializer:
//
//     {"instrs": [("cx", (0, 1)), ("h", (3, 255))], "perm": {"raw": 33554440}}
//
// Gates are named by their display text, qubit pairs keep 255 for an absent slot, and the permutation is its packed
// word. Binding code: only *.pybind.cpp files include this header.

#include "circ/circuit.hpp"
#include "lib/binding.hpp"

namespace morvane::pyb {

/// A fresh dict {"instrs": [(gate text, (q0, q1)), ...], "perm": {"raw": word}}, keys inserted in that order.
py::dict circ_to_python(const Circ &c);

/// Decodes a circuit from its plain-Python form, taking gates, qubits and the permutation word as given. Records
/// may be any mapping, lists and pairs any sequence (the instruction list also a set); the first failure ends the
/// decoding with TypeError, ValueError, OverflowError, Exception or InternalFailure (unknown gate text), and
/// exceptions of Python code run along the way propagate unchanged.
Circ circ_from_python(py::handle obj);

}  // namespace morvane::pyb
