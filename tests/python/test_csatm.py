import inspect
import math
import re
import struct

import numpy as np
import pytest

from _morvel import CSATM, LDA, Corpus
from ctrl_c import ctrl_c_during
from records import Walk, f64, u64
from synth import corpus_file

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"

# A post with three replies, two of which have one reply each, and a second thread.
POSTS = [
    ["tax", "budget", "vote", "tax"],
    ["budget", "tax", "debt"],
    ["vote", "poll", "vote"],
    ["goal", "match", "score"],
    ["debt", "budget"],
    ["poll", "vote", "ballot"],
    ["match", "goal", "team", "goal"],
]
PARENTS = [-1, 0, 0, 0, 1, 2, -1]


def fitted(**kw):
    return CSATM(2, seed=3, **kw).fit(POSTS, PARENTS, iters=30)


# ---- construction


def test_defaults_signature_and_repr():
    m = CSATM(3)
    assert m.settings == {"num_topics": 3, "alpha": 0.1, "beta": 0.01, "lambda_": 0.1, "weight_seq": "arithmetic",
                          "weight_c": 1.0, "weight_d": 0.5, "weight_g": 1.0, "seed": 13}
    assert list(m.settings) == ["num_topics", "alpha", "beta", "lambda_", "weight_seq", "weight_c", "weight_d",
                                "weight_g", "seed"]
    assert "weight_seq=..., " in CSATM.__text_signature__
    assert inspect.signature(CSATM).parameters["weight_seq"].kind == inspect.Parameter.KEYWORD_ONLY
    assert repr(m) == "CSATM(num_topics=3, fitted=false)"
    assert (m.num_topics, m.seed) == (3, 13)
    assert CSATM(2, weight_seq="geometric", weight_d=1.0).settings["weight_seq"] == "geometric"


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((0,), {"alpha": "x"}, ValueError, "num_topics must be >= 1, got 0"),  # the count is read first
    ((2,), {"alpha": "x"}, TypeError, "argument 'alpha'"),
    ((2,), {"seed": -1}, OverflowError, None),
    ((2,), {"alpha": 0}, ValueError, "alpha must be finite and > 0"),
    ((2,), {"beta": math.nan, "alpha": -1}, ValueError, "alpha must be finite and > 0"),
    ((2,), {"beta": math.inf}, ValueError, "beta must be finite and > 0"),
    ((2,), {"lambda_": -0.5}, ValueError, "lambda_ must be finite and > 0"),
    ((2,), {"weight_seq": "Harmonic", "weight_c": math.nan}, ValueError,
     "weight_seq must be 'arithmetic', 'geometric', or 'harmonic'"),
    ((2,), {"weight_g": math.inf}, ValueError, "weight_g must be finite"),
    ((2,), {"weight_d": math.nan, "weight_g": math.inf}, ValueError, "weight_d must be finite"),
    ((2,), {"weight_c": 0.0}, ValueError, r"weight_c must be finite and > 0 \(got 0"),
    ((2,), {"weight_d": -1.0}, ValueError, r"weight_d must be finite and >= 0 \(got -1"),
    ((2,), {"weight_seq": "harmonic", "weight_g": -1.0}, ValueError, r"weight_g must be finite and >= 0 \(got -1"),
    ((2,), {"weight_seq": "geometric", "weight_d": 0.0}, ValueError,
     r"geometric weight_d \(ratio\) must be in \(0, 1\] \(a non-increasing sequence\)"),
    ((2,), {"weight_seq": "geometric", "weight_d": 1.5}, ValueError, r"geometric weight_d \(ratio\) must be in"),
])
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        CSATM(*args, **kwargs)


# ---- fit inputs


