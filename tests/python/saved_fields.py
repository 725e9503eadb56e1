"""Saved files split into their record's fields, so a test can change one field of a real file and
keep every other byte: a layout is a list of readers, one per field, each advancing a cursor.
(records.py writes whole records from scratch instead.)"""
import struct


class Cursor:
    def __init__(self, data):
        self.data, self.pos = data, 8  # after the container header

    def take(self, n):
        self.pos += n

    def u64(self):
        self.pos += 8
        return struct.unpack("<Q", self.data[self.pos - 8:self.pos])[0]

    def vec(self, size=8):
        self.take(self.u64() * size)

    def strings(self):
        for _ in range(self.u64()):
            self.take(self.u64())

    def corpus(self):
        self.strings()
        for _ in range(self.u64()):
            self.vec(4)
        self.strings()
        self.strings()
        self.vec(4)
        self.vec(4)

    def rows(self):
        for _ in range(self.u64()):
            self.vec()


def fixed(n):
    return lambda c: c.take(n)


def string(c):
    c.take(c.u64())


def opt(read):
    def read_opt(c):
        c.take(1)
        if c.data[c.pos - 1] == 1:
            read(c)
    return read_opt


WORD, BYTE = fixed(8), fixed(1)


def rest(c):
    """Everything after the fields a layout names, as one field (for a test that changes only the
    leading settings)."""
    c.take(len(c.data) - c.pos)


STRINGS, CORPUS, VEC, ROWS = Cursor.strings, Cursor.corpus, Cursor.vec, Cursor.rows


def split(data, layout):
    """(header, [bytes of each field]) of a saved file whose record has `layout`."""
    c = Cursor(data)
    out = []
    for read in layout:
        start = c.pos
        read(c)
        out.append(data[start:c.pos])
    return data[:8], out


def variant(header, fields, **changes):
    """The file with field fN (1-based) replaced by the given bytes."""
    f = list(fields)
    for index, value in changes.items():
        f[int(index[1:]) - 1] = value
    return header + b"".join(f)


def absent():
    return b"\x00"


def u64(v):
    return b"\x01" + struct.pack("<Q", v)


def vec(values):
    return b"\x01" + struct.pack("<Q", len(values)) + struct.pack(f"<{len(values)}d", *values)
