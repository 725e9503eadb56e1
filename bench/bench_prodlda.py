"""ProdLDA against contextualized-topic-models, and its minibatch passes against NumPy.

Fits: the manual pages (bench/_corpus.py) with the vocabulary cut to the 2,000 most frequent words,
K = 50 topics, hidden width 100, batch 200, 20 epochs, learning rate 0.002, momentum 0.99, one
thread. The peer is contextualized-topic-models' CombinedTM with a one-column constant embedding
(its bag-of-words encoder; it needs torch, `pip install torch==2.13.0` CPU build, first), with the
same sizes. Each fit runs in a process of its own, pinned to one CPU; the table gives wall and CPU
seconds per epoch, the memory the fit adds at its peak over what the process held before it (base)
and NPMI (top 10 words, document co-occurrence, one routine for both). morvel's LDA at K = 50 is
listed for the NPMI target.

Kernels: one minibatch (B = 200, V = 2,000, H = 100, K = 50) through the forward and backward
passes, natively (bench_prodlda_passes, built by `make bench` into build-bench/) and in NumPy
(float64, one BLAS thread).

    python bench/bench_prodlda.py [--epochs 20] [--bin build-bench/bench_prodlda_passes] [--skip-peer]
    python bench/bench_prodlda.py --seeds 5 [--jobs 3] [--controls]   (NPMI of every side over seeds only)

--controls adds two sides that separate the encoder input from the rest: the peer with its encoder fed
the normalised bag of words (each count over the document length) that ProdLDA's written encoder
reads, and morvel's CombinedTM with the same constant embedding, whose written encoder reads raw
counts as the peer's does.
"""
import argparse
import collections
import itertools
import json
import math
import os
import subprocess
import sys
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

from _corpus import man_page_docs_top  # noqa: E402
from _measure import best_of, peak_mb, reset_peak, rss_mb  # noqa: E402
from _runs import answer_json  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BIN = os.path.join(os.path.dirname(HERE), "build-bench", "bench_prodlda_passes")
K, H, BATCH, LR, MOMENTUM, VOCAB = 50, 100, 200, 0.002, 0.99, 2000


def corpus():
    return man_page_docs_top(VOCAB)


def npmi(topics, docs, top=10):
    """Mean NPMI of each topic's top words (lists of words, best first) over document co-occurrence:
    a pair never seen together scores -1, a pair in every document 1."""
    wanted = {w for words in topics for w in words[:top]}
    where = collections.defaultdict(list)
    for i, d in enumerate(docs):
        for w in set(d) & wanted:
            where[w].append(i)
    where = {w: np.array(ix) for w, ix in where.items()}
    n = len(docs)
    scores = []
    for words in topics:
        words = words[:top]
        vals = []
        for a, b in itertools.combinations(words, 2):
            joint = len(np.intersect1d(where[a], where[b], assume_unique=True))
            if joint == 0:
                vals.append(-1.0)
                continue
            pj, pa, pb = joint / n, len(where[a]) / n, len(where[b]) / n
            vals.append(1.0 if pj == 1 else math.log(pj / (pa * pb)) / -math.log(pj))
        scores.append(sum(vals) / len(vals))
    return sum(scores) / len(scores)


def one_cpu():
    """Pins this process to one CPU: the worker pools size themselves from it."""
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:1])


def timed(fn):
    """(wall seconds, CPU seconds) of fn()."""
    w, c = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - w, time.process_time() - c


def child_morvel(epochs, seed=1):
    import _morvel
    one_cpu()
    docs = corpus()
    m = _morvel.ProdLDA(K, hidden_size=H, batch_size=BATCH, lr=LR, seed=seed)
    reset_peak()
    base = rss_mb()
    wall, cpu = timed(lambda: m.fit(docs, iters=epochs, progress=False))
    answer_json({"per": wall / epochs, "cpu": cpu / epochs, "fit_peak": peak_mb() - base, "base": base,
                 "npmi": npmi(m.top_words(10), docs)})


def child_lda(seed=1):
    import _morvel
    one_cpu()
    docs = corpus()
    m = _morvel.LDA(K, seed=seed)
    reset_peak()
    base = rss_mb()
    wall, cpu = timed(lambda: m.fit(docs, iters=1000))
    answer_json({"per": wall, "cpu": cpu, "fit_peak": peak_mb() - base, "base": base,
                 "npmi": npmi(m.top_words(10), docs)})


