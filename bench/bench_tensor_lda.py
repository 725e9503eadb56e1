"""Experimental tensor LDA on the machine's manual pages.

No other library fits this model. The kernel peer is scikit-learn's `IncrementalPCA`, fed the same
rows the streaming whitening folds in: chunks of 128 pages, each page's count vector centred by the
running mean of the pages streamed so far and scaled by sqrt(1 + alpha_0), at rank r = 50. Both run
in this one process with one BLAS thread.

  morvel    TensorLDA(50, pca_batch_size=128).partial_fit(chunk, i): first sightings only (mean
            and incremental whitening), the counts built from the token lists inside the call
  sklearn   IncrementalPCA(50).partial_fit(rows) on the same scaled, centred dense rows

Reported: seconds per chunk for each (wall and CPU time, the best of --rounds alternated runs),
their ratios, then a whole-corpus TensorLDA(50).fit: seconds per epoch (10 epochs), the peak
resident size during the fit above the size before it, and whether it succeeded.

    python bench/bench_tensor_lda.py [--pages 2048] [--topics 50] [--epochs 10] [--rounds 3] [--no-fit]
"""
import argparse
import math
import os
import sys
import time

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

import _corpus  # noqa: E402
import _measure  # noqa: E402

CHUNK = 128


def chunks(docs):
    return [docs[i:i + CHUNK] for i in range(0, len(docs), CHUNK)]


def whitening_morvel(docs, K, alpha_0):
    import morvel

    morvel.enable_experimental()
    m = morvel.TensorLDA(K, alpha_0=alpha_0, pca_batch_size=CHUNK)
    parts = chunks(docs)
    vocab = sorted({w for d in docs for w in d})
    t0, c0 = time.perf_counter(), time.process_time()
    for i, part in enumerate(parts):
        m.partial_fit(part, i, vocabulary=vocab)
    return (time.perf_counter() - t0) / len(parts), (time.process_time() - c0) / len(parts)


def whitening_sklearn(docs, K, alpha_0):
    from sklearn.decomposition import IncrementalPCA

    vocab = sorted({w for d in docs for w in d})
    index = {w: i for i, w in enumerate(vocab)}
    parts = chunks(docs)
    # The same rows as the stream's: counts centred by the running mean after each chunk, scaled.
    rows, mean, seen = [], np.zeros(len(vocab)), 0
    for part in parts:
        x = np.zeros((len(part), len(vocab)))
        for d, doc in enumerate(part):
            for w in doc:
                x[d, index[w]] += 1
        mean = (mean * seen + x.sum(0)) / (seen + len(part))
        seen += len(part)
        rows.append((x - mean) * math.sqrt(1 + alpha_0))
    pca = IncrementalPCA(n_components=K)
    t0, c0 = time.perf_counter(), time.process_time()
    for r in rows:
        if len(r) >= K:
            pca.partial_fit(r)
    return (time.perf_counter() - t0) / len(rows), (time.process_time() - c0) / len(rows)


def whole_fit(docs, K, epochs):
    import morvel

    morvel.enable_experimental()
    corpus = morvel.Corpus.from_documents(docs)
    m = morvel.TensorLDA(K)
    before = _measure.rss_mb()
    _measure.reset_peak()
    t0 = time.perf_counter()
    try:
        m.fit(corpus, iters=epochs, progress=False)
        ok = True
    except RuntimeError as e:
        ok = f"failed: {e}"
    seconds = time.perf_counter() - t0
    return seconds / epochs, _measure.peak_mb() - before, ok, corpus.num_docs, len(corpus.vocabulary)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pages", type=int, default=2048)
    ap.add_argument("--topics", type=int, default=50)
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-fit", action="store_true")
    args = ap.parse_args()
    docs = [d for d in _corpus.fit_corpus_pages(args.pages)[0] if d]
    K = args.topics
    print(f"{len(docs)} pages, {math.ceil(len(docs) / CHUNK)} chunks of {CHUNK}, r = {K}")
    # Alternated, so both see the same load on a shared machine; the best of the rounds is kept.
    ours, theirs = [], []
    for _ in range(args.rounds):
        ours.append(whitening_morvel(docs, K, 1.0))
        theirs.append(whitening_sklearn(docs, K, 1.0))
    for what, i in (("wall", 0), ("CPU", 1)):
        a, b = min(x[i] for x in ours), min(x[i] for x in theirs)
        print(f"incremental whitening ({what}): morvel {a * 1e3:.1f} ms/chunk, sklearn IncrementalPCA "
              f"{b * 1e3:.1f} ms/chunk, ratio {a / b:.2f}")
    if args.no_fit:
        return
    per_epoch, peak, ok, D, V = whole_fit(docs, K, args.epochs)
    print(f"fit K={K} on D={D}, V={V}: {per_epoch:.3f} s/epoch over {args.epochs} epochs (whitening, recovery "
          f"and inference included), peak +{peak:.0f} MB, succeeded: {ok}")


if __name__ == "__main__":
    main()
