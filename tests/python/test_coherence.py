import itertools
import math
import random

import numpy as np
import pytest

import _morvel
import morvel

NR = 4294967295


def brute_window_counts(docs, num_relevant, pairs, window):
    """Enumerate every window explicitly."""
    occ = [0.0] * num_relevant
    co = [0.0] * len(pairs)
    n_windows = 0.0
    for doc in docs:
        if not doc:
            continue
        w = window if window > 0 else len(doc)
        spans = [doc] if w >= len(doc) else [doc[s : s + w] for s in range(len(doc) - w + 1)]
        for span in spans:
            present = set(span) - {NR}
            n_windows += 1
            for a in present:
                occ[a] += 1
            for j, (a, b) in enumerate(pairs):
                if a in present and b in present:
                    co[j] += 1
    return occ, co, n_windows


@pytest.mark.parametrize(
    "docs, num_relevant, pairs, window, expected",
    [
        # 5 positions, width 2: word 0 at {0, 4} lies in windows {0, 3}; word 1 at {1, 2} in
        # {0, 1, 2}; they share window 0 only.
        ([[0, 1, 1, NR, 0]], 2, [(0, 1)], 2, ([2.0, 3.0], [1.0], 4.0)),
        # Whole document: window 0 and any width >= the length agree.
        ([[0, 1, 1, NR, 0]], 2, [(0, 1)], 0, ([1.0, 1.0], [1.0], 1.0)),
        ([[0, 1, 1, NR, 0]], 2, [(0, 1)], 5, ([1.0, 1.0], [1.0], 1.0)),
        ([[0, 1, 1, NR, 0]], 2, [(0, 1)], 99, ([1.0, 1.0], [1.0], 1.0)),
        # Width 1: occ counts positions; distinct words never share a window, (a, a) does.
        ([[0, 1, 1, NR, 0]], 2, [(0, 1), (1, 1)], 1, ([2.0, 2.0], [0.0, 2.0], 5.0)),
        # Empty documents add nothing; non-relevant-only documents add their windows only.
        ([[], [NR, NR, NR]], 2, [(0, 1)], 2, ([0.0, 0.0], [0.0], 2.0)),
        ([], 3, [(0, 1)], 0, ([0.0, 0.0, 0.0], [0.0], 0.0)),
        # A pair listed twice is counted in each entry; an absent second word stays 0.
        ([[0, 1], [0]], 3, [(0, 1), (0, 1), (0, 2)], 0, ([2.0, 1.0, 0.0], [1.0, 1.0, 0.0], 2.0)),
        ([[0, 1]], 2, [], 0, ([1.0, 1.0], [], 1.0)),
    ],
)
def test_window_cooccurrence_cases(docs, num_relevant, pairs, window, expected):
    assert _morvel.window_cooccurrence(docs, num_relevant, pairs, window) == expected


@pytest.mark.parametrize("window", [0, 1, 2, 3, 7, 40])
def test_window_cooccurrence_matches_enumeration(window):
    rng = random.Random(window)
    R = 6
    docs = [[rng.choice([NR, NR] + list(range(R))) for _ in range(rng.randrange(0, 30))] for _ in range(60)]
    pairs = [(a, b) for a in range(R) for b in range(a, R)] + [(3, 1)]
    got = _morvel.window_cooccurrence(docs=docs, num_relevant=R, pairs=pairs, window=window)
    assert got == tuple(brute_window_counts(docs, R, pairs, window))


def test_window_cooccurrence_accepts_numpy_rows():
    docs = [np.array([0, 1, 1, NR, 0], dtype=np.int64), np.array([1, 0], dtype=np.uint32)]
    assert _morvel.window_cooccurrence(docs, 2, [(0, 1)], 2) == ([3.0, 4.0], [2.0], 5.0)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(pairs=[[0, 1]]), TypeError, "argument 'pairs': 'list' object cannot be converted to 'tuple'"),
        (dict(pairs=[(0, 1, 2)]), TypeError,
         "argument 'pairs': expected tuple of length 2, but got tuple of length 3"),
        (dict(pairs=5), TypeError, "argument 'pairs': 'int' object cannot be converted to 'Sequence'"),
        (dict(pairs="ab"), TypeError, "argument 'pairs': "),
        (dict(docs="ab"), TypeError, "argument 'docs': "),
        (dict(docs=[[0.5]]), TypeError, "argument 'docs': "),
        (dict(docs=[[-1]]), OverflowError, ""),
        (dict(docs=[[2 ** 32]]), OverflowError, ""),
        (dict(window=-1), OverflowError, ""),
        (dict(num_relevant=1.0), TypeError, "argument 'num_relevant': "),
        # Ids without a slot are refused before counting.
        (dict(docs=[[0, 2]]), ValueError, "docs[0][1] = 2"),
        (dict(pairs=[(2, 0)]), ValueError, "pairs[0] = (2, 0)"),
        (dict(pairs=[(0, 2)]), ValueError, "pairs[0] = (0, 2)"),
    ],
)
def test_window_cooccurrence_refusals(kwargs, exc, message):
    args = dict(docs=[[0, 1, NR]], num_relevant=2, pairs=[(0, 1)], window=0)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        _morvel.window_cooccurrence(**args)
    assert str(info.value).startswith(message)


def test_window_cooccurrence_signature_and_doc():
    f = _morvel.window_cooccurrence
    assert f.__text_signature__ == "(docs, num_relevant, pairs, window)"
    assert f.__doc__.startswith("Window/document co-occurrence counts for coherence scoring.\n\n`docs` holds")
    with pytest.raises(TypeError):
        f([[0]], 1, [])


# ---- the companion package's measures ----------------------------------------------------------

