import math
import os
import struct
import warnings

import numpy as np
import pytest

import _morvel
from _morvel import STS, Corpus, _sts_poisson_lasso
from synth import corpus_file
from synth import TINY_DOCS

DOCS = TINY_DOCS
SEEDS = [1.0, -1.0, 1.0, -1.0, 1.0, -1.0]


def fitted(**kw):
    kw.setdefault("iters", 5)
    kw.setdefault("progress", False)
    return STS(2, seed=5).fit(DOCS, SEEDS, **kw)


def planted(num_docs=240, length=40, seed=0):
    """Documents drawn from the model's story: three topics with their own words, and in each topic a
    few words that a positive document uses and a few that a negative one uses."""
    rng = np.random.default_rng(seed)
    docs, seeds = [], []
    for _ in range(num_docs):
        s = 1.0 if rng.random() < 0.5 else -1.0
        theta = rng.dirichlet([0.3] * 3)
        doc = []
        for _ in range(length):
            t = rng.choice(3, p=theta)
            if rng.random() < 0.6:
                doc.append(f"t{t}_{rng.integers(8)}")
            else:
                doc.append(f"t{t}_{'pos' if s > 0 else 'neg'}{rng.integers(3)}")
        docs.append(doc)
        seeds.append(s)
    return docs, seeds


# ---- construction


