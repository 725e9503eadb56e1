import math
import os
import struct
import warnings

import numpy as np
import pytest

from _morvel import CTM, STM, Corpus
from records import f64, string, strings, u64
from synth import corpus_file

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["a", "a", "e", "f", "g"], ["g", "f", "e"], ["c", "d", "b", "b"],
        ["e", "g", "g", "a"]]
X = [[0.0], [1.0], [0.5], [2.0], [1.5], [0.2]]
LABELS = ["x", "y", "x", "y", "x", "y"]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
NO_CONTENT = "^model was fit without content covariates$"
NO_PREVALENCE = "^model was fit without prevalence covariates$"
ARRAYS = ["topic_word", "doc_topic", "topic_correlation", "topic_covariance", "eta_mean", "eta_cov",
          "prevalence_effects", "topic_word_by_group"]
LISTS = ["bound_history", "fit_history", "vocabulary", "doc_names", "topic_names", "feature_names", "groups"]


def fitted(k=3, data=DOCS, **kw):
    kw.setdefault("iters", 20)
    kw.setdefault("progress", False)
    return STM(k, seed=5).fit(data, **kw)


def read(m, name):
    try:
        return getattr(m, name)
    except RuntimeError as e:
        return ("raises", str(e))


def same_results(a, b):
    for name in ARRAYS:
        x, y = read(a, name), read(b, name)
        if isinstance(x, tuple):
            assert x == y, name
        else:
            assert x.dtype == y.dtype and np.array_equal(x, y, equal_nan=True), name
    for name in LISTS + ["converged", "initialization", "settings", "num_topics", "variational"]:
        assert read(a, name) == read(b, name), name
    ka, kb = read(a, "content_kappa"), read(b, "content_kappa")
    if isinstance(ka, tuple):
        assert ka == kb
    else:
        assert list(ka) == list(kb) and all(np.array_equal(ka[k], kb[k]) for k in ka)
    assert a.bound == b.bound or (math.isnan(a.bound) and math.isnan(b.bound))


def planted(docs=400, seed=0, length=60):
    """Three topics with disjoint words t{k}_{i}. A document's log-odds of topics 0 and 1 against 2
    are 3 x - 1.5 and 0 (x in [0, 1]) plus standard normal noise; group "b" writes topic 0's word t0_0 as "swap", group "a"
    never uses "swap"."""
    rng = np.random.default_rng(seed)
    x = rng.random(docs)
    groups = np.where(rng.random(docs) < 0.5, "a", "b")
    out = []
    for d in range(docs):
        eta = np.array([3.0 * x[d] - 1.5, 0.0, 0.0]) + rng.normal(0, 1.0, 3) * [1, 1, 0]
        theta = np.exp(eta) / np.exp(eta).sum()
        words = []
        for _ in range(length):
            k = rng.choice(3, p=theta)
            i = rng.integers(6)
            w = f"t{k}_{i}"
            if k == 0 and i == 0 and groups[d] == "b":
                w = "swap"
            words.append(w)
        out.append(words)
    return out, x[:, None].tolist(), groups.tolist()


# ---- construction and the unfitted object


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(num_topics=0), ValueError, "^num_topics must be >= 1, got 0$"),
        (dict(num_topics=1), ValueError, "^num_topics must be >= 2$"),
        (dict(num_topics=2, sigma_shrink=1.5), ValueError, r"^sigma_shrink must be in \[0, 1\]$"),
        (dict(num_topics=2, init="x"), ValueError, "^init must be 'spectral' or 'random'$"),
        (dict(num_topics=2, variational="x"), ValueError, "^variational must be 'laplace' or 'diagonal'$"),
        (dict(num_topics=2, seed=-1), OverflowError, None),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        STM(**kwargs)


def test_unfitted_object(tmp_path):
    m = STM(10)
    assert repr(m) == 'STM(num_topics=10, variational="laplace", fitted=false)'
    assert m.settings == {"num_topics": 10, "sigma_shrink": 0.0, "seed": 13, "init": "spectral",
                          "variational": "laplace"}
    assert m.num_base_groups == 0 and m.num_time_periods == 0 and m.initialization is None
    for name in ["groups", "feature_names", "prevalence_effects", "content_kappa", "topic_word_by_group",
                 "topic_word", "eta_cov", "bound"]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.word_contrast(0, 0, 1)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.transform(DOCS)
    # the prior means' type is checked before the fitted state
    with pytest.raises(TypeError, match="^argument 'eta_prior_mean': "):
        m.transform(DOCS, eta_prior_mean=[[0.0]])
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.save(str(tmp_path / "m.bin"))
    assert not (tmp_path / "m.bin").exists()


