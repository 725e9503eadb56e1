import math
import os
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

import _morvel
from _morvel import ThreadTM
from synth import planted_forest

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
GATE = "ThreadTM is experimental and unvalidated"

DOCS = [
    ["orbit", "planet", "orbit", "moon"],
    ["goal", "match", "goal", "team"],
    ["planet", "moon", "star", "orbit"],
    ["team", "match", "score", "goal"],
    ["orbit", "star", "moon", "planet"],
    ["score", "goal", "team", "match"],
]
PARENTS = [-1, 0, 0, 1, -1, 4]


@pytest.fixture(autouse=True)
def gate_open():
    before = _morvel.experimental_is_enabled()
    _morvel.set_experimental(True)
    yield
    _morvel.set_experimental(before)


def fit(model=None, docs=DOCS, **kw):
    kw.setdefault("parents", PARENTS)
    model = model or ThreadTM(kw.pop("k", 2), em_iters=kw.pop("em_iters", 3), coupling=kw.pop("coupling", "parent"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model.fit(docs, **kw)


def str_docs(forest):
    docs, parents, groups = forest
    return [[f"w{i}" for i in d] for d in docs], parents, groups


# ---- construction


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "^num_topics must be >= 2$"),
    ((5,), {"em_iters": 0}, "^em_iters must be >= 1$"),
    ((5,), {"coupling": "Parent"},
     r'^coupling must be "parent" \(immediate parent\), "root" \(thread root\), or "blend" \(both\); got "Parent"$'),
    ((5,), {"blend_alpha": 0.3}, r'^blend_alpha/blend_beta are only valid with coupling="blend"$'),
    ((5,), {"coupling": "root", "blend_beta": 0.3}, r'^blend_alpha/blend_beta are only valid with coupling="blend"$'),
    ((5,), {"coupling": "blend", "blend_alpha": 1.5}, r"^blend_alpha must be in \[0, 1\]$"),
    ((5,), {"coupling": "blend", "blend_alpha": float("nan")}, r"^blend_alpha must be in \[0, 1\]$"),
    ((5,), {"coupling": "blend", "blend_beta": -0.1}, r"^blend_beta must be in \[0, 1\]$"),
    ((5,), {"coupling": "blend", "blend_alpha": 0.6, "blend_beta": 0.41},
     r"^blend_alpha \+ blend_beta must be <= 1 \(the anchor takes the remaining weight\)$"),
])
def test_constructor_errors_in_order(args, kwargs, message):
    with pytest.raises(ValueError, match=message):
        ThreadTM(*args, **kwargs)


def test_constructor_accepts_and_settings():
    ThreadTM(2)
    ThreadTM(5, coupling="blend", blend_alpha=0.3)
    m = ThreadTM(5, coupling="blend", blend_alpha=0.6, blend_beta=0.4)
    assert m.settings == {"num_topics": 5, "em_iters": 150, "seed": 13, "coupling": "blend", "blend_alpha": 0.6,
                          "blend_beta": 0.4}
    assert list(ThreadTM(5).settings.items()) == [("num_topics", 5), ("em_iters", 150), ("seed", 13),
                                                   ("coupling", "parent"), ("blend_alpha", None),
                                                   ("blend_beta", None)]
    assert repr(ThreadTM(5)) == 'ThreadTM(num_topics=5, coupling="parent", unfitted)'
    assert repr(ThreadTM(3, coupling="root")) == 'ThreadTM(num_topics=3, coupling="root", unfitted)'


@pytest.mark.parametrize("kwargs, error", [
    ({"num_topics": -1}, OverflowError), ({"num_topics": 2.0}, TypeError), ({"num_topics": 2, "seed": "x"}, TypeError),
    ({"num_topics": 2, "coupling": 1}, TypeError), ({"num_topics": 2, "blend_alpha": "x"}, TypeError),
])
def test_constructor_conversion_errors(kwargs, error):
    with pytest.raises(error):
        ThreadTM(**kwargs)


def test_gate_comes_first_when_closed():
    _morvel.set_experimental(False)
    with pytest.raises(RuntimeError, match=GATE):
        ThreadTM(1)
    _morvel.set_experimental(True)
    m = ThreadTM(2, em_iters=2)
    _morvel.set_experimental(False)
    with pytest.raises(RuntimeError, match=GATE):
        m.fit(DOCS, PARENTS)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


