/*
 * Fits and keeps an author-topic model by collapsed Gibbs sampling: every token carries an author
 * drawn from its document's author list and a topic, and both are resampled jointly from
 * author-topic and topic-word counts. The Sampler owns all count state; `fit` seeds it, calls
 * `initialize` once, then runs `sweep` repeatedly, logging `loglik` along the way, and finally
 * copies the smoothed estimates out with `estimates`. `build_author_index` maps author labels to
 * dense ids before fitting, and the AuthorTopicState methods check, trim and store the saved
 * result.
 */
#include "models/author_topic/author_topic.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/rng.h"
#include "base/save.h"

namespace morvel::author_topic {

namespace {

// The topic count is checked first, so an error about a zero topic count takes precedence over any
// error in alpha or beta.
std::optional<std::string> checks_after_alpha(const AuthorTopicSettings& s) {
    if (s.num_topics == 0) return fmt::format("{} must be >= {}, got {}", "num_topics", 1, 0);
    if (!checks::finite_positive(s.alpha)) return "alpha must be finite and > 0";
    if (!checks::finite_positive(s.beta)) return "beta must be finite and > 0";
    return std::nullopt;
}

// The count state of one fit: topic-word counts in the LDA core's packed lists, author counts and
// every token's author of its own.
class Sampler {
public:
    // Members are initialised in declaration order, and `alpha_` is declared before `tm_`, so
    // `sum(alpha_)` already sees the K copies of alpha.
    Sampler(const gibbs::Docs& docs, uint64_t V, const AuthorIndex& index, uint64_t K, double alpha, double beta)
        : docs_(docs), index_(index), K_(K), A_(index.authors.size()), alpha_(K, alpha),
          tm_(K, V, sum(alpha_), beta) {
        alpha_sum_ = tm_.alpha_sum;
        const std::vector<uint64_t> freq = gibbs::word_frequencies(docs, V);
        tm_.type_topic_counts.resize(V);
        // A word with f tokens can hold at most min(f, K) distinct topics at once, so its packed
        // list is sized to that bound.
        for (uint64_t w = 0; w < V; ++w) tm_.type_topic_counts[w].assign(std::min<uint64_t>(freq[w], K), 0);
        tm_.doc_topics.resize(docs.size());
        authors_of_token_.resize(docs.size());
        for (size_t d = 0; d < docs.size(); ++d) {
            tm_.doc_topics[d].assign(docs[d].size(), 0);
            authors_of_token_[d].assign(docs[d].size(), 0);
        }
        author_topic_.assign(A_ * K, 0);
        author_totals_.assign(A_, 0);
        doc_counts_.assign(A_, 0);
        // Starts at 1 so `weights_` is never empty, even when every document has no authors.
        size_t widest = 1;
        for (const auto& list : index.doc_authors) {
            widest = std::max(widest, list.size());
            for (uint32_t a : list) ++doc_counts_[a];
        }
        word_counts_.assign(K, 0);
        phi_.assign(K, 0.0);
        weights_.assign(widest * K, 0.0);
    }

    static double sum(const std::vector<double>& v) {
        double s = 0.0;
        for (double x : v) s += x;
        return s;
    }

    // Per token in order: its author slot, then its topic.
    void initialize(rng::ChaCha8& g) {
        for (size_t d = 0; d < docs_.size(); ++d) {
            const auto& authors = index_.doc_authors[d];
            for (size_t i = 0; i < docs_[d].size(); ++i) {
                // The author is drawn before the topic for each token; changing this order changes
                // every result for a given seed.
                const uint32_t a = authors[g.index(authors.size())];
                const auto t = static_cast<uint32_t>(g.index(K_));
                add(d, i, a, t);
            }
        }
    }

    void sweep(rng::ChaCha8& g) {
        for (size_t d = 0; d < docs_.size(); ++d) {
            const auto& authors = index_.doc_authors[d];
            // Each candidate is one (author slot, topic) cell; with 2 authors and K = 3 there are
            // 6 cells.
            const size_t cells = authors.size() * K_;
            for (size_t i = 0; i < docs_[d].size(); ++i) {
                const uint32_t w = docs_[d][i];
                // The token is taken out of every count before its weights are computed, so it
                // does not count towards its own reassignment.
                remove(d, i);
                factors(w);
                double total = 0.0;
                double* weight = weights_.data();
                for (size_t j = 0; j < authors.size(); ++j) {
                    const uint32_t* counts = author_topic_.data() + size_t{authors[j]} * K_;
                    const double den = author_totals_[authors[j]] + alpha_sum_;
                    // Weight of cell (j, k) is the author's smoothed topic share times the word's
                    // topic factor from `factors`.
                    for (uint64_t k = 0; k < K_; ++k) total += weight[j * K_ + k] = (counts[k] + alpha_[k]) * phi_[k] / den;
                }
                double u = g.uniform() * total;
                // Defaults to the last cell in case rounding leaves `u` slightly above zero after
                // the full scan.
                size_t cell = cells - 1;
                for (size_t c = 0; c < cells; ++c) {
                    u -= weight[c];
                    if (u <= 0.0) {
                        cell = c;
                        break;
                    }
                }
                // Cell index c gives author slot c / K and topic c % K; with K = 3, cell 4 is
                // author slot 1, topic 1.
                add(d, i, authors[cell / K_], static_cast<uint32_t>(cell % K_));
            }
        }
    }

