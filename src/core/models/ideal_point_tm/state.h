// The `IdealPointTM` object without Python: its settings, the fitted model in either topic
// representation, what the getters derive from it, and the two save records. A "counts" model is
// saved as `IdealPointLdaState`, a "word2vec" model (or no model) as `IdealPointState`; both keep
// the model's fields as optionals, all present with a model and all absent without.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "corpus/corpus.h"
#include "models/ideal_point/em_fit.h"

namespace morvel::ideal_point_tm {

using ideal_point::Blocks;
using ideal_point::Rows;

struct IdealPointSettings {
    uint64_t num_topics = 0;
    uint64_t num_dims = 1;
    double convergence_tol = 1e-4;
    double sigma_shrink = 0.0;
    double prior_variance = 1e6;
    double w_prior_variance = 10.0;
    double x_prior_variance = 1.0;
    uint64_t max_inner = 15;
    uint64_t min_count = 1;
    uint64_t seed = 13;
};

// The fitted model: topic vectors over the vocabulary ("counts") or in word-embedding space
// ("word2vec").
using IpInner = std::variant<idealpoint_lda::IdealPointLdaModel, idealpoint::IdealPointModel>;

inline bool is_counts(const IpInner& m) { return m.index() == 0; }
inline const char* representation(const IpInner& m) { return is_counts(m) ? "counts" : "word2vec"; }
const ideal_point::EmModel& em(const IpInner& m);

// Per document, the softmax of its log-odds with 0 appended for the last topic (NaN ignored in
// the maximum).
Rows doc_topics(const IpInner& m);

// Topic k's word distribution at position x (at most num_dims values; empty is the neutral
// position). k must be below the number of topics.
std::vector<double> position_topic_beta(const IpInner& m, size_t k, std::span<const double> x);

// Standard errors of the author positions (A x D), from the stored training corpus's document
// lengths.
Rows position_se(const IpInner& m, const corpus::Corpus& corpus, double x_prior_variance);

struct IdealPointFit {
    bool fitted = false;  // may be set without a model by a load
    std::vector<std::string> topic_names;
    std::vector<std::string> author_names;
    std::vector<std::string> vocabulary;
    std::optional<corpus::Corpus> corpus;
    std::optional<IpInner> model;
};

// What an `IdealPointTM` object holds.
struct IdealPointTm {
    IdealPointSettings settings;
    IdealPointFit fit;

    // Results need the model itself, not just the flag a load may set without one.
    void check_fitted() const {
        if (!fit.model) throw RuntimeError(kNotFitted);
    }
};

// The fields both records share, and the file order they are written in.
struct RecordFields {
    uint64_t num_topics = 0;
    uint64_t num_dims = 0;
    double convergence_tol = 0.0;
    double sigma_shrink = 0.0;
    double prior_variance = 0.0;
    double w_prior_variance = 0.0;
    double x_prior_variance = 0.0;
    uint64_t max_inner = 0;
    uint64_t seed = 0;
    bool fitted = false;
    std::vector<std::string> topic_names;
    std::vector<std::string> author_names;
    std::vector<std::string> vocabulary;
    std::optional<corpus::Corpus> corpus;
    std::optional<uint64_t> vocab_size;
    std::optional<uint64_t> num_authors;
    std::optional<Rows> alpha;
    std::optional<Blocks> loadings;
    std::optional<Rows> positions;
    std::optional<std::vector<uint64_t>> author_of_doc;
    std::optional<Rows> topic_word;
    std::optional<std::vector<double>> mu;
    std::optional<std::vector<double>> sigma;
    std::optional<Rows> eta;
    std::optional<double> bound;
    std::optional<std::vector<double>> fit_history;
    std::optional<bool> converged;
    std::optional<uint64_t> iters_run;

    // The file order of both records: `min_count` after `max_inner` when the record has one, and
    // `logits()` (the embedding record's word-logit caches) after `topic_word`.
    template <class F, class Logits>
    void visit(F&& f, uint64_t* min_count, Logits&& logits) {
        f(num_topics);
        f(num_dims);
        f(convergence_tol);
        f(sigma_shrink);
        f(prior_variance);
        f(w_prior_variance);
        f(x_prior_variance);
        f(max_inner);
        if (min_count) f(*min_count);
        f(seed);
        f(fitted);
        f(topic_names);
        f(author_names);
        f(vocabulary);
        f(corpus);
        f(vocab_size);
        f(num_authors);
        f(alpha);
        f(loadings);
        f(positions);
        f(author_of_doc);
        f(topic_word);
        logits();
        f(mu);
        f(sigma);
        f(eta);
        f(bound);
        f(fit_history);
        f(converged);
        f(iters_run);
    }

    // Whether a load rebuilds a model: the fitted flag and `alpha` are there.
    bool holds_model() const { return fitted && alpha.has_value(); }
};

// The "counts" record, tag 33.
struct IdealPointLdaState : RecordFields {
    uint64_t min_count = 1;

    template <class F>
    void fields(F&& f) {
        visit(f, &min_count, [] {});
    }

    // A held model agrees with itself, the name lists and the corpus, so that every getter can
    // index it; ValueError "not a valid morvel model file: {}" otherwise.
    void validate() const;
};

// The "word2vec" record (also an unfitted object's), tag 31. It has no `min_count`.
struct IdealPointState : RecordFields {
    std::optional<Rows> base_logits;
    std::optional<Blocks> slope_logits;

    template <class F>
    void fields(F&& f) {
        visit(f, nullptr, [&] {
            f(base_logits);
            f(slope_logits);
        });
    }

    void validate() const;
};

// The record of an object: the counts record for a "counts" model, else the other.
std::variant<IdealPointLdaState, IdealPointState> to_record(const IdealPointTm& object);
// The object a validated record describes: absent model fields take their defaults.
IdealPointTm from_record(IdealPointLdaState record);
IdealPointTm from_record(IdealPointState record);

}  // namespace morvel::ideal_point_tm
