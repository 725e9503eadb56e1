import math
import struct

import numpy as np
import pytest

from _morvel import LDA, AuthorTopic
from records import Walk, f64, u64
from synth import corpus_file

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"

DOCS = [
    ["apple", "banana", "apple", "cherry"],
    ["banana", "cherry", "date", "egg"],
    ["date", "egg", "apple", "fig", "fig"],
    ["egg", "fig", "banana", "grape"],
]
AUTHORS = [["ann"], ["bob", "ann"], ["cy"], ["bob"]]


def fitted(iters=20, **kw):
    return AuthorTopic(2, seed=5, **kw).fit(DOCS, AUTHORS, iters=iters)


# ---- construction


def test_construction_and_settings():
    m = AuthorTopic(10)
    assert m.settings == {"num_topics": 10, "alpha": 5.0, "beta": 0.01, "seed": 13}
    assert list(m.settings) == ["num_topics", "alpha", "beta", "seed"]
    assert repr(m) == "AuthorTopic(num_topics=10, authors=0, fitted=false)"
    assert AuthorTopic(2, alpha=0.3, beta=5e-324, seed=7).settings == {
        "num_topics": 2, "alpha": 0.3, "beta": 5e-324, "seed": 7}
    m.topic_names = [f"t{i}" for i in range(10)]  # no fit needed to set them
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((0,), {}, ValueError, r"^num_topics must be >= 1, got 0$"),
    ((-3,), {"alpha": 0.0}, ValueError, r"^num_topics must be >= 1, got -3$"),
    ((2,), {"alpha": 0.0}, ValueError, r"^alpha must be finite and > 0$"),
    ((2,), {"alpha": math.inf}, ValueError, r"^alpha must be finite and > 0$"),
    ((2,), {"alpha": math.nan, "beta": -1.0}, ValueError, r"^alpha must be finite and > 0$"),
    ((2,), {"beta": -1.0}, ValueError, r"^beta must be finite and > 0$"),
    ((2,), {"beta": 0.0, "alpha": "x"}, TypeError, r"^argument 'alpha'"),
    ((2,), {"seed": -1}, OverflowError, None),
    (("2",), {}, TypeError, r"^argument 'num_topics'"),
])
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        AuthorTopic(*args, **kwargs)


# ---- fit input


@pytest.mark.parametrize("data, authors, kwargs, exc, message", [
    # The author lists are converted first: str or set at either level is refused before the data.
    ("bad", "ab", {}, TypeError, r"^argument 'authors'"),
    ("bad", {"a", "b"}, {}, TypeError, r"^argument 'authors'"),
    ("bad", [{"a"}], {}, TypeError, r"^argument 'authors'"),
    ("bad", ["a", "b"], {}, TypeError, r"^argument 'authors'"),
    ("bad", [["a", 1]], {}, TypeError, r"^argument 'authors'"),
    ("bad", [["a"]], {"iters": -1}, OverflowError, None),
    ("bad", [["a"]], {"progress": 3}, ValueError, r"^fit\(\) expects a Corpus or a list of token lists$"),
    ([["x"], ["y"], ["z"]], [["a"], ["b"]], {"progress": 3}, ValueError,
     r"^authors has 2 entries but there are 3 documents$"),
    ([["x"], ["y"]], [["a"], []], {"progress": 3}, ValueError,
     r"^document 1 has an empty author set; every document needs >= 1 author$"),
    # An empty token list may go without authors; the next document with tokens may not.
    ([["x"], [], ["y"]], [["a"], [], []], {}, ValueError,
     r"^document 2 has an empty author set; every document needs >= 1 author$"),
    ([["x"], ["y"]], [["a"], ["b"]], {"progress": 3}, TypeError, r"^progress must be callable, a bool, or None"),
])
def test_fit_errors_in_order(data, authors, kwargs, exc, message):
    m = fitted()
    before = m.author_topic.copy()
    with pytest.raises(exc, match=message):
        m.fit(data, authors, **kwargs)
    assert np.array_equal(m.author_topic, before) and m.authors == ["ann", "bob", "cy"]


