"""Wordshoal speed on planted debates drawn from the model.

No Python package does this job, so the reference is both stages written here in NumPy: stage 1 is
the vectorised Wordfish of bench_wordfish.py run on every debate's dense document-by-word matrix over
the debate's own words (penalties 1/9 and 1, at most 1000 iterations, the relative-change test, the
default orientation); stage 2 is the same coordinate ascent with bincount sums. Both run in this one
process, pinned to `--workers` CPUs (one BLAS thread), on the counts and vocabulary of the morvel fit.

Planted data: speakers at normal positions; every debate draws its own word discriminations and a
loading, picks 15 to 30 speakers, and each speech of 200 to 600 tokens is multinomial with rates
exp(psi + beta_d * position) over a Zipf-shaped vocabulary of V words.

  stage 1 s   morvel: the fit with iters=0 (preparation, stage 1 and the start); reference: stage 1
  stage 2 s   morvel: full fit less the iters=0 fit; reference: the sweeps
  peak MB     growth of the peak resident size over the size before that fit
  CPU s       process CPU time of the full fit, all threads (on a loaded machine the fairer ratio)
  agreement   largest |difference| of the speaker positions and of the log-posterior traces

    python bench/bench_wordshoal.py [--speakers 300] [--debates 200] [--vocab 5000] [--workers 1] [--repeat 1]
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


def planted(np, speakers, debates, V, seed=1):
    rng = np.random.default_rng(seed)
    theta = rng.normal(size=speakers)
    psi = -np.log(np.arange(1, V + 1))  # Zipf-shaped base rates
    docs, who, where = [], [], []
    words = np.array([f"w{w}" for w in range(V)], dtype=object)
    for d in range(debates):
        beta = 0.5 * rng.normal(size=V)
        load = rng.choice([-1.0, 1.0]) * (0.7 + 0.3 * rng.random())
        for s in rng.choice(speakers, size=rng.integers(15, 31), replace=False):
            pos = load * theta[s] + 0.3 * rng.normal()
            rate = np.exp(psi + beta * pos)
            counts = rng.multinomial(int(rng.integers(200, 601)), rate / rate.sum())
            docs.append(list(np.repeat(words, counts)))
            who.append(f"s{s:03d}")
            where.append(f"d{d:03d}")
    return docs, who, where, theta


def reference(np, docs, who, where, vocab, iters, tol, priors):
    """Both stages; returns (theta, trace, stage-1 seconds, stage-2 seconds, CPU seconds)."""
    sys.path.insert(0, HERE)
    from bench_wordfish import reference_fit
    from math import lgamma

    ids = {w: i for i, w in enumerate(vocab)}
    speakers, domains = sorted(set(who)), sorted(set(where))
    spk = np.array([speakers.index(s) for s in who])
    dom = np.array([domains.index(d) for d in where])
    t, u, D = len(speakers), len(domains), len(docs)
    t0, c0 = time.perf_counter(), time.process_time()
    x = np.zeros(D)
    for d in range(u):
        rows = np.flatnonzero(dom == d)
        doc_ids = [np.array([ids[w] for w in docs[j] if w in ids], dtype=np.int64) for j in rows]
        local = np.unique(np.concatenate(doc_ids))
        if len(rows) < 2 or len(local) < 2:
            continue
        Y = np.zeros((len(rows), len(local)))
        for k, w in enumerate(doc_ids):
            np.add.at(Y[k], np.searchsorted(local, w), 1.0)
        _, th, _, _ = reference_fit(Y, 1000, 3.0, 1.0, tol=tol, with_beta=True)
        if th[0] > th[1]:
            th = -th
        x[rows] = np.where(np.isfinite(th), th, 0.0)
    t1 = time.perf_counter()

    sd_t, sd_b, sd_a, a = priors
    lt, lb, la = 1 / sd_t**2, 1 / sd_b**2, 1 / sd_a**2
    alpha, beta = np.zeros(u), np.zeros(u)
    theta = -2.0 + 4.0 * np.arange(t) / (t - 1)
    tau = np.ones(t)
    n_s = np.bincount(spk, minlength=t)

    def ln_n(v, m, sd):
        return -0.5 * ((v - m) / sd) ** 2 - 0.9189385332046727 - np.log(sd)

    def lp():
        g = a * np.log(a) - lgamma(a) + (a - 1) * np.log(tau) - a * tau
        return float(ln_n(alpha, 0, sd_a).sum() + ln_n(beta, 0, sd_b).sum() + ln_n(theta, 0, sd_t).sum() + g.sum()
                     + ln_n(x, alpha[dom] + beta[dom] * theta[spk], tau[spk] ** -0.5).sum())

    prev = lp()
    trace = [prev]
    for _ in range(iters):
        w, th = tau[spk], theta[spk]
        A = la + np.bincount(dom, w, u)
        St, Sx = np.bincount(dom, w * th, u), np.bincount(dom, w * x, u)
        Stx, Stt = np.bincount(dom, w * th * x, u), lb + np.bincount(dom, w * th * th, u)
        det = Stt * A - St * St
        ok = np.abs(det) > 1e-12
        safe = np.where(ok, det, 1.0)
        alpha = np.where(ok, (Sx * Stt - St * Stx) / safe, alpha)
        beta = np.where(ok, (A * Stx - Sx * St) / safe, beta)
        r = x - alpha[dom]
        B = np.bincount(spk, beta[dom] ** 2, t)
        S, Q = np.bincount(spk, beta[dom] * r, t), np.bincount(spk, r * r, t)
        b = lt + B
        theta = S / b
        tau = (a + n_s / 2) / (a + 0.5 * (Q - lt * (theta * B / b) ** 2))
        now = lp()
        trace.append(now)
        if now - prev <= abs(tol) or np.isnan(now - prev):
            break
        prev = now
    if theta[0] > theta[1]:
        theta = -theta
    return theta, trace, t1 - t0, time.perf_counter() - t1, time.process_time() - c0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--speakers", type=int, default=300)
    ap.add_argument("--debates", type=int, default=200)
    ap.add_argument("--vocab", type=int, default=5000)
    ap.add_argument("--workers", type=int, default=1, help="CPUs this process may use")
    ap.add_argument("--no-reference", action="store_true", help="time morvel only")
    ap.add_argument("--repeat", type=int, default=1, help="best of this many fits for each timed span")
    args = ap.parse_args()
    pin(args.workers)

    import numpy as np

    sys.path.insert(0, HERE)
    from _measure import peak_mb, reset_peak, rss_mb
    from _morvel import Wordshoal

    docs, who, where, _ = planted(np, args.speakers, args.debates, args.vocab)
    print(f"planted: {len(docs)} speeches, {sum(map(len, docs))} tokens, {args.speakers} speakers, "
          f"{args.debates} debates; {args.workers} CPU(s)")

    def timed_fit(iters):
        base = rss_mb()
        reset_peak()
        t0, c0 = time.perf_counter(), time.process_time()
        m = Wordshoal().fit(docs, speakers=who, domains=where, iters=iters)
        return m, time.perf_counter() - t0, time.process_time() - c0, peak_mb() - base

    # Best of --repeat for each span: one run on a shared machine can lose its processors.
    _, t_stage1, c_stage1, _ = min((timed_fit(0) for _ in range(args.repeat)), key=lambda r: r[1])
    m, t_full, c_full, peak_morvel = min((timed_fit(100) for _ in range(args.repeat)), key=lambda r: r[1])
    print(f"{'':10} {'stage 1 s':>10} {'stage 2 s':>10} {'peak MB':>8} {'sweeps':>7} {'CPU s':>7}")
    print(f"{'morvel':10} {t_stage1:10.3f} {t_full - t_stage1:10.3f} {peak_morvel:8.0f} {m.iters_run:7d} "
          f"{c_full:7.3f}")
    if args.no_reference:
        return 0
    s = m.settings
    base = rss_mb()
    reset_peak()
    theta, trace, r1, r2, c_ref = reference(np, docs, who, where, m.vocabulary, 100, s["convergence_tol"],
                                     (s["theta_prior_sd"], s["loading_prior_sd"], s["intercept_prior_sd"],
                                      s["tau_prior"]))
    peak_ref = peak_mb() - base
    print(f"{'numpy ref':10} {r1:10.3f} {r2:10.3f} {peak_ref:8.0f} {len(trace) - 1:7d} {c_ref:7.3f}")
    ours = [v for _, v in m.fit_history]
    dpos = float(np.max(np.abs(m.author_positions[:, 0] - theta)))
    dtrace = max(abs(a - b) for a, b in zip(ours, trace)) if len(ours) == len(trace) else float("inf")
    print(f"agreement: max |theta difference| {dpos:.2e}, max |trace difference| {dtrace:.2e}, "
          f"sweeps {len(ours) - 1} vs {len(trace) - 1}")
    print(f"morvel is {(r1 + r2) / t_full:.2f}x the speed of the NumPy reference (whole fit; "
          f"{c_ref / c_full:.2f}x in CPU time)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
