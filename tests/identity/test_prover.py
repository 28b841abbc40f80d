"""The identity prover: building from ECC sets, rewriting rounds, searches, assumptions and exported proofs, on
small hand-made sets whose identities can be followed by hand, and on generated sets."""

import inspect
import os
import pty
import re
import subprocess
import sys
import textwrap

import pytest

import morvane
from ecc_reference import encode_eccs
from morvane import ECCs, Evaluator, Gate, IdentityCirc, IdentityProver, InternalFailure, Proof, RawECCs, Circ

G = {n: Gate.from_name(n) for n in ["h", "x", "z", "s", "sdg", "t", "cx"]}
h, x, z, s, cx = G["h"], G["x"], G["z"], G["s"], G["cx"]

# One-qubit classes, each a list of circuits given as gate names on qubit 0.
A = [[], ["h", "h"]]  # h h = 1
B = [[], ["z", "z"]]  # z z = 1
C = [["x"], ["h", "z", "h"]]  # x = h z h
D = [["z"], ["h", "x", "h"]]  # z = h x h: the identity of C again
E = [["z"], ["s", "s"]]  # z = s s
F = [["x", "z"], ["z", "x"]]  # x z = - z x


def canon(*names, qubit=0):
    return Circ([G[n](qubit) for n in names]).rotate_representative()


HH, ZZ, HHHH = canon("h", "h"), canon("z", "z"), canon("h", "h", "h", "h")
HHZZ = canon("h", "h", "z", "z")
ZSS = canon("z", "s", "s")
HXHZ = canon("h", "x", "h", "z")


def load(tmp_path, classes, nqubits=1, name="set.bin"):
    """An ECC set written in the binary layout and read back."""
    encoded = [[([(g, (0,)) for g in circuit], tuple(range(nqubits))) for circuit in cls] for cls in classes]
    path = tmp_path / name
    path.write_bytes(encode_eccs(encoded, nqubits))
    return ECCs.from_postcard(str(path))


def build(tmp_path, *classes):
    return IdentityProver.build_from_eccs(load(tmp_path, list(classes)))


def generate(nqubits, names, size):
    raw, _ = RawECCs.generate(Evaluator(nqubits), [Gate.from_name(n) for n in names], size)
    return raw.simplify()


@pytest.fixture(scope="module")
def small_set():
    return generate(3, ["h", "t", "cx"], 3)


def fed_identities(eccs):
    return sorted({t[0] for t in eccs.to_identity_circuits()})


def bar(pos, length):
    counter = f" {pos}/{length}"
    return "#" * (80 - len(counter) - 1) + counter


def check_well_formed(proof, identity, assumed):
    raw = proof.raw
    assert raw[0][0] == identity
    n = len(raw)
    assert len({entry for entry, _ in raw}) == n  # an identity used twice appears once
    for entry, dep in raw:
        if dep is None:
            assert entry in assumed or len(entry) == 0
        else:
            assert all(0 <= i < n for i in dep)
    state = [0] * n  # no cycles: a depth-first walk never meets an entry on its own path
    stack = [(0, False)]
    while stack:
        i, done = stack.pop()
        if done:
            state[i] = 2
            continue
        assert state[i] != 1
        if state[i] == 2:
            continue
        state[i] = 1
        stack.append((i, True))
        if raw[i][1] is not None:
            stack.extend((j, False) for j in raw[i][1])


# ---- the class and its members ---------------------------------------------------------------------------------


