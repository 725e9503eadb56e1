"""Quickstart: what a new user runs first.

Fits a topic model on real text found on this machine (its manual pages) and prints the topics.

    python examples/quickstart.py [max_pages]
"""
import glob
import gzip
import re
import sys
import time

import morvel

MAX_PAGES = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
ROFF_ESCAPE = re.compile(r"\\(?:f[BIRP]|f\(..|\(..|\*.|[-&e|^])")


def manual_pages(limit):
    """Text of up to `limit` section-1 manual pages (spread over the alphabet), roff requests dropped."""
    paths = sorted(glob.glob("/usr/share/man/man1/*.gz"))
    texts = []
    for path in paths[:: max(1, len(paths) // limit)][:limit]:
        try:
            with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
                lines = [ln for ln in f if not ln.startswith((".", "'"))]
        except OSError:
            continue
        texts.append(ROFF_ESCAPE.sub(" ", "".join(lines)))
    return texts


def main():
    print(f"morvel {morvel.__version__}")
    texts = manual_pages(MAX_PAGES)
    if not texts:
        sys.exit("no manual pages found under /usr/share/man/man1")
    t0 = time.perf_counter()
    # Words of three or more letters, lowercased, without English stopwords.
    tokens = morvel.tokenize_many(texts, stopwords=morvel.stopwords("en"), token_regex=r"[^\W\d_]{3,}")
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
    main()
