import math
import struct

import numpy as np
import pytest

from _morvel import Corpus, Wordfish
from ctrl_c import ctrl_c_during
from patch_settings import save_with_setting

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
DOCS = [
    ["left", "left", "tax", "cut", "tax"],
    ["left", "tax", "fund", "school"],
    ["fund", "school", "school", "right"],
    ["right", "right", "fund", "cut"],
    ["tax", "cut", "right", "school", "left"],
]


def planted(seed, authors=40, words=120, level_of=None):
    """Token lists drawn from the model itself: author i at theta[i]; with `level_of`, authors of level 1
    use words w0..w4 e^2 times as often."""
    rng = np.random.default_rng(seed)
    theta = rng.normal(size=authors)
    alpha = 0.3 * rng.normal(size=authors)
    psi = 0.8 * rng.normal(size=words) - 0.5
    beta = 0.8 * rng.normal(size=words)
    docs = []
    for i in range(authors):
        eta = alpha[i] + psi + beta * theta[i]
        if level_of is not None and level_of[i] == 1:
            eta[:5] += 2.0
        counts = rng.poisson(np.exp(eta))
        docs.append([f"w{w}" for w in range(words) for _ in range(counts[w])])
    return docs, theta


# ---- construction


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"beta_prior_sd": -1.0}, ValueError, "beta_prior_sd must be >= 0 (or +inf for a flat prior); got -1"),
        ({"beta_prior_sd": float("nan"), "theta_prior_sd": -1.0}, ValueError,
         "beta_prior_sd must be >= 0 (or +inf for a flat prior); got NaN"),
        ({"theta_prior_sd": -0.5}, ValueError, "theta_prior_sd must be >= 0 (or +inf for a flat prior); got -0.5"),
        ({"theta_prior_sd": -math.inf, "convergence_tol": -1.0}, ValueError,
         "theta_prior_sd must be >= 0 (or +inf for a flat prior); got -inf"),
        ({"convergence_tol": float("nan")}, ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
        ({"convergence_tol": float("inf")}, ValueError, "convergence_tol must be finite and >= 0 (got inf)"),
        # Conversions come before every check, in signature order.
        ({"beta_prior_sd": -1.0, "seed": -1}, OverflowError, None),
        ({"min_count": "3", "beta_prior_sd": -1.0}, TypeError, "argument 'min_count'"),
        ({"theta_prior_sd": "x"}, TypeError, "argument 'theta_prior_sd'"),
    ],
)
def test_constructor_errors_in_order(kwargs, exc, message):
    with pytest.raises(exc) as e:
        Wordfish(**kwargs)
    if message:
        assert str(e.value).startswith(message)


@pytest.mark.parametrize("name", ["beta_prior_sd", "theta_prior_sd"])
def test_an_infinite_prior_sd_is_the_flat_prior_and_survives_save(tmp_path, name):
    flat = Wordfish(**{name: math.inf}).fit(DOCS, iters=30)
    zero = Wordfish(**{name: 0.0}).fit(DOCS, iters=30)
    assert flat.settings[name] == math.inf
    for getter in ("author_positions", "position_se", "word_discrimination", "word_intercept", "fit_history"):
        np.testing.assert_array_equal(getattr(flat, getter), getattr(zero, getter), err_msg=getter)
    path = tmp_path / "flat.morvel"
    flat.save(str(path))
    back = Wordfish.load(str(path))
    assert back.settings == flat.settings
    np.testing.assert_array_equal(back.position_se, flat.position_se)
    back.save(str(tmp_path / "again.morvel"))
    assert (tmp_path / "again.morvel").read_bytes() == path.read_bytes()


def test_constructor_accepts_edges():
    m = Wordfish(beta_prior_sd=0.0, theta_prior_sd=0.0, min_count=0, convergence_tol=-0.0)
    assert m.settings == {"beta_prior_sd": 0.0, "theta_prior_sd": 0.0, "min_count": 1, "convergence_tol": -0.0,
                          "seed": 13}
    assert repr(m) == "Wordfish(fitted=false)"
    with pytest.raises(TypeError):
        Wordfish(3.0)  # keyword-only


# ---- fit preparation


