"""Online variational LDA against scikit-learn and gensim on the machine's manual pages.

Corpus: the fit corpus of the topic-model benchmarks (bench/_corpus.py, the first --pages pages),
shuffled with a fixed seed; the last 10% of the pages are held out, their words cut to the training
vocabulary. All three libraries run in this one process with one BLAS thread, set alike: K = 50,
document prior 1/K, topic-word prior 0.01, offset (tau) 1, decay (kappa) 0.7, minibatches of 256,
at most 100 E-step iterations per document with tolerance 1e-3, 10 passes, the training-set size as
the corpus size of the updates.

  morvel    OnlineLDA(K, alpha_sum=1, beta=0.01, tau=1, kappa=0.7, batch_size=256, inner_iters=100,
            mean_change_tol=1e-3).fit(corpus, iters=10), shuffled minibatches
  sklearn   LatentDirichletAllocation(learning_method="online", doc_topic_prior=1/K,
            topic_word_prior=0.01, learning_offset=1, learning_decay=0.7, batch_size=256,
            max_doc_update_iter=100, mean_change_tol=1e-3, max_iter=10, total_samples=D)
  gensim    LdaModel(alpha=1/K, eta=0.01, offset=1, decay=0.7, chunksize=256, iterations=100,
            gamma_threshold=1e-3, passes=10)

Reported per library: seconds per pass (the whole fit / 10, input already in the library's own
form), the peak resident size during the fit above the size before it, and the held-out plug-in
perplexity exp(-sum_d sum_w n_dw log(theta_d . phi_w) / N): theta from the model's own inference of
the held-out documents (morvel `transform`, scikit-learn `transform`, gensim `inference`, each
normalised), phi its topic-word matrix with rows normalised. The ratios are against scikit-learn.

    python bench/bench_online_lda.py [--pages 6000] [--topics 50] [--passes 10] [--skip gensim]
"""
import argparse
import os
import random
import sys
import time

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

import _corpus  # noqa: E402
import _measure  # noqa: E402

BATCH, INNER, TOL, TAU, KAPPA, BETA = 256, 100, 1e-3, 1.0, 0.7, 0.01


def split(pages, seed=1):
    docs = [d for d in _corpus.fit_corpus_pages(pages)[0] if d]
    random.Random(seed).shuffle(docs)
    cut = len(docs) - len(docs) // 10
    train, held = docs[:cut], docs[cut:]
    vocab = {w for d in train for w in d}
    held = [[w for w in d if w in vocab] for d in held]
    return train, [d for d in held if d]


def perplexity(theta, phi, vocab, held):
    """Plug-in perplexity of the held-out documents; theta and phi rows are normalised here."""
    theta = np.asarray(theta, float)
    theta = theta / theta.sum(1, keepdims=True)
    phi = np.asarray(phi, float)
    phi = phi / phi.sum(1, keepdims=True)
    index = {w: i for i, w in enumerate(vocab)}
    total, n = 0.0, 0
    for d, doc in enumerate(held):
        ids = np.fromiter((index[w] for w in doc), dtype=np.int64, count=len(doc))
        total += np.log(theta[d] @ phi[:, ids]).sum()
        n += len(doc)
    return float(np.exp(-total / n))


def run_morvel(train, held, K, passes):
    import morvel

    corpus = morvel.Corpus.from_documents(train)
    m = morvel.OnlineLDA(K, alpha_sum=1.0, beta=BETA, tau=TAU, kappa=KAPPA, batch_size=BATCH, inner_iters=INNER,
                         mean_change_tol=TOL, seed=1)

    def fit():
        m.fit(corpus, iters=passes, progress=False)

    return measure(fit, lambda: perplexity(m.transform(held), m.topic_word, m.vocabulary, held))


def run_sklearn(train, held, K, passes):
    from sklearn.decomposition import LatentDirichletAllocation
    from sklearn.feature_extraction.text import CountVectorizer

    vec = CountVectorizer(analyzer=lambda d: d)
    X = vec.fit_transform(train)
    lda = LatentDirichletAllocation(n_components=K, doc_topic_prior=1.0 / K, topic_word_prior=BETA,
                                    learning_method="online", learning_offset=TAU, learning_decay=KAPPA,
                                    batch_size=BATCH, max_doc_update_iter=INNER, mean_change_tol=TOL,
                                    max_iter=passes, total_samples=X.shape[0], evaluate_every=-1, n_jobs=1,
                                    random_state=1)

    def fit():
        lda.fit(X)

    def quality():
        return perplexity(lda.transform(vec.transform(held)), lda.components_, vec.get_feature_names_out(), held)

    return measure(fit, quality)


def run_gensim(train, held, K, passes):
    import logging

    from gensim.corpora import Dictionary
    from gensim.models import LdaModel

    logging.disable(logging.WARNING)
    dictionary = Dictionary(train)
    bow = [dictionary.doc2bow(d) for d in train]
    box = {}

    def fit():
        box["m"] = LdaModel(bow, id2word=dictionary, num_topics=K, alpha=np.full(K, 1.0 / K), eta=BETA,
                            offset=TAU, decay=KAPPA, chunksize=BATCH, iterations=INNER, gamma_threshold=TOL,
                            passes=passes, update_every=1, eval_every=None, random_state=1)

    def quality():
        m = box["m"]
        theta, _ = m.inference([dictionary.doc2bow(d) for d in held])
        vocab = [dictionary[i] for i in range(len(dictionary))]
        return perplexity(theta, m.get_topics(), vocab, held)

    return measure(fit, quality)


def settle():
    """Freed heap goes back to the system, so that the peak above the size before a fit counts what
    the fit itself holds rather than reused free pages."""
    import ctypes
    import gc

    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)


def measure(fit, quality):
    settle()
    before = _measure.rss_mb()
    _measure.reset_peak()
    t0 = time.perf_counter()
    fit()
    seconds = time.perf_counter() - t0
    peak = _measure.peak_mb() - before
    return seconds, peak, quality()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pages", type=int, default=6000)
    p.add_argument("--topics", type=int, default=50)
    p.add_argument("--passes", type=int, default=10)
    p.add_argument("--skip", nargs="*", default=[], choices=["sklearn", "gensim"])
    args = p.parse_args()

    train, held = split(args.pages)
    V = len({w for d in train for w in d})
    print(f"corpus: {len(train)} training pages ({sum(map(len, train))} tokens, {V} words), "
          f"{len(held)} held out; K = {args.topics}, {args.passes} passes, one BLAS thread")
    runs = {"morvel": run_morvel, "sklearn": run_sklearn, "gensim": run_gensim}
    res = {}
    for name, fn in runs.items():
        if name in args.skip:
            continue
        seconds, peak, ppl = fn(train, held, args.topics, args.passes)
        res[name] = (seconds / args.passes, peak, ppl)
        print(f"{name:8} {seconds / args.passes:9.3f} s/pass {peak:9.0f} MB peak over start   "
              f"held-out perplexity {ppl:10.2f}")
    if "sklearn" in res:
        per, _, ppl = res["sklearn"]
        for name, (mine, _, q) in res.items():
            if name != "sklearn":
                print(f"  {name}: {per / mine:.2f}x scikit-learn's speed per pass; perplexity "
                      f"{(q - ppl) / ppl * 100:+.2f}% vs scikit-learn")


if __name__ == "__main__":
    main()
