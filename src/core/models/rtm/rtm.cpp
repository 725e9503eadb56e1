/*
 * Fits a relational topic model to bags of words and document links, and scores candidate links
 * with the fitted model. The variational backend gives each distinct word of each document a phi
 * row (located through `offset`). Each iteration runs an E-step that mixes log beta, the
 * document's expected log proportions and a link term from its neighbours, then a topic M-step,
 * then a link M-step: closed form for the exponential link, backtracking gradient ascent for the
 * logistic one. The Gibbs backend redraws whole bag entries from count tables and refits the
 * exponential-link coefficients from the neighbour products of its smoothed proportions.
 * `infer_mean_assignment` and `suggest` place a new document against the training `phi_bar` with
 * the topics held fixed.
 */
#include "models/rtm/rtm.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <set>
#include <unordered_set>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/error.h"
#include "math/digamma.h"
#include "math/lgamma.h"

namespace morvel::rtm {

namespace {

// The branch keeps the argument of exp at or below zero, so exp never exceeds 1 and cannot
// overflow.
double sigmoid(double s) {
    if (s >= 0) return 1.0 / (1.0 + std::exp(-s));
    const double e = std::exp(s);
    return e / (1.0 + e);
}

// ln sigmoid(b) and ln(1 - sigmoid(z)) in forms that neither overflow nor cancel.
double log_sigmoid(double b) { return b < 0 ? -(std::log1p(std::exp(b)) - b) : -std::log1p(std::exp(-b)); }
// For z = 800 the direct form would give log(1 - 1) = -inf; this branch gives -(log1p(e^-800) +
// 800), about -800.
double log_one_minus_sigmoid(double z) { return z > 0 ? -(std::log1p(std::exp(-z)) + z) : -std::log1p(std::exp(z)); }

// Runs over a's length, so b must be at least as long as a.
double dot(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
    return s;
}

// E[k] = psi(gamma[k]) - psi(sum gamma).
void expected_log(std::span<const double> gamma, std::span<double> out) {
    double sum = 0.0;
    for (double g : gamma) sum += g;
    const double ps = mathfun::digamma(sum);
    for (size_t k = 0; k < gamma.size(); ++k) out[k] = mathfun::digamma(gamma[k]) - ps;
}

// phi = softmax(x), in place.
void softmax(std::span<double> x) {
    // Subtracting the maximum first keeps every exp at or below 1: {1000, 1001} would overflow,
    // but the shifted {-1, 0} gives about {0.269, 0.731}.
    double m = -std::numeric_limits<double>::infinity();
    for (double v : x) m = std::max(m, v);
    double sum = 0.0;
    for (double& v : x) {
        v = std::exp(v - m);
        sum += v;
    }
    for (double& v : x) v /= sum;
}

// A report point: the listener when there is one, else only the Ctrl-C check.
bool report(const ProgressFn& progress, uint64_t iteration, uint64_t total) {
    return progress.is_set() ? progress.bare(iteration, total) : progress.keep_going_now();
}

// Every row is filled with `value`, so this also builds the uniform 1/K starting rows, not only
// zero tables.
Rows zero_rows(uint64_t rows, uint64_t cols, double value = 0.0) {
    arrays::table_cells<double>(rows, cols);
    return Rows(rows, std::vector<double>(cols, value));
}

}  // namespace

Link Link::parse(std::string_view text) {
    if (text == "logistic" || text == "sigmoid") return Link{Logistic};
    if (text == "exponential" || text == "exp") return Link{Exponential};
    throw ValueError(fmt::format("link must be 'logistic' or 'exponential', got '{}'", text));
}

// The per-document std::set makes neighbour lists ascending and distinct, and the (min, max) pair
// merges both orientations. Example with num_docs = 4 and links {(1,3), (3,1), (2,2), (0,9)}:
// neighbours[1] = {3}, neighbours[3] = {1}, links = {(1,3)}. (2,2) is a self-link and (0,9) is out
// of range.
Adjacency build_adjacency(std::span<const Pair> links, uint64_t num_docs) {
    std::vector<std::set<uint64_t>> sets(num_docs);
    std::set<Pair> pairs;
    for (const auto& [i, j] : links) {
        // The range check must come before the inserts, because sets[i] and sets[j] would
        // otherwise index past the end.
        if (i >= num_docs || j >= num_docs || i == j) continue;
        sets[i].insert(j);
        sets[j].insert(i);
        pairs.emplace(std::min(i, j), std::max(i, j));
    }
    Adjacency adj;
    adj.neighbours.resize(num_docs);
    for (uint64_t d = 0; d < num_docs; ++d) adj.neighbours[d].assign(sets[d].begin(), sets[d].end());
    adj.links.assign(pairs.begin(), pairs.end());
    return adj;
}

// out[k] sums eta_k * scale * phi_bar_n[k] over the neighbours and divides by the document length.
// This is the derivative of each link score with respect to one word's phi, since phi_bar is a
// mean over doc_length words. The exponential link uses scale 1; the logistic link uses 1 -
// sigmoid(score), so links already scored high contribute little.
void link_term(uint64_t d, const Adjacency& adj, const Rows& phi_bar, std::span<const double> eta, double nu,
               Link link, double doc_length, std::span<double> out) {
    std::fill(out.begin(), out.end(), 0.0);
    const auto& nbrs = adj.neighbours[d];
    // With no neighbours the term stays all zero, and the E-step update becomes a plain
    // topic-model update.
    if (nbrs.empty()) return;
    const size_t K = out.size();
    const auto& a = phi_bar[d];
    for (uint64_t n : nbrs) {
        const auto& b = phi_bar[n];
        double scale = 1.0;
        if (link.kind == Link::Logistic) {
            double s = nu;
            for (size_t k = 0; k < K; ++k) s += eta[k] * (a[k] * b[k]);
            scale = 1.0 - sigmoid(s);
        }
        for (size_t k = 0; k < K; ++k) out[k] += eta[k] * scale * b[k];
    }
    for (double& v : out) v /= doc_length;
}

// M is the number of K-vectors in `products`; K = 0 gives M = 0 instead of dividing by zero. The
// ridge term penalises eta only, never nu.
double logistic_objective(std::span<const double> products, std::span<const double> pi, std::span<const double> eta,
                          double nu, double rho, double ridge) {
    const size_t K = pi.size(), M = K ? products.size() / K : 0;
    double q = 0.0;
    for (size_t l = 0; l < M; ++l) q += log_sigmoid(nu + dot(eta, products.subspan(l * K, K)));
    q += rho * log_one_minus_sigmoid(nu + dot(eta, pi));
    for (double v : eta) q -= ridge * v * v;
    return q;
}

// Each link contributes (1 - sigmoid(score)) times its product, which is the derivative of log
// sigmoid. The rho pseudo-links at pi contribute -sigmoid(score) times pi, and the ridge
// contributes -2 * ridge * eta.
double logistic_gradient(std::span<const double> products, std::span<const double> pi, std::span<const double> eta,
                         double nu, double rho, double ridge, std::span<double> g_eta) {
    const size_t K = pi.size(), M = K ? products.size() / K : 0;
    std::fill(g_eta.begin(), g_eta.end(), 0.0);
    double g_nu = 0.0;
    for (size_t l = 0; l < M; ++l) {
        const auto p = products.subspan(l * K, K);
        const double w = 1.0 - sigmoid(nu + dot(eta, p));
        for (size_t k = 0; k < K; ++k) g_eta[k] += w * p[k];
        g_nu += w;
    }
    const double sh = sigmoid(nu + dot(eta, pi));
    for (size_t k = 0; k < K; ++k) g_eta[k] -= rho * sh * pi[k] + 2.0 * ridge * eta[k];
    return g_nu - rho * sh;
}

std::pair<std::vector<double>, double> fit_eta_logistic(std::span<const double> products, std::span<const double> pi,
                                                        std::vector<double> eta, double rho, double ridge, double nu) {
    const size_t K = pi.size();
    const size_t M = K ? products.size() / K : 0;
    std::vector<double> g_eta(K), cand(K);
    double q0 = logistic_objective(products, pi, eta, nu, rho, ridge);
    for (int accepted_steps = 0; accepted_steps < 200; ++accepted_steps) {
        const double g_nu = logistic_gradient(products, pi, eta, nu, rho, ridge, g_eta);
        const double G = dot(g_eta, g_eta) + g_nu * g_nu;
        if (std::sqrt(G) < 1e-8) return {std::move(eta), nu};
        double step = 1.0 / static_cast<double>(M);
        bool accepted = false;
        for (int trial = 0; trial < 40; ++trial) {
            for (size_t k = 0; k < K; ++k) cand[k] = eta[k] + step * g_eta[k];
            const double cand_nu = nu + step * g_nu;
            const double q = logistic_objective(products, pi, cand, cand_nu, rho, ridge);
            // Sufficient-increase test: a step is kept only if Q rises by at least 1e-4 * step *
            // |gradient|^2, so Q never decreases from one accepted point to the next.
            if (q >= q0 + 1e-4 * step * G) {
                // After the swap, cand holds the old eta, which the next trial overwrites in full.
                eta.swap(cand);
                nu = cand_nu;
                q0 = q;
                accepted = true;
                break;
            }
            step *= 0.5;
        }
        if (!accepted) return {std::move(eta), nu};
    }
    return {std::move(eta), nu};
}

// nu = ln a - ln((1 - sum pi) * rho + a), with a = M - sum S, and eta_k = ln S_k - ln(pi_k * rho +
// S_k) - nu. Example with M = 10, rho = 10, S = {3, 2}, pi = {0.25, 0.25}: a = 5, nu = ln(5/10) ≈
// -0.693, and eta_0 = ln(3/5.5) + 0.693 ≈ 0.087.
std::pair<std::vector<double>, double> fit_eta_exponential(std::span<const double> S, std::span<const double> pi,
                                                           double M, double rho) {
    double sum_s = 0.0, sum_pi = 0.0;
    for (double v : S) sum_s += v;
    for (double v : pi) sum_pi += v;
    // The floors keep both logarithms finite: S_k = 0 gives about -27.6 instead of -inf, and a sum
    // of pi above 1 is clamped to 0.
    const double a = std::max(M - sum_s, 1e-12);
    const double nu = std::log(a) - std::log(std::max(1.0 - sum_pi, 0.0) * rho + a);
    const size_t K = std::min(S.size(), pi.size());
    std::vector<double> eta(K);
    for (size_t k = 0; k < K; ++k)
        eta[k] = std::log(std::max(S[k], 1e-12)) - std::log(pi[k] * rho + S[k] + 1e-12) - nu;
    return {std::move(eta), nu};
}

RTMModel fit_rtm(const std::vector<std::vector<uint32_t>>& documents, std::span<const Pair> links,
                 const RtmFitSettings& s, rng::ChaCha8& gen, const ProgressFn& progress) {
    const uint64_t D = documents.size(), K = s.num_topics, V = s.vocab_size;
    arrays::table_cells<double>(K, V);
    arrays::table_cells<double>(D, K);

    // Set-up.
    std::vector<Bag> bags(D);
    std::vector<double> N(D, 0.0);
    std::vector<size_t> offset(D + 1, 0);  // first phi row of each document
    for (uint64_t d = 0; d < D; ++d) {
        bags[d] = to_bag(documents[d]);
        for (const auto& [w, c] : bags[d]) N[d] += c;
        // offset is a prefix sum of distinct-word counts. Bags of sizes 3, 0, 2 give {0, 3, 3, 5},
        // so word i of document d uses phi row offset[d] + i, and offset[D] is the number of rows.
        offset[d + 1] = offset[d] + bags[d].size();
    }
    const Adjacency adj = build_adjacency(links, D);
    const double M = static_cast<double>(adj.links.size());
    // With no explicit rho, it is negative_ratio times the number of distinct links, but never
    // below negative_ratio itself: with M = 0 and ratio 1, rho = 1.
    const double rho = s.rho ? *s.rho : s.negative_ratio * std::max(M, 1.0);
    const std::vector<double> alpha(K, s.alpha);
    double A = 0.0;
    for (double a : alpha) A += a;
    std::vector<double> pi(K);
    // pi_k is the square of the prior mean proportion of topic k, the expected product at the
    // prior for two documents. With symmetric alpha and K = 4, each pi_k = 1/16.
    for (uint64_t k = 0; k < K; ++k) pi[k] = (alpha[k] / A) * (alpha[k] / A);

    // log beta and its M-step counts are word-major (V x K): the E-step reads a word's K values
    // together.
    std::vector<double> log_beta(arrays::table_cells<double>(V, K));
    for (uint64_t k = 0; k < K; ++k) {
        double sum = 0.0;
        for (uint64_t w = 0; w < V; ++w) {
            // The value is a 53-bit uniform in [0, 1) plus 1e-8, so no entry is zero before the
            // column is normalised and logged. The topic-outer draw order fixes which values a
            // given seed produces.
            const double u = static_cast<double>(gen.next_u64() >> 11) * 0x1.0p-53 + 1e-8;
            log_beta[w * K + k] = u;
            sum += u;
        }
        for (uint64_t w = 0; w < V; ++w) log_beta[w * K + k] = std::log(log_beta[w * K + k] / sum);
    }
    Rows gamma(D, std::vector<double>(K));
    for (uint64_t d = 0; d < D; ++d)
        for (uint64_t k = 0; k < K; ++k) gamma[d][k] = alpha[k] + N[d] / static_cast<double>(K);
    std::vector<double> phi(arrays::table_cells<double>(offset[D], K), 1.0 / static_cast<double>(K));
    // phi_bar starts uniform, matching the uniform phi, so the first link terms see consistent
    // neighbours.
    Rows phi_bar = zero_rows(D, K, 1.0 / static_cast<double>(K));
    std::vector<double> eta(K, 0.0);
    double nu = 0.0;
    Trace history;
    double prev = -std::numeric_limits<double>::infinity();
    bool converged = false;

    std::vector<double> E(K), L(K), kept(K), T(K), S(K);
    std::vector<double> n_wk(V * K), col_sum(K);
    std::vector<double> products;
    double lg_alpha_sum = 0.0;
    for (double a : alpha) lg_alpha_sum += mathfun::log_gamma(a);
    // The Dirichlet normaliser ln Γ(A) - Σ ln Γ(alpha_k) is the same for every document, so it is
    // computed once and added per document in the objective.
    const double C = mathfun::log_gamma(A) - lg_alpha_sum;

    for (uint64_t t = 0; t < s.iters; ++t) {
        // E-step.
        for (uint64_t sweep = 0; sweep < s.e_sweeps; ++sweep) {
            double change = 0.0;
            for (uint64_t d = 0; d < D; ++d) {
                const Bag& bag = bags[d];
                // Empty documents keep gamma = alpha and a uniform phi_bar; updating them would
                // divide T by N = 0.
                if (bag.empty()) continue;
                expected_log(gamma[d], E);
                // Documents are updated in order and in place, so later documents in a sweep see
                // the already-updated phi_bar of earlier neighbours.
                link_term(d, adj, phi_bar, eta, nu, s.link, N[d], L);
                kept = phi_bar[d];
                // The exponential link term does not depend on phi_bar[d] (its scale is 1), so
                // only the logistic link needs it recomputed after each inner update.
                const bool relink = s.link.kind == Link::Logistic && !adj.neighbours[d].empty();
                for (uint64_t inner = 0; inner < s.e_inner; ++inner) {
                    std::fill(T.begin(), T.end(), 0.0);
                    for (size_t i = 0; i < bag.size(); ++i) {
                        const auto [w, c] = bag[i];
                        std::span<double> p(phi.data() + (offset[d] + i) * K, K);
                        const double* lb = log_beta.data() + w * K;
                        // phi for word w is proportional to beta_{k,w} * exp(E_k + L_k); softmax
                        // does the normalisation in the log domain.
                        for (uint64_t k = 0; k < K; ++k) p[k] = lb[k] + E[k] + L[k];
                        softmax(p);
                        for (uint64_t k = 0; k < K; ++k) T[k] += c * p[k];
                    }
                    for (uint64_t k = 0; k < K; ++k) {
                        // T is the count-weighted sum of phi rows, so phi_bar is the per-word mean
                        // and gamma adds the prior to the topic counts.
                        phi_bar[d][k] = T[k] / N[d];
                        gamma[d][k] = alpha[k] + T[k];
                    }
                    expected_log(gamma[d], E);
                    if (relink) link_term(d, adj, phi_bar, eta, nu, s.link, N[d], L);
                }
                // change records the largest move of any phi_bar entry across all documents in
                // this sweep.
                for (uint64_t k = 0; k < K; ++k) change = std::max(change, std::abs(phi_bar[d][k] - kept[k]));
            }
            // Further sweeps are skipped once no phi_bar entry moved by as much as e_tol.
            if (s.e_tol > change) break;
        }

        // Topic M-step.
        std::fill(n_wk.begin(), n_wk.end(), 1e-6);
        for (uint64_t d = 0; d < D; ++d)
            for (size_t i = 0; i < bags[d].size(); ++i) {
                const auto [w, c] = bags[d][i];
                const double* p = phi.data() + (offset[d] + i) * K;
                for (uint64_t k = 0; k < K; ++k) n_wk[w * K + k] += c * p[k];
            }
        std::fill(col_sum.begin(), col_sum.end(), 0.0);
        for (uint64_t w = 0; w < V; ++w)
            for (uint64_t k = 0; k < K; ++k) col_sum[k] += n_wk[w * K + k];
        for (uint64_t w = 0; w < V; ++w)
            for (uint64_t k = 0; k < K; ++k) log_beta[w * K + k] = std::log(n_wk[w * K + k] / col_sum[k]);

        // Link M-step: non-links enter only as rho pseudo-observations at pi.
        if (!adj.links.empty()) {
            if (s.link.kind == Link::Exponential) {
                std::fill(S.begin(), S.end(), 0.0);
                for (const auto& [i, j] : adj.links)
                    for (uint64_t k = 0; k < K; ++k) S[k] += phi_bar[i][k] * phi_bar[j][k];
                std::tie(eta, nu) = fit_eta_exponential(S, pi, M, rho);
            } else {
                products.resize(adj.links.size() * K);
                for (size_t l = 0; l < adj.links.size(); ++l) {
                    const auto [i, j] = adj.links[l];
                    for (uint64_t k = 0; k < K; ++k) products[l * K + k] = phi_bar[i][k] * phi_bar[j][k];
                }
                // The logistic fit warm-starts from the previous iteration's eta and nu.
                std::tie(eta, nu) = fit_eta_logistic(products, pi, std::move(eta), rho, s.ridge, nu);
            }
        }

        // Objective.
        double F = 0.0;
        // The objective adds, for each non-empty document, the expected word log-likelihood and
        // the entropy of phi (1e-300 keeps log 0 out), then the Dirichlet terms, then one term per
        // link. Non-links do not enter it.
        for (uint64_t d = 0; d < D; ++d) {
            if (bags[d].empty()) continue;
            expected_log(gamma[d], E);
            for (size_t i = 0; i < bags[d].size(); ++i) {
                const auto [w, c] = bags[d][i];
                const double* p = phi.data() + (offset[d] + i) * K;
                const double* lb = log_beta.data() + w * K;
                for (uint64_t k = 0; k < K; ++k) F += c * p[k] * (lb[k] + E[k] - std::log(p[k] + 1e-300));
            }
            double gsum = 0.0;
            for (double g : gamma[d]) gsum += g;
            F += C - mathfun::log_gamma(gsum);
            for (uint64_t k = 0; k < K; ++k)
                F += (alpha[k] - gamma[d][k]) * E[k] + mathfun::log_gamma(gamma[d][k]);
        }
        for (const auto& [i, j] : adj.links) {
            double sc = nu;
            for (uint64_t k = 0; k < K; ++k) sc += eta[k] * phi_bar[i][k] * phi_bar[j][k];
            // The exponential link's log-probability is the score itself, since ln exp(s) = s.
            F += s.link.kind == Link::Logistic ? log_sigmoid(sc) : sc;
        }
        history.emplace_back(t, F);

        // The tolerance is relative: with prev = -20000 and em_tol = 1e-5, the fit stops when F
        // moves by less than 0.2. The t > 0 test skips the first iteration, where prev is -inf.
        if (t > 0 && std::abs(F - prev) < s.em_tol * std::max(std::abs(prev), 1.0)) {
            converged = true;
            report(progress, t + 1, t + 1);  // the fit is complete either way
            break;
        }
        prev = F;
        // A false answer from the listener ends the fit with converged left false.
        if (!report(progress, t + 1, s.iters)) break;
    }

    RTMModel m;
    m.topic_word = zero_rows(K, V);
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t w = 0; w < V; ++w) m.topic_word[k][w] = std::exp(log_beta[w * K + k]);
    m.doc_topic = std::move(gamma);
    // Each gamma row is scaled to sum to 1, which is the mean of the fitted Dirichlet.
    for (auto& r : m.doc_topic) {
        double sum = 0.0;
        for (double v : r) sum += v;
        for (double& v : r) v /= sum;
    }
    m.phi_bar = std::move(phi_bar);
    m.eta = std::move(eta);
    m.nu = nu;
    m.fit_history = std::move(history);
    m.converged = converged;
    m.num_topics = K;
    m.link = s.link;
    return m;
}

