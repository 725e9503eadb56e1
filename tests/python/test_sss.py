"""SemanticSignalSeparation: independent axes of document embeddings, words scored on them."""

import math
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from ctrl_c import ctrl_c_during
from patch_settings import packed, refused_like_the_constructor
import saved_fields as sf

from _morvel import Corpus, KeyNMF, SemanticSignalSeparation as S3

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"


def planted(num_topics=3, per=6, docs=90, width=8, seed=0):
    """Topic t owns the words wt_0 .. wt_{per-1}, whose embeddings lie along axis t; a document's
    embedding mixes the axes with independent uniform weights, its tokens drawn by those weights."""
    rng = np.random.default_rng(seed)
    vocab = [f"w{t}_{i}" for t in range(num_topics) for i in range(per)]
    word = 0.1 * rng.standard_normal((len(vocab), width))
    for v in range(len(vocab)):
        word[v, v // per] += 2.0  # well past the document mean, so each topic's words are its heavier side
    weights = rng.random((docs, num_topics))
    doc = 0.05 * rng.standard_normal((docs, width))
    doc[:, :num_topics] += weights
    texts = []
    for d in range(docs):
        p = weights[d] / weights[d].sum()
        texts.append([f"w{rng.choice(num_topics, p=p)}_{rng.integers(per)}" for _ in range(12)])
    return texts, doc, word, vocab


TEXTS, DOC, WORD, VOCAB = planted()


def fit(model=None, texts=TEXTS, doc=DOC, word=WORD, vocab=VOCAB, **kwargs):
    return (model or S3(3)).fit(texts, doc, word, vocabulary=vocab, **kwargs)


def total_key(x):
    b = struct.unpack("<q", struct.pack("<d", x))[0]
    return b if b >= 0 else b ^ 0x7FFFFFFFFFFFFFFF


# ---- construction

def test_defaults_settings_repr_and_unfitted_getters():
    m = S3(4)
    assert m.num_topics == 4
    assert list(m.settings.items()) == [("num_topics", 4), ("feature_importance", "combined"), ("iters", 200),
                                        ("convergence_tol", 1e-4), ("seed", 13)]
    assert repr(m) == "SemanticSignalSeparation(num_topics=4, feature_importance='combined', fitted=false)"
    assert not hasattr(m, "seed") and not hasattr(m, "transform") and not hasattr(m, "topic_names")
    for name in ("components", "axial_components", "source_scores", "topic_word", "doc_topic", "vocabulary",
                 "fit_history", "converged", "early_stopped"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.top_words(pole="sideways")  # the fit is checked before the pole
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.coherence()


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {"feature_importance": "bogus"}, ValueError, "num_topics must be >= 1, got 0"),
    ((-2,), {}, ValueError, "num_topics must be >= 1, got -2"),
    ((2,), {"feature_importance": "Combined", "iters": 0}, ValueError,
     "feature_importance must be one of 'combined', 'axial', 'angular'"),
    ((2,), {"iters": 0, "convergence_tol": 0.0}, ValueError, "iters must be >= 1"),
    ((2,), {"convergence_tol": 0.0}, ValueError, "convergence_tol must be a finite value > 0"),
    ((2,), {"convergence_tol": float("nan")}, ValueError, "convergence_tol must be a finite value > 0"),
    ((2,), {"convergence_tol": -1e-3}, ValueError, "convergence_tol must be a finite value > 0"),
    ((2,), {"convergence_tol": float("inf")}, ValueError, "convergence_tol must be a finite value > 0"),
    ((2,), {"iters": "many"}, TypeError, "iters"),
    ((2,), {"feature_importance": 3}, TypeError, "feature_importance"),
])
def test_constructor_checks_in_order(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        S3(*args, **kwargs)


# ---- fit

def test_fit_results_shapes_and_poles():
    m = fit()
    assert m.fit(TEXTS, DOC, WORD, vocabulary=VOCAB) is m
    D, V = len(TEXTS), len(m.vocabulary)
    assert sorted(m.vocabulary) == sorted(VOCAB)
    for name, shape in (("components", (3, V)), ("axial_components", (3, V)), ("topic_word", (3, V)),
                        ("source_scores", (D, 3)), ("doc_topic", (D, 3))):
        assert getattr(m, name).shape == shape, name
    assert np.allclose(m.topic_word.sum(axis=1), 1.0) and np.allclose(m.doc_topic.sum(axis=1), 1.0)
    positive = np.where(m.components > 0, m.components, 0)
    assert np.allclose(m.topic_word, positive / positive.sum(axis=1, keepdims=True), rtol=1e-13, atol=0)
    assert m.converged is True and m.early_stopped is True
    hist = m.fit_history
    assert [i for i, _ in hist] == list(range(1, len(hist) + 1)) and hist[-1][1] < 1e-4
    assert repr(m) == "SemanticSignalSeparation(num_topics=3, feature_importance='combined', fitted=true)"
    # Each axis finds one planted topic's words at its positive pole.
    owners = [{w[1] for w in m.top_words(5, topic=k)} for k in range(3)]
    assert sorted(owners, key=min) == [{"0"}, {"1"}, {"2"}]
    # Axes point to their heavier side.
    a = m.axial_components
    assert np.all(np.where(a > 0, a, 0).sum(axis=1) >= -np.where(a <= 0, a, 0).sum(axis=1))


def test_same_seed_same_model_other_seed_other_start():
    a, b, c = fit(S3(3, seed=5)), fit(S3(3, seed=5)), fit(S3(3, seed=6))
    for name in ("components", "axial_components", "source_scores", "topic_word", "doc_topic", "fit_history"):
        assert np.array_equal(np.asarray(getattr(a, name)), np.asarray(getattr(b, name))), name
    assert a.fit_history[0] != c.fit_history[0]


@pytest.mark.parametrize("mode", ["axial", "angular", "combined"])
def test_partial_vocabulary_masks_uncovered_words(mode):
    covered = VOCAB[:12]  # the words of topic 2 have no embedding
    m = S3(2, feature_importance=mode).fit(TEXTS, DOC, WORD[:12], vocabulary=covered)
    vocab = m.vocabulary
    assert len(vocab) == len(VOCAB)
    masked = [i for i, w in enumerate(vocab) if w not in covered]
    assert len(masked) == 6
    assert np.all(m.axial_components[:, masked] == 0) and np.all(m.components[:, masked] == 0)
    for k in range(2):
        if np.any(m.components[k] > 0):
            assert np.all(m.topic_word[k, masked] == 0)
    if mode == "angular":
        sq = (m.components ** 2).sum(axis=0)
        kept = [i for i in range(len(vocab)) if i not in masked]
        assert np.allclose(sq[kept], 1.0) and np.all(sq[masked] == 0)


def test_top_words_by_pole_in_total_order():
    m = S3(2, feature_importance="axial").fit(TEXTS, DOC, WORD[:12], vocabulary=VOCAB[:12])
    comp, vocab = m.components, m.vocabulary
    V = len(vocab)
    for pole, sign in (("positive", -1), ("negative", 1)):
        for k in range(2):
            # Masked words tie at zero (some as -0.0 after an orientation flip): lower id first.
            order = sorted(range(V), key=lambda w: (sign * total_key(comp[k, w]), w))
            got = m.top_words(V + 5, topic=k, pole=pole, weights=True)
            assert [w for w, _ in got] == [vocab[i] for i in order]
            assert [x for _, x in got] == [comp[k, i] for i in order]
        assert m.top_words(3, pole=pole) == [[vocab[i] for i in sorted(
            range(V), key=lambda w: (sign * total_key(comp[k, w]), w))[:3]] for k in range(2)]
    assert m.top_words(3, pole="negative", weights=True)[0][0][1] == comp[0].min()
    with pytest.raises(ValueError, match=r"^pole must be 'positive' or 'negative'$"):
        m.top_words(pole="Positive", topic=9)  # the pole is checked before the topic
    with pytest.raises(ValueError, match=r"^topic 2 out of range \(num_topics=2\)$"):
        m.top_words(topic=2)


def test_coherence_of_positive_poles():
    m = fit()
    c = m.coherence(5)
    assert c.shape == (3,) and np.all(np.isfinite(c))
    assert np.array_equal(m.coherence(5, texts=TEXTS), m.coherence(5, texts=TEXTS))
    with pytest.raises(TypeError):
        m.coherence(TEXTS)


def fit_error(args, kwargs):
    with pytest.raises(ValueError) as e:
        S3(kwargs.pop("k", 2)).fit(*args, **kwargs)
    return str(e.value)


def test_fit_errors_in_order():
    doc2 = DOC[:2]
    cases = [
        ((TEXTS, DOC, WORD), {"vocabulary": 5}, None),  # argument error, not ValueError
        (("text", DOC, WORD), {}, "fit() expects a Corpus or a list of token lists"),
        (([[], []], DOC, WORD), {}, None),  # the builder's own message
        ((TEXTS, doc2, "x"), {}, f"doc_embeddings has 2 rows but corpus has {len(TEXTS)} documents"),
        ((TEXTS, np.where(np.arange(8) == 3, np.nan, DOC), "x"), {},
         "doc_embeddings contains non-finite values (NaN or inf) at row 0, col 3"),
        ((TEXTS, np.zeros((len(TEXTS), 0)), "x"), {}, "doc_embeddings has zero-width rows"),
        ((TEXTS, [[1.0, 2.0]] + [[1.0]] * (len(TEXTS) - 1), "x"), {},
         "doc_embeddings has ragged rows; every document vector must have the same length"),
        ((TEXTS, DOC, np.full((3, 8), np.inf)), {}, "vocab_embeddings contains non-finite values (NaN or inf) at row 0, col 0"),
        ((TEXTS, DOC, np.zeros((3, 7))), {},
         "vocab_embeddings dim must equal doc_embeddings dim (8); word and document vectors must live in the "
         "same embedding space"),
        ((TEXTS, DOC, WORD[:3]), {"vocabulary": VOCAB}, "vocab_embeddings has 3 rows but vocabulary has 18 words"),
        ((TEXTS, DOC, WORD[:3]), {"vocabulary": ["a", "b", "a"]},
         "vocabulary has a duplicate word 'a'; every word must be unique"),
        ((TEXTS, DOC, WORD[:2]), {"vocabulary": ["a", "b"]},
         "no corpus term has a vocab_embeddings row; check that `vocabulary` covers the corpus vocabulary"),
        ((TEXTS, DOC, WORD[:3]), {},
         "vocab_embeddings has 3 rows but the corpus vocabulary has 18 terms; pass vocabulary= to align them by word"),
        ((TEXTS, DOC, WORD), {"vocabulary": VOCAB, "k": 9},
         "num_topics (9) must be <= min(num_docs, embedding_dim) = 8 for FastICA"),
    ]
    with pytest.raises(TypeError, match="vocabulary"):
        S3(2).fit(*cases[0][0], **cases[0][1])
    assert "empty" in fit_error(*cases[2][:2])
    for args, kwargs, message in cases[1:]:
        if message is not None:
            assert fit_error(args, dict(kwargs)) == message


def test_empty_token_lists_leave_the_corpus_and_k_at_the_bound():
    texts = [["a", "b"], [], ["b", "c"], ["c", "a"]]
    emb = np.array([[1.0, 0.0], [0.0, 1.0], [0.5, 0.5]])
    with pytest.raises(ValueError, match="doc_embeddings has 4 rows but corpus has 3 documents"):
        S3(1).fit(texts, np.ones((4, 2)), emb, vocabulary=["a", "b", "c"])
    m = S3(2).fit(texts, [[1.0, 0.0], [0.0, 1.0], [0.3, 0.2]], emb, vocabulary=["a", "b", "c"])
    assert m.source_scores.shape == (3, 2)


def test_corpus_input_matches_token_lists():
    a, b = fit(texts=Corpus.from_documents(TEXTS)), fit()
    assert a.vocabulary == b.vocabulary and np.array_equal(a.components, b.components)


def test_non_finite_result_refused_and_object_kept():
    m = fit()
    before = m.components
    huge = np.full_like(WORD, 1e308)
    with pytest.raises(ValueError, match=r"^S³ fit produced non-finite values; check that the embeddings are finite "
                                         r"and reasonably scaled \(e\.g\. L2-normalized\)$"):
        m.fit(TEXTS, DOC, huge, vocabulary=VOCAB)
    assert np.array_equal(m.components, before)


def test_one_document_one_topic():
    m = S3(1).fit([["a", "b", "c"]], [[0.5, -1.0]], [[1.0, 0.0], [0.0, 1.0], [2.0, 2.0]],
                  vocabulary=["a", "b", "c"])
    assert m.fit_history[0][0] == 1 and len(m.fit_history) == 1 and m.converged
    assert np.all(m.components == 0) and np.allclose(m.topic_word, 1 / 3) and m.doc_topic.tolist() == [[1.0]]


# ---- save and load

def test_save_load_bit_for_bit(tmp_path):
    m = fit(S3(3, feature_importance="angular", iters=50, convergence_tol=1e-3, seed=9))
    path = tmp_path / "s3.morvel"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x2d"
    back = S3.load(str(path))
    for name in ("components", "axial_components", "source_scores", "topic_word", "doc_topic"):
        assert np.array_equal(getattr(back, name), getattr(m, name)), name
    assert back.fit_history == m.fit_history and back.converged == m.converged
    assert back.vocabulary == m.vocabulary and back.settings == m.settings and repr(back) == repr(m)
    assert back.top_words(4, pole="negative", weights=True) == m.top_words(4, pole="negative", weights=True)
    assert np.array_equal(back.coherence(5), m.coherence(5))
    back.save(str(tmp_path / "again.morvel"))
    assert (tmp_path / "again.morvel").read_bytes() == data


def test_save_unfitted_refused(tmp_path):
    path = tmp_path / "none.morvel"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        S3(2).save(str(path))
    assert not path.exists()


def u64(x):
    return struct.pack("<Q", x)


def s3_file(K=1, mode="axial", iters=200, tol=1e-4, fitted=1, model=True, model_k=None, variant=0, vocab=("a", "b"),
            docs=((0, 1), (1,)), comp_width=None, score_rows=None, flag=1):
    """A SemanticSignalSeparation save file written field by field."""
    def s(x): return u64(len(x.encode())) + x.encode()
    def rows(r): return u64(len(r)) + b"".join(u64(len(row)) + struct.pack(f"<{len(row)}d", *row) for row in r)
    V, D = len(vocab), len(docs)
    out = b"MORVEL\x01\x2d" + u64(K) + s(mode) + u64(iters) + struct.pack("<d", tol) + u64(13) + bytes([fitted])
    if model:
        Kk = K if model_k is None else model_k
        width = V if comp_width is None else comp_width
        kv = [[1.0 / width] * width] * Kk
        dk = [[1.0] * Kk] * (D if score_rows is None else score_rows)
        out += bytes([flag]) + u64(Kk) + struct.pack("<I", variant) + rows(kv) + rows(kv) + rows(dk) + rows(kv)
        out += rows(dk) + u64(1) + u64(1) + struct.pack("<d", 0.0) + b"\x01"
    else:
        out += b"\x00"
    out += u64(V) + b"".join(s(w) for w in vocab)
    out += u64(D) + b"".join(u64(len(d)) + struct.pack(f"<{len(d)}I", *d) for d in docs)
    return out


def test_foreign_truncated_and_crafted_files_refused(tmp_path):
    good = tmp_path / "good.morvel"
    fit().save(str(good))
    data = good.read_bytes()
    other = tmp_path / "other.morvel"
    KeyNMF(2).save(str(other))
    cases = {
        "good": data,
        "crafted good": s3_file(),
        "crafted unfitted": s3_file(fitted=0, model=False, docs=()),
        "foreign": other.read_bytes(),
        "truncated": data[: len(data) // 2],
        "short": data[:5],
        "mode text": s3_file(mode="Axial"),
        "mode of model": s3_file(mode="angular"),
        "variant index": s3_file(variant=3),
        "flag byte": s3_file(flag=2),
        "num_topics": s3_file(K=0, model=False, fitted=0),
        "model num_topics": s3_file(model_k=2),
        "iters": s3_file(iters=0),
        "tolerance": s3_file(tol=float("nan")),
        "components width": s3_file(comp_width=3),
        "score rows": s3_file(score_rows=1),
        "word id": s3_file(docs=((0, 2), (1,))),
        "fitted without model": s3_file(model=False),
        "model on unfitted": s3_file(fitted=0),
        "huge vocabulary count": s3_file(model=False, fitted=0, vocab=(), docs=())[:-16] + u64(2 ** 61),
    }
    paths = {}
    for name, content in cases.items():
        paths[name] = tmp_path / (name.replace(" ", "_") + ".morvel")
        paths[name].write_bytes(content)
    code = textwrap.dedent(f"""
        from _morvel import SemanticSignalSeparation
        for name, path in {[(k, str(v)) for k, v in paths.items()]!r}:
            try:
                m = SemanticSignalSeparation.load(path)
                print(name, "|", "loaded", repr(m))
            except ValueError as e:
                print(name, "|", e)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    got = dict(line.split(" | ", 1) for line in r.stdout.splitlines())
    assert got.pop("good") == "loaded SemanticSignalSeparation(num_topics=3, feature_importance='combined', fitted=true)"
    assert got.pop("crafted good") == "loaded SemanticSignalSeparation(num_topics=1, feature_importance='axial', fitted=true)"
    assert got.pop("crafted unfitted") == \
        "loaded SemanticSignalSeparation(num_topics=1, feature_importance='axial', fitted=false)"
    assert got.pop("foreign") == "file was saved by model KeyNMF but you are trying to load it as SemanticSignalSeparation"
    assert got.pop("short").startswith("not a morvel model file (unrecognized header")
    for name, message in got.items():
        assert message.startswith("not a valid morvel model file: "), (name, message)


@pytest.mark.parametrize("changes, kwargs", [
    ({"f1": packed(0)}, {"num_topics": 0}),
    ({"f2": packed("Axial")}, {"feature_importance": "Axial"}),
    ({"f3": packed(0)}, {"iters": 0}),
    ({"f4": packed(math.nan)}, {"convergence_tol": math.nan}),
    ({"f4": packed(0.0)}, {"convergence_tol": 0.0}),
])
def test_a_file_with_a_setting_the_constructor_refuses_is_refused(tmp_path, changes, kwargs):
    path = tmp_path / "m.morvel"
    fit().save(str(path))
    refused_like_the_constructor(S3, path, [sf.WORD, sf.string, sf.WORD, sf.WORD, sf.rest], changes,
                                 {"num_topics": 3, **kwargs})


def test_ctrl_c_stops_the_fit_and_keeps_the_model():
    # The planted signals converge exactly (the measure reaches 0) in a few hundred iterations;
    # Gaussian documents hold no independent signals, so FastICA never meets this tolerance.
    m = fit(S3(3, iters=10**9, convergence_tol=1e-300))
    before = (m.components.copy(), m.doc_topic.copy(), m.fit_history)
    noise = np.random.default_rng(0).normal(size=(len(TEXTS) * 40, DOC.shape[1]))
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
        fit(m, texts=TEXTS * 40, doc=noise)
    assert np.array_equal(m.components, before[0]) and np.array_equal(m.doc_topic, before[1])
    assert m.fit_history == before[2]
