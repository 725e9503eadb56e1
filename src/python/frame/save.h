// Save and load of model classes: the core container (base/save.h), run with the interpreter lock
// released, with file-system failures raised as OSError ("... (os error N)"). Call these from a
// bound method, with the lock held, on a state that is a plain C++ value. A model class saves
// through ModelClass::write_model and ends its load with ModelClass::finish_load (frame/surface.h),
// which add and restore the settings extension below:
//
//     // save(path)
//     Class::write_model(to_str("path", path), morvel::save::tag::LDA, state);
//     // load(path): decode, then LdaState::validate(), before any object exists
//     std::vector<uint8_t> tail;
//     auto state = python::save::load_state<LdaState>(to_str("path", path), morvel::save::tag::LDA, &tail);
//     return Class::finish_load(Class::as_loaded(std::move(state)), tail);
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "base/save.h"

namespace morvel::python::save {

namespace nb = nanobind;

// The class name saved under `tag`, or "unknown".
std::string_view model_tag_name(uint8_t tag);

// Reads `path`, checks the header against `expected_tag`, decodes the record and runs
// State::validate(): what every class's load calls (OSError, or ValueError with the container's
// messages). `tail`, when given, receives the bytes after the record (the settings extension).
template <class State>
State load_state(const std::string& path, uint8_t expected_tag, std::vector<uint8_t>* tail = nullptr) {
    nb::gil_scoped_release unlocked;
    return morvel::save::load_state<State>(path, expected_tag, tail);
}

// Writes a whole encoded file to `path` atomically (OSError on failure).
void write_file(const std::string& path, std::span<const uint8_t> image);

// ---- the settings extension
//
// A record keeps the settings its family stored when its format was set; the others would come
// back with their defaults. `save` appends, after the record, the reported settings the record
// lacks (each class names them: ModelClass::settings_beyond_record) whose value differs from what a
// load of the record alone gives, and `load` restores them; a setting the record holds is never
// taken from here. Readers of every version ignore bytes after the record, so files stay readable
// both ways, and a model whose record carries all it needs saves exactly as before.
//
// Bytes: the magic "MVSETTS\x01", a u64 entry count, then per entry its name (a record string)
// and its value, tagged: 0 None, 1 False, 2 True, 3 int as i64, 4 int as u64 (above the i64 range),
// 5 float as f64, 6 str (a record string), 7 list and 8 tuple (a u64 count, then the values), 9 dict
// with str keys (a u64 count, then per entry its key as a record string and its value).
inline constexpr uint8_t kSettingsMagic[8] = {'M', 'V', 'S', 'E', 'T', 'T', 'S', 1};

using SettingEntries = std::vector<std::pair<std::string, nb::object>>;

// The extension holding the entries of `live` whose value differs, by type and value, from the
// same entry of `plain` (the settings a load of the record alone gives); no bytes when none does.
// ValueError "serialization failed: {}" for a value of another type.
std::vector<uint8_t> settings_extension(const nb::dict& plain, const nb::dict& live);

// Whether two setting values are the same value of the same kind, as the extension would write them.
bool same_setting_value(std::string_view name, nb::handle a, nb::handle b);

// The entries of the extension that `tail` (the bytes after a record) holds; none when `tail`
// does not start with the whole magic (bytes that are not the extension). A damaged extension
// (cut, even inside its magic; an unknown value tag, a name set twice, bytes after it) is
// ValueError "not a valid morvel model file: {}".
SettingEntries read_settings_extension(std::span<const uint8_t> tail);

}  // namespace morvel::python::save
