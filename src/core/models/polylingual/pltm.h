// The polylingual topic model without Python: aligned document tuples, one per index across L
// language corpora, share one topic mixture; every topic has a word distribution per language.
// A serial collapsed Gibbs sampler over dense counts, the fixed-point update of an asymmetric
// document prior, the fold-in of new tuples and the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.h"
#include "corpus/corpus.h"

namespace morvel::pltm {

using Rows = std::vector<std::vector<double>>;
using Docs = std::vector<std::vector<uint32_t>>;

struct PltmSettings {
    uint64_t num_topics = 0;
    std::optional<double> alpha;  // unset: 0.01 at fit time
    double beta = 0.01;
    uint64_t iters = 1000;
    bool optimize_alpha = true;
    uint64_t optimize_interval = 10;
    uint64_t optimize_burn_in = 200;
    uint64_t seed = 13;

    double alpha_start() const { return alpha.value_or(0.01); }
};

// The constructor's checks in order; the first failure's message.
std::optional<std::string> settings_problem(const PltmSettings& s);

struct PltmModel {
    std::vector<uint64_t> vocab_sizes;  // L
    std::vector<double> alpha;          // K
    double alpha_sum = 0.0;
    std::vector<double> beta;           // L
    std::vector<Rows> topic_word;       // L x K x V_l
    Rows doc_topic;                     // D x K
    uint64_t num_topics = 0;
};

// One fixed-point step of the histogram form on the D x K tuple-topic counts (row-major): alpha
// and its sum in place, each entry floored at 1e-10; unchanged when no tuple has a token.
void update_alpha(const std::vector<uint64_t>& doc_topic, uint64_t K, std::vector<double>& alpha, double& alpha_sum);

// The sampler: random start, `iters` sweeps over the languages in order, alpha re-estimated after
// sweep it when optimisation is on, it >= burn-in and (it + 1) is a multiple of the interval, a
// bare report after every sweep (stop when it answers false; without a listener the interrupt
// check runs), then the estimates. Preconditions: L >= 1 corpora of equal document counts, K >= 2,
// settings constructor-valid.
PltmModel fit_pltm(const std::vector<corpus::Corpus>& corpora, const PltmSettings& s, uint64_t iters,
                   const ProgressFn& progress);

// Theta of new tuples under fixed phi and alpha: docs[l][d] is the in-vocabulary word ids of tuple
// d in language l (every language as many tuples as the first). One generator from `seed` serves
// the tuples in order; a tuple without tokens gets alpha / alpha_sum. `stop` is asked between
// sweeps; after a stop the rows are meaningless (the caller drops them).
Rows fold_in(const std::vector<Rows>& topic_word, const std::vector<Docs>& docs, const std::vector<double>& alpha,
             double alpha_sum, uint64_t K, uint64_t sweeps, uint64_t seed, const ProgressFn& stop = ProgressFn{});

// The language a `lang` argument selects: none -> 0; a name (the first equal one); an unsigned
// decimal index below L ("+" and leading zeros allowed). ValueError "lang must be one of ...".
size_t lang_index(const std::vector<std::string>& languages, const std::optional<std::string>& lang);
// The names as a list in messages: ["en", "de"].
std::string quoted_names(const std::vector<std::string>& languages);

// The object, also the saved record (18 fields in file order).
struct PltmFit {
    bool fitted = false;
    std::vector<std::string> topic_names;
    std::vector<std::string> languages;
    std::vector<corpus::Corpus> corpora;
    std::optional<std::vector<uint64_t>> vocab_sizes;
    std::optional<std::vector<double>> alpha;
    std::optional<double> alpha_sum;
    std::optional<std::vector<double>> beta;
    std::optional<std::vector<Rows>> topic_word;
    std::optional<Rows> doc_topic;
};

struct PltmState {
    PltmSettings settings;
    PltmFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha);
        f(settings.beta);
        f(settings.iters);
        f(settings.optimize_alpha);
        f(settings.optimize_interval);
        f(settings.optimize_burn_in);
        f(settings.seed);
        f(fit.fitted);
        f(fit.topic_names);
        f(fit.languages);
        f(fit.corpora);
        f(fit.vocab_sizes);
        f(fit.alpha);
        f(fit.alpha_sum);
        f(fit.beta);
        f(fit.topic_word);
        f(fit.doc_topic);
    }

    // Constructor-valid settings; L names, L corpora of equal document counts; a fitted record
    // (flag set, topic-word present) has L >= 1 languages, L vocabulary sizes equal to the corpora's,
    // L betas, K finite alphas, phi of language l K x V_l, theta absent or D x K; names empty or K.
    void validate() const;
    // A record whose flag is set without topic-word matrices, or unset, has no model.
    void loaded();
    // Store a finished fit with its default names.
    void store(PltmModel model, std::vector<std::string> languages, std::vector<corpus::Corpus> corpora);
};

}  // namespace morvel::pltm
