"""Seeded topics: steer a few topics toward themes named in advance.

Fits a seeded LDA on this machine's manual pages with four themes given by a handful of seed words
each, plus residual topics that absorb everything else, and prints each topic's top words.

    python examples/seeded_topics.py [max_pages]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

import _data  # noqa: E402
import morvel  # noqa: E402

MAX_PAGES = 1500  # default; the first command-line argument overrides it

# A few seed words per theme; seeds missing from the vocabulary (very common words such as "text"
# are pruned from it) are simply ignored.
SEEDS = {
    "networking": ["network", "host", "address", "socket", "protocol", "server", "port"],
    "files/archives": ["archive", "compress", "directory", "tar", "zip", "extract"],
    "printing/text": ["printing", "lines", "columns", "width", "field", "delimiter", "sort", "font"],
    "users/permissions": ["user", "group", "permission", "password", "root", "login"],
}


def manual_corpus(limit):
    """Manual pages without the thousands of near-identical cloud-CLI pages some machines carry."""
    names, texts = _data.manual_pages(100_000, with_names=True)
    kept = [(n, t) for n, t in zip(names, texts) if not n.startswith("gcloud")][:limit]
    names, texts = [n for n, _ in kept], [t for _, t in kept]
    return morvel.Corpus.from_documents(_data.tokens(texts), doc_names=names, min_doc_freq=5,
                                        max_doc_fraction=0.3)


def main(max_pages=MAX_PAGES):
    corpus = manual_corpus(max_pages)
    print(f"{corpus.num_docs} manual pages, {corpus.num_words} distinct words")
    t0 = time.perf_counter()
    # weight scales the seed pseudocounts (x 100, times each seed's corpus frequency by default).
    model = morvel.SeededLDA(SEEDS, residual=8, weight=0.05, seed=1, num_threads=2)
    model.fit(corpus, iters=400, progress=False)
    print(f"fitted {model.num_topics} topics in {time.perf_counter() - t0:.1f} s\n")

    vocab = set(model.vocabulary)
    for name, words in zip(model.topic_names, model.top_words(10)):
        seeds = [w for w in SEEDS.get(name, []) if w in vocab]
        print(f"{name:>18}: {' '.join(words)}")
        if seeds:
            print(f"{'seeds':>18}  {' '.join(seeds)}")

    # The documents that lean most on each seeded topic.
    shares = model.doc_topic
    names = model.doc_names
    print()
    for k, name in enumerate(list(SEEDS)):
        top = shares[:, k].argsort()[::-1][:6]
        print(f"{name:>18}: {', '.join(names[d] for d in top)}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else MAX_PAGES)
