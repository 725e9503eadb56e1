"""The ideal-point fit cores against their peers.

The native program bench_idealpoint_fit (built by `make bench` into build-bench/) times the cores
on 1 and 4 workers and writes its data to bench/out/. This script runs it and times, on one
thread and the same arrays:
  em        IdealPointTM seconds per EM iteration in both representations, on planted author data
            and on the manual pages (the manual section as the author), and its E-step against one
            E-step of the logistic-normal engine over the same documents (target: per-document
            cost within 1.5x).
  sentence  IdealPointSentenceTM seconds per MAP-EM iteration against scikit-learn
            GaussianMixture(covariance_type="spherical") per EM iteration (target: no slower), in
            the core and through the Python class at 1 and 4 workers (target: 3x scaling).
  tbip      TBIP seconds per SVI step (K = 25, V = 5,000, B = 512) against a vectorised NumPy step
            of the same model (target: 3x faster on one worker, 3x scaling at 4 workers).

    python bench/bench_idealpoint.py [--bin build-bench/bench_idealpoint_fit]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
DEFAULT_BIN = os.path.join(os.path.dirname(HERE), "build-bench", "bench_idealpoint_fit")
sys.path.insert(0, HERE)


def native(binary, mode, directory):
    out = subprocess.run([binary, mode, directory], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{binary} {mode} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def write_man_corpus(directory):
    from _corpus import man_page_docs

    docs, sections = man_page_docs(with_sections=True)
    vocab = {}
    words, offsets = [], [0]
    for d in docs:
        words.extend(vocab.setdefault(w, len(vocab)) for w in d)
        offsets.append(len(words))
    authors = sorted(set(sections))
    np.asarray(words, np.uint32).tofile(os.path.join(directory, "ideal_em_words.u32"))
    np.asarray(offsets, np.uint64).tofile(os.path.join(directory, "ideal_em_offsets.u64"))
    np.asarray([authors.index(s) for s in sections], np.uint64).tofile(os.path.join(directory, "ideal_em_author.u64"))


def sklearn_gmm(k=20, e=384):
    try:
        from sklearn.mixture import GaussianMixture
    except ImportError:
        return None
    x = np.fromfile(os.path.join(OUT, "ideal_sentence_embeddings.f64")).reshape(-1, e)

    def fit(iters):
        t0 = time.perf_counter()
        GaussianMixture(k, covariance_type="spherical", max_iter=iters, tol=0.0, random_state=0).fit(x)
        return time.perf_counter() - t0

    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return max(fit(6) - fit(1), 0.0) / 5


CLASS_SENTENCE = """
import os, sys, time
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])  # the pool follows the CPUs
import numpy as np, _morvel
_morvel.set_experimental(True)
x = np.fromfile(sys.argv[2]).reshape(-1, 384)
group = [f"a{i % 200:03d}" for i in range(len(x))]
def fit(iters):
    t0 = time.perf_counter()
    _morvel.IdealPointSentenceTM(20, convergence_tol=0.0).fit(x, group=group, iters=iters)
    return time.perf_counter() - t0
