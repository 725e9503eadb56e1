/*
 * Runs zero-order collapsed variational inference for LDA over documents grouped into (word,
 * count) entries. create draws random responsibilities and sums them, weighted by count, into
 * document, word and topic masses. sweep updates each entry in place: it removes the entry's share
 * from those three tables, recomputes the entry and adds it back, so the tables stay equal to the
 * count-weighted sums of the responsibilities. set_allowed_topics edits responsibilities directly
 * and then calls rebuild_masses to restore that equality. fit_cvb0 runs the sweeps and turns the
 * final state into phi, theta and a count model.
 */
#include "models/gibbs/cvb0.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/loop.h"
#include "models/gibbs/output.h"

namespace morvel::gibbs {

Cvb0 Cvb0::create(const corpus::Corpus& corpus, uint64_t num_topics, std::vector<double> alpha,
                  rng::Pcg64Mcg& g, double beta) {
    const auto& docs = corpus.documents;
    const uint64_t V = corpus.num_words();
    const size_t K = num_topics;
    // Each alpha entry belongs to one topic; sweep and theta_into index it by topic id.
    MORVEL_ASSERT(alpha.size() == K, "index out of range");
    Cvb0 s;
    s.num_topics = K;
    s.num_types = V;
    s.alpha = std::move(alpha);
    for (double a : s.alpha) s.alpha_sum += a;
    s.beta = beta;
    // The symmetric prior mass over the vocabulary, used in the topic denominator when no seed
    // boosts are set.
    s.beta_sum = static_cast<double>(V) * beta;
    s.doc_topic_mass.assign(docs.size(), std::vector<double>(K, 0.0));
    s.word_topic_mass.assign(V, std::vector<double>(K, 0.0));
    s.topic_mass.assign(K, 0.0);
    s.doc_lengths.resize(docs.size());
    s.doc_words.resize(docs.size());
    s.responsibilities.resize(docs.size());
    // all_topics_ holds 0..K-1, the list that topics_of returns for an unrestricted document.
    s.all_topics_.resize(K);
    for (size_t k = 0; k < K; ++k) s.all_topics_[k] = k;

    std::vector<uint32_t> sorted;
    std::vector<double> r(K);
    for (size_t d = 0; d < docs.size(); ++d) {
        // Sorting puts equal ids next to each other, so each run becomes one entry and the entries
        // come out in ascending word order, which to_topic_model's binary search relies on.
        // Example: tokens 7,2,7,7 give entries (2,1) and (7,3).
        sorted.assign(docs[d].begin(), docs[d].end());
        std::sort(sorted.begin(), sorted.end());
        auto& entries = s.doc_words[d];
        for (size_t i = 0; i < sorted.size();) {
            size_t j = i;
            while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
            // Checked once per distinct word, before the id indexes word_topic_mass.
            MORVEL_ASSERT(sorted[i] < V, "index out of range");
            entries.push_back(WordCount{sorted[i], static_cast<uint32_t>(j - i)});
            i = j;
        }
        // The raw token count, equal to the sum of the entry counts; theta_into adds it to the
        // prior sum.
        s.doc_lengths[d] = static_cast<double>(docs[d].size());
        auto& resp = s.responsibilities[d];
        resp.resize(entries.size() * K);
        auto& dm = s.doc_topic_mass[d];
        for (size_t e = 0; e < entries.size(); ++e) {
            const auto [w, c] = entries[e];
            double S = 0.0;
            for (size_t k = 0; k < K; ++k) {
                // The 1e-6 floor keeps S positive and every starting responsibility above zero,
                // even when the uniform draws are zero.
                r[k] = g.uniform() + 1e-6;
                S += r[k];
            }
            auto& wm = s.word_topic_mass[w];
            const double cf = static_cast<double>(c);
            for (size_t k = 0; k < K; ++k) {
                const double gk = r[k] / S;
                resp[e * K + k] = gk;
                // Each token of the word counts once, so the entry's share enters every table
                // weighted by its count.
                dm[k] += gk * cf;
                wm[k] += gk * cf;
                s.topic_mass[k] += gk * cf;
            }
        }
    }
    return s;
}

// Asserts that the optional inputs cover every document and topic. sweep and theta_into call it
// first, so options set after creation are checked before they are indexed.
void Cvb0::check_options() const {
    const size_t D = doc_words.size();
    const size_t K = num_topics;
    if (doc_alpha) {
        MORVEL_ASSERT(doc_alpha->size() >= D, "index out of range");
        for (size_t d = 0; d < D; ++d) MORVEL_ASSERT((*doc_alpha)[d].size() >= K, "index out of range");
    }
    if (allowed_topics) {
        MORVEL_ASSERT(allowed_topics->size() >= D, "index out of range");
        for (size_t d = 0; d < D; ++d) {
            const auto& l = (*allowed_topics)[d];
            for (size_t j = 0; j < l.size(); ++j) {
                MORVEL_ASSERT(l[j] < K, "index out of range");
                // Strict order also rules out duplicates, so no topic is updated twice for one
                // entry.
                MORVEL_ASSERT(j == 0 || l[j - 1] < l[j], "allowed topics must be strictly ascending");
            }
        }
    }
    if (seed_beta) seed_beta->check(num_topics, num_types);
}

std::span<const uint64_t> Cvb0::topics_of(size_t d) const {
    // An empty allowed list means no restriction, so a document's topic list is empty only when K
    // is zero.
    if (allowed_topics && !(*allowed_topics)[d].empty()) return (*allowed_topics)[d];
    return all_topics_;
}

double Cvb0::sweep() {
    check_options();
    const size_t K = num_topics;
    const SeedBeta* sb = seed_beta ? &*seed_beta : nullptr;
    old_.resize(K);
    v_.resize(K);
    // Between entries bw_ holds plain beta for every topic; seed boosts are written in for one
    // word and reset after its update.
    bw_.assign(K, beta);
    double delta = 0.0;
    // E counts entries (distinct words per document), not tokens, so the returned mean is per
    // entry.
    uint64_t E = 0;
    double* nk = topic_mass.data();

    for (size_t d = 0; d < doc_words.size(); ++d) {
        const auto T = topics_of(d);
        const size_t nT = T.size();
        const double* ad = doc_alpha ? (*doc_alpha)[d].data() : alpha.data();
        double* dm = doc_topic_mass[d].data();
        for (size_t e = 0; e < doc_words[d].size(); ++e) {
            ++E;
            // Reached only when K is zero; the entry still counts in E.
            if (nT == 0) continue;
            const auto [w, c] = doc_words[d][e];
            const double cf = static_cast<double>(c);
            double* gm = responsibilities[d].data() + e * K;
            double* wm = word_topic_mass[w].data();
            // This is the leave-one-out step: the entry's own count-weighted share leaves the
            // three tables before its new value is computed. Only topics in T are touched, and
            // old_ is indexed by position j, not by topic.
            for (size_t j = 0; j < nT; ++j) {
                const size_t k = T[j];
                const double old = gm[k];
                old_[j] = old;
                dm[k] -= old * cf;
                wm[k] -= old * cf;
                nk[k] -= old * cf;
            }
            // Raises the prior of this word's seed topics; topic_beta_sum supplies each topic's
            // matching denominator.
            if (sb)
                for (size_t j = 0; j < sb->seed_topics[w].size(); ++j)
                    bw_[sb->seed_topics[w][j]] = beta + sb->seed_values[w][j];
            double total = 0.0;
            for (size_t j = 0; j < nT; ++j) {
                const size_t k = T[j];
                const double bbar = sb ? sb->topic_beta_sum[k] : beta_sum;
                // Example: bw=0.1, wm=2, ad=0.5, dm=3, bbar=1, nk=9 give 2.1 * 3.5 / 10 = 0.735.
                double v = (bw_[k] + wm[k]) * (ad[k] + dm[k]) / (bbar + nk[k]);
                if (!(v > 0.0)) v = 0.0;  // negative rounding residue or NaN
                v_[j] = v;
                total += v;
            }
            // When every weight is zero the entry spreads evenly over T instead of dividing by
            // zero.
            const double uniform = 1.0 / static_cast<double>(nT);
            for (size_t j = 0; j < nT; ++j) {
                const size_t k = T[j];
                const double gk = total > 0.0 ? v_[j] / total : uniform;
                gm[k] = gk;
                dm[k] += gk * cf;
                wm[k] += gk * cf;
                nk[k] += gk * cf;
                // For each entry, delta gains the absolute change summed over the entry's topics.
                delta += std::fabs(gk - old_[j]);
            }
            // Restores the flat prior so the next entry, possibly for a different word, sees plain
            // beta.
            if (sb)
                for (uint32_t k : sb->seed_topics[w]) bw_[k] = beta;
        }
    }
    return E == 0 ? 0.0 : delta / static_cast<double>(E);
}

// Adds into out rather than writing it, so the caller must pass a zeroed buffer or one it means to
// accumulate into.
void Cvb0::theta_into(std::span<double> out) const {
    check_options();
    const size_t D = doc_words.size();
    const size_t K = num_topics;
    // max(K, 1) avoids a division by zero when K is 0.
    MORVEL_ASSERT(out.size() / std::max<size_t>(K, 1) >= D, "index out of range");
    for (size_t d = 0; d < D; ++d) {
        double* row = out.data() + d * K;
        const auto T = topics_of(d);
        const double* ad = doc_alpha ? (*doc_alpha)[d].data() : alpha.data();
        double A = 0.0;
        for (uint64_t k : T) A += ad[k];
        // Only the topics in T add prior mass, and topics outside T get nothing. Example:
        // a=(0.5,0.5), N_d=4 and dm=(3,1) give (3.5/5, 1.5/5) = (0.7, 0.3).
        const double denom = A + doc_lengths[d];
        for (uint64_t k : T) row[k] += (doc_topic_mass[d][k] + ad[k]) / denom;
    }
}

void Cvb0::phi_into(std::span<double> out) const {
    const size_t K = num_topics;
    const size_t V = num_types;
    // Returning before the size check avoids dividing by K = 0.
    if (V == 0 || K == 0) return;
    if (seed_beta) seed_beta->check(K, V);
    MORVEL_ASSERT(out.size() / K >= V, "index out of range");
    const SeedBeta* sb = seed_beta ? &*seed_beta : nullptr;
    std::vector<double> bw(K, beta);
    for (size_t w = 0; w < V; ++w) {
        double* row = out.data() + w * K;
        if (sb)
            for (size_t j = 0; j < sb->seed_topics[w].size(); ++j)
                bw[sb->seed_topics[w][j]] = beta + sb->seed_values[w][j];
        for (size_t k = 0; k < K; ++k) {
            const double bbar = sb ? sb->topic_beta_sum[k] : beta_sum;
            // Word w's row gets (boosted prior + n_wk) / (topic prior mass + n_k) for every topic,
            // added into the V x K buffer.
            row[k] += (bw[k] + word_topic_mass[w][k]) / (bbar + topic_mass[k]);
        }
        if (sb)
            for (uint32_t k : sb->seed_topics[w]) bw[k] = beta;
    }
}

TopicModel Cvb0::to_topic_model(const Docs& docs) const {
    const size_t K = num_topics;
    // The fields are set again after construction so the model carries the state's per-topic alpha
    // and both prior sums.
    TopicModel m(num_topics, num_types, alpha_sum, beta);
    m.alpha = alpha;
    m.alpha_sum = alpha_sum;
    m.beta = beta;
    m.beta_sum = beta_sum;
    MORVEL_ASSERT(docs.size() == doc_words.size(), "index out of range");
    std::vector<std::vector<uint32_t>> topics(docs.size());
    std::vector<uint32_t> best;
    for (size_t d = 0; d < docs.size(); ++d) {
        const auto& entries = doc_words[d];
        best.assign(entries.size(), 0);
        for (size_t e = 0; e < entries.size(); ++e) {
            const auto gm = gamma(d, e);
            uint32_t arg = 0;
            // Strict > keeps the first maximum on ties, so topic 0 wins when all values are equal.
            for (size_t k = 1; k < K; ++k)
                if (gm[k] > gm[arg]) arg = static_cast<uint32_t>(k);
            best[e] = arg;
        }
        auto& z = topics[d];
        z.reserve(docs[d].size());
        for (uint32_t w : docs[d]) {
            // Entries are ascending by word, so each token finds its entry by binary search. All
            // tokens of one word take that word's topic.
            auto it = std::lower_bound(entries.begin(), entries.end(), w,
                                       [](const WordCount& a, uint32_t x) { return a.word < x; });
            MORVEL_ASSERT(it != entries.end() && it->word == w, "CVB0 MAP assignments are internally consistent with the corpus");
            z.push_back(best[static_cast<size_t>(it - entries.begin())]);
        }
    }
    // A true result from initialize_from_assignments is treated as fatal.
    if (m.initialize_from_assignments(docs, std::move(topics)))
        panic("CVB0 MAP assignments are internally consistent with the corpus");
    return m;
}

void Cvb0::set_seeds(const std::vector<std::vector<uint32_t>>& seed_words,
                     const std::vector<std::vector<double>>& boosts) {
    // The masses do not depend on beta, so only the priors change and no rebuild follows.
    seed_beta = SeedBeta::build(num_topics, num_types, beta, seed_words, boosts);
}

void Cvb0::set_allowed_topics(std::vector<std::vector<uint64_t>> lists) {
    allowed_topics = std::move(lists);
    // Validates the new lists (coverage, range, ascending order) before they index listed.
    check_options();
    const size_t K = num_topics;
    // listed is a topic mask that is set for one document and cleared after it, so it is all zero
    // again before the next document.
    std::vector<char> listed(K, 0);
    for (size_t d = 0; d < doc_words.size(); ++d) {
        const auto& l = (*allowed_topics)[d];
        if (l.empty()) continue;
        for (uint64_t k : l) listed[k] = 1;
        for (size_t e = 0; e < doc_words[d].size(); ++e) {
            auto gm = gamma(d, e);
            double sum = 0.0;
            // Example: K=3, responsibilities (0.2,0.5,0.3) and list {0,2} give (0.2,0,0.3) with
            // sum 0.5, renormalised to (0.4,0,0.6).
            for (size_t k = 0; k < K; ++k) {
                if (!listed[k]) gm[k] = 0.0;
                sum += gm[k];
            }
            if (sum > 0.0) {
                for (size_t k = 0; k < K; ++k) gm[k] /= sum;
            } else {
                // All mass lay outside the list, so the entry becomes uniform over the listed
                // topics.
                const double u = 1.0 / static_cast<double>(l.size());
                for (uint64_t k : l) gm[k] = u;
            }
        }
        for (uint64_t k : l) listed[k] = 0;
    }
    // The responsibilities changed without the tables being updated, so the tables are recomputed
    // from scratch.
    rebuild_masses();
}

// Restores the rule that each table equals the count-weighted sum of the responsibilities; it is
// needed whenever responsibilities are edited outside sweep.
void Cvb0::rebuild_masses() {
    const size_t K = num_topics;
    for (auto& row : doc_topic_mass) std::fill(row.begin(), row.end(), 0.0);
    for (auto& row : word_topic_mass) std::fill(row.begin(), row.end(), 0.0);
    std::fill(topic_mass.begin(), topic_mass.end(), 0.0);
    for (size_t d = 0; d < doc_words.size(); ++d) {
        for (size_t e = 0; e < doc_words[d].size(); ++e) {
            const auto [w, c] = doc_words[d][e];
            const double cf = static_cast<double>(c);
            const auto gm = gamma(d, e);
            for (size_t k = 0; k < K; ++k) {
                doc_topic_mass[d][k] += gm[k] * cf;
                word_topic_mass[w][k] += gm[k] * cf;
                topic_mass[k] += gm[k] * cf;
            }
        }
    }
}

FitResult fit_cvb0(Cvb0FitInputs in) {
    const Docs& docs = in.corpus.documents;
    const size_t K = in.num_topics;
    FitResult out;
    // The prior is symmetric: alpha_total split evenly over the K topics.
    Cvb0 state = Cvb0::create(in.corpus, K, std::vector<double>(K, in.alpha_total / static_cast<double>(K)),
                              in.rng, in.beta);
    for (uint64_t i = 1; i <= in.iters; ++i) {
        const double delta = state.sweep();
        // The likelihood is wrapped in a lambda because it builds a full count model; the reported
        // value is divided by token_divisor, while the history stores the raw value.
        if (!in.progress.after_sweep(i, in.iters, in.progress_interval, [&] {
                return output::model_log_likelihood(state.to_topic_model(docs), docs) / in.token_divisor;
            })) {
            // A stop request returns with only the flags and history filled; no estimates are
            // formed and the corpus stays in the inputs.
            out.stopped = true;
            return out;
        }
        if (loop::fires(i, in.check_every))
            out.history.emplace_back(i, output::model_log_likelihood(state.to_topic_model(docs), docs));
        // A zero tolerance disables the test. The sweep that falls below it is still reported and
        // traced before the loop ends.
        if (in.convergence_tol > 0.0 && delta < in.convergence_tol) {
            out.converged = true;
            break;
        }
    }
    // The estimates come from the final state alone. Both buffers are zeroed first because
    // phi_into and theta_into add into them.
    out.phi_acc.assign(static_cast<size_t>(state.num_types) * K, 0.0);
    state.phi_into(out.phi_acc);
    out.theta.assign(docs.size() * K, 0.0);
    state.theta_into(out.theta);
    out.model = state.to_topic_model(docs);
    // Moved last, because docs refers into in.corpus, which the calls above still read.
    out.corpus = std::move(in.corpus);
    return out;
}

}  // namespace morvel::gibbs
