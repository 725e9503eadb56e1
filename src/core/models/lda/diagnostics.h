// Read-only quality measures and document queries of a fitted LDA. Everything is computed on
// demand from the averaged estimates (phi, theta), the terminal count state and the corpus.
#pragma once
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/arrays.h"
#include "models/lda/lda.h"

namespace morvel::lda {

struct TopicDiagnostics {
    uint64_t topic = 0;
    uint64_t tokens = 0;          // n_k of the terminal state
    double coherence = 0.0;       // u_mass over the training corpus
    double exclusivity = 0.0;
    double effective_words = 0.0;
    double document_entropy = 0.0;
    double uniform_dist = 0.0;
    double corpus_dist = 0.0;
    uint64_t rank1_docs = 0;
    double alpha = 0.0;
    std::vector<uint64_t> top_words;  // word ids, best first
};

// One record per topic, in topic order; `fit` is fitted.
std::vector<TopicDiagnostics> diagnostics(const LdaFit& fit, uint64_t n);

// Jensen-Shannon divergence in bits of two equal-length vectors, clamped below at 0 (a NaN sum
// gives 0 as well). Terms with a zero entry or a zero midpoint are skipped.
double js_divergence(std::span<const double> p, std::span<const double> q);

// K x K row-major matrix of divergences between the renormalised rows of phi; symmetric by
// construction, zero diagonal.
std::vector<double> topic_divergence(const arrays::Arr2& phi);

// Documents by descending theta[d][topic] (ties: lower index first), the first min(n, D).
// `topic` must be below theta.cols.
std::vector<std::pair<uint64_t, double>> top_documents(const arrays::Arr2& theta, uint64_t topic, uint64_t n);

// The other documents by ascending divergence of their theta row from row `doc` (ties: lower
// index first), the first min(n, D - 1). `doc` must be below theta.rows.
std::vector<std::pair<uint64_t, double>> similar_documents(const arrays::Arr2& theta, uint64_t doc, uint64_t n);

}  // namespace morvel::lda
