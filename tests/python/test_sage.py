import math
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

from _morvel import SAGE, Corpus
from ctrl_c import ctrl_c_during

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["e", "a"], ["a", "a", "e", "f", "g"], ["g", "f", "e"], ["c", "d"]]
GROUPS = ["x", "y", "x", "y", "x", "y"]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
KAPPA_WARNING = (
    "SAGE: a κ (content-deviation) optimization step returned a non-finite result and was skipped; the affected "
    "topics keep their previous content deviations. Check for empty topic-group cells or use a less extreme "
    "prior_variance."
)


def fitted(**kw):
    kw.setdefault("iters", 30)
    kw.setdefault("progress", False)
    return SAGE(3, seed=5, burn_in=5, optimize_interval=10, lbfgs_iters=5).fit(DOCS, GROUPS, **kw)


def planted(seed, docs=300, length=50, words=30):
    """Documents drawn from the model: topic 0 favours w0-w4, topic 1 w5-w9; group "right" favours w20-w22
    in every topic and w27 in topic 1 only."""
    rng = np.random.default_rng(seed)
    kt = np.zeros((2, words))
    kt[0, 0:5] = kt[1, 5:10] = 3
    kg = np.zeros((2, words))
    kg[1, 20:23] = 3
    ki = np.zeros((4, words))
    ki[1 * 2 + 1, 27] = 3
    out, groups = [], []
    for d in range(docs):
        g = d % 2
        theta = rng.dirichlet([0.3, 0.3])
        cells = [np.exp(kt[k] + kg[g] + ki[k * 2 + g]) for k in range(2)]
        doc = []
        for _ in range(length):
            p = cells[rng.choice(2, p=theta)]
            doc.append(f"w{rng.choice(words, p=p / p.sum())}")
        out.append(doc)
        groups.append(["left", "right"][g])
    return out, groups


# ---- construction


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        # In check order: num_topics (during its conversion), conversions, prior, prior_variance, alpha, lbfgs_iters.
        (dict(num_topics=0, alpha="x"), ValueError, "num_topics must be >= 1, got 0"),
        (dict(num_topics=-3, seed=-1), ValueError, "num_topics must be >= 1, got -3"),
        (dict(num_topics=2.0), TypeError, "argument 'num_topics': "),
        (dict(num_topics=2, alpha="x", prior="nope"), TypeError, "argument 'alpha': "),
        (dict(num_topics=2, prior=1), TypeError, "argument 'prior': "),
        (dict(num_topics=2, seed=-1, prior="nope"), OverflowError, ""),
        (dict(num_topics=2, lbfgs_iters=1.5), TypeError, "argument 'lbfgs_iters': "),
        (dict(num_topics=2, prior="Laplace", prior_variance=0.0), ValueError,
         "prior must be 'laplace', 'gaussian', or 'jeffreys', got 'Laplace'"),
        (dict(num_topics=2, prior_variance=0.0, alpha=0.0), ValueError, "prior_variance must be > 0"),
        (dict(num_topics=2, prior_variance=float("inf")), ValueError, "prior_variance must be > 0"),
        (dict(num_topics=2, prior_variance=float("nan")), ValueError, "prior_variance must be > 0"),
        (dict(num_topics=2, alpha=-1.0, lbfgs_iters=0), ValueError, "alpha must be > 0 and finite"),
        (dict(num_topics=2, alpha=float("nan")), ValueError, "alpha must be > 0 and finite"),
        (dict(num_topics=2, alpha=float("inf")), ValueError, "alpha must be > 0 and finite"),
        (dict(num_topics=2, lbfgs_iters=0), ValueError, "lbfgs_iters must be >= 1"),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        SAGE(**kwargs)
    assert str(e.value).startswith(message)


def test_settings_prior_names_and_repr():
    m = SAGE(4, prior="ridge", optimize_interval=0, burn_in=0)
    assert m.settings == {"num_topics": 4, "alpha": 0.1, "prior": "gaussian", "prior_variance": 1.0,
                          "optimize_interval": 0, "burn_in": 0, "seed": 13, "lbfgs_iters": 20}
    assert list(m.settings) == ["num_topics", "alpha", "prior", "prior_variance", "optimize_interval", "burn_in",
                                "seed", "lbfgs_iters"]
    for alias, name in [("normal", "gaussian"), ("gaussian", "gaussian"), ("sparse", "laplace"),
                        ("laplace", "laplace"), ("jeffreys", "jeffreys")]:
        assert SAGE(1, prior=alias).prior == name
    assert SAGE(1).prior == "laplace"
    assert repr(m) == "SAGE(num_topics=4, num_groups=0, fitted=false)"
    assert repr(fitted()) == "SAGE(num_topics=3, num_groups=2, fitted=true)"


