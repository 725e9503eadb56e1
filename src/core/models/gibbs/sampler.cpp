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
                std::span<const uint32_t> tokens, size_t doc_index, rng::Pcg64Mcg& caller_g, Scratch& sc) {
    const size_t N = tokens.size();
    if (N == 0) return;
    // The generator is advanced in a local copy and handed back at the end: kept in registers, its
    // 128-bit state is not stored as two halves and reloaded whole at every token (a store that
    // cannot be forwarded to the load).
    rng::Pcg64Mcg g = caller_g;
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

    // 3. Tokens. The token's removal is first worked out in registers: its effect on the masses
    // and on its own topic's coefficient, and the word's list as the decrement would reorder it,
    // are all the draw needs. Most tokens draw their own topic back from the word bucket, which
    // restores every count, the coefficient and the list exactly, so nothing is written for them;
    // only a token that moves (or draws from the other buckets) applies its removal to the counts.
    for (size_t i = 0; i < N; ++i) {
        const uint32_t w = tokens[i];
        const uint32_t t = z[i];
        if (i + 2 < N) __builtin_prefetch(&ttc[tokens[i + 2]]);
        if (i + 1 < N) __builtin_prefetch(ttc[tokens[i + 1]].data());
        // 3.1 The removal's terms: old and new denominators, masses and coefficient of topic t.
        const uint32_t nd_old = local[t], n_old = nk[t];
        const double old_den = static_cast<double>(n_old) + beta_sum;
        const double new_den = static_cast<double>(n_old - 1) + beta_sum;
        const double nd_new = static_cast<double>(nd_old - 1);
        const double ab = al[t] * beta;
        const double s_old = ab / old_den, s_new = ab / new_den;
        const double r_old = beta * static_cast<double>(nd_old) / old_den, r_new = beta * nd_new / new_den;
        const double c_new = (al[t] + nd_new) / new_den;
        s -= s_old;
        s += s_new;
        r = r - r_old + r_new;
        // 3.2 Word bucket over the list as it stands after the decrement: the entries before t's,
        // the entries the decremented entry sinks past, the decremented entry (unless emptied),
        // the rest. Scores go to their positions in that order.
        gibbs::PackedList& list = ttc[w];
        uint32_t* p = list.data();
        const size_t len = list.size();
        double q = 0.0;
        size_t j = 0;  // position of t's entry
        for (;; ++j) {
            if (j == len || p[j] == 0) panic("sparse sampler: a token's topic is missing from its word's counts");
            const uint32_t e = p[j];
            if ((e & mask) == t) break;
            const double sc_ = static_cast<double>(e >> bits) * coef[e & mask];
            score[j] = sc_;
            q += sc_;
        }
        const uint32_t dec = p[j] - (1u << bits) == (p[j] & mask) ? 0u : p[j] - (1u << bits);
        size_t m = j + 1;  // first entry the decremented one does not pass
        for (; m < len && p[m] > dec; ++m) {
            const uint32_t e = p[m];
            const double sc_ = static_cast<double>(e >> bits) * coef[e & mask];
            score[m - 1] = sc_;
            q += sc_;
        }
        size_t ns = m - 1;
        if (dec != 0) {
            const double sc_ = static_cast<double>(dec >> bits) * c_new;
            score[ns++] = sc_;
            q += sc_;
        }
        for (size_t a = m; a < len && p[a] != 0; ++a, ++ns) {
            const uint32_t e = p[a];
            const double sc_ = static_cast<double>(e >> bits) * coef[e & mask];
            score[ns] = sc_;
            q += sc_;
        }
        // Applies the removal to the counts, the coefficient and the list (decrement, sink).
        auto remove = [&] {
            if (--local[t] == 0) {
                size_t k = 0;
                while (nz[k] != t) ++k;
                for (; k + 1 < nnz; ++k) nz[k] = nz[k + 1];
                --nnz;
            }
            --nk[t];
            coef[t] = c_new;
            for (size_t a = j; a + 1 < m; ++a) p[a] = p[a + 1];
            p[m - 1] = dec;
        };
        // 3.3 Draw.
        double x = g.uniform() * (s + r + q);
        uint32_t knew;
        if (x < q) {
            // 3.4 Word bucket. With valid priors every mass is >= 0, so x < q implies a scored
            // entry; only impossible numbers get here without one, and they must not index p[-1].
            if (ns == 0) panic("sparse sampler: negative bucket mass (priors must be finite and > 0)");
            size_t at = 0;
            for (; at < ns; ++at) {
                x -= score[at];
                if (x <= 0.0) break;
            }
            if (at == ns) at = ns - 1;
            if (dec != 0 && at == m - 1) {
                // Its own topic again: the add undoes the removal term for term.
                s -= s_new;
                s += s_old;
                r = r - r_new + r_old;
                continue;
            }
            remove();
            const uint32_t v = p[at] + (1u << bits);
            knew = v & mask;
            while (at > 0 && p[at - 1] < v) {
                p[at] = p[at - 1];
                --at;
            }
            p[at] = v;
        } else {
            remove();
            x -= q;
            // nnz > 0 guards against a rounding residue in r after the document's last token left.
            if (x < r && nnz > 0) {
                // 3.5 Document bucket.
                double y = x / beta;
                knew = nz[nnz - 1];
                for (size_t a = 0; a < nnz; ++a) {
                    const uint32_t k = nz[a];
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
            const double old_den2 = static_cast<double>(nk[knew]) + beta_sum;
            s -= al[knew] * beta / old_den2;
            if (local[knew]++ == 0) {
                size_t a = nnz;
                while (a > 0 && nz[a - 1] > knew) {
                    nz[a] = nz[a - 1];
                    --a;
                }
                nz[a] = knew;
                ++nnz;
            }
            ++nk[knew];
            const double new_den2 = static_cast<double>(nk[knew]) + beta_sum;
            coef[knew] = (al[knew] + static_cast<double>(local[knew])) / new_den2;
            s += al[knew] * beta / new_den2;
            r = r - beta * old_nd / old_den2 + beta * static_cast<double>(local[knew]) / new_den2;
        }
    }
    // 4. Restore the between-documents contract.
    for (size_t j = 0; j < nnz; ++j) {
        const uint32_t k = nz[j];
        coef[k] = al[k] / (static_cast<double>(nk[k]) + beta_sum);
        local[k] = 0;
    }
    sc.smoothing = s;
    caller_g = g;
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
