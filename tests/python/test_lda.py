import math
import pathlib
import struct
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from _morvel import LDA, Corpus
from procs import interrupt_each
from synth import disjoint_corpus

DOCS = [["a", "b", "c", "a"], ["b", "c", "d"], [], ["a", "a", "e", "f", "g"], ["g", "f", "e"]]


def fitted(**kw):
    kw.setdefault("iters", 30)
    kw.setdefault("progress", False)
    return LDA(3, seed=5).fit(DOCS, **kw)


# ---- construction


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        # In check order: num_topics (during its conversion), conversions, beta, alpha_sum, sampler, init.
        (dict(num_topics=0, beta=0.0), ValueError, "num_topics must be >= 1, got 0"),
        (dict(num_topics=-3), ValueError, "num_topics must be >= 1, got -3"),
        (dict(num_topics=2, beta=0.0, seed="x"), TypeError, "argument 'seed': "),
        (dict(num_topics=2, beta=0.0, alpha_sum=0.0), ValueError, "beta must be > 0"),
        (dict(num_topics=2, beta=float("nan")), ValueError, "beta must be > 0"),
        (dict(num_topics=2, beta=float("inf")), ValueError, "beta must be > 0"),
        (dict(num_topics=2, beta=-0.0), ValueError, "beta must be > 0"),
        (dict(num_topics=2, alpha_sum=0.0, sampler="nope"), ValueError, "alpha_sum must be a positive, finite number"),
        (dict(num_topics=2, alpha_sum=float("inf")), ValueError, "alpha_sum must be a positive, finite number"),
        (dict(num_topics=2, sampler="Sparse", init="x"), ValueError,
         'unknown sampler "Sparse"; expected "sparse", "lightlda", "warp", or "cvb0"'),
        (dict(num_topics=2, sampler='a"b\n'), ValueError, 'unknown sampler "a\\"b\\n"; expected'),
        (dict(num_topics=2, sampler="alias", mh_steps=0), ValueError, "mh_steps must be >= 1 for the lightlda sampler"),
        (dict(num_topics=2, init="Spectral"), ValueError, "init must be 'spectral' or 'random'"),
        (dict(num_topics=2, num_threads=-1), OverflowError, ""),
        (dict(num_topics=2, use_symmetric_alpha=1), TypeError, "argument 'use_symmetric_alpha': "),
        (dict(num_topics=2.0), TypeError, "argument 'num_topics': "),
    ],
)
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        LDA(**kwargs)
    assert str(e.value).startswith(message)


def test_settings_repr_and_aliases():
    m = LDA(5, sampler="mallet", num_threads=0, mh_steps=0)
    s = m.settings
    assert list(s) == ["num_topics", "alpha_sum", "beta", "optimize_interval", "burn_in", "seed", "num_threads",
                       "sampler", "mh_steps", "use_symmetric_alpha", "init"]
    assert s["sampler"] == "sparse" and s["num_threads"] == 1 and s["alpha_sum"] is None
    assert LDA(2, sampler="warp", mh_steps=0).settings["sampler"] == "warp"
    for alias, name in [("warplda", "warp"), ("light", "lightlda"), ("alias", "lightlda"), ("cvb", "cvb0")]:
        assert LDA(2, sampler=alias).settings["sampler"] == name
    again = LDA(**LDA(4, alpha_sum=2.5, init="spectral", sampler="cvb").settings)
    assert again.settings == LDA(4, alpha_sum=2.5, init="spectral", sampler="cvb").settings
    assert repr(m) == "LDA(num_topics=5, beta=0.01, fitted=false)"
    assert repr(LDA(5, beta=1.0)) == "LDA(num_topics=5, beta=1, fitted=false)"
    assert repr(LDA(5, beta=1e-7)) == "LDA(num_topics=5, beta=0.0000001, fitted=false)"


def test_unfitted_getters():
    m = LDA(3, seed=9)
    assert m.seed == 9 and m.num_topics == 3 and m.theta_draws is None
    for name in ["topic_word", "doc_topic", "alpha", "beta", "converged", "early_stopped", "vocabulary",
                 "doc_names", "doc_lengths", "fit_history", "log_likelihood_history", "topic_names"]:
        with pytest.raises(RuntimeError, match="^model is not fitted yet; call fit\\(\\) first$"):
            getattr(m, name)


