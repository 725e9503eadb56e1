"""KeyNMF: keywords scored from document and word embeddings, and their matrix factorised."""

import math
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from _morvel import Corpus, KeyNMF
from patch_settings import packed, refused_like_the_constructor
from procs import interrupt_each

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"


def planted(num_topics=3, per=8, docs=60, width=12, seed=0):
    """Topic t owns the words wt_0 .. wt_{per-1}, whose embeddings lie near axis t; document d is
    about topic d % num_topics, its tokens mostly from that topic and its embedding near that axis."""
    rng = np.random.default_rng(seed)
    vocab = [f"w{t}_{i}" for t in range(num_topics) for i in range(per)]
    word = 0.2 * rng.random((len(vocab), width))
    for v in range(len(vocab)):
        word[v, v // per] += 1.0
    texts, doc = [], 0.2 * rng.random((docs, width))
    for d in range(docs):
        t = d % num_topics
        doc[d, t] += 1.0
        texts.append([f"w{t if rng.random() < 0.85 else rng.integers(num_topics)}_{rng.integers(per)}"
                      for _ in range(10)])
    return texts, doc, word, vocab


TEXTS, DOC, WORD, VOCAB = planted()


def fit(model=None, texts=TEXTS, doc=DOC, word=WORD, vocab=VOCAB, **kwargs):
    return (model or KeyNMF(3)).fit(texts, doc, word_embeddings=word, vocabulary=vocab, **kwargs)


# ---- the constructor

@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0,), dict(top_n=0, metric="x"), ValueError, r"^num_topics must be >= 1, got 0$"),
        ((-2,), {}, ValueError, r"^num_topics must be >= 1, got -2$"),
        ((2,), dict(top_n=0, metric="x"), ValueError, r"^top_n must be >= 1$"),
        ((2,), dict(metric="Cosine"), ValueError, r'^metric must be "cosine" or "dot"$'),
        ((2,), dict(metric="euclidean"), ValueError, r'^metric must be "cosine" or "dot"$'),
        ((2,), dict(top_n="5"), TypeError, "top_n"),
        ((2,), dict(metric=1), TypeError, "metric"),
    ],
)
def test_constructor_errors_in_order(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        KeyNMF(*args, **kwargs)


def test_new_object_reports_its_settings():
    m = KeyNMF(5)
    assert list(m.settings.items()) == [("num_topics", 5), ("top_n", 25), ("metric", "cosine"), ("seed", 13)]
    assert repr(m) == "KeyNMF(num_topics=5, fitted=false)"
    assert (m.seed, m.num_topics) == (13, 5)
    for read in (lambda: m.topic_word, lambda: m.doc_topic, lambda: m.vocabulary, lambda: m.topic_names,
                 lambda: m.fit_history, lambda: m.converged, lambda: m.reconstruction_error,
                 lambda: m.top_words(), lambda: m.coherence(), lambda: m.keywords(0), lambda: m.keywords(99)):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            read()


# ---- fit argument and data checks

D, V = len(TEXTS), len(VOCAB)


@pytest.mark.parametrize(
    "data, doc, word, vocab, kwargs, exc, message",
    [
        # conversions first, in order: vocabulary, iters, convergence_tol, then the data
        ("abc", DOC, WORD, [1, 2], dict(iters=-1, convergence_tol=math.nan), TypeError, "vocabulary"),
        ("abc", DOC, WORD, VOCAB, dict(iters=-1, convergence_tol=math.nan), OverflowError, None),
        ("abc", DOC, WORD, VOCAB, dict(convergence_tol=math.nan), ValueError,
         r"^convergence_tol must be finite and >= 0 \(got NaN\)$"),
        ("abc", DOC, WORD, VOCAB, dict(convergence_tol=math.inf), ValueError,
         r"^convergence_tol must be finite and >= 0 \(got inf\)$"),
        ("abc", DOC, WORD, VOCAB, dict(convergence_tol=-1.0), ValueError,
         r"^convergence_tol must be finite and >= 0 \(got -1\)$"),
        ("abc", DOC, WORD, VOCAB, {}, ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        (5, DOC, WORD, VOCAB, {}, ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        # no documents before the vocabulary size
        ([], DOC, WORD, ["a"], {}, ValueError, r"^data contains no documents$"),
        (TEXTS, DOC, WORD, ["a"], {}, ValueError, r"^vocabulary must have at least 2 words$"),
        # rows before finiteness, documents before words
        (TEXTS, np.full((D - 1, 12), np.nan), WORD[:2], VOCAB, {}, ValueError,
         rf"^doc_embeddings has {D - 1} rows but data has {D} documents$"),
        (TEXTS, np.where(np.arange(D)[:, None] == 4, np.inf, DOC), WORD[:2], VOCAB, {}, ValueError,
         r"^doc_embeddings contains non-finite values \(NaN or inf\) at row 4, col 0$"),
        (TEXTS, DOC, np.full((V + 1, 12), np.nan), VOCAB, {}, ValueError,
         rf"^word_embeddings has {V + 1} rows but vocabulary has {V} words$"),
        (TEXTS, DOC, np.where(np.arange(12)[None, :] == 7, np.nan, WORD), VOCAB, {}, ValueError,
         r"^word_embeddings contains non-finite values \(NaN or inf\) at row 0, col 7$"),
        (TEXTS, np.zeros((D, 0)), np.zeros((V, 0)), VOCAB, {}, ValueError, r"^doc_embeddings has zero width$"),
        (TEXTS, DOC, WORD[:, :11], VOCAB, {}, ValueError,
         r"^doc_embeddings and word_embeddings must be rectangular with the same width$"),
        (TEXTS, DOC.tolist()[:-1] + [[1.0]], WORD, VOCAB, {}, ValueError,
         r"^doc_embeddings and word_embeddings must be rectangular with the same width$"),
        (TEXTS, DOC, WORD.tolist()[:-1] + [[1.0] * 13], VOCAB, {}, ValueError,
         r"^doc_embeddings and word_embeddings must be rectangular with the same width$"),
    ],
)
def test_fit_errors_in_order(data, doc, word, vocab, kwargs, exc, message):
    m = KeyNMF(3)
    with pytest.raises(exc, match=message):
        m.fit(data, doc, word_embeddings=word, vocabulary=vocab, **kwargs)
    assert repr(m) == "KeyNMF(num_topics=3, fitted=false)"


def test_num_topics_bound_is_min_of_documents_and_vocabulary():
    texts, doc = TEXTS[:4], DOC[:4]
    assert fit(KeyNMF(4), texts=texts, doc=doc).doc_topic.shape == (4, 4)
    with pytest.raises(ValueError, match=r"^num_topics \(5\) must be <= min\(num_docs, vocab\) = 4 \(the NNDSVD "
                                         r"initialization requires it\)$"):
        fit(KeyNMF(5), texts=texts, doc=doc)
    with pytest.raises(ValueError, match=r"^num_topics \(3\) must be <= min\(num_docs, vocab\) = 2 "):
        fit(KeyNMF(3), vocab=VOCAB[:2], word=WORD[:2])


def test_a_failed_fit_leaves_the_object_unchanged():
    m = fit(KeyNMF(3))
    before = (m.topic_word, m.keywords(0), m.vocabulary)
    with pytest.raises(ValueError):
        m.fit(TEXTS, DOC[:3], word_embeddings=WORD, vocabulary=VOCAB)
    assert np.array_equal(m.topic_word, before[0]) and m.keywords(0) == before[1] and m.vocabulary == before[2]


# ---- keyword selection

# Three documents over the vocabulary a, b, c, d with 2-D embeddings.
SMALL_VOCAB = ["a", "b", "c", "d"]
SMALL_WORD = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [-1.0, 0.0]])


def small(texts, doc, **ctor):
    return KeyNMF(1, **ctor).fit(texts, np.asarray(doc, float), word_embeddings=SMALL_WORD,
                                 vocabulary=SMALL_VOCAB, iters=5)


@pytest.mark.parametrize(
    "texts, doc, ctor, expected",
    [
        # cosine: c (0.707...) then a; d points against the document
        ([["a", "b", "c", "d", "x"]], [[1.0, 0.0]], {}, [("a", 1.0), ("c", 2 ** -0.5)]),
        # the cut takes the best top_n before the positivity filter
        ([["a", "c", "d"]], [[1.0, 0.0]], dict(top_n=1), [("a", 1.0)]),
        ([["d", "b"]], [[1.0, 0.0]], dict(top_n=1), []),
        # equal scores: the lower position first, and top_n 1 keeps it
        ([["b", "a"]], [[1.0, 1.0]], {}, [("a", 2 ** -0.5), ("b", 2 ** -0.5)]),
        ([["b", "a"]], [[1.0, 1.0]], dict(top_n=1), [("a", 2 ** -0.5)]),
        # dot: plain products, repeats scored once, negative products never kept
        ([["c", "c", "a", "d"]], [[2.0, 3.0]], dict(metric="dot"), [("c", 5.0), ("a", 2.0)]),
        # an all-zero document embedding scores every word 0
        ([["a", "b", "c"]], [[0.0, 0.0]], {}, []),
        ([["a", "b", "c"]], [[0.0, 0.0]], dict(metric="dot"), []),
        # no token in the vocabulary
        ([["x", "A", "y"]], [[1.0, 0.0]], {}, []),
    ],
)
def test_keywords_selected(texts, doc, ctor, expected):
    got = small(texts, doc, **ctor).keywords(0)
    assert [w for w, _ in got] == [w for w, _ in expected]
    assert [s for _, s in got] == pytest.approx([s for _, s in expected], rel=1e-15)


def test_all_zero_word_embedding_never_becomes_a_keyword():
    word = SMALL_WORD.copy()
    word[0] = 0.0
    m = KeyNMF(1).fit([["a", "c"]], [[1.0, 0.0]], word_embeddings=word, vocabulary=SMALL_VOCAB)
    assert [w for w, _ in m.keywords(0)] == ["c"]


def test_duplicate_vocabulary_entry_takes_its_last_position():
    vocab = ["a", "b", "a"]
    word = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 0.2]])
    m = KeyNMF(1, metric="dot").fit([["a", "b", "a"]], [[1.0, 1.0]], word_embeddings=word, vocabulary=vocab)
    assert m.keywords(0) == [("a", 1.2), ("b", 1.0)]
    assert m.vocabulary == vocab and m.topic_word.shape == (1, 3)
    assert m.topic_word[0, 0] == 0.0 and m.topic_word[0, 2] > 0.0


