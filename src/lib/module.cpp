// Registration of every Python class, in two phases: first all class objects in module order, then their methods,
// so that any class can name any other in its methods. This is the one file that includes every registration header.

#include <pybind11/options.h>

#include "circ/circuit.pybind.hpp"
#include "circ/gate.pybind.hpp"
#include "circ/instr.pybind.hpp"
#include "identity/eccprove.pybind.hpp"
#include "identity/idcircuit.pybind.hpp"
#include "identity/proof.pybind.hpp"
#include "lib/python_progress.hpp"
#include "opt/optimizer.pybind.hpp"
#include "search/ecc.pybind.hpp"
#include "search/evaluator.pybind.hpp"
#include "search/raw_eccs.pybind.hpp"
#include "state/state_vec.pybind.hpp"

namespace py = pybind11;
using namespace morvane::pyb;

// Runs when Python first imports the module; a std::exception that escapes makes the import fail
// with ImportError. A new class needs an entry in three places here: its creation, its methods
// call and the list passed to finish_class.
PYBIND11_MODULE(morvane, m) {
    // Destroying this object restores the previous settings, so it must stay in scope until the
    // last method is defined; otherwise later docstrings would again get pybind11's generated
    // signature lines.
    py::options options;
    options.disable_function_signatures();

    m.doc() = "Extension-module entry point of morvane: registers the native classes that the thin wrapper package "
              "`python/morvane/__init__` re-exports and wraps.";

    // Besides creating the Python type, this installs a translator that turns a C++
    // InternalFailure into it.
    auto exc = py::register_exception<morvane::InternalFailure>(m, "InternalFailure", PyExc_BaseException);
    exc.attr("__doc__") = "Raised when native code called from Python fails. It derives from BaseException so that it "
                          "propagates through the stack instead of being caught by `except Exception`.";
    exc.attr("__module__") = "morvane";
    register_postcard_errors();
    register_exact_errors();
    // pybind11 tries the translator registered last first, so the one for Interrupted is asked
    // before that of InternalFailure.
    register_interrupts();

    auto argument = pybind_argument(m);
    auto instruction = pybind_instruction(m);
    auto gate = pybind_gate(m);
    auto instr = pybind_instr(m);
    auto state_vec = pybind_state_vec(m);
    auto ecc = pybind_ecc(m);
    auto eccs = pybind_eccs(m);
    auto raw_eccs = pybind_raw_eccs(m);
    auto evaluator = pybind_evaluator(m);
    auto circ = pybind_circ(m);
    auto identity_circ = pybind_identity_circ(m);
    auto identity_prover = pybind_identity_prover(m);
    auto proof = pybind_proof(m);
    auto optimizer = pybind_optimizer(m);
    auto search_shard = pybind_search_shard(m);

    pybind_argument_methods(m, argument);
    pybind_instruction_methods(m, instruction);
    pybind_gate_methods(m, gate);
    pybind_instr_methods(m, instr);
    pybind_state_vec_methods(m, state_vec);
    pybind_ecc_methods(m, ecc);
    pybind_eccs_methods(m, eccs);
    pybind_raw_eccs_methods(m, raw_eccs);
    // Comes earlier here than in the creation order, which works because all class objects exist
    // by now.
    pybind_search_shard_methods(m, search_shard);
    pybind_evaluator_methods(m, evaluator);
    pybind_circ_methods(m, circ);
    pybind_circ_identity_methods(circ);
    pybind_identity_circ_methods(m, identity_circ);
    pybind_identity_prover_methods(m, identity_prover);
    pybind_eccs_identity_methods(eccs);
    pybind_proof_methods(m, proof);
    pybind_optimizer_methods(m, optimizer);

    // The class_ objects have different template types, so they are viewed as plain py::handle to
    // fit one list. A handle owns no reference; the locals above keep the classes alive. This
    // comes last so that finish_class sees each class with its methods attached.
    for (py::handle cls : {py::handle(argument), py::handle(instruction), py::handle(gate), py::handle(instr),
                            py::handle(state_vec), py::handle(ecc), py::handle(eccs), py::handle(raw_eccs),
                            py::handle(evaluator), py::handle(circ), py::handle(identity_circ),
                            py::handle(identity_prover), py::handle(proof), py::handle(optimizer),
                            py::handle(search_shard)})
        finish_class(cls);
}
