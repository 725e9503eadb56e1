"""DMR fit speed against tomotopy's DMRModel on the machine's manual pages.

Corpus: every manual page of sections 1 and 8 (bench/_corpus.py), tokenized with
morvel.tokenize_many (letter runs of 3+ letters, lowercased, English stopwords removed), pruned to
words found in 5 or more pages and at most half of them, empty pages dropped, document order
shuffled with a fixed seed. The feature is the page's section: morvel gets one indicator column
(1 for section 8), tomotopy the section as its categorical metadata.

Both fit the same model: alpha = 0.1 (the start of every intercept), beta (eta) = 0.01, prior
variance (sigma^2) 1, alpha epsilon 1e-10, coefficients re-fitted every 10 sweeps from the first
on (morvel optimize_interval = 10, burn_in = 0; tomotopy optim_interval = 10, burn_in = 0). Each
configuration runs in its own process (peak memory = that process's max RSS, corpus included).
Timing per sweep, re-fits included: morvel (fit with N + 10 sweeps - fit with 10) / N; tomotopy
train(10), then train(N) timed. Configurations: K = 50 with the sparse sampler (tomotopy's
default), 1 and 4 workers; K = 500 with morvel's WarpLDA backend (serial by design) against
tomotopy's sampler at K = 500.

Standard errors: a K = 50 morvel fit with 10 features (the section indicator and 9 dense columns:
the standardised log page length and 8 normal draws), whose last sweep is a re-fit. Their cost is
the time from the last progress report to the end of the fit, less the same for a fit without
re-fits (so without standard errors); reported against a fit of the default length (1000 sweeps
and 5 x 25 snapshot sweeps) with the same design.

    python bench/bench_dmr.py [--sweeps 100] [--repeat 2] [--workers 1 4] [--skip tomotopy]
"""
import json
import os
import random
import time

import _corpus
import _runs

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "dmr_corpus.json")
WARMUP = 10


def build_corpus():
    # The pages of the other fit benchmarks in their shuffled order, with sections; empty ones dropped.
    docs, sections = _corpus.fit_corpus_pages()
    pairs = list(zip(docs, sections))
    random.Random(1).shuffle(pairs)
    pairs = [(d, s) for d, s in pairs if d]
    os.makedirs(OUT, exist_ok=True)
    with open(CORPUS, "w") as f:
        json.dump({"docs": [d for d, _ in pairs], "sections": [s for _, s in pairs]}, f)
    return len(pairs), len({w for d, _ in pairs for w in d}), sum(len(d) for d, _ in pairs), \
        sum(s == 8 for _, s in pairs)


def load():
    with open(CORPUS) as f:
        data = json.load(f)
    return data["docs"], data["sections"]


# ---- one configuration per process


def run_morvel(K, sampler, workers, sweeps, repeat):
    import morvel

    docs, sections = load()
    corpus = morvel.Corpus.from_documents(docs)
    x = [[float(s == 8)] for s in sections]

    def fit(n):
        m = morvel.DMR(K, alpha=0.1, beta=0.01, seed=1, burn_in=0, optimize_interval=10, sampler=sampler,
                       num_threads=workers)
        t0 = time.perf_counter()
        m.fit(corpus, x, iters=n, num_samples=1, sample_interval=0, check_every=0, keep_theta_draws=False,
              progress=False)
        return time.perf_counter() - t0

    base = min(fit(WARMUP) for _ in range(repeat))
    full = min(fit(WARMUP + sweeps) for _ in range(repeat))
    return {"per": (full - base) / sweeps, "tokens": corpus.total_tokens}


def run_tomotopy(K, sampler, workers, sweeps, repeat):
    import tomotopy as tp

    docs, sections = load()
    best = float("inf")
    for _ in range(repeat):
        m = tp.DMRModel(k=K, alpha=0.1, eta=0.01, sigma=1.0, alpha_epsilon=1e-10, seed=1)
        for d, s in zip(docs, sections):
            m.add_doc(d, metadata=str(s))
        m.optim_interval = 10
        m.burn_in = 0
        m.train(WARMUP, workers=workers)
        t0 = time.perf_counter()
        m.train(sweeps, workers=workers)
        best = min(best, time.perf_counter() - t0)
    return {"per": best / sweeps, "tokens": sum(map(len, docs))}


