import textwrap
import warnings

import numpy as np
import pytest

from _morvel import LDA, KeyATM
import records
from procs import interrupt_each
from synth import disjoint_corpus

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
DOCS = disjoint_corpus(num_topics=3, per=6, docs=90, length=30, seed=4)
KEYWORDS = {"zero": ["w0_0", "w0_1"], "one": ["w1_0", "w1_1"]}


def fitted(keywords=KEYWORDS, settings=None, **kw):
    kw.setdefault("iters", 40)
    kw.setdefault("progress", False)
    return KeyATM(keywords, **{"num_topics": 3, "seed": 2, **(settings or {})}).fit(DOCS, **kw)


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (([("a", ["x"])],), {}, TypeError, "keywords"),
        (({},), {}, ValueError, "^provide at least one seeded/keyword topic$"),
        (({1: ["x"]},), {}, ValueError, "^seed/keyword dict keys must be strings"),
        (({"a": "x"},), {}, ValueError, "^seed/keyword dict values must be lists of strings$"),
        (({"a": ["x"]},), {}, ValueError, "^need at least 2 topics$"),
        (({"a": [], "b": [], "c": []},), {"num_topics": 2}, ValueError,
         "^num_topics must be >= the number of keyword topics$"),
        (({"a": ["x"]},), {"num_topics": 0}, ValueError, "^num_topics must be >= 1, got 0$"),
        (({"a": ["x"]},), {"num_topics": 2, "alpha": 0.0, "estimate_alpha": False}, ValueError,
         "^alpha, beta, beta_keyword, gamma1, gamma2 must be > 0$"),
        (({"a": ["x"]},), {"num_topics": 2, "beta": float("nan")}, ValueError, "^alpha, beta, beta_keyword"),
        (({"a": ["x"]},), {"num_topics": 2, "gamma2": -1.0}, ValueError, "^alpha, beta, beta_keyword"),
        (({"a": ["x"]},), {"num_topics": 2, "beta_keyword": float("inf")}, ValueError, "^alpha, beta, beta_keyword"),
        (({"a": ["x"]},), {"num_topics": 2, "sampler": "CVB0"}, ValueError,
         '^unknown sampler "CVB0"; expected "sparse" or "cvb0"$'),
        (({"a": ["x"]},), {"num_topics": 2, "num_threads": -1}, OverflowError, None),
        (({"a": ["x"]},), {"num_topics": 2, "beta": "x"}, TypeError, "beta"),
        # The dictionary's problem is reported after the conversions and before the topic count.
        (({},), {"num_topics": 1, "beta": "x"}, TypeError, "beta"),
        (({1: []},), {"num_topics": 1}, ValueError, "^seed/keyword dict keys"),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        KeyATM(*args, **kwargs)


def test_new_object():
    m = KeyATM({"a": ["x"]}, num_topics=4, sampler="cvb", num_threads=0)
    assert m.settings == {"keywords": {"a": ["x"]}, "num_topics": 4, "alpha": 0.25, "beta": 0.01, "beta_keyword": 0.1, "gamma1": 1.0,
                          "gamma2": 1.0, "seed": 13, "estimate_alpha": True, "sampler": "cvb0", "num_threads": 1}
    assert list(m.settings) == ["keywords", "num_topics", "alpha", "beta", "beta_keyword", "gamma1", "gamma2", "seed",
                                "estimate_alpha", "sampler", "num_threads"]
    assert repr(m) == "KeyATM(keyword_topics=1, num_topics=4, fitted=false)"
    assert m.num_topics == 4 and m.seed == 13
    assert m.theta_draws is None and m.feature_names == [] and m.time_labels == [] and m.time_state == []
    for name in ["topic_word", "doc_topic", "alpha", "keyword_rate", "fit_history", "log_likelihood_history",
                 "alpha_history", "pi_history", "topic_names", "feature_effects", "feature_effect_se",
                 "time_prevalence", "transition_matrix", "vocabulary", "doc_lengths"]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    # An empty keyword list and a dict subclass are accepted.
    class Ordered(dict):
        pass
    assert KeyATM(Ordered(a=[], b=["y"])).num_topics == 2


