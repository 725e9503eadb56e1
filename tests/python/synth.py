"""Small synthetic corpora shared by the model tests."""

import struct

import numpy as np

from _morvel import Corpus


def disjoint_corpus(num_topics=4, per=6, docs=120, length=30, seed=0, mix=0.75):
    """Documents drawn from topics with disjoint vocabularies: topic t uses words wt_0 .. wt_{per-1}.
    Each document mixes two random topics, a token taking the first with probability `mix`."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(docs):
        a, b = rng.integers(num_topics, size=2)
        out.append([f"w{a if rng.random() < mix else b}_{rng.integers(per)}" for _ in range(length)])
    return out


def corpus_file(path, vocab, docs):
    """A binary corpus file, loaded; documents may be empty (token lists cannot make such a corpus)."""
    out = b"CRP2" + struct.pack("<II", len(vocab), len(docs))
    for w in vocab:
        df, cf = sum(w in d for d in docs), sum(d.count(w) for d in docs)
        out += struct.pack("<H", len(w)) + w.encode() + struct.pack("<II", df, cf)
    for i, d in enumerate(docs):
        name = f"doc_{i}".encode()
        out += struct.pack("<H", len(name)) + name + struct.pack("<HI", 0, len(d))
        out += b"".join(struct.pack("<I", vocab.index(w)) for w in d)
    path.write_bytes(out)
    return Corpus.load(str(path))

