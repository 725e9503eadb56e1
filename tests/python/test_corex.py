"""CorEx: construction, fit checks, anchors, planted topics, transform and labels, save files, and
results that do not depend on the pool."""

import struct

import numpy as np
import pytest

import _morvel
from procs import interrupt_each
from records import Walk, f64, string, u64
from synth import corpus_file

CorEx = _morvel.CorEx
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"


def planted(docs=120, seed=0):
    """Two binary topics: block a0..a5 and block b0..b5 each present in about half of the documents
    (most of the block's words together), plus two noise words. Returns the documents and the
    planted presence of each block."""
    rng = np.random.default_rng(seed)
    out, truth = [], []
    for _ in range(docs):
        a, b = rng.random() < 0.5, rng.random() < 0.5
        doc = [f"a{i}" for i in range(6) if a and rng.random() < 0.9]
        doc += [f"b{i}" for i in range(6) if b and rng.random() < 0.9]
        doc += [w for w in ("n0", "n1") if rng.random() < 0.3]
        out.append(doc or ["n0"])
        truth.append((a, b))
    return out, np.array(truth)


DOCS, TRUTH = planted()


# ---- construction


def test_defaults_settings_and_repr():
    m = CorEx()
    assert m.settings == {"num_topics": 2, "anchor_strength": 1.0, "count": "binarize", "convergence_tol": 1e-05,
                          "seed_match": "fixed", "case_insensitive": False, "seed": 13}
    assert list(m.settings) == ["num_topics", "anchor_strength", "count", "convergence_tol", "seed_match",
                                "case_insensitive", "seed"]
    assert repr(m) == "CorEx(num_topics=2, anchors=0, fitted=false)"
    assert str(CorEx.__init__.__text_signature__) == (
        '($self, num_topics=2, *, anchor_words=None, anchor_strength=1.0, count="binarize", convergence_tol=1e-5, '
        'seed_match="fixed", case_insensitive=False, seed=13)')
    m = CorEx(3, anchor_words={"x": ["a"], "y": []}, count="BiNaRiZe", seed_match="glob", convergence_tol=-0.0,
              anchor_strength=5e-324)
    assert m.settings["count"] == "binarize" and m.settings["seed_match"] == "glob"
    assert repr(m) == "CorEx(num_topics=3, anchors=2, fitted=false)"
    assert CorEx(3, anchor_words={"x": ["a"], "y": ["b"], "z": ["c"]}).num_topics == 3


