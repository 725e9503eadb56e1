"""SupervisedLDA: topics fitted jointly with a linear regression of one response per document."""

import math
import struct
import warnings

import numpy as np
import pytest

import records
from _morvel import Corpus, SupervisedLDA
from ctrl_c import ctrl_c_during
from synth import corpus_file

BACKENDS = ["variational", "gibbs"]


def planted(docs=240, length=60, num_topics=3, per=10, eta=(-3.0, 0.5, 4.0), noise=0.1, seed=0):
    """Documents from topics with disjoint vocabularies (topic t owns wt_0 .. wt_{per-1}) and proportions
    from Dirichlet(0.3), with y = eta . zbar + noise, zbar the document's realised topic shares."""
    rng = np.random.default_rng(seed)
    out, ys = [], []
    for _ in range(docs):
        theta = rng.dirichlet([0.3] * num_topics)
        z = rng.choice(num_topics, size=length, p=theta)
        out.append([f"w{t}_{rng.integers(per)}" for t in z])
        zbar = np.bincount(z, minlength=num_topics) / length
        ys.append(float(np.dot(eta, zbar) + noise * rng.normal()))
    return out, ys


DOCS, Y = planted()
SMALL = [["a", "b", "a"], ["c", "d"], ["a", "c", "b"], ["d", "d", "c"]]
SMALL_Y = [1.0, -1.0, 0.5, -0.5]


def fitted(inference="variational", **kw):
    kw.setdefault("iters", 5)
    kw.setdefault("progress", False)
    return SupervisedLDA(2, seed=3, inference=inference).fit(SMALL, SMALL_Y, **kw)


