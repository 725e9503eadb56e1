import inspect
import math
import struct

import numpy as np
import pytest

from _morvel import CombinedTM, ZeroShotTM
from ctrl_c import ctrl_c_during
from procs import load_in_child
import saved_fields as sf
from synth import planted_proportions

DOCS, THETA = planted_proportions(num_topics=3, per=5, docs=40, length=20, seed=1)
EMB = np.hstack([THETA, np.ones((len(DOCS), 1))])
SMALL = dict(hidden_size=8, batch_size=8, seed=5)
HINT = (" (this equals the vocabulary size -- did you pass WORD embeddings? CombinedTM and ZeroShotTM take "
        "document/sentence embeddings, one row per document, not the word embeddings ETM/EmbeddingLDA use)")


# The two classes share everything but what the encoder reads.
CLASSES = [CombinedTM, ZeroShotTM]
TAGS = {CombinedTM: 24, ZeroShotTM: 25}
CODES = {CombinedTM: 3, ZeroShotTM: 2}


@pytest.fixture(params=CLASSES, ids=lambda c: c.__name__)
def cls(request):
    return request.param


def fitted(cls, iters=5, docs=DOCS, emb=EMB, **kw):
    return cls(3, **{**SMALL, **kw}).fit(docs, emb, iters=iters)


# ---- construction


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(num_topics=0, alpha="x"), ValueError, "num_topics must be >= 1, got 0"),
    (dict(num_topics=-3), ValueError, "num_topics must be >= 1, got -3"),
    (dict(num_topics=1, alpha="x"), TypeError, "argument 'alpha'"),
    (dict(seed=-1), OverflowError, ""),
    (dict(num_topics=1, alpha=0.0), ValueError, "need at least 2 topics"),
    (dict(alpha=float("nan"), convergence_tol=-1.0), ValueError, "alpha must be > 0"),
    (dict(convergence_tol=-0.5, dropout=1.0), ValueError, "convergence_tol must be finite and >= 0 (got -0.5)"),
    (dict(dropout=1.0, lr=-1.0), ValueError, "dropout must be in [0, 1)"),
    (dict(lr=-1.0, hidden_size=0), ValueError, "lr must be finite and > 0 (got -1)"),
    (dict(lr=float("inf")), ValueError, "lr must be finite and > 0 (got inf)"),
    (dict(hidden_size=0, batch_size=0), ValueError, "hidden_size must be >= 1"),
    (dict(batch_size=0, prior="x"), ValueError, "batch_size must be >= 1"),
    (dict(prior="Laplace"), ValueError, 'prior must be "laplace", "dirichlet", or "stick_breaking", got "Laplace"'),
    (dict(contrastive=True, contrastive_weight=-1.0), ValueError, "contrastive_weight must be >= 0 and finite"),
    (dict(contrastive=True, contrastive_temp=0.0), ValueError, "contrastive_temp must be > 0 and finite"),
])
def test_constructor_checks_in_order(cls, kwargs, exc, message):
    kwargs = {"num_topics": 2, **kwargs}
    with pytest.raises(exc) as e:
        cls(**kwargs)
    assert message in str(e.value)


def test_constructor_edges_settings_and_signature(cls):
    m = cls(5, convergence_tol=-0.0, dropout=0.0, contrastive_weight=-1.0, contrastive_temp=0.0)
    assert repr(m) == f"{cls.__name__}(num_topics=5, fitted=false)"
    assert m.prior == "laplace" and m.contrastive is False and m.num_topics == 5 and m.seed == 13
    assert list(m.settings) == ["num_topics", "alpha", "hidden_size", "dropout", "batch_size", "lr",
                                "convergence_tol", "seed", "prior", "contrastive", "contrastive_weight",
                                "contrastive_temp"]
    assert m.settings["contrastive_weight"] == -1.0 and m.settings["contrastive_temp"] == 0.0
    assert str(inspect.signature(cls)) == (
        "(num_topics, *, alpha=1.0, hidden_size=100, dropout=0.2, batch_size=200, lr=0.002, convergence_tol=0.0, "
        "seed=13, prior=Ellipsis, contrastive=False, contrastive_weight=0.5, contrastive_temp=0.5)")
    assert str(inspect.signature(cls.fit)) == "(data, doc_embeddings, *, iters=None, convergence_tol=None)"
    assert str(inspect.signature(cls.transform)) == "(data, doc_embeddings)"
    assert str(inspect.signature(cls.fit_transform)) == "(data, doc_embeddings, *, iters=None)"


