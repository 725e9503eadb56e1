"""KeyATM sweep speed against tomotopy's LDAModel on the machine's manual pages. No public Python
library fits the keyword-assisted model, so tomotopy's plain LDA sweep on the same corpus serves as
a throughput floor.

Corpus: the pages the other fit benchmarks use (bench/_corpus.py: sections 1 and 8, letter runs
of 3+ letters, lowercased, English stopwords removed, words in 5 or more pages and at most half of
them), empty pages dropped, document order shuffled with a fixed seed. Keywords: five keyword topics
of five words each, the 25 most frequent words of the corpus dealt out in frequency order; K = 20.

morvel: KeyATM(keywords, num_topics=20, alpha=0.1, beta=0.01, estimate_alpha=False), fit with
weights="none", no draws and one recording (at the last sweep); tomotopy: LDAModel(k=20, alpha=0.1,
eta=0.01), optim_interval 0. Each configuration runs in its own process (peak memory = that
process's max RSS, corpus included; morvel's batched sweeps hold a K x V and a V x K count copy per
worker). Timing per sweep: morvel (fit with N + 10 sweeps - fit with 10) / N; tomotopy train(10),
then train(N) timed; wall time and the process's CPU time. The "learned" rows fit with the prior
slice-sampled every sweep (estimate_alpha=True); the difference to the fixed-prior row is the
slice step, reported as its share of the sweep.

    python bench/bench_keyatm.py [--sweeps 100] [--repeat 2] [--workers 1 4] [--skip tomotopy learned]
"""
import os
import time

import _corpus
import _runs

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "keyatm_corpus.json")
WARMUP = 10
K, ALPHA, BETA = 20, 0.1, 0.01


def run_morvel(k, prior, workers, sweeps, repeat):
    import morvel

    docs, keywords = _corpus.read_seeded_pages(CORPUS)
    corpus = morvel.Corpus.from_documents(docs)

    def fit(n):
        m = morvel.KeyATM(keywords, num_topics=k, alpha=ALPHA, beta=BETA, estimate_alpha=prior == "learned",
                          seed=1, num_threads=workers)
        t0, c0 = time.perf_counter(), time.process_time()
        m.fit(corpus, iters=n, weights="none", progress_interval=n, keep_theta_draws=False, progress=False)
        return time.perf_counter() - t0, time.process_time() - c0

    import warnings

    warnings.simplefilter("ignore")  # the ignored-alpha note of the learned rows
    base = min(fit(WARMUP) for _ in range(repeat))
    full = min(fit(WARMUP + sweeps) for _ in range(repeat))
    return {"per": (full[0] - base[0]) / sweeps, "cpu": (full[1] - base[1]) / sweeps, "tokens": corpus.total_tokens}


def run_tomotopy(k, prior, workers, sweeps, repeat):
    import tomotopy as tp

    docs, _ = _corpus.read_seeded_pages(CORPUS)
    best = (float("inf"), float("inf"))
    for _ in range(repeat):
        m = tp.LDAModel(k=k, alpha=ALPHA, eta=BETA, seed=1)
        for d in docs:
            m.add_doc(d)
        m.optim_interval = 0
        m.train(WARMUP, workers=workers)
        t0, c0 = time.perf_counter(), time.process_time()
        m.train(sweeps, workers=workers)
        best = min(best, (time.perf_counter() - t0, time.process_time() - c0))
    return {"per": best[0] / sweeps, "cpu": best[1] / sweeps, "tokens": sum(map(len, docs))}


RUNNERS = {"morvel": run_morvel, "tomotopy": run_tomotopy}


def main():
    args = _runs.sampler_args("tomotopy, learned")
    if _runs.answer_sampler_child(args, RUNNERS):
        return

    t0 = time.perf_counter()
    D, V, N = _corpus.write_seeded_pages(CORPUS)
    print(f"corpus: {D} manual pages, {V} words, {N} tokens ({time.perf_counter() - t0:.1f}s to build)")
    print(f"{'library':9} {'prior':8} {'workers':>7} {'ms/sweep':>9} {'Mtok/s':>7} {'cpu ms':>7} {'peak MB':>8}")
    results = {}
    configs = [("morvel", "fixed", w) for w in args.workers] + [("tomotopy", "fixed", w) for w in args.workers]
    if "learned" not in args.skip:
        configs += [("morvel", "learned", w) for w in args.workers]
    for lib, prior, w in configs:
        if lib in args.skip or not _runs.available(lib):
            continue
        r = _runs.run_sampler(__file__, lib, K, prior, w, args.sweeps, args.repeat)
        if r is None:
            continue
        results[(lib, prior, w)] = r
        print(f"{lib:9} {prior:8} {w:>7} {r['per'] * 1e3:9.1f} {r['tokens'] / r['per'] / 1e6:7.2f} "
              f"{r['cpu'] * 1e3:7.1f} {r['peak_mb']:8.0f}")
    print()
    for w in args.workers:
        a, b = results.get(("morvel", "fixed", w)), results.get(("tomotopy", "fixed", w))
        if a and b:
            print(f"K=20, {w} worker(s): morvel sweep takes {a['per'] / b['per']:.2f}x tomotopy's LDA sweep")
    lo, hi = min(args.workers), max(args.workers)
    a, b = results.get(("morvel", "fixed", lo)), results.get(("morvel", "fixed", hi))
    if lo != hi and a and b:
        print(f"morvel scaling {lo} -> {hi} workers: {a['per'] / b['per']:.2f}x")
    for w in args.workers:
        a, b = results.get(("morvel", "fixed", w)), results.get(("morvel", "learned", w))
        if a and b:
            step = b["per"] - a["per"]
            print(f"{w} worker(s): slice step {step * 1e3:.1f} ms/sweep, {step / a['per']:.2f}x the token sweep, "
                  f"{step / b['per']:.0%} of a learned-prior sweep")


if __name__ == "__main__":
    main()
