"""The surface table of docs/guide/README.md stays true: every cell is rebuilt here from the class
itself (its signatures and properties, and a tiny fit, save and load through the conformance rows),
so a class that gains or loses a member, or a save that starts or stops leaving a result out,
fails here until the table says so."""
import functools
import inspect
import warnings
from pathlib import Path

import numpy as np
import pytest

import _morvel
from test_conformance import DOCS, MODELS

PAGE = Path(__file__).resolve().parents[2] / "docs" / "guide" / "README.md"
COLUMNS = ("class", "`transform`", "`coherence`", "`top_words`", "`topic_word`", "`doc_topic`", "`progress=`",
           "`iters=`", "`topic_names`", "`doc_names`", "`fit_history`", "left out by save")
ROWS = {row.name: row for row in MODELS}
MODEL_CLASSES = sorted(n for n in _morvel.__all__
                       if isinstance(getattr(_morvel, n), type) and hasattr(getattr(_morvel, n), "fit"))


@functools.cache
def page_rows():
    """[(class, {column: cell})] of the table whose header is COLUMNS, backticks dropped."""
    lines = PAGE.read_text(encoding="utf-8").splitlines()
    header = "| " + " | ".join(COLUMNS) + " |"
    assert header in lines, f"{PAGE.name} has no table headed {header}"
    rows = []
    for line in lines[lines.index(header) + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip().replace("`", "") for c in line.strip().strip("|").split("|")]
        assert len(cells) == len(COLUMNS), line
        rows.append((cells[0], dict(zip(COLUMNS[1:], cells[1:]))))
    return rows


def yes(flag):
    return "yes" if flag else "no"


def params(f):
    return [p for p in inspect.signature(f).parameters.values() if p.name != "self"]


def top_words_form(cls):
    """`top_words(n, topic=)`: the positional parameters, then the keyword-only ones except
    `weights`, which every form takes."""
    if not hasattr(cls, "top_words"):
        return "no"
    ps = params(cls.top_words)
    shown = [p.name if p.kind != p.KEYWORD_ONLY else p.name + "=" for p in ps if p.name != "weights"]
    if "weights" not in [p.name for p in ps]:
        shown.append("(no weights=)")
    return f"top_words({', '.join(shown)})"


def result_form(cls, fitted, name):
    """'array' for a property holding an array, 'method' for a method, 'no' when absent."""
    attr = inspect.getattr_static(cls, name, None)
    if attr is None:
        return "no"
    if not isinstance(attr, property):
        return "method"
    return "array" if isinstance(getattr(fitted, name), np.ndarray) else "property (not an array)"


def iters_place(cls):
    places = [place for place, f in (("constructor", cls), ("fit", cls.fit)) if "iters" in inspect.signature(f).parameters]
    return " and ".join(places) or "no"


def history(cls, fitted):
    if not hasattr(cls, "fit_history"):
        return "no"
    # A class that records anything records it in the tiny fits too.
    return "yes" if fitted.fit_history else "always empty"


def doc_names(cls, fitted):
    if not hasattr(cls, "doc_names"):
        return "no"
    names = fitted.doc_names
    return "yes" if isinstance(names, list) and len(names) == len(DOCS) else f"gives {names!r}"


def topic_names(cls, fitted):
    """Tried on the fitted model: 'settable' only when a new list reads back."""
    if inspect.getattr_static(cls, "topic_names", None) is None:
        return "no"
    names = [f"named {k}" for k in range(len(fitted.topic_names))]
    try:
        fitted.topic_names = names
    except AttributeError:
        return "read-only"
    return "settable" if fitted.topic_names == names else "set, but not kept"


def properties(cls):
    return [n for n in dir(cls) if not n.startswith("_") and isinstance(inspect.getattr_static(cls, n), property)]


def read(obj, name):
    try:
        return getattr(obj, name)
    except Exception as e:  # noqa: BLE001 - an error is a value to compare too
        return (type(e), str(e))


def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.shape == b.shape
                and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a).__module__ == _morvel.__name__:  # a result that is itself a morvel object (a Corpus)
        return type(a) is type(b) and all(same(read(a, n), read(b, n)) for n in properties(type(a)))
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return type(a) is type(b) and a == b


def left_out_by_save(cls, fitted, path):
    """The properties whose value a load does not give back."""
    fitted.save(str(path))
    back = cls.load(str(path))
    lost = [n for n in properties(cls) if not same(read(fitted, n), read(back, n))]
    return ", ".join(lost) or "nothing"


def facts(name, path):
    row = ROWS[name]
    cls = row.cls
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fitted = row.fit(row.build(), False)
        lost = left_out_by_save(cls, fitted, path)
    named = topic_names(cls, fitted)  # after the save: it renames the topics
    return {
        "`transform`": yes(hasattr(cls, "transform")),
        "`coherence`": yes(hasattr(cls, "coherence")),
        "`top_words`": top_words_form(cls),
        "`topic_word`": result_form(cls, fitted, "topic_word"),
        "`doc_topic`": result_form(cls, fitted, "doc_topic"),
        "`progress=`": yes("progress" in inspect.signature(cls.fit).parameters),
        "`iters=`": iters_place(cls),
        "`topic_names`": named,
        "`doc_names`": doc_names(cls, fitted),
        "`fit_history`": history(cls, fitted),
        "left out by save": lost,
    }


def test_table_has_one_row_per_model_class():
    names = [name for name, _ in page_rows()]
    assert len(names) == len(set(names)), "a class has two rows"
    assert sorted(names) == MODEL_CLASSES
    assert sorted(ROWS) == MODEL_CLASSES  # every row below is checked through a conformance row


@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_row_says_what_the_class_has(name, tmp_path):
    table = dict(page_rows())
    assert name in table, f"the surface table has no row for {name}"
    assert table[name] == facts(name, tmp_path / "model.morvel")

