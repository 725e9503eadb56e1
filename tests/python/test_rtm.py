import inspect

import numpy as np
import pytest

from _morvel import LDA, RTM, Corpus
from ctrl_c import ctrl_c_during
from synth import corpus_file

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["a", "a", "e", "f", "g"], ["g", "f", "e"], ["c", "d", "b", "b"]]
LINKS = [(0, 1), (2, 3), (1, 4)]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
ARRAYS = ("topic_word", "doc_topic", "phi_bar", "eta")


def fitted(**kw):
    inference = kw.pop("inference", "variational")
    kw.setdefault("iters", 10)
    return RTM(2, inference=inference, seed=5).fit(DOCS, LINKS, **kw)


def planted(seed, topics=3, per=8, docs=36, length=40):
    """Documents over topics with disjoint vocabularies (document d mostly topic d % topics) and
    links between documents of the same topic."""
    rng = np.random.default_rng(seed)
    out = []
    for d in range(docs):
        out.append([f"w{d % topics if rng.random() < 0.85 else rng.integers(topics)}_{rng.integers(per)}"
                    for _ in range(length)])
    links = [(d, int((d + topics * rng.integers(1, docs // topics)) % docs)) for d in range(docs) for _ in range(2)]
    return out, links


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
    ((1,), {}, ValueError, "num_topics must be >= 2"),
    ((5,), {"inference": "Gibbs"}, ValueError, 'inference must be "variational" or "gibbs", got "Gibbs"'),
    ((5,), {"inference": "gibbs", "link": "sigmoid"}, ValueError, '"sigmoid"'),
    ((5,), {"link": "probit"}, ValueError, "link must be 'logistic' or 'exponential', got 'probit'"),
    ((5,), {"alpha": 0.0}, ValueError, r"alpha must be finite and > 0 \(got 0"),
    ((5,), {"beta": 0.0}, ValueError, r"beta must be finite and > 0 \(got 0"),
    ((5,), {"rho": float("inf")}, ValueError, r"rho must be finite and > 0 \(got inf"),
    ((5,), {"negative_ratio": -1.0}, ValueError, r"negative_ratio must be finite and > 0 \(got -1"),
    ((5,), {"ridge": -1.0}, ValueError, r"ridge must be finite and >= 0 \(got -1"),
    ((5,), {"beta": None}, TypeError, "beta"),
    ((1,), {"beta": "x"}, TypeError, "beta"),  # conversion comes before the checks
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        RTM(*args, **kwargs)


@pytest.mark.parametrize("kwargs, link", [
    ({}, "logistic"),
    ({"link": "sigmoid"}, "logistic"),
    ({"link": "exp"}, "exponential"),
    ({"inference": "gibbs"}, "exponential"),
    ({"inference": "gibbs", "link": "exp"}, "exponential"),
])
def test_link_resolution(kwargs, link):
    m = RTM(5, **kwargs)
    assert m.link == link and m.settings["link"] == link


def test_settings_repr_and_unfitted_getters():
    m = RTM(5, ridge=0.0)
    assert list(m.settings.items()) == [
        ("num_topics", 5), ("link", "logistic"), ("inference", "variational"), ("alpha", None), ("beta", 0.1),
        ("rho", None), ("negative_ratio", 1.0), ("ridge", 0.0), ("seed", 13)]
    assert repr(RTM(5)) == 'RTM(num_topics=5, link="logistic", fitted=false)'
    for name in ARRAYS + ("nu", "converged", "early_stopped", "fit_history", "vocabulary"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.predict_link(0, 1)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.suggest_links(["a"])


@pytest.mark.parametrize("links, message", [
    ([(0, 1), [1, 2]], None),
    (np.array([[0, 1], [2, 3]]), None),
    ([(True, 2)], None),
    ([], None),
    ([(0, -1)], "^link indices must be non-negative$"),
    ([[0, -1]], r"^each link must be a \(i, j\) pair of non-negative indices$"),
    ([(0, 1, 2)], r"^each link must be a \(i, j\) pair of non-negative indices$"),
    ("01", r"^links must be a sequence of \(i, j\) document-index pairs$"),
    ([(0, "1")], r"^links must be a sequence of \(i, j\) document-index pairs$"),
    ([(0, 1.5)], r"^links must be a sequence of \(i, j\) document-index pairs$"),
    ([(0, 5)], r"^link \(0, 5\) refers to a document beyond the 5 in the corpus$"),
])
def test_links_table(links, message):
    m = RTM(2, seed=1)
    if message is None:
        assert m.fit(DOCS, links, iters=2) is m
    else:
        with pytest.raises(ValueError, match=message):
            m.fit(DOCS, links, iters=2)
        assert repr(m).endswith("fitted=false)")


def test_fit_errors_in_order(tmp_path):
    m = RTM(2)
    with pytest.raises(ValueError, match="^fit\\(\\) expects a Corpus or a list of token lists$"):
        m.fit(5, [], progress=5)
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        m.fit(corpus_file(tmp_path / "none.crp", ["a"], []), "not links", progress=5)
    with pytest.raises(ValueError, match="beyond"):
        m.fit(DOCS, [(9, 0)], progress=5)
    with pytest.raises(TypeError, match="progress must be callable"):
        m.fit(DOCS, [], progress=5)


def test_corpus_input_and_results():
    m = RTM(2, seed=3).fit(Corpus.from_documents(DOCS), LINKS, iters=5)
    assert m.topic_word.shape == (2, 7) and m.doc_topic.shape == (5, 2) and m.phi_bar.shape == (5, 2)
    assert np.allclose(m.topic_word.sum(axis=1), 1) and np.allclose(m.doc_topic.sum(axis=1), 1)
    assert [it for it, _ in m.fit_history] == list(range(len(m.fit_history)))
    assert m.top_words(2, topic=1) == m.top_words(2)[1]
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(2, topic=2)
    assert m.coherence(3).shape == (2,)


@pytest.mark.parametrize("inference", ["variational", "gibbs"])
def test_same_seed_same_bits(inference):
    a, b = fitted(inference=inference), fitted(inference=inference)
    for name in ARRAYS:
        assert np.array_equal(getattr(a, name), getattr(b, name))
    assert a.fit_history == b.fit_history and a.nu == b.nu


@pytest.mark.parametrize("inference", ["variational", "gibbs"])
def test_planted_links_rank_above_cross_topic_pairs(inference):
    docs, links = planted(4)
    m = RTM(3, inference=inference, seed=2).fit(docs, links, iters=20 if inference == "variational" else 10,
                                                e_sweeps=3 if inference == "variational" else 30)
    linked = [m.predict_link(i, j) for i, j in links]
    cross = [m.predict_link(i, j) for i in range(36) for j in range(i + 1, 36) if i % 3 != j % 3]
    auc = np.mean([[a > c or (a == c) * 0.5 for c in cross] for a in linked])
    assert auc > 0.9
    # A new document of topic 0's words is suggested topic-0 documents first.
    top = m.suggest_links([f"w0_{i}" for i in range(8)], top_n=6)
    assert all(d % 3 == 0 for d, _ in top)


def test_predict_link():
    m = RTM(2, link="exp", seed=1).fit(DOCS, LINKS, iters=10)
    assert m.predict_link(2, 2) <= 1.0
    with pytest.raises(ValueError, match=r"^document index out of range \(have 5 documents\)$"):
        m.predict_link(0, 5)
    with pytest.raises(OverflowError):
        m.predict_link(-1, 0)


def test_suggest_links():
    m = fitted()
    ranked = m.suggest_links(["a", "b"], top_n=10)
    assert sorted(d for d, _ in ranked) == list(range(5))
    probs = [p for _, p in ranked]
    assert probs == sorted(probs, reverse=True)
    assert all(ranked[i][0] < ranked[i + 1][0] for i in range(4) if probs[i] == probs[i + 1])
    assert m.suggest_links(["a", "b"], top_n=2) == ranked[:2]
    assert m.suggest_links(["a"], top_n=0) == []
    assert m.suggest_links(["a"], exclude=range(5)) == []
    kept = [d for d, _ in m.suggest_links(["a", "b"], exclude=[0, 99])]
    assert kept == [d for d, _ in ranked if d != 0]
    with pytest.raises(ValueError, match="^expected a document as a list of token strings$"):
        m.suggest_links("abc")
    with pytest.raises(ValueError, match="^expected a document as a list of token strings$"):
        m.suggest_links([1, 2])


def test_uniform_vector_for_unknown_tokens():
    m = fitted()
    eta, nu, phi = m.eta, m.nu, m.phi_bar
    got = dict(m.suggest_links(["nope"], top_n=5))
    for d in range(5):
        s = nu + sum(eta[k] * 0.5 * phi[d, k] for k in range(2))
        assert got[d] == pytest.approx(1 / (1 + np.exp(-s)))


@pytest.mark.parametrize("inference", ["variational", "gibbs"])
def test_round_trip_bit_for_bit(inference, tmp_path):
    m = fitted(inference=inference)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    back = RTM.load(str(path))
    for name in ARRAYS:
        assert np.array_equal(getattr(back, name), getattr(m, name))
    assert (back.nu, back.fit_history, back.converged, back.vocabulary, back.settings, back.link) == (
        m.nu, m.fit_history, m.converged, m.vocabulary, m.settings, m.link)
    assert back.predict_link(0, 3) == m.predict_link(0, 3)
    assert back.suggest_links(["a", "g"]) == m.suggest_links(["a", "g"])
    back.fit(DOCS, LINKS, iters=2)  # a loaded model fits again


def test_unfitted_round_trip_and_extra_bytes(tmp_path):
    m = RTM(4, inference="gibbs", alpha=0.3, rho=2.0, seed=9)
    path = tmp_path / "u.morvel"
    m.save(str(path))
    path.write_bytes(path.read_bytes() + b"trailing")
    back = RTM.load(str(path))
    assert back.settings == m.settings and repr(back) == repr(m)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.topic_word


def test_load_is_a_class_method_returning_rtm(tmp_path):
    class Sub(RTM):
        pass

    path = tmp_path / "m.morvel"
    fitted().save(str(path))
    assert type(Sub.load(str(path))) is RTM
    assert type(RTM(2).load(str(path))) is RTM
    assert str(inspect.signature(RTM.load)) == str(inspect.signature(Sub.load)) == "(path)"


def header(tag):
    return b"MORVEL\x01" + bytes([tag])


def string(s):
    return len(s).to_bytes(8, "little") + s.encode()


def record(num_topics=2, link="logistic", fitted=0, tail=b"", beta=0.1, negative_ratio=1.0, ridge=1.0,
           inference="variational"):
    f64 = lambda x: np.float64(x).tobytes()  # noqa: E731
    return (header(42) + num_topics.to_bytes(8, "little") + string(link) + b"\x00" + f64(beta) + b"\x00"
            + f64(negative_ratio) + f64(ridge) + string(inference) + (13).to_bytes(8, "little") + bytes([fitted])
            + tail)


@pytest.mark.parametrize("data, message", [
    (b"MORVEL\x01", r"^not a morvel model file \(unrecognized header"),
    (b"MORVEL\x02\x2a", r"^unsupported save-format version 2 \(this build supports version 1\)$"),
    (record()[:40], "^not a valid morvel model file: "),
    (record(tail=b"\x00" * 8), None),
    (record(fitted=1, tail=b"\x00" * 8), "^not a valid morvel model file: corpus is missing$"),
    # settings the constructor refuses, with its messages
    (record(link="probit", tail=b"\x00" * 8),
     "^not a valid morvel model file: link must be 'logistic' or 'exponential', got 'probit'$"),
    (record(num_topics=1, tail=b"\x00" * 8), "^not a valid morvel model file: num_topics must be >= 2$"),
    (record(num_topics=0, tail=b"\x00" * 8), "^not a valid morvel model file: num_topics must be >= 1, got 0$"),
    (record(num_topics=2**63, tail=b"\x00" * 8),
     "^not a valid morvel model file: argument 'num_topics': int too big to convert$"),
    (record(beta=0.0, tail=b"\x00" * 8), r"^not a valid morvel model file: beta must be finite and > 0 \(got 0\)$"),
    (record(negative_ratio=float("nan"), tail=b"\x00" * 8),
     r"^not a valid morvel model file: negative_ratio must be finite and > 0 \(got NaN\)$"),
    (record(ridge=-1.0, tail=b"\x00" * 8),
     r"^not a valid morvel model file: ridge must be finite and >= 0 \(got -1\)$"),
    (record(inference="Gibbs", tail=b"\x00" * 8),
     '^not a valid morvel model file: inference must be "variational" or "gibbs", got "Gibbs"$'),
])
def test_crafted_files(data, message, tmp_path):
    path = tmp_path / "x.morvel"
    path.write_bytes(data)
    if message is None:
        assert repr(RTM.load(str(path))) == 'RTM(num_topics=2, link="logistic", fitted=false)'
    else:
        with pytest.raises(ValueError, match=message):
            RTM.load(str(path))


def test_inconsistent_fitted_file_refused(tmp_path):
    path = tmp_path / "m.morvel"
    fitted().save(str(path))
    data = bytearray(path.read_bytes())
    data[8] = 3  # num_topics 3 against tables of 2
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="^not a valid morvel model file: topic_word"):
        RTM.load(str(path))
    other = tmp_path / "lda.morvel"
    LDA(2).fit(DOCS, iters=5).save(str(other))
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as RTM$"):
        RTM.load(str(other))


def test_interrupt_keeps_the_previous_model():
    m = fitted()
    before = [getattr(m, n) for n in ARRAYS]

    def stop(it, total, payload):
        if it == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS, [], iters=20, progress=stop)
    assert all(np.array_equal(a, getattr(m, n)) for a, n in zip(before, ARRAYS))
    fresh = RTM(2)
    with pytest.raises(KeyboardInterrupt):
        fresh.fit(DOCS, [], iters=20, progress=stop)
    assert repr(fresh).endswith("fitted=false)")


def test_ctrl_c_stops_a_long_link_suggestion():
    m = fitted()
    before = m.suggest_links(["a", "b"])
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.05):
        m.suggest_links(["a", "b"], infer_iters=10**15)
    assert m.suggest_links(["a", "b"]) == before


def test_huge_topic_count_raises_instead_of_wrapping():
    m = RTM(10**12)
    with pytest.raises(MemoryError):
        m.fit(DOCS, [], iters=1)
    with pytest.raises(MemoryError):
        RTM(2**62, inference="gibbs").fit(DOCS, [], iters=1)


def test_empty_token_list_stays_a_document():
    m = RTM(2, seed=1).fit([["a", "b"], [], ["b", "c"]], [(1, 2)], iters=3)
    assert m.doc_topic.shape == (3, 2)
    assert np.array_equal(m.phi_bar[1], [0.5, 0.5])
    g = RTM(2, inference="gibbs", seed=1).fit([["a", "b"], [], ["b", "c"]], [(1, 2)], iters=3)
    assert np.array_equal(g.phi_bar[1], [0.0, 0.0]) and np.allclose(g.doc_topic[1], 0.5)


def test_gibbs_file_with_the_logistic_link_is_refused(tmp_path):
    # The constructor refuses the gibbs backend with the logistic link, so a file pairing them is not
    # a model that RTM(**settings) could rebuild.
    path = tmp_path / "m.morvel"
    RTM(2, inference="gibbs").save(str(path))
    data = path.read_bytes()
    old = len("exponential").to_bytes(8, "little") + b"exponential"
    path.write_bytes(data.replace(old, len("logistic").to_bytes(8, "little") + b"logistic", 1))
    with pytest.raises(ValueError, match='^not a valid morvel model file: the gibbs backend supports only '
                                         'link="exponential", got link="logistic"'):
        RTM.load(str(path))
