import re
import struct
import warnings

import numpy as np
import pytest

from _morvel import LDA, Corpus, TopicsOverTime
from procs import interrupt_each

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["a", "a", "e", "f", "g"], ["g", "f", "e"], ["c", "d", "b", "b"]]
TIMES = [1990.0, 1995.0, 2000.0, 2005.0, 2010.0]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
IDENTICAL = ("TopicsOverTime: all timestamps are identical; the temporal factor is uniform and the model reduces "
             "to LDA")


def fitted(**kw):
    kw.setdefault("iters", 30)
    return TopicsOverTime(2, seed=5).fit(DOCS, times=TIMES, **kw)


def state(m):
    """Everything a fit stores, for before/after comparisons."""
    return (m.topic_word, m.doc_topic, m.topic_time, m.fit_history, m.time_range, m.topic_names, m.vocabulary,
            repr(m))


def same_state(a, b):
    return all(np.array_equal(x, y, equal_nan=isinstance(x, np.ndarray)) for x, y in zip(a, b))


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        # conversions in table order, num_topics' count check at once
        ((0,), dict(alpha="x"), ValueError, r"^num_topics must be >= 1, got 0$"),
        ((-3,), {}, ValueError, r"^num_topics must be >= 1, got -3$"),
        ((2.0,), {}, TypeError, "^argument 'num_topics': "),
        ((2,), dict(alpha="x", beta=-1.0), TypeError, "^argument 'alpha': "),
        ((2,), dict(alpha=0.0, beta="x"), TypeError, "^argument 'beta': "),
        ((2,), dict(alpha=0.0, seed=-1), OverflowError, ""),
        ((2,), dict(alpha=0.0, beta=-1.0), ValueError, r"^alpha must be finite and > 0$"),
        ((2,), dict(alpha=float("nan")), ValueError, r"^alpha must be finite and > 0$"),
        ((2,), dict(alpha=float("inf")), ValueError, r"^alpha must be finite and > 0$"),
        ((2,), dict(beta=-1.0), ValueError, r"^beta must be finite and > 0$"),
        ((2,), dict(beta=float("nan")), ValueError, r"^beta must be finite and > 0$"),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message or None):
        TopicsOverTime(*args, **kwargs)


def test_settings_and_repr():
    m = TopicsOverTime(20)
    assert m.settings == dict(num_topics=20, alpha=2.5, beta=0.1, seed=13)
    assert list(m.settings) == ["num_topics", "alpha", "beta", "seed"]
    assert (m.num_topics, m.seed) == (20, 13)
    assert TopicsOverTime(3, alpha=0.7, beta=0.01, seed=2).settings == dict(num_topics=3, alpha=0.7, beta=0.01, seed=2)
    assert repr(m) == "TopicsOverTime(num_topics=20, fitted=false)"
    assert repr(fitted()) == "TopicsOverTime(num_topics=2, fitted=true)"
    with pytest.raises(TypeError):
        TopicsOverTime(2, 0.5)  # alpha is keyword-only


def test_unfitted_object():
    m = TopicsOverTime(2)
    for name in ["topic_word", "doc_topic", "topic_time", "topic_time_peak", "topic_time_mean", "time_range",
                 "fit_history", "converged", "early_stopped", "topic_names", "vocabulary", "doc_names"]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    for call in [m.top_words, m.coherence]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    assert not hasattr(m, "transform")


