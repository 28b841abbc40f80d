"""The hand-kept type stub of the native module: installed beside it, naming exactly its classes, members and
parameters, and true enough that mypy accepts typed API code, rejects misuse, and the asserted types hold at run
time."""

import ast
import inspect
import re
import subprocess
import sys
import types
import typing
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

import morvane
import typing_example

NATIVE = morvane.morvane
STUB = Path(NATIVE.__file__).with_name("morvane.pyi")
HERE = Path(__file__).resolve().parent
P = inspect.Parameter
EMPTY = P.empty
# Stands for `self` when the text signature does not mark it positional-only itself: either kind is then right.
SELF = "self"

# Attributes that every class carries and that are no part of its API.
PLUMBING = {"__doc__", "__module__", "__weakref__", "__dict__", "_pybind11_conduit_v1_"}


@dataclass(frozen=True)
class Member:
    kind: str  # "method", "staticmethod", "property", "settable property", "attribute" or "unhashable"
    signatures: tuple = ()  # per definition (overloads give several): tuples of (name, kind, default)


# ---- the installed module ------------------------------------------------------------------------------------------


def signature_params(method, text_signature):
    params = tuple((p.name, p.kind, p.default) for p in inspect.signature(method).parameters.values())
    if text_signature and text_signature.startswith("($self") and not text_signature.startswith("($self, /"):
        params = ((params[0][0], SELF, EMPTY),) + params[1:]
    return params


def native_operand_params(method):
    """The parameters of a special method bound without a text signature. Its operands can only be passed by
    position and have no names, so only their number counts; pybind11 lists them when a call has none."""
    try:
        method.__func__()
    except TypeError as e:
        message = str(e)
    else:
        raise AssertionError(f"{method.__name__} ran without its operands")
    listed = re.search(r"^\s*1\. \((.*)\) -> ", message, re.M)
    assert listed, f"no parameter list in: {message}"
    operands = re.findall(r"(\w+): ", listed.group(1))[1:]
    return ((SELF, SELF, EMPTY),) + tuple((None, P.POSITIONAL_ONLY, EMPTY) for _ in operands)


def runtime_member(value):
    if value is None:
        return Member("unhashable")
    if isinstance(value, property):
        return Member("settable property" if value.fset else "property")
    if isinstance(value, staticmethod):
        return Member("staticmethod", (signature_params(value.__func__, value.__func__.__text_signature__),))
    text_signature = getattr(value, "__text_signature__", None)
    if text_signature is None:
        return Member("method", (native_operand_params(value),))
    return Member("method", (signature_params(value, text_signature),))


def runtime_classes():
    classes = {}
    for name, cls in vars(NATIVE).items():
        if name.startswith("_"):
            continue
        assert isinstance(cls, type), name
        bases = tuple(b.__name__ for b in cls.__bases__ if b.__module__ != "pybind11_builtins")
        members = {}
        for attr, value in vars(cls).items():
            if attr in PLUMBING or (attr.startswith("_") and not attr.endswith("__")):
                continue
            if attr == "__init__" and isinstance(value, types.WrapperDescriptorType):
                continue  # pybind11's refusal of a class without a constructor
            members[attr] = runtime_member(value)
        classes[name] = (bases, members)
    return classes


# ---- the stub ------------------------------------------------------------------------------------------------------