@pytest.mark.parametrize(
    "data, kwargs, exc, message",
    [
        ("some text", {}, ValueError, "fit() expects a Corpus or a list of token lists"),
        (["some text"], {}, ValueError, "fit() expects a Corpus or a list of token lists"),
        ([["a"], 3], {}, ValueError, "fit() expects a Corpus or a list of token lists"),
        ([], {}, ValueError, "data contains no documents"),
        ([["a", "b"]], {}, ValueError, "Wordfish needs at least 2 authors/documents to scale"),
        (DOCS, {"group": ["a"] * 4}, ValueError, "group must have length num_docs (5), got 4"),
        (DOCS, {"group": ["g"] * 5}, ValueError, "Wordfish needs at least 2 authors/documents to scale"),
        (DOCS, {"group": ["g"] * 5, "control": ["x"]}, ValueError,
         "Wordfish needs at least 2 authors/documents to scale"),
        (DOCS, {"control": ["x"] * 3}, ValueError, "control must have length num_docs (5), got 3"),
        (DOCS, {"group": ["a", "b", "a", "b", "a"], "control": ["x", "y", "y", "y", "x"]}, ValueError,
         "control must be constant within each author group"),
        ([["a", "a"], ["a"]], {"anchors": {"nobody": 1.0}}, ValueError,
         "vocabulary has fewer than 2 words after min_count pruning"),
        (DOCS, {"anchors": {'do"c_9': 1.0}}, ValueError, 'anchor label "do\\"c_9" is not an author label'),
        (DOCS, {"anchors": {"doc_1": 1.0, "doc_0": math.nan}}, ValueError,
         'anchors must be finite (got NaN for "doc_0")'),
        (DOCS, {"anchors": {"doc_0": math.inf}}, ValueError, 'anchors must be finite (got inf for "doc_0")'),
        (DOCS, {"anchors": {"doc_0": -math.inf}}, ValueError, 'anchors must be finite (got -inf for "doc_0")'),
        (DOCS, {"anchors": {"doc_0": 1.0}, "progress": 3}, TypeError,
         "progress must be callable, a bool, or None, got int"),
        # Argument conversions run first.
        ([], {"group": "ab"}, TypeError, "argument 'group'"),
        ([], {"group": [1, 2]}, TypeError, "argument 'group'"),
        ([], {"control": ("x", None)}, TypeError, "argument 'control'"),
        ([], {"anchors": [("a", 1.0)]}, TypeError, "argument 'anchors'"),
        ([], {"anchors": {1: 1.0}}, TypeError, "argument 'anchors'"),
        ([], {"anchors": {"a": "x"}}, TypeError, "argument 'anchors'"),
        ([], {"iters": -1}, OverflowError, None),
        ([], {"convergence_tol": "x"}, TypeError, "argument 'convergence_tol'"),
    ],
)
def test_fit_errors_in_order(data, kwargs, exc, message):
    m = Wordfish()
    with pytest.raises(exc) as e:
        m.fit(data, **kwargs)
    if message:
        assert str(e.value).startswith(message)
    assert repr(m) == "Wordfish(fitted=false)"


def test_min_count_prunes_to_too_few_words():
    with pytest.raises(ValueError, match="^vocabulary has fewer than 2 words after min_count pruning$"):
        Wordfish(min_count=5).fit(DOCS)  # no word occurs 5 times


def test_authors_vocabulary_and_levels():
    docs = [["b", "a", "a"], ["c", "c"], ["a", "b", "c", "d"]]
    m = Wordfish().fit(docs, group=["b", "a", "b"], control=["s", "r", "s"], iters=3)
    assert m.author_names == ["a", "b"]  # sorted labels, not order of appearance
    assert m.num_authors == 2
    # a:3 c:3 b:2 d:1 -> count descending, ties by bytes
    assert m.vocabulary == ["a", "c", "b", "d"]
    assert m.control_names == ["r", "s"]
    assert m.control_word_offsets.shape == (2, 4)
    assert not m.control_word_offsets[0].any()

    one = Wordfish().fit(DOCS, control=["x"] * 5, iters=3)
    assert one.control_names == ["x"] and one.control_word_offsets.shape == (1, one.vocabulary.__len__())
    none = Wordfish().fit(DOCS, iters=3)
    assert none.control_names == [] and none.control_word_offsets.shape == (1, len(none.vocabulary))
    assert none.author_names == [f"doc_{i}" for i in range(5)]


def test_corpus_input_matches_token_lists():
    corpus = Corpus.from_documents(DOCS)
    a, b = Wordfish().fit(corpus, iters=20), Wordfish().fit(DOCS, iters=20)
    assert a.author_names == list(corpus.doc_names)
    assert a.vocabulary == b.vocabulary
    assert np.array_equal(a.author_positions, b.author_positions)


