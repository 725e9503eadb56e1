import inspect
import math
import struct
import warnings

import numpy as np
import pytest

import _morvel
from ctrl_c import ctrl_c_during
from procs import load_in_child
from _morvel import ProdLDA
import saved_fields as sf
from synth import disjoint_corpus

DOCS = disjoint_corpus(num_topics=3, per=5, docs=40, length=20, seed=1)
SMALL = dict(hidden_size=8, batch_size=8, seed=5)


def fitted(iters=5, **kw):
    return ProdLDA(3, **{**SMALL, **kw}).fit(DOCS, iters=iters, progress=False)


# ---- construction


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(num_topics=0), ValueError, "num_topics must be >= 1, got 0"),
    (dict(num_topics=-3), ValueError, "num_topics must be >= 1, got -3"),
    (dict(num_topics=1, convergence_tol=-1.0), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    (dict(convergence_tol=float("nan")), ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    (dict(num_topics=1), ValueError, "need at least 2 topics"),
    (dict(alpha=0.0), ValueError, "alpha must be > 0"),
    (dict(alpha=float("inf")), ValueError, "alpha must be > 0"),
    (dict(dropout=1.0), ValueError, "dropout must be in [0, 1)"),
    (dict(dropout=float("nan")), ValueError, "dropout must be in [0, 1)"),
    (dict(lr=0.0, hidden_size=0), ValueError, "lr must be finite and > 0 (got 0)"),
    (dict(hidden_size=0, batch_size=0), ValueError, "hidden_size must be >= 1"),
    (dict(batch_size=0), ValueError, "batch_size must be >= 1"),
    (dict(prior="Laplace"), ValueError, 'prior must be "laplace", "dirichlet", or "stick_breaking", got "Laplace"'),
    (dict(prior='a"b'), ValueError, 'prior must be "laplace", "dirichlet", or "stick_breaking", got "a\\"b"'),
    (dict(contrastive=True, contrastive_weight=-1.0, contrastive_temp=0.0), ValueError,
     "contrastive_weight must be >= 0 and finite"),
    (dict(contrastive=True, contrastive_temp=0.0), ValueError, "contrastive_temp must be > 0 and finite"),
    (dict(alpha="x"), TypeError, "argument 'alpha'"),
    (dict(seed=-1), OverflowError, ""),
])
def test_constructor_errors_in_order(kwargs, exc, message):
    kwargs = {"num_topics": 2, **kwargs}
    with pytest.raises(exc) as e:
        ProdLDA(**kwargs)
    assert message in str(e.value)


def test_constructor_accepts_edges_and_reports_settings():
    m = ProdLDA(5, convergence_tol=-0.0, dropout=0.0, prior="stick_breaking", contrastive_weight=-1.0,
                contrastive_temp=0.0)
    assert repr(m) == "ProdLDA(num_topics=5, fitted=false)"
    assert m.prior == "stick_breaking" and m.contrastive is False and m.num_topics == 5 and m.seed == 13
    s = m.settings
    assert list(s) == ["num_topics", "alpha", "hidden_size", "dropout", "batch_size", "lr", "convergence_tol",
                       "seed", "prior", "contrastive", "contrastive_weight", "contrastive_temp", "em_tol"]
    assert s["contrastive_weight"] == -1.0 and s["contrastive_temp"] == 0.0 and s["em_tol"] is None
    assert str(inspect.signature(ProdLDA)).startswith(
        "(num_topics, *, alpha=1.0, hidden_size=100, dropout=0.2, batch_size=200, lr=0.002, convergence_tol=0.0, "
        "seed=13, prior=")
    assert ProdLDA.__text_signature__ if hasattr(ProdLDA, "__text_signature__") else True


