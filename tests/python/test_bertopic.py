"""BERTopic: constructor checks and settings, the fit on planted blobs, warnings, the approximate
distribution, merging and outliers, and saved files."""

import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

import _morvel
from _morvel import BERTopic, Top2Vec
from ctrl_c import ctrl_c_during
from patch_settings import packed
from records import f64, string, strings, u64
from synth import planted_blobs, unit_frame

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
NO_TOPICS = r"^model found no topics \(num_topics=0\); refit with a smaller min_cluster_size or more data$"
NO_CLUSTERS = ("BERTopic: clustering found no clusters (num_topics=0). Lower min_cluster_size, add data, or check "
               "the scale of your embeddings.")


@pytest.fixture(scope="module")
def blobs():
    return planted_blobs()


def kmeans_model(**kw):
    return BERTopic(n_components=0, clusterer="kmeans", num_clusters=3, **kw)


@pytest.fixture(scope="module")
def fitted(blobs):
    texts, emb, _ = blobs
    return kmeans_model().fit(texts, emb)


# ---- constructor and settings


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"n_components": "5", "min_cluster_size": 1}, TypeError, "argument 'n_components'"),
        ({"min_cluster_size": -1, "reducer": "x"}, OverflowError, None),
        ({"seed": None}, TypeError, "argument 'seed'"),
        ({"bm25": 1}, TypeError, "argument 'bm25'"),
        ({"min_cluster_size": 1, "reducer": "x"}, ValueError, r"^min_cluster_size must be >= 2$"),
        ({"reducer": "UMAP", "clusterer": "x"}, ValueError, r"^unknown reducer \"UMAP\"; expected 'pca' or 'umap'$"),
        ({"clusterer": "HDBSCAN", "resolution": 0.0}, ValueError,
         r"^unknown clusterer \"HDBSCAN\"; expected 'hdbscan', 'louvain', 'leiden', 'kmeans', 'gmm', or "
         r"'agglomerative'$"),
        ({"clusterer": "kmeans"}, ValueError,
         r"^clusterer=\"kmeans\" needs num_clusters \(the number of clusters to form\)$"),
        ({"clusterer": "gmm", "num_clusters": -3}, ValueError, r"^num_clusters must be >= 1, got -3$"),
        ({"resolution": -1.0, "knn_neighbors": 0}, ValueError,
         r"^resolution must be a positive finite number, got -1$"),
        ({"resolution": float("nan")}, ValueError, r"^resolution must be a positive finite number, got NaN$"),
        ({"knn_neighbors": 0, "min_dist": -1.0}, ValueError, r"^knn_neighbors must be >= 1$"),
        ({"min_dist": -1.0, "min_similarity": float("nan")}, ValueError,
         r"^min_dist must be a non-negative finite number, got -1$"),
        ({"metric": "manhattan"}, ValueError, r"^unknown metric \"manhattan\"; expected 'cosine' or 'euclidean'$"),
        ({"min_similarity": float("inf"), "weighting": "x"}, ValueError, r"^min_similarity must be finite$"),
        ({"weighting": "C TF IDF"}, ValueError,
         r"^weighting must be 'c-tf-idf' or 'tfidf-idf' \(.*\), got \"c tf idf\"$"),
    ],
)
def test_constructor_errors_in_order(kwargs, error, message):
    with pytest.raises(error, match=message):
        BERTopic(**kwargs)


def test_settings_defaults_and_stored_values():
    s = BERTopic().settings
    assert list(s) == ["n_components", "min_cluster_size", "min_samples", "nr_topics", "window", "stride", "reducer",
                       "n_neighbors", "bm25", "reduce_frequent", "weighting", "min_similarity", "clusterer",
                       "num_clusters", "resolution", "knn_neighbors", "diagnostics", "min_dist", "spread", "n_epochs",
                       "negative_sample_rate", "repulsion_strength", "metric", "seed"]
    assert s["min_samples"] == 15 and s["nr_topics"] is None and s["reducer"] == "umap" and s["seed"] == 13
    s = BERTopic(min_cluster_size=7, window=0, stride=0, weighting="C-TF-IDF", num_clusters=12,
                 resolution=5e-324, min_similarity=-1.0, reducer="pca").settings
    assert (s["min_samples"], s["window"], s["stride"], s["weighting"]) == (7, 1, 1, "c-tf-idf")
    assert s["num_clusters"] is None and s["resolution"] == 5e-324 and s["reducer"] == "pca"
    assert BERTopic(min_samples=0, weighting="TFIDF_IDF").settings["min_samples"] == 0
    assert BERTopic(weighting="TFIDF_IDF").settings["weighting"] == "tfidf-idf"
    assert BERTopic(clusterer="gmm", num_clusters=4).settings["num_clusters"] == 4
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        _morvel.BERTopic(5)


