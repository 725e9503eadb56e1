import math
import struct
import warnings

import numpy as np
import pytest

from _morvel import LDA, MGLDA

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
DOCS = [
    [["apple", "banana"], ["cherry", "apple", "date"], ["egg"]],
    [["fig", "grape"], ["grape", "honey"]],
    [["apple", "fig"], ["banana", "egg", "egg"], ["date"], ["honey", "cherry"]],
]


def fitted(**kw):
    kw.setdefault("iters", 20)
    return MGLDA(2, 2, seed=5).fit(DOCS, **kw)


def record_fields(data):
    """Byte offsets of the record's fields 1 to 24 after the header (field i starts at offsets[i - 1])."""
    pos = 8
    offsets = []

    def u64():
        nonlocal pos
        pos += 8
        return struct.unpack_from("<Q", data, pos - 8)[0]

    def skip(n):
        nonlocal pos
        pos += n

    def strings():
        for _ in range(u64()):
            skip(u64())

    def rows():
        skip(1)
        if data[pos - 1]:
            for _ in range(u64()):
                skip(8 * u64())

    for _ in range(11):
        offsets.append(pos)
        pos += 8
    offsets.append(pos)
    pos += 1  # fitted
    for _ in range(3):
        offsets.append(pos)
        strings()
    offsets.append(pos)  # corpus: present, then six sequences
    pos += 1
    strings()
    for _ in range(u64()):
        skip(4 * u64())
    strings()
    strings()
    skip(4 * u64())
    skip(4 * u64())
    for _ in range(5):
        offsets.append(pos)
        rows()
    offsets.append(pos)
    return offsets


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0, 2), dict(window=0), ValueError, r"^num_global_topics and num_local_topics must both be >= 1$"),
        ((2, 0), {}, ValueError, r"^num_global_topics and num_local_topics must both be >= 1$"),
        ((2, 2), dict(window=0, alpha_global=0.0), ValueError, r"^window \(T\) must be >= 1$"),
        ((2, 2), dict(alpha_global=0.0, gamma=0.0), ValueError, r"^alpha_global must be finite and > 0$"),
        ((2, 2), dict(alpha_local=math.inf), ValueError, r"^alpha_local must be finite and > 0$"),
        ((2, 2), dict(alpha_mix_global=-1.0), ValueError, r"^alpha_mix_global must be finite and > 0$"),
        ((2, 2), dict(alpha_mix_local=math.nan), ValueError, r"^alpha_mix_local must be finite and > 0$"),
        ((2, 2), dict(beta_global=0.0), ValueError, r"^beta_global must be finite and > 0$"),
        ((2, 2), dict(beta_local=-0.0), ValueError, r"^beta_local must be finite and > 0$"),
        ((2, 2), dict(gamma=0.0), ValueError, r"^gamma must be finite and > 0$"),
        ((2.0, 2), {}, TypeError, r"^argument 'num_global_topics': "),
        ((0, 2), dict(gamma="x"), TypeError, r"^argument 'gamma': "),
        ((-1, 2), {}, OverflowError, None),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        MGLDA(*args, **kwargs)


def test_construction():
    m = MGLDA(5, 3)
    assert repr(m) == "MGLDA(num_global_topics=5, num_local_topics=3, window=3, fitted=false)"
    assert list(m.settings) == ["num_global_topics", "num_local_topics", "window", "alpha_global", "alpha_local",
                                "alpha_mix_global", "alpha_mix_local", "beta_global", "beta_local", "gamma", "seed"]
    assert m.settings["gamma"] == 0.1 and m.settings["seed"] == 13
    assert (m.num_topics, m.num_global_topics, m.num_local_topics, m.seed) == (8, 5, 3, 13)
    assert MGLDA(2**64 - 1, 1).num_topics == 2**64
    assert MGLDA(1, 1, beta_local=5e-324).settings["beta_local"] == 5e-324
    for getter in ("topic_word", "global_topic_word", "local_topic_word", "doc_topic", "global_doc_topic",
                   "global_fraction", "vocabulary", "doc_names", "topic_names", "fit_history", "converged",
                   "early_stopped"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, getter)
    for call in (m.top_words, m.coherence):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    assert not hasattr(m, "transform")


