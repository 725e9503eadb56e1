/*
 * Bridges the GuidedNMF solver's result and the saved record. from_model moves a finished model
 * into the fit. validate checks a loaded record's settings and, when it holds fitted dimensions,
 * every stored table's shape against K, the group count G and the corpus's V and D. loaded then
 * marks the init factors as unsaved and fills absent fitted fields with defaults, so later code
 * can read each optional.
 */
#include "models/guided_nmf/model.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"

namespace morvel::guided_nmf {

// Takes the model by rvalue and moves its tables out, so `m` must not be read afterward. `finish`
// receives the topic count and the corpus.
GuidedNmfFit GuidedNmfFit::from_model(GuidedNMFModel&& m, corpus::Corpus corpus) {
    GuidedNmfFit f;
    f.finish(m.num_topics, std::move(corpus));
    f.vocab_size = m.vocab_size;
    f.num_groups = m.num_groups;
    f.topic_word = std::move(m.topic_word);
    f.doc_topic = std::move(m.doc_topic);
    f.factor_a = std::move(m.factor_a);
    f.factor_s = std::move(m.factor_s);
    f.factor_b = std::move(m.factor_b);
    f.seed_topic_indices = std::move(m.seed_topic_indices);
    f.reconstruction_error = m.reconstruction_error;
    f.error_history = std::move(m.error_history);
    f.converged = m.converged;
    f.iters_run = m.iters_run;
    return f;
}

void GuidedNmfState::validate() const {
    const auto& s = settings;
    const uint64_t K = s.num_topics, G = s.seed_names.size();
    save::require_len("seed_groups", s.seed_groups.size(), G);
    // The length check runs first, so zero groups is reported only when names and groups agree in
    // number.
    if (G == 0) save::invalid("there are no seed groups");
    if (G > K) save::invalid(fmt::format("{} seed groups but only {} topics", G, K));
    nmf::validate_class_fit(fit, K);
    if (s.init != "random" && s.init != "nndsvd" && s.init != "none")
        save::invalid(fmt::format("unknown init {}", quote(s.init)));
    // With no dimensions to restore, the fitted tables are neither checked nor used.
    const auto dims = nmf::restored_dims(fit, true, fit.vocab_size);
    if (!dims) return;  // the model fields are ignored
    const uint64_t V = dims->V, D = dims->D;
    // A fitted record carries every table whose empty default a save would write back and this
    // check refuse; the rest (group count, loss, history, flags) have defaults that round-trip.
    save::require_present("vocab_size", fit.vocab_size);
    save::require_present("topic_word", fit.topic_word);
    save::require_present("doc_topic", fit.doc_topic);
    save::require_present("factor_a", fit.factor_a);
    save::require_present("factor_s", fit.factor_s);
    save::require_present("factor_b", fit.factor_b);
    save::require_present("seed_topic_indices", fit.seed_topic_indices);
    if (fit.num_groups && *fit.num_groups != G)
        save::invalid(fmt::format("the model has {} seed groups but the settings {}", *fit.num_groups, G));
    // Expected shapes are topic_word K x V, doc_topic D x K, factor_a D x K, factor_s K x V and
    // factor_b G x K.
    save::require_rows("topic_word", fit.topic_word, K, V);
    save::require_rows("doc_topic", fit.doc_topic, D, K);
    save::require_rows("factor_a", fit.factor_a, D, K);
    save::require_rows("factor_s", fit.factor_s, K, V);
    save::require_rows("factor_b", fit.factor_b, G, K);
    if (fit.seed_topic_indices) {
        save::require_len("seed_topic_indices", fit.seed_topic_indices->size(), G);
        save::require_ids_below("seed_topic_indices", *fit.seed_topic_indices, K);
    }
}

void GuidedNmfState::loaded() {
    // Set on every load, since the init "none" factors are never part of the record.
    settings.factors_unsaved = true;
    if (!fit.fitted) {
        nmf::load_unfitted(fit);
        return;
    }
    // A fitted record may lack these optionals. Filling them here means each field reads as
    // present after a load, with an absent group count taking the number of seed names.
    if (!fit.vocab_size) fit.vocab_size = 0;
    if (!fit.num_groups) fit.num_groups = settings.seed_names.size();
    if (!fit.topic_word) fit.topic_word.emplace();
    if (!fit.doc_topic) fit.doc_topic.emplace();
    if (!fit.factor_a) fit.factor_a.emplace();
    if (!fit.factor_s) fit.factor_s.emplace();
    if (!fit.factor_b) fit.factor_b.emplace();
    if (!fit.seed_topic_indices) fit.seed_topic_indices.emplace();
    if (!fit.reconstruction_error) fit.reconstruction_error = 0.0;
    if (!fit.error_history) fit.error_history.emplace();
    if (!fit.converged) fit.converged = false;
    if (!fit.iters_run) fit.iters_run = 0;
}

}  // namespace morvel::guided_nmf
