/*
 * Fits a polylingual topic model with a collapsed Gibbs sampler and folds new document tuples into
 * a fitted one. A Sampler holds every count the conditional needs. Per language, it keeps each
 * token's topic, a word-by-topic table and the topic totals. It also keeps one tuple-by-topic
 * table shared by all languages, which ties a tuple's languages to one mixture. fit_pltm seeds one
 * ChaCha8 generator and calls initialize once, then repeats sweep, sometimes optimize
 * (update_alpha on the shared table), and finally estimates. fold_in reuses the conditional with
 * phi held fixed, and the PltmState methods check, reset and fill the saved record.
 */
#include "models/polylingual/pltm.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/rng.h"
#include "base/save.h"
#include "math/digamma.h"

namespace morvel::pltm {

namespace {

double as_real(uint64_t n) { return static_cast<double>(n); }
// A count as a double: counts never reach 2^63 (they are bounded by the tokens), so the signed
// conversion gives the same value without the unsigned conversion's branch.
double count_real(uint64_t n) { return static_cast<double>(static_cast<int64_t>(n)); }

// floor(u K), saturated and kept below K.
uint64_t scaled_topic(double u, uint64_t K) {
    // For u in [0, 1) this is floor(u K). Converting a double at or above 2^64 to uint64_t is
    // undefined, so such values saturate, and negative or NaN products give 0.
    const double x = u * as_real(K);
    const uint64_t k = x >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                    : (x > 0.0 ? static_cast<uint64_t>(x) : 0);
    // Rounding can make u * K equal K for u just below 1, so the result is clamped to the last
    // topic. K must be at least 1 or K - 1 wraps.
    return std::min(k, K - 1);
}

// The first k whose running sum of weights reaches target, or K - 1.
uint64_t walk(const double* weights, uint64_t K, double target) {
    double run = 0.0;
    // For example, weights {1, 2, 1} and target 2.5 give running sums 1 then 3, so topic 1 is
    // returned.
    for (uint64_t k = 0; k < K; ++k) {
        run += weights[k];
        if (run >= target) return k;
    }
    // If rounding leaves the final running sum just below a target drawn near the total, the last
    // topic is taken instead of running off the end.
    return K - 1;
}

// The dense count state of one fit: per language its tokens' topics, word-major V_l x K counts
// and K totals; D x K tuple counts over all languages. Counts are held as doubles, exact integers
// (none reaches 2^53), so that the conditional reads them without conversions.
class Sampler {
public:
    Sampler(const std::vector<corpus::Corpus>& corpora, uint64_t K, double alpha_start, double beta)
        : corpora_(corpora), K_(K), D_(corpora.front().documents.size()), alpha_(K, alpha_start),
          alpha_sum_(as_real(K) * alpha_start) {
        const size_t L = corpora.size();
        z_.resize(L);
        word_.resize(L);
        totals_.assign(L, std::vector<double>(K, 0.0));
        beta_.assign(L, beta);
        mass_.resize(L);
        for (size_t l = 0; l < L; ++l) {
            const auto& docs = corpora[l].documents;
            z_[l].resize(docs.size());
            for (size_t d = 0; d < docs.size(); ++d) z_[l][d].assign(docs[d].size(), 0);
            const uint64_t V = corpora[l].vocabulary.size();
            word_[l].assign(arrays::table_cells<double>(V, K), 0.0);
            // mass is V * beta, the smoothing mass of a whole topic-word distribution in language
            // l, and the constant term of the conditional's denominator.
            mass_[l] = as_real(V) * beta_[l];
        }
        doc_.assign(arrays::table_cells<double>(D_, K), 0.0);
        doc_counts_.resize(doc_.size());
        weights_.assign(K, 0.0);
    }

    void initialize(rng::ChaCha8& g) {
        for (size_t l = 0; l < corpora_.size(); ++l)
            for (size_t d = 0; d < D_; ++d) {
                const auto& doc = corpora_[l].documents[d];
                for (size_t i = 0; i < doc.size(); ++i) {
                    // Each token starts on a uniformly drawn topic. The draw order (language, then
                    // tuple, then token) fixes the result for a given seed.
                    const uint64_t k = scaled_topic(g.uniform(), K_);
                    z_[l][d][i] = k;
                    doc_[d * K_ + k] += 1.0;
                    // Word tables are word-major: word w's K counts sit together at w * K, so a
                    // sweep reads one contiguous row per token.
                    word_[l][size_t{doc[i]} * K_ + k] += 1;
                    totals_[l][k] += 1;
                }
            }
    }

