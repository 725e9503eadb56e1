"""FASTopic: seconds per training epoch and peak memory, and the Sinkhorn forward pass alone against
POT's log-domain solver.

Data: the manual pages (bench/_corpus.py), the vocabulary cut to the 3,000 most frequent words,
the first 5,000 documents; document embeddings are a seeded random projection of the TF-IDF rows to
E = 384 (unit rows), computed once. K = 50, default Sinkhorn settings (5,000 iterations at most,
column tolerance 5e-3).

- "fit": morvel's FASTopic, `--epochs` epochs on one CPU; wall seconds per epoch and the memory
  the fit adds at its peak.
- "sinkhorn": the two cost matrices of the first epoch (documents x topics at alpha 3, topics x
  words at alpha 2, from seeded unit topic and word points) solved for a fixed number of iterations
  with no stopping test: the native program bench_fastopic_sinkhorn (built by `make bench` into
  build-bench/) against `ot.sinkhorn(a, b, C, 1 / alpha, method="sinkhorn_log", stopThr=0)`
  (`pip install pot`); seconds per iteration and the ratio (above 1: morvel is faster).

    python bench/bench_fastopic.py [--epochs 5] [--iters 200] [--bin build-bench/bench_fastopic_sinkhorn]
"""
import argparse
import collections
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

from _corpus import man_page_docs  # noqa: E402
from _measure import peak_mb, reset_peak, rss_mb  # noqa: E402
from _runs import answer_json, run_child  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BIN = os.path.join(os.path.dirname(HERE), "build-bench", "bench_fastopic_sinkhorn")
K, VOCAB, DOCS, WIDTH = 50, 3000, 5000, 384


def corpus():
    """(documents, vocabulary, embeddings D x WIDTH)."""
    docs = man_page_docs()
    counts = collections.Counter(w for d in docs for w in d)
    vocab = [w for w, _ in counts.most_common(VOCAB)]
    keep = set(vocab)
    docs = [d for d in ([w for w in d if w in keep] for d in docs) if d][:DOCS]
    index = {w: i for i, w in enumerate(vocab)}
    tf = np.zeros((len(docs), len(vocab)))
    for i, d in enumerate(docs):
        for w in d:
            tf[i, index[w]] += 1.0
    idf = np.log(len(docs) / np.maximum((tf > 0).sum(axis=0), 1.0)) + 1.0
    x = tf * idf
    x /= np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-12)
    proj = np.random.default_rng(0).standard_normal((len(vocab), WIDTH)) / np.sqrt(WIDTH)
    emb = x @ proj
    emb /= np.maximum(np.linalg.norm(emb, axis=1, keepdims=True), 1e-12)
    return docs, vocab, emb


def pin(n):
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:n])


def child_fit(epochs):
    import _morvel
    pin(1)
    docs, _, emb = corpus()
    m = _morvel.FASTopic(K, convergence_tol=0.0, seed=1)
    reset_peak()
    base = rss_mb()
    t = time.perf_counter()
    m.fit(docs, emb, iters=epochs, progress=False)
    wall = time.perf_counter() - t
    answer_json({"per": wall / epochs, "fit_peak": peak_mb() - base, "docs": len(docs), "vocab": len(m.vocabulary)})


def unit_rows(n, seed):
    x = np.clip(np.random.default_rng(seed).standard_normal((n, WIDTH)), -2, 2)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def cost_problems(emb, V):
    topics, words = unit_rows(K, 1), unit_rows(V, 2)
    sq = lambda a, b: ((a * a).sum(1)[:, None] + (b * b).sum(1)[None, :] - 2 * a @ b.T).clip(0)
    return [("docs x topics", sq(emb, topics), 3.0), ("topics x words", sq(topics, words), 2.0)]


def pot_per_iter(C, alpha, iters):
    import ot
    n, m = C.shape
    a, b = np.full(n, 1.0 / n), np.full(m, 1.0 / m)
    best = 1e300
    for _ in range(3):
        t = time.perf_counter()
        ot.sinkhorn(a, b, C, 1.0 / alpha, method="sinkhorn_log", numItermax=iters, stopThr=0.0)
        best = min(best, time.perf_counter() - t)
    return best / iters


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs="*")
    ap.add_argument("--epochs", type=int, default=5)
    ap.add_argument("--iters", type=int, default=200)
    ap.add_argument("--bin", default=DEFAULT_BIN)
    a = ap.parse_args()
    if a.child:
        child_fit(int(a.child[1]))
        return

    r = run_child(__file__, "morvel FASTopic", "fit", a.epochs)
    if r:
        print(f"manual pages: D = {r['docs']}, V = {r['vocab']}, E = {WIDTH}, K = {K}, {a.epochs} epochs, 1 CPU")
        print(f"morvel FASTopic: {r['per']:.3f} s/epoch, fit adds {r['fit_peak']:.0f} MB at its peak")
    print("peer: the reference package of this model is not run by this script")

    pin(1)
    docs, vocab, emb = corpus()
    problems = cost_problems(emb, len(vocab))
    native = {}
    if os.path.exists(a.bin):
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for i, (_, C, alpha) in enumerate(problems):
                n, m = C.shape
                path = os.path.join(tmp, f"c{i}.bin")
                with open(path, "wb") as f:
                    f.write(struct.pack("<QQQd", n, m, a.iters, alpha))
                    f.write(np.ascontiguousarray(C, "<f8").tobytes())
                    f.write(np.full(n, -np.log(n), "<f8").tobytes() + np.full(m, -np.log(m), "<f8").tobytes())
                paths.append(path)
            out = subprocess.run([a.bin, *paths], capture_output=True, text=True, check=True)
            for (name, _, _), line in zip(problems, out.stdout.splitlines()):
                native[name] = json.loads(line)["per_iter"]
    else:
        print(f"{a.bin} not built (make bench): native Sinkhorn skipped")
    try:
        import ot  # noqa: F401
        have_pot = True
    except ImportError:
        have_pot = False
        print("POT is not installed (pip install pot): peer skipped")
    print(f"\nSinkhorn forward, {a.iters} iterations, no stopping test, 1 CPU: seconds per iteration")
    for name, C, alpha in problems:
        line = f"{name:16} {C.shape[0]:>5} x {C.shape[1]:<5}"
        if name in native:
            line += f" morvel {native[name]:.3e}"
        if have_pot:
            p = pot_per_iter(C, alpha, a.iters)
            line += f"  POT {p:.3e}"
            if name in native:
                line += f"  ratio {p / native[name]:.2f}"
        print(line)


if __name__ == "__main__":
    sys.exit(main())
