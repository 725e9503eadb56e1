/*
 * Implements the SAGE Gibbs state: the prior's names, background log-frequencies, per-cell word
 * distributions built as a softmax of background plus three deviation tables, random
 * initialisation, the token sweep, the word log-likelihood and the penalised deviation re-fit. The
 * expected order is set_background, then initialize (which computes beta from zero deviations and
 * assigns topics), then sweeps with re-fits between them. A re-fit changes only the deviations and
 * beta; counts and assignments belong to the sweep. It copies the counts cell-major into a
 * KappaProblem and minimises kappa_objective with L-BFGS, under weights from penalty_weights.
 */
#include "models/sage/model.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "base/error.h"
#include "math/lbfgs.h"
#include "math/simd.h"
#include "models/gibbs/fold_in.h"

namespace morvel::sage {

// ---- prior

SagePrior SagePrior::parse(std::string_view text) {
    // Matching is exact, so a capitalised or padded name falls through to the ValueError.
    if (text == "gaussian" || text == "normal" || text == "ridge") return {Gaussian};
    if (text == "laplace" || text == "sparse") return {Laplace};
    if (text == "jeffreys") return {Jeffreys};
    throw ValueError(fmt::format("prior must be 'laplace', 'gaussian', or 'jeffreys', got '{}'", text));
}

const char* SagePrior::name() const {
    switch (kind) {
        case Gaussian: return "gaussian";
        case Laplace: return "laplace";
        case Jeffreys: return "jeffreys";
    }
    // Reached only when kind holds a value outside the three enumerators.
    panic("unknown SAGE prior");
}

// ---- state

SageModel::SageModel(uint64_t K, uint64_t G, uint64_t V, SagePrior prior_, double alpha_, double prior_variance_)
    : alpha(K, alpha_),
      m(V, 0.0),
      kappa_topic(K * V, 0.0),
      kappa_group(G * V, 0.0),
      kappa_interaction(K * G * V, 0.0),
      beta(K * G * V, 0.0),
      n_kgv(K * G * V, 0),
      n_kg(K * G, 0),
      num_topics(K),
      num_groups(G),
      num_words(V),
      prior_variance(prior_variance_),
      prior(prior_) {}

void SageModel::set_background(const Docs& docs) {
    const uint64_t V = num_words;
    std::vector<uint64_t> count(V, 0);
    uint64_t total = 0;
    for (const auto& doc : docs)
        for (uint32_t v : doc) {
            ++at_checked(count, v);
            ++total;
        }
    // The total is clamped to 1, so an empty corpus gives every word ln(1) = 0 instead of a
    // division by zero; with 200 tokens a word seen 4 times gets ln(0.02) and an unseen one
    // ln(1/200).
    const double a = static_cast<double>(std::max<uint64_t>(total, 1));
    for (uint64_t v = 0; v < V; ++v)
        m[v] = count[v] > 0 ? std::log(static_cast<double>(count[v]) / a) : std::log(1.0 / a);
}

void SageModel::recompute_beta() {
    const uint64_t K = num_topics, G = num_groups, V = num_words;
    std::vector<double> row(V);
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t g = 0; g < G; ++g) {
            const uint64_t e = k * G + g;
            const double* kt = &kappa_topic[k * V];
            const double* kg = &kappa_group[g * V];
            const double* ki = &kappa_interaction[e * V];
            // Subtracting the row maximum keeps every exponent at or below zero, so exp cannot
            // overflow and the sum is at least 1.
            double mx = -std::numeric_limits<double>::infinity();
            for (uint64_t v = 0; v < V; ++v) {
                // The same grouping of additions as the re-fit's objective, so beta and the
                // objective see identical logits.
                row[v] = ((m[v] + kt[v]) + kg[v]) + ki[v];
                mx = std::max(mx, row[v]);
            }
            double sum = 0.0;
            for (uint64_t v = 0; v < V; ++v) {
                row[v] = std::exp(row[v] - mx);
                sum += row[v];
            }
            // slot(k, g, v) = g*V*K + v*K + k, so word v of this cell is at out[v * K]; with K=3,
            // V=4, g=1, k=2 the base is 14 and v=1 lands at 17.
            double* out = &beta[g * V * K + k];
            for (uint64_t v = 0; v < V; ++v) out[v * K] = row[v] / sum;
        }
}

