"""The benchmark corpus: the machine's manual pages (sections 1 and 8), one document per page.

Roff request lines are dropped, the text is lower-cased and split into letter runs of three or
more letters; words seen in fewer than `min_df` pages are removed, and so are pages left empty.
Every benchmark that fits topic models uses the same token lists, so figures compare.
"""
import collections
import glob
import gzip
import random
import re

_WORD = re.compile(r"[a-z]{3,}")


def man_pages(limit=None):
    """(section, text) of up to `limit` manual pages: section 1 first, then section 8."""
    paths = [(1, p) for p in sorted(glob.glob("/usr/share/man/man1/*.gz"))]
    paths += [(8, p) for p in sorted(glob.glob("/usr/share/man/man8/*.gz"))]
    pages = []
    for section, path in paths:
        try:
            with open(path, "rb") as f:
                raw = gzip.decompress(f.read()).decode("utf-8", errors="replace")
        except (OSError, EOFError, gzip.BadGzipFile):
            continue
        body = "\n".join(line for line in raw.splitlines() if not line.startswith("."))
        if body.strip():
            pages.append((section, body))
        if limit is not None and len(pages) >= limit:
            break
    return pages


def man_page_texts(limit=None):
    return [text for _, text in man_pages(limit)]


def man_page_docs(limit=None, min_df=5):
    """Token lists (lists of str) of up to `limit` manual pages."""
    docs = [_WORD.findall(t.lower()) for t in man_page_texts(limit)]
    df = collections.Counter()
    for d in docs:
        df.update(set(d))
    keep = {w for w, n in df.items() if n >= min_df}
    docs = [[w for w in d if w in keep] for d in docs]
    return [d for d in docs if d]


def tokenized_man_pages():
    """The pages as the topic-model benchmarks read them: tokenized by morvel.tokenize_many (letter
    runs of 3+ letters, lowercased, English stopwords removed), pruned to words found in 5 or more
    pages and at most half of them, in an order shuffled with a fixed seed (pages sorted by name put
    the long ones together, which would load the document ranges of batched workers unevenly).
    Returns (token lists, sections, vocabulary size); pruning may leave a page empty."""
    import morvel

    pages = man_pages()
    tokens = morvel.tokenize_many([t for _, t in pages], stopwords=morvel.stopwords("en"),
                                  token_regex=r"[^\W\d_]{3,}")
    c = morvel.Corpus.from_documents(tokens, min_doc_freq=5, max_doc_fraction=0.5)
    docs = c.documents()
    sections = [pages[i][0] for i in c.kept_indices]
    order = list(range(len(docs)))
    random.Random(1).shuffle(order)
    return [docs[i] for i in order], [sections[i] for i in order], c.num_words
