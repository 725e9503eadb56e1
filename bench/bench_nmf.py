"""NMF and LSA speed and quality on the machine's manual pages, K = 50, against scikit-learn.

Corpus: the fit corpus of the topic-model benchmarks (bench/_corpus.py). Both sides factor the same
TF-IDF matrix: scikit-learn's TfidfVectorizer with an identity analyzer has morvel's smoothed idf,
raw term frequencies and unit rows.

  nmf-fro, nmf-kl   200 multiplicative updates, no early stop: morvel NMF (NNDSVD start, zeros
                    filled with the mean) against NMF(solver="mu", init="nndsvda"); seconds per
                    iteration (whole fit / 200) and the final error as scikit-learn reports it
                    (sqrt(2 * loss)).
  lsa               one fit: morvel LSA against TruncatedSVD(n_iter=4, n_oversamples=10) and, for
                    reference, gensim's LsiModel; seconds and the explained variance ratio.

Each measurement runs in a process of its own (peak MB = that process's peak, corpus included) with
one BLAS thread; morvel runs on 1 and 4 workers.

    python bench/bench_nmf.py [--topics 50] [--iters 200] [--pages N] [--skip nmf-kl ...]
"""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
sys.path.insert(0, HERE)

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import _runs  # noqa: E402


def corpus_path(pages):
    return os.path.join(OUT, f"nmf_corpus_{pages or 'all'}.json")


def prepare_corpus(pages):
    """The path of the saved fit corpus (the first `pages` manual pages, 0 for all), written on first use."""
    import _corpus

    path = corpus_path(pages)
    if not os.path.exists(path):
        D, V, N = _corpus.write_fit_corpus(path, pages=pages or None)
        print(f"corpus: {D} documents, {V} words, {N} tokens")
    return path


def load(path):
    with open(path) as f:
        return json.load(f)


def identity(doc):
    return doc


def sklearn_matrix(docs):
    from sklearn.feature_extraction.text import TfidfVectorizer

    return TfidfVectorizer(analyzer=identity).fit_transform(docs).tocsr()


def explained_ratio(X, coords):
    """Variance of the document coordinates over the total variance of X (TruncatedSVD's measure)."""
    import numpy as np
    from sklearn.utils.sparsefuncs import mean_variance_axis

    return float(np.var(coords, axis=0).sum() / mean_variance_axis(X, axis=0)[1].sum())


# ---- one measurement per process


def child(mode, lib, workers, path, K, iters):
    docs = load(path)
    result = {}
    if lib == "morvel":
        import morvel

        corpus = morvel.Corpus.from_documents(docs)
        if mode == "lsa":
            m = morvel.LSA(K)
            t = time.perf_counter()
            m.fit(corpus, num_threads=workers)
            result["seconds"] = time.perf_counter() - t
            result["quality"] = explained_ratio(sklearn_matrix(docs), m.doc_topic)
        else:
            m = morvel.NMF(K, beta_loss="frobenius" if mode == "nmf-fro" else "kl")
            t = time.perf_counter()
            m.fit(corpus, iters=iters, convergence_tol=0.0, num_threads=workers)
            result["seconds"] = time.perf_counter() - t
            result["quality"] = (2.0 * m.reconstruction_error) ** 0.5
    elif lib == "sklearn":
        import warnings

        from sklearn.decomposition import NMF, TruncatedSVD

        X = sklearn_matrix(docs)
        if mode == "lsa":
            svd = TruncatedSVD(K, algorithm="randomized", n_iter=4, n_oversamples=10, random_state=0)
            t = time.perf_counter()
            coords = svd.fit_transform(X)
            result["seconds"] = time.perf_counter() - t
            result["quality"] = explained_ratio(X, coords)
        else:
            nmf = NMF(K, solver="mu", init="nndsvda", beta_loss="frobenius" if mode == "nmf-fro" else "kullback-leibler",
                      max_iter=iters, tol=0.0, random_state=0)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t = time.perf_counter()
                nmf.fit(X)
                result["seconds"] = time.perf_counter() - t
            result["quality"] = float(nmf.reconstruction_err_)
    elif lib == "gensim":
        from gensim.matutils import Sparse2Corpus
        from gensim.models import LsiModel

        X = sklearn_matrix(docs)
        bow = Sparse2Corpus(X, documents_columns=False)
        t = time.perf_counter()
        LsiModel(bow, num_topics=K, power_iters=4, extra_samples=10, chunksize=X.shape[0])
        result["seconds"] = time.perf_counter() - t
        result["quality"] = float("nan")
    _runs.answer_json(result)


# ---- driver


def run(mode, lib, workers, path, K, iters):
    r = _runs.run_child(__file__, f"{mode:8} {lib:8} {workers:>7}", mode, lib, workers, path, K, iters)
    if r is None:
        return None
    per = r["seconds"] / iters if mode != "lsa" else r["seconds"]
    r["per"] = per
    unit = "s/iter" if mode != "lsa" else "s/fit"
    what = "error" if mode != "lsa" else "expl.var"
    print(f"{mode:8} {lib:8} {workers:>7} {per:10.4f} {unit:6} {r['peak_mb']:8.0f} MB  {what} {r['quality']:.6f}")
    return r


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        mode, lib, workers, path, K, iters = sys.argv[2:8]
        child(mode, lib, int(workers), path, int(K), int(iters))
        return
    p = argparse.ArgumentParser()
    p.add_argument("--topics", type=int, default=50)
    p.add_argument("--iters", type=int, default=200)
    p.add_argument("--pages", type=int, default=0, help="first N manual pages (0: all)")
    p.add_argument("--skip", nargs="*", default=[], choices=["nmf-fro", "nmf-kl", "lsa"])
    args = p.parse_args()

    path = prepare_corpus(args.pages)
    K, iters = args.topics, args.iters
    print(f"K = {K}; one BLAS thread")
    for mode in ("nmf-fro", "nmf-kl", "lsa"):
        if mode in args.skip:
            continue
        res = {}
        peers = ["sklearn"] + (["gensim"] if mode == "lsa" else [])
        for lib, workers in [("morvel", 1), ("morvel", 4)] + [(peer, 1) for peer in peers]:
            res[(lib, workers)] = run(mode, lib, workers, path, K, iters)
        mine, peer, four = res[("morvel", 1)], res[("sklearn", 1)], res[("morvel", 4)]
        if mine and peer:
            speed = peer["per"] / mine["per"]
            if mode == "lsa":
                gap = (mine["quality"] - peer["quality"]) / peer["quality"] * 100
                print(f"  {mode}: 1 worker {speed:.2f}x scikit-learn's speed; explained variance {gap:+.3f}% vs scikit-learn")
            else:
                gap = (mine["quality"] - peer["quality"]) / peer["quality"] * 100
                print(f"  {mode}: 1 worker {speed:.2f}x scikit-learn's speed per iteration; error {gap:+.3f}% vs scikit-learn")
        if mine and four:
            print(f"  {mode}: morvel 4 workers {mine['per'] / four['per']:.2f}x one worker")


if __name__ == "__main__":
    main()
