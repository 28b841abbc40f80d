"""Persistence: the plain-Python form of identities (both directions) and prover files (save and load).

The prover comes from the classes of {h, t, cx} on three qubits up to three instructions; its build is not timed.
Times are the best of a few runs.
"""

from __future__ import annotations

import os
import tempfile
import time

import morvane


def report(figure: str, value: float, unit: str) -> None:
    print(f"{figure:<60} {value:14.4g} {unit}", flush=True)


def best_of(runs: int, call) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def quietly(call):
    """Runs call with the native progress output (standard output and error) sent to the null device."""
    saved = [os.dup(1), os.dup(2)]
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.close(null)
    try:
        return call()
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved:
            os.close(fd)


def main() -> None:
    gates = [morvane.Gate.from_name(n) for n in ("h", "t", "cx")]
    eccs = quietly(lambda: morvane.RawECCs.generate(morvane.Evaluator(3), gates, 3)[0].simplify().filter_single())
    prover = quietly(lambda: morvane.IdentityProver.build_from_eccs(eccs))

    identities = [w[0] for w in eccs.to_identity_circuits()]
    forms = [i.pythonize() for i in identities]
    count = len(identities) * 20
    seconds = best_of(5, lambda: [i.pythonize() for _ in range(20) for i in identities])
    report(f"pythonize ({len(identities)} identities, x20)", count / seconds, "identities/s")
    seconds = best_of(5, lambda: [morvane.IdentityCirc.from_python(f) for _ in range(20) for f in forms])
    report(f"from_python ({len(identities)} identities, x20)", count / seconds, "identities/s")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "prover.bin")
        save = best_of(5, lambda: prover.dump_postcard(path))
        size = os.path.getsize(path)
        load = best_of(5, lambda: morvane.IdentityProver.from_postcard(path))
    report(f"prover file ({len(eccs)} classes): size", size / 1024, "KiB")
    report("prover file: save", save * 1e3, "ms")
    report("prover file: load", load * 1e3, "ms")
    report("prover file: load rate", size / load / 2**20, "MiB/s")


if __name__ == "__main__":
    main()