# ---- fit front end


@pytest.mark.parametrize("data, kwargs, message", [
    ("abc", {}, r"^expected a Corpus or a list of token lists \(list\[list\[str\]\]\)$"),
    ([[1, 2]], {}, r"^expected a Corpus or a list of token lists"),
    ([], {}, "^docs is empty$"),
    ([["a"], ["b"]], {"min_count": 2, "parents": [-1, 0]}, "^no words survive min_count; lower min_count$"),
    ([[], []], {"parents": [-1, 0]}, "^no words survive min_count; lower min_count$"),
    (DOCS, {"parents": [-1, 0]}, "^parents has 2 entries but there are 6 documents$"),
    (DOCS[:2], {"parents": [-1, -2]}, r"^parents\[1\] = -2 out of range; must be -1 or in \[0, 2\)$"),
    (DOCS[:2], {"parents": [-1, 2]}, r"^parents\[1\] = 2 out of range; must be -1 or in \[0, 2\)$"),
    (DOCS[:1], {"parents": [0]}, r"^parents\[0\] points at itself$"),
    (DOCS[:3], {"parents": [-1, 2, 1]},
     "^parents contains a cycle reachable from document 1; the reply tree must be acyclic$"),
    (DOCS, {"covariates": [0, 1]}, "^covariates has 2 entries but there are 6 documents$"),
    (DOCS, {"covariates": [0, 0, 1, 1, 0, 1], "covariate_names": ["x"]},
     "^covariate_names has 1 names but the covariate has 2 groups$"),
    (DOCS, {"content_prior": "L1"}, r'^content_prior must be "l2" or "l1", got "L1"$'),
    (DOCS, {"content_prior_var": 0.0}, r"^content_prior_var must be finite and > 0$"),
    (DOCS, {"content_prior_var": float("inf")}, r"^content_prior_var must be finite and > 0$"),
    (DOCS, {"content_smooth": -1.0}, r"^content_smooth must be finite and >= 0 \(0 disables adjacent"),
    (DOCS, {"content": "Depth"}, r'^content must be "depth" or a per-document label sequence, got "Depth"$'),
    (DOCS, {"content": "depth", "depth_bins": [1, 2]}, r"^depth_bins must be strictly ascending lower edges"),
    (DOCS, {"content": "depth", "depth_bins": [0, 0]}, r"^depth_bins must be strictly ascending lower edges"),
    (DOCS, {"content": "depth", "depth_bins": []}, r"^depth_bins must be strictly ascending lower edges"),
    (DOCS, {"content": "depth", "content_names": ["a"]}, "^content_names has 1 names but depth_bins define 3 levels$"),
    (DOCS, {"content": [0, 1]}, "^content has 2 entries but there are 6 documents$"),
    (DOCS, {"content": [0, 1, 0, 1, 0, 1], "content_names": ["a"]},
     "^content_names has 1 names but the content covariate has 2 levels$"),
    (DOCS, {"content": "depth", "seed_words": {0: ["orbit"]}},
     "^seed_words is not supported together with a content covariate"),
])
def test_fit_errors(data, kwargs, message):
    m = ThreadTM(2, em_iters=2)
    kwargs.setdefault("parents", PARENTS)
    with pytest.raises(ValueError, match=message):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m.fit(data, **kwargs)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word  # a failed fit changes nothing


@pytest.mark.parametrize("value, message", [
    ([3, -1], r"^covariates\[1\] = -1 is negative; pass dense integer group ids"),
    ([1.0, 2.5], r"^covariates\[1\] = 2.5 is not a non-negative whole number; pass integer group ids"),
    ([0.5, 1], r"^covariates\[0\] = 0.5 is not a non-negative whole number"),
    ([1.0, float("nan")], r"^covariates\[1\] = NaN is not a non-negative whole number"),
    ({"a": 1}, r"^covariates must be a sequence of dense integer group ids .*got an unsupported type$"),
    ("ab", r"^covariates must be a sequence of dense integer group ids .*got an unsupported type$"),
    ([10**12, 0], r"^covariates\[0\] = 1000000000000 is too large; group and level ids must be below 1048576$"),
    ([1e15, 0.0], r"^covariates\[0\] = 1000000000000000 is too large"),
])
def test_covariate_coercion_errors(value, message):
    m = ThreadTM(2, em_iters=2)
    with pytest.raises(ValueError, match=message):
        m.fit(DOCS[:2], [-1, 0], value)