# ---- fit


@pytest.mark.parametrize(
    "data, kwargs, exc, message",
    [
        (DOCS, dict(convergence_tol=-1.0, progress=5), ValueError, "convergence_tol must be finite and >= 0 (got -1)"),
        (DOCS, dict(convergence_tol=float("nan")), ValueError, "convergence_tol must be finite and >= 0 (got NaN)"),
        (DOCS, dict(progress=5, num_samples=0), TypeError, "progress must be callable, a bool, or None, got int"),
        (DOCS, dict(progress="x"), TypeError, "progress must be callable, a bool, or None, got str"),
        (DOCS, dict(progress=[]), TypeError, "progress must be callable, a bool, or None, got list"),
        (42, dict(num_samples=0), ValueError, "num_samples must be >= 1 (num_samples=0 would leave phi/theta all-zero); "
                                              "use num_samples=1 for the terminal Gibbs state"),
        (42, dict(), ValueError, "fit() expects a Corpus or a list of token lists (list[list[str]])"),
        ("text", dict(), ValueError, "fit() expects a Corpus or a list of token lists (list[list[str]])"),
        ([[], []], dict(), ValueError, "corpus has no words after tokenization (all documents are empty)"),
        ([["a", "b"]], dict(), ValueError, "num_topics (3) exceeds the vocabulary size (2): there are not enough "
                                           "distinct word types to form that many topics"),
        (DOCS, dict(turbo_merge_every=0), ValueError, "turbo_merge_every must be >= 1"),
        (DOCS, dict(iters=-1), OverflowError, ""),
        (DOCS, dict(keep_theta_draws=1), TypeError, "argument 'keep_theta_draws': "),
    ],
)
def test_fit_errors_leave_the_model_unchanged(data, kwargs, exc, message):
    m = fitted()
    before = m.topic_word.copy()
    kwargs.setdefault("progress", False)
    with pytest.raises(exc) as e:
        m.fit(data, **kwargs)
    assert str(e.value).startswith(message)
    assert np.array_equal(m.topic_word, before)


def test_fit_basics():
    m = LDA(3, seed=1)
    assert m.fit([["a", "b"], [], ["b"], ["c"]], iters=20, progress=False, convergence_tol=-0.0) is m
    assert m.doc_lengths == [2, 0, 1, 1]
    assert m.doc_names == ["doc_0", "doc_1", "doc_2", "doc_3"]
    assert m.topic_names == ["topic_0", "topic_1", "topic_2"]
    assert m.topic_word.shape == (3, 3) and np.allclose(m.topic_word.sum(axis=1), 1)
    assert m.doc_topic.shape == (4, 3) and np.allclose(m.doc_topic.sum(axis=1), 1)
    assert [it for it, _ in m.fit_history] == [10, 20] and m.fit_history == m.log_likelihood_history
    assert m.converged is False and m.early_stopped is False
    assert m.theta_draws.dtype == np.float32 and m.theta_draws.shape == (20, 4, 3)
    assert m.alpha.dtype == np.float64 and m.alpha.tolist() == [1.0, 1.0, 1.0]
    # K equal to the vocabulary size is accepted; a Corpus is copied.
    c = Corpus.from_documents([["x", "y", "z"], ["z"]])
    m.fit(c, iters=5, progress=False, num_threads=4)
    assert m.vocabulary == c.vocabulary and m.settings["num_threads"] == 1


@pytest.mark.parametrize("num_theta_draws", [2**63, 2**64 - 1])
def test_huge_num_theta_draws_keeps_every_sweep(num_theta_draws):
    # The draw interval is iters // (2 * kept) floored at 1; the product must not wrap to 0.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = LDA(2).fit(DOCS, iters=5, progress=False, num_theta_draws=num_theta_draws)
    assert m.theta_draws.shape == (5, 5, 2)


