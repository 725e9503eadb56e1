"""Non-finite numbers across classes: fits and transforms whose results overflow raise ValueError
naming what to change and keep the object as it was; settings that can only be finite refuse NaN
and infinities in the constructor and in a loaded file."""
import math
import re
import warnings

import numpy as np
import pytest

import _morvel
from patch_settings import save_with_setting
from synth import TINY_DOCS, TINY_VOCAB

DOCS = TINY_DOCS
TIMES = [0, 0, 1, 1, 2, 2]
DOC_EMB = np.array([[1.0, 0.2, 0.1], [0.2, 1.0, 0.3], [0.4, 0.1, 1.0], [0.1, 0.3, 0.9], [0.8, 0.6, 0.2],
                    [0.3, 0.9, 0.4]])
VOCAB = TINY_VOCAB
WORD_EMB = np.array([[1.0, 0.0], [0.9, 0.2], [1.1, -0.1], [-1.0, 0.1], [-0.9, -0.2], [-1.1, 0.0], [0.0, 1.0]])
SEEDS = {"fruit": ["apple", "fig"]}
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"


def fastopic(**kw):
    return _morvel.FASTopic(2, **kw)


def fit_fastopic(m, emb=DOC_EMB):
    return m.fit(DOCS, emb, iters=20)


def fit_gnmf(m):
    return m.fit(DOCS, iters=10)


def fit_dtm(m):
    return m.fit(DOCS, TIMES, iters=3)


def fit_glda(m, emb=WORD_EMB):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the mode-collapse advice of a tiny fit
        return m.fit(DOCS, emb, VOCAB, iters=5)


def results(m):
    """What a fit stores, by class."""
    if isinstance(m, _morvel.DTM):
        return [m.doc_topic, m.bound] + [m.topic_word(t) for t in range(m.num_times)]
    extra = {"FASTopic": ("loss_history", "topic_embeddings"), "GuidedNMF": ("error_history", "factor_b"),
             "GaussianLDA": ("topic_means", "fit_history")}[type(m).__name__]
    return [m.topic_word, m.doc_topic] + [getattr(m, name) for name in extra]


def assert_same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert np.array_equal(np.asarray(x), np.asarray(y))


# (class, build with one setting, fit, the setting, a distinctive good value and its copies in a
# saved file, the extreme value, message fragment).
EXTREME_SETTINGS = [
    ("FASTopic", fastopic, fit_fastopic, "lr", 0.00213, 1, 1e300,
     "FASTopic fit diverged: the training loss is not finite (lr or dt_alpha too large"),
    ("FASTopic", fastopic, fit_fastopic, "dt_alpha", 3.125, 1, 1e300,
     "FASTopic fit diverged: the training loss is not finite (lr or dt_alpha too large"),
    ("FASTopic", fastopic, fit_fastopic, "theta_temp", 1.0625, 1, 5e-324,
     "FASTopic fit diverged: doc_topic is not finite (theta_temp too small?)"),
    ("GuidedNMF", lambda **kw: _morvel.GuidedNMF(2, SEEDS, **kw), fit_gnmf, "seed_weight", 1.0625, 1, 1e300,
     "GuidedNMF fit diverged: error_history is not finite (seed_weight or guidance too large?)"),
    ("DTM", lambda **kw: _morvel.DTM(2, **kw), fit_dtm, "chain_variance", 0.00513, 1, 1e300,
     "DTM fit diverged: bound is not finite (chain_variance too large?)"),
    ("GaussianLDA", lambda **kw: _morvel.GaussianLDA(2, **kw), fit_glda, "kappa", 0.1125, 2, 1e-300,
     "GaussianLDA fit diverged: a word log-density is not finite (kappa too small, or word_embeddings too "
     "large?)"),
]


@pytest.mark.parametrize("name, build, fit, setting, good, copies, bad, message", EXTREME_SETTINGS,
                         ids=[f"{r[0]}-{r[3]}" for r in EXTREME_SETTINGS])
