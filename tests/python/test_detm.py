import math
import os
import struct

import numpy as np
import pytest

from _morvel import DETM, ETM, Corpus
import saved_fields as sf
from synth import TINY_DOCS

VOCAB = ["apple", "banana", "cherry", "date", "egg", "fig", "grape"]
EMB = [[math.cos(i), math.sin(i), 0.1 * i] for i in range(len(VOCAB))]
DOCS = TINY_DOCS
TIMES = [0, 0, 1, 1, 2, 2]
SMALL = dict(hidden_size=8, eta_hidden_size=4, eta_nlayers=2, batch_size=4, seed=5)


def fitted(iters=3, **kw):
    return DETM(2, **{**SMALL, **kw}).fit(DOCS, EMB, VOCAB, times=TIMES, iters=iters)


# ---- constructor


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((1,), {}, ValueError, "need at least 2 topics"),
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((0,), {"delta": -1}, ValueError, "num_topics must be >= 1, got 0"),
    ((1,), {"delta": -1}, ValueError, "need at least 2 topics"),
    ((2,), {"delta": 0}, ValueError, "delta must be > 0"),
    ((2,), {"delta": float("nan")}, ValueError, "delta must be > 0"),
    ((2,), {"delta": float("inf"), "eta_nlayers": 0}, ValueError, "delta must be > 0"),
    ((2,), {"convergence_tol": -1}, ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    ((2,), {"convergence_tol": float("nan")}, ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    ((2,), {"convergence_tol": float("inf"), "eta_nlayers": 0}, ValueError,
     "convergence_tol must be finite and >= 0 (got inf)"),
    ((2,), {"eta_nlayers": 0, "eta_hidden_size": 0}, ValueError, "eta_nlayers must be >= 1"),
    ((2,), {"eta_hidden_size": 0, "grad_clip": -1.0}, ValueError, "eta_hidden_size must be >= 1"),
    ((2,), {"grad_clip": 0.0}, ValueError, "grad_clip must be a positive finite float or None"),
    ((2,), {"grad_clip": float("inf")}, ValueError, "grad_clip must be a positive finite float or None"),
    ((2,), {"lr": float("nan")}, ValueError, "lr must be finite and >= 0 (got NaN)"),
    ((2,), {"lr": -1.0, "wdecay": -1.0}, ValueError, "lr must be finite and >= 0 (got -1)"),
    ((2,), {"wdecay": float("inf")}, ValueError, "wdecay must be finite and >= 0 (got inf)"),
    ((2,), {"delta": "x"}, TypeError, "argument 'delta'"),
    ((2,), {"hidden_size": -1}, OverflowError, None),
])
def test_constructor_checks_in_order(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        DETM(*args, **kwargs)
    if message:
        assert str(info.value).startswith(message)


def test_unfitted_object():
    m = DETM(5)
    assert repr(m) == "DETM(num_topics=5, fitted=false)"
    assert m.settings == {"num_topics": 5, "delta": 0.005, "hidden_size": 800, "eta_hidden_size": 200,
                          "eta_nlayers": 3, "batch_size": 1000, "lr": 0.005, "wdecay": 1.2e-6, "grad_clip": None,
                          "convergence_tol": 0.0, "seed": 13}
    assert list(m.settings) == ["num_topics", "delta", "hidden_size", "eta_hidden_size", "eta_nlayers",
                                "batch_size", "lr", "wdecay", "grad_clip", "convergence_tol", "seed"]
    assert DETM(2, grad_clip=5).settings["grad_clip"] == 5.0
    m.topic_names = [f"t{k}" for k in range(5)]
    for read in (lambda: m.topic_names, lambda: m.topic_word, lambda: m.eta, lambda: m.num_times,
                 lambda: m.topic_word_at(0), lambda: m.coherence(), lambda: m.save("x.bin")):
        with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
            read()
    assert not hasattr(m, "transform") and not hasattr(m, "fit_transform")


# ---- fit inputs


def fit_error(data=DOCS, emb=EMB, vocab=VOCAB, **kw):
    m = DETM(2, **SMALL)
    kw.setdefault("iters", 1)
    with pytest.raises(ValueError) as info:
        m.fit(data, emb, vocab, **kw)
    assert repr(m) == "DETM(num_topics=2, fitted=false)"
    return str(info.value)


GAP = "time slices must be contiguous 0..max; some slice has no documents"


@pytest.mark.parametrize("kw, message", [
    (dict(times=TIMES, timestamps=TIMES), "pass either times= or timestamps=, not both"),
    (dict(), "fit() requires times= (the per-document time-slice index)"),
    (dict(data=[["a"], 3], times=[0, 0]), "fit() expects a Corpus or a list of token lists"),
    (dict(data=[], times=[]), "corpus contains no documents"),
    (dict(times=[0, 1]), "times has length 2 but there are 6 documents"),
    (dict(times=[0, 0, 1, -1, 2, 2]), "time-slice indices must be >= 0"),
    (dict(data=DOCS[:3], times=[1, 1, 2]), GAP),
    (dict(data=DOCS[:2], times=[0, 2]), GAP),
    (dict(data=DOCS[:3], times=[0, 10**18, 1]), GAP),
    (dict(emb=EMB + [[0.0, 0.0, 0.0]], times=TIMES), "word_embeddings has 8 rows but vocabulary has 7 words"),
    (dict(emb=EMB[:2] + [[0.0, float("nan"), 1.0]] + EMB[3:], times=TIMES),
     "word_embeddings contains non-finite values (NaN or inf) at row 2, col 1"),
    (dict(data=[["x"], ["y"]], times=[0, 0]), "no in-vocabulary tokens in the documents"),
])
def test_fit_errors_in_order(kw, message):
    assert fit_error(**kw) == message


def test_fit_refuses_fewer_words_than_topics():
    m = DETM(3, **SMALL)
    with pytest.raises(ValueError, match="^vocabulary must have at least num_topics words$"):
        m.fit([["a", "b"]], [[1.0], [2.0]], ["a", "b"], times=[0])


def test_argument_types_come_first():
    m = DETM(2, **SMALL)
    with pytest.raises(TypeError, match="argument 'iters'"):
        m.fit(DOCS, EMB, VOCAB, times=TIMES, timestamps=TIMES, iters=None)
    with pytest.raises(TypeError, match="argument 'vocabulary'"):
        m.fit(DOCS, EMB, "apple", times=TIMES)
    with pytest.raises(TypeError):
        m.fit(DOCS, EMB, VOCAB, times=TIMES, progress=3)


def test_times_alias_and_unordered_slices():
    a = DETM(2, **SMALL).fit(DOCS, EMB, VOCAB, times=[2, 0, 1, 1, 0, 2], iters=2)
    b = DETM(2, **SMALL).fit(DOCS, EMB, VOCAB, timestamps=[2, 0, 1, 1, 0, 2], iters=2)
    assert a.num_times == 3 and repr(a) == "DETM(num_topics=2, num_times=3, fitted=true)"
    for name in ("beta_over_time", "doc_topic", "alpha", "eta"):
        assert np.array_equal(getattr(a, name), getattr(b, name))
    assert a.fit_history == b.fit_history


def test_shapes_and_distributions():
    m = fitted()
    T, K, V, L = 3, 2, 7, 3
    assert m.beta_over_time.shape == (T, K, V) and m.topic_word_over_time.shape == (T, K, V)
    assert m.topic_word.shape == (K, V) and m.doc_topic.shape == (6, K)
    assert m.alpha.shape == (T, K, L) and m.eta.shape == (T, K)
    assert np.allclose(m.beta_over_time.sum(axis=2), 1.0) and np.allclose(m.doc_topic.sum(axis=1), 1.0)
    assert np.allclose(m.topic_word, m.beta_over_time.mean(axis=0))
    assert np.array_equal(m.topic_word_at(1), m.beta_over_time[1])
    assert m.vocabulary == VOCAB and m.doc_names == [f"doc_{d}" for d in range(6)]
    assert m.topic_names == ["topic_0", "topic_1"]
    assert [e for e, _ in m.fit_history] == [1, 2, 3] and m.bound == m.fit_history[-1][1]
    assert len(m.top_words(3)) == 2 and len(m.top_words_at(2, 3, topic=1)) == 3
    words = m.top_words_at(0, 2, weights=True)
    assert words[0][0][1] == pytest.approx(np.sort(m.beta_over_time[0, 0])[-1])
    assert m.coherence(3).shape == (2,)


def test_slice_and_topic_range_errors():
    m = fitted()
    for call in (lambda: m.topic_word_at(3), lambda: m.top_words_at(3)):
        with pytest.raises(ValueError, match="^time out of range$"):
            call()
    with pytest.raises(OverflowError):
        m.topic_word_at(-1)
    for call in (lambda: m.top_words(topic=2), lambda: m.top_words_at(0, topic=2)):
        with pytest.raises(ValueError, match="^topic out of range$"):
            call()
    with pytest.raises(ValueError, match=r"^topic_names must have length 2 \(got 1\)$"):
        m.topic_names = ["x"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names


def test_no_epoch():
    m = fitted(iters=0)
    assert m.fit_history == [] and math.isnan(m.bound) and m.converged is False
    assert np.allclose(m.doc_topic.sum(axis=1), 1.0)


def test_settings_the_constructor_leaves_unchecked():
    # No hidden units: the encoder's heads reduce to their biases, so every document gets one theta.
    m = fitted(hidden_size=0)
    assert np.allclose(m.doc_topic, m.doc_topic[0]) and np.allclose(m.doc_topic.sum(axis=1), 1.0)
    # A zero learning rate moves nothing: the outputs are those of the initial parameters, while
    # the bound still varies with the noise.
    still, start = fitted(lr=0.0, iters=3), fitted(lr=0.0, iters=0)
    for name in ("beta_over_time", "doc_topic", "alpha", "eta"):
        assert np.array_equal(getattr(still, name), getattr(start, name))
    assert len({b for _, b in still.fit_history}) == 3
    # One document: each epoch is one minibatch of it.
    one = DETM(2, **SMALL).fit(DOCS[:1], EMB, VOCAB, times=[0], iters=2)
    assert one.doc_topic.shape == (1, 2) and one.num_times == 1 and len(one.fit_history) == 2
    # A batch of 0 documents counts as 1.
    zero, single = fitted(batch_size=0), fitted(batch_size=1)
    assert np.array_equal(zero.doc_topic, single.doc_topic) and zero.fit_history == single.fit_history


def test_progress_reports_and_stops():
    seen = []
    m = DETM(2, **SMALL).fit(DOCS, EMB, VOCAB, times=TIMES, iters=3,
                             progress=lambda e, total, info: seen.append((e, total, info["ll"])))
    assert [(e, t) for e, t, _ in seen] == [(1, 3), (2, 3), (3, 3)]
    assert [b for _, b in m.fit_history] == [ll for _, _, ll in seen] and m.converged is False

    seen.clear()
    m = DETM(2, **SMALL, convergence_tol=1e9).fit(DOCS, EMB, VOCAB, times=TIMES, iters=10,
                                                  progress=lambda e, total, info: seen.append((e, total)))
    assert seen == [(1, 10), (2, 10), (2, 2)] and m.converged and m.early_stopped
    # A fit's own tolerance takes over; a negative or NaN one never stops.
    for tol in (-1.0, float("nan")):
        m = DETM(2, **SMALL, convergence_tol=1e9).fit(DOCS, EMB, VOCAB, times=TIMES, iters=3, convergence_tol=tol)
        assert len(m.fit_history) == 3 and not m.converged


def test_a_failed_fit_leaves_the_object_as_it_was():
    m = fitted()
    before = m.beta_over_time
    with pytest.raises(ValueError):
        m.fit(DOCS, EMB, VOCAB, times=[0] * 5)

    def stop(e, total, info):
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS[:4], EMB, VOCAB, times=[0, 0, 0, 0], iters=3, progress=stop)
    assert np.array_equal(m.beta_over_time, before) and m.num_times == 3


def test_diverged_fit_is_refused_and_keeps_the_model():
    m = fitted(iters=0, lr=1e300)
    before = m.beta_over_time
    with pytest.raises(ValueError, match=r"^DETM fit diverged: topic_word is not finite \(lr too large\?\)$"):
        m.fit(DOCS, EMB, VOCAB, times=TIMES, iters=3)
    assert np.array_equal(m.beta_over_time, before) and m.fit_history == []


@pytest.mark.parametrize("kw", [dict(eta_nlayers=2**30), dict(eta_nlayers=2**62), dict(hidden_size=2**63)])
def test_impossible_networks_are_a_memory_error(kw):
    m = DETM(2, **{**SMALL, **kw})
    with pytest.raises(MemoryError):
        m.fit(DOCS, EMB, VOCAB, times=TIMES, iters=1)
    assert repr(m) == "DETM(num_topics=2, fitted=false)"


def test_same_seed_same_bits_and_seed_matters():
    a, b, c = fitted(), fitted(), fitted(seed=6)
    for name in ("beta_over_time", "doc_topic", "alpha", "eta"):
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes()
    assert a.fit_history == b.fit_history
    assert not np.array_equal(a.doc_topic, c.doc_topic)


DETERMINISM_SCRIPT = """
import hashlib, sys
sys.path.insert(0, {tests!r})
from _morvel import DETM
from test_detm import planted
docs, times, emb, vocab = planted()
m = DETM(2, hidden_size=16, eta_hidden_size=8, eta_nlayers=2, batch_size=30, seed=4).fit(
    docs, emb, vocab, times=times, iters=3, progress=False)
h = hashlib.sha256()
for a in (m.beta_over_time, m.doc_topic, m.alpha, m.eta):
    h.update(a.tobytes())
h.update(repr(m.fit_history).encode())
print(h.hexdigest())
"""


def test_same_bits_on_one_and_four_cpus(outputs_on_1_and_4_cpus):
    outputs = outputs_on_1_and_4_cpus(DETERMINISM_SCRIPT.format(tests=os.path.dirname(__file__)))
    assert len(outputs) == 1, outputs


# ---- documents, vocabulary and embeddings


def test_out_of_vocabulary_documents_and_repeated_words():
    docs = [["apple", "zzz"], ["zzz"], ["fig", "date"]]
    m = DETM(2, **SMALL).fit(docs, EMB, VOCAB, times=[0, 1, 1], iters=1)
    assert m.doc_topic.shape == (3, 2) and m.num_times == 2
    # "apple" listed twice: every count goes to its last position, as if the first were unused.
    vocab = ["apple", "banana", "apple"]
    emb = [[1.0, 0.0], [0.0, 1.0], [1.0, 0.0]]
    a = DETM(2, **SMALL).fit([["apple", "banana"], ["apple"]], emb, vocab, times=[0, 0], iters=2)
    b = DETM(2, **SMALL).fit([["unused", "banana"], ["unused"]], emb, ["apple_", "banana", "unused"],
                             times=[0, 0], iters=2)
    assert np.array_equal(a.beta_over_time, b.beta_over_time)


def test_corpus_input_keeps_its_names_and_scores_in_the_fit_vocabulary():
    c = Corpus.from_documents([d + ["zzz"] for d in DOCS], doc_names=[f"n{d}" for d in range(6)])
    m = DETM(2, **SMALL).fit(c, EMB, VOCAB, times=TIMES, iters=2)
    t = DETM(2, **SMALL).fit(DOCS, EMB, VOCAB, times=TIMES, iters=2)
    assert m.doc_names == [f"n{d}" for d in range(6)] and m.vocabulary == VOCAB
    assert np.array_equal(m.doc_topic, t.doc_topic)
    # The corpus's own vocabulary (with "zzz") differs from VOCAB: scores match the token-list fit.
    assert np.array_equal(m.coherence(4), t.coherence(4))


# ---- planted drift


def planted(docs_per_slice=40, slices=4, length=30, seed=0):
    """Two topics over disjoint halves of a 12-word vocabulary; topic 0's share rises from 0.1 to 0.9
    over the slices. Embeddings separate the halves."""
    rng = np.random.default_rng(seed)
    vocab = [f"a{i}" for i in range(6)] + [f"b{i}" for i in range(6)]
    emb = [[1.0, 0.1 * i, rng.normal() * 0.1] for i in range(6)] + [[-1.0, 0.1 * i, rng.normal() * 0.1]
                                                                   for i in range(6)]
    docs, times = [], []
    for t in range(slices):
        share = 0.1 + 0.8 * t / (slices - 1)
        for _ in range(docs_per_slice):
            p = rng.dirichlet([share * 2, (1 - share) * 2])
            words = [vocab[(0 if rng.random() < p[0] else 6) + rng.integers(6)] for _ in range(length)]
            docs.append(words)
            times.append(t)
    return docs, times, emb, vocab


def test_planted_drift_recovered():
    docs, times, emb, vocab = planted()
    m = DETM(2, hidden_size=32, eta_hidden_size=8, eta_nlayers=1, batch_size=40, lr=0.05, delta=0.05,
             seed=3).fit(docs, emb, vocab, times=times, iters=300, progress=False)
    groups = sorted([set(vocab[:6]), set(vocab[6:])], key=sorted)
    tops = [set(words) for words in m.top_words(6)]
    assert sorted(tops, key=sorted) == groups
    for t in range(4):
        assert [set(words) for words in m.top_words_at(t, 6)] == tops
    a = 0 if tops[0] == set(vocab[:6]) else 1
    # eta follows the planted prevalence: topic a's lead over the other rises slice by slice.
    lead = m.eta[:, a] - m.eta[:, 1 - a]
    assert np.all(np.diff(lead) > 0) and lead[0] < 0 < lead[-1]
    share = [m.doc_topic[np.array(times) == t, a].mean() for t in range(4)]
    assert np.allclose(share, [0.1 + 0.8 * t / 3 for t in range(4)], atol=0.1)


# ---- save and load


NESTED = lambda c: [c.rows() for _ in range(c.u64())]  # noqa: E731
LAYOUT = [sf.WORD] * 8 + [sf.opt(sf.WORD), sf.WORD, sf.WORD, sf.BYTE, sf.STRINGS, sf.WORD, sf.WORD, sf.STRINGS,
                          sf.opt(sf.CORPUS), NESTED, sf.ROWS, NESTED, sf.ROWS, sf.WORD, sf.BYTE]


def same(a, b):
    for name in ("topic_word", "beta_over_time", "doc_topic", "alpha", "eta"):
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes(), name
    for name in ("converged", "num_times", "vocabulary", "doc_names", "topic_names", "settings"):
        assert getattr(a, name) == getattr(b, name), name
    assert struct.pack("<d", a.bound) == struct.pack("<d", b.bound)


def test_save_load_round_trip(tmp_path):
    m = fitted(grad_clip=5.0)
    m.topic_names = ["x", "y"]
    path = str(tmp_path / "m.bin")
    m.save(path)
    n = DETM.load(path)
    same(m, n)
    assert n.fit_history == [] and n.settings["grad_clip"] == 5.0 and repr(n) == repr(m)
    data = open(path, "rb").read()
    assert data[:8] == b"MORVEL\x01\x1a"
    header, fields = sf.split(data, LAYOUT)
    assert len(fields) == 23 and b"".join(fields) == data[8:]
    open(path, "wb").write(data + b"extra")
    same(m, DETM.load(path))
    # Fitted again after a load, like any object.
    n.fit(DOCS, EMB, VOCAB, times=TIMES, iters=1)
    assert len(n.fit_history) == 1

    z = fitted(iters=0)
    z.save(path)
    back = DETM.load(path)
    assert math.isnan(back.bound) and back.settings["grad_clip"] is None


def test_unfitted_flag_only_changes_the_repr(tmp_path):
    m = fitted()
    path = tmp_path / "m.bin"
    m.save(str(path))
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    (tmp_path / "f.bin").write_bytes(sf.variant(header, fields, f12=b"\x00"))
    n = DETM.load(str(tmp_path / "f.bin"))
    assert repr(n) == "DETM(num_topics=2, fitted=false)"
    assert np.array_equal(n.eta, m.eta)


def test_a_file_without_its_corpus(tmp_path):
    m = fitted()
    path = tmp_path / "m.bin"
    m.save(str(path))
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    (tmp_path / "bare.bin").write_bytes(sf.variant(header, fields, f17=sf.absent()))
    n = DETM.load(str(tmp_path / "bare.bin"))
    assert n.doc_names == [] and np.array_equal(n.doc_topic, m.doc_topic) and n.top_words() == m.top_words()
    with pytest.raises(ValueError, match="holds no training corpus"):
        n.coherence()


def test_damaged_and_foreign_files(tmp_path):
    m = fitted()
    path = tmp_path / "m.bin"
    m.save(str(path))
    data = path.read_bytes()
    header, fields = sf.split(data, LAYOUT)
    etm = ETM(2, seed=5).fit(DOCS, EMB, VOCAB, iters=2)
    etm.save(str(tmp_path / "etm.bin"))
    wrong_v = struct.pack("<Q", 6)
    cases = {
        "empty": (b"", "not a morvel model file (unrecognized header; file may be corrupt or saved by an older "
                       "version)"),
        "seven": (data[:7], "not a morvel model file"),
        "version": (data[:6] + b"\x02" + data[7:], "unsupported save-format version 2 (this build supports version 1)"),
        "etm": ((tmp_path / "etm.bin").read_bytes(), "file was saved by model ETM but you are trying to load it as DETM"),
        "tag27": (data[:7] + b"\x1b" + data[8:], "file was saved by model unknown but you are trying to load it as DETM"),
        "header_only": (data[:8], "not a valid morvel model file: "),
        "truncated": (data[:-20], "not a valid morvel model file: "),
        "vocab_size": (sf.variant(header, fields, f15=wrong_v), "not a valid morvel model file: "),
        "num_times": (sf.variant(header, fields, f14=struct.pack("<Q", 2)), "not a valid morvel model file: "),
        "num_topics": (sf.variant(header, fields, f1=struct.pack("<Q", 3)), "not a valid morvel model file: "),
        "theta_rows": (sf.variant(header, fields, f19=struct.pack("<Q", 0)), "not a valid morvel model file: "),
    }
    for name, (content, message) in cases.items():
        p = tmp_path / f"{name}.bin"
        p.write_bytes(content)
        with pytest.raises(ValueError) as info:
            DETM.load(str(p))
        assert str(info.value).startswith(message), (name, str(info.value))


@pytest.mark.parametrize("changes, message", [
    (dict(f2=struct.pack("<d", float("nan"))), "delta must be > 0"),
    (dict(f5=struct.pack("<Q", 0)), "eta_nlayers must be >= 1"),
    (dict(f7=struct.pack("<d", -0.5)), "lr must be finite and >= 0 (got -0.5)"),
    (dict(f8=struct.pack("<d", float("inf"))), "wdecay must be finite and >= 0 (got inf)"),
    (dict(f9=b"\x01" + struct.pack("<d", 0.0)), "grad_clip must be a positive finite float or None"),
    (dict(f10=struct.pack("<d", -1.0)), "convergence_tol must be finite and >= 0 (got -1)"),
])
def test_files_with_settings_the_constructor_refuses_are_refused(tmp_path, changes, message):
    m = fitted(iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    assert DETM(**DETM.load(str(path)).settings).settings == m.settings
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    path.write_bytes(sf.variant(header, fields, **changes))
    with pytest.raises(ValueError) as e:
        DETM.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {message}"
