import gc
import sys
import types

import pytest

import _morvel
from _morvel import tokenize, tokenize_many

SIGMA_WORD = "\u039f\u0394\u039f\u03a3"  # capital omicron, delta, omicron, sigma


@pytest.mark.parametrize(
    "text, kwargs, want",
    [
        ("A cat's U.S. co-op", {}, ["cat's", "u.s", "co-op"]),
        ("Hello", {"token_regex": "[a-z]+"}, ["ello"]),
        ("cat co-op", {"min_length": 4}, ["co-op"]),
        ("\u00e9t\u00e9 abc", {"min_length": 3}, ["\u00e9t\u00e9", "abc"]),
        ("Hello World", {"lowercase": False}, ["Hello", "World"]),
        # final sigma, dotted capital I (two code points in lower case), capital sharp s
        (SIGMA_WORD + " \u03a3\u0391\u03a3", {}, ["\u03bf\u03b4\u03bf\u03c2", "\u03c3\u03b1\u03c2"]),
        ("\u0130stanbul", {}, ["i\u0307stanbul"]),
        ("STRA\u1e9eE", {}, ["stra\u00dfe"]),
        # curly apostrophes: U+2019 joins, U+2018 does not
        ("don\u2019t \u2018quoted\u2019", {}, ["don\u2019t", "quoted"]),
        # a combining mark is not a letter and ends the token
        ("cafe\u0301s", {}, ["cafe"]),
        ("l\u00b7l 42abc x_y", {}, ["l\u00b7l", "abc"]),
        ("axb", {"token_regex": "x*", "min_length": 0}, ["", "x", "", ""]),
        ("axb", {"token_regex": "x*"}, ["x"]),
        # code-point escapes in a caller's pattern
        ("it\u2019s", {"token_regex": "[\\u{2019}\\p{L}]+"}, ["it\u2019s"]),
        ("\u0130", {"token_regex": "\\p{Lu}", "min_length": 2}, ["i\u0307"]),
        ("", {}, []),
    ],
)
def test_tokenize_cases(text, kwargs, want):
    assert tokenize(text, **kwargs) == want
    assert tokenize_many([text], **kwargs) == [want]


def test_text_signatures():
    assert tokenize.__text_signature__ == "(text, *, lowercase=True, stopwords=None, token_regex=None, min_length=1)"
    assert tokenize_many.__text_signature__ == (
        "(texts, *, lowercase=True, stopwords=None, token_regex=None, min_length=1, progress=None)"
    )
    assert _morvel.DEFAULT_TOKEN_REGEX == "\\p{L}[-'\\u{2019}.\\u{00B7}\\p{L}]*\\p{L}"
    # The default pattern given explicitly behaves as the default.
    assert tokenize("A cat's U.S.", token_regex=_morvel.DEFAULT_TOKEN_REGEX) == ["cat's", "u.s"]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: tokenize(b"x"), TypeError, "argument 'text': "),
        (lambda: tokenize("x", lowercase=1), TypeError, "argument 'lowercase': "),
        (lambda: tokenize("x", token_regex=3), TypeError, "argument 'token_regex': "),
        (lambda: tokenize("x", min_length=1.0), TypeError, "argument 'min_length': "),
        (lambda: tokenize("x", min_length=-1), OverflowError, ""),
        (lambda: tokenize_many("abc"), TypeError, "argument 'texts': "),
        (lambda: tokenize_many(["a", 1]), TypeError, "argument 'texts': "),
        (lambda: tokenize_many(5), TypeError, "argument 'texts': "),
        (lambda: tokenize("x", nope=1), TypeError, "unexpected keyword"),
        (lambda: tokenize("x", True), TypeError, "positional"),
        (lambda: tokenize("x", token_regex="("), ValueError, "missing closing parenthesis"),
        (lambda: tokenize("x", stopwords=5), TypeError, "not iterable"),
        (lambda: tokenize("x", stopwords=["a", 5]), TypeError, "'int' object cannot be converted to 'str'"),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert message in str(info.value)


