"""Telling an ECC set's format from its file, and replacing files whole, as every command and function does."""

import os

import pytest

from morvane import optimization
from morvane.files import is_quartz_json, replace_atomically, write_text_atomically


@pytest.mark.parametrize("name, head, quartz", [
    ("set.json", b"", True),                       # by its name, whatever it holds
    ("set.JSON", b"\x01\x02", True),
    ("set", b"[[\"header\"], {}]", True),
    ("set", b"  \n [ \t[1]]", True),               # whitespace aside
    ("set.bin", b"[\x05\x00\x01", False),          # a binary set of 91 classes starts with "["
    ("set.bin", b"\x02\x03", False),
    ("set", b"", False),
])
def test_quartz_files_are_told_from_binary_ones(tmp_path, name, head, quartz):
    path = tmp_path / name
    path.write_bytes(head)
    assert is_quartz_json(path) is quartz
    assert is_quartz_json(str(path)) is quartz


def test_a_binary_set_starting_with_a_bracket_goes_to_the_binary_reader(tmp_path):
    path = tmp_path / "ninety-one.bin"
    path.write_bytes(b"[\x05\x00\x01")
    with pytest.raises(ValueError) as e:
        optimization.load_eccs(path)
    assert "JSON" not in str(e.value) and "Quartz" not in str(e.value)


def test_a_failed_write_leaves_the_old_file_and_no_stray_one(tmp_path):
    path = tmp_path / "out.qasm"
    write_text_atomically(str(path), "old\n")

    def fail(temp):
        with open(temp, "w") as f:
            f.write("half")
        raise OSError("disk full")

    with pytest.raises(OSError):
        replace_atomically(str(path), fail)
    assert path.read_text() == "old\n" and os.listdir(tmp_path) == ["out.qasm"]
    write_text_atomically(str(tmp_path / "new" / "out.qasm"), "new\n")  # a missing folder is made
    assert (tmp_path / "new" / "out.qasm").read_text() == "new\n"