@pytest.mark.parametrize("args, kw, message", [
    ((0,), {}, "num_topics must be >= 1, got 0"),
    ((-3,), {}, "num_topics must be >= 1, got -3"),
    ((1,), {}, "num_topics must be >= 2"),
    ((2,), {"init": "Random"}, "init must be 'spectral' or 'random'"),
])
def test_constructor_errors(args, kw, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        STS(*args, **kw)


def test_unfitted_object():
    m = STS(3, seed=4, init="random")
    assert (m.seed, m.num_topics, m.settings) == (4, 3, {"num_topics": 3, "seed": 4, "init": "random"})
    assert m.initialization is None
    with pytest.raises(RuntimeError, match="not fitted"):
        m.topic_names
    m.topic_names = ["a", "b", "c"]
    for name in ("bound", "sentiment", "eta_mean", "prevalence_effects"):
        with pytest.raises(RuntimeError, match="not fitted"):
            getattr(m, name)
    with pytest.raises(RuntimeError, match="not fitted"):
        m.topic_word_at(0.5)
    m.fit(DOCS, SEEDS, iters=2, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]


# ---- fit arguments, in their order


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("data, kw, message", [
    # tolerance first, then both covariates, then the estimator, then the profile: all before the data
    (42, {"convergence_tol": -1e-9, "kappa_estimation": "Lasso"}, r"convergence_tol must be finite and >= 0 \(got -0.000000001\)"),
    (42, {"em_tol": float("nan")}, r"convergence_tol must be finite and >= 0 \(got NaN\)"),
    (42, {"prevalence": [[1]] * 6, "covariates": [[1]] * 6, "kappa_estimation": "x"},
     "STS.fit: pass either prevalence= or covariates=, not both"),
    (42, {"kappa_estimation": "Lasso", "reference": "bad"},
     r'kappa_estimation must be "ridge", "lasso", or "adjusted", got "Lasso"'),
    (42, {"reference": "paper", "kappa_estimation": "ridge"},
     r'reference="paper" uses the "lasso" estimator; remove kappa_estimation="ridge" or set it to "lasso"'),
    (42, {"reference": "cran", "kappa_estimation": "lasso"},
     r'reference="cran" uses the "adjusted" estimator; remove kappa_estimation="lasso" or set it to "adjusted"'),
    (42, {"reference": "R"}, r'reference must be "none", "paper", or "cran", got "R"'),
    # a ridge penalty that is not a number makes every word deviation NaN
    (42, {"kappa_estimation": "ridge", "kappa_ridge": math.nan}, r"kappa_ridge must be finite \(got NaN\)"),
    (42, {"kappa_estimation": "ridge", "kappa_ridge": -math.inf}, r"kappa_ridge must be finite \(got -inf\)"),
    (42, {}, "fit\\(\\) expects a Corpus or a list of token lists"),
    (DOCS, {"sentiment_seed": SEEDS[:-1]}, "sentiment_seed has 5 values but corpus has 6 documents"),
    (DOCS, {"sentiment_seed": SEEDS[:2] + [math.nan] + SEEDS[3:]},
     r"sentiment_seed contains non-finite values \(NaN or inf\) at index 2"),
    (DOCS, {"sentiment_seed": [math.inf] + SEEDS[1:]},
     r"sentiment_seed contains non-finite values \(NaN or inf\) at index 0"),
    (DOCS, {"prevalence": [[1.0]] * 5}, "prevalence has 5 rows but corpus has 6 documents"),
    (DOCS, {"covariates": [[1.0, 2.0]] * 2 + [[1.0, math.nan]] + [[1.0, 2.0]] * 3},
     r"prevalence contains non-finite values \(NaN or inf\) at row 2, col 1"),
    (DOCS, {"prevalence": [[1.0, 2.0]] * 5 + [[1.0]]}, "all prevalence rows must have the same length"),
    (DOCS, {"prevalence": [[1.0, 2.0]] * 6, "prevalence_names": ["a"]},
     "prevalence_names length must match the number of covariate columns"),
])
def test_fit_errors_in_order(data, kw, message):
    kw.setdefault("sentiment_seed", SEEDS)
    seeds = kw.pop("sentiment_seed")
    m = STS(2)
    with pytest.raises(ValueError, match=f"^{message}$"):
        m.fit(data, seeds, progress=False, **kw)
    with pytest.raises(RuntimeError, match="not fitted"):
        m.topic_word


def test_kappa_ridge_is_read_only_by_the_ridge_estimator():
    # the lasso never reads the penalty; a negative one is floored like zero
    assert np.array_equal(fitted(kappa_ridge=math.nan).topic_word, fitted().topic_word)
    ridge = fitted(kappa_estimation="ridge", kappa_ridge=-1.0)
    assert np.array_equal(ridge.topic_word, fitted(kappa_estimation="ridge", kappa_ridge=0.0).topic_word)


def test_empty_corpus_and_bad_progress(tmp_path):
    with pytest.raises(ValueError, match="^corpus has no words after tokenization"):
        STS(2).fit([], [])
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        STS(2).fit(corpus_file(tmp_path / "c.bin", ["a"], []), [])
    with pytest.raises(TypeError, match="^progress must be callable, a bool, or None, got int$"):
        STS(2).fit(DOCS, SEEDS, progress=3)


@pytest.mark.parametrize("kw", [
    {}, {"reference": "paper"}, {"reference": "paper", "kappa_estimation": "lasso"}, {"reference": "cran"},
    {"reference": "cran", "kappa_estimation": "adjusted"}, {"kappa_estimation": "adjusted"},
    {"kappa_estimation": "ridge", "kappa_ridge": 0.5},
])
def test_estimator_and_profile_table(kw):
    m = fitted(**kw)
    assert np.all(np.isfinite(m.eta_mean)) and np.allclose(m.topic_word.sum(axis=1), 1.0)


def test_profiles_pick_their_estimator():
    # "paper" is the default lasso; "cran" is "adjusted" with damping, so it differs from plain "adjusted".
    same = lambda a, b: np.array_equal(a.eta_mean, b.eta_mean) and np.array_equal(a.topic_word, b.topic_word)
    assert same(fitted(reference="paper"), fitted())
    assert not same(fitted(reference="cran"), fitted(kappa_estimation="adjusted"))
    assert not same(fitted(kappa_estimation="ridge"), fitted())


def test_em_tol_is_deprecated():
    with pytest.warns(DeprecationWarning, match=r"^STS.fit\(em_tol=\) is deprecated; use convergence_tol= instead$"):
        m = fitted(em_tol=0.5, iters=10)
    assert m.converged and len(m.bound_history) == 2
    with pytest.warns(DeprecationWarning):
        explicit = fitted(em_tol=0.5, convergence_tol=1e-5, iters=10)
    assert explicit.converged  # an explicit default counts as unset
    with pytest.warns(DeprecationWarning):
        wins = fitted(em_tol=0.5, convergence_tol=0.0, iters=4)
    assert not wins.converged and len(wins.bound_history) == 4


def test_covariates_give_effects_and_names():
    x = [float(i % 2) for i in range(6)]
    m = fitted(prevalence=x)
    assert m.feature_names == ["(Intercept)", "x1"]
    assert m.prevalence_effects.shape == (2, 1) and m.sentiment_effects.shape == (2, 2)
    named = fitted(covariates=[[v, 2 * v] for v in x], prevalence_names=["a", "b"])
    assert named.feature_names == ["(Intercept)", "a", "b"] and named.sentiment_effects.shape == (3, 2)
    plain = fitted(prevalence_names=["ignored"])
    assert plain.feature_names == []
    for name in ("prevalence_effects", "sentiment_effects"):
        with pytest.raises(RuntimeError, match="^model was fit without a prevalence design$"):
            getattr(plain, name)


# ---- the loop


def test_zero_iterations():
    m = fitted(iters=0)
    assert m.bound_history == [] and m.fit_history == [] and math.isnan(m.bound) and not m.converged
    start = np.array(SEEDS) - np.mean(SEEDS)
    assert np.array_equal(m.sentiment, np.column_stack([start, start]))
    assert np.all(m.eta_cov == 0)
    assert np.allclose(m.doc_topic, 0.5)


def test_progress_reports_and_the_closing_report():
    seen = []
    m = fitted(iters=4, convergence_tol=0.0, progress=lambda *a: seen.append(a))
    assert [(i, t) for i, t, _ in seen] == [(1, 4), (2, 4), (3, 4), (4, 4)]
    assert [p["ll"] for *_, p in seen] == m.bound_history
    assert m.fit_history == [(i + 1, b) for i, b in enumerate(m.bound_history)] and m.bound == m.bound_history[-1]
    seen.clear()
    m = fitted(iters=50, convergence_tol=0.5, progress=lambda *a: seen.append(a))
    assert m.converged and m.early_stopped
    assert [(i, t) for i, t, _ in seen] == [(1, 50), (2, 2)]


def test_interrupted_fit_keeps_the_model():
    m = fitted()
    before = m.eta_mean

    def stop(it, total, payload):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS, [0.0] * 6, iters=5, progress=stop)
    assert np.array_equal(m.eta_mean, before)
    fresh = STS(2)
    with pytest.raises(KeyboardInterrupt):
        fresh.fit(DOCS, SEEDS, progress=stop)
    with pytest.raises(RuntimeError, match="not fitted"):
        fresh.eta_mean


