import warnings

import numpy as np
import pytest

from _morvel import DMR, Corpus
import records
from procs import interrupt_each
from synth import corpus_file, disjoint_corpus

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["a", "a", "e", "f", "g"], ["g", "f", "e"], ["c", "d", "b", "b"],
        ["e", "f", "g", "g", "a"]]
X = [[0.0], [1.0], [0.0], [1.0], [0.5], [2.0]]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
SETTINGS_ORDER = ["num_topics", "beta", "optimize_interval", "burn_in", "seed", "prior_variance", "alpha",
                  "alpha_epsilon", "lbfgs_iters", "sampler", "num_threads"]


def fitted(k=3, settings=None, **kw):
    kw.setdefault("iters", 30)
    kw.setdefault("progress", False)
    return DMR(k, seed=4, **(settings or {})).fit(DOCS, X, **kw)


def planted(seed=0, K=3, W=8, D=400, L=40):
    """Documents drawn from the model: alpha_dk = exp(l_k0 + l_k1 x_d), topics on disjoint words."""
    rng = np.random.default_rng(seed)
    truth = np.array([[-0.5, 2.0], [0.5, 0.0], [-0.5, -2.0]])
    x = rng.integers(0, 2, size=(D, 1)).astype(float)
    docs = []
    for d in range(D):
        theta = rng.dirichlet(np.exp(truth[:, 0] + truth[:, 1] * x[d, 0]))
        docs.append([f"t{k}_{rng.integers(W)}" for k in rng.choice(K, size=L, p=theta)])
    return docs, x, truth


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
        ((-3,), {}, ValueError, "num_topics must be >= 1, got -3"),
        # num_topics is checked before any other argument is converted
        ((0,), dict(beta="x"), ValueError, "num_topics must be >= 1, got 0"),
        (("2",), {}, TypeError, "argument 'num_topics': "),
        ((2,), dict(beta="x"), TypeError, "argument 'beta': "),
        ((2,), dict(seed=1.5), TypeError, "argument 'seed': "),
        ((2,), dict(seed=-1), OverflowError, ""),
        ((2,), dict(alpha="x", prior_variance="y"), TypeError, "argument 'alpha': "),
        ((2,), dict(lbfgs_iters=-1), OverflowError, ""),
        ((2,), dict(sampler=3), TypeError, "argument 'sampler': "),
        # then the checks, in order: beta, alpha, prior_variance, alpha_epsilon, sampler
        ((5,), dict(beta=0.0, sampler="mallet"), ValueError, "beta must be > 0"),
        ((5,), dict(beta=float("nan")), ValueError, "beta must be > 0"),
        ((5,), dict(beta=float("inf"), alpha=0.0), ValueError, "beta must be > 0"),
        ((5,), dict(alpha=-1.0, prior_variance=0.0), ValueError, "alpha must be > 0"),
        ((5,), dict(prior_variance=float("inf"), alpha_epsilon=-1.0), ValueError, "prior_variance must be > 0"),
        ((5,), dict(alpha_epsilon=-1e-300), ValueError, "alpha_epsilon must be finite and >= 0"),
        ((5,), dict(alpha_epsilon=float("inf"), sampler="x"), ValueError, "alpha_epsilon must be finite and >= 0"),
        ((5,), dict(sampler="mallet"), ValueError, 'unknown sampler "mallet"; expected "sparse", "warp", or "cvb0"'),
        ((5,), dict(sampler="lightlda"), ValueError, 'unknown sampler "lightlda"; expected "sparse"'),
        ((5,), dict(sampler="Sparse"), ValueError, 'unknown sampler "Sparse"; expected'),
        ((5,), dict(sampler='a"b\\'), ValueError, r'unknown sampler "a\"b\\"; expected'),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        DMR(*args, **kwargs)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize(
    "kwargs, key, value",
    [
        (dict(sampler="warplda"), "sampler", "warp"),
        (dict(sampler="warp"), "sampler", "warp"),
        (dict(sampler="cvb"), "sampler", "cvb0"),
        (dict(num_threads=0), "num_threads", 1),
        (dict(beta=5e-324), "beta", 5e-324),
        (dict(alpha_epsilon=-0.0), "alpha_epsilon", 0.0),
        (dict(lbfgs_iters=0), "lbfgs_iters", 0),
    ],
)
def test_constructor_accepts(kwargs, key, value):
    assert DMR(5, **kwargs).settings[key] == value


