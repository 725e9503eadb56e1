import pathlib
import struct

import numpy as np
import pytest

from _morvel import DTM, LDA, Corpus
from ctrl_c import ctrl_c_during

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], ["a", "d", "e", "e"], ["c", "e", "b"], ["a", "a", "b"], ["d", "e", "c"]]
TIMES = [0, 0, 1, 1, 2, 2]
VOCAB = ["a", "b", "c", "d", "e"]
NOT_FITTED = r"^model is not fitted yet; call fit\(\) first$"


def fitted(**kw):
    kw.setdefault("iters", 3)
    kw.setdefault("progress", False)
    return DTM(3, seed=5).fit(DOCS, TIMES, **kw)


def drift_corpus(slices=5, per_slice=45, length=40, seed=0):
    """Three topics over disjoint words: "s0_*" and "s1_*" are static; in the "d_*" topic "d_down"
    fades and "d_up" grows from slice to slice."""
    rng = np.random.default_rng(seed)
    docs, times = [], []
    for t in range(slices):
        x = t / (slices - 1)
        weights = np.ones(10)
        weights[0], weights[9] = 4 * (1 - x) + 0.1, 4 * x + 0.1
        weights /= weights.sum()
        drift_words = ["d_down"] + [f"d_{i}" for i in range(1, 9)] + ["d_up"]
        for d in range(per_slice):
            doc = []
            for _ in range(length):
                topic = d % 3 if rng.random() < 0.85 else rng.integers(3)
                if topic < 2:
                    doc.append(f"s{topic}_{rng.integers(10)}")
                else:
                    doc.append(drift_words[rng.choice(10, p=weights)])
            docs.append(doc)
            times.append(t)
    return docs, times


# ---- construction


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        # In check order: num_topics (during its conversion), conversions, K >= 2, priors, init.
        ((0,), dict(alpha=0.0), ValueError, "^num_topics must be >= 1, got 0$"),
        ((-3,), {}, ValueError, "^num_topics must be >= 1, got -3$"),
        ((2.0,), {}, TypeError, "argument 'num_topics': "),
        ((1,), dict(seed="x"), TypeError, "argument 'seed': "),
        ((2,), dict(seed=-1), OverflowError, None),
        ((2,), dict(init=1), TypeError, "argument 'init': "),
        ((1,), dict(alpha=0.0, init="x"), ValueError, "^num_topics must be >= 2$"),
        ((2,), dict(alpha=0.0, init="x"), ValueError, "^alpha, chain_variance, obs_variance must be > 0$"),
        ((2,), dict(chain_variance=-1.0), ValueError, "^alpha, chain_variance, obs_variance must be > 0$"),
        ((2,), dict(obs_variance=float("inf")), ValueError, "^alpha, chain_variance, obs_variance must be > 0$"),
        ((2,), dict(alpha=float("nan")), ValueError, "^alpha, chain_variance, obs_variance must be > 0$"),
        ((2,), dict(init="Random"), ValueError, "^init must be 'spectral' or 'random'$"),
        ((2,), dict(init="spectral "), ValueError, "^init must be 'spectral' or 'random'$"),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        DTM(*args, **kwargs)


def test_settings_and_unfitted_members():
    tiny = 5e-324
    m = DTM(4, alpha=tiny, chain_variance=tiny, obs_variance=2, seed=2**64 - 1, init="spectral")
    assert list(m.settings.items()) == [("num_topics", 4), ("alpha", tiny), ("chain_variance", tiny),
                                        ("obs_variance", 2.0), ("seed", 2**64 - 1), ("init", "spectral")]
    assert DTM(2).settings["init"] == "random"
    assert (m.seed, m.num_topics, m.initialization) == (2**64 - 1, 4, None)
    assert repr(m) == "DTM(num_topics=4, fitted=false)"
    for name in ["num_times", "bound", "vocabulary", "doc_topic", "topic_names", "fit_history", "converged",
                 "early_stopped"]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            getattr(m, name)
    for call in [lambda: m.topic_word(0), lambda: m.top_words(0, 0), lambda: m.word_evolution(0, 1.5),
                 lambda: m.word_evolution(9, "zzz"), lambda: m.word_drift(0)]:
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    # Names can be set before a fit, but are read only after one, which replaces them.
    m.topic_names = ["w", "x", "y", "z"]
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.topic_names


