/*
 * Collapsed Gibbs sampling for a two-level topic model. Each token holds a super-topic and a
 * sub-topic; document counts are kept per super-topic and per super/sub pair, and word counts are
 * kept per sub-topic. PamModel owns every count table and assignment. initialize draws random
 * assignments, and serial_sweep or parallel_sweep_pam then resample tokens through
 * run_sweep_pam_range. The parallel path gives each document range a private word table copied
 * from a snapshot, sums each range's change against that snapshot, and merges the sums once all
 * ranges finish. The remaining methods turn the counts into smoothed distributions, a digamma
 * trace and a re-estimated super-to-sub prior.
 */
#include "models/pa/model.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "base/error.h"
#include "base/parallel.h"
#include "base/weighted_draw.h"
#include "math/digamma.h"
#include "math/simd.h"
#include "models/gibbs/batched.h"

namespace morvel::pa {

namespace {

// a * b as a table size; a size that does not fit is an impossible allocation.
size_t cells(uint64_t a, uint64_t b) {
    uint64_t n = 0;
    // Throws when a * b overflows 64 bits or exceeds a uint32_t vector's max_size, so every table
    // sized through cells can be requested by size alone. For example, cells(2^33, 2^33)
    // overflows.
    if (__builtin_mul_overflow(a, b, &n) || n > std::vector<uint32_t>().max_size()) throw std::bad_alloc();
    return static_cast<size_t>(n);
}

double as_real(uint64_t n) { return static_cast<double>(n); }

// Per document, the row (count + alpha) / its sum, or 1 / width throughout when the sum is not
// positive; count(d, row) writes the document's counts into row[0..width).
template <class T, class Count>
std::vector<T> smoothed_rows(uint64_t docs, size_t width, double alpha, Count count) {
    std::vector<T> out(cells(docs, width));
    std::vector<double> row(width);
    for (size_t d = 0; d < docs; ++d) {
        count(d, row);
        double sum = -0.0;
        for (size_t k = 0; k < width; ++k) {
            row[k] += alpha;
            sum += row[k];
        }
        T* dst = out.data() + d * width;
        for (size_t k = 0; k < width; ++k)
            dst[k] = static_cast<T>(sum > 0.0 ? row[k] / sum : 1.0 / as_real(width));
    }
    return out;
}

}  // namespace

// doc holds S×K document factors, word holds K word factors, weights holds S×K pair weights and
// rows holds S block sums. All are refilled on every token, so one scratch serves a whole range.
PamScratch::PamScratch(uint64_t num_super, uint64_t num_sub)
    : doc(cells(num_super, num_sub)), word(static_cast<size_t>(num_sub)), weights(doc.size()),
      rows(static_cast<size_t>(num_super)) {}

namespace {

// Two lanes at a time; each rounds exactly as the scalar expression would.
using simd::load2;
using simd::store2;
using simd::v2d;

// The document factor of super-topic s's pairs for the document's current counts:
// ((n_dsk + alpha_sk) / A_s) p_s with A_s = sum_k alpha_sk + n_ds and p_s = (n_ds + alpha) / rest,
// rest = N_d - 1 + S alpha (the document without the token being drawn).
inline void doc_factor_row(double* __restrict out, const uint32_t* __restrict c, const double* __restrict prior,
                           double prior_sum, uint32_t tokens, double alpha, double rest, size_t K) {
    const double a = tokens;
    const double mass = prior_sum + a;
    // Example: N_d = 10, S = 4, alpha = 0.1 gives rest = 9 + 0.4 = 9.4. A super-topic with 3
    // tokens gets share = 3.1 / 9.4 ≈ 0.33.
    const double share = (a + alpha) / rest;
    size_t k = 0;
    // Pairs of lanes first; the scalar tail covers an odd K.
    for (; k + 2 <= K; k += 2) store2(out + k, ((load2(c + k) + load2(prior + k)) / mass) * share);
    for (; k < K; ++k) out[k] = ((c[k] + prior[k]) / mass) * share;
}

// The word factor of every sub-topic: (n_kw + beta) / (n_k + V beta).
inline void word_factors(double* __restrict out, const uint32_t* __restrict n_kw, const uint32_t* __restrict n_k,
                         double beta, double v_beta, size_t K) {
    size_t k = 0;
    // Example: n_kw = 2, n_k = 50, beta = 0.01, V = 1000 gives (2.01) / (50 + 10) ≈ 0.0335.
    for (; k + 2 <= K; k += 2) store2(out + k, (load2(n_kw + k) + beta) / (load2(n_k + k) + v_beta));
    for (; k < K; ++k) out[k] = (n_kw[k] + beta) / (n_k[k] + v_beta);
}

// out = word x document factor over one row; returns the row's sum, formed in four lanes.
inline double pair_weights(double* __restrict out, const double* __restrict word, const double* __restrict f,
                           size_t K) {
    // Two accumulators, each two lanes wide. Every out value is an exact product, but the sum's
    // rounding order differs from a left-to-right scalar sum.
    v2d lo = {0.0, 0.0}, hi = {0.0, 0.0};
    size_t k = 0;
    for (; k + 4 <= K; k += 4) {
        const v2d a = load2(word + k) * load2(f + k), b = load2(word + k + 2) * load2(f + k + 2);
        store2(out + k, a);
        store2(out + k + 2, b);
        lo += a;
        hi += b;
    }
    double sum = simd::lane_sum(lo) + simd::lane_sum(hi);
    for (; k < K; ++k) sum += out[k] = word[k] * f[k];
    return sum;
}

}  // namespace

void run_sweep_pam_range(PamRows rows, std::span<uint32_t> sub_word_counts, std::span<uint32_t> sub_totals,
                         std::span<const std::vector<uint32_t>> docs, const PamPriors& p, PamScratch& scratch,
                         rng::Pcg64Mcg& g) {
    const size_t S = p.num_super, K = p.num_sub;
    const double alpha = p.alpha, beta = p.beta;
    const double s_alpha = as_real(p.num_super) * alpha, v_beta = as_real(p.num_words) * beta;
    MORVEL_ASSERT(rows.doc_super_counts.size() == docs.size() * S &&
                      rows.doc_super_sub_counts.size() == docs.size() * S * K && sub_totals.size() == K &&
                      scratch.doc.size() == S * K && scratch.word.size() == K && p.alpha_sums.size() == S,
                  "PA sweep: state and sizes disagree");
    uint32_t* __restrict nkw = sub_word_counts.data();
    uint32_t* __restrict nk = sub_totals.data();
    double* __restrict docf = scratch.doc.data();
    double* __restrict word = scratch.word.data();
    double* __restrict weights = scratch.weights.data();
    double* __restrict row_sums = scratch.rows.data();
    const double* __restrict prior = p.super_sub_alpha.data();
    const double* __restrict prior_sums = p.alpha_sums.data();
    // t runs over the range's tokens in document order, matching token_super and token_sub one to
    // one.
    size_t t = 0;  // the range's token index
    for (size_t j = 0; j < docs.size(); ++j) {
        const auto& doc = docs[j];
        // An empty document owns no assignments, so skipping it keeps t aligned. It also keeps
        // doc.size() - 1 from wrapping below zero in rest.
        if (doc.empty()) continue;
        MORVEL_ASSERT(t + doc.size() <= rows.token_super.size(), "PA sweep: more tokens than assignments");
        uint32_t* __restrict nds = rows.doc_super_counts.data() + j * S;
        uint32_t* __restrict ndsk = rows.doc_super_sub_counts.data() + j * S * K;
        // The document's other tokens: N_d - 1 whichever token is out.
        const double rest = as_real(doc.size() - 1) + s_alpha;
        auto refresh = [&](size_t s) {
            doc_factor_row(docf + s * K, ndsk + s * K, prior + s * K, prior_sums[s], nds[s], alpha, rest, K);
        };
        // The document factors change only in the rows of the super-topics a token leaves or joins.
        for (size_t s = 0; s < S; ++s) refresh(s);
        for (size_t i = 0; i < doc.size(); ++i, ++t) {
            const uint32_t w = doc[i];
            const uint32_t s0 = rows.token_super[t], k0 = rows.token_sub[t];
            uint32_t* __restrict row = nkw + size_t{w} * K;
            // The token's own assignment is removed before weighting, so it is excluded from its
            // own conditional. row and nk are the word table this call was given, which in
            // parallel mode is a range's private copy.
            --nds[s0];
            --ndsk[s0 * K + k0];
            --row[k0];
            --nk[k0];
            // Only s0's factor row changed. The word factors depend on w, so they are recomputed
            // for every token.
            refresh(s0);
            word_factors(word, row, nk, beta, v_beta, K);
            // weight(s, k) = word factor x document factor
            for (size_t s = 0; s < S; ++s) row_sums[s] = pair_weights(weights + s * K, word, docf + s * K, K);
            const size_t pick = draw_by_blocks(g, std::span<const double>(weights, S * K), K,
                                               std::span<const double>(row_sums, S));
            // The draw returns a flat index into the S×K weights. For example, with K = 5, pick =
            // 13 gives s = 2 and k = 3.
            const uint32_t s = static_cast<uint32_t>(pick / K), k = static_cast<uint32_t>(pick % K);
            ++nds[s];
            ++ndsk[s * K + k];
            ++row[k];
            ++nk[k];
            // Refreshed now so that the next token sees the added count.
            refresh(s);
            rows.token_super[t] = s;
            rows.token_sub[t] = k;
        }
    }
}

// Adds each range's change as a signed 64-bit delta. For example, snapshot 4 and worker 2 give -2.
void fold_worker_counts(std::span<int64_t> sum, std::span<const uint32_t> worker, std::span<const uint32_t> snapshot) {
    MORVEL_ASSERT(sum.size() == worker.size() && sum.size() == snapshot.size(), "PA merge: table sizes differ");
    for (size_t i = 0; i < sum.size(); ++i)
        sum[i] += static_cast<int64_t>(worker[i]) - static_cast<int64_t>(snapshot[i]);
}

// Applies the summed deltas, clamps at zero, then rebuilds sub_totals from the merged table. The
// table is word-major with K columns, so entry i belongs to sub-topic i % K. Example: a count of 3
// with deltas -2 and -2 from two ranges gives -1, which is stored as 0. When K is 0 the assertion
// requires an empty table, so i % K is never evaluated.
void merge_word_counts(std::span<uint32_t> counts, std::span<const int64_t> sum, std::span<uint32_t> sub_totals) {
    const size_t K = sub_totals.size();
    MORVEL_ASSERT(counts.size() == sum.size() && (K == 0 ? counts.empty() : counts.size() % K == 0),
                  "PA merge: table sizes differ");
    std::fill(sub_totals.begin(), sub_totals.end(), 0u);
    for (size_t i = 0; i < counts.size(); ++i) {
        const int64_t merged = std::max<int64_t>(0, static_cast<int64_t>(counts[i]) + sum[i]);
        counts[i] = static_cast<uint32_t>(merged);
        sub_totals[i % K] += counts[i];
    }
}

// Hands out a pooled table or a new empty one, counting new ones in made_. Callers overwrite the
// contents, so stale data in a reused table is harmless.
std::vector<uint32_t> PamWorkspace::take_table() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) {
        ++made_;
        return {};
    }
    std::vector<uint32_t> t = std::move(free_.back());
    free_.pop_back();
    return t;
}

