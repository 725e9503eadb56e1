import math
import struct

import numpy as np
import pytest

from _morvel import TBIP, Corpus, Wordfish
from ctrl_c import ctrl_c_during
from patch_settings import save_with_setting

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
DOCS = [
    ["tax", "cut", "tax", "school", "fund"],
    ["school", "fund", "fund", "tax", "nurse"],
    ["cut", "cut", "nurse", "school", "tax"],
    ["fund", "nurse", "school", "cut", "tax"],
]
SETTINGS = {"num_topics": 2, "a_gamma": 0.3, "b_gamma": 0.3, "iters": 7000, "batch_size": 512,
            "learning_rate": 0.05, "min_count": 1, "seed": 13}


def planted(seed, authors=16, docs_per=12, topics=3, per=12, length=60, strength=1.2):
    """Token lists drawn from the TBIP model itself: every topic owns `per` words split into two
    ideological families, eta = -strength on one and +strength on the other, so authors at the
    two ends of the axis favour opposite halves of every topic."""
    rng = np.random.default_rng(seed)
    x = np.linspace(-1.0, 1.0, authors)
    rng.shuffle(x)
    V = topics * per
    beta = np.full((topics, V), 0.01)
    eta = np.zeros((topics, V))
    for k in range(topics):
        beta[k, k * per:(k + 1) * per] = 1.0
        eta[k, k * per:k * per + per // 2] = -strength
        eta[k, k * per + per // 2:(k + 1) * per] = strength
    docs, group = [], []
    for a in range(authors):
        for _ in range(docs_per):
            theta = rng.gamma(0.3, 1.0, size=topics)
            rate = theta @ (beta * np.exp(eta * x[a]))
            rate *= length / rate.sum()
            counts = rng.poisson(rate)
            docs.append([f"w{v}" for v in range(V) for _ in range(counts[v])])
            group.append(f"author{a:02d}")
    return docs, group, x


def small_fit(**kwargs):
    args = {"group": ["b", "a", "b", "a"], "iters": 30, "batch_size": 3, "progress": False}
    args.update(kwargs)
    return TBIP(2, seed=4).fit(DOCS, **args)


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0,), {}, ValueError, "num_topics must be >= 1, got 0"),
        ((-3,), {"a_gamma": "x"}, ValueError, "num_topics must be >= 1, got -3"),  # read before the keywords
        ((1,), {}, ValueError, "num_topics must be >= 2"),
        ((1,), {"a_gamma": 0.0, "iters": 0}, ValueError, "num_topics must be >= 2"),
        ((2,), {"a_gamma": 0.0}, ValueError, "a_gamma and b_gamma must be > 0"),
        ((2,), {"b_gamma": float("nan")}, ValueError, "a_gamma and b_gamma must be > 0"),
        ((2,), {"a_gamma": float("inf"), "learning_rate": 0.0}, ValueError, "a_gamma and b_gamma must be > 0"),
        ((2,), {"b_gamma": -1.0}, ValueError, "a_gamma and b_gamma must be > 0"),
        ((2,), {"learning_rate": 0.0, "iters": 0}, ValueError, "learning_rate must be > 0"),
        ((2,), {"learning_rate": float("inf")}, ValueError, "learning_rate must be > 0"),
        ((2,), {"iters": 0}, ValueError, "iters must be >= 1"),
        # Conversions come before every check, in signature order.
        ((1,), {"seed": -1}, OverflowError, None),
        ((1,), {"b_gamma": "x", "a_gamma": 0.0}, TypeError, "argument 'b_gamma'"),
        ((1,), {"iters": 1.5}, TypeError, "argument 'iters'"),
        (("2",), {}, TypeError, "argument 'num_topics'"),
    ],
)
def test_constructor_errors_in_order(args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        TBIP(*args, **kwargs)
    if message:
        assert str(e.value).startswith(message)


def test_constructor_floors_and_members_before_a_fit():
    m = TBIP(2, batch_size=0, min_count=0, a_gamma=1, learning_rate=2)
    assert m.settings == {**SETTINGS, "batch_size": 1, "min_count": 1, "a_gamma": 1.0, "learning_rate": 2.0}
    assert repr(TBIP(4)) == "TBIP(num_topics=4, fitted=false)"
    assert (m.num_topics, m.seed) == (2, 13)
    with pytest.raises(TypeError):
        TBIP(2, 0.3)  # keyword-only
    for name in ("num_authors", "ideal_points", "position_se", "author_names", "topic_word", "ideological_topics",
                 "doc_topic", "fit_history", "iters_run", "topic_names", "vocabulary", "doc_names"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.top_words()
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.coherence()
    with pytest.raises(OverflowError):
        m.top_words(-1)  # converted before the fitted check


# ---- fit preparation


@pytest.mark.parametrize(
    "data, kwargs, exc, message",
    [
        ([], {"group": "ab"}, TypeError, "argument 'group'"),
        ([], {"group": [1]}, TypeError, "argument 'group'"),
        ([], {"iters": -1}, OverflowError, None),
        ([], {"batch_size": "x"}, TypeError, "argument 'batch_size'"),
        ([], {"learning_rate": "x"}, TypeError, "argument 'learning_rate'"),
        ("some text", {}, ValueError, "fit() expects a Corpus or a list of token lists"),
        ([["a"], 3], {}, ValueError, "fit() expects a Corpus or a list of token lists"),
        ([], {"group": [], "progress": 3}, ValueError, "data contains no documents"),
        (DOCS, {"group": ["a"] * 3}, ValueError, "group must have length num_docs (4), got 3"),
        ([["a", "a"], ["a"]], {"progress": 3}, ValueError,
         "vocabulary must have at least num_topics words after min_count pruning"),
        (DOCS, {"progress": 3}, TypeError, "progress must be callable, a bool, or None, got int"),
    ],
)
def test_fit_errors_in_order_leave_the_object(data, kwargs, exc, message):
    m = small_fit()
    before = (m.ideal_points, m.author_names, m.vocabulary, m.fit_history)
    with pytest.raises(exc) as e:
        m.fit(data, **kwargs)
    if message:
        assert str(e.value).startswith(message)
    assert np.array_equal(m.ideal_points, before[0])
    assert (m.author_names, m.vocabulary, m.fit_history) == before[1:]


def test_min_count_pruning_keeps_empty_documents():
    docs = [["a", "b", "a"], ["rare"], ["b", "c", "c"], ["once"]]
    m = TBIP(2, min_count=2).fit(docs, iters=3, progress=False)
    assert m.vocabulary == ["a", "b", "c"]
    assert m.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3"]
    assert m.doc_topic.shape == (4, 2) and m.num_authors == 4
    with pytest.raises(ValueError, match="^vocabulary must have at least num_topics words after min_count pruning$"):
        TBIP(2, min_count=3).fit(docs)


def test_authors_labels_and_vocabulary_order():
    own = TBIP(2).fit(DOCS, iters=2, progress=False)
    assert own.author_names == own.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3"]
    assert own.num_authors == 4

    m = TBIP(2).fit([["b", "a", "c"], ["c", "b", "a"], ["c"]], group=["b", "a", "b"], iters=2, progress=False)
    assert m.author_names == ["a", "b"] and m.ideal_points.shape == (2,)
    assert m.vocabulary == ["c", "a", "b"]  # counts c 3, a 2, b 2: ties by bytes
    assert m.topic_names == ["topic_0", "topic_1"]


def test_corpus_input_keeps_its_names_and_matches_token_lists():
    c = Corpus.from_documents(DOCS, doc_names=["w", "x", "y", "z"])
    a = TBIP(2, seed=3).fit(c, iters=20, batch_size=2, progress=False)
    b = TBIP(2, seed=3).fit(DOCS, iters=20, batch_size=2, progress=False)
    assert a.doc_names == a.author_names == ["w", "x", "y", "z"]
    assert a.vocabulary == b.vocabulary
    assert np.array_equal(a.ideal_points, b.ideal_points) and a.fit_history == b.fit_history


def test_no_steps_give_the_start_values():
    m = TBIP(3).fit(DOCS, group=["p", "q", "p", "r"], iters=0, progress=False)
    assert m.iters_run == 0 and m.fit_history == []
    assert np.array_equal(m.doc_topic, np.full((4, 3), 1 / 3))
    assert np.array_equal(m.position_se, np.full(3, math.log1p(math.exp(-2.0)) + 1e-4))
    V = len(m.vocabulary)
    assert m.topic_word.shape == m.ideological_topics.shape == (3, V)
    assert np.allclose(m.topic_word.sum(axis=1), 1.0)
    assert np.abs(m.ideological_topics).max() < 0.1  # 0.01 z


def test_fit_time_settings_are_used_unchecked():
    m = TBIP(2, iters=5, batch_size=2, learning_rate=0.1, seed=8)
    a = m.fit(DOCS, batch_size=0, learning_rate=-0.5, progress=False)
    assert a.iters_run == 5 and a.settings == {**SETTINGS, "iters": 5, "batch_size": 2, "learning_rate": 0.1,
                                               "seed": 8}
    # batch_size 0 runs as 1: the same bits as asking for 1.
    c = TBIP(2, iters=5, seed=8).fit(DOCS, batch_size=1, learning_rate=-0.5, progress=False)
    assert np.array_equal(a.ideal_points, c.ideal_points) and a.fit_history == c.fit_history
    zero = TBIP(2, seed=8).fit(DOCS, iters=4, learning_rate=0.0, progress=False)
    start = TBIP(2, seed=8).fit(DOCS, iters=0, progress=False)
    assert np.array_equal(zero.ideal_points, start.ideal_points)  # a zero rate moves nothing


# ---- results


def test_same_seed_same_bits_other_seed_differs():
    a, b, c = small_fit(), small_fit(), TBIP(2, seed=5).fit(DOCS, group=["b", "a", "b", "a"], iters=30,
                                                           batch_size=3, progress=False)
    for name in ("ideal_points", "position_se", "topic_word", "ideological_topics", "doc_topic"):
        assert np.array_equal(getattr(a, name), getattr(b, name)), name
    assert a.fit_history == b.fit_history
    assert not np.array_equal(a.ideal_points, c.ideal_points)


FIT_SCRIPT = """
import hashlib
from _morvel import TBIP
docs = [[f"w{(i * 7 + j * 3 + (i * j) % 5) % 29}" for j in range(8 + i % 11)] for i in range(80)]
group = [f"a{i % 9}" for i in range(80)]
m = TBIP(4, seed=11).fit(docs, group=group, iters=25, batch_size=37, progress=False)
h = hashlib.sha256()
for a in (m.ideal_points, m.position_se, m.topic_word, m.ideological_topics, m.doc_topic):
    h.update(a.tobytes())
h.update(repr(m.fit_history).encode())
print(h.hexdigest())
"""


def test_same_result_on_1_and_4_cpus(outputs_on_1_and_4_cpus):
    assert len(outputs_on_1_and_4_cpus(FIT_SCRIPT)) == 1


def test_recovers_planted_ideal_points():
    recovered = []
    for seed in range(4):
        docs, group, x = planted(seed)
        m = TBIP(3, seed=seed).fit(docs, group=group, iters=1500, batch_size=64, learning_rate=0.02, progress=False)
        order = [m.author_names.index(f"author{a:02d}") for a in range(len(x))]
        recovered.append(abs(np.corrcoef(m.ideal_points[order], x)[0, 1]))
    assert sum(r > 0.8 for r in recovered) >= 3, recovered


def test_topic_names_setter():
    m = TBIP(3)
    m.topic_names = ["x", "y", "z"]  # works before a fit
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    with pytest.raises(ValueError, match=r"^topic_names must have length 3 \(got 1\)$"):
        m.topic_names = ["one"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.topic_names
    with pytest.raises(TypeError, match="names"):
        m.topic_names = "xyz"
    m.fit(DOCS, iters=2, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]  # the fit resets them
    m.topic_names = ["x", "y", "z"]
    assert m.topic_names == ["x", "y", "z"]


def test_top_words_and_coherence():
    m = small_fit()
    phi = m.topic_word
    words = m.top_words(3, weights=True)
    assert len(words) == 2
    for k, row in enumerate(words):
        assert [w for w, _ in row] == [m.vocabulary[i] for i in np.argsort(-phi[k], kind="stable")[:3]]
        assert [p for _, p in row] == [phi[k, m.vocabulary.index(w)] for w, _ in row]
    assert m.top_words(2, topic=1) == [w for w, _ in words[1][:2]]
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=2)
    scores = m.coherence(3)
    assert scores.dtype == np.float64 and scores.shape == (2,) and np.all(np.isfinite(scores))


@pytest.mark.parametrize("n, message", [
    (True, "coherence()'s `n` (number of top words per topic) must be a non-negative int, got a bool."),
    (-1, "coherence()'s `n` (number of top words per topic) must be a non-negative int."),
    (2.5, "coherence()'s `n` (number of top words per topic) must be a non-negative int."),
    ([["a"]], "coherence()'s first positional argument is `n`, the number of top words per topic (an int)"),
])
def test_coherence_n_messages(n, message):
    with pytest.raises(TypeError) as e:
        TBIP(2).coherence(n)  # checked before the fitted check
    assert message in str(e.value)


def test_progress_sees_every_step_whatever_it_returns():
    calls = []

    def cb(step, total, payload):
        calls.append((step, total, payload))
        if step == 2:
            raise ValueError("dropped")
        return False

    m = TBIP(2, seed=1).fit(DOCS, iters=6, progress=cb)
    assert m.iters_run == 6
    assert [(s, t) for s, t, _ in calls] == [(i, 6) for i in range(1, 7)]
    assert [p for _, _, p in calls] == [{"ll": v} for _, v in m.fit_history]
    assert [s for s, _ in m.fit_history] == list(range(1, 7))


def test_keyboard_interrupt_keeps_the_previous_fit():
    m = small_fit()
    before = (m.ideal_points, m.topic_word, m.fit_history, m.author_names, m.vocabulary)
    calls = []

    def cb(step, total, payload):
        calls.append(step)
        if step == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit([d + ["extra"] for d in DOCS], iters=50, progress=cb)
    assert calls == [1, 2, 3]
    assert np.array_equal(m.ideal_points, before[0]) and np.array_equal(m.topic_word, before[1])
    assert (m.fit_history, m.author_names, m.vocabulary) == before[2:]


def test_ctrl_c_without_a_callback_stops_the_fit():
    # The house rule over the written text: every long loop stops on Ctrl-C, reporting or not.
    m = TBIP(2)
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.3):
        m.fit(DOCS, iters=10**12, progress=False)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.ideal_points


def test_getter_inside_the_callback_is_a_borrow_error():
    m = TBIP(2)
    seen = []

    def cb(step, total, payload):
        try:
            m.num_topics
        except RuntimeError as e:
            seen.append(str(e))

    m.fit(DOCS, iters=2, progress=cb)
    assert seen == ["Already mutably borrowed"] * 2


# ---- save and load

# The record after the 8-byte header, field by field: (name, kind), a kind being a struct code, a
# sequence of one ("ds"), a list of strings, the corpus or, prefixed by "o", an optional value.
FIELDS = [("num_topics", "Q"), ("a_gamma", "d"), ("b_gamma", "d"), ("iters", "Q"), ("batch_size", "Q"),
          ("learning_rate", "d"), ("min_count", "Q"), ("seed", "Q"), ("fitted", "?"), ("topic_names", "strs"),
          ("author_names", "strs"), ("vocabulary", "strs"), ("corpus", "corpus"), ("vocab_size", "oQ"),
          ("num_authors", "oQ"), ("num_docs", "oQ")] + [
    (f, "ods") for f in ("mu_theta", "rho_theta", "mu_beta", "rho_beta", "mu_eta", "rho_eta", "mu_x", "rho_x")] + [
    ("doc_author", "oQs"), ("elbo_history", "ods"), ("iters_run", "oQ")]
CORPUS = [("vocabulary", "strs"), ("documents", "docs"), ("doc_names", "strs"), ("doc_labels", "strs"),
          ("doc_freqs", "Is"), ("word_counts", "Is")]


def decode(raw):
    pos = 8

    def take(fmt):
        nonlocal pos
        (v,) = struct.unpack_from("<" + fmt, raw, pos)
        pos += struct.calcsize(fmt)
        return v

    def seq(fmt):
        n = take("Q")
        return [take(fmt) for _ in range(n)]

    def value(kind):
        nonlocal pos
        if kind.startswith("o"):
            return value(kind[1:]) if take("?") else None
        if kind == "strs":
            out = []
            for _ in range(take("Q")):
                n = take("Q")
                out.append(raw[pos:pos + n].decode())
                pos += n
            return out
        if kind == "corpus":
            return {name: value(k) for name, k in CORPUS} if take("?") else None
        if kind == "docs":
            return [seq("I") for _ in range(take("Q"))]
        if kind in ("d", "Q", "?"):
            return take(kind)
        return seq(kind[0])

    return raw[:8], {name: value(kind) for name, kind in FIELDS}


def encode(header, record):
    out = bytearray(header)

    def put(kind, v):
        if kind.startswith("o"):
            out.extend(b"\x00" if v is None else b"\x01")
            if v is not None:
                put(kind[1:], v)
        elif kind == "strs":
            out.extend(struct.pack("<Q", len(v)))
            for s in v:
                out.extend(struct.pack("<Q", len(s.encode())) + s.encode())
        elif kind == "corpus":
            out.extend(b"\x00" if v is None else b"\x01")
            if v is not None:
                for name, k in CORPUS:
                    put(k, v[name])
        elif kind == "docs":
            out.extend(struct.pack("<Q", len(v)))
            for d in v:
                put("Is", d)
        elif kind in ("d", "Q", "?"):
            out.extend(struct.pack("<" + kind, v))
        else:
            out.extend(struct.pack("<Q", len(v)) + struct.pack(f"<{len(v)}{kind[0]}", *v))

    for name, kind in FIELDS:
        put(kind, record[name])
    return bytes(out)


GETTERS = ("num_topics", "num_authors", "ideal_points", "position_se", "author_names", "topic_word",
           "ideological_topics", "doc_topic", "fit_history", "iters_run", "topic_names", "vocabulary", "doc_names",
           "settings", "seed")


def test_save_load_reproduces_every_getter(tmp_path):
    m = small_fit()
    m.topic_names = ["left", "right"]
    path = tmp_path / "m.bin"
    m.save(str(path))
    back = TBIP.load(str(path))
    for name in GETTERS:
        a, b = getattr(m, name), getattr(back, name)
        if isinstance(a, np.ndarray):
            assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name
        else:
            assert a == b, name
    assert back.top_words(3, weights=True) == m.top_words(3, weights=True)
    assert np.array_equal(back.coherence(3), m.coherence(3))
    assert repr(back) == "TBIP(num_topics=2, fitted=true)"
    header, record = decode(path.read_bytes())
    assert encode(header, record) == path.read_bytes()  # the test codec reads the file as written
    # A loaded model cannot continue: a new fit starts afresh.
    again = back.fit(DOCS, group=["b", "a", "b", "a"], iters=30, batch_size=3, progress=False)
    assert np.array_equal(again.ideal_points, m.ideal_points)


def test_unfitted_file_is_112_bytes_and_loads_unfitted(tmp_path):
    path = tmp_path / "m.bin"
    TBIP(3, min_count=0, iters=9, seed=7).save(str(path))
    raw = path.read_bytes()
    assert len(raw) == 112 and raw[:8] == b"MORVEL\x01\x23"
    back = TBIP.load(str(path))
    assert back.settings == {**SETTINGS, "num_topics": 3, "iters": 9, "seed": 7}
    assert repr(back) == "TBIP(num_topics=3, fitted=false)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.ideal_points


def test_fitted_flag_without_a_model_answers_unfitted(tmp_path):
    path = tmp_path / "m.bin"
    TBIP(2).save(str(path))
    header, record = decode(path.read_bytes())
    path.write_bytes(encode(header, {**record, "fitted": True}))
    back = TBIP.load(str(path))
    assert repr(back) == "TBIP(num_topics=2, fitted=true)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.topic_word


def crafted(record):
    """Damaged copies of a fitted record, each refused."""
    A, V = record["num_authors"], record["vocab_size"]
    corpus = record["corpus"]
    bad_doc = {**corpus, "documents": [[V] + corpus["documents"][0][1:]] + corpus["documents"][1:]}
    return {
        "mu_theta length": {**record, "mu_theta": record["mu_theta"][:-1]},
        "rho_beta length": {**record, "rho_beta": record["rho_beta"] + [0.0]},
        "mu_x length": {**record, "mu_x": record["mu_x"] + [0.0]},
        "doc_author past A": {**record, "doc_author": record["doc_author"][:-1] + [A]},
        "corpus id past V": {**record, "corpus": bad_doc},
        "corpus missing": {**record, "corpus": None},
        "corpus documents": {**record, "corpus": {**corpus, "documents": corpus["documents"][:-1],
                                                  "doc_names": corpus["doc_names"][:-1],
                                                  "doc_labels": corpus["doc_labels"][:-1]}},
        "corpus vocabulary": {**record, "corpus": {**corpus, "vocabulary": corpus["vocabulary"][::-1]}},
        "author names": {**record, "author_names": record["author_names"][:-1]},
        "vocabulary": {**record, "vocabulary": record["vocabulary"] + ["extra"]},
        "partial model": {**record, "rho_x": None},
        "one topic": {**record, "num_topics": 1},
        "huge": {**record, "num_docs": 1 << 62},
        "overflowing": {**record, "num_docs": 1 << 63},
    }


def test_damaged_and_crafted_files_refused(tmp_path):
    m = small_fit()
    path = tmp_path / "m.bin"
    m.save(str(path))
    raw = path.read_bytes()
    header, record = decode(raw)
    bad = tmp_path / "bad.bin"
    for name, rec in crafted(record).items():
        bad.write_bytes(encode(header, rec))
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            TBIP.load(str(bad))
        assert name
    bad.write_bytes(raw[:-3])
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        TBIP.load(str(bad))
    bad.write_bytes(raw[:5])
    with pytest.raises(ValueError, match=r"^not a morvel model file \(unrecognized header"):
        TBIP.load(str(bad))
    bad.write_bytes(raw[:7] + b"\x20" + raw[8:])
    with pytest.raises(ValueError, match="^file was saved by model Wordfish but you are trying to load it as TBIP$"):
        TBIP.load(str(bad))
    Wordfish().save(str(bad))
    with pytest.raises(ValueError, match="^file was saved by model Wordfish but you are trying to load it as TBIP$"):
        TBIP.load(str(bad))
    # A record without a model loads whatever its unread parts hold.
    bad.write_bytes(encode(header, {**record, "fitted": False, "mu_theta": record["mu_theta"][:-1]}))
    assert repr(TBIP.load(str(bad))) == "TBIP(num_topics=2, fitted=false)"
    with pytest.raises(TypeError):
        TBIP.load(3)


# ---- settings in files


@pytest.mark.parametrize(
    "base, name, good, bad, message",
    [
        ({}, "num_topics", 1234567, 1, "num_topics must be >= 2"),
        ({}, "num_topics", 1234567, 0, "num_topics must be >= 1, got 0"),
        ({"num_topics": 2}, "a_gamma", 3.25, 0.0, "a_gamma and b_gamma must be > 0"),
        ({"num_topics": 2}, "b_gamma", 3.25, math.inf, "a_gamma and b_gamma must be > 0"),
        ({"num_topics": 2}, "learning_rate", 3.25, math.nan, "learning_rate must be > 0"),
        ({"num_topics": 2}, "iters", 1234567, 0, "iters must be >= 1"),
    ],
)
def test_a_file_with_a_setting_the_constructor_refuses_is_refused(tmp_path, base, name, good, bad, message):
    path = tmp_path / "m.morvel"
    save_with_setting(path, TBIP(**base, **{name: good}), good, good)
    TBIP(**TBIP.load(str(path)).settings)  # the file as saved rebuilds
    save_with_setting(path, TBIP(**base, **{name: good}), good, bad)
    with pytest.raises(ValueError) as e:
        TBIP.load(str(path))
    assert str(e.value) == "not a valid morvel model file: " + message
