"""Every setting survives save and load. A record keeps the settings its family stored when its
format was set; save appends the others that differ from what the record alone gives back, after
the record, where readers of every version stop reading."""

import pathlib
import re
import struct
import warnings

import numpy as np
import pytest

import _morvel
from records import string, u64
from synth import TINY_DOCS
from test_conformance import MODELS, read

MAGIC = b"MVSETTS\x01"

# Settings with no other value the suite's data allows generically: whole variants over the row's
# settings (a second setting that must change with the first goes in the same variant).
EXPLICIT = {
    "HLDA": [dict(depth=2, alpha=[0.2, 0.3])],
    "RTM": [dict(inference="gibbs", link="exponential")],
    "FactorialLDA": [dict(factor_sizes=[2, 3])],
    "Scholar": [dict(covariate_names=["z"], content_names=["t"], covariates=[[float(i)] for i in range(6)],
                     content=[[float(i % 2)] for i in range(6)])],
    "KeyATM": [dict(keywords={"fruit": ["apple"], "nut": ["fig", "egg"]})],
    "ThreadTM": [dict(coupling="blend", blend_alpha=0.3, blend_beta=0.2)],
    "InfoCTM": [dict(languages=("en", "de"))],
}
# Values for settings whose generic candidates the suite's six documents cannot fit.
ONLY = {
    ("DiscLDA", "k_class"): [2],
    ("DiscLDA", "k_shared"): [2],
    ("SemanticSignalSeparation", "num_topics"): [3],
}
# Settings stored at one value only: deprecated aliases (reported as None), GSDMM's one worker,
# CorEx's one count mode.
SINGLE = {("HDP", "eta"), ("HLDA", "eta"), ("ProdLDA", "em_tol"), ("ETM", "em_tol"), ("FASTopic", "em_tol"),
          ("GSDMM", "num_threads"), ("CorEx", "count")}


def doc_types(cls):
    """Each parameter's type text in the class docstring ("float", "{'a', 'b'}", ...)."""
    return {m[1]: m[2] for m in re.finditer(r"^(\w+) : (.*?)(?:, default .*)?$", cls.__doc__, re.M)}


def candidates(value, type_text):
    """Other values of a setting to try, in order: flipped flags, the other choices, nearby numbers."""
    if isinstance(value, bool):
        return [not value]
    if type_text.startswith("{"):
        return [c for c in re.findall(r"'([^']*)'", type_text) if c != value]
    if isinstance(value, int):
        return [value + 1, value - 1, value + 2]
    if isinstance(value, float):
        return [value / 2, value * 2, value + 0.5, (value + 1) / 2] if value else [0.5, 0.1]
    if value is None and type_text.startswith("float"):
        return [0.5, 0.1, 2.0]
    if value is None and type_text.startswith("int"):
        return [3, 2]
    return []


def build(row, settings):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return row.cls(*row.ctor_args, **row.ctor_kwargs, **settings)


def accepted(row, settings):
    """Whether the constructor takes `settings` and stores them as given."""
    try:
        return build(row, settings).settings == settings
    except (ValueError, TypeError, OverflowError):
        return False


def variants(row):
    """Settings dicts with as many settings as possible at other values: the i-th takes each
    setting's i-th valid candidate (cycling), added one by one while the constructor accepts the
    combination; then the explicit variants."""
    base = row.build().settings
    types = doc_types(row.cls)
    valid = {}
    for name, value in base.items():
        options = ONLY.get((row.name, name)) or candidates(value, types.get(name, ""))
        options = [c for c in options if accepted(row, {**base, name: c})]
        if options:
            valid[name] = options
    out = []
    for i in range(min(3, max(map(len, valid.values()), default=0))):
        combo = dict(base)
        for name, options in valid.items():
            if accepted(row, {**combo, name: options[i % len(options)]}):
                combo[name] = options[i % len(options)]
        out.append(combo)
    out += [{**base, **v} for v in EXPLICIT.get(row.name, [])]
    return base, out


def check_round_trip(row, model, path):
    model.save(str(path))
    back = row.cls.load(str(path))
    assert back.settings == model.settings
    assert [type(v) for v in back.settings.values()] == [type(v) for v in model.settings.values()]
    again = path.with_suffix(".again")
    back.save(str(again))
    assert again.read_bytes() == path.read_bytes()
    return back


def same_result(a, b, getter):
    """The same value, or the same error (a getter's arguments may not suit the changed settings)."""
    try:
        want = read(b, getter)
    except ValueError as e:
        with pytest.raises(ValueError, match="^" + re.escape(str(e)) + "$"):
            read(a, getter)
        return True
    return np.array_equal(read(a, getter), want)


