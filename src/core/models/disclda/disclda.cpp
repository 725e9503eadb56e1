/*
 * Fits and applies a discriminative LDA in which a document's class limits it to that class's
 * block of k_class topics plus k_shared topics common to all classes. Sampler holds word-topic
 * counts and each token's slot in its permitted list. fit_disclda builds it, assigns slots at
 * random, runs collapsed Gibbs sweeps, then turns the counts into smoothed topic_word and
 * doc_topic tables. predict_doc scores a new document under each class by resampling its slots
 * against the fixed topic_word, adds the log class prior, normalises, and mixes the per-class
 * proportions into one vector over all topics. DiscLdaState validates stored state, builds a
 * Predictor with defaults, and records a fit.
 */
#include "models/disclda/disclda.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <utility>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/order.h"
#include "base/save.h"
#include "base/weighted_draw.h"
#include "math/simd.h"

namespace morvel::disclda {

namespace {

double as_real(uint64_t n) { return static_cast<double>(n); }

using simd::load2;
using simd::splat;
using simd::store2;
using simd::v2d;

// p[j] = (n_wt + beta) (n_dt + alpha) / (n_t + V beta) over one contiguous block of topics; two
// lanes at a time, each rounding as the scalar expression does.
inline void block_weights(double* __restrict p, const double* __restrict word, const double* __restrict doc,
                          const double* __restrict totals, double alpha, double beta, double v_beta, size_t n) {
    // The vector loop stops before a lone last element, and the scalar tail takes it: for n = 3,
    // topics 0 and 1 go as one pair and topic 2 goes alone.
    size_t j = 0;
    const v2d a = splat(alpha), b = splat(beta), vb = splat(v_beta);
    for (; j + 2 <= n; j += 2)
        store2(p + j, ((load2(word + j) + b) * (load2(doc + j) + a)) / (load2(totals + j) + vb));
    for (; j < n; ++j) p[j] = ((word[j] + beta) * (doc[j] + alpha)) / (totals[j] + v_beta);
}

// The sampler's state; lives for one fit. Counts are doubles (exact far beyond any corpus), so the
// weights read them without conversion. The word-topic table is word-major: a token reads the two
// contiguous runs of its class block and the shared block in one row.
class Sampler {
public:
    // v_beta_ is computed once here because every weight's denominator uses it; doc_counts_ and
    // weights_ are sized to the permitted width L, not to K.
    Sampler(const corpus::Corpus& corpus, std::span<const uint64_t> doc_classes, const Layout& layout, double alpha,
            double beta)
        : docs_(corpus.documents),
          classes_(doc_classes),
          lay_(layout),
          V_(corpus.vocabulary.size()),
          alpha_(alpha),
          beta_(beta),
          v_beta_(as_real(V_) * beta),
          word_topic_(arrays::table_cells<double>(V_, layout.num_topics), 0.0),
          totals_(layout.num_topics, 0.0),
          doc_counts_(layout.width),
          weights_(layout.width) {
        uint64_t tokens = 0;
        for (const auto& d : docs_) tokens += d.size();
        // One slot per token in corpus order; initialize, sweep and estimates all walk documents
        // and tokens in this same order, so they must stay in step.
        slots_.resize(arrays::table_cells<uint32_t>(tokens, 1));
    }

    // Every token on a uniformly drawn permitted topic, documents and tokens in order.
    void initialize(rng::ChaCha8& g) {
        // t runs across documents, so document d's slots start where document d-1's ended.
        size_t t = 0;
        for (size_t d = 0; d < docs_.size(); ++d) {
            const uint64_t c = classes_[d];
            for (uint32_t w : docs_[d]) {
                const uint64_t j = rng::scaled_index(g, lay_.width);
                slots_[t++] = static_cast<uint32_t>(j);
                // Only the word-topic and topic totals are updated; per-document counts are never
                // kept and are rebuilt from slots when needed.
                add(w, lay_.topic(c, j), 1.0);
            }
        }
    }

