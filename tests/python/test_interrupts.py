"""Ctrl-C reaches the long calls that take no progress callback: t-SNE, every clusterer (alone and
inside the embedding-clustering fits), ThreadTM's posterior draws and persistence bootstrap, the
fold-ins and per-document optimisations of new documents (PolylingualLDA, TensorLDA, CTM, STM, STS,
ThreadTM, BTM, GSDMM, CorEx), the posterior draws of CTM and STM, SupervisedLDA's predictions,
OnlineLDA's streaming update and its E-step of one long document, the moments and whitening of a
TensorLDA fit and of its streamed batches, and the set-up of the LSA and NMF fits. Each call stops
with KeyboardInterrupt and leaves the object exactly as it was."""
import functools
import warnings

import numpy as np
import pytest

import _morvel
from _morvel import (BTM, CTM, GSDMM, LSA, NMF, STM, STS, BERTopic, CorEx, OnlineLDA, PolylingualLDA, SupervisedLDA,
                     TensorLDA, ThreadTM, Top2Vec, project)
from ctrl_c import ctrl_c_during
from synth import one_topic_texts, planted_blobs, planted_forest


def quiet(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


def points(n, d=50, seed=0):
    return np.random.default_rng(seed).normal(size=(n, d))


def no_object():
    return None, lambda m: None


BLOBS = planted_blobs(docs=20000, dim=50, length=2, spread=1.0)


def embedding_clusterer(cls, result, docs=20000, **clusterer):
    """A model fitted on three documents, then a refit on `docs` (20,000 by default) whose 50-wide
    embeddings the clusterer (HDBSCAN by default) groups unreduced: seconds of work, where three
    documents take none."""
    settings = clusterer or dict(min_cluster_size=5)

    def build():
        texts, emb, _ = BLOBS
        m = cls(n_components=0, **settings)
        quiet(lambda: m.fit(texts[:3], emb[:3]))
        return m, lambda m: (m.labels.copy(), getattr(m, result).copy(), m.vocabulary, repr(m))
    return build, lambda m: quiet(lambda: m.fit(BLOBS[0][:docs], BLOBS[1][:docs]))


def thread_tm():
    docs, parents, groups = planted_forest(threads=20, size=5, num_topics=3, per=8, length=30, seed=2)
    docs = [[f"w{i}" for i in d] for d in docs]
    m = quiet(lambda: ThreadTM(3, em_iters=18).fit(docs, parents, groups))
    return m, lambda m: (m.topic_word.copy(), m.doc_topic.copy(), repr(m))


def polylingual():
    en = [["apple", "banana", "apple"], ["banana", "cherry", "date"], ["date", "egg", "apple"]]
    de = [["apfel", "apfel", "birne"], ["birne", "kirsche"], ["dattel", "ei", "apfel"]]
    m = PolylingualLDA(2, iters=30, seed=5).fit({"en": en, "de": de})
    return m, lambda m: ([m.topic_word(lang=l).copy() for l in ("en", "de")], m.doc_topic.copy(), repr(m))


# Every E-step runs its whole inner_iters: the update of a few thousand documents takes seconds.
SLOW_ESTEP = dict(inner_iters=5000, mean_change_tol=0.0)
STREAM = [[f"w{(d * 7 + i) % 40}" for i in range(30)] for d in range(3000)]


def online_lda():
    m = OnlineLDA(10, **SLOW_ESTEP).fit([[f"w{i}" for i in range(40)]] * 2, iters=1)
    return m, lambda m: (m.topic_word.copy(), m.doc_topic.copy(), m.doc_lengths, m.updates, repr(m))


def tensor_lda():
    docs = one_topic_texts(num_topics=3, per=6, docs=60, low=8, high=14, seed=1)
    m = TensorLDA(3, n_iter_test=10**7)
    for _ in range(2):
        m.partial_fit(docs, 0)
    m.finalize()
    return m, lambda m: (m.topic_word.copy(), repr(m))


# Random documents over the fitted words: their proportions settle only after seconds of iterations.
NEW_DOCS = [[f"w{t}_{i}" for t, i in pairs]
            for pairs in np.random.default_rng(0).integers(0, [3, 6], size=(20000, 20, 2))]


def random_docs(n, length, vocab, seed):
    """`n` documents of `length` words drawn from w0 .. w{vocab-1}: a thousand distinct ones, repeated."""
    rows = np.random.default_rng(seed).integers(0, vocab, size=(1000, length))
    return [[f"w{t}" for t in row] for row in rows] * (n // 1000)


TRAIN = random_docs(1000, 100, vocab=2000, seed=0)[:200]


def fitted(fit):
    """A model fitted on 200 random documents; the state a call on new documents must not change."""
    def build():
        m = quiet(fit)
        return m, lambda m: (m.topic_word.copy(), m.doc_topic.copy(), repr(m))
    return build


def thread_tm_twelve():
    docs, parents, groups = planted_forest(threads=20, size=5, num_topics=3, per=8, length=30, seed=2)
    m = quiet(lambda: ThreadTM(12, em_iters=18).fit([[f"w{i}" for i in d] for d in docs], parents, groups))
    return m, lambda m: (m.topic_word.copy(), m.doc_topic.copy(), repr(m))


# New documents for the per-document optimisations: each row runs for seconds without a stop.
LONG_DOCS = random_docs(200000, 400, vocab=2000, seed=1)
SHORT_DOCS = random_docs(1000000, 40, vocab=2000, seed=1)
LABELS = [float(i % 5) for i in range(200)]
# A million-document forest over ThreadTM's 24 words, in threads of five.
THREAD_DOCS = random_docs(1000000, 200, vocab=24, seed=3)
THREAD_PARENTS = [-1 if i % 5 == 0 else i - 1 for i in range(len(THREAD_DOCS))]


# One document of 20,000 distinct words whose E-step runs 100,000 iterations: seconds without the
# stop checks inside a document's E-step. The model itself is fitted on one word of that vocabulary.
LONG_ESTEP = dict(inner_iters=10**5, mean_change_tol=0.0)
WORDS = [f"w{i}" for i in range(20000)]


def online_lda_wide():
    m = OnlineLDA(10, **LONG_ESTEP).fit(_morvel.Corpus.from_documents([["w0"]], vocabulary=WORDS), iters=1)
    return m, lambda m: (m.topic_word.copy(), m.doc_topic.copy(), m.doc_lengths, m.updates, repr(m))


# The moments, whitening and final inference of a TensorLDA fit on 10,000 documents over 2,000
# words: seconds without the checks inside them (no epochs, so no report between them).
TENSOR_DOCS = random_docs(10000, 100, vocab=2000, seed=2)


@functools.cache
def short_corpus():
    return _morvel.Corpus.from_documents(SHORT_DOCS[:480000])


def factorisation(cls, **fit):
    """A model fitted on TRAIN, then refit on 480,000 short documents as a Corpus (built before the
    call): seconds of document-term matrix, transposes and decomposition before any update."""
    def build():
        short_corpus()
        return fitted(lambda: cls(8, seed=5).fit(TRAIN, **fit))()
    return build, lambda m: m.fit(short_corpus())


# Principal components of these: seconds of products and Gram-Schmidt sweeps.
PCA_POINTS = points(10000, 400)


CALLS = {
    "project tsne": (no_object, lambda _: quiet(lambda: project(points(4000), method="tsne"))),
    "project pca": (no_object, lambda _: project(PCA_POINTS, 300)),
    "hdbscan debug": (no_object, lambda _: _morvel._hdbscan_labels_debug(points(20000), min_cluster_size=5)),
    "BERTopic hdbscan": embedding_clusterer(BERTopic, "topic_word"),
    "Top2Vec hdbscan": embedding_clusterer(Top2Vec, "topic_vectors"),
    "ThreadTM posterior_doc_topic": (thread_tm, lambda m: m.posterior_doc_topic(n_samples=10**8)),
    "ThreadTM persistence": (thread_tm, lambda m: m.persistence(bootstrap=10**10)),
    "PolylingualLDA transform": (polylingual, lambda m: m.transform({"en": [["apple", "egg"]] * 50,
                                                                     "de": [["apfel", "ei"]] * 50},
                                                                    sweeps=10**9)),
    "OnlineLDA partial_fit": (online_lda, lambda m: m.partial_fit(STREAM)),
    "TensorLDA transform": (tensor_lda, lambda m: m.transform(NEW_DOCS)),
    "BERTopic kmeans": embedding_clusterer(BERTopic, "topic_word", clusterer="kmeans", num_clusters=500),
    "BERTopic gmm": embedding_clusterer(BERTopic, "topic_word", clusterer="gmm", num_clusters=50),
    "BERTopic leiden": embedding_clusterer(BERTopic, "topic_word", clusterer="leiden"),
    "Top2Vec louvain": embedding_clusterer(Top2Vec, "topic_vectors", clusterer="louvain"),
    "BERTopic agglomerative": embedding_clusterer(BERTopic, "topic_word", docs=6000, clusterer="agglomerative",
                                                  num_clusters=5),
    "CTM transform": (fitted(lambda: CTM(20, seed=5).fit(TRAIN, iters=5)), lambda m: m.transform(LONG_DOCS)),
    "STM transform": (fitted(lambda: STM(20, seed=5).fit(TRAIN, [[i % 3] for i in range(200)], iters=5)),
                      lambda m: m.transform(LONG_DOCS)),
    "CTM posterior_doc_topic": (fitted(lambda: CTM(20, seed=5).fit(TRAIN, iters=5)),
                                lambda m: m.posterior_doc_topic(n_samples=10**7)),
    "STM posterior_doc_topic": (fitted(lambda: STM(20, seed=5).fit(TRAIN, [[i % 3] for i in range(200)], iters=5)),
                                lambda m: m.posterior_doc_topic(n_samples=10**7)),
    "STS transform": (fitted(lambda: STS(20, seed=5).fit(TRAIN, [i % 2 for i in range(200)], iters=3)),
                      lambda m: m.transform(LONG_DOCS)),
    "ThreadTM transform": (thread_tm_twelve, lambda m: m.transform(THREAD_DOCS, THREAD_PARENTS)),
    "SupervisedLDA predict": (fitted(lambda: SupervisedLDA(8, seed=5).fit(TRAIN, LABELS, iters=5)),
                              lambda m: m.predict(SHORT_DOCS[:20000], var_iters=100)),
    "BTM transform": (fitted(lambda: BTM(8, seed=5, iters=20).fit(TRAIN)),
                      lambda m: m.transform(random_docs(100000, 200, vocab=2000, seed=1))),
    "GSDMM transform": (fitted(lambda: GSDMM(8, seed=5).fit(TRAIN, iters=20)), lambda m: m.transform(SHORT_DOCS)),
    "CorEx transform": (fitted(lambda: CorEx(8, seed=5).fit(TRAIN, iters=20)), lambda m: m.transform(SHORT_DOCS)),
    "OnlineLDA fit one long document": (online_lda_wide, lambda m: m.fit([WORDS], iters=1)),
    "OnlineLDA partial_fit one long document": (online_lda_wide, lambda m: m.partial_fit([WORDS])),
    "OnlineLDA transform one long document": (online_lda_wide, lambda m: m.transform([WORDS])),
    "TensorLDA fit": (tensor_lda, lambda m: m.fit(TENSOR_DOCS, iters=0)),
    "LSA fit": factorisation(LSA),
    "NMF fit": factorisation(NMF, iters=20),
}


@pytest.mark.usefixtures("experimental_open")  # ThreadTM and TensorLDA
@pytest.mark.parametrize("build, call", CALLS.values(), ids=CALLS.keys())
def test_ctrl_c_stops_the_call_and_keeps_the_object(build, call):
    model, state = build()
    before = state(model)
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.3):
        call(model)
    after = state(model)
    np.testing.assert_equal(after, before)


# A TensorLDA stream, which keeps what it has read out of sight: a stopped call must leave it as it
# was, so the stopped model and a twin that never made the call end alike once both stream the
# same batch and finalize. The first sighting of TENSOR_DOCS folds its moments into the whitening
# in seconds of PCA chunks (on a new stream or on one with that vocabulary); a training sighting of
# 20,000 documents at 50 topics runs 20,000 SGD steps of one document each.
FEW_DOCS = random_docs(1000, 30, vocab=60, seed=4)[:60]
STEP_DOCS = random_docs(20000, 30, vocab=60, seed=5)


def stream(num_topics=3, batch_size=10, first=None, **given):
    m = TensorLDA(num_topics, batch_size=batch_size)
    if first is not None:
        m.partial_fit(first, 0, **given)
    return m


STREAM_CALLS = {
    "first batch of a new stream": (stream, lambda m: m.partial_fit(TENSOR_DOCS, 0)),
    "first sighting of a batch": (lambda: stream(first=FEW_DOCS, vocabulary=[f"w{i}" for i in range(2000)]),
                                  lambda m: m.partial_fit(TENSOR_DOCS, 1)),
    "training sighting": (lambda: stream(50, 1, first=FEW_DOCS), lambda m: m.partial_fit(STEP_DOCS, 0)),
}


@pytest.mark.usefixtures("experimental_open")
@pytest.mark.parametrize("build, call", STREAM_CALLS.values(), ids=STREAM_CALLS.keys())
def test_ctrl_c_leaves_a_tensor_lda_stream_as_it_was(build, call):
    stopped, twin = build(), build()
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.3):
        call(stopped)
    ends = []
    for m in stopped, twin:
        for index in (0, 0, 9, 9):
            m.partial_fit(FEW_DOCS, index)
        m.finalize()
        ends.append((m.vocabulary, m.topic_word, m.weights, m.fit_history))
    np.testing.assert_equal(ends[0], ends[1])