def test_settings_order_round_trip_and_unfitted_members():
    m = DMR(4, seed=9, alpha=0.3, sampler="cvb")
    assert list(m.settings) == SETTINGS_ORDER
    assert DMR(**m.settings).settings == m.settings
    assert repr(m) == "DMR(num_topics=4, fitted=false)"
    assert (m.seed, m.num_topics, m.theta_draws) == (9, 4, None)
    for name in ["alpha", "feature_effects", "feature_effect_se", "feature_names", "topic_word", "doc_topic",
                 "vocabulary", "doc_names", "doc_lengths", "fit_history", "converged", "early_stopped",
                 "topic_names"]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.top_words()
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.coherence()
    # Names may be set before a fit (K of them); the fit replaces them with the defaults.
    m.topic_names = ["a", "b", "c", "d"]
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    with pytest.raises(ValueError, match=r"^topic_names must have length 4 \(got 1\)$"):
        m.topic_names = ["a"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    m.fit(DOCS, X, iters=5, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2", "topic_3"]
    assert repr(m) == "DMR(num_topics=4, fitted=true)"


# ---- fit


DICT_DOCS = {"a": ["x"]}


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        # conversions first, in signature order
        ((DOCS, X), dict(feature_names="f"), TypeError, "argument 'feature_names': "),
        ((DOCS, X), dict(iters=-1, convergence_tol=-1.0), OverflowError, ""),
        ((DOCS, X), dict(keep_theta_draws=1), TypeError, "argument 'keep_theta_draws': "),
        ((DOCS, X), dict(convergence_tol="x"), TypeError, "argument 'convergence_tol': "),
        ((DOCS, X), dict(num_threads=1.0), TypeError, "argument 'num_threads': "),
        # then the checks, in order
        ((DICT_DOCS,), dict(convergence_tol=-1e-9, progress=3), ValueError,
         "convergence_tol must be finite and >= 0 (got -0.000000001)"),
        ((DOCS, X), dict(convergence_tol=float("nan")), ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
        ((DICT_DOCS,), dict(progress=3), TypeError, "progress must be callable, a bool, or None, got int"),
        ((DICT_DOCS,), dict(num_samples=0), ValueError,
         "num_samples must be >= 1 (it is the number of posterior snapshots averaged into doc_topic; 0 leaves "
         "doc_topic undefined)"),
        ((DICT_DOCS,), {}, ValueError, "DMR.fit: features (or covariates) is required"),
        ((DICT_DOCS, None), dict(covariates=None), ValueError, "DMR.fit: features (or covariates) is required"),
        ((DICT_DOCS, X), dict(covariates=X), ValueError, "DMR.fit: pass either features= or covariates=, not both"),
        ((DICT_DOCS, X), {}, ValueError, "fit() expects a Corpus or a list of token lists"),
        (([], X), {}, ValueError, "corpus has no words after tokenization (all documents are empty)"),
        ((DOCS, X[:5]), {}, ValueError, "features has 5 rows but corpus has 6 documents"),
        ((DOCS, [[0.0]] * 5 + [[float("inf")]]), {}, ValueError,
         "features contains non-finite values (NaN or inf) at row 5, col 0"),
        ((DOCS, [[0.0]] * 5 + [[0.0, 1.0]]), {}, ValueError, "all feature rows must have the same length"),
        ((DOCS, [["x"]] * 6), {}, ValueError, "could not convert the input to a float64 matrix"),
        ((DOCS, np.zeros((6, 1, 1))), {}, ValueError, "features must be a 1-D or 2-D array; got a 3-D array"),
        ((DOCS, X), dict(feature_names=["a", "b"]), ValueError, "feature_names has 2 entries but features has 1 columns"),
        ((DOCS, X), dict(offset=np.zeros((6, 2))), ValueError, "offset must have shape (num_docs=6, num_topics=3)"),
        ((DOCS, X), dict(offset=np.zeros((5, 3))), ValueError, "offset must have shape (num_docs=6, num_topics=3)"),
        ((DOCS, X), dict(offset=[[0.0] * 3] * 5 + [[0.0, 0.0, float("nan")]]), ValueError,
         "offset contains non-finite values (NaN or inf) at row 5, col 2"),
    ],
)
def test_fit_errors_leave_the_model_unchanged(args, kwargs, exc, message):
    m = fitted()
    before = m.topic_word.copy(), m.feature_effects.copy()
    with pytest.raises(exc) as e:
        m.fit(*args, **kwargs)
    assert str(e.value).startswith(message), str(e.value)
    assert np.array_equal(m.topic_word, before[0]) and np.array_equal(m.feature_effects, before[1])


def test_fit_results():
    m = fitted(iters=60, feature_names=["x"])
    K, V, D = 3, 7, len(DOCS)
    assert m.topic_word.shape == (K, V) and m.doc_topic.shape == (D, K)
    assert np.allclose(m.topic_word.sum(axis=1), 1) and np.allclose(m.doc_topic.sum(axis=1), 1)
    assert m.feature_names == ["intercept", "x"]
    assert m.feature_effects.shape == (K, 2)
    assert m.doc_lengths == [len(d) for d in DOCS]
    assert sum(m.doc_lengths) == sum(len(d) for d in DOCS)
    assert m.vocabulary == ["a", "b", "c", "d", "e", "f", "g"]
    assert np.array_equal(m.alpha, np.exp(m.feature_effects[:, 0]) + 1e-10)
    assert m.theta_draws.dtype == np.float32 and m.theta_draws.shape == (25, D, K)
    # Generated names without feature_names; the covariates alias; a 1-D input is one column; a
    # matrix with no columns leaves the intercept alone.
    assert fitted(feature_names=None).feature_names == ["intercept", "feature_0"]
    a = DMR(3, seed=4).fit(DOCS, covariates=X, iters=30, progress=False)
    b = DMR(3, seed=4).fit(DOCS, np.array([r[0] for r in X]), iters=30, progress=False)
    assert np.array_equal(a.doc_topic, fitted().doc_topic) and np.array_equal(b.doc_topic, a.doc_topic)
    c = DMR(3, seed=4).fit(DOCS, [[]] * 6, iters=30, progress=False)
    assert c.feature_names == ["intercept"] and c.feature_effects.shape == (3, 1)


def test_corpus_argument(tmp_path):
    corpus = Corpus.from_documents(DOCS)
    m = DMR(2, seed=1).fit(corpus, X, iters=10, progress=False)
    assert m.vocabulary == corpus.vocabulary and len(m.doc_topic) == len(DOCS)
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        DMR(2).fit(corpus_file(tmp_path / "none.crp", ["a"], []), [])


@pytest.mark.parametrize(
    "settings, kw",
    [
        ({}, dict(iters=0)),
        (dict(optimize_interval=0, burn_in=0), dict(iters=40)),
        (dict(burn_in=40, optimize_interval=5), dict(iters=40)),
        (dict(alpha=0.5, optimize_interval=15, burn_in=30), dict(iters=40)),  # 15 and 30 are not past the burn-in
    ],
)
def test_no_refit_keeps_the_prior_mean(settings, kw):
    m = fitted(settings=settings, **kw)
    alpha = settings.get("alpha", 0.1)
    want = np.tile([np.log(alpha), 0.0], (3, 1))
    assert np.array_equal(m.feature_effects, want)
    assert m.feature_effect_se is None
    assert np.allclose(m.alpha, alpha + 1e-10)


def test_refits_give_standard_errors():
    m = fitted(settings=dict(burn_in=10, optimize_interval=10), iters=40)
    assert not np.array_equal(m.feature_effects[:, 0], np.full(3, np.log(0.1)))
    se = m.feature_effect_se
    assert se.shape == (3, 2) and np.all(se > 0) and np.all(np.isfinite(se))
    # A re-fit with no iterations never converges: lambda stays and the errors are dropped.
    m = fitted(settings=dict(burn_in=10, optimize_interval=10, lbfgs_iters=0), iters=40)
    assert np.array_equal(m.feature_effects, np.tile([np.log(0.1), 0.0], (3, 1)))
    assert m.feature_effect_se is None


@pytest.mark.parametrize("sampler", ["sparse", "warp", "cvb0"])
def test_planted_coefficient_signs_are_recovered(sampler):
    docs, x, truth = planted()
    m = DMR(3, seed=3, burn_in=50, optimize_interval=10, prior_variance=10.0, sampler=sampler)
    m.fit(docs, x, iters=200, progress=False)
    vocab = np.array(m.vocabulary)
    block = np.array([[m.topic_word[k, np.char.startswith(vocab, f"t{b}_")].sum() for b in range(3)]
                      for k in range(3)])
    planted_of = block.argmax(axis=1)
    assert sorted(planted_of) == [0, 1, 2]
    effect = {b: m.feature_effects[k, 1] for k, b in enumerate(planted_of)}
    assert effect[0] > 1.0 and effect[2] < -1.0 and abs(effect[1]) < 1.0


def test_offset_enters_the_prior():
    docs, x, _ = planted(D=200)
    kw = dict(iters=100, progress=False)
    settings = dict(burn_in=20, optimize_interval=10, prior_variance=100.0)
    plain = DMR(3, seed=3, **settings).fit(docs, x, **kw)
    shifted = DMR(3, seed=3, **settings).fit(docs, x, offset=np.full((200, 3), 2.0), **kw)
    # The coefficients absorb a constant offset: the intercepts drop by about its size.
    drop = np.sort(plain.feature_effects[:, 0]) - np.sort(shifted.feature_effects[:, 0])
    assert np.all(np.abs(drop - 2.0) < 0.5), drop


@pytest.mark.parametrize("sampler", ["warp", "cvb0"])
def test_other_backends(sampler):
    m = fitted(settings=dict(sampler=sampler), iters=40, check_every=5, convergence_tol=0.5)
    assert m.fit_history == [] and m.converged is False
    assert (m.theta_draws is None) == (sampler == "cvb0")
    assert np.allclose(m.doc_topic.sum(axis=1), 1) and np.allclose(m.topic_word.sum(axis=1), 1)


@pytest.mark.parametrize(
    "kw, count",
    [
        (dict(iters=40, num_theta_draws=25), 25),  # interval max(1, 40 // 50) = 1: the 25 most recent
        (dict(iters=100, num_theta_draws=5), 5),  # interval 10: ten draws, five kept
        (dict(iters=7, num_theta_draws=2**63), 7),  # 2 * num_theta_draws does not wrap: every sweep
        (dict(iters=40, keep_theta_draws=False), None),
        (dict(iters=40, num_theta_draws=0), None),
    ],
)
def test_draw_schedule(kw, count):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the memory advice for 2^63 draws
        m = fitted(**kw)
    assert (None if m.theta_draws is None else len(m.theta_draws)) == count
    if count:
        assert np.allclose(m.theta_draws.sum(axis=2), 1, atol=1e-5)


def test_draws_follow_their_interval():
    # With interval 10 the kept draws are those of sweeps 60 .. 100; a fit of 60 sweeps ends on
    # the first of them, so its last draw is the longer fit's first.
    long = fitted(iters=100, num_theta_draws=5)
    short = fitted(iters=60, num_theta_draws=3)  # interval 10 as well
    assert np.array_equal(long.theta_draws[0], short.theta_draws[-1])


def test_trace_and_early_stop():
    m = fitted(iters=50, check_every=10)
    assert [it for it, _ in m.fit_history] == [10, 20, 30, 40, 50] and m.converged is False
    assert all(ll < 0 for _, ll in m.fit_history)
    assert fitted(iters=50, check_every=0, convergence_tol=0.5).fit_history == []
    stopped = fitted(iters=50, check_every=10, convergence_tol=0.5)
    assert [it for it, _ in stopped.fit_history] == [10, 20] and stopped.converged and stopped.early_stopped
    # The snapshot phase still runs in full: the estimates are normalised.
    assert np.allclose(stopped.doc_topic.sum(axis=1), 1)


def test_zero_sample_interval_repeats_the_final_state():
    one = fitted(num_samples=1, sample_interval=0)
    three = fitted(num_samples=3, sample_interval=0)
    assert np.allclose(one.doc_topic, three.doc_topic) and np.allclose(one.topic_word, three.topic_word)


def test_progress_reports():
    seen = []
    fitted(iters=20, progress=lambda it, total, p: seen.append((it, total, dict(p))), progress_interval=7)
    assert [(it, total) for it, total, _ in seen] == [(7, 20), (14, 20), (20, 20)]
    assert all(list(p) == ["ll"] and isinstance(p["ll"], float) for _, _, p in seen)
    # The reported value is the coefficient objective per token, not the trace's log-likelihood.
    m = fitted(iters=20, check_every=20, progress=lambda it, total, p: seen.append((it, total, dict(p))))
    assert seen[-1][2]["ll"] != m.fit_history[-1][1] / 27
    for kw in [dict(progress_interval=0), dict(settings=dict(sampler="cvb0"))]:
        calls = []
        fitted(iters=20, progress=lambda *a: calls.append(a), **kw)
        assert calls == []


def test_callback_errors():
    m = fitted()
    before = m.topic_word.copy(), m.fit_history, m.feature_effects.copy()

    def ordinary(*_):
        raise ValueError("ignored")

    fitted(progress=ordinary, progress_interval=1)  # an Exception is dropped and the fit goes on
    calls = []

    def interrupt(it, *_):
        calls.append(it)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS, X, iters=40, progress=interrupt, progress_interval=10)
    assert calls == [10]
    assert np.array_equal(m.topic_word, before[0]) and m.fit_history == before[1]
    assert np.array_equal(m.feature_effects, before[2])


