"""DiscLDA against tomotopy's PLDAModel on the machine's manual pages labelled by section.

Corpus: the pages of the other fit benchmarks (bench/_corpus.py: sections 1 and 8, tokenized by
morvel.tokenize_many, pruned to words in 5 or more pages and at most half of them), empty pages
dropped, shuffled with a fixed seed; the first 80% train, the rest are held out. The label is the
page's section ("1" or "8").

Both libraries run the same restricted sampler: k_class = 5 topics per label (tomotopy:
topics_per_label), k_shared = 10 shared topics (latent_topics), alpha 0.1, beta (eta) 0.01, one label
per page, one worker. Each library runs in its own process; peak memory is that process's max RSS,
corpus included.
  sweep     seconds per sweep over --sweeps sweeps after --warmup: morvel (fit of warmup + sweeps
            minus fit of warmup) / sweeps; tomotopy train(warmup), then train(sweeps) timed
  predict   morvel: predict_proba of the held-out pages (infer_sweeps 100), in candidate weights per
            second = C x infer_sweeps x L x held-out tokens / seconds. tomotopy has no classifier; its
            column infers the held-out pages (100 iterations) and takes the label whose topics hold
            the most mass, timed the same way for reference.
  accuracy  held-out pages whose predicted section is their own

    python bench/bench_disclda.py [--sweeps 50] [--warmup 10] [--repeat 2] [--skip tomotopy]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import time

import _corpus
import _runs
from _measure import peak_mb

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "disclda_corpus.json")
K_CLASS, K_SHARED, ALPHA, BETA, INFER = 5, 10, 0.1, 0.01, 100


def split():
    with open(CORPUS) as f:
        data = json.load(f)
    docs, labels = data["docs"], data["labels"]
    cut = len(docs) * 4 // 5
    return docs[:cut], labels[:cut], docs[cut:], labels[cut:]


def run_morvel(warmup, sweeps, repeat):
    import morvel

    train, y, held, truth = split()
    corpus = morvel.Corpus.from_documents(train)

    def fit(n):
        m = morvel.DiscLDA(K_CLASS, K_SHARED, alpha=ALPHA, beta=BETA, seed=1, infer_sweeps=INFER)
        t0 = time.perf_counter()
        m.fit(corpus, y, iters=n, progress=False)
        return time.perf_counter() - t0, m

    base = min(fit(warmup)[0] for _ in range(repeat))
    full, m = min((fit(warmup + sweeps) for _ in range(repeat)), key=lambda r: r[0])
    vocab = set(m.vocabulary)
    held_tokens = sum(w in vocab for d in held for w in d)
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        probs = m.predict_proba(held)
        best = min(best, time.perf_counter() - t0)
    pred = [m.classes[len(r) - 1 - int(r[::-1].argmax())] for r in probs]
    weights = len(m.classes) * INFER * (K_CLASS + K_SHARED) * held_tokens
    return dict(per=(full - base) / sweeps, tokens=corpus.total_tokens, predict_s=best, rate=weights / best,
                acc=sum(p == t for p, t in zip(pred, truth)) / len(truth))


def run_tomotopy(warmup, sweeps, repeat):
    import tomotopy as tp

    train, y, held, truth = split()
    best, m = float("inf"), None
    for _ in range(repeat):
        m = tp.PLDAModel(latent_topics=K_SHARED, topics_per_label=K_CLASS, alpha=ALPHA, eta=BETA, seed=1)
        for d, label in zip(train, y):
            m.add_doc(d, labels=[label])
        m.train(warmup, workers=1)
        t0 = time.perf_counter()
        m.train(sweeps, workers=1)
        best = min(best, time.perf_counter() - t0)
    labels = list(m.topic_label_dict)
    held_docs = [m.make_doc(d) for d in held]
    t0 = time.perf_counter()
    dists, _ = m.infer(held_docs, iterations=INFER, workers=1)
    infer_s = time.perf_counter() - t0
    pred = []
    for dist in dists:
        mass = [sum(dist[i * K_CLASS:(i + 1) * K_CLASS]) for i in range(len(labels))]
        pred.append(labels[max(range(len(labels)), key=mass.__getitem__)])
    return dict(per=best / sweeps, tokens=sum(map(len, train)), predict_s=infer_s, rate=None,
                acc=sum(p == t for p, t in zip(pred, truth)) / len(truth))


RUNNERS = {"morvel": run_morvel, "tomotopy": run_tomotopy}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sweeps", type=int, default=50, help="timed sweeps")
    ap.add_argument("--warmup", type=int, default=10, help="sweeps before the timed ones")
    ap.add_argument("--repeat", type=int, default=2, help="best of this many runs")
    ap.add_argument("--skip", nargs="*", default=[])
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        lib, *nums = args.child
        r = RUNNERS[lib](*map(int, nums))
        r["peak_mb"] = peak_mb()
        print(json.dumps(r))
        return

    docs, sections = _corpus.fit_corpus_pages()
    pairs = [(d, str(s)) for d, s in zip(docs, sections) if d]
    random.Random(1).shuffle(pairs)
    os.makedirs(OUT, exist_ok=True)
    with open(CORPUS, "w") as f:
        json.dump({"docs": [d for d, _ in pairs], "labels": [s for _, s in pairs]}, f)
    print(f"corpus: {len(pairs)} manual pages ({sum(s == '8' for _, s in pairs)} of section 8), "
          f"{sum(len(d) for d, _ in pairs)} tokens; k_class={K_CLASS} k_shared={K_SHARED}, one worker")
    print(f"{'library':10} {'s/sweep':>9} {'Mtok/s':>8} {'predict s':>10} {'Mweights/s':>11} {'accuracy':>9} "
          f"{'peak MB':>8}")
    results = {}
    for lib in RUNNERS:
        if lib in args.skip or not _runs.available(lib):
            print(f"{lib:10} skipped")
            continue
        out = subprocess.run([sys.executable, __file__, "--child", lib, str(args.warmup), str(args.sweeps),
                              str(args.repeat)], capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{lib:10} failed: {out.stderr.strip().splitlines()[-1:]}")
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        results[lib] = r
        rate = f"{r['rate'] / 1e6:11.1f}" if r["rate"] else f"{'-':>11}"
        print(f"{lib:10} {r['per']:9.4f} {r['tokens'] / r['per'] / 1e6:8.2f} {r['predict_s']:10.3f} {rate} "
              f"{r['acc']:9.3f} {r['peak_mb']:8.0f}")
    if "morvel" in results and "tomotopy" in results:
        print(f"\nmorvel sweep is {results['tomotopy']['per'] / results['morvel']['per']:.2f}x the speed of "
              "tomotopy's")


if __name__ == "__main__":
    main()
