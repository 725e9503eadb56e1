import inspect
import math
import re
import struct
import warnings

import numpy as np
import pytest

from _morvel import LDA, Corpus, GaussianLDA
from records import Walk, f64, u64
from synth import disjoint_corpus

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"

DOCS = [
    ["cat", "dog", "cat", "mouse"],
    ["car", "bus", "train", "car"],
    ["dog", "mouse", "cat"],
    ["bus", "car", "train", "train", "zebra"],
    ["cat", "bus", "dog", "car"],
]
VOCAB = ["cat", "dog", "mouse", "car", "bus", "train"]
EMB = np.array([[2.0, 0.1, 0.0], [2.2, -0.1, 0.1], [1.9, 0.0, -0.1],
                [-2.0, 0.2, 0.1], [-2.1, 0.0, 0.0], [-1.8, -0.2, 0.1]])


def fitted(k=2, **kw):
    return GaussianLDA(k, seed=3, **kw).fit(DOCS, EMB, VOCAB, iters=10)


def planted(seed, topics=4, per=6, docs=60, dim=6):
    """Words of topic t sit in a tight Gaussian cluster around 8 e_t; every document is one topic's."""
    rng = np.random.default_rng(seed)
    vocab = [f"w{t}_{i}" for t in range(topics) for i in range(per)]
    centres = 8.0 * np.eye(topics, dim)
    emb = np.vstack([centres[t] + 0.3 * rng.standard_normal((per, dim)) for t in range(topics)])
    texts = disjoint_corpus(topics, per, docs=docs, length=20, seed=seed, mix=1.0)
    return texts, emb, vocab


def group(word):
    return int(word[1:word.index("_")])


# ---- construction


def test_defaults_signature_and_repr():
    m = GaussianLDA(3)
    assert m.settings == {"num_topics": 3, "alpha": None, "kappa": 0.1, "nu": None, "psi_scale": 3.0,
                          "init": "kmeans", "seed": 13}
    assert list(m.settings) == ["num_topics", "alpha", "kappa", "nu", "psi_scale", "init", "seed"]
    params = inspect.signature(GaussianLDA).parameters
    assert params["num_topics"].kind == inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(params[n].kind == inspect.Parameter.KEYWORD_ONLY for n in list(params)[1:])
    assert repr(m) == "GaussianLDA(num_topics=3, fitted=false)"
    assert (m.num_topics, m.seed) == (3, 13)
    assert GaussianLDA(10).effective_alpha == 0.1
    assert GaussianLDA(2, alpha=3).effective_alpha == 3.0
    assert str(inspect.signature(GaussianLDA.fit)) == "(data, word_embeddings, vocabulary, *, iters=None, progress=None)"
    assert str(inspect.signature(GaussianLDA.transform)) == "(data, word_embeddings=None, *, iters=50)"


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((0,), {}, ValueError, "^num_topics must be >= 1, got 0$"),
    ((-4,), {}, ValueError, "^num_topics must be >= 1, got -4$"),
    ((0,), {"kappa": None}, ValueError, "num_topics must be >= 1"),  # the count is read first
    ((2,), {"kappa": None}, TypeError, "argument 'kappa'"),
    ((2,), {"psi_scale": None}, TypeError, "argument 'psi_scale'"),
    ((2,), {"init": 3}, TypeError, "argument 'init'"),
    ((2,), {"seed": -1}, OverflowError, None),
    ((2,), {"init": "KMEANS"}, ValueError, '^init must be "kmeans" or "random"$'),
    ((2,), {"init": "x", "alpha": 0}, ValueError, "^init must be"),
    ((2,), {"alpha": 0}, ValueError, "^alpha must be finite and > 0$"),
    ((2,), {"alpha": -1, "kappa": 0}, ValueError, "^alpha must be finite and > 0$"),
    ((2,), {"kappa": math.nan}, ValueError, "^kappa must be finite and > 0$"),
    ((2,), {"nu": math.inf, "psi_scale": 0}, ValueError, "^nu must be finite and > 0$"),
    ((2,), {"psi_scale": math.nan}, ValueError, "^psi_scale must be finite and > 0$"),
])
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        GaussianLDA(*args, **kwargs)


