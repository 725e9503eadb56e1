"""Time per sweep of the LDA samplers against each other and against tomotopy.

Corpus: the machine's manual pages (bench/_corpus.py). For every K in --topics, each morvel
sampler ("sparse", "warp", "lightlda", "cvb0") is timed as (fit with N sweeps - fit with 0
sweeps) / N on one worker, so corpus building, the start and the final estimates cancel out;
tomotopy's LDAModel (one worker, no parallel scheme) is timed over train(N) after train(0).
Prints seconds per sweep and the ratio to the sparse sampler and to tomotopy.

    python bench/bench_lda_samplers.py [--docs 1000] [--topics 100 1000] [--sweeps 20]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _corpus  # noqa: E402
import _morvel  # noqa: E402

SAMPLERS = ["sparse", "warp", "lightlda", "cvb0"]


def fit_seconds(docs, k, sampler, sweeps):
    model = _morvel.LDA(k, sampler=sampler, optimize_interval=0, seed=1, num_threads=1)
    t0 = time.perf_counter()
    model.fit(docs, iters=sweeps, num_samples=1, sample_interval=0, progress=False,
              keep_theta_draws=False, check_every=0)
    return time.perf_counter() - t0


def morvel_per_sweep(docs, k, sampler, sweeps, repeat):
    base = min(fit_seconds(docs, k, sampler, 0) for _ in range(repeat))
    full = min(fit_seconds(docs, k, sampler, sweeps) for _ in range(repeat))
    return max(full - base, 1e-9) / sweeps


def tomotopy_per_sweep(docs, k, sweeps, repeat):
    try:
        import tomotopy as tp
    except ImportError:
        return None
    best = float("inf")
    for _ in range(repeat):
        model = tp.LDAModel(k=k, alpha=1.0, eta=0.01, seed=1)
        for d in docs:
            model.add_doc(d)
        model.train(0, workers=1, parallel=tp.ParallelScheme.NONE)
        t0 = time.perf_counter()
        model.train(sweeps, workers=1, parallel=tp.ParallelScheme.NONE)
        best = min(best, time.perf_counter() - t0)
    return best / sweeps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=1000)
    ap.add_argument("--topics", type=int, nargs="+", default=[100, 1000])
    ap.add_argument("--sweeps", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--samplers", nargs="+", default=SAMPLERS)
    args = ap.parse_args()

    docs = _corpus.man_page_docs(args.docs)
    vocab = len({w for d in docs for w in d})
    print(f"corpus: {len(docs)} man pages, {sum(map(len, docs))} tokens, {vocab} word types; "
          f"{args.sweeps} sweeps, best of {args.repeat}, one worker")
    for k in args.topics:
        peer = tomotopy_per_sweep(docs, k, args.sweeps, args.repeat)
        times = {s: morvel_per_sweep(docs, k, s, args.sweeps, args.repeat) for s in args.samplers}
        print(f"\nK = {k}")
        if peer is not None:
            print(f"  {'tomotopy LDAModel':<18} {peer * 1e3:9.1f} ms/sweep")
        else:
            print("  tomotopy not installed: peer skipped")
        for s, t in times.items():
            line = f"  morvel {s:<11} {t * 1e3:9.1f} ms/sweep"
            if "sparse" in times and s != "sparse":
                line += f"   {times['sparse'] / t:5.2f}x sparse"
            if peer is not None:
                line += f"   {peer / t:5.2f}x tomotopy"
            print(line)


if __name__ == "__main__":
    main()