def test_a_fit_that_overflows_raises_and_keeps_the_object(tmp_path, name, build, fit, setting, good, copies, bad,
                                                          message):
    fresh = build(**{setting: bad})
    with pytest.raises(ValueError, match=re.escape(message)):
        fit(fresh)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        fresh.doc_topic
    # A fitted object given the extreme setting through its file: the failed refit keeps the old fit.
    path = tmp_path / "m.morvel"
    save_with_setting(path, fit(build(**{setting: good})), good, bad, copies)
    loaded = type(fresh).load(str(path))
    assert loaded.settings[setting] == bad
    before = results(loaded)
    with pytest.raises(ValueError, match=re.escape(message)):
        fit(loaded)
    assert_same(results(loaded), before)


# (class, fitted model, the call with an extreme input, message fragment)
EXTREME_INPUTS = [
    ("FASTopic-fit", lambda: fit_fastopic(fastopic()), lambda m: fit_fastopic(m, DOC_EMB * 1e160),
     "FASTopic fit diverged: the training loss is not finite"),
    ("GaussianLDA-fit", lambda: fit_glda(_morvel.GaussianLDA(2)), lambda m: fit_glda(m, WORD_EMB * 1e308),
     "GaussianLDA fit diverged: a word log-density is not finite"),
    ("FASTopic-transform", lambda: fit_fastopic(fastopic()), lambda m: m.transform(doc_embeddings=DOC_EMB * 1e200),
     r"FASTopic.transform: the topic proportions are not finite \(doc_embeddings too large, or theta_temp too "
     r"small\?\)"),
]


@pytest.mark.parametrize("fitted, call, message", [r[1:] for r in EXTREME_INPUTS], ids=[r[0] for r in EXTREME_INPUTS])
def test_an_input_that_overflows_raises_and_keeps_the_object(fitted, call, message):
    m = fitted()
    before = results(m)
    with pytest.raises(ValueError, match=message):
        call(m)
    assert_same(results(m), before)


def test_fastopic_transform_with_a_vanishing_temperature_raises(tmp_path):
    # theta_temp 5e-324 cannot fit, so a fitted model gets it through its file.
    path = tmp_path / "m.morvel"
    save_with_setting(path, fit_fastopic(fastopic(theta_temp=1.0625)), 1.0625, 5e-324)
    m = _morvel.FASTopic.load(str(path))
    with pytest.raises(ValueError, match=r"^FASTopic\.transform: the topic proportions are not finite"):
        m.transform(doc_embeddings=DOC_EMB)


def test_a_good_fit_passes_the_checks():
    # The documented NaN of topic_covariances (a divisor that is not positive) is no divergence.
    m = fit_glda(_morvel.GaussianLDA(3, nu=0.5))
    assert np.isnan(m.topic_covariances).any()
    assert np.isfinite(m.topic_word).all()


# (class, constructor, fit, setting, a distinctive good value, its copies in a saved file)
FINITE_SETTINGS = [
    ("FactorialLDA", lambda **kw: _morvel.FactorialLDA([2, 2], **kw), lambda m: m.fit(DOCS, iters=3, samples=1),
     "delta0", 0.123, 1),
    ("FactorialLDA", lambda **kw: _morvel.FactorialLDA([2, 2], **kw), lambda m: m.fit(DOCS, iters=3, samples=1),
     "delta1", 0.123, 1),
]
NON_FINITE = [(*row, value) for row in FINITE_SETTINGS for value in (math.nan, math.inf, -math.inf)]


@pytest.mark.parametrize("name, build, fit, setting, good, copies, value", NON_FINITE,
                         ids=[f"{r[0]}-{r[3]}-{r[6]}" for r in NON_FINITE])
def test_a_non_finite_setting_is_refused_by_the_constructor_and_at_load(tmp_path, name, build, fit, setting, good,
                                                                        copies, value):
    with pytest.raises(ValueError, match=setting):
        build(**{setting: value})
    path = tmp_path / "m.morvel"
    save_with_setting(path, fit(build(**{setting: good})), good, value, copies)
    with pytest.raises(ValueError, match=setting):
        type(build()).load(str(path))
