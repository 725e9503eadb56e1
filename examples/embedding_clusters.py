"""Topics as clusters of document embeddings: BERTopic on this machine's manual pages.

The document embeddings come from the corpus itself (no model download): TF-IDF vectors reduced to
100 dimensions by a truncated SVD, each row scaled to unit length. Any sentence encoder's vectors
can take their place.

    python examples/embedding_clusters.py [max_pages]
"""
import glob
import gzip
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import _data  # noqa: E402

import morvel  # noqa: E402

MAX_PAGES = 1500  # default; the first command-line argument overrides it


def manual_corpus(limit):
    """A pruned Corpus of up to `limit` manual pages; the thousands of near-identical pages of one
    cloud command-line tool, where installed, are left out so that the topics span the system."""
    paths = sorted(p for p in glob.glob(os.path.join(_data.MAN_DIR, "*.gz"))
                   if not os.path.basename(p).startswith("gcloud"))
    names, texts = [], []
    for path in paths[:: max(1, len(paths) // limit)][:limit]:
        with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
            text = _data.ROFF_ESCAPE.sub(" ", "".join(ln for ln in f if not ln.startswith((".", "'"))))
        if text.strip():
            names.append(os.path.basename(path).split(".")[0])
            texts.append(text)
    if not texts:
        raise SystemExit(f"no manual pages found under {_data.MAN_DIR}")
    return morvel.Corpus.from_documents(_data.tokens(texts), doc_names=names, min_doc_freq=3, max_doc_fraction=0.3)


def svd_embeddings(corpus, dims=100):
    """Unit-length rows of the truncated SVD of the corpus's TF-IDF matrix (sublinear term frequency)."""
    D, V = corpus.num_docs, corpus.num_words
    index = {w: i for i, w in enumerate(corpus.vocabulary)}
    X = np.zeros((D, V))
    for d, doc in enumerate(corpus.documents()):
        np.add.at(X[d], [index[w] for w in doc], 1.0)
    df = np.count_nonzero(X, axis=0)
    X = np.log1p(X) * np.log(D / np.maximum(df, 1))
    X /= np.maximum(np.linalg.norm(X, axis=1, keepdims=True), 1e-12)
    # The leading left singular vectors from the D x D Gram matrix: cheaper than an SVD of X when D < V.
    values, vectors = np.linalg.eigh(X @ X.T)
    top = np.argsort(values)[::-1][:dims]
    emb = vectors[:, top] * np.sqrt(np.maximum(values[top], 0.0))
    return emb / np.maximum(np.linalg.norm(emb, axis=1, keepdims=True), 1e-12)


def main(max_pages=MAX_PAGES):
    t0 = time.perf_counter()
    corpus = manual_corpus(max_pages)
    emb = svd_embeddings(corpus)
    print(f"{corpus.num_docs} manual pages, {corpus.num_words} words; embeddings {emb.shape} "
          f"({time.perf_counter() - t0:.1f}s)")

    t0 = time.perf_counter()
    model = morvel.BERTopic(min_cluster_size=10, seed=7)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the cluster diagnostics, shown below instead
        model.fit(corpus, emb)
    labels = np.asarray(model.labels)
    print(f"BERTopic found {model.num_topics} clusters in {time.perf_counter() - t0:.1f}s; "
          f"{np.mean(labels < 0):.0%} of the pages left as noise\n")

    names = corpus.doc_names
    sizes = np.bincount(labels[labels >= 0], minlength=model.num_topics)
    for k in np.argsort(-sizes, kind="stable")[:12]:
        pages = [names[d] for d in np.flatnonzero(labels == k)[:4]]
        print(f"topic {k:2d} ({sizes[k]:3d} pages)  {' '.join(model.top_words(7, topic=int(k)))}")
        print(f"{'':18}e.g. {', '.join(pages)}")

    moved = model.reduce_outliers()
    print(f"\nreduce_outliers() moved {moved} noise pages to their best-matching topic")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else MAX_PAGES)
