"""DETM against topmost's DETM (PyTorch), both on one thread.

Fits: the manual pages (bench/_corpus.py) with the vocabulary cut to the 5,000 most frequent words,
split into 10 time slices by document order, and 300-wide word embeddings, a fixed random
projection of the words' document co-occurrence rows (the same embeddings for both). K = 20,
hidden width 800, eta network 200 wide with 3 layers, batch 1000, lr 0.005, wdecay 1.2e-6.

The peer is topmost's DETM module with its word embeddings fixed, trained by torch's Adam with the
same settings (it needs torch, `pip install torch==2.13.0` CPU build, and `pip install --no-deps
topmost`; the module file is loaded on its own, so topmost's other dependencies are not needed).

Each fit runs in a process of its own pinned to one CPU; the table gives wall and CPU seconds per
epoch (morvel's without the setup and final pass, measured by a fit of 0 epochs) and the memory the
fit adds at its peak.

    python bench/bench_detm.py [--epochs 2] [--skip-peer]
"""
import argparse
import importlib.util
import json
import os
import subprocess
import sys

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

from _measure import peak_mb, reset_peak, rss_mb  # noqa: E402
from _runs import answer_json  # noqa: E402
from bench_etm import corpus as etm_corpus, pin  # noqa: E402
from bench_prodlda import timed  # noqa: E402

K, H, E, N, BATCH, LR, WDECAY, VOCAB, WIDTH, SLICES = 20, 800, 200, 3, 1000, 0.005, 1.2e-6, 5000, 300, 10


def corpus():
    """(documents, times, vocabulary by frequency, embeddings V x WIDTH): bench_etm's corpus with a
    larger vocabulary, cut into SLICES runs of documents."""
    docs, vocab, emb = etm_corpus(VOCAB)
    times = [d * SLICES // len(docs) for d in range(len(docs))]
    return docs, times, vocab, emb


def child_morvel(epochs):
    import _morvel
    pin(1)
    docs, times, vocab, emb = corpus()
    m = _morvel.DETM(K, hidden_size=H, eta_hidden_size=E, eta_nlayers=N, batch_size=BATCH, lr=LR, wdecay=WDECAY,
                     seed=1)
    # A fit without epochs prices what is not training (setup and the final pass over every
    # document); the peer's loop has neither.
    wall0, cpu0 = timed(lambda: m.fit(docs, emb, vocab, times=times, iters=0, progress=False))
    reset_peak()
    base = rss_mb()
    wall, cpu = timed(lambda: m.fit(docs, emb, vocab, times=times, iters=epochs, progress=False))
    answer_json({"per": (wall - wall0) / epochs, "cpu": (cpu - cpu0) / epochs, "fit_peak": peak_mb() - base,
                 "docs": len(docs)})


def peer_module():
    root = importlib.util.find_spec("topmost").submodule_search_locations[0]
    path = os.path.join(root, "models", "dynamic", "DETM.py")
    spec = importlib.util.spec_from_file_location("topmost_detm", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod.DETM


def child_peer(epochs):
    import torch
    pin(1)
    torch.set_num_threads(1)
    torch.manual_seed(1)
    DETM = peer_module()
    docs, times, vocab, emb = corpus()
    index = {w: i for i, w in enumerate(vocab)}
    bows = torch.zeros(len(docs), len(vocab))
    for i, d in enumerate(docs):
        for w in d:
            bows[i, index[w]] += 1.0
    times_t = torch.tensor(times)
    freq = torch.zeros(SLICES, len(vocab))
    for t in range(SLICES):
        freq[t] = bows[times_t == t].mean(0)
    m = DETM(len(vocab), SLICES, len(docs), freq, num_topics=K, train_WE=True, en_units=H, eta_hidden_size=E,
             rho_size=WIDTH, eta_nlayers=N, delta=0.005)
    # Fixed embeddings, as in the morvel fit (the module's own fixed path does not build).
    m.rho.weight.data = torch.from_numpy(emb).float()
    m.rho.weight.requires_grad_(False)
    opt = torch.optim.Adam([p for p in m.parameters() if p.requires_grad], lr=LR, weight_decay=WDECAY)

    def train():
        m.train()
        for _ in range(epochs):
            perm = torch.randperm(len(docs))
            for start in range(0, len(docs), BATCH):
                idx = perm[start:start + BATCH]
                loss = m(bows[idx], times_t[idx])["loss"]
                opt.zero_grad()
                loss.backward()
                opt.step()

    reset_peak()
    base = rss_mb()
    wall, cpu = timed(train)
    answer_json({"per": wall / epochs, "cpu": cpu / epochs, "fit_peak": peak_mb() - base, "docs": len(docs)})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs="*")
    ap.add_argument("--epochs", type=int, default=2)
    ap.add_argument("--skip-peer", action="store_true")
    ap.add_argument("--peer-python", default=sys.executable, help="interpreter that has torch and topmost")
    a = ap.parse_args()
    if a.child:
        (child_morvel if a.child[0] == "morvel" else child_peer)(int(a.child[1]))
        return

    print(f"manual pages, V <= {VOCAB}, L = {WIDTH}, T = {SLICES}, K = {K}, H = {H}, E = {E}, N = {N}, "
          f"batch {BATCH}, {a.epochs} epochs, 1 CPU")
    print(f"{'model':22} {'s/epoch':>9} {'CPU s':>8} {'fit MB':>8}")
    runs = [("morvel DETM", sys.executable, ("morvel", a.epochs))]
    probe = "import importlib.util, torch; assert importlib.util.find_spec('topmost')"
    peer_ok = subprocess.run([a.peer_python, "-c", probe], capture_output=True).returncode == 0
    if not a.skip_peer and peer_ok:
        runs.append(("topmost DETM", a.peer_python, ("peer", a.epochs)))
    elif not a.skip_peer:
        print("topmost (with torch) is not installed: peer skipped")
    rows = {}
    for label, python, args in runs:
        out = subprocess.run([python, __file__, "--child", *map(str, args)], capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{label} failed: {out.stderr.strip().splitlines()[-1:]}")
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        rows[label] = r
        print(f"{label:22} {r['per']:9.3f} {r['cpu']:8.3f} {r['fit_peak']:8.1f}   ({r['docs']} documents)")
    peer, ours = rows.get("topmost DETM"), rows.get("morvel DETM")
    if peer and ours:
        print(f"seconds per epoch, topmost / morvel: {peer['per'] / ours['per']:.2f}")


if __name__ == "__main__":
    main()
