"""BERTopic speed and quality on precomputed embeddings, against the bertopic package.

Data sets (both sides get the same documents and the same 384-D document embeddings):
  planted-D     D planted documents (D = 5,000 and 20,000) in 20 topics: a document's embedding
                is its topic's random unit axis plus Gaussian noise, its 40 tokens drawn mostly from
                its topic's 100 words (V = 2,000).
  manpages      the machine's manual pages (bench/_corpus.py) with 384-D LSA embeddings (the rows
                of U diag(s)).

Settings on both sides: UMAP to 5 components with 15 neighbours (cosine), HDBSCAN with
min_cluster_size 15, then nr_topics 10 (the greedy c-TF-IDF merge).

Sides, each in a process of its own with one BLAS thread:
  morvel        BERTopic.fit on 1 and 4 workers. Stages: reduce = project(method="umap") with the
                same settings, cluster = HDBSCAN on those rows, rebuild = merge_topics([]) (the
                c-TF-IDF rows and the approximate distribution of the training documents), merge =
                a fit on the projected rows with nr_topics minus one without, approximate
                distribution = approximate_distribution(docs).
  bertopic      the bertopic package (installed without sentence-transformers and torch) with
                umap-learn and hdbscan models of the same settings, fit_transform on the
                precomputed embeddings, reduce_topics to nr_topics, update_topics (the c-TF-IDF
                rebuild), approximate_distribution.

Reported: seconds by stage, whole fit, peak MB, NPMI of the top 10 words (document
co-occurrence), topic diversity, and the adjusted Rand index of the clusters before the merge
against the planted labels (noise documents count as one more cluster).

    python bench/bench_bertopic.py [--only planted-5000 ...] [--no-install]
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

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[var] = "1"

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


# ---- one side per process


def child(side, workers, path):
    # The worker pool sizes itself by the CPUs this process may run on.
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:workers])
    from _measure import peak_mb

    texts, emb, truth = read_data(path)
    out = {}
    if side == "morvel":
        import _morvel

        t0 = time.perf_counter()
        m = _morvel.BERTopic(nr_topics=NR_TOPICS, diagnostics=False).fit(texts, emb)
        out["fit"] = time.perf_counter() - t0
        t0 = time.perf_counter()
        rows = _morvel.project(emb, 5, method="umap", n_neighbors=15, seed=13)
        out["reduce"] = time.perf_counter() - t0
        t0 = time.perf_counter()
        _morvel._hdbscan_labels_debug(rows, 15, 15)
        out["cluster"] = time.perf_counter() - t0
        # The merge alone: the same clusters from the projected rows, with and without nr_topics.
        t0 = time.perf_counter()
        clusters = _morvel.BERTopic(n_components=0, diagnostics=False).fit(texts, rows).labels
        plain = time.perf_counter() - t0
        t0 = time.perf_counter()
        _morvel.BERTopic(n_components=0, nr_topics=NR_TOPICS, diagnostics=False).fit(texts, rows)
        out["merge"] = time.perf_counter() - t0 - plain
        t0 = time.perf_counter()
        m.approximate_distribution(texts)
        out["approx"] = time.perf_counter() - t0
        t0 = time.perf_counter()
        m.merge_topics([])
        out["rebuild"] = time.perf_counter() - t0
        top = m.top_words(10)
    else:
        import numpy as np
        from bertopic import BERTopic
        from hdbscan import HDBSCAN
        from sklearn.feature_extraction.text import CountVectorizer
        from umap import UMAP

        strings = [" ".join(d) for d in texts]
        umap_model = UMAP(n_components=5, n_neighbors=15, min_dist=0.0, metric="cosine", random_state=13)
        hdb = HDBSCAN(min_cluster_size=15, metric="euclidean", prediction_data=True)
        vec = CountVectorizer(tokenizer=str.split, lowercase=False, token_pattern=None)
        model = BERTopic(umap_model=umap_model, hdbscan_model=hdb, vectorizer_model=vec,
                         calculate_probabilities=False)
        t_reduce = time.perf_counter()
        reduced = UMAP(n_components=5, n_neighbors=15, min_dist=0.0, metric="cosine",
                       random_state=13).fit_transform(emb)
        out["reduce"] = time.perf_counter() - t_reduce
        t_cluster = time.perf_counter()
        HDBSCAN(min_cluster_size=15).fit(reduced)
        out["cluster"] = time.perf_counter() - t_cluster
        t0 = time.perf_counter()
        model.fit_transform(strings, embeddings=np.asarray(emb))
        before_merge = time.perf_counter() - t0
        clusters = list(model.topics_)
        t1 = time.perf_counter()
        model.reduce_topics(strings, nr_topics=NR_TOPICS)
        out["merge"] = time.perf_counter() - t1
        out["fit"] = before_merge + out["merge"]
        t1 = time.perf_counter()
        model.approximate_distribution(strings)
        out["approx"] = time.perf_counter() - t1
        t1 = time.perf_counter()
        model.update_topics(strings, vectorizer_model=vec)
        out["rebuild"] = time.perf_counter() - t1
        top = [[w for w, _ in model.get_topic(t)][:10] for t in sorted(set(model.topics_)) if t >= 0]
    out["peak_mb"] = peak_mb()
    out["npmi"], out["diversity"] = _corpus.npmi_and_diversity([t for t in top if t], texts)
    out["ari"] = adjusted_rand(clusters, truth)
    out["topics"] = len(top)
    print(json.dumps(out))


# ---- driver


def ensure_peer(install):
    probe = [sys.executable, "-c", "import bertopic, umap, hdbscan"]
    if subprocess.run(probe, capture_output=True).returncode == 0 or not install:
        return subprocess.run(probe, capture_output=True).returncode == 0
    pip = [sys.executable, "-m", "pip", "install", "-q"]
    subprocess.run(pip + ["umap-learn", "hdbscan", "scikit-learn", "pandas", "plotly"], capture_output=True)
    subprocess.run(pip + ["--no-deps", "bertopic"], capture_output=True)
    return subprocess.run(probe, capture_output=True).returncode == 0


def run(side, workers, path, label):
    out = subprocess.run([sys.executable, __file__, "--child", side, str(workers), path], capture_output=True,
                         text=True)
    if out.returncode != 0:
        print(f"{label:14} {side:9} {workers:>2} failed: {out.stderr.strip().splitlines()[-1:]}")
        return None
    r = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"{label:14} {side:9} {workers:>2} {r['reduce']:7.2f} {r['cluster']:7.2f} {r['rebuild']:7.3f} "
          f"{r['merge']:7.2f} {r['approx']:7.3f} {r['fit']:7.2f} {r['peak_mb']:7.0f} {r['npmi']:+7.3f} "
          f"{r['diversity']:6.3f} {r['ari']:6.3f} {r['topics']:4d}")
    return r


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    p = argparse.ArgumentParser()
    p.add_argument("--only", nargs="*", default=SETS, choices=SETS)
    p.add_argument("--no-install", action="store_true", help="never pip-install the bertopic package")
    args = p.parse_args()
    peer = ensure_peer(not args.no_install)
    if not peer:
        print("bertopic (with umap-learn and hdbscan) is not available: its side is skipped")
    print(f"{'data':14} {'side':9} {'w':>2} {'reduce':>7} {'cluster':>7} {'rebuild':>7} {'merge':>7} "
          f"{'approx':>7} {'fit s':>7} {'peak MB':>7} {'NPMI':>7} {'divers':>6} {'ARI':>6} {'K':>4}")
    for name in args.only:
        path = write_data(name)
        res = {(side, w): run(side, w, path, name)
               for side, w in [("morvel", 1), ("morvel", 4)] + ([("bertopic", 1)] if peer else [])}
        mine, theirs = res[("morvel", 1)], res.get(("bertopic", 1))
        if mine and theirs:
            print(f"{name:14} ratios: fit {theirs['fit'] / mine['fit']:.2f}x, approximate distribution "
                  f"{theirs['approx'] / mine['approx']:.1f}x, NPMI {mine['npmi'] - theirs['npmi']:+.3f}")


if __name__ == "__main__":
    main()
