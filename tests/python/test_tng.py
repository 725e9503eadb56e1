import math
import re
import struct
import warnings

import numpy as np
import pytest

from _morvel import Corpus, TopicalNGrams
from patch_settings import packed

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
ORDER_WARNING = r"^most documents are already in sorted token order, so word order may have been lost"

DOCS = [
    ["new", "york", "is", "big", "new", "york", "city"],
    ["big", "apple", "in", "new", "york"],
    ["city", "of", "new", "york", "big", "apple"],
    ["apple", "pie", "is", "sweet", "apple", "pie"],
]


def planted(seed, num_topics=3, docs=90, length=30, per=40, pairs=3):
    """Topics with disjoint vocabularies (topic t uses "t{t}_{i}"); every document draws from one
    topic and carries that topic's fixed pair "p{t}a p{t}b" `pairs` times, between its words."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(docs):
        t = int(rng.integers(num_topics))
        words = [f"t{t}_{rng.integers(per)}" for _ in range(length)]
        for at in sorted(rng.choice(length + 1, pairs, replace=False), reverse=True):
            words[at:at] = [f"p{t}a", f"p{t}b"]
        out.append(words)
    return out


def fitted(**kw):
    kw.setdefault("iters", 30)
    return TopicalNGrams(2, seed=3).fit(DOCS, **kw)


# ---- construction


def test_signature_and_defaults():
    assert TopicalNGrams.__text_signature__ == (
        "(num_topics, *, alpha_sum=50.0, beta=0.01, gamma=0.01, delta1=1.0, delta2=1.0, min_count=1, seed=13)"
    )
    m = TopicalNGrams(4, min_count=0)
    assert m.settings == dict(num_topics=4, alpha_sum=50.0, beta=0.01, gamma=0.01, delta1=1.0, delta2=1.0,
                              min_count=1, seed=13)
    assert repr(m) == "TopicalNGrams(num_topics=4, fitted=false)"
    assert m.num_topics == 4 and m.seed == 13
    TopicalNGrams(1, beta=5e-324)  # a positive subnormal passes


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0,), {}, ValueError, "^num_topics must be >= 1, got 0$"),
        ((-3,), {}, ValueError, "^num_topics must be >= 1, got -3$"),
        ((2,), dict(alpha_sum=0.0), ValueError, "^alpha_sum must be a finite positive number; got 0$"),
        ((2,), dict(beta=-0.5), ValueError, r"^beta must be a finite positive number; got -0\.5$"),
        ((2,), dict(gamma=math.nan), ValueError, "^gamma must be a finite positive number; got NaN$"),
        ((2,), dict(delta1=math.inf), ValueError, "^delta1 must be a finite positive number; got inf$"),
        ((2,), dict(delta2=-math.inf), ValueError, "^delta2 must be a finite positive number; got -inf$"),
        ((2,), dict(beta=-1e20), ValueError, "^beta must be a finite positive number; got -100000000000000000000$"),
        ((2,), dict(delta2=1e-7 * -1), ValueError, r"^delta2 must be a finite positive number; got -0\.0000001$"),
        # Checked in order: the first bad prior is named.
        ((2,), dict(gamma=0, alpha_sum=-1), ValueError, "^alpha_sum must be"),
        ((2,), dict(seed=-1), OverflowError, None),
        ((2,), dict(min_count="x"), TypeError, "^argument 'min_count': "),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        TopicalNGrams(*args, **kwargs)


# ---- fit


@pytest.mark.parametrize(
    "data, kwargs, exc, message",
    [
        ("text", {}, ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        ([[1, 2]], {}, ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        ([], dict(progress="x"), ValueError, "^data contains no documents$"),
        ([["a", "a", "a"]], dict(progress="x"), ValueError,
         "^vocabulary has fewer than 2 words after min_count pruning$"),
        ([["b", "a"], ["c"], ["d"]], dict(progress="x"), None, None),
        ([["a"], ["b"]], dict(progress="x"), ValueError,
         "^every document has fewer than 2 in-vocabulary tokens after pruning$"),
        ([["b", "a"]], dict(iters=-1), OverflowError, None),
    ],
)
def test_fit_errors_in_order(data, kwargs, exc, message):
    m = TopicalNGrams(2)
    warnings.simplefilter("ignore")  # one-word documents are in sorted order
    if exc is None:  # the data passes: the progress check comes next
        with pytest.raises(TypeError, match="^progress must be"):
            m.fit(data, **kwargs)
    else:
        with pytest.raises(exc, match=message):
            m.fit(data, **kwargs)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


@pytest.fixture(autouse=True)
def _restore_warning_filters():
    with warnings.catch_warnings():
        yield


def test_min_count_pruning_breaks_adjacency():
    docs = [["New", "STOPWORD", "York"]] * 3 + [["x", "New", "x", "York", "x"]] * 3
    seen = set()
    for seed in range(8):
        m = TopicalNGrams(1, seed=seed, min_count=4, gamma=5.0, delta2=20.0).fit(docs, iters=20)
        assert "STOPWORD" not in m.vocabulary
        texts = [t for t, _ in m.top_phrases(100)]
        assert all("New York" not in t for t in texts)
        seen.update(texts)
    assert seen  # the linked pairs do form phrases


def test_corpus_input_rebuilds_the_vocabulary_by_frequency():
    c = Corpus.from_documents(DOCS)
    m = TopicalNGrams(2, seed=3).fit(c, iters=30)
    counts = {}
    for d in DOCS:
        for w in d:
            counts[w] = counts.get(w, 0) + 1
    assert m.vocabulary == sorted(counts, key=lambda w: (-counts[w], w.encode()))
    assert m.doc_names == c.doc_names
    # Same tokens, same names: the same fit as from the token lists.
    lists = TopicalNGrams(2, seed=3).fit(DOCS, iters=30)
    assert np.array_equal(m.topic_word, lists.topic_word)
    assert m.top_phrases(50) == lists.top_phrases(50)


def test_results_and_shapes():
    m = fitted()
    assert repr(m) == "TopicalNGrams(num_topics=2, fitted=true)"
    V = len(m.vocabulary)
    assert m.topic_word.shape == (2, V) and m.doc_topic.shape == (4, 2)
    assert np.allclose(m.topic_word.sum(axis=1), 1.0) and np.allclose(m.doc_topic.sum(axis=1), 1.0)
    assert m.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3"]
    assert m.topic_names == ["topic_0", "topic_1"]
    with pytest.raises(AttributeError):
        m.topic_names = ["a", "b"]
    assert m.converged is False and m.early_stopped is False
    hist = m.fit_history
    assert [h[0] for h in hist] == list(range(1, 31))
    assert all(isinstance(h[1], float) and h[1] == int(h[1]) for h in hist)
    assert m.top_words(3, topic=1) == [w for w, _ in m.top_words(3, topic=1, weights=True)]
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=2)
    assert m.coherence(3).shape == (2,)


def test_short_documents_and_zero_sweeps():
    m = TopicalNGrams(3, seed=1).fit([["b", "a"], [], ["c"]], iters=0)
    assert m.fit_history == [] and m.converged is False
    assert np.array_equal(m.doc_topic[1], np.full(3, 1 / 3))
    assert m.doc_topic.shape == (3, 3) and len(m.doc_names) == 3


def test_progress_reports_every_sweep():
    calls = []
    fitted(iters=4, progress=lambda *a: calls.append(a))
    assert calls == [(1, 4, {}), (2, 4, {}), (3, 4, {}), (4, 4, {})]


@pytest.mark.parametrize("ordered, warns", [(3, True), (2, False), (0, False)])
def test_order_warning(ordered, warns):
    docs = [["a", "b", "c"]] * ordered + [["c", "b", "a"]] * (4 - ordered) + [["z"]]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        TopicalNGrams(2).fit(docs, iters=2)
    assert len([w for w in caught if "sorted token order" in str(w.message)]) == (1 if warns else 0)


def test_order_warning_as_error_keeps_the_object():
    m = fitted()
    before = m.topic_word
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=ORDER_WARNING):
            m.fit([["a", "b"], ["a", "c"]], iters=2)
    assert np.array_equal(m.topic_word, before)


@pytest.mark.parametrize("refit", [False, True])
def test_interrupted_fit_keeps_the_earlier_state(refit):
    m = fitted() if refit else TopicalNGrams(2, seed=3)
    before = m.topic_word if refit else None

    def stop(it, *_):
        if it == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS + [["x", "y"]], iters=10, progress=stop)
    if refit:
        assert np.array_equal(m.topic_word, before) and len(m.doc_names) == 4
    else:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            m.topic_word


# ---- phrases


def test_top_phrases_filters_and_shares():
    m = fitted()
    everything = m.top_phrases(1000)
    assert everything and math.isclose(sum(p for _, p in everything), 1.0)
    assert all(len(t.split(" ")) >= 2 for t, _ in everything)
    assert len(everything) <= m.num_phrases
    assert m.top_phrases(1000, topic=2) == [] and m.top_phrases(1000, topic=10**6) == []
    assert m.top_phrases(1000, max_len=0) == [] and m.top_phrases(1000, max_len=1) == []
    assert m.top_phrases(0) == []
    assert all(len(t.split(" ")) <= 2 for t, _ in m.top_phrases(1000, max_len=2))
    # Ranked by share, ties by text.
    keys = [(-p, t.encode()) for t, p in everything]
    assert keys == sorted(keys)
    per_topic = [m.top_phrases(1000, topic=k) for k in range(2)]
    for rows in per_topic:
        if rows:
            assert math.isclose(sum(p for _, p in rows), 1.0)
    # Pooling: every pooled text comes from some topic's list.
    texts = {t for rows in per_topic for t, _ in rows}
    assert {t for t, _ in everything} == texts
    assert m.num_phrases == sum(len(rows) for rows in per_topic)


def test_same_seed_same_phrases():
    a, b = fitted(), fitted()
    assert a.top_phrases(100) == b.top_phrases(100)
    assert np.array_equal(a.doc_topic, b.doc_topic)


def test_planted_pairs_lead_the_phrases():
    docs = planted(0)
    wins = 0
    for seed in range(5):
        m = TopicalNGrams(3, seed=seed, alpha_sum=1.0).fit(docs, iters=150)
        top = sorted(t for t, _ in m.top_phrases(3))
        groups = set()
        for k in range(3):
            words = [w for w in m.top_words(8, topic=k) if w.startswith("t")]
            if len({w[:2] for w in words}) == 1:
                groups.add(words[0][:2])
        wins += top == ["p0a p0b", "p1a p1b", "p2a p2b"] and groups == {"t0", "t1", "t2"}
    assert wins >= 4


# ---- saves


def test_round_trip(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    back = TopicalNGrams.load(str(path))
    assert back.settings == m.settings and back.fit_history == []
    for name in ("topic_word", "doc_topic"):
        assert np.array_equal(getattr(back, name), getattr(m, name))
    for name in ("vocabulary", "doc_names", "num_phrases", "topic_names"):
        assert getattr(back, name) == getattr(m, name)
    assert back.top_phrases(100) == m.top_phrases(100)
    assert back.top_words(5) == m.top_words(5)
    assert np.array_equal(back.coherence(3), m.coherence(3))


def test_unfitted_save_loads_unfitted(tmp_path):
    path = tmp_path / "u.morvel"
    TopicalNGrams(3, gamma=0.5).save(str(path))
    back = TopicalNGrams.load(str(path))
    assert back.settings["gamma"] == 0.5 and repr(back) == "TopicalNGrams(num_topics=3, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.top_phrases()


def _u64(b, at):
    return int.from_bytes(b[at:at + 8], "little")


def test_damaged_files_refused(tmp_path):
    path = tmp_path / "m.morvel"
    fitted().save(str(path))
    data = path.read_bytes()
    cases = {
        "truncated": (data[:-3], "^not a valid morvel model file: "),
        "foreign": (data[:7] + bytes([56]) + data[8:],
                    "^file was saved by model CSATM but you are trying to load it as TopicalNGrams$"),
        "zero topics": (data[:8] + bytes(8) + data[16:], "^not a valid morvel model file: "),
        # K = 3 no longer matches the stored topic_word rows.
        "other K": (data[:8] + (3).to_bytes(8, "little") + data[16:], "^not a valid morvel model file: "),
        "flag": (data[:72] + bytes([2]) + data[73:], "^not a valid morvel model file: "),
    }
    for name, (blob, message) in cases.items():
        bad = tmp_path / f"{name}.morvel"
        bad.write_bytes(blob)
        with pytest.raises(ValueError, match=message):
            TopicalNGrams.load(str(bad))


@pytest.mark.parametrize("fit", [False, True])
@pytest.mark.parametrize("name, value", [("num_topics", 0), ("alpha_sum", 0.0), ("beta", math.nan), ("delta2", -1.0)])
def test_settings_the_constructor_refuses_are_refused_on_load(tmp_path, fit, name, value):
    m = fitted() if fit else TopicalNGrams(2)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    at = 8 + 8 * ["num_topics", "alpha_sum", "beta", "gamma", "delta1", "delta2"].index(name)
    (tmp_path / "bad").write_bytes(data[:at] + packed(value) + data[at + 8:])
    with pytest.raises(ValueError) as refused:
        TopicalNGrams(**{"num_topics": 2, name: value})
    with pytest.raises(ValueError, match="^not a valid morvel model file: " + re.escape(str(refused.value))):
        TopicalNGrams.load(str(tmp_path / "bad"))