def test_topic_names():
    m = TopicsOverTime(2)
    m.topic_names = ["early", "late"]  # accepted before a fit, replaced by the fit's defaults
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    m.fit(DOCS, times=TIMES, iters=5)
    assert m.topic_names == ["topic_0", "topic_1"]
    with pytest.raises(ValueError, match=r"^topic_names must have length 2 \(got 1\)$"):
        m.topic_names = ["x"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    m.topic_names = ["x", "y"]
    assert m.topic_names == ["x", "y"]


# ---- fit


@pytest.mark.parametrize(
    "data, kwargs, exc, message",
    [
        # conversions first, then the checks in order
        (DOCS, dict(times="abc", timestamps=[1] * 5), TypeError, "^argument 'times': "),
        (DOCS, dict(times=[1] * 5, timestamps=[1, "x", 2, 3, 4]), TypeError, "^argument 'timestamps': "),
        (DOCS, dict(times=[1] * 5, iters=-1), OverflowError, ""),
        ("abc", dict(times=[1, 2], timestamps=[1, 2]), ValueError, r"^pass either times= or timestamps=, not both$"),
        ("abc", {}, ValueError, r"^fit\(\) requires per-document times= \(numeric timestamps\)$"),
        ("abc", dict(times=[1, float("inf")]), ValueError, r"^times must all be finite \(no NaN/inf\)$"),
        ("abc", dict(times=[1, 2]), ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        ([[], []], dict(times=[1, 2]), ValueError, "^corpus has no words after tokenization"),
        (DOCS, dict(times=TIMES[:4]), ValueError, r"^times has 4 entries but there are 5 documents$"),
        (DOCS, dict(times=TIMES, progress="yes"), TypeError, "^progress must be callable, a bool, or None, got str$"),
    ],
)
def test_fit_errors_leave_the_model_unchanged(data, kwargs, exc, message):
    m = fitted()
    before = state(m)
    with pytest.raises(exc, match=message or None):
        m.fit(data, **kwargs)
    assert same_state(before, state(m))
    fresh = TopicsOverTime(2)
    with pytest.raises(exc, match=message or None):
        fresh.fit(data, **kwargs)
    assert repr(fresh) == "TopicsOverTime(num_topics=2, fitted=false)"


def test_packing_limit_refused_before_sampling():
    # one word 2048 times: over the 2047 a packed entry holds for 2^20 + 1 topics
    limit = ("morvel: a word occurs 2048 times, but the packed (count, topic) table for num_topics=1048577 can "
             "represent at most 2047 occurrences of a single word in one topic (32-bit packing). Reduce num_topics "
             "or split the corpus.")
    m = TopicsOverTime(2**20 + 1)
    with pytest.raises(ValueError) as e:
        m.fit([["w"] * 2048, ["v"]], times=[0, 1])
    assert str(e.value) == limit and repr(m) == "TopicsOverTime(num_topics=1048577, fitted=false)"
    # topic ids filling all 32 bits leave no room for any count (refused before K priors are built)
    with pytest.raises(ValueError, match=r"for num_topics=2147483649 can represent at most 0 occurrences"):
        TopicsOverTime(2**31 + 1).fit(DOCS, times=TIMES)


def test_timestamps_alias():
    a = TopicsOverTime(2, seed=3).fit(DOCS, times=TIMES, iters=20)
    b = TopicsOverTime(2, seed=3).fit(DOCS, timestamps=TIMES, iters=20)
    c = TopicsOverTime(2, seed=3).fit(DOCS, TIMES, iters=20)
    d = TopicsOverTime(2, seed=3).fit(DOCS, times=np.array(TIMES), iters=20)
    for other in [b, c, d]:
        assert same_state(state(a), state(other))


def test_nan_refused_even_for_a_dropped_document():
    with pytest.raises(ValueError, match=r"^times must all be finite \(no NaN/inf\)$"):
        TopicsOverTime(2).fit([["a", "b"], [], ["c"]], times=[1.0, float("nan"), 2.0])


def test_empty_token_lists_are_dropped_with_their_timestamps():
    docs = [["a", "b"], [], ["c", "a"], ["b"]]
    m = TopicsOverTime(2, seed=1).fit(docs, times=[5.0, 100.0, 7.0, 6.0], iters=10)
    assert m.time_range == (5.0, 7.0)
    assert m.doc_topic.shape == (3, 2) and m.doc_names == ["doc_0", "doc_2", "doc_3"]
    with pytest.raises(ValueError, match=r"^times has 3 entries but there are 4 documents$"):
        TopicsOverTime(2).fit(docs, times=[5.0, 7.0, 6.0])
    # the same documents without the empty list, the same fit
    same = TopicsOverTime(2, seed=1).fit([docs[0], docs[2], docs[3]], times=[5.0, 7.0, 6.0], iters=10)
    assert np.array_equal(same.topic_word, m.topic_word) and same.fit_history == m.fit_history


def test_a_corpus_keeps_every_document(tmp_path):
    c = Corpus.from_documents(DOCS)
    m = TopicsOverTime(2, seed=5).fit(c, times=TIMES, iters=30)
    assert same_state(state(m), state(fitted()))
    # an empty document of a Corpus stays: its timestamp counts and its topic row is uniform
    m = TopicsOverTime(2, seed=5).fit(Corpus.from_documents([["a", "b"], [], ["b", "c"]]), times=[1, 9, 3], iters=5)
    assert m.time_range == (1.0, 9.0) and m.doc_topic.shape == (3, 2) and m.doc_topic[1].tolist() == [0.5, 0.5]


@pytest.mark.parametrize("docs, times", [(DOCS, [3.0] * 5), ([["a", "b", "a"]], [42.0])])
def test_identical_timestamps(docs, times):
    with pytest.warns(UserWarning) as record:
        m = TopicsOverTime(3, seed=2).fit(docs, times=times, iters=10)
    assert [str(w.message) for w in record] == [IDENTICAL]
    assert np.array_equal(m.topic_time, np.ones((3, 2)))
    assert np.isnan(m.topic_time_peak).all()
    assert np.array_equal(m.topic_time_mean, [times[0]] * 3)
    assert m.time_range == (times[0], times[0])


def test_identical_timestamps_as_errors_leave_the_model_unchanged():
    m = fitted()
    before = state(m)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=IDENTICAL):
            m.fit(DOCS, times=[1.0] * 5)
        # the warning comes before the progress check
        with pytest.raises(UserWarning, match=IDENTICAL):
            m.fit(DOCS, times=[1.0] * 5, progress="yes")
    assert same_state(before, state(m))


def test_times_in_caller_units():
    m = TopicsOverTime(2, seed=5).fit(DOCS[:3], times=[2000, 1990, 2010], iters=30)
    assert m.time_range == (1990.0, 2010.0)
    psi1, psi2 = m.topic_time.T
    peak = np.where((psi1 > 1) & (psi2 > 1), (psi1 - 1) / (psi1 + psi2 - 2), np.nan)
    mean = psi1 / (psi1 + psi2)
    known = ~np.isnan(peak)
    assert np.allclose(m.topic_time_peak[known], 1990 + 20 * peak[known])
    assert np.allclose(m.topic_time_mean, 1990 + 20 * mean)
    assert all(isinstance(v, float) for v in m.time_range)


@pytest.mark.parametrize("times, unit", [
    ([-1e308, -5e307, 0.0, 5e307, 1e308], 1e308),  # max - min overflows
    ([-1.5 * 2.0**1023, -0.75 * 2.0**1023, 0.0, 0.75 * 2.0**1023, 1.5 * 2.0**1023], 2.0**1023),
    ([0.0, 5e307, 1e308, 1.5e308, 1.75e308], 1.75e308),  # within range: the usual arithmetic
])
def test_timestamps_spanning_beyond_the_largest_double(times, unit):
    # The sampler sees only where each time lies in the range, so any scale gives the same fit.
    wide = TopicsOverTime(2, seed=5).fit(DOCS, times=times, iters=30)
    small = TopicsOverTime(2, seed=5).fit(DOCS, times=[t / unit for t in times], iters=30)
    assert np.array_equal(wide.topic_word, small.topic_word) and np.array_equal(wide.topic_time, small.topic_time)
    assert wide.time_range == (times[0], times[-1])
    assert np.isfinite(wide.topic_time_mean).all()
    assert np.allclose(wide.topic_time_mean / unit, small.topic_time_mean, rtol=1e-12, atol=0)
    peak = ~np.isnan(small.topic_time_peak)
    assert np.array_equal(peak, ~np.isnan(wide.topic_time_peak))
    assert np.allclose(wide.topic_time_peak[peak] / unit, small.topic_time_peak[peak], rtol=1e-12, atol=0)


def test_fit_results():
    m = TopicsOverTime(2, seed=5)
    assert m.fit(DOCS, times=TIMES, iters=30) is m
    assert m.topic_word.shape == (2, 7) and np.allclose(m.topic_word.sum(axis=1), 1)
    assert m.doc_topic.shape == (5, 2) and np.allclose(m.doc_topic.sum(axis=1), 1)
    assert m.topic_time.shape == (2, 2) and (m.topic_time > 0).all()
    assert m.vocabulary == ["a", "b", "c", "d", "e", "f", "g"]
    assert m.doc_names == [f"doc_{i}" for i in range(5)]
    assert (m.converged, m.early_stopped) == (False, False)
    assert all(isinstance(i, int) and isinstance(v, float) for i, v in m.fit_history)
    # every getter hands out a fresh copy
    m.topic_word[0, 0] = -1.0
    m.topic_time[0, 0] = -1.0
    assert m.topic_word[0, 0] >= 0 and m.topic_time[0, 0] > 0


@pytest.mark.parametrize(
    "iters, recorded",
    [
        (0, []),
        (1, [1]),
        (24, list(range(1, 25))),
        (60, list(range(1, 60, 2)) + [60]),
        (1000, list(range(1, 1000, 40)) + [1000]),
    ],
)
def test_history_schedule(iters, recorded):
    m = TopicsOverTime(2, seed=1).fit(DOCS[:2], times=TIMES[:2], iters=iters)
    assert [i for i, _ in m.fit_history] == recorded


def test_same_seed_same_bits_and_refit_starts_afresh(tmp_path):
    a, b = fitted(), fitted()
    assert same_state(state(a), state(b))
    assert fitted(iters=30).fit(DOCS, times=TIMES, iters=30).fit_history == a.fit_history
    a.save(str(tmp_path / "m.bin"))
    again = TopicsOverTime.load(str(tmp_path / "m.bin")).fit(DOCS, times=TIMES, iters=30)
    assert same_state(state(again), state(a))
    assert TopicsOverTime(2, seed=6).fit(DOCS, times=TIMES, iters=30).fit_history != a.fit_history


def test_equal_times_sample_like_lda():
    # With a uniform time factor the conditional is LDA's; the topics found are LDA-like: each word
    # block of a planted corpus ends up in one topic.
    docs = [[f"x{i % 4}" for i in range(12)] for _ in range(6)] + [[f"y{i % 4}" for i in range(12)] for _ in range(6)]
    with pytest.warns(UserWarning):
        m = TopicsOverTime(2, alpha=0.1, beta=0.01, seed=4).fit(docs, times=[0] * 12, iters=100)
    blocks = {frozenset(w[0] for w in words) for words in m.top_words(4)}
    assert blocks == {frozenset("x"), frozenset("y")}
    assert LDA(2).fit(docs, iters=5).topic_word.shape == m.topic_word.shape


def planted(seed, dates=(1900.0, 1950.0, 2000.0), docs_per=40):
    """Three topics with their own words and their own date: a document of topic j is dated near dates[j]."""
    rng = np.random.default_rng(seed)
    docs, times = [], []
    for j, date in enumerate(dates):
        for _ in range(docs_per):
            docs.append([f"t{j}_{rng.integers(8)}" for _ in range(20)])
            times.append(date + rng.normal(0, 5))
    return docs, times


def test_recovers_planted_dates():
    # Each topic's mean time lands near the date of the word block it holds. A rate over seeds.
    hits = 0
    for seed in range(8):
        docs, times = planted(seed)
        m = TopicsOverTime(3, alpha=0.1, beta=0.01, seed=seed).fit(docs, times=times, iters=150, progress=False)
        block = [int(words[0][1]) for words in m.top_words(1)]
        means = m.topic_time_mean
        hits += sorted(block) == [0, 1, 2] and all(abs(means[k] - 1900 - 50 * block[k]) < 10 for k in range(3))
    assert hits >= 7


# ---- progress and interruption


def test_progress_after_every_sweep():
    seen = []
    TopicsOverTime(2, seed=1).fit(DOCS, times=TIMES, iters=7, progress=lambda i, n, p: seen.append((i, n, p)))
    assert seen == [(i, 7, {}) for i in range(1, 8)]
    # callback errors derived from Exception are ignored
    m = TopicsOverTime(2, seed=1).fit(DOCS, times=TIMES, iters=7, progress=lambda *a: 1 / 0)
    assert m.fit_history == TopicsOverTime(2, seed=1).fit(DOCS, times=TIMES, iters=7).fit_history


def test_interrupted_fit_keeps_the_previous_model():
    m = fitted()
    before = state(m)
    calls = []

    def stop(i, n, p):
        calls.append(i)
        if i == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS, times=TIMES, iters=100, progress=stop)
    assert calls == [1, 2, 3]
    assert same_state(before, state(m))
    fresh = TopicsOverTime(2)
    with pytest.raises(KeyboardInterrupt):
        fresh.fit(DOCS, times=TIMES, iters=100, progress=stop)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        fresh.topic_word


