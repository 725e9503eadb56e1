"""FactorialLDA fit speed against tomotopy's LDA sweep on the machine's manual pages, one thread.

Corpus: bench/_corpus.py's manual pages (sections 1 and 8, lower-cased letter runs of three or more
letters, words in 5 or more pages). Everything runs in one process on the same token lists.
  EM iteration     FactorialLDA(sizes, weight_burnin=0).fit(iters): (iters 25 - iters 5) / 20, one
                   sweep, both weight steps and the cache refresh per iteration
  tomotopy sweep   LDAModel(k=20).train(10), then train(50) timed / 50, workers=1
Target: the [10, 2] iteration within 1.5x of the tomotopy sweep. Also [5, 2, 2] with block_freq 3
(two factor-wise sweeps in three), and the peak memory of the process. Wall and CPU time (of the
process, so pin it: the machine is shared) are both given, each the least of the repeats.

    taskset -c 3 python bench/bench_factorial_lda.py [--repeat 3] [--skip tomotopy mixed]
"""
import argparse
import time

import _corpus
from _measure import best_of_clocks as best, peak_mb, tomotopy_lda_sweep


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

    def per_iteration(sizes, **kw):
        long, short = best(args.repeat, fit(sizes, 25, **kw)), best(args.repeat, fit(sizes, 5, **kw))
        return (long[0] - short[0]) / 20, (long[1] - short[1]) / 20

    def row(label, t):
        print(f"{label:<46}{t[0]:8.4f} s wall {t[1]:8.4f} s CPU")

    iteration = per_iteration([10, 2])
    row("FactorialLDA [10, 2] EM iteration", iteration)
    mixed = None
    if "mixed" not in args.skip:
        mixed = per_iteration([5, 2, 2], block_freq=3)
        row("FactorialLDA [5, 2, 2] block_freq 3 iteration", mixed)
    if "tomotopy" not in args.skip:
        try:
            import tomotopy  # noqa: F401
        except ImportError:
            print("tomotopy   skipped (not installed)")
        else:
            runs = [tomotopy_lda_sweep(docs, 20, 10, 50, with_cpu=True) for _ in range(args.repeat)]
            sweep = (min(t[0] for t in runs), min(t[1] for t in runs))
            row("tomotopy LDA sweep, K = 20", sweep)
            for label, t in (("[10, 2]", iteration), ("[5, 2, 2]", mixed)):
                if t is not None:
                    print(f"{label} iteration: {t[0] / sweep[0]:.2f}x tomotopy's sweep wall time, "
                          f"{t[1] / sweep[1]:.2f}x its CPU time" + (" (target <= 1.5)" if label == "[10, 2]" else ""))
    print(f"peak memory                                   {peak_mb():8.0f} MB")


if __name__ == "__main__":
    main()
