"""NMF and LSA: construction, fit checks, results, save files, and results that do not depend on
the pool."""

import struct

import numpy as np
import pytest

import _morvel
from procs import interrupt_each
from synth import corpus_file, disjoint_corpus

NMF, LSA = _morvel.NMF, _morvel.LSA

DOCS = disjoint_corpus(num_topics=3, per=6, docs=60, length=25, seed=3, mix=1.0)
SMALL = [["a", "b", "a", "c"], ["b", "c", "d"], ["d", "e", "a", "e"], ["e", "f", "b"], ["f", "a", "c", "c"]]


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, err, message",
    [
        ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
        ((-3,), {"beta_loss": "bad"}, ValueError, "num_topics must be >= 1, got -3"),
        ((1,), {"convergence_tol": -1.0}, ValueError, "need at least 2 topics"),
        ((2,), {"convergence_tol": -1.0, "beta_loss": "bad"}, ValueError,
         "convergence_tol must be finite and >= 0 (got -1)"),
        ((2,), {"convergence_tol": float("nan")}, ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
        ((2,), {"convergence_tol": float("inf")}, ValueError, "convergence_tol must be finite and >= 0 (got inf)"),
        ((2,), {"beta_loss": 'B"ad', "init": "bad"}, ValueError,
         "beta_loss must be 'frobenius' or 'kullback-leibler' (got \"b\\\"ad\")"),
        ((2,), {"init": "NNDSVDA", "weighting": "bad"}, ValueError, "init must be 'nndsvd' or 'random' (got \"nndsvda\")"),
        ((2,), {"weighting": "TF"}, ValueError, "weighting must be 'count' or 'tfidf' (got \"tf\")"),
        ((2,), {"seed": -1}, OverflowError, None),
        ((2,), {"beta_loss": 3}, TypeError, "argument 'beta_loss'"),
        (("2",), {}, TypeError, "argument 'num_topics'"),
    ],
)
def test_nmf_constructor_errors(args, kwargs, err, message):
    with pytest.raises(err) as e:
        NMF(*args, **kwargs)
    if message is not None:
        assert message in str(e.value)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0,), {"weighting": "bad"}, "num_topics must be >= 1, got 0"),
        ((1,), {"weighting": "bad"}, "need at least 2 topics"),
        ((2,), {"weighting": "bad"}, "weighting must be 'count' or 'tfidf' (got \"bad\")"),
    ],
)
def test_lsa_constructor_errors(args, kwargs, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        LSA(*args, **kwargs)


def test_settings_aliases_and_repr():
    m = NMF(5, beta_loss="Kullback-Leibler", init="RANDOM", weighting="TF-IDF", convergence_tol=-0.0, seed=7)
    assert m.settings == {"num_topics": 5, "beta_loss": "kullback-leibler", "init": "random", "weighting": "tfidf",
                          "convergence_tol": 0.0, "seed": 7}
    assert NMF(2, beta_loss="KL").settings["beta_loss"] == "kullback-leibler"
    assert NMF(2, weighting="Count").settings["weighting"] == "count"
    assert repr(NMF(5)) == "NMF(num_topics=5, fitted=false)"
    assert LSA(3, weighting="tf-idf", seed=2).settings == {"num_topics": 3, "weighting": "tfidf", "seed": 2}
    assert repr(LSA(3)) == "LSA(num_topics=3, fitted=false)"
    assert m.seed == 7 and m.num_topics == 5


# ---- fit checks


def test_nmf_fit_errors_in_order(tmp_path):
    # The tolerance comes before the data, even invalid data.
    with pytest.raises(ValueError, match=r"^convergence_tol must be finite and >= 0 \(got -1\)$"):
        NMF(2).fit("not documents", convergence_tol=-1)
    with pytest.raises(ValueError, match="^fit\\(\\) expects a Corpus or a list of token lists$"):
        NMF(2).fit(["one string per document", "another"])
    with pytest.raises(ValueError, match="^corpus has no words after tokenization"):
        NMF(2).fit([[], []])
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        NMF(2).fit(corpus_file(tmp_path / "c.bin", ["a", "b"], []))
    with pytest.raises(ValueError, match="^vocabulary must have at least num_topics words$"):
        NMF(4, init="random").fit([["a", "b"], ["c"]])
    wide = [[f"w{i}" for i in range(1000)]] * 5
    msg = ('init="nndsvd" requires num_topics <= min(num_documents, num_words) = 5 (got num_topics=6 with 5 '
           'documents and 1000 words). Reduce num_topics, or use init="random", which supports a larger rank.')
    with pytest.raises(ValueError) as e:
        NMF(6).fit(wide)
    assert str(e.value) == msg
    assert NMF(6, init="random").fit(wide, iters=2).doc_topic.shape == (5, 6)


def test_lsa_fit_errors(tmp_path):
    with pytest.raises(ValueError, match=r"^num_topics \(5\) must be <= min\(num_docs, vocab\) = 4$"):
        LSA(5).fit([["a", "b", "c", "d", "e"]] * 4)
    assert LSA(4).fit([["a", "b", "c", "d", "e"]] * 4).singular_values.shape == (4,)
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        LSA(2).fit(corpus_file(tmp_path / "c.bin", ["a", "b"], []))
    with pytest.raises(ValueError, match="^fit\\(\\) expects a Corpus or a list of token lists$"):
        LSA(2).fit(3)


def test_failed_fit_leaves_the_model():
    m = NMF(2).fit(SMALL)
    before = m.topic_word
    with pytest.raises(ValueError):
        m.fit([["a"]])
    assert np.array_equal(m.topic_word, before)


# ---- NMF results


@pytest.mark.parametrize(
    "kwargs, iters_run, converged",
    [
        ({"iters": 0}, 0, False),
        ({"iters": 7, "convergence_tol": 0.0}, 7, False),
        ({"iters": 7, "convergence_tol": -0.0}, 7, False),
        ({"iters": 2**62, "convergence_tol": 0.5}, None, True),
        ({"iters": 2**64 - 1, "convergence_tol": 0.5}, None, True),
    ],
)
def test_iterations_and_tolerance(kwargs, iters_run, converged):
    m = NMF(3).fit(DOCS, **kwargs)
    assert m.converged is converged and m.early_stopped is converged
    if iters_run is not None:
        assert m.iters_run == iters_run
    assert len(m.error_history) == m.iters_run + 1
    assert m.fit_history == [(i + 1, e) for i, e in enumerate(m.error_history)]
    assert m.reconstruction_error == m.error_history[-1]


def test_stops_when_the_change_first_falls_below_the_tolerance():
    full = NMF(3, convergence_tol=0.0).fit(DOCS, iters=12).error_history
    rel = [abs(full[i - 1] - full[i]) / (abs(full[i - 1]) + 1e-12) for i in range(1, 13)]
    tol = min(rel[:4])
    assert rel[4] < tol
    m = NMF(3, convergence_tol=tol).fit(DOCS, iters=12)
    assert (m.iters_run, m.converged, m.error_history) == (5, True, full[:6])
    # A per-fit tolerance leaves the stored one alone.
    assert NMF(3).fit(DOCS, iters=12, convergence_tol=tol).settings["convergence_tol"] == 0.0001


@pytest.mark.parametrize("loss", ["frobenius", "kl"])
def test_seed_matters_only_for_the_random_start(loss):
    a = NMF(3, beta_loss=loss, seed=1).fit(DOCS, iters=20)
    b = NMF(3, beta_loss=loss, seed=2).fit(DOCS, iters=20)
    assert np.array_equal(a.topic_word, b.topic_word)
    c = NMF(3, beta_loss=loss, init="random", seed=1).fit(DOCS, iters=20)
    d = NMF(3, beta_loss=loss, init="random", seed=2).fit(DOCS, iters=20)
    assert not np.array_equal(c.topic_word, d.topic_word)


@pytest.mark.parametrize("kwargs", [{}, {"beta_loss": "kl"}, {"weighting": "count"}])
def test_planted_topics_recovered(kwargs):
    m = NMF(3, **kwargs).fit(DOCS)
    assert np.allclose(m.topic_word.sum(axis=1), 1.0) and np.allclose(m.doc_topic.sum(axis=1), 1.0)
    groups = {frozenset(w.split("_")[0] for w in words) for words in m.top_words(6)}
    assert groups == {frozenset({"w0"}), frozenset({"w1"}), frozenset({"w2"})}


def test_empty_token_list_stays_an_empty_document():
    m = NMF(2).fit([["a", "b", "a"], [], ["b", "c", "c"], ["a", "c"]], iters=5)
    assert m.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3"]
    assert m.doc_topic.shape == (4, 2)
    assert np.array_equal(m.doc_topic[1], [0.5, 0.5])


def test_top_words_coherence_and_names():
    m = NMF(3).fit(DOCS, iters=30)
    assert m.top_words(0) == [[], [], []]
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=3)
    pairs = m.top_words(3, topic=0, weights=True)
    assert [w for w, _ in pairs] == m.top_words(3, topic=0)
    assert [p for _, p in pairs] == sorted(m.topic_word[0], reverse=True)[:3]
    assert len(m.top_words(100, topic=1)) == len(m.vocabulary)
    assert m.coherence(5).shape == (3,)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    m.topic_names = ("x", "y", "z")
    assert m.topic_names == ["x", "y", "z"]
    with pytest.raises(ValueError, match=r"^topic_names must have length 3 \(got 2\)$"):
        m.topic_names = ["x", "y"]
    with pytest.raises(TypeError, match="names"):
        m.topic_names = "xyz"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    m.fit(DOCS, iters=1)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    # Names may be set before any fit.
    fresh = NMF(2)
    fresh.topic_names = ["p", "q"]