def test_ignored_alpha_warns_once():
    with pytest.warns(UserWarning, match=r"^KeyATM\(alpha=…\) is ignored when estimate_alpha=True") as w:
        m = KeyATM({"a": ["x"]}, num_topics=2, alpha=0.5)
    assert len(w) == 1 and m.settings["alpha"] == 0.5
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        KeyATM({"a": ["x"]}, num_topics=2, alpha=0.5, estimate_alpha=False)
        KeyATM({"a": ["x"]}, num_topics=2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            KeyATM({"a": ["x"]}, num_topics=2, alpha=0.5)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0,), {}, ValueError, "^num_topics must be >= 1, got 0$"),
        ((1,), {}, ValueError, "^need at least 2 topics$"),
        ((1,), {"alpha": 0.0}, ValueError, "^need at least 2 topics$"),
        ((2,), {"alpha": 0.0}, ValueError, "^alpha and beta must be > 0$"),
        ((2,), {"beta": float("inf")}, ValueError, "^alpha and beta must be > 0$"),
        ((2,), {"seed": -1}, OverflowError, None),
    ],
)
def test_weighted_lda_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        KeyATM.weighted_lda(*args, **kwargs)


def test_weighted_lda():
    m = KeyATM.weighted_lda(3, alpha=0.2, seed=4)
    assert m.settings == {"keywords": {}, "num_topics": 3, "alpha": 0.2, "beta": 0.01, "beta_keyword": 0.1, "gamma1": 1.0,
                          "gamma2": 1.0, "seed": 4, "estimate_alpha": True, "sampler": "sparse", "num_threads": 1}
    assert repr(m) == "KeyATM(keyword_topics=0, num_topics=3, fitted=false)"
    m.fit(DOCS, iters=10, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert m.keyword_rate.tolist() == [0.0, 0.0, 0.0] and m.pi_history == []


# ---- fit driver


def test_fit_results():
    m = fitted(iters=50, progress_interval=10, weights="none")
    assert repr(m) == "KeyATM(keyword_topics=2, num_topics=3, fitted=true)"
    assert m.topic_names == ["zero", "one", "topic_2"]
    V = len(m.vocabulary)
    assert m.topic_word.shape == (3, V) and np.allclose(m.topic_word.sum(axis=1), 1)
    assert m.doc_topic.shape == (90, 3) and np.allclose(m.doc_topic.sum(axis=1), 1)
    assert m.doc_lengths == [30] * 90 and m.doc_names[:2] == ["doc_0", "doc_1"]
    rate = m.keyword_rate
    assert rate.shape == (3,) and rate[2] == 0 and 0 < rate[0] < 1
    assert [it for it, _, _ in m.log_likelihood_history] == [10, 20, 30, 40, 50]
    assert m.fit_history == [(it, ll) for it, ll, _ in m.log_likelihood_history]
    for _, ll, ppl in m.log_likelihood_history:
        assert np.isfinite(ll) and np.isclose(ppl, np.exp(-ll / (90 * 30)))
    assert [it for it, _ in m.alpha_history] == [10, 20, 30, 40, 50]
    assert m.alpha.tolist() == m.alpha_history[-1][1] and all(len(a) == 3 for _, a in m.alpha_history)
    assert m.pi_history[-1][1] == rate.tolist()
    assert m.theta_draws.shape == (25, 90, 3) and m.theta_draws.dtype == np.float32
    assert not m.converged and not m.early_stopped
    assert all(w.startswith("w0_") and 0 < p < 1 for w, p in m.top_words(3, topic=0, weights=True))
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=3)
    assert m.coherence(5).shape == (3,)
    t = m.transform(DOCS[:5], seed=1)
    assert t.shape == (5, 3) and np.allclose(t.sum(axis=1), 1)


@pytest.mark.parametrize("sampler", ["sparse", "cvb0"])
def test_planted_keyword_topics_recovered(sampler):
    docs = disjoint_corpus(num_topics=4, per=6, docs=160, length=40, seed=1)
    keywords = {f"t{t}": [f"w{t}_0", f"w{t}_1"] for t in range(4)}
    m = KeyATM(keywords, seed=3, sampler=sampler).fit(docs, iters=120, progress=False)
    vocab = np.array(m.vocabulary)
    for t in range(4):
        mass = m.topic_word[t][[w.startswith(f"w{t}_") for w in vocab]].sum()
        assert mass > 0.85, (t, mass)
    if sampler == "cvb0":
        assert m.log_likelihood_history == [] and m.theta_draws is None and m.alpha_history == []
        assert m.alpha.tolist() == [0.25] * 4


