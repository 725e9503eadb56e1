"""The `save` docstrings say what a save does: whether an unfitted model saves (the conformance rows
try it) and which results a file leaves out (the surface table, itself rebuilt from the classes)."""
import re

import pytest

from test_conformance import MODELS
from test_surface_table import page_rows

LEFT_OUT = dict((name, cells["left out by save"]) for name, cells in page_rows())


def leaves_out_sentence(cls):
    m = re.search(r"A few files leave a result out, without a warning: (.*?\))\.", cls.save.__doc__ or "", re.S)
    assert m, f"{cls.__name__}.save does not say which files leave a result out"
    return m.group(1)


@pytest.mark.parametrize("row", MODELS, ids=repr)
def test_save_docstring_says_whether_an_unfitted_model_saves(row):
    doc = row.cls.save.__doc__
    if row.saves_unfitted:
        assert "fitted or not" in doc and "An unfitted model raises" not in doc
    else:
        assert "fitted or not" not in doc and "An unfitted model raises RuntimeError" in doc


@pytest.mark.parametrize("row", MODELS, ids=repr)
def test_save_docstring_names_what_the_file_leaves_out(row):
    sentence = leaves_out_sentence(row.cls)
    named = set(re.findall(r"\b[A-Z][A-Za-z]+\b", sentence))
    lost = LEFT_OUT[row.name]
    if lost == "nothing":
        assert row.name not in named
    else:
        assert row.name in named
        for attr in lost.replace("`", "").split(", "):
            assert f"`{attr}`" in sentence, f"{row.name} leaves out {attr}"