def test_fresh_object_surface():
    m = BERTopic()
    assert repr(m) == "BERTopic(fitted=false, num_topics=0)"
    assert m.converged is None and m.early_stopped is None and m.fit_history == [] and m.seed == 13
    for name in ("num_topics", "labels", "topic_word", "doc_topic", "vocabulary", "topic_names"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    for call in (lambda: m.top_words(), lambda: m.coherence(), lambda: m.merge_topics([]),
                 lambda: m.reduce_outliers(), lambda: m.approximate_distribution([["a"]])):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()


# ---- diagnostics


def diag_points(sizes, noise=0):
    """Evenly filled segments 10 apart along the first axis (a segment has one density, so HDBSCAN
    keeps it whole); each noise point alone on an axis of its own, 1000 away, so that it joins the
    segments by itself and HDBSCAN leaves it as noise."""
    segments = [10.0 * i + np.linspace(-0.5, 0.5, s) for i, s in enumerate(sizes)]
    first = np.concatenate(segments)[:, None]
    return np.vstack([np.pad(first, ((0, 0), (0, noise))), 1000.0 * np.eye(1 + noise)[1:]])


def diag(model, points):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        model.fit([["a", "b"]] * len(points), points)
    return [str(w.message) for w in got]


@pytest.mark.parametrize(
    "cls, kwargs, sizes, noise, starts",
    [
        (BERTopic, {}, [300, 20, 20], 0,
         ["BERTopic: clustering produced 3 topic(s) from 340 documents, with the largest holding 88% of the "
          "assigned documents."]),
        (Top2Vec, {}, [300, 20, 20], 0, ["Top2Vec: clustering produced 3 topic(s) from 340 documents"]),
        (BERTopic, {}, [150, 10, 10], 0, []),  # under 200 documents
        (BERTopic, dict(clusterer="kmeans", num_clusters=3), [300, 20, 20], 0, []),  # the caller chose K
        (BERTopic, {}, [20, 20], 60, ["BERTopic: 60% of documents were left unassigned (-1 noise)."]),
        (BERTopic, {}, [25, 25], 50, []),  # exactly half
        (BERTopic, {}, [9] * 31, 0,
         ["BERTopic: discovered 31 topics from 279 documents, which may be an over-split; consider "
          "clusterer=\"kmeans\"/\"gmm\" with num_clusters, or clusterer=\"leiden\"."]),
        (BERTopic, dict(clusterer="leiden", knn_neighbors=5), [9] * 31, 0,
         ["BERTopic: discovered 31 topics from 279 documents, which may be an over-split; lower `resolution` (or "
          "raise `knn_neighbors`)."]),
        (BERTopic, {}, [10] * 30, 0, []),  # 30 topics from 300 documents is not above a tenth
    ],
)
def test_diagnostics_after_a_fit(cls, kwargs, sizes, noise, starts):
    got = diag(cls(n_components=0, min_cluster_size=5, **kwargs), diag_points(sizes, noise))
    assert len(got) == len(starts), got
    for g, s in zip(got, starts):
        assert g.startswith(s), g


def test_diagnostic_raised_as_error_stops_later_checks_and_the_fit():
    m = BERTopic(n_components=0, min_cluster_size=5)
    points = diag_points([300, 20, 20], noise=400)  # dominant cluster and 51% noise
    assert len(diag(BERTopic(n_components=0, min_cluster_size=5), points)) == 2
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        warnings.filterwarnings("error", message=".*clustering produced")
        with pytest.raises(UserWarning, match="clustering produced 3 topic"):
            m.fit([["a", "b"]] * len(points), points)
    assert got == []  # the noise warning never came
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.labels


# ---- fit


def adjusted_rand(a, b):
    a, b = np.asarray(a), np.asarray(b)
    _, ai = np.unique(a, return_inverse=True)
    _, bi = np.unique(b, return_inverse=True)
    table = np.zeros((ai.max() + 1, bi.max() + 1))
    np.add.at(table, (ai, bi), 1)
    comb = lambda x: x * (x - 1) / 2  # noqa: E731
    index, rows, cols = comb(table).sum(), comb(table.sum(1)).sum(), comb(table.sum(0)).sum()
    expected = rows * cols / comb(len(a))
    return (index - expected) / ((rows + cols) / 2 - expected)


@pytest.mark.parametrize("kwargs", [{}, {"reducer": "pca", "n_components": 3}, {"n_components": 0}])
def test_planted_blobs_recovered(blobs, kwargs):
    texts, emb, truth = blobs
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m = BERTopic(min_cluster_size=10, n_neighbors=10, **kwargs).fit(texts, emb)
    assert m.num_topics == 3
    labels = np.array(m.labels)
    assert adjusted_rand(labels[labels >= 0], truth[labels >= 0]) == 1.0
    # Each topic's words are the planted topic's words.
    for k, words in enumerate(m.top_words(8)):
        owner = truth[labels == k][0]
        assert {w.split("_")[0] for w in words} == {f"w{owner}"}
    assert m.doc_topic.shape == (len(texts), 3)
    assert np.allclose(m.doc_topic.sum(1), 1.0)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert repr(m) == "BERTopic(fitted=true, num_topics=3)"


def test_fit_checks_in_order(blobs):
    texts, emb, _ = blobs
    m = BERTopic()
    with pytest.raises(ValueError, match=r"^fit\(\) expects a Corpus or a list of token lists$"):
        m.fit("text", emb)
    with pytest.raises(ValueError, match="^corpus has no words"):  # the corpus builder's own error
        m.fit([], emb)
    with pytest.raises(ValueError, match=rf"^doc_embeddings has 3 rows but corpus has {len(texts)} documents$"):
        m.fit(texts, emb[:3])
    bad = emb.copy()
    bad[4, 2] = np.nan
    with pytest.raises(ValueError, match=r"^doc_embeddings contains non-finite values \(NaN or inf\) at row 4, col 2$"):
        m.fit(texts, bad)
    with pytest.raises(ValueError, match="^doc_embeddings has ragged rows; every document vector must have the same "
                                         "length$"):
        m.fit([["a"], ["b"]], [[1.0, 2.0], [1.0]])
    with pytest.raises(ValueError, match="^doc_embeddings has zero-width rows$"):
        m.fit([["a"], ["b"]], [[], []])
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.num_topics


def test_all_noise_fit_stores_an_empty_model():
    texts, emb, _ = planted_blobs(docs=9)
    m = BERTopic(n_components=0, min_cluster_size=20)
    with pytest.warns(UserWarning) as got:
        assert m.fit(texts, emb) is m
    assert [str(w.message) for w in got] == [NO_CLUSTERS]
    assert m.num_topics == 0 and m.labels == [-1] * 9 and m.topic_names == []
    assert m.topic_word.shape == (0, 0) and m.doc_topic.shape == (9, 0)
    assert repr(m) == "BERTopic(fitted=true, num_topics=0)"
    with pytest.raises(RuntimeError, match=NO_TOPICS):
        m.top_words()
    with pytest.raises(RuntimeError, match=NO_TOPICS):
        m.approximate_distribution(texts)


def test_warning_as_error_keeps_previous_state(blobs):
    texts, emb, _ = blobs
    small, small_emb, _ = planted_blobs(docs=9, per=3, seed=4)
    fresh = BERTopic(n_components=0, min_cluster_size=10)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="no clusters"):
            fresh.fit(small, small_emb)
    assert repr(fresh) == "BERTopic(fitted=false, num_topics=0)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        fresh.vocabulary
    m = BERTopic(n_components=0, min_cluster_size=10).fit(texts, emb)
    m.topic_names = ["x", "y", "z"]
    before = (m.labels, m.topic_word.tobytes(), m.doc_topic.tobytes(), m.vocabulary, m.topic_names)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="no clusters"):
            m.fit(small, small_emb)
    assert (m.labels, m.topic_word.tobytes(), m.doc_topic.tobytes(), m.vocabulary, m.topic_names) == before
    assert m.coherence(3).shape == (3,)


