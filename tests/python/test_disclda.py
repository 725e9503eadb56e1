import math
import struct

import numpy as np
import pytest

from _morvel import LDA, Corpus, DiscLDA
from procs import interrupt_each
from synth import corpus_file

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
VOCAB_SMALL = r"^vocabulary must have at least num_classes\*k_class \+ k_shared words$"
DOCS = [
    ["apple", "banana", "apple", "cherry"],
    ["egg", "fig", "grape", "egg"],
    ["banana", "cherry", "date", "apple"],
    ["fig", "grape", "fig", "honey"],
    ["date", "apple", "honey", "banana"],
    ["grape", "egg", "honey", "fig"],
]
LABELS = ["pos", "neg", "pos", "neg", "pos", "neg"]


def planted(seed, per_class=40, length=30, classes=("sport", "music", "food")):
    """Class c's documents draw their tokens from its own words "c_i" and from common words
    "common_i", in a proportion of their own."""
    rng = np.random.default_rng(seed)
    docs, labels = [], []
    for _ in range(per_class):
        for c in classes:
            own = rng.uniform(0.2, 0.8)
            docs.append([f"{c}_{rng.integers(12)}" if rng.random() < own else f"common_{rng.integers(12)}"
                         for _ in range(length)])
            labels.append(c)
    return docs, labels


@pytest.fixture(scope="module")
def fitted():
    return DiscLDA(1, 1, seed=3, iters=50).fit(DOCS, LABELS)


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0, 1), dict(class_prior="Uniform"), ValueError,
         r'^class_prior must be "empirical", "uniform", or a sequence of per-class weights, got "Uniform"$'),
        ((0, 1), dict(class_prior=[1.0, "x"]), ValueError,
         r'^class_prior must be "empirical", "uniform", or a sequence of floats$'),
        ((1, 1), dict(class_prior={"a": 1.0}), ValueError, r"or a sequence of floats$"),
        ((1, 1), dict(class_prior=[]), ValueError, r"^class_prior weights must be non-empty, finite, and > 0$"),
        ((1, 1), dict(class_prior=[1.0, 0.0]), ValueError, r"^class_prior weights must be non-empty, finite, and > 0$"),
        ((1, 1), dict(class_prior=[1.0, -2.0]), ValueError, r"^class_prior weights must be non-empty"),
        ((1, 1), dict(class_prior=[math.inf]), ValueError, r"^class_prior weights must be non-empty"),
        # every argument converts before the prior's problem is raised
        ((1, 1), dict(class_prior="bad", seed="x"), TypeError, r"^argument 'seed': "),
        ((0, 0), {}, ValueError, r"^k_class must be >= 1$"),
        ((1, 0), dict(alpha=-1.0), ValueError, r"^k_shared must be >= 1$"),
        ((1, 1), dict(alpha=0.0, beta=0.0), ValueError, r"^alpha must be finite and > 0.0$"),
        ((1, 1), dict(alpha=math.nan), ValueError, r"^alpha must be finite and > 0.0$"),
        ((1, 1), dict(beta=math.inf, iters=0), ValueError, r"^beta must be finite and > 0.0$"),
        ((1, 1), dict(iters=0, infer_sweeps=0), ValueError, r"^iters must be > 0$"),
        ((1, 1), dict(infer_sweeps=0), ValueError, r"^infer_sweeps must be > 0$"),
        ((1.0, 1), {}, TypeError, r"^argument 'k_class': "),
        ((1, 1), dict(alpha="x"), TypeError, r"^argument 'alpha': "),
        ((-1, 1), {}, OverflowError, None),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        DiscLDA(*args, **kwargs)


