/*
 * Moves a DETM fit between the live object and its flat save record, and checks a loaded record's
 * table shapes against its own counts. to_record copies the settings and fitted tables out and
 * throws when no model is held. from_record moves them back and always installs a model. validate
 * is meant for a record about to become an object, because from_record itself checks nothing.
 */
#include "models/detm/state.h"

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"

namespace morvel::detm {

namespace {

// T x K x W with one W for every row.
void require_nested(std::string_view what, const Nested3& x, uint64_t T, uint64_t K, uint64_t W) {
    // The slice count is checked against T first, then each slice's K rows of width W.
    save::require_len(what, x.size(), T);
    for (size_t t = 0; t < x.size(); ++t)
        save::require_rows(fmt::format("{} slice {}", what, t), x[t], K, W);
}

}  // namespace

void DetmObject::store(DetmModel model, std::vector<std::string> vocabulary, corpus::Corpus corpus) {
    // Reads num_topics and num_times from `model` before it is moved into fit.model below; moving
    // it first would read a moved-from object.
    fit.topic_names = checks::default_topic_names(model.num_topics);
    fit.num_times = model.num_times;
    fit.model = std::move(model);
    fit.vocabulary = std::move(vocabulary);
    fit.corpus = std::move(corpus);
    fit.fitted = true;
    fit.fitted_flag = true;
}

void DetmObject::check_fitted() const { MORVEL_ASSERT(fit.model, "fitted DETM without its model"); }

void DetmState::validate() const {
    corpus::require_valid(corpus);
    const uint64_t K = num_topics, T = num_times, V = vocab_size;
    save::require_len("vocabulary", vocabulary.size(), V);
    // Bounds K by the file's own content: the time average allocates K x V.
    save::require_len("topic_names", topic_names.size(), K);
    require_nested("beta", beta, T, K, V);
    // L comes from the first cell of alpha, so every other row must match that width. For example,
    // 300 values in alpha[0][0] require 300 in every row of every slice. An empty alpha, or an
    // empty first slice, gives L = 0.
    const uint64_t L = !alpha.empty() && !alpha[0].empty() ? alpha[0][0].size() : 0;
    require_nested("alpha", alpha, T, K, L);
    save::require_rows("eta", eta, T, K);
    // With no stored corpus, theta's row count is left open.
    if (corpus) save::require_len("theta", theta.size(), corpus->documents.size());
    // Compares theta with its own size, so this line checks only that each row is K wide.
    save::require_rows("theta", theta, theta.size(), K);
}

DetmState to_record(const DetmObject& s) {
    // Throws whenever no model is held, whatever fitted_flag says.
    if (!s.fit.model) throw RuntimeError(kNotFitted);
    const DetmSettings& st = s.settings;
    const DetmModel& m = *s.fit.model;
    DetmState r;
    r.num_topics = st.num_topics;
    r.delta = st.delta;
    r.hidden_size = st.hidden_size;
    r.eta_hidden_size = st.eta_hidden_size;
    r.eta_nlayers = st.eta_nlayers;
    r.batch_size = st.batch_size;
    r.lr = st.lr;
    r.wdecay = st.wdecay;
    r.grad_clip = st.grad_clip;
    r.convergence_tol = st.convergence_tol;
    r.seed = st.seed;
    // The saved flag is fitted_flag, not `fitted`.
    r.fitted = s.fit.fitted_flag;
    r.topic_names = s.fit.topic_names;
    r.num_times = s.fit.num_times;
    r.vocab_size = m.vocab_size;
    r.vocabulary = s.fit.vocabulary;
    r.corpus = s.fit.corpus;
    r.beta = m.beta;
    r.theta = m.theta;
    r.alpha = m.alpha;
    r.eta = m.eta;
    r.bound = m.bound;
    r.converged = m.converged;
    return r;
}

DetmObject from_record(DetmState r) {
    DetmObject s;
    DetmSettings& st = s.settings;
    st.num_topics = r.num_topics;
    st.delta = r.delta;
    st.hidden_size = r.hidden_size;
    st.eta_hidden_size = r.eta_hidden_size;
    st.eta_nlayers = r.eta_nlayers;
    st.batch_size = r.batch_size;
    st.lr = r.lr;
    st.wdecay = r.wdecay;
    st.grad_clip = r.grad_clip;
    st.convergence_tol = r.convergence_tol;
    st.seed = r.seed;
    DetmModel m;
    m.beta = std::move(r.beta);
    m.theta = std::move(r.theta);
    m.alpha = std::move(r.alpha);
    m.eta = std::move(r.eta);
    m.num_topics = r.num_topics;
    m.num_times = r.num_times;
    m.vocab_size = r.vocab_size;
    m.bound = r.bound;
    m.converged = r.converged;
    // The model is built whatever the saved flag says; only the repr shows the flag.
    s.fit.fitted = true;
    s.fit.fitted_flag = r.fitted;
    s.fit.model = std::move(m);
    s.fit.topic_names = std::move(r.topic_names);
    s.fit.num_times = r.num_times;
    s.fit.vocabulary = std::move(r.vocabulary);
    s.fit.corpus = std::move(r.corpus);
    return s;
}

}  // namespace morvel::detm
