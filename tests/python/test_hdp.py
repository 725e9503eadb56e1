import math
import struct
import warnings

import numpy as np
import pytest

from _morvel import HDP, LDA
from synth import corpus_file, disjoint_corpus
from ctrl_c import ctrl_c_during

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["a", "a", "e", "f", "g"], ["g", "f", "e"], ["c", "d", "b", "b"]]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
CMAX = ("concentration_max must be finite and > 1e-3 (it is the upper clamp for the resampled concentrations, "
        "whose lower floor is 1e-3)")


def fitted(**kw):
    kw.setdefault("iters", 20)
    return HDP(seed=5).fit(DOCS, **kw)


def deprecations(record):
    return [str(w.message) for w in record if issubclass(w.category, DeprecationWarning)]


# ---- construction


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        # conversions first, then alpha/gamma, beta, concentration_max
        (dict(alpha=0.0, seed="x"), TypeError, "argument 'seed': "),
        (dict(alpha=0.0, seed=-1), OverflowError, ""),
        (dict(alpha=0.0, resample_conc=1), TypeError, "argument 'resample_conc': "),
        (dict(alpha="0.1"), TypeError, "argument 'alpha': "),
        (dict(beta=0.0, eta="x"), TypeError, "argument 'eta': "),
        (dict(alpha=float("inf"), beta=0.0), ValueError, "alpha and gamma must be > 0"),
        (dict(alpha=float("nan")), ValueError, "alpha and gamma must be > 0"),
        (dict(gamma=0), ValueError, "alpha and gamma must be > 0"),
        (dict(gamma=-1.0, concentration_max=0.0), ValueError, "alpha and gamma must be > 0"),
        (dict(beta=0.0, concentration_max=0.0), ValueError, "beta must be > 0"),
        (dict(beta=float("inf")), ValueError, "beta must be > 0"),
        (dict(beta=float("nan")), ValueError, "beta must be > 0"),
        (dict(concentration_max=1e-3), ValueError, CMAX),
        (dict(concentration_max=float("inf")), ValueError, CMAX),
        (dict(concentration_max=float("nan")), ValueError, CMAX),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        HDP(**kwargs)
    assert str(e.value).startswith(message)


def test_positional_arguments_refused():
    with pytest.raises(TypeError):
        HDP(0.1)


@pytest.mark.parametrize(
    "kwargs, beta",
    [(dict(eta=0.05), 0.05), (dict(beta=0.02, eta=0.05), 0.02), (dict(beta=0.01 + 1e-17, eta=0.05), 0.05)],
)
def test_eta_alias(kwargs, beta):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        m = HDP(**kwargs)
    assert deprecations(w) == ["HDP(eta=) is deprecated; use beta= instead"]
    assert m.settings["beta"] == beta and m.settings["eta"] is None


def test_eta_alias_fits_with_the_folded_prior():
    with pytest.warns(DeprecationWarning):
        aliased = HDP(eta=0.05, seed=2).fit(DOCS, iters=10)
    direct = HDP(beta=0.05, seed=2).fit(DOCS, iters=10)
    assert np.array_equal(aliased.topic_word, direct.topic_word)


