"""Short-text models on sentences cut from the machine's manual pages: BTM against bitermplus, and
GSDMM's score throughput on its own (it has no maintained peer).

Corpus: the manual pages of sections 1 and 8 (bench/_corpus.py), roff requests dropped, split into
sentences at ". ", "! ", "? " and blank lines; each sentence tokenized with morvel.tokenize_many
(letter runs of 3+ letters, lowercased, English stopwords removed); words found in fewer than 5
sentences removed; sentences of 5 to 30 tokens kept, shuffled with a fixed seed and cut to the first
--docs (100,000).

BTM: K = 50, window 15, alpha 50 / K, beta 0.01, no background topic, both libraries. Seconds per
sweep are (fit of warmup + sweeps - fit of warmup) / sweeps, so biterm extraction, the start and
the final document rows cancel out; best of --repeat.
  morvel     BTM(num_threads=workers).fit (1 worker: the exact serial sweep; more: the
             approximate-parallel sweep)
  bitermplus BTM.fit on the biterms of get_biterms(win=15), OMP_NUM_THREADS=1 (its sweep is serial)
GSDMM: K = 100 (the cap), alpha 0.1, beta 0.1, one worker. Score terms per sweep are
D x K x (distinct words + length + 1) summed over the documents, the work of scoring every document
against every cluster; the sampler shares one score among the empty clusters, so this counts the
work the model defines, not the logarithms taken. Reports the clusters found after the fit.
Peak memory is each configuration's own process, corpus included.

    python bench/bench_short_text.py [--docs 100000] [--sweeps 10] [--warmup 2] [--repeat 1]
                                     [--workers 1 4] [--skip bitermplus]
"""
import argparse
import json
import os
import random
import re
import subprocess
import sys
import time

import _corpus
import _runs
from _measure import peak_mb

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "short_corpus.json")
K_BTM, WINDOW, BETA_BTM = 50, 15, 0.01
K_GSDMM = 100

_SPLIT = re.compile(r"(?<=[.!?])\s+|\n\s*\n")


def build_corpus(limit):
    import collections

    import morvel

    sentences = [s for t in _corpus.man_page_texts() for s in _SPLIT.split(t) if s.strip()]
    tokens = morvel.tokenize_many(sentences, stopwords=morvel.stopwords("en"), token_regex=r"[^\W\d_]{3,}")
    df = collections.Counter()
    for d in tokens:
        df.update(set(d))
    docs = [[w for w in d if df[w] >= 5] for d in tokens]
    docs = [d for d in docs if 5 <= len(d) <= 30]
    random.Random(1).shuffle(docs)
    docs = docs[:limit]
    os.makedirs(OUT, exist_ok=True)
    with open(CORPUS, "w") as f:
        json.dump(docs, f)
    return len(docs), len({w for d in docs for w in d}), sum(map(len, docs))


# ---- one configuration per process


def timed(fit, warmup, sweeps, repeat):
    """Seconds per sweep by the difference of two fits, the process CPU seconds per sweep the same
    way (all workers together: on a machine whose cores are taken by other work the wall time cannot
    show the scaling, but this shows whether the parallel sweep does more work), and the result of
    the longer fit."""

    def clocked(n):
        c0 = time.process_time()
        wall, out = fit(n)
        return wall, time.process_time() - c0, out

    base = min((clocked(warmup) for _ in range(repeat)), key=lambda r: r[0])
    full = min((clocked(warmup + sweeps) for _ in range(repeat)), key=lambda r: r[0])
    return (full[0] - base[0]) / sweeps, (full[1] - base[1]) / sweeps, full[2]


def btm_morvel(docs, workers, warmup, sweeps, repeat):
    import morvel

    corpus = morvel.Corpus.from_documents(docs)

    def fit(n):
        m = morvel.BTM(K_BTM, beta=BETA_BTM, window=WINDOW, seed=1, num_threads=workers)
        t0 = time.perf_counter()
        m.fit(corpus, iters=n, progress=False)
        return time.perf_counter() - t0, m

    per, cpu, m = timed(fit, warmup, sweeps, repeat)
    return {"per": per, "cpu": cpu, "biterms": m.num_biterms}


