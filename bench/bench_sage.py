"""SAGE speed on the machine's manual pages, the page's section (1 or 8) as its group, K = 20 and 50.

Corpus: every manual page of sections 1 and 8 (bench/_corpus.py: letter runs of 3+ letters,
lowercased, words found in 5 or more pages). Each measurement runs in its own process (peak memory =
that process's max RSS, corpus included).

  sweep     tokens per second of one Gibbs sweep: (fit with N sweeps - fit with N0 sweeps) / (N - N0),
            no re-fit in the main loop, no draws or trace; the reference is tomotopy's LDAModel sweep
            on the same token lists, one worker, hyperparameter optimisation off (a throughput
            reference: SAGE's dense sweep has no sparsity to exploit).
  refit     one deviation re-fit with lbfgs_iters = 20: (fit with no sweeps) - (the same fit whose
            re-fit is skipped at once, prior_variance 1e-310), against SciPy minimize(L-BFGS-B, at most
            20 iterations, 7 correction pairs) on the same objective written in NumPy, over the counts of
            the same kind of random start. Gaussian prior (one run) and Laplace prior (four reweighted
            runs). Every process runs with one BLAS thread.
  default   a fit with the default settings (1000 sweeps, re-fits from sweep 250): seconds and peak MB.

    python bench/bench_sage.py [--topics 20 50] [--sweeps 12] [--repeat 3] [--default-iters 1000] [--skip ...]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "sage_corpus.json")


def build_corpus():
    sys.path.insert(0, HERE)
    import _corpus

    docs, sections = _corpus.man_page_docs(with_sections=True)
    os.makedirs(OUT, exist_ok=True)
    with open(CORPUS, "w") as f:
        json.dump({"docs": docs, "groups": sections}, f)
    return len(docs), len({w for d in docs for w in d}), sum(map(len, docs)), sum(s == 8 for s in sections)


def load():
    with open(CORPUS) as f:
        c = json.load(f)
    return c["docs"], c["groups"]


# ---- one measurement per process


def sweep_morvel(K, sweeps, repeat):
    import morvel

    docs, groups = load()
    corpus = morvel.Corpus.from_documents(docs)

    def fit(n):
        m = morvel.SAGE(K, seed=1, optimize_interval=0, lbfgs_iters=1)
        t0 = time.perf_counter()
        m.fit(corpus, groups, iters=n, num_samples=1, sample_interval=0, progress=False, keep_theta_draws=False,
              check_every=0)
        return time.perf_counter() - t0

    n0 = 2
    base = min(fit(n0) for _ in range(repeat))
    full = min(fit(sweeps) for _ in range(repeat))
    return {"per": (full - base) / (sweeps - n0), "tokens": corpus.total_tokens}


def sweep_tomotopy(K, sweeps, repeat):
    import tomotopy as tp

    docs, _ = load()
    best = float("inf")
    for _ in range(repeat):
        m = tp.LDAModel(k=K, alpha=0.1, eta=0.01, seed=1)
        for d in docs:
            m.add_doc(d)
        m.optim_interval = 0
        m.train(2, workers=1)
        t0 = time.perf_counter()
        m.train(sweeps - 2, workers=1)
        best = min(best, time.perf_counter() - t0)
    return {"per": best / (sweeps - 2), "tokens": sum(map(len, docs))}


def refit_morvel(K, prior, repeat):
    import morvel

    docs, groups = load()
    corpus = morvel.Corpus.from_documents(docs)

    def fit(**kw):
        m = morvel.SAGE(K, seed=1, lbfgs_iters=20, **kw)
        t0 = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the skipped re-fit's warning
            m.fit(corpus, groups, iters=0, num_samples=1, sample_interval=0, progress=False)
        return time.perf_counter() - t0

    skipped = min(fit(prior="gaussian", prior_variance=1e-310) for _ in range(repeat))
    full = min(fit(prior=prior) for _ in range(repeat))
    return {"seconds": full - skipped}


def refit_scipy(K, prior, repeat):
    import numpy as np
    from scipy.optimize import minimize

    docs, groups = load()
    vocab = {}
    ids = [[vocab.setdefault(w, len(vocab)) for w in d] for d in docs]
    names = sorted({str(g) for g in groups})
    gidx = np.array([names.index(str(g)) for g in groups])
    V, G = len(vocab), len(names)
    rng = np.random.default_rng(1)
    n = np.zeros((K, G, V))
    total = np.zeros(V)
    for d, doc in enumerate(ids):
        doc = np.asarray(doc)
        np.add.at(n, (rng.integers(K, size=len(doc)), gidx[d], doc), 1.0)
        np.add.at(total, doc, 1.0)
    m = np.log(np.maximum(total, 1.0) / max(total.sum(), 1.0))
    N = n.sum(axis=2)
    kv, gv = K * V, G * V

    def objective(x, w):
        kt, kg, ki = x[:kv].reshape(K, V), x[kv:kv + gv].reshape(G, V), x[kv + gv:].reshape(K, G, V)
        eta = m + kt[:, None, :] + kg[None, :, :] + ki
        mu = eta.max(axis=2, keepdims=True)
        e = np.exp(eta - mu)
        s = e.sum(axis=2, keepdims=True)
        ll = (n * (eta - mu - np.log(s))).sum() - 0.5 * (w * x * x).sum()
        r = n - N[:, :, None] * (e / s)
        grad = np.concatenate([r.sum(axis=1).ravel(), r.sum(axis=0).ravel(), r.ravel()]) - w * x
        return -ll, -grad

    def weights(x, first):
        if prior == "gaussian":
            return np.ones_like(x)
        if first and not x.any():
            return np.ones_like(x)
        return 1.0 / np.maximum(np.abs(x), 0.001)  # prior_variance 1

    best, its = float("inf"), []
    for _ in range(repeat):
        x = np.zeros(V * (K + G + K * G))
        its = []
        t0 = time.perf_counter()
        for run in range(1 if prior == "gaussian" else 4):
            w = weights(x, run == 0)
            r = minimize(objective, x, args=(w,), jac=True, method="L-BFGS-B",
                         options={"maxiter": 20, "maxcor": 7})
            x = r.x
            its.append((int(r.nit), int(r.nfev)))
        best = min(best, time.perf_counter() - t0)
    return {"seconds": best, "iterations": its}


def default_fit(K, iters):
    import morvel

    docs, groups = load()
    t0 = time.perf_counter()
    m = morvel.SAGE(K).fit(docs, groups, iters=iters, progress=False)
    return {"seconds": time.perf_counter() - t0, "ll": m.fit_history[-1][1] / sum(map(len, docs))}


def child(kind, K, a, b):
    if kind == "sweep-morvel":
        r = sweep_morvel(K, int(a), int(b))
    elif kind == "sweep-tomotopy":
        r = sweep_tomotopy(K, int(a), int(b))
    elif kind == "refit-morvel":
        r = refit_morvel(K, a, int(b))
    elif kind == "refit-scipy":
        r = refit_scipy(K, a, int(b))
    else:
        r = default_fit(K, int(a))
    r["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(r))


def run(kind, K, a="0", b="0"):
    # One thread everywhere: the SAGE fit is serial, and a threaded BLAS under SciPy's L-BFGS-B only
    # contends with itself on vectors of this size.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child", kind, str(K), str(a), str(b)], capture_output=True,
                         text=True, env=env)
    if out.returncode != 0:
        print(f"  {kind} K={K} failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def alternate(ours, peer, K, a, rounds, key):
    """Best of `rounds` runs of each side, the two taking turns, so that a busy machine weighs on both."""
    best = {}
    for _ in range(rounds):
        for kind in filter(None, [ours, peer]):
            r = run(kind, K, a, 1)
            if r and (kind not in best or r[key] < best[kind][key]):
                best[kind] = r
    return best.get(ours), best.get(peer)


def available(mod):
    return subprocess.run([sys.executable, "-c", f"import {mod}"], capture_output=True).returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--topics", type=int, nargs="+", default=[20, 50])
    ap.add_argument("--sweeps", type=int, default=12, help="sweeps of the longer timed fit")
    ap.add_argument("--repeat", type=int, default=3, help="best of this many runs, ours and the peer's taking turns")
    ap.add_argument("--default-iters", type=int, default=1000, help="sweeps of the default fit (its default: 1000)")
    ap.add_argument("--skip", nargs="*", default=[], choices=["sweep", "refit", "default"])
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), args.child[2], args.child[3])
        return

    t0 = time.perf_counter()
    D, V, N, in8 = build_corpus()
    print(f"corpus: {D} manual pages ({D - in8} in section 1, {in8} in section 8), {V} words, {N} tokens "
          f"({time.perf_counter() - t0:.1f}s to build)")
    have_tp, have_scipy = available("tomotopy"), available("scipy")
    for K in args.topics:
        print(f"\nK = {K}")
        if "sweep" not in args.skip:
            ours, peer = alternate("sweep-morvel", "sweep-tomotopy" if have_tp else None, K, args.sweeps,
                                   args.repeat, "per")
            if ours:
                line = f"  sweep: morvel {ours['per']:.3f} s ({ours['tokens'] / ours['per'] / 1e6:.2f} Mtok/s)"
                if peer:
                    line += (f", tomotopy LDAModel {peer['per']:.3f} s ({peer['tokens'] / peer['per'] / 1e6:.2f} "
                             f"Mtok/s): {peer['per'] / ours['per']:.2f}x tomotopy's tokens per second")
                print(line)
        if "refit" not in args.skip:
            for prior in ["gaussian", "laplace"]:
                ours, peer = alternate("refit-morvel", "refit-scipy" if have_scipy else None, K, prior, args.repeat,
                                       "seconds")
                if ours:
                    line = f"  re-fit ({prior}): morvel {ours['seconds']:.3f} s"
                    if peer:
                        line += (f", SciPy L-BFGS-B {peer['seconds']:.3f} s (iterations, evaluations per run: "
                                 f"{peer['iterations']}): {peer['seconds'] / ours['seconds']:.1f}x")
                    print(line)
        if "default" not in args.skip:
            r = run("default", K, args.default_iters)
            if r:
                print(f"  default fit ({args.default_iters} sweeps): {r['seconds']:.1f} s, peak {r['peak_mb']:.0f} MB, "
                      f"final LL per token {r['ll']:.4f}")


if __name__ == "__main__":
    main()