def test_subnormal_settings_and_none_are_accepted():
    m = GaussianLDA(2, alpha=5e-324, nu=None, kappa=1, psi_scale=2)
    assert m.settings["alpha"] == 5e-324 and m.settings["nu"] is None and m.settings["kappa"] == 1.0


def test_unfitted_results_raise():
    m = GaussianLDA(2)
    for call in (lambda x: x.topic_word, lambda x: x.doc_topic, lambda x: x.topic_means,
                 lambda x: x.topic_scale_matrices, lambda x: x.topic_covariances, lambda x: x.topic_counts,
                 lambda x: x.n_effective_topics, lambda x: x.effective_nu, lambda x: x.fit_history,
                 lambda x: x.log_likelihood_history, lambda x: x.converged, lambda x: x.early_stopped,
                 lambda x: x.vocabulary, lambda x: x.doc_names, lambda x: x.topic_names,
                 lambda x: x.top_words(), lambda x: x.coherence(), lambda x: x.transform(DOCS)):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call(m)
    # Argument conversion comes before the fitted check.
    with pytest.raises(OverflowError):
        m.transform(DOCS, iters=-1)
    with pytest.raises(TypeError, match="argument 'n'"):
        m.top_words("x")


# ---- fit


@pytest.mark.parametrize("data, emb, vocab, kwargs, exc, message", [
    (DOCS, EMB, "catdog", {}, TypeError, "argument 'vocabulary'"),
    (DOCS, EMB, VOCAB, {"iters": -1}, OverflowError, None),
    (DOCS, EMB, VOCAB, {"iters": 1.5}, TypeError, "argument 'iters'"),
    (5, EMB, VOCAB, {}, ValueError, "^fit\\(\\) expects a Corpus or a list of token lists$"),
    (DOCS, "x", VOCAB, {}, ValueError, "^could not convert the input to a float64 matrix"),
    (DOCS, np.zeros((2, 2, 2)), VOCAB, {}, ValueError, "^features must be a 1-D or 2-D array; got a 3-D array$"),
    (DOCS, np.full((2, 3), np.nan), VOCAB, {}, ValueError,
     "^word_embeddings has 2 rows but vocabulary has 6 words$"),
    (DOCS, np.where(np.arange(18).reshape(6, 3) == 7, np.inf, EMB), VOCAB, {}, ValueError,
     r"^word_embeddings contains non-finite values \(NaN or inf\) at row 2, col 1$"),
    (DOCS, np.zeros((0, 3)), [], {}, ValueError, "^vocabulary must be non-empty$"),
    ([["zebra"], []], EMB, VOCAB, {}, ValueError, "^no in-vocabulary tokens in the documents$"),
    ([], EMB, VOCAB, {}, ValueError, "^no in-vocabulary tokens in the documents$"),
    (DOCS, EMB, VOCAB, {"progress": 3}, TypeError, "^progress must be callable, a bool, or None, got int$"),
])
def test_fit_errors_in_order_leave_the_model_as_it_was(data, emb, vocab, kwargs, exc, message):
    m = fitted()
    before = m.topic_word
    with pytest.raises(exc, match=message):
        m.fit(data, emb, vocab, **kwargs)
    assert np.array_equal(m.topic_word, before) and m.doc_names == [f"doc_{i}" for i in range(5)]


def test_fit_results_and_stored_corpus():
    m = fitted()
    assert m.fit(DOCS, EMB, VOCAB, iters=3) is m
    assert repr(m) == "GaussianLDA(num_topics=2, fitted=true)"
    assert m.topic_word.shape == (2, 6) and np.allclose(m.topic_word.sum(1), 1.0)
    assert m.doc_topic.shape == (5, 2) and np.allclose(m.doc_topic.sum(1), 1.0)
    assert m.topic_means.shape == (2, 3)
    assert m.vocabulary == VOCAB and m.doc_names == [f"doc_{i}" for i in range(5)]
    assert m.topic_names == ["topic_0", "topic_1"]
    assert sum(m.topic_counts) == 19 and m.n_effective_topics == 2  # "zebra" is dropped
    assert m.converged is False and m.early_stopped is False
    assert m.effective_nu == 3.0
    assert GaussianLDA(2, nu=7.5).fit(DOCS, EMB, VOCAB, iters=1).effective_nu == 7.5
    assert GaussianLDA(2, nu=1.0).fit(DOCS, EMB, VOCAB, iters=1).effective_nu == 3.0