# ---- input


@pytest.mark.parametrize(
    "data, message",
    [
        (42, r"^fit\(\) expects sentence-segmented docs: list\[list\[list\[str\]\]\] \(documents -> sentences -> "
             r"tokens\)$"),
        (["apple banana", "cherry"], r"^each document must be a list of sentences, not a string$"),
        ([[["a"]], 7], r"^each document must be a list of sentences \(list of tokens\)$"),
        ([["apple", "banana"], ["cherry"]], r"^each sentence must be a list of token strings, not a string — MGLDA "
                                            r"input is list\[list\[list\[str\]\]\] \(doc -> sentences -> tokens\); a "
                                            r"flat list\[list\[str\]\] is not accepted$"),
        ([[["a", 1]]], r"^each sentence must be a list of token strings$"),
        ([[iter(["a"])]], r"^each sentence must be a list of token strings$"),
        ([[{"a": 1}]], r"^each sentence must be a list of token strings$"),
        ([], r"^no documents provided$"),
        ([[], [[]]], r"^corpus has no words after tokenization \(all documents are empty\)$"),
    ],
)
def test_parsing_errors(data, message):
    m = MGLDA(2, 2)
    with pytest.raises(ValueError, match=message):
        m.fit(data, progress=3)  # the data checks come before progress
    assert repr(m).endswith("fitted=false)")


def test_iterators_are_read_and_their_errors_propagate():
    def docs():
        yield (s for s in [("a", "b"), ["c"]])
        yield [["d", "a"]]

    m = MGLDA(1, 1).fit(docs(), iters=3)
    assert m.vocabulary == ["a", "b", "c", "d"] and m.doc_names == ["doc_0", "doc_1"]

    def failing():
        yield [["a"]]
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        MGLDA(1, 1).fit(failing())
    with pytest.raises(TypeError, match="^progress must be callable"):
        MGLDA(1, 1).fit(DOCS, progress=3)


def test_windows_and_empty_places():
    docs = [[["a", "b"], ["c", "d"]], [], [[], []], [["a"], [], ["d", "c"]]]
    for window in (1, 3, 300):
        m = MGLDA(2, 3, window=window, seed=1).fit(docs, iters=10)
        assert m.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3"]
        assert m.doc_topic.shape == (4, 5) and m.global_doc_topic.shape == (4, 2)
        for d in (1, 2):
            assert np.all(m.doc_topic[d] == 0.2) and np.all(m.global_doc_topic[d] == 0.5)
        np.testing.assert_allclose(m.doc_topic.sum(axis=1), 1.0)
        np.testing.assert_allclose(m.topic_word.sum(axis=1), 1.0)
    with pytest.raises(ValueError, match=r"^window \(T\) = 18446744073709551615 is too large"):
        MGLDA(2, 2, window=2**64 - 1).fit(docs)


def test_empty_string_tokens_are_dropped_in_place():
    with_empty = [[["a", "", "b"], [""], ["b"]], [[]], [["", "c"], ["a"]]]
    without = [[[t for t in s if t] for s in d] for d in with_empty]
    a, b = MGLDA(2, 1, seed=3).fit(with_empty, iters=10), MGLDA(2, 1, seed=3).fit(without, iters=10)
    assert a.vocabulary == b.vocabulary == ["a", "b", "c"]
    for name in ("topic_word", "doc_topic", "global_doc_topic"):
        assert np.array_equal(getattr(a, name), getattr(b, name))
    assert a.fit_history == b.fit_history