fit(1)
print(max(fit(6) - fit(1), 0.0) / 5)
"""


def class_sentence(workers):
    """IdealPointSentenceTM.fit seconds per iteration through the Python class, on the native
    program's embeddings, in a process pinned to `workers` CPUs."""
    out = subprocess.run([sys.executable, "-c", CLASS_SENTENCE, str(workers),
                          os.path.join(OUT, "ideal_sentence_embeddings.f64")], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return round(float(out.stdout.strip().splitlines()[-1]), 4)


def numpy_tbip_step(k=25, v=5000, b=512, a_=0.3, b_=0.3, lr=0.05):
    """One vectorised step of the same model: samples, dense likelihood and gradients, Adam."""
    words = np.fromfile(os.path.join(OUT, "ideal_tbip_fit_words.u32"), np.uint32)
    offsets = np.fromfile(os.path.join(OUT, "ideal_tbip_fit_offsets.u64"), np.uint64).astype(np.int64)
    author = np.fromfile(os.path.join(OUT, "ideal_tbip_fit_author.u64"), np.uint64).astype(np.int64)
    d, s = len(offsets) - 1, int(author.max()) + 1
    rng = np.random.default_rng(0)
    counts_all = np.bincount(words, minlength=v).astype(float)
    p = {
        "mu_theta": np.full((d, k), -2.0), "rho_theta": np.full((d, k), -4.0),
        "mu_beta": np.tile(np.log(counts_all / counts_all.sum() + 1e-4), (k, 1)), "rho_beta": np.full((k, v), -4.0),
        "mu_eta": 0.01 * rng.standard_normal((k, v)), "rho_eta": np.full((k, v), -4.0),
        "mu_x": 0.1 * rng.standard_normal(s), "rho_x": np.full(s, -2.0),
    }
    adam = {n: [np.zeros_like(x), np.zeros_like(x)] for n, x in p.items()}
    sp = lambda r: np.logaddexp(0, r) + 1e-4  # noqa: E731
    sig = lambda r: 1 / (1 + np.exp(-r))  # noqa: E731

    def step(t):
        docs = rng.integers(0, d, b)
        c = np.zeros((b, v))
        for i, doc in enumerate(docs):
            np.add.at(c[i], words[offsets[doc]:offsets[doc + 1]], 1.0)
        e_t, e_b, e_e, e_x = (rng.standard_normal(sh) for sh in ((b, k), (k, v), (k, v), s))
        u_t = p["mu_theta"][docs] + sp(p["rho_theta"][docs]) * e_t
        th = np.exp(np.clip(u_t, -10, 6))
        u_b = p["mu_beta"] + sp(p["rho_beta"]) * e_b
        be = np.exp(np.clip(u_b, -12, 6))
        eta = p["mu_eta"] + sp(p["rho_eta"]) * e_e
        x = p["mu_x"] + sp(p["rho_x"]) * e_x
        ex = eta[None] * x[author[docs]][:, None, None]
        tilt = np.exp(np.clip(ex, -8, 8))
        rate_k = th[:, :, None] * be[None] * tilt
        lam = 1e-7 + rate_k.sum(1)
        ll = (c * np.log(lam) - lam).sum()
        q = (c / lam - 1)[:, None, :] * rate_k
        keep = np.abs(ex) <= 8
        g_b = (q / be[None]).sum(0)
        g_t = q.sum(2) / th
        g_e = (np.where(keep, q, 0) * x[author[docs]][:, None, None]).sum(0)
        g_x = np.bincount(author[docs], (np.where(keep, q, 0) * eta[None]).sum((1, 2)), minlength=s)
        grads = {"mu_beta": be * g_b + a_ - b_ * be, "rho_beta": be * e_b * sig(p["rho_beta"]) * g_b,
                 "mu_eta": g_e - p["mu_eta"], "rho_eta": e_e * sig(p["rho_eta"]) * g_e,
                 "mu_x": g_x - p["mu_x"], "rho_x": e_x * sig(p["rho_x"]) * g_x}
        for n, g in grads.items():
            m, vv = adam[n]
            m[:] = 0.9 * m + 0.1 * g
            vv[:] = 0.999 * vv + 0.001 * g * g
            p[n] += m / (1 - 0.9 ** t) * lr / (np.sqrt(vv / (1 - 0.999 ** t)) + 1e-8)
        rows = np.unique(docs)
        for n, g in (("mu_theta", th * g_t), ("rho_theta", th * e_t * sig(p["rho_theta"][docs]) * g_t)):
            acc = np.zeros((d, k))
            np.add.at(acc, docs, g)
            m, vv = adam[n]
            m[rows] = 0.9 * m[rows] + 0.1 * acc[rows]
            vv[rows] = 0.999 * vv[rows] + 0.001 * acc[rows] ** 2
            p[n][rows] += m[rows] / (1 - 0.9 ** t) * lr / (np.sqrt(vv[rows] / (1 - 0.999 ** t)) + 1e-8)
        return ll

    step(1)
    best = float("inf")
    for t in range(2, 5):
        t0 = time.perf_counter()
        step(t)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("MORVEL_BENCH_IDEALPOINT", DEFAULT_BIN))
    args = ap.parse_args()
    if not os.path.exists(args.bin):
        sys.exit(f"{args.bin} not found; run `make bench` first")
    os.makedirs(OUT, exist_ok=True)

    with tempfile.TemporaryDirectory() as planted_dir:
        planted = native(args.bin, "em", planted_dir)
    with tempfile.TemporaryDirectory() as man_dir:
        write_man_corpus(man_dir)
        man = native(args.bin, "em", man_dir)
    for r in (planted, man):
        for w in (1, 4):
            r[f"estep_vs_ctm_per_doc_{w}"] = round(r[f"ideal_estep_s_{w}"] / r[f"ctm_estep_s_{w}"], 2)
        print(json.dumps(r))

    sentence = native(args.bin, "sentence", OUT)
    sentence["sklearn_gmm_iter_s"] = sklearn_gmm()
    for w in (1, 4):
        sentence[f"class_iter_s_{w}"] = class_sentence(w)
    if sentence["sklearn_gmm_iter_s"] and sentence["class_iter_s_1"]:
        sentence["class_vs_sklearn_1"] = round(sentence["sklearn_gmm_iter_s"] / sentence["class_iter_s_1"], 2)
    if sentence["class_iter_s_1"] and sentence["class_iter_s_4"]:
        sentence["class_scaling_4"] = round(sentence["class_iter_s_1"] / sentence["class_iter_s_4"], 2)
    print(json.dumps(sentence))

    tbip = native(args.bin, "tbip", OUT)
    tbip["numpy_step_s"] = round(numpy_tbip_step(), 4)
    tbip["speedup_vs_numpy_1"] = round(tbip["numpy_step_s"] / tbip["step_s_1"], 2)
    tbip["scaling_4"] = round(tbip["step_s_1"] / tbip["step_s_4"], 2)
    print(json.dumps(tbip))


if __name__ == "__main__":
    main()