def test_eta_warning_comes_before_the_range_checks():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=r"^HDP\(eta=\) is deprecated"):
            HDP(eta=0.05, alpha=0.0)
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match="^beta must be > 0$"):
        HDP(eta=0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        HDP(eta=None)


def test_settings_and_repr():
    m = HDP(alpha=1.0, gamma=1e-7, seed=3, resample_conc=False, concentration_max=50)
    assert m.settings == dict(alpha=1.0, gamma=1e-7, beta=0.01, seed=3, resample_conc=False,
                              concentration_max=50.0, eta=None)
    assert list(m.settings) == ["alpha", "gamma", "beta", "seed", "resample_conc", "concentration_max", "eta"]
    assert repr(m) == "HDP(alpha=1, gamma=0.0000001, fitted=false)"
    assert repr(HDP()) == "HDP(alpha=0.1, gamma=0.1, fitted=false)"
    f = fitted()
    assert repr(f) == f"HDP(num_topics={f.num_topics} [inferred], fitted=true)"


# ---- before a fit


def test_unfitted_object():
    m = HDP(alpha=0.3, gamma=0.4, seed=9)
    assert (m.alpha, m.gamma, m.seed, m.theta_draws) == (0.3, 0.4, 9, None)
    for name in ["num_topics", "topic_word", "doc_topic", "doc_lengths", "vocabulary", "doc_names", "topic_names",
                 "topic_count_history", "log_likelihood_history", "fit_history", "concentration_history",
                 "converged", "early_stopped"]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    for call in [lambda: m.top_words(), lambda: m.coherence(), lambda: m.transform(DOCS)]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()


def test_topic_names_setter():
    m = HDP()
    m.topic_names = []
    with pytest.raises(ValueError, match=r"^topic_names must have length 0 \(got 1\)$"):
        m.topic_names = ["x"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    f = fitted()
    names = [f"t{k}" for k in range(f.num_topics)]
    f.topic_names = names
    assert f.topic_names == names
    with pytest.raises(ValueError, match=rf"^topic_names must have length {f.num_topics} \(got 0\)$"):
        f.topic_names = []
    with pytest.raises(TypeError, match="names"):
        f.topic_names = [1] * f.num_topics


# ---- fit


def test_fit_results():
    m = HDP(seed=5)
    assert m.fit(DOCS, iters=30) is m
    K, D, V = m.num_topics, len(DOCS), 7
    assert K >= 1
    assert m.topic_word.shape == (K, V) and np.allclose(m.topic_word.sum(axis=1), 1)
    assert m.doc_topic.shape == (D, K) and np.allclose(m.doc_topic.sum(axis=1), 1)
    draws = m.theta_draws
    assert draws.shape == (25, D, K) and draws.dtype == np.float32
    assert np.allclose(draws.sum(axis=2), 1, atol=1e-5)
    assert m.doc_lengths == [len(d) for d in DOCS]
    assert m.vocabulary == ["a", "b", "c", "d", "e", "f", "g"]
    assert m.doc_names == [f"doc_{i}" for i in range(D)]
    assert m.topic_names == [f"topic_{k}" for k in range(K)]
    assert (m.converged, m.early_stopped) == (False, False)
    ll = m.log_likelihood_history
    assert m.fit_history == ll and all(isinstance(i, int) and isinstance(v, float) for i, v in ll)
    last = m.concentration_history[-1]
    assert last == (30, m.alpha, m.gamma)
    assert m.topic_count_history[-1] == (30, K)
    # every getter hands out a fresh copy
    m.topic_word[0, 0] = -1.0
    m.doc_lengths.append(99)
    assert m.topic_word[0, 0] >= 0 and len(m.doc_lengths) == D


def test_recovers_planted_topics():
    # Four topics with disjoint vocabularies: every topic holding a sizeable share of the tokens is
    # one planted topic, and each planted topic is found. A rate over seeds, not a single run.
    hits = 0
    for seed in range(10):
        m = HDP(alpha=1.0, gamma=1.0, beta=0.1, resample_conc=False, seed=seed)
        m.fit(disjoint_corpus(seed=seed, docs=80, mix=0.9), iters=200, keep_theta_draws=False)
        lens = np.array(m.doc_lengths)
        share = (lens[:, None] * m.doc_topic).sum(axis=0) / lens.sum()
        block = np.array([int(w[1]) for w in m.vocabulary])
        big = np.flatnonzero(share > 0.1)
        mass = np.array([[m.topic_word[k, block == b].sum() for b in range(4)] for k in big])
        hits += len(big) == 4 and bool((mass.max(axis=1) > 0.9).all()) and len(set(mass.argmax(axis=1))) == 4
    assert hits >= 8


@pytest.mark.parametrize(
    "kwargs, iterations",
    [
        (dict(iters=150), list(range(3, 151, 3))),
        (dict(iters=151), list(range(3, 151, 3)) + [151]),
        (dict(iters=40), list(range(1, 41))),
        (dict(iters=12, progress_interval=5), [5, 10, 12]),
        (dict(iters=7, progress_interval=50), [7]),
        (dict(iters=0), []),
    ],
)
def test_trace_schedule(kwargs, iterations):
    m = HDP(seed=1).fit(DOCS, keep_theta_draws=False, **kwargs)
    for history in [m.topic_count_history, m.log_likelihood_history, m.concentration_history]:
        assert [p[0] for p in history] == iterations


@pytest.mark.parametrize("kwargs, iterations", [
    (dict(report_interval=4), [4, 8, 10]),
    (dict(report_interval=4, progress_interval=3), [3, 6, 9, 10]),
    (dict(report_interval=0), list(range(1, 11))),
])
def test_report_interval_alias(kwargs, iterations):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        m = HDP(seed=1).fit(DOCS, iters=10, **kwargs)
    assert deprecations(w) == ["HDP.fit(report_interval=) is deprecated; use progress_interval= instead"]
    assert [i for i, _ in m.fit_history] == iterations


def test_zero_iterations_keep_the_settings():
    m = HDP(alpha=0.3, gamma=2.0, seed=4).fit(DOCS, iters=0, num_theta_draws=3)
    assert (m.alpha, m.gamma) == (0.3, 2.0)
    assert m.num_topics >= 1 and m.theta_draws.shape == (3, len(DOCS), m.num_topics)
    assert m.fit_history == []


def test_fixed_concentrations():
    m = HDP(alpha=0.7, gamma=0.2, resample_conc=False).fit(DOCS, iters=9)
    assert {(a, g) for _, a, g in m.concentration_history} == {(0.7, 0.2)}
    assert (m.alpha, m.gamma) == (0.7, 0.2)
    resampled = HDP(alpha=0.7, gamma=0.2).fit(DOCS, iters=9)
    assert (resampled.alpha, resampled.gamma) != (0.7, 0.2)


def test_concentrations_clamped():
    m = HDP(alpha=50.0, gamma=50.0, concentration_max=0.5, seed=3).fit(disjoint_corpus(docs=20), iters=20)
    values = [v for _, a, g in m.concentration_history for v in (a, g)]
    assert all(0.001 <= v <= 0.5 for v in values) and max(values) == 0.5


@pytest.mark.parametrize("kwargs", [dict(keep_theta_draws=False), dict(num_theta_draws=0)])
def test_no_draws(kwargs):
    m = fitted(**kwargs)
    assert m.theta_draws is None
    assert np.array_equal(m.doc_topic, fitted().doc_topic)


def test_same_seed_same_bits():
    a, b = fitted(), fitted()
    for name in ["topic_word", "doc_topic", "theta_draws"]:
        assert np.array_equal(getattr(a, name), getattr(b, name))
    for name in ["topic_count_history", "log_likelihood_history", "concentration_history"]:
        assert getattr(a, name) == getattr(b, name)
    other = HDP(seed=6).fit(DOCS, iters=20)
    assert other.concentration_history != a.concentration_history


def test_refit_starts_from_the_settings(tmp_path):
    first = fitted()
    again = fitted().fit(DOCS, iters=20)
    assert np.array_equal(again.topic_word, first.topic_word) and again.alpha == first.alpha
    first.save(str(tmp_path / "m.bin"))
    loaded = HDP.load(str(tmp_path / "m.bin")).fit(DOCS, iters=20)
    assert np.array_equal(loaded.theta_draws, first.theta_draws)


@pytest.mark.parametrize(
    "data, kwargs, exc, message",
    [
        ("abc", {}, ValueError, "^fit\\(\\) expects a Corpus or a list of token lists$"),
        ([["a"], "b"], {}, ValueError, "^fit\\(\\) expects a Corpus or a list of token lists$"),
        ([[], []], {}, ValueError, "^corpus has no words"),
        (DOCS, dict(iters=-1), OverflowError, ""),
        (DOCS, dict(keep_theta_draws=None), TypeError, "argument 'keep_theta_draws': "),
        (DOCS, dict(report_interval="x"), TypeError, "argument 'report_interval': "),
        # a draw array beyond any address space: MemoryError before the first draw
        (DOCS, dict(num_theta_draws=2**62), MemoryError, ""),
    ],
)
def test_fit_errors_leave_the_model_unchanged(data, kwargs, exc, message):
    m = fitted()
    before = (m.topic_word, m.theta_draws, m.fit_history, repr(m))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(exc, match=message):
            m.fit(data, **kwargs)
    after = (m.topic_word, m.theta_draws, m.fit_history, repr(m))
    assert all(np.array_equal(x, y) for x, y in zip(before, after))


def test_ctrl_c_stops_the_chain_and_keeps_the_model():
    m = fitted()
    before = (m.topic_word.copy(), m.alpha, m.log_likelihood_history)
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
        m.fit(DOCS, iters=10**9)
    assert np.array_equal(m.topic_word, before[0]) and (m.alpha, m.log_likelihood_history) == before[1:]


def test_memory_warning_as_error_aborts_the_fit():
    m = HDP()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^keep_theta_draws will retain"):
            m.fit(DOCS, iters=2, num_theta_draws=2**40)
    assert repr(m) == "HDP(alpha=0.1, gamma=0.1, fitted=false)"


def test_corpus_edge_cases(tmp_path):
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        HDP().fit(corpus_file(tmp_path / "none.crp", ["a"], []))
    with pytest.raises(ValueError, match="^fit_hdp: vocabulary size must be positive$"):
        HDP().fit(corpus_file(tmp_path / "novocab.crp", [], [[], []]))


def test_all_documents_empty(tmp_path):
    m = HDP().fit(corpus_file(tmp_path / "empty.crp", ["a", "b"], [[], [], []]), iters=4)
    assert m.num_topics == 0 and repr(m) == "HDP(num_topics=0 [inferred], fitted=true)"
    assert m.topic_word.shape == (0, 2) and m.doc_topic.shape == (3, 0) and m.theta_draws.shape == (25, 3, 0)
    assert all(math.isnan(v) for _, v in m.log_likelihood_history) and len(m.fit_history) == 4
    assert m.topic_names == [] and m.top_words() == [] and len(m.coherence(3)) == 0
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=0)
    # no topics to fold new documents into: one empty row per document
    assert m.transform([["a", "b"], []]).shape == (2, 0)
    m.save(str(tmp_path / "k0.bin"))
    assert HDP.load(str(tmp_path / "k0.bin")).doc_topic.shape == (3, 0)


def test_empty_document_among_others(tmp_path):
    c = corpus_file(tmp_path / "gap.crp", ["a", "b", "c"], [["a", "b", "a"], [], ["c", "c", "b"]])
    m = HDP(seed=3).fit(c, iters=5)
    assert m.doc_lengths == [3, 0, 3] and np.allclose(m.doc_topic.sum(axis=1), 1)
    assert all(math.isfinite(v) for _, v in m.fit_history)


# ---- inspection


def test_top_words():
    m = fitted()
    K = m.num_topics
    words = m.top_words(3)
    assert len(words) == K and all(len(w) <= 3 and all(isinstance(x, str) for x in w) for w in words)
    pairs = m.top_words(3, topic=K - 1, weights=True)
    assert [w for w, _ in pairs] == words[K - 1]
    assert [p for _, p in pairs] == sorted((p for _, p in pairs), reverse=True)
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=K)
    assert m.coherence(3).shape == (K,)