# ---- fitting


def test_fit_results_and_getters(cls):
    m = fitted(cls, iters=3)
    assert repr(m) == f"{cls.__name__}(num_topics=3, fitted=true)"
    tw, dt = m.topic_word, m.doc_topic
    assert tw.shape == (3, len(m.vocabulary)) and dt.shape == (len(DOCS), 3)
    assert np.allclose(tw.sum(1), 1) and np.allclose(dt.sum(1), 1)
    assert len(m.bound_history) == 3 and m.epochs_run == 3 and m.bound == m.bound_history[-1]
    assert all(math.isfinite(b) for b in m.bound_history)
    assert m.fit_history == [(i + 1, b) for i, b in enumerate(m.bound_history)]
    assert m.converged is False and m.early_stopped is False
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert len(m.top_words(3)) == 3 and m.coherence(5).shape == (3,)
    assert m.settings == cls(3, **SMALL).settings


def one_doc(m):
    return m.fit([["a", "b", "c"]], [[0.5]], iters=6)


def three_docs(m):
    return m.fit([["a", "b"], ["b", "c"], ["c", "a"]], [[1.0], [2.0], [3.0]], iters=4)


def no_epochs(m):
    return m.fit(DOCS, EMB, iters=0)


@pytest.mark.parametrize("case, ctor, check", [
    # One document trains nothing: every epoch is NaN, so even a tolerance never stops it.
    ("one document", dict(convergence_tol=0.1, batch_size=4),
     lambda m: m.epochs_run == 6 and not m.converged and all(math.isnan(b) for b in m.bound_history)),
    ("no epochs", {}, lambda m: math.isnan(m.bound) and m.bound_history == [] and m.epochs_run == 0
     and m.converged is False and np.allclose(m.doc_topic.sum(1), 1)),
    # batch 1 trains in pairs; three documents in batches of 2 train one pair per epoch.
    ("batch 1", dict(batch_size=1), lambda m: all(math.isfinite(b) for b in m.bound_history)),
    ("three documents, batch 2", dict(batch_size=2), lambda m: all(math.isfinite(b) for b in m.bound_history)),
])
def test_fit_edges(cls, case, ctor, check):
    fit = {"one document": one_doc, "no epochs": no_epochs, "batch 1": three_docs,
           "three documents, batch 2": three_docs}[case]
    m = fit(cls(2 if case != "no epochs" else 3, **{**SMALL, **ctor}))
    assert check(m), case


def test_diverged_fit_is_refused_and_keeps_the_model(cls):
    m = fitted(cls, iters=0, lr=1e300)
    before = m.topic_word.copy()
    with pytest.raises(ValueError) as e:
        m.fit(DOCS, EMB, iters=3)
    assert str(e.value) == f"{cls.__name__} fit diverged: a network weight is not finite (lr too large?)"
    assert np.array_equal(m.topic_word, before) and m.epochs_run == 0


def test_ctrl_c_stops_the_fit_and_keeps_the_model(cls):
    m = fitted(cls, iters=1)
    before = m.topic_word.copy()
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
        m.fit(DOCS, EMB, iters=10**9)
    assert np.array_equal(m.topic_word, before) and m.epochs_run == 1


@pytest.mark.parametrize("hidden_size", [2**40, 2**63])
def test_impossible_hidden_size_is_a_memory_error(cls, hidden_size):
    with pytest.raises(MemoryError):
        cls(3, hidden_size=hidden_size).fit(DOCS, EMB, iters=1)


