"""SeededLDA fit speed against tomotopy's LDAModel given the same seed prior, on the machine's
manual pages.

Corpus: the pages the other fit benchmarks use (bench/_corpus.py: sections 1 and 8, letter runs
of 3+ letters, lowercased, English stopwords removed, words in 5 or more pages and at most half of
them), empty pages dropped, document order shuffled with a fixed seed. Seeds: five seeded topics of
five words each, the 25 most frequent words of the corpus dealt out in frequency order; the other
K - 5 topics are residual.

Both fit the same model: alpha = 0.5, beta = 0.1, and a pseudocount of 1 on each seed word in its
topic (morvel: seed_prior "uniform", weight 0.01; tomotopy: set_word_prior with beta + 1 on the seed
topic and beta elsewhere). Each configuration runs in its own process (peak memory = that process's
max RSS, corpus included; morvel's batched sweeps hold one K x V count copy per worker). Timing per
sweep: morvel (fit with N + 10 sweeps - fit with 10) / N, no trace and no draws; tomotopy train(10),
then train(N) timed; wall time, and beside it the process's CPU time (all its threads), which on a
shared machine shows whether the workers got processors at all. Configurations: K = 20 with 1 and
4 workers (morvel's dense seeded sampler against tomotopy's default), and K = 100 with morvel's
sparse and warp backends and tomotopy, one worker.

    python bench/bench_seeded.py [--sweeps 100] [--repeat 2] [--workers 1 4] [--skip tomotopy]
"""
import os
import time

import _corpus
import _runs

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "seeded_corpus.json")
WARMUP = 10
ALPHA, BETA, WEIGHT = 0.5, 0.1, 0.01


def run_morvel(K, sampler, workers, sweeps, repeat):
    import morvel

    docs, seeds = _corpus.read_seeded_pages(CORPUS)
    corpus = morvel.Corpus.from_documents(docs)

    def fit(n):
        m = morvel.SeededLDA(seeds, residual=K - len(seeds), alpha=ALPHA, beta=BETA, weight=WEIGHT,
                             seed_prior="uniform", sampler=sampler, seed=1, num_threads=workers)
        t0, c0 = time.perf_counter(), time.process_time()
        m.fit(corpus, iters=n, check_every=0, keep_theta_draws=False, progress=False)
        return time.perf_counter() - t0, time.process_time() - c0

    base = min(fit(WARMUP) for _ in range(repeat))
    full = min(fit(WARMUP + sweeps) for _ in range(repeat))
    return {"per": (full[0] - base[0]) / sweeps, "cpu": (full[1] - base[1]) / sweeps, "tokens": corpus.total_tokens}


def run_tomotopy(K, sampler, workers, sweeps, repeat):
    import tomotopy as tp

    docs, seeds = _corpus.read_seeded_pages(CORPUS)
    best = (float("inf"), float("inf"))
    for _ in range(repeat):
        m = tp.LDAModel(k=K, alpha=ALPHA, eta=BETA, seed=1)
        for k, words in enumerate(seeds.values()):
            for w in words:
                m.set_word_prior(w, [BETA + (WEIGHT * 100 if j == k else 0.0) for j in range(K)])
        for d in docs:
            m.add_doc(d)
        m.train(WARMUP, workers=workers)
        t0, c0 = time.perf_counter(), time.process_time()
        m.train(sweeps, workers=workers)
        best = min(best, (time.perf_counter() - t0, time.process_time() - c0))
    return {"per": best[0] / sweeps, "cpu": best[1] / sweeps, "tokens": sum(map(len, docs))}


RUNNERS = {"morvel": run_morvel, "tomotopy": run_tomotopy}


def run(lib, K, sampler, workers, sweeps, repeat):
    return _runs.run_sampler(__file__, lib, K, sampler, workers, sweeps, repeat)


def main():
    args = _runs.sampler_args("tomotopy, k100")
    if _runs.answer_sampler_child(args, RUNNERS):
        return

    t0 = time.perf_counter()
    D, V, N = _corpus.write_seeded_pages(CORPUS)
    print(f"corpus: {D} manual pages, {V} words, {N} tokens ({time.perf_counter() - t0:.1f}s to build)")
    print(f"{'library':9} {'K':>4} {'sampler':8} {'workers':>7} {'ms/sweep':>9} {'Mtok/s':>7} {'cpu ms':>7} "
          f"{'peak MB':>8}")
    results = {}
    configs = [("morvel", 20, "sparse", w) for w in args.workers] + [("tomotopy", 20, "default", w)
                                                                      for w in args.workers]
    if "k100" not in args.skip:
        configs += [("morvel", 100, "sparse", 1), ("morvel", 100, "warp", 1), ("tomotopy", 100, "default", 1)]
    for lib, K, sampler, w in configs:
        if lib in args.skip or not _runs.available(lib):
            continue
        r = run(lib, K, sampler, w, args.sweeps, args.repeat)
        if r is None:
            continue
        results[(lib, K, sampler, w)] = r
        print(f"{lib:9} {K:>4} {sampler:8} {w:>7} {r['per'] * 1e3:9.1f} {r['tokens'] / r['per'] / 1e6:7.2f} "
              f"{r['cpu'] * 1e3:7.1f} {r['peak_mb']:8.0f}")
    print()
    for w in args.workers:
        a, b = results.get(("morvel", 20, "sparse", w)), results.get(("tomotopy", 20, "default", w))
        if a and b:
            print(f"K=20, {w} worker(s): morvel sweep is {b['per'] / a['per']:.2f}x the speed of tomotopy's")
    lo, hi = min(args.workers), max(args.workers)
    a, b = results.get(("morvel", 20, "sparse", lo)), results.get(("morvel", 20, "sparse", hi))
    if lo != hi and a and b:
        print(f"morvel scaling {lo} -> {hi} workers (K=20): {a['per'] / b['per']:.2f}x")
    a, b = results.get(("morvel", 100, "sparse", 1)), results.get(("morvel", 100, "warp", 1))
    if a and b:
        print(f"K=100, 1 worker: warp sweep is {a['per'] / b['per']:.2f}x the speed of the sparse one")


if __name__ == "__main__":
    main()
