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
    // The raw string goes to the `requested_*` field, and the validate function fills in the
    // parsed field later. `report` maps that parsed field back to a canonical name for `settings`.
    // For example, "KL" is stored as given, becomes beta_loss=1, and is reported as
    // "kullback-leibler".
    return custom<S>(name, dflt, true, [name, field](S& s, nb::handle h) { s.*field = to_str(name, h); }, report);
}

// Type and description shared by the `weighting` rows of NMF and LSA.
constexpr const char* kWeightingType = "{'tfidf', 'count'}";
constexpr const char* kWeightingDoc =
    "Cell values of the document-term matrix: 'tfidf' (also 'tf-idf') weights each count by its word's "
    "inverse document frequency, 'count' keeps the raw counts. Letter case is ignored.";

// Constructor parameters in signature order; num_topics alone is positional.
const Params<NmfSettings> kNmfParams = {
    count_positional("num_topics", &NmfSettings::num_topics)
        .doc("int", "Number of topics K, the rank of the factorisation (at least 2; at most the vocabulary size, "
                    "and at most min(documents, words) with init='nndsvd')."),
    text_option<NmfSettings>("beta_loss", "'frobenius'", &NmfSettings::requested_beta_loss,
                             [](const NmfSettings& s) {
                                 // Code 1 reports "kullback-leibler"; any other code reports
                                 // "frobenius".
                                 return nb::cast(std::string(s.beta_loss == 1 ? "kullback-leibler" : "frobenius"));
                             })
        .doc("{'frobenius', 'kullback-leibler'}",
             "The loss the updates minimise: 'frobenius' (half the squared Frobenius norm of X - W H) or "
             "'kullback-leibler' (also 'kl'; the generalized KL divergence, often better on raw counts). Letter "
             "case is ignored; `settings` reports the canonical name."),
    text_option<NmfSettings>("init", "'nndsvd'", &NmfSettings::requested_init,
                             [](const NmfSettings& s) { return nb::cast(std::string(s.init == 1 ? "random" : "nndsvd")); })
        .doc("{'nndsvd', 'random'}",
             "Starting factors: 'nndsvd' (non-negative double SVD: deterministic, `seed` unused, needs "
             "num_topics <= min(documents, words)) or 'random' (scaled absolute normal draws from `seed`)."),
    text_option<NmfSettings>("weighting", "'tfidf'", &NmfSettings::requested_weighting,
                             [](const NmfSettings& s) { return nb::cast(std::string(s.tfidf ? "tfidf" : "count")); })
        .doc(kWeightingType, kWeightingDoc),
    keyword("convergence_tol", "0.0001", &NmfSettings::convergence_tol)
        .doc("float", "Relative change of the loss between two iterations below which a fit stops early (finite, "
                      ">= 0; 0 runs every iteration); `converged` then reports True."),
    keyword("seed", "13", &NmfSettings::seed)
        .doc("int", "Seed of the random start (init='random' only). Results are identical, bit for bit, for "
                    "any num_threads."),
};

// Runs after every row has been converted. Names are ASCII-lowercased and mapped to codes:
// frobenius=0, kl=1, nndsvd=0, random=1. The report lambdas read these codes back. An error quotes
// the lowered text, so "Random " (with a trailing space) is reported as 'random '.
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
    // Weighting spellings are parsed by the guided-NMF function, so both classes accept the same
    // names.
    s.tfidf = guided_nmf::parse_gnmf_weighting(s.requested_weighting);
}

// LSA takes no loss, start or tolerance; its seed only drives the random projection.
const Params<LsaSettings> kLsaParams = {
    count_positional("num_topics", &LsaSettings::num_topics)
        .doc("int", "Number of dimensions K kept by the truncated SVD (at least 2, at most min(documents, "
                    "words))."),
    text_option<LsaSettings>("weighting", "'tfidf'", &LsaSettings::requested_weighting,
                             [](const LsaSettings& s) { return nb::cast(std::string(s.tfidf ? "tfidf" : "count")); })
        .doc(kWeightingType, kWeightingDoc),
    keyword("seed", "13", &LsaSettings::seed)
        .doc("int", "Seed of the randomized SVD's random projection. Results are identical, bit for bit, for "
                    "any num_threads."),
};

// Only the count of 1 and the weighting are checked here. The rank limit depends on the corpus and
// is checked in lsa_fit.
void validate_lsa_settings(LsaSettings& s) {
    if (s.num_topics == 1) throw ValueError("need at least 2 topics");
    s.tfidf = guided_nmf::parse_gnmf_weighting(s.requested_weighting);
}

// ---- fit

