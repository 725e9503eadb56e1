import collections
import struct
import warnings

import numpy as np
import pytest

import _morvel
from _morvel import HLDA, Corpus
from synth import disjoint_corpus
from ctrl_c import ctrl_c_during

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["a", "a", "e", "f", "g"], ["g", "f", "e"], ["c", "d", "b", "b"],
        ["e", "g", "a"], ["d", "d", "c"]]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
BAD_FILE = "^not a valid morvel model file: "


def fitted(iters=20, progress=False, **kw):
    kw.setdefault("seed", 5)
    return HLDA(**kw).fit(DOCS, iters=iters, progress=progress)


def deprecations(record):
    return [str(w.message) for w in record if issubclass(w.category, DeprecationWarning)]


def expect_tree(m, depth):
    """The invariants of every fitted tree."""
    K = m.num_nodes
    parents, levels = m.node_parents, m.node_levels
    assert len(parents) == len(levels) == K == m.topic_word.shape[0] == len(m.topic_names)
    assert parents.count(-1) == 1 and parents[0] == -1 and levels[0] == 0
    for k in range(1, K):
        assert 0 <= parents[k] < K and levels[k] == levels[parents[k]] + 1 < depth
    assert np.allclose(m.topic_word.sum(axis=1), 1)
    for path in m.doc_paths:
        assert len(path) == depth and path[0] == 0
        assert all(parents[path[l]] == path[l - 1] for l in range(1, depth))
    assert m.leaves == sorted(set(range(K)) - set(parents))


# ---- construction


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        # conversions first, in signature order
        (dict(depth="3", gamma=0.0), TypeError, "argument 'depth': "),
        (dict(depth=1.5), TypeError, "argument 'depth': "),
        (dict(depth=0, gamma="x"), ValueError, "depth must be >= 1, got 0"),
        (dict(depth=-4), ValueError, "depth must be >= 1, got -4"),
        (dict(depth=1, gamma="x"), TypeError, "argument 'gamma': "),
        (dict(depth=1, level_prior=1), TypeError, "argument 'level_prior': "),
        (dict(depth=1, gem_scale=None), TypeError, "argument 'gem_scale': "),
        (dict(depth=1, seed=-1), OverflowError, ""),
        (dict(depth=1, eta="x"), TypeError, "argument 'eta': "),
        # then the checks in order
        (dict(depth=1, gamma=0.0, alpha="x"), ValueError, "depth must be >= 2"),
        (dict(gamma=0.0, level_prior="x"), ValueError, "gamma, beta must be > 0"),
        (dict(beta=float("nan")), ValueError, "gamma, beta must be > 0"),
        (dict(gamma=float("inf")), ValueError, "gamma, beta must be > 0"),
        (dict(level_prior="pam", alpha="x"), ValueError, 'level_prior must be "dirichlet" or "gem"'),
        (dict(alpha=[1.0, 0.5], gem_mean=2.0), ValueError, "alpha as a list must have length depth=3 (got 2)"),
        (dict(depth=2, alpha=()), ValueError, "alpha as a list must have length depth=2 (got 0)"),
        (dict(alpha="x"), ValueError, "alpha must be a float or a list of floats"),
        (dict(alpha="2"), ValueError, "alpha must be a float or a list of floats"),
        (dict(alpha=[1.0, "a", 2.0]), ValueError, "alpha must be a float or a list of floats"),
        (dict(alpha={"a": 1}), ValueError, "alpha must be a float or a list of floats"),
        (dict(alpha=[1, 1, -1], level_prior="gem"), ValueError, "every alpha must be finite and > 0"),
        (dict(alpha=float("nan")), ValueError, "every alpha must be finite and > 0"),
        (dict(alpha=0, gem_mean=1.0), ValueError, "every alpha must be finite and > 0"),
        (dict(gem_mean=1.0, gem_scale=0.0), ValueError, "gem_mean must be strictly between 0 and 1"),
        (dict(gem_mean=0.0), ValueError, "gem_mean must be strictly between 0 and 1"),
        (dict(gem_scale=float("inf")), ValueError, "gem_scale must be finite and > 0"),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        HLDA(**kwargs)
    assert str(e.value).startswith(message)