# ---- construction


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((-2,), {"alpha": "x"}, ValueError, "num_topics must be >= 1, got -2"),  # the count comes first
    ((1,), {"alpha": "x"}, TypeError, "alpha"),  # conversion before the range checks
    ((1,), {"alpha": -1.0}, ValueError, "num_topics must be >= 2"),
    ((2,), {"alpha": float("inf")}, ValueError, "alpha must be > 0"),
    ((2,), {"alpha": float("nan"), "inference": "x"}, ValueError, "alpha must be > 0"),
    ((2,), {"alpha": 0}, ValueError, "alpha must be > 0"),
    ((2,), {"inference": "Gibbs"}, ValueError, 'inference must be "variational" or "gibbs"'),
    ((2,), {"inference": 3}, TypeError, "inference"),
])
def test_constructor_errors_in_order(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        SupervisedLDA(*args, **kwargs)


def test_new_object():
    m = SupervisedLDA(5, alpha=1, inference="gibbs")
    assert repr(m) == "SupervisedLDA(num_topics=5, fitted=false)"
    assert m.settings == {"num_topics": 5, "alpha": 1.0, "seed": 13, "inference": "gibbs"}
    assert list(m.settings) == ["num_topics", "alpha", "seed", "inference"]
    assert m.inference == "gibbs" and m.theta_draws is None
    for name in ("coefficients", "coefficient_se", "sigma2", "alpha", "fit_history"):
        with pytest.raises(RuntimeError, match="model is not fitted yet"):
            getattr(m, name)
    with pytest.raises(RuntimeError, match="model is not fitted yet"):
        m.predict(SMALL)


# ---- fit arguments


@pytest.mark.parametrize("data, y, kwargs, exc, message", [
    (42, SMALL_Y, {}, ValueError, r"fit\(\) expects a Corpus or a list of token lists"),
    (SMALL, SMALL_Y, {"convergence_tol": -1.0}, ValueError, r"convergence_tol must be finite and >= 0 \(got -1\)"),
    (SMALL, SMALL_Y, {"convergence_tol": float("nan")}, ValueError, "convergence_tol must be finite"),
    (SMALL, SMALL_Y + [2.0], {}, ValueError, "y has length 5 but there are 4 documents"),
    (SMALL, SMALL_Y + [2.0], {"convergence_tol": -1.0}, ValueError, "convergence_tol"),  # tolerance first
    (SMALL, [0.0, 1.0, 2.0, float("nan")], {}, ValueError, r"y must contain only finite values; y\[3\] is NaN"),
    (SMALL, [0.0, float("inf"), 2.0, 3.0], {}, ValueError, r"y\[1\] is inf"),
    # responses whose squares overflow: refused before either backend runs
    (SMALL, [1e200, -1e200, 1e200, -1e200], {}, ValueError, r"^y is too large: the sum of its squares overflows"),
    (SMALL, [1e154] * 4, {}, ValueError, r"y is too large.*\(rescale y"),
    # the progress argument is resolved after the data checks
    (SMALL, SMALL_Y[:2], {"progress": "yes"}, ValueError, "y has length 2"),
    (SMALL, SMALL_Y, {"progress": "yes"}, TypeError, "progress must be callable, a bool, or None, got str"),
    (SMALL, "abcd", {}, TypeError, "y"),
    (SMALL, SMALL_Y, {"iters": -1}, OverflowError, None),
    (SMALL, SMALL_Y, {"num_threads": "2"}, TypeError, "num_threads"),
])
def test_fit_errors_in_order(data, y, kwargs, exc, message):
    m = fitted()
    before = m.coefficients.copy()
    with pytest.raises(exc, match=message):
        m.fit(data, y, **kwargs)
    assert np.array_equal(m.coefficients, before)


def test_empty_corpus_is_refused(tmp_path):
    with pytest.raises(ValueError, match="corpus contains no documents"):
        SupervisedLDA(2).fit(corpus_file(tmp_path / "c.bin", ["a"], []), [])


# ---- fit edge cases


@pytest.mark.parametrize("inference", BACKENDS)
def test_no_iterations(inference):
    m = fitted(inference, iters=0, convergence_tol=0.5)
    assert np.array_equal(m.coefficients, np.zeros(2))
    assert m.sigma2 == 1.0
    assert m.fit_history == [] and m.converged is False
    assert np.isnan(m.coefficient_se).all()  # the stored matrix is zero
    assert np.allclose(m.topic_word.sum(axis=1), 1.0) and np.allclose(m.doc_topic.sum(axis=1), 1.0)


def test_no_e_step_iterations_spread_counts_evenly():
    m = fitted(iters=1, var_iters=0)
    counts = np.array([3.0, 2.0, 3.0, 3.0])  # a, b, c, d in SMALL
    stats = counts / 2 + 1e-6
    assert np.allclose(m.topic_word, np.tile(stats / stats.sum(), (2, 1)), rtol=1e-12)
    assert np.allclose(m.doc_topic, 0.5)


@pytest.mark.parametrize("inference", BACKENDS)
def test_history_cadence(inference):
    m = fitted(inference, iters=6, check_every=2)
    assert [t for t, _ in m.fit_history] == [2, 4, 6]
    assert all(math.isfinite(v) for _, v in m.fit_history)
    m = fitted(inference, iters=6, check_every=0, convergence_tol=10.0)
    assert m.fit_history == [] and m.converged is False


def test_earliest_early_stop_reports_t_t():
    reports = []
    m = SupervisedLDA(2, seed=3).fit(SMALL, SMALL_Y, iters=10, convergence_tol=1e9,
                                     progress=lambda i, n, payload: reports.append((i, n, payload)))
    assert m.converged is True and m.early_stopped is True
    assert [t for t, _ in m.fit_history] == [1, 2]
    assert reports == [(1, 10, {}), (2, 2, {})]


def test_gibbs_never_stops_early():
    reports = []
    m = fitted("gibbs", iters=4, convergence_tol=1e9, progress=lambda i, n, p: reports.append((i, n)))
    assert m.converged is False and len(m.fit_history) == 4
    assert reports == [(1, 4), (2, 4), (3, 4), (4, 4)]


@pytest.mark.parametrize("inference", BACKENDS)
def test_document_without_tokens(inference):
    # Token lists keep an empty document when nothing is pruned, so y lines up with the input.
    docs = [["a", "b", "a"], [], ["c", "d", "c"], ["a", "d"]]
    m = SupervisedLDA(3, alpha=0.5, seed=1, inference=inference).fit(docs, [1.0, 9.0, -1.0, 0.0], iters=4)
    assert m.doc_lengths == [3, 0, 3, 2]
    assert np.allclose(m.doc_topic[1], 1 / 3)
    assert m.theta_draws.shape == (25, 4, 3)
    assert np.allclose(m.theta_draws.sum(axis=2), 1.0, atol=1e-5)
    assert np.isfinite(m.coefficients).all() and m.sigma2 > 0


@pytest.mark.parametrize("keep, count", [(True, 0), (False, 25)])
def test_no_draws_kept(keep, count):
    assert fitted(keep_theta_draws=keep, num_theta_draws=count).theta_draws is None


def test_draws_follow_gamma():
    m = SupervisedLDA(3, seed=2).fit(DOCS, Y, iters=5, num_theta_draws=400, progress=False)
    draws = m.theta_draws
    assert draws.dtype == np.float32 and draws.shape == (400, len(DOCS), 3)
    # independent Dirichlet(gamma_d) draws average to doc_topic
    assert np.abs(draws.mean(axis=0) - m.doc_topic).max() < 0.05


# ---- recovery


def matched_coefficients(m, num_topics=3, per=10):
    """Coefficients in planted topic order: each fitted topic is matched to the planted topic
    that holds most of its mass."""
    tw = m.topic_word
    vocab = m.vocabulary
    mass = np.zeros((tw.shape[0], num_topics))
    for w, word in enumerate(vocab):
        mass[:, int(word[1])] += tw[:, w]
    owner = mass.argmax(axis=1)
    assert sorted(owner) == list(range(num_topics)), owner
    assert (mass.max(axis=1) > 0.9).all()
    out = np.zeros(num_topics)
    out[owner] = m.coefficients
    return out


@pytest.mark.parametrize("inference, iters", [("variational", 30), ("gibbs", 150)])
def test_recovers_planted_topics_and_coefficients(inference, iters):
    m = SupervisedLDA(3, alpha=0.3, seed=7, inference=inference).fit(DOCS[:200], Y[:200], iters=iters,
                                                                     progress=False)
    assert np.allclose(matched_coefficients(m), [-3.0, 0.5, 4.0], atol=0.6)
    pred, sd = m.predict(DOCS[200:], return_std=True)
    assert np.corrcoef(pred, Y[200:])[0, 1] > 0.95
    assert (sd > 0).all()
    if inference == "variational":
        assert m.sigma2 < 0.2
        se = m.coefficient_se
        assert np.isfinite(se).all() and (se > 0).all()
    else:
        assert m.sigma2 == 1.0


# ---- determinism


@pytest.mark.parametrize("inference", BACKENDS)
def test_same_bits_for_any_thread_count(inference):
    def run(threads):
        m = SupervisedLDA(3, seed=11, inference=inference)
        m.fit(DOCS[:120], Y[:120], iters=4, num_threads=threads, progress=False, convergence_tol=1e-12)
        return m

    ref = run(None)
    for threads in (0, 1, 4, 8, 2**40):
        m = run(threads)
        for name in ("topic_word", "doc_topic", "coefficients", "theta_draws"):
            assert np.array_equal(getattr(m, name), getattr(ref, name)), (threads, name)
        assert m.sigma2 == ref.sigma2 and m.fit_history == ref.fit_history


# ---- prediction


def test_predict_edge_cases():
    m = fitted(iters=10)
    sigma = math.sqrt(m.sigma2)
    pred, sd = m.predict([["zzz", "yyy"], []], return_std=True)
    assert list(pred) == [0.0, 0.0] and list(sd) == [sigma, sigma]
    empty = m.predict([])
    assert empty.shape == (0,) and empty.dtype == np.float64
    a, b = m.predict([], return_std=True)
    assert a.shape == b.shape == (0,)
    with pytest.raises(ValueError, match=r"predict\(\) expects a Corpus or a list of token lists"):
        m.predict(7)
    with pytest.raises(TypeError, match="return_std"):
        m.predict(SMALL, return_std=1)


def test_predict_matches_tokens_exactly():
    m = fitted(iters=10)
    upper = m.predict([["A", "B"]], return_std=True)
    assert upper[0][0] == 0.0 and upper[1][0] == math.sqrt(m.sigma2)
    assert m.predict([["a", "b"]])[0] != 0.0
    # transform folds case
    assert np.allclose(m.transform([["A", "B"]], seed=1), m.transform([["a", "b"]], seed=1))


def test_predict_without_e_step_iterations():
    m = fitted(iters=10)
    eta = m.coefficients
    pred, sd = m.predict([["a", "b", "a", "c"]], var_iters=0, return_std=True)
    assert pred[0] == pytest.approx(eta.mean())
    var = m.sigma2 + (np.mean(eta**2) - eta.mean() ** 2) / 4
    assert sd[0] == pytest.approx(math.sqrt(var))


def test_predict_from_a_corpus_with_another_vocabulary():
    m = fitted(iters=10)
    other = Corpus.from_documents([["d", "zzz", "c"], ["b"]])
    assert np.array_equal(m.predict(other), m.predict([["d", "zzz", "c"], ["b"]]))


def test_gibbs_spread_includes_unit_variance():
    m = fitted("gibbs", iters=10)
    _, sd = m.predict([["a", "c"], ["zzz"]], return_std=True)
    assert sd[1] == 1.0 and sd[0] >= 1.0


# ---- surface


def test_topic_names_and_words():
    m = SupervisedLDA(2)
    m.topic_names = ["x", "y"]
    with pytest.raises(ValueError, match=r"topic_names must have length 2 \(got 1\)"):
        m.topic_names = ["x"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    m.fit(SMALL, SMALL_Y, iters=2, progress=False)
    assert m.topic_names == ["topic_0", "topic_1"]
    assert len(m.top_words(2)) == 2 and len(m.top_words(3, topic=1, weights=True)) == 3
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=2)
    assert m.coherence(2).shape == (2,)
    assert list(m.alpha) == [0.1, 0.1]
    assert m.vocabulary == ["a", "b", "c", "d"] and m.doc_names == [f"doc_{i}" for i in range(4)]
    assert m.transform(SMALL).shape == (4, 2)


def test_interrupted_fit_keeps_the_previous_model():
    def stop(i, n, payload):
        raise KeyboardInterrupt

    for inference in BACKENDS:
        m = fitted(inference, iters=3)
        before = (m.coefficients.copy(), m.topic_word.copy(), m.fit_history)
        with pytest.raises(KeyboardInterrupt):
            m.fit(DOCS, Y, iters=5, progress=stop)
        assert np.array_equal(m.coefficients, before[0]) and np.array_equal(m.topic_word, before[1])
        assert m.fit_history == before[2] and m.vocabulary == ["a", "b", "c", "d"]


@pytest.mark.parametrize("inference, predicts", [("variational", True), ("gibbs", False)])
def test_responses_near_the_overflow_limit(inference, predicts):
    # Among the largest responses a fit takes: the fit is finite, and predictions whose spread the
    # coefficients overflow are refused (never NaN or inf reported as a prediction).
    words = ["apple", "banana", "cherry", "date", "egg", "fig", "grape", "kiwi", "lemon", "mango"]
    docs = [[words[(i + j * (i % 3 + 1)) % 10] for j in range(12)] for i in range(60)]
    m = SupervisedLDA(3, seed=1, inference=inference).fit(docs, [1.2e154] + [0.0] * 59, iters=10)
    assert np.isfinite(m.coefficients).all() and math.isfinite(m.sigma2)
    assert all(math.isfinite(v) for _, v in m.fit_history)
    if predicts:
        assert all(np.isfinite(r).all() for r in m.predict(docs[:3], return_std=True))
    else:
        with pytest.raises(ValueError, match=r"^SupervisedLDA\.predict: the predictions are not finite "
                                             r"\(coefficients too large: refit on a rescaled y\)$"):
            m.predict(docs[:3], return_std=True)
    before = m.coefficients.copy()
    with pytest.raises(ValueError, match="^y is too large"):
        m.fit(docs, [1e154] * 60, iters=10)
    assert np.array_equal(m.coefficients, before)


def test_ctrl_c_stops_predict_inside_a_long_e_step():
    # One short document whose E-step alone runs for minutes.
    m = fitted()
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.3):
        m.predict([["a", "b", "c", "d"]], var_iters=10**10)
    assert m.predict([["a", "b"]]).shape == (1,)


