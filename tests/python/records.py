"""Save-file records written field by field, for the files save() never writes (crafted and
damaged ones): the record encoding's integers, floats, strings, optional arrays and the corpus."""

import struct

import numpy as np


def u64(v):
    return struct.pack("<Q", v)


def f64(v):
    return struct.pack("<d", v)


def string(s):
    b = s.encode()
    return u64(len(b)) + b


def strings(xs):
    return u64(len(xs)) + b"".join(string(x) for x in xs)


def arr2(a, rows=None, cols=None):
    """An optional 2-D float64 array (None: absent); `rows` and `cols` override the stored shape."""
    if a is None:
        return b"\x00"
    a = np.asarray(a, float)
    r, c = a.shape if rows is None else (rows, cols)
    return b"\x01" + u64(r) + u64(c) + u64(a.size) + a.astype("<f8").tobytes()


def arr3f32(a):
    """An optional 3-D float32 array (None: absent)."""
    if a is None:
        return b"\x00"
    a = np.asarray(a, np.float32)
    return b"\x01" + b"".join(u64(n) for n in a.shape) + u64(a.size) + a.astype("<f4").tobytes()


def corpus(vocab, docs):
    """A present corpus: documents as word ids, names d0, d1, ..., no labels, counts of 1."""
    out = strings(vocab) + u64(len(docs))
    for d in docs:
        out += u64(len(d)) + struct.pack(f"<{len(d)}I", *d)
    out += strings([f"d{i}" for i in range(len(docs))]) + strings([""] * len(docs))
    out += u64(len(vocab)) + struct.pack(f"<{len(vocab)}I", *[1] * len(vocab))
    out += u64(len(vocab)) + struct.pack(f"<{len(vocab)}I", *[1] * len(vocab))
    return b"\x01" + out