def test_ctrl_c_stops_a_long_fit_and_keeps_the_model():
    setup = """
        import numpy as np
        from _morvel import TopicsOverTime
        D = [[f"w{(i * 7 + j * 3) % 40}" for j in range(20)] for i in range(60)]
        T = list(range(60))
        m = TopicsOverTime(4, seed=1).fit(D, times=T, iters=5, progress=False)
        before = m.topic_word.copy(), m.fit_history
    """
    calls = {
        "silent": "m.fit(D, times=T, iters=10**12, progress=False)",
        "with a callback": "m.fit(D, times=T, iters=10**12, progress=lambda *a: None)",
    }
    lines, err = interrupt_each(setup, calls, "np.array_equal(m.topic_word, before[0]) and m.fit_history == before[1]")
    assert lines == [f"{name} stopped True True" for name in calls], err


# ---- inspection


def test_top_words_and_coherence():
    m = fitted()
    words = m.top_words(3)
    assert len(words) == 2 and all(len(w) == 3 and all(isinstance(x, str) for x in w) for w in words)
    pairs = m.top_words(3, topic=1, weights=True)
    assert [w for w, _ in pairs] == words[1]
    assert [p for _, p in pairs] == sorted((p for _, p in pairs), reverse=True)
    assert [p for _, p in pairs] == [m.topic_word[1, m.vocabulary.index(w)] for w, _ in pairs]
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=2)
    assert m.coherence(3).shape == (2,)
    with pytest.raises(TypeError, match="must be a non-negative int, got a bool"):
        m.coherence(True)


