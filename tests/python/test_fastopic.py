"""FASTopic: construction, fit inputs, training on planted data, transform, saves."""

import struct
import threading
import warnings

import numpy as np
import pytest

from _morvel import FASTopic, Corpus
from records import f64, strings, u64
from synth import planted_blobs

DOCS = [["a", "b", "a"], ["b", "c"], ["c", "d", "a"], ["d", "e", "e"]]
EMB = np.array([[1.0, 0.0], [0.8, 0.3], [0.0, 1.0], [0.2, 0.9]])


def small(**kw):
    kw.setdefault("sinkhorn_iters", 100)
    return FASTopic(2, seed=3, **kw)


# ---- constructor

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-3,), {"lr": float("nan")}, ValueError, "num_topics must be >= 1, got -3"),
    ((1,), {"theta_temp": 0.0}, ValueError, "need at least 2 topics"),
    ((3,), {"lr": 0.0, "theta_temp": -1.0}, ValueError, "theta_temp must be finite and > 0 (got -1)"),
    ((3,), {"lr": 0.0, "dt_alpha": float("nan")}, ValueError, "dt_alpha must be finite and > 0 (got NaN)"),
    ((3,), {"lr": 0.0, "tw_alpha": float("inf")}, ValueError, "tw_alpha must be finite and > 0 (got inf)"),
    ((3,), {"lr": -0.5, "convergence_tol": -1.0}, ValueError, "lr must be finite and > 0 (got -0.5)"),
    ((3,), {"convergence_tol": -1.0, "sinkhorn_tol": -1.0}, ValueError,
     "convergence_tol must be finite and >= 0 (got -1)"),
    ((3,), {"sinkhorn_tol": float("-inf")}, ValueError, "sinkhorn_tol must be finite and >= 0 (got -inf)"),
    ((3,), {"em_tol": -1}, ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    ((3,), {"sinkhorn_iters": -1}, OverflowError, None),
    ((3,), {"lr": "fast"}, TypeError, None),
])
def test_constructor_refuses(args, kwargs, error, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(error) as e:
            FASTopic(*args, **kwargs)
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("kwargs, warned, tol", [
    ({"em_tol": 1e-4}, True, 1e-4),
    ({"convergence_tol": 0.01, "em_tol": 1e-4}, True, 0.01),
    ({"convergence_tol": 1e-6, "em_tol": 0.5}, True, 0.5),  # the default passed explicitly still yields
    ({"em_tol": None}, False, 1e-6),
    ({}, False, 1e-6),
])
def test_em_tol_alias(kwargs, warned, tol):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        m = FASTopic(3, **kwargs)
    deprecations = [x for x in w if issubclass(x.category, DeprecationWarning)]
    assert len(deprecations) == (1 if warned else 0)
    if warned:
        assert str(deprecations[0].message) == "FASTopic(em_tol=) is deprecated; use convergence_tol= instead"
    assert m.settings["convergence_tol"] == tol
    assert m.settings["em_tol"] is None


def test_em_tol_warning_as_error_propagates():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            FASTopic(3, em_tol=1e-4)


def test_settings_and_repr():
    m = FASTopic(5, sinkhorn_iters=0)
    assert m.settings == {"num_topics": 5, "lr": 0.002, "dt_alpha": 3.0, "tw_alpha": 2.0, "theta_temp": 1.0,
                          "convergence_tol": 1e-6, "sinkhorn_iters": 0, "sinkhorn_tol": 0.005, "seed": 13,
                          "em_tol": None}
    assert list(m.settings) == ["num_topics", "lr", "dt_alpha", "tw_alpha", "theta_temp", "convergence_tol",
                                "sinkhorn_iters", "sinkhorn_tol", "seed", "em_tol"]
    assert repr(m) == "FASTopic(num_topics=5, fitted=false)"
    assert m.num_topics == 5 and m.seed == 13
    with pytest.raises(RuntimeError, match="model is not fitted yet; call fit\\(\\) first"):
        m.topic_word
    with pytest.raises(ValueError, match="FASTopic.transform requires doc_embeddings"):
        m.transform(DOCS)


# ---- fit inputs

@pytest.mark.parametrize("data, emb, kwargs, error, message", [
    (42, EMB, {"convergence_tol": -1.0}, ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    (42, EMB, {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    ("abc", EMB, {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    (DOCS, EMB[:3], {}, ValueError, "doc_embeddings has 3 rows but corpus has 4 documents"),
    (DOCS, [[1.0, 0.0], [0.0, 1.0], [1.0, float("nan")], [0.0, 0.0]], {}, ValueError,
     "doc_embeddings contains non-finite values (NaN or inf) at row 2, col 1"),
    (DOCS, [[1.0, 0.0], [0.0, 1.0], [1.0], [0.0, 0.0]], {}, ValueError,
     "doc_embeddings row 2 has 1 values but row 0 has 2"),
    (DOCS, [[1.0, 0.0], [0.0, 1.0, 2.0], [1.0, 1.0], [0.0, 0.0]], {}, ValueError,
     "doc_embeddings row 1 has 3 values but row 0 has 2"),
    (DOCS, np.zeros((4, 0)), {}, ValueError, "doc_embeddings must have at least one column"),
    (DOCS, np.zeros((4, 0)), {"iters": 0}, ValueError, "doc_embeddings must have at least one column"),
    (DOCS, [[], [1.0], [1.0], [1.0]], {}, ValueError, "doc_embeddings must have at least one column"),
    (DOCS, EMB, {"iters": -1}, OverflowError, None),
    (DOCS, EMB, {"progress": "yes"}, TypeError, "progress must be callable, a bool, or None, got str"),
])
def test_fit_refuses(data, emb, kwargs, error, message):
    m = small()
    with pytest.raises(error) as e:
        m.fit(data, emb, **kwargs)
    if message is not None:
        assert str(e.value) == message
    assert repr(m) == "FASTopic(num_topics=2, fitted=false)"


def test_vocabulary_must_cover_the_topics():
    three = [["a", "b"], ["c", "a"]]
    FASTopic(3, sinkhorn_iters=10).fit(three, [[0.0], [1.0]], iters=1, progress=False)
    with pytest.raises(ValueError, match="^vocabulary must have at least num_topics words$"):
        FASTopic(4, sinkhorn_iters=10).fit(three, [[0.0], [1.0]], iters=1, progress=False)


# ---- training

def cluster_agreement(labels, truth):
    """Whether the labels are the planted ones up to a renaming."""
    pairs = set(zip(labels.tolist(), truth.tolist()))
    return len(pairs) == len(set(truth.tolist())) == len({a for a, _ in pairs})


def test_planted_topics_are_recovered():
    texts, emb, truth = planted_blobs(num_topics=3, docs=60, dim=8, per=6, length=15, seed=2)
    m = FASTopic(3, lr=0.05, sinkhorn_iters=200, seed=1).fit(texts, emb, iters=100, progress=False)
    theta = m.doc_topic
    assert theta.shape == (60, 3)
    assert np.allclose(theta.sum(axis=1), 1.0)
    labels = theta.argmax(axis=1)
    assert cluster_agreement(labels, truth)
    for k, words in enumerate(m.top_words(6)):
        groups = {w.split("_")[0] for w in words}
        assert len(groups) == 1, (k, words)
    assert np.allclose(m.topic_word.sum(axis=1), 1.0)
    assert np.array_equal(m.transform(doc_embeddings=emb), theta)
    assert np.array_equal(m.transform(texts, emb), theta)
    assert m.topic_embeddings.shape == (3, 8) and m.word_embeddings.shape == (18, 8)
    assert m.doc_names == [f"doc_{i}" for i in range(60)]
    assert m.coherence(5).shape == (3,)


def test_same_seed_same_bits_in_parallel_threads():
    texts, emb, _ = planted_blobs(num_topics=3, docs=30, dim=5, per=4, length=10, seed=3)
    results = [None] * 3

    def run(i):
        m = FASTopic(3, lr=0.02, sinkhorn_iters=50, seed=9).fit(texts, emb, iters=8, progress=False)
        results[i] = (m.topic_word, m.doc_topic, m.word_embeddings, m.loss_history)

    run(0)
    threads = [threading.Thread(target=run, args=(i,)) for i in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results[1:]:
        for a, b in zip(results[0], r):
            assert np.array_equal(np.asarray(a), np.asarray(b))
    other = FASTopic(3, lr=0.02, sinkhorn_iters=50, seed=10).fit(texts, emb, iters=8, progress=False)
    assert not np.array_equal(other.topic_word, results[0][0])


def test_no_epochs():
    m = small().fit(DOCS, EMB, iters=0, progress=False)
    assert m.loss_history == [] and m.fit_history == [] and m.converged is False
    assert np.allclose(m.doc_topic.sum(axis=1), 1.0)
    assert np.array_equal(m.transform(doc_embeddings=EMB), m.doc_topic)


def test_no_sinkhorn_iterations_give_the_scaled_kernel():
    m = FASTopic(2, sinkhorn_iters=0, tw_alpha=0.5).fit(DOCS, EMB, iters=3, progress=False)
    t, r = m.topic_embeddings, m.word_embeddings
    cost = ((t[:, None, :] - r[None, :, :]) ** 2).sum(axis=2)
    assert np.allclose(m.topic_word, 2 * np.exp(-0.5 * cost), rtol=1e-12)
    assert len(m.loss_history) == 3


def test_histories_and_early_stop():
    seen = []
    m = small(convergence_tol=0.0).fit(DOCS, EMB, iters=4, progress=lambda i, n, p: seen.append((i, n, p["ll"])))
    assert [(i, n) for i, n, _ in seen] == [(1, 4), (2, 4), (3, 4), (4, 4)]
    assert m.fit_history == [(i + 1, -l) for i, l in enumerate(m.loss_history)]
    assert [ll for _, _, ll in seen] == [-l for l in m.loss_history]
    assert all(l > 0 for l in m.loss_history)

    seen.clear()
    m = small().fit(DOCS, EMB, iters=50, convergence_tol=1.0, progress=lambda i, n, p: seen.append((i, n)))
    assert seen == [(1, 50), (2, 50), (2, 2)]
    assert m.converged and m.early_stopped and len(m.loss_history) == 2


def test_stop_request_leaves_the_object_unchanged():
    m = small().fit(DOCS, EMB, iters=2, progress=False)
    before = (m.topic_word, m.loss_history)

    def interrupt(i, n, p):
        if i == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS[:3], EMB[:3], iters=5, progress=interrupt)
    assert np.array_equal(m.topic_word, before[0]) and m.loss_history == before[1]
    assert m.vocabulary == ["a", "b", "c", "d", "e"]


def test_transform_reads_only_embeddings():
    m = small().fit(DOCS, EMB, iters=3, progress=False)
    with pytest.raises(ValueError, match="FASTopic.transform requires doc_embeddings"):
        m.transform(DOCS)
    assert m.transform(doc_embeddings=np.zeros((0, 2))).shape == (0, 0)
    assert np.isnan(m.transform(doc_embeddings=[[float("nan"), 0.0]])).all()


@pytest.mark.parametrize("emb, message", [
    (np.zeros((3, 0)), "doc_embeddings has 0 columns but the model was fitted with 2"),
    (np.ones((3, 1)), "doc_embeddings has 1 columns but the model was fitted with 2"),
    (np.ones((2, 50)), "doc_embeddings has 50 columns but the model was fitted with 2"),
    ([[1.0, 0.0], [1.0, 0.0, 2.0]], "doc_embeddings row 1 has 3 columns but the model was fitted with 2"),
])
def test_transform_refuses_another_width(emb, message):
    m = small().fit(DOCS, EMB, iters=3, progress=False)
    with pytest.raises(ValueError) as e:
        m.transform(doc_embeddings=emb)
    assert str(e.value) == message


def test_fit_transform_and_topic_names():
    m = small()
    m.topic_names = ["x", "y"]
    theta = m.fit_transform(DOCS, EMB)
    assert np.array_equal(theta, m.doc_topic)
    assert m.topic_names == ["topic_0", "topic_1"]
    with pytest.raises(ValueError, match=r"^topic_names must have length 2 \(got 1\)$"):
        m.topic_names = ["z"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=2)


# ---- saves

def test_save_load_round_trip(tmp_path):
    texts, emb, _ = planted_blobs(num_topics=3, docs=30, dim=5, per=4, length=10, seed=5)
    with pytest.warns(DeprecationWarning):
        m = FASTopic(3, lr=0.02, sinkhorn_iters=60, seed=2, em_tol=1e-3)
    m.fit(texts, emb, iters=6, progress=False)
    m.topic_names = ["a", "b", "c"]
    path = tmp_path / "m.bin"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x12"
    n = FASTopic.load(str(path))
    for name in ("topic_word", "doc_topic", "topic_embeddings", "word_embeddings"):
        assert np.array_equal(getattr(n, name), getattr(m, name)), name
    for name in ("loss_history", "fit_history", "converged", "vocabulary", "doc_names", "topic_names", "settings"):
        assert getattr(n, name) == getattr(m, name), name
    assert n.settings["em_tol"] is None
    probe = np.random.default_rng(0).normal(size=(7, 5))
    assert np.array_equal(n.transform(doc_embeddings=probe), m.transform(doc_embeddings=probe))
    assert repr(n) == "FASTopic(num_topics=3, fitted=true)"
    # Bytes after the record are ignored; a cut anywhere inside it is refused.
    path.write_bytes(data + b"extra")
    assert np.array_equal(FASTopic.load(str(path)).topic_word, m.topic_word)
    for cut in (8, 9, 100, len(data) // 2, len(data) - 1):
        path.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            FASTopic.load(str(path))
    for short in (b"", b"MORVEL\x01"):
        path.write_bytes(short)
        with pytest.raises(ValueError, match="^not a morvel model file"):
            FASTopic.load(str(path))
    path.write_bytes(data[:7] + bytes([41]) + data[8:])
    with pytest.raises(ValueError, match="^file was saved by model Scholar but you are trying to load it as FASTopic$"):
        FASTopic.load(str(path))


def test_unfitted_save_is_refused_and_zero_epochs_round_trip(tmp_path):
    with pytest.raises(RuntimeError, match="model is not fitted yet"):
        small().save(str(tmp_path / "x.bin"))
    m = small().fit(DOCS, EMB, iters=0, progress=False)
    m.save(str(tmp_path / "z.bin"))
    n = FASTopic.load(str(tmp_path / "z.bin"))
    assert n.loss_history == [] and n.fit_history == [] and not n.converged


def settings_bytes(K=2):
    return (u64(K) + f64(0.002) + f64(3.0) + f64(2.0) + f64(1.0) + f64(1e-6) + u64(10) + f64(0.005) + u64(13))


def rows(a):
    a = np.asarray(a, float)
    return b"\x01" + u64(len(a)) + b"".join(u64(len(r)) + np.asarray(r, "<f8").tobytes() for r in a)


def ragged(rs):
    return b"\x01" + u64(len(rs)) + b"".join(u64(len(r)) + np.asarray(r, "<f8").tobytes() for r in rs)


def record(fitted=True, beta=None, theta=None, topics=None, words=None, docs=None):
    from records import corpus
    vocab = ["a", "b", "c"]
    beta = rows(np.full((2, 3), 1 / 3)) if beta is None else beta
    theta = rows(np.full((2, 2), 0.5)) if theta is None else theta
    topics = rows(np.eye(2)) if topics is None else topics
    words = rows(np.ones((3, 2))) if words is None else words
    docs = rows(np.ones((2, 2))) if docs is None else docs
    return (b"MORVEL\x01\x12" + settings_bytes() + bytes([fitted]) + strings(["t0", "t1"]) + strings(vocab)
            + corpus(vocab, [[0, 1], [2]]) + beta + theta + topics + words + docs
            + b"\x01" + u64(1) + f64(0.5) + b"\x01\x00" + b"\x01" + u64(1))


@pytest.mark.parametrize("field, value", [
    ("beta", rows(np.ones((2, 2)))),
    ("beta", rows(np.ones((3, 3)))),
    ("theta", rows(np.ones((3, 2)))),
    ("theta", rows(np.ones((2, 3)))),
    ("topics", rows(np.ones((2, 3)))),
    ("words", rows(np.ones((2, 2)))),
    ("docs", rows(np.ones((2, 3)))),
    ("docs", ragged([[1.0, 2.0], [1.0]])),
    # Zero-width points, or tables a fitted model needs left out.
    ("topics", rows(np.ones((2, 0)))),
    ("topics", b"\x00"),
    ("words", b"\x00"),
    ("docs", b"\x00"),
    ("theta", b"\x00"),
])
def test_load_refuses_tables_of_another_shape(tmp_path, field, value):
    path = tmp_path / "r.bin"
    path.write_bytes(record())
    m = FASTopic.load(str(path))
    assert m.topic_names == ["t0", "t1"] and m.loss_history == [0.5]
    path.write_bytes(record(**{field: value}))
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        FASTopic.load(str(path))


def test_unfitted_record_loads_unfitted(tmp_path):
    path = tmp_path / "u.bin"
    path.write_bytes(record(fitted=False))
    m = FASTopic.load(str(path))
    assert repr(m) == "FASTopic(num_topics=2, fitted=false)"
    with pytest.raises(RuntimeError):
        m.topic_word


@pytest.mark.parametrize("offset, value, problem", [
    (16, f64(0.0), "lr must be finite and > 0 (got 0)"),
    (24, f64(float("nan")), "dt_alpha must be finite and > 0 (got NaN)"),
    (32, f64(-2.0), "tw_alpha must be finite and > 0 (got -2)"),
    (40, f64(float("inf")), "theta_temp must be finite and > 0 (got inf)"),
    (48, f64(-1.0), "convergence_tol must be finite and >= 0 (got -1)"),
    (64, f64(-0.5), "sinkhorn_tol must be finite and >= 0 (got -0.5)"),
])
def test_load_refuses_settings_the_constructor_refuses(tmp_path, offset, value, problem):
    path = tmp_path / "m.bin"
    small().fit(DOCS, EMB, iters=2, progress=False).save(str(path))
    data = path.read_bytes()
    path.write_bytes(data[:offset] + value + data[offset + len(value):])
    with pytest.raises(ValueError) as e:
        FASTopic.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {problem}"