# ---- fit


def empty_corpus(tmp_path):
    path = tmp_path / "empty.txt"
    path.write_text("\n")
    return Corpus.from_text_file(str(path))


@pytest.mark.parametrize(
    "data, times, kwargs, exc, message",
    [
        (DOCS, "abc", {}, TypeError, "argument 'times': "),
        (DOCS, [0, 1.5], {}, TypeError, "argument 'times': "),
        (DOCS, 7, {}, TypeError, "argument 'times': "),
        (DOCS, TIMES, dict(iters=-1), OverflowError, None),
        ("not docs", TIMES, {}, ValueError, "^fit\\(\\) expects a Corpus or a list of token lists$"),
        (empty_corpus, [0, 1, 2], {}, ValueError, "^corpus contains no documents$"),
        (empty_corpus, [], {}, ValueError, "^corpus contains no documents$"),
        (DOCS[:4], [0, 0, 1], {}, ValueError, "^times has length 3 but there are 4 documents$"),
        (DOCS[:3], [0, -1, 1], {}, ValueError, "^time-slice indices must be >= 0$"),
        (DOCS[:3], [0, 2, 2], {}, ValueError, "^time slices must be contiguous 0..max; some slice has no documents$"),
        (DOCS[:3], [1, 1, 2], {}, ValueError, "^time slices must be contiguous 0..max; some slice has no documents$"),
        # A huge index is refused before anything is sized by it.
        (DOCS[:3], [0, 1, 2**62], {}, ValueError, "^time slices must be contiguous"),
        # Bad data is reported before a bad progress value.
        (DOCS[:3], [0, 2, 2], dict(progress=3), ValueError, "^time slices must be contiguous"),
        (DOCS, TIMES, dict(progress=3), TypeError, "^progress must be callable, a bool, or None, got int$"),
    ],
)
def test_fit_errors_leave_the_model_unchanged(tmp_path, data, times, kwargs, exc, message):
    if callable(data):
        data = data(tmp_path)
    m = fitted()
    before = (m.bound, m.topic_word(1), m.vocabulary)
    with pytest.raises(exc, match=message):
        m.fit(data, times, **kwargs)
    assert (m.bound, m.vocabulary) == (before[0], before[2]) and np.array_equal(m.topic_word(1), before[1])


def test_fit_results():
    m = DTM(3, seed=5)
    m.topic_names = ["x", "y", "z"]
    assert m.fit(DOCS, np.array(TIMES), iters=3, progress=False) is m
    assert repr(m) == "DTM(num_topics=3, num_times=3, fitted=true)"
    assert (m.num_times, m.initialization, m.vocabulary) == (3, "random", VOCAB)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert (m.fit_history, m.converged, m.early_stopped) == ([], False, False)
    assert isinstance(m.bound, float) and np.isfinite(m.bound)
    assert m.doc_topic.shape == (6, 3) and np.allclose(m.doc_topic.sum(axis=1), 1)
    tables = [m.topic_word(t) for t in range(3)]
    for tw in tables:
        assert tw.shape == (3, 5) and np.allclose(tw.sum(axis=1), 1)
    for k in range(3):
        for w, word in enumerate(VOCAB):
            expected = [tables[t][k, w] for t in range(3)]
            assert m.word_evolution(k, w).tolist() == expected == m.word_evolution(k, word).tolist()
    # A second fit starts afresh: same results, default names again.
    m.topic_names = ["x", "y", "z"]
    m.fit(DOCS, tuple(TIMES), iters=3, progress=False)
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert np.array_equal(m.topic_word(2), tables[2])


