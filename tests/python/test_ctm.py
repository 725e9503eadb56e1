import math
import os
import struct
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from _morvel import CTM, LDA, Corpus
from procs import interrupt_each
from synth import corpus_file, disjoint_corpus

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["a", "a", "e", "f", "g"], ["g", "f", "e"], ["c", "d", "b", "b"],
        ["e", "g", "g", "a"]]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
NO_COV = (r"^model was fit with keep_eta_cov=False; refit with keep_eta_cov=True, or use "
          r"posterior_theta_samples/_recompute_eta_cov which recompute it on demand$")
NO_NU = r"^posterior_doc_topic needs the variational covariance ν; refit with keep_eta_cov=True$"
ARRAYS = ["topic_word", "doc_topic", "topic_correlation", "topic_covariance", "eta_mean", "eta_cov"]
LISTS = ["bound_history", "fit_history", "vocabulary", "doc_names", "topic_names"]


def fitted(k=3, data=DOCS, **kw):
    kw.setdefault("iters", 30)
    kw.setdefault("progress", False)
    return CTM(k, seed=5).fit(data, **kw)


def deprecations(record):
    return [str(w.message) for w in record if issubclass(w.category, DeprecationWarning)]


def same_results(a, b):
    for name in ARRAYS:
        try:
            x = getattr(a, name)
        except RuntimeError:
            with pytest.raises(RuntimeError):
                getattr(b, name)
            continue
        y = getattr(b, name)
        assert x.dtype == y.dtype and np.array_equal(x, y, equal_nan=True), name
    for name in LISTS + ["converged", "initialization", "settings", "num_topics", "variational"]:
        assert getattr(a, name) == getattr(b, name), name
    assert a.bound == b.bound or (math.isnan(a.bound) and math.isnan(b.bound))


# ---- construction


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        # num_topics during its conversion; then the other conversions; then the checks in order.
        (dict(num_topics=0, seed="x"), ValueError, "^num_topics must be >= 1, got 0$"),
        (dict(num_topics=2.0), TypeError, "^argument 'num_topics': "),
        (dict(num_topics=1, seed=-1), OverflowError, None),
        (dict(num_topics=1, variational=3), TypeError, "^argument 'variational': "),
        (dict(num_topics=1, sigma_shrink="0"), TypeError, "^argument 'sigma_shrink': "),
        (dict(num_topics=1, sigma_shrink=2.0), ValueError, "^num_topics must be >= 2$"),
        (dict(num_topics=2, sigma_shrink=1.5, init="x"), ValueError, r"^sigma_shrink must be in \[0, 1\]$"),
        (dict(num_topics=2, sigma_shrink=-0.1), ValueError, r"^sigma_shrink must be in \[0, 1\]$"),
        (dict(num_topics=2, sigma_shrink=float("nan")), ValueError, r"^sigma_shrink must be in \[0, 1\]$"),
        (dict(num_topics=2, init="Spectral", variational="x"), ValueError, "^init must be 'spectral' or 'random'$"),
        (dict(num_topics=2, variational="Laplace"), ValueError, "^variational must be 'laplace' or 'diagonal'$"),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        CTM(**kwargs)


def test_settings_and_repr():
    assert CTM(4).settings == {"num_topics": 4, "sigma_shrink": 0.0, "seed": 13, "init": "spectral",
                               "variational": "laplace"}
    m = CTM(2, sigma_shrink=1, seed=7, init="random", variational="diagonal")
    assert list(m.settings.items()) == [("num_topics", 2), ("sigma_shrink", 1.0), ("seed", 7), ("init", "random"),
                                        ("variational", "diagonal")]
    assert CTM(**m.settings).settings == m.settings
    assert CTM(3, sigma_shrink=0).settings["sigma_shrink"] == 0.0
    assert repr(CTM(10)) == 'CTM(num_topics=10, variational="laplace", fitted=false)'
    assert repr(fitted()) == 'CTM(num_topics=3, variational="laplace", fitted=true)'


def test_unfitted_object(tmp_path):
    m = CTM(3, seed=9, variational="diagonal")
    assert (m.num_topics, m.seed, m.variational, m.initialization) == (3, 9, "diagonal", None)
    for name in ARRAYS + LISTS + ["bound", "converged", "early_stopped"]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    calls = [lambda: m.top_words(), lambda: m.coherence(), lambda: m.transform(DOCS), lambda: m.posterior_doc_topic(),
             lambda: m._recompute_eta_cov(), lambda: m.save(str(tmp_path / "m"))]
    for call in calls:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    assert not (tmp_path / "m").exists()
    # argument conversion comes first
    with pytest.raises(TypeError, match="^argument 'n_samples': "):
        m.posterior_doc_topic(n_samples="x")
    with pytest.raises(TypeError, match="^argument 'topic': "):
        m.top_words(topic="x")


