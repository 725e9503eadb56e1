"""Small synthetic corpora shared by the model tests."""

import struct

import numpy as np

from _morvel import Corpus

# Six five-token documents over seven words: the smallest corpus every class fits on.
TINY_DOCS = [
    ["apple", "banana", "apple", "cherry", "date"],
    ["banana", "cherry", "date", "egg", "banana"],
    ["date", "egg", "apple", "fig", "fig"],
    ["egg", "egg", "fig", "banana", "grape"],
    ["grape", "apple", "cherry", "fig", "date"],
    ["cherry", "grape", "grape", "egg", "apple"],
]
TINY_VOCAB = ["apple", "banana", "cherry", "date", "egg", "fig", "grape"]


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


def planted_proportions(num_topics=3, per=5, docs=100, length=30, seed=0, concentration=0.3):
    """Documents over disjoint topic vocabularies (topic t uses wt_0 .. wt_{per-1}) with proportions
    drawn from a symmetric Dirichlet; returns the token lists and the (docs, num_topics) proportions."""
    rng = np.random.default_rng(seed)
    theta = rng.dirichlet([concentration] * num_topics, size=docs)
    out = [[f"w{rng.choice(num_topics, p=t)}_{rng.integers(per)}" for _ in range(length)] for t in theta]
    return out, theta


def planted_forest(threads=40, size=6, num_topics=3, per=8, length=40, persistence=0.7, step=0.3, seed=0):
    """Reply threads drawn from the reply-thread model: a root's topic log-odds are N(0, 1), a reply's
    `persistence` times those of a random earlier document of its thread plus N(0, step); topic t owns
    word ids t*per .. t*per + per - 1. Returns (docs as word-id lists, parents, groups), the group of a
    thread alternating 0, 1."""
    rng = np.random.default_rng(seed)
    docs, parents, groups, etas = [], [], [], []
    for t in range(threads):
        first = len(parents)
        for i in range(size):
            if i == 0:
                parents.append(-1)
                eta = rng.normal(size=num_topics - 1)
            else:
                p = first + int(rng.integers(i))
                parents.append(p)
                eta = persistence * etas[p] + np.sqrt(step) * rng.normal(size=num_topics - 1)
            etas.append(eta)
            theta = np.exp(np.append(eta, 0.0))
            theta /= theta.sum()
            topics = rng.choice(num_topics, size=length, p=theta)
            docs.append([int(k * per + rng.integers(per)) for k in topics])
            groups.append(t % 2)
    return docs, parents, groups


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


def unit_frame(x):
    """x with its largest |value| brought into [1, 2) by a power of two (exact): the frame in which
    the reducers and clusterers read data far from unit scale."""
    return np.ldexp(x, 1 - np.frexp(np.abs(x).max())[1])
