"""IdealPointSentenceTM: the experimental gate, construction and fit checks in their order, authors
and anchors, planted recovery, results, the same bits on any pool size, and the saved record."""

import math
import re
import struct

import numpy as np
import pytest

import _morvel
from ctrl_c import ctrl_c_during
from patch_settings import save_with_setting
from records import Walk

GATE = "IdealPointSentenceTM is experimental and unvalidated"
NOT_FITTED = "model is not fitted yet; call fit() first"


@pytest.fixture(autouse=True)
def experimental():
    before = _morvel.experimental_is_enabled()
    _morvel.set_experimental(True)
    yield
    _morvel.set_experimental(before)


def Model(*a, **kw):
    return _morvel.IdealPointSentenceTM(*a, **kw)


def planted(authors=24, per=50, dim=12, topics=3, dims=1, noise=0.3, seed=0):
    """Embeddings drawn around displaced centroids: observation i of author a comes from a topic k
    and sits near mu_k + x_a V_k. Returns (rows, labels, planted positions)."""
    rng = np.random.default_rng(seed)
    mu = rng.normal(0, 3, (topics, dim))
    V = rng.normal(0, 1, (topics, dims, dim))
    x = rng.normal(0, 1, (authors, dims))
    rows, labels = [], []
    for a in range(authors):
        for _ in range(per):
            k = rng.integers(topics)
            rows.append(mu[k] + x[a] @ V[k] + rng.normal(0, noise, dim))
            labels.append(f"a{a:02d}")
    return np.array(rows), labels, x


ROWS, LABELS, TRUE_X = planted()


@pytest.fixture(scope="module")
def fitted():
    _morvel.set_experimental(True)
    return Model(3, seed=3).fit(ROWS, group=LABELS, iters=60)


# ---- gate and construction


def test_gate_order(tmp_path):
    _morvel.set_experimental(False)
    # the count is checked while converting, before the gate
    with pytest.raises(ValueError, match=r"^num_topics must be >= 1, got 0$"):
        Model(0)
    for call in (lambda: Model(2), lambda: Model(1), lambda: _morvel.IdealPointSentenceTM.load(str(tmp_path / "no"))):
        with pytest.raises(RuntimeError, match=re.escape(GATE)):
            call()
    _morvel.set_experimental(True)
    with pytest.raises(OSError):
        _morvel.IdealPointSentenceTM.load(str(tmp_path / "no"))


