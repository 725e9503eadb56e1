/*
 * Helpers for the factorisation classes: `weighting` text is matched after ASCII lower-casing, and
 * a fit corpus is built from the host argument and then refused when it holds no documents.
 */
#include "python/factor_surface.h"

#include <fmt/format.h>

#include "base/format.h"
#include "python/corpus.h"

namespace morvel::python {

namespace guided_nmf {

bool parse_gnmf_weighting(const std::string& text) {
    const std::string w = ascii_lower(text);
    if (w == "count") return false;
    if (w == "tfidf" || w == "tf-idf") return true;
    // The message quotes the lowered text, so "TFIDFX" is reported as 'tfidfx'.
    throw ValueError(fmt::format("weighting must be 'count' or 'tfidf' (got {})", quote(w)));
}

}  // namespace guided_nmf

std::string ascii_lower(std::string text) {
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

corpus::Corpus factor_fit_corpus(nb::handle data) {
    corpus::Corpus c = corpus_from_fit_arg(data);
    if (c.documents.empty()) throw ValueError("corpus contains no documents");
    return c;
}

}  // namespace morvel::python