@pytest.mark.parametrize("cls", [NMF, LSA])
def test_coherence_n_errors(cls):
    m = cls(2)
    with pytest.raises(TypeError, match="got a bool"):
        m.coherence(True)
    for bad in (-1, 2.5):
        with pytest.raises(TypeError, match=r"must be a non-negative int\.$"):
            m.coherence(bad)
    with pytest.raises(TypeError, match="not the reference texts"):
        m.coherence(["a"])
    with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
        m.coherence()


def test_ctrl_c_stops_a_fit_and_keeps_the_model():
    setup = """
        import sys
        sys.path.insert(0, "tests/python")
        import numpy as np
        from _morvel import NMF
        from synth import disjoint_corpus
        docs = disjoint_corpus(num_topics=3, per=6, docs=60, length=25, seed=3, mix=1.0)
        m = NMF(3).fit(docs, iters=3)
        before = m.topic_word
    """
    calls = {name: f"m.fit(docs, iters=10**15, convergence_tol=0.0{extra})"
             for name, extra in (("shared", ""), ("pool", ", num_threads=2"), ("zero", ", num_threads=0"))}
    lines, err = interrupt_each(setup, calls, "np.array_equal(m.topic_word, before) and m.iters_run == 3")
    assert lines == [f"{name} stopped True True" for name in calls], err


