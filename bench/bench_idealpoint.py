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
  class_tm  IdealPointTM(20).fit through the Python class on the manual pages (the section as the
            author), in both representations, each configuration in its own process pinned to 1
            and to 4 CPUs: seconds and CPU seconds per EM iteration ((fit of 1 + n iterations - fit
            of 1) / n) and the process's peak MB (target: 3x scaling at 4 workers). The word2vec
            vectors are a seeded PCA of the corpus's windowed word co-occurrences, computed once.
            Needs only the built module.
  pool      64 independent busy tasks on 1 and 4 workers: the scaling the machine gives at the
            moment, printed with em and sentence so their 4-worker figures can be read against it.

    python bench/bench_idealpoint.py [MODE ...] [--bin build-bench/bench_idealpoint_fit]
                                     [--docs N] [--iters N] [--reps counts,word2vec]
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
        t0, c0 = time.perf_counter(), time.process_time()
        GaussianMixture(k, covariance_type="spherical", max_iter=iters, tol=0.0, random_state=0).fit(x)
        return time.perf_counter() - t0, time.process_time() - c0

    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit(1)  # the first fit also pays for loading the BLAS and the initialisation's first calls
        (w1, c1), (w6, c6) = fit(1), fit(6)
        return round(max(w6 - w1, 0.0) / 5, 4), round(max(c6 - c1, 0.0) / 5, 4)


CLASS_SENTENCE = """
import os, sys, time
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])  # the pool follows the CPUs
import numpy as np, _morvel
_morvel.set_experimental(True)
x = np.fromfile(sys.argv[2]).reshape(-1, 384)
group = [f"a{i % 200:03d}" for i in range(len(x))]
def fit(iters):
    t0, c0 = time.perf_counter(), time.process_time()
    _morvel.IdealPointSentenceTM(20, convergence_tol=0.0).fit(x, group=group, iters=iters)
    return time.perf_counter() - t0, time.process_time() - c0
fit(1)
(w1, c1), (w6, c6) = fit(1), fit(6)
print(max(w6 - w1, 0.0) / 5, max(c6 - c1, 0.0) / 5)
"""


def class_sentence(workers):
    """IdealPointSentenceTM.fit (seconds, CPU seconds) per iteration through the Python class, on
    the native program's embeddings, in a process pinned to `workers` CPUs."""
    out = subprocess.run([sys.executable, "-c", CLASS_SENTENCE, str(workers),
                          os.path.join(OUT, "ideal_sentence_embeddings.f64")], capture_output=True, text=True)
    if out.returncode != 0:
        return None, None
    wall, cpu = map(float, out.stdout.strip().splitlines()[-1].split())
    return round(wall, 4), round(cpu, 4)


CLASS_TM_TOPICS = 20


def class_tm_data(directory, limit=None, width=50, seed=1):
    """The manual pages (all, or `limit` of them drawn with a fixed seed) with their sections as
    the authors, and word vectors for their whole vocabulary, written to `directory` for the
    class_tm processes. Returns (documents, words, tokens, authors)."""
    import random

    from _corpus import man_page_docs

    docs, sections = man_page_docs(with_sections=True)
    pairs = list(zip(docs, sections))
    if limit:
        random.Random(seed).shuffle(pairs)
        pairs = pairs[:limit]
    docs = [d for d, _ in pairs]
    group = [f"man{s}" for _, s in pairs]
    vocab = sorted({w for d in docs for w in d})
    index = {w: i for i, w in enumerate(vocab)}
    lengths = np.fromiter(map(len, docs), np.int64, len(docs))
    ids = np.fromiter((index[w] for d in docs for w in d), np.int64, int(lengths.sum()))
    # Word ids, not token strings: the child's token lists then share one string per word.
    np.save(os.path.join(directory, "ids.npy"), ids)
    np.save(os.path.join(directory, "lengths.npy"), lengths)
    np.save(os.path.join(directory, "vectors.npy"), cooccurrence_vectors(ids, lengths, len(vocab), width, seed=seed))
    with open(os.path.join(directory, "names.json"), "w") as f:
        json.dump({"group": group, "vocabulary": vocab}, f)
    return len(docs), len(vocab), len(ids), len(set(group))


