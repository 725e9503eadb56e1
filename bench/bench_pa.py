"""Pachinko allocation fit speed against tomotopy on the machine's manual pages: 10 super-topics
over 50 sub-topics.

Corpus: every manual page of sections 1 and 8 (bench/_corpus.py), tokenized with
morvel.tokenize_many (letter runs of 3+ letters, lowercased, English stopwords removed) and pruned
to words found in 5 or more pages and at most half of them, document order shuffled with a fixed
seed (as bench_lda.py does, so figures compare).

Both libraries get the same priors: alpha 0.1 from documents to super-topics, 0.1 from
super-topics to sub-topics (morvel starts each super-topic with 5 alpha on its own block of
sub-topics), beta (tomotopy: eta) 0.01 on the words; tomotopy's prior optimisation is off
(morvel re-estimates its super-topic rows in the last quarter of the sweeps, as its fit always
does). Each configuration runs in its own process; peak memory is that process's max RSS, corpus
included. Timings are seconds per sweep over 50 sweeps after 10 of warm-up:
  morvel   PA(num_threads=workers).fit: (fit of 60 sweeps - fit of 10 sweeps) / 50, so corpus
           conversion and the start cancel out; no draws, one trace value at the end
  tomotopy PAModel.train(workers=...): train(10), then train(50) timed
Each is the best of --repeat runs. The log-likelihood columns are each library's own figure
(morvel's digamma trace per token, tomotopy's ll_per_word) and do not compare.

    python bench/bench_pa.py [--sweeps 50] [--warmup 10] [--repeat 2] [--workers 1 4] [--skip tomotopy]
"""
import argparse
import json
import os
import time

import _corpus
import _runs

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "pa_corpus.json")
S, K = 10, 50
ALPHA, SUBALPHA, BETA = 0.1, 0.1, 0.01


# ---- one configuration per process


def run_morvel(docs, workers, warmup, sweeps, repeat):
    import morvel

    corpus = morvel.Corpus.from_documents(docs)
    tokens = corpus.total_tokens

    def fit(n):
        m = morvel.PA(S, K, alpha=ALPHA, beta=BETA, seed=1, num_threads=workers)
        t0 = time.perf_counter()
        m.fit(corpus, iters=n, keep_theta_draws=False, check_every=n, progress=False)
        return time.perf_counter() - t0, m

    base = min(fit(warmup)[0] for _ in range(repeat))
    full, m = min((fit(warmup + sweeps) for _ in range(repeat)), key=lambda r: r[0])
    return (full - base) / sweeps, tokens, m.fit_history[-1][1] / tokens


def run_tomotopy(docs, workers, warmup, sweeps, repeat):
    import tomotopy as tp

    best = float("inf")
    for _ in range(repeat):
        m = tp.PAModel(k1=S, k2=K, alpha=ALPHA, subalpha=SUBALPHA, eta=BETA, seed=1)
        for d in docs:
            m.add_doc(d)
        m.optim_interval = 0
        m.train(warmup, workers=workers)
        t0 = time.perf_counter()
        m.train(sweeps, workers=workers)
        best = min(best, time.perf_counter() - t0)
    return best / sweeps, sum(map(len, docs)), m.ll_per_word


RUNNERS = {"morvel": run_morvel, "tomotopy": run_tomotopy}


def child(lib, workers, warmup, sweeps, repeat):
    with open(CORPUS) as f:
        docs = json.load(f)
    _runs.answer(*RUNNERS[lib](docs, workers, warmup, sweeps, repeat))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sweeps", type=int, default=50, help="timed sweeps")
    ap.add_argument("--warmup", type=int, default=10, help="sweeps before the timed ones")
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--repeat", type=int, default=2, help="best of this many runs")
    ap.add_argument("--skip", nargs="*", default=[])
    ap.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        lib, *nums = args.child
        child(lib, *map(int, nums))
        return

    t0 = time.perf_counter()
    D, V, N = _corpus.write_fit_corpus(CORPUS)
    print(f"corpus: {D} manual pages, {V} words, {N} tokens, S={S} K={K} ({time.perf_counter() - t0:.1f}s to build)")
    print(_runs.HEADER)
    results = {}
    for lib in RUNNERS:
        if lib in args.skip or not _runs.available(lib):
            print(f"{lib:10} skipped")
            continue
        for w in args.workers:
            r = _runs.run(__file__, lib, w, args.warmup, args.sweeps, args.repeat)
            if r:
                results[(lib, w)] = r
    _runs.print_ratios(results, args.workers)

if __name__ == "__main__":
    main()