    void sweep(rng::ChaCha8& g) {
        double* weights = weights_.data();
        const double* alpha = alpha_.data();
        for (size_t l = 0; l < corpora_.size(); ++l) {
            const double beta = beta_[l], mass = mass_[l];
            double* totals = totals_[l].data();
            for (size_t d = 0; d < D_; ++d) {
                const auto& doc = corpora_[l].documents[d];
                double* counts = doc_.data() + d * K_;
                for (size_t i = 0; i < doc.size(); ++i) {
                    double* words = word_[l].data() + size_t{doc[i]} * K_;
                    uint64_t& z = z_[l][d][i];
                    // The token's assignment is removed from all three counts first, so the
                    // conditional sees only the other tokens. Otherwise the token would pull
                    // towards its own current topic.
                    counts[z] -= 1;
                    words[z] -= 1;
                    totals[z] -= 1;
                    double total = 0.0;
                    for (uint64_t k = 0; k < K_; ++k) {
                        // This is the unnormalised conditional (n_wk + beta)(n_dk + alpha_k) /
                        // (n_k + V beta). counts holds the tuple's tokens of every language, so
                        // the other languages of the tuple pull towards their topics.
                        weights[k] = ((words[k] + beta) * (counts[k] + alpha[k])) / (totals[k] + mass);
                        total += weights[k];
                    }
                    // Drawing total * u and walking the running sums picks k with probability
                    // weights[k] / total, without normalising the weights.
                    z = walk(weights, K_, total * g.uniform());
                    counts[z] += 1;
                    words[z] += 1;
                    totals[z] += 1;
                }
            }
        }
    }

    void optimize() {
        for (size_t i = 0; i < doc_.size(); ++i) doc_counts_[i] = static_cast<uint64_t>(doc_[i]);
        update_alpha(doc_counts_, K_, alpha_, alpha_sum_);
    }

