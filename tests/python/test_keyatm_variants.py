import textwrap
import warnings

import numpy as np
import pytest

from _morvel import KeyATM
from synth import corpus_file

KEYWORDS = {"zero": ["w0_0", "w0_1"], "one": ["w1_0", "w1_1"]}


def planted(n, seed=0, length=30):
    """Documents whose first half lean on topic 0 and second half on topic 1 (topic 2 is noise)."""
    rng = np.random.default_rng(seed)
    docs = []
    for i in range(n):
        main = 0 if i < n // 2 else 1
        docs.append([f"w{main if rng.random() < 0.8 else 2}_{rng.integers(6)}" for _ in range(length)])
    return docs


DOCS = planted(80)
SIDE = [[1.0 if i < 40 else 0.0] for i in range(80)]


def model(**settings):
    return KeyATM(KEYWORDS, **{"num_topics": 3, "seed": 2, **settings})


# ---- covariates


def test_planted_effect_signs_recovered():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m = model().fit(DOCS, iters=120, burn_in=40, optimize_interval=20, covariates=SIDE,
                        feature_names=["first_half"], progress=False)
    assert m.feature_names == ["intercept", "first_half"]
    fx = m.feature_effects
    assert fx.shape == (3, 2)
    assert fx[0, 1] > 0.5 and fx[1, 1] < -0.5
    se = m.feature_effect_se
    assert se.shape == (3, 2) and np.all(np.isfinite(se)) and np.all(se > 0)
    assert m.alpha_history == [] and len(m.pi_history) == len(m.log_likelihood_history)
    # The effects are on the caller's scale: shifting the covariate moves only the intercept.
    shifted = model().fit(DOCS, iters=120, burn_in=40, optimize_interval=20, progress=False,
                          covariates=[[x + 10.0] for [x] in SIDE])
    assert np.allclose(shifted.feature_effects[:, 1], fx[:, 1])
    assert np.allclose(shifted.feature_effects[:, 0], fx[:, 0] - 10.0 * fx[:, 1])
    assert np.allclose(shifted.doc_topic, m.doc_topic)


def test_constant_column_and_default_names():
    m = model().fit(DOCS, iters=60, burn_in=20, optimize_interval=20, progress=False,
                    covariates=[[x, 4.0] for [x] in SIDE])
    assert m.feature_names == ["intercept", "feature_0", "feature_1"]
    assert np.all(m.feature_effects[:, 2] == 0.0)


def test_clamped_coefficient_has_no_error():
    # A covariate that separates the halves exactly, under a loose prior, drives effects to the bound.
    docs = [[f"w{0 if i < 40 else 1}_{j % 6}" for j in range(40)] for i in range(80)]
    m = model().fit(docs, iters=120, burn_in=20, optimize_interval=20, prior_variance=1e6, lbfgs_iters=200,
                    covariates=SIDE, progress=False)
    se = m.feature_effect_se
    at_bound = np.abs(m.feature_effects[:, 1] * 0.5) >= 4.999999  # the covariate's population sd is 0.5
    assert at_bound.any()
    assert np.all(np.isnan(se[at_bound, 1]))


@pytest.mark.parametrize("iters, burn_in, interval, first", [
    (100, 200, 50, 250), (250, 200, 51, 251), (30, 0, 0, 1), (5, 2**64 - 1, 5, 2**64 - 1)])
def test_never_optimised_warning(iters, burn_in, interval, first):
    with pytest.warns(UserWarning) as w:
        m = model().fit(DOCS, iters=iters, burn_in=burn_in, optimize_interval=interval, covariates=SIDE,
                        progress=False)
    assert [str(x.message) for x in w] == [
        f"KeyATM covariate fit: λ was never optimized (iters={iters}, burn_in={burn_in}, "
        f"optimize_interval={interval}), so feature_effects will be all-zero and feature_effect_se None — a null "
        f"covariate result. The topics (φ/θ) are still valid. For covariate effects, fit with iters >= {first} "
        f"(>= burn_in + optimize_interval), lower burn_in, or set optimize_interval > 0."]
    assert np.all(m.feature_effects == 0.0)
    assert m.feature_effect_se is None


def test_prior_offset_alone_is_an_intercept_design():
    offset = [[0.5, 0.0, -0.5]] * 80
    m = model().fit(DOCS, iters=30, burn_in=10, optimize_interval=10, prior_offset=offset, progress=False)
    assert m.feature_names == ["intercept"]
    assert m.feature_effects.shape == (3, 1)
    # The offset also joins a covariate design.
    both = model().fit(DOCS, iters=30, burn_in=10, optimize_interval=10, prior_offset=offset, covariates=SIDE,
                       progress=False)
    assert both.feature_names == ["intercept", "feature_0"]