def test_unfitted_getters():
    m = SAGE(3, seed=9)
    assert m.seed == 9 and m.num_topics == 3 and m.theta_draws is None
    for name in ["topic_word", "topic_word_marginal", "content_kappa", "doc_topic", "alpha", "doc_lengths", "groups",
                 "num_groups", "fit_history", "converged", "early_stopped", "vocabulary", "doc_names", "topic_names"]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    for call in [lambda: m.top_words(), lambda: m.word_contrast(0, 0, 0), lambda: m.transform(DOCS),
                 lambda: m.coherence()]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    # Conversions come before the fitted test.
    with pytest.raises(TypeError, match="^argument 'n': "):
        m.top_words("x")
    with pytest.raises(OverflowError):
        m.word_contrast(-1, 0, 0)


# ---- fit


@pytest.mark.parametrize(
    "data, groups, kwargs, exc, message",
    [
        # In check order: conversions, progress, data, num_samples, convergence_tol, groups, group names.
        (42, 5, dict(iters=-1, progress=5), OverflowError, ""),
        (42, 5, dict(group_names=[1, 2], iters=-1), TypeError, "argument 'group_names': "),
        (42, 5, dict(check_every="x", progress=5), TypeError, "argument 'check_every': "),
        (DOCS, GROUPS, dict(keep_theta_draws=1), TypeError, "argument 'keep_theta_draws': "),
        (42, 5, dict(progress=5), TypeError, "progress must be callable, a bool, or None, got int"),
        (42, 5, dict(num_samples=0), ValueError, "fit() expects a Corpus or a list of token lists"),
        ("text", 5, dict(), ValueError, "fit() expects a Corpus or a list of token lists"),
        ([[], []], [1, 2], dict(), ValueError, "corpus has no words after tokenization (all documents are empty)"),
        (DOCS, 5, dict(num_samples=0, convergence_tol=-1.0), ValueError,
         "num_samples must be >= 1 (it is the number of posterior snapshots averaged into doc_topic; 0 leaves "
         "doc_topic undefined)"),
        (DOCS, 5, dict(convergence_tol=-1.0), ValueError,
         "convergence_tol must be finite and >= 0 (0 disables early stopping)"),
        (DOCS, 5, dict(convergence_tol=float("nan")), ValueError, "convergence_tol must be finite and >= 0"),
        (DOCS, 5, dict(convergence_tol=float("inf")), ValueError, "convergence_tol must be finite and >= 0"),
        (DOCS, 5, dict(), ValueError, "groups must be a list of strings or ints"),
        (DOCS, [1.5] * 6, dict(), ValueError, "groups must be a list of strings or ints"),
        (DOCS, ["x", 1, "x", 1, "x", 1], dict(), ValueError, "groups must be a list of strings or ints"),
        (DOCS, ["x"] * 5, dict(group_names=["x", "x"]), ValueError, "groups has 5 entries but corpus has 6 documents"),
        (DOCS, GROUPS, dict(group_names=["y", 'q"\n', "x", 'q"\n']), ValueError,
         'group_names contains a duplicate: "q\\"\\n"'),
        (DOCS, GROUPS, dict(group_names=["x"]), ValueError, 'group "y" not in group_names'),
        (DOCS, [1, 2, 1, 2, 1, 2], dict(group_names=["1"]), ValueError, 'group "2" not in group_names'),
    ],
)
def test_fit_errors_leave_the_model_unchanged(data, groups, kwargs, exc, message):
    m = fitted()
    before = (m.topic_word.copy(), m.groups, m.fit_history)
    kwargs.setdefault("progress", False)
    with pytest.raises(exc) as e:
        m.fit(data, groups, **kwargs)
    assert str(e.value).startswith(message)
    assert np.array_equal(m.topic_word, before[0]) and m.groups == before[1] and m.fit_history == before[2]


@pytest.mark.parametrize(
    "groups, group_names, want",
    [
        ([1, 2, 10, 1, 2, 10], None, ["1", "10", "2"]),  # integers sort as their decimal strings
        (["b", "a", "B", "é", "a", "b"], None, ["B", "a", "b", "é"]),  # bytes order
        ([1, 2, 10, 1, 2, 10], ["10", "2", "1"], ["10", "2", "1"]),
        (GROUPS, ["y", "nobody", "x"], ["y", "nobody", "x"]),  # a group without documents
    ],
)
def test_group_order(groups, group_names, want):
    m = SAGE(2, burn_in=2, optimize_interval=2).fit(DOCS, groups, group_names=group_names, iters=6, progress=False)
    assert m.groups == want and m.num_groups == len(want)
    assert m.topic_word.shape == (2, len(want), 7)
    assert m.content_kappa["group"].shape == (len(want), 7)