def test_keywords_method():
    m = fit(KeyNMF(3, top_n=4))
    full = m.keywords(0)
    assert len(full) == 4 and all(s > 0 for _, s in full)
    assert m.keywords(0, n=2) == full[:2]
    assert m.keywords(0, 100) == full
    assert m.keywords(0, n=0) == []
    with pytest.raises(ValueError, match=rf"^document index {D} out of range$"):
        m.keywords(D)
    with pytest.raises((TypeError, OverflowError)):
        m.keywords(-1)


def test_corpus_data_uses_its_own_words_and_names():
    corpus = Corpus.from_documents(TEXTS[:6] + [["zzz"]])
    m = KeyNMF(2).fit(corpus, DOC[:7], word_embeddings=WORD, vocabulary=VOCAB)
    plain = KeyNMF(2).fit(TEXTS[:6] + [["zzz"]], DOC[:7], word_embeddings=WORD, vocabulary=VOCAB)
    assert m.doc_names == corpus.doc_names
    assert plain.doc_names == [f"doc_{i}" for i in range(7)]
    assert [m.keywords(d) for d in range(7)] == [plain.keywords(d) for d in range(7)]
    assert m.keywords(6) == [] and m.doc_topic.shape == (7, 2)
    assert np.array_equal(m.topic_word, plain.topic_word)


