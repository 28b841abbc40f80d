"""Random and mutated inputs for the readers, run in a child process by test_robustness.py so that a crash fails that
test instead of ending the test run.

Usage: python robustness_cases.py CASE WORKDIR [EXAMPLES]

Every attempt must either load or raise one of the documented exceptions with its documented message, and every
operation on what loaded must either work or raise InternalFailure. Before each attempt the input is written to
WORKDIR/last-input.txt, so that a crash can be traced to it.
"""

from __future__ import annotations

import collections.abc
import re
import sys
from pathlib import Path

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import morvane
from morvane import ECCs, Evaluator, Gate, IdentityCirc, InternalFailure, RawECCs

WORKDIR = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(".")
EXAMPLES = int(sys.argv[3]) if len(sys.argv) > 3 else 300
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, database=None,
                    suppress_health_check=list(HealthCheck))


def note_input(value) -> None:
    (WORKDIR / "last-input.txt").write_text(repr(value)[:20000])


class Unexpected(AssertionError):
    pass


def expect(ok: bool, e: BaseException) -> None:
    if not ok:
        raise Unexpected(f"undocumented {type(e).__name__}: {e}") from e


def run_ops(subject, ops) -> None:
    """Each operation works or raises InternalFailure; anything else (or a crash) is a fault."""
    for name, op in ops:
        try:
            op(subject)
        except InternalFailure:
            pass
        except Exception as e:  # noqa: BLE001
            raise Unexpected(f"{name} raised {type(e).__name__}: {e}") from e


# ---- Python forms ----------------------------------------------------------------------------------------------


class AnyMapping(collections.abc.Mapping):
    """A mapping that is not a dict, whose keys() may repeat a key."""

    def __init__(self, items):
        self.items_ = list(items)

    def __getitem__(self, key):
        return dict(self.items_)[key]

    def __iter__(self):
        return iter([k for k, _ in self.items_])

    def __len__(self):
        return len(self.items_)

    def keys(self):
        return [k for k, _ in self.items_]

    def values(self):
        return [v for _, v in self.items_]

    def __repr__(self):
        return f"AnyMapping({self.items_!r})"


class AnySeq(collections.abc.Sequence):
    def __init__(self, items):
        self.items_ = list(items)

    def __getitem__(self, i):
        return self.items_[i]

    def __len__(self):
        return len(self.items_)

    def __repr__(self):
        return f"AnySeq({self.items_!r})"


GATE_NAMES = ["h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "swap", "i", "rz(pi/3)", "t1/2", "nope", "",
              "H", "cx ", "rz(pi / 3)"]

scalars = st.one_of(st.none(), st.booleans(), st.integers(-(2**70), 2**70), st.floats(allow_nan=False),
                    st.text(max_size=4), st.binary(max_size=4))
junk = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.tuples(inner, inner), st.dictionaries(st.text(max_size=3), inner, max_size=3),
    st.frozensets(st.one_of(st.integers(0, 3), st.text(max_size=2)), max_size=3)), max_leaves=8)


def seq_kinds(items):
    """A list of items as a list, tuple, custom sequence, or (when hashable) a set."""
    kinds = [st.just(list(items)), st.just(tuple(items)), st.just(AnySeq(items))]
    try:
        kinds.append(st.just(frozenset(items)))
        kinds.append(st.just(set(items)))
    except TypeError:
        pass
    return st.one_of(kinds)


qubit = st.one_of(st.integers(0, 3), st.just(255), st.integers(0, 255), st.integers(-3, 300),
                  st.sampled_from(["0", 0.0, None, True, 2**64]))
pair = st.one_of(st.lists(qubit, min_size=2, max_size=2).flatmap(seq_kinds),
                 st.lists(qubit, max_size=3).flatmap(seq_kinds), junk)
gate = st.one_of(st.sampled_from(GATE_NAMES), st.sampled_from(GATE_NAMES), junk)
instr = st.one_of(st.tuples(gate, pair), st.tuples(gate, pair).map(list), st.lists(st.one_of(gate, pair), max_size=3),
                  junk)
instr_list = st.one_of(st.lists(instr, max_size=6).flatmap(seq_kinds), st.text(max_size=3), junk)
raw = st.one_of(st.integers(0, 2**32 - 1), st.sampled_from([0, 1 << 24, 33554440, 2 << 24, 9 << 24, 0xFFFFFFFF]),
                st.integers(-5, 2**40), junk)