def test_batch_of_one_trains_like_a_batch_of_two(cls):
    a = three_docs(cls(2, **{**SMALL, "batch_size": 1}))
    b = three_docs(cls(2, **{**SMALL, "batch_size": 2}))
    assert a.bound_history == b.bound_history and np.array_equal(a.topic_word, b.topic_word)


@pytest.mark.parametrize("docs, emb, exc, message", [
    (5, EMB, ValueError, "fit() expects a Corpus or a list of token lists"),
    ([], EMB, ValueError, "corpus has no words after tokenization (all documents are empty)"),
    ([["a", "b"]], [[1.0]], ValueError, "vocabulary must have at least num_topics words"),
    (DOCS, EMB[:5], ValueError, "doc_embeddings has 5 rows but corpus has 40 documents"),
    (DOCS, np.ones((15, 4)), ValueError, "doc_embeddings has 15 rows but corpus has 40 documents" + HINT),
    (DOCS, np.where(np.arange(160).reshape(40, 4) == 15, np.nan, 1.0), ValueError,
     "doc_embeddings contains non-finite values (NaN or inf) at row 3, col 3"),
    (DOCS, np.ones((40, 0)), ValueError, "doc_embeddings must have at least one column"),
    (DOCS, [[1.0, 2.0]] + [[1.0]] * 39, ValueError, "doc_embeddings row 1 has 1 columns but row 0 has 2"),
    (DOCS, "text", ValueError, ""),
])
def test_fit_errors_leave_the_model(cls, docs, emb, exc, message):
    m = fitted(cls, iters=1)
    before = (m.bound_history, m.topic_word.copy(), m.doc_topic.copy())
    with pytest.raises(exc) as e:
        m.fit(docs, emb, iters=2)
    assert not message or str(e.value) == message
    assert (m.bound_history, m.topic_word.tolist(), m.doc_topic.tolist()) == (
        before[0], before[1].tolist(), before[2].tolist())
    assert np.array_equal(m.transform(DOCS, EMB), before[2])  # the old width still applies


def test_vocabulary_of_k_words_is_enough(cls):
    cls(3, hidden_size=2).fit([["a", "b", "c"], ["c", "a"]], [[0.0], [1.0]], iters=1)
    with pytest.raises(ValueError, match="vocabulary must have at least num_topics words"):
        cls(4, hidden_size=2).fit([["a", "b", "c"], ["c", "a"]], [[0.0], [1.0]], iters=1)


def test_argument_conversion_before_the_fit(cls):
    m = cls(3)
    with pytest.raises(OverflowError):
        m.fit(DOCS, EMB, iters=-1)
    with pytest.raises(TypeError, match="argument 'convergence_tol'"):
        m.fit(DOCS, EMB, convergence_tol="x")


def test_fit_tolerance_is_per_call_and_refit_resets_names(cls):
    m = cls(3, **SMALL)
    m.fit(DOCS, EMB, iters=30, convergence_tol=0.5)
    assert m.converged is True and m.epochs_run == 2 and m.settings["convergence_tol"] == 0.0
    for tol in (-1.0, float("nan")):
        m.fit(DOCS, EMB, iters=3, convergence_tol=tol)
        assert m.epochs_run == 3 and m.converged is False
    m.topic_names = ["x", "y", "z"]
    m.fit(DOCS, EMB, iters=1)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]


