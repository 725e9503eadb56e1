import inspect
import math
import struct

import numpy as np
import pytest

from _morvel import InfoCTM, LDA
from ctrl_c import ctrl_c_during
from procs import load_in_child
import saved_fields as sf
from synth import corpus_file


def planted(prefix, num_topics=3, per=5, docs=60, length=16, seed=0):
    """Single-topic documents over disjoint word groups: topic t uses {prefix}{t}_0 .. _{per-1}."""
    rng = np.random.default_rng(seed)
    out = []
    for d in range(docs):
        t = d % num_topics
        out.append([f"{prefix}{t}_{rng.integers(per)}" for _ in range(length)])
    return out


DOCS_A = planted("a", seed=1)
DOCS_B = planted("b", docs=45, seed=2)
DICT = [(f"a{t}_{i}", f"b{t}_{i}") for t in range(3) for i in range(5)]
SMALL = dict(hidden_size=8, seed=5)


def fitted(iters=3, dictionary=DICT, embeddings_a=None, **kw):
    m = InfoCTM(3, **{**SMALL, **kw})
    return m.fit(DOCS_A, DOCS_B, dictionary=dictionary, embeddings_a=embeddings_a, iters=iters, batch_size=16,
                 progress=False)


# ---- construction


def test_signature():
    assert str(inspect.signature(InfoCTM)) == (
        "(num_topics, *, mi_weight=30.0, mi_temperature=0.2, pos_threshold=0.4, hidden_size=100, dropout=0.0, "
        "lr=0.002, convergence_tol=0.0, seed=13, languages=None)")
    assert str(inspect.signature(InfoCTM.fit)) == (
        "(data_a, data_b, *, dictionary, embeddings_a=None, embeddings_b=None, iters=None, batch_size=128, "
        "progress=None)")


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(num_topics=0), ValueError, "num_topics must be >= 1, got 0"),
    (dict(num_topics=-3), ValueError, "num_topics must be >= 1, got -3"),
    # every argument is converted before num_topics is checked
    (dict(num_topics=0, mi_weight="x"), TypeError, "argument 'mi_weight'"),
    (dict(num_topics=0, languages=("en",)), TypeError, "argument 'languages'"),
    (dict(num_topics=1, dropout=1.0), ValueError, "need at least 2 topics"),
    (dict(dropout=1.0, mi_temperature=0.0), ValueError, "dropout must be in [0, 1)"),
    (dict(dropout=float("nan")), ValueError, "dropout must be in [0, 1)"),
    (dict(mi_temperature=0.0, mi_weight=0.0), ValueError, "mi_temperature must be > 0"),
    (dict(mi_temperature=float("inf")), ValueError, "mi_temperature must be > 0"),
    (dict(mi_weight=0.0, lr=0.0), ValueError, "mi_weight must be finite and > 0 (got 0)"),
    (dict(mi_weight=float("inf")), ValueError, "mi_weight must be finite and > 0 (got inf)"),
    (dict(lr=-1e-5, convergence_tol=-1.0), ValueError, "lr must be finite and > 0 (got -0.00001)"),
    (dict(convergence_tol=-1.0, hidden_size=0), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
    (dict(hidden_size=0, pos_threshold=float("nan")), ValueError, "hidden_size must be >= 1"),
    (dict(pos_threshold=float("nan")), ValueError, "pos_threshold must be finite (got NaN)"),
    (dict(pos_threshold=-float("inf")), ValueError, "pos_threshold must be finite (got -inf)"),
    (dict(hidden_size=-1), OverflowError, None),
    (dict(mi_weight="x"), TypeError, "argument 'mi_weight'"),
    (dict(languages=("en",)), TypeError, "argument 'languages'"),
    (dict(languages=["en", "de"]), TypeError, "argument 'languages'"),
    (dict(languages=("en", 3)), TypeError, "argument 'languages'"),
])
def test_constructor_checks_in_order(kwargs, exc, message):
    kwargs = {"num_topics": 3, **kwargs}
    with pytest.raises(exc) as e:
        InfoCTM(kwargs.pop("num_topics"), **kwargs)
    if message:
        assert message in str(e.value)