# ---- the fitted model

def test_planted_topics_recovered():
    m = fit(KeyNMF(3), iters=200)
    groups = [{w.split("_")[0] for w in words[:5]} for words in m.top_words(8)]
    assert all(len(g) == 1 for g in groups) and len(set.union(*groups)) == 3
    assert m.topic_word.shape == (3, V) and m.doc_topic.shape == (D, 3)
    assert np.allclose(m.topic_word.sum(axis=1), 1.0) and np.allclose(m.doc_topic.sum(axis=1), 1.0)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert m.top_words(3, topic=1, weights=True)[0][0] == m.top_words(3)[1][0]
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=3)
    coherence = m.coherence(5)
    assert coherence.shape == (3,) and np.all(np.isfinite(coherence))


def test_topic_names_are_read_only():
    m = fit()
    with pytest.raises(AttributeError):
        m.topic_names = ["x", "y", "z"]
    with pytest.raises(AttributeError):
        del m.topic_names


def test_history_convergence_and_zero_iterations():
    m = fit(iters=0)
    assert len(m.fit_history) == 1 and m.fit_history[0][0] == 1
    assert m.reconstruction_error == m.fit_history[0][1]
    assert m.converged is False and m.early_stopped is False
    m = fit(iters=30, convergence_tol=-0.0)
    assert [i for i, _ in m.fit_history] == list(range(1, 32)) and not m.converged
    assert m.reconstruction_error == m.fit_history[-1][1] < m.fit_history[0][1]
    assert fit(iters=500, convergence_tol=1e-3).converged


