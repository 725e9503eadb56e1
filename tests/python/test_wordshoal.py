import math
import struct
import warnings

import numpy as np
import pytest

from _morvel import Wordfish, Wordshoal
from ctrl_c import ctrl_c_during
from patch_settings import save_with_setting

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
SPLIT = "the speaker-domain graph has 2 disconnected components"

# Two debates, three speakers; every speaker speaks in both.
DOCS = [
    ["tax", "tax", "cut", "left"],
    ["fund", "school", "left", "left"],
    ["right", "cut", "cut", "tax"],
    ["war", "peace", "army", "army"],
    ["peace", "peace", "aid", "war"],
    ["army", "war", "war", "aid"],
]
SPEAKERS = ["ann", "bob", "cid", "ann", "bob", "cid"]
DOMAINS = ["econ", "econ", "econ", "war", "war", "war"]


def planted(seed, speakers=30, debates=24, per=10, words=50):
    """Speeches drawn from per-debate Poisson scaling models driven by planted speaker positions over a
    connected design (a sliding window of speakers per debate)."""
    rng = np.random.default_rng(seed)
    theta = rng.normal(size=speakers)
    docs, who, where = [], [], []
    for d in range(debates):
        psi = 0.5 * rng.normal(size=words) - 0.5
        beta = 0.6 * rng.normal(size=words)
        load = (1 if d % 2 else -1) * (0.8 + 0.1 * rng.normal())
        for k in range(per):
            s = (d * 3 + k * 7 + (d if k > per // 2 else 0)) % speakers
            pos = load * theta[s] + 0.2 * rng.normal()
            counts = rng.poisson(np.exp(psi + beta * pos + 1.0))
            docs.append([f"d{d}w{w}" for w in range(words) for _ in range(counts[w])])
            who.append(f"s{s:02d}")
            where.append(d)
    return docs, who, where, theta


def fitted(**kw):
    return Wordshoal().fit(DOCS, speakers=SPEAKERS, domains=DOMAINS, **kw)


# ---- construction


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"theta_prior_sd": 0.0}, ValueError, "theta_prior_sd must be a finite positive number; got 0"),
        ({"loading_prior_sd": -0.5, "theta_prior_sd": math.nan}, ValueError,
         "theta_prior_sd must be a finite positive number; got NaN"),
        ({"intercept_prior_sd": math.inf}, ValueError, "intercept_prior_sd must be a finite positive number; got inf"),
        ({"tau_prior": -1.0, "convergence_tol": -1.0}, ValueError, "tau_prior must be a finite positive number; got -1"),
        ({"convergence_tol": math.nan}, ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
        ({"convergence_tol": -0.5}, ValueError, "convergence_tol must be finite and >= 0 (got -0.5)"),
        # Every value is converted before any is tested.
        ({"theta_prior_sd": 0.0, "seed": -1}, OverflowError, None),
        ({"tau_prior": 0.0, "min_count": "3"}, TypeError, "argument 'min_count'"),
    ],
)
def test_constructor_errors_in_order(kwargs, exc, message):
    with pytest.raises(exc) as e:
        Wordshoal(**kwargs)
    if message is not None:
        assert message in str(e.value)


def test_constructor_accepts_edge_values():
    assert Wordshoal(min_count=0).settings["min_count"] == 1
    assert Wordshoal(convergence_tol=-0.0).settings["convergence_tol"] == 0.0
    assert Wordshoal(theta_prior_sd=5e-324).settings["theta_prior_sd"] == 5e-324
    assert list(Wordshoal().settings) == ["theta_prior_sd", "loading_prior_sd", "intercept_prior_sd", "tau_prior",
                                          "min_count", "convergence_tol", "seed"]
    m = Wordshoal(seed=99)
    assert m.seed == 99 and repr(m) == "Wordshoal(fitted=false)"
    with pytest.raises(TypeError):
        Wordshoal(1.0)


# ---- fit failures, in order


