"""TensorLDA: the experimental gate, construction, the whole-corpus fit, streaming with partial_fit
and finalize, transform, the call x state rules and the saved record."""

import math
import re
import struct

import numpy as np
import pytest

import _morvel
from records import Walk
from synth import one_topic_texts

GATE = "TensorLDA is experimental and unvalidated"
NOT_FITTED = "model is not fitted yet; call fit() first"
FINALIZED = "model is already finalized; construct a new TensorLDA to stream again"
NO_STREAM = "no streamed batches; call partial_fit() before finalize()"
TWICE = ("each batch must be seen at least twice: one pass to build the whitening, then one or more passes to "
         "train the factors")
NO_DOC_TOPIC = ("doc_topic is unavailable for a streamed (partial_fit) model; call transform(docs) to infer "
                "document topics")
NO_COHERENCE = ("coherence is unavailable for a streamed (partial_fit) model; it needs the training documents, "
                "which streaming does not retain")

DOCS = one_topic_texts(num_topics=3, per=6, docs=60, low=8, high=14, seed=1)


@pytest.fixture(autouse=True)
def experimental():
    before = _morvel.experimental_is_enabled()
    _morvel.set_experimental(True)
    yield
    _morvel.set_experimental(before)


def TensorLDA(*a, **kw):
    return _morvel.TensorLDA(*a, **kw)


def streamed(k=3, passes=3, batches=(DOCS[:30], DOCS[30:]), **kw):
    m = TensorLDA(k, **kw)
    for i, b in enumerate(batches):
        m.partial_fit(b, i)
    for _ in range(passes):
        for i, b in enumerate(batches):
            m.partial_fit(b, i)
    m.finalize()
    return m


# ---- gate and construction


def test_gate_comes_before_every_check(tmp_path):
    _morvel.set_experimental(False)
    with pytest.raises(RuntimeError, match=re.escape(GATE)):
        TensorLDA(1)
    with pytest.raises(RuntimeError, match=re.escape(GATE)):
        _morvel.TensorLDA.load(str(tmp_path / "missing.bin"))


@pytest.mark.parametrize("kw, message", [
    ({"num_topics": 1}, "num_topics must be >= 2"),
    ({"alpha_0": 0.0}, "alpha_0 must be finite and > 0 (got 0)"),
    ({"n_iter_train": 0}, "n_iter_train must be > 0"),
    ({"n_iter_test": 0}, "n_iter_test must be > 0"),
    ({"learning_rate": -1.0}, "learning_rate must be finite and > 0 (got -1)"),
    ({"batch_size": 0}, "batch_size must be > 0"),
    ({"smoothing": 1.0}, "smoothing must be in [0.0, 1.0)"),
    ({"smoothing": math.nan}, "smoothing must be in [0.0, 1.0)"),
    ({"theta": math.nan}, "theta must be finite and > 0 (got NaN)"),
    ({"n_eigenvec": 2}, "n_eigenvec must be >= num_topics"),
    ({"pca_batch_size": 0}, "pca_batch_size must be > 0"),
    # the first failing setting in table order is reported
    ({"num_topics": 1, "alpha_0": 0.0}, "num_topics must be >= 2"),
    ({"alpha_0": math.inf, "batch_size": 0}, "alpha_0 must be finite and > 0 (got inf)"),
])
def test_constructor_checks(kw, message):
    kw.setdefault("num_topics", 3)
    k = kw.pop("num_topics")
    with pytest.raises(ValueError) as e:
        TensorLDA(k, **kw)
    assert str(e.value) == message


