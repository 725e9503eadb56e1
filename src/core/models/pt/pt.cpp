/*
 * Implements the pseudo-document topic model's collapsed Gibbs sampler. initialize draws a
 * pseudo-document for each document and a topic for each token, then builds the count tables from
 * those choices. Each sweep first resamples token topics (phase A) and then moves whole documents
 * between pseudo-documents (phase B), either serially on the model's own counts or on per-range
 * copies in the parallel sweep, whose totals are then recomputed. fit_ptm builds the SweepConsts
 * tables once, reuses one workspace, keeps theta draws and trace points, and stops early on
 * convergence or ends with nothing when progress answers false. The estimates are smoothed count
 * ratios, and PtState turns a finished fit into stored estimates and checks loaded records.
 */
#include "models/pt/pt.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/parallel.h"
#include "base/save.h"
#include "base/weighted_draw.h"
#include "math/simd.h"
#include "models/gibbs/dense_draw.h"

namespace morvel::pt {

// The checks run in this order, so only the first failing setting's message is thrown; num_pseudo
// is unsigned, so failing the < 1 test means it is 0.
void check_settings(const PtSettings& s) {
    if (s.num_topics < 2) throw ValueError("num_topics must be >= 2");
    if (s.num_pseudo < 1) throw ValueError("num_pseudo must be >= 1, got 0");
    if (!checks::finite_positive(s.alpha) || !checks::finite_positive(s.beta))
        throw ValueError("alpha and beta must be > 0");
    if (!checks::finite_positive(s.pseudo_doc_prior)) throw ValueError("pseudo_doc_prior must be > 0");
}

// ---- the state

PtmModel PtmModel::initialize(const Docs& docs, uint64_t V, uint64_t K, uint64_t P, double alpha, double beta,
                              double lambda, rng::Pcg64Mcg& g) {
    PtmModel m;
    m.vocab_size = V;
    m.num_topics = K;
    m.num_pseudo = P;
    m.alpha = alpha;
    m.beta = beta;
    m.pseudo_doc_prior = lambda;
    const size_t D = docs.size();
    m.doc_offsets.resize(D + 1);
    m.doc_offsets[0] = 0;
    // Prefix sums of document lengths: lengths 3, 0, 2 give offsets 0, 3, 3, 5, so an empty
    // document has equal bounds.
    for (size_t d = 0; d < D; ++d) m.doc_offsets[d + 1] = m.doc_offsets[d] + docs[d].size();
    m.doc_pseudo.resize(D);
    // All D pseudo-document draws come before any token topic draw, which fixes the order in which
    // `g` is consumed: D uniforms, then N.
    for (size_t d = 0; d < D; ++d) m.doc_pseudo[d] = rng::scaled_index(g, P);
    m.token_topics.resize(m.doc_offsets[D]);
    for (uint64_t& z : m.token_topics) z = rng::scaled_index(g, K);

    // The counts start at zero and are rebuilt only from the assignments, so n_k is the sum of
    // topic k's word counts, n_p is the sum of row p, and the m_p add up to D.
    m.topic_word_counts.assign(arrays::cells(V, K), 0);
    m.topic_totals.assign(K, 0);
    m.pseudo_topic_counts.assign(arrays::cells(P, K), 0);
    m.pseudo_token_totals.assign(P, 0);
    m.pseudo_doc_counts.assign(P, 0);
    for (size_t d = 0; d < D; ++d) {
        const uint64_t p = m.doc_pseudo[d];
        ++m.pseudo_doc_counts[p];
        const uint64_t* z = m.token_topics.data() + m.doc_offsets[d];
        for (size_t i = 0; i < docs[d].size(); ++i) {
            const uint64_t k = z[i];
            ++m.topic_word_counts[size_t{docs[d][i]} * K + k];
            ++m.topic_totals[k];
            ++m.pseudo_topic_counts[p * K + k];
            ++m.pseudo_token_totals[p];
        }
    }
    return m;
}

double PtmModel::log_likelihood() const {
    const uint64_t K = num_topics, V = vocab_size, P = num_pseudo;
    const double kalpha = static_cast<double>(K) * alpha, vbeta = static_cast<double>(V) * beta;
    const double lg_alpha = mathfun::log_gamma(alpha), lg_kalpha = mathfun::log_gamma(kalpha);
    const double lg_beta = mathfun::log_gamma(beta), lg_vbeta = mathfun::log_gamma(vbeta);
    double ll = 0.0;
    for (uint64_t p = 0; p < P; ++p) {
        const uint32_t np = pseudo_token_totals[p];
        // An empty pseudo-document would add exactly 0 anyway: all its row counts are 0, and
        // lnGamma(K alpha) minus itself is 0.
        if (np == 0) continue;
        const uint32_t* row = pseudo_topic_counts.data() + p * K;
        for (uint64_t k = 0; k < K; ++k)
            if (row[k] > 0) ll += mathfun::log_gamma(static_cast<double>(row[k]) + alpha) - lg_alpha;
        ll -= mathfun::log_gamma(static_cast<double>(np) + kalpha) - lg_kalpha;
    }
    for (uint64_t k = 0; k < K; ++k) {
        // An unused topic adds exactly 0 (and would add NaN without words, as lnGamma(0) is inf).
        if (topic_totals[k] == 0) continue;
        for (uint64_t w = 0; w < V; ++w) {
            const uint32_t n = topic_word_counts[w * K + k];
            if (n > 0) ll += mathfun::log_gamma(static_cast<double>(n) + beta) - lg_beta;
        }
        ll -= mathfun::log_gamma(static_cast<double>(topic_totals[k]) + vbeta) - lg_vbeta;
    }
    return ll;
}

std::vector<double> PtmModel::topic_word() const {
    const uint64_t K = num_topics, V = vocab_size;
    const double vbeta = static_cast<double>(V) * beta;
    std::vector<double> out(arrays::table_cells<double>(K, V));
    for (uint64_t k = 0; k < K; ++k) {
        // Each row sums to 1, since the (n_kw + beta) over all w add up to n_k + V beta. For
        // example, V = 2, beta = 0.5 and counts 1, 0 give 0.75 and 0.25.
        const double den = static_cast<double>(topic_totals[k]) + vbeta;
        double* row = out.data() + k * V;
        for (uint64_t w = 0; w < V; ++w) row[w] = (static_cast<double>(topic_word_counts[w * K + k]) + beta) / den;
    }
    return out;
}

namespace {

// The smoothed mixture of every pseudo-document, P x K, in T (double, or float for a draw).
template <class T>
std::vector<T> pseudo_mixtures(const PtmModel& m) {
    const uint64_t K = m.num_topics, P = m.num_pseudo;
    const double kalpha = static_cast<double>(K) * m.alpha;
    std::vector<T> out(arrays::table_cells<T>(P, K));
    for (uint64_t p = 0; p < P; ++p) {
        // A pseudo-document with no tokens gets the uniform mixture alpha / (K alpha) = 1 / K.
        const double den = static_cast<double>(m.pseudo_token_totals[p]) + kalpha;
        for (uint64_t k = 0; k < K; ++k)
            out[p * K + k] = static_cast<T>((static_cast<double>(m.pseudo_topic_counts[p * K + k]) + m.alpha) / den);
    }
    return out;
}

// Each document's row: its pseudo-document's mixture.
template <class T>
std::vector<T> doc_rows(const PtmModel& m) {
    const uint64_t K = m.num_topics, D = m.doc_pseudo.size();
    const std::vector<T> mix = pseudo_mixtures<T>(m);
    std::vector<T> out(arrays::table_cells<T>(D, K));
    for (uint64_t d = 0; d < D; ++d) {
        // Documents that share a pseudo-document get identical rows.
        const T* src = mix.data() + m.doc_pseudo[d] * K;
        std::copy(src, src + K, out.begin() + static_cast<std::ptrdiff_t>(d * K));
    }
    return out;
}

}  // namespace

std::vector<double> PtmModel::doc_topic() const { return doc_rows<double>(*this); }

std::vector<float> PtmModel::theta_draw() const { return doc_rows<float>(*this); }

// ---- the sweep

namespace {

// Counts below this have their lnGamma values tabulated; larger ones are computed when met.
constexpr uint64_t kTableCap = uint64_t{1} << 20;

}  // namespace

SweepConsts::SweepConsts(uint64_t V_, uint64_t K_, uint64_t P_, double alpha_, double beta_, double lambda_,
                         uint64_t num_docs, uint64_t num_tokens)
    : V(V_),
      K(K_),
      P(P_),
      alpha(alpha_),
      beta(beta_),
      lambda(lambda_),
      vbeta(static_cast<double>(V_) * beta_),
      kalpha(static_cast<double>(K_) * alpha_),
      lg_alpha(alpha_, std::min(num_tokens, kTableCap) + 1),
      lg_kalpha(kalpha, std::min(num_tokens, kTableCap) + 1) {
    // The table holds m = 0 up to min(D, cap), which covers every membership count up to D when D
    // is below the cap; larger counts are computed in ln_members below.
    ln_members.resize(std::min(num_docs, kTableCap) + 1);
    for (size_t m = 0; m < ln_members.size(); ++m) ln_members[m] = std::log(static_cast<double>(m) + lambda);
}

namespace {

// p[j] = (n_wj + beta) / den[j] * dt[j], two topics per vector operation: each lane rounds exactly
// as the scalar expression does.
inline void fill_weights(double* __restrict p, const uint32_t* __restrict nw, const double* __restrict den,
                         const double* __restrict dt, double beta, size_t K) {
    const simd::v2d b = simd::splat(beta);
    size_t j = 0;
    for (; j + 2 <= K; j += 2) {
        const simd::v2d n = {static_cast<double>(nw[j]), static_cast<double>(nw[j + 1])};
        simd::store2(p + j, (n + b) / simd::load2(den + j) * simd::load2(dt + j));
    }
    // This is the tail for odd K: with K = 5, the pairs j = 0 and j = 2 are done in vector form
    // and j = 4 here.
    for (; j < K; ++j) p[j] = (static_cast<double>(nw[j]) + beta) / den[j] * dt[j];
}

inline double ln_members(const SweepConsts& k, uint32_t m) {
    // Counts past the table are computed directly with the same expression.
    return m < k.ln_members.size() ? k.ln_members[m] : std::log(static_cast<double>(m) + k.lambda);
}

}  // namespace

void run_sweep_ptm_range(const SweepConsts& k, SweepCounts c, PtmModel& m, const Docs& docs, uint64_t begin,
                         uint64_t end, rng::Pcg64Mcg& g) {
    const size_t K = k.K, P = k.P;
    // Scratch for this call: phase A's weights, topic denominators n_k + V beta, the document's
    // n_pk + alpha and their ratios dt / den for the estimated weights; phase B's topic counts, used
    // topics, scores and weights.
    std::vector<double> scratch(4 * K + 2 * P);
    double* __restrict weights = scratch.data();
    double* __restrict den = weights + K;
    double* __restrict dt = den + K;
    double* __restrict ratio = dt + K;
    double* __restrict scores = ratio + K;
    double* __restrict pw = scores + P;
    // These per-topic counts must be all zero when each document's phase B starts; they are reset
    // while the document is added back.
    std::vector<uint32_t> counts(K, 0);
    std::vector<uint32_t> used;
    used.reserve(K);
    const size_t width = rng::block_width(K);
    double blocks[rng::kMaxBlocks];

    // Phase A: token topics. With weights that cannot be negative the draw is settled from
    // estimates (gibbs::draw_estimated), the same pick as the exact weights' walk.
    const bool settles = k.alpha >= 0.0 && k.beta >= 0.0 && k.vbeta >= 0.0;
    // den is built once from c's totals and afterwards refreshed only for the topics a token
    // leaves or joins, so it keeps equal to n_k + V beta.
    for (size_t j = 0; j < K; ++j) den[j] = static_cast<double>(c.topic_totals[j]) + k.vbeta;
    for (uint64_t d = begin; d < end; ++d) {
        const std::vector<uint32_t>& doc = docs[d];
        if (doc.empty()) continue;
        // Tokens are counted under their document's pseudo-document, so phase A also moves counts
        // inside that pseudo-document's row.
        uint32_t* __restrict npk = c.pseudo_topic + m.doc_pseudo[d] * K;
        for (size_t j = 0; j < K; ++j) {
            dt[j] = static_cast<double>(npk[j]) + k.alpha;
            ratio[j] = dt[j] / den[j];
        }
        uint64_t* z = m.token_topics.data() + m.doc_offsets[d];
        for (size_t i = 0; i < doc.size(); ++i) {
            uint32_t* __restrict nw = c.topic_word + size_t{doc[i]} * K;
            const uint64_t old = z[i];
            // The token is removed before scoring so that its own assignment is left out of its
            // conditional. The unsigned decrements rely on the counts matching the assignments.
            --nw[old];
            --c.topic_totals[old];
            --npk[old];
            // Only topic `old` changed, so only its den, dt and ratio are refreshed.
            den[old] = static_cast<double>(c.topic_totals[old]) + k.vbeta;
            dt[old] = static_cast<double>(npk[old]) + k.alpha;
            ratio[old] = dt[old] / den[old];
            size_t j;
            if (settles) {
                gibbs::estimate_weights(weights, nw, ratio, k.beta, K);
                // fill_weights is passed as a callback that writes the exact weights into the same
                // buffer that holds the estimates.
                j = gibbs::draw_estimated(g, std::span<double>(weights, K),
                                          [&] { fill_weights(weights, nw, den, dt, k.beta, K); });
            } else {
                fill_weights(weights, nw, den, dt, k.beta, K);
                const size_t nb = rng::block_sums(weights, K, width, blocks);
                j = rng::draw_by_blocks(g, std::span<const double>(weights, K), width, std::span<const double>(blocks, nb));
            }
            // The token is added back under the drawn topic, which may be `old` again, and the
            // cached values of that topic are refreshed.
            ++nw[j];
            ++c.topic_totals[j];
            ++npk[j];
            den[j] = static_cast<double>(c.topic_totals[j]) + k.vbeta;
            dt[j] = static_cast<double>(npk[j]) + k.alpha;
            ratio[j] = dt[j] / den[j];
            z[i] = j;
        }
    }

    // Phase B: pseudo-documents.
    for (uint64_t d = begin; d < end; ++d) {
        const uint64_t L = docs[d].size();
        const uint64_t* z = m.token_topics.data() + m.doc_offsets[d];
        used.clear();
        // This tallies the document's topics after phase A. For example, z = 3, 1, 3 gives
        // counts[3] = 2, counts[1] = 1 and used = {3, 1}, which is sorted to {1, 3}.
        for (size_t i = 0; i < L; ++i)
            if (counts[z[i]]++ == 0) used.push_back(static_cast<uint32_t>(z[i]));
        // Topics in order: the sum over topics runs in topic order, the unused ones adding 0.
        std::sort(used.begin(), used.end());
        const uint64_t p = m.doc_pseudo[d];
        // Taking the document out first means its current pseudo-document is scored on the same
        // footing as every other one.
        for (uint32_t t : used) c.pseudo_topic[p * K + t] -= counts[t];
        c.pseudo_tokens[p] -= static_cast<uint32_t>(L);
        --c.pseudo_docs[p];

        double top = -std::numeric_limits<double>::infinity();
        for (size_t j = 0; j < P; ++j) {
            const uint32_t* row = c.pseudo_topic + j * K;
            double s = 0.0;
            // The Dirichlet-multinomial ratio of the document's topic counts against row j is
            // summed over used topics only; an empty document leaves s at 0.
            for (uint32_t t : used) s += k.lg_alpha.shifted(row[t], counts[t]) - k.lg_alpha.at(row[t]);
            const uint32_t nj = c.pseudo_tokens[j];
            const double score =
                ln_members(k, c.pseudo_docs[j]) + s - (k.lg_kalpha.shifted(nj, L) - k.lg_kalpha.at(nj));
            scores[j] = score;
            if (score > top) top = score;
        }
        double total = -0.0;
        for (size_t j = 0; j < P; ++j) {
            // Subtracting the maximum makes the best weight exactly 1, so no exp overflows and
            // total is at least 1. For example, scores of -1000 and -1001 give weights 1 and about
            // 0.368.
            pw[j] = std::exp(scores[j] - top);
            total += pw[j];
        }
        const uint64_t q = rng::draw_by_weights(g, std::span<const double>(pw, P), total);

        // Resetting only the used topics restores the all-zero counts for the next document.
        for (uint32_t t : used) {
            c.pseudo_topic[q * K + t] += counts[t];
            counts[t] = 0;
        }
        c.pseudo_tokens[q] += static_cast<uint32_t>(L);
        ++c.pseudo_docs[q];
        m.doc_pseudo[d] = q;
    }
}

void parallel_sweep_ptm(const SweepConsts& k, PtmModel& m, const Docs& docs, uint64_t workers, rng::Pcg64Mcg& g,
                        gibbs::ApproxWorkspace<uint32_t>& ws) {
    // A single output of `g` seeds the whole parallel sweep, so the main generator advances by one
    // whatever the worker count.
    const uint64_t seed = g.next_u64();
    // This order fixes local[0] to local[4] in the lambda, matching SweepCounts' fields.
    const std::span<uint32_t> counts[] = {m.topic_word_counts, m.topic_totals, m.pseudo_topic_counts,
                                          m.pseudo_token_totals, m.pseudo_doc_counts};
    gibbs::approx_parallel_sweep<uint32_t>(
        docs.size(), workers, seed, std::span<const std::span<uint32_t>>(counts), ws,
        [&](size_t, gibbs::Range r, std::span<std::vector<uint32_t>> local, rng::Pcg64Mcg& rg) {
            // Each range writes the assignments of its own documents only.
            const SweepCounts c{local[0].data(), local[1].data(), local[2].data(), local[3].data(), local[4].data()};
            run_sweep_ptm_range(k, c, m, docs, r.first, r.second, rg);
        });
    // The merged totals are whatever the rows now hold.
    const uint64_t K = k.K, V = k.V, P = k.P;
    // Each range changed its own copy of the totals, so the totals are recomputed from the merged
    // rows, which keeps n_k and n_p equal to their rows' sums.
    std::fill(m.topic_totals.begin(), m.topic_totals.end(), 0u);
    for (uint64_t w = 0; w < V; ++w)
        for (uint64_t t = 0; t < K; ++t) m.topic_totals[t] += m.topic_word_counts[w * K + t];
    for (uint64_t p = 0; p < P; ++p) {
        uint32_t n = 0;
        for (uint64_t t = 0; t < K; ++t) n += m.pseudo_topic_counts[p * K + t];
        m.pseudo_token_totals[p] = n;
    }
}

// ---- the fit

namespace {

// Sizes every parallel sweep will need, checked up front (std::bad_alloc when they cannot exist):
// a copy of all counts per range the pool runs at once, and the change sums.
void check_parallel_sizes(uint64_t V, uint64_t K, uint64_t P, uint64_t D, uint64_t workers) {
    uint64_t cells = 0;
    // cells is V K + P K + K + 2 P, the size of all five count arrays together; an overflow is
    // reported as std::bad_alloc.
    const bool overflow = __builtin_add_overflow(arrays::cells(V, K), arrays::cells(P, K), &cells) ||
                          __builtin_add_overflow(cells, K + 2 * P, &cells);
    if (overflow) throw std::bad_alloc();
    const uint64_t copies = std::min<uint64_t>({workers, std::max<uint64_t>(D, 1), par::pool_size()});
    // The results are discarded: these calls only fail early, before the start state is built.
    arrays::table_cells<uint32_t>(cells, copies + 1);
    arrays::table_cells<int64_t>(cells, 1);
}

}  // namespace

std::optional<PtmResult> fit_ptm(const Docs& docs, uint64_t V, const PtSettings& s, const PtmFitOptions& o,
                                 const ProgressFn& progress) {
    const uint64_t K = s.num_topics, P = s.num_pseudo, D = docs.size();
    MORVEL_ASSERT(K >= 2 && P >= 1 && D >= 1, "PT fit: bad sizes");
    uint64_t N = 0;
    for (const auto& d : docs) N += d.size();
    // With N and D within 32 bits, no single uint32_t count can overflow, even if one topic or
    // pseudo-document holds every token.
    MORVEL_ASSERT(N <= UINT32_MAX && D <= UINT32_MAX, "PT fit: counts beyond 32 bits");
    if (o.workers >= 2) check_parallel_sizes(V, K, P, D, o.workers);

    // The lnGamma tables are sized from D and N once and shared by every sweep of the fit.
    const SweepConsts consts(V, K, P, s.alpha, s.beta, s.pseudo_doc_prior, D, N);
    auto g = rng::Pcg64Mcg::from_seed(s.seed);
    PtmResult r;
    // The same generator first draws the start state and then drives the sweeps, so the seed fixes
    // the whole run.
    r.model = PtmModel::initialize(docs, V, K, P, s.alpha, s.beta, s.pseudo_doc_prior, g);
    PtmModel& m = r.model;
    gibbs::ApproxWorkspace<uint32_t> ws;
    for (uint64_t t = 1; t <= o.iters; ++t) {
        if (o.workers >= 2) {
            parallel_sweep_ptm(consts, m, docs, o.workers, g, ws);
        } else {
            const SweepCounts c{m.topic_word_counts.data(), m.topic_totals.data(), m.pseudo_topic_counts.data(),
                                m.pseudo_token_totals.data(), m.pseudo_doc_counts.data()};
            run_sweep_ptm_range(consts, c, m, docs, 0, D, g);
        }
        // The draw is taken after the sweep and capped at o.draws.keep.
        if (o.draws.due(t)) push_capped(m.theta_draws, m.theta_draw(), o.draws.keep);
        // log_likelihood is computed only at check points; trace_converged receives it together
        // with fit_history.
        if (loop::fires(t, o.check_every) &&
            loop::trace_converged(r.fit_history, t, m.log_likelihood(), o.convergence_tol)) {
            if (progress.is_set()) progress.bare(t, t);  // the answer changes nothing: the fit ends here
            r.converged = true;
            break;
        }
        // Every sweep reports (t, iters). An answer of false, or a failed interrupt check without
        // a listener, discards the partial fit.
        if (!(progress.is_set() ? progress.bare(t, o.iters) : progress.keep_going())) return std::nullopt;
    }
    return r;
}

// ---- the object

void PtState::store(PtmResult r, corpus::Corpus corpus) {
    gibbs::FitResult out;
    // The draws and the trace are moved out of the model and the result, which are consumed here.
    out.phi = r.model.topic_word();
    out.theta = r.model.doc_topic();
    out.draws = std::move(r.model.theta_draws);
    out.history = std::move(r.fit_history);
    out.converged = r.converged;
    out.corpus = std::move(corpus);
    fit.store(settings.num_topics, std::move(out));
}

void PtState::validate() const {
    // A settings error becomes save::invalid, reported as a bad record instead of a constructor
    // error.
    try {
        check_settings(settings);
    } catch (const ValueError& e) {
        save::invalid(e.what());
    }
    const uint64_t K = settings.num_topics;
    fit.validate(K);
    // Topic names are optional; when present there must be exactly K of them.
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), K);
}

void PtState::loaded() { settings.num_threads = std::max<uint64_t>(1, settings.num_threads); }

std::vector<double> PtState::transform_prior() const {
    // The fold-in prior is symmetric, with alpha for each of the K topics.
    return std::vector<double>(settings.num_topics, settings.alpha);
}

}  // namespace morvel::pt
