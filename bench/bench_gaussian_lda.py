"""GaussianLDA speed floors on the machine's manual pages, K = 20, one thread.

No Gaussian-LDA package installs from the registries, so the sweep has a floor of its own and the
k-means start is held against scikit-learn's KMeans on the same matrix.

Corpus: the manual pages of sections 1 and 8 (bench/_corpus.py) in a fixed shuffled order, cut to
about --tokens tokens. Word vectors are made here: positive PMI of each word against the 1,000 most
frequent words within two positions, reduced to E = 50 by numpy's SVD and standardised per
dimension.

  sweep     GaussianLDA(20).fit(docs, vectors, vocab, iters=4) minus the same with iters=1, over 3:
            the rate N K E^2 per second (floor 4e9), in wall and in CPU seconds
  k-means   fit(iters=0) with init "kmeans" minus the same with init "random"; scikit-learn's
            KMeans(20, init="k-means++", n_init=1, algorithm="lloyd") on one thread on the same
            V x E matrix (target: morvel no slower)

Also reported: the peak resident memory of the fits, and, when the native program
build-bench/bench_gaussian_lda exists (make bench builds it; MORVEL_BENCH_GLDA overrides the path),
the factor rebuilds of every sweep and the k-means start timed alone (the difference of two fits
above also carries their noise).

    python bench/bench_gaussian_lda.py [--tokens 100000] [--skip sklearn]
"""
import os

# One thread for every library (numpy's SVD, scikit-learn), set before they load.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import collections  # noqa: E402
import random  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import _corpus  # noqa: E402
import _measure  # noqa: E402

K, E, CONTEXTS, WINDOW = 20, 50, 1000, 2
DEFAULT_BIN = os.path.join(HERE, "..", "build-bench", "bench_gaussian_lda")


def corpus(tokens):
    docs = _corpus.man_page_docs()
    random.Random(1).shuffle(docs)
    out, n = [], 0
    for d in docs:
        if n >= tokens:
            break
        out.append(d)
        n += len(d)
    return out


def vectors(docs):
    """(vocabulary, V x E matrix): PPMI against the most frequent words, SVD, standardised."""
    counts = collections.Counter(w for d in docs for w in d)
    vocab = sorted(counts)
    index = {w: i for i, w in enumerate(vocab)}
    contexts = {w: j for j, (w, _) in enumerate(counts.most_common(CONTEXTS))}
    co = np.zeros((len(vocab), len(contexts)))
    for d in docs:
        ids = [index[w] for w in d]
        ctx = [contexts.get(w, -1) for w in d]
        for i, w in enumerate(ids):
            for j in range(max(0, i - WINDOW), min(len(d), i + WINDOW + 1)):
                if j != i and ctx[j] >= 0:
                    co[w, ctx[j]] += 1
    total = co.sum()
    rows, cols = co.sum(1, keepdims=True), co.sum(0, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        pmi = np.log(co * total / (rows * cols))
    ppmi = np.where(np.isfinite(pmi) & (pmi > 0), pmi, 0.0)
    u, s, _ = np.linalg.svd(ppmi, full_matrices=False)
    x = u[:, :E] * s[:E]
    x = (x - x.mean(0)) / np.where(x.std(0) > 0, x.std(0), 1.0)
    return vocab, np.ascontiguousarray(x)


def fit_seconds(docs, x, vocab, iters, init="kmeans"):
    import morvel

    m = morvel.GaussianLDA(K, seed=1, init=init)
    t0, c0 = time.perf_counter(), time.process_time()
    m.fit(docs, x, vocab, iters=iters, progress=False)
    return time.perf_counter() - t0, m, time.process_time() - c0


def sklearn_kmeans(x):
    from sklearn.cluster import KMeans
    from threadpoolctl import threadpool_limits

    with threadpool_limits(1):
        km = KMeans(K, init="k-means++", n_init=1, algorithm="lloyd", random_state=1)
        return _measure.best_of(3, lambda: km.fit(x))


def native_rebuilds(binary, docs, x, vocab):
    index = {w: i for i, w in enumerate(vocab)}
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(struct.pack("<QQ", *x.shape) + x.astype("<f8").tobytes() + struct.pack("<Q", len(docs)))
        for d in docs:
            f.write(struct.pack("<Q", len(d)) + np.array([index[w] for w in d], "<u4").tobytes())
        path = f.name
    try:
        return subprocess.run([binary, path, str(K), "3"], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tokens", type=int, default=100_000)
    ap.add_argument("--bin", default=os.environ.get("MORVEL_BENCH_GLDA", DEFAULT_BIN))
    ap.add_argument("--skip", nargs="*", default=[])
    a = ap.parse_args()
    docs = corpus(a.tokens)
    vocab, x = vectors(docs)
    N = sum(map(len, docs))
    print(f"corpus: {len(docs)} pages, {N} tokens, V = {len(vocab)}, E = {E}, K = {K}")

    _measure.reset_peak()
    base = _measure.rss_mb()
    t1, _, c1 = fit_seconds(docs, x, vocab, 1)
    t4, m, c4 = fit_seconds(docs, x, vocab, 4)
    sweep, sweep_cpu = (t4 - t1) / 3, (c4 - c1) / 3
    rate, rate_cpu = N * K * E * E / sweep, N * K * E * E / sweep_cpu
    print(f"morvel GaussianLDA: {sweep * 1e3:.0f} ms/sweep wall, {sweep_cpu * 1e3:.0f} ms CPU; {rate:.2e} N K E^2 "
          f"per wall second, {rate_cpu:.2e} per CPU second (floor 4e9: {'met' if rate >= 4e9 else 'MISSED'} wall, "
          f"{'met' if rate_cpu >= 4e9 else 'MISSED'} CPU), {m.n_effective_topics} non-empty topics")
    t_km = min(fit_seconds(docs, x, vocab, 0)[0] for _ in range(3))
    t_rand = min(fit_seconds(docs, x, vocab, 0, init="random")[0] for _ in range(3))
    kmeans = max(t_km - t_rand, 0.0)
    print(f"morvel k-means start: {kmeans * 1e3:.1f} ms (fit with iters=0: {t_km * 1e3:.0f} ms kmeans, "
          f"{t_rand * 1e3:.0f} ms random)")
    print(f"peak {_measure.peak_mb():.0f} MB ({_measure.peak_mb() - base:.0f} MB above the corpus and vectors)")

    native_kmeans = None
    if os.path.exists(a.bin):
        out = native_rebuilds(a.bin, docs, x, vocab)
        print(out, end="")
        native_kmeans = float(out.split("k-means start: ")[1].split(" s")[0])
    else:
        print(f"{a.bin} not found: rebuild counts need the native program (make bench)")

    if "sklearn" in a.skip:
        return
    try:
        peer = sklearn_kmeans(x)
    except ImportError:
        print("scikit-learn is not installed (make bench installs it)")
        return
    print(f"scikit-learn KMeans (one thread): {peer * 1e3:.1f} ms")
    print(f"ratio morvel / scikit-learn k-means: {kmeans / peer:.2f} (target <= 1)")
    if native_kmeans is not None:
        print(f"ratio of the native k-means start / scikit-learn: {native_kmeans / peer:.2f} (target <= 1)")


if __name__ == "__main__":
    main()