    void sweep(rng::ChaCha8& g) {
        const size_t K = lay_.num_topics, kc = lay_.k_class, ks = lay_.k_shared, L = lay_.width;
        double* __restrict nd = doc_counts_.data();
        double* __restrict p = weights_.data();
        const double* __restrict shared_totals = totals_.data() + lay_.shared_begin();
        size_t t = 0;
        for (size_t d = 0; d < docs_.size(); ++d) {
            const auto& doc = docs_[d];
            const uint64_t c = classes_[d];
            // slot points at this document's first token slot; count_doc then rebuilds nd from
            // those slots before any token is resampled.
            uint32_t* slot = slots_.data() + t;
            t += doc.size();
            count_doc(doc.size(), slot);
            const size_t class_begin = c * kc;
            const double* __restrict class_totals = totals_.data() + class_begin;
            for (size_t i = 0; i < doc.size(); ++i) {
                double* row = word_topic_.data() + size_t{doc[i]} * K;
                const uint32_t j0 = slot[i];
                const uint64_t t0 = lay_.topic(c, j0);
                // The token's own assignment is removed from all three counts before its weights
                // are computed, as the collapsed conditional requires; leaving it in would bias
                // each token toward its current topic.
                nd[j0] -= 1.0;
                row[t0] -= 1.0;
                totals_[t0] -= 1.0;
                // The first kc weights read the class block of the word row and totals, the next
                // ks the shared block, so slot j must map through lay_.topic to the same topics
                // these offsets cover.
                block_weights(p, row + class_begin, nd, class_totals, alpha_, beta_, v_beta_, kc);
                block_weights(p + kc, row + lay_.shared_begin(), nd + kc, shared_totals, alpha_, beta_, v_beta_, ks);
                double total = 0.0;
                for (size_t j = 0; j < L; ++j) total += p[j];
                const size_t j = rng::draw_by_weights(g, std::span<const double>(p, L), total);
                const uint64_t t1 = lay_.topic(c, j);
                slot[i] = static_cast<uint32_t>(j);
                // The drawn slot is added back to the document, word and topic counts, so the
                // counts again cover every token.
                nd[j] += 1.0;
                row[t1] += 1.0;
                totals_[t1] += 1.0;
            }
        }
    }

    // topic_word (n_kw + beta) / (n_k + V beta); doc_topic (n_dt + alpha) / (N_d + L alpha) on the
    // document's permitted topics, 0 elsewhere.
    void estimates(DiscLdaModel& m) {
        // word_topic_ is word-major, so topic k's column is read with stride K; each output row
        // sums to 1 because totals_[k] equals the column's count sum.
        const size_t K = lay_.num_topics, L = lay_.width;
        m.topic_word.assign(K, std::vector<double>(V_));
        for (size_t k = 0; k < K; ++k) {
            const double den = totals_[k] + v_beta_;
            double* out = m.topic_word[k].data();
            for (size_t w = 0; w < V_; ++w) out[w] = (word_topic_[w * K + k] + beta_) / den;
        }
        m.doc_topic.assign(docs_.size(), {});
        const double l_alpha = as_real(L) * alpha_;
        size_t t = 0;
        for (size_t d = 0; d < docs_.size(); ++d) {
            const size_t n = docs_[d].size();
            // Counts are rebuilt from the final slots exactly as sweep does.
            count_doc(n, slots_.data() + t);
            t += n;
            std::vector<double>& row = m.doc_topic[d];
            row.assign(K, 0.0);
            // The denominator makes the L permitted entries sum to 1: with n = 10, L = 5, alpha =
            // 0.1, den = 10.5 and a slot holding 4 tokens gets 4.1 / 10.5 ≈ 0.39; an empty
            // document gets 1/L on each permitted topic.
            const double den = as_real(n) + l_alpha;
            for (size_t j = 0; j < L; ++j) row[lay_.topic(classes_[d], j)] = (doc_counts_[j] + alpha_) / den;
        }
    }

private:
    void add(uint32_t w, uint64_t topic, double delta) {
        word_topic_[size_t{w} * lay_.num_topics + topic] += delta;
        totals_[topic] += delta;
    }

    // The document's counts per permitted slot, rebuilt from its tokens' slots: cheaper in memory
    // than a D x K table and a small cost beside the sweep's L weights per token.
    void count_doc(size_t n, const uint32_t* slot) {
        std::fill(doc_counts_.begin(), doc_counts_.end(), 0.0);
        for (size_t i = 0; i < n; ++i) doc_counts_[slot[i]] += 1.0;
    }