def test_mixture_posterior_and_merge_path(blobs):
    texts, emb, truth = blobs
    m = BERTopic(n_components=0, clusterer="gmm", num_clusters=3).fit(texts, emb)
    assert m.num_topics == 3
    assert np.allclose(m.doc_topic.sum(1), 1.0)
    assert np.array_equal(m.doc_topic.argmax(1), m.labels)
    merged = BERTopic(n_components=0, clusterer="gmm", num_clusters=3, nr_topics=2).fit(texts, emb)
    assert merged.num_topics == 2
    assert np.array_equal(merged.doc_topic, merged.approximate_distribution(texts))


def test_nr_topics_merges_down(blobs):
    texts, emb, _ = blobs
    for target, want in ((5, 3), (2, 2), (0, 1)):
        m = kmeans_model(nr_topics=target).fit(texts, emb)
        assert m.num_topics == want and max(m.labels) == want - 1
        assert m.topic_word.shape[0] == want and len(m.topic_names) == want


# ---- approximate distribution and transform


def test_approximate_distribution_arguments(fitted, blobs):
    texts, emb, _ = blobs
    base = fitted.approximate_distribution(texts)
    assert np.array_equal(base, fitted.doc_topic)
    assert np.array_equal(fitted.transform(texts, doc_embeddings="ignored"), base)
    assert np.array_equal(fitted.transform(texts), base)
    assert fitted.approximate_distribution([]).shape == (0, 0)
    assert np.array_equal(fitted.approximate_distribution([["nothing", "known"], []]), np.full((2, 3), 1 / 3))
    assert np.array_equal(fitted.approximate_distribution(texts[:5], min_similarity=2.0), np.full((5, 3), 1 / 3))
    assert np.array_equal(fitted.approximate_distribution(texts, min_similarity=-5.0), base)
    assert np.array_equal(fitted.approximate_distribution(texts, window=0, stride=0),
                          fitted.approximate_distribution(texts, window=1, stride=1))
    corpus = _morvel.Corpus.from_documents(texts[:4] + [["zzz"]])
    assert np.array_equal(fitted.approximate_distribution(corpus)[:4], base[:4])
    with pytest.raises(ValueError, match="^approximate_distribution expects a Corpus or token lists$"):
        fitted.approximate_distribution("text", min_similarity=float("nan"))
    with pytest.raises(ValueError, match="^min_similarity must be finite$"):
        fitted.approximate_distribution(texts, min_similarity=float("inf"))
    with pytest.raises(TypeError, match="argument 'window'"):
        fitted.approximate_distribution(texts, window="4")