def test_construction():
    m = DiscLDA(2, 3)
    assert repr(m) == "DiscLDA(k_class=2, k_shared=3, classes=0, fitted=false)"
    assert m.settings == dict(k_class=2, k_shared=3, alpha=None, beta=0.01, iters=1000, infer_sweeps=100,
                              class_prior="empirical", seed=13)
    assert list(m.settings) == ["k_class", "k_shared", "alpha", "beta", "iters", "infer_sweeps", "class_prior",
                                "seed"]
    assert str(DiscLDA.__init__.__text_signature__) == (
        "($self, k_class, k_shared, *, alpha=None, beta=0.01, iters=1000, infer_sweeps=100, class_prior=None, "
        "seed=13)")
    assert DiscLDA(1, 1, class_prior=(1, 3)).settings["class_prior"] == [1.0, 3.0]
    assert DiscLDA(1, 1, class_prior="uniform").settings["class_prior"] == "uniform"
    assert (m.converged, m.early_stopped, m.fit_history, m.model_family, m.seed) == (None, None, [], "none", 13)
    for getter in ("classes", "num_topics", "class_prior", "class_counts", "topic_word", "doc_topic", "vocabulary",
                   "doc_names", "topic_names"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, getter)
    for call in (lambda: m.predict(DOCS), lambda: m.predict_proba(42), lambda: m.transform(DOCS),
                 lambda: m.class_topic_ids("pos"), m.shared_topic_ids, lambda: m.class_topics("pos"),
                 m.shared_topics, m.top_words, m.coherence):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names = ["a"]
    with pytest.raises(TypeError, match="^argument 'label': "):
        m.class_topic_ids(1)


# ---- fit


CUSTOM3 = dict(class_prior=[1.0, 2.0, 3.0])