void SageModel::initialize(const Docs& docs, std::span<const uint32_t> groups, rng::Pcg64Mcg& g) {
    MORVEL_ASSERT(groups.size() == docs.size(), "SAGE: one group per document");
    // With the constructor's zero deviations every cell's beta is softmax(m) at this point.
    recompute_beta();
    const uint64_t K = num_topics, G = num_groups;
    std::vector<std::vector<uint32_t>> fresh(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        fresh[d].resize(docs[d].size());
        for (uint32_t& t : fresh[d]) t = static_cast<uint32_t>(rng::uniform_index(g, K));
    }
    z = std::move(fresh);
    // Counts are incremented, not reset, so this expects the zero tables the constructor leaves.
    for (size_t d = 0; d < docs.size(); ++d) {
        const uint64_t grp = groups[d];
        MORVEL_ASSERT(grp < G, "SAGE: group index out of range");
        for (size_t i = 0; i < docs[d].size(); ++i) {
            MORVEL_ASSERT(docs[d][i] < num_words, "SAGE: word id outside the vocabulary");
            ++n_kgv[slot(z[d][i], grp, docs[d][i])];
            ++n_kg[z[d][i] * G + grp];
        }
    }
}

namespace {

using simd::load2;
using simd::store2;
using simd::v2d;

constexpr size_t kAhead = 1;  // tokens between a prefetch and its use

}  // namespace

bool run_sweep_sage(SageModel& s, const Docs& docs, std::span<const uint32_t> groups, rng::Pcg64Mcg& caller_g,
                    const ProgressFn* stop) {
    const uint64_t K = s.num_topics, G = s.num_groups, V = s.num_words;
    // The advanced state is copied back on both returns, so the caller's generator continues from
    // where the sweep stopped.
    rng::Pcg64Mcg g = caller_g;  // a local copy stays in registers; handed back at the end
    // The document's topic counts as doubles (exact integers): no conversion per topic and token.
    std::vector<double> nd(K);
    std::vector<double> w(K);
    const double* alpha = s.alpha.data();
    MORVEL_ASSERT(groups.size() == docs.size() && s.z.size() == docs.size(), "SAGE: sweep before the start");
    for (size_t d = 0; d < docs.size(); ++d) {
        const auto& doc = docs[d];
        auto& zd = s.z[d];
        const uint64_t grp = groups[d];
        MORVEL_ASSERT(grp < G && zd.size() == doc.size(), "SAGE: document and its state disagree");
        std::fill(nd.begin(), nd.end(), 0.0);
        // The document's topic counts are rebuilt from its assignments, so nothing carries over
        // between documents.
        for (uint32_t k : zd) nd[k] += 1.0;
        // Per-group bases: adding v*K gives word v's K adjacent values and counts; n_kg is indexed
        // k*G + g, hence the stride G on total_g.
        const double* beta_g = &s.beta[grp * V * K];
        uint32_t* count_g = &s.n_kgv[grp * V * K];
        uint32_t* total_g = &s.n_kg[grp];
        for (size_t i = 0; i < doc.size(); ++i) {
            if (i + kAhead < doc.size()) {
                // A later token's rows are known now; fetching them hides most of a cache miss.
                const uint64_t next = uint64_t{doc[i + kAhead]} * K;
                // Eight doubles and sixteen counts each span 64 bytes, so one prefetch per such
                // span covers the row; the counts are fetched for writing.
                for (uint64_t k = 0; k < K; k += 8) __builtin_prefetch(beta_g + next + k);
                for (uint64_t k = 0; k < K; k += 16) __builtin_prefetch(count_g + next + k, 1);
            }
            const uint64_t row = uint64_t{doc[i]} * K;
            const double* b = beta_g + row;
            uint32_t* cnt = count_g + row;
            uint32_t k = zd[i];
            // The token's own assignment is removed first, so its weights are conditioned on every
            // other token.
            --cnt[k];
            --total_g[k * G];
            nd[k] -= 1.0;
            // The total in four interleaved partial sums, two two-wide vectors: one chain of K
            // dependent additions would be most of a token's time, and the order moves S by
            // rounding only. The selection then subtracts the weights in topic order.
            v2d lo = {0.0, 0.0}, hi = {0.0, 0.0};
            uint64_t j = 0;
            // With K=10, topics 0-7 go through the two-wide pairs and 8-9 through the scalar tail,
            // which adds into lo[0]'s value.
            for (; j + 4 <= K; j += 4) {
                const v2d w0 = (load2(nd.data() + j) + load2(alpha + j)) * load2(b + j);
                const v2d w1 = (load2(nd.data() + j + 2) + load2(alpha + j + 2)) * load2(b + j + 2);
                store2(w.data() + j, w0);
                store2(w.data() + j + 2, w1);
                lo += w0;
                hi += w1;
            }
            double s0 = lo[0];
            for (; j < K; ++j) {
                w[j] = (nd[j] + alpha[j]) * b[j];
                s0 += w[j];
            }
            k = gibbs::select_topic(w.data(), K, (s0 + lo[1]) + (hi[0] + hi[1]), g);
            ++cnt[k];
            ++total_g[k * G];
            nd[k] += 1.0;
            zd[i] = k;
        }
        // A stop is only honoured between documents, so every finished document leaves counts and
        // assignments in agreement.
        if (stop && !stop->keep_going(doc.size() * K)) {
            caller_g = g;
            return false;
        }
    }
    caller_g = g;
    return true;
}