@pytest.mark.parametrize("prior", ["laplace", "dirichlet", "stick_breaking"])
@pytest.mark.parametrize("contrastive", [False, True])
def test_every_prior_trains_to_finite_values(cls, prior, contrastive):
    m = fitted(cls, iters=3, prior=prior, contrastive=contrastive)
    assert all(math.isfinite(b) for b in m.bound_history)
    assert np.allclose(m.doc_topic.sum(1), 1) and np.array_equal(m.transform(DOCS, EMB), m.doc_topic)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_planted_topics_recovered_with_informative_embeddings(cls, seed):
    docs, theta = planted_proportions(num_topics=3, per=5, docs=300, length=30, seed=seed)
    emb = np.hstack([theta, np.ones((len(docs), 1))])
    m = cls(3, hidden_size=32, batch_size=32, lr=0.02, seed=seed, dropout=0.0).fit(docs, emb, iters=60)
    owners = []
    for words in m.top_words(4):
        prefixes = {w.split("_")[0] for w in words}
        assert len(prefixes) == 1, words
        owners.append(prefixes.pop())
    assert sorted(owners) == ["w0", "w1", "w2"]
    # The topic the model calls k follows the planted topic that owns its words.
    order = [int(o[1:]) for o in owners]
    corr = [np.corrcoef(m.doc_topic[:, k], theta[:, order[k]])[0, 1] for k in range(3)]
    assert min(corr) > 0.8, corr


def test_fit_transform_equals_transform_of_the_training_data(cls):
    m = cls(3, **SMALL)
    dt = m.fit_transform(DOCS, EMB, iters=4)
    assert m.epochs_run == 4 and np.array_equal(dt, m.doc_topic)
    assert np.array_equal(m.transform(DOCS, EMB), dt)
    upper = [[w.upper() for w in d] for d in DOCS]
    assert np.array_equal(m.transform(upper, EMB), dt)  # tokens are lowercased


def test_transform_edges(cls):
    m = fitted(cls, iters=2)
    out = m.transform([["nothing", "known"], []], EMB[:2])
    assert out.shape == (2, 3) and np.allclose(out.sum(1), 1)
    assert m.transform([], np.zeros((0, 4))).shape == (0, 3)
    V = len(m.vocabulary)
    cases = [
        (3, EMB, "transform() expects a Corpus or a list of token lists"),
        (DOCS[:2], EMB, "doc_embeddings has 40 rows but corpus has 2 documents"),
        ([[]] * 3, np.ones((V, 4)), f"doc_embeddings has {V} rows but corpus has 3 documents" + HINT),
        (DOCS[:2], EMB[:2, :3], "doc_embeddings has 3 columns but the model was fitted with 4"),
        (DOCS[:2], np.ones((2, 5)), "doc_embeddings has 5 columns but the model was fitted with 4"),
        (DOCS[:2], [[1.0] * 4, [1.0] * 3], "doc_embeddings row 1 has 3 columns but the model was fitted with 4"),
        (DOCS[:2], [[1.0] * 4, [math.inf] * 4], "doc_embeddings contains non-finite values (NaN or inf) at row 1, col 0"),
        # finite rows that overflow the encoder
        (DOCS[:2], np.array([[1, -1, 1, -1], [-1, 1, -1, 1]]) * 1.7e308,
         f"{cls.__name__}.transform: the topic proportions are not finite (doc_embeddings too large?)"),
    ]
    for docs, emb, message in cases:
        with pytest.raises(ValueError) as e:
            m.transform(docs, emb)
        assert str(e.value) == message


def test_methods_need_a_fit(cls):
    m = cls(3)
    for call in (lambda: m.topic_word, lambda: m.doc_topic, lambda: m.bound, lambda: m.bound_history,
                 lambda: m.fit_history, lambda: m.converged, lambda: m.early_stopped, lambda: m.epochs_run,
                 lambda: m.topic_names, lambda: m.vocabulary, lambda: m.doc_names, lambda: m.transform(DOCS, EMB),
                 lambda: m.top_words(), lambda: m.coherence(), lambda: m.save("x.bin")):
        with pytest.raises(RuntimeError, match="^model is not fitted yet; call fit\\(\\) first$"):
            call()
    with pytest.raises(TypeError, match="points|texts="):
        m.coherence("text")
    m.topic_names = ["a", "b", "c"]
    with pytest.raises(ValueError, match="^topic_names must have length 3 \\(got 2\\)$"):
        m.topic_names = ["a", "b"]
    with pytest.raises(ValueError, match="^topic out of range$"):
        fitted(cls, iters=1).top_words(3, topic=3)


