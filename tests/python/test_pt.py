import re
import warnings

import numpy as np
import pytest

from _morvel import PT, Corpus
from records import arr2, corpus as corpus_record, f64, strings, u64
from synth import corpus_file, one_topic_texts

DOCS = [["a", "b", "a"], ["c", "d"], ["a", "b", "b"], ["d", "c", "c"], ["e", "f", "e"], ["f", "e"],
        ["a", "b"], ["c", "d", "d"], ["e", "f"]]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
# The small fixtures have fewer documents than pseudo-documents on purpose; the warning is tested
# on its own.
pytestmark = pytest.mark.filterwarnings("ignore:num_pseudo .* >= number of documents:UserWarning")


def fitted(p=3, **kw):
    kw.setdefault("iters", 30)
    return PT(2, num_pseudo=p, seed=3).fit(DOCS, **kw)


# ---- construction and fit arguments


@pytest.mark.parametrize("args, kw, exc, message", [
    ((0,), {"num_pseudo": 0}, ValueError, "num_topics must be >= 1, got 0"),
    ((1,), {"num_pseudo": 0}, ValueError, "num_pseudo must be >= 1, got 0"),
    ((1,), {"alpha": 0.0}, ValueError, "num_topics must be >= 2"),
    ((5,), {"alpha": 0.0, "pseudo_doc_prior": 0.0}, ValueError, "alpha and beta must be > 0"),
    ((5,), {"beta": float("nan")}, ValueError, "alpha and beta must be > 0"),
    ((5,), {"alpha": float("inf")}, ValueError, "alpha and beta must be > 0"),
    ((5,), {"pseudo_doc_prior": -1.0}, ValueError, "pseudo_doc_prior must be > 0"),
    ((5,), {"pseudo_doc_prior": float("inf")}, ValueError, "pseudo_doc_prior must be > 0"),
    # Conversion errors come before every range check.
    ((1,), {"seed": -1}, OverflowError, None),
    ((1,), {"alpha": "x"}, TypeError, "argument 'alpha': "),
])
def test_constructor_errors_in_order(args, kw, exc, message):
    with pytest.raises(exc) as e:
        PT(*args, **kw)
    if message:
        assert str(e.value).startswith(message), str(e.value)


