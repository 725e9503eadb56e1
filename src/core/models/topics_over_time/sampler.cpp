#include "models/topics_over_time/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <emmintrin.h>

#include "base/error.h"
#include "base/loop.h"
#include "base/weighted_draw.h"
#include "math/lgamma.h"
#include "math/simd.h"

namespace morvel::topics_over_time {

BetaPair beta_from_moments(double m, double v) {
    if (v <= 0.0 || v >= m * (1.0 - m)) return {};
    const double c = m * (1.0 - m) / v - 1.0;
    double psi1 = m * c, psi2 = (1.0 - m) * c;
    const double larger = std::max(psi1, psi2);
    if (larger > kBetaCap) {
        const double scale = kBetaCap / larger;
        psi1 *= scale;
        psi2 *= scale;
    }
    if (psi1 < kBetaFloor || psi2 < kBetaFloor) return {};
    return {psi1, psi2};
}

BetaPair beta_from_sums(double S, double A, double B) {
    if (S <= 0.0) return {};
    const double m = A / S;
    return beta_from_moments(m, std::max(B / S - m * m, 0.0));
}

double beta_lognorm(const BetaPair& p) {
    return -(output::log_gamma(p.psi1) + output::log_gamma(p.psi2) - output::log_gamma(p.psi1 + p.psi2));
}

double time_peak(const BetaPair& p) {
    const double a = p.psi1, b = p.psi2;
    if (a > 1.0 && b > 1.0) return (a - 1.0) / ((b + a) - 2.0);
    if ((a < 1.0 && b < 1.0) || (a == 1.0 && b == 1.0)) return std::numeric_limits<double>::quiet_NaN();
    if (a <= 1.0 && b >= 1.0) return 0.0;
    return 1.0;
}

double time_mean(const BetaPair& p) { return p.psi1 / (p.psi1 + p.psi2); }

namespace {

// exp(x) is +0 for every x at or below this (the smallest subnormal is e^-744.44), so such terms
// add nothing to a sum and need no call.
constexpr double kExpUnderflow = -746.0;

}  // namespace

double held_in_loglik(const Docs& docs, const gibbs::TopicModel& counts, std::span<const uint32_t> n_dk,
                      std::span<const BetaPair> topic_time, double beta, double beta_sum,
                      std::span<const double> lognorm, std::span<const double> log_t,
                      std::span<const double> log_1mt, std::span<const double> alpha_vector) {
    const size_t K = alpha_vector.size();
    MORVEL_ASSERT(topic_time.size() == K && lognorm.size() == K && counts.num_topics == K,
                  "held-in likelihood: topic counts differ");
    MORVEL_ASSERT(n_dk.size() == docs.size() * K && log_t.size() == docs.size() && log_1mt.size() == docs.size(),
                  "held-in likelihood: document counts differ");
    const double alpha_sum = std::accumulate(alpha_vector.begin(), alpha_vector.end(), -0.0);
    const uint32_t mask = counts.topic_mask, bits = counts.topic_bits;
    const uint32_t* nk = counts.tokens_per_topic.data();
    const auto& lists = counts.type_topic_counts;
    const size_t V = lists.size();
    // The word term of every packed entry, once per (word, topic) instead of once per token, and
    // per topic the term of a word without a count there.
    std::vector<size_t> first(V + 1, 0);
    for (size_t w = 0; w < V; ++w) {
        size_t n = 0;
        while (n < lists[w].size() && lists[w][n] != 0) ++n;
        first[w + 1] = first[w] + n;
    }
    std::vector<double> entry_term(first[V]);
    for (size_t w = 0; w < V; ++w)
        for (size_t j = first[w]; j < first[w + 1]; ++j) {
            const uint32_t e = lists[w][j - first[w]], k = e & mask;
            entry_term[j] = std::log((static_cast<double>(e >> bits) + beta) / (static_cast<double>(nk[k]) + beta_sum));
        }
    std::vector<double> absent(K), a(K), doc(K), time(K);
    for (size_t k = 0; k < K; ++k) absent[k] = std::log(beta / (static_cast<double>(nk[k]) + beta_sum));
    // Every token of a word in one document contributes the same: computed at its first token.
    constexpr size_t kNone = ~size_t{0};
    std::vector<size_t> seen_in(V, kNone);
    std::vector<double> contribution(V);
    double total = 0.0;
    for (size_t d = 0; d < docs.size(); ++d) {
        const auto& tokens = docs[d];
        if (tokens.empty()) continue;
        const double len = static_cast<double>(tokens.size()) + alpha_sum;
        const uint32_t* nd = n_dk.data() + d * K;
        for (size_t k = 0; k < K; ++k) {
            doc[k] = std::log((static_cast<double>(nd[k]) + alpha_vector[k]) / len);
            time[k] = log_time_density(topic_time[k], lognorm[k], log_t[d], log_1mt[d]);
        }
        for (uint32_t w : tokens) {
            if (seen_in[w] != d) {
                std::copy(absent.begin(), absent.end(), a.begin());
                for (size_t j = first[w]; j < first[w + 1]; ++j) a[lists[w][j - first[w]] & mask] = entry_term[j];
                double mx = -std::numeric_limits<double>::infinity();
                for (size_t k = 0; k < K; ++k) {
                    a[k] = (a[k] + doc[k]) + time[k];
                    if (a[k] > mx) mx = a[k];
                }
                double s = 0.0;
                for (size_t k = 0; k < K; ++k) {
                    const double x = a[k] - mx;
                    if (!(x <= kExpUnderflow)) s += std::exp(x);
                }
                contribution[w] = mx + std::log(s);
                seen_in[w] = d;
            }
            total += contribution[w];
        }
    }
    return total;
}

Chain::Chain(const Docs& docs, std::span<const double> t, std::span<const double> alpha_vector, double beta,
             uint64_t num_topics, uint64_t num_types)
    : docs_(docs), K_(num_topics), beta_(beta), beta_v_(static_cast<double>(num_types) * beta) {
    MORVEL_ASSERT(num_topics >= 1 && alpha_vector.size() == num_topics, "topics over time: alpha has the wrong length");
    MORVEL_ASSERT(t.size() == docs.size(), "topics over time: one time per document expected");
    // Before anything of K's size: a K whose topic ids fill the packed entry leaves no count.
    if (auto problem = gibbs::packing_problem(gibbs::word_frequencies(docs, num_types), num_topics))
        throw ValueError(*problem);
    alpha_.assign(alpha_vector.begin(), alpha_vector.end());
    alpha_sum_ = std::accumulate(alpha_.begin(), alpha_.end(), -0.0);
    tm_ = gibbs::TopicModel::create(num_topics, num_types, alpha_sum_, beta);
    const size_t D = docs.size();
    n_dk_.assign(D * K_, 0);
    t_.assign(t.begin(), t.end());
    log_t_.resize(D);
    log_1mt_.resize(D);
    for (size_t d = 0; d < D; ++d) {
        log_t_[d] = std::log(t_[d]);
        log_1mt_[d] = std::log(1.0 - t_[d]);
    }
    topic_time_.assign(K_, BetaPair{});
    lognorm_.assign(K_, beta_lognorm(BetaPair{}));
    time_w_.assign(K_, 0.0);
    p_.assign(K_, 0.0);
    run_.assign(K_, 0.0);
    dense_.assign(K_, 0);
    doc_.assign(K_, 0.0);
    topic_.assign(K_, 0.0);
    sum_n_.assign(K_, 0.0);
    sum_t_.assign(K_, 0.0);
    sum_tt_.assign(K_, 0.0);
}

void Chain::random_start(rng::ChaCha8& g) {
    std::vector<std::vector<uint32_t>> z(docs_.size());
    for (size_t d = 0; d < docs_.size(); ++d) {
        z[d].resize(docs_[d].size());
        for (auto& k : z[d]) k = static_cast<uint32_t>(g.index(K_));
    }
    // The packed lists end up the same whatever order the counts are added in.
    auto problem = tm_.initialize_from_assignments(docs_, std::move(z));
    MORVEL_ASSERT(!problem, "topics over time: random start refused");
    std::fill(n_dk_.begin(), n_dk_.end(), 0);
    for (size_t d = 0; d < docs_.size(); ++d)
        for (uint32_t k : tm_.doc_topics[d]) ++n_dk_[d * K_ + k];
}

void Chain::estimate_times() {
    std::fill(sum_n_.begin(), sum_n_.end(), 0.0);
    std::fill(sum_t_.begin(), sum_t_.end(), 0.0);
    std::fill(sum_tt_.begin(), sum_tt_.end(), 0.0);
    // Documents outer, topics inner: each topic still adds its documents in order.
    for (size_t d = 0; d < docs_.size(); ++d) {
        const uint32_t* nd = n_dk_.data() + d * K_;
        const double t = t_[d];
        for (size_t k = 0; k < K_; ++k) {
            if (nd[k] == 0) continue;
            const double n = static_cast<double>(nd[k]);
            sum_n_[k] += n;
            sum_t_[k] += t * n;
            sum_tt_[k] += t * (t * n);
        }
    }
    for (size_t k = 0; k < K_; ++k) {
        topic_time_[k] = beta_from_sums(sum_n_[k], sum_t_[k], sum_tt_[k]);
        lognorm_[k] = beta_lognorm(topic_time_[k]);
    }
}

void Chain::sweep(rng::ChaCha8& g) {
    using simd::v2d;
    const size_t K = K_;
    const uint32_t mask = tm_.topic_mask, bits = tm_.topic_bits;
    const double beta = beta_, bv = beta_v_;
    const double* alpha = alpha_.data();
    uint32_t* nk = tm_.tokens_per_topic.data();
    // The current word's packed entries by topic (0 elsewhere), and two factors of a topic's
    // weight kept as the doubles the weight formula forms, updated where a count changes:
    // doc[k] = n_dk + alpha_k, topic[k] = n_k + V beta.
    uint32_t* dense = dense_.data();
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(bits));
    double* doc = doc_.data();
    double* topic = topic_.data();
    double* wt = time_w_.data();
    double* p = p_.data();
    double* run = run_.data();
    const std::span<const double> weights(p_), running(run_);
    for (size_t k = 0; k < K_; ++k) topic[k] = static_cast<double>(nk[k]) + bv;
    for (size_t d = 0; d < docs_.size(); ++d) {
        const auto& tokens = docs_[d];
        if (tokens.empty()) continue;
        // Time weights once per document, relative to the largest so none underflows.
        double mx = -std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < K_; ++k) {
            wt[k] = log_time_density(topic_time_[k], lognorm_[k], log_t_[d], log_1mt_[d]);
            if (wt[k] > mx) mx = wt[k];
        }
        for (size_t k = 0; k < K_; ++k) {
            const double x = wt[k] - mx;
            wt[k] = x <= kExpUnderflow ? 0.0 : std::exp(x);
        }