def test_same_bits_on_1_and_4_cpus(outputs_on_1_and_4_cpus):
    script = f"""
import hashlib, sys
sys.path.insert(0, {str(__import__("os").path.dirname(__file__))!r})
import numpy as np
import _morvel
from synth import planted_proportions
docs, theta = planted_proportions(num_topics=3, per=5, docs=90, length=20, seed=4)
emb = np.hstack([theta, np.ones((90, 1))])
for cls in ("CombinedTM", "ZeroShotTM"):
    for prior in ("laplace", "dirichlet"):
        m = getattr(_morvel, cls)(3, hidden_size=16, batch_size=16, prior=prior, contrastive=True, seed=9)
        m.fit(docs, emb, iters=3)
        h = hashlib.sha256(np.array(m.bound_history).tobytes() + m.topic_word.tobytes() + m.doc_topic.tobytes()
                           + m.transform(docs[:7], emb[:7] * 2).tobytes())
        print(cls, prior, h.hexdigest())
# A vocabulary wide enough that the decoder and the word blocks of the projection go to the pool.
rng = np.random.default_rng(5)
wide = [[f"w{{x}}" for x in rng.integers(0, 800, 40)] for _ in range(200)]
wide_emb = rng.standard_normal((200, 24))
for cls in ("CombinedTM", "ZeroShotTM"):
    m = getattr(_morvel, cls)(10, hidden_size=21, batch_size=64, seed=9).fit(wide, wide_emb, iters=2)
    h = hashlib.sha256(np.array(m.bound_history).tobytes() + m.topic_word.tobytes() + m.doc_topic.tobytes())
    print(cls, "wide", h.hexdigest())
"""
    assert len(outputs_on_1_and_4_cpus(script)) == 1


# ---- save and load


def test_save_load_round_trip(cls, tmp_path):
    m = fitted(cls, iters=3, prior="stick_breaking")
    m.topic_names = ["x", "y", "z"]
    path = tmp_path / "m.bin"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01" + bytes([TAGS[cls]])
    path.write_bytes(data + b"trailing")
    n = cls.load(str(path))
    for getter in ("topic_word", "doc_topic"):
        assert np.array_equal(getattr(m, getter), getattr(n, getter))
    for getter in ("bound_history", "fit_history", "converged", "epochs_run", "settings", "topic_names",
                   "vocabulary", "doc_names", "prior", "contrastive", "bound"):
        assert getattr(m, getter) == getattr(n, getter)
    assert repr(n) == repr(m) and np.array_equal(m.transform(DOCS, EMB), n.transform(DOCS, EMB))
    again = tmp_path / "again.bin"
    n.save(str(again))
    assert again.read_bytes() == data


def test_zero_epoch_model_saves_nan(cls, tmp_path):
    m = fitted(cls, iters=0)
    m.save(str(tmp_path / "m.bin"))
    n = cls.load(str(tmp_path / "m.bin"))
    assert math.isnan(n.bound) and n.fit_history == []


# The saved record's layout, so crafted files can change one field and stay well-formed elsewhere.
LAYOUT = ([sf.WORD] * 8 + [sf.string, sf.BYTE, sf.WORD, sf.WORD, sf.BYTE, sf.STRINGS, sf.opt(sf.CORPUS), sf.WORD,
                          sf.BYTE, sf.opt(sf.ROWS), sf.opt(sf.WORD), sf.opt(sf.VEC), sf.opt(sf.BYTE)]
          + [sf.opt(sf.WORD)] * 5 + [sf.opt(sf.VEC)] * 15)


def split_record(data):
    header, fields = sf.split(data, LAYOUT)
    assert len(header) + sum(map(len, fields)) == len(data)
    return header, fields


