"""Python values decoded from fuzz input, and the encoder that turns real values into seed inputs.

Every byte string decodes to some value, so that mutations stay meaningful: the first byte of each value picks its
kind, and reading past the end gives zeros. Besides plain values (None, bools, ints, floats, str, bytes, lists,
tuples, dicts, sets) the decoder builds the hostile kinds that argument conversion must survive: sequences that make
their items on demand and keep no reference to them, mappings whose views change while read, numbers whose
`__index__` empties the container they sit in or raises, int subclasses that lie when printed or compared, and
objects of the module's classes made by `__new__` without `__init__`.
"""

from __future__ import annotations

import collections.abc
import struct

import morvane

# Texts the forms and the API know, so that short inputs reach past the first checks.
WORDS = ["instrs", "perm", "raw", "h", "x", "y", "z", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "swap", "i", "cs",
         "csdg", "rz(pi/3)", "q", "c", "", "pi", "theta", "H", "cx "]


class HostileError(Exception):
    """Raised by the hostile values themselves; the API lets it through."""


class Reader:
    """Choices read from fuzz input; reads past the end give zeros."""

    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def byte(self) -> int:
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def take(self, n: int) -> bytes:
        out = self.data[self.pos:self.pos + n]
        self.pos += len(out)
        return out + bytes(n - len(out))

    def uvarint(self) -> int:
        value, shift = 0, 0
        while shift < 70:
            b = self.byte()
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return value

    def at_end(self) -> bool:
        return self.pos >= len(self.data)


def write_uvarint(out: bytearray, value: int) -> None:
    while True:
        b = value & 0x7F
        value >>= 7
        out.append(b | (0x80 if value else 0))
        if not value:
            return


# ---- hostile kinds ---------------------------------------------------------------------------------------------


class OnDemand(collections.abc.Sequence):
    """Makes each item anew when asked and keeps no reference to it; may claim more items than it has."""

    def __init__(self, items, extra_len=0):
        self.items_ = items
        self.extra_len = extra_len

    def __len__(self):
        return len(self.items_) + self.extra_len

    def __getitem__(self, i):
        if isinstance(i, slice):
            return OnDemand(self.items_[i])
        if not 0 <= i < len(self.items_):
            raise IndexError(i)
        item = self.items_[i]
        return copy_value(item)


class ChangingMapping(collections.abc.Mapping):
    """A mapping whose keys() list is its own and which a hostile number may empty."""

    def __init__(self, pairs):
        self.keys_ = [k for k, _ in pairs]
        self.values_ = [v for _, v in pairs]

    def __getitem__(self, key):
        for k, v in zip(self.keys_, self.values_):
            if k == key:
                return v
        raise KeyError(key)

    def __iter__(self):
        return iter(list(self.keys_))

    def __len__(self):
        return len(self.keys_)

    def keys(self):
        return self.keys_

    def values(self):
        return self.values_


class Emptier:
    """A number whose `__index__` empties the containers it was put in, then answers (or raises)."""

    def __init__(self, value: int, raises: bool):
        self.value = value
        self.raises = raises
        self.containers: list = []

    def __index__(self):
        for c in self.containers:
            if isinstance(c, ChangingMapping):
                c.keys_.clear()
                c.values_.clear()
            else:
                c.clear()
        self.containers = []
        if self.raises:
            raise HostileError("index refused")
        return self.value

    def __float__(self):
        return float(self.__index__())


class LyingInt(int):
    """An int that prints something else and whose comparisons raise."""

    def __str__(self):
        raise HostileError("printed")

    __repr__ = __str__

    def __lt__(self, other):
        raise HostileError("compared")

    __le__ = __gt__ = __ge__ = __eq__ = __ne__ = __lt__
    __hash__ = int.__hash__


def copy_value(value):
    """A new object equal to value where Python allows one, so that the only reference is the caller's."""
    if isinstance(value, str):
        return "".join(list(value))
    if type(value) is int:
        return int(str(value)) if abs(value) < 10**1000 else value + 0
    if isinstance(value, list):
        return list(value)
    if isinstance(value, tuple):
        return tuple(value)
    return value


# ---- the decoder ------------------------------------------------------------------------------------------------

MAX_DEPTH = 8


def native_object(r: Reader):
    kind = r.byte() % 8
    h = morvane.Gate.from_name("h")
    if kind == 0:
        return morvane.Gate.from_name(WORDS[r.byte() % len(WORDS)]) or h
    if kind == 1:
        return h(r.byte() % 4)
    if kind == 2:
        return morvane.Circ([h(0), h(0)]).rotate_representative()
    if kind == 3:
        return morvane.Argument("q", r.byte())
    if kind == 4:
        return morvane.Circ([h(r.byte() % 3)])
    classes = [morvane.Instr, morvane.IdentityCirc, morvane.Circ, morvane.Gate, morvane.Argument, morvane.StateVec,
               morvane.Proof, morvane.ECCs, morvane.Evaluator]
    cls = classes[r.byte() % len(classes)]
    return cls.__new__(cls)


