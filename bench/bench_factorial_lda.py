"""FactorialLDA fit speed against tomotopy's LDA sweep on the machine's manual pages, one thread.

Corpus: bench/_corpus.py's manual pages (sections 1 and 8, lower-cased letter runs of three or more
letters, words in 5 or more pages). Everything runs in one process on the same token lists.
  EM iteration     FactorialLDA(sizes, weight_burnin=0).fit(iters): (iters 25 - iters 5) / 20, one
                   sweep, both weight steps and the cache refresh per iteration
  tomotopy sweep   LDAModel(k=20).train(10), then train(50) timed / 50, workers=1
Target: the [10, 2] iteration within 1.5x of the tomotopy sweep. Also [5, 2, 2] with block_freq 3
(two factor-wise sweeps in three), and the peak memory of the process.

    python bench/bench_factorial_lda.py [--repeat 3] [--skip tomotopy]
"""
import argparse
import time

import _corpus
from _measure import best_of as best, peak_mb, tomotopy_lda_sweep


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip", nargs="*", default=[])
    args = ap.parse_args()

    import morvel

    t0 = time.perf_counter()
    docs = _corpus.man_page_docs()
    corpus = morvel.Corpus.from_documents(docs)
    print(f"corpus: {len(docs)} pages, {len(corpus.vocabulary)} words, {corpus.total_tokens} tokens "
          f"({time.perf_counter() - t0:.1f}s to build)")

    def fit(sizes, iters, **kw):
        return lambda: morvel.FactorialLDA(sizes, weight_burnin=0, seed=1, **kw).fit(
            corpus, iters=iters, samples=1, progress=False)

    r = args.repeat
    iteration = (best(r, fit([10, 2], 25)) - best(r, fit([10, 2], 5))) / 20
    mixed = (best(r, fit([5, 2, 2], 25, block_freq=3)) - best(r, fit([5, 2, 2], 5, block_freq=3))) / 20
    print(f"FactorialLDA [10, 2] EM iteration             {iteration:8.4f} s")
    print(f"FactorialLDA [5, 2, 2] block_freq 3 iteration {mixed:8.4f} s")
    if "tomotopy" not in args.skip:
        try:
            import tomotopy  # noqa: F401
        except ImportError:
            print("tomotopy   skipped (not installed)")
        else:
            sweep = min(tomotopy_lda_sweep(docs, 20, 10, 50) for _ in range(r))
            print(f"tomotopy LDA sweep, K = 20                    {sweep:8.4f} s")
            print(f"[10, 2] iteration: {iteration / sweep:.2f}x tomotopy's sweep time (target <= 1.5)")
            print(f"[5, 2, 2] iteration: {mixed / sweep:.2f}x tomotopy's sweep time")
    print(f"peak memory                                   {peak_mb():8.0f} MB")


if __name__ == "__main__":
    main()