def run_se(K, sampler, workers, sweeps, repeat):
    import numpy as np

    import morvel

    docs, sections = load()
    corpus = morvel.Corpus.from_documents(docs)
    rng = np.random.default_rng(1)
    length = np.log([len(d) for d in docs])
    x = np.column_stack([np.array(sections) == 8, (length - length.mean()) / length.std(),
                         rng.standard_normal((len(docs), 8))]).astype(float)

    def tail(burn_in, n):
        marks = []
        m = morvel.DMR(K, seed=1, burn_in=burn_in, optimize_interval=10)
        t0 = time.perf_counter()
        m.fit(corpus, x, iters=n, num_samples=1, sample_interval=0, check_every=0, keep_theta_draws=False,
              progress=lambda *a: marks.append(time.perf_counter()), progress_interval=n)
        end = time.perf_counter()
        return end - marks[-1], end - t0, m.feature_effect_se is not None

    with_se = min(tail(0, 20) for _ in range(repeat))
    without = min(tail(20, 20) for _ in range(repeat))
    assert with_se[2] and not without[2], "the standard errors did not come out as planned"
    short = min(tail(0, WARMUP)[1] for _ in range(repeat))
    long = min(tail(0, WARMUP + sweeps)[1] for _ in range(repeat))
    per = (long - short) / sweeps
    return {"se": with_se[0] - without[0], "per": per, "tokens": corpus.total_tokens}


RUNNERS = {"morvel": run_morvel, "tomotopy": run_tomotopy, "se": run_se}


def run(lib, K, sampler, workers, sweeps, repeat):
    return _runs.run_sampler(__file__, lib, K, sampler, workers, sweeps, repeat)


def main():
    args = _runs.sampler_args("tomotopy, warp, se")
    if _runs.answer_sampler_child(args, RUNNERS):
        return

    t0 = time.perf_counter()
    D, V, N, s8 = build_corpus()
    print(f"corpus: {D} manual pages ({s8} of section 8), {V} words, {N} tokens "
          f"({time.perf_counter() - t0:.1f}s to build)")
    print(f"{'library':9} {'K':>4} {'sampler':8} {'workers':>7} {'ms/sweep':>9} {'Mtok/s':>7} {'peak MB':>8}")
    results = {}
    configs = [(50, "sparse", w) for w in args.workers]
    if "warp" not in args.skip:
        configs.append((500, "warp", 1))
    for K, sampler, w in configs:
        for lib in ["morvel", "tomotopy"]:
            if lib in args.skip or not _runs.available(lib):
                continue
            r = run(lib, K, sampler, w, args.sweeps, args.repeat)
            if r is None:
                continue
            results[(lib, K, w)] = r
            name = sampler if lib == "morvel" else "default"
            print(f"{lib:9} {K:>4} {name:8} {w:>7} {r['per'] * 1e3:9.1f} {r['tokens'] / r['per'] / 1e6:7.2f} "
                  f"{r['peak_mb']:8.0f}")
    print()
    for K, _, w in configs:
        if ("morvel", K, w) in results and ("tomotopy", K, w) in results:
            ratio = results[("tomotopy", K, w)]["per"] / results[("morvel", K, w)]["per"]
            print(f"K={K}, {w} worker(s): morvel sweep is {ratio:.2f}x the speed of tomotopy's")
    lo, hi = min(args.workers), max(args.workers)
    if lo != hi and ("morvel", 50, lo) in results and ("morvel", 50, hi) in results:
        print(f"morvel scaling {lo} -> {hi} workers (K=50): "
              f"{results[('morvel', 50, lo)]['per'] / results[('morvel', 50, hi)]['per']:.2f}x")
    if "se" not in args.skip:
        r = run("se", 50, "sparse", 1, args.sweeps, args.repeat)
        if r:
            fit = r["per"] * (1000 + 5 * 25)
            print(f"standard errors (K=50, 10 features): {r['se']:.3f}s, {100 * r['se'] / (fit + r['se']):.2f}% of a "
                  f"default-length fit ({fit:.1f}s at {r['per'] * 1e3:.1f} ms/sweep)")


if __name__ == "__main__":
    main()
