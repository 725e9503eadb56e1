// The Python `NMF` and `LSA` classes: a TF-IDF or count document-term matrix factored by
// multiplicative updates, or by a truncated SVD, on a pool built for the fit.
#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"
#include "models/lsa/lsa.h"
#include "models/nmf/model.h"
#include "python/factor_surface.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/pyobj.h"
#include "python/registry.h"

namespace morvel::python {

namespace {

using lsa::LsaSettings;
using nmf::NmfSettings;
using NMF = PyModel<nmf::NmfState>;
using LSA = PyModel<lsa::LsaState>;

// ---- construction

// A string option kept as given; the class's validate function parses it once all rows converted.
template <class S>
Param<S> text_option(const char* name, const char* dflt, std::string S::*field, nb::object (*report)(const S&)) {
    return custom<S>(name, dflt, true, [name, field](S& s, nb::handle h) { s.*field = to_str(name, h); }, report);
}

const Params<NmfSettings> kNmfParams = {
    count_positional("num_topics", &NmfSettings::num_topics),
    text_option<NmfSettings>("beta_loss", "'frobenius'", &NmfSettings::requested_beta_loss,
                             [](const NmfSettings& s) {
                                 return nb::cast(std::string(s.beta_loss == 1 ? "kullback-leibler" : "frobenius"));
                             }),
    text_option<NmfSettings>("init", "'nndsvd'", &NmfSettings::requested_init,
                             [](const NmfSettings& s) { return nb::cast(std::string(s.init == 1 ? "random" : "nndsvd")); }),
    text_option<NmfSettings>("weighting", "'tfidf'", &NmfSettings::requested_weighting,
                             [](const NmfSettings& s) { return nb::cast(std::string(s.tfidf ? "tfidf" : "count")); }),
    keyword("convergence_tol", "0.0001", &NmfSettings::convergence_tol),
    keyword("seed", "13", &NmfSettings::seed),
};

void validate_nmf_settings(NmfSettings& s) {
    if (s.num_topics == 1) throw ValueError("need at least 2 topics");
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
    const std::string loss = ascii_lower(s.requested_beta_loss);
    if (loss == "frobenius")
        s.beta_loss = 0;
    else if (loss == "kl" || loss == "kullback-leibler")
        s.beta_loss = 1;
    else
        throw ValueError(fmt::format("beta_loss must be 'frobenius' or 'kullback-leibler' (got {})", quote(loss)));
    const std::string init = ascii_lower(s.requested_init);
    if (init == "nndsvd")
        s.init = 0;
    else if (init == "random")
        s.init = 1;
    else
        throw ValueError(fmt::format("init must be 'nndsvd' or 'random' (got {})", quote(init)));
    s.tfidf = guided_nmf::parse_gnmf_weighting(s.requested_weighting);
}

const Params<LsaSettings> kLsaParams = {
    count_positional("num_topics", &LsaSettings::num_topics),
    text_option<LsaSettings>("weighting", "'tfidf'", &LsaSettings::requested_weighting,
                             [](const LsaSettings& s) { return nb::cast(std::string(s.tfidf ? "tfidf" : "count")); }),
    keyword("seed", "13", &LsaSettings::seed),
};

void validate_lsa_settings(LsaSettings& s) {
    if (s.num_topics == 1) throw ValueError("need at least 2 topics");
    s.tfidf = guided_nmf::parse_gnmf_weighting(s.requested_weighting);
}

// ---- fit

nb::object nmf_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle convergence_tol_h,
                   nb::handle num_threads_h) {
    NMF& self = nb::cast<NMF&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    const auto iters = opt("iters", iters_h, to_u64);
    const auto tol_arg = opt("convergence_tol", convergence_tol_h, to_f64);
    const auto num_threads = opt("num_threads", num_threads_h, to_u64);
    const double tol = tol_arg.value_or(self.settings.convergence_tol);
    ensure_finite_nonneg("convergence_tol", tol);

    corpus::Corpus corpus = factor_fit_corpus(data);
    const uint64_t K = self.settings.num_topics, D = corpus.documents.size(), V = corpus.vocabulary.size();
    if (V < K) throw ValueError("vocabulary must have at least num_topics words");
    if (self.settings.start() == nmf::Init::Nndsvd && K > std::min(D, V))
        throw ValueError(fmt::format(
            "init=\"nndsvd\" requires num_topics <= min(num_documents, num_words) = {} (got num_topics={} with {} "
            "documents and {} words). Reduce num_topics, or use init=\"random\", which supports a larger rank.",
            std::min(D, V), K, D, V));

    nmf::NmfModel model = run_factor_job(num_threads, [&](const ProgressFn& stop) {
        return nmf::fit_nmf_corpus(self.settings, corpus, tol, iters.value_or(200), stop);
    });
    MORVEL_ASSERT(!model.stopped, "fit stopped without a pending exception");
    self.fit = nmf::NmfFit::from_model(std::move(model), std::move(corpus));
    return nb::borrow(self_h);
}

nb::object lsa_fit(nb::handle self_h, nb::handle data, nb::handle num_threads_h) {
    LSA& self = nb::cast<LSA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    const auto num_threads = opt("num_threads", num_threads_h, to_u64);
    corpus::Corpus corpus = factor_fit_corpus(data);
    const uint64_t K = self.settings.num_topics, D = corpus.documents.size(), V = corpus.vocabulary.size();
    if (K > std::min(D, V))
        throw ValueError(fmt::format("num_topics ({}) must be <= min(num_docs, vocab) = {}", K, std::min(D, V)));
    lsa::LsaModel model =
        run_factor_job(num_threads, [&](const ProgressFn&) { return lsa::fit_lsa(self.settings, corpus); });
    self.fit = lsa::LsaFit::from_model(std::move(model), std::move(corpus));
    return nb::borrow(self_h);
}

// ---- results

const FactorRows& nmf_topic_word(const nmf::NmfState& s) { return *s.fit.topic_word; }
const FactorRows& lsa_topic_word(const lsa::LsaState& s) { return *s.fit.topic_word; }
const std::vector<double>& nmf_error_history(const nmf::NmfState& s) { return *s.fit.error_history; }

}  // namespace

