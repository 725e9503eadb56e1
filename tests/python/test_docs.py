"""Every parameter of every public signature is explained in the docstring that help() shows."""
import inspect
import re

import pytest

import morvel
from morvel import _morvel

CLASSES = sorted(n for n in _morvel.__all__ if isinstance(getattr(_morvel, n), type))
FUNCTIONS = sorted(n for n in _morvel.__all__ if callable(getattr(_morvel, n)) and n not in CLASSES)
PACKAGE_FUNCTIONS = ["coherence", "progress", "stopwords", "enable_experimental"]


def described(doc):
    """Names described in the docstring's Parameters section (a name line, then indented text)."""
    m = re.search(r"^Parameters\n-{10,}\n(.*?)(?:\n\n[A-Z][A-Za-z ]+\n-{3,}\n|\Z)", doc or "", re.S | re.M)
    if not m:
        return set()
    lines = m.group(1).split("\n")
    names = set()
    for line, after in zip(lines, lines[1:] + [""]):
        head = re.match(r"^(\w+)(?: : .+)?$", line)
        if head and after.startswith("    ") and after.strip():
            names.add(head.group(1))
    return names


def missing(obj, doc):
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    names = [p.name for p in sig.parameters.values()
             if p.name not in ("self", "cls") and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    return sorted(set(names) - described(doc))


def public_methods(cls):
    for name, attr in vars(cls).items():
        if name.startswith("_") or isinstance(attr, property):
            continue
        yield name, getattr(cls, name)


@pytest.mark.parametrize("name", CLASSES)
def test_class_parameters_are_explained(name):
    cls = getattr(_morvel, name)
    gaps = {}
    ctor = missing(cls, cls.__doc__)
    if ctor:
        gaps["__init__"] = ctor
    for mname, meth in public_methods(cls):
        m = missing(meth, meth.__doc__)
        if m:
            gaps[mname] = m
    assert not gaps, f"{name}: parameters without a description: {gaps}"
    assert (cls.__doc__ or "").strip(), f"{name} has no class docstring"
    for pname, attr in vars(cls).items():
        if isinstance(attr, property) and not pname.startswith("_"):
            assert (attr.__doc__ or "").strip(), f"{name}.{pname} has no docstring"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_parameters_are_explained(name):
    fn = getattr(_morvel, name)
    gaps = missing(fn, fn.__doc__)
    assert not gaps, f"{name}: parameters without a description: {gaps}"


@pytest.mark.parametrize("name", PACKAGE_FUNCTIONS)
def test_package_function_parameters_are_explained(name):
    fn = getattr(morvel, name)
    gaps = missing(fn, inspect.cleandoc(fn.__doc__ or ""))
    assert fn.__doc__ and not gaps, f"{name}: parameters without a description: {gaps}"


def test_described_reads_the_numpy_layout():
    doc = "Summary.\n\nParameters\n----------\na : int, default 1\n    What a is.\nb\n\nReturns\n-------\nint\n    x\n"
    assert described(doc) == {"a"}
    assert morvel.LDA.coherence.__doc__ and described(morvel.LDA.coherence.__doc__) >= {"n", "coherence_type", "texts"}