@pytest.mark.parametrize("covariates, names, groups, labels", [
    (["b", "a", "b", "b", "a", "a"], None, [0, 1, 0, 0, 1, 1], ["b", "a"]),
    ([0.0, 1.0, 0, 1, 1, 0], None, [0, 1, 0, 1, 1, 0], ["group0", "group1"]),
    ([True, False, True, True, False, False], None, [1, 0, 1, 1, 0, 0], ["group0", "group1"]),
    (np.array([1, 0, 1, 1, 0, 0]), ["x", "y"], [1, 0, 1, 1, 0, 0], ["x", "y"]),
    (None, ["ignored"], [0] * 6, ["all"]),
])
def test_covariate_coding_and_names(covariates, names, groups, labels):
    m = fit(covariates=covariates, covariate_names=names)
    assert m.group_labels() == labels
    assert m.group_prevalence.shape == (len(labels), 2)


def test_warnings_in_order_each_once_and_as_errors():
    docs = [["rare"], ["a", "b"], ["a", "b"], ["b", "a"]]
    kwargs = dict(parents=None, covariates=[0, 2, 2, 0], min_count=2, weight=0.5, prevalence_strength=0.7)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ThreadTM(2, em_iters=2, coupling="blend").fit(docs, **kwargs)
    texts = [str(w.message) for w in caught]
    assert all(w.category is UserWarning for w in caught)
    assert [t.split(" ")[0] for t in texts] == ["min_count=2", "ThreadTM.fit", "covariates", "coupling=\"blend\":",
                                               "weight/seed_strength", "prevalence_strength"]
    assert texts[0].startswith("min_count=2 emptied 1 document(s) of all tokens; they remain as reply-tree nodes")
    # Under an error filter each of them stops the fit, and the model stays unfitted.
    for i, text in enumerate(texts):
        m = ThreadTM(2, em_iters=2, coupling="blend")
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.filterwarnings("error", message=text[:20])
            with pytest.raises(UserWarning, match=text[:20]):
                m.fit(docs, **kwargs)
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            m.topic_word


def test_no_blend_warning_when_pinned_or_deep():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ThreadTM(2, em_iters=2, coupling="blend", blend_alpha=0.5).fit(DOCS, [-1, 0, 0, 1, -1, 4])
        ThreadTM(2, em_iters=2, coupling="blend").fit(DOCS, [-1, 0, 1, 2, -1, 4])


def test_vocabulary_by_first_occurrence_and_corpus():
    docs = [["b", "z", "a"], ["z", "z"], ["a", "b", "c"]]
    # A Corpus's own vocabulary order and its unused words play no part.
    corpus = _morvel.Corpus.from_documents(docs, vocabulary=["c", "a", "unused", "z", "b"])
    m = fit(docs=corpus, parents=[-1, 0, 0])
    assert m.vocabulary == ["b", "z", "a", "c"]
    m = fit(docs=docs, parents=[-1, 0, 0], min_count=2)
    assert m.vocabulary == ["b", "z", "a"]
    c = m.corpus
    assert c.num_docs == 3 and c.vocabulary == ["b", "z", "a"]


def test_emptied_document_stays():
    m = fit(docs=[["a", "a", "a"], ["rare"], ["a", "b", "b", "b"]], parents=[-1, 0, 0], min_count=3)
    assert m.vocabulary == ["a", "b"]
    assert m.doc_topic.shape == (3, 2)
    assert m.corpus.num_docs == 3 and m.corpus.documents()[1] == []


def test_parents_forms():
    fit(parents=[-1, 0, 0, 1, -1, 4])
    fit(docs=DOCS[:2], parents=[1, -1])  # a forward reference
    m = fit(parents=[-1, 0, 1, 2, -1, 4], coupling="root")
    assert m.save is not None
    m2 = fit(parents=None)
    assert math.isnan(m2.kappa) and math.isnan(m2.sigma2)