    // Held by reference, as is the class span, so the corpus and doc_classes must outlive the
    // Sampler.
    const std::vector<std::vector<uint32_t>>& docs_;
    std::span<const uint64_t> classes_;
    Layout lay_;
    size_t V_;
    double alpha_, beta_, v_beta_;
    std::vector<double> word_topic_;  // V x K
    std::vector<double> totals_;      // K
    std::vector<uint32_t> slots_;     // every token's position in its permitted list, corpus order
    std::vector<double> doc_counts_;  // L, the current document's
    std::vector<double> weights_;     // L
};

}  // namespace

// Returns the first failing check's message in this order, or nullopt; alpha is checked only when
// set.
std::optional<std::string> settings_problem(const DiscLdaSettings& s) {
    if (s.k_class < 1) return "k_class must be >= 1";
    if (s.k_shared < 1) return "k_shared must be >= 1";
    if (s.alpha && !checks::finite_positive(*s.alpha)) return "alpha must be finite and > 0.0";
    if (!checks::finite_positive(s.beta)) return "beta must be finite and > 0.0";
    if (s.iters == 0) return "iters must be > 0";
    if (s.infer_sweeps == 0) return "infer_sweeps must be > 0";
    return std::nullopt;
}

// An empty list fails, as does any zero, negative, infinite or NaN weight.
bool valid_prior_weights(std::span<const double> w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), checks::finite_positive);
}

// num_topics = num_classes * k_class + k_shared and width = k_class + k_shared; any overflow gives
// nullopt. Example: 3 classes, k_class 4, k_shared 2 give 14 topics and width 6.
std::optional<Layout> Layout::make(uint64_t num_classes, uint64_t k_class, uint64_t k_shared) {
    Layout l{num_classes, k_class, k_shared, 0, 0};
    if (__builtin_mul_overflow(num_classes, k_class, &l.num_topics) ||
        __builtin_add_overflow(l.num_topics, k_shared, &l.num_topics) ||
        __builtin_add_overflow(k_class, k_shared, &l.width))
        return std::nullopt;
    return l;
}

std::vector<std::vector<uint64_t>> Layout::allowed_topics() const {
    std::vector<std::vector<uint64_t>> out(num_classes);
    for (uint64_t c = 0; c < num_classes; ++c) {
        out[c].resize(width);
        for (uint64_t j = 0; j < width; ++j) out[c][j] = topic(c, j);
    }
    return out;
}

// Classes are the sorted distinct labels and each document's class is its label's rank. Example:
// labels b, a, b give classes a, b, doc_classes 1, 0, 1 and class_counts 1, 2.
ClassIndex index_classes(const std::vector<std::string>& labels) {
    ClassIndex r;
    r.classes = labels;
    std::sort(r.classes.begin(), r.classes.end());  // std::string orders by unsigned bytes
    r.classes.erase(std::unique(r.classes.begin(), r.classes.end()), r.classes.end());
    r.class_counts.assign(r.classes.size(), 0);
    r.doc_classes.reserve(labels.size());
    for (const auto& label : labels) {
        // The label is always present in classes, so lower_bound lands on it exactly.
        const auto it = std::lower_bound(r.classes.begin(), r.classes.end(), label);
        const auto c = static_cast<uint64_t>(it - r.classes.begin());
        r.doc_classes.push_back(c);
        ++r.class_counts[c];
    }
    return r;
}

// Class blocks in the given class order, then the shared block: classes a, b with k_class 2 and
// k_shared 1 give a_0, a_1, b_0, b_1, shared_0.
std::vector<std::string> build_topic_names(const std::vector<std::string>& classes, uint64_t k_class,
                                           uint64_t k_shared) {
    std::vector<std::string> names;
    for (const auto& c : classes)
        for (uint64_t i = 0; i < k_class; ++i) names.push_back(fmt::format("{}_{}", c, i));
    for (uint64_t i = 0; i < k_shared; ++i) names.push_back(fmt::format("shared_{}", i));
    return names;
}

