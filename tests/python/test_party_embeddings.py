import math
import struct

import numpy as np
import pytest

from _morvel import Corpus, PartyEmbeddings
from ctrl_c import ctrl_c_during
from patch_settings import save_with_setting

NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"
DOCS = [
    ["tax", "cut", "tax", "market", "cut", "growth"],
    ["tax", "cut", "market", "growth", "jobs"],
    ["welfare", "school", "fund", "welfare", "jobs"],
    ["fund", "school", "welfare", "health", "jobs"],
    ["health", "school", "tax", "fund", "growth"],
    ["market", "growth", "cut", "health", "welfare"],
]
GROUPS = ["R", "R", "L", "L", "C", "C"]


def small(**kwargs):
    return PartyEmbeddings(2, **{"vector_size": 6, "window": 2, "min_count": 1, **kwargs})


def planted(seed, groups=10, docs_per=8, length=60):
    """Documents whose word use moves with a planted group position x in [-1, 1]: a token comes from
    the right family with probability (1 + x) / 2 * 0.7, from the left one with (1 - x) / 2 * 0.7,
    else from shared words."""
    rng = np.random.default_rng(seed)
    x = np.linspace(-1, 1, groups)
    docs, labels = [], []
    for g in range(groups):
        for _ in range(docs_per):
            doc = []
            for _ in range(length):
                u = rng.random()
                if u < 0.35 * (1 + x[g]):
                    doc.append(f"r{rng.integers(12)}")
                elif u < 0.7:
                    doc.append(f"l{rng.integers(12)}")
                else:
                    doc.append(f"s{rng.integers(20)}")
            docs.append(doc)
            labels.append(f"g{g:02d}")
    return docs, labels, x


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((0,), {}, ValueError, "num_dims must be >= 1"),
        ((0,), {"vector_size": 1}, ValueError, "num_dims must be >= 1"),
        ((), {"vector_size": 1, "window": 0}, ValueError, "vector_size must be >= 2"),
        ((), {"window": 0, "negative": 0}, ValueError, "window must be >= 1"),
        ((), {"negative": 0, "learning_rate": 0.0}, ValueError, "negative must be >= 1"),
        ((), {"learning_rate": 0.0, "sample": -1.0}, ValueError, "learning_rate must be finite and > 0 (got 0)"),
        ((), {"learning_rate": -0.5}, ValueError, "learning_rate must be finite and > 0 (got -0.5)"),
        ((), {"learning_rate": float("nan")}, ValueError, "learning_rate must be finite and > 0 (got NaN)"),
        ((), {"learning_rate": float("inf")}, ValueError, "learning_rate must be finite and > 0 (got inf)"),
        ((), {"sample": -1e-5}, ValueError, "sample must be finite and >= 0 (got -0.00001)"),
        ((), {"sample": float("-inf")}, ValueError, "sample must be finite and >= 0 (got -inf)"),
        # Every conversion comes before every check, in signature order.
        ((0,), {"seed": -1}, OverflowError, None),
        ((0,), {"window": "2"}, TypeError, "argument 'window'"),
        ((), {"learning_rate": "x", "sample": "y"}, TypeError, "argument 'sample'"),
    ],
)
def test_constructor_errors_in_order(args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        PartyEmbeddings(*args, **kwargs)
    if message:
        assert str(e.value) == message or str(e.value).startswith(message)


def test_constructor_defaults_and_edges():
    m = PartyEmbeddings()
    assert repr(m) == "PartyEmbeddings(num_dims=2, vector_size=200, fitted=false)"
    assert m.settings == {"num_dims": 2, "vector_size": 200, "window": 20, "min_count": 5, "negative": 5,
                          "sample": 1e-4, "learning_rate": 0.025, "seed": 13}
    assert list(m.settings) == ["num_dims", "vector_size", "window", "min_count", "negative", "sample",
                                "learning_rate", "seed"]
    edge = PartyEmbeddings(num_dims=3, min_count=0, sample=-0.0, vector_size=2)
    assert edge.settings["min_count"] == 1 and math.copysign(1, edge.settings["sample"]) == -1
    assert repr(edge) == "PartyEmbeddings(num_dims=3, vector_size=2, fitted=false)"
    with pytest.raises(TypeError):
        PartyEmbeddings(2, 100)  # vector_size is keyword-only


def test_not_fitted():
    m = PartyEmbeddings(seed=4)
    for name in ("num_authors", "author_positions", "author_names", "author_vectors", "word_vectors", "vocabulary",
                 "fit_history", "converged", "early_stopped"):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    for call in (lambda: m.nearest_words("a"), lambda: m.guided_positions(["a"], ["b"]),
                 lambda: m.distance("a", "b")):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    assert m.seed == 4


# ---- fit


@pytest.mark.parametrize(
    "data, kwargs, exc, message",
    [
        ("some text", {"group": ["a"]}, ValueError, "fit() expects a Corpus or a list of token lists"),
        (DOCS, {}, TypeError, "group"),
        (DOCS, {"group": [1, 2, 3, 4, 5, 6]}, TypeError, "argument 'group'"),
        (DOCS, {"group": GROUPS, "control": "abcdef"}, TypeError, "argument 'control'"),
        (DOCS, {"group": GROUPS, "anchors": ["R"]}, TypeError, "argument 'anchors'"),
        (DOCS, {"group": GROUPS, "anchors": {"R": "x"}}, TypeError, "argument 'anchors'"),
        (DOCS, {"group": GROUPS, "iters": -1}, OverflowError, None),
        # A conversion error of a later argument comes before the data's ValueError.
        (5, {"group": ["a"], "iters": -1}, OverflowError, None),
        ([], {"group": [], "iters": 0}, ValueError, "data contains no documents"),
        (DOCS, {"group": GROUPS[:5], "control": ["x"], "iters": 0}, ValueError,
         "group must have length num_docs (6), got 5"),
        (DOCS, {"group": GROUPS, "control": ["x"], "iters": 0}, ValueError,
         "control must have length num_docs (6), got 1"),
        (DOCS, {"group": ["a"] * 6, "iters": 0}, ValueError, "iters (epochs) must be >= 1"),
        ([["a", "a"], ["b"]], {"group": ["x", "x"]}, ValueError,
         "vocabulary has fewer than 2 words after min_count pruning"),
        (DOCS, {"group": ["a"] * 6, "anchors": {"zz": 1}}, ValueError,
         "PartyEmbeddings needs at least 2 groups to scale"),
        (DOCS, {"group": GROUPS, "anchors": {"L": -1, "X\"": 1}}, ValueError,
         'anchor label "X\\"" is not a group label'),
    ],
)
def test_fit_errors_in_order(data, kwargs, exc, message):
    m = small(min_count=2) if "vocabulary" in (message or "") else small()
    with pytest.raises(exc) as e:
        m.fit(data, **kwargs)
    if message:
        assert message in str(e.value)
    assert repr(m).endswith("fitted=false)")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.author_positions


def test_failed_refit_keeps_the_previous_fit():
    m = small().fit(DOCS, group=GROUPS, iters=2)
    before = m.author_positions.copy(), m.word_vectors.copy(), m.fit_history
    with pytest.raises(ValueError):
        m.fit(DOCS, group=GROUPS, anchors={"nope": 1.0})
    assert np.array_equal(m.author_positions, before[0]) and np.array_equal(m.word_vectors, before[1])
    assert m.fit_history == before[2]


def test_fit_results_shapes_and_names():
    m = small(seed=3).fit(DOCS, group=["b", "a", "b", "a", "c", "c"], control=["x"] * 6, iters=3)
    assert m.fit(DOCS, group=["b", "a", "b", "a", "c", "c"], control=["x"] * 6, iters=3) is m
    assert m.author_names == ["a", "b", "c"] and m.num_authors == 3
    assert m.author_positions.shape == (3, 2) and m.author_vectors.shape == (3, 6)
    assert m.word_vectors.shape == (len(m.vocabulary), 6) and m.word_vectors.dtype == np.float64
    assert [e for e, _ in m.fit_history] == [1, 2, 3]
    # An epoch whose tokens were all subsampled away trained no pair and reports 0.
    assert all(0 <= loss <= -math.log(1.0000000116860974e-07) for _, loss in m.fit_history)
    assert m.converged is None and m.early_stopped is None
    assert repr(m) == "PartyEmbeddings(num_dims=2, vector_size=6, fitted=true)"
    # The vectors are single precision, widened.
    assert np.array_equal(m.author_vectors.astype(np.float32).astype(np.float64), m.author_vectors)
    # Vocabulary by count descending, equal counts by bytes.
    counts = {}
    for d in DOCS:
        for w in d:
            counts[w] = counts.get(w, 0) + 1
    assert m.vocabulary == sorted(counts, key=lambda w: (-counts[w], w.encode()))


def test_corpus_is_repruned_and_resorted():
    corpus = Corpus.from_documents(DOCS)
    a = small(min_count=4).fit(corpus, group=GROUPS, iters=2)
    b = small(min_count=4).fit(DOCS, group=GROUPS, iters=2)
    assert a.vocabulary == b.vocabulary == ["cut", "growth", "tax", "welfare"]
    assert np.array_equal(a.word_vectors, b.word_vectors) and np.array_equal(a.author_positions, b.author_positions)


def test_same_seed_same_bits_and_seed_matters():
    fit = lambda seed: small(seed=seed).fit(DOCS, group=GROUPS, control=["x", "y"] * 3, iters=4)  # noqa: E731
    a, b, c = fit(9), fit(9), fit(10)
    for name in ("author_positions", "author_vectors", "word_vectors"):
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes()
    assert a.fit_history == b.fit_history
    assert not np.array_equal(a.author_vectors, c.author_vectors)


FIT_SCRIPT = """
import hashlib
from _morvel import PartyEmbeddings
docs = [[f"w{(i * 7 + j * 3) % 23}" for j in range(5 + i % 9)] for i in range(60)]
m = PartyEmbeddings(3, vector_size=12, window=3, min_count=1, sample=1e-2, seed=11).fit(
    docs, group=[f"g{i % 5}" for i in range(60)], control=[str(i % 2) for i in range(60)], iters=6)
h = hashlib.sha256()
for a in (m.author_positions, m.author_vectors, m.word_vectors):
    h.update(a.tobytes())
h.update(repr(m.fit_history).encode())
print(h.hexdigest())
"""


def test_same_result_for_any_pool_size(outputs_on_1_and_4_cpus):
    assert len(outputs_on_1_and_4_cpus(FIT_SCRIPT)) == 1


def test_ctrl_c_stops_the_training_and_keeps_the_model():
    m = small().fit(DOCS, group=GROUPS, iters=2)
    before = (m.author_vectors, m.word_vectors, m.fit_history)
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.2):
        m.fit(DOCS[:4], group=GROUPS[:4], iters=10**12)
    assert np.array_equal(m.author_vectors, before[0]) and np.array_equal(m.word_vectors, before[1])
    assert m.fit_history == before[2] and m.author_names == ["C", "L", "R"]


