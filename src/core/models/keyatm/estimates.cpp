// What a keyword state estimates: switch rates, the collapsed log-likelihood, the effective
// topic-word rows, time prevalence and document-topic proportions.
#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "math/lgamma.h"
#include "models/dmr/prior.h"
#include "models/keyatm/state.h"

namespace morvel::keyatm {

using mathfun::log_gamma;

// Example: gamma1 = gamma2 = 1, nk_key = 3 and nk = 5 give (1 + 3) / (2 + 8) = 0.4. Topics without
// keywords and regular topics keep 0.
std::vector<double> KeyAtmModel::keyword_rate() const {
    std::vector<double> pi(num_topics, 0.0);
    for (uint64_t k = 0; k < num_keyword_topics && k < num_topics; ++k)
        if (num_keywords[k] > 0) pi[k] = (gamma1 + nk_key[k]) / (gamma1 + gamma2 + nk_key[k] + nk[k]);
    return pi;
}

// The first source that is set wins: the dynamic state's per-segment alpha, then the covariate
// regression, then alpha_vec, then the scalar alpha.
Rows KeyAtmModel::doc_prior_rows() const {
    const size_t D = ndk.size();
    if (dynamic) {
        Rows rows(D);
        for (size_t d = 0; d < D; ++d) {
            // A document maps to its segment, the segment to its state, and the state to that
            // state's alpha row.
            const uint64_t t = at_checked(dynamic->time_index, d);
            rows[d] = at_checked(dynamic->state_alpha, at_checked(dynamic->segment_state, t));
        }
        return rows;
    }
    if (lambda && covariates)
        return dmr::compute_doc_alpha(*lambda, *covariates, prior_offset ? &*prior_offset : nullptr, 0.0);
    if (alpha_vec) return Rows(D, *alpha_vec);
    return Rows(D, std::vector<double>(num_topics, alpha));
}

// The total token weight, used as the perplexity denominator.
double KeyAtmModel::total_weight() const {
    double w = 0.0;
    for (const auto& row : ndk)
        for (double x : row) w += x;
    return w;
}

// The collapsed log joint: a Dirichlet-multinomial term for each topic's regular words, one for
// each keyword topic's keyword list, a beta-binomial term for its switch counts, and a
// Dirichlet-multinomial term for each document under its prior row.
double KeyAtmModel::model_loglik() const {
    const uint64_t K = num_topics, V = num_types;
    const double Vb = static_cast<double>(V) * beta;
    const double lg_beta = log_gamma(beta), lg_Vb = log_gamma(Vb);
    double ll = 0.0;
    for (uint64_t k = 0; k < K; ++k) {
        const double* row = nkw.data() + k * V;
        double words = 0.0;
        for (uint64_t v = 0; v < V; ++v)  // an empty cell adds lnG(beta) - lnG(beta) = 0
            if (row[v] != 0.0) words += log_gamma(row[v] + beta) - lg_beta;
        ll += words + (lg_Vb - log_gamma(Vb + nk[k]));
    }
    const double lg_bkw = log_gamma(beta_keyword);
    // The log of 1 / B(gamma1, gamma2).
    const double lg_switch = log_gamma(gamma1 + gamma2) - log_gamma(gamma1) - log_gamma(gamma2);
    for (uint64_t k = 0; k < num_keyword_topics && k < K; ++k) {
        const uint64_t L = num_keywords[k];
        if (L == 0) continue;
        const double Lb = static_cast<double>(L) * beta_keyword;
        double words = 0.0;
        for (double n : nkw_key[k]) words += log_gamma(n + beta_keyword) - lg_bkw;
        ll += words + (log_gamma(Lb) - log_gamma(Lb + nk_key[k]));
        ll += lg_switch + log_gamma(gamma1 + nk_key[k]) + log_gamma(gamma2 + nk[k]) -
              log_gamma(gamma1 + gamma2 + nk_key[k] + nk[k]);
    }
    const Rows prior = doc_prior_rows();
    // Only documents that have both counts and a prior row are scored.
    for (size_t d = 0; d < std::min(ndk.size(), prior.size()); ++d) {
        const std::vector<double>& n = ndk[d];
        const std::vector<double>& a = prior[d];
        const size_t kk = std::min(n.size(), a.size());
        double A = 0.0, N = 0.0, cells = 0.0;
        for (double x : a) A += x;
        for (double x : n) N += x;
        for (size_t k = 0; k < kk; ++k) cells += log_gamma(n[k] + a[k]) - log_gamma(a[k]);
        ll += log_gamma(A) - log_gamma(N + A) + cells;
    }
    return ll;
}

// Each keyword topic mixes the regular word distribution (weight 1 - pi) with the keyword
// distribution (weight pi). The keyword mass lands on each keyword's vocabulary id.
std::vector<double> KeyAtmModel::topic_word_all() const {
    const uint64_t K = num_topics, V = num_types;
    const double Vb = static_cast<double>(V) * beta;
    const std::vector<double> pi = keyword_rate();
    std::vector<double> phi(K * V);
    for (uint64_t k = 0; k < K; ++k) {
        double* row = phi.data() + k * V;
        const double* n0 = nkw.data() + k * V;
        const double den = nk[k] + Vb;
        for (uint64_t v = 0; v < V; ++v) row[v] = (n0[v] + beta) / den;
        const uint64_t L = num_keywords[k];
        if (k < num_keyword_topics && L > 0) {
            const double keep = 1.0 - pi[k];
            for (uint64_t v = 0; v < V; ++v) row[v] *= keep;
            const double den1 = nk_key[k] + static_cast<double>(L) * beta_keyword;
            for (uint64_t j = 0; j < L; ++j) row[keywords[k][j]] += pi[k] * ((nkw_key[k][j] + beta_keyword) / den1);
        }
        double sum = 0.0;
        for (uint64_t v = 0; v < V; ++v) sum += row[v];
        // The two parts already sum to about 1; dividing by the sum removes rounding drift.
        for (uint64_t v = 0; v < V; ++v) row[v] /= sum;
    }
    return phi;
}

// Each segment gets its state's alpha normalised to proportions; segments in the same state get
// identical rows.
std::optional<Rows> KeyAtmModel::time_prevalence() const {
    if (!dynamic) return std::nullopt;
    Rows rows(dynamic->num_time);
    for (uint64_t t = 0; t < dynamic->num_time; ++t) {
        rows[t] = at_checked(dynamic->state_alpha, at_checked(dynamic->segment_state, t));
        double sum = 0.0;
        for (double x : rows[t]) sum += x;
        for (double& x : rows[t]) x /= sum;
    }
    return rows;
}

// The posterior mean (n + a) / (N + A). Example: n = {3, 1} and a = {0.5, 0.5} give {0.7, 0.3}.
Rows KeyAtmModel::doc_topic() const {
    const Rows prior = doc_prior_rows();
    const size_t D = std::min(prior.size(), ndk.size());
    Rows theta(D);
    for (size_t d = 0; d < D; ++d) {
        const std::vector<double>& n = ndk[d];
        const std::vector<double>& a = prior[d];
        double N = 0.0, A = 0.0;
        for (double x : n) N += x;
        for (double x : a) A += x;
        const double den = N + A;
        const size_t kk = std::min(n.size(), a.size());
        theta[d].resize(kk);
        for (size_t k = 0; k < kk; ++k) theta[d][k] = (n[k] + a[k]) / den;
    }
    return theta;
}

}  // namespace morvel::keyatm