def child_morvel_combined(epochs, seed=1):
    """morvel's CombinedTM with a one-column constant embedding: the written encoder of that input mode
    reads raw counts, as the peer's does, so beside ProdLDA (normalised input) it shows what the input
    alone does to NPMI within one implementation."""
    import _morvel
    one_cpu()
    docs = corpus()
    m = _morvel.CombinedTM(K, hidden_size=H, batch_size=BATCH, lr=LR, seed=seed)
    emb = np.ones((len(docs), 1))
    reset_peak()
    base = rss_mb()
    wall, cpu = timed(lambda: m.fit(docs, emb, iters=epochs))
    answer_json({"per": wall / epochs, "cpu": cpu / epochs, "fit_peak": peak_mb() - base, "base": base,
                 "npmi": npmi(m.top_words(10), docs)})


def child_ctm(epochs, seed=None, normalised=False):
    import random

    import torch
    from contextualized_topic_models.models.ctm import CombinedTM
    from contextualized_topic_models.datasets.dataset import CTMDataset
    from sklearn.feature_extraction.text import CountVectorizer

    one_cpu()
    torch.set_num_threads(1)
    if seed is not None:
        random.seed(seed)
        np.random.seed(seed)
        torch.manual_seed(seed)
    docs = corpus()
    cv = CountVectorizer(analyzer=lambda d: d)
    bow = cv.fit_transform(docs)
    vocab = cv.get_feature_names_out()
    idx2token = {i: w for i, w in enumerate(vocab)}
    emb = np.ones((len(docs), 1), dtype=np.float32)
    data = CTMDataset(X_contextual=emb, X_bow=bow, idx2token=idx2token)
    m = CombinedTM(bow_size=len(vocab), contextual_size=1, n_components=K, hidden_sizes=(H, H),
                   batch_size=BATCH, lr=LR, momentum=MOMENTUM, num_epochs=epochs, num_data_loader_workers=0)
    if normalised:
        # The written ProdLDA encoder input: each count over the document's length (at least 1); the
        # reconstruction term still reads the raw counts.
        encode = m.model.inf_net.forward

        def normalised_forward(x, x_bert, labels=None):
            return encode(x / x.sum(1, keepdim=True).clamp_min(1.0), x_bert, labels)

        m.model.inf_net.forward = normalised_forward
    reset_peak()
    base = rss_mb()
    wall, cpu = timed(lambda: m.fit(data))
    answer_json({"per": wall / epochs, "cpu": cpu / epochs, "fit_peak": peak_mb() - base, "base": base,
                 "npmi": npmi(m.get_topic_lists(10), docs)})


