"""Topics of very short texts: the biterm topic model on the one-line descriptions of manual pages.

Every section-1 manual page starts with a NAME line such as "ls - list directory contents" (what
`whatis` prints). Each description is a handful of words: too few for LDA, whose per-document topic
mixtures need many words per document. BTM instead learns its topics from word pairs (biterms)
pooled over the whole collection, and infers each line's topics from its own pairs.

    python examples/btm_short_texts.py [max_pages]
"""
import glob
import gzip
import os
import re
import sys
import time

import numpy as np

import morvel

MAN_DIR = "/usr/share/man/man1"
MAX_PAGES = 3000  # default; the first command-line argument overrides it
K = 8
ROFF = re.compile(r"\\f[BIRP]|\\f\(..|\\\*.|\\[&e|^]")
DASH = re.compile(r"\s+(?:\\-|\\\(em|\\\(en|--?)\s+")  # "ls \- list directory contents"


def name_line(path):
    """The page's NAME section as (names, description), or None."""
    try:
        with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for i, line in enumerate(lines):
        if re.match(r'^\.S[Hh]\s+"?NAME"?\s*$', line):
            body = []
            for nxt in lines[i + 1:]:
                if nxt.startswith((".", "'")):
                    if body:  # the section's text ends at the next request
                        break
                    continue
                body.append(nxt)
            if sum(bool(DASH.search(ln)) for ln in body) > 1:
                body = body[:1]  # "a \- ...", "b \- ...": one line per name; the first is enough
            text = ROFF.sub("", " ".join(body))
            parts = DASH.split(text, maxsplit=1)
            return (parts[0].strip(), parts[1].strip()) if len(parts) == 2 and parts[1].strip() else None
    return None


def name_lines(limit=MAX_PAGES):
    """(page names, descriptions) of up to `limit` pages spread over the alphabet."""
    # At most 25 pages per command family (git-*, gcloud_*, ...), so none crowds out the rest.
    paths, seen = [], {}
    for path in sorted(glob.glob(os.path.join(MAN_DIR, "*.gz"))):
        family = re.split(r"[-_.]", os.path.basename(path), maxsplit=1)[0]
        seen[family] = seen.get(family, 0) + 1
        if seen[family] <= 25:
            paths.append(path)
    paths = paths[:: max(1, len(paths) // limit)][:limit]
    lines = [x for x in map(name_line, paths) if x]
    if len(lines) < 50:
        raise SystemExit(f"too few manual pages with a NAME line under {MAN_DIR}")
    return [n for n, _ in lines], [d for _, d in lines]


def main(max_pages=MAX_PAGES):
    names, texts = name_lines(max_pages)
    tokens = morvel.tokenize_many(texts, stopwords="en", token_regex=r"[^\W\d_]{3,}")
    corpus = morvel.Corpus.from_documents(tokens, doc_names=names, min_doc_freq=3, max_doc_fraction=0.1)
    lengths = corpus.doc_lengths
    print(f"{len(texts)} NAME lines, e.g. {names[0]!r}: {texts[0]!r}")
    print(f"{corpus.num_docs} kept, {corpus.num_words} words, {lengths.mean():.1f} words per line\n")

    t0 = time.perf_counter()
    model = morvel.BTM(K, iters=300, window=15, seed=7, num_threads=2).fit(corpus, progress=False)
    print(f"BTM with {K} topics on {model.num_biterms} biterms in {time.perf_counter() - t0:.1f}s\n")

    for k in np.argsort(model.theta)[::-1]:
        print(f"topic {k} ({model.theta[k]:.0%}): {' '.join(model.top_words(8, topic=int(k)))}")

    print("\nThe clearest line of each of the three largest topics:")
    theta = model.doc_topic
    for k in np.argsort(model.theta)[::-1][:3]:
        d = int(np.argmax(theta[:, k]))
        print(f"  topic {k}: {corpus.doc_names[d]} - {texts[corpus.kept_indices[d]]}")

    new = [["compress", "files"], ["show", "user", "information"]]
    for doc, row in zip(new, model.transform(new)):
        print(f"new line {' '.join(doc)!r}: topic {int(np.argmax(row))} ({row.max():.0%})")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else MAX_PAGES)