# ---- save and load


def test_save_load_round_trip(tmp_path):
    m = fitted()
    m.topic_names = ["early", "late"]
    path = tmp_path / "m.bin"
    m.save(str(path))
    raw = path.read_bytes()
    assert raw[:8] == b"MORVEL\x01\x33"
    assert struct.unpack_from("<QddQ?", raw, 8) == (2, 25.0, 0.1, 5, True)
    assert struct.unpack_from("<Q", raw, 41)[0] == 2
    back = TopicsOverTime.load(str(path))
    assert same_state(state(back), state(m))
    for name in ["topic_time_peak", "topic_time_mean"]:
        assert np.array_equal(getattr(back, name), getattr(m, name), equal_nan=True)
    assert back.settings == m.settings and back.doc_names == m.doc_names and back.converged is False
    again = tmp_path / "again.bin"
    back.save(str(again))
    assert again.read_bytes() == raw
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        TopicsOverTime(2).save(str(tmp_path / "x.bin"))
    lda = tmp_path / "lda.bin"
    LDA(2).fit(DOCS, iters=5).save(str(lda))
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as TopicsOverTime$"):
        TopicsOverTime.load(str(lda))


# Crafted records: the fixed part, names, time range, then the optional corpus and results.
def record(num_topics=2, alpha=0.5, beta=0.1, seed=1, fitted=True, names=(), time_range=(0.0, 1.0), tail=b""):
    out = b"MORVEL\x01\x33" + struct.pack("<QddQ?Q", num_topics, alpha, beta, seed, fitted, len(names))
    for n in names:
        out += struct.pack("<Q", len(n)) + n.encode()
    return out + struct.pack("<dd", *time_range) + tail


