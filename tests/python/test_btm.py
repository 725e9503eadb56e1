import re
import struct

import numpy as np
import pytest

from _morvel import BTM, Corpus
from synth import one_topic_texts

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["e", "f", "g", "e"], ["g", "f", "h"], ["a"], ["c", "d", "b"]]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"


def fitted(**kw):
    kw.setdefault("iters", 20)
    return BTM(2, seed=4, window=3).fit(DOCS, **kw)


# ---- construction and fit arguments


@pytest.mark.parametrize("args, kw, message", [
    ((1,), {"window": 1}, "num_topics must be >= 2"),
    ((5,), {"window": 1}, "window must be >= 2 (biterms need word pairs)"),
    ((5,), {"alpha": 0.0, "beta": -1.0}, "alpha must be finite and > 0 (got 0)"),
    ((5,), {"alpha": float("inf")}, "alpha must be finite and > 0 (got inf)"),
    ((5,), {"beta": float("nan"), "iters": 0}, "beta must be finite and > 0 (got NaN)"),
    ((5,), {"iters": 0, "window": 0}, "iters must be > 0"),
])
def test_constructor_errors_in_order(args, kw, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        BTM(*args, **kw)


def test_settings_and_repr():
    m = BTM(4, num_threads=0)
    assert repr(m) == "BTM(num_topics=4, window=15, fitted=false)"
    assert m.settings == {"num_topics": 4, "alpha": None, "beta": 0.01, "iters": 1000, "window": 15,
                          "background": False, "seed": 13, "num_threads": 1}
    assert (m.num_topics, m.seed, m.model_family) == (4, 13, "none")
    for name in ("theta", "topic_word", "doc_topic", "num_biterms", "vocabulary", "doc_names", "topic_names"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    m = fitted()
    assert repr(m) == "BTM(num_topics=2, window=3, fitted=true)"
    assert m.settings["alpha"] is None


def test_fit_errors_in_order():
    three = [["x", "y", "z"]]
    with pytest.raises(ValueError, match="^vocabulary must have at least num_topics words$"):
        BTM(5).fit(three, progress="bad")  # the data is checked before progress
    with pytest.raises(ValueError, match=r"^fit\(\) expects a Corpus or a list of token lists$"):
        BTM(2).fit(42, progress="bad")
    with pytest.raises(TypeError, match="^progress must be callable, a bool, or None, got str$"):
        BTM(2).fit(DOCS, progress="bad")


def test_fit_results_and_progress():
    calls = []
    m = fitted(progress=lambda it, total, p: calls.append((it, total, p)))
    assert calls == [(t, 20, {}) for t in range(1, 21)]
    # window 3 over the documents: 5 + 3 + 5 + 3 + 0 + 3 biterms
    assert m.num_biterms == 19
    assert m.theta.shape == (2,) and np.isclose(m.theta.sum(), 1.0)
    assert m.topic_word.shape == (2, 8) and np.allclose(m.topic_word.sum(axis=1), 1.0)
    assert m.doc_topic.shape == (6, 2) and np.allclose(m.doc_topic.sum(axis=1), 1.0)
    assert m.vocabulary == list("abcdefgh") and m.doc_names[0] == "doc_0"
    assert m.topic_names == ["topic_0", "topic_1"]
    calls.clear()
    BTM(2).fit(DOCS, iters=0, progress=lambda *a: calls.append(a))
    assert calls == []


def test_interrupt_leaves_the_object():
    m = fitted()
    before = m.topic_word

    def stop(it, total, payload):
        if it == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit([["p", "q", "r"]] * 3, progress=stop)
    assert np.array_equal(m.topic_word, before) and m.vocabulary == list("abcdefgh")


@pytest.mark.parametrize("threads", [1, 4])
def test_planted_topics(threads):
    docs = one_topic_texts(num_topics=3, docs=150, seed=5)
    m = BTM(3, alpha=1.0, iters=80, seed=2).fit(docs, num_threads=threads)
    blocks = np.array([int(w[1]) for w in m.vocabulary])
    mass = np.array([[m.topic_word[k, blocks == b].sum() for b in range(3)] for k in range(3)])
    assert sorted(mass.argmax(axis=1)) == [0, 1, 2]
    assert mass.max(axis=1).min() > 0.95
    again = BTM(3, alpha=1.0, iters=80, seed=2).fit(docs, num_threads=threads)
    assert np.array_equal(again.topic_word, m.topic_word) and np.array_equal(again.doc_topic, m.doc_topic)


def test_background_topic_row_comes_from_counts():
    m = BTM(2, background=True, iters=10).fit(DOCS)
    assert np.allclose(m.topic_word.sum(axis=1), 1.0)
    assert m.settings["background"] is True


# ---- results


def test_transform():
    m = fitted()
    assert np.array_equal(m.transform([["zzz", "yyy"], []]), np.full((2, 2), 0.5))
    assert m.transform([]).shape == (0, 0)
    rows = m.transform([["a", "b", "c"]])
    # Unknown words are dropped before pairing, and a Corpus maps by word.
    assert np.array_equal(m.transform([["a", "zzz", "b", "c"]]), rows)
    assert np.array_equal(m.transform(Corpus.from_documents([["a", "b", "c"]])), rows)
    with pytest.raises(ValueError, match=re.escape("expected a Corpus or a list of token lists (list[list[str]])")):
        m.transform(5)


def test_top_words_and_names():
    m = fitted()
    assert len(m.top_words(3)) == 2 and len(m.top_words(3, topic=1)) == 3
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(3, topic=2)
    assert m.coherence(3).shape == (2,)
    with pytest.raises(ValueError, match=r"^topic_names must have length 2 \(got 1\)$"):
        m.topic_names = ["x"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    m.topic_names = ["x", "y"]
    assert m.fit(DOCS, iters=1).topic_names == ["topic_0", "topic_1"]


# ---- save and load


def test_save_load(tmp_path):
    m = BTM(2, seed=4, window=3, num_threads=4).fit(DOCS, iters=20)
    m.topic_names = ["one", "two"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x26"
    assert data[16] == 0  # alpha not given: absent
    back = BTM.load(str(path))
    assert back.settings == m.settings
    assert back.settings["alpha"] is None
    for name in ("theta", "topic_word", "doc_topic"):
        assert np.array_equal(getattr(back, name), getattr(m, name))
    assert (back.num_biterms, back.topic_names, back.vocabulary) == (m.num_biterms, ["one", "two"], m.vocabulary)
    assert np.array_equal(back.transform(DOCS), m.transform(DOCS))


def test_bad_files_refused(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        BTM(2).save(str(tmp_path / "never.morvel"))
    assert not (tmp_path / "never.morvel").exists()
    cases = {
        "gsdmm": (data[:7] + b"\x0c" + data[8:], "^file was saved by model GSDMM but you are trying to load it as BTM$"),
        "cut": (data[: len(data) - 30], "^not a valid morvel model file: "),
    }
    # The theta field near the end: K doubles; drop it (presence 0) and keep num_biterms.
    theta_at = len(data) - (1 + 8) - (1 + 8 + 16)
    assert data[theta_at] == 1
    cases["no theta"] = (data[:theta_at] + b"\x00" + data[theta_at + 25:], "^not a valid morvel model file: theta")
    # num_topics 3 against two phi rows
    cases["phi rows"] = (data[:8] + struct.pack("<Q", 3) + data[16:], "^not a valid morvel model file: phi")
    for name, (content, message) in cases.items():
        bad = tmp_path / f"{name}.morvel"
        bad.write_bytes(content)
        with pytest.raises(ValueError, match=message):
            BTM.load(str(bad))