def test_memory_advice_is_a_warning_before_the_fit():
    m = SupervisedLDA(2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=r"keep_theta_draws will retain ~2048 MB"):
            m.fit(SMALL, SMALL_Y, iters=1, num_theta_draws=2**26, progress=False)
    assert repr(m) == "SupervisedLDA(num_topics=2, fitted=false)"


def test_impossible_draws_fail_before_the_fit():
    m = fitted()
    before = m.coefficients.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(MemoryError):
            m.fit(DOCS, Y, iters=10**9, num_theta_draws=2**62, progress=False)
    assert np.array_equal(m.coefficients, before)


# ---- save and load


@pytest.mark.parametrize("inference", BACKENDS)
def test_save_load_round_trip(tmp_path, inference):
    m = SupervisedLDA(3, seed=4, inference=inference).fit(DOCS[:60], Y[:60], iters=4, progress=False)
    m.topic_names = ["neg", "mid", "pos"]
    path = tmp_path / "m.bin"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x0a"
    r = SupervisedLDA.load(str(path))
    assert r.theta_draws is None and m.theta_draws is not None
    for name in ("coefficients", "coefficient_se", "topic_word", "doc_topic", "alpha"):
        assert np.array_equal(getattr(r, name), getattr(m, name)), name
    for name in ("sigma2", "fit_history", "converged", "topic_names", "inference", "settings", "doc_lengths"):
        assert getattr(r, name) == getattr(m, name), name
    assert np.array_equal(r.predict(DOCS[60:], return_std=True), m.predict(DOCS[60:], return_std=True))
    r.save(str(tmp_path / "again.bin"))
    assert (tmp_path / "again.bin").read_bytes() == data


