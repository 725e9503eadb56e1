import math
import struct

import numpy as np
import pytest

from _morvel import LDA, PolylingualLDA
from records import Walk, f64, u64
from synth import corpus_file

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"

EN = [["apple", "banana", "apple"], ["banana", "cherry", "date"], ["date", "egg", "apple"], ["egg", "fig", "fig"]]
DE = [["apfel", "apfel", "birne"], ["birne", "kirsche"], ["dattel", "ei", "apfel"], ["ei", "feige", "feige"]]


def fitted(**kw):
    kw.setdefault("seed", 5)
    return PolylingualLDA(2, iters=30, **kw).fit({"en": EN, "de": DE})


# ---- construction


def test_construction_and_settings():
    m = PolylingualLDA(5)
    assert m.settings == {"num_topics": 5, "alpha": None, "beta": 0.01, "iters": 1000, "optimize_alpha": True,
                          "optimize_interval": 10, "optimize_burn_in": 200, "seed": 13}
    assert list(m.settings) == ["num_topics", "alpha", "beta", "iters", "optimize_alpha", "optimize_interval",
                                "optimize_burn_in", "seed"]
    assert repr(m) == "PolylingualLDA(num_topics=5, languages=0, fitted=false)"
    assert m.model_family == "none" and m.num_topics == 5 and m.seed == 13
    m.topic_names = [f"t{i}" for i in range(5)]
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names
    assert PolylingualLDA(2, optimize_interval=0, alpha=0.5).settings["alpha"] == 0.5


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((1,), {"alpha": 0.0}, ValueError, r"^num_topics must be >= 2$"),
    ((2,), {"alpha": 0.0, "beta": -1.0}, ValueError, r"^alpha must be finite and > 0 \(got 0\)$"),
    ((2,), {"alpha": math.nan}, ValueError, r"^alpha must be finite and > 0 \(got NaN\)$"),
    ((2,), {"alpha": -1}, ValueError, r"^alpha must be finite and > 0 \(got -1\)$"),
    ((2,), {"beta": math.inf, "iters": 0}, ValueError, r"^beta must be finite and > 0 \(got inf\)$"),
    ((2,), {"iters": 0}, ValueError, r"^iters must be > 0$"),
    (("2",), {}, TypeError, r"^argument 'num_topics'"),
    ((-2,), {}, OverflowError, None),
    ((1,), {"seed": "x"}, TypeError, r"^argument 'seed'"),
])
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        PolylingualLDA(*args, **kwargs)


# ---- input


@pytest.mark.parametrize("data, message", [
    ({}, r"^need at least one language$"),
    ([], r"^need at least one language$"),
    ("abc", r"^fit\(\) expects a dict \{language: docs\} or a list of per-language corpora$"),
    (42, r"^fit\(\) expects a dict \{language: docs\} or a list of per-language corpora$"),
    ({1: EN}, r"^language keys must be strings$"),
    ({"en": EN, 2: "not converted first"}, r"^language keys must be strings$"),
    ({"en": "apple banana"}, r"^each language must be a Corpus or a list of token lists \(list\[list\[str\]\]\)$"),
    ([EN, ["apple", "banana"]], r"^each language must be a Corpus or a list of token lists"),
    ({"en": EN * 25, "de": (DE * 25)[:99]}, r'^all languages must have the same number of tuples; "de" has 99 but '
                                             r"the first language has 100$"),
    ({"en": EN, "de": []}, r"^corpus has no words after tokenization \(all documents are empty\)$"),
    ({"en": EN, "de": [[], [], [], []]}, r"^corpus has no words after tokenization \(all documents are empty\)$"),
    ({"en": EN, "de": [["a"], ["a"], ["a"], ["a"]]}, r"^each language's vocabulary must have at least num_topics "
                                                      r"words$"),
])
def test_parsing_errors(data, message):
    m = fitted()
    before = m.doc_topic.copy()
    with pytest.raises(ValueError, match=message):
        m.fit(data, progress=3)
    assert np.array_equal(m.doc_topic, before) and m.languages == ["en", "de"]


def test_progress_is_resolved_after_the_corpora():
    with pytest.raises(TypeError, match="^progress must be callable, a bool, or None"):
        PolylingualLDA(2).fit([EN, DE], progress=3)


