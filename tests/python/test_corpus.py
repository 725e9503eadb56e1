import os
import pickle
import struct
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from _morvel import Corpus

PINS = "vocabulary= pins a fixed vocabulary"


def small():
    return Corpus.from_documents([["b", "a"], [], ["a"]])


def same_body(a, b):
    assert a.vocabulary == b.vocabulary
    assert a.documents() == b.documents()
    assert a.doc_names == b.doc_names
    assert a.doc_labels == b.doc_labels
    assert list(a.word_counts) == list(b.word_counts)


# ---- construction and properties


def test_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for Corpus$"):
        Corpus()


def test_from_documents_defaults_keep_everything():
    c = small()
    assert c.vocabulary == ["b", "a"]
    assert c.documents() == [["b", "a"], [], ["a"]]
    assert c.doc_names == ["doc_0", "doc_1", "doc_2"]
    assert c.doc_labels == ["", "", ""]
    assert c.kept_indices == [0, 1, 2]
    assert (c.num_docs, c.num_words, c.total_tokens) == (3, 2, 3)
    assert c.word_counts.dtype == np.int64 and list(c.word_counts) == [1, 2]
    assert c.doc_lengths.dtype == np.int64 and list(c.doc_lengths) == [2, 0, 1]
    assert c.metadata is None
    assert c.preprocessing == {
        "min_doc_freq": 1,
        "max_doc_fraction": 1.0,
        "min_cf": 0,
        "rm_top": 0,
        "max_features": None,
        "vocabulary": False,
    }
    assert list(c.preprocessing) == ["min_doc_freq", "max_doc_fraction", "min_cf", "rm_top", "max_features",
                                     "vocabulary"]
    assert not hasattr(c, "doc_freqs")


def test_from_documents_pruning():
    c = Corpus.from_documents([["b", "a"], [], ["a"]], min_doc_freq=2, doc_labels=["x", "y", "z"])
    assert c.vocabulary == ["a"]
    assert c.documents() == [["a"], ["a"]]
    assert c.doc_names == ["doc_0", "doc_2"]
    assert c.doc_labels == ["x", "z"]
    assert c.kept_indices == [0, 2]
    c = Corpus.from_documents([["x", "y", "z"], ["w", "x", "y", "w"]], max_features=2, rm_top=0)
    assert c.vocabulary == ["x", "y"]
    assert c.preprocessing["max_features"] == 2
    c = Corpus.from_documents([("The", "cat"), ("the", "dog")], stopwords={"the"}, max_doc_fraction=1)
    assert c.vocabulary == ["The", "cat", "dog"]
    assert c.preprocessing["max_doc_fraction"] == 1.0
    assert type(c.preprocessing["max_doc_fraction"]) is float


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"vocabulary": ["a"], "min_doc_freq": 2}, ValueError, PINS),
        ({"vocabulary": ["a"], "max_doc_fraction": 0.5}, ValueError, PINS),
        ({"vocabulary": ["a"], "max_doc_fraction": float("nan")}, ValueError, PINS),
        ({"vocabulary": ["a"], "min_cf": 1}, ValueError, PINS),
        ({"vocabulary": ["a"], "rm_top": 1}, ValueError, PINS),
        ({"vocabulary": ["a"], "max_features": 3}, ValueError, PINS),
        ({"vocabulary": ["a"], "max_features": 0}, ValueError, "max_features must be a positive integer"),
        ({"max_features": 0}, ValueError, "max_features must be a positive integer"),
        ({"doc_names": ["x"]}, ValueError, "doc_names has 1 entries but there are 3 documents"),
        ({"min_doc_freq": 5}, ValueError, "corpus has no words after frequency filtering"),
        ({"vocabulary": ["zz"]}, ValueError, "no documents survived"),
        ({"vocabulary": ["a", "a"]}, ValueError, 'vocabulary contains a duplicate term: "a"'),
        ({"min_doc_freq": -1}, OverflowError, ""),
        ({"min_doc_freq": 2**32}, OverflowError, ""),
        ({"rm_top": 1.0}, TypeError, "argument 'rm_top': "),
        ({"doc_names": "abc"}, TypeError, "argument 'doc_names': "),
        ({"vocabulary": [1]}, TypeError, "argument 'vocabulary': "),
        ({"stopwords": 3}, TypeError, "not iterable"),
    ],
)
def test_from_documents_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        Corpus.from_documents([["b", "a"], [], ["a"]], **kwargs)
    assert message in str(info.value)


