"""Topic coherence of ranked word lists over reference texts.

Measures (Röder, Both and Hinneburg 2015, "Exploring the Space of Topic Coherence Measures"):

* ``"u_mass"``: mean over word pairs (w_i, w_j), j < i, of
  log((P(w_i, w_j) + eps) / P(w_j)), probabilities from document co-occurrence.
* ``"c_uci"``: mean over ordered pairs of distinct positions of the PMI
  log((P(w_i, w_j) + eps) / (P(w_i) P(w_j))), sliding windows of 10 tokens.
* ``"c_npmi"``: the same pairs scored by NPMI = PMI / -log(P(w_i, w_j) + eps), windows of 10.
* ``"c_v"``: windows of 110 tokens; each word's context vector holds its NPMI with every word of
  the topic (itself included), the topic's vector is the sum of those; the score is the mean cosine
  similarity between each word's vector and the topic's vector (one-set segmentation).

eps is 1e-12. Counting is done by ``_morvel.window_cooccurrence``. Each text counts as at least
one window (a text shorter than the window, even an empty one, is a single window). A pair with a
word that never occurs in the reference texts has no probability estimate and scores 0, as does a
topic with no pair to score, a word vector of zero length, and every topic when the texts are empty.
"""
import numpy as np

import _morvel

__all__ = ["coherence"]

EPSILON = 1e-12
_NOT_RELEVANT = 4294967295
# Window width per measure; 0 counts whole documents.
_WINDOWS = {"u_mass": 0, "c_v": 110, "c_uci": 10, "c_npmi": 10}


def coherence(topic_words, texts, coherence_type="c_v", n=10):
    """Coherence of each topic's top words over reference texts.

    Parameters
    ----------
    topic_words : sequence of sequence of str
        One list of words per topic, most probable first (for example ``model.top_words(10)``).
    texts : iterable of sequence of str
        The reference documents, as token lists. Use the same tokenizing as for the model; words
        that never occur in `texts` score 0.
    coherence_type : {'c_v', 'u_mass', 'c_uci', 'c_npmi'}, default 'c_v'
        The measure: 'c_v' (windows of 110 tokens, cosine of NPMI context vectors; in [0, 1]),
        'u_mass' (whole-document co-occurrence; at most 0, nearer 0 is better), 'c_uci' (PMI over
        windows of 10 tokens) or 'c_npmi' (normalised PMI over windows of 10 tokens; in [-1, 1]).
        The models' ``coherence()`` methods default to 'u_mass' instead, and without `texts` their
        'u_mass' is a sum over the word pairs, not the mean this function gives: compare scores
        of one kind only. The windowed measures agree with the methods'.
    n : int, default 10
        Number of words of each topic scored (the first `n`).

    Returns
    -------
    list of float
        One score per topic, in topic order; higher is more coherent.
    """
    if not isinstance(coherence_type, str):
        raise TypeError(f"coherence_type must be a str, got {type(coherence_type).__name__}")
    if coherence_type not in _WINDOWS:
        known = ", ".join(repr(k) for k in _WINDOWS)
        raise ValueError(f"unknown coherence_type {coherence_type!r}; expected one of {known}")
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 0:
        raise TypeError(f"n must be a non-negative int, got {n!r}")
    if isinstance(topic_words, str):
        raise TypeError("topic_words must be a sequence of word lists, not a str")

    topics = []
    for t in topic_words:
        if isinstance(t, str):
            raise TypeError("each topic must be a sequence of words, not a str")
        words = list(t)[: int(n)]
        for w in words:
            if not isinstance(w, str):
                raise TypeError(f"topic words must be str, got {type(w).__name__}")
        topics.append(words)

    # Relevant words, numbered by first appearance.
    index = {}
    for words in topics:
        for w in words:
            index.setdefault(w, len(index))
    topic_ids = [[index[w] for w in words] for words in topics]

    pair_slot = {}
    for ids in topic_ids:
        for i, a in enumerate(ids):
            for b in ids[i + 1 :]:
                if a != b:
                    pair_slot.setdefault((min(a, b), max(a, b)), len(pair_slot))

    window = _WINDOWS[coherence_type]
    if isinstance(texts, (str, bytes)):
        raise TypeError("texts must be an iterable of token lists, not a str")
    docs = []
    empty = 0
    for text in texts:
        if isinstance(text, (str, bytes)):
            raise TypeError("each text must be a sequence of tokens, not a str")
        ids = [index.get(tok, _NOT_RELEVANT) for tok in text]
        if not ids:
            empty += 1
        elif window == 0:
            # Whole-document counting ignores positions: keep one marker so the document still
            # counts as a window when none of its tokens is relevant.
            ids = [i for i in ids if i != _NOT_RELEVANT] or [_NOT_RELEVANT]
        docs.append(ids)

    occ, co, n_windows = _morvel.window_cooccurrence(docs, len(index), list(pair_slot), window)
    n_windows += empty
    if n_windows == 0:
        return [0.0] * len(topics)
    occ = np.asarray(occ, dtype=np.float64)
    co = np.asarray(co, dtype=np.float64)

    scores = []
    for ids in topic_ids:
        size = len(ids)
        counts = np.empty((size, size))
        for i, a in enumerate(ids):
            for j, b in enumerate(ids):
                counts[i, j] = occ[a] if a == b else co[pair_slot[(min(a, b), max(a, b))]]
        scores.append(_score(coherence_type, occ[ids], counts, n_windows))
    return scores


def _score(kind, occ, counts, n_windows):
    size = len(occ)
    p = occ / n_windows
    p_joint = counts / n_windows
    known = occ > 0
    with np.errstate(divide="ignore", invalid="ignore"):
        if kind == "u_mass":
            if size < 2:
                return 0.0
            rows, cols = np.tril_indices(size, -1)
            m = np.log((p_joint[rows, cols] + EPSILON) / p[cols])
            m = np.where(known[cols], m, 0.0)
            return float(np.mean(m))
        both = known[:, None] & known[None, :]
        pmi = np.where(both, np.log((p_joint + EPSILON) / (p[:, None] * p[None, :])), 0.0)
        if kind == "c_uci":
            return _off_diagonal_mean(pmi)
        npmi = np.where(both, pmi / -np.log(p_joint + EPSILON), 0.0)
        if kind == "c_npmi":
            return _off_diagonal_mean(npmi)
        # c_v
        if size == 0:
            return 0.0
        topic_vector = npmi.sum(axis=0)
        norms = np.sqrt((npmi**2).sum(axis=1)) * np.sqrt((topic_vector**2).sum())
        cos = np.where(norms > 0, (npmi @ topic_vector) / norms, 0.0)
        return float(np.mean(cos))


def _off_diagonal_mean(matrix):
    size = matrix.shape[0]
    if size < 2:
        return 0.0
    mask = ~np.eye(size, dtype=bool)
    return float(np.mean(matrix[mask]))
