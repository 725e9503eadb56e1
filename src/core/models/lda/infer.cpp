/*
 * Folds in and scores held-out documents against a fixed count state. PhiCache turns the packed
 * word counts into per-token rows of phi_k(w) = (n_wk + beta) / (n_k + beta_sum), once per
 * document. transform_heldout hands those rows to the shared fold-in sampler for theta.
 * evaluate_heldout uses them for a sequential per-token likelihood estimate averaged over R
 * passes.
 */
#include "models/lda/infer.h"

#include <cmath>
#include <unordered_map>

#include "base/error.h"
#include "base/rng.h"
#include "models/gibbs/fold_in.h"

namespace morvel::lda {

namespace {

// phi_k(w) for the distinct words of one document, from the count state.
class PhiCache {
public:
    PhiCache(const gibbs::TopicModel& m, const std::vector<uint64_t>& doc) : K_(m.num_topics) {
        den_.resize(K_);
        for (uint64_t k = 0; k < K_; ++k) den_[k] = static_cast<double>(m.tokens_per_topic[k]) + m.beta_sum;
        for (uint64_t w : doc) {
            MORVEL_ASSERT(w < m.num_types, "held-out word id outside the vocabulary");
            // A new word gets the next row index, values_.size() / K_, and a row of K_ values; a
            // repeated word keeps its first row.
            auto [it, fresh] = index_.try_emplace(w, values_.size() / K_);
            if (!fresh) continue;
            const size_t at = values_.size();
            values_.resize(at + K_);
            // Topics absent from the word's packed list have count zero, so their value is beta /
            // den; listed topics overwrite it.
            for (uint64_t k = 0; k < K_; ++k) values_[at + k] = m.beta / den_[k];
            for (uint32_t e : m.type_topic_counts[w]) {
                if (e == 0) break;
                const uint32_t k = e & m.topic_mask;
                values_[at + k] = (static_cast<double>(e >> m.topic_bits) + m.beta) / den_[k];
            }
        }
        // Resolve each token to its row once; lookups by hash happen only here.
        rows_.reserve(doc.size());
        for (uint64_t w : doc) rows_.push_back(index_.at(w) * K_);
    }
    const double* token(size_t n) const { return &values_[rows_[n]]; }

private:
    uint64_t K_;
    std::vector<double> den_;
    std::unordered_map<uint64_t, size_t> index_;
    std::vector<double> values_;
    std::vector<size_t> rows_;
};

}  // namespace

std::vector<double> transform_heldout(const gibbs::TopicModel& m, const std::vector<std::vector<uint64_t>>& docs,
                                      uint64_t iters, uint64_t burn_in, uint64_t num_samples,
                                      uint64_t sample_interval, uint64_t seed, const ProgressFn& progress) {
    const uint64_t K = m.num_topics;
    const gibbs::FoldInOpts o{iters, burn_in, num_samples, sample_interval, seed};
    // One generator runs through all documents in order, so a document's draws depend on those
    // before it.
    auto g = rng::Pcg64Mcg::from_seed(seed);
    // Rows of documents not reached after a stop stay zero.
    std::vector<double> out(docs.size() * K, 0.0);
    gibbs::FoldInScratch scratch;
    for (size_t d = 0; d < docs.size(); ++d) {
        const PhiCache cache(m, docs[d]);
        if (!gibbs::fold_in_doc(docs[d].size(), [&](size_t n) { return cache.token(n); }, m.alpha.data(),
                                m.alpha_sum, K, o, g, scratch, &out[d * K],
                                [&] { return progress.keep_going(docs[d].size() * K); }))
            break;
    }
    return out;
}

double evaluate_heldout(const gibbs::TopicModel& m, const std::vector<std::vector<uint64_t>>& docs, uint64_t R,
                        uint64_t seed, const ProgressFn& progress) {
    const uint64_t K = m.num_topics;
    auto g = rng::Pcg64Mcg::from_seed(seed);
    double ll = 0.0;
    std::vector<uint32_t> ndk(K);
    std::vector<double> p(K);
    std::vector<uint32_t> z;
    std::vector<double> acc;
    for (const auto& doc : docs) {
        const size_t N = doc.size();
        if (N == 0) continue;
        PhiCache cache(m, doc);
        acc.assign(N, 0.0);
        z.assign(N, 0);
        for (uint64_t r = 0; r < R; ++r) {
            std::fill(ndk.begin(), ndk.end(), 0);
            for (size_t n = 0; n < N; ++n) {
                // Before position n is drawn, the earlier tokens are resampled given the current
                // counts; S from draw_topic, divided by n + alpha_sum, is the quantity averaged
                // over the R passes.
                for (size_t j = 0; j < n; ++j)
                    gibbs::resample_token(z[j], ndk.data(), m.alpha.data(), cache.token(j), K, p.data(), g);
                double S;
                const uint32_t k = gibbs::draw_topic(ndk.data(), m.alpha.data(), cache.token(n), K, p.data(), S, g);
                acc[n] += S / (static_cast<double>(n) + m.alpha_sum);
                z[n] = k;
                ++ndk[k];
                // On a stop, the sum over the documents already completed is returned.
                if (!progress.keep_going((n + 1) * K)) return ll;
            }
        }
        // Each document adds its own sum of logs, so rounding follows that grouping.
        double doc_ll = 0.0;
        // Each token contributes the log of its average over the R passes.
        for (size_t n = 0; n < N; ++n) doc_ll += std::log(acc[n] / static_cast<double>(R));
        ll += doc_ll;
    }
    return ll;
}

}  // namespace morvel::lda