def test_positional_arguments_refused():
    with pytest.raises(TypeError):
        HLDA(3)


@pytest.mark.parametrize(
    "kwargs, alpha",
    [
        (dict(), [0.1, 0.1, 0.1]),
        (dict(alpha=2), [2.0, 2.0, 2.0]),
        (dict(alpha=None, depth=2), [0.1, 0.1]),
        (dict(alpha=(1, 0.5, 0.25)), [1.0, 0.5, 0.25]),
        (dict(alpha=np.array([3.0, 2.0, 1.0])), [3.0, 2.0, 1.0]),
        (dict(alpha=np.float32(0.5), depth=4), [0.5] * 4),
    ],
)
def test_alpha_forms(kwargs, alpha):
    assert HLDA(**kwargs).settings["alpha"] == alpha


@pytest.mark.parametrize("kwargs, beta", [(dict(eta=0.5), 0.5), (dict(beta=0.2, eta=0.5), 0.2)])
def test_eta_alias(kwargs, beta):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        m = HLDA(**kwargs)
    assert deprecations(w) == ["HLDA(eta=) is deprecated; use beta= instead"]
    assert m.settings["beta"] == beta and m.settings["eta"] is None
    with pytest.warns(DeprecationWarning):
        aliased = HLDA(**kwargs).fit(DOCS, iters=5)
    assert np.array_equal(aliased.topic_word, HLDA(beta=beta).fit(DOCS, iters=5).topic_word)


def test_eta_warning_comes_before_the_checks():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=r"^HLDA\(eta=\) is deprecated"):
            HLDA(eta=0.5, depth=1)
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match="^gamma, beta must be > 0$"):
        HLDA(eta=0.0)


def test_settings_and_repr():
    m = HLDA(depth=4, gamma=2, beta=0.5, alpha=[1, 2, 3, 4], level_prior="GEM", gem_mean=0.25, gem_scale=7,
             seed=9)
    assert m.settings == dict(depth=4, gamma=2.0, beta=0.5, alpha=[1.0, 2.0, 3.0, 4.0], level_prior="gem",
                              gem_mean=0.25, gem_scale=7.0, seed=9, eta=None)
    assert list(m.settings) == ["depth", "gamma", "beta", "alpha", "level_prior", "gem_mean", "gem_scale", "seed",
                                "eta"]
    assert m.seed == 9
    assert repr(m) == "HLDA(depth=4, fitted=false)"
    f = fitted()
    assert repr(f) == f"HLDA(depth=3, num_nodes={f.num_nodes}, fitted=true)"


# ---- before a fit


def test_unfitted_object():
    m = HLDA()
    for name in ["num_nodes", "topic_word", "node_levels", "node_parents", "doc_paths", "leaves", "vocabulary",
                 "topic_names", "fit_history", "converged", "early_stopped"]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    # arguments are converted before the fitted check
    with pytest.raises(OverflowError):
        m.top_words(-1)
    with pytest.raises(TypeError, match="argument 'weights'"):
        m.top_words(0, weights=1)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.top_words(0)
    m.topic_names = []
    with pytest.raises(ValueError, match=r"^topic_names must have length 0 \(num_nodes, got 1\)$"):
        m.topic_names = ["x"]


# ---- fit


def test_fit_results():
    m = HLDA(seed=5)
    assert m.fit(DOCS, iters=30, progress=False) is m
    expect_tree(m, 3)
    assert m.topic_word.shape == (m.num_nodes, 7)
    assert m.vocabulary == ["a", "b", "c", "d", "e", "f", "g"]
    assert len(m.doc_paths) == len(DOCS)
    assert m.topic_names == [f"topic_{k}" for k in range(m.num_nodes)]
    assert (m.converged, m.early_stopped, m.fit_history) == (False, False, [])
    assert all(type(x) is int for x in m.node_levels + m.node_parents + m.leaves + m.doc_paths[0])
    m.topic_word[0, 0] = -1.0  # a fresh copy
    assert m.topic_word[0, 0] > 0


