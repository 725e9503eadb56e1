import math

import numpy as np
import pytest

import _morvel

hdb = _morvel._hdbscan_labels_debug


def ten_points():
    return [[0, 0], [0.5, 0.2], [-0.3, 0.6], [0.1, -0.7], [-0.6, -0.4],
            [100, 100], [100.4, 99.7], [99.5, 100.3], [100.2, 100.6], [99.8, 99.4]]


def reference_hdbscan(rows, min_cluster_size, min_samples):
    """The written steps, plainly: all distances, Prim, stable sort, union-find, condensed tree,
    excess of mass with the root never selected."""
    n = len(rows)
    mc, ms = max(min_cluster_size, 2), max(min_samples, 1)
    if not (n > mc and n > ms):
        return [-1] * n

    def dist(a, b):
        s = 0.0
        for x, y in zip(a, b):
            s += (x - y) * (x - y)
        return math.sqrt(s)

    D = [[dist(a, b) for b in rows] for a in rows]
    core = [sorted(r)[ms] for r in D]

    def mr(a, b):
        return max(core[a], core[b], D[a][b])

    in_tree, best, parent, edges = [False] * n, [math.inf] * n, [None] * n, []
    best[0] = 0.0
    for _ in range(n):
        j = None
        for i in range(n):
            if not in_tree[i] and best[i] < math.inf and (j is None or best[i] < best[j]):
                j = i
        if j is None:
            break
        in_tree[j] = True
        if parent[j] is not None:
            edges.append((parent[j], j, best[j]))
        for i in range(n):
            if not in_tree[i] and best[i] > mr(j, i):
                best[i], parent[i] = mr(j, i), j
    edges.sort(key=lambda e: e[2])

    uf, size, rows_l, nxt = {}, {i: 1 for i in range(n)}, [], n

    def find(x):
        while x in uf:
            x = uf[x]
        return x

    for a, b, w in edges:
        ra, rb = find(a), find(b)
        rows_l.append((ra, rb, w, size[ra] + size[rb]))
        uf[ra] = uf[rb] = nxt
        size[nxt] = size[ra] + size[rb]
        nxt += 1

    def bfs(root):
        out = [root]
        for v in out:
            if v >= n:
                out += [rows_l[v - n][0], rows_l[v - n][1]]
        return out

    root = 2 * n - 2
    relabel, label, ignored, tree = {root: n}, n + 1, set(), []
    for v in bfs(root):
        if v < n or v in ignored:
            continue
        l, r, d, _ = rows_l[v - n]
        lam = 1.0 / d if d > 0 else math.inf
        lc = 1 if l < n else rows_l[l - n][3]
        rc = 1 if r < n else rows_l[r - n][3]

        def shed(under):
            for s in bfs(under):
                if s < n:
                    tree.append((relabel[v], s, lam, 1))
                ignored.add(s)

        if lc >= mc and rc >= mc:
            relabel[l], relabel[r] = label, label + 1
            tree += [(relabel[v], label, lam, lc), (relabel[v], label + 1, lam, rc)]
            label += 2
        elif lc < mc and rc < mc:
            shed(l)
            shed(r)
        elif lc < mc:
            relabel[r] = relabel[v]
            shed(l)
        else:
            relabel[l] = relabel[v]
            shed(r)

    birth = {c: lam for p, c, lam, s in tree if c >= n}
    birth[n] = 0.0
    stability, children, parent_of = {}, {}, {}
    for p, c, lam, s in tree:
        stability[p] = stability.get(p, 0.0) + (lam - birth.get(p, 0.0)) * s
        if c >= n:
            children.setdefault(p, []).append(c)
            parent_of[c] = p
    selected = {c for c in stability if c != n}
    for v in sorted(stability, reverse=True):
        if v == n:
            continue
        sub = 0.0
        for c in children.get(v, []):
            sub += stability[c]
        if sub > stability[v]:
            selected.discard(v)
            stability[v] = sub
        else:
            stack = list(children.get(v, []))
            while stack:
                c = stack.pop()
                selected.discard(c)
                stack += children.get(c, [])
    number = {c: i for i, c in enumerate(sorted(selected))}
    out = [-1] * n
    for p, c, lam, s in tree:
        if c < n:
            while p not in number and p in parent_of:
                p = parent_of[p]
            out[c] = number.get(p, -1)
    return out