def test_fit_results():
    m = SAGE(3, seed=1, alpha=0.25, burn_in=4, optimize_interval=4, lbfgs_iters=5)
    assert m.fit(DOCS, GROUPS, iters=40, progress=False, convergence_tol=-0.0) is m
    K, G, V, D = 3, 2, 7, 6
    tw = m.topic_word
    assert tw.dtype == np.float64 and tw.shape == (K, G, V) and np.allclose(tw.sum(axis=2), 1)
    assert np.allclose(m.topic_word_marginal, tw.mean(axis=1), rtol=0, atol=1e-15)
    kappa = m.content_kappa
    assert list(kappa) == ["topic", "group", "interaction"]
    assert [a.shape for a in kappa.values()] == [(K, V), (G, V), (K * G, V)]
    # beta is the softmax of the background plus the three deviations, row k * G + g.
    counts = np.array([sum(d.count(w) for d in DOCS) for w in m.vocabulary], dtype=float)
    eta = np.log(counts / counts.sum())[None, None, :] + kappa["topic"][:, None, :] + kappa["group"][None, :, :] \
        + kappa["interaction"].reshape(K, G, V)
    assert np.allclose(tw, np.exp(eta) / np.exp(eta).sum(axis=2, keepdims=True), atol=1e-12)
    assert m.doc_topic.shape == (D, K) and np.allclose(m.doc_topic.sum(axis=1), 1)
    assert m.alpha.dtype == np.float64 and m.alpha.tolist() == [0.25] * 3
    assert m.theta_draws.dtype == np.float32 and m.theta_draws.shape == (25, D, K)  # every sweep from 16 on
    assert m.doc_lengths == [4, 3, 2, 5, 3, 2]
    assert m.doc_names == [f"doc_{i}" for i in range(D)] and m.vocabulary == ["a", "b", "c", "d", "e", "f", "g"]
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert [it for it, _ in m.fit_history] == [10, 20, 30, 40]
    assert all(isinstance(v, float) and v < 0 for _, v in m.fit_history)
    assert m.converged is False and m.early_stopped is False
    c = Corpus.from_documents(DOCS)
    assert np.array_equal(SAGE(3, seed=1).fit(c, GROUPS, iters=3, progress=False).topic_word,
                          SAGE(3, seed=1).fit(DOCS, GROUPS, iters=3, progress=False).topic_word)


@pytest.mark.parametrize("kwargs", [dict(keep_theta_draws=False), dict(num_theta_draws=0)])
def test_no_draws(kwargs):
    m = fitted(**kwargs)
    assert m.theta_draws is None


@pytest.mark.parametrize("num_theta_draws", [2**63, 2**64 - 1])
def test_huge_num_theta_draws_keeps_every_sweep(num_theta_draws):
    # The draw interval is iters // (2 * kept) floored at 1; the product must not wrap to 0.
    with pytest.warns(UserWarning, match="^keep_theta_draws will retain"):
        m = fitted(iters=7, num_theta_draws=num_theta_draws)
    assert m.theta_draws.shape == (7, 6, 3)