def test_spectral_init_and_zero_iterations():
    m = DTM(2, seed=1, init="spectral").fit(DOCS, TIMES, iters=0, progress=False)
    assert m.initialization in ("spectral", "random-fallback")
    assert m.bound == 0.0
    assert np.allclose(m.topic_word(0).sum(axis=1), 1)


def test_progress_reports_and_swallowed_exceptions():
    seen = []

    def cb(it, total, payload):
        seen.append((it, total, list(payload)))
        raise ValueError("ignored")

    m = fitted(iters=4, progress=cb)
    assert seen == [(1, 4, ["ll"]), (2, 4, ["ll"]), (3, 4, ["ll"]), (4, 4, ["ll"])]
    assert m.num_times == 3


def test_early_stop_closes_the_display_at_its_iteration():
    docs, times = drift_corpus(slices=3, per_slice=12, length=20, seed=1)
    seen = []
    m = DTM(3, seed=1).fit(docs, times, iters=200, progress=lambda it, n, p: seen.append((it, n, p["ll"])))
    last = seen[-1][0]
    assert 6 <= last < 200
    assert seen[-2:] == [(last, 200, m.bound), (last, last, m.bound)]
    assert m.converged is False


def test_interrupted_fit_keeps_the_previous_model():
    m = fitted()
    before = (m.bound, m.topic_word(0), m.doc_topic)
    calls = []

    def cb(it, total, payload):
        calls.append(it)
        if it == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit(DOCS[:4], [0, 1, 1, 0], iters=10, progress=cb)
    assert calls == [1, 2]
    assert m.bound == before[0] and m.num_times == 3
    assert np.array_equal(m.topic_word(0), before[1]) and np.array_equal(m.doc_topic, before[2])


def test_ctrl_c_stops_a_fit_without_a_callback():
    # The fit checks for Ctrl-C at every block of documents. The fit stops early once its bound
    # settles, so the corpus is large enough that it would run for seconds: a small one can finish
    # before the first interrupt arrives.
    docs, times = drift_corpus(slices=5, per_slice=200, length=60, seed=2)
    m = DTM(10)
    with pytest.raises(KeyboardInterrupt), ctrl_c_during(after=0.01):
        m.fit(docs, times, iters=10**6, progress=False)
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        m.bound


def test_borrowed_during_fit():
    m = DTM(2)
    errors = []

    def cb(it, total, payload):
        for call in [lambda: m.bound, lambda: m.topic_word(0), lambda: setattr(m, "topic_names", ["a", "b"])]:
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))

    m.fit(DOCS, TIMES, iters=1, progress=cb)
    assert errors == ["Already mutably borrowed", "Already mutably borrowed", "Already borrowed"]


# ---- a planted drift


def test_finds_a_planted_drift_with_static_topics_intact():
    found = 0
    seeds = range(1, 6)
    for seed in seeds:
        docs, times = drift_corpus(seed=seed)
        m = DTM(3, seed=seed).fit(docs, times, iters=10, progress=False)
        vocab = np.array(m.vocabulary)
        groups = {g: np.char.startswith(vocab, g) for g in ("s0_", "s1_", "d_")}
        # Each word group belongs to the topic holding most of its mass at the first slice.
        owner = {g: int(np.argmax(m.topic_word(0)[:, mask].sum(axis=1))) for g, mask in groups.items()}
        if len(set(owner.values())) != 3:
            continue
        intact = all(m.topic_word(t)[owner[g], mask].sum() > 0.8 for t in range(5) for g, mask in groups.items())
        k = owner["d_"]
        drift = m.word_drift(k, n=1)
        up, down = m.word_evolution(k, "d_up"), m.word_evolution(k, "d_down")
        if (intact and [w for w, _ in drift["rising"]] == ["d_up"] and [w for w, _ in drift["falling"]] == ["d_down"]
                and np.all(np.diff(up) > 0) and np.all(np.diff(down) < 0)):
            found += 1
    assert found >= len(seeds) - 1


# ---- queries on crafted tables