def test_new_object():
    m = TensorLDA(3, smoothing=0.0, n_eigenvec=3)
    assert m.model_family == "none"
    assert list(m.settings) == ["num_topics", "alpha_0", "n_iter_train", "n_iter_test", "learning_rate",
                                "batch_size", "smoothing", "theta", "n_eigenvec", "pca_batch_size", "seed"]
    assert m.settings["n_eigenvec"] == 3 and TensorLDA(2).settings["n_eigenvec"] is None
    assert (m.num_topics, m.seed) == (3, 13)
    with pytest.raises(RuntimeError, match=re.escape(NOT_FITTED)):
        m.topic_word
    with pytest.raises(RuntimeError) as e:
        m.finalize()
    assert str(e.value) == NO_STREAM
    assert _morvel.TensorLDA.__init__.__text_signature__ == (
        "($self, num_topics, *, alpha_0=1.0, n_iter_train=100, n_iter_test=30, learning_rate=0.01, "
        "batch_size=10, smoothing=0.01, theta=1.0, n_eigenvec=None, pca_batch_size=128, seed=13)")
    assert _morvel.TensorLDA.__doc__.startswith(
        "Online Tensor LDA (TensorLDA) topic model.\nGated behind `morvel.enable_experimental()`.")


# ---- whole-corpus fit


def purity(m, k=3):
    """Share of each topic's mass on its best planted block."""
    out = []
    vocab = m.vocabulary
    for row in m.topic_word:
        mass = [sum(p for w, p in zip(vocab, row) if w.startswith(f"w{t}_")) for t in range(k)]
        out.append(max(mass))
    return out


def test_fit_recovers_planted_topics():
    # Centring leaves K - 1 topic dimensions, so the whitening keeps one axis more; the recovery adds
    # the mean to every topic, so a topic leans to its block rather than being pure.
    m = TensorLDA(3, n_iter_train=200, n_eigenvec=4).fit(DOCS)
    assert min(purity(m)) > 0.6
    blocks = {max(range(3), key=lambda t: sum(p for w, p in zip(m.vocabulary, row) if w.startswith(f"w{t}_")))
              for row in m.topic_word}
    assert blocks == {0, 1, 2}
    assert m.doc_topic.shape == (60, 3)
    assert np.allclose(m.doc_topic.sum(axis=1), 1.0)
    assert math.isclose(m.weights.sum(), 1.0)
    assert m.unwhitened_raw.shape == (len(m.vocabulary), 3)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert m.coherence().shape == (3,)


def test_fit_same_seed_same_bits_and_transform_seed():
    a = TensorLDA(3, n_iter_train=30).fit(DOCS)
    b = TensorLDA(3, n_iter_train=30).fit(DOCS)
    assert a.topic_word.tobytes() == b.topic_word.tobytes()
    assert a.doc_topic.tobytes() == b.doc_topic.tobytes()
    assert a.transform(DOCS[:5]).tobytes() == a.transform(DOCS[:5], seed=13).tobytes()
    c = TensorLDA(3, n_iter_train=30, seed=4).fit(DOCS)
    assert c.topic_word.tobytes() != a.topic_word.tobytes()


def test_fit_iters_zero_and_earliest_stop():
    m = TensorLDA(3).fit(DOCS, iters=0)
    assert m.fit_history == [] and m.converged is False and m.doc_topic.shape == (60, 3)
    calls = []
    m = TensorLDA(3, learning_rate=1e-9).fit(DOCS, iters=50, progress=lambda i, t, p: calls.append((i, t, p)))
    assert m.converged and m.early_stopped
    assert len(m.fit_history) == 10 and [e for e, _ in m.fit_history] == list(range(1, 11))
    assert calls[-1] == (10, 10, {}) and calls[0] == (1, 50, {}) and len(calls) == 10


def test_fit_interrupt_leaves_the_object():
    m = TensorLDA(3).fit(DOCS, iters=3)
    before = m.topic_word.copy()

    def stop(i, t, p):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS[:30], iters=5, progress=stop)
    assert m.topic_word.tobytes() == before.tobytes()
    # an ordinary exception in the callback does not stop the fit
    m.fit(DOCS, iters=2, progress=lambda *a: 1 / 0)
    assert len(m.fit_history) == 2


