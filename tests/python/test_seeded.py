import textwrap

import numpy as np
import pytest

from _morvel import DMR, Corpus, SeededLDA
import records
from procs import interrupt_each
from synth import corpus_file, disjoint_corpus

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
SEEDS = {"w0": ["w0_0", "w0_1"], "w1": ["w1_*"]}
DOCS = disjoint_corpus(num_topics=3, per=5, docs=60, length=25, seed=1)


def fitted(seeds=None, settings=None, **kw):
    kw.setdefault("iters", 30)
    kw.setdefault("progress", False)
    s = dict(residual=1, seed=4, seed_match="glob")
    s.update(settings or {})
    return SeededLDA(seeds or SEEDS, **s).fit(DOCS, **kw)


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (([],), {}, TypeError, "argument 'seed_words': "),
        ((), {}, TypeError, ""),
        (({"a": ["x"]},), dict(residual=-1), OverflowError, ""),
        (({"a": ["x"]},), dict(alpha="x"), TypeError, "argument 'alpha': "),
        (({"a": ["x"]},), dict(case_insensitive=1), TypeError, "argument 'case_insensitive': "),
        # conversions come before every check: a bad dict loses to a bad type
        (({},), dict(seed_match=3), TypeError, "argument 'seed_match': "),
        # then the checks in order
        (({},), dict(alpha=0.0), ValueError, "provide at least one seeded/keyword topic"),
        (({1: ["x"]},), {}, ValueError, "seed/keyword dict keys must be strings (topic names)"),
        (({b"a": ["x"]},), {}, ValueError, "seed/keyword dict keys must be strings (topic names)"),
        (({"econ": "tax"},), {}, ValueError, "seed/keyword dict values must be lists of strings"),
        (({"econ": ["tax", 3]},), {}, ValueError, "seed/keyword dict values must be lists of strings"),
        (({"econ": {"tax"}},), {}, ValueError, "seed/keyword dict values must be lists of strings"),
        (({"econ": "tax", 2: []},), {}, ValueError, "seed/keyword dict values must be lists of strings"),
        (({"econ": ["tax"]},), dict(alpha=0.0, seed_match="x"), ValueError, "alpha and beta must be > 0"),
        (({"econ": ["tax"]},), dict(alpha=float("inf")), ValueError, "alpha and beta must be > 0"),
        (({"econ": ["tax"]},), dict(beta=-1.0), ValueError, "alpha and beta must be > 0"),
        (({"econ": ["tax"]},), dict(seed_match="Glob", weight=2.0), ValueError,
         'seed_match must be "fixed", "glob", or "regex", got "Glob"'),
        (({"econ": ["tax"]},), dict(weight=1.5, seed_prior="x"), ValueError, "weight must be finite and in [0, 1]"),
        (({"econ": ["tax"]},), dict(weight=float("nan")), ValueError, "weight must be finite and in [0, 1]"),
        (({"econ": ["tax"]},), dict(seed_prior='fre"q'), ValueError,
         'seed_prior must be "frequency" or "uniform", got "fre\\"q"'),
        (({"econ": ["tax"]},), dict(sampler="Sparse"), ValueError, "need at least 2 topics (seeded + residual)"),
        (({"econ": ["tax"]},), dict(residual=2**32 - 1, sampler="Sparse"), ValueError,
         "too many topics: 1 seeded + 4294967295 residual"),
        (({"econ": ["tax"]},), dict(residual=1, sampler="Sparse"), ValueError,
         'unknown sampler "Sparse"; expected "sparse", "warp", or "cvb0"'),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        SeededLDA(*args, **kwargs)
    assert str(e.value).startswith(message), str(e.value)


