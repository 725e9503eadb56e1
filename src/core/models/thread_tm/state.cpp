/*
 * Checks the constructor settings, formats the model's text form, runs a fit from a settled
 * FitRecord, moves a finished fit into ThreadTmState and checks a decoded saved record. run_fit
 * builds the blend input only under coupling "blend" and seeds a fresh generator from the
 * settings. store_fit takes the record and the model by value and moves their contents into the
 * state, deriving doc_topic and group_prevalence on the way. validate gates a decoded record, and
 * loaded then fills in default topic names.
 */
#include "models/thread_tm/state.h"

#include <cmath>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/save.h"

namespace morvel::thread_tm {

namespace {

// The only three coupling names validate_settings accepts; any other string, including the empty
// one, fails.
bool is_coupling(const std::string& c) { return c == "parent" || c == "root" || c == "blend"; }

void require_matrix(std::string_view what, const Rows& rows, uint64_t count, uint64_t width) {
    save::require_rows(what, rows, count, width);
}

}  // namespace

// Checks run in a fixed order and the first failure throws, so a record with several faults
// reports only the earliest.
void validate_settings(const ThreadTmSettings& s) {
    if (s.num_topics <= 1) throw ValueError("num_topics must be >= 2");
    if (s.em_iters == 0) throw ValueError("em_iters must be >= 1");
    if (!is_coupling(s.coupling))
        throw ValueError(fmt::format(
            "coupling must be \"parent\" (immediate parent), \"root\" (thread root), or \"blend\" (both); got {}",
            quote(s.coupling)));
    const auto& a = s.pinned_blend_alpha;
    const auto& b = s.pinned_blend_beta;
    // Pinned blend weights are rejected under any coupling other than "blend", even when their
    // values are in range.
    if (s.coupling != "blend" && (a || b))
        throw ValueError("blend_alpha/blend_beta are only valid with coupling=\"blend\"");
    // The negated form also rejects NaN, because every comparison with NaN is false.
    if (a && !(*a >= 0.0 && *a <= 1.0)) throw ValueError("blend_alpha must be in [0, 1]");
    if (b && !(*b >= 0.0 && *b <= 1.0)) throw ValueError("blend_beta must be in [0, 1]");
    // Both weights may each be valid yet fail together; for example 0.6 and 0.5 sum to 1.1 and are
    // rejected.
    if (a && b && *a + *b > 1.0)
        throw ValueError("blend_alpha + blend_beta must be <= 1 (the anchor takes the remaining weight)");
}

namespace {

// NaN and infinities get fixed spellings instead of going through the format string.
std::string three_decimals(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    return fmt::format("{:.3f}", x);
}

}  // namespace

std::string thread_tm_repr(const ThreadTmState& s) {
    const uint64_t k = s.settings.num_topics;
    const std::string coupling = quote(s.settings.coupling);
    if (!s.fitted) return fmt::format("ThreadTM(num_topics={}, coupling={}, unfitted)", k, coupling);
    // The blend form shows each weight with its standard error after a plus-minus sign, and no
    // kappa; the other couplings show kappa instead.
    if (s.settings.coupling == "blend")
        return fmt::format("ThreadTM(num_topics={}, coupling=\"blend\", fitted, alpha={}\u00b1{}, beta={}\u00b1{}, sigma2={})",
                           k, three_decimals(s.blend_alpha), three_decimals(s.blend_alpha_se),
                           three_decimals(s.blend_beta), three_decimals(s.blend_beta_se), three_decimals(s.sigma2));
    return fmt::format("ThreadTM(num_topics={}, coupling={}, fitted, kappa={}, sigma2={})", k, coupling,
                       three_decimals(s.kappa), three_decimals(s.sigma2));
}

ThreadTmModel run_fit(const ThreadTmSettings& settings, const FitRecord& record,
                      const std::optional<ContentSpec>& content, const std::optional<SupervisionSpec>& supervision,
                      const ProgressFn& stop) {
    std::optional<BlendSpec> blend;
    // Blend input exists only under "blend"; it carries the pinned weights, which may be empty,
    // and the thread roots derived from the parents.
    if (settings.coupling == "blend")
        blend = BlendSpec{settings.pinned_blend_alpha, settings.pinned_blend_beta, thread_roots(record.parents)};
    // The generator is rebuilt from the seed on each call, so repeating a fit with the same
    // settings and record replays the same stream.
    rng::ChaCha8 rng = rng::ChaCha8::from_u64(settings.seed);
    return fit_thread_tm(record.corpus.documents, record.parents, record.doc_groups, record.group_labels.size(),
                         settings.num_topics, record.corpus.vocabulary.size(), settings.em_iters, 1e-6, blend, content,
                         supervision, rng, stop);
}

void ThreadTmState::store_fit(FitRecord record, ThreadTmModel model) {
    // Copied rather than moved, because record.corpus is moved away below.
    vocabulary = record.corpus.vocabulary;
    group_labels = std::move(record.group_labels);
    topic_names = std::move(record.topic_names);
    seed_matches = std::move(record.seed_matches);
    content_labels = std::move(record.content_labels);
    depth_bins = std::move(record.depth_bins);
    parents = std::move(record.parents);
    doc_groups = std::move(record.doc_groups);
    corpus = std::move(record.corpus);
    topic_word = std::move(model.topic_word);
    // doc_topic is derived from model.doc_eta before the next line moves doc_eta out; swapping
    // these two lines would derive it from an emptied matrix.
    doc_topic = ThreadTmModel::group_prevalence(model.doc_eta);
    doc_eta = std::move(model.doc_eta);
    doc_topic_var = std::move(model.doc_topic_var);
    doc_topic_var_full = std::move(model.doc_topic_var_full);
    group_prevalence = ThreadTmModel::group_prevalence(model.anchor);
    prevalence_se = std::move(model.prevalence_se);
    sigma_root = std::move(model.sigma_root);
    sigma_edge = std::move(model.sigma_edge);
    bound_history = std::move(model.bound_history);
    topic_word_by_group = model.topic_word_by_group ? std::move(*model.topic_word_by_group) : std::vector<Rows>{};
    if (model.content_kappa) {
        m = std::move(model.content_kappa->m);
        kappa_topic = std::move(model.content_kappa->kappa_topic);
        kappa_cov = std::move(model.content_kappa->kappa_cov);
        kappa_interaction = std::move(model.content_kappa->kappa_interaction);
    } else {
        m.clear();
        kappa_topic.clear();
        kappa_cov.clear();
        kappa_interaction.clear();
    }
    kappa = model.kappa;
    kappa_interval = {model.kappa_interval[0], model.kappa_interval[1]};
    blend_alpha = model.blend_alpha;
    blend_beta = model.blend_beta;
    blend_alpha_se = model.blend_alpha_se;
    blend_beta_se = model.blend_beta_se;
    blend_anchor_se = model.blend_anchor_se;
    sigma2 = model.sigma2;
    p0 = model.p0;
    num_content_levels = model.num_content_levels;
    converged = model.converged;
    fitted = true;
}

void ThreadTmState::validate() const {
    // A settings failure is turned into the save module's invalid-file report instead of escaping
    // as a ValueError.
    try {
        validate_settings(settings);
    } catch (const ValueError& e) {
        save::invalid(e.what());
    }
    const uint64_t k = settings.num_topics, l = k - 1;
    const uint64_t v = vocabulary.size(), g = group_labels.size(), d = parents.size();
    const uint64_t gc = num_content_levels;
    if (gc == 0) save::invalid("num_content_levels is 0");
    // An unfitted record must hold no fitted data at all; any non-empty fitted field fails it.
    if (!fitted) {
        // A record save never writes; accepted only when it carries no fitted contents.
        const bool empty = vocabulary.empty() && topic_word.empty() && doc_topic.empty() && doc_eta.empty() &&
                           parents.empty() && doc_groups.empty() && group_prevalence.empty() && !corpus &&
                           bound_history.empty() && topic_word_by_group.empty() && m.empty();
        if (!empty) save::invalid("an unfitted record holds fitted contents");
        return;
    }
    if (!seed_matches.empty()) save::require_len("seed_matches", seed_matches.size(), k);
    require_matrix("topic_word", topic_word, k, v);
    require_matrix("doc_topic", doc_topic, d, k);
    require_matrix("doc_eta", doc_eta, d, l);
    require_matrix("doc_topic_var", doc_topic_var, d, l);
    save::require_len("doc_topic_var_full", doc_topic_var_full.size(), d);
    // Each document's full covariance is either absent or a flattened (K-1) by (K-1) block; for K
    // = 4 that is 0 or 9 values.
    for (size_t i = 0; i < doc_topic_var_full.size(); ++i)
        if (!doc_topic_var_full[i].empty() && doc_topic_var_full[i].size() != l * l)
            save::invalid(fmt::format("doc_topic_var_full row {} has {} values, expected 0 or {}", i,
                                      doc_topic_var_full[i].size(), l * l));
    require_matrix("group_prevalence", group_prevalence, g, k);
    require_matrix("prevalence_se", prevalence_se, g, l);
    // The two covariances are optional, but when present each must hold (K-1)^2 values.
    for (const auto& [what, cov] : {std::pair{"sigma_root", &sigma_root}, std::pair{"sigma_edge", &sigma_edge}})
        if (!cov->empty()) save::require_len(what, cov->size(), l * l);
    // Content: all or nothing, sized by the levels.
    const bool content = !m.empty() || !topic_word_by_group.empty() || !kappa_topic.empty() || !kappa_cov.empty() ||
                         !kappa_interaction.empty();
    if (content) {
        save::require_len("topic_word_by_group", topic_word_by_group.size(), gc);
        for (const Rows& level : topic_word_by_group) require_matrix("topic_word_by_group", level, k, v);
        save::require_len("m", m.size(), v);
        require_matrix("kappa_topic", kappa_topic, k, v);
        require_matrix("kappa_cov", kappa_cov, gc, v);
        // One row per topic and level pair; for K = 3 and two levels that is 6 rows of V values.
        require_matrix("kappa_interaction", kappa_interaction, k * gc, v);
    } else if (gc != 1) {
        save::invalid(fmt::format("num_content_levels is {} but the record holds no content deviations", gc));
    }
    if (!content_labels.empty()) save::require_len("content_labels", content_labels.size(), gc);
    if (!depth_bins.empty()) {
        save::require_len("depth_bins", depth_bins.size(), gc);
        // For example {0, 2, 5} passes, while {0, 2, 2} and {1, 3} fail.
        for (size_t i = 0; i < depth_bins.size(); ++i)
            if (i == 0 ? depth_bins[0] != 0 : depth_bins[i] <= depth_bins[i - 1])
                save::invalid("depth_bins must start at 0 and ascend strictly");
    }
    // The parents must form a forest as forest_error judges it; any message it returns becomes the
    // fault.
    if (auto e = forest_error(parents, false)) save::invalid(*e);
    save::require_len("doc_groups", doc_groups.size(), d);
    save::require_ids_below("doc_groups", doc_groups, g);
    save::require_present("corpus", corpus);
    corpus::require_valid(corpus);
    // The stored corpus must agree with the state on both the document count and the vocabulary
    // size.
    save::require_len("corpus documents", corpus->documents.size(), d);
    if (corpus->vocabulary.size() != v)
        save::invalid(fmt::format("the corpus has {} words but the vocabulary {}", corpus->vocabulary.size(), v));
}

// Only fitted records are touched, and only when no names were stored; one name is made per
// topic-word row.
void ThreadTmState::loaded() {
    if (fitted && topic_names.empty()) topic_names = checks::default_topic_names(topic_word.size());
}

}  // namespace morvel::thread_tm
