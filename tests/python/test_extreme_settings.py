"""Fits at extreme settings or on extreme inputs whose results would hold NaN or infinities refuse
with a ValueError naming what to change, and leave the object as it was."""

import re

import numpy as np
import pytest

import _morvel
from test_conformance import (CLASSES, DOCS, ETM_EMB, ETM_VOCAB, KEY_DOCS, KEY_VOCAB, KEY_WORDS, RTM_LINKS)

SEEDS = {"fruit": ["apple", "fig"]}


def snapshot(m):
    """Every numeric result a fitted object reads out, or None when it is not fitted."""
    out = {}
    for name in ("topic_word", "doc_topic", "fit_history", "bound_history", "topic_vectors", "omega_word"):
        try:
            out[name] = np.asarray(getattr(m, name), dtype=float)
        except RuntimeError:
            return None
        except AttributeError:
            pass
    return out


# (class, constructor keywords, a fit that succeeds on that object or None, the fit that must
# refuse, a fragment of its message)
CASES = [
    ("LDA", dict(num_topics=2, alpha_sum=5e-324), None, lambda m: m.fit(DOCS, iters=20), "raise alpha_sum"),
    ("LDA", dict(num_topics=2, alpha_sum=5e-324, sampler="lightlda"), None, lambda m: m.fit(DOCS, iters=20),
     "raise alpha_sum"),
    ("OnlineLDA", dict(num_topics=2, alpha_sum=5e-324), None, lambda m: m.fit(DOCS, iters=5), "raise alpha_sum"),
    ("PA", dict(num_super=2, num_sub=3, alpha=5e-324), lambda m: m.fit(DOCS, iters=20, check_every=0),
     lambda m: m.fit(DOCS, iters=20), "raise alpha or beta"),
    ("PA", dict(num_super=2, num_sub=3, beta=5e-324), lambda m: m.fit(DOCS, iters=20, check_every=0),
     lambda m: m.fit(DOCS, iters=20), "raise alpha or beta"),
    ("RTM", dict(num_topics=2, alpha=5e-324), None, lambda m: m.fit(DOCS, RTM_LINKS, iters=5), "raise alpha"),
    ("KeyATM", dict(keywords=SEEDS, num_topics=2, estimate_alpha=False, alpha=1e-300), None,
     lambda m: m.fit(DOCS, iters=20), "raise alpha, beta or beta_keyword"),
    ("KeyATM", dict(keywords=SEEDS, num_topics=2, estimate_alpha=False, beta_keyword=5e-324), None,
     lambda m: m.fit(DOCS, iters=20), "raise alpha, beta or beta_keyword"),
    ("ProdLDA", dict(num_topics=2, hidden_size=8, batch_size=4, prior="dirichlet", alpha=5e-324),
     lambda m: m.fit(DOCS[:1], iters=2), lambda m: m.fit(DOCS, iters=2), "bound_history is not finite (raise alpha"),
    ("CombinedTM", dict(num_topics=2, hidden_size=8, batch_size=4, prior="dirichlet", alpha=5e-324),
     lambda m: m.fit(DOCS[:1], KEY_DOCS[:1], iters=2), lambda m: m.fit(DOCS, KEY_DOCS, iters=2),
     "bound_history is not finite (raise alpha"),
    ("ZeroShotTM", dict(num_topics=2, hidden_size=8, batch_size=4, prior="dirichlet", alpha=5e-324),
     lambda m: m.fit(DOCS[:1], KEY_DOCS[:1], iters=2), lambda m: m.fit(DOCS, KEY_DOCS, iters=2),
     "bound_history is not finite (raise alpha"),
    ("ETM", dict(num_topics=2), lambda m: m.fit(DOCS, ETM_EMB, ETM_VOCAB, iters=3),
     lambda m: m.fit(DOCS, np.asarray(ETM_EMB) * 1e308, ETM_VOCAB, iters=3), "scale word_embeddings down"),
    ("FactorialLDA", dict(factor_sizes=[2, 2], weight_burnin=2, step_omega_bias=-1e300),
     lambda m: m.fit(DOCS, iters=2, samples=1), lambda m: m.fit(DOCS, iters=8, samples=3), "step_omega_bias"),
    ("FactorialLDA", dict(factor_sizes=[2, 2], weight_burnin=2, word_priors=False, step_omega=-1e300),
     lambda m: m.fit(DOCS, iters=2, samples=1), lambda m: m.fit(DOCS, iters=8, samples=3), "step_omega"),
    ("KeyNMF", dict(num_topics=2, metric="dot"),
     lambda m: m.fit(DOCS, KEY_DOCS, word_embeddings=KEY_WORDS, vocabulary=KEY_VOCAB, iters=20),
     lambda m: m.fit(DOCS, KEY_DOCS, word_embeddings=KEY_WORDS * 1e308, vocabulary=KEY_VOCAB, iters=20),
     "scale doc_embeddings and word_embeddings down"),
    ("Top2Vec", dict(n_components=0, clusterer="kmeans", num_clusters=2),
     lambda m: m.fit(DOCS, KEY_DOCS), lambda m: m.fit(DOCS, KEY_DOCS * 1e308), "scale doc_embeddings down"),
]


def case_id(case):
    name, kwargs = case[0], case[1]
    return "-".join([name] + [f"{k}={v}" for k, v in kwargs.items() if k not in ("num_topics", "keywords")])


@pytest.mark.parametrize("name, kwargs, fit_ok, fit_bad, fragment", CASES, ids=[case_id(c) for c in CASES])
def test_non_finite_result_refused_and_object_kept(name, kwargs, fit_ok, fit_bad, fragment):
    m = getattr(_morvel, name)(**kwargs, seed=5)
    if fit_ok:
        fit_ok(m)
    before = snapshot(m)
    assert fit_ok is None or before is not None
    with pytest.raises(ValueError, match=rf"^{name} fit \w+: .*{re.escape(fragment)}"):
        fit_bad(m)
    after = snapshot(m)
    if before is None:
        assert after is None
    else:
        assert before.keys() == after.keys()
        for key in before:
            assert np.array_equal(before[key], after[key], equal_nan=True), key


# Figures NaN by design ("not computed") say so where they are described.
@pytest.mark.parametrize("name, attr", [
    ("CTM", "bound"), ("STM", "bound"), ("ProdLDA", "bound_history"), ("CombinedTM", "bound_history"),
    ("ThreadTM", "kappa_ci"), ("ThreadTM", "sigma2"), ("ThreadTM", "p0"), ("ThreadTM", "blend_alpha"),
    ("ThreadTM", "blend_anchor_se"),
])
def test_not_computed_nan_is_documented(name, attr):
    assert "NaN" in getattr(getattr(_morvel, name), attr).__doc__
