"""Restricted unpickling for the metadata stored in corpus files.

A corpus file may come from anywhere, and plain ``pickle.loads`` would run whatever code its
bytes name. ``loads`` here admits only plain data (None, bool, int, float, complex, str, bytes,
and lists, tuples, dicts, sets and frozensets of them) and NumPy arrays, dtypes and scalars of
plain types; anything else makes it raise ``pickle.UnpicklingError``.

NumPy's own constructors are never handed to the pickle stream: ``ndarray(shape, dtype, buffer,
offset, strides)`` and ``dtype.__setstate__`` would let crafted bytes stand in for object
pointers. Instead every dtype is rebuilt from its plain description through the public
constructor, and every array or scalar made from bytes is a fresh copy whose length matches its
shape exactly, with a dtype that holds no objects (also inside fields and sub-arrays) and is a
fixed-size plain type. An array of dtype object is admitted only in the form NumPy pickles it,
a list of items that were themselves unpickled here; no byte is ever read as a pointer. The
pure-Python unpickler is used because its BUILD step can be replaced.
"""
import io
import pickle

# NumPy moved its internals from numpy.core to numpy._core in 2.0; files written under either
# name load under both.
_RECONSTRUCT = {("numpy.core.multiarray", "_reconstruct"), ("numpy._core.multiarray", "_reconstruct")}
_SCALAR = {("numpy.core.multiarray", "scalar"), ("numpy._core.multiarray", "scalar")}
_FROMBUFFER = {("numpy.core.numeric", "_frombuffer"), ("numpy._core.numeric", "_frombuffer")}



def _bytes(*args):
    # Protocols 0-2 write b"" as bytes(); a count argument would allocate at will.
    if args and not (len(args) == 1 and isinstance(args[0], (bytes, bytearray))):
        _refuse("bytes() with these arguments")
    return bytes(*args)


def _bytearray(*args):
    if args and not (len(args) == 1 and isinstance(args[0], (bytes, bytearray))):
        _refuse("bytearray() with these arguments")
    return bytearray(*args)


_BUILTINS = {"complex": complex, "set": set, "frozenset": frozenset, "bytes": _bytes, "bytearray": _bytearray}

# Kinds whose values are plain bytes: bool, integers, floats, complex, bytes, text, void
# (structured or raw), datetimes and time deltas. Objects ("O") and NumPy's variable-width
# strings ("T", which point into side storage) are refused.
_PLAIN_KINDS = frozenset("biufcSUVMm")

_MAX_DEPTH = 32  # nesting of structured dtypes


def _refuse(why):
    raise pickle.UnpicklingError(f"{why} is forbidden in corpus metadata")


def _numpy():
    import numpy

    return numpy


def _check_plain(dt, depth=0):
    """Refuses a dtype that holds anything but plain bytes, looking inside fields and sub-arrays."""
    numpy = _numpy()
    if not isinstance(dt, numpy.dtype) or depth > _MAX_DEPTH:
        _refuse("a dtype of this form")
    if dt.hasobject or dt.kind not in _PLAIN_KINDS:
        _refuse(f"dtype {dt!r}")
    if dt.subdtype is not None:
        _check_plain(dt.subdtype[0], depth + 1)
    if dt.fields is not None:
        for spec in dt.fields.values():
            _check_plain(spec[0], depth + 1)
    return dt


def _is_object(dt):
    numpy = _numpy()
    return isinstance(dt, numpy.dtype) and dt == numpy.dtype(object) and dt.fields is None and dt.subdtype is None


def _check_dtype(dt):
    """A plain dtype, or exactly the object dtype (whose arrays are only ever built from items)."""
    return dt if _is_object(dt) else _check_plain(dt)


def _shape(shape):
    if not isinstance(shape, tuple) or not all(type(n) is int and n >= 0 for n in shape):
        _refuse("an array shape that is not a tuple of non-negative integers")
    return shape


def _elements(shape):
    n = 1
    for k in shape:
        n *= k
    return n


def _byte_string(data):
    if not isinstance(data, (bytes, bytearray)):
        _refuse(f"array data of type {type(data).__name__}")
    return bytes(data)


