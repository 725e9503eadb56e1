"""Per-iteration steps of the ideal-point models against NumPy, SciPy and PyTorch.

The native program bench_idealpoint_steps (built by `make bench` into build-bench/) times the
steps on 1 and 4 workers and writes the data it used to bench/out/. This script runs it and
times the peers on the same arrays, on one thread:
  tbip    the likelihood term of one minibatch and its gradients with respect to the samples
          (K = 50, V = 10,000, B = 512): vectorised NumPy (float64, 32 batch positions at a time
          to bound memory) and PyTorch autograd (float64) when torch is installed.
  counts  the count representation's per-topic value and gradient over all topics (vectorised
          NumPy, dense expected counts prepared outside the timing) and every author's position
          step (SciPy minimize(method="L-BFGS-B"), 7 pairs, at most 30 iterations, tolerances
          1e-5), A = 500, V = 5,000, K = 20.

    python bench/bench_idealpoint_steps.py [--bin build-bench/bench_idealpoint_steps]
"""
import argparse
import json
import os
import subprocess
import sys
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
DEFAULT_BIN = os.path.join(os.path.dirname(HERE), "build-bench", "bench_idealpoint_steps")


def native(binary, mode):
    out = subprocess.run([binary, mode, OUT], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{binary} {mode} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def load(name, dtype):
    return np.fromfile(os.path.join(OUT, name), dtype=dtype)


def best_of(repeat, fn):
    """Least wall and least processor seconds of `repeat` calls (the second is steadier on a busy
    machine)."""
    wall = cpu = float("inf")
    for _ in range(repeat):
        t0, c0 = time.perf_counter(), time.process_time()
        fn()
        cpu = min(cpu, time.process_time() - c0)
        wall = min(wall, time.perf_counter() - t0)
    return wall, cpu


def tbip_data(k=50, v=10000):
    words = load("ideal_tbip_words.u32", np.uint32)
    offsets = load("ideal_tbip_offsets.u64", np.uint64)
    author = load("ideal_tbip_author.u64", np.uint64).astype(np.int64)
    batch = load("ideal_tbip_batch.u64", np.uint64).astype(np.int64)
    theta = load("ideal_tbip_theta.f64", np.float64).reshape(-1, k)
    beta = load("ideal_tbip_beta.f64", np.float64).reshape(k, v)
    eta = load("ideal_tbip_eta.f64", np.float64).reshape(k, v)
    x = load("ideal_tbip_x.f64", np.float64)
    counts = np.zeros((len(batch), v))
    for i, d in enumerate(batch):
        np.add.at(counts[i], words[offsets[d]:offsets[d + 1]].astype(np.int64), 1.0)
    return counts, author[batch], theta, beta, eta, x


def tbip_numpy(counts, authors, theta, beta, eta, x, block=32):
    gb = np.zeros_like(beta)
    ge = np.zeros_like(eta)
    gx = np.zeros_like(x)
    gt = np.empty_like(theta)
    ll = 0.0
    for s in range(0, len(authors), block):
        xb = x[authors[s:s + block]]
        th = theta[s:s + block]
        c = counts[s:s + block]
        prod = eta[None] * xb[:, None, None]
        e = np.exp(np.clip(prod, -8, 8))
        tbe = th[:, :, None] * beta[None] * e
        lam = 1e-7 + tbe.sum(1)
        ll += (c * np.log(lam) - lam).sum()
        q = (c / lam - 1.0)[:, None, :] * tbe
        gb += (q / beta[None]).sum(0)
        gt[s:s + block] = (q / th[:, :, None]).sum(2)
        q *= np.abs(prod) <= 8
        ge += (xb[:, None, None] * q).sum(0)
        np.add.at(gx, authors[s:s + block], (eta[None] * q).sum((1, 2)))
    return ll, gb, ge, gx, gt


def tbip_torch(counts, authors, theta, beta, eta, x):
    import torch

    torch.set_num_threads(1)
    c = torch.from_numpy(counts)
    a = torch.from_numpy(authors)
    th = torch.from_numpy(theta).requires_grad_()
    b = torch.from_numpy(beta).requires_grad_()
    et = torch.from_numpy(eta).requires_grad_()
    xs = torch.from_numpy(x).requires_grad_()

    def run():
        for t in (th, b, et, xs):
            t.grad = None
        ll = 0.0
        for s in range(0, len(authors), 32):
            xb = xs[a[s:s + 32]]
            e = torch.exp(torch.clamp(et[None] * xb[:, None, None], -8, 8))
            lam = 1e-7 + (th[s:s + 32, :, None] * b[None] * e).sum(1)
            part = (c[s:s + 32] * torch.log(lam) - lam).sum()
            part.backward()
            ll += part.item()
        return ll

    return run


def bench_tbip(binary):
    nat = native(binary, "tbip")
    data = tbip_data()
    ll = tbip_numpy(*data)[0]
    assert abs(ll - nat["loglik"]) <= 1e-8 * abs(ll), (ll, nat["loglik"])
    t_np = best_of(2, lambda: tbip_numpy(*data))
    try:
        t_torch = best_of(2, tbip_torch(*data))
    except ImportError:
        t_torch = (float("nan"), float("nan"))
    best_peer = min(t[1] for t in (t_np, t_torch) if t[1] == t[1])
    print("elbo_and_grads, K = 50, V = 10,000, B = 512 (wall s, processor s in brackets)")
    print(f"{'ours 1w':>16} {'ours 4w':>8} {'NumPy':>16} {'torch':>16} {'x best peer (cpu)':>18} "
          f"{'4w/1w':>6} {'peak MB':>8}")
    print(f"{nat['s_1w']:>7.3f} [{nat['cpu_1w']:>6.3f}] {nat['s_4w']:>8.3f} {t_np[0]:>7.3f} [{t_np[1]:>6.3f}] "
          f"{t_torch[0]:>7.3f} [{t_torch[1]:>6.3f}] {best_peer / nat['cpu_1w']:>18.2f} "
          f"{nat['s_1w'] / nat['s_4w']:>6.2f} {nat['peak_mb']:>8.1f}")


def counts_data(a=500, v=5000, k=20):
    theta = load("ideal_counts_theta.f64", np.float64)
    alpha = theta[:k * v].reshape(k, v)
    w = theta[k * v:].reshape(k, v)
    pos = load("ideal_counts_positions.f64", np.float64)
    totals = load("ideal_counts_totals.f64", np.float64).reshape(a, k)
    n = np.zeros((k, a, v))
    n[load("ideal_counts_k.u64", np.uint64).astype(np.int64), load("ideal_counts_a.u64", np.uint64).astype(np.int64),
      load("ideal_counts_v.u64", np.uint64).astype(np.int64)] = load("ideal_counts_n.f64", np.float64)
    return alpha, w, pos, totals, n


def topic_numpy(alpha, w, pos, totals, n):
    value = 0.0
    for k in range(alpha.shape[0]):
        eta = alpha[k][None] + pos[:, None] * w[k][None]
        m = eta.max(1, keepdims=True)
        lz = m[:, 0] + np.log(np.exp(eta - m).sum(1))
        value += (n[k] * eta).sum() - (totals[:, k] * lz).sum()
        h = n[k] - totals[:, k, None] * np.exp(eta - lz[:, None])
        h.sum(0)
        pos @ h
    return value


def positions_scipy(alpha, w, pos, totals, n):
    from scipy.optimize import minimize

    c = np.einsum("kav,kv->ak", n, w)
    out = np.empty_like(pos)
    for a in range(len(pos)):
        ca, na = c[a], totals[a]

        def f(x):
            psi = alpha + x[0] * w
            m = psi.max(1, keepdims=True)
            e = np.exp(psi - m)
            z = e.sum(1)
            lz = m[:, 0] + np.log(z)
            ew = (e * w).sum(1) / z
            value = x[0] * ca.sum() - (na * lz).sum() - 0.5 * x[0] ** 2
            grad = (ca - na * ew).sum() - x[0]
            return -value, np.array([-grad])

        out[a] = minimize(f, pos[a:a + 1], jac=True, method="L-BFGS-B",
                          options={"maxcor": 7, "maxiter": 30, "gtol": 1e-5, "ftol": 1e-5}).x[0]
    return out


def bench_counts(binary):
    nat = native(binary, "counts")
    data = counts_data()
    value = topic_numpy(*data)
    assert abs(value - nat["value"]) <= 1e-9 * abs(value), (value, nat["value"])
    t_topic = best_of(2, lambda: topic_numpy(*data))
    moved = []
    t_pos = best_of(1, lambda: moved.append(positions_scipy(*data)))
    moved = moved[0]
    print("count representation, A = 500, V = 5,000, K = 20, one dimension (wall s, processor s in brackets)")
    print(f"{'step':>10} {'ours 1w':>16} {'ours 4w':>8} {'peer':>16} {'x peer (cpu)':>12} {'4w/1w':>6}")
    for name, key, peer in (("topics", "topic", t_topic), ("positions", "position", t_pos)):
        print(f"{name:>10} {nat[key + '_s_1w']:>7.3f} [{nat[key + '_cpu_1w']:>6.3f}] {nat[key + '_s_4w']:>8.3f} "
              f"{peer[0]:>7.3f} [{peer[1]:>6.3f}] {peer[1] / nat[key + '_cpu_1w']:>12.2f} "
              f"{nat[key + '_s_1w'] / nat[key + '_s_4w']:>6.2f}")
    print(f"  position sums: ours {nat['position_sum']:.6f}, SciPy {moved.sum():.6f}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.environ.get("MORVEL_BENCH_IDEALPOINT", DEFAULT_BIN))
    args = p.parse_args()
    if not os.path.exists(args.bin):
        print(f"{args.bin} not built (make bench builds it); skipped")
        return
    os.makedirs(OUT, exist_ok=True)
    bench_tbip(args.bin)
    bench_counts(args.bin)


if __name__ == "__main__":
    main()
