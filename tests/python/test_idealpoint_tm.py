"""IdealPointTM: the experimental gate, construction, both representations of fit with its failure
order, the getters and methods, planted recovery, pool-size determinism and the two save records."""

import math
import os
import re
import struct

import numpy as np
import pytest

import _morvel
from _morvel import Corpus
from ctrl_c import ctrl_c_during
from patch_settings import save_with_setting
from records import Walk
from synth import TINY_DOCS

GATE = "IdealPointTM is experimental and unvalidated"
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
INVALID = "^not a valid morvel model file: "
REPS = ["counts", "word2vec"]

DOCS = TINY_DOCS
GROUP = ["b", "a", "b", "c", "a", "c"]
VOCAB = ["apple", "banana", "cherry", "date", "egg", "fig", "grape"]
EMB = [[math.cos(i), math.sin(i), 0.1 * i] for i in range(len(VOCAB))]


@pytest.fixture(autouse=True)
def experimental():
    before = _morvel.experimental_is_enabled()
    _morvel.set_experimental(True)
    yield
    _morvel.set_experimental(before)


def IdealPointTM(*a, **kw):
    return _morvel.IdealPointTM(*a, **kw)


def fit(rep, k=2, docs=DOCS, group=GROUP, iters=3, **kw):
    m = IdealPointTM(k, seed=5, **kw)
    if rep == "word2vec":
        return m.fit(docs, word_embeddings=EMB, vocabulary=VOCAB, group=group, iters=iters)
    return m.fit(docs, group=group, iters=iters)


def softmax(z):
    e = np.exp(z - z.max())
    return e / e.sum()


def planted(seed, rep="counts", authors=12, per=4, length=80, V=40, K=2, E=6):
    """Documents drawn from the model itself: K topics whose word logits move with the author's
    position on one axis, logistic-normal topic shares per document. Returns the documents, their
    author labels (sorting as the authors' order), the true positions and, for word2vec, the
    vocabulary and embeddings."""
    rng = np.random.default_rng(seed)
    x = np.linspace(-1.5, 1.5, authors)
    if rep == "counts":
        base, slope = rng.normal(0, 1, (K, V)), rng.normal(0, 1.5, (K, V))
        rho = None
    else:
        rho = rng.normal(0, 1, (V, E))
        base, slope = rng.normal(0, 0.7, (K, E)) @ rho.T, rng.normal(0, 0.7, (K, E)) @ rho.T
    vocab = [f"w{v:02d}" for v in range(V)]
    docs, group = [], []
    for a in range(authors):
        beta = np.array([softmax(base[k] + x[a] * slope[k]) for k in range(K)])
        for _ in range(per):
            theta = softmax(np.append(rng.normal(0, 1, K - 1), 0.0))
            z = rng.choice(K, size=length, p=theta)
            docs.append([vocab[rng.choice(V, p=beta[k])] for k in z])
            group.append(f"a{a:02d}")
    return docs, group, x, vocab, rho


# ---- gate and construction


def test_gate_order(tmp_path):
    _morvel.set_experimental(False)
    with pytest.raises(ValueError, match=r"^num_topics must be >= 1, got 0$"):
        IdealPointTM(0)
    with pytest.raises(ValueError, match=r"^num_topics must be >= 1, got -3$"):
        IdealPointTM(-3, num_dims=0)
    with pytest.raises(OverflowError):  # every argument converts before the gate
        IdealPointTM(2, seed=-1)
    for args, kwargs in [((1,), {}), ((2,), {"num_dims": 0}), ((2,), {"convergence_tol": -1.0})]:
        with pytest.raises(RuntimeError, match=re.escape(GATE)):
            IdealPointTM(*args, **kwargs)
    with pytest.raises(RuntimeError, match=re.escape(GATE)):
        _morvel.IdealPointTM.load(str(tmp_path / "missing.bin"))


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((1,), {}, ValueError, "num_topics must be >= 2"),
        ((2,), {"num_dims": 0, "prior_variance": 0.0}, ValueError, "num_dims must be >= 1"),
        ((2,), {"prior_variance": 0.0}, ValueError,
         "prior_variance, w_prior_variance and x_prior_variance must be > 0"),
        ((2,), {"w_prior_variance": math.inf}, ValueError, "prior_variance, w_prior_variance and x_prior_variance"),
        ((2,), {"x_prior_variance": math.nan, "sigma_shrink": 2.0}, ValueError, "prior_variance, w_prior_variance"),
        ((2,), {"sigma_shrink": 1.0, "convergence_tol": -1.0}, ValueError,
         r"sigma_shrink must be in \[0, 1\) \(got 1\)"),
        ((2,), {"sigma_shrink": math.nan}, ValueError, r"sigma_shrink must be in \[0, 1\) \(got NaN\)"),
        ((2,), {"sigma_shrink": -0.25}, ValueError, r"\(got -0.25\)"),
        ((2,), {"convergence_tol": -1.0}, ValueError, r"convergence_tol must be finite and >= 0 \(got -1\)"),
        ((2,), {"convergence_tol": math.inf}, ValueError, r"convergence_tol must be finite and >= 0 \(got inf\)"),
        (("3",), {}, TypeError, "argument 'num_topics'"),
        ((2,), {"num_dims": -1}, OverflowError, None),
        ((2,), {"w_prior_variance": "x"}, TypeError, "argument 'w_prior_variance'"),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        IdealPointTM(*args, **kwargs)


