"""Seeds: every operation that draws random numbers takes one, and the same seed and inputs give the same results and
byte-identical files in every process, whatever the number of threads."""

import contextlib
import hashlib
import io
import os
import subprocess
import sys

import pytest

from morvane import Circ, Evaluator, Gate, IdentityCirc, RawECCs, StateVec

h, t, cx = (Gate.from_name(n) for n in ("h", "t", "cx"))


def generate(seed, size=4):
    with contextlib.redirect_stdout(io.StringIO()):
        raw, counts = RawECCs.generate(Evaluator(2, seed=seed), [h, t, cx], size)
    return raw.simplify(), counts


def empty_set():
    return generate(0, size=0)[0].filter_single()


@pytest.mark.parametrize("make", [
    lambda seed: Evaluator(3, seed=seed),
    lambda seed: StateVec.random(3, seed=seed),
    lambda seed: StateVec.random_symmetric(3, seed=seed),
], ids=["Evaluator", "StateVec.random", "StateVec.random_symmetric"])
def test_a_seed_fixes_the_random_draw(make):
    assert make(7) == make(7)
    assert make(7) != make(8)
    assert make(None) != make(None)
    assert make(2**64 - 1) == make(2**64 - 1)


@pytest.mark.parametrize("call", [
    lambda seed: Evaluator(2, seed),
    lambda seed: StateVec.random(2, seed=seed),
    lambda seed: IdentityCirc(Circ([h(0), h(0)]), seed=seed),
    lambda seed: Circ([h(0), h(0)]).rotate_representative().check(seed=seed),
    lambda seed: empty_set().check(seed=seed),
], ids=["Evaluator", "StateVec.random", "IdentityCirc", "IdentityCirc.check", "ECCs.check"])
def test_bad_seeds_are_refused_naming_the_argument(call):
    call(0)
    with pytest.raises(OverflowError, match="^argument 'seed': integer -1 is out of range"):
        call(-1)
    with pytest.raises(OverflowError, match="^argument 'seed': integer 18446744073709551616 is out of range"):
        call(2**64)
    with pytest.raises(TypeError, match="^argument 'seed': expected an integer, got 'str'"):
        call("1")


def test_seeded_checks_pass_and_replay():
    identity = Circ([h(0), t(0), h(0), h(0), t.adjoint()(0), h(0)]).rotate_representative()
    assert identity.check(seed=3) is True and identity.check(seed=3) is True
    assert IdentityCirc(Circ([cx(0, 1), cx(0, 1)]), seed=3) == Circ([cx(0, 1), cx(0, 1)]).rotate_representative()


def files_of_a_run(tmp_path, name, seed, threads):
    folder = tmp_path / name
    folder.mkdir()
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    result = subprocess.run([sys.executable, "-m", "morvane", "-q", "--prove", "--seed", str(seed)], cwd=folder,
                            env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert f", seed {seed}\n" in result.stdout
    return {f: hashlib.sha256((folder / f).read_bytes()).hexdigest() for f in sorted(os.listdir(folder))}


def test_the_same_seed_writes_the_same_bytes_in_every_process_and_thread_count(tmp_path):
    one = files_of_a_run(tmp_path, "a", 11, 1)
    assert sorted(one) == ["eccs.bin", "eccs.json", "eccs.prover.bin"]
    assert files_of_a_run(tmp_path, "b", 11, 2) == one
    assert files_of_a_run(tmp_path, "c", 11, 1) == one


def test_the_same_seed_gives_the_same_classes_in_process():
    assert generate(5) == generate(5)
    eccs, _ = generate(5)
    assert eccs.check(seed=1) == [] and eccs.check(seed=2) == []