void PamWorkspace::give_table(std::vector<uint32_t> table) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(table));
}

void parallel_sweep_pam(PamModel& m, const Docs& docs, uint64_t num_threads, rng::Pcg64Mcg& g, PamWorkspace& ws) {
    MORVEL_ASSERT(docs.size() == m.num_docs(), "PA sweep: documents and state differ");
    // One draw from g seeds every range, so g advances by one value per sweep whatever the number
    // of ranges.
    const uint64_t sweep_seed = g.next_u64();
    const auto ranges = gibbs::partition_ranges(docs.size(), num_threads);
    const PamPriors priors = m.priors();
    const std::span<const uint32_t> snapshot(m.sub_word_counts);
    // Zeroed each sweep, at the size of the word table.
    ws.merge_sum.assign(snapshot.size(), 0);
    std::mutex fold_mu;
    par::for_each_index(ranges.size(), 1, [&](size_t p) {
        const auto [begin, end] = ranges[p];
        // The model's table is not written before the merge: it is the snapshot every range reads.
        std::vector<uint32_t> table = ws.take_table();
        table.assign(snapshot.begin(), snapshot.end());
        // Each range's totals are discarded after its sweep; merge_word_counts rebuilds sub_totals
        // from the merged table.
        std::vector<uint32_t> totals(m.sub_totals);
        PamScratch scratch(m.num_super, m.num_sub);
        // Each range's generator depends only on its index and the sweep seed, not on which thread
        // runs it.
        auto wg = rng::Pcg64Mcg::from_seed(static_cast<uint64_t>(p) * gibbs::kGolden ^ sweep_seed);
        // rows(begin, end) gives each range its own spans of the document tables and assignments,
        // so these are written without a lock.
        run_sweep_pam_range(m.rows(begin, end), table, totals,
                            std::span<const std::vector<uint32_t>>(docs.data() + begin, end - begin), priors, scratch,
                            wg);
        {
            // Folding is serialised. Integer addition gives the same merged sum whatever order the
            // ranges finish in.
            std::lock_guard<std::mutex> lock(fold_mu);
            fold_worker_counts(ws.merge_sum, table, snapshot);
        }
        ws.give_table(std::move(table));
    });
    merge_word_counts(m.sub_word_counts, ws.merge_sum, m.sub_totals);
}