@pytest.mark.parametrize("row", MODELS, ids=repr)
def test_every_setting_survives_save_and_load(row, tmp_path):
    base, combos = variants(row)
    changed = {name for combo in combos for name in combo if combo[name] != base[name]}
    assert changed | {n for c, n in SINGLE if c == row.name} == set(base)
    for i, settings in enumerate(combos):
        model = build(row, settings)
        assert model.settings == settings
        if row.saves_unfitted:
            check_round_trip(row, model, tmp_path / f"unfitted{i}.morvel")
        fitted = row.fit(model, False)
        back = check_round_trip(row, fitted, tmp_path / f"fitted{i}.morvel")
        for getter in row.getters:
            assert same_result(back, fitted, getter)
        # The loaded object refits with the settings it was saved with.
        assert row.fit(back, False).settings == settings


# Settings of the suite's rows that their records lack (a KeyATM always has keywords).
ROW_EXTENSION = {"KeyATM": ("keywords",)}


@pytest.mark.parametrize("row", MODELS, ids=repr)
def test_settings_the_record_keeps_add_nothing(row, tmp_path):
    # The suite's rows change only settings their records keep: their files are the record alone,
    # or the record and the extension of exactly the settings it lacks.
    models = [row.fit(row.build(), False)] + ([row.build()] if row.saves_unfitted else [])
    for i, m in enumerate(models):
        m.save(str(tmp_path / f"{i}.morvel"))
        data = (tmp_path / f"{i}.morvel").read_bytes()
        want = {name: m.settings[name] for name in ROW_EXTENSION.get(row.name, ())}
        assert data.count(MAGIC) == (1 if want else 0)
        assert data.endswith(extension(want) if want else b"")


# ---- the extension's bytes

def value(v):
    if v is None:
        return b"\x00"
    if isinstance(v, bool):
        return bytes([2 if v else 1])
    if isinstance(v, int):
        return b"\x03" + struct.pack("<q", v) if v < 1 << 63 else b"\x04" + u64(v)
    if isinstance(v, float):
        return b"\x05" + struct.pack("<d", v)
    if isinstance(v, str):
        return b"\x06" + string(v)
    if isinstance(v, dict):
        return b"\x09" + u64(len(v)) + b"".join(string(k) + value(x) for k, x in v.items())
    return (b"\x07" if isinstance(v, list) else b"\x08") + u64(len(v)) + b"".join(value(x) for x in v)


def extension(entries):
    return MAGIC + u64(len(entries)) + b"".join(string(k) + value(v) for k, v in entries.items())


@pytest.fixture
def lda_files(tmp_path):
    """An LDA saved with mh_steps=4 (which its record does not keep): the whole file and the record
    alone, as a save that predates the extension wrote it."""
    m = _morvel.LDA(2, seed=5, mh_steps=4).fit([["a", "b", "a"], ["b", "c"], ["c", "a", "d"]], iters=5,
                                                        progress=False)
    m.save(str(tmp_path / "m.morvel"))
    data = (tmp_path / "m.morvel").read_bytes()
    record = data[: data.rindex(MAGIC)]
    assert data == record + extension({"mh_steps": 4})
    return m, data, record


def test_record_alone_loads_and_saves_as_before(lda_files, tmp_path):
    m, _, record = lda_files
    (tmp_path / "old.morvel").write_bytes(record)
    old = _morvel.LDA.load(str(tmp_path / "old.morvel"))
    assert old.settings == {**m.settings, "mh_steps": 2}
    # Settings the record carries whole: the file is the record alone, byte for byte.
    old.save(str(tmp_path / "again.morvel"))
    assert (tmp_path / "again.morvel").read_bytes() == record
    # Bytes after the record that are not the extension are ignored, as before: a marker that
    # differs anywhere in its eight bytes cannot be told from them.
    for tail in (b"junk", b"\x00" * 40, MAGIC[:7] + b"\x02", MAGIC[:5] + b"junk"):
        (tmp_path / "tail.morvel").write_bytes(record + tail)
        assert _morvel.LDA.load(str(tmp_path / "tail.morvel")).settings == old.settings


@pytest.mark.parametrize("name", ["lda_sparse", "lda_warp", "lda_cvb0"])
def test_stored_files_save_unchanged(name, tmp_path):
    stored = pathlib.Path(__file__).parent / "data" / f"{name}.morvel"
    _morvel.LDA.load(str(stored)).save(str(tmp_path / "back.morvel"))
    assert (tmp_path / "back.morvel").read_bytes() == stored.read_bytes()


