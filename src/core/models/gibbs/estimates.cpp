/*
 * Moves a finished fit into the estimate record, checks a record's arrays against K and its
 * corpus, and fills default topic names after loading. store takes phi directly or transposes it
 * from the word-major accumulator. validate always runs the structural checks but applies presence
 * and shape checks only to fitted records.
 */
#include "models/gibbs/estimates.h"

#include "base/checks.h"
#include "base/draws.h"
#include "base/error.h"
#include "base/save.h"

namespace morvel::gibbs {

void Estimates::store(uint64_t K, FitResult&& r) {
    const uint64_t V = r.corpus.vocabulary.size(), D = r.corpus.documents.size();
    MORVEL_ASSERT(r.theta.size() == D * K, "theta has the wrong size");
    // A fit supplies either phi directly as K x V or only the word-major accumulator phi_acc.
    if (!r.phi.empty()) {
        MORVEL_ASSERT(r.phi.size() == K * V, "phi has the wrong size");
        phi = arrays::Arr2{K, V, std::move(r.phi)};
    } else {
        MORVEL_ASSERT(r.phi_acc.size() == V * K, "phi has the wrong size");
        // Transposes V x K (entry w*K+k) into topic-major K x V (entry k*V+w), then releases the
        // accumulator.
        arrays::Arr2 p{K, V, std::vector<double>(K * V)};
        for (uint64_t w = 0; w < V; ++w)
            for (uint64_t k = 0; k < K; ++k) p.data[k * V + w] = r.phi_acc[w * K + k];
        r.phi_acc = {};
        phi = std::move(p);
    }
    theta = arrays::Arr2{D, K, std::move(r.theta)};
    theta_draws = stack_draws(std::move(r.draws), D, K);
    topic_names = checks::default_topic_names(K);
    fit_history = std::move(r.history);
    converged = r.converged;
    // The corpus is moved only after V and D were read from it.
    corpus = std::move(r.corpus);
    fitted = true;
}

void Estimates::validate(uint64_t K) const {
    if (phi) arrays::check(*phi);
    if (theta) arrays::check(*theta);
    if (theta_draws) arrays::check(*theta_draws);
    corpus::require_valid(corpus);
    // Unfitted records get only the structural checks above.
    if (!fitted) return;
    save::require_present("topic_word", phi);
    save::require_present("doc_topic", theta);
    save::require_present("corpus", corpus);
    const uint64_t V = corpus->vocabulary.size(), D = corpus->documents.size();
    save::require_shape("topic_word", phi, K, V);
    save::require_shape("doc_topic", theta, D, K);
    // The first dimension comes from the draws themselves, so any number of draws passes.
    if (theta_draws) save::require_shape("theta_draws", theta_draws, theta_draws->d0, D, K);
}

void Estimates::loaded(uint64_t K) {
    // Only a fitted record's K is tied to its arrays; an unfitted one's names are never read.
    if (topic_names.empty() && fitted) topic_names = checks::default_topic_names(K);
}

void Estimates::check_fitted() const {
    MORVEL_ASSERT(phi && theta && corpus, "fitted model without its estimates");
}

}  // namespace morvel::gibbs