def test_fixed_prior():
    m = fitted(settings={"alpha": 0.1, "estimate_alpha": False}, iters=20)
    assert m.alpha.tolist() == [0.1] * 3 and m.alpha_history == []


@pytest.mark.parametrize(
    "kwargs, records",
    [
        ({"iters": 100}, list(range(2, 101, 2))),
        ({"iters": 30, "progress_interval": 20}, [20, 30]),
        ({"iters": 25, "report_interval": 10}, [10, 20, 25]),
        ({"iters": 25, "report_interval": 10, "progress_interval": 5}, [5, 10, 15, 20, 25]),
    ],
)
def test_record_schedules(kwargs, records):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        m = fitted(**kwargs)
    assert [it for it, _, _ in m.log_likelihood_history] == records
    deprecations = [x for x in w if x.category is DeprecationWarning]
    assert len(deprecations) == ("report_interval" in kwargs)
    if deprecations:
        assert str(deprecations[0].message) == "KeyATM.fit(report_interval=) is deprecated; use progress_interval= instead"


def test_progress_payload_and_early_stop():
    seen = []
    m = fitted(iters=30, progress_interval=10, progress=lambda it, total, p: seen.append((it, total, sorted(p))))
    assert seen == [(it, 30, ["ll", "perplexity"]) for it in (10, 20, 30)]
    m = fitted(iters=200, progress_interval=5, convergence_tol=0.5)
    assert m.converged and m.early_stopped and len(m.log_likelihood_history) == 2


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"convergence_tol": float("nan"), "prior_variance": 0.0}, r"^convergence_tol must be finite and >= 0 \(got NaN\)$"),
        ({"prior_variance": 0.0, "turbo_alpha_stride": 0}, r"^prior_variance must be finite and > 0 \(got 0\)$"),
        ({"turbo_alpha_stride": 0, "times": [0], "timestamps": [0]}, r"^turbo_alpha_stride must be >= 1 \(1 = exact"),
        ({"times": [0] * 90, "timestamps": [0] * 90}, "^KeyATM.fit: pass either times= or timestamps=, not both$"),
        ({"weights": "None"}, "^unknown weights=\"None\"; expected 'information-theory', 'inv-freq', or 'none'$"),
        ({"covariates": [[1.0]] * 90, "settings": {"sampler": "cvb0"}},
         r'^sampler="cvb0" supports only the base keyATM \(no timestamps, covariates, or prior_offset\)$'),
        ({"prior_offset": [[0.0] * 3] * 90, "settings": {"sampler": "cvb0"}}, r'^sampler="cvb0" supports only'),
        ({"times": [0] * 90, "turbo_alpha_stride": 2},
         r"^turbo_alpha_stride > 1 applies only to the base keyATM \(not the covariate or dynamic model\)$"),
        ({"times": [0] * 90, "covariates": [[1.0]] * 90}, "^`timestamps` \\(dynamic\\) and `covariates` are mutually exclusive$"),
        ({"timestamps": [0] * 90, "prior_offset": [[0.0] * 3] * 90},
         r"^`prior_offset` \(embedding anchor\) is not supported with `timestamps`$"),
    ],
)
def test_fit_errors(kwargs, message):
    settings = kwargs.pop("settings", {})
    m = KeyATM(KEYWORDS, num_topics=3, **settings)
    with pytest.raises(ValueError, match=message):
        m.fit(DOCS, iters=2, progress=False, **kwargs)
    assert repr(m).endswith("fitted=false)")


def test_data_errors():
    m = KeyATM(KEYWORDS, num_topics=3)
    with pytest.raises(ValueError, match=r"^fit\(\) expects a Corpus or a list of token lists$"):
        m.fit("text", progress=False)
    with pytest.raises(ValueError, match="^corpus has no words after tokenization"):
        m.fit([], progress=False)
    with pytest.raises(TypeError, match="iters"):
        m.fit(DOCS, iters="x", progress=False)


