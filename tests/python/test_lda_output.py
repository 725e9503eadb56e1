import gzip
import math
import os
import pathlib

import numpy as np
import pytest

from _morvel import LDA, Corpus

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], [], ["a", "a", "e", "f", "g"], ["g", "f", "e"]]
NOT_FITTED = "model is not fitted yet; call fit() first"


@pytest.fixture(scope="module")
def model():
    return LDA(3, seed=5).fit(DOCS, iters=30, num_samples=2, sample_interval=2, progress=False)


def state_model(tmp_path, text, name="state.txt"):
    """A model rebuilt from a hand-written plain-text state file: its estimates follow exactly."""
    p = tmp_path / name
    p.write_text(text, encoding="utf-8", newline="")
    return LDA.load_state(str(p))


# Topic 0 holds a x2 and b, topic 1 holds c and d; topic 2 holds nothing (its phi row is uniform).
HAND = (
    "#doc source pos typeindex type topic\n"
    "#alpha : 0.5 0.5 0.5\n"
    "#beta : 0.1\n"
    "0 one 0 0 a 0\n0 one 1 1 b 0\n0 one 2 0 a 0\n"
    "1 two 0 2 c 1\n1 two 1 3 d 1\n"
)


@pytest.fixture
def hand(tmp_path):
    return state_model(tmp_path, HAND)


# ---- top words


def test_top_words_follow_phi(model):
    phi = model.topic_word
    vocab = model.vocabulary
    full = model.top_words(len(vocab) + 5, weights=True)
    assert len(full) == 3
    for k, items in enumerate(full):
        assert len(items) == len(vocab)
        assert all(type(w) is str and type(x) is float for w, x in items)
        assert [x for _, x in items] == [phi[k, vocab.index(w)] for w, _ in items]
        order = sorted(range(len(vocab)), key=lambda w: (-phi[k, w], w))
        assert [w for w, _ in items] == [vocab[w] for w in order]
    assert model.top_words(2) == [[w for w, _ in items[:2]] for items in full]
    assert model.top_words(0) == [[], [], []]
    assert model.top_words(3, topic=2) == model.top_words(3)[2]
    assert model.top_words(3, topic=None) == model.top_words(3)


def test_top_words_ties_keep_word_order(hand):
    # Topic 2 is uniform: every word ties, so ids come in vocabulary order.
    assert hand.top_words(4, topic=2) == ["a", "b", "c", "d"]
    assert hand.top_words(2, topic=0, weights=True) == [("a", 2.1 / 3.4), ("b", 1.1 / 3.4)]


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(topic=3), ValueError, "topic 3 out of range (num_topics=3)"),
        (dict(n="3"), TypeError, "argument 'n'"),
        (dict(n=-1), OverflowError, None),
        (dict(topic=1.0), TypeError, "argument 'topic'"),
        (dict(weights=1), TypeError, "argument 'weights'"),
    ],
)
def test_top_words_errors(model, kwargs, exc, message):
    with pytest.raises(exc) as e:
        model.top_words(**kwargs)
    if message:
        assert str(e.value).startswith(message)


