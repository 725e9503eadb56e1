"""Real text found on this machine, shared by the examples: its section-1 manual pages."""
import glob
import gzip
import os
import re

import morvel

ROFF_ESCAPE = re.compile(r"\\(?:f[BIRP]|f\(..|\(..|\*.|[-&e|^])")
MAN_DIR = "/usr/share/man/man1"


def manual_pages(limit=1000, with_names=False, per_family=25):
    """Text of up to `limit` manual pages spread over the alphabet, roff requests dropped.

    At most `per_family` pages of one command family ("git-*", "gcloud_*", ...) are taken, so that a
    tool with thousands of sub-command pages does not crowd out the rest. With `with_names`, returns
    (names, texts), the names being the page names ("ls", "tar", ...).
    """
    paths, seen = [], {}
    for path in sorted(glob.glob(os.path.join(MAN_DIR, "*.gz"))):
        family = re.split(r"[-_.]", os.path.basename(path), maxsplit=1)[0]
        seen[family] = seen.get(family, 0) + 1
        if seen[family] <= per_family:
            paths.append(path)
    names, texts = [], []
    for path in paths[:: max(1, len(paths) // max(1, limit))][:limit]:
        try:
            with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
                lines = [ln for ln in f if not ln.startswith((".", "'"))]
        except OSError:
            continue
        text = ROFF_ESCAPE.sub(" ", "".join(lines))
        if text.strip():
            names.append(re.sub(r"\.[^.]*\.gz$", "", os.path.basename(path)))
            texts.append(text)
    if not texts:
        raise SystemExit(f"no manual pages found under {MAN_DIR}")
    return (names, texts) if with_names else texts


def tokens(texts):
    """Lowercased words of three or more letters, English stopwords removed."""
    return morvel.tokenize_many(texts, stopwords=morvel.stopwords("en"), token_regex=r"[^\W\d_]{3,}")


def manual_corpus(limit=1000, min_doc_freq=5, max_doc_fraction=0.3):
    """A pruned Corpus of manual pages: rare and very common words dropped."""
    names, texts = manual_pages(limit, with_names=True)
    return morvel.Corpus.from_documents(tokens(texts), doc_names=names, min_doc_freq=min_doc_freq,
                                        max_doc_fraction=max_doc_fraction)