# ---- fit: checks in order


@pytest.mark.parametrize(
    "data, kwargs, exc, message",
    [
        (DOCS, dict(content_prior=3), TypeError, "^argument 'content_prior': "),
        (DOCS, dict(prevalence_names="ab"), TypeError, "^argument 'prevalence_names': "),
        (DOCS, dict(content_smooth="1"), TypeError, "^argument 'content_smooth': "),
        # the tolerance (also from em_tol), before everything about the data
        ("bad", dict(convergence_tol=-1.0), ValueError, r"^convergence_tol must be finite and >= 0 \(got -1\)$"),
        ("bad", dict(em_tol=float("nan")), ValueError, r"^convergence_tol must be finite and >= 0 \(got NaN\)$"),
        ("bad", dict(prevalence=X, covariates=X), ValueError,
         "^STM.fit: pass either prevalence= or covariates=, not both$"),
        ("bad", dict(prevalence=X), ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        ("empty", dict(prevalence=X), ValueError, "^corpus contains no documents$"),
        (DOCS, dict(content_names=["x"], prevalence_names=["p"]), ValueError,
         "^STM needs prevalence and/or content covariates; use CTM for neither$"),
        # content prior variance and smoothing before the prevalence is read
        (DOCS, dict(content=LABELS, content_prior_var=0.0, prevalence="bad"), ValueError,
         r"^content_prior_var must be finite and > 0 \(got 0\)$"),
        (DOCS, dict(content_time=LABELS, content_prior_var=float("inf")), ValueError,
         r"^content_prior_var must be finite and > 0 \(got inf\)$"),
        (DOCS, dict(content_time=LABELS, content_smooth=-0.5, prevalence="bad"), ValueError,
         r"^content_smooth must be finite and >= 0 \(got -0.5\)$"),
        (DOCS, dict(prevalence=X[:5], content=LABELS[:2]), ValueError,
         "^prevalence has 5 rows but corpus has 6 documents$"),
        (DOCS, dict(covariates=X[:5]), ValueError, "^prevalence has 5 rows but corpus has 6 documents$"),
        (DOCS, dict(prevalence=X[:5] + [[float("nan")]], content=LABELS[:2]), ValueError,
         r"^prevalence contains non-finite values \(NaN or inf\) at row 5, col 0$"),
        (DOCS, dict(prevalence=X[:5] + [[1.0, 2.0]]), ValueError, "^all prevalence rows must have the same length$"),
        (DOCS, dict(prevalence=X, prevalence_names=["a", "b"], content=LABELS[:2]), ValueError,
         "^prevalence_names length must match the number of covariate columns$"),
        (DOCS, dict(prevalence=X, content=[1.5] * 6), ValueError, "^groups must be a list of strings or ints$"),
        (DOCS, dict(content=LABELS[:5], content_time="bad"), ValueError,
         "^content has 5 entries but corpus has 6 documents$"),
        (DOCS, dict(content=LABELS, content_names=["x"], content_time=[1]), ValueError,
         r'^content group "y" not in content_names$'),
        (DOCS, dict(content=LABELS, content_names=["x", "y", "x"]), ValueError,
         r'^content_names contains a duplicate: "x"$'),
        (DOCS, dict(content=LABELS, content_time=[1, 2]), ValueError,
         "^content_time has 2 entries but corpus has 6 documents$"),
        (DOCS, dict(prevalence=X, content_prior="L1", gamma_prior="x"), ValueError,
         r'^content_prior must be "l2" or "l1", got "L1"$'),
        (DOCS, dict(prevalence=X, gamma_prior="l1", gamma_enet=0.0), ValueError, r"^gamma_enet must be in \(0, 1\]$"),
        (DOCS, dict(prevalence=X, gamma_prior="l1", gamma_enet=1.5), ValueError, r"^gamma_enet must be in \(0, 1\]$"),
        (DOCS, dict(prevalence=X, gamma_prior="l1", gamma_enet=float("nan")), ValueError,
         r"^gamma_enet must be in \(0, 1\]$"),
        (DOCS, dict(prevalence=X, gamma_prior="L1", beta_init=[[1.0]]), ValueError,
         r'^gamma_prior must be "pooled" or "l1", got "L1"$'),
        (DOCS, dict(prevalence=X, beta_init=[[1.0] * 7] * 2), ValueError,
         r"^beta_init must have shape \(num_topics=3, num_words=7\); got 2x7$"),
        (DOCS, dict(prevalence=X, beta_init=[[1.0] * 7] * 2 + [[-1.0] * 7]), ValueError,
         "^beta_init must not contain negative values$"),
        (DOCS, dict(prevalence=X, progress=3), TypeError, None),
        # a Laplace content prior too strong for its proximal steps overflows: refused, not stored
        (DOCS, dict(content=LABELS, content_prior="l1", content_prior_var=1e-30), ValueError,
         r"^STM fit diverged: the variational bound is not finite \(with content_prior='l1', raise "
         r"content_prior_var or lower content_smooth\)$"),
    ],
)
def test_fit_errors_leave_the_model_unchanged(data, kwargs, exc, message, tmp_path):
    m = fitted(prevalence=X)
    before = tmp_path / "before.bin"
    m.save(str(before))
    kwargs.setdefault("progress", False)
    if data == "empty":
        data = corpus_file(tmp_path / "c.bin", ["a"], [])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(exc, match=message):
            m.fit(data, **kwargs)
    m.save(str(tmp_path / "after.bin"))
    assert before.read_bytes() == (tmp_path / "after.bin").read_bytes()


def test_what_passes_unchecked():
    # content_prior_var and content_smooth are not read without content; gamma_enet not under "pooled"
    m = fitted(prevalence=X, content_prior_var=-1.0, content_smooth=float("nan"), gamma_enet=7.0,
               content_names=["q"])
    assert m.feature_names == ["intercept", "feature_0"]
    with pytest.raises(RuntimeError, match=NO_CONTENT):
        m.groups
    # content_smooth is not read without content_time; prevalence_names not without prevalence
    m = fitted(content=LABELS, content_smooth=-1.0, prevalence_names=["p", "q"])
    assert m.groups == ["x", "y"] and m.feature_names == []
    with pytest.raises(RuntimeError, match=NO_PREVALENCE):
        m.prevalence_effects


def test_em_tol_alias():
    with pytest.warns(DeprecationWarning, match=r"^STM\.fit\(em_tol=\) is deprecated; use convergence_tol= instead$"):
        m = fitted(prevalence=X, em_tol=0.5, iters=50)
    assert m.converged and len(m.bound_history) < 50


def test_progress_and_interruption():
    m = fitted(prevalence=X, content=LABELS)
    before = fitted(prevalence=X, content=LABELS)
    reports = []
    again = fitted(prevalence=X, content=LABELS, iters=5, convergence_tol=0,
                   progress=lambda it, total, payload: reports.append((it, total, payload["ll"])))
    assert reports == [(i + 1, 5, ll) for i, ll in enumerate(again.bound_history)]

    def stop(it, total, payload):
        if it == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS, prevalence=[[1.0]] * 6, content_time=[1, 2] * 3, iters=50, convergence_tol=0, progress=stop)
    same_results(m, before)
    assert m.num_base_groups == 2 and m.num_time_periods == 0


