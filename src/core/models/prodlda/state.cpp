/*
 * Converts a ProdLDA state to and from its save record, and checks a record's dimensions when it
 * is loaded. to_record copies the settings, flag, topic names and corpus, then put_model copies
 * the model's pieces into optional fields. from_record copies the same fields back and rebuilds a
 * model only when has_model holds: take_model runs in bag-of-words mode with no extra width, then
 * derive fills phi, theta, the history and the fitted flag. validate checks only the corpus unless
 * a fitted record carries some model piece; then validate_network checks every tensor size against
 * weights_v, weights_h, weights_k, num_topics and the corpus.
 */
#include "models/prodlda/state.h"

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"

namespace morvel::prodlda {

namespace {

// A running statistic may be absent; a present one must hold exactly K values.
void require_stat(std::string_view what, const std::optional<Vec>& t, uint64_t K) {
    if (t) save::require_len(what, t->size(), K);
}

}  // namespace

// Appends each row whole, in order, into one row-major table; for example two rows with cols 3
// give six values. The reserve assumes every row is cols wide.
arrays::Arr2 rows_table(const Rows& rows, uint64_t cols) {
    arrays::Arr2 a;
    a.rows = rows.size();
    a.cols = cols;
    a.data.reserve(a.rows * a.cols);
    for (const auto& r : rows) a.data.insert(a.data.end(), r.begin(), r.end());
    return a;
}

// The tolerance and the epoch count come from the caller, not from s.convergence_tol, so one run
// may use values other than the saved settings.
TrainConfig train_config(const ProdldaSettings& s, double tolerance, uint64_t epochs, const AvitmOptions& options) {
    TrainConfig cfg;
    cfg.num_topics = s.num_topics;
    cfg.hidden_size = s.hidden_size;
    cfg.alpha = s.alpha;
    cfg.dropout = s.dropout;
    cfg.batch_size = s.batch_size;
    cfg.lr = s.lr;
    cfg.beta1 = 0.99;
    cfg.tolerance = tolerance;
    cfg.seed = s.seed;
    cfg.epochs = epochs;
    cfg.options = options;
    cfg.untrained_epoch_nan = true;
    return cfg;
}

// Comparison is exact and case-sensitive; every other string, "laplace" included, gives Laplace.
Prior prior_from_name(const std::string& name) {
    if (name == "stick_breaking") return Prior::StickBreaking;
    if (name == "dirichlet") return Prior::Dirichlet;
    return Prior::Laplace;
}

// Dereferences fit.model, so it is only called once a model is stored.
void ProdldaState::derive() { derive_results(*fit.model, fit); }

void ProdldaState::store(ProdldaModel model, corpus::Corpus corpus) {
    // The names are taken from model.num_topics before the model is moved into fit.
    fit.topic_names = checks::default_topic_names(model.num_topics);
    fit.model = std::move(model);
    fit.corpus = std::move(corpus);
    derive();
}

void ProdldaState::check_fitted() const {
    // All four must be present together: the model and corpus from store or from_record, and phi
    // and theta from derive.
    MORVEL_ASSERT(fit.model && fit.corpus && fit.phi && fit.theta, "fitted ProdLDA without its fitted state");
}

void ProdldaRecord::validate() const {
    corpus::require_valid(corpus);
    // An unfitted record needs only a valid corpus.
    if (!fitted) return;
    // Checks every model field, so a record with any piece at all must pass the full checks below.
    const bool any_piece = doc_topic || bound || bound_history || converged || epochs_run || weights_v ||
                           weights_h || weights_k || w1 || b1 || w2 || b2 || w_mu || b_mu || w_lv || b_lv || beta ||
                           bn_mu_mean || bn_mu_var || bn_logvar_mean || bn_logvar_var;
    if (!any_piece) return;  // a flag without a model: loads unfitted
    // Once any piece exists, weights_v is required; validate_network needs it, as do has_model and
    // take_model.
    save::require_present("weights_v", weights_v);
    // Bag-of-words input with no extra width, matching what from_record rebuilds.
    validate_network(EncoderInput::Bow, 0);
}

void ProdldaRecord::validate_network(EncoderInput input, uint64_t E, bool hidden_may_be_empty) const {
    save::require_present("weights_h", weights_h);
    save::require_present("weights_k", weights_k);
    // A model is only usable with the corpus it was trained on (vocabulary, document names).
    save::require_present("corpus", corpus);
    // Safe to dereference: weights_v is required by the caller, and weights_h and weights_k are
    // required just above.
    const uint64_t V = *weights_v, H = *weights_h, K = *weights_k;
    if (K != num_topics) save::invalid(fmt::format("weights_k is {}, expected num_topics {}", K, num_topics));
    if (K < 2) save::invalid("num_topics must be >= 2");
    if (H < 1 && !hidden_may_be_empty) save::invalid("weights_h must be >= 1");
    if (V != corpus->vocabulary.size())
        save::invalid(fmt::format("weights_v is {}, expected the corpus vocabulary size {}", V,
                                  corpus->vocabulary.size()));
    // w1's width: in BowProjected mode it is V bag columns plus V projection columns; otherwise it
    // is V plus E extra columns. For example, V = 5000 and E = 0 gives 5000, so w1 must hold H x
    // 5000 cells. An overflowing width is rejected before any size is compared.
    uint64_t in_width = 0;
    if (input == EncoderInput::BowProjected ? __builtin_mul_overflow(V, 2, &in_width)
                                            : __builtin_add_overflow(V, E, &in_width))
        save::invalid("w1 has an impossible size");
    // Expected sizes follow the network's shape: w1 H x width, w2 H x H, each head K x H, beta K x
    // V, and biases H or K.
    require_tensor("w1", w1, record_cells("w1", H, in_width));
    require_tensor("b1", b1, H);
    require_tensor("w2", w2, record_cells("w2", H, H));
    require_tensor("b2", b2, H);
    require_tensor("w_mu", w_mu, record_cells("w_mu", K, H));
    require_tensor("b_mu", b_mu, K);
    require_tensor("w_lv", w_lv, record_cells("w_lv", K, H));
    require_tensor("b_lv", b_lv, K);
    require_tensor("beta", beta, record_cells("beta", K, V));
    require_stat("bn_mu_mean", bn_mu_mean, K);
    require_stat("bn_mu_var", bn_mu_var, K);
    require_stat("bn_logvar_mean", bn_logvar_mean, K);
    require_stat("bn_logvar_var", bn_logvar_var, K);
    // doc_topic is required, with one K-wide row per corpus document.
    save::require_present("doc_topic", doc_topic);
    save::require_rows("doc_topic", *doc_topic, corpus->documents.size(), K);
}

void put_model(const ProdldaModel& m, ProdldaRecord& r) {
    // The model's fields are copied, so the model itself stays usable.
    r.doc_topic = m.doc_topic;
    r.bound = m.bound;
    r.bound_history = m.bound_history;
    r.converged = m.converged;
    r.epochs_run = m.epochs_run;
    r.weights_v = m.weights.vocab_size;
    r.weights_h = m.weights.hidden_size;
    r.weights_k = m.weights.num_topics;
    r.w1 = m.weights.w1;
    r.b1 = m.weights.b1;
    r.w2 = m.weights.w2;
    r.b2 = m.weights.b2;
    r.w_mu = m.weights.w_mu;
    r.b_mu = m.weights.b_mu;
    r.w_lv = m.weights.w_lv;
    r.b_lv = m.weights.b_lv;
    r.beta = m.weights.beta;
    r.bn_mu_mean = m.bn_mu.running_mean;
    r.bn_mu_var = m.bn_mu.running_var;
    // A model without a log-variance batch norm leaves both of its fields empty, and take_model
    // then rebuilds none.
    if (m.bn_logvar) {
        r.bn_logvar_mean = m.bn_logvar->running_mean;
        r.bn_logvar_var = m.bn_logvar->running_var;
    }
}

// The record must already be validated, with every required optional present. Its tensors are
// moved out, so the record is spent afterwards.
ProdldaModel take_model(ProdldaRecord& r, EncoderInput input, uint64_t extra_dim, Prior prior) {
    const uint64_t K = *r.weights_k;
    ProdldaModel m;
    m.num_topics = r.num_topics;
    m.vocab_size = *r.weights_v;
    m.doc_topic = std::move(*r.doc_topic);
    if (r.bound) m.bound = *r.bound;
    if (r.bound_history) m.bound_history = std::move(*r.bound_history);
    m.converged = r.converged.value_or(false);
    m.epochs_run = r.epochs_run.value_or(0);
    Weights& w = m.weights;
    w.vocab_size = *r.weights_v;
    w.extra_dim = extra_dim;
    w.hidden_size = *r.weights_h;
    w.num_topics = K;
    w.input = input;
    w.w1 = std::move(*r.w1);
    w.b1 = std::move(*r.b1);
    w.w2 = std::move(*r.w2);
    w.b2 = std::move(*r.b2);
    w.w_mu = std::move(*r.w_mu);
    w.b_mu = std::move(*r.b_mu);
    w.w_lv = std::move(*r.w_lv);
    w.b_lv = std::move(*r.b_lv);
    w.beta = std::move(*r.beta);
    // A fresh BatchNorm supplies the defaults that a missing running mean or variance keeps.
    m.bn_mu = BatchNorm::make(K);
    if (r.bn_mu_mean) m.bn_mu.running_mean = std::move(*r.bn_mu_mean);
    if (r.bn_mu_var) m.bn_mu.running_var = std::move(*r.bn_mu_var);
    // The log-variance batch norm exists only when both of its statistics were saved.
    if (r.bn_logvar_mean && r.bn_logvar_var) {
        m.bn_logvar = BatchNorm::make(K);
        m.bn_logvar->running_mean = std::move(*r.bn_logvar_mean);
        m.bn_logvar->running_var = std::move(*r.bn_logvar_var);
    }
    m.prior = prior;
    return m;
}

ProdldaRecord to_record(const ProdldaState& s) {
    // Without a model there is nothing to save, even for an otherwise configured state.
    if (!s.fit.model) throw RuntimeError(kNotFitted);
    const ProdldaSettings& st = s.settings;
    const ProdldaModel& m = *s.fit.model;
    ProdldaRecord r;
    r.num_topics = st.num_topics;
    r.hidden_size = st.hidden_size;
    r.alpha = st.alpha;
    r.dropout = st.dropout;
    r.batch_size = st.batch_size;
    r.lr = st.lr;
    r.convergence_tol = st.convergence_tol;
    r.seed = st.seed;
    r.prior = st.prior;
    r.contrastive = st.contrastive;
    r.contrastive_weight = st.contrastive_weight;
    r.contrastive_temp = st.contrastive_temp;
    r.fitted = s.fit.fitted;
    r.topic_names = s.fit.topic_names;
    r.corpus = s.fit.corpus;
    put_model(m, r);
    return r;
}

ProdldaState from_record(ProdldaRecord r) {
    ProdldaState s;
    ProdldaSettings& st = s.settings;
    st.num_topics = r.num_topics;
    st.hidden_size = r.hidden_size;
    st.alpha = r.alpha;
    st.dropout = r.dropout;
    st.batch_size = r.batch_size;
    st.lr = r.lr;
    st.convergence_tol = r.convergence_tol;
    st.seed = r.seed;
    st.prior = std::move(r.prior);
    st.contrastive = r.contrastive;
    st.contrastive_weight = r.contrastive_weight;
    st.contrastive_temp = r.contrastive_temp;
    // The saved topic count stands in for the constructor's raw argument; em_tol stays empty.
    st.requested_num_topics = static_cast<int64_t>(r.num_topics);
    s.fit.topic_names = std::move(r.topic_names);
    s.fit.corpus = std::move(r.corpus);
    // has_model checks only the fitted flag and weights_v; validate has already required the rest
    // once weights_v is present.
    if (!r.has_model()) return s;  // no model: unfitted, whatever the flag said
    ProdldaModel m = take_model(r, EncoderInput::Bow, 0, prior_from_name(st.prior));
    s.fit.model = std::move(m);
    s.derive();
    return s;
}

}  // namespace morvel::prodlda
