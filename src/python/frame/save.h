// Save and load of model classes: the core container (base/save.h), run with the interpreter lock
// released, with file-system failures raised as OSError ("... (os error N)"). Call these from a
// bound method, with the lock held, on a state that is a plain C++ value.
//
//     // save(path)
//     python::save::write_state(to_str("path", path), morvel::save::tag::LDA, state);
//     // load(path): decode, then LdaState::validate(), before any object exists
//     auto state = python::save::load_state<LdaState>(to_str("path", path), morvel::save::tag::LDA);
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nanobind/nanobind.h>

#include "base/save.h"

namespace morvel::python::save {

namespace nb = nanobind;

// The class name saved under `tag`, or "unknown".
std::string_view model_tag_name(uint8_t tag);

// Encodes `state` behind the header for `tag` and replaces `path` atomically.
// ValueError "serialization failed: {}" or OSError; an existing file survives a failed save.
template <class State>
void write_state(const std::string& path, uint8_t tag, const State& state) {
    nb::gil_scoped_release unlocked;
    morvel::save::write_state(path, tag, state);
}

// Reads `path`, checks the header against `expected_tag` and decodes the record.
// OSError, or ValueError with the container's messages.
template <class State>
State read_state(const std::string& path, uint8_t expected_tag) {
    nb::gil_scoped_release unlocked;
    return morvel::save::read_state<State>(path, expected_tag);
}

// read_state, then State::validate(): what every class's load calls.
template <class State>
State load_state(const std::string& path, uint8_t expected_tag) {
    nb::gil_scoped_release unlocked;
    return morvel::save::load_state<State>(path, expected_tag);
}

}  // namespace morvel::python::save
