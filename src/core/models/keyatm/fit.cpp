/*
 * Runs the keyword fits without time stamps, plus the helpers the Gibbs fits share. The Gibbs fit
 * keeps one alpha vector for all documents and copies it into per-document prior rows. After each
 * token sweep it optionally resamples alpha over the whole corpus, collects draws and calls
 * end_of_sweep. The CVB0 fit replaces token assignments with soft responsibilities over each
 * document's distinct words. It clears the counts and rebuilds them from random normalised
 * responsibilities; each update then removes an entry's weighted contribution, recomputes it
 * against the remaining counts, renormalises it and adds it back.
 */
#include "models/keyatm/fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/loop.h"
#include "models/keyatm/alpha.h"

namespace morvel::keyatm {

// The weights are indexed by word id, so each token adds its word's weight.
std::vector<double> weighted_lengths(const Docs& docs, const std::vector<double>& weights) {
    std::vector<double> out(docs.size(), 0.0);
    for (size_t d = 0; d < docs.size(); ++d)
        for (uint32_t w : docs[d]) out[d] += weights[w];
    return out;
}

// Example: ll = -2000 over weight 1000 gives a perplexity of e^2 ≈ 7.39.
double record_ll(KeyAtmModel& m, uint64_t n, double& perplexity) {
    const double ll = m.model_loglik();
    const double W = m.total_weight();
    perplexity = W > 0.0 ? std::exp(-ll / W) : std::numeric_limits<double>::quiet_NaN();
    m.ll_history.emplace_back(n, ll, perplexity);
    return ll;
}

bool deliver_record(const ProgressFn& progress, uint64_t n, uint64_t iters, double ll, double perplexity) {
    return progress.is_set() ? progress.ll_ppl(n, iters, ll, perplexity) : progress.keep_going_now();
}

// Element 1 of each trace tuple is the log-likelihood.
bool trace_converged(const KeyAtmModel& m, double tol) {
    const auto& h = m.ll_history;
    return h.size() >= 2 && loop::converged(std::get<1>(h[h.size() - 2]), std::get<1>(h.back()), tol);
}

FitOutcome fit_keyatm(FitRequest req, const ProgressFn& progress, rng::Pcg64Mcg& g) {
    if (!req.estimate_alpha && !checks::finite_positive(req.alpha))
        panic(fmt::format("alpha must be finite and positive when estimate_alpha is false (got {})", fmt_real(req.alpha)));
    const Docs& docs = req.corpus.documents;
    const uint64_t K = req.num_topics, V = req.num_types;
    InitResult s = init_state(req.alpha, req.beta, req.beta_keyword, req.gamma1, req.gamma2, docs, V, K, req.keywords,
                              req.weighting, g);
    KeyAtmModel& m = s.model;
    const std::vector<double> lengths = weighted_lengths(docs, m.weights);
    // An estimated alpha starts at 50 / K per topic; a fixed alpha is used for every topic.
    std::vector<double> alpha(K, req.estimate_alpha ? 50.0 / static_cast<double>(K) : req.alpha);
    Rows prior_rows(docs.size(), alpha);
    std::vector<double> nkw_t = build_nkw_t(m.nkw, V, K);
    SweepWorkspace ws;
    FitOutcome out;
    const uint64_t D = docs.size();
    for (uint64_t n = 1; n <= req.iters; ++n) {
        run_sweep(m, docs, s.assignments, nkw_t, s.keyword_slots, prior_rows, req.num_threads, g, ws);
        if (req.estimate_alpha) {
            // Alpha is resampled over the document range 0..D-1, i.e. the whole corpus.
            dyn_sample_alpha_state(alpha, m.num_keyword_topics, 0, D - 1, m.ndk, kKeywordShape, kKeywordScale,
                                   kRegularShape, kRegularScale, kAlphaLower, kAlphaUpper, lengths,
                                   req.turbo_alpha_stride, g);
            // The refreshed rows are seen both by the draws collected below and by the next sweep.
            for (auto& row : prior_rows) std::copy(alpha.begin(), alpha.end(), row.begin());
        }
        req.draws.maybe_collect(m.theta_draws, n, m.ndk, prior_rows);
        // alpha_vec must be stored before the log-likelihood is recorded, because doc_prior_rows
        // reads it.
        if (!end_of_sweep(m, n, req, progress, out, [&] { m.alpha_vec = alpha; }, [&] {
                if (req.estimate_alpha) m.alpha_history.emplace_back(n, alpha);
                if (m.num_keyword_topics != 0) m.pi_history.emplace_back(n, m.keyword_rate());
            }))
            break;
    }
    m.alpha_vec = alpha;
    out.model = std::move(m);
    out.corpus = std::move(req.corpus);
    return out;
}

FitOutcome fit_keyatm_cvb0(FitRequest req, const ProgressFn& progress, rng::Pcg64Mcg& g) {
    if (!checks::finite_positive(req.alpha))
        panic(fmt::format("alpha must be finite and positive (got {})", fmt_real(req.alpha)));
    const Docs& docs = req.corpus.documents;
    const uint64_t K = req.num_topics, V = req.num_types;
    InitResult s = init_state(req.alpha, req.beta, req.beta_keyword, req.gamma1, req.gamma2, docs, V, K, req.keywords,
                              req.weighting, g);
    // Token assignments are dropped and every count from initialisation is cleared, so only soft
    // counts remain.
    s.assignments = {};
    KeyAtmModel& m = s.model;
    const KeywordSlots& slots = s.keyword_slots;
    for (auto& row : m.ndk) std::fill(row.begin(), row.end(), 0.0);
    std::fill(m.nkw.begin(), m.nkw.end(), 0.0);
    std::fill(m.nk.begin(), m.nk.end(), 0.0);
    for (auto& row : m.nkw_key) std::fill(row.begin(), row.end(), 0.0);
    std::fill(m.nk_key.begin(), m.nk_key.end(), 0.0);

    // Each document's distinct words (ascending) with their summed token weights.
    std::vector<uint64_t> entry_offsets(docs.size() + 1, 0);
    std::vector<uint32_t> entry_word;
    std::vector<double> entry_count;
    std::vector<uint32_t> sorted;
    for (size_t d = 0; d < docs.size(); ++d) {
        sorted.assign(docs[d].begin(), docs[d].end());
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < sorted.size(); ++i) {
            if (i == 0 || sorted[i] != sorted[i - 1]) {
                entry_word.push_back(sorted[i]);
                entry_count.push_back(0.0);
            }
            entry_count.back() += m.weights[sorted[i]];
        }
        entry_offsets[d + 1] = entry_word.size();
    }
    const size_t E = entry_word.size();
    // Responsibilities: K switch-0 values per entry, then one per keyword slot of its word.
    std::vector<uint64_t> phi1_offsets(E + 1, 0);
    for (size_t e = 0; e < E; ++e)
        phi1_offsets[e + 1] = phi1_offsets[e] + (slots.end(entry_word[e]) - slots.begin(entry_word[e]));
    std::vector<double> phi0(arrays::table_cells<double>(E, K));
    std::vector<double> phi1(phi1_offsets[E]);

