"""CorEx speed and quality on the machine's manual pages, K = 20 and 50, against the corextopic
package, in one process.

Corpus: the fit corpus of the topic-model benchmarks (bench/_corpus.py) as binary word presence.
Both sides run the same number of iterations with the early stop off (morvel convergence_tol=0,
corextopic eps=-1) on one BLAS thread; morvel runs on 1 and 4 workers. Figures: seconds per
iteration (whole fit / iterations), the total correlation reached (nats) and the growth of the
process's peak resident size during each fit.

    python bench/bench_corex.py [--topics 20 50] [--iters 100] [--pages N]
"""
import argparse
import json
import os
import sys
import time

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
sys.path.insert(0, HERE)


def timed(fn):
    from _measure import peak_mb, reset_peak, rss_mb

    reset_peak()
    base = rss_mb()
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t, peak_mb() - base


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--topics", type=int, nargs="*", default=[20, 50])
    p.add_argument("--iters", type=int, default=100)
    p.add_argument("--pages", type=int, default=0, help="first N manual pages (0: all)")
    args = p.parse_args()

    import numpy as np
    import scipy.sparse as sp

    import _corpus
    import morvel

    path = os.path.join(OUT, f"nmf_corpus_{args.pages or 'all'}.json")
    if not os.path.exists(path):
        _corpus.write_fit_corpus(path, pages=args.pages or None)
    with open(path) as f:
        docs = [d for d in json.load(f) if d]
    corpus = morvel.Corpus.from_documents(docs)
    vocab = {w: i for i, w in enumerate(corpus.vocabulary)}
    rows, cols = [], []
    for d, doc in enumerate(docs):
        ids = sorted({vocab[w] for w in doc})
        rows += [d] * len(ids)
        cols += ids
    X = sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(len(docs), len(vocab)))
    print(f"corpus: {X.shape[0]} documents, {X.shape[1]} words, {X.nnz} present pairs; {args.iters} iterations")

    try:
        from corextopic import corextopic as ct
    except ImportError:
        ct = None
        print("corextopic is not installed: morvel figures only")

    for K in args.topics:
        res = {}
        for workers in (1, 4):
            m, secs, mb = timed(lambda: morvel.CorEx(K).fit(corpus, iters=args.iters, convergence_tol=0.0,
                                                            num_threads=workers))
            res[workers] = (secs / m.iters_run, m.total_correlation)
            print(f"K={K:3} morvel     {workers} worker(s) {secs / m.iters_run:9.4f} s/iter  "
                  f"tc {m.total_correlation:10.4f}  peak +{mb:7.0f} MB")
        if ct is not None:
            peer, secs, mb = timed(lambda: ct.Corex(n_hidden=K, max_iter=args.iters, eps=-1.0, seed=1).fit(X))
            per = secs / len(peer.tc_history)
            print(f"K={K:3} corextopic 1 thread    {per:9.4f} s/iter  tc {peer.tc:10.4f}  peak +{mb:7.0f} MB")
            print(f"  K={K}: morvel 1 worker {per / res[1][0]:.2f}x corextopic's speed per iteration; "
                  f"total correlation {res[1][1] / peer.tc * 100:.1f}% of corextopic's")
        print(f"  K={K}: morvel 4 workers {res[1][0] / res[4][0]:.2f}x one worker")


if __name__ == "__main__":
    main()