def test_skipped_refit_warns_after_the_fit():
    m = SAGE(2, prior="gaussian", prior_variance=1e-310, burn_in=2, optimize_interval=2)
    with pytest.warns(UserWarning) as record:
        m.fit(DOCS, GROUPS, iters=10, progress=False, convergence_tol=1.0, check_every=1)
    assert [str(w.message) for w in record] == [KAPPA_WARNING]
    assert not m.converged and len(m.fit_history) == 10  # discarded re-fits never allow an early stop
    assert np.array_equal(m.content_kappa["topic"], np.zeros((2, 7)))
    before = m.fit_history
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="κ"):
            m.fit(DOCS[:4], GROUPS[:4], iters=3, progress=False)
    assert m.fit_history == before and m.doc_topic.shape == (6, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        SAGE(2, prior="laplace").fit(DOCS, GROUPS, iters=3, progress=False)


def test_refit_schedule_and_early_stop():
    docs, groups = planted(0, docs=40, length=20)
    # Defaults: re-fits after sweeps 250, 300, ...; until the first, every cell has the background
    # distribution and the trace is flat.
    m = SAGE(2, seed=2).fit(docs, groups, iters=300, progress=False)
    lls = [ll for _, ll in m.fit_history]
    assert max(lls[:24]) - min(lls[:24]) < 1e-9 * abs(lls[0])
    assert abs(lls[24] - lls[23]) > 1e-3 * abs(lls[23])  # sweep 250
    # The first possible early stop: two trace points after the first applied re-fit.
    m = SAGE(2, seed=2).fit(docs, groups, iters=1000, progress=False, convergence_tol=1.0)
    assert m.converged and m.early_stopped and m.fit_history[-1][0] == 260 and len(m.fit_history) == 26
    m = SAGE(2, seed=2).fit(docs, groups, iters=100, progress=False, check_every=0, convergence_tol=1.0)
    assert m.fit_history == [] and not m.converged
    # iters 0: no sweep of the main loop, yet the final re-fit estimates the deviations.
    m = SAGE(2, seed=2).fit(docs, groups, iters=0, progress=False)
    assert m.fit_history == [] and m.theta_draws is None and np.abs(m.content_kappa["group"]).max() > 0
    assert np.allclose(m.doc_topic.sum(axis=1), 1)


@pytest.mark.parametrize("prior", ["laplace", "gaussian", "jeffreys"])
def test_planted_group_deviations_recovered(prior):
    docs, groups = planted(3)
    m = SAGE(2, seed=1, burn_in=50, optimize_interval=25, prior=prior).fit(docs, groups, iters=200, progress=False)
    vocab = m.vocabulary
    ids = {w: i for i, w in enumerate(vocab)}
    group = m.content_kappa["group"][m.groups.index("right")]
    assert {vocab[i] for i in np.argsort(-group)[:3]} == {"w20", "w21", "w22"}
    if prior == "jeffreys":
        return  # its weights pin the topic deviations of this small sample near zero
    # Topics are told apart inside each group (the labels may differ between groups: before the
    # first re-fit every cell has the same word distribution).
    tw = m.topic_word
    block = lambda lo: [ids[f"w{i}"] for i in range(lo, lo + 5)]
    for g in range(2):
        first, second = tw[:, g][:, block(0)].sum(axis=1), tw[:, g][:, block(5)].sum(axis=1)
        assert np.argmax(first) != np.argmax(second) and first.max() > 0.4 and second.max() > 0.4
    # The interaction lands on the right-group cell of the topic that carries w5-w9 there.
    right = m.groups.index("right")
    k = int(np.argmax(tw[:, right][:, block(5)].sum(axis=1)))
    assert int(np.argmax(m.content_kappa["interaction"][:, ids["w27"]])) == k * 2 + right


def test_progress_reports():
    seen = []

    def cb(it, total, payload):
        seen.append((it, total, payload))
        raise ValueError("ignored")

    m = SAGE(2, burn_in=3, optimize_interval=3).fit(DOCS, GROUPS, iters=25, progress=cb, progress_interval=10,
                                                      check_every=10)
    assert [(it, t) for it, t, _ in seen] == [(10, 25), (20, 25), (25, 25)]
    assert all(list(p) == ["ll"] for _, _, p in seen)
    tokens = sum(map(len, DOCS))
    for (it, ll), (rit, _, p) in zip(m.fit_history, seen):
        assert it == rit and math.isclose(p["ll"] * tokens, ll, rel_tol=1e-12)


def test_interrupted_fit_keeps_the_previous_model():
    m = fitted()
    before = (m.topic_word.copy(), m.topic_names, m.theta_draws.copy(), m.fit_history, m.groups)
    calls = []

    def cb(it, total, payload):
        calls.append(it)
        if len(calls) == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit([["p", "q"], ["q"]], ["u", "v"], iters=100, progress=cb, progress_interval=10)
    assert calls == [10, 20]
    assert np.array_equal(m.topic_word, before[0]) and m.topic_names == before[1]
    assert np.array_equal(m.theta_draws, before[2]) and m.fit_history == before[3] and m.groups == before[4]


def test_ctrl_c_without_a_callback_stops_the_fit():
    docs, groups = planted(1, docs=60, length=40)
    m = SAGE(4)
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.3):
        m.fit(docs, groups, iters=10**9, progress=False, progress_interval=1)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


def test_model_is_borrowed_during_fit():
    m = SAGE(2)
    errors = []

    def cb(it, total, payload):
        for get in (lambda: m.topic_word, lambda: m.prior, lambda: m.fit(DOCS, GROUPS)):
            try:
                get()
            except RuntimeError as e:
                errors.append(str(e))

    m.fit(DOCS, GROUPS, iters=1, progress=cb, progress_interval=1)
    assert errors == ["Already mutably borrowed", "Already mutably borrowed", "Already borrowed"]


def test_same_seed_same_bits():
    a, b = fitted(), fitted()
    for name in ["topic_word", "doc_topic", "theta_draws", "topic_word_marginal"]:
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes()
    for key in ["topic", "group", "interaction"]:
        assert a.content_kappa[key].tobytes() == b.content_kappa[key].tobytes()
    assert a.fit_history == b.fit_history
    c = SAGE(3, seed=6, burn_in=5, optimize_interval=10, lbfgs_iters=5).fit(DOCS, GROUPS, iters=30, progress=False)
    assert c.doc_topic.tobytes() != a.doc_topic.tobytes()