    void estimates(PltmModel& m) const {
        const size_t L = corpora_.size();
        m.num_topics = K_;
        m.alpha = alpha_;
        m.alpha_sum = alpha_sum_;
        m.beta = beta_;
        m.vocab_sizes.resize(L);
        m.topic_word.resize(L);
        for (size_t l = 0; l < L; ++l) {
            const uint64_t V = corpora_[l].vocabulary.size();
            m.vocab_sizes[l] = V;
            Rows& phi = m.topic_word[l];
            phi.assign(K_, std::vector<double>(V));
            for (uint64_t k = 0; k < K_; ++k) {
                // phi[k][w] = (n_wk + beta) / (n_k + V beta), so each topic's row over V words
                // sums to 1. The word-major table is read here one column at a time.
                const double den = totals_[l][k] + mass_[l];
                for (uint64_t w = 0; w < V; ++w) phi[k][w] = (word_[l][w * K_ + k] + beta_[l]) / den;
            }
        }
        m.doc_topic.assign(D_, std::vector<double>(K_));
        for (size_t d = 0; d < D_; ++d) {
            double n = 0.0;  // exact: a sum of counts
            for (uint64_t k = 0; k < K_; ++k) n += doc_[d * K_ + k];
            const double den = n + alpha_sum_;
            // theta[d][k] = (n_dk + alpha_k) / (n_d + alpha_sum), and alpha_sum is kept equal to
            // the sum of alpha, so each row sums to 1. A tuple without tokens gets alpha /
            // alpha_sum.
            for (uint64_t k = 0; k < K_; ++k) m.doc_topic[d][k] = (doc_[d * K_ + k] + alpha_[k]) / den;
        }
    }

private:
    const std::vector<corpus::Corpus>& corpora_;
    uint64_t K_;
    size_t D_;
    std::vector<double> alpha_;
    double alpha_sum_;
    std::vector<double> beta_, mass_;
    std::vector<std::vector<std::vector<uint64_t>>> z_;  // language, tuple, token
    std::vector<std::vector<double>> word_, totals_;     // per language: V_l x K, K
    std::vector<double> doc_;                            // D x K
    std::vector<uint64_t> doc_counts_;                   // the same as integers, for the prior update
    std::vector<double> weights_;
};

}  // namespace

std::optional<std::string> settings_problem(const PltmSettings& s) {
    if (s.num_topics < 2) return "num_topics must be >= 2";
    if (s.alpha && !checks::finite_positive(*s.alpha))
        return fmt::format("{} must be finite and > 0 (got {})", "alpha", fmt_real(*s.alpha));
    if (!checks::finite_positive(s.beta))
        return fmt::format("{} must be finite and > 0 (got {})", "beta", fmt_real(s.beta));
    if (s.iters == 0) return "iters must be > 0";
    return std::nullopt;
}

void update_alpha(const std::vector<uint64_t>& doc_topic, uint64_t K, std::vector<double>& alpha, double& alpha_sum) {
    // D is the number of whole K-wide rows; K == 0 yields no rows instead of a division by zero.
    const size_t D = K == 0 ? 0 : doc_topic.size() / K;
    uint64_t M = 0;
    std::vector<uint64_t> lengths(D, 0);
    for (size_t d = 0; d < D; ++d) {
        for (uint64_t k = 0; k < K; ++k) lengths[d] += doc_topic[d * K + k];
        M = std::max(M, lengths[d]);
    }
    // No tuple has a token, so there is nothing to fit and alpha stays as it is.
    if (M == 0) return;
    // Histograms over 0..M; M is at most the token count, so the tables are no larger than the data.
    std::vector<uint32_t> length_hist(M + 1, 0), topic_hist(arrays::table_cells<uint32_t>(K, M + 1), 0);
    for (size_t d = 0; d < D; ++d) {
        ++length_hist[lengths[d]];
        for (uint64_t k = 0; k < K; ++k) {
            const uint64_t n = doc_topic[d * K + k];
            if (n >= 1) ++topic_hist[k * (M + 1) + n];
        }
    }
    double denominator = 0.0;
    const double psi_sum = mathfun::digamma(alpha_sum);
    for (uint64_t n = 1; n <= M; ++n)
        if (length_hist[n] != 0) denominator += length_hist[n] * (mathfun::digamma(as_real(n) + alpha_sum) - psi_sum);
    // The negated comparison also leaves alpha unchanged when the denominator is NaN.
    if (!(denominator > 0.0)) return;
    for (uint64_t k = 0; k < K; ++k) {
        const double a = alpha[k];
        const double psi_a = mathfun::digamma(a);
        double numerator = 0.0;
        const uint32_t* hist = topic_hist.data() + k * (M + 1);
        for (uint64_t n = 1; n <= M; ++n)
            if (hist[n] != 0) numerator += hist[n] * (mathfun::digamma(as_real(n) + a) - psi_a);
        // alpha_k is scaled by its own digamma sum over the shared denominator, then floored at
        // 1e-10 so a topic no tuple uses keeps a positive prior.
        alpha[k] = std::max(a * numerator / denominator, 1e-10);
    }
    // alpha_sum is recomputed only after every topic is updated, so all topics used the same old
    // sum.
    double sum = 0.0;
    for (double a : alpha) sum += a;
    alpha_sum = sum;
}

PltmModel fit_pltm(const std::vector<corpus::Corpus>& corpora, const PltmSettings& s, uint64_t iters,
                   const ProgressFn& progress) {
    MORVEL_ASSERT(!corpora.empty() && !settings_problem(s), "PolylingualLDA fit: input not checked");
    auto g = rng::ChaCha8::from_u64(s.seed);
    Sampler sampler(corpora, s.num_topics, s.alpha_start(), s.beta);
    sampler.initialize(g);
    // Without tuples the shared table is empty, so the prior update is skipped.
    const bool has_tuples = !corpora.front().documents.empty();
    for (uint64_t it = 0; it < iters; ++it) {
        sampler.sweep(g);
        // For example, with burn-in 200 and interval 10, the first update follows sweep it = 209
        // (the 210th), then every tenth sweep after it.
        if (s.optimize_alpha && s.optimize_interval != 0 && it >= s.optimize_burn_in &&
            (it + 1) % s.optimize_interval == 0 && has_tuples)
            sampler.optimize();
        // A report draws nothing, so a listener cannot change the result.
        const bool go_on = progress.is_set() ? progress.bare(it + 1, iters) : progress.keep_going();
        // Stopping early still reaches estimates, which then reflect the counts after the last
        // finished sweep.
        if (!go_on) break;
    }
    PltmModel m;
    sampler.estimates(m);
    return m;
}

Rows fold_in(const std::vector<Rows>& topic_word, const std::vector<Docs>& docs, const std::vector<double>& alpha,
             double alpha_sum, uint64_t K, uint64_t sweeps, uint64_t seed, const ProgressFn& stop) {
    MORVEL_ASSERT(!docs.empty() && topic_word.size() == docs.size() && alpha.size() == K && K >= 1,
                  "PolylingualLDA fold-in: input not checked");
    const size_t L = docs.size(), D = docs.front().size();
    auto g = rng::ChaCha8::from_u64(seed);
    Rows theta(D, std::vector<double>(K));
    std::vector<uint64_t> counts(K);
    std::vector<double> weights(K);
    std::vector<std::vector<uint64_t>> z(L);
    // Tuples are processed one after another on a single generator, so a tuple's draws depend on
    // every earlier tuple as well as on the seed.
    for (size_t d = 0; d < D; ++d) {
        // counts pools the tuple's tokens of every language, so they share one mixture as in
        // training.
        std::fill(counts.begin(), counts.end(), 0);
        for (size_t l = 0; l < L; ++l) {
            z[l].resize(docs[l][d].size());
            for (auto& t : z[l]) {
                t = scaled_topic(g.uniform(), K);
                counts[t] += 1;
            }
        }
        uint64_t tokens = 0;
        for (uint64_t c : counts) tokens += c;
        const double n_total = as_real(tokens);
        for (uint64_t s = 0; s < sweeps; ++s) {
            // On a stop this tuple and the later ones keep their zero rows, and the partly filled
            // matrix is returned.
            if (!stop.keep_going((tokens + 1) * K)) return theta;
            for (size_t l = 0; l < L; ++l) {
                const auto& doc = docs[l][d];
                const Rows& phi = topic_word[l];
                for (size_t i = 0; i < doc.size(); ++i) {
                    counts[z[l][i]] -= 1;
                    double total = 0.0;
                    for (uint64_t k = 0; k < K; ++k) {
                        // phi is fixed, so the topic normaliser is already inside phi[k][w] and
                        // only the tuple's counts change between draws. The decrement above hit a
                        // topic that held this token, so no count wraps.
                        weights[k] = (count_real(counts[k]) + alpha[k]) * phi[k][doc[i]];
                        total += weights[k];
                    }
                    z[l][i] = walk(weights.data(), K, total * g.uniform());
                    counts[z[l][i]] += 1;
                }
            }
        }
        const double den = n_total + alpha_sum;
        // For a tuple without tokens, den is alpha_sum, giving alpha / alpha_sum. The uniform 1 /
        // K applies only when den is not positive.
        for (uint64_t k = 0; k < K; ++k) theta[d][k] = den > 0.0 ? (as_real(counts[k]) + alpha[k]) / den : 1.0 / as_real(K);
    }
    return theta;
}

size_t lang_index(const std::vector<std::string>& languages, const std::optional<std::string>& lang) {
    if (!lang) return 0;
    // Names are tried before numbers, so a language named by a decimal string is picked by name.
    // With languages {"en", "de"}, both "1" and "+01" give 1.
    for (size_t l = 0; l < languages.size(); ++l)
        if (languages[l] == *lang) return l;
    std::string_view digits = *lang;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool parsed = !digits.empty();
    uint64_t value = 0;
    for (char c : digits) {
        // A non-digit, or a value that overflows uint64, ends the parse as a failure, so a very
        // long digit string is rejected rather than wrapped.
        if (c < '0' || c > '9' || __builtin_mul_overflow(value, uint64_t{10}, &value) ||
            __builtin_add_overflow(value, uint64_t(c - '0'), &value)) {
            parsed = false;
            break;
        }
    }
    // An index at or beyond the language count falls through to the error, as does an empty string
    // or a lone "+".
    if (parsed && value < languages.size()) return static_cast<size_t>(value);
    throw ValueError(fmt::format("lang must be one of {} or an index in 0..{}; got {}", quoted_names(languages),
                                 languages.size(), quote(*lang)));
}

std::string quoted_names(const std::vector<std::string>& languages) {
    std::string names = "[";
    for (size_t l = 0; l < languages.size(); ++l) names += (l ? ", " : "") + quote(languages[l]);
    return names + "]";
}

// ---- the object

void PltmState::validate() const {
    // Settings are checked first and then the corpora, so the earliest problem found is the one
    // reported.
    if (auto problem = settings_problem(settings)) save::invalid(*problem);
    const size_t L = fit.languages.size();
    save::require_len("corpora", fit.corpora.size(), L);
    for (const auto& c : fit.corpora) {
        corpus::require_valid(c);
        // Every corpus must match the first one's document count, because tuples are paired by
        // index across languages.
        save::require_len("corpus documents", c.documents.size(), fit.corpora.front().documents.size());
    }
    const uint64_t K = settings.num_topics;
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), K);
    // An unfitted record, or a flag set without topic-word matrices, needs no model fields; loaded
    // treats such a record as having none.
    if (!fit.fitted || !fit.topic_word) return;
    if (L == 0) save::invalid("a fitted model has no language");
    // Presence is required before the length checks below dereference these optionals.
    save::require_present("vocabulary sizes", fit.vocab_sizes);
    save::require_present("beta", fit.beta);
    save::require_present("alpha", fit.alpha);
    save::require_len("vocabulary sizes", fit.vocab_sizes->size(), L);
    save::require_len("beta", fit.beta->size(), L);
    save::require_len("alpha", fit.alpha->size(), K);
    for (double a : *fit.alpha)
        if (!std::isfinite(a)) save::invalid("alpha holds a value that is not finite");
    save::require_len("topic_word", fit.topic_word->size(), L);
    for (size_t l = 0; l < L; ++l) {
        const uint64_t V = fit.corpora[l].vocabulary.size();
        // The stored vocabulary sizes must equal those of the corpora saved beside them, which
        // also fix each phi row's width.
        save::require_len("vocabulary size", (*fit.vocab_sizes)[l], V);
        const Rows& phi = (*fit.topic_word)[l];
        save::require_len("topic_word", phi.size(), K);
        for (const auto& row : phi) save::require_len("topic_word row", row.size(), V);
    }
    // doc_topic is optional even for a fitted model; when present it must be D x K.
    if (fit.doc_topic) {
        save::require_len("doc_topic", fit.doc_topic->size(), fit.corpora.front().documents.size());
        for (const auto& row : *fit.doc_topic) save::require_len("doc_topic row", row.size(), K);
    }
}

void PltmState::loaded() {
    if (fit.fitted && fit.topic_word) return;
    // Every model field is cleared along with the flag, so a partly present record cannot pass as
    // a fitted model.
    fit.fitted = false;
    fit.vocab_sizes.reset();
    fit.alpha.reset();
    fit.alpha_sum.reset();
    fit.beta.reset();
    fit.topic_word.reset();
    fit.doc_topic.reset();
}

void PltmState::store(PltmModel model, std::vector<std::string> languages, std::vector<corpus::Corpus> corpora) {
    // A fresh PltmFit replaces the old one whole, so nothing from an earlier fit survives, and the
    // topic names return to the defaults for num_topics.
    PltmFit f;
    f.fitted = true;
    f.topic_names = checks::default_topic_names(settings.num_topics);
    f.languages = std::move(languages);
    f.corpora = std::move(corpora);
    f.vocab_sizes = std::move(model.vocab_sizes);
    f.alpha = std::move(model.alpha);
    f.alpha_sum = model.alpha_sum;
    f.beta = std::move(model.beta);
    f.topic_word = std::move(model.topic_word);
    f.doc_topic = std::move(model.doc_topic);
    fit = std::move(f);
}

}  // namespace morvel::pltm
