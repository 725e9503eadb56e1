"""The benchmark corpus: the machine's manual pages (sections 1 and 8), one document per page.

Roff request lines are dropped, the text is lower-cased and split into letter runs of three or
more letters; words seen in fewer than `min_df` pages are removed, and so are pages left empty.
Every benchmark that fits topic models uses the same token lists, so figures compare.
"""
import collections
import glob
import gzip
import json
import os
import random
import re

_WORD = re.compile(r"[a-z]{3,}")


def man_page_texts(limit=None, with_sections=False, with_names=False):
    """Page texts; with `with_sections`, (texts, sections) where a page's section is 1 or 8; with
    `with_names`, (texts, sections, names), a name being the file name before its section suffix."""
    paths = [(p, 1) for p in sorted(glob.glob("/usr/share/man/man1/*.gz"))]
    paths += [(p, 8) for p in sorted(glob.glob("/usr/share/man/man8/*.gz"))]
    texts, sections, names = [], [], []
    for path, section in paths:
        try:
            with open(path, "rb") as f:
                raw = gzip.decompress(f.read()).decode("utf-8", errors="replace")
        except (OSError, EOFError, gzip.BadGzipFile):
            continue
        body = "\n".join(line for line in raw.splitlines() if not line.startswith("."))
        if body.strip():
            texts.append(body)
            sections.append(section)
            names.append(os.path.basename(path).rsplit(f".{section}", 1)[0])
        if limit is not None and len(texts) >= limit:
            break
    if with_names:
        return texts, sections, names
    return (texts, sections) if with_sections else texts


def man_page_docs(limit=None, min_df=5, with_sections=False, with_names=False):
    """Token lists (lists of str) of up to `limit` manual pages; with `with_sections`, (docs, sections);
    with `with_names`, (docs, sections, names)."""
    texts, sections, names = man_page_texts(limit, with_names=True)
    docs = [_WORD.findall(t.lower()) for t in texts]
    df = collections.Counter()
    for d in docs:
        df.update(set(d))
    keep = {w for w, n in df.items() if n >= min_df}
    kept = [([w for w in d if w in keep], s, n) for d, s, n in zip(docs, sections, names)]
    kept = [k for k in kept if k[0]]
    if with_names:
        return [d for d, _, _ in kept], [s for _, s, _ in kept], [n for _, _, n in kept]
    if with_sections:
        return [d for d, _, _ in kept], [s for _, s, _ in kept]
    return [d for d, _, _ in kept]


def man_page_docs_top(vocab):
    """The pages cut to the `vocab` most frequent words, pages left empty dropped."""
    docs = man_page_docs()
    counts = collections.Counter(w for d in docs for w in d)
    keep = {w for w, _ in counts.most_common(vocab)}
    docs = [[w for w in d if w in keep] for d in docs]
    return [d for d in docs if d]


def save_shuffled(docs, path, limit=None, seed=1):
    """Writes the token lists to `path` (JSON) in a fixed shuffled order, cut to the first `limit`
    (all when None or 0): pages sorted by name put similar ones together. Returns (documents,
    distinct words, tokens) of what was written."""
    docs = list(docs)
    random.Random(seed).shuffle(docs)
    if limit:
        docs = docs[:limit]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(docs, f)
    return len(docs), len({w for d in docs for w in d}), sum(map(len, docs))


def fit_corpus_pages(pages=None):
    """The pages the topic-model benchmarks fit (the first `pages` of them, all when None), with
    their sections (1 or 8): tokenized by morvel.tokenize_many (letter runs of 3+ letters,
    lowercased, English stopwords removed), pruned to words in 5 or more pages and at most half of
    them. Pruning may leave a page empty."""
    import morvel

    texts, sections = man_page_texts(pages, with_sections=True)
    tokens = morvel.tokenize_many(texts, stopwords=morvel.stopwords("en"), token_regex=r"[^\W\d_]{3,}")
    c = morvel.Corpus.from_documents(tokens, min_doc_freq=5, max_doc_fraction=0.5)
    return c.documents(), [sections[i] for i in c.kept_indices]