@pytest.mark.parametrize(
    "model, data, y, kwargs, exc, message",
    [
        ((1, 1), DOCS, LABELS, dict(iters="x", progress=3), TypeError, r"^argument 'iters': "),
        ((1, 1), DOCS, "pospos", dict(progress=3), ValueError,
         r"^y must be a sequence of class labels \(str or int\), one per document$"),
        ((1, 1), DOCS, ["a", 1, "b", 2, "a", 1], {}, ValueError, r"^y must be a sequence of class labels"),
        ((1, 1), DOCS, None, {}, ValueError, r"^y must be a sequence of class labels"),
        ((1, 1), "text", LABELS, dict(progress=3), ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        ((1, 1), DOCS, LABELS[:5], dict(progress=3), ValueError, r"^y has 5 labels but there are 6 documents$"),
        ((1, 1), DOCS, ["x"] * 6, dict(progress=3), ValueError, r"^need at least 2 distinct classes$"),
        ((4, 1), DOCS, LABELS, dict(progress=3), ValueError, VOCAB_SMALL),
        ((2**63, 1), DOCS, LABELS, {}, ValueError, VOCAB_SMALL),
        ((2**64 - 1, 1), DOCS, [str(i) for i in range(6)], {}, ValueError, VOCAB_SMALL),
        ((1, 1), DOCS, LABELS, dict(iters=0, progress=3), ValueError, r"^iters must be > 0$"),
        ((1, 1, CUSTOM3), DOCS, LABELS, dict(progress=3), ValueError,
         r"^class_prior has 3 weights but there are 2 classes \(weights are in sorted-class order\)$"),
        ((1, 1), DOCS, LABELS, dict(progress=3), TypeError, r"^progress must be callable, a bool, or None, got int$"),
    ],
)
def test_fit_errors_leave_the_model_unfitted(model, data, y, kwargs, exc, message):
    m = DiscLDA(*model[:2], **(model[2] if len(model) > 2 else {}))
    with pytest.raises(exc, match=message):
        m.fit(data, y, **kwargs)
    assert repr(m).endswith("classes=0, fitted=false)")


def test_vocabulary_of_four_words_is_too_small_for_five_topics():
    docs = [["a", "b"], ["c", "d"]]
    with pytest.raises(ValueError, match=VOCAB_SMALL):
        DiscLDA(2, 1).fit(docs, ["x", "y"])
    assert DiscLDA(1, 2).fit(docs, ["x", "y"]).num_topics == 4


def test_classes_sort_as_texts_and_blocks_follow():
    docs = DOCS + [["apple", "egg"], ["honey", "date"]]
    m = DiscLDA(2, 1, iters=5).fit(docs, [2, 10, 9, 2, 10, 9, 2, 10])
    assert m.classes == ["10", "2", "9"]
    assert m.class_counts == [3, 3, 2]
    assert m.num_topics == 7
    assert m.class_topic_ids("10") == [0, 1]
    assert m.class_topic_ids("9") == [4, 5]
    assert m.shared_topic_ids() == [6]
    assert m.topic_names == ["10_0", "10_1", "2_0", "2_1", "9_0", "9_1", "shared_0"]
    assert all(isinstance(label, str) for label in m.predict(DOCS))
    assert repr(m) == "DiscLDA(k_class=2, k_shared=1, classes=3, fitted=true)"
    with pytest.raises(TypeError, match="^argument 'label': "):
        m.class_topic_ids(10)
    with pytest.raises(ValueError, match=r'^unknown class "1"; known classes: \["10", "2", "9"\]$'):
        m.class_topics("1")


def test_tokens_stay_in_their_blocks(fitted):
    dt = fitted.doc_topic
    neg, pos, shared = fitted.class_topic_ids("neg"), fitted.class_topic_ids("pos"), fitted.shared_topic_ids()
    for row, label in zip(dt, LABELS):
        foreign = neg if label == "pos" else pos
        assert np.all(row[foreign] == 0.0)
        assert row[shared].sum() > 0.0
    np.testing.assert_allclose(dt.sum(axis=1), 1.0)
    np.testing.assert_allclose(fitted.topic_word.sum(axis=1), 1.0)
    # "pos" documents never use the words "egg", "fig", "grape": pos's topic gives them the floor.
    tw = fitted.topic_word
    vocab = fitted.vocabulary
    for w in ("egg", "fig", "grape"):
        assert tw[pos[0], vocab.index(w)] == tw[pos[0]].min()


def test_empty_document_is_kept_uniform_and_draws_nothing(tmp_path):
    docs = DOCS + [[]]
    m = DiscLDA(2, 2, seed=4, iters=10).fit(docs, LABELS + ["neg"])
    assert m.doc_names[-1] == "doc_6"
    row = m.doc_topic[-1]
    ids = m.class_topic_ids("neg") + m.shared_topic_ids()
    np.testing.assert_allclose(row[ids], 0.25)
    assert row.sum() == pytest.approx(1.0)
    # The empty document takes no random numbers: the other documents' results are unchanged.
    base = DiscLDA(2, 2, seed=4, iters=10).fit(DOCS, LABELS)
    assert np.array_equal(m.doc_topic[:-1], base.doc_topic)
    # A corpus argument may carry empty documents too; their labels line up.
    vocab = sorted({w for d in DOCS for w in d})
    c = corpus_file(tmp_path / "c.bin", vocab, docs)
    assert np.array_equal(DiscLDA(2, 2, seed=4, iters=10).fit(c, LABELS + ["neg"]).doc_topic, m.doc_topic)


def test_same_seed_same_result_with_or_without_callback():
    calls = []
    a = DiscLDA(1, 2, seed=8, iters=7).fit(DOCS, LABELS, progress=lambda *args: calls.append(args))
    assert calls == [(i, 7, {}) for i in range(1, 8)]
    b = DiscLDA(1, 2, seed=8, iters=7).fit(DOCS, LABELS, progress=False)
    assert np.array_equal(a.topic_word, b.topic_word) and np.array_equal(a.doc_topic, b.doc_topic)
    c = DiscLDA(1, 2, seed=9, iters=7).fit(DOCS, LABELS)
    assert not np.array_equal(a.topic_word, c.topic_word)


def test_fit_iters_argument_and_refit():
    calls = []
    m = DiscLDA(1, 1, iters=3).fit(DOCS, LABELS, iters=5, progress=lambda i, t, p: calls.append(t))
    assert calls == [5] * 5
    assert m.settings["iters"] == 3
    assert m.settings["alpha"] is None
    m.topic_names = ["a", "b", "c"]
    m.fit(DOCS, ["x", "y", "z", "x", "y", "z"])
    assert m.topic_names == ["x_0", "y_0", "z_0", "shared_0"]


def test_callback_exceptions():
    def boom(*_):
        raise ValueError("ignored")

    assert DiscLDA(1, 1, iters=3).fit(DOCS, LABELS, progress=boom).classes == ["neg", "pos"]
    m = DiscLDA(1, 1, iters=50)

    def stop(i, *_):
        if i == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS, LABELS, progress=stop)
    assert repr(m).endswith("fitted=false)")


