// KeyNMF without Python: each document's own words scored against its embedding (cosine or dot),
// the best positive ones kept as keywords, and the sparse document-by-word keyword matrix
// factorised by the shared multiplicative-update engine from its NNDSVD start. The object state
// is also the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corpus/corpus.h"
#include "models/nmf/matrix.h"
#include "models/nmf/solver.h"

namespace morvel::keynmf {

using Rows = nmf::Rows;
// (word position, score); a document's keywords, best first.
using Keyword = std::pair<uint32_t, double>;
using KeywordRow = std::vector<Keyword>;

struct KeyNmfModel {
    nmf::NmfModel nmf;
    std::vector<KeywordRow> keywords;  // per document: score descending, equal scores by position
};

// Best first in the IEEE total order (a NaN with its sign clear above every number, -0 below +0),
// stably, so equal scores keep their incoming order.
void sort_by_score(KeywordRow& row);

// One document's keywords from its scored candidates (ascending positions): the first top_n by
// score, then only those scoring above 0. A NaN keeps its place in the cut and then drops out.
void select_keywords(KeywordRow& scored, uint64_t top_n);

// Scores and selects every document's keywords, serially in document order. `candidates` holds
// each document's distinct positions in ascending order; `docs` is D x E and `words` V x E, row-major.
// Cosine scores are 0 where either norm is 0; `dot` scores are the plain dot products. `stop` is
// asked between documents (its Ctrl-C check); when it answers false the rows come back incomplete.
std::vector<KeywordRow> score_keywords(const std::vector<std::vector<uint32_t>>& candidates,
                                       std::span<const double> docs, std::span<const double> words, uint64_t E,
                                       uint64_t top_n, bool dot, const ProgressFn& stop = {});

// D x V CSR matrix of the keyword rows, each row in ascending column order.
nmf::SpMat keyword_matrix(const std::vector<KeywordRow>& rows, uint64_t V);

// The whole fit on validated input (1 <= num_topics <= min(D, V), V >= 2, E >= 1, finite
// embeddings): keywords, the keyword matrix and its Frobenius factorisation from NNDSVD, which
// draws nothing from `seed`. The products run on the caller's pool; the result does not depend on it.
// `stop` is asked between documents while scoring and after every update; a stop sets
// `nmf.stopped` and the model is to be discarded.
KeyNmfModel fit_keynmf(const std::vector<std::vector<uint32_t>>& candidates, std::span<const double> docs,
                       std::span<const double> words, uint64_t D, uint64_t V, uint64_t E, uint64_t num_topics,
                       uint64_t top_n, uint64_t iters, double convergence_tol, uint64_t seed, bool dot,
                       const ProgressFn& stop = {});

struct KeyNmfSettings {
    uint64_t num_topics = 1;
    uint64_t top_n = 25;
    std::string metric = "cosine";  // "dot" scores by dot product; anything else by cosine
    uint64_t seed = 13;

    bool dot() const { return metric == "dot"; }
};

// The constructor's checks after num_topics (top_n, then metric), with its messages; a load
// refuses a file with the same words.
std::optional<std::string> settings_problem(const KeyNmfSettings& s);

struct KeyNmfFit {
    uint64_t iters = 200;          // the cap of the last fit
    double convergence_tol = 0.0;  // the tolerance of the last fit: the default of the next
    bool fitted = false;
    // Vocabulary (as passed, duplicates kept) and document names of the last fit, and the corpus
    // kept for coherence: each document's in-vocabulary positions, every occurrence.
    corpus::Corpus corpus;
    std::optional<Rows> topic_word, doc_topic, h, w;
    std::optional<double> reconstruction_error;
    std::optional<std::vector<double>> error_history;
    std::optional<bool> converged;
    std::optional<uint64_t> iters_run;
    std::optional<std::vector<KeywordRow>> keywords;

    // A model is present: every result getter works.
    bool has_model() const { return topic_word.has_value(); }
    // Stores a finished fit: its model, cap, tolerance and kept corpus.
    void store(KeyNmfModel&& m, uint64_t iters_used, double tol_used, corpus::Corpus kept);
};

// The kept corpus of a fit: every in-vocabulary position of each document in text order, with
// document frequencies and word counts over them, and no labels.
corpus::Corpus kept_corpus(std::vector<std::string> vocabulary, std::vector<std::vector<uint32_t>> documents,
                           std::vector<std::string> doc_names);

struct KeyNmfState {
    KeyNmfSettings settings;
    KeyNmfFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.top_n);
        f(settings.metric);
        f(fit.iters);
        f(fit.convergence_tol);
        f(settings.seed);
        f(fit.fitted);
        f(fit.corpus.vocabulary);
        f(fit.corpus.doc_names);
        f(fit.corpus.doc_freqs);
        f(fit.corpus.word_counts);
        f(fit.corpus.documents);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(fit.h);
        f(fit.w);
        f(fit.reconstruction_error);
        f(fit.error_history);
        f(fit.converged);
        f(fit.iters_run);
        f(fit.keywords);
    }

    // Load checks, before any object exists: the constructor's rules on the settings; for a fitted
    // record the kept corpus against its names and vocabulary; for a restored model every matrix
    // and keyword row against K, V and D.
    void validate() const;
    // A fitted record keeps its corpus, and its model when topic_word is stored (absent parts take
    // their defaults); an unfitted one keeps only its vocabulary and names.
    void loaded();
};

}  // namespace morvel::keynmf
