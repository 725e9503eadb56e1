import inspect
import math
import struct

import numpy as np
import pytest

from _morvel import Corpus, ProdLDA, Scholar
from procs import load_in_child
import saved_fields as sf

SMALL = dict(hidden_size=8, batch_size=8, seed=5)


def planted(docs=300, per=8, length=30, seed=0):
    """Two topics with disjoint vocabularies (topic t owns wt_0 .. wt_{per-1}); topic 1's share rises
    with the covariate x and with the label "b". Returns (documents, covariate rows, labels)."""
    rng = np.random.default_rng(seed)
    out, xs, ys = [], [], []
    for _ in range(docs):
        x = rng.uniform(-1, 1)
        y = rng.integers(2)
        share = 1 / (1 + math.exp(-(2.0 * x + (3.0 if y else -3.0))))
        out.append([f"w{int(rng.random() < share)}_{rng.integers(per)}" for _ in range(length)])
        xs.append([x])
        ys.append("ab"[y])
    return out, np.array(xs), ys


DOCS, X, Y = planted(docs=40, length=20, seed=1)
CONTENT = np.array([[float(i % 2), float(i % 3 == 0)] for i in range(len(DOCS))])


def fitted(iters=3, fit_kw=None, **kw):
    fit_kw = {"covariates": X, "labels": Y, "content": CONTENT, **(fit_kw or {})}
    return Scholar(2, **{**SMALL, **kw}).fit(DOCS, iters=iters, progress=False, **fit_kw)


# ---- construction


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(num_topics=0, alpha="x"), ValueError, "num_topics must be >= 1, got 0"),
    (dict(num_topics=1, alpha="x"), TypeError, "argument 'alpha'"),
    (dict(num_topics=1, alpha=0.0, covariates="bad"), ValueError, "need at least 2 topics"),
    (dict(alpha=0.0, convergence_tol=-1.0), ValueError, "alpha must be > 0"),
    (dict(alpha=float("nan")), ValueError, "alpha must be > 0"),
    (dict(convergence_tol=-1e-9, dropout=2.0), ValueError, "convergence_tol must be finite and >= 0 (got -0.000000001)"),
    (dict(convergence_tol=float("inf")), ValueError, "convergence_tol must be finite and >= 0 (got inf)"),
    (dict(dropout=1.0, l2_prior_reg=-1.0), ValueError, "dropout must be in [0, 1)"),
    (dict(dropout=float("nan")), ValueError, "dropout must be in [0, 1)"),
    (dict(l2_prior_reg=float("inf"), l1_content_reg=-1.0), ValueError, "l2_prior_reg must be >= 0 and finite"),
    (dict(l1_content_reg=-1.0, covariates=[["a"]]), ValueError, "l1_content_reg must be >= 0 and finite"),
    (dict(covariates=np.zeros((2, 2, 2)), content=[["a"]]), ValueError, "features must be a 1-D or 2-D array; got a 3-D"),
    (dict(covariates=[[1.0, 2.0]], covariate_names=["a"], content=np.zeros((2, 2, 2))), ValueError,
     "covariate_names has length 1 but covariates has 2 columns"),
    (dict(content=object()), ValueError, "could not convert the input to a float64 matrix"),
    (dict(content=[[1.0], [2.0]], content_names=["a", "b"]), ValueError,
     "content_names has length 2 but content has 1 columns"),
    (dict(covariate_names="ab"), TypeError, "argument 'covariate_names'"),
    (dict(lr=-0.5, covariates=[[float("nan")]]), ValueError, "lr must be finite and >= 0 (got -0.5)"),
    (dict(lr=float("inf")), ValueError, "lr must be finite and >= 0 (got inf)"),
    (dict(covariates=[[1.0], [float("nan")]]), ValueError,
     "covariates contains non-finite values (NaN or inf) at row 1, col 0"),
    (dict(content=[[1.0, float("inf")]]), ValueError, "content contains non-finite values (NaN or inf) at row 0, col 1"),
    (dict(seed=-1), OverflowError, ""),
])
def test_constructor_errors_in_order(kwargs, exc, message):
    kwargs = {"num_topics": 2, **kwargs}
    with pytest.raises(exc) as e:
        Scholar(**kwargs)
    assert message in str(e.value)