def f64s(values):
    return b"\x01" + struct.pack("<Q", len(values)) + struct.pack(f"<{len(values)}d", *values)


def rows(values):
    return b"\x01" + struct.pack("<Q", len(values)) + b"".join(f64s(r)[1:] for r in values)


NO_RESULTS = b"\x00" * 9  # no corpus, fields 10 to 17 absent


def load_bytes(tmp_path, data):
    path = tmp_path / "crafted.bin"
    path.write_bytes(data)
    return TopicsOverTime.load(str(path))


def test_fitted_record_without_results(tmp_path):
    m = load_bytes(tmp_path, record(names=["p", "q"], time_range=(3.0, 9.0), tail=NO_RESULTS))
    assert repr(m) == "TopicsOverTime(num_topics=2, fitted=true)"
    assert m.topic_word.shape == (0, 0) and m.doc_topic.shape == (0, 0) and m.topic_time.shape == (0, 2)
    assert m.topic_time_peak.shape == (0,) and m.fit_history == [] and m.converged is False
    assert m.time_range == (3.0, 9.0) and m.topic_names == ["p", "q"]
    assert m.vocabulary == [] and m.doc_names == []
    for call in [m.top_words, m.coherence, lambda: m.top_words(topic=5)]:
        with pytest.raises(ValueError, match="^the model holds no topic-word estimates"):
            call()
    # results without a corpus rank nothing either
    with_phi = record(tail=b"\x00\x00" + rows([[0.5, 0.5], [0.9, 0.1]]) + b"\x00" * 6)
    m = load_bytes(tmp_path, with_phi)
    assert m.topic_word.shape == (2, 2)
    with pytest.raises(ValueError, match="^the model holds no training corpus"):
        m.top_words()
    # and the object fits as a new one would
    m.fit(DOCS, times=TIMES, iters=30)
    assert np.array_equal(m.topic_word, TopicsOverTime(2, alpha=0.5, beta=0.1, seed=1).fit(
        DOCS, times=TIMES, iters=30).topic_word)