def test_empty_anchor_dict_is_none_and_seed_is_inert():
    base = Wordfish().fit(DOCS, iters=30)
    for m in (Wordfish().fit(DOCS, iters=30, anchors={}), Wordfish(seed=99).fit(DOCS, iters=30)):
        assert np.array_equal(m.author_positions, base.author_positions)
        assert m.fit_history == base.fit_history


def test_anchors_orient_the_axis():
    base = Wordfish().fit(DOCS, iters=40)
    low = int(np.argmin(base.author_positions[:, 0]))
    name = base.author_names[low]
    flipped = Wordfish().fit(DOCS, iters=40, anchors={name: 1.0})
    assert np.array_equal(flipped.author_positions, -base.author_positions)
    assert np.array_equal(flipped.word_discrimination, -base.word_discrimination)
    assert np.array_equal(flipped.word_intercept, base.word_intercept)


# ---- the fit


def test_results_shapes_and_trace():
    m = Wordfish().fit(DOCS, iters=200)
    V = len(m.vocabulary)
    assert m.author_positions.shape == (5, 1) and m.author_positions.dtype == np.float64
    assert m.position_se.shape == (5,) and np.all(m.position_se > 0)
    assert m.word_discrimination.shape == (V,) and m.word_intercept.shape == (V,)
    assert abs(m.word_intercept.mean()) < 1e-12
    theta = m.author_positions[:, 0]
    assert abs(theta.mean()) < 1e-12 and abs(theta.std() - 1) < 1e-12
    assert m.converged and m.early_stopped and m.iters_run == len(m.fit_history) < 200
    assert [i for i, _ in m.fit_history] == list(range(1, m.iters_run + 1))
    assert m.log_likelihood == m.fit_history[-1][1]


def test_no_iterations():
    m = Wordfish().fit(DOCS, iters=0)
    assert m.log_likelihood == -math.inf and m.fit_history == [] and m.iters_run == 0 and not m.converged
    assert not m.word_discrimination.any()


def test_tolerances_given_to_fit_pass_unchecked():
    for tol in (0.0, -1.0, float("nan")):
        m = Wordfish().fit(DOCS, iters=12, convergence_tol=tol)
        assert m.iters_run == 12 and not m.converged
    assert Wordfish().fit(DOCS, iters=50, convergence_tol=1e300).iters_run == 2


@pytest.mark.parametrize("control", [False, True])
def test_recovers_planted_positions(control):
    level_of = [i % 2 for i in range(40)] if control else None
    docs, theta = planted(3, level_of=level_of)
    kw = {"control": [str(l) for l in level_of]} if control else {}
    m = Wordfish().fit(docs, iters=300, **kw)
    assert abs(np.corrcoef(m.author_positions[:, 0], theta)[0, 1]) > 0.95
    if control:
        offsets = m.control_word_offsets[1]
        marked = [m.vocabulary.index(f"w{w}") for w in range(5)]
        rest = [v for v in range(len(m.vocabulary)) if v not in marked]
        assert offsets[marked].mean() - offsets[rest].mean() > 1.5


def test_same_result_on_1_and_4_cpus(outputs_on_1_and_4_cpus):
    script = (
        "import sys; sys.path[:0] = " + repr(__import__("sys").path) + "\n"
        "import numpy as np, hashlib\n"
        "from _morvel import Wordfish\n"
        "rng = np.random.default_rng(5)\n"
        "docs = [[f'w{w}' for w in rng.integers(0, 300, size=400)] for _ in range(60)]\n"
        "m = Wordfish().fit(docs, control=['a', 'b'] * 30, iters=20, convergence_tol=0.0)\n"
        "h = hashlib.sha256()\n"
        "for a in (m.author_positions, m.word_discrimination, m.word_intercept, m.control_word_offsets):\n"
        "    h.update(a.tobytes())\n"
        "h.update(repr(m.fit_history).encode())\n"
        "print(h.hexdigest())\n"
    )
    assert len(outputs_on_1_and_4_cpus(script)) == 1


# ---- progress


def test_progress_reports_and_convergence_report():
    calls = []
    m = Wordfish().fit(DOCS, iters=500, progress=lambda it, total, payload: calls.append((it, total, payload)))
    assert m.converged
    k = m.iters_run
    assert [(it, total) for it, total, _ in calls] == [(i, 500) for i in range(1, k)] + [(k, k)]
    assert [p for _, _, p in calls] == [{"ll": v} for _, v in m.fit_history]


def test_callback_return_value_and_exceptions_do_not_stop():
    def cb(it, total, payload):
        if it == 2:
            raise ValueError("ignored")
        return False

    assert Wordfish().fit(DOCS, iters=6, convergence_tol=0.0, progress=cb).iters_run == 6