def test_worker_count():
    docs = disjoint_corpus(docs=40)
    x = [[i % 2] for i in range(40)]
    a = DMR(4, seed=2).fit(docs, x, iters=20, progress=False, num_threads=3)
    b = DMR(4, seed=2, num_threads=3).fit(docs, x, iters=20, progress=False)
    c = DMR(4, seed=2, num_threads=3).fit(docs, x, iters=20, progress=False, num_threads=0)
    d = DMR(4, seed=2).fit(docs, x, iters=20, progress=False)
    assert np.array_equal(a.topic_word, b.topic_word)
    assert np.array_equal(c.topic_word, d.topic_word)
    assert not np.array_equal(a.topic_word, d.topic_word)


def test_too_frequent_word_is_refused():
    with pytest.raises(ValueError, match="^morvel: a word occurs 32768 times"):
        DMR(2**16 + 1).fit([["w"] * 32768], [[0.0]], iters=1, progress=False)


def test_theta_draw_memory_warning():
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        DMR(2, sampler="cvb0").fit(DOCS, X, iters=2, num_theta_draws=2**27, progress=False)
    assert any("keep_theta_draws will retain" in str(x.message) for x in w)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            DMR(2).fit(DOCS, X, iters=2, num_theta_draws=2**27, progress=False)