def table_offset(k_count, v_count, t, k, w):
    """File offset of topic_word_by_time[t][k][w]: the slice count sits at 66."""
    per_topic = 8 + 8 * v_count
    return 66 + 8 + t * (8 + k_count * per_topic) + 8 + k * per_topic + 8 + 8 * w


@pytest.fixture
def crafted(tmp_path):
    """A fitted model (K = 3, T = 3, V = 5) whose rows are replaced by hand: ties and NaN."""
    path = tmp_path / "m.morvel"
    fitted().save(str(path))
    data = bytearray(path.read_bytes())
    rows = {
        (0, 0): [0.1, 0.3, 0.1, 0.4, 0.1],
        (2, 0): [0.2, 0.1, 0.2, 0.4, 0.1],  # from slice 0: +0.1, -0.2, +0.1, 0, 0
        (1, 1): [0.2, 0.2, float("nan"), 0.4, 0.2],
        (2, 1): [0.1, 0.3, 0.0, 0.4, 0.2],  # from slice 1: -0.1, +0.1, NaN, 0, 0
    }
    for (t, k), row in rows.items():
        for w, v in enumerate(row):
            struct.pack_into("<d", data, table_offset(3, 5, t, k, w), v)
    path.write_bytes(bytes(data))
    return DTM.load(str(path))


def test_top_words(crafted):
    assert crafted.top_words(0, 0, 3) == ["d", "b", "a"]
    assert crafted.top_words(0, 0, 3, weights=True) == [("d", 0.4), ("b", 0.3), ("a", 0.1)]
    assert crafted.top_words(0, 0, 0) == []
    assert crafted.top_words(0, 2, 99) == ["d", "a", "c", "b", "e"]  # ties keep the lower id first
    assert crafted.top_words(1, 1) == ["c", "d", "a", "b", "e"]  # NaN sorts above every number


def test_word_drift(crafted):
    drift = crafted.word_drift(0, n=5, to_time=2)
    rising, falling = [(w, round(d, 12)) for w, d in drift["rising"]], [(w, round(d, 12)) for w, d in drift["falling"]]
    assert list(drift) == ["rising", "falling"]
    assert rising == [("a", 0.1), ("c", 0.1)] and falling == [("b", -0.2)]
    back = crafted.word_drift(0, n=5, from_time=2, to_time=0)
    assert [w for w, _ in back["rising"]] == ["b"] and [w for w, _ in back["falling"]] == ["c", "a"]
    assert [d for _, d in back["falling"]] == [-d for _, d in drift["rising"]][::-1]
    assert crafted.word_drift(0, n=1, to_time=2) == {"rising": [drift["rising"][0]], "falling": drift["falling"]}
    assert crafted.word_drift(0) == crafted.word_drift(0, to_time=2)
    assert crafted.word_drift(0, n=0) == {"rising": [], "falling": []}
    assert crafted.word_drift(2, from_time=1, to_time=1) == {"rising": [], "falling": []}
    # NaN changes are listed nowhere.
    nan_drift = crafted.word_drift(1, from_time=1, to_time=2)
    assert [w for w, _ in nan_drift["rising"]] == ["b"] and [w for w, _ in nan_drift["falling"]] == ["a"]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda m: m.topic_word(3), ValueError, "^time out of range$"),
        (lambda m: m.topic_word(-1), OverflowError, None),
        (lambda m: m.top_words(3, 9), ValueError, "^topic out of range$"),
        (lambda m: m.top_words(0, 3), ValueError, "^time out of range$"),
        (lambda m: m.top_words(0, 0, n="3"), TypeError, "argument 'n': "),
        (lambda m: m.top_words(0, 0, weights=1), TypeError, "argument 'weights': "),
        (lambda m: m.word_evolution(3, 1.5), ValueError, "^topic out of range$"),
        (lambda m: m.word_evolution(0, 'zz"\\\n'), ValueError, r'^word "zz\\"\\\\\\n" not in vocabulary$'),
        (lambda m: m.word_evolution(0, -1), TypeError, r"^word must be a word id \(an int >= 0\) or a str$"),
        (lambda m: m.word_evolution(0, 1.5), TypeError, r"^word must be a word id \(an int >= 0\) or a str$"),
        (lambda m: m.word_evolution(0, 5), ValueError, "^word id out of range$"),
        (lambda m: m.word_evolution(0, 2**64), TypeError, r"^word must be a word id \(an int >= 0\) or a str$"),
        (lambda m: m.word_drift(3), ValueError, "^topic out of range$"),
        (lambda m: m.word_drift(0, to_time=3), ValueError, "^time slice out of range$"),
        (lambda m: m.word_drift(0, from_time=3), ValueError, "^time slice out of range$"),
        (lambda m: m.word_drift(0, from_time=-1), OverflowError, None),
    ],
)
def test_query_errors(crafted, call, exc, message):
    with pytest.raises(exc, match=message):
        call(crafted)


