"""FASTopic: seconds per training epoch and peak memory against the `fastopic` package, and the
Sinkhorn forward pass alone against POT's log-domain solver.

Data: the manual pages (bench/_corpus.py), the vocabulary cut to the 3,000 most frequent words,
the first 5,000 documents; document embeddings are a seeded random projection of the TF-IDF rows to
E = 384 (unit rows), computed once and given to both sides. K = 50, the default Sinkhorn settings
on both sides (5,000 iterations at most, tolerance 5e-3, alpha 3 documents x topics and 2 topics x
words), learning rate 0.002, full batch.

- "fit": morvel's FASTopic against `fastopic.FASTopic` (PyTorch on one thread: `pip install
  torch==2.13.0` CPU build, then `pip install --no-deps fastopic` with pandas, plotly, scikit-learn
  and scipy), each in a process of its own pinned to one CPU. The peer gets the same bag of words
  and vocabulary through a `preprocess` object and the same embeddings as
  `preset_doc_embeddings`; its embedding-model import is stubbed, since no encoder runs. An epoch
  is timed from one epoch's end to the next (after the first, so setup, the final transport and
  transform are left out): wall and CPU seconds per epoch, and the memory the fit adds at its
  peak. The peer trains in float32, morvel in double; the peer tests convergence every 50
  Sinkhorn iterations, morvel after every one, so the two may run different iteration counts
  (the peer's are printed).
- "sinkhorn": the two cost matrices of the first epoch (documents x topics at alpha 3, topics x
  words at alpha 2, from seeded unit topic and word points) solved for a fixed number of iterations
  with no stopping test: the native program bench_fastopic_sinkhorn (built by `make bench` into
  build-bench/) against `ot.sinkhorn(a, b, C, 1 / alpha, method="sinkhorn_log", stopThr=0)`
  (`pip install pot`); seconds per iteration and the ratio (above 1: morvel is faster).

    python bench/bench_fastopic.py [--epochs 6] [--iters 200] [--skip-peer] [--bin build-bench/bench_fastopic_sinkhorn]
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


def epoch_times(stamps):
    """Mean seconds between consecutive epoch ends (the first epoch's start is not seen)."""
    return (stamps[-1] - stamps[0]) / (len(stamps) - 1)


def child_fit(epochs):
    import _morvel
    pin(1)
    docs, _, emb = corpus()
    m = _morvel.FASTopic(K, convergence_tol=0.0, seed=1)
    wall, cpu = [], []

    def tick(*_):
        wall.append(time.perf_counter())
        cpu.append(time.process_time())

    reset_peak()
    base = rss_mb()
    m.fit(docs, emb, iters=epochs, progress=tick)
    answer_json({"per": epoch_times(wall), "cpu": epoch_times(cpu), "fit_peak": peak_mb() - base,
                 "docs": len(docs), "vocab": len(m.vocabulary), "loss": m.loss_history[-1]})


class _Words:
    """The peer's `preprocess`: hands over the bag of words and vocabulary built here."""

    def __init__(self, docs, vocab):
        self.docs, self.vocab = docs, vocab

    def preprocess(self, _texts):
        import scipy.sparse as sp
        index = {w: i for i, w in enumerate(self.vocab)}
        rows, cols = [], []
        for i, d in enumerate(self.docs):
            rows += [i] * len(d)
            cols += [index[w] for w in d]
        bow = sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(len(self.docs), len(self.vocab)))
        bow.sum_duplicates()
        return {"train_bow": bow, "vocab": self.vocab}


class _Fixed:
    """The peer's document encoder: never called, the embeddings are preset."""

    def encode(self, docs, **_):
        raise RuntimeError("embeddings are preset")


def child_peer(epochs):
    import types
    pin(1)
    # fastopic imports sentence-transformers for its default encoder; none runs here.
    sys.modules.setdefault("sentence_transformers", types.SimpleNamespace(SentenceTransformer=None))
    import torch
    torch.set_num_threads(1)
    torch.manual_seed(1)
    np.random.seed(1)
    from fastopic import FASTopic
    from fastopic._ETP import ETP

    docs, vocab, emb = corpus()
    emb32 = emb.astype(np.float32)
    wall, cpu, checks = [], [], []
    check = ETP.check_convergence

    def counted(self, *args):
        checks[-1] += 1
        return check(self, *args)

    ETP.check_convergence = counted

    class Timed(FASTopic):
        def make_optimizer(self, lr):
            opt = super().make_optimizer(lr)
            step = opt.step

            def timed_step(*args, **kw):
                out = step(*args, **kw)
                wall.append(time.perf_counter())
                cpu.append(time.process_time())
                checks.append(0)
                return out

            opt.step = timed_step
            checks.append(0)
            return opt

    m = Timed(K, preprocess=_Words(docs, vocab), doc_embed_model=_Fixed(), device="cpu", verbose=False)
    reset_peak()
    base = rss_mb()
    m.fit([" ".join(d) for d in docs], epochs=epochs, learning_rate=0.002, preset_doc_embeddings=emb32)
    # Convergence tests per epoch (both transports); an epoch's iterations are 50 (tests - 1) + 1 per
    # transport when it converges.
    per_epoch = checks[:epochs]
    answer_json({"per": epoch_times(wall), "cpu": epoch_times(cpu), "fit_peak": peak_mb() - base,
                 "checks": per_epoch, "torch": torch.__version__})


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
    ap.add_argument("--epochs", type=int, default=6)
    ap.add_argument("--iters", type=int, default=200)
    ap.add_argument("--skip-peer", action="store_true")
    ap.add_argument("--bin", default=DEFAULT_BIN)
    a = ap.parse_args()
    if a.child:
        {"fit": child_fit, "peer": child_peer}[a.child[0]](int(a.child[1]))
        return
    if a.epochs < 2:
        ap.error("--epochs must be at least 2 (epochs are timed end to end)")

    print("load:", os.getloadavg())
    r = run_child(__file__, "morvel FASTopic", "fit", a.epochs)
    if r:
        print(f"manual pages: D = {r['docs']}, V = {r['vocab']}, E = {WIDTH}, K = {K}, {a.epochs} epochs, 1 CPU")
        print(f"morvel FASTopic   {r['per']:7.3f} s/epoch (CPU {r['cpu']:.3f} s), fit adds {r['fit_peak']:6.0f} MB "
              f"at its peak, last loss {r['loss']:.4f}")
    p = None
    if a.skip_peer:
        pass
    elif subprocess.run([sys.executable, "-c", "import importlib.util as u, torch; assert u.find_spec('fastopic')"],
                        capture_output=True).returncode:
        print("fastopic (with torch) is not installed: peer skipped")
    else:
        p = run_child(__file__, "fastopic", "peer", a.epochs)
    if p:
        print(f"fastopic (torch {p['torch']}, float32) {p['per']:7.3f} s/epoch (CPU {p['cpu']:.3f} s), fit adds "
              f"{p['fit_peak']:6.0f} MB at its peak")
        print(f"  its convergence tests per epoch (both transports, one per 50 iterations): {p['checks']}")
    if r and p:
        print(f"per epoch: morvel is {p['per'] / r['per']:.2f}x the speed of fastopic (CPU {p['cpu'] / r['cpu']:.2f}x); "
              f"peak memory {r['fit_peak']:.0f} MB against {p['fit_peak']:.0f} MB")
    print("load:", os.getloadavg())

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