@pytest.mark.parametrize("kwargs, tol", [
    (dict(em_tol=0.01), 0.01),
    (dict(em_tol=0.01, convergence_tol=0.001), 0.001),
])
def test_em_tol_warns_and_folds(kwargs, tol):
    with pytest.warns(DeprecationWarning, match=r"ProdLDA\(em_tol=\) is deprecated; use convergence_tol= instead"):
        m = ProdLDA(2, **kwargs)
    assert m.settings["convergence_tol"] == tol and m.settings["em_tol"] is None


def test_em_tol_warns_before_checks_and_as_error():
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match=r"convergence_tol .*\(got -1\)"):
        ProdLDA(2, em_tol=-1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            ProdLDA(2, em_tol=0.01)


# ---- fitting


def test_fit_results_and_getters():
    m = fitted(iters=3)
    assert repr(m) == "ProdLDA(num_topics=3, fitted=true)"
    tw, dt = m.topic_word, m.doc_topic
    assert tw.shape == (3, len(m.vocabulary)) and dt.shape == (len(DOCS), 3)
    assert np.allclose(tw.sum(1), 1) and np.allclose(dt.sum(1), 1)
    assert len(m.bound_history) == 3 and m.epochs_run == 3 and m.bound == m.bound_history[-1]
    assert m.fit_history == [(i + 1, b) for i, b in enumerate(m.bound_history)]
    assert m.converged is False and m.early_stopped is False
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert len(m.doc_names) == len(DOCS)
    assert len(m.top_words(3)) == 3 and len(m.top_words(3, topic=1)) == 3
    assert m.coherence(5).shape == (3,)


def test_no_epochs_uses_the_untrained_network():
    m = fitted(iters=0)
    assert math.isnan(m.bound) and m.bound_history == [] and m.epochs_run == 0 and m.converged is False
    assert np.allclose(m.doc_topic.sum(1), 1)


@pytest.mark.parametrize("prior", ["laplace", "dirichlet", "stick_breaking"])
@pytest.mark.parametrize("contrastive", [False, True])
def test_every_prior_trains_to_finite_values(prior, contrastive):
    m = fitted(iters=4, prior=prior, contrastive=contrastive)
    assert all(math.isfinite(b) for b in m.bound_history)
    assert np.allclose(m.doc_topic.sum(1), 1) and np.allclose(m.transform(DOCS[:5]).sum(1), 1)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_planted_topics_recovered(seed):
    docs = disjoint_corpus(num_topics=3, per=5, docs=300, length=30, seed=seed, mix=1.0)
    m = ProdLDA(3, hidden_size=32, batch_size=32, lr=0.01, seed=seed, dropout=0.0).fit(docs, iters=60,
                                                                                       progress=False)
    owners = set()
    for words in m.top_words(4):
        prefixes = {w.split("_")[0] for w in words}
        assert len(prefixes) == 1, words
        owners |= prefixes
    assert owners == {"w0", "w1", "w2"}


def test_fit_errors_in_order():
    m = ProdLDA(3)
    with pytest.raises(ValueError, match="fit\\(\\) expects a Corpus or a list of token lists"):
        m.fit(5)
    with pytest.raises(ValueError, match="vocabulary must have at least num_topics words"):
        m.fit([["a", "b"]], progress=5)
    with pytest.raises(TypeError, match="progress must be callable, a bool, or None, got int"):
        m.fit([["a", "b", "c"]], progress=5)
    with pytest.raises(OverflowError):
        m.fit(DOCS, iters=-1)
    ProdLDA(3, hidden_size=2).fit([["a", "b", "c"], ["c", "a"]], iters=1, progress=False)  # V = K is fine


def test_fit_tolerance_argument_is_per_call():
    m = ProdLDA(3, **SMALL)
    m.fit(DOCS, iters=30, convergence_tol=0.5, progress=False)
    assert m.converged is True and m.epochs_run == 2
    assert m.settings["convergence_tol"] == 0.0
    m.fit(DOCS, iters=3, convergence_tol=float("nan"), progress=False)
    assert m.epochs_run == 3 and m.converged is False


def test_progress_sequence_with_early_stop():
    seen = []
    m = ProdLDA(3, convergence_tol=0.5, **SMALL)
    m.fit(DOCS, iters=10, progress=lambda i, n, p: seen.append((i, n, p["ll"])))
    assert [(i, n) for i, n, _ in seen] == [(1, 10), (2, 10), (2, 2)]
    assert [ll for *_, ll in seen[:2]] == m.bound_history and m.converged


def test_one_document_corpus_trains_nothing_and_never_converges():
    # Its only minibatch has one document and is skipped: no epoch has a bound to compare.
    m = ProdLDA(2, convergence_tol=0.1, **SMALL).fit([["a", "b", "a"]], iters=6, progress=False)
    assert m.epochs_run == 6 and not m.converged
    assert len(m.bound_history) == 6 and all(math.isnan(b) for b in m.bound_history) and math.isnan(m.bound)


def test_diverged_fit_is_refused_and_keeps_the_model():
    m = fitted(iters=0, lr=1e300)
    before = m.topic_word.copy()
    with pytest.raises(ValueError, match=r"^ProdLDA fit diverged: a network weight is not finite \(lr too large\?\)$"):
        m.fit(DOCS, iters=3, progress=False)
    assert np.array_equal(m.topic_word, before) and m.epochs_run == 0


def test_ctrl_c_without_a_callback_keeps_the_model():
    m = fitted(iters=1)
    before = m.topic_word.copy()
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
        m.fit(DOCS, iters=10**9, progress=False)
    assert np.array_equal(m.topic_word, before) and m.epochs_run == 1


@pytest.mark.parametrize("hidden_size", [2**40, 2**63])
def test_impossible_hidden_size_is_a_memory_error(hidden_size):
    m = ProdLDA(3, hidden_size=hidden_size)
    with pytest.raises(MemoryError):
        m.fit(DOCS, iters=1, progress=False)
    assert repr(m) == "ProdLDA(num_topics=3, fitted=false)"


def test_interrupt_keeps_the_previous_model():
    m = fitted(iters=2)
    before = (m.bound_history, m.topic_word.copy())

    def stop(i, n, p):
        if i == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS, iters=5, progress=stop)
    assert m.bound_history == before[0] and np.array_equal(m.topic_word, before[1])

    def noisy(i, n, p):
        raise RuntimeError("ignored")

    m.fit(DOCS, iters=2, progress=noisy)  # an Exception from the callback does not stop the fit
    assert m.epochs_run == 2


