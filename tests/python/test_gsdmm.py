import re
import struct
import warnings

import numpy as np
import pytest

from _morvel import GSDMM, Corpus
from synth import corpus_file, one_topic_texts

DOCS = [["a", "b", "a"], ["c", "d"], ["a", "b"], ["d", "c", "c"], ["e", "f", "e"], ["f", "e"]]
# The small fixtures fill or fragment their clusters on purpose; the advice is tested on its own.
pytestmark = pytest.mark.filterwarnings("ignore:GSDMM (used|fragmented):UserWarning")
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
THREADS = ("GSDMM's Movie Group Process discovers the cluster count K sequentially (within-sweep reinforcement "
           "drives the collapse), so num_threads>1 would make K depend on the thread count. Only num_threads=1 is "
           "supported. Use num_threads>1 on the other collapsed-Gibbs count models (DMR, LabeledLDA, SeededLDA, BTM) "
           "instead.")


def fitted(k=4, **kw):
    kw.setdefault("iters", 10)
    return GSDMM(k, seed=3).fit(DOCS, **kw)


def sampler_size(K, V, D, T):
    """Bytes of the saved sampler state (after its presence byte)."""
    return 32 + 2 * (8 + 4 * K) + 8 + K * (8 + 4 * V) + 8 + 8 * D + 8 + 24 * T


# ---- construction and fit arguments


