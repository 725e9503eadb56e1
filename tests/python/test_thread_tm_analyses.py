"""ThreadTM analyses: transform, the posterior draws, the content-level readouts, persistence and
kappa_ci."""
import math
import os
import struct
import warnings

import numpy as np
import pytest

import _morvel
from _morvel import ThreadTM
from synth import planted_forest

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
NO_TREE = (r"^transform needs a model fit with a reply tree; this model was fit with parents=None \(the step/root "
           r"variances are undefined\)\. Refit with parents, or use CTM for tree-free inference\.$")


@pytest.fixture(autouse=True)
def gate_open():
    before = _morvel.experimental_is_enabled()
    _morvel.set_experimental(True)
    yield
    _morvel.set_experimental(before)


def forest(**kw):
    docs, parents, groups = planted_forest(**kw)
    return [[f"w{i}" for i in d] for d in docs], parents, ["a" if g == 0 else "b" for g in groups]


def quiet_fit(k=3, em_iters=18, coupling="parent", **kw):
    docs, parents, *groups = kw.pop("data")
    kw.setdefault("parents", parents)
    kw.setdefault("covariates", groups[0] if groups else None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ThreadTM(k, em_iters=em_iters, coupling=coupling).fit(docs, **kw)


@pytest.fixture(scope="module")
def data():
    return forest(threads=20, size=5, num_topics=3, per=8, length=30, seed=2)


@pytest.fixture(scope="module")
def tree(data):
    docs, parents, groups = data
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _morvel.set_experimental(True)
        return ThreadTM(3, em_iters=18).fit(docs, parents, groups)


@pytest.fixture(scope="module")
def content_model(data):
    docs, parents, groups = data
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _morvel.set_experimental(True)
        return ThreadTM(3, em_iters=18).fit(docs, parents, groups, content=["x", "y"] * (len(docs) // 2))


@pytest.fixture(scope="module")
def depth_model(data):
    docs, parents, groups = data
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _morvel.set_experimental(True)
        return ThreadTM(3, em_iters=18).fit(docs, parents, groups, content="depth")


def softmax_ref(eta):
    e = np.exp(np.append(eta, 0.0) - max(0.0, np.max(eta)))
    return e / e.sum()


def anchors(model):
    p = model.group_prevalence
    return np.log(np.maximum(p[:, :-1], 1e-12) / np.maximum(p[:, -1:], 1e-12))


# ---- transform

TWO = [["w0", "w1"], ["w8", "w9"]]
COVARIATES_MSG = "^covariates must be integer group ids or string/categorical labels matching the fitted groups$"


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.transform(TWO, parents="x", covariates=[0.5]), TypeError, "parents"),
    (lambda m: m.transform(TWO, covariates=[0.5]), ValueError,
     r"^covariates\[0\] = 0\.5 is not a whole number; pass integer group ids or string/categorical labels matching "
     r"the fitted groups$"),
    (lambda m: m.transform(TWO, covariates=[0.0, float("nan")]), ValueError, r"^covariates\[1\] = NaN is not a whole"),
    (lambda m: m.transform(TWO, covariates=["a", "A"]), ValueError,
     r'^covariates\[1\] = "A" is not one of the fitted group labels \["a", "b"\]$'),
    (lambda m: m.transform(TWO, covariates="a"), ValueError, COVARIATES_MSG),
    (lambda m: m.transform(TWO, covariates=[object()]), ValueError, COVARIATES_MSG),
    (lambda m: m.transform(5, covariates=[0.5], content="depth"), ValueError, r"^covariates\[0\] = 0\.5"),
    (lambda m: m.transform(5, content=[0, 0]), ValueError,
     r"^content= was passed to transform, but the model was not fit with a content covariate; refit with content= "
     r"or drop it here$"),
    (lambda m: m.transform(5), ValueError, r"^expected a Corpus or a list of token lists \(list\[list\[str\]\]\)$"),
    (lambda m: m.transform([], parents=[3]), ValueError, "^data is empty$"),
    (lambda m: m.transform(TWO, parents=[-1]), ValueError, "^parents has 1 entries but there are 2 documents$"),
    (lambda m: m.transform(TWO, parents=[-2, 0]), ValueError,
     r"^parents\[0\] = -2 out of range; must be -1 or in \[0, 2\)$"),
    (lambda m: m.transform(TWO + [[]], parents=[-1, 0, 5]), ValueError, r"^parents\[2\] = 5 out of range"),
    (lambda m: m.transform(TWO, parents=[0, -1]), ValueError, r"^parents\[0\] points at itself$"),
    (lambda m: m.transform(TWO, parents=[1, 0]), ValueError,
     "^parents contains a cycle reachable from document 0; the reply tree must be acyclic$"),
    (lambda m: m.transform(TWO, parents=[1, 0], covariates=[7]), ValueError, "^parents contains a cycle"),
    (lambda m: m.transform(TWO, covariates=[0]), ValueError, "^covariates has 1 entries but there are 2 documents$"),
    (lambda m: m.transform(TWO, covariates=[0, 2]), ValueError,
     r"^covariates has group id 2, but the model was fit with 2 group\(s\); valid ids are 0 through 1$"),
    (lambda m: m.transform(TWO, covariates=[-1, 0]), ValueError, "^covariates has group id -1, but"),
])
def test_transform_errors_in_order(tree, call, error, message):
    with pytest.raises(error, match=message):
        call(tree)


