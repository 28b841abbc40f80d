"""Writes the seed inputs of every fuzz target, made with the API: python fuzz/make_seeds.py OUTDIR

OUTDIR/<target>/ receives files named after what they hold: ECC sets and provers saved by the module, Python forms of
their identities, proofs they export, calls of the conversion layer with well-formed arguments, and parameter
expressions.
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import morvane  # noqa: E402
from morvane import Circ, Evaluator, Gate, IdentityProver, RawECCs  # noqa: E402
from values import encode  # noqa: E402

GATE_SETS = [(1, ("h", "t"), 4), (1, ("h", "s", "x"), 3), (2, ("h", "cx"), 3), (2, ("h", "t", "cx"), 2),
             (3, ("h", "t", "cx"), 2), (2, ("x", "rz(pi/3)", "cz", "swap"), 2)]

EXPRESSIONS = ["pi", "pi/4", "-pi/2", "2*pi/3", "theta", "-theta^2 + 1", "sqrt(2)/2", "sin(theta)*cos(phi)",
               "exp(ln(2))", "1e-3", "1.5E+2", "(pi)", "((theta + 1) * -2) / 3", "2^3^2", "tan(0)", "1/0", "log(1)",
               "x y", "", "  7  ", "--1", "0.5 )", "3 %"]


def write(folder: Path, name: str, data: bytes) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def gate_sets(out: Path):
    """Yields (name, ECCs) for the small gate sets, saving each set and its prover as seeds."""
    for n, names, size in GATE_SETS:
        gates = [Gate.from_name(g) for g in names]
        raw, _ = RawECCs.generate(Evaluator(n), gates, size)
        eccs = raw.simplify()
        name = f"{'-'.join(names).replace('/', '_')}-{n}q-{size}"
        path = out / "tmp.bin"
        eccs.dump_postcard(str(path))
        write(out / "eccs_postcard", name, path.read_bytes())
        eccs.filter_single().dump_postcard(str(path))
        write(out / "eccs_postcard", name + "-multi", path.read_bytes())
        for swaps in (True, False):
            eccs.filter_single().dump_quartz(str(path), swaps=swaps)
            write(out / "eccs_quartz", f"{name}-{'swaps' if swaps else 'no-swaps'}", path.read_bytes())
        if n <= 2:
            IdentityProver.build_from_eccs(eccs.filter_single()).dump_postcard(str(path))
            write(out / "prover_postcard", name, path.read_bytes())
        path.unlink()
        yield name, eccs


def identity_forms(value):
    """Proof entries with each identity replaced by its Python form, as the proof target reads them."""
    return [[ident.pythonize(), list(dep) if dep is not None else None] for ident, dep in value]


def main(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for name, eccs in list(gate_sets(out)):
        witnesses = eccs.filter_single().to_identity_circuits()
        for k, (ident, _, _) in enumerate(witnesses[:3]):
            write(out / "python_form", f"{name}-{k}", encode(ident.pythonize()))
        if witnesses and eccs.nqubits <= 2:
            prover = IdentityProver.build_from_eccs(eccs.filter_single())
            for k, (ident, _, _) in enumerate(witnesses[-2:]):
                proof = prover.export_proof(ident, 2, 10000)
                if proof is not None:
                    write(out / "proof_data", f"{name}-{k}", encode(identity_forms(proof.raw)))
    write(out / "eccs_postcard", "empty", b"")
    write(out / "eccs_quartz", "empty-document", b'[[[0],[0]],{}]')
    write(out / "prover_postcard", "empty", b"")

    from calls import CALLS

    h = Gate.from_name("h")
    ident = Circ([h(0), Gate.from_name("t")(1), h(0), Gate.from_name("tdg")(1)]).rotate_representative()
    arguments = [[], [0], [1, 0], [[0, 1]], [[2, 0, 1]], ["q", 3], [[("q", 0)], [("c", 1)]], [ident.pythonize()],
                 [[[0.5, 0.5], [0.5, -0.5]]], [["theta"]], [[0.0, 1.0], [1.0, 0.0]]]
    for index in range(len(CALLS)):
        for k, args in enumerate(arguments):
            write(out / "conversion", f"call{index}-{k}", bytes([index]) + encode(args))

    for k, text in enumerate(EXPRESSIONS):
        write(out / "param_expr", f"expr{k}", text.encode())


if __name__ == "__main__":
    main(Path(sys.argv[1]))