// ---- the state

PamModel::PamModel(const Docs& docs, uint64_t num_words, uint64_t num_super, uint64_t num_sub, double alpha,
                   double beta)
    : num_words(num_words), num_super(num_super), num_sub(num_sub), alpha(alpha), beta(beta) {
    MORVEL_ASSERT(num_super >= 1 && num_sub >= 1, "PA: no super-topic or no sub-topic");
    // Assignments are stored in 32 bits; larger sizes could not be allocated anyway.
    if (num_super > UINT32_MAX || num_sub > UINT32_MAX) throw std::bad_alloc();
    const size_t S = num_super, K = num_sub, D = docs.size();
    super_sub_alpha.resize(cells(S, K));
    for (size_t s = 0; s < S; ++s)
        for (size_t k = 0; k < K; ++k)
            super_sub_alpha[s * K + k] = static_cast<uint64_t>(k) * num_super / num_sub == s ? 5.0 * alpha : alpha;
    sub_word_counts.assign(cells(num_words, K), 0);
    sub_totals.assign(K, 0);
    doc_super_counts.assign(cells(D, S), 0);
    // Nested cells so that D * S * K is checked for overflow at both steps.
    doc_super_sub_counts.assign(cells(cells(D, S), K), 0);
    doc_start.resize(D + 1);
    doc_start[0] = 0;
    // Prefix sums of document lengths. For example, lengths {3,0,2} give {0,3,3,5}, so document
    // d's tokens are doc_start[d]..doc_start[d+1].
    for (size_t d = 0; d < D; ++d) doc_start[d + 1] = doc_start[d] + docs[d].size();
    token_super.assign(doc_start[D], 0);
    token_sub.assign(doc_start[D], 0);
}