def test_empty_document_without_authors():
    # It stays a document (a uniform doc_topic row) and draws nothing: the rest is the fit without it.
    m = AuthorTopic(2, seed=3).fit([["x", "y"], [], ["y", "z"]], [["a"], [], ["b"]], iters=30)
    ref = AuthorTopic(2, seed=3).fit([["x", "y"], ["y", "z"]], [["a"], ["b"]], iters=30)
    assert m.authors == ["a", "b"] and list(m.author_doc_counts) == [1, 1]
    assert np.array_equal(m.author_topic, ref.author_topic) and np.array_equal(m.topic_word, ref.topic_word)
    assert np.array_equal(m.doc_topic, np.insert(ref.doc_topic, 1, [0.5, 0.5], axis=0))
    assert m.fit_history == ref.fit_history


def test_corpus_without_documents(tmp_path):
    c = corpus_file(tmp_path / "c.bin", ["a"], [])
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        AuthorTopic(2).fit(c, [])


def test_packed_limit_refused():
    # With 2^20 topics a packed entry keeps 12 bits of count: 4095 occurrences of a word at most.
    ok = AuthorTopic(2**20, seed=1).fit([["w"] * 4095], [["a"]], iters=0)
    assert ok.topic_word.shape == (2**20, 1)
    with pytest.raises(ValueError, match=r"^morvel: a word occurs 4096 times, .*at most 4095 occurrences"):
        AuthorTopic(2**20).fit([["w"] * 4096], [["a"]], iters=0)


# ---- the author index


def test_authors_sorted_bytewise_and_deduplicated():
    m = AuthorTopic(2, seed=1).fit([["x", "y"], ["y", "z"], ["z"]], [["b", "a", "b"], ["b", "B"], [""]], iters=5)
    assert m.authors == ["", "B", "a", "b"]
    assert m.author_doc_counts.dtype == np.int64
    assert m.author_doc_counts.tolist() == [1, 1, 1, 2]
    assert m.author_topic.shape == (4, 2)
    assert repr(m) == "AuthorTopic(num_topics=2, authors=4, fitted=true)"


def test_empty_documents_keep_their_authors():
    m = AuthorTopic(2, seed=1).fit([["x", "y"], [], ["y"]], [["a"], ["c"], ["b"]], iters=10)
    assert m.authors == ["a", "b", "c"]
    assert m.author_doc_counts.tolist() == [1, 1, 1]
    assert m.doc_names == ["doc_0", "doc_1", "doc_2"]
    assert m.doc_topic[1].tolist() == [0.5, 0.5]
    # c writes only the empty document: its row is the prior mean.
    assert m.author_topic[2].tolist() == [0.5, 0.5]
    for rows in (m.topic_word, m.doc_topic, m.author_topic):
        assert np.allclose(rows.sum(axis=1), 1.0)


def test_a_corpus_argument_is_taken_whole(tmp_path):
    c = corpus_file(tmp_path / "c.bin", ["x", "y"], [["x", "y"], [], ["y", "y"]])
    m = AuthorTopic(2, seed=3).fit(c, [["p"], ["q"], ["p"]], iters=5)
    assert m.vocabulary == ["x", "y"] and m.doc_topic.shape == (3, 2)
    assert m.author_doc_counts.tolist() == [2, 1]


# ---- the sampler


@pytest.mark.parametrize("iters, sweeps", [
    (0, []),
    (1, [1]),
    (100, list(range(1, 100, 2)) + [100]),
])
def test_trace_sweeps_and_progress(iters, sweeps):
    calls = []
    m = fitted(iters=iters) if iters == 0 else AuthorTopic(2, seed=5).fit(
        DOCS, AUTHORS, iters=iters, progress=lambda *a: calls.append(a))
    assert [s for s, _ in m.fit_history] == sweeps
    assert all(isinstance(v, float) and v < 0 for _, v in m.fit_history)
    assert calls == [(i, iters, {}) for i in range(1, iters + 1)]
    assert m.converged is False and m.early_stopped is False


def test_same_seed_same_result_and_refit_starts_afresh():
    a, b = fitted(), fitted()
    for name in ("topic_word", "doc_topic", "author_topic"):
        assert np.array_equal(getattr(a, name), getattr(b, name))
    assert a.fit_history == b.fit_history
    a.fit(DOCS, AUTHORS, iters=20)
    assert np.array_equal(a.author_topic, b.author_topic)
    c = AuthorTopic(2, seed=6).fit(DOCS, AUTHORS, iters=20)
    assert not np.array_equal(c.topic_word, a.topic_word)