def test_save_before_fit(tmp_path):
    with pytest.raises(RuntimeError, match="model is not fitted yet"):
        SupervisedLDA(2).save(str(tmp_path / "x.bin"))
    assert not (tmp_path / "x.bin").exists()


def slda_file(K=2, vocab=("a", "b", "c"), docs=((0, 1), (2,)), fitted=True, coefficients="ok", topic_word="ok",
              doc_topic="ok", log_topic_word="ok", corpus=True, names=(), normal="ok", inference="variational",
              stop_after=15, tag=10):
    V, D = len(vocab), len(docs)
    tw = np.full((K, V), 1.0 / V)

    def opt_seq(values):
        return b"\x00" if values is None else b"\x01" + records.u64(len(values)) + struct.pack(
            f"<{len(values)}d", *values)

    coefficients = [0.5] * K if isinstance(coefficients, str) else coefficients
    topic_word = tw if isinstance(topic_word, str) else topic_word
    doc_topic = np.full((D, K), 1.0 / K) if isinstance(doc_topic, str) else doc_topic
    log_topic_word = np.log(tw).tolist() if isinstance(log_topic_word, str) else log_topic_word
    normal = np.eye(K).ravel().tolist() if isinstance(normal, str) else normal
    if log_topic_word is None:
        ltw = b"\x00"
    else:
        ltw = b"\x01" + records.u64(len(log_topic_word)) + b"".join(
            records.u64(len(r)) + struct.pack(f"<{len(r)}d", *r) for r in log_topic_word)
    fields = [
        records.u64(K), records.f64(0.1), records.u64(13), bytes([fitted]), records.f64(0.25),
        opt_seq(coefficients), records.arr2(topic_word), records.arr2(doc_topic), ltw,
        records.corpus(list(vocab), [list(d) for d in docs]) if corpus else b"\x00",
        records.strings(list(names)), records.u64(1) + records.u64(1) + records.f64(-3.0), b"\x00",
        opt_seq(normal), records.string(inference),
    ]
    return b"MORVEL\x01" + bytes([tag]) + b"".join(fields[:stop_after])


