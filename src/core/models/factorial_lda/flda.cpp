/*
 * Fits factorial LDA, where each token's topic is a tuple of one component per factor, encoded in
 * mixed radix by TupleCode. Collapsed Gibbs sweeps alternate with gradient-ascent steps on
 * log-linear prior weights. State keeps doc×tuple, word×tuple and per-tuple counts, plus caches:
 * alpha_cache_ is each document's prior weight per tuple, 0 where the tuple contradicts observed
 * labels, and omega_cache_ is each word's prior weight per tuple. fit_flda checks table sizes,
 * constructs and initialises, then each iteration sweeps, steps the word and document weights,
 * recomputes both caches and checks they are finite. Estimates are averaged over the last
 * `samples` iterations and divided out in result().
 */
#include "models/factorial_lda/flda.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <new>
#include <string>

#include "base/checks.h"
#include "base/error.h"
#include "base/weighted_draw.h"
#include "math/digamma.h"

namespace morvel::factorial_lda {

namespace {

// Keeps every cached prior weight of a consistent tuple above 0, even when exp underflows.
constexpr double kCacheFloor = 1e-10;
// Clamps digamma's argument away from its pole at 0.
constexpr double kPsiFloor = 1e-10;
// Keeps logs and divisions finite when a sum is 0.
constexpr double kDenomFloor = 1e-300;

double psi(double y) { return mathfun::digamma(std::max(y, kPsiFloor)); }

using v4d = double __attribute__((vector_size(32)));
using v4i = int32_t __attribute__((vector_size(16)));

// out[x] = dt[x] (nw[x] + o[x]) / den[x], four tuples per register where AVX2 is there (the sweep
// is bound by these divisions). Each lane takes the scalar formula's roundings and the counts
// convert exactly (sign bit flipped, converted signed, 2^31 added back), so every clone gives the
// same bits.
__attribute__((target_clones("avx2", "default"))) void block_weights(double* __restrict out, const double* dt,
                                                                     const uint32_t* nw, const double* o,
                                                                     const double* den, size_t n) {
    // XOR with INT32_MIN, read as signed, gives count - 2^31; the double conversion and +2^31 are
    // exact. E.g. 5 becomes -2147483643, then 5.0.
    const v4i flip = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    size_t x = 0;
    // Four tuples per iteration; the remaining n mod 4 take the scalar formula below.
    for (; x + 4 <= n; x += 4) {
        v4i c;
        v4d a, b, d;
        std::memcpy(&c, nw + x, sizeof c);
        std::memcpy(&a, dt + x, sizeof a);
        std::memcpy(&b, o + x, sizeof b);
        std::memcpy(&d, den + x, sizeof d);
        const v4d count = __builtin_convertvector(c ^ flip, v4d) + 2147483648.0;
        const v4d w = a * (count + b) / d;
        std::memcpy(out + x, &w, sizeof w);
    }
    for (; x < n; ++x) out[x] = dt[x] * (static_cast<double>(nw[x]) + o[x]) / den[x];
}

}  // namespace

// ---- tuples

TupleCode::TupleCode(std::vector<uint64_t> factor_sizes) : sizes(std::move(factor_sizes)), strides(sizes.size(), 1) {
    // Row-major strides: the last factor varies fastest. Sizes {2, 3, 4} give strides {12, 4, 1}
    // and count 24.
    for (size_t k = sizes.size(); k-- > 1;) strides[k - 1] = strides[k] * sizes[k];
    // With no factors there is exactly one, empty, tuple.
    count = sizes.empty() ? 1 : strides[0] * sizes[0];
}

// E.g. with strides {12, 4, 1}, x = 17 gives 17/12 = 1 with remainder 5, then 5/4 = 1 with
// remainder 1, then 1: {1, 1, 1}.
std::vector<uint64_t> TupleCode::decode(uint64_t x) const {
    std::vector<uint64_t> c(sizes.size());
    for (size_t k = 0; k < sizes.size(); ++k) {
        c[k] = x / strides[k];
        x %= strides[k];
    }
    return c;
}

// Performs no range check: comps needs one entry per factor, each below its size, for the code to
// be a valid tuple.
uint64_t TupleCode::encode(std::span<const uint64_t> comps) const {
    uint64_t x = 0;
    for (size_t k = 0; k < sizes.size(); ++k) x += comps[k] * strides[k];
    return x;
}

// Lists every tuple's components in code order, so entry x describes tuple x.
std::vector<std::vector<uint64_t>> TupleCode::table() const {
    std::vector<std::vector<uint64_t>> out;
    out.reserve(count);
    for (uint64_t x = 0; x < count; ++x) out.push_back(decode(x));
    return out;
}

// ---- setup

State::State(const corpus::Corpus& corpus, const FldaConfig& config, const OmegaPriors& priors,
             const Observed& observed)
    : cfg_(config),
      docs_(corpus.documents),
      D_(corpus.documents.size()),
      V_(corpus.vocabulary.size()),
      K_(config.factor_sizes.size()),
      code_(config.factor_sizes) {
    // offset_[k] is factor k's first column in the Zsum_-wide tables; e.g. sizes {2, 3} give
    // offsets {0, 2} and Zsum_ 5.
    T_ = code_.count;
    offset_.resize(K_);
    Zsum_ = 0;
    for (size_t k = 0; k < K_; ++k) {
        offset_[k] = Zsum_;
        Zsum_ += config.factor_sizes[k];
    }
    // Components are tabulated once, T x K, so the inner loops read them instead of dividing.
    comp_.resize(T_ * K_);
    for (uint64_t x = 0; x < T_; ++x)
        for (size_t k = 0; k < K_; ++k) comp_[x * K_ + k] = code_.component(x, k);

    // Without observations every document is free; otherwise each row is empty or has K optional
    // labels, each below its factor's size.
    if (observed.empty()) {
        observed_.assign(D_, {});
    } else {
        if (observed.size() != D_)
            throw Panic(fmt::format("observed has {} rows but the corpus has {} documents", observed.size(), D_));
        for (const auto& row : observed) {
            if (row.empty()) continue;
            if (row.size() != K_) throw Panic(fmt::format("observed row has {} entries but K = {}", row.size(), K_));
            for (size_t k = 0; k < K_; ++k)
                if (row[k] && *row[k] >= config.factor_sizes[k])
                    throw Panic(fmt::format("observed label {} out of range for factor {} (Z = {})", *row[k], k,
                                            config.factor_sizes[k]));
        }
        observed_ = observed;
    }
    free_.resize(D_);
    for (uint64_t d = 0; d < D_; ++d)
        free_[d] = std::none_of(observed_[d].begin(), observed_[d].end(), [](const auto& e) { return e.has_value(); });

    // Prior means; factor tables are kept word-major (V x sum Z_k).
    omega_word_prior_.assign(V_, 0.0);
    // The background prior is used only when it has exactly V entries; otherwise its means stay 0.
    if (!config.symmetric_word_prior && priors.background.size() == V_) omega_word_prior_ = priors.background;
    factor_word_prior_.assign(V_ * Zsum_, 0.0);
    if (config.word_priors && priors.components.size() == K_)
        for (size_t k = 0; k < K_; ++k)
            for (uint64_t z = 0; z < config.factor_sizes[k] && z < priors.components[k].size(); ++z) {
                const auto& row = priors.components[k][z];
                // Priors are copied only where given; missing components or words keep mean 0.
                for (uint64_t w = 0; w < V_ && w < row.size(); ++w) factor_word_prior_[w * Zsum_ + offset_[k] + z] = row[w];
            }

    alpha_corpus_.assign(Zsum_, 0.0);
    alpha_doc_.assign(D_ * Zsum_, 0.0);
    alpha_bias_ = config.alpha_bias_init;
    beta_.assign(T_, 0.0);
    // The word weights start at their prior means.
    omega_word_ = omega_word_prior_;
    factor_word_ = factor_word_prior_;
    omega_background_ = config.omega_bias_init;

    alpha_cache_.assign(D_ * T_, 0.0);
    alpha_sum_.assign(D_, 0.0);
    omega_cache_.assign(V_ * T_, 0.0);
    omega_sum_.assign(T_, 0.0);
    doc_tuple_.assign(D_ * T_, 0);
    word_tuple_.assign(V_ * T_, 0);
    tuple_total_.assign(T_, 0);
    doc_len_.resize(D_);
    assign_.resize(D_);
    for (uint64_t d = 0; d < D_; ++d) {
        doc_len_[d] = static_cast<uint32_t>(docs_[d].size());
        assign_[d].assign(docs_[d].size(), 0);
    }
    doc_topic_acc_.assign(D_ * T_, 0.0);
    topic_word_acc_.assign(V_ * T_, 0.0);
    // At least one slot, so the draw buffer is never empty even if some factor has size 0.
    weights_.resize(std::max<uint64_t>(T_, 1));
    doc_term_.resize(T_);
    denom_.resize(T_);

    recompute_omega_cache();
    recompute_alpha_cache();
}

// Under sparsity a tuple's activity is logistic(beta_x), 0.5 at the initial beta = 0; otherwise it
// is 1.
double State::activity(uint64_t x) const { return cfg_.sparsity ? 1.0 / (std::exp(-beta_[x]) + 1.0) : 1.0; }

// A tuple is consistent when it matches every observed label of the document.
inline bool State::consistent(uint64_t d, uint64_t x) const {
    if (free_[d]) return true;
    const auto& row = observed_[d];
    for (size_t k = 0; k < K_; ++k)
        if (row[k] && comp_[x * K_ + k] != *row[k]) return false;
    return true;
}

// Updates the three counts and refreshes only tuple x's doc_term_ and denom_. doc_term_ must
// already describe document d, as sweep arranges.
inline void State::move(uint64_t d, uint64_t w, uint64_t x, int delta) {
    const uint32_t nd = doc_tuple_[d * T_ + x] += delta;
    word_tuple_[w * T_ + x] += delta;
    const uint32_t n = tuple_total_[x] += delta;
    doc_term_[x] = static_cast<double>(nd) + alpha_cache_[d * T_ + x];
    denom_[x] = static_cast<double>(n) + omega_sum_[x];
}

inline uint64_t State::draw(rng::ChaCha8& g, uint64_t n) {
    return rng::draw_positive_blocks(g, std::span<const double>(weights_.data(), n));
}

// For consistent tuples: alpha_cache = max(activity·exp(bias + Σ_k corpus and document weights of
// x's components), floor); inconsistent tuples get 0. alpha_sum_ is each document's row total.
void State::recompute_alpha_cache() {
    std::vector<double> b(T_);
    for (uint64_t x = 0; x < T_; ++x) b[x] = activity(x);
    for (uint64_t d = 0; d < D_; ++d) {
        const double* ad = &alpha_doc_[d * Zsum_];
        double* row = &alpha_cache_[d * T_];
        double sum = 0.0;
        for (uint64_t x = 0; x < T_; ++x) {
            double v = 0.0;
            if (consistent(d, x)) {
                double e = alpha_bias_;
                for (size_t k = 0; k < K_; ++k) {
                    const uint64_t c = offset_[k] + comp_[x * K_ + k];
                    e += alpha_corpus_[c] + ad[c];
                }
                v = std::max(b[x] * std::exp(e), kCacheFloor);
            }
            row[x] = v;
            sum += v;
        }
        alpha_sum_[d] = sum;
    }
}

// omega_cache[w][x] = max(exp(word weight + background + Σ_k factor weights of x's components for
// w), floor); omega_sum_[x] totals over words.
void State::recompute_omega_cache() {
    std::fill(omega_sum_.begin(), omega_sum_.end(), 0.0);
    for (uint64_t w = 0; w < V_; ++w) {
        const double base = omega_word_[w] + omega_background_;
        const double* fw = &factor_word_[w * Zsum_];
        double* row = &omega_cache_[w * T_];
        for (uint64_t x = 0; x < T_; ++x) {
            double e = base;
            for (size_t k = 0; k < K_; ++k) e += fw[offset_[k] + comp_[x * K_ + k]];
            const double v = std::max(std::exp(e), kCacheFloor);
            row[x] = v;
            omega_sum_[x] += v;
        }
    }
}

// ---- sampling

void State::initialise(rng::ChaCha8& g) {
    for (uint64_t d = 0; d < D_; ++d) {
        const auto& doc = docs_[d];
        for (size_t i = 0; i < doc.size(); ++i) {
            const uint32_t w = doc[i];
            const double* o = &omega_cache_[w * T_];
            // The first draw uses only word prior weights limited to consistent tuples; the counts
            // do not enter.
            for (uint64_t x = 0; x < T_; ++x) weights_[x] = consistent(d, x) ? o[x] : 0.0;
            const uint64_t x = draw(g, T_);
            assign_[d][i] = x;
            move(d, w, x, 1);
        }
    }
}

void State::sweep(rng::ChaCha8& g, bool block) {
    std::vector<uint64_t> old(K_), comps(K_);
    // omega_sum_ may have changed since the last sweep, so every denominator is rebuilt; move
    // keeps them current afterwards.
    for (uint64_t x = 0; x < T_; ++x) denom_[x] = static_cast<double>(tuple_total_[x]) + omega_sum_[x];
    for (uint64_t d = 0; d < D_; ++d) {
        const auto& doc = docs_[d];
        if (doc.empty()) continue;
        // doc_term_ is per document, so it is refreshed when a new document starts.
        for (uint64_t x = 0; x < T_; ++x)
            doc_term_[x] = static_cast<double>(doc_tuple_[d * T_ + x]) + alpha_cache_[d * T_ + x];
        const auto& row = observed_[d];
        const bool is_free = free_[d];
        for (size_t i = 0; i < doc.size(); ++i) {
            const uint32_t w = doc[i];
            if (i + 1 < doc.size()) {
                // The next token's word rows, fetched while this token is drawn.
                __builtin_prefetch(&omega_cache_[doc[i + 1] * T_]);
                __builtin_prefetch(&word_tuple_[doc[i + 1] * T_]);
            }
            const uint64_t x_old = assign_[d][i];
            // The token is removed first, so its conditional excludes its own count.
            move(d, w, x_old, -1);
            const double* o = &omega_cache_[w * T_];
            const uint32_t* nw = &word_tuple_[w * T_];
            uint64_t x_new;
            if (block) {
                // A tuple inconsistent with the document has alpha_dx = 0 and no tokens there, so
                // its weight is exactly 0.
                block_weights(weights_.data(), doc_term_.data(), nw, o, denom_.data(), T_);
                x_new = draw(g, T_);
            } else {
                // Every factor is drawn against the token's old tuple, not the components drawn
                // before it for this token.
                for (size_t k = 0; k < K_; ++k) old[k] = comp_[x_old * K_ + k];
                for (size_t k = 0; k < K_; ++k) {
                    // An observed component is kept as given and not drawn.
                    if (!is_free && row[k]) {
                        comps[k] = *row[k];
                        continue;
                    }
                    const uint64_t stride = code_.strides[k], Z = code_.sizes[k];
                    // The candidates keep the old tuple's other components. E.g. strides {3, 1}
                    // and x_old = 4, i.e. {1, 1}: for k = 1, first = 3, giving tuples 3, 4 and 5.
                    const uint64_t first = x_old - old[k] * stride;
                    for (uint64_t z = 0; z < Z; ++z) weights_[z] = weight(first + z * stride, nw, o);
                    comps[k] = draw(g, Z);
                }
                // The separately drawn components are re-encoded into one tuple code.
                x_new = code_.encode(comps);
            }
            move(d, w, x_new, 1);
            assign_[d][i] = x_new;
        }
    }
}

// ---- maximisation

void State::word_gradient(OmegaGrad& grad) const {
    grad.word.assign(V_, 0.0);
    grad.factor.assign(V_ * Zsum_, 0.0);
    // The per-tuple digamma terms do not depend on the word.
    std::vector<double> tuple_term_a(T_), tuple_term_b(T_);
    // ψ(Ω_x) and ψ(n_x + Ω_x) depend only on the tuple, so they are computed once instead of per
    // word.
    for (uint64_t x = 0; x < T_; ++x) {
        tuple_term_a[x] = psi(omega_sum_[x]);
        tuple_term_b[x] = psi(static_cast<double>(tuple_total_[x]) + omega_sum_[x]);
    }
    const double s2 = cfg_.sigma_omega * cfg_.sigma_omega;
    double total = 0.0;
    for (uint64_t w = 0; w < V_; ++w) {
        const double* o = &omega_cache_[w * T_];
        const uint32_t* nw = &word_tuple_[w * T_];
        double* gf = &grad.factor[w * Zsum_];
        double gw = 0.0;
        for (uint64_t x = 0; x < T_; ++x) {
            const double psi_o = psi(o[x]);
            // With no tokens the two word terms take the same argument.
            const double psi_on = nw[x] == 0 ? psi_o : psi(o[x] + static_cast<double>(nw[x]));
            // Gradient of the collapsed word likelihood in log weight: ω_wx·(ψ(Ω_x) - ψ(n_x + Ω_x)
            // + ψ(ω_wx + n_wx) - ψ(ω_wx)). It is added to every component of x, to the word's own
            // weight and to the background total.
            const double g = o[x] * (tuple_term_a[x] - tuple_term_b[x] + psi_on - psi_o);
            total += g;
            for (size_t k = 0; k < K_; ++k) gf[offset_[k] + comp_[x * K_ + k]] += g;
            gw += g;
        }
        const double* fw = &factor_word_[w * Zsum_];
        const double* fp = &factor_word_prior_[w * Zsum_];
        // The Gaussian prior pulls each weight toward its prior mean with strength 1/sigma²;
        // disabled weights get a zero gradient.
        for (uint64_t c = 0; c < Zsum_; ++c) gf[c] = cfg_.word_priors ? gf[c] - (fw[c] - fp[c]) / s2 : 0.0;
        grad.word[w] = cfg_.symmetric_word_prior ? 0.0 : gw - (omega_word_[w] - omega_word_prior_[w]) / s2;
    }
    // The background weight's prior has mean 0.
    grad.bias = total - omega_background_ / (cfg_.sigma_omega_bias * cfg_.sigma_omega_bias);
}

// Ascends one step; the caches are stale until recompute_omega_cache runs.
void State::word_step() {
    OmegaGrad grad;
    word_gradient(grad);
    for (uint64_t w = 0; w < V_; ++w) {
        if (K_ > 0 && cfg_.word_priors)
            for (uint64_t c = 0; c < Zsum_; ++c) factor_word_[w * Zsum_ + c] += cfg_.step_omega * grad.factor[w * Zsum_ + c];
        if (!cfg_.symmetric_word_prior) omega_word_[w] += cfg_.step_omega * grad.word[w];
    }
    omega_background_ += cfg_.step_omega_bias * grad.bias;
}

void State::doc_gradient(AlphaGrad& grad, uint64_t it) const {
    grad.corpus.assign(Zsum_, 0.0);
    grad.doc.assign(D_ * Zsum_, 0.0);
    grad.beta.assign(T_, 0.0);
    std::vector<double> b(T_);
    for (uint64_t x = 0; x < T_; ++x) b[x] = activity(x);
    const double s2 = cfg_.sigma_alpha * cfg_.sigma_alpha;
    double ga = 0.0;
    for (uint64_t d = 0; d < D_; ++d) {
        // ψ(A_d) - ψ(N_d + A_d) is the same for every tuple of document d.
        const double base = psi(alpha_sum_[d]) - psi(static_cast<double>(doc_len_[d]) + alpha_sum_[d]);
        const double* a = &alpha_cache_[d * T_];
        const uint32_t* nd = &doc_tuple_[d * T_];
        double* gd = &grad.doc[d * Zsum_];
        for (uint64_t x = 0; x < T_; ++x) {
            // Consistent tuples keep at least the floor, so exactly 0 marks only inconsistent
            // ones.
            if (a[x] == 0.0) continue;  // an inconsistent tuple contributes nothing
            const double psi_a = psi(a[x]);
            const double psi_an = nd[x] == 0 ? psi_a : psi(a[x] + static_cast<double>(nd[x]));
            const double g = a[x] * (base + psi_an - psi_a);
            for (size_t k = 0; k < K_; ++k) {
                const uint64_t c = offset_[k] + comp_[x * K_ + k];
                grad.corpus[c] += g;
                gd[c] += g;
            }
            // Since alpha ∝ logistic(beta), d log alpha/d beta = 1 - activity.
            if (cfg_.sparsity) grad.beta[x] += (1.0 - b[x]) * g;
            ga += g;
        }
        const double* ad = &alpha_doc_[d * Zsum_];
        for (uint64_t c = 0; c < Zsum_; ++c) gd[c] -= ad[c] / s2;
    }
    for (uint64_t c = 0; c < Zsum_; ++c) grad.corpus[c] -= alpha_corpus_[c] / s2;
    const bool learn_beta = cfg_.sparsity && it >= cfg_.weight_burnin;
    for (uint64_t x = 0; x < T_; ++x)
        grad.beta[x] = learn_beta ? grad.beta[x] + ((cfg_.delta0 - 1.0) * (1.0 - b[x]) - (cfg_.delta1 - 1.0) * b[x]) : 0.0;
    grad.bias = ga - alpha_bias_ / (cfg_.sigma_alpha_bias * cfg_.sigma_alpha_bias);
}

// Applies the steps only; alpha_cache_ keeps the old weights until recompute_alpha_cache runs.
void State::doc_step(uint64_t it) {
    AlphaGrad grad;
    doc_gradient(grad, it);
    for (uint64_t c = 0; c < Zsum_; ++c) {
        alpha_corpus_[c] += cfg_.step_alpha_corpus * grad.corpus[c];
        for (uint64_t d = 0; d < D_; ++d) alpha_doc_[d * Zsum_ + c] += cfg_.step_alpha_doc * grad.doc[d * Zsum_ + c];
    }
    alpha_bias_ += cfg_.step_alpha_bias * grad.bias;
    if (cfg_.sparsity && it >= cfg_.weight_burnin)
        for (uint64_t x = 0; x < T_; ++x) beta_[x] += cfg_.step_beta * grad.beta[x];
}

// ---- estimates

double State::log_likelihood() const {
    // Word factors per (word, tuple) once; the per-token sum then multiplies table entries.
    std::vector<double> q(V_ * T_), p(T_);
    // q[w][x] is the tuple's smoothed word probability, computed once per (word, tuple) instead of
    // once per token.
    for (uint64_t w = 0; w < V_; ++w)
        for (uint64_t x = 0; x < T_; ++x)
            q[w * T_ + x] = (static_cast<double>(word_tuple_[w * T_ + x]) + omega_cache_[w * T_ + x]) /
                            (static_cast<double>(tuple_total_[x]) + omega_sum_[x]);
    double ll = 0.0;
    for (uint64_t d = 0; d < D_; ++d) {
        const double denom = static_cast<double>(doc_len_[d]) + alpha_sum_[d];
        for (uint64_t x = 0; x < T_; ++x)
            p[x] = (static_cast<double>(doc_tuple_[d * T_ + x]) + alpha_cache_[d * T_ + x]) / denom;
        for (uint32_t w : docs_[d]) {
            const double* qw = &q[w * T_];
            double s = 0.0;
            for (uint64_t x = 0; x < T_; ++x) s += p[x] * qw[x];
            // The log-likelihood of each token is log Σ_x θ_dx·q_wx, floored so an all-zero
            // mixture stays finite.
            ll += std::log(std::max(s, kDenomFloor));
        }
    }
    return ll;
}

// The returned word's first letter tells check_finite which prior failed.
const char* State::non_finite_prior() const {
    if (!checks::all_finite(alpha_sum_)) return "document";
    if (!checks::all_finite(omega_sum_)) return "word";
    return nullptr;
}

// Adds this iteration's smoothed document and word distributions; result() divides by the number
// of samples taken.
void State::accumulate_sample() {
    for (uint64_t d = 0; d < D_; ++d) {
        const double denom = std::max(static_cast<double>(doc_len_[d]) + alpha_sum_[d], kDenomFloor);
        for (uint64_t x = 0; x < T_; ++x)
            doc_topic_acc_[d * T_ + x] += (static_cast<double>(doc_tuple_[d * T_ + x]) + alpha_cache_[d * T_ + x]) / denom;
    }
    std::vector<double> denom(T_);
    for (uint64_t x = 0; x < T_; ++x)
        denom[x] = std::max(static_cast<double>(tuple_total_[x]) + omega_sum_[x], kDenomFloor);
    for (uint64_t w = 0; w < V_; ++w)
        for (uint64_t x = 0; x < T_; ++x)
            topic_word_acc_[w * T_ + x] +=
                (static_cast<double>(word_tuple_[w * T_ + x]) + omega_cache_[w * T_ + x]) / denom[x];
    samples_taken_ += 1.0;
}

FactorialLDAModel State::result(Trace history) const {
    FactorialLDAModel m;
    // With no samples taken the divisor is 1, so the averages stay 0.
    const double div = std::max(samples_taken_, 1.0);
    m.factor_sizes = cfg_.factor_sizes;
    m.tuples = code_.table();
    m.num_tuples = T_;
    m.topic_word.assign(T_, std::vector<double>(V_));
    // Word-major tables are turned into topic_word[x][w] and factor_word[k][z][w].
    for (uint64_t w = 0; w < V_; ++w)
        for (uint64_t x = 0; x < T_; ++x) m.topic_word[x][w] = topic_word_acc_[w * T_ + x] / div;
    m.doc_topic.resize(D_);
    for (uint64_t d = 0; d < D_; ++d) {
        m.doc_topic[d].resize(T_);
        for (uint64_t x = 0; x < T_; ++x) m.doc_topic[d][x] = doc_topic_acc_[d * T_ + x] / div;
    }
    m.omega_word = omega_word_;
    m.factor_word.resize(K_);
    for (size_t k = 0; k < K_; ++k) {
        m.factor_word[k].assign(cfg_.factor_sizes[k], std::vector<double>(V_));
        for (uint64_t z = 0; z < cfg_.factor_sizes[k]; ++z)
            for (uint64_t w = 0; w < V_; ++w) m.factor_word[k][z][w] = factor_word_[w * Zsum_ + offset_[k] + z];
    }
    m.tuple_activity.resize(T_);
    for (uint64_t x = 0; x < T_; ++x) m.tuple_activity[x] = activity(x);
    m.fit_history = std::move(history);
    m.omega_background = omega_background_;
    // Set to true in every case.
    m.converged = true;
    return m;
}

// ---- the fit

namespace {

// The steps are plain gradient ascent: too long a step (or too tight a prior, whose pull is
// weight / sigma^2 per step) overshoots and grows without bound. Stop before anything is stored.
void check_finite(const State& s, uint64_t it) {
    const char* prior = s.non_finite_prior();
    if (!prior) return;
    const bool doc = prior[0] == 'd';
    std::string fix;
    // At iteration 0 only the initial biases have acted, so the fault lies with them.
    if (it == 0)
        fix = doc ? "use a smaller alpha_bias_init" : "use a smaller omega_bias_init";  // exp overflowed
    else
        fix = doc ? "use smaller step_alpha_doc, step_alpha_corpus, step_alpha_bias or step_beta, or larger "
                    "sigma_alpha or sigma_alpha_bias"
                  : "use smaller step_omega or step_omega_bias, or larger sigma_omega or sigma_omega_bias";
    throw ValueError(fmt::format("FactorialLDA fit diverged: the {} prior weights are not finite at iteration {}; {}",
                                 prior, it, fix));
}

// D x T, T x V and sum Z_k x (V + D) with checked arithmetic: a problem whose tables cannot be
// formed is refused before anything is allocated.
void check_sizes(const FldaConfig& cfg, uint64_t D, uint64_t V) {
    // T = Π Z_k and Z = Σ Z_k; then D·T, T·V and Z·(V + D) are formed with overflow checks and
    // capped at 2^40 cells.
    uint64_t T = 1, Z = 0, a = 0, b = 0, c = 0, zvd = 0;
    bool over = false;
    for (uint64_t z : cfg.factor_sizes) {
        over |= __builtin_mul_overflow(T, z, &T);
        over |= __builtin_add_overflow(Z, z, &Z);
    }
    over |= __builtin_mul_overflow(D, T, &a);
    over |= __builtin_mul_overflow(T, V, &b);
    over |= __builtin_add_overflow(V, D, &zvd);
    over |= __builtin_mul_overflow(Z, zvd, &c);
    constexpr uint64_t kMaxCells = uint64_t{1} << 40;  // 8 TiB of doubles: beyond any memory
    if (over || T > kMaxCells || a > kMaxCells || b > kMaxCells || c > kMaxCells)
        throw ValueError(fmt::format(
            "FactorialLDA cannot allocate its tables: {} tuples over {} documents and {} words are too many", T, D, V));
}

}  // namespace

FactorialLDAModel fit_flda(const corpus::Corpus& corpus, const FldaConfig& cfg, const OmegaPriors& priors,
                           const Observed& observed, const ProgressFn& progress, rng::ChaCha8& rng) {
    corpus::check_count_range(corpus, "FactorialLDA");
    check_sizes(cfg, corpus.documents.size(), corpus.vocabulary.size());
    // Construction sits in an optional, so an allocation failure becomes a ValueError naming the
    // problem size.
    std::optional<State> st;
    try {
        st.emplace(corpus, cfg, priors, observed);
    } catch (const std::bad_alloc&) {
        throw ValueError(fmt::format("FactorialLDA cannot allocate its tables for {} documents and {} words",
                                     corpus.documents.size(), corpus.vocabulary.size()));
    }
    State& s = *st;
    // Catches initial biases whose exp overflowed, before any token is drawn.
    check_finite(s, 0);
    s.initialise(rng);
    const uint64_t iters = cfg.iters;
    // A value of 0 counts as 1, so every sweep is a block sweep; e.g. 3 makes iterations 3, 6, 9…
    // block and the rest per-factor.
    const uint64_t block_freq = std::max<uint64_t>(cfg.block_freq, 1);
    const uint64_t kept = std::max<uint64_t>(cfg.samples, 1);
    // E.g. iters 100 with samples 10 averages iterations 91 to 100; when samples ≥ iters, every
    // iteration is kept.
    const uint64_t collect_start = iters > kept ? iters - kept : 0;
    Trace history;
    for (uint64_t it = 1; it <= iters; ++it) {
        s.sweep(rng, it % block_freq == 0);
        // Word weights move only from weight_burnin on; document weights move every iteration.
        if (it >= cfg.weight_burnin) s.word_step();
        s.doc_step(it);
        // Both caches are rebuilt after the steps so the next sweep, check and likelihood read the
        // new weights.
        s.recompute_alpha_cache();
        s.recompute_omega_cache();
        check_finite(s, it);
        if (cfg.eval_every > 0 && it % cfg.eval_every == 0) history.emplace_back(it, s.log_likelihood());
        if (it > collect_start) s.accumulate_sample();
        // With a progress callback set, bare(it, iters) decides; otherwise keep_going does. False
        // ends the loop.
        if (progress.is_set() ? !progress.bare(it, iters) : !progress.keep_going()) break;
    }
    // The final likelihood is recorded under iters even when the loop ended earlier.
    history.emplace_back(iters, s.log_likelihood());
    return s.result(std::move(history));
}

}  // namespace morvel::factorial_lda