@pytest.mark.parametrize(
    "tail, problem",
    [
        (extension({"mh_steps": 4})[:-1], "io error: unexpected end of file"),
        (MAGIC, "io error: unexpected end of file"),
        (MAGIC[:1], "io error: unexpected end of file"),
        (MAGIC[:5], "io error: unexpected end of file"),
        (MAGIC[:7], "io error: unexpected end of file"),
        (MAGIC + u64(2) + string("mh_steps") + value(4), "io error: unexpected end of file"),
        (MAGIC + u64(1 << 60) + string("mh_steps") + value(4), "io error: unexpected end of file"),
        (MAGIC + u64(1) + u64(99) + b"mh", "io error: a string of 99 bytes runs past the end of the data (2 bytes left)"),
        (extension({"mh_steps": 4}) + b"x", "1 bytes follow the saved settings"),
        (MAGIC + u64(1) + string("mh_steps") + b"\x0a", "saved settings hold a value of unknown kind 10"),
        (MAGIC + u64(2) + (string("mh_steps") + value(4)) * 2, "saved settings set mh_steps twice"),
        (extension({"init": [[[[["x"]]]]]}), "saved settings nest deeper than 4 levels"),
        (extension({"init": [[[[{"a": 1}]]]]}), "saved settings nest deeper than 4 levels"),
        (MAGIC + u64(1) + string("mh_steps") + b"\x09" + u64(2) + (string("a") + value(1)) * 2,
         "saved settings hold a dict that sets a twice"),
        (MAGIC + u64(1) + string("mh_steps") + b"\x09" + u64(1 << 60) + string("a"), "io error: unexpected end of file"),
        (extension({"bogus": 1}), "the saved settings name no setting of LDA: bogus"),
    ],
    ids=["cut", "magic only", "cut in magic 1", "cut in magic 5", "cut in magic 7", "count past end", "huge count", "name past end", "junk after", "unknown kind",
         "set twice", "too deep", "dict too deep", "dict sets twice", "dict count past end", "unknown name"],
)
def test_damaged_extension_refused(lda_files, tmp_path, tail, problem):
    _, _, record = lda_files
    (tmp_path / "bad.morvel").write_bytes(record + tail)
    with pytest.raises(ValueError, match="^" + re.escape(f"not a valid morvel model file: {problem}") + "$"):
        _morvel.LDA.load(str(tmp_path / "bad.morvel"))


@pytest.mark.parametrize(
    "settings",
    [dict(mh_steps=-3), dict(mh_steps="4"), dict(mh_steps=4.0), dict(mh_steps=None)],
)
def test_refused_saved_value_gives_constructor_message(lda_files, tmp_path, settings):
    _, _, record = lda_files
    with pytest.raises((ValueError, TypeError, OverflowError)) as refused:
        _morvel.LDA(2, **settings)
    (tmp_path / "bad.morvel").write_bytes(record + extension(settings))
    with pytest.raises(ValueError) as loaded:
        _morvel.LDA.load(str(tmp_path / "bad.morvel"))
    assert str(loaded.value) == f"not a valid morvel model file: {refused.value}"


@pytest.mark.parametrize(
    "entries",
    [{"seed": 2**64 - 1}, {"alpha_sum": 3.0}, {"beta": 0.25}, {"init": "spectral"}, {"use_symmetric_alpha": True},
     {"sampler": "warp"}, {"num_topics": 3}, {"mh_steps": 4, "num_topics": 200000}],
    ids=lambda e: ",".join(e),
)
def test_settings_the_record_holds_refused(lda_files, tmp_path, entries):
    # The record was checked against its own values: a value after it never replaces one.
    _, _, record = lda_files
    (tmp_path / "m.morvel").write_bytes(record + extension(entries))
    held = [name for name in entries if name != "mh_steps"][0]
    with pytest.raises(ValueError, match="^" + re.escape(
            f"not a valid morvel model file: the saved settings name a setting the LDA record holds: {held}") + "$"):
        _morvel.LDA.load(str(tmp_path / "m.morvel"))


def test_entry_with_the_records_own_value_changes_nothing(lda_files, tmp_path):
    # Older saves wrote such entries where a record could not tell two values apart.
    m, _, record = lda_files
    (tmp_path / "m.morvel").write_bytes(record + extension({"seed": m.settings["seed"], "beta": m.settings["beta"]}))
    assert _morvel.LDA.load(str(tmp_path / "m.morvel")).settings == dict(m.settings, mh_steps=2)


def scholar_without_content(tmp_path):
    m = _morvel.Scholar(2, hidden_size=8, seed=5).fit(TINY_DOCS, covariates=[[float(i)] for i in range(6)], iters=3)
    m.save(str(tmp_path / "s.morvel"))
    return m, (tmp_path / "s.morvel").read_bytes()