def write_fit_corpus(path, pages=None):
    """fit_corpus_pages' documents, written by save_shuffled to `path`. Returns (documents, words,
    tokens)."""
    return save_shuffled(fit_corpus_pages(pages)[0], path)


def write_seeded_pages(path):
    """fit_corpus_pages' non-empty pages, shuffled with a fixed seed, and five seed (or keyword)
    topics of five words each, the 25 most frequent words of the corpus dealt out in frequency
    order, written as JSON {"docs": ..., "seeds": {name: words}, "sections": ...} to `path`. Returns (documents,
    words, tokens)."""
    pairs = [(d, s) for d, s in zip(*fit_corpus_pages()) if d]
    random.Random(1).shuffle(pairs)  # the same permutation as shuffling the pages alone
    docs = [d for d, _ in pairs]
    freq = collections.Counter(w for d in docs for w in d)
    top = [w for w, _ in freq.most_common(25)]
    seeds = {f"seed_{i}": top[i * 5:(i + 1) * 5] for i in range(5)}
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"docs": docs, "seeds": seeds, "sections": [s for _, s in pairs]}, f)
    return len(docs), len(freq), sum(map(len, docs))


def read_seeded_pages(path):
    """The (documents, seeds) that write_seeded_pages wrote to `path`."""
    with open(path) as f:
        data = json.load(f)
    return data["docs"], data["seeds"]


def read_seeded_sections(path):
    """(documents, seeds, sections) as write_seeded_pages wrote them to `path`, read in one pass."""
    with open(path) as f:
        data = json.load(f)
    return data["docs"], data["seeds"], data["sections"]


def lsa_manual_pages(width):
    """The manual pages as word-id arrays with LSA embeddings of the given width: (docs, document rows,
    word rows scaled by the singular values, vocabulary)."""
    import numpy as np

    import morvel

    texts, _ = fit_corpus_pages()
    corpus = morvel.Corpus.from_documents([d for d in texts if d])
    lsa = morvel.LSA(width, weighting="tfidf").fit(corpus)
    vocab = np.array(lsa.vocabulary)
    index = {w: i for i, w in enumerate(vocab)}
    docs = [np.array([index[w] for w in d], dtype=np.int32) for d in corpus.documents()]
    words = np.asarray(lsa.topic_word).T * lsa.singular_values
    return docs, np.asarray(lsa.doc_topic), words, vocab


def npz_texts(z):
    """The token lists of a data set saved as flat ids plus lengths, and its vocabulary."""
    import numpy as np

    vocab = [str(w) for w in z["vocab"]]
    bounds = np.concatenate([[0], np.cumsum(z["lengths"])])
    ids = z["ids"]
    return [[vocab[i] for i in ids[bounds[d]:bounds[d + 1]]] for d in range(len(bounds) - 1)], vocab


def npmi_and_diversity(top, texts):
    """Mean document-presence NPMI over the word pairs of each topic's top words, and the share of distinct words."""
    import numpy as np

    sets = [set(d) for d in texts]
    D = len(sets)
    scores = []
    for words in top:
        holds = np.array([[w in s for s in sets] for w in words], dtype=float)
        p = holds.mean(axis=1)
        for a in range(len(words)):
            for b in range(a + 1, len(words)):
                pab = float((holds[a] * holds[b]).sum()) / D
                if pab == 0.0:
                    scores.append(-1.0)
                elif pab == 1.0:
                    scores.append(1.0)
                else:
                    scores.append(np.log(pab / (p[a] * p[b])) / -np.log(pab))
    diversity = len({w for words in top for w in words}) / (10 * max(len(top), 1))
    return float(np.mean(scores)) if scores else float("nan"), diversity
