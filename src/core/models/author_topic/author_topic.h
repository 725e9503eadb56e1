// The author-topic model without Python: every author mixes topics, every token picks one of its
// document's authors uniformly, then a topic from that author, then a word. A serial collapsed
// Gibbs sampler on the LDA count state draws each token's (author, topic) pair jointly.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "corpus/corpus.h"
#include "models/gibbs/topic_model.h"

namespace morvel::author_topic {

using Rows = std::vector<std::vector<double>>;
using History = std::vector<std::pair<uint64_t, double>>;

struct AuthorTopicSettings {
    uint64_t num_topics = 0;
    std::optional<double> alpha_given;  // the constructor's argument, before resolution (not saved)
    double alpha = 0.0;                 // resolved: 50 / K when not given
    double beta = 0.01;
    uint64_t seed = 13;
};

// Resolves alpha, then the checks in the constructor's order; the first failure's message.
std::optional<std::string> resolve_settings(AuthorTopicSettings& s);
// The checks alone, for a settings record read from a file.
std::optional<std::string> settings_problem(const AuthorTopicSettings& s);

// Authors sorted byte-wise (an index is a position there) and, per document, its distinct author
// indices in ascending order.
struct AuthorIndex {
    std::vector<std::string> authors;
    std::vector<std::vector<uint32_t>> doc_authors;
};

// ValueError "document {} has an empty author set; ..." for the first document with tokens but
// without a label. A document without tokens may have no author: it draws nothing.
AuthorIndex build_author_index(const std::vector<std::vector<std::string>>& labels, const gibbs::Docs& docs);

// The packed-limit refusal of the LDA count state when a word occurs too often for K topics.
std::optional<std::string> count_limit_problem(const gibbs::Docs& docs, uint64_t V, uint64_t K);

struct AuthorTopicModel {
    std::vector<double> alpha;           // K
    Rows topic_word;                     // K x V
    Rows doc_topic;                      // D x K
    Rows author_topic;                   // A x K
    std::vector<uint32_t> author_doc_counts;  // A
    History fit_history;                 // (sweeps done, log-likelihood total)
    uint64_t num_topics = 0;
    uint64_t num_authors = 0;
    double alpha_sum = 0.0;
    double beta = 0.0;
    bool converged = false;
};

// The sampler: random start (author before topic), `iters` joint sweeps, a trace point every
// max(iters / 50, 1) sweeps and after the last, a bare report after every sweep (stop when it
// answers false; without a listener the interrupt check runs), then the estimates.
// Preconditions: one author list per document, word ids below V, count_limit_problem passed.
AuthorTopicModel fit(const gibbs::Docs& docs, uint64_t V, const AuthorIndex& index, uint64_t K, double alpha,
                     double beta, uint64_t seed, uint64_t iters, const ProgressFn& progress);

// The object, also the saved record (17 fields in file order).
struct AuthorTopicFit {
    bool fitted = false;
    std::vector<std::string> authors;
    std::vector<std::string> topic_names;
    std::optional<corpus::Corpus> corpus;
    std::optional<uint64_t> num_authors;
    std::optional<std::vector<double>> alpha;
    std::optional<double> alpha_sum;
    std::optional<Rows> topic_word;
    std::optional<Rows> doc_topic;
    std::optional<Rows> author_topic;
    std::optional<std::vector<uint32_t>> author_doc_counts;
    std::optional<History> fit_history;
    std::optional<bool> converged;
};

struct AuthorTopicState {
    AuthorTopicSettings settings;
    AuthorTopicFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha);
        f(settings.beta);
        f(settings.seed);
        f(fit.fitted);
        f(fit.authors);
        f(fit.topic_names);
        f(fit.corpus);
        f(fit.num_authors);
        f(fit.alpha);
        f(fit.alpha_sum);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(fit.author_topic);
        f(fit.author_doc_counts);
        f(fit.fit_history);
        f(fit.converged);
    }

    // Constructor-valid settings; a fitted record carries author_topic A x K, A document counts and
    // num_authors A for its A authors, K alphas, topic_word K x V, doc_topic absent or D x K (V and
    // D from the corpus when it is there), names empty or K.
    void validate() const;
    // An unfitted record keeps no results.
    void loaded();
    // A result a call needs: ValueError "{what} is absent from this model file" when it is not there.
    const Rows& matrix(const std::optional<Rows>& m, const char* what) const;
    // The training corpus a call needs (ValueError when the file held none).
    const corpus::Corpus& training_corpus() const;
    // Store a finished fit with its default names.
    void store(AuthorTopicModel model, corpus::Corpus corpus, std::vector<std::string> authors);
};

// (author, probability) of one topic, largest first, ties in author order, cut to n.
std::vector<std::pair<std::string, double>> top_authors(const std::vector<std::string>& authors,
                                                        const Rows& author_topic, uint64_t topic, uint64_t n);

}  // namespace morvel::author_topic