    // Adds (sign +1) or removes (sign -1) the entry's weighted responsibilities. Switch-0 values
    // go to ndk, nkw and nk; keyword-slot values go to ndk, nkw_key and nk_key.
    auto apply = [&](size_t d, size_t e, double sign) {
        const uint32_t w = entry_word[e];
        const double c = sign * entry_count[e];
        const double* p0 = phi0.data() + e * K;
        std::vector<double>& nd = m.ndk[d];
        for (uint64_t k = 0; k < K; ++k) {
            const double v = c * p0[k];
            nd[k] += v;
            m.nkw[k * V + w] += v;
            m.nk[k] += v;
        }
        const double* p1 = phi1.data() + phi1_offsets[e];
        for (size_t i = slots.begin(w), t = 0; i < slots.end(w); ++i, ++t) {
            const uint32_t k = slots.topic[i];
            const double v = c * p1[t];
            nd[k] += v;
            m.nkw_key[k][slots.position[i]] += v;
            m.nk_key[k] += v;
        }
    };
    // Both switch values are normalised together; a zero sum makes every responsibility 0, so the
    // entry contributes nothing.
    auto normalise = [&](size_t e) {
        double* p0 = phi0.data() + e * K;
        double* p1 = phi1.data() + phi1_offsets[e];
        const size_t n1 = phi1_offsets[e + 1] - phi1_offsets[e];
        double sum = 0.0;
        for (uint64_t k = 0; k < K; ++k) sum += p0[k];
        for (size_t t = 0; t < n1; ++t) sum += p1[t];
        if (sum > 0.0) {
            for (uint64_t k = 0; k < K; ++k) p0[k] /= sum;
            for (size_t t = 0; t < n1; ++t) p1[t] /= sum;
        } else {
            std::fill(p0, p0 + K, 0.0);
            std::fill(p1, p1 + n1, 0.0);
        }
    };