def test_constructor_accepts_edges_and_reports_settings():
    m = IdealPointTM(3, num_dims=2, sigma_shrink=-0.0, prior_variance=5e-324, convergence_tol=0, min_count=0,
                     max_inner=4, seed=9)
    assert m.settings == {"num_topics": 3, "num_dims": 2, "convergence_tol": 0.0, "sigma_shrink": 0.0,
                          "prior_variance": 5e-324, "w_prior_variance": 10.0, "x_prior_variance": 1.0,
                          "max_inner": 4, "min_count": 1, "seed": 9}
    assert list(m.settings) == ["num_topics", "num_dims", "convergence_tol", "sigma_shrink", "prior_variance",
                                "w_prior_variance", "x_prior_variance", "max_inner", "min_count", "seed"]
    assert [type(v) for v in m.settings.values()] == [int, int, float, float, float, float, float, int, int, int]
    assert (m.num_topics, m.num_dims, m.seed) == (3, 2, 9)
    assert str(inspect_signature()) == (
        "(num_topics, *, num_dims=1, convergence_tol=0.0001, sigma_shrink=0.0, prior_variance=1000000.0, "
        "w_prior_variance=10.0, x_prior_variance=1.0, max_inner=15, min_count=1, seed=13)")


def inspect_signature():
    import inspect

    return inspect.signature(_morvel.IdealPointTM)


RESULTS = ["num_authors", "topic_word", "doc_topic", "author_positions", "position_se", "author_names",
           "topic_discrimination", "loadings", "fit_history", "converged", "early_stopped", "bound", "iters_run",
           "topic_names", "vocabulary", "doc_names", lambda m: m.position_shift(0), lambda m: m.top_words(),
           lambda m: m.coherence()]


def read(m, r):
    return r(m) if callable(r) else getattr(m, r)


