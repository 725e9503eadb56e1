"""ETM on both paths, against embedded-topic-model's ETM for the encoder path.

Fits: the manual pages (bench/_corpus.py) with the vocabulary cut to the 3,000 most frequent words
and 300-wide word embeddings, a fixed random projection of the words' document co-occurrence rows
(the same embeddings for every fit), K = 50 topics.

- "vae": hidden width 800, batch 1000, lr 0.005, wdecay 1.2e-6, 10 epochs, one thread; the peer is
  embedded-topic-model's ETM with the same sizes and fixed embeddings. Seconds per epoch (the peer
  trains epochs - 1 epochs for its `epochs` setting, so it is given one more).
- "em": seconds per EM iteration (10 iterations, no early stop) on 1 and 4 workers.

Each fit runs in a process of its own pinned to its CPUs; the table gives wall seconds per epoch or
iteration, the memory the fit adds at its peak (fit MB) and NPMI (top 10 words, document
co-occurrence, the routine of bench_prodlda.py for every model). morvel's LDA at K = 50 is listed
for the NPMI target.

    python bench/bench_etm.py [--epochs 10] [--iters 10] [--skip-peer] [--only vae,peer,em,lda] [--peer-float64]

The peer runs when it can be imported; to install it into the project's .venv:

    .venv/bin/pip install torch==2.13.0      # the CPU build; never an unpinned torch
    .venv/bin/pip install --no-deps embedded-topic-model
    .venv/bin/pip install scipy scikit-learn gensim
"""
import argparse
import collections
import os
import subprocess
import sys

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

from _corpus import man_page_docs  # noqa: E402
from _measure import peak_mb, reset_peak, rss_mb  # noqa: E402
from _runs import answer_json  # noqa: E402
from bench_prodlda import npmi, timed  # noqa: E402

K, H, BATCH, LR, WDECAY, VOCAB, WIDTH = 50, 800, 1000, 0.005, 1.2e-6, 3000, 300


def corpus(vocab_size=VOCAB):
    """(documents, vocabulary by frequency, embeddings V x WIDTH)."""
    docs = man_page_docs()
    counts = collections.Counter(w for d in docs for w in d)
    vocab = [w for w, _ in counts.most_common(vocab_size)]
    keep = set(vocab)
    docs = [d for d in ([w for w in d if w in keep] for d in docs) if d]
    index = {w: i for i, w in enumerate(vocab)}
    x = np.zeros((len(docs), len(vocab)))
    for i, d in enumerate(docs):
        for w in set(d):
            x[i, index[w]] = 1.0
    co = x.T @ x
    co /= np.maximum(co.diagonal()[:, None], 1.0)
    proj = np.random.default_rng(0).standard_normal((len(vocab), WIDTH)) / np.sqrt(WIDTH)
    emb = co @ proj
    emb /= np.maximum(np.linalg.norm(emb, axis=1, keepdims=True), 1e-12)
    return docs, vocab, emb


def pin(n):
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:n])


def child_morvel(inference, steps, cpus):
    import _morvel
    pin(cpus)
    docs, vocab, emb = corpus()
    m = _morvel.ETM(K, inference=inference, hidden_size=H, batch_size=BATCH, lr=LR, wdecay=WDECAY,
                    convergence_tol=0.0, seed=1)
    reset_peak()
    base = rss_mb()
    wall, cpu = timed(lambda: m.fit(docs, emb, vocab, iters=steps))
    answer_json({"per": wall / steps, "cpu": cpu / steps, "fit_peak": peak_mb() - base,
                 "npmi": npmi(m.top_words(10), docs)})


def child_lda():
    import _morvel
    pin(1)
    docs, _, _ = corpus()
    m = _morvel.LDA(K, seed=1)
    reset_peak()
    base = rss_mb()
    wall, cpu = timed(lambda: m.fit(docs, iters=1000))
    answer_json({"per": wall, "cpu": cpu, "fit_peak": peak_mb() - base, "npmi": npmi(m.top_words(10), docs)})


