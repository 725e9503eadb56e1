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
#include "python/seeds.h"

namespace morvel::python {

namespace {

using seeded::SeededSettings;

// ---- construction

// Must be a dict; its entries are checked after every argument is converted.
void read_seed_words(SeededSettings& s, nb::handle h) {
    read_seed_dict_arg("seed_words", h, s.seed_names, s.seed_words, s.seed_dict_problem);
}

const Params<SeededSettings> kParams = {
    custom<SeededSettings>("seed_words", nullptr, false, read_seed_words, nullptr),
    keyword("residual", "0", &SeededSettings::residual),
    keyword("alpha", "0.5", &SeededSettings::alpha),
    keyword("beta", "0.1", &SeededSettings::beta),
    keyword("weight", "0.01", &SeededSettings::weight),
    keyword("seed", "13", &SeededSettings::seed),
    keyword("seed_prior", "'frequency'", &SeededSettings::seed_prior),
    sampler_choice<SeededSettings>("'sparse'"),
    keyword("seed_match", "'fixed'", &SeededSettings::seed_match),
    keyword("case_insensitive", "False", &SeededSettings::case_insensitive),
    workers_keyword("num_threads", "1", &SeededSettings::num_threads),
};

const std::vector<const char*> kSettingsOrder = {"residual",   "alpha",            "beta", "weight",  "seed_prior",
                                                 "seed_match", "case_insensitive", "seed", "sampler", "num_threads"};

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
    ExclusiveBorrow guard(self.borrow);
    const SeededSettings& s = self.settings;
    seeded::SeededFitOptions o;
    o.iters = to_u64("iters", iters_h);
    o.keep_theta_draws = to_bool("keep_theta_draws", keep_theta_draws_h);
    o.num_theta_draws = to_u64("num_theta_draws", num_theta_draws_h);
    o.convergence_tol = to_f64("convergence_tol", convergence_tol_h);
    o.check_every = to_u64("check_every", check_every_h);
    const auto num_threads = opt("num_threads", num_threads_h, to_u64);

    ensure_finite_nonneg("convergence_tol", o.convergence_tol);
    o.workers = std::max<uint64_t>(1, num_threads ? *num_threads : s.num_threads);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const size_t D = corpus.num_docs();
    const uint64_t K = s.topics();
    if (D == 0) throw ValueError("corpus contains no documents");
    seeded::SeedInputs seeds = seeded::resolve_seeds(s, corpus);
    if (doc_topic_prior_h.is_valid() && !doc_topic_prior_h.is_none()) {
        Rows rows = parse_features(doc_topic_prior_h);
        seeded::check_doc_topic_prior(rows, D, K);
        o.doc_prior = std::move(rows);
    }
    warn_theta_draw_memory(o.keep_theta_draws, o.num_theta_draws, D, K);

    ProgressCallback cb;
    ProgressFn hook;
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
        nb::gil_scoped_release unlocked;
        fit = seeded::fit_seeded(s, o, std::move(corpus), std::move(seeds), hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    MORVEL_ASSERT(fit.fitted, "fit stopped without a pending exception");
    self.fit = std::move(fit);
    return nb::borrow(self_h);
}

// ---- results

nb::object seeded_log_likelihood(const SeededLDA& self) {
    SharedBorrow guard(flag(self));
    const auto& history = fitted_state(self).fit_history;
    if (history.empty()) throw RuntimeError("no log-likelihood was recorded (fit with check_every > 0)");
    return nb::cast(history.back().second);
}

const corpus::Corpus& stored_corpus(const SeededLDA& self) {
    const auto& fit = fitted_state(self);
    if (!fit.corpus) throw RuntimeError("this model holds no training corpus");
    return *fit.corpus;
}

}  // namespace

// ---- registration

void bind_SeededLDA(nb::module_& m) {
    ModelClass<seeded::SeededState> c(
        m, "SeededLDA",
        "Seeded (guided) LDA: named topics steered toward a few seed words each by pseudocounts in their "
        "topic-word prior, beside freely learned residual topics.",
        kParams, validate_settings);
    c.settings_order(kSettingsOrder).settings_members().save_load(morvel::save::tag::SeededLDA);
    c.estimate_members().converged_members().fit_history_member().topic_names_member();
    c.top_words_member(TopicRangeError::Plain).coherence_member().theta_draws_member().doc_lengths_member();
    c.gibbs_transform_member(
        "Document-topic proportions of new documents by Gibbs sampling against topic_word under the symmetric "
        "alpha.");
    auto& cls = c.cls();
    cls.def("__repr__", [](const SeededLDA& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("SeededLDA(seeded={}, residual={}, fitted={})", self.settings.seed_names.size(),
                           self.settings.residual, fmt_bool(self.fit.fitted));
    });
    def_method(cls, "fit",
               "data, *, iters=2000, doc_topic_prior=None, keep_theta_draws=True, num_theta_draws=25, "
               "convergence_tol=0.0, check_every=10, num_threads=None, progress=None",
               &seeded_fit, "Fit the model to a Corpus or a list of token lists; returns the model.");
    def_method(cls, "log_likelihood", "", +[](const SeededLDA& s) { return seeded_log_likelihood(s); },
               "The last recorded log-likelihood of the fit.");

    c.getter("log_likelihood_history", &ModelClass<seeded::SeededState>::history, "Alias of fit_history.");
    c.getter("alpha",
             [](const SeededLDA& s) {
                 fitted_state(s);
                 return arrays::numpy_f64_1d(std::vector<double>(s.settings.topics(), s.settings.alpha));
             },
             "The symmetric document-topic prior, one entry per topic.");
    c.getter("seed_prior_matrix",
             [](const SeededLDA& s) {
                 const corpus::Corpus& corpus = stored_corpus(s);
                 return arrays::numpy_f64_2d(s.settings.topics(), corpus.num_words(),
                                             seeded::seed_prior_matrix(s.settings, corpus));
             },
             "Seed pseudocounts added to each topic's word prior (topics, words), from the stored corpus and "
             "settings.");
}

}  // namespace morvel::python