def test_unfitted_record_drops_its_results(tmp_path):
    m = load_bytes(tmp_path, record(fitted=False, tail=b"\x00" + f64s([1.0] * 7) + b"\x00" * 7))
    assert repr(m) == "TopicsOverTime(num_topics=2, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


def pair_count(n, pairs):
    return b"\x01" + struct.pack("<Q", n) + b"".join(struct.pack("<dd", *p) for p in pairs)


@pytest.mark.parametrize(
    "data, message",
    [
        (record(num_topics=0, tail=NO_RESULTS), "num_topics must be >= 1, got 0"),
        (record(alpha=float("nan"), tail=NO_RESULTS), "alpha must be finite and > 0, got NaN"),
        (record(alpha=0.0, tail=NO_RESULTS), "alpha must be finite and > 0, got 0"),
        (record(beta=float("inf"), tail=NO_RESULTS), "beta must be finite and > 0, got inf"),
        (record(tail=b"\x00" + f64s([0.5] * 3) + b"\x00" * 7), "alpha_vector has 3 entries, expected 2"),
        (record(tail=b"\x00\x00" + rows([[1.0]]) + b"\x00" * 6), "topic_word has 1 entries, expected 2"),
        (record(tail=b"\x00\x00" + rows([[1.0], [0.5, 0.5]]) + b"\x00" * 6), "topic_word row 1 has 2 entries"),
        (record(tail=b"\x00" * 3 + rows([[1.0, 0.0], [0.5]]) + b"\x00" * 5), "doc_topic row 1 has 1 entries"),
        (record(tail=b"\x00" * 4 + pair_count(1, [(2.0, 2.0)]) + b"\x00" * 4), "topic_time has 1 entries"),
        (record(tail=b"\x00" * 5 + f64s([0.5]) + b"\x00" * 3), "time_peak_norm has 1 entries, expected 2"),
        (record(tail=b"\x00" * 8 + b"\x01\x02"), ""),  # a flag byte other than 0 or 1
        (record(tail=b"\x00" * 8 + b"\x02"), ""),
        (record(tail=b"\x00" * 5), ""),  # cut short
    ],
)
def test_crafted_records_refused(tmp_path, data, message):
    with pytest.raises(ValueError, match="^not a valid morvel model file: " + re.escape(message)):
        load_bytes(tmp_path, data)


