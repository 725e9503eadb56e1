"""Argument conversion and result building must hold up against hostile objects and memory
pressure: no crash, a Python exception instead."""

import subprocess
import sys
import textwrap
import types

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


def _rows(n, width):
    return [[0.1 * (i + 1) + 0.01 * j for j in range(width)] for i in range(n)]


def _ragged(n, width):
    """n rows of `width` values but row 1, one value short."""
    rows = _rows(n, width)
    rows[1] = rows[1][:-1]
    return rows


ZW_GROUP = ["a", "b", "a", "b"]
SAME_LENGTH = "{} rows must all have the same length"


KMEANS = dict(n_components=0, clusterer="kmeans", num_clusters=2)


# Every class argument read as a matrix, given a list whose rows differ in length: refused, by the
# argument's name, before anything is fitted on padded or cut rows.
@pytest.mark.parametrize("call, message", [
    (lambda m: m.GaussianLDA(2).fit(ZW_DOCS, _ragged(5, 3), ZW_VOCAB, iters=2), SAME_LENGTH.format("word_embeddings")),
    (lambda m: m.DETM(2).fit(ZW_DOCS, _ragged(5, 3), ZW_VOCAB, times=[0, 0, 1, 1], iters=2),
     SAME_LENGTH.format("word_embeddings")),
    (lambda m: m.ETM(2).fit(ZW_DOCS, _ragged(5, 3), ZW_VOCAB, iters=2), SAME_LENGTH.format("word_embeddings")),
    (lambda m: m.ETM(2, inference="vae").fit(ZW_DOCS, _ragged(5, 3), ZW_VOCAB, iters=2),
     SAME_LENGTH.format("word_embeddings")),
    (lambda m: m.IdealPointTM(2).fit(ZW_DOCS, word_embeddings=_ragged(5, 3), vocabulary=ZW_VOCAB, group=ZW_GROUP,
                                     iters=2), SAME_LENGTH.format("word_embeddings")),
    (lambda m: m.IdealPointSentenceTM(2).fit(_ragged(4, 3), group=ZW_GROUP, iters=2), SAME_LENGTH.format("embeddings")),
    (lambda m: m.CombinedTM(2).fit(ZW_DOCS, _ragged(4, 3), iters=2),
     "doc_embeddings row 1 has 2 columns but row 0 has 3"),
    (lambda m: m.ZeroShotTM(2).fit(ZW_DOCS, _ragged(4, 3), iters=2),
     "doc_embeddings row 1 has 2 columns but row 0 has 3"),
    (lambda m: m.CombinedTM(2, hidden_size=4).fit(ZW_DOCS, _rows(4, 3), iters=2).transform(ZW_DOCS, _ragged(4, 3)),
     "doc_embeddings row 1 has 2 columns but the model was fitted with 3"),
    (lambda m: m.FASTopic(2).fit(ZW_DOCS, _ragged(4, 3), iters=2), "doc_embeddings row 1 has 2 values but row 0 has 3"),
    (lambda m: m.FASTopic(2, sinkhorn_iters=20).fit(ZW_DOCS, _rows(4, 3), iters=2).transform(
        doc_embeddings=_ragged(4, 3)), "doc_embeddings row 1 has 2 columns but the model was fitted with 3"),
    (lambda m: m.BERTopic(**KMEANS).fit(ZW_DOCS, _ragged(4, 3)),
     "doc_embeddings has ragged rows; every document vector must have the same length"),
    (lambda m: m.Top2Vec(**KMEANS).fit(ZW_DOCS, _ragged(4, 3)),
     "doc_embeddings has ragged rows; every document vector must have the same length"),
    (lambda m: m.Top2Vec(**KMEANS).fit(ZW_DOCS, _rows(4, 3), word_embeddings=_ragged(5, 3), vocabulary=ZW_VOCAB),
     "word_embeddings has ragged rows; every word vector must have the same length"),
    (lambda m: m.Top2Vec(**KMEANS).fit(ZW_DOCS, _rows(4, 3)).transform(ZW_DOCS, _ragged(4, 3)),
     "doc_embeddings row 1 has 2 columns but the model was fitted with 3"),
    (lambda m: m.KeyNMF(2).fit(ZW_DOCS, _ragged(4, 3), word_embeddings=_rows(5, 3), vocabulary=ZW_VOCAB),
     "doc_embeddings and word_embeddings must be rectangular with the same width"),
    (lambda m: m.KeyNMF(2).fit(ZW_DOCS, _rows(4, 3), word_embeddings=_ragged(5, 3), vocabulary=ZW_VOCAB),
     "doc_embeddings and word_embeddings must be rectangular with the same width"),
    (lambda m: m.SemanticSignalSeparation(2).fit(ZW_DOCS, _ragged(4, 3), _rows(5, 3), vocabulary=ZW_VOCAB),
     "doc_embeddings has ragged rows; every document vector must have the same length"),
    (lambda m: m.SemanticSignalSeparation(2).fit(ZW_DOCS, _rows(4, 3), _ragged(5, 3), vocabulary=ZW_VOCAB),
     "vocab_embeddings dim must equal doc_embeddings dim (3); word and document vectors must live in the same "
     "embedding space"),
    (lambda m: m.DMR(2).fit(ZW_DOCS, _ragged(4, 2), iters=2), "all feature rows must have the same length"),
    (lambda m: m.DMR(2).fit(ZW_DOCS, _rows(4, 1), offset=_ragged(4, 2), iters=2),
     "offset must have shape (num_docs=4, num_topics=2)"),
    (lambda m: m.KeyATM({"f": ["a"]}, num_topics=2).fit(ZW_DOCS, covariates=_ragged(4, 2), iters=2),
     "all covariate rows must have the same length"),
    (lambda m: m.KeyATM({"f": ["a"]}, num_topics=2).fit(ZW_DOCS, covariates=_rows(4, 1), prior_offset=_ragged(4, 2),
                                                        iters=2), "prior_offset must have 2 columns (one per topic)"),
    (lambda m: m.STM(2).fit(ZW_DOCS, _ragged(4, 2), iters=2), "all prevalence rows must have the same length"),
    (lambda m: m.STS(2).fit(ZW_DOCS, [1.0, -1.0, 0.0, 0.0], _ragged(4, 2), iters=2),
     "all prevalence rows must have the same length"),
    (lambda m: m.CTM(2).fit(ZW_DOCS, beta_init=_ragged(2, 5), iters=2),
     "beta_init must have shape (num_topics=2, num_words=5); got 2x5"),
    (lambda m: m.Scholar(2, covariates=_ragged(4, 2)).fit(ZW_DOCS, iters=2),
     "all covariate rows must have the same number of columns"),
    (lambda m: m.Scholar(2).fit(ZW_DOCS, content=_ragged(4, 2), iters=2),
     "all content rows must have the same number of columns"),
    (lambda m: m.SeededLDA({"f": ["a"]}, residual=1).fit(ZW_DOCS, doc_topic_prior=_ragged(4, 2), iters=2),
     "each doc_topic_prior row must have num_topics entries"),
    (lambda m: m.InfoCTM(2).fit(ZW_DOCS, ZW_DOCS, dictionary=[("a", "a")], embeddings_a={"a": [1.0, 0.0], "b": [1.0]},
                                iters=2), "embeddings_a vectors must all have the same length"),
])
@pytest.mark.filterwarnings("ignore::UserWarning")  # KeyATM's note on a short covariate fit
def test_ragged_matrices_are_refused(call, message):
    before = _morvel.experimental_is_enabled()
    _morvel.set_experimental(True)  # the ideal-point classes are gated
    try:
        with pytest.raises(ValueError) as e:
            call(_morvel)
        assert str(e.value) == message
    finally:
        _morvel.set_experimental(before)


class _TextFrame:
    """A data frame with a text column, as far as the matrix reader looks."""

    def select_dtypes(self, exclude):
        assert exclude == "number"
        return types.SimpleNamespace(columns=types.SimpleNamespace(tolist=lambda: ["party"]))


# A table that is not numeric points to what the caller can do with NumPy or pandas.
@pytest.mark.parametrize("value, message", [
    ([["x"]] * 4, "could not convert the input to a float64 matrix. Pass a numeric array/DataFrame (a 2-D matrix or "
                  "a 1-D column); if these are categorical covariates, encode them first with NumPy or pandas: one "
                  "0/1 column per category (e.g. pandas.get_dummies)."),
    (_TextFrame(), "covariate column(s) [\"party\"] are non-numeric and cannot be cast to float. Encode categorical "
                   "covariates first with NumPy or pandas, one 0/1 column per category (e.g. pandas.get_dummies), "
                   "then pass the resulting numeric matrix."),
])
def test_a_table_that_is_not_numeric_says_how_to_encode_it(value, message):
    with pytest.raises(ValueError) as e:
        _morvel.DMR(2).fit(ZW_DOCS, value, iters=2)
    assert str(e.value) == message