// ---- registration

void bind_NMF(nb::module_& m) {
    ModelClass<nmf::NmfState> c(
        m, "NMF",
        "Non-negative matrix factorisation of the TF-IDF (or count) document-term matrix by multiplicative "
        "updates for the Frobenius or Kullback-Leibler loss.",
        kNmfParams, validate_nmf_settings);
    bind_factor_surface<nmf::NmfState, &nmf_topic_word>(c, morvel::save::tag::NMF);
    def_method(c.cls(), "fit", "data, *, iters=None, convergence_tol=None, num_threads=None", &nmf_fit,
               "Fit the model to a Corpus or a list of token lists; returns the model. iters=None runs at most 200 "
               "updates; convergence_tol overrides the constructor's for this fit; num_threads sizes a pool for "
               "this fit (None or 0: the shared pool) without changing the result.");
    c.getter("topic_word", [](const NMF& s) { return rows_numpy(*fitted_state(s).topic_word); },
             "Topic-word weights: rows of H normalised to sum 1 (topics, words).");
    c.getter("doc_topic", [](const NMF& s) { return rows_numpy(*fitted_state(s).doc_topic); },
             "Document-topic weights: W scaled by the row sums of H, rows normalised to sum 1 (documents, topics).");
    c.getter("reconstruction_error", [](const NMF& s) { return *fitted_state(s).reconstruction_error; },
             "The loss after the last iteration (before any update when none ran).");
    c.getter("error_history", [](const NMF& s) { return py_float_list(*fitted_state(s).error_history); },
             "The loss before any update, then after each iteration.");
    bind_iteration_members<nmf::NmfState, &nmf_error_history>(
        c, "(i + 1, error_history[i]) pairs; the first is the loss before any update.",
        "Whether the last fit stopped on the convergence tolerance.", "Update iterations performed.");
}

void bind_LSA(nb::module_& m) {
    ModelClass<lsa::LsaState> c(
        m, "LSA",
        "Latent semantic analysis: a rank-K truncated SVD of the TF-IDF (or count) document-term matrix by a "
        "randomized method. Loadings and document coordinates are signed.",
        kLsaParams, validate_lsa_settings);
    bind_factor_surface<lsa::LsaState, &lsa_topic_word, true>(c, morvel::save::tag::LSA);
    def_method(c.cls(), "fit", "data, *, num_threads=None", &lsa_fit,
               "Fit the model to a Corpus or a list of token lists; returns the model. num_threads sizes a pool for "
               "this fit (None or 0: the shared pool) without changing the result.");
    c.getter("topic_word", [](const LSA& s) { return rows_numpy(*fitted_state(s).topic_word); },
             "Term loadings: the right singular vectors, each with its largest entry positive (topics, words).");
    c.getter("doc_topic", [](const LSA& s) { return rows_numpy(*fitted_state(s).doc_topic); },
             "Document coordinates U diag(singular_values) (documents, topics).");
    c.getter("singular_values",
             [](const LSA& s) { return arrays::numpy_f64_1d(*fitted_state(s).singular_values); },
             "Singular values, non-increasing.");
    c.getter("reconstruction_error", [](const LSA& s) { return *fitted_state(s).reconstruction_error; },
             "Frobenius norm of the residual X - U diag(s) Vt.");
    c.getter("fit_history", [](const LSA& s) {
        fitted_state(s);
        return nb::object(new_list());
    }, "Empty: the decomposition does not iterate.");
    auto converged = [](const LSA& s) {
        fitted_state(s);
        return nb::none();
    };
    c.getter("converged", converged, "None: the decomposition does not iterate.");
    c.getter("early_stopped", converged, "Alias of converged.");
}

}  // namespace morvel::python