@pytest.mark.parametrize("docs", ["text", [["a"], "b"], [["a", 1]], 5, [[]]])
def test_from_documents_rejects_bad_documents(docs):
    with pytest.raises((TypeError, ValueError)):
        Corpus.from_documents(docs)


def test_vocabulary_accepts_default_pruning():
    c = Corpus.from_documents([["a", "z"]], vocabulary=["z", "a", "q"], min_doc_freq=0)
    assert c.vocabulary == ["z", "a", "q"]
    assert c.documents() == [["a", "z"]]
    assert list(c.word_counts) == [1, 1, 0]
    assert c.preprocessing["vocabulary"] is True


def test_transform():
    c = small()
    t = c.transform([["zz"], ["a", "q", "a"], []], doc_names=["n0", "n1", "n2"])
    assert t.vocabulary == c.vocabulary and t.num_words == c.num_words
    assert t.documents() == [["a", "a"]]
    assert t.kept_indices == [1]
    assert t.doc_names == ["n1"]
    assert list(t.word_counts) == [0, 2]
    assert t.metadata is None
    assert t.preprocessing["vocabulary"] is True
    with pytest.raises(ValueError, match="no documents survived: none of the tokens matched the fixed vocabulary"):
        c.transform([["zz"]])
    with pytest.raises(ValueError, match="doc_labels has 1 entries but there are 2 documents"):
        c.transform([["a"], ["b"]], doc_labels=["x"])


def test_repr_and_metadata():
    c = Corpus.from_documents([["a", "b", "c"], ["d", "e", "a", "b"]])
    assert repr(c) == "Corpus(num_docs=2, num_words=5, total_tokens=7)"
    obj = {"k": [1, 2]}
    c.metadata = obj
    assert c.metadata is obj
    c.metadata = None
    assert c.metadata is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del c.metadata


def test_metadata_cycle_is_collected():
    import gc
    import weakref

    class Box:
        pass

    c = small()
    box = Box()
    box.corpus = c
    c.metadata = box
    ref = weakref.ref(box)
    del c, box
    gc.collect()
    assert ref() is None


# ---- corpus files


def file_size(c):
    size = 12 + sum(10 + len(w.encode()) for w in c.vocabulary)
    for name, label, n in zip(c.doc_names, c.doc_labels, c.doc_lengths):
        size += 8 + len(name.encode()) + len(label.encode()) + 4 * int(n)
    return size


def producers(tmp_path):
    text = tmp_path / "in.txt"
    text.write_text("d1 Hello world\n\nd2 \u00e9t\u00e9 world\n", encoding="utf-8")
    base = Corpus.from_documents([["b", "a"], [], ["a", "\u00e9t\u00e9"]], doc_labels=["x", "", "z"])
    return {
        "from_documents": base,
        "from_text_file": Corpus.from_text_file(str(text), id_field=True),
        "transform": base.transform([["a", "q"], ["b"]]),
    }


@pytest.mark.parametrize("which", ["from_documents", "from_text_file", "transform"])
def test_round_trip_of_every_producer(tmp_path, which):
    c = producers(tmp_path)[which]
    path = str(tmp_path / "c.crp")
    c.save(path)
    assert os.path.getsize(path) == file_size(c)
    back = Corpus.load(path)
    same_body(c, back)
    assert back.preprocessing is None
    assert back.kept_indices == list(range(back.num_docs))
    assert back.metadata is None
    # A loaded corpus saves to the same bytes.
    again = str(tmp_path / "again.crp")
    back.save(again)
    assert open(again, "rb").read() == open(path, "rb").read()


