"""STS speed: the Poisson lasso, the per-document E-step search and whole fits.

  lasso   _sts_poisson_lasso on designs of the shape the fit builds (G*K rows, 2K columns, G = 5,
          K = 20: a topic indicator and the group's sentiment mean per row), 100 penalties down to
          0.001 of the largest, AIC pick; against statsmodels GLM(Poisson).fit_regularized(L1_wt=1)
          over the same warm-started path (alpha = lambda / rows) with the same AIC pick. Milliseconds
          per word, one thread; statsmodels' path is timed on its first --sm-points penalties and
          scaled to 100 (it takes seconds per penalty).
  estep   the per-document search of the E-step (quasi-Newton, at most 100 iterations, tolerance
          1e-5) as STS.transform runs it at K = 20, V = 5,000, against SciPy minimize(L-BFGS-B, 7
          correction pairs, maxiter 100, ftol = gtol = 1e-5) on the same objective in NumPy (kappa,
          m and Sigma read from the fitted model's file, checked against the model's topics).
          Milliseconds per document, one CPU. The objective has several optima, so the two
          searches can end in different ones; each end is polished to tell them apart.
  fit     a fit on documents drawn from the model (D = 5,000, K = 20, V = 5,000, G = 5 sentiment
          groups, random start): seconds of the kappa M-step (a zero-iteration fit is the set-up and
          one kappa fit), of the first E-step (first report minus that) and of one whole EM
          iteration (between the first two reports) with its CPU seconds, of the process and of
          the calling thread, peak MB; on 1 and on 4 CPUs.

    python bench/bench_sts.py [--skip lasso estep fit] [--docs 5000] [--words 5000] [--topics 20]
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def draw_model(D, K, V, G, seed=0, length=80):
    """Documents from the model: topic words shifted by each document's sentiment value per topic."""
    rng = np.random.default_rng(seed)
    m = np.log(rng.dirichlet(np.full(V, 0.5)) + 1e-9)
    kt = np.where(rng.random((K, V)) < 0.05, rng.normal(0, 2.5, (K, V)), 0.0)
    ks = np.where(rng.random((K, V)) < 0.02, rng.normal(0, 1.5, (K, V)), 0.0)
    levels = np.linspace(-1, 1, G)
    docs, seeds = [], []
    vocab = np.array([f"w{v}" for v in range(V)])
    for _ in range(D):
        g = rng.integers(G)
        s = levels[g] + rng.normal(0, 0.3, K)
        logits = m + kt + s[:, None] * ks
        beta = np.exp(logits - logits.max(axis=1, keepdims=True))
        beta /= beta.sum(axis=1, keepdims=True)
        theta = rng.dirichlet(np.full(K, 0.2))
        per_topic = rng.multinomial(length, theta)
        words = np.concatenate([rng.choice(V, size=c, p=beta[k]) for k, c in enumerate(per_topic) if c])
        docs.append(list(vocab[rng.permutation(words)]))
        seeds.append(float(levels[g]))
    return docs, seeds


# ---- lasso


def lasso_designs(G=5, K=20, words=4, seed=1):
    rng = np.random.default_rng(seed)
    means = rng.normal(0, 0.5, (G, K))
    x = np.zeros((G * K, 2 * K))
    for g in range(G):
        for k in range(K):
            x[g * K + k, k] = 1.0
            x[g * K + k, K + k] = means[g, k]
    out = []
    for _ in range(words):
        off = np.log(rng.uniform(200, 2000, G * K)) + np.log(rng.uniform(1e-4, 1e-2))
        b = np.where(rng.random(2 * K) < 0.3, rng.normal(0, 1, 2 * K), 0.0)
        y = rng.poisson(np.exp(off + x @ b)).astype(float)
        out.append((x, y, off))
    return out


def aic(x, y, off, b):
    mu = np.exp(np.clip(off + x @ b, -30, 30))
    with np.errstate(divide="ignore", invalid="ignore"):
        dev = np.sum(np.where(y > 0, y * np.log(y / mu), 0.0) - (y - mu))
    return 2 * np.count_nonzero(b) + 2 * dev