    // Each token's probability under the current counts, its authors' mixtures averaged.
    double loglik() {
        // Unlike `sweep`, this uses the counts with every token in place.
        std::vector<double> theta(A_ * K_), mix(K_);
        for (uint64_t a = 0; a < A_; ++a)
            for (uint64_t k = 0; k < K_; ++k)
                theta[a * K_ + k] = (author_topic_[a * K_ + k] + alpha_[k]) / (author_totals_[a] + alpha_sum_);
        double total = 0.0;
        for (size_t d = 0; d < docs_.size(); ++d) {
            // Empty documents add nothing and also avoid dividing by a possibly empty author list
            // below.
            if (docs_[d].empty()) continue;
            const auto& authors = index_.doc_authors[d];
            std::fill(mix.begin(), mix.end(), 0.0);
            for (uint32_t a : authors)
                for (uint64_t k = 0; k < K_; ++k) mix[k] += theta[size_t{a} * K_ + k];
            // The summed author mixtures are scaled by this share, giving their average.
            const double share = 1.0 / static_cast<double>(authors.size());
            for (uint32_t w : docs_[d]) {
                factors(w);
                double s = 0.0;
                for (uint64_t k = 0; k < K_; ++k) s += phi_[k] * mix[k];
                const double p = share * s;
                // A zero probability is skipped rather than adding negative infinity to the total.
                if (p > 0.0) total += std::log(p);
            }
        }
        return total;
    }

    void estimates(AuthorTopicModel& m) const {
        const double Kd = static_cast<double>(K_);
        m.topic_word = tm_.topic_word();
        m.doc_topic.assign(docs_.size(), std::vector<double>(K_, 0.0));
        for (size_t d = 0; d < docs_.size(); ++d) {
            auto& row = m.doc_topic[d];
            const auto& z = tm_.doc_topics[d];
            // A document with no tokens gets the uniform mixture 1/K instead of dividing by zero.
            if (z.empty()) {
                std::fill(row.begin(), row.end(), 1.0 / Kd);
                continue;
            }
            std::vector<uint64_t> counts(K_, 0);
            for (uint32_t k : z) ++counts[k];
            const double n = static_cast<double>(z.size());
            for (uint64_t k = 0; k < K_; ++k) row[k] = static_cast<double>(counts[k]) / n;
        }
        m.author_topic.assign(A_, std::vector<double>(K_));
        for (uint64_t a = 0; a < A_; ++a)
            for (uint64_t k = 0; k < K_; ++k)
                m.author_topic[a][k] = (author_topic_[a * K_ + k] + alpha_[k]) / (author_totals_[a] + alpha_sum_);
        m.author_doc_counts = doc_counts_;
        m.alpha = alpha_;
        m.alpha_sum = alpha_sum_;
        m.beta = tm_.beta;
        m.num_topics = K_;
        m.num_authors = A_;
        // No convergence test is made, so the flag is always false here.
        m.converged = false;
    }

private:
    // Records the token's topic and author so `remove` can later undo exactly these increments;
    // `add` and `remove` must stay mirror images.
    void add(size_t d, size_t i, uint32_t a, uint32_t t) {
        tm_.doc_topics[d][i] = t;
        authors_of_token_[d][i] = a;
        tm_.tokens_per_topic[t] += 1;
        tm_.increment_type_topic(docs_[d][i], t);
        author_topic_[size_t{a} * K_ + t] += 1;
        author_totals_[a] += 1;
    }

    void remove(size_t d, size_t i) {
        const uint32_t t = tm_.doc_topics[d][i], a = authors_of_token_[d][i];
        tm_.decrement_type_topic(docs_[d][i], t);
        tm_.tokens_per_topic[t] -= 1;
        author_topic_[size_t{a} * K_ + t] -= 1;
        author_totals_[a] -= 1;
    }