# ---- results and inspection


def test_topic_names():
    m = SAGE(2)
    m.topic_names = ["a", "b"]  # accepted before a fit, replaced by it
    m.fit(DOCS, GROUPS, iters=3, progress=False)
    assert m.topic_names == ["topic_0", "topic_1"]
    m.topic_names = ["u", "v"]
    assert m.topic_names == ["u", "v"]
    with pytest.raises(ValueError, match=r"^topic_names must have length 2 \(got 1\)$"):
        m.topic_names = ["u"]
    with pytest.raises(TypeError, match="^argument 'names': "):
        m.topic_names = "uv"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names


def test_top_words():
    m = fitted()
    vocab = m.vocabulary
    for k in range(3):
        row = m.topic_word_marginal[k]
        want = [vocab[i] for i in sorted(range(7), key=lambda i: (-row[i], i))[:4]]
        assert m.top_words(4, topic=k) == want
        by_name, by_index = m.top_words(4, topic=k, group="y", weights=True), m.top_words(4, topic=k, group=1,
                                                                                          weights=True)
        assert by_name == by_index
        assert [p for _, p in by_name] == sorted(m.topic_word[k, 1], reverse=True)[:4]
    assert m.top_words(3) == [m.top_words(3, topic=k) for k in range(3)]
    assert len(m.top_words(100, topic=0)) == 7 and m.top_words(0, topic=0) == []
    assert all(isinstance(w, str) for w in m.top_words(2, group="x")[0])


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(topic=3), ValueError, r"^topic 3 out of range \(num_topics=3\)$"),
        (dict(topic=3, group="nope"), ValueError, r"^topic 3 out of range"),
        (dict(topic=0, group=2), ValueError, r"^group index 2 out of range \(num_groups=2\)$"),
        (dict(group=-1), ValueError, r"^group must be a name \(str\) or index \(int\)$"),
        (dict(group=1.0), ValueError, r"^group must be a name \(str\) or index \(int\)$"),
        (dict(group=2**64), ValueError, r"^group must be a name \(str\) or index \(int\)$"),
        (dict(group=["x"]), ValueError, r"^group must be a name \(str\) or index \(int\)$"),
        (dict(topic=1, group='z"'), ValueError, r'^unknown group "z\\""$'),
        (dict(topic=-1), OverflowError, ""),
        (dict(weights=1), TypeError, "^argument 'weights': "),
    ],
)
def test_top_words_errors(kwargs, exc, message):
    with pytest.raises(exc, match=message or None):
        fitted().top_words(3, **kwargs)


def test_word_contrast():
    m = fitted()
    vocab = m.vocabulary
    out = m.word_contrast(1, "x", "y", n=7)
    want = np.log(m.topic_word[1, 0] / m.topic_word[1, 1])
    assert [w for w, _ in out] == [vocab[i] for i in sorted(range(7), key=lambda i: (-want[i], i))]
    assert np.allclose([r for _, r in out], sorted(want, reverse=True), rtol=0, atol=1e-12)
    assert m.word_contrast(1, 0, 1, n=7) == out
    assert m.word_contrast(0, "y", 1) == [(w, 0.0) for w in vocab]  # ties keep word order
    assert m.word_contrast(0, 0, 1, n=0) == [] and len(m.word_contrast(0, 0, 1, n=3)) == 3
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.word_contrast(3, 0, 1)
    with pytest.raises(ValueError, match=r"^unknown group \"q\"$"):
        m.word_contrast(0, 0, "q")
    with pytest.raises(ValueError, match=r"^group index 5 out of range \(num_groups=2\)$"):
        m.word_contrast(0, 5, "q")


def test_transform():
    m = fitted()
    out = m.transform([["a", "b", "zz"], ["A"], []])
    assert out.shape == (3, 3) and np.allclose(out.sum(axis=1), 1)
    assert np.allclose(out[2], 1 / 3) and np.allclose(out[1], out[1])
    assert np.array_equal(out, m.transform([["a", "b", "zz"], ["A"], []]))
    assert np.array_equal(out, m.transform([["a", "b", "zz"], ["A"], []], seed=m.seed))
    assert not np.array_equal(m.transform(DOCS, seed=1), m.transform(DOCS, seed=2))
    assert np.array_equal(m.transform(Corpus.from_documents(DOCS[:2]), seed=3), m.transform(DOCS[:2], seed=3))
    with pytest.warns(DeprecationWarning, match=r"transform\(iterations=\) is deprecated; use iters= instead"):
        a = m.transform(DOCS, iterations=7, seed=1)
    assert np.array_equal(a, m.transform(DOCS, iters=7, seed=1))
    with pytest.raises(ValueError, match="^transform\\(\\) expects a Corpus or a list of token lists$"):
        m.transform(42)
    with pytest.warns(DeprecationWarning):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            SAGE(2).transform(DOCS, iterations=3)


