/*
 * Samples the labeled model on the shared LDA count state. The start draws each token's topic from
 * its document's allowed list and hands the assignments to the model's counting. Each sweep takes
 * one token out of the document, word and topic totals, weighs the allowed topics and draws one.
 * It moves the word's packed count only when the topic changes. The batched form runs the same
 * range sweep per worker on copied counts, and the theta helpers normalise over the allowed topics
 * only.
 */
#include "models/labeled/sweep.h"

#include <numeric>

#include "base/error.h"

namespace morvel::labeled {

namespace {

// An empty allowed list stands for every topic, so it is swapped for the 0 .. K - 1 list held in
// the scratch.
std::span<const uint64_t> topics_of(std::span<const uint64_t> list, const std::vector<uint64_t>& all) {
    return list.empty() ? std::span<const uint64_t>(all) : list;
}

// Above this many topics a token's word counts are scattered into a K-vector once; below it each
// count is found by scanning the word's list. Both read the same counts, so the draws agree.
constexpr size_t kScatterFrom = 4;

}  // namespace

void initialize_labeled(gibbs::TopicModel& m, const gibbs::Docs& docs, const Allowed& allowed, rng::Pcg64Mcg& g) {
    MORVEL_ASSERT(allowed.size() == docs.size(), "labeled start: one allowed list per document");
    const uint64_t K = m.num_topics;
    std::vector<std::vector<uint32_t>> z(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        const auto& list = allowed[d];
        z[d].resize(docs[d].size());
        for (auto& t : z[d]) {
            // With no list the token is uniform over all K topics; otherwise it is uniform over
            // the list, e.g. list {2, 5} gives topic 2 or 5 from one index draw of 0 or 1.
            if (list.empty()) {
                t = static_cast<uint32_t>(g.index(K));
            } else {
                const uint64_t k = list[g.index(list.size())];
                MORVEL_ASSERT(k < K, "labeled start: allowed topic out of range");
                t = static_cast<uint32_t>(k);
            }
        }
    }
    // The counting checks the packed-count limit first and leaves the state as it was on failure.
    if (auto problem = m.initialize_from_assignments(docs, std::move(z))) throw ValueError(*problem);
}

// Every per-topic array starts at zero; `all` is filled with 0 .. K - 1 so unconstrained documents
// can be walked like a list.
SweepScratch::SweepScratch(uint64_t K) : local(K, 0), word(K, 0), weights(K, 0.0), smooth(K, 0.0), all(K) {
    std::iota(all.begin(), all.end(), uint64_t{0});
}

void run_sweep_labeled(std::vector<gibbs::PackedList>& ttc, std::vector<uint32_t>& n_k,
                       std::vector<std::vector<uint32_t>>& doc_topics, std::span<const double> alpha, double beta,
                       double beta_sum, uint32_t mask, uint32_t bits, uint64_t K,
                       std::span<const std::vector<uint32_t>> docs, std::span<const std::vector<uint64_t>> allowed,
                       rng::Pcg64Mcg& g, SweepScratch& sc) {
    // local and word are expected to be all zero on entry, since this function clears them only at
    // the entries it raised.
    MORVEL_ASSERT(allowed.size() >= docs.size() && doc_topics.size() >= docs.size() && alpha.size() >= K &&
                      sc.local.size() == K,
                  "labeled sweep: inputs do not cover the documents");
    uint32_t* local = sc.local.data();
    uint32_t* word = sc.word.data();
    double* weight = sc.weights.data();
    double* smooth = sc.smooth.data();
    uint32_t* nk = n_k.data();
    const double* al = alpha.data();
    for (size_t d = 0; d < docs.size(); ++d) {
        const auto& doc = docs[d];
        const size_t N = doc.size();
        if (N == 0) continue;
        const auto topics = topics_of(allowed[d], sc.all);
        const size_t nT = topics.size();
        uint32_t* z = doc_topics[d].data();
        // Sampling among one topic cannot change anything, so the loop only advances the generator
        // by one uniform per token.
        if (nT == 1) {
            // The only topic is drawn back and every count stays as it is; the draw is still made.
            for (size_t i = 0; i < N; ++i) (void)g.uniform();
            continue;
        }
        // Counts n_dk of this document, built from its current topics and cleared again at the end
        // of the document.
        for (size_t i = 0; i < N; ++i) ++local[z[i]];
        const bool scatter = nT >= kScatterFrom;
        // An unconstrained document weighs every topic; most have neither the word nor the
        // document, and their weight (0 + beta)(0 + alpha_k) / (n_k + beta_sum) changes only with
        // n_k: cached, with the very same operations, so the draws are those of the full formula.
        // The cache is read only for topics absent from the document, whose n_k changes only when
        // a token leaves them (then refreshed) or enters them (then no longer absent).
        const bool open = allowed[d].empty();
        auto smoothing = [&](uint64_t k) { return beta * al[k] / (static_cast<double>(nk[k]) + beta_sum); };
        if (open)
            for (uint64_t k = 0; k < K; ++k) smooth[k] = smoothing(k);
        for (size_t i = 0; i < N; ++i) {
            // Entries of a word's packed list hold the topic in the low bits (e & mask) and the
            // count above them (e >> bits); a zero entry ends the list.
            const uint32_t w = doc[i], old = z[i];
            gibbs::PackedList& list = ttc[w];
            if (i + 1 < N) __builtin_prefetch(ttc[doc[i + 1]].data());
            // The token's removal, applied to the totals now and to its word's list only if it moves.
            --local[old];
            --nk[old];
            double total = 0.0;
            if (open) {
                // nk[old] has just fallen, so the cached smoothing weight of old is refreshed
                // before any weight is read.
                smooth[old] = smoothing(old);
                for (uint32_t e : list) {
                    if (e == 0) break;
                    word[e & mask] = e >> bits;
                }
                // The scattered counts still include this token, so old is lowered by one to match
                // the removal already applied to the totals.
                --word[old];
                for (uint64_t k = 0; k < K; ++k) {
                    // OR-ing the two counts tests both for zero in one comparison; only then is
                    // the cached value used.
                    const double v = (word[k] | local[k]) == 0
                                         ? smooth[k]
                                         : (static_cast<double>(word[k]) + beta) *
                                               (static_cast<double>(local[k]) + al[k]) /
                                               (static_cast<double>(nk[k]) + beta_sum);
                    weight[k] = v;
                    total += v;
                }
                for (uint32_t e : list) {
                    if (e == 0) break;
                    word[e & mask] = 0;
                }
                word[old] = 0;
            } else if (scatter) {
                for (uint32_t e : list) {
                    if (e == 0) break;
                    word[e & mask] = e >> bits;
                }
                --word[old];
                for (size_t j = 0; j < nT; ++j) {
                    const uint64_t k = topics[j];
                    const double v = (static_cast<double>(word[k]) + beta) *
                                     (static_cast<double>(local[k]) + al[k]) / (static_cast<double>(nk[k]) + beta_sum);
                    weight[j] = v;
                    total += v;
                }
                for (uint32_t e : list) {
                    if (e == 0) break;
                    word[e & mask] = 0;
                }
                word[old] = 0;
            } else {
                for (size_t j = 0; j < nT; ++j) {
                    const uint32_t k = static_cast<uint32_t>(topics[j]);
                    // The packed list still counts this token under old, so one is taken off for
                    // that topic only.
                    const uint32_t nw = gibbs::packed_count(list, k, bits, mask) - (k == old ? 1u : 0u);
                    const double v = (static_cast<double>(nw) + beta) * (static_cast<double>(local[k]) + al[k]) /
                                     (static_cast<double>(nk[k]) + beta_sum);
                    weight[j] = v;
                    total += v;
                }
            }
            // Walks the cumulative weights until r reaches zero: weights 1 and 3 with total 4 and
            // uniform 0.5 give r = 2, which stays positive after the first (1) and drops to -2 at
            // the second, picking topics[1].
            double r = total * g.uniform();
            // Defaults to the last topic in case rounding leaves r slightly above zero after every
            // weight.
            uint32_t knew = static_cast<uint32_t>(topics[nT - 1]);
            for (size_t j = 0; j < nT; ++j) {
                r -= weight[j];
                if (r <= 0.0) {
                    knew = static_cast<uint32_t>(topics[j]);
                    break;
                }
            }
            if (knew != old) {
                uint32_t* p = list.data();
                const size_t len = list.size();
                // Linear search for old's entry, stopping at the end of the array or at the first
                // zero entry.
                size_t at = 0;
                while (at < len && p[at] != 0 && (p[at] & mask) != old) ++at;
                if (at == len || p[at] == 0) panic("labeled sweep: a token's topic is missing from its word's counts");
                // One token is taken off the count field. An entry whose count reaches zero is
                // cleared entirely before packed_sink is given its position, and knew's count is
                // then raised by packed_increment.
                p[at] -= 1u << bits;
                if ((p[at] >> bits) == 0) p[at] = 0;
                gibbs::packed_sink(p, len, at);
                gibbs::packed_increment(list, knew, bits, mask);
                z[i] = knew;
            }
            ++local[knew];
            ++nk[knew];
        }
        // Clears only the topics this document used, which are all local can hold, so the next
        // document starts from zero.
        for (size_t i = 0; i < N; ++i) local[z[i]] = 0;
    }
}

void run_sweep_labeled(gibbs::TopicModel& m, const gibbs::Docs& docs, const Allowed& allowed, rng::Pcg64Mcg& g) {
    SweepScratch sc(m.num_topics);
    run_sweep_labeled(m.type_topic_counts, m.tokens_per_topic, m.doc_topics, m.alpha, m.beta, m.beta_sum,
                      m.topic_mask, m.topic_bits, m.num_topics, docs, allowed, g, sc);
}

void parallel_sweep_labeled_batched(gibbs::TopicModel& m, const gibbs::Docs& docs, const Allowed& allowed,
                                    uint64_t W, uint64_t batch_seed, gibbs::BatchedWorkspace* ws) {
    MORVEL_ASSERT(allowed.size() == docs.size(), "labeled sweep: one allowed list per document");
    gibbs::parallel_sweep_ranges(
        m, docs, W, batch_seed,
        [&](gibbs::WorkerOut& o, std::vector<uint32_t>& nk, rng::Pcg64Mcg& g) {
            const size_t n = o.doc_topics.size();
            SweepScratch sc(m.num_topics);
            run_sweep_labeled(o.type_topic_counts, nk, o.doc_topics, m.alpha, m.beta, m.beta_sum, m.topic_mask,
                              m.topic_bits, m.num_topics, std::span(docs).subspan(o.start, n),
                              std::span(allowed).subspan(o.start, n), g, sc);
        },
        ws);
}

namespace {

// fn(d * K + k, theta_dk) for every document and each of its topics.
template <class Fn>
void each_allowed_theta(std::span<const std::vector<uint32_t>> doc_topics, std::span<const double> alpha,
                        const Allowed& allowed, uint64_t K, Fn&& fn) {
    MORVEL_ASSERT(allowed.size() >= doc_topics.size() && alpha.size() >= K, "labeled theta: inputs too short");
    SweepScratch sc(K);
    for (size_t d = 0; d < doc_topics.size(); ++d) {
        const auto topics = topics_of(allowed[d], sc.all);
        for (uint32_t k : doc_topics[d]) ++sc.local[k];
        double prior = 0.0;
        for (uint64_t k : topics) prior += alpha[k];
        // Normalises over the allowed topics only: N = 4 tokens, topics {1, 3}, alpha 0.5 each and
        // counts 3 and 1 give den = 5, theta 0.7 and 0.3.
        const double den = static_cast<double>(doc_topics[d].size()) + prior;
        for (uint64_t k : topics) fn(d * K + k, (static_cast<double>(sc.local[k]) + alpha[k]) / den);
        for (uint32_t k : doc_topics[d]) sc.local[k] = 0;
    }
}

}  // namespace

void accumulate_theta_allowed(std::span<const std::vector<uint32_t>> doc_topics, std::span<const double> alpha,
                              const Allowed& allowed, uint64_t K, std::span<double> acc) {
    MORVEL_ASSERT(acc.size() >= doc_topics.size() * K, "theta accumulator too small");
    each_allowed_theta(doc_topics, alpha, allowed, K, [&](size_t i, double v) { acc[i] += v; });
}

std::vector<float> theta_draw_allowed(std::span<const std::vector<uint32_t>> doc_topics,
                                      std::span<const double> alpha, const Allowed& allowed, uint64_t K) {
    // Zero-filled, so topics outside a document's list read 0 in the draw.
    std::vector<float> out(doc_topics.size() * K, 0.0f);
    each_allowed_theta(doc_topics, alpha, allowed, K, [&](size_t i, double v) { out[i] = static_cast<float>(v); });
    return out;
}

}  // namespace morvel::labeled