    // phi_k = (n_wk + beta) / (n_k + V beta) for the K topics: the word's list is walked once to
    // spread its counts, and once more to clear them.
    void factors(uint32_t w) {
        const gibbs::PackedList& list = tm_.type_topic_counts[w];
        const uint32_t bits = tm_.topic_bits, mask = tm_.topic_mask;
        for (uint32_t e : list) {
            // A zero entry ends the used part of a packed list; each entry keeps the topic in its
            // low `topic_bits` and the count above them.
            if (e == 0) break;
            word_counts_[e & mask] = e >> bits;
        }
        const double beta = tm_.beta, beta_sum = tm_.beta_sum;
        for (uint64_t k = 0; k < K_; ++k) phi_[k] = (word_counts_[k] + beta) / (tm_.tokens_per_topic[k] + beta_sum);
        // Restores the invariant that `word_counts_` is all zero between calls, which the next
        // word's spread relies on.
        for (uint32_t e : list) {
            if (e == 0) break;
            word_counts_[e & mask] = 0;
        }
    }

    const gibbs::Docs& docs_;
    const AuthorIndex& index_;
    uint64_t K_, A_;
    std::vector<double> alpha_;
    gibbs::TopicModel tm_;
    double alpha_sum_ = 0.0;
    std::vector<std::vector<uint32_t>> authors_of_token_;
    std::vector<uint32_t> author_topic_, author_totals_, doc_counts_;  // A x K, A, A
    // Scratch buffer; only topics present in the current word's list are written, so stale values
    // would leak into other words.
    std::vector<uint32_t> word_counts_;                                 // K: one word's counts, else 0
    std::vector<double> phi_, weights_;
};

}  // namespace

std::optional<std::string> resolve_settings(AuthorTopicSettings& s) {
    // With zero topics the default alpha would divide by zero, so it is left untouched and the
    // topic error is reported.
    if (s.num_topics == 0) return checks_after_alpha(s);
    // An explicit alpha wins; otherwise alpha is 50 / K, e.g. 5 for K = 10.
    s.alpha = s.alpha_given.value_or(50.0 / static_cast<double>(s.num_topics));
    return checks_after_alpha(s);
}

std::optional<std::string> settings_problem(const AuthorTopicSettings& s) { return checks_after_alpha(s); }

AuthorIndex build_author_index(const std::vector<std::vector<std::string>>& labels, const gibbs::Docs& docs) {
    MORVEL_ASSERT(labels.size() == docs.size(), "AuthorTopic: one author list per document");
    AuthorIndex index;
    // All labels are pooled, sorted and deduplicated, so author ids are positions in the sorted
    // label list.
    for (const auto& list : labels) index.authors.insert(index.authors.end(), list.begin(), list.end());
    std::sort(index.authors.begin(), index.authors.end());
    index.authors.erase(std::unique(index.authors.begin(), index.authors.end()), index.authors.end());
    index.doc_authors.reserve(labels.size());
    for (size_t d = 0; d < labels.size(); ++d) {
        // An empty document may have no authors, since it has no tokens that need one.
        if (labels[d].empty() && !docs[d].empty())
            throw ValueError(
                fmt::format("document {} has an empty author set; every document needs >= 1 author", d));
        auto& ids = index.doc_authors.emplace_back();
        for (const auto& label : labels[d]) {
            // Every label was inserted above, so the lower bound always finds it exactly.
            const auto at = std::lower_bound(index.authors.begin(), index.authors.end(), label);
            ids.push_back(static_cast<uint32_t>(at - index.authors.begin()));
        }
        std::sort(ids.begin(), ids.end());
        // Repeated authors within one document collapse to one id, so no author gets extra weight
        // in sampling or averaging.
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    return index;
}

std::optional<std::string> count_limit_problem(const gibbs::Docs& docs, uint64_t V, uint64_t K) {
    return gibbs::packing_problem(gibbs::word_frequencies(docs, V), K);
}

AuthorTopicModel fit(const gibbs::Docs& docs, uint64_t V, const AuthorIndex& index, uint64_t K, double alpha,
                     double beta, uint64_t seed, uint64_t iters, const ProgressFn& progress) {
    MORVEL_ASSERT(index.doc_authors.size() == docs.size(), "AuthorTopic fit: one author list per document");
    auto g = rng::ChaCha8::from_u64(seed);
    Sampler sampler(docs, V, index, K, alpha, beta);
    sampler.initialize(g);
    AuthorTopicModel m;
    // Log-likelihood is recorded about 50 times; for 120 iterations every is 2, giving sweeps 1,
    // 3, ..., 119 plus the last one, 120.
    const uint64_t every = std::max<uint64_t>(iters / 50, 1);
    for (uint64_t s = 0; s < iters; ++s) {
        sampler.sweep(g);
        if (s % every == 0 || s == iters - 1) m.fit_history.emplace_back(s + 1, sampler.loglik());
        // A report draws nothing, so a listener cannot change the result.
        const bool go_on = progress.is_set() ? progress.bare(s + 1, iters) : progress.keep_going();
        // Stopping early still falls through to `estimates`, so a partial fit returns the current
        // counts.
        if (!go_on) break;
    }
    sampler.estimates(m);
    return m;
}

// ---- the object

void AuthorTopicState::validate() const {
    if (auto problem = settings_problem(settings)) save::invalid(*problem);
    corpus::require_valid(fit.corpus);
    // Topic names, when present, must number exactly K even for an unfitted state.
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), settings.num_topics);
    if (!fit.fitted) return;
    const uint64_t K = settings.num_topics, A = fit.authors.size();
    save::require_present("num_authors", fit.num_authors);
    save::require_present("alpha", fit.alpha);
    save::require_present("topic_word", fit.topic_word);
    save::require_present("author_topic", fit.author_topic);
    save::require_present("author_doc_counts", fit.author_doc_counts);
    // The saved author count must match the author list, which gives the row count of
    // `author_topic`.
    if (*fit.num_authors != A) save::invalid(fmt::format("num_authors is {} for {} authors", *fit.num_authors, A));
    save::require_len("alpha", fit.alpha->size(), K);
    save::require_len("author_doc_counts", fit.author_doc_counts->size(), A);
    // When no column count is known, the first row's width is used, so all rows must at least
    // share one width.
    auto shape = [](const char* what, const Rows& m, uint64_t rows, std::optional<uint64_t> cols) {
        save::require_len(what, m.size(), rows);
        if (!cols && !m.empty()) cols = m.front().size();
        for (const auto& r : m) save::require_len(what, r.size(), *cols);
    };
    std::optional<uint64_t> V, D;
    // Without a corpus, the vocabulary and document counts are unknown, so `topic_word` and
    // `doc_topic` are checked only for equal row widths.
    if (fit.corpus) {
        V = fit.corpus->vocabulary.size();
        D = fit.corpus->documents.size();
    }
    shape("topic_word", *fit.topic_word, K, V);
    shape("author_topic", *fit.author_topic, A, K);
    if (fit.doc_topic) shape("doc_topic", *fit.doc_topic, D.value_or(fit.doc_topic->size()), K);
}

