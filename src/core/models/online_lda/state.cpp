/*
 * Checks a loaded OnlineLDA save record and converts between that record and the live object.
 * validate runs the shared class checks first, then checks lengths, shapes and positivity of the
 * model fields only when a model is being restored. to_record copies the fitted model field by
 * field into optionals. from_record moves them back and fills any absent field from the settings
 * or a fixed default. from_record dereferences alpha and lambda without checking, so it relies on
 * validate having passed.
 */
#include "models/online_lda/state.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"

namespace morvel::online_lda {

namespace {

// Priors and variational parameters enter the digamma and log-gamma; every one must be > 0.
void require_positive(std::string_view what, std::span<const double> values, size_t row, bool rows) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] > 0.0) continue;
        // rows picks the message form: row and column for one row of a matrix, a single position
        // for a flat vector.
        if (rows)
            save::invalid(fmt::format("{} holds {} at row {}, column {}, expected values > 0", what,
                                      fmt_real(values[i]), row, i));
        save::invalid(fmt::format("{} holds {} at position {}, expected values > 0", what, fmt_real(values[i]), i));
    }
}

}  // namespace

void OnlineLdaState::validate() const {
    const uint64_t K = settings.num_topics;
    nmf::validate_class_fit(shared, K);
    const auto dims = nmf::restored_dims(shared, lambda.has_value(), vocab_size);
    if (!dims) return;  // nothing of the model is restored
    const uint64_t V = dims->V;
    save::require_present("alpha", alpha);
    save::require_len("alpha", alpha->size(), K);
    require_positive("alpha", *alpha, 0, false);
    // An absent beta falls back to the settings' beta, as from_record does, so the value checked
    // here is the value the model will use.
    const double b = beta.value_or(settings.beta);
    // Written as !(b > 0.0) so that NaN is rejected as well as zero and negatives.
    if (!(b > 0.0)) save::invalid(fmt::format("beta is {}, expected a value > 0", fmt_real(b)));
    save::require_rows("lambda", *lambda, K, V);
    for (size_t k = 0; k < K; ++k) require_positive("lambda", (*lambda)[k], k, true);
    save::require_rows("topic_word", topic_word, K, V);
    // doc_topic's row count sets D. An absent doc_topic gives D = 0, so doc_lengths must then be
    // absent or empty.
    const size_t D = doc_topic ? doc_topic->size() : 0;
    save::require_rows("doc_topic", doc_topic, D, K);
    save::require_len("doc_lengths", doc_lengths ? doc_lengths->size() : 0, D);
}

OnlineLdaState to_record(const OnlineLda& object) {
    const OnlineLdaFit& fit = object.fit;
    OnlineLdaState r;
    r.settings = object.settings;
    // Copies only the ClassFit base (flag, names, corpus). The model's fields are taken one by one
    // below.
    r.shared = static_cast<const nmf::ClassFit&>(fit);
    // An unfitted object leaves every model optional empty, so holds_model is false when the
    // record is loaded again.
    if (const auto& m = fit.model) {
        r.vocab_size = m->vocab_size;
        r.alpha = m->alpha;
        r.beta = m->beta;
        r.lambda = m->lambda;
        r.updates = m->updates;
        r.tau = m->tau;
        r.kappa = m->kappa;
        r.batch_size = m->batch_size;
        r.inner_iters = m->inner_iters;
        r.mean_change_tol = m->mean_change_tol;
        r.total_docs = m->total_docs;
        r.topic_word = m->topic_word;
        r.doc_topic = m->doc_topic;
        r.doc_lengths = m->doc_lengths;
        r.fit_history = m->fit_history;
        r.converged = m->converged;
    }
    return r;
}

OnlineLda from_record(OnlineLdaState r) {
    OnlineLda object;
    object.settings = r.settings;
    OnlineLdaFit& fit = object.fit;
    // Read before shared is moved out. fitted comes from this result, not from the record's own
    // flag, so a record flagged fitted but lacking lambda loads as unfitted.
    const bool restored = r.holds_model();
    static_cast<nmf::ClassFit&>(fit) = std::move(r.shared);
    fit.fitted = restored;
    if (!restored) return object;  // unfitted, keeping settings, names and corpus
    const OnlineSettings& s = r.settings;
    OnlineLDAModel& m = fit.model.emplace();
    m.num_topics = s.num_topics;
    // Taken from the corpus vocabulary, not from the record's vocab_size.
    m.vocab_size = fit.corpus->vocabulary.size();
    m.alpha = std::move(*r.alpha);
    m.beta = r.beta.value_or(s.beta);
    m.lambda = std::move(*r.lambda);
    m.updates = r.updates.value_or(0);
    m.tau = r.tau.value_or(s.tau);
    m.kappa = r.kappa.value_or(s.kappa);
    m.batch_size = r.batch_size.value_or(s.batch_size);
    m.inner_iters = r.inner_iters.value_or(s.inner_iters);
    m.mean_change_tol = r.mean_change_tol.value_or(s.mean_change_tol);
    // An absent total_docs defaults to 1.0, not to the settings' total_docs.
    m.total_docs = r.total_docs.value_or(1.0);
    // An absent topic_word is rebuilt by refresh_topic_word, which is why lambda is moved in
    // before this step.
    if (r.topic_word)
        m.topic_word = std::move(*r.topic_word);
    else
        m.refresh_topic_word();
    m.doc_topic = std::move(r.doc_topic).value_or(Rows{});
    m.doc_lengths = std::move(r.doc_lengths).value_or(std::vector<uint64_t>{});
    m.fit_history = std::move(r.fit_history).value_or(std::vector<std::pair<uint64_t, double>>{});
    m.converged = r.converged.value_or(false);
    return object;
}

}  // namespace morvel::online_lda