# ---- content groups and periods


@pytest.mark.parametrize(
    "labels, order",
    [
        ([10, 9, 100], ["9", "10", "100"]),
        (["a", "B", "c"], ["B", "a", "c"]),
        (["1.0", "1"], ["1", "1.0"]),
        ([" 2", "10", "3"], [" 2", "3", "10"]),
        (["0", "-0"], ["-0", "0"]),
        (["+1", "-1", "0.5e1"], ["-1", "+1", "0.5e1"]),
        (["nan", "inf", "-Infinity", "7"], ["-Infinity", "7", "inf", "nan"]),
        (["2", "x", "10"], ["10", "2", "x"]),
        (["1e", "2"], ["1e", "2"]),
        (["\u00a01.5\t", "1"], ["1", "\u00a01.5\t"]),
    ],
)
def test_period_order(labels, order):
    data = [DOCS[i % 6] for i in range(len(labels))]
    m = STM(2, seed=1).fit(data, content_time=labels, iters=2, progress=False)
    assert m.groups == [f"_all@{p}" for p in order]
    assert m.num_base_groups == 1 and m.num_time_periods == len(order)


def test_groups_crossed_with_periods():
    m = fitted(content=["b", "a", "b", "a", "a", "b"], content_time=[2, 1, 1, 2, 1, 2], iters=3)
    assert m.groups == ["a@1", "a@2", "b@1", "b@2"]
    assert m.num_base_groups == 2 and m.num_time_periods == 2
    assert m.topic_word_by_group.shape == (3, 4, 7)
    kappa = m.content_kappa
    assert list(kappa) == ["m", "kappa_topic", "kappa_cov", "kappa_interaction"]
    assert [kappa[k].shape for k in kappa] == [(7,), (3, 7), (4, 7), (3, 4, 7)]
    assert np.allclose(m.topic_word_by_group.sum(axis=2), 1)
    # topic_word is the plain mean of the groups' matrices
    assert np.allclose(m.topic_word, m.topic_word_by_group.mean(axis=1))


