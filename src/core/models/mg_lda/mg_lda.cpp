#include "models/mg_lda/mg_lda.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <new>
#include <span>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"
#include "base/weighted_draw.h"
#include "math/simd.h"

namespace morvel::mg_lda {

namespace {

double as_real(uint64_t n) { return static_cast<double>(n); }

using simd::load2;
using simd::splat;
using simd::store2;
using simd::v2d;

// a + b as a table size; a sum that does not fit is an impossible allocation.
uint64_t add_cells(uint64_t a, uint64_t b) {
    uint64_t n = 0;
    if (__builtin_add_overflow(a, b, &n)) throw std::bad_alloc();
    return n;
}

}  // namespace

// The count state of one fit. Word counts are word-major (a token reads one contiguous row per
// grain); the window and sentence tables of every document are laid end to end. A token's state
// is its window offset r and its column j of the weight table (global topic j, or local topic
// j - K_gl), both 64-bit, so any window is held.
class Sampler {
public:
    Sampler(const Docs& docs, uint64_t V, const MgLdaSettings& s)
        : docs_(docs), s_(s), V_(V), Kg_(s.num_global_topics), Kl_(s.num_local_topics), T_(s.window) {
        K_ = add_cells(Kg_, Kl_);
        const size_t D = docs.size();
        win_start_.resize(D);
        sent_start_.resize(D);
        uint64_t windows = 0, sentences = 0, tokens = 0;
        for (size_t d = 0; d < D; ++d) {
            win_start_[d] = windows;
            sent_start_[d] = sentences;
            windows = add_cells(windows, add_cells(docs[d].size(), T_ - 1));
            sentences = add_cells(sentences, docs[d].size());
            for (const auto& sentence : docs[d]) tokens += sentence.size();
        }
        // Every table exists before the first draw, so an impossible size fails up front.
        weights_.resize(arrays::table_cells<double>(T_, K_));
        global_word_.assign(arrays::table_cells<uint32_t>(V, Kg_), 0);
        local_word_.assign(arrays::table_cells<uint32_t>(V, Kl_), 0);
        global_totals_.assign(Kg_, 0);
        local_totals_.assign(Kl_, 0);
        inv_global_.assign(Kg_, 0.0);
        inv_local_.assign(Kl_, 0.0);
        doc_global_.assign(arrays::table_cells<uint32_t>(D, Kg_), 0);
        doc_global_totals_.assign(D, 0);
        window_local_.assign(arrays::table_cells<uint32_t>(windows, Kl_), 0);
        window_local_totals_.assign(arrays::table_cells<uint32_t>(windows, 1), 0);
        window_global_totals_.assign(window_local_totals_.size(), 0);
        sentence_window_.assign(arrays::table_cells<uint32_t>(sentences, T_), 0);
        offsets_.resize(arrays::table_cells<uint64_t>(tokens, 1));
        columns_.resize(offsets_.size());
        row_sums_.resize(T_);
        global_share_.resize(T_);
        local_share_.resize(T_);
        A_.resize(Kg_);
        B_.resize(Kl_);
        v_beta_global_ = as_real(V) * s.beta_global;
        v_beta_local_ = as_real(V) * s.beta_local;
        k_alpha_global_ = as_real(Kg_) * s.alpha_global;
        k_alpha_local_ = as_real(Kl_) * s.alpha_local;
        mix_ = s.alpha_mix_global + s.alpha_mix_local;
        for (uint64_t k = 0; k < Kg_; ++k) inv_global_[k] = 1.0 / (0.0 + v_beta_global_);
        for (uint64_t k = 0; k < Kl_; ++k) inv_local_[k] = 1.0 / (0.0 + v_beta_local_);
    }

    // Per token in order: its offset, its grain (local when the local mix share exceeds a uniform),
    // its topic within the grain.
    void initialize(rng::ChaCha8& g) {
        const double local_share = s_.alpha_mix_local / (s_.alpha_mix_global + s_.alpha_mix_local);
        size_t t = 0;
        for (size_t d = 0; d < docs_.size(); ++d)
            for (size_t s = 0; s < docs_[d].size(); ++s)
                for (uint32_t w : docs_[d][s]) {
                    const uint64_t r = g.index(T_);
                    const bool local = local_share > g.uniform();
                    const uint64_t j = local ? Kg_ + g.index(Kl_) : g.index(Kg_);
                    offsets_[t] = r;
                    columns_[t++] = j;
                    update<+1>(d, s, w, r, j);
                }
    }