# ---- LSA results


def test_lsa_signs_values_and_outputs():
    m = LSA(3).fit(DOCS)
    tw = m.topic_word
    for row in tw:
        assert row[np.argmax(np.abs(row))] >= 0
    # Against a dense SVD of the same TF-IDF matrix (documents in order, vocabulary in id order).
    vocab = {w: i for i, w in enumerate(m.vocabulary)}
    counts = np.zeros((len(DOCS), len(vocab)))
    for d, doc in enumerate(DOCS):
        for w in doc:
            counts[d, vocab[w]] += 1
    df = (counts > 0).sum(axis=0)
    X = counts * (np.log((len(DOCS) + 1) / (df + 1)) + 1)
    X /= np.linalg.norm(X, axis=1, keepdims=True)
    s = np.linalg.svd(X, compute_uv=False)
    assert np.allclose(m.singular_values, s[:3], rtol=1e-9)
    assert np.all(np.diff(m.singular_values) <= 0)
    assert np.isclose(m.reconstruction_error, np.sqrt((s[3:] ** 2).sum()), rtol=1e-6)
    # doc_topic = U diag(s): projecting X on the loadings gives the same coordinates.
    assert np.allclose(m.doc_topic, X @ tw.T, atol=1e-6)
    assert m.converged is None and m.early_stopped is None and m.fit_history == []
    # Ranked by magnitude, signed weights.
    pairs = m.top_words(2, weights=True)
    for k, row in enumerate(pairs):
        assert [abs(p) for _, p in row] == sorted(np.abs(tw[k]), reverse=True)[:2]
    assert m.top_words(2) == [[w for w, _ in row] for row in pairs]


