// The Python `LDA` class: construction, settings, fit, getters, save/load, held-out inference.
#include "python/lda.h"
#include "python/frame/pyobj.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <nanobind/stl/string.h>
#include <optional>

#include "base/format.h"
#include "base/save.h"
#include "corpus/hash.h"
#include "models/gibbs/fold_in.h"
#include "models/lda/infer.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/draws.h"
#include "python/frame/model.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/save.h"
#include "python/gibbs.h"
#include "python/lda_output.h"

namespace morvel::python {

namespace {

using lda::LdaFit;
using lda::LdaSettings;



// ---- construction

constexpr const char* kLdaDoc =
    "Latent Dirichlet allocation (LDA) fitted by collapsed Gibbs sampling or by collapsed variational "
    "Bayes (CVB0).\n\n"
    "The standard topic model: every document is a mixture of `num_topics` topics and every topic a "
    "distribution over the vocabulary. Collapsed Gibbs sampling integrates both out and resamples the "
    "topic of each token in turn; after `iters` sweeps a few snapshots of the state are averaged into "
    "`topic_word` and `doc_topic`. Four samplers reach the same model by different routes (see "
    "`sampler`); between sweeps the document prior alpha and the word prior beta can be re-estimated "
    "from the data (`optimize_interval`).\n\n"
    "    >>> model = LDA(20, seed=1).fit(docs)     # docs: list of token lists, or a Corpus\n"
    "    >>> model.top_words(8)                     # eight words per topic\n"
    "    >>> model.transform([[\"new\", \"words\"]])   # topic mixtures of new documents\n\n"
    "Reproducibility: the same data, settings and seed give the same result, bit for bit. The 'sparse' "
    "sampler with num_threads >= 2 runs batched parallel sweeps whose result depends on the worker count "
    "(and `turbo_merge_every`) but never on the machine or thread timing; the 'warp', 'lightlda' and "
    "'cvb0' samplers run on one thread and give the same result for any `num_threads`. Beyond `fit`, a "
    "fitted model offers held-out evaluation (`evaluate`, `perplexity`), per-topic `diagnostics`, "
    "document queries (`top_documents`, `similar_documents`), tab-separated exports and token-level "
    "state files (`save_state`, `load_state`).";

// The custom `init` entry stores only the requested string, which validate_settings checks.
// Reading it back reports "spectral" or "random" from spectral_init.
const Params<LdaSettings> kParams = {
    count_positional("num_topics", &LdaSettings::num_topics),
    keyword("alpha_sum", "None", &LdaSettings::alpha_sum)
        .doc("float or None",
             "Total of the document-topic Dirichlet prior, split evenly over the topics at the start (finite "
             "and > 0). None uses num_topics (alpha = 1 per topic). Smaller values give documents fewer "
             "topics; hyperparameter optimisation re-estimates it."),
    keyword("beta", "0.01", &LdaSettings::beta)
        .doc("float",
             "Symmetric Dirichlet prior on each topic's word distribution (finite and > 0). Smaller values "
             "give topics concentrated on fewer words; re-estimated when hyperparameters are optimised."),
    keyword("optimize_interval", "50", &LdaSettings::optimize_interval)
        .doc("int",
             "Sweeps between two re-estimations of alpha (one value per topic) and beta by Minka's "
             "fixed-point updates, once `burn_in` sweeps are done; 0 keeps the priors fixed. Used by the "
             "'sparse', 'warp' and 'lightlda' samplers (CVB0 never optimises)."),
    keyword("burn_in", "200", &LdaSettings::burn_in)
        .doc("int", "Sweeps before the first hyperparameter optimisation (the first runs after sweep "
                    "burn_in + optimize_interval)."),
    keyword("seed", "13", &LdaSettings::seed),
    workers_keyword("num_threads", "1", &LdaSettings::num_threads)
        .doc("int",
             "Workers of the 'sparse' sampler (0 counts as 1); a fit's own `num_threads` overrides it for "
             "that call. With 2 or more, documents are split into ranges swept in parallel and the counts "
             "merged after each chunk: results then depend on this count (not on the machine). The other "
             "samplers are single-threaded and ignore it."),
    sampler_choice<LdaSettings>("'sparse'")
        .doc("{'sparse', 'warp', 'lightlda', 'cvb0'}",
             "The inference algorithm:\n"
             "- 'sparse' (alias 'mallet'): exact collapsed Gibbs sampling with the sparse three-bucket "
             "sampler; cost per token grows with the topics present in the document and word. Supports "
             "parallel sweeps (`num_threads`), the `fit_history` trace and the early stop. The default.\n"
             "- 'warp' (alias 'warplda'): WarpLDA, a Metropolis-Hastings sampler with O(1) cost per token "
             "and no word-topic table; fastest for many topics. No trace, no early stop.\n"
             "- 'lightlda' (aliases 'light', 'alias'): LightLDA, Metropolis-Hastings with alias-table "
             "proposals, `mh_steps` steps per token. No trace, no early stop.\n"
             "- 'cvb0' (alias 'cvb'): deterministic zero-order collapsed variational Bayes over fractional "
             "counts; stops early once one sweep changes the token-topic responsibilities by less than "
             "`convergence_tol` on average (tested every sweep), records the log-likelihood in `fit_history` "
             "every `check_every` sweeps; no hyperparameter optimisation and no `theta_draws`.\n"
             "Names are case-sensitive; `settings` reports the canonical name."),
    keyword("mh_steps", "2", &LdaSettings::mh_steps)
        .doc("int", "Metropolis-Hastings steps per token of the 'lightlda' sampler (at least 1 there; "
                    "ignored by the other samplers)."),
    keyword("use_symmetric_alpha", "False", &LdaSettings::use_symmetric_alpha)
        .doc("bool", "Let hyperparameter optimisation keep one shared alpha value for all topics instead of "
                     "one value per topic."),
    custom<LdaSettings>(
        "init", "'random'", true, [](LdaSettings& s, nb::handle h) { s.requested_init = to_str("init", h); },
        [](const LdaSettings& s) { return nb::cast(std::string(s.spectral_init ? "spectral" : "random")); })
        .doc("{'random', 'spectral'}",
             "Starting assignments: 'random' draws each token's topic uniformly; 'spectral' starts from a "
             "deterministic anchor-word estimate of the topics (often faster to settle; falls back to "
             "random when no estimate can be formed)."),
};

// Checks across the converted arguments, in the documented order.
void validate_settings(LdaSettings& s) {
    // The priors are checked first, then the sampler name is resolved, then `init`. Because of
    // this order, a bad prior is reported before a bad sampler or init.
    if (auto problem = lda::prior_problem(s.beta, s.alpha_sum)) throw ValueError(*problem);
    lda::set_sampler(s, s.requested_sampler);
    // spectral_init is set only for "spectral"; "random" leaves the field as it was.
    if (s.requested_init == "spectral")
        s.spectral_init = true;
    else if (s.requested_init != "random")
        throw ValueError("init must be 'spectral' or 'random'");
}

// ---- fit

nb::object lda_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle num_samples_h,
                   nb::handle sample_interval_h, nb::handle progress, nb::handle progress_interval_h,
                   nb::handle keep_theta_draws_h, nb::handle num_theta_draws_h, nb::handle convergence_tol_h,
                   nb::handle check_every_h, nb::handle num_threads_h, nb::handle turbo_merge_every_h) {
    // All options are converted and checked, and the corpus is built, before the GIL is released.
    // `self.fit` is assigned only after the result passes the finiteness checks.
    LDA& self = nb::cast<LDA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    lda::LdaFitOptions o;
    static_cast<gibbs::FitOptions&>(o) =
        fit_options(iters_h, num_samples_h, sample_interval_h, progress_interval_h, keep_theta_draws_h,
                    num_theta_draws_h, convergence_tol_h, check_every_h);
    // Per-call workers; None defers to the settings inside fit_lda.
    o.num_threads = opt("num_threads", num_threads_h, to_u64);
    o.turbo_merge_every = to_u64("turbo_merge_every", turbo_merge_every_h);

    ensure_finite_nonneg("convergence_tol", o.convergence_tol);
    const ProgressCallback cb = resolve_progress(progress, "LDA");
    // Rejected here, before the corpus is built, so a zero-sample fit never starts.
    if (o.num_samples < 1)
        throw ValueError(
            "num_samples must be >= 1 (num_samples=0 would leave phi/theta all-zero); use num_samples=1 for the "
            "terminal Gibbs state");
    corpus::Corpus corpus = corpus_from_fit_arg(data, "fit() expects a Corpus or a list of token lists (list[list[str]])");
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    const uint64_t K = self.settings.num_topics, V = corpus.vocabulary.size();
    // The check is on distinct word types, not tokens. K = 50 with a 30-word vocabulary is
    // rejected, and the message names 30 as the limit.
    if (K > V)
        throw ValueError(fmt::format(
            "num_topics ({}) exceeds the vocabulary size ({}): there are not enough distinct word types to form "
            "that many topics, so the surplus topics would be empty. Lower num_topics to at most {}, or supply a "
            "corpus with a larger vocabulary.",
            K, V, V));
    // Memory is estimated from D documents by K topics before sampling starts.
    warn_theta_draw_memory(o.keep_theta_draws, o.num_theta_draws, corpus.documents.size(), K);

    const ProgressFn hook = progress_hook(cb);
    std::optional<LdaFit> result;
    {
        // Other Python threads can run during the fit. Interruption arrives through the hook and
        // is raised afterwards by raise_if_pending.
        nb::gil_scoped_release unlocked;
        result = lda::fit_lda(self.settings, o, std::move(corpus), hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // An unfitted result at this point means a stop was not turned into a Python exception.
    MORVEL_ASSERT(result->fitted, "fit stopped without a pending exception");
    // An alpha_sum so small that alpha_sum / num_topics rounds to 0 makes the likelihood -inf; the
    // samplers that keep no history would leave that to log_likelihood(), so alpha is looked at too.
    if (!checks::all_finite(result->fit_history) || !checks::all_finite(result->phi->data) ||
        !checks::all_finite(result->theta->data) ||
        std::ranges::any_of(result->model->alpha, [](double a) { return !(a > 0.0); }))
        throw ValueError("LDA fit diverged: the log likelihood is not finite (raise alpha_sum)");
    // This is the only assignment of `self.fit`, reached after every check passed.
    self.fit = std::move(*result);
    return nb::borrow(self_h);
}

// ---- getters

// ---- held-out data

struct Heldout {
    // One list of training-vocabulary ids per held-out document, in input order. A document whose
    // tokens are all unknown stays as an empty list.
    std::vector<std::vector<uint64_t>> docs;
    // Tokens found in the vocabulary; the denominator of perplexity.
    uint64_t num_tokens = 0;
    // Tokens dropped because they are not in the training vocabulary.
    uint64_t num_oov = 0;
};

// Exact string match against the training vocabulary (no lowercasing); unknown tokens dropped,
// documents never dropped.
Heldout map_heldout(const LdaFit& fit, nb::handle data) {
    // The index is rebuilt on every transform or evaluate call, at a cost proportional to the
    // vocabulary size.
    const auto& vocab = fit.corpus->vocabulary;
    corpus::WordMap<uint64_t> index;
    index.reserve(vocab.size());
    // `emplace` keeps the first index if a word repeats.
    for (uint64_t i = 0; i < vocab.size(); ++i) index.emplace(vocab[i], i);
    Heldout h;
    auto add = [&](std::vector<uint64_t>& doc, std::string_view tok) {
        auto it = index.find(tok);
        if (it == index.end()) {
            ++h.num_oov;
        } else {
            doc.push_back(it->second);
            ++h.num_tokens;
        }
    };
    // A held-out Corpus is matched by string through its own vocabulary. `.at` bounds-checks each
    // stored id.
    if (auto c = try_copy_corpus(data)) {
        h.docs.resize(c->documents.size());
        for (size_t d = 0; d < c->documents.size(); ++d)
            for (uint32_t id : c->documents[d]) add(h.docs[d], c->vocabulary.at(id));
        return h;
    }
    auto lists = try_token_lists(data);
    // Anything that is neither form raises before any sampling.
    if (!lists) throw ValueError("expected a Corpus or a list of token lists (list[list[str]])");
    h.docs.resize(lists->size());
    for (size_t d = 0; d < lists->size(); ++d)
        for (const auto& t : (*lists)[d]) add(h.docs[d], t);
    return h;
}

// Arguments are converted first, then the fitted state is required, then the documents are mapped.
// Sampling runs against the fixed terminal model, with no GIL and with an interrupt-only hook.
nb::object lda_transform(const LDA& self, nb::handle data, nb::handle iters_h, nb::handle burn_in_h,
                         nb::handle num_samples_h, nb::handle sample_interval_h, nb::handle seed_h,
                         nb::handle iterations_h) {
    // The borrow flag is changed through a const object, hence the const_cast.
    SharedBorrow guard(const_cast<LDA&>(self).borrow);
    const TransformArgs a = transform_args(iters_h, burn_in_h, num_samples_h, sample_interval_h, seed_h, iterations_h);
    const LdaFit& fit = fitted_state(self);
    const Heldout h = map_heldout(fit, data);
    const uint64_t K = self.settings.num_topics;
    std::vector<double> rows;
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        // A sample_interval of 0 is raised to 1. With no seed argument, the model's own seed is
        // used, so repeated calls give the same proportions.
        rows = lda::transform_heldout(*fit.model, h.docs, a.iters, a.burn_in, a.num_samples,
                                      std::max<uint64_t>(1, a.sample_interval), a.seed.value_or(self.settings.seed), hook);
    }
    raise_if_pending();
    // The flat rows become a documents-by-K array, with one row per input document, empty
    // documents included.
    return arrays::numpy_f64_2d(h.docs.size(), K, std::move(rows));
}

nb::dict lda_evaluate(const LDA& self, nb::handle data, nb::handle num_particles_h, nb::handle seed_h) {
    SharedBorrow guard(const_cast<LDA&>(self).borrow);
    const uint64_t particles = to_u64("num_particles", num_particles_h);
    const auto seed = opt("seed", seed_h, to_u64);
    const LdaFit& fit = fitted_state(self);
    // Checked after fitted_state, so an unfitted model reports that error first.
    if (particles < 1) throw ValueError("num_particles must be >= 1");
    const Heldout h = map_heldout(fit, data);
    double ll = 0.0;
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        ll = lda::evaluate_heldout(*fit.model, h.docs, particles, seed ? *seed : self.settings.seed, hook);
    }
    raise_if_pending();
    // Example: ll = -460.5 over 100 scored tokens gives exp(4.605), about 100. With no known
    // tokens the division is skipped and NaN is returned.
    const double ppl = h.num_tokens > 0 ? std::exp(-ll / static_cast<double>(h.num_tokens)) : std::nan("");
    nb::dict d = new_dict();
    d["log_likelihood"] = ll;
    d["perplexity"] = ppl;
    d["num_tokens"] = h.num_tokens;
    d["num_oov"] = h.num_oov;
    return d;
}

}  // namespace

