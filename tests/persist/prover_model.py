"""An independent model of prover files, for checking the native encoder and decoder.

A circuit is (instrs, word): instrs a tuple of (gate display name, qubit slot 0, qubit slot 1) with 255 for an absent
slot, word the packed permutation. A prover is (assume, proved, circ_map): a list of circuits, a list of circuits
(the set in file order) and a list of (key circuit, list of circuits) (the map in file order).
"""

from __future__ import annotations

from ecc_reference import Reader, leb128

from morvane import IdentityCirc


def encode_circ(circ) -> bytes:
    instrs, word = circ
    out = bytearray(leb128(len(instrs)))
    for name, q0, q1 in instrs:
        text = name.encode()
        out += leb128(len(text)) + text + bytes([q0, q1])
    return bytes(out + leb128(word))


def encode_prover(assume, proved, circ_map) -> bytes:
    out = bytearray(leb128(len(assume)))
    for c in assume:
        out += encode_circ(c)
    out += leb128(len(proved))
    for c in proved:
        out += encode_circ(c)
    out += leb128(len(circ_map))
    for key, targets in circ_map:
        out += encode_circ(key) + leb128(len(targets))
        for t in targets:
            out += encode_circ(t)
    return bytes(out)


def _circ(r: Reader):
    instrs = []
    for _ in range(r.varint()):
        name = r.text()
        instrs.append((name, r.byte(), r.byte()))
    return tuple(instrs), r.varint()


def decode_prover(data: bytes):
    r = Reader(data)
    assume = [_circ(r) for _ in range(r.varint())]
    proved = [_circ(r) for _ in range(r.varint())]
    circ_map = []
    for _ in range(r.varint()):
        key = _circ(r)
        circ_map.append((key, [_circ(r) for _ in range(r.varint())]))
    return assume, proved, circ_map


def as_identity(circ) -> IdentityCirc:
    instrs, word = circ
    return IdentityCirc.from_python({"instrs": [(n, (a, b)) for n, a, b in instrs], "perm": {"raw": word}})


def as_model(ident: IdentityCirc):
    form = ident.pythonize()
    return tuple((n, a, b) for n, (a, b) in form["instrs"]), form["perm"]["raw"]
