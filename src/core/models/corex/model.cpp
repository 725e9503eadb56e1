/*
 * Validates a saved CorEx record and builds the fitted state from the solver's output.
 * `from_model` moves every part of a finished `CorExModel` into a `CorExFit`. `validate` checks
 * the anchor settings, runs the shared class checks and, for a fitted record only, requires every
 * model field with shapes tied to m and to the corpus's V and D. `anchor_entries` turns the
 * resolved anchor ids into the solver's one-entry-per-topic list.
 */
#include "models/corex/model.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/save.h"

namespace morvel::cor_ex {

// `finish` runs first, before the model's fields are moved in; `m` is left moved-from and must not
// be read again.
CorExFit CorExFit::from_model(CorExModel&& m, corpus::Corpus corpus) {
    CorExFit f;
    f.finish(m.num_topics, std::move(corpus));
    f.vocab_size = m.vocab_size;
    f.num_anchored = m.num_anchored;
    f.topic_word = std::move(m.topic_word);
    f.doc_topic = std::move(m.doc_topic);
    f.mis = std::move(m.mis);
    f.alpha = std::move(m.alpha);
    f.labels = std::move(m.labels);
    f.clusters = std::move(m.clusters);
    f.signs = std::move(m.signs);
    f.topic_tc = std::move(m.topic_tc);
    f.total_correlation = m.total_correlation;
    f.tc_history = std::move(m.tc_history);
    f.converged = m.converged;
    f.iters_run = m.iters_run;
    f.log_p_y = std::move(m.log_p_y);
    f.theta = std::move(m.theta);
    f.log_p_x0 = std::move(m.log_p_x0);
    f.log_odds_x0 = std::move(m.log_odds_x0);
    return f;
}

namespace {

// Every value of every row lies in [lo, hi].
template <class E>
void require_values_within(std::string_view what, const std::vector<std::vector<E>>& rows, int lo, int hi) {
    // The value is cast to int for the message, so an int8_t or uint8_t cell prints as a number;
    // the first bad cell found in row-major order is the one reported.
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c)
            if (rows[r][c] < lo || rows[r][c] > hi)
                save::invalid(fmt::format("{} holds {} at row {}, column {}, expected {} to {}", what,
                                          static_cast<int>(rows[r][c]), r, c, lo, hi));
}

}  // namespace

// The anchor checks run before the class checks, so a record with mismatched anchors fails on them
// first.
void CorExState::validate() const {
    const uint64_t m = settings.num_topics;
    save::require_len("anchor word groups", settings.anchor_groups.size(), settings.anchor_names.size());
    if (settings.anchor_names.size() > m)
        save::invalid(fmt::format("{} anchor groups for {} topics", settings.anchor_names.size(), m));
    nmf::validate_class_fit(fit, m);
    if (!fit.fitted) return;
    // V and D come from the stored corpus, checked against `vocab_size` by the shared helper, and
    // every shape below is measured against them.
    const auto dims = nmf::restored_dims(fit, true, fit.vocab_size);
    const uint64_t V = dims->V, D = dims->D;
    // A fitted record carries its whole model: transform needs every part of it.
    save::require_present("vocab_size", fit.vocab_size);
    save::require_present("num_anchored", fit.num_anchored);
    save::require_present("topic_word", fit.topic_word);
    save::require_present("doc_topic", fit.doc_topic);
    save::require_present("mis", fit.mis);
    save::require_present("alpha", fit.alpha);
    save::require_present("labels", fit.labels);
    save::require_present("clusters", fit.clusters);
    save::require_present("signs", fit.signs);
    save::require_present("topic_tc", fit.topic_tc);
    save::require_present("total_correlation", fit.total_correlation);
    save::require_present("tc_history", fit.tc_history);
    save::require_present("converged", fit.converged);
    save::require_present("iters_run", fit.iters_run);
    save::require_present("log_p_y", fit.log_p_y);
    save::require_present("theta", fit.theta);
    save::require_present("log_p_x0", fit.log_p_x0);
    save::require_present("log_odds_x0", fit.log_odds_x0);
    // More anchored topics than topics cannot come from a fit.
    if (*fit.num_anchored > m) save::invalid(fmt::format("num_anchored is {} for {} topics", *fit.num_anchored, m));
    save::require_rows("topic_word", *fit.topic_word, m, V);
    save::require_rows("doc_topic", *fit.doc_topic, D, m);
    save::require_rows("mis", *fit.mis, m, V);
    save::require_rows("alpha", *fit.alpha, m, V);
    save::require_rows("labels", *fit.labels, D, m);
    require_values_within("labels", *fit.labels, 0, 1);
    save::require_len("clusters", fit.clusters->size(), V);
    save::require_ids_below("clusters", *fit.clusters, m);
    save::require_rows("signs", *fit.signs, m, V);
    require_values_within("signs", *fit.signs, -1, 1);
    save::require_len("topic_tc", fit.topic_tc->size(), m);
    // One history entry is recorded per iteration run, so the lengths must match.
    save::require_len("tc_history", fit.tc_history->size(), *fit.iters_run);
    save::require_len("log_p_y", fit.log_p_y->size(), m);
    // All four theta tables are word-major: V rows of m.
    for (const auto& t : *fit.theta) save::require_rows("theta", t, V, m);
    save::require_len("log_p_x0", fit.log_p_x0->size(), V);
    save::require_len("log_odds_x0", fit.log_odds_x0->size(), V);
}

// A fitted record is kept as loaded.
void CorExState::loaded() {
    if (!fit.fitted) nmf::load_unfitted(fit);
}

std::vector<std::vector<uint64_t>> anchor_entries(const CorExSettings& s, std::vector<std::vector<uint64_t>> resolved) {
    // Pads the list with empty entries, which the solver treats as free topics. For example, 2
    // anchor groups with num_topics 5 give entries 0 and 1 from the groups and entries 2 to 4
    // empty.
    resolved.resize(s.num_topics);
    // Only the named groups are checked; the padded entries are meant to be empty.
    for (size_t g = 0; g < s.anchor_names.size(); ++g)
        if (resolved[g].empty())
            throw ValueError(fmt::format("anchor group {} matched no vocabulary words", quote(s.anchor_names[g])));
    return resolved;
}

}  // namespace morvel::cor_ex
