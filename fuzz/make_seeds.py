"""Writes the seed inputs of every fuzz target, made with the API: python fuzz/make_seeds.py OUTDIR

OUTDIR/<target>/ receives files named after what they hold: ECC sets and provers saved by the module, Python forms of
their identities, proofs they export, calls of the conversion layer with well-formed arguments, parameter
expressions, and OpenQASM programs.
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

HEADER = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'
QASM = {
    "bell": "qreg q[2];\ncreg c[2];\nh q[0];\ncx q[0],q[1];\nmeasure q -> c;\n",
    "registers": "qreg a[2];\nqreg b[1];\ncreg c[1];\nh a;\ncx a,b;\nbarrier a,b[0];\nt b[0];\nmeasure b[0] -> c[0];\n",
    "rotations": "qreg q[2];\nrz(pi/4) q[0];\nrx(-0.3) q[1];\nry(2*pi/3) q[0];\nu3(0.1,pi/2,-pi) q[1];\nu2(0,pi) q[0];\n"
                 "u1(pi/8) q[1];\np(-pi/16) q[0];\nU(1,2,3) q[1];\nu(0.5,0.5,0.5) q[0];\nu0(1) q[1];\n",
    "named": "qreg q[3];\nid q[0];\nx q[1];\ny q[2];\nz q[0];\ns q[1];\nsdg q[2];\nt q[0];\ntdg q[1];\nsx q[2];\n"
             "sxdg q[0];\nCX q[0],q[1];\ncz q[1],q[2];\ncy q[2],q[0];\ncs q[0],q[1];\ncsdg q[1],q[2];\nswap q[0],q[2];\n",
    "composite": "qreg q[5];\nccx q[0],q[1],q[2];\nccz q[1],q[2],q[3];\ncswap q[3],q[0],q[1];\nch q[2],q[4];\n"
                 "crx(0.1) q[0],q[4];\ncry(0.2) q[1],q[4];\ncrz(pi/3) q[2],q[4];\ncu1(pi/2) q[3],q[4];\ncp(-pi/4) q[0],q[1];\n"
                 "cu3(0.1,0.2,0.3) q[1],q[2];\ncu(0.1,0.2,0.3,0.4) q[2],q[3];\ncsx q[3],q[4];\nrxx(0.5) q[0],q[2];\n"
                 "rzz(0.5) q[1],q[3];\nrzx(pi/4) q[2],q[4];\necr q[0],q[3];\nrccx q[0],q[1],q[2];\nrc3x q[0],q[1],q[2],q[3];\n"
                 "c3x q[1],q[2],q[3],q[4];\nc3sqrtx q[0],q[2],q[3],q[4];\nc4x q[0],q[1],q[2],q[3],q[4];\n",
    "definitions": "gate step(theta) a,b,c { ccx a,b,c; crz(theta/2) b,c; barrier a,b; ch a,c; }\n"
                   "gate twice(t) a,b,c { step(t) a,b,c; step(-t*2) c,a,b; }\ngate ccz a,b,c { h c; ccx a,b,c; h c; }\n"
                   "qreg q[3];\ncreg m[3];\ntwice(pi/5) q[0],q[1],q[2];\nccz q[2],q[1],q[0];\nmeasure q -> m;\n",
    "expressions": "qreg q[1];\nrz(-(2^-1)*pi + sin(pi/6)^2 - cos(0)/ln(exp(2)) * sqrt(4)) q[0];\n"
                   "gate g(a,b) x { u3(a*b, -a/b, tan(a)^2) x; }\ng(0.5, -3) q[0];\n",
    "huge": "qreg q[2];\nrz(1e300) q[0];\nu3(2^60,1e300,-1e300) q[1];\ncrz(2^80) q[0],q[1];\n",
    "nested": "gate a0 x { h x; t x; }\ngate a1 x { a0 x; a0 x; }\ngate a2 x { a1 x; a1 x; }\nqreg q[1];\na2 q[0];\n",
    "recursive": "gate g a { g a; }\nqreg q[1];\ng q[0];\n",
    "opaque": "opaque g a;\nqreg q[1];\n",
    "mid-circuit": "qreg q[1];\ncreg c[1];\nmeasure q[0] -> c[0];\nh q[0];\n",
}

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

    for name, body in QASM.items():
        write(out / "qasm", name, (HEADER + body).encode())


if __name__ == "__main__":
    main(Path(sys.argv[1]))