# ---- classification


def test_planted_classes_are_recovered():
    docs, labels = planted(1)
    m = DiscLDA(1, 1, alpha=0.5, seed=1, iters=300, infer_sweeps=30).fit(docs, labels)
    for c in m.classes:
        [words] = m.class_topics(c, 12)
        assert all(w.startswith(c) for w, _ in words), (c, words)
    [shared] = m.shared_topics(12)
    assert all(w.startswith("common") for w, _ in shared), shared
    held, truth = planted(2, per_class=10)
    assert m.predict(held) == truth
    probs = m.predict_proba(held)
    assert probs.shape == (30, 3)
    np.testing.assert_allclose(probs.sum(axis=1), 1.0)
    rep = m.transform(held)
    assert rep.shape == (30, 4)
    np.testing.assert_allclose(rep.sum(axis=1), 1.0)
    assert np.all(rep[:, m.shared_topic_ids()] > 0)


@pytest.mark.parametrize(
    "prior, expected_prior, expected",
    [
        (None, [0.5, 0.5], "pos"),  # equal counts: the last class
        ("uniform", [0.5, 0.5], "pos"),
        ([1, 3], [0.25, 0.75], "pos"),
        ([3, 1], [0.75, 0.25], "neg"),
    ],
)
def test_out_of_vocabulary_documents_get_the_prior(prior, expected_prior, expected):
    m = DiscLDA(1, 1, class_prior=prior, iters=5).fit(DOCS, LABELS)
    assert m.class_prior == pytest.approx(expected_prior)
    oov = [["zebra"], [], ["APPLE"]]  # exact text only: a case variant is unknown
    np.testing.assert_allclose(m.predict_proba(oov), [expected_prior] * 3)
    assert m.predict(oov) == [expected] * 3
    rep = m.transform(oov)
    L = 2
    for c, p in zip(m.classes, expected_prior):
        np.testing.assert_allclose(rep[:, m.class_topic_ids(c)], p / L)
    np.testing.assert_allclose(rep[:, m.shared_topic_ids()], 1 / L)


def test_empirical_prior_follows_class_counts():
    m = DiscLDA(1, 1, iters=5).fit(DOCS, ["a", "a", "a", "a", "b", "b"])
    assert m.class_prior == pytest.approx([2 / 3, 1 / 3])
    assert m.predict([["nothing"]]) == ["a"]


def test_predictions_are_repeatable_and_consistent(fitted):
    held = [["apple", "fig"], ["banana", "banana"], ["egg", "grape", "apple"], ["honey"]]
    p1, p2 = fitted.predict_proba(held), fitted.predict_proba(held)
    assert np.array_equal(p1, p2)
    # predict is the last-of-ties argmax of the same draws
    expected = [fitted.classes[len(r) - 1 - int(np.argmax(r[::-1]))] for r in p1]
    assert fitted.predict(held) == expected
    assert np.array_equal(fitted.transform(held), fitted.transform(held))
    # one stream per call: a document's result depends on the documents before it
    assert np.array_equal(fitted.predict_proba(held[:1]), p1[:1])
    # a Corpus argument maps through its own vocabulary
    assert np.array_equal(fitted.predict_proba(Corpus.from_documents(held)), p1)


def test_empty_inputs_and_bad_data(fitted):
    assert fitted.predict([]) == []
    assert fitted.predict_proba([]).shape == (0, 0)
    assert fitted.transform([]).shape == (0, 0)
    for bad in ("text", [["a", 1]], 42):
        with pytest.raises(ValueError, match=r"^expected a Corpus or a list of token lists \(list\[list\[str\]\]\)$"):
            fitted.predict(bad)