void PamModel::initialize(const Docs& docs, rng::Pcg64Mcg& g) {
    MORVEL_ASSERT(docs.size() == num_docs(), "PA: documents and state differ");
    const size_t S = num_super, K = num_sub;
    for (size_t d = 0; d < docs.size(); ++d) {
        // All tokens of a document start in one super-topic, drawn once per document; each token
        // draws its own sub-topic. The modulo keeps the index below num_super even if the product
        // rounds up to num_super.
        const uint64_t s = static_cast<uint64_t>(g.uniform() * as_real(num_super)) % num_super;
        for (size_t i = 0; i < docs[d].size(); ++i) {
            const uint64_t k = static_cast<uint64_t>(g.uniform() * as_real(num_sub)) % num_sub;
            const size_t t = doc_start[d] + i;
            ++doc_super_counts[d * S + s];
            ++doc_super_sub_counts[(d * S + s) * K + k];
            ++sub_word_counts[size_t{docs[d][i]} * K + k];
            ++sub_totals[k];
            token_super[t] = static_cast<uint32_t>(s);
            token_sub[t] = static_cast<uint32_t>(k);
        }
    }
}

// Copies the prior and adds each super-topic's row sum, giving the sweep a fixed prior for the
// whole pass.
PamPriors PamModel::priors() const {
    PamPriors p;
    p.num_super = num_super;
    p.num_sub = num_sub;
    p.num_words = num_words;
    p.alpha = alpha;
    p.beta = beta;
    p.super_sub_alpha = super_sub_alpha;
    p.alpha_sums.resize(num_super);
    const size_t K = num_sub;
    for (size_t s = 0; s < num_super; ++s) {
        double sum = -0.0;
        for (size_t k = 0; k < K; ++k) sum += super_sub_alpha[s * K + k];
        p.alpha_sums[s] = sum;
    }
    return p;
}