def test_new_object():
    m = InfoCTM(5, pos_threshold=-0.5)
    assert repr(m) == "InfoCTM(num_topics=5, unfitted)"
    assert m.converged is None and m.early_stopped is None and m.fit_history == []
    assert list(m.settings) == ["num_topics", "mi_weight", "mi_temperature", "pos_threshold", "hidden_size",
                                "dropout", "lr", "convergence_tol", "seed", "languages"]
    assert m.settings["languages"] == ("a", "b") and m.settings["pos_threshold"] == -0.5
    assert InfoCTM(2, languages=("x", "x")).settings["languages"] == ("x", "x")
    for call in (lambda: m.doc_topic(), lambda: m.topic_word("b"), lambda: m.top_words(),
                 lambda: m.transform(DOCS_A)):
        with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
            call()
    # The selector is read before the fitted check in `vocabulary`.
    with pytest.raises(ValueError, match="^lang must be one of"):
        m.vocabulary("c")
    with pytest.raises(RuntimeError):
        m.vocabulary("b")


# ---- fit arguments


@pytest.mark.parametrize("data_a, data_b, kwargs, exc, message", [
    ("text", [], {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    (DOCS_A, 5, {}, ValueError, "fit() expects a Corpus or a list of token lists"),
    (DOCS_A, [["b0_0", "b0_1"]], {}, ValueError, "each vocabulary must have at least num_topics words"),
    (DOCS_A, DOCS_B, dict(dictionary="ab"), TypeError, "argument 'dictionary'"),
    (DOCS_A, DOCS_B, dict(dictionary={("a0_0", "b0_0")}), TypeError, "argument 'dictionary'"),
    (DOCS_A, DOCS_B, dict(dictionary=(p for p in DICT)), TypeError, "argument 'dictionary'"),
    (DOCS_A, DOCS_B, dict(dictionary=[["a0_0", "b0_0"]]), TypeError, "argument 'dictionary'"),
    (DOCS_A, DOCS_B, dict(dictionary=[("a0_0", 1)]), TypeError, "argument 'dictionary'"),
    (DOCS_A, DOCS_B, dict(dictionary=[("a0_0", "b0_0", "c")]), ValueError, "too many values to unpack (expected 2)"),
    (DOCS_A, DOCS_B, dict(dictionary=[("a0_0",)]), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (DOCS_A, DOCS_B, dict(embeddings_a=[1.0]), TypeError, "argument 'embeddings_a'"),
    (DOCS_A, DOCS_B, dict(embeddings_b={"b0_0": "x"}), TypeError, "argument 'embeddings_b'"),
    (DOCS_A, DOCS_B, dict(embeddings_b={"b0_0": [1.0, 0.0], "b0_1": [1.0]}), ValueError,
     "embeddings_b vectors must all have the same length"),
    (DOCS_A, DOCS_B, dict(iters=-1), OverflowError, None),
    (DOCS_A, DOCS_B, dict(batch_size=None), TypeError, "argument 'batch_size'"),
    (DOCS_A, DOCS_B, dict(progress=3), TypeError, "progress must be callable, a bool, or None"),
])
def test_fit_errors_leave_the_object(data_a, data_b, kwargs, exc, message):
    m = fitted(iters=1)
    before = m.doc_topic().copy()
    with pytest.raises(exc) as e:
        m.fit(data_a, data_b, **{"dictionary": DICT, "iters": 1, **kwargs})
    if message:
        assert message in str(e.value)
    assert np.array_equal(m.doc_topic(), before) and len(m.fit_history) == 1


def test_corpora_need_documents(tmp_path):
    empty = corpus_file(tmp_path / "empty.bin", ["b0_0", "b0_1", "b0_2"], [])
    for data_a, data_b in ((DOCS_A, empty), (empty, DOCS_B)):
        with pytest.raises(ValueError, match="^both corpora must contain documents$"):
            InfoCTM(2).fit(data_a, data_b, dictionary=[])


def test_dictionary_is_required():
    with pytest.raises(TypeError, match="missing required argument 'dictionary'"):
        InfoCTM(2).fit(DOCS_A, DOCS_B)


# ---- results


@pytest.mark.parametrize("lang, index", [
    ("en", 0), ("a", 0), ("0", 0), ("de", 1), ("b", 1), ("1", 1), ("EN", None), ("", None), ("A", None),
])
def test_selector(lang, index):
    m = InfoCTM(3, languages=("en", "de"), **SMALL).fit(DOCS_A, DOCS_B, dictionary=DICT, iters=1, progress=False)
    if index is None:
        with pytest.raises(ValueError) as e:
            m.doc_topic(lang)
        assert str(e.value) == f'lang must be one of "en", "de", "a", or "b"; got "{lang}"'
        return
    n = [len(DOCS_A), len(DOCS_B)][index]
    assert m.doc_topic(lang).shape == (n, 3)
    assert m.vocabulary(lang)[0].startswith("ab"[index])
    assert m.topic_word(lang).shape == (3, 15)
    assert np.allclose(m.topic_word(lang).sum(axis=1), 1.0)


def test_results_of_a_fit():
    m = fitted(iters=4)
    assert repr(m) == "InfoCTM(num_topics=3, fitted)"
    assert m.converged is False and m.early_stopped is False and len(m.fit_history) == 4
    assert all(isinstance(v, float) and math.isfinite(v) for v in m.fit_history)
    dt = m.doc_topic("b")
    assert dt.shape == (len(DOCS_B), 3) and np.allclose(dt.sum(axis=1), 1.0)
    # The training documents' proportions are their transform.
    assert np.array_equal(m.transform(DOCS_B, lang="b"), dt)
    # Held-out words are lowercased and unknown ones dropped.
    assert np.array_equal(m.transform([["A0_1", "zzz"]]), m.transform([["a0_1"]]))
    assert m.top_words(0) == [[], [], []]
    every = m.top_words(100, lang="b")
    assert [sorted(t) for t in every] == [sorted(m.vocabulary("b"))] * 3
    weighted = m.top_words(3, weights=True)
    tw = m.topic_word()
    for k, topic in enumerate(weighted):
        ids = [m.vocabulary().index(w) for w, _ in topic]
        assert [p for _, p in topic] == [tw[k, i] for i in ids]
        assert ids == list(np.argsort(-tw[k], kind="stable")[:3])


def test_no_epochs():
    m = fitted(iters=0)
    assert m.fit_history == [] and m.converged is False
    assert m.doc_topic().shape == (len(DOCS_A), 3)


def test_unusable_dictionary_is_the_empty_one():
    a = fitted(dictionary=[])
    b = fitted(dictionary=[("nope", "b0_0"), ("a0_0", "nope"), ("A0_0", "B0_0")])
    c = fitted()
    assert a.fit_history == b.fit_history and a.fit_history != c.fit_history
    for lang in "ab":
        assert np.array_equal(a.topic_word(lang), b.topic_word(lang))
        assert np.array_equal(a.doc_topic(lang), b.doc_topic(lang))


def test_embeddings_widen_the_pairs():
    # Words of one group share a direction, so one dictionary pair per group reaches the whole group.
    emb_a = {f"a{t}_{i}": [float(t == 0), float(t == 1), float(t == 2)] for t in range(3) for i in range(5)}
    one_each = [(f"a{t}_0", f"b{t}_0") for t in range(3)]
    plain = fitted(dictionary=one_each)
    widened = fitted(dictionary=one_each, embeddings_a=emb_a)
    assert plain.fit_history != widened.fit_history
    # Below any cosine, every word pairs with every dictionary word, embedded or not.
    assert fitted(dictionary=one_each, embeddings_a=emb_a, pos_threshold=-1.0).fit_history == \
        fitted(dictionary=one_each, embeddings_a={}, pos_threshold=-1.0).fit_history


def group_of(word):
    return int(word[1:word.index("_")])


def group_mass(m, lang):
    """Topics x planted groups: the probability each topic gives each group's words."""
    tw, groups = m.topic_word(lang), np.array([group_of(w) for w in m.vocabulary(lang)])
    return np.stack([tw[:, groups == g].sum(axis=1) for g in range(3)], axis=1)


def aligned_groups(dictionary, seed):
    m = InfoCTM(3, hidden_size=16, lr=0.01, seed=seed).fit(DOCS_A, DOCS_B, dictionary=dictionary, iters=150,
                                                            batch_size=16, progress=False)
    return [group_mass(m, lang) for lang in "ab"]


@pytest.mark.parametrize("seed", [1, 2, 4, 5])
def test_planted_topics_align_across_languages(seed):
    mass_a, mass_b = aligned_groups(DICT, seed)
    for mass in (mass_a, mass_b):
        # Every planted group has a topic, which gives it clearly more than its share.
        assert sorted(mass.argmax(axis=1)) == [0, 1, 2]
        assert mass.max(axis=1).min() > 0.38
    # Topic k is the same group in both languages; without the dictionary it is not (these seeds).
    assert list(mass_a.argmax(axis=1)) == list(mass_b.argmax(axis=1))
    plain_a, plain_b = aligned_groups([], seed)
    assert list(plain_a.argmax(axis=1)) != list(plain_b.argmax(axis=1))


def test_early_stop_reports_twice():
    reports = []
    m = InfoCTM(3, convergence_tol=0.5, **SMALL)
    m.fit(DOCS_A, DOCS_B, dictionary=DICT, iters=50, batch_size=16, progress=lambda *a: reports.append(a[:2]))
    assert m.converged is True and len(m.fit_history) == 2
    assert reports == [(1, 50), (2, 50), (2, 2)]


def test_callback_errors():
    m = fitted(iters=1)
    before = m.fit_history

    def failing(*_):
        raise RuntimeError("ignored")

    m.fit(DOCS_A, DOCS_B, dictionary=DICT, iters=2, batch_size=16, progress=failing)
    assert len(m.fit_history) == 2

    def stopping(*_):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS_A, DOCS_B, dictionary=DICT, iters=3, batch_size=16, progress=stopping)
    assert len(m.fit_history) == 2 and before != m.fit_history


def test_ctrl_c_without_a_callback_keeps_the_model():
    m = fitted(iters=1)
    before = (m.fit_history, m.topic_word("a").copy())
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
        m.fit(DOCS_A, DOCS_B, dictionary=DICT, iters=10**9, batch_size=16, progress=False)
    assert m.fit_history == before[0] and np.array_equal(m.topic_word("a"), before[1])


def test_diverged_fit_is_refused_and_keeps_the_model():
    m = fitted(iters=0, lr=1e300)
    with pytest.raises(ValueError, match=r"^InfoCTM fit diverged: a network weight is not finite \(lr too large\?\)$"):
        m.fit(DOCS_A, DOCS_B, dictionary=DICT, iters=3, batch_size=16, progress=False)
    assert m.fit_history == [] and repr(m) == "InfoCTM(num_topics=3, fitted)"


@pytest.mark.parametrize("docs_a, docs_b", [(DOCS_A[:1], DOCS_B), (DOCS_A, DOCS_B[:1])])
def test_one_document_corpus_trains_nothing_and_never_converges(docs_a, docs_b):
    m = InfoCTM(3, convergence_tol=0.1, **SMALL).fit(docs_a, docs_b, dictionary=DICT, iters=4, progress=False)
    assert m.converged is False and len(m.fit_history) == 4 and all(math.isnan(b) for b in m.fit_history)


def test_same_bits_on_pinned_processes(outputs_on_1_and_4_cpus):
    script = f"""
import numpy as np
from _morvel import InfoCTM
a = {planted("a", docs=300, length=30, seed=4)!r}
b = {planted("b", docs=200, length=30, seed=5)!r}
m = InfoCTM(3, hidden_size=32, seed=9).fit(a, b, dictionary={DICT!r}, iters=3, batch_size=64, progress=False)
for lang in "ab":
    print(m.topic_word(lang).tobytes().hex(), m.doc_topic(lang).tobytes().hex())
print(np.array(m.fit_history).tobytes().hex())
"""
    assert len(outputs_on_1_and_4_cpus(script)) == 1


# ---- save and load


def test_save_load_bit_for_bit(tmp_path):
    m = fitted(iters=3, convergence_tol=1e-9, languages=("en", "de"))
    path = tmp_path / "m.bin"
    m.save(str(path))
    data = path.read_bytes()
    assert data[:8] == b"MORVEL\x01\x2b"
    n = InfoCTM.load(str(path))
    assert repr(n) == repr(m) and n.settings == m.settings
    assert n.fit_history == m.fit_history and n.converged == m.converged
    for lang in ("en", "de"):
        assert np.array_equal(n.doc_topic(lang), m.doc_topic(lang))
        assert np.array_equal(n.topic_word(lang), m.topic_word(lang))
        assert n.vocabulary(lang) == m.vocabulary(lang) and n.top_words(lang=lang) == m.top_words(lang=lang)
    assert np.array_equal(n.transform(DOCS_B[:5], lang="de"), m.transform(DOCS_B[:5], lang="de"))
    n.save(str(tmp_path / "again.bin"))
    assert (tmp_path / "again.bin").read_bytes() == data
    # Bytes after the record are ignored.
    (tmp_path / "long.bin").write_bytes(data + b"junk")
    assert InfoCTM.load(str(tmp_path / "long.bin")).fit_history == m.fit_history


def test_path_must_be_a_string(tmp_path):
    m = fitted(iters=1)
    with pytest.raises(TypeError, match="argument 'path'"):
        m.save(tmp_path / "x.bin")
    with pytest.raises(TypeError, match="argument 'path'"):
        InfoCTM.load(tmp_path / "x.bin")


# The record's layout, so a crafted file changes one field and stays well-formed elsewhere. A
# ProdLDA model: K, V, doc_topic, bound, history, converged, epochs; weights (V, E, H, K, input,
# eleven tensors); bn_mu (mean, var, momentum); bn_logvar presence; prior.
U32 = sf.fixed(4)
MODEL = ([sf.WORD, sf.WORD, sf.ROWS, sf.WORD, sf.VEC, sf.BYTE, sf.WORD] + [sf.WORD] * 4 + [U32] + [sf.VEC] * 11
         + [sf.VEC, sf.VEC, sf.WORD, sf.opt(sf.VEC), U32])
LAYOUT = ([sf.WORD] * 9 + [sf.string, sf.string, sf.BYTE, sf.WORD] + MODEL + MODEL
          + [sf.VEC, sf.BYTE, sf.WORD, sf.CORPUS, sf.CORPUS])
A, B = 13, 13 + len(MODEL)  # the field before each model's first


def test_crafted_files_are_refused(tmp_path):
    m = fitted(iters=2)
    path = tmp_path / "m.bin"
    m.save(str(path))
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    assert len(fields) == 74 and b"".join(fields) == path.read_bytes()[8:]
    K, VB = 3, len(m.vocabulary("b"))

    def variant(**changes):
        return sf.variant(header, fields, **changes)

    def at(base, offset, value):
        return {f"f{base + offset}": value}

    cases = {
        "truncated": path.read_bytes()[:-5],
        "header_only": header,
        "one_topic": variant(f1=sf.u64(1), **at(0, 13, sf.u64(1))),
        "model_k": variant(f13=sf.u64(4)),
        "inner_k": variant(**at(B, 1, sf.u64(4))),
        "weights_k": variant(**at(A, 11, sf.u64(2))),
        "v_mismatch": variant(**at(A, 2, sf.u64(16)), **at(A, 8, sf.u64(16))),
        "extra_width": variant(**at(A, 9, sf.u64(1))),
        "huge_h": variant(**at(B, 10, sf.u64(2 ** 62))),
        "input_mode": variant(**at(A, 12, struct.pack("<I", 1))),
        "input_index": variant(**at(A, 12, struct.pack("<I", 4))),
        "prior_index": variant(**at(B, 28, struct.pack("<I", 3))),
        "short_beta": variant(**at(B, 21, sf.vec([0.0] * (K * VB - 1)))),
        "w_emb": variant(**at(A, 22, sf.vec([0.0]))),
        "bn_width": variant(**at(A, 24, sf.vec([0.0] * (K + 1)))),
        "doc_rows": variant(**at(B, 3, struct.pack("<Q", 0))),
        "epochs": variant(f72=sf.u64(7)),
        "bad_flag": variant(f71=b"\x02"),
        "huge_count": variant(f70=struct.pack("<Q", 2 ** 60)),
        "lda_tag": header[:7] + bytes([1]) + b"".join(fields),
    }
    lines = load_in_child("InfoCTM", tmp_path, cases)
    for name, line in lines.items():
        if name == "lda_tag":
            assert line == "ValueError file was saved by model LDA but you are trying to load it as InfoCTM"
        else:
            assert line.startswith("ValueError not a valid morvel model file: "), (name, line)


def test_unfitted_flag_in_a_file(tmp_path):
    m = fitted(iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    (tmp_path / "flag.bin").write_bytes(sf.variant(header, fields, f12=b"\x00"))
    n = InfoCTM.load(str(tmp_path / "flag.bin"))
    assert repr(n) == "InfoCTM(num_topics=3, unfitted)"
    assert np.array_equal(n.doc_topic(), m.doc_topic()) and n.top_words() == m.top_words()
    assert np.array_equal(n.transform(DOCS_A[:3]), m.transform(DOCS_A[:3]))
    with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
        n.save(str(tmp_path / "again.bin"))


@pytest.mark.parametrize("changes, message", [
    (dict(f1=struct.pack("<Q", 0)), "num_topics must be >= 1, got 0"),
    (dict(f1=struct.pack("<Q", 1)), "need at least 2 topics"),
    (dict(f2=struct.pack("<d", 0.0)), "mi_weight must be finite and > 0 (got 0)"),
    (dict(f3=struct.pack("<d", float("nan"))), "mi_temperature must be > 0"),
    (dict(f4=struct.pack("<d", float("inf"))), "pos_threshold must be finite (got inf)"),
    (dict(f6=struct.pack("<d", 1.0)), "dropout must be in [0, 1)"),
    (dict(f7=struct.pack("<d", -1.0)), "lr must be finite and > 0 (got -1)"),
    (dict(f8=struct.pack("<d", -1.0)), "convergence_tol must be finite and >= 0 (got -1)"),
])
def test_files_with_settings_the_constructor_refuses_are_refused(tmp_path, changes, message):
    m = fitted(iters=1)
    path = tmp_path / "m.bin"
    m.save(str(path))
    assert InfoCTM(**InfoCTM.load(str(path)).settings).settings == m.settings
    header, fields = sf.split(path.read_bytes(), LAYOUT)
    path.write_bytes(sf.variant(header, fields, **changes))
    with pytest.raises(ValueError) as e:
        InfoCTM.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {message}"