def test_crafted_and_damaged_files_refused(cls, tmp_path):
    m = fitted(cls, iters=2)
    path = tmp_path / "m.bin"
    m.save(str(path))
    data = path.read_bytes()
    header, fields = split_record(data)
    assert len(fields) == 41 and fields[16] == bytes([CODES[cls]])
    K, V, E, H = 3, len(m.vocabulary), 4, 8
    other = ZeroShotTM if cls is CombinedTM else CombinedTM
    w1_width = 2 * V if cls is CombinedTM else V + E

    def variant(**changes):
        return sf.variant(header, fields, **changes)

    cases = {
        "truncated": data[:-5],
        "other_tag": header[:7] + bytes([TAGS[other]]) + b"".join(fields),
        "other_encoder": variant(f17=bytes([CODES[other]])),
        "encoder_1": variant(f17=b"\x01"),
        "no_corpus": variant(f15=sf.absent()),
        "k_mismatch": variant(f26=sf.u64(4)),
        "v_mismatch": variant(f23=sf.u64(V + 1)),
        "e_mismatch": variant(f24=sf.u64(E + 1)),
        "e_absent": variant(f24=sf.absent()),
        "e_zero": variant(f16=struct.pack("<Q", 0), f24=sf.u64(0)),
        "emb_dim": variant(f16=struct.pack("<Q", E + 1)),
        "h_missing": variant(f25=sf.absent()),
        "huge_h": variant(f25=sf.u64(2 ** 62)),
        "huge_e": variant(f16=struct.pack("<Q", 2 ** 64 - 1), f24=sf.u64(2 ** 64 - 1)),
        "short_w1": variant(f27=sf.vec([0.0] * (H * w1_width - 1))),
        "short_beta": variant(f35=sf.vec([0.0] * (K * V - 1))),
        "absent_w_mu": variant(f31=sf.absent()),
        "w_proj": variant(f36=sf.vec([0.0] * (V * E + 1))),
        "b_proj": variant(f37=sf.vec([0.0] * (V + 1))),
        "bn_width": variant(f38=sf.vec([0.0] * (K + 1))),
        "bn_lv_width": variant(f41=sf.vec([1.0] * (K - 1))),
        "theta_rows": variant(f18=b"\x01" + struct.pack("<Q", 0)),
        "theta_absent": variant(f18=sf.absent()),
        "history_len": variant(f22=sf.u64(5)),
        "bad_flag": variant(f21=b"\x01\x02"),
        "huge_count": variant(f20=b"\x01" + struct.pack("<Q", 2 ** 60)),
    }
    for i in range(9, len(data), max(1, len(data) // 40)):
        cases[f"cut_{i}"] = data[:i]
    lines = load_in_child(cls.__name__, tmp_path, cases)
    for name, line in lines.items():
        assert line.startswith("ValueError"), (name, line)
        if name != "other_tag":
            assert "not a valid morvel model file: " in line, (name, line)
    assert lines["other_tag"].endswith(
        f"file was saved by model {other.__name__} but you are trying to load it as {cls.__name__}")


def test_loaded_variants(cls, tmp_path):
    m = fitted(cls, iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    header, fields = split_record(path.read_bytes())

    def variant(**changes):
        return sf.variant(header, fields, **changes)

    cases = {
        # An unfitted record keeps its settings; a flag without the network reports fitted without a model.
        "unfitted": variant(f13=b"\x00"),
        "flag_only": variant(**{f"f{i}": sf.absent() for i in range(18, 42)}),
        # Without log-variance statistics (or with one of the two) the model has none.
        "no_bn_lv": variant(f40=sf.absent(), f41=sf.absent()),
        "lone_bn_lv": variant(f41=sf.absent()),
    }
    lines = load_in_child(cls.__name__, tmp_path, cases)
    assert all(line.startswith("loaded") for line in lines.values()), lines
    assert lines["unfitted"] == f"loaded {cls.__name__}(num_topics=3, fitted=false)"
    assert lines["flag_only"] == f"loaded {cls.__name__}(num_topics=3, fitted=true)"
    n = cls.load(str(path))
    assert np.array_equal(n.transform(DOCS, EMB), m.transform(DOCS, EMB))
    again = tmp_path / "again.bin"
    n.save(str(again))
    assert split_record(again.read_bytes())[1][15] == struct.pack("<Q", 4)
    n = cls.load(str(tmp_path / "flag_only.bin"))
    with pytest.raises(RuntimeError, match="^model is not fitted yet"):
        n.topic_word
    n = cls.load(str(tmp_path / "unfitted.bin"))
    assert n.settings == m.settings
    n.fit(DOCS, EMB, iters=1)  # a loaded object fits again
    assert n.bound_history == m.bound_history


# ---- what each encoder reads


def test_only_combined_tm_reads_the_words(cls):
    m = fitted(cls, iters=3)
    without_words = m.transform([[]] * len(DOCS), EMB)
    assert np.allclose(without_words.sum(1), 1)
    assert np.array_equal(without_words, m.doc_topic) == (cls is ZeroShotTM)


def distinct_word_docs(n=100, words=8):
    """n documents of `words` words each, no word shared: a vocabulary of n * words."""
    return [[f"v{i * words + j}" for j in range(words)] for i in range(n)]


@pytest.mark.parametrize("emb, message", [
    (np.ones((800, 2)), "doc_embeddings has 800 rows but corpus has 100 documents" + HINT),
    (np.ones((799, 2)), "doc_embeddings has 799 rows but corpus has 100 documents"),
    (np.where(np.arange(1000).reshape(100, 10) == 37, np.nan, 1.0),
     "doc_embeddings contains non-finite values (NaN or inf) at row 3, col 7"),
    (np.ones((100, 0)), "doc_embeddings must have at least one column"),
    ([[1.0, 2.0]] * 99 + [[1.0, 2.0, 3.0]], "doc_embeddings row 99 has 3 columns but row 0 has 2"),
])
def test_embedding_checks_after_the_corpus(cls, emb, message):
    docs = distinct_word_docs()
    with pytest.raises(ValueError) as e:
        cls(3).fit(docs, emb, iters=1)
    assert str(e.value) == message
    # The data and the vocabulary are checked first.
    with pytest.raises(ValueError, match="^fit\\(\\) expects a Corpus or a list of token lists$"):
        cls(3).fit(7, emb)
    with pytest.raises(ValueError, match="^vocabulary must have at least num_topics words$"):
        cls(801).fit(docs, emb)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_zero_shot_held_out_embeddings_track_their_proportions(seed):
    docs, theta = planted_proportions(num_topics=3, per=5, docs=400, length=30, seed=seed)
    emb = np.hstack([theta, np.ones((len(docs), 1))])
    m = ZeroShotTM(3, hidden_size=32, batch_size=32, lr=0.01, seed=seed, dropout=0.0)
    m.fit(docs[:300], emb[:300], iters=60)
    order = [int(words[0].split("_")[0][1:]) for words in m.top_words(1)]
    assert sorted(order) == [0, 1, 2]
    # Held-out documents of another "language": no known word, only their embeddings.
    held = m.transform([["unknown"]] * 100, emb[300:])
    corr = [np.corrcoef(held[:, k], theta[300:, order[k]])[0, 1] for k in range(3)]
    assert min(corr) > 0.8, corr


def f64(v):
    return struct.pack("<d", v)


@pytest.mark.parametrize("changes, message", [
    (dict(f3=f64(0.0)), "alpha must be > 0"),
    (dict(f4=f64(float("nan"))), "dropout must be in [0, 1)"),
    (dict(f6=f64(float("inf"))), "lr must be finite and > 0 (got inf)"),
    (dict(f9=struct.pack("<Q", 9) + b"Dirichlet"),
     'prior must be "laplace", "dirichlet", or "stick_breaking", got "Dirichlet"'),
    (dict(f10=b"\x01", f11=f64(-1.0)), "contrastive_weight must be >= 0 and finite"),
])
def test_files_with_settings_the_constructor_refuses_are_refused(cls, tmp_path, changes, message):
    m = fitted(cls, iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    assert cls(**cls.load(str(path)).settings).settings == m.settings
    header, fields = split_record(path.read_bytes())
    path.write_bytes(sf.variant(header, fields, **changes))
    with pytest.raises(ValueError) as e:
        cls.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {message}"
