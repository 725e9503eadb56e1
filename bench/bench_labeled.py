"""LabeledLDA fit speed against tomotopy's LLDAModel on one planted labeled corpus.

Corpus: 4,000 documents of 250 tokens over 100 labels, each label owning 200 words of its own
(20,000 words); a document carries 1 to 3 labels (uniformly many, uniformly chosen) and draws each
token from one of its labels, then one of that label's words, both uniformly. A second run takes
the same documents with 20% of them (every fifth) stripped of their labels: unconstrained
documents sample over all 100 topics.

Both fit the same model: one topic per label, alpha = 0.1, beta (eta) = 0.01 (tomotopy k = 100, its
labels registered in the same documents). Each configuration runs in its own process (peak memory
= that process's max RSS, corpus included). Timing per sweep: morvel (fit with N + 10 sweeps - fit
with 10) / N, one snapshot of no further sweeps, no trace and no draws; tomotopy train(10), then
train(N) timed. Workers: 1 and 4.

    python bench/bench_labeled.py [--sweeps 100] [--repeat 2] [--workers 1 4] [--skip tomotopy]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import _runs
from _measure import peak_mb

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "labeled_corpus.json")
WARMUP = 10
D, L, T, W = 4000, 250, 100, 200


def build_corpus():
    rng = np.random.default_rng(7)
    docs, labels = [], []
    for _ in range(D):
        own = rng.choice(T, size=rng.integers(1, 4), replace=False)
        topic = own[rng.integers(len(own), size=L)]
        word = rng.integers(W, size=L)
        docs.append([f"t{t}w{w}" for t, w in zip(topic, word)])
        labels.append([f"label{t}" for t in sorted(own)])
    os.makedirs(OUT, exist_ok=True)
    with open(CORPUS, "w") as f:
        json.dump({"docs": docs, "labels": labels}, f)
    return len({w for d in docs for w in d})


def load(unlabelled):
    with open(CORPUS) as f:
        data = json.load(f)
    labels = data["labels"]
    if unlabelled:
        labels = [[] if i % 5 == 0 else ls for i, ls in enumerate(labels)]
    return data["docs"], labels


def run_morvel(workers, sweeps, repeat, unlabelled):
    import morvel

    docs, labels = load(unlabelled)
    corpus = morvel.Corpus.from_documents(docs)

    def fit(n):
        m = morvel.LabeledLDA(alpha=0.1, beta=0.01, seed=1, num_threads=workers)
        t0 = time.perf_counter()
        m.fit(corpus, labels, iters=n, num_samples=1, sample_interval=0, check_every=0, keep_theta_draws=False,
              progress=False)
        return time.perf_counter() - t0

    base = min(fit(WARMUP) for _ in range(repeat))
    full = min(fit(WARMUP + sweeps) for _ in range(repeat))
    return {"per": (full - base) / sweeps, "tokens": corpus.total_tokens}


def run_tomotopy(workers, sweeps, repeat, unlabelled):
    import tomotopy as tp

    docs, labels = load(unlabelled)
    best = float("inf")
    for _ in range(repeat):
        m = tp.LLDAModel(k=T, alpha=0.1, eta=0.01, seed=1)
        for d, ls in zip(docs, labels):
            m.add_doc(d, labels=ls)
        m.train(WARMUP, workers=workers)
        t0 = time.perf_counter()
        m.train(sweeps, workers=workers)
        best = min(best, time.perf_counter() - t0)
    return {"per": best / sweeps, "tokens": sum(map(len, docs))}


RUNNERS = {"morvel": run_morvel, "tomotopy": run_tomotopy}


def run(lib, workers, sweeps, repeat, unlabelled):
    out = subprocess.run([sys.executable, __file__, "--child", lib, str(workers), str(sweeps), str(repeat),
                          str(int(unlabelled))], capture_output=True, text=True)
    if out.returncode != 0:
        print(f"{lib:9} {workers} workers failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sweeps", type=int, default=100, help="timed sweeps per fit")
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--repeat", type=int, default=2, help="best of this many fits")
    ap.add_argument("--skip", nargs="*", default=[], help="tomotopy, unlabelled")
    ap.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        lib, w, n, rep, unl = args.child
        r = RUNNERS[lib](int(w), int(n), int(rep), bool(int(unl)))
        r["peak_mb"] = peak_mb()
        print(json.dumps(r))
        return

    V = build_corpus()
    print(f"corpus: {D} documents of {L} tokens, {T} labels of {W} words ({V} words seen), 1 to 3 labels each")
    for unlabelled in [False, True]:
        if unlabelled and "unlabelled" in args.skip:
            continue
        print(f"\n{'20% unlabelled documents' if unlabelled else 'every document labelled'}")
        print(f"{'library':9} {'workers':>7} {'ms/sweep':>9} {'Mtok/s':>7} {'peak MB':>8}")
        results = {}
        for w in args.workers:
            for lib in ["morvel", "tomotopy"]:
                if lib in args.skip or not _runs.available(lib):
                    continue
                r = run(lib, w, args.sweeps, args.repeat, unlabelled)
                if r is None:
                    continue
                results[(lib, w)] = r
                print(f"{lib:9} {w:>7} {r['per'] * 1e3:9.1f} {r['tokens'] / r['per'] / 1e6:7.2f} {r['peak_mb']:8.0f}")
        _runs.print_ratios(results, args.workers)


if __name__ == "__main__":
    main()