def test_new_object():
    m = SeededLDA({"a": ["x"], "b": ("y", "z"), "c": []}, residual=2, sampler="warplda", num_threads=0,
                  weight=0, seed=7)
    assert repr(m) == "SeededLDA(seeded=3, residual=2, fitted=false)"
    assert m.num_topics == 5 and m.seed == 7 and m.theta_draws is None
    assert m.settings == dict(residual=2, alpha=0.5, beta=0.1, weight=0.0, seed_prior="frequency",
                              seed_match="fixed", case_insensitive=False, seed=7, sampler="warp", num_threads=1)
    assert list(m.settings) == ["residual", "alpha", "beta", "weight", "seed_prior", "seed_match",
                                "case_insensitive", "seed", "sampler", "num_threads"]
    assert SeededLDA({"a": []}, residual=1, sampler="cvb", weight=1).settings["sampler"] == "cvb0"
    for name in ["topic_word", "doc_topic", "alpha", "vocabulary", "doc_names", "doc_lengths", "converged",
                 "fit_history", "log_likelihood_history", "topic_names", "seed_prior_matrix"]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    for call in [m.log_likelihood, m.top_words, m.coherence, lambda: m.transform(DOCS)]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    m.topic_names = list("vwxyz")  # allowed before a fit
    with pytest.raises(ValueError, match=r"^topic_names must have length 5 \(got 1\)$"):
        m.topic_names = ["a"]
    with pytest.raises(TypeError):
        m.topic_names = "abcde"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names


# ---- seed matching through the model


@pytest.mark.parametrize(
    "match, ci, seeds, vocab, rows",
    [
        ("fixed", False, ["Tax"], ["tax", "taxes"], []),
        ("fixed", True, ["Tax"], ["tax", "taxes"], ["tax"]),
        ("fixed", True, ["ÉCOLE", "STRASSE"], ["école", "straße"], ["école"]),
        ("glob", False, ["tax*"], ["tax", "taxes", "syntax"], ["tax", "taxes"]),
        ("glob", False, ["ta?"], ["tax", "ta", "taxi"], ["tax"]),
        ("regex", False, ["tax"], ["tax", "taxes", "syntax", "ta"], ["tax", "taxes", "syntax"]),
        ("regex", True, ["^TAX$"], ["tax", "taxes"], ["tax"]),
    ],
)
def test_seed_prior_matrix_follows_the_matching(match, ci, seeds, vocab, rows):
    docs = [vocab, vocab[::-1]]
    m = SeededLDA({"s": seeds}, residual=1, seed_match=match, case_insensitive=ci, seed_prior="uniform",
                  weight=0.01).fit(docs, iters=2, progress=False)
    spm = m.seed_prior_matrix
    assert spm.shape == (2, len(m.vocabulary))
    want = [1.0 if w in rows else 0.0 for w in m.vocabulary]
    assert spm[0].tolist() == want and spm[1].tolist() == [0.0] * len(vocab)


def test_seed_prior_matrix_frequency():
    docs = [["tax", "tax", "cut"], ["tax", "cut", "vote"]]
    m = SeededLDA({"econ": ["tax", "cut", "tax"]}, residual=1).fit(docs, iters=1, progress=False)
    vocab = m.vocabulary
    row = dict(zip(vocab, m.seed_prior_matrix[0]))
    assert row == dict(tax=3.0, cut=2.0, vote=0.0)


def test_invalid_and_runaway_patterns():
    m = SeededLDA({"s": ["tax("]}, residual=1, seed_match="regex")
    with pytest.raises(ValueError, match=r'^invalid seed pattern "tax\(": '):
        m.fit([["a"]], iters=1, progress=False)
    # A pattern that backtracks without end on a word fails at once instead of hanging.
    word = "a" * 40 + "!"
    m = SeededLDA({"s": ["^(a|a?)+$"]}, residual=1, seed_match="regex")
    with pytest.raises(ValueError, match=r'^invalid seed pattern "\^\(a\|a\?\)\+\$": '):
        m.fit([[word, "b"]], iters=1, progress=False)
    assert m.theta_draws is None  # nothing stored


# ---- fit


