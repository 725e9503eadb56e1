"""PartyEmbeddings speed on the machine's manual pages, the manual section as the group (a second run
adds the first letter of the page name as a control), against gensim's Doc2Vec.

The peer is Doc2Vec(dm=1, dm_mean=1, hs=0, negative=5, window=5, sample=1e-4, vector_size=100,
epochs=5, workers=1, min_count=5) trained on the same token lists tagged by the group (and the control
level in the second run), followed by scikit-learn's PCA of the group vectors. gensim's trainer reads
at most 10000 tokens of one document, so its documents are cut into pieces of that length with the
same tags. Every fit runs on one CPU, in a child process of its own.

  s/epoch   morvel: (fit with E epochs - fit with 1) / (E - 1), so vocabulary, intake and placement are
            left out; gensim: train() / E, after build_vocab (PCA timed apart); CPU seconds of the
            process (robust on a shared machine), wall seconds beside them
  words/s   in-vocabulary tokens of the corpus x E / the training's CPU time (before subsampling)
  peak MB   growth of the peak resident size over the process's size before that fit; every fit is
            measured in a fresh child process of its own, so that no run reuses another's memory

    python bench/bench_party_embeddings.py [--pages 0] [--epochs 5] [--workers 1]
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GENSIM_MAX = 10000
RUNS = ("morvel-group", "gensim-group", "morvel-control", "gensim-control")


def parent(args):
    results = {}
    for run in RUNS:
        out = subprocess.run([sys.executable, __file__, "--only", run, "--pages", str(args.pages), "--epochs",
                              str(args.epochs), "--workers", str(args.workers)], capture_output=True, text=True)
        if out.returncode != 0:
            print(out.stdout + out.stderr)
            return 1
        lines = out.stdout.splitlines()
        if run == RUNS[0]:
            print(lines[0])
        results[run] = json.loads(lines[-1])
    print(f"{'run':24} {'s/epoch':>9} {'wall':>8} {'words/s':>11} {'peak MB':>8} {'vocab':>7}")
    for label, key in (("group", "group"), ("group + first letter", "control")):
        o, g = results[f"morvel-{key}"], results[f"gensim-{key}"]
        for name, r in (("morvel", o), ("gensim", g)):
            extra = f"   (+ PCA {r['pca'] * 1e3:.1f} ms)" if "pca" in r else ""
            print(f"{name + ' ' + label:24} {r['cpu']:9.3f} {r['wall']:8.3f} {r['words']:11.0f} {r['peak']:8.0f} "
                  f"{r['vocab']:7d}{extra}")
        print(f"  morvel epoch is {g['cpu'] / o['cpu']:.2f}x the speed of gensim's on one worker")
    return 0


def pin(workers):
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:workers])
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pages", type=int, default=0, help="manual pages to use (0: all)")
    ap.add_argument("--epochs", type=int, default=5)
    ap.add_argument("--workers", type=int, default=1, help="CPUs this process may use")
    ap.add_argument("--only", choices=RUNS, help=argparse.SUPPRESS)  # one measurement, in a child
    args = ap.parse_args()
    if not args.only:
        return parent(args)
    pin(args.workers)

    import numpy as np

    sys.path.insert(0, HERE)
    import _corpus
    from _measure import peak_mb, reset_peak, rss_mb
    from _morvel import PartyEmbeddings

    try:
        from gensim.models.doc2vec import Doc2Vec, TaggedDocument
        from sklearn.decomposition import PCA
    except ImportError:
        print("gensim and scikit-learn are needed (pip install gensim scikit-learn)")
        return 1

    docs, sections, names = _corpus.man_page_docs(limit=args.pages or None, with_names=True)
    groups = [f"man{s}" for s in sections]
    letters = [n[:1].lower() for n in names]
    E = args.epochs
    print(f"corpus: {len(docs)} pages, {sum(map(len, docs))} tokens, groups {sorted(set(groups))}, "
          f"{len(set(letters))} first letters; {args.workers} CPU(s), {E} epochs")

    settings = dict(vector_size=100, window=5, min_count=5, negative=5, sample=1e-4, learning_rate=0.025, seed=1)

    def ours(control):
        def fit(epochs):
            base = rss_mb()
            reset_peak()
            c0, w0 = time.process_time(), time.perf_counter()
            m = PartyEmbeddings(2, **settings).fit(docs, group=groups, control=control, iters=epochs)
            return m, time.process_time() - c0, time.perf_counter() - w0, peak_mb() - base

        m, cE, wE, peak = fit(E)  # first, so that its peak is not hidden by memory a run before freed
        _, c1, w1, _ = fit(1)
        vocab = set(m.vocabulary)
        tokens = sum(1 for d in docs for w in d if w in vocab)
        per, wall = ((cE - c1) / (E - 1), (wE - w1) / (E - 1)) if E > 1 else (cE, wE)
        return {"cpu": per, "wall": wall, "words": tokens / per, "peak": peak, "vocab": len(vocab)}

    def theirs(control):
        tagged = []
        for i, d in enumerate(docs):
            tags = [groups[i]] + ([f"c:{control[i]}"] if control else [])
            for s in range(0, len(d), GENSIM_MAX):
                tagged.append(TaggedDocument(d[s:s + GENSIM_MAX], tags))
        base = rss_mb()
        reset_peak()
        m = Doc2Vec(dm=1, dm_mean=1, hs=0, negative=5, window=5, sample=1e-4, vector_size=100, epochs=E, workers=1,
                    min_count=5, alpha=0.025, seed=1)
        m.build_vocab(tagged)
        c0, w0 = time.process_time(), time.perf_counter()
        m.train(tagged, total_examples=len(tagged), epochs=E)
        t_train, w_train = time.process_time() - c0, time.perf_counter() - w0
        t0 = time.perf_counter()
        PCA(2).fit_transform(np.vstack([m.dv[g] for g in sorted(set(groups))]))
        t_pca = time.perf_counter() - t0
        peak = peak_mb() - base
        vocab = m.wv.key_to_index
        tokens = sum(1 for d in docs for w in d if w in vocab)
        return {"cpu": t_train / E, "wall": w_train / E, "words": tokens * E / t_train, "peak": peak,
                "vocab": len(vocab), "pca": t_pca}

    who, what = args.only.split("-")
    control = letters if what == "control" else None
    print(json.dumps(ours(control) if who == "morvel" else theirs(control)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