def test_unfitted_object():
    m = IdealPointTM(5)
    assert m.representation is None
    assert repr(m) == "IdealPointTM(num_topics=5, num_dims=1, representation=unset, fitted=false)"
    for r in RESULTS:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            read(m, r)
    m.topic_names = [f"t{i}" for i in range(5)]  # settable before a fit, still not readable
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    with pytest.raises(ValueError, match=r"^topic_names must have length 5 \(got 2\)$"):
        m.topic_names = ["a", "b"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "abcde"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names


# ---- fit: failures in order


@pytest.mark.parametrize(
    "data, kwargs, exc, message",
    [
        # The representation is chosen before the data is looked at.
        (3, {"vocabulary": VOCAB}, ValueError, r"^vocabulary is only used with word_embeddings; omit both for the "
         r"count representation \(the vocabulary is built from the corpus by min_count\)$"),
        (3, {"word_embeddings": EMB}, ValueError, r"^word_embeddings requires the aligned vocabulary= argument$"),
        ("some text", {}, ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        ([["a"], 3], {}, ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        ([], {"group": [1]}, TypeError, "argument 'group'"),  # conversions come first
        ([], {}, ValueError, "^data contains no documents$"),
        (DOCS, {"group": ["a"], "anchors": {"zz": 1.0}}, ValueError, r"^group must have length num_docs \(6\), got 1$"),
        (DOCS, {"group": GROUP, "anchors": {"z\"z": 1.0}}, ValueError,
         r'^anchor label "z\\"z" is not an author label$'),
        (DOCS, {"anchors": {"doc_9": 1.0}}, ValueError, r'^anchor label "doc_9" is not an author label$'),
        (DOCS, {"k": 8}, ValueError, "^vocabulary must have at least num_topics words after min_count pruning$"),
        (DOCS, {"min_count": 9}, ValueError, "after min_count pruning$"),
        (DOCS, {"word_embeddings": "abc", "vocabulary": VOCAB}, ValueError, None),
        (DOCS, {"word_embeddings": EMB[:2], "vocabulary": VOCAB}, ValueError,
         r"^word_embeddings has 2 rows but vocabulary has 7 words$"),
        (DOCS, {"word_embeddings": [[0.0, 1.0], [math.nan, 0.0], [0.0, 1.0]], "vocabulary": VOCAB[:3]}, ValueError,
         r"^word_embeddings contains non-finite values \(NaN or inf\) at row 1, col 0$"),
        (DOCS, {"word_embeddings": [[0.0, 1.0], [1.0], [0.0, 1.0]], "vocabulary": VOCAB[:3]}, ValueError,
         "^word_embeddings rows must all have the same length$"),
        (DOCS, {"word_embeddings": [[0.0, 1.0]], "vocabulary": VOCAB[:1]}, ValueError,
         "^vocabulary must have at least num_topics words$"),
        (DOCS, {"word_embeddings": [[0.0], [1.0]], "vocabulary": ["x", "y"]}, ValueError,
         "^no in-vocabulary tokens in the documents$"),
        (DOCS, {"vocabulary": "abc", "group": 3}, TypeError, "argument 'vocabulary'"),
        (DOCS, {"anchors": [("a", 1.0)], "iters": -1}, TypeError, "argument 'anchors'"),
        (DOCS, {"iters": -1, "convergence_tol": "x"}, OverflowError, None),
        (DOCS, {"convergence_tol": "x"}, TypeError, "argument 'convergence_tol'"),
    ],
)
def test_fit_failures_leave_the_object_as_it_was(data, kwargs, exc, message):
    kwargs = dict(kwargs)
    m = IdealPointTM(kwargs.pop("k", 2), min_count=kwargs.pop("min_count", 1), seed=5)
    # A previous fit in the other representation, with enough words for every K here.
    vocab = VOCAB + ["spare"]
    m.fit(DOCS, word_embeddings=[[math.cos(i), math.sin(i)] for i in range(8)], vocabulary=vocab, iters=2)
    before = (m.topic_word, m.author_names, m.representation, m.fit_history)
    with pytest.raises(exc, match=message):
        m.fit(data, **kwargs)
    after = (m.topic_word, m.author_names, m.representation, m.fit_history)
    assert np.array_equal(before[0], after[0]) and before[1:] == after[1:]


# ---- fit: results


@pytest.mark.parametrize("rep", REPS)
def test_fit_results(rep):
    m = fit(rep, k=3, num_dims=2, iters=3, convergence_tol=0.0)
    K, D, N, A = 3, 2, len(DOCS), 3
    V, F = 7, (7 if rep == "counts" else 3)
    assert m.representation == rep
    assert repr(m) == f"IdealPointTM(num_topics=3, num_dims=2, representation={rep}, fitted=true)"
    assert m.author_names == ["a", "b", "c"] and m.num_authors == A
    assert m.doc_names == [f"doc_{i}" for i in range(N)]
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    tw = m.topic_word
    assert tw.shape == (K, V) and np.allclose(tw.sum(1), 1.0)
    theta = m.doc_topic
    assert theta.shape == (N, K) and np.allclose(theta.sum(1), 1.0)
    x = m.author_positions
    assert x.shape == (A, D)
    assert np.allclose(x.mean(0), 0.0) and np.allclose((x ** 2).mean(0), 1.0)
    se = m.position_se
    assert se.shape == (A, D) and np.isfinite(se).all() and (se > 0).all()
    loadings = m.loadings
    assert loadings.shape == (K, D * F)
    assert np.allclose(m.topic_discrimination, np.sqrt((loadings ** 2).sum(1)))
    hist = m.fit_history
    assert [i for i, _ in hist] == [1, 2, 3] and m.iters_run == 3
    assert m.bound == hist[-1][1] and not m.converged and not m.early_stopped
    assert len(m.top_words(2)) == K and m.coherence().shape == (K,)
    if rep == "counts":  # built by count, ties by bytes
        assert m.vocabulary == ["apple", "egg", "banana", "cherry", "date", "fig", "grape"]
    else:
        assert m.vocabulary == VOCAB


@pytest.mark.parametrize("rep", REPS)
def test_no_iterations_give_the_start(rep):
    m = fit(rep, iters=0)
    assert m.fit_history == [] and math.isnan(m.bound) and m.iters_run == 0 and not m.converged
    assert np.allclose(m.doc_topic, 0.5)  # eta starts at 0


def test_authors_vocabulary_and_refit():
    m = IdealPointTM(2, min_count=2, seed=1)
    docs = [["x", "y", "y", "lone"], ["y", "x", "z", "z"], ["q"], ["z", "x"]]
    m.fit(docs, group=["b", "a", "b", "B"], iters=1)
    assert m.author_names == ["B", "a", "b"]
    assert m.vocabulary == ["x", "y", "z"]  # 3, 3 and 3 tokens: bytes order; "lone" and "q" pruned
    assert m.doc_topic.shape == (4, 2)  # the document left empty stays
    m.topic_names = ["left", "right"]
    m.fit(docs, iters=1)  # without group every document is its own author
    assert m.author_names == m.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3"]
    assert m.topic_names == ["topic_0", "topic_1"]
    m.fit(docs, word_embeddings=[[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]], vocabulary=["x", "y", "x"], iters=1,
          anchors={})
    assert m.representation == "word2vec" and m.vocabulary == ["x", "y", "x"]


def test_corpus_input_matches_token_lists():
    c = Corpus.from_documents(DOCS)
    a = fit("counts", docs=c)
    b = fit("counts")
    assert np.array_equal(a.topic_word, b.topic_word) and a.vocabulary == b.vocabulary
    assert a.doc_names == c.doc_names


@pytest.mark.parametrize("rep", REPS)
def test_ctrl_c_stops_the_fit_and_keeps_the_model(rep):
    m = fit(rep)
    before = (m.author_positions, m.topic_word, m.fit_history, m.author_names)
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
        if rep == "word2vec":
            m.fit(DOCS, word_embeddings=EMB, vocabulary=VOCAB, iters=10**12, convergence_tol=0.0)
        else:
            m.fit(DOCS, iters=10**12, convergence_tol=0.0)
    assert np.array_equal(m.author_positions, before[0]) and np.array_equal(m.topic_word, before[1])
    assert (m.fit_history, m.author_names) == before[2:]


# ---- position_shift, top_words, coherence


@pytest.mark.parametrize("rep", REPS)
def test_position_shift(rep):
    m = fit(rep, iters=2)
    V = len(m.vocabulary)
    pos, neg = m.position_shift(0, n=3)
    assert len(pos) == len(neg) == 3
    assert [s for _, s in pos] == sorted([s for _, s in pos], reverse=True)
    assert neg[0][1] <= neg[-1][1] and neg[0][1] < 0 < pos[0][1]  # raw scores, most negative first
    zero_pos, zero_neg = m.position_shift(1, magnitude=0.0, n=4)
    assert zero_pos == zero_neg == [(w, 0.0) for w in m.vocabulary[:4]]
    flip_pos, flip_neg = m.position_shift(0, n=3, magnitude=-1.0)
    assert flip_pos == [(w, -s) for w, s in neg] and flip_neg == [(w, -s) for w, s in pos]
    assert m.position_shift(0, n=0) == ([], [])
    full_pos, full_neg = m.position_shift(0, n=V + 5, weighting="logratio")
    assert len(full_pos) == len(full_neg) == V
    assert sorted(full_pos) == sorted(full_neg)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((2,), {}, ValueError, "^topic out of range$"),
        ((0,), {"dim": 1}, ValueError, "^dim out of range$"),
        ((0,), {"weighting": "Logratio"}, ValueError, r'^weighting must be "prob" or "logratio"$'),
        ((-1,), {}, OverflowError, None),
        ((0,), {"magnitude": "big"}, TypeError, "argument 'magnitude'"),
    ],
)
def test_position_shift_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        fit("counts", iters=1).position_shift(*args, **kwargs)


def test_top_words_and_coherence_arguments():
    m = fit("counts", iters=1)
    assert len(m.top_words(3, topic=1)) == 3
    pairs = m.top_words(2, weights=True)
    assert all(isinstance(w, str) and isinstance(p, float) for t in pairs for w, p in t)
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=2)
    with pytest.raises(TypeError, match=r"^argument 'n': coherence\(\)'s `n` .* got a bool\.$"):
        m.coherence(True)
    with pytest.raises(TypeError, match=r"^argument 'n': coherence\(\)'s `n` .* must be a non-negative int\.$"):
        m.coherence(-3)
    with pytest.raises(TypeError, match=r"^argument 'n': coherence\(\)'s first positional argument is `n`"):
        m.coherence(DOCS)
    assert np.isfinite(m.coherence(3)).all()