@pytest.mark.parametrize("sampler", ["sparse", "warp", "lightlda", "cvb0"])
def test_theta_draws_per_sampler(sampler):
    m = LDA(2, sampler=sampler).fit(DOCS, iters=10, progress=False)
    assert (m.theta_draws is None) == (sampler == "cvb0")
    m.fit(DOCS, iters=10, progress=False, keep_theta_draws=False)
    assert m.theta_draws is None


def test_recovers_disjoint_topics():
    docs = disjoint_corpus()
    m = LDA(4, alpha_sum=1.0, seed=3).fit(docs, iters=150, progress=False, num_threads=2)
    vocab = m.vocabulary
    for k, row in enumerate(m.topic_word):
        blocks = {}
        for w, p in zip(vocab, row):
            blocks[w.split("_")[0]] = blocks.get(w.split("_")[0], 0.0) + p
        assert max(blocks.values()) > 0.95, (k, blocks)
    tops = {max(zip(row, vocab))[1].split("_")[0] for row in m.topic_word}
    assert len(tops) == 4


def test_convergence_stops_early():
    m = LDA(2, seed=1).fit(DOCS, iters=1000, progress=False, convergence_tol=1.0, check_every=5)
    assert m.converged and [it for it, _ in m.fit_history] == [5, 10]


# ---- progress protocol through fit


def test_progress_reports_and_swallowed_exceptions():
    seen = []

    def cb(it, total, payload):
        seen.append((it, total, list(payload)))
        assert isinstance(payload["ll"], float) and payload["ll"] < 0
        raise ValueError("ignored")

    m = LDA(2).fit(DOCS, iters=120, progress=cb, progress_interval=50)
    assert [(it, t) for it, t, _ in seen] == [(50, 120), (100, 120), (120, 120)]
    assert all(keys == ["ll"] for _, _, keys in seen)
    assert m.topic_word.shape == (2, 7)


def test_interrupted_fit_keeps_the_previous_model():
    m = fitted()
    before = (m.topic_word.copy(), m.topic_names, m.theta_draws.copy(), m.fit_history)
    calls = []

    def cb(it, total, payload):
        calls.append(it)
        if len(calls) == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        m.fit([["x", "y", "z"], ["y", "x"]], iters=100, progress=cb, progress_interval=10)
    assert calls == [10, 20]
    assert np.array_equal(m.topic_word, before[0]) and m.topic_names == before[1]
    assert np.array_equal(m.theta_draws, before[2]) and m.fit_history == before[3]
    unfitted = LDA(2)
    with pytest.raises(KeyboardInterrupt):
        unfitted.fit(DOCS, iters=10, progress=lambda *a: (_ for _ in ()).throw(KeyboardInterrupt()),
                     progress_interval=1)
    with pytest.raises(RuntimeError):
        unfitted.topic_word


# Each call would run for hours; Ctrl-C (a SIGINT sent to the process after 0.3 s) must stop it,
# without a progress callback too, and leave the model as it was.
CTRL_C_CALLS = {
    "sparse fit": "m.fit(D, iters=10**12, progress=False)",
    "sparse fit on two workers": "m.fit(D, iters=10**12, progress=False, num_threads=2)",
    "warp fit": "LDA(4, sampler='warp', seed=1).fit(D, iters=10**12, progress=False)",
    "cvb0 fit": "LDA(4, sampler='cvb0', seed=1).fit(D, iters=10**12, progress=False)",
    "snapshot phase": "m.fit(D, iters=1, num_samples=10**12, sample_interval=1, progress=False)",
    "snapshot phase with a callback": "m.fit(D, iters=1, num_samples=10**12, progress=lambda *a: None)",
    "transform": "m.transform(D[:3], iters=10**12)",
    "evaluate": "m.evaluate(D[:3], num_particles=10**12)",
}


