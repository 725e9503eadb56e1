"""SupervisedLDA against tomotopy's SLDAModel (one linear response) on data generated from the model.

Data: K = 20 topics drawn from Dirichlet(0.05) over V = 5,000 words; --docs training documents (and a
tenth as many held out) of 80 tokens each, proportions from Dirichlet(0.1), response
y = eta . zbar + Normal(0, 0.1^2) with eta ~ Normal(0, 2^2) and zbar the realised topic shares.
Everything runs in this one process; peak memory is the growth of the process's peak resident size
during each library's fit (the peak is reset before each).
  gibbs sweep   seconds per sweep on one worker: morvel inference="gibbs" (fit of warmup + sweeps
                minus fit of warmup) / sweeps; tomotopy train(warmup), then train(sweeps) timed
  EM iteration  morvel inference="variational", seconds per EM iteration (var_iters 15, a likelihood
                pass every iteration) at 1, 4 and 8 workers, by the same difference of two fits
  held-out R^2  1 - SSE / SST of the held-out predictions (morvel predict; tomotopy infer, then estimate)

    python bench/bench_slda.py [--docs 20000] [--sweeps 20] [--warmup 5] [--em 3]
"""
import argparse
import time

import numpy as np

from _measure import peak_mb, reset_peak, rss_mb

K, V, LENGTH, ALPHA = 20, 5000, 80, 0.1


def generate(docs, seed=0):
    rng = np.random.default_rng(seed)
    topics = rng.dirichlet([0.05] * V, size=K)
    cum = np.cumsum(topics, axis=1)
    eta = rng.normal(0.0, 2.0, size=K)
    out, ys = [], []
    for _ in range(docs):
        theta = rng.dirichlet([ALPHA] * K)
        z = rng.choice(K, size=LENGTH, p=theta)
        words = [min(int(np.searchsorted(cum[t], rng.random())), V - 1) for t in z]
        out.append([f"w{w}" for w in words])
        ys.append(float(eta @ (np.bincount(z, minlength=K) / LENGTH) + 0.1 * rng.normal()))
    return out, ys


def r2(pred, truth):
    pred, truth = np.asarray(pred), np.asarray(truth)
    return 1.0 - ((truth - pred) ** 2).sum() / ((truth - truth.mean()) ** 2).sum()


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def morvel_fit(corpus, y, inference, iters, threads, **kw):
    import morvel

    m = morvel.SupervisedLDA(K, alpha=ALPHA, seed=1, inference=inference)
    return timed(lambda: m.fit(corpus, y, iters=iters, num_threads=threads, progress=False, **kw))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=20000)
    ap.add_argument("--sweeps", type=int, default=20, help="timed Gibbs sweeps")
    ap.add_argument("--warmup", type=int, default=5, help="Gibbs sweeps before the timed ones")
    ap.add_argument("--em", type=int, default=3, help="timed EM iterations")
    ap.add_argument("--skip", nargs="*", default=[])
    args = ap.parse_args()

    import morvel

    docs, y = generate(args.docs + args.docs // 10)
    train, ytr, held, yhe = docs[:args.docs], y[:args.docs], docs[args.docs:], y[args.docs:]
    corpus = morvel.Corpus.from_documents(train)
    tokens = corpus.total_tokens
    print(f"data: {len(train)} training and {len(held)} held-out documents of {LENGTH} tokens, V={V}, K={K}")

    print(f"\n{'run':34} {'s/iter':>8} {'Mtok/s':>8} {'peak MB':>8} {'R^2':>7}")
    base_rss = rss_mb()
    reset_peak()
    t0, _ = morvel_fit(corpus, ytr, "gibbs", args.warmup, 1)
    t1, m = morvel_fit(corpus, ytr, "gibbs", args.warmup + args.sweeps, 1)
    gibbs = (t1 - t0) / args.sweeps
    print(f"{'morvel gibbs, 1 worker':34} {gibbs:8.3f} {tokens / gibbs / 1e6:8.2f} {peak_mb() - base_rss:8.0f} "
          f"{r2(m.predict(held), yhe):7.3f}")

    em = {}
    for workers in (1, 4, 8):
        reset_peak()
        t0, _ = morvel_fit(corpus, ytr, "variational", 1, workers)
        t1, m = morvel_fit(corpus, ytr, "variational", 1 + args.em, workers)
        em[workers] = (t1 - t0) / args.em
        print(f"{f'morvel variational, {workers} workers':34} {em[workers]:8.3f} {tokens / em[workers] / 1e6:8.2f} "
              f"{peak_mb() - base_rss:8.0f} {r2(m.predict(held), yhe):7.3f}")

    tomo = None
    if "tomotopy" not in args.skip:
        try:
            import tomotopy as tp
        except ImportError:
            print(f"{'tomotopy':34} skipped (not installed)")
        else:
            reset_peak()
            t = tp.SLDAModel(k=K, vars=["l"], alpha=ALPHA, eta=0.01, seed=1)
            for d, v in zip(train, ytr):
                t.add_doc(d, y=[v])
            t.train(args.warmup, workers=1)
            tomo, _ = timed(lambda: t.train(args.sweeps, workers=1))
            tomo /= args.sweeps
            held_docs = [t.make_doc(d) for d in held]
            t.infer(held_docs, workers=1)
            pred = [t.estimate(d)[0] for d in held_docs]
            print(f"{'tomotopy SLDAModel, 1 worker':34} {tomo:8.3f} {tokens / tomo / 1e6:8.2f} "
                  f"{peak_mb() - base_rss:8.0f} {r2(pred, yhe):7.3f}")

    print()
    if tomo:
        print(f"morvel Gibbs sweep is {tomo / gibbs:.2f}x the speed of tomotopy's iteration (one worker)")
    print(f"variational EM iteration: 4 workers {em[1] / em[4]:.2f}x one, 8 workers {em[1] / em[8]:.2f}x one")


if __name__ == "__main__":
    main()