def test_constructor_edges_settings_and_repr():
    m = Scholar(5, convergence_tol=-0.0, dropout=0.0, hidden_size=0, batch_size=0, lr=0.0)
    assert repr(m) == "Scholar(num_topics=5, n_covariates=0, fitted=false)"
    assert m.model_family == "none" and m.num_topics == 5 and m.seed == 13
    assert list(m.settings) == ["num_topics", "covariates", "covariate_names", "content", "content_names",
                                "interactions", "alpha", "hidden_size", "dropout", "batch_size", "lr", "l2_prior_reg",
                                "l1_content_reg", "convergence_tol", "seed"]
    assert all(m.settings[k] is None for k in ["covariates", "covariate_names", "content", "content_names"])
    # The tables are reported as lists of rows.
    assert Scholar(2, covariates=np.array([[1, 2], [3, 4]], dtype=np.float32)).settings["covariates"] == [[1.0, 2.0],
                                                                                                      [3.0, 4.0]]
    assert str(inspect.signature(Scholar)) == (
        "(num_topics, *, covariates=None, covariate_names=None, content=None, content_names=None, "
        "interactions=False, alpha=1.0, hidden_size=100, dropout=0.2, batch_size=200, lr=0.002, "
        "l2_prior_reg=0.0, l1_content_reg=0.0, convergence_tol=0.0, seed=13)")
    assert repr(Scholar(2, covariates=[[1, 2, 3], [4, 5, 6]])) == "Scholar(num_topics=2, n_covariates=3, fitted=false)"
    # An empty table passes; its names are not compared with a first row it does not have.
    assert repr(Scholar(2, covariates=np.zeros((0, 2)), covariate_names=["a"])).endswith("n_covariates=0, fitted=false)")


# ---- fit inputs