def test_scale_and_covariance_matrices_from_the_factors():
    m = fitted()
    scale, cov = m.topic_scale_matrices, m.topic_covariances
    assert scale.shape == cov.shape == (2, 3, 3)
    for k in range(2):
        assert np.allclose(scale[k], scale[k].T) and np.all(np.linalg.eigvalsh(scale[k]) > 0)
        divisor = m.topic_counts[k] + m.effective_nu - 3 - 1
        assert np.allclose(cov[k], scale[k] / divisor)


def test_corpus_input_and_repeated_vocabulary_word():
    corpus = Corpus.from_documents(DOCS)
    a = GaussianLDA(2, seed=3).fit(corpus, EMB, VOCAB, iters=5)
    b = GaussianLDA(2, seed=3).fit(DOCS, EMB, VOCAB, iters=5)
    assert a.doc_topic.tobytes() == b.doc_topic.tobytes() and a.doc_names == b.doc_names
    # "cat" listed twice: its tokens take the last row; the first row is never a token's.
    vocab = ["cat"] + VOCAB
    emb = np.vstack([[50.0, 50.0, 50.0], EMB])
    # The unused row still takes part in the k-means start: it holds a cluster of its own.
    with pytest.warns(UserWarning, match="^GaussianLDA collapsed to 1 of 2 topics"):
        m = GaussianLDA(2, seed=3).fit(DOCS, emb, vocab, iters=0)
    assert m.vocabulary == vocab
    assert sorted(m.topic_counts) == [0, 19]


def test_zero_sweeps_history_and_progress():
    calls = []
    m = GaussianLDA(2, seed=3).fit(DOCS, EMB, VOCAB, iters=0, progress=lambda *a: calls.append(a))
    assert calls == [] and len(m.fit_history) == 1 and m.fit_history[0][0] == 1
    m.fit(DOCS, EMB, VOCAB, iters=3, progress=lambda *a: calls.append(a))
    assert [(i, n, list(p)) for i, n, p in calls] == [(1, 3, ["ll"]), (2, 3, ["ll"]), (3, 3, ["ll"])]
    assert [i for i, _ in m.fit_history] == [1, 2, 3, 4]
    assert m.log_likelihood_history == [v for _, v in m.fit_history]
    assert [p["ll"] for _, _, p in calls] == m.log_likelihood_history[1:]
    assert all(math.isfinite(v) for v in m.log_likelihood_history)


def test_default_sweeps_is_one_hundred():
    calls = []
    GaussianLDA(2, seed=3).fit(DOCS, EMB, VOCAB, progress=lambda i, n, p: calls.append(n))
    assert calls == [100] * 100


COLLAPSE = ("GaussianLDA collapsed to 3 of 5 topics: 2 topic(s) are empty and their top_words/coherence are "
            "prior-only duplicates. Gaussian LDA mode-collapses on dense/anisotropic embeddings (e.g. "
            "sentence-transformer vectors); try standardizing embeddings per dimension ((x - x.mean(0)) / "
            "x.std(0)) before fitting, reducing E, or a different K. Check `n_effective_topics` / `topic_counts`.")