@pytest.mark.parametrize(
    "data, speakers, domains, extra, message",
    [
        # Labels are coerced before `data` is looked at.
        (None, None, DOMAINS, {}, "speakers must be a sequence of labels"),
        (None, SPEAKERS, 3, {}, "domains must be a sequence of labels"),
        ("not docs", SPEAKERS, DOMAINS, {}, "fit() expects a Corpus or a list of token lists"),
        ([], [], [], {}, "data contains no documents"),
        (DOCS, SPEAKERS[:5], DOMAINS[:4], {}, "speakers must have length num_docs (6), got 5"),
        (DOCS, SPEAKERS, DOMAINS[:4], {}, "domains must have length num_docs (6), got 4"),
        (DOCS, ["ann"] * 6, DOMAINS, {}, "Wordshoal needs at least 2 distinct speakers to scale"),
        (DOCS, SPEAKERS, ["econ"] * 5 + ['w"x'], {},
         'domain "w\\"x" has fewer than 2 documents; every domain needs >= 2 to scale'),
        ([["a", "a"], ["a"], ["a"]], ["p", "q", "p"], ["d", "d", "d"], {},
         "vocabulary has fewer than 2 words after min_count pruning"),
        (DOCS, SPEAKERS, DOMAINS, {"anchors": {"zed": 1.0}}, 'anchor label "zed" is not a speaker label'),
    ],
)
def test_fit_errors_in_order(data, speakers, domains, extra, message):
    m = Wordshoal()
    with pytest.raises(ValueError) as e:
        m.fit(data, speakers=speakers, domains=domains, **extra)
    assert str(e.value) == message
    assert repr(m) == "Wordshoal(fitted=false)"


def test_fit_argument_conversions_come_first():
    with pytest.raises(TypeError, match="argument 'anchors'"):
        Wordshoal().fit(None, speakers=None, domains=None, anchors={1: 1.0})
    with pytest.raises(OverflowError):
        Wordshoal().fit(None, speakers=None, domains=None, iters=-1)
    with pytest.raises(TypeError, match="speakers"):
        Wordshoal().fit(DOCS, domains=DOMAINS)


def test_failed_fit_keeps_the_earlier_model():
    m = fitted()
    before = m.author_positions.copy()
    with pytest.raises(ValueError):
        m.fit(DOCS, speakers=["x"] * 6, domains=DOMAINS)
    assert np.array_equal(m.author_positions, before) and m.author_names == ["ann", "bob", "cid"]


# ---- labels


def test_labels_numbered_in_byte_order():
    docs = DOCS
    m = Wordshoal().fit(docs, speakers=["9", "a", "10", "9", "a", "10"], domains=DOMAINS)
    assert m.author_names == ["10", "9", "a"]
    # Integers are labels through str(); a string anchor matches them.
    n = Wordshoal().fit(docs, speakers=[9, "a", 10, 9, "a", 10], domains=DOMAINS, anchors={"9": 1.0})
    assert n.author_names == ["10", "9", "a"]
    assert n.author_positions[1, 0] > 0
    # A single string is the sequence of its characters; floats keep their text.
    s = Wordshoal().fit(docs, speakers="xyzxyz", domains=[1.0, 1.0, 1.0, 2, 2, 2])
    assert s.author_names == ["x", "y", "z"] and s.domain_names == ["1.0", "2"]


def test_label_iteration_errors_propagate():
    def broken():
        yield "a"
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        Wordshoal().fit(DOCS, speakers=broken(), domains=DOMAINS)


# ---- results


def test_iters_zero_keeps_the_start():
    m = Wordshoal(theta_prior_sd=1.5).fit(DOCS, speakers=SPEAKERS, domains=DOMAINS, iters=0)
    assert len(m.fit_history) == 1 and m.fit_history[0][0] == 0
    assert m.iters_run == 0 and not m.converged and not m.early_stopped
    assert m.author_positions[:, 0].tolist() == [-2.0, 0.0, 2.0]
    assert m.position_se.tolist() == [1.5, 1.5, 1.5]
    assert m.author_precision.tolist() == [1.0, 1.0, 1.0]
    assert m.domain_scales.tolist() == [[0.0, 0.0], [0.0, 0.0]]
    assert m.log_likelihood == m.fit_history[0][1]


def test_fitted_shapes_and_history():
    m = fitted()
    assert repr(m) == "Wordshoal(fitted=true)"
    assert (m.num_authors, m.num_domains, m.num_components) == (3, 2, 1)
    assert m.domain_names == ["econ", "war"]
    assert m.author_positions.shape == (3, 1) and m.domain_scales.shape == (2, 2)
    assert m.author_components.dtype == np.int64 and m.author_components.tolist() == [0, 0, 0]
    h = m.fit_history
    assert [i for i, _ in h] == list(range(m.iters_run + 1))
    assert m.log_likelihood == h[-1][1]
    assert m.converged == m.early_stopped
    assert sorted(m.vocabulary) == sorted({w for d in DOCS for w in d})
    # Results are copies.
    m.author_positions[0, 0] = 99.0
    assert m.author_positions[0, 0] != 99.0