def result_fields(m, raw):
    """The saved file split before its results, and the encodings of the eight result fields."""
    K, D, V, H = m.num_topics, m.doc_topic.shape[0], m.topic_word.shape[1], len(m.fit_history)
    sizes = [9 + 8 * K, 9 + K * (8 + 8 * V), 9 + D * (8 + 8 * K), 9 + 16 * K, 9 + 8 * K, 9 + 8 * K, 9 + 16 * H, 2]
    at = len(raw) - sum(sizes)
    fields = []
    for n in sizes:
        fields.append(raw[at:at + n])
        at += n
    return raw[:len(raw) - sum(sizes)], fields


@pytest.mark.parametrize(
    "index, replace, message",
    [
        (1, lambda m: rows(m.topic_word[:, :-1].tolist()), "topic_word row 0 has 6 entries, expected 7"),
        (2, lambda m: rows(m.doc_topic[:-1].tolist()), "doc_topic has 4 entries, expected 5"),
        (2, lambda m: rows(m.doc_topic[:, :1].tolist()), "doc_topic row 0 has 1 entries, expected 2"),
    ],
)
def test_results_must_match_the_corpus(tmp_path, index, replace, message):
    m = fitted()
    path = tmp_path / "m.bin"
    m.save(str(path))
    head, fields = result_fields(m, path.read_bytes())
    assert b"".join(fields[:1]) == f64s([25.0, 25.0])  # the split is where the results start
    fields[index] = replace(m)
    with pytest.raises(ValueError, match="^not a valid morvel model file: " + re.escape(message)):
        load_bytes(tmp_path, head + b"".join(fields))


def test_fitted_record_with_corpus_but_no_results(tmp_path):
    m = fitted()
    path = tmp_path / "m.bin"
    m.save(str(path))
    head, _ = result_fields(m, path.read_bytes())
    back = load_bytes(tmp_path, head + b"\x00" * 8)
    assert back.vocabulary == m.vocabulary and back.topic_word.shape == (0, 0) and back.fit_history == []
    with pytest.raises(ValueError, match="^the model holds no topic-word estimates"):
        back.coherence()


def test_a_file_whose_settings_the_constructor_refuses_is_refused(tmp_path):
    path = tmp_path / "m.morvel"
    fitted().save(str(path))
    data = path.read_bytes()
    (tmp_path / "bad").write_bytes(data[:16] + struct.pack("<d", 0.0) + data[24:])  # alpha
    with pytest.raises(ValueError, match=r"^not a valid morvel model file: alpha must be finite and > 0"):
        TopicsOverTime.load(str(tmp_path / "bad"))