def test_root_coupling_stores_rewritten_parents(tmp_path):
    m = fit(parents=[-1, 0, 1, 1, -1, 4], coupling="root")
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    # Field 40, the parents handed to the core: each reply points at its thread root.
    parents = struct.pack("<Q", 6) + struct.pack("<6q", -1, 0, 0, 0, -1, 4)
    assert parents in data


def test_depth_content_levels_and_refit_clears_them():
    m = fit(parents=[-1, 0, 1, 2, 3, 4], content="depth")
    assert m.content_labels == ["root", "shallow", "deep"] and m.groups == m.content_labels
    m = fit(parents=[-1, 0, 1, 2, 3, 4], content="depth", depth_bins=[0, 2])
    assert m.content_labels == ["depth>=0", "depth>=2"]
    m = fit(parents=PARENTS, content=["x", "y", "x", "y", "x", "y"])
    assert m.content_labels == ["x", "y"]
    fit(m, parents=PARENTS)
    assert m.content_labels == []


def test_l1_prior_and_named_levels():
    m = fit(content=[0, 1, 0, 1, 0, 1], content_prior="l1", content_prior_var=0.25, content_names=["p", "q"])
    assert m.content_labels == ["p", "q"]


def test_a_diverging_content_prior_is_refused_and_the_model_kept():
    m = fit(ThreadTM(2, em_iters=3))
    before = m.topic_word.copy()
    with pytest.raises(ValueError, match=r"^ThreadTM fit diverged: .* is not finite after EM; raise content_prior_var"):
        fit(m, content="depth", content_prior="l1", content_prior_var=1e-308)
    np.testing.assert_array_equal(m.topic_word, before)
    assert m.content_labels == []


@pytest.mark.parametrize("k", [2**62, 2**64 - 1])
def test_a_topic_count_no_memory_holds_is_refused(k):
    m = ThreadTM(k)
    with pytest.raises(ValueError, match=r"^num_topics x vocabulary size is too large$"):
        fit(m)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_word


def test_fit_returns_self():
    m = ThreadTM(2, em_iters=2)
    assert fit(m) is m


# ---- seed words and prevalence anchors


@pytest.mark.parametrize("kwargs, message", [
    ({"seed_words": {0: ["orbit"]}, "seed_prior": "flat"}, r'^seed_prior must be "frequency" or "uniform"$'),
    ({"seed_words": {0: ["orbit"]}, "weight": 7.0},
     r"^weight must be finite and in \[0, 1\] \(as in SeededLDA / the seededlda package\)$"),
    ({"seed_words": {0: ["orbit"]}, "seed_strength": -1.0}, "^seed_strength must be finite and >= 0$"),
    ({"seed_words": {0: ["orbit"]}, "seed_match": "exact"},
     r'^seed_match must be "fixed", "glob", or "regex", got "exact"$'),
    ({"seed_words": [("orbit",)]}, r"^seed_words must be a dict mapping a topic"),
    ({"seed_words": {0: "orbit"}}, "^seed_words values must be a list of keyword strings$"),
    ({"seed_words": {0: [1]}}, "^seed_words values must be a list of keyword strings$"),
    ({"seed_words": {True: ["a"]}}, "^seed_words keys must be an int topic index or a string topic name, not a bool$"),
    ({"seed_words": {f"t{i}": ["a"] for i in range(6)}},
     "^seed_words names 6 topics but num_topics=5; pass at most K names$"),
    ({"seed_words": {1.5: ["a"]}}, "^seed_words keys must be an int topic index or a string topic name$"),
    ({"seed_words": {-1: ["a"]}}, "^seed_words keys must be an int topic index or a string topic name$"),
    ({"seed_words": {5: ["a"]}}, "^seed_words topic index 5 is out of range for num_topics=5$"),
    ({"seed_words": {0: ["a"], "x": ["b"]}},
     "^seed_words keys must be all int topic indices or all string topic names, not a mix$"),
    ({"seed_words": {0: ["("]}, "seed_match": "regex"}, r"^invalid seed pattern .*\(.*: "),
    ({"prevalence_anchor": {0: [1] * 5}, "prevalence_strength": 2.0},
     r"^prevalence_strength must be finite and in \[0, 1\]$"),
    ({"prevalence_anchor": [1]}, "^prevalence_anchor must be a dict mapping a group"),
    ({"prevalence_anchor": {"c": [1] * 5}, "covariates": ["b", "a"] * 3},
     r'^prevalence_anchor label "c" is not one of the covariate groups \["b", "a"\]$'),
    ({"prevalence_anchor": {1.5: [1] * 5}}, "^prevalence_anchor keys must be an int group index or a string group"),
    ({"prevalence_anchor": {1: [1] * 5}}, r"^prevalence_anchor group index 1 is out of range for 1 group\(s\)$"),
    ({"prevalence_anchor": {0: "abcde"}}, "^prevalence_anchor values must be a length-K list of numbers$"),
    ({"prevalence_anchor": {0: [1, 1]}}, r"^prevalence_anchor\[0\] has length 2, expected num_topics=5$"),
    ({"prevalence_anchor": {0: [1, -1, 1, 1, 1]}},
     r"^prevalence_anchor\[0\] must be a non-negative topic mix \(got a negative or non-finite entry\)"),
    ({"prevalence_anchor": {0: [1, float("inf"), 1, 1, 1]}}, r"^prevalence_anchor\[0\] must be a non-negative"),
])
def test_supervision_errors(kwargs, message):
    m = ThreadTM(5, em_iters=2)
    with pytest.raises(ValueError, match=message):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m.fit(DOCS, PARENTS, **kwargs)


