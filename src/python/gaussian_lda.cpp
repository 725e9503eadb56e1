// The Python `GaussianLDA` class: Gaussian topics over the caller's word embeddings, a closed
// vocabulary that names the embedding rows, the per-topic scale and covariance matrices, and a
// fold-in `transform` over the fitted per-word scores.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/save.h"
#include "models/gaussian_lda/state.h"
#include "python/corpus.h"
#include "python/eval.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/frame/topwords.h"
#include "python/registry.h"

namespace morvel::python {

namespace {

using gaussian_lda::GaussianLDASettings;
using State = gaussian_lda::GaussianLDAState;
using GaussianLDA = PyModel<State>;

// The three placeholders are filled in order with the effective count, K and their difference. For
// example, 7 of 10 topics reports 3 empty topics.
constexpr const char* kCollapse =
    "GaussianLDA collapsed to {} of {} topics: {} topic(s) are empty and their top_words/coherence are prior-only "
    "duplicates. Gaussian LDA mode-collapses on dense/anisotropic embeddings (e.g. sentence-transformer vectors); "
    "try standardizing embeddings per dimension ((x - x.mean(0)) / x.std(0)) before fitting, reducing E, or a "
    "different K. Check `n_effective_topics` / `topic_counts`.";

// ---- construction

const Params<GaussianLDASettings> kParams = {
    count_positional("num_topics", &GaussianLDASettings::num_topics),
    keyword("alpha", "None", &GaussianLDASettings::alpha)
        .doc("float or None", "Dirichlet prior on each document's topic mixture, per topic (finite, > 0). None "
                              "means 1 / num_topics (`effective_alpha`)."),
    keyword("kappa", "0.1", &GaussianLDASettings::kappa)
        .doc("float", "Prior strength of the topic means (finite, > 0), in pseudo-observations at the mean of "
                      "all word embeddings. Larger values pull topic means together."),
    keyword("nu", "None", &GaussianLDASettings::nu)
        .doc("float or None", "Prior degrees of freedom of the topic covariances (finite, > 0); raised to the "
                              "embedding dimension E when smaller. None means E (`effective_nu`)."),
    keyword("psi_scale", "3.0", &GaussianLDASettings::psi_scale)
        .doc("float", "Scale of the prior covariance (finite, > 0): the prior scale matrix is psi_scale * E "
                      "times the identity. Larger values give broader topics."),
    keyword("init", "'kmeans'", &GaussianLDASettings::init)
        .doc("{'kmeans', 'random'}", "Start of the chain: 'kmeans' assigns every token the cluster of its word "
                                     "under k-means on the embeddings (words modulo K when there are no more "
                                     "words than topics); 'random' draws each token's topic uniformly."),
    keyword("seed", "13", &GaussianLDASettings::seed),
};

void validate_settings(GaussianLDASettings& s) {
    // `settings_problem` yields a message only when some setting is invalid, and that message
    // becomes the ValueError text.
    if (auto problem = gaussian_lda::settings_problem(s)) throw ValueError(*problem);
}

// ---- documents

// `data` as token lists: a Corpus read back through its own vocabulary, or a list of token lists.
std::optional<std::vector<std::vector<std::string>>> token_documents(nb::handle data) {
    // A Corpus is turned back into strings so that both input kinds go through the same
    // `map_documents` step against the caller's vocabulary.
    if (const py_corpus::Corpus* c = as_corpus(data)) {
        const corpus::Corpus& core = c->core;
        std::vector<std::vector<std::string>> docs(core.documents.size());
        for (size_t d = 0; d < docs.size(); ++d) {
            docs[d].reserve(core.documents[d].size());
            // Ids are translated through the Corpus's own vocabulary, not the one passed to fit,
            // so the two vocabularies need not agree.
            for (uint32_t w : core.documents[d]) docs[d].push_back(at_checked(core.vocabulary, w));
        }
        return docs;
    }
    // Returns an empty optional for unrecognised input; each caller turns that into its own
    // ValueError.
    return try_token_lists(data);
}

// ---- fit

// A fit whose densities overflowed, before it is stored: a mean prior so weak, or embeddings so
// large, that the Student-t scores divide by nothing or square past the largest double.
void require_finite_fit(const gaussian_lda::GaussianLDAModel& m) {
    // The chain names only the first non-finite field in this fixed order, and gives nullptr when
    // every field is finite.
    const char* what = !checks::all_finite(m.word_log_density) ? "a word log-density"
                       : !checks::all_finite(m.topic_word)      ? "topic_word"
                       : !checks::all_finite(m.doc_topic)       ? "doc_topic"
                       : !checks::all_finite(m.topic_means)     ? "topic_means"
                       : !checks::all_finite(m.topic_chol)      ? "topic_scale_matrices"
                       : !checks::all_finite(m.fit_history)     ? "the log-likelihood"
                                                                : nullptr;
    checks::require_finite_fit("GaussianLDA", what, "kappa too small, or word_embeddings too large?");
}

nb::object gaussian_lda_fit(nb::handle self_h, nb::handle data, nb::handle embeddings_h, nb::handle vocabulary_h,
                            nb::handle iters_h, nb::handle progress) {
    GaussianLDA& self = nb::cast<GaussianLDA&>(self_h);
    // The exclusive borrow is held for the whole fit, including the GIL-free sampling, so
    // shared-borrow readers such as transform and top_words cannot run against the object
    // meanwhile.
    ExclusiveBorrow guard(self.borrow);
    std::vector<std::string> vocabulary = to_str_seq("vocabulary", vocabulary_h);
    const uint64_t iters = opt("iters", iters_h, to_u64).value_or(100);
    auto docs = token_documents(data);
    if (!docs) throw ValueError("fit() expects a Corpus or a list of token lists");
    const gaussian_lda::Rows embeddings = parse_features("word_embeddings", embeddings_h);
    // The row count must match the vocabulary before the values are checked. Row i embeds
    // vocabulary[i], so a mismatch would misattribute embeddings.
    if (embeddings.size() != vocabulary.size())
        throw ValueError(fmt::format("word_embeddings has {} rows but vocabulary has {} words", embeddings.size(),
                                     vocabulary.size()));
    error::check_all_finite_2d("word_embeddings", embeddings);
    require_columns("word_embeddings", embeddings);
    if (vocabulary.empty()) throw ValueError("vocabulary must be non-empty");
    // Tokens not in `vocabulary` are dropped here, which is why some documents can come out empty.
    std::vector<std::vector<uint32_t>> ids = gaussian_lda::map_documents(*docs, vocabulary);
    // The string copies are released before the long sampling run, since only the id lists are
    // needed from here on.
    docs.reset();
    bool any = false;
    for (const auto& d : ids) any = any || !d.empty();
    // A corpus whose every document maps to nothing is rejected, but individual empty documents
    // are kept.
    if (!any) throw ValueError("no in-vocabulary tokens in the documents");
    const gaussian_lda::FitOptions opts = gaussian_lda::fit_options(self.settings, iters);
    // Each fit starts a fresh generator from `settings.seed` instead of continuing an earlier one.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(self.settings.seed);
    const ProgressCallback cb = resolve_progress(progress, "GaussianLDA");
    // The progress hook is built while the GIL is still held, before the release below.
    const ProgressFn hook = progress_hook(cb);
    std::optional<gaussian_lda::GaussianLDAModel> model;
    {
        // The GIL is released only around the sampler. Python objects must not be touched inside
        // this scope, so all arguments were converted above.
        nb::gil_scoped_release unlocked;
        model.emplace(gaussian_lda::fit(ids, embeddings, opts, hook, g));
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // Non-finite results are rejected before `store`, so a failed fit leaves any previous state in
    // place.
    require_finite_fit(*model);
    self.store(std::move(*model), gaussian_lda::training_corpus(std::move(vocabulary), std::move(ids)));
    // The new state stays stored even when the warning is raised as an error.
    const uint64_t K = self.settings.num_topics, effective = self.n_effective_topics();
    // `fmt::runtime` is needed because the format string arrives through a pointer rather than as
    // a literal the library can check at compile time.
    if (effective < K) warn(fmt::format(fmt::runtime(kCollapse), effective, K, K - effective));
    // Returning `self` allows chaining such as model.fit(...).top_words().
    return nb::borrow(self_h);
}

// ---- results

nb::object gaussian_lda_transform(const GaussianLDA& self, nb::handle data, nb::handle, nb::handle iters_h) {
    SharedBorrow guard(flag(self));
    // `iters` is required here; its default of 50 comes from the binding signature.
    const uint64_t iters = to_u64("iters", iters_h);
    const auto& fit = fitted_state(self);
    auto docs = token_documents(data);
    if (!docs) throw ValueError("transform() expects a Corpus or a list of token lists");
    // Documents are mapped against the fitted vocabulary, so words unseen at fit time are dropped,
    // and a document can end up with no tokens.
    const std::vector<std::vector<uint32_t>> ids = gaussian_lda::map_documents(*docs, fit.corpus->vocabulary);
    docs.reset();
    // Only interruption is checked during fold-in; no user progress callback is involved.
    const ProgressFn stop = interrupt_hook();
    std::vector<std::vector<double>> theta;
    {
        nb::gil_scoped_release unlocked;
        // The fitted topics stay fixed: only the stored word log densities, K, the effective alpha
        // and the model's seed feed the fold-in.
        theta = gaussian_lda::fold_in(ids, *fit.word_log_density, self.settings.num_topics,
                                      self.settings.effective_alpha(), iters, self.settings.seed, stop);
    }
    raise_if_pending();
    // The result has one row per input document and K columns.
    return rows_numpy(theta);
}

nb::object gaussian_lda_top_words(const GaussianLDA& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    // Arguments are converted before `fitted_state`, so a bad argument is reported ahead of the
    // unfitted-model error.
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& fit = fitted_state(self);
    // The vector-of-rows overload is used, which asserts that `topic_word` has at least K rows.
    return topic_words_helper(*fit.topic_word, fit.corpus->vocabulary, self.settings.num_topics, n, topic, weights);
}

nb::object gaussian_lda_coherence(const GaussianLDA& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const auto& fit = fitted_state(self);
    // Coherence is scored over the stored training corpus unless the parsed arguments supply other
    // texts.
    return rows_coherence(*fit.corpus, *fit.topic_word, a);
}

nb::object psi_numpy(const GaussianLDA& self, bool covariance) {
    // The call is made only for its fitted-state check, which must come before `fit.dim` is
    // dereferenced.
    fitted_state(self);
    const uint64_t K = self.settings.num_topics, E = *self.fit.dim;
    // The flat matrices are laid out as K blocks of E x E. The flag chooses covariances rather
    // than scale matrices.
    return arrays::numpy_f64_3d(K, E, E, self.psi_matrices(covariance));
}

}  // namespace

// ---- registration

void bind_GaussianLDA(nb::module_& m) {
    ModelClass<State> c(
        m, "GaussianLDA",
        "Gaussian LDA: every topic is a multivariate Gaussian over the caller's word embeddings under a "
        "Normal-Inverse-Wishart prior, fitted by collapsed Gibbs sampling with a Student-t predictive.",
        kParams, validate_settings);
    // Save/load is keyed by the GaussianLDA tag. The repr shows only `num_topics`.
    c.repr({"num_topics"}).save_load(morvel::save::tag::GaussianLDA).settings_members().vocabulary_member();
    // The message's placeholders are filled with the expected count and the given count.
    c.doc_names_member().topic_names_member("expected {} topic names, got {}");
    auto& cls = c.cls();
    def_method(cls, "fit", "data, word_embeddings, vocabulary, *, iters=None, progress=None", &gaussian_lda_fit,
               MethodDoc{"Fit by serial collapsed Gibbs sampling with each topic's Student-t predictive over the "
                         "embeddings. Tokens outside `vocabulary` are dropped. Warns when topics end up empty "
                         "(mode collapse; standardizing the embeddings per dimension often helps). A fit whose "
                         "results are not finite raises ValueError and leaves the object as it was.",
                         {{"word_embeddings", "array_like of shape (V, E)",
                           "One finite embedding row per vocabulary word (E >= 1), row i for vocabulary[i]."},
                          {"vocabulary", "sequence of str",
                           "The V words that `word_embeddings` embeds, in row order (non-empty)."},
                          {"iters", "int or None", "Gibbs sweeps over every token; None means 100."}},
                         "GaussianLDA\nThe fitted model itself."});
    def_method(cls, "transform", "data, word_embeddings=None, *, iters=50", &gaussian_lda_transform,
               MethodDoc{"Topic proportions of new documents, sampled with the fitted topics held fixed (from "
                         "the model's seed). Words outside the fitted vocabulary are dropped.",
                         {{"data", "Corpus or list of list of str", "The new documents."},
                          {"word_embeddings", "None",
                           "Not read: the fitted per-word scores are used. Accepted for symmetry with fit."},
                          {"iters", "int", "Gibbs sweeps per document."}},
                         "ndarray of shape (D, K)\nTopic proportions of each new document."});
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &gaussian_lda_top_words,
               MethodDoc{"The most probable words of each topic, or of one topic (by `topic_word`).", {},
                         "list\nOne list per topic (a single list with `topic`) of words by decreasing "
                         "probability; (word, probability) pairs with weights=True."});
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &gaussian_lda_coherence,
               coherence_method_doc(), "n=..., *, coherence_type=..., texts=None");
    // This getter does not call `fitted_state`, so it works before fit; it depends only on
    // settings.
    c.getter("effective_alpha", [](const GaussianLDA& s) { return s.settings.effective_alpha(); },
             "The document-topic concentration in use: alpha, or 1/num_topics when not given.");
    // Unlike `effective_alpha`, this needs a fit because it depends on the embedding dimension.
    c.getter("effective_nu", [](const GaussianLDA& s) { fitted_state(s); return s.effective_nu(); },
             "Prior degrees of freedom the fit used: max(nu, embedding dimension).");
    c.getter("topic_word", [](const GaussianLDA& s) { return rows_numpy(*fitted_state(s).topic_word); },
             "Per topic, the softmax over the vocabulary of the words' Student-t log densities (topics, words).");
    c.getter("doc_topic", [](const GaussianLDA& s) { return rows_numpy(*fitted_state(s).doc_topic); },
             "Document-topic proportions (documents, topics).");
    c.getter("topic_means", [](const GaussianLDA& s) { return rows_numpy(*fitted_state(s).topic_means); },
             "Posterior mean of every topic (topics, dimensions).");
    c.getter("topic_scale_matrices", [](const GaussianLDA& s) { return psi_numpy(s, false); },
             "Posterior scale matrix Psi_k = L_k L_k^T of every topic (topics, dimensions, dimensions).");
    c.getter("topic_covariances", [](const GaussianLDA& s) { return psi_numpy(s, true); },
             "Psi_k / (n_k + nu_0 - E - 1) per topic; NaN where that divisor is not positive.");
    c.getter("topic_counts",
             [](const GaussianLDA& s) {
                 const auto& counts = *fitted_state(s).topic_counts;
                 // Counts are copied into a new Python list, so changing it does not affect the
                 // model.
                 return py_list(counts.size(), [&](size_t k) { return nb::cast(counts[k]); });
             },
             "Tokens assigned to each topic at the end of the fit.");
    c.getter("n_effective_topics", [](const GaussianLDA& s) { fitted_state(s); return s.n_effective_topics(); },
             "Number of topics with at least one token.");
    c.getter("fit_history",
             [](const GaussianLDA& s) {
                 fitted_state(s);
                 const auto& h = s.history();
                 // Each history entry becomes an (iteration, value) tuple, with iteration 1 being
                 // the initial state.
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(h[i].first, h[i].second); });
             },
             "(iteration, average token log-likelihood) pairs; the initial state is iteration 1.");
    c.getter("log_likelihood_history",
             [](const GaussianLDA& s) {
                 fitted_state(s);
                 const auto& h = s.history();
                 // Only the second element of each pair is exposed, in the same order as
                 // `fit_history`.
                 return py_list(h.size(), [&](size_t i) { return nb::cast(h[i].second); });
             },
             "The values of fit_history.");
    // One lambda backs both `converged` and `early_stopped`, so the two always agree.
    auto converged = [](const GaussianLDA& s) { fitted_state(s); return s.converged(); };
    c.getter("converged", converged, "Always false: the sampler has no convergence test.");
    c.getter("early_stopped", converged, "Alias of converged.");
}

}  // namespace morvel::python