def test_refit_is_reproducible_and_resets_names():
    a = fitted(iters=3)
    b = fitted(iters=3)
    assert a.bound_history == b.bound_history
    assert np.array_equal(a.topic_word, b.topic_word) and np.array_equal(a.doc_topic, b.doc_topic)
    a.topic_names = ["x", "y", "z"]
    a.fit(DOCS, iters=3, progress=False)
    assert a.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert np.array_equal(a.topic_word, b.topic_word)


def test_same_bits_on_1_and_4_cpus(outputs_on_1_and_4_cpus):
    script = f"""
import hashlib, sys
sys.path.insert(0, {str(__import__("os").path.dirname(__file__))!r})
import numpy as np
from _morvel import ProdLDA
import saved_fields as sf
from synth import disjoint_corpus
docs = disjoint_corpus(num_topics=3, per=5, docs=90, length=20, seed=4)
for prior in ("laplace", "dirichlet", "stick_breaking"):
    m = ProdLDA(3, hidden_size=16, batch_size=16, prior=prior, contrastive=True, seed=9).fit(docs, iters=4, progress=False)
    h = hashlib.sha256(np.array(m.bound_history).tobytes() + m.topic_word.tobytes() + m.doc_topic.tobytes())
    print(prior, h.hexdigest())
# A vocabulary wide enough that the decoder's columns go to the pool.
rng = np.random.default_rng(5)
wide = [[f"w{{x}}" for x in rng.integers(0, 800, 40)] for _ in range(200)]
m = ProdLDA(10, hidden_size=21, batch_size=64, seed=9).fit(wide, iters=2, progress=False)
print("wide", hashlib.sha256(np.array(m.bound_history).tobytes() + m.topic_word.tobytes()).hexdigest())
"""
    assert len(outputs_on_1_and_4_cpus(script)) == 1


