"""ETM: construction, both fitting paths, transform, saves."""

import math
import os
import struct
import warnings

import numpy as np
import pytest

from _morvel import ETM, Corpus
from ctrl_c import ctrl_c_during
from procs import load_in_child
from synth import disjoint_corpus

HERE = os.path.dirname(__file__)


def planted(num_topics=3, per=5, docs=90, length=20, seed=4, width=6, noise=0.05):
    """Documents of disjoint word groups, and embeddings that separate the groups: word wt_i sits near
    the unit vector of axis t."""
    texts = disjoint_corpus(num_topics=num_topics, per=per, docs=docs, length=length, seed=seed)
    vocab = [f"w{t}_{i}" for t in range(num_topics) for i in range(per)]
    rng = np.random.default_rng(seed)
    emb = rng.normal(0.0, noise, size=(len(vocab), width))
    for v, w in enumerate(vocab):
        emb[v, int(w[1:].split("_")[0])] += 1.0
    return texts, emb, vocab


def small_vae(**kw):
    return ETM(3, inference="vae", hidden_size=16, batch_size=16, seed=7, **kw)


# ---- constructor

@pytest.mark.parametrize("kwargs, error, message", [
    ({"num_topics": 0}, ValueError, "num_topics must be >= 1, got 0"),
    ({"num_topics": 1}, ValueError, "need at least 2 topics"),
    ({"num_topics": 5, "em_tol": -1.0}, ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    ({"num_topics": 5, "convergence_tol": float("nan")}, ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    ({"num_topics": 5, "prior_variance": float("inf")}, ValueError, "prior_variance must be > 0"),
    ({"num_topics": 5, "prior_variance": 0.0}, ValueError, "prior_variance must be > 0"),
    ({"num_topics": 5, "inference": "EM"}, ValueError, 'inference must be "em" or "vae"'),
    ({"num_topics": 5, "prior": "gauss"}, ValueError, 'prior must be "laplace", "dirichlet", or "stick_breaking", got "gauss"'),
    ({"num_topics": 5, "contrastive": True, "contrastive_temp": 0.0}, ValueError, "contrastive_temp must be > 0 and finite"),
    ({"num_topics": 5, "sigma_shrink": 1.5}, ValueError, "sigma_shrink must be <= 1"),
    ({"num_topics": 5, "sigma_shrink": float("nan")}, ValueError, "sigma_shrink must be <= 1"),
    ({"num_topics": 5, "lr": float("nan")}, ValueError, "lr must be finite and >= 0 (got NaN)"),
    ({"num_topics": 5, "lr": -0.001, "wdecay": -1.0}, ValueError, "lr must be finite and >= 0 (got -0.001)"),
    ({"num_topics": 5, "wdecay": float("inf")}, ValueError, "wdecay must be finite and >= 0 (got inf)"),
    ({"num_topics": 5, "wdecay": -1e-6}, ValueError, "wdecay must be finite and >= 0 (got -0.000001)"),
])
def test_constructor_refuses(kwargs, error, message):
    k = kwargs.pop("num_topics")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(error) as e:
            ETM(k, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs, tol", [
    ({"em_tol": 1e-3}, 1e-3),                            # the default tolerance gives way to the alias
    ({"convergence_tol": 1e-4, "em_tol": 1e-3}, 1e-3),   # so does exactly 1e-4 passed
    ({"convergence_tol": 1e-2, "em_tol": 1e-3}, 1e-2),   # anything else stands
])
def test_em_tol_folds_with_a_warning(kwargs, tol):
    with pytest.warns(DeprecationWarning, match=r"ETM\(em_tol=\) is deprecated; use convergence_tol= instead"):
        m = ETM(5, **kwargs)
    assert m.settings["convergence_tol"] == tol
    assert m.settings["em_tol"] is None


def test_settings_and_repr():
    m = ETM(3, contrastive_weight=-1.0)  # unchecked while the term is off
    assert list(m.settings) == ["num_topics", "inference", "convergence_tol", "sigma_shrink", "prior_variance",
                                "max_inner", "hidden_size", "batch_size", "lr", "wdecay", "seed", "prior",
                                "contrastive", "contrastive_weight", "contrastive_temp", "em_tol"]
    assert m.settings["convergence_tol"] == 1e-4 and m.inference == "em"
    assert repr(m) == "ETM(num_topics=3, inference=em, fitted=false)"
    with pytest.raises(RuntimeError, match="not fitted"):
        m.topic_word
    m.topic_names = ["a", "b", "c"]  # settable before a fit


@pytest.mark.parametrize("shrink", [-math.inf, -0.5, -0.0])
def test_a_sigma_shrink_at_or_below_zero_shrinks_nothing(tmp_path, shrink):
    texts, emb, vocab = planted()
    m = ETM(3, sigma_shrink=shrink, seed=4).fit(texts, emb, vocab, iters=4)
    unshrunk = ETM(3, seed=4).fit(texts, emb, vocab, iters=4)
    for name in ("topic_word", "topic_embeddings", "doc_topic"):
        assert np.isfinite(getattr(m, name)).all(), name
        np.testing.assert_array_equal(getattr(m, name), getattr(unshrunk, name), err_msg=name)
    assert m.fit_history == unshrunk.fit_history
    path = tmp_path / "m.bin"
    m.save(str(path))
    assert ETM.load(str(path)).settings["sigma_shrink"] == shrink


# ---- fit arguments

def test_fit_refuses():
    docs = [["a", "b"], ["c", "d"]]
    emb = np.eye(4)
    cases = [
        (lambda: ETM(2).fit(docs, np.eye(3), ["a", "b", "c", "d"]), ValueError,
         "word_embeddings has 3 rows but vocabulary has 4 words"),
        (lambda: ETM(2).fit(docs, [[0.0, 1.0]] * 3 + [[0.0, float("nan")]], ["a", "b", "c", "d"]), ValueError,
         "word_embeddings contains non-finite values (NaN or inf) at row 3, col 1"),
        (lambda: ETM(5).fit(docs, emb, ["a", "b", "c", "d"]), ValueError,
         "vocabulary must have at least num_topics words"),
        (lambda: ETM(2).fit([["x", "A"]], emb, ["a", "b", "c", "d"]), ValueError,
         "no in-vocabulary tokens in the documents"),
        (lambda: ETM(2).fit([], emb, ["a", "b", "c", "d"]), ValueError, "no in-vocabulary tokens in the documents"),
        (lambda: ETM(2).fit("text", emb, ["a", "b", "c", "d"]), ValueError,
         "fit() expects a Corpus or a list of token lists"),
        (lambda: ETM(2).fit(docs, emb, ["a", "b", "c", "d"], progress=42), TypeError,
         "progress must be callable, a bool, or None, got int"),
        (lambda: ETM(2, inference="vae").fit(docs, [[1.0, 0.0], [1.0], [0.0, 1.0], [1.0, 1.0]],
                                             ["a", "b", "c", "d"]), ValueError,
         "word_embeddings rows must all have the same length"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as e:
            call()
        assert str(e.value) == message


def test_progress_is_not_read_on_the_encoder_path():
    m = ETM(2, inference="vae", hidden_size=4, seed=1)
    m.fit([["a", "b"], ["c", "d"]], np.eye(4), ["a", "b", "c", "d"], iters=2, progress=42)
    assert m.doc_topic.shape == (2, 2)


def test_token_matching_is_exact_on_fit_and_folded_on_transform():
    vocab = ["a", "b", "C", "d"]
    m = ETM(2, seed=1).fit([["a", "B", "C"], [], ["d", "b"]], np.eye(4), vocab, iters=2)
    assert m.doc_names == ["doc_0", "doc_1", "doc_2"]
    assert m.doc_topic.shape == (3, 2)
    # "B" is dropped by fit; the empty document keeps its row, lambda 0: the uniform split.
    assert np.allclose(m.doc_topic[1], 0.5)
    held = m.transform([["B"], ["C"], []])
    assert held.shape == (3, 2)
    assert np.allclose(m.transform([["c"]]), m.transform([[]]))  # "c" is folded and "C" never matches
    assert m.transform([]).shape == (0, 2)


# ---- planted topics

def topics_recover_groups(m, vocab, num_topics):
    groups = set()
    for words in m.top_words(5):
        owners = {w.split("_")[0] for w in words}
        if len(owners) != 1:
            return False
        groups |= owners
    return len(groups) == num_topics


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("inference", ["em", "vae"])
def test_planted_topics_are_recovered(inference, seed):
    texts, emb, vocab = planted(seed=seed)
    if inference == "em":
        m = ETM(3, seed=seed).fit(texts, emb, vocab, iters=30)
    else:
        m = ETM(3, inference="vae", hidden_size=16, batch_size=10, lr=0.02, seed=seed).fit(texts, emb, vocab, iters=60)
    assert topics_recover_groups(m, vocab, 3), m.top_words(5)
    assert m.topic_embeddings.shape == (3, emb.shape[1])
    assert m.fit_history[0][0] == 1
    assert np.allclose(m.doc_topic.sum(axis=1), 1.0)
    assert m.coherence(5).shape == (3,)


def test_vae_transform_is_empty_for_no_documents():
    texts, emb, vocab = planted()
    m = small_vae().fit(texts, emb, vocab, iters=2)
    assert m.transform([]).shape == (0, 0)
    assert m.transform(texts[:4]).shape == (4, 3)


def test_same_bits_on_1_and_4_cpus(outputs_on_1_and_4_cpus):
    script = f"""
import hashlib, sys
sys.path.insert(0, {HERE!r})
import numpy as np
from _morvel import ETM
from test_etm import planted
texts, emb, vocab = planted(seed=5)
for kw in ({{}}, {{"inference": "vae", "hidden_size": 16, "batch_size": 16, "contrastive": True}}):
    m = ETM(3, seed=9, convergence_tol=0.0, **kw).fit(texts, emb, vocab, iters=4)
    h = hashlib.sha256(np.array(m.fit_history).tobytes() + m.topic_word.tobytes() + m.topic_embeddings.tobytes()
                       + m.doc_topic.tobytes())
    print(h.hexdigest())
"""
    assert len(outputs_on_1_and_4_cpus(script)) == 1


# ---- refits

def test_failed_refit_keeps_the_model_and_its_vocabulary():
    texts, emb, vocab = planted()
    m = ETM(3, seed=2).fit(texts, emb, vocab, iters=3)
    before = (m.topic_word.copy(), m.vocabulary, m.doc_names)
    other = [w.upper() for w in vocab]
    with pytest.raises(TypeError):
        m.fit([[w.upper() for w in d] for d in texts], emb, other, progress=42)
    assert np.array_equal(m.topic_word, before[0])
    assert m.vocabulary == before[1] and m.doc_names == before[2]


def test_interrupted_em_fit_keeps_the_model():
    texts, emb, vocab = planted()
    m = ETM(3, seed=2).fit(texts, emb, vocab, iters=3)
    before = m.topic_word.copy()

    def stop(*args):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(texts[:30], emb, vocab, iters=5, progress=stop)
    assert np.array_equal(m.topic_word, before)
    assert m.doc_topic.shape == (90, 3)


def test_em_history_is_not_sized_from_iters():
    texts, emb, vocab = planted()
    m = ETM(3, seed=2, convergence_tol=1e-3).fit(texts, emb, vocab, iters=2**62)
    assert m.converged and 2 <= len(m.fit_history) < 1000


def test_ctrl_c_stops_a_vae_fit_and_keeps_the_model():
    texts, emb, vocab = planted()
    m = small_vae().fit(texts, emb, vocab, iters=1)
    before = m.topic_word.copy()
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
        m.fit(texts, emb, vocab, iters=10**9, convergence_tol=0.0)
    assert np.array_equal(m.topic_word, before) and len(m.fit_history) == 1


def test_diverged_vae_fit_is_refused_and_keeps_the_model():
    texts, emb, vocab = planted()
    m = small_vae(lr=1e300).fit(texts, emb, vocab, iters=0)
    before = m.topic_word.copy()
    with pytest.raises(ValueError, match=r"^ETM fit diverged: topic_word is not finite \(lr too large\?\)$"):
        m.fit(texts, emb, vocab, iters=3)
    assert np.array_equal(m.topic_word, before) and m.fit_history == []


@pytest.mark.parametrize("hidden_size", [2**40, 2**63])
def test_impossible_hidden_size_is_a_memory_error(hidden_size):
    texts, emb, vocab = planted()
    with pytest.raises(MemoryError):
        ETM(3, inference="vae", hidden_size=hidden_size).fit(texts, emb, vocab, iters=1)


def test_foreign_corpus_is_kept_on_the_fitted_vocabulary():
    # The corpus numbers its words in its own order; the model's ids follow `vocabulary`.
    c = Corpus.from_documents([["b", "zz", "a"], ["c", "b"], ["zz"]], doc_names=["x", "y", "z"])
    vocab = ["a", "b", "c"]
    m = ETM(2, seed=3).fit(c, np.eye(3), vocab, iters=2)
    assert m.vocabulary == vocab
    assert m.doc_names == ["x", "y", "z"]
    assert m.doc_topic.shape == (3, 2)
    assert m.coherence(2).shape == (2,)


# ---- saves

@pytest.mark.parametrize("inference", ["em", "vae"])
def test_save_load_round_trip(tmp_path, inference):
    texts, emb, vocab = planted()
    m = ETM(3, inference=inference, hidden_size=16, batch_size=16, seed=4).fit(texts, emb, vocab, iters=3)
    m.topic_names = ["x", "y", "z"]
    path = tmp_path / "m.bin"
    m.save(str(path))
    n = ETM.load(str(path))
    for name in ("topic_word", "topic_embeddings", "doc_topic"):
        assert np.array_equal(getattr(n, name), getattr(m, name)), name
    assert n.bound == m.bound and n.converged == m.converged
    assert (n.vocabulary, n.topic_names, n.doc_names, n.settings) == (m.vocabulary, m.topic_names, m.doc_names,
                                                                       m.settings)
    assert n.fit_history == [] and m.fit_history != []
    assert np.array_equal(n.transform(texts[:5]), m.transform(texts[:5]))
    again = tmp_path / "again.bin"
    n.save(str(again))
    assert again.read_bytes() == path.read_bytes()
    (tmp_path / "tail.bin").write_bytes(path.read_bytes() + b"\x00")
    assert np.array_equal(ETM.load(str(tmp_path / "tail.bin")).topic_word, m.topic_word)


# A walker over the saved record, so crafted files change one field and stay well-formed elsewhere.
def _split(data):
    pos = 8
    out = []

    def take(n):
        nonlocal pos
        b = data[pos:pos + n]
        pos += n
        return b

    def u64():
        return struct.unpack("<Q", take(8))[0]

    def vec(size):
        take(u64() * size)

    def strings():
        for _ in range(u64()):
            take(u64())

    def corpus():
        strings()
        for _ in range(u64()):
            vec(4)
        strings()
        strings()
        vec(4)
        vec(4)

    def rows():
        for _ in range(u64()):
            vec(8)

    def opt(f):
        def read():
            if take(1) == b"\x01":
                f()
        return read

    f64, string, flag = (lambda: take(8)), (lambda: take(u64())), (lambda: take(1))
    fields = ([f64, string] + [f64] * 9 + [string, flag, f64, f64, flag, strings, strings, opt(corpus)]
              + [opt(rows)] * 2 + [opt(lambda: vec(8))] * 2 + [opt(rows), opt(f64), opt(flag)]
              + [opt(rows)] * 3 + [opt(f64), opt(flag), opt(f64), opt(f64)] + [opt(lambda: vec(8))] * 8)
    for f in fields:
        start = pos
        f()
        out.append(data[start:pos])
    assert pos == len(data)
    return data[:8], out


def _absent():
    return b"\x00"


def _u64(v):
    return struct.pack("<Q", v)


def _opt_u64(v):
    return b"\x01" + _u64(v)


def _vec(values):
    return b"\x01" + struct.pack("<Q", len(values)) + struct.pack(f"<{len(values)}d", *values)


def _rows(rows):
    return b"\x01" + struct.pack("<Q", len(rows)) + b"".join(
        struct.pack("<Q", len(r)) + struct.pack(f"<{len(r)}d", *r) for r in rows)


@pytest.mark.parametrize("inference", ["em", "vae"])
def test_crafted_files_are_refused(tmp_path, inference):
    texts, emb, vocab = planted()
    m = ETM(3, inference=inference, hidden_size=4, batch_size=16, seed=4).fit(texts, emb, vocab, iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    header, fields = _split(path.read_bytes())
    assert len(fields) == 41
    K, V, E, H = 3, len(vocab), emb.shape[1], 4

    def variant(**changes):
        f = list(fields)
        for index, value in changes.items():
            f[int(index[1:]) - 1] = value
        return header + b"".join(f)

    common = {
        "header_only": header,
        "truncated": path.read_bytes()[:-5],
        "tag17": header[:7] + bytes([17]) + b"".join(fields),
        "tag27": header[:7] + bytes([27]) + b"".join(fields),
        "no_corpus": variant(f19=_absent()),
        "k_too_big": variant(f1=_u64(V + 1)),
        "k_one": variant(f1=_u64(1)),
        "names": variant(f17=struct.pack("<Q", 1) + struct.pack("<Q", 1) + b"x"),
        "bad_flag": variant(f16=b"\x02"),
        "unknown_inference": variant(f2=struct.pack("<Q", 2) + b"xx"),
    }
    if inference == "em":
        cases = dict(common,
                     short_beta=variant(f20=_rows([[0.0] * V] * (K - 1))),
                     ragged_alpha=variant(f21=_rows([[0.0] * E, [0.0] * E, [0.0] * (E + 1)])),
                     mu=variant(f22=_vec([0.0] * K)),
                     sigma=variant(f23=_vec([0.0] * ((K - 1) ** 2 + 1))),
                     lambda_rows=variant(f24=_rows([[0.0] * (K - 1)] * 3)),
                     both_models=variant(f30=b"\x01" + struct.pack("<d", 0.0)),
                     no_model=variant(f20=_absent(), f21=_absent(), f22=_absent(), f23=_absent(), f24=_absent(),
                                      f25=_absent(), f26=_absent()))
    else:
        cases = dict(common,
                     theta_rows=variant(f29=_rows([[0.0] * K] * 2)),
                     enc_v=variant(f32=_opt_u64(V + 1)),
                     huge_h=variant(f33=_opt_u64(2 ** 62)),
                     w1=variant(f34=_vec([0.0] * (H * V - 1))),
                     w_logvar=variant(f40=_absent()),
                     b_logvar=variant(f41=_vec([0.0] * (K + 1))))
    lines = load_in_child("ETM", tmp_path, cases)
    for name, line in lines.items():
        assert line.startswith("ValueError"), (name, line)
    assert "file was saved by model ProdLDA but you are trying to load it as ETM" in lines["tag17"]
    assert "file was saved by model unknown but you are trying to load it as ETM" in lines["tag27"]
    assert "not a valid morvel model file" in lines["header_only"]
    assert "not a valid morvel model file" in lines["no_corpus"]


@pytest.mark.parametrize("changes, message", [
    (dict(f2=struct.pack("<Q", 2) + b"EM"), 'inference must be "em" or "vae"'),
    (dict(f3=struct.pack("<d", -1.0)), "convergence_tol must be finite and >= 0 (got -1)"),
    (dict(f4=struct.pack("<d", 2.0)), "sigma_shrink must be <= 1"),
    (dict(f5=struct.pack("<d", 0.0)), "prior_variance must be > 0"),
    (dict(f9=struct.pack("<d", float("nan"))), "lr must be finite and >= 0 (got NaN)"),
    (dict(f10=struct.pack("<d", -1.0)), "wdecay must be finite and >= 0 (got -1)"),
    (dict(f12=struct.pack("<Q", 5) + b"gauss"), 'prior must be "laplace", "dirichlet", or "stick_breaking", got "gauss"'),
    (dict(f13=b"\x01", f15=struct.pack("<d", float("inf"))), "contrastive_temp must be > 0 and finite"),
])
def test_files_with_settings_the_constructor_refuses_are_refused(tmp_path, changes, message):
    texts, emb, vocab = planted()
    m = small_vae().fit(texts, emb, vocab, iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    assert ETM(**ETM.load(str(path)).settings).settings == m.settings
    header, fields = _split(path.read_bytes())
    f = list(fields)
    for index, value in changes.items():
        f[int(index[1:]) - 1] = value
    path.write_bytes(header + b"".join(f))
    with pytest.raises(ValueError) as e:
        ETM.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {message}"


def test_unfitted_file_loads_unfitted(tmp_path):
    texts, emb, vocab = planted()
    m = ETM(3, seed=4).fit(texts, emb, vocab, iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    header, fields = _split(path.read_bytes())
    fields[15] = b"\x00"
    (tmp_path / "u.bin").write_bytes(header + b"".join(fields))
    n = ETM.load(str(tmp_path / "u.bin"))
    assert repr(n) == "ETM(num_topics=3, inference=em, fitted=false)"
    with pytest.raises(RuntimeError):
        n.topic_word