def stub_params(fn):
    a = fn.args
    positional = [(x, P.POSITIONAL_ONLY) for x in a.posonlyargs] + [(x, P.POSITIONAL_OR_KEYWORD) for x in a.args]
    defaults = [EMPTY] * (len(positional) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    params = [(x.arg, kind, d) for (x, kind), d in zip(positional, defaults)]
    if a.vararg:
        params.append((a.vararg.arg, P.VAR_POSITIONAL, EMPTY))
    params += [(x.arg, P.KEYWORD_ONLY, EMPTY if d is None else ast.literal_eval(d))
               for x, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append((a.kwarg.arg, P.VAR_KEYWORD, EMPTY))
    return tuple(params)


def stub_members(cls):
    members = {}
    for node in cls.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            unhashable = node.target.id == "__hash__" and ast.unparse(node.annotation) == "ClassVar[None]"
            members[node.target.id] = Member("unhashable" if unhashable else "attribute")
        elif isinstance(node, ast.FunctionDef):
            decorators = [ast.unparse(d) for d in node.decorator_list]
            if f"{node.name}.setter" in decorators:
                members[node.name] = Member("settable property")
            elif "property" in decorators:
                members[node.name] = Member("property")
            elif "staticmethod" in decorators:
                members[node.name] = Member("staticmethod", (stub_params(node),))
            else:
                earlier = members.get(node.name, Member("method")).signatures
                members[node.name] = Member("method", earlier + (stub_params(node),))
    return members


def stub_classes(tree):
    return {node.name: (tuple(ast.unparse(b) for b in node.bases), stub_members(node))
            for node in tree.body if isinstance(node, ast.ClassDef) and not node.name.startswith("_")}


def stub_public_names(tree):
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names |= {t.id for t in targets if isinstance(t, ast.Name)}
    return {n for n in names if not n.startswith("_")}


def untyped(tree):
    """Parameters and results of the public classes' functions that the stub leaves without a type."""
    problems = []
    for cls in tree.body:
        if not isinstance(cls, ast.ClassDef) or cls.name.startswith("_"):
            continue
        for fn in (n for n in cls.body if isinstance(n, ast.FunctionDef)):
            static = any(ast.unparse(d) == "staticmethod" for d in fn.decorator_list)
            a = fn.args
            params = a.posonlyargs + a.args + [x for x in (a.vararg, a.kwarg) if x] + a.kwonlyargs
            for x in params[0 if static else 1:]:
                if x.annotation is None:
                    problems.append(f"{cls.name}.{fn.name}: parameter {x.arg} has no type")
            if fn.returns is None:
                problems.append(f"{cls.name}.{fn.name}: no result type")
    return problems


# ---- comparison ----------------------------------------------------------------------------------------------------


def same_params(stub, runtime):
    if len(stub) != len(runtime):
        return False
    for (sn, sk, sd), (rn, rk, rd) in zip(stub, runtime):
        if rk == SELF:
            if sn != "self" or sk not in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD):
                return False
        elif (rn is not None and sn != rn) or sk != rk or sd != rd:
            return False
    return True


def render(params):
    out, slash = [], False
    for name, kind, default in params:
        if kind == P.POSITIONAL_ONLY:
            slash = True
        elif slash:
            out.append("/")
            slash = False
        text = {P.VAR_POSITIONAL: "*", P.VAR_KEYWORD: "**"}.get(kind, "") + (name or "_")
        out.append(text if default is EMPTY else f"{text}={default!r}")
    return "(" + ", ".join(out + ["/"] * slash) + ")"


def stub_problems(tree):
    """Every difference between the stub and the installed module, one line each."""
    runtime, stub = runtime_classes(), stub_classes(tree)
    public = stub_public_names(tree)
    problems = [f"{n}: in the module, missing from the stub" for n in sorted(set(runtime) - public)]
    problems += [f"{n}: in the stub, not in the module" for n in sorted(public - set(runtime))]
    for name in sorted(set(runtime) & set(stub)):
        (runtime_bases, runtime_members), (stub_bases, members) = runtime[name], stub[name]
        if runtime_bases != stub_bases:
            problems.append(f"{name}: bases {stub_bases} in the stub, {runtime_bases} in the module")
        for attr in sorted(set(runtime_members) | set(members)):
            where = f"{name}.{attr}"
            if attr not in members:
                problems.append(f"{where}: in the module, missing from the stub")
            elif attr not in runtime_members:
                problems.append(f"{where}: in the stub, not in the module")
            elif members[attr].kind != runtime_members[attr].kind:
                problems.append(f"{where}: a {members[attr].kind} in the stub, a {runtime_members[attr].kind} in "
                                "the module")
            else:
                (expected,) = runtime_members[attr].signatures or ((),)
                problems += [f"{where}: stub parameters {render(sig)}, module parameters {render(expected)}"
                             for sig in members[attr].signatures if not same_params(sig, expected)]
    return problems + untyped(tree)


def test_stub_installed_beside_the_module():
    assert STUB.is_file()
    assert STUB.with_name("py.typed").is_file()


def test_stub_matches_the_module():
    assert stub_problems(ast.parse(STUB.read_text())) == []


# ---- the comparison sees drift -------------------------------------------------------------------------------------


def function(cls, name, decorator=None):
    return next(n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == name
                and (decorator is None or decorator in [ast.unparse(d) for d in n.decorator_list]))


def remove_method(tree, c):
    c["Circ"].body.remove(function(c["Circ"], "rotate"))


def remove_class(tree, c):
    tree.body.remove(c["Proof"])


def add_method(tree, c):
    c["Gate"].body += ast.parse("def bogus(self) -> None: ...").body


def add_function(tree, c):
    tree.body += ast.parse("def bogus() -> None: ...").body


def rename_parameter(tree, c):
    function(c["Instr"], "pass_mask").args.args[1].arg = "bits"


def drop_default(tree, c):
    function(c["Circ"], "__init__").args.defaults = []


def drop_setter(tree, c):
    c["Argument"].body.remove(function(c["Argument"], "index", "index.setter"))


def drop_staticmethod(tree, c):
    function(c["Gate"], "from_name").decorator_list = []


def add_operand(tree, c):
    fn = function(c["StateVec"], "__getitem__")
    fn.args.posonlyargs.append(ast.arg("extra", ast.Name("int")))


def operand_by_keyword(tree, c):
    a = function(c["StateVec"], "__setitem__").args
    a.posonlyargs, a.args = a.posonlyargs[:1], a.posonlyargs[1:]


def drop_slash(tree, c):
    a = function(c["Gate"], "__call__").args
    a.posonlyargs, a.args = [], a.posonlyargs


def make_hashable(tree, c):
    c["ECC"].body = [n for n in c["ECC"].body if not (isinstance(n, ast.AnnAssign) and n.target.id == "__hash__")]


def drop_type(tree, c):
    function(c["Instr"], "disjoint").args.args[1].annotation = None


def change_base(tree, c):
    c["InternalFailure"].bases = [ast.Name("Exception")]


@pytest.mark.parametrize("edit, expected", [
    (remove_method, "Circ.rotate: in the module, missing from the stub"),
    (remove_class, "Proof: in the module, missing from the stub"),
    (add_method, "Gate.bogus: in the stub, not in the module"),
    (add_function, "bogus: in the stub, not in the module"),
    (rename_parameter, "Instr.pass_mask: stub parameters (self, bits), module parameters (self, mask)"),
    (drop_default, "Circ.__init__: stub parameters (self, instrs, perm), module parameters (self, instrs, perm=None)"),
    (drop_setter, "Argument.index: a property in the stub, a settable property in the module"),
    (drop_staticmethod, "Gate.from_name: a method in the stub, a staticmethod in the module"),
    (add_operand, "StateVec.__getitem__: stub parameters (self, index, extra, /), module parameters (self, _, /)"),
    (operand_by_keyword, "StateVec.__setitem__: stub parameters (self, /, index, value), "
                         "module parameters (self, _, _, /)"),
    (drop_slash, "Gate.__call__: stub parameters (self, *args), module parameters (self, /, *args)"),
    (make_hashable, "ECC.__hash__: in the module, missing from the stub"),
    (drop_type, "Instr.disjoint: parameter other has no type"),
    (change_base, "InternalFailure: bases ('Exception',) in the stub, ('BaseException',) in the module"),
])
def test_stub_check_reports_drift(edit, expected):
    tree = ast.parse(STUB.read_text())
    edit(tree, {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)})
    assert expected in stub_problems(tree)