def short_fit(estimates, em_iters):
    return (r"^transform needs the reply-tree estimates \(" + estimates + r", sigma2 and p0\), which this model does "
            r"not hold: a fit estimates them only after its first 15 EM iterations \(em_iters=" + str(em_iters) +
            r"\)\. Refit with em_iters of 16 or more\.$")


def test_transform_not_fitted():
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        ThreadTM(3).transform(5, covariates=[0.5])


# Fits without the estimates transform needs, and what transform says of each.
@pytest.mark.parametrize("kwargs, message", [
    (dict(parents=None), NO_TREE),
    (dict(em_iters=3), short_fit("kappa", 3)),
    (dict(em_iters=15), short_fit("kappa", 15)),
    (dict(em_iters=15, coupling="blend"), short_fit("blend_alpha, blend_beta", 15)),
])
def test_transform_without_the_tree_estimates(data, kwargs, message):
    m = quiet_fit(data=data, **kwargs)
    assert math.isnan(m.sigma2)
    with pytest.raises(ValueError, match=message):
        m.transform(5)


@pytest.mark.parametrize("content, message", [
    ("depth", r'^the model was not fit with content="depth"; pass the content labels it was fit with instead$'),
    ("deep", r'^content must be "depth" or a per-document label sequence, got "deep"$'),
    (["x"], "^content has 1 entries but there are 2 documents$"),
    (["x", "z"], r'^covariates\[1\] = "z" is not one of the fitted group labels \["x", "y"\]$'),
    ([0, 5], r"^content level 5 is out of range; the model has 2 level\(s\)$"),
    ([-1, 0], r"^content level -1 is out of range; the model has 2 level\(s\)$"),
])
def test_transform_content_errors(content_model, content, message):
    with pytest.raises(ValueError, match=message):
        content_model.transform(TWO, content=content)


def test_transform_shapes_and_documents_without_known_tokens(tree, data):
    docs, parents, groups = data
    theta = tree.transform(docs, parents, groups)
    assert theta.shape == (len(docs), 3) and np.allclose(theta.sum(1), 1)
    assert theta.dtype == np.float64
    # Case-folded and unknown tokens are dropped; such a root takes its prior mean: the unweighted
    # mean anchor without covariates, its own group's anchor with them.
    out = tree.transform([["W0", "nope"], ["w0"] * 5])
    assert np.allclose(out[0], softmax_ref(anchors(tree).mean(0)))
    assert not np.allclose(out[1], out[0])
    out = tree.transform([[], []], covariates=["b", "a"])
    assert np.allclose(out[0], softmax_ref(anchors(tree)[1])) and np.allclose(out[1], softmax_ref(anchors(tree)[0]))
    assert np.array_equal(tree.transform([[], []], covariates=[1.0, 0.0]), out)
    assert np.array_equal(tree.transform([[], []], covariates=[True, False]), out)
    # An empty reply sits at kappa * anchor + (1 - kappa) * its parent's log-odds.
    out = tree.transform([["w0"] * 6, []], parents=[-1, 0])
    eta0 = np.log(out[0, :-1] / out[0, -1])
    k = tree.kappa
    assert np.allclose(out[1], softmax_ref(k * anchors(tree).mean(0) + (1 - k) * eta0))
    corpus = tree.corpus
    assert np.array_equal(tree.transform(corpus, parents, groups), theta)


def test_transform_root_coupling_repoints_parents(data):
    root = quiet_fit(data=data, coupling="root")
    parent = quiet_fit(data=data)
    new = [["w0", "w1", "w2"], ["w9", "w10", "w9"], ["w17"]]
    chain, star = [-1, 0, 1], [-1, 0, 0]
    assert np.array_equal(root.transform(new, chain), root.transform(new, star))
    assert not np.allclose(parent.transform(new, chain)[2], parent.transform(new, star)[2])


