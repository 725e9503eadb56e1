"""The clustering engine against its peers, one thread, on planted Gaussian blobs with 10% uniform noise.

  HDBSCAN       _hdbscan_labels_debug against hdbscan (algorithm="generic", approx_min_span_tree=False,
                the same min_samples) and scikit-learn HDBSCAN (whose min_samples counts the point
                itself: ours + 1); adjusted Rand index against hdbscan's labels, noise as one group;
                peak memory of each call.
  GMM, k-means, average linkage
                through the native driver bench_cluster (built by `make bench` into build-bench/)
                against scikit-learn GaussianMixture(covariance_type="diag"), KMeans(n_init=1) and
                AgglomerativeClustering(linkage="average"); adjusted Rand index against the planted
                blobs over the blob points (the noise points have no true group), the mean over
                --seeds seeds of ours and of the peer (one start each: the seed decides a lot). Two
                more peer rows start as ours does: KMeans from scikit-learn's k-means++ with one
                candidate per centre (ours is that plain k-means++; scikit-learn's default tries
                2 + ln k candidates and keeps the best) and GaussianMixture(init_params="k-means++").
                Three start from our own k-means++ centres (the driver writes them out): KMeans
                (tol=0, Lloyd until nothing moves, as ours); GaussianMixture with our equal weights
                and floored global variances, once for exactly the EM passes our written stop
                (relative 1e-6 on the summed log-likelihood) takes from that start (counted in
                scikit-learn, printed above the rows) and once with its own stop (tol=1e-3 on the
                mean).
                Each row is followed by the CPU times (the machine is shared: the wall clock counts
                other processes' turns), best and mean over the seeds, ours against the peer's and,
                with --base-bin (a driver built from another revision), the same for that build.
  Louvain/Leiden
                ours end to end (neighbour graph included) and the neighbour graph alone, against
                python-louvain and leidenalg on the same k-nearest-neighbour graph (their graph
                building not timed).

    python bench/bench_cluster.py [--bin build-bench/bench_cluster] [--base-bin OTHER] [--n 2000 5000 10000]
                                  [--d 5 50] [--only hdbscan native graph] [--seeds 5]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402

from _measure import best_of, peak_mb, reset_peak, rss_mb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BIN = os.path.join(os.path.dirname(HERE), "build-bench", "bench_cluster")
BLOBS = 10
MIN_CLUSTER = 25
MIN_SAMPLES = 10
KNN = 15


def blobs(n, d, seed=0):
    """n points: 90% around BLOBS centres (unit spread), 10% uniform over their bounding box.
    Truth -1 marks the noise."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-12, 12, size=(BLOBS, d))
    m = n - n // 10
    truth = np.arange(m) % BLOBS
    x = centres[truth] + rng.normal(size=(m, d))
    lo, hi = x.min(axis=0), x.max(axis=0)
    noise = rng.uniform(lo, hi, size=(n - m, d))
    order = rng.permutation(n)
    return np.vstack([x, noise])[order], np.concatenate([truth, np.full(n - m, -1)])[order]


def ari(a, b):
    from sklearn.metrics import adjusted_rand_score

    return adjusted_rand_score(a, b)


def timed(fn):
    """(seconds, result, peak MB above the resident size before the call)."""
    base = rss_mb()
    reset_peak()
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out, peak_mb() - base


