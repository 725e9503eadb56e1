/*
 * Implements the LightLDA sampler over dense counts. create draws a uniform start, sweep resamples
 * every token with a short Metropolis-Hastings chain, and theta_into, phi_into and to_topic_model
 * read the counts out for the fit loop. word_topic_counts, tokens_per_topic and doc_topics agree
 * again after each token's update. alpha, alpha_sum and alpha_alias must change together, which
 * set_priors does. Per-word proposal tables are built only when a sweep first reaches the word,
 * taken from a recycled pool, and released after the word's last token.
 */
#include "models/gibbs/lightlda.h"

#include <algorithm>
#include <limits>

#include "base/error.h"
#include "models/gibbs/mh.h"
#include "models/gibbs/output.h"

namespace morvel::gibbs {

namespace {
// Marks a word that has no proposal table in the current sweep.
constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();
}

LightLda LightLda::create(const Docs& docs, uint64_t num_types, uint64_t num_topics,
                          double alpha_sum_in, double beta, uint64_t mh_steps, rng::Pcg64Mcg& g) {
    MORVEL_ASSERT(num_topics <= UINT32_MAX, "num_topics out of range");
    // Guards the V x K count allocation against size_t overflow; skipped when K is 0.
    if (num_topics != 0) MORVEL_ASSERT(num_types <= SIZE_MAX / num_topics, "V x K out of range");
    LightLda s;
    s.num_topics = num_topics;
    s.num_types = num_types;
    const size_t K = num_topics;
    s.alpha.assign(K, alpha_sum_in / static_cast<double>(K));
    // alpha_sum is summed back from the stored values rather than taken from the input, so it
    // agrees with the per-topic values.
    for (double a : s.alpha) s.alpha_sum += a;
    s.word_topic_counts.assign(static_cast<size_t>(num_types) * K, 0);
    s.tokens_per_topic.assign(K, 0);
    s.doc_topics.resize(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        auto& zd = s.doc_topics[d];
        zd.reserve(docs[d].size());
        for (uint32_t w : docs[d]) {
            MORVEL_ASSERT(w < num_types, "index out of range");
            const auto k = static_cast<uint32_t>(g.index(K));
            ++s.word_topic_counts[static_cast<size_t>(w) * K + k];
            ++s.tokens_per_topic[k];
            zd.push_back(k);
        }
    }
    s.alpha_alias = Alias::build(s.alpha);
    s.beta = beta;
    s.beta_sum = static_cast<double>(num_types) * beta;
    s.mh_steps = mh_steps;
    return s;
}

void LightLda::set_priors(std::span<const double> new_alpha, double new_beta) {
    MORVEL_ASSERT(new_alpha.size() == num_topics, "index out of range");
    alpha.assign(new_alpha.begin(), new_alpha.end());
    alpha_sum = 0.0;
    for (double a : alpha) alpha_sum += a;
    beta = new_beta;
    beta_sum = beta * static_cast<double>(num_types);
    alpha_alias = Alias::build(alpha);
}

void LightLda::sweep(const Docs& docs, rng::Pcg64Mcg& g) {
    MORVEL_ASSERT(docs.size() == doc_topics.size(), "index out of range");
    const size_t K = num_topics;
    const size_t V = num_types;
    for (size_t d = 0; d < docs.size(); ++d) {
        MORVEL_ASSERT(docs[d].size() == doc_topics[d].size(), "index out of range");
        for (uint32_t w : docs[d]) MORVEL_ASSERT(w < V, "index out of range");
    }

    // Fresh word table: every word starts without an entry; count each word's tokens so its
    // slot can be recycled after its last one.
    word_slot_.assign(V, kNoSlot);
    word_remaining_.assign(V, 0);
    for (const auto& doc : docs)
        for (uint32_t w : doc) ++word_remaining_[w];
    free_slots_.clear();
    // Every pooled slot is free at the start of a sweep; they are pushed in reverse so slot 0 is
    // handed out first.
    for (size_t i = slots_.size(); i-- > 0;) free_slots_.push_back(static_cast<uint32_t>(i));
    doc_counts_.assign(K, 0);
    int64_t* cd = doc_counts_.data();
    const double* al = alpha.data();
    int64_t* nk = tokens_per_topic.data();

    for (size_t d = 0; d < docs.size(); ++d) {
        const auto& wd = docs[d];
        auto& zd = doc_topics[d];
        const size_t Nd = wd.size();
        // Skipping empty documents also keeps g.index(Nd) below from being called with 0.
        if (Nd == 0) continue;
        const double Nd_f = static_cast<double>(Nd);
        for (uint32_t z : zd) ++cd[z];

        for (size_t i = 0; i < Nd; ++i) {
            const uint32_t w = wd[i];
            const uint32_t s = zd[i];
            int32_t* nw = &word_topic_counts[static_cast<size_t>(w) * K];
            // The token leaves the counts before its word's table is built, so a table built here
            // excludes it; later tokens of the same word reuse that table unchanged.
            --nw[s];
            --nk[s];

            uint32_t slot = word_slot_[w];
            if (slot == kNoSlot) {
                if (free_slots_.empty()) {
                    slots_.emplace_back();
                    slot = static_cast<uint32_t>(slots_.size() - 1);
                } else {
                    slot = free_slots_.back();
                    free_slots_.pop_back();
                }
                auto& ws = slots_[slot];
                ws.q.resize(K);
                for (size_t k = 0; k < K; ++k)
                    ws.q[k] = (static_cast<double>(nw[k]) + beta) /
                              (static_cast<double>(nk[k]) + beta_sum);
                ws.table.rebuild(ws.q, stack_small_, stack_large_);
                word_slot_[w] = slot;
            }
            const WordSlot& ws = slots_[slot];
            const double* q = ws.q.data();

            uint32_t t = s;
            // Even steps propose from the word table and odd steps from the document; mh_steps 0
            // leaves the token where it was.
            for (uint64_t j = 0; j < mh_steps; ++j) {
                const bool word_step = (j % 2) == 0;
                uint32_t p;
                if (word_step) {
                    p = ws.table.sample(g);
                } else {
                    const double u = g.uniform();
                    // Takes a random token's topic with probability Nd / (Nd + alpha_sum), else a
                    // prior draw, so the proposal follows document count plus alpha; zd already
                    // holds the moves this chain has accepted.
                    if (Nd_f > u * (Nd_f + alpha_sum))
                        p = zd[g.index(Nd)];
                    else
                        p = alpha_alias.sample(g);
                }
                if (p == t) continue;
                // Document counts without this token.
                const double cp = static_cast<double>(cd[p] - (p == s ? 1 : 0));
                const double ct = static_cast<double>(cd[t] - (t == s ? 1 : 0));
                // Target ratio: (n_wp + beta)(n_dp + alpha_p) / (n_p + beta_sum) over the same
                // terms for t, with word and topic counts already free of this token.
                double A = ((static_cast<double>(nw[p]) + beta) * (cp + al[p]) /
                            (static_cast<double>(nk[p]) + beta_sum)) /
                           ((static_cast<double>(nw[t]) + beta) * (al[t] + ct) /
                            (static_cast<double>(nk[t]) + beta_sum));
                // Proposal correction: the word step multiplies by q[t] / q[p]; the document step
                // multiplies by the ratio of proposal weights, which counts the token at t, as (ct
                // + 1 + alpha_t) against (cp + alpha_p).
                if (word_step)
                    A = A * (q[t] / q[p]);
                else
                    A = ((ct + 1.0) + al[t]) / (cp + al[p]) * A;
                // When A is at least 1 the move is accepted without using a uniform draw.
                if (A >= 1.0 || g.uniform() < A) {
                    t = p;
                    zd[i] = p;
                }
            }
            ++nw[t];
            ++nk[t];
            // cd counted the token at s throughout the chain; moving it to t keeps cd exact for
            // the document's later tokens.
            --cd[s];
            ++cd[t];
            zd[i] = t;

            // For example, a word with 2 tokens in the corpus keeps its slot after the first token
            // and returns it after the second, so the next sweep builds its table from fresh
            // counts.
            if (--word_remaining_[w] == 0) {
                free_slots_.push_back(slot);
                word_slot_[w] = kNoSlot;
            }
        }
        // Back to all zeros for the next document without an O(K) reset.
        for (uint32_t z : zd) --cd[z];
    }
}

void LightLda::theta_into(const Docs& docs, std::span<double> out) const {
    accumulate_theta(doc_topics, docs.size(), alpha, alpha_sum, num_topics, out);
}

void LightLda::phi_into(std::span<double> out) const {
    const size_t K = num_topics;
    const size_t V = num_types;
    // Returns before the size check, which divides by K.
    if (V == 0 || K == 0) return;
    MORVEL_ASSERT(out.size() / K >= V, "index out of range");
    for (size_t w = 0; w < V; ++w) {
        double* row = out.data() + w * K;
        const int32_t* nw = &word_topic_counts[w * K];
        for (size_t k = 0; k < K; ++k)
            row[k] += (static_cast<double>(nw[k]) + beta) /
                      (static_cast<double>(tokens_per_topic[k]) + beta_sum);
    }
}

TopicModel LightLda::to_topic_model() const {
    const size_t K = num_topics;
    // The callback copies word w's dense row of K counts for packing.
    return mh::pack_topic_model(num_topics, num_types, alpha, alpha_sum, beta, beta_sum, tokens_per_topic,
                                doc_topics, [&](uint32_t w, std::vector<int64_t>& c) {
                                    const int32_t* nw = &word_topic_counts[static_cast<size_t>(w) * K];
                                    for (size_t k = 0; k < K; ++k) c[k] = nw[k];
                                });
}

}  // namespace morvel::gibbs