def test_registration_and_docs():
    names = [n for n, v in vars(morvane.morvane).items() if isinstance(v, type) and n != "InternalFailure"]
    assert names == ["Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs", "Evaluator",
                     "Circ", "IdentityCirc", "IdentityProver", "Proof", "Optimizer",
                     "SearchShard"]
    assert IdentityProver.__doc__.startswith("Rule-based prover for circuit identities.\n\nThe prover is built")
    assert IdentityProver.__doc__.endswith("- export explicit proof traces.")
    with pytest.raises(TypeError):
        IdentityProver()
    assert IdentityProver.build_from_eccs.__text_signature__ == "(eccs)"
    assert IdentityProver.build_from_eccs.__doc__ == "Python entrypoint: builds a prover from generated ECCs."
    assert IdentityProver.add_identity.__doc__ == (
        "Inserts one identity into the prover, deriving it when possible.\n\n"
        "Returns `true` when this identity must be kept as an assumption.")
    assert IdentityProver.par_apply_rules.__doc__ == (
        "Applies one round of parallel rule rewriting bounded by `additional_size`.")
    assert IdentityProver.export_proof.__doc__ == (
        "Exports a proof DAG when `identity` is derivable under the given limits.")
    assert IdentityProver.get_assumed.__doc__ == "Returns current assumptions as a cloned list (Python helper)."
    for method in ["add_identity", "add_identity_search", "prove_identity", "prove_identity_with_visited",
                   "export_proof"]:
        assert str(inspect.signature(getattr(IdentityProver, method))) == (
            "(self, /, identity, additional_size, count_limit)")


# ---- building --------------------------------------------------------------------------------------------------


def test_build_messages_bars_and_assumptions(tmp_path, capfd):
    p = build(tmp_path, A, B, C, E, F)
    out, err = capfd.readouterr()
    # Standard error is not a terminal here: each bar is drawn once, in its final state.
    assert err == (f"Building identity prover from 5 ECCs\n{bar(5, 5)}\nProving Identities\n{bar(5, 5)}\n")
    assert out == ""
    # h h comes first and is assumed; z z before z s s makes z -> s s usable; h x h z and x z x z have no rewrite
    # to anything established.
    assert [str(i) for i in p.get_assumed()] == [
        "Identity { h(0) h(0) (0) }", "Identity { z(0) z(0) (0) }", "Identity { z(0) s(0) s(0) (0) }",
        "Identity { h(0) x(0) h(0) z(0) (0) }", "Identity { x(0) z(0) x(0) z(0) (0) }"]
    got = p.get_assumed()
    got.append(HH)
    assert len(p.get_assumed()) == 5  # a copy


def test_totals_count_assumptions_established_identities_and_rules(tmp_path):
    p = build(tmp_path, A, B, C, E, F)
    # One rule per circuit of a class and other circuit of it; the empty circuit's rule of A is replaced by B's.
    totals = p.totals()
    assert totals == {"assumed": 5, "proved": totals["proved"], "rules": 9}
    assert totals["proved"] >= 5
    assert p.add_identity(HHZZ, 3, 100) is False
    assert p.totals()["proved"] > totals["proved"] and p.totals()["assumed"] == 5


def test_classes_of_one_circuit_give_no_identities(tmp_path, capfd):
    p = build(tmp_path, [["h"]], [["x"]], [["h", "x"]])
    assert p.get_assumed() == []
    assert capfd.readouterr().err.endswith(f"Proving Identities\n{bar(0, 0)}\n")
    assert p.par_apply_rules(HH, 3) == []
    empty = IdentityProver.build_from_eccs(load(tmp_path, []))
    assert empty.get_assumed() == []
    assert capfd.readouterr().err == (
        f"Building identity prover from 0 ECCs\n{bar(0, 0)}\nProving Identities\n{bar(0, 0)}\n")


def test_equal_identities_of_two_classes_are_fed_once(tmp_path):
    p = build(tmp_path, C, D)
    assert p.get_assumed() == [HXHZ]


def test_a_class_without_circuits_fails(tmp_path):
    with pytest.raises(InternalFailure, match="^index out of bounds: the len is 0 but the index is 0$"):
        build(tmp_path, A, [])


def test_a_class_of_unequal_circuits_fails(tmp_path):
    with pytest.raises(InternalFailure, match="^IdentityCirc: circuit is not identity "):
        build(tmp_path, [["h"], ["x"]])


def test_argument_is_an_ecc_set():
    with pytest.raises(TypeError, match="eccs"):
        IdentityProver.build_from_eccs([])


# ---- adding identities -----------------------------------------------------------------------------------------