# ---- planted recovery


@pytest.mark.parametrize("rep", REPS)
def test_planted_positions_recovered(rep):
    good = 0
    for seed in (1, 2, 3):
        docs, group, truth, vocab, rho = planted(seed, rep)
        m = IdealPointTM(2, seed=seed)
        if rep == "counts":
            m.fit(docs, group=group, iters=25)
        else:
            m.fit(docs, group=group, word_embeddings=rho, vocabulary=vocab, iters=25)
        if abs(np.corrcoef(m.author_positions[:, 0], truth)[0, 1]) > 0.8:
            good += 1
    assert good >= 2


def test_anchor_orients_the_axis():
    docs, group, truth, _, _ = planted(4)
    for value in (1.0, -1.0):
        m = IdealPointTM(2, seed=4).fit(docs, group=group, iters=10, anchors={"a11": value})
        assert np.sign(m.author_positions[11, 0]) == value


# ---- determinism across pool sizes


DETERMINISM_SCRIPT = """
import hashlib, sys
sys.path.insert(0, {tests!r})
import numpy as np, _morvel
from test_idealpoint_tm import planted
_morvel.set_experimental(True)
h = hashlib.sha256()
for rep in ("counts", "word2vec"):
    docs, group, _, vocab, rho = planted(7, rep, authors=10, per=3, length=60)
    extra = {{}} if rep == "counts" else {{"word_embeddings": rho, "vocabulary": vocab}}
    m = _morvel.IdealPointTM(3, num_dims=2, seed=3).fit(docs, group=group, iters=4, convergence_tol=0.0, **extra)
    for a in (m.topic_word, m.doc_topic, m.author_positions, m.position_se, m.loadings):
        h.update(np.ascontiguousarray(a).tobytes())
    h.update(repr(m.fit_history).encode())
print(h.hexdigest())
"""