def test_methods_need_a_fitted_model(tmp_path):
    m = LDA(2)
    calls = [
        lambda: m.top_words(),
        lambda: m.coherence(),
        lambda: m.save_topic_word(str(tmp_path / "tw.tsv")),
        lambda: m.save_doc_topic(str(tmp_path / "dt.tsv")),
        lambda: m.diagnostics(),
        lambda: m.log_likelihood(),
        lambda: m.topic_divergence,
        lambda: m.top_documents(0),
        lambda: m.similar_documents(0),
        lambda: m.save_state(str(tmp_path / "s.gz")),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^model is not fitted yet; call fit\\(\\) first$"):
            call()
    assert os.listdir(tmp_path) == []
    # Argument errors come first.
    with pytest.raises(TypeError, match="got a bool"):
        m.coherence(True)
    with pytest.raises(TypeError, match="argument 'n'"):
        m.diagnostics("x")
    with pytest.raises(TypeError, match="argument 'path'"):
        m.save_state(tmp_path / "s.gz")


# ---- coherence


def umass(model, n):
    docs = [set(d) for d in DOCS]
    df = {w: sum(w in d for d in docs) for w in model.vocabulary}
    out = []
    for words in model.top_words(n):
        s = 0.0
        for i in range(1, len(words)):
            for j in range(i):
                c = sum(words[i] in d and words[j] in d for d in docs)
                s += math.log((c + 1) / max(df[words[j]], 1))
        out.append(s)
    return out


def test_coherence_u_mass_is_native(model):
    for n in (0, 1, 3, 20):
        got = model.coherence(n)
        assert got.dtype == np.float64 and got.shape == (3,)
        assert got.tolist() == pytest.approx(umass(model, n), abs=1e-12)
    assert model.coherence().tolist() == model.coherence(10, coherence_type="u_mass", texts=None).tolist()


def test_coherence_windowed_measure_through_the_package(model):
    got = model.coherence(3, coherence_type="c_npmi")
    assert got.shape == (3,) and np.all(np.isfinite(got))
    import morvel

    expected = morvel.coherence(model.top_words(3), DOCS, coherence_type="c_npmi", n=3)
    assert got.tolist() == pytest.approx(list(expected))
    with pytest.raises(ValueError, match="unknown coherence_type"):
        model.coherence(3, coherence_type="U_MASS")


@pytest.mark.parametrize(
    "n, message",
    [
        (True, "got a bool."),
        (-1, "must be a non-negative int."),
        (3.0, "must be a non-negative int."),
        (None, "the number of top words per topic (an int) — not the reference texts"),
    ],
)
def test_coherence_n_errors(model, n, message):
    with pytest.raises(TypeError) as e:
        model.coherence(n)
    assert message in str(e.value)


# ---- topic names


def test_topic_names_setter(tmp_path):
    m = LDA(2)
    m.topic_names = ["x", "y"]  # stored on an unfitted model ...
    m.fit(DOCS, iters=5, progress=False)
    assert m.topic_names == ["topic_0", "topic_1"]  # ... and replaced by fit
    m.topic_names = ("first", "")
    assert m.topic_names == ["first", ""]
    with pytest.raises(ValueError, match=r"^topic_names must have length 2 \(got 1\)$"):
        m.topic_names = ["only"]
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = "ab"
    with pytest.raises(TypeError, match="argument 'names'"):
        m.topic_names = ["a", 1]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    assert m.topic_names == ["first", ""]
    # The export header never uses the names.
    m.save_doc_topic(str(tmp_path / "dt.tsv"))
    assert (tmp_path / "dt.tsv").read_text().split("\n")[0] == "doc\ttopic_0\ttopic_1"


# ---- exports


def eight(x):
    return f"{x:.8f}"


def test_save_topic_word_layout(model, tmp_path):
    p = tmp_path / "tw.tsv"
    model.save_topic_word(str(p))
    lines = p.read_text(encoding="utf-8").split("\n")
    assert lines[-1] == ""
    lines = lines[:-1]
    vocab, phi = model.vocabulary, model.topic_word
    assert lines[0] == "topic\tword\tprobability"
    assert len(lines) == 3 * len(vocab) + 1
    expected = [f"{k}\t{w}\t{eight(phi[k, i])}" for k in range(3) for i, w in enumerate(vocab)]
    assert lines[1:] == expected
    assert all(len(line.split("\t")[2].split(".")[1]) == 8 for line in lines[1:])


def test_save_doc_topic_layout(tmp_path):
    c = Corpus.from_documents(DOCS, doc_names=[f"d{i}" for i in range(5)], doc_labels=["", "", "", "x", ""])
    m = LDA(2, seed=1).fit(c, iters=5, progress=False)
    p = tmp_path / "dt.tsv"
    m.save_doc_topic(str(p))
    lines = p.read_text().split("\n")[:-1]
    assert lines[0] == "doc\tlabel\ttopic_0\ttopic_1"
    theta = m.doc_topic
    labels = ["", "", "", "x", ""]
    assert lines[1:] == [f"d{d}\t{labels[d]}\t{eight(theta[d, 0])}\t{eight(theta[d, 1])}" for d in range(5)]
    # Without any label there is no label column.
    m2 = LDA(2, seed=1).fit(DOCS, iters=5, progress=False)
    m2.save_doc_topic(str(p))
    assert p.read_text().split("\n")[:2] == ["doc\ttopic_0\ttopic_1", f"doc_0\t{eight(m2.doc_topic[0, 0])}\t{eight(m2.doc_topic[0, 1])}"]


@pytest.mark.parametrize("names, labels, words, export, message", [
    (["d0", "a\nb"], None, None, "save_doc_topic",
     r'cannot write doc_topic: the name of document 1 ("a\nb") contains a tab or a line break; rename it'),
    (["a\tb", "d1"], None, None, "save_doc_topic", "the name of document 0 (\"a\\tb\")"),
    (["d0", "d1"], ["", "x\ry"], None, "save_doc_topic", "the label of document 1 (\"x\\ry\")"),
    (None, None, ["b", "c\td"], "save_topic_word",
     r'cannot write topic_word: word id 2 ("c\td") contains a tab or a line break; rename it'),
])
def test_exports_refuse_fields_that_would_break_the_rows(tmp_path, names, labels, words, export, message):
    # Written as is, such a field would add a column or a row to the file.
    docs = [["a", "b"], ["a"] + (words or [])]
    m = LDA(2, seed=1).fit(Corpus.from_documents(docs, doc_names=names, doc_labels=labels), iters=3, progress=False)
    p = tmp_path / "out.tsv"
    with pytest.raises(ValueError) as e:
        getattr(m, export)(str(p))
    assert message in str(e.value)
    assert not p.exists()


def test_exports_write_whole_files_only(model, tmp_path):
    p = tmp_path / "out.tsv"
    p.write_text("old")
    with pytest.raises(TypeError, match="argument 'path'"):
        model.save_topic_word(p)
    missing = str(tmp_path / "missing" / "dt.tsv")
    with pytest.raises(FileNotFoundError) as e:
        model.save_doc_topic(missing)
    assert (e.value.errno, e.value.strerror, e.value.filename) == (2, "No such file or directory (os error 2)", missing)
    model.save_doc_topic(str(p))
    assert p.read_text().startswith("doc\t")
    assert sorted(os.listdir(tmp_path)) == ["out.tsv"]  # no temporary file left behind


# ---- diagnostics and document queries

KEYS = ["topic", "tokens", "coherence", "exclusivity", "effective_words", "document_entropy", "uniform_dist",
        "corpus_dist", "rank1_docs", "alpha", "top_words"]


def test_diagnostics_records(model):
    recs = model.diagnostics(4)
    assert [list(r) for r in recs] == [KEYS] * 3
    assert [r["topic"] for r in recs] == [0, 1, 2]
    assert sum(r["tokens"] for r in recs) == sum(map(len, DOCS))
    assert sum(r["rank1_docs"] for r in recs) == len(DOCS)
    assert [r["top_words"] for r in recs] == model.top_words(4)
    assert [r["coherence"] for r in recs] == model.coherence(4).tolist()
    assert [r["alpha"] for r in recs] == model.alpha.tolist()
    for r in recs:
        assert type(r["tokens"]) is int and type(r["rank1_docs"]) is int
        assert all(type(r[k]) is float for k in KEYS if k not in ("topic", "tokens", "rank1_docs", "top_words"))
        assert 0.0 < r["exclusivity"] <= 1.0
        assert 1.0 <= r["effective_words"] <= len(model.vocabulary) + 1e-9
        assert r["uniform_dist"] >= -1e-12 and r["document_entropy"] >= 0.0
    # n only changes the top-word dependent values.
    zero = model.diagnostics(0)
    for r0, r in zip(zero, recs):
        assert r0["exclusivity"] == 0.0 and r0["top_words"] == [] and r0["coherence"] == 0.0
        for k in ("tokens", "effective_words", "document_entropy", "uniform_dist", "corpus_dist", "rank1_docs",
                  "alpha"):
            assert r0[k] == r[k]


def test_diagnostics_values_from_a_known_state(hand):
    d = hand.diagnostics(2)
    # Topic 2 has no tokens: its phi row is uniform over the 4 words.
    assert d[2]["tokens"] == 0 and d[2]["document_entropy"] == 0.0
    assert d[2]["uniform_dist"] == pytest.approx(0.0, abs=1e-12)
    assert d[2]["effective_words"] == pytest.approx(4.0)
    # Topic 0's tokens all lie in document 0.
    assert d[0]["tokens"] == 3 and d[0]["document_entropy"] == pytest.approx(0.0, abs=1e-12)
    assert d[0]["top_words"] == ["a", "b"] and d[1]["top_words"] == ["c", "d"]
    phi = hand.topic_word
    assert d[0]["exclusivity"] == pytest.approx((phi[0, 0] / phi[:, 0].sum() + phi[0, 1] / phi[:, 1].sum()) / 2)
    p = phi[0] / phi[0].sum()
    corpus = np.array([2, 1, 1, 1]) / 5
    assert d[0]["corpus_dist"] == pytest.approx(float(np.sum(p * np.log(p / corpus))))
    assert d[0]["effective_words"] == pytest.approx(math.exp(-float(np.sum(p * np.log(p)))))
    assert [r["rank1_docs"] for r in d] == [1, 1, 0]
    assert [r["alpha"] for r in d] == [0.5, 0.5, 0.5]


def test_topic_divergence(model, hand):
    div = model.topic_divergence
    assert div.shape == (3, 3) and div.dtype == np.float64
    assert np.array_equal(div, div.T) and np.all(np.diag(div) == 0) and np.all(div >= 0) and np.all(div <= 1)
    hd = hand.topic_divergence
    assert hd[0, 1] > 0 and hd[0, 2] > 0


def test_identical_topics_have_zero_divergence(tmp_path):
    m = state_model(tmp_path, "#alpha : 1 1 1\n0 d 0 0 a 0\n0 d 1 1 b 0\n0 d 2 0 a 0\n")
    assert m.topic_divergence[1, 2] == 0.0 and m.topic_divergence[0, 1] > 0


def test_document_queries(tmp_path):
    # Documents 0 and 2 have the same mixture; 1 and 3 as well.
    m = state_model(tmp_path, "0 p 0 0 a 0\n1 q 0 1 b 1\n2 r 0 0 a 0\n3 s 0 1 b 1\n")
    theta = m.doc_topic
    assert m.top_documents(0) == [("p", theta[0, 0]), ("r", theta[2, 0]), ("q", theta[1, 0]), ("s", theta[3, 0])]
    assert m.top_documents(1, n=1) == [("q", theta[1, 1])]
    assert m.top_documents(0, n=0) == [] and m.similar_documents(0, n=0) == []
    sim = m.similar_documents(0)
    assert [name for name, _ in sim] == ["r", "q", "s"]
    assert sim[0][1] == 0.0 and sim[1][1] == sim[2][1] > 0
    assert len(m.similar_documents(3, n=99)) == 3
    with pytest.raises(ValueError, match=r"^topic 2 out of range \(num_topics=2\)$"):
        m.top_documents(2)
    with pytest.raises(ValueError, match=r"^doc 4 out of range \(num_docs=4\)$"):
        m.similar_documents(4)
    with pytest.raises(OverflowError):
        m.similar_documents(-1)
    with pytest.raises(TypeError, match="argument 'topic'"):
        m.top_documents("0")


def test_log_likelihood_reads_the_terminal_state(model, tmp_path):
    ll = model.log_likelihood()
    assert type(ll) is float and math.isfinite(ll) and ll < 0
    p = tmp_path / "s.gz"
    model.save_state(str(p))
    assert LDA.load_state(str(p)).log_likelihood() == ll


# ---- token-level state files


def test_save_state_gzip_and_rows(model, tmp_path):
    p = tmp_path / "state.gz"
    model.save_state(str(p))
    raw = p.read_bytes()
    assert raw[:10] == bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 255])
    lines = gzip.decompress(raw).decode("utf-8").split("\n")
    assert lines[0] == "#doc source pos typeindex type topic"
    assert lines[1] == "#alpha : " + " ".join("1" if a == 1 else repr(a) for a in model.alpha)
    assert lines[2] == "#beta : 0.01"
    assert lines[-1] == ""
    # The empty document 2 has its own line in its place; every other line is a token row.
    assert lines[3 + 7] == "#empty 2 doc_2"
    rows = [line.split(" ") for line in lines[3:-1] if not line.startswith("#empty")]
    vocab = model.vocabulary
    expected = [(d, f"doc_{d}", k, vocab.index(w), w) for d, doc in enumerate(DOCS) for k, w in enumerate(doc)]
    assert [(int(r[0]), r[1], int(r[2]), int(r[3]), r[4]) for r in rows] == expected
    assert all(0 <= int(r[5]) < 3 for r in rows)