# ---- placement


def test_placement_columns_standardised_and_padded():
    docs, labels, _ = planted(1, groups=6, docs_per=3, length=30)
    m = PartyEmbeddings(5, vector_size=3, window=3, min_count=1, seed=2).fit(docs, group=labels, iters=3)
    p = m.author_positions
    assert p.shape == (6, 5)
    for k in range(5):
        col = p[:, k]
        if k >= 3:  # beyond vector_size: all zeros
            assert np.all(col == 0)
        elif np.any(col != 0):
            assert abs(col.mean()) < 1e-12 and abs(col.var() - 1) < 1e-12
    # Two groups in four dimensions: one varying column, the rest all zeros.
    two = small().fit(DOCS, group=["a", "b"] * 3, iters=2)
    assert np.all(two.author_positions[:, 1] == 0) and np.allclose(sorted(two.author_positions[:, 0]), [-1, 1])


def test_anchors_orient_every_column():
    docs, labels, _ = planted(3, groups=6, docs_per=3, length=30)
    for seed in range(4):
        free = PartyEmbeddings(3, vector_size=8, window=3, min_count=1, seed=seed).fit(docs, group=labels, iters=2)
        m = PartyEmbeddings(3, vector_size=8, window=3, min_count=1, seed=seed).fit(
            docs, group=labels, iters=2, anchors={"g00": -1, "g05": 1.0})
        left, right = m.author_names.index("g00"), m.author_names.index("g05")
        p = m.author_positions
        for k in range(3):
            assert np.array_equal(np.abs(p[:, k]), np.abs(free.author_positions[:, k]))
            if p[right, k] != p[left, k]:
                assert p[right, k] - p[left, k] > 0


