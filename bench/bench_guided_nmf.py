"""GuidedNMF speed on the machine's manual pages, K = 50, five seed groups of frequent words.

No peer guides NMF by seed words, so the time per iteration is measured at guidance=0 (the plain
factorisation plus the seed rows' B updates) against scikit-learn's NMF(solver="mu",
init="random") on the same TF-IDF matrix and against morvel's own NMF (random start), all for a
fixed number of iterations without early stop. The guided fit at guidance=3 is timed too.

Corpus: the fit corpus of the topic-model benchmarks (bench/_corpus.py); the seed groups are the
20 most frequent words, four per group. Each measurement runs in a process of its own (peak MB =
that process's peak, corpus included) with one BLAS thread; morvel runs on 1 and 4 workers. Wall
and CPU time (all threads of the process) are both reported: on a loaded machine the CPU time is
the steadier of the two for one worker.

    python bench/bench_guided_nmf.py [--topics 50] [--iters 100] [--pages N]
"""
import argparse
import collections
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

# The same corpus file and readers as the NMF benchmark, so both time the same matrix.
import _runs  # noqa: E402
from bench_nmf import load, prepare_corpus, sklearn_matrix  # noqa: E402


def seed_groups(docs, groups=5, per=4):
    counts = collections.Counter(w for d in docs for w in d)
    top = [w for w, _ in counts.most_common(groups * per)]
    return {f"group{g}": top[g * per:(g + 1) * per] for g in range(groups)}


def child(mode, lib, workers, path, K, iters):
    docs = load(path)
    result = {}
    if lib == "morvel":
        import morvel

        corpus = morvel.Corpus.from_documents(docs)
        if mode == "nmf":
            m = morvel.NMF(K, init="random")
        else:
            m = morvel.GuidedNMF(K, seed_groups(docs), guidance=0.0 if mode == "guided-0" else 3.0)
        t, c = time.perf_counter(), time.process_time()
        m.fit(corpus, iters=iters, convergence_tol=0.0, num_threads=workers)
        result["seconds"] = time.perf_counter() - t
        result["cpu"] = time.process_time() - c
        result["error"] = m.reconstruction_error
        if mode == "nmf":
            result["error"] = (2.0 * m.reconstruction_error) ** 0.5
    else:
        import warnings

        from sklearn.decomposition import NMF
        X = sklearn_matrix(docs)
        nmf = NMF(K, solver="mu", init="random", max_iter=iters, tol=0.0, random_state=0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t, c = time.perf_counter(), time.process_time()
            nmf.fit(X)
            result["seconds"] = time.perf_counter() - t
            result["cpu"] = time.process_time() - c
        result["error"] = float(nmf.reconstruction_err_)
    _runs.answer_json(result)


def run(mode, lib, workers, path, K, iters):
    r = _runs.run_child(__file__, f"{mode:9} {lib:8} {workers:>3}", mode, lib, workers, path, K, iters)
    if r is None:
        return None
    r["per"], r["cpu_per"] = r["seconds"] / iters, r["cpu"] / iters
    print(f"{mode:9} {lib:8} {workers:>3} {r['per']:10.4f} s/iter {r['cpu_per']:10.4f} cpu s/iter "
          f"{r['peak_mb']:8.0f} MB  error {r['error']:.4f}")
    return r


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        mode, lib, workers, path, K, iters = sys.argv[2:8]
        child(mode, lib, int(workers), path, int(K), int(iters))
        return
    p = argparse.ArgumentParser()
    p.add_argument("--topics", type=int, default=50)
    p.add_argument("--iters", type=int, default=100)
    p.add_argument("--pages", type=int, default=0, help="first N manual pages (0: all)")
    args = p.parse_args()

    path = prepare_corpus(args.pages)
    K, iters = args.topics, args.iters
    print(f"K = {K}, {iters} iterations, no early stop; one BLAS thread")
    res = {}
    for key in [("guided-0", "morvel", 1), ("guided-0", "morvel", 4), ("guided-3", "morvel", 1),
                ("guided-3", "morvel", 4), ("nmf", "morvel", 1), ("nmf", "sklearn", 1)]:
        res[key] = run(*key, path, K, iters)
    g1, g4 = res[("guided-0", "morvel", 1)], res[("guided-0", "morvel", 4)]
    peer, ours = res[("nmf", "sklearn", 1)], res[("nmf", "morvel", 1)]
    if g1 and peer:
        print(f"  guidance=0, 1 worker: {peer['per'] / g1['per']:.2f}x scikit-learn's speed per iteration "
              f"(CPU time {peer['cpu_per'] / g1['cpu_per']:.2f}x)")
    if g1 and ours:
        print(f"  guidance=0, 1 worker: {g1['per'] / ours['per']:.2f}x our NMF's time per iteration "
              f"(CPU time {g1['cpu_per'] / ours['cpu_per']:.2f}x)")
    if g1 and g4:
        print(f"  guidance=0: 4 workers {g1['per'] / g4['per']:.2f}x one worker")
    s1, s4 = res[("guided-3", "morvel", 1)], res[("guided-3", "morvel", 4)]
    if s1 and s4:
        print(f"  guidance=3: 4 workers {s1['per'] / s4['per']:.2f}x one worker")


if __name__ == "__main__":
    main()
