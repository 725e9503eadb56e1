"""Wordfish speed on the machine's manual pages, every page an author, min_count 5.

No Python package implements this estimator, so the reference is the same algorithm written here in
NumPy: dense author-by-word matrices with vectorised exp, the same start (double-centred log counts,
50 power iterations from the fixed vector), the same word and author Newton steps with their
determinant guard and step clamp, the same standardisation, centring and log-likelihood. Both run in
this one process, pinned to one CPU (one BLAS thread), for the same number of iterations with the
tolerance at 0, on the counts and vocabulary of the morvel fit.

  s/iter    seconds per iteration: (fit with N iterations - fit with 0) / N for morvel (preparation
            and start excluded), the loop alone for the reference
  peak MB   growth of the peak resident size over the process's size before that fit
  ll        the two log-likelihood traces must agree to 1e-8 relative

    python bench/bench_wordfish.py [--pages 2000] [--iters 50] [--workers 1]
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def pin(workers):
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:workers])
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"


def clamp_steps(g1, g2, h11, h12, h22, np):
    det = h11 * h22 - h12 * h12
    small = np.abs(det) < 1e-12
    h11 = np.where(small, h11 - 1e-6, h11)
    h22 = np.where(small, h22 - 1e-6, h22)
    det = h11 * h22 - h12 * h12
    skip = np.abs(det) < 1e-12
    with np.errstate(divide="ignore", invalid="ignore"):
        d1 = np.clip((h22 * g1 - h12 * g2) / det, -5.0, 5.0)
        d2 = np.clip((h11 * g2 - h12 * g1) / det, -5.0, 5.0)
    return np.where(skip, 0.0, d1), np.where(skip, 0.0, d2)


def reference_fit(Y, iters, beta_sd=3.0, theta_sd=1.0, tol=0.0, with_beta=False):
    """The estimator on a dense count matrix, one control level; returns (trace, theta, seconds in the loop),
    with the word discriminations before the seconds when `with_beta`. `tol` is the relative-change
    stopping test (0 never stops)."""
    import numpy as np

    n, V = Y.shape
    lb, lt = 1.0 / (beta_sd * beta_sd), 1.0 / (theta_sd * theta_sd)
    nz = Y > 0
    g = np.where(nz, np.log(Y + 1.0), 0.0)
    a = g.sum(1) / np.maximum(nz.sum(1), 1)
    users = nz.sum(0)
    m = np.where(users > 0, g.sum(0) / np.maximum(users, 1), 0.0)
    grand = g.sum() / nz.sum() if nz.any() else 0.0
    R = np.where(nz, g - a[:, None] - m[None, :] + grand, 0.0)
    del g
    k = np.arange(n)
    v = 0.123 * np.log(k + 1.0) + ((k % 7) - 3)
    v /= max(np.linalg.norm(v), 1e-9)
    for _ in range(50):
        v = R @ (R.T @ v)
        v /= max(np.linalg.norm(v), 1e-9)
    del R
    theta = v
    alpha = np.log(np.maximum(Y.sum(1), 1.0))
    psi = np.log(np.maximum(Y.sum(0), 1.0) / n)
    beta = np.zeros(V)

    def standardise():
        nonlocal theta, psi, beta
        mu, s = theta.mean(), np.sqrt(((theta - theta.mean()) ** 2).mean())
        if s <= 1e-12:
            theta = theta - mu
        else:
            theta = (theta - mu) / s
            psi = psi + mu * beta
            beta = beta * s

    def centre():
        nonlocal psi, alpha
        c = psi.mean()
        psi, alpha = psi - c, alpha + c

    standardise()
    centre()
    y_w, y_i = Y.sum(0), Y.sum(1)
    trace, prev = [], -np.inf
    t0 = time.perf_counter()
    for it in range(iters):
        M = np.exp(np.outer(theta, beta) + alpha[:, None] + psi[None, :])
        sm, stm, sttm = M.sum(0), theta @ M, (theta * theta) @ M
        d_psi, d_beta = clamp_steps(y_w - sm, theta @ Y - stm - lb * beta, -sm, -stm, -sttm - lb, np)
        psi, beta = psi - d_psi, beta - d_beta
        M = np.exp(np.outer(theta, beta) + alpha[:, None] + psi[None, :])
        sm, sbm, sbbm = M.sum(1), M @ beta, M @ (beta * beta)
        d_alpha, d_theta = clamp_steps(y_i - sm, Y @ beta - sbm - lt * theta, -sm, -sbm, -sbbm - lt, np)
        alpha, theta = alpha - d_alpha, theta - d_theta
        del M
        standardise()
        centre()
        eta = np.outer(theta, beta) + alpha[:, None] + psi[None, :]
        ll = float((Y * eta).sum() - np.exp(eta).sum())
        del eta
        trace.append(ll)
        if np.isfinite(prev) and abs(ll - prev) / max(abs(prev), 1.0) < tol:
            break
        prev = ll
    if with_beta:
        return trace, theta, beta, time.perf_counter() - t0
    return trace, theta, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pages", type=int, default=2000, help="manual pages to use (0: all)")
    ap.add_argument("--iters", type=int, default=50)
    ap.add_argument("--workers", type=int, default=1, help="CPUs this process may use")
    args = ap.parse_args()
    pin(args.workers)

    import numpy as np

    sys.path.insert(0, HERE)
    import _corpus
    from _measure import peak_mb, reset_peak, rss_mb
    from _morvel import Wordfish

    docs = _corpus.man_page_docs(limit=args.pages or None)
    print(f"corpus: {len(docs)} pages (authors), {sum(map(len, docs))} tokens; {args.workers} CPU(s), "
          f"{args.iters} iterations")

    def timed_fit(iters):
        base = rss_mb()
        reset_peak()
        t0 = time.perf_counter()
        m = Wordfish(min_count=5).fit(docs, iters=iters, convergence_tol=0.0, progress=False)
        return m, time.perf_counter() - t0, peak_mb() - base

    _, t_start, _ = timed_fit(0)
    m, t_full, peak_morvel = timed_fit(args.iters)
    per_morvel = (t_full - t_start) / args.iters
    vocab = {w: i for i, w in enumerate(m.vocabulary)}
    n, V = len(docs), len(vocab)
    print(f"vocabulary: {V} words; author-word pairs {n * V}")

    base = rss_mb()
    reset_peak()
    Y = np.zeros((n, V))
    for i, d in enumerate(docs):
        ids = [vocab[w] for w in d if w in vocab]
        np.add.at(Y[i], ids, 1.0)
    nonzero = int((Y > 0).sum())
    trace, theta, t_loop = reference_fit(Y, args.iters)
    peak_ref = peak_mb() - base
    per_ref = t_loop / args.iters

    ours = [v for _, v in m.fit_history]
    rel = max(abs(a - b) / max(abs(b), 1.0) for a, b in zip(ours, trace))
    corr = abs(np.corrcoef(m.author_positions[:, 0], theta)[0, 1])
    print(f"non-zero counts: {nonzero}")
    print(f"{'':10} {'s/iter':>9} {'peak MB':>8} {'final ll':>18}")
    print(f"{'morvel':10} {per_morvel:9.4f} {peak_morvel:8.0f} {ours[-1]:18.6f}")
    print(f"{'numpy ref':10} {per_ref:9.4f} {peak_ref:8.0f} {trace[-1]:18.6f}")
    print(f"largest relative difference of the traces: {rel:.2e} ({'agree' if rel <= 1e-8 else 'DISAGREE'} "
          f"to 1e-8); |corr| of the positions {corr:.10f}")
    print(f"morvel iteration is {per_ref / per_morvel:.2f}x the speed of the NumPy reference")
    return 0 if rel <= 1e-8 else 1


if __name__ == "__main__":
    sys.exit(main())