# ---- merging, outliers, names


def test_merge_topics(blobs):
    texts, emb, _ = blobs
    m = kmeans_model().fit(texts, emb)
    labels = np.array(m.labels)
    m.topic_names = ["a", "b", "c"]
    m.merge_topics([[2, 0], [7]])
    assert m.num_topics == 2 and m.topic_names == ["topic_0", "topic_1"]
    want = np.where(labels == 2, 0, labels)
    want = np.where(want > 2, want - 1, want)
    assert m.labels == list(want)
    assert m.topic_word.shape == (2, len(m.vocabulary)) and m.doc_topic.shape == (len(texts), 2)
    m.topic_names = ["x", "y"]
    m.merge_topics([[1]])
    assert m.num_topics == 2 and m.topic_names == ["x", "y"]
    with pytest.raises(OverflowError):
        m.merge_topics([[-1]])
    with pytest.raises(TypeError, match="argument 'groups'"):
        m.merge_topics([["a"]])


def test_reduce_outliers_moves_noise():
    texts, emb, truth = planted_blobs(docs=120)
    # Scatter a few documents far from every blob so that HDBSCAN leaves them as noise.
    emb = emb.copy()
    emb[:6] = np.random.default_rng(3).normal(scale=3.0, size=(6, emb.shape[1]))
    m = BERTopic(n_components=0, min_cluster_size=10, diagnostics=False).fit(texts, emb)
    noise = [i for i, l in enumerate(m.labels) if l < 0]
    assert noise
    moved = m.reduce_outliers()
    assert moved == len(noise)
    labels = np.array(m.labels)
    assert (labels >= 0).all()
    # Each moved document lands in the topic of its own words.
    for i in noise:
        others = [j for j in range(len(labels)) if j not in noise and labels[j] == labels[i]]
        assert {truth[j] for j in others} == {truth[i]}
    assert m.reduce_outliers() == 0


