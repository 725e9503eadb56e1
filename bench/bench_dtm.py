"""DTM fit speed against gensim's LdaSeqModel (the same model, fitted by the same variational EM)
and, for reference only, tomotopy's DTModel (a sampler for a related model), K = 10.

Corpus: every manual page of sections 1 and 8 (bench/_corpus.py) in page order, tokenized as in
bench_lda.py and pruned to words found in 5 or more pages and at most half of them; split by page
order into 5 equal time slices. gensim needs about a second per page and per EM iteration, so the
head-to-head runs on an evenly spaced subset of the pages (--gensim-docs, pruned the same way), for
one EM iteration, under a time cap (--gensim-cap). Priors for both: alpha 0.01, chain variance
0.005, observation variance 0.5.

Each configuration runs in its own process (peak memory = that process's max RSS, corpus
included), pinned to as many CPUs as it has workers. Reported per run: seconds per EM iteration,
E-step and M-step apart, peak memory and the variational bound after the run:
  morvel   DTM.fit; whole iterations from the progress reports (the start timed apart by a fit with
           iters=0). E-step and M-step from build-bench/bench_dtm_steps on the same corpus (the
           core's two halves timed apart on 1 and 4 workers; `make bench` builds it).
  gensim   LdaSeqModel(initialize="own") with random starting statistics, one EM iteration; its
           E-step (lda_seq_infer) and M-step (fit_lda_seq_topics) timed by wrapping them.
  tomotopy DTModel.train(workers=...); seconds per sweep and ll_per_word (not comparable).

    python bench/bench_dtm.py [--iters 3] [--workers 1 4] [--gensim-docs 1000] [--gensim-cap 1800]
                              [--pages N] [--skip gensim tomotopy]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

from _measure import peak_mb

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "out")
STEPS = os.path.join(ROOT, "build-bench", "bench_dtm_steps")
K, T = 10, 5
ALPHA, CHAIN_VARIANCE, OBS_VARIANCE = 0.01, 0.005, 0.5


def corpus_path(name):
    return os.path.join(OUT, f"dtm_{name}.json")


def build_corpora(subset, pages=None):
    sys.path.insert(0, HERE)
    import _corpus
    import morvel

    texts = _corpus.man_page_texts(pages)
    tokens = morvel.tokenize_many(texts, stopwords=morvel.stopwords("en"), token_regex=r"[^\W\d_]{3,}")
    os.makedirs(OUT, exist_ok=True)
    sizes = {}
    picks = {"full": tokens, "subset": [tokens[i * len(tokens) // subset] for i in range(min(subset, len(tokens)))]}
    for name, docs in picks.items():
        c = morvel.Corpus.from_documents(docs, min_doc_freq=5, max_doc_fraction=0.5)
        docs = [d for d in c.documents() if d]
        times = [i * T // len(docs) for i in range(len(docs))]
        with open(corpus_path(name), "w") as f:
            json.dump({"docs": docs, "times": times}, f)
        # The same documents as word ids for the native steps program.
        vocab = {w: i for i, w in enumerate(sorted({w for d in docs for w in d}))}
        with open(corpus_path(name) + ".ids", "w") as f:
            f.write(f"{len(vocab)} {T}\n")
            for d, t in zip(docs, times):
                f.write(" ".join([str(t)] + [str(vocab[w]) for w in d]) + "\n")
        sizes[name] = (len(docs), len(vocab), sum(map(len, docs)))
    return sizes


# ---- one configuration per process


def run_morvel(docs, times, workers, iters):
    import morvel

    corpus = morvel.Corpus.from_documents(docs)

    def fit(n, progress=False):
        m = morvel.DTM(K, alpha=ALPHA, chain_variance=CHAIN_VARIANCE, obs_variance=OBS_VARIANCE, seed=1)
        t0 = time.perf_counter()
        m.fit(corpus, times, iters=n, progress=progress)
        return time.perf_counter() - t0, m

    start, _ = fit(0)
    stamps = []
    t0 = time.perf_counter()
    _, m = fit(iters, lambda it, total, payload: stamps.append(time.perf_counter() - t0))
    return {"per": (stamps[-1] - start) / len(stamps), "first": stamps[0] - start, "start": start,
            "bound": m.bound}


def run_gensim(docs, times, workers, iters):
    import numpy as np
    from gensim.corpora import Dictionary
    from gensim.models import ldaseqmodel

    spent = {}

    def timed(name, key):
        inner = getattr(ldaseqmodel.LdaSeqModel, name)

        def wrapper(*args, **kwargs):
            t0 = time.perf_counter()
            out = inner(*args, **kwargs)
            spent[key] = spent.get(key, 0.0) + time.perf_counter() - t0
            spent[key + "_value"] = out[0] if isinstance(out, tuple) else out
            return out

        setattr(ldaseqmodel.LdaSeqModel, name, wrapper)

    timed("lda_seq_infer", "e")
    timed("fit_lda_seq_topics", "m")
    d = Dictionary(docs)
    bow = [d.doc2bow(x) for x in docs]
    slices = [times.count(t) for t in range(T)]
    sstats = np.random.default_rng(1).gamma(100.0, 0.01, (len(d), K))
    t0 = time.perf_counter()
    # em_min_iter=1, em_max_iter=0: exactly one EM iteration.
    ldaseqmodel.LdaSeqModel(corpus=bow, time_slice=slices, id2word=d, num_topics=K, alphas=ALPHA,
                            chain_variance=CHAIN_VARIANCE, obs_variance=OBS_VARIANCE, initialize="own", sstats=sstats,
                            em_min_iter=1, em_max_iter=0)
    total = time.perf_counter() - t0
    per = spent["e"] + spent["m"]
    return {"per": per, "first": per, "start": total - per, "e": spent["e"], "m": spent["m"],
            "bound": spent["e_value"] + spent["m_value"]}


def run_tomotopy(docs, times, workers, iters):
    import tomotopy as tp

    m = tp.DTModel(k=K, t=T, seed=1)
    for d, t in zip(docs, times):
        m.add_doc(d, timepoint=t)
    t0 = time.perf_counter()
    m.train(1, workers=workers)
    start = time.perf_counter() - t0
    t0 = time.perf_counter()
    m.train(iters, workers=workers)
    per = (time.perf_counter() - t0) / iters
    return {"per": per, "first": per, "start": start, "ll_per_word": m.ll_per_word}


RUNNERS = {"morvel": run_morvel, "gensim": run_gensim, "tomotopy": run_tomotopy}


def child(lib, corpus, workers, iters):
    with open(corpus_path(corpus)) as f:
        data = json.load(f)
    r = RUNNERS[lib](data["docs"], data["times"], workers, iters)
    r["peak_mb"] = peak_mb()
    print(json.dumps(r))



def run_child(lib, corpus, workers, iters, timeout=None):
    cpus = sorted(os.sched_getaffinity(0))[:workers]
    env = dict(os.environ, OMP_NUM_THREADS=str(workers), OPENBLAS_NUM_THREADS=str(workers),
               MKL_NUM_THREADS=str(workers))
    try:
        out = subprocess.run([sys.executable, __file__, "--child", lib, corpus, str(workers), str(iters)],
                             capture_output=True, text=True, env=env, timeout=timeout,
                             preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    except subprocess.TimeoutExpired:
        return {"error": f"more than {timeout:.0f} s; stopped"}
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def native_steps(corpus):
    """E-step and M-step seconds on 1 and 4 workers from the native steps program."""
    if not os.access(STEPS, os.X_OK):
        return {}
    out = subprocess.run([STEPS, "--corpus", corpus_path(corpus) + ".ids"], capture_output=True, text=True)
    steps = {}
    for w, e, m in re.findall(r"(\d+) worker\(s\): E-step ([\d.]+) s \(x[\d.]+\), M-step ([\d.]+) s", out.stdout):
        steps[int(w)] = (float(e), float(m))
    return steps


def available(lib):
    probe = subprocess.run([sys.executable, "-c", f"import {lib}"], capture_output=True)
    return probe.returncode == 0


def row(lib, workers, r, steps=None):
    if "error" in r:
        return f"{lib:9} {workers:>7} {r['error']}"
    e, m = (r["e"], r["m"]) if "e" in r else (steps or {}).get(workers, (float("nan"), float("nan")))
    score = f"{r['bound']:14.6g}" if "bound" in r else f"{r['ll_per_word']:10.4f} ll/word"
    return (f"{lib:9} {workers:>7} {r['start']:8.2f} {r['first']:8.2f} {r['per']:8.2f} {e:8.2f} {m:8.2f} "
            f"{r['peak_mb']:8.0f} {score}")


HEADER = f"{'library':9} {'workers':>7} {'start s':>8} {'iter1 s':>8} {'s/iter':>8} {'E s':>8} {'M s':>8} {'peak MB':>8} {'bound':>14}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--iters", type=int, default=3, help="EM iterations of morvel, sweeps of tomotopy")
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--gensim-docs", type=int, default=1000, help="pages of the head-to-head subset")
    ap.add_argument("--gensim-cap", type=float, default=1800, help="seconds before gensim is stopped")
    ap.add_argument("--pages", type=int, default=None, help="use only the first pages (a quick run)")
    ap.add_argument("--skip", nargs="*", default=[])
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1], int(args.child[2]), int(args.child[3]))
        return

    t0 = time.perf_counter()
    sizes = build_corpora(args.gensim_docs, args.pages)
    print(f"corpora built in {time.perf_counter() - t0:.1f}s; K={K}, T={T}; E and M of morvel from {STEPS}"
          + ("" if os.access(STEPS, os.X_OK) else " (not built: `make bench` builds it)"))

    D, V, N = sizes["full"]
    print(f"\nall pages: {D} documents, {V} words, {N} tokens")
    print(HEADER)
    steps = native_steps("full")
    full = {}
    for w in args.workers:
        full[w] = run_child("morvel", "full", w, args.iters)
        print(row("morvel", w, full[w], steps))
    if "tomotopy" not in args.skip and available("tomotopy"):
        for w in args.workers:
            print(row("tomotopy", w, run_child("tomotopy", "full", w, args.iters)))
    lo, hi = min(args.workers), max(args.workers)
    if lo != hi and "error" not in full[lo] and "error" not in full[hi]:
        print(f"morvel {lo} -> {hi} workers: EM iteration {full[lo]['per'] / full[hi]['per']:.2f}x", end="")
        if lo in steps and hi in steps:
            print(f", E-step {steps[lo][0] / steps[hi][0]:.2f}x, M-step {steps[lo][1] / steps[hi][1]:.2f}x", end="")
        print()

    if "gensim" in args.skip or not available("gensim"):
        print("\ngensim skipped")
        return
    D, V, N = sizes["subset"]
    print(f"\nhead-to-head on {D} evenly spaced pages: {V} words, {N} tokens; one worker")
    print(HEADER)
    steps = native_steps("subset")
    ours = run_child("morvel", "subset", 1, args.iters)
    print(row("morvel", 1, ours, steps))
    theirs = run_child("gensim", "subset", 1, 1, timeout=args.gensim_cap)
    print(row("gensim", 1, theirs))
    if "error" not in ours and "error" not in theirs:
        print(f"EM iteration: morvel is {theirs['per'] / ours['first']:.0f}x the speed of gensim (first iterations)")
        if 1 in steps:
            print(f"E-step {theirs['e'] / steps[1][0]:.0f}x, M-step {theirs['m'] / steps[1][1]:.0f}x")


if __name__ == "__main__":
    main()
