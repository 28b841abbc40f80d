"""Fuzz targets: one function per entry point that reads untrusted data, each taking the raw input bytes.

A target loads the input through the entry point; a documented failure ends the attempt, and anything that loaded
goes through the operations a user would run on it (text forms, checks, identities, proofs, exports and reloads),
where InternalFailure is the only failure allowed. Any other exception escapes to the driver, which reports it as a
finding, as the sanitizers do with memory errors and undefined behaviour.
"""

from __future__ import annotations

import os
import re
import tempfile

import morvane
from morvane import ECCs, Gate, IdentityCirc, IdentityProver, InternalFailure, Proof
from values import HostileError, decode_value

WORK = os.environ.get("MORVANE_FUZZ_WORK") or tempfile.mkdtemp(prefix="morvane-fuzz-")


def scratch(name: str) -> str:
    return os.path.join(WORK, name)


class Undocumented(AssertionError):
    pass


def expect(ok: bool, e: BaseException) -> None:
    if not ok:
        raise Undocumented(f"undocumented {type(e).__name__}: {e}") from e


def run_ops(subject, ops) -> None:
    """Each operation works or raises InternalFailure (check_usable in ecc_ops allows less)."""
    for op in ops:
        try:
            op(subject)
        except InternalFailure:
            pass


READ_ERROR = re.compile(r"Failed to read postcard data: .+")


def check_read_error(e: BaseException) -> None:
    text = str(e)
    if type(e) is ValueError:
        expect(bool(READ_ERROR.fullmatch(text)), e)
    elif type(e) is InternalFailure:
        expect(text.startswith("Failed to deserialize Gate16 from "), e)
    else:
        expect(False, e)


def load_file(data: bytes, loader, check_error=check_read_error):
    path = scratch("input")
    with open(path, "wb") as f:
        f.write(data)
    try:
        return loader(path)
    except BaseException as e:  # noqa: BLE001
        check_error(e)
        return None


# ---- what users do with what loaded ------------------------------------------------------------------------------


def identity_ops(ident: IdentityCirc):
    def circ_ops(i):
        c = i.inner
        return (c.representative(), c.representative_with_perm(), c.rotate_representative(), c.remove_swaps(),
                c.compact_qubits(), c.reorder_instrs(), c.instrs_with_swaps(), c.inverse(), c.rotate(1),
                c.permut([1, 0]), c + c, str(c), repr(c), c.nqubits())

    def round_trip(i):
        back = i.pythonize()
        assert IdentityCirc.from_python(back) == i
        assert IdentityCirc.from_python(back).pythonize() == back

    return [str, repr, hash, lambda i: i.hash_value(), lambda i: (i[0], i[-1]), list, lambda i: i.nqubits(),
            lambda i: i.check(), lambda i: IdentityCirc(i.inner), lambda i: i.qargs_forward(0),
            lambda i: i.qargs_backward(max(len(i) - 1, 0)), circ_ops, round_trip]


def small(eccs: ECCs) -> bool:
    """Few enough circuits on few enough qubits for the costly operations; a set whose circuits cannot even be
    listed (values that `validate` refuses) is not small."""
    try:
        return eccs.nqubits <= 3 and sum(len(c.circuits()) for c in eccs.to_list()) <= 24
    except InternalFailure:
        return False


def prover_probes(prover: IdentityProver) -> list[IdentityCirc]:
    h = Gate.from_name("h")
    probes = [IdentityCirc(morvane.Circ([h(0), h(0)])), IdentityCirc(morvane.Circ([]))]
    return probes + prover.get_assumed()[:2]


def exactly(verify) -> None:
    """An exact verification: a gate without exact form and an overflowing coefficient are documented failures."""
    try:
        verify()
    except ValueError as e:
        expect(" has no exact form" in str(e), e)
    except OverflowError as e:
        expect("exact arithmetic overflows" in str(e), e)


def prover_ops(prover: IdentityProver):
    ops = [lambda p: p.get_assumed(), lambda p: (p.dump_postcard(scratch("prover.bin")),
                                                  IdentityProver.from_postcard(scratch("prover.bin")))]
    if len(prover.get_assumed()) <= 24:
        ops.append(lambda p: exactly(p.verify_assumptions))
    for x in prover_probes(prover):
        ops += [lambda p, x=x: p.par_apply_rules(x, 1), lambda p, x=x: p.prove_identity(x, 1, 40),
                lambda p, x=x: p.prove_identity_with_visited(x, 1, 40), lambda p, x=x: proof_ops(p.export_proof(x, 1, 40)),
                lambda p, x=x: adding(p.add_identity_search, x), lambda p, x=x: adding(p.add_identity, x)]
    return ops


def adding(add, identity: IdentityCirc) -> None:
    """A prover refuses, with ValueError, to take a circuit that fails the identity check (a loaded prover's
    assumptions are taken as stored); it takes any other."""
    try:
        add(identity, 1, 40)
    except ValueError as e:
        expect(" so the prover cannot take it" in str(e), e)
        try:
            identity.check()
        except InternalFailure:
            return
        raise Undocumented(f"a prover refused an identity that passes the identity check: {e}") from e


def proof_ops(proof: Proof | None) -> None:
    if proof is None:
        return
    assert Proof(proof.raw) == proof
    assert not proof < proof
    str(proof)
    repr(proof)


def check_usable(eccs: ECCs) -> None:
    """The rule the command line builds on: `validate` refuses a loaded set with ValueError only, and on a set it
    accepts, the check finds no failing class and the conversions fail with nothing, InternalFailure included."""
    try:
        eccs.validate(seed=1)
    except ValueError:
        return
    try:
        failed = eccs.check(seed=1)
        assert failed == [], f"validate accepted a set whose classes fail the check: {failed[:1]}"
        eccs.to_identity_circuits()
        str(eccs)
        for ecc in eccs.to_list():
            ecc.circuits()
            str(ecc)
        for swaps in (True, False):
            eccs.dump_quartz(scratch("usable.json"), swaps=swaps)
    except InternalFailure as e:
        raise Undocumented(f"InternalFailure on a set that validate accepted: {e}") from e