def test_lsa_negative_weight_can_rank_first():
    m = LSA(2).fit([["a", "a", "b"], ["c", "c", "c", "a"], ["b", "d"], ["d", "d", "c"]])
    words = m.top_words(4, weights=True)
    assert any(p < 0 for row in words for _, p in row)


def test_lsa_zero_residual_is_not_nan():
    m = LSA(3).fit([["a", "b"], ["b", "c"], ["c", "a", "a"]])
    assert m.reconstruction_error == 0.0


def test_lsa_not_fitted():
    m = LSA(2)
    for name in ("topic_word", "doc_topic", "singular_values", "reconstruction_error", "fit_history", "converged",
                 "vocabulary", "doc_names", "topic_names"):
        with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
            getattr(m, name)


# ---- the pool changes nothing


@pytest.mark.parametrize("cls, kwargs", [(NMF, {"iters": 25}), (NMF, {"iters": 25, "init": "random"}),
                                         (NMF, {"iters": 25, "beta_loss": "kl"}), (LSA, {})])
def test_same_bits_for_every_worker_count(cls, kwargs):
    fit_kwargs = {"iters": kwargs.pop("iters")} if "iters" in kwargs else {}
    results = []
    for workers in (None, 0, 1, 4, 8):
        m = cls(3, **kwargs).fit(DOCS, num_threads=workers, **fit_kwargs)
        results.append((m.topic_word.tobytes(), m.doc_topic.tobytes(), repr(m.reconstruction_error)))
    assert len(set(results)) == 1


def test_same_bits_on_pinned_processes(outputs_on_1_and_4_cpus):
    script = (
        "import _morvel, hashlib, sys\n"
        "sys.path.insert(0, 'tests/python')\n"
        "from synth import disjoint_corpus\n"
        "docs = disjoint_corpus(num_topics=3, per=6, docs=60, length=25, seed=3, mix=1.0)\n"
        "for m in (_morvel.NMF(3).fit(docs, iters=20), _morvel.NMF(3, beta_loss='kl').fit(docs, iters=20),"
        " _morvel.LSA(3).fit(docs)):\n"
        "    print(hashlib.sha256(m.topic_word.tobytes() + m.doc_topic.tobytes()).hexdigest())\n"
    )
    assert len(outputs_on_1_and_4_cpus(script)) == 1


# ---- save files


