import math

import numpy as np
import pytest

import _morvel

EPS = 2.220446049250313e-16
LN_EPS = math.log(EPS)


def avg_ranks(x):
    """1-based average ranks, written independently of the library: below + (ties + 1) / 2."""
    x = np.asarray(x, dtype=float)
    return np.array([(x < v).sum() + ((x == v).sum() + 1) / 2 for v in x])


def frex_reference(beta, word_counts, w):
    beta = np.asarray(beta, dtype=float)
    K, V = beta.shape
    lb = np.log(np.maximum(beta, EPS))
    mx = lb.max(axis=0)
    excl = lb - (mx + np.log(np.exp(lb - mx).sum(axis=0)))
    if len(word_counts) == V:
        e = np.exp(excl)
        for v, c in enumerate(word_counts):
            if c < 2:
                s = np.full(K, 1 / K)
            else:
                var = (e[:, v] * (1 - e[:, v])).sum() / (c - 1)
                dev = ((e[:, v] - 1 / K) ** 2).sum()
                lam = min(max(var / dev, 0.0), 1.0)
                s = e[:, v] * (1 - lam) + lam / K
            excl[:, v] = np.log(np.maximum(s, EPS))
    out = np.empty((K, V))
    for k in range(K):
        rF, rE = avg_ranks(lb[k]), avg_ranks(excl[k])
        out[k] = 1 / (w / (rF / V) + (1 - w) / (rE / V))
    return out


@pytest.fixture
def beta():
    rng = np.random.default_rng(7)
    return rng.dirichlet(np.full(12, 0.3), size=4)


@pytest.mark.parametrize("w", [0.5, 0.2])
def test_frex_matches_formula(beta, w):
    counts = [0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144]
    got = np.array(_morvel.inspect_frex_scores(beta.tolist(), counts, w))
    np.testing.assert_allclose(got, frex_reference(beta, counts, w), rtol=1e-12)


def test_frex_shrinkage_only_with_v_counts(beta):
    plain = _morvel.inspect_frex_scores(beta, [])
    assert plain == _morvel.inspect_frex_scores(beta, [5] * 3)
    np.testing.assert_allclose(plain, frex_reference(beta, [], 0.5), rtol=1e-12)
    # Every count below 2: exclusivity is 1/K everywhere, its ranks tie completely at (V + 1) / 2.
    low = np.array(_morvel.inspect_frex_scores(beta, [1] * 12, w=0.0))
    np.testing.assert_allclose(low, 1 / (1 / (6.5 / 12)), rtol=1e-15)


def test_frex_empty_shapes():
    assert _morvel.inspect_frex_scores([], []) == []
    assert _morvel.inspect_frex_scores([[], []], []) == [[], []]


def test_lift():
    beta = [[0.5, 0.0, 0.25], [0.1, 0.2]]
    counts = [3, 0]
    T = math.log(3)
    got = _morvel.inspect_lift_scores(beta, counts)
    want = [
        [math.log(0.5) - (math.log(3) - T), LN_EPS - (0 - T), math.log(0.25) - (0 - T)],
        [math.log(0.1) - (math.log(3) - T), math.log(0.2) - (0 - T)],
    ]
    assert len(got) == 2
    for g, w_ in zip(got, want):
        assert g == pytest.approx(w_, rel=1e-15)
    assert _morvel.inspect_lift_scores([[0.5]], [])[0] == [pytest.approx(math.log(0.5))]


def test_score():
    beta = np.array([[0.5, 0.0, 0.5], [0.25, 0.25, 0.5]])
    lb = np.log(np.maximum(beta, EPS))
    want = (lb - lb.mean(axis=0)) * beta
    np.testing.assert_allclose(_morvel.inspect_score_scores(beta), want, rtol=1e-15)
    assert _morvel.inspect_score_scores([]) == []


def test_exclusivity(beta):
    V = beta.shape[1]
    ex = beta / beta.sum(axis=0)
    got = _morvel.inspect_exclusivity(beta, 3, frexw=0.7)
    for k in range(beta.shape[0]):
        fe = 1 / (0.7 / (avg_ranks(ex[k]) / V) + 0.3 / (avg_ranks(beta[k]) / V))
        top = np.argsort(-beta[k], kind="stable")[:3]
        assert got[k] == pytest.approx(fe[top].sum(), rel=1e-14)
    zero = _morvel.inspect_exclusivity(beta, 0)
    assert all(x == 0.0 and math.copysign(1, x) < 0 for x in zero)
    assert _morvel.inspect_exclusivity(beta, 99) == pytest.approx(_morvel.inspect_exclusivity(beta, V), rel=1e-15)
    assert _morvel.inspect_exclusivity([], 3) == []


