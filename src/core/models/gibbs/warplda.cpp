/*
 * Implements the WarpLDA sampler and its seed-word prior. create() builds a per-word index of
 * token positions and gives each token a random topic, with its proposal equal to that topic. Each
 * sweep() runs a document pass and then a word pass. Each pass first accepts or rejects every
 * token's pending proposal by a Metropolis-Hastings test, then draws a new proposal from a two- or
 * three-way mixture. Both passes share the K-entry scratch buffer counts_, which must be all zero
 * between uses; touched_ records which entries to clear. Topic totals stay fixed within a pass and
 * are recounted between passes; theta_into, phi_into and to_topic_model read the settled
 * assignments.
 */
#include "models/gibbs/warplda.h"

#include <algorithm>

#include "base/error.h"
#include "models/gibbs/mh.h"
#include "models/gibbs/output.h"

namespace morvel::gibbs {

SeedBeta SeedBeta::build(uint64_t num_topics, uint64_t num_types, double beta,
                         const std::vector<std::vector<uint32_t>>& seed_words,
                         const std::vector<std::vector<double>>& boosts) {
    // topic_beta_sum[k] starts at V * beta and gains each counted boost, so it equals the sum over
    // w of beta_wk.
    SeedBeta sb;
    sb.topic_beta_sum.assign(num_topics, static_cast<double>(num_types) * beta);
    std::vector<std::vector<std::pair<uint32_t, double>>> per_word(num_types);
    // taken_in[w] == k means w already counted for topic k; k only grows, so one slot per word is
    // enough. UINT64_MAX never equals a topic index.
    std::vector<uint64_t> taken_in(num_types, UINT64_MAX);  // last topic that took the word
    for (uint64_t k = 0; k < num_topics && k < seed_words.size(); ++k) {
        MORVEL_ASSERT(k < boosts.size(), "index out of range");
        const auto& words = seed_words[k];
        const auto& b = boosts[k];
        for (size_t l = 0; l < words.size(); ++l) {
            const uint32_t w = words[l];
            // Example: seed_words[0] = {5, 5, 7} with boosts {1, 2, 3} gives word 5 boost 1 and
            // word 7 boost 3, and topic_beta_sum[0] = V * beta + 4. The repeated 5 and its boost 2
            // are skipped.
            if (w >= num_types || taken_in[w] == k) continue;
            taken_in[w] = k;
            MORVEL_ASSERT(l < b.size(), "index out of range");
            sb.topic_beta_sum[k] += b[l];
            per_word[w].emplace_back(static_cast<uint32_t>(k), b[l]);
        }
    }
    sb.seed_topics.resize(num_types);
    sb.seed_values.resize(num_types);
    for (size_t w = 0; w < num_types; ++w) {
        auto& lst = per_word[w];
        // Ascending topic order is what word_beta's lower_bound search relies on. The stable sort
        // keeps the pairing of each topic with its value.
        std::stable_sort(lst.begin(), lst.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [k, v] : lst) {
            sb.seed_topics[w].push_back(k);
            sb.seed_values[w].push_back(v);
        }
    }
    return sb;
}

void SeedBeta::check(uint64_t num_topics, uint64_t num_types) const {
    MORVEL_ASSERT(topic_beta_sum.size() == num_topics && seed_topics.size() == num_types &&
                      seed_values.size() == num_types,
                  "index out of range");
    for (size_t w = 0; w < num_types; ++w) {
        MORVEL_ASSERT(seed_values[w].size() == seed_topics[w].size(), "index out of range");
        for (uint32_t k : seed_topics[w]) MORVEL_ASSERT(k < num_topics, "index out of range");
    }
}

double SeedBeta::word_beta(uint32_t w, uint32_t k, double beta) const {
    // A seed topic found for k adds its boost. Example: seed_topics[w] = {2, 9} with values {0.5,
    // 1.0} gives word_beta(w, 9, 0.1) = 1.1 and word_beta(w, 3, 0.1) = 0.1.
    const auto& ts = at_checked(seed_topics, w);
    auto it = std::lower_bound(ts.begin(), ts.end(), k);
    if (it != ts.end() && *it == k) return beta + seed_values[w][static_cast<size_t>(it - ts.begin())];
    return beta;
}

WarpLda WarpLda::create(const corpus::Corpus& corpus, uint64_t num_topics, std::vector<double> alpha,
                        rng::Pcg64Mcg& g, double beta) {
    const auto& docs = corpus.documents;
    const uint64_t V = corpus.num_words();
    MORVEL_ASSERT(num_topics <= UINT32_MAX, "num_topics out of range");
    MORVEL_ASSERT(alpha.size() == num_topics, "index out of range");
    MORVEL_ASSERT(docs.size() <= UINT32_MAX, "too many documents");
    WarpLda s;
    s.num_topics = num_topics;
    s.num_types = V;
    s.alpha = std::move(alpha);
    for (double a : s.alpha) s.alpha_sum += a;
    s.tokens_per_topic.assign(num_topics, 0);

    // Word index: count per word, then fill in corpus order.
    auto& wt = s.word_tokens;
    // Counting sort: offsets[w + 1] first holds the token count of word w, and the prefix sum
    // turns the counts into starts. Counts w0 = 2, w1 = 0, w2 = 3 give offsets {0, 2, 2, 5}.
    wt.offsets.assign(V + 1, 0);
    for (const auto& doc : docs) {
        MORVEL_ASSERT(doc.size() <= UINT32_MAX, "document too long");
        for (uint32_t w : doc) {
            MORVEL_ASSERT(w < V, "index out of range");
            ++wt.offsets[w + 1];
        }
    }
    for (size_t w = 0; w < V; ++w) wt.offsets[w + 1] += wt.offsets[w];
    wt.refs.resize(wt.offsets[V]);
    // fill[w] is the next free slot of word w, so each word's refs stay in corpus order.
    std::vector<uint64_t> fill(wt.offsets.begin(), wt.offsets.end() - 1);

    s.doc_topics.resize(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        auto& zd = s.doc_topics[d];
        zd.reserve(docs[d].size());
        for (size_t i = 0; i < docs[d].size(); ++i) {
            const auto k = static_cast<uint32_t>(g.index(num_topics));
            ++s.tokens_per_topic[k];
            zd.push_back(k);
            wt.refs[fill[docs[d][i]]++] = TokenRef{static_cast<uint32_t>(d), static_cast<uint32_t>(i)};
        }
    }
    // Proposals equal the topics, so the first settling step accepts nothing and only the proposal
    // draws matter.
    s.proposed_topics = s.doc_topics;
    s.alpha_alias = Alias::build(s.alpha);
    s.beta = beta;
    s.beta_sum = static_cast<double>(V) * beta;
    return s;
}

void WarpLda::set_seeds(const std::vector<std::vector<uint32_t>>& seed_words,
                        const std::vector<std::vector<double>>& boosts) {
    seed_beta = SeedBeta::build(num_topics, num_types, beta, seed_words, boosts);
}

// topic_beta_sum in seed_beta keeps the beta it was built with; only beta_sum here follows
// new_beta.
void WarpLda::set_priors(std::span<const double> new_alpha, double new_beta) {
    MORVEL_ASSERT(new_alpha.size() == num_topics, "index out of range");
    alpha.assign(new_alpha.begin(), new_alpha.end());
    alpha_sum = 0.0;
    for (double a : alpha) alpha_sum += a;
    beta = new_beta;
    beta_sum = beta * static_cast<double>(num_types);
    alpha_alias = Alias::build(alpha);
}

void WarpLda::recount_totals() {
    std::fill(tokens_per_topic.begin(), tokens_per_topic.end(), 0);
    for (const auto& zd : doc_topics)
        for (uint32_t z : zd) ++tokens_per_topic[z];
}

// counts_ is zeroed once here. Each pass returns it to zero through touched_, so the per-document
// and per-word recounts cost only the touched entries.
void WarpLda::sweep(const Docs& docs, rng::Pcg64Mcg& g) {
    MORVEL_ASSERT(docs.size() == doc_topics.size(), "index out of range");
    for (size_t d = 0; d < docs.size(); ++d)
        MORVEL_ASSERT(docs[d].size() == doc_topics[d].size(), "index out of range");
    if (seed_beta) seed_beta->check(num_topics, num_types);
    counts_.assign(num_topics, 0);
    document_pass(docs, g);
    // The document pass changed topics without updating the totals, and the word pass needs
    // current n_k, so the totals are rebuilt between and after the passes.
    recount_totals();
    word_pass(g);
    recount_totals();
}

void WarpLda::document_pass(const Docs& docs, rng::Pcg64Mcg& g) {
    const size_t K = num_topics;
    int64_t* cd = counts_.data();
    // nk stays the totals from before this pass, even as tokens change topic.
    const int64_t* nk = tokens_per_topic.data();
    const double* bbar = seed_beta ? seed_beta->topic_beta_sum.data() : nullptr;
    if (doc_alpha) MORVEL_ASSERT(doc_alpha->size() >= docs.size(), "index out of range");

    for (size_t d = 0; d < docs.size(); ++d) {
        auto& zd = doc_topics[d];
        auto& pd = proposed_topics[d];
        const size_t Nd = zd.size();
        if (Nd == 0) continue;
        const double Nd_f = static_cast<double>(Nd);

        touched_.clear();
        // cd holds this document's topic counts at entry to the document. It is not updated as
        // tokens move during the document.
        for (uint32_t z : zd)
            if (cd[z]++ == 0) touched_.push_back(z);

        const double* a = alpha.data();
        double A = alpha_sum;
        const Alias* table = &alpha_alias;
        // A per-document prior replaces alpha, its sum and its alias table for this document only.
        if (doc_alpha) {
            const auto& row = (*doc_alpha)[d];
            MORVEL_ASSERT(row.size() == K, "index out of range");
            doc_prior_.assign(row.begin(), row.end());
            A = 0.0;
            for (double v : doc_prior_) A += v;
            doc_alias_.rebuild(doc_prior_, stack_small_, stack_large_);
            a = doc_prior_.data();
            table = &doc_alias_;
        }

        for (size_t i = 0; i < Nd; ++i) {
            const uint32_t s = zd[i];
            const uint32_t t = pd[i];
            // This settles a proposal that the word pass drew. The ratio R / X uses document
            // counts and topic totals, with the -1 removing this token from its current topic s. R
            // >= X accepts outright; otherwise the proposal is accepted with probability R / X.
            if (t != s) {
                const double bs = bbar ? bbar[s] : beta_sum;
                const double bt = bbar ? bbar[t] : beta_sum;
                const double R = (static_cast<double>(cd[t]) + a[t]) * (static_cast<double>(nk[s] - 1) + bs);
                const double X = (static_cast<double>(cd[s] - 1) + a[s]) * (static_cast<double>(nk[t]) + bt);
                if (R >= X || R > g.uniform() * X) zd[i] = t;
            }
            const double u = g.uniform();
            // The new proposal copies the topic of a uniformly chosen token of this document with
            // probability Nd / (A + Nd), and otherwise comes from the alpha table. Example: Nd =
            // 10, A = 5 copies with probability 2/3.
            if (Nd_f > u * (A + Nd_f))
                pd[i] = zd[g.index(Nd)];
            else
                pd[i] = table->sample(g);
        }
        // Only touched entries are cleared, which restores the all-zero invariant that the word
        // pass expects.
        for (uint32_t z : touched_) cd[z] = 0;
    }
}

void WarpLda::word_pass(rng::Pcg64Mcg& g) {
    const size_t K = num_topics;
    const size_t V = num_types;
    int64_t* nwk = counts_.data();
    const int64_t* nk = tokens_per_topic.data();
    const SeedBeta* sb = seed_beta ? &*seed_beta : nullptr;
    const double Kbeta = static_cast<double>(K) * beta;

    for (size_t w = 0; w < V; ++w) {
        const auto toks = word_tokens[w];
        const size_t nw = toks.size();
        if (nw == 0) continue;
        const double nw_f = static_cast<double>(nw);

        touched_.clear();
        // nwk holds this word's topic counts, taken once before any of the word's tokens move.
        for (const TokenRef& r : toks) {
            const uint32_t z = doc_topics[r.doc][r.pos];
            if (nwk[z]++ == 0) touched_.push_back(z);
        }

        if (!sb) {
            for (const TokenRef& r : toks) {
                uint32_t& z = doc_topics[r.doc][r.pos];
                uint32_t& prop = proposed_topics[r.doc][r.pos];
                const uint32_t s = z;
                const uint32_t t = prop;
                if (t != s) {
                    // This mirrors the document-pass test, using word-topic counts and topic
                    // totals so that a document proposal is settled.
                    const double Z = (static_cast<double>(nk[s] - 1) + beta_sum) * (static_cast<double>(nwk[t]) + beta);
                    const double Y = (static_cast<double>(nk[t]) + beta_sum) * (static_cast<double>(nwk[s] - 1) + beta);
                    if (Z >= Y || Z > g.uniform() * Y) z = t;
                }
                const double u = g.uniform();
                // Copying a random token of this word has probability nw / (K beta + nw);
                // otherwise the topic is uniform. Example: nw = 6, K = 10, beta = 0.1 gives 6/7.
                if (nw_f > u * (Kbeta + nw_f)) {
                    const TokenRef& o = toks[g.index(nw)];
                    prop = doc_topics[o.doc][o.pos];
                } else {
                    prop = static_cast<uint32_t>(g.index(K));
                }
            }
        } else {
            const auto& seeds = sb->seed_topics[w];
            double Lw = 0.0;
            for (double b : sb->seed_values[w]) Lw += b;
            const double* bbar = sb->topic_beta_sum.data();
            const auto wid = static_cast<uint32_t>(w);
            for (const TokenRef& r : toks) {
                uint32_t& z = doc_topics[r.doc][r.pos];
                uint32_t& prop = proposed_topics[r.doc][r.pos];
                const uint32_t s = z;
                const uint32_t t = prop;
                if (t != s) {
                    const double Z = (static_cast<double>(nk[s] - 1) + bbar[s]) *
                                     (static_cast<double>(nwk[t]) + sb->word_beta(wid, t, beta));
                    const double Y = (static_cast<double>(nk[t]) + bbar[t]) *
                                     (static_cast<double>(nwk[s] - 1) + sb->word_beta(wid, s, beta));
                    if (Z >= Y || Z > g.uniform() * Y) z = t;
                }
                // T adds the word's total boost Lw to the mixture. The three branches have weights
                // nw, K beta and Lw, all tested against the same u.
                const double T = Lw + Kbeta + nw_f;
                const double u = g.uniform();
                if (nw_f > u * T) {
                    const TokenRef& o = toks[g.index(nw)];
                    prop = doc_topics[o.doc][o.pos];
                } else if (Kbeta > u * T - nw_f || seeds.empty()) {
                    prop = static_cast<uint32_t>(g.index(K));
                } else {
                    prop = seeds[g.index(seeds.size())];
                }
            }
        }
        for (uint32_t z : touched_) nwk[z] = 0;
    }
}

void WarpLda::theta_into(const Docs& docs, std::span<double> out) const {
    // Counting and smoothing are done by accumulate_theta from the assignments and alpha.
    // Per-document priors and seeds are not passed.
    accumulate_theta(doc_topics, docs.size(), alpha, alpha_sum, num_topics, out);
}

void WarpLda::phi_into(std::span<double> out) const {
    const size_t K = num_topics;
    const size_t V = num_types;
    if (V == 0 || K == 0) return;
    // out holds V rows of K values, and values are added to what out already has. Row w gets (n_wk
    // + beta_wk) / (topic_beta_sum[k] + n_k).
    MORVEL_ASSERT(out.size() / K >= V, "index out of range");
    const SeedBeta* sb = seed_beta ? &*seed_beta : nullptr;
    if (sb) sb->check(K, V);
    std::vector<int64_t> nwk(K, 0);
    // bw holds beta_wk for the current word. Seed entries are raised before the row is written and
    // reset to beta after it, so the next word starts clean.
    std::vector<double> bw(K, beta);
    for (size_t w = 0; w < V; ++w) {
        double* row = out.data() + w * K;
        for (const TokenRef& r : word_tokens[w]) ++nwk[doc_topics[r.doc][r.pos]];
        if (sb)  // beta_wk of this word: beta plus its boosts
            for (size_t j = 0; j < sb->seed_topics[w].size(); ++j) bw[sb->seed_topics[w][j]] = beta + sb->seed_values[w][j];
        for (size_t k = 0; k < K; ++k) {
            const double bbar = sb ? sb->topic_beta_sum[k] : beta_sum;
            row[k] += (static_cast<double>(nwk[k]) + bw[k]) / (bbar + static_cast<double>(tokens_per_topic[k]));
        }
        // Clearing only this word's topics keeps nwk all zero for the next word without a full
        // reset.
        for (const TokenRef& r : word_tokens[w]) nwk[doc_topics[r.doc][r.pos]] = 0;
        if (sb)
            for (uint32_t k : sb->seed_topics[w]) bw[k] = beta;
    }
}

TopicModel WarpLda::to_topic_model() const {
    return mh::pack_topic_model(num_topics, num_types, alpha, alpha_sum, beta, beta_sum, tokens_per_topic,
                                doc_topics, [&](uint32_t w, std::vector<int64_t>& c) {
                                    for (const TokenRef& r : word_tokens[w]) ++c[doc_topics[r.doc][r.pos]];
                                });
}

}  // namespace morvel::gibbs
