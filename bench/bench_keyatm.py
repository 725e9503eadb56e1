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

The variant rows: "covariate" fits the pages with the page's section (1 or 8) as covariate
(burn_in 0, optimize_interval 25, so refits fall inside the timed sweeps); "planted" and
"dynamic" fit a planted corpus of 5,000 documents of 80 tokens over 20 time segments whose topic
prevalence shifts in 4 regimes (V = 2,000, K = 20, five keyword topics), the first with the base
fit and a learned prior, the second with the dynamic fit and num_states=4.

    python bench/bench_keyatm.py [--sweeps 100] [--repeat 2] [--workers 1 4]
                                 [--skip tomotopy learned covariate dynamic]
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


def planted_corpus():
    """5,000 documents over 20 segments; segment t belongs to regime t // 5, which favours its own
    five of the 20 topics."""
    import random

    rng = random.Random(7)
    V, Kt, D, T, L = 2000, 20, 5000, 20, 80
    per = V // Kt
    docs, times = [], []
    for d in range(D):
        t = d * T // D
        favoured = range((t // 5) * 5, (t // 5) * 5 + 5)
        doc = []
        for _ in range(L):
            k = rng.choice(favoured) if rng.random() < 0.7 else rng.randrange(Kt)
            doc.append(f"w{k * per + rng.randrange(per)}")
        docs.append(doc)
        times.append(t)
    keywords = {f"kw_{k}": [f"w{k * per + j}" for j in range(5)] for k in range(5)}
    return docs, times, keywords


def run_morvel(k, prior, workers, sweeps, repeat):
    import morvel

    extra = {}
    if prior in ("planted", "dynamic"):
        docs, times, keywords = planted_corpus()
        if prior == "dynamic":
            extra = {"times": times, "num_states": 4}
    else:
        docs, keywords, sections = _corpus.read_seeded_sections(CORPUS)
        if prior == "covariate":
            extra = {"covariates": [[float(s)] for s in sections], "burn_in": 0, "optimize_interval": 25}
    corpus = morvel.Corpus.from_documents(docs)

    def fit(n):
        m = morvel.KeyATM(keywords, num_topics=k, alpha=ALPHA, beta=BETA, estimate_alpha=prior != "fixed",
                          seed=1, num_threads=workers)
        t0, c0 = time.perf_counter(), time.process_time()
        m.fit(corpus, iters=n, weights="none", progress_interval=n, keep_theta_draws=False, progress=False, **extra)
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
    for variant in ("learned", "covariate", "dynamic"):
        if variant not in args.skip:
            configs += [("morvel", variant, w) for w in args.workers]
            if variant == "dynamic":
                configs += [("morvel", "planted", w) for w in args.workers]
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
    for w in args.workers:
        a, b, c = (results.get(("morvel", p, w)) for p in ("fixed", "learned", "covariate"))
        if a and b and c:
            print(f"{w} worker(s): covariate sweep {c['per'] / a['per']:.2f}x the fixed-prior sweep, "
                  f"{c['per'] / b['per']:.2f}x the learned-prior sweep")
        a, b = results.get(("morvel", "planted", w)), results.get(("morvel", "dynamic", w))
        if a and b:
            print(f"{w} worker(s), planted corpus: dynamic sweep {b['per'] / a['per']:.2f}x the learned-prior sweep "
                  f"(per-state priors, segment table and chain: {(b['per'] - a['per']) * 1e3:.1f} ms/sweep)")
    steps = {w: results[("morvel", "dynamic", w)]["per"] - results[("morvel", "planted", w)]["per"]
             for w in (lo, hi) if ("morvel", "dynamic", w) in results and ("morvel", "planted", w) in results}
    if lo != hi and len(steps) == 2 and steps[hi] > 0:
        print(f"dynamic steps beyond the token sweep, scaling {lo} -> {hi} workers: {steps[lo] / steps[hi]:.2f}x")
    for variant in ("covariate", "dynamic"):
        a, b = results.get(("morvel", variant, lo)), results.get(("morvel", variant, hi))
        if lo != hi and a and b:
            print(f"{variant} scaling {lo} -> {hi} workers: {a['per'] / b['per']:.2f}x")


if __name__ == "__main__":
    main()
