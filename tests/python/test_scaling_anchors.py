"""Anchors orient the axis of every text-scaling class through the signs and covariances of their
values, which NaN and infinities do not have: such a value is refused, naming `anchors` and the label,
and the object keeps its earlier fit. (Wordfish's own table is in test_wordfish.)"""
import math

import numpy as np
import pytest

import _morvel
from synth import TINY_DOCS, TINY_VOCAB

GROUPS = ["a", "b", "a", "b", "a", "b"]
WORD_EMB = np.random.default_rng(0).normal(size=(7, 3))
SENT_EMB = np.random.default_rng(1).normal(size=(6, 3))


@pytest.fixture(autouse=True)
def experimental(experimental_open):
    """The gate open for every test here (IdealPointTM, IdealPointSentenceTM)."""


# (class, constructor, fit with the given anchors)
FITS = [
    ("Wordshoal", lambda: _morvel.Wordshoal(),
     lambda m, a: m.fit(TINY_DOCS, speakers=GROUPS, domains=["x"] * 3 + ["y"] * 3, iters=5, anchors=a)),
    ("PartyEmbeddings", lambda: _morvel.PartyEmbeddings(1, vector_size=8, window=2),
     lambda m, a: m.fit(TINY_DOCS, group=GROUPS, iters=1, anchors=a)),
    ("IdealPointTM", lambda: _morvel.IdealPointTM(2),
     lambda m, a: m.fit(TINY_DOCS, word_embeddings=WORD_EMB, vocabulary=TINY_VOCAB, group=GROUPS, iters=2,
                        anchors=a)),
    ("IdealPointSentenceTM", lambda: _morvel.IdealPointSentenceTM(2),
     lambda m, a: m.fit(SENT_EMB, group=GROUPS, iters=2, anchors=a)),
]


@pytest.mark.parametrize("value, shown", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
@pytest.mark.parametrize("build, fit", [r[1:] for r in FITS], ids=[r[0] for r in FITS])
def test_a_non_finite_anchor_is_refused(tmp_path, build, fit, value, shown):
    m = fit(build(), {"a": -1.0, "b": 1.0})
    before, after = tmp_path / "before.morvel", tmp_path / "after.morvel"
    m.save(str(before))
    with pytest.raises(ValueError, match=f'^anchors must be finite \\(got {shown} for "b"\\)$'):
        fit(m, {"a": -1.0, "b": value})
    m.save(str(after))
    assert after.read_bytes() == before.read_bytes()