def test_random_walk_only_with_smoothing_and_two_periods():
    times = [1, 2, 1, 2, 1, 2]
    walk = fitted(content_time=times, iters=3)
    flat = fitted(content_time=times, content_smooth=0.0, iters=3)
    assert walk.groups == flat.groups == ["_all@1", "_all@2"]
    assert not np.array_equal(walk.topic_word_by_group, flat.topic_word_by_group)
    # one period: the smoothing changes nothing
    one = [fitted(content_time=[5] * 6, content_smooth=s, iters=3) for s in (0.0, 3.0)]
    same_results(*one)


def test_content_levels():
    # base labels sort by bytes, never as numbers
    assert fitted(content=["10", "9"] * 3, iters=2).groups == ["10", "9"]
    # content_names fixes the order and may list levels no document uses
    m = fitted(content=LABELS, content_names=["y", "unused", "x"], iters=2)
    assert m.groups == ["y", "unused", "x"] and m.num_base_groups == 3 and m.num_time_periods == 0
    assert m.topic_word_by_group.shape == (3, 3, 7)
    # integers are their decimal strings
    assert fitted(content=[3, -1] * 3, iters=2).groups == ["-1", "3"]


def test_prevalence_design():
    m = fitted(prevalence=np.zeros((6, 0)))
    assert m.feature_names == ["intercept"] and m.prevalence_effects.shape == (1, 2)
    m = fitted(covariates=np.asfortranarray(np.c_[np.arange(6.0), np.ones(6)]), prevalence_names=["p", "q"])
    assert m.feature_names == ["intercept", "p", "q"] and m.prevalence_effects.shape == (3, 2)
    with pytest.raises(RuntimeError, match=NO_CONTENT):
        m.topic_word_by_group
    with pytest.raises(RuntimeError, match=NO_CONTENT):
        m.content_kappa


# ---- recovery on data drawn from the model


@pytest.mark.parametrize("gamma_prior", ["pooled", "l1"])
def test_recovers_planted_effects(gamma_prior):
    docs, x, groups = planted()
    # A random start: the spectral one may merge the two rarer topics on this small corpus.
    m = STM(3, seed=2, init="random").fit(docs, prevalence=x, content=groups, gamma_prior=gamma_prior, iters=60,
                                          progress=False)
    vocab = m.vocabulary
    words = lambda k: [vocab.index(f"t{k}_{i}") for i in range(1, 6)]
    # which fitted topic holds each planted topic's words
    topic = [int(np.argmax(m.topic_word[:, words(k)].sum(axis=1))) for k in range(3)]
    assert sorted(topic) == [0, 1, 2]
    # covariate effect: topic 0's log-odds rise with x relative to every other topic
    gamma = np.c_[m.prevalence_effects, np.zeros(2)]  # the reference topic has log-odds 0
    slope = gamma[1]
    assert 2.0 < slope[topic[0]] - slope[topic[1]] < 4.0 and 2.0 < slope[topic[0]] - slope[topic[2]] < 4.0
    assert abs(slope[topic[1]] - slope[topic[2]]) < 0.5
    # content effect: group b writes "swap" where group a writes t0_0
    top = m.word_contrast(topic[0], "b", "a", n=1)
    assert top[0][0] == "swap" and top[0][1] > 3
    assert m.word_contrast(topic[0], "a", "b", n=1)[0][0] == "t0_0"


# ---- transform, word_contrast, top_words


