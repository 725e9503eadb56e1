/*
 * Moves a fitted FASTopic model between its in-memory object and the flat save record. store and
 * from_record both end in derive, which rebuilds phi, theta and the fit history from the model, so
 * those tables are never saved. validate checks a loaded record's shapes against K, V, D and one
 * embedding width before from_record builds anything. to_record refuses an object without a fitted
 * model.
 */
#include "models/fastopic/state.h"

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"

namespace morvel::fastopic {

void FastopicObject::derive() {
    const FastopicModel& m = *fit.model;
    // The row widths come from vocab_size and num_topics, so beta reads as K x V and theta as D x
    // K.
    fit.phi = arrays::arr2_from_rows(m.beta, m.vocab_size);
    fit.theta = arrays::arr2_from_rows(m.theta, m.num_topics);
    fit.fit_history.clear();
    // History entries are 1-based and hold the negated loss: a first-epoch loss of 2.5 becomes (1,
    // -2.5).
    for (size_t i = 0; i < m.loss_history.size(); ++i) fit.fit_history.emplace_back(i + 1, -m.loss_history[i]);
    fit.converged = m.converged;
    fit.fitted = true;
}

void FastopicObject::store(FastopicModel model, corpus::Corpus corpus) {
    // The names are made before the model is moved from, because num_topics is read from it.
    fit.topic_names = checks::default_topic_names(model.num_topics);
    fit.model = std::move(model);
    fit.corpus = std::move(corpus);
    derive();
}

void FastopicObject::check_fitted() const {
    MORVEL_ASSERT(fit.model && fit.corpus && fit.phi && fit.theta, "fitted FASTopic without its fitted state");
}

void FastopicState::validate() const {
    corpus::require_valid(corpus);
    // A record not flagged fitted, or flagged fitted but without beta, passes after the corpus
    // check alone, matching the early return in from_record.
    if (!fitted || !beta) return;  // loads unfitted
    const uint64_t K = num_topics, V = vocabulary.size();
    if (K < 2) save::invalid("num_topics must be >= 2");
    if (V < K) save::invalid(fmt::format("vocabulary has {} words, fewer than num_topics {}", V, K));
    save::require_len("topic_names", topic_names.size(), K);
    save::require_present("corpus", corpus);
    if (corpus->vocabulary != vocabulary) save::invalid("the corpus vocabulary differs from the fitted vocabulary");
    const uint64_t D = corpus->documents.size();
    if (D == 0) save::invalid("the corpus has no documents");
    save::require_rows("beta", *beta, K, V);
    save::require_rows("theta", theta, D, K);
    // A fitted model carries every table its save writes back; one embedding width (at least one
    // coordinate, as a fit requires) for every table, from the topic points (K >= 2 rows).
    save::require_present("theta", theta);
    save::require_present("topic_embeddings", topic_embeddings);
    save::require_present("word_embeddings", word_embeddings);
    save::require_present("doc_embeddings", doc_embeddings);
    save::require_len("topic_embeddings", topic_embeddings->size(), K);
    // Row 0 can be indexed here because K >= 2 topic rows were just required.
    const uint64_t E = (*topic_embeddings)[0].size();
    if (E == 0) save::invalid("topic_embeddings has no columns");
    save::require_rows("topic_embeddings", topic_embeddings, K, E);
    save::require_rows("word_embeddings", word_embeddings, V, E);
    save::require_rows("doc_embeddings", doc_embeddings, D, E);
}

FastopicState to_record(const FastopicObject& s) {
    if (!s.fit.fitted || !s.fit.model) throw RuntimeError(kNotFitted);
    const FastopicSettings& st = s.settings;
    const FastopicModel& m = *s.fit.model;
    FastopicState r;
    r.num_topics = st.num_topics;
    r.lr = st.lr;
    r.dt_alpha = st.dt_alpha;
    r.tw_alpha = st.tw_alpha;
    r.theta_temp = st.theta_temp;
    r.convergence_tol = st.convergence_tol;
    r.sinkhorn_iters = st.sinkhorn_iters;
    r.sinkhorn_tol = st.sinkhorn_tol;
    r.seed = st.seed;
    r.fitted = true;
    r.topic_names = s.fit.topic_names;
    // The vocabulary is taken from the corpus, and validate later requires the two to be equal.
    r.vocabulary = s.fit.corpus->vocabulary;
    r.corpus = s.fit.corpus;
    r.beta = m.beta;
    r.theta = m.theta;
    r.topic_embeddings = m.topic_embeddings;
    r.word_embeddings = m.word_embeddings;
    r.doc_embeddings = m.doc_embeddings;
    r.loss_history = m.loss_history;
    r.converged = m.converged;
    r.epochs_run = m.epochs_run;
    return r;
}

FastopicObject from_record(FastopicState r) {
    FastopicObject s;
    FastopicSettings& st = s.settings;
    st.num_topics = r.num_topics;
    st.lr = r.lr;
    st.dt_alpha = r.dt_alpha;
    st.tw_alpha = r.tw_alpha;
    st.theta_temp = r.theta_temp;
    st.convergence_tol = r.convergence_tol;
    st.sinkhorn_iters = r.sinkhorn_iters;
    st.sinkhorn_tol = r.sinkhorn_tol;
    st.seed = r.seed;
    s.fit.topic_names = std::move(r.topic_names);
    // Without beta, only the settings and names come back, and fit.fitted stays false.
    if (!r.fitted || !r.beta) return s;
    FastopicModel m;
    m.beta = std::move(*r.beta);
    // Absent tables become empty, absent flags false and absent counts 0. validate rejects a
    // fitted record that lacks them.
    m.theta = r.theta ? std::move(*r.theta) : Rows{};
    m.topic_embeddings = r.topic_embeddings ? std::move(*r.topic_embeddings) : Rows{};
    m.word_embeddings = r.word_embeddings ? std::move(*r.word_embeddings) : Rows{};
    m.doc_embeddings = r.doc_embeddings ? std::move(*r.doc_embeddings) : Rows{};
    m.loss_history = r.loss_history ? std::move(*r.loss_history) : std::vector<double>{};
    m.converged = r.converged.value_or(false);
    m.epochs_run = r.epochs_run.value_or(0);
    m.num_topics = r.num_topics;
    // vocab_size is not a saved field; it is recomputed from the vocabulary's length.
    m.vocab_size = r.vocabulary.size();
    m.theta_temp = r.theta_temp;
    s.fit.model = std::move(m);
    s.fit.corpus = std::move(r.corpus);
    // derive sets fit.fitted and the derived tables, so a loaded object answers like a freshly
    // stored one.
    s.derive();
    return s;
}

}  // namespace morvel::fastopic