def decode(r: Reader, depth: int = 0):
    kind = r.byte() % 24
    if depth >= MAX_DEPTH and kind >= 10:
        kind %= 10
    if kind == 0:
        return None
    if kind == 1:
        return bool(r.byte() & 1)
    if kind in (2, 3):
        return r.byte()
    if kind == 4:
        return struct.unpack("<q", r.take(8))[0]
    if kind == 5:
        n = r.uvarint()
        return (-1) ** (n & 1) * (n >> 1)
    if kind == 6:
        return float(struct.unpack("<d", r.take(8))[0])
    if kind in (7, 8):
        return WORDS[r.byte() % len(WORDS)]
    if kind == 9:
        return r.take(min(r.uvarint(), 64)).decode("utf-8", "replace")
    if kind in (10, 11, 12):
        items = [decode(r, depth + 1) for _ in range(min(r.uvarint(), 64))]
        return items if kind != 12 else tuple(items)
    if kind == 13:
        pairs = [(decode(r, depth + 1), decode(r, depth + 1)) for _ in range(min(r.uvarint(), 16))]
        try:
            return dict(pairs)
        except (TypeError, HostileError):
            return ChangingMapping(pairs)
    if kind == 14:
        return OnDemand([decode(r, depth + 1) for _ in range(min(r.uvarint(), 64))], r.byte() % 3)
    if kind == 15:
        return ChangingMapping([(decode(r, depth + 1), decode(r, depth + 1)) for _ in range(min(r.uvarint(), 16))])
    if kind == 16:
        # A list holding a number that empties it (and maybe its siblings' container) while it is converted.
        emptier = Emptier(r.byte(), bool(r.byte() & 1))
        items = [decode(r, depth + 1) for _ in range(min(r.uvarint(), 8))]
        items.insert(r.byte() % (len(items) + 1), emptier)
        container = items if r.byte() & 1 else ChangingMapping([("raw", emptier), ("instrs", items)])
        emptier.containers.append(items)
        if isinstance(container, ChangingMapping):
            emptier.containers.append(container)
        return container
    if kind == 17:
        return LyingInt(decode_int(r))
    if kind == 18:
        return 10 ** (r.byte() * 20) * (1 if r.byte() & 1 else -1)
    if kind == 19:
        items = [decode(r, depth + 1) for _ in range(min(r.uvarint(), 8))]
        try:
            return frozenset(items) if r.byte() & 1 else set(items)
        except (TypeError, HostileError):
            return items
    if kind == 20:
        return r.take(min(r.uvarint(), 16))
    if kind == 21:
        return native_object(r)
    if kind == 22:
        return Emptier(r.byte(), bool(r.byte() & 1))
    return decode_int(r)


def decode_int(r: Reader) -> int:
    n = r.uvarint()
    return (-1) ** (n & 1) * (n >> 1)


def decode_value(data: bytes):
    return decode(Reader(data))


# ---- the encoder for seeds ----------------------------------------------------------------------------------------


def encode(value, out: bytearray | None = None) -> bytes:
    """The input that decodes to value: None, bools, ints, floats, str, lists, tuples, dicts and native objects that
    `native_object` can make."""
    out = bytearray() if out is None else out
    if value is None:
        out.append(0)
    elif isinstance(value, bool):
        out += bytes([1, int(value)])
    elif isinstance(value, int):
        if 0 <= value < 256:
            out += bytes([2, value])
        else:
            out.append(5)
            write_uvarint(out, abs(value) * 2 + (value < 0))
    elif isinstance(value, float):
        out.append(6)
        out += struct.pack("<d", value)
    elif isinstance(value, str):
        if value in WORDS:
            out += bytes([7, WORDS.index(value)])
        else:
            data = value.encode()
            out.append(9)
            write_uvarint(out, len(data))
            out += data
    elif isinstance(value, (list, tuple)):
        out.append(10 if isinstance(value, list) else 12)
        write_uvarint(out, len(value))
        for item in value:
            encode(item, out)
    elif isinstance(value, dict):
        out.append(13)
        write_uvarint(out, len(value))
        for k, v in value.items():
            encode(k, out)
            encode(v, out)
    elif isinstance(value, morvane.IdentityCirc) and value == morvane.Circ([morvane.Gate.from_name("h")(0)] * 2
                                                                          ).rotate_representative():
        out += bytes([21, 2])
    else:
        raise ValueError(f"cannot encode {value!r}")
    return bytes(out)
