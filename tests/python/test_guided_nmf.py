"""GuidedNMF: construction checks in their order, fit checks, seed guidance on planted topics, the
collapse warning, results that do not depend on the pool, and save files."""

import struct
import warnings

import numpy as np
import pytest

import _morvel
from records import Walk, u64
from synth import corpus_file, disjoint_corpus

GuidedNMF = _morvel.GuidedNMF

DOCS = disjoint_corpus(num_topics=5, per=6, docs=80, length=25, seed=4, mix=0.9)
SEEDS = {"alpha": ["w0_0", "w0_1"], "beta": ["w1_0"], "gamma": ["w2_0", "w2_1", "nowhere"]}
SMALL = [["a", "b", "a", "c"], ["b", "c", "d"], ["d", "e", "a", "e"], ["e", "f", "b"]]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"


def ones(r, c):
    return np.ones((r, c))


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, err, message",
    [
        ((0, {"g": ["a"]}), {"convergence_tol": -1}, ValueError, "num_topics must be >= 1, got 0"),
        ((2, {}), {"convergence_tol": -1.0}, ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
        ((2, {}), {"convergence_tol": float("nan")}, ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
        ((2, {}), {"seed_match": "bad"}, ValueError, "provide at least one seeded/keyword topic"),
        ((2, {1: ["a"]}), {}, ValueError, "seed/keyword dict keys must be strings (topic names)"),
        ((2, {"g": "ab"}), {}, ValueError, "seed/keyword dict values must be lists of strings"),
        ((3, {f"g{i}": ["a"] for i in range(4)}), {"seed_match": "bad"}, ValueError,
         "num_topics (3) must be >= the number of seed groups (4); GuidedNMF cannot guide more groups than there are "
         "topics"),
        ((2, {"g": ["a"]}), {"seed_match": "Glob", "init": "bad"}, ValueError,
         'seed_match must be "fixed", "glob", or "regex", got "Glob"'),
        ((2, {"g": ["a"]}), {"init": "NNDSVDA", "guidance": -1}, ValueError,
         "init must be 'random', 'nndsvd', or 'none' (got \"NNDSVDA\")"),
        ((2, {"g": ["a"]}), {"guidance": float("inf"), "seed_weight": 0}, ValueError,
         "guidance (lam) must be finite and >= 0"),
        ((2, {"g": ["a"]}), {"guidance": 1.0, "lam": -2.0}, ValueError, "guidance (lam) must be finite and >= 0"),
        ((2, {"g": ["a"]}), {"seed_weight": 0.0, "init": "none"}, ValueError, "seed_weight must be finite and > 0"),
        ((2, {"g": ["a"]}), {"init": "None", "init_a": ones(2, 2), "weighting": "bad"}, ValueError,
         "init='none' requires init_a, init_s, and init_b (all three factors)"),
        ((2, {"g": ["a"]}), {"init": "none", "init_a": ones(2, 2), "init_s": -ones(2, 3), "init_b": ones(1, 2)},
         ValueError, 'init="none:init_s" entries must be finite and nonnegative'),
        ((2, {"g": ["a"]}), {"init": "none", "init_a": ones(2, 2), "init_s": ones(2, 3),
                             "init_b": np.full((1, 2), np.nan)},
         ValueError, 'init="none:init_b" entries must be finite and nonnegative'),
        ((2, {"g": ["a"]}), {"weighting": "TF"}, ValueError, "weighting must be 'count' or 'tfidf' (got \"tf\")"),
        ((2, ["a"]), {}, TypeError, "argument 'seed_words'"),
        ((2, {"g": ["a"]}), {"init_a": ones(2, 2).astype(np.float32)}, TypeError, "argument 'init_a'"),
        ((2, {"g": ["a"]}), {"init_b": [[1.0, 0.0]]}, TypeError, "argument 'init_b'"),
        ((2, {"g": ["a"]}), {"seed": -1}, OverflowError, None),
    ],
)
def test_constructor_checks_in_order(args, kwargs, err, message):
    with pytest.raises(err) as e:
        GuidedNMF(*args, **kwargs)
    if message is not None:
        assert str(e.value) == message if err is ValueError else message in str(e.value)


def test_settings_aliases_and_repr():
    m = GuidedNMF(4, {"a": ["x"], "b": ["y"]}, guidance=5.0, lam=2.0, init="NNDSVD", weighting="TF-IDF",
                  seed_match="glob", case_insensitive=True, seed=9)
    assert m.settings == {"num_topics": 4, "guidance": 2.0, "seed_weight": 1.0, "init": "nndsvd",
                          "weighting": "tfidf", "convergence_tol": 0.0, "seed_match": "glob",
                          "case_insensitive": True, "seed": 9}
    assert m.guidance == 2.0 and m.seed == 9 and m.num_topics == 4 and m.seed_group_names == ["a", "b"]
    assert repr(GuidedNMF(3, {"a": ["x"]})) == "GuidedNMF(num_topics=3, seed_groups=1, guidance=3, fitted=false)"
    assert repr(m) == "GuidedNMF(num_topics=4, seed_groups=2, guidance=2, fitted=false)"
    assert GuidedNMF(4, {f"g{i}": ["a"] for i in range(4)}).num_topics == 4
    assert GuidedNMF(2, {"g": ["a"]}, weighting="Count").settings["weighting"] == "count"
    # Factors given with another init are kept but neither checked nor used.
    GuidedNMF(2, {"g": ["a"]}, init_a=-ones(1, 1))
    for name in ("factor_a", "factor_s", "factor_b", "topic_word", "doc_topic", "seed_topic_indices",
                 "seed_topic_map", "error_history", "fit_history", "reconstruction_error", "converged",
                 "iters_run", "vocabulary", "doc_names", "topic_names"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)


# ---- fit checks


def test_fit_checks(tmp_path):
    with pytest.raises(ValueError, match=r"^fit\(\) expects a Corpus or a list of token lists$"):
        GuidedNMF(2, {"g": ["a"]}).fit("not documents")
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        GuidedNMF(2, {"g": ["a"]}).fit(corpus_file(tmp_path / "c.bin", ["a", "b"], []))
    with pytest.raises(ValueError) as e:
        GuidedNMF(3, {"g": ["a"], 'q"x': ["zz", "yy"]}).fit(SMALL)
    assert str(e.value) == ('seed group "q\\"x" matched no vocabulary words; adjust the seed words, seed_match, or '
                            "case_insensitive")
    with pytest.raises(ValueError, match="^invalid seed pattern"):
        GuidedNMF(2, {"g": ["(a"]}, seed_match="regex").fit(SMALL)
    # One word in the vocabulary is enough; patterns and case folding reach more.
    assert GuidedNMF(2, {"g": ["a", "zz"]}).fit(SMALL, iters=3).iters_run == 3
    assert GuidedNMF(2, {"g": ["?"]}, seed_match="glob").fit(SMALL, iters=3).iters_run == 3
    assert GuidedNMF(2, {"g": ["A"]}, case_insensitive=True).fit(SMALL, iters=3).iters_run == 3
    msg = 'init="nndsvd" requires num_topics <= min(num_documents, num_words) = 4 (got 5). Use init="random".'
    with pytest.raises(ValueError) as e:
        GuidedNMF(5, {"g": ["a"]}, init="nndsvd").fit(SMALL)
    assert str(e.value) == msg
    assert GuidedNMF(4, {"g": ["a"]}, init="nndsvd").fit(SMALL, iters=2).factor_b.tolist() == GuidedNMF(
        4, {"g": ["a"]}, init="nndsvd").fit(SMALL, iters=2).factor_b.tolist()
    # init "none": every factor's shape against this corpus (D=4, V=6, K=2, G=1).
    good = {"init_a": ones(4, 2), "init_s": ones(2, 6), "init_b": ones(1, 2)}
    for name, bad, shape in (("init_a", ones(3, 2), "(4, 2)"), ("init_s", ones(2, 5), "(2, 6)"),
                             ("init_b", ones(2, 2), "(1, 2)")):
        with pytest.raises(ValueError) as e:
            GuidedNMF(2, {"g": ["a"]}, init="none", **{**good, name: bad}).fit(SMALL)
        assert str(e.value) == f'init="{name}" must have shape {shape}'
    # Any strides.
    strided = {"init_a": np.ones((4, 4))[:, ::2], "init_s": np.asfortranarray(ones(2, 6)), "init_b": ones(1, 2)}
    assert GuidedNMF(2, {"g": ["a"]}, init="none", **strided).fit(SMALL, iters=2).iters_run == 2


@pytest.mark.filterwarnings("ignore:GuidedNMF. seed groups collapsed")
@pytest.mark.parametrize("make", [lambda: DOCS, lambda: _morvel.Corpus.from_documents(DOCS)])
def test_data_kinds_and_tolerance(make):
    m = GuidedNMF(5, SEEDS, convergence_tol=0.5).fit(make(), iters=30, convergence_tol=-1)
    assert (m.iters_run, m.converged, m.early_stopped) == (30, False, False)
    assert m.settings["convergence_tol"] == 0.5
    assert len(m.error_history) == 31
    stopped = GuidedNMF(5, SEEDS, convergence_tol=0.5).fit(make(), iters=30)
    t = stopped.iters_run
    assert stopped.converged and t < 30
    assert stopped.fit_history == [(i + 1, e) for i, e in enumerate(stopped.error_history)]
    assert len(stopped.fit_history) == t + 1 and stopped.fit_history[-1][0] == t + 1
    assert stopped.error_history == m.error_history[: t + 1]


def test_failed_fit_leaves_the_model():
    m = GuidedNMF(2, {"g": ["a"]}).fit(SMALL, iters=3)
    before = m.factor_s
    with pytest.raises(ValueError):
        m.fit([["x", "y"]])
    assert np.array_equal(m.factor_s, before) and m.vocabulary == ["a", "b", "c", "d", "e", "f"]


# ---- results


def test_planted_topics_follow_their_seeds():
    m = GuidedNMF(5, SEEDS, seed=2).fit(DOCS, iters=200)
    assert set(m.seed_topic_map) == {"alpha", "beta", "gamma"}
    assert m.seed_topic_indices == [m.seed_topic_map[g] for g in ("alpha", "beta", "gamma")]
    assert len(set(m.seed_topic_indices)) == 3
    for g, planted in (("alpha", "w0_"), ("beta", "w1_"), ("gamma", "w2_")):
        words = m.top_words(6, topic=m.seed_topic_map[g])
        assert all(w.startswith(planted) for w in words), (g, words)
    assert m.topic_word.shape == (5, len(m.vocabulary)) and np.allclose(m.topic_word.sum(axis=1), 1.0)
    assert m.doc_topic.shape == (len(DOCS), 5) and np.allclose(m.doc_topic.sum(axis=1), 1.0)
    assert m.factor_a.shape == (len(DOCS), 5) and m.factor_s.shape == (5, len(m.vocabulary))
    assert m.factor_b.shape == (3, 5)
    residual = np.linalg.norm(_dense_tfidf(m.vocabulary) - m.factor_a @ m.factor_s)
    assert np.isclose(m.reconstruction_error, residual, rtol=1e-9)
    assert m.topic_names == [f"topic_{k}" for k in range(5)]
    assert m.coherence(5).shape == (5,)
    assert repr(m) == "GuidedNMF(num_topics=5, seed_groups=3, guidance=3, fitted=true)"


def _dense_tfidf(vocab):
    ids = {w: i for i, w in enumerate(vocab)}
    counts = np.zeros((len(DOCS), len(vocab)))
    for d, doc in enumerate(DOCS):
        for w in doc:
            counts[d, ids[w]] += 1
    X = counts * (np.log((len(DOCS) + 1) / ((counts > 0).sum(axis=0) + 1)) + 1)
    return X / np.linalg.norm(X, axis=1, keepdims=True)


def test_init_none_is_the_same_fit_for_any_seed():
    rng = np.random.default_rng(0)
    V = len(GuidedNMF(5, SEEDS).fit(DOCS, iters=0).vocabulary)
    factors = {"init_a": rng.random((len(DOCS), 5)), "init_s": rng.random((5, V)), "init_b": rng.random((3, 5))}
    fits = [GuidedNMF(5, SEEDS, init="none", seed=s, **factors).fit(DOCS, iters=20) for s in (1, 2)]
    assert fits[0].factor_s.tobytes() == fits[1].factor_s.tobytes()
    assert fits[0].factor_b.tobytes() == fits[1].factor_b.tobytes()
    random = [GuidedNMF(5, SEEDS, seed=s).fit(DOCS, iters=20).factor_s for s in (1, 2)]
    assert not np.array_equal(*random)


def test_topic_names_are_replaced_at_a_fit():
    m = GuidedNMF(2, {"g": ["a"]})
    m.topic_names = ["x", "y"]
    m.fit(SMALL, iters=2)
    assert m.topic_names == ["topic_0", "topic_1"]
    with pytest.raises(ValueError, match=r"^topic_names must have length 2 \(got 1\)$"):
        m.topic_names = ["x"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=2)


# ---- the collapse warning


def collapse_fit(peaks, K=12):
    """A fit that keeps its start (iters=0) with B peaked at the given topics, so each group's
    topic is known; S has equal row sums."""
    seeds = {name: ["a"] for name in peaks}
    B = np.full((len(peaks), K), 0.1)
    for g, k in enumerate(peaks.values()):
        B[g, k] = 1.0
    return GuidedNMF(K, seeds, init="none", init_a=ones(4, K), init_s=ones(K, 6), init_b=B)


def test_collapse_warning_text():
    m = collapse_fit({"z": 10, "b": 2, "y": 10, "a": 2, "c": 5})
    with pytest.warns(UserWarning) as record:
        m.fit(SMALL, iters=0)
    assert len(record) == 1
    assert str(record[0].message) == (
        "GuidedNMF: seed groups collapsed onto a shared topic (topic 10: z, y; topic 2: b, a). Their document "
        "prevalence is indistinguishable \u2014 do not report one group's doc_topic share as another's (see "
        "seed_topic_map). Try a larger num_topics, a higher guidance, or more distinctive seed words.")
    assert m.seed_topic_map == {"z": 10, "b": 2, "y": 10, "a": 2, "c": 5}


def test_no_warning_when_topics_differ_and_errors_are_swallowed():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert collapse_fit({"a": 1, "b": 2}).fit(SMALL, iters=0).seed_topic_indices == [1, 2]
        # A warning turned into an error does not fail the fit.
        m = collapse_fit({"a": 3, "b": 3}).fit(SMALL, iters=0)
    assert m.seed_topic_indices == [3, 3]


# ---- the pool changes nothing


@pytest.mark.parametrize("init", ["random", "nndsvd"])
def test_same_bits_for_every_worker_count(init):
    results = set()
    for workers in (None, 0, 1, 4, 8):
        m = GuidedNMF(5, SEEDS, init=init).fit(DOCS, iters=25, num_threads=workers)
        results.add((m.factor_a.tobytes(), m.factor_s.tobytes(), m.factor_b.tobytes(), repr(m.error_history)))
    assert len(results) == 1


def test_same_bits_on_pinned_processes(outputs_on_1_and_4_cpus):
    script = (
        "import _morvel, hashlib, sys\n"
        "sys.path.insert(0, 'tests/python')\n"
        "from test_guided_nmf import DOCS, SEEDS\n"
        "m = _morvel.GuidedNMF(5, SEEDS).fit(DOCS, iters=20)\n"
        "print(hashlib.sha256(m.factor_a.tobytes() + m.factor_s.tobytes() + m.factor_b.tobytes()).hexdigest())\n"
    )
    assert len(outputs_on_1_and_4_cpus(script)) == 1


# ---- save files


def saved(tmp_path, m):
    path = tmp_path / "m.morvel"
    m.save(str(path))
    return path


def test_save_load_round_trip(tmp_path):
    m = GuidedNMF(5, SEEDS, guidance=1.5, seed_weight=2.0, convergence_tol=1e-3, seed=4).fit(DOCS, iters=40)
    m.topic_names = list("abcde")
    back = GuidedNMF.load(str(saved(tmp_path, m)))
    assert repr(back) == repr(m) and back.settings == m.settings and back.seed_group_names == m.seed_group_names
    for name in ("topic_word", "doc_topic", "factor_a", "factor_s", "factor_b"):
        assert getattr(back, name).tobytes() == getattr(m, name).tobytes(), name
    for name in ("seed_topic_indices", "seed_topic_map", "error_history", "fit_history", "converged", "iters_run",
                 "vocabulary", "doc_names", "topic_names", "guidance"):
        assert getattr(back, name) == getattr(m, name), name
    assert repr(back.reconstruction_error) == repr(m.reconstruction_error)
    assert back.top_words(3) == m.top_words(3)
    # Refitting a loaded model with random init works; with init "none" its factors are gone.
    assert back.fit(DOCS, iters=2).iters_run == 2
    n = collapse_fit({"a": 1, "b": 2}).fit(SMALL, iters=0)
    loaded = GuidedNMF.load(str(saved(tmp_path, n)))
    with pytest.raises(ValueError) as e:
        loaded.fit(SMALL)
    assert str(e.value) == (
        "init='none' requires init_a, init_s, init_b, but none are set (e.g. this model was loaded from disk); "
        "re-supply them to re-fit, or construct a fresh GuidedNMF with the init factors")
    assert loaded.factor_b.tobytes() == n.factor_b.tobytes()


def test_save_needs_a_fit_and_other_files_are_refused(tmp_path):
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        GuidedNMF(2, {"g": ["a"]}).save(str(tmp_path / "x"))
    nmf = tmp_path / "nmf.morvel"
    _morvel.NMF(2).fit(SMALL).save(str(nmf))
    with pytest.raises(ValueError, match="^file was saved by model NMF but you are trying to load it as GuidedNMF$"):
        GuidedNMF.load(str(nmf))
    data = saved(tmp_path, GuidedNMF(2, {"g": ["a"]}).fit(SMALL, iters=3)).read_bytes()
    for cut in (5, 20, len(data) // 2, len(data) - 1):
        (tmp_path / "cut").write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a (valid )?morvel model file"):
            GuidedNMF.load(str(tmp_path / "cut"))


def field_offsets(data):
    w = Walk(data)
    rows = lambda: w.optional(w.rows)  # noqa: E731
    return w.fields([
        lambda: w.take(8), w.strings, lambda: [w.strings() for _ in range(w.count())], lambda: w.take(8),
        lambda: w.take(8), lambda: w.take(w.count()), lambda: w.take(1), lambda: w.take(8),
        lambda: w.take(w.count()), lambda: w.take(1), lambda: w.take(8), lambda: w.take(1), w.strings,
        lambda: w.optional(w.corpus), lambda: w.optional(lambda: w.take(8)), lambda: w.optional(lambda: w.take(8)),
        rows, rows, rows, rows, rows, lambda: w.optional(lambda: w.take(8 * w.count())),
        lambda: w.optional(lambda: w.take(8)), lambda: w.optional(lambda: w.take(8 * w.count())),
        lambda: w.optional(lambda: w.take(1)), lambda: w.optional(lambda: w.take(8)),
    ])


def rows_bytes(m):
    return b"\x01" + u64(len(m)) + b"".join(u64(len(r)) + struct.pack(f"<{len(r)}d", *r) for r in m)


@pytest.mark.parametrize(
    "field, value, problem",
    [
        (0, u64(0), "2 seed groups but only 0 topics"),
        (0, u64(1), "2 seed groups but only 1 topics"),
        (1, u64(1) + u64(1) + b"g", "seed_groups has 2 entries, expected 1"),
        (5, u64(4) + b"nope", 'unknown init "nope"'),
        (11, b"\x01", None),  # fitted as it is
        (13, b"\x00", "corpus is missing"),
        (14, b"\x01" + u64(7), "vocab_size is 7 but the corpus has 6 words"),
        (15, b"\x01" + u64(3), "the model has 3 seed groups but the settings 2"),
        (16, rows_bytes([[0.5] * 6]), "topic_word has 1 entries, expected 3"),
        (17, rows_bytes([[1.0, 0, 0]] * 3), "doc_topic has 3 entries, expected 4"),
        (20, rows_bytes([[1.0, 0.0]] * 2), "factor_b row 0 has 2 values, expected 3"),
        (21, b"\x01" + u64(2) + u64(0) + u64(3), "seed_topic_indices holds 3 at position 1, expected values below 3"),
        (21, b"\x01" + u64(1) + u64(0), "seed_topic_indices has 1 entries, expected 2"),
    ],
)
def test_crafted_files(tmp_path, field, value, problem):
    m = GuidedNMF(3, {"g": ["a"], "h": ["b"]}).fit(SMALL, iters=2)
    data = saved(tmp_path, m).read_bytes()
    offs = field_offsets(data)
    path = tmp_path / "crafted"
    path.write_bytes(data[:offs[field]] + value + data[offs[field + 1]:])
    if problem is None:
        assert GuidedNMF.load(str(path)).factor_s.tobytes() == m.factor_s.tobytes()
        return
    with pytest.raises(ValueError) as e:
        GuidedNMF.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {problem}"


def test_absent_model_fields_take_their_defaults(tmp_path):
    m = GuidedNMF(3, {"g": ["a"], "h": ["b"]}).fit(SMALL, iters=2)
    data = saved(tmp_path, m).read_bytes()
    offs = field_offsets(data)
    path = tmp_path / "sparse"
    # The group count, loss, history and flags absent: their defaults, and the file saves back.
    path.write_bytes(data[:offs[15]] + b"\x00" + data[offs[16]:offs[22]] + b"\x00" * 4)
    back = GuidedNMF.load(str(path))
    assert back.factor_s.tobytes() == m.factor_s.tobytes() and back.seed_topic_map == m.seed_topic_map
    assert back.error_history == [] and (back.reconstruction_error, back.converged, back.iters_run) == (0.0, False, 0)
    assert GuidedNMF.load(str(saved(tmp_path, back))).seed_topic_map == m.seed_topic_map
    unfitted = tmp_path / "unfitted"
    unfitted.write_bytes(data[:offs[11]] + b"\x00" + data[offs[12]:])
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        GuidedNMF.load(str(unfitted)).factor_a


@pytest.mark.parametrize("field, name", [
    (14, "vocab_size"), (16, "topic_word"), (17, "doc_topic"), (18, "factor_a"), (19, "factor_s"), (20, "factor_b"),
    (21, "seed_topic_indices"),
])
def test_fitted_file_without_a_table_is_refused(tmp_path, field, name):
    # Its empty default would be saved back and refused by this loader.
    data = saved(tmp_path, GuidedNMF(3, {"g": ["a"], "h": ["b"]}).fit(SMALL, iters=2)).read_bytes()
    offs = field_offsets(data)
    path = tmp_path / "sparse"
    path.write_bytes(data[:offs[field]] + b"\x00" + data[offs[field + 1]:])
    with pytest.raises(ValueError) as e:
        GuidedNMF.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {name} is missing"


def test_loaded_init_none_without_its_factors(tmp_path):
    # The factors are never saved: the file loads, and settings it reports rebuild everything else.
    m = GuidedNMF(2, {"g": ["a"]}, init="none", init_a=np.ones((4, 2)), init_s=np.ones((2, 6)),
                  init_b=np.ones((1, 2))).fit(SMALL, iters=1)
    back = GuidedNMF.load(str(saved(tmp_path, m)))
    assert back.settings == m.settings and back.factor_s.tobytes() == m.factor_s.tobytes()
    with pytest.raises(ValueError, match="^init='none' requires init_a, init_s, init_b, but none are set"):
        back.fit(SMALL, iters=1)


@pytest.mark.parametrize("field, value, problem", [
    (3, struct.pack("<d", -1.0), "guidance (lam) must be finite and >= 0"),
    (4, struct.pack("<d", 0.0), "seed_weight must be finite and > 0"),
    (7, struct.pack("<d", float("nan")), "convergence_tol must be finite and >= 0 (got NaN)"),
])
def test_load_refuses_settings_the_constructor_refuses(tmp_path, field, value, problem):
    data = saved(tmp_path, GuidedNMF(3, {"g": ["a"], "h": ["b"]}).fit(SMALL, iters=2)).read_bytes()
    offs = field_offsets(data)
    path = tmp_path / "patched"
    path.write_bytes(data[:offs[field]] + value + data[offs[field + 1]:])
    with pytest.raises(ValueError) as e:
        GuidedNMF.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {problem}"
