/*
 * Converts between the ETM's in-memory state and its save record, and derives the shared outputs
 * from whichever model a fit produced. store keeps a fitted EM or encoder model with its corpus,
 * clears the other path's model and calls derive. derive flattens beta into phi, turns EM
 * posterior means or encoder proportions into a D x K theta table, and numbers the bound history.
 * to_record copies the settings and the present model into that path's optional fields. validate
 * checks a record's dimensions, and from_record then moves those fields back into a model and
 * reruns derive.
 */
#include "models/etm/state.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"
#include "models/prodlda/state.h"

namespace morvel::etm {

namespace {

using save::require_tensor;

// Appends the rows one after another into a row-major table with `cols` columns; each row must
// hold exactly `cols` values for the table to be consistent, and their lengths are not checked
// here.
arrays::Arr2 table(const Rows& rows, uint64_t cols) {
    arrays::Arr2 a;
    a.rows = rows.size();
    a.cols = cols;
    a.data.reserve(a.rows * a.cols);
    for (const auto& r : rows) a.data.insert(a.data.end(), r.begin(), r.end());
    return a;
}

// Pairs each bound with its 1-based iteration number, so {-5.2, -4.9} becomes (1, -5.2), (2,
// -4.9); it clears first so that a second derive does not append.
void history(std::vector<std::pair<uint64_t, double>>& out, const std::vector<double>& h) {
    out.clear();
    for (size_t i = 0; i < h.size(); ++i) out.emplace_back(i + 1, h[i]);
}

}  // namespace

// Appends the last topic's fixed zero logit, so K-1 means give K proportions: lambda {0, 0} gives
// theta {1/3, 1/3, 1/3}.
std::vector<double> lambda_theta(std::span<const double> lambda) {
    std::vector<double> x(lambda.begin(), lambda.end());
    x.push_back(0.0);
    return detm::softmax(x);
}

// Rebuilds every derived member from the present model. The else branch dereferences fit.vae, so
// one of the two models must be set. The theta width comes from settings.num_topics, which must
// equal the model's topic count.
void EtmState::derive() {
    const uint64_t K = settings.num_topics;
    if (fit.em) {
        const EtmModel& m = *fit.em;
        fit.phi = table(m.beta, m.vocab_size);
        Rows theta;
        theta.reserve(m.lambda.size());
        for (const auto& l : m.lambda) theta.push_back(lambda_theta(l));
        fit.theta = table(theta, K);
        history(fit.fit_history, m.bound_history);
        fit.converged = m.converged;
    } else {
        const etm_vae::EtmVaeModel& m = *fit.vae;
        fit.phi = table(m.beta, m.vocab_size);
        fit.theta = table(m.theta, K);
        history(fit.fit_history, m.bound_history);
        fit.converged = m.converged;
    }
    fit.fitted = true;
}

// Resets topic names to defaults and clears the encoder model before derive, so after this call
// only the EM model is present.
void EtmState::store(EtmModel model, corpus::Corpus corpus) {
    fit.topic_names = checks::default_topic_names(model.num_topics);
    fit.em = std::move(model);
    fit.vae.reset();
    fit.corpus = std::move(corpus);
    derive();
}

// The encoder-path counterpart: it clears the EM model, so again only one model is present.
void EtmState::store(etm_vae::EtmVaeModel model, corpus::Corpus corpus) {
    fit.topic_names = checks::default_topic_names(model.num_topics);
    fit.vae = std::move(model);
    fit.em.reset();
    fit.corpus = std::move(corpus);
    derive();
}

// Asserts the fitted invariant: a model, its corpus and both derived tables are present.
void EtmState::check_fitted() const {
    MORVEL_ASSERT((fit.em || fit.vae) && fit.corpus && fit.phi && fit.theta, "fitted ETM without its fitted state");
}

// Both accessors read the EM model when it is present and the encoder model otherwise, so they
// require a fitted state.
const Rows& EtmState::alpha() const { return fit.em ? fit.em->alpha : fit.vae->alpha; }
double EtmState::bound() const { return fit.em ? fit.em->bound : fit.vae->bound; }

// True when any EM field is set; validate pairs this with has_vae to require that a fitted record
// carries only its own path's fields.
bool EtmRecord::has_em() const {
    return em_beta || em_alpha || em_mu || em_sigma || em_lambda || em_bound || em_converged;
}

bool EtmRecord::has_vae() const {
    return vae_beta || vae_alpha || vae_theta || vae_bound || vae_converged || enc_v || enc_h || w1 || b1 || w2 ||
           b2 || w_mu || b_mu || w_logvar || b_logvar;
}

void EtmRecord::validate() const {
    corpus::require_valid(corpus);
    if (!fitted) return;  // the models are dropped: loads unfitted
    const uint64_t K = num_topics, V = vocabulary.size();
    if (inference != "em" && inference != "vae") save::invalid("inference must be \"em\" or \"vae\"");
    const bool em = inference == "em";
    // An "em" record with no EM field, or with any encoder field such as a stray vae_theta, is
    // rejected here; the "vae" case is the mirror image.
    if (em ? !has_em() || has_vae() : !has_vae() || has_em())
        save::invalid(fmt::format("a fitted \"{}\" model must carry exactly its own model fields", inference));
    // K >= 2 because the EM path stores K-1 dimensional means and a (K-1) x (K-1) covariance.
    if (K < 2) save::invalid("num_topics must be >= 2");
    if (V < K) save::invalid(fmt::format("vocabulary has {} words, fewer than num_topics {}", V, K));
    if (!topic_names.empty()) save::require_len("topic_names", topic_names.size(), K);
    save::require_present("corpus", corpus);
    // The corpus must carry the same vocabulary, since V and the document count D below are both
    // taken from it.
    if (corpus->vocabulary != vocabulary) save::invalid("the corpus vocabulary differs from the fitted vocabulary");
    const uint64_t D = corpus->documents.size();
    const std::optional<Rows>& beta = em ? em_beta : vae_beta;
    const std::optional<Rows>& alpha = em ? em_alpha : vae_alpha;
    save::require_present("beta", beta);
    save::require_rows("beta", *beta, K, V);
    save::require_present("alpha", alpha);
    save::require_len("alpha", alpha->size(), K);
    // require_len has already ensured K >= 2 entries, so (*alpha)[0] exists; taking its width as E
    // makes every other topic match it.
    save::require_rows("alpha", *alpha, K, (*alpha)[0].size());  // one width E for every topic
    if (em) {
        require_tensor("mu", em_mu, K - 1);
        require_tensor("sigma", em_sigma, save::record_cells("sigma", K - 1, K - 1));
        save::require_present("lambda", em_lambda);
        // There is one row of K-1 means per corpus document, e.g. K = 4 with 10 documents needs 10
        // rows of 3.
        save::require_rows("lambda", *em_lambda, D, K - 1);
        save::require_present("bound", em_bound);
        save::require_present("converged", em_converged);
        return;
    }
    save::require_present("theta", vae_theta);
    save::require_rows("theta", *vae_theta, D, K);
    save::require_present("bound", vae_bound);
    save::require_present("converged", vae_converged);
    save::require_present("encoder vocab_size", enc_v);
    save::require_present("encoder hidden_size", enc_h);
    // H is read from the record's own encoder field, so the weight sizes below are checked against
    // that value, not against the hidden_size setting.
    if (*enc_v != V) save::invalid(fmt::format("encoder vocab_size is {}, expected {}", *enc_v, V));
    const uint64_t H = *enc_h;
    require_tensor("w1", w1, save::record_cells("w1", H, V));
    require_tensor("b1", b1, H);
    require_tensor("w2", w2, save::record_cells("w2", H, H));
    require_tensor("b2", b2, H);
    require_tensor("w_mu", w_mu, save::record_cells("w_mu", K, H));
    require_tensor("b_mu", b_mu, K);
    require_tensor("w_logvar", w_logvar, save::record_cells("w_logvar", K, H));
    require_tensor("b_logvar", b_logvar, K);
}

// Throws unless a fitted model is present. It copies every setting except em_tol, then fills only
// the present path's model fields, which keeps validate's exclusivity check passing on reload.
EtmRecord to_record(const EtmState& s) {
    if (!s.fit.fitted || !(s.fit.em || s.fit.vae)) throw RuntimeError(kNotFitted);
    const EtmSettings& st = s.settings;
    EtmRecord r;
    r.num_topics = st.num_topics;
    r.inference = st.inference;
    r.convergence_tol = st.convergence_tol;
    r.sigma_shrink = st.sigma_shrink;
    r.prior_variance = st.prior_variance;
    r.max_inner = st.max_inner;
    r.hidden_size = st.hidden_size;
    r.batch_size = st.batch_size;
    r.lr = st.lr;
    r.wdecay = st.wdecay;
    r.seed = st.seed;
    r.prior = st.prior;
    r.contrastive = st.contrastive;
    r.contrastive_weight = st.contrastive_weight;
    r.contrastive_temp = st.contrastive_temp;
    r.fitted = true;
    r.topic_names = s.fit.topic_names;
    // The vocabulary is taken from the stored corpus, so validate's vocabulary comparison holds
    // for a record made here.
    r.vocabulary = s.fit.corpus->vocabulary;
    r.corpus = s.fit.corpus;
    if (s.fit.em) {
        const EtmModel& m = *s.fit.em;
        r.em_beta = m.beta;
        r.em_alpha = m.alpha;
        r.em_mu = m.mu;
        r.em_sigma = m.sigma;
        r.em_lambda = m.lambda;
        r.em_bound = m.bound;
        r.em_converged = m.converged;
    } else {
        const etm_vae::EtmVaeModel& m = *s.fit.vae;
        r.vae_beta = m.beta;
        r.vae_alpha = m.alpha;
        r.vae_theta = m.theta;
        r.vae_bound = m.bound;
        r.vae_converged = m.converged;
        const etm_vae::Encoder& e = m.encoder;
        r.enc_v = e.vocab_size;
        r.enc_h = e.hidden_size;
        r.w1 = e.w1;
        r.b1 = e.b1;
        r.w2 = e.w2;
        r.b2 = e.b2;
        r.w_mu = e.w_mu;
        r.b_mu = e.b_mu;
        r.w_logvar = e.w_logvar;
        r.b_logvar = e.b_logvar;
    }
    return r;
}

// Settings and topic names are restored for every record. A fitted record's optional fields are
// then dereferenced without checks, so validate must have passed first.
EtmState from_record(EtmRecord r) {
    EtmState s;
    EtmSettings& st = s.settings;
    st.num_topics = r.num_topics;
    st.inference = std::move(r.inference);
    st.convergence_tol = r.convergence_tol;
    st.sigma_shrink = r.sigma_shrink;
    st.prior_variance = r.prior_variance;
    st.max_inner = r.max_inner;
    st.hidden_size = r.hidden_size;
    st.batch_size = r.batch_size;
    st.lr = r.lr;
    st.wdecay = r.wdecay;
    st.seed = r.seed;
    st.prior = std::move(r.prior);
    st.contrastive = r.contrastive;
    st.contrastive_weight = r.contrastive_weight;
    st.contrastive_temp = r.contrastive_temp;
    s.fit.topic_names = std::move(r.topic_names);
    // An unfitted record loads with no corpus and no model.
    if (!r.fitted) return s;
    const uint64_t K = r.num_topics, V = r.vocabulary.size();
    s.fit.corpus = std::move(r.corpus);
    if (st.inference == "em") {
        // The record carries no bound history or iteration counts, so a loaded model's fit_history
        // comes out empty.
        EtmModel m;
        m.beta = std::move(*r.em_beta);
        m.alpha = std::move(*r.em_alpha);
        m.mu = std::move(*r.em_mu);
        m.sigma = std::move(*r.em_sigma);
        m.lambda = std::move(*r.em_lambda);
        m.num_topics = K;
        m.vocab_size = V;
        m.bound = *r.em_bound;
        m.converged = *r.em_converged;
        s.fit.em = std::move(m);
    } else {
        etm_vae::EtmVaeModel m;
        m.beta = std::move(*r.vae_beta);
        m.alpha = std::move(*r.vae_alpha);
        m.theta = std::move(*r.vae_theta);
        etm_vae::Encoder& e = m.encoder;
        e.vocab_size = *r.enc_v;
        e.hidden_size = *r.enc_h;
        // The encoder's topic count comes from num_topics; its vocab and hidden sizes come from
        // the record's encoder fields.
        e.num_topics = K;
        e.w1 = std::move(*r.w1);
        e.b1 = std::move(*r.b1);
        e.w2 = std::move(*r.w2);
        e.b2 = std::move(*r.b2);
        e.w_mu = std::move(*r.w_mu);
        e.b_mu = std::move(*r.b_mu);
        e.w_logvar = std::move(*r.w_logvar);
        e.b_logvar = std::move(*r.b_logvar);
        m.num_topics = K;
        m.vocab_size = V;
        m.bound = *r.vae_bound;
        m.converged = *r.vae_converged;
        // The enum is rebuilt from the prior name as it is kept in the settings.
        m.prior = prodlda::prior_from_name(st.prior);
        s.fit.vae = std::move(m);
    }
    // Saved names are kept; an empty list is replaced by K default names.
    if (s.fit.topic_names.empty()) s.fit.topic_names = checks::default_topic_names(K);
    // phi, theta and the history are never saved, so they are rebuilt here.
    s.derive();
    return s;
}

}  // namespace morvel::etm