def test_transform_blend_and_depth_content(data, depth_model):
    docs, parents, groups = data
    blend = quiet_fit(data=data, coupling="blend")
    theta = blend.transform(docs, parents, groups)
    assert theta.shape == (len(docs), 3) and np.isfinite(theta).all()
    depth = []
    for p in parents:
        depth.append(0 if p < 0 else depth[p] + 1)
    levels = [0 if x == 0 else 1 if x < 3 else 2 for x in depth]
    out = depth_model.transform(docs, parents, groups, content="depth")
    assert out.shape == (len(docs), 3) and np.isfinite(out).all()
    assert np.array_equal(out, depth_model.transform(docs, parents, groups, content=levels))
    names = [depth_model.content_labels[x] for x in levels]
    assert np.array_equal(out, depth_model.transform(docs, parents, groups, content=names))


def test_transform_refuses_a_nan_coupling_from_a_file(tree, tmp_path):
    path = tmp_path / "m.morvel"
    tree.save(str(path))
    data = path.read_bytes()
    kappa = struct.pack("<d", tree.kappa)
    assert data.count(kappa) == 1
    bad = tmp_path / "nan.morvel"
    bad.write_bytes(data.replace(kappa, struct.pack("<d", math.nan)))
    m = ThreadTM.load(str(bad))
    assert math.isnan(m.kappa)
    with pytest.raises(ValueError, match=r"^transform needs the reply-tree estimates \(kappa, sigma2 and p0\), which "
                                         r"this model does not hold \(they are not finite\)\. Refit the model\.$"):
        m.transform(TWO)
    assert all(math.isnan(x) for x in m.kappa_ci)


# ---- posterior draws


def test_draw_errors(tree):
    for call in (lambda m: m.posterior_doc_topic(), lambda m: m._group_prevalence_ci_mc(ci=2.0)):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call(ThreadTM(3))
    for ci in (0.0, 1.0, -0.5, 1.5, float("nan")):
        with pytest.raises(ValueError, match=r"^ci must be in \(0, 1\)$"):
            tree._group_prevalence_ci_mc(ci=ci, n_samples=0)
    for call in (lambda: tree.posterior_doc_topic(n_samples=0), lambda: tree._group_prevalence_ci_mc(n_samples=0)):
        with pytest.raises(ValueError, match=r"^n_samples must be >= 1$"):
            call()
    for kwargs in ({"n_samples": "x"}, {"seed": 1.5}):
        with pytest.raises(TypeError, match=next(iter(kwargs))):
            tree.posterior_doc_topic(**kwargs)
    with pytest.raises(OverflowError):
        tree.posterior_doc_topic(n_samples=-1)
    with pytest.raises(TypeError, match="ci"):
        tree._group_prevalence_ci_mc(ci="x")
    with pytest.raises(TypeError):
        tree.posterior_doc_topic(10)  # keyword-only


def test_posterior_doc_topic(tree):
    post = tree.posterior_doc_topic(n_samples=50, seed=3)
    assert post.shape == tree.doc_topic.shape and np.allclose(post.sum(1), 1)
    assert np.array_equal(post, tree.posterior_doc_topic(n_samples=50, seed=3))
    assert not np.array_equal(post, tree.posterior_doc_topic(n_samples=50, seed=4))
    other = tree.posterior_doc_topic(n_samples=51, seed=3)
    assert not np.array_equal(post[1:], other[1:])
    # Averaging over the posterior moves the proportions only by the spread of eta.
    assert np.abs(post - tree.doc_topic).max() < 0.25


def test_group_prevalence_ci(tree, data):
    out = tree._group_prevalence_ci_mc(n_samples=400, seed=5)
    assert out.shape == (2, 3, 4)
    assert np.array_equal(out[:, :, 0], tree.group_prevalence)
    assert (out[:, :, 1] <= out[:, :, 2]).all() and (out[:, :, 3] > 0).all()
    assert np.array_equal(out, tree._group_prevalence_ci_mc(n_samples=400, seed=5))
    one = tree._group_prevalence_ci_mc(n_samples=1)
    assert np.array_equal(one[:, :, 1], one[:, :, 2]) and (one[:, :, 3] == 0).all()
    # A group of one thread has no standard error: [prevalence, NaN, NaN, NaN], and it takes no draws.
    docs, parents, groups = data
    lone = ["solo" if i < 5 else g for i, g in enumerate(groups)]
    m = quiet_fit(data=(docs, parents, lone))
    se = m.prevalence_se
    out = m._group_prevalence_ci_mc(n_samples=300, seed=5)
    solo = m.group_labels().index("solo")
    assert np.isnan(se[solo]).all() and np.isnan(out[solo, :, 1:]).all()
    assert np.array_equal(out[solo, :, 0], m.group_prevalence[solo])
    rest = [g for g in range(3) if g != solo]
    assert np.isfinite(out[rest]).all()