def test_planted_topics_and_sentiment_directions_are_recovered():
    docs, seeds = planted()
    m = STS(3, seed=2).fit(docs, seeds, iters=15, progress=False)
    vocab = m.vocabulary
    owners = set()
    for k in range(3):
        top = [vocab[i] for i in np.argsort(-m.topic_word[k])[:6]]
        prefix = {w.split("_")[0] for w in top}
        assert len(prefix) == 1, top
        owners |= prefix
        t = prefix.pop()
        pos = [vocab.index(f"{t}_pos{i}") for i in range(3)]
        neg = [vocab.index(f"{t}_neg{i}") for i in range(3)]
        up, down = m.topic_word_at(1.0)[k], m.topic_word_at(-1.0)[k]
        assert up[pos].sum() > 2 * up[neg].sum() and down[neg].sum() > 2 * down[pos].sum()
    assert owners == {"t0", "t1", "t2"}
    assert np.corrcoef(m.sentiment.mean(axis=1), seeds)[0, 1] > 0.9


# ---- results


def test_results_table():
    m = fitted(prevalence=[float(i) for i in range(6)])
    D, K, V, n = 6, 2, 7, 3
    shapes = {"topic_word": (K, V), "doc_topic": (D, K), "sentiment": (D, K), "eta_mean": (D, n),
              "eta_cov": (D, n, n), "prevalence_effects": (2, K - 1), "sentiment_effects": (2, K)}
    for name, shape in shapes.items():
        a = getattr(m, name)
        assert a.shape == shape, name
        assert a.dtype == (np.float32 if name == "eta_cov" else np.float64)
    assert np.array_equal(m.sentiment, m.eta_mean[:, K - 1:])
    assert np.array_equal(m.topic_word_at(0.0), m.topic_word)
    for level in (-3.0, 0.5, 4.0):
        assert np.allclose(m.topic_word_at(level).sum(axis=1), 1.0)
    assert np.all(np.isnan(m.topic_word_at(float("nan"))))
    assert m.initialization in ("spectral", "random-fallback")
    assert m.vocabulary == sorted(m.vocabulary, key=m.vocabulary.index) and len(m.doc_names) == D
    assert len(m.top_words(0)) == K and m.top_words(0)[0] == []
    assert len(m.top_words(100, topic=1)) == V
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(3, topic=K)
    with pytest.raises(ValueError, match=r"^expected 2 topic names, got 1$"):
        m.topic_names = ["x"]
    assert m.topic_names == ["topic_0", "topic_1"]
    assert m.coherence(3).shape == (K,)