    for (size_t d = 0; d < docs.size(); ++d)
        for (size_t e = entry_offsets[d]; e < entry_offsets[d + 1]; ++e) {
            double* p0 = phi0.data() + e * K;
            double* p1 = phi1.data() + phi1_offsets[e];
            // Adding 1e-6 keeps every starting responsibility strictly positive.
            for (uint64_t k = 0; k < K; ++k) p0[k] = g.uniform() + 1e-6;
            for (size_t t = 0; t < phi1_offsets[e + 1] - phi1_offsets[e]; ++t) p1[t] = g.uniform() + 1e-6;
            normalise(e);
            apply(d, e, 1.0);
        }

    const double a = req.alpha, beta = m.beta, bkw = m.beta_keyword, g1 = m.gamma1, g2 = m.gamma2;
    const double Vb = static_cast<double>(V) * beta;
    const uint64_t K_kw = m.num_keyword_topics;
    FitOutcome out;
    for (uint64_t it = 0; it < req.iters; ++it) {
        for (size_t d = 0; d < docs.size(); ++d) {
            std::vector<double>& nd = m.ndk[d];
            for (size_t e = entry_offsets[d]; e < entry_offsets[d + 1]; ++e) {
                const uint32_t w = entry_word[e];
                apply(d, e, -1.0);
                double* p0 = phi0.data() + e * K;
                double* p1 = phi1.data() + phi1_offsets[e];
                for (uint64_t k = 0; k < K; ++k) {
                    const double n0 = m.nk[k];
                    // For keyword topics this is the switch-0 probability (nk + gamma2) / (nk +
                    // nk_key + gamma1 + gamma2); regular topics use 1.
                    const double gk = k < K_kw ? (n0 + g2) / (n0 + m.nk_key[k] + g1 + g2) : 1.0;
                    const double v = (nd[k] + a) * (m.nkw[k * V + w] + beta) / (n0 + Vb) * gk;
                    // Any value that is not positive, NaN included, becomes 0.
                    p0[k] = v > 0.0 ? v : 0.0;
                }
                for (size_t i = slots.begin(w), t = 0; i < slots.end(w); ++i, ++t) {
                    const uint32_t k = slots.topic[i];
                    const double n1 = m.nk_key[k];
                    // The keyword word's probability, times the switch-1 probability, times the
                    // document term.
                    const double v = (m.nkw_key[k][slots.position[i]] + bkw) /
                                     (n1 + static_cast<double>(m.num_keywords[k]) * bkw) * (n1 + g1) /
                                     (n1 + m.nk[k] + g1 + g2) * (nd[k] + a);
                    p1[t] = v > 0.0 ? v : 0.0;
                }
                normalise(e);
                apply(d, e, 1.0);
            }
        }
        // The listener is asked only after a full pass over all documents, with no trace recorded.
        if (!progress.keep_going()) {
            out.stopped = true;
            break;
        }
    }
    out.model = std::move(m);
    out.corpus = std::move(req.corpus);
    return out;
}

// Covariates take precedence over use_cvb0.
FitOutcome run_fit(FitRequest req, const ProgressFn& progress, rng::Pcg64Mcg& g) {
    if (req.covariates) return fit_keyatm_covariate(std::move(req), progress, g);
    if (req.use_cvb0) return fit_keyatm_cvb0(std::move(req), progress, g);
    return fit_keyatm(std::move(req), progress, g);
}

}  // namespace morvel::keyatm