def btm_bitermplus(docs, workers, warmup, sweeps, repeat):
    import bitermplus as btm

    texts = [" ".join(d) for d in docs]
    X, vocabulary, _ = btm.get_words_freqs(texts)
    biterms = btm.get_biterms(btm.get_vectorized_docs(texts, vocabulary), win=WINDOW)

    def fit(n):
        m = btm.BTM(X, vocabulary, T=K_BTM, alpha=50.0 / K_BTM, beta=BETA_BTM, win=WINDOW, seed=1)
        t0 = time.perf_counter()
        m.fit(biterms, iterations=n, verbose=False)
        return time.perf_counter() - t0, m

    per, cpu, _ = timed(fit, warmup, sweeps, repeat)
    return {"per": per, "cpu": cpu, "biterms": sum(map(len, biterms))}


def gsdmm_morvel(docs, workers, warmup, sweeps, repeat):
    import morvel

    corpus = morvel.Corpus.from_documents(docs)

    def fit(n):
        m = morvel.GSDMM(K_GSDMM, seed=1)
        t0 = time.perf_counter()
        m.fit(corpus, iters=n, progress=False)
        return time.perf_counter() - t0, m

    per, _, m = timed(fit, warmup, sweeps, repeat)
    terms = sum(K_GSDMM * (len(set(d)) + len(d) + 1) for d in corpus.documents())
    return {"per": per, "terms": terms, "clusters": m.num_topics}


RUNNERS = {("btm", "morvel"): btm_morvel, ("btm", "bitermplus"): btm_bitermplus, ("gsdmm", "morvel"): gsdmm_morvel}


def child(model, lib, workers, warmup, sweeps, repeat):
    with open(CORPUS) as f:
        docs = json.load(f)
    r = RUNNERS[(model, lib)](docs, workers, warmup, sweeps, repeat)
    r["peak_mb"] = peak_mb()
    print(json.dumps(r))


def run(model, lib, workers, args):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child", model, lib, str(workers), str(args.warmup),
                          str(args.sweeps), str(args.repeat)], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        print(f"{model:6} {lib:10} {workers:>7} failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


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
        model, lib, *nums = args.child
        child(model, lib, *map(int, nums))
        return

    t0 = time.perf_counter()
    D, V, N = build_corpus(args.docs)
    print(f"corpus: {D} sentences of 5-30 tokens, {V} words, {N} tokens ({time.perf_counter() - t0:.1f}s to build)")

    print(f"\nBTM, K={K_BTM}, window {WINDOW}")
    print(f"{'library':10} {'workers':>7} {'s/sweep':>9} {'cpu s/sweep':>12} {'Mbiterm/s':>10} {'peak MB':>8}")
    btm = {}
    for lib in ("morvel", "bitermplus"):
        if lib in args.skip or not _runs.available(lib):
            print(f"{lib:10} skipped")
            continue
        for w in args.workers if lib == "morvel" else [1]:
            r = run("btm", lib, w, args)
            if r:
                btm[(lib, w)] = r
                print(f"{lib:10} {w:>7} {r['per']:9.3f} {r['cpu']:12.3f} {r['biterms'] / r['per'] / 1e6:10.2f} "
                      f"{r['peak_mb']:8.0f}")
    if ("morvel", 1) in btm and ("bitermplus", 1) in btm:
        print(f"1 worker: morvel sweep is {btm[('bitermplus', 1)]['per'] / btm[('morvel', 1)]['per']:.2f}x the speed "
              f"of bitermplus's")
    lo, hi = min(args.workers), max(args.workers)
    if lo != hi and ("morvel", lo) in btm and ("morvel", hi) in btm:
        print(f"morvel scaling {lo} -> {hi} workers: {btm[('morvel', lo)]['per'] / btm[('morvel', hi)]['per']:.2f}x")

    print(f"\nGSDMM, K={K_GSDMM}, one worker")
    r = run("gsdmm", "morvel", 1, args)
    if r:
        print(f"{r['per']:.3f} s/sweep, {r['terms'] / r['per'] / 1e6:.1f} million score terms/s, "
              f"{r['clusters']} clusters, peak {r['peak_mb']:.0f} MB")


if __name__ == "__main__":
    main()
