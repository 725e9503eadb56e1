"""The pseudo-document topic model on the short texts of bench_short_text.py (sentences cut from the
machine's manual pages), against tomotopy's PTModel.

Corpus: bench_short_text.build_corpus (sentences of 5 to 30 tokens, words in 5 or more sentences),
the first --docs (100,000) of them.

Both libraries: K = 50, P = 100, alpha 0.1, beta (eta) 0.01; morvel's pseudo_doc_prior 0.1. Seconds
per sweep (wall, and process CPU for all workers together) are (fit of warmup + sweeps - fit of
warmup) / sweeps, so corpus intake and the start cancel out; best of --repeat. Each configuration
runs in a process of its own, so its peak memory is its own (corpus included).
  morvel    PT(num_threads=workers).fit (1 worker: the exact serial sweep; more: the
            approximate-parallel sweep), check_every=0 and no draws, so only sweeps are timed;
            the log-likelihood per token is one trace point taken after the timed fit.
  tomotopy  PTModel.train(workers=workers); its ll_per_word after the timed fit. PTModel moves the
            documents between pseudo-documents only in a long step every 10 iterations; the difference
            of the two fits holds one such step per 10 sweeps, so its seconds per sweep are that
            step amortised. Its token-only iterations are also timed alone (median of 10).
Phases of morvel's sweep, one worker: phase A (token topics) does not depend on P, and phase B
(pseudo-document moves) with P = 1 scores one candidate; so phase A is taken as the sweep at P = 1
and phase B as the sweep at P = 100 less that. Phase B's lnGamma terms are counted as written,
2 D P K per sweep (the sampler skips the topics a text does not use, which add exactly 0, and looks
prior-shifted counts up in a table), and also as 2 P (distinct topics of the text + 1) summed over
the texts, the terms that can differ from 0 (at most min(length, K) topics a text).

    python bench/bench_pt.py [--docs 100000] [--sweeps 10] [--warmup 2] [--repeat 1]
                             [--workers 1 4] [--skip tomotopy]
"""
import argparse
import json
import time

import _runs
import bench_short_text

CORPUS = bench_short_text.CORPUS
K, P, ALPHA, BETA = 50, 100, 0.1, 0.01


def timed(fit, warmup, sweeps, repeat):
    """Seconds per sweep by the difference of two fits, the process CPU seconds per sweep the same way
    (all workers together: on a machine whose cores are taken by other work the wall time cannot show
    the scaling, but this shows whether the parallel sweep does more work), and the longer fit's
    result."""

    def clocked(n):
        c0 = time.process_time()
        wall, out = fit(n)
        return wall, time.process_time() - c0, out

    base = min((clocked(warmup) for _ in range(repeat)), key=lambda r: r[0])
    full = min((clocked(warmup + sweeps) for _ in range(repeat)), key=lambda r: r[0])
    return (full[0] - base[0]) / sweeps, (full[1] - base[1]) / sweeps, full[2]


def pt_morvel(docs, workers, pseudo, warmup, sweeps, repeat):
    import morvel

    corpus = morvel.Corpus.from_documents(docs)

    def fit(n):
        m = morvel.PT(K, num_pseudo=pseudo, alpha=ALPHA, beta=BETA, seed=1, num_threads=workers)
        t0 = time.perf_counter()
        m.fit(corpus, iters=n, check_every=0, keep_theta_draws=False, progress=False)
        return time.perf_counter() - t0, None

    per, cpu, _ = timed(fit, warmup, sweeps, repeat)
    # One trace point at the end of a fit of the same length.
    m = morvel.PT(K, num_pseudo=pseudo, alpha=ALPHA, beta=BETA, seed=1, num_threads=workers)
    m.fit(corpus, iters=warmup + sweeps, check_every=warmup + sweeps, keep_theta_draws=False, progress=False)
    tokens = sum(map(len, docs))
    return {"per": per, "cpu": cpu, "tokens": tokens, "ll": m.fit_history[-1][1] / tokens}