def test_same_bits_on_one_and_four_cpus(outputs_on_1_and_4_cpus):
    outputs = outputs_on_1_and_4_cpus(DETERMINISM_SCRIPT.format(tests=os.path.dirname(__file__)))
    assert len(outputs) == 1, outputs


# ---- save and load


def u64(v):
    return struct.pack("<Q", v)


class Record(Walk):
    """The fields of a saved IdealPointTM record, by index, so that tests can replace one."""

    def __init__(self, data):
        super().__init__(data)
        counts = data[7] == 33
        fixed = [8, 8] + [8] * 5 + [8] + ([8] if counts else []) + [8, 1]
        steps = [lambda n=n: self.take(n) for n in fixed] + [self.strings] * 3 + [self.opt(self.corpus)]
        steps += [self.opt(8), self.opt(8), self.opt(self.rows), self.opt(self.blocks), self.opt(self.rows),
                  self.opt(self.seq), self.opt(self.rows)]
        if not counts:
            steps += [self.opt(self.rows), self.opt(self.blocks)]
        steps += [self.opt(self.seq), self.opt(self.seq), self.opt(self.rows), self.opt(8), self.opt(self.seq),
                  self.opt(1), self.opt(8)]
        assert len(steps) == (29 if counts else 30)
        self.fields(steps)

    def opt(self, body):
        return lambda: self.optional((lambda: self.take(body)) if isinstance(body, int) else body)

    def seq(self):
        self.take(8 * self.count())

    def blocks(self):
        for _ in range(self.count()):
            self.rows()

    def replace(self, i, body):
        return self.data[:self.offsets[i]] + body + self.data[self.offsets[i + 1]:]