# ---- the shared result surface


def test_top_words_and_coherence():
    m = fitted()
    assert m.top_words(0) == [[], [], []]
    assert all(len(t) == 7 for t in m.top_words(10**6))
    assert len(m.top_words(5, topic=2)) == 5 and all(isinstance(w, str) for w in m.top_words(5, topic=2))
    pairs = m.top_words(5, topic=2, weights=True)
    assert all(isinstance(w, str) and isinstance(p, float) for w, p in pairs)
    with pytest.raises(ValueError, match=r"^topic 3 out of range \(num_topics=3\)$"):
        m.top_words(topic=3)
    with pytest.raises(OverflowError):
        m.top_words(topic=-1)
    with pytest.raises(TypeError, match="argument 'topic'"):
        m.top_words(topic="topic_0")
    scores = m.coherence(3)
    assert scores.shape == (3,) and scores.dtype == np.float64
    with pytest.raises(TypeError, match="got a bool"):
        m.coherence(True)
    with pytest.raises(TypeError, match="must be a non-negative int.$"):
        m.coherence(2.5)
    with pytest.raises(TypeError, match="texts="):
        m.coherence(DOCS)


def test_getters_return_copies():
    m = fitted()
    m.topic_word[0, 0] = 99.0
    m.feature_effects[0, 0] = 99.0
    m.topic_names.append("x")
    assert m.topic_word[0, 0] != 99.0 and m.feature_effects[0, 0] != 99.0 and len(m.topic_names) == 3


