"""Factorisation topic models on the machine's manual pages: NMF topics, the LSA dimensions beside
them, and which words label each NMF topic best (FREX).

    python examples/nmf_topics.py [max_pages]
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _data  # noqa: E402

import morvel  # noqa: E402

MAX_PAGES = 1500  # default; the first command-line argument overrides it
K = 10


def main(max_pages=MAX_PAGES):
    corpus = _data.manual_corpus(max_pages)
    print(f"{corpus.num_docs} manual pages, {corpus.num_words} words")

    t0 = time.perf_counter()
    nmf = morvel.NMF(K, beta_loss="kullback-leibler", seed=1).fit(corpus, iters=300)
    print(f"\nNMF: {nmf.iters_run} updates in {time.perf_counter() - t0:.1f} s, converged={nmf.converged}")
    for k, words in enumerate(nmf.top_words(8)):
        print(f"  topic {k}: {' '.join(words)}")

    # The pages each topic weighs most.
    names = nmf.doc_names
    for k in range(3):
        top = np.argsort(-nmf.doc_topic[:, k])[:4]
        print(f"  pages of topic {k}: {', '.join(names[d] for d in top)}")

    # FREX: words frequent in a topic and rare in the others. topic_word holds probabilities.
    counts = [int(c) for c in corpus.word_counts]
    frex = np.array(morvel.inspect_frex_scores(nmf.topic_word, counts))
    vocab = nmf.vocabulary
    print("\nNMF topics labelled by FREX:")
    for k in range(K):
        print(f"  topic {k}: {' '.join(vocab[v] for v in np.argsort(-frex[k])[:6])}")

    t0 = time.perf_counter()
    lsa = morvel.LSA(K).fit(corpus)
    print(f"\nLSA in {time.perf_counter() - t0:.1f} s; singular values {np.round(lsa.singular_values[:4], 1)} ...")
    for k, pairs in enumerate(lsa.top_words(6, weights=True)[:4]):
        print(f"  dimension {k}: {' '.join(f'{w}({x:+.2f})' for w, x in pairs)}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else MAX_PAGES)