def test_adding_the_empty_or_an_established_identity_changes_nothing(tmp_path):
    p = build(tmp_path, A, B)
    assert p.add_identity(IdentityCirc(Circ([])), 3, 100) is False
    assert p.add_identity(IdentityCirc(Circ([], [0])), 3, 100) is False
    assert p.add_identity(HH, 3, 100) is False
    assert p.get_assumed() == [HH, ZZ]


def test_a_target_that_reduces_to_established_identities_is_derived(tmp_path):
    p = build(tmp_path, A, B)
    # h h -> nothing gives z z, shorter and established.
    visited, assumed = build(tmp_path, A, B).add_identity_search(HHZZ, 3, 100)
    assert assumed is False and {HHZZ, ZZ} <= visited
    assert p.add_identity(HHZZ, 3, 100) is False
    assert p.get_assumed() == [HH, ZZ]
    for met in visited:  # every identity met on the way is established now
        assert p.add_identity(met, 3, 0) is False
    assert p.get_assumed() == [HH, ZZ]
    assert p.prove_identity(HHZZ, 3, 100) is None


def test_a_shorter_identity_is_settled_first(tmp_path):
    p = build(tmp_path, A)
    # z z is shorter, unproved and has no rewrite: it, not the target, is assumed; the target is reported assumed.
    assert p.add_identity(HHZZ, 3, 100) is True
    assert p.get_assumed() == [HH, ZZ]
    assert p.prove_identity(HHZZ, 3, 100) is None


def test_prove_identity_returns_the_shorter_identity_it_could_not_prove(tmp_path):
    p = build(tmp_path, A)
    assert p.prove_identity(HHZZ, 3, 100) == ZZ
    result, visited = p.prove_identity_with_visited(HHZZ, 3, 100)
    assert result == ZZ
    assert isinstance(visited, set) and {HHZZ, ZZ} <= visited
    assert p.get_assumed() == [HH]  # the pure search changes nothing


def test_count_limit_zero(tmp_path):
    # Only z -> s s applies to h x h z: one candidate.
    target = HXHZ
    p = build(tmp_path, E)
    visited, assumed = p.add_identity_search(target, 3, 0)
    assert assumed is True and len(visited) == 2
    assert p.get_assumed()[-1] == target
    q = build(tmp_path, E)
    result, seen = q.prove_identity_with_visited(target, 3, 0)
    assert result == target and len(seen) == 2
    # With room to search, the candidate has no established rewrite either.
    assert q.add_identity(target, 3, 50) is True
    assert q.get_assumed() == [ZSS, target]


# ---- rewriting rounds ------------------------------------------------------------------------------------------


def test_rounds(tmp_path):
    p = build(tmp_path, E)
    assert p.get_assumed() == [ZSS]
    # No rule for x.
    assert p.par_apply_rules(canon("x", "x"), 3) == []
    # z -> s s (proved) applies; s s -> z has the unproved identity z sdg sdg and is not applied.
    assert p.par_apply_rules(ZSS, 3) == [canon("s", "s", "s", "s")]
    assert p.par_apply_rules(ZZ, 3) == [ZSS, ZSS]  # one per z, duplicates kept
    assert p.par_apply_rules(ZZ, 0) == []  # s s is one instruction longer than z


def test_rounds_repeat_exactly(small_set):
    p = IdentityProver.build_from_eccs(small_set)
    # Doubled identities have enough selections for the rounds to be spread over the pool.
    doubled = [(i.inner + i.inner).rotate_representative() for i in fed_identities(small_set)]
    richest = max(doubled, key=lambda i: len(p.par_apply_rules(i, 3)))
    first = p.par_apply_rules(richest, 3)
    assert len(first) > 20
    for _ in range(20):
        assert p.par_apply_rules(richest, 3) == first


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    # Identities up to eight gates, searched up to eleven, and doubled ones: rounds large enough for the pool.
    path = tmp_path / "set.bin"
    generate(3, ["h", "t", "cx"], 4).dump_postcard(str(path))
    script = textwrap.dedent(f"""
        from morvane import ECCs, IdentityProver
        eccs = ECCs.from_postcard({str(path)!r})
        p = IdentityProver.build_from_eccs(eccs)
        print([str(i) for i in p.get_assumed()])
        for ident in sorted({{t[0] for t in eccs.to_identity_circuits()}}):
            result, visited = p.prove_identity_with_visited(ident, 3, 2000)
            print(result, sorted(str(v) for v in visited))
            doubled = (ident.inner + ident.inner).rotate_representative()
            if len(doubled) < 20:
                print([str(i) for i in p.par_apply_rules(doubled, 3)])
    """)
    outputs = []
    for threads in ["1", str(max(2, os.cpu_count() or 2))]:
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                             env={**os.environ, "OMP_NUM_THREADS": threads})
        outputs.append(run.stdout)
    assert outputs[0] == outputs[1]
    assert outputs[0].count("\n") > 50


