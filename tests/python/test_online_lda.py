"""OnlineLDA: construction, fit passes and early stop, streaming with partial_fit, transform, and the
saved record."""

import math
import struct

import numpy as np
import pytest

from _morvel import Corpus, OnlineLDA
from records import Walk, f64
from synth import disjoint_corpus

DOCS = [
    ["apple", "banana", "apple", "cherry"],
    ["banana", "cherry", "date", "egg"],
    ["date", "egg", "apple", "fig", "fig"],
    ["egg", "fig", "banana", "grape"],
    ["grape", "apple", "cherry", "fig"],
    ["cherry", "grape", "grape", "egg"],
]


def lean(k=2, **kw):
    """A model with few inner iterations, for tests that fit many documents."""
    kw.setdefault("inner_iters", 20)
    return OnlineLDA(k, **kw)


# ---- the saved record, field by field


def field_offsets(data):
    """Where each of the 29 fields of a saved file starts, then the end."""
    w = Walk(data)
    fixed = lambda n: lambda: w.take(n)  # noqa: E731
    opt = lambda body: lambda: w.optional(body)  # noqa: E731
    f64s = lambda: w.take(8 * w.count())  # noqa: E731
    steps = [fixed(8), opt(fixed(8))] + [fixed(8)] * 6 + [opt(fixed(8)), fixed(8), fixed(1), w.strings,
                                                          opt(w.corpus), opt(fixed(8)), opt(f64s), opt(fixed(8)),
                                                          opt(w.rows)]
    steps += [opt(fixed(8))] * 7 + [opt(w.rows), opt(w.rows), opt(f64s), opt(lambda: w.take(16 * w.count())),
                                    opt(fixed(1))]
    return w.fields(steps)


def saved_lambda(path):
    data = path.read_bytes()
    off = field_offsets(data)
    pos = off[16] + 1
    K = struct.unpack_from("<Q", data, pos)[0]
    rows = []
    pos += 8
    for _ in range(K):
        V = struct.unpack_from("<Q", data, pos)[0]
        rows.append(np.frombuffer(data, "<f8", V, pos + 8))
        pos += 8 + 8 * V
    updates = struct.unpack_from("<Q", data, off[17] + 1)[0]
    return np.array(rows), updates


def lambda_of(model, tmp_path, name="m.morvel"):
    path = tmp_path / name
    model.save(str(path))
    return saved_lambda(path)


# ---- an independent reference of one minibatch update


def psi(x):
    x = np.array(x, float)
    acc = np.zeros_like(x)
    while (m := x < 6.0).any():
        acc[m] -= 1.0 / x[m]
        x[m] += 1.0
    y = 1.0 / x
    return np.log(x) - 0.5 * y - (y**2 / 12 - y**4 / 120 + y**6 / 252) + acc


def reference_update(lam, alpha, beta, docs, scale, rho, tol, iters):
    eb = np.exp(psi(lam) - psi(lam.sum(1))[:, None])
    stats = np.zeros_like(lam)
    thetas = []
    for ids in docs:
        w, c = np.unique(np.array(ids, dtype=np.int64), return_counts=True)
        ebd = eb[:, w]
        g = np.ones(len(alpha))
        et = np.exp(psi(g) - psi(g.sum()))
        ph = et @ ebd + 1e-100
        for _ in range(iters):
            last = g
            g = alpha + et * (ebd @ (c / ph))
            et = np.exp(psi(g) - psi(g.sum()))
            ph = et @ ebd + 1e-100
            if tol > np.abs(g - last).mean():
                break
        stats[:, w] += np.outer(et, c / ph)
        thetas.append(g / g.sum())
    return (scale * stats * eb + beta) * rho + lam * (1 - rho), np.array(thetas)


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
        ((5,), {"kappa": 0.5}, ValueError, "kappa must be in (0.5, 1.0]"),
        ((5,), {"kappa": float("nan")}, ValueError, "kappa must be in (0.5, 1.0]"),
        ((5,), {"kappa": 1.01}, ValueError, "kappa must be in (0.5, 1.0]"),
        ((2,), {"beta": 0.0, "alpha_sum": -1.0}, ValueError, "beta must be > 0"),  # beta is checked first
        ((2,), {"beta": float("inf")}, ValueError, "beta must be > 0"),
        ((2,), {"alpha_sum": float("inf")}, ValueError, "alpha_sum must be a positive, finite number"),
        ((2,), {"alpha_sum": 0.0}, ValueError, "alpha_sum must be a positive, finite number"),
        ((2,), {"tau": -1e-300}, ValueError, "tau must be finite and >= 0"),
        ((2,), {"tau": float("nan")}, ValueError, "tau must be finite and >= 0"),
        ((2,), {"batch_size": 0}, ValueError, "batch_size must be >= 1"),
        ((2,), {"inner_iters": 0}, ValueError, "inner_iters must be >= 1"),
        ((2,), {"total_docs": 0.5}, ValueError, "total_docs must be finite and >= 1"),
        ((2,), {"total_docs": float("inf")}, ValueError, "total_docs must be finite and >= 1"),
        ((2,), {"batch_size": -1}, OverflowError, None),
        ((2,), {"batch_size": 2.5}, TypeError, "batch_size"),
        ((2,), {"alpha_sum": "x", "beta": "y"}, TypeError, "alpha_sum"),  # converted in signature order
        ((2, 0.5), {}, TypeError, None),  # everything after num_topics is keyword-only
    ],
)
def test_constructor_refusals(args, kwargs, error, message):
    with pytest.raises(error) as e:
        OnlineLDA(*args, **kwargs)
    if message:
        assert message in str(e.value)