def test_keyword_vocabulary_notes():
    docs = [["a", "b", "c", "d"], ["a", "c", "d", "e"]]
    with pytest.warns(UserWarning) as w:
        KeyATM({"name": ["a", "b", "zz"], "other": ["c", "yy", "xx", "d", "xx"]}, num_topics=3).fit(
            docs, iters=2, progress=False)
    messages = [str(x.message) for x in w]
    assert messages[0] == "KeyATM: some keywords were dropped — 'name' (1 of 3 not in vocabulary, ignored: zz)"
    assert messages[1].startswith(
        "KeyATM: these topics lost most of their keywords and are now only weakly anchored — they keep their names "
        "but behave like unseeded topics (keyword_rate near zero, generic top words): "
        "'other' (3 of 5 not in vocabulary, ignored: yy, xx, xx). A common cause")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # A repeated keyword gives one id and no note.
        m = KeyATM({"name": ["a", "a"]}, num_topics=2).fit(docs, iters=2, progress=False)
    assert m.topic_names == ["name", "topic_1"]
    for keywords, name in [({"ok": ["a"], "gone": ["q", "r"]}, "gone"), ({"ok": ["a"], "empty": []}, "empty")]:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(ValueError, match=f"^KeyATM: seeded topic '{name}' has no keywords left in the "
                                                 "vocabulary \\(all were pruned or out-of-vocabulary\\); remove the "
                                                 "topic or adjust its keywords / the vocabulary pruning$"):
                KeyATM(keywords, num_topics=2).fit(docs, iters=2, progress=False)


def test_weights_aliases_and_threads():
    info = fitted(weights="info", iters=10).topic_word
    assert np.array_equal(info, fitted(weights="information-theory", iters=10).topic_word)
    inv = fitted(weights="inverse-frequency", iters=10).topic_word
    assert np.array_equal(inv, fitted(weights="inv-freq", iters=10).topic_word)
    assert not np.array_equal(info, inv)
    a = fitted(iters=10, num_threads=3)
    assert np.array_equal(a.topic_word, fitted(iters=10, num_threads=3).topic_word)
    assert np.array_equal(a.topic_word, fitted(iters=10, settings={"num_threads": 3}).topic_word)
    assert not np.array_equal(a.topic_word, fitted(iters=10).topic_word)


def test_turbo_stride_approximates_the_prior():
    exact, turbo = fitted(iters=20), fitted(iters=20, turbo_alpha_stride=4)
    assert not np.array_equal(exact.alpha, turbo.alpha)
    assert np.all(turbo.alpha > 0)


def test_draw_options():
    assert fitted(iters=10, keep_theta_draws=False).theta_draws is None
    assert fitted(iters=10, num_theta_draws=0).theta_draws is None
    assert fitted(iters=10, num_theta_draws=2).theta_draws.shape == (2, 90, 3)
    with pytest.warns(UserWarning, match="^keep_theta_draws will retain"):
        assert fitted(iters=3, num_theta_draws=2**63).theta_draws.shape == (3, 90, 3)


FIT_SCRIPT = textwrap.dedent("""
    import hashlib
    from _morvel import KeyATM
    docs = [[f"w{(i * 7 + j * 3) % 23}_{j % 3}" for j in range(5 + i % 9)] for i in range(80)]
    m = KeyATM({"a": ["w1_1"], "b": ["w2_2"]}, num_topics=4, num_threads=4).fit(docs, iters=15, progress=False)
    t = m.transform(docs[:20], seed=1)
    print(hashlib.sha256(m.topic_word.tobytes() + m.theta_draws.tobytes() + m.alpha.tobytes() + t.tobytes()).hexdigest())
""")


def test_same_result_for_any_pool_size(outputs_on_1_and_4_cpus):
    assert len(outputs_on_1_and_4_cpus(FIT_SCRIPT)) == 1


def test_ctrl_c_stops_a_fit():
    setup = """
        import numpy as np
        from _morvel import KeyATM
        docs = [[f"w{(d * 7 + i) % 500}" for i in range(200)] for d in range(3000)]
        m = KeyATM({"a": ["w1"]}, num_topics=20, seed=1).fit(docs[:50], iters=2, progress=False)
        before = m.topic_word.copy()
    """
    calls = {
        "serial": "m.fit(docs, iters=100000, progress=False)",
        "batched": "m.fit(docs, iters=100000, progress=False, num_threads=2)",
        "callback": "m.fit(docs, iters=100000, progress_interval=1, progress=lambda *a: None)",
        "cvb0": "KeyATM({'a': ['w1']}, num_topics=20, sampler='cvb0').fit(docs, iters=100000, progress=False)",
    }
    lines, err = interrupt_each(setup, calls, "np.array_equal(m.topic_word, before)")
    assert lines == [f"{name} stopped True True" for name in calls], err


class Stop(BaseException):
    pass


def stop(*_):
    raise Stop