@pytest.mark.parametrize("args, kw, message", [
    ((0,), {}, "num_topics must be >= 1, got 0"),
    ((1,), {"alpha": 0.0}, "num_topics (max clusters) must be >= 2"),
    ((3,), {"alpha": float("inf")}, "alpha and beta must be > 0"),
    ((3,), {"beta": 0.0}, "alpha and beta must be > 0"),
    ((3,), {"beta": float("nan"), "num_threads": 2}, "alpha and beta must be > 0"),
    ((3,), {"num_threads": 2}, THREADS),
])
def test_constructor_errors_in_order(args, kw, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        GSDMM(*args, **kw)


def test_unfitted_object():
    m = GSDMM(5, num_threads=0)
    assert (m.num_topics, m.max_topics, repr(m)) == (0, 5, "GSDMM(num_topics=0, k_max=5, fitted=false)")
    assert m.settings == {"num_topics": 5, "alpha": 0.1, "beta": 0.1, "seed": 13, "num_threads": 1}
    m.topic_names = []
    for name in ("topic_word", "doc_topic", "doc_cluster", "vocabulary", "topic_names", "fit_history"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.transform(DOCS)


def test_fit_errors_in_order(tmp_path):
    # The thread count is refused before any progress bar is built, progress before the data.
    with pytest.raises(ValueError, match=re.escape(THREADS)):
        GSDMM(3).fit(42, num_threads=2, progress="bad")
    with pytest.raises(TypeError, match="^progress must be callable, a bool, or None, got str$"):
        GSDMM(3).fit(42, progress="bad")
    with pytest.raises(ValueError, match=r"^fit\(\) expects a Corpus or a list of token lists$"):
        GSDMM(3).fit(42)
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        GSDMM(3).fit(corpus_file(tmp_path / "none.crp", ["a"], []))
    with pytest.raises(ValueError, match=r"^beta=1e308 is too large: V\*beta overflows to infinity \(V=6\)"
                       .replace("1e308", "1" + "0" * 308)):
        GSDMM(3, beta=1e308).fit(DOCS)
    GSDMM(3).fit(DOCS, num_threads=0, iters=1)


def test_fit_results_and_interrupt():
    m = fitted()
    U = m.num_topics
    assert 1 <= U <= 4 and m.max_topics == 4
    assert m.topic_word.shape == (U, 6) and np.allclose(m.topic_word.sum(axis=1), 1.0)
    assert m.doc_topic.shape == (6, U) and np.allclose(m.doc_topic.sum(axis=1), 1.0)
    assert m.doc_cluster.dtype == np.int64 and sorted(set(m.doc_cluster)) == list(range(U))
    assert m.topic_names == [f"topic_{j}" for j in range(U)]
    assert (m.converged, m.early_stopped) == (False, False)
    assert repr(m) == f"GSDMM(num_topics={U}, k_max=4, fitted=true)"
    before = m.topic_word

    def stop(it, total, payload):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS, iters=5, progress=stop)
    assert np.array_equal(m.topic_word, before)


def test_planted_clusters_are_found():
    docs = one_topic_texts(num_topics=4, docs=160, seed=2)
    m = GSDMM(12, seed=1).fit(docs, iters=30)
    assert m.num_topics == 4
    truth = np.arange(len(docs)) % 4
    for t in range(4):
        assert len(set(m.doc_cluster[truth == t])) == 1
    assert len(set(m.doc_cluster[:4])) == 4


# ---- trace, progress and the verbose line


@pytest.mark.parametrize("kw, sweeps", [
    ({"iters": 30}, list(range(1, 31))),
    ({"iters": 101}, list(range(2, 101, 2)) + [101]),
    ({"iters": 30, "progress_interval": 7}, [7, 14, 21, 28, 30]),
    ({"iters": 5, "progress_interval": 9}, [5]),
])
def test_trace_cadence(kw, sweeps):
    seen = []
    m = GSDMM(3, seed=2).fit(DOCS, progress=lambda it, total, p: seen.append((it, total, list(p))), **kw)
    assert [s for s, _ in m.cluster_count_history] == sweeps
    assert [s for s, _ in m.fit_history] == sweeps == [s for s, _ in m.log_likelihood_history]
    assert seen == [(s, kw["iters"], ["clusters", "ll"]) for s in sweeps]


def test_progress_payload_matches_the_trace():
    payloads = []
    m = GSDMM(3, seed=2).fit(DOCS, iters=4, progress=lambda it, total, p: payloads.append(p))
    assert [(p["clusters"], p["ll"]) for p in payloads] == [
        (c, ll) for (_, c), (_, ll) in zip(m.cluster_count_history, m.log_likelihood_history)]
    assert all(type(p["clusters"]) is int and type(p["ll"]) is float for p in payloads)


def test_report_interval_is_deprecated():
    with pytest.warns(DeprecationWarning, match=r"^GSDMM\.fit\(report_interval=\) is deprecated"):
        m = GSDMM(3).fit(DOCS, iters=12, report_interval=5)
    assert [s for s, _ in m.fit_history] == [5, 10, 12]
    with pytest.warns(DeprecationWarning):
        m = GSDMM(3).fit(DOCS, iters=12, progress_interval=3, report_interval=5)
    assert [s for s, _ in m.fit_history] == [3, 6, 9, 12]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            GSDMM(3).fit(DOCS, iters=2, report_interval=5)


def test_verbose_line(capfd):
    GSDMM(3).fit(DOCS, iters=30, progress_interval=10, verbose=True)
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 3
    for line, s in zip(lines, (10, 20, 30)):
        assert re.fullmatch(rf"\[GSDMM\] sweep {s}/30  [1-3] clusters  ll=-\d+\.\d{{4}}  \(\d+\.\ds\)", line), line
    with pytest.raises(TypeError):
        GSDMM(3).fit(DOCS, verbose=1)


def test_no_tokens_give_nan_likelihood(tmp_path, capfd):
    corpus = corpus_file(tmp_path / "empty.crp", ["a"], [[], []])
    payloads = []
    m = GSDMM(2).fit(corpus, iters=2, verbose=True, progress=lambda it, total, p: payloads.append(p))
    assert all(np.isnan(ll) for _, ll in m.fit_history)
    assert all(np.isnan(p["ll"]) for p in payloads)
    assert "ll=NaN" in capfd.readouterr().err
    assert m.doc_topic.shape == (2, 1)


# ---- warnings


def test_warnings():
    docs = one_topic_texts(num_topics=4, docs=80, seed=3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        GSDMM(2).fit(docs, iters=0)
        assert caught == []
        GSDMM(2).fit(docs, iters=5)
    assert [type(w.message) for w in caught] == [UserWarning]
    assert str(caught[0].message).startswith("GSDMM used 2 of 2 clusters, at or near the num_topics/K_max cap.")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert GSDMM(2).fit(docs, iters=5).num_topics == 2  # advice never fails a fit
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        one = GSDMM(4).fit([["a", "b", "b"]], iters=5)  # one cluster: neither the cap nor fragmentation
    assert (one.num_topics, list(one.doc_cluster)) == (1, [0])
    long_docs = [["a", "b"] * 26, ["c", "d"] * 26]
    with pytest.warns(UserWarning, match="^GSDMM documents average 52 tokens. "):
        GSDMM(10).fit(long_docs, iters=2)


# ---- transform


def test_transform():
    m = fitted()
    U = m.num_topics
    rows = m.transform([["a", "b"], ["zzz"], ["A", "B"], []])
    assert rows.shape == (4, U) and np.allclose(rows.sum(axis=1), 1.0)
    # Unknown words (matched exactly, so "A" is unknown) leave the size prior m_k + alpha.
    sizes = np.bincount(m.doc_cluster, minlength=U)
    for r in (1, 2, 3):
        assert np.allclose(rows[r], (sizes + 0.1) / (sizes + 0.1).sum())
    assert m.transform([]).shape == (0, U)
    # A corpus maps by word through its own vocabulary.
    assert np.array_equal(m.transform(Corpus.from_documents([["zzz", "a", "b"]]))[0], rows[0])
    with pytest.raises(ValueError, match=r"^transform\(\) expects a Corpus or a list of token lists$"):
        m.transform(3)


# ---- save and load


def test_save_load_bit_for_bit(tmp_path):
    m = fitted()
    m.topic_names = [f"c{j}" for j in range(m.num_topics)]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    back = GSDMM.load(str(path))
    for name in ("topic_word", "doc_topic", "doc_cluster"):
        assert np.array_equal(getattr(back, name), getattr(m, name))
    for name in ("num_topics", "max_topics", "topic_names", "vocabulary", "doc_names", "fit_history",
                 "cluster_count_history", "settings"):
        assert getattr(back, name) == getattr(m, name)
    assert repr(back) == repr(m)
    assert np.array_equal(back.transform(DOCS), m.transform(DOCS))
    path.write_bytes(path.read_bytes() + b"trailing")
    assert GSDMM.load(str(path)).num_topics == m.num_topics


def test_load_without_sampler_state(tmp_path):
    m = fitted(iters=3)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    cut = len(data) - 1 - sampler_size(4, 6, 6, len(m.fit_history))
    assert data[cut] == 1
    path.write_bytes(data[:cut] + b"\x00")
    back = GSDMM.load(str(path))
    assert np.array_equal(back.topic_word, m.topic_word)
    with pytest.raises(RuntimeError, match=r"^this GSDMM was loaded from a pre-transform save \(no retained Gibbs "
                       r"state\); refit to enable transform\(\)$"):
        back.transform(DOCS)
    path.write_bytes(data[:cut])  # the presence byte itself is required
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        GSDMM.load(str(path))


def test_foreign_and_crafted_files_refused(tmp_path):
    m = fitted()
    U = m.num_topics
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = bytearray(path.read_bytes())
    foreign = tmp_path / "pt.morvel"
    foreign.write_bytes(bytes(data[:7]) + b"\x0b" + bytes(data[8:]))
    with pytest.raises(ValueError, match="^file was saved by model PT but you are trying to load it as GSDMM$"):
        GSDMM.load(str(foreign))
    # doc_cluster[0] sits after the settings, U and the two optional matrices.
    at = 8 + 32 + 1 + 8 + (1 + 24 + 8 * U * 6) + (1 + 24 + 8 * 6 * U) + 8
    assert struct.unpack_from("<Q", data, at)[0] == m.doc_cluster[0]
    crafted = bytearray(data)
    struct.pack_into("<Q", crafted, at, U)
    path.write_bytes(bytes(crafted))
    with pytest.raises(ValueError, match="^not a valid morvel model file: doc_cluster holds"):
        GSDMM.load(str(path))
    crafted = bytearray(data)
    struct.pack_into("<Q", crafted, 8 + 32 + 1, 5)  # more clusters used than the cap
    path.write_bytes(bytes(crafted))
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        GSDMM.load(str(path))


@pytest.mark.parametrize("k", [2**40, 2**62])
def test_a_cluster_cap_no_memory_holds_is_a_memory_error(k):
    m = GSDMM(k)
    with pytest.raises(MemoryError):
        m.fit(DOCS, iters=1)
    assert m.num_topics == 0