void AuthorTopicState::loaded() {
    // For an unfitted state, everything except the authors, topic names and corpus is dropped, so
    // stray result fields from a file are discarded.
    if (fit.fitted) return;
    AuthorTopicFit kept;
    kept.authors = std::move(fit.authors);
    kept.topic_names = std::move(fit.topic_names);
    kept.corpus = std::move(fit.corpus);
    fit = std::move(kept);
}

const Rows& AuthorTopicState::matrix(const std::optional<Rows>& m, const char* what) const {
    return save::loaded_result(m, what);
}

const corpus::Corpus& AuthorTopicState::training_corpus() const {
    // Throws ValueError when the model was saved without its corpus.
    if (!fit.corpus) throw ValueError("the training corpus is absent from this model file");
    return *fit.corpus;
}

void AuthorTopicState::store(AuthorTopicModel model, corpus::Corpus corpus, std::vector<std::string> authors) {
    AuthorTopicFit f;
    f.fitted = true;
    f.authors = std::move(authors);
    // Any earlier topic names are replaced by the defaults for K topics.
    f.topic_names = checks::default_topic_names(settings.num_topics);
    f.corpus = std::move(corpus);
    f.num_authors = model.num_authors;
    f.alpha = std::move(model.alpha);
    f.alpha_sum = model.alpha_sum;
    f.topic_word = std::move(model.topic_word);
    f.doc_topic = std::move(model.doc_topic);
    f.author_topic = std::move(model.author_topic);
    f.author_doc_counts = std::move(model.author_doc_counts);
    f.fit_history = std::move(model.fit_history);
    f.converged = model.converged;
    // The whole fit is replaced at once, so no field of a previous fit survives.
    fit = std::move(f);
}

std::vector<std::pair<std::string, double>> top_authors(const std::vector<std::string>& authors,
                                                        const Rows& author_topic, uint64_t topic, uint64_t n) {
    std::vector<std::pair<std::string, double>> pairs;
    pairs.reserve(authors.size());
    for (size_t a = 0; a < authors.size(); ++a) pairs.emplace_back(authors[a], author_topic[a][topic]);
    // The stable sort keeps authors with equal weight in their input order, which is ascending
    // label order when the list comes from `build_author_index`.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    // Asking for more authors than exist returns all of them.
    if (n < pairs.size()) pairs.resize(n);
    return pairs;
}

}  // namespace morvel::author_topic