# ---- determinism


FIT_SCRIPT = """
import hashlib
import numpy as np
from _morvel import DMR
docs = [[f"w{(i * 7 + j * 3) % 23}" for j in range(5 + i % 9)] for i in range(60)]
x = [[i % 3, (i * 0.37) % 1] for i in range(60)]
m = DMR(5, seed=11, num_threads=4, burn_in=10, optimize_interval=10).fit(
    docs, x, iters=40, progress=False, num_samples=2, sample_interval=3)
h = hashlib.sha256()
for a in (m.topic_word, m.doc_topic, m.theta_draws, m.feature_effects, m.feature_effect_se,
          m.transform(docs[:20], np.array(x[:20], float), seed=3)):
    h.update(a.tobytes())
h.update(repr(m.fit_history).encode())
print(h.hexdigest())
"""


def test_same_result_for_any_pool_size(outputs_on_1_and_4_cpus):
    assert len(outputs_on_1_and_4_cpus(FIT_SCRIPT)) == 1


CTRL_C_CALLS = {
    "sparse fit": "DMR(3, seed=1).fit(D, F, iters=10**12, num_samples=1, progress=False)",
    "sparse fit on two workers": "DMR(3, seed=1).fit(D, F, iters=10**12, num_samples=1, num_threads=2, progress=False)",
    "warp fit": "DMR(3, sampler='warp').fit(D, F, iters=10**12, num_samples=1, progress=False)",
    "cvb0 fit": "DMR(3, sampler='cvb0').fit(D, F, iters=10**12, progress=False)",
    "snapshot phase": "m.fit(D, F, iters=1, num_samples=10**12, sample_interval=1, progress=False)",
    "transform": "m.transform(D[:3], iters=10**12)",
}