def test_empty_corpus_file(tmp_path):
    path = tmp_path / "empty.txt"
    path.write_text("\n  \n\t\n")
    c = Corpus.from_text_file(str(path))
    assert (c.num_docs, c.num_words, c.kept_indices) == (0, 0, [])
    assert c.preprocessing["vocabulary"] is False
    out = str(tmp_path / "e.crp")
    c.save(out)
    assert open(out, "rb").read() == b"CRP2" + bytes(8)


def test_metadata_round_trip(tmp_path):
    c = small()
    meta = {
        "covariate": np.arange(3, dtype=np.float64),
        "names": np.array(["x", "y"], dtype=object),
        "scalar": np.float32(2.5),
        "mixed": [1, 2.5, 1 + 2j, "s", b"b", None, True, (1, 2), {3}, frozenset({4})],
        "record": np.zeros(2, dtype=[("a", "i4"), ("b", "f8")]),
    }
    c.metadata = meta
    path = str(tmp_path / "m.crp")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c.save(path)
        back = Corpus.load(path)
    assert back.metadata.keys() == meta.keys()
    np.testing.assert_array_equal(back.metadata["covariate"], meta["covariate"])
    assert list(back.metadata["names"]) == ["x", "y"]
    assert back.metadata["scalar"] == np.float32(2.5) and back.metadata["scalar"].dtype == np.float32
    assert back.metadata["mixed"] == meta["mixed"]
    assert back.metadata["record"].dtype == meta["record"].dtype
    # Arrays pickled with the old protocol and with out-of-band-capable protocol 5.
    for protocol in (2, 5):
        blob = pickle.dumps(meta["covariate"], protocol=protocol)
        body = open(path, "rb").read()
        body = body[: file_size(c)] + blob + struct.pack("<Q", len(blob)) + b"MORVMET1"
        p2 = str(tmp_path / f"p{protocol}.crp")
        open(p2, "wb").write(body)
        np.testing.assert_array_equal(Corpus.load(p2).metadata, meta["covariate"])


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_metadata_arrays_of_every_plain_kind_load(protocol):
    from morvel._safe_pickle import loads

    arrays = [
        np.arange(6, dtype=">i4").reshape(2, 3),
        np.asfortranarray(np.arange(6.0).reshape(2, 3)),
        np.array(["ab", "c"], dtype="U3"),
        np.array([b"x"], dtype="S2"),
        np.zeros(2, "V4"),
        np.array(["2020-01-01"], dtype="M8[ms]"),
        np.array([3], dtype="m8[3s]"),
        np.array([1 + 2j, np.nan]),
        np.zeros((2, 0, 3), dtype=bool),
        np.array([(1.5, [1, 2])], dtype=[("a", "<f8"), ("b", "i2", (2,))]),
        np.zeros(3, dtype={"names": ["x"], "formats": ["u1"], "offsets": [2], "itemsize": 4}),
        np.zeros(2, dtype=np.dtype([("t", "f4"), ("u", "u1")], align=True)),
        np.zeros(2, dtype={"names": ["a"], "formats": ["f8"], "titles": ["T"]}),
        np.array(["x", None, [1]], dtype=object),
    ]
    scalars = [np.float32(2.5), np.datetime64("2020-01-01"), np.int8(-3), np.dtype(">i2")]
    back = loads(pickle.dumps((arrays, scalars), protocol=protocol))
    for a, b in zip(arrays, back[0]):
        assert (b.dtype, b.shape, b.flags.f_contiguous) == (a.dtype, a.shape, a.flags.f_contiguous)
        assert b.tolist() == a.tolist() if a.dtype == object else b.tobytes() == a.tobytes()
        assert b.flags.writeable  # a fresh copy, not a view of the pickle's bytes
    assert [repr(x) for x in back[1]] == [repr(x) for x in scalars]


class _RunsCode:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def with_trailer(tmp_path, blob, name="t.crp", gap=b""):
    c = small()
    path = str(tmp_path / name)
    c.save(path)
    with open(path, "ab") as f:
        f.write(gap + blob + struct.pack("<Q", len(blob)) + b"MORVMET1")
    return path


