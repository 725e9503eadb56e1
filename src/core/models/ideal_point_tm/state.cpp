/*
 * Shared accessors and save-record conversion for ideal-point topic models whose inner model is
 * either the count-based LDA model or the word-logit model. The accessors read shared fields
 * through em or dispatch on the held alternative. to_record picks the record type from that
 * alternative, and each from_record overload rebuilds it. The validate functions compare every
 * stored count with decoded lengths before fill_model moves the vectors, which dereferences alpha
 * without a check.
 */
#include "models/ideal_point_tm/state.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/save.h"
#include "models/ideal_point/common.h"
#include "models/ideal_point/idealpoint.h"
#include "models/ideal_point/idealpoint_lda.h"

namespace morvel::ideal_point_tm {

const ideal_point::EmModel& em(const IpInner& m) {
    // Every alternative binds to a const EmModel&, so shared fields are read without naming the
    // alternative.
    return std::visit([](const auto& model) -> const ideal_point::EmModel& { return model; }, m);
}

Rows doc_topics(const IpInner& m) {
    const ideal_point::EmModel& e = em(m);
    const size_t K = e.num_topics;
    // Row d has K entries while eta rows have K - 1, so the copy leaves the last topic at the
    // logit 0 set here.
    Rows out(e.eta.size(), std::vector<double>(K, 0.0));
    for (size_t d = 0; d < e.eta.size(); ++d) {
        std::vector<double>& row = out[d];
        std::copy(e.eta[d].begin(), e.eta[d].end(), row.begin());  // the last topic keeps its 0
        // Subtracting the largest logit keeps exp from overflowing. Example with K = 2 and eta (ln
        // 2): the row (ln 2, 0) becomes (1, 0.5) and then (2/3, 1/3).
        const double top = ideal_point::max_ignoring_nan(row);
        double sum = 0.0;
        for (double& v : row) sum += v = std::exp(v - top);
        for (double& v : row) v /= sum;
    }
    return out;
}

std::vector<double> position_topic_beta(const IpInner& m, size_t k, std::span<const double> x) {
    // `.at` throws std::out_of_range for a topic index past the model's topics.
    if (const auto* c = std::get_if<idealpoint_lda::IdealPointLdaModel>(&m))
        return idealpoint_lda::topic_beta(c->alpha.at(k), c->loadings.at(k), x);
    const auto& w = std::get<idealpoint::IdealPointModel>(m);
    return idealpoint::topic_beta(w.word_logits.at(k), w.word_slopes.at(k), x);
}

Rows position_se(const IpInner& m, const corpus::Corpus& corpus, double x_prior_variance) {
    // Each document's length in tokens, as the standard-error routines take it.
    std::vector<uint64_t> tokens(corpus.documents.size());
    for (size_t d = 0; d < tokens.size(); ++d) tokens[d] = corpus.documents[d].size();
    if (const auto* c = std::get_if<idealpoint_lda::IdealPointLdaModel>(&m))
        return idealpoint_lda::position_ses(*c, tokens, x_prior_variance);
    return idealpoint::position_ses(std::get<idealpoint::IdealPointModel>(m), tokens, x_prior_variance);
}

// ---- load checks

namespace {

template <class T>
const T& or_empty(const std::optional<T>& v) {
    // A static empty value stands in for an absent field, so the length checks report it as empty
    // instead of dereferencing nothing.
    static const T empty{};
    return v ? *v : empty;
}

void require_blocks(std::string_view what, const Blocks& blocks, uint64_t count, uint64_t rows, uint64_t width) {
    // Expects `count` blocks, each of `rows` rows by `width` columns.
    save::require_len(what, blocks.size(), count);
    for (size_t k = 0; k < blocks.size(); ++k)
        save::require_rows(fmt::format("{} topic {}", what, k), blocks[k], rows, width);
}

// What both records need of a held model; `width` is the length of the topic vectors (V for
// counts, the embedding width for word2vec). A stored count is compared with a decoded sequence
// before anything is sized or multiplied from it.
void validate_model(const RecordFields& r, uint64_t width) {
    const uint64_t K = r.num_topics, D = r.num_dims;
    // K - 1 and the per-topic loops of every getter need these.
    if (K < 2) save::invalid(fmt::format("num_topics is {}, expected at least 2", K));
    if (D < 1) save::invalid("num_dims is 0, expected at least 1");
    if (!r.corpus) save::invalid("corpus is missing");
    const corpus::Corpus& c = *r.corpus;
    // Absent counts read as 0, so any non-empty list checked against them fails.
    const uint64_t V = r.vocab_size.value_or(0), A = r.num_authors.value_or(0), N = c.documents.size();
    save::require_len("vocabulary", r.vocabulary.size(), V);
    save::require_len("corpus vocabulary", c.vocabulary.size(), V);
    save::require_len("author_names", r.author_names.size(), A);
    save::require_rows("alpha", or_empty(r.alpha), K, width);
    require_blocks("loadings", or_empty(r.loadings), K, D, width);
    save::require_rows("positions", or_empty(r.positions), A, D);
    save::require_rows("topic_word", or_empty(r.topic_word), K, V);
    const std::vector<double>& mu = or_empty(r.mu);
    // Only K - 1 topics carry logits, which is why eta rows have K - 1 entries and sigma is (K -
    // 1) squared.
    save::require_len("mu", mu.size(), K - 1);
    save::require_len("sigma", or_empty(r.sigma).size(), (K - 1) * (K - 1));  // K - 1 is mu's decoded length
    save::require_rows("eta", or_empty(r.eta), N, K - 1);
    const std::vector<uint64_t>& authors = or_empty(r.author_of_doc);
    save::require_len("author_of_doc", authors.size(), N);
    save::require_ids_below("author_of_doc", authors, A);
}

}  // namespace

void IdealPointLdaState::validate() const {
    corpus::require_valid(corpus);
    if (holds_model()) validate_model(*this, vocab_size.value_or(0));
}

void IdealPointState::validate() const {
    corpus::require_valid(corpus);
    if (!holds_model()) return;
    // Takes the width from alpha's first row; later rows are then checked against it by
    // validate_model.
    const uint64_t E = alpha->empty() ? 0 : alpha->front().size();
    validate_model(*this, E);
    const uint64_t K = num_topics, V = vocab_size.value_or(0);
    // Checks the word logits and slopes that only this record stores.
    save::require_rows("base_logits", or_empty(base_logits), K, V);
    require_blocks("slope_logits", or_empty(slope_logits), K, num_dims, V);
}

// ---- records

namespace {

void fill_common(RecordFields& r, const IdealPointTm& object) {
    const IdealPointSettings& s = object.settings;
    const IdealPointFit& fit = object.fit;
    // Settings come from the object even when there is no model; the model fields below stay
    // absent when the fit has none.
    r.num_topics = s.num_topics;
    r.num_dims = s.num_dims;
    r.convergence_tol = s.convergence_tol;
    r.sigma_shrink = s.sigma_shrink;
    r.prior_variance = s.prior_variance;
    r.w_prior_variance = s.w_prior_variance;
    r.x_prior_variance = s.x_prior_variance;
    r.max_inner = s.max_inner;
    r.seed = s.seed;
    r.fitted = fit.fitted;
    r.topic_names = fit.topic_names;
    r.author_names = fit.author_names;
    r.vocabulary = fit.vocabulary;
    r.corpus = fit.corpus;
    if (!fit.model) return;
    const ideal_point::EmModel& m = em(*fit.model);
    r.vocab_size = m.vocab_size;
    r.num_authors = m.num_authors;
    r.alpha = m.alpha;
    r.loadings = m.loadings;
    r.positions = m.positions;
    r.author_of_doc = m.doc_author;
    r.topic_word = m.topic_word;
    r.mu = m.mu;
    r.sigma = m.sigma;
    r.eta = m.eta;
    r.bound = m.bound;
    r.fit_history = m.history;
    r.converged = m.converged;
    r.iters_run = m.iters_run;
}

// min_count is passed in because only the LDA record stores it.
IdealPointTm object_of(RecordFields& r, uint64_t min_count) {
    IdealPointTm object;
    object.settings = IdealPointSettings{r.num_topics,       r.num_dims,         r.convergence_tol,
                                         r.sigma_shrink,     r.prior_variance,   r.w_prior_variance,
                                         r.x_prior_variance, r.max_inner,        min_count,
                                         r.seed};
    IdealPointFit& fit = object.fit;
    fit.fitted = r.fitted;
    fit.topic_names = std::move(r.topic_names);
    fit.author_names = std::move(r.author_names);
    fit.vocabulary = std::move(r.vocabulary);
    fit.corpus = std::move(r.corpus);
    return object;
}

// The shared model fields of a record that holds one.
void fill_model(ideal_point::EmModel& m, RecordFields& r) {
    m.num_topics = r.num_topics;
    m.num_dims = r.num_dims;
    m.vocab_size = r.vocab_size.value_or(0);
    m.num_authors = r.num_authors.value_or(0);
    // alpha is dereferenced directly, while the other fields fall back to empty values. A missing
    // bound becomes NaN, and a missing converged flag becomes false.
    m.alpha = std::move(*r.alpha);
    m.loadings = std::move(r.loadings).value_or(Blocks{});
    m.positions = std::move(r.positions).value_or(Rows{});
    m.doc_author = std::move(r.author_of_doc).value_or(std::vector<uint64_t>{});
    m.topic_word = std::move(r.topic_word).value_or(Rows{});
    m.mu = std::move(r.mu).value_or(std::vector<double>{});
    m.sigma = std::move(r.sigma).value_or(std::vector<double>{});
    m.eta = std::move(r.eta).value_or(Rows{});
    m.bound = r.bound.value_or(std::numeric_limits<double>::quiet_NaN());
    m.history = std::move(r.fit_history).value_or(std::vector<double>{});
    m.converged = r.converged.value_or(false);
    m.iters_run = r.iters_run.value_or(0);
}

}  // namespace

std::variant<IdealPointLdaState, IdealPointState> to_record(const IdealPointTm& object) {
    const auto& model = object.fit.model;
    // Only a counts-based model gives an LDA record, so an object without a model always saves as
    // an IdealPointState.
    if (model && is_counts(*model)) {
        IdealPointLdaState r;
        fill_common(r, object);
        r.min_count = object.settings.min_count;
        return r;
    }
    IdealPointState r;
    fill_common(r, object);
    if (model) {
        // Reaching here with a model means it holds the word-logit alternative, so std::get does
        // not throw.
        const auto& w = std::get<idealpoint::IdealPointModel>(*model);
        r.base_logits = w.word_logits;
        r.slope_logits = w.word_slopes;
    }
    return r;
}

IdealPointTm from_record(IdealPointLdaState r) {
    const bool model = r.holds_model();
    IdealPointTm object = object_of(r, r.min_count);
    if (model) {
        idealpoint_lda::IdealPointLdaModel m;
        fill_model(m, r);
        object.fit.model = std::move(m);
    }
    return object;
}

IdealPointTm from_record(IdealPointState r) {
    const bool model = r.holds_model();
    IdealPointTm object = object_of(r, 1);  // the record keeps no min_count
    if (model) {
        idealpoint::IdealPointModel m;
        fill_model(m, r);
        // The word logits and slopes go into the model after the shared fields; when absent they
        // become empty.
        m.word_logits = std::move(r.base_logits).value_or(Rows{});
        m.word_slopes = std::move(r.slope_logits).value_or(Blocks{});
        object.fit.model = std::move(m);
    }
    return object;
}

}  // namespace morvel::ideal_point_tm
