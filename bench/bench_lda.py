"""LDA fit speed against peer libraries on the machine's manual pages, K = 100.

Corpus: every manual page of sections 1 and 8 (bench/_corpus.py), tokenized with
morvel.tokenize_many (letter runs of 3+ letters, lowercased, English stopwords removed) and pruned
to words found in 5 or more pages and at most half of them. Document order is shuffled with a fixed
seed: pages sorted by name put the long ones together, which would load the contiguous document
ranges of batched workers unevenly; every library sees the same order.

Each configuration runs in its own process (peak memory = that process's max RSS, corpus
included). Reported per run: seconds per sweep (Gibbs) or per pass (variational), tokens per
second, peak memory and each library's own log-likelihood per token after the run:
  morvel   LDA, sparse Gibbs sampler, num_threads = workers (batched sweeps when > 1);
           the joint log-likelihood of the final count state per token
  tomotopy LDAModel.train(workers=...), ll_per_word
  gensim   LdaMulticore(workers=...), log_perplexity (a variational bound; not comparable)
  sklearn  LatentDirichletAllocation(n_jobs=..., batch), score / tokens (a bound; not comparable)
Gibbs timings are (fit with N sweeps - fit with N0 sweeps) / (N - N0), so corpus building and
the start cancel out. Hyperparameter optimisation is off for both Gibbs samplers.

    python bench/bench_lda.py [--sweeps 100] [--passes 2] [--repeat 2] [--workers 1 4] [--skip gensim sklearn]
"""
import argparse
import json
import os
import time

import _corpus
import _runs

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CORPUS = os.path.join(OUT, "lda_corpus.json")
K = 100


# ---- one configuration per process


def run_morvel(docs, workers, sweeps, repeat):
    import morvel

    corpus = morvel.Corpus.from_documents(docs)
    tokens = corpus.total_tokens

    def fit(n):
        m = morvel.LDA(K, alpha_sum=0.1 * K, beta=0.01, seed=1, optimize_interval=0, num_threads=workers)
        t0 = time.perf_counter()
        m.fit(corpus, iters=n, num_samples=1, sample_interval=0, progress=False, keep_theta_draws=False,
              check_every=max(n, 1))
        return time.perf_counter() - t0, m

    base = min(fit(5)[0] for _ in range(repeat))
    runs = [fit(sweeps) for _ in range(repeat)]
    full, m = min(runs, key=lambda r: r[0])
    ll = m.fit_history[-1][1] / tokens
    return (full - base) / (sweeps - 5), tokens, ll


def run_tomotopy(docs, workers, sweeps, repeat):
    import tomotopy as tp

    best = float("inf")
    for _ in range(repeat):
        m = tp.LDAModel(k=K, alpha=0.1, eta=0.01, seed=1)
        for d in docs:
            m.add_doc(d)
        m.optim_interval = 0
        m.train(5, workers=workers)
        t0 = time.perf_counter()
        m.train(sweeps - 5, workers=workers)
        best = min(best, time.perf_counter() - t0)
    return best / (sweeps - 5), sum(map(len, docs)), m.ll_per_word


def run_gensim(docs, workers, passes, repeat):
    from gensim.corpora import Dictionary
    from gensim.models import LdaMulticore

    d = Dictionary(docs)
    bow = [d.doc2bow(x) for x in docs]
    t0 = time.perf_counter()
    m = LdaMulticore(bow, id2word=d, num_topics=K, workers=workers, passes=passes, random_state=1)
    per = (time.perf_counter() - t0) / passes
    return per, sum(map(len, docs)), m.log_perplexity(bow[:2000])


def run_sklearn(docs, workers, passes, repeat):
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
    tokens = int(X.sum())
    m = LatentDirichletAllocation(n_components=K, learning_method="batch", max_iter=passes, n_jobs=workers,
                                  random_state=1)
    t0 = time.perf_counter()
    m.fit(X)
    per = (time.perf_counter() - t0) / passes
    return per, tokens, m.score(X) / tokens


RUNNERS = {"morvel": run_morvel, "tomotopy": run_tomotopy, "gensim": run_gensim, "sklearn": run_sklearn}


def child(lib, workers, n, repeat):
    with open(CORPUS) as f:
        docs = json.load(f)
    _runs.answer(*RUNNERS[lib](docs, workers, n, repeat))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sweeps", type=int, default=100, help="Gibbs sweeps per timed fit")
    ap.add_argument("--passes", type=int, default=2, help="variational passes (gensim, sklearn)")
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--repeat", type=int, default=2, help="Gibbs timings: best of this many fits")
    ap.add_argument("--skip", nargs="*", default=[])
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]), int(args.child[3]))
        return

    t0 = time.perf_counter()
    D, V, N = _corpus.write_fit_corpus(CORPUS)
    print(f"corpus: {D} manual pages, {V} words, {N} tokens, K={K} ({time.perf_counter() - t0:.1f}s to build)")
    print(_runs.HEADER)
    results = {}
    for lib in ["morvel", "tomotopy", "gensim", "sklearn"]:
        if lib in args.skip or not _runs.available(lib):
            print(f"{lib:10} skipped")
            continue
        variational = lib in ("gensim", "sklearn")
        n = args.passes if variational else args.sweeps
        for w in args.workers:
            r = _runs.run(__file__, lib, w, n, args.repeat, note="  (per pass)" if variational else "")
            if r:
                results[(lib, w)] = r
    _runs.print_ratios(results, args.workers)

if __name__ == "__main__":
    main()