double log_likelihood(const SageModel& s) {
    // Every (cell, word) once, in storage order.
    double ll = 0.0;
    // n_kgv and beta share one layout, so index i pairs a count with its own probability; the
    // 1e-300 floor keeps an underflowed beta from giving ln(0).
    for (size_t i = 0; i < s.n_kgv.size(); ++i)
        if (s.n_kgv[i] > 0) ll += static_cast<double>(s.n_kgv[i]) * std::log(std::max(s.beta[i], 1e-300));
    return ll;
}

// ---- deviation re-fit

uint64_t kappa_size(const SageModel& s) {
    // With K=2, G=3, V=100 this is 100 * (2 + 3 + 6) = 1100 entries.
    return s.num_words * (s.num_topics + s.num_groups + s.num_topics * s.num_groups);
}

// Counts are reordered from the word-major slot layout into cell-major rows e*V + v, as doubles.
KappaProblem::KappaProblem(const SageModel& s)
    : num_topics(s.num_topics),
      num_groups(s.num_groups),
      num_words(s.num_words),
      m(s.m),
      counts(s.n_kgv.size()),
      totals(s.n_kg.begin(), s.n_kg.end()) {
    const uint64_t K = num_topics, G = num_groups, V = num_words;
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t g = 0; g < G; ++g)
            for (uint64_t v = 0; v < V; ++v) counts[(k * G + g) * V + v] = s.count_at(k, g, v);
}

double kappa_objective(const KappaProblem& p, std::span<const double> x, std::span<const double> w,
                       std::span<double> grad) {
    const uint64_t K = p.num_topics, G = p.num_groups, V = p.num_words;
    const uint64_t M = V * (K + G + K * G);
    MORVEL_ASSERT(x.size() == M && w.size() == M && grad.size() == M, "SAGE: deviation vector has the wrong size");
    // Zeroing matters: cells skipped for having no tokens must leave zero gradient, and topic and
    // group rows only accumulate.
    std::fill(grad.begin(), grad.end(), 0.0);
    const double* xt = x.data();
    const double* xg = xt + K * V;
    const double* xi = xg + G * V;
    double* gt = grad.data();
    double* gg = gt + K * V;
    double* gi = gg + G * V;
    std::vector<double> eta(V), ex(V);
    double ll = 0.0;
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t g = 0; g < G; ++g) {
            const uint64_t e = k * G + g;
            // A cell without tokens adds nothing to the likelihood or its gradient.
            const double Ne = p.totals[e];
            if (Ne == 0.0) continue;
            const double* c = &p.counts[e * V];
            const double* t = xt + k * V;
            const double* gr = xg + g * V;
            const double* in = xi + e * V;
            double mu = -std::numeric_limits<double>::infinity();
            for (uint64_t v = 0; v < V; ++v) {
                eta[v] = ((p.m[v] + t[v]) + gr[v]) + in[v];
                mu = std::max(mu, eta[v]);
            }
            double sum = 0.0;
            for (uint64_t v = 0; v < V; ++v) {
                ex[v] = std::exp(eta[v] - mu);
                sum += ex[v];
            }
            // log_z is the log-sum-exp of the cell's logits, so eta[v] - log_z is the
            // log-probability of word v.
            const double log_z = mu + std::log(sum);
            double* dt = gt + k * V;
            double* dg = gg + g * V;
            double* di = gi + e * V;
            for (uint64_t v = 0; v < V; ++v) {
                const double cv = c[v];
                ll += cv * (eta[v] - log_z);
                // c_v - N_e p_v with p_v = exp(eta_v - mu) / sum: the softmax without a second exp.
                const double r = cv - Ne * (ex[v] / sum);
                // A topic row and a group row are shared by several cells and so accumulate, while
                // an interaction row belongs to one cell and is set once.
                dt[v] += r;
                dg[v] += r;
                di[v] = r;
            }
        }
    // Subtracts the penalty 0.5 * w * x^2 from the likelihood and turns the gradient into that of
    // the negated total, so the minimiser maximises the penalised likelihood.
    for (uint64_t i = 0; i < M; ++i) {
        ll -= 0.5 * w[i] * x[i] * x[i];
        grad[i] = -(grad[i] - w[i] * x[i]);
    }
    return -ll;
}