PamRows PamModel::rows(uint64_t begin, uint64_t end) {
    MORVEL_ASSERT(begin <= end && end <= num_docs(), "PA: document range out of bounds");
    const size_t S = num_super, K = num_sub;
    const size_t t0 = doc_start[begin], t1 = doc_start[end];
    return PamRows{
        std::span<uint32_t>(doc_super_counts).subspan(begin * S, (end - begin) * S),
        std::span<uint32_t>(doc_super_sub_counts).subspan(begin * S * K, (end - begin) * S * K),
        std::span<uint32_t>(token_super).subspan(t0, t1 - t0),
        std::span<uint32_t>(token_sub).subspan(t0, t1 - t0),
    };
}

void PamModel::serial_sweep(const Docs& docs, rng::Pcg64Mcg& g) {
    MORVEL_ASSERT(docs.size() == num_docs(), "PA sweep: documents and state differ");
    PamScratch scratch(num_super, num_sub);
    run_sweep_pam_range(rows(0, num_docs()), sub_word_counts, sub_totals, docs, priors(), scratch, g);
}

// Pools the pair counts over all documents, then smooths each super-topic row by its prior: (n_sk
// + a_sk) / (n_s + sum_k a_sk).
std::vector<double> PamModel::super_sub() const {
    const size_t S = num_super, K = num_sub, D = num_docs();
    std::vector<uint32_t> n(S * K, 0);
    for (size_t d = 0; d < D; ++d) {
        const uint32_t* block = doc_super_sub_counts.data() + d * S * K;
        for (size_t i = 0; i < S * K; ++i) n[i] += block[i];
    }
    std::vector<double> out(S * K);
    for (size_t s = 0; s < S; ++s) {
        uint32_t tokens = 0;
        double prior = -0.0;
        for (size_t k = 0; k < K; ++k) {
            tokens += n[s * K + k];
            prior += super_sub_alpha[s * K + k];
        }
        const double c = as_real(tokens) + prior;
        for (size_t k = 0; k < K; ++k) out[s * K + k] = (n[s * K + k] + super_sub_alpha[s * K + k]) / c;
    }
    return out;
}

