#include "models/lda/infer.h"

#include <cmath>
#include <unordered_map>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "base/weighted_draw.h"

namespace morvel::lda {

namespace {

// Pick a topic from K weights whose total is S.
template <class G>
inline uint32_t select(const double* p, uint64_t K, double S, G& g) {
    return static_cast<uint32_t>(rng::draw_by_weights(g, std::span<const double>(p, K), S));
}

}  // namespace

std::vector<double> fold_in(const std::vector<std::vector<uint32_t>>& docs, std::span<const double> phi,
                            uint64_t K, uint64_t V, std::span<const double> alpha, const FoldInOpts& o) {
    MORVEL_ASSERT(phi.size() == K * V, "fold-in: phi has the wrong shape");
    MORVEL_ASSERT(alpha.size() >= K, "fold-in: alpha has fewer than K values");
    const size_t D = docs.size();
    std::vector<double> out(D * K, 0.0);
    double alpha_sum = 0.0;
    for (double a : alpha) alpha_sum += a;
    const uint64_t thin = std::max<uint64_t>(o.sample_interval, 1);
    par::for_each_index(D, 1, [&](size_t d) {
        const auto& doc = docs[d];
        double* row = &out[d * K];
        const size_t N = doc.size();
        if (N == 0) {
            for (uint64_t k = 0; k < K; ++k) row[k] = alpha[k] / alpha_sum;
            return;
        }
        auto g = rng::ChaCha8::from_u64(o.seed + static_cast<uint64_t>(d));
        std::vector<double> f(N * K);
        for (size_t n = 0; n < N; ++n) {
            const uint32_t w = doc[n];
            MORVEL_ASSERT(w < V, "fold-in: word id outside the vocabulary");
            for (uint64_t k = 0; k < K; ++k) f[n * K + k] = phi[k * V + w];
        }
        std::vector<uint32_t> z(N), c(K, 0);
        std::vector<double> gw(K), acc(K, 0.0);
        for (size_t n = 0; n < N; ++n) {
            z[n] = static_cast<uint32_t>(g.index(K));
            ++c[z[n]];
        }
        const double den = alpha_sum + static_cast<double>(N);
        uint64_t samples = 0;
        for (uint64_t it = 1; it <= o.iters; ++it) {
            for (size_t n = 0; n < N; ++n) {
                --c[z[n]];
                const double* fn = &f[n * K];
                double G = 0.0;
                for (uint64_t k = 0; k < K; ++k) {
                    gw[k] = (static_cast<double>(c[k]) + alpha[k]) * fn[k];
                    G += gw[k];
                }
                z[n] = select(gw.data(), K, G, g);
                ++c[z[n]];
            }
            if (it > o.burn_in && samples < o.num_samples && (it - o.burn_in) % thin == 0) {
                for (uint64_t k = 0; k < K; ++k) acc[k] += (static_cast<double>(c[k]) + alpha[k]) / den;
                ++samples;
            }
        }
        for (uint64_t k = 0; k < K; ++k)
            row[k] = samples > 0 ? acc[k] / static_cast<double>(samples) : (alpha[k] + static_cast<double>(c[k])) / den;
    });
    return out;
}

namespace {

// phi_k(w) for the distinct words of one document, from the count state.
class PhiCache {
public:
    PhiCache(const TopicModel& m, const std::vector<uint64_t>& doc) : K_(m.num_topics) {
        den_.resize(K_);
        for (uint64_t k = 0; k < K_; ++k) den_[k] = static_cast<double>(m.tokens_per_topic[k]) + m.beta_sum;
        for (uint64_t w : doc) {
            MORVEL_ASSERT(w < m.num_types, "held-out word id outside the vocabulary");
            auto [it, fresh] = index_.try_emplace(w, values_.size() / K_);
            if (!fresh) continue;
            const size_t at = values_.size();
            values_.resize(at + K_);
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

std::vector<double> transform_heldout(const TopicModel& m, const std::vector<std::vector<uint64_t>>& docs,
                                      uint64_t iters, uint64_t burn_in, uint64_t num_samples,
                                      uint64_t sample_interval, uint64_t seed) {
    const uint64_t K = m.num_topics;
    const uint64_t thin = std::max<uint64_t>(sample_interval, 1);
    auto g = rng::Pcg64Mcg::from_seed(seed);
    std::vector<double> out(docs.size() * K, 0.0);
    std::vector<uint32_t> ndk(K);
    std::vector<double> p(K), acc(K);
    std::vector<uint32_t> z;
    for (size_t d = 0; d < docs.size(); ++d) {
        const auto& doc = docs[d];
        double* row = &out[d * K];
        const size_t N = doc.size();
        if (N == 0) {
            for (uint64_t k = 0; k < K; ++k) row[k] = m.alpha[k] / m.alpha_sum;
            continue;
        }
        PhiCache cache(m, doc);
        std::fill(ndk.begin(), ndk.end(), 0);
        std::fill(acc.begin(), acc.end(), 0.0);
        z.resize(N);
        for (size_t n = 0; n < N; ++n) {
            z[n] = static_cast<uint32_t>(g.index(K));
            ++ndk[z[n]];
        }
        const double den = static_cast<double>(N) + m.alpha_sum;
        uint64_t samples = 0;
        for (uint64_t s = 1; s <= iters; ++s) {
            for (size_t n = 0; n < N; ++n) {
                --ndk[z[n]];
                const double* ph = cache.token(n);
                double S = 0.0;
                for (uint64_t k = 0; k < K; ++k) {
                    p[k] = (static_cast<double>(ndk[k]) + m.alpha[k]) * ph[k];
                    S += p[k];
                }
                z[n] = select(p.data(), K, S, g);
                ++ndk[z[n]];
            }
            if (s > burn_in && samples < num_samples && (s - burn_in) % thin == 0) {
                for (uint64_t k = 0; k < K; ++k) acc[k] += (static_cast<double>(ndk[k]) + m.alpha[k]) / den;
                ++samples;
            }
        }
        for (uint64_t k = 0; k < K; ++k)
            row[k] = samples > 0 ? acc[k] / static_cast<double>(samples)
                                 : (static_cast<double>(ndk[k]) + m.alpha[k]) / den;
    }
    return out;
}

double evaluate_heldout(const TopicModel& m, const std::vector<std::vector<uint64_t>>& docs, uint64_t R,
                        uint64_t seed) {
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
                for (size_t j = 0; j < n; ++j) {
                    --ndk[z[j]];
                    const double* ph = cache.token(j);
                    double S = 0.0;
                    for (uint64_t k = 0; k < K; ++k) {
                        p[k] = (static_cast<double>(ndk[k]) + m.alpha[k]) * ph[k];
                        S += p[k];
                    }
                    z[j] = select(p.data(), K, S, g);
                    ++ndk[z[j]];
                }
                const double* ph = cache.token(n);
                double S = 0.0;
                for (uint64_t k = 0; k < K; ++k) {
                    p[k] = (static_cast<double>(ndk[k]) + m.alpha[k]) * ph[k];
                    S += p[k];
                }
                acc[n] += S / (static_cast<double>(n) + m.alpha_sum);
                z[n] = select(p.data(), K, S, g);
                ++ndk[z[n]];
            }
        }
        // Each document adds its own sum of logs, so rounding follows that grouping.
        double doc_ll = 0.0;
        for (size_t n = 0; n < N; ++n) doc_ll += std::log(acc[n] / static_cast<double>(R));
        ll += doc_ll;
    }
    return ll;
}

}  // namespace morvel::lda