# ---- proofs ----------------------------------------------------------------------------------------------------


def test_identities_that_rewrite_to_the_empty_identity_are_proved(tmp_path, capfd):
    p = build(tmp_path, A)
    capfd.readouterr()
    # h h rewrites to the empty identity by its own rule; h h h h reduces to h h.
    result, visited = p.prove_identity_with_visited(HH, 3, 100)
    assert result is None
    assert IdentityCirc(Circ([], [0])) in visited
    assert p.prove_identity(HHHH, 3, 100) is None
    proof = p.export_proof(HHHH, 3, 100)
    assert str(proof) == "0: Identity { h(0) h(0) h(0) h(0) (0) } <- 1, 1\n1: Identity { h(0) h(0) (0) } <- ASSUME\n"
    assert repr(proof) == "2"
    out = capfd.readouterr().out
    assert out == f"Exploring {HHHH.hash_value():x} 4 Identity {{ h(0) h(0) h(0) h(0) (0) }} (0 queued)\n"
    assert str(p.export_proof(HH, 3, 100)) == "0: Identity { h(0) h(0) (0) } <- ASSUME\n"


def test_export_of_assumptions_and_of_what_cannot_be_proved(tmp_path, capfd):
    p = build(tmp_path, A, B, C, E, F)
    capfd.readouterr()
    for assumed in p.get_assumed():
        if p.prove_identity(assumed, 3, 1000) is None:
            assert p.export_proof(assumed, 3, 1000).raw == [(assumed, None)]
    q = build(tmp_path, A)
    capfd.readouterr()
    assert q.export_proof(HHZZ, 3, 100) is None
    assert capfd.readouterr().out == ""


@pytest.fixture(scope="module", params=[(2, ["h", "cx"], 4), (3, ["h", "t", "cx"], 3), (2, ["h", "t", "cx"], 4),
                                        (2, ["h", "s", "cx"], 4), "h h = 1"])
def exportable(request, tmp_path_factory):
    """A built prover and the identities to export from it: those it was fed and those their searches visit; for the
    one class h h = 1, the powers of h, which reduce to h h through every shorter power."""
    if request.param == "h h = 1":
        p = build(tmp_path_factory.mktemp("hh"), A)
        return p, [IdentityCirc(Circ([h(0)] * n)) for n in range(2, 36, 2)]
    eccs = generate(*request.param)
    p = IdentityProver.build_from_eccs(eccs)
    pool = set(fed_identities(eccs))
    for ident in fed_identities(eccs):
        pool |= p.prove_identity_with_visited(ident, 3, 500)[1]
    return p, sorted(pool)


# (additional_size, count_limit): the limits of both searches of an export.
EXPORT_LIMITS = [(3, 5000), (3, 100), (3, 10), (3, 2), (3, 0), (1, 10), (0, 10), (0, 1)]


@pytest.mark.parametrize("additional_size, count_limit", EXPORT_LIMITS)
def test_every_provable_identity_exports_a_well_formed_proof(exportable, additional_size, count_limit, capfd):
    p, identities = exportable
    assumed = set(p.get_assumed())
    exported = []
    for ident in identities:
        if p.prove_identity(ident, additional_size, count_limit) is not None:
            continue
        proof = p.export_proof(ident, additional_size, count_limit)
        assert isinstance(proof, Proof)
        check_well_formed(proof, ident, assumed)
        exported.append(ident)
    capfd.readouterr()
    # Not vacuous: a good share of the pool needs a proof. The share varies from run to run (the evaluator's random
    # states pick the classes, the parallel searches what they visit) between about a quarter and a half.
    assert len(exported) >= len(identities) // 8
    h24 = IdentityCirc(Circ([h(0)] * 24))
    if h24 in identities and (additional_size, count_limit) == (3, 10):
        # Eleven nested searches of two identities each for prove_identity.
        assert h24 in exported