def test_fit_results():
    m = fitted(settings=dict(residual=2))
    assert m.topic_names == ["w0", "w1", "residual_1", "residual_2"]
    K, V, D = 4, len(m.vocabulary), len(DOCS)
    assert m.topic_word.shape == (K, V) and m.doc_topic.shape == (D, K)
    assert np.allclose(m.topic_word.sum(1), 1) and np.allclose(m.doc_topic.sum(1), 1)
    assert m.alpha.tolist() == [0.5] * 4
    assert m.doc_lengths == [25] * D and len(m.doc_names) == D
    assert m.theta_draws.shape == (25, D, K) and m.theta_draws.dtype == np.float32
    assert [it for it, _ in m.fit_history] == [10, 20, 30] and m.log_likelihood() == m.fit_history[-1][1]
    assert m.log_likelihood_history == m.fit_history and m.converged is False
    # Seeded topics own their seed blocks.
    for k, prefix in enumerate(["w0_", "w1_"]):
        own = sum(p for w, p in zip(m.vocabulary, m.topic_word[k]) if w.startswith(prefix))
        assert own > 0.8
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=4)
    assert m.top_words(3, topic=0)[0].startswith("w0_")
    assert m.coherence(5).shape == (4,)
    with pytest.raises(TypeError, match="not the reference texts"):
        m.coherence(DOCS)
    t = m.transform(DOCS[:5], seed=3)
    assert t.shape == (5, 4) and np.allclose(t.sum(1), 1)
    assert np.array_equal(t, m.transform(DOCS[:5], seed=3))


@pytest.mark.parametrize("sampler", ["sparse", "warp", "cvb0"])
def test_every_backend_recovers_the_seeded_topics(sampler):
    m = fitted({"a": ["w0_0"], "b": ["w1_1"], "c": ["w2_2"]}, dict(sampler=sampler, residual=0, weight=1.0,
                                                                     seed_prior="uniform"), iters=100)
    for k in range(3):
        own = sum(p for w, p in zip(m.vocabulary, m.topic_word[k]) if w.startswith(f"w{k}_"))
        assert own > 0.8, (sampler, k)
    if sampler != "sparse":
        assert m.fit_history == [] and m.converged is False
        with pytest.raises(RuntimeError, match=r"^no log-likelihood was recorded \(fit with check_every > 0\)$"):
            m.log_likelihood()
    assert (m.theta_draws is None) == (sampler == "cvb0")


def test_weight_zero_is_plain_lda():
    nothing = {"w0": ["no-such-word"], "w1": ["nor-this"]}
    a = fitted(settings=dict(weight=0.0))
    b = fitted(nothing, settings=dict(weight=0.3))
    assert np.array_equal(a.topic_word, b.topic_word) and a.fit_history == b.fit_history
    assert not a.seed_prior_matrix.any()
    # Under the uniform prior seed words still start in their topics, so the chain differs.
    c = fitted(settings=dict(weight=0.0, seed_prior="uniform"))
    d = fitted(nothing, settings=dict(weight=0.0, seed_prior="uniform"))
    assert not np.array_equal(c.topic_word, d.topic_word)


def test_fit_is_repeatable_and_threads_matter():
    a, b = fitted(num_threads=3), fitted(num_threads=3)
    assert np.array_equal(a.topic_word, b.topic_word) and np.array_equal(a.theta_draws, b.theta_draws)
    serial = fitted(num_threads=0)
    assert np.array_equal(serial.topic_word, fitted(settings=dict(num_threads=1)).topic_word)
    assert not np.array_equal(serial.topic_word, a.topic_word)
    # warp and cvb0 ignore the worker count
    w = [fitted(settings=dict(sampler="warp"), num_threads=n).topic_word for n in (1, 4)]
    assert np.array_equal(*w)