def record(fields: dict[str, st.SearchStrategy]):
    """A record of the given fields, possibly with fields missing, repeated, reordered or extra, as any mapping."""

    @st.composite
    def build(draw):
        items = [(k, draw(v)) for k, v in fields.items() if draw(st.integers(0, 9)) > 0]
        if draw(st.booleans()):
            items.append((draw(st.one_of(st.text(max_size=3), st.integers(0, 3))), draw(junk)))
        if items and draw(st.integers(0, 9)) == 0:
            items.append(draw(st.sampled_from(items)))
        items = draw(st.permutations(items)) if draw(st.booleans()) else items
        kind = draw(st.integers(0, 3))
        if kind == 0 or (kind == 1 and len({k for k, _ in items}) < len(items)):
            return AnyMapping(items)
        try:
            return dict(items)
        except TypeError:
            return AnyMapping(items)

    return st.one_of(build(), junk)


sloppy_forms = record({"instrs": instr_list, "perm": record({"raw": raw})})

KNOWN = ["h", "x", "z", "s", "sdg", "t", "tdg", "cx", "cz", "swap", "rz(pi/3)"]
small_qubit = st.one_of(st.integers(0, 3), st.integers(0, 3), st.just(255), st.integers(0, 255))


def perm_word(perm) -> int:
    return sum(v << (3 * i) for i, v in enumerate(perm)) | len(perm) << 24


perm_words = st.one_of(st.integers(0, 8).flatmap(lambda n: st.permutations(range(n))).map(perm_word),
                       st.integers(0, 2**32 - 1), st.sampled_from([2 << 24, 9 << 24, 0xFFFFFFFF, 0x0F000000]))
stored_forms = st.fixed_dictionaries({
    "instrs": st.lists(st.tuples(st.sampled_from(KNOWN), st.tuples(small_qubit, small_qubit)), max_size=8),
    "perm": st.fixed_dictionaries({"raw": perm_words})})


@st.composite
def damaged_identities(draw):
    """The form of a true identity (a circuit and its inverse, canonical or not) with a few values changed."""
    n = draw(st.integers(1, 4))
    instrs = []
    for _ in range(draw(st.integers(1, 4))):
        if n > 1 and draw(st.booleans()):
            a, b = draw(st.permutations(range(n)))[:2]
            instrs.append(Gate.from_name(draw(st.sampled_from(["cx", "cz", "swap"])))(a, b))
        else:
            instrs.append(Gate.from_name(draw(st.sampled_from(["h", "t", "s", "x"])))(draw(st.integers(0, n - 1))))
    c = morvane.Circ(instrs, list(draw(st.permutations(range(n)))))
    ident = c + c.inverse()
    form = (ident.rotate_representative() if draw(st.booleans()) else IdentityCirc(ident)).pythonize()
    for _ in range(draw(st.integers(0, 2))):
        kind = draw(st.integers(0, 3))
        k = draw(st.integers(0, len(form["instrs"]) - 1)) if form["instrs"] else None
        if kind == 0 and k is not None:
            g, (q0, q1) = form["instrs"][k]
            form["instrs"][k] = (g, (draw(small_qubit), q1) if draw(st.booleans()) else (q0, draw(small_qubit)))
        elif kind == 1 and k is not None:
            form["instrs"][k] = (draw(st.sampled_from(KNOWN)), form["instrs"][k][1])
        elif kind == 2 and k is not None:
            del form["instrs"][k]
        else:
            form["perm"]["raw"] = draw(perm_words)
    return form


forms = st.one_of(stored_forms, damaged_identities(), damaged_identities(), sloppy_forms, junk)

MISMATCH = re.compile(r"^unexpected type: '[^']+' object cannot be converted to '(Mapping|Sequence|str)'$")
CONVERSION = re.compile(r"^argument 'obj': (expected an integer, got '[^']+'|integer -?\d+ is out of range 0\.\.\d+)$")


def check_load_error(e: BaseException) -> None:
    text = str(e)
    if type(e) is TypeError:
        expect(bool(MISMATCH.match(text)) or text == "dict keys must have type str" or
               bool(CONVERSION.match(text)), e)
    elif type(e) is ValueError:
        expect(bool(re.fullmatch(r"expected sequence of length 2, got \d+", text)), e)
    elif type(e) is OverflowError:
        expect(bool(CONVERSION.match(text)), e)
    elif type(e) is Exception:
        expect(bool(re.fullmatch(r"(missing|duplicate) field `(instrs|perm|raw)`", text)), e)
    elif type(e) is InternalFailure:
        expect(text.startswith("Failed to deserialize Gate16 from "), e)
    else:
        expect(False, e)


