"""Top2Vec speed and quality on precomputed embeddings, against the top2vec package (1.0.34).

Data sets: those of bench_bertopic.py (planted 384-D documents, D = 5,000 and 20,000, V = 2,000,
and the manual pages with LSA embeddings), plus word embeddings: a planted word's row is its
topic's axis plus noise, a manual-page word's row its LSA loading row V diag(s).

Settings on both sides: UMAP to 5 components with 15 neighbours (cosine, min_dist 0), HDBSCAN
with min_cluster_size 15 (eom).

Sides, each in a process of its own pinned to `w` CPUs (w = 1 and 4), as in bench_bertopic.py:
  morvel        Top2Vec.fit with word embeddings; then 1,000 similar_words and 1,000
                search_documents_by_keywords queries (one keyword each), then
                hierarchical_topic_reduction to half the topics. Stages timed on their own after
                the fit: reduce = project(method="umap"), cluster = HDBSCAN on those rows, the
                rest = fit minus both.
  top2vec       the top2vec package (1.0.34, installed without its heavy extras) with an
                embedding_model callable that returns the same precomputed document and word rows;
                the same queries and reduction. Its reduce and cluster stages are timed inside its
                fit (umap.UMAP and hdbscan.HDBSCAN replaced by subclasses that clock their calls);
                the rest includes the callable's lookups. Its worker settings as bench_bertopic.py
                gives the bertopic side.

Reported: wall seconds by stage, whole fit wall and CPU seconds, reduction, the two query
batches (under each row the same in CPU seconds), peak MB, NPMI of the top 10 c-TF-IDF words (morvel) or topic words (top2vec),
diversity, the adjusted Rand index against planted labels, the load average before each run;
then, at each worker count, the targets: whole fit no slower than the peer, searches at least 3x
faster, reduction at least 5x faster.

    python bench/bench_top2vec.py [--only planted-5000 ...] [--workers 1 4] [--no-install]
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import _corpus  # noqa: E402
import bench_bertopic as bb  # noqa: E402  (the shared data sets)

QUERIES = 1000


def word_rows(name, vocab):
    """Word embeddings for the vocabulary of a data set, written beside its documents."""
    import numpy as np

    path = os.path.join(bb.OUT, f"top2vec_words_{name}.npy")
    if os.path.exists(path):
        return np.load(path)
    if name.startswith("planted"):
        # The documents' topic axes are the first draw of the planted data's generator.
        axes = np.random.default_rng(0).normal(size=(bb.TOPICS, bb.WIDTH))
        axes /= np.linalg.norm(axes, axis=1, keepdims=True)
        per = len(vocab) // bb.TOPICS
        noise = np.random.default_rng(1).normal(size=(len(vocab), bb.WIDTH)) / np.sqrt(bb.WIDTH)
        rows = axes[np.arange(len(vocab)) // per] + 0.8 * noise
    else:
        import morvel

        texts, _ = _corpus.fit_corpus_pages()
        lsa = morvel.LSA(bb.WIDTH, weighting="tfidf").fit(morvel.Corpus.from_documents([d for d in texts if d]))
        rows = np.asarray(lsa.topic_word).T * lsa.singular_values
    np.save(path, rows)
    return rows


def child(side, workers, path, name):
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:workers])
    import numpy as np

    from _measure import peak_mb

    texts, emb, truth = bb.read_data(path)
    vocab = sorted({w for d in texts for w in d})
    file_vocab = [str(w) for w in np.load(path)["vocab"]]
    words = word_rows(name, file_vocab)
    rng = np.random.default_rng(5)
    queries = [vocab[i] for i in rng.integers(len(vocab), size=QUERIES)]
    clock = bb.Clock()
    out = {}
    if side == "morvel":
        import _morvel

        m = clock.time("fit", _morvel.Top2Vec(diagnostics=False).fit, texts, emb, word_embeddings=words,
                       vocabulary=file_vocab)
        clusters = m.labels
        top = m.top_words(10, representation="c-tf-idf")
        with clock("similar"):
            for q in queries:
                m.similar_words([q], n=10)
        with clock("docs"):
            for q in queries:
                m.search_documents_by_keywords([q], num_docs=10)
        with clock("reduction"):
            if m.num_topics > 2:
                m.hierarchical_topic_reduction(m.num_topics // 2)
        rows = clock.time("reduce", _morvel.project, emb, 5, method="umap", n_neighbors=15, seed=13)
        clock.time("cluster", _morvel._hdbscan_labels_debug, rows, 15, 15)
    else:
        import hdbscan
        import umap
        from top2vec import Top2Vec

        # top2vec builds its models as umap.UMAP(...) and hdbscan.HDBSCAN(...).
        umap.UMAP, hdbscan.HDBSCAN = bb.timed_peer_models(clock)
        umap_args, hdb_args = bb.peer_model_args(workers)
        index = {w: i for i, w in enumerate(file_vocab)}
        strings = [" ".join(d) for d in texts]
        row_of = {s: emb[i] for i, s in enumerate(strings)}

        def embed(items):
            return np.array([row_of[s] if s in row_of else words[index[s]] for s in items])

        with clock("fit"):
            m = Top2Vec(strings, embedding_model=embed, min_count=1, tokenizer=str.split, verbose=False,
                        umap_args={"n_neighbors": 15, "n_components": 5, "metric": "cosine", "min_dist": 0.0,
                                   **umap_args},
                        hdbscan_args={"min_cluster_size": 15, "metric": "euclidean",
                                      "cluster_selection_method": "eom", **hdb_args})
        clusters = list(m.doc_top)
        topic_words, _, _ = m.get_topics()
        top = [list(t[:10]) for t in topic_words]
        with clock("similar"):
            for q in queries:
                m.similar_words([q], num_words=10)
        with clock("docs"):
            for q in queries:
                m.search_documents_by_keywords([q], num_docs=10)
        with clock("reduction"):
            if m.get_num_topics() > 2:
                m.hierarchical_topic_reduction(m.get_num_topics() // 2)
    out.update(clock.wall)
    out["rest"] = clock.wall["fit"] - clock.wall["reduce"] - clock.wall["cluster"]
    out["fit_cpu"] = clock.cpu["fit"]
    out["cpu"] = dict(clock.cpu)
    out["peak_mb"] = peak_mb()
    out["npmi"], out["diversity"] = _corpus.npmi_and_diversity([t for t in top if t], texts)
    out["ari"] = bb.adjusted_rand(clusters, truth)
    out["topics"] = len(top)
    print(json.dumps(out))


def ensure_peer(install):
    probe = [sys.executable, "-c", "import top2vec, umap, hdbscan"]
    if subprocess.run(probe, capture_output=True).returncode == 0 or not install:
        return subprocess.run(probe, capture_output=True).returncode == 0
    pip = [sys.executable, "-m", "pip", "install", "-q"]
    # top2vec imports gensim and wordcloud at module level; no torch or tensorflow.
    subprocess.run(pip + ["umap-learn", "hdbscan", "scikit-learn", "pandas", "wordcloud", "gensim"],
                   capture_output=True)
    subprocess.run(pip + ["--no-deps", "top2vec==1.0.34"], capture_output=True)
    return subprocess.run(probe, capture_output=True).returncode == 0


def run(side, workers, path, name):
    load = bb.load_note()
    r = bb.run_child(__file__, [side, str(workers), path, name], workers, f"{name:14} {side:8} {workers:>2}")
    if r is None:
        return None
    print(f"{name:14} {side:8} {workers:>2} {r['reduce']:7.2f} {r['cluster']:7.2f} {r['rest']:7.2f} {r['fit']:7.2f} "
          f"{r['fit_cpu']:7.2f} {r['reduction']:8.3f} {r['similar']:8.3f} {r['docs']:8.3f} {r['peak_mb']:7.0f} "
          f"{r['npmi']:+7.3f} {r['diversity']:6.3f} {r['ari']:6.3f} {r['topics']:4d}  {load}", flush=True)
    cpu = r["cpu"]
    print(f"{'':14} {'':8} {'cpu':>3}{cpu['reduce']:7.2f} {cpu['cluster']:7.2f} "
          f"{cpu['fit'] - cpu['reduce'] - cpu['cluster']:7.2f} {cpu['fit']:7.2f} {'':7} {cpu['reduction']:8.3f} "
          f"{cpu['similar']:8.3f} {cpu['docs']:8.3f}", flush=True)
    return r


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
        return
    p = argparse.ArgumentParser()
    p.add_argument("--only", nargs="*", default=bb.SETS, choices=bb.SETS)
    p.add_argument("--workers", nargs="*", type=int, default=[1, 4])
    p.add_argument("--no-install", action="store_true", help="never pip-install the top2vec package")
    args = p.parse_args()
    peer = ensure_peer(not args.no_install)
    if not peer:
        print("top2vec (with umap-learn and hdbscan) is not available: its side is skipped")
    print(f"{'data':14} {'side':8} {'w':>2} {'reduce':>7} {'cluster':>7} {'rest':>7} {'fit s':>7} {'fit cpu':>7} "
          f"{'reduct s':>8} {'words s':>8} {'docs s':>8} {'peak MB':>7} {'NPMI':>7} {'divers':>6} {'ARI':>6} "
          f"{'K':>4}  load before the run", flush=True)
    for name in args.only:
        path = bb.write_data(name)
        for w in args.workers:
            mine = run("morvel", w, path, name)
            theirs = run("top2vec", w, path, name) if peer else None
            if mine and theirs:
                fit = theirs["fit"] / mine["fit"]
                red = theirs["reduction"] / mine["reduction"]
                search = (theirs["similar"] + theirs["docs"]) / (mine["similar"] + mine["docs"])
                search_cpu = ((theirs["cpu"]["similar"] + theirs["cpu"]["docs"])
                              / (mine["cpu"]["similar"] + mine["cpu"]["docs"]))
                print(f"{name:14} {w} workers: whole fit {fit:.2f}x ({bb.verdict(fit >= 1.0)}, target >= 1x), "
                      f"searches {search:.1f}x ({bb.verdict(search >= 3.0)}, target >= 3x; {search_cpu:.1f}x by CPU time), reduction {red:.1f}x "
                      f"({bb.verdict(red >= 5.0)}, target >= 5x)", flush=True)


if __name__ == "__main__":
    main()