    void sweep(rng::ChaCha8& g) {
        const uint64_t table = T_ * K_;
        size_t t = 0;
        for (size_t d = 0; d < docs_.size(); ++d)
            for (size_t s = 0; s < docs_[d].size(); ++s)
                for (uint32_t w : docs_[d][s]) {
                    update<-1>(d, s, w, offsets_[t], columns_[t]);
                    factors(d, w);
                    shares(d, s);
                    double z = -0.0;
                    for (uint64_t r = 0; r < T_; ++r) z += row_sums_[r] = fill_row(d, s, r);
                    // The row sums decide what the row-major sum of every weight would: nonnegative
                    // weights sum to more than 0 exactly when one of them is, and to NaN with a NaN.
                    // The walk over the rows then picks the cell the row-major walk picks.
                    const uint64_t cell =
                        z > 0.0 ? rng::draw_by_blocks(g, std::span<const double>(weights_), K_,
                                                      std::span<const double>(row_sums_))
                                : g.index(table);
                    offsets_[t] = cell / K_;
                    columns_[t] = cell % K_;
                    update<+1>(d, s, w, offsets_[t], columns_[t]);
                    ++t;
                }
    }

    // Each token's probability under the current counts (itself included), summed as logarithms.
    double loglik() {
        double total = 0.0;
        for (size_t d = 0; d < docs_.size(); ++d)
            for (size_t s = 0; s < docs_[d].size(); ++s) {
                const double norm = as_real(docs_[d][s].size()) + as_real(T_) * s_.gamma;
                for (uint32_t w : docs_[d][s]) {
                    factors(d, w);
                    double pg = 0.0;
                    for (uint64_t k = 0; k < Kg_; ++k) pg += A_[k];
                    double p = 0.0;
                    for (uint64_t r = 0; r < T_; ++r) {
                        const uint64_t v = window(d, s, r);
                        const double G = window_global_totals_[v], L = window_local_totals_[v];
                        const double glm = G + L + mix_;
                        const uint32_t* wl = window_local_.data() + v * Kl_;
                        double pl = 0.0;
                        for (uint64_t k = 0; k < Kl_; ++k) pl += B_[k] * (wl[k] + s_.alpha_local);
                        pl /= L + k_alpha_local_;
                        const double c = sentence_window_[sentence(d, s) * T_ + r] + s_.gamma;
                        p += ((G + s_.alpha_mix_global) / glm * pg + (L + s_.alpha_mix_local) / glm * pl) * c / norm;
                    }
                    if (p > 0.0) total += std::log(p);
                }
            }
        return total;
    }

    void estimates(MgLdaModel& m) const {
        const size_t D = docs_.size();
        m.global_topic_word = word_rows(global_word_, global_totals_, Kg_, s_.beta_global, v_beta_global_);
        m.local_topic_word = word_rows(local_word_, local_totals_, Kl_, s_.beta_local, v_beta_local_);
        m.topic_word = m.global_topic_word;
        m.topic_word.insert(m.topic_word.end(), m.local_topic_word.begin(), m.local_topic_word.end());
        m.doc_topic.assign(D, std::vector<double>(K_));
        m.global_doc_topic.assign(D, std::vector<double>(Kg_));
        for (size_t d = 0; d < D; ++d) {
            std::vector<double>& row = m.doc_topic[d];
            for (uint64_t k = 0; k < Kg_; ++k) row[k] = doc_global_[d * Kg_ + k];
            const uint64_t windows = docs_[d].size() + T_ - 1;
            for (uint64_t v = 0; v < windows; ++v)
                for (uint64_t k = 0; k < Kl_; ++k) row[Kg_ + k] += window_local_[(win_start_[d] + v) * Kl_ + k];
            double sum = 0.0;
            for (double x : row) sum += x;
            for (double& x : row) x = sum > 0.0 ? x / sum : 1.0 / as_real(K_);
            const uint32_t n = doc_global_totals_[d];
            const double den = n + k_alpha_global_;
            bool has_tokens = false;
            for (const auto& sentence : docs_[d]) has_tokens = has_tokens || !sentence.empty();
            for (uint64_t k = 0; k < Kg_; ++k)
                m.global_doc_topic[d][k] =
                    has_tokens ? (doc_global_[d * Kg_ + k] + s_.alpha_global) / den : 1.0 / as_real(Kg_);
        }
        uint64_t global = 0, local = 0;
        for (uint32_t n : global_totals_) global += n;
        for (uint32_t n : local_totals_) local += n;
        m.global_fraction = global + local == 0 ? 0.0 : as_real(global) / (as_real(global) + as_real(local));
        m.converged = false;
    }

private:
    uint64_t window(size_t d, size_t s, uint64_t r) const { return win_start_[d] + s + r; }
    uint64_t sentence(size_t d, size_t s) const { return sent_start_[d] + s; }