def cooccurrence_vectors(ids, lengths, v, width, window=4, contexts=2000, seed=1):
    """Word vectors `width` wide for the `v` words: a randomized PCA (fixed seed) of log(1 + counts)
    of each word next to the `contexts` most frequent words, within `window` tokens of the same
    page; rows scaled to unit mean squared length."""
    page = np.repeat(np.arange(len(lengths)), lengths)
    top = np.argsort(-np.bincount(ids, minlength=v), kind="stable")[:contexts]
    nc = len(top)
    column = np.full(v, -1, np.int64)
    column[top] = np.arange(nc)
    counts = np.zeros(v * nc)
    for off in range(1, window + 1):
        same = page[:-off] == page[off:]
        for a, b in ((ids[:-off], ids[off:]), (ids[off:], ids[:-off])):
            keep = same & (column[b] >= 0)
            counts += np.bincount(a[keep] * nc + column[b[keep]], minlength=v * nc)
    m = np.log1p(counts.reshape(v, nc))
    m -= m.mean(axis=0)
    rng = np.random.default_rng(seed)
    q = np.linalg.qr(m @ rng.standard_normal((nc, min(width + 10, nc))))[0]
    for _ in range(2):  # power steps sharpen the leading directions
        q = np.linalg.qr(m @ (m.T @ q))[0]
    u, sv, _ = np.linalg.svd(q.T @ m, full_matrices=False)
    vectors = (q @ u[:, :width]) * sv[:width]
    return vectors / np.sqrt((vectors ** 2).sum(axis=1).mean())