def test_seed_names_and_matches():
    m = fit(k=5, seed_words={"space": ["orbit"], "sport": ["goal", "nothing"]})
    assert m.topic_names == ["space", "sport", "topic_2", "topic_3", "topic_4"]
    assert m.seed_matches == {0: ["orbit"], 1: ["goal"]}
    m = fit(k=5, seed_words={0: ["moon"], 2: ["st*"]}, seed_match="glob")
    assert m.seed_matches == {0: ["moon"], 2: ["star"]}
    assert m.topic_names == [f"topic_{i}" for i in range(5)]
    assert fit(k=2).seed_matches == {}


def test_seed_key_warnings():
    with pytest.warns(UserWarning, match=r'^seed_words key "1" is a string, so it NAMES a topic and takes the next '
                                         r"leading slot \(slot 0\), not index 1; pass the int 1 for a positional"):
        m = ThreadTM(5, em_iters=2).fit(DOCS, PARENTS, seed_words={"1": ["orbit"]})
    assert m.topic_names[0] == "1"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m = ThreadTM(5, em_iters=2).fit(DOCS, PARENTS, seed_words={"7": ["orbit"]})
    assert m.topic_names[0] == "7"
    with pytest.warns(UserWarning, match=r"^no seed words matched the fitted vocabulary"):
        ThreadTM(5, em_iters=2).fit(DOCS, PARENTS, seed_words={0: ["absent"]})


def test_anchor_by_label_and_index():
    cov = ["b", "a", "b", "a", "b", "a"]
    m = fit(k=3, covariates=cov, prevalence_anchor={"a": [2, 1, 1], 0: [1, 0, 0]}, em_iters=3)
    assert m.group_labels() == ["b", "a"]
    # A strong anchor puts the group's prevalence on its target.
    m = fit(k=3, prevalence_anchor={0: [6, 3, 1]}, prevalence_strength=1.0, em_iters=5)
    assert np.allclose(m.group_prevalence[0], [0.6, 0.3, 0.1], atol=1e-6)


def test_planted_topics_recovered_with_seeds():
    docs, parents, groups = str_docs(planted_forest(threads=30, size=5, num_topics=3, per=8, length=40, seed=3))
    seeds = {t: [f"w{t * 8 + j}" for j in range(3)] for t in range(3)}
    m = ThreadTM(3, em_iters=30, seed=1).fit(docs, parents, groups, seed_words=seeds)
    top = m.top_words(5)
    for t in range(3):
        owned = {f"w{t * 8 + j}" for j in range(8)}
        assert set(top[t]) <= owned
    assert 0.0 < m.kappa <= 1.0 and m.sigma2 > 0


# ---- readouts


