import warnings

import numpy as np
import pytest

from _morvel import LabeledLDA, Corpus
from procs import interrupt_each
from records import arr2, arr3f32, corpus as corpus_record, f64, strings, u64
from synth import disjoint_corpus

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
SETTINGS_ORDER = ["alpha", "beta", "seed", "sampler", "num_threads"]

# Two planted label topics on disjoint words (x*, y*) and one unconstrained document.
DOCS = [["x1", "x2", "x1", "x3"], ["y1", "y2", "y3", "y1"], ["x1", "y1", "x2", "y2", "x3"], ["x2", "x3", "x1"],
        ["y2", "y3", "y3"], ["x1", "y3", "x3", "y1"]]
LABELS = [["x"], ["y"], ["x", "y"], ["x"], ["y"], []]


def fitted(settings=None, docs=DOCS, labels=LABELS, **kw):
    kw.setdefault("iters", 30)
    kw.setdefault("progress", False)
    return LabeledLDA(seed=4, **(settings or {})).fit(docs, labels, **kw)


def planted(seed=0, D=300, L=30, W=6, labelled=1.0):
    """Documents over 4 labels with disjoint words t{k}_*; each carries 1 or 2 labels and draws its
    tokens from them; a fraction 1 - labelled loses its labels."""
    rng = np.random.default_rng(seed)
    docs, labels = [], []
    for _ in range(D):
        own = sorted(rng.choice(4, size=rng.integers(1, 3), replace=False).tolist())
        docs.append([f"t{rng.choice(own)}_{rng.integers(W)}" for _ in range(L)])
        labels.append([f"L{k}" for k in own] if rng.random() < labelled else [])
    return docs, labels


# ---- construction


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(alpha="x"), TypeError, "argument 'alpha': "),
        (dict(alpha=0.0, beta="x"), TypeError, "argument 'beta': "),
        (dict(seed=-1), OverflowError, ""),
        (dict(seed=1.5), TypeError, "argument 'seed': "),
        (dict(sampler=3), TypeError, "argument 'sampler': "),
        (dict(num_threads=-1), OverflowError, ""),
        # then the checks, in order: alpha, beta, sampler
        (dict(alpha=0.0, beta=0.0, sampler="x"), ValueError, "alpha must be > 0"),
        (dict(alpha=-1.0), ValueError, "alpha must be > 0"),
        (dict(alpha=float("nan")), ValueError, "alpha must be > 0"),
        (dict(alpha=float("inf")), ValueError, "alpha must be > 0"),
        (dict(beta=-0.0, sampler="x"), ValueError, "beta must be > 0"),
        (dict(beta=float("inf")), ValueError, "beta must be > 0"),
        (dict(sampler="CVB0"), ValueError, 'unknown sampler "CVB0"; expected "sparse" or "cvb0"'),
        (dict(sampler="warp"), ValueError, 'unknown sampler "warp"; expected "sparse" or "cvb0"'),
        (dict(sampler='a"\n'), ValueError, r'unknown sampler "a\"\n"; expected "sparse" or "cvb0"'),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        LabeledLDA(**kwargs)
    assert str(e.value).startswith(message), str(e.value)
    if exc is ValueError:
        assert str(e.value) == message


@pytest.mark.parametrize(
    "kwargs, key, value",
    [
        (dict(sampler="cvb"), "sampler", "cvb0"),
        (dict(sampler="cvb0"), "sampler", "cvb0"),
        (dict(num_threads=0), "num_threads", 1),
        (dict(alpha=5e-324), "alpha", 5e-324),
        (dict(alpha=1), "alpha", 1.0),
    ],
)
def test_constructor_accepts(kwargs, key, value):
    assert LabeledLDA(**kwargs).settings[key] == value


def test_positional_arguments_refused():
    with pytest.raises(TypeError):
        LabeledLDA(0.1)