def test_seed_has_no_effect():
    a, b = fit(KeyNMF(3, seed=1)), fit(KeyNMF(3, seed=987654321))
    assert np.array_equal(a.topic_word, b.topic_word) and np.array_equal(a.doc_topic, b.doc_topic)
    assert a.fit_history == b.fit_history and a.keywords(3) == b.keywords(3)


# ---- saving

def tol_and_iters(path):
    """Fields 4 and 5 of a saved record: the iteration cap and the tolerance."""
    data = path.read_bytes()
    (length,) = struct.unpack_from("<Q", data, 24)
    return struct.unpack_from("<Qd", data, 32 + length)


def test_unfitted_object_saves_and_loads(tmp_path):
    m = KeyNMF(3, top_n=7, metric="dot", seed=5)
    m.save(str(tmp_path / "u.morvel"))
    back = KeyNMF.load(str(tmp_path / "u.morvel"))
    assert back.settings == m.settings and repr(back) == "KeyNMF(num_topics=3, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.topic_word
    back.save(str(tmp_path / "again.morvel"))
    assert (tmp_path / "again.morvel").read_bytes() == (tmp_path / "u.morvel").read_bytes()


def test_fitted_object_round_trips_bit_for_bit(tmp_path):
    m = fit(KeyNMF(3, top_n=5), iters=50, convergence_tol=1e-3)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    assert path.read_bytes()[:8] == b"MORVEL\x01\x37"
    assert tol_and_iters(path) == (50, 1e-3)
    back = KeyNMF.load(str(path))
    assert repr(back) == repr(m) and back.settings == m.settings
    for name in ("topic_word", "doc_topic"):
        assert getattr(back, name).tobytes() == getattr(m, name).tobytes()
    for name in ("vocabulary", "doc_names", "topic_names", "fit_history", "converged", "reconstruction_error"):
        assert getattr(back, name) == getattr(m, name)
    assert [back.keywords(d) for d in range(D)] == [m.keywords(d) for d in range(D)]
    assert back.top_words(5, weights=True) == m.top_words(5, weights=True)
    assert np.array_equal(back.coherence(5), m.coherence(5))
    back.save(str(tmp_path / "again.morvel"))
    assert (tmp_path / "again.morvel").read_bytes() == path.read_bytes()

    # The stored tolerance is the next fit's default; the cap is not.
    fit(back)
    back.save(str(path))
    assert tol_and_iters(path) == (200, 1e-3)
    assert np.array_equal(back.topic_word, fit(KeyNMF(3, top_n=5), convergence_tol=1e-3).topic_word)


# ---- damaged and crafted files, loaded in a child process