@pytest.mark.parametrize("args, kw, exc, message", [
    ((-3,), {}, ValueError, "num_topics must be >= 1, got -3"),
    ((1,), {}, ValueError, "num_topics must be >= 2"),
    ((2,), {"num_dims": 0}, ValueError, "num_dims must be >= 1"),
    ((2,), {"x_prior_variance": 0.0}, ValueError, "x_prior_variance must be > 0"),
    ((2,), {"x_prior_variance": -1.0}, ValueError, "x_prior_variance must be > 0"),
    ((2,), {"x_prior_variance": math.inf}, ValueError, "x_prior_variance must be > 0"),
    ((2,), {"x_prior_variance": math.nan}, ValueError, "x_prior_variance must be > 0"),
    ((2,), {"convergence_tol": -1}, ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    ((2,), {"convergence_tol": math.inf}, ValueError, "convergence_tol must be finite and >= 0 (got inf)"),
    ((2,), {"convergence_tol": math.nan}, ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    # the first failing check in order is reported
    ((1,), {"num_dims": 0, "x_prior_variance": 0.0}, ValueError, "num_topics must be >= 2"),
    ((2,), {"num_dims": 0, "convergence_tol": -1}, ValueError, "num_dims must be >= 1"),
    ((2,), {"x_prior_variance": 0.0, "convergence_tol": -1}, ValueError, "x_prior_variance must be > 0"),
    ((2,), {"num_dims": "a"}, TypeError, "argument 'num_dims'"),
    ((2,), {"seed": -1}, OverflowError, None),
])
def test_constructor_checks_in_order(args, kw, exc, message):
    with pytest.raises(exc, match=message and re.escape(message)):
        Model(*args, **kw)


def test_constructor_defaults_and_edges():
    m = Model(2, convergence_tol=-0.0, x_prior_variance=2)
    assert m.settings == {"num_topics": 2, "num_dims": 1, "convergence_tol": -0.0, "x_prior_variance": 2.0,
                          "seed": 13}
    assert (m.num_topics, m.num_dims, m.seed) == (2, 1, 13)
    assert repr(m) == "IdealPointSentenceTM(num_topics=2, num_dims=1, fitted=false)"
    assert str(m.__init__.__text_signature__).endswith(
        "num_topics, *, num_dims=1, convergence_tol=1e-4, x_prior_variance=1.0, seed=13)")


# ---- fit checks


SMALL = [[0.0, 1.0], [1.0, 0.0], [0.5, 0.5]]


@pytest.mark.parametrize("data, kw, exc, message", [
    ([[[1.0]]], {}, ValueError, "features must be a 1-D or 2-D array; got a 3-D array"),
    ([["a", "b"]], {}, ValueError, "could not convert the input to a float64 matrix"),
    ([], {}, ValueError, "embeddings is empty"),
    ([[0.0, math.nan], [1.0]], {}, ValueError, "embeddings contains non-finite values (NaN or inf) at row 0, col 1"),
    # finiteness is scanned before the row lengths
    ([[0.0, 1.0], [1.0], [math.inf, 0.0]], {}, ValueError,
     "embeddings contains non-finite values (NaN or inf) at row 2, col 0"),
    ([[0.0, 1.0], [1.0], [2.0, 0.0]], {}, ValueError, "embeddings rows must all have the same length"),
    ([[0.0, 1.0], [1.0, 3.0, 4.0]], {"group": ["a"]}, ValueError, "embeddings rows must all have the same length"),
    (SMALL, {"group": ["a", "b"]}, ValueError, "group must have length N (3), got 2"),
    (SMALL, {"group": ["a", "b"], "anchors": {"zz": 1.0}}, ValueError, "group must have length N (3), got 2"),
    ([[1.0, 2.0]], {}, ValueError, "IdealPointSentenceTM needs at least 2 authors/observations to scale"),
    (SMALL, {"group": ["a", "a", "a"]}, ValueError,
     "IdealPointSentenceTM needs at least 2 authors/observations to scale"),
    (SMALL, {"group": ["a", "a", "a"], "anchors": {"zz": 1.0}}, ValueError,
     "IdealPointSentenceTM needs at least 2 authors/observations to scale"),
    (SMALL, {"anchors": {"zz\n": 1.0}}, ValueError, 'anchor label "zz\\n" is not an author label'),
    (SMALL, {"group": "abc"}, TypeError, "argument 'group'"),
    (SMALL, {"anchors": [1]}, TypeError, "argument 'anchors'"),
    (SMALL, {"iters": -1}, OverflowError, None),
    (SMALL, {"convergence_tol": "x"}, TypeError, "argument 'convergence_tol'"),
])
def test_fit_errors_in_order_leave_the_model(data, kw, exc, message):
    m = Model(2, seed=1).fit(SMALL, iters=3)
    before = (m.author_positions.copy(), m.author_names, m.fit_history)
    with pytest.raises(exc, match=message and re.escape(message)):
        m.fit(data, **kw)
    assert np.array_equal(m.author_positions, before[0])
    assert (m.author_names, m.fit_history) == before[1:]


@pytest.mark.parametrize("kw, names, of_obs", [
    ({}, ["obs_0", "obs_1"], None),
    ({"group": ["b", "a"]}, ["a", "b"], None),
    ({"group": ["10", "9"]}, ["10", "9"], None),
    ({"group": ["b", "B"]}, ["B", "b"], None),
])
def test_authors(kw, names, of_obs):
    m = Model(2).fit([[0.0, 1.0], [1.0, 0.0]], iters=2, **kw)
    assert m.author_names == names and m.num_authors == len(names)
    assert m.author_positions.shape == (2, 1)


def test_repeated_labels_share_an_author():
    m = Model(2).fit(SMALL, group=["b", "a", "b"], iters=2)
    assert m.author_names == ["a", "b"] and m.num_authors == 2


def test_one_dimensional_input_is_one_column_and_nested_lists_match_arrays():
    a = Model(2).fit(np.array([0.0, 1.0, 3.0, 4.0]), iters=5)
    b = Model(2).fit([[0.0], [1.0], [3.0], [4.0]], iters=5)
    assert a.topic_centroids.shape == (2, 1)
    assert np.array_equal(a.author_positions, b.author_positions)


def test_no_iterations():
    m = Model(3).fit(ROWS[:50], iters=0)
    assert m.fit_history == [] and m.iters_run == 0 and not m.converged and not m.early_stopped
    assert m.doc_topic.shape == (50, 3) and not m.doc_topic.any()
    assert math.isfinite(m.log_likelihood)


def test_fit_history_numbering_and_early_stop():
    m = Model(3).fit(ROWS, group=LABELS, iters=3, convergence_tol=0.0)
    assert [i for i, _ in m.fit_history] == [1, 2, 3] and m.iters_run == 3 and not m.converged
    assert all(math.isfinite(v) for _, v in m.fit_history)
    # a tolerance given to fit is not checked: a huge one stops at the second iteration
    m = Model(3).fit(ROWS, group=LABELS, iters=50, convergence_tol=1e300)
    assert m.iters_run == 2 and m.converged and m.early_stopped
    for tol in (-1.0, math.nan):
        assert Model(3).fit(ROWS, group=LABELS, iters=4, convergence_tol=tol).iters_run == 4


def test_topic_names_reset_by_fit():
    m = Model(2)
    m.topic_names = ["x", "y"]  # works unfitted, but cannot be read back before a fit
    with pytest.raises(RuntimeError, match=re.escape(NOT_FITTED)):
        m.topic_names
    m.fit(SMALL, iters=2)
    assert m.topic_names == ["topic_0", "topic_1"]
    m.topic_names = ["x", "y"]
    assert m.topic_names == ["x", "y"]
    with pytest.raises(ValueError, match=re.escape("topic_names must have length 2 (got 3)")):
        m.topic_names = ["x", "y", "z"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "xy"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names
    m.fit(SMALL, iters=2)
    assert m.topic_names == ["topic_0", "topic_1"]


# ---- results


def test_recovers_planted_positions(fitted):
    x = fitted.author_positions
    assert x.shape == (24, 1)
    assert abs(np.corrcoef(x[:, 0], TRUE_X[:, 0])[0, 1]) > 0.9
    # standardised: mean 0, population variance 1
    assert abs(x.mean()) < 1e-9 and abs(x.var() - 1.0) < 1e-9


@pytest.mark.parametrize("seed", [1, 2, 4, 5])
def test_recovery_does_not_hang_on_the_seed(seed):
    x = Model(3, seed=seed).fit(ROWS, group=LABELS, iters=60).author_positions
    assert abs(np.corrcoef(x[:, 0], TRUE_X[:, 0])[0, 1]) > 0.9


def test_recovers_two_planted_axes_for_most_seeds():
    # EM from randomly chosen centroid rows can settle with two topics merged; most starts do not
    good = 0
    for seed in range(1, 7):
        rows, labels, truth = planted(authors=30, dims=2, dim=16, seed=seed)
        x = Model(3, num_dims=2, seed=100 + seed).fit(rows, group=labels, iters=80).author_positions
        # the fitted axes span the planted ones: regress each planted axis on the fitted pair
        design = np.column_stack([x, np.ones(len(x))])
        fits = [design @ np.linalg.lstsq(design, truth[:, d], rcond=None)[0] for d in range(2)]
        good += all(np.corrcoef(fits[d], truth[:, d])[0, 1] > 0.9 for d in range(2))
    assert good >= 5


def test_anchors_orient_axis_zero(fitted):
    x = fitted.author_positions[:, 0]
    hi, lo = fitted.author_names[int(np.argmax(x))], fitted.author_names[int(np.argmin(x))]
    for label, sign in ((hi, 1.0), (lo, -1.0), (hi, -1.0)):
        m = Model(3, seed=3).fit(ROWS, group=LABELS, iters=60, anchors={label: sign})
        got = m.author_positions[m.author_names.index(label), 0]
        assert got * sign > 0
    assert np.array_equal(Model(3, seed=3).fit(ROWS, group=LABELS, iters=60, anchors={}).author_positions,
                          fitted.author_positions)


def test_result_shapes(fitted):
    N, E = ROWS.shape
    assert fitted.doc_topic.shape == (N, 3)
    assert np.allclose(fitted.doc_topic.sum(axis=1), 1.0)
    assert fitted.topic_centroids.shape == (3, E)
    assert fitted.topic_discrimination.shape == (3,) and (fitted.topic_discrimination >= 0).all()
    assert len(fitted.fit_history) == fitted.iters_run and math.isfinite(fitted.log_likelihood)


def test_position_se(fitted):
    se = fitted.position_se
    assert se.shape == (24, 1) and np.isfinite(se).all() and (se > 0).all()
    # authors with fewer observations are placed less surely: keep 10 to 50 of each author's rows
    keep = [i for i in range(len(ROWS)) if i % 50 < 10 + 40 * (i // 50) // 23]
    m = Model(3, seed=3).fit(ROWS[keep], group=[LABELS[i] for i in keep], iters=60)
    n = np.bincount([i // 50 for i in keep])
    assert np.corrcoef(m.position_se[:, 0], 1 / np.sqrt(n))[0, 1] > 0.95
    rows, labels, _ = planted(authors=20, dims=2, seed=4)
    se2 = Model(3, num_dims=2, seed=1).fit(rows, group=labels, iters=40).position_se
    assert se2.shape == (20, 2) and np.isfinite(se2).all() and (se2 > 0).all()


def test_position_centroid(fitted):
    for k in range(3):
        assert np.array_equal(fitted.position_centroid(k, [0.0]), fitted.topic_centroids[k])
        step = fitted.position_centroid(k, [1.0]) - fitted.position_centroid(k, [0.0])
        assert np.isclose(np.linalg.norm(step), fitted.topic_discrimination[k])
    assert np.isnan(fitted.position_centroid(0, [math.nan])).all()


@pytest.mark.parametrize("args, exc, message", [
    ((3, [0.0]), ValueError, "topic out of range"),
    ((0, [0.0, 1.0]), ValueError, "x must have length num_dims"),
    ((0, []), ValueError, "x must have length num_dims"),
    ((3, [0.0, 1.0]), ValueError, "topic out of range"),
    ((-1, [0.0]), OverflowError, None),
    ((0, "ab"), TypeError, "argument 'x'"),
])
def test_position_centroid_errors(fitted, args, exc, message):
    with pytest.raises(exc, match=message and re.escape(message)):
        fitted.position_centroid(*args)
    if exc is ValueError:  # on an unfitted model the not-fitted error comes first
        with pytest.raises(RuntimeError, match=re.escape(NOT_FITTED)):
            Model(3).position_centroid(*args)


def test_not_fitted_members():
    m = Model(2)
    assert (m.num_topics, m.num_dims, m.seed) == (2, 1, 13)
    for name in ("num_authors", "author_positions", "position_se", "author_names", "doc_topic", "topic_centroids",
                 "topic_discrimination", "log_likelihood", "fit_history", "converged", "early_stopped", "iters_run",
                 "topic_names"):
        with pytest.raises(RuntimeError, match=re.escape(NOT_FITTED)):
            getattr(m, name)


def test_same_bits_on_1_and_4_cpus(outputs_on_1_and_4_cpus):
    script = """
import hashlib, numpy as np, _morvel
_morvel.set_experimental(True)
rng = np.random.default_rng(5)
rows = rng.normal(size=(700, 24)) + np.repeat(rng.normal(0, 2, (35, 24)), 20, axis=0)
labels = [f"a{i // 20}" for i in range(700)]
m = _morvel.IdealPointSentenceTM(4, num_dims=2, seed=9).fit(rows, group=labels, iters=15, convergence_tol=0)
h = hashlib.sha256()
for a in (m.author_positions, m.doc_topic, m.topic_centroids, m.position_se, m.topic_discrimination,
          np.array([v for _, v in m.fit_history] + [m.log_likelihood])):
    h.update(np.ascontiguousarray(a).tobytes())
print(h.hexdigest())
"""
    assert len(outputs_on_1_and_4_cpus(script)) == 1


def test_ctrl_c_stops_the_fit_and_keeps_the_model():
    m = Model(3, seed=3).fit(ROWS[:200], group=LABELS[:200], iters=5)
    before = (m.author_positions, m.topic_centroids, m.fit_history, m.author_names)
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
        m.fit(ROWS[:100], iters=10**12, convergence_tol=-1.0)
    assert np.array_equal(m.author_positions, before[0]) and np.array_equal(m.topic_centroids, before[1])
    assert (m.fit_history, m.author_names) == before[2:]


# ---- the saved record


def field_slices(data):
    """The byte ranges of the record's 22 fields in a file that save() wrote."""
    w = Walk(data)
    u64 = lambda: w.take(8)
    opt = w.optional

    def blocks():
        for _ in range(w.count()):
            w.rows()

    steps = [u64, u64, u64, u64, u64, lambda: w.take(1), w.strings, w.strings,
             lambda: opt(u64), lambda: opt(u64), lambda: opt(w.rows), lambda: opt(blocks), lambda: opt(w.rows),
             lambda: opt(lambda: w.take(8 * w.count())), lambda: opt(u64), lambda: opt(w.rows),
             lambda: opt(lambda: w.take(8 * w.count())), lambda: opt(u64),
             lambda: opt(lambda: w.take(8 * w.count())), lambda: opt(lambda: w.take(1)), lambda: opt(u64),
             lambda: opt(lambda: w.take(8 * w.count()))]
    offsets = w.fields(steps)
    return [data[a:b] for a, b in zip(offsets, offsets[1:])]


def rows_field(a):
    a = np.asarray(a, float)
    return b"\x01" + struct.pack("<Q", len(a)) + b"".join(struct.pack("<Q", len(r)) + r.tobytes() for r in a)


def u64s_field(v):
    return b"\x01" + struct.pack(f"<Q{len(v)}Q", len(v), *v)


@pytest.fixture(scope="module")
def small_file(tmp_path_factory):
    _morvel.set_experimental(True)
    path = tmp_path_factory.mktemp("s") / "m.morvel"
    rows, labels, _ = planted(authors=4, per=5, dim=3, topics=2)
    Model(2, seed=2).fit(rows, group=labels, iters=5).save(str(path))
    return path.read_bytes()


def test_save_load_bit_for_bit(fitted, tmp_path):
    path = tmp_path / "m.morvel"
    fitted.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x22" and len(field_slices(data)) == 22
    back = _morvel.IdealPointSentenceTM.load(str(path))
    assert repr(back) == repr(fitted) == "IdealPointSentenceTM(num_topics=3, num_dims=1, fitted=true)"
    for name in ("author_positions", "position_se", "doc_topic", "topic_centroids", "topic_discrimination",
                 "num_authors", "author_names", "topic_names", "fit_history", "log_likelihood", "converged",
                 "iters_run", "settings"):
        assert np.array_equal(getattr(back, name), getattr(fitted, name)), name
    assert np.array_equal(back.position_centroid(1, [0.7]), fitted.position_centroid(1, [0.7]))
    back.save(str(tmp_path / "again.morvel"))
    assert (tmp_path / "again.morvel").read_bytes() == data


def test_unfitted_file_is_79_bytes(tmp_path):
    m = Model(4, num_dims=2, convergence_tol=0.5, x_prior_variance=3.0, seed=7)
    m.topic_names = ["a", "b", "c", "d"]
    path = tmp_path / "u.morvel"
    m.save(str(path))
    data = path.read_bytes()
    # names set before a fit are saved with the settings
    assert len(data) == 79 + 4 * 9
    Model(4).save(str(path))
    assert len(path.read_bytes()) == 79
    back = _morvel.IdealPointSentenceTM.load(str(path))
    assert repr(back) == "IdealPointSentenceTM(num_topics=4, num_dims=1, fitted=false)"
    with pytest.raises(RuntimeError, match=re.escape(NOT_FITTED)):
        back.author_positions


def test_loads_take_settings_as_stored(small_file, tmp_path):
    f = field_slices(small_file)
    path = tmp_path / "m.morvel"
    # a stored setting the constructor would refuse makes the file invalid
    f2 = list(f)
    f2[3] = struct.pack("<d", -2.0)
    path.write_bytes(small_file[:8] + b"".join(f2))
    with pytest.raises(ValueError, match="^not a valid morvel model file: x_prior_variance must be > 0$"):
        _morvel.IdealPointSentenceTM.load(str(path))
    # the fitted flag without centroids: no model, the flag kept
    f2 = list(f)
    f2[10] = b"\x00"
    path.write_bytes(small_file[:8] + b"".join(f2))
    back = _morvel.IdealPointSentenceTM.load(str(path))
    assert repr(back).endswith("fitted=true)")
    with pytest.raises(RuntimeError, match=re.escape(NOT_FITTED)):
        back.author_positions
    # absent optional model fields take their defaults
    f2 = list(f)
    for i in (14, 17, 18, 19, 20, 21):
        f2[i] = b"\x00"
    path.write_bytes(small_file[:8] + b"".join(f2) + b"trailing bytes are ignored")
    back = _morvel.IdealPointSentenceTM.load(str(path))
    assert math.isnan(back.log_likelihood) and back.fit_history == [] and not back.converged and back.iters_run == 0
    assert back.position_se.shape == (4, 1)


def crafted_cases():
    K, D, E, A, N = 2, 1, 3, 4, 20
    return {
        "truncated": None,
        "no topics": {0: struct.pack("<Q", 0)},
        "one topic": {0: struct.pack("<Q", 1)},
        "no dims": {1: struct.pack("<Q", 0)},
        "more dims": {1: struct.pack("<Q", 2)},
        "short centroid": {10: rows_field(np.zeros((K, E - 1)))},
        "missing centroid": {10: rows_field(np.zeros((K - 1, E)))},
        "absent loadings": {11: b"\x00"},
        "loadings width": {11: b"\x01" + struct.pack("<Q", K) + rows_field(np.zeros((D, E + 1)))[1:] * K},
        "short positions": {12: rows_field(np.zeros((A - 1, D)))},
        "absent positions": {12: b"\x00"},
        "wide positions": {12: rows_field(np.zeros((A, D + 1)))},
        "mixing weights": {13: b"\x01" + struct.pack("<Q", 1) + struct.pack("<d", 1.0)},
        "doc_topic width": {15: rows_field(np.full((N, K + 1), 0.25))},
        "short author_of_obs": {16: u64s_field([0] * (N - 1))},
        "author_of_obs past A": {16: u64s_field([0] * (N - 1) + [A])},
        "absent author_of_obs": {16: b"\x00"},
        "fewer authors": {9: b"\x01" + struct.pack("<Q", A - 1)},
        "more authors": {9: b"\x01" + struct.pack("<Q", A + 1)},
        "huge count": {12: b"\x01" + struct.pack("<Q", 1 << 60)},
    }


@pytest.mark.parametrize("case", list(crafted_cases()))
def test_damaged_and_crafted_files_refused(small_file, tmp_path, case):
    change = crafted_cases()[case]
    if change is None:
        data = small_file[:-5]
    else:
        f = field_slices(small_file)
        for i, b in change.items():
            f[i] = b
        data = small_file[:8] + b"".join(f)
    path = tmp_path / "bad.morvel"
    path.write_bytes(data)
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        _morvel.IdealPointSentenceTM.load(str(path))


def test_other_model_files_refused(tmp_path):
    path = tmp_path / "w.morvel"
    _morvel.Wordfish().save(str(path))
    with pytest.raises(ValueError, match="^file was saved by model Wordfish but you are trying to load it as "
                                         "IdealPointSentenceTM$"):
        _morvel.IdealPointSentenceTM.load(str(path))


# ---- settings in files


@pytest.mark.parametrize(
    "base, name, good, bad, message",
    [
        ({}, "num_topics", 1234567, 1, "num_topics must be >= 2"),
        ({"num_topics": 2}, "num_dims", 1234567, 0, "num_dims must be >= 1"),
        ({"num_topics": 2}, "x_prior_variance", 3.25, 0.0, "x_prior_variance must be > 0"),
        ({"num_topics": 2}, "convergence_tol", 3.25, math.nan, "convergence_tol must be finite and >= 0 (got NaN)"),
    ],
)
def test_a_file_with_a_setting_the_constructor_refuses_is_refused(tmp_path, base, name, good, bad, message):
    path = tmp_path / "m.morvel"
    save_with_setting(path, Model(**base, **{name: good}), good, good)
    Model(**_morvel.IdealPointSentenceTM.load(str(path)).settings)  # the file as saved rebuilds
    save_with_setting(path, Model(**base, **{name: good}), good, bad)
    with pytest.raises(ValueError) as e:
        _morvel.IdealPointSentenceTM.load(str(path))
    assert str(e.value) == "not a valid morvel model file: " + message
