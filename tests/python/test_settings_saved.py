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
from test_conformance import MODELS, read

MAGIC = b"MVSETTS\x01"

# Settings with no other value the suite's data allows generically: whole variants over the row's
# settings (a second setting that must change with the first goes in the same variant).
EXPLICIT = {
    "HLDA": [dict(depth=2, alpha=[0.2, 0.3])],
    "RTM": [dict(inference="gibbs", link="exponential")],
    "FactorialLDA": [dict(factor_sizes=[2, 3])],
    "Scholar": [dict(covariate_names=["z"], content_names=["t"])],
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


@pytest.mark.parametrize("row", MODELS, ids=repr)
def test_settings_the_record_keeps_add_nothing(row, tmp_path):
    # The suite's rows change only settings their records keep: their files are the record alone.
    models = [row.fit(row.build(), False)] + ([row.build()] if row.saves_unfitted else [])
    for i, m in enumerate(models):
        m.save(str(tmp_path / f"{i}.morvel"))
        assert MAGIC not in (tmp_path / f"{i}.morvel").read_bytes()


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
    # Bytes after the record that are not the extension are ignored, as before.
    for tail in (b"junk", MAGIC[:5], b"\x00" * 40):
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
        (MAGIC + u64(2) + string("mh_steps") + value(4), "io error: unexpected end of file"),
        (MAGIC + u64(1 << 60) + string("mh_steps") + value(4), "io error: unexpected end of file"),
        (MAGIC + u64(1) + u64(99) + b"mh", "io error: a string of 99 bytes runs past the end of the data (2 bytes left)"),
        (extension({"mh_steps": 4}) + b"x", "1 bytes follow the saved settings"),
        (MAGIC + u64(1) + string("mh_steps") + b"\x09", "saved settings hold a value of unknown kind 9"),
        (MAGIC + u64(2) + (string("mh_steps") + value(4)) * 2, "saved settings set mh_steps twice"),
        (extension({"init": [[[[["x"]]]]]}), "saved settings nest deeper than 4 levels"),
        (extension({"bogus": 1}), "the saved settings name no setting of LDA: bogus"),
    ],
    ids=["cut", "magic only", "count past end", "huge count", "name past end", "junk after", "unknown kind",
         "set twice", "too deep", "unknown name"],
)
def test_damaged_extension_refused(lda_files, tmp_path, tail, problem):
    _, _, record = lda_files
    (tmp_path / "bad.morvel").write_bytes(record + tail)
    with pytest.raises(ValueError, match="^" + re.escape(f"not a valid morvel model file: {problem}") + "$"):
        _morvel.LDA.load(str(tmp_path / "bad.morvel"))


@pytest.mark.parametrize(
    "settings",
    [dict(mh_steps=-3), dict(mh_steps="4"), dict(mh_steps=4.0), dict(sampler="nope"), dict(beta=0.5, init=None)],
)
def test_refused_saved_value_gives_constructor_message(lda_files, tmp_path, settings):
    _, _, record = lda_files
    with pytest.raises((ValueError, TypeError, OverflowError)) as refused:
        _morvel.LDA(2, **settings)
    (tmp_path / "bad.morvel").write_bytes(record + extension(settings))
    with pytest.raises(ValueError) as loaded:
        _morvel.LDA.load(str(tmp_path / "bad.morvel"))
    assert str(loaded.value) == f"not a valid morvel model file: {refused.value}"


def test_saved_values_of_every_kind_restored(lda_files, tmp_path):
    m, _, record = lda_files
    # The seed is in the record too: the saved value wins, over the whole u64 range.
    (tmp_path / "m.morvel").write_bytes(record + extension({"seed": 2**64 - 1, "alpha_sum": None, "beta": 0.25,
                                                            "init": "spectral", "use_symmetric_alpha": True}))
    back = _morvel.LDA.load(str(tmp_path / "m.morvel"))
    assert back.settings == dict(m.settings, seed=2**64 - 1, alpha_sum=None, beta=0.25, init="spectral",
                                 use_symmetric_alpha=True, mh_steps=2)