@pytest.mark.parametrize(
    "payload",
    [
        lambda p: _RunsCode(p),
        lambda p: [1, {"x": _RunsCode(p)}],
        lambda p: np.array([_RunsCode(p)], dtype=object),
    ],
)
def test_trailer_that_would_run_code_is_skipped(tmp_path, payload):
    marker = str(tmp_path / "pwned")
    path = with_trailer(tmp_path, pickle.dumps(payload(marker)))
    with pytest.warns(UserWarning, match="metadata trailer could not be unpickled and was skipped") as rec:
        c = Corpus.load(path)
    assert c.metadata is None
    assert not os.path.exists(marker)
    assert "is forbidden" in str(rec[0].message)
    assert str(rec[0].message).startswith(f'corpus "{path}" metadata trailer')


class _Call:
    """Pickles as the call callable(*args), followed by a BUILD with `state` when given."""

    def __init__(self, *reduce):
        self.reduce = reduce

    def __reduce__(self):
        return self.reduce


_NP_CORE = getattr(np, "_core", None) or np.core
_OBJ = np.dtype(object)
_BYTES = b"A" * 8


def _array_state(dt, data=_BYTES, shape=(1,)):
    return _Call(_NP_CORE.multiarray._reconstruct, (np.ndarray, (0,), b"b"), (1, shape, dt, False, data))


# Each would make NumPy read crafted bytes as object pointers, or bytes outside its buffer.
FORGED_ARRAYS = {
    "ndarray called on bytes": _Call(np.ndarray, ((1,), "O", _BYTES)),
    "ndarray with a record holding objects": _Call(np.ndarray, ((1,), np.dtype([("a", "O")]), _BYTES)),
    "ndarray with a negative offset": _Call(np.ndarray, ((1,), "i8", _BYTES, -64)),
    "ndarray with strides": _Call(np.ndarray, ((4,), "i8", _BYTES, 0, (-4096,))),
    "object array state holding bytes": _array_state(_OBJ),
    "record field holding objects": _array_state(np.dtype([("a", [("b", "O")])])),
    "sub-array of objects": _array_state(np.dtype(("O", (1,)))),
    "dtype.__setstate__ adding an object field": _array_state(
        _Call(np.dtype, ("V8", False, True), (3, "|", None, ("a",), {"a": (_OBJ, 0)}, 8, 1, 63))),
    "dtype state hiding the object flag": _array_state(
        _Call(np.dtype, ("O", False, True), (3, "|", None, None, None, 8, 8, 0))),
    "variable-width strings": _array_state(_Call(np.dtype, ("T", False, True)), b"A" * 16),
    "frombuffer with an object dtype": _Call(_NP_CORE.numeric._frombuffer, (_BYTES, _OBJ, (1,), "C")),
    "scalar of a record holding objects": _Call(_NP_CORE.multiarray.scalar, (np.dtype([("a", "O")]), _BYTES)),
    "data shorter than the shape": _array_state(np.dtype("f8"), shape=(2**40,)),
    "array used before its state": [_Call(_NP_CORE.multiarray._reconstruct, (np.ndarray, (0,), b"b"))],
    "state set on a plain object": _Call(set, ([1],), {"x": 1}),
}