def test_fit_errors_in_order():
    m = Scholar(3, **SMALL)
    cases = [
        (lambda: m.fit(DOCS, iters=-1, labels=5), OverflowError, ""),
        (lambda: m.fit(DOCS, convergence_tol="x", labels=5), TypeError, "argument 'convergence_tol'"),
        (lambda: m.fit(5, labels=5), ValueError, "fit() expects a Corpus or a list of token lists"),
        (lambda: m.fit(DOCS, labels=["a", 1] * 20), ValueError,
         "labels must be a sequence of class labels (str or int), one per document"),
        (lambda: m.fit(DOCS, labels="ab" * 20), ValueError, "labels must be a sequence of class labels"),
        (lambda: m.fit(DOCS, labels=[0.5] * 40), ValueError, "labels must be a sequence of class labels"),
        (lambda: m.fit(DOCS, labels=["a"] * 39), ValueError, "labels has 39 entries but there are 40 documents"),
        (lambda: m.fit(DOCS, labels=[1] * 40, covariates=[[1]]), ValueError, "need at least 2 distinct labels"),
        (lambda: m.fit(DOCS), ValueError,
         "Scholar needs covariates, labels, and/or content: pass covariates=, labels=, and/or content="),
        (lambda: m.fit(DOCS, covariates=np.zeros((41, 1)), content=[[1]]), ValueError,
         "covariates has 41 rows but there are 40 documents"),
        (lambda: m.fit(DOCS, covariates=np.zeros((40, 0))), ValueError, "covariates must have at least one column"),
        (lambda: m.fit(DOCS, covariates=[[1.0]] * 39 + [[1.0, 2.0]]), ValueError,
         "all covariate rows must have the same number of columns"),
        (lambda: m.fit(DOCS, covariates=X, content=np.zeros((3, 1))), ValueError,
         "content has 3 rows but there are 40 documents"),
        (lambda: m.fit(DOCS, labels=Y, content=np.zeros((40, 0))), ValueError, "content must have at least one column"),
        (lambda: m.fit(DOCS, content=[[1.0]] * 39 + [[]]), ValueError,
         "all content rows must have the same number of columns"),
        (lambda: m.fit([["a", "b"]] * 2, labels=[1, 2], covariates=[[1]]), ValueError,
         "covariates has 1 rows but there are 2 documents"),
        (lambda: m.fit([["a", "b"]] * 2, labels=[1, 2]), ValueError, "vocabulary must have at least num_topics words"),
        (lambda: m.fit(DOCS, labels=Y, progress=5), TypeError, "progress must be callable, a bool, or None, got int"),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as e:
            call()
        assert message in str(e.value), message
    assert repr(m) == "Scholar(num_topics=3, n_covariates=0, fitted=false)"


def test_corpus_without_documents_is_refused(tmp_path):
    from synth import corpus_file
    empty = corpus_file(tmp_path / "c.bin", ["a", "b"], [])
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        Scholar(2).fit(empty, labels=[])


def test_labels_only_fit_and_classes_order():
    labels = [[2, 10][i % 2] for i in range(len(DOCS))]
    m = Scholar(2, **SMALL).fit(DOCS, labels=labels, iters=2, progress=False)
    assert m.classes == ["10", "2"]
    assert m.covariate_effects.shape == (0, 0) and m.content_effects.shape == (0, 0)
    assert m.covariate_names == [] and m.content_names == [] and m.settings["covariate_names"] == []
    assert repr(m) == "Scholar(num_topics=2, n_covariates=0, fitted=true)"
    assert m.predict_proba(DOCS[:3]).shape == (3, 2)
    # booleans read as the integers 1 and 0; negative integers keep their sign
    assert Scholar(2, **SMALL).fit(DOCS, labels=[i % 2 == 0 for i in range(40)], iters=1,
                                   progress=False).classes == ["0", "1"]
    assert Scholar(2, **SMALL).fit(DOCS, labels=[-3 + i % 2 for i in range(40)], iters=1,
                                   progress=False).classes == ["-2", "-3"]


def test_results_shapes_names_and_history():
    m = fitted(iters=4, interactions=True, covariate_names=["x"], content_names=["odd", "third", "extra"])
    V = len(m.vocabulary)
    assert m.topic_word.shape == (2, V) and np.allclose(m.topic_word.sum(1), 1)
    assert m.doc_topic.shape == (40, 2) and np.allclose(m.doc_topic.sum(1), 1)
    assert m.covariate_effects.shape == (1, 2) and m.content_effects.shape == (2, V)
    # names of the wrong length are replaced by generated ones without an error
    assert m.covariate_names == ["x"] and m.content_names == ["content_0", "content_1"]
    assert m.classes == ["a", "b"]
    assert len(m.bound_history) == 4 and m.epochs_run == 4 and m.bound == m.bound_history[-1]
    assert m.fit_history == [(i + 1, b) for i, b in enumerate(m.bound_history)]
    assert m.converged is False and m.early_stopped is False
    assert m.topic_names == ["topic_0", "topic_1"] and len(m.doc_names) == 40
    assert m.top_words(0) == [[], []] and len(m.top_words(3, topic=1)) == 3
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=2)
    assert m.coherence(3).shape == (2,)
    assert repr(m) == "Scholar(num_topics=2, n_covariates=1, fitted=true)"


def test_fit_table_wins_over_the_constructors():
    ctor = np.ones((40, 3))
    m = Scholar(2, covariates=ctor, covariate_names=["a", "b", "c"], **SMALL)
    m.fit(DOCS, covariates=X, iters=1, progress=False)
    assert m.covariate_effects.shape == (1, 2) and m.covariate_names == ["covariate_0"]
    assert m.settings["covariate_names"] == ["covariate_0"]
    m.fit(DOCS, iters=1, progress=False)  # the constructor's table is still there
    assert m.covariate_effects.shape == (3, 2)


# ---- training edges


def test_no_epochs_gives_the_untrained_network():
    m = fitted(iters=0)
    assert math.isnan(m.bound) and m.bound_history == [] and m.epochs_run == 0 and m.converged is False
    assert np.allclose(m.doc_topic.sum(1), 1)
    assert np.all(m.covariate_effects == 0) and np.all(m.content_effects == 0)


def test_one_document_never_converges():
    m = Scholar(2, convergence_tol=0.1, **SMALL).fit([["a", "b", "a"]], covariates=[[1.0]], iters=5, progress=False)
    assert m.epochs_run == 5 and m.converged is False
    assert all(b == 0.0 and math.copysign(1, b) < 0 for b in m.bound_history)
    assert np.all(m.covariate_effects == 0)