def test_collapse_warning_and_empty_topics():
    docs = [["a", "b", "c", "a"], ["c", "b"]]
    emb = np.array([[1.0, 0.0], [0.0, 1.0], [-1.0, -1.0]])
    m = GaussianLDA(5)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.fit(docs, emb, ["a", "b", "c"], iters=0)
    assert [str(w.message) for w in caught] == [COLLAPSE] and caught[0].category is UserWarning
    # Every word its own topic; topics 3 and 4 are empty, with nu_0 = E their divisor is -1.
    assert m.topic_counts == [2, 2, 2, 0, 0] and m.n_effective_topics == 3
    cov, scale = m.topic_covariances, m.topic_scale_matrices
    assert np.isnan(cov[3:]).all() and np.isfinite(cov[:3]).all()
    assert np.isfinite(scale).all() and np.allclose(scale[4], 6.0 * np.eye(2))
    assert np.allclose(m.topic_word[3], m.topic_word[4])
    # Raised as an error, the warning still leaves the new state stored.
    m2 = GaussianLDA(5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^GaussianLDA collapsed to 3 of 5"):
            m2.fit(docs, emb, ["a", "b", "c"], iters=0)
    assert m2.vocabulary == ["a", "b", "c"] and m2.topic_counts == [2, 2, 2, 0, 0]


@pytest.mark.parametrize("refit", [False, True])
def test_interrupted_fit_keeps_the_earlier_state(refit):
    m = fitted() if refit else GaussianLDA(2, seed=3)
    before = m.topic_word if refit else None

    def stop(it, *_):
        if it == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS + [["cat"]], EMB, VOCAB, iters=10, progress=stop)
    if refit:
        assert np.array_equal(m.topic_word, before) and len(m.doc_names) == 5
    else:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            m.topic_word


def test_callback_exception_is_swallowed():
    def bad(*_):
        raise ValueError("ignored")

    m = GaussianLDA(2, seed=3).fit(DOCS, EMB, VOCAB, iters=3, progress=bad)
    assert len(m.fit_history) == 4


# ---- names, words, coherence


def test_topic_names_setter():
    m = GaussianLDA(2)
    m.topic_names = ["x", "y"]  # allowed before a fit, replaced by it
    m.fit(DOCS, EMB, VOCAB, iters=2)
    assert m.topic_names == ["topic_0", "topic_1"]
    m.topic_names = ["a", "a"]
    assert m.topic_names == ["a", "a"]
    with pytest.raises(ValueError, match="^expected 2 topic names, got 3$"):
        m.topic_names = ["a", "b", "c"]
    with pytest.raises(TypeError, match="names"):
        m.topic_names = "ab"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    assert m.topic_names == ["a", "a"]


def test_top_words_and_coherence():
    m = fitted()
    words = m.top_words(3)
    assert len(words) == 2 and all(len(w) == 3 for w in words)
    assert {frozenset(w) for w in words} == {frozenset(VOCAB[:3]), frozenset(VOCAB[3:])}
    pairs = m.top_words(2, topic=1, weights=True)
    assert [w for w, _ in pairs] == words[1][:2]
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=2)
    assert m.coherence(3).shape == (2,)
    with pytest.raises(TypeError, match="not the reference texts"):
        m.coherence(DOCS)
    with pytest.raises(TypeError, match="got a bool"):
        m.coherence(True)


# ---- transform


def test_transform():
    m = fitted()
    a = m.transform(DOCS)
    assert a.shape == (5, 2) and np.allclose(a.sum(1), 1.0)
    assert a.tobytes() == m.transform(DOCS).tobytes()
    assert a.tobytes() == m.transform(DOCS, "anything at all").tobytes()  # embeddings are never read
    assert a.tobytes() == m.transform(Corpus.from_documents(DOCS)).tobytes()
    assert np.array_equal(m.transform([["zebra", "yak"], []]), np.full((2, 2), 0.5))
    assert m.transform([]).shape == (0, 0)
    assert np.allclose(m.transform(DOCS, iters=0).sum(1), 1.0)
    # A document of one group's words leans to that group's topic, as in doc_topic.
    assert (a.argmax(1) == m.doc_topic.argmax(1))[[0, 1, 2, 3]].all()
    with pytest.raises(ValueError, match=r"^transform\(\) expects a Corpus or a list of token lists$"):
        m.transform(5)
    with pytest.raises(TypeError, match="argument 'iters'"):
        m.transform(DOCS, iters="x")


# ---- planted structure and determinism


