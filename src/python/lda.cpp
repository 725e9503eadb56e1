// The Python `LDA` class: construction, settings, fit, getters, save/load, held-out inference.
#include "python/lda.h"
#include "python/frame/pyobj.h"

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

const Params<LdaSettings> kParams = {
    count_positional("num_topics", &LdaSettings::num_topics),
    keyword("alpha_sum", "None", &LdaSettings::alpha_sum),
    keyword("beta", "0.01", &LdaSettings::beta),
    keyword("optimize_interval", "50", &LdaSettings::optimize_interval),
    keyword("burn_in", "200", &LdaSettings::burn_in),
    keyword("seed", "13", &LdaSettings::seed),
    workers_keyword("num_threads", "1", &LdaSettings::num_threads),
    sampler_choice<LdaSettings>("'sparse'"),
    keyword("mh_steps", "2", &LdaSettings::mh_steps),
    keyword("use_symmetric_alpha", "False", &LdaSettings::use_symmetric_alpha),
    custom<LdaSettings>(
        "init", "'random'", true, [](LdaSettings& s, nb::handle h) { s.requested_init = to_str("init", h); },
        [](const LdaSettings& s) { return nb::cast(std::string(s.spectral_init ? "spectral" : "random")); }),
};

// Checks across the converted arguments, in the documented order.
void validate_settings(LdaSettings& s) {
    if (auto problem = lda::prior_problem(s.beta, s.alpha_sum)) throw ValueError(*problem);
    lda::set_sampler(s, s.requested_sampler);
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
    LDA& self = nb::cast<LDA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    lda::LdaFitOptions o;
    static_cast<gibbs::FitOptions&>(o) =
        fit_options(iters_h, num_samples_h, sample_interval_h, progress_interval_h, keep_theta_draws_h,
                    num_theta_draws_h, convergence_tol_h, check_every_h);
    o.num_threads = opt("num_threads", num_threads_h, to_u64);
    o.turbo_merge_every = to_u64("turbo_merge_every", turbo_merge_every_h);

    ensure_finite_nonneg("convergence_tol", o.convergence_tol);
    const ProgressCallback cb = resolve_progress(progress, "LDA");
    if (o.num_samples < 1)
        throw ValueError(
            "num_samples must be >= 1 (num_samples=0 would leave phi/theta all-zero); use num_samples=1 for the "
            "terminal Gibbs state");
    corpus::Corpus corpus = corpus_from_fit_arg(data, "fit() expects a Corpus or a list of token lists (list[list[str]])");
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    const uint64_t K = self.settings.num_topics, V = corpus.vocabulary.size();
    if (K > V)
        throw ValueError(fmt::format(
            "num_topics ({}) exceeds the vocabulary size ({}): there are not enough distinct word types to form "
            "that many topics, so the surplus topics would be empty. Lower num_topics to at most {}, or supply a "
            "corpus with a larger vocabulary.",
            K, V, V));
    warn_theta_draw_memory(o.keep_theta_draws, o.num_theta_draws, corpus.documents.size(), K);

    const ProgressFn hook = progress_hook(cb);
    std::optional<LdaFit> result;
    {
        nb::gil_scoped_release unlocked;
        result = lda::fit_lda(self.settings, o, std::move(corpus), hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    MORVEL_ASSERT(result->fitted, "fit stopped without a pending exception");
    self.fit = std::move(*result);
    return nb::borrow(self_h);
}

// ---- getters

// ---- held-out data

struct Heldout {
    std::vector<std::vector<uint64_t>> docs;
    uint64_t num_tokens = 0;
    uint64_t num_oov = 0;
};

// Exact string match against the training vocabulary (no lowercasing); unknown tokens dropped,
// documents never dropped.
Heldout map_heldout(const LdaFit& fit, nb::handle data) {
    const auto& vocab = fit.corpus->vocabulary;
    corpus::WordMap<uint64_t> index;
    index.reserve(vocab.size());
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
    if (auto c = try_copy_corpus(data)) {
        h.docs.resize(c->documents.size());
        for (size_t d = 0; d < c->documents.size(); ++d)
            for (uint32_t id : c->documents[d]) add(h.docs[d], c->vocabulary.at(id));
        return h;
    }
    auto lists = try_token_lists(data);
    if (!lists) throw ValueError("expected a Corpus or a list of token lists (list[list[str]])");
    h.docs.resize(lists->size());
    for (size_t d = 0; d < lists->size(); ++d)
        for (const auto& t : (*lists)[d]) add(h.docs[d], t);
    return h;
}

nb::object lda_transform(const LDA& self, nb::handle data, nb::handle iters_h, nb::handle burn_in_h,
                         nb::handle num_samples_h, nb::handle sample_interval_h, nb::handle seed_h,
                         nb::handle iterations_h) {
    SharedBorrow guard(const_cast<LDA&>(self).borrow);
    const TransformArgs a = transform_args(iters_h, burn_in_h, num_samples_h, sample_interval_h, seed_h, iterations_h);
    const LdaFit& fit = fitted_state(self);
    const Heldout h = map_heldout(fit, data);
    const uint64_t K = self.settings.num_topics;
    std::vector<double> rows;
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        rows = lda::transform_heldout(*fit.model, h.docs, a.iters, a.burn_in, a.num_samples,
                                      std::max<uint64_t>(1, a.sample_interval), a.seed.value_or(self.settings.seed), hook);
    }
    raise_if_pending();
    return arrays::numpy_f64_2d(h.docs.size(), K, std::move(rows));
}

nb::dict lda_evaluate(const LDA& self, nb::handle data, nb::handle num_particles_h, nb::handle seed_h) {
    SharedBorrow guard(const_cast<LDA&>(self).borrow);
    const uint64_t particles = to_u64("num_particles", num_particles_h);
    const auto seed = opt("seed", seed_h, to_u64);
    const LdaFit& fit = fitted_state(self);
    if (particles < 1) throw ValueError("num_particles must be >= 1");
    const Heldout h = map_heldout(fit, data);
    double ll = 0.0;
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        ll = lda::evaluate_heldout(*fit.model, h.docs, particles, seed ? *seed : self.settings.seed, hook);
    }
    raise_if_pending();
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
    ModelClass<lda::LdaState> c(m, "LDA", "Latent Dirichlet allocation fitted by collapsed Gibbs sampling or CVB0.",
                                kParams, validate_settings);
    c.repr({"num_topics", "beta"}).save_load(morvel::save::tag::LDA).settings_members().topic_members();
    c.theta_draws_member().doc_lengths_member();
    auto& cls = c.cls();
    def_method(cls, "fit",
               "data, *, iters=1000, num_samples=5, sample_interval=25, progress=None, progress_interval=50, "
               "keep_theta_draws=True, num_theta_draws=25, convergence_tol=0.0, check_every=10, num_threads=None, "
               "turbo_merge_every=1",
               &lda_fit, "Fit the model to a Corpus or a list of token lists; returns the model.");
    def_method(cls, "transform", kTransformParams, &lda_transform,
               "Document-topic proportions of new documents (per-document Gibbs sampling).");
    def_method(cls, "evaluate", "data, *, num_particles=10, seed=None", &lda_evaluate,
               "Held-out log-likelihood (left-to-right estimator), perplexity and token counts.");
    def_method(
        cls, "perplexity", "data, *, num_particles=10, seed=None",
        +[](const LDA& self, nb::handle data, nb::handle particles, nb::handle seed) {
            nb::dict d = lda_evaluate(self, data, particles, seed);
            return nb::cast<double>(d["perplexity"]);
        },
        "Held-out perplexity (see evaluate).");

    c.getter("beta", [](const LDA& s) { return fitted_state(s).model->beta; }, "Topic-word prior after optimisation.");
    c.getter("alpha", [](const LDA& s) { return arrays::numpy_f64_1d(fitted_state(s).model->alpha); },
             "Document-topic prior after optimisation.");
    c.getter("log_likelihood_history", &ModelClass<lda::LdaState>::history, "Alias of fit_history.");
    bind_lda_outputs(c);
}

}  // namespace morvel::python