@pytest.mark.parametrize(
    "args, kwargs, err, message",
    [
        ((0,), {"count": "bad"}, ValueError, "num_topics must be >= 1, got 0"),
        ((-2,), {}, ValueError, "num_topics must be >= 1, got -2"),
        ((2,), {"convergence_tol": -1.0, "count": "bad"}, ValueError,
         "convergence_tol must be finite and >= 0 (got -1)"),
        ((2,), {"convergence_tol": float("nan")}, ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
        ((2,), {"convergence_tol": float("-inf")}, ValueError, "convergence_tol must be finite and >= 0 (got -inf)"),
        ((2,), {"count": "FRACTION", "seed_match": "bad"}, ValueError,
         "count='fraction' is not yet implemented; use count='binarize'"),
        ((2,), {"count": 'Tf"Idf\n', "seed_match": "bad"}, ValueError, "count must be 'binarize' (got \"tf\\\"idf\\n\")"),
        ((2,), {"seed_match": "Fixed", "anchor_words": {}}, ValueError,
         'seed_match must be "fixed", "glob", or "regex", got "Fixed"'),
        ((2,), {"anchor_words": {}, "anchor_strength": 0.0}, ValueError, "provide at least one seeded/keyword topic"),
        ((2,), {"anchor_words": {1: ["a"]}}, ValueError, "seed/keyword dict keys must be strings (topic names)"),
        ((2,), {"anchor_words": {"x": "a"}}, ValueError, "seed/keyword dict values must be lists of strings"),
        ((3,), {"anchor_words": {"a": ["a"], "b": ["b"], "c": ["c"], "d": ["d"]}, "anchor_strength": -1.0},
         ValueError, "num_topics (3) must be >= the number of anchor groups (4)"),
        ((2,), {"anchor_strength": 0.0}, ValueError, "anchor_strength must be finite and > 0"),
        ((2,), {"anchor_strength": float("nan")}, ValueError, "anchor_strength must be finite and > 0"),
        ((2,), {"anchor_strength": float("inf")}, ValueError, "anchor_strength must be finite and > 0"),
        ((2,), {"anchor_words": [["a"]]}, TypeError, "argument 'anchor_words'"),
        ((2,), {"count": 3}, TypeError, "argument 'count'"),
        ((2,), {"seed": -1}, OverflowError, None),
        ((2, 3), {}, TypeError, None),
    ],
)
def test_constructor_errors_in_order(args, kwargs, err, message):
    with pytest.raises(err) as e:
        CorEx(*args, **kwargs)
    if message is not None:
        assert str(e.value) == message or (err is TypeError and message in str(e.value))


# ---- fit


def test_fit_errors(tmp_path):
    m = CorEx(3)
    with pytest.raises(ValueError, match=r"^fit\(\) expects a Corpus or a list of token lists$"):
        m.fit("abc")
    with pytest.raises(ValueError, match="^vocabulary must have at least num_topics words$"):
        m.fit([["a", "b"], ["a"]])
    m.fit([["a", "b"], ["c"]], iters=2)  # exactly num_topics words
    with pytest.raises(ValueError, match='^anchor group "g\\\\"2" matched no vocabulary words$'):
        CorEx(2, anchor_words={"g1": ["a"], 'g"2': ["zz", "A"]}).fit(DOCS[:5] + [["a"]])
    with pytest.raises(ValueError, match="^invalid seed pattern"):
        CorEx(2, anchor_words={"g": ["("]}, seed_match="regex").fit(DOCS)
    with pytest.raises(TypeError, match="argument 'iters'"):
        m.fit(DOCS, iters="x")
    with pytest.raises(OverflowError):
        m.fit(DOCS, num_threads=-1)


def test_failed_fit_leaves_the_model():
    m = CorEx(2).fit(DOCS, iters=5)
    before = (m.doc_topic.tobytes(), m.topic_names, m.vocabulary)
    m.topic_names = ["x", "y"]
    with pytest.raises(ValueError, match="diverged"):
        CorEx(2, anchor_words={"a": ["a0", "a1"]}, anchor_strength=1e308).fit(DOCS, iters=5)
    for bad in ([["a"]], "x"):
        with pytest.raises(ValueError):
            m.fit(bad)
    assert (m.doc_topic.tobytes(), m.vocabulary) == before[::2] and m.topic_names == ["x", "y"]


def test_huge_anchor_strength_names_the_value_and_iteration():
    m = CorEx(2, anchor_words={"a": ["a0", "a1"]}, anchor_strength=1e308)
    with pytest.raises(ValueError, match=r"^CorEx fit diverged: .* is not finite at iteration \d+"):
        m.fit(DOCS, iters=5)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.doc_topic


def test_ctrl_c_stops_a_fit_and_keeps_the_model():
    setup = """
        import sys
        sys.path.insert(0, "tests/python")
        from _morvel import CorEx
        from test_corex import DOCS
        m = CorEx(2).fit(DOCS, iters=3)
        before = m.doc_topic.tobytes()
    """
    calls = {name: f"m.fit(DOCS * 20, iters=10**15, convergence_tol=0.0{extra})"
             for name, extra in (("shared", ""), ("pool", ", num_threads=2"))}
    lines, err = interrupt_each(setup, calls, "m.doc_topic.tobytes() == before and m.iters_run == 3")
    assert lines == [f"{name} stopped True True" for name in calls], err


@pytest.mark.parametrize("kwargs, iters_run, converged", [
    ({"iters": 0}, 0, False),
    ({"iters": 7, "convergence_tol": 1e300}, 7, False),
    ({"iters": 30, "convergence_tol": 1e300}, 11, True),
    ({"iters": 30, "convergence_tol": 0.0}, 30, False),
    ({"iters": 30, "convergence_tol": -1.0}, 30, False),
])
def test_iterations_and_tolerance(kwargs, iters_run, converged):
    m = CorEx(2).fit(DOCS, **kwargs)
    assert (m.iters_run, m.converged, m.early_stopped) == (iters_run, converged, converged)
    assert len(m.tc_history) == iters_run
    assert m.fit_history == [(i + 1, t) for i, t in enumerate(m.tc_history)]
    if iters_run == 0:
        assert np.all(m.doc_topic == 0.999999) and m.topic_tc == [0.0, 0.0]


def test_planted_topics_recovered():
    m = CorEx(2).fit(DOCS, iters=100)
    vocab = m.vocabulary
    assert m.topic_tc[0] >= m.topic_tc[1] > 0
    assert m.total_correlation == sum(m.topic_tc)
    assert np.isclose(m.tc_history[-1], m.total_correlation)
    blocks = {k: {vocab[w] for w in range(len(vocab)) if m.clusters[w] == k and m.mis[k, w] > 0.1} for k in (0, 1)}
    a, b = {f"a{i}" for i in range(6)}, {f"b{i}" for i in range(6)}
    assert sorted([blocks[0], blocks[1]], key=min) == [a, b]
    # Each topic's labels are its block's planted presence.
    for k in (0, 1):
        block = 0 if blocks[k] == a else 1
        assert np.mean(m.labels[:, k] == TRUTH[:, block]) > 0.95
    assert m.labels.dtype == np.int64 and m.labels.shape == m.doc_topic.shape
    assert np.array_equal(m.labels, (m.doc_topic > 0.5).astype(np.int64))
    assert m.doc_topic.min() >= 1e-6 and m.doc_topic.max() <= 0.999999
    assert np.array_equal(m.topic_word, m.alpha * m.mis)
    assert m.top_words(3, topic=0) == [vocab[i] for i in np.argsort(-m.topic_word[0], kind="stable")[:3]]
    assert len(m.coherence(5)) == 2


def test_anchors_pin_alpha_and_the_topic_order():
    m = CorEx(4, anchor_words={"bees": ["b0", "b1"], "ays": ["a*"]}, seed_match="glob", anchor_strength=3.0)
    m.fit(DOCS, iters=40)
    vocab = m.vocabulary
    anchored = {0: ["b0", "b1"], 1: [f"a{i}" for i in range(6)]}
    for k, words in anchored.items():
        for w in words:
            col = m.alpha[:, vocab.index(w)]
            assert col[k] == 3.0 and np.all(np.delete(col, k) == 0.0)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2", "topic_3"]
    assert repr(m) == "CorEx(num_topics=4, anchors=2, fitted=true)"
    # Exact matching is case-sensitive unless asked otherwise.
    with pytest.raises(ValueError, match='^anchor group "x" matched no vocabulary words$'):
        CorEx(2, anchor_words={"x": ["A0"]}).fit(DOCS, iters=2)
    m = CorEx(2, anchor_words={"x": ["A0"]}, case_insensitive=True).fit(DOCS, iters=2)
    assert m.alpha[0, m.vocabulary.index("a0")] == 1.0


def test_single_topic():
    m = CorEx(1).fit(DOCS, iters=10)
    assert np.all(m.alpha == 1.0) and m.clusters == [0] * len(m.vocabulary)


# ---- transform and labels


def test_transform_of_training_corpus_is_doc_topic(tmp_path):
    m = CorEx(3).fit(DOCS, iters=30)
    assert m.transform(DOCS).tobytes() == m.doc_topic.tobytes()
    out = m.transform([[], ["unknown"], ["A0"], ["a0", "a0", "a1"], ["a1", "a0"]])
    assert out.shape == (5, 3)
    assert out[0].tobytes() == out[1].tobytes() == out[2].tobytes()  # case differences are dropped
    assert out[3].tobytes() == out[4].tobytes()
    assert m.transform([]).shape == (0, 0)
    # A Corpus with its own vocabulary order gives the same rows as its token lists.
    held = [["b1", "zz", "a0"], ["a0"], ["n1", "b2"]]
    corpus = corpus_file(tmp_path / "c.bin", ["zz", "n1", "b2", "b1", "a0"], held)
    assert m.transform(corpus).tobytes() == m.transform(held).tobytes()
    with pytest.raises(ValueError, match=r"^transform\(\) expects a Corpus or a list of token lists$"):
        m.transform(5)


def test_not_fitted():
    m = CorEx(2)
    for name in ("topic_word", "doc_topic", "mis", "alpha", "labels", "clusters", "topic_tc", "total_correlation",
                 "tc_history", "fit_history", "converged", "early_stopped", "iters_run", "topic_names", "vocabulary",
                 "doc_names"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    for call in (lambda: m.top_words(), lambda: m.coherence(), lambda: m.save("x"), lambda: m.transform(DOCS)):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    m.topic_names = ["p", "q"]
    m.fit(DOCS, iters=2)
    assert m.topic_names == ["topic_0", "topic_1"]
    with pytest.raises(ValueError, match=r"^topic_names must have length 2 \(got 3\)$"):
        m.topic_names = ["a", "b", "c"]


# ---- the pool changes nothing


def test_same_bits_for_every_worker_count():
    docs, _ = planted(docs=400, seed=5)
    results = set()
    for workers in (None, 0, 1, 4, 8):
        m = CorEx(3).fit(docs, iters=25, num_threads=workers)
        results.add((m.doc_topic.tobytes(), m.alpha.tobytes(), m.mis.tobytes(), tuple(m.tc_history)))
    assert len(results) == 1


def test_same_bits_on_pinned_processes(outputs_on_1_and_4_cpus):
    script = (
        "import _morvel, hashlib, sys\n"
        "sys.path.insert(0, 'tests/python')\n"
        "from test_corex import planted\n"
        "docs, _ = planted(docs=300, seed=2)\n"
        "m = _morvel.CorEx(3).fit(docs, iters=20)\n"
        "print(hashlib.sha256(m.doc_topic.tobytes() + m.alpha.tobytes() + m.transform(docs).tobytes()).hexdigest())\n"
    )
    assert len(outputs_on_1_and_4_cpus(script)) == 1


# ---- save files


def record_fields(data):
    """Byte offsets of fields 1 to 30 of the record, then its end."""
    r = Walk(data)
    present = r.optional

    def nested_strings():
        for _ in range(r.count()):
            r.strings()

    def small_rows():
        for _ in range(r.count()):
            r.take(r.count())

    def floats():
        r.take(8 * r.count())

    return r.fields([
        lambda: r.take(8), r.strings, nested_strings, lambda: r.take(8), lambda: r.take(r.count()), lambda: r.take(8),
        lambda: r.take(r.count()), lambda: r.take(1), lambda: r.take(8), lambda: r.take(1), r.strings,
        lambda: present(r.corpus), lambda: present(lambda: r.take(8)), lambda: present(lambda: r.take(8)),
        lambda: present(r.rows), lambda: present(r.rows), lambda: present(r.rows), lambda: present(r.rows),
        lambda: present(small_rows), lambda: present(floats), lambda: present(small_rows), lambda: present(floats),
        lambda: present(lambda: r.take(8)), lambda: present(floats), lambda: present(lambda: r.take(1)),
        lambda: present(lambda: r.take(8)), lambda: present(floats), lambda: present(lambda: [r.rows() for _ in range(4)]),
        lambda: present(floats), lambda: present(floats)])


def fitted_file(tmp_path):
    m = CorEx(3, anchor_words={"a": ["a0"], "b": ["b0", "b1"]}, seed=4).fit(DOCS, iters=15)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    return m, path


def test_save_load_round_trip(tmp_path):
    m, path = fitted_file(tmp_path)
    m.topic_names = ["x", "y", "z"]
    m.save(str(path))
    assert path.read_bytes()[:8] == b"MORVEL\x01\x30"
    back = CorEx.load(str(path))
    assert repr(back) == repr(m) == "CorEx(num_topics=3, anchors=2, fitted=true)"
    for name in ("settings", "topic_names", "vocabulary", "doc_names", "clusters", "topic_tc", "tc_history",
                 "fit_history", "converged", "iters_run"):
        assert getattr(back, name) == getattr(m, name), name
    assert repr(back.total_correlation) == repr(m.total_correlation)
    for name in ("topic_word", "doc_topic", "mis", "alpha", "labels"):
        a, b = getattr(back, name), getattr(m, name)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name
    assert back.transform(DOCS).tobytes() == m.doc_topic.tobytes()
    assert back.top_words(4, weights=True) == m.top_words(4, weights=True)
    # The anchors come back too: a refit gives the same model.
    again = back.fit(DOCS, iters=15)
    assert again.doc_topic.tobytes() == m.doc_topic.tobytes()


def replace(data, f, i, value):
    """The file with field i (1-based) replaced by `value`."""
    return data[:f[i - 1]] + value + data[f[i]:]


def rows_u8(rows, fmt):
    return b"\x01" + u64(len(rows)) + b"".join(u64(len(r)) + struct.pack(f"<{len(r)}{fmt}", *r) for r in rows)


def test_damaged_foreign_and_crafted_files(tmp_path):
    m, path = fitted_file(tmp_path)
    data = path.read_bytes()
    f = record_fields(data)
    D, V = len(m.doc_names), len(m.vocabulary)
    cases = [data[:cut] for cut in (9, f[12] + 3, f[20] + 5, len(data) - 1)]
    labels = m.labels.tolist()
    labels[1][2] = 2
    clusters = list(m.clusters)
    clusters[0] = 3
    signs = [[1] * V for _ in range(3)]
    signs[2][0] = 5
    crafted = [
        (replace(data, f, 1, u64(1)), "2 anchor groups for 1 topics"),
        (replace(data, f, 2, u64(1) + string("a")), "anchor word groups has 2 entries, expected 1"),
        (replace(data, f, 12, b"\x00"), "corpus is missing"),
        (replace(data, f, 13, b"\x01" + u64(V + 1)), f"vocab_size is {V + 1} but the corpus has {V} words"),
        (replace(data, f, 15, b"\x00"), "topic_word is missing"),
        (replace(data, f, 16, b"\x01" + u64(1) + u64(3) + f64(0.5) * 3), f"doc_topic has 1 entries, expected {D}"),
        (replace(data, f, 19, rows_u8(labels, "B")), "labels holds 2 at row 1, column 2, expected 0 to 1"),
        (replace(data, f, 20, b"\x01" + u64(V) + struct.pack(f"<{V}Q", *clusters)),
         "clusters holds 3 at position 0, expected values below 3"),
        (replace(data, f, 21, rows_u8(signs, "b")), "signs holds 5 at row 2, column 0, expected -1 to 1"),
        (replace(data, f, 22, b"\x01" + u64(2) + f64(0.0) * 2), "topic_tc has 2 entries, expected 3"),
        (replace(data, f, 28, b"\x01" + b"".join(
            u64(V) + b"".join(u64(2) + f64(0.0) * 2 for _ in range(V)) for _ in range(4))), "theta row 0 has 2"),
        (replace(data, f, 30, b"\x01" + u64(1) + f64(0.0)), f"log_odds_x0 has 1 entries, expected {V}"),
    ]
    for bad in cases:
        (tmp_path / "bad").write_bytes(bad)
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            CorEx.load(str(tmp_path / "bad"))
    for bad, problem in crafted:
        (tmp_path / "bad").write_bytes(bad)
        with pytest.raises(ValueError) as e:
            CorEx.load(str(tmp_path / "bad"))
        assert str(e.value).startswith("not a valid morvel model file: " + problem), (problem, str(e.value))
    other = tmp_path / "nmf.morvel"
    _morvel.NMF(2).fit(DOCS, iters=2).save(str(other))
    with pytest.raises(ValueError, match="^file was saved by model NMF but you are trying to load it as CorEx$"):
        CorEx.load(str(other))
    # An unfitted record loads unfitted, keeping its settings and names.
    (tmp_path / "unfitted").write_bytes(replace(data, f, 10, b"\x00"))
    back = CorEx.load(str(tmp_path / "unfitted"))
    assert repr(back) == "CorEx(num_topics=3, anchors=2, fitted=false)" and back.settings == m.settings
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.doc_topic


@pytest.mark.parametrize("field, value, problem", [
    (4, f64(0.0), "anchor_strength must be finite and > 0"),
    (5, string("counts"), "count must be 'binarize' (got \"counts\")"),
    (6, f64(-1.0), "convergence_tol must be finite and >= 0 (got -1)"),
    (7, string("fuzzy"), 'seed_match must be "fixed", "glob", or "regex", got "fuzzy"'),
])
def test_load_refuses_settings_the_constructor_refuses(tmp_path, field, value, problem):
    m, path = fitted_file(tmp_path)
    data = path.read_bytes()
    path.write_bytes(replace(data, record_fields(data), field, value))
    with pytest.raises(ValueError) as e:
        CorEx.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {problem}"
