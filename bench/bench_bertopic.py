"""BERTopic speed and quality on precomputed embeddings, against the bertopic package.

Data sets (both sides get the same documents and the same 384-D document embeddings):
  planted-D     D planted documents (D = 5,000 and 20,000) in 20 topics: a document's embedding
                is its topic's random unit axis plus Gaussian noise, its 40 tokens drawn mostly from
                its topic's 100 words (V = 2,000).
  manpages      the machine's manual pages (bench/_corpus.py) with 384-D LSA embeddings (the rows
                of U diag(s)).

Settings on both sides: UMAP to 5 components with 15 neighbours (cosine), HDBSCAN with
min_cluster_size 15, then nr_topics 10 (the greedy c-TF-IDF merge).

Sides, each in a process of its own pinned to `w` CPUs (w = 1 and 4):
  morvel        BERTopic.fit (its pool sizes itself by those CPUs; one BLAS thread). Stages, each
                timed on its own after the fit: reduce = project(method="umap") with the same
                settings, c-TF-IDF = merge_topics([]) after a fit on the projected rows (the c-TF-IDF
                rows and the training documents' distribution, which the fit computes), cluster =
                that fit (no reduction) minus c-TF-IDF, merge = the same fit with nr_topics, less
                its own merge_topics([]), minus the cluster time; approximate distribution =
                approximate_distribution(docs). Stages under about half a second are within the
                noise of a loaded machine.
  bertopic      the bertopic package (installed without sentence-transformers and torch) with
                umap-learn and hdbscan models of the same settings, fit_transform on the
                precomputed embeddings then reduce_topics to nr_topics (together the whole fit),
                approximate_distribution. Its reduce and cluster stages are timed inside that fit
                (the models are subclasses that clock their own calls); c-TF-IDF is the rest of
                fit_transform. At w = 1 UMAP has random_state (umap-learn then runs serially); at
                w = 4 it has none and n_jobs=4, its parallel path, and HDBSCAN core_dist_n_jobs=4;
                numba and BLAS get w threads.

Both sides' approximate distribution: window 4, stride 1, min_similarity 0.1 (the peer's defaults).

Reported: wall seconds by stage, whole fit wall and CPU seconds (CPU = all threads of the
process), peak MB, NPMI of the top 10 words (document co-occurrence), topic diversity, and the
adjusted Rand index of the clusters before the merge against the planted labels (noise documents
count as one more cluster); under each row the CPU seconds of each stage and of the
whole fit; the machine's load average before each run; then, at each worker
count, the targets: whole fit no slower than the peer, approximate distribution at least 5x
faster, NPMI not lower by more than 0.02.

    python bench/bench_bertopic.py [--only planted-5000 ...] [--workers 1 4] [--no-install]
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
sys.path.insert(0, HERE)

import _corpus  # noqa: E402

# The driver sets BENCH_THREADS for each child: the peer's numba and BLAS threads.
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[var] = os.environ.get("BENCH_THREADS", "1")

WIDTH, TOPICS, NR_TOPICS = 384, 20, 10
SETS = ["planted-5000", "planted-20000", "manpages"]


# ---- data, written once as .npz


def data_path(name):
    return os.path.join(OUT, f"bertopic_{name}.npz")


def make_planted(D, V=2000, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    axes = rng.normal(size=(TOPICS, WIDTH))
    axes /= np.linalg.norm(axes, axis=1, keepdims=True)
    truth = rng.integers(TOPICS, size=D)
    emb = axes[truth] + 0.8 * rng.normal(size=(D, WIDTH)) / np.sqrt(WIDTH)
    per = V // TOPICS
    docs = []
    for t in truth:
        own = t * per + rng.integers(per, size=32)
        other = rng.integers(V, size=8)
        docs.append(np.concatenate([own, other]).astype(np.int32))
    vocab = np.array([f"w{v}" for v in range(V)])
    return docs, emb, vocab, truth


def make_manpages():
    import numpy as np

    docs, emb, _, vocab = _corpus.lsa_manual_pages(WIDTH)
    return docs, emb, vocab, np.full(len(docs), -1)


def write_data(name):
    import numpy as np

    path = data_path(name)
    if os.path.exists(path):
        return path
    os.makedirs(OUT, exist_ok=True)
    docs, emb, vocab, truth = make_planted(int(name.split("-")[1])) if name.startswith("planted") else make_manpages()
    lengths = np.array([len(d) for d in docs])
    np.savez(path, ids=np.concatenate(docs), lengths=lengths, doc=emb, vocab=vocab, truth=truth)
    return path


def read_data(path):
    import numpy as np

    z = np.load(path)
    texts, _ = _corpus.npz_texts(z)
    return texts, z["doc"], z["truth"]


# ---- quality


def adjusted_rand(a, b):
    import numpy as np

    if (np.asarray(b) < 0).all():
        return float("nan")
    _, ai = np.unique(a, return_inverse=True)
    _, bi = np.unique(b, return_inverse=True)
    table = np.zeros((ai.max() + 1, bi.max() + 1))
    np.add.at(table, (ai, bi), 1)

    def comb(x):
        return x * (x - 1) / 2

    index, rows, cols = comb(table).sum(), comb(table.sum(1)).sum(), comb(table.sum(0)).sum()
    expected = rows * cols / comb(len(a))
    return float((index - expected) / ((rows + cols) / 2 - expected))


# ---- stage clocks


class Clock:
    """Wall and CPU seconds (CPU: every thread of this process) summed per stage name. A stage
    entered again inside itself counts once: umap-learn's fit_transform calls its own fit."""

    def __init__(self):
        self.wall, self.cpu, self._depth = {}, {}, {}

    def __call__(self, stage):
        clock = self

        class _Span:
            def __enter__(self):
                clock._depth[stage] = clock._depth.get(stage, 0) + 1
                self.t = (time.perf_counter(), time.process_time())

            def __exit__(self, *exc):
                clock._depth[stage] -= 1
                if clock._depth[stage] == 0:
                    clock.wall[stage] = clock.wall.get(stage, 0.0) + time.perf_counter() - self.t[0]
                    clock.cpu[stage] = clock.cpu.get(stage, 0.0) + time.process_time() - self.t[1]

        return _Span()

    def time(self, stage, fn, *args, **kwargs):
        with self(stage):
            return fn(*args, **kwargs)