@pytest.mark.parametrize("kwargs", [dict(depth=2), dict(depth=5, gamma=3.0), dict(level_prior="gem", gem_scale=1.0),
                                    dict(gamma=20.0, beta=1.0)])
def test_tree_invariants(kwargs):
    m = HLDA(seed=1, **kwargs).fit(disjoint_corpus(docs=60), iters=15)
    expect_tree(m, kwargs.get("depth", 3))


def test_zero_iterations_give_the_random_start():
    m = fitted(iters=0)
    expect_tree(m, 3)
    assert (m.converged, m.fit_history) == (False, [])
    assert m.doc_paths != fitted(iters=3).doc_paths or m.node_parents != fitted(iters=3).node_parents


def planted(seed, groups=3, per=8, docs_per=20, length=40):
    """Documents that take half their tokens from a shared root vocabulary and half from their
    group's own one, shuffled."""
    rng = np.random.default_rng(seed)
    docs, labels = [], []
    for g in range(groups):
        for _ in range(docs_per):
            docs.append([f"r{rng.integers(per)}" if rng.random() < 0.5 else f"c{g}_{rng.integers(per)}"
                         for _ in range(length)])
            labels.append(g)
    order = rng.permutation(len(docs))
    return [docs[i] for i in order], [labels[i] for i in order]


@pytest.mark.parametrize("level_prior", ["dirichlet", "gem"])
def test_recovers_a_planted_tree(level_prior):
    # The root's top words are root words; each group's documents share one leaf, a leaf of its
    # own, whose top words are the group's. A rate over seeds, not a single run.
    hits = 0
    for seed in range(10):
        docs, labels = planted(seed)
        m = HLDA(depth=2, alpha=5.0, gamma=1.0, level_prior=level_prior, gem_scale=10, seed=seed)
        m.fit(docs, iters=150)
        ok = all(w.startswith("r") for w in m.top_words(0, 4))
        leaf_of = collections.defaultdict(set)
        for path, g in zip(m.doc_paths, labels):
            leaf_of[g].add(path[-1])
        ok &= all(len(leaves) == 1 for leaves in leaf_of.values())
        ok &= len({min(leaves) for leaves in leaf_of.values()}) == 3
        ok &= all(w.startswith(f"c{g}_") for g, leaves in leaf_of.items() for w in m.top_words(min(leaves), 4))
        hits += ok
    assert hits >= 8


def test_same_result_for_any_pool():
    corpus = disjoint_corpus(num_topics=6, per=30, docs=150, length=80, seed=2)
    runs = [HLDA(gamma=4.0, seed=3).fit(corpus, iters=4, num_threads=n) for n in (1, 2, 8)]
    for other in runs[1:]:
        assert other.doc_paths == runs[0].doc_paths
        assert other.node_parents == runs[0].node_parents and other.node_levels == runs[0].node_levels
        assert np.array_equal(other.topic_word, runs[0].topic_word)


def test_pool_that_cannot_be_built():
    m = fitted()
    before = m.doc_paths
    with pytest.raises(_morvel.PanicException, match="thread pool failed to build"):
        m.fit(DOCS, iters=1, num_threads=2**31)
    assert m.doc_paths == before