def test_constructor_accepts_edges_and_reports_settings():
    m = OnlineLDA(3, tau=-0.0, kappa=1.0, alpha_sum=1.5, total_docs=1.0, mean_change_tol=-1.0)
    assert list(m.settings) == ["num_topics", "alpha_sum", "beta", "tau", "kappa", "batch_size", "inner_iters",
                                "mean_change_tol", "total_docs", "seed"]
    assert m.settings["alpha_sum"] == 1.5 and math.copysign(1.0, m.settings["tau"]) == -1.0
    assert OnlineLDA(5).settings["alpha_sum"] is None and OnlineLDA(5).settings["total_docs"] is None
    assert repr(OnlineLDA(5)) == "OnlineLDA(num_topics=5, fitted=false)"
    assert m.beta == 0.01 and m.seed == 13 and m.theta_draws is None
    for getter in ("alpha", "updates", "topic_word", "doc_topic", "doc_lengths", "fit_history", "converged",
                   "early_stopped", "vocabulary", "doc_names", "topic_names"):
        with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
            getattr(m, getter)
    with pytest.raises(RuntimeError, match=r"^model is not fitted yet"):
        m.transform(DOCS)


@pytest.mark.parametrize(
    "tol, same_as",
    [
        (math.nan, {"mean_change_tol": 0.0}),  # never stops a document's E-step early
        (-math.inf, {"mean_change_tol": 0.0}),
        (math.inf, {"inner_iters": 1}),  # stops it after one iteration
    ],
)
def test_a_non_finite_mean_change_tol_is_a_stopping_threshold(tmp_path, tol, same_as):
    m = OnlineLDA(2, mean_change_tol=tol, seed=3).fit(DOCS, iters=3)
    ref = OnlineLDA(2, seed=3, **same_as).fit(DOCS, iters=3)
    default = OnlineLDA(2, seed=3).fit(DOCS, iters=3)
    assert not np.array_equal(ref.topic_word, default.topic_word)  # the threshold matters here
    assert np.isfinite(m.topic_word).all() and np.isfinite(m.doc_topic).all()
    for getter in ("topic_word", "doc_topic", "fit_history"):
        assert np.array_equal(getattr(m, getter), getattr(ref, getter)), getter
    path = tmp_path / "m.morvel"
    m.save(str(path))
    back = OnlineLDA.load(str(path))
    assert struct.pack("<d", back.settings["mean_change_tol"]) == struct.pack("<d", tol)
    assert np.array_equal(back.transform(DOCS), ref.transform(DOCS))


def test_fit_checks_tolerance_then_data_then_progress():
    m = OnlineLDA(2)
    with pytest.raises(ValueError, match=r"^convergence_tol must be finite and >= 0 \(got -1\)$"):
        m.fit("not data", convergence_tol=-1.0, progress=5)
    with pytest.raises(ValueError, match="^fit\\(\\) expects a Corpus or a list of token lists$"):
        m.fit("not data", progress=5)
    with pytest.raises(TypeError, match="^progress must be callable, a bool, or None, got int$"):
        m.fit(DOCS, progress=5)
    assert repr(m) == "OnlineLDA(num_topics=2, fitted=false)"


# ---- fit


def test_passes_minibatches_and_history():
    docs = disjoint_corpus(num_topics=4, docs=1000, length=8, seed=1)
    m = lean(4, batch_size=256).fit(docs, iters=2)
    assert m.updates == 8  # 256, 256, 256, 232 documents per pass
    assert [p for p, _ in m.fit_history] == [1, 2]
    assert not m.converged and not m.early_stopped
    assert m.doc_topic.shape == (1000, 4) and np.allclose(m.doc_topic.sum(1), 1.0)
    assert m.doc_lengths == [8] * 1000
    assert m.topic_names == [f"topic_{k}" for k in range(4)]
    assert m.alpha.tolist() == [1.0] * 4
    assert np.allclose(m.topic_word.sum(1), 1.0)