def test_unfitted_members():
    m = LabeledLDA(seed=9, alpha=0.3, sampler="cvb")
    assert list(m.settings) == SETTINGS_ORDER
    assert m.settings == dict(alpha=0.3, beta=0.01, seed=9, sampler="cvb0", num_threads=1)
    assert LabeledLDA(**m.settings).settings == m.settings
    assert repr(m) == "LabeledLDA(num_topics=0, fitted=false)"
    assert (m.seed, m.theta_draws) == (9, None)
    for name in ["num_topics", "alpha", "labels", "topic_word", "doc_topic", "vocabulary", "doc_names", "doc_lengths",
                 "fit_history", "converged", "early_stopped", "topic_names"]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    for call in [m.top_words, m.coherence, lambda: m.transform(DOCS)]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    # Before a fit there are no topics: only an empty list of names is accepted.
    m.topic_names = []
    with pytest.raises(ValueError, match=r"^topic_names must have length 0 \(got 1\)$"):
        m.topic_names = ["a"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names


# ---- fit


DICT_DOCS = {"a": ["x"]}


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        # conversions first, in signature order; data waits
        ((DICT_DOCS, ["x", "y"]), dict(iters=-1), TypeError, "argument 'labels': "),
        ((DICT_DOCS, LABELS), dict(label_names="x"), TypeError, "argument 'label_names': "),
        ((DICT_DOCS, LABELS), dict(iters=-1, convergence_tol=-1.0), OverflowError, ""),
        ((DICT_DOCS, LABELS), dict(keep_theta_draws=1), TypeError, "argument 'keep_theta_draws': "),
        ((DICT_DOCS, LABELS), dict(convergence_tol="x"), TypeError, "argument 'convergence_tol': "),
        ((DICT_DOCS, LABELS), dict(num_threads=1.0, convergence_tol=-1.0), TypeError, "argument 'num_threads': "),
        # then the checks, in order
        ((DICT_DOCS, LABELS), dict(convergence_tol=-1e-9, progress=3), ValueError,
         "convergence_tol must be finite and >= 0 (got -0.000000001)"),
        ((DICT_DOCS, LABELS), dict(convergence_tol=float("nan")), ValueError,
         "convergence_tol must be finite and >= 0 (got NaN)"),
        ((DICT_DOCS, LABELS), dict(convergence_tol=-1.0), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
        ((DICT_DOCS, LABELS), dict(progress=3), TypeError, "progress must be callable, a bool, or None, got int"),
        ((DICT_DOCS, LABELS), dict(num_samples=0), ValueError,
         "num_samples must be >= 1 (it is the number of posterior snapshots averaged into doc_topic; 0 leaves "
         "doc_topic undefined)"),
        ((DICT_DOCS, LABELS), {}, ValueError, "fit() expects a Corpus or a list of token lists"),
        (([], []), {}, ValueError, "corpus has no words after tokenization (all documents are empty)"),
        ((DOCS, LABELS[:5]), dict(label_names=["a", "a"]), ValueError, "labels has 5 entries but corpus has 6 documents"),
        ((DOCS, LABELS), dict(label_names=["x", "y", "x"]), ValueError, 'label_names contains duplicate label "x"'),
        ((DOCS, [[]] * 6), {}, ValueError, "no labels found; provide labels or label_names"),
        ((DOCS, LABELS), dict(label_names=[]), ValueError, "no labels found; provide labels or label_names"),
        ((DOCS, LABELS), dict(label_names=["x"]), ValueError, 'labels[1] contains "y", which is absent from label_names'),
    ],
)
def test_fit_errors_leave_the_model_unchanged(args, kwargs, exc, message):
    m = fitted()
    before = m.topic_word.copy(), m.labels
    with pytest.raises(exc) as e:
        m.fit(*args, **kwargs)
    assert str(e.value).startswith(message), str(e.value)
    assert np.array_equal(m.topic_word, before[0]) and m.labels == before[1]


def test_report_interval_is_not_an_argument():
    with pytest.raises(TypeError, match="unexpected keyword argument 'report_interval'"):
        LabeledLDA().fit(DOCS, LABELS, report_interval=5)