def ecc_ops(eccs: ECCs):
    def round_trip(e):
        e.dump_postcard(scratch("out.bin"))
        assert ECCs.from_postcard(scratch("out.bin")) == e

    def identities(e):
        for ident, _, _ in e.to_identity_circuits()[:4]:
            run_ops(ident, identity_ops(ident))

    def prover(e):
        if small(e):
            prover = IdentityProver.build_from_eccs(e)
            run_ops(prover, prover_ops(prover))

    def quartz(e):
        for swaps in (True, False):
            e.dump_quartz(scratch("out.json"), swaps=swaps)
            try:
                ECCs.from_quartz(scratch("out.json"))
            except ValueError:
                pass  # what the reader does not take, such as parameterized gates

    ops = [len, str, lambda e: e.nqubits, lambda e: e.filter_single(), lambda e: e.check(), identities, quartz,
           round_trip, prover, check_usable]
    if small(eccs):
        ops.append(lambda e: exactly(e.verify_exact))
    for ecc in eccs.to_list()[:6]:
        ops += [lambda _, ecc=ecc: str(ecc), lambda _, ecc=ecc: ecc.circuits()]
    return ops


# ---- targets -------------------------------------------------------------------------------------------------


def eccs_postcard(data: bytes) -> None:
    """`ECCs.from_postcard` on the input as a file."""
    eccs = load_file(data, ECCs.from_postcard)
    if eccs is not None:
        run_ops(eccs, ecc_ops(eccs))


def check_quartz_error(e: BaseException) -> None:
    expect(type(e) is ValueError, e)


def eccs_quartz(data: bytes) -> None:
    """`ECCs.from_quartz` on the input as a file."""
    eccs = load_file(data, ECCs.from_quartz, check_quartz_error)
    if eccs is not None:
        run_ops(eccs, ecc_ops(eccs))


def prover_postcard(data: bytes) -> None:
    """`IdentityProver.from_postcard` on the input as a file."""
    prover = load_file(data, IdentityProver.from_postcard)
    if prover is not None:
        run_ops(prover, prover_ops(prover))


def check_form_error(e: BaseException) -> None:
    # The hostile values' own exceptions (and what Python raises for their broken protocols) go through as they are.
    if isinstance(e, (HostileError, IndexError, KeyError)):
        return
    expect(type(e) in (TypeError, ValueError, OverflowError, Exception, InternalFailure), e)


def python_form(data: bytes) -> None:
    """`IdentityCirc.from_python` on a Python value decoded from the input."""
    form = decode_value(data)
    try:
        ident = IdentityCirc.from_python(form)
    except BaseException as e:  # noqa: BLE001
        check_form_error(e)
        return
    run_ops(ident, identity_ops(ident))


def with_identities(value):
    """The value with every loadable identity form in it replaced by its identity."""
    if isinstance(value, dict) and "instrs" in value:
        try:
            return IdentityCirc.from_python(value)
        except BaseException:  # noqa: BLE001
            return value
    if isinstance(value, list):
        return [with_identities(v) for v in value]
    if isinstance(value, tuple):
        return tuple(with_identities(v) for v in value)
    return value


def proof_data(data: bytes) -> None:
    """`Proof(data)` on entries decoded from the input, identities given by their Python forms."""
    value = with_identities(decode_value(data))
    try:
        proof = Proof(value)
    except (TypeError, OverflowError, HostileError, IndexError, KeyError):
        return
    proof_ops(proof)
    for ident, _ in proof.raw[:3]:
        run_ops(ident, identity_ops(ident))


def conversion(data: bytes) -> None:
    """Every conversion of the binding layer with hostile arguments decoded from the input."""
    from calls import CALLS

    if not data:
        return
    call = CALLS[data[0] % len(CALLS)]
    args = decode_value(data[1:])
    args = list(args) if isinstance(args, (list, tuple)) else [args]
    try:
        call(*args)
    except (TypeError, OverflowError, ValueError, IndexError, KeyError, RuntimeError, HostileError, InternalFailure,
            Exception) as e:
        # Exception (exact) is what a Python form's missing or duplicate field raises; its subclasses are checked.
        expect(type(e) is not SystemError and not isinstance(e, (Undocumented, AssertionError)), e)



# Expansions beyond this many gates are refused while fuzzing, so that one input stays within the run's time.
QASM_GATES = 200_000


def qasm(data: bytes) -> None:
    """`Program.from_qasm` on the input as text; what reads goes into each named basis, and each result is written
    and read back as itself (and, when small, checked equivalent to what was read)."""
    from morvane.qasm import BASES, Program, QasmError, default_basis, equivalent, to_basis

    text = data.decode("utf-8", "surrogateescape")
    try:
        program = Program.from_qasm(text, max_gates=QASM_GATES)
    except ValueError as e:
        expect(isinstance(e, QasmError), e)
        return
    default_basis(program)
    for basis in BASES:
        try:
            out = to_basis(program, basis)
        except ValueError as e:
            # nam and ibm hold any gate a program can hold; only a full gate table stops them.
            expect(basis == "clifford+t" or "gate table is full" in str(e), e)
            continue
        back = Program.from_qasm(out.to_qasm())
        assert back == out, f"the {basis} program does not read back as itself"
        if out.nqubits <= 5 and len(out.ops) <= 400:
            assert equivalent(program, out), f"the {basis} program is not the one read"
