import math
import struct
import warnings

import numpy as np
import pytest

from _morvel import HDP, PA, Corpus
from procs import interrupt_each
from synth import corpus_file

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["a", "a", "e", "f", "g"], ["g", "f", "e"], ["c", "d", "b", "b"]]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
NO_DOC_SUPER = ("^doc_super is unavailable; this model was saved before doc_super existed -- refit to populate "
                "it$")


def fitted(**kw):
    kw.setdefault("iters", 20)
    return PA(2, 3, seed=5).fit(DOCS, **kw)


def planted(seed, num_super=2, docs=200, length=40, per=8):
    """Super-topic a mixes sub-topics 2a and 2a + 1, each owning `per` words (word "k_i" belongs to
    sub-topic k). A document takes one super-topic and splits its tokens between the two sub-topics
    in a proportion of its own. Returns the documents and their super-topics."""
    rng = np.random.default_rng(seed)
    out, supers = [], []
    for _ in range(docs):
        a = int(rng.integers(num_super))
        p = rng.uniform(0.1, 0.9)
        out.append([f"{2 * a + (rng.random() >= p)}_{rng.integers(per)}" for _ in range(length)])
        supers.append(a)
    return out, np.array(supers)


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0, 5), {}, ValueError, "^num_super must be >= 1, got 0$"),
        ((3, -2), {}, ValueError, "^num_sub must be >= 1, got -2$"),
        ((0, "x"), {}, ValueError, "^num_super must be >= 1, got 0$"),  # each size checked as it is read
        ((2.0, 3), {}, TypeError, "^argument 'num_super': "),
        ((2, 3), dict(alpha="x", seed=-1), TypeError, "^argument 'alpha': "),
        ((2, 3), dict(alpha=0.0, seed=-1), OverflowError, None),
        ((2, 3), dict(alpha=0.0, num_threads="x"), TypeError, "^argument 'num_threads': "),
        ((1, 1), dict(alpha=0.0), ValueError, r"^num_super must be >= 1 and num_sub >= 2$"),
        ((2, 3), dict(alpha=0.0), ValueError, "^alpha and beta must be > 0$"),
        ((2, 3), dict(alpha=-1.0), ValueError, "^alpha and beta must be > 0$"),
        ((2, 3), dict(beta=math.nan), ValueError, "^alpha and beta must be > 0$"),
        ((2, 3), dict(beta=math.inf), ValueError, "^alpha and beta must be > 0$"),
        ((2, 3), dict(beta=-0.0), ValueError, "^alpha and beta must be > 0$"),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        PA(*args, **kwargs)


def test_construction():
    assert repr(PA(1, 2)) == "PA(num_super=1, num_sub=2, fitted=false)"
    m = PA(2, 5, alpha=1, beta=5e-324, seed=2**64 - 1, num_threads=0)
    assert m.settings == dict(num_super=2, num_sub=5, alpha=1.0, beta=5e-324, seed=2**64 - 1, num_threads=1)
    assert list(m.settings) == ["num_super", "num_sub", "alpha", "beta", "seed", "num_threads"]
    assert (m.num_super, m.num_sub, m.num_topics, m.seed, m.theta_draws) == (2, 5, 5, 2**64 - 1, None)
    assert str(PA.__init__.__text_signature__) == "($self, num_super, num_sub, *, alpha=0.1, beta=0.01, seed=13, num_threads=1)"
    assert PA.fit.__text_signature__ == (
        "($self, data, *, iters=1000, keep_theta_draws=True, num_theta_draws=25, convergence_tol=0.0, "
        "check_every=10, num_threads=None, progress=None)")
    with pytest.raises(TypeError):
        PA(2)


def test_unfitted_object():
    m = PA(2, 5)
    for name in ["alpha", "topic_word", "doc_topic", "super_sub", "doc_super", "doc_lengths", "vocabulary",
                 "doc_names", "fit_history", "converged", "early_stopped", "topic_names"]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    for call in [lambda: m.top_words(), lambda: m.coherence(), lambda: m.transform(DOCS)]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()