def test_one_author_per_document_gives_author_mixtures_of_documents():
    m = AuthorTopic(2, seed=2).fit(DOCS, [["d0"], ["d1"], ["d2"], ["d3"]], iters=30)
    counts = np.rint(m.doc_topic * np.array([len(d) for d in DOCS])[:, None])
    assert np.allclose(m.author_topic, (counts + m.settings["alpha"]) / (counts.sum(1, keepdims=True) + 2 * 25.0))


def test_interrupt_leaves_the_model_unchanged():
    m = fitted()
    before = m.author_topic.copy()

    def stop(i, *_):
        if i == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit([["x", "y"], ["y"]], [["p"], ["q"]], iters=50, progress=stop)
    assert np.array_equal(m.author_topic, before) and m.authors == ["ann", "bob", "cy"]


def planted(seed, docs=300, length=40, per=8):
    """Six authors, author a writing only topic a % 3 (its own words "t{k}_i"); each document has one or
    two authors, and each token is written by one of them, chosen uniformly."""
    rng = np.random.default_rng(seed)
    texts, authors = [], []
    for _ in range(docs):
        who = sorted(set(int(x) for x in rng.integers(6, size=int(rng.integers(1, 3)))))
        texts.append([f"t{who[rng.integers(len(who))] % 3}_{rng.integers(per)}" for _ in range(length)])
        authors.append([f"author{a}" for a in who])
    return texts, authors


def test_planted_author_mixtures_are_recovered():
    texts, authors = planted(0)
    m = AuthorTopic(3, alpha=0.1, seed=0).fit(texts, authors, iters=150)
    # Each topic's words belong to one planted topic, and each author's mixture sits on its topic.
    topic_of = []
    for row in m.topic_word:
        prefixes = {m.vocabulary[i].split("_")[0] for i in np.argsort(-row)[:8]}
        assert len(prefixes) == 1
        topic_of.append(prefixes.pop())
    assert sorted(topic_of) == ["t0", "t1", "t2"]
    for a, name in enumerate(m.authors):
        k = int(np.argmax(m.author_topic[a]))
        assert topic_of[k] == f"t{int(name[-1]) % 3}" and m.author_topic[a, k] > 0.9
    best = m.top_authors(topic_of.index("t1"), n=2)
    assert sorted(a for a, _ in best) == ["author1", "author4"]


# ---- results


def test_top_authors_ties_order_and_limits():
    # b and c write only empty documents: equal rows, kept in name order.
    m = AuthorTopic(2, seed=1).fit([["x", "y", "x"], [], []], [["a"], ["c"], ["b"]], iters=10)
    ranked = m.top_authors(0, n=5)
    names = [a for a, _ in ranked]
    assert sorted(names) == ["a", "b", "c"] and names.index("c") == names.index("b") + 1
    assert all(isinstance(a, str) and isinstance(p, float) for a, p in ranked)
    assert [p for _, p in ranked] == sorted((p for _, p in ranked), reverse=True)
    assert m.top_authors(1, 0) == []
    assert len(m.top_authors(1)) == 3
    with pytest.raises(ValueError, match=r"^topic 2 out of range \(num_topics=2\)$"):
        m.top_authors(2)
    with pytest.raises(OverflowError):
        m.top_authors(-1)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        AuthorTopic(2).top_authors(5)