def test_transform():
    m = fitted()
    assert m.transform([]).shape == (0, 0)
    out = m.transform([["zzz", "qqq"], ["APPLE", "fig"], []])
    assert out.shape == (3, 2)
    assert np.array_equal(out[0], [0.5, 0.5]) and np.array_equal(out[2], [0.5, 0.5])
    assert np.isclose(out[1].sum(), 1.0)
    assert np.array_equal(out[1], m.transform([["apple", "fig"]])[0])
    with pytest.raises(ValueError, match=r"^transform\(\) expects a Corpus or a list of token lists$"):
        m.transform(5)


def test_covariances_recomputed_on_demand():
    kept = fitted(iters=4, convergence_tol=0.0)
    dropped = fitted(iters=4, convergence_tol=0.0, keep_eta_cov=False)
    message = ("^model was fit with keep_eta_cov=False; refit with keep_eta_cov=True, or use _recompute_eta_cov "
               "which recomputes it on demand$")
    with pytest.raises(RuntimeError, match=message):
        dropped.eta_cov
    again = dropped._recompute_eta_cov()
    assert again.dtype == np.float32 and again.shape == (6, 3, 3)
    assert np.array_equal(again, kept.eta_cov)  # the last E-step's Sigma and kappa
    with pytest.raises(RuntimeError, match=message):
        dropped.eta_cov
    # After a refit that keeps them, the recomputation runs under the final Sigma and kappa: the same as
    # the last E-step's when the tolerance ended the fit (no M-step after it), one M-step later otherwise.
    dropped.fit(DOCS, SEEDS, iters=50, convergence_tol=0.5, progress=False)
    assert dropped.converged and np.array_equal(dropped._recompute_eta_cov(), dropped.eta_cov)
    assert not np.array_equal(kept._recompute_eta_cov(), kept.eta_cov)


# ---- files


def test_save_load_bit_for_bit(tmp_path):
    for m in (fitted(prevalence=[float(i) for i in range(6)]), fitted(keep_eta_cov=False, iters=0)):
        m.topic_names = ["a", "b"]
        path = tmp_path / "m.morvel"
        m.save(str(path))
        back = STS.load(str(path))
        for name in ("topic_word", "doc_topic", "sentiment", "eta_mean", "bound_history", "topic_names",
                     "feature_names", "converged", "initialization", "settings", "vocabulary"):
            a, b = getattr(m, name), getattr(back, name)
            assert np.array_equal(a, b) if isinstance(a, np.ndarray) else a == b or (a != a and b != b), name
        assert math.isnan(back.bound) == math.isnan(m.bound)
        assert np.array_equal(back.topic_word_at(0.7), m.topic_word_at(0.7))
        assert np.array_equal(back.transform(DOCS), m.transform(DOCS))
        if m.feature_names:
            assert np.array_equal(back.eta_cov, m.eta_cov)
            assert np.array_equal(back.sentiment_effects, m.sentiment_effects)
        else:
            with pytest.raises(RuntimeError, match="keep_eta_cov=False"):
                back.eta_cov
        again = tmp_path / "again.morvel"
        back.save(str(again))
        assert again.read_bytes() == path.read_bytes()