def test_keyboard_interrupt_keeps_the_previous_model():
    m = Wordfish().fit(DOCS, iters=10)
    before = (m.author_positions, m.fit_history, m.author_names, m.vocabulary)
    calls = []

    def cb(it, total, payload):
        calls.append(it)
        if it == 3:
            raise KeyboardInterrupt

    docs2 = [d + ["extra"] for d in DOCS]
    with pytest.raises(KeyboardInterrupt):
        m.fit(docs2, group=["a", "a", "b", "b", "c"], iters=100, progress=cb)
    assert calls == [1, 2, 3]
    assert np.array_equal(m.author_positions, before[0])
    assert (m.fit_history, m.author_names, m.vocabulary) == before[1:]


def test_ctrl_c_without_a_callback_stops_the_fit():
    docs, _ = planted(1, authors=300, words=400)
    m = Wordfish()
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.3):
        m.fit(docs, iters=10**9, convergence_tol=0.0, progress=False)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.author_positions


# ---- results


def test_not_fitted_members():
    m = Wordfish()
    for name in ("num_authors", "author_positions", "position_se", "author_names", "word_discrimination",
                 "word_intercept", "vocabulary", "log_likelihood", "fit_history", "converged", "early_stopped",
                 "iters_run", "control_names", "control_word_offsets"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.discriminating_words()
    with pytest.raises(OverflowError):
        m.discriminating_words(-1)  # converted before the model is needed
    with pytest.raises(TypeError):
        m.discriminating_words(1.5)
    assert m.seed == 13


def fixed_betas(tmp_path, betas):
    """A fitted object whose word discriminations are `betas` (a crafted save of a real fit)."""
    words = [f"w{i}" for i in range(len(betas))]
    m = Wordfish().fit([words, words[::-1] + words[:1]], iters=0)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    old = m.word_discrimination.tobytes()
    at = data.index(struct.pack("<Q", len(betas)) + old) + 8
    path.write_bytes(data[:at] + np.array(betas, dtype=np.float64).tobytes() + data[at + len(old):])
    return Wordfish.load(str(path))


def test_discriminating_words_total_order_and_ties(tmp_path):
    nan, neg_nan = float("nan"), -float("nan")
    m = fixed_betas(tmp_path, [1.0, neg_nan, 2.0, 1.0, nan, -3.0, -0.0, 0.0])
    pos, neg = m.discriminating_words(3)
    assert [w for w, _ in pos] == ["w4", "w2", "w0"]  # +NaN first; ties keep ascending index
    assert [w for w, _ in neg] == ["w1", "w5", "w6"]  # -NaN last, read from the end
    full_pos, full_neg = m.discriminating_words(10**6)
    assert [w for w, _ in full_pos] == ["w4", "w2", "w0", "w3", "w7", "w6", "w5", "w1"]
    assert [w for w, _ in full_neg] == [w for w, _ in full_pos][::-1]
    assert m.discriminating_words(0) == ([], [])
    assert m.discriminating_words(n=1)[0][0][1] != m.discriminating_words(n=1)[0][0][1]  # NaN value


# ---- save and load


def test_save_load_reproduces_every_getter(tmp_path):
    m = Wordfish(beta_prior_sd=2.0, theta_prior_sd=0.5, seed=4).fit(
        DOCS, group=["a", "b", "a", "c", "b"], control=["x", "y", "x", "y", "y"], iters=25)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    back = Wordfish.load(str(path))
    for name in ("author_positions", "position_se", "word_discrimination", "word_intercept",
                 "control_word_offsets"):
        assert getattr(back, name).tobytes() == getattr(m, name).tobytes(), name
    for name in ("settings", "seed", "num_authors", "author_names", "vocabulary", "log_likelihood", "fit_history",
                 "converged", "early_stopped", "iters_run", "control_names"):
        assert getattr(back, name) == getattr(m, name), name
    assert back.discriminating_words(3) == m.discriminating_words(3)
    assert repr(back) == "Wordfish(fitted=true)"


def test_unfitted_save_is_85_bytes(tmp_path):
    path = tmp_path / "u.morvel"
    Wordfish(min_count=3, seed=7).save(str(path))
    data = path.read_bytes()
    assert len(data) == 85 and data[:8] == b"MORVEL\x01\x20"
    back = Wordfish.load(str(path))
    assert repr(back) == "Wordfish(fitted=false)" and back.seed == 7 and back.settings["min_count"] == 3
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.author_positions


def record_prefix(m):
    """The bytes of fields 1 to 8 of a save of `m` (settings, fitted, author names, vocabulary)."""
    def strings(xs):
        return struct.pack("<Q", len(xs)) + b"".join(struct.pack("<Q", len(x.encode())) + x.encode() for x in xs)
    s = m.settings
    return (b"MORVEL\x01\x20" + struct.pack("<ddQdQ?", s["beta_prior_sd"], s["theta_prior_sd"], s["min_count"],
                                            s["convergence_tol"], s["seed"], True)
            + strings(m.author_names) + strings(m.vocabulary))


def test_fitted_flag_without_positions_loads_unfitted(tmp_path):
    m = Wordfish().fit(DOCS, iters=2)
    path = tmp_path / "f.morvel"
    path.write_bytes(record_prefix(m) + b"\x00" * 12 + struct.pack("<Q", 0))
    back = Wordfish.load(str(path))
    assert repr(back) == "Wordfish(fitted=true)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.position_se


def test_damaged_and_crafted_files_refused(tmp_path):
    m = Wordfish().fit(DOCS, iters=3)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    for cut in (0, 7, 8, 48, 60, len(data) // 2, len(data) - 1):
        bad = tmp_path / f"cut{cut}.morvel"
        bad.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a (valid )?morvel model file"):
            Wordfish.load(str(bad))
    foreign = tmp_path / "foreign.morvel"
    foreign.write_bytes(data[:7] + bytes([53]) + data[8:])
    with pytest.raises(ValueError, match="^file was saved by model Wordshoal but you are trying to load it as Wordfish$"):
        Wordfish.load(str(foreign))

    n, V = m.num_authors, len(m.vocabulary)
    def f64s(xs):
        return b"\x01" + struct.pack("<Q", len(xs)) + np.asarray(xs, dtype=np.float64).tobytes()
    head = record_prefix(m) + b"\x01" + struct.pack("<Q", n)
    body = (f64s(np.zeros(n)) + f64s(np.zeros(n)) + f64s(np.zeros(V)) + f64s(np.zeros(V)) + b"\x00" * 2
            + b"\x00" * 2)
    crafted = {
        # huge num_words with delta absent: no allocation may follow from the stored count
        "huge": head + b"\x01" + struct.pack("<Q", 1 << 60) + body + b"\x00" + b"\x00" + struct.pack("<Q", 0),
        # an author_level entry past the rows of delta
        "level": head + b"\x01" + struct.pack("<Q", V) + body
        + b"\x01" + struct.pack("<Q", 1) + struct.pack("<Q", V) + np.zeros(V).tobytes()
        + b"\x01" + struct.pack("<Q", n) + struct.pack(f"<{n}Q", *([0] * (n - 1) + [1])) + struct.pack("<Q", 0),
    }
    for name, raw in crafted.items():
        p = tmp_path / f"{name}.morvel"
        p.write_bytes(raw)
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            Wordfish.load(str(p))
    # The same record with a consistent count loads.
    ok = tmp_path / "ok.morvel"
    ok.write_bytes(head + b"\x01" + struct.pack("<Q", V) + body + b"\x00\x00" + struct.pack("<Q", 0))
    assert Wordfish.load(str(ok)).control_word_offsets.shape == (1, V)


# ---- settings in files


@pytest.mark.parametrize(
    "base, name, good, bad, message",
    [
        ({}, "beta_prior_sd", 3.25, -1.0, "beta_prior_sd must be >= 0 (or +inf for a flat prior); got -1"),
        ({}, "theta_prior_sd", 3.25, math.nan, "theta_prior_sd must be >= 0 (or +inf for a flat prior); got NaN"),
        ({}, "beta_prior_sd", 3.25, -math.inf, "beta_prior_sd must be >= 0 (or +inf for a flat prior); got -inf"),
        ({}, "convergence_tol", 3.25, math.inf, "convergence_tol must be finite and >= 0 (got inf)"),
    ],
)
def test_a_file_with_a_setting_the_constructor_refuses_is_refused(tmp_path, base, name, good, bad, message):
    path = tmp_path / "m.morvel"
    save_with_setting(path, Wordfish(**base, **{name: good}), good, good)
    Wordfish(**Wordfish.load(str(path)).settings)  # the file as saved rebuilds
    save_with_setting(path, Wordfish(**base, **{name: good}), good, bad)
    with pytest.raises(ValueError) as e:
        Wordfish.load(str(path))
    assert str(e.value) == "not a valid morvel model file: " + message