// Every outer iteration clears the counts and reruns the sweeps from scratch. Sweep 0 gives each
// bag entry a uniform random topic; later sweeps remove the entry's whole count and redraw one
// topic for all of it from (n_dk + alpha) * w_k * (n_wk + beta) / (n_k + V * beta). N[d] is at
// least 1, so the divisions by it stay finite for empty documents.
RTMModel fit_rtm_gibbs(const RtmFitSettings& s, const std::vector<std::vector<uint32_t>>& documents,
                       std::span<const Pair> links, rng::ChaCha8& gen, const ProgressFn& progress) {
    const uint64_t D = documents.size(), K = s.num_topics, V = s.vocab_size;
    arrays::table_cells<double>(K, V);
    arrays::table_cells<double>(D, K);
    const Adjacency adj = build_adjacency(links, D);
    const uint64_t M = adj.links.size();

    struct Entry {
        uint32_t word;
        int64_t count;
        uint64_t topic;
    };
    std::vector<std::vector<Entry>> bags(D);
    std::vector<double> N(D);
    for (uint64_t d = 0; d < D; ++d) {
        for (const auto& [w, c] : to_bag(documents[d]))
            bags[d].push_back({static_cast<uint32_t>(w), static_cast<int64_t>(c), 0});
        N[d] = std::max<double>(1.0, static_cast<double>(documents[d].size()));
    }
    double neighbour_total = 0.0;
    for (const auto& nb : adj.neighbours) neighbour_total += static_cast<double>(nb.size());
    const double P = D >= 2 ? static_cast<double>(D) * static_cast<double>(D - 1) / 2.0 : 1.0;
    const double delta = M > 0 ? neighbour_total / P : 0.0;
    // P counts unordered pairs, and neighbour_total counts each link twice, so r = neighbour_total
    // * alpha^2. Example: D = 5 with 3 links gives P = 10, delta = 0.6, and with alpha 0.5, r =
    // 1.5.
    const double r = P * delta * s.alpha * s.alpha;
    const double vbeta = static_cast<double>(V) * s.beta;
    // The coefficients take the intercept correction of the exponential M-step: r stands for the
    // non-link mass at the prior mean (pi_k = alpha^2 against rho = the twice-counted link total), and
    // ln(S_k / (S_k + r)) alone is never positive, which would make shared topics repel linked
    // documents. Subtracting the intercept measures each topic against the link mass that shared
    // topics leave unexplained.
    const double pi_sum = static_cast<double>(K) * s.alpha * s.alpha;

    std::vector<std::vector<int64_t>> n_dk(D, std::vector<int64_t>(K));
    std::vector<int64_t> n_wk(V * K);  // word-major: a draw reads one word's K counts together
    std::vector<int64_t> n_k(K);
    // eta starts at 3, so in the first outer iteration w_k = exp(3 * q_k / N_d) is at least 1 and
    // favours topics the neighbours already hold.
    std::vector<double> eta(K, 3.0), w(K), p(K), q(K), S(K);
    Rows theta(D, std::vector<double>(K));
    double nu = 0.0;
    Trace history;
    // At least one sweep runs per iteration, and report never sees a total of zero.
    const uint64_t sweeps = std::max<uint64_t>(s.e_sweeps, 1);
    const uint64_t total = std::max<uint64_t>(s.iters, 1);

    // t starts at 1 and the exit test comes after each iteration, so iters = 0 still runs one
    // iteration.
    for (uint64_t t = 1;; ++t) {
        for (auto& r2 : n_dk) std::fill(r2.begin(), r2.end(), 0);
        std::fill(n_wk.begin(), n_wk.end(), 0);
        std::fill(n_k.begin(), n_k.end(), 0);
        for (uint64_t sw = 0; sw < sweeps; ++sw) {
            for (uint64_t d = 0; d < D; ++d) {
                std::fill(w.begin(), w.end(), 1.0);
                // Sweep 0 skips the neighbour weights, because the counts are still being built
                // and documents later in the order have none yet.
                if (sw > 0 && !adj.neighbours[d].empty()) {
                    std::fill(q.begin(), q.end(), 0.0);
                    for (uint64_t nb : adj.neighbours[d])
                        for (uint64_t k = 0; k < K; ++k) q[k] += static_cast<double>(n_dk[nb][k]) / N[nb];
                    for (uint64_t k = 0; k < K; ++k) w[k] = std::exp(eta[k] * q[k] * (1.0 / N[d]));
                }
                auto& nd = n_dk[d];
                for (Entry& e : bags[d]) {
                    const int64_t* nw = n_wk.data() + uint64_t{e.word} * K;
                    double T = 0.0;
                    if (sw > 0) {
                        // The entry's own count is removed before its conditional is computed, so
                        // it does not vote for its current topic.
                        nd[e.topic] -= e.count;
                        n_wk[uint64_t{e.word} * K + e.topic] -= e.count;
                        n_k[e.topic] -= e.count;
                        for (uint64_t k = 0; k < K; ++k) {
                            p[k] = (static_cast<double>(nd[k]) + s.alpha) * w[k] *
                                   (static_cast<double>(nw[k]) + s.beta) /
                                   (static_cast<double>(n_k[k]) + vbeta);
                            T += p[k];
                        }
                    } else {
                        std::fill(p.begin(), p.end(), 1.0);
                        T = static_cast<double>(K);
                    }
                    // rem is uniform in [0, T) and walks down the cumulative weights; the last
                    // topic takes whatever rounding leaves. Example with p = {1, 2, 1} and u =
                    // 0.6: rem = 2.4, then 1.4, then -0.6, so z = 1.
                    double rem = T * (static_cast<double>(gen.next_u64() >> 11) * 0x1.0p-53);
                    uint64_t z = K - 1;
                    for (uint64_t k = 0; k + 1 < K; ++k) {
                        rem -= p[k];
                        if (rem <= 0) {
                            z = k;
                            break;
                        }
                    }
                    e.topic = z;
                    nd[z] += e.count;
                    n_wk[uint64_t{e.word} * K + z] += e.count;
                    n_k[z] += e.count;
                }
            }
        }
        for (uint64_t d = 0; d < D; ++d) {
            double sum = 0.0;
            for (uint64_t k = 0; k < K; ++k) sum += static_cast<double>(n_dk[d][k]) + s.alpha;
            for (uint64_t k = 0; k < K; ++k) theta[d][k] = (static_cast<double>(n_dk[d][k]) + s.alpha) / sum;
        }
        std::fill(S.begin(), S.end(), 0.0);
        // Each link is summed from both ends, matching the twice-counted neighbour_total used
        // below.
        for (uint64_t d = 0; d < D; ++d)
            for (uint64_t nb : adj.neighbours[d])
                for (uint64_t k = 0; k < K; ++k) S[k] += theta[d][k] * theta[nb][k];
        double sum_s = 0.0;
        for (double v : S) sum_s += v;
        const double a = std::max(neighbour_total - sum_s, 1e-12);
        nu = M > 0 ? std::log(a) - std::log(std::max(1.0 - pi_sum, 0.0) * neighbour_total + a) : 0.0;
        double eta_sum = 0.0;
        for (uint64_t k = 0; k < K; ++k) {
            // This is the exponential M-step form with rho replaced by r. The 1e-300 floor keeps
            // the log finite when S_k = 0, and eta_k is 0 when S_k + r is 0.
            eta[k] = S[k] + r > 0 ? std::log(std::max(S[k] / (S[k] + r), 1e-300)) - nu : 0.0;
            eta_sum += eta[k];
        }
        // The trace holds the sum of the eta coefficients per iteration, not a likelihood.
        history.emplace_back(t, eta_sum);
        if (!report(progress, t, total)) break;
        if (t >= s.iters) break;
    }

    RTMModel m;
    m.topic_word = zero_rows(K, V);
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t v = 0; v < V; ++v)
            m.topic_word[k][v] = (static_cast<double>(n_wk[v * K + k]) + s.beta) / (static_cast<double>(n_k[k]) + vbeta);
    m.doc_topic = std::move(theta);
    // phi_bar comes from the final counts; documents with no words keep a zero row.
    m.phi_bar = zero_rows(D, K);
    for (uint64_t d = 0; d < D; ++d) {
        int64_t sum = 0;
        for (int64_t c : n_dk[d]) sum += c;
        if (sum > 0)
            for (uint64_t k = 0; k < K; ++k)
                m.phi_bar[d][k] = static_cast<double>(n_dk[d][k]) / static_cast<double>(sum);
    }
    m.eta = std::move(eta);
    m.fit_history = std::move(history);
    m.num_topics = K;
    // The intercept goes with the corrected coefficients: without it every positive score would
    // saturate the exponential link at 1 and rank nothing.
    m.nu = nu;
    // The Gibbs result always uses the exponential link whatever s.link says, and never reports
    // convergence.
    m.link = Link{Link::Exponential};
    m.converged = false;
    return m;
}