// Rescales each super-topic row of super_sub to a total mass of K * alpha * 4, with each entry
// floored at 0.001. For example, K = 4 and alpha = 0.5 give mass 8, and the row {0.5,0.25,0.25,0}
// becomes {4,2,2,0.001}.
void PamModel::reestimate_alpha() {
    const size_t S = num_super, K = num_sub;
    const std::vector<double> m = super_sub();
    const double mass = as_real(num_sub) * alpha * 4.0;
    for (size_t s = 0; s < S; ++s) {
        double r = -0.0;
        for (size_t k = 0; k < K; ++k) r += m[s * K + k];
        // Rows whose sum is not positive, NaN included, keep their old prior.
        if (!(r > 0.0)) continue;
        for (size_t k = 0; k < K; ++k) super_sub_alpha[s * K + k] = std::max(m[s * K + k] * mass / r, 0.001);
    }
}

// Marginalises the document's pair counts over super-topics. out must already hold at least K
// entries.
void PamModel::doc_sub_counts(uint64_t d, std::vector<double>& out) const {
    const size_t S = num_super, K = num_sub;
    const uint32_t* block = doc_super_sub_counts.data() + d * S * K;
    for (size_t k = 0; k < K; ++k) {
        uint32_t c = 0;
        for (size_t s = 0; s < S; ++s) c += block[s * K + k];
        out[k] = c;
    }
}

std::vector<float> PamModel::theta_draw() const {
    return smoothed_rows<float>(num_docs(), num_sub, alpha, [&](uint64_t d, std::vector<double>& row) {
        doc_sub_counts(d, row);
    });
}

// Per document, adds psi(c + alpha) - psi(alpha) for each sub count and subtracts psi(N_d + K
// alpha) - psi(K alpha). The same form is applied per sub-topic over words with beta. Zero counts
// are skipped because their term is exactly zero.
double PamModel::trace() const {
    using mathfun::digamma;
    const size_t K = num_sub, V = num_words, D = num_docs();
    const double k_alpha = as_real(num_sub) * alpha, v_beta = as_real(num_words) * beta;
    const double psi_alpha = digamma(alpha), psi_k_alpha = digamma(k_alpha);
    const double psi_beta = digamma(beta), psi_v_beta = digamma(v_beta);
    double ll = 0.0;
    std::vector<double> c(K);
    for (size_t d = 0; d < D; ++d) {
        doc_sub_counts(d, c);
        for (size_t k = 0; k < K; ++k)
            if (c[k] > 0.0) ll += digamma(c[k] + alpha) - psi_alpha;
        ll -= digamma(as_real(doc_length(d)) + k_alpha) - psi_k_alpha;
    }
    for (size_t k = 0; k < K; ++k) {
        for (size_t w = 0; w < V; ++w) {
            const uint32_t n = sub_word_counts[w * K + k];
            if (n > 0) ll += digamma(n + beta) - psi_beta;
        }
        ll -= digamma(sub_totals[k] + v_beta) - psi_v_beta;
    }
    return ll;
}

// Transposes the word-major counts into K rows of V smoothed probabilities.
std::vector<double> PamModel::topic_word() const {
    const size_t K = num_sub, V = num_words;
    const double v_beta = as_real(num_words) * beta;
    std::vector<double> out(cells(K, V));
    for (size_t k = 0; k < K; ++k) {
        const double denom = sub_totals[k] + v_beta;
        for (size_t w = 0; w < V; ++w) out[k * V + w] = (sub_word_counts[w * K + k] + beta) / denom;
    }
    return out;
}

std::vector<double> PamModel::doc_topic() const {
    return smoothed_rows<double>(num_docs(), num_sub, alpha, [&](uint64_t d, std::vector<double>& row) {
        doc_sub_counts(d, row);
    });
}

// Smooths the per-document super-topic counts with the symmetric alpha.
std::vector<double> PamModel::doc_super() const {
    const size_t S = num_super;
    return smoothed_rows<double>(num_docs(), S, alpha, [&](uint64_t d, std::vector<double>& row) {
        for (size_t s = 0; s < S; ++s) row[s] = doc_super_counts[d * S + s];
    });
}

}  // namespace morvel::pa