@pytest.mark.parametrize("batch_size", [0, 1, 2])
def test_tiny_batch_sizes_train_in_pairs(batch_size):
    docs = DOCS[:3]
    a = Scholar(2, hidden_size=4, batch_size=batch_size, seed=3).fit(docs, covariates=X[:3], iters=3, progress=False)
    b = Scholar(2, hidden_size=4, batch_size=2, seed=3).fit(docs, covariates=X[:3], iters=3, progress=False)
    assert a.bound_history == b.bound_history and np.array_equal(a.topic_word, b.topic_word)
    assert all(math.isfinite(v) for v in a.bound_history)


def test_no_hidden_units_trains_predicts_and_loads(tmp_path):
    m = fitted(iters=2, hidden_size=0)
    assert all(math.isfinite(v) for v in m.bound_history)
    args = dict(covariates=X[:4], content=CONTENT[:4])
    assert np.allclose(m.predict_proba(DOCS[:4], **args).sum(1), 1)
    m.save(str(tmp_path / "m.bin"))
    assert np.array_equal(Scholar.load(str(tmp_path / "m.bin")).predict_proba(DOCS[:4], **args),
                          m.predict_proba(DOCS[:4], **args))


@pytest.mark.parametrize("kw", [dict(hidden_size=2**62), dict(hidden_size=2**40)])
def test_impossible_networks_raise_memory_error(kw):
    m = Scholar(2, **kw)
    with pytest.raises(MemoryError):
        m.fit(DOCS, labels=Y, iters=1, progress=False)
    assert repr(m).endswith("fitted=false)")


@pytest.mark.parametrize("call", ["fit", "transform", "predict"])
def test_non_finite_covariates_are_refused(call):
    bad = X.copy()
    bad[3, 0] = np.nan
    m = fitted()
    before = m.topic_word.copy()
    with pytest.raises(ValueError, match=r"^covariates contains non-finite values \(NaN or inf\) at row 3, col 0$"):
        if call == "fit":
            m.fit(DOCS, covariates=bad, labels=Y, content=CONTENT, iters=2, progress=False)
        else:
            getattr(m, call)(DOCS, covariates=bad, content=CONTENT)
    assert np.array_equal(m.topic_word, before)


def test_diverged_fit_is_refused_and_keeps_the_model():
    m = fitted(iters=0, lr=1e300)
    before = m.topic_word.copy()
    with pytest.raises(ValueError, match=r"^Scholar fit diverged: a network weight is not finite \(lr too large\?\)$"):
        m.fit(DOCS, covariates=X, labels=Y, content=CONTENT, iters=3, progress=False)
    assert np.array_equal(m.topic_word, before) and m.epochs_run == 0


def test_early_stop_reports_once_more():
    seen = []
    m = Scholar(2, convergence_tol=0.9, **SMALL)
    m.fit(DOCS, labels=Y, iters=10, progress=lambda i, n, p: seen.append((i, n, p["ll"])))
    assert [(i, n) for i, n, _ in seen] == [(1, 10), (2, 10), (2, 2)]
    assert [ll for *_, ll in seen[:2]] == m.bound_history and m.converged and m.epochs_run == 2
    # the fit's own tolerance is not checked: NaN only turns the early stop off
    m.fit(DOCS, labels=Y, iters=3, convergence_tol=float("nan"), progress=False)
    assert m.epochs_run == 3 and not m.converged and m.settings["convergence_tol"] == 0.9


def test_interrupt_keeps_the_previous_model():
    m = fitted(iters=2)
    before = (m.bound_history, m.topic_word.copy(), m.classes)

    def stop(i, n, p):
        if i == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS[:20], labels=[1, 2] * 10, iters=5, progress=stop)
    assert m.bound_history == before[0] and np.array_equal(m.topic_word, before[1]) and m.classes == before[2]


def test_same_seed_same_bits_and_interactions_change_the_fit():
    a, b = fitted(iters=3, interactions=True), fitted(iters=3, interactions=True)
    for name in ["topic_word", "doc_topic", "covariate_effects", "content_effects"]:
        assert np.array_equal(getattr(a, name), getattr(b, name)), name
    assert a.bound_history == b.bound_history
    assert fitted(iters=3).bound_history != a.bound_history