@pytest.mark.parametrize("cls", [NMF, LSA])
def test_save_load_round_trip(cls, tmp_path):
    m = cls(3).fit(DOCS, **({"iters": 15} if cls is NMF else {}))
    m.topic_names = ["a", "b", "c"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    back = cls.load(str(path))
    assert back.settings == m.settings and back.topic_names == ["a", "b", "c"]
    assert back.vocabulary == m.vocabulary and back.doc_names == m.doc_names
    assert back.topic_word.tobytes() == m.topic_word.tobytes() and back.doc_topic.tobytes() == m.doc_topic.tobytes()
    assert repr(back.reconstruction_error) == repr(m.reconstruction_error)
    if cls is NMF:
        assert (back.error_history, back.converged, back.iters_run) == (m.error_history, m.converged, m.iters_run)
    else:
        assert back.singular_values.tobytes() == m.singular_values.tobytes()


def test_loading_another_class_file(tmp_path):
    path = tmp_path / "lsa.morvel"
    LSA(2).fit(SMALL).save(str(path))
    with pytest.raises(ValueError, match="^file was saved by model LSA but you are trying to load it as NMF$"):
        NMF.load(str(path))


# A record written field by field, so that damaged ones can be made on purpose.
def u64(v):
    return struct.pack("<Q", v)


def seq(items, enc):
    return u64(len(items)) + b"".join(enc(x) for x in items)


def text(s):
    return u64(len(s.encode())) + s.encode()


def rows(m):
    return seq(m, lambda r: seq(r, lambda x: struct.pack("<d", x)))


def some(b):
    return b"\x01" + b


def nmf_record(K, vocab, docs, topic_word, doc_topic, fitted=True, corpus=True):
    body = u64(K) + b"\x00\x00\x01" + struct.pack("<d", 1e-4) + u64(13) + (b"\x01" if fitted else b"\x00")
    body += seq([f"topic_{k}" for k in range(K)], text)
    if corpus:
        ids = {w: i for i, w in enumerate(vocab)}
        core = seq(vocab, text) + seq(docs, lambda d: seq(d, lambda w: struct.pack("<I", ids[w])))
        core += seq([f"doc_{i}" for i in range(len(docs))], text) + seq([""] * len(docs), text)
        core += seq([1] * len(vocab), lambda v: struct.pack("<I", v)) * 2
        body += some(core)
    else:
        body += b"\x00"
    body += some(u64(len(vocab))) + some(rows(topic_word)) + some(rows(doc_topic)) + some(rows(topic_word))
    body += some(rows(doc_topic)) + some(struct.pack("<d", 0.5)) + some(seq([0.5], lambda x: struct.pack("<d", x)))
    body += some(b"\x00") + some(u64(0))
    return b"MORVEL\x01\x16" + body


@pytest.mark.parametrize(
    "record, problem",
    [
        (nmf_record(2, ["a", "b"], [["a"], ["b"]], [[0.5, 0.5], [1.0, 0.0]], [[1.0, 0.0], [0.0, 1.0]]), None),
        (nmf_record(3, ["a", "b"], [["a"], ["b"]], [[0.5, 0.5], [1.0, 0.0]], [[1.0, 0.0], [0.0, 1.0]]),
         "topic_names has 3 entries|topic_word has 2 entries"),
        (nmf_record(2, ["a", "b"], [["a"], ["b"]], [[0.5, 0.5], [1.0]], [[1.0, 0.0], [0.0, 1.0]]),
         "topic_word row 1 has 1 values, expected 2"),
        (nmf_record(2, ["a", "b"], [["a"], ["b"]], [[0.5, 0.5], [1.0, 0.0]], [[1.0, 0.0]]),
         "doc_topic has 1 entries, expected 2"),
        (nmf_record(2, ["a", "b"], [["a"], ["b"]], [[0.5, 0.5], [1.0, 0.0]], [[1.0, 0.0], [0.0, 1.0]], corpus=False),
         "corpus is missing"),
        (nmf_record(0, ["a", "b"], [["a"], ["b"]], [], []), "num_topics is 0"),
    ],
)
def test_crafted_records(tmp_path, record, problem):
    path = tmp_path / "m.morvel"
    path.write_bytes(record)
    if problem is None:
        m = NMF.load(str(path))
        assert m.topic_word.tolist() == [[0.5, 0.5], [1.0, 0.0]] and m.doc_names == ["doc_0", "doc_1"]
        path.write_bytes(record[: len(record) - 3])
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            NMF.load(str(path))
        return
    with pytest.raises(ValueError, match=f"^not a valid morvel model file: ({problem})"):
        NMF.load(str(path))


def test_unfitted_record_loads_unfitted(tmp_path):
    path = tmp_path / "m.morvel"
    path.write_bytes(nmf_record(2, ["a", "b"], [["a"], ["b"]], [[0.5, 0.5], [1.0, 0.0]], [[1.0, 0.0], [0.0, 1.0]],
                                fitted=False))
    m = NMF.load(str(path))
    assert repr(m) == "NMF(num_topics=2, fitted=false)"
    with pytest.raises(RuntimeError):
        m.topic_word


# ---- damaged files: what loads saves back

from saved_fields import BYTE, CORPUS, ROWS, STRINGS, VEC, WORD, opt, split, variant  # noqa: E402

NMF_LAYOUT = [WORD, BYTE, BYTE, BYTE, WORD, WORD, BYTE, STRINGS, opt(CORPUS), opt(WORD), opt(ROWS), opt(ROWS),
              opt(ROWS), opt(ROWS), opt(WORD), opt(VEC), opt(BYTE), opt(WORD)]
LSA_LAYOUT = [WORD, BYTE, WORD, BYTE, STRINGS, opt(CORPUS), opt(WORD), opt(ROWS), opt(ROWS), opt(VEC), opt(WORD)]


def f64_bytes(x):
    return struct.pack("<d", x)


@pytest.mark.parametrize("cls, layout, changes, problem", [
    # A fitted file without a table whose empty default the save would write back.
    (NMF, NMF_LAYOUT, {"f10": b"\x00"}, "vocab_size is missing"),
    (NMF, NMF_LAYOUT, {"f12": b"\x00"}, "doc_topic is missing"),
    (NMF, NMF_LAYOUT, {"f13": b"\x00"}, "h is missing"),
    (NMF, NMF_LAYOUT, {"f14": b"\x00"}, "w is missing"),
    (LSA, LSA_LAYOUT, {"f7": b"\x00"}, "vocab_size is missing"),
    (LSA, LSA_LAYOUT, {"f9": b"\x00"}, "doc_topic is missing"),
    (LSA, LSA_LAYOUT, {"f10": b"\x00"}, "singular_values is missing"),
    # Settings the constructor refuses.
    (NMF, NMF_LAYOUT, {"f5": f64_bytes(-1.0)}, "convergence_tol must be finite and >= 0 (got -1)"),
    (NMF, NMF_LAYOUT, {"f5": f64_bytes(float("nan"))}, "convergence_tol must be finite and >= 0 (got NaN)"),
    (NMF, NMF_LAYOUT, {"f1": u64(1), "f8": u64(0), "f10": b"\x00", "f11": b"\x00"}, "need at least 2 topics"),
    (LSA, LSA_LAYOUT, {"f1": u64(1), "f5": u64(0), "f7": b"\x00", "f8": b"\x00"}, "need at least 2 topics"),
])
def test_damaged_file_is_refused(tmp_path, cls, layout, changes, problem):
    path = tmp_path / "m.morvel"
    cls(2).fit(DOCS).save(str(path))
    header, fields = split(path.read_bytes(), layout)
    assert header + b"".join(fields) == path.read_bytes()
    path.write_bytes(variant(header, fields, **changes))
    with pytest.raises(ValueError) as e:
        cls.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {problem}"


@pytest.mark.parametrize("cls, layout, changes", [
    # Absent parts with defaults a save writes back; the loss byte of another value reads as Frobenius.
    (NMF, NMF_LAYOUT, {"f15": b"\x00", "f16": b"\x00", "f17": b"\x00", "f18": b"\x00"}),
    (NMF, NMF_LAYOUT, {"f2": b"\x07"}),
    (LSA, LSA_LAYOUT, {"f11": b"\x00"}),
])
def test_what_loads_saves_back(tmp_path, cls, layout, changes):
    path = tmp_path / "m.morvel"
    cls(2).fit(DOCS).save(str(path))
    header, fields = split(path.read_bytes(), layout)
    path.write_bytes(variant(header, fields, **changes))
    m = cls.load(str(path))
    cls(**m.settings)
    m.save(str(tmp_path / "again.morvel"))
    back = cls.load(str(tmp_path / "again.morvel"))
    assert back.settings == m.settings and np.array_equal(back.topic_word, m.topic_word)