def test_fit_transform_matches_doc_topic():
    m = ProdLDA(3, **SMALL)
    dt = m.fit_transform(DOCS[:12])
    assert np.array_equal(dt, m.doc_topic) and m.epochs_run == 200


# ---- methods


def test_methods_need_a_fit_after_their_argument_checks():
    m = ProdLDA(3)
    for call in (lambda: m.topic_word, lambda: m.doc_topic, lambda: m.bound, lambda: m.bound_history,
                 lambda: m.fit_history, lambda: m.converged, lambda: m.epochs_run, lambda: m.topic_names,
                 lambda: m.vocabulary, lambda: m.doc_names, lambda: m.transform(DOCS), lambda: m.top_words(),
                 lambda: m.coherence(), lambda: m.save("x.bin")):
        with pytest.raises(RuntimeError, match="model is not fitted yet; call fit\\(\\) first"):
            call()
    with pytest.raises(TypeError, match="must be a non-negative int, got a bool"):
        m.coherence(True)


@pytest.mark.parametrize("n, message", [
    (True, "coherence()'s `n` (number of top words per topic) must be a non-negative int, got a bool."),
    (-1, "coherence()'s `n` (number of top words per topic) must be a non-negative int."),
    (2.5, "coherence()'s `n` (number of top words per topic) must be a non-negative int."),
    ([["a"]], "coherence()'s first positional argument is `n`"),
])
def test_coherence_n_errors(n, message):
    with pytest.raises(TypeError) as e:
        fitted(iters=1).coherence(n)
    assert str(e.value).startswith("argument 'n': ") and message in str(e.value)


def test_transform_and_top_words_edges():
    m = fitted(iters=2)
    assert m.transform([["nothing", "known"], []]).shape == (2, 3)
    assert m.transform([]).shape == (0, 0)
    assert np.array_equal(m.transform(DOCS), m.doc_topic)  # the same deterministic pass
    with pytest.raises(ValueError, match="transform\\(\\) expects a Corpus or a list of token lists"):
        m.transform(3)
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(3, topic=3)
    tiny = ProdLDA(2, **SMALL).fit([["a", "b"], ["b", "a"]], iters=1, progress=False)
    assert [len(t) for t in tiny.top_words(3)] == [2, 2]


def test_topic_names_setter():
    m = ProdLDA(3)
    m.topic_names = ["a", "b", "c"]  # allowed before a fit
    with pytest.raises(RuntimeError):
        m.topic_names
    with pytest.raises(ValueError, match="topic_names must have length 3 \\(got 4\\)"):
        m.topic_names = ["a", "b", "c", "d"]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.topic_names


# ---- save and load


def test_save_load_round_trip(tmp_path):
    m = fitted(iters=3, prior="dirichlet")
    m.topic_names = ["x", "y", "z"]
    path = tmp_path / "m.bin"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x11"
    path.write_bytes(data + b"trailing")
    n = ProdLDA.load(str(path))
    for getter in ("topic_word", "doc_topic"):
        assert np.array_equal(getattr(m, getter), getattr(n, getter))
    for getter in ("bound_history", "converged", "epochs_run", "settings", "topic_names", "vocabulary",
                   "doc_names", "prior"):
        assert getattr(m, getter) == getattr(n, getter)
    assert math.isclose(m.bound, n.bound) and np.array_equal(m.transform(DOCS[:6]), n.transform(DOCS[:6]))
    again = tmp_path / "again.bin"
    n.save(str(again))
    assert again.read_bytes() == data