def test_crafted_file_loads(tmp_path):
    path = tmp_path / "m.bin"
    path.write_bytes(slda_file())
    m = SupervisedLDA.load(str(path))
    assert m.topic_names == ["topic_0", "topic_1"] and m.fit_history == [(1, -3.0)]
    assert np.allclose(m.coefficient_se, [0.5, 0.5])
    pred, sd = m.predict([["a", "c"], ["zzz"]], return_std=True)
    assert pred[0] == pytest.approx(0.5) and sd[1] == 0.5
    path.write_bytes(slda_file(normal=None))
    assert SupervisedLDA.load(str(path)).coefficient_se is None
    path.write_bytes(slda_file(fitted=False, coefficients=None, topic_word=None, doc_topic=None,
                               log_topic_word=None, corpus=False, normal=None))
    m = SupervisedLDA.load(str(path))
    assert repr(m) == "SupervisedLDA(num_topics=2, fitted=false)"
    with pytest.raises(RuntimeError, match="model is not fitted yet"):
        m.coefficients


@pytest.mark.parametrize("kwargs, message", [
    ({"stop_after": 13}, "not a valid morvel model file"),
    ({"stop_after": 14}, "not a valid morvel model file"),
    ({"coefficients": [1.0]}, "coefficients has 1 entries, expected 2"),
    ({"coefficients": None}, "coefficients is missing"),
    ({"topic_word": np.ones((2, 2))}, "topic_word"),
    ({"topic_word": None}, "topic_word is missing"),
    ({"doc_topic": np.ones((3, 2))}, "doc_topic"),
    ({"log_topic_word": [[0.0] * 3]}, "log_topic_word"),
    ({"log_topic_word": [[0.0] * 3, [0.0] * 2]}, "log_topic_word row 1"),
    ({"corpus": False}, "corpus is missing"),
    ({"normal": [1.0] * 3}, "normal_matrix has 3 entries, expected 4"),
    ({"names": ["x"]}, "topic_names"),
    ({"K": 1, "coefficients": [1.0]}, "num_topics must be >= 2"),
    ({"inference": "Gibbs"}, "inference must be"),
    ({"docs": ((0, 5),)}, "not a valid morvel model file"),
])
def test_inconsistent_files_are_refused(tmp_path, kwargs, message):
    path = tmp_path / "m.bin"
    path.write_bytes(slda_file(**kwargs))
    with pytest.raises(ValueError, match="not a valid morvel model file") as err:
        SupervisedLDA.load(str(path))
    assert message in str(err.value)


def test_truncated_and_foreign_files(tmp_path):
    path = tmp_path / "m.bin"
    fitted(iters=2).save(str(path))
    data = path.read_bytes()
    for cut in (5, 9, len(data) // 2, len(data) - 1):
        path.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="not a morvel model file|not a valid morvel model file"):
            SupervisedLDA.load(str(path))
    path.write_bytes(data[:7] + b"\x0c" + data[8:])
    with pytest.raises(ValueError, match="file was saved by model GSDMM but you are trying to load it as SupervisedLDA"):
        SupervisedLDA.load(str(path))
    path.write_bytes(data + b"trailing")
    assert np.array_equal(SupervisedLDA.load(str(path)).coefficients, fitted(iters=2).coefficients)