def test_planted_positions_recovered():
    hits = 0
    for seed in range(5):
        docs, labels, x = planted(seed)
        # No subsampling: on 44 words the default threshold would drop nine tokens in ten.
        m = PartyEmbeddings(2, vector_size=16, window=5, min_count=1, sample=0, seed=seed).fit(
            docs, group=labels, iters=10, anchors={"g00": -1, "g09": 1})
        r = np.corrcoef(m.author_positions[:, 0], x)[0, 1]
        hits += r > 0.9
    assert hits >= 4


# ---- methods


def test_nearest_words():
    m = small().fit(DOCS, group=GROUPS, iters=3)
    full = m.nearest_words("L", n=10**6)
    assert sorted(w for w, _ in full) == sorted(m.vocabulary)
    cos = [c for _, c in full]
    assert cos == sorted(cos, reverse=True)
    g = m.author_vectors[m.author_names.index("L")]
    w = m.word_vectors[m.vocabulary.index(full[0][0])]
    assert full[0][1] == pytest.approx(w @ g / np.linalg.norm(w) / np.linalg.norm(g), rel=1e-12)
    assert m.nearest_words("L") == full[:10] and m.nearest_words("L", n=0) == []
    with pytest.raises(ValueError, match=r'^"l" is not a group label$'):
        m.nearest_words("l")
    with pytest.raises(OverflowError):
        m.nearest_words("L", n=-1)