def identity_ops(ident: IdentityCirc):
    n = len(ident)
    ops = [
        ("str", str), ("repr", repr), ("hash", hash), ("hash_value", lambda i: i.hash_value()),
        ("index", lambda i: (i[0], i[-1])), ("iter", list), ("nqubits", lambda i: i.nqubits()),
        ("compare", lambda i: (i < IdentityCirc(morvane.Circ([])), i == i)),
        ("check", lambda i: i.check()), ("IdentityCirc", lambda i: IdentityCirc(i.inner)),
    ]
    for g in range(min(n, 4)):
        ops.append((f"qargs_forward({g})", lambda i, g=g: i.qargs_forward(g)))
        ops.append((f"qargs_backward({g})", lambda i, g=g: i.qargs_backward(g)))
    circ_ops = [
        "representative()", "representative_with_perm()", "rotate_representative()", "remove_swaps()",
        "compact_qubits()", "reorder_instrs()", "instrs_with_swaps()", "inverse()", "rotate(1)", "rotate(-1)",
        "permut([1, 0])", "__add__(c)", "perm", "instrs", "nqubits()",
    ]
    for text in circ_ops:
        ops.append((f"inner.{text}", lambda i, text=text: eval(f"c.{text}", {"c": i.inner})))
    return ops


@SETTINGS
@given(forms)
def python_forms(form):
    note_input(form)
    try:
        ident = IdentityCirc.from_python(form)
    except BaseException as e:  # noqa: BLE001
        check_load_error(e)
        return
    back = ident.pythonize()
    assert IdentityCirc.from_python(back) == ident
    assert IdentityCirc.from_python(back).pythonize() == back
    run_ops(ident, identity_ops(ident))


# ---- ECC-set files ---------------------------------------------------------------------------------------------

READ_REASONS = {"Hit the end of buffer, expected more data", "Found a varint that didn't terminate",
                "Tried to parse invalid utf-8", "Postcard deserialization error"}


def check_read_error(e: BaseException) -> None:
    text = str(e)
    if type(e) is ValueError:
        prefix = "Failed to read postcard data: "
        expect(text.startswith(prefix) and text[len(prefix):] in READ_REASONS, e)
    elif type(e) is InternalFailure:
        expect(text.startswith("Failed to deserialize Gate16 from "), e)
    else:
        expect(False, e)


def base_ecc_files() -> list[bytes]:
    out = []
    gates = [Gate.from_name(n) for n in ("h", "t", "cx")]
    for n, size in [(1, 3), (2, 2), (3, 1)]:
        raw, _ = RawECCs.generate(Evaluator(n), gates, size)
        path = WORKDIR / f"base{n}.bin"
        raw.simplify().dump_postcard(str(path))
        out.append(path.read_bytes())
    return out


@st.composite
def mutated(draw, bases: list[bytes]):
    data = bytearray(draw(st.sampled_from(bases)))
    for _ in range(draw(st.integers(1, 4))):
        kind = draw(st.integers(0, 5))
        pos = draw(st.integers(0, len(data)))
        if kind == 0:  # truncate
            del data[pos:]
        elif kind == 1 and data:  # overwrite one byte
            data[min(pos, len(data) - 1)] = draw(st.integers(0, 255))
        elif kind == 2:  # insert bytes
            data[pos:pos] = draw(st.binary(min_size=1, max_size=6))
        elif kind == 3:  # remove a short run
            del data[pos:pos + draw(st.integers(1, 6))]
        elif kind == 4:  # a large varint in place of whatever was there
            data[pos:pos] = bytes([0xFF, 0xFF, 0xFF, draw(st.sampled_from([0x07, 0x0F, 0x1F, 0xFF]))])
        else:  # splice in a piece of another file
            other = draw(st.sampled_from(bases))
            start = draw(st.integers(0, len(other)))
            data[pos:pos] = other[start:start + draw(st.integers(1, 40))]
    return bytes(data)


sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from ecc_reference import decode_eccs, encode_eccs  # noqa: E402

