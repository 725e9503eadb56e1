"""Top2Vec: the fit with word embeddings, size order, merging and hierarchical reduction, the
searches, the surface and saved files."""

import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

from _morvel import BERTopic, Top2Vec
from ctrl_c import ctrl_c_during
from records import f64, string, strings, u64
from synth import planted_blobs

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
NO_TOPICS = r"^model found no topics \(num_topics=0\); refit with a smaller min_cluster_size or more data$"


def word_table(per=8, num_topics=3, dim=16, seed=1):
    """Word embeddings near their topic's axis, for the words of planted_blobs, plus one word with
    no topic ("zz") and a duplicate of w0_0 whose later row wins."""
    rng = np.random.default_rng(seed)
    vocab, rows = [], []
    for t in range(num_topics):
        for i in range(per):
            v = rng.normal(scale=0.05, size=dim)
            v[t] += 1.0
            vocab.append(f"w{t}_{i}")
            rows.append(v)
    vocab += ["w0_0", "zz"]
    rows += [np.eye(dim)[0], np.eye(dim)[5]]
    return vocab, np.array(rows)


@pytest.fixture(scope="module")
def blobs():
    return planted_blobs()


@pytest.fixture(scope="module")
def fitted(blobs):
    texts, emb, _ = blobs
    vocab, words = word_table()
    return Top2Vec(n_components=0, clusterer="kmeans", num_clusters=3).fit(texts, emb, word_embeddings=words,
                                                                             vocabulary=vocab)


def test_constructor_and_settings():
    s = Top2Vec().settings
    assert list(s) == ["n_components", "min_cluster_size", "min_samples", "reducer", "n_neighbors", "clusterer",
                       "num_clusters", "resolution", "knn_neighbors", "diagnostics", "min_dist", "spread", "n_epochs",
                       "negative_sample_rate", "repulsion_strength", "metric", "seed"]
    with pytest.raises(TypeError, match="unexpected keyword argument 'nr_topics'"):
        Top2Vec(nr_topics=3)
    with pytest.raises(ValueError, match="^min_cluster_size must be >= 2$"):
        Top2Vec(min_cluster_size=1, reducer="x")
    m = Top2Vec()
    assert repr(m) == "Top2Vec(fitted=false, num_topics=0)"
    assert m.converged is None and m.fit_history == []
    for name in ("num_topics", "labels", "topic_sizes", "topic_vectors", "topic_word", "doc_topic", "vocabulary",
                 "topic_names"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)