def test_ctrl_c_stops_long_calls_and_keeps_the_model():
    setup = """
        import numpy as np
        from _morvel import LDA
        D = [[f"w{(i * 7 + j * 3) % 40}" for j in range(20)] for i in range(60)]
        m = LDA(4, seed=1).fit(D, iters=5, progress=False)
        before = m.topic_word.copy(), m.theta_draws.copy(), m.topic_names
    """
    kept = ("(np.array_equal(m.topic_word, before[0]) and np.array_equal(m.theta_draws, before[1]) "
            "and m.topic_names == before[2])")
    lines, err = interrupt_each(setup, CTRL_C_CALLS, kept)
    assert lines == [f"{name} stopped True True" for name in CTRL_C_CALLS], err


def test_a_stopping_callback_skips_the_snapshot_phase():
    # The stop comes at the first report; the snapshot sweeps that followed it ran for hours.
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        from _morvel import LDA
        def stop(*args):
            raise KeyboardInterrupt
        try:
            LDA(3, seed=5).fit({DOCS!r}, iters=10, num_samples=10**12, progress=stop, progress_interval=5)
        except KeyboardInterrupt:
            print("stopped")
    """)], capture_output=True, text=True, timeout=120)
    assert r.stdout == "stopped\n", r.stderr


def test_model_is_borrowed_during_fit():
    m = LDA(2)
    errors = []

    def cb(it, total, payload):
        try:
            m.topic_word
        except RuntimeError as e:
            errors.append(str(e))

    m.fit(DOCS, iters=2, progress=cb, progress_interval=1)
    assert errors == ["Already mutably borrowed", "Already mutably borrowed"]


# ---- determinism


FIT_SCRIPT = """
import hashlib, sys
from _morvel import LDA
docs = [[f"w{(i * 7 + j * 3) % 23}" for j in range(5 + i % 9)] for i in range(60)]
m = LDA(5, seed=11, num_threads=4).fit(docs, iters=40, progress=False, turbo_merge_every=3, num_samples=2,
                                      sample_interval=3)
h = hashlib.sha256()
for a in (m.topic_word, m.doc_topic, m.theta_draws, m.alpha):
    h.update(a.tobytes())