# ---- new documents


def test_transform():
    m = fitted()
    new = [["a", "b", "zz"], ["g", "f"], []]
    out = m.transform(new, seed=3)
    assert out.shape == (3, m.num_topics) and np.allclose(out.sum(axis=1), 1)
    assert np.array_equal(out, m.transform(new, seed=3))
    assert np.array_equal(m.transform(new), m.transform(new, seed=m.seed))
    # the empty document gets the prior: fitted_alpha / K per topic, normalised
    assert np.allclose(out[2], 1 / m.num_topics)
    assert np.array_equal(m.transform([["a", "b"]], seed=3)[0], out[0])  # unknown words dropped


def test_transform_iterations_alias():
    m = fitted()
    with pytest.warns(DeprecationWarning, match=r"^transform\(iterations=\) is deprecated; use iters= instead$"):
        aliased = m.transform(DOCS, iterations=50)
    assert np.array_equal(aliased, m.transform(DOCS, iters=50))
    with pytest.warns(DeprecationWarning):
        kept = m.transform(DOCS, iters=20, iterations=50)
    assert np.array_equal(kept, m.transform(DOCS, iters=20))
    # the warning comes before the fitted check
    with pytest.warns(DeprecationWarning), pytest.raises(RuntimeError, match=NOT_FITTED):
        HDP().transform(DOCS, iterations=5)