def semantic_reference(beta, docs, m):
    beta = np.asarray(beta, dtype=float)
    tops = [list(np.argsort(-row, kind="stable")[:m]) for row in beta]
    number = {}
    for t in tops:
        for word in t:
            number.setdefault(word, len(number))
    sets = [set(d) for d in docs]
    both = lambda a, b: sum(1 for s in sets if a in s and b in s)
    out = []
    for t in tops:
        s = 0.0
        for x in t:
            for y in t:
                if number[y] < number[x]:
                    s += math.log(both(x, y) + 0.01) - math.log(both(y, y) + 0.01)
        out.append(s)
    return out


def test_semantic_coherence_matches_formula():
    rng = np.random.default_rng(3)
    beta = rng.dirichlet(np.full(15, 0.5), size=3)
    docs = [list(rng.integers(0, 15, size=rng.integers(0, 12))) for _ in range(40)]
    docs = [[int(t) for t in d] for d in docs]
    got = _morvel.inspect_semantic_coherence(beta, docs, 5)
    assert got == pytest.approx(semantic_reference(beta, docs, 5), rel=1e-13)


def test_semantic_coherence_edges():
    beta = [[0.6, 0.3, 0.1], [0.1, 0.3, 0.6]]
    docs = [[0, 0, 0], [0], [1], [2, 1]]
    assert _morvel.inspect_semantic_coherence(beta, docs, 1) == [0.0, 0.0]
    assert _morvel.inspect_semantic_coherence(beta, docs, 0) == [0.0, 0.0]
    # Topic 0: words 0 then 1 never share a document; word 0 is in 2 documents.
    got = _morvel.inspect_semantic_coherence(beta, docs, 2)
    assert got[0] == pytest.approx(math.log(0.01) - math.log(2.01))
    # Topic 1 ranks 2 before 1, but word 1 was numbered first (in topic 0): the denominator is
    # the count of word 1 (2 documents), the pair shares 1 document.
    assert got[1] == pytest.approx(math.log(1.01) - math.log(2.01))


def dispersion_reference(beta, theta, docs, tol):
    beta, theta = np.asarray(beta, float), np.asarray(theta, float)
    K, V = beta.shape
    stat, nhat = 0.0, 0
    for d in range(min(len(docs), len(theta))):
        x = np.bincount([t for t in docs[d] if t < V], minlength=V).astype(float)
        n = x.sum()
        if n == 0:
            continue
        q = np.clip(theta[d] @ beta, 1e-12, 0.999999999999)
        nhat += int((tol < n * q).sum())
        stat += ((x - n * q) ** 2 / (n * q * (1 - q))).sum()
    params = (V - 1) * K + (K - 1) * len(theta)
    df = nhat - V - params
    return stat, nhat, params, df


def test_residual_dispersion_matches_formula():
    rng = np.random.default_rng(11)
    K, V, N = 2, 6, 30
    beta = rng.dirichlet(np.ones(V), size=K)
    theta = rng.dirichlet(np.ones(K), size=N)
    docs = [[int(t) for t in rng.integers(0, V + 2, size=40)] for _ in range(N + 5)]  # extra docs ignored
    disp, df, params, stat, nhat = _morvel.inspect_residual_dispersion(beta, theta, docs)
    r_stat, r_nhat, r_params, r_df = dispersion_reference(beta, theta, docs, 0.01)
    assert (nhat, params, df) == (r_nhat, r_params, r_df)
    assert stat == pytest.approx(r_stat, rel=1e-10)
    assert df > 0 and disp == pytest.approx(stat / df, rel=1e-15)


def test_residual_dispersion_degenerate():
    beta = [[0.5, 0.5], [0.9, 0.1]]
    # One document, all tokens out of range: nothing counted, df <= 0 gives NaN.
    disp, df, params, stat, nhat = _morvel.inspect_residual_dispersion(beta, [[0.5, 0.5]], [[2, 3], [0]], tol=0.5)
    assert math.isnan(disp)
    assert (df, params, stat, nhat) == (-2.0 - 3.0, 3.0, 0.0, 0.0)
    disp, df, params, stat, nhat = _morvel.inspect_residual_dispersion([], [], [])
    assert math.isnan(disp) and (df, params, stat, nhat) == (0.0, 0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "call",
    [
        lambda b: _morvel.inspect_frex_scores(b, []),
        lambda b: _morvel.inspect_score_scores(b),
        lambda b: _morvel.inspect_exclusivity(b, 2),
        lambda b: _morvel.inspect_residual_dispersion(b, [[1.0, 0.0]], [[0, 1, 2]]),
    ],
)
@pytest.mark.parametrize("ragged", [[[0.5, 0.5, 0.0], [1.0]], [[0.5, 0.5], [0.2, 0.3, 0.5]]])
def test_ragged_beta_is_refused(call, ragged):
    with pytest.raises(ValueError, match="beta rows must all have the same length"):
        call(ragged)