@pytest.mark.parametrize("sampler", ["sparse", "cvb0"])
def test_three_document_example(sampler):
    m = LabeledLDA(sampler=sampler).fit([["p", "q"], ["q", "r", "p"], ["r", "s"]], [["b"], ["a", "b"], []],
                                        iters=20, progress=False)
    assert m.labels == ["a", "b"] and m.num_topics == 2 and m.topic_names == ["topic_0", "topic_1"]
    assert repr(m) == "LabeledLDA(num_topics=2, fitted=true)"
    assert m.doc_topic[0, 0] == 0.0 and m.doc_topic[0, 1] == 1.0
    assert np.allclose(m.doc_topic.sum(axis=1), 1) and np.allclose(m.topic_word.sum(axis=1), 1)
    assert np.array_equal(m.alpha, [0.1, 0.1]) and m.alpha.dtype == np.float64
    r = LabeledLDA(sampler=sampler).fit([["p", "q"], ["q", "r", "p"], ["r", "s"]], [["b"], ["a", "b"], []],
                                        label_names=["b", "a"], iters=20, progress=False)
    assert r.labels == ["b", "a"] and r.doc_topic[0, 0] == 1.0 and r.doc_topic[0, 1] == 0.0


@pytest.mark.parametrize("sampler", ["sparse", "cvb0"])
def test_rows_live_on_the_documents_labels(sampler, tmp_path):
    # Document 1 is empty with labels b and c; c is a topic no document names but label_names does.
    docs = [["x", "y", "x"], [], ["y", "z"], ["z", "x", "z", "y"]]
    labels = [["a", "a"], ["c", "b"], ["b", "a"], []]
    m = LabeledLDA(sampler=sampler).fit(docs, labels, label_names=["a", "b", "c", "d"], iters=10, progress=False)
    assert m.labels == ["a", "b", "c", "d"] and m.doc_lengths == [3, 0, 2, 4]
    assert m.doc_topic[0].tolist() == [1.0, 0.0, 0.0, 0.0]
    assert m.doc_topic[1].tolist() == [0.0, 0.5, 0.5, 0.0]
    assert m.doc_topic[2, 2:].tolist() == [0.0, 0.0] and np.all(m.doc_topic[2, :2] > 0)
    assert np.all(m.doc_topic[3] > 0)
    assert np.allclose(m.doc_topic.sum(axis=1), 1)
    if sampler == "sparse":
        assert m.theta_draws.shape == (10, 4, 4)
        assert np.all(m.theta_draws[:, 0, 1:] == 0) and np.all(m.theta_draws[:, 0, 0] == 1)
        assert np.allclose(m.theta_draws.sum(axis=2), 1, atol=1e-6)


def test_planted_labels_are_recovered():
    docs, labels = planted()
    for kw in [{}, dict(num_threads=3), dict(settings=dict(sampler="cvb0"))]:
        m = fitted(docs=docs, labels=labels, iters=100, **kw)
        vocab = np.array(m.vocabulary)
        for k, label in enumerate(m.labels):
            own = np.char.startswith(vocab, f"t{label[1]}_")
            assert m.topic_word[k, own].sum() > 0.95, (kw, label)


def test_corpus_argument_and_its_own_labels_play_no_part(tmp_path):
    corpus = Corpus.from_documents(DOCS, doc_labels=["q"] * 6)
    m = LabeledLDA(seed=4).fit(corpus, LABELS, iters=30, progress=False)
    assert m.vocabulary == corpus.vocabulary and m.labels == ["x", "y"]
    assert np.array_equal(m.doc_topic, fitted().doc_topic)