# ---- save and load


HEADER = 8
FITTED_AT = HEADER + 41  # after alpha, gamma, beta, seed, resample_conc, concentration_max


def names_size(names):
    return 8 + sum(8 + len(n.encode()) for n in names)


def test_save_load_round_trip(tmp_path):
    m = fitted()
    m.topic_names = [f"t{k}" for k in range(m.num_topics)]
    path = tmp_path / "m.bin"
    m.save(str(path))
    raw = path.read_bytes()
    assert raw[:8] == b"MORVEL\x01\x08" and raw[FITTED_AT] == 1
    back = HDP.load(str(path))
    assert back.settings == m.settings and repr(back) == repr(m)
    assert back.theta_draws is None
    for name in ["topic_word", "doc_topic"]:
        assert np.array_equal(getattr(back, name), getattr(m, name))
    for name in ["topic_names", "topic_count_history", "log_likelihood_history", "concentration_history",
                 "vocabulary", "doc_names", "doc_lengths", "alpha", "gamma", "num_topics"]:
        assert getattr(back, name) == getattr(m, name)
    assert np.array_equal(back.transform(DOCS), m.transform(DOCS))
    # empty stored names load as the defaults
    unnamed = raw[: len(raw) - names_size(m.topic_names)] + struct.pack("<Q", 0)
    (tmp_path / "unnamed.bin").write_bytes(unnamed)
    assert HDP.load(str(tmp_path / "unnamed.bin")).topic_names == [f"topic_{k}" for k in range(m.num_topics)]