def rows_bytes(rows):
    out = u64(len(rows))
    for r in rows:
        out += u64(len(r)) + struct.pack(f"<{len(r)}d", *r)
    return b"\x01" + out


def saved(tmp_path, m, name="m.bin"):
    path = tmp_path / name
    m.save(str(path))
    return path, path.read_bytes()


@pytest.mark.parametrize("rep, tag", [("counts", 33), ("word2vec", 31)])
def test_save_load_round_trip(tmp_path, rep, tag):
    m = fit(rep, k=3, num_dims=2, min_count=1)
    m.topic_names = ["x", "y", "z"]
    path, data = saved(tmp_path, m)
    assert data[:8] == b"MORVEL\x01" + bytes([tag])
    n = _morvel.IdealPointTM.load(str(path))
    assert n.representation == rep and repr(n) == repr(m)
    for name in ["topic_word", "doc_topic", "author_positions", "position_se", "loadings", "topic_discrimination"]:
        assert np.array_equal(getattr(n, name), getattr(m, name)), name
    for name in ["fit_history", "bound", "converged", "iters_run", "settings", "topic_names", "author_names",
                 "vocabulary", "doc_names", "num_authors"]:
        assert getattr(n, name) == getattr(m, name), name
    assert n.position_shift(1, n=4, weighting="logratio") == m.position_shift(1, n=4, weighting="logratio")
    assert n.top_words(3) == m.top_words(3) and np.array_equal(n.coherence(), m.coherence())
    _, again = saved(tmp_path, n, "again.bin")
    assert again == data
    longer = tmp_path / "longer.bin"
    longer.write_bytes(data + b"trailing")
    assert np.array_equal(_morvel.IdealPointTM.load(str(longer)).topic_word, m.topic_word)


def test_unfitted_save_uses_the_embedding_record(tmp_path):
    m = IdealPointTM(4, num_dims=2, min_count=5, sigma_shrink=0.5)
    path, data = saved(tmp_path, m)
    record = data[: data.rindex(b"MVSETTS\x01")]  # min_count, which the record does not keep, follows it
    assert len(record) == 122 and data[7] == 31
    assert record[-16:] == bytes(16)  # every model field absent; `converged` a single 0 byte
    n = _morvel.IdealPointTM.load(str(path))
    assert n.representation is None and repr(n) == repr(m)
    assert n.settings == m.settings


def test_fitted_flag_without_a_model(tmp_path):
    path, data = saved(tmp_path, fit("word2vec"))
    r = Record(data)
    # Model fields absent after alpha too: only the flag says fitted.
    cut = data[:r.offsets[16]] + bytes(30 - 16)
    (tmp_path / "flag.bin").write_bytes(cut)
    n = _morvel.IdealPointTM.load(str(tmp_path / "flag.bin"))
    assert repr(n) == "IdealPointTM(num_topics=2, num_dims=1, representation=unset, fitted=true)"
    for r_ in RESULTS:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            read(n, r_)


