"""Saved models with one setting replaced in the file, for the tests that a load refuses settings
the constructor would refuse."""
import struct


def packed(value):
    """A setting as the record stores it: an int as u64, a float as f64."""
    return struct.pack("<Q", value) if isinstance(value, int) else struct.pack("<d", value)


def save_with_setting(path, model, good, bad, occurrences=1):
    """Saves `model`, built with the distinctive value `good` for one setting, to `path`, then writes
    `bad` in place of that value (which must occur exactly `occurrences` times in the file: a record
    may keep a setting both with the settings and with the fitted model)."""
    model.save(str(path))
    data = path.read_bytes()
    assert data.count(packed(good)) == occurrences
    path.write_bytes(data.replace(packed(good), packed(bad)))