def numpy_passes(B=200, V=2000, Hd=100, Kd=50):
    """Forward and backward of one minibatch (Laplace prior, bag of words) in NumPy."""
    rng = np.random.default_rng(1)
    W1 = rng.uniform(-1, 1, (Hd, V)) / np.sqrt(V)
    b1 = np.zeros(Hd)
    W2 = rng.uniform(-1, 1, (Hd, Hd)) / np.sqrt(Hd)
    b2 = np.zeros(Hd)
    Wm = rng.uniform(-1, 1, (Kd, Hd)) / np.sqrt(Hd)
    Ws = rng.uniform(-1, 1, (Kd, Hd)) / np.sqrt(Hd)
    bm, bs = np.zeros(Kd), np.zeros(Kd)
    beta = rng.uniform(-1, 1, (Kd, V)) / np.sqrt(Kd)
    u = rng.random((B, 150))
    ids = (u * u * V).astype(int) % V
    counts = np.zeros((B, V))
    np.add.at(counts, (np.repeat(np.arange(B), 150), ids.ravel()), 1.0)
    X = counts / counts.sum(1, keepdims=True)
    eps = rng.standard_normal((B, Kd))
    hm = (rng.random((B, Hd)) < 0.8) * 1.25
    tm = (rng.random((B, Kd)) < 0.8) * 1.25
    pm, pv = np.zeros(Kd), np.ones(Kd)

    def softplus(x):
        return np.log1p(np.exp(-np.abs(x))) + np.maximum(x, 0)

    def sig(x):
        return 1 / (1 + np.exp(-x))

    def bn(x):
        m = x.mean(0)
        v = x.var(0)
        inv = 1 / np.sqrt(v + 1e-5)
        return (x - m) * inv, inv

    def bn_back(dy, xh, inv):
        return (dy - dy.mean(0) - xh * (dy * xh).mean(0)) * inv

    def step():
        z1 = X @ W1.T + b1
        h1 = softplus(z1)
        z2 = h1 @ W2.T + b2
        h2 = softplus(z2) * hm
        mu, mi = bn(h2 @ Wm.T + bm)
        s, si = bn(h2 @ Ws.T + bs)
        z = mu + np.exp(0.5 * s) * eps
        e = np.exp(z - z.max(1, keepdims=True))
        th = e / e.sum(1, keepdims=True)
        td = th * tm
        L, li = bn(td @ beta)
        p = np.exp(L - L.max(1, keepdims=True))
        p /= p.sum(1, keepdims=True)
        loss = -(counts * np.log(p + 1e-10)).sum() + 0.5 * (np.exp(s) / pv + (pm - mu) ** 2 / pv - 1 + np.log(pv) - s).sum()
        g = counts.sum(1, keepdims=True) * p - counts
        dL = bn_back(g, L, li)
        dtd = dL @ beta.T
        gbeta = td.T @ dL
        dth = dtd * tm
        dz = (dth - (dth * th).sum(1, keepdims=True)) * th
        dmu = dz + (mu - pm) / pv
        ds = 0.5 * np.exp(0.5 * s) * dz * eps + 0.5 * (np.exp(s) / pv - 1)
        dmp, dsp = bn_back(dmu, mu, mi), bn_back(ds, s, si)
        gwm, gws = dmp.T @ h2, dsp.T @ h2
        da2 = dmp @ Wm + dsp @ Ws
        dz2 = da2 * hm * sig(z2)
        gw2 = dz2.T @ h1
        dz1 = (dz2 @ W2) * sig(z1)
        gw1 = dz1.T @ X
        return loss, gbeta, gwm, gws, gw2, gw1, dz1.sum(0)

    return best_of(20, step)