def test_header_errors(tmp_path):
    _, data = saved(tmp_path, fit("counts"))
    lda = tmp_path / "lda.bin"
    _morvel.LDA(2, seed=1).fit(DOCS, iters=2).save(str(lda))
    cases = [
        (data[:7], "^not a morvel model file"),
        (data[:6] + b"\x02" + data[7:], r"^unsupported save-format version 2 \(this build supports version 1\)$"),
        (lda.read_bytes(), "^file was saved by model LDA but you are trying to load it as IdealPointTM$"),
        (data[:7] + b"\x20" + data[8:], "^file was saved by model Wordfish but you are trying to load it as "
         "IdealPointTM$"),
        (data[:len(data) // 2], INVALID),
        (data[:9], INVALID),  # tag 33 is never a tag mismatch
    ]
    for i, (content, message) in enumerate(cases):
        p = tmp_path / f"bad{i}.bin"
        p.write_bytes(content)
        with pytest.raises(ValueError, match=message):
            _morvel.IdealPointTM.load(str(p))


@pytest.mark.parametrize("rep", REPS)
def test_crafted_files_refused(tmp_path, rep):
    m = fit(rep, k=3)
    _, data = saved(tmp_path, m)
    r = Record(data)
    off = 1 if rep == "counts" else 0  # min_count shifts the later fields of the counts record
    eta, authors = (24, 20) if rep == "counts" else (25, 19)
    eta_rows = [list(np.log(row[:-1] / row[-1])) for row in m.doc_topic]
    crafted = [
        (r.replace(0, u64(0)), "num_topics is 0, expected at least 2"),
        (r.replace(0, u64(1)), "num_topics is 1, expected at least 2"),
        (r.replace(1, u64(0)), "num_dims is 0, expected at least 1"),
        (r.replace(eta, rows_bytes(eta_rows[:-1])), "eta has 5 entries, expected 6"),
        (r.replace(eta, rows_bytes([row[:1] for row in eta_rows])), "eta row 0 has 1 values, expected 2"),
        (r.replace(authors, b"\x01" + u64(6) + b"".join(u64(a) for a in [0, 1, 2, 0, 1, 3])),
         "author_of_doc holds 3 at position 5, expected values below 3"),
        (r.replace(authors, b"\x01" + u64(5) + bytes(40)), "author_of_doc has 5 entries, expected 6"),
        (r.replace(13 + off, b"\x00"), "corpus is missing"),
        (r.replace(12 + off, u64(1) + u64(1) + b"x"), "vocabulary has 1 entries, expected 7"),
        (r.replace(11 + off, u64(0)), "author_names has 0 entries, expected 3"),
        (r.replace(eta - 2, b"\x01" + u64(1) + bytes(8)), "mu has 1 entries, expected 2"),
        (r.replace(eta - 1, b"\x01" + u64(3) + bytes(24)), "sigma has 3 entries, expected 4"),
        (r.replace(authors + 1, rows_bytes([[0.5]] * 3)), "topic_word row 0 has 1 values, expected 7"),
        (r.replace(16 + off, rows_bytes([[0.0] * 7, [0.0] * 7, [0.0]])), "alpha row 2 has 1 values, expected 7"),
        (r.replace(18 + off, rows_bytes([[0.0]] * 2)), "positions has 2 entries, expected 3"),
    ]
    if rep == "word2vec":
        crafted += [
            (r.replace(21, rows_bytes([[0.0] * 7] * 2)), "base_logits has 2 entries, expected 3"),
            (r.replace(22, b"\x01" + u64(3) + (u64(1) + u64(1) + bytes(8)) * 3),
             "slope_logits topic 0 row 0 has 1 values, expected 7"),
        ]
    for content, problem in crafted:
        p = tmp_path / "crafted.bin"
        p.write_bytes(content)
        with pytest.raises(ValueError, match=INVALID + re.escape(problem) + "$"):
            _morvel.IdealPointTM.load(str(p))


# ---- settings in files

PRIORS = "prior_variance, w_prior_variance and x_prior_variance must be > 0"


@pytest.mark.parametrize(
    "base, name, good, bad, message",
    [
        ({}, "num_topics", 1234567, 1, "num_topics must be >= 2"),
        ({"num_topics": 2}, "num_dims", 1234567, 0, "num_dims must be >= 1"),
        ({"num_topics": 2}, "sigma_shrink", 0.625, 1.0, "sigma_shrink must be in [0, 1) (got 1)"),
        ({"num_topics": 2}, "prior_variance", 3.25, 0.0, PRIORS),
        ({"num_topics": 2}, "w_prior_variance", 3.25, math.inf, PRIORS),
        ({"num_topics": 2}, "x_prior_variance", 3.25, -1.0, PRIORS),
        ({"num_topics": 2}, "convergence_tol", 3.25, -1.0, "convergence_tol must be finite and >= 0 (got -1)"),
    ],
)
def test_a_file_with_a_setting_the_constructor_refuses_is_refused(tmp_path, base, name, good, bad, message):
    path = tmp_path / "m.morvel"
    save_with_setting(path, IdealPointTM(**base, **{name: good}), good, good)
    IdealPointTM(**_morvel.IdealPointTM.load(str(path)).settings)  # the file as saved rebuilds
    save_with_setting(path, IdealPointTM(**base, **{name: good}), good, bad)
    with pytest.raises(ValueError) as e:
        _morvel.IdealPointTM.load(str(path))
    assert str(e.value) == "not a valid morvel model file: " + message
