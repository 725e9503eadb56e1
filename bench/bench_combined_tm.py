"""CombinedTM and ZeroShotTM against contextualized-topic-models' classes of the same names.

Data: the manual pages (bench/_corpus.py) with the vocabulary cut to the 2,000 most frequent words;
every document gets a fixed 384-wide embedding, a seeded random projection of its tf-idf row (the
same rows to every library). K = 50, H = 100, batch 64, 20 epochs, learning rate 0.002, momentum
0.99. Each fit runs in a process of its own pinned to 1 or 4 CPUs (torch threads and our pool
alike); the table gives documents per second per epoch, seconds per epoch, the peak memory the fit
adds over what the process held before it, the final bound (the peer's: minus its last epoch's mean
loss per document), the CPU seconds per epoch (other load on the machine stretches the wall time,
not the CPU time) and transform throughput. The peer runs when it can be imported; to install it
into the project's .venv:

    .venv/bin/pip install torch==2.13.0      # the CPU build; never an unpinned torch
    .venv/bin/pip install --no-deps contextualized-topic-models
    .venv/bin/pip install scipy scikit-learn matplotlib wordcloud gensim

    python bench/bench_combined_tm.py [--epochs 20] [--batch 64] [--skip-peer] [--peer-dtype float64]

--peer-dtype float64 trains the peer in double precision (weights, inputs and arithmetic), the
precision our network computes in: a like-for-like measure of the arithmetic cost.
"""
import argparse
import collections
import json
import os
import subprocess
import sys

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

from _corpus import man_page_docs_top  # noqa: E402
from _measure import peak_mb, reset_peak, rss_mb  # noqa: E402
from _runs import answer_json  # noqa: E402
from bench_prodlda import timed  # noqa: E402

K, H, LR, MOMENTUM, VOCAB, WIDTH = 50, 100, 0.002, 0.99, 2000, 384


def corpus():
    return man_page_docs_top(VOCAB)


def embeddings(docs):
    """A seeded random projection of each document's tf-idf row, rows of unit length."""
    vocab = sorted({w for d in docs for w in d})
    index = {w: i for i, w in enumerate(vocab)}
    df = np.zeros(len(vocab))
    for d in docs:
        for w in set(d):
            df[index[w]] += 1
    idf = np.log(len(docs) / df)
    proj = np.random.default_rng(7).standard_normal((len(vocab), WIDTH)) / np.sqrt(WIDTH)
    out = np.zeros((len(docs), WIDTH))
    for i, d in enumerate(docs):
        c = collections.Counter(index[w] for w in d)
        ids = np.fromiter(c, int)
        out[i] = (np.fromiter(c.values(), float) * idf[ids]) @ proj[ids]
    return out / np.maximum(np.linalg.norm(out, axis=1, keepdims=True), 1e-12)


def pin(cpus):
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])


def child_morvel(cls, cpus, epochs, batch):
    import _morvel
    pin(cpus)
    docs = corpus()
    emb = embeddings(docs)
    m = getattr(_morvel, cls)(K, hidden_size=H, batch_size=batch, lr=LR, seed=1)
    reset_peak()
    base = rss_mb()
    wall, cpu = timed(lambda: m.fit(docs, emb, iters=epochs))
    fit_peak = peak_mb() - base
    twall, tcpu = timed(lambda: m.transform(docs, emb))
    answer_json({"per": wall / epochs, "cpu": cpu / epochs, "docs": len(docs), "fit_peak": fit_peak,
                 "bound": m.bound, "transform": len(docs) / twall, "transform_cpu": len(docs) / tcpu})