def test_history_draws_and_schedules():
    m = fitted(iters=25, check_every=10)
    assert [it for it, _ in m.fit_history] == [10, 20]
    m = fitted(iters=25, check_every=0, convergence_tol=0.5)
    assert m.fit_history == [] and m.converged is False
    assert fitted(iters=1).theta_draws.shape[0] == 1
    assert fitted(num_theta_draws=0).theta_draws is None and fitted(keep_theta_draws=False).theta_draws is None
    assert fitted(iters=0).fit_history == []
    assert fitted(iters=8, num_theta_draws=2).theta_draws.shape[0] == 2  # draws at 2, 4, 6, 8: the last two


def test_progress_and_early_stop():
    calls = []
    m = fitted(iters=40, check_every=5, progress=lambda i, n, p: calls.append((i, n, sorted(p))))
    assert calls == [(i, 40, ["ll"]) for i in range(5, 41, 5)]
    calls.clear()
    m = fitted(iters=400, check_every=5, convergence_tol=1.0,
               progress=lambda i, n, p: calls.append((i, n, p["ll"])))
    assert m.converged and m.early_stopped and [it for it, _ in m.fit_history] == [5, 10]
    assert [(i, n) for i, n, _ in calls] == [(5, 400), (10, 400), (10, 10)]
    assert calls[-1][2] == m.fit_history[-1][1]
    # Only the sparse sampler looks at progress.
    fitted(settings=dict(sampler="cvb0"), progress=5)
    with pytest.raises(TypeError, match="^progress must be callable, a bool, or None, got int$"):
        fitted(progress=5)