    // Adds (+1) or removes (-1) a token of word w at sentence s of document d, offset r, column j.
    template <int Delta>
    void update(size_t d, size_t s, uint32_t w, uint64_t r, uint64_t j) {
        const uint32_t delta = static_cast<uint32_t>(Delta);  // -1 wraps: unsigned arithmetic subtracts
        const uint64_t v = window(d, s, r);
        sentence_window_[sentence(d, s) * T_ + r] += delta;
        if (j < Kg_) {
            global_word_[size_t{w} * Kg_ + j] += delta;
            global_totals_[j] += delta;
            inv_global_[j] = 1.0 / (global_totals_[j] + v_beta_global_);
            doc_global_[d * Kg_ + j] += delta;
            doc_global_totals_[d] += delta;
            window_global_totals_[v] += delta;
        } else {
            const uint64_t k = j - Kg_;
            local_word_[size_t{w} * Kl_ + k] += delta;
            local_totals_[k] += delta;
            inv_local_[k] = 1.0 / (local_totals_[k] + v_beta_local_);
            window_local_[v * Kl_ + k] += delta;
            window_local_totals_[v] += delta;
        }
    }

    // A[k], the global topic factors of the token's word in its document, and B[k], the local word
    // factors; neither depends on the window. The topic totals' reciprocals change only with the
    // totals, so a factor costs no division. Two lanes at a time, each rounding as the scalar
    // expression does.
    void factors(size_t d, uint32_t w) {
        const uint32_t* __restrict gw = global_word_.data() + size_t{w} * Kg_;
        const uint32_t* __restrict dg = doc_global_.data() + d * Kg_;
        const uint32_t* __restrict lw = local_word_.data() + size_t{w} * Kl_;
        const double* __restrict ig = inv_global_.data();
        const double* __restrict il = inv_local_.data();
        double* __restrict A = A_.data();
        double* __restrict B = B_.data();
        const double bg = s_.beta_global, ag = s_.alpha_global, bl = s_.beta_local;
        const double inv_doc = 1.0 / (doc_global_totals_[d] + k_alpha_global_);
        uint64_t k = 0;
        for (; k + 2 <= Kg_; k += 2)
            store2(A + k, (load2(gw + k) + splat(bg)) * (load2(dg + k) + splat(ag)) * load2(ig + k) * splat(inv_doc));
        for (; k < Kg_; ++k) A[k] = (gw[k] + bg) * (dg[k] + ag) * ig[k] * inv_doc;
        for (k = 0; k + 2 <= Kl_; k += 2) store2(B + k, (load2(lw + k) + splat(bl)) * load2(il + k));
        for (; k < Kl_; ++k) B[k] = (lw[k] + bl) * il[k];
    }

    // Each window's share of the two grains for a token of sentence s: one factor per row and grain,
    // so a cell costs a product and no division. All rows first, so that their divisions overlap.
    void shares(size_t d, size_t s) {
        for (uint64_t r = 0; r < T_; ++r) {
            const uint64_t v = window(d, s, r);
            const double G = window_global_totals_[v], L = window_local_totals_[v];
            const double glm = G + L + mix_;
            const double c = sentence_window_[sentence(d, s) * T_ + r] + s_.gamma;
            global_share_[r] = (G + s_.alpha_mix_global) * c / glm;
            local_share_[r] = (L + s_.alpha_mix_local) * c / (glm * (L + k_alpha_local_));
        }
    }

