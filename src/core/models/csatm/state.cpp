/*
 * Checks CSATM settings, moves a finished fit and its corpus into the saved state, and keeps that
 * state consistent. Validation compares the stored tables with the settings and the stored corpus.
 * After loading, the fitted tables are dropped when no model is carried.
 */
#include "models/csatm/state.h"

#include <cmath>
#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"

namespace morvel::csatm {

// Returns a message for the first problem found, or nothing when the settings are usable. The
// checks run in a fixed order, so the message names the earliest bad field.
std::optional<std::string> settings_problem(const CsatmSettings& s) {
    using checks::finite_positive;
    if (!finite_positive(s.alpha)) return "alpha must be finite and > 0";
    if (!finite_positive(s.beta)) return "beta must be finite and > 0";
    if (!finite_positive(s.lambda)) return "lambda_ must be finite and > 0";
    const std::string& seq = s.weight_seq;
    if (seq != "arithmetic" && seq != "geometric" && seq != "harmonic")
        return "weight_seq must be 'arithmetic', 'geometric', or 'harmonic'";
    // All three weight parameters must be finite, even ones the chosen sequence never reads,
    // before any sequence-specific range is checked.
    for (const auto& [name, v] : {std::pair{"weight_c", s.weight_c}, {"weight_d", s.weight_d}, {"weight_g", s.weight_g}})
        if (!std::isfinite(v)) return fmt::format("{} must be finite", name);
    // The ensure_ helpers throw ValueError; the catch turns that into the returned message instead
    // of letting it escape.
    try {
        checks::ensure_finite_pos("weight_c", s.weight_c);
        if (seq == "arithmetic") {
            checks::ensure_finite_nonneg("weight_d", s.weight_d);
        } else if (seq == "harmonic") {
            checks::ensure_finite_nonneg("weight_d", s.weight_d);
            checks::ensure_finite_nonneg("weight_g", s.weight_g);
        } else if (!(s.weight_d > 0.0 && s.weight_d <= 1.0)) {
            return "geometric weight_d (ratio) must be in (0, 1] (a non-increasing sequence)";
        }
    } catch (const ValueError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// Both arguments are taken by value and their fields moved in; `fitted` and `flag` are both set.
void CsatmState::store(CSATMModel m, corpus::Corpus c) {
    fit.topic_word = std::move(m.topic_word);
    fit.doc_topic = std::move(m.doc_topic);
    fit.doc_topic_raw = std::move(m.doc_topic_raw);
    fit.popularity = std::move(m.popularity);
    fit.doc_lengths = std::move(m.doc_lengths);
    fit.corpus = std::move(c);
    fit.fitted = true;
    fit.flag = true;
}

void CsatmState::validate() const {
    if (settings.num_topics < 1) save::invalid("num_topics must be >= 1");
    corpus::require_valid(fit.corpus);
    // Without a model only the settings and corpus are checked. Otherwise each table must be
    // present and sized K x V, D x K or D from the stored corpus.
    if (!carries_model()) return;
    save::require_present("corpus", fit.corpus);
    const uint64_t K = settings.num_topics, V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size();
    save::require_rows("topic_word", fit.topic_word, K, V);
    save::require_present("doc_topic", fit.doc_topic);
    save::require_rows("doc_topic", fit.doc_topic, D, K);
    save::require_present("doc_topic_raw", fit.doc_topic_raw);
    save::require_rows("doc_topic_raw", fit.doc_topic_raw, D, K);
    save::require_present("popularity", fit.popularity);
    save::require_len("popularity", fit.popularity->size(), D);
    save::require_present("doc_lengths", fit.doc_lengths);
    save::require_len("doc_lengths", fit.doc_lengths->size(), D);
}

void CsatmState::loaded() {
    fit.fitted = carries_model();
    if (fit.fitted) return;
    fit.topic_word.reset();
    fit.doc_topic.reset();
    fit.doc_topic_raw.reset();
    fit.popularity.reset();
    fit.doc_lengths.reset();
}

// Asserts that every fitted optional is present before any fitted table is read.
void CsatmState::check_fitted() const {
    MORVEL_ASSERT(fit.corpus && fit.topic_word && fit.doc_topic && fit.doc_topic_raw && fit.popularity &&
                      fit.doc_lengths,
                  "fitted CSATM without its fitted state");
}

}  // namespace morvel::csatm