def child_peer(cls, cpus, epochs, batch, dtype="float32"):
    import torch
    from contextualized_topic_models.datasets.dataset import CTMDataset
    from contextualized_topic_models.models import ctm
    from sklearn.feature_extraction.text import CountVectorizer

    pin(cpus)
    torch.set_num_threads(cpus)
    tdtype = getattr(torch, dtype)
    # The peer's dataset hands out float32 tensors whatever the default type; in double precision the
    # rows are converted as they are drawn, and the network is built with double weights.
    torch.set_default_dtype(tdtype)

    class Dataset(CTMDataset):
        def __getitem__(self, i):
            return {k: v.to(tdtype) for k, v in super().__getitem__(i).items()}

    docs = corpus()
    emb = embeddings(docs).astype(np.float32)
    cv = CountVectorizer(analyzer=lambda d: d)
    bow = cv.fit_transform(docs)
    idx2token = dict(enumerate(cv.get_feature_names_out()))
    data = (CTMDataset if dtype == "float32" else Dataset)(X_contextual=emb, X_bow=bow, idx2token=idx2token)
    m = getattr(ctm, cls)(bow_size=bow.shape[1], contextual_size=WIDTH, n_components=K, hidden_sizes=(H, H),
                          batch_size=batch, lr=LR, momentum=MOMENTUM, num_epochs=epochs,
                          num_data_loader_workers=0)
    m.model.to(tdtype)
    losses = []
    train_epoch = m._train_epoch

    def recorded(loader):
        seen, loss = train_epoch(loader)
        losses.append(loss)
        return seen, loss

    m._train_epoch = recorded
    reset_peak()
    base = rss_mb()
    # Training alone: the peer's closing pass over the training documents is left out.
    wall, cpu = timed(lambda: m.fit(data, do_train_predictions=False))
    fit_peak = peak_mb() - base
    twall, tcpu = timed(lambda: m.get_doc_topic_distribution(data, n_samples=1))
    answer_json({"per": wall / epochs, "cpu": cpu / epochs, "docs": len(docs), "fit_peak": fit_peak,
                 "bound": -losses[-1], "transform": len(docs) / twall, "transform_cpu": len(docs) / tcpu})


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs="*")
    ap.add_argument("--epochs", type=int, default=20)
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--classes", default="CombinedTM,ZeroShotTM")
    ap.add_argument("--cpus", default="1,4")
    ap.add_argument("--skip-peer", action="store_true")
    ap.add_argument("--peer-dtype", choices=("float32", "float64"), default="float32")
    ap.add_argument("--libs", default="morvel,ctm")
    a = ap.parse_args(argv)
    if a.child:
        lib, cls, cpus = a.child[0], a.child[1], int(a.child[2])
        if lib == "morvel":
            child_morvel(cls, cpus, a.epochs, a.batch)
        else:
            child_peer(cls, cpus, a.epochs, a.batch, a.peer_dtype)
        return

    peer_ok = not a.skip_peer and subprocess.run(
        [sys.executable, "-c", "import torch, contextualized_topic_models"], capture_output=True).returncode == 0
    if not a.skip_peer and not peer_ok:
        print("contextualized-topic-models (with torch) is not installed: peer skipped")
    print(f"manual pages, V <= {VOCAB}, E = {WIDTH}, K = {K}, H = {H}, batch {a.batch}, {a.epochs} epochs, "
          f"peer in {a.peer_dtype}")
    print(f"{'library':8} {'class':11} {'CPUs':>4} {'docs/s':>8} {'s/epoch':>8} {'CPU s':>7} {'fit MB':>7} "
          f"{'bound':>10} {'transform docs/s':>17} {'per CPU s':>10}")
    rows = {}
    for cls in a.classes.split(","):
        for lib in [lib for lib in a.libs.split(",") if lib == "morvel" or peer_ok]:
            for cpus in map(int, a.cpus.split(",")):
                out = subprocess.run([sys.executable, __file__, "--epochs", str(a.epochs), "--batch", str(a.batch),
                                      "--peer-dtype", a.peer_dtype, "--child", lib, cls, str(cpus)],
                                     capture_output=True, text=True)
                if out.returncode != 0:
                    print(f"{lib:8} {cls:11} {cpus:>4} failed: {out.stderr.strip().splitlines()[-1:]}")
                    continue
                r = rows[(lib, cls, cpus)] = json.loads(out.stdout.strip().splitlines()[-1])
                print(f"{lib:8} {cls:11} {cpus:>4} {r['docs'] / r['per']:8.0f} {r['per']:8.3f} {r['cpu']:7.3f} "
                      f"{r['fit_peak']:7.0f} {r['bound']:10.2f} {r['transform']:17.0f} {r['transform_cpu']:10.0f}")
    print()
    for cls in a.classes.split(","):
        one, four = rows.get(("morvel", cls, 1)), rows.get(("morvel", cls, 4))
        if one and four:
            print(f"{cls}: morvel on 4 CPUs is {one['per'] / four['per']:.2f}x its one-CPU throughput")
        for cpus in (1, 4):
            ours, peer = rows.get(("morvel", cls, cpus)), rows.get(("ctm", cls, cpus))
            if ours and peer:
                print(f"{cls}, {cpus} CPU(s): morvel epoch is {peer['per'] / ours['per']:.2f}x the peer's speed "
                      f"({peer['cpu'] / ours['cpu']:.2f}x in CPU time), transform {ours['transform'] / peer['transform']:.2f}x")


if __name__ == "__main__":
    main()