def test_state_round_trip_keeps_documents(model, tmp_path):
    p = tmp_path / "state.gz"
    model.save_state(str(p))
    back = LDA.load_state(str(p))
    # All five documents come back, the empty one in its place.
    assert back.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3", "doc_4"]
    assert back.vocabulary == model.vocabulary
    assert back.doc_lengths == [4, 3, 0, 5, 3]
    assert back.doc_topic[2].tolist() == (back.alpha / back.alpha.sum()).tolist()
    assert back.settings == {"num_topics": 3, "alpha_sum": 3.0, "beta": 0.01, "optimize_interval": 50,
                             "burn_in": 200, "seed": 13, "num_threads": 1, "sampler": "sparse", "mh_steps": 2,
                             "use_symmetric_alpha": False, "init": "random"}
    assert back.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert back.fit_history == [] and back.converged is False and back.theta_draws is None
    assert back.alpha.tolist() == model.alpha.tolist() and back.beta == model.beta
    # Same tokens, words and topics: writing it back gives the same file.
    q = tmp_path / "again.gz"
    back.save_state(str(q))
    assert gzip.decompress(q.read_bytes()) == gzip.decompress(p.read_bytes())
    # The loaded model works like a fitted one.
    assert back.transform([["a", "b"]], iters=5, num_samples=2).shape == (1, 3)
    assert back.doc_topic.shape == (5, 3) and back.topic_word.shape == (3, 7)