def test_failed_fit_leaves_the_model_unchanged():
    m = fitted(iters=5)
    before, history = m.topic_word.copy(), m.log_likelihood_history
    with pytest.raises(ValueError):
        m.fit(DOCS, weights="bad", progress=False)
    with pytest.raises(Stop):
        m.fit(DOCS, iters=5, progress_interval=1, progress=stop)
    assert np.array_equal(m.topic_word, before) and m.log_likelihood_history == history
    # A callback's ordinary exception is dropped and the fit goes on.
    m.fit(DOCS, iters=4, progress_interval=1, progress=lambda *a: 1 / 0)
    assert len(m.log_likelihood_history) == 4


# ---- save and load


def test_save_load_round_trip(tmp_path):
    m = fitted(settings={"sampler": "cvb0", "estimate_alpha": False, "alpha": 0.3, "num_threads": 3}, iters=10)
    m.topic_names = ["p", "q", "r"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    assert path.read_bytes()[:8] == b"MORVEL\x01\x13"
    n = KeyATM.load(str(path))
    assert n.settings == m.settings
    assert repr(n) == "KeyATM(keyword_topics=2, num_topics=3, fitted=true)"
    for name in ["topic_word", "doc_topic", "alpha", "keyword_rate"]:
        a, b = getattr(m, name), getattr(n, name)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name
    for name in ["topic_names", "fit_history", "log_likelihood_history", "alpha_history", "pi_history", "converged",
                 "vocabulary", "doc_names", "doc_lengths", "num_topics", "feature_names", "time_labels"]:
        assert getattr(m, name) == getattr(n, name), name
    assert np.array_equal(m.transform(DOCS[:4], seed=2), n.transform(DOCS[:4], seed=2))
    again = tmp_path / "again.morvel"
    n.save(str(again))
    assert again.read_bytes() == path.read_bytes()
    # Bytes after the record are ignored (the saved settings that follow it here are not).
    data = path.read_bytes()
    path.write_bytes(data[: data.rindex(b"MVSETTS\x01")] + b"trailing")
    assert KeyATM.load(str(path)).topic_names == ["p", "q", "r"]
    # A loaded model refits as the original does, keyword topics included.
    n.fit(DOCS, iters=3, progress=False)
    m.fit(DOCS, iters=3, progress=False)
    assert n.topic_names == ["zero", "one", "topic_2"] and n.topic_word.tobytes() == m.topic_word.tobytes()


def test_model_without_keyword_topics_saves_as_the_record(tmp_path):
    # weighted_lda has no keyword topics, which a load of the record alone gives too: no settings follow.
    m = KeyATM.weighted_lda(3, alpha=0.2, seed=4).fit(DOCS, iters=3, progress=False)
    m.save(str(tmp_path / "m.morvel"))
    assert b"MVSETTS" not in (tmp_path / "m.morvel").read_bytes()
    n = KeyATM.load(str(tmp_path / "m.morvel"))
    assert n.settings == m.settings and n.topic_word.tobytes() == m.topic_word.tobytes()


@pytest.mark.parametrize("keywords", [{"a": "x"}, {"a": ["x"], "b": ["y"], "c": ["z"], "d": ["w"]}, {"a": [1]},
                                      [["x"]], None])
def test_saved_keywords_checked_as_the_constructor_does(tmp_path, keywords):
    from test_settings_saved import extension
    with pytest.raises((ValueError, TypeError)) as refused:
        KeyATM(keywords, num_topics=3)
    path = tmp_path / "m.morvel"
    path.write_bytes(keyatm_file(K=3, names=("t0", "t1", "t2"), rate=(0.1, 0.0, 0.0)) + extension({"keywords": keywords}))
    with pytest.raises(ValueError) as loaded:
        KeyATM.load(str(path))
    assert str(loaded.value) == f"not a valid morvel model file: {refused.value}"


def test_estimated_prior_and_draws_survive_a_save(tmp_path):
    m = fitted(iters=10, num_theta_draws=3)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    n = KeyATM.load(str(path))
    assert n.alpha.tobytes() == m.alpha.tobytes() and n.theta_draws.tobytes() == m.theta_draws.tobytes()
    assert n.alpha_history == m.alpha_history and n.log_likelihood_history == m.log_likelihood_history


VOCAB = ["a", "b", "c"]
CDOCS = [[0, 1], [2, 2, 1]]
OK = object()


def keyatm_file(K=2, hyper=(0.5, 0.01, 0.1, 1.0, 1.0), fitted=1, names=("t0", "t1"), rate=(0.1, 0.0), phi=OK,
                theta=OK, corpus=OK, estimated=None, draws=None, tag=19):
    phi = np.full((K, 3), 1 / 3) if phi is OK else phi
    theta = np.full((2, K), 1 / K) if theta is OK else theta
    body = records.u64(K) + b"".join(records.f64(h) for h in hyper) + records.u64(13) + bytes([fitted])
    body += records.strings(list(names)) + records.u64(len(rate)) + b"".join(records.f64(r) for r in rate)
    body += records.arr2(phi) + records.arr2(theta)
    body += records.corpus(VOCAB, CDOCS) if corpus is OK else corpus
    body += records.u64(1) + records.u64(10) + records.f64(-5.0) + records.f64(3.0) + b"\x00"
    body += records.u64(0) + records.u64(0)
    if estimated is None:
        body += b"\x00"
    else:
        body += b"\x01" + records.u64(len(estimated)) + b"".join(records.f64(a) for a in estimated)
    body += records.u64(2) + records.arr3f32(draws)
    return b"MORVEL\x01" + bytes([tag]) + body


def test_crafted_file_loads(tmp_path):
    path = tmp_path / "m.morvel"
    path.write_bytes(keyatm_file(estimated=(0.5, 2.0), draws=np.full((2, 2, 2), 0.5)))
    m = KeyATM.load(str(path))
    assert m.num_topics == 2 and m.topic_names == ["t0", "t1"] and m.fit_history == [(10, -5.0)]
    assert m.log_likelihood_history == [(10, -5.0, 3.0)] and m.alpha.tolist() == [0.5, 2.0]
    assert m.theta_draws.shape == (2, 2, 2) and m.settings["num_threads"] == 2
    assert m.transform([["a", "b"]], seed=1).shape == (1, 2)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"MORVEL\x01", "not a morvel model file (unrecognized header"),
        (b"MORVEL\x01\x13", "not a valid morvel model file: "),
        (keyatm_file(tag=13), "file was saved by model SeededLDA but you are trying to load it as KeyATM"),
        (keyatm_file(fitted=2), "not a valid morvel model file: "),
        (keyatm_file(hyper=(0.0, 0.01, 0.1, 1.0, 1.0)), "not a valid morvel model file: alpha, beta, beta_keyword"),
        (keyatm_file(hyper=(0.5, 0.01, 0.1, 1.0, float("nan"))), "not a valid morvel model file: alpha, beta"),
        (keyatm_file(phi=None), "not a valid morvel model file: topic_word is missing"),
        (keyatm_file(theta=None), "not a valid morvel model file: doc_topic is missing"),
        (keyatm_file(corpus=b"\x00"), "not a valid morvel model file: corpus is missing"),
        (keyatm_file(phi=np.ones((2, 4))), "not a valid morvel model file: topic_word"),
        (keyatm_file(theta=np.ones((3, 2))), "not a valid morvel model file: doc_topic"),
        (keyatm_file(rate=(0.1,)), "not a valid morvel model file: keyword_rate"),
        (keyatm_file(names=("t0",)), "not a valid morvel model file: topic_names"),
        (keyatm_file(estimated=(1.0, 2.0, 3.0)), "not a valid morvel model file: estimated alpha"),
        (keyatm_file(draws=np.ones((1, 3, 2))), "not a valid morvel model file: theta_draws"),
        (keyatm_file(corpus=records.corpus(VOCAB, [[0, 3]])), "not a valid morvel model file: corpus document 0"),
    ],
)
def test_bad_files_are_refused(tmp_path, data, message):
    path = tmp_path / "m.morvel"
    path.write_bytes(data)
    with pytest.raises(ValueError) as e:
        KeyATM.load(str(path))
    assert str(e.value).startswith(message), str(e.value)


def test_truncated_and_foreign_saves_are_refused(tmp_path):
    m = fitted(iters=3, num_theta_draws=1)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    for cut in range(8, len(data), max(1, len(data) // 97)):
        path.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            KeyATM.load(str(path))
    LDA(2).fit(DOCS[:5], iters=2, progress=False).save(str(path))
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as KeyATM$"):
        KeyATM.load(str(path))
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        KeyATM(KEYWORDS).save(str(path))