@pytest.mark.parametrize(
    "data, kwargs, exc, message",
    [
        ("text", {}, ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        (3, {}, ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        ([], {}, ValueError, "^corpus has no words"),
        (DOCS, dict(iters=-1), OverflowError, None),
        (DOCS, dict(num_threads="2"), TypeError, "argument 'num_threads'"),
        (DOCS, dict(progress=1), TypeError, "^progress must be callable, a bool, or None, got int$"),
    ],
)
def test_fit_errors_leave_the_model_unchanged(data, kwargs, exc, message):
    m = fitted()
    before = (m.doc_paths, m.topic_word)
    with pytest.raises(exc, match=message):
        m.fit(data, **kwargs)
    assert m.doc_paths == before[0] and np.array_equal(m.topic_word, before[1])


def test_corpus_without_documents(tmp_path):
    path = tmp_path / "empty.crp"
    path.write_bytes(b"CRP2" + struct.pack("<II", 1, 0) + struct.pack("<H", 1) + b"a" + struct.pack("<II", 0, 0))
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        HLDA().fit(Corpus.load(str(path)))


def test_corpus_argument_equals_token_lists():
    a = HLDA(seed=2).fit(Corpus.from_documents(DOCS), iters=10)
    b = HLDA(seed=2).fit(DOCS, iters=10)
    assert a.doc_paths == b.doc_paths and np.array_equal(a.topic_word, b.topic_word)


# ---- progress and interruption


def test_progress_after_every_sweep():
    calls = []
    fitted(iters=4, progress=lambda *a: calls.append(a))
    assert calls == [(1, 4, {}), (2, 4, {}), (3, 4, {}), (4, 4, {})]

    def failing(*_):
        raise ValueError("ignored")

    assert fitted(iters=4, progress=failing).doc_paths == fitted(iters=4).doc_paths
    calls.clear()
    fitted(iters=0, progress=lambda *a: calls.append(a))
    assert calls == []


@pytest.mark.parametrize("num_threads", [1, 4])
def test_interrupt_from_the_callback(num_threads):
    m = fitted()
    before = m.doc_paths
    calls = []

    def stop(i, total, payload):
        calls.append(i)
        if i == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(disjoint_corpus(docs=30), iters=10, num_threads=num_threads, progress=stop)
    assert calls == [1, 2, 3]
    assert m.doc_paths == before and m.vocabulary == fitted().vocabulary


@pytest.mark.parametrize("num_threads", [1, 2])
def test_ctrl_c_without_a_callback(num_threads):
    m = fitted()
    before = m.doc_paths
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
        m.fit(DOCS, iters=10**8, num_threads=num_threads, progress=False)
    assert m.doc_paths == before


# ---- results


def test_top_words():
    m = fitted()
    K, V = m.num_nodes, 7
    with pytest.raises(ValueError, match="^node out of range$"):
        m.top_words(K)
    assert m.top_words(0, n=0) == []
    words = m.top_words(0, n=100)
    assert sorted(words) == sorted(m.vocabulary) and len(words) == V
    pairs = m.top_words(K - 1, 3, weights=True)
    row = m.topic_word[K - 1]
    order = sorted(range(V), key=lambda w: (-row[w], w))[:3]
    assert pairs == [(m.vocabulary[w], row[w]) for w in order]
    assert m.top_words(K - 1, 3) == [w for w, _ in pairs]


def test_topic_names_setter():
    m = fitted()
    K = m.num_nodes
    m.topic_names = [f"n{k}" for k in range(K)]
    assert m.topic_names[-1] == f"n{K - 1}"
    with pytest.raises(ValueError, match=rf"^topic_names must have length {K} \(num_nodes, got 1\)$"):
        m.topic_names = ["x"]
    with pytest.raises(TypeError):
        m.topic_names = "abc"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    m.fit(DOCS, iters=2)
    assert m.topic_names == [f"topic_{k}" for k in range(m.num_nodes)]


# ---- save and load

HEADER = 8


def tail(alpha=(0.1, 0.1, 0.1), level_prior="dirichlet", gem_mean=0.5, gem_scale=100.0):
    """The record's last four fields: alpha, then the three options."""
    out = struct.pack("<Q", len(alpha)) + b"".join(struct.pack("<d", a) for a in alpha)
    out += b"\x00" if level_prior is None else b"\x01" + struct.pack("<Q", len(level_prior)) + level_prior.encode()
    for v in (gem_mean, gem_scale):
        out += b"\x00" if v is None else b"\x01" + struct.pack("<d", v)
    return out


GETTERS = ["num_nodes", "node_levels", "node_parents", "doc_paths", "leaves", "vocabulary", "topic_names",
           "fit_history", "converged", "settings", "seed"]


def test_save_load_round_trip(tmp_path):
    m = fitted(level_prior="gem", gem_mean=0.3, alpha=[1, 2, 3])
    m.topic_names = [f"t{k}" for k in range(m.num_nodes)]
    path = tmp_path / "m.bin"
    m.save(str(path))
    raw = path.read_bytes()
    assert raw[:8] == b"MORVEL\x01\x15"
    assert raw.endswith(tail((1.0, 2.0, 3.0), "gem", 0.3, 100.0))
    back = HLDA.load(str(path))
    assert repr(back) == repr(m)
    assert np.array_equal(back.topic_word, m.topic_word)
    for name in GETTERS:
        assert getattr(back, name) == getattr(m, name), name
    assert back.top_words(1, 5, weights=True) == m.top_words(1, 5, weights=True)
    back.save(str(tmp_path / "again.bin"))
    assert (tmp_path / "again.bin").read_bytes() == raw
    # a loaded model fits again from its settings
    again = back.fit(DOCS, iters=20, progress=False)
    assert again.doc_paths == fitted(level_prior="gem", gem_mean=0.3, alpha=[1, 2, 3]).doc_paths


def test_load_fill_ins(tmp_path):
    m = fitted()
    path = tmp_path / "m.bin"
    m.save(str(path))
    raw = path.read_bytes()
    body = raw[: -len(tail())]
    names = 8 + sum(8 + len(n) for n in m.topic_names)
    bare = body[:-names] + struct.pack("<Q", 0)
    alpha_scalar = struct.pack("<d", 0.25)
    bare = bare[:HEADER + 24] + alpha_scalar + bare[HEADER + 32:]
    (tmp_path / "bare.bin").write_bytes(bare + tail((), None, None, None))
    back = HLDA.load(str(tmp_path / "bare.bin"))
    assert back.settings["alpha"] == [0.25, 0.25, 0.25]
    assert (back.settings["level_prior"], back.settings["gem_mean"], back.settings["gem_scale"]) == (
        "dirichlet", 0.5, 100.0)
    assert back.topic_names == [f"topic_{k}" for k in range(m.num_nodes)]
    assert back.doc_paths == m.doc_paths


def test_save_load_errors(tmp_path):
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        HLDA().save(str(tmp_path / "none.bin"))
    with pytest.raises(OSError):
        HLDA.load(str(tmp_path / "missing.bin"))
    m = fitted()
    path = tmp_path / "m.bin"
    m.save(str(path))
    raw = path.read_bytes()
    (tmp_path / "lda.bin").write_bytes(raw[:7] + b"\x01" + raw[8:])
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as HLDA$"):
        HLDA.load(str(tmp_path / "lda.bin"))
    body = raw[: -len(tail())]

    def depth(d):
        return body[:HEADER] + struct.pack("<Q", d) + body[HEADER + 8:]

    cases = {
        "truncated": raw[:-3],
        "depth 1": depth(1) + tail(),
        "depth disagreeing with the paths": depth(4) + tail((0.1,) * 4),
        "depth disagreeing with alpha": depth(4) + tail(),
        "level prior not lowercase": body + tail(level_prior="GEM"),
        "gem_mean out of range": body + tail(gem_mean=1.0),
        "node count off by one": body[:HEADER + 41] + struct.pack("<Q", m.num_nodes + 1) + body[HEADER + 49:] + tail(),
    }
    for what, data in cases.items():
        p = tmp_path / "bad.bin"
        p.write_bytes(data)
        with pytest.raises(ValueError, match=BAD_FILE):
            HLDA.load(str(p))


def test_a_file_whose_settings_the_constructor_refuses_is_refused(tmp_path):
    path = tmp_path / "m.morvel"
    fitted().save(str(path))
    data = path.read_bytes()
    (tmp_path / "bad").write_bytes(data[:16] + struct.pack("<d", 0.0) + data[24:])  # gamma
    with pytest.raises(ValueError, match=r"^not a valid morvel model file: gamma, beta must be > 0"):
        HLDA.load(str(tmp_path / "bad"))