def test_readouts_before_a_fit():
    m = ThreadTM(3)
    assert (m.num_topics, m.seed, m.coupling) == (3, 13, "parent")
    for name in ("kappa", "sigma2", "p0", "blend_alpha", "blend_beta", "blend_alpha_se", "blend_beta_se",
                 "blend_anchor_se", "blend_anchor"):
        assert math.isnan(getattr(m, name)), name
    assert m.bound_history == []
    for read in (lambda: m.topic_word, lambda: m.fit_history, lambda: m.converged, lambda: m.blend_weights(),
                 lambda: m.group_labels(), lambda: m.top_words(), lambda: m.coherence(), lambda: m.topic_names,
                 lambda: m.corpus, lambda: m.seed_matches, lambda: m.vocabulary, lambda: m.prevalence_se):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            read()
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names = ["a", "b", "c"]


def test_readouts_after_a_fit():
    m = fit(k=3, em_iters=3)
    assert m.fit_history == [(i, b) for i, b in enumerate(m.bound_history)] and len(m.bound_history) == 3
    assert list(m.blend_weights()) == ["alpha", "beta", "anchor", "alpha_se", "beta_se", "anchor_se"]
    assert all(math.isnan(v) for v in m.blend_weights().values()) and math.isnan(m.blend_anchor)
    assert m.doc_topic.shape == (6, 3) and np.allclose(m.doc_topic.sum(1), 1)
    assert m.doc_eta.shape == (6, 2) and m.doc_topic_var.shape == (6, 2)
    assert m.prevalence_se.shape == (1, 2) and m.group_prevalence.shape == (1, 3)
    tw = m.topic_word
    tw[0, 0] = 99.0
    assert m.topic_word[0, 0] != 99.0
    assert "fitted, kappa=" in repr(m)
    assert isinstance(m.converged, bool) and m.early_stopped == m.converged


def test_top_words_and_coherence_arguments():
    m = fit(k=3)
    v = len(m.vocabulary)
    assert m.top_words(0) == [[], [], []]
    assert all(len(t) == v for t in m.top_words(v + 5))
    pairs = m.top_words(2, topic=1, weights=True)
    assert len(pairs) == 2 and pairs[0][1] >= pairs[1][1]
    assert pairs[0][1] == m.topic_word[1].max()
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=3)
    with pytest.raises(TypeError, match="n"):
        m.top_words("x")
    assert m.coherence().shape == (3,)
    for n, message in [(True, "got a bool"), (-1, "must be a non-negative int"), (2.5, "must be a non-negative int"),
                       (["a"], "first positional argument is `n`")]:
        with pytest.raises(TypeError, match=message):
            m.coherence(n)


def test_topic_names_setter():
    m = fit(k=3)
    with pytest.raises(ValueError, match="^expected 3 topic names, got 2$"):
        m.topic_names = ["a", "b"]
    with pytest.raises(TypeError, match="names"):
        m.topic_names = "abc"
    m.topic_names = ["a", "b", "b"]
    assert m.topic_names == ["a", "b", "b"]
    assert len(m.top_words(2)) == 3
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names


def test_blend_fit_reports_weights():
    m = fit(k=3, coupling="blend", parents=[-1, 0, 1, 2, -1, 4], em_iters=3)
    assert repr(m).startswith('ThreadTM(num_topics=3, coupling="blend", fitted, alpha=')
    pinned = ThreadTM(3, em_iters=20, coupling="blend", blend_alpha=0.25)
    fit(pinned, parents=[-1, 0, 1, 2, -1, 4])
    assert pinned.blend_alpha == 0.25 and pinned.blend_alpha_se == 0.0


# ---- save and load