def test_load_state_renumbers_documents_of_hand_written_files(tmp_path):
    # Doc numbers need not be contiguous; without "#empty" lines, gaps are not documents.
    m = state_model(tmp_path, "0 a 0 0 x 0\n3 b 0 1 y 1\n#empty 7 NA\n")
    assert m.doc_names == ["a", "b", "doc_7"] and m.doc_lengths == [1, 1, 0]


def test_names_are_written_and_na_means_unnamed(tmp_path):
    c = Corpus.from_documents([["x", "y"], ["y"], ["z"]], doc_names=["first", "", "NA"])
    m = LDA(2, seed=2).fit(c, iters=5, progress=False)
    p = tmp_path / "s.gz"
    m.save_state(str(p))
    rows = gzip.decompress(p.read_bytes()).decode().split("\n")[3:-1]
    assert [r.split(" ")[1] for r in rows] == ["first", "first", "NA", "NA"]
    assert LDA.load_state(str(p)).doc_names == ["first", "doc_1", "doc_2"]


@pytest.mark.parametrize(
    "docs, names, message",
    [
        ([["x y", "z"]], ["d"], "cannot write the token state: word id 0 (\"x y\") is empty or contains white space"),
        ([["x", "z"]], ["my doc"], "cannot write the token state: the name of document 0 (\"my doc\") contains white space"),
        ([["x", "z"]], ["tab\there"], "the name of document 0 (\"tab\\there\") contains white space"),
    ],
)
def test_save_state_refuses_fields_the_format_cannot_carry(tmp_path, docs, names, message):
    m = LDA(2, seed=2).fit(Corpus.from_documents(docs, doc_names=names), iters=3, progress=False)
    p = tmp_path / "s.gz"
    p.write_bytes(b"keep")
    with pytest.raises(ValueError) as e:
        m.save_state(str(p))
    assert message in str(e.value)
    assert p.read_bytes() == b"keep" and os.listdir(tmp_path) == ["s.gz"]