def timed_peer_models(clock):
    """Subclasses of umap-learn's UMAP and hdbscan's HDBSCAN that clock their work as the reduce
    and cluster stages, so the peer's stages are measured inside its own fit."""
    import hdbscan
    import umap

    class TimedUMAP(umap.UMAP):
        def fit(self, *a, **k):
            with clock("reduce"):
                return super().fit(*a, **k)

        def fit_transform(self, *a, **k):
            with clock("reduce"):
                return super().fit_transform(*a, **k)

        def transform(self, *a, **k):
            with clock("reduce"):
                return super().transform(*a, **k)

    class TimedHDBSCAN(hdbscan.HDBSCAN):
        def fit(self, *a, **k):
            with clock("cluster"):
                return super().fit(*a, **k)

        def fit_predict(self, *a, **k):
            with clock("cluster"):
                return super().fit_predict(*a, **k)

    # numba compiles the peer's kernels on first use (then caches them on disk): compile them before
    # timing, with enough rows (4,200) for the approximate neighbour search a large fit takes, so a
    # fresh environment does not time the compiler.
    import numpy as np

    warm = np.random.default_rng(0).normal(size=(4200, 8))
    umap.UMAP(n_neighbors=15, n_components=5, metric="cosine", min_dist=0.0, n_epochs=20).fit_transform(warm)
    hdbscan.HDBSCAN(min_cluster_size=15).fit(warm[:500, :5])
    return TimedUMAP, TimedHDBSCAN


def peer_model_args(workers):
    """umap-learn and hdbscan keywords beyond the shared settings: serial and seeded on one worker,
    the parallel (unseeded) path on more."""
    if workers == 1:
        return {"random_state": 13, "n_jobs": 1}, {"core_dist_n_jobs": 1}
    return {"n_jobs": workers}, {"core_dist_n_jobs": workers}


# ---- one side per process


def child(side, workers, path):
    # The worker pool sizes itself by the CPUs this process may run on.
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:workers])
    from _measure import peak_mb

    texts, emb, truth = read_data(path)
    clock = Clock()
    out = {}
    if side == "morvel":
        import _morvel

        m = clock.time("fit", _morvel.BERTopic(nr_topics=NR_TOPICS, diagnostics=False).fit, texts, emb)
        rows = clock.time("reduce", _morvel.project, emb, 5, method="umap", n_neighbors=15, seed=13)
        # The same clusters from the projected rows, with and without the merge; the description
        # (c-TF-IDF rows and the training documents' distribution) is what merge_topics([]) redoes.
        plain = _morvel.BERTopic(n_components=0, diagnostics=False)
        clusters = clock.time("plain", plain.fit, texts, rows).labels
        clock.time("ctfidf", plain.merge_topics, [])
        merged = _morvel.BERTopic(n_components=0, nr_topics=NR_TOPICS, diagnostics=False)
        clock.time("merged", merged.fit, texts, rows)
        clock.time("redescribed", merged.merge_topics, [])
        # The merged fit describes fewer topics; take each fit's own description out before comparing.
        for w in (clock.wall, clock.cpu):
            w["cluster"] = w["plain"] - w["ctfidf"]
            w["merge"] = (w["merged"] - w["redescribed"]) - w["cluster"]
        clock.time("approx", m.approximate_distribution, texts, min_similarity=0.1)
        top = m.top_words(10)
    else:
        import numpy as np
        from bertopic import BERTopic
        from sklearn.feature_extraction.text import CountVectorizer

        TimedUMAP, TimedHDBSCAN = timed_peer_models(clock)
        umap_args, hdb_args = peer_model_args(workers)
        strings = [" ".join(d) for d in texts]
        umap_model = TimedUMAP(n_components=5, n_neighbors=15, min_dist=0.0, metric="cosine", **umap_args)
        hdb = TimedHDBSCAN(min_cluster_size=15, metric="euclidean", cluster_selection_method="eom",
                           prediction_data=True, **hdb_args)
        vec = CountVectorizer(tokenizer=str.split, lowercase=False, token_pattern=None)
        model = BERTopic(umap_model=umap_model, hdbscan_model=hdb, vectorizer_model=vec,
                         calculate_probabilities=False)
        clock.time("fit_transform", model.fit_transform, strings, embeddings=np.asarray(emb))
        clusters = list(model.topics_)
        clock.time("merge", model.reduce_topics, strings, nr_topics=NR_TOPICS)
        for w in (clock.wall, clock.cpu):
            w["ctfidf"] = w["fit_transform"] - w["reduce"] - w["cluster"]
            w["fit"] = w["fit_transform"] + w["merge"]
        clock.time("approx", model.approximate_distribution, strings, window=4, stride=1, min_similarity=0.1)
        top = [[w for w, _ in model.get_topic(t)][:10] for t in sorted(set(model.topics_)) if t >= 0]
    out.update({k: clock.wall[k] for k in STAGES})
    out["fit_cpu"] = clock.cpu["fit"]
    out["cpu"] = {k: clock.cpu[k] for k in STAGES}
    out["peak_mb"] = peak_mb()
    out["npmi"], out["diversity"] = _corpus.npmi_and_diversity([t for t in top if t], texts)
    out["ari"] = adjusted_rand(clusters, truth)
    out["topics"] = len(top)
    print(json.dumps(out))