def test_guided_positions():
    m = small().fit(DOCS, group=GROUPS, iters=3)
    p = m.guided_positions(["welfare", "school", "nope"], ["tax", "cut"])
    assert p.shape == (3,) and abs(p.mean()) < 1e-12 and abs(p.var() - 1) < 1e-12
    assert np.allclose(m.guided_positions(["tax", "cut"], ["welfare", "school"]), -p)
    axis = m.word_vectors[[m.vocabulary.index("tax"), m.vocabulary.index("cut")]].mean(0) - m.word_vectors[
        [m.vocabulary.index("welfare"), m.vocabulary.index("school")]].mean(0)
    raw = m.author_vectors @ axis
    assert np.allclose(p, (raw - raw.mean()) / raw.std())
    assert np.all(m.guided_positions(["tax"], ["tax"]) == 0)
    with pytest.raises(ValueError, match="^no left-lexicon words are in the vocabulary$"):
        m.guided_positions(["nope"], ["also nope"])
    with pytest.raises(ValueError, match="^no right-lexicon words are in the vocabulary$"):
        m.guided_positions(["tax"], [])
    with pytest.raises(TypeError, match="argument 'left'"):
        m.guided_positions("tax", ["cut"])


def test_distance():
    m = small().fit(DOCS, group=GROUPS, iters=3)
    assert m.distance("L", "L") == 0.0
    a, b = (m.author_vectors[m.author_names.index(x)] for x in ("L", "R"))
    assert m.distance("L", "R") == pytest.approx(np.linalg.norm(a - b), rel=1e-12)
    assert m.distance("R", "L") == m.distance("L", "R")
    with pytest.raises(ValueError, match=r'^"x" is not a group label$'):
        m.distance("x", "y")
    with pytest.raises(ValueError, match=r'^"y" is not a group label$'):
        m.distance("L", "y")