def child_peer(epochs, dtype="float32"):
    import torch
    from embedded_topic_model.models.etm import ETM
    pin(1)
    torch.set_num_threads(1)
    # float64: the control run in the precision our trainer computes in (the peer's own is float32).
    torch.set_default_dtype(getattr(torch, dtype))
    if dtype == "float64":
        torch.Tensor.float = torch.Tensor.double  # the peer casts its embeddings and batches with .float()
    docs, vocab, emb = corpus()
    index = {w: i for i, w in enumerate(vocab)}
    tokens = [[index[w] for w in d] for d in docs]
    counts = [[tokens_d.count(t) for t in sorted(set(tokens_d))] for tokens_d in tokens]
    train = {"tokens": [np.array(sorted(set(t))) for t in tokens], "counts": [np.array(c) for c in counts]}
    m = ETM(vocab, embeddings=emb.astype(dtype), num_topics=K, epochs=epochs + 1, t_hidden_size=H,
            batch_size=BATCH, lr=LR, wdecay=WDECAY, train_embeddings=False, debug_mode=False)
    reset_peak()
    base = rss_mb()
    wall, cpu = timed(lambda: m.fit(train))
    answer_json({"per": wall / epochs, "cpu": cpu / epochs, "fit_peak": peak_mb() - base,
                 "npmi": npmi(m.get_topics(10), docs)})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs="*")
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--iters", type=int, default=10)
    ap.add_argument("--skip-peer", action="store_true")
    ap.add_argument("--peer-python", default=sys.executable, help="interpreter that has torch and embedded-topic-model")
    ap.add_argument("--only", default="vae,peer,em,lda", help="which of vae, peer, em and lda to run")
    ap.add_argument("--peer-float64", action="store_true",
                    help="also run the peer in float64, the precision of morvel's trainer (a control)")
    a = ap.parse_args()
    if a.child:
        which = a.child[0]
        if which == "morvel":
            child_morvel(a.child[1], int(a.child[2]), int(a.child[3]))
        elif which == "lda":
            child_lda()
        else:
            child_peer(int(a.child[1]), a.child[2])
        return

    print(f"manual pages, V <= {VOCAB}, E = {WIDTH}, K = {K}; vae: H = {H}, batch {BATCH}, {a.epochs} epochs; "
          f"em: {a.iters} iterations")
    print(f"{'model':26} {'s/step':>9} {'CPU s':>8} {'fit MB':>8} {'NPMI':>8}")
    runs = [("morvel ETM vae, 1 CPU", sys.executable, ("morvel", "vae", a.epochs, 1))]
    peer_ok = subprocess.run([a.peer_python, "-c", "import torch, embedded_topic_model"],
                             capture_output=True).returncode == 0
    if not a.skip_peer and peer_ok:
        runs.append(("peer ETM, 1 CPU", a.peer_python, ("peer", a.epochs, "float32")))
        if a.peer_float64:
            runs.append(("peer ETM float64, 1 CPU", a.peer_python, ("peer", a.epochs, "float64")))
    elif not a.skip_peer:
        print("embedded-topic-model (with torch) is not installed: peer skipped")
    runs += [("morvel ETM em, 1 CPU", sys.executable, ("morvel", "em", a.iters, 1)),
             ("morvel ETM em, 4 CPUs", sys.executable, ("morvel", "em", a.iters, 4)),
             ("morvel LDA (total s)", sys.executable, ("lda",))]
    only = set(a.only.split(","))
    runs = [r for r in runs if (r[2][0] if r[2][0] in ("peer", "lda") else r[2][1]) in only]
    rows = {}
    for label, python, args in runs:
        out = subprocess.run([python, __file__, "--child", *map(str, args)], capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{label} failed: {out.stderr.strip().splitlines()[-1:]}")
            continue
        r = __import__("json").loads(out.stdout.strip().splitlines()[-1])
        rows[label] = r
        print(f"{label:26} {r['per']:9.3f} {r['cpu']:8.3f} {r['fit_peak']:8.1f} {r['npmi']:8.4f}")
    one, four = rows.get("morvel ETM em, 1 CPU"), rows.get("morvel ETM em, 4 CPUs")
    if one and four:
        print(f"em speed-up on 4 CPUs: {one['per'] / four['per']:.2f}x")
    peer, ours = rows.get("peer ETM, 1 CPU"), rows.get("morvel ETM vae, 1 CPU")
    if peer and ours:
        print(f"vae seconds per epoch, peer / morvel: {peer['per'] / ours['per']:.2f}")


if __name__ == "__main__":
    main()
