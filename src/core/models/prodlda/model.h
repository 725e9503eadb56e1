// A fitted autoencoding model: the trained network, the running statistics inference needs, the
// prior and the fit's diagnostics. Every encoder-decoder family (ProdLDA, the contextual ones, the
// per-language models of the cross-lingual one) keeps one and infers through it.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "models/prodlda/network.h"
#include "models/slda/bag.h"

namespace morvel::prodlda {

// A document's token ids as ascending (word id, count / max(length, 1)) pairs.
slda::Bag normalized_bow(std::span<const uint32_t> tokens);

struct ProdldaModel {
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    Rows doc_topic;
    double bound = std::numeric_limits<double>::quiet_NaN();
    Vec bound_history;
    bool converged = false;
    uint64_t epochs_run = 0;
    Weights weights;
    BatchNorm bn_mu;
    std::optional<BatchNorm> bn_logvar;
    Prior prior = Prior::Laplace;

    template <class F>
    void fields(F&& f) {
        f(num_topics);
        f(vocab_size);
        f(doc_topic);
        f(bound);
        f(bound_history);
        f(converged);
        f(epochs_run);
        f(weights);
        f(bn_mu);
        f(bn_logvar);
        f(prior);
    }

    // Row k: softmax of row k of beta (K x V, flat).
    Vec topic_word() const;

    // One deterministic encoder pass per document with the running statistics, mapped to the
    // simplex by the prior: min(documents, rows) rows of K. Ids must be below V.
    Rows transform_with_emb(std::span<const std::vector<uint32_t>> docs,
                            std::span<const std::vector<double>> emb_rows) const;
    Rows transform(std::span<const std::vector<uint32_t>> docs) const;
};

}  // namespace morvel::prodlda
