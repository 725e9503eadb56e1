"""Kernels of the logistic-normal engine against SciPy and scikit-learn.

The native program bench_ctm_kernels (built by `make bench` into build-bench/) draws a corpus
from the model (D = 20,000, V = 10,000, 200 tokens a document), times the engine's kernels in one
process per mode, and writes the data it used to bench/out/. This script runs it and times the
peers on the same data:
  E-step      per-document minimisation of the same objective (value and gradient in NumPy) by
              SciPy minimize(method="L-BFGS-B") from eta = 0, with 7 correction pairs, at most 40
              iterations and tolerances 1e-5, on the first 300 documents; against the engine's
              minimisation alone and its whole E-step (minimisation and Laplace step), on 1 and 4
              workers. K = 20, 50, 100. Also one EM iteration of fit_ctm and the peak memory.
  enet        fit_gamma_enet (D = 20,000, P = 20, K-1 = 49 responses; 1 and 4 workers, the
              responses being independent) against scikit-learn enet_path on the same
              standardised design with the same 50 penalties per response.
  content     one optimize_content (K = 50, G = 4, V = 10,000) with each prior (no peer).

    python bench/bench_ctm_kernels.py [--bin build-bench/bench_ctm_kernels] [--k 20 50 100]
"""
import argparse
import json
import os
import subprocess
import sys
import time

# The per-document peer works on small arrays: one thread each, as the engine's single worker.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
DEFAULT_BIN = os.path.join(os.path.dirname(HERE), "build-bench", "bench_ctm_kernels")


def native(binary, *args):
    out = subprocess.run([binary, *map(str, args)], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{binary} {' '.join(map(str, args))} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def scipy_docs_per_s(prefix, k):
    from scipy.optimize import minimize

    with open(prefix + "_docs.json") as f:
        docs = json.load(f)
    beta = np.fromfile(prefix + "_beta.f64").reshape(k, -1)
    sigma_inv = np.fromfile(prefix + "_sigma_inv.f64").reshape(k - 1, k - 1)
    mu = np.zeros(k - 1)

    def solve(ids, counts):
        b = beta[:, ids]
        c = np.asarray(counts, dtype=float)
        n = c.sum()

        def f(eta):
            e = np.exp(np.append(eta, 0.0))
            z = e.sum()
            s = e @ b
            d = eta - mu
            v = sigma_inv @ d
            value = 0.5 * d @ v - (c @ np.log(s) - n * np.log(z))
            acc = b[:-1] @ (c / s)
            return value, v - (e[:-1] * acc - n * e[:-1] / z)

        return minimize(f, np.zeros(k - 1), jac=True, method="L-BFGS-B",
                        options={"maxcor": 7, "maxiter": 40, "gtol": 1e-5, "ftol": 1e-5}).x

    t0 = time.perf_counter()
    for ids, counts in docs:
        solve(ids, counts)
    return len(docs) / (time.perf_counter() - t0)


def bench_estep(binary, ks):
    print(f"{'K':>4} {'engine 1w':>10} {'engine 4w':>10} {'min 1w':>9} {'SciPy':>7} {'x SciPy':>8} "
          f"{'x SciPy(min)':>12} {'4w/1w':>6} {'EM 1w s':>8} {'EM 4w s':>8} {'peak MB':>8}")
    for k in ks:
        r = native(binary, "estep", k, OUT)
        peer = scipy_docs_per_s(r["prefix"], k)
        print(f"{k:>4} {r['estep_docs_per_s_1']:10.0f} {r['estep_docs_per_s_4']:10.0f} "
              f"{r['minimise_docs_per_s_1']:9.0f} {peer:7.0f} {r['estep_docs_per_s_1'] / peer:8.1f} "
              f"{r['minimise_docs_per_s_1'] / peer:12.1f} {r['estep_docs_per_s_4'] / r['estep_docs_per_s_1']:6.2f} "
              f"{r['em_iteration_s_1']:8.2f} {r['em_iteration_s_4']:8.2f} {r['peak_rss_mb']:8.0f}")
    print("(documents per second; engine = minimisation and Laplace step, min = minimisation alone; "
          "x SciPy compares one worker with SciPy)")


def bench_enet(binary):
    from sklearn.linear_model import enet_path

    r = native(binary, "enet", OUT)
    d, p, n = r["rows"], r["P"], r["columns"]
    x = np.fromfile(os.path.join(OUT, "enet_x.f64")).reshape(d, p)
    eta = np.fromfile(os.path.join(OUT, "enet_eta.f64")).reshape(d, n)
    t0 = time.perf_counter()
    m = x[:, 1:].mean(axis=0)
    s = x[:, 1:].std(axis=0)
    s[s <= 1e-6] = 1.0
    z = (x[:, 1:] - m) / s
    for j in range(n):
        y = eta[:, j] - eta[:, j].mean()
        lam_max = np.abs(z.T @ y).max() / d
        alphas = np.exp(np.linspace(np.log(lam_max), np.log(1e-4 * lam_max), 50))
        _, coefs, _ = enet_path(z, y, l1_ratio=1.0, alphas=alphas)
        rss = ((y[:, None] - z @ coefs) ** 2).sum(axis=0)
        df = (np.abs(coefs) > 1e-10).sum(axis=0)
        coefs[:, np.argmin(2 * df + d * np.log(rss / d))]
    peer = time.perf_counter() - t0
    one, four = r["fit_gamma_enet_s_1"], r["fit_gamma_enet_s_4"]
    print(f"fit_gamma_enet ({d} rows, P = {p}, {n} responses, 50 penalties): {one:.3f} s on 1 worker, "
          f"{four:.3f} s on 4; scikit-learn enet_path (one thread): {peer:.3f} s; "
          f"ratio {peer / one:.2f}x (1 worker), {peer / four:.2f}x (4 workers)")


def bench_content(binary):
    r = native(binary, "content")
    print(f"optimize_content (K = {r['K']}, G = {r['G']}, V = {r['V']}): L2 prior {r['optimize_content_l2_s']:.2f} s, "
          f"L1 prior {r['optimize_content_l1_s']:.2f} s, peak {r['peak_rss_mb']} MB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("MORVEL_BENCH_CTM", DEFAULT_BIN))
    ap.add_argument("--k", type=int, nargs="+", default=[20, 50, 100])
    ap.add_argument("--skip", nargs="*", default=[], choices=["estep", "enet", "content"])
    args = ap.parse_args()
    if not os.path.exists(args.bin):
        sys.exit(f"{args.bin} not found; build it with `make bench` (or cmake -DMORVEL_BUILD_BENCH=ON)")
    os.makedirs(OUT, exist_ok=True)
    if "estep" not in args.skip:
        bench_estep(args.bin, args.k)
    if "enet" not in args.skip:
        bench_enet(args.bin)
    if "content" not in args.skip:
        bench_content(args.bin)


if __name__ == "__main__":
    main()
