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



def one_topic_texts(num_topics=4, per=8, docs=120, low=4, high=9, seed=0):
    """Short texts of one topic each: topic t owns the words wt_0 .. wt_{per-1}, and text d draws all of
    its `low` to `high - 1` tokens from topic d % num_topics."""
    rng = np.random.default_rng(seed)
    return [[f"w{d % num_topics}_{rng.integers(per)}" for _ in range(rng.integers(low, high))] for d in range(docs)]


def planted_blobs(num_topics=3, docs=150, dim=16, per=8, length=12, spread=0.05, seed=0):
    """Documents with embeddings: document d belongs to topic d % num_topics, its embedding that
    topic's unit axis plus Gaussian noise of scale `spread`, its tokens drawn from the topic's own
    words wt_0 .. wt_{per-1}. Returns (token lists, embeddings, planted labels)."""
    rng = np.random.default_rng(seed)
    truth = np.arange(docs) % num_topics
    emb = rng.normal(scale=spread, size=(docs, dim))
    emb[np.arange(docs), truth] += 1.0
    texts = [[f"w{t}_{rng.integers(per)}" for _ in range(length)] for t in truth]
    return texts, emb, truth
