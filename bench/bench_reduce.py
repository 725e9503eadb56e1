"""Reduction speed and quality against umap-learn, scikit-learn and openTSNE.

Data: scikit-learn's bundled digits (1,797 x 64) and planted Gaussian blobs (10,000 x 50, 10 centres).

  umap   morvel project(method="umap") against umap.UMAP, both with n_neighbors 15, min_dist 0 and the
         same epochs (500: morvel's automatic count up to 10,000 rows); umap-learn's numba code is compiled
         on a small input before timing. Trustworthiness: scikit-learn's, k = 15.
  pca    morvel project(method="pca") against PCA(svd_solver="randomized"), 2 components.
  tsne   morvel project(method="tsne") against openTSNE (Barnes-Hut, theta 0.5, 250 + 750 epochs, learning
         rate 200) and scikit-learn TSNE (Barnes-Hut); seconds per epoch (whole call / 1000).

Every measurement runs in a child process pinned to 1 CPU or to all of them (CPU affinity, which
the pools of every library follow), so its peak MB is its own. CPU seconds (all threads of the child, during the call) show how
much of a wall time on a shared machine was waiting.

    python bench/bench_reduce.py [--only umap pca tsne] [--data digits blobs]
"""
import argparse
import json
import os
import subprocess
import sys
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

EPOCHS = 500


def dataset(name):
    import numpy as np

    if name == "digits":
        from sklearn.datasets import load_digits

        return load_digits().data.astype(np.float64)
    from sklearn.datasets import make_blobs

    x, _ = make_blobs(n_samples=10000, n_features=50, centers=10, random_state=0)
    return x.astype(np.float64)


def child(task, lib, name):
    import numpy as np
    from _measure import peak_mb, reset_peak

    warnings.simplefilter("ignore")
    x = dataset(name)
    if lib == "umap-learn":
        import umap

        umap.UMAP(n_neighbors=15, min_dist=0.0, n_epochs=20).fit_transform(x[:300])  # numba compiles once
    elif lib == "openTSNE":
        import openTSNE  # noqa: F401
    reset_peak()
    t0, c0 = time.perf_counter(), time.process_time()
    if lib == "morvel":
        import _morvel

        kw = dict(n_neighbors=15, min_dist=0.0, n_epochs=EPOCHS, metric="euclidean") if task == "umap" else {}
        out = _morvel.project(x, 2, method=task, **kw)
    elif lib == "umap-learn":
        import umap

        out = umap.UMAP(n_neighbors=15, min_dist=0.0, n_epochs=EPOCHS, metric="euclidean").fit_transform(x)
    elif lib == "scikit-learn" and task == "pca":
        from sklearn.decomposition import PCA

        out = PCA(2, svd_solver="randomized", random_state=0).fit_transform(x)
    elif lib == "scikit-learn":
        from sklearn.manifold import TSNE

        kw = {"max_iter": 1000} if "max_iter" in TSNE().get_params() else {"n_iter": 1000}
        out = TSNE(2, perplexity=30.0, learning_rate=200.0, method="barnes_hut", angle=0.5, init="random",
                   **kw).fit_transform(x)
    else:
        from openTSNE import TSNE

        out = np.asarray(TSNE(2, perplexity=30.0, learning_rate=200.0, negative_gradient_method="bh", theta=0.5,
                              early_exaggeration_iter=250, n_iter=750, initialization="random",
                              n_jobs=len(os.sched_getaffinity(0))).fit(x))
    seconds, cpu = time.perf_counter() - t0, time.process_time() - c0
    peak = peak_mb()
    from sklearn.manifold import trustworthiness

    sub = np.random.default_rng(0).choice(len(x), size=min(len(x), 3000), replace=False)
    trust = trustworthiness(x[sub], out[sub], n_neighbors=15) if task != "pca" else float("nan")
    print(json.dumps({"seconds": seconds, "cpu": cpu, "peak_mb": peak, "trust": trust}))


def run(task, lib, name, cpus):
    all_cpus = sorted(os.sched_getaffinity(0))
    use = all_cpus[:cpus]
    env = dict(os.environ, NUMBA_NUM_THREADS=str(len(use)), OMP_NUM_THREADS=str(len(use)),
               OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child", task, lib, name], capture_output=True, text=True,
                         env=env, preexec_fn=lambda: os.sched_setaffinity(0, use))
    if out.returncode != 0:
        print(f"{task:5} {name:7} {lib:13} {len(use):>4} failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    r = json.loads(out.stdout.strip().splitlines()[-1])
    per = r["seconds"] / 1000 if task == "tsne" else r["seconds"]
    unit = "s/epoch" if task == "tsne" else "s"
    print(f"{task:5} {name:7} {lib:13} {len(use):>4} {per:10.4f} {unit:7} {r['cpu']:8.2f} {r['peak_mb']:8.0f} MB  trust {r['trust']:.4f}",
          flush=True)
    r["per"] = per
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", nargs="*", default=["pca", "umap", "tsne"])
    ap.add_argument("--data", nargs="*", default=["digits", "blobs"])
    args = ap.parse_args()
    ncpu = len(os.sched_getaffinity(0))
    peers = {"umap": ["umap-learn"], "pca": ["scikit-learn"], "tsne": ["openTSNE", "scikit-learn"]}
    print(f"{'task':5} {'data':7} {'library':13} {'cpus':>4} {'time':>10} {'':7} {'cpu s':>8} {'peak':>8}")
    for task in args.only:
        for name in args.data:
            res = {}
            cpu_sets = [1] if task == "pca" else [1, ncpu]
            for cpus in cpu_sets:
                for lib in ["morvel"] + peers[task]:
                    res[(lib, cpus)] = run(task, lib, name, cpus)
            for cpus in cpu_sets:
                mine = res.get(("morvel", cpus))
                for peer in peers[task]:
                    other = res.get((peer, cpus))
                    if mine and other:
                        print(f"      ratio {peer} / morvel on {cpus} cpu(s): time {other['per'] / mine['per']:.2f}x, "
                              f"trust {mine['trust'] - other['trust']:+.4f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:5])
    else:
        main()