def test_topic_names_setter(fitted):
    m = fitted
    with pytest.raises(ValueError, match=r"^topic_names must have length 3 \(got 2\)$"):
        m.topic_names = ["a", "b"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        BERTopic().topic_names = []


def test_top_words_and_coherence(fitted):
    assert len(fitted.top_words(4)) == 3
    words = fitted.top_words(2, topic=1, weights=True)
    assert len(words) == 2 and all(isinstance(w, tuple) for w in words)
    with pytest.raises(ValueError, match="^topic out of range$"):
        fitted.top_words(topic=3)
    c = fitted.coherence(5)
    assert c.shape == (3,) and np.isfinite(c).all()
    with pytest.raises(TypeError, match="got a bool"):
        fitted.coherence(True)


# ---- saves


def test_save_load_bit_for_bit(tmp_path, blobs):
    texts, emb, _ = blobs
    m = kmeans_model(resolution=0.5, metric="euclidean", nr_topics=2, weighting="tfidf-idf").fit(texts, emb)
    m.topic_names = ["first", "second"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    back = BERTopic.load(str(path))
    assert back.labels == m.labels and back.topic_names == ["first", "second"]
    assert back.vocabulary == m.vocabulary
    for name in ("topic_word", "doc_topic"):
        assert getattr(back, name).tobytes() == getattr(m, name).tobytes()
    assert back.settings == m.settings
    assert back.approximate_distribution(texts).tobytes() == m.approximate_distribution(texts).tobytes()
    back.merge_topics([[0, 1]])
    assert back.num_topics == 1 and back.reduce_outliers() == 0
    assert back.coherence(3).shape == (1,)
    again = tmp_path / "again.morvel"
    BERTopic.load(str(path)).save(str(again))
    assert again.read_bytes() == path.read_bytes()


def state_bytes(vocab, docs, *, K, labels, topic_word=None, doc_topic=None, ctfidf=None, idf=None, names=(),
                weighting="c-tf-idf", clusterer="hdbscan", model=True):
    """A BERTopic state record written field by field."""

    def mat(rows):
        return u64(len(rows)) + b"".join(u64(len(r)) + b"".join(f64(x) for x in r) for r in rows)

    V, D = len(vocab), len(docs)
    topic_word = [[1.0 / V] * V] * K if topic_word is None else topic_word
    ctfidf = [[0.5] * V] * K if ctfidf is None else ctfidf
    doc_topic = ([[1.0 / K] * K] * D if K else [[]] * D) if doc_topic is None else doc_topic
    idf = [1.0] * V if idf is None else idf
    out = u64(5) + b"\x01" + u64(15) + u64(15) + u64(15) + b"\x00" + u64(4) + u64(1) + b"\x00\x00"
    out += string(weighting) + f64(0.0) + string(clusterer) + b"\x00" + u64(13) + b"\x01" + strings(list(names))
    if model:
        out += b"\x01" + u64(K) + u64(len(labels)) + b"".join(struct.pack("<q", x) for x in labels)
        out += mat(topic_word) + mat(doc_topic) + mat(ctfidf) + u64(len(idf)) + b"".join(f64(x) for x in idf)
        out += b"\x00" + string("c-tf-idf") + f64(0.0)
    else:
        out += b"\x00"
    out += strings(vocab) + u64(len(docs))
    for d in docs:
        out += u64(len(d)) + struct.pack(f"<{len(d)}I", *d)
    return b"MORVEL\x01\x0f" + out


VOCAB = ["a", "b", "c"]
DOCS = [[0, 1], [2], [1, 1]]


def test_crafted_record_repairs(tmp_path):
    path = tmp_path / "ok.morvel"
    path.write_bytes(state_bytes(VOCAB, DOCS, K=3, labels=[0, 1, 2]))
    m = BERTopic.load(str(path))
    assert m.settings["weighting"] == "c-tf-idf"
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert m.approximate_distribution([["a", "c"]]).shape == (1, 3)
    path.write_bytes(state_bytes(VOCAB, DOCS, K=0, labels=[-1, -1, -1], model=False))
    m = BERTopic.load(str(path))
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.labels


def test_stored_weighting_checked_as_the_constructor_does(tmp_path):
    # An empty text is no weighting: refused with the constructor's message, not read as the default.
    with pytest.raises(ValueError) as refused:
        BERTopic(weighting="")
    path = tmp_path / "m.morvel"
    path.write_bytes(state_bytes(VOCAB, DOCS, K=3, labels=[0, 1, 2], weighting=""))
    with pytest.raises(ValueError) as loaded:
        BERTopic.load(str(path))
    assert str(loaded.value) == f"not a valid morvel model file: {refused.value}"


@pytest.mark.parametrize(
    "kwargs",
    [
        {"K": 3, "labels": [0, 1, 3]},
        {"K": 3, "labels": [0, 1, -2]},
        {"K": 3, "labels": [0, 1]},
        {"K": 2, "labels": [0, 1, 1]},  # topic_word and ctfidf rows left at 3
        {"K": 3, "labels": [0, 1, 2], "topic_word": [[0.5, 0.5]] * 3},
        {"K": 3, "labels": [0, 1, 2], "ctfidf": [[1.0] * 3] * 2},
        {"K": 3, "labels": [0, 1, 2], "doc_topic": [[0.5, 0.5]] * 3},
        {"K": 3, "labels": [0, 1, 2], "idf": [1.0]},
        {"K": 3, "labels": [0, 1, 2], "names": ["x"]},
        {"K": 3, "labels": [0, 1, 2], "weighting": "bm25"},
        {"K": 3, "labels": [0, 1, 2], "clusterer": "dbscan"},
        {"K": 3, "labels": [0, 1, 2], "docs": [[0, 9], [2], [1]]},
    ],
)
def test_crafted_files_refused_in_a_child_process(tmp_path, kwargs):
    kwargs = dict(kwargs)
    docs = kwargs.pop("docs", DOCS)
    if kwargs["K"] == 2:
        kwargs["topic_word"] = [[1 / 3] * 3] * 3
        kwargs["doc_topic"] = [[0.5, 0.5]] * 3
    path = tmp_path / "bad.morvel"
    path.write_bytes(state_bytes(VOCAB, docs, **kwargs))
    code = (f"import _morvel\ntry:\n    _morvel.BERTopic.load({str(path)!r})\nexcept ValueError as e:\n"
            f"    print(e)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("not a valid morvel model file: "), r.stdout


def test_header_and_truncation_errors(tmp_path, fitted):
    path = tmp_path / "m.morvel"
    fitted.save(str(path))
    data = path.read_bytes()
    cases = [
        (data[:7], r"^not a morvel model file \(unrecognized header"),
        (b"XORVEL" + data[6:], r"^not a morvel model file \(unrecognized header"),
        (data[:6] + b"\x02" + data[7:], r"^unsupported save-format version 2 \(this build supports version 1\)$"),
        (data[:7] + b"\x0e" + data[8:], r"^file was saved by model Top2Vec but you are trying to load it as BERTopic$"),
        (data[: len(data) - 5], r"^not a valid morvel model file: "),
    ]
    for i, (blob, message) in enumerate(cases):
        p = tmp_path / f"bad{i}.morvel"
        p.write_bytes(blob)
        with pytest.raises(ValueError, match=message):
            BERTopic.load(str(p))
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        BERTopic().save(str(tmp_path / "none.morvel"))
    assert not (tmp_path / "none.morvel").exists()


REFUSED_SETTINGS = [
    ({"clusterer": "kmeans", "num_clusters": 1234567}, 1234567, 0, "num_clusters must be >= 1, got 0"),
    ({"clusterer": "kmeans", "num_clusters": 1234567}, 1234567, 2**63,
     "argument 'num_clusters': int too big to convert"),
    ({"clusterer": "kmeans", "num_clusters": 1234567}, 1234567, 2**64 - 1,
     "argument 'num_clusters': int too big to convert"),
    ({"min_cluster_size": 1234567, "min_samples": 5}, 1234567, 0, "min_cluster_size must be >= 2"),
    ({"min_cluster_size": 1234567, "min_samples": 5}, 1234567, 1, "min_cluster_size must be >= 2"),
    ({"min_similarity": 3.25}, 3.25, float("nan"), "min_similarity must be finite"),
    ({"min_similarity": 3.25}, 3.25, float("-inf"), "min_similarity must be finite"),
]


@pytest.mark.parametrize(
    "cls, kwargs, good, bad, message",
    [(cls, *case) for cls in (BERTopic, Top2Vec) for case in REFUSED_SETTINGS
     if cls is BERTopic or "min_similarity" not in case[0]],
)
def test_a_file_with_a_setting_the_constructor_refuses_is_refused(tmp_path, blobs, cls, kwargs, good, bad, message):
    texts, emb, _ = blobs
    kwargs = {"clusterer": "kmeans", "num_clusters": 3, **kwargs}
    with pytest.raises(Exception) as refused:
        cls(**dict(kwargs, **{k: bad for k, v in kwargs.items() if v == good}))
    assert str(refused.value) == message
    path = tmp_path / "m.morvel"
    cls(n_components=0, **kwargs).fit(texts, emb).save(str(path))
    data = path.read_bytes()
    # The settings lead the record: the first copy is the setting (BERTopic's model keeps its own
    # min_similarity further on).
    at = data.index(packed(good))
    path.write_bytes(data[:at] + packed(bad) + data[at + 8:])
    with pytest.raises(ValueError) as e:
        cls.load(str(path))
    assert str(e.value) == "not a valid morvel model file: " + message


@pytest.mark.parametrize("cls", [BERTopic, Top2Vec])
def test_a_count_stored_for_a_clusterer_that_takes_none_is_refused(tmp_path, blobs, cls):
    texts, emb, _ = blobs
    path = tmp_path / "m.morvel"
    cls(n_components=0, clusterer="kmeans", num_clusters=3).fit(texts, emb).save(str(path))
    data = path.read_bytes()
    # Same length, so the record stays whole: "kmeans" becomes "leiden", which finds its own count.
    path.write_bytes(data.replace(string("kmeans"), string("leiden"), 1))
    with pytest.raises(ValueError, match="^not a valid morvel model file: num_clusters is 3 for clusterer "
                                         "\"leiden\", which takes none$"):
        cls.load(str(path))


def test_a_model_min_similarity_that_is_not_finite_is_refused(tmp_path, blobs):
    texts, emb, _ = blobs
    path = tmp_path / "m.morvel"
    kmeans_model(min_similarity=3.25).fit(texts, emb).save(str(path))
    data = path.read_bytes()
    at = data.rindex(packed(3.25))  # the fitted model's copy, the default of approximate_distribution
    path.write_bytes(data[:at] + packed(float("nan")) + data[at + 8:])
    with pytest.raises(ValueError, match="^not a valid morvel model file: min_similarity must be finite$"):
        BERTopic.load(str(path))


# ---- Ctrl-C


def test_ctrl_c_stops_the_fit_and_keeps_the_model(blobs):
    texts, emb, _ = blobs
    # Hours of layout epochs on the blobs; three documents need no layout, so that fit is quick.
    m = BERTopic(n_components=2, n_epochs=10**8, clusterer="kmeans", num_clusters=2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.fit(texts[:3], emb[:3])
        before = (m.labels.copy(), m.topic_word.copy(), m.vocabulary)
        with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
            m.fit(texts, emb)
    assert np.array_equal(m.labels, before[0]) and np.array_equal(m.topic_word, before[1])
    assert m.vocabulary == before[2]


@pytest.mark.parametrize("settings", [dict(), dict(metric="euclidean"), dict(reducer="pca"), dict(n_components=0),
                                      dict(n_components=0, clusterer="kmeans", num_clusters=3)])
@pytest.mark.parametrize("scale", [1e-200, 1e300])
def test_embeddings_far_from_unit_scale_are_read_in_the_unit_frame(blobs, scale, settings):
    # Their squared distances overflowed or vanished: one topic or none, without a word.
    texts, emb, _ = blobs
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = BERTopic(min_cluster_size=10, **settings).fit(texts, emb * scale)
        same = BERTopic(min_cluster_size=10, **settings).fit(texts, unit_frame(emb * scale))
    np.testing.assert_array_equal(m.labels, same.labels)
    np.testing.assert_array_equal(m.doc_topic, same.doc_topic)
    assert m.num_topics == 3
    assert all(len({w.split("_")[0] for w in words}) == 1 for words in m.top_words(3))