def test_transform_with_and_without_prior_means():
    m = fitted(prevalence=X, convergence_tol=0)
    new = [["a", "b"], ["g", "zz"], ["zz"]]
    plain = m.transform(new)
    assert plain.shape == (3, 3) and np.allclose(plain.sum(axis=1), 1)
    # mu is zero after a prevalence fit: a document without known words gets 1/K
    assert np.allclose(plain[2], 1 / 3)
    assert np.array_equal(m.transform(new, eta_prior_mean=np.zeros((3, 2))), plain)
    # the covariates' prior: X_d gamma
    prior = np.c_[np.ones(3), [[0.0], [1.0], [2.0]]] @ m.prevalence_effects
    out = m.transform(new, eta_prior_mean=prior)
    e = np.exp(np.r_[prior[2], 0.0])
    assert np.allclose(out[2], e / e.sum()) and not np.allclose(out[:2], plain[:2])
    # any memory layout, read in logical order
    assert np.array_equal(m.transform(new, eta_prior_mean=np.asfortranarray(prior)), out)
    assert np.array_equal(m.transform(new, eta_prior_mean=np.ascontiguousarray(prior[::-1])[::-1]), out)
    with pytest.raises(ValueError, match=r"^eta_prior_mean must have shape \(3, 2\); got \[3, 3\]$"):
        m.transform(new, eta_prior_mean=np.zeros((3, 3)))
    with pytest.raises(ValueError, match=r"^eta_prior_mean must have shape \(3, 2\); got \[2, 2\]$"):
        m.transform(new, eta_prior_mean=np.zeros((2, 2)))
    with pytest.raises(TypeError, match="^argument 'eta_prior_mean': "):
        m.transform(new, eta_prior_mean=np.zeros((3, 2), dtype=np.float32))
    with pytest.raises(ValueError, match=r"^transform\(\) expects a Corpus or a list of token lists$"):
        m.transform("abc")
    assert m.transform(Corpus.from_documents([["a", "b"]])).shape == (1, 3)


@pytest.mark.parametrize("value, message", [
    (math.nan, r"^eta_prior_mean contains non-finite values \(NaN or inf\) at row 1, col 0$"),
    (-math.inf, r"^eta_prior_mean contains non-finite values \(NaN or inf\) at row 1, col 0$"),
    (1e100, r"^eta_prior_mean at row 1, col 0 is beyond the log-odds exp can take \(-709\.78 to 709\.78\)"),
    (-710.0, r"^eta_prior_mean at row 1, col 0 is beyond the log-odds exp can take"),
])
def test_transform_refuses_prior_means_without_proportions(value, message):
    # Such a prior mean gave NaN, or uniform rows, as if it were an answer.
    m = fitted(prevalence=X, convergence_tol=0)
    prior = np.zeros((3, 2))
    prior[1, 0] = value
    with pytest.raises(ValueError, match=message):
        m.transform([["a", "b"], ["g", "zz"], ["zz"]], eta_prior_mean=prior)
    # The largest log-odds taken: a document without known words gets softmax(prior, 0).
    prior[1, 0] = 709.78
    row = m.transform([["a"], ["zz"], ["zz"]], eta_prior_mean=prior)[1]
    assert row[0] == 1.0 and np.array_equal(row[1:], np.exp([-709.78, -709.78]))


def test_word_contrast():
    m = fitted(content=LABELS, iters=5)
    V = len(m.vocabulary)
    by = m.topic_word_by_group
    out = m.word_contrast(1, "x", 1, n=3)
    score = np.log(np.maximum(by[1, 0], 1e-300) / np.maximum(by[1, 1], 1e-300))
    order = np.argsort(-score, kind="stable")[:3]
    assert [w for w, _ in out] == [m.vocabulary[i] for i in order]
    assert np.allclose([s for _, s in out], score[order], rtol=1e-12)
    # the same group: every score 0, words in id order
    assert m.word_contrast(0, 0, "x", n=100) == [(w, 0.0) for w in m.vocabulary]
    assert len(m.word_contrast(0, 0, 1, n=V + 5)) == V and m.word_contrast(0, 0, 1, n=0) == []
    cases = [
        ((3, 0, 1), ValueError, "^topic out of range$"),
        ((0, 2, 1), ValueError, "^group index out of range$"),
        ((0, 0, "X"), ValueError, r'^unknown group "X"$'),
        ((0, -1, 0), ValueError, r"^group must be a name \(str\) or index \(int\)$"),
        ((0, 1.0, 0), ValueError, r"^group must be a name \(str\) or index \(int\)$"),
        ((-1, 0, 0), OverflowError, None),
        (("0", 0, 0), TypeError, "^argument 'topic': "),
    ]
    for args, exc, message in cases:
        with pytest.raises(exc, match=message):
            m.word_contrast(*args)
    # a prevalence-only fit has no groups, whatever the topic
    with pytest.raises(RuntimeError, match=NO_CONTENT):
        fitted(prevalence=X).word_contrast(99, 0, 1)