def test_topic_names_setter():
    m = CTM(3)
    m.topic_names = ["a", "b", "c"]  # accepted before a fit; the fit replaces them
    with pytest.raises(ValueError, match=r"^topic_names must have length 3 \(got 2\)$"):
        m.topic_names = ["a", "b"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    with pytest.raises(TypeError, match="names"):
        m.topic_names = "abc"
    m.fit(DOCS, iters=3, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    m.topic_names = ["x", "y", "x"]
    m.fit(DOCS, iters=3, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]


# ---- fit arguments


BAD_BETA_SHAPE = r"^beta_init must have shape \(num_topics=3, num_words=7\); got 3x8$"


@pytest.mark.parametrize(
    "data, kwargs, exc, message",
    [
        # conversions in signature order come first
        (DOCS, dict(iters="x", convergence_tol="y"), TypeError, "^argument 'iters': "),
        (DOCS, dict(iters=-1), OverflowError, None),
        (DOCS, dict(convergence_tol=-1.0, inference=1), TypeError, "^argument 'inference': "),
        (DOCS, dict(tau="x", em_tol="y"), TypeError, "^argument 'tau': "),
        (DOCS, dict(em_tol="y", keep_eta_cov=1), TypeError, "^argument 'em_tol': "),
        (DOCS, dict(keep_eta_cov=1), TypeError, "^argument 'keep_eta_cov': "),
        (DOCS, dict(num_threads=-1), OverflowError, None),
        (DOCS, dict(spectral_projection_threshold=1.5), TypeError, "^argument 'spectral_projection_threshold': "),
        # then the tolerance, the data, the inference, beta_init, progress
        (DOCS, dict(convergence_tol=float("nan")), ValueError,
         r"^convergence_tol must be finite and >= 0 \(got NaN\)$"),
        ("abc", dict(convergence_tol=-1.0), ValueError, r"^convergence_tol must be finite and >= 0 \(got -1\)$"),
        ("abc", dict(inference="x"), ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        ([["a"], "b"], {}, ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        ("no documents", dict(inference="x"), ValueError, "^corpus contains no documents$"),
        (DOCS, dict(inference="SVI", beta_init=[[1.0]]), ValueError,
         '^unknown inference "SVI"; expected "batch" or "svi"$'),
        (DOCS, dict(inference='a"b\\'), ValueError, r'^unknown inference "a\\"b\\\\"; expected'),
        (DOCS, dict(inference="svi", beta_init=[[1.0]]), ValueError,
         r'^beta_init is not supported with inference="svi" \(batch only\)$'),
        (DOCS, dict(beta_init=np.full((3, 8), 0.1)), ValueError, BAD_BETA_SHAPE),
        (DOCS, dict(beta_init=[[0.1] * 8, [0.1] * 7, [0.1] * 7]), ValueError, BAD_BETA_SHAPE),
        (DOCS, dict(beta_init=[]), ValueError, r"^beta_init must have shape \(num_topics=3, num_words=7\); got 0x0$"),
        (DOCS, dict(beta_init="x"), ValueError, "^could not convert the input to a float64 matrix"),
        (DOCS, dict(progress=3), TypeError, "^progress must be callable, a bool, or None, got int$"),
        # refused: starts that can only give a model of NaN
        (DOCS, dict(beta_init=[[0.1] * 7, [0.1] * 6 + [math.inf], [math.nan] * 7]), ValueError,
         r"^beta_init contains non-finite values \(NaN or inf\) at row 1, col 6$"),
        (DOCS, dict(beta_init=[[0.1] * 7, [0.1] * 6 + [-0.1], [0.1] * 7]), ValueError,
         "^beta_init must not contain negative values$"),
        (DOCS, dict(beta_init=[[0.1, 0.1, 0.0, 0.1, 0.1, 0.0, 0.1]] * 3), ValueError,
         '^beta_init gives word "c" probability 0 in every topic$'),
        # and with inference="svi", step sizes that are not numbers
        (DOCS, dict(inference="svi", tau=-1.0, kappa=-1.0), ValueError, r"^tau must be finite and > -1 \(got -1\)$"),
        (DOCS, dict(inference="svi", tau=math.inf), ValueError, r"^tau must be finite and > -1 \(got inf\)$"),
        (DOCS, dict(inference="svi", kappa=-0.5), ValueError, r"^kappa must be finite and >= 0 \(got -0.5\)$"),
        (DOCS, dict(inference="svi", kappa=math.nan), ValueError, r"^kappa must be finite and >= 0 \(got NaN\)$"),
        # a first step (1 + tau)^-kappa above 1 overshoots into negative topic-word weights
        (DOCS, dict(inference="svi", tau=-0.5), ValueError,
         r"^tau must be >= 0 when kappa > 0 \(got tau=-0.5, kappa=0.7\)$"),
    ],
)
def test_fit_errors_leave_the_model_unchanged(data, kwargs, exc, message, tmp_path):
    if data == "no documents":
        data = corpus_file(tmp_path / "none.crp", ["a"], [])
    m = fitted()
    before = fitted()
    with pytest.raises(exc, match=message):
        m.fit(data, **kwargs)
    same_results(m, before)


def test_step_sizes_are_only_checked_for_the_stochastic_fit():
    a = fitted(tau=-5.0, kappa=-1.0)
    assert np.array_equal(a.topic_word, fitted().topic_word)
    assert fitted(inference="svi", tau=-0.5, kappa=0.0).bound_history


@pytest.mark.parametrize(
    "kwargs, tol",
    [(dict(em_tol=1e-3), 1e-3), (dict(em_tol=1e-3, convergence_tol=1e-4), 1e-4),
     (dict(em_tol=1e-3, convergence_tol=1e-5 + 1e-21), 1e-3)],
)
def test_em_tol_alias(kwargs, tol):
    data = disjoint_corpus(docs=40)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        m = CTM(4, seed=1).fit(data, iters=200, progress=False, **kwargs)
    assert deprecations(w) == ["CTM.fit(em_tol=) is deprecated; use convergence_tol= instead"]
    direct = CTM(4, seed=1).fit(data, iters=200, progress=False, convergence_tol=tol)
    assert m.bound_history == direct.bound_history and m.converged


def test_em_tol_warns_before_the_tolerance_check():
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match=r"^convergence_tol .*\(got -1\)$"):
        CTM(3).fit(DOCS, em_tol=-1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=r"^CTM\.fit\(em_tol=\) is deprecated"):
            CTM(3).fit(DOCS, em_tol=1e-3)
        CTM(3).fit(DOCS, em_tol=None, iters=2, progress=False)
    assert CTM(3).fit(DOCS, convergence_tol=-0.0, iters=2, progress=False).bound_history


# ---- the fit


def test_fit_results():
    m = CTM(3, seed=5)
    assert m.fit(DOCS, iters=40, convergence_tol=0, progress=False) is m
    K, D, V = 3, len(DOCS), 7
    shapes = {"topic_word": (K, V), "doc_topic": (D, K), "topic_correlation": (K, K),
              "topic_covariance": (K - 1, K - 1), "eta_mean": (D, K - 1), "eta_cov": (D, K - 1, K - 1)}
    for name, shape in shapes.items():
        a = getattr(m, name)
        assert a.shape == shape and a.dtype == (np.float32 if name == "eta_cov" else np.float64), name
    assert np.allclose(m.topic_word.sum(axis=1), 1) and np.allclose(m.doc_topic.sum(axis=1), 1)
    e = np.exp(np.c_[m.eta_mean, np.zeros(D)])
    assert np.allclose(m.doc_topic, e / e.sum(axis=1, keepdims=True))
    assert np.allclose(np.diag(m.topic_correlation), 1) and np.allclose(m.topic_correlation, m.topic_correlation.T)
    assert np.allclose(m.eta_cov, m.eta_cov.transpose(0, 2, 1))
    assert m.initialization in ("spectral", "random-fallback")
    assert m.bound == m.bound_history[-1] and len(m.bound_history) == 40 and not m.converged
    assert m.fit_history == [(i + 1, b) for i, b in enumerate(m.bound_history)]
    assert m.early_stopped is m.converged
    assert m.vocabulary == ["a", "b", "c", "d", "e", "f", "g"] and m.doc_names == [f"doc_{i}" for i in range(D)]
    # every getter hands out a fresh copy
    m.topic_word[0, 0] = -1.0
    m.eta_cov[0, 0, 0] = -1.0
    m.bound_history.append(1.0)
    assert m.topic_word[0, 0] >= 0 and m.eta_cov[0, 0, 0] >= 0 and len(m.bound_history) == 40


def test_progress_reports_and_convergence():
    seen = []
    m = CTM(4, seed=2).fit(disjoint_corpus(docs=60), iters=500, convergence_tol=1e-4,
                           progress=lambda *a: seen.append(a))
    j = len(m.bound_history)
    assert m.converged and 2 <= j < 500
    assert seen[:-1] == [(i + 1, 500, {"ll": b}) for i, b in enumerate(m.bound_history)]
    assert seen[-1] == (j, j, {"ll": m.bound})
    prev = m.bound_history[-2]
    assert abs(m.bound - prev) / (abs(prev) + 1e-12) < 1e-4
    # 0 disables the test
    assert len(CTM(4, seed=2).fit(disjoint_corpus(docs=60), iters=30, convergence_tol=0, progress=False).bound_history) == 30


def test_stochastic_fit_reports_nothing():
    seen = []
    m = CTM(3, seed=5).fit(DOCS, inference="svi", iters=5, batch_size=2, progress=lambda *a: seen.append(a))
    assert seen == [] and len(m.bound_history) == 5 and math.isfinite(m.bound)


@pytest.mark.parametrize(
    "kwargs, epochs",
    [
        (dict(iters=0), 0),
        (dict(iters=4, batch_size=100), 4),  # one minibatch an epoch
        (dict(iters=3, batch_size=0), 3),    # minibatches of one
        (dict(iters=3, kappa=0.0), 3),       # every step replaces the estimate
    ],
)
def test_stochastic_edge_cases(kwargs, epochs):
    m = fitted(inference="svi", convergence_tol=0, **kwargs)
    assert len(m.bound_history) == epochs and math.isfinite(m.bound) and not m.converged
    assert np.isfinite(m.topic_word).all() and np.allclose(m.doc_topic.sum(axis=1), 1)
    one = CTM(3, seed=5).fit([DOCS[0]], inference="svi", iters=3, progress=False)
    assert one.doc_topic.shape == (1, 3) and math.isfinite(one.bound)


def test_beta_init_starts_the_batch_fit():
    beta = np.full((3, 7), 1 / 7)
    beta[:, 2] = [0.0, 0.0, 0.5]  # a word at 0 in some topics only is fine
    m = fitted(beta_init=beta, iters=0)
    assert m.initialization == "provided" and np.array_equal(m.topic_word, beta)
    assert math.isnan(m.bound) and m.bound_history == []


@pytest.mark.parametrize("inference", ["batch", "svi"])
def test_recovers_planted_topics(inference):
    # Four topics with disjoint vocabularies, random starts: each topic settles on one planted
    # topic's words, all four found. A rate over seeds, not a single run.
    kw = dict(iters=300, convergence_tol=1e-6) if inference == "batch" else dict(iters=40, batch_size=20, tau=1.0,
                                                                                   kappa=0.5)
    hits = 0
    for seed in range(10):
        m = CTM(4, seed=seed, init="random").fit(disjoint_corpus(seed=seed, docs=120, mix=0.9), inference=inference,
                                                 progress=False, **kw)
        block = np.array([int(w[1]) for w in m.vocabulary])
        mass = np.array([[m.topic_word[k, block == b].sum() for b in range(4)] for k in range(4)])
        hits += bool((mass.max(axis=1) > 0.9).all()) and len(set(mass.argmax(axis=1))) == 4
    assert hits >= 8


def test_variational_diagonal_keeps_diagonal_covariances():
    m = CTM(4, variational="diagonal", seed=1).fit(disjoint_corpus(docs=30), iters=10, progress=False)
    cov = m.eta_cov
    off = cov * (1 - np.eye(3))
    assert (off == 0).all() and (np.diagonal(cov, axis1=1, axis2=2) > 0).all()


# ---- worker pools and determinism


def test_pool_sizes_give_the_same_bits():
    data = disjoint_corpus(docs=300)
    base = CTM(4, seed=3).fit(data, iters=8, progress=False)
    for n in [0, 1, 4, 2**40, 2**64 - 1]:
        same_results(base, CTM(4, seed=3).fit(data, iters=8, progress=False, num_threads=n))
    # the stochastic fit is sequential: its pool changes nothing either
    svi = CTM(4, seed=3).fit(data, iters=3, inference="svi", progress=False)
    same_results(svi, CTM(4, seed=3).fit(data, iters=3, inference="svi", progress=False, num_threads=4))


def test_refit_is_identical():
    m = fitted(inference="svi", iters=4, batch_size=2)
    again = fitted(inference="svi", iters=4, batch_size=2)
    same_results(m, again)
    same_results(m, m.fit(DOCS, inference="svi", iters=4, batch_size=2, progress=False))
    other = CTM(3, seed=6).fit(DOCS, inference="svi", iters=4, batch_size=2, progress=False)
    assert other.bound_history != m.bound_history


DETERMINISM_SCRIPT = """
import hashlib, sys
sys.path.insert(0, {tests!r})
from _morvel import CTM
from synth import disjoint_corpus
data = disjoint_corpus(docs=400, seed=4)
for kw in [dict(num_threads=None), dict(num_threads=0), dict(num_threads=1), dict(num_threads=4),
           dict(inference="svi", iters=3, batch_size=50)]:
    kw.setdefault("iters", 6)
    m = CTM(5, seed=11, init="random").fit(data, progress=False, **kw)
    h = hashlib.sha256()
    for a in (m.topic_word, m.doc_topic, m.eta_mean, m.eta_cov, m.topic_covariance, m.topic_correlation,
              m.posterior_doc_topic(n_samples=20), m.transform(data[:20])):
        h.update(a.tobytes())
    h.update(repr(m.bound_history).encode())
    print(h.hexdigest())
"""


def test_same_bits_on_one_and_four_cpus(outputs_on_1_and_4_cpus):
    # The batch fit on None, 0, 1 and 4 workers of a process pinned to one CPU and to four; the
    # stochastic fit on both.
    outputs = outputs_on_1_and_4_cpus(DETERMINISM_SCRIPT.format(tests=os.path.dirname(__file__)))
    assert len(outputs) == 1, outputs
    lines = outputs.pop().splitlines()
    assert len(lines) == 5 and len(set(lines[:4])) == 1


# ---- interruption


def test_interrupted_fit_keeps_the_model():
    m = fitted()
    before = fitted()

    def stop(it, total, payload):
        if it == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(disjoint_corpus(docs=30), iters=50, progress=stop)
    same_results(m, before)
    # an Exception from the callback is dropped and the fit goes on
    seen = []

    def failing(it, total, payload):
        seen.append(it)
        raise ValueError("ignored")

    assert len(m.fit(DOCS, iters=4, progress=failing).bound_history) == 4 and seen == [1, 2, 3, 4]


def test_ctrl_c_stops_a_fit_without_a_callback():
    # SIGINT 0.3 s into a fit that would run for hours, with no progress callback: the fit stops at
    # its next EM iteration (epoch) and leaves the model as it was.
    setup = f"""
        import sys
        import numpy as np
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from _morvel import CTM
        from synth import disjoint_corpus
        data = disjoint_corpus(docs=200)
        m = CTM(4, seed=1).fit(data, iters=3, progress=False)
        before = m.topic_word.copy(), m.bound_history
    """
    calls = {inference: f"m.fit(data, iters=10**9, convergence_tol=0, inference={inference!r}, batch_size=10, "
                        "progress=False)" for inference in ["batch", "svi"]}
    kept = "np.array_equal(m.topic_word, before[0]) and m.bound_history == before[1]"
    lines, err = interrupt_each(setup, calls, kept)
    assert lines == [f"{name} stopped True True" for name in calls], err


# ---- results surface


def test_top_words_and_coherence():
    m = fitted()
    words = m.top_words(3)
    assert len(words) == 3 and all(len(w) == 3 for w in words)
    pairs = m.top_words(3, topic=1, weights=True)
    assert [w for w, _ in pairs] == words[1]
    assert [p for _, p in pairs] == sorted(m.topic_word[1], reverse=True)[:3]
    assert all(len(w) == 7 for w in m.top_words(50)) and m.top_words(0) == [[], [], []]
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(3, topic=3)
    assert m.coherence(3).shape == (3,)
    for bad in [True, -1, 2.5]:
        with pytest.raises(TypeError, match="^argument 'n': coherence\\(\\)'s `n`"):
            m.coherence(bad)
    with pytest.raises(TypeError, match="not the reference texts"):
        m.coherence(["a", "b"])


def test_transform():
    m = fitted(convergence_tol=0)
    new = [["a", "b", "zz"], ["g", "f"], ["zz"], []]
    out = m.transform(new)
    assert out.shape == (4, 3) and np.allclose(out.sum(axis=1), 1)
    assert np.array_equal(out, m.transform(new))
    assert np.array_equal(out[0], m.transform([["a", "b"]])[0])  # unknown words dropped
    # no known word: the prior mean's proportions, softmax(mu, 0); after the last M-step mu is the
    # mean of the posterior means
    e = np.exp(np.r_[m.eta_mean.mean(axis=0), 0.0])
    assert np.allclose(out[2], e / e.sum()) and np.array_equal(out[2], out[3])
    assert m.transform(Corpus.from_documents([["a", "b", "zz"]])).shape == (1, 3)
    with pytest.raises(ValueError, match=r"^transform\(\) expects a Corpus or a list of token lists$"):
        m.transform("abc")


def test_posterior_doc_topic():
    m = fitted()
    p = m.posterior_doc_topic(n_samples=50, seed=3)
    assert p.shape == (len(DOCS), 3) and np.allclose(p.sum(axis=1), 1)
    assert np.array_equal(p, m.posterior_doc_topic(n_samples=50, seed=3))
    assert not np.array_equal(p, m.posterior_doc_topic(n_samples=50, seed=4))
    assert np.array_equal(m.posterior_doc_topic(), m.posterior_doc_topic(n_samples=400, seed=13))
    with pytest.raises(ValueError, match="^n_samples must be >= 1$"):
        m.posterior_doc_topic(n_samples=0)
    with pytest.raises(OverflowError):
        m.posterior_doc_topic(seed=-1)


def test_without_kept_covariances():
    # Stopped on the cap, so the last M-step moved the parameters after the last E-step.
    data = disjoint_corpus(docs=40) + [[]]
    kept = CTM(4, seed=2).fit(data, iters=5, convergence_tol=0, progress=False)
    dropped = CTM(4, seed=2).fit(data, iters=5, convergence_tol=0, progress=False, keep_eta_cov=False)
    assert np.array_equal(kept.topic_word, dropped.topic_word)
    with pytest.raises(RuntimeError, match=NO_COV):
        dropped.eta_cov
    with pytest.raises(ValueError, match=NO_NU):
        dropped.posterior_doc_topic()
    again = dropped._recompute_eta_cov()
    assert again.dtype == np.float32 and again.shape == kept.eta_cov.shape
    assert np.array_equal(again[:-1], kept.eta_cov[:-1])
    # the empty document: the fit keeps zeros, the recomputation its prior covariance
    assert (kept.eta_cov[-1] == 0).all() and (np.diagonal(again[-1]) > 0).all()
    assert np.array_equal(dropped._recompute_eta_cov(), again)
    with pytest.raises(RuntimeError, match=NO_COV):
        dropped.eta_cov
    # with the covariances kept, a recomputation works from the final parameters and leaves them
    before = kept.eta_cov
    kept._recompute_eta_cov()
    assert np.array_equal(kept.eta_cov, before)


# ---- save and load

HEADER = b"MORVEL\x01\x05"


def MU_AT(m):
    """Where mu starts in the file of a fitted `m`: after the settings, the flag and five arrays."""
    try:
        cov = len(opt(arr(m.eta_cov)))
    except RuntimeError:
        cov = 1
    return len(HEADER) + 26 + sum(len(opt(arr(getattr(m, a)))) for a in
                                  ["topic_word", "doc_topic", "topic_correlation", "eta_mean"]) + cov


def u64(v):
    return struct.pack("<Q", v)


def f64s(values):
    return u64(len(values)) + struct.pack(f"<{len(values)}d", *values)


def string(s):
    b = s.encode()
    return u64(len(b)) + b


def strings(items):
    return u64(len(items)) + b"".join(string(s) for s in items)


def u32s(values):
    return u64(len(values)) + struct.pack(f"<{len(values)}I", *values)


def opt(payload):
    return b"\x00" if payload is None else b"\x01" + payload


def arr(a):
    a = np.asarray(a, dtype=np.float64)
    return b"".join(u64(d) for d in a.shape) + f64s(a.ravel().tolist())


def corpus_record(vocab, docs):
    return (strings(vocab) + u64(len(docs)) + b"".join(u32s(d) for d in docs) + strings([f"doc_{i}" for i in
            range(len(docs))]) + strings([""] * len(docs)) + u32s([sum(w in d for d in docs) for w in range(len(vocab))])
            + u32s([sum(d.count(w) for d in docs) for w in range(len(vocab))]))


def ctm_record(m, raw, **over):
    """The saved record of a fitted `m` written field by field, any field replaced by raw bytes. mu
    has no getter: its bytes are taken from `raw`, the file `m` saved."""
    vocab = m.vocabulary
    index = {w: i for i, w in enumerate(vocab)}
    docs = [[index[w] for w in d] for d in DOCS]
    try:
        cov = arr(m.eta_cov)
    except RuntimeError:
        cov = None
    fields = {
        "num_topics": u64(m.num_topics), "sigma_shrink": struct.pack("<d", m.settings["sigma_shrink"]),
        "seed": u64(m.seed), "spectral": b"\x01" if m.settings["init"] == "spectral" else b"\x00", "fitted": b"\x01",
        "topic_word": opt(arr(m.topic_word)), "doc_topic": opt(arr(m.doc_topic)),
        "topic_correlation": opt(arr(m.topic_correlation)), "eta_mean": opt(arr(m.eta_mean)), "eta_cov": opt(cov),
        "mu": raw[MU_AT(m):MU_AT(m) + 8 + 8 * (m.num_topics - 1)],
        "sigma": f64s(m.topic_covariance.ravel().tolist()), "corpus": opt(corpus_record(vocab, docs)),
        "bound": struct.pack("<d", m.bound), "bound_history": f64s(m.bound_history),
        "converged": b"\x01" if m.converged else b"\x00", "topic_names": strings(m.topic_names),
        "variational": string(m.variational), "initialization": opt(string(m.initialization)),
    }
    fields.update(over)
    return HEADER + b"".join(fields.values())


def test_save_load_round_trip(tmp_path):
    m = fitted(k=3)
    m.topic_names = ["x", "y", "z"]
    path = tmp_path / "m.bin"
    m.save(str(path))
    raw = path.read_bytes()
    back = CTM.load(str(path))
    same_results(back, m)
    assert repr(back) == repr(m) and back.seed == m.seed
    assert np.array_equal(back.transform(DOCS), m.transform(DOCS))
    assert np.array_equal(back.posterior_doc_topic(n_samples=5), m.posterior_doc_topic(n_samples=5))
    assert back.top_words(3, weights=True) == m.top_words(3, weights=True)
    back.save(str(tmp_path / "again.bin"))
    assert (tmp_path / "again.bin").read_bytes() == raw
    # extra bytes after the record are ignored
    (tmp_path / "long.bin").write_bytes(raw + b"\x07" * 5)
    same_results(CTM.load(str(tmp_path / "long.bin")), m)
    # a loaded model fits again like a new one
    same_results(back.fit(DOCS, iters=30, progress=False), fitted(k=3))


def test_saved_layout(tmp_path):
    # The record field by field: the 32-bit covariances widened to doubles, mu and sigma as flat
    # sequences, the snapshots not saved.
    for kw in [dict(), dict(keep_eta_cov=False)]:
        m = CTM(3, seed=5, sigma_shrink=0.25, init="random", variational="diagonal").fit(DOCS, iters=7,
                                                                                           convergence_tol=0,
                                                                                           progress=False, **kw)
        m.save(str(tmp_path / "m.bin"))
        raw = (tmp_path / "m.bin").read_bytes()
        assert raw == ctm_record(m, raw)
        mu = np.frombuffer(raw[MU_AT(m) + 8:MU_AT(m) + 24])
        assert np.allclose(mu, m.eta_mean.mean(axis=0))


@pytest.fixture
def saved(tmp_path):
    m = fitted(k=3)
    path = tmp_path / "m.bin"
    m.save(str(path))
    return m, path.read_bytes()


def load_bytes(tmp_path, data, cls=CTM):
    p = tmp_path / "x.bin"
    p.write_bytes(data)
    return cls.load(str(p))


def test_load_kept_covariances_absent_and_default_names(tmp_path):
    m = fitted(keep_eta_cov=False)
    m.save(str(tmp_path / "m.bin"))
    back = CTM.load(str(tmp_path / "m.bin"))
    with pytest.raises(RuntimeError, match=NO_COV):
        back.eta_cov
    # without the snapshots, the recomputation works from the final sigma and topic_word
    assert back._recompute_eta_cov().shape == (len(DOCS), 2, 2)
    raw = (tmp_path / "m.bin").read_bytes()
    names = strings(m.topic_names)
    tail = string(m.variational) + opt(string(m.initialization))
    unnamed = raw[: len(raw) - len(names) - len(tail)] + u64(0) + tail
    assert load_bytes(tmp_path, unnamed).topic_names == ["topic_0", "topic_1", "topic_2"]
    # a loaded initialization can be absent
    assert load_bytes(tmp_path, raw[: len(raw) - len(tail)] + string(m.variational) + b"\x00").initialization is None


def test_load_refuses_foreign_and_damaged_headers(tmp_path, saved):
    m, raw = saved
    lda = tmp_path / "lda.bin"
    LDA(2, seed=1).fit(DOCS, iters=3, progress=False).save(str(lda))
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as CTM$"):
        CTM.load(str(lda))
    with pytest.raises(ValueError, match="^file was saved by model CTM but you are trying to load it as LDA$"):
        load_bytes(tmp_path, raw, LDA)
    header = r"^not a morvel model file \(unrecognized header; file may be corrupt or saved by an older version\)$"
    for data in [raw[:7], b"MORVEX" + raw[6:]]:
        with pytest.raises(ValueError, match=header):
            load_bytes(tmp_path, data)
    with pytest.raises(ValueError, match=r"^unsupported save-format version 2 \(this build supports version 1\)$"):
        load_bytes(tmp_path, raw[:6] + b"\x02" + raw[7:])
    for cut in [9, len(raw) // 2, len(raw) - 1]:
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            load_bytes(tmp_path, raw[:cut])
    with pytest.raises(OSError):
        CTM.load(str(tmp_path / "missing.bin"))


def test_load_refuses_crafted_records(tmp_path, saved):
    m, raw = saved
    K, D, V = 3, len(DOCS), 7
    assert ctm_record(m, raw) == raw
    eye = np.eye(2).ravel().tolist()
    cases = {
        # the record's own array checks, 3-D first
        "eta_cov values short": (dict(eta_cov=opt(u64(D) + u64(2) + u64(2) + f64s([0.0] * 3)),
                                      topic_word=opt(u64(K) + u64(V) + f64s([0.0]))),
                                 r"^corrupt saved 3-D array: ShapeError/OutOfBounds"),
        "topic_word values long": (dict(topic_word=opt(u64(K) + u64(V) + f64s([0.1] * (K * V + 1)))),
                                   "^corrupt saved 2-D array: ShapeError/IncompatibleShape"),
        # then the shapes against K and the corpus
        "one topic": (dict(num_topics=u64(1)), "^not a valid morvel model file: num_topics must be >= 2$"),
        "K off by one": (dict(num_topics=u64(K + 1)), "^not a valid morvel model file: topic_word has shape"),
        "huge K": (dict(num_topics=u64(2**62)), "^not a valid morvel model file: "),
        "topic_word absent": (dict(topic_word=b"\x00"), "^not a valid morvel model file: topic_word is missing$"),
        "corpus absent": (dict(corpus=b"\x00"), "^not a valid morvel model file: corpus is missing$"),
        "doc_topic transposed": (dict(doc_topic=opt(arr(m.doc_topic.T))),
                                 "^not a valid morvel model file: doc_topic has shape 3 x 6, expected 6 x 3$"),
        "topic_correlation absent": (dict(topic_correlation=b"\x00"), "^not a valid morvel model file: "),
        "eta_mean of K columns": (dict(eta_mean=opt(arr(m.doc_topic))), "^not a valid morvel model file: eta_mean"),
        "eta_cov of another D": (dict(eta_cov=opt(arr(m.eta_cov[:-1]))), "^not a valid morvel model file: eta_cov"),
        "mu of K values": (dict(mu=f64s([0.0] * 3)), r"^not a valid morvel model file: mu has 3 entries, expected 2$"),
        "sigma of K-1 values": (dict(sigma=f64s(eye[:2])), "^not a valid morvel model file: sigma has 2 entries"),
        "word id past the vocabulary": (dict(corpus=opt(corpus_record(m.vocabulary, [[0, 9]] + [[0]] * (D - 1)))),
                                        "^not a valid morvel model file: corpus document 0 holds word id 9"),
        "bool byte 2": (dict(converged=b"\x02"), "^not a valid morvel model file: "),
        "option byte 2": (dict(initialization=b"\x02"), "^not a valid morvel model file: "),
    }
    for what, (over, message) in cases.items():
        with pytest.raises(ValueError, match=message):
            load_bytes(tmp_path, ctm_record(m, raw, **over))
    # names are not compared with K
    odd = load_bytes(tmp_path, ctm_record(m, raw, topic_names=strings(["only"])))
    assert odd.topic_names == ["only"]
    # but a variational text the constructor refuses is not a model CTM(**settings) could rebuild
    with pytest.raises(ValueError, match="^not a valid morvel model file: variational must be 'laplace' or "
                                         "'diagonal'$"):
        load_bytes(tmp_path, ctm_record(m, raw, variational=string('la"place')))


def test_damaged_files_never_crash(tmp_path, saved):
    # Every load of a damaged file either fails with ValueError or gives an object whose every
    # member works; run in a child, where a crash cannot take the test run with it.
    m, raw = saved
    rng = np.random.default_rng(0)
    paths = []
    for i in range(150):
        b = bytearray(raw)
        for pos in rng.integers(8, len(b), size=rng.integers(1, 4)):
            b[pos] = rng.integers(256)
        if i % 3 == 0:
            pos = int(rng.integers(8, len(b) - 8))
            b[pos:pos + 8] = struct.pack("<Q", [0, 1, 2, 3, 7, 2**32, 2**63 - 1, 2**64 - 1][rng.integers(8)])
        p = tmp_path / f"d{i}.bin"
        p.write_bytes(bytes(b))
        paths.append(str(p))
    code = textwrap.dedent(f"""
        from _morvel import CTM, PanicException
        ok = refused = 0
        for p in {paths!r}:
            try:
                m = CTM.load(p)
            except ValueError:
                refused += 1
                continue
            for name in ["topic_word", "doc_topic", "topic_correlation", "topic_covariance", "eta_mean", "eta_cov",
                         "bound", "bound_history", "fit_history", "topic_names", "vocabulary", "doc_names"]:
                try:
                    getattr(m, name)
                except RuntimeError:
                    pass
            for call in [lambda: m.top_words(3), lambda: m.coherence(3), lambda: m.transform([["a", "b"], []]),
                         lambda: m.posterior_doc_topic(n_samples=3), lambda: m._recompute_eta_cov(), repr]:
                try:
                    call() if call is not repr else repr(m)
                except (ValueError, RuntimeError, PanicException):  # a non-finite Sigma cannot be inverted
                    pass
            ok += 1
        print(ok + refused)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and r.stdout.strip() == "150", (r.returncode, r.stdout, r.stderr[-2000:])