def test_iters_zero_and_the_trace():
    m = fitted(iters=0)
    assert m.fit_history == [] and m.converged is False and m.theta_draws is None
    assert np.allclose(m.doc_topic.sum(axis=1), 1)
    m = fitted(iters=50, check_every=10)
    assert [it for it, _ in m.fit_history] == [10, 20, 30, 40, 50] and m.converged is False
    assert all(ll < 0 for _, ll in m.fit_history)
    assert fitted(iters=50, check_every=0, convergence_tol=0.5).fit_history == []
    stopped = fitted(iters=50, check_every=10, convergence_tol=0.5)
    assert [it for it, _ in stopped.fit_history] == [10, 20] and stopped.converged and stopped.early_stopped
    assert np.allclose(stopped.doc_topic.sum(axis=1), 1)


def test_snapshots_are_numbered_on_from_iters():
    # The snapshot sweeps of a fit of 20 + 2 x 5 continue where its main sweeps end, so a fit of
    # 25 main sweeps followed by one snapshot of 5 ends in the same state as its second snapshot.
    a = fitted(iters=20, num_samples=2, sample_interval=5, settings=dict(num_threads=2))
    b = fitted(iters=25, num_samples=1, sample_interval=5, settings=dict(num_threads=2))
    c = fitted(iters=20, num_samples=1, sample_interval=5, settings=dict(num_threads=2))
    assert np.allclose(2 * a.doc_topic - c.doc_topic, b.doc_topic)


@pytest.mark.parametrize(
    "kw, count",
    [
        (dict(iters=40, num_theta_draws=25), 25),
        (dict(iters=100, num_theta_draws=5), 5),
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


def test_progress_reports():
    seen = []
    m = fitted(iters=20, check_every=20, progress=lambda it, total, p: seen.append((it, total, dict(p))),
               progress_interval=7)
    assert [(it, total) for it, total, _ in seen] == [(7, 20), (14, 20), (20, 20)]
    assert all(list(p) == ["ll"] and isinstance(p["ll"], float) for _, _, p in seen)
    # The report is the log-likelihood per token.
    tokens = sum(map(len, DOCS))
    assert seen[-1][2]["ll"] == pytest.approx(m.fit_history[-1][1] / tokens, rel=1e-12)
    for kw in [dict(progress_interval=0), dict(settings=dict(sampler="cvb0"))]:
        calls = []
        fitted(iters=20, progress=lambda *a: calls.append(a), **kw)
        assert calls == []


def test_callback_errors():
    m = fitted()
    before = m.topic_word.copy(), m.fit_history

    def ordinary(*_):
        raise ValueError("ignored")

    fitted(progress=ordinary, progress_interval=1)  # an Exception is dropped and the fit goes on
    calls = []

    def interrupt(it, *_):
        calls.append(it)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS, [["z"]] * 6, iters=40, progress=interrupt, progress_interval=10)
    assert calls == [10]
    assert np.array_equal(m.topic_word, before[0]) and m.fit_history == before[1] and m.labels == ["x", "y"]


def test_cvb0_backend():
    m = fitted(settings=dict(sampler="cvb0"), iters=40, check_every=5, convergence_tol=0.5, num_threads=4)
    assert m.fit_history == [] and m.converged is False and m.theta_draws is None
    assert np.allclose(m.doc_topic.sum(axis=1), 1) and np.allclose(m.topic_word.sum(axis=1), 1)
    assert np.all(m.doc_topic[0, 1:] == 0)
    # Worker counts play no part in it.
    n = fitted(settings=dict(sampler="cvb0"), iters=40)
    assert np.array_equal(m.topic_word, n.topic_word)


def test_worker_count():
    docs = disjoint_corpus(docs=40)
    labels = [[f"w{i % 4}"] if i % 3 else [] for i in range(40)]
    a = LabeledLDA(seed=2).fit(docs, labels, iters=20, progress=False, num_threads=3)
    b = LabeledLDA(seed=2, num_threads=3).fit(docs, labels, iters=20, progress=False)
    c = LabeledLDA(seed=2, num_threads=3).fit(docs, labels, iters=20, progress=False, num_threads=0)
    d = LabeledLDA(seed=2).fit(docs, labels, iters=20, progress=False)
    assert np.array_equal(a.topic_word, b.topic_word) and np.array_equal(a.doc_topic, b.doc_topic)
    assert np.array_equal(c.topic_word, d.topic_word)
    assert not np.array_equal(a.topic_word, d.topic_word)


@pytest.mark.parametrize("sampler", ["sparse", "cvb0"])
def test_too_frequent_word_is_refused(sampler):
    names = [f"l{i}" for i in range(2**16 + 1)]
    with pytest.raises(ValueError, match="^morvel: a word occurs 32768 times"):
        LabeledLDA(sampler=sampler).fit([["w"] * 32768], [["l0"]], label_names=names, iters=1, progress=False)


def test_theta_draw_memory_warning():
    for sampler in ["sparse", "cvb0"]:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning, match="keep_theta_draws will retain"):
                LabeledLDA(sampler=sampler).fit(DOCS, LABELS, iters=2, num_theta_draws=2**27, progress=False)