def record(num_topics=2, top_n=3, metric="cosine", fitted=True, vocab=("a", "b", "c"), names=("d0", "d1"),
           docs=((0, 1), (2,)), model=True, topic_word=None, keywords=None, metric_bytes=None):
    """A KeyNMF save file: header, then the 21 fields in order."""
    def u64(x): return struct.pack("<Q", x)
    def s(x): return u64(len(x)) + x.encode()
    def rows(r): return u64(len(r)) + b"".join(u64(len(row)) + struct.pack(f"<{len(row)}d", *row) for row in r)
    def some(b): return b"\x01" + b
    V, K, Dn = len(vocab), num_topics, len(names)
    df = [sum(v in d for d in docs) for v in range(V)]
    cf = [sum(d.count(v) for d in docs) for v in range(V)]
    out = b"MORVEL\x01\x37" + u64(num_topics) + u64(top_n)
    out += metric_bytes if metric_bytes is not None else s(metric)
    out += u64(200) + struct.pack("<d", 0.0) + u64(13) + bytes([fitted])
    out += u64(V) + b"".join(s(w) for w in vocab) + u64(Dn) + b"".join(s(n) for n in names)
    out += u64(V) + struct.pack(f"<{V}I", *df) + u64(V) + struct.pack(f"<{V}I", *cf)
    out += u64(len(docs)) + b"".join(u64(len(d)) + struct.pack(f"<{len(d)}I", *d) for d in docs)
    if not model:
        return out + b"\x00" * 9
    tw = topic_word if topic_word is not None else [[1.0 / V] * V] * K
    dt = [[1.0 / max(K, 1)] * K] * Dn
    kw = keywords if keywords is not None else [[(0, 0.5)]] * Dn
    out += some(rows(tw)) + some(rows(dt)) + some(rows(tw)) + some(rows(dt))
    out += some(struct.pack("<d", 0.25)) + some(u64(1) + struct.pack("<d", 0.25)) + some(b"\x00") + some(u64(0))
    out += some(u64(len(kw)) + b"".join(u64(len(r)) + b"".join(struct.pack("<Id", p, x) for p, x in r) for r in kw))
    return out