def test_group_prevalence_quantiles_interpolate(tree):
    # ci = 0.5 with n = 5: positions 1 and 3 exactly; with n = 6, 1.25 and 3.75 interpolated.
    for n in (5, 6):
        out = tree._group_prevalence_ci_mc(ci=0.5, n_samples=n, seed=9)
        wide = tree._group_prevalence_ci_mc(ci=0.999999, n_samples=n, seed=9)
        lo, hi = wide[:, :, 1], wide[:, :, 2]  # the smallest and largest draws (almost)
        assert (out[:, :, 1] >= lo - 1e-12).all() and (out[:, :, 2] <= hi + 1e-12).all()


# ---- content-level readouts


def test_content_readout_errors(tree, content_model):
    m = ThreadTM(3)
    for read in (lambda: m.content_top_words(0), lambda: m.content_word_contrast(0, 0, 1), lambda: m.content_kappa,
                 lambda: m.topic_word_by_group, lambda: m.topic_word_marginal, lambda: m.doc_topic_var_full):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            read()
    with pytest.raises(ValueError, match="^no content covariate was fit; pass content= to fit for per-level words$"):
        tree.content_top_words(9)
    with pytest.raises(ValueError, match="^no content covariate was fit; pass content= to fit for the level contrast$"):
        tree.content_word_contrast(9, "p", "q")
    assert tree.content_kappa is None and tree.topic_word_by_group is None and tree.topic_word_marginal is None
    for call in (lambda: content_model.content_top_words(3), lambda: content_model.content_word_contrast(3, 0, 1)):
        with pytest.raises(ValueError, match=r"^topic 3 out of range 0\.\.3$"):
            call()
    with pytest.raises(TypeError, match="topic"):
        content_model.content_top_words(0.5)
    with pytest.raises(OverflowError):
        content_model.content_top_words(-1)
    with pytest.raises(ValueError, match="content level"):
        content_model.content_word_contrast(0, "x", "zz")
    with pytest.raises(ValueError, match="content level"):
        content_model.content_word_contrast(0, 2, 0)


def test_content_readouts(content_model):
    m = content_model
    v = len(m.vocabulary)
    words = m.content_top_words(1, n=4)
    assert list(words) == ["x", "y"] and all(len(w) == 4 for w in words.values())
    by_group = m.topic_word_by_group
    assert by_group.shape == (3, 2, v)
    assert words["y"] == [m.vocabulary[i] for i in np.argsort(-by_group[1, 1], kind="stable")[:4]]
    assert all(len(w) == v for w in m.content_top_words(0, n=v + 5).values())
    assert all(w == [] for w in m.content_top_words(0, n=0).values())
    assert np.allclose(by_group.mean(1), m.topic_word_marginal)
    same = m.content_word_contrast(2, "x", 0, n=5)
    assert same == [(w, 0.0) for w in m.vocabulary[:5]]
    contrast = m.content_word_contrast(2, "x", "y", n=v)
    ratios = np.log(by_group[2, 0] / by_group[2, 1])
    assert [r for _, r in contrast] == pytest.approx(sorted(ratios, reverse=True))
    kappa = m.content_kappa
    assert list(kappa) == ["m", "kappa_topic", "kappa_cov", "kappa_interaction"]
    assert [kappa[k].shape for k in kappa] == [(v,), (3, v), (2, v), (3, 2, v)]


