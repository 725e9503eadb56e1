"""Restricted unpickling for the metadata stored in corpus files.

A corpus file may come from anywhere, and plain ``pickle.loads`` would run whatever code its
bytes name. ``loads`` here admits only plain data (None, bool, int, float, complex, str, bytes,
and lists, tuples, dicts, sets and frozensets of them) and NumPy arrays, dtypes and scalars;
any other global makes it raise ``pickle.UnpicklingError``.
"""
import io
import pickle

# (module, name) pairs that pickles of the admitted types refer to. NumPy moved its internals
# from numpy.core to numpy._core in 2.0; files written under either name load under both.
_NUMPY_GLOBALS = {
    ("numpy", "ndarray"): ("ndarray",),
    ("numpy", "dtype"): ("dtype",),
    ("numpy.core.multiarray", "_reconstruct"): ("_core.multiarray", "core.multiarray"),
    ("numpy._core.multiarray", "_reconstruct"): ("_core.multiarray", "core.multiarray"),
    ("numpy.core.multiarray", "scalar"): ("_core.multiarray", "core.multiarray"),
    ("numpy._core.multiarray", "scalar"): ("_core.multiarray", "core.multiarray"),
    ("numpy.core.numeric", "_frombuffer"): ("_core.numeric", "core.numeric"),
    ("numpy._core.numeric", "_frombuffer"): ("_core.numeric", "core.numeric"),
}

_BUILTINS = {"complex": complex, "set": set, "frozenset": frozenset}


def _latin1_encode(text, encoding="latin1"):
    # Pickle protocols 0-2 store bytes as codecs.encode(str, "latin1"); no other codec (some of
    # them decompress) is admitted.
    if encoding not in ("latin1", "latin-1") or not isinstance(text, str):
        raise pickle.UnpicklingError(f"codec {encoding!r} is forbidden in corpus metadata")
    return text.encode("latin1")


def _numpy_global(module, name):
    import importlib

    import numpy

    places = _NUMPY_GLOBALS[(module, name)]
    if places == ("ndarray",):
        return numpy.ndarray
    if places == ("dtype",):
        return numpy.dtype
    for place in places:
        try:
            mod = importlib.import_module("numpy." + place)
        except ImportError:
            continue
        obj = getattr(mod, name, None)
        if obj is not None:
            return obj
    raise pickle.UnpicklingError(f"global '{module}.{name}' is not available in this NumPy")


class SafeUnpickler(pickle.Unpickler):
    """An unpickler that refuses every global outside plain data and NumPy arrays."""

    def find_class(self, module, name):
        if module == "builtins" and name in _BUILTINS:
            return _BUILTINS[name]
        if (module, name) in (("_codecs", "encode"), ("codecs", "encode")):
            return _latin1_encode
        if (module, name) in _NUMPY_GLOBALS:
            return _numpy_global(module, name)
        raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden in corpus metadata")

    def persistent_load(self, pid):
        raise pickle.UnpicklingError("persistent references are forbidden in corpus metadata")


def loads(data):
    """Unpickle ``data`` (bytes), admitting only plain data and NumPy arrays."""
    return SafeUnpickler(io.BytesIO(data)).load()