    // Row r of the weight table; returns the sum of its weights (in any order).
    double fill_row(size_t d, size_t s, uint64_t r) {
        const uint64_t v = window(d, s, r);
        const double global_share = global_share_[r], local_share = local_share_[r];
        const double al = s_.alpha_local;
        const uint32_t* __restrict wl = window_local_.data() + v * Kl_;
        const double* __restrict A = A_.data();
        const double* __restrict B = B_.data();
        double* __restrict row = weights_.data() + r * K_;
        double* __restrict local = row + Kg_;
        v2d acc = {0.0, 0.0};
        double rest = 0.0;
        uint64_t k = 0;
        for (; k + 2 <= Kg_; k += 2) {
            const v2d x = load2(A + k) * splat(global_share);
            store2(row + k, x);
            acc += x;
        }
        for (; k < Kg_; ++k) rest += row[k] = A[k] * global_share;
        for (k = 0; k + 2 <= Kl_; k += 2) {
            const v2d x = (load2(wl + k) + splat(al)) * load2(B + k) * splat(local_share);
            store2(local + k, x);
            acc += x;
        }
        for (; k < Kl_; ++k) rest += local[k] = (wl[k] + al) * B[k] * local_share;
        return simd::lane_sum(acc) + rest;
    }

    Rows word_rows(const std::vector<uint32_t>& counts, const std::vector<uint32_t>& totals, uint64_t K, double beta,
                   double v_beta) const {
        Rows out(K, std::vector<double>(V_));
        for (uint64_t k = 0; k < K; ++k) {
            const double den = totals[k] + v_beta;
            for (uint64_t w = 0; w < V_; ++w) out[k][w] = (counts[w * K + k] + beta) / den;
        }
        return out;
    }

    const Docs& docs_;
    MgLdaSettings s_;
    uint64_t V_, Kg_, Kl_, T_, K_ = 0;
    double v_beta_global_ = 0, v_beta_local_ = 0, k_alpha_global_ = 0, k_alpha_local_ = 0, mix_ = 0;
    std::vector<uint64_t> win_start_, sent_start_;  // per document: its first window and sentence
    std::vector<uint32_t> global_word_, local_word_;  // V x K_gl, V x K_loc
    std::vector<uint32_t> global_totals_, local_totals_;
    std::vector<double> inv_global_, inv_local_;  // 1 / (n_k + V beta) of each grain's topics
    std::vector<uint32_t> doc_global_, doc_global_totals_;  // D x K_gl, D
    std::vector<uint32_t> window_local_;                    // windows x K_loc
    std::vector<uint32_t> window_local_totals_, window_global_totals_;
    std::vector<uint32_t> sentence_window_;  // sentences x T
    std::vector<uint64_t> offsets_, columns_;  // every token's window offset and column, corpus order
    std::vector<double> A_, B_, weights_, row_sums_, global_share_, local_share_;
};

double held_in_loglik(const Sampler& sampler) { return const_cast<Sampler&>(sampler).loglik(); }

std::optional<std::string> settings_problem(const MgLdaSettings& s) {
    if (s.num_global_topics == 0 || s.num_local_topics == 0)
        return "num_global_topics and num_local_topics must both be >= 1";
    if (s.window == 0) return "window (T) must be >= 1";
    const std::pair<const char*, double> priors[] = {
        {"alpha_global", s.alpha_global}, {"alpha_local", s.alpha_local}, {"alpha_mix_global", s.alpha_mix_global},
        {"alpha_mix_local", s.alpha_mix_local}, {"beta_global", s.beta_global}, {"beta_local", s.beta_local},
        {"gamma", s.gamma}};
    for (const auto& [name, value] : priors)
        if (!checks::finite_positive(value)) return fmt::format("{} must be finite and > 0", name);
    return std::nullopt;
}

void check_sizes(const Docs& docs, uint64_t window) {
    uint64_t tokens = 0;
    for (const auto& doc : docs) {
        uint64_t windows = 0;
        if (__builtin_add_overflow(doc.size(), window - 1, &windows))
            throw ValueError(fmt::format("window (T) = {} is too large: a document of {} sentences would have more "
                                         "windows than 64 bits can number",
                                         window, doc.size()));
        for (const auto& sentence : doc) tokens += sentence.size();
    }
    if (tokens > std::numeric_limits<uint32_t>::max())
        throw ValueError(fmt::format(
            "MGLDA counts tokens in 32 bits: the corpus has {} tokens, more than 4294967295", tokens));
}

MgLdaModel fit(const Docs& docs, uint64_t V, const MgLdaSettings& s, uint64_t iters, const ProgressFn& progress,
               rng::ChaCha8& g) {
    MORVEL_ASSERT(!settings_problem(s), "MGLDA fit: settings not checked");
    Sampler sampler(docs, V, s);
    sampler.initialize(g);
    MgLdaModel m;
    const uint64_t every = std::max<uint64_t>(iters / 25, 1);
    for (uint64_t i = 0; i < iters; ++i) {
        sampler.sweep(g);
        if (i % every == 0 || i == iters - 1) m.fit_history.emplace_back(i + 1, held_in_loglik(sampler));
        // A report draws nothing, so a listener cannot change the result.
        const bool go_on = progress.is_set() ? progress.bare(i + 1, iters) : progress.keep_going();
        if (!go_on) break;
    }
    sampler.estimates(m);
    return m;
}

std::vector<std::string> default_topic_names(uint64_t num_global, uint64_t num_local) {
    std::vector<std::string> names;
    for (uint64_t i = 0; i < num_global; ++i) names.push_back(fmt::format("global_{}", i));
    for (uint64_t i = 0; i < num_local; ++i) names.push_back(fmt::format("local_{}", i));
    return names;
}

// ---- the object

void MgLdaState::validate() const {
    if (auto problem = settings_problem(settings)) save::invalid(*problem);
    const uint64_t Kg = settings.num_global_topics, Kl = settings.num_local_topics;
    const uint64_t K = topic_count();
    if (K == 0) save::invalid("num_global_topics + num_local_topics overflows");
    corpus::require_valid(fit.corpus);
    const uint64_t V = fit.vocabulary.size(), D = fit.doc_names.size();
    if (fit.corpus) save::require_len("vocabulary", V, fit.corpus->vocabulary.size());
    auto shape = [](const char* what, const std::optional<Rows>& m, uint64_t rows, uint64_t cols) {
        if (!m) return;
        save::require_len(what, m->size(), rows);
        for (const auto& r : *m) save::require_len(what, r.size(), cols);
    };
    shape("global_topic_word", fit.global_topic_word, Kg, V);
    shape("local_topic_word", fit.local_topic_word, Kl, V);
    shape("topic_word", fit.topic_word, K, V);
    shape("doc_topic", fit.doc_topic, D, K);
    shape("global_doc_topic", fit.global_doc_topic, D, Kg);
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), K);
}

