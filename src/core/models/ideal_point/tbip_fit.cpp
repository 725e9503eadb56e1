/*
 * Fits the model by stochastic variational ascent. Each step draws B document indices (repeats
 * allowed) and one set of standard normals for every latent variable, forms reparameterised
 * samples of theta, beta, eta and x, and passes them to elbo_and_grads. The chunk records are
 * summed in chunk order. Prior and entropy terms are then added per variable, giving gradients for
 * every mu and rho and a one-sample ELBO estimate. Adam updates the K x V tables and the author
 * vectors on every step, but only the drawn document rows of the theta tables. Randomness comes
 * from gen in a fixed order, first the batch indices and then the noise.
 */
#include "models/ideal_point/tbip_fit.h"

#include <algorithm>
#include <initializer_list>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "base/arrays.h"
#include "base/error.h"
#include "base/parallel.h"

namespace morvel::tbip {

// For r above 20, log1p(exp(r)) differs from r by less than exp(-20); below -20 it is about
// exp(r). Taking these branches keeps exp from overflowing. For example, r = 0 gives ln 2 + 1e-4,
// about 0.6932.
double scale_of(double r) {
    if (r > 20.0) return r + 1e-4;
    if (r < -20.0) return std::exp(r) + 1e-4;
    return std::log1p(std::exp(r)) + 1e-4;
}

namespace {

// Elements per task of the elementwise passes over the K x V tables; each element's result is the
// same whichever task computes it.
constexpr size_t kSlice = 4096;

// The derivative of softplus.
double sigmoid(double r) {
    // Branching on the sign keeps exp's argument at or below zero, so it never overflows; r = 0
    // gives 0.5.
    if (r >= 0.0) return 1.0 / (1.0 + std::exp(-r));
    const double e = std::exp(r);
    return e / (1.0 + e);
}

// Gradients and ELBO term of a Gaussian-variational variable with a N(0, 1) prior, analytic
// divergence, sigma being the scale of rho: (d mu, d rho), the term subtracted.
struct Normal {
    double dmu, drho, kl;
};
// With z = mu + sigma * eps, dz/dmu = 1 and dz/drho = eps * sigmoid(rho), so g carries into both
// gradients. The divergence 0.5(mu^2 + sigma^2 - 1) - ln sigma adds -mu to dmu and -(sigma -
// 1/sigma) * s to drho. At mu = 0 and sigma = 1 the divergence is 0.
Normal normal_terms(double mu, double sigma, double rho, double eps, double g) {
    const double s = sigmoid(rho);
    return {g - mu, eps * s * g - (sigma - 1.0 / sigma) * s, 0.5 * (mu * mu + sigma * sigma - 1.0) - std::log(sigma)};
}

// Standard normals into each of outs in turn, as that many normal_box_muller(gen) calls in a row
// give them (two 64-bit outputs each): slices on the pool, each from its own copy of the stream
// moved past the slices before it; gen then moves past them all.
void draw_normals(rng::ChaCha8& gen, std::initializer_list<std::span<double>> outs) {
    const std::vector<std::span<double>> parts(outs);
    size_t total = 0;
    for (const auto& part : parts) total += part.size();
    // Each slice jumps its copy of gen ahead by two outputs per earlier normal. Slice results
    // therefore match one sequential run whatever the slicing. The u128 cast keeps 2 * lo from
    // wrapping.
    par::for_each_chunk(total, kSlice, [&](size_t lo, size_t hi) {
        rng::ChaCha8 g = gen;
        g.discard_u64(2 * static_cast<rng::u128>(lo));
        size_t j = 0, base = 0;
        for (size_t i = lo; i < hi; ++i) {
            while (i - base >= parts[j].size()) base += parts[j++].size();
            parts[j][i - base] = rng::normal_box_muller(g);
        }
    });
    // The slices moved only copies, so gen itself is advanced past all the normals here.
    gen.discard_u64(2 * static_cast<rng::u128>(total));
}

}  // namespace

// Example with iters = 7: the half point is 3, and the second bound is 4 + 2 * 4 / 5 = 5 =
// floor(28 / 5). So t = 0..2 gives 1, t = 3..4 gives 0.5, and t = 5..6 gives 0.25.
double learning_rate_factor(uint64_t t, uint64_t iters) {
    if (t < iters / 2) return 1.0;
    if (t < iters / 5 * 4 + iters % 5 * 4 / 5) return 0.5;  // floor(4 iters / 5) without wrapping
    return 0.25;
}

TbipModel fit_tbip(std::span<const std::vector<uint32_t>> documents, std::span<const uint64_t> doc_author,
                   size_t num_authors, size_t num_topics, size_t vocab_size, const TbipSettings& settings,
                   const ProgressFn& progress, rng::ChaCha8& gen) {
    const size_t D = documents.size(), S = num_authors, K = num_topics, V = vocab_size;
    MORVEL_ASSERT(D >= 1 && K >= 1, "TBIP fit: needs documents and topics");
    MORVEL_ASSERT(doc_author.size() == D, "TBIP fit: one author per document expected");
    for (uint64_t a : doc_author) MORVEL_ASSERT(a < S, "TBIP fit: author index past the authors");
    for (const auto& doc : documents)
        for (uint32_t w : doc) MORVEL_ASSERT(w < V, "TBIP fit: word id past the vocabulary");
    // batch_size is clamped into [1, D], so 0 becomes 1 and any value above D becomes D.
    const size_t B = std::max<size_t>(std::min<uint64_t>(settings.batch_size, D), 1);
    const size_t DK = arrays::table_cells<double>(D, K), KV = arrays::table_cells<double>(K, V);
    const size_t BK = arrays::table_cells<double>(B, K);
    // The result is discarded; the call only checks the B x K x V cell count before any work
    // starts.
    arrays::table_cells<double>(BK, V);  // a step's rates: B x K x V products

    // Start values.
    std::vector<double> counts(V, 0.0);
    double total = 0.0;
    for (const auto& doc : documents) {
        for (uint32_t w : doc) counts[w] += 1.0;
        total += static_cast<double>(doc.size());
    }
    // The floor at 1 avoids dividing by zero when every document is empty.
    const double T = std::max(total, 1.0);
    TbipParams p;
    p.num_docs = D;
    p.num_topics = K;
    p.vocab_size = V;
    p.num_authors = S;
    p.mu_theta.assign(DK, -2.0);
    p.rho_theta.assign(DK, -4.0);
    p.mu_beta.resize(KV);
    for (size_t k = 0; k < K; ++k)
        for (size_t v = 0; v < V; ++v) p.mu_beta[k * V + v] = std::log(counts[v] / T + 1e-4);
    // Frees the count vector, which is not needed after this point.
    counts = {};
    p.rho_beta.assign(KV, -4.0);
    p.mu_eta.resize(KV);
    // These draws, and the ones for mu_x below, take from gen before the first batch, so they
    // shift every later draw.
    for (double& m : p.mu_eta) m = 0.01 * rng::normal_box_muller(gen);
    p.rho_eta.assign(KV, -4.0);
    p.mu_x.resize(S);
    for (double& m : p.mu_x) m = 0.1 * rng::normal_box_muller(gen);
    p.rho_x.assign(S, -2.0);

    const double lr = settings.learning_rate;
    Adam o_mu_theta(DK, lr), o_rho_theta(DK, lr), o_mu_beta(KV, lr), o_rho_beta(KV, lr), o_mu_eta(KV, lr),
        o_rho_eta(KV, lr), o_mu_x(S, lr), o_rho_x(S, lr);
    Adam* const all[] = {&o_mu_theta, &o_rho_theta, &o_mu_beta, &o_rho_beta, &o_mu_eta, &o_rho_eta, &o_mu_x, &o_rho_x};

    const double a = settings.a_gamma, b = settings.b_gamma;
    // Scales minibatch sums to the corpus; D = 1000 and B = 512 give about 1.953.
    const double omega = static_cast<double>(D) / static_cast<double>(B);
    const double half_ln_2pi = 0.5 * std::log(2.0 * std::numbers::pi);
    const double ln_b = std::log(b), ln_gamma_a = ln_gamma(a);

    // Per-step buffers, reused.
    std::vector<uint64_t> docs(B), distinct;
    std::vector<size_t> slot_row(B);
    std::vector<size_t> row_of(D, SIZE_MAX);
    std::vector<double> eps_theta(BK), eps_beta(KV), eps_eta(KV), eps_x(S);
    std::vector<double> theta(BK), u_theta(BK), beta(KV), u_beta(KV), eta(KV), x(S), sigma_beta(KV), sigma_eta(KV);
    std::vector<double> term_beta(KV), term_eta(KV);
    std::vector<double> g_beta(KV), g_eta(KV), g_x(S), g_theta(BK);
    std::vector<double> d_mu_theta(BK), d_rho_theta(BK), d_mu_beta(KV), d_rho_beta(KV), d_mu_eta(KV),
        d_rho_eta(KV), d_mu_x(S), d_rho_x(S);

    TbipModel out;
    const uint64_t iters = settings.iters;
    uint64_t done = 0;
    for (uint64_t t = 0; t < iters; ++t) {
        const double f = learning_rate_factor(t, iters);
        for (Adam* o : all) o->lr = lr * f;

        for (auto& d : docs) d = rng::uniform_index(gen, D);
        draw_normals(gen, {eps_theta, eps_beta, eps_eta, eps_x});

        par::for_each_chunk(KV, kSlice, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) {
                sigma_beta[i] = scale_of(p.rho_beta[i]);
                u_beta[i] = p.mu_beta[i] + sigma_beta[i] * eps_beta[i];
                beta[i] = std::exp(std::clamp(u_beta[i], -12.0, 6.0));
                sigma_eta[i] = scale_of(p.rho_eta[i]);
                eta[i] = p.mu_eta[i] + sigma_eta[i] * eps_eta[i];
            }
        });
        for (size_t s = 0; s < S; ++s) x[s] = p.mu_x[s] + scale_of(p.rho_x[s]) * eps_x[s];
        for (size_t i = 0; i < B; ++i)
            for (size_t k = 0; k < K; ++k) {
                const size_t dk = docs[i] * K + k, ik = i * K + k;
                u_theta[ik] = p.mu_theta[dk] + scale_of(p.rho_theta[dk]) * eps_theta[ik];
                theta[ik] = std::exp(std::clamp(u_theta[ik], -10.0, 6.0));
            }