def test_word_contrast_floors_zero_probabilities(tmp_path):
    m = fitted(content=LABELS, iters=3)
    m.save(str(tmp_path / "m.bin"))
    raw = (tmp_path / "m.bin").read_bytes()
    # rewrite topic 0 of both groups: word 0 is 0 in group x only, word 1 is 0 in both
    beta = m.topic_word_by_group.copy()
    beta[0, 0, :2] = 0.0
    beta[0, 1, 1] = 0.0
    old = content_beta_bytes(m.topic_word_by_group)
    assert raw.count(old) == 1
    back = load_bytes(tmp_path, raw.replace(old, content_beta_bytes(beta)))
    out = dict(back.word_contrast(0, 1, 0, n=7))
    assert out[back.vocabulary[1]] == 0.0
    assert out[back.vocabulary[0]] == pytest.approx(math.log(beta[0, 1, 0] / 1e-300))


def test_top_words():
    m = fitted(content=LABELS)
    assert m.top_words(2, weights=True, topic=1) == [(m.vocabulary[i], m.topic_word[1, i])
                                                     for i in np.argsort(-m.topic_word[1], kind="stable")[:2]]
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=3)


# ---- covariances


def test_recompute_eta_cov_uses_each_documents_group(tmp_path):
    docs, x, groups = planted(docs=60)
    kw = dict(content=groups, prevalence=x, iters=4, convergence_tol=0, progress=False)
    kept = STM(3, seed=2).fit(docs, **kw)
    dropped = STM(3, seed=2).fit(docs, keep_eta_cov=False, **kw)
    assert np.array_equal(kept.topic_word_by_group, dropped.topic_word_by_group)
    again = dropped._recompute_eta_cov()
    assert again.dtype == np.float32 and np.array_equal(again, kept.eta_cov)
    # after a load the snapshots are gone: the final group matrices and Sigma serve instead
    dropped.save(str(tmp_path / "m.bin"))
    back = STM.load(str(tmp_path / "m.bin"))
    late = back._recompute_eta_cov()
    assert late.shape == again.shape and not np.array_equal(late, again)
    assert np.array_equal(kept._recompute_eta_cov(), late)


# ---- determinism


def test_pool_sizes_give_the_same_bits():
    docs, x, groups = planted(docs=300, seed=3)
    times = [i % 3 for i in range(len(docs))]
    kw = dict(prevalence=x, content=groups, content_time=times, iters=4, progress=False)
    base = STM(3, seed=1).fit(docs, **kw)
    for n in [0, 1, 4]:
        same_results(base, STM(3, seed=1).fit(docs, num_threads=n, **kw))


DETERMINISM_SCRIPT = """
import hashlib, sys
sys.path.insert(0, {tests!r})
from _morvel import STM
from test_stm import planted
docs, x, groups = planted(docs=300, seed=4)
for kw in [dict(num_threads=None), dict(num_threads=1), dict(num_threads=4), dict(gamma_prior="l1"),
           dict(keep_eta_cov=False)]:
    m = STM(4, seed=11).fit(docs, prevalence=x, content=groups, content_time=[d % 2 for d in range(300)], iters=4,
                            progress=False, **kw)
    h = hashlib.sha256()
    for a in (m.topic_word, m.doc_topic, m.eta_mean, m._recompute_eta_cov(), m.topic_covariance,
              m.prevalence_effects, m.topic_word_by_group, m.transform(docs[:20]),
              m.transform(docs[:20], eta_prior_mean=m.eta_mean[:20].copy())):
        h.update(a.tobytes())
    h.update(repr(m.bound_history).encode())
    print(h.hexdigest())
"""


def test_same_bits_on_one_and_four_cpus(outputs_on_1_and_4_cpus):
    outputs = outputs_on_1_and_4_cpus(DETERMINISM_SCRIPT.format(tests=os.path.dirname(__file__)))
    assert len(outputs) == 1, outputs
    lines = outputs.pop().splitlines()
    assert len(lines) == 5 and len(set(lines[:3])) == 1


# ---- save and load

HEADER = b"MORVEL\x01\x06"


def opt(payload):
    return b"\x00" if payload is None else b"\x01" + payload


def f64s(values):
    values = list(values)
    return u64(len(values)) + struct.pack(f"<{len(values)}d", *values)


def arr(a):
    a = np.asarray(a, dtype=np.float64)
    return b"".join(u64(d) for d in a.shape) + f64s(a.ravel().tolist())


