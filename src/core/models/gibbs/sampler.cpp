#include "models/gibbs/sampler.h"

#include <algorithm>

#include "base/error.h"

namespace morvel::sampler {

void Scratch::resize(uint64_t K) {
    coef.assign(K, 0.0);
    local.assign(K, 0);
    nonzero.assign(K, 0);
    scores.assign(K, 0.0);
}

void Scratch::prepare(std::span<const double> alpha, std::span<const uint32_t> n_k, double beta, double beta_sum) {
    double s = 0.0;
    for (size_t k = 0; k < coef.size(); ++k) {
        const double d = static_cast<double>(n_k[k]) + beta_sum;
        coef[k] = alpha[k] / d;
        s += beta * alpha[k] / d;
    }
    smoothing = s;
}

void sample_doc(std::vector<gibbs::PackedList>& ttc, std::vector<uint32_t>& n_k,
                std::vector<std::vector<uint32_t>>& doc_topics, double beta, double beta_sum,
                std::span<const double> alpha, uint32_t mask, uint32_t bits, uint64_t K,
                std::span<const uint32_t> tokens, size_t doc_index, rng::Pcg64Mcg& g, Scratch& sc) {
    const size_t N = tokens.size();
    if (N == 0) return;
    uint32_t* z = doc_topics[doc_index].data();
    double* coef = sc.coef.data();
    uint32_t* local = sc.local.data();
    uint32_t* nz = sc.nonzero.data();
    double* score = sc.scores.data();
    uint32_t* nk = n_k.data();
    const double* al = alpha.data();
    double s = sc.smoothing;
    size_t nnz = 0;

    // 1. Local counts and the sorted non-zero list.
    for (size_t i = 0; i < N; ++i) {
        const uint32_t t = z[i];
        if (local[t]++ == 0) nz[nnz++] = t;
    }
    if (nnz <= 20) {
        for (size_t i = 1; i < nnz; ++i) {
            const uint32_t v = nz[i];
            size_t j = i;
            while (j > 0 && nz[j - 1] > v) {
                nz[j] = nz[j - 1];
                --j;
            }
            nz[j] = v;
        }
    } else {
        std::sort(nz, nz + nnz);
    }
    // 2. Document mass and the cache for the document's topics.
    double r = 0.0;
    for (size_t j = 0; j < nnz; ++j) {
        const uint32_t k = nz[j];
        const double d = static_cast<double>(nk[k]) + beta_sum;
        coef[k] = (static_cast<double>(local[k]) + al[k]) / d;
        r += beta * static_cast<double>(local[k]) / d;
    }

    // 3. Tokens.
    for (size_t i = 0; i < N; ++i) {
        const uint32_t w = tokens[i];
        const uint32_t t = z[i];
        // 3.1 Remove the token from its topic.
        {
            const double old_nd = static_cast<double>(local[t]);
            const double old_den = static_cast<double>(nk[t]) + beta_sum;
            s -= al[t] * beta / old_den;
            if (--local[t] == 0) {
                size_t j = 0;
                while (nz[j] != t) ++j;
                for (; j + 1 < nnz; ++j) nz[j] = nz[j + 1];
                --nnz;
            }
            --nk[t];
            const double new_den = static_cast<double>(nk[t]) + beta_sum;
            s += al[t] * beta / new_den;
            coef[t] = (al[t] + static_cast<double>(local[t])) / new_den;
            r = r - beta * old_nd / old_den + beta * static_cast<double>(local[t]) / new_den;
        }
        // 3.2 Word bucket. Decrement t's entry in place and let it sink; the scored entries are
        // then exactly the non-zero prefix of the list in position order, so positions are the
        // indices themselves.
        gibbs::PackedList& list = ttc[w];
        uint32_t* p = list.data();
        const size_t len = list.size();
        {
            size_t j = 0;
            while (j < len && p[j] != 0 && (p[j] & mask) != t) ++j;
            if (j == len || p[j] == 0) panic("sparse sampler: a token's topic is missing from its word's counts");
            const uint32_t c = p[j] >> bits;
            p[j] = c == 1 ? 0u : (((c - 1) << bits) | t);
            gibbs::packed_sink(p, len, j);
        }
        double q = 0.0;
        size_t ns = 0;
        for (; ns < len; ++ns) {
            const uint32_t e = p[ns];
            if (e == 0) break;
            const double sc_ = static_cast<double>(e >> bits) * coef[e & mask];
            score[ns] = sc_;
            q += sc_;
        }
        // 3.3 Draw.
        double x = g.uniform() * (s + r + q);
        uint32_t knew;
        if (x < q) {
            // 3.4 Word bucket. With valid priors every mass is >= 0, so x < q implies a scored
            // entry; only impossible numbers get here without one, and they must not index p[-1].
            if (ns == 0) panic("sparse sampler: negative bucket mass (priors must be finite and > 0)");
            size_t j = 0;
            for (; j < ns; ++j) {
                x -= score[j];
                if (x <= 0.0) break;
            }
            if (j == ns) j = ns - 1;
            size_t at = j;
            const uint32_t v = p[at] + (1u << bits);
            knew = v & mask;
            while (at > 0 && p[at - 1] < v) {
                p[at] = p[at - 1];
                --at;
            }
            p[at] = v;
        } else {
            x -= q;
            // nnz > 0 guards against a rounding residue in r after the document's last token left.
            if (x < r && nnz > 0) {
                // 3.5 Document bucket.
                double y = x / beta;
                knew = nz[nnz - 1];
                for (size_t j = 0; j < nnz; ++j) {
                    const uint32_t k = nz[j];
                    y -= static_cast<double>(local[k]) / (static_cast<double>(nk[k]) + beta_sum);
                    if (y <= 0.0) {
                        knew = k;
                        break;
                    }
                }
            } else {
                // 3.6 Smoothing bucket.
                double y = (x - r) / beta;
                knew = static_cast<uint32_t>(K - 1);
                for (uint64_t k = 0; k < K; ++k) {
                    y -= al[k] / (static_cast<double>(nk[k]) + beta_sum);
                    if (y <= 0.0) {
                        knew = static_cast<uint32_t>(k);
                        break;
                    }
                }
            }
            // 3.7
            gibbs::packed_increment(list, knew, bits, mask);
        }
        // 3.8 Add the token to its new topic.
        z[i] = knew;
        {
            const double old_nd = static_cast<double>(local[knew]);
            const double old_den = static_cast<double>(nk[knew]) + beta_sum;
            s -= al[knew] * beta / old_den;
            if (local[knew]++ == 0) {
                size_t j = nnz;
                while (j > 0 && nz[j - 1] > knew) {
                    nz[j] = nz[j - 1];
                    --j;
                }
                nz[j] = knew;
                ++nnz;
            }
            ++nk[knew];
            const double new_den = static_cast<double>(nk[knew]) + beta_sum;
            coef[knew] = (al[knew] + static_cast<double>(local[knew])) / new_den;
            s += al[knew] * beta / new_den;
            r = r - beta * old_nd / old_den + beta * static_cast<double>(local[knew]) / new_den;
        }
    }
    // 4. Restore the between-documents contract.
    for (size_t j = 0; j < nnz; ++j) {
        const uint32_t k = nz[j];
        coef[k] = al[k] / (static_cast<double>(nk[k]) + beta_sum);
        local[k] = 0;
    }
    sc.smoothing = s;
}

void run_sweep(std::vector<gibbs::PackedList>& ttc, std::vector<uint32_t>& n_k,
               std::vector<std::vector<uint32_t>>& doc_topics, double beta, double beta_sum,
               std::span<const std::vector<uint32_t>> docs, std::span<const double> alpha, uint32_t mask,
               uint32_t bits, uint64_t K, rng::Pcg64Mcg& g) {
    Scratch sc(K);
    sc.prepare(alpha, n_k, beta, beta_sum);
    for (size_t j = 0; j < docs.size(); ++j)
        sample_doc(ttc, n_k, doc_topics, beta, beta_sum, alpha, mask, bits, K, docs[j], j, g, sc);
}

void run_sweep(gibbs::TopicModel& m, const gibbs::Docs& docs, rng::Pcg64Mcg& g) {
    run_sweep(m.type_topic_counts, m.tokens_per_topic, m.doc_topics, m.beta, m.beta_sum, docs, m.alpha,
              m.topic_mask, m.topic_bits, m.num_topics, g);
}

}  // namespace morvel::sampler