def _fresh_array(data, dt, shape, fortran):
    """A new array of `dt` and `shape` holding a copy of `data`, which must be exactly its size."""
    numpy = _numpy()
    dt = _check_plain(dt)
    shape = _shape(shape)
    data = _byte_string(data)
    n = _elements(shape)
    if n and not dt.itemsize and dt.kind in "SU":
        _refuse("an array of unsized strings")  # NumPy would widen them to one character each
    if len(data) != n * dt.itemsize:
        raise pickle.UnpicklingError(
            f"array data of {len(data)} bytes does not fit shape {shape} of {dt.itemsize}-byte items")
    order = "F" if fortran else "C"
    out = numpy.empty(shape, dtype=dt, order=order)
    if n and dt.itemsize:
        out.reshape(-1, order="A").view(numpy.uint8)[:] = numpy.frombuffer(data, dtype=numpy.uint8)
    return out


def _object_array(items, shape, fortran):
    """A new object array holding `items`, given in C order as NumPy pickles them."""
    numpy = _numpy()
    shape = _shape(shape)
    n = _elements(shape)
    if type(items) is not list or len(items) != n:
        _refuse("object array data that is not a list of its items")
    flat = numpy.empty(n, dtype=object)
    for i, item in enumerate(items):
        flat[i] = item
    out = flat.reshape(shape)
    return numpy.asfortranarray(out) if fortran else out


class _Pending:
    """Stands on the pickle stack until its BUILD step turns it into the real object."""

    built = False


class _DTypeSpec(_Pending):
    def __init__(self, obj):
        if not isinstance(obj, str):
            _refuse(f"a dtype described by {type(obj).__name__}")
        self.obj = obj
        self.dtype = None

    def resolve(self, state=None):
        if self.dtype is None:
            self.dtype = _check_dtype(_dtype_from_state(self.obj, state))
        return self.dtype


def _resolve_dtype(x):
    if isinstance(x, _DTypeSpec):
        return x.resolve()
    return _check_dtype(x)


def _dtype_from_state(obj, state):
    """The dtype that `dtype(obj)` followed by `__setstate__(state)` describes, made by the public
    constructor from plain values only."""
    numpy = _numpy()
    base = numpy.dtype(obj)
    if state is None:
        return base
    if not isinstance(state, tuple) or len(state) not in (8, 9) or state[0] not in (3, 4):
        _refuse("a dtype state of this form")
    endian, subarray, names, fields, elsize = state[1:6]
    extra = state[8] if len(state) == 9 else None
    if endian not in ("<", ">", "|", "="):
        _refuse(f"byte order {endian!r}")
    if subarray is not None:
        if not (isinstance(subarray, tuple) and len(subarray) == 2):
            _refuse("a sub-array description of this form")
        sub, shape = subarray
        dt = numpy.dtype((_resolve_dtype(sub), _shape(shape)))
    elif names is not None:
        # `fields` also lists each field under its title, if it has one.
        if not (isinstance(names, tuple) and isinstance(fields, dict)
                and all(isinstance(n, str) and n in fields for n in names)):
            _refuse("a field description of this form")
        formats, offsets, titles = [], [], []
        for n in names:
            spec = fields[n]
            if not (isinstance(spec, tuple) and len(spec) in (2, 3) and type(spec[1]) is int):
                _refuse("a field description of this form")
            formats.append(_resolve_dtype(spec[0]))
            offsets.append(spec[1])
            titles.append(spec[2] if len(spec) == 3 else None)
        if type(elsize) is not int:
            _refuse("a structure size of this form")
        desc = {"names": list(names), "formats": formats, "offsets": offsets, "itemsize": elsize}
        if any(t is not None for t in titles):
            desc["titles"] = titles
        dt = numpy.dtype(desc)
    else:
        dt = base
        if base.kind in "Mm":
            # Version 4 carries the unit as (metadata, (unit, count, ...)).
            try:
                unit, count = extra[1][0], extra[1][1]
                unit = unit.decode("ascii") if isinstance(unit, bytes) else unit
                if not (isinstance(unit, str) and unit.isalpha() and type(count) is int and count > 0):
                    raise TypeError
            except (TypeError, IndexError, UnicodeDecodeError):
                _refuse("a datetime unit of this form")
            dt = numpy.dtype(f"{obj}[{count}{unit}]")
        if endian in "<>" and dt.byteorder != "|" and dt.newbyteorder(endian) != dt:
            dt = dt.newbyteorder(endian)
    if type(elsize) is int and elsize >= 0 and elsize != dt.itemsize:
        raise pickle.UnpicklingError(f"dtype {dt!r} has {dt.itemsize}-byte items, the file says {elsize}")
    return dt