def test_single_document_and_no_passes():
    one = OnlineLDA(3).fit([["a", "b", "a"]], iters=3)
    assert one.updates == 3 and [p for p, _ in one.fit_history] == [1, 2, 3]
    none = OnlineLDA(3, alpha_sum=0.3).fit(DOCS, iters=0)
    assert none.updates == 0 and none.fit_history == [] and not none.converged
    assert np.allclose(none.alpha, 0.1) and none.doc_topic.shape == (6, 3)


def test_early_stop_records_and_reports_the_stopping_pass():
    calls = []
    m = OnlineLDA(2).fit(DOCS, iters=50, convergence_tol=0.9, progress=lambda *a: calls.append(a))
    # The first pass never stops a fit; the second changes the bound by less than 90%.
    assert m.converged and m.early_stopped
    assert [p for p, _ in m.fit_history] == [1, 2]
    assert [(i, t) for i, t, _ in calls] == [(1, 50), (2, 2)]
    assert [c[2]["ll"] for c in calls] == [b for _, b in m.fit_history]


def test_progress_exceptions():
    base = OnlineLDA(2, seed=4).fit(DOCS, iters=3)
    before = (base.topic_word.copy(), base.fit_history, base.updates)

    def interrupt(i, total, payload):
        if i == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        base.fit(DOCS + [["new", "words"]], iters=5, progress=interrupt)
    assert np.array_equal(base.topic_word, before[0]) and base.fit_history == before[1]
    assert base.updates == before[2] and "new" not in base.vocabulary

    def ordinary(*_):
        raise ValueError("swallowed")

    again = OnlineLDA(2, seed=4).fit(DOCS, iters=3, progress=ordinary)
    assert np.array_equal(again.topic_word, base.topic_word)


def test_planted_topics_recovered_over_seeds():
    docs = disjoint_corpus(num_topics=4, per=6, docs=300, length=30, seed=3, mix=1.0)
    for seed in (1, 2, 3):
        m = lean(4, seed=seed, batch_size=64).fit(docs, iters=15)
        groups = {frozenset(w.split("_")[0] for w in words) for words in m.top_words(6)}
        assert all(len(g) == 1 for g in groups) and len(groups) == 4, (seed, m.top_words(6))


def test_same_seed_same_bits(tmp_path):
    docs = disjoint_corpus(num_topics=3, docs=80, seed=2)
    a, b = OnlineLDA(3, seed=9, batch_size=16).fit(docs, iters=3), OnlineLDA(3, seed=9, batch_size=16).fit(docs, iters=3)
    (lam_a, _), (lam_b, _) = lambda_of(a, tmp_path, "a"), lambda_of(b, tmp_path, "b")
    assert lam_a.tobytes() == lam_b.tobytes()
    other, _ = lambda_of(OnlineLDA(3, seed=10, batch_size=16).fit(docs, iters=3), tmp_path, "c")
    assert other.tobytes() != lam_a.tobytes()


# ---- partial_fit and transform


def test_partial_fit_matches_a_reference_update(tmp_path):
    docs = disjoint_corpus(num_topics=3, docs=1000, length=6, seed=5)
    m = lean(3, batch_size=500).fit(docs, iters=1)
    lam, updates = lambda_of(m, tmp_path)
    assert updates == 2
    batch = disjoint_corpus(num_topics=3, docs=10, length=6, seed=6)
    vocab = m.vocabulary
    ids = [[vocab.index(t) for t in d] for d in batch]
    rho = (updates + 1 + 1.0) ** -0.7
    want_lam, want_theta = reference_update(lam, m.alpha, 0.01, ids, 1000 / 10, rho, 1e-3, 20)
    names = m.doc_names
    theta = m.partial_fit(batch)
    got, after = lambda_of(m, tmp_path)
    assert after == updates + 1 and m.updates == updates + 1
    np.testing.assert_allclose(got, want_lam, rtol=1e-9)
    np.testing.assert_allclose(theta, want_theta, rtol=1e-9)
    assert np.array_equal(m.doc_topic, theta) and m.doc_lengths == [6] * 10
    assert m.doc_names == names and len(m.fit_history) == 1


def test_partial_fit_out_of_vocabulary_and_refusals():
    with pytest.raises(RuntimeError, match=r"^partial_fit requires a fitted model: call fit\(\) on an initial batch"):
        OnlineLDA(2).partial_fit(DOCS)
    m = OnlineLDA(2, alpha_sum=0.5).fit(DOCS, iters=2)
    with pytest.raises(ValueError, match="^partial_fit received no documents$"):
        m.partial_fit([])
    with pytest.raises(ValueError, match=r"^expected a Corpus or a list of token lists \(list\[list\[str\]\]\)$"):
        m.partial_fit("apple banana")
    assert m.updates == 2
    theta = m.partial_fit([["kiwi", "APPLE"], []])
    assert m.updates == 3 and m.doc_lengths == [0, 0]
    assert theta.tolist() == [[0.5, 0.5], [0.5, 0.5]]