# The saved record's layout, so crafted files can change one field and stay well-formed elsewhere.
LAYOUT = ([sf.WORD] * 8 + [sf.string, sf.BYTE, sf.WORD, sf.WORD, sf.BYTE, sf.STRINGS, sf.opt(sf.CORPUS),
                          sf.opt(sf.ROWS), sf.opt(sf.WORD), sf.opt(sf.VEC), sf.opt(sf.BYTE), sf.opt(sf.WORD)]
          + [sf.opt(sf.WORD)] * 3 + [sf.opt(sf.VEC)] * 13)


def test_crafted_files_are_refused(tmp_path):
    m = fitted(iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    assert len(fields) == 36
    K, V = 3, len(m.vocabulary)

    def variant(**changes):
        return sf.variant(header, fields, **changes)

    cases = {
        "truncated": path.read_bytes()[:-5],
        "combined_tag": header[:7] + bytes([24]) + b"".join(fields),
        "no_corpus": variant(f15=sf.absent()),
        "k_mismatch": variant(f23=sf.u64(4)),
        "v_mismatch": variant(f21=sf.u64(V + 1)),
        "h_missing": variant(f22=sf.absent()),
        "short_beta": variant(f32=sf.vec([0.0] * (K * V - 1))),
        "absent_w1": variant(f24=sf.absent()),
        "huge_h": variant(f22=sf.u64(2 ** 62)),
        "bn_width": variant(f33=sf.vec([0.0] * (K + 1))),
        "bad_flag": variant(f19=b"\x01\x02"),
        "doc_rows": variant(f16=b"\x01" + struct.pack("<Q", 0)),
    }
    lines = load_in_child("ProdLDA", tmp_path, cases)
    for name, line in lines.items():
        assert line.startswith("ValueError"), (name, line)
    assert "file was saved by model CombinedTM but you are trying to load it as ProdLDA" in lines["combined_tag"]
    assert "not a valid morvel model file" in lines["no_corpus"]


def test_loaded_variants(tmp_path):
    m = fitted(iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    header, fields = sf.split(path.read_bytes(), LAYOUT)

    # An unfitted record keeps its settings and names.
    f = list(fields)
    f[12] = b"\x00"
    path.write_bytes(header + b"".join(f))
    n = ProdLDA.load(str(path))
    assert n.settings == m.settings and repr(n) == "ProdLDA(num_topics=3, fitted=false)"
    with pytest.raises(RuntimeError):
        n.topic_word

    # Without the log-variance statistics a fitted record still loads.
    f = list(fields)
    f[34] = f[35] = b"\x00"
    path.write_bytes(header + b"".join(f))
    assert np.array_equal(ProdLDA.load(str(path)).topic_word, m.topic_word)


def f64(v):
    return struct.pack("<d", v)


@pytest.mark.parametrize("changes, message", [
    (dict(f2=struct.pack("<Q", 0)), "hidden_size must be >= 1"),
    (dict(f3=f64(float("nan"))), "alpha must be > 0"),
    (dict(f4=f64(1.0)), "dropout must be in [0, 1)"),
    (dict(f5=struct.pack("<Q", 0)), "batch_size must be >= 1"),
    (dict(f6=f64(-1.0)), "lr must be finite and > 0 (got -1)"),
    (dict(f7=f64(float("inf"))), "convergence_tol must be finite and >= 0 (got inf)"),
    (dict(f9=struct.pack("<Q", 9) + b"Dirichlet"),
     'prior must be "laplace", "dirichlet", or "stick_breaking", got "Dirichlet"'),
    (dict(f10=b"\x01", f12=f64(0.0)), "contrastive_temp must be > 0 and finite"),
])
def test_files_with_settings_the_constructor_refuses_are_refused(tmp_path, changes, message):
    m = fitted(iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    assert ProdLDA(**ProdLDA.load(str(path)).settings).settings == m.settings
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    path.write_bytes(sf.variant(header, fields, **changes))
    with pytest.raises(ValueError) as e:
        ProdLDA.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {message}"
