/*
 * Moves a Scholar fit between its in-memory state and its flat save record, and checks a loaded
 * record's sizes. store keeps a finished fit, then derive fills the fit's derived fields from the
 * backbone through prodlda::derive_results. to_record copies settings, fit fields and the model's
 * arrays into the record, with prodlda::put_model carrying the network. from_record reverses that,
 * rebuilding a model only when has_model holds and then deriving. validate checks E = C + M
 * against the saved extra width and each flat array against K, V, C, M and L. covariate_effects
 * and content_effects reshape the prior weights and content deviations into per-column tables.
 */
#include "models/scholar/state.h"

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"

namespace morvel::scholar {

namespace {

// Length of an optional array, 0 when absent, so a missing field compares as an empty one in the
// size checks.
size_t len(const std::optional<Vec>& v) { return v ? v->size() : 0; }

// The record writes an unset name list as an empty list, so an empty list loads back as unset.
std::optional<std::vector<std::string>> unless_empty(std::vector<std::string> names) {
    if (names.empty()) return std::nullopt;
    return names;
}

}  // namespace

void ScholarState::store(ScholarModel model, corpus::Corpus corpus, std::vector<std::string> classes,
                         std::vector<std::string> covariate_names, std::vector<std::string> content_names) {
    // Must come before the move below, since it reads the model's K; any earlier topic names are
    // replaced by defaults for that K.
    fit.topic_names = checks::default_topic_names(model.backbone.num_topics);
    fit.model = std::move(model);
    fit.corpus = std::move(corpus);
    fit.classes = std::move(classes);
    fit.flagged = true;
    settings.covariate_names = std::move(covariate_names);
    settings.content_names = std::move(content_names);
    // Runs after the moves because it reads the stored model's backbone.
    derive();
}

// Dereferences fit.model, so it needs a model present.
void ScholarState::derive() { prodlda::derive_results(fit.model->backbone, fit); }

void ScholarState::check_fitted() const {
    MORVEL_ASSERT(fit.model && fit.corpus && fit.phi && fit.theta, "fitted Scholar without its fitted state");
}

// prior_weights is K x C topic-major, so this transposes it: with C = 2 and K = 3, out[1][2] reads
// prior_weights[2 * 2 + 1], index 5.
Rows covariate_effects(const ScholarModel& m) {
    const size_t C = m.n_covars, K = m.backbone.num_topics;
    Rows out(C, Vec(K));
    for (size_t c = 0; c < C; ++c)
        for (size_t t = 0; t < K; ++t) out[c][t] = m.prior_weights[t * C + c];
    return out;
}

// Row c is the slice [c * V, (c + 1) * V) of the M x V deviations; with M = 0 the table is empty.
Rows content_effects(const ScholarModel& m) {
    const size_t M = m.n_content, V = m.backbone.vocab_size;
    Rows out(M);
    for (size_t c = 0; c < M; ++c)
        out[c].assign(m.content_deviations.begin() + static_cast<ptrdiff_t>(c * V),
                      m.content_deviations.begin() + static_cast<ptrdiff_t>((c + 1) * V));
    return out;
}

void ScholarRecord::validate() const {
    corpus::require_valid(net.corpus);
    if (!has_model()) return;  // no model: the pieces are dropped
    save::require_present("weights_vocab_size", net.weights_v);
    save::require_present("weights_extra_width", weights_extra_width);
    // Absent counts are taken as 0, so a record without covariates, content or classes must carry
    // those arrays absent or empty.
    const uint64_t C = n_covars.value_or(0), M = n_content.value_or(0), L = n_classes.value_or(0);
    uint64_t E = 0;
    // The sum is checked for overflow as well as equality, so a huge C and M cannot wrap around to
    // the saved width; C = 3 and M = 2 require a width of 5.
    if (__builtin_add_overflow(C, M, &E) || E != *weights_extra_width)
        save::invalid(fmt::format("weights_extra_width is {}, expected n_covars + n_content", *weights_extra_width));
    // Sizes against field 0 and the corpus, the network's tensors, its statistics and theta.
    net.validate_network(prodlda::EncoderInput::BowExtra, E, true);
    const uint64_t K = *net.weights_k, V = *net.weights_v;
    // Each expected length is a product of dimensions formed by prodlda::record_cells with the
    // field's name: K x C, L x K, M x V.
    save::require_len("prior_covariate_weights", len(prior_covariate_weights),
                      prodlda::record_cells("prior_covariate_weights", K, C));
    save::require_len("classifier_weights", len(classifier_weights), prodlda::record_cells("classifier_weights", L, K));
    save::require_len("classifier_bias", len(classifier_bias), L);
    save::require_len("content_deviations", len(content_deviations),
                      prodlda::record_cells("content_deviations", M, V));
    // Psi needs content columns and K x M x V cells, built as two nested products.
    if (interaction_deviations) {
        if (M == 0) save::invalid("interaction_deviations without content columns");
        save::require_len("interaction_deviations", interaction_deviations->size(),
                          prodlda::record_cells("interaction_deviations",
                                                prodlda::record_cells("interaction_deviations", K, M), V));
    }
    save::require_len("classes", classes.size(), L);
    save::require_len("topic_names", net.topic_names.size(), K);
    // One bound per epoch run; an absent history and an absent epochs_run both count as 0.
    const uint64_t runs = net.epochs_run.value_or(0);
    if (len(net.bound_history) != runs)
        save::invalid(fmt::format("bound_history has {} entries, expected epochs_run {}", len(net.bound_history), runs));
}

ScholarRecord to_record(const ScholarState& s) {
    if (!s.fit.model) throw RuntimeError(kNotFitted);
    const ScholarSettings& st = s.settings;
    const ScholarModel& m = *s.fit.model;
    ScholarRecord r;
    prodlda::ProdldaRecord& n = r.net;
    n.num_topics = st.num_topics;
    n.hidden_size = st.hidden_size;
    n.alpha = st.alpha;
    n.dropout = st.dropout;
    n.batch_size = st.batch_size;
    n.lr = st.lr;
    n.convergence_tol = st.convergence_tol;
    n.seed = st.seed;
    // The saved fitted flag comes from flagged, not from whether a model exists.
    n.fitted = s.fit.flagged;
    n.topic_names = s.fit.topic_names;
    n.corpus = s.fit.corpus;
    prodlda::put_model(m.backbone, n);
    r.l2_prior_reg = st.l2_prior_reg;
    // Unset name lists are saved as empty, the form unless_empty turns back into unset.
    r.covariate_names = st.covariate_names.value_or(std::vector<std::string>{});
    r.content_names = st.content_names.value_or(std::vector<std::string>{});
    r.l1_content_reg = st.l1_content_reg;
    r.interactions = st.interactions;
    r.classes = s.fit.classes;
    r.n_covars = m.n_covars;
    r.prior_covariate_weights = m.prior_weights;
    r.classifier_weights = m.classifier_weights;
    r.classifier_bias = m.classifier_bias;
    r.n_classes = m.n_classes;
    r.content_deviations = m.content_deviations;
    r.interaction_deviations = m.interaction_deviations;
    r.n_content = m.n_content;
    // Taken from the backbone's weights; validate requires it to equal n_covars + n_content on
    // load.
    r.weights_extra_width = m.backbone.weights.extra_dim;
    return r;
}

ScholarState from_record(ScholarRecord r) {
    ScholarState s;
    ScholarSettings& st = s.settings;
    prodlda::ProdldaRecord& n = r.net;
    st.num_topics = n.num_topics;
    st.hidden_size = n.hidden_size;
    st.alpha = n.alpha;
    st.dropout = n.dropout;
    st.batch_size = n.batch_size;
    st.lr = n.lr;
    st.l2_prior_reg = r.l2_prior_reg;
    st.convergence_tol = n.convergence_tol;
    st.seed = n.seed;
    st.covariate_names = unless_empty(std::move(r.covariate_names));
    st.content_names = unless_empty(std::move(r.content_names));
    st.l1_content_reg = r.l1_content_reg;
    st.interactions = r.interactions;
    s.fit.classes = std::move(r.classes);
    s.fit.flagged = n.fitted;
    s.fit.topic_names = std::move(n.topic_names);
    s.fit.corpus = std::move(n.corpus);
    // Without a fitted decoder the state keeps settings, classes and corpus only, and derive is
    // not run.
    if (!r.has_model()) return s;
    ScholarModel m;
    // The network is rebuilt with the bag-of-words-plus-extra encoder, the saved width E and the
    // Laplace prior.
    m.backbone = prodlda::take_model(n, prodlda::EncoderInput::BowExtra, r.weights_extra_width.value_or(0),
                                     prodlda::Prior::Laplace);
    m.prior_weights = r.prior_covariate_weights.value_or(Vec{});
    m.classifier_weights = r.classifier_weights.value_or(Vec{});
    m.classifier_bias = r.classifier_bias.value_or(Vec{});
    m.content_deviations = r.content_deviations.value_or(Vec{});
    m.interaction_deviations = std::move(r.interaction_deviations);
    m.n_covars = r.n_covars.value_or(0);
    m.l2_prior_reg = r.l2_prior_reg;
    m.n_classes = r.n_classes.value_or(0);
    m.n_content = r.n_content.value_or(0);
    // Taken from whether Psi was saved; the record's interactions setting goes only to the
    // settings.
    m.interactions = m.interaction_deviations.has_value();
    s.fit.model = std::move(m);
    // Runs once the model is in place, as in store.
    s.derive();
    return s;
}

}  // namespace morvel::scholar