nb::object nmf_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle convergence_tol_h,
                   nb::handle num_threads_h) {
    NMF& self = nb::cast<NMF&>(self_h);
    // The guard lives until return, so it covers the fit and the store into `self.fit`.
    ExclusiveBorrow guard(self.borrow);
    // Each optional argument is empty when None and converted otherwise.
    const auto iters = opt("iters", iters_h, to_u64);
    const auto tol_arg = opt("convergence_tol", convergence_tol_h, to_f64);
    const auto num_threads = opt("num_threads", num_threads_h, to_u64);
    // A per-call tolerance overrides the constructor's for this fit only and leaves `settings`
    // unchanged. It is checked here because the constructor never saw it.
    const double tol = tol_arg.value_or(self.settings.convergence_tol);
    ensure_finite_nonneg("convergence_tol", tol);

    // The corpus is built from `data` before any rank check, because the checks need its sizes.
    corpus::Corpus corpus = factor_fit_corpus(data);
    const uint64_t K = self.settings.num_topics, D = corpus.documents.size(), V = corpus.vocabulary.size();
    // Every start needs V >= K; nndsvd also needs K <= min(D, V). Example: K=10, D=5, V=1000
    // passes the first test but fails the nndsvd one with min=5. init='random' accepts it.
    if (V < K) throw ValueError("vocabulary must have at least num_topics words");
    if (self.settings.start() == nmf::Init::Nndsvd && K > std::min(D, V))
        throw ValueError(fmt::format(
            "init=\"nndsvd\" requires num_topics <= min(num_documents, num_words) = {} (got num_topics={} with {} "
            "documents and {} words). Reduce num_topics, or use init=\"random\", which supports a larger rank.",
            std::min(D, V), K, D, V));

    // `num_threads` selects the pool, and `stop` is passed through to the engine. With no `iters`,
    // at most 200 updates run.
    nmf::NmfModel model = run_factor_job(num_threads, [&](const ProgressFn& stop) {
        return nmf::fit_nmf_corpus(self.settings, corpus, tol, iters.value_or(200), stop);
    });
    // Reaching this line with `stopped` set means the stop path left no pending exception, which
    // breaks the job's contract.
    MORVEL_ASSERT(!model.stopped, "fit stopped without a pending exception");
    // Every earlier failure leaves the previous fit in place, because `self.fit` is replaced only
    // here. The corpus is moved into the fit after its last use.
    self.fit = nmf::NmfFit::from_model(std::move(model), std::move(corpus));
    // Returns the object itself as a new reference, so calls can be chained.
    return nb::borrow(self_h);
}

nb::object lsa_fit(nb::handle self_h, nb::handle data, nb::handle num_threads_h) {
    LSA& self = nb::cast<LSA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    const auto num_threads = opt("num_threads", num_threads_h, to_u64);
    corpus::Corpus corpus = factor_fit_corpus(data);
    const uint64_t K = self.settings.num_topics, D = corpus.documents.size(), V = corpus.vocabulary.size();
    // LSA's only rank check: the SVD keeps at most min(D, V) dimensions, whatever the vocabulary
    // size.
    if (K > std::min(D, V))
        throw ValueError(fmt::format("num_topics ({}) must be <= min(num_docs, vocab) = {}", K, std::min(D, V)));
    // The engine returns an empty optional when the job is stopped.
    std::optional<lsa::LsaModel> model = run_factor_job(
        num_threads, [&](const ProgressFn& stop) { return lsa::fit_lsa(self.settings, corpus, stop); });
    // An empty result with no pending exception breaks the same contract as in nmf_fit.
    MORVEL_ASSERT(model.has_value(), "fit stopped without a pending exception");
    // As in nmf_fit, the fit is replaced only after success.
    self.fit = lsa::LsaFit::from_model(std::move(*model), std::move(corpus));
    return nb::borrow(self_h);
}

// ---- results

const FactorRows& nmf_topic_word(const nmf::NmfState& s) { return *s.fit.topic_word; }
// Accessors passed as template arguments. They dereference the fit's pointer fields, so they are
// used only on a fitted state.
const FactorRows& lsa_topic_word(const lsa::LsaState& s) { return *s.fit.topic_word; }
// Source of the (i + 1, loss) pairs that bind_iteration_members builds.
const std::vector<double>& nmf_error_history(const nmf::NmfState& s) { return *s.fit.error_history; }

}  // namespace

// ---- registration

