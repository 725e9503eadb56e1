"""TBIP speed against the same model and stochastic variational step written in PyTorch.

The peer is written here: float64, the same variational family and objective (log-normal theta and
beta, normal eta and x, scales softplus(rho) + 1e-4, the same clamps), the Poisson likelihood dense
over the vocabulary, one reparameterised sample per step, the same minibatch size, Adam with the
same moments and the same rate schedule (1, 0.5, 0.25 at a half and four fifths of the steps), the
document rows updated sparsely (SparseAdam). It runs in the same process as the morvel fit, each
configuration in a child pinned to 1 or to 4 CPUs (`torch.set_num_threads` to match).

Data:
  man       the manual pages, the manual section as the author, min_count 5
  planted   counts drawn from the TBIP model itself, 100 authors

  s/step    seconds per step: (fit with N steps - fit with 0) / N for morvel, the loop for torch
  peak MB   growth of the peak resident size over the size before that fit
  elbo      the mean ELBO estimate of the last 20 steps (single-sample estimates are noisy)

Targets: morvel at least as fast per step as torch on one thread; at least 3x faster on 4 workers
than on 1.

    python bench/bench_tbip.py [--steps 300] [--topics 20] [--batch 512] [--data man,planted]
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def pin(workers):
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:workers])
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(workers)


def planted(authors=100, docs_per=20, topics=20, per=100, length=150, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, authors)
    V = topics * per
    beta = np.full((topics, V), 0.01)
    eta = np.zeros((topics, V))
    for k in range(topics):
        beta[k, k * per:(k + 1) * per] = 1.0
        eta[k, k * per:k * per + per // 2] = -1.0
        eta[k, k * per + per // 2:(k + 1) * per] = 1.0
    docs, group = [], []
    for a in range(authors):
        for _ in range(docs_per):
            theta = rng.gamma(0.3, 1.0, size=topics)
            rate = theta @ (beta * np.exp(eta * x[a]))
            counts = rng.poisson(rate * length / rate.sum())
            docs.append([f"w{v}" for v in range(V) for _ in range(counts[v])])
            group.append(f"a{a:03d}")
    return docs, group


def load(data):
    if data == "planted":
        return planted()
    from _corpus import man_page_docs

    docs, sections = man_page_docs(with_sections=True)
    return docs, [str(s) for s in sections]


def torch_fit(ids, author, A, K, V, steps, batch, lr, a_g=0.3, b_g=0.3, seed=0):
    """The SVI loop in torch; returns (seconds per step, ELBO trace)."""
    import math

    import numpy as np
    import torch

    torch.manual_seed(seed)
    f64 = torch.float64
    D = len(ids)
    B = max(1, min(batch, D))
    # Count rows in CSR form, made dense for the batch documents of every step.
    indptr, indices, values = [0], [], []
    for doc in ids:
        u, c = np.unique(np.asarray(doc, dtype=np.int64), return_counts=True)
        indices.extend(u)
        values.extend(c)
        indptr.append(len(indices))
    indices, values = np.asarray(indices, dtype=np.int64), np.asarray(values, dtype=np.float64)
    author_t = torch.tensor(author, dtype=torch.long)
    n_v = torch.from_numpy(np.bincount(indices, weights=values, minlength=V).astype(np.float64))
    N = max(float(n_v.sum()), 1.0)
    dense_rows = np.zeros((B, V))

    mu_theta = torch.full((D, K), -2.0, dtype=f64, requires_grad=True)
    rho_theta = torch.full((D, K), -4.0, dtype=f64, requires_grad=True)
    mu_beta = torch.log(n_v / N + 1e-4).repeat(K, 1).requires_grad_()
    rho_beta = torch.full((K, V), -4.0, dtype=f64, requires_grad=True)
    mu_eta = (0.01 * torch.randn(K, V, dtype=f64)).requires_grad_()
    rho_eta = torch.full((K, V), -4.0, dtype=f64, requires_grad=True)
    mu_x = (0.1 * torch.randn(A, dtype=f64)).requires_grad_()
    rho_x = torch.full((A,), -2.0, dtype=f64, requires_grad=True)
    dense = torch.optim.Adam([mu_beta, rho_beta, mu_eta, rho_eta, mu_x, rho_x], lr=lr, betas=(0.9, 0.999), eps=1e-8)
    sparse = torch.optim.SparseAdam([mu_theta, rho_theta], lr=lr, betas=(0.9, 0.999), eps=1e-8)
    omega = D / B
    half_ln_2pi = 0.5 * math.log(2 * math.pi)
    lgam_a = math.lgamma(a_g)

    def scale(r):
        return torch.nn.functional.softplus(r) + 1e-4

    def gamma_lp(y):
        return (a_g - 1) * torch.log(torch.clamp(y, min=1e-300)) - b_g * y + a_g * math.log(b_g) - lgam_a

    def lognormal_lq(y, sigma, eps):
        return -torch.log(torch.clamp(y, min=1e-300)) - torch.log(sigma) - half_ln_2pi - 0.5 * eps * eps

    def normal_kl(mu, sigma):
        return (0.5 * (mu * mu + sigma * sigma - 1.0) - torch.log(sigma)).sum()

    trace = []
    t0 = time.perf_counter()
    for s in range(steps):
        factor = 1.0 if s < steps // 2 else 0.5 if s < 4 * steps // 5 else 0.25
        for opt in (dense, sparse):
            for g in opt.param_groups:
                g["lr"] = lr * factor
        docs = torch.randint(0, D, (B,))
        mt = torch.nn.functional.embedding(docs, mu_theta, sparse=True)
        rt = torch.nn.functional.embedding(docs, rho_theta, sparse=True)
        e_t = torch.randn(B, K, dtype=f64)
        st = scale(rt)
        theta = torch.exp(torch.clamp(mt + st * e_t, -10, 6))
        sb = scale(rho_beta)
        e_b = torch.randn(K, V, dtype=f64)
        beta = torch.exp(torch.clamp(mu_beta + sb * e_b, -12, 6))
        eta = mu_eta + scale(rho_eta) * torch.randn(K, V, dtype=f64)
        x = mu_x + scale(rho_x) * torch.randn(A, dtype=f64)

        # The likelihood in chunks of 32 documents (a B x K x V tensor would not fit), its sample
        # gradients accumulated on detached samples and then carried back through the samples.
        ths, bes, ets, xs = (v.detach().requires_grad_() for v in (theta, beta, eta, x))
        ll = 0.0
        dense_rows[:] = 0.0
        for i, d in enumerate(docs.tolist()):
            lo, hi = indptr[d], indptr[d + 1]
            dense_rows[i, indices[lo:hi]] = values[lo:hi]
        c = torch.from_numpy(dense_rows)
        batch_authors = author_t[docs]
        for lo in range(0, B, 32):
            hi = min(B, lo + 32)
            e = torch.exp(torch.clamp(ets[None] * xs[batch_authors[lo:hi]][:, None, None], -8, 8))
            lam = 1e-7 + torch.bmm(ths[lo:hi, None, :], bes[None] * e).squeeze(1)  # faster than einsum
            part = (c[lo:hi] * torch.log(lam) - lam).sum()
            part.backward()
            ll += float(part.detach())
        elbo_rest = (omega * (gamma_lp(theta) - lognormal_lq(theta, st, e_t)).sum()
                     + (gamma_lp(beta) - lognormal_lq(beta, sb, e_b)).sum()
                     - normal_kl(mu_eta, scale(rho_eta)) - normal_kl(mu_x, scale(rho_x)))
        loss = -elbo_rest
        torch.autograd.backward([loss, theta, beta, eta, x],
                                [None, -omega * ths.grad, -omega * bes.grad, -omega * ets.grad, -omega * xs.grad])
        dense.step()
        sparse.step()
        dense.zero_grad(set_to_none=True)
        sparse.zero_grad(set_to_none=True)
        trace.append(omega * ll + float(elbo_rest))
    return (time.perf_counter() - t0) / steps, trace


def child(data, workers, steps, K, batch, lr):
    pin(workers)
    import numpy as np
    import torch

    from _measure import peak_mb, reset_peak, rss_mb
    from _morvel import TBIP

    torch.set_num_threads(workers)
    docs, group = load(data)
    out = {"docs": len(docs)}

    base = rss_mb()
    reset_peak()
    t0 = time.perf_counter()
    TBIP(K, min_count=5, seed=1).fit(docs, group=group, iters=0, batch_size=batch, progress=False)
    prep = time.perf_counter() - t0
    t0 = time.perf_counter()
    m = TBIP(K, min_count=5, seed=1).fit(docs, group=group, iters=steps, batch_size=batch, learning_rate=lr,
                                         progress=False)
    out["morvel"] = {"per": (time.perf_counter() - t0 - prep) / steps, "peak_mb": peak_mb() - base,
                     "elbo": float(np.mean([v for _, v in m.fit_history[-20:]]))}
    vocab = {w: i for i, w in enumerate(m.vocabulary)}
    ids = [[vocab[w] for w in d if w in vocab] for d in docs]
    names = sorted(set(group))
    author = [names.index(g) for g in group]
    out.update(V=len(vocab), A=len(names), tokens=sum(map(len, ids)))
    del m

    base = rss_mb()
    reset_peak()
    per, trace = torch_fit(ids, author, len(names), K, len(vocab), steps, batch, lr)
    out["torch"] = {"per": per, "peak_mb": peak_mb() - base, "elbo": float(np.mean(trace[-20:]))}
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=300)
    ap.add_argument("--topics", type=int, default=20)
    ap.add_argument("--batch", type=int, default=512)
    ap.add_argument("--lr", type=float, default=0.05)
    ap.add_argument("--data", default="man,planted")
    ap.add_argument("--workers", default="1,4")
    ap.add_argument("--child", nargs=2, metavar=("DATA", "WORKERS"))
    a = ap.parse_args()
    if a.child:
        child(a.child[0], int(a.child[1]), a.steps, a.topics, a.batch, a.lr)
        return
    if subprocess.run([sys.executable, "-c", "import torch"], capture_output=True).returncode != 0:
        sys.exit("bench_tbip needs torch (pip install torch, the CPU build)")
    for data in a.data.split(","):
        per1 = None
        for w in map(int, a.workers.split(",")):
            r = subprocess.run([sys.executable, __file__, "--child", data, str(w), "--steps", str(a.steps),
                                "--topics", str(a.topics), "--batch", str(a.batch), "--lr", str(a.lr)],
                               capture_output=True, text=True)
            if r.returncode != 0:
                print(f"{data} {w}: failed: {r.stderr.strip().splitlines()[-1:]}")
                continue
            o = json.loads(r.stdout.strip().splitlines()[-1])
            if per1 is None:
                print(f"{data}: {o['docs']} documents, {o['A']} authors, V = {o['V']}, {o['tokens']} tokens, "
                      f"K = {a.topics}, B = {a.batch}, {a.steps} steps")
                print(f"{'library':8} {'workers':>7} {'s/step':>8} {'peak MB':>8} {'elbo':>14}")
                per1 = o["morvel"]["per"]
            for lib in ("morvel", "torch"):
                v = o[lib]
                print(f"{lib:8} {w:>7} {v['per']:8.4f} {v['peak_mb']:8.0f} {v['elbo']:14.6g}")
            print(f"  ratio torch/morvel per step: {o['torch']['per'] / o['morvel']['per']:.2f}x"
                  f"   morvel 1 worker / {w}: {per1 / o['morvel']['per']:.2f}x")


if __name__ == "__main__":
    main()