        const auto partials = elbo_and_grads(Batch{docs, doc_author, documents, theta, beta, eta, x}, K, V);
        // Every element sums the chunks in chunk order.
        par::for_each_chunk(KV, kSlice, [&](size_t lo, size_t hi) {
            std::fill(g_beta.data() + lo, g_beta.data() + hi, 0.0);
            std::fill(g_eta.data() + lo, g_eta.data() + hi, 0.0);
            for (const Partial& part : partials)
                for (size_t i = lo; i < hi; ++i) {
                    g_beta[i] += part.grad_beta[i];
                    g_eta[i] += part.grad_eta[i];
                }
        });
        std::fill(g_x.begin(), g_x.end(), 0.0);
        double loglik = 0.0;
        for (const Partial& part : partials) {
            for (size_t s = 0; s < S; ++s) g_x[s] += part.grad_x[s];
            // Empty chunks carry no theta rows. Each chunk's rows land at its first batch position
            // times K.
            if (!part.grad_theta.empty())
                std::copy(part.grad_theta.begin(), part.grad_theta.end(),
                          g_theta.begin() + static_cast<std::ptrdiff_t>(part.start * K));
            loglik += part.loglik;
        }
        double elbo = omega * loglik;

        // Document terms; a document drawn into several slots sums its slots' gradients.
        distinct.clear();
        // Example: docs {7, 3, 7} give distinct {7, 3} and slot_row {0, 1, 0}, so both slots of
        // document 7 add into row 0.
        for (size_t i = 0; i < B; ++i) {
            if (row_of[docs[i]] == SIZE_MAX) {
                row_of[docs[i]] = distinct.size();
                distinct.push_back(docs[i]);
            }
            slot_row[i] = row_of[docs[i]];
        }
        const size_t rows = distinct.size();
        // Only the first rows * K entries are read by step_rows, so only those are cleared.
        std::fill(d_mu_theta.begin(), d_mu_theta.begin() + static_cast<std::ptrdiff_t>(rows * K), 0.0);
        std::fill(d_rho_theta.begin(), d_rho_theta.begin() + static_cast<std::ptrdiff_t>(rows * K), 0.0);
        for (size_t i = 0; i < B; ++i)
            for (size_t k = 0; k < K; ++k) {
                const size_t ik = i * K + k, dk = docs[i] * K + k, rk = slot_row[i] * K + k;
                const double rho = p.rho_theta[dk], sigma = scale_of(rho), s = sigmoid(rho);
                const double th = theta[ik], e = eps_theta[ik], g = omega * g_theta[ik];
                // When clamped, theta does not move with u, so the likelihood and prior
                // derivatives drop out. Only the entropy derivative s / sigma remains.
                const bool free = u_theta[ik] >= -10.0 && u_theta[ik] <= 6.0;
                if (free) {
                    // For theta = e^u under a Gamma(a, b) prior, the log density plus the log
                    // Jacobian is a u - b e^u, whose derivative is a - b theta. Document terms are
                    // scaled by omega like the likelihood.
                    d_mu_theta[rk] += th * g + (a - b * th) * omega;
                    d_rho_theta[rk] += th * e * s * g + (s / sigma + (a - b * th) * e * s) * omega;
                } else {
                    d_rho_theta[rk] += (s / sigma) * omega;
                }
                const double ln_th = std::log(std::max(th, 1e-300));
                // Adds log p(theta) minus log q(theta), where q is the lognormal with density N(u;
                // mu, sigma) / theta.
                elbo += omega * ((a - 1.0) * ln_th - b * th + a * ln_b - ln_gamma_a -
                                 (-ln_th - std::log(sigma) - half_ln_2pi - 0.5 * e * e));
            }
        // Resets only the touched entries, costing the number of distinct rows rather than D.
        for (uint64_t d : distinct) row_of[d] = SIZE_MAX;

