// The Python `SeededLDA` class: LDA whose named topics are steered by seed-word pseudocounts.
#include "python/seeded.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/save.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/draws.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/gibbs.h"
#include "python/seeds.h"

namespace morvel::python {

namespace {

using seeded::SeededSettings;

// ---- construction

// Must be a dict; its entries are checked after every argument is converted.
void read_seed_words(SeededSettings& s, nb::handle h) {
    // A value that is not a dict raises the frame's TypeError at once. A dict with bad entries
    // does not throw here: its message is parked in s.seed_dict_problem for validate_settings to
    // raise, and s.seed_names and s.seed_words keep what they held before.
    read_seed_dict_arg("seed_words", h, s.seed_names, s.seed_words, s.seed_dict_problem);
}

// The constructor's argument table. Each entry ties an argument name and its default, written as
// Python source text, to the SeededSettings member it fills, and .doc adds the type and
// description. seed_words alone goes through a custom reader, because a dict has to be split into
// two parallel lists rather than converted like a scalar.
const Params<SeededSettings> kParams = {
    custom<SeededSettings>("seed_words", nullptr, false, read_seed_words, nullptr)
        .doc("dict of str to list of str",
             "The seeded topics: topic name -> seed words (at least one topic). Topics come in this order, "
             "then the residual topics. Seeds are matched against the training vocabulary at fit time "
             "(see `seed_match`); a seed that matches no word is ignored."),
    keyword("residual", "0", &SeededSettings::residual)
        .doc("int", "Number of unseeded topics learned freely beside the seeded ones (named residual_1, "
                    "residual_2, ...). Seeded plus residual topics must be at least 2."),
    keyword("alpha", "0.5", &SeededSettings::alpha)
        .doc("float", "Symmetric document-topic Dirichlet prior (finite and > 0)."),
    keyword("beta", "0.1", &SeededSettings::beta)
        .doc("float", "Symmetric topic-word Dirichlet prior (finite and > 0), to which the seed pseudocounts "
                      "are added."),
    keyword("weight", "0.01", &SeededSettings::weight)
        .doc("float",
             "Strength of the seeding, in [0, 1]: each seed word of a topic gets a pseudocount of weight x 100 "
             "in that topic's word prior, times the word's corpus frequency under seed_prior='frequency'. "
             "0 turns seeding off."),
    keyword("seed", "13", &SeededSettings::seed),
    keyword("seed_prior", "'frequency'", &SeededSettings::seed_prior)
        .doc("{'frequency', 'uniform'}",
             "How pseudocounts scale: 'frequency' multiplies them by each seed word's count in the corpus "
             "(frequent seeds pull harder); 'uniform' gives every seed word the same pseudocount (and, with "
             "the 'sparse' sampler, starts seed-word tokens in their topics)."),
    sampler_choice<SeededSettings>("'sparse'")
        .doc("{'sparse', 'warp', 'cvb0'}",
             "The inference algorithm, all with the same seed prior:\n"
             "- 'sparse': seeded collapsed Gibbs sampling; the only one that uses `num_threads`, records "
             "`fit_history`, stops early, accepts a `doc_topic_prior` and reports progress.\n"
             "- 'warp' (alias 'warplda'): WarpLDA Metropolis-Hastings, O(1) per token, single-threaded.\n"
             "- 'cvb0' (alias 'cvb'): deterministic collapsed variational Bayes, single-threaded, no "
             "`theta_draws`."),
    keyword("seed_match", "'fixed'", &SeededSettings::seed_match)
        .doc("{'fixed', 'glob', 'regex'}",
             "How a seed selects vocabulary words: 'fixed' the word itself; 'glob' whole words matching a "
             "pattern with * (any run) and ? (one character); 'regex' every word containing a match of the "
             "regular expression (anchor with ^...$ for whole words)."),
    keyword("case_insensitive", "False", &SeededSettings::case_insensitive)
        .doc("bool", "Match seeds without regard to letter case."),
    workers_keyword("num_threads", "1", &SeededSettings::num_threads)
        .doc("int",
             "Workers of the 'sparse' sampler (0 counts as 1); a fit's own `num_threads` overrides it. With "
             "2 or more the sweeps are batched in parallel and results depend on the worker count (not on "
             "the machine); 'warp' and 'cvb0' ignore it."),
};

// Key order of the settings record. It names ten of the arguments and leaves out seed_words;
// 'sampler' stands for the entry built by sampler_choice.
const std::vector<const char*> kSettingsOrder = {"residual",   "alpha",            "beta", "weight",  "seed_prior",
                                                 "seed_match", "case_insensitive", "seed", "sampler", "num_threads"};

// Runs once every argument has been converted. The deferred seed-dict message goes first, so a
// malformed dict is reported ahead of any other settings problem. Only when all checks pass is the
// requested sampler applied and num_topics cached as topics(), seeded plus residual; for example,
// 2 seed topics with residual=8 give 10.
void validate_settings(SeededSettings& s) {
    if (s.seed_dict_problem) throw ValueError(*s.seed_dict_problem);
    if (auto problem = seeded::settings_problem(s)) throw ValueError(*problem);
    seeded::set_sampler(s, s.requested_sampler);
    s.num_topics = s.topics();
}

// ---- fit

nb::object seeded_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle doc_topic_prior_h,
                      nb::handle keep_theta_draws_h, nb::handle num_theta_draws_h, nb::handle convergence_tol_h,
                      nb::handle check_every_h, nb::handle num_threads_h, nb::handle progress) {
    SeededLDA& self = nb::cast<SeededLDA&>(self_h);
    // The exclusive borrow is held for the whole call, including the GIL-free fit, while the
    // result accessors below take a SharedBorrow of the same object.
    ExclusiveBorrow guard(self.borrow);
    const SeededSettings& s = self.settings;
    seeded::SeededFitOptions o;
    // Every argument is converted before the corpus is built, so a mistyped keyword fails without
    // any corpus work.
    o.iters = to_u64("iters", iters_h);
    o.keep_theta_draws = to_bool("keep_theta_draws", keep_theta_draws_h);
    o.num_theta_draws = to_u64("num_theta_draws", num_theta_draws_h);
    o.convergence_tol = to_f64("convergence_tol", convergence_tol_h);
    o.check_every = to_u64("check_every", check_every_h);
    // Left empty when the caller passes None, which defers to the constructor's num_threads below.
    const auto num_threads = opt("num_threads", num_threads_h, to_u64);

    ensure_finite_nonneg("convergence_tol", o.convergence_tol);
    // The call's num_threads wins over the constructor's, and 0 is raised to 1. None with a
    // constructor value of 0 gives one worker; num_threads=4 gives four.
    o.workers = std::max<uint64_t>(1, num_threads ? *num_threads : s.num_threads);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const size_t D = corpus.num_docs();
    const uint64_t K = s.topics();
    // Checked before seeds are matched against the vocabulary and before the prior's D x K shape
    // is tested.
    if (D == 0) throw ValueError("corpus contains no documents");
    // Seeds are matched against this corpus's vocabulary under the settings, so the same dict can
    // select different word ids on another corpus.
    seeded::SeedInputs seeds = seeded::resolve_seeds(s, corpus);
    // An omitted argument and an explicit None both mean no per-document prior. Otherwise the rows
    // must form a D x K table, checked against this corpus and the settings' topic count.
    if (doc_topic_prior_h.is_valid() && !doc_topic_prior_h.is_none()) {
        Rows rows = parse_feature_rows(doc_topic_prior_h);
        seeded::check_doc_topic_prior(rows, D, K);
        o.doc_prior = std::move(rows);
    }
    // Sized from num_theta_draws, D and K before the fit starts, so a large request is flagged up
    // front.
    warn_theta_draw_memory(o.keep_theta_draws, o.num_theta_draws, D, K);

    // cb lives at function scope, outside the branch below, for as long as the hook built from it
    // is in use during the fit.
    ProgressCallback cb;
    ProgressFn hook;
    // The 'warp' and 'cvb0' paths reject a doc_topic_prior and get a hook that watches only for
    // interrupts. Only 'sparse' resolves a progress reporter, so the progress argument is ignored
    // for the others.
    if (s.use_cvb0 || s.use_warp) {
        if (o.doc_prior)
            throw ValueError(fmt::format("sampler=\"{}\" does not support doc_topic_prior yet; use sampler=\"sparse\"",
                                         s.sampler_name()));
        hook = interrupt_hook();
    } else {
        cb = resolve_progress(progress, "SeededLDA");
        hook = progress_hook(cb);
    }
    seeded::SeededFit fit;
    {
        // The GIL is released for the fit; the corpus and resolved seeds are moved into it and are
        // not used again here.
        nb::gil_scoped_release unlocked;
        fit = seeded::fit_seeded(s, o, std::move(corpus), std::move(seeds), hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    MORVEL_ASSERT(fit.fitted, "fit stopped without a pending exception");
    // The previous fit is replaced only on success. Returning self lets calls chain, as in model =
    // SeededLDA(seeds).fit(docs).
    self.fit = std::move(fit);
    return nb::borrow(self_h);
}

// ---- results

nb::object seeded_log_likelihood(const SeededLDA& self) {
    // fit_history entries are (sweep, log-likelihood) pairs, so back().second is the last recorded
    // value. The history is empty after a fit with check_every=0 or with the 'warp' or 'cvb0'
    // samplers.
    SharedBorrow guard(flag(self));
    const auto& history = fitted_state(self).fit_history;
    if (history.empty()) throw RuntimeError("no log-likelihood was recorded (fit with check_every > 0)");
    return nb::cast(history.back().second);
}

// Feeds seed_prior_matrix, which recomputes the pseudocounts from the stored training corpus; a
// fitted state without a corpus cannot give them.
const corpus::Corpus& stored_corpus(const SeededLDA& self) {
    const auto& fit = fitted_state(self);
    if (!fit.corpus) throw RuntimeError("this model holds no training corpus");
    return *fit.corpus;
}

}  // namespace

// ---- registration

void bind_SeededLDA(nb::module_& m) {
    // Registers the class with its docstring, the argument table and validate_settings, which runs
    // after argument conversion on every construction.
    ModelClass<seeded::SeededState> c(
        m, "SeededLDA",
        "Seeded (guided) LDA: named topics steered toward a few seed words each by pseudocounts in their "
        "topic-word prior, beside freely learned residual topics.\n\n"
        "Use it when you know some themes in advance and want topics that are about them (and named after "
        "them), while the rest of each topic's vocabulary is learned from the data:\n\n"
        "    >>> seeds = {\"network\": [\"socket\", \"tcp\"], \"printing\": [\"printer\", \"page\"]}\n"
        "    >>> model = SeededLDA(seeds, residual=8).fit(docs, iters=500)\n"
        "    >>> model.top_words(8, topic=0)\n\n"
        "Reproducibility: the same data, settings and seed give the same result, bit for bit; the 'sparse' "
        "sampler with 2 or more workers depends on the worker count, 'warp' and 'cvb0' do not.",
        kParams, validate_settings);
    // The settings record follows kSettingsOrder, and saved models carry the SeededLDA tag.
    c.settings_order(kSettingsOrder).settings_members().save_load(morvel::save::tag::SeededLDA);
    c.settings_beyond_record({"num_threads"});
    c.estimate_members().converged_members().fit_history_member().topic_names_member();
    c.top_words_member(TopicRangeError::Plain).coherence_member().theta_draws_member().doc_lengths_member();
    // Transform uses the symmetric alpha even after a fit with doc_topic_prior, since that prior
    // has rows only for the training documents.
    c.gibbs_transform_member(
        "Document-topic proportions of new documents by Gibbs sampling against topic_word under the symmetric "
        "alpha.");
    auto& cls = c.cls();
    cls.def("__repr__", [](const SeededLDA& self) {
        // Reads settings and fit state under a shared borrow. The seeded count is the number of
        // seed-dict keys: the docstring's two-topic dict with residual=8 shows seeded=2,
        // residual=8.
        SharedBorrow guard(flag(self));
        return fmt::format("SeededLDA(seeded={}, residual={}, fitted={})", self.settings.seed_names.size(),
                           self.settings.residual, fmt_bool(self.fit.fitted));
    });
    def_method(cls, "fit",
               "data, *, iters=2000, doc_topic_prior=None, keep_theta_draws=True, num_theta_draws=25, "
               "convergence_tol=0.0, check_every=10, num_threads=None, progress=None",
               &seeded_fit,
               MethodDoc{"Fit the model; replaces any earlier fit (a failed or interrupted fit leaves the "
                         "object as it was).",
                         gibbs_fit_arg_docs({
                             {"iters", "int", "Sweeps over the corpus (each resamples every token once)."},
                             {"doc_topic_prior", "array_like of shape (D, K) or None",
                              "A Dirichlet prior per document replacing `alpha` (entries finite and > 0), for "
                              "steering documents toward topics. 'sparse' sampler only."},
                             {"keep_theta_draws", "bool",
                              "Keep posterior draws of the document-topic proportions, available as "
                              "`theta_draws` ('sparse' and 'warp')."},
                             {"convergence_tol", "float",
                              "Relative change of the log-likelihood between two checks below which the fit "
                              "stops early (0 runs every sweep); `converged` then reports True. 'sparse' only."},
                             {"check_every", "int",
                              "Sweeps between two log-likelihood records in `fit_history` (0: none). "
                              "'sparse' only."},
                             {"num_threads", "int or None",
                              "Workers of the 'sparse' sampler for this call only; None uses the "
                              "constructor's `num_threads`."},
                             {"progress", "bool, callable or None",
                              "Progress reporting of the 'sparse' sampler (None: a tqdm bar on a terminal; "
                              "True always; False never; a callable receives each report as a dict). Ctrl-C "
                              "stops every sampler and leaves the model as it was."},
                         }),
                         "SeededLDA\nThe fitted model itself."});
    // The unary plus turns the capture-less lambda into a plain function pointer for def_method.
    def_method(cls, "log_likelihood", "", +[](const SeededLDA& s) { return seeded_log_likelihood(s); },
               MethodDoc{"The last log-likelihood recorded in `fit_history` (RuntimeError when none was "
                         "recorded: a fit with check_every=0 or another sampler than 'sparse').",
                         {},
                         "float"});

    // Reads the same history as fit_history, through ModelClass::history.
    c.getter("log_likelihood_history", &ModelClass<seeded::SeededState>::history,
             "Alias of fit_history: (sweep, log-likelihood) pairs.");
    c.getter("alpha",
             [](const SeededLDA& s) {
                 // Called only for its check on the fit state; its result is discarded and the
                 // array is built from the settings alone. For example, alpha=0.5 with 2 seeded
                 // and 8 residual topics gives ten entries of 0.5.
                 fitted_state(s);
                 return arrays::numpy_f64_1d(std::vector<double>(s.settings.topics(), s.settings.alpha));
             },
             "ndarray of shape (K,): the symmetric document-topic prior, `alpha` for every topic.");
    c.getter("seed_prior_matrix",
             [](const SeededLDA& s) {
                 // Recomputed on every access from the stored corpus and the current settings
                 // rather than kept from the fit. The matrix has K rows and one column per word of
                 // the corpus vocabulary.
                 const corpus::Corpus& corpus = stored_corpus(s);
                 return arrays::numpy_f64_2d(s.settings.topics(), corpus.num_words(),
                                             seeded::seed_prior_matrix(s.settings, corpus));
             },
             "ndarray of shape (K, V): the seed pseudocounts added to each topic's word prior (zero outside the "
             "seed words and in residual rows), from the training corpus and the settings.");
}

}  // namespace morvel::python
