import inspect
import math
import re
import struct

import numpy as np
import pytest

from _morvel import LDA, FactorialLDA, PanicException  # noqa: F401 - PanicException: the module's invariant type
from records import Walk
from synth import corpus_file

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["a", "a", "e", "f", "g"], ["g", "f", "e"], ["c", "d", "b", "b"]]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
ARRAYS = ("topic_word", "doc_topic", "tuple_activity", "omega_word")


def fitted(sizes=(2, 2), fit_kw=None, **kw):
    kw.setdefault("seed", 5)
    kw.setdefault("weight_burnin", 2)
    return FactorialLDA(list(sizes), **kw).fit(DOCS, **{"iters": 8, "samples": 3, **(fit_kw or {})})


def results(m):
    return [getattr(m, n) for n in ARRAYS] + [m.tuples, m.fit_history, m.omega_background,
                                              [m.factor_word(k) for k in range(len(m.factor_sizes))]]


def same(a, b):
    for x, y in zip(results(a), results(b)):
        if isinstance(x, list) and x and isinstance(x[0], np.ndarray):
            assert all(np.array_equal(p, q) for p, q in zip(x, y))
        elif isinstance(x, np.ndarray):
            assert np.array_equal(x, y)
        else:
            assert x == y


# ---- construction


def test_signature_repr_and_settings():
    assert str(inspect.signature(FactorialLDA)) == (
        "(factor_sizes, *, sigma_alpha=1.0, sigma_alpha_bias=1.0, sigma_omega=0.5, sigma_omega_bias=10.0, "
        "delta0=0.1, delta1=0.1, alpha_bias_init=Ellipsis, omega_bias_init=Ellipsis, step_alpha_doc=0.01, "
        "step_alpha_corpus=None, step_alpha_bias=None, step_omega=0.001, step_omega_bias=None, step_beta=0.001, "
        "block_freq=1, weight_burnin=100, word_priors=True, sparsity=True, symmetric_word_prior=False, seed=13)")
    m = FactorialLDA([3])
    assert repr(m) == "FactorialLDA(factor_sizes=[3], num_topics=3, fitted=false)"
    assert FactorialLDA([20, 2]).num_topics == FactorialLDA([20, 2]).num_tuples == 40
    s = m.settings
    assert list(s)[:2] == ["factor_sizes", "sigma_alpha"] and list(s)[-1] == "seed"
    assert s["factor_sizes"] == [3] and s["alpha_bias_init"] == -5.0
    assert s["step_alpha_corpus"] is s["step_alpha_bias"] is s["step_omega_bias"] is None
    assert m.factor_sizes == [3] and m.seed == 13