def test_coherence():
    m = fitted()
    c = m.coherence(3)
    assert c.shape == (3,) and c.dtype == np.float64 and np.all(np.isfinite(c))
    for n, text in [(True, "got a bool"), (2.5, "must be a non-negative int."), (["a"], "not the reference texts")]:
        with pytest.raises(TypeError, match="^argument 'n': coherence"):
            m.coherence(n)
        with pytest.raises(TypeError) as e:
            m.coherence(n)
        assert text in str(e.value)


# ---- save and load

# The record: (name, kind) in file order. Kinds: u64, f64, bool, rows (sequence of f64 sequences),
# arr2 / arr3f32 (optional saved arrays), strs, corpus (optional), history, str.
FIELDS = [("num_topics", "u64"), ("alpha", "f64"), ("prior_variance", "f64"), ("optimize_interval", "u64"),
          ("burn_in", "u64"), ("seed", "u64"), ("lbfgs_iters", "u64"), ("fitted", "bool"), ("num_groups", "u64"),
          ("topic_word", "rows"), ("doc_topic", "arr2"), ("group_names", "strs"), ("corpus", "corpus"),
          ("topic_names", "strs"), ("fit_history", "history"), ("converged", "bool"), ("theta_draws", "arr3f32"),
          ("prior", "str"), ("kappa_topic", "rows"), ("kappa_group", "rows"), ("kappa_interaction", "rows")]


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        v = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return v[0] if len(v) == 1 else v

    def seq(self, item):
        return [item() for _ in range(self.take("Q"))]

    def str(self):
        n = self.take("Q")
        self.pos += n
        return self.data[self.pos - n:self.pos].decode()


def read_value(r, kind):
    if kind in ("u64", "f64", "bool"):
        return r.take({"u64": "Q", "f64": "d", "bool": "?"}[kind])
    if kind == "rows":
        return r.seq(lambda: r.seq(lambda: r.take("d")))
    if kind == "strs":
        return r.seq(r.str)
    if kind == "str":
        return r.str()
    if kind == "history":
        return r.seq(lambda: r.take("Qd"))
    if not r.take("?"):
        return None
    if kind == "arr2":
        return r.take("QQ"), r.seq(lambda: r.take("d"))
    if kind == "arr3f32":
        return r.take("QQQ"), r.seq(lambda: r.take("f"))
    # corpus: vocabulary, documents, names, labels, document frequencies, word counts
    return [r.seq(r.str), r.seq(lambda: r.seq(lambda: r.take("I"))), r.seq(r.str), r.seq(r.str),
            r.seq(lambda: r.take("I")), r.seq(lambda: r.take("I"))]


def encode_value(kind, v):
    q = lambda n: struct.pack("<Q", n)
    s = lambda t: q(len(t.encode())) + t.encode()
    if kind in ("u64", "f64", "bool"):
        return struct.pack("<" + {"u64": "Q", "f64": "d", "bool": "?"}[kind], v)
    if kind == "rows":
        return q(len(v)) + b"".join(q(len(row)) + struct.pack(f"<{len(row)}d", *row) for row in v)
    if kind == "strs":
        return q(len(v)) + b"".join(map(s, v))
    if kind == "str":
        return s(v)
    if kind == "history":
        return q(len(v)) + b"".join(struct.pack("<Qd", *p) for p in v)
    if v is None:
        return b"\x00"
    if kind == "arr2":
        return b"\x01" + struct.pack("<QQ", *v[0]) + q(len(v[1])) + struct.pack(f"<{len(v[1])}d", *v[1])
    if kind == "arr3f32":
        return b"\x01" + struct.pack("<QQQ", *v[0]) + q(len(v[1])) + struct.pack(f"<{len(v[1])}f", *v[1])
    vocab, docs, names, labels, df, wc = v
    return (b"\x01" + q(len(vocab)) + b"".join(map(s, vocab)) + q(len(docs))
            + b"".join(q(len(d)) + struct.pack(f"<{len(d)}I", *d) for d in docs) + q(len(names))
            + b"".join(map(s, names)) + q(len(labels)) + b"".join(map(s, labels)) + q(len(df))
            + struct.pack(f"<{len(df)}I", *df) + q(len(wc)) + struct.pack(f"<{len(wc)}I", *wc))