std::vector<double> penalty_weights(const SageModel& s, std::span<const double> x, bool first) {
    std::vector<double> w(x.size());
    const double s2 = s.prior_variance;
    if (s.prior.kind == SagePrior::Gaussian) {
        std::fill(w.begin(), w.end(), 1.0 / s2);
        return w;
    }
    // Reweighting from an all-zero start would give every entry the largest weight and pin it there.
    if (first && std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; })) {
        std::fill(w.begin(), w.end(), 1.0);
        return w;
    }
    // Laplace with prior_variance 1 gives 2 at x = 0.5 and 1000 at x = 0; Jeffreys gives 4 at x =
    // 0.5 and 1e6 at x = 0; the floors keep both finite at zero.
    for (size_t i = 0; i < x.size(); ++i)
        w[i] = s.prior.kind == SagePrior::Laplace ? 1.0 / (std::max(std::fabs(x[i]), 0.001) * s2)
                                                  : 1.0 / std::max(x[i] * x[i], 1e-6);
    return w;
}

namespace {

constexpr double kKappaTol = 1e-4;
constexpr size_t kKappaPairs = 7;

bool all_finite(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double a) { return std::isfinite(a); });
}

}  // namespace

bool optimize_kappa(SageModel& s, uint64_t max_iterations) {
    const uint64_t K = s.num_topics, G = s.num_groups, V = s.num_words;
    std::vector<double> x;
    x.reserve(kappa_size(s));
    // Packed in kappa_size order: topic rows, group rows, interaction rows.
    x.insert(x.end(), s.kappa_topic.begin(), s.kappa_topic.end());
    x.insert(x.end(), s.kappa_group.begin(), s.kappa_group.end());
    x.insert(x.end(), s.kappa_interaction.begin(), s.kappa_interaction.end());

    const KappaProblem problem(s);
    // Gaussian weights do not depend on x, so reweighting would repeat the same problem; the other
    // priors reweight from each run's result.
    const int runs = s.prior.kind == SagePrior::Gaussian ? 1 : 4;
    for (int run = 0; run < runs; ++run) {
        // The first run's flag lets an all-zero start take weight 1.0 instead of the floored
        // maximum.
        const std::vector<double> w = penalty_weights(s, x, run == 0);
        // Returning here leaves the model untouched, because only the local x has been changed so
        // far.
        if (!all_finite(w)) return false;
        const variational::lbfgs::Objective objective = [&](const std::vector<double>& at) {
            std::pair<double, std::vector<double>> out{0.0, std::vector<double>(at.size())};
            out.first = kappa_objective(problem, at, w, out.second);
            return out;
        };
        x = variational::lbfgs::lbfgs_core(std::move(x), objective, max_iterations, kKappaTol, kKappaPairs).first;
        if (!all_finite(x)) return false;
    }
    // The final point is also refused when the weights it would yield are not finite.
    if (runs > 1 && !all_finite(penalty_weights(s, x, false))) return false;

    // Unpacked in the packing order; beta is then rebuilt so the next sweep samples under the new
    // deviations.
    std::copy_n(x.begin(), K * V, s.kappa_topic.begin());
    std::copy_n(x.begin() + static_cast<ptrdiff_t>(K * V), G * V, s.kappa_group.begin());
    std::copy_n(x.begin() + static_cast<ptrdiff_t>((K + G) * V), K * G * V, s.kappa_interaction.begin());
    s.recompute_beta();
    return true;
}

}  // namespace morvel::sage