def class_tm_child(workers, rep, iters, directory):
    """One class_tm configuration, in this process: pinned to `workers` CPUs before the module
    (and its pool, which follows the CPUs) loads; prints one JSON line."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:workers])
    from _measure import peak_mb, rss_mb

    with open(os.path.join(directory, "names.json")) as f:
        names = json.load(f)
    vocab, group = names["vocabulary"], names["group"]
    ids = np.load(os.path.join(directory, "ids.npy")).tolist()
    bounds = np.concatenate([[0], np.cumsum(np.load(os.path.join(directory, "lengths.npy")))]).tolist()
    docs = [[vocab[i] for i in ids[b:e]] for b, e in zip(bounds[:-1], bounds[1:])]
    del ids
    kw = {}
    if rep == "word2vec":
        kw = {"word_embeddings": np.load(os.path.join(directory, "vectors.npy")), "vocabulary": vocab}
    import morvel

    morvel.enable_experimental()
    data_mb = rss_mb()

    def fit(n):
        t0, c0 = time.perf_counter(), time.process_time()
        m = morvel.IdealPointTM(CLASS_TM_TOPICS, seed=1, convergence_tol=0.0).fit(
            docs, group=group, iters=n, **kw)
        return time.perf_counter() - t0, time.process_time() - c0, m

    wall_1, cpu_1, _ = fit(1)
    wall_n, cpu_n, m = fit(1 + iters)
    iter_s = max(wall_n - wall_1, 0.0) / iters
    print(json.dumps({
        "rep": rep, "workers": len(os.sched_getaffinity(0)), "iters_run": len(m.fit_history),
        "iter_s": round(iter_s, 3), "cpu_iter_s": round(max(cpu_n - cpu_1, 0.0) / iters, 3),
        "setup_s": round(wall_1 - iter_s, 3), "data_mb": round(data_mb), "peak_mb": round(peak_mb()),
    }))


def class_tm(args):
    """The class_tm rows: each representation at 1 and 4 workers, then the 4-vs-1 ratios."""
    with tempfile.TemporaryDirectory() as directory:
        t0 = time.perf_counter()
        n, v, tokens, authors = class_tm_data(directory, args.docs)
        print(json.dumps({"mode": "class_tm", "docs": n, "words": v, "tokens": tokens, "authors": authors,
                          "topics": CLASS_TM_TOPICS, "iters": args.iters,
                          "prepare_s": round(time.perf_counter() - t0, 1)}), flush=True)
        for rep in args.reps.split(","):
            row = {"rep": rep}
            for w in (1, 4):
                out = subprocess.run([sys.executable, os.path.abspath(__file__), "--class-tm-child", str(w), rep,
                                      str(args.iters), directory], capture_output=True, text=True)
                if out.returncode != 0:
                    sys.exit(f"class_tm {rep} on {w} workers failed:\n{out.stderr}")
                r = json.loads(out.stdout.strip().splitlines()[-1])
                row.update({f"{k}_{w}": r[k] for k in ("workers", "iters_run", "iter_s", "cpu_iter_s", "setup_s",
                                                        "data_mb", "peak_mb")})
            if row["iter_s_4"]:
                row["scaling_4"] = round(row["iter_s_1"] / row["iter_s_4"], 2)
            print(json.dumps(row), flush=True)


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


MODES = ("em", "sentence", "tbip", "class_tm", "pool")


def main():
    if sys.argv[1:2] == ["--class-tm-child"]:
        workers, rep, iters, directory = sys.argv[2:6]
        return class_tm_child(int(workers), rep, int(iters), directory)
    ap = argparse.ArgumentParser()
    ap.add_argument("modes", nargs="*", metavar="MODE", help=f"any of {', '.join(MODES)} (default: all)")
    ap.add_argument("--bin", default=os.environ.get("MORVEL_BENCH_IDEALPOINT", DEFAULT_BIN))
    ap.add_argument("--docs", type=int, default=None, help="class_tm: pages drawn with a fixed seed (default: all)")
    ap.add_argument("--iters", type=int, default=3, help="class_tm: timed EM iterations (default: 3)")
    ap.add_argument("--reps", default="counts,word2vec", help="class_tm: representations (default: both)")
    args = ap.parse_args()
    modes = set(args.modes or MODES)
    if modes - set(MODES):
        ap.error(f"unknown mode {', '.join(sorted(modes - set(MODES)))}; choose from {', '.join(MODES)}")
    if modes - {"class_tm"} and not os.path.exists(args.bin):
        sys.exit(f"{args.bin} not found; run `make bench` first")
    os.makedirs(OUT, exist_ok=True)
    if modes & {"em", "sentence", "pool"}:
        pool = native(args.bin, "pool", OUT)
        pool["scaling_4"] = round(pool["s_1"] / pool["s_4"], 2) if pool["s_4"] else None
        print(json.dumps(pool))
    if "em" in modes:
        em(args)
    if "sentence" in modes:
        sentence(args)
    if "tbip" in modes:
        tbip(args)
    if "class_tm" in modes:
        class_tm(args)


def em(args):
    with tempfile.TemporaryDirectory() as planted_dir:
        planted = native(args.bin, "em", planted_dir)
    with tempfile.TemporaryDirectory() as man_dir:
        write_man_corpus(man_dir)
        man = native(args.bin, "em", man_dir)
    for r in (planted, man):
        for w in (1, 4):
            r[f"estep_vs_ctm_per_doc_{w}"] = round(r[f"ideal_estep_s_{w}"] / r[f"ctm_estep_s_{w}"], 2)
        print(json.dumps(r))


def sentence(args):
    sentence = native(args.bin, "sentence", OUT)
    sentence["sklearn_gmm_iter_s"], sentence["sklearn_gmm_cpu_iter_s"] = sklearn_gmm() or (None, None)
    for w in (1, 4):
        sentence[f"class_iter_s_{w}"], sentence[f"class_cpu_iter_s_{w}"] = class_sentence(w)
    if sentence["sklearn_gmm_iter_s"] and sentence["class_iter_s_1"]:
        sentence["class_vs_sklearn_1"] = round(sentence["sklearn_gmm_iter_s"] / sentence["class_iter_s_1"], 2)
    if sentence["class_iter_s_1"] and sentence["class_iter_s_4"]:
        sentence["class_scaling_4"] = round(sentence["class_iter_s_1"] / sentence["class_iter_s_4"], 2)
    print(json.dumps(sentence))


def tbip(args):
    tbip = native(args.bin, "tbip", OUT)
    tbip["numpy_step_s"] = round(numpy_tbip_step(), 4)
    tbip["speedup_vs_numpy_1"] = round(tbip["numpy_step_s"] / tbip["step_s_1"], 2)
    tbip["scaling_4"] = round(tbip["step_s_1"] / tbip["step_s_4"], 2)
    print(json.dumps(tbip))


if __name__ == "__main__":
    main()