# ---- the shared result surface


def test_top_words_and_coherence():
    m = fitted()
    assert m.top_words(0) == [[], []]
    assert all(len(t) == 6 for t in m.top_words(10**6))
    assert set(m.top_words(3, topic=0)) == {"x1", "x2", "x3"}
    assert all(isinstance(w, str) and isinstance(p, float) for w, p in m.top_words(2, topic=1, weights=True))
    with pytest.raises(ValueError, match=r"^topic 2 out of range \(num_topics=2\)$"):
        m.top_words(topic=2)
    with pytest.raises(TypeError, match="argument 'topic'"):
        m.top_words(topic="x")
    assert m.coherence(3).shape == (2,)
    with pytest.raises(TypeError, match="texts="):
        m.coherence(DOCS)


def test_getters_return_copies():
    m = fitted()
    m.topic_word[0, 0] = 99.0
    m.labels.append("z")
    m.alpha[0] = 5.0
    assert m.topic_word[0, 0] != 99.0 and m.labels == ["x", "y"] and m.alpha[0] == 0.1


# ---- determinism


FIT_SCRIPT = """
import hashlib
from _morvel import LabeledLDA
docs = [[f"w{(i * 7 + j * 3) % 23}" for j in range(5 + i % 9)] for i in range(60)]
labels = [[f"l{i % 4}", f"l{(i * 5) % 7}"][: i % 3] for i in range(60)]
m = LabeledLDA(seed=11, num_threads=4).fit(docs, labels, iters=30, progress=False, num_samples=2,
                                           sample_interval=3)
h = hashlib.sha256()
for a in (m.topic_word, m.doc_topic, m.theta_draws, m.transform(docs[:20], seed=3)):
    h.update(a.tobytes())
h.update(repr(m.fit_history).encode())
print(h.hexdigest())
"""


def test_same_result_for_any_pool_size(outputs_on_1_and_4_cpus):
    assert len(outputs_on_1_and_4_cpus(FIT_SCRIPT)) == 1


CTRL_C_CALLS = {
    "sparse fit": "LabeledLDA().fit(D, L, iters=10**12, num_samples=1, progress=False)",
    "sparse fit on two workers": "LabeledLDA().fit(D, L, iters=10**12, num_samples=1, num_threads=2, progress=False)",
    "cvb0 fit": "LabeledLDA(sampler='cvb0').fit(D, L, iters=10**12, progress=False)",
    "snapshot phase": "m.fit(D, L, iters=1, num_samples=10**12, sample_interval=1, progress=False)",
    "transform": "m.transform(D[:3], iters=10**12)",
}


def test_ctrl_c_stops_long_calls_and_keeps_the_model():
    setup = """
        import numpy as np
        from _morvel import LabeledLDA
        D = [[f"w{(i * 7 + j * 3) % 40}" for j in range(20)] for i in range(60)]
        L = [[f"l{i % 3}"] if i % 2 else [] for i in range(60)]
        m = LabeledLDA(seed=1).fit(D, L, iters=5, progress=False)
        before = m.topic_word.copy()
    """
    lines, err = interrupt_each(setup, CTRL_C_CALLS, "np.array_equal(m.topic_word, before)")
    assert lines == [f"{name} stopped True True" for name in CTRL_C_CALLS], err