def test_unfitted_object():
    m = PT(3, num_threads=0)
    assert repr(m) == "PT(num_topics=3, num_pseudo=100, fitted=false)"
    assert m.settings == {"num_topics": 3, "num_pseudo": 100, "alpha": 0.1, "beta": 0.01, "pseudo_doc_prior": 0.1,
                          "seed": 13, "num_threads": 1}
    assert (m.num_topics, m.seed, m.theta_draws) == (3, 13, None)
    m.topic_names = ["x", "y", "z"]
    for name in ("topic_word", "doc_topic", "alpha", "doc_lengths", "fit_history", "converged", "early_stopped",
                 "topic_names", "vocabulary", "doc_names"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    for call in (lambda: m.transform(DOCS), lambda: m.top_words(), lambda: m.coherence()):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()


@pytest.mark.parametrize("kw, exc, message", [
    ({"convergence_tol": -1e-9}, ValueError, "convergence_tol must be finite and >= 0 (got -0.000000001)"),
    ({"convergence_tol": float("nan")}, ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
    ({"convergence_tol": float("-inf")}, ValueError, "convergence_tol must be finite and >= 0 (got -inf)"),
    ({"iters": -1}, OverflowError, None),
    ({"check_every": "x"}, TypeError, "argument 'check_every': "),
    ({"progress": "bad"}, TypeError, "progress must be callable, a bool, or None, got str"),
])
def test_fit_errors_leave_the_object(kw, exc, message):
    m = fitted()
    before = m.topic_word
    with pytest.raises(exc) as e:
        m.fit([["p", "q"]] * 4, **kw)
    if message:
        assert str(e.value).startswith(message), str(e.value)
    assert np.array_equal(m.topic_word, before) and m.vocabulary == list("abcdef")


def test_fit_checks_in_order(tmp_path):
    # The data before the tolerance, the tolerance before the warning and progress.
    with pytest.raises(ValueError, match=r"^fit\(\) expects a Corpus or a list of token lists$"):
        PT(2).fit(42, convergence_tol=-1.0, progress="bad")
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        PT(2).fit(corpus_file(tmp_path / "none.crp", ["a"], []), convergence_tol=-1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="^convergence_tol must be"):
            PT(2).fit(DOCS, convergence_tol=-1.0)
        with pytest.raises(UserWarning, match=r"^num_pseudo \(100\) >= number of documents \(9\)"):
            PT(2).fit(DOCS, progress="bad")
    with pytest.raises(TypeError, match="^progress must be callable"):
        PT(2, num_pseudo=2).fit(DOCS, progress="bad")


def test_negative_zero_tolerance_is_accepted():
    m = PT(2, num_pseudo=2).fit(DOCS, iters=3, convergence_tol=-0.0)
    assert m.converged is False


def test_many_pseudo_documents_warn_and_fit():
    docs = one_topic_texts(num_topics=2, docs=50, seed=1)
    with pytest.warns(UserWarning) as record:
        m = PT(2, seed=1).fit(docs, iters=5)
    assert [str(w.message) for w in record] == [
        "num_pseudo (100) >= number of documents (50); PTM's regime is P << D. With this many pseudo-documents each "
        "pools at most one real document, so the pseudo-document aggregation collapses toward per-document LDA. Use "
        "a num_pseudo well below the corpus size."]
    assert m.doc_topic.shape == (50, 2) and np.allclose(m.doc_topic.sum(axis=1), 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        PT(2, num_pseudo=49, seed=1).fit(docs, iters=1)


# ---- results


def test_fit_results():
    m = fitted(check_every=5)
    assert repr(m) == "PT(num_topics=2, num_pseudo=3, fitted=true)"
    assert m.topic_word.shape == (2, 6) and np.allclose(m.topic_word.sum(axis=1), 1.0)
    assert m.doc_topic.shape == (9, 2) and np.allclose(m.doc_topic.sum(axis=1), 1.0)
    # Documents of one pseudo-document share its mixture: at most 3 distinct rows.
    assert len({row.tobytes() for row in m.doc_topic}) <= 3
    assert m.alpha.tolist() == [0.1, 0.1]
    assert m.doc_lengths == [len(d) for d in DOCS]
    assert m.vocabulary == list("abcdef") and m.doc_names[0] == "doc_0"
    assert m.topic_names == ["topic_0", "topic_1"]
    assert [t for t, _ in m.fit_history] == [5, 10, 15, 20, 25, 30]
    assert all(ll < 0 for _, ll in m.fit_history) and m.converged is False and m.early_stopped is False
    assert m.theta_draws.shape == (25, 9, 2) and m.theta_draws.dtype == np.float32
    assert np.array_equal(m.theta_draws[-1], m.doc_topic.astype(np.float32))


def test_one_pseudo_document_shares_one_mixture():
    m = PT(3, num_pseudo=1, seed=2).fit(DOCS, iters=10)
    assert np.all(m.doc_topic == m.doc_topic[0])


def test_empty_documents_take_a_pseudo_document_mixture():
    m = PT(2, num_pseudo=2, seed=5).fit(DOCS + [[], []], iters=20)
    assert m.doc_lengths[-2:] == [0, 0]
    # The row of a pseudo-document that holds texts, or of one that holds nothing but empty ones.
    rows = {r.tobytes() for r in m.doc_topic[:-2]} | {np.full(2, 0.5).tobytes()}
    assert all(r.tobytes() in rows for r in m.doc_topic[-2:])


def test_zero_iterations_keep_the_random_start():
    calls = []
    m = fitted(iters=0, progress=lambda *a: calls.append(a))
    assert calls == [] and m.fit_history == [] and m.theta_draws is None and m.converged is False
    assert np.allclose(m.topic_word.sum(axis=1), 1.0)


def test_trace_switches():
    assert fitted(check_every=0, convergence_tol=0.9).fit_history == []
    full = fitted(iters=40, check_every=1)
    assert len(full.fit_history) == 40 and full.converged is False


def test_earliest_stop_is_at_twice_check_every():
    calls = []
    m = fitted(iters=50, check_every=4, convergence_tol=1e9, progress=lambda *a: calls.append(a))
    assert [t for t, _ in m.fit_history] == [4, 8] and m.converged and m.early_stopped
    assert calls == [(t, 50, {}) for t in range(1, 8)] + [(8, 8, {})]


def test_draw_schedule():
    # Every 20 sweeps for 1000 sweeps and 25 draws: the kept ones are those of sweeps 520 .. 1000,
    # and the chain is the same whatever the sweep count, so a shorter fit ends on the first.
    long = fitted(iters=1000, check_every=0)
    assert long.theta_draws.shape == (25, 9, 2)
    for iters, at in ((520, 0), (540, 1), (1000, 24)):
        assert np.array_equal(long.theta_draws[at], fitted(iters=iters, check_every=0, keep_theta_draws=False)
                              .doc_topic.astype(np.float32)), iters
    assert fitted(keep_theta_draws=False).theta_draws is None
    assert fitted(num_theta_draws=0).theta_draws is None


def test_progress_and_interrupt():
    calls = []
    m = fitted(iters=4, progress=lambda *a: calls.append(a))
    assert calls == [(t, 4, {}) for t in range(1, 5)]
    before = m.topic_word

    def stop(it, total, payload):
        if it == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit([["p", "q", "r"]] * 3, progress=stop)
    assert np.array_equal(m.topic_word, before) and m.vocabulary == list("abcdef")
    # An Exception from the callback is swallowed and the fit goes on.
    m.fit(DOCS, iters=3, progress=lambda *a: 1 / 0)
    assert m.doc_topic.shape == (9, 2)


def test_transform():
    m = fitted()
    out = m.transform(DOCS[:3], seed=4)
    assert out.shape == (3, 2) and np.allclose(out.sum(axis=1), 1.0)
    assert np.array_equal(m.transform(DOCS[:3], seed=4), out)
    assert np.array_equal(m.transform(Corpus.from_documents(DOCS[:3]), seed=4), out)
    with pytest.warns(DeprecationWarning):
        old = m.transform(DOCS[:3], seed=4, iterations=100)
    assert np.array_equal(old, out)


def test_top_words_and_names():
    m = fitted()
    assert len(m.top_words(3)) == 2 and len(m.top_words(3, topic=1)) == 3
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(3, topic=2)
    assert m.coherence(3).shape == (2,)
    big = PT(4, num_pseudo=3).fit(DOCS, iters=2)
    with pytest.raises(ValueError, match=r"^topic_names must have length 4 \(got 3\)$"):
        big.topic_names = ["x", "y", "z"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del big.topic_names
    m.topic_names = ["x", "y"]
    assert m.fit(DOCS, iters=1).topic_names == ["topic_0", "topic_1"]


# ---- workers


def test_fit_thread_count_overrides_the_constructor():
    serial = PT(2, num_pseudo=3, seed=3).fit(DOCS, iters=20)
    for threads in (0, 1):
        m = PT(2, num_pseudo=3, seed=3, num_threads=4).fit(DOCS, iters=20, num_threads=threads)
        assert np.array_equal(m.doc_topic, serial.doc_topic) and np.array_equal(m.topic_word, serial.topic_word)
    par = PT(2, num_pseudo=3, seed=3).fit(DOCS, iters=20, num_threads=4)
    assert not np.array_equal(par.topic_word, serial.topic_word)


def test_more_workers_than_documents():
    # One document per range: nine ranges whether 9 or 50 workers are asked for.
    a = fitted(num_threads=9)
    b = fitted(num_threads=50)
    assert np.array_equal(a.topic_word, b.topic_word) and np.array_equal(a.doc_topic, b.doc_topic)
    one = PT(2, num_pseudo=2, seed=3)
    serial = one.fit(DOCS[:1], iters=10).topic_word
    two = PT(2, num_pseudo=2, seed=3).fit(DOCS[:1], iters=10, num_threads=2).topic_word
    assert not np.array_equal(serial, two) and np.allclose(two.sum(axis=1), 1.0)


@pytest.mark.parametrize("threads", [1, 4])
def test_planted_short_text_topics(threads):
    docs = one_topic_texts(num_topics=3, docs=300, seed=5)
    fits = [PT(3, num_pseudo=12, alpha=0.1, seed=2).fit(docs, iters=120, num_threads=threads) for _ in range(2)]
    m = fits[0]
    blocks = np.array([int(w[1]) for w in m.vocabulary])
    mass = np.array([[m.topic_word[k, blocks == b].sum() for b in range(3)] for k in range(3)])
    assert sorted(mass.argmax(axis=1)) == [0, 1, 2]
    assert mass.max(axis=1).min() > 0.99
    # Texts of one planted topic lean on its learnt topic.
    planted = np.arange(300) % 3
    learnt = mass.argmax(axis=0)[planted]
    assert (m.doc_topic.argmax(axis=1) == learnt).mean() > 0.95
    assert np.array_equal(fits[1].topic_word, m.topic_word) and np.array_equal(fits[1].doc_topic, m.doc_topic)


# ---- save and load


def test_save_load(tmp_path):
    m = PT(2, num_pseudo=3, seed=3, num_threads=2).fit(DOCS, iters=30, check_every=5)
    m.topic_names = ["one", "two"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x0b"
    back = PT.load(str(path))
    assert back.theta_draws is None and m.theta_draws is not None
    for name in ("topic_word", "doc_topic", "alpha"):
        assert getattr(back, name).tobytes() == getattr(m, name).tobytes(), name
    for name in ("topic_names", "fit_history", "converged", "vocabulary", "doc_names", "doc_lengths", "settings"):
        assert getattr(back, name) == getattr(m, name), name
    assert repr(back) == repr(m)
    assert np.array_equal(back.transform(DOCS, seed=1), m.transform(DOCS, seed=1))
    again = tmp_path / "again.morvel"
    back.save(str(again))
    assert again.read_bytes() == data
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        PT(2).save(str(tmp_path / "never.morvel"))
    assert not (tmp_path / "never.morvel").exists()


VOCAB = ["a", "b", "c"]
CDOCS = [[0, 1], [2, 2, 1]]
OK = object()


def pt_file(K=2, P=4, alpha=0.1, beta=0.01, lam=0.1, fitted=1, phi=OK, theta=OK, corpus=OK, names=("x", "y"),
            threads=2, tag=11):
    phi = np.full((K, 3), 1 / 3) if phi is OK else phi
    theta = np.full((2, K), 1 / K) if theta is OK else theta
    body = u64(K) + u64(P) + f64(alpha) + f64(beta) + f64(lam) + u64(7) + bytes([fitted])
    body += arr2(phi) + arr2(theta) + (corpus_record(VOCAB, CDOCS) if corpus is OK else corpus)
    body += strings(names) + u64(1) + u64(10) + f64(-5.0) + b"\x01" + u64(threads)
    return b"MORVEL\x01" + bytes([tag]) + body


def test_crafted_file_loads(tmp_path):
    path = tmp_path / "m.morvel"
    path.write_bytes(pt_file(threads=0) + b"trailing bytes")
    m = PT.load(str(path))
    assert m.settings == {"num_topics": 2, "num_pseudo": 4, "alpha": 0.1, "beta": 0.01, "pseudo_doc_prior": 0.1,
                          "seed": 7, "num_threads": 1}
    assert (m.fit_history, m.converged, m.topic_names, m.vocabulary) == ([(10, -5.0)], True, ["x", "y"], VOCAB)
    path.write_bytes(pt_file(names=()))
    assert PT.load(str(path)).topic_names == []


@pytest.mark.parametrize("data, message", [
    (b"MORVEL\x01", "not a morvel model file (unrecognized header; file may be corrupt or saved by an older "
                    "version)"),
    (pt_file(tag=27), "file was saved by model unknown but you are trying to load it as PT"),
    (pt_file(tag=38), "file was saved by model BTM but you are trying to load it as PT"),
    (pt_file()[:40], "not a valid morvel model file: "),
    (pt_file()[:-1], "not a valid morvel model file: "),
    (pt_file(fitted=2), "not a valid morvel model file: "),
    (pt_file(K=1), "not a valid morvel model file: num_topics must be >= 2"),
    (pt_file(P=0), "not a valid morvel model file: num_pseudo must be >= 1, got 0"),
    (pt_file(beta=float("nan")), "not a valid morvel model file: alpha and beta must be > 0"),
    (pt_file(lam=0.0), "not a valid morvel model file: pseudo_doc_prior must be > 0"),
    (pt_file(phi=None), "not a valid morvel model file: topic_word is missing"),
    (pt_file(theta=None), "not a valid morvel model file: doc_topic is missing"),
    (pt_file(corpus=b"\x00"), "not a valid morvel model file: corpus is missing"),
    (pt_file(phi=np.ones((2, 4))), "not a valid morvel model file: topic_word"),
    (pt_file(theta=np.ones((3, 2))), "not a valid morvel model file: doc_topic"),
    (pt_file(names=("x",)), "not a valid morvel model file: topic_names"),
    (pt_file(corpus=corpus_record(VOCAB, [[0, 3]])), "not a valid morvel model file: corpus document 0 holds word "
                                                     "id 3, but the vocabulary has 3 words"),
])
def test_bad_files_refused(tmp_path, data, message):
    path = tmp_path / "m.morvel"
    path.write_bytes(data)
    with pytest.raises(ValueError) as e:
        PT.load(str(path))
    assert str(e.value).startswith(message), str(e.value)
