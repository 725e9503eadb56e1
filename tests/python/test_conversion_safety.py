"""Argument conversion and result building must hold up against hostile objects and memory
pressure: no crash, a Python exception instead."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _morvel
import morvel


def _child(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize(
    "call",
    [
        # An item whose conversion empties the very sequence being read.
        "inspect_score_scores([[0.5, Shrink(row)], [0.25, 0.75]])",
        "window_cooccurrence([[Shrink(row), 1, 0]], 2, [(0, 1)], 2)",
        "inspect_frex_scores([[0.5, 0.5], [0.25, 0.75]], [Shrink(row), 2.0])",
    ],
)
def test_items_that_mutate_their_sequence(call):
    r = _child(
        f"""
        import gc
        from _morvel import *

        row = []

        class Shrink:
            def __init__(self, seq):
                self.seq = seq
            def __index__(self):
                self.seq.clear(); gc.collect(); return 1
            def __float__(self):
                self.seq.clear(); gc.collect(); return 0.5

        for _ in range(50):
            row[:] = [0.5, 0.5]
            try:
                {call}
            except (TypeError, ValueError):
                pass
        print("ok")
        """
    )
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_out_of_memory_while_building_results_is_memory_error():
    r = _child(
        """
        import resource
        import _morvel

        corpus = _morvel.Corpus.from_documents([[f"w{i % 5000}" for i in range(j, j + 20)] for j in range(200000)])
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[0])
        used = pages * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (16 << 20), resource.RLIM_INFINITY))
        try:
            corpus.documents()
            print("built")
        except MemoryError as e:
            print("memory error:", e)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(("memory error", "built"))


def test_failed_native_allocation_says_what_failed():
    r = _child(
        """
        import resource
        import _morvel

        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[0])
        used = pages * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20), resource.RLIM_INFINITY))
        try:
            # 3,000 documents of 3,000 distinct words and 3,000 topics: the fit's matrices cannot
            # fit under the limit.
            docs = [[f"w{(d + i) % 3000}" for i in range(3)] for d in range(3000)]
            _morvel.LDA(3000).fit(docs, iters=1, progress=False)
            print("fitted")
        except MemoryError as e:
            print("memory error:", e)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("memory error: cannot allocate memory"), r.stdout


@pytest.mark.parametrize("call", [
    lambda: morvel.LDA(2).fit([["a", "b"]], iters=-1),
    lambda: morvel.LDA(2, seed=-1),
])
def test_negative_count_names_its_argument(call):
    with pytest.raises(OverflowError, match=r"^argument '(iters|seed)': can't convert negative int to unsigned$"):
        call()


ZW_DOCS = [["a", "b", "c"], ["b", "c", "d"], ["c", "d", "e"], ["a", "e", "b"]]
ZW_VOCAB = ["a", "b", "c", "d", "e"]


@pytest.mark.parametrize("name, call", [
    ("word_embeddings", lambda m: m.ETM(2).fit(ZW_DOCS, np.zeros((5, 0)), ZW_VOCAB, iters=2)),
    ("word_embeddings", lambda m: m.ETM(2, inference="vae").fit(ZW_DOCS, np.zeros((5, 0)), ZW_VOCAB, iters=2)),
    ("word_embeddings", lambda m: m.DETM(2).fit(ZW_DOCS, np.zeros((5, 0)), ZW_VOCAB, times=[0, 0, 1, 1], iters=2)),
    ("word_embeddings", lambda m: m.GaussianLDA(2).fit(ZW_DOCS, np.zeros((5, 0)), ZW_VOCAB, iters=2)),
    ("word_embeddings", lambda m: m.IdealPointTM(2).fit(ZW_DOCS, word_embeddings=np.zeros((5, 0)), vocabulary=ZW_VOCAB,
                                                        group=["a", "b", "a", "b"], iters=2)),
    ("embeddings", lambda m: m.IdealPointSentenceTM(2).fit(np.zeros((4, 0)), group=["a", "b", "a", "b"], iters=2)),
    ("doc_embeddings", lambda m: m.CombinedTM(2).fit(ZW_DOCS, np.zeros((4, 0)), iters=2)),
    ("doc_embeddings", lambda m: m.FASTopic(2).fit(ZW_DOCS, np.zeros((4, 0)), iters=2)),
])
def test_embeddings_of_width_zero_are_refused(name, call):
    before = _morvel.experimental_is_enabled()
    _morvel.set_experimental(True)  # the ideal-point classes are gated
    try:
        with pytest.raises(ValueError, match=f"^{name} must have at least one column$"):
            call(_morvel)
    finally:
        _morvel.set_experimental(before)