def statsmodels_path(x, y, off, nlambda=100, ratio=0.001, points=None):
    """The warm-started path and AIC pick; only its first `points` penalties when given."""
    import statsmodels.api as sm

    n = len(y)
    lmax = np.max(np.abs(x.T @ (y - np.exp(np.clip(off, -30, 30)))))
    b, best, best_aic = np.zeros(x.shape[1]), np.zeros(x.shape[1]), np.inf
    model = sm.GLM(y, x, family=sm.families.Poisson(), offset=off)
    for k in range(nlambda if points is None else points):
        lam = lmax * ratio ** (k / max(nlambda - 1, 1))
        b = model.fit_regularized(alpha=lam / n, L1_wt=1.0, start_params=b, maxiter=50, cnvrg_tol=1e-7).params
        a = aic(x, y, off, b)
        if a < best_aic:
            best, best_aic = b.copy(), a
    return best


def bench_lasso(points):
    """statsmodels takes seconds per penalty on these designs, so its whole path is timed on its first
    `points` penalties and scaled to 100 (the later, smaller penalties are not cheaper for it)."""
    import warnings

    from _morvel import _sts_poisson_lasso

    problems = lasso_designs()
    t0 = time.perf_counter()
    for x, y, off in problems:
        _sts_poisson_lasso(x.tolist(), y.tolist(), off.tolist(), 100, 0.001)
    mine = (time.perf_counter() - t0) / len(problems)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t0 = time.perf_counter()
        for x, y, off in problems[:1]:
            statsmodels_path(x, y, off, points=points)
        theirs = (time.perf_counter() - t0) * 100 / points
    print(f"lasso  morvel {mine * 1e3:8.2f} ms/word  statsmodels ~{theirs * 1e3:8.0f} ms/word (first {points} of 100 "
          f"penalties, scaled)  ratio ~{theirs / mine:6.0f}x", flush=True)


# ---- E-step


def read_state(path):
    """kappa_topic, kappa_sentiment, m and sigma from an STS file."""
    data = open(path, "rb").read()
    pos = 8

    def take(n):
        nonlocal pos
        pos += n
        return data[pos - n:pos]

    def u64():
        return struct.unpack("<Q", take(8))[0]

    def f64s():
        n = u64()
        return np.frombuffer(take(8 * n), "<f8")

    def rows():
        return np.array([f64s() for _ in range(u64())])

    K = u64()
    take(8 + 1 + 1)
    for _ in range(5):  # topic_word, doc_topic, sentiment, effects, eta_mean
        if take(1) == b"\x01":
            take(16)
            f64s()
    if take(1) == b"\x01":  # eta_cov
        take(24)
        f64s()
    for _ in range(u64()):  # feature names
        take(u64())
    kt, ks, m, sigma = rows(), rows(), f64s(), f64s()
    return K, kt, ks, m, sigma.reshape(2 * K - 1, 2 * K - 1)


def numpy_objective(ids, counts, kt, ks, m, sigma_inv):
    K = kt.shape[0]
    a = m[None, :] + kt

    def f(eta):
        e = np.append(np.exp(eta[:K - 1]), 1.0)
        s = eta[K - 1:]
        x = s[:, None] * ks + a
        x -= x.max(axis=1, keepdims=True)
        ex = np.exp(x)
        z = ex.sum(axis=1)
        mean = (ex * ks).sum(axis=1) / z
        bw = ex[:, ids] / z[:, None]  # K x W
        p = e @ bw
        r = (e[:, None] * bw) / p  # K x W
        total = counts.sum()
        sv = sigma_inv @ eta
        value = counts @ np.log(p) - total * np.log(e.sum()) - 0.5 * eta @ sv
        cr = r * counts
        g = np.empty(2 * K - 1)
        g[:K - 1] = cr.sum(axis=1)[:K - 1] - total * e[:K - 1] / e.sum()
        g[K - 1:] = (cr * (ks[:, ids] - mean[:, None])).sum(axis=1)
        g -= sv
        return -value, -g

    return f


