"""Small synthetic corpora shared by the model tests."""

import numpy as np


def disjoint_corpus(num_topics=4, per=6, docs=120, length=30, seed=0, mix=0.75):
    """Documents drawn from topics with disjoint vocabularies: topic t uses words wt_0 .. wt_{per-1}.
    Each document mixes two random topics, a token taking the first with probability `mix`."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(docs):
        a, b = rng.integers(num_topics, size=2)
        out.append([f"w{a if rng.random() < mix else b}_{rng.integers(per)}" for _ in range(length)])
    return out