def test_dict_and_list_fit_the_same_model(tmp_path):
    a = fitted()
    b = PolylingualLDA(2, iters=30, seed=5).fit([EN, DE])
    c = PolylingualLDA(2, iters=30, seed=5).fit([corpus_file(tmp_path / "c", sorted({w for d in EN for w in d}), EN),
                                                 DE])
    assert a.languages == ["en", "de"] and b.languages == ["lang_0", "lang_1"]
    for other in (b, c):
        assert np.array_equal(a.doc_topic, other.doc_topic)
        assert np.array_equal(a.topic_word("de"), other.topic_word("1"))
    # A Corpus is re-encoded: the builder's word order, not the given one.
    assert c.vocabulary() == a.vocabulary() == ["apple", "banana", "cherry", "date", "egg", "fig"]
    d = PolylingualLDA(2, iters=30, seed=5).fit({"de": DE, "en": EN})
    assert d.languages == ["de", "en"] and d.vocabulary() == d.vocabulary("de") == d.vocabulary("0")


@pytest.mark.parametrize("lang, index", [(None, 0), ("en", 0), ("de", 1), ("1", 1), ("+1", 1), ("01", 1), ("0", 0)])
def test_lang_selects(lang, index):
    m = fitted()
    assert np.array_equal(m.topic_word(lang), m.topic_word(["en", "de"][index]))
    assert m.vocabulary(lang=lang) == m.vocabulary(["en", "de"][index])
    assert m.top_words(2, lang=lang) == m.top_words(2, lang=["en", "de"][index])


