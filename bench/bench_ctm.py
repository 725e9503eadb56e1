"""CTM speed and held-out fit against tomotopy's CTModel on the machine's manual pages.

Corpus: the topic-model corpus of bench/_corpus.py (write_fit_corpus: manual pages of sections 1
and 8, stopwords removed, words in 5 or more pages and at most half of them), in its fixed shuffled
order; the last 10% of the pages are held out, the others train. Every library trains on the same
token lists.

For each number of topics K and each worker count, one process per library and mode (peak memory =
that process's peak resident size, corpus included):
  morvel batch  CTM(K).fit(..., num_threads=w): seconds per EM iteration from the times of its
                progress reports (iterations 2 to the last, so the start and the first E-step from
                eta = 0 are left out), then the time to the finished default fit (iters=500,
                convergence_tol=1e-5) and its iteration count
  morvel svi    CTM(K).fit(..., inference="svi"): seconds per epoch as (fit with E epochs - fit with
                none) / E; the default stochastic fit (500 epochs, tolerance 1e-5) only with
                --svi-default, since it is sequential and runs for hours on this corpus
  tomotopy      CTModel(k=K): train(0) to initialise, then train(T, workers=w) timed; seconds per
                iteration, and --tomotopy-iters iterations in all before the held-out check
Held-out log-likelihood per token, the same for every model: each held-out page's first half of
tokens (in text order, words outside the training vocabulary dropped) gives its topic proportions
(morvel `transform`, tomotopy `infer`); its second half is scored as the mean over its tokens of
log sum_k theta_k phi_kw.

Targets: on one worker a batch EM iteration at least as fast as a tomotopy iteration, and the default
batch fit faster than 100 tomotopy iterations; four workers at least 3x one per EM iteration.

    python bench/bench_ctm.py [--docs N] [--topics 20 50] [--workers 1 4] [--iters 5]
                              [--tomotopy-iters 100] [--svi-default] [--skip tomotopy]
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import _corpus  # noqa: E402
from _measure import peak_mb  # noqa: E402
from _runs import available  # noqa: E402

OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "ctm_corpus.json")


def load_corpus(limit):
    """(train, held): the shuffled pages cut to the first `limit` (all with 0), the last tenth held."""
    with open(CORPUS) as f:
        docs = json.load(f)
    if limit:
        docs = docs[:limit]
    cut = len(docs) - len(docs) // 10
    return {"train": docs[:cut], "held": docs[cut:]}


def heldout_ll(vocab, phi, infer, held):
    """Mean log-likelihood per scored token: proportions from each page's first half, scored on its
    second half. `infer` maps a list of first halves (known words only) to a (pages, K) array."""
    index = {w: i for i, w in enumerate(vocab)}
    firsts, seconds = [], []
    for d in held:
        ids = [index[w] for w in d if w in index]
        half = len(ids) // 2
        firsts.append([vocab[i] for i in ids[:half]])
        seconds.append(ids[half:])
    theta = infer(firsts)
    total, count = 0.0, 0
    for t, ids in zip(theta, seconds):
        if ids:
            total += float(np.log(t @ phi[:, ids]).sum())
            count += len(ids)
    return total / count


# ---- one library and mode per process


def run_morvel_batch(data, k, workers, iters, _):
    import _morvel

    corpus = _morvel.Corpus.from_documents(data["train"])
    stamps = []
    start = time.perf_counter()
    m = _morvel.CTM(k, seed=1).fit(corpus, num_threads=workers,
                                   progress=lambda it, total, p: stamps.append(time.perf_counter()))
    default_s = time.perf_counter() - start
    if m.converged:
        stamps.pop()  # the report that repeats the last iteration's bound
    n = len(stamps)
    per = (stamps[-1] - stamps[0]) / (n - 1) if n >= 2 else float("nan")
    ll = heldout_ll(m.vocabulary, m.topic_word, m.transform, data["held"])
    return {"per": per, "default_s": default_s, "default_iters": len(m.bound_history), "converged": m.converged,
            "ll": ll}


def run_morvel_svi(data, k, workers, iters, svi_default):
    import _morvel

    corpus = _morvel.Corpus.from_documents(data["train"])

    def fit(n):
        t0 = time.perf_counter()
        m = _morvel.CTM(k, seed=1).fit(corpus, inference="svi", iters=n, convergence_tol=0, progress=False)
        return time.perf_counter() - t0, m

    base, _ = fit(0)  # the start and the final pass alone
    full, m = fit(iters)
    out = {"per": (full - base) / iters}
    if svi_default:
        t0 = time.perf_counter()
        m = _morvel.CTM(k, seed=1).fit(corpus, inference="svi", progress=False)
        out.update(default_s=time.perf_counter() - t0, default_iters=len(m.bound_history), converged=m.converged)
    out["ll"] = heldout_ll(m.vocabulary, m.topic_word, m.transform, data["held"])
    out["epochs_behind_ll"] = len(m.bound_history)
    return out


def run_tomotopy(data, k, workers, iters, total_iters):
    import tomotopy as tp

    m = tp.CTModel(k=k, seed=1)
    for d in data["train"]:
        m.add_doc(d)
    m.train(0, workers=workers)
    t0 = time.perf_counter()
    m.train(iters, workers=workers)
    per = (time.perf_counter() - t0) / iters
    if total_iters > iters:
        m.train(total_iters - iters, workers=workers)
    vocab = list(m.used_vocabs)
    phi = np.array([m.get_topic_word_dist(t) for t in range(k)])

    def infer(firsts):
        docs = [m.make_doc(words) for words in firsts]
        m.infer(docs, workers=workers)
        return np.array([d.get_topic_dist() for d in docs])

    return {"per": per, "ll": heldout_ll(vocab, phi, infer, data["held"]), "iters_behind_ll": max(total_iters, iters)}


RUNNERS = {"batch": run_morvel_batch, "svi": run_morvel_svi, "tomotopy": run_tomotopy}


def child(mode, k, workers, iters, extra, limit):
    r = RUNNERS[mode](load_corpus(limit), k, workers, iters, extra)
    r["peak_mb"] = peak_mb()
    print(json.dumps(r))


def fmt(x, spec):
    """`x` in `spec`, or a dash as wide when there is no number."""
    if isinstance(x, (int, float)) and not (isinstance(x, float) and math.isnan(x)):
        return format(x, spec)
    return format("-", ">" + spec.split(".")[0].rstrip("dfs"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=0, help="first N shuffled pages (0: all)")
    ap.add_argument("--topics", type=int, nargs="*", default=[20, 50])
    ap.add_argument("--workers", type=int, nargs="*", default=[1, 4])
    ap.add_argument("--iters", type=int, default=5, help="timed iterations (epochs) of tomotopy and svi")
    ap.add_argument("--tomotopy-iters", type=int, default=100, help="tomotopy iterations before the held-out check")
    ap.add_argument("--svi-default", action="store_true", help="also run the default stochastic fit")
    ap.add_argument("--skip", nargs="*", default=[])
    ap.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        mode, k, w, it, extra = args.child
        child(mode, int(k), int(w), int(it), int(extra), args.docs)
        return

    t0 = time.perf_counter()
    _corpus.write_fit_corpus(CORPUS)
    data = load_corpus(args.docs)
    train = data["train"]
    print(f"corpus: {len(train)} training pages, {len(data['held'])} held out, {len({w for d in train for w in d})} "
          f"words, {sum(map(len, train))} training tokens ({time.perf_counter() - t0:.1f}s to build)")
    del data, train
    modes = ["batch", "svi", "tomotopy"]
    if "tomotopy" in args.skip or not available("tomotopy"):
        modes.remove("tomotopy")
    print(f"{'K':>3} {'w':>2} {'mode':9} {'s/iter':>8} {'default s':>10} {'iters':>6} {'peak MB':>8} "
          f"{'held-out ll/token':>18}")
    results = {}
    for k in args.topics:
        for w in args.workers:
            for mode in modes:
                if mode == "svi" and w != args.workers[0]:
                    continue  # sequential: one run per K
                if mode in args.skip:
                    continue
                extra = {"batch": 0, "svi": int(args.svi_default), "tomotopy": args.tomotopy_iters}[mode]
                out = subprocess.run([sys.executable, __file__, "--docs", str(args.docs), "--child", mode, str(k),
                                      str(w), str(args.iters), str(extra)], capture_output=True, text=True)
                if out.returncode != 0:
                    print(f"{k:3} {w:2} {mode:9} failed: {out.stderr.strip().splitlines()[-1:]}", flush=True)
                    continue
                r = json.loads(out.stdout.strip().splitlines()[-1])
                results[(k, w, mode)] = r
                note = ""
                if mode == "tomotopy":
                    note = f"  (after {r['iters_behind_ll']} iterations)"
                elif mode == "svi" and "default_s" not in r:
                    note = f"  (after {r['epochs_behind_ll']} epochs)"
                elif mode == "batch" and r.get("converged"):
                    note = "  (converged)"
                print(f"{k:3} {w:2} {mode:9} {fmt(r['per'], '8.3f')} {fmt(r.get('default_s'), '10.1f')} "
                      f"{fmt(r.get('default_iters'), '6d')} {r['peak_mb']:8.0f} {r['ll']:18.4f}{note}", flush=True)
    print()
    for k in args.topics:
        one, tomo = results.get((k, 1, "batch")), results.get((k, 1, "tomotopy"))
        if one and tomo:
            print(f"K={k}, 1 worker: an EM iteration is {tomo['per'] / one['per']:.2f}x the speed of a tomotopy "
                  f"iteration; the default fit takes {one['default_s'] / tomo['per']:.0f} tomotopy iterations' time")
        four = results.get((k, 4, "batch"))
        if one and four:
            print(f"K={k}: 4 workers run an EM iteration {one['per'] / four['per']:.2f}x as fast as 1")
        t4 = results.get((k, 4, "tomotopy"))
        if four and t4:
            print(f"K={k}, 4 workers: an EM iteration is {t4['per'] / four['per']:.2f}x the speed of a tomotopy "
                  "iteration")


if __name__ == "__main__":
    main()