def rows(a):
    a = np.asarray(a, dtype=np.float64)
    return u64(len(a)) + b"".join(f64s(r) for r in a)


def content_beta_bytes(by_group):
    """content_beta in the file: G matrices of K rows, from the K x G x V getter."""
    g_major = np.transpose(by_group, (1, 0, 2))
    return u64(len(g_major)) + b"".join(rows(b) for b in g_major)


def load_bytes(tmp_path, data, cls=STM):
    p = tmp_path / "x.bin"
    p.write_bytes(data)
    return cls.load(str(p))


def stm_record(m, raw, **over):
    """The record of a fitted `m`, field by field, from its getters; any field replaced by raw bytes.
    mu and the corpus have no getter: their bytes are cut from `raw`, the file `m` saved."""
    try:
        cov = opt(arr(m.eta_cov))
    except RuntimeError:
        cov = opt(None)
    gamma = read(m, "prevalence_effects")
    content = not isinstance(read(m, "groups"), tuple)
    head = {
        "num_topics": u64(m.num_topics), "sigma_shrink": f64(m.settings["sigma_shrink"]), "seed": u64(m.seed),
        "spectral": b"\x01" if m.settings["init"] == "spectral" else b"\x00", "fitted": b"\x01",
        "topic_word": opt(arr(m.topic_word)), "doc_topic": opt(arr(m.doc_topic)),
        "topic_correlation": opt(arr(m.topic_correlation)), "eta_mean": opt(arr(m.eta_mean)), "eta_cov": cov,
        "gamma": opt(None if isinstance(gamma, tuple) else arr(gamma)), "feature_names": strings(m.feature_names),
        "content_beta": opt(content_beta_bytes(m.topic_word_by_group) if content else None),
    }
    at = len(HEADER) + sum(len(v) for v in head.values())
    mu = raw[at:at + 8 + 8 * (m.num_topics - 1)]
    sigma = f64s(m.topic_covariance.ravel())
    groups = strings(m.groups if content else [])
    corpus_at = at + len(mu) + len(sigma) + len(groups)
    kappa = m.content_kappa if content else None
    tail = {
        "bound": f64(m.bound), "bound_history": f64s(m.bound_history),
        "converged": b"\x01" if m.converged else b"\x00", "topic_names": strings(m.topic_names),
        "variational": string(m.variational),
        "content_kappa": opt(None if kappa is None else f64s(kappa["m"]) + rows(kappa["kappa_topic"]) +
                             rows(kappa["kappa_cov"]) + rows(kappa["kappa_interaction"].reshape(-1, len(m.vocabulary)))),
        "initialization": opt(string(m.initialization)),
        "doc_groups": None,  # filled below
    }
    n_groups = len(m.groups) if content else 0
    tail_len = sum(len(v) for k, v in tail.items() if k != "doc_groups")
    doc_groups_len = 8 + 8 * (len(m.doc_names) if content else 0)
    corpus = raw[corpus_at:len(raw) - tail_len - doc_groups_len]
    tail["doc_groups"] = raw[len(raw) - doc_groups_len:]
    fields = dict(head, mu=mu, sigma=sigma, groups=groups, corpus=corpus, **tail)
    assert n_groups == 0 or len(tail["doc_groups"]) == doc_groups_len
    fields.update(over)
    return HEADER + b"".join(fields.values())


@pytest.fixture(params=["prevalence", "content", "both"])
def saved(request, tmp_path):
    kw = dict(prevalence=dict(prevalence=X), content=dict(content=LABELS, content_time=[1, 2] * 3),
              both=dict(prevalence=X, content=LABELS, keep_eta_cov=False))[request.param]
    m = fitted(**kw)
    path = tmp_path / "m.bin"
    m.save(str(path))
    return m, path.read_bytes()


def test_save_load_round_trip(tmp_path, saved):
    m, raw = saved
    assert stm_record(m, raw) == raw
    back = load_bytes(tmp_path, raw)
    same_results(back, m)
    assert back.num_base_groups == 0 and back.num_time_periods == 0
    assert repr(back) == repr(m) and back.seed == m.seed
    assert np.array_equal(back.transform(DOCS), m.transform(DOCS))
    back.save(str(tmp_path / "again.bin"))
    assert (tmp_path / "again.bin").read_bytes() == raw
    # extra bytes are ignored; a missing last byte is refused
    same_results(load_bytes(tmp_path, raw + b"\x07" * 5), m)
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        load_bytes(tmp_path, raw[:-1])
    # empty names load as the defaults
    assert load_bytes(tmp_path, stm_record(m, raw, topic_names=strings([]))).topic_names == ["topic_0", "topic_1",
                                                                                               "topic_2"]