def recovered(seed):
    texts, emb, vocab = planted(seed)
    m = GaussianLDA(4, seed=seed).fit(texts, emb, vocab, iters=15)
    groups = [{group(w) for w in words} for words in m.top_words(6)]
    if not all(len(g) == 1 for g in groups) or len({g.pop() for g in groups}) != 4:
        return False
    truth = [group(d[0]) for d in texts]
    topic_of_group = {group(words[0]): k for k, words in enumerate(m.top_words(1))}
    want = [topic_of_group[t] for t in truth]
    return (list(m.doc_topic.argmax(1)) == want) and (list(m.transform(texts).argmax(1)) == want)


def test_planted_clusters_recovered_for_most_seeds():
    assert sum(recovered(seed) for seed in range(5)) >= 4


@pytest.mark.parametrize("init", ["kmeans", "random"])
def test_same_seed_same_arrays(init):
    texts, emb, vocab = planted(1, docs=30)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a random start may leave a topic empty
        a, b = (GaussianLDA(4, seed=9, init=init).fit(texts, emb, vocab, iters=5) for _ in range(2))
    for name in ("topic_word", "doc_topic", "topic_means", "topic_scale_matrices", "topic_covariances"):
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes()
    assert a.fit_history == b.fit_history and a.topic_counts == b.topic_counts
    assert a.transform(texts).tobytes() == b.transform(texts).tobytes()


# ---- save and load


def record_fields(data):
    """Byte offsets of fields 1 to 21 of the record, then its end."""
    r = Walk(data)
    word = lambda: r.take(8)  # noqa: E731
    opt_word = lambda: r.optional(word)  # noqa: E731
    rows = lambda: r.optional(r.rows)  # noqa: E731
    return r.fields([word, opt_word, word, opt_word, word, lambda: r.take(r.count()), word, lambda: r.take(1),
                     r.strings, lambda: r.optional(r.corpus), opt_word, rows, rows, rows, rows, rows,
                     lambda: r.optional(lambda: r.take(8 * r.count())), opt_word, opt_word,
                     lambda: r.optional(lambda: r.take(16 * r.count())), lambda: r.optional(lambda: r.take(1))])


GETTERS = ("topic_word", "doc_topic", "topic_means", "topic_scale_matrices", "topic_covariances", "topic_counts",
           "n_effective_topics", "effective_nu", "effective_alpha", "fit_history", "log_likelihood_history",
           "converged", "vocabulary", "doc_names", "topic_names", "settings")