TOY_TEXTS = [
    ["human", "interface", "computer"],
    ["survey", "user", "computer", "system", "response", "time"],
    ["eps", "user", "interface", "system"],
    ["system", "human", "system", "eps"],
    ["user", "response", "time"],
    ["trees"],
    ["graph", "trees"],
    ["graph", "minors", "trees"],
    ["graph", "minors", "survey"],
]


def test_u_mass_by_hand():
    # P(computer | human) over 9 documents: both in 1, human in 2.
    got = morvel.coherence([["human", "computer"]], TOY_TEXTS, coherence_type="u_mass", n=10)
    assert got == pytest.approx([math.log((1 / 9 + 1e-12) / (2 / 9))])


def test_npmi_and_uci_by_hand():
    # Width 10 exceeds every text: windows are documents. graph in 3, minors in 2, both in 2.
    p_g, p_m, p_gm = 3 / 9, 2 / 9, 2 / 9
    pmi = math.log((p_gm + 1e-12) / (p_g * p_m))
    uci = morvel.coherence([["graph", "minors"]], TOY_TEXTS, coherence_type="c_uci")
    npmi = morvel.coherence([["graph", "minors"]], TOY_TEXTS, coherence_type="c_npmi")
    assert uci == pytest.approx([pmi])
    assert npmi == pytest.approx([pmi / -math.log(p_gm + 1e-12)])


def test_n_cuts_topic_lists():
    full = morvel.coherence([["graph", "minors", "human"]], TOY_TEXTS, coherence_type="c_npmi", n=3)
    cut = morvel.coherence([["graph", "minors", "human"]], TOY_TEXTS, coherence_type="c_npmi", n=2)
    assert cut == morvel.coherence([["graph", "minors"]], TOY_TEXTS, coherence_type="c_npmi", n=2)
    assert cut != full


@pytest.mark.parametrize("kind", ["u_mass", "c_v", "c_uci", "c_npmi"])
def test_degenerate_topics_score_zero(kind):
    got = morvel.coherence([[], ["graph"], ["nowhere", "absent"]], TOY_TEXTS, coherence_type=kind)
    assert len(got) == 3
    assert got[0] == 0.0 and got[2] == 0.0
    assert all(math.isfinite(x) for x in got)
    assert morvel.coherence([["graph", "trees"]], [], coherence_type=kind) == [0.0]


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: morvel.coherence([["graph"]], TOY_TEXTS, coherence_type="C_V"), ValueError),
        (lambda: morvel.coherence([["graph"]], TOY_TEXTS, coherence_type="c_v", n=True), TypeError),
        (lambda: morvel.coherence([["graph"]], ["graph trees"], coherence_type="c_v"), TypeError),
        (lambda: morvel.coherence(["graph"], TOY_TEXTS, coherence_type="c_v"), TypeError),
        (lambda: morvel.coherence([[1]], TOY_TEXTS, coherence_type="c_v"), TypeError),
    ],
)
def test_package_refusals(call, exc):
    with pytest.raises(exc):
        call()


def _lee_corpus():
    gensim = pytest.importorskip("gensim")
    from gensim.test.utils import datapath
    from gensim.utils import simple_preprocess

    # The peer's sliding window forgets a word that leaves the window's left edge even when the
    # word occurs again inside the window, so it undercounts texts that repeat a word within one
    # window. Keeping each word's first occurrence only makes the counts comparable.
    with open(datapath("lee_background.cor"), encoding="utf-8") as f:
        texts = [list(dict.fromkeys(simple_preprocess(line))) for line in f]
    counts = {}
    for t in texts:
        for w in set(t):
            counts[w] = counts.get(w, 0) + 1
    ranked = sorted(counts, key=lambda w: (-counts[w], w))
    # Skip the most common words; 6 topics of 10 from the mid-frequency range, plus two topics
    # whose words share the same documents more often.
    topics = [ranked[40 + 10 * i : 50 + 10 * i] for i in range(6)]
    topics.append(["police", "arrested", "man", "charged", "court"])
    topics.append(["palestinian", "israeli", "arafat", "west", "bank", "gaza"])
    return gensim, texts, topics


@pytest.mark.parametrize("kind", ["u_mass", "c_v", "c_uci", "c_npmi"])
def test_agrees_with_gensim_on_lee_corpus(kind):
    gensim, texts, topics = _lee_corpus()
    from gensim.corpora.dictionary import Dictionary
    from gensim.models.coherencemodel import CoherenceModel

    dictionary = Dictionary(texts)
    for t in topics:
        assert all(w in dictionary.token2id for w in t)
    kwargs = dict(topics=topics, dictionary=dictionary, coherence=kind, topn=10, processes=1)
    if kind == "u_mass":
        kwargs["corpus"] = [dictionary.doc2bow(t) for t in texts]
    else:
        kwargs["texts"] = texts
    expected = CoherenceModel(**kwargs).get_coherence_per_topic()
    got = morvel.coherence(topics, texts, coherence_type=kind, n=10)
    assert got == pytest.approx(expected, rel=1e-9, abs=1e-12)


def test_windowed_counts_keep_words_repeated_inside_a_window():
    # Width 10 over 11 tokens: "x" at 0 leaves the first window's left edge, but its second
    # occurrence at 5 keeps it in the next window, which also holds "z".
    texts = [["x", "a", "b", "c", "d", "x", "e", "f", "g", "h", "z"], ["z", "y"]]
    n_windows = 2 + 1
    p_x, p_z, p_xz = 2 / n_windows, 2 / n_windows, 1 / n_windows
    want = math.log((p_xz + 1e-12) / (p_x * p_z))
    got = morvel.coherence([["x", "z"]], texts, coherence_type="c_uci")
    assert got == pytest.approx([want])