void bind_NMF(nb::module_& m) {
    // The constructor parses arguments through kNmfParams, then runs validate_nmf_settings on the
    // result.
    ModelClass<nmf::NmfState> c(
        m, "NMF",
        "Non-negative matrix factorisation of the TF-IDF (or count) document-term matrix X ~ W H by "
        "multiplicative updates for the Frobenius or Kullback-Leibler loss. A fast, deterministic topic model "
        "for short to medium corpora: topics are the rows of H, documents' weights the rows of W.",
        kNmfParams, validate_nmf_settings);
    // The shared factor-model members read topics through nmf_topic_word; the tag marks NMF in
    // saved data.
    bind_factor_surface<nmf::NmfState, &nmf_topic_word>(c, morvel::save::tag::NMF);
    // Everything after `data` is keyword-only, as the signature text declares.
    def_method(c.cls(), "fit", "data, *, iters=None, convergence_tol=None, num_threads=None", &nmf_fit,
               MethodDoc{"Fit the model to the documents, replacing any earlier fit.",
                         {{"iters", "int or None", "Most multiplicative updates to run; None runs at most 200."},
                          {"convergence_tol", "float or None",
                           "Tolerance for this fit only (finite, >= 0); None uses the constructor's."},
                          {"num_threads", "int or None",
                           "Workers of a pool built for this fit; None or 0 uses the shared pool. The result is "
                           "the same, bit for bit, for any count."}},
                         "NMF\nThe fitted model itself."});
    // Each getter goes through fitted_state rather than reading the fit directly.
    c.getter("topic_word", [](const NMF& s) { return rows_numpy(*fitted_state(s).topic_word); },
             "ndarray of shape (K, V): topic-word weights, the rows of H normalised to sum 1.");
    c.getter("doc_topic", [](const NMF& s) { return rows_numpy(*fitted_state(s).doc_topic); },
             "ndarray of shape (D, K): document-topic weights, W scaled by the row sums of H; rows sum to 1.");
    c.getter("reconstruction_error", [](const NMF& s) { return *fitted_state(s).reconstruction_error; },
             "float: the loss after the last iteration (before any update when none ran).");
    c.getter("error_history", [](const NMF& s) { return py_float_list(*fitted_state(s).error_history); },
             "list of float: the loss before any update, then after each iteration.");
    // Pair i+1 holds error_history[i], so the first pair is the loss before any update. Example:
    // two iterations give [(1, e0), (2, e1), (3, e2)].
    bind_iteration_members<nmf::NmfState, &nmf_error_history>(
        c, "list of (int, float): (i + 1, error_history[i]) pairs; the first is the loss before any update.",
        "bool: whether the last fit stopped on the convergence tolerance.", "int: update iterations performed.");
}

void bind_LSA(nb::module_& m) {
    // Built like NMF but with LSA's own table and validator.
    ModelClass<lsa::LsaState> c(
        m, "LSA",
        "Latent semantic analysis: a rank-K truncated SVD of the TF-IDF (or count) document-term matrix by a "
        "randomized method, in one pass. Loadings and document coordinates are signed, so `top_words` ranks "
        "words by the absolute value of their loading; use it for quick dimension reduction and exploration "
        "rather than for topic proportions.",
        kLsaParams, validate_lsa_settings);
    // The same surface as NMF, with LSA's accessor, the extra `true` argument and LSA's save tag.
    bind_factor_surface<lsa::LsaState, &lsa_topic_word, true>(c, morvel::save::tag::LSA);
    def_method(c.cls(), "fit", "data, *, num_threads=None", &lsa_fit,
               MethodDoc{"Decompose the documents' weighted document-term matrix, replacing any earlier fit.",
                         {{"num_threads", "int or None",
                           "Workers of a pool built for this fit; None or 0 uses the shared pool. The result is "
                           "the same, bit for bit, for any count."}},
                         "LSA\nThe fitted model itself."});
    c.getter("topic_word", [](const LSA& s) { return rows_numpy(*fitted_state(s).topic_word); },
             "ndarray of shape (K, V): term loadings, the right singular vectors, each with its largest-magnitude "
             "entry positive.");
    c.getter("doc_topic", [](const LSA& s) { return rows_numpy(*fitted_state(s).doc_topic); },
             "ndarray of shape (D, K): document coordinates U diag(singular_values).");
    c.getter("singular_values",
             [](const LSA& s) { return arrays::numpy_f64_1d(*fitted_state(s).singular_values); },
             "ndarray of shape (K,): the singular values, non-increasing.");
    c.getter("reconstruction_error", [](const LSA& s) { return *fitted_state(s).reconstruction_error; },
             "float: Frobenius norm of the residual X - U diag(s) Vt.");
    // Calls fitted_state only for its effect, so an unfitted model gets the same error as from
    // every other getter before the empty list is returned.
    c.getter("fit_history", [](const LSA& s) {
        fitted_state(s);
        return nb::object(new_list());
    }, "list: always empty, the decomposition does not iterate.");
    // A single lambda backs both `converged` and `early_stopped`. Both require a fit and always
    // return None.
    auto converged = [](const LSA& s) {
        fitted_state(s);
        return nb::none();
    };
    c.getter("converged", converged, "None: the decomposition does not iterate.");
    c.getter("early_stopped", converged, "None: alias of converged.");
}

}  // namespace morvel::python