# ---- save and load


def test_save_load_round_trip(tmp_path):
    m = LabeledLDA(seed=4, alpha=0.2, beta=0.05, num_threads=3).fit(DOCS, LABELS, iters=30, check_every=5,
                                                                   progress=False)
    m.topic_names = ["p", "q"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    assert path.read_bytes()[:8] == b"MORVEL\x01\x03"
    n = LabeledLDA.load(str(path))
    assert n.settings == m.settings
    assert LabeledLDA.load(str(path)).settings["sampler"] == "sparse"
    for name in ["topic_word", "doc_topic", "theta_draws", "alpha"]:
        a, b = getattr(m, name), getattr(n, name)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name
    for name in ["labels", "topic_names", "fit_history", "converged", "vocabulary", "doc_names", "doc_lengths",
                 "num_topics", "seed"]:
        assert getattr(m, name) == getattr(n, name), name
    assert repr(n) == repr(m)
    assert np.array_equal(m.transform(DOCS, seed=2), n.transform(DOCS, seed=2))
    again = tmp_path / "again.morvel"
    n.save(str(again))
    assert again.read_bytes() == path.read_bytes()
    # A CVB0 fit saves no draws and no trace.
    c = fitted(settings=dict(sampler="cvb0"))
    c.save(str(path))
    back = LabeledLDA.load(str(path))
    assert back.theta_draws is None and back.fit_history == [] and back.settings["sampler"] == "cvb0"


# A LabeledLDA file written field by field, to make the ones save() never writes.


VOCAB = ["a", "b", "c"]
CDOCS = [[0, 1], [2, 2, 1]]
OK = object()


def labeled_file(K=2, labels=OK, fitted=1, phi=OK, theta=OK, corpus=OK, topic_names=(), draws=None, alpha=0.1,
                 beta=0.01, tag=3):
    labels = [f"l{k}" for k in range(K)] if labels is OK else labels
    phi = np.full((K, 3), 1 / 3) if phi is OK else phi
    theta = np.full((2, K), 1 / max(K, 1)) if theta is OK else theta
    body = f64(alpha) + f64(beta) + u64(13) + bytes([fitted]) + u64(K) + arr2(phi) + arr2(theta)
    body += strings(labels) + (corpus_record(VOCAB, CDOCS) if corpus is OK else corpus) + strings(topic_names)
    body += u64(1) + u64(10) + f64(-5.0) + b"\x00" + arr3f32(draws)
    return b"MORVEL\x01" + bytes([tag]) + body


def test_crafted_file_loads(tmp_path):
    path = tmp_path / "m.morvel"
    path.write_bytes(labeled_file(draws=np.full((3, 2, 2), 0.5)) + b"trailing bytes")
    m = LabeledLDA.load(str(path))
    assert m.topic_names == ["topic_0", "topic_1"]  # an empty stored list gets the defaults
    assert m.labels == ["l0", "l1"] and m.fit_history == [(10, -5.0)] and m.theta_draws.shape == (3, 2, 2)
    assert m.settings == dict(alpha=0.1, beta=0.01, seed=13, sampler="sparse", num_threads=1)
    assert m.transform([["a", "c"]]).shape == (1, 2)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"MORVEL\x01", "not a morvel model file (unrecognized header; file may be corrupt or saved by an older "
                        "version)"),
        (labeled_file(tag=2), "file was saved by model DMR but you are trying to load it as LabeledLDA"),
        (labeled_file()[:70], "not a valid morvel model file: "),
        (labeled_file(fitted=2), "not a valid morvel model file: "),
        (labeled_file(alpha=0.0), "not a valid morvel model file: alpha must be > 0"),
        (labeled_file(beta=float("nan")), "not a valid morvel model file: beta must be > 0"),
        (labeled_file(labels=["a"]), "not a valid morvel model file: num_topics is 2 but the file holds 1 labels"),
        (labeled_file(K=0, labels=[], phi=np.zeros((0, 3)), theta=np.zeros((2, 0))),
         "not a valid morvel model file: num_topics must be >= 1"),
        (labeled_file(K=2**40, labels=["a"], phi=None, theta=None, corpus=b"\x00"),
         "not a valid morvel model file: num_topics is 1099511627776 but the file holds 1 labels"),
        (labeled_file(phi=None), "not a valid morvel model file: topic_word is missing"),
        (labeled_file(theta=None), "not a valid morvel model file: doc_topic is missing"),
        (labeled_file(corpus=b"\x00"), "not a valid morvel model file: corpus is missing"),
        (labeled_file(phi=np.ones((3, 3))), "not a valid morvel model file: topic_word"),
        (labeled_file(phi=np.ones((2, 4))), "not a valid morvel model file: topic_word"),
        (labeled_file(theta=np.ones((2, 3))), "not a valid morvel model file: doc_topic"),
        (labeled_file(theta=np.ones((3, 2))), "not a valid morvel model file: doc_topic"),
        (labeled_file(draws=np.ones((1, 2, 3))), "not a valid morvel model file: theta_draws"),
        (labeled_file(draws=np.ones((1, 3, 2))), "not a valid morvel model file: theta_draws"),
        (labeled_file(corpus=corpus_record(VOCAB, [[0, 3], [1]])), "not a valid morvel model file: corpus document 0 holds "
                                                           "word id 3, but the vocabulary has 3 words"),
    ],
)
def test_bad_files_are_refused(tmp_path, data, message):
    path = tmp_path / "m.morvel"
    path.write_bytes(data)
    with pytest.raises(ValueError) as e:
        LabeledLDA.load(str(path))
    assert str(e.value).startswith(message), str(e.value)


