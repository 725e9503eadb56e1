"""LDA fit time, fixed cost, scaling and peak memory against tomotopy on the machine's manual pages.

Corpus: the first 6,000 manual pages of sections 1 and 8 (bench/_corpus.py), tokenized with
morvel.tokenize_many (letter runs of 3+ letters, lowercased, English stopwords removed), pruned to
words found in 5 or more pages and at most half of them, and shuffled with a fixed seed: pages sorted
by name put the long ones together, which would load the contiguous document ranges of batched
workers unevenly. Both libraries see the same documents in the same order.

Fit time, one child process per K in which both libraries run side by side, alternating, best of
--repeat:
  morvel    LDA(K, alpha_sum=0.1*K, beta=0.01, optimize_interval=0, num_threads=W).fit(corpus,
            iters=N, num_samples=1, sample_interval=0, check_every=0, keep_theta_draws=False),
            the whole call, with the Corpus built before timing
  tomotopy  LDAModel(k=K, alpha=0.1, eta=0.01), optim_interval=0, its documents added before
            timing; train(N, workers=W), the whole call
  ratio     tomotopy time / morvel time: above 1, morvel is faster
  cpu       the process's CPU time over the same call (all its threads), best of --repeat, and its
            ratio: on a shared machine it shows whether a run's workers got processors at all
Fixed cost: the same calls with no sweeps (iters=0, train(0)), one worker, against one sweep of
morvel's one-worker fit ((time of the fit - fixed cost) / N). Scaling: the one-worker time over the
W-worker time. Peak memory: one child per library, K and W running a fit of a few sweeps; the
peak resident size above the size with the token lists loaded. morvel's Corpus is built first and
the heap its building freed is handed back before the fit (building converts every token string at
once; that passing peak belongs to corpus building, not to the fit); tomotopy adds its documents
inside the measured span.
gensim and scikit-learn (variational, K = 100, seconds per pass) are listed for orientation.
Contention (--contention): what four workers can reach on this machine, K by K, each fit a child
process pinned with sched_setaffinity to CPUs of its own (the last four the parent may use), best
of --repeat: a one-worker fit alone, then four independent one-worker fits at once on four CPUs
(if each takes X% more CPU than alone, the machine lets four workers reach at most 4/(1+X) times
one); and the four-worker fit on one CPU (a pool of one thread runs the four ranges one after
another: same results, no concurrency) and on four CPUs. The first against the one-worker fit is
the extra work of the batched sweep itself, the second against the first what running the four
ranges at once costs. The same for tomotopy's one- and four-worker fits where it is installed.

    python bench/bench_lda.py [--topics 20 100 1000] [--workers 1 4 8] [--sweeps 40] [--repeat 2]
                              [--docs 6000] [--skip tomotopy gensim sklearn memory] [--contention]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import _corpus
import _measure
import _runs

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")


def corpus_path(num_docs):
    return os.path.join(OUT, f"lda_corpus_{num_docs}.json")


# ---- the two libraries


def morvel_fit(corpus, k, workers, sweeps):
    import morvel

    m = morvel.LDA(k, alpha_sum=0.1 * k, beta=0.01, seed=1, optimize_interval=0, num_threads=workers)
    t0, c0 = time.perf_counter(), time.process_time()
    m.fit(corpus, iters=sweeps, num_samples=1, sample_interval=0, progress=False, keep_theta_draws=False,
          check_every=0)
    return time.perf_counter() - t0, time.process_time() - c0, m


def tomotopy_fit(docs, k, workers, sweeps):
    import tomotopy as tp

    m = tp.LDAModel(k=k, alpha=0.1, eta=0.01, seed=1)
    for d in docs:
        m.add_doc(d)
    m.optim_interval = 0
    t0, c0 = time.perf_counter(), time.process_time()
    m.train(sweeps, workers=workers)
    return time.perf_counter() - t0, time.process_time() - c0, m


# ---- child processes


def child_times(docs, k, workers, sweeps, repeat, peers):
    """Both libraries at one K, alternating; best of `repeat` for every cell."""
    import morvel

    corpus = morvel.Corpus.from_documents(docs)
    tokens = corpus.total_tokens
    out = {"tokens": tokens, "runs": {}}
    cells = [("morvel", 0, 1)] + [("morvel", sweeps, w) for w in workers]
    if "tomotopy" in peers:
        cells += [("tomotopy", 0, 1)] + [("tomotopy", sweeps, w) for w in workers]
    best = {}
    for r in range(repeat):
        for lib, n, w in sorted(cells, key=lambda c: (c[2], c[1], c[0])):
            if lib == "morvel":
                t, cpu, m = morvel_fit(corpus, k, w, n)
                ll = m.log_likelihood() / tokens if (r == 0 and n) else None
            else:
                t, cpu, m = tomotopy_fit(docs, k, w, n)
                ll = m.ll_per_word if (r == 0 and n) else None
            key = f"{lib}/{n}/{w}"
            cell = best.setdefault(key, {"seconds": float("inf"), "cpu": float("inf")})
            cell["seconds"] = min(cell["seconds"], t)
            cell["cpu"] = min(cell["cpu"], cpu)
            if ll is not None:
                cell["ll"] = ll
            del m
    out["runs"] = best
    return out


def child_memory(docs, lib, k, workers, sweeps):
    import ctypes
    import gc

    import morvel  # noqa: F401  (libraries are imported before the baseline)

    if lib == "tomotopy":
        import tomotopy  # noqa: F401
    libc = ctypes.CDLL("libc.so.6")

    def settle():
        # Freed heap goes back to the system, so that the sizes below count live memory only.
        gc.collect()
        libc.malloc_trim(0)

    settle()
    base = _measure.rss_mb()
    if lib == "morvel":
        import morvel

        corpus = morvel.Corpus.from_documents(docs)
    else:
        corpus = None
    settle()
    docs_mb = _measure.rss_mb() - base
    _measure.reset_peak()
    if lib == "morvel":
        morvel_fit(corpus, k, workers, sweeps)
    else:
        tomotopy_fit(docs, k, workers, sweeps)  # adds its documents itself: counted in the peak
    return {"docs_mb": docs_mb, "peak_mb": _measure.peak_mb() - base}


def run_variational(docs, lib, workers, passes):
    k = 100
    if lib == "gensim":
        from gensim.corpora import Dictionary
        from gensim.models import LdaMulticore

        d = Dictionary(docs)
        bow = [d.doc2bow(x) for x in docs]
        t0 = time.perf_counter()
        LdaMulticore(bow, id2word=d, num_topics=k, workers=workers, passes=passes, random_state=1)
        return {"per_pass": (time.perf_counter() - t0) / passes}
    from scipy.sparse import csr_matrix
    from sklearn.decomposition import LatentDirichletAllocation

    vocab = {}
    rows, cols, vals = [], [], []
    for i, doc in enumerate(docs):
        counts = {}
        for w in doc:
            j = vocab.setdefault(w, len(vocab))
            counts[j] = counts.get(j, 0) + 1
        for j, c in counts.items():
            rows.append(i), cols.append(j), vals.append(c)
    X = csr_matrix((vals, (rows, cols)), shape=(len(docs), len(vocab)))
    m = LatentDirichletAllocation(n_components=k, learning_method="batch", max_iter=passes, n_jobs=workers,
                                  random_state=1)
    t0 = time.perf_counter()
    m.fit(X)
    return {"per_pass": (time.perf_counter() - t0) / passes}


def child_pinned(docs, lib, k, workers, sweeps, repeat):
    """One library's fit, best of `repeat`, in a process already pinned by its parent."""
    best = {"seconds": float("inf"), "cpu": float("inf")}
    corpus = None
    if lib == "morvel":
        import morvel

        corpus = morvel.Corpus.from_documents(docs)
    for _ in range(repeat):
        t, cpu, m = morvel_fit(corpus, k, workers, sweeps) if lib == "morvel" else tomotopy_fit(docs, k, workers,
                                                                                                   sweeps)
        del m
        best = {"seconds": min(best["seconds"], t), "cpu": min(best["cpu"], cpu)}
    return best