std::vector<double> resolve_class_prior(const std::string& mode, const std::optional<std::vector<double>>& weights,
                                        std::span<const uint64_t> class_counts) {
    const size_t C = class_counts.size();
    std::vector<double> out(C);
    // Log of each class's share of documents; a zero count is clamped to 1e-300 so its log stays
    // finite, and an all-zero total divides by 1.
    if (mode == "empirical") {
        uint64_t total = 0;
        for (uint64_t n : class_counts) total += n;
        const double N = total == 0 ? 1.0 : as_real(total);
        for (size_t c = 0; c < C; ++c) out[c] = std::log(std::max(as_real(class_counts[c]), 1e-300) / N);
    } else if (mode == "uniform") {
        // Every class gets log(1/C).
        std::fill(out.begin(), out.end(), -std::log(as_real(C)));
    } else if (mode == "custom") {
        if (!weights) throw ValueError("custom class_prior weights missing");
        if (weights->size() != C)
            throw ValueError(fmt::format(
                "class_prior has {} weights but there are {} classes (weights are in sorted-class order)",
                weights->size(), C));
        // Dividing by the largest weight before summing keeps the sum in range; the result is
        // still log(w_c / sum w). Example: weights 1, 3 give m = 3, s = 4/3, and logs of 0.25 and
        // 0.75.
        const double m = *std::max_element(weights->begin(), weights->end());
        double s = 0.0;
        for (double w : *weights) s += w / m;
        for (size_t c = 0; c < C; ++c) out[c] = std::log((*weights)[c] / m / s);
    } else {
        throw ValueError(fmt::format("unknown class_prior mode {}", quote(mode)));
    }
    return out;
}

DiscLdaModel fit_disclda(const corpus::Corpus& corpus, std::span<const uint64_t> doc_classes, const Layout& layout,
                         double alpha, double beta, uint64_t iters, uint64_t seed, const ProgressFn& progress) {
    MORVEL_ASSERT(layout.num_classes >= 2 && layout.k_class >= 1 && layout.k_shared >= 1 &&
                      layout.num_topics <= corpus.vocabulary.size() && doc_classes.size() == corpus.documents.size() &&
                      iters >= 1,
                  "DiscLDA fit: preconditions not met");
    for (uint64_t c : doc_classes) MORVEL_ASSERT(c < layout.num_classes, "DiscLDA fit: class index out of range");
    Sampler sampler(corpus, doc_classes, layout, alpha, beta);
    // Initialization and every sweep draw from this one generator, so a given seed and input fix
    // the result.
    auto g = rng::ChaCha8::from_u64(seed);
    sampler.initialize(g);
    // s counts completed sweeps from 1 so a report shows s of iters; a stop still yields estimates
    // from the sweeps already run.
    for (uint64_t s = 1; s <= iters; ++s) {
        sampler.sweep(g);
        // A report draws nothing, so a listener cannot change the result.
        const bool go_on = progress.is_set() ? progress.bare(s, iters) : progress.keep_going();
        if (!go_on) break;
    }
    DiscLdaModel m;
    sampler.estimates(m);
    // The fit stores a uniform prior; resolve_class_prior is not applied here.
    m.log_class_prior.assign(layout.num_classes, std::log(1.0 / as_real(layout.num_classes)));
    m.num_classes = layout.num_classes;
    m.k_class = layout.k_class;
    m.k_shared = layout.k_shared;
    m.vocab_size = corpus.vocabulary.size();
    m.num_topics = layout.num_topics;
    m.alpha = alpha;
    m.beta = beta;
    return m;
}