def test_tolerance_argument_is_per_call():
    m = Wordshoal().fit(DOCS, speakers=SPEAKERS, domains=DOMAINS, convergence_tol=math.nan)
    assert m.iters_run == 0 and m.settings["convergence_tol"] == 1e-3


def test_two_document_domain_and_unscaled_domain():
    docs = [["a", "b", "b"], ["b", "a", "a"], ["z", "z"], ["z"]]
    with pytest.warns(UserWarning, match=SPLIT):
        m = Wordshoal().fit(docs, speakers=["p", "q", "p", "r"], domains=["one", "one", "two", "two"])
    assert m.word_scores("two") == []
    assert [w for w, _ in m.word_scores("one")] and {w for w, _ in m.word_scores("one")} == {"a", "b"}
    # "r" speaks only in the unscaled domain: it links nobody.
    assert m.num_components == 2
    assert m.author_components.tolist() == [0, 0, 1]


def test_components_warning():
    docs = DOCS
    split = ["ann", "bob", "ann", "cid", "dan", "cid"]
    with pytest.warns(UserWarning, match=SPLIT):
        m = Wordshoal().fit(docs, speakers=split, domains=DOMAINS)
    assert m.num_components == 2 and m.author_components.tolist() == [0, 0, 1, 1]
    fresh = Wordshoal()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=SPLIT):
            fresh.fit(docs, speakers=split, domains=DOMAINS)
    assert repr(fresh) == "Wordshoal(fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        fresh.author_positions


def test_planted_recovery():
    docs, who, where, theta = planted(4)
    names = sorted(set(who))
    lo, hi = names[int(np.argmin(theta))], names[int(np.argmax(theta))]
    m = Wordshoal().fit(docs, speakers=who, domains=where, anchors={lo: -1.0, hi: 1.0})
    assert m.num_components == 1
    truth = np.array([theta[int(n[1:])] for n in m.author_names])
    assert np.corrcoef(m.author_positions[:, 0], truth)[0, 1] > 0.9


def test_word_scores():
    m = fitted()
    full = m.word_scores("econ")
    scores = [b for _, b in full]
    assert scores == sorted(scores, reverse=True)
    assert m.word_scores("econ", n=0) == []
    assert m.word_scores("econ", n=2) == full[:2]
    assert m.word_scores("econ", n=1000) == full
    with pytest.raises(ValueError, match=r'^domain "nope" is not a domain label$'):
        m.word_scores("nope")
    with pytest.raises(TypeError, match="argument 'domain'"):
        m.word_scores(1)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        Wordshoal().word_scores("econ")


# ---- Ctrl-C


def test_ctrl_c_stops_the_debates_scaling_and_keeps_the_model():
    # With no tolerance every debate's first stage runs its full 1000 iterations: seconds of work.
    docs, who, where, _ = planted(1, debates=8, per=200, words=300)
    m = fitted()
    before = (m.author_positions, m.fit_history, m.author_names, m.domain_names)
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
        m.fit(docs, speakers=who, domains=where, convergence_tol=0.0)
    assert np.array_equal(m.author_positions, before[0])
    assert (m.fit_history, m.author_names, m.domain_names) == before[1:]


# ---- save and load


PROPS = ["num_authors", "num_domains", "author_names", "domain_names", "vocabulary", "author_positions",
         "position_se", "author_precision", "domain_scales", "author_components", "num_components",
         "log_likelihood", "fit_history", "converged", "early_stopped", "iters_run"]


def test_save_load_every_property(tmp_path):
    m = fitted()
    m.save(str(tmp_path / "m.morvel"))
    back = Wordshoal.load(str(tmp_path / "m.morvel"))
    for p in PROPS:
        a, b = getattr(back, p), getattr(m, p)
        if isinstance(a, np.ndarray):
            assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), p
        else:
            assert a == b, p
    for d in m.domain_names:
        assert back.word_scores(d) == m.word_scores(d)
    assert back.settings == m.settings and repr(back) == repr(m)