        uint32_t* nd = n_dk_.data() + d * K_;
        for (size_t k = 0; k < K_; ++k) doc[k] = static_cast<double>(nd[k]) + alpha[k];
        uint32_t* z = tm_.doc_topics[d].data();
        for (size_t i = 0; i < tokens.size(); ++i) {
            const uint32_t w = tokens[i], old = z[i];
            // The token leaves its topic: counts first, the word's list only once the new topic is
            // known (a token that stays would take the list back to where it was).
            topic[old] = static_cast<double>(--nk[old]) + bv;
            doc[old] = static_cast<double>(--nd[old]) + alpha[old];
            // The word's entries by topic, up to the first empty slot (the empty slots are the
            // list's tail, so a group of four holds one only if its last entry is one).
            const gibbs::PackedList& list = tm_.type_topic_counts[w];
            const uint32_t* e = list.data();
            const size_t n = list.size();
            size_t j = 0;
            for (; j + 4 <= n && e[j + 3] != 0; j += 4) {
                dense[e[j] & mask] = e[j];
                dense[e[j + 1] & mask] = e[j + 1];
                dense[e[j + 2] & mask] = e[j + 2];
                dense[e[j + 3] & mask] = e[j + 3];
            }
            for (; j < n && e[j] != 0; ++j) dense[e[j] & mask] = e[j];
            dense[old] -= uint32_t{1} << bits;  // the token's own count, which it holds
            // p_k = ((n_wk + beta)(n_dk + alpha_k)) / (n_k + V beta) * w_k, two topics per lane pair,
            // with the total summed in topic order as it goes; the entries are cleared on the way.
            double total = 0.0;
            size_t k = 0;
            auto pair = [&](size_t at) {
                __m128i* cell = reinterpret_cast<__m128i*>(dense + at);
                // A count is below 2^31 with K >= 2 (the packing limit), so the signed conversion
                // is exact.
                const v2d n_wk = v2d(_mm_cvtepi32_pd(_mm_srl_epi32(_mm_loadl_epi64(cell), shift)));
                _mm_storel_epi64(cell, _mm_setzero_si128());
                const v2d pk =
                    (n_wk + beta) * simd::load2(doc + at) / simd::load2(topic + at) * simd::load2(wt + at);
                simd::store2(p + at, pk);
                return pk;
            };
            for (; k + 4 <= K; k += 4) {
                const v2d lo = pair(k), hi = pair(k + 2);
                run[k] = total += lo[0];
                run[k + 1] = total += lo[1];
                run[k + 2] = total += hi[0];
                run[k + 3] = total += hi[1];
            }
            if (k + 2 <= K) {
                const v2d lo = pair(k);
                run[k] = total += lo[0];
                run[k + 1] = total += lo[1];
                k += 2;
            }
            if (k < K) {
                p[k] = (static_cast<double>(dense[k] >> bits) + beta) * doc[k] / topic[k] * wt[k];
                dense[k] = 0;
                run[k] = total += p[k];
            }
            // Most tokens keep their topic: the running sums usually settle the draw without a walk.
            const auto knew = static_cast<uint32_t>(rng::draw_by_weights_guess(g, weights, running, old));
            if (knew != old) {
                tm_.decrement_type_topic(w, old);
                tm_.increment_type_topic(w, knew);
            }
            topic[knew] = static_cast<double>(++nk[knew]) + bv;
            z[i] = knew;
            doc[knew] = static_cast<double>(++nd[knew]) + alpha[knew];
        }
    }
}