def test_load_state_plain_text_and_foreign_gzip(tmp_path):
    text = "#doc source pos typeindex type topic\n#alpha : 0.1 2.5\n#beta : 0.2\n3 a 1 1 y 1\n3 a 0 0 x 0\n"
    lf = state_model(tmp_path, text, "lf.txt")
    crlf = state_model(tmp_path, text.replace("\n", "\r\n"), "crlf.txt")
    g = tmp_path / "state.gz"
    with gzip.open(g, "wb") as f:  # header with a file name and a modification time
        f.write(text.encode())
    foreign = LDA.load_state(str(g))
    for m in (lf, crlf, foreign):
        assert m.vocabulary == ["x", "y"] and m.doc_names == ["a"] and m.doc_lengths == [2]
        assert m.alpha.tolist() == [0.1, 2.5] and m.beta == 0.2
        assert m.topic_word.tolist() == lf.topic_word.tolist() and m.doc_topic.tolist() == lf.doc_topic.tolist()
    assert lf.doc_topic[0].tolist() == [1.1 / 4.6, 3.5 / 4.6]
    out = tmp_path / "out.gz"
    lf.save_state(str(out))
    assert gzip.decompress(out.read_bytes()).decode().split("\n")[1:3] == ["#alpha : 0.1 2.5", "#beta : 0.2"]