def read_record(raw):
    r = Reader(raw[8:])
    return {name: read_value(r, kind) for name, kind in FIELDS}


def write_record(path, rec):
    path.write_bytes(b"MORVEL\x01\x04" + b"".join(encode_value(kind, rec[name]) for name, kind in FIELDS))


def test_save_load_round_trip(tmp_path):
    m = SAGE(3, seed=4, prior="sparse", prior_variance=2.5, alpha=0.3, burn_in=5, optimize_interval=10,
             lbfgs_iters=6)
    m.fit(DOCS, GROUPS, group_names=["y", "x", "empty"], iters=30, progress=False, convergence_tol=1e-3)
    m.topic_names = ["one", "two", "three"]
    path = tmp_path / "m.bin"
    m.save(str(path))
    raw = path.read_bytes()
    assert raw[:8] == b"MORVEL\x01\x04"
    rec = read_record(raw)
    assert rec["prior"] == "laplace" and rec["fitted"] and rec["num_groups"] == 3
    assert rec["group_names"] == ["y", "x", "empty"] and len(rec["topic_word"]) == 9
    n = SAGE.load(str(path))
    assert n.settings == m.settings and n.prior == "laplace" and repr(n) == repr(m)
    for name in ["topic_word", "topic_word_marginal", "doc_topic", "theta_draws", "alpha"]:
        a, b = getattr(m, name), getattr(n, name)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes()
    for key in ["topic", "group", "interaction"]:
        assert m.content_kappa[key].tobytes() == n.content_kappa[key].tobytes()
    for name in ["fit_history", "converged", "groups", "num_groups", "topic_names", "vocabulary", "doc_names",
                 "doc_lengths"]:
        assert getattr(m, name) == getattr(n, name)
    assert m.top_words(3, group="x") == n.top_words(3, group="x")
    assert np.array_equal(m.transform(DOCS[:2]), n.transform(DOCS[:2]))
    n.save(str(tmp_path / "n.bin"))
    assert (tmp_path / "n.bin").read_bytes() == raw
    (tmp_path / "x.bin").write_bytes(raw + b"junk")
    assert SAGE.load(str(tmp_path / "x.bin")).topic_word.tobytes() == m.topic_word.tobytes()
    # No draws: field 17 is the single absent byte, and loads as None.
    m.fit(DOCS, GROUPS, iters=5, progress=False, keep_theta_draws=False)
    m.save(str(path))
    raw = path.read_bytes()
    assert read_record(raw)["theta_draws"] is None
    assert raw.count(b"\x00" + struct.pack("<Q", 7) + b"laplace") == 1
    assert SAGE.load(str(path)).theta_draws is None


def test_save_load_errors(tmp_path):
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        SAGE(2).save(str(tmp_path / "none.bin"))
    assert not (tmp_path / "none.bin").exists()
    with pytest.raises(OSError, match=r"\(os error 2\)"):
        SAGE.load(str(tmp_path / "missing.bin"))
    path = tmp_path / "m.bin"
    fitted().save(str(path))
    raw = path.read_bytes()
    (tmp_path / "tag.bin").write_bytes(raw[:7] + b"\x01" + raw[8:])
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as SAGE$"):
        SAGE.load(str(tmp_path / "tag.bin"))
    (tmp_path / "v.bin").write_bytes(raw[:6] + b"\x02" + raw[7:])
    with pytest.raises(ValueError, match=r"^unsupported save-format version 2 \(this build supports version 1\)$"):
        SAGE.load(str(tmp_path / "v.bin"))
    cut = tmp_path / "cut.bin"
    for end in range(0, len(raw), 7):
        cut.write_bytes(raw[:end])
        message = "^not a morvel model file" if end < 8 else "^not a valid morvel model file: "
        with pytest.raises(ValueError, match=message):
            SAGE.load(str(cut))


def crafted(rec, **changes):
    out = dict(rec)
    out.update(changes)
    return out


@pytest.fixture(scope="module")
def record(tmp_path_factory):
    path = tmp_path_factory.mktemp("sage") / "m.bin"
    fitted().save(str(path))
    return read_record(path.read_bytes())


def test_crafted_files_accepted(record, tmp_path):
    path = tmp_path / "c.bin"
    write_record(path, crafted(record, prior="ridge", topic_names=[]))
    m = SAGE.load(str(path))
    assert m.prior == "gaussian" and m.settings["prior"] == "gaussian"
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    write_record(path, record)
    assert path.read_bytes() == (tmp_path / "c.bin").read_bytes()