@pytest.mark.parametrize("lang", ["2", "-0", "", "EN", " 1"])
def test_lang_refused(lang):
    m = fitted()
    message = f'lang must be one of ["en", "de"] or an index in 0..2; got "{lang}"'
    for call in (lambda: m.topic_word(lang), lambda: m.vocabulary(lang), lambda: m.top_words(lang=lang),
                 lambda: m.coherence(lang=lang)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    with pytest.raises(TypeError, match="^argument 'lang'"):
        m.topic_word(1)


def test_a_language_named_like_an_index_wins():
    m = PolylingualLDA(2, iters=5).fit({"1": DE, "x": EN})
    assert "apfel" in m.vocabulary("1") and "apple" in m.vocabulary("+1")
    assert np.array_equal(m.topic_word("1"), m.topic_word("0"))


# ---- results


def test_results_shapes_and_names():
    m = fitted()
    assert repr(m) == "PolylingualLDA(num_topics=2, languages=2, fitted=true)"
    assert m.doc_topic.shape == (4, 2) and m.topic_word("de").shape == (2, 6)
    assert np.allclose(m.doc_topic.sum(axis=1), 1) and np.allclose(m.topic_word().sum(axis=1), 1)
    assert m.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3"]
    assert m.alpha.shape == (2,) and m.alpha.dtype == np.float64
    assert m.topic_names == ["topic_0", "topic_1"]
    assert len(m.top_words(3, lang="de", topic=1)) == 3
    with pytest.raises(ValueError, match="^topic out of range$"):
        m.top_words(topic=2)
    assert m.coherence(3, lang="de").shape == (2,)
    for n, message in ((True, "got a bool"), (EN, "not the reference texts"), (-1, "must be a non-negative int")):
        with pytest.raises(TypeError, match=message):
            PolylingualLDA(2).coherence(n)
    for call in (lambda x: x.doc_topic, lambda x: x.alpha, lambda x: x.languages, lambda x: x.topic_word(),
                 lambda x: x.vocabulary(), lambda x: x.top_words(), lambda x: x.doc_names,
                 lambda x: x.transform([EN, DE])):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call(PolylingualLDA(2))
    assert PolylingualLDA(2, iters=3).fit([EN, DE], iters=0).doc_topic.shape == (4, 2)


def test_alpha_optimisation():
    # Unset alpha starts at 0.01; without optimisation it stays there.
    for kw in ({"optimize_alpha": False}, {"optimize_interval": 0}, {"optimize_burn_in": 30}):
        m = fitted(**kw)
        assert m.alpha.tolist() == [0.01, 0.01]
    m = PolylingualLDA(3, iters=40, optimize_interval=2, optimize_burn_in=0, alpha=5.0).fit([EN, DE])
    assert not np.array_equal(m.alpha, [5.0, 5.0, 5.0])
    assert (m.alpha >= 1e-10).all()
    # A topic no tuple can keep is floored, never below 1e-10.
    m = PolylingualLDA(2, iters=60, optimize_interval=1, optimize_burn_in=0, beta=1e-6, alpha=1e-3).fit(
        [[["a", "b"]] * 4, [["x", "y"]] * 4])
    assert m.alpha.min() >= 1e-10


def test_progress_and_interrupt():
    calls = []
    m = PolylingualLDA(2, iters=4).fit([EN, DE], progress=lambda *a: calls.append(a))
    assert calls == [(i, 4, {}) for i in range(1, 5)]

    def complain(i, *_):
        raise ValueError("ignored")

    PolylingualLDA(2, iters=3).fit([EN, DE], progress=complain)

    def stop(i, *_):
        if i == 2:
            raise KeyboardInterrupt

    before = m.doc_topic.copy()
    with pytest.raises(KeyboardInterrupt):
        m.fit({"a": EN, "b": DE}, progress=stop)
    assert np.array_equal(m.doc_topic, before) and m.languages == ["lang_0", "lang_1"]


# ---- fold-in


def test_transform_matching_and_determinism():
    m = fitted()
    a = m.transform({"en": EN, "de": DE})
    assert a.shape == (4, 2) and np.allclose(a.sum(axis=1), 1)
    assert np.array_equal(a, m.transform({"de": DE, "en": EN}))
    assert np.array_equal(a, m.transform([EN, DE]))
    assert np.array_equal(a, m.transform({"en": EN, "de": DE}))
    assert not np.array_equal(a, m.transform([DE, EN]))
    assert m.transform([EN, DE], sweeps=0).shape == (4, 2)
    prior = m.alpha / m.alpha.sum()
    # Empty in both languages, or out of vocabulary everywhere: the prior mean.
    out = m.transform({"en": [[], ["zzz"], ["apple"]], "de": [[], ["qqq"], []]})
    assert np.array_equal(out[0], prior) and np.array_equal(out[1], prior)
    assert not np.array_equal(out[2], prior)
    assert m.transform([[], []]).shape == (0, 0)


@pytest.mark.parametrize("data, message", [
    ({"en": EN}, r"^transform got 1 languages but the model was fit on 2$"),
    ([EN, DE, EN], r"^transform got 3 languages but the model was fit on 2$"),
    ({"en": EN, "fr": DE}, r'^transform got unknown language "fr"; the model was fit on \["en", "de"\]$'),
    ({"en": EN, "de": DE[:3]}, r'^all languages must have the same number of tuples; "de" differs$'),
    ([EN, DE[:3]], r'^all languages must have the same number of tuples; "lang_1" differs$'),
    ("abc", r"^fit\(\) expects a dict \{language: docs\} or a list of per-language corpora$"),
])
def test_transform_errors(data, message):
    with pytest.raises(ValueError, match=message):
        fitted().transform(data)


def planted(seed, tuples=240, length=30, per=8):
    """Tuple d is about topic d % 3 in both languages ("e{k}_i" in English, "d{k}_i" in German); every
    seventh tuple has no English text and every eleventh no German text."""
    rng = np.random.default_rng(seed)
    en, de = [], []
    for d in range(tuples):
        k = d % 3
        en.append([] if d % 7 == 0 else [f"e{k}_{rng.integers(per)}" for _ in range(length)])
        de.append([] if d % 11 == 0 else [f"d{k}_{rng.integers(per)}" for _ in range(length)])
    return en, de


def test_planted_topics_align_across_languages_and_tuples_stay_paired():
    en, de = planted(0)
    m = PolylingualLDA(3, iters=100, seed=1).fit({"en": en, "de": de})
    assert m.doc_topic.shape == (240, 3)
    labels = []
    for k in range(3):
        e = {w.split("_")[0][1:] for w in m.top_words(8, lang="en", topic=k)}
        d = {w.split("_")[0][1:] for w in m.top_words(8, lang="de", topic=k)}
        assert len(e) == 1 and e == d
        labels.append(int(e.pop()))
    assert sorted(labels) == [0, 1, 2]
    # Tuples whose English or German side is empty are still read with their own other side (every
    # 77th has neither).
    kept = [d for d in range(240) if d % 77]
    assert [labels[int(np.argmax(m.doc_topic[d]))] for d in kept] == [d % 3 for d in kept]
    theta = m.transform({"de": de[:30], "en": [[] for _ in range(30)]})
    assert [labels[int(np.argmax(r))] for r in theta[1:11]] == [d % 3 for d in range(1, 11)]


# ---- save and load


def record_fields(data):
    """Byte offsets of fields 1 to 18 of the record, then its end."""
    r = Walk(data)
    present = r.optional

    def corpora():
        for _ in range(r.count()):
            r.corpus()

    def matrices():
        for _ in range(r.count()):
            r.rows()

    word = lambda: r.take(8)  # noqa: E731
    return r.fields([word, lambda: present(word), word, word, lambda: r.take(1), word, word, word,
                     lambda: r.take(1), r.strings, r.strings, corpora,
                     lambda: present(lambda: r.take(8 * r.count())), lambda: present(lambda: r.take(8 * r.count())),
                     lambda: present(word), lambda: present(lambda: r.take(8 * r.count())),
                     lambda: present(matrices), lambda: present(r.rows)])


def test_save_load_round_trip(tmp_path):
    m = fitted()
    m.topic_names = ["first", "second"]
    path = tmp_path / "m.morvel"
    m.save(str(path))
    assert path.read_bytes()[:8] == b"MORVEL\x01\x27"
    back = PolylingualLDA.load(str(path))
    assert type(back) is PolylingualLDA
    for name in ("languages", "doc_names", "topic_names", "settings"):
        assert getattr(back, name) == getattr(m, name)
    assert back.settings["alpha"] is None
    for a, b in ((back.alpha, m.alpha), (back.doc_topic, m.doc_topic), (back.topic_word("de"), m.topic_word("de")),
                 (back.coherence(3), m.coherence(3)), (back.transform([EN, DE]), m.transform([EN, DE]))):
        assert a.tobytes() == b.tobytes()
    assert back.vocabulary("de") == m.vocabulary("de") and back.top_words(3) == m.top_words(3)
    assert repr(back) == repr(m)
    again = tmp_path / "again.morvel"
    back.save(str(again))
    assert again.read_bytes() == path.read_bytes()
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        PolylingualLDA(2).save(str(tmp_path / "x"))
    assert not (tmp_path / "x").exists()


def test_damaged_foreign_and_crafted_files(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    f = record_fields(data)
    for cut in (9, f[11] + 20, f[16] + 3, len(data) - 1):
        (tmp_path / "cut").write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            PolylingualLDA.load(str(tmp_path / "cut"))
    lda = tmp_path / "lda.morvel"
    LDA(2).fit([["a", "b"], ["b", "c"]], iters=2).save(str(lda))
    with pytest.raises(ValueError,
                       match="^file was saved by model LDA but you are trying to load it as PolylingualLDA$"):
        PolylingualLDA.load(str(lda))
    (tmp_path / "v2").write_bytes(data[:6] + b"\x02" + data[7:])
    with pytest.raises(ValueError, match=r"^unsupported save-format version 2 \(this build supports version 1\)$"):
        PolylingualLDA.load(str(tmp_path / "v2"))
    (tmp_path / "text").write_text("hello world, not a model")
    with pytest.raises(ValueError, match=r"^not a morvel model file \(unrecognized header"):
        PolylingualLDA.load(str(tmp_path / "text"))

    def field(i, value):  # the file with field i (1-based) replaced
        return data[:f[i - 1]] + value + data[f[i]:]

    def seq(xs, fmt="d"):
        return b"\x01" + u64(len(xs)) + struct.pack(f"<{len(xs)}{fmt}", *xs)

    for bad in (
        field(14, b"\x00"),                              # alpha absent
        field(14, seq([0.1])),                           # one alpha for two topics
        field(14, seq([0.1, math.nan])),
        field(13, seq([6, 8], "Q")),                     # vocabulary sizes against the corpora
        field(16, seq([0.01])),                          # one beta for two languages
        field(11, u64(1) + u64(2) + b"en"),              # one name for two corpora
        field(18, b"\x01" + u64(3) + (u64(2) + f64(0.5) + f64(0.5)) * 3),  # theta of 3 tuples for 4
        field(10, u64(1) + u64(1) + b"x"),
        data[:8] + u64(1) + data[16:],                   # num_topics 1
    ):
        (tmp_path / "crafted").write_bytes(bad)
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            PolylingualLDA.load(str(tmp_path / "crafted"))
    # Fitted flag 0, or topic-word absent: no model, settings still answer.
    for unfitted in (field(9, b"\x00"), field(17, b"\x00")):
        (tmp_path / "u").write_bytes(unfitted)
        back = PolylingualLDA.load(str(tmp_path / "u"))
        assert repr(back).endswith("fitted=false)") and back.settings == m.settings
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            back.doc_topic
    # Theta absent loads; the getter says so.
    (tmp_path / "t").write_bytes(field(18, b"\x00"))
    back = PolylingualLDA.load(str(tmp_path / "t"))
    with pytest.raises(ValueError, match="^doc_topic is absent from this model file$"):
        back.doc_topic
    assert np.array_equal(back.transform([EN, DE]), m.transform([EN, DE]))
