"""Module frame: registration, text signatures, argument conversion, exceptions."""

import importlib
import inspect
import os
import subprocess
import sys

import pytest

import morvane
from morvane import Argument, Gate, Instr, Instruction, InternalFailure

NATIVE = morvane.morvane


def test_import_twice_gives_the_same_module():
    assert importlib.import_module("morvane.morvane") is NATIVE
    assert importlib.reload(morvane).Gate is Gate


def test_classes_registered_in_order():
    names = [n for n, v in vars(NATIVE).items() if isinstance(v, type) and n != "InternalFailure"]
    order = ["Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs", "Evaluator", "Circ",
             "IdentityCirc"]
    assert names[:len(order)] == order
    for name in names:
        cls = getattr(NATIVE, name)
        assert cls.__name__ == name
        assert getattr(morvane, name) is cls


def test_module_docstring_names_the_wrapper_package():
    assert "python/morvane/__init__" in NATIVE.__doc__


@pytest.mark.parametrize(
    "cls, text_signature, doc",
    [
        (Gate, "(name, params, matrix)",
         "Parameterized quantum gate definition used by both search and Python APIs."),
        (Instr, "(gate, qargs)", "A compact, index-only quantum instruction used internally by the search/prover."),
        (Argument, "(regid, index)",
         "A named register argument (e.g., `q[0]`, `c[2]`) used by high-level instructions."),
        (Instruction, "(gate, qargs, cargs=...)",
         "A high-level instruction with gate + explicit quantum/classical register arguments."),
    ],
)
def test_class_text_signatures(cls, text_signature, doc):
    assert cls.__text_signature__ == text_signature
    assert cls.__doc__ == doc
    params = list(inspect.signature(cls).parameters)
    assert params == [p.split("=")[0] for p in text_signature[1:-1].split(", ")]


@pytest.mark.parametrize(
    "method, text_signature, doc",
    [
        (Gate.adjoint, "($self)", "Returns the adjoint (inverse) gate."),
        (Instr.apply_permutation, "($self, perm)", "Applies a qubit permutation."),
        (Instr.pass_mask, "($self, mask)", "Updates a frontier mask for left-to-right scheduling checks."),
        (Instr.position_of_qubit, "($self, qubit)", "Returns position of `qubit` in argument list, if present."),
        (Gate.from_name, "(name)", "Looks up a built-in gate by display name."),
        (Gate.__call__, "($self, /, *args)",
         "Binds arguments and returns either compact `Instr` (integer qargs)\n"
         "or high-level `Instruction` (register-style args)."),
    ],
)
def test_method_text_signatures(method, text_signature, doc):
    assert method.__text_signature__ == text_signature
    assert method.__doc__ == doc


def test_bound_method_signature_drops_self(gates):
    assert list(inspect.signature(Instr(gates["h"], [0]).apply_permutation).parameters) == ["perm"]
    assert list(inspect.signature(Instr.apply_permutation).parameters) == ["self", "perm"]


def test_keywords_follow_the_text_signature(gates):
    assert str(Instr(gate=gates["cx"], qargs=[1, 0])) == "cx(1, 0)"
    assert Instr(gates["cx"], [1, 0]).apply_permutation(perm=[1, 0]).qargs == [0, 1]
    with pytest.raises(TypeError):
        Instr(gate=gates["cx"], qubits=[1, 0])
    with pytest.raises(TypeError):
        Instr(gates["cx"], [0, 1], [2])


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda g: Instr(g["h"], [256]), OverflowError, "argument 'qargs'"),
        (lambda g: Instr(g["h"], [-1]), OverflowError, "argument 'qargs'"),
        (lambda g: Instr(g["h"], "0"), TypeError, "argument 'qargs'"),
        (lambda g: Instr(g["h"], [0.0]), TypeError, "argument 'qargs'"),
        (lambda g: Instr("h", [0]), TypeError, "argument 'gate'"),
        (lambda g: Instr(g["h"], [0]).pass_mask(256), OverflowError, "argument 'mask'"),
        (lambda g: Instr(g["cx"], [0, 1]).disjoint(g["h"]), TypeError, "argument 'other'"),
        (lambda g: Argument(1, 0), TypeError, "argument 'regid'"),
        (lambda g: Argument("q", -1), OverflowError, "argument 'index'"),
        (lambda g: Argument("q", 2**64), OverflowError, "argument 'index'"),
        (lambda g: Gate.from_name(1), TypeError, "argument 'name'"),
        (lambda g: Gate("u", "ab", [[1]]), TypeError, "argument 'params'"),
    ],
)
def test_conversion_errors_name_the_argument(gates, call, exc, message):
    with pytest.raises(exc, match=message):
        call(gates)


def test_internal_failure_is_not_an_exception(gates):
    assert issubclass(InternalFailure, BaseException)
    assert not issubclass(InternalFailure, Exception)
    assert "BaseException" in InternalFailure.__doc__
    caught = None
    try:
        try:
            Instr(gates["h"], [0, 1])
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("InternalFailure was caught as an Exception")
    except BaseException as e:  # noqa: BLE001
        caught = e
    assert type(caught) is InternalFailure
    assert caught.args == ("Number of qubit arguments does not match gate arity",)


def test_equality_against_foreign_objects_and_missing_order(gates):
    h = gates["h"]
    assert (h == 5) is False
    assert (h != 5) is True
    with pytest.raises(TypeError):
        h < h  # noqa: B015
    with pytest.raises(TypeError):
        Argument("q", 0) <= Argument("q", 1)  # noqa: B015


def test_subclasses_are_accepted(gates):
    class MyGate(Gate):
        pass

    g = MyGate("h-again", [], gates["h"].matrix)
    assert g == gates["h"]
    assert str(Instr(g, [3])) == "h(3)"


@pytest.mark.parametrize("attr", ["regid", "index"])
def test_deleting_an_attribute(attr):
    a = Argument("q", 0)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(a, attr)


def test_reentrant_write_during_conversion_is_overwritten():
    class Sneaky:
        """An integer whose conversion writes to the object being assigned."""

        def __init__(self, target):
            self.target = target

        def __index__(self):
            self.target.index = 5
            return 1

    a = Argument("q", 0)
    a.index = Sneaky(a)
    assert a.index == 1


@pytest.mark.parametrize("env, expected", [
    ({}, "passive"),
    ({"OMP_WAIT_POLICY": "active"}, "active"),
])
def test_pool_threads_sleep_unless_the_user_chose(env, expected):
    # The setting only takes effect when the package sets it before the extension loads: a fresh interpreter.
    clean = {k: v for k, v in os.environ.items() if k != "OMP_WAIT_POLICY"}
    code = "import os, morvane; print(os.environ['OMP_WAIT_POLICY'])"
    out = subprocess.run([sys.executable, "-c", code], env={**clean, **env}, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == expected