circuit_model = st.tuples(st.lists(st.tuples(st.sampled_from(KNOWN), st.tuples(small_qubit, small_qubit)), max_size=5),
                          perm_words)
nqubits = st.one_of(st.integers(0, 8), st.integers(0, 2**32 - 1))
random_sets = st.tuples(st.lists(st.lists(circuit_model, max_size=4), max_size=4), nqubits).map(
    lambda m: encode_eccs(*m))


@st.composite
def damaged_sets(draw, bases: list[bytes]):
    """A generated set with a few stored values changed: qubit bytes, permutation words, gates, counts."""
    classes, n = decode_eccs(draw(st.sampled_from(bases)))
    classes = [[(list(instrs), perm_word(perm)) for instrs, perm in circuits] for circuits in classes]
    for _ in range(draw(st.integers(1, 3))):
        kind = draw(st.integers(0, 4))
        circuits = draw(st.sampled_from(classes)) if classes else None
        if kind == 0:
            n = draw(nqubits)
        elif kind == 1 and circuits:
            k = draw(st.integers(0, len(circuits) - 1))
            circuits[k] = (circuits[k][0], draw(perm_words))
        elif kind == 2 and circuits:
            del circuits[draw(st.integers(0, len(circuits) - 1)):]
        elif circuits:
            instrs = draw(st.sampled_from(circuits))[0]
            if instrs:
                k = draw(st.integers(0, len(instrs) - 1))
                name, qubits = instrs[k]
                instrs[k] = ((draw(st.sampled_from(KNOWN)), qubits) if kind == 3 else
                             (name, (draw(small_qubit), draw(small_qubit))))
    return encode_eccs(classes, n)


def ecc_ops(eccs: ECCs):
    out = str(WORKDIR / "out")
    ops = [("len", len), ("str", str), ("nqubits", lambda e: e.nqubits), ("filter_single", lambda e: e.filter_single()),
           ("check", lambda e: e.check()), ("to_identity_circuits", lambda e: e.to_identity_circuits()),
           ("dump_quartz", lambda e: e.dump_quartz(out + ".json")),
           ("dump_quartz swap-free", lambda e: e.dump_quartz(out + ".json", swaps=False)),
           ("round trip", lambda e: (e.dump_postcard(out + ".bin"), ECCs.from_postcard(out + ".bin") == e))]
    for k, ecc in enumerate(eccs.to_list()[:6]):
        ops.append((f"class {k} str", lambda _, ecc=ecc: str(ecc)))
        ops.append((f"class {k} circuits", lambda _, ecc=ecc: ecc.circuits()))
    return ops


def ecc_files():
    bases = base_ecc_files()
    path = WORKDIR / "input.bin"

    @SETTINGS
    @given(st.one_of(mutated(bases), damaged_sets(bases), damaged_sets(bases), random_sets, st.binary(max_size=64)))
    def attempt(data):
        note_input(data)
        path.write_bytes(data)
        try:
            eccs = ECCs.from_postcard(str(path))
        except BaseException as e:  # noqa: BLE001
            check_read_error(e)
            return
        run_ops(eccs, ecc_ops(eccs))
        again = WORKDIR / "again.bin"
        eccs.dump_postcard(str(again))
        assert ECCs.from_postcard(str(again)) == eccs

    attempt()


# ---- prover files -----------------------------------------------------------------------------------------------

from prover_model import as_identity, decode_prover, encode_prover  # noqa: E402

model_circuits = circuit_model.map(lambda c: (tuple((n, a, b) for n, (a, b) in c[0]), c[1]))
random_provers = st.tuples(st.lists(model_circuits, max_size=4), st.lists(model_circuits, max_size=6),
                           st.lists(st.tuples(model_circuits, st.lists(model_circuits, max_size=3)), max_size=4)).map(
    lambda m: encode_prover(*m))


def base_prover_files() -> list[bytes]:
    out = []
    for n, gates, size in [(1, ("h", "t"), 4), (2, ("h", "cx"), 3)]:
        raw, _ = RawECCs.generate(Evaluator(n), [Gate.from_name(g) for g in gates], size)
        path = WORKDIR / f"prover{n}.bin"
        morvane.IdentityProver.build_from_eccs(raw.simplify().filter_single()).dump_postcard(str(path))
        out.append(path.read_bytes())
    return out