def quality(a):
    """NPMI over seeds for every side: one seed moves ProdLDA's NPMI by several hundredths on this corpus."""
    from concurrent.futures import ThreadPoolExecutor

    peer_ok = not a.skip_peer and subprocess.run([a.peer_python, "-c", "import torch, contextualized_topic_models"],
                                                 capture_output=True).returncode == 0
    sides = [("morvel ProdLDA", sys.executable, lambda s: ("morvel", a.epochs, s))]
    if peer_ok:
        sides.append(("ctm CombinedTM (BoW)", a.peer_python, lambda s: ("ctm", a.epochs, s)))
    if a.controls:
        if peer_ok:
            sides.append(("ctm normalised input", a.peer_python, lambda s: ("ctm-normalised", a.epochs, s)))
        sides.append(("morvel CombinedTM raw", sys.executable, lambda s: ("combined", a.epochs, s)))
    sides.append(("morvel LDA", sys.executable, lambda s: ("lda", s)))
    jobs = [(label, python, make(seed), seed) for seed in range(1, a.seeds + 1) for label, python, make in sides]

    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []

    def one(indexed):
        # Each child pins itself to the first CPU it may use: give each its own.
        i, job = indexed
        label, python, args, seed = job
        pin = (lambda: os.sched_setaffinity(0, {cpus[i % len(cpus)]})) if cpus else None
        return job, subprocess.run([python, __file__, "--child", *map(str, args)], capture_output=True, text=True,
                                   preexec_fn=pin)

    got = collections.defaultdict(list)
    print(f"manual pages, V <= {VOCAB}, K = {K}, H = {H}, batch {BATCH}, {a.epochs} epochs; NPMI over {a.seeds} seeds")
    with ThreadPoolExecutor(a.jobs) as pool:
        for (label, _, _, seed), out in pool.map(one, enumerate(jobs)):
            if out.returncode != 0:
                print(f"{label} seed {seed} failed: {out.stderr.strip().splitlines()[-1:]}")
                continue
            r = json.loads(out.stdout.strip().splitlines()[-1])
            got[label].append(r["npmi"])
            print(f"{label:22} seed {seed:3d} NPMI {r['npmi']:.4f}", flush=True)
    for label, v in got.items():
        sd = float(np.std(v, ddof=1)) if len(v) > 1 else 0.0
        print(f"{label:22} NPMI mean {np.mean(v):.4f} sd {sd:.4f} (standard error {sd / math.sqrt(len(v)):.4f}) "
              f"min {min(v):.4f} max {max(v):.4f} over {len(v)} seeds")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs="*")
    ap.add_argument("--epochs", type=int, default=20)
    ap.add_argument("--bin", default=DEFAULT_BIN)
    ap.add_argument("--skip-peer", action="store_true")
    ap.add_argument("--peer-python", default=sys.executable,
                    help="interpreter that has torch and contextualized-topic-models")
    ap.add_argument("--seeds", type=int, default=0,
                    help="NPMI only: every side over this many seeds (the peer seeded through torch and NumPy)")
    ap.add_argument("--jobs", type=int, default=1, help="children run at once in the --seeds mode")
    ap.add_argument("--controls", action="store_true",
                    help="--seeds mode: also the peer fed the normalised input ProdLDA's encoder reads, and "
                         "morvel's CombinedTM (raw-count input) with a constant embedding")
    a = ap.parse_args()
    if a.child:
        which = a.child[0]
        if which == "morvel":
            child_morvel(int(a.child[1]), *map(int, a.child[2:3]))
        elif which == "lda":
            child_lda(*map(int, a.child[1:2]))
        elif which == "combined":
            child_morvel_combined(int(a.child[1]), *map(int, a.child[2:3]))
        else:
            child_ctm(int(a.child[1]), *map(int, a.child[2:3]), normalised=which == "ctm-normalised")
        return
    if a.seeds:
        quality(a)
        return

    print(f"manual pages, V <= {VOCAB}, K = {K}, H = {H}, batch {BATCH}, {a.epochs} epochs, one thread")
    print(f"{'model':22} {'s/epoch':>9} {'CPU s':>8} {'fit MB':>8} {'base MB':>8} {'NPMI':>8}")
    rows = {}
    runs = [("morvel ProdLDA", sys.executable, ("morvel", a.epochs))]
    peer_ok = subprocess.run([a.peer_python, "-c", "import torch, contextualized_topic_models"],
                             capture_output=True).returncode == 0
    if not a.skip_peer and peer_ok:
        runs.append(("ctm CombinedTM (BoW)", a.peer_python, ("ctm", a.epochs)))
    elif not a.skip_peer:
        print("contextualized-topic-models (with torch) is not installed: peer skipped")
    runs.append(("morvel LDA (total s)", sys.executable, ("lda",)))
    for label, python, args in runs:
        out = subprocess.run([python, __file__, "--child", *map(str, args)], capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{label} failed: {out.stderr.strip().splitlines()[-1:]}")
            continue
        r = rows[label] = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{label:22} {r['per']:9.3f} {r['cpu']:8.3f} {r['fit_peak']:8.0f} {r['base']:8.0f} {r['npmi']:8.4f}")
    if "morvel ProdLDA" in rows and "ctm CombinedTM (BoW)" in rows:
        peer, ours = rows["ctm CombinedTM (BoW)"], rows["morvel ProdLDA"]
        print(f"\nmorvel epoch is {peer['per'] / ours['per']:.2f}x (wall) and {peer['cpu'] / ours['cpu']:.2f}x (CPU) "
              "the speed of contextualized-topic-models'")

    print("\none minibatch forward + backward (B 200, V 2000, H 100, K 50)")
    t_np = numpy_passes()
    if os.path.exists(a.bin):
        out = subprocess.run([a.bin], capture_output=True, text=True, check=True)
        t_native = json.loads(out.stdout)["seconds"]
        print(f"native {t_native * 1e3:.2f} ms, NumPy {t_np * 1e3:.2f} ms, ratio {t_np / t_native:.2f}")
    else:
        print(f"NumPy {t_np * 1e3:.2f} ms; native program not found at {a.bin} (run `make bench`)")


if __name__ == "__main__":
    main()