# ---- bad input -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("length", [20, 24, 34])
def test_identities_of_any_length(tmp_path, length):
    # Longer than any precomputed table of selections, and for 34 than a selection mask.
    p = build(tmp_path, A)
    long_id = IdentityCirc(Circ([h(0)] * length))
    shorter = IdentityCirc(Circ([h(0)] * (length - 2)))
    assert shorter in p.par_apply_rules(long_id, 3)
    assert p.prove_identity(long_id, 3, 100) is None
    proof = p.export_proof(long_id, 3, 100)
    assert proof is not None and proof.raw[0][0] == long_id
    assert p.add_identity(long_id, 3, 100) is False
    assert p.get_assumed() == [HH]


@pytest.mark.parametrize(
    "args, error, name",
    [
        ((HH.inner, 3, 10), TypeError, "identity"),
        ((HH, -1, 10), OverflowError, "additional_size"),
        ((HH, 3, -1), OverflowError, "count_limit"),
        ((HH, 2**64, 10), OverflowError, "additional_size"),
        ((HH, 3, 1.5), TypeError, "count_limit"),
        ((HH, "3", 10), TypeError, "additional_size"),
    ],
)
def test_argument_conversion(tmp_path, args, error, name):
    p = build(tmp_path, A)
    for method in [p.add_identity, p.add_identity_search, p.prove_identity, p.prove_identity_with_visited,
                   p.export_proof]:
        with pytest.raises(error, match=re.escape(name)):
            method(*args)
    assert p.get_assumed() == [HH]


def test_the_largest_limits_are_accepted(tmp_path, capfd):
    p = build(tmp_path, A)
    most = 2**64 - 1
    assert p.prove_identity(HHHH, most, most) is None
    assert p.par_apply_rules(HHHH, most) == p.par_apply_rules(HHHH, 3)
    assert p.export_proof(HHHH, most, most) is not None
    assert p.add_identity(HHZZ, most, most) is True


def test_bars_on_a_terminal_are_redrawn_in_place(tmp_path):
    path = tmp_path / "set.bin"
    load(tmp_path, [A, B, C, E, F]).dump_postcard(str(path))
    script = ("from morvane import ECCs, IdentityProver\n"
              f"IdentityProver.build_from_eccs(ECCs.from_postcard({str(path)!r}))")
    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen([sys.executable, "-c", script], stderr=follower)
        os.close(follower)
        chunks = []
        while True:
            try:
                data = os.read(leader, 4096)
            except OSError:  # the terminal is gone once the child has exited
                break
            if not data:
                break
            chunks.append(data)
        assert proc.wait() == 0
    finally:
        os.close(leader)
    text = b"".join(chunks).decode().replace("\r\n", "\n")
    first, rest = text.split("Proving Identities\n")
    assert first.startswith("Building identity prover from 5 ECCs\n\r")
    # Each bar is drawn at the start of the line, ends in its final state and then on a line break.
    for part in (first, rest):
        lines = part.split("\n")
        final = lines[-2].split("\r")[-1]
        assert re.fullmatch(r"#+ 5/5", final)
        assert "\r" in part