def test_words_and_topics(fitted):
    assert fitted.top_words(2, topic=0, weights=True) == fitted.class_topics("neg", 2)[0]
    assert len(fitted.top_words(3)) == 3
    assert fitted.shared_topics(2) == [fitted.top_words(2, topic=2, weights=True)]
    with pytest.raises(ValueError, match="^topic out of range$"):
        fitted.top_words(topic=3)
    assert fitted.coherence(3).shape == (3,)
    with pytest.raises(TypeError, match="got a bool"):
        fitted.coherence(True)
    with pytest.raises(ValueError, match=r"^topic_names must have length 3 \(got 1\)$"):
        fitted.topic_names = ["a"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del fitted.topic_names


CTRL_C_CALLS = {
    "fit": "m.fit(DOCS, LABELS, iters=10**12, progress=False)",
    "predict_proba": "slow.predict_proba(DOCS)",
    "transform": "slow.transform(DOCS[:1])",
}


def test_ctrl_c_stops_long_calls_and_keeps_the_model():
    setup = f"""
        import numpy as np
        from _morvel import DiscLDA
        DOCS, LABELS = {DOCS!r}, {LABELS!r}
        m = DiscLDA(1, 1, seed=1, iters=5).fit(DOCS, LABELS)
        slow = DiscLDA(1, 1, seed=1, iters=5, infer_sweeps=10**12).fit(DOCS, LABELS)
        before = m.topic_word.copy()
    """
    lines, err = interrupt_each(setup, CTRL_C_CALLS, "np.array_equal(m.topic_word, before)")
    assert lines == [f"{name} stopped True True" for name in CTRL_C_CALLS], err


# ---- save and load


def test_save_load_bit_for_bit(tmp_path):
    m = DiscLDA(1, 2, seed=6, iters=20, class_prior=[1, 3], alpha=0.2).fit(DOCS, [1, 2, 1, 2, 1, 2])
    m.topic_names = ["one", "two", "s0", "s1"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x28"

    class Sub(DiscLDA):
        pass

    back = Sub.load(str(path))
    assert type(back) is DiscLDA
    assert back.settings == m.settings
    assert back.settings["class_prior"] == [1.0, 3.0]
    assert back.class_prior == m.class_prior == pytest.approx([0.25, 0.75])
    for name in ("classes", "class_counts", "topic_names", "vocabulary", "doc_names"):
        assert getattr(back, name) == getattr(m, name)
    for name in ("topic_word", "doc_topic"):
        assert np.array_equal(getattr(back, name), getattr(m, name))
    held = [["apple", "egg"], ["fig"], []]
    assert np.array_equal(back.predict_proba(held), m.predict_proba(held))
    assert np.array_equal(back.transform(held), m.transform(held))
    assert back.predict(held) == m.predict(held)
    back.save(str(tmp_path / "again.morvel"))
    assert (tmp_path / "again.morvel").read_bytes() == data
    back.fit(DOCS, LABELS)  # a loaded model fits like a new one
    assert back.classes == ["neg", "pos"]


def test_damaged_foreign_and_crafted_files(tmp_path, fitted):
    path = tmp_path / "m.morvel"
    fitted.save(str(path))
    data = path.read_bytes()
    for cut in (9, 40, len(data) // 2, len(data) - 1):
        (tmp_path / "cut").write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            DiscLDA.load(str(tmp_path / "cut"))
    (tmp_path / "short").write_bytes(data[:5])
    with pytest.raises(ValueError, match="^not a morvel model file"):
        DiscLDA.load(str(tmp_path / "short"))
    lda = tmp_path / "lda.morvel"
    LDA(2).fit(DOCS, iters=2).save(str(lda))
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as DiscLDA$"):
        DiscLDA.load(str(lda))
    # k_class and k_shared lead the record: a changed block size no longer matches topic_word, and
    # sizes whose topic count wraps are refused without allocating anything.
    for k_class, k_shared in ((2, 1), (0, 1), (2**63, 1), (2**64 - 1, 1), (1, 2**64 - 1)):
        crafted = data[:8] + struct.pack("<QQ", k_class, k_shared) + data[24:]
        (tmp_path / "crafted").write_bytes(crafted)
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            DiscLDA.load(str(tmp_path / "crafted"))