# ---- driver

STAGES = ["reduce", "cluster", "ctfidf", "merge", "approx", "fit"]


def ensure_peer(install):
    probe = [sys.executable, "-c", "import bertopic, umap, hdbscan"]
    if subprocess.run(probe, capture_output=True).returncode == 0 or not install:
        return subprocess.run(probe, capture_output=True).returncode == 0
    pip = [sys.executable, "-m", "pip", "install", "-q"]
    # bertopic's own requirements pull sentence-transformers and torch; its light ones by hand.
    subprocess.run(pip + ["umap-learn", "hdbscan", "scikit-learn", "pandas", "tqdm", "pyyaml"], capture_output=True)
    subprocess.run(pip + ["--no-deps", "bertopic"], capture_output=True)
    return subprocess.run(probe, capture_output=True).returncode == 0


def load_note():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def run_child(script, args, workers, label):
    """A side's JSON line from a child process with its thread count, or None (the reason printed)."""
    env = dict(os.environ, BENCH_THREADS=str(workers))
    out = subprocess.run([sys.executable, script, "--child", *args], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        print(f"{label} failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def run(side, workers, path, label):
    load = load_note()
    r = run_child(__file__, [side, str(workers), path], workers, f"{label:14} {side:9} {workers:>2}")
    if r is None:
        return None
    print(f"{label:14} {side:9} {workers:>2} {r['reduce']:7.2f} {r['cluster']:7.2f} {r['ctfidf']:7.3f} "
          f"{r['merge']:7.3f} {r['approx']:7.3f} {r['fit']:7.2f} {r['fit_cpu']:7.2f} {r['peak_mb']:7.0f} "
          f"{r['npmi']:+7.3f} {r['diversity']:6.3f} {r['ari']:6.3f} {r['topics']:4d}  {load}", flush=True)
    print(f"{'':14} {'':9} {'cpu':>2} " + " ".join(f"{r['cpu'][k]:7.2f}" for k in STAGES), flush=True)
    return r


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    p = argparse.ArgumentParser()
    p.add_argument("--only", nargs="*", default=SETS, choices=SETS)
    p.add_argument("--workers", nargs="*", type=int, default=[1, 4])
    p.add_argument("--no-install", action="store_true", help="never pip-install the bertopic package")
    args = p.parse_args()
    peer = ensure_peer(not args.no_install)
    if not peer:
        print("bertopic (with umap-learn and hdbscan) is not available: its side is skipped")
    print(f"{'data':14} {'side':9} {'w':>2} {'reduce':>7} {'cluster':>7} {'ctfidf':>7} {'merge':>7} "
          f"{'approx':>7} {'fit s':>7} {'fit cpu':>7} {'peak MB':>7} {'NPMI':>7} {'divers':>6} {'ARI':>6} "
          f"{'K':>4}  load before the run", flush=True)
    for name in args.only:
        path = write_data(name)
        for w in args.workers:
            mine = run("morvel", w, path, name)
            theirs = run("bertopic", w, path, name) if peer else None
            if mine and theirs:
                fit, approx, npmi = theirs["fit"] / mine["fit"], theirs["approx"] / mine["approx"], \
                    mine["npmi"] - theirs["npmi"]
                print(f"{name:14} {w} workers: whole fit {fit:.2f}x ({verdict(fit >= 1.0)}, target >= 1x), "
                      f"approximate distribution {approx:.1f}x ({verdict(approx >= 5.0)}, target >= 5x), "
                      f"NPMI {npmi:+.3f} ({verdict(npmi >= -0.02)}, target >= -0.02)", flush=True)


if __name__ == "__main__":
    main()
