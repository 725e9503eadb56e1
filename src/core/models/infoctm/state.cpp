/*
 * Converts between the live InfoCTM state and its save record, and checks a loaded record before
 * any object is built. validate checks K, the epoch count against the history and both corpora,
 * then hands each language to validate_lang. validate_lang compares topic and vocabulary counts
 * and every tensor length with what H, K and V imply. to_record copies a fitted state and throws
 * unless the flag and all three parts are present. from_record moves the parts in and keeps the
 * flag exactly as saved.
 */
#include "models/infoctm/state.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/save.h"
#include "models/prodlda/state.h"

namespace morvel::infoctm {

namespace {

// One language's model against K and the corpus it was trained on. The tensor lengths follow
// from H, K and V, so that inference can index them.
void validate_lang(std::string_view lang, const prodlda::ProdldaModel& m, uint64_t K, const corpus::Corpus& c) {
    const auto what = [&](std::string_view field) { return fmt::format("{}.{}", lang, field); };
    const prodlda::Weights& w = m.weights;
    // The message names whichever count disagrees: with K = 5, a model count of 4 and a weights
    // count of 5, it reports 4.
    if (m.num_topics != K || w.num_topics != K)
        save::invalid(fmt::format("{} has {} topics, expected {}", lang, w.num_topics == K ? m.num_topics : w.num_topics,
                                  K));
    const uint64_t V = c.vocabulary.size();
    if (m.vocab_size != V || w.vocab_size != V)
        save::invalid(fmt::format("{} has a vocabulary of {}, expected the corpus vocabulary size {}", lang,
                                  m.vocab_size != V ? m.vocab_size : w.vocab_size, V));
    // Training only builds bag-of-words input with no extra width, so any other mode or width is
    // rejected.
    if (w.input != prodlda::EncoderInput::Bow) save::invalid(fmt::format("{} has input mode {}", lang, static_cast<uint32_t>(w.input)));
    if (w.extra_dim != 0) save::invalid(fmt::format("{} has an extra width of {}", lang, w.extra_dim));
    const uint64_t H = w.hidden_size;
    // Matrices are checked against the cell count record_cells gives for their two dimensions,
    // which takes the field name for its message; vectors are checked against a single dimension.
    save::require_len(what("w1"), w.w1.size(), prodlda::record_cells(what("w1"), H, V));
    save::require_len(what("b1"), w.b1.size(), H);
    save::require_len(what("w2"), w.w2.size(), prodlda::record_cells(what("w2"), H, H));
    save::require_len(what("b2"), w.b2.size(), H);
    save::require_len(what("w_mu"), w.w_mu.size(), prodlda::record_cells(what("w_mu"), K, H));
    save::require_len(what("b_mu"), w.b_mu.size(), K);
    save::require_len(what("w_lv"), w.w_lv.size(), prodlda::record_cells(what("w_lv"), K, H));
    save::require_len(what("b_lv"), w.b_lv.size(), K);
    save::require_len(what("beta"), w.beta.size(), prodlda::record_cells(what("beta"), K, V));
    // The embedding tensors must be empty because the extra width is zero.
    save::require_len(what("w_emb"), w.w_emb.size(), 0);
    save::require_len(what("b_emb"), w.b_emb.size(), 0);
    save::require_len(what("bn_mu.running_mean"), m.bn_mu.running_mean.size(), K);
    save::require_len(what("bn_mu.running_var"), m.bn_mu.running_var.size(), K);
    // The log-variance normalisation is optional and is checked only when it is present.
    if (m.bn_logvar) {
        save::require_len(what("bn_logvar.running_mean"), m.bn_logvar->running_mean.size(), K);
        save::require_len(what("bn_logvar.running_var"), m.bn_logvar->running_var.size(), K);
    }
    // doc_topic must hold one row of K values for each document of this language's corpus.
    save::require_rows(what("doc_topic"), m.doc_topic, c.documents.size(), K);
}

}  // namespace

void InfoctmRecord::validate() const {
    const uint64_t K = settings.num_topics;
    // The constructor's messages.
    if (K == 0) save::invalid("num_topics must be >= 1, got 0");
    if (K == 1) save::invalid("need at least 2 topics");
    if (model.num_topics != K)
        save::invalid(fmt::format("the model has {} topics, expected num_topics {}", model.num_topics, K));
    // The history holds one entry per epoch run.
    if (model.epochs_run != model.bound_history.size())
        save::invalid(fmt::format("epochs_run is {} but the history has {} entries", model.epochs_run,
                                  model.bound_history.size()));
    // The corpora are checked before the languages, because validate_lang reads their vocabulary
    // and document counts.
    corpus::require_valid(corpus_a);
    corpus::require_valid(corpus_b);
    validate_lang("model_a", model.model_a, K, corpus_a);
    validate_lang("model_b", model.model_b, K, corpus_b);
}

InfoctmRecord to_record(const InfoctmState& s) {
    // A state that holds a model but has fitted == false, for example one loaded that way, cannot
    // be saved.
    if (!s.fit.fitted || !s.fit.model || !s.fit.corpus_a || !s.fit.corpus_b) throw RuntimeError(kNotFitted);
    InfoctmRecord r;
    r.settings = s.settings;
    r.fitted = true;
    // The state is const, so the model and corpora are copied rather than moved.
    r.model = *s.fit.model;
    r.corpus_a = *s.fit.corpus_a;
    r.corpus_b = *s.fit.corpus_b;
    return r;
}

InfoctmState from_record(InfoctmRecord r) {
    InfoctmState s;
    s.settings = std::move(r.settings);
    // The flag is taken from the record, not inferred from whether a model is present.
    s.fit.fitted = r.fitted;
    s.fit.model = std::move(r.model);
    s.fit.corpus_a = std::move(r.corpus_a);
    s.fit.corpus_b = std::move(r.corpus_b);
    return s;
}

}  // namespace morvel::infoctm
