import importlib
import subprocess
import sys

import numpy as np
import pytest

import _morvel


def test_module_constants():
    assert _morvel.__version__ == "0.61.0"
    assert len(_morvel.DEFAULT_TOKEN_REGEX) == 37
    assert _morvel.DEFAULT_TOKEN_REGEX == "\\p{L}[-'\\u{2019}.\\u{00B7}\\p{L}]*\\p{L}"
    assert _morvel.__all__[-2:] == ["DEFAULT_TOKEN_REGEX", "__version__"]
    assert len(set(_morvel.__all__)) == len(_morvel.__all__)


def test_reimport_returns_same_module():
    first = sys.modules.pop("_morvel")
    try:
        again = importlib.import_module("_morvel")
        assert again is first
    finally:
        sys.modules["_morvel"] = first


def test_function_text_signatures():
    assert _morvel.set_experimental.__text_signature__ == "(enabled)"
    assert _morvel.experimental_is_enabled.__text_signature__ == "()"
    with pytest.raises(TypeError):
        _morvel.experimental_is_enabled(1)


def _run(code, env=None):
    import os

    full = dict(os.environ)
    full.pop("MORVEL_EXPERIMENTAL", None)
    full.update(env or {})
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.mark.parametrize(
    "value, enabled",
    [(" TRUE ", True), ("1", True), ("on", True), ("Yes", True), ("2", False), ("enable", False),
     ("0", False), ("", False)],
)
def test_experimental_env(value, enabled):
    assert _run("import _morvel; print(_morvel.experimental_is_enabled())",
                {"MORVEL_EXPERIMENTAL": value}) == str(enabled)


def test_experimental_set_first_never_reads_env():
    code = ("import os, _morvel; _morvel.set_experimental(False); os.environ['MORVEL_EXPERIMENTAL']='1';"
            "print(_morvel.experimental_is_enabled())")
    assert _run(code, {"MORVEL_EXPERIMENTAL": "1"}) == "False"


def test_experimental_env_read_once():
    code = ("import os, _morvel; a = _morvel.experimental_is_enabled(); os.environ['MORVEL_EXPERIMENTAL']='0';"
            "print(a, _morvel.experimental_is_enabled())")
    assert _run(code, {"MORVEL_EXPERIMENTAL": "1"}) == "True True"


def test_set_experimental_arguments():
    before = _morvel.experimental_is_enabled()
    try:
        with pytest.raises(TypeError, match="argument 'enabled': "):
            _morvel.set_experimental(1)
        assert _morvel.experimental_is_enabled() == before
        _morvel.set_experimental(np.bool_(True))
        assert _morvel.experimental_is_enabled() is True
        _morvel.set_experimental(enabled=False)
        assert _morvel.experimental_is_enabled() is False
        with pytest.raises(TypeError):
            _morvel.set_experimental(True, False)
    finally:
        _morvel.set_experimental(before)


def test_package_reexports():
    import morvel

    assert morvel.__version__ == _morvel.__version__
    assert issubclass(morvel.PanicException, BaseException)
    assert not issubclass(morvel.PanicException, Exception)


@pytest.mark.parametrize(
    "method, text",
    [
        ("LDA.top_words", "($self, n=10, *, topic=None, weights=False)"),
        ("LDA.coherence", "($self, n=..., *, coherence_type=..., texts=None)"),
        ("LDA.save_state", "($self, path)"),
        ("LDA.log_likelihood", "($self)"),
        ("LDA.load", "(path)"),
        ("Corpus.save", "($self, path)"),
        ("Corpus.transform", "($self, documents, *, doc_names=None, doc_labels=None)"),
        ("Corpus.documents", "($self)"),
    ],
)
def test_method_text_signatures(method, text):
    import inspect

    cls, name = method.split(".")
    f = getattr(getattr(_morvel, cls), name)
    assert f.__text_signature__ == text
    inspect.signature(f)  # parses


def test_methods_refuse_unknown_keywords_like_python_functions():
    corpus = _morvel.Corpus.from_documents([["a", "b"], ["b", "c"]])
    with pytest.raises(TypeError, match=r"^transform\(\) got an unexpected keyword argument 'nope'$"):
        corpus.transform([["a"]], nope=1)
    with pytest.raises(TypeError, match=r"^load\(\) got an unexpected keyword argument 'nope'$"):
        _morvel.LDA.load("x", nope=1)


def test_every_entry_listed_as_built_is_registered():
    # The registration table says which classes and functions this binary carries; a binding that
    # fails to register (or one the table forgot) must not pass silently.
    import pathlib
    import re

    table = (pathlib.Path(__file__).parents[2] / "src" / "python" / "registry.h").read_text()
    built = [name for name, flag in re.findall(r"X\((\w+), ([01])\)", table) if flag == "1"]
    assert "LDA" in built and "Corpus" in built and "tokenize" in built
    assert _morvel.__all__ == built + ["DEFAULT_TOKEN_REGEX", "__version__"]
    for name in built:
        assert getattr(_morvel, name).__name__ == name