def test_doc_topic_var_full(data):
    docs, parents, groups = data
    docs = [list(d) for d in docs]
    docs[3] = ["rare"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = ThreadTM(3, em_iters=3).fit(docs, parents, groups, min_count=2)
    full = m.doc_topic_var_full
    assert len(full) == len(docs) and full[3].shape == (0, 0)
    assert full[0].shape == (2, 2) and np.allclose(np.diag(full[0]), m.doc_topic_var[0])


# ---- persistence


def test_persistence_errors(data):
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        ThreadTM(3).persistence()
    no_tree = quiet_fit(data=data, parents=None, em_iters=3)
    with pytest.raises(ValueError, match="^persistence needs a reply tree; this model was fit with parents=None$"):
        no_tree.persistence()
    with pytest.raises(TypeError, match="bootstrap"):
        no_tree.persistence(bootstrap="x")
    docs, parents, groups = data
    one_thread = [-1] + [0] * 4 + [-1] * (len(docs) - 5)
    m = quiet_fit(data=(docs, one_thread, groups), em_iters=3)
    with pytest.raises(ValueError, match="^not enough reply edges across threads to estimate persistence$"):
        m.persistence()


def test_persistence_recovers_planted_strength():
    data = forest(threads=60, size=6, num_topics=3, per=8, length=60, persistence=0.8, seed=4)
    m = quiet_fit(data=data, em_iters=30)
    out = m.persistence(bootstrap=200)
    assert list(out) == ["observed_persistence", "observed_ci", "reliability", "structural_kappa",
                         "structural_kappa_ci"]
    lo, hi = out["observed_ci"]
    assert 0.5 < out["observed_persistence"] < 1.0 and lo < out["observed_persistence"] < hi
    assert 0.5 < out["reliability"] <= 1.0
    assert -0.1 < out["structural_kappa"] < 0.45
    again = m.persistence(bootstrap=200)
    assert again == out
    one = m.persistence(bootstrap=0)
    assert one["observed_persistence"] == out["observed_persistence"]
    assert all(math.isnan(x) for x in one["observed_ci"] + one["structural_kappa_ci"])


# ---- kappa_ci


def test_kappa_ci(tree, data):
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        ThreadTM(3).kappa_ci
    lo, hi = tree.kappa_ci
    assert lo <= tree.kappa <= hi and 0.0 < lo < hi < 1.0
    assert tree.kappa_ci == (lo, hi)
    for m in (quiet_fit(data=data, parents=None, em_iters=3), quiet_fit(data=data, coupling="blend")):
        assert all(math.isnan(x) for x in m.kappa_ci)


def copies():
    """Replies that repeat their root word for word: the persistence sits at the fit's cap."""
    docs, parents, groups = forest(threads=40, size=1, num_topics=3, per=8, length=40, seed=6)
    out_docs, out_parents = [], []
    for d in docs:
        root = len(out_docs)
        out_docs.append(d)
        out_parents.append(-1)
        for i in range(4):
            out_docs.append(list(d))
            out_parents.append(root + i)
    return out_docs, out_parents


def test_kappa_ci_collapse_warns_and_returns_lower_nan():
    docs, parents = copies()
    m = quiet_fit(data=(docs, parents), em_iters=25)
    assert m.kappa <= 0.0015
    with pytest.warns(UserWarning, match=r"^kappa_ci collapsed to a zero-width interval at the persistence floor "
                                         r"\(kappa is pegged at the reversion clamp\)"):
        lo, hi = m.kappa_ci
    assert lo == pytest.approx(m.kappa) and math.isnan(hi)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="kappa_ci collapsed"):
            m.kappa_ci


def test_kappa_ci_without_any_likelihood_is_nan(tree, tmp_path):
    path = tmp_path / "m.morvel"
    tree.save(str(path))
    data = path.read_bytes()
    first = struct.pack("<d", tree.doc_eta[0, 0])
    assert data.count(first) == 1
    bad = tmp_path / "nan.morvel"
    bad.write_bytes(data.replace(first, struct.pack("<d", math.nan)))
    m = ThreadTM.load(str(bad))
    assert math.isfinite(m.kappa)
    assert all(math.isnan(x) for x in m.kappa_ci)


# ---- the same bits for any pool size


def test_analyses_same_bits_on_1_and_4_cpus(outputs_on_1_and_4_cpus):
    script = (
        "import hashlib, warnings, _morvel, numpy as np\n"
        "import sys; sys.path.insert(0, %r)\n"
        "from synth import planted_forest\n"
        "_morvel.set_experimental(True)\n"
        "warnings.simplefilter('ignore')\n"
        "docs, parents, groups = planted_forest(threads=20, size=5, num_topics=3, per=8, length=30, seed=2)\n"
        "docs = [[f'w{i}' for i in d] for d in docs]\n"
        "m = _morvel.ThreadTM(3, em_iters=18).fit(docs, parents, groups)\n"
        "h = hashlib.sha256()\n"
        "h.update(m.transform(docs, parents, groups).tobytes())\n"
        "h.update(m.posterior_doc_topic(n_samples=20).tobytes())\n"
        "h.update(m._group_prevalence_ci_mc(n_samples=100).tobytes())\n"
        "h.update(repr(m.persistence(bootstrap=50)).encode())\n"
        "h.update(np.array(m.kappa_ci).tobytes())\n"
        "print(h.hexdigest())\n"
    ) % os.path.dirname(__file__)
    assert len(outputs_on_1_and_4_cpus(script)) == 1