h.update(repr(m.fit_history).encode())
print(h.hexdigest())
"""


def test_same_result_for_any_pool_size(outputs_on_1_and_4_cpus):
    assert len(outputs_on_1_and_4_cpus(FIT_SCRIPT)) == 1


def test_worker_count_is_a_setting():
    docs = disjoint_corpus(docs=40)
    a = LDA(4, seed=2).fit(docs, iters=20, progress=False, num_threads=3)
    b = LDA(4, seed=2, num_threads=3).fit(docs, iters=20, progress=False)
    c = LDA(4, seed=2).fit(docs, iters=20, progress=False, num_threads=1)
    assert np.array_equal(a.topic_word, b.topic_word)
    assert not np.array_equal(a.topic_word, c.topic_word)


# Fits whose saved bytes are pinned: every path of the sparse sampler (more than 20 topics in a
# document, batched sweeps with chunks of several sweeps and of one) and LightLDA. Faster code must
# give the same bits. No likelihood trace or optimisation, so that only IEEE arithmetic is involved.
PINNED_DOCS = [[f"w{(i * 7 + j * 3 + (i * j) % 5) % 31}" for j in range((i * 5) % 23)] for i in range(60)]


@pytest.mark.parametrize(
    "num_topics, settings, fit_kwargs, digest",
    [
        (24, dict(seed=3), dict(iters=12, num_samples=2, sample_interval=1, num_theta_draws=2),
         "b18d4f12e5cb8f676fd3572d9830933b64fee5a2250d1ab7cd92083b8c7db99e"),
        (7, dict(seed=5, num_threads=3), dict(iters=9, turbo_merge_every=2, num_samples=2, sample_interval=3,
                                              num_theta_draws=2),
         "5607ee171507e33f2299b9cf81714cb593caf98dbe1cd66590973033611a451e"),
        (7, dict(seed=5, num_threads=4), dict(iters=8, num_samples=1, sample_interval=0, keep_theta_draws=False),
         "7ab47bec7dc6dff50c9dc0d2fdaf29b6fa17db3b553c7f6a2b7466b8cb237079"),
        (6, dict(seed=9, sampler="lightlda"), dict(iters=10, num_samples=2, sample_interval=2, num_theta_draws=2),
         "ebc041db138f18123e91edb8d2d1c1a1d223ee427ff44c4f41f7efc83b0d84cc"),
    ],
)
def test_pinned_fits(tmp_path, num_topics, settings, fit_kwargs, digest):
    import hashlib

    m = LDA(num_topics, optimize_interval=0, **settings)
    m.fit(PINNED_DOCS, progress=False, check_every=0, **fit_kwargs)
    m.save(str(tmp_path / "m.morvel"))
    assert hashlib.sha256((tmp_path / "m.morvel").read_bytes()).hexdigest() == digest


# ---- save and load


def test_save_load_round_trip(tmp_path):
    m = LDA(3, seed=4, mh_steps=7, alpha_sum=1.5, use_symmetric_alpha=True, optimize_interval=5, burn_in=5)
    m.fit(DOCS, iters=30, progress=False)
    path = tmp_path / "m.bin"
    m.save(str(path))
    raw = path.read_bytes()
    assert raw[:8] == b"MORVEL\x01\x01"
    n = LDA.load(str(path))
    assert n.settings == m.settings
    for name in ["topic_word", "doc_topic", "alpha", "theta_draws"]:
        a, b = getattr(m, name), getattr(n, name)
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes()
    for name in ["beta", "fit_history", "converged", "vocabulary", "doc_names", "topic_names", "doc_lengths"]:
        assert getattr(m, name) == getattr(n, name)
    assert repr(n) == repr(m)
    # The loaded count state serves held-out inference exactly like the original.
    assert np.array_equal(m.transform(DOCS[:2], seed=1), n.transform(DOCS[:2], seed=1))
    # Re-saving gives the same bytes; trailing bytes after the record are ignored (mh_steps=7, which
    # the record does not keep, follows it as saved settings).
    n.save(str(tmp_path / "n.bin"))
    assert (tmp_path / "n.bin").read_bytes() == raw
    (tmp_path / "x.bin").write_bytes(raw[: raw.rindex(b"MVSETTS\x01")] + b"junk")
    assert LDA.load(str(tmp_path / "x.bin")).topic_word.tobytes() == m.topic_word.tobytes()
    cv = LDA(2, sampler="cvb0").fit(DOCS, iters=5, progress=False)
    cv.save(str(tmp_path / "c.bin"))
    assert LDA.load(str(tmp_path / "c.bin")).theta_draws is None


def test_save_load_errors(tmp_path):
    with pytest.raises(RuntimeError, match="^model is not fitted yet"):
        LDA(2).save(str(tmp_path / "none.bin"))
    assert not (tmp_path / "none.bin").exists()
    with pytest.raises(TypeError, match="^argument 'path': "):
        fitted().save(tmp_path / "p.bin")
    with pytest.raises(TypeError, match="^argument 'path': "):
        LDA.load(pathlib.Path("x"))
    with pytest.raises(OSError, match=r"\(os error 2\)"):
        LDA.load(str(tmp_path / "missing.bin"))
    path = tmp_path / "m.bin"
    fitted().save(str(path))
    raw = path.read_bytes()
    (tmp_path / "tag.bin").write_bytes(raw[:7] + b"\x03" + raw[8:])
    with pytest.raises(ValueError, match="^file was saved by model LabeledLDA but you are trying to load it as LDA$"):
        LDA.load(str(tmp_path / "tag.bin"))
    (tmp_path / "cut.bin").write_bytes(raw[: len(raw) // 2])
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        LDA.load(str(tmp_path / "cut.bin"))
    # A stored count that disagrees with the assignments is refused at load (never indexed).
    bad = bytearray(raw)
    bad[8] = 200  # num_topics
    (tmp_path / "bad.bin").write_bytes(bytes(bad))
    with pytest.raises(ValueError, match="^not a valid morvel model file: "):
        LDA.load(str(tmp_path / "bad.bin"))


def _patched(raw, old, new, occurrence):
    """`raw` with the `occurrence`-th (0-based) copy of the bytes `old` replaced by `new`."""
    at = -1
    for _ in range(occurrence + 1):
        at = raw.index(old, at + 1)
    return raw[:at] + new + raw[at + len(old):]


ONCE = [["a", "b", "c"], ["d", "e", "f"]]  # every word once: the case that crashed the sparse sampler


@pytest.mark.parametrize("occurrence, value, message", [
    (0, -0.001, "beta must be > 0 (got beta=-0.001, alpha_sum=None)"),       # the constructor's beta
    (0, float("nan"), "beta must be > 0 (got beta=NaN, alpha_sum=None)"),
    (1, -0.001, "model: beta is -0.001, expected a finite value > 0"),        # the count state's own
    (1, 0.0, "model: beta is 0, expected a finite value > 0"),
    (1, float("inf"), "model: beta is inf, expected a finite value > 0"),
])
def test_load_refuses_priors_the_constructor_refuses(tmp_path, occurrence, value, message):
    m = LDA(2, seed=1).fit(ONCE, iters=3, progress=False)
    path = tmp_path / "m.bin"
    m.save(str(path))
    bad = tmp_path / "bad.bin"
    bad.write_bytes(_patched(path.read_bytes(), struct.pack("<d", 0.01), struct.pack("<d", value), occurrence))
    with pytest.raises(ValueError) as e:
        LDA.load(str(bad))
    assert str(e.value) == "not a valid morvel model file: " + message


@pytest.mark.parametrize("loader", ["load", "load_state"])
def test_a_negative_beta_never_reaches_the_sampler(tmp_path, loader):
    # Loading used to succeed and the next fit overran the sampler's lists: run it in a child.
    path = tmp_path / "m"
    if loader == "load":
        LDA(2, seed=1).fit(ONCE, iters=3, progress=False).save(str(path))
        path.write_bytes(_patched(path.read_bytes(), struct.pack("<d", 0.01), struct.pack("<d", -0.001), 1))
    else:
        path.write_text("#beta : -0.001\n" + "".join(f"0 d {i} {i} w{i} {i % 2}\n" for i in range(6)))
    r = subprocess.run([sys.executable, "-c", f"""