# ---- save and load

GETTERS = ("author_positions", "author_vectors", "word_vectors")
EQUAL = ("settings", "seed", "num_authors", "author_names", "vocabulary", "fit_history", "converged",
         "early_stopped")


def test_save_load_reproduces_every_getter(tmp_path):
    m = small(seed=6, sample=1e-3).fit(DOCS, group=GROUPS, control=["x", "y", "z"] * 2, iters=3,
                                       anchors={"L": -1, "R": 1})
    path = tmp_path / "m.morvel"
    m.save(str(path))
    back = PartyEmbeddings.load(str(path))
    for name in GETTERS:
        assert getattr(back, name).tobytes() == getattr(m, name).tobytes(), name
    for name in EQUAL:
        assert getattr(back, name) == getattr(m, name), name
    assert back.nearest_words("C", 5) == m.nearest_words("C", 5)
    assert back.guided_positions(["tax"], ["welfare"]).tobytes() == m.guided_positions(["tax"], ["welfare"]).tobytes()
    assert back.distance("C", "R") == m.distance("C", "R")
    assert repr(back) == repr(m)


def test_unfitted_save_is_103_bytes(tmp_path):
    path = tmp_path / "u.morvel"
    PartyEmbeddings(4, window=3, min_count=0, seed=7).save(str(path))
    data = path.read_bytes()
    assert len(data) == 103 and data[:8] == b"MORVEL\x01\x24"
    assert struct.unpack("<QQQQQddQ", data[8:72]) == (4, 200, 3, 1, 5, 1e-4, 0.025, 7) and data[72] == 0
    back = PartyEmbeddings.load(str(path))
    assert repr(back) == "PartyEmbeddings(num_dims=4, vector_size=200, fitted=false)"
    assert back.settings == PartyEmbeddings(4, window=3, min_count=0, seed=7).settings
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.author_positions


def u64(v):
    return struct.pack("<Q", v)


def strings(xs):
    return u64(len(xs)) + b"".join(u64(len(x.encode())) + x.encode() for x in xs)


def record(m, window=None, num_words=None, word_vectors=None, positions=True, fitted=True):
    """A save of fitted `m` written field by field, with one field replaceable."""
    s = m.settings
    head = b"MORVEL\x01\x24" + struct.pack("<QQQQQddQ", s["num_dims"], s["vector_size"], s["window"] if window is None
                                           else window, s["min_count"], s["negative"], s["sample"],
                                           s["learning_rate"], s["seed"])
    wv = m.word_vectors.astype("<f4").ravel() if word_vectors is None else word_vectors
    tv = m.author_vectors.astype("<f4").ravel()
    out = head + bytes([fitted]) + strings(m.author_names) + strings(m.vocabulary)
    if positions:
        p = m.author_positions
        out += b"\x01" + u64(len(p)) + b"".join(u64(len(r)) + r.astype("<f8").tobytes() for r in p)
    else:
        out += b"\x00"
    out += b"\x01" + u64(m.num_authors) + b"\x01" + u64(0)
    out += b"\x01" + u64(len(m.vocabulary) if num_words is None else num_words)
    out += b"\x01" + u64(len(wv)) + wv.tobytes() + b"\x01" + u64(len(tv)) + tv.tobytes()
    h = [loss for _, loss in m.fit_history]
    return out + u64(len(h)) + struct.pack(f"<{len(h)}d", *h)


