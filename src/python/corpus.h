// The Python side of the corpus subsystem: the `Corpus` class, stopword resolution, and the
// conversions every model family uses to turn its `fit` / `transform` arguments into core data.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "corpus/build.h"
#include "corpus/corpus.h"
#include "corpus/hash.h"

namespace morvel::py_corpus {

namespace nb = nanobind;

// The vocabulary-filtering settings that built a corpus (reported, never saved).
struct Preprocessing {
    uint32_t min_doc_freq = 1;
    double max_doc_fraction = 1.0;
    uint32_t min_cf = 0;
    uint64_t rm_top = 0;
    std::optional<uint64_t> max_features;
    bool vocabulary = false;
};

// The value held by each Python `Corpus` object.
struct Corpus {
    std::optional<Preprocessing> preprocessing;
    corpus::Corpus core;
    std::vector<uint64_t> kept_indices;  // input position of each document
    nb::object metadata;                 // null when unset
};

// The caller's `stopwords` argument as a set: None/absent -> empty; a str -> the list that
// `morvel.stopwords(language)` returns; any other iterable of str -> its items. Python errors
// propagate unchanged.
corpus::StopwordSet stopwords_set(nb::handle stopwords);

// warnings.warn(message) (UserWarning); an exception raised by the warning machinery is dropped.
void warn(const std::string& message);

}  // namespace morvel::py_corpus

namespace morvel::python {

namespace nb = nanobind;

// The Python `Corpus` inside `h`, or nullptr when `h` is not one (borrowed, valid while `h` is).
const py_corpus::Corpus* as_corpus(nb::handle h);

// A copy of the core record of a Python `Corpus`, or nullopt when `h` is not one.
std::optional<corpus::Corpus> try_copy_corpus(nb::handle h);

// A sequence (not a str) of sequences (not str) of str. Raises the argument-conversion error
// naming `name`.
std::vector<std::vector<std::string>> to_token_lists(const char* name, nb::handle h);
// The same, or nullopt with the conversion error cleared.
std::optional<std::vector<std::vector<std::string>>> try_token_lists(nb::handle h);

// Token lists read in place, a block at a time (`block_docs` documents, or fewer that hold at
// least `block_tokens` tokens): every token a UTF-8 view into the caller's str object (document d
// of the block is tokens[starts[d] .. starts[d + 1])), `held` keeping the sequences that own those
// objects. The views are valid only during each(block): this thread keeps the interpreter lock and
// runs no Python code until it returns; between blocks, with no view alive, Ctrl-C is checked.
// What to_token_lists accepts, raised in the same order: false, with the conversion error cleared,
// for anything else (Ctrl-C and the errors of `each` propagate).
struct TokenViews {
    std::vector<nb::object> held;
    std::vector<std::string_view> tokens;
    std::vector<size_t> starts;
};
bool try_token_view_blocks(nb::handle h, size_t block_docs, size_t block_tokens,
                           const std::function<void(const TokenViews&)>& each);

// A sequence (not a str) of str, with the argument-conversion error naming `name`.
std::vector<std::string> to_str_seq(const char* name, nb::handle h);

// Corpus building from token lists (see corpus::build_corpus): the corpus and the input
// positions of the documents it kept. ValueError with the builder's messages.
std::pair<corpus::Corpus, std::vector<uint64_t>> build_corpus_from_docs_ext(
    std::vector<std::vector<std::string>> documents, std::optional<std::vector<std::string>> doc_names,
    std::optional<std::vector<std::string>> doc_labels, const corpus::StopwordSet& stopwords, uint32_t min_doc_freq,
    double max_doc_fraction, uint32_t min_cf, uint64_t rm_top, std::optional<uint64_t> max_features,
    std::optional<std::vector<std::string>> vocabulary);

// The training corpus of a model's fit(data): a `Corpus` is copied whole; a list of token lists
// is built with settings that remove no word and no document (empty token lists stay empty
// documents; `min_cf` is passed through for the few models that prune by count); anything else
// raises ValueError(`error`). The builder's ValueErrors propagate.
corpus::Corpus corpus_from_fit_arg(nb::handle data,
                                   std::string_view error = "fit() expects a Corpus or a list of token lists",
                                   uint32_t min_cf = 0);

// The training corpus of a fit that pairs every input document with a value of its own (a
// timestamp, ...): a `Corpus` is copied whole; token lists are built like corpus_from_fit_arg's and
// the lists left without tokens are then dropped. `kept` holds the input position of each document,
// `inputs` the number of input documents.
struct FitCorpus {
    corpus::Corpus corpus;
    std::vector<uint64_t> kept;
    size_t inputs = 0;
};
FitCorpus fit_corpus_dropping_empty(nb::handle data,
                                    std::string_view error = "fit() expects a Corpus or a list of token lists");

// Held-out documents (a `Corpus` or a list of token lists) as ids of a fitted vocabulary: each
// token is looked up as it is, then lowercased (unless `match` is exact); unknown tokens are
// skipped; documents are never dropped. ValueError(`error`) for anything else.
std::vector<std::vector<uint32_t>> docs_to_ids(
    const std::vector<std::string>& vocabulary, nb::handle docs, corpus::TokenMatch match = corpus::TokenMatch::folded,
    std::string_view error = "transform() expects a Corpus or a list of token lists");

// A new Python `Corpus` object.
nb::object make_corpus(corpus::Corpus core, std::vector<uint64_t> kept_indices,
                       std::optional<py_corpus::Preprocessing> preprocessing, nb::object metadata = {});

}  // namespace morvel::python
