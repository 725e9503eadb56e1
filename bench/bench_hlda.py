"""HLDA fit speed against tomotopy's HLDAModel on the machine's manual pages, depth 3.

Corpus: the manual pages of sections 1 and 8 (bench/_corpus.py), tokenized with
morvel.tokenize_many (letter runs of 3+ letters, lowercased, English stopwords removed), pruned to
words found in 5 or more pages and at most half of them, and shuffled with a fixed seed; the first
--docs pages of that order are used (0 = all of them). Both libraries get the same priors: a
Dirichlet level prior with alpha 0.1 per level, topic-word prior 0.01 (tomotopy's eta), and the
nested Chinese restaurant gamma of the configuration: 1.0 (morvel's default) and a raised one.

Each configuration runs in its own process (peak memory = that process's max RSS, corpus
included). Timings: 10 sweeps of warm-up, then 50 timed sweeps.
  morvel   HLDA.fit(num_threads=workers): (fit with 60 sweeps - fit with 10) / 50; the same seed
           makes the first 10 sweeps of both fits identical
  tomotopy HLDAModel.train(10, workers=...), then train(50, workers=...) timed; alpha
           optimisation off
Node counts are the tree after the 60 sweeps (tomotopy: live_k). The trees differ in size, so
the comparison that matters is time per sweep and node. numpy's BLAS pool is held to one thread in
every child, so its idle spinning takes no core from the workers being measured.

    python bench/bench_hlda.py [--docs 5000] [--gammas 1 10] [--workers 1 4] [--skip tomotopy]
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "hlda_corpus.json")
WARM, TIMED = 10, 50
ALPHA, BETA, DEPTH = 0.1, 0.01, 3


def build_corpus(limit):
    sys.path.insert(0, HERE)
    import _corpus
    import morvel

    texts = _corpus.man_page_texts()
    tokens = morvel.tokenize_many(texts, stopwords=morvel.stopwords("en"), token_regex=r"[^\W\d_]{3,}")
    c = morvel.Corpus.from_documents(tokens, min_doc_freq=5, max_doc_fraction=0.5)
    return _corpus.save_shuffled([d for d in c.documents() if d], CORPUS, limit)


# ---- one configuration per process


def run_morvel(docs, gamma, workers):
    import morvel

    corpus = morvel.Corpus.from_documents(docs)

    def fit(n):
        m = morvel.HLDA(depth=DEPTH, gamma=gamma, beta=BETA, alpha=ALPHA, seed=1)
        t0 = time.perf_counter()
        m.fit(corpus, iters=n, num_threads=workers, progress=False)
        return time.perf_counter() - t0, m.num_nodes

    warm, _ = fit(WARM)
    full, nodes = fit(WARM + TIMED)
    return (full - warm) / TIMED, nodes


def run_tomotopy(docs, gamma, workers):
    import tomotopy as tp

    m = tp.HLDAModel(depth=DEPTH, alpha=ALPHA, eta=BETA, gamma=gamma, seed=1)
    for d in docs:
        m.add_doc(d)
    m.optim_interval = 0
    m.train(WARM, workers=workers)
    t0 = time.perf_counter()
    m.train(TIMED, workers=workers)
    return (time.perf_counter() - t0) / TIMED, m.live_k


RUNNERS = {"morvel": run_morvel, "tomotopy": run_tomotopy}


def child(lib, gamma, workers):
    with open(CORPUS) as f:
        docs = json.load(f)
    per, nodes = RUNNERS[lib](docs, gamma, workers)
    print(json.dumps({"per": per, "nodes": nodes, "peak_mb": peak_mb()}))


def peak_mb():
    # VmHWM starts afresh at exec; ru_maxrss would carry over the parent's peak (the corpus build).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def available(lib):
    if lib == "morvel":
        return True
    return subprocess.run([sys.executable, "-c", f"import {lib}"], capture_output=True).returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=5000, help="pages used (0 = all)")
    ap.add_argument("--gammas", type=float, nargs="+", default=[1.0, 10.0])
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--skip", nargs="*", default=[])
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], float(args.child[1]), int(args.child[2]))
        return

    t0 = time.perf_counter()
    D, V, N = build_corpus(args.docs)
    print(f"corpus: {D} manual pages, {V} words, {N} tokens, depth {DEPTH} "
          f"({time.perf_counter() - t0:.1f}s to build)")
    print(f"{'library':10} {'gamma':>6} {'workers':>7} {'s/sweep':>8} {'nodes':>6} {'ms/sweep/node':>14} "
          f"{'peak MB':>8}")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    results = {}
    for lib in ["morvel", "tomotopy"]:
        if lib in args.skip or not available(lib):
            print(f"{lib:10} skipped")
            continue
        for gamma in args.gammas:
            for w in args.workers:
                out = subprocess.run([sys.executable, __file__, "--child", lib, str(gamma), str(w)],
                                     capture_output=True, text=True, env=env)
                if out.returncode != 0:
                    print(f"{lib:10} {gamma:>6g} {w:>7} failed: {out.stderr.strip().splitlines()[-1:]}")
                    continue
                r = json.loads(out.stdout.strip().splitlines()[-1])
                results[(lib, gamma, w)] = r
                print(f"{lib:10} {gamma:>6g} {w:>7} {r['per']:8.3f} {r['nodes']:>6} "
                      f"{1000 * r['per'] / r['nodes']:14.3f} {r['peak_mb']:8.0f}")
    print()
    for gamma in args.gammas:
        for w in args.workers:
            ours, peer = results.get(("morvel", gamma, w)), results.get(("tomotopy", gamma, w))
            if ours and peer:
                per_node = (peer["per"] / peer["nodes"]) / (ours["per"] / ours["nodes"])
                print(f"gamma {gamma:g}, {w} worker(s): morvel is {per_node:.2f}x tomotopy's speed per sweep and "
                      f"node ({peer['per'] / ours['per']:.2f}x per sweep)")
        lo, hi = min(args.workers), max(args.workers)
        if lo != hi and ("morvel", gamma, lo) in results and ("morvel", gamma, hi) in results:
            ratio = results[("morvel", gamma, lo)]["per"] / results[("morvel", gamma, hi)]["per"]
            print(f"gamma {gamma:g}: morvel {lo} -> {hi} workers: {ratio:.2f}x")


if __name__ == "__main__":
    main()