def test_fit_checks_in_order(blobs):
    texts, emb, _ = blobs
    vocab, words = word_table()
    m = Top2Vec(n_components=0)
    cases = [
        (dict(data="text", doc_embeddings=emb, vocabulary="abc"), TypeError, "argument 'vocabulary'"),
        (dict(data="text", doc_embeddings=emb), ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
        (dict(data=texts, doc_embeddings=emb[:9]), ValueError,
         rf"^doc_embeddings has 9 rows but corpus has {len(texts)} documents$"),
        (dict(data=texts, doc_embeddings=emb, word_embeddings=words), ValueError,
         "^word_embeddings requires `vocabulary` to align them$"),
        (dict(data=texts, doc_embeddings=emb, word_embeddings=words[:4], vocabulary=vocab[:5]), ValueError,
         r"^word_embeddings has 4 rows but vocabulary has 5 words$"),
        (dict(data=texts, doc_embeddings=emb, word_embeddings=[[1.0, np.inf]], vocabulary=["a"]), ValueError,
         r"^word_embeddings contains non-finite values \(NaN or inf\) at row 0, col 1$"),
        (dict(data=texts, doc_embeddings=emb, word_embeddings=[[1.0, 2.0], [1.0]], vocabulary=["a", "b"]), ValueError,
         "^word_embeddings has ragged rows; every word vector must have the same length$"),
        (dict(data=texts, doc_embeddings=emb, word_embeddings=words[:, :3], vocabulary=vocab), ValueError,
         r"^word_embeddings dim \(3\) must equal doc_embeddings dim \(16\); word and document vectors must live in "
         r"the same embedding space$"),
        (dict(data=[["a"], ["b"]], doc_embeddings=[[1.0], [1.0, 2.0]]), ValueError,
         "^doc_embeddings has ragged rows"),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error, match=message):
            m.fit(**kwargs)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.labels


def test_planted_topics_recovered_and_size_ordered(fitted, blobs):
    texts, emb, truth = blobs
    m = fitted
    assert m.num_topics == 3 and repr(m) == "Top2Vec(fitted=true, num_topics=3)"
    labels = np.array(m.labels)
    for k in range(3):
        assert len(set(truth[labels == k])) == 1
    sizes = m.topic_sizes
    assert sizes == sorted(sizes, reverse=True) and sum(sizes) == len(texts)
    assert np.allclose(m.doc_topic.sum(1), 1.0)
    assert m.topic_vectors.shape == (3, 16)
    for k in range(3):
        assert np.allclose(m.topic_vectors[k], emb[labels == k].mean(0))
    # Centroid words by default with word embeddings; both representations name the planted words.
    for k, (centroid, ctfidf) in enumerate(zip(m.top_words(4), m.top_words(4, representation="c-tf-idf"))):
        owner = truth[labels == k][0]
        assert {w.split("_")[0] for w in centroid} == {f"w{owner}"}
        assert {w.split("_")[0] for w in ctfidf} == {f"w{owner}"}
    pairs = m.top_words(5, topic=0, weights=True)
    assert len(pairs) == 5 and [p[1] for p in pairs] == sorted((p[1] for p in pairs), reverse=True)
    with pytest.raises(ValueError, match=r"^representation must be 'centroid' or 'c-tf-idf', got \"tfidf\"$"):
        m.top_words(representation="tfidf")
    assert m.transform(None, emb).tobytes() == m.doc_topic.tobytes()
    fresh = Top2Vec(n_components=0, clusterer="kmeans", num_clusters=3)
    assert fresh.fit_transform(texts, emb).tobytes() == fresh.doc_topic.tobytes()
    with pytest.raises(ValueError, match="^Top2Vec.transform requires doc_embeddings$"):
        m.transform(texts)
    assert m.coherence(5).shape == (3,)


def test_without_word_embeddings(blobs):
    texts, emb, _ = blobs
    m = Top2Vec(n_components=0, clusterer="kmeans", num_clusters=3).fit(texts, emb, vocabulary=["ignored"])
    assert m.top_words(3) == m.top_words(3, representation="c-tf-idf")
    with pytest.raises(ValueError, match=r"^representation='centroid' requires fitting with word_embeddings"):
        m.top_words(representation="centroid")
    for call, purpose in [(lambda: m.topic_neighbors(0), "use topic_neighbors"),
                          (lambda: m.similar_words(["w0_1"]), "search words"),
                          (lambda: m.search_words_by_vector([0.0] * 16), "search words"),
                          (lambda: m.search_topics(["w0_1"]), "search topics"),
                          (lambda: m.search_documents_by_keywords(["w0_1"]), "search by keywords")]:
        with pytest.raises(RuntimeError, match=rf"^fit with word_embeddings \(and vocabulary\) to {purpose}$"):
            call()
    assert len(m.search_documents_by_topic(0, num_docs=3)) == 3


def test_searches(fitted, blobs):
    texts, emb, truth = blobs
    m = fitted
    vocab = m.vocabulary
    # The duplicate row of w0_0 in the fit's vocabulary (the unit axis 0) wins.
    top = m.search_words_by_vector(np.eye(16)[0], n=1)
    assert top[0][0] == "w0_0" and top[0][1] == pytest.approx(1.0)
    assert m.search_words_by_vector([0.0] * 16, n=3) == [(vocab[0], 0.0), (vocab[1], 0.0), (vocab[2], 0.0)]
    with pytest.raises(ValueError, match=r"^query vector has length 2 but the embedding dimension is 16$"):
        m.search_words_by_vector([1.0, 2.0])
    word = "w1_3"
    assert any(w == word and s == pytest.approx(1.0) for w, s in m.similar_words([word], n=3))
    assert m.similar_words([word, "missing"], n=5) == m.similar_words([word], n=5)
    with pytest.raises(ValueError, match=r'^none of the keywords \["missing", "x"\] are in the fitted vocabulary'):
        m.similar_words(["missing", "x"])
    with pytest.raises(TypeError, match="argument 'keywords'"):
        m.similar_words("w0_1")
    assert len(m.similar_words([word], n=1000)) == len(vocab)
    labels = np.array(m.labels)
    topic_of_1 = labels[truth == 1][0]
    assert m.search_topics([word])[0][0] == topic_of_1 and len(m.search_topics([word])) == 3
    assert len(m.search_topics([word], n=2)) == 2
    docs = m.search_documents_by_keywords([word, word], num_docs=5)
    assert all(truth[d] == 1 for d, _ in docs)
    members = m.search_documents_by_topic(topic_of_1, num_docs=1000)
    assert sorted(d for d, _ in members) == list(np.flatnonzero(labels == topic_of_1))
    assert [s for _, s in members] == sorted((s for _, s in members), reverse=True)
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.topic_neighbors(3)
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.search_documents_by_topic(3)
    neighbors = m.topic_neighbors(topic_of_1, n=4)
    assert {w.split("_")[0] for w, _ in neighbors} == {"w1"}


@pytest.mark.parametrize(
    "value, message",
    [
        (np.nan, r"^vector contains non-finite values \(NaN or inf\) at index 1$"),
        (np.inf, r"^vector contains non-finite values \(NaN or inf\) at index 1$"),
        (-np.inf, r"^vector contains non-finite values \(NaN or inf\) at index 1$"),
        (1e200, r"^Top2Vec\.search_words_by_vector refused: vector holds values too large for cosine similarities "
                r"\(.*\); scale vector down, e\.g\. divide every value by the largest absolute value$"),
        (1e-200, r"^Top2Vec\.search_words_by_vector refused: vector holds values too small for cosine similarities "
                 r"\(.*\); scale vector up, e\.g\. divide every value by the largest absolute value$"),
    ],
)
def test_query_vectors_whose_cosines_cannot_be_formed_are_refused(fitted, value, message):
    # They scored every word 0 (the squares overflowed or vanished) or NaN, in index order.
    with pytest.raises(ValueError, match=message):
        fitted.search_words_by_vector(np.eye(16)[1] * value if np.isfinite(value) else [0.0, value] + [0.0] * 14)


@pytest.mark.parametrize("power", [-300, 300])
def test_query_vectors_inside_the_safe_range_keep_their_answer(fitted, power):
    # The cosine ignores the scale: within 2^+-400 the same words, scores equal to rounding.
    unit = fitted.search_words_by_vector(np.eye(16)[1], n=3)
    got = fitted.search_words_by_vector(np.ldexp(np.eye(16)[1], power), n=3)
    assert [w for w, _ in got] == [w for w, _ in unit]
    np.testing.assert_allclose([s for _, s in got], [s for _, s in unit], rtol=1e-15)


def test_merge_and_hierarchical_reduction(blobs):
    texts, emb, _ = blobs
    vocab, words = word_table()
    m = Top2Vec(n_components=0, clusterer="kmeans", num_clusters=5).fit(texts, emb, word_embeddings=words,
                                                                        vocabulary=vocab)
    assert m.num_topics == 5
    sizes, vectors, labels = m.topic_sizes, m.topic_vectors, np.array(m.labels)
    m.merge_topics([[2, 0]])
    assert m.num_topics == 4 and m.topic_names == [f"topic_{k}" for k in range(4)]
    want = (sizes[0] * vectors[0] + sizes[2] * vectors[2]) / (sizes[0] + sizes[2])
    assert np.allclose(m.topic_vectors[0], want)
    assert np.allclose(m.topic_vectors[2], vectors[3])
    assert np.allclose(m.doc_topic.sum(1), 1.0) and m.topic_word.shape == (4, len(m.vocabulary))
    assert m.labels == [0 if x in (0, 2) else (x - 1 if x > 2 else x) for x in labels]
    m.merge_topics([[0, 99]])
    assert m.num_topics == 4
    with pytest.raises(ValueError, match="^num_topics must be >= 1$"):
        m.hierarchical_topic_reduction(0)
    with pytest.raises(ValueError, match=r"^num_topics \(4\) must be less than the current number of topics \(4\)$"):
        m.hierarchical_topic_reduction(4)
    m.hierarchical_topic_reduction(2)
    assert m.num_topics == 2 and m.topic_sizes == sorted(m.topic_sizes, reverse=True)
    assert sum(m.topic_sizes) == len(texts)
    assert m.reduce_outliers() == 0


def test_no_cluster_fit_and_outliers():
    texts, emb, _ = planted_blobs(docs=9)
    m = Top2Vec(n_components=0, min_cluster_size=20)
    with pytest.warns(UserWarning, match=r"^Top2Vec: clustering found no clusters \(num_topics=0\)"):
        m.fit(texts, emb)
    assert m.num_topics == 0 and m.labels == [-1] * 9 and m.topic_sizes == []
    assert m.doc_topic.shape == (9, 0) and m.topic_vectors.shape == (0, 0)
    assert m.reduce_outliers() == 0
    with pytest.raises(RuntimeError, match=NO_TOPICS):
        m.top_words()
    with pytest.raises(RuntimeError, match=NO_TOPICS):
        m.transform(None, emb)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            Top2Vec(n_components=0, min_cluster_size=20).fit(texts, emb)


def test_reduce_outliers_moves_noise():
    texts, emb, truth = planted_blobs(docs=120)
    emb = emb.copy()
    emb[:6] = np.random.default_rng(3).normal(scale=3.0, size=(6, emb.shape[1]))
    m = Top2Vec(n_components=0, min_cluster_size=10, diagnostics=False).fit(texts, emb)
    noise = sum(1 for l in m.labels if l < 0)
    assert noise and m.reduce_outliers() == noise
    assert min(m.labels) >= 0


def test_save_load_bit_for_bit(fitted, tmp_path):
    path = tmp_path / "t.morvel"
    fitted.save(str(path))
    back = Top2Vec.load(str(path))
    assert back.labels == fitted.labels and back.topic_names == fitted.topic_names
    for name in ("topic_word", "doc_topic", "topic_vectors"):
        assert getattr(back, name).tobytes() == getattr(fitted, name).tobytes()
    assert back.similar_words(["w1_3"]) == fitted.similar_words(["w1_3"])
    again = tmp_path / "again.morvel"
    back.save(str(again))
    assert again.read_bytes() == path.read_bytes()
    with pytest.raises(ValueError, match="^file was saved by model Top2Vec but you are trying to load it as BERTopic$"):
        BERTopic.load(str(path))


def state_bytes(*, K, labels, vocab=("a", "b", "c"), docs=((0, 1), (2,), (1,)), E=2, vectors=None, topic_word=None,
                doc_topic=None, words=None, doc_emb=None, has_words=True, names=()):
    """A Top2Vec state record written field by field."""

    def mat(rows):
        return u64(len(rows)) + b"".join(u64(len(r)) + b"".join(f64(x) for x in r) for r in rows)

    V, D = len(vocab), len(docs)
    vectors = [[1.0] * E] * K if vectors is None else vectors
    topic_word = [[1.0 / V] * V] * K if topic_word is None else topic_word
    doc_topic = [[1.0 / K] * K] * D if doc_topic is None else doc_topic
    words = [[0.5] * E] * V if words is None else words
    doc_emb = [[0.25] * E] * D if doc_emb is None else doc_emb
    out = u64(5) + b"\x01" + u64(15) + u64(15) + u64(15) + string("hdbscan") + b"\x00" + u64(13)
    out += b"\x01" + (b"\x01" if has_words else b"\x00") + strings(list(names))
    out += b"\x01" + u64(K) + u64(len(labels)) + b"".join(struct.pack("<q", x) for x in labels)
    out += mat(vectors) + mat(topic_word) + mat(doc_topic) + mat(words) + mat(doc_emb)
    out += strings(list(vocab)) + u64(len(docs))
    for d in docs:
        out += u64(len(d)) + struct.pack(f"<{len(d)}I", *d)
    return b"MORVEL\x01\x0e" + out


def test_crafted_record_loads(tmp_path):
    path = tmp_path / "ok.morvel"
    path.write_bytes(state_bytes(K=2, labels=[0, 1, -1]))
    m = Top2Vec.load(str(path))
    assert m.topic_names == ["topic_0", "topic_1"] and m.settings["resolution"] == 1.0
    assert len(m.similar_words(["a"])) == 3


@pytest.mark.parametrize(
    "kwargs",
    [
        {"K": 2, "labels": [0, 2, -1]},
        {"K": 2, "labels": [0, 1]},
        {"K": 2, "labels": [0, 1, 1], "vectors": [[1.0, 1.0], [1.0]]},
        {"K": 2, "labels": [0, 1, 1], "vectors": [[1.0, 1.0]]},
        {"K": 2, "labels": [0, 1, 1], "topic_word": [[0.5, 0.5]] * 2},
        {"K": 2, "labels": [0, 1, 1], "doc_topic": [[1.0]] * 3},
        {"K": 2, "labels": [0, 1, 1], "words": [[0.5] * 3] * 3},
        {"K": 2, "labels": [0, 1, 1], "words": [[0.5] * 2] * 2},
        {"K": 2, "labels": [0, 1, 1], "words": [], "has_words": True},
        {"K": 2, "labels": [0, 1, 1], "doc_emb": [[0.5] * 3] * 3},
        {"K": 2, "labels": [0, 1, 1], "doc_emb": [[0.5] * 2] * 2},
        {"K": 2, "labels": [0, 1, 1], "names": ["x"]},
        {"K": 2, "labels": [0, 1, 1], "docs": ((0, 7), (2,), (1,))},
    ],
)
def test_crafted_files_refused_in_a_child_process(tmp_path, kwargs):
    path = tmp_path / "bad.morvel"
    path.write_bytes(state_bytes(**kwargs))
    code = (f"import _morvel\ntry:\n    _morvel.Top2Vec.load({str(path)!r})\nexcept ValueError as e:\n"
            f"    print(e)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("not a valid morvel model file: "), r.stdout


def test_saved_settings_and_header_errors(blobs, tmp_path):
    texts, emb, _ = blobs
    m = Top2Vec(n_components=0, clusterer="kmeans", num_clusters=3, resolution=0.5, metric="euclidean",
                knn_neighbors=3, diagnostics=False).fit(texts, emb)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    back = Top2Vec.load(str(path))
    assert back.settings == m.settings
    data = path.read_bytes()
    for i, (blob, message) in enumerate([
        (data[:7], r"^not a morvel model file \(unrecognized header"),
        (b"MORVEX" + data[6:], r"^not a morvel model file \(unrecognized header"),
        (data[:6] + b"\x02" + data[7:], r"^unsupported save-format version 2 \(this build supports version 1\)$"),
        (data[:-3], r"^not a valid morvel model file: "),
    ]):
        p = tmp_path / f"bad{i}.morvel"
        p.write_bytes(blob)
        with pytest.raises(ValueError, match=message):
            Top2Vec.load(str(p))
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        Top2Vec().save(str(tmp_path / "none.morvel"))


def test_record_without_document_embeddings_refuses_document_searches(tmp_path):
    path = tmp_path / "nodocs.morvel"
    path.write_bytes(state_bytes(K=2, labels=[], docs=(), doc_topic=[], doc_emb=[]))
    m = Top2Vec.load(str(path))
    message = "^this model has no retained document embeddings, so documents cannot be searched"
    with pytest.raises(RuntimeError, match=message):
        m.search_documents_by_keywords(["a"])
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.search_documents_by_topic(2)
    with pytest.raises(RuntimeError, match=message):
        m.search_documents_by_topic(0)
    assert len(m.search_topics(["a", "a", "b"])) == 2


@pytest.mark.parametrize(
    "doc_embeddings, message",
    [
        (np.zeros((2, 0)), "doc_embeddings has 0 columns but the model was fitted with 16"),
        (np.zeros((2, 1)), "doc_embeddings has 1 columns but the model was fitted with 16"),
        (np.zeros((2, 50)), "doc_embeddings has 50 columns but the model was fitted with 16"),
        ([[0.0] * 16, [0.0] * 3], "doc_embeddings row 1 has 3 columns but the model was fitted with 16"),
    ],
)
def test_transform_needs_the_fitted_width(fitted, doc_embeddings, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        fitted.transform(None, doc_embeddings)


def test_ctrl_c_stops_the_fit_and_keeps_the_model(blobs):
    texts, emb, _ = blobs
    # Hours of layout epochs on the blobs; three documents need no layout, so that fit is quick.
    m = Top2Vec(n_components=2, n_epochs=10**8, clusterer="kmeans", num_clusters=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.fit(texts[:3], emb[:3])
        before = (m.labels.copy(), m.topic_vectors.copy(), m.vocabulary)
        with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
            m.fit(texts, emb)
    assert np.array_equal(m.labels, before[0]) and np.array_equal(m.topic_vectors, before[1])
    assert m.vocabulary == before[2]


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_transform_refuses_non_finite_embeddings(fitted, blobs, bad):
    emb = blobs[1][:4].copy()
    emb[1, 2] = bad
    with pytest.raises(ValueError, match=r"^doc_embeddings contains non-finite values \(NaN or inf\) at row 1, col 2$"):
        fitted.transform(None, emb)


@pytest.mark.parametrize("scale", [1e-200, 1e200])
@pytest.mark.parametrize("where", ["doc_embeddings", "word_embeddings", "transform"])
def test_values_that_cosines_cannot_square_are_refused(fitted, blobs, where, scale):
    # Their sums of squares overflowed or vanished: one topic or none, and uniform memberships.
    texts, emb, _ = blobs
    vocab, words = word_table()
    before = (fitted.labels.copy(), fitted.topic_vectors.copy())
    call = r"Top2Vec\.transform" if where == "transform" else "Top2Vec fit"
    name = "word_embeddings" if where == "word_embeddings" else "doc_embeddings"
    size, way = ("large", "down") if scale > 1 else ("small", "up")
    with pytest.raises(ValueError, match=rf"^{call} refused: {name} holds values too {size} for cosine similarities "
                                         rf"\(.*\); scale {name} {way}, e\.g\. divide every value by the largest "
                                         r"absolute value$"):
        if where == "transform":
            fitted.transform(None, emb * scale)
        elif where == "doc_embeddings":
            fitted.fit(texts, emb * scale, word_embeddings=words, vocabulary=vocab)
        else:
            fitted.fit(texts, emb, word_embeddings=words * scale, vocabulary=vocab)
    np.testing.assert_array_equal(fitted.labels, before[0])
    np.testing.assert_array_equal(fitted.topic_vectors, before[1])


@pytest.mark.parametrize("power", [-300, 300])
def test_fit_follows_the_scale_of_the_embeddings(blobs, power):
    texts, emb, _ = blobs
    fit = lambda x: Top2Vec(n_components=0, clusterer="kmeans", num_clusters=3).fit(texts, x)
    m, unit = fit(np.ldexp(emb, power)), fit(emb)
    np.testing.assert_array_equal(m.labels, unit.labels)
    np.testing.assert_array_equal(m.doc_topic, unit.doc_topic)
    np.testing.assert_array_equal(m.topic_vectors, np.ldexp(unit.topic_vectors, power))
    np.testing.assert_array_equal(m.transform(None, np.ldexp(emb[:5], power)), unit.transform(None, emb[:5]))