def test_ragged_beta_where_rows_are_independent():
    ragged = [[0.5, 0.5, 0.0], [1.0]]
    assert [len(r) for r in _morvel.inspect_lift_scores(ragged, [])] == [3, 1]
    assert len(_morvel.inspect_semantic_coherence(ragged, [[0, 1]], 2)) == 2


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: _morvel.inspect_frex_scores("ab", []), TypeError, "argument 'beta': "),
        (lambda: _morvel.inspect_frex_scores(["ab"], []), TypeError, "argument 'beta': "),
        (lambda: _morvel.inspect_frex_scores([[0.5]], [0.5]), TypeError, "argument 'word_counts': "),
        (lambda: _morvel.inspect_frex_scores([[0.5]], [], w="x"), TypeError, "argument 'w': "),
        (lambda: _morvel.inspect_exclusivity([[0.5]], -1), OverflowError, ""),
        (lambda: _morvel.inspect_exclusivity([[0.5]], 1.0), TypeError, "argument 'm': "),
        (lambda: _morvel.inspect_semantic_coherence([[0.5]], 3, 1), TypeError,
         "argument 'docs': 'int' object cannot be converted to 'Sequence'"),
        (lambda: _morvel.inspect_residual_dispersion([[0.5]], [[1]], [[0]], tol=None), TypeError,
         "argument 'tol': "),
        (lambda: _morvel.inspect_residual_dispersion([[0.5]], {1: 2}, [[0]]), TypeError, "argument 'theta': "),
        (lambda: _morvel.inspect_score_scores(), TypeError, ""),
    ],
)
def test_conversion_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(message)


def test_numpy_inputs_equal_lists(beta):
    counts = np.arange(12, dtype=np.int64)
    assert _morvel.inspect_frex_scores(beta, counts) == _morvel.inspect_frex_scores(beta.tolist(), counts.tolist())
    assert _morvel.inspect_lift_scores(np.asfortranarray(beta), counts) == _morvel.inspect_lift_scores(
        beta.tolist(), counts.tolist())


@pytest.mark.parametrize(
    "name, sig",
    [
        ("inspect_frex_scores", "(beta, word_counts, w=0.5)"),
        ("inspect_lift_scores", "(beta, word_counts)"),
        ("inspect_score_scores", "(beta)"),
        ("inspect_exclusivity", "(beta, m, frexw=0.7)"),
        ("inspect_semantic_coherence", "(beta, docs, m)"),
        ("inspect_residual_dispersion", "(beta, theta, docs, tol=0.01)"),
    ],
)
def test_text_signatures(name, sig):
    assert getattr(_morvel, name).__text_signature__ == sig


@pytest.mark.parametrize(
    "call",
    [
        lambda b: _morvel.inspect_frex_scores(b, []),
        lambda b: _morvel.inspect_lift_scores(b, []),
        lambda b: _morvel.inspect_score_scores(b),
        lambda b: _morvel.inspect_exclusivity(b, 2),
        lambda b: _morvel.inspect_residual_dispersion(b, [[0.5, 0.5]], [[0, 1]]),
    ],
)
def test_log_probabilities_are_refused(call, beta):
    # Log-probabilities would rank every topic's words alike; probabilities with zeros still pass.
    with pytest.raises(ValueError) as e:
        call(np.log(beta[:2]))
    assert str(e.value).startswith("beta must hold probabilities, not log-probabilities: entry (0, 0) is -")
    call([[0.0, 1.0, -0.0], [0.5, 0.5, 0.0]])


def test_semantic_coherence_ranks_log_probabilities_alike(beta):
    docs = [[0, 1, 2], [1, 3], [2, 3, 4, 5], [0, 5, 6]]
    assert _morvel.inspect_semantic_coherence(np.log(beta), docs, 4) == \
        _morvel.inspect_semantic_coherence(beta, docs, 4)
