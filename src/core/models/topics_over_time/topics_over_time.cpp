/*
 * Validates TopicsOverTime settings, maps document timestamps onto the sampler's open unit
 * interval and back, and moves a finished sampler model into the saved fitted record. On load,
 * validate checks a record's settings and result lengths. loaded then makes the result options
 * present exactly when the record is fitted. check_fitted asserts that presence afterwards. Both
 * time mappings work over halves when max - min overflows to infinity.
 */
#include "models/topics_over_time/topics_over_time.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/save.h"

namespace morvel::topics_over_time {

std::optional<std::string> settings_problem(const TopicsOverTimeSettings& s) {
    if (!checks::finite_positive(s.alpha)) return "alpha must be finite and > 0";
    if (!checks::finite_positive(s.beta)) return "beta must be finite and > 0";
    return std::nullopt;
}

NormalisedTimes normalise_times(std::span<const double> times) {
    NormalisedTimes n;
    // Empty input leaves time_min and time_max at 0, identical false and t empty.
    if (times.empty()) return n;
    const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
    n.time_min = *lo;
    n.time_max = *hi;
    const double range = n.time_max - n.time_min;
    // Written as a negated comparison so that a NaN range also counts as identical and every t
    // becomes 0.5; two equal infinite timestamps give such a range (inf - inf).
    n.identical = !(range > 0.0);
    n.t.resize(times.size());
    // Timestamps further apart than the largest double: the same ratio taken over halves, which
    // cannot overflow (the sampler sees only the ratio).
    const bool halved = std::isinf(range);
    // Each half is at most half the largest double, so their difference stays finite; for example,
    // min = -1e308 and max = 1e308 give an infinite range but half_range = 1e308.
    const double half_min = n.time_min / 2.0, half_range = n.time_max / 2.0 - half_min;
    for (size_t d = 0; d < times.size(); ++d) {
        const double x = halved ? (times[d] / 2.0 - half_min) / half_range : (times[d] - n.time_min) / range;
        // For example, the earliest timestamp maps to 0 and is raised to 1e-6, and the latest maps
        // to 1 and is lowered to 0.999999.
        n.t[d] = n.identical ? 0.5 : std::min(0.999999, std::max(1e-6, x));
    }
    return n;
}

double to_time_units(double x, double time_min, double time_max) {
    if (std::isnan(x)) return x;
    const double range = time_max - time_min;
    if (!std::isinf(range)) return time_min + range * x;
    // A range beyond the largest double: half of it added twice, each partial sum within [min, max].
    const double half = (time_max / 2.0 - time_min / 2.0) * x;
    // Trace with min = -1e308, max = 1e308, x = 1: half = 1e308, and (-1e308 + 1e308) + 1e308 =
    // 1e308, with no intermediate overflow.
    return (time_min + half) + half;
}

// The model's result fields are moved out, so after this only num_topics and converged are read
// from m.
TopicsOverTimeFit fitted_result(TopicsOverTimeModel&& m, corpus::Corpus corpus, double time_min, double time_max) {
    TopicsOverTimeFit f;
    f.fitted = true;
    f.topic_names = checks::default_topic_names(m.num_topics);
    f.time_min = time_min;
    f.time_max = time_max;
    f.corpus = std::move(corpus);
    f.alpha_vector = std::move(m.alpha_vector);
    f.topic_word = std::move(m.topic_word);
    f.doc_topic = std::move(m.doc_topic);
    f.topic_time = std::move(m.topic_time);
    f.time_peak_norm = std::move(m.time_peak_norm);
    f.time_mean_norm = std::move(m.time_mean_norm);
    f.fit_history = std::move(m.fit_history);
    f.converged = m.converged;
    return f;
}

namespace {

// A result sequence of a fitted record: empty (absent in the file) or `want` long.
template <class T>
void require_len_or_empty(const char* what, const std::optional<std::vector<T>>& v, uint64_t want) {
    // An absent or empty sequence passes; only a non-empty one must have the wanted length.
    if (v && !v->empty()) save::require_len(what, v->size(), want);
}

// Rows of equal length `cols`.
void require_row_lengths(const char* what, const Rows& rows, uint64_t cols) {
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].size() != cols)
            save::invalid(fmt::format("{} row {} has {} entries, expected {}", what, i, rows[i].size(), cols));
}

}  // namespace

void TopicsOverTimeState::validate() const {
    const uint64_t K = settings.num_topics;
    if (K < 1) save::invalid("num_topics must be >= 1, got 0");
    if (!checks::finite_positive(settings.alpha))
        save::invalid(fmt::format("alpha must be finite and > 0, got {}", fmt_real(settings.alpha)));
    if (!checks::finite_positive(settings.beta))
        save::invalid(fmt::format("beta must be finite and > 0, got {}", fmt_real(settings.beta)));
    corpus::require_valid(fit.corpus);
    if (!fit.fitted) return;  // the results of an unfitted record are dropped unread
    require_len_or_empty("alpha_vector", fit.alpha_vector, K);
    require_len_or_empty("topic_word", fit.topic_word, K);
    // Without a corpus, the expected count is doc_topic's own length, so the check binds only when
    // a corpus is present.
    require_len_or_empty("doc_topic", fit.doc_topic, fit.corpus ? fit.corpus->documents.size() : fit.doc_topic ? fit.doc_topic->size() : 0);
    require_len_or_empty("topic_time", fit.topic_time, K);
    require_len_or_empty("time_peak_norm", fit.time_peak_norm, K);
    require_len_or_empty("time_mean_norm", fit.time_mean_norm, K);
    if (fit.topic_word && !fit.topic_word->empty()) {
        const Rows& phi = *fit.topic_word;
        // Without a corpus, the first row's length sets the width, so the rows need only agree
        // with each other.
        require_row_lengths("topic_word", phi, fit.corpus ? fit.corpus->vocabulary.size() : phi[0].size());
    }
    if (fit.doc_topic) require_row_lengths("doc_topic", *fit.doc_topic, K);
}

void TopicsOverTimeState::loaded() {
    TopicsOverTimeFit& f = fit;
    if (!f.fitted) {
        // Dropping every result here is what lets validate skip checking an unfitted record's
        // results.
        f.alpha_vector.reset();
        f.topic_word.reset();
        f.doc_topic.reset();
        f.topic_time.reset();
        f.time_peak_norm.reset();
        f.time_mean_norm.reset();
        f.fit_history.reset();
        f.converged.reset();
        return;
    }
    // An absent field becomes empty, and a missing converged flag reads as false, so check_fitted
    // passes for any fitted record after load.
    if (!f.alpha_vector) f.alpha_vector.emplace();
    if (!f.topic_word) f.topic_word.emplace();
    if (!f.doc_topic) f.doc_topic.emplace();
    if (!f.topic_time) f.topic_time.emplace();
    if (!f.time_peak_norm) f.time_peak_norm.emplace();
    if (!f.time_mean_norm) f.time_mean_norm.emplace();
    if (!f.fit_history) f.fit_history.emplace();
    if (!f.converged) f.converged = false;
}

void TopicsOverTimeState::check_fitted() const {
    const TopicsOverTimeFit& f = fit;
    // Checks presence only; lengths are checked by validate at load time.
    MORVEL_ASSERT(f.alpha_vector && f.topic_word && f.doc_topic && f.topic_time && f.time_peak_norm &&
                      f.time_mean_norm && f.fit_history && f.converged,
                  "fitted TopicsOverTime without its results");
}

}  // namespace morvel::topics_over_time