        // Topic-word terms, then the ideological topics: per element on the pool, the bound's
        // terms added here in element order.
        par::for_each_chunk(KV, kSlice, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) {
                const double rho = p.rho_beta[i], sigma = sigma_beta[i], s = sigmoid(rho);
                const double be = beta[i], e = eps_beta[i], g = omega * g_beta[i];
                // beta is global, so its prior and entropy terms count once per step. Only the
                // likelihood part g is scaled by omega.
                if (u_beta[i] >= -12.0 && u_beta[i] <= 6.0) {
                    d_mu_beta[i] = be * g + (a - b * be);
                    d_rho_beta[i] = be * e * s * g + s / sigma + (a - b * be) * e * s;
                } else {
                    d_mu_beta[i] = 0.0;
                    d_rho_beta[i] = s / sigma;
                }
                const double ln_be = std::log(be);
                term_beta[i] = (a - 1.0) * ln_be - b * be + a * ln_b - ln_gamma_a + ln_be + std::log(sigma) +
                               half_ln_2pi + 0.5 * e * e;
                const Normal n = normal_terms(p.mu_eta[i], sigma_eta[i], p.rho_eta[i], eps_eta[i], omega * g_eta[i]);
                d_mu_eta[i] = n.dmu;
                d_rho_eta[i] = n.drho;
                term_eta[i] = n.kl;
            }
        });
        // Summed serially in element order, so the ELBO does not depend on the slicing.
        for (size_t i = 0; i < KV; ++i) elbo += term_beta[i];
        for (size_t i = 0; i < KV; ++i) elbo -= term_eta[i];

        // Ideal points.
        for (size_t s = 0; s < S; ++s) {
            const Normal n = normal_terms(p.mu_x[s], scale_of(p.rho_x[s]), p.rho_x[s], eps_x[s], omega * g_x[s]);
            d_mu_x[s] = n.dmu;
            d_rho_x[s] = n.drho;
            elbo -= n.kl;
        }

        o_mu_beta.step(p.mu_beta, d_mu_beta);
        o_rho_beta.step(p.rho_beta, d_rho_beta);
        o_mu_eta.step(p.mu_eta, d_mu_eta);
        o_rho_eta.step(p.rho_eta, d_rho_eta);
        o_mu_x.step(p.mu_x, d_mu_x);
        o_rho_x.step(p.rho_x, d_rho_x);
        const std::span<const double> gm(d_mu_theta.data(), rows * K), gr(d_rho_theta.data(), rows * K);
        // The theta gradients are compact, with row j belonging to distinct[j]. step_rows touches
        // only those rows of the D x K tables.
        step_rows(o_mu_theta, p.mu_theta, gm, distinct, K);
        step_rows(o_rho_theta, p.rho_theta, gr, distinct, K);

        out.elbo_history.push_back(elbo);
        done = t + 1;
        // The ELBO is recorded before the listener is asked, so a stopped fit keeps its last step.
        // iters_run then counts fewer than iters.
        if (!progress.after_sweep(done, iters, 1, [&] { return elbo; })) break;
    }

    out.params = std::move(p);
    out.doc_author.assign(doc_author.begin(), doc_author.end());
    out.num_topics = K;
    out.vocab_size = V;
    out.num_authors = S;
    out.iters_run = done;
    return out;
}

}  // namespace morvel::tbip
