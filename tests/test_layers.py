"""The source folders are layers, and every include points down them: a header edit in a low layer never reaches
code below it, and the core never sees Python."""

import re
from collections import defaultdict
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
# Lowest first. The Python layer (src/lib and every *.pybind.* file) sits above them all.
LAYERS = ["utils", "groups", "circ", "state", "search", "identity", "opt"]
PYTHON = len(LAYERS)
INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^>"]+)[>"]', re.M)


def layer(path: str) -> int:
    folder = path.split("/", 1)[0]
    if ".pybind." in path or folder == "lib":
        return PYTHON
    return LAYERS.index(folder)


def sources() -> dict[str, list[str]]:
    """Every source file under src (as a path relative to it) with the includes it names."""
    return {
        str(p.relative_to(SRC)): INCLUDE.findall(p.read_text())
        for p in sorted(SRC.rglob("*"))
        if p.suffix in (".hpp", ".cpp")
    }


def local_includes(files: dict[str, list[str]]):
    for path, includes in files.items():
        for inc in includes:
            if (SRC / inc).exists():
                yield path, inc


def test_every_source_folder_is_a_known_layer():
    assert {p.split("/", 1)[0] for p in sources()} <= set(LAYERS) | {"lib"}


def test_includes_point_down_the_layers():
    upward = [
        f"{path} includes {inc}"
        for path, inc in local_includes(sources())
        if layer(inc) > layer(path)
    ]
    assert upward == []


def folder(path: str) -> str:
    """The folder of a core file; binding files, wherever they sit, count as the Python layer."""
    return "lib" if layer(path) == PYTHON else path.rsplit("/", 1)[0]


def test_no_two_folders_include_each_other():
    edges = defaultdict(set)
    for path, inc in local_includes(sources()):
        a, b = folder(path), folder(inc)
        if a != b:
            edges[a].add(b)
    cycles = sorted(f"{a} <-> {b}" for a in edges for b in edges[a] if a < b and a in edges.get(b, ()))
    assert cycles == []


def test_only_the_python_layer_includes_pybind11():
    core = [path for path, includes in sources().items()
            if layer(path) < PYTHON and any(i.startswith("pybind11/") for i in includes)]
    assert core == []


def test_only_the_module_file_includes_the_registration_of_other_types():
    """A binding file includes its own registration header (and helpers of its own folder), so that editing one
    type's core header rebuilds one binding file and the module file."""
    crossing = [
        f"{path} includes {inc}"
        for path, inc in local_includes(sources())
        if inc.endswith(".pybind.hpp") and path != "lib/module.cpp"
        and inc.rsplit("/", 1)[0] != path.rsplit("/", 1)[0]
    ]
    assert crossing == []


@pytest.mark.parametrize(
    "path, include, expected",
    [
        ("circ/gate.cpp", "state/qreal.hpp", True),
        ("circ/circuit.pybind.cpp", "identity/idcircuit.hpp", False),
        ("search/ecc.hpp", "circ/circuit.hpp", False),
        ("identity/eccprove.hpp", "lib/binding.hpp", True),
    ],
)
def test_the_check_tells_upward_includes(path, include, expected):
    assert (layer(include) > layer(path)) is expected
