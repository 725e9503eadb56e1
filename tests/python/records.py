"""The record encoding of model save files, written field by field, so that tests can make the
files that save() never writes."""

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
    """An optional 2-D float64 array; `rows` and `cols` override the stored shape."""
    if a is None:
        return b"\x00"
    a = np.asarray(a, float)
    r, c = a.shape if rows is None else (rows, cols)
    return b"\x01" + u64(r) + u64(c) + u64(a.size) + a.astype("<f8").tobytes()


def arr3f32(a):
    """An optional 3-D float32 array (posterior draws)."""
    if a is None:
        return b"\x00"
    a = np.asarray(a, np.float32)
    return b"\x01" + b"".join(u64(n) for n in a.shape) + u64(a.size) + a.astype("<f4").tobytes()


def corpus(vocab, docs):
    """A present corpus record: the vocabulary, the documents as word ids, names d0, d1, ..., empty
    labels and frequencies of 1."""
    out = strings(vocab) + u64(len(docs))
    for d in docs:
        out += u64(len(d)) + struct.pack(f"<{len(d)}I", *d)
    out += strings([f"d{i}" for i in range(len(docs))]) + strings([""] * len(docs))
    out += u64(len(vocab)) + struct.pack(f"<{len(vocab)}I", *[1] * len(vocab))
    out += u64(len(vocab)) + struct.pack(f"<{len(vocab)}I", *[1] * len(vocab))
    return b"\x01" + out


class Walk:
    """Walks a record from byte 8 of a model file, noting where each field starts, so that tests
    can replace single fields of files that save() wrote."""

    def __init__(self, data):
        self.data, self.pos, self.offsets = data, 8, []

    def take(self, n):
        self.pos += n
        return self.data[self.pos - n:self.pos]

    def count(self):
        return struct.unpack("<Q", self.take(8))[0]

    def strings(self):
        for _ in range(self.count()):
            self.take(self.count())

    def optional(self, body):
        if self.take(1) == b"\x01":
            body()

    def corpus(self):
        self.strings()
        for _ in range(self.count()):
            self.take(4 * self.count())
        self.strings()
        self.strings()
        self.take(4 * self.count())
        self.take(4 * self.count())

    def rows(self):
        for _ in range(self.count()):
            self.take(8 * self.count())

    def fields(self, steps):
        """The offsets of the fields that `steps` read one each, then of the end (the file's end)."""
        for step in steps:
            self.offsets.append(self.pos)
            step()
        self.offsets.append(self.pos)
        assert self.pos == len(self.data)
        return self.offsets