def pt_tomotopy(docs, workers, pseudo, warmup, sweeps, repeat):
    import tomotopy as tp

    def fit(n):
        m = tp.PTModel(k=K, p=pseudo, alpha=ALPHA, eta=BETA, seed=1)
        for d in docs:
            m.add_doc(d)
        m.train(0, workers=workers)  # builds the model: the start is not timed
        t0 = time.perf_counter()
        m.train(n, workers=workers)
        return time.perf_counter() - t0, m

    per, cpu, m = timed(fit, warmup, sweeps, repeat)
    # PTModel reassigns the pseudo-documents in a long step every 10th iteration (counted from the
    # first) and samples the token topics alone in the others: the median of single iterations is
    # the cost of such a token-only iteration.
    single = []
    for _ in range(10):
        t0 = time.perf_counter()
        m.train(1, workers=workers)
        single.append(time.perf_counter() - t0)
    return {"per": per, "cpu": cpu, "tokens": sum(map(len, docs)), "ll": m.ll_per_word,
            "token_only": sorted(single)[len(single) // 2]}


RUNNERS = {"morvel": pt_morvel, "tomotopy": pt_tomotopy}


def child(lib, workers, pseudo, warmup, sweeps, repeat):
    with open(CORPUS) as f:
        docs = json.load(f)
    _runs.answer_json(RUNNERS[lib](docs, workers, pseudo, warmup, sweeps, repeat))


def run(lib, workers, pseudo, args):
    """One configuration in a process of its own; prints its row."""
    r = _runs.run_child(__file__, f"{lib:10} {workers:>7}", lib, workers, pseudo, args.warmup, args.sweeps,
                        args.repeat)
    if r:
        print(f"{lib:10} {workers:>7} {pseudo:>5} {r['per']:9.4f} {r['cpu']:12.4f} {r['tokens'] / r['per'] / 1e6:8.2f} "
              f"{r['peak_mb']:8.0f} {r['ll']:9.4f}")
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--sweeps", type=int, default=10, help="timed sweeps")
    ap.add_argument("--warmup", type=int, default=2, help="sweeps before the timed ones")
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--repeat", type=int, default=1, help="best of this many runs")
    ap.add_argument("--skip", nargs="*", default=[])
    ap.add_argument("--child", nargs=6, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        lib, *nums = args.child
        child(lib, *map(int, nums))
        return

    t0 = time.perf_counter()
    D, V, N = bench_short_text.build_corpus(args.docs)
    print(f"corpus: {D} sentences of 5-30 tokens, {V} words, {N} tokens ({time.perf_counter() - t0:.1f}s to build)")
    print(f"\nPT, K={K}, P={P}, alpha {ALPHA}, beta {BETA}")
    print(f"{'library':10} {'workers':>7} {'P':>5} {'s/sweep':>9} {'cpu s/sweep':>12} {'Mtok/s':>8} {'peak MB':>8} "
          f"{'ll/token':>9}")
    results = {}
    for lib in ("morvel", "tomotopy"):
        if lib in args.skip or not _runs.available(lib):
            print(f"{lib:10} skipped")
            continue
        for w in args.workers:
            r = run(lib, w, P, args)
            if r:
                results[(lib, w)] = r
    _runs.print_ratios(results, args.workers)

    if ("morvel", 1) not in results:
        return
    r1 = run("morvel", 1, 1, args)
    if not r1:
        return
    with open(CORPUS) as f:
        docs = json.load(f)
    phase_a = r1["per"]
    phase_b = results[("morvel", 1)]["per"] - phase_a
    # A text uses at most min(length, K) topics: the bound of the terms a sweep evaluates.
    written = 2 * len(docs) * P * K
    nonzero = sum(2 * P * (min(len(d), K) + 1) for d in docs)
    print(f"\nmorvel phases, one worker: phase A {phase_a:.4f} s/sweep, phase B {phase_b:.4f} s/sweep")
    if phase_b > 0:
        print(f"phase B: {written / phase_b / 1e6:.0f} million lnGamma terms/s as written (2 D P K), "
              f"at most {nonzero / phase_b / 1e6:.0f} million/s of the terms that can differ from 0")
    if ("tomotopy", 1) in results:
        t = results[("tomotopy", 1)]
        print(f"phase A is {t['per'] / phase_a:.2f}x the speed of tomotopy's whole sweep (its pseudo-document step "
              f"amortised) and {t['token_only'] / phase_a:.2f}x the speed of its token-only iterations "
              f"({t['token_only']:.4f} s)")


if __name__ == "__main__":
    main()