@pytest.mark.parametrize("parents, message", [
    ([-1, 0], "parents has 2 entries but there are 7 documents"),
    ([-2, 0, 0, 0, 1, 2, -1], r"parents\[0\] = -2 is out of range; must be -1 \(a thread root\) or a document index "
                              r"in \[0, 7\)"),
    ([-1, 0, 0, 0, 1, 2, 7], r"parents\[6\] = 7 is out of range"),
    ([-1, 1, 0, 0, 1, 2, -1], r"parents\[1\] = 1 points at itself; a document cannot be its own parent"),
    ([1, 0, 0, 0, 1, 2, -1], r"parents contains a cycle reachable from document 0; the reply structure must be a "
                             r"forest \(acyclic\)"),
    # Document 3 is not on the cycle 4 -> 5 -> 4 but is the first to reach it.
    ([-1, 0, 0, 4, 5, 4, -1], "parents contains a cycle reachable from document 3;"),
])
def test_bad_parents_leave_the_model_as_it_was(parents, message):
    m = fitted()
    before = m.doc_topic
    with pytest.raises(ValueError, match=message):
        m.fit(POSTS[::-1], parents, iters=5)
    assert m.doc_topic.tobytes() == before.tobytes()


@pytest.mark.parametrize("data, parents, exc, message", [
    ("not docs", None, ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
    ([], None, ValueError, "^corpus has no words after tokenization"),  # the builder's own message
    (POSTS, "0123456", TypeError, "argument 'parents'"),
    (POSTS, [0.5] * 7, TypeError, "argument 'parents'"),
])
def test_fit_argument_errors(data, parents, exc, message):
    with pytest.raises(exc, match=message):
        CSATM(2).fit(data, parents)


def test_an_empty_corpus_is_refused(tmp_path):
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        CSATM(2).fit(corpus_file(tmp_path / "empty.crp", [], []))


def test_fit_returns_the_model_and_a_corpus_fits_like_token_lists():
    m = CSATM(2, seed=4)
    assert m.fit(POSTS, PARENTS, iters=10) is m
    c = CSATM(2, seed=4).fit(Corpus.from_documents(POSTS), PARENTS, iters=10)
    assert c.vocabulary == m.vocabulary
    assert c.doc_topic.tobytes() == m.doc_topic.tobytes()
    assert repr(m) == "CSATM(num_topics=2, fitted=true)"


# ---- popularity and smoothing


def test_popularity_and_default_smoothing():
    m = fitted()
    # Profile [1, 3, 2] with weights 1, 0.5, 0: 2.5.
    assert m.popularity.tolist() == [2.5, 1.5, 1.5, 1.0, 1.0, 1.0, 1.0]
    raw, smooth = m.doc_topic_raw, m.doc_topic
    for d, p in enumerate(PARENTS):
        want = raw[d] if p < 0 else (raw[d] + 0.5 * raw[p]) / 1.5
        assert np.allclose(smooth[d], want, rtol=0, atol=1e-15)
    assert smooth[0].tobytes() == raw[0].tobytes() and smooth[6].tobytes() == raw[6].tobytes()
    assert np.allclose(smooth.sum(axis=1), 1.0)
    assert m.topic_word.shape == (2, len(m.vocabulary)) and np.allclose(m.topic_word.sum(axis=1), 1.0)


@pytest.mark.parametrize("kw", [dict(weight_seq="geometric", weight_d=1.0), dict(weight_seq="harmonic", weight_g=0.0)])
def test_unit_weights_count_subtrees_and_average_all_ancestors(kw):
    m = fitted(**kw)
    assert m.popularity.tolist() == [6.0, 2.0, 2.0, 1.0, 1.0, 1.0, 1.0]
    raw = m.doc_topic_raw
    assert np.allclose(m.doc_topic[4], (raw[4] + raw[1] + raw[0]) / 3, rtol=0, atol=1e-15)


def test_without_parents_every_document_is_a_root():
    m = CSATM(2, seed=3, weight_seq="harmonic", weight_c=4.0, weight_g=0.5).fit(POSTS, iters=10)
    assert m.popularity.tolist() == [0.5] * 7
    assert m.doc_topic.tobytes() == m.doc_topic_raw.tobytes()


def test_an_empty_document_gets_a_uniform_row():
    m = CSATM(4, seed=1).fit(POSTS + [[]], PARENTS + [3], iters=10)
    assert m.doc_topic_raw.shape == (8, 4)
    assert m.doc_topic_raw[7].tolist() == [0.25] * 4
    assert m.popularity[3] == 1.5  # the empty reply still counts in its parent's tree


# ---- recovery and determinism


def planted_forest(seed, pages=240, length=25, per=8):
    """Page d is about topic d % 3 (words "w{k}_i"); each page replies to a random earlier page with
    probability 0.7."""
    rng = np.random.default_rng(seed)
    docs = [[f"w{d % 3}_{rng.integers(per)}" for _ in range(length)] for d in range(pages)]
    parents = [int(rng.integers(d)) if d and rng.random() < 0.7 else -1 for d in range(pages)]
    return docs, parents


def recovered(seed):
    docs, parents = planted_forest(seed)
    m = CSATM(3, seed=seed, lambda_=1.0).fit(docs, parents, iters=60)
    labels = []
    for k in range(3):
        owners = {w.split("_")[0] for w in m.top_words(8, topic=k)}
        if len(owners) != 1:
            return False
        labels.append(owners.pop())
    raw_hits = np.mean([labels[int(np.argmax(r))] == f"w{d % 3}" for d, r in enumerate(m.doc_topic_raw)])
    return sorted(labels) == ["w0", "w1", "w2"] and raw_hits > 0.95


def test_planted_topics_over_a_reply_forest_recovered_for_most_seeds():
    assert sum(recovered(seed) for seed in range(5)) >= 4


@pytest.mark.parametrize("refit", [False, True])
def test_ctrl_c_stops_the_fit_and_leaves_the_model_as_it_was(refit):
    m = fitted() if refit else CSATM(2, seed=3)
    before = m.topic_word.copy() if refit else None
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.3):
        m.fit(POSTS * 50, PARENTS * 50, iters=10**9)
    if refit:
        np.testing.assert_array_equal(m.topic_word, before)
    else:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            m.topic_word