def test_word_ids_of_other_integer_types(crafted):
    assert np.array_equal(crafted.word_evolution(0, np.uint8(3)), crafted.word_evolution(0, "d"))


def test_topic_names_setter(crafted):
    crafted.topic_names = ("p", "q", "r")
    assert crafted.topic_names == ["p", "q", "r"]
    with pytest.raises(ValueError, match=r"^topic_names must have length 3 \(got 2\)$"):
        crafted.topic_names = ["p", "q"]
    with pytest.raises(TypeError, match="argument 'names': "):
        crafted.topic_names = ["p", 1, "r"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del crafted.topic_names
    assert crafted.topic_names == ["p", "q", "r"]


# ---- save and load


def test_save_load_round_trip(tmp_path):
    m = DTM(3, alpha=0.02, chain_variance=0.01, obs_variance=0.4, seed=77, init="spectral")
    m.fit(DOCS, TIMES, iters=2, progress=False)
    m.topic_names = ["p", "q", "r"]
    path = tmp_path / "m.morvel"
    assert m.save(str(path)) is None
    raw = path.read_bytes()
    assert raw[:8] == b"MORVEL\x01\x09"
    assert struct.unpack_from("<QdddQ?QdB", raw, 8) == (3, 0.02, 0.01, 0.4, 77, True, 3, m.bound, 1)
    back = DTM.load(str(path))
    assert repr(back) == repr(m) and back.settings == m.settings
    for name in ["num_times", "bound", "vocabulary", "topic_names", "initialization", "fit_history", "converged"]:
        assert getattr(back, name) == getattr(m, name)
    assert back.doc_topic.tobytes() == m.doc_topic.tobytes()
    for t in range(3):
        assert back.topic_word(t).tobytes() == m.topic_word(t).tobytes()
        assert back.top_words(1, t, weights=True) == m.top_words(1, t, weights=True)
    assert back.word_drift(2, n=5) == m.word_drift(2, n=5)
    # Trailing bytes are ignored; a loaded model refits from its settings.
    path.write_bytes(raw + b"tail")
    assert DTM.load(str(path)).bound == m.bound
    back.fit(DOCS, TIMES, iters=2, progress=False)
    assert back.topic_word(1).tobytes() == m.topic_word(1).tobytes()


def test_record_without_doc_topic_or_names(tmp_path):
    m = fitted()
    path = tmp_path / "m.morvel"
    m.save(str(path))
    raw = path.read_bytes()
    D, K = 6, 3
    tail = 1 + 8 * 3 + 8 * D * K
    assert raw[-tail] == 1
    names = b"".join(struct.pack("<Q", len(n)) + n.encode() for n in m.topic_names)
    init = struct.pack("<Q", 6) + b"random"
    head = raw[: -tail]
    assert head.endswith(struct.pack("<Q", K) + names + b"\x00\x01" + init)
    head = head[: -len(struct.pack("<Q", K) + names + b"\x00\x01" + init)]
    path.write_bytes(head + struct.pack("<Q", 0) + b"\x00\x01" + init + b"\x00")
    back = DTM.load(str(path))
    assert back.topic_names == ["topic_0", "topic_1", "topic_2"]
    with pytest.raises(RuntimeError, match="^doc_topic is unavailable; this model was saved before doc_topic "
                                           "existed -- refit to populate it$"):
        back.doc_topic
    assert back.top_words(0, 1) == m.top_words(0, 1) and back.word_drift(1) == m.word_drift(1)


def test_damaged_and_crafted_files_refused(tmp_path):
    path = tmp_path / "m.morvel"
    fitted().save(str(path))
    raw = path.read_bytes()
    bad = tmp_path / "bad.morvel"
    invalid = "^not a valid morvel model file: "
    cases = [
        (raw[:7], "^not a morvel model file"),
        (b"MORVEX" + raw[6:], "^not a morvel model file"),
        (raw[:6] + b"\x02" + raw[7:], r"^unsupported save-format version 2 \(this build supports version 1\)$"),
        (raw[:7] + b"\x01" + raw[8:], "^file was saved by model LDA but you are trying to load it as DTM$"),
        (raw[:60], invalid),
        (raw[:48] + b"\x02" + raw[49:], invalid),
        (raw[:8] + struct.pack("<Q", 1) + raw[16:], invalid + "num_topics must be >= 2$"),
        (raw[:16] + struct.pack("<d", float("nan")) + raw[24:], invalid + "alpha, chain_variance"),
        (raw[:49] + struct.pack("<Q", 2) + raw[57:], invalid + "topic_word_by_time has 3 entries, expected 2$"),
        (raw[:66] + struct.pack("<Q", 2**60) + raw[74:], invalid),
    ]
    for data, message in cases:
        bad.write_bytes(data)
        with pytest.raises(ValueError, match=message):
            DTM.load(str(bad))
    with pytest.raises(OSError):
        DTM.load(str(tmp_path / "missing.morvel"))
    # An LDA file names its class.
    LDA(2).fit(DOCS, iters=2, progress=False).save(str(bad))
    with pytest.raises(ValueError, match="^file was saved by model LDA but you are trying to load it as DTM$"):
        DTM.load(str(bad))


# ---- determinism


FIT_SCRIPT = """
import hashlib
import numpy as np
from _morvel import DTM
rng = np.random.default_rng(3)
docs = [[f"w{rng.integers(40 if i % 2 else 15)}" for _ in range(5 + i % 30)] for i in range(4500)]
docs[7] = []
times = [i * 4 // len(docs) for i in range(len(docs))]
for init in ("random", "spectral"):
    m = DTM(5, seed=11, init=init).fit(docs, times, iters=3, progress=False)
    h = hashlib.sha256(m.doc_topic.tobytes())
    for t in range(m.num_times):
        h.update(m.topic_word(t).tobytes())
    print(init, m.initialization, m.bound.hex(), h.hexdigest())
"""


def test_same_result_for_any_pool_size(outputs_on_1_and_4_cpus):
    assert len(outputs_on_1_and_4_cpus(FIT_SCRIPT)) == 1


# A stored file with the fit that made it: it loads and saves back byte for byte, and the same fit
# today writes the same bytes.
STORED_DOCS = [["apple", "banana", "apple", "cherry"], ["banana", "cherry", "date"], ["date", "egg", "apple"], [],
               ["egg", "egg", "fig", "banana"], ["fig", "apple", "cherry"]]


def test_stored_file_unchanged(tmp_path):
    stored_path = pathlib.Path(__file__).parent / "data" / "dtm.morvel"
    stored = stored_path.read_bytes()
    DTM.load(str(stored_path)).save(str(tmp_path / "back.morvel"))
    assert (tmp_path / "back.morvel").read_bytes() == stored
    m = DTM(2, seed=7, alpha=0.05, init="spectral").fit(STORED_DOCS, [0, 0, 1, 1, 2, 2], iters=3, progress=False)
    m.topic_names = ["first", "second"]
    m.save(str(tmp_path / "new.morvel"))
    assert (tmp_path / "new.morvel").read_bytes() == stored