def test_damaged_foreign_and_crafted_files_refused(tmp_path):
    good = tmp_path / "good.morvel"
    fit(KeyNMF(3)).save(str(good))
    data = good.read_bytes()
    cases = {
        "good": data,
        "crafted good": record(),
        "truncated": data[: len(data) // 2],
        "short": data[:5],
        "foreign": data[:7] + bytes([3]) + data[8:],
        "version": data[:6] + b"\x02" + data[7:],
        "metric": record(metric="Cosine"),
        "num_topics": record(num_topics=0),
        "top_n": record(top_n=0),
        "topic_word width": record(topic_word=[[0.5, 0.5]] * 2),
        "keyword position": record(keywords=[[(3, 1.0)], []]),
        "keyword rows": record(keywords=[[]]),
        "document id": record(docs=((0, 3), (2,))),
        "documents per name": record(docs=((0,),)),
        "huge metric length": record(metric_bytes=struct.pack("<Q", 2 ** 62)),
        "huge vocabulary count": data[:8 + 8 + 8 + 14 + 8 + 8 + 8 + 1] + struct.pack("<Q", 2 ** 61),
        "hand-made without model": record(model=False),
        "unfitted with stale corpus": record(fitted=False, model=False, docs=((7,),)),
    }
    paths = {}
    for name, content in cases.items():
        paths[name] = tmp_path / (name.replace(" ", "_") + ".morvel")
        paths[name].write_bytes(content)
    code = textwrap.dedent(f"""
        from _morvel import KeyNMF
        for name, path in {[(k, str(v)) for k, v in paths.items()]!r}:
            try:
                m = KeyNMF.load(path)
                try:
                    m.topic_word
                    state = "model"
                except RuntimeError:
                    state = "no model"
                print(name, "|", "loaded", repr(m), state)
            except ValueError as e:
                print(name, "|", e)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    got = dict(line.split(" | ", 1) for line in r.stdout.splitlines())
    invalid = "not a valid morvel model file: "
    assert got.pop("good") == "loaded KeyNMF(num_topics=3, fitted=true) model"
    assert got.pop("crafted good") == "loaded KeyNMF(num_topics=2, fitted=true) model"
    assert got.pop("hand-made without model") == "loaded KeyNMF(num_topics=2, fitted=true) no model"
    assert got.pop("unfitted with stale corpus") == "loaded KeyNMF(num_topics=2, fitted=false) no model"
    assert got.pop("short").startswith("not a morvel model file (unrecognized header")
    assert got.pop("foreign").startswith("file was saved by model ")
    assert got.pop("version").startswith("unsupported save-format version 2")
    for name, message in got.items():
        assert message.startswith(invalid), (name, message)


def test_ctrl_c_stops_a_fit_and_keeps_the_model():
    setup = """
        import sys
        sys.path.insert(0, "tests/python")
        import numpy as np
        from _morvel import KeyNMF
        from test_keynmf import planted
        texts, doc, word, vocab = planted()
        m = KeyNMF(3).fit(texts, doc, word_embeddings=word, vocabulary=vocab, iters=3)
        before = m.topic_word
        # Scoring alone takes about a second: 4000 documents of 300 distinct words in 2000 dimensions.
        rng = np.random.default_rng(1)
        big_vocab = [f"w{v}" for v in range(600)]
        big_texts = [[big_vocab[v] for v in rng.permutation(600)[:300]] for _ in range(4000)]
        big_doc, big_word = rng.random((4000, 2000)), rng.random((600, 2000))
    """
    calls = {
        "updates": "m.fit(texts, doc, word_embeddings=word, vocabulary=vocab, iters=10**15, convergence_tol=0.0)",
        "scoring": "m.fit(big_texts, big_doc, word_embeddings=big_word, vocabulary=big_vocab, iters=0)",
    }
    kept = "np.array_equal(m.topic_word, before) and len(m.fit_history) == 4 and m.vocabulary == vocab"
    lines, err = interrupt_each(setup, calls, kept)
    assert lines == [f"{name} stopped True True" for name in calls], err


# ---- damaged files: what loads saves back

import saved_fields as sf  # noqa: E402


def keyword_rows(c):
    for _ in range(c.u64()):
        c.take(c.u64() * 12)


def documents(c):
    for _ in range(c.u64()):
        c.vec(4)


LAYOUT = [sf.WORD, sf.WORD, sf.string, sf.WORD, sf.WORD, sf.WORD, sf.BYTE, sf.STRINGS, sf.STRINGS,
          lambda c: c.vec(4), lambda c: c.vec(4), documents] + [sf.opt(sf.ROWS)] * 4 + [
          sf.opt(sf.WORD), sf.opt(sf.VEC), sf.opt(sf.BYTE), sf.opt(sf.WORD), sf.opt(keyword_rows)]


@pytest.mark.parametrize("changes, problem", [
    # A fitted file without a table whose empty default the save would write back.
    ({"f14": b"\x00"}, "doc_topic is missing"),
    ({"f15": b"\x00"}, "h is missing"),
    ({"f16": b"\x00"}, "w is missing"),
    ({"f21": b"\x00"}, "keywords is missing"),
    ({"f5": struct.pack("<d", -1.0)}, "convergence_tol is -1, expected a finite value >= 0"),
    ({"f5": struct.pack("<d", math.nan)}, "convergence_tol is NaN, expected a finite value >= 0"),
])
def test_damaged_file_is_refused(tmp_path, changes, problem):
    path = tmp_path / "m.morvel"
    fit().save(str(path))
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    assert header + b"".join(fields) == path.read_bytes()
    path.write_bytes(sf.variant(header, fields, **changes))
    with pytest.raises(ValueError) as e:
        KeyNMF.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {problem}"


@pytest.mark.parametrize("fitted", [False, True])
@pytest.mark.parametrize("changes, kwargs", [
    ({"f1": packed(0)}, {"num_topics": 0}),
    ({"f2": packed(0)}, {"top_n": 0}),
    ({"f3": packed("Cosine")}, {"metric": "Cosine"}),
])
def test_a_file_with_a_setting_the_constructor_refuses_is_refused(tmp_path, fitted, changes, kwargs):
    path = tmp_path / "m.morvel"
    (fit() if fitted else KeyNMF(3)).save(str(path))
    refused_like_the_constructor(KeyNMF, path, [sf.WORD, sf.WORD, sf.string, sf.rest], changes,
                                 {"num_topics": 3, **kwargs})


def test_absent_loss_and_flags_save_back(tmp_path):
    path = tmp_path / "m.morvel"
    m = fit()
    m.save(str(path))
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    path.write_bytes(sf.variant(header, fields, f17=b"\x00", f18=b"\x00", f19=b"\x00", f20=b"\x00"))
    back = KeyNMF.load(str(path))
    back.save(str(tmp_path / "again.morvel"))
    again = KeyNMF.load(str(tmp_path / "again.morvel"))
    assert np.array_equal(again.topic_word, m.topic_word) and again.keywords(0) == m.keywords(0)
    assert math.isnan(again.reconstruction_error) and again.fit_history == []