def test_save_load_round_trip_bit_for_bit(tmp_path):
    m = fit(k=3, covariates=["b", "a"] * 3, content="depth", em_iters=4)
    m.topic_names = ["x", "y", "z"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    back = ThreadTM.load(str(path))
    assert back.settings == m.settings and repr(back) == repr(m)
    for name in ("topic_word", "doc_topic", "doc_eta", "doc_topic_var", "group_prevalence", "prevalence_se"):
        assert getattr(back, name).tobytes() == getattr(m, name).tobytes(), name
    for name in ("kappa", "sigma2", "p0", "blend_alpha", "blend_alpha_se"):
        assert struct.pack("<d", getattr(back, name)) == struct.pack("<d", getattr(m, name))
    assert back.bound_history == m.bound_history and back.fit_history == m.fit_history
    assert back.topic_names == ["x", "y", "z"] and back.seed_matches == m.seed_matches
    assert back.content_labels == ["root", "shallow", "deep"] and back.group_labels() == ["b", "a"]
    again = tmp_path / "again.morvel"
    back.save(str(again))
    assert again.read_bytes() == path.read_bytes()
    m.save(str(again))
    assert again.read_bytes() == path.read_bytes()


def test_header_layout_and_subclass_load(tmp_path):
    m = fit()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x39"
    assert struct.unpack("<QQQ", data[8:32]) == (2, 3, 13)
    assert struct.unpack("<Q", data[32:40]) == (6,) and data[40:46] == b"parent" and data[46:48] == b"\x00\x00"

    class Sub(ThreadTM):
        pass

    assert type(Sub.load(str(path))) is ThreadTM
    extra = tmp_path / "extra.morvel"
    extra.write_bytes(data + b"junk")
    assert ThreadTM.load(str(extra)).topic_word.tobytes() == m.topic_word.tobytes()


def test_save_unfitted_and_path_type(tmp_path):
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        ThreadTM(2).save(str(tmp_path / "x"))
    assert not (tmp_path / "x").exists()
    with pytest.raises(TypeError, match="path"):
        fit().save(3)
    with pytest.raises(TypeError, match="path"):
        ThreadTM.load(3)


def test_bad_headers(tmp_path):
    m = fit()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    lda = _morvel.LDA(2, seed=1).fit(DOCS, iters=3)
    lda.save(str(tmp_path / "lda.morvel"))
    cases = [
        (data[:7], r"^not a morvel model file \(unrecognized header"),
        (b"XORVEL" + data[6:], r"^not a morvel model file \(unrecognized header"),
        (data[:6] + b"\x02" + data[7:], r"^unsupported save-format version 2 \(this build supports version 1\)$"),
        ((tmp_path / "lda.morvel").read_bytes(), "^file was saved by model LDA but you are trying to load it as ThreadTM$"),
        (data[:7] + bytes([27]) + data[8:], "^file was saved by model unknown but you are trying to load it as ThreadTM$"),
        (data[:20], "^not a valid morvel model file: "),
    ]
    for i, (blob, message) in enumerate(cases):
        p = tmp_path / f"bad{i}"
        p.write_bytes(blob)
        with pytest.raises(ValueError, match=message):
            ThreadTM.load(str(p))


def test_every_truncation_refused_in_a_child(tmp_path):
    m = fit()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    code = (
        "import sys, _morvel\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "p = sys.argv[1] + '.cut'\n"
        "for n in range(8, len(data)):\n"
        "    open(p, 'wb').write(data[:n])\n"
        "    try:\n"
        "        _morvel.ThreadTM.load(p)\n"
        "    except ValueError as e:\n"
        "        assert str(e).startswith('not a valid morvel model file: '), (n, str(e))\n"
        "    else:\n"
        "        raise SystemExit(f'loaded a file cut at {n}')\n"
        "print('ok')\n")
    r = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_load_with_gate_closed_then_fit_raises(tmp_path):
    path = tmp_path / "m.morvel"
    fit().save(str(path))
    _morvel.set_experimental(False)
    back = ThreadTM.load(str(path))
    assert back.topic_word.shape[0] == 2
    with pytest.raises(RuntimeError, match=GATE):
        back.fit(DOCS, PARENTS)


def test_fit_same_bits_on_1_and_4_cpus(outputs_on_1_and_4_cpus, tmp_path):
    script = (
        "import hashlib, warnings, tempfile, os, _morvel\n"
        "import sys; sys.path.insert(0, %r)\n"
        "from synth import planted_forest\n"
        "_morvel.set_experimental(True)\n"
        "docs, parents, groups = planted_forest(threads=20, size=5, num_topics=3, per=8, length=30, seed=2)\n"
        "docs = [[f'w{i}' for i in d] for d in docs]\n"
        "m = _morvel.ThreadTM(3, em_iters=18, coupling='blend').fit(docs, parents, groups)\n"
        "p = os.path.join(%r, f'm{os.getpid()}')\n"
        "m.save(p)\n"
        "print(hashlib.sha256(open(p, 'rb').read()).hexdigest())\n"
    ) % (os.path.dirname(__file__), str(tmp_path))
    assert len(outputs_on_1_and_4_cpus(script)) == 1


def crafted(data, edit):
    """A saved file with one field changed: `edit` names it and gives its replacement bytes."""
    parents = struct.pack("<Q6q", 6, *PARENTS)
    at = data.index(parents)
    groups_at = at + len(parents)
    corpus_at = groups_at + 8 + 6 * 8
    spans = {
        "num_topics": (8, 16), "em_iters": (16, 24), "coupling": (40, 46), "pinned_alpha": (46, 47),
        "fitted": (88, 89), "parents": (at, groups_at), "doc_groups": (groups_at, corpus_at),
        "corpus": (corpus_at, len(data)),
    }
    name, value = edit
    lo, hi = spans[name]
    return data[:lo] + value + data[hi:]


@pytest.mark.parametrize("edit, message", [
    (("num_topics", struct.pack("<Q", 1)), "num_topics must be >= 2"),
    (("num_topics", struct.pack("<Q", 3)), "expected 3"),
    (("em_iters", struct.pack("<Q", 0)), "em_iters must be >= 1"),
    (("coupling", b"parenx"), "coupling must be"),
    (("pinned_alpha", b"\x01" + struct.pack("<d", 0.5)), "blend_alpha/blend_beta are only valid"),
    (("fitted", b"\x00"), "unfitted record holds fitted contents"),
    (("parents", struct.pack("<Q6q", 6, 1, 0, 0, 1, -1, 4)), "cycle"),
    (("parents", struct.pack("<Q6q", 6, -1, 9, 0, 1, -1, 4)), "out of range"),
    (("parents", struct.pack("<Q5q", 5, -1, 0, 0, 1, -1)), ""),
    (("doc_groups", struct.pack("<Q6Q", 6, 0, 0, 1, 0, 0, 0)), "doc_groups"),
    (("corpus", b"\x00"), "corpus"),
])
def test_crafted_records_refused(tmp_path, edit, message):
    path = tmp_path / "m.morvel"
    fit(em_iters=2).save(str(path))
    bad = tmp_path / "bad.morvel"
    bad.write_bytes(crafted(path.read_bytes(), edit))
    with pytest.raises(ValueError, match="^not a valid morvel model file: .*" + message):
        ThreadTM.load(str(bad))


def test_damaged_files_never_crash(tmp_path):
    path = tmp_path / "m.morvel"
    fit(em_iters=2, covariates=["a", "b"] * 3).save(str(path))
    code = (
        "import sys, _morvel\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "p = sys.argv[1] + '.bad'\n"
        "loaded = 0\n"
        "for i in range(8, len(data)):\n"
        "    for flip in (0x01, 0x80, 0xff):\n"
        "        open(p, 'wb').write(data[:i] + bytes([data[i] ^ flip]) + data[i + 1:])\n"
        "        try:\n"
        "            m = _morvel.ThreadTM.load(p)\n"
        "        except ValueError:\n"
        "            continue\n"
        "        loaded += 1\n"
        "        m.top_words(3); m.doc_topic; m.group_prevalence; m.coherence(); repr(m); m.corpus\n"
        "print('ok', loaded)\n")
    r = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0 and r.stdout.startswith("ok"), r.stderr[-2000:]


def test_ctrl_c_stops_the_fit_and_keeps_the_model():
    from ctrl_c import ctrl_c_during

    # About a second of EM on one CPU: the interrupt lands well before the end.
    big, parents, groups = planted_forest(threads=800, size=8, num_topics=10, per=20, length=80, seed=2)
    big = [[f"w{i}" for i in d] for d in big]
    m = fit(k=10, em_iters=5000)
    before = (m.topic_word.copy(), m.doc_topic.copy(), repr(m))
    for call in (lambda: ThreadTM(10, em_iters=5000).fit(big, parents, groups),
                 lambda: m.fit(big, parents, groups),
                 lambda: _morvel.thread_tm_fit([[int(w[1:]) for w in d] for d in big], parents, groups,
                                               max(groups) + 1, 10, 2000, em_iters=5000, em_tol=0.0)):
        with pytest.raises(KeyboardInterrupt):
            with ctrl_c_during(after=0.3):
                call()
    assert np.array_equal(m.topic_word, before[0]) and np.array_equal(m.doc_topic, before[1])
    assert repr(m) == before[2]