void MgLdaState::loaded() {
    if (fit.fitted) return;
    fit.global_topic_word.reset();
    fit.local_topic_word.reset();
    fit.topic_word.reset();
    fit.doc_topic.reset();
    fit.global_doc_topic.reset();
    fit.global_fraction.reset();
    fit.fit_history.reset();
    fit.converged.reset();
}

uint64_t MgLdaState::topic_count() const {
    uint64_t k = 0;
    if (__builtin_add_overflow(settings.num_global_topics, settings.num_local_topics, &k)) return 0;
    return k;
}

const Rows& MgLdaState::matrix(const std::optional<Rows>& m, const char* what) const {
    return save::loaded_result(m, what);
}

void MgLdaState::store(MgLdaModel model, corpus::Corpus corpus, uint64_t num_docs) {
    MgLdaFit f;
    f.fitted = true;
    f.topic_names = default_topic_names(settings.num_global_topics, settings.num_local_topics);
    f.doc_names.reserve(num_docs);
    for (uint64_t d = 0; d < num_docs; ++d) f.doc_names.push_back(fmt::format("doc_{}", d));
    f.vocabulary = corpus.vocabulary;
    f.corpus = std::move(corpus);
    f.global_topic_word = std::move(model.global_topic_word);
    f.local_topic_word = std::move(model.local_topic_word);
    f.topic_word = std::move(model.topic_word);
    f.doc_topic = std::move(model.doc_topic);
    f.global_doc_topic = std::move(model.global_doc_topic);
    f.global_fraction = model.global_fraction;
    f.fit_history = std::move(model.fit_history);
    f.converged = model.converged;
    fit = std::move(f);
}

}  // namespace morvel::mg_lda
