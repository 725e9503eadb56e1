"""The companion package layer: re-exports, stopword lists and the default progress reporter."""
import io
import sys

import pytest

import _morvel
import morvel

LANGUAGES = [
    ("english", "en"), ("german", "de"), ("french", "fr"), ("spanish", "es"), ("italian", "it"),
    ("portuguese", "pt"), ("dutch", "nl"), ("swedish", "sv"), ("danish", "da"), ("norwegian", "no"),
    ("finnish", "fi"), ("russian", "ru"), ("polish", "pl"),
]


def test_package_reexports_native_module():
    for name in _morvel.__all__:
        assert getattr(morvel, name) is getattr(_morvel, name)
    assert set(_morvel.__all__) <= set(morvel.__all__)
    for name in ("enable_experimental", "progress", "stopwords"):
        assert name in morvel.__all__


def test_progress_attribute_is_the_factory_not_the_submodule():
    import morvel.progress  # noqa: F401  # an explicit submodule import must not shadow it

    assert callable(morvel.progress)
    assert morvel.progress.__name__ == "progress"


@pytest.mark.parametrize("name,code", LANGUAGES)
def test_stopwords_by_name_and_code(name, code):
    words = morvel.stopwords(name)
    assert words == morvel.stopwords(code) == morvel.stopwords(name.capitalize()) == morvel.stopwords(code.upper())
    assert 50 <= len(words) <= 400
    assert len(set(words)) == len(words)
    assert all(isinstance(w, str) and w and w == w.lower() and w.strip() == w for w in words)


@pytest.mark.parametrize("lang,present", [
    ("en", ["the", "and", "of", "don't", "don\u2019t"]),
    ("de", ["und", "der", "nicht", "über"]),
    ("fr", ["le", "et", "être"]),
    ("ru", ["и", "не", "что"]),
    ("pl", ["się", "że"]),
])
def test_stopwords_contain_common_function_words(lang, present):
    words = set(morvel.stopwords(lang))
    for w in present:
        assert w in words


def test_stopwords_returns_a_fresh_list():
    first = morvel.stopwords("english")
    first.clear()
    assert morvel.stopwords("english")


@pytest.mark.parametrize("bad", ["klingon", "", "e", "englishh"])
def test_stopwords_unknown_language_lists_what_exists(bad):
    with pytest.raises(ValueError) as info:
        morvel.stopwords(bad)
    msg = str(info.value)
    assert repr(bad) in msg
    for name, code in LANGUAGES:
        assert name in msg and code in msg


def test_stopwords_refuses_non_str():
    with pytest.raises(TypeError):
        morvel.stopwords(["english"])


def _run_bar(reports, label="LDA"):
    out = io.StringIO()
    cb = morvel.progress(label=label, file=out)
    for it, total, payload in reports:
        assert cb(it, total, payload) is None
    return cb, out.getvalue()


def test_progress_bar_follows_iterations_and_shows_payload():
    cb, text = _run_bar([(i, 4, {"ll": -7.25, "perplexity": 1410.5}) for i in range(1, 5)])
    assert text.startswith("\rLDA:")
    last = text.rstrip("\n").split("\r")[-1]
    assert "4/4" in last and "100%" in last
    assert "ll=-7.25" in last and "perplexity=1410.5" in last
    assert text.endswith("\n")  # closed (and left on screen) at iteration == total
    assert cb._bar is None


def test_progress_bar_bare_and_odd_payloads():
    # Empty payloads (bare reports) and non-numeric values are fine; only numbers are shown.
    _, text = _run_bar([(1, 3, {}), (2, 3, {"note": "x", "ll": 1.5}), (3, 3, {})])
    last = text.rstrip("\n").split("\r")[-1]
    assert "3/3" in last and "ll=1.5" in last and "note" not in last


def test_progress_bar_open_until_total_then_reopens():
    out = io.StringIO()
    cb = morvel.progress(label="CTM", file=out)
    cb(5, 10, {"ll": -1.0})
    assert cb._bar is not None and cb._bar.n == 5
    cb(3, 10, {"ll": -1.0})  # positions may also go back
    assert cb._bar.n == 3
    cb(7, 7, {"ll": -0.5})  # a final report after an early stop: (j, j)
    assert cb._bar is None
    cb(1, 2, {})  # the next fit gets a fresh bar
    assert cb._bar is not None and cb._bar.total == 2
    cb.close()
    assert out.getvalue().count("CTM:") >= 3


def test_progress_without_tqdm_raises_at_creation(monkeypatch):
    # The native side treats a failing morvel.progress(...) as "no reporting".
    monkeypatch.setitem(sys.modules, "tqdm", None)
    with pytest.raises(ImportError):
        morvel.progress(label="LDA")