@pytest.mark.parametrize("docs, kw, message", [
    (DOCS[:2], {}, "corpus must have at least num_topics=3 documents, got 2"),
    ([["a", "b"], ["a"], ["b", "a"]], {}, "vocabulary must have at least num_topics words"),
    (DOCS[:4], {"n_eigenvec": 5}, "whitening rank n_eigenvec=5 cannot exceed min(num_docs, vocab_size)=4"),
    ("text", {}, "fit() expects a Corpus or a list of token lists"),
])
def test_fit_refusals(docs, kw, message):
    m = TensorLDA(3, **kw)
    with pytest.raises(ValueError) as e:
        m.fit(docs)
    assert str(e.value) == message
    with pytest.raises(RuntimeError, match=re.escape(NOT_FITTED)):
        m.topic_word


def test_fit_exactly_k_documents():
    m = TensorLDA(3).fit(DOCS[:3], iters=2)
    assert m.doc_topic.shape == (3, 3)


def test_fit_fifty_topics():
    docs = one_topic_texts(num_topics=50, per=6, docs=400, low=10, high=16, seed=2)
    m = TensorLDA(50, n_iter_train=3).fit(docs)
    assert m.topic_word.shape == (50, 300)


# ---- streaming


def test_streaming_lifecycle():
    m = TensorLDA(3, n_eigenvec=4)
    m.partial_fit(DOCS[:30], 0)
    m.partial_fit(DOCS[30:], 1)
    m.partial_fit(DOCS[:30], 0)
    with pytest.raises(RuntimeError) as e:
        m.finalize()  # batch 1 not trained yet
    assert str(e.value) == TWICE
    m.partial_fit(DOCS[30:], 1, vocabulary=["ignored"])
    m.finalize()
    assert m.topic_word.shape == (3, 18)
    assert m.vocabulary == sorted({w for d in DOCS[:30] for w in d})
    assert m.doc_names == []
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert [s for s, _ in m.fit_history] == [3, 6]  # SGD steps after each training sighting
    with pytest.raises(AttributeError) as e:
        m.doc_topic
    assert str(e.value) == NO_DOC_TOPIC
    for call in (lambda: m.coherence(), lambda: m.coherence(texts=DOCS)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == NO_COHERENCE
    with pytest.raises(RuntimeError) as e:
        m.partial_fit(DOCS, 2)
    assert str(e.value) == FINALIZED
    with pytest.raises(RuntimeError) as e:
        m.finalize()
    assert str(e.value) == NO_STREAM
    assert m.transform(DOCS[:4]).shape == (4, 3)


def test_streaming_vocabulary_is_fixed_by_the_first_batch():
    m = TensorLDA(2, n_iter_test=5)
    m.partial_fit([["b", "a", "c"], ["c", "a"]], 0)
    m.partial_fit([["a", "zzz", "b"], ["zzz"]], 0)
    m.finalize()
    assert m.vocabulary == ["a", "b", "c"]
    # a document of unknown words gets the prior's proportions
    w = m.weights
    assert np.allclose(m.transform([["zzz"]])[0], w / w.sum())
    assert m.transform([]).shape == (0, 2)


@pytest.mark.parametrize("first, kw, error, message", [
    ([], {}, ValueError, "partial_fit() got an empty batch"),
    ([["a", "b"]], {"vocabulary": []}, ValueError, "vocabulary must be non-empty"),
    ([["a", "b"]], {"vocabulary": ["a", "b", "a"]}, ValueError, "vocabulary must not contain duplicate words"),
    ([["a", "b"]], {}, ValueError, "vocabulary must have at least num_topics words"),
    ([["a", "b", "c"]], {"vocabulary": ["a", "b", "c"]}, ValueError,
     "whitening rank n_eigenvec=4 cannot exceed vocabulary size 3"),
    ("text", {}, ValueError, "partial_fit() expects a Corpus or a list of token lists"),
])
def test_partial_fit_refusals(first, kw, error, message):
    m = TensorLDA(3, n_eigenvec=4) if "rank" in message else TensorLDA(3)
    with pytest.raises(error) as e:
        m.partial_fit(first, 0, **kw)
    assert str(e.value) == message
    m.partial_fit(DOCS[:10], 0)  # nothing was kept: the next call still fixes the vocabulary


def test_finalize_needs_as_many_documents_as_the_rank():
    m = TensorLDA(3, n_eigenvec=5)
    m.partial_fit(DOCS[:4], 0)
    m.partial_fit(DOCS[:4], 0)
    with pytest.raises(RuntimeError) as e:
        m.finalize()
    assert str(e.value) == ("whitening rank n_eigenvec=5 exceeds the 4 documents streamed; feed more documents "
                            "or lower n_eigenvec/num_topics")
    m.partial_fit(DOCS[4:5], 1)
    m.partial_fit(DOCS[4:5], 1)
    m.finalize()  # exactly the rank


def test_converged_after_finalize():
    m = TensorLDA(3)
    m.partial_fit(DOCS, 0)
    m.partial_fit(DOCS, 0)
    m.finalize()
    assert m.converged is (m.fit_history[-1][1] < 1e-5)
    frozen = TensorLDA(3, learning_rate=1e-12)
    frozen.partial_fit(DOCS, 0)
    frozen.partial_fit(DOCS, 0)
    frozen.finalize()
    assert frozen.converged is True


def test_fit_discards_the_stream():
    m = TensorLDA(3)
    m.partial_fit(DOCS[:30], 0)
    m.fit(DOCS, iters=2)
    assert m.doc_topic.shape == (60, 3)
    with pytest.raises(RuntimeError) as e:
        m.finalize()
    assert str(e.value) == NO_STREAM
    with pytest.raises(RuntimeError) as e:
        m.partial_fit(DOCS, 0)
    assert str(e.value) == FINALIZED


# ---- call x state


@pytest.mark.parametrize("call", [
    lambda m: m.transform(DOCS), lambda m: m.top_words(), lambda m: m.save("x"), lambda m: m.coherence(),
    lambda m: m.weights, lambda m: m.doc_topic, lambda m: m.unwhitened_raw, lambda m: m.fit_history,
    lambda m: m.converged, lambda m: m.topic_names, lambda m: m.vocabulary, lambda m: m.doc_names,
])
@pytest.mark.parametrize("streaming", [False, True])
def test_calls_before_a_model(call, streaming):
    m = TensorLDA(3)
    if streaming:
        m.partial_fit(DOCS, 0)
    with pytest.raises(RuntimeError) as e:
        call(m)
    assert str(e.value) == NOT_FITTED


def test_topic_names_setter():
    m = TensorLDA(3)
    m.topic_names = ["a", "b", "c"]
    with pytest.raises(ValueError) as e:
        m.topic_names = ["a", "b"]
    assert str(e.value) == "topic_names must have length 3 (got 2)"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    m.fit(DOCS, iters=1)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]