def damage_circuit(draw, circ):
    instrs, word = circ
    instrs = list(instrs)
    kind = draw(st.integers(0, 3))
    if kind == 0 or not instrs:
        return tuple(instrs), draw(perm_words)
    k = draw(st.integers(0, len(instrs) - 1))
    name, a, b = instrs[k]
    if kind == 1:
        instrs[k] = (draw(st.sampled_from(KNOWN)), a, b)
    elif kind == 2:
        instrs[k] = (name, draw(small_qubit), draw(small_qubit))
    else:
        del instrs[k]
    return tuple(instrs), word


@st.composite
def damaged_provers(draw, bases: list[bytes]):
    """A built prover with a few stored values changed, entries dropped or repeated."""
    assume, proved, circ_map = decode_prover(draw(st.sampled_from(bases)))
    for _ in range(draw(st.integers(1, 3))):
        kind = draw(st.integers(0, 4))
        if kind == 0 and assume:
            k = draw(st.integers(0, len(assume) - 1))
            assume[k] = damage_circuit(draw, assume[k])
        elif kind == 1 and proved:
            k = draw(st.integers(0, len(proved) - 1))
            proved[k] = damage_circuit(draw, proved[k])
        elif kind == 2 and circ_map:
            k = draw(st.integers(0, len(circ_map) - 1))
            key, targets = circ_map[k]
            if targets and draw(st.booleans()):
                j = draw(st.integers(0, len(targets) - 1))
                targets = targets[:j] + [damage_circuit(draw, targets[j])] + targets[j + 1:]
            else:
                key = damage_circuit(draw, key)
            circ_map[k] = (key, targets)
        elif kind == 3 and proved:
            del proved[draw(st.integers(0, len(proved) - 1))]
        elif circ_map:
            circ_map.append(draw(st.sampled_from(circ_map)))
    return encode_prover(assume, proved, circ_map)


def prover_ops(prover, probes):
    out = str(WORKDIR / "out.bin")
    ops = [("get_assumed", lambda p: p.get_assumed()),
           ("round trip", lambda p: (p.dump_postcard(out), morvane.IdentityProver.from_postcard(out).get_assumed()
                                     == p.get_assumed()))]
    for k, x in enumerate(probes):
        ops += [(f"par_apply_rules {k}", lambda p, x=x: p.par_apply_rules(x, 1)),
                (f"prove_identity {k}", lambda p, x=x: p.prove_identity(x, 1, 30)),
                (f"prove_identity_with_visited {k}", lambda p, x=x: p.prove_identity_with_visited(x, 1, 30)),
                (f"export_proof {k}", lambda p, x=x: p.export_proof(x, 1, 30)),
                (f"add_identity_search {k}", lambda p, x=x: adding(p.add_identity_search, x)),
                (f"add_identity {k}", lambda p, x=x: adding(p.add_identity, x))]
    return ops


def adding(add, identity) -> None:
    """A prover refuses, with ValueError, a circuit that fails the identity check (a loaded prover's assumptions
    are taken as stored), and only such a circuit."""
    try:
        add(identity, 1, 30)
    except ValueError as e:
        expect(str(e).endswith(", so the prover cannot take it"), e)
        try:
            identity.check()
        except InternalFailure:
            return
        raise Unexpected(f"a prover refused an identity that passes the identity check: {e}") from e


def prover_files():
    bases = base_prover_files()
    path = WORKDIR / "input.bin"
    h = Gate.from_name("h")
    fixed = [IdentityCirc(morvane.Circ([h(0), h(0)])), IdentityCirc(morvane.Circ([]))]

    @SETTINGS
    @given(st.one_of(mutated(bases), damaged_provers(bases), damaged_provers(bases), random_provers,
                     st.binary(max_size=64)))
    def attempt(data):
        note_input(data)
        path.write_bytes(data)
        try:
            prover = morvane.IdentityProver.from_postcard(str(path))
        except BaseException as e:  # noqa: BLE001
            check_read_error(e)
            return
        assume, proved, circ_map = decode_prover(data)
        probes = fixed + [as_identity(c) for c in (assume[:1] + proved[:2] + [k for k, _ in circ_map[:1]])]
        run_ops(prover, prover_ops(prover, probes))

    attempt()


CASES = {"python_forms": python_forms, "ecc_files": ecc_files, "prover_files": prover_files}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
    print("ok")