@pytest.mark.parametrize("line", ["#beta : 0", "#beta : -0.001", "#beta : nan", "#beta : inf", "#beta : junk",
                                  "#beta :", "#alpha : 0 0.5", "#alpha : 0.5 -1", "#alpha : 0.5 x"])
def test_load_state_refuses_priors_the_constructor_refuses(tmp_path, line):
    # These once loaded as they stood, and a fit on such a model read outside the sampler's lists.
    with pytest.raises(ValueError) as e:
        state_model(tmp_path, f"#doc source pos typeindex type topic\n{line}\n0 a 0 0 x 0\n0 a 1 1 y 1\n")
    assert str(e.value) == f'malformed state row: "{line}"'


def test_alpha_line_sets_k(tmp_path):
    rows = "0 d 0 0 a 0\n0 d 1 1 b 1\n"
    assert state_model(tmp_path, "#alpha : 0.5 0.5 0.5\n" + rows).num_topics == 3
    plain = state_model(tmp_path, rows)
    assert plain.num_topics == 2 and plain.alpha.tolist() == [1.0, 1.0]
    with pytest.raises(ValueError, match="^document 0 has topic id 1 but the model has only 1 topics$"):
        state_model(tmp_path, "#alpha : 0.5\n" + rows)
    sparse = state_model(tmp_path, "0 d 0 7 w 0\n")
    assert sparse.vocabulary == [""] * 7 + ["w"]
    sparse.save_state(str(tmp_path / "sparse.gz"))  # the unused empty words are never written


def gz_bytes(text):
    return gzip.compress(text.encode(), mtime=0)