def test_a_failure_inside_a_parallel_round_is_raised_and_the_interpreter_goes_on(tmp_path):
    p = build(tmp_path, A)
    # Not an identity (taken as stored): removing an h h leaves circuits that fail the identity check, in a round
    # of 13 gates on one wire, large enough for the pool.
    gates = ["h", "h", "x"] * 4 + ["h"]
    broken = IdentityCirc.from_python({"instrs": [(g, (0, 255)) for g in gates], "perm": {"raw": 1 << 24}})
    for _ in range(3):
        with pytest.raises(InternalFailure, match="^IdentityCirc: circuit is not identity "):
            p.par_apply_rules(broken, 3)
    assert p.par_apply_rules(HHHH, 3) == [HH, HH, HH, HH]
    assert p.get_assumed() == [HH]
    # A prover takes no target that fails the identity check (see test_no_false_identity_becomes_an_assumption).
    with pytest.raises(ValueError, match=" is not an identity "):
        p.add_identity(broken, 3, 100)
    assert p.get_assumed() == [HH]
    assert p.add_identity(HHZZ, 3, 100) is True


def false_identity(gates, raw=1 << 24):
    """A circuit decoded from its Python form, which checks nothing: here not an identity."""
    return IdentityCirc.from_python({"instrs": [(g, (0, 255)) for g in gates], "perm": {"raw": raw}})


@pytest.mark.parametrize("method", ["add_identity", "add_identity_search"])
def test_no_false_identity_becomes_an_assumption(tmp_path, method):
    # t(0) = I: the decoder takes it as it is (callers rely on that), but a prover that assumed it would prove
    # anything. With no rule to try, the search would end at once and assume it.
    t_equals_one = false_identity(["t"])
    assert IdentityCirc.from_python(t_equals_one.pythonize()) == t_equals_one
    for p in (build(tmp_path), build(tmp_path, A, B)):
        before = (p.get_assumed(), p.totals())
        with pytest.raises(ValueError, match=re.escape("Identity { t(0) (0) } is not an identity (it fails the "
                                                       "identity check), so the prover cannot take it")):
            getattr(p, method)(t_equals_one, 3, 100)
        assert (p.get_assumed(), p.totals()) == before
        assert p.prove_identity(canon("t", "t", "t", "t", "t", "t", "t", "t"), 3, 100) is not None
    # Nor one with a rewrite on the way (h h z z t, which the rules of A and B shorten), nor a circuit that cannot
    # be checked at all (a qubit beyond its permutation): the prover stays as it was.
    p = build(tmp_path, A, B)
    before = (p.get_assumed(), p.totals())
    with pytest.raises(ValueError, match=r"^Identity \{ h\(0\) h\(0\) z\(0\) z\(0\) t\(0\) \(0\) \} is not"):
        getattr(p, method)(false_identity(["h", "h", "z", "z", "t"]), 3, 100)
    bad_qubit = IdentityCirc.from_python({"instrs": [("h", (3, 255)), ("h", (3, 255))], "perm": {"raw": 1 << 24}})
    with pytest.raises(ValueError, match="cannot be checked as an identity: .*so the prover cannot take it$"):
        getattr(p, method)(bad_qubit, 3, 100)
    assert (p.get_assumed(), p.totals()) == before
    # A true identity from the same decoder is taken as before.
    hhzz = IdentityCirc.from_python(HHZZ.pythonize())
    assert p.add_identity(hhzz, 3, 100) is False


def test_a_proof_through_a_derived_identity_and_the_table_limit(tmp_path, capfd):
    p = build(tmp_path, A, B)
    assert p.add_identity(HHZZ, 3, 100) is False  # derived, not assumed
    target = canon("h", "h", "h", "h", "z", "z")
    assert p.prove_identity(target, 3, 2) is None  # h h -> nothing reaches the established h h z z at once
    capfd.readouterr()
    proof = p.export_proof(target, 3, 100)
    assert str(proof) == (
        "0: Identity { h(0) h(0) h(0) h(0) z(0) z(0) (0) } <- 1, 3\n"
        "1: Identity { h(0) h(0) z(0) z(0) (0) } <- 2, 3\n"
        "2: Identity { z(0) z(0) (0) } <- ASSUME\n"
        "3: Identity { h(0) h(0) (0) } <- ASSUME\n")
    out = capfd.readouterr().out
    # The backward search needs the derived identity's own entry and the assumption h h: a table of four, more than
    # the forward search counts. Its limit bounds the forward search only.
    assert p.export_proof(target, 3, 2) == proof
    assert capfd.readouterr().out == out
