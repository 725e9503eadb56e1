/*
 * Collects a finished keyword model's outcome into the Python-free KeyAtmFit, and checks and
 * describes the saved KeyAtmState record. store_outcome copies estimates, traces and draws out of
 * the model and puts document rows back in the caller's order. It replaces covariate or dynamic
 * results only when the model holds them, so an earlier variant's results stay. validate checks a
 * loaded record's shapes, loaded restores what the record leaves out, and settings_record_problem
 * and save_note report mismatches and losses as text instead of failing.
 */
#include "models/keyatm/keyatm.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/draws.h"
#include "base/error.h"
#include "base/save.h"

namespace morvel::keyatm {

void KeyAtmFit::derive_history() {
    // Cleared first so a repeated call rebuilds the list rather than appending to it; each entry's
    // third field is dropped.
    fit_history.clear();
    fit_history.reserve(ll_history.size());
    for (const auto& [it, ll, ppl] : ll_history) fit_history.emplace_back(it, ll);
}

// With two keyword names and K = 4 this gives both names, then topic_2 and topic_3; if there are
// more names than K, only the first K are kept.
std::vector<std::string> topic_names(const std::vector<std::string>& keyword_names, uint64_t K) {
    std::vector<std::string> names(keyword_names.begin(),
                                   keyword_names.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(K, keyword_names.size())));
    for (uint64_t k = names.size(); k < K; ++k) names.push_back(fmt::format("topic_{}", k));
    return names;
}

namespace {

arrays::Arr2 rows_arr2(const Rows& rows, size_t cols) { return arrays::arr2_from_rows(rows, cols); }

}  // namespace

void store_outcome(KeyAtmFit& fit, FitOutcome&& outcome, const std::vector<std::string>& keyword_names,
                   const VariantResults& variant) {
    KeyAtmModel& m = outcome.model;
    const uint64_t K = m.num_topics, V = m.num_types;
    const size_t D = outcome.corpus.num_docs();
    fit.phi = arrays::Arr2{K, V, m.topic_word_all()};
    const Rows theta = m.doc_topic();
    std::optional<std::span<const size_t>> index_map;
    // Row i of the model's theta is caller row order[i]: with order [2, 0, 1], model row 0 lands
    // in row 2. The same order goes to draws_to_flat.
    if (variant.order) {
        MORVEL_ASSERT(variant.order->size() == theta.size() && theta.size() == D, "document order must cover every row");
        Rows placed(D, std::vector<double>(K, 0.0));
        for (size_t i = 0; i < D; ++i) placed[(*variant.order)[i]] = theta[i];
        fit.theta = rows_arr2(placed, K);
        index_map = std::span<const size_t>(*variant.order);
    } else {
        fit.theta = rows_arr2(theta, K);
    }
    // Reset when no draws come back, so an earlier fit's draws never sit beside the new estimates.
    if (auto draws = draws_to_flat(m.theta_draws, m.theta_draws.size(), D, K, index_map))
        fit.theta_draws = arrays::Arr3f32{m.theta_draws.size(), D, K, std::move(*draws)};
    else
        fit.theta_draws.reset();
    fit.keyword_rate = m.keyword_rate();
    // Moved before derive_history, which reads it.
    fit.ll_history = std::move(m.ll_history);
    fit.derive_history();
    fit.alpha_history = std::move(m.alpha_history);
    fit.pi_history = std::move(m.pi_history);
    fit.converged = m.converged;
    fit.estimated_alpha = std::move(m.alpha_vec);
    fit.topic_names = topic_names(keyword_names, K);
    if (m.lambda) {
        // The column count comes from the first coefficient row, 0 when there are no rows.
        const size_t P = m.lambda->empty() ? 0 : (*m.lambda)[0].size();
        fit.feature_effects = rows_arr2(*m.lambda, P);
        if (m.lambda_se)
            fit.feature_effect_se = rows_arr2(*m.lambda_se, P);
        else
            fit.feature_effect_se.reset();
        fit.feature_names = variant.feature_names;
    }
    if (m.dynamic) {
        if (auto prevalence = m.time_prevalence())
            fit.time_prevalence = rows_arr2(*prevalence, K);
        else
            fit.time_prevalence.reset();
        fit.time_state = m.dynamic->segment_state;
        fit.transition = rows_arr2(m.dynamic->transition, m.dynamic->num_states);
        fit.time_labels = variant.time_labels;
    }
    // The corpus moves last, after D was read from it; fitted is set only once all fields are
    // written.
    fit.corpus = std::move(outcome.corpus);
    fit.fitted = true;
}

void KeyAtmState::validate() const {
    using save::invalid;
    const KeyAtmSettings& s = settings;
    for (double v : {s.alpha, s.beta, s.beta_keyword, s.gamma1, s.gamma2})
        if (!checks::finite_positive(v)) invalid("alpha, beta, beta_keyword, gamma1, gamma2 must be > 0");
    if (s.num_topics < 1) invalid("num_topics must be at least 1");
    // The keyword-specific lengths below apply only to a fitted record.
    fit.validate(s.num_topics);
    if (!fit.fitted) return;
    const uint64_t K = s.num_topics;
    save::require_len("topic_names", fit.topic_names.size(), K);
    save::require_len("keyword_rate", fit.keyword_rate.size(), K);
    if (fit.estimated_alpha) save::require_len("estimated alpha", fit.estimated_alpha->size(), K);
}

void KeyAtmState::loaded() {
    // A record holding 0 threads loads with 1.
    settings.num_threads = std::max<uint64_t>(1, settings.num_threads);
    // fit_history is not among the saved fields, so it is rebuilt from ll_history.
    fit.derive_history();
}

std::optional<std::string> KeyAtmState::settings_record_problem() const {
    if (!fit.fitted || settings.keyword_names.empty()) return std::nullopt;
    // Keyword topics are counted as those with a nonzero rate: three names against rates [0.4,
    // 0.2, 0, 0] gives 2, and a message naming 3 and 2.
    const auto rated = static_cast<size_t>(
        std::count_if(fit.keyword_rate.begin(), fit.keyword_rate.end(), [](double r) { return r != 0.0; }));
    if (rated == settings.keyword_names.size()) return std::nullopt;
    return fmt::format("the saved keywords name {} keyword topics but the model was fit with {}",
                       settings.keyword_names.size(), rated);
}

std::vector<double> KeyAtmState::transform_prior() const {
    if (fit.estimated_alpha) return *fit.estimated_alpha;
    return std::vector<double>(settings.num_topics, settings.alpha);
}

std::optional<std::string> KeyAtmState::save_note() const {
    const bool covariate = fit.feature_effects.has_value();
    // Either dynamic array counts; the message lists exactly the results that fields() does not
    // save.
    const bool dynamic = fit.transition.has_value() || fit.time_prevalence.has_value();
    if (!covariate && !dynamic) return std::nullopt;
    return fmt::format("KeyATM.save: the file does not keep the {} results ({}); they are lost on load",
                       covariate && dynamic ? "covariate and dynamic" : covariate ? "covariate" : "dynamic",
                       covariate && dynamic ? "feature_effects, feature_effect_se, feature_names, time_prevalence, "
                                              "transition_matrix, time_state, time_labels"
                       : covariate          ? "feature_effects, feature_effect_se, feature_names"
                                            : "time_prevalence, transition_matrix, time_state, time_labels");
}

}  // namespace morvel::keyatm
