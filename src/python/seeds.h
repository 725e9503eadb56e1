// Seed dictionaries of the seeded, keyword, guided and anchored model classes: {topic name: list
// of words or patterns}, read in insertion order, and the matching of their patterns against a
// fitted vocabulary (corpus/seeds.h).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "corpus/seeds.h"

namespace morvel::python {

namespace nb = nanobind;

using corpus::SeedMatch;
using corpus::seed_word_ids;

struct SeedDict {
    std::vector<std::string> names;               // the keys, in insertion order
    std::vector<std::vector<std::string>> words;  // the values, aligned with names
};

// A dict (the caller has required one) of str keys to non-str sequences of str. ValueError
// "seed/keyword dict keys must be strings (topic names)", "seed/keyword dict values must be lists
// of strings" (the first bad entry decides, its key first) or "provide at least one
// seeded/keyword topic".
SeedDict parse_seed_dict(nb::handle seed_dict);

// A constructor's `seed_words` argument: a dict, else the host's TypeError for the argument; its
// entries parsed by parse_seed_dict into `out`, a ValueError there returned as the problem for the
// class's checks to raise in their documented order.
std::optional<std::string> read_seed_words_arg(nb::handle h, SeedDict& out);

}  // namespace morvel::python