from _morvel import LDA
try:
    m = LDA.{loader}({str(path)!r})
except ValueError as e:
    print("refused:", e)
else:
    m.fit({ONCE!r}, iters=20, progress=False)
    print("fitted")
"""], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout.startswith("refused: "), (r.returncode, r.stdout, r.stderr)


def test_load_unfitted_record_with_huge_num_topics(tmp_path):
    # Only fitted models are saved; an unfitted record's num_topics is tied to nothing stored, so
    # loading it must not allocate per topic.
    rec = struct.pack("<Q", 2**40) + b"\x00" + struct.pack("<dQQQQ", 0.01, 50, 200, 13, 1)
    rec += b"\x00" * 6 + struct.pack("<QQ", 0, 0) + b"\x00" * 6
    path = tmp_path / "unfitted.bin"
    path.write_bytes(b"MORVEL\x01\x01" + rec)
    m = LDA.load(str(path))
    assert m.num_topics == 2**40 and repr(m) == "LDA(num_topics=1099511627776, beta=0.01, fitted=false)"
    with pytest.raises(RuntimeError, match="^model is not fitted yet"):
        m.topic_names


def test_load_names_a_string_that_runs_past_the_end(tmp_path):
    # An unfitted record whose one topic name claims 100 bytes where 2 remain.
    rec = struct.pack("<Q", 2) + b"\x00" + struct.pack("<dQQQQ", 0.01, 50, 200, 13, 1) + b"\x00" * 6
    rec += struct.pack("<QQ", 1, 100) + b"ab"
    path = tmp_path / "short.bin"
    path.write_bytes(b"MORVEL\x01\x01" + rec)
    with pytest.raises(ValueError) as e:
        LDA.load(str(path))
    assert str(e.value) == ("not a valid morvel model file: io error: a string of 100 bytes runs past the end of "
                            "the data (2 bytes left)")


# ---- held-out inference


def test_transform():
    m = fitted()
    out = m.transform([["a", "b", "zz"], ["A"], []], seed=3)
    assert out.shape == (3, 3) and np.allclose(out.sum(axis=1), 1)
    alpha = m.alpha
    assert np.allclose(out[1], alpha / alpha.sum()) and np.allclose(out[2], alpha / alpha.sum())
    assert np.array_equal(out, m.transform([["a", "b", "zz"], ["A"], []], seed=3))
    assert np.array_equal(m.transform(DOCS), m.transform(DOCS, seed=m.seed))
    assert m.transform([]).shape == (0, 3)
    c = Corpus.from_documents([["a", "b", "zz"]])
    assert np.array_equal(m.transform(c, seed=3)[0], out[0])
    with pytest.warns(DeprecationWarning, match="transform\\(iterations=\\) is deprecated; use iters= instead"):
        a = m.transform(DOCS, iterations=7, seed=1)
    assert np.array_equal(a, m.transform(DOCS, iters=7, seed=1))
    with pytest.warns(DeprecationWarning):
        b = m.transform(DOCS, iters=30, iterations=7, seed=1)
    assert np.array_equal(b, m.transform(DOCS, iters=30, seed=1))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            m.transform(DOCS, iterations=7)
    with pytest.raises(ValueError, match=r"^expected a Corpus or a list of token lists \(list\[list\[str\]\]\)$"):
        m.transform(42)
    with pytest.raises(RuntimeError, match="^model is not fitted yet"):
        LDA(2).transform(DOCS)


def test_evaluate_and_perplexity():
    m = fitted()
    r = m.evaluate([["a", "b", "zz"], ["Q"]], seed=2)
    assert list(r) == ["log_likelihood", "perplexity", "num_tokens", "num_oov"]
    assert r["num_tokens"] == 2 and r["num_oov"] == 2 and r["log_likelihood"] < 0
    assert math.isclose(r["perplexity"], math.exp(-r["log_likelihood"] / 2))
    assert m.perplexity([["a", "b", "zz"], ["Q"]], seed=2) == r["perplexity"]
    empty = m.evaluate([["nope"]])
    assert empty["num_tokens"] == 0 and empty["log_likelihood"] == 0.0 and math.isnan(empty["perplexity"])
    with pytest.raises(ValueError, match="^num_particles must be >= 1$"):
        m.evaluate(DOCS, num_particles=0)
    with pytest.raises(RuntimeError, match="^model is not fitted yet"):
        LDA(2).evaluate(DOCS, num_particles=0)


# Files written before the class surface moved onto the shared frame, with the fits that made them:
# they load and save back byte for byte, and the same fit today writes the same bytes.
STORED_DOCS = [["apple", "banana", "apple", "cherry"], ["banana", "cherry", "date"], ["date", "egg", "apple"], [],
               ["egg", "egg", "fig", "banana"]]


@pytest.mark.parametrize(
    "name, settings, fit_kwargs, names",
    [
        ("lda_sparse", dict(seed=7, alpha_sum=1.5), dict(iters=6, num_samples=2, sample_interval=2, num_theta_draws=3),
         None),
        ("lda_warp", dict(sampler="warp", mh_steps=3, use_symmetric_alpha=True), dict(iters=4), ["first", "second"]),
        ("lda_cvb0", dict(sampler="cvb0", init="random", beta=0.5), dict(iters=5), None),
    ],
)
def test_stored_files_unchanged(tmp_path, name, settings, fit_kwargs, names):
    import pathlib

    stored = (pathlib.Path(__file__).parent / "data" / f"{name}.morvel").read_bytes()
    back = LDA.load(str(pathlib.Path(__file__).parent / "data" / f"{name}.morvel"))
    back.save(str(tmp_path / "back.morvel"))
    assert (tmp_path / "back.morvel").read_bytes() == stored
    m = LDA(2, **settings).fit(STORED_DOCS, progress=False, **fit_kwargs)
    if names:
        m.topic_names = names
    m.save(str(tmp_path / "new.morvel"))
    # The same record; a setting it does not keep (mh_steps=3) follows it.
    assert (tmp_path / "new.morvel").read_bytes()[: len(stored)] == stored
    assert LDA.load(str(tmp_path / "new.morvel")).settings == m.settings
