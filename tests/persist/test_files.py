"""Binary files of every kind: file-system errors, and the safe replacement of the file being saved over (a save
that fails half way leaves the old file byte for byte and no temporary file behind)."""

import os
import subprocess
import sys

import pytest
from ecc_reference import encode_eccs
from prover_model import encode_prover

import morvane
from morvane import ECCs, IdentityProver

LIMIT = 20000  # bytes a child may write: two full 8192-byte buffers, then a short write and a refused one


def instr(k):
    if k % 4 == 0:
        return ["cx", "cz"][k % 8 // 4], (k % 3, (k + 1) % 3)
    return ["h", "t", "rz(pi/3)"][k % 4 - 1], (k % 3,)


def big_eccs(tmp_path):
    classes = [[([instr(7 * i + j) for j in range(6)], (0, 1, 2)) for i in range(c, c + 4)] for c in range(0, 2400, 4)]
    path = tmp_path / "big-source.bin"
    path.write_bytes(encode_eccs(classes, 3))
    assert path.stat().st_size > 3 * LIMIT
    return ECCs.from_postcard(str(path))


def big_prover(tmp_path):
    def model_instr(k):
        name, qubits = instr(k)
        return (name, *qubits, *[255] * (2 - len(qubits)))

    # Distinct identities: instruction j is told by octal digit j of i.
    identities = [(tuple(model_instr(i // 8**j % 8) for j in range(6)), 3 << 24 | 0o210) for i in range(3000)]
    path = tmp_path / "big-source.bin"
    path.write_bytes(encode_prover(identities[:50], identities, [(identities[0], identities[1:40])]))
    assert path.stat().st_size > 3 * LIMIT
    return IdentityProver.from_postcard(str(path))


KINDS = {"ECCs": big_eccs, "IdentityProver": big_prover}


@pytest.fixture(params=sorted(KINDS))
def saved(request, tmp_path):
    """(class name, a large value of that class, the path of a file holding it)."""
    value = KINDS[request.param](tmp_path)
    source = tmp_path / "source.bin"
    value.dump_postcard(str(source))
    assert source.stat().st_size > 2 * LIMIT
    return request.param, value, source


CHILD = """
import resource, signal, sys
import morvane
kind, source, target, limit = sys.argv[1:]
value = getattr(morvane, kind).from_postcard(source)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(limit), int(limit)))
try:
    value.dump_postcard(target)
except ValueError as e:
    print(e)
else:
    print("saved")
"""


@pytest.mark.parametrize("old", [b"", b"old contents \x00\xff" * 3, bytes(range(256)) * 200],
                         ids=["empty", "short", "longer than the limit"])
def test_a_save_that_fails_half_way_keeps_the_old_file(saved, tmp_path, old):
    kind, _, source = saved
    folder = tmp_path / "target"
    folder.mkdir()
    target = folder / "file.bin"
    target.write_bytes(old)
    run = subprocess.run([sys.executable, "-c", CHILD, kind, str(source), str(target), str(LIMIT)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "Failed to write postcard data: File too large"
    assert target.read_bytes() == old
    assert os.listdir(folder) == ["file.bin"]


def test_a_save_to_a_new_name_that_fails_leaves_nothing(saved, tmp_path):
    kind, _, source = saved
    folder = tmp_path / "target"
    folder.mkdir()
    run = subprocess.run([sys.executable, "-c", CHILD, kind, str(source), str(folder / "new.bin"), str(LIMIT)],
                         capture_output=True, text=True, timeout=300)
    assert run.stdout.strip() == "Failed to write postcard data: File too large", run.stderr
    assert os.listdir(folder) == []


def test_a_save_replaces_a_longer_file_completely(saved, tmp_path):
    kind, value, source = saved
    target = tmp_path / "file.bin"
    target.write_bytes(b"\xee" * (source.stat().st_size + 5000))
    value.dump_postcard(str(target))
    assert target.read_bytes() == source.read_bytes()
    assert getattr(morvane, kind).from_postcard(str(target)) is not None
    assert sorted(os.listdir(tmp_path)) == sorted(["file.bin", "source.bin", "big-source.bin"])


class FsPath:
    """A path-like object of the caller's own, giving its path as bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return os.fsencode(self.path)


def test_paths_may_be_path_like(saved, tmp_path):
    kind, value, source = saved
    cls = getattr(morvane, kind)
    for path in [tmp_path / "pathlib.bin", FsPath(str(tmp_path / "fspath.bin"))]:
        value.dump_postcard(path)
        with open(path, "rb") as f:
            assert f.read() == source.read_bytes()
        cls.from_postcard(path).dump_postcard(str(tmp_path / "again.bin"))
        assert (tmp_path / "again.bin").read_bytes() == source.read_bytes()


def test_file_system_errors(saved, tmp_path):
    kind, value, _ = saved
    load = getattr(morvane, kind).from_postcard
    with pytest.raises(OSError, match="^Failed to create file: Is a directory$"):
        value.dump_postcard(str(tmp_path))
    with pytest.raises(OSError, match="^Failed to create file: No such file or directory$"):
        value.dump_postcard(str(tmp_path / "missing" / "file.bin"))
    with pytest.raises(OSError, match="^Failed to open file: No such file or directory$"):
        load(str(tmp_path / "missing.bin"))
    # A folder opens for reading but yields no bytes; so does an empty file.
    (tmp_path / "empty.bin").write_bytes(b"")
    for path in [tmp_path, tmp_path / "empty.bin"]:
        with pytest.raises(ValueError, match="^Failed to read postcard data: Hit the end of buffer, expected more data$"):
            load(str(path))
    with pytest.raises(TypeError, match="^argument 'filepath': expected a str or an os.PathLike, got 'NoneType'$"):
        load(None)