bool predict_doc(std::span<const uint32_t> tokens, const Predictor& m, uint64_t sweeps, rng::ChaCha8& g,
                 PredictScratch& s, std::span<double> probs, std::span<double> rep, const ProgressFn& interrupt) {
    const Layout& lay = m.layout;
    const size_t N = tokens.size(), C = lay.num_classes, L = lay.width;
    MORVEL_ASSERT(probs.size() == C && rep.size() == lay.num_topics && m.topic_word.size() == lay.num_topics,
                  "DiscLDA predict: sizes disagree");
    // Buffers grow to the longest document and are then reused.
    if (s.phi.size() < N * L) s.phi.resize(N * L);
    if (s.slot.size() < N) s.slot.resize(N);
    s.counts.resize(L);
    s.weights.resize(L);
    s.theta.resize(C * L);
    const double alpha = m.alpha;
    // The same denominator serves every class, since N and L do not depend on the class.
    const double den = as_real(N) + as_real(L) * alpha;
    double* __restrict n = s.counts.data();
    double* __restrict p = s.weights.data();
    // Each class starts from its own random slots, drawn from the shared generator, so later
    // classes see a different generator state.
    for (size_t c = 0; c < C; ++c) {
        std::fill(s.counts.begin(), s.counts.end(), 0.0);
        for (size_t i = 0; i < N; ++i) {
            const uint64_t j = rng::scaled_index(g, L);
            s.slot[i] = static_cast<uint32_t>(j);
            n[j] += 1.0;
        }
        // Each token's weights over the permitted topics, gathered once for all sweeps.
        for (size_t j = 0; j < L; ++j) {
            const double* row = m.topic_word[lay.topic(c, j)].data();
            for (size_t i = 0; i < N; ++i) s.phi[i * L + j] = row[tokens[i]];
        }
        // An empty document skips sampling: theta is then 1/L everywhere, the log-likelihood 0,
        // and the score is the prior alone.
        for (uint64_t sweep = 0; N > 0 && sweep < sweeps; ++sweep) {
            for (size_t i = 0; i < N; ++i) {
                const double* phi = s.phi.data() + i * L;
                n[s.slot[i]] -= 1.0;
                double total = 0.0;
                // Only document counts change; topic_word is fixed, so each weight is (n_j +
                // alpha) times the token's stored probability.
                for (size_t j = 0; j < L; ++j) total += p[j] = (n[j] + alpha) * phi[j];
                const size_t j = rng::draw_by_weights(g, std::span<const double>(p, L), total);
                s.slot[i] = static_cast<uint32_t>(j);
                n[j] += 1.0;
            }
            // On a stop, false is returned with probs and rep partly written.
            if (!interrupt.keep_going(N * L)) return false;
        }
        double* theta = s.theta.data() + c * L;
        for (size_t j = 0; j < L; ++j) theta[j] = (n[j] + alpha) / den;
        double loglik = 0.0;
        for (size_t i = 0; i < N; ++i) {
            const double* phi = s.phi.data() + i * L;
            double mix = 0.0;
            for (size_t j = 0; j < L; ++j) mix += theta[j] * phi[j];
            // The 1e-300 keeps the log finite when every permitted topic gives the word zero
            // probability.
            loglik += std::log(mix + 1e-300);
        }
        // A class past the end of the stored prior gets log-prior 0.
        probs[c] = loglik + (c < m.log_class_prior.size() ? m.log_class_prior[c] : 0.0);
    }
    // Subtracting the largest score before exp keeps the largest term at 1: scores -1000 and -1001
    // become 1 and e^-1, then 0.731 and 0.269.
    double top = -std::numeric_limits<double>::infinity();
    for (double x : probs)
        if (x > top) top = x;
    double sum = 0.0;
    for (double& x : probs) sum += x = std::exp(x - top);
    for (double& x : probs) x /= sum;
    // Each class's proportions are weighted by its probability and placed on its topics; shared
    // topics gather weight from every class.
    std::fill(rep.begin(), rep.end(), 0.0);
    for (size_t c = 0; c < C; ++c)
        for (size_t j = 0; j < L; ++j) rep[lay.topic(c, j)] += probs[c] * s.theta[c * L + j];
    return true;
}

// One generator runs through the documents in order, so each document's result depends on the seed
// and on the documents before it; rows after a stop stay zero.
Predictions predict_docs(const std::vector<std::vector<uint32_t>>& docs, const Predictor& m, uint64_t sweeps,
                         uint64_t seed, const ProgressFn& interrupt) {
    const size_t C = m.layout.num_classes, K = m.layout.num_topics;
    Predictions out;
    out.probs.resize(arrays::table_cells<double>(docs.size(), C));
    out.rep.resize(arrays::table_cells<double>(docs.size(), K));
    auto g = rng::ChaCha8::from_u64(seed);
    PredictScratch scratch;
    for (size_t d = 0; d < docs.size(); ++d)
        if (!predict_doc(docs[d], m, sweeps, g, scratch, std::span<double>(out.probs).subspan(d * C, C),
                         std::span<double>(out.rep).subspan(d * K, K), interrupt))
            break;
    return out;
}

// Ties go to the later index, using total_order_key for the comparison: probs 0.5, 0.5 give 1; an
// empty span gives 0.
uint64_t last_argmax(std::span<const double> probs) {
    uint64_t best = 0;
    for (uint64_t c = 1; c < probs.size(); ++c)
        if (total_order_key(probs[c]) >= total_order_key(probs[best])) best = c;
    return best;
}

// ---- the object

