/*
 * Holds a fitted TBIP object and converts it to and from its save record. store and from_record
 * both end in derive, which rebuilds phi, theta and the step-numbered ELBO history from the model,
 * so these are never written to a file. to_record copies settings and fit into TbipState and fills
 * the model optionals only when a model exists. from_record dereferences those optionals without
 * checking, so validate() must have passed on the record first.
 */
#include "models/ideal_point/tbip_state.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"

namespace morvel::tbip {

namespace {

// Flattens the K topic_word rows into a row-major K x V table. The history is numbered from 1:
// {-5.0, -4.2} becomes (1, -5.0), (2, -4.2).
void derive(TbipFit& fit) {
    const TbipModel& m = *fit.model;
    const auto rows = m.topic_word();
    arrays::Arr2 phi;
    phi.rows = m.num_topics;
    phi.cols = m.vocab_size;
    phi.data.reserve(phi.rows * phi.cols);
    for (const auto& r : rows) phi.data.insert(phi.data.end(), r.begin(), r.end());
    fit.phi = std::move(phi);
    fit.theta = doc_topic(m.params);
    fit.fit_history.clear();
    for (size_t i = 0; i < m.elbo_history.size(); ++i) fit.fit_history.emplace_back(i + 1, m.elbo_history[i]);
}

}  // namespace

// Checks run in this order and the first failure is returned.
std::optional<std::string> settings_problem(const TbipClassSettings& s) {
    if (s.num_topics < 2) return "num_topics must be >= 2";
    if (!checks::finite_positive(s.a_gamma) || !checks::finite_positive(s.b_gamma))
        return "a_gamma and b_gamma must be > 0";
    if (!checks::finite_positive(s.learning_rate)) return "learning_rate must be > 0";
    if (s.iters == 0) return "iters must be >= 1";
    return std::nullopt;
}

// Exponentiates without subtracting the row maximum. The floor keeps a row whose exps all
// underflow from dividing by zero. A row (0, ln 3) becomes (0.25, 0.75).
arrays::Arr2 doc_topic(const TbipParams& p) {
    arrays::Arr2 out;
    out.rows = p.num_docs;
    out.cols = p.num_topics;
    out.data.resize(p.mu_theta.size());
    const size_t K = out.cols;
    for (size_t d = 0; d < out.rows; ++d) {
        double* row = out.data.data() + d * K;
        double s = 0.0;
        for (size_t k = 0; k < K; ++k) {
            row[k] = std::exp(p.mu_theta[d * K + k]);
            s += row[k];
        }
        const double denom = std::max(s, 1e-300);
        for (size_t k = 0; k < K; ++k) row[k] /= denom;
    }
    return out;
}

void Tbip::store(TbipModel model, corpus::Corpus corpus, std::vector<std::string> author_names) {
    fit.topic_names = checks::default_topic_names(settings.num_topics);
    fit.vocabulary = corpus.vocabulary;
    fit.author_names = std::move(author_names);
    fit.corpus = std::move(corpus);
    fit.model = std::move(model);
    derive(fit);
    fit.fitted = true;
}

void Tbip::check_fitted() const {
    // A missing model throws even when the fitted flag is set. The assertion below holds because
    // store and from_record both derive phi and theta whenever they set a model.
    if (!fit.model) throw RuntimeError(kNotFitted);
    MORVEL_ASSERT(fit.corpus && fit.phi && fit.theta, "fitted TBIP without its corpus or estimates");
}

void TbipState::validate() const {
    // The constructor's messages, its conversion's for a count of 0 included.
    if (num_topics == 0) save::invalid("num_topics must be >= 1, got 0");
    if (auto problem = settings_problem(settings())) save::invalid(*problem);
    corpus::require_valid(corpus);
    // A record with only some model fields present would leave from_record dereferencing an empty
    // optional, so it is refused.
    const bool any = vocab_size || num_authors || num_docs || mu_theta || rho_theta || mu_beta || rho_beta || mu_eta ||
                     rho_eta || mu_x || rho_x || doc_author || elbo_history || iters_run;
    const bool all = vocab_size && num_authors && num_docs && mu_theta && rho_theta && mu_beta && rho_beta && mu_eta &&
                     rho_eta && mu_x && rho_x && doc_author && elbo_history && iters_run;
    if (any && !all) save::invalid("the model fields must be all present or all absent");
    // With all-or-none presence already checked, this returns when the flag is off or no model
    // fields were saved.
    if (!holds_model()) return;
    const uint64_t K = num_topics, V = *vocab_size, A = *num_authors, D = *num_docs;
    // The counts are multiplied through record_cells, named after the field they size, before any
    // length is compared with them.
    const uint64_t DK = save::record_cells("mu_theta", D, K), KV = save::record_cells("mu_beta", K, V);
    save::require_len("mu_theta", mu_theta->size(), DK);
    save::require_len("rho_theta", rho_theta->size(), DK);
    save::require_len("mu_beta", mu_beta->size(), KV);
    save::require_len("rho_beta", rho_beta->size(), KV);
    save::require_len("mu_eta", mu_eta->size(), KV);
    save::require_len("rho_eta", rho_eta->size(), KV);
    save::require_len("mu_x", mu_x->size(), A);
    save::require_len("rho_x", rho_x->size(), A);
    save::require_len("author_names", author_names.size(), A);
    save::require_len("doc_author", doc_author->size(), D);
    save::require_ids_below("doc_author", *doc_author, A);
    save::require_len("vocabulary", vocabulary.size(), V);
    save::require_present("corpus", corpus);
    save::require_len("corpus documents", corpus->documents.size(), D);
    // top_words and coherence read the corpus's words, `vocabulary` the stored list: one list.
    if (corpus->vocabulary != vocabulary) save::invalid("the corpus vocabulary differs from the fitted vocabulary");
}

TbipState to_record(const Tbip& object) {
    const TbipClassSettings& s = object.settings;
    const TbipFit& fit = object.fit;
    TbipState r;
    r.num_topics = s.num_topics;
    r.a_gamma = s.a_gamma;
    r.b_gamma = s.b_gamma;
    r.iters = s.iters;
    r.batch_size = s.batch_size;
    r.learning_rate = s.learning_rate;
    r.min_count = s.min_count;
    r.seed = s.seed;
    r.fitted = fit.fitted;
    r.topic_names = fit.topic_names;
    r.author_names = fit.author_names;
    r.vocabulary = fit.vocabulary;
    r.corpus = fit.corpus;
    // An unfitted object leaves every model optional empty, which validate() accepts as all
    // absent.
    if (const auto& m = fit.model) {
        const TbipParams& p = m->params;
        r.vocab_size = m->vocab_size;
        r.num_authors = m->num_authors;
        r.num_docs = p.num_docs;
        r.mu_theta = p.mu_theta;
        r.rho_theta = p.rho_theta;
        r.mu_beta = p.mu_beta;
        r.rho_beta = p.rho_beta;
        r.mu_eta = p.mu_eta;
        r.rho_eta = p.rho_eta;
        r.mu_x = p.mu_x;
        r.rho_x = p.rho_x;
        r.doc_author = m->doc_author;
        r.elbo_history = m->elbo_history;
        r.iters_run = m->iters_run;
    }
    return r;
}

Tbip from_record(TbipState r) {
    Tbip object;
    object.settings = r.settings();
    TbipFit& fit = object.fit;
    fit.fitted = r.fitted;
    fit.topic_names = std::move(r.topic_names);
    fit.author_names = std::move(r.author_names);
    fit.vocabulary = std::move(r.vocabulary);
    fit.corpus = std::move(r.corpus);
    // Without a model, derive is not run, so phi, theta and fit_history stay empty.
    if (!r.holds_model()) return object;
    // validate() saw every field present and sized by these counts.
    TbipModel m;
    TbipParams& p = m.params;
    p.num_docs = *r.num_docs;
    p.num_topics = r.num_topics;
    p.vocab_size = *r.vocab_size;
    p.num_authors = *r.num_authors;
    p.mu_theta = std::move(*r.mu_theta);
    p.rho_theta = std::move(*r.rho_theta);
    p.mu_beta = std::move(*r.mu_beta);
    p.rho_beta = std::move(*r.rho_beta);
    p.mu_eta = std::move(*r.mu_eta);
    p.rho_eta = std::move(*r.rho_eta);
    p.mu_x = std::move(*r.mu_x);
    p.rho_x = std::move(*r.rho_x);
    m.doc_author = std::move(*r.doc_author);
    m.elbo_history = std::move(*r.elbo_history);
    m.num_topics = r.num_topics;
    m.vocab_size = p.vocab_size;
    m.num_authors = p.num_authors;
    m.iters_run = *r.iters_run;
    fit.model = std::move(m);
    derive(fit);
    return object;
}

}  // namespace morvel::tbip
