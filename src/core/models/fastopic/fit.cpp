/*
 * Fits topic embeddings, word embeddings and two logit vectors against fixed document embeddings
 * by Adam gradient descent through entropic optimal transport. Each epoch runs two Sinkhorn
 * transports on squared-distance costs: documents to topics, and topics to words. Both use uniform
 * source marginals and softmax-of-logits target marginals. The plans are scaled into theta and
 * beta. The loss is a count-weighted bag-of-words reconstruction term plus both transport costs,
 * and it is backpropagated through both transports. The loop ends after iters epochs, on a
 * progress stop, or when the relative change in loss drops below the tolerance; a completed fit
 * then builds beta from one more transport and theta via `transform`.
 */
#include "models/fastopic/fit.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "math/simd.h"

namespace morvel::fastopic {

namespace {

// Keeps logarithms and divisions finite when a softmax weight underflows to zero.
constexpr double kWeightFloor = 1e-30;

// Distinct word ids of one document, with their occurrence counts held in the parallel `counts`
// vector.
struct Bag {
    std::vector<uint32_t> words;  // ascending
    std::vector<double> counts;
};

// Sorts a copy of each document's ids and run-length encodes it. For example, [5, 2, 5] becomes
// words [2, 5] with counts [1, 2]. An empty document gives an empty bag.
std::vector<Bag> bags_of(const std::vector<std::vector<uint32_t>>& docs) {
    std::vector<Bag> out(docs.size());
    std::vector<uint32_t> ids;
    for (size_t d = 0; d < docs.size(); ++d) {
        ids.assign(docs[d].begin(), docs[d].end());
        std::sort(ids.begin(), ids.end());
        for (size_t i = 0; i < ids.size();) {
            size_t j = i;
            while (j < ids.size() && ids[j] == ids[i]) ++j;
            out[d].words.push_back(ids[i]);
            out[d].counts.push_back(static_cast<double>(j - i));
            i = j;
        }
    }
    return out;
}

std::vector<double> log_floor(std::span<const double> w) {
    std::vector<double> out(w.size());
    for (size_t i = 0; i < w.size(); ++i) out[i] = std::log(std::max(w[i], kWeightFloor));
    return out;
}

// The logit gradient through softmax and the floored logarithm of the marginal.
std::vector<double> logit_grad(std::span<const double> dlogb, std::span<const double> w) {
    // Maps a gradient on the log target marginal to one on the logits. Dividing by w chains
    // through the logarithm, and g_k = w_k (g_k - Σ_j w_j g_j) is the softmax Jacobian. The floor
    // here matches the one used in log_floor.
    std::vector<double> g(w.size());
    for (size_t k = 0; k < w.size(); ++k) g[k] = dlogb[k] / std::max(w[k], kWeightFloor);
    double s = 0.0;
    for (size_t k = 0; k < w.size(); ++k) s += w[k] * g[k];
    for (size_t k = 0; k < w.size(); ++k) g[k] = (g[k] - s) * w[k];
    return g;
}

// g[e] += q2 * (t[e] - x[e]), elementwise: the lanes do the scalar loop's operations.
void add_pull(double* g, double q2, const double* t, const double* x, size_t E) {
    const simd::v2d qv = simd::splat(q2);
    size_t e = 0;
    // Handles two lanes at a time, then a scalar tail for odd E. For example, E = 5 uses lanes at
    // 0 and 2 and the scalar loop for 4.
    for (; e + 2 <= E; e += 2)
        simd::store2(g + e, simd::load2(g + e) + qv * (simd::load2(t + e) - simd::load2(x + e)));
    for (; e < E; ++e) g[e] += q2 * (t[e] - x[e]);
}

// delta = q2 * (t[e] - r[e]); gt[e] += delta and gr[e] -= delta, elementwise.
void add_pull_pair(double* gt, double* gr, double q2, const double* t, const double* r, size_t E) {
    const simd::v2d qv = simd::splat(q2);
    size_t e = 0;
    for (; e + 2 <= E; e += 2) {
        const simd::v2d delta = qv * (simd::load2(t + e) - simd::load2(r + e));
        simd::store2(gt + e, simd::load2(gt + e) + delta);
        simd::store2(gr + e, simd::load2(gr + e) - delta);
    }
    for (; e < E; ++e) {
        const double delta = q2 * (t[e] - r[e]);
        gt[e] += delta;
        gr[e] -= delta;
    }
}

Rows to_rows(const std::vector<double>& flat, size_t rows, size_t width) {
    Rows out(rows);
    // Splits a row-major flat vector; flat must hold at least rows * width values.
    for (size_t r = 0; r < rows; ++r) out[r].assign(flat.begin() + r * width, flat.begin() + (r + 1) * width);
    return out;
}

std::vector<double> topic_word(std::span<const double> topics, std::span<const double> words,
                               std::span<const double> word_logits, size_t K, size_t V, size_t E,
                               const FitSettings& s) {
    // Each topic row of the plan carries mass 1/K under the uniform source marginal, so scaling by
    // K brings rows toward summing to one, as far as the transport meets that marginal.
    const std::vector<double> C2 = pairwise_sqdist_flat(topics, words, E);
    const std::vector<double> wV = detm::softmax(word_logits);
    const std::vector<double> log_a(K, -std::log(static_cast<double>(K)));
    Sinkhorn S = sinkhorn_forward(C2, K, V, log_a, log_floor(wV), s.sinkhorn_iters, s.tw_alpha, s.sinkhorn_tol);
    for (double& x : S.plan) x = static_cast<double>(K) * x;
    return std::move(S.plan);
}

}  // namespace

// Each row is a normal draw truncated to |z| <= 2 by rejection (the negated test also rejects NaN)
// and then scaled to unit length. The 1e-12 floor keeps the division defined for a zero row. E = 0
// gives an empty vector.
std::vector<double> init_embeddings(size_t rows, size_t E, rng::ChaCha8& g) {
    std::vector<double> out(checked_cells(rows, E));
    for (size_t r = 0; r < rows; ++r) {
        double* row = out.data() + r * E;
        double ss = 0.0;
        for (size_t e = 0; e < E; ++e) {
            double z = 0.0;
            do {
                z = rng::normal_box_muller(g);
            } while (!(std::fabs(z) <= 2.0));
            row[e] = z;
        }
        for (size_t e = 0; e < E; ++e) ss += row[e] * row[e];
        const double norm = std::max(std::sqrt(ss), 1e-12);
        for (size_t e = 0; e < E; ++e) row[e] = row[e] / norm;
    }
    return out;
}

// Each topic's column is first normalised by the log-sum-exp of its negated, temperature-scaled
// distances to the training document embeddings. A topic that lies close to many training
// documents is therefore discounted. Each input row then gets a softmax over -dist / tau minus
// those normalisers.
Rows FastopicModel::transform(std::span<const std::vector<double>> rows) const {
    const size_t K = topic_embeddings.size();
    const double tau = theta_temp;
    std::vector<double> norm(K);
    {
        const std::vector<double> dist = pairwise_sqdist(topic_embeddings, doc_embeddings);
        const size_t D = doc_embeddings.size();
        std::vector<double> z(D);
        for (size_t k = 0; k < K; ++k) {
            for (size_t j = 0; j < D; ++j) z[j] = -dist[k * D + j] / tau;
            norm[k] = log_sum_exp(z);
        }
    }
    Rows out;
    out.reserve(rows.size());
    const std::vector<double> dist = pairwise_sqdist(rows, topic_embeddings);
    std::vector<double> z(K);
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t k = 0; k < K; ++k) z[k] = -dist[i * K + k] / tau - norm[k];
        out.push_back(detm::softmax(z));
    }
    return out;
}