@pytest.mark.parametrize(
    "kw",
    [
        {"lambda_": 1e308},
        {"weight_c": 1e308},
        {"weight_seq": "harmonic", "weight_c": 1e-300, "weight_g": 50.0},
    ],
)
def test_overflowing_token_weights_are_refused_and_nothing_is_stored(kw):
    m = CSATM(2, seed=3, **kw)
    with pytest.raises(ValueError, match=r"^CSATM fit diverged: .*lower lambda_"):
        m.fit(POSTS, PARENTS, iters=5)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


def test_same_seed_same_arrays_and_another_seed_differs():
    docs, parents = planted_forest(0, pages=60)
    a, b = (CSATM(3, seed=9).fit(docs, parents, iters=15) for _ in range(2))
    for name in ("topic_word", "doc_topic", "doc_topic_raw", "popularity"):
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes()
    c = CSATM(3, seed=10).fit(docs, parents, iters=15)
    assert a.doc_topic_raw.tobytes() != c.doc_topic_raw.tobytes()


def test_top_words_and_coherence():
    m = fitted()
    words = m.top_words(3)
    assert len(words) == 2 and all(len(w) == 3 for w in words)
    pairs = m.top_words(2, topic=1, weights=True)
    assert [w for w, _ in pairs] == words[1][:2]
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=2)
    assert m.coherence(3).shape == (2,)
    with pytest.raises(TypeError, match="not the reference texts"):
        m.coherence(POSTS)
    for call in (lambda x: x.top_words(), lambda x: x.coherence(), lambda x: x.popularity,
                 lambda x: x.doc_topic_raw, lambda x: x.vocabulary):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call(CSATM(2))


# ---- save and load


def record_fields(data):
    """Byte offsets of fields 1 to 16 of the record, then its end."""
    r = Walk(data)
    word = lambda: r.take(8)  # noqa: E731
    flat = lambda: r.optional(lambda: r.take(8 * r.count()))  # noqa: E731
    return r.fields([word, word, word, word, lambda: r.take(r.count()), word, word, word, word, lambda: r.take(1),
                     lambda: r.optional(r.corpus), lambda: r.optional(r.rows), lambda: r.optional(r.rows),
                     lambda: r.optional(r.rows), flat, flat])