def noisy_blobs(seed, n_per=25, k=3, d=2, noise=10):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, size=(k, d))
    pts = [c + rng.normal(scale=rng.uniform(0.3, 1.5), size=(n_per, d)) for c in centres]
    pts.append(rng.uniform(-14, 14, size=(noise, d)))
    return np.vstack(pts)


def test_signature_and_doc():
    doc = hdb.__doc__
    assert hdb.__text_signature__ == "(data, min_cluster_size=15, min_samples=0)"
    assert doc.index("Debug harness") < doc.index("-1 meaning noise") < doc.index("bypasses") \
        < doc.index('`min_samples=0` means "use min_cluster_size"')


def test_ten_point_example_every_input_form():
    want = [0] * 5 + [1] * 5
    assert hdb(ten_points(), 5, 1) == want
    assert hdb(np.array(ten_points(), dtype=float), min_cluster_size=5, min_samples=1) == want
    assert hdb(data=ten_points(), min_samples=1, min_cluster_size=5) == want
    assert all(type(x) is int for x in hdb(ten_points(), 5, 1))


@pytest.mark.parametrize("seed, mcs, ms, n_per", [(1, 5, 1, 25), (2, 5, 3, 25), (3, 8, 5, 25), (4, 3, 2, 25),
                                                  (5, 10, 10, 25), (6, 4, 0, 25), (7, 2, 1, 25), (8, 6, 4, 25),
                                                  (9, 10, 70, 80)])
def test_matches_the_written_steps(seed, mcs, ms, n_per):
    x = noisy_blobs(seed, n_per=n_per, d=2 + seed % 3)
    if seed == 8:
        x = np.round(x)  # grid points: equal weights everywhere, Prim order decides
    got = hdb(x, mcs, ms)
    assert got == reference_hdbscan(x.tolist(), mcs, ms if ms else mcs)
    assert set(got) - {-1}  # the cases do find clusters


def test_min_samples_zero_means_min_cluster_size():
    x = noisy_blobs(9)
    assert hdb(x, 7, 0) == hdb(x, 7, 7) == hdb(x, 7)
    assert hdb(x) == hdb(x, 15, 15)


@pytest.mark.parametrize("data, want", [
    ([], []),
    ([[1.0, 2.0]] * 30, [-1] * 30),            # identical points: a chain, all noise
    ([[0.0], [1.0], [2.0]], [-1] * 3),          # too few points
    ([[]] * 12, [-1] * 12),                     # no coordinates: every distance 0
])
def test_small_and_degenerate(data, want):
    assert hdb(data, 5, 2) == want


@pytest.mark.parametrize("data, message", [
    ([[0.0, 1.0], [2.0], [3.0, 4.0]], "all points must share the same dimensionality"),
    ([[0.0, 1.0], [float("nan"), 2.0]], "data contains non-finite values (NaN or inf) at row 1, col 0"),
    (np.array([[0.0, 1.0], [2.0, np.inf]]), "data contains non-finite values (NaN or inf) at row 1, col 1"),
])
def test_bad_rows_are_refused(data, message):
    with pytest.raises(ValueError) as e:
        hdb(data, 2, 1)
    assert str(e.value) == message


def test_argument_errors():
    with pytest.raises(TypeError, match="argument 'min_cluster_size'"):
        hdb(ten_points(), 2.5)
    with pytest.raises(OverflowError):
        hdb(ten_points(), 5, -1)
    with pytest.raises(TypeError):
        hdb()
    with pytest.raises(ValueError, match="features must be a 1-D or 2-D array"):
        hdb(np.zeros((2, 2, 2)))