def keyatm_one_keyword_topic(tmp_path):
    m = _morvel.KeyATM({"fruit": ["apple"]}, num_topics=3, seed=5).fit(TINY_DOCS, iters=5)
    m.save(str(tmp_path / "k.morvel"))
    data = (tmp_path / "k.morvel").read_bytes()
    return m, data[: data.index(MAGIC)]


@pytest.mark.parametrize(
    "fitted, entries, problem",
    [
        (scholar_without_content, {"covariate_names": ["a", "b", "c"], "covariates": [[1.0, 2.0, 3.0]] * 6},
         "the saved settings name a setting the Scholar record holds: covariate_names"),
        (scholar_without_content, {"covariate_names": []},
         "the saved settings name a setting the Scholar record holds: covariate_names"),
        (keyatm_one_keyword_topic, {"keywords": {"fruit": ["apple"], "x": ["fig"], "y": ["egg"]}},
         "the saved keywords name 3 keyword topics but the model was fit with 1"),
        (keyatm_one_keyword_topic, {"keywords": {"fruit": ["apple"], "x": ["fig"]}},
         "the saved keywords name 2 keyword topics but the model was fit with 1"),
    ],
    ids=["scholar names and table", "scholar names emptied", "keyatm too many topics", "keyatm one more topic"],
)
def test_extension_cannot_contradict_the_fitted_record(tmp_path, fitted, entries, problem):
    m, data = fitted(tmp_path)
    record = data[: data.index(MAGIC)] if MAGIC in data else data
    (tmp_path / "bad.morvel").write_bytes(record + extension(entries))
    with pytest.raises(ValueError, match="^" + re.escape(f"not a valid morvel model file: {problem}") + "$"):
        type(m).load(str(tmp_path / "bad.morvel"))


def test_scholar_file_of_the_earlier_form_loads(tmp_path):
    # An earlier save of a fit without content columns wrote content_names=[]: the record's own value.
    m, data = scholar_without_content(tmp_path)
    assert MAGIC not in data
    (tmp_path / "old.morvel").write_bytes(data + extension({"content_names": []}))
    back = _morvel.Scholar.load(str(tmp_path / "old.morvel"))
    assert back.settings["content_names"] == [] and back.settings["covariate_names"] == ["covariate_0"]
    back.save(str(tmp_path / "again.morvel"))
    assert (tmp_path / "again.morvel").read_bytes() == data


# The size setting of a class without num_topics (seed for a class with none: every record holds it).
SIZE_SETTING = {"HLDA": ("depth", 5), "PA": ("num_super", 9), "DiscLDA": ("k_class", 9),
                "MGLDA": ("num_global_topics", 9), "SeededLDA": ("residual", 9), "FactorialLDA": ("factor_sizes", [5, 5]),
                "PartyEmbeddings": ("num_dims", 9), "BERTopic": ("num_clusters", 9), "Top2Vec": ("num_clusters", 9),
                "HDP": ("seed", 9), "LabeledLDA": ("seed", 9), "Wordfish": ("seed", 9), "Wordshoal": ("seed", 9)}


@pytest.mark.parametrize("row", MODELS, ids=repr)
def test_extension_cannot_resize_a_record(row, tmp_path):
    name, size = SIZE_SETTING.get(row.name) or ("num_topics", row.build().settings["num_topics"] + 13)
    path = tmp_path / "m.morvel"
    row.fit(row.build(), False).save(str(path))
    data = path.read_bytes()
    record = data[: data.index(MAGIC)] if MAGIC in data else data
    path.write_bytes(record + extension({name: size}))
    with pytest.raises(ValueError, match="^" + re.escape(
            f"not a valid morvel model file: the saved settings name a setting the {row.name} record holds: {name}")
            + "$"):
        row.cls.load(str(path))


def test_saved_values_of_every_kind_restored(lda_files, tmp_path):
    # Settings the records lack, of each kind: an integer over the whole u64 range (LDA), a float, an
    # int, a flag and a string (BERTopic's layout); dicts and lists travel in every KeyATM and
    # Scholar file (test_every_setting_survives_save_and_load).
    _, _, record = lda_files
    (tmp_path / "m.morvel").write_bytes(record + extension({"mh_steps": 2**64 - 1}))
    assert _morvel.LDA.load(str(tmp_path / "m.morvel")).settings["mh_steps"] == 2**64 - 1
    row = next(r for r in MODELS if r.name == "BERTopic")
    row.fit(row.build(), False).save(str(tmp_path / "b.morvel"))
    layout = {"min_dist": 0.25, "n_epochs": 7, "diagnostics": False, "metric": "euclidean", "spread": 2.0}
    (tmp_path / "b.morvel").write_bytes((tmp_path / "b.morvel").read_bytes() + extension(layout))
    back = row.cls.load(str(tmp_path / "b.morvel"))
    assert back.settings == dict(row.build().settings, **layout)