def softmax_rows(x):
    e = np.exp(x - x.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def theta_of(eta, K):
    e = np.append(np.exp(eta[:K - 1]), 1.0)
    return e / e.sum()


def tight(f, x):
    from scipy.optimize import minimize

    return minimize(f, x, jac=True, method="L-BFGS-B", options=dict(maxcor=7, maxiter=2000, ftol=1e-15, gtol=1e-9))


def end_point(f, theta, K):
    """A full latent vector for topic proportions from `transform` (which returns no sentiment):
    the topic part from theta, the sentiment part that fits it best."""
    from scipy.optimize import minimize

    head = np.log(theta[:K - 1] / theta[K - 1])

    def g(s):
        value, grad = f(np.concatenate([head, s]))
        return value, grad[K - 1:]

    s = minimize(g, np.zeros(K), jac=True, method="L-BFGS-B", options=dict(maxiter=2000, ftol=1e-15, gtol=1e-9)).x
    return np.concatenate([head, s])


def bench_estep(docs_n=500, K=20, V=5000, probe=100):
    import tempfile

    from scipy.optimize import minimize

    from _morvel import STS

    docs, seeds = draw_model(docs_n, K, V, 5, seed=2)
    model = STS(K, seed=1, init="random").fit(docs, seeds, iters=2, convergence_tol=0.0, progress=False)
    with tempfile.TemporaryDirectory() as d:
        model.save(os.path.join(d, "m.morvel"))
        _, kt, ks, m, sigma = read_state(os.path.join(d, "m.morvel"))
    # The tables read back give the model's own topics at two sentiment levels.
    read_gap = max(np.abs(softmax_rows(m + kt) - model.topic_word).max(),
                   np.abs(softmax_rows(m + kt + ks) - model.topic_word_at(1.0)).max())
    probe_docs = docs[:probe]
    moving = np.count_nonzero(ks) / ks.size
    t0, c0 = time.perf_counter(), time.process_time()
    ours = model.transform(probe_docs)
    mine, mine_cpu = (time.perf_counter() - t0) / probe, (time.process_time() - c0) / probe
    vocab = {w: i for i, w in enumerate(model.vocabulary)}
    sigma_inv = np.linalg.inv(sigma)
    t0, c0 = time.perf_counter(), time.process_time()
    objectives, ends = [], []
    for doc in probe_docs:
        ids, counts = np.unique([vocab[w] for w in doc if w in vocab], return_counts=True)
        f = numpy_objective(ids, counts.astype(float), kt, ks, m, sigma_inv)
        ends.append(minimize(f, np.zeros(2 * K - 1), jac=True, method="L-BFGS-B",
                             options=dict(maxcor=7, maxiter=100, ftol=1e-5, gtol=1e-5)).x)
        objectives.append(f)
    theirs, theirs_cpu = (time.perf_counter() - t0) / probe, (time.process_time() - c0) / probe
    peer = np.array([theta_of(x, K) for x in ends])
    gap = np.abs(peer - ours).max(axis=1)
    print(f"estep  morvel {mine * 1e3:8.2f} ms/doc ({mine_cpu * 1e3:.2f} CPU)   scipy {theirs * 1e3:8.1f} ms/doc "
          f"({theirs_cpu * 1e3:.1f} CPU)   ratio {theirs / mine:6.1f}x wall, {theirs_cpu / mine_cpu:6.1f}x CPU  "
          f"({moving:.1%} of kappa_sentiment non-zero)")
    # The objective is not convex: from the same start the two searches (ours takes a first step of
    # length 1 along the gradient and backtracks; L-BFGS-B starts its line search at 1/|g|) can end
    # near different optima. Each end is polished tightly to tell a stopping-rule difference from
    # a different optimum.
    same, better, worse, near = 0, 0, 0, 0.0
    for f, x, theta, g in zip(objectives, ends, ours, gap):
        a, b = tight(f, end_point(f, theta, K)), tight(f, x)
        if np.abs(theta_of(a.x, K) - theta_of(b.x, K)).max() < 1e-4:
            same += 1
            near = max(near, g)
        elif a.fun < b.fun:
            better += 1
        else:
            worse += 1
    print(f"estep  tables read back match the model's topics to {read_gap:.1g}; largest theta difference "
          f"{gap.max():.2g}, median {np.median(gap):.2g}. Both ends polish to the same optimum in {same} of {probe} "
          f"documents (there theta differs by up to {near:.2g}: on flat stretches the 1e-5 value-change rule stops "
          f"both searches short of it); different optima in {better + worse} (ours the lower value in {better}, "
          f"SciPy's in {worse})")


# ---- whole fits


FIT_CHILD = """
import json, sys, time
sys.path.insert(0, {here!r})
from _measure import peak_mb
from bench_sts import draw_model
from _morvel import STS, Corpus
docs, seeds = draw_model({D}, {K}, {V}, 5, seed=3)
corpus = Corpus.from_documents(docs)
t0, c0 = time.perf_counter(), time.process_time()
STS({K}, seed=1, init="random").fit(corpus, seeds, iters=0, progress=False)
setup, setup_cpu = time.perf_counter() - t0, time.process_time() - c0
marks = []
t0, c0, h0 = time.perf_counter(), time.process_time(), time.thread_time()
STS({K}, seed=1, init="random").fit(corpus, seeds, iters=2, convergence_tol=0.0,
    progress=lambda *a: marks.append((time.perf_counter() - t0, time.process_time() - c0, time.thread_time() - h0)))
print(json.dumps(dict(kappa=setup, estep=marks[0][0] - setup, iteration=marks[1][0] - marks[0][0],
                      iteration_cpu=marks[1][1] - marks[0][1], iteration_caller=marks[1][2] - marks[0][2],
                      peak=peak_mb())))
"""


def bench_fit(D, K, V):
    cpus = sorted(os.sched_getaffinity(0))
    results = {}
    for n in (min(4, len(cpus)), 1):
        script = FIT_CHILD.format(here=HERE, D=D, K=K, V=V)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                             preexec_fn=lambda n=n: os.sched_setaffinity(0, cpus[-n:]))
        results[n] = json.loads(out.stdout.splitlines()[-1])
        r = results[n]
        print(f"fit    {n} CPU: kappa M-step {r['kappa']:7.2f} s  E-step {r['estep']:7.2f} s  "
              f"EM iteration {r['iteration']:7.2f} s ({r['iteration_cpu']:.1f} CPU s, {r['iteration_caller']:.1f} on "
              f"the calling thread)  peak {r['peak']:7.0f} MB", flush=True)
    if len(results) == 2:
        w = max(results)
        one, many = results[1], results[w]
        print(f"fit    speed-up of an EM iteration on {w} CPUs: {one['iteration'] / many['iteration']:.2f}x wall")
        # On a shared machine the wall ratio says little: the part that ran on the calling thread
        # alone is about (w * caller - process) / (w - 1) CPU seconds; Amdahl's law gives the rest.
        total = many["iteration_cpu"]
        serial = max(w * many["iteration_caller"] - total, 0.0) / (w - 1)
        print(f"fit    on {w} CPUs {serial:.2f} of {total:.1f} CPU s on the calling thread alone: "
              f"{one['iteration_cpu'] / (serial + (total - serial) / w):.2f}x by CPU time")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--skip", nargs="*", default=[])
    p.add_argument("--docs", type=int, default=5000)
    p.add_argument("--words", type=int, default=5000)
    p.add_argument("--topics", type=int, default=20)
    p.add_argument("--sm-points", type=int, default=5)
    a = p.parse_args()
    if "lasso" not in a.skip:
        bench_lasso(a.sm_points)
    if "estep" not in a.skip:
        # One CPU for both sides: the pool would otherwise spread the documents over every core.
        cpu = sorted(os.sched_getaffinity(0))[:1]
        code = f"import sys; sys.path.insert(0, {HERE!r}); import bench_sts; bench_sts.bench_estep(K={a.topics}, V={a.words})"
        subprocess.run([sys.executable, "-c", code], check=True, preexec_fn=lambda: os.sched_setaffinity(0, cpu))
    if "fit" not in a.skip:
        bench_fit(a.docs, a.topics, a.words)


if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    main()