def test_save_load_errors(tmp_path):
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        HDP().save(str(tmp_path / "none.bin"))
    with pytest.raises(OSError):
        HDP.load(str(tmp_path / "missing.bin"))
    m = fitted()
    path = tmp_path / "m.bin"
    m.save(str(path))
    raw = path.read_bytes()
    (tmp_path / "lda.bin").write_bytes(raw[:7] + b"\x01" + raw[8:])
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as HDP$"):
        HDP.load(str(tmp_path / "lda.bin"))
    with pytest.raises(ValueError, match="^file was saved by model HDP but you are trying to load it as LDA$"):
        LDA.load(str(path))

    def patched(offset, data, cut_names=False):
        b = bytearray(raw)
        b[offset:offset + len(data)] = data
        if cut_names:
            b = b[: len(b) - names_size(m.topic_names)] + struct.pack("<Q", 0)
        return bytes(b)

    cases = {
        "truncated": (raw[:-3], "^not a valid morvel model file: "),
        "header only": (raw[:8], "^not a valid morvel model file: "),
        "zero alpha": (patched(HEADER, struct.pack("<d", 0.0)),
                       "^not a valid morvel model file: alpha and gamma must be > 0$"),
        "NaN beta": (patched(HEADER + 16, struct.pack("<d", math.nan)), "^not a valid morvel model file: beta"),
        "zero fitted alpha": (patched(HEADER + 50, struct.pack("<d", 0.0)), "^not a valid morvel model file: "),
        "huge topic count, empty names": (patched(HEADER + 42, struct.pack("<Q", 2**60), cut_names=True),
                                          "^not a valid morvel model file: "),
        "topic count off by one": (patched(HEADER + 42, struct.pack("<Q", m.num_topics + 1)),
                                   "^not a valid morvel model file: "),
        "topic_word flag cleared": (patched(HEADER + 66, b"\x00"), "^not a valid morvel model file: "),
        "unsupported version": (raw[:6] + b"\x02" + raw[7:], "^unsupported save-format version 2"),
    }
    for what, (data, message) in cases.items():
        p = tmp_path / "bad.bin"
        p.write_bytes(data)
        with pytest.raises(ValueError, match=message):
            HDP.load(str(p))


def test_a_file_whose_settings_the_constructor_refuses_is_refused(tmp_path):
    path = tmp_path / "m.morvel"
    fitted().save(str(path))
    data = path.read_bytes()
    (tmp_path / "bad").write_bytes(data[:8] + struct.pack("<d", 0.0) + data[16:])  # alpha
    with pytest.raises(ValueError, match=r"^not a valid morvel model file: alpha and gamma must be > 0"):
        HDP.load(str(tmp_path / "bad"))