// The two backends take their arguments in different orders.
RTMModel fit_model(const RtmFitSettings& s, const corpus::Corpus& corpus, std::span<const Pair> links,
                   rng::ChaCha8& gen, const ProgressFn& progress, bool gibbs) {
    return gibbs ? fit_rtm_gibbs(s, corpus.documents, links, gen, progress)
                 : fit_rtm(corpus.documents, links, s, gen, progress);
}

// The exponential link is clamped to at most 1: a score of 0.5 gives exp = 1.65, reported as 1. a
// and b must be at least as long as eta.
double link_probability(std::span<const double> eta, double nu, Link link, std::span<const double> a,
                        std::span<const double> b) {
    double s = nu;
    for (size_t k = 0; k < eta.size(); ++k) s += (eta[k] * a[k]) * b[k];
    if (link.kind == Link::Exponential) return std::min(std::exp(s), 1.0);
    return sigmoid(s);
}

// This is the variational update of the E-step without the link term and with topics fixed. An
// empty bag returns the uniform 1/K vector. The result is the count-weighted mean phi, T / N, not
// the normalised gamma.
std::vector<double> infer_mean_assignment(const Rows& topic_word, double alpha, const Bag& bag, uint64_t iters,
                                          const ProgressFn& stop) {
    const size_t K = topic_word.size();
    std::vector<double> a(K, 1.0 / static_cast<double>(K));
    if (bag.empty()) return a;
    double N = 0.0;
    for (const auto& [w, c] : bag) N += c;
    // Only the columns of the bag's words are read, so only theirs are taken as logarithms.
    std::vector<double> logw(arrays::table_cells<double>(bag.size(), K));
    for (size_t i = 0; i < bag.size(); ++i)
        for (size_t k = 0; k < K; ++k) logw[i * K + k] = std::log(std::max(topic_word[k][bag[i].first], 1e-300));
    std::vector<double> gamma(K, alpha + N / static_cast<double>(K)), phi(bag.size() * K, 1.0 / static_cast<double>(K)),
        E(K);
    for (uint64_t it = 0; it < iters; ++it) {
        expected_log(gamma, E);
        for (size_t i = 0; i < bag.size(); ++i) {
            std::span<double> p(phi.data() + i * K, K);
            for (size_t k = 0; k < K; ++k) p[k] = logw[i * K + k] + E[k];
            softmax(p);
        }
        for (size_t k = 0; k < K; ++k) {
            double t = 0.0;
            for (size_t i = 0; i < bag.size(); ++i) t += bag[i].second * phi[i * K + k];
            gamma[k] = alpha + t;
        }
        // The stop check runs only after a full iteration, so gamma and phi are always consistent
        // when the loop breaks.
        if (!stop.keep_going(bag.size() * K)) break;
    }
    // With iters = 0, phi is still uniform and every entry of the result is 1/K.
    for (size_t k = 0; k < K; ++k) {
        double t = 0.0;
        for (size_t i = 0; i < bag.size(); ++i) t += bag[i].second * phi[i * K + k];
        a[k] = t / N;
    }
    return a;
}

std::vector<std::pair<uint64_t, double>> suggest(const Rows& phi_bar, std::span<const double> eta, double nu,
                                                 Link link, std::span<const double> a,
                                                 std::span<const uint64_t> exclude, uint64_t top_n) {
    // `scored` is built in ascending index order, which lets the stable sort keep ties by index.
    const std::unordered_set<uint64_t> skip(exclude.begin(), exclude.end());
    std::vector<std::pair<uint64_t, double>> scored;
    for (uint64_t d = 0; d < phi_bar.size(); ++d)
        if (!skip.count(d)) scored.emplace_back(d, link_probability(eta, nu, link, a, phi_bar[d]));
    // Highest first; NaN after every number; ties keep increasing index.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
        // With either score NaN, x comes first only when x is a number and y is NaN, so two NaNs
        // compare equal and keep index order. Scores {0.3, NaN, 0.7, 0.3} sort to indices 2, 0, 3,
        // 1.
        const bool xn = std::isnan(x.second), yn = std::isnan(y.second);
        if (xn || yn) return !xn && yn;
        return x.second > y.second;
    });
    // top_n = 0 returns an empty list.
    if (scored.size() > top_n) scored.resize(top_n);
    return scored;
}

}  // namespace morvel::rtm
