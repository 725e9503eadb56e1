"""Token lists as every model family reads them: the named conversion (Corpus.from_documents), the
scaling intake (Wordfish / Wordshoal fit) and held-out documents (transform). All three read the
caller's strings in place, so they must agree on every kind of str and refuse the same inputs. A
long conversion, or a class's own intake (the scaling classes, MGLDA's sentences), stops on Ctrl-C,
whatever a signal handler does to the caller's lists."""

import contextlib
import gc
import os
import signal
import subprocess

import numpy as np
import pytest

from _morvel import LDA, MGLDA, Corpus, Wordfish, Wordshoal

FIT_ERROR = "fit() expects a Corpus or a list of token lists"
TRANSFORM_ERROR = "expected a Corpus or a list of token lists (list[list[str]])"


class Seq:
    """A sequence that is neither a list nor a tuple (converted through its own methods)."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def fitted_lda():
    return LDA(2, seed=1).fit([["a", "b", "\xe9", "a\x00c"], ["b", "a"]], iters=2)


@pytest.mark.parametrize(
    "data, exc, message",
    [
        ("text", TypeError, "a str cannot be taken as a sequence of strings"),
        (5, TypeError, "'int' object cannot be converted to 'Sequence'"),
        ({"a": ["b"]}, TypeError, "'dict' object cannot be converted to 'Sequence'"),
        ((x for x in [["a"]]), TypeError, "'generator' object cannot be converted to 'Sequence'"),
        ([["a"], "b"], TypeError, "a str cannot be taken as a sequence of strings"),
        ([["a"], None], TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
        ([["a"], {"a"}], TypeError, "'set' object cannot be converted to 'Sequence'"),
        ([["a"], {"a": 1}], TypeError, "'dict' object cannot be converted to 'Sequence'"),
        ([["a", 1]], TypeError, "'int' object cannot be converted to 'str'"),
        ([(b"a",)], TypeError, "'bytes' object cannot be converted to 'str'"),
        ([["a"], Seq(["b", 2])], TypeError, "'int' object cannot be converted to 'str'"),
        ([["a", "\ud800"]], UnicodeEncodeError, "surrogates not allowed"),
        ([["a"], Seq(["\udfff"])], UnicodeEncodeError, "surrogates not allowed"),
    ],
)
def test_bad_token_lists_refused_alike(data, exc, message):
    items = list(data) if isinstance(data, list) else data
    with pytest.raises(exc, match=message) as info:
        Corpus.from_documents(items)
    if exc is TypeError:
        assert str(info.value).startswith("argument 'documents': ")
    for fit in (lambda d: Wordfish().fit(d), lambda d: Wordshoal().fit(d, speakers=["x"], domains=["y"])):
        with pytest.raises(ValueError, match=f"^{FIT_ERROR.replace('(', '[(]').replace(')', '[)]')}$"):
            fit(items)
    with pytest.raises(ValueError) as info:
        fitted_lda().transform(items)
    assert str(info.value) == TRANSFORM_ERROR


# Compact ASCII (read in place), NUL bytes, two- to four-byte UTF-8, a str subclass, the empty
# string, in lists, tuples and other sequences.
Sub = type("Sub", (str,), {})
DOCS = [
    ["a\x00", "\xe9", "a", "".join(["a", "\x00"])],
    ("\xe9", "\U0001d518", Sub("a"), "\u65e5\u672c"),
    Seq(["a\x00", "", "b" * 40, "a"]),
    [],
]


def test_every_kind_of_str_read_alike():
    expect = [list(map(str, d)) for d in DOCS]
    c = Corpus.from_documents(DOCS, min_doc_freq=0)
    assert c.documents() == [[t for t in d if t] for d in expect]  # the builder drops empty tokens
    # The scaling intake counts every string (the empty one included) and keeps empty documents.
    m = Wordfish().fit(DOCS)
    counts = {}
    for d in expect:
        for t in d:
            counts[t] = counts.get(t, 0) + 1
    assert m.vocabulary == sorted(counts, key=lambda t: (-counts[t], t.encode()))
    assert m.author_names == [f"doc_{i}" for i in range(len(DOCS))]
    # Held-out documents: the tokens of the fitted vocabulary found in every form.
    lda = fitted_lda()
    assert np.array_equal(lda.transform(DOCS, seed=3), lda.transform(expect, seed=3))


class Clearing:
    """A document whose reading empties an earlier document and collects the garbage."""

    def __init__(self, victim):
        self.victim = victim

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError
        self.victim.clear()
        gc.collect()
        return "b"


def fresh():
    # Strings owned only by the list that holds them.
    return ["".join(["w", str(k % 2)]) for k in range(6)]


def test_a_document_that_changes_an_earlier_one_while_read():
    # Every route reads the earlier list as it was when it came up, never freed strings.
    first = fresh()
    c = Corpus.from_documents([first, Clearing(first)])
    assert c.documents() == [["w0", "w1"] * 3, ["b"]]
    first = fresh()
    m = Wordfish().fit([first, Clearing(first), ["w1", "b"]])
    assert m.vocabulary == ["w1", "w0", "b"]
    lda = LDA(2, seed=1).fit([["w0", "w1", "b"], ["b"]], iters=2)
    first = fresh()
    got = lda.transform([first, Clearing(first)], seed=2)
    assert np.array_equal(got, lda.transform([["w0", "w1"] * 3, ["b"]], seed=2))


@contextlib.contextmanager
def sigint_from_outside(after=0.3, every=0.5):
    """SIGINT sent by another process `after` seconds in, then every `every` seconds until the block
    ends: a thread of this process could not send it while a conversion holds the interpreter lock.
    Only the block sees KeyboardInterrupt."""
    armed = [True]

    def on_sigint(signum, frame):
        if armed[0]:
            raise KeyboardInterrupt

    old = signal.signal(signal.SIGINT, on_sigint)
    sender = subprocess.Popen(["sh", "-c", f"sleep {after}; while kill -INT {os.getpid()}; do sleep {every}; done"])
    try:
        yield
    finally:
        armed[0] = False
        sender.kill()
        sender.wait()
        signal.signal(signal.SIGINT, old)  # runs the handler for a pending one before it swaps


# 400,000 token lists of 60 tokens: seconds of reading and counting under the interpreter lock.
WORDS = [f"w{i}" for i in range(5000)]
LONG = [[WORDS[(d * 7 + i * 13) % 5000] for i in range(60)] for d in range(1000)] * 400


@pytest.mark.parametrize(
    "call",
    [
        lambda m: Corpus.from_documents(LONG),
        lambda m: Corpus.from_documents(LONG, vocabulary=WORDS),
        lambda m: m.fit(LONG, iters=1),
        lambda m: m.transform(LONG),
    ],
    ids=["from_documents", "from_documents with a vocabulary", "fit", "transform"],
)
def test_ctrl_c_stops_a_long_conversion_and_keeps_the_model(call):
    m = fitted_lda()
    before = (m.topic_word.copy(), m.vocabulary, repr(m))
    with pytest.raises(KeyboardInterrupt), sigint_from_outside():
        call(m)
    np.testing.assert_equal((m.topic_word, m.vocabulary, repr(m)), before)


# Inputs that take seconds to read for the classes that read token lists their own way: the
# scaling classes (3,200,000 token lists, whose fits check their other arguments only after the
# intake) and MGLDA (800,000 documents of five sentences, the last one a str, refused only once
# reached). An intake that ran to its end would raise its ValueError instead.
LONGER = LONG * 8
SENTENCES = [[LONG[d + k] for k in range(0, 500, 100)] for d in range(1000)] * 800 + ["text"]
TINY = [["a", "b", "a"], ["b", "c"], ["c", "a", "a"]]


@pytest.mark.parametrize(
    "model, call",
    [
        (lambda: Wordfish().fit(TINY), lambda m: m.fit(LONGER, group=["x"])),
        (lambda: Wordshoal().fit(TINY * 2, speakers=["s", "t"] * 3, domains=["d"] * 6),
         lambda m: m.fit(LONGER, speakers=["x"], domains=["y"])),
        (lambda: MGLDA(2, 2, seed=5).fit([TINY, TINY[::-1]], iters=2), lambda m: m.fit(SENTENCES, iters=2)),
    ],
    ids=["Wordfish", "Wordshoal", "MGLDA"],
)
def test_ctrl_c_stops_an_own_intake_and_keeps_the_model(model, call):
    m = model()
    state = lambda: (m.vocabulary, getattr(m, "author_names", None), repr(m))
    before = state()
    with pytest.raises(KeyboardInterrupt) as info, sigint_from_outside():
        call(m)
    assert info.value.__context__ is None  # raised within the intake, not over the error after it
    assert state() == before


def test_a_signal_handler_that_empties_a_document_read_before_it_ran():
    # A handler runs Python code at the checks between blocks of documents: what was read before
    # stays as read (never freed strings), whatever the handler does to the caller's lists.
    first = fresh()
    docs = [first] + LONG[:100000]

    def on_alarm(signum, frame):
        first.clear()
        gc.collect()

    old = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    try:
        c = Corpus.from_documents(docs)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert first == []
    assert c.documents()[0] == ["w0", "w1"] * 3