@pytest.mark.parametrize("kwargs, message", [
    ({"covariates": [[1.0]] * 79}, "^covariates has 79 rows but corpus has 80 documents$"),
    ({"covariates": [[1.0]] * 79 + [[float("nan")]]},
     r"^covariates contains non-finite values \(NaN or inf\) at row 79, col 0$"),
    ({"covariates": [[1.0, 2.0]] * 79 + [[1.0]]}, "^all covariate rows must have the same length$"),
    ({"covariates": "abc"}, "^could not convert the input to a float64 matrix"),
    ({"covariates": [[1.0]] * 80, "feature_names": ["a", "b"]},
     "^feature_names has 2 entries but covariates has 1 columns$"),
    ({"covariates": [[1.0]] * 80, "prior_offset": [[0.0] * 3] * 2},
     "^prior_offset has 2 rows but corpus has 80 documents$"),
    ({"prior_offset": [[0.0] * 2] * 80}, r"^prior_offset must have 3 columns \(one per topic\)$"),
    ({"prior_offset": [[0.0] * 3] * 79 + [[0.0, float("inf"), 0.0]]},
     r"^prior_offset contains non-finite values \(NaN or inf\) at row 79, col 1$"),
    # Several faults at once: the first check in the driver's order reports.
    ({"covariates": [[1.0]] * 79, "feature_names": ["a", "b"], "prior_offset": [[0.0]] * 3},
     "^covariates has 79 rows but corpus has 80 documents$"),
    ({"covariates": [[float("nan"), 1.0]] + [[1.0]] * 79, "feature_names": ["a", "b"]},
     r"^covariates contains non-finite values \(NaN or inf\) at row 0, col 0$"),
    ({"covariates": [[1.0]] * 80, "feature_names": ["a", "b"], "prior_offset": [[0.0]] * 3},
     "^feature_names has 2 entries but covariates has 1 columns$"),
    ({"times": list(range(80)), "num_states": 0}, "^num_states must be >= 1$"),
    ({"times": 5, "num_states": 0}, "^num_states must be >= 1$"),
    ({"times": [0.0] * 79, "num_states": 99}, "^timestamps has 79 entries but corpus has 80 documents$"),
    ({"times": [1, "a"] * 40}, "^timestamps must be a sequence of numbers or strings, one per document$"),
    ({"times": 5}, "^timestamps must be a sequence of numbers or strings, one per document$"),
    ({"times": "abc"}, "^timestamps must be a sequence of numbers or strings, one per document$"),
    ({"timestamps": [1.0] * 79}, "^timestamps has 79 entries but corpus has 80 documents$"),
    ({"timestamps": ["a"] * 81}, "^timestamps has 81 entries but corpus has 80 documents$"),
    ({"times": [0.0] * 5 + [float("nan")] + [float("inf")] * 74},
     r"^timestamps contains non-finite values \(NaN or inf\) at index 5$"),
    ({"times": [i % 5 for i in range(80)], "num_states": 6},
     r"^num_states \(6\) cannot exceed the number of distinct timestamps \(5\)$"),
])
def test_variant_errors(kwargs, message):
    m = model()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=message):
            m.fit(DOCS, iters=2, progress=False, **kwargs)
    assert repr(m).endswith("fitted=false)")


# ---- time index and the dynamic fit


@pytest.mark.parametrize("times, labels, states_of_docs", [
    ([2001, 2000, 2001.5], ["2000", "2001", "2001.5"], [1, 0, 2]),
    (np.array([2001.0, 2000.0, 2001.5]), ["2000", "2001", "2001.5"], [1, 0, 2]),
    (["b", "a", "b"], ["a", "b"], [1, 0, 1]),
    (("2001", "2000", "2001.5"), ["2000", "2001", "2001.5"], [1, 0, 2]),
    ([-0.0, 0.0, 1e300], ["0", "9223372036854775807"], [0, 0, 1]),
    ([0.1, 1e-7, -2.5], ["-2.5", "0.0000001", "0.1"], [2, 1, 0]),
])
def test_time_index(times, labels, states_of_docs):
    docs = [["w0_0", "w1_0", "w0_1"], ["w1_1", "w0_0"], ["w0_1", "w1_0", "w1_1"]]
    m = model().fit(docs, iters=3, timestamps=times, num_states=len(labels), progress=False)
    assert m.time_labels == labels
    # With as many states as segments, segment t is in state t.
    assert m.time_state == list(range(len(labels)))
    assert m.time_prevalence.shape == (len(labels), 3)
    assert m.transition_matrix.shape == (len(labels), len(labels))