double Chain::loglik() const {
    return held_in_loglik(docs_, tm_, n_dk_, topic_time_, beta_, tm_.beta_sum, lognorm_, log_t_, log_1mt_, alpha_);
}

TopicsOverTimeModel Chain::results() const {
    TopicsOverTimeModel m;
    m.topic_word = tm_.topic_word();
    m.doc_topic.resize(docs_.size());
    for (size_t d = 0; d < docs_.size(); ++d) {
        auto& row = m.doc_topic[d];
        const size_t len = docs_[d].size();
        if (len == 0) {
            row.assign(K_, 1.0 / static_cast<double>(K_));
            continue;
        }
        row.resize(K_);
        const double denom = static_cast<double>(len) + alpha_sum_;
        for (size_t k = 0; k < K_; ++k) row[k] = (static_cast<double>(n_dk_[d * K_ + k]) + alpha_[k]) / denom;
    }
    m.topic_time = topic_time_;
    m.time_peak_norm.resize(K_);
    m.time_mean_norm.resize(K_);
    for (size_t k = 0; k < K_; ++k) {
        m.time_peak_norm[k] = time_peak(topic_time_[k]);
        m.time_mean_norm[k] = time_mean(topic_time_[k]);
    }
    m.alpha_vector = alpha_;
    m.num_topics = K_;
    m.beta = beta_;
    m.converged = false;
    return m;
}