def test_topic_names_setter():
    m = PA(2, 5)
    m.topic_names = ["n"] * 5  # allowed before a fit; the getter still refuses
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    with pytest.raises(ValueError, match=r"^topic_names must have length 5 \(got 3\)$"):
        m.topic_names = ["a", "b", "c"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    with pytest.raises(TypeError, match="names"):
        m.topic_names = "abcde"
    m.fit(DOCS, iters=2)
    assert m.topic_names == [f"topic_{k}" for k in range(5)]
    m.topic_names = ["x", "x", "", "y", "z"]
    assert m.topic_names == ["x", "x", "", "y", "z"]


# ---- fit


def test_fit_results():
    m = PA(2, 3, alpha=0.2, beta=0.05, seed=5)
    assert m.fit(DOCS, iters=20) is m
    D, V = len(DOCS), 7
    assert m.topic_word.shape == (3, V) and np.allclose(m.topic_word.sum(axis=1), 1)
    assert m.doc_topic.shape == (D, 3) and np.allclose(m.doc_topic.sum(axis=1), 1)
    assert m.super_sub.shape == (2, 3) and np.allclose(m.super_sub.sum(axis=1), 1)
    assert m.doc_super.shape == (D, 2) and np.allclose(m.doc_super.sum(axis=1), 1)
    assert np.array_equal(m.alpha, np.full(3, 0.2))
    draws = m.theta_draws
    assert draws.shape == (20, D, 3) and draws.dtype == np.float32  # interval 1 for 20 sweeps, 25 draws
    assert np.allclose(draws[-1], m.doc_topic, atol=1e-6)
    assert m.doc_lengths == [len(d) for d in DOCS]
    assert m.vocabulary == ["a", "b", "c", "d", "e", "f", "g"]
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert [t for t, _ in m.fit_history] == [10, 20] and (m.converged, m.early_stopped) == (False, False)
    assert repr(m) == "PA(num_super=2, num_sub=3, fitted=true)"
    m.super_sub[0, 0] = -1.0
    assert m.super_sub[0, 0] >= 0  # getters hand out copies


def counts(values, scale, prior):
    """Integer counts behind an estimate (values x scale - prior), checked to be whole."""
    c = values * scale - prior
    assert np.allclose(c, np.round(c), atol=1e-6)
    return np.round(c).astype(int)


def test_estimates_are_the_count_formulas():
    # iters 3: no re-estimation, so the super-topic rows are still 5 alpha on their own block.
    S, K, alpha, beta = 2, 4, 0.3, 0.05
    m = PA(S, K, alpha=alpha, beta=beta, seed=8).fit(DOCS, iters=3)
    V, lens = 7, np.array(m.doc_lengths)
    c_dk = counts(m.doc_topic, (lens + K * alpha)[:, None], alpha)
    n_ds = counts(m.doc_super, (lens + S * alpha)[:, None], alpha)
    assert (c_dk.sum(axis=1) == lens).all() and (n_ds.sum(axis=1) == lens).all()
    # topic_word rows: (n_kw + beta) / (n_k + V beta), n_k the tokens of sub-topic k
    n_k = c_dk.sum(axis=0)
    n_kw = counts(m.topic_word, (n_k + V * beta)[:, None], beta)
    assert (n_kw.sum(axis=1) == n_k).all()
    word_freq = np.array([sum(d.count(w) for d in DOCS) for w in m.vocabulary])
    assert (n_kw.sum(axis=0) == word_freq).all()
    # super_sub rows: (n_sk + alpha_sk) / (T_s + sum_k alpha_sk)
    own = np.array([[5 * alpha if k * S // K == s else alpha for k in range(K)] for s in range(S)])
    T_s = n_ds.sum(axis=0)
    n_sk = counts(m.super_sub, (T_s + own.sum(axis=1))[:, None], own)
    assert (n_sk.sum(axis=1) == T_s).all() and (n_sk.sum(axis=0) == n_k).all()


@pytest.mark.parametrize("threads", [1, 3])
def test_recovers_planted_super_topics(threads):
    # A rate over seeds: the sub-topics are the planted word blocks, each super-topic's association
    # lies on one planted pair of them, and documents' dominant super-topic is their planted one.
    hits = 0
    for seed in range(10):
        docs, supers = planted(seed)
        m = PA(2, 4, alpha=1.0, beta=0.01, seed=seed, num_threads=threads)
        m.fit(docs, iters=300, keep_theta_draws=False)
        block = np.array([int(w.split("_")[0]) for w in m.vocabulary])
        mass = np.array([[m.topic_word[k, block == b].sum() for b in range(4)] for k in range(4)])
        found = mass.argmax(axis=1)
        subs_ok = (mass.max(axis=1) > 0.9).all() and len(set(found)) == 4
        pair = np.array([[m.super_sub[s, found // 2 == p].sum() for p in range(2)] for s in range(2)])
        supers_ok = (pair.max(axis=1) > 0.8).all() and len(set(pair.argmax(axis=1))) == 2
        docs_ok = (pair.argmax(axis=1)[m.doc_super.argmax(axis=1)] == supers).mean() > 0.9
        hits += bool(subs_ok and supers_ok and docs_ok)
    assert hits >= 6


def test_thread_count():
    docs, _ = planted(1, docs=30)
    serial = PA(2, 4, seed=3).fit(docs, iters=8)
    for kw in [dict(num_threads=0), dict(num_threads=1), dict()]:
        assert np.array_equal(PA(2, 4, seed=3).fit(docs, iters=8, **kw).topic_word, serial.topic_word)
    a = PA(2, 4, seed=3).fit(docs, iters=8, num_threads=3)
    b = PA(2, 4, seed=3, num_threads=3).fit(docs, iters=8)
    assert np.array_equal(a.topic_word, b.topic_word) and np.array_equal(a.theta_draws, b.theta_draws)
    assert not np.array_equal(a.topic_word, serial.topic_word)
    assert b.settings["num_threads"] == 3 and a.settings["num_threads"] == 1  # a fit's own count is not stored
    # one document with two threads: the one-range parallel path, not the serial one
    one = [docs[0]]
    assert not np.array_equal(PA(2, 4, seed=3).fit(one, iters=5, num_threads=2).topic_word,
                              PA(2, 4, seed=3).fit(one, iters=5).topic_word)


def test_refit_starts_afresh(tmp_path):
    first = fitted()
    again = fitted().fit(DOCS, iters=20)
    assert np.array_equal(again.topic_word, first.topic_word) and again.fit_history == first.fit_history
    first.save(str(tmp_path / "m.bin"))
    loaded = PA.load(str(tmp_path / "m.bin")).fit(DOCS, iters=20)
    assert np.array_equal(loaded.theta_draws, first.theta_draws)


@pytest.mark.parametrize(
    "kwargs, draws, history",
    [
        (dict(iters=0), None, []),
        (dict(iters=30, check_every=0), 25, []),
        (dict(iters=30, check_every=7), 25, [7, 14, 21, 28]),
        (dict(iters=100, num_theta_draws=5), 5, list(range(10, 101, 10))),
        (dict(iters=30, keep_theta_draws=False), None, [10, 20, 30]),
        (dict(iters=30, num_theta_draws=0), None, [10, 20, 30]),
        (dict(iters=4, num_theta_draws=2**63), 4, []),  # twice the count overflows: one draw a sweep
    ],
)
def test_schedules(kwargs, draws, history):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the memory advice for 2^63 draws
        m = PA(2, 3, seed=1).fit(DOCS, **kwargs)
    assert (None if m.theta_draws is None else len(m.theta_draws)) == draws
    assert [t for t, _ in m.fit_history] == history and m.converged is False


def test_draws_keep_the_newest():
    # 100 sweeps, 5 draws: every 10 sweeps, the last five kept; the last one is the final state.
    m = PA(2, 3, seed=1).fit(DOCS, iters=100, num_theta_draws=5)
    short = PA(2, 3, seed=1).fit(DOCS, iters=100, num_theta_draws=5, check_every=0)
    assert np.array_equal(m.theta_draws, short.theta_draws)
    assert np.allclose(m.theta_draws[-1], m.doc_topic, atol=1e-6)


def test_zero_iterations_describe_the_start():
    calls = []
    m = PA(2, 3, seed=1).fit(DOCS, iters=0, progress=lambda *a: calls.append(a))
    assert calls == [] and m.fit_history == [] and m.theta_draws is None and m.converged is False
    # every document starts on one super-topic
    lens = np.array(m.doc_lengths)
    n_ds = counts(m.doc_super, (lens + 2 * 0.1)[:, None], 0.1)
    assert ((n_ds > 0).sum(axis=1) == 1).all()


def test_early_stop():
    calls = []
    m = PA(2, 3, seed=1).fit(DOCS, iters=500, convergence_tol=1e9, check_every=3,
                             progress=lambda *a: calls.append(a))
    assert m.converged and m.early_stopped and [t for t, _ in m.fit_history] == [3, 6]
    assert calls == [(t, 500, {}) for t in range(1, 6)] + [(6, 6, {})]
    assert PA(2, 3, seed=1).fit(DOCS, iters=50, convergence_tol=-0.0).converged is False


def test_progress_every_sweep():
    calls = []

    def cb(it, total, payload):
        calls.append((it, total, payload))
        raise ValueError("ignored")  # an Exception from the callback does not stop the fit

    m = PA(2, 3, seed=1).fit(DOCS, iters=6, progress=cb)
    assert calls == [(t, 6, {}) for t in range(1, 7)] and m.converged is False
    with pytest.raises(TypeError, match="^progress must be callable, a bool, or None, got str$"):
        PA(2, 3).fit(DOCS, progress="x")


def test_interrupt_leaves_the_model_unchanged():
    m = fitted()
    before = (m.topic_word, m.theta_draws, m.fit_history)

    def stop(it, total, payload):
        if it == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS, iters=50, progress=stop)
    assert all(np.array_equal(x, y) for x, y in zip(before, (m.topic_word, m.theta_draws, m.fit_history)))
    fresh = PA(2, 3)
    with pytest.raises(KeyboardInterrupt):
        fresh.fit(DOCS, iters=50, progress=stop)
    assert repr(fresh) == "PA(num_super=2, num_sub=3, fitted=false)"


def test_ctrl_c_without_a_callback():
    # Sweeps that would run for hours stop at the next sweep; the model keeps its previous fit.
    setup = """
        from _morvel import PA
        docs = [[f"w{(i * 7 + j * 3) % 40}" for j in range(30)] for i in range(80)]
        m = PA(2, 4, seed=1).fit(docs, iters=3, progress=False)
        before = m.topic_word.copy()
    """
    calls = {f"{threads} workers": f"m.fit(docs, iters=10**9, num_threads={threads}, progress=False)" for threads in (1, 3)}
    lines, err = interrupt_each(setup, calls, "(m.topic_word == before).all()")
    assert lines == [f"{name} stopped True True" for name in calls], err


@pytest.mark.parametrize(
    "data, kwargs, exc, message",
    [
        # convergence_tol first, whatever else is wrong
        ("abc", dict(convergence_tol=-1.0), ValueError, r"^convergence_tol must be finite and >= 0 \(got -1\)$"),
        ("abc", dict(convergence_tol=math.nan), ValueError, r"^convergence_tol must be finite and >= 0 \(got NaN\)$"),
        (DOCS, dict(convergence_tol=math.inf), ValueError, r"^convergence_tol must be finite and >= 0 \(got inf\)$"),
        # conversions before it
        ("abc", dict(convergence_tol=-1.0, iters=-1), OverflowError, None),
        ("abc", dict(convergence_tol=-1.0, keep_theta_draws=1), TypeError, "^argument 'keep_theta_draws': "),
        ("abc", dict(convergence_tol=-1.0, num_threads=-1), OverflowError, None),
        ("abc", dict(convergence_tol="x"), TypeError, "^argument 'convergence_tol': "),
        # then the data, then progress
        ("abc", dict(progress="x"), ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        ([["a"], "b"], {}, ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        ([[], []], {}, ValueError, "^corpus has no words"),
        (DOCS, dict(progress=3), TypeError, "^progress must be callable, a bool, or None, got int$"),
    ],
)
def test_fit_errors_leave_the_model_unchanged(data, kwargs, exc, message):
    m = fitted()
    before = (m.topic_word, m.theta_draws, m.fit_history, repr(m))
    with pytest.raises(exc, match=message):
        m.fit(data, **kwargs)
    after = (m.topic_word, m.theta_draws, m.fit_history, repr(m))
    assert all(np.array_equal(x, y) for x, y in zip(before, after))


def test_corpus_arguments(tmp_path):
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        PA(2, 3).fit(corpus_file(tmp_path / "none.crp", ["a"], []))
    # a document without tokens gets the uniform rows
    c = corpus_file(tmp_path / "gap.crp", ["a", "b", "c"], [["a", "b", "a"], [], ["c", "c", "b"]])
    m = PA(4, 5, seed=3).fit(c, iters=5)
    assert m.doc_lengths == [3, 0, 3]
    assert np.allclose(m.doc_topic[1], 0.2) and np.allclose(m.doc_super[1], 0.25)
    assert all(math.isfinite(v) for _, v in m.fit_history)
    # a Corpus with its metadata: only the documents count, and they match the token lists
    built = Corpus.from_documents(DOCS)
    assert np.array_equal(PA(2, 3, seed=5).fit(built, iters=20).topic_word, fitted().topic_word)


def test_more_super_topics_than_sub_topics():
    m = PA(5, 2, seed=2).fit(DOCS, iters=3)
    assert m.super_sub.shape == (5, 2) and np.allclose(m.super_sub.sum(axis=1), 1)


def test_memory_warning():
    m = PA(2, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^keep_theta_draws will retain"):
            m.fit(DOCS, iters=2, num_theta_draws=2**40)
    assert repr(m) == "PA(num_super=2, num_sub=3, fitted=false)"
    with pytest.warns(UserWarning, match="keep_theta_draws will retain"):
        m.fit(DOCS, iters=2, num_theta_draws=2**40)
    assert len(m.theta_draws) == 2


FIT_SCRIPT = """
import hashlib
from _morvel import PA
docs = [[f"w{(i * 7 + j * 3) % 23}" for j in range(5 + i % 9)] for i in range(60)]
h = hashlib.sha256()
for threads in (1, 4):
    m = PA(3, 5, seed=11).fit(docs, iters=30, num_threads=threads, progress=False)
    for a in (m.topic_word, m.doc_topic, m.super_sub, m.doc_super, m.theta_draws):
        h.update(a.tobytes())
    h.update(repr(m.fit_history).encode())
print(h.hexdigest())
"""


def test_same_result_for_any_pool_size(outputs_on_1_and_4_cpus):
    assert len(outputs_on_1_and_4_cpus(FIT_SCRIPT)) == 1


# ---- inspection


def test_top_words_and_coherence():
    m = fitted()
    words = m.top_words(3)
    assert len(words) == 3 and all(len(w) == 3 for w in words)
    pairs = m.top_words(3, topic=2, weights=True)
    assert [w for w, _ in pairs] == words[2]
    assert [p for _, p in pairs] == sorted((p for _, p in pairs), reverse=True)
    assert m.top_words(n=0) == [[], [], []]
    assert all(sorted(w) == sorted(m.vocabulary) for w in m.top_words(100))
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=3)
    assert m.coherence(3).shape == (3,) and m.coherence(0).shape == (3,)
    with pytest.raises(TypeError, match="must be a non-negative int, got a bool"):
        m.coherence(True)
    for bad in [-1, 2.5]:
        with pytest.raises(TypeError, match=r"must be a non-negative int\.$"):
            m.coherence(bad)
    with pytest.raises(TypeError, match="not the reference texts"):
        m.coherence(DOCS)


# ---- new documents


def test_transform():
    m = fitted()
    new = [["a", "b", "zz"], ["g", "f"], []]
    out = m.transform(new, seed=3)
    assert out.shape == (3, 3) and np.allclose(out.sum(axis=1), 1)
    assert np.array_equal(out, m.transform(new, seed=3))
    assert np.array_equal(m.transform(new), m.transform(new, seed=m.seed))
    assert np.allclose(out[2], 1 / 3)  # the symmetric prior alone
    assert np.array_equal(m.transform([["a", "b"]], seed=3)[0], out[0])  # unknown words dropped
    assert np.array_equal(m.transform(Corpus.from_documents(new[:2]), seed=3), out[:2])
    with pytest.raises(ValueError, match=r"^transform\(\) expects a Corpus or a list of token lists$"):
        m.transform("abc")


def test_transform_iterations_alias():
    m = fitted()
    with pytest.warns(DeprecationWarning, match=r"^transform\(iterations=\) is deprecated; use iters= instead$"):
        aliased = m.transform(DOCS, iterations=50)
    assert np.array_equal(aliased, m.transform(DOCS, iters=50))
    with pytest.warns(DeprecationWarning):
        assert np.array_equal(m.transform(DOCS, iters=200, iterations=50), m.transform(DOCS, iters=200))
    with pytest.warns(DeprecationWarning):
        assert np.array_equal(m.transform(DOCS, iters=100, iterations=50), aliased)
    with pytest.warns(DeprecationWarning), pytest.raises(RuntimeError, match=NOT_FITTED):
        PA(2, 3).transform(DOCS, iterations=5)


# ---- save and load


def arr2_size(raw, at):
    """Bytes of the optional 2-D array whose flag byte is at `at`."""
    if raw[at] == 0:
        return 1
    rows, cols, n = struct.unpack_from("<QQQ", raw, at + 1)
    return 1 + 24 + 8 * n


class Record:
    """A saved PA file cut into its fields, to be changed and put back together."""

    def __init__(self, raw, names, history_len):
        self.head = raw[:49]  # header, the five settings and the fitted flag
        at, self.arrays = 49, []
        for _ in range(4):
            n = arr2_size(raw, at)
            self.arrays.append(raw[at:at + n])
            at += n
        tail = 8 + 1 + 8 + 16 * history_len + 8 + sum(8 + len(x.encode()) for x in names)
        self.corpus = raw[at:len(raw) - tail]
        self.names = raw[len(raw) - tail:len(raw) - tail + 8 + sum(8 + len(x.encode()) for x in names)]
        self.rest = raw[len(raw) - tail + len(self.names):]

    def set(self, offset, fmt, value):
        b = bytearray(self.head)
        struct.pack_into(fmt, b, offset, value)
        self.head = bytes(b)
        return self

    def bytes(self):
        return self.head + b"".join(self.arrays) + self.corpus + self.names + self.rest


def saved(tmp_path, m=None):
    m = m or fitted()
    path = tmp_path / "m.bin"
    m.save(str(path))
    return m, path.read_bytes()


def load_bytes(tmp_path, data):
    path = tmp_path / "crafted.bin"
    path.write_bytes(data)
    return PA.load(str(path))


def test_save_load_round_trip(tmp_path):
    m = fitted()
    m.topic_names = ["x", "y", "z"]
    m, raw = saved(tmp_path, m)
    assert raw[:8] == b"MORVEL\x01\x14"
    assert struct.unpack_from("<QQddQ?", raw, 8) == (2, 3, 0.1, 0.01, 5, True) and raw[49] == 1
    rec = Record(raw, m.topic_names, len(m.fit_history))
    assert rec.bytes() == raw
    assert struct.unpack_from("<?Q", rec.rest, len(rec.rest) - 9) == (False, 1)
    back = PA.load(str(tmp_path / "m.bin"))
    assert back.settings == m.settings and repr(back) == repr(m) and back.theta_draws is None
    for name in ["topic_word", "doc_topic", "super_sub", "doc_super", "alpha"]:
        a, b = getattr(back, name), getattr(m, name)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes()
    for name in ["topic_names", "fit_history", "converged", "vocabulary", "doc_names", "doc_lengths", "num_topics"]:
        assert getattr(back, name) == getattr(m, name)
    assert np.array_equal(back.transform(DOCS), m.transform(DOCS))
    back.save(str(tmp_path / "again.bin"))
    assert (tmp_path / "again.bin").read_bytes() == raw
    assert PA.load(str(tmp_path / "m.bin")).fit(DOCS, iters=20).topic_names == ["topic_0", "topic_1", "topic_2"]


def test_documented_fill_ins(tmp_path):
    m, raw = saved(tmp_path)
    rec = Record(raw, m.topic_names, len(m.fit_history))
    rec.names = struct.pack("<Q", 0)
    rec.rest = rec.rest[:-8] + struct.pack("<Q", 0)
    back = load_bytes(tmp_path, rec.bytes())
    assert back.topic_names == ["topic_0", "topic_1", "topic_2"] and back.settings["num_threads"] == 1
    # an absent doc_super: that getter refuses, everything else works
    rec = Record(raw, m.topic_names, len(m.fit_history))
    rec.arrays[3] = b"\x00"
    back = load_bytes(tmp_path, rec.bytes())
    with pytest.raises(RuntimeError, match=NO_DOC_SUPER):
        back.doc_super
    assert np.array_equal(back.super_sub, m.super_sub) and back.top_words(2) == m.top_words(2)
    assert np.array_equal(back.transform(DOCS), m.transform(DOCS))
    # names of another length are taken as they are
    rec = Record(raw, m.topic_names, len(m.fit_history))
    rec.names = struct.pack("<QQ", 1, 1) + b"q"
    assert load_bytes(tmp_path, rec.bytes()).topic_names == ["q"]


def test_crafted_records_refused(tmp_path):
    m, raw = saved(tmp_path)

    def rec():
        return Record(raw, m.topic_names, len(m.fit_history))

    def reshaped(i, rows, cols):
        r = rec()
        flag, _, _, n = struct.unpack_from("<BQQQ", r.arrays[i])
        r.arrays[i] = struct.pack("<BQQQ", 1, rows, cols, rows * cols) + r.arrays[i][25:25 + 8 * rows * cols].ljust(
            8 * rows * cols, b"\0")
        return r

    invalid = "^not a valid morvel model file: "
    cases = {
        "zero super-topics": (rec().set(8, "<Q", 0), invalid + "num_super must be >= 1 and num_sub >= 2$"),
        "one sub-topic": (rec().set(16, "<Q", 1), invalid + "num_super must be >= 1 and num_sub >= 2$"),
        "zero alpha": (rec().set(24, "<d", 0.0), invalid + "alpha and beta must be > 0$"),
        "NaN beta": (rec().set(32, "<d", math.nan), invalid + "alpha and beta must be > 0$"),
        "more sub-topics than topic_word rows": (rec().set(16, "<Q", 4), invalid + "topic_word"),
        "more super-topics than super_sub rows": (rec().set(8, "<Q", 3), invalid + "super_sub"),
        "topic_word of another width": (reshaped(0, 3, 6), invalid + "topic_word"),
        "doc_topic of another length": (reshaped(1, 4, 3), invalid + "doc_topic"),
        "doc_super of another width": (reshaped(3, 5, 3), invalid + "doc_super"),
        "fitted without topic_word": (rec(), invalid + "topic_word is missing$"),
        "fitted without super_sub": (rec(), invalid + "super_sub is missing$"),
        "fitted without a corpus": (rec(), invalid + "corpus is missing$"),
        "value count off": (rec(), "^corrupt saved 2-D array: |" + invalid + "corrupt saved 2-D array: "),
        "truncated": (raw[:-3], invalid),
        "bad flag byte": (rec().set(48, "<B", 2), invalid),
    }
    cases["fitted without topic_word"][0].arrays[0] = b"\x00"
    cases["fitted without super_sub"][0].arrays[2] = b"\x00"
    cases["fitted without a corpus"][0].corpus = b"\x00"
    r = cases["value count off"][0]
    r.arrays[2] = r.arrays[2][:17] + struct.pack("<Q", 5) + r.arrays[2][25:-8]
    for what, (data, message) in cases.items():
        data = data if isinstance(data, bytes) else data.bytes()
        with pytest.raises(ValueError, match=message):
            load_bytes(tmp_path, data)


def test_header_errors(tmp_path):
    m, raw = saved(tmp_path)
    cases = [
        (raw[:7] + b"\x08" + raw[8:], "^file was saved by model HDP but you are trying to load it as PA$"),
        (raw[:6] + b"\x02" + raw[7:], r"^unsupported save-format version 2 \(this build supports version 1\)$"),
        (raw[:7], r"^not a morvel model file \(unrecognized header"),
        (raw[:60], "^not a valid morvel model file: "),
    ]
    for data, message in cases:
        with pytest.raises(ValueError, match=message):
            load_bytes(tmp_path, data)
    with pytest.raises(ValueError, match="^file was saved by model PA but you are trying to load it as HDP$"):
        HDP.load(str(tmp_path / "m.bin"))
    with pytest.raises(OSError):
        PA.load(str(tmp_path / "missing.bin"))
    with pytest.raises(TypeError, match="^argument 'path': "):
        m.save(tmp_path / "m.bin")


def test_a_file_whose_settings_the_constructor_refuses_is_refused(tmp_path):
    path = tmp_path / "m.morvel"
    fitted().save(str(path))
    data = path.read_bytes()
    (tmp_path / "bad").write_bytes(data[:24] + struct.pack("<d", 0.0) + data[32:])  # alpha
    with pytest.raises(ValueError, match=r"^not a valid morvel model file: alpha and beta must be > 0"):
        PA.load(str(tmp_path / "bad"))