def test_transform():
    m = OnlineLDA(3).fit(DOCS, iters=3)
    assert m.transform([]).shape == (0, 3)
    assert np.array_equal(m.transform(DOCS), m.doc_topic)
    assert np.array_equal(m.transform(Corpus.from_documents(DOCS)), m.doc_topic)
    # Exact lookup: an upper-case form is an unknown word.
    assert m.transform([["APPLE", "Fig"]]).tolist() == [[1 / 3, 1 / 3, 1 / 3]]
    with pytest.raises(ValueError, match=r"^expected a Corpus or a list of token lists"):
        m.transform(42)


# ---- save and load


def test_save_load_and_continue(tmp_path):
    m = OnlineLDA(2, batch_size=4, total_docs=50.0).fit(DOCS, iters=3)
    m.topic_names = ["fruit", "other"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    back = OnlineLDA.load(str(path))
    for getter in ("alpha", "updates", "topic_word", "doc_topic", "doc_lengths", "fit_history", "converged",
                   "vocabulary", "doc_names", "topic_names", "settings"):
        a, b = getattr(back, getter), getattr(m, getter)
        assert np.array_equal(a, b) if isinstance(a, np.ndarray) else a == b, getter
    batch = [["apple", "fig"], ["grape"]]
    assert np.array_equal(back.partial_fit(batch), m.partial_fit(batch))
    back.save(str(tmp_path / "a"))
    m.save(str(tmp_path / "b"))
    assert (tmp_path / "a").read_bytes() == (tmp_path / "b").read_bytes()


@pytest.mark.parametrize(
    "field, value",
    [
        (16, -math.inf),  # lambda
        (16, -1e300),
        (16, math.nan),
        (16, 0.0),
        (14, -math.inf),  # alpha
        (15, -math.inf),  # beta
    ],
)
def test_crafted_values_refused(tmp_path, field, value):
    path = tmp_path / "m.morvel"
    OnlineLDA(2).fit(DOCS, iters=1).save(str(path))
    data = bytearray(path.read_bytes())
    off = field_offsets(bytes(data))[field]
    # The first value: after the presence byte (and the counts of a list or of rows).
    first = off + 1 + {14: 8, 15: 0, 16: 16}[field]
    data[first:first + 8] = f64(value)
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match=r"^not a valid morvel model file: .*expected .*> 0"):
        OnlineLDA.load(str(path))


@pytest.mark.parametrize(
    "field, value, message",
    [
        (2, 0.0, "beta must be > 0"),
        (3, math.nan, "tau must be finite and >= 0"),
        (4, 2.0, r"kappa must be in \(0.5, 1.0\]"),
        (5, 0, "batch_size must be >= 1"),
        (6, 0, "inner_iters must be >= 1"),
    ],
)
def test_settings_the_constructor_refuses_are_refused_on_load(tmp_path, field, value, message):
    path = tmp_path / "m.morvel"
    OnlineLDA(2).fit(DOCS, iters=1).save(str(path))
    data = bytearray(path.read_bytes())
    off = field_offsets(bytes(data))[field]
    data[off:off + 8] = f64(value) if isinstance(value, float) else struct.pack("<Q", value)
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match=f"^not a valid morvel model file: {message}$"):
        OnlineLDA.load(str(path))


def test_truncated_and_foreign_files(tmp_path):
    path = tmp_path / "m.morvel"
    OnlineLDA(2).fit(DOCS, iters=1).save(str(path))
    data = path.read_bytes()
    for cut in (len(data) - 1, len(data) // 3, 20):
        (tmp_path / "cut").write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            OnlineLDA.load(str(tmp_path / "cut"))
    (tmp_path / "nmf").write_bytes(data[:7] + bytes([22]) + data[8:])
    with pytest.raises(ValueError, match="^file was saved by model NMF but you are trying to load it as OnlineLDA$"):
        OnlineLDA.load(str(tmp_path / "nmf"))


def test_record_without_lambda_loads_unfitted(tmp_path):
    path = tmp_path / "m.morvel"
    OnlineLDA(2, seed=3).fit(DOCS, iters=1).save(str(path))
    data = path.read_bytes()
    off = field_offsets(data)
    (tmp_path / "x").write_bytes(data[:off[16]] + b"\x00" + data[off[17]:])
    back = OnlineLDA.load(str(tmp_path / "x"))
    assert repr(back) == "OnlineLDA(num_topics=2, fitted=false)" and back.seed == 3
    with pytest.raises(RuntimeError, match=r"^partial_fit requires a fitted model"):
        back.partial_fit(DOCS)
    with pytest.raises(RuntimeError, match=r"^model is not fitted yet"):
        back.transform(DOCS)