def test_ctrl_c_stops_long_calls_and_keeps_the_model():
    setup = """
        import numpy as np
        from _morvel import DMR
        D = [[f"w{(i * 7 + j * 3) % 40}" for j in range(20)] for i in range(60)]
        F = [[i % 2] for i in range(60)]
        m = DMR(4, seed=1).fit(D, F, iters=5, progress=False)
        before = m.topic_word.copy(), m.feature_effects.copy()
    """
    kept = "np.array_equal(m.topic_word, before[0]) and np.array_equal(m.feature_effects, before[1])"
    lines, err = interrupt_each(setup, CTRL_C_CALLS, kept)
    assert lines == [f"{name} stopped True True" for name in CTRL_C_CALLS], err


# ---- save and load


def test_save_load_round_trip(tmp_path):
    m = fitted(settings=dict(sampler="warp", num_threads=3, alpha=0.2, alpha_epsilon=1e-6, burn_in=10,
                             optimize_interval=10, prior_variance=2.0, lbfgs_iters=7), iters=40,
               feature_names=["x"])
    m.topic_names = ["p", "q", "r"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    assert path.read_bytes()[:8] == b"MORVEL\x01\x02"
    n = DMR.load(str(path))
    assert n.settings == m.settings
    for name in ["topic_word", "doc_topic", "feature_effects", "feature_effect_se", "theta_draws", "alpha"]:
        a, b = getattr(m, name), getattr(n, name)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name
    for name in ["feature_names", "topic_names", "fit_history", "converged", "vocabulary", "doc_names",
                 "doc_lengths"]:
        assert getattr(m, name) == getattr(n, name), name
    assert repr(n) == repr(m)
    assert np.array_equal(m.transform(DOCS, seed=2), n.transform(DOCS, seed=2))
    again = tmp_path / "again.morvel"
    n.save(str(again))
    assert again.read_bytes() == path.read_bytes()


# A DMR file written field by field, to make the ones save() never writes.
from records import arr2 as _arr2, corpus as _corpus, f64 as _f64, strings as _strs, u64 as _u64  # noqa: E402


VOCAB = ["a", "b", "c"]
CDOCS = [[0, 1], [2, 2, 1]]


OK = object()  # the consistent default of a field


def dmr_file(K=2, fitted=1, phi=OK, theta=OK, effects=OK, names=("intercept", "x"), corpus=OK,
             topic_names=(), se=None, draws=None, beta=0.01, alpha=0.1, eps=1e-10, tag=2, version=1):
    phi = np.full((K, 3), 1 / 3) if phi is OK else phi
    theta = np.full((2, K), 1 / max(K, 1)) if theta is OK else theta
    effects = np.tile([np.log(alpha)] + [0.0] * (len(names) - 1), (K, 1)) if effects is OK else effects
    body = _u64(K) + _f64(beta) + _u64(50) + _u64(200) + _u64(13) + _f64(1.0) + _u64(20) + bytes([fitted])
    body += _arr2(phi) + _arr2(theta) + _arr2(effects) + _strs(names)
    body += (_corpus(VOCAB, CDOCS) if corpus is OK else corpus) + _strs(topic_names)
    body += _u64(1) + _u64(10) + _f64(-5.0) + b"\x00"
    if draws is None:
        body += b"\x00"
    else:
        d = np.asarray(draws, np.float32)
        body += b"\x01" + b"".join(_u64(n) for n in d.shape) + _u64(d.size) + d.astype("<f4").tobytes()
    body += _arr2(se) + _f64(alpha) + _f64(eps)
    return b"MORVEL" + bytes([version, tag]) + body


def test_crafted_file_loads(tmp_path):
    path = tmp_path / "m.morvel"
    path.write_bytes(dmr_file(draws=np.full((2, 2, 2), 0.5), se=np.ones((2, 2))) + b"trailing bytes")
    m = DMR.load(str(path))
    assert m.topic_names == ["topic_0", "topic_1"]  # an empty stored list gets the defaults
    assert m.feature_names == ["intercept", "x"] and m.fit_history == [(10, -5.0)]
    assert m.theta_draws.shape == (2, 2, 2) and np.array_equal(m.feature_effect_se, np.ones((2, 2)))
    assert m.settings == dict(num_topics=2, beta=0.01, optimize_interval=50, burn_in=200, seed=13,
                              prior_variance=1.0, alpha=0.1, alpha_epsilon=1e-10, lbfgs_iters=20,
                              sampler="sparse", num_threads=1)
    # Stored names of another length load as they are.
    path.write_bytes(dmr_file(topic_names=["only"]))
    assert DMR.load(str(path)).topic_names == ["only"]
    # The alpha getter clamps the intercept at 500.
    path.write_bytes(dmr_file(effects=[[1000.0, 0.0], [0.0, 0.0]]))
    assert DMR.load(str(path)).alpha.tolist() == [np.exp(500.0) + 1e-10, 1.0 + 1e-10]


@pytest.mark.parametrize(
    "data, message",
    [
        (b"MORVEL\x01", "not a morvel model file (unrecognized header; file may be corrupt or saved by an older "
                        "version)"),
        (b"NOTMOR\x01\x02" + b"\x00" * 50, "not a morvel model file (unrecognized header"),
        (dmr_file(version=2), "unsupported save-format version 2 (this build supports version 1)"),
        (dmr_file(tag=3), "file was saved by model LabeledLDA but you are trying to load it as DMR"),
        (dmr_file()[:60], "not a valid morvel model file: "),
        (dmr_file(fitted=2), "not a valid morvel model file: "),
        (dmr_file(K=0), "not a valid morvel model file: num_topics must be >= 1"),
        (dmr_file(beta=0.0), "not a valid morvel model file: beta must be > 0"),
        (dmr_file(alpha=-1.0, effects=np.zeros((2, 2))), "not a valid morvel model file: alpha must be > 0"),
        (dmr_file(eps=float("nan")), "not a valid morvel model file: alpha_epsilon must be finite and >= 0"),
        (dmr_file(phi=None), "not a valid morvel model file: topic_word is missing"),
        (dmr_file(theta=None), "not a valid morvel model file: doc_topic is missing"),
        (dmr_file(effects=None), "not a valid morvel model file: feature_effects is missing"),
        (dmr_file(corpus=b"\x00"), "not a valid morvel model file: corpus is missing"),
        (dmr_file(phi=np.ones((2, 4))), "not a valid morvel model file: topic_word"),
        (dmr_file(phi=np.ones((3, 3))), "not a valid morvel model file: topic_word"),
        (dmr_file(theta=np.ones((3, 2))), "not a valid morvel model file: doc_topic"),
        (dmr_file(effects=np.ones((2, 3))), "not a valid morvel model file: feature_effects"),
        (dmr_file(effects=np.ones((0, 0)), names=()), "not a valid morvel model file: feature_names is empty"),
        (dmr_file(se=np.ones((2, 1))), "not a valid morvel model file: feature_effect_se"),
        (dmr_file(draws=np.ones((1, 3, 2))), "not a valid morvel model file: theta_draws"),
        (dmr_file(corpus=_corpus(VOCAB, [[0, 3]])), "not a valid morvel model file: corpus document 0 holds word "
                                                    "id 3, but the vocabulary has 3 words"),
    ],
)
def test_bad_files_are_refused(tmp_path, data, message):
    path = tmp_path / "m.morvel"
    path.write_bytes(data)
    with pytest.raises(ValueError) as e:
        DMR.load(str(path))
    assert str(e.value).startswith(message), str(e.value)


def test_inconsistent_stored_array_is_a_corrupt_array(tmp_path):
    path = tmp_path / "m.morvel"
    good = dmr_file()
    bad = good.replace(_arr2(np.full((2, 3), 1 / 3)), b"\x01" + _u64(2) + _u64(4) + _u64(6)
                       + np.full(6, 1 / 3).astype("<f8").tobytes(), 1)
    assert bad != good
    path.write_bytes(bad)
    with pytest.raises(ValueError, match="^corrupt saved 2-D array: "):
        DMR.load(str(path))


def test_save_and_load_errors(tmp_path):
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        DMR(2).save(str(tmp_path / "x"))
    with pytest.raises(TypeError, match="argument 'path'"):
        fitted().save(3)
    with pytest.raises(OSError):
        DMR.load(str(tmp_path / "missing"))


# ---- transform


def test_transform_errors():
    m = fitted()
    with pytest.warns(DeprecationWarning, match=r"^transform\(iterations=\) is deprecated; use iters= instead$"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            DMR(2).transform(DOCS, iterations=5)
    cases = [
        ((DOCS, [[1.0]] * 6), {}, TypeError, "argument 'features': "),
        ((DOCS, np.ones(6)), {}, TypeError, "argument 'features': "),
        ((DOCS,), dict(iters=-1), OverflowError, ""),
        (({"a": 1},), {}, ValueError, "transform() expects a Corpus or a list of token lists"),
        ((DOCS, np.ones((5, 1))), {}, ValueError, "features rows must match number of documents"),
        ((DOCS, np.ones((6, 2))), {}, ValueError, "features must have 1 columns (the 1 training covariates, "
                                                  "no intercept)"),
        ((DOCS, np.array([[0.0]] * 5 + [[np.nan]])), {}, ValueError,
         "features contains non-finite values (NaN or inf) at row 5, col 0"),
    ]
    for args, kwargs, exc, message in cases:
        with pytest.raises(exc) as e:
            m.transform(*args, **kwargs)
        assert str(e.value).startswith(message), str(e.value)


def test_transform_priors():
    m = fitted(settings=dict(burn_in=10, optimize_interval=10), iters=40)
    assert m.transform([]).shape == (0, 3)
    # A document with no known tokens gets its normalised prior.
    base = m.alpha / m.alpha.sum()
    assert np.allclose(m.transform([["zzz"], []]), [base, base], rtol=1e-12, atol=0)
    f = np.array([[2.0], [-1.0]])
    a = np.exp(m.feature_effects[:, 0] + m.feature_effects[:, 1] * f) + 1e-10
    assert np.allclose(m.transform([[], ["zzz"]], f), a / a.sum(axis=1, keepdims=True), rtol=1e-12, atol=0)


@pytest.mark.parametrize("kw", [dict(iters=0), dict(iters=10, burn_in=10), dict(iters=5, burn_in=10)])
def test_transform_without_snapshots_uses_the_last_assignment(kw):
    # Row = (n + a) / (N + A) for whole counts n summing to N.
    m = fitted()
    doc = ["a", "b", "c", "a", "g", "UNKNOWN"]
    row = m.transform([doc], **kw)[0]
    a = m.alpha
    n = row * (5 + a.sum()) - a
    assert np.allclose(n, np.round(n), atol=1e-9) and round(n.sum()) == 5


def test_transform_seeds_and_alias():
    m = fitted()
    docs = [d + ["UNKNOWN"] for d in DOCS]
    base = m.transform(docs, seed=5)
    assert np.array_equal(base, m.transform(docs, seed=5))
    assert not np.array_equal(base, m.transform(docs, seed=6))
    assert np.array_equal(m.transform(docs), m.transform(docs, seed=4))  # the model's seed
    assert np.allclose(base.sum(axis=1), 1)
    with pytest.warns(DeprecationWarning):
        assert np.array_equal(m.transform(docs, iters=50, iterations=20, seed=1), m.transform(docs, iters=50, seed=1))
    with pytest.warns(DeprecationWarning):
        assert np.array_equal(m.transform(docs, iterations=20, seed=1), m.transform(docs, iters=20, seed=1))
    # A Corpus works as input, mapped through its own vocabulary.
    assert np.array_equal(m.transform(Corpus.from_documents(DOCS), seed=5), m.transform(DOCS, seed=5))