def test_save_load_round_trip(tmp_path):
    m = fitted(weight_seq="harmonic", weight_g=0.5)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    assert path.read_bytes()[:8] == b"MORVEL\x01\x38"
    back = CSATM.load(str(path))
    assert type(back) is CSATM
    for name in ("topic_word", "doc_topic", "doc_topic_raw", "popularity"):
        assert getattr(back, name).tobytes() == getattr(m, name).tobytes()
    assert back.vocabulary == m.vocabulary and back.settings == m.settings
    assert back.top_words(3) == m.top_words(3)
    assert repr(back) == "CSATM(num_topics=2, fitted=true)"
    again = tmp_path / "again.morvel"
    back.save(str(again))
    assert again.read_bytes() == path.read_bytes()

    class Sub(CSATM):
        pass

    assert type(Sub.load(str(path))) is CSATM  # the class method always builds the base class
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        CSATM(2).save(str(tmp_path / "x"))
    assert not (tmp_path / "x").exists()


def test_damaged_foreign_and_inconsistent_files(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    f = record_fields(data)
    for cut in (9, f[5] + 2, f[11] + 20, f[15] + 3, len(data) - 1):
        (tmp_path / "cut").write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            CSATM.load(str(tmp_path / "cut"))
    lda = tmp_path / "lda.morvel"
    LDA(2).fit([["a", "b"], ["b", "c"]], iters=2).save(str(lda))
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as CSATM$"):
        CSATM.load(str(lda))

    def field(i, value):  # the file with field i (1-based) replaced
        return data[:f[i - 1]] + value + data[f[i]:]

    def rows(n, width):
        return b"\x01" + u64(n) + (u64(width) + f64(0.5) * width) * n

    def seq(xs, fmt="d"):
        return b"\x01" + u64(len(xs)) + struct.pack(f"<{len(xs)}{fmt}", *xs)

    V = len(m.vocabulary)
    for bad in (
        field(1, u64(0)),                   # no topics
        field(10, b"\x02"),                 # a flag byte other than 0 or 1
        field(11, b"\x00"),                 # a model without its corpus
        field(12, rows(3, V)),              # three topics for two
        field(12, rows(2, V + 1)),
        field(13, rows(6, 2)),              # six documents for seven
        field(14, rows(7, 3)),
        field(14, b"\x00"),
        field(15, seq([1.0] * 6)),
        field(16, seq([1] * 8, "Q")),
    ):
        (tmp_path / "crafted").write_bytes(bad)
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            CSATM.load(str(tmp_path / "crafted"))
    # The flag unset, or no topic-word rows: no model; the flag prints as saved.
    for unfitted, shown in ((field(10, b"\x00"), "false"), (field(12, b"\x00"), "true")):
        (tmp_path / "u").write_bytes(unfitted)
        back = CSATM.load(str(tmp_path / "u"))
        assert repr(back) == f"CSATM(num_topics=2, fitted={shown})"
        assert back.settings == m.settings
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            back.doc_topic
        back.fit(POSTS, PARENTS, iters=2)
        assert back.doc_topic.shape == (7, 2)
    # Settings the constructor refuses are refused on load, so that C(**C.load(path).settings) never raises.
    name = b"spiral"
    for bad, message in (
        (field(5, u64(len(name)) + name), "weight_seq must be 'arithmetic', 'geometric', or 'harmonic'"),
        (field(2, f64(0.0)), "alpha must be finite and > 0"),
        (field(4, f64(math.nan)), "lambda_ must be finite and > 0"),
        (field(6, f64(-1.0)), "weight_c must be finite and > 0"),
        (field(8, f64(math.inf)), "weight_g must be finite"),
    ):
        (tmp_path / "s").write_bytes(bad)
        with pytest.raises(ValueError, match=f"^not a valid morvel model file: {re.escape(message)}"):
            CSATM.load(str(tmp_path / "s"))
    back = CSATM.load(str(path))
    assert CSATM(**back.settings).settings == back.settings