def test_fit_errors_leave_the_model_unchanged(tmp_path):
    m = fitted()
    before = m.topic_word.copy()
    D = len(DOCS)
    cases = [
        (dict(convergence_tol=-1), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
        (dict(convergence_tol=float("nan")), ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
        (dict(iters=-1), OverflowError, ""),
        (dict(doc_topic_prior=np.ones((D - 1, 3))), ValueError,
         f"doc_topic_prior has {D - 1} rows but corpus has {D} documents"),
        (dict(doc_topic_prior=np.ones(D)), ValueError, "each doc_topic_prior row must have num_topics entries"),
        (dict(doc_topic_prior=np.zeros((D, 3))), ValueError, "doc_topic_prior entries must be finite and > 0"),
    ]
    for kw, exc, message in cases:
        with pytest.raises(exc) as e:
            m.fit(DOCS, progress=False, **kw)
        assert str(e.value).startswith(message), str(e.value)
    with pytest.raises(ValueError, match=r"^fit\(\) expects a Corpus or a list of token lists$"):
        m.fit("text")
    with pytest.raises(ValueError, match=r"^corpus has no words after tokenization"):
        m.fit([])
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        m.fit(corpus_file(tmp_path / "c.bin", ["a"], []))
    for sampler in ["warp", "cvb0"]:
        w = SeededLDA(SEEDS, residual=1, sampler=sampler)
        with pytest.raises(ValueError, match="each doc_topic_prior row"):  # validated first
            w.fit(DOCS, doc_topic_prior=np.ones((D, 2)))
        with pytest.raises(ValueError, match=f'^sampler="{sampler}" does not support doc_topic_prior yet; use '
                                             'sampler="sparse"$'):
            w.fit(DOCS, doc_topic_prior=np.ones((D, 3)))
    assert np.array_equal(m.topic_word, before)
    fitted(convergence_tol=-0.0)  # accepted as 0


def test_doc_topic_prior_steers_documents():
    D = len(DOCS)
    prior = np.full((D, 3), 0.01)
    prior[:, 2] = 50.0  # every document leans on the residual topic
    m = fitted(doc_topic_prior=prior, iters=20)
    assert (m.doc_topic[:, 2] > 0.5).all()
    assert m.alpha.tolist() == [0.5] * 3


def test_corpus_input_is_copied():
    c = Corpus.from_documents(DOCS)
    m = SeededLDA(SEEDS, residual=1, seed_match="glob", seed=4).fit(c, iters=30, progress=False)
    assert np.array_equal(m.topic_word, fitted().topic_word)


FIT_SCRIPT = textwrap.dedent("""
    import hashlib
    from _morvel import SeededLDA
    docs = [[f"w{(i * 7 + j * 3) % 23}_{j % 3}" for j in range(5 + i % 9)] for i in range(80)]
    m = SeededLDA({"a": ["w1*"], "b": ["w2?_*"]}, residual=2, seed_match="glob", seed_prior="uniform",
                  num_threads=4).fit(docs, iters=20, progress=False)
    t = m.transform(docs[:20], seed=1)
    print(hashlib.sha256(m.topic_word.tobytes() + m.theta_draws.tobytes() + t.tobytes()).hexdigest())
""")


def test_same_result_for_any_pool_size(outputs_on_1_and_4_cpus):
    assert len(outputs_on_1_and_4_cpus(FIT_SCRIPT)) == 1


def test_ctrl_c_stops_a_fit():
    setup = """
        import numpy as np
        from _morvel import SeededLDA
        docs = [[f"w{(d * 7 + i) % 500}" for i in range(200)] for d in range(3000)]
        m = SeededLDA({"a": ["w1"]}, residual=49, seed=1).fit(docs[:50], iters=2, progress=False)
        before = m.topic_word.copy()
    """
    calls = {
        "sparse": "m.fit(docs, iters=100000, progress=False)",
        "batched": "m.fit(docs, iters=100000, progress=False, num_threads=2)",
        "callback": "m.fit(docs, iters=100000, check_every=1, progress=lambda *a: None)",
    }
    lines, err = interrupt_each(setup, calls, "np.array_equal(m.topic_word, before)")
    assert lines == [f"{name} stopped True True" for name in calls], err


# ---- save and load


@pytest.mark.parametrize("sampler", ["sparse", "warplda", "cvb"])
def test_save_load_round_trip(tmp_path, sampler):
    m = fitted(settings=dict(sampler=sampler, num_threads=3, case_insensitive=True, weight=0.2, alpha=0.3))
    m.topic_names = ["p", "q", "r"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    assert path.read_bytes()[:8] == b"MORVEL\x01\x0d"
    n = SeededLDA.load(str(path))
    assert n.settings == m.settings
    for name in ["topic_word", "doc_topic", "alpha", "seed_prior_matrix"]:
        a, b = getattr(m, name), getattr(n, name)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name
    assert (m.theta_draws is None and n.theta_draws is None) or m.theta_draws.tobytes() == n.theta_draws.tobytes()
    for name in ["topic_names", "fit_history", "converged", "vocabulary", "doc_names", "doc_lengths", "num_topics"]:
        assert getattr(m, name) == getattr(n, name), name
    assert repr(n) == repr(m)
    assert np.array_equal(m.transform(DOCS[:4], seed=2), n.transform(DOCS[:4], seed=2))
    again = tmp_path / "again.morvel"
    n.save(str(again))
    assert again.read_bytes() == path.read_bytes()


# A SeededLDA file written field by field, to make the ones save() never writes.
_u64, _f64, _str, _strs, _arr2, _corpus = (records.u64, records.f64, records.string, records.strings, records.arr2,
                                           records.corpus)


VOCAB = ["a", "b", "c"]
CDOCS = [[0, 1], [2, 2, 1]]
OK = object()


def seeded_file(K_field=2, names=("s",), words=(("a",),), residual=1, fitted=1, phi=OK, theta=OK, corpus=OK,
                draws=None, alpha=0.5, beta=0.1, weight=0.01, prior="uniform", match="fixed", warp=0, cvb0=0,
                tag=13):
    K = len(names) + residual
    phi = np.full((K, 3), 1 / 3) if phi is OK else phi
    theta = np.full((2, K), 1 / K) if theta is OK else theta
    body = _u64(K_field) + _f64(alpha) + _f64(beta) + _f64(weight) + _u64(13) + bytes([fitted])
    body += _strs([f"t{k}" for k in range(K)]) + _arr2(phi) + _arr2(theta)
    body += _corpus(VOCAB, CDOCS) if corpus is OK else corpus
    body += _u64(1) + _u64(10) + _f64(-5.0) + b"\x00"
    body += _strs(names) + _u64(len(words)) + b"".join(_strs(w) for w in words) + _u64(residual)
    body += _str(prior) + _str(match) + b"\x00" + bytes([warp, cvb0])
    body += records.arr3f32(draws)
    return b"MORVEL\x01" + bytes([tag]) + body


def test_crafted_file_loads(tmp_path):
    path = tmp_path / "m.morvel"
    # Field 1 disagrees with the seed names and residual: it is not used.
    path.write_bytes(seeded_file(K_field=9, draws=np.full((2, 2, 2), 0.5), warp=1) + b"trailing bytes")
    m = SeededLDA.load(str(path))
    assert m.num_topics == 2 and m.topic_names == ["t0", "t1"] and m.fit_history == [(10, -5.0)]
    assert m.theta_draws.shape == (2, 2, 2) and m.settings["sampler"] == "warp"
    assert m.seed_prior_matrix.tolist() == [[1.0, 0.0, 0.0], [0.0, 0.0, 0.0]]
    m.save(str(path))
    assert path.read_bytes()[8:16] == _u64(2)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"MORVEL\x01", "not a morvel model file (unrecognized header"),
        (seeded_file(tag=2), "file was saved by model DMR but you are trying to load it as SeededLDA"),
        (seeded_file()[:60], "not a valid morvel model file: "),
        (seeded_file(fitted=2), "not a valid morvel model file: "),
        (seeded_file(names=(), words=(), residual=2), "not a valid morvel model file: provide at least one"),
        (seeded_file(words=()), "not a valid morvel model file: seed_words"),
        (seeded_file(names=("s",), residual=0), "not a valid morvel model file: need at least 2 topics"),
        (seeded_file(alpha=0.0), "not a valid morvel model file: alpha and beta must be > 0"),
        (seeded_file(weight=2.0), "not a valid morvel model file: weight must be finite and in [0, 1]"),
        (seeded_file(prior="x"), "not a valid morvel model file: seed_prior must be"),
        (seeded_file(match="x"), "not a valid morvel model file: seed_match must be"),
        (seeded_file(warp=1, cvb0=1), "not a valid morvel model file: "),
        (seeded_file(phi=None), "not a valid morvel model file: topic_word is missing"),
        (seeded_file(corpus=b"\x00"), "not a valid morvel model file: corpus is missing"),
        (seeded_file(phi=np.ones((3, 3))), "not a valid morvel model file: topic_word"),
        (seeded_file(phi=np.ones((2, 4))), "not a valid morvel model file: topic_word"),
        (seeded_file(theta=np.ones((2, 3))), "not a valid morvel model file: doc_topic"),
        (seeded_file(draws=np.ones((1, 3, 2))), "not a valid morvel model file: theta_draws"),
        (seeded_file(corpus=_corpus(VOCAB, [[0, 3]])), "not a valid morvel model file: corpus document 0"),
    ],
)
def test_bad_files_are_refused(tmp_path, data, message):
    path = tmp_path / "m.morvel"
    path.write_bytes(data)
    with pytest.raises(ValueError) as e:
        SeededLDA.load(str(path))
    assert str(e.value).startswith(message), str(e.value)


def test_truncated_saves_are_refused(tmp_path):
    m = fitted(iters=3, num_theta_draws=1)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    for cut in range(8, len(data), max(1, len(data) // 97)):
        path.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            SeededLDA.load(str(path))


def test_other_models_files_are_refused(tmp_path):
    path = tmp_path / "dmr.morvel"
    DMR(2).fit([["a", "b"], ["b", "c"]], [[0.0], [1.0]], iters=2, progress=False).save(str(path))
    with pytest.raises(ValueError, match="^file was saved by model DMR but you are trying to load it as SeededLDA$"):
        SeededLDA.load(str(path))
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        SeededLDA(SEEDS, residual=1).save(str(path))