FastopicModel fit_fastopic(const std::vector<std::vector<uint32_t>>& docs, const Rows& doc_embeddings,
                           const FitSettings& s, const ProgressFn& progress, rng::ChaCha8& g) {
    const size_t D = docs.size(), K = s.num_topics, V = s.vocab_size;
    // The width is taken from the first document embedding, so every row is expected to share it.
    const size_t E = doc_embeddings.empty() ? 0 : doc_embeddings[0].size();
    const double Dd = static_cast<double>(D), Kd = static_cast<double>(K);
    const std::vector<Bag> bags = bags_of(docs);

    std::vector<double> topics = init_embeddings(K, E, g);
    std::vector<double> words = init_embeddings(V, E, g);
    // Zero logits start both target marginals as uniform softmax weights.
    std::vector<double> topic_logits(K, 0.0), word_logits(V, 0.0);
    std::vector<double> docs_flat(checked_cells(D, E));
    for (size_t d = 0; d < D; ++d) std::copy(doc_embeddings[d].begin(), doc_embeddings[d].end(), docs_flat.begin() + d * E);

    Adam opt_topics = Adam::make(K * E, s.lr, 0.0), opt_words = Adam::make(V * E, s.lr, 0.0);
    Adam opt_tlogits = Adam::make(K, s.lr, 0.0), opt_wlogits = Adam::make(V, s.lr, 0.0);

    FastopicModel model;
    model.loss_history.reserve(s.iters);
    // Uniform source marginals: 1/D per document and 1/K per topic.
    const std::vector<double> log_a1(D, -std::log(Dd)), log_a2(K, -std::log(Kd));
    std::vector<double> gtheta, gbetaT, betaT, gT, gR;
    for (uint64_t ep = 1; ep <= s.iters; ++ep) {
        const std::vector<double> C1 = pairwise_sqdist_flat(docs_flat, topics, E);
        const std::vector<double> C2 = pairwise_sqdist_flat(topics, words, E);
        const std::vector<double> wK = detm::softmax(topic_logits), wV = detm::softmax(word_logits);
        const Sinkhorn S1 = sinkhorn_forward(C1, D, K, log_a1, log_floor(wK), s.sinkhorn_iters, s.dt_alpha,
                                             s.sinkhorn_tol);
        const Sinkhorn S2 = sinkhorn_forward(C2, K, V, log_a2, log_floor(wV), s.sinkhorn_iters, s.tw_alpha,
                                             s.sinkhorn_tol);
        // theta = D * P1 (D x K); beta = K * P2, kept transposed (V x K) for the per-word sums.
        std::vector<double> theta(S1.plan.size());
        // Under the 1/D row marginal, scaling by D makes each document's theta row sum to about
        // one.
        for (size_t x = 0; x < theta.size(); ++x) theta[x] = Dd * S1.plan[x];
        // Transposing beta makes a word's K values contiguous for the dot product with theta.
        betaT.assign(V * K, 0.0);
        for (size_t k = 0; k < K; ++k)
            for (size_t v = 0; v < V; ++v) betaT[v * K + k] = Kd * S2.plan[k * V + v];

        double L = 0.0;
        gtheta.assign(D * K, 0.0);
        gbetaT.assign(V * K, 0.0);
        for (size_t d = 0; d < D; ++d) {
            const double* th = theta.data() + d * K;
            double* gth = gtheta.data() + d * K;
            // Two words' sums side by side (each still over k in order) keep two dependency chains
            // in flight; the loss and gradient updates then follow in word order.
            const size_t nw = bags[d].words.size();
            // With an odd word count the last step has pair = 1, and both pointers name the same
            // word. For example, nw = 5 gives steps at e = 0, 2, 4, and at e = 4 only p[0] is
            // used.
            for (size_t e = 0; e < nw; e += 2) {
                const size_t pair = std::min<size_t>(2, nw - e);
                const double* b[2] = {betaT.data() + size_t{bags[d].words[e]} * K,
                                      betaT.data() + size_t{bags[d].words[e + pair - 1]} * K};
                double p[2] = {0.0, 0.0};
                for (size_t k = 0; k < K; ++k) {
                    p[0] += th[k] * b[0][k];
                    p[1] += th[k] * b[1][k];
                }
                for (size_t h = 0; h < pair; ++h) {
                    const double c = bags[d].counts[e + h];
                    // The 1e-12 keeps the logarithm and the division finite when the predicted
                    // probability is zero.
                    const double ph = p[h] + 1e-12;
                    L -= (c / Dd) * std::log(ph);
                    // gg is the derivative of -(c/D) log(ph) with respect to ph. It is pushed to
                    // theta through beta, and to beta through theta.
                    const double gg = -(c / Dd) / ph;
                    simd::add_scaled(gth, gg, b[h], K);
                    simd::add_scaled(gbetaT.data() + size_t{bags[d].words[e + h]} * K, gg, th, K);
                }
            }
        }
        double cost1 = 0.0, cost2 = 0.0;
        for (size_t x = 0; x < C1.size(); ++x) cost1 += S1.plan[x] * C1[x];
        for (size_t x = 0; x < C2.size(); ++x) cost2 += S2.plan[x] * C2[x];
        L += cost1;
        L += cost2;

        std::vector<double> gP1(C1.size()), gP2(C2.size());
        // The cost term contributes C1 directly, and the reconstruction term reaches P1 through
        // theta = D * P1. The same applies to P2 via beta = K * P2, read back from the transposed
        // layout.
        for (size_t x = 0; x < C1.size(); ++x) gP1[x] = C1[x] + Dd * gtheta[x];
        for (size_t k = 0; k < K; ++k)
            for (size_t v = 0; v < V; ++v) gP2[k * V + v] = C2[k * V + v] + Kd * gbetaT[v * K + k];
        auto [dC1, dlogb1] = S1.backward(gP1);
        auto [dC2, dlogb2] = S2.backward(gP2);
        // d(Σ P·C)/dC includes the plan itself as well as the term that passes through the plan's
        // dependence on C, so the plan is added to the backward result.
        for (size_t x = 0; x < dC1.size(); ++x) dC1[x] = S1.plan[x] + dC1[x];
        for (size_t x = 0; x < dC2.size(); ++x) dC2[x] = S2.plan[x] + dC2[x];
        const std::vector<double> g_tlogits = logit_grad(dlogb1, wK), g_wlogits = logit_grad(dlogb2, wV);

        gT.assign(K * E, 0.0);
        gR.assign(V * E, 0.0);
        // The gradient of |t - x|^2 with respect to t is 2(t - x). Document embeddings are fixed,
        // so only topics take this term. A zero transport weight contributes nothing and is
        // skipped.
        for (size_t i = 0; i < D; ++i)
            for (size_t k = 0; k < K; ++k) {
                const double q = dC1[i * K + k];
                if (q == 0.0) continue;
                add_pull(gT.data() + k * E, 2.0 * q, topics.data() + k * E, docs_flat.data() + i * E, E);
            }
        // Words outer keeps a word's gradient row in cache; every element still takes its terms in
        // the same order (topics ascending for a word row, words ascending for a topic row).
        for (size_t v = 0; v < V; ++v)
            for (size_t k = 0; k < K; ++k) {
                const double q = dC2[k * V + v];
                if (q == 0.0) continue;
                // The same pull is added to the topic row and subtracted from the word row, since
                // the gradient with respect to the word is the negation.
                add_pull_pair(gT.data() + k * E, gR.data() + v * E, 2.0 * q, topics.data() + k * E,
                              words.data() + v * E, E);
            }

        model.loss_history.push_back(L);
        // Progress receives the negated loss. A stop returns a model with only its loss history
        // and epoch count filled in.
        const bool go = progress.is_set() ? progress.ll(ep, s.iters, -L) : progress.keep_going_now();
        if (!go) return model;  // the caller drops a stopped fit: skip the final transport
        opt_topics.step(topics, gT);
        opt_words.step(words, gR);
        opt_tlogits.step(topic_logits, g_tlogits);
        opt_wlogits.step(word_logits, g_wlogits);
        model.epochs_run = ep;

        const size_t h = model.loss_history.size();
        // A relative change, for example prev = 100 and L = 99.99, gives 1e-4. At least two
        // recorded losses are needed before the test can run.
        if (s.convergence_tol > 0.0 && h >= 2) {
            const double prev = model.loss_history[h - 2];
            const double rel = std::fabs(prev - L) / (std::fabs(prev) + 1e-12);
            if (rel < s.convergence_tol) {
                model.converged = true;
                // Reports the stopping epoch as both the current epoch and the total.
                if (progress.is_set()) progress.ll(ep, ep, -L);
                break;
            }
        }
    }
    // The final beta comes from a fresh transport on the last parameters, after the last Adam
    // step.
    const std::vector<double> beta = topic_word(topics, words, word_logits, K, V, E, s);
    model.beta = to_rows(beta, K, V);
    model.topic_embeddings = to_rows(topics, K, E);
    model.word_embeddings = to_rows(words, V, E);
    model.doc_embeddings = doc_embeddings;
    model.num_topics = K;
    model.vocab_size = V;
    model.theta_temp = s.theta_temp;
    // Theta for the training documents comes from `transform`, so it matches what later calls
    // return for the same embeddings.
    model.theta = model.transform(model.doc_embeddings);
    return model;
}

}  // namespace morvel::fastopic