def test_content_penalty_shrinks_deviations():
    free = fitted(iters=20, fit_kw={"labels": None, "covariates": None})
    held = fitted(iters=20, l1_content_reg=10.0, fit_kw={"labels": None, "covariates": None})
    assert np.abs(held.content_effects).sum() < np.abs(free.content_effects).sum()
    assert np.all(held.content_effects != 0)  # a squared penalty: nothing is set to exactly zero


# ---- planted structure


def topic_of_w1(m):
    """The topic whose top words come from topic 1's vocabulary."""
    owners = [{w.split("_")[0] for w in words} for words in m.top_words(4)]
    assert all(len(o) == 1 for o in owners) and {o.pop() for o in owners} == {"w0", "w1"}
    return [words[0].startswith("w1") for words in m.top_words(1)].index(True)


@pytest.mark.parametrize("seed", [0, 1])
def test_planted_covariate_and_label_effects(seed):
    docs, x, y = planted(docs=400, seed=seed)
    m = Scholar(2, hidden_size=16, batch_size=32, lr=0.01, dropout=0.0, seed=seed)
    m.fit(docs[:300], covariates=x[:300], labels=y[:300], iters=80, progress=False)
    t1 = topic_of_w1(m)
    effects = m.covariate_effects
    assert effects[0, t1] > effects[0, 1 - t1]
    accuracy = np.mean(np.array(m.predict(docs[300:], covariates=x[300:])) == np.array(y[300:]))
    assert accuracy > 0.8
    theta = m.transform(docs[300:], covariates=x[300:])
    share = [np.mean([w.startswith("w1") for w in d]) for d in docs[300:]]
    assert np.corrcoef(theta[:, t1], share)[0, 1] > 0.8


# ---- prediction