def test_crafted_files_refused(record, tmp_path):
    K, G = 3, 2
    rows = lambda n, v=7: [[0.1] * v for _ in range(n)]
    (D, _), values = record["doc_topic"]
    shape3, draws = record["theta_draws"]
    bad = [
        (dict(prior="Laplace"), "^prior must be 'laplace', 'gaussian', or 'jeffreys', got 'Laplace'$"),
        (dict(doc_topic=((D, K), values[:-1])), "^corrupt saved 2-D array: "),
        (dict(theta_draws=((shape3[0] + 1, D, K), draws)), "^corrupt saved 3-D array: "),
        (dict(num_topics=0), "num_topics must be >= 1"),
        (dict(num_topics=2**40, topic_names=[]), "topic_word has 6 rows"),
        (dict(num_groups=0), "num_groups must be >= 1"),
        (dict(num_groups=3), "group_names has 2 entries"),
        (dict(group_names=["x"]), "group_names has 1 entries"),
        (dict(topic_word=rows(K * G - 1)), "topic_word"),
        (dict(topic_word=rows(K * G, 6)), "topic_word row 0 has 6 values, expected 7"),
        (dict(kappa_topic=rows(K - 1)), "kappa_topic"),
        (dict(kappa_group=rows(G, 8)), "kappa_group row 0"),
        (dict(kappa_interaction=rows(K)), "kappa_interaction"),
        (dict(doc_topic=None), "doc_topic is missing"),
        (dict(doc_topic=((D, K - 1), values[: D * (K - 1)])), "doc_topic"),
        (dict(theta_draws=((shape3[0], D, K + 1), draws + [0.0] * (shape3[0] * D))), "theta_draws"),
        (dict(corpus=None), "corpus is missing"),
        (dict(topic_names=["a"]), "topic_names"),
        # settings the constructor refuses: a refit from them could only give NaN
        (dict(prior_variance=-1.0), "prior_variance must be > 0$"),
        (dict(alpha=math.inf), "alpha must be > 0 and finite$"),
        (dict(lbfgs_iters=0), "lbfgs_iters must be >= 1$"),
    ]
    path = tmp_path / "c.bin"
    for changes, message in bad:
        write_record(path, crafted(record, **changes))
        with pytest.raises(ValueError, match=message if message.startswith("^") else
                           "^not a valid morvel model file: .*" + message):
            SAGE.load(str(path))
    # A crafted corpus whose documents hold ids outside the vocabulary.
    vocab, docs, *rest = record["corpus"]
    write_record(path, crafted(record, corpus=[vocab, [[0, 99]] + docs[1:], *rest]))
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        SAGE.load(str(path))


def test_unfitted_record_loads_unfitted(record, tmp_path):
    path = tmp_path / "u.bin"
    write_record(path, crafted(record, fitted=False, num_topics=2**40, num_groups=0, topic_names=[], corpus=None))
    m = SAGE.load(str(path))
    assert repr(m) == "SAGE(num_topics=1099511627776, num_groups=0, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names


DAMAGE_SCRIPT = """
import random, sys, warnings
from _morvel import SAGE
raw = open(sys.argv[1], "rb").read()
rnd = random.Random(int(sys.argv[2]))
loaded = 0
for trial in range(400):
    data = bytearray(raw)
    for _ in range(rnd.randint(1, 4)):
        i = rnd.randrange(8, len(data))
        data[i] = rnd.choice([0, 1, 2, 255, rnd.randrange(256)])
    if rnd.random() < 0.2:
        del data[rnd.randrange(8, len(data)):]
    open(sys.argv[1] + ".bad", "wb").write(bytes(data))
    try:
        m = SAGE.load(sys.argv[1] + ".bad")
    except ValueError:
        continue
    loaded += 1
    # Whatever loads serves every getter and method without crashing.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in ("topic_word", "topic_word_marginal", "content_kappa", "doc_topic", "theta_draws", "alpha",
                     "groups", "doc_lengths", "fit_history", "vocabulary", "doc_names", "topic_names"):
            getattr(m, name)
        for call in (lambda: m.top_words(3, group=0), lambda: m.word_contrast(0, 0, 0),
                     lambda: m.transform([["a", "b"]], iters=3), lambda: m.coherence(3),
                     lambda: m.fit([["a", "b"], ["c"]], ["u", "v"], iters=3, progress=False)):
            try:
                call()
            except (ValueError, RuntimeError):
                pass
print(loaded)
"""


def test_damaged_files_never_crash(tmp_path):
    path = tmp_path / "m.bin"
    fitted().save(str(path))
    out = subprocess.run([sys.executable, "-c", DAMAGE_SCRIPT, str(path), "7"], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    assert int(out.stdout.strip()) > 0  # some damage (in values rather than sizes) still loads