def test_top_words_coherence_and_names():
    m = fitted()
    assert len(m.top_words(3)) == 2 and len(m.top_words(3, topic=1)) == 3
    assert all(isinstance(w, str) and isinstance(p, float) for w, p in m.top_words(2, topic=0, weights=True))
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=2)
    assert m.coherence(3).shape == (2,)
    with pytest.raises(TypeError, match="got a bool"):
        AuthorTopic(2).coherence(True)
    with pytest.raises(TypeError, match="not the reference texts"):
        AuthorTopic(2).coherence(DOCS)
    assert m.topic_names == ["topic_0", "topic_1"]
    with pytest.raises(ValueError, match=r"^topic_names must have length 2 \(got 1\)$"):
        m.topic_names = ["x"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    m.topic_names = ["x", "y"]
    m.fit(DOCS, AUTHORS, iters=1)
    assert m.topic_names == ["topic_0", "topic_1"]


# ---- save and load


def record_fields(data):
    """Byte offsets of fields 1 to 17 of the record, then its end."""
    r = Walk(data)
    present = r.optional
    return r.fields([lambda: r.take(8)] * 4 + [
        lambda: r.take(1), r.strings, r.strings, lambda: present(r.corpus), lambda: present(lambda: r.take(8)),
        lambda: present(lambda: r.take(8 * r.count())), lambda: present(lambda: r.take(8)),
        lambda: present(r.rows), lambda: present(r.rows), lambda: present(r.rows),
        lambda: present(lambda: r.take(4 * r.count())), lambda: present(lambda: r.take(16 * r.count())),
        lambda: present(lambda: r.take(1))])


def rows_field(rows):
    return b"\x01" + u64(len(rows)) + b"".join(u64(len(r)) + b"".join(f64(x) for x in r) for r in rows)


def test_save_load_round_trip(tmp_path):
    m = fitted()
    m.topic_names = ["first", "second"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    assert path.read_bytes()[:8] == b"MORVEL\x01\x31"
    back = AuthorTopic.load(str(path))
    for name in ("authors", "fit_history", "topic_names", "settings", "vocabulary", "doc_names"):
        assert getattr(back, name) == getattr(m, name)
    for name in ("author_topic", "author_doc_counts", "topic_word", "doc_topic"):
        a, b = getattr(back, name), getattr(m, name)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes()
    assert back.top_authors(0) == m.top_authors(0) and back.top_words(3) == m.top_words(3)
    assert repr(back) == repr(m)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        AuthorTopic(2).save(str(tmp_path / "x"))
    assert not (tmp_path / "x").exists()


def test_damaged_foreign_and_crafted_files(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    f = record_fields(data)
    for cut in (9, f[7] + 3, f[13] + 5, len(data) - 1):
        (tmp_path / "cut").write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            AuthorTopic.load(str(tmp_path / "cut"))
    lda = tmp_path / "lda.morvel"
    LDA(2).fit([["a", "b"], ["b", "c"]], iters=2).save(str(lda))
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as AuthorTopic$"):
        AuthorTopic.load(str(lda))

    def field(i, value):  # the file with field i (1-based) replaced
        return data[:f[i - 1]] + value + data[f[i]:]

    at = m.author_topic.tolist()
    for bad in (
        field(14, rows_field(at[:2])),                 # one author short
        field(14, rows_field([r + [0.0] for r in at])),  # a topic too many
        field(14, b"\x00"),                            # absent
        field(9, b"\x01" + u64(2)),                    # num_authors against 3 authors
        field(10, b"\x01" + u64(1) + f64(12.5)),       # one alpha for two topics
        field(15, b"\x01" + u64(2) + struct.pack("<2I", 1, 2)),
        field(12, rows_field(m.topic_word.tolist()[:1])),
        field(13, rows_field(m.doc_topic.tolist()[:3])),
        field(7, u64(1) + u64(1) + b"x"),              # one name for two topics
        data[:8] + u64(0) + data[16:],                 # num_topics 0
        data[:16] + f64(-1.0) + data[24:],             # alpha
    ):
        (tmp_path / "crafted").write_bytes(bad)
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            AuthorTopic.load(str(tmp_path / "crafted"))
    # Absent results no method needs load; the ones a call needs say so there.
    p = tmp_path / "absent"
    p.write_bytes(data[:f[12]] + b"\x00" + data[f[13]:f[15]] + b"\x00\x00")
    back = AuthorTopic.load(str(p))
    with pytest.raises(ValueError, match="^doc_topic is absent from this model file$"):
        back.doc_topic
    assert (back.fit_history, back.converged) == ([], False)
    assert np.array_equal(back.author_topic, m.author_topic)
    # Fitted flag 0: an unfitted object whose settings still answer.
    p.write_bytes(field(5, b"\x00"))
    back = AuthorTopic.load(str(p))
    assert repr(back) == "AuthorTopic(num_topics=2, authors=3, fitted=false)" and back.settings == m.settings
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.author_topic


def test_a_file_whose_settings_the_constructor_refuses_is_refused(tmp_path):
    path = tmp_path / "m.morvel"
    fitted().save(str(path))
    data = path.read_bytes()
    (tmp_path / "bad").write_bytes(data[:16] + struct.pack("<d", 0.0) + data[24:])  # alpha
    with pytest.raises(ValueError, match=r"^not a valid morvel model file: alpha must be finite and > 0"):
        AuthorTopic.load(str(tmp_path / "bad"))
