"""Saved models with one setting replaced in the file, for the tests that a load refuses settings
the constructor would refuse."""
import struct

import pytest

import saved_fields as sf


def packed(value):
    """A setting as the record stores it: an int as u64, a float as f64, a str as its UTF-8 bytes
    after their u64 length."""
    if isinstance(value, str):
        return struct.pack("<Q", len(value.encode())) + value.encode()
    return struct.pack("<Q", value) if isinstance(value, int) else struct.pack("<d", value)


def save_with_setting(path, model, good, bad, occurrences=1):
    """Saves `model`, built with the distinctive value `good` for one setting, to `path`, then writes
    `bad` in place of that value (which must occur exactly `occurrences` times in the file: a record
    may keep a setting both with the settings and with the fitted model)."""
    model.save(str(path))
    data = path.read_bytes()
    assert data.count(packed(good)) == occurrences
    path.write_bytes(data.replace(packed(good), packed(bad)))


def refused_like_the_constructor(cls, path, layout, changes, kwargs):
    """Replaces fields of the file at `path` (split by the saved_fields `layout`; `changes` as in
    saved_fields.variant) and expects load to refuse it with the message of cls(**kwargs)."""
    header, fields = sf.split(path.read_bytes(), layout)
    path.write_bytes(sf.variant(header, fields, **changes))
    with pytest.raises(ValueError) as refused:
        cls(**kwargs)
    with pytest.raises(ValueError) as e:
        cls.load(str(path))
    assert str(e.value) == f"not a valid morvel model file: {refused.value}"