def test_unfitted_payload_and_foreign_tag(tmp_path):
    path = tmp_path / "u.morvel"
    Wordshoal(seed=4).save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x35" and len(data) - 8 == 97
    back = Wordshoal.load(str(path))
    assert back.seed == 4 and repr(back) == "Wordshoal(fitted=false)"
    fish = tmp_path / "f.morvel"
    Wordfish().save(str(fish))
    with pytest.raises(ValueError, match="^file was saved by model Wordfish but you are trying to load it as Wordshoal$"):
        Wordshoal.load(str(fish))


def shoal_file(vocab=("a", "b", "c"), ids=((0, 1), (2,)), betas=((0.5, -0.5), (1.0,)), comps=(0, 0), ncomp=1):
    """A fitted record for speakers p, q and domains x, y, written field by field."""
    from records import f64, strings, u64

    def some(b):
        return b"\x01" + b

    def floats(xs):
        return u64(len(xs)) + b"".join(f64(x) for x in xs)

    out = b"MORVEL\x01\x35" + f64(1.0) + f64(0.5) + f64(0.5) + f64(1.0) + u64(1) + f64(1e-3) + u64(13) + b"\x01"
    out += strings(["p", "q"]) + strings(["x", "y"]) + strings(list(vocab))
    out += some(u64(2)) + some(u64(2))
    for xs in ([-0.5, 0.5], [1.0, 2.0], [0.1, 0.2], [0.3, -0.4], [0.9, 0.8]):  # theta tau alpha beta se
        out += some(floats(xs))
    out += some(f64(-3.0)) + some(floats([-4.0, -3.0])) + some(b"\x01") + some(u64(1))
    out += some(u64(len(ids)) + b"".join(u64(len(r)) + b"".join(struct.pack("<I", w) for w in r) for r in ids))
    out += some(u64(len(betas)) + b"".join(floats(r) for r in betas))
    out += some(floats([0.0] * 4)) + some(u64(ncomp)) + some(u64(len(comps)) + b"".join(u64(c) for c in comps))
    return out


@pytest.mark.parametrize(
    "kwargs",
    [
        {"ids": ((0, 3), (2,))},  # a word id past the vocabulary
        {"vocab": ("a", "b")},  # the same, from a short vocabulary
        {"betas": ((0.5,), (1.0,))},  # a short per-domain beta list
        {"ids": ((0, 1),), "betas": ((0.5, -0.5),)},  # fewer per-domain lists than domains
        {"comps": (0, 1)},  # a component label past num_components
        {"comps": (0,)},  # fewer component labels than speakers
    ],
)
def test_crafted_files_refused(tmp_path, kwargs):
    path = tmp_path / "c.morvel"
    path.write_bytes(shoal_file())
    m = Wordshoal.load(str(path))
    assert m.word_scores("x") == [("a", 0.5), ("b", -0.5)] and m.num_components == 1
    path.write_bytes(shoal_file(**kwargs))
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        Wordshoal.load(str(path))


def test_cut_and_padded_files(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    bad = tmp_path / "bad.morvel"
    for cut in (9, len(data) // 2, len(data) - 1):
        bad.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            Wordshoal.load(str(bad))
    bad.write_bytes(data + b"trailing")
    assert Wordshoal.load(str(bad)).author_names == m.author_names


# ---- settings in files


@pytest.mark.parametrize(
    "base, name, good, bad, message",
    [
        ({}, "theta_prior_sd", 3.25, 0.0, "theta_prior_sd must be a finite positive number; got 0"),
        ({}, "loading_prior_sd", 3.25, math.inf, "loading_prior_sd must be a finite positive number; got inf"),
        ({}, "intercept_prior_sd", 3.25, -1.0, "intercept_prior_sd must be a finite positive number; got -1"),
        ({}, "tau_prior", 3.25, math.nan, "tau_prior must be a finite positive number; got NaN"),
        ({}, "convergence_tol", 3.25, -1.0, "convergence_tol must be finite and >= 0 (got -1)"),
    ],
)
def test_a_file_with_a_setting_the_constructor_refuses_is_refused(tmp_path, base, name, good, bad, message):
    path = tmp_path / "m.morvel"
    save_with_setting(path, Wordshoal(**base, **{name: good}), good, good)
    Wordshoal(**Wordshoal.load(str(path)).settings)  # the file as saved rebuilds
    save_with_setting(path, Wordshoal(**base, **{name: good}), good, bad)
    with pytest.raises(ValueError) as e:
        Wordshoal.load(str(path))
    assert str(e.value) == "not a valid morvel model file: " + message