@pytest.mark.parametrize("args, kwargs, error, message", [
    (([],), {}, ValueError, "^factor_sizes must list at least one factor$"),
    (([2, 0],), {}, ValueError, "^every factor must have at least one component$"),
    (([2**32, 2**32],), {}, ValueError, r"^factor_sizes product overflows usize; use fewer/smaller factors$"),
    (([0, 2**40, 2**40],), {}, ValueError, "^every factor must have at least one component$"),
    (([2],), {"block_freq": 0, "sigma_alpha": -1.0}, ValueError, r"^block_freq must be >= 1 \(block-sample"),
    (([2],), {"sigma_alpha": math.nan}, ValueError, "^sigma_alpha must be finite and > 0$"),
    (([2],), {"sigma_omega_bias": math.inf}, ValueError, "^sigma_omega_bias must be finite and > 0$"),
    (([2],), {"sigma_omega": 0.0, "sigma_alpha_bias": -2.0}, ValueError, "^sigma_alpha_bias must be finite"),
    (([2],), {"delta1": 0.0}, ValueError, "^delta0 and delta1 must be > 0$"),
    (([2],), {"delta0": math.nan}, ValueError, "^delta0 and delta1 must be > 0$"),
    (([2],), {"alpha_bias_init": math.nan}, ValueError, "^alpha_bias_init must be finite$"),
    (([2],), {"step_omega": math.inf}, ValueError, "^step_omega must be finite$"),
    (([2],), {"step_alpha_corpus": -math.inf}, ValueError, "^step_alpha_corpus must be finite$"),
    (("ab",), {}, TypeError, "factor_sizes"),
    (([2, -1],), {}, OverflowError, None),
    (([2],), {"step_alpha_corpus": "x"}, TypeError, "step_alpha_corpus"),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        FactorialLDA(*args, **kwargs)


def test_unchecked_settings_are_stored():
    m = FactorialLDA([2], step_beta=-1.0, alpha_bias_init=700.0, weight_burnin=0, step_omega=1e300)
    assert m.settings["step_beta"] == -1.0 and m.settings["alpha_bias_init"] == 700.0


# ---- fit arguments


def test_fit_errors_in_order(tmp_path):
    empty = corpus_file(tmp_path / "c.bin", ["a"], [])
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        FactorialLDA([2]).fit(empty, iters=0)
    for kw, message in [({"iters": 0, "samples": 0}, r"^iters must be >= 1$"),
                        ({"iters": 3, "samples": 0}, r"^samples must be >= 1$"),
                        ({"samples": 2001}, r"^samples must be <= iters \(samples are collected from the final sweeps\)$")]:
        with pytest.raises(ValueError, match=message):
            FactorialLDA([2]).fit(DOCS, **kw)
    with pytest.raises(ValueError, match="^fit\\(\\) expects a Corpus or a list of token lists$"):
        FactorialLDA([2]).fit(42)
    with pytest.raises(TypeError, match="progress must be callable"):
        FactorialLDA([2]).fit(DOCS, iters=2, samples=1, progress=3)
    assert FactorialLDA([2]).fit(DOCS, iters=5, samples=5).converged


def test_derived_step_sizes_are_not_stored():
    a = fitted()
    b = fitted(step_alpha_corpus=1e-4, step_alpha_bias=1e-4, step_omega_bias=1e-5)
    same(a, b)
    assert a.settings["step_alpha_corpus"] is None and b.settings["step_alpha_corpus"] == 1e-4
    c = fitted(step_alpha_corpus=5e-2)
    assert not np.array_equal(a.doc_topic, c.doc_topic)


@pytest.mark.parametrize("priors, error, message", [
    ("x", ValueError, "^omega_priors must be a dict$"),
    ({"background": [1.0, 2.0]}, ValueError, r"^omega_priors array length 2 != vocabulary size 7$"),
    ({"background": "abc"}, ValueError, r"^omega_priors values must be a \{word: float\} dict or a length-V list$"),
    ({"background": {1: 2.0}}, TypeError, "str"),
    ({"background": {"a": "x"}}, TypeError, "real number"),
    ({"components": [1]}, ValueError, r"^omega_priors\['components'\] must be a dict$"),
    ({"components": {(0, 5): {}}}, ValueError, r"^omega_priors component \(0, 5\) is out of range for factor_sizes$"),
    ({"components": {(2, 0): {}}}, ValueError, r"^omega_priors component \(2, 0\) is out of range for factor_sizes$"),
    ({"components": {0: {}}}, ValueError, r"^omega_priors\['components'\] keys must be \(factor, component\) tuples$"),
    ({"components": {(0, -1): {}}}, ValueError, r"keys must be \(factor, component\) tuples$"),
    ({"components": {(0, 1, 2): {}}}, ValueError, r"keys must be \(factor, component\) tuples$"),
    ({"components": {(0, 0): [1.0]}}, ValueError, r"^omega_priors array length 1 != vocabulary size 7$"),
])
def test_omega_prior_errors(priors, error, message):
    with pytest.raises(error, match=message):
        FactorialLDA([2, 2]).fit(DOCS, iters=2, samples=1, omega_priors=priors)


def test_omega_priors_empty_forms_agree():
    base = fitted(fit_kw={"omega_priors": None})
    for empty in ({}, {"other": 1}, {"background": {"zzz": 4.0}}):
        same(base, fitted(fit_kw={"omega_priors": empty}))


def test_omega_priors_set_the_prior_means():
    # Word weights frozen: they stay at the prior means the caller gave.
    priors = {"background": {"a": 1.5, "g": -0.5}, "components": {(1, 0): [0.1 * i for i in range(7)]}}
    m = FactorialLDA([2, 2], weight_burnin=100, seed=1).fit(DOCS, iters=3, samples=1, omega_priors=priors)
    vocab = m.vocabulary
    assert m.omega_word[vocab.index("a")] == 1.5 and m.omega_word[vocab.index("g")] == -0.5
    assert np.array_equal(m.factor_word(1)[0], [0.1 * i for i in range(7)])
    assert np.array_equal(m.factor_word(0), np.zeros((2, 7)))
    sym = FactorialLDA([2, 2], weight_burnin=0, symmetric_word_prior=True, word_priors=False).fit(
        DOCS, iters=3, samples=1, omega_priors=priors)
    assert not sym.omega_word.any() and not sym.factor_word(1).any()


@pytest.mark.parametrize("observed, message", [
    ([1], r"^observed_factors must be a dict \{factor: labels\}$"),
    ({1: "abcde"}, r"^observed_factors\[factor\] must be a sequence of ints or None, one per document$"),
    ({1: 3}, r"^observed_factors\[factor\] must be a sequence of ints or None, one per document$"),
    ({1: [0, "x", 0, 0, 0]}, r"^observed_factors\[factor\] must be a sequence"),
    ({2: [0] * 5}, r"^observed factor 2 out of range \(K = 2\)$"),
    ({-1: [0] * 5}, r"^observed_factors keys must be factor indices$"),
    ({"a": [0] * 5}, r"^observed_factors keys must be factor indices$"),
    ({0: [0, 1]}, r"^observed_factors\[0\] has 2 labels but the corpus has 5 documents$"),
    ({0: [-1, 0, 0, 0, 0]}, r"^observed label -1 for factor 0 is out of range \[0, 2\)$"),
    ({1: [0, None, 3, 0, 0]}, r"^observed label 3 for factor 1 is out of range \[0, 3\)$"),
])
def test_observed_factor_errors(observed, message):
    with pytest.raises(ValueError, match=message):
        FactorialLDA([2, 3]).fit(DOCS, iters=2, samples=1, observed_factors=observed)


@pytest.mark.parametrize("block_freq", [1, 3, 1000])
def test_observed_labels_hold(block_freq):
    m = FactorialLDA([2, 3], block_freq=block_freq, weight_burnin=0, seed=3).fit(
        DOCS, iters=9, samples=4, observed_factors={1: [0, None, 2, None, 1], 0: [None, 1, None, None, None]})
    dt, tuples = m.doc_topic, m.tuples
    fixed = {(0, 1): 0, (2, 1): 2, (4, 1): 1, (1, 0): 1}
    for (d, k), label in fixed.items():
        for x, t in enumerate(tuples):
            if t[k] != label:
                assert dt[d, x] == 0.0
    assert (dt[3] > 0).all()


def test_labels_follow_the_built_corpus():
    docs = [["a", "b"], [], ["b", "c"]]
    m = FactorialLDA([2, 2], seed=1).fit(docs, iters=3, samples=1, observed_factors={0: [1, 0]})
    assert m.doc_topic.shape == (2, 4)
    assert not m.doc_topic[0, :2].any() and not m.doc_topic[1, 2:].any()
    with pytest.raises(ValueError, match="has 3 labels but the corpus has 2 documents"):
        FactorialLDA([2, 2]).fit(docs, iters=3, samples=1, observed_factors={0: [1, None, 0]})


def test_huge_tuple_count_is_refused():
    with pytest.raises(ValueError, match="cannot allocate"):
        FactorialLDA([2**20, 2**20]).fit(DOCS, iters=1, samples=1)


# ---- results


def test_results_shapes_and_switches():
    m = fitted((2, 3))
    assert m.tuples == [[0, 0], [0, 1], [0, 2], [1, 0], [1, 1], [1, 2]]
    assert m.topic_word.shape == (6, 7) and m.doc_topic.shape == (5, 6)
    assert np.allclose(m.topic_word.sum(1), 1.0) and np.allclose(m.doc_topic.sum(1), 1.0)
    assert m.factor_word(1).shape == (3, 7) and m.omega_word.shape == (7,)
    assert m.converged and m.early_stopped
    assert m.fit_history[-1][0] == 8 and len(m.fit_history) == 1
    frozen = fitted((2, 3), weight_burnin=100)
    assert np.array_equal(frozen.tuple_activity, np.full(6, 0.5))
    assert not frozen.omega_word.any() and frozen.omega_background == -5.0
    dense = fitted((2, 3), sparsity=False)
    assert np.array_equal(dense.tuple_activity, np.ones(6))
    h = fitted((2, 3), fit_kw={"eval_every": 4}).fit_history
    assert [it for it, _ in h] == [4, 8, 8] and h[-1][1] == h[-2][1]


def test_factor_top_words_and_ranges():
    m = fitted((2, 3), word_priors=False)
    assert m.factor_top_words(0, 1, n=0) == []
    # All weights zero: ties come out in word-id order, and n beyond V gives V pairs.
    assert m.factor_top_words(1, 2, n=50) == [(w, 0.0) for w in m.vocabulary]
    learned = fitted((2, 3), weight_burnin=0)
    top = learned.factor_top_words(1, 0, 3)
    row = learned.factor_word(1)[0]
    assert [w for w, _ in top] == [learned.vocabulary[i] for i in np.argsort(-row, kind="stable")[:3]]
    assert [v for _, v in top] == sorted(row, reverse=True)[:3]
    with pytest.raises(ValueError, match="^factor/component out of range$"):
        m.factor_top_words(2, 0)
    with pytest.raises(ValueError, match="^factor/component out of range$"):
        m.factor_top_words(1, 3)
    with pytest.raises(ValueError, match=r"^factor 2 out of range \(K = 2\)$"):
        m.factor_word(2)
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=6)
    assert len(m.top_words(3)) == 6 and len(m.top_words(2, topic=5, weights=True)) == 2
    assert m.coherence(3).shape == (6,)


def test_not_fitted_members():
    m = FactorialLDA([2, 2])
    for name in ("tuples", "tuple_activity", "omega_word", "omega_background", "converged", "vocabulary",
                 "fit_history"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    for call in (lambda: m.factor_word(0), lambda: m.factor_top_words(0, 0), lambda: m.top_words(),
                 lambda: m.coherence()):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()


def test_interrupt_keeps_the_previous_model():
    m = fitted()
    before = results(m)

    def stop(it, total, payload):
        assert payload == {} and total == 20
        if it == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS, iters=20, samples=2, progress=stop)
    same_as_before = FactorialLDA([2, 2], seed=5, weight_burnin=2)
    same_as_before.fit(DOCS, iters=8, samples=3)
    same(m, same_as_before)
    assert len(before) == len(results(m))
    fresh = FactorialLDA([2])
    with pytest.raises(KeyboardInterrupt):
        fresh.fit(DOCS, iters=20, samples=1, progress=stop)
    assert repr(fresh).endswith("fitted=false)")


def test_callback_errors_are_swallowed():
    calls = []

    def bad(it, total, payload):
        calls.append(it)
        raise RuntimeError("ignored")

    m = FactorialLDA([2], seed=5).fit(DOCS, iters=4, samples=1, progress=bad)
    assert calls == [1, 2, 3, 4] and m.converged


# ---- planted structure


def tuple_docs(seed, topics=3, per=6, docs_per=10, length=40, mix=0.5):
    """Documents of a (topic, sentiment) tuple: each token from the topic's block or the
    sentiment's block."""
    rng = np.random.default_rng(seed)
    docs, truth = [], []
    for t in range(topics):
        for s in range(2):
            for _ in range(docs_per):
                docs.append([f"t{t}_{rng.integers(per)}" if rng.random() < mix else f"s{s}_{rng.integers(per)}"
                             for _ in range(length)])
                truth.append((t, s))
    return docs, truth


def purity(labels, truth):
    groups = {}
    for lab, tr in zip(labels, truth):
        groups.setdefault(lab, []).append(tr)
    return sum(max(g.count(v) for v in set(g)) for g in groups.values()) / len(truth)


def test_planted_topics_separate_with_sentiment_observed():
    good = 0
    for seed in range(5):
        docs, truth = tuple_docs(seed)
        m = FactorialLDA([3, 2], seed=seed, weight_burnin=20).fit(
            docs, iters=80, samples=10, observed_factors={1: [s for _, s in truth]})
        dt = m.doc_topic
        for s in range(2):
            rows = [d for d, (_, tr_s) in enumerate(truth) if tr_s == s]
            cols = [x for x, t in enumerate(m.tuples) if t[1] == s]
            assert not dt[np.ix_(rows, [x for x in range(6) if x not in cols])].any()
            labels = [int(np.argmax(dt[d, cols])) for d in rows]
            good += purity(labels, [truth[d][0] for d in rows]) >= 0.9
    assert good >= 8


def test_planted_tuples_cluster_unobserved():
    # With an even mix, four block topics explain the words as well as four tuples do; the
    # learned word weights, tying tuples that share a block, decide for the tuples.
    good = 0
    for seed in range(6):
        docs, truth = tuple_docs(seed + 10, topics=2, mix=0.7)
        m = FactorialLDA([2, 2], seed=seed, weight_burnin=0, step_omega=0.05).fit(docs, iters=150, samples=10)
        labels = np.argmax(m.doc_topic, axis=1)
        good += purity(labels, truth) >= 0.9
    assert good >= 5


@pytest.mark.parametrize("kwargs, short, message", [
    # A prior so tight that each step overshoots it, and a corpus step too long for the data: the
    # short fit ends before the weights run off, the long one does not.
    ({"sigma_alpha": 0.05}, 8, r"document prior weights are not finite at iteration \d+; use smaller step_alpha_doc"),
    ({"step_alpha_corpus": 5.0}, 2, r"document prior weights are not finite at iteration \d+; use smaller step_alpha_doc"),
    ({"step_omega": 10.0, "weight_burnin": 0}, 2,
     r"word prior weights are not finite at iteration \d+; use smaller step_omega or step_omega_bias"),
    ({"alpha_bias_init": 800.0}, 0, r"document prior weights are not finite at iteration 0; use a smaller alpha_bias_init"),
])
def test_divergence_is_an_error_and_keeps_the_model(kwargs, short, message):
    m = FactorialLDA([4, 2], **kwargs)
    if short:
        m.fit(DOCS, iters=short, samples=1)
        before = results(m)
    with pytest.raises(ValueError, match="^FactorialLDA fit diverged: the " + message):
        m.fit(DOCS, iters=300, samples=3)
    if not short:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            m.doc_topic
        return
    for x, y in zip(results(m), before):
        assert all(np.array_equal(p, q) for p, q in zip(x, y)) if isinstance(x, list) and x and isinstance(
            x[0], np.ndarray) else np.array_equal(x, y) if isinstance(x, np.ndarray) else x == y


# ---- save and load


def walk(data):
    w = Walk(data)
    f64 = lambda: w.take(8)  # noqa: E731
    opt = lambda body: lambda: w.optional(body)  # noqa: E731
    seq = lambda size: lambda: w.take(size * w.count())  # noqa: E731

    def factor_word():
        for _ in range(w.count()):
            w.rows()

    steps = [seq(8), f64] + [f64] * 9 + [opt(f64), opt(f64), f64, opt(f64), f64, f64, f64] + [lambda: w.take(1)] * 3
    steps += [f64, lambda: w.take(1), opt(w.corpus), opt(w.rows), opt(w.rows), opt(w.rows), opt(f64), opt(seq(8)),
              opt(factor_word), opt(seq(8)), opt(seq(16))]
    return w.fields(steps)


def replace(data, offsets, field, new):
    """`data` with field `field` (1-based, in file order) replaced by `new`."""
    return data[:offsets[field - 1]] + new + data[offsets[field]:]


def test_round_trip_bit_for_bit(tmp_path):
    m = fitted((2, 3), fit_kw={"eval_every": 4}, step_beta=0.5)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x2e" and len(walk(data)) == 33
    back = FactorialLDA.load(str(path))
    same(m, back)
    assert back.settings == m.settings and back.settings["step_omega_bias"] is None
    assert repr(back) == repr(m) and back.converged and back.vocabulary == m.vocabulary
    assert type(back) is FactorialLDA and str(inspect.signature(FactorialLDA.load)) == "(path)"
    back.save(str(tmp_path / "again.morvel"))
    assert (tmp_path / "again.morvel").read_bytes() == data
    (tmp_path / "tail.morvel").write_bytes(data + b"junk")
    same(m, FactorialLDA.load(str(tmp_path / "tail.morvel")))
    refit = back.fit(DOCS, iters=8, samples=3)  # a loaded model fits again from its settings
    assert refit.converged


def test_same_seed_same_bits():
    same(fitted((2, 3), block_freq=2), fitted((2, 3), block_freq=2))
    assert not np.array_equal(fitted((2, 3), seed=1).doc_topic, fitted((2, 3), seed=2).doc_topic)


def test_unfitted_save_writes_nothing(tmp_path):
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        FactorialLDA([2]).save(str(tmp_path / "x"))
    assert not (tmp_path / "x").exists()


@pytest.mark.parametrize("content, message", [
    (b"MORVEL\x01", "^not a morvel model file"),
    (b"NOTMOR\x01\x2e", "^not a morvel model file"),
    (b"MORVEL\x02\x2e", r"^unsupported save-format version 2 \(this build supports version 1\)$"),
    (b"MORVEL\x01\x2e", "^not a valid morvel model file: "),
])
def test_bad_headers(tmp_path, content, message):
    path = tmp_path / "f"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        FactorialLDA.load(str(path))


def test_foreign_files(tmp_path):
    lda = tmp_path / "lda"
    LDA(2).fit(DOCS, iters=5).save(str(lda))
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as FactorialLDA$"):
        FactorialLDA.load(str(lda))
    mine = tmp_path / "flda"
    fitted().save(str(mine))
    with pytest.raises(ValueError, match="^file was saved by model FactorialLDA but you are trying to load it as LDA$"):
        LDA.load(str(mine))


def u64s(*vs):
    return b"".join(struct.pack("<Q", v) for v in vs)


@pytest.mark.parametrize("field, new, message", [
    (1, u64s(2, 2, 0), "every factor must have at least one component"),
    (1, u64s(0), "factor_sizes must list at least one factor"),
    (2, u64s(5), "num_topics is 5 but factor_sizes give 6 tuples"),
    (25, b"\x01" + u64s(6) + u64s(2, 0, 0) * 5 + u64s(2, 0, 3), "tuples row 5 holds component 3 for factor 1"),
    (25, b"\x01" + u64s(1, 2, 0, 0), "tuples has 1 entries"),
    (26, b"\x01" + u64s(6) + (u64s(2) + struct.pack("<2d", 0.5, 0.5)) * 6, "topic_word row 0 has 2 values"),
    (27, b"\x01" + u64s(0), "doc_topic has 0 entries"),
    (29, b"\x01" + u64s(1) + struct.pack("<d", 0.0), "omega_word has 1 entries"),
    (30, b"\x01" + u64s(1, 2, 0, 0), "factor_word has 1 entries"),
    (31, b"\x01" + u64s(0), "tuple_activity has 0 entries"),
])
def test_inconsistent_files_refused(tmp_path, field, new, message):
    path = tmp_path / "m"
    fitted((2, 3)).save(str(path))
    data = path.read_bytes()
    bad = tmp_path / "bad"
    bad.write_bytes(replace(data, walk(data), field, new))
    with pytest.raises(ValueError, match="^not a valid morvel model file: .*" + message):
        FactorialLDA.load(str(bad))


def test_records_without_a_model(tmp_path):
    path = tmp_path / "m"
    m = fitted((2, 3))
    m.save(str(path))
    data = path.read_bytes()
    offsets = walk(data)
    unfitted = tmp_path / "unfitted"
    unfitted.write_bytes(replace(data, offsets, 23, b"\x00"))
    u = FactorialLDA.load(str(unfitted))
    assert repr(u).endswith("fitted=false)")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        u.topic_word
    no_model = tmp_path / "no_model"
    no_model.write_bytes(replace(data, offsets, 26, b"\x00"))
    n = FactorialLDA.load(str(no_model))
    assert repr(n) == "FactorialLDA(factor_sizes=[2, 3], num_topics=6, fitted=true)"
    for name in ("topic_word", "tuples", "converged"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(n, name)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        n.save(str(tmp_path / "again"))
    # Absent parts beside the tuple-word table load as empty.
    sparse = tmp_path / "sparse"
    sparse.write_bytes(replace(replace(data, offsets, 32, b"\x00"), offsets, 25, b"\x00"))
    s = FactorialLDA.load(str(sparse))
    assert s.tuples == [] and s.fit_history == [] and np.array_equal(s.topic_word, m.topic_word)


@pytest.mark.parametrize("field", [25, 27, 29, 30, 31])
def test_a_loaded_record_without_a_part_saves_back_as_it_came(tmp_path, field):
    path = tmp_path / "m"
    fitted((2, 3)).save(str(path))
    data = path.read_bytes()
    sparse = replace(data, walk(data), field, b"\x00")
    (tmp_path / "sparse").write_bytes(sparse)
    s = FactorialLDA.load(str(tmp_path / "sparse"))
    s.save(str(tmp_path / "again"))
    assert (tmp_path / "again").read_bytes() == sparse
    back = FactorialLDA.load(str(tmp_path / "again"))
    for name in ARRAYS + ("tuples", "fit_history"):
        assert np.array_equal(getattr(back, name), getattr(s, name))


@pytest.mark.parametrize("field, value, kwargs", [
    (3, struct.pack("<d", 0.0), {"sigma_alpha": 0.0}),
    (7, struct.pack("<d", -1.0), {"delta0": -1.0}),
    (9, struct.pack("<d", math.nan), {"alpha_bias_init": math.nan}),
    (12, b"\x01" + struct.pack("<d", math.inf), {"step_alpha_corpus": math.inf}),
    (17, u64s(0), {"block_freq": 0}),
])
def test_settings_the_constructor_refuses_are_refused_on_load(tmp_path, field, value, kwargs):
    path = tmp_path / "m"
    fitted((2, 3)).save(str(path))
    data = path.read_bytes()
    (tmp_path / "bad").write_bytes(replace(data, walk(data), field, value))
    with pytest.raises(ValueError) as refused:
        FactorialLDA([2, 3], **kwargs)
    with pytest.raises(ValueError, match="^not a valid morvel model file: " + re.escape(str(refused.value))):
        FactorialLDA.load(str(tmp_path / "bad"))
