"""MGLDA against tomotopy's MGLDAModel on the machine's manual pages split into sentences.

Corpus: the first --pages manual pages of sections 1 and 8 (bench/_corpus.py; all with --pages 0),
split into sentences at full stops and paragraph breaks, each sentence tokenized by
morvel.tokenize_many (letter runs of 3+ letters, lowercased, English stopwords removed) and kept to
the words of the other fit benchmarks' vocabulary (in 5 or more pages and at most half of them);
pages left without a token are dropped. tomotopy gets the same tokens with its sentence delimiter
"." between sentences.

Both: K_gl = 20 global and K_loc = 10 local topics, window T = 3, every alpha 0.1, betas (etas)
0.01, gamma 0.1, one worker. Each library runs in its own process; peak memory is that process's
max RSS, corpus included. Wall and CPU seconds are both given (pin with taskset on a busy machine).
  morvel    its fit traces the log-likelihood every max(iters / 25, 1) sweeps and after the last, so
            the sweep and the trace are told apart by fits of 0, N, 2N and 3N sweeps (N = 25: traced
            at every sweep, then at 26 points each for 2N and 3N): sweep = (fit(3N) - fit(2N)) / N,
            trace point = (fit(N) - fit(0)) / N - sweep
  tomotopy  train(5), then train(N) timed; its ll_per_word, computed once, timed as its trace point

    python bench/bench_mglda.py [--pages 2000] [--repeat 1] [--skip tomotopy]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

import _corpus
import _runs
from _measure import peak_mb

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "mglda_corpus.json")
KG, KL, T, N = 20, 10, 3, 25
PRIORS = dict(alpha_global=0.1, alpha_local=0.1, alpha_mix_global=0.1, alpha_mix_local=0.1, beta_global=0.01,
              beta_local=0.01, gamma=0.1)
_SENTENCE_BREAK = re.compile(r"\.|\n\s*\n")


def build_corpus(pages):
    import morvel

    texts = _corpus.man_page_texts(pages or None)
    tokens = morvel.tokenize_many(texts, stopwords=morvel.stopwords("en"), token_regex=r"[^\W\d_]{3,}")
    vocab = set(morvel.Corpus.from_documents(tokens, min_doc_freq=5, max_doc_fraction=0.5).vocabulary)
    docs = []
    for text in texts:
        pieces = [p for p in _SENTENCE_BREAK.split(text) if p.strip()]
        sentences = morvel.tokenize_many(pieces, stopwords=morvel.stopwords("en"), token_regex=r"[^\W\d_]{3,}")
        doc = [[w for w in s if w in vocab] for s in sentences]
        doc = [s for s in doc if s]
        if doc:
            docs.append(doc)
    os.makedirs(OUT, exist_ok=True)
    with open(CORPUS, "w") as f:
        json.dump(docs, f)
    return docs


def run_morvel(repeat):
    import morvel

    with open(CORPUS) as f:
        docs = json.load(f)

    def fit(n):
        best, best_cpu = float("inf"), float("inf")
        for _ in range(repeat):
            m = morvel.MGLDA(KG, KL, window=T, seed=1, **PRIORS)
            t0, c0 = time.perf_counter(), time.process_time()
            m.fit(docs, iters=n, progress=False)
            best = min(best, time.perf_counter() - t0)
            best_cpu = min(best_cpu, time.process_time() - c0)
        return best, best_cpu

    (f0, c0), (f1, c1), (f2, c2), (f3, c3) = fit(0), fit(N), fit(2 * N), fit(3 * N)
    sweep, sweep_cpu = (f3 - f2) / N, (c3 - c2) / N
    return dict(per=sweep, trace=(f1 - f0) / N - sweep, per_cpu=sweep_cpu, trace_cpu=(c1 - c0) / N - sweep_cpu,
                tokens=sum(len(s) for d in docs for s in d))


def run_tomotopy(repeat):
    import tomotopy as tp

    with open(CORPUS) as f:
        docs = json.load(f)
    best, trace, best_cpu, trace_cpu = float("inf"), float("inf"), float("inf"), float("inf")
    for _ in range(repeat):
        m = tp.MGLDAModel(k_g=KG, k_l=KL, t=T, alpha_g=0.1, alpha_l=0.1, alpha_mg=0.1, alpha_ml=0.1, eta_g=0.01,
                          eta_l=0.01, gamma=0.1, seed=1)
        for d in docs:
            words = []
            for s in d:
                words += s + ["."]
            m.add_doc(words, delimiter=".")
        m.train(5, workers=1)
        t0, c0 = time.perf_counter(), time.process_time()
        m.train(N, workers=1)
        best = min(best, time.perf_counter() - t0)
        best_cpu = min(best_cpu, time.process_time() - c0)
        t0, c0 = time.perf_counter(), time.process_time()
        _ = m.ll_per_word
        trace = min(trace, time.perf_counter() - t0)
        trace_cpu = min(trace_cpu, time.process_time() - c0)
    return dict(per=best / N, trace=trace, per_cpu=best_cpu / N, trace_cpu=trace_cpu,
                tokens=sum(len(s) for d in docs for s in d))


RUNNERS = {"morvel": run_morvel, "tomotopy": run_tomotopy}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pages", type=int, default=2000, help="manual pages to use (0: all)")
    ap.add_argument("--repeat", type=int, default=1, help="best of this many runs")
    ap.add_argument("--skip", nargs="*", default=[])
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        lib, repeat = args.child
        r = RUNNERS[lib](int(repeat))
        r["peak_mb"] = peak_mb()
        print(json.dumps(r))
        return

    docs = build_corpus(args.pages)
    sentences = sum(len(d) for d in docs)
    tokens = sum(len(s) for d in docs for s in d)
    print(f"corpus: {len(docs)} manual pages, {sentences} sentences, {tokens} tokens; K_gl={KG} K_loc={KL} T={T}, "
          "one worker")
    print(f"{'library':10} {'s/sweep':>9} {'cpu s':>9} {'Mtok/s':>8} {'s/trace':>9} {'cpu s':>9} {'peak MB':>8}")
    results = {}
    for lib in RUNNERS:
        if lib in args.skip or not _runs.available(lib):
            print(f"{lib:10} skipped")
            continue
        out = subprocess.run([sys.executable, __file__, "--child", lib, str(args.repeat)], capture_output=True,
                             text=True)
        if out.returncode != 0:
            print(f"{lib:10} failed: {out.stderr.strip().splitlines()[-1:]}")
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        results[lib] = r
        print(f"{lib:10} {r['per']:9.4f} {r['per_cpu']:9.4f} {r['tokens'] / r['per'] / 1e6:8.2f} {r['trace']:9.4f} "
              f"{r['trace_cpu']:9.4f} {r['peak_mb']:8.0f}")
    if "morvel" in results and "tomotopy" in results:
        mo, tt = results["morvel"], results["tomotopy"]
        print(f"\nmorvel sweep is {tt['per'] / mo['per']:.2f}x the speed of tomotopy's "
              f"({tt['per_cpu'] / mo['per_cpu']:.2f}x in CPU time)")


if __name__ == "__main__":
    main()
