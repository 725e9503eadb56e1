// The collapsed Gibbs backend: one topic per token, the response entering each token's
// conditional through a Gaussian term with sigma2 fixed at 1, and eta re-estimated by ridge
// regression after every sweep. Serial: the draws follow one stream in corpus order.
#include <algorithm>
#include <cmath>

#include "base/arrays.h"
#include "math/simd.h"
#include "math/vexp.h"
#include "models/slda/backends.h"

namespace morvel::slda::detail {

namespace {
// The symmetric topic-word prior per word, giving a topic total of V x 0.01.
constexpr double kBeta = 0.01;   // topic-word prior per word
// Added to each diagonal entry of M, which keeps the matrix invertible even when some topic has
// zero share in every document.
constexpr double kRidge = 1.0;   // on the diagonal of the normal equations
}  // namespace

std::optional<SldaFitResult> fit_gibbs(std::span<const std::vector<uint32_t>> documents, std::span<const double> y,
                                       uint64_t V, uint64_t K, double alpha, uint64_t iters, uint64_t check_every,
                                       const ProgressFn& progress, rng::ChaCha8& generator) {
    const size_t D = documents.size();
    const double beta_sum = kBeta * static_cast<double>(V);
    std::vector<std::vector<uint32_t>> z(D);
    std::vector<uint32_t> ndk(arrays::cells(D, K), 0), nwk(arrays::cells(V, K), 0), nk(K, 0);
    for (size_t d = 0; d < D; ++d) {
        z[d].resize(documents[d].size());
        for (size_t i = 0; i < documents[d].size(); ++i) {
            const auto k = static_cast<uint32_t>(rng::uniform_index(generator, K));
            z[d][i] = k;
            ++ndk[d * K + k];
            ++nwk[static_cast<size_t>(documents[d][i]) * K + k];
            ++nk[k];
        }
    }

    std::vector<double> eta(K, 0.0), M(K * K, 0.0), b(K), q(K), zbar(K);
    SldaFitResult out;
    std::vector<double> inv_total(K), half_eta2(K), base(K), table;
    // Caches 1 / (n_k + V beta) per topic. Only the topics a token leaves and joins are
    // recomputed, so each token costs two divisions rather than K.
    for (size_t k = 0; k < K; ++k) inv_total[k] = 1.0 / (static_cast<double>(nk[k]) + beta_sum);

    // w_k = exp(eta_k g - half_eta2_k - max), g the response residual per token over N, into q.
    auto response_weights = [&](double g, double* out) {
        double m = -HUGE_VAL;
        for (size_t k = 0; k < K; ++k) {
            out[k] = eta[k] * g - half_eta2[k];
            if (out[k] > m) m = out[k];
        }
        for (size_t k = 0; k < K; ++k) out[k] -= m;
        vexp::exp_inplace(out, K);
    };
    auto doc_sum = [&](const uint32_t* nd) {
        double e = 0.0;
        for (size_t j = 0; j < K; ++j) e += static_cast<double>(nd[j]) * eta[j];
        return e;
    };

    const simd::v2d valpha = simd::splat(alpha), vbeta = simd::splat(kBeta);
    for (uint64_t t = 1; t <= iters; ++t) {
        // On the first sweep eta is all zero, so the sweep runs as plain LDA and the response
        // factor is skipped.
        const bool supervised = std::any_of(eta.begin(), eta.end(), [](double v) { return v != 0.0; });
        for (size_t d = 0; d < D; ++d) {
            const auto& doc = documents[d];
            // Empty documents are skipped in sampling, in regression and in the likelihood; their
            // gamma row is just alpha.
            if (doc.empty()) continue;
            const double N = static_cast<double>(doc.size());
            const double yd = y[d];
            uint32_t* nd = ndk.data() + d * K;
            // The conditional's response factor is exp(eta_k (y - e) / N - eta_k^2 / (2 N^2)) with e
            // the document's mean eta without the token: the factor of the whole document (`base`,
            // redone when a token moves) times exp(eta_k eta_old / N^2) (`table`, one row per old
            // topic, made once per document when it costs less than per-token factors).
            const bool factored = supervised && K <= doc.size();
            if (supervised) {
                for (size_t k = 0; k < K; ++k) half_eta2[k] = eta[k] * eta[k] / (2.0 * (N * N));
                if (factored) {
                    table.resize(K * K);
                    for (size_t o = 0; o < K; ++o) {
                        double* row = table.data() + o * K;
                        double m = -HUGE_VAL;
                        for (size_t k = 0; k < K; ++k) {
                            row[k] = eta[k] * eta[o] / (N * N);
                            if (row[k] > m) m = row[k];
                        }
                        // Each table row and base are shifted by their own maximum, so their
                        // product lies in (0, 1] but can underflow to zero for every topic.
                        for (size_t k = 0; k < K; ++k) row[k] -= m;
                    }
                    vexp::exp_inplace(table.data(), K * K);
                    // base uses the counts with every token present; the table row then removes
                    // the current token's eta.
                    response_weights((yd - doc_sum(nd) / N) / N, base.data());
                }
            }
            for (size_t i = 0; i < doc.size(); ++i) {
                const size_t w = doc[i];
                uint32_t* nw = nwk.data() + w * K;
                const uint32_t old = z[d][i];
                --nd[old];
                --nw[old];
                --nk[old];
                // The cache is refreshed as soon as n_k changes, so the weights below see the
                // counts without this token.
                inv_total[old] = 1.0 / (static_cast<double>(nk[old]) + beta_sum);
                double Z = 0.0;
                if (factored) {
                    const double* row = table.data() + old * K;
                    size_t k = 0;
                    for (; k + 2 <= K; k += 2)
                        simd::store2(q.data() + k, simd::load2(base.data() + k) * simd::load2(row + k) *
                                                       ((simd::load2(nd + k) + valpha) * (simd::load2(nw + k) + vbeta) *
                                                        simd::load2(inv_total.data() + k)));
                    for (; k < K; ++k)
                        q[k] = base[k] * row[k] * ((static_cast<double>(nd[k]) + alpha) *
                                                   (static_cast<double>(nw[k]) + kBeta) * inv_total[k]);
                    for (k = 0; k < K; ++k) Z += q[k];
                }
                // Unfactored, and the fallback when the two normalised factors underflow together.
                if (!factored || !(Z > 0.0 && Z < HUGE_VAL)) {
                    if (supervised)
                        response_weights((yd - doc_sum(nd) / N) / N, q.data());
                    else
                        std::fill(q.begin(), q.end(), 1.0);
                    Z = 0.0;
                    for (size_t k = 0; k < K; ++k) {
                        q[k] *= (static_cast<double>(nd[k]) + alpha) * (static_cast<double>(nw[k]) + kBeta) * inv_total[k];
                        Z += q[k];
                    }
                }
                // This is an inverse-CDF draw. Z scales u into the unnormalised mass, and pick
                // starts at K - 1 so that rounding which leaves u non-negative after every
                // subtraction still picks the last topic.
                double u = rng::uniform_real(generator) * Z;
                uint32_t pick = static_cast<uint32_t>(K - 1);
                for (size_t k = 0; k < K; ++k) {
                    u -= q[k];
                    if (u < 0.0) {
                        pick = static_cast<uint32_t>(k);
                        break;
                    }
                }
                z[d][i] = pick;
                ++nd[pick];
                ++nw[pick];
                ++nk[pick];
                inv_total[pick] = 1.0 / (static_cast<double>(nk[pick]) + beta_sum);
                // A token that changes topic changes doc_sum, so base is redone; an unchanged
                // token leaves it valid.
                if (factored && pick != old) response_weights((yd - doc_sum(nd) / N) / N, base.data());
            }
        }

        // Ridge regression of y on the topic shares of the documents with tokens.
        std::fill(M.begin(), M.end(), 0.0);
        std::fill(b.begin(), b.end(), 0.0);
        // M accumulates zbar zbar^T and b accumulates y zbar over non-empty documents, where zbar
        // is each topic's share of the document's tokens.
        for (size_t d = 0; d < D; ++d) {
            if (documents[d].empty()) continue;
            const double N = static_cast<double>(documents[d].size());
            for (size_t k = 0; k < K; ++k) zbar[k] = static_cast<double>(ndk[d * K + k]) / N;
            for (size_t i = 0; i < K; ++i) {
                b[i] += y[d] * zbar[i];
                for (size_t j = 0; j < K; ++j) M[i * K + j] += zbar[i] * zbar[j];
            }
        }
        for (size_t k = 0; k < K; ++k) M[k * K + k] += kRidge;
        // When the solve fails, eta keeps its previous sweep's values, or zeros on the first
        // sweep.
        solve_normal(M, b, K, eta);  // a matrix that does not factor keeps eta

        // The trace records the Gaussian log-likelihood of y with sigma2 = 1 under the current eta
        // and topic shares.
        if (check_every > 0 && t % check_every == 0) {
            double L = 0.0;
            for (size_t d = 0; d < D; ++d) {
                if (documents[d].empty()) continue;
                const double N = static_cast<double>(documents[d].size());
                double v = 0.0;
                for (size_t k = 0; k < K; ++k) v += static_cast<double>(ndk[d * K + k]) * eta[k];
                const double res = y[d] - v / N;
                L += -0.5 * (res * res);
            }
            L -= static_cast<double>(D) * 0.5 * std::log(2.0 * M_PI);
            out.history.emplace_back(t, L);
        }
        // A false report returns nullopt, so a stopped fit yields no model.
        if (!report(progress, t, iters)) return std::nullopt;
    }

    SldaModel& m = out.model;
    m.log_topic_word.assign(K, std::vector<double>(V));
    for (size_t k = 0; k < K; ++k)
        for (size_t w = 0; w < V; ++w)
            m.log_topic_word[k][w] =
                std::log((static_cast<double>(nwk[w * K + k]) + kBeta) / (static_cast<double>(nk[k]) + beta_sum));
    m.gamma.assign(D, std::vector<double>(K));
    for (size_t d = 0; d < D; ++d)
        for (size_t k = 0; k < K; ++k) m.gamma[d][k] = static_cast<double>(ndk[d * K + k]) + alpha;
    m.eta = std::move(eta);
    // The stored normal matrix still includes the ridge on its diagonal.
    m.normal_matrix = std::move(M);
    m.num_topics = K;
    m.vocab_size = V;
    m.alpha = alpha;
    m.sigma2 = 1.0;
    return out;
}

}  // namespace morvel::slda::detail