// ---- registration

void bind_LDA(nb::module_& m) {
    // The validator runs on construction; the shared topic, theta-draw and document-length members
    // are added next.
    ModelClass<lda::LdaState> c(m, "LDA", kLdaDoc, kParams, validate_settings);
    c.repr({"num_topics", "beta"}).save_load(morvel::save::tag::LDA).settings_members().topic_members();
    // mh_steps is exposed as a setting beyond the record.
    c.settings_beyond_record({"mh_steps"});
    c.theta_draws_member().doc_lengths_member();
    auto& cls = c.cls();
    def_method(cls, "fit",
               "data, *, iters=1000, num_samples=5, sample_interval=25, progress=None, progress_interval=50, "
               "keep_theta_draws=True, num_theta_draws=25, convergence_tol=0.0, check_every=10, num_threads=None, "
               "turbo_merge_every=1",
               &lda_fit,
               MethodDoc{"Fit the model; replaces any earlier fit (a failed or interrupted fit leaves the "
                         "object as it was).",
                         gibbs_fit_arg_docs({
                             {"data", "Corpus or list of list of str",
                              "The training documents: a Corpus, or one list of tokens per document. Every "
                              "word and document is kept (empty documents included); num_topics may not "
                              "exceed the vocabulary size."},
                             {"check_every", "int",
                              "Sweeps between two log-likelihood evaluations recorded in `fit_history` (0: no "
                              "trace). With 'sparse' these are also the points of the `convergence_tol` test; "
                              "'cvb0' tests every sweep, so a fit that stops before `check_every` sweeps has an "
                              "empty `fit_history`. The 'warp' and 'lightlda' samplers record no trace."},
                             {"convergence_tol", "float",
                              "When the main phase stops early (0 runs every sweep); `converged` then reports "
                              "True. 'sparse': the relative change of the log-likelihood between two checks "
                              "(`check_every` sweeps apart) falls below it. 'cvb0': one sweep changes the "
                              "token-topic responsibilities by less than it on average. 'warp' and 'lightlda' "
                              "ignore it."},
                             {"num_threads", "int or None",
                              "Workers of the 'sparse' sampler for this call only; None uses the "
                              "constructor's `num_threads`. Results depend on the worker count."},
                             {"turbo_merge_every", "int",
                              "With 2 or more workers, sweeps each worker runs on its own copy of the counts "
                              "between two merges (at least 1). Larger values cut merge costs but let the "
                              "workers drift apart; the result depends on it."},
                         }),
                         "LDA\nThe fitted model itself, so that `LDA(10).fit(docs)` is the fitted model."});
    def_method(cls, "transform", kTransformParams, &lda_transform,
               MethodDoc{"Topic proportions of new documents, each sampled by Gibbs sampling against the "
                         "fixed terminal count state of the fit (on one thread).",
                         gibbs_transform_args(),
                         "ndarray of shape (D, K)\nTopic proportions of each new document (rows sum to 1)."});
    def_method(cls, "evaluate", "data, *, num_particles=10, seed=None", &lda_evaluate,
               MethodDoc{"Held-out log-likelihood by the left-to-right particle estimator, with perplexity and "
                         "token counts. Words outside the training vocabulary are left out and counted.",
                         {{"data", "Corpus or list of list of str", "The held-out documents."},
                          {"num_particles", "int",
                           "Particles of the estimator (at least 1); more particles lower its variance."},
                          {"seed", "int or None", "Seed of the estimator; None uses the model's seed."}},
                         "dict\n'log_likelihood' (float, summed over documents), 'perplexity' "
                         "(exp(-log_likelihood / num_tokens); NaN without known tokens), 'num_tokens' "
                         "(tokens scored) and 'num_oov' (tokens outside the vocabulary)."});
    def_method(
        cls, "perplexity", "data, *, num_particles=10, seed=None",
        +[](const LDA& self, nb::handle data, nb::handle particles, nb::handle seed) {
            // This runs the full estimator and keeps only the perplexity, so it costs the same as
            // `evaluate`.
            nb::dict d = lda_evaluate(self, data, particles, seed);
            return nb::cast<double>(d["perplexity"]);
        },
        MethodDoc{"Held-out perplexity: the 'perplexity' entry of `evaluate` (lower is better).",
                  {{"data", "Corpus or list of list of str", "The held-out documents."},
                   {"num_particles", "int", "Particles of the left-to-right estimator (at least 1)."},
                   {"seed", "int or None", "Seed of the estimator; None uses the model's seed."}},
                  "float\nexp(-log-likelihood / scored tokens)."});

    // This reads the terminal model, so it reflects any optimisation, not the constructor value.
    c.getter("beta", [](const LDA& s) { return fitted_state(s).model->beta; },
             "float: the topic-word prior of the terminal state (after any optimisation).");
    c.getter("alpha", [](const LDA& s) { return arrays::numpy_f64_1d(fitted_state(s).model->alpha); },
             "ndarray of shape (K,): the document-topic prior of the terminal state (after any optimisation).");
    // The same member function as `fit_history`, registered under a second name.
    c.getter("log_likelihood_history", &ModelClass<lda::LdaState>::history, "Alias of fit_history: (sweep, log-likelihood) pairs.");
    bind_lda_outputs(c);
}

}  // namespace morvel::python