class _ArraySpec(_Pending):
    def resolve(self, state):
        # (version, shape, dtype, is_fortran, data), the version being optional.
        if isinstance(state, tuple) and len(state) == 5:
            state = state[1:]
        if not (isinstance(state, tuple) and len(state) == 4 and type(state[2]) is bool):
            _refuse("an array state of this form")
        shape, dt, fortran, data = state
        dt = _resolve_dtype(dt)
        if _is_object(dt):
            return _object_array(data, shape, fortran)
        return _fresh_array(data, dt, shape, fortran)


class _NDArrayClass:
    """Stands for numpy.ndarray: the class argument of _reconstruct. Calling it is refused, since
    ndarray(shape, dtype, buffer, offset, strides) would lay an array over arbitrary bytes."""

    def __call__(self, *args, **kwargs):
        _refuse("calling numpy.ndarray")


_NDARRAY = _NDArrayClass()


def _dtype(obj, align=False, copy=False):
    return _DTypeSpec(obj)


def _reconstruct(cls, shape, typecode):
    if cls is not _NDARRAY:
        _refuse("an array subclass")
    return _ArraySpec()


def _frombuffer(buf, dt, shape, order):
    if order not in ("C", "F"):
        _refuse(f"array order {order!r}")
    return _fresh_array(buf, _resolve_dtype(dt), shape, order == "F")


def _scalar(dt, data):
    dt = _resolve_dtype(dt)
    return _fresh_array(data, dt, (1,), False)[0]


def _latin1_encode(text, encoding="latin1"):
    # Pickle protocols 0-2 store bytes as codecs.encode(str, "latin1"); no other codec (some of
    # them decompress) is admitted.
    if encoding not in ("latin1", "latin-1") or not isinstance(text, str):
        _refuse(f"codec {encoding!r}")
    return text.encode("latin1")


class _Memo(dict):
    """The unpickler's memo, remembering where each pending object was stored so that its BUILD
    can put the finished object there too."""

    def __init__(self):
        super().__init__()
        self.pending = {}

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        if isinstance(value, _Pending):
            self.pending.setdefault(id(value), []).append(key)

    def finish(self, old, new):
        for key in self.pending.pop(id(old), ()):
            if self.get(key) is old:
                super().__setitem__(key, new)


class SafeUnpickler(pickle._Unpickler):
    """An unpickler that refuses every global outside plain data and plain NumPy arrays."""

    dispatch = dict(pickle._Unpickler.dispatch)

    def __init__(self, file):
        super().__init__(file)
        self.memo = _Memo()

    def find_class(self, module, name):
        if module in ("builtins", "__builtin__") and name in _BUILTINS:
            return _BUILTINS[name]
        if (module, name) in (("_codecs", "encode"), ("codecs", "encode")):
            return _latin1_encode
        key = (module, name)
        if key == ("numpy", "ndarray"):
            return _NDARRAY
        if key == ("numpy", "dtype"):
            return _dtype
        if key in _RECONSTRUCT:
            return _reconstruct
        if key in _SCALAR:
            return _scalar
        if key in _FROMBUFFER:
            return _frombuffer
        _refuse(f"global '{module}.{name}'")

    def persistent_load(self, pid):
        _refuse("a persistent reference")

    def load_build(self):
        state = self.stack.pop()
        inst = self.stack[-1]
        if not isinstance(inst, _Pending) or inst.built:
            _refuse(f"setting the state of {type(inst).__name__}")
        inst.built = True
        done = inst.resolve(state)
        self.stack[-1] = done
        self.memo.finish(inst, done)

    dispatch[pickle.BUILD[0]] = load_build


def _check_finished(obj):
    """Refuses a result that still holds a pending object (one that escaped before its BUILD)."""
    seen = set()
    todo = [obj]
    while todo:
        x = todo.pop()
        if isinstance(x, (_Pending, _NDArrayClass)):
            raise pickle.UnpicklingError("corpus metadata holds an object that was never completed")
        if isinstance(x, (list, tuple, set, frozenset, dict)) and id(x) not in seen:
            seen.add(id(x))
            if isinstance(x, dict):
                todo.extend(x.keys())
                todo.extend(x.values())
            else:
                todo.extend(x)


def loads(data):
    """Unpickle ``data`` (bytes), admitting only plain data and plain NumPy arrays."""
    out = SafeUnpickler(io.BytesIO(data)).load()
    _check_finished(out)
    return out