TIMES = [i // 10 for i in range(80)]


def test_dynamic_fit_results():
    m = model().fit(DOCS, iters=60, times=TIMES, num_states=2, progress=False)
    assert m.time_labels == [str(t) for t in range(8)]
    states = m.time_state
    assert states[0] == 0 and states[-1] == 1
    assert all(b - a in (0, 1) for a, b in zip(states, states[1:]))
    assert states == [0] * 4 + [1] * 4  # the planted shift at the halves
    p = m.transition_matrix
    assert p[1, 0] == 0.0 and p[1, 1] == 1.0 and p[0, 0] + p[0, 1] == pytest.approx(1.0)
    assert np.allclose(m.time_prevalence.sum(axis=1), 1.0)
    assert m.time_prevalence[0, 0] > m.time_prevalence[0, 1] and m.time_prevalence[7, 1] > m.time_prevalence[7, 0]
    assert m.alpha_history == [] and len(m.pi_history) == len(m.log_likelihood_history)
    with pytest.raises(RuntimeError, match="^model was fit without covariates$"):
        m.feature_effects


def test_caller_order_restored(tmp_path):
    # A fixed vocabulary, so both orders give the core the same time-sorted documents.
    vocab = sorted({w for d in DOCS for w in d})
    perm = [s * 10 + j for j in range(10) for s in range(8)]  # round robin over segments
    sorted_c = corpus_file(tmp_path / "a.bin", vocab, DOCS)
    mixed_c = corpus_file(tmp_path / "b.bin", vocab, [DOCS[i] for i in perm])
    a = model().fit(sorted_c, iters=20, times=TIMES, num_states=3, num_theta_draws=4, progress=False)
    b = model().fit(mixed_c, iters=20, times=[TIMES[i] for i in perm], num_states=3, num_theta_draws=4,
                    progress=False)
    assert np.array_equal(b.doc_topic, a.doc_topic[perm])
    assert np.array_equal(b.theta_draws, a.theta_draws[:, perm, :])
    assert np.array_equal(b.topic_word, a.topic_word)
    assert b.doc_names == [f"doc_{i}" for i in range(80)]


def test_a_refit_of_another_variant_keeps_the_results():
    m = model().fit(DOCS, iters=30, burn_in=10, optimize_interval=10, covariates=SIDE, feature_names=["h"],
                    progress=False)
    effects = m.feature_effects
    m.fit(DOCS, iters=10, times=TIMES, num_states=2, progress=False)
    labels, states, prevalence = m.time_labels, m.time_state, m.time_prevalence
    m.fit(DOCS, iters=10, progress=False)
    assert m.feature_names == ["intercept", "h"]
    assert np.array_equal(m.feature_effects, effects)
    assert (m.time_labels, m.time_state) == (labels, states)
    assert np.array_equal(m.time_prevalence, prevalence)


def test_unfitted_variant_getters():
    m = model()
    assert (m.feature_names, m.time_labels, m.time_state) == ([], [], [])


def test_save_warns_that_variant_results_are_dropped(tmp_path):
    base = model().fit(DOCS, iters=5, progress=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        base.save(str(tmp_path / "base.bin"))
    m = model().fit(DOCS, iters=5, times=TIMES, num_states=2, progress=False)
    with pytest.warns(UserWarning, match=r"^KeyATM.save: the file does not keep the dynamic results"):
        m.save(str(tmp_path / "m.bin"))
    loaded = KeyATM.load(str(tmp_path / "m.bin"))
    assert loaded.time_labels == []
    assert np.array_equal(loaded.doc_topic, m.doc_topic)
    with pytest.warns(UserWarning, match=r"^KeyATM.save: the file does not keep the covariate results"):
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="KeyATM covariate fit")
            model().fit(DOCS, iters=5, covariates=SIDE, progress=False).save(str(tmp_path / "c.bin"))


VARIANT_SCRIPT = textwrap.dedent("""
    import hashlib, warnings
    from _morvel import KeyATM
    docs = [[f"w{(i * 7 + j * 3) % 23}_{j % 3}" for j in range(5 + i % 9)] for i in range(120)]
    h = hashlib.sha256()
    m = KeyATM({"a": ["w1_1"], "b": ["w2_2"]}, num_topics=4, num_threads=4)
    m.fit(docs, iters=20, burn_in=5, optimize_interval=5, covariates=[[i % 3, i % 2] for i in range(120)],
          progress=False)
    h.update(m.feature_effects.tobytes() + m.theta_draws.tobytes() + m.topic_word.tobytes())
    m.fit(docs, iters=20, times=[i // 10 for i in range(120)], num_states=4, progress=False)
    h.update(m.time_prevalence.tobytes() + m.transition_matrix.tobytes() + m.theta_draws.tobytes())
    h.update(repr(m.time_state).encode())
    print(h.hexdigest())
""")


def test_variants_same_result_for_any_pool_size(outputs_on_1_and_4_cpus):
    assert len(outputs_on_1_and_4_cpus(VARIANT_SCRIPT)) == 1