def test_oversized_pattern_message():
    with pytest.raises(ValueError, match=r"^Compiled regex exceeds size limit of \d+ bytes\.$"):
        tokenize("x", token_regex="(?:abc){65535}")


def test_catastrophic_pattern_raises_instead_of_hanging():
    text = "a" * 60 + "b"
    with pytest.raises(ValueError, match="backtracking"):
        tokenize(text, token_regex="(a+)+$")
    with pytest.raises(ValueError, match="backtracking"):
        tokenize_many(["fine", text], token_regex="(a+)+$")


def test_stopwords_compare_with_the_final_token():
    assert tokenize("The cat", stopwords={"The"}) == ["the", "cat"]
    assert tokenize("The cat", stopwords=("the",)) == ["cat"]
    assert tokenize("The cat", stopwords=iter(["cat"])) == ["the"]


@pytest.fixture
def fake_stopwords(monkeypatch):
    import morvel

    calls = []

    def stopwords(language):
        calls.append(language)
        if language == "broken":
            raise LookupError("no such language")
        return ["the", "a"]

    monkeypatch.setattr(morvel, "stopwords", stopwords, raising=False)
    return calls


def test_stopwords_by_language_go_through_the_package(fake_stopwords):
    assert tokenize("The cat sat", stopwords="english") == ["cat", "sat"]
    assert tokenize_many(["The cat"], stopwords="english") == [["cat"]]
    assert fake_stopwords == ["english", "english"]
    with pytest.raises(LookupError, match="no such language"):
        tokenize("x", stopwords="broken")


def test_stopwords_language_without_the_package_function(monkeypatch):
    monkeypatch.setitem(sys.modules, "morvel", types.ModuleType("morvel"))
    with pytest.raises(AttributeError):
        tokenize("x", stopwords="english")


def test_many_equals_one_by_one():
    texts = [
        "Alpha beta GAMMA",
        SIGMA_WORD + " \u0130I",
        "",
        "co-op U.S.A. it\u2019s",
        "\u4e2d\u6587 \u0645\u0631\u062d\u0628\u0627 test",
    ] * 300
    for kwargs in ({}, {"lowercase": False}, {"min_length": 3}, {"token_regex": "\\w+"}, {"stopwords": ["beta"]}):
        assert tokenize_many(texts, **kwargs) == [tokenize(t, **kwargs) for t in texts]
    assert tokenize_many(tuple(texts[:5])) == [tokenize(t) for t in texts[:5]]


def test_progress_reports_after_each_chunk():
    calls = []
    out = tokenize_many(["ab cd"] * 10000, progress=lambda *a: calls.append(a))
    assert len(out) == 10000 and out[0] == ["ab", "cd"]
    assert calls == [(4096, 10000, {}), (8192, 10000, {}), (10000, 10000, {})]


def test_progress_edge_cases():
    calls = []
    assert tokenize_many([], progress=lambda *a: calls.append(a)) == []
    assert calls == []
    with pytest.raises(ValueError):
        tokenize_many([], token_regex="(")
    with pytest.raises(TypeError):
        tokenize_many(["ab"], progress=True)

    def stop(done, total, info):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        tokenize_many(["ab"] * 5000, progress=stop)


def test_progress_callback_can_reach_the_partial_output():
    # The callback runs Python code; the output list it can reach through the collector must
    # hold only finished token lists, never unset slots.
    seen = []

    def progress(done, total, info):
        for obj in gc.get_objects():
            if type(obj) is list and obj and obj[-1] == ["ab", "cd"] and len(obj) <= total:
                seen.append((done, len(obj), obj[0], obj[-1]))

    out = tokenize_many(["ab cd"] * 5000, progress=progress)
    assert out == [["ab", "cd"]] * 5000
    assert (4096, 4096, ["ab", "cd"], ["ab", "cd"]) in seen


def test_collector_state_is_restored():
    assert gc.isenabled()
    tokenize_many(["ab cd"] * 10)
    assert gc.isenabled()
    gc.disable()
    try:
        tokenize_many(["ab cd"] * 10)
        assert not gc.isenabled()
    finally:
        gc.enable()