def test_save_load_round_trip(tmp_path):
    m = fitted(kappa=0.5)
    m.topic_names = ["animals", "vehicles"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    assert path.read_bytes()[:8] == b"MORVEL\x01\x34"
    back = GaussianLDA.load(str(path))
    assert type(back) is GaussianLDA
    for name in GETTERS:
        a, b = getattr(back, name), getattr(m, name)
        assert (a.tobytes() == b.tobytes()) if isinstance(a, np.ndarray) else a == b, name
    assert back.settings["alpha"] is None and back.settings["nu"] is None and back.effective_alpha == 0.5
    assert back.transform(DOCS).tobytes() == m.transform(DOCS).tobytes()
    assert back.top_words(3) == m.top_words(3)
    assert repr(back) == "GaussianLDA(num_topics=2, fitted=true)"
    again = tmp_path / "again.morvel"
    back.save(str(again))
    assert again.read_bytes() == path.read_bytes()
    (tmp_path / "long").write_bytes(path.read_bytes() + b"trailing")
    assert GaussianLDA.load(str(tmp_path / "long")).topic_names == ["animals", "vehicles"]
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        GaussianLDA(2).save(str(tmp_path / "x"))
    assert not (tmp_path / "x").exists()


def test_damaged_foreign_and_inconsistent_files(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    f = record_fields(data)
    for bad, message in ((data[:7], "^not a morvel model file"), (b"MORVEX" + data[6:], "^not a morvel model file"),
                         (data[:6] + b"\x02" + data[7:], r"^unsupported save-format version 2 \(this build supports "
                                                         r"version 1\)$"),
                         (data[:7] + b"\x00" + data[8:], "^file was saved by model unknown but you are trying to "
                                                         "load it as GaussianLDA$")):
        (tmp_path / "h").write_bytes(bad)
        with pytest.raises(ValueError, match=message):
            GaussianLDA.load(str(tmp_path / "h"))
    for cut in (9, f[5] + 2, f[9] + 3, f[11] + 20, f[16] + 3, f[20] - 1, len(data) - 1):
        (tmp_path / "cut").write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            GaussianLDA.load(str(tmp_path / "cut"))
    lda = tmp_path / "lda.morvel"
    LDA(2).fit([["a", "b"], ["b", "c"]], iters=2).save(str(lda))
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as GaussianLDA$"):
        GaussianLDA.load(str(lda))

    def field(i, value):  # the file with field i (1-based) replaced
        return data[:f[i - 1]] + value + data[f[i]:]

    def rows(n, width):
        return b"\x01" + u64(n) + (u64(width) + f64(0.5) * width) * n

    V, E = len(VOCAB), 3
    for bad in (
        field(1, u64(0)),                   # no topics
        field(8, b"\x02"),                  # a flag byte other than 0 or 1
        field(10, b"\x00"),                 # a model without its corpus
        field(11, b"\x00"),                 # without its dimension
        field(11, b"\x01" + u64(2**33)),    # a dimension whose square overflows
        field(12, rows(3, V)),              # three topics for two
        field(13, rows(2, V + 1)),
        field(14, rows(4, 2)),              # four documents for five
        field(15, rows(2, E + 1)),
        field(16, rows(2, E * E - 1)),
        field(16, b"\x00"),
        field(17, b"\x01" + u64(3) + u64(1) * 3),
    ):
        (tmp_path / "crafted").write_bytes(bad)
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            GaussianLDA.load(str(tmp_path / "crafted"))
    # The trace fields may be absent: they read as their defaults.
    (tmp_path / "lean").write_bytes(field(20, b"\x00"))
    back = GaussianLDA.load(str(tmp_path / "lean"))
    assert back.fit_history == [] and back.log_likelihood_history == []
    # The flag unset: no model, settings, names and corpus kept.
    (tmp_path / "u").write_bytes(field(8, b"\x00"))
    back = GaussianLDA.load(str(tmp_path / "u"))
    assert repr(back) == "GaussianLDA(num_topics=2, fitted=false)" and back.settings == m.settings
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.doc_topic
    back.fit(DOCS, EMB, VOCAB, iters=2)
    assert back.doc_topic.shape == (5, 2)


def test_absent_fit_kappa_and_nu_read_as_defaults(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    f = record_fields(data)
    (tmp_path / "lean").write_bytes(data[:f[17]] + b"\x00\x00" + data[f[19]:])
    back = GaussianLDA.load(str(tmp_path / "lean"))
    assert back.effective_nu == 0.0
    assert back.topic_word.tobytes() == m.topic_word.tobytes()
    for k, n in enumerate(back.topic_counts):  # the divisor is now n_k - E - 1
        assert np.allclose(back.topic_covariances[k], back.topic_scale_matrices[k] / (n - 4))


@pytest.mark.parametrize("field, value, kwargs", [
    (2, b"\x01" + f64(math.nan), {"alpha": math.nan}),
    (3, f64(0.0), {"kappa": 0.0}),
    (4, b"\x01" + f64(-1.0), {"nu": -1.0}),
    (5, f64(math.inf), {"psi_scale": math.inf}),
    (6, u64(4) + b"grid", {"init": "grid"}),
])
def test_settings_the_constructor_refuses_are_refused_on_load(tmp_path, field, value, kwargs):
    path = tmp_path / "m.morvel"
    fitted().save(str(path))
    data = path.read_bytes()
    f = record_fields(data)
    (tmp_path / "bad").write_bytes(data[:f[field - 1]] + value + data[f[field]:])
    with pytest.raises(ValueError) as refused:
        GaussianLDA(2, **kwargs)
    with pytest.raises(ValueError, match="^not a valid morvel model file: " + re.escape(str(refused.value))):
        GaussianLDA.load(str(tmp_path / "bad"))