def test_load_refuses_foreign_and_damaged_headers(tmp_path):
    m = fitted(prevalence=X)
    m.save(str(tmp_path / "m.bin"))
    raw = (tmp_path / "m.bin").read_bytes()
    CTM(2, seed=1).fit(DOCS, iters=3, progress=False).save(str(tmp_path / "ctm.bin"))
    with pytest.raises(ValueError, match="^file was saved by model CTM but you are trying to load it as STM$"):
        STM.load(str(tmp_path / "ctm.bin"))
    with pytest.raises(ValueError, match="^file was saved by model STM but you are trying to load it as CTM$"):
        load_bytes(tmp_path, raw, CTM)
    with pytest.raises(ValueError, match=r"^not a morvel model file \(unrecognized header"):
        load_bytes(tmp_path, raw[:7])
    for cut in [9, len(raw) // 2, len(raw) - 1]:
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            load_bytes(tmp_path, raw[:cut])


def test_load_refuses_crafted_records(tmp_path):
    m = fitted(prevalence=X, content=LABELS, content_time=[1, 2] * 3)
    m.save(str(tmp_path / "m.bin"))
    raw = (tmp_path / "m.bin").read_bytes()
    K, G, V, D = 3, 4, 7, 6
    kappa = m.content_kappa
    by = m.topic_word_by_group

    def kappa_bytes(mm=kappa["m"], topic=kappa["kappa_topic"], cov=kappa["kappa_cov"],
                    inter=kappa["kappa_interaction"].reshape(-1, V)):
        return opt(f64s(mm) + rows(topic) + rows(cov) + rows(inter))

    invalid = "^not a valid morvel model file: "
    cases = [
        (dict(gamma=opt(u64(2) + u64(2) + f64s([0.0] * 3))), r"^corrupt saved 2-D array: "),
        (dict(gamma=opt(arr(np.zeros((3, 2))))), invalid + "gamma has shape 3 x 2, expected 2 x 2$"),
        (dict(gamma=opt(arr(np.zeros((2, 3))))), invalid + "gamma has shape"),
        (dict(gamma=opt(None)), invalid + "gamma and feature_names"),
        (dict(feature_names=strings([])), invalid + "gamma and feature_names"),
        (dict(content_beta=opt(None)), invalid + "the content parts"),
        (dict(content_kappa=opt(None)), invalid + "the content parts"),
        (dict(groups=strings([])), invalid + "the content parts"),
        (dict(doc_groups=u64(0)), invalid + "the content parts"),
        (dict(groups=strings(["a", "b", "c"])), invalid + "content_beta has 4 entries, expected 3$"),
        (dict(content_beta=opt(content_beta_bytes(by[:, :, :-1]))), invalid + "content_beta"),
        (dict(content_beta=opt(content_beta_bytes(by[:2]))), invalid + "content_beta"),
        (dict(content_kappa=kappa_bytes(mm=kappa["m"][:-1])), invalid + "content_kappa m has 6 entries"),
        (dict(content_kappa=kappa_bytes(topic=kappa["kappa_topic"][:2])), invalid + "content_kappa kappa_topic"),
        (dict(content_kappa=kappa_bytes(cov=kappa["kappa_cov"][:, :3])), invalid + "content_kappa kappa_cov"),
        (dict(content_kappa=kappa_bytes(inter=kappa["kappa_interaction"].reshape(-1, V)[:-1])),
         invalid + "content_kappa kappa_interaction"),
        (dict(doc_groups=u64(5) + struct.pack("<5Q", *[0] * 5)), invalid + "doc_groups has 5 entries, expected 6$"),
        (dict(doc_groups=u64(6) + struct.pack("<6Q", 0, 1, 2, 3, 4, 0)), invalid + "doc_groups holds 4 at position 4"),
        (dict(num_topics=u64(4)), invalid + "topic_word has shape"),
        (dict(mu=f64s([0.0] * 3)), invalid + "mu has 3 entries, expected 2$"),
        (dict(corpus=b"\x00"), invalid + "corpus is missing$"),
    ]
    assert stm_record(m, raw) == raw
    for over, message in cases:
        with pytest.raises(ValueError, match=message):
            load_bytes(tmp_path, stm_record(m, raw, **over))