def test_prediction_errors_in_order():
    labelless = Scholar(2, **SMALL)
    for name in ["transform", "predict_proba", "predict"]:
        with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
            getattr(labelless, name)(5)
    labelless.fit(DOCS, covariates=X, iters=1, progress=False)
    for name in ["predict_proba", "predict"]:
        with pytest.raises(ValueError, match=f"^model was fit without labels; {name} is unavailable$"):
            getattr(labelless, name)(5)
    m = fitted(iters=1)
    cases = [
        (lambda: m.predict(5), "transform() expects a Corpus or a list of token lists"),
        (lambda: m.transform(DOCS[:2]),
         "covariates are required: pass covariates= to transform() (the model was fit with 1 covariate columns)"),
        (lambda: m.transform(DOCS[:2], covariates=X[:3]), "covariates has 3 rows but there are 2 documents"),
        (lambda: m.transform([], covariates=np.zeros((0, 1))), "covariates matrix is empty"),
        (lambda: m.transform(DOCS[:2], covariates=np.zeros((2, 0))), "covariates must have at least one column"),
        (lambda: m.transform(DOCS[:2], covariates=[[1.0], [1.0, 2.0]]),
         "all covariate rows must have the same number of columns"),
        (lambda: m.transform(DOCS[:2], covariates=np.zeros((2, 2))), "covariates has 2 columns but the model was fit with 1"),
        (lambda: m.transform(DOCS[:2], covariates=X[:2]),
         "content is required: pass content= to transform() (the model was fit with 2 content columns)"),
        (lambda: m.predict(DOCS[:2]),
         "covariates are required: pass covariates= to predict() (the model was fit with 1 covariate columns)"),
        (lambda: m.predict_proba(DOCS[:2], covariates=X[:2]),
         "content is required: pass content= to predict_proba() (the model was fit with 2 content columns)"),
        (lambda: m.transform(DOCS[:2], covariates=X[:2], content=CONTENT), "content has 40 rows but there are 2 documents"),
        (lambda: m.transform(DOCS[:2], covariates=X[:2], content=np.zeros((2, 3))),
         "content has 3 columns but the model was fit with 2"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message


def test_prediction_uses_the_constructor_tables_and_ignores_unused_ones():
    m = Scholar(2, covariates=X, **SMALL).fit(DOCS, labels=Y, iters=2, progress=False)
    assert np.array_equal(m.transform(DOCS), m.transform(DOCS, covariates=X))
    with pytest.raises(ValueError, match="^covariates has 40 rows but there are 3 documents$"):
        m.transform(DOCS[:3])
    plain = Scholar(2, **SMALL).fit(DOCS, labels=Y, iters=2, progress=False)
    assert np.array_equal(plain.transform(DOCS[:3]), plain.transform(DOCS[:3], covariates="ignored", content=[[1]]))
    assert plain.transform([]).shape == (0, 0)
    proba = plain.predict_proba(DOCS[:5])
    assert proba.shape == (5, 2) and np.allclose(proba.sum(1), 1)
    assert plain.predict(DOCS[:5]) == [plain.classes[i] for i in proba.argmax(1)]
    assert np.array_equal(plain.transform(DOCS[:5]), plain.transform(Corpus.from_documents(DOCS[:5])))


def test_predict_tie_goes_to_the_last_class(tmp_path):
    # A classifier with zero weights and biases gives every class the same probability.
    m = fitted(iters=0)
    assert m.predict_proba(DOCS[:2], covariates=X[:2], content=CONTENT[:2]).tolist() == [[0.5, 0.5]] * 2
    assert m.predict(DOCS[:2], covariates=X[:2], content=CONTENT[:2]) == ["b", "b"]


def test_capitalised_training_words_are_found_at_prediction():
    docs = [["Apple", "Pie", "Apple"], ["tart", "Pie", "x"], ["Apple", "x", "tart"], ["x", "x", "tart"]]
    m = Scholar(2, **SMALL).fit(docs, labels=[0, 1, 0, 1], iters=2, progress=False)
    assert "Apple" in m.vocabulary
    known = m.transform([["Apple", "Pie"]])
    assert not np.array_equal(known, m.transform([["zzz"]]))
    assert np.array_equal(known, m.transform([["Apple", "Pie", "unknown"]]))


# ---- determinism across pool sizes


DETERMINISM_SCRIPT = """
import hashlib, sys
sys.path.insert(0, {tests!r})
from _morvel import Scholar
from test_scholar import planted
docs, x, y = planted(docs=200, seed=3)
content = [[float(i % 2), float(i % 5)] for i in range(200)]
m = Scholar(3, hidden_size=16, batch_size=20, seed=4, interactions=True).fit(
    docs, covariates=x, labels=y, content=content, iters=4, progress=False)
h = hashlib.sha256()
for a in (m.topic_word, m.doc_topic, m.covariate_effects, m.content_effects,
          m.predict_proba(docs[:50], covariates=x[:50], content=content[:50])):
    h.update(a.tobytes())
h.update(repr(m.bound_history).encode())
print(h.hexdigest())
"""


def test_same_bits_on_one_and_four_cpus(outputs_on_1_and_4_cpus):
    import os
    outputs = outputs_on_1_and_4_cpus(DETERMINISM_SCRIPT.format(tests=os.path.dirname(__file__)))
    assert len(outputs) == 1, outputs


# ---- save and load


def test_save_load_round_trip(tmp_path):
    m = fitted(iters=3, interactions=True, content_names=["odd", "third"])
    m.topic_names = ["x", "y"]
    path = tmp_path / "m.bin"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x29"
    n = Scholar.load(str(path))
    for name in ["topic_word", "doc_topic", "covariate_effects", "content_effects"]:
        assert np.array_equal(getattr(n, name), getattr(m, name)), name
    for name in ["classes", "bound_history", "fit_history", "converged", "epochs_run", "vocabulary", "doc_names",
                 "topic_names", "settings", "covariate_names", "content_names"]:
        assert getattr(n, name) == getattr(m, name), name
    assert n.bound == m.bound and repr(n) == repr(m)
    args = (DOCS[:6],), dict(covariates=X[:6], content=CONTENT[:6])
    for name in ["transform", "predict_proba"]:
        assert np.array_equal(getattr(n, name)(*args[0], **args[1]), getattr(m, name)(*args[0], **args[1]))
    assert n.predict(*args[0], **args[1]) == m.predict(*args[0], **args[1])
    again = tmp_path / "again.bin"
    n.save(str(again))
    assert again.read_bytes() == data
    # the interaction deviations come back: saved again, field 29 is present
    header, fields = sf.split(data, LAYOUT)
    assert fields[28][0] == 1


def test_load_details(tmp_path):
    class Sub(Scholar):
        pass

    m = fitted(iters=0, fit_kw={"covariates": None, "content": None})
    path = tmp_path / "m.bin"
    m.save(str(path))
    n = Sub.load(str(path))
    assert type(n) is Scholar
    assert math.isnan(n.bound)
    # empty name lists come back empty
    assert m.settings["covariate_names"] == [] and n.settings == m.settings
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    assert fields[28] == b"\x00"  # no interaction deviations
    # the constructor tables are saved after the record: the loaded model transforms and refits as the original
    with_table = Scholar(2, covariates=X, **SMALL).fit(DOCS, iters=1, progress=False)
    with_table.save(str(path))
    back = Scholar.load(str(path))
    assert back.settings == with_table.settings
    assert np.array_equal(with_table.transform(DOCS), back.transform(DOCS))
    assert np.array_equal(with_table.fit(DOCS, iters=1, progress=False).topic_word,
                          back.fit(DOCS, iters=1, progress=False).topic_word)
    # bytes appended to the record are ignored (the table saved after it here is not): then the
    # prediction methods ask for the table
    data = path.read_bytes()
    path.write_bytes(data[: data.rindex(b"MVSETTS\x01")] + b"junk")
    alone = Scholar.load(str(path))
    assert np.array_equal(alone.topic_word, with_table.topic_word) and alone.settings["covariates"] is None
    with pytest.raises(ValueError, match=r"^covariates are required: pass covariates= to transform\(\)"):
        alone.transform(DOCS)


@pytest.mark.parametrize("fit_kw", [dict(labels=Y), dict(covariates=X), dict(content=CONTENT),
                                    dict(covariates=X, labels=Y, content=CONTENT)])
def test_default_settings_file_is_the_record(tmp_path, fit_kw):
    # A fit names its columns with lists (empty without such columns), which the record keeps whole.
    m = Scholar(2, **SMALL).fit(DOCS, iters=1, progress=False, **fit_kw)
    m.save(str(tmp_path / "m.bin"))
    assert b"MVSETTS" not in (tmp_path / "m.bin").read_bytes()
    n = Scholar.load(str(tmp_path / "m.bin"))
    assert n.settings == m.settings and n.covariate_names == m.covariate_names


# The saved record's layout (45 fields), so crafted files can change one field.
O = sf.opt
LAYOUT = ([sf.WORD] * 9 + [sf.STRINGS, sf.STRINGS, sf.WORD, sf.BYTE, sf.STRINGS, sf.BYTE, sf.STRINGS, O(sf.CORPUS),
                           O(sf.WORD), O(sf.ROWS), O(sf.WORD), O(sf.VEC), O(sf.BYTE), O(sf.WORD),
                           O(sf.VEC), O(sf.VEC), O(sf.VEC), O(sf.WORD), O(sf.VEC), O(sf.VEC), O(sf.WORD)]
          + [O(sf.WORD)] * 4 + [O(sf.VEC)] * 11)


def test_damaged_and_inconsistent_files_are_refused(tmp_path):
    m = fitted(iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    data = path.read_bytes()
    header, fields = sf.split(data, LAYOUT)
    assert len(fields) == 45 and b"".join(fields) == data[8:]
    K, V = 2, len(m.vocabulary)

    def variant(**changes):
        return sf.variant(header, fields, **changes)

    cases = {
        "empty": b"",
        "seven": data[:7],
        "header_only": data[:8],
        "truncated": data[:-5],
        "version": data[:6] + b"\x02" + data[7:],
        "prodlda_tag": data[:7] + bytes([17]) + data[8:],
        "unknown_tag": data[:7] + bytes([30]) + data[8:],
        "no_corpus": variant(f17=sf.absent()),
        "k_mismatch": variant(f34=sf.u64(3)),
        "v_mismatch": variant(f31=sf.u64(V + 1)),
        "e_mismatch": variant(f32=sf.u64(4)),
        "c_mismatch": variant(f18=sf.u64(2)),
        "h_missing": variant(f33=sf.absent()),
        "w1_missing": variant(f35=sf.absent()),
        "logvar_bias_missing": variant(f42=sf.absent()),
        "huge_h": variant(f33=sf.u64(2 ** 62)),
        "short_w1": variant(f35=sf.vec([0.0] * 3)),
        "short_phi": variant(f28=sf.vec([0.0] * (2 * V - 1))),
        "psi_wrong": variant(f29=sf.vec([0.0] * 3)),
        "classes_short": variant(f14=struct.pack("<Q", 1) + struct.pack("<Q", 1) + b"a"),
        "classifier_short": variant(f25=sf.vec([0.0] * (2 * K - 1))),
        "theta_rows": variant(f19=b"\x01" + struct.pack("<Q", 0)),
        "theta_width": variant(f19=b"\x01" + struct.pack("<Q", 40) + (struct.pack("<Q", 3) + bytes(24)) * 40),
        "bad_bool": variant(f22=b"\x01\x02"),
    }
    lines = load_in_child("Scholar", tmp_path, cases)
    for name, line in lines.items():
        assert line.startswith("ValueError"), (name, line)
    header_text = "ValueError not a morvel model file (unrecognized header; file may be corrupt or saved by an older version)"
    assert lines["empty"] == lines["seven"] == header_text
    assert lines["header_only"].startswith("ValueError not a valid morvel model file: ")
    assert lines["version"] == "ValueError unsupported save-format version 2 (this build supports version 1)"
    assert lines["prodlda_tag"] == ("ValueError file was saved by model ProdLDA but you are trying to load it as "
                                    "Scholar")
    assert "saved by model unknown" in lines["unknown_tag"]
    for name in cases:
        if name not in ("empty", "seven", "version", "prodlda_tag", "unknown_tag"):
            assert lines[name].startswith("ValueError not a valid morvel model file: "), (name, lines[name])


def test_unfitted_records_load_unfitted(tmp_path):
    m = fitted(iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    # fitted false: no model whatever the other fields hold; the setter and settings work
    path.write_bytes(sf.variant(header, fields, f15=b"\x00"))
    n = Scholar.load(str(path))
    assert repr(n) == "Scholar(num_topics=2, n_covariates=0, fitted=false)"
    with pytest.raises(RuntimeError, match="not fitted"):
        n.topic_word
    n.topic_names = ["p", "q"]
    assert n.settings == m.settings
    # fitted true without the decoder: no model, but the flag stands
    path.write_bytes(sf.variant(header, fields, f43=sf.absent()))
    n = Scholar.load(str(path))
    assert repr(n).endswith("fitted=true)")
    with pytest.raises(RuntimeError, match="not fitted"):
        n.classes
    with pytest.raises(RuntimeError, match="^model is not fitted yet; call fit\\(\\) first$"):
        Scholar(2).save(str(tmp_path / "x.bin"))


def test_member_errors_before_fit():
    m = Scholar(3)
    for name in ["topic_word", "doc_topic", "classes", "covariate_names", "covariate_effects", "content_effects",
                 "bound", "bound_history", "fit_history", "converged", "early_stopped", "epochs_run", "vocabulary",
                 "doc_names", "topic_names"]:
        with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
            getattr(m, name)
    for bad, message in [(True, "got a bool"), (-1, "must be a non-negative int."), (2.5, "must be a non-negative int."),
                         (["a", "b"], "not the reference texts")]:
        with pytest.raises(TypeError, match=message):
            m.coherence(bad)
    m.topic_names = ["a", "b", "c"]
    with pytest.raises(ValueError, match=r"^topic_names must have length 3 \(got 2\)$"):
        m.topic_names = ["a", "b"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names


@pytest.mark.parametrize("changes, message", [
    (dict(f3=struct.pack("<d", -1.0)), "alpha must be > 0"),
    (dict(f4=struct.pack("<d", 1.5)), "dropout must be in [0, 1)"),
    (dict(f6=struct.pack("<d", -0.002)), "lr must be finite and >= 0 (got -0.002)"),
    (dict(f7=struct.pack("<d", float("nan"))), "l2_prior_reg must be >= 0 and finite"),
    (dict(f8=struct.pack("<d", float("inf"))), "convergence_tol must be finite and >= 0 (got inf)"),
    (dict(f12=struct.pack("<d", -1.0)), "l1_content_reg must be >= 0 and finite"),
])
def test_files_with_settings_the_constructor_refuses_are_refused(tmp_path, changes, message):
    m = fitted(iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    assert Scholar(**Scholar.load(str(path)).settings).settings == m.settings
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    path.write_bytes(sf.variant(header, fields, **changes))
    with pytest.raises(ValueError) as e:
        Scholar.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {message}"
