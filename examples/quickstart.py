"""Quickstart: what a new user runs first.

Fits a topic model on real text found on this machine (its manual pages) and prints the topics.

    python examples/quickstart.py [max_pages]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _data  # noqa: E402

import morvel  # noqa: E402

MAX_PAGES = 4000  # default; the first command-line argument overrides it


def main(max_pages=MAX_PAGES):
    print(f"morvel {morvel.__version__}")
    # Manual pages of this machine, at most 25 of one command family (git-*, gcloud_*, ...).
    texts = _data.manual_pages(max_pages)
    t0 = time.perf_counter()
    # Words of three or more letters, lowercased, without English stopwords.
    tokens = _data.tokens(texts)
    # Drop rare words (fewer than 5 pages) and very common ones (more than 30% of pages).
    corpus = morvel.Corpus.from_documents(tokens, min_doc_freq=5, max_doc_fraction=0.3)
    print(f"{corpus.num_docs} pages, {corpus.num_words} words, {corpus.total_tokens} tokens "
          f"({time.perf_counter() - t0:.1f}s to prepare)")

    t0 = time.perf_counter()
    model = morvel.LDA(20, seed=13, num_threads=2).fit(corpus, iters=200, progress=False)
    print(f"fitted 20 topics in {time.perf_counter() - t0:.1f}s "
          f"(log-likelihood per token {model.fit_history[-1][1] / corpus.total_tokens:.3f})\n")

    vocab = model.vocabulary
    for k, row in enumerate(model.topic_word):
        top = sorted(range(len(row)), key=lambda w: -row[w])[:8]
        print(f"topic {k:2d}: " + " ".join(vocab[w] for w in top))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else MAX_PAGES)