def test_save_and_load_errors(tmp_path):
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        LabeledLDA().save(str(tmp_path / "x"))
    assert not (tmp_path / "x").exists()
    with pytest.raises(TypeError, match="argument 'path'"):
        fitted().save(3)
    with pytest.raises(OSError):
        LabeledLDA.load(str(tmp_path / "missing"))


# ---- transform


def test_transform_follows_labels_but_ignores_them():
    m = fitted(iters=60)
    x, y = m.labels.index("x"), m.labels.index("y")
    out = m.transform([["x1", "x2", "x3", "x1"], ["y1", "y2", "y2"], ["unknown"], []], seed=1)
    assert out.shape == (4, 2) and np.allclose(out.sum(axis=1), 1)
    assert out[0, x] > 0.7 and out[1, y] > 0.7
    # A document with no known word gets the symmetric prior.
    assert np.allclose(out[2:], 0.5)
    # Reversing the label order reverses the columns.
    r = fitted(iters=60, label_names=["y", "x"])
    assert r.transform([["x1", "x2", "x3", "x1"]], seed=1)[0, 1] > 0.7


def test_transform_seeds_and_alias():
    m = fitted()
    base = m.transform(DOCS, seed=5)
    assert np.array_equal(base, m.transform(DOCS, seed=5))
    assert not np.array_equal(base, m.transform(DOCS, seed=6))
    assert np.array_equal(m.transform(DOCS), m.transform(DOCS, seed=4))  # the model's seed
    with pytest.warns(DeprecationWarning, match=r"^transform\(iterations=\) is deprecated; use iters= instead$"):
        assert np.array_equal(m.transform(DOCS, iterations=20, seed=1), m.transform(DOCS, iters=20, seed=1))
    assert np.array_equal(m.transform(Corpus.from_documents(DOCS), seed=5), base)
    with pytest.raises(ValueError, match=r"^transform\(\) expects a Corpus or a list of token lists$"):
        m.transform({"a": 1})