# ---- typed code --------------------------------------------------------------------------------------------------


def conforms(value, tp):
    """Whether value has type tp, for the types that the typed tour asserts."""
    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if tp is None:
        return value is None
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a) for a in args)
    if origin is tuple:
        if len(args) == 2 and args[1] is Ellipsis:
            return isinstance(value, tuple) and all(conforms(v, args[0]) for v in value)
        return isinstance(value, tuple) and len(value) == len(args) and all(map(conforms, value, args))
    if origin in (list, set):
        return type(value) is origin and all(conforms(v, args[0]) for v in value)
    if origin is np.ndarray:
        (scalar,) = typing.get_args(args[-1])
        return isinstance(value, np.ndarray) and value.dtype == scalar
    if tp is int:
        return isinstance(value, int) and not isinstance(value, bool)
    return isinstance(value, tp)


def test_typed_tour_values_have_the_asserted_types(tmp_path, monkeypatch):
    assert not conforms([1, True], list[int]) and not conforms((1, None), tuple[int, int])  # not vacuous
    checked_lines = set()

    def assert_type(value, tp):
        assert conforms(value, tp), f"{value!r} is not a {tp}"
        checked_lines.add(sys._getframe(1).f_lineno)
        return value

    monkeypatch.setattr(typing_example, "assert_type", assert_type)
    typing_example.tour(tmp_path)
    source = Path(typing_example.__file__).read_text().splitlines()
    asserted = {n for n, line in enumerate(source, 1)
                if "assert_type(" in line and not line.lstrip().startswith("def ")}
    assert len(asserted) > 90
    assert checked_lines == asserted


def test_mypy_accepts_the_package_and_the_typed_tour_and_rejects_misuse(tmp_path):
    pytest.importorskip("mypy")
    misuse = HERE / "typing_misuse.py"

    def mypy(*targets):
        run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
                              str(tmp_path / "cache"), *targets], cwd=tmp_path, capture_output=True, text=True)
        assert run.returncode in (0, 1), run.stdout + run.stderr
        errors = {(Path(m[1]).name, int(m[2]), m[3])
                  for m in re.finditer(r"^(.*?):(\d+): error: .*\[([\w-]+)\]$", run.stdout, re.M)}
        return errors, run.stdout + run.stderr

    # The installed package itself, stub included (errors in an imported installed package go unreported).
    errors, output = mypy("-p", "morvane")
    assert errors == set() and output == "", output
    errors, output = mypy(str(HERE / "typing_example.py"), str(misuse))
    expected = {(misuse.name, number, m[1])
                for number, line in enumerate(misuse.read_text().splitlines(), 1)
                if (m := re.search(r"# E: ([\w-]+)$", line))}
    assert len(expected) > 10
    assert errors == expected, output