def test_load_state_reads_every_gzip_member(tmp_path):
    p = tmp_path / "two.gz"
    p.write_bytes(gz_bytes("#alpha : 0.5 0.5\n0 a 0 0 x 0\n") + gz_bytes("1 b 0 1 y 1\n") + b"\0\0")
    m = LDA.load_state(str(p))
    assert m.doc_names == ["a", "b"] and m.vocabulary == ["x", "y"]


@pytest.mark.parametrize(
    "data, exc, message",
    [
        (b"", ValueError, "state file contains no token rows"),
        (b"#doc source pos typeindex type topic\n#alpha : 1\n", ValueError, "state file contains no token rows"),
        (b"0 d 0 0 w\n", ValueError, 'malformed state row: "0 d 0 0 w"'),
        (b"0 d 0 0 w -1\n", ValueError, 'malformed state row: "0 d 0 0 w -1"'),
        (b" #doc source pos typeindex type topic\n", ValueError, 'malformed state row: " #doc source'),
        (b"0 d 0 0 w 0\n0 d 0 1 v 1\n", ValueError, 'malformed state row: "0 d 0 1 v 1"'),  # position taken
        (b"0 d 0 0 w 0\n0 d 1 0 v 1\n", ValueError, 'malformed state row: "0 d 1 0 v 1"'),  # id 0 renamed
        (b"0 d 0 0 w 0\n0 d 1 0 w\xe2\x82", ValueError, "incomplete utf-8 byte sequence from index 21"),
        (b"0 d 0 0 \xffw 0\n", ValueError, "invalid utf-8 sequence of 1 bytes from index 8"),
        (gz_bytes("0 d 0 0 w 0\n")[:-6], OSError, "unexpected end of file"),
        (gz_bytes("0 d 0 0 w 0\n")[:15], OSError, ""),
        (gz_bytes("0 d 0 0 w 0\n")[:-8] + b"\0\0\0\0" + gz_bytes("0 d 0 0 w 0\n")[-4:], OSError,
         "corrupt gzip stream does not have a matching checksum"),
        (b"\x1f\x8b\x07" + bytes(20), OSError, "invalid gzip header"),
        (gzip.compress(b"0 d 0 0 \xff 0\n"), OSError, "stream did not contain valid UTF-8"),
    ],
)
def test_load_state_errors(tmp_path, data, exc, message):
    p = tmp_path / "bad"
    p.write_bytes(data)
    with pytest.raises(exc) as e:
        LDA.load_state(str(p))
    assert str(e.value).startswith(message)
    if exc is OSError:
        assert not isinstance(e.value, FileNotFoundError)


def test_load_state_io_and_argument_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        LDA.load_state(str(tmp_path / "missing.gz"))
    assert e.value.strerror == "No such file or directory (os error 2)"
    with pytest.raises(TypeError, match="argument 'path'"):
        LDA.load_state(pathlib.Path(tmp_path / "missing.gz"))


def test_load_state_refuses_sizes_a_small_file_cannot_justify(tmp_path):
    with pytest.raises(ValueError, match="^state file too large to load: 4294967296 topics"):
        state_model(tmp_path, "0 d 0 0 w 4294967295\n")
    with pytest.raises(ValueError, match="^state file too large to load: 8388608 topics"):
        state_model(tmp_path, "0 d 0 0 w 8388607")  # 17 bytes
    # Two million topics from a few kilobytes of gzip: the one row cannot justify them.
    bomb = tmp_path / "bomb.gz"
    bomb.write_bytes(gz_bytes("#alpha :" + " 1" * 2_000_000 + "\n0 d 0 0 w 0\n"))
    assert bomb.stat().st_size < 20_000
    with pytest.raises(ValueError, match="^state file too large to load: 2000000 topics"):
        LDA.load_state(str(bomb))
    with pytest.raises(ValueError, match="^malformed state row"):
        state_model(tmp_path, "0 d 0 4294967296 w 0\n")