TopicsOverTimeModel fit_topics_over_time(const Docs& docs, std::span<const double> t,
                                         std::span<const double> alpha_vector, double beta, uint64_t num_topics,
                                         uint64_t num_types, uint64_t iters, rng::ChaCha8& g,
                                         const ProgressFn& progress) {
    Chain chain(docs, t, alpha_vector, beta, num_topics, num_types);
    chain.random_start(g);
    const uint64_t record_every = std::max<uint64_t>(iters / 25, 1);
    History history;
    for (uint64_t s = 0; s < iters; ++s) {
        chain.estimate_times();
        chain.sweep(g);
        // Recorded at sweeps 1, 1 + record_every, ... and the last.
        if (loop::fires(s, record_every) || s + 1 == iters) history.emplace_back(s + 1, chain.loglik());
        // Every sweep is a report point: a listener hears of it, otherwise only Ctrl-C is looked for.
        const uint64_t done = s + 1;
        const bool go = progress.due(done, iters, 1) ? progress.bare(done, iters) : progress.keep_going_now();
        if (!go) break;
    }
    chain.estimate_times();
    if (!history.empty()) history.back().second = chain.loglik();
    TopicsOverTimeModel m = chain.results();
    m.fit_history = std::move(history);
    return m;
}

}  // namespace morvel::topics_over_time
