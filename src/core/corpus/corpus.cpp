#include "corpus/corpus.h"

#include "base/save.h"

namespace morvel::corpus {

void require_valid(const Corpus& c) {
    try {
        validate(c);
    } catch (const ValueError& e) {
        save::invalid(e.what());
    }
}

void require_valid(const std::optional<Corpus>& c) {
    if (c) require_valid(*c);
}

}  // namespace morvel::corpus