@pytest.mark.parametrize("name", list(FORGED_ARRAYS))
def test_trailer_that_would_forge_objects_is_skipped(tmp_path, name):
    # The forged array used to crash on first use, so the load and that use run in a child.
    path = with_trailer(tmp_path, pickle.dumps(FORGED_ARRAYS[name]))
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import warnings
        from _morvel import Corpus
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            c = Corpus.load({path!r})
        print(repr(c.metadata), c.num_docs)
        print(*[str(x.message) for x in w], sep="\\n")
    """)], capture_output=True, text=True, timeout=120)
    out = r.stdout.splitlines()
    assert out[0] == "None 3", r.stderr
    assert len(out) == 2 and out[1].startswith(f'corpus "{path}" metadata trailer could not be unpickled and was '
                                               "skipped; corpus.metadata is None: UnpicklingError: "), out


def test_trailer_problems(tmp_path):
    # Extra bytes between the last document and the trailer are ignored.
    path = with_trailer(tmp_path, pickle.dumps({"k": 1}), gap=b"junk")
    assert Corpus.load(path).metadata == {"k": 1}
    # Truncating the last byte hides the tag: the rest is a trailer cut short (see below).
    data = open(path, "rb").read()
    open(path, "wb").write(data[:-1])
    with pytest.warns(UserWarning, match="metadata trailer that could not be read; corpus.metadata is None"):
        assert Corpus.load(path).metadata is None
    # A stored length beyond the file.
    size = len(data)
    bad = data[:-16] + struct.pack("<Q", size) + b"MORVMET1"
    open(path, "wb").write(bad)
    with pytest.warns(UserWarning, match="has a metadata trailer that could not be read; corpus.metadata is None: "
                                         "metadata trailer length exceeds file size$"):
        assert Corpus.load(path).metadata is None
    # Garbage bytes.
    path = with_trailer(tmp_path, b"\x80\x05garbage", name="g.crp")
    with pytest.warns(UserWarning, match="could not be unpickled"):
        c = Corpus.load(path)
    assert c.metadata is None and c.num_docs == 3


# Where a cut leaves the file: a byte into the pickle, half of it, all of it, half of the length, all
# but the tag's last byte. The body loads and the lost metadata is reported.
@pytest.mark.parametrize("kept", [lambda n: 1, lambda n: n // 2, lambda n: n, lambda n: n + 4, lambda n: n + 15],
                         ids=["pickle-1", "pickle-half", "pickle-all", "length-half", "tag-7"])
def test_a_trailer_cut_short_loads_the_body_and_warns(tmp_path, kept):
    c = small()
    c.metadata = {"k": list(range(20))}
    path = str(tmp_path / "m.crp")
    c.save(path)
    data = open(path, "rb").read()
    body = file_size(c)
    blob = len(data) - body - 16
    cut = body + kept(blob)
    open(path, "wb").write(data[:cut])
    with pytest.warns(UserWarning) as rec:
        back = Corpus.load(path)
    assert [str(w.message) for w in rec] == [
        f'corpus "{path}" has a metadata trailer that could not be read; corpus.metadata is None: the {cut - body} '
        "bytes after the last document do not end with a metadata trailer (the file was cut short?)"]
    same_body(c, back)
    assert back.metadata is None


def test_a_file_cut_at_its_last_document_loads_silently(tmp_path):
    c = small()
    c.metadata = {"k": 1}
    path = str(tmp_path / "m.crp")
    c.save(path)
    data = open(path, "rb").read()
    open(path, "wb").write(data[:file_size(c)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        back = Corpus.load(path)
    same_body(c, back)
    assert back.metadata is None


def test_unpicklable_metadata_saves_without_trailer(tmp_path):
    c = small()
    c.metadata = lambda: 1
    path = str(tmp_path / "l.crp")
    with pytest.warns(UserWarning, match="^corpus.metadata could not be pickled, so it was not saved with the corpus "
                                         "and will be missing after load: "):
        c.save(path)
    assert os.path.getsize(path) == file_size(c)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert Corpus.load(path).metadata is None


def _raise(exc):
    def f(*args, **kwargs):
        raise exc

    return f


@pytest.mark.parametrize("where", ["pickling", "unpickling", "warning"])
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_are_not_turned_into_warnings(tmp_path, monkeypatch, where, exc):
    # Only Exception subclasses mean "bad metadata"; Ctrl-C and exits reach the caller.
    import morvel._safe_pickle

    path = with_trailer(tmp_path, pickle.dumps({"k": 1}))
    c = small()
    if where == "pickling":
        c.metadata = {"k": 1}
        monkeypatch.setattr(pickle, "dumps", _raise(exc))
        with pytest.raises(exc):
            c.save(str(tmp_path / "new.crp"))
        assert not (tmp_path / "new.crp").exists()
        return
    if where == "unpickling":
        monkeypatch.setattr(morvel._safe_pickle, "loads", _raise(exc))
    else:
        monkeypatch.setattr(warnings, "warn", _raise(exc))
        path = with_trailer(tmp_path, b"\x80\x05garbage", name="g.crp")
    with pytest.raises(exc):
        Corpus.load(path)


def test_warnings_as_errors_do_not_fail_file_operations(tmp_path):
    c = small()
    c.metadata = lambda: 1
    path = str(tmp_path / "w.crp")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c.save(path)
        path2 = with_trailer(tmp_path, b"\x80\x05garbage", name="g.crp")
        assert Corpus.load(path2).metadata is None
    assert Corpus.load(path).num_docs == 3


def test_every_truncation_of_a_file(tmp_path):
    c = Corpus.from_documents([["alpha", "\u00e9t\u00e9"], ["alpha"]], doc_labels=["l", ""])
    path = str(tmp_path / "full.crp")
    c.save(path)
    data = open(path, "rb").read()
    cut = str(tmp_path / "cut.crp")
    for n in range(len(data)):
        open(cut, "wb").write(data[:n])
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            Corpus.load(cut)


def corrupt(data, offset, value):
    return data[:offset] + value + data[offset + len(value):]


def test_hostile_bodies(tmp_path):
    c = Corpus.from_documents([["ab", "cd"], ["cd"]])
    path = str(tmp_path / "c.crp")
    c.save(path)
    data = open(path, "rb").read()
    cases = {
        "zip": (b"PK\x03\x04" + bytes(20),
                'unrecognised corpus format (got "PK\\u{3}\\u{4}", expected "CRP2"). '
                "Build the corpus again from its texts (tokenize_many, then Corpus.from_documents) and save it."),
        "not utf8": (b"\xff\xfeAB" + bytes(8), 'unrecognised corpus format (got "?", expected "CRP2")'),
        "short": (b"CRP", "failed to fill whole buffer"),
        # the last token id (the file's last four bytes) set beyond the vocabulary
        "id": (data[:-4] + struct.pack("<I", 2), "document 1 holds word id 2, but the vocabulary has 2 words"),
        "huge id": (data[:-4] + struct.pack("<I", 2**32 - 1), "holds word id 4294967295"),
        # doc_freqs of word 0 (after magic, V, D, length 2 and "ab")
        "df": (corrupt(data, 16, struct.pack("<I", 7)), "word 0 has a stored document frequency of 7"),
        "count": (corrupt(data, 20, struct.pack("<I", 0)), "word 0 has a stored count of 0, but occurs 1 times"),
        "bad utf8": (corrupt(data, 14, b"\xc3"), "invalid utf-8 sequence"),
        "huge V": (corrupt(data, 4, b"\xff\xff\xff\xff"), "failed to fill whole buffer"),
    }
    for name, (blob, message) in cases.items():
        p = str(tmp_path / f"{name}.crp")
        open(p, "wb").write(blob)
        with pytest.raises(OSError) as info:
            Corpus.load(p)
        assert message in str(info.value), name


def test_long_strings_are_refused_before_writing(tmp_path):
    path = str(tmp_path / "keep.crp")
    small().save(path)
    before = open(path, "rb").read()
    for kwargs in ({"doc_names": ["n" * 65536]}, {"doc_labels": ["l" * 65536]}):
        c = Corpus.from_documents([["a"]], **kwargs)
        with pytest.raises(ValueError, match="at most 65535 bytes"):
            c.save(path)
    c = Corpus.from_documents([["w" * 65536]])
    with pytest.raises(ValueError, match="vocabulary word 0 is 65536 bytes long"):
        c.save(path)
    assert open(path, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["keep.crp"]
    edge = Corpus.from_documents([["\u00e9" * 32767 + "x"]])  # 65535 bytes
    edge.save(path)
    assert Corpus.load(path).vocabulary == edge.vocabulary


def test_file_system_errors(tmp_path):
    with pytest.raises(OSError, match=r"No such file or directory \(os error 2\)"):
        Corpus.load(str(tmp_path / "missing.crp"))
    with pytest.raises(OSError):
        small().save(str(tmp_path / "no" / "dir.crp"))
    with pytest.raises(TypeError, match="argument 'path': "):
        small().save(tmp_path / "x.crp")
    with pytest.raises(TypeError, match="argument 'path': "):
        Corpus.load(tmp_path / "x.crp")


# ---- text files


def test_from_text_file(tmp_path):
    p = tmp_path / "a.txt"
    p.write_text("\n\nHello hello world\n")
    c = Corpus.from_text_file(str(p), min_doc_freq=1, max_doc_fraction=1)
    assert c.doc_names == ["doc_2"]
    assert c.vocabulary == ["hello", "world"]
    assert list(c.word_counts) == [2, 1]
    assert c.kept_indices == [0]
    assert c.metadata is None
    assert c.preprocessing == {"min_doc_freq": 1, "max_doc_fraction": 1.0, "min_cf": 0, "rm_top": 0,
                               "max_features": None, "vocabulary": False}

    t = tmp_path / "a.tsv"
    t.write_text("n1\tL1\tThe alpha\nshort\n n3\tL3\tbeta gamma\n")
    c = Corpus.from_text_file(str(t), format="tsv", stopwords=["the"])
    assert c.doc_names == ["n1", "n3"]
    assert c.doc_labels == ["L1", "L3"]
    assert c.vocabulary == ["alpha", "beta", "gamma"]
    c = Corpus.from_text_file(str(t), format="tsv", label_column=None, id_column=1)
    assert c.doc_names == ["L1", "L3"]
    assert c.doc_labels == ["", ""]


def test_from_text_file_stopword_language(tmp_path, monkeypatch):
    import morvel

    monkeypatch.setattr(morvel, "stopwords", lambda lang: ["the"] if lang == "en" else [], raising=False)
    p = tmp_path / "a.txt"
    p.write_text("The cat\n")
    assert Corpus.from_text_file(str(p), stopwords="en").vocabulary == ["cat"]


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"format": "TSV"}, ValueError, "unknown format \"TSV\" (use 'plain' or 'tsv')"),
        ({"token_regex": "("}, OSError, "missing closing parenthesis"),
        ({"token_regex": "(?:abc){65535}"}, OSError, "Compiled regex exceeds size limit of"),
        ({"id_field": 1}, TypeError, "argument 'id_field': "),
        ({"label_column": -1}, OverflowError, ""),
        ({"max_doc_fraction": "x"}, TypeError, "argument 'max_doc_fraction': "),
        # The fractions corpus building refuses (no word could survive them).
        ({"max_doc_fraction": 0}, ValueError, "max_doc_fraction must be > 0 (got 0): it would prune every word"),
        ({"max_doc_fraction": -0.0}, ValueError, "max_doc_fraction must be > 0 (got -0)"),
        ({"max_doc_fraction": float("nan")}, ValueError, "max_doc_fraction must be > 0 (got NaN)"),
        ({"max_doc_fraction": -1}, ValueError, "max_doc_fraction must be > 0 (got -1)"),
    ],
)
def test_from_text_file_errors(tmp_path, kwargs, exc, message):
    p = tmp_path / "a.txt"
    p.write_text("alpha beta\n")
    with pytest.raises(exc) as info:
        Corpus.from_text_file(str(p), **kwargs)
    assert message in str(info.value)


def test_from_text_file_io_errors(tmp_path):
    # The pattern is checked before the file is opened.
    with pytest.raises(OSError, match="missing closing parenthesis"):
        Corpus.from_text_file(str(tmp_path / "missing.txt"), token_regex="(")
    with pytest.raises(OSError, match=r"No such file or directory \(os error 2\)"):
        Corpus.from_text_file(str(tmp_path / "missing.txt"))
    p = tmp_path / "bad.txt"
    p.write_bytes(b"fine\n\xff\xfe\n")
    with pytest.raises(OSError, match="^stream did not contain valid UTF-8$"):
        Corpus.from_text_file(str(p))