def native(binary, *args):
    out = subprocess.run([binary, *map(str, args)], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{binary} {' '.join(map(str, args))} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def row(what, n, d, ours, peer, peer_name, ours_q, peer_q, ours_mb="", peer_mb=""):
    mb = f"{ours_mb:>8.0f} {peer_mb:>8.0f}" if ours_mb != "" else f"{'':>8} {'':>8}"
    print(f"{what:14} {n:>6} {d:>3} {ours:9.3f} {peer:9.3f} {peer / ours:7.2f}x {peer_name:13} "
          f"{ours_q:7.3f} {peer_q:7.3f} {mb}")


def bench_hdbscan(x, n, d):
    import _morvel
    from sklearn.cluster import HDBSCAN as SkHDBSCAN

    s, ours, mb = timed(lambda: _morvel._hdbscan_labels_debug(x, MIN_CLUSTER, MIN_SAMPLES))
    try:
        import hdbscan

        ps, peer, pmb = timed(lambda: hdbscan.HDBSCAN(min_cluster_size=MIN_CLUSTER, min_samples=MIN_SAMPLES,
                                                      algorithm="generic", approx_min_span_tree=False,
                                                      core_dist_n_jobs=1).fit_predict(x))
        row("hdbscan", n, d, s, ps, "hdbscan", ari(ours, peer), 1.0, mb, pmb)
    except ImportError:
        print("hdbscan not installed; skipped")
    ks, sk, kmb = timed(lambda: SkHDBSCAN(min_cluster_size=MIN_CLUSTER, min_samples=MIN_SAMPLES + 1, copy=True).fit_predict(x))
    row("hdbscan", n, d, s, ks, "sklearn", ari(ours, sk), 1.0, mb, kmb)


def cpu_row(ours, peer, base):
    """CPU seconds over the seeds: best and mean of ours, the peer's and the base build's."""
    def part(name, xs):
        return f"{name} {min(xs):.3f}/{np.mean(xs):.3f}"

    line = f"{'':14} cpu s best/mean: {part('ours', ours)}  {part('peer', peer)}  speed " \
           f"{min(peer) / min(ours):.2f}x/{np.mean(peer) / np.mean(ours):.2f}x"
    if base:
        line += f"  {part('base', base)}  vs base {min(base) / min(ours):.2f}x/{np.mean(base) / np.mean(ours):.2f}x"
    print(line)


def written_start(binary, path, n, d, seed):
    """The k-means++ start our "gmm" and "kmeans" paths take for this seed (K' x d)."""
    with tempfile.NamedTemporaryFile(suffix=".f64") as f:
        k = native(binary, "kmeanspp", path, n, d, BLOBS, f.name, seed)["centres"]
        return np.fromfile(f.name, dtype=np.float64).reshape(k, d)


def gmm_start_kwargs(x, centres):
    """GaussianMixture settings that start where ours does: the k-means++ centres as means, equal
    weights, every component with the global variances raised to the floor (a millionth of their
    mean)."""
    gvar = x.var(axis=0)
    floor = max(gvar.mean() if gvar.size else 0.0, 1e-12) * 1e-6
    k = len(centres)
    return dict(n_components=k, means_init=centres, weights_init=np.full(k, 1.0 / k),
                precisions_init=np.tile(1.0 / np.maximum(gvar, floor), (k, 1)))


def quiet(fn):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn()


def written_stop_passes(x, start):
    """EM passes until |ll - previous ll| < (|ll| + 1) 1e-6 (ll summed over the points, of each pass's
    E-step), run one pass at a time in scikit-learn from `start`."""
    from sklearn.mixture import GaussianMixture

    gm = GaussianMixture(covariance_type="diag", max_iter=1, tol=0, warm_start=True, **start)
    prev = -np.inf
    for p in range(1, 101):
        quiet(lambda: gm.fit(x))
        ll = gm.lower_bound_ * len(x)
        if abs(ll - prev) < (abs(ll) + 1.0) * 1e-6:
            return p
        prev = ll
    return 100


def bench_native(binary, path, x, truth, n, d, seeds, base_binary=None):
    """Seeded clusterers over several seeds (ours and the peer's): the best time, the mean ARI."""
    from sklearn.cluster import AgglomerativeClustering, KMeans, kmeans_plusplus
    from sklearn.mixture import GaussianMixture

    def plain_start_kmeans(s):
        # the start ours uses: one candidate per centre (scikit-learn's default tries 2 + ln k)
        centres, _ = kmeans_plusplus(x, BLOBS, random_state=s, n_local_trials=1)
        return KMeans(BLOBS, init=centres, n_init=1).fit_predict(x)

    blob = truth >= 0
    starts = {s: written_start(binary, path, n, d, s) for s in range(seeds)}
    gmm_start = {s: gmm_start_kwargs(x, c) for s, c in starts.items()}
    passes = {s: written_stop_passes(x, kw) for s, kw in gmm_start.items()}
    print(f"{'':14} EM passes of the written stop (1e-6 relative) from the written start, scikit-learn's "
          f"arithmetic: {[passes[s] for s in range(seeds)]}")
    peers = [
        ("gmm", "sklearn GMM", seeds,
         lambda s: GaussianMixture(BLOBS, covariance_type="diag", random_state=s).fit(x).predict(x)),
        ("gmm", "GMM km++ init", seeds,
         lambda s: GaussianMixture(BLOBS, covariance_type="diag", init_params="k-means++",
                                   random_state=s).fit(x).predict(x)),
        ("gmm", "GMM our start", seeds,
         lambda s: quiet(lambda: GaussianMixture(covariance_type="diag", max_iter=passes[s], tol=0,
                                                 **gmm_start[s]).fit_predict(x))),
        ("gmm", "GMM ours+tol", seeds,
         lambda s: GaussianMixture(covariance_type="diag", **gmm_start[s]).fit_predict(x)),
        ("kmeans", "sklearn KMeans", seeds, lambda s: KMeans(BLOBS, n_init=1, random_state=s).fit_predict(x)),
        ("kmeans", "KMeans plain++", seeds, plain_start_kmeans),
        ("kmeans", "KMeans our st", seeds,
         lambda s: KMeans(len(starts[s]), init=starts[s], n_init=1, tol=0).fit_predict(x)),
        ("agglomerative", "sklearn Agglo", 1,
         lambda s: AgglomerativeClustering(BLOBS, linkage="average").fit_predict(x)),
    ]
    for name, peer_name, runs, fit in peers:
        ours_s, ours_q, ours_mb, peer_s, peer_q, peer_mb = [], [], [], [], [], []
        ours_cpu, peer_cpu, base_cpu = [], [], []
        for s in range(runs):
            r = native(binary, name, path, n, d, BLOBS, 1, s)
            ours_s.append(r["seconds"])
            ours_cpu.append(r["cpu_seconds"])
            ours_q.append(ari(np.asarray(r["labels"])[blob], truth[blob]))
            ours_mb.append(r["peak_mb"])
            if base_binary:
                b = native(base_binary, name, path, n, d, BLOBS, 1, s)
                base_cpu.append(b.get("cpu_seconds", b["seconds"]))
                if b["labels"] != r["labels"]:
                    print(f"{name} seed {s}: labels differ from the base build's")
            c0 = time.process_time()
            ps, peer, pmb = timed(lambda: fit(s))
            peer_cpu.append(time.process_time() - c0)
            peer_s.append(ps)
            peer_q.append(ari(peer[blob], truth[blob]))
            peer_mb.append(pmb)
        row(name, n, d, min(ours_s), min(peer_s), peer_name, np.mean(ours_q), np.mean(peer_q), max(ours_mb),
            max(peer_mb))
        cpu_row(ours_cpu, peer_cpu, base_cpu)


def bench_graph(binary, path, truth, n, d):
    blob = truth >= 0
    with tempfile.NamedTemporaryFile(suffix=".edges") as f:
        knn = native(binary, "knn", path, n, d, KNN, f.name)
        edges = np.fromfile(f.name, dtype=np.uint64).reshape(-1, 2).astype(np.int64)
    print(f"{'knn graph':14} {n:>6} {d:>3} {knn['seconds']:9.3f} (ours; part of our time in the two rows below, "
          f"not of the peers')")
    try:
        import leidenalg
        import igraph as ig

        g = ig.Graph(n=n, edges=edges.tolist())
        r = native(binary, "leiden", path, n, d, KNN, 3)
        ps, part, _ = timed(lambda: leidenalg.find_partition(g, leidenalg.RBConfigurationVertexPartition,
                                                             resolution_parameter=1.0, seed=0))
        peer = np.asarray(part.membership)
        ps = min(ps, best_of(2, lambda: leidenalg.find_partition(g, leidenalg.RBConfigurationVertexPartition,
                                                                 resolution_parameter=1.0, seed=0)))
        row("leiden", n, d, r["seconds"], ps, "leidenalg", ari(np.asarray(r["labels"])[blob], truth[blob]),
            ari(peer[blob], truth[blob]))
    except ImportError:
        print("leidenalg/igraph not installed; skipped")
    try:
        import community as louvain
        import networkx as nx

        g = nx.Graph()
        g.add_nodes_from(range(n))
        g.add_edges_from(edges.tolist())
        r = native(binary, "louvain", path, n, d, KNN, 3)
        ps, part, _ = timed(lambda: louvain.best_partition(g, resolution=1.0, random_state=0))
        peer = np.asarray([part[i] for i in range(n)])
        row("louvain", n, d, r["seconds"], ps, "python-louvain", ari(np.asarray(r["labels"])[blob], truth[blob]),
            ari(peer[blob], truth[blob]))
    except ImportError:
        print("python-louvain/networkx not installed; skipped")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=DEFAULT_BIN)
    ap.add_argument("--base-bin", default=None, help="a driver from another build, timed on the same seeds")
    ap.add_argument("--n", type=int, nargs="+", default=[2000, 5000, 10000])
    ap.add_argument("--d", type=int, nargs="+", default=[5, 50])
    ap.add_argument("--only", nargs="*", default=["hdbscan", "native", "graph"])
    ap.add_argument("--seeds", type=int, default=5, help="seeds of the seeded clusterers (mean ARI, best time)")
    args = ap.parse_args()
    print(f"{'clusterer':14} {'n':>6} {'d':>3} {'ours s':>9} {'peer s':>9} {'speed':>8} {'peer':13} "
          f"{'ARI':>7} {'peer':>7} {'ours MB':>8} {'peer MB':>8}")
    print("(HDBSCAN: ARI against hdbscan's labels; the rest: against the planted blobs)")
    for d in args.d:
        for n in args.n:
            x, truth = blobs(n, d)
            with tempfile.NamedTemporaryFile(suffix=".f64") as f:
                np.ascontiguousarray(x, dtype=np.float64).tofile(f.name)
                if "hdbscan" in args.only:
                    bench_hdbscan(x, n, d)
                if "native" in args.only:
                    bench_native(args.bin, f.name, x, truth, n, d, args.seeds, args.base_bin)
                if "graph" in args.only:
                    bench_graph(args.bin, f.name, truth, n, d)


if __name__ == "__main__":
    main()
