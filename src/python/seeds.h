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

// A constructor's dict argument `name`: the frame's TypeError unless it is a dict; its entries go
// to `names` and `words`, and a ValueError of parse_seed_dict is kept in `problem`, to be raised
// in its turn among the class's checks once every argument is converted.
void read_seed_dict_arg(const char* name, nb::handle h, std::vector<std::string>& names,
                        std::vector<std::vector<std::string>>& words, std::optional<std::string>& problem);

}  // namespace morvel::python
