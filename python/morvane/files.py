"""Files: replacing a file whole or not at all, telling an ECC set's format from its first bytes, and the version
that files and caches are marked with."""

from __future__ import annotations

import importlib.metadata
import os
import tempfile
from typing import Callable


def version() -> str:
    """The installed package's version, or "(version unknown)" when it runs from a tree that was not installed."""
    try:
        return importlib.metadata.version("morvane")
    except importlib.metadata.PackageNotFoundError:
        return "(version unknown)"


def is_quartz_json(path: str | os.PathLike[str]) -> bool:
    """A Quartz ECC-set file: named .json, or starting with "[[" (whitespace aside). A binary ECC set starts with its
    class count and its first class's circuit count, which read "[[" only for 91 classes whose first has 91
    circuits; one byte "[" alone is any binary set of 91 classes."""
    path = os.fspath(path)
    if path.lower().endswith(".json"):
        return True
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return False
    return b"".join(head.split())[:2] == b"[["


def temp_beside(path: str, suffix: str = ".tmp") -> str:
    """A new empty file in the folder of `path` (made when missing), to be written and then put in its place: a
    rename within one folder replaces a file whole."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.", suffix=suffix)
    os.close(fd)
    return temp


def replace_atomically(path: str, write: Callable[[str], None]) -> None:
    """Calls `write` with the path of a file beside `path`, then puts that file in the place of `path`: readers see
    the old file or the new one, never a part; on any failure the old file stays and the new one goes."""
    temp = temp_beside(path)
    try:
        write(temp)
        os.replace(temp, path)
    finally:
        if os.path.exists(temp):
            os.unlink(temp)


def write_text_atomically(path: str, text: str) -> None:
    """Writes `text` (UTF-8) as the whole of `path`, with replace_atomically."""

    def write(temp: str) -> None:
        with open(temp, "w", encoding="utf-8") as f:
            f.write(text)

    replace_atomically(path, write)
