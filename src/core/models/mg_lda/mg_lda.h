// Multi-grain LDA without Python: documents of sentences, global topics mixed per document and
// local topics mixed per window of T consecutive sentences; every token draws its window, grain and
// topic jointly. The sampler, its trace, the estimates and the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "corpus/corpus.h"

namespace morvel::mg_lda {

using Sentence = std::vector<uint32_t>;
using Document = std::vector<Sentence>;
using Docs = std::vector<Document>;
using Rows = std::vector<std::vector<double>>;
using History = std::vector<std::pair<uint64_t, double>>;

struct MgLdaSettings {
    uint64_t num_global_topics = 0;  // K_gl
    uint64_t num_local_topics = 0;   // K_loc
    uint64_t window = 3;             // T
    double alpha_global = 0.1;
    double alpha_local = 0.1;
    double alpha_mix_global = 0.1;
    double alpha_mix_local = 0.1;
    double beta_global = 0.01;
    double beta_local = 0.01;
    double gamma = 0.1;
    uint64_t seed = 13;
};

// The constructor's checks in order, as the first failure's message, or nothing.
std::optional<std::string> settings_problem(const MgLdaSettings& s);

// Sizes the sampler's 32-bit counts and 64-bit window numbers must hold, checked before anything
// is allocated: ValueError when the corpus has more than 2^32 - 1 tokens or a document's window
// count S + T - 1 does not fit in 64 bits.
void check_sizes(const Docs& docs, uint64_t window);

struct MgLdaModel {
    Rows global_topic_word;  // K_gl x V
    Rows local_topic_word;   // K_loc x V
    Rows topic_word;         // the global rows, then the local rows
    Rows doc_topic;          // D x (K_gl + K_loc): empirical topic shares
    Rows global_doc_topic;   // D x K_gl: smoothed
    History fit_history;     // (sweeps done, log-likelihood total)
    double global_fraction = 0.0;
    bool converged = false;
};

// The collapsed Gibbs sampler: the random start, `iters` sweeps of joint (window offset, grain,
// topic) draws, a trace point every max(iters / 25, 1) sweeps and after the last, a bare report to
// a listener after each sweep (stop when it answers false; without one the interrupt check runs),
// then the estimates. Preconditions: check_sizes passed, settings constructor-valid, word ids below
// V. std::bad_alloc when a table cannot exist.
MgLdaModel fit(const Docs& docs, uint64_t V, const MgLdaSettings& s, uint64_t iters, const ProgressFn& progress,
               rng::ChaCha8& g);

class Sampler;
// The training tokens' log-likelihood total under the sampler's current counts (0 without tokens).
double held_in_loglik(const Sampler& sampler);

// "global_0", ..., then "local_0", ...
std::vector<std::string> default_topic_names(uint64_t num_global, uint64_t num_local);

// The object, also the saved record (24 fields in file order). Results are optional in the file;
// an absent one that a call needs is a ValueError at that call.
struct MgLdaFit {
    bool fitted = false;
    std::vector<std::string> topic_names;
    std::vector<std::string> doc_names;
    std::vector<std::string> vocabulary;
    std::optional<corpus::Corpus> corpus;
    std::optional<Rows> global_topic_word;
    std::optional<Rows> local_topic_word;
    std::optional<Rows> topic_word;
    std::optional<Rows> doc_topic;
    std::optional<Rows> global_doc_topic;
    std::optional<double> global_fraction;
    std::optional<History> fit_history;
    std::optional<bool> converged;
};

struct MgLdaState {
    MgLdaSettings settings;
    MgLdaFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_global_topics);
        f(settings.num_local_topics);
        f(settings.window);
        f(settings.alpha_global);
        f(settings.alpha_local);
        f(settings.alpha_mix_global);
        f(settings.alpha_mix_local);
        f(settings.beta_global);
        f(settings.beta_local);
        f(settings.gamma);
        f(settings.seed);
        f(fit.fitted);
        f(fit.topic_names);
        f(fit.doc_names);
        f(fit.vocabulary);
        f(fit.corpus);
        f(fit.global_topic_word);
        f(fit.local_topic_word);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(fit.global_doc_topic);
        f(fit.global_fraction);
        f(fit.fit_history);
        f(fit.converged);
    }

    // Constructor-valid settings; the vocabulary as long as the corpus's; every present matrix in
    // its shape (V the vocabulary's length, D the number of document names); names empty or K.
    void validate() const;
    // An unfitted record keeps no results.
    void loaded();
    // K_gl + K_loc; 0 when the sum does not fit in 64 bits (no file or fit can hold such a model).
    uint64_t topic_count() const;
    // A result the call needs: ValueError "{what} is absent from this model file" when it is not there.
    const Rows& matrix(const std::optional<Rows>& m, const char* what) const;
    // Store a finished fit with its default names.
    void store(MgLdaModel model, corpus::Corpus corpus, uint64_t num_docs);
};

}  // namespace morvel::mg_lda