@pytest.mark.parametrize("n, text", [
    (True, "got a bool."), (-1, "must be a non-negative int."), (2.5, "must be a non-negative int."),
    ([["a"]], "coherence()'s first positional argument is `n`"),
])
def test_coherence_n(n, text):
    m = TensorLDA(3).fit(DOCS, iters=1)
    with pytest.raises(TypeError, match=text.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        m.coherence(n)


# ---- save and load


def record_offsets(data):
    w = Walk(data)
    fixed = lambda n: lambda: w.take(n)  # noqa: E731
    opt = lambda body: lambda: w.optional(body)  # noqa: E731
    f64s = lambda: w.take(8 * w.count())  # noqa: E731
    pairs = lambda: w.take(16 * w.count())  # noqa: E731
    steps = ([fixed(8)] * 8 + [opt(fixed(8)), opt(fixed(8)), fixed(8), fixed(1), w.strings, opt(w.corpus),
                               opt(fixed(8)), opt(w.rows), opt(w.rows), opt(f64s), opt(pairs), opt(fixed(1)),
                               opt(f64s)])
    return w.fields(steps)


@pytest.mark.parametrize("make", ["fit", "stream"])
def test_save_load_round_trip(tmp_path, make):
    m = TensorLDA(3, n_iter_train=20).fit(DOCS) if make == "fit" else streamed()
    path = str(tmp_path / "m.bin")
    m.save(path)
    data = open(path, "rb").read()
    assert data[:8] == b"MORVEL\x01\x25"
    assert len(record_offsets(data)) == 22
    back = _morvel.TensorLDA.load(path)
    for name in ("topic_word", "weights", "unwhitened_raw"):
        assert getattr(back, name).tobytes() == getattr(m, name).tobytes()
    assert back.fit_history == m.fit_history and back.converged == m.converged
    assert back.topic_names == m.topic_names and back.settings == m.settings
    assert back.transform(DOCS[:3]).tobytes() == m.transform(DOCS[:3]).tobytes()
    if make == "stream":
        with pytest.raises(AttributeError):
            back.doc_topic
    else:
        assert back.doc_topic.tobytes() == m.doc_topic.tobytes()
    with pytest.raises(RuntimeError) as e:
        back.partial_fit(DOCS, 0)
    assert str(e.value) == FINALIZED
    back.fit(DOCS, iters=1)  # refits


def test_unfinalized_state_loads_as_a_new_object(tmp_path):
    m = TensorLDA(3, seed=9).fit(DOCS, iters=1)
    m.topic_names = ["x", "y", "z"]
    path = tmp_path / "m.bin"
    m.save(str(path))
    data = bytearray(path.read_bytes())
    off = record_offsets(bytes(data))
    data[off[11]] = 0  # finalized
    path.write_bytes(bytes(data))
    back = _morvel.TensorLDA.load(str(path))
    assert back.seed == 9
    with pytest.raises(RuntimeError, match=re.escape(NOT_FITTED)):
        back.topic_word
    back.partial_fit(DOCS, 0)  # streams like a new object


def test_damaged_files_are_refused(tmp_path):
    m = TensorLDA(3).fit(DOCS, iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    data = path.read_bytes()
    off = record_offsets(data)

    def load(blob):
        path.write_bytes(blob)
        with pytest.raises(ValueError) as e:
            _morvel.TensorLDA.load(str(path))
        return str(e.value)

    assert load(data[:off[15]]).startswith("not a valid morvel model file")
    assert load(data[:7] + b"\x16" + data[8:]) == (
        "file was saved by model NMF but you are trying to load it as TensorLDA")
    # weights of K - 1 values
    bad = data[:off[17]] + b"\x01" + struct.pack("<Q", 2) + data[off[17] + 9:off[17] + 25] + data[off[18]:]
    assert "weights" in load(bad)
    # vocab_size that disagrees with the corpus
    bad = data[:off[14]] + b"\x01" + struct.pack("<Q", 999) + data[off[15]:]
    assert "vocab_size" in load(bad)
    # a model without its corpus
    bad = data[:off[13]] + b"\x00" + data[off[14]:]
    assert "corpus" in load(bad)


@pytest.mark.parametrize("offset, value, problem", [
    (32, struct.pack("<Q", 0), "n_iter_test must be > 0"),
    (16, struct.pack("<d", -1.0), "alpha_0 must be finite and > 0 (got -1)"),
    (24, struct.pack("<Q", 0), "n_iter_train must be > 0"),
    (40, struct.pack("<d", math.inf), "learning_rate must be finite and > 0 (got inf)"),
    (48, struct.pack("<Q", 0), "batch_size must be > 0"),
    (56, struct.pack("<d", 1.0), "smoothing must be in [0.0, 1.0)"),
])
def test_load_refuses_settings_the_constructor_refuses(tmp_path, offset, value, problem):
    path = tmp_path / "m.bin"
    TensorLDA(3).fit(DOCS, iters=1).save(str(path))
    data = path.read_bytes()
    path.write_bytes(data[:offset] + value + data[offset + len(value):])
    with pytest.raises(ValueError) as e:
        _morvel.TensorLDA.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {problem}"