void DiscLdaState::validate() const {
    if (auto problem = settings_problem(settings)) save::invalid(*problem);
    if (settings.class_prior_weights && !valid_prior_weights(*settings.class_prior_weights))
        save::invalid("class_prior weights must be non-empty, finite, and > 0");
    // Checking with a single class catches k_class + k_shared overflowing even before any fit.
    if (!Layout::make(1, settings.k_class, settings.k_shared)) save::invalid("k_class + k_shared overflows");
    corpus::require_valid(fit.corpus);
    // An unfitted state needs only valid settings and corpus; the shape checks below apply to a
    // fit.
    if (!fit.fitted) return;
    const uint64_t C = fit.classes.size();
    if (C < 2) save::invalid(fmt::format("a fitted model needs at least 2 classes, found {}", C));
    save::require_len("class_counts", fit.class_counts.size(), C);
    const auto lay = Layout::make(C, settings.k_class, settings.k_shared);
    if (!lay) save::invalid("num_classes*k_class + k_shared overflows");
    const uint64_t K = lay->num_topics;
    // num_topics and vocab_size are checked only when stored.
    if (fit.num_topics && *fit.num_topics != K)
        save::invalid(fmt::format("num_topics is {}, expected {}", *fit.num_topics, K));
    save::require_present("corpus", fit.corpus);
    save::require_present("topic_word", fit.topic_word);
    const uint64_t V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size();
    if (fit.vocab_size && *fit.vocab_size != V)
        save::invalid(fmt::format("vocab_size is {}, expected {}", *fit.vocab_size, V));
    auto rows = [](const char* what, const Rows& m, uint64_t n, uint64_t width) {
        save::require_len(what, m.size(), n);
        for (const auto& r : m) save::require_len(what, r.size(), width);
    };
    rows("topic_word", *fit.topic_word, K, V);
    // doc_topic is optional, but when present it must be D x K.
    if (fit.doc_topic) rows("doc_topic", *fit.doc_topic, D, K);
    if (fit.log_class_prior) save::require_len("log_class_prior", fit.log_class_prior->size(), C);
    if (fit.alpha && !checks::finite_positive(*fit.alpha)) save::invalid("the fitted alpha must be finite and > 0");
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), K);
}

// An unfitted state drops any matrices it was loaded with.
void DiscLdaState::loaded() {
    if (fit.fitted) return;
    fit.topic_word.reset();
    fit.doc_topic.reset();
}

void DiscLdaState::check_fitted() const {
    MORVEL_ASSERT(fit.topic_word && fit.corpus, "a fitted DiscLDA carries its matrices and corpus");
}

// Throws when not fitted; otherwise K is the number of topic_word rows.
uint64_t DiscLdaState::topic_count() const {
    if (!fit.fitted) throw RuntimeError(kNotFitted);
    return fit.topic_word->size();
}

// Rebuilt from the class count and settings; validate has already rejected a layout that
// overflows.
Layout DiscLdaState::layout() const {
    const auto l = Layout::make(fit.classes.size(), settings.k_class, settings.k_shared);
    MORVEL_ASSERT(l.has_value(), "a fitted DiscLDA has a valid layout");
    return *l;
}

Predictor DiscLdaState::predictor() const {
    check_fitted();
    const Layout lay = layout();
    // The record's defaults: no stored prior is uniform, no stored alpha is 0.1.
    std::vector<double> prior = fit.log_class_prior.value_or(
        std::vector<double>(lay.num_classes, -std::log(as_real(lay.num_classes))));
    return Predictor{*fit.topic_word, std::move(prior), lay, fit.alpha.value_or(0.1)};
}

void DiscLdaState::store(DiscLdaModel model, corpus::Corpus corpus, ClassIndex classes) {
    DiscLdaFit f;
    f.fitted = true;
    // Names are built before the class list is moved out below, so this line must stay first.
    f.topic_names = build_topic_names(classes.classes, settings.k_class, settings.k_shared);
    f.classes = std::move(classes.classes);
    f.class_counts = std::move(classes.class_counts);
    f.corpus = std::move(corpus);
    f.vocab_size = model.vocab_size;
    f.alpha = model.alpha;
    f.num_topics = model.num_topics;
    f.topic_word = std::move(model.topic_word);
    f.doc_topic = std::move(model.doc_topic);
    f.log_class_prior = std::move(model.log_class_prior);
    // The whole fit record is replaced at once, so no field of an earlier fit survives.
    fit = std::move(f);
}

}  // namespace morvel::disclda