def child(args):
    with open(corpus_path(args.docs)) as f:
        docs = json.load(f)
    kind = args.child[0]
    if kind == "pinned":
        # Pinned before either library starts its threads: a pool sizes itself from this set.
        os.sched_setaffinity(0, {int(c) for c in args.child[5].split(",")})
        out = child_pinned(docs, args.child[1], int(args.child[2]), int(args.child[3]), int(args.child[4]),
                           args.repeat)
    elif kind == "times":
        out = child_times(docs, int(args.child[1]), args.workers, args.sweeps, args.repeat, args.peers)
    elif kind == "memory":
        out = child_memory(docs, args.child[1], int(args.child[2]), int(args.child[3]), int(args.child[4]))
    else:
        out = run_variational(docs, args.child[1], int(args.child[2]), args.passes)
    print(json.dumps(out))


def spawn(args, *child_args):
    out = subprocess.run(child_command(args, *child_args), capture_output=True, text=True)
    if out.returncode != 0:
        print(f"  child {' '.join(map(str, child_args))} failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def child_command(args, *child_args):
    return [sys.executable, __file__, "--docs", str(args.docs), "--sweeps", str(args.sweeps), "--repeat",
            str(args.repeat), "--passes", str(args.passes), "--workers", *map(str, args.workers),
            "--peers", *args.peers, "--child", *map(str, child_args)]


def spawn_together(args, jobs):
    """Children started at once, each with its own child arguments; their answers in order."""
    procs = [subprocess.Popen(child_command(args, *j), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for j in jobs]
    out = []
    for p in procs:
        so, se = p.communicate()
        if p.returncode != 0:
            print(f"  pinned child failed: {se.strip().splitlines()[-1:]}")
            return None
        out.append(json.loads(so.strip().splitlines()[-1]))
    return out


def contention(args, libs):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        print("contention: needs four CPUs")
        return
    four = cpus[-4:]
    print()
    print(f"contention (one child per fit, pinned; CPUs {four}; load {os.getloadavg()[0]:.1f} at the start):")
    print(f"{'K':>5} {'library':>8} {'alone cpu':>9} {'4 at once cpu':>13} {'X':>6} {'bound':>6} "
          f"{'4w on 1 cpu':>11} {'4w on 4 cpu':>11} {'extra work':>10} {'concurrency':>11} {'4w wall':>7} "
          f"{'scaling':>7}")
    for k in args.topics:
        for lib in libs:
            alone = spawn_together(args, [("pinned", lib, k, 1, args.sweeps, four[0])])
            together = spawn_together(args, [("pinned", lib, k, 1, args.sweeps, c) for c in four])
            one_cpu = spawn_together(args, [("pinned", lib, k, 4, args.sweeps, four[0])])
            four_cpu = spawn_together(args, [("pinned", lib, k, 4, args.sweeps, ",".join(map(str, four)))])
            if None in (alone, together, one_cpu, four_cpu):
                continue
            a, o, f = alone[0], one_cpu[0], four_cpu[0]
            mean = sum(r["cpu"] for r in together) / len(together)
            x = mean / a["cpu"] - 1
            print(f"{k:>5} {lib:>8} {a['cpu']:9.2f} {mean:13.2f} {100 * x:5.1f}% {4 / (1 + x):5.2f}x "
                  f"{o['cpu']:11.2f} {f['cpu']:11.2f} {100 * (o['cpu'] / a['cpu'] - 1):9.1f}% "
                  f"{100 * (f['cpu'] / o['cpu'] - 1):10.1f}% {f['seconds']:7.2f} {a['seconds'] / f['seconds']:6.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--topics", type=int, nargs="+", default=[20, 100, 1000])
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 4, 8])
    ap.add_argument("--sweeps", type=int, default=40, help="Gibbs sweeps per timed fit")
    ap.add_argument("--repeat", type=int, default=2, help="best of this many fits per cell")
    ap.add_argument("--docs", type=int, default=6000, help="manual pages in the corpus")
    ap.add_argument("--memory-sweeps", type=int, default=3, help="sweeps of the peak-memory fits")
    ap.add_argument("--passes", type=int, default=2, help="variational passes (gensim, sklearn)")
    ap.add_argument("--skip", nargs="*", default=[], help="any of: tomotopy gensim sklearn memory")
    ap.add_argument("--contention", action="store_true",
                    help="also: independent one-worker fits at once and the four-worker fit on one and four CPUs")
    ap.add_argument("--peers", nargs="*", default=[], help=argparse.SUPPRESS)
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    if 1 not in args.workers:
        args.workers = [1] + args.workers
    args.peers = [p for p in ("tomotopy",) if p not in args.skip and _runs.available(p)]
    if "tomotopy" not in args.peers and "tomotopy" not in args.skip:
        print("tomotopy is not installed: morvel's figures only (pip install tomotopy)")

    t0 = time.perf_counter()
    D, V, N = _corpus.write_fit_corpus(corpus_path(args.docs), pages=args.docs)
    print(f"corpus: {D} manual pages, {V} words, {N} tokens ({time.perf_counter() - t0:.1f}s to build); "
          f"{args.sweeps} sweeps, best of {args.repeat}")
    tomo = "tomotopy" in args.peers
    print()
    print(f"{'K':>5} {'workers':>7} {'morvel s':>9} {'tomotopy s':>10} {'ratio':>6} {'scaling':>7} "
          f"{'morvel ll':>10} {'tomotopy ll':>11} {'cpu s':>7} {'tomo cpu':>8} {'cpu ratio':>9} {'tomo scaling':>12}")
    results = {}
    for k in args.topics:
        r = spawn(args, "times", k)
        if r is None:
            continue
        runs = results[k] = r["runs"]
        one = runs[f"morvel/{args.sweeps}/1"]["seconds"]
        for w in args.workers:
            m = runs[f"morvel/{args.sweeps}/{w}"]
            t = runs.get(f"tomotopy/{args.sweeps}/{w}")
            line = f"{k:>5} {w:>7} {m['seconds']:9.2f} "
            line += f"{t['seconds']:10.2f} {t['seconds'] / m['seconds']:6.2f} " if t else f"{'-':>10} {'-':>6} "
            line += f"{one / m['seconds']:6.2f}x {m['ll']:10.4f} " + (f"{t['ll']:11.4f}" if t else f"{'-':>11}")
            line += f" {m['cpu']:7.2f} " + (f"{t['cpu']:8.2f} {t['cpu'] / m['cpu']:9.2f}" if t else "")
            if t:
                line += f" {runs[f'tomotopy/{args.sweeps}/1']['seconds'] / t['seconds']:11.2f}x"
            print(line)
    print()
    print("fixed cost (no sweeps, one worker) against one sweep of the one-worker fit:")
    for k, runs in results.items():
        fixed = runs["morvel/0/1"]["seconds"]
        sweep = (runs[f"morvel/{args.sweeps}/1"]["seconds"] - fixed) / args.sweeps
        line = f"  K={k:<5} morvel {fixed:.3f} s = {fixed / sweep:.2f} sweeps of {sweep:.3f} s"
        if f"tomotopy/0/1" in runs:
            line += f"; tomotopy train(0) {runs['tomotopy/0/1']['seconds']:.3f} s"
        print(line)

    if args.contention:
        contention(args, ["morvel"] + (["tomotopy"] if tomo else []))

    if "memory" not in args.skip:
        print()
        print(f"peak memory above the loaded token lists, MB ({args.memory_sweeps}-sweep fits; morvel's Corpus "
              "built and its building heap released before the fit):")
        print(f"{'K':>5} {'workers':>7} {'morvel':>8} {'tomotopy':>9} {'ratio':>6}")
        docs_mb = None
        for k in args.topics:
            for w in sorted({1, max(args.workers)}):
                m = spawn(args, "memory", "morvel", k, w, args.memory_sweeps)
                t = spawn(args, "memory", "tomotopy", k, w, args.memory_sweeps) if tomo else None
                if m is None:
                    continue
                docs_mb = m["docs_mb"]
                line = f"{k:>5} {w:>7} {m['peak_mb']:8.0f} "
                if t:
                    line += f"{t['peak_mb']:9.0f} {m['peak_mb'] / max(t['peak_mb'], 1e-9):6.2f}"
                print(line)
        if docs_mb is not None:
            print(f"  (morvel's Corpus: {docs_mb:.0f} MB)")

    var = [lib for lib in ("gensim", "sklearn") if lib not in args.skip and _runs.available(lib)]
    if var:
        print()
        print(f"variational peers, K=100, seconds per pass ({args.passes} passes; not comparable per sweep):")
        for lib in var:
            for w in args.workers:
                r = spawn(args, "variational", lib, w)
                if r:
                    print(f"  {lib:8} {w} worker(s): {r['per_pass']:.2f} s")


if __name__ == "__main__":
    main()