def test_results_and_names():
    m = fitted()
    assert m.topic_names == ["global_0", "global_1", "local_0", "local_1"]
    assert sorted(m.vocabulary) == sorted({w for d in DOCS for s in d for w in s})
    assert np.array_equal(m.topic_word, np.vstack([m.global_topic_word, m.local_topic_word]))
    assert 0.0 <= m.global_fraction <= 1.0
    assert (m.converged, m.early_stopped) == (False, False)
    assert m.top_words(2, topic=3, weights=True)[0][0] in m.vocabulary
    assert len(m.top_words(3)) == 4
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=4)
    assert m.coherence(3).shape == (4,)
    with pytest.raises(TypeError, match="got a bool"):
        m.coherence(True)


def test_topic_names_setter():
    m = MGLDA(1, 2)
    m.topic_names = ["g", "l1", "l2"]  # allowed before a fit
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    with pytest.raises(ValueError, match=r"^topic_names must have length 3 \(got 1\)$"):
        m.topic_names = ["x"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    m.fit(DOCS, iters=2)
    assert m.topic_names == ["global_0", "local_0", "local_1"]


def test_trace_cadence_and_progress():
    calls = []
    m = fitted(iters=30, progress=lambda *a: calls.append(a))
    assert calls == [(i, 30, {}) for i in range(1, 31)]
    assert [i for i, _ in m.fit_history] == list(range(1, 31))
    assert all(v < 0 for _, v in m.fit_history)
    m = fitted(iters=1000)
    assert [i for i, _ in m.fit_history] == list(range(1, 1000, 40)) + [1000]
    m = fitted(iters=0)
    assert m.fit_history == []
    assert m.doc_topic.shape == (3, 4)


def test_same_seed_same_result():
    a, b, c = fitted(), fitted(), MGLDA(2, 2, seed=6).fit(DOCS, iters=20)
    for name in ("topic_word", "doc_topic", "global_doc_topic"):
        assert np.array_equal(getattr(a, name), getattr(b, name))
    assert a.fit_history == b.fit_history and a.global_fraction == b.global_fraction
    assert not np.array_equal(a.topic_word, c.topic_word)


def planted(seed, docs=100, sentences=12, length=8, aspects=4):
    """Each document has one theme ("t{k}_i", k < 3); its sentences come in runs of three that share
    an aspect ("a{j}_i", j < 4). A token is a theme word with probability 0.6, else an aspect word."""
    rng = np.random.default_rng(seed)
    out, themes = [], []
    for _ in range(docs):
        theme = int(rng.integers(3))
        doc = []
        for s in range(sentences):
            if s % 3 == 0:
                aspect = int(rng.integers(aspects))
            doc.append([f"t{theme}_{rng.integers(8)}" if rng.random() < 0.6 else f"a{aspect}_{rng.integers(8)}"
                        for _ in range(length)])
        out.append(doc)
        themes.append(theme)
    return out, themes


def test_planted_themes_are_found_by_the_global_topics():
    docs, themes = planted(0)
    m = MGLDA(3, 4, window=3, seed=0, alpha_mix_global=2.0).fit(docs, iters=200)
    found = []
    for row in m.global_topic_word:
        top = [m.vocabulary[i] for i in np.argsort(-row)[:8]]
        prefixes = {w.split("_")[0] for w in top}
        assert len(prefixes) == 1, top
        found.append(prefixes.pop())
    assert sorted(found) == ["t0", "t1", "t2"]
    # Each document's global mixture favours the topic of its theme.
    assert [found[int(np.argmax(r))] for r in m.global_doc_topic] == [f"t{t}" for t in themes]


def test_global_fraction_warning():
    docs = [[["a", "b", "a"], ["b", "a"]], [["c", "a"], ["b", "c", "c"]]]
    kw = dict(seed=1, alpha_mix_global=100.0, alpha_mix_local=1e-9)
    with pytest.warns(UserWarning, match=r"^MGLDA: global_fraction=1\.000 — the local grain captured"):
        m = MGLDA(1, 1, **kw).fit(docs, iters=5)
    assert m.global_fraction > 0.9
    m = MGLDA(1, 1, **kw)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            m.fit(docs, iters=5)
    assert repr(m).endswith("fitted=false)")


def test_interrupt_leaves_the_model_unchanged():
    m = fitted()
    before = m.topic_word.copy()

    def stop(i, *_):
        if i == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit([[["x", "y"]], [["y", "z"]]], iters=50, progress=stop)
    assert np.array_equal(m.topic_word, before) and m.vocabulary[0] == "apple"


# ---- save and load


def test_save_load_round_trip(tmp_path):
    m = fitted()
    m.topic_names = ["g0", "g1", "l0", "l1"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x32"
    back = MGLDA.load(str(path))
    assert back.settings == m.settings
    for name in ("topic_word", "global_topic_word", "local_topic_word", "doc_topic", "global_doc_topic"):
        assert np.array_equal(getattr(back, name), getattr(m, name))
    for name in ("topic_names", "doc_names", "vocabulary", "fit_history", "global_fraction", "converged"):
        assert getattr(back, name) == getattr(m, name)
    assert np.array_equal(back.coherence(3), m.coherence(3))
    back.save(str(tmp_path / "again.morvel"))
    assert (tmp_path / "again.morvel").read_bytes() == data


def test_optional_results_and_the_fitted_flag(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    f = record_fields(data)
    # Fields 22 to 24 stored absent: 0, an empty trace and False.
    p = tmp_path / "absent.morvel"
    p.write_bytes(data[: f[21]] + b"\x00\x00\x00")
    back = MGLDA.load(str(p))
    assert (back.global_fraction, back.fit_history, back.converged) == (0.0, [], False)
    assert np.array_equal(back.topic_word, m.topic_word)
    # A record that ends after field 21 does not decode.
    p.write_bytes(data[: f[21]])
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        MGLDA.load(str(p))
    # topic_word stored absent: calls that need it say so.
    p.write_bytes(data[: f[18]] + b"\x00" + data[f[19]:])
    back = MGLDA.load(str(p))
    with pytest.raises(ValueError, match="^topic_word is absent from this model file$"):
        back.topic_word
    with pytest.raises(ValueError, match="^topic_word is absent from this model file$"):
        back.top_words()
    assert np.array_equal(back.doc_topic, m.doc_topic)
    # fitted 0: an unfitted object whose settings still answer.
    p.write_bytes(data[: f[11]] + b"\x00" + data[f[11] + 1:])
    back = MGLDA.load(str(p))
    assert repr(back).endswith("fitted=false)") and back.settings == m.settings and back.seed == 5
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.topic_word


def test_damaged_foreign_and_crafted_files(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    for cut in (9, 100, len(data) // 2, len(data) - 1):
        (tmp_path / "cut").write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            MGLDA.load(str(tmp_path / "cut"))
    lda = tmp_path / "lda.morvel"
    LDA(2).fit([["a", "b"], ["b", "c"]], iters=2).save(str(lda))
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as MGLDA$"):
        MGLDA.load(str(lda))
    # The leading sizes no longer match the matrices, or break the constructor's rules.
    for kg, kl, window in ((3, 2, 3), (2, 0, 3), (2, 2, 0), (2**64 - 1, 2, 3)):
        crafted = data[:8] + struct.pack("<QQQ", kg, kl, window) + data[32:]
        (tmp_path / "crafted").write_bytes(crafted)
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            MGLDA.load(str(tmp_path / "crafted"))


def test_a_file_whose_settings_the_constructor_refuses_is_refused(tmp_path):
    path = tmp_path / "m.morvel"
    fitted().save(str(path))
    data = path.read_bytes()
    (tmp_path / "bad").write_bytes(data[:32] + struct.pack("<d", 0.0) + data[40:])  # alpha_global
    with pytest.raises(ValueError, match=r"^not a valid morvel model file: alpha_global must be finite and > 0"):
        MGLDA.load(str(tmp_path / "bad"))