def test_truncated_foreign_and_crafted_files_refused(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    cases = {
        "cut": (data[:-3], "^not a valid morvel model file: "),
        "foreign": (data[:7] + bytes([5]) + data[8:], "^file was saved by model CTM but you are trying to load it as STS$"),
        "magic": (b"MORVAL" + data[6:], "^not a morvel model file"),
        # K = 3 against arrays of two topics
        "crafted K": (data[:8] + struct.pack("<Q", 3) + data[16:], "^not a valid morvel model file: "),
        "K = 1": (data[:8] + struct.pack("<Q", 1) + data[16:], "^not a valid morvel model file: "),
    }
    for name, (raw, message) in cases.items():
        p = tmp_path / f"{name}.morvel"
        p.write_bytes(raw)
        with pytest.raises(ValueError, match=message):
            STS.load(str(p))


def test_loaded_model_recomputes_under_its_final_parameters(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    back = STS.load(str(path))
    assert np.array_equal(back._recompute_eta_cov(), m._recompute_eta_cov())


# ---- the module function


def test_poisson_lasso_function():
    x = [[1.0, 0.0], [1.0, 1.0], [1.0, 2.0], [1.0, 3.0]]
    off = [0.0, 0.0, 0.0, 0.0]
    y = [1.0, 3.0, 8.0, 20.0]
    b = _sts_poisson_lasso(x, y, off)
    assert b.dtype == np.float64 and b.shape == (2,)
    assert b[1] > 0.5
    assert np.array_equal(_sts_poisson_lasso(x, y, off, 250, 0.001), b)
    assert np.array_equal(_sts_poisson_lasso(x=x, y=y, offset=off, nlambda=0), [0.0, 0.0])
    assert np.array_equal(_sts_poisson_lasso(x, np.exp(off), off), [0.0, 0.0])
    assert _sts_poisson_lasso([], [], []).shape == (0,)
    with pytest.raises(ValueError, match="^x, y, and offset must have the same number of rows$"):
        _sts_poisson_lasso([[1.0, 2.0], [1.0]], y[:1], off[:2])
    with pytest.raises(ValueError, match="^all rows of x must have equal length$"):
        _sts_poisson_lasso([[1.0, 2.0], [1.0]], y[:2], off[:2])
    with pytest.raises(TypeError, match="^argument 'x': "):
        _sts_poisson_lasso(["ab"], [1.0], [0.0])
    with pytest.raises(OverflowError):
        _sts_poisson_lasso(x, y, off, -1)
    assert _morvel._sts_poisson_lasso.__text_signature__ == "(x, y, offset, nlambda=250, lambda_min_ratio=0.001)"


# ---- machine independence

DETERMINISM_SCRIPT = """
import hashlib, sys
sys.path.insert(0, {tests!r})
from _morvel import STS
from test_sts import planted
docs, seeds = planted(num_docs=300, seed=3)
m = STS(4, seed=11, init="random").fit(docs, seeds, iters=4, convergence_tol=0.0, progress=False)
h = hashlib.sha256()
for a in (m.topic_word, m.doc_topic, m.eta_mean, m.eta_cov, m.transform(docs[:50]), m._recompute_eta_cov()):
    h.update(a.tobytes())
h.update(repr(m.bound_history).encode())
print(h.hexdigest())
"""


def test_same_bits_on_one_and_four_cpus(outputs_on_1_and_4_cpus):
    outputs = outputs_on_1_and_4_cpus(DETERMINISM_SCRIPT.format(tests=os.path.dirname(__file__)))
    assert len(outputs) == 1, outputs