def test_written_record_matches_the_layout(tmp_path):
    m = small().fit(DOCS, group=GROUPS, iters=2)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    assert path.read_bytes() == record(m)


def test_fitted_flag_without_model_loads_unfitted(tmp_path):
    m = small().fit(DOCS, group=GROUPS, iters=2)
    path = tmp_path / "f.morvel"
    raw = record(m)
    # Drop the model fields (13 to 17): five absent optionals.
    start = raw.index(b"\x01" + u64(m.num_authors) + b"\x01" + u64(0))
    h = [loss for _, loss in m.fit_history]
    path.write_bytes(raw[:start] + b"\x00" * 5 + u64(len(h)) + struct.pack(f"<{len(h)}d", *h))
    back = PartyEmbeddings.load(str(path))
    assert repr(back) == "PartyEmbeddings(num_dims=2, vector_size=6, fitted=true)"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        back.author_positions


def test_damaged_and_crafted_files_refused(tmp_path):
    m = small().fit(DOCS, group=GROUPS, iters=2)
    path = tmp_path / "m.morvel"
    m.save(str(path))
    data = path.read_bytes()
    for cut in (0, 7, 8, 50, 72, len(data) // 2, len(data) - 1):
        bad = tmp_path / f"cut{cut}.morvel"
        bad.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="^not a (valid )?morvel model file"):
            PartyEmbeddings.load(str(bad))
    foreign = tmp_path / "foreign.morvel"
    foreign.write_bytes(data[:7] + bytes([32]) + data[8:])
    with pytest.raises(ValueError,
                       match="^file was saved by model Wordfish but you are trying to load it as PartyEmbeddings$"):
        PartyEmbeddings.load(str(foreign))
    bad_flag = tmp_path / "flag.morvel"
    bad_flag.write_bytes(data[:72] + b"\x02" + data[73:])
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        PartyEmbeddings.load(str(bad_flag))

    crafted = {
        "window 0": record(m, window=0),
        "short word_vectors": record(m, word_vectors=m.word_vectors.astype("<f4").ravel()[:-1]),
        "huge num_words": record(m, num_words=1 << 62),
        "no positions": record(m, positions=False),
    }
    for name, raw in crafted.items():
        p = tmp_path / "crafted.morvel"
        p.write_bytes(raw)
        with pytest.raises(ValueError, match="^not a valid morvel model file: "):
            PartyEmbeddings.load(str(p))
    # The settings of an unfitted record are still checked: window 0 could never train.
    p = tmp_path / "unfitted.morvel"
    p.write_bytes(record(m, window=0, fitted=False))
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        PartyEmbeddings.load(str(p))


# ---- settings in files


@pytest.mark.parametrize(
    "base, name, good, bad, message",
    [
        ({}, "num_dims", 1234567, 0, "num_dims must be >= 1"),
        ({}, "vector_size", 1234567, 1, "vector_size must be >= 2"),
        ({}, "window", 1234567, 0, "window must be >= 1"),
        ({}, "negative", 1234567, 0, "negative must be >= 1"),
        ({}, "sample", 3.25, -1.0, "sample must be finite and >= 0 (got -1)"),
        ({}, "learning_rate", 3.25, 0.0, "learning_rate must be finite and > 0 (got 0)"),
    ],
)
def test_a_file_with_a_setting_the_constructor_refuses_is_refused(tmp_path, base, name, good, bad, message):
    path = tmp_path / "m.morvel"
    save_with_setting(path, PartyEmbeddings(**base, **{name: good}), good, good)
    PartyEmbeddings(**PartyEmbeddings.load(str(path)).settings)  # the file as saved rebuilds
    save_with_setting(path, PartyEmbeddings(**base, **{name: good}), good, bad)
    with pytest.raises(ValueError) as e:
        PartyEmbeddings.load(str(path))
    assert str(e.value) == "not a valid morvel model file: " + message
