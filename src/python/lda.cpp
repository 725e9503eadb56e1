// The Python `LDA` class: construction, settings, fit, getters, save/load, held-out inference.
#include "python/lda.h"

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
#include "python/lda_output.h"

namespace morvel::python {

namespace {

using lda::LdaFit;
using lda::LdaSettings;

nb::list str_list(const std::vector<std::string>& v) {
    nb::list out;
    for (const auto& s : v) out.append(nb::str(s.data(), s.size()));
    return out;
}


// ---- construction

void lda_init(LDA* self, nb::handle num_topics, nb::handle alpha_sum, nb::handle beta, nb::handle optimize_interval,
              nb::handle burn_in, nb::handle seed, nb::handle num_threads, nb::handle sampler, nb::handle mh_steps,
              nb::handle use_symmetric_alpha, nb::handle init) {
    LdaSettings s;
    s.num_topics = error::require_count("num_topics", to_i64("num_topics", num_topics));
    s.alpha_sum = opt("alpha_sum", alpha_sum, to_f64);
    s.beta = to_f64("beta", beta);
    s.optimize_interval = to_u64("optimize_interval", optimize_interval);
    s.burn_in = to_u64("burn_in", burn_in);
    s.seed = to_u64("seed", seed);
    const uint64_t threads = to_u64("num_threads", num_threads);
    const std::string sampler_name = to_str("sampler", sampler);
    s.mh_steps = to_u64("mh_steps", mh_steps);
    s.use_symmetric_alpha = to_bool("use_symmetric_alpha", use_symmetric_alpha);
    const std::string init_name = to_str("init", init);

    if (auto problem = lda::prior_problem(s.beta, s.alpha_sum)) throw ValueError(*problem);
    lda::set_sampler(s, sampler_name);
    if (init_name == "spectral")
        s.spectral_init = true;
    else if (init_name != "random")
        throw ValueError("init must be 'spectral' or 'random'");
    s.num_threads = std::max<uint64_t>(1, threads);
    new (self) LDA{};
    self->settings = s;
}

// ---- fit

nb::object lda_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle num_samples_h,
                   nb::handle sample_interval_h, nb::handle progress, nb::handle progress_interval_h,
                   nb::handle keep_theta_draws_h, nb::handle num_theta_draws_h, nb::handle convergence_tol_h,
                   nb::handle check_every_h, nb::handle num_threads_h, nb::handle turbo_merge_every_h) {
    LDA& self = nb::cast<LDA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    lda::LdaFitOptions o;
    o.iters = to_u64("iters", iters_h);
    o.num_samples = to_u64("num_samples", num_samples_h);
    o.sample_interval = to_u64("sample_interval", sample_interval_h);
    o.progress_interval = to_u64("progress_interval", progress_interval_h);
    o.keep_theta_draws = to_bool("keep_theta_draws", keep_theta_draws_h);
    o.num_theta_draws = to_u64("num_theta_draws", num_theta_draws_h);
    o.convergence_tol = to_f64("convergence_tol", convergence_tol_h);
    o.check_every = to_u64("check_every", check_every_h);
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

nb::dict settings_dict(const LdaSettings& s) {
    nb::dict d;
    d["num_topics"] = s.num_topics;
    d["alpha_sum"] = s.alpha_sum ? nb::object(nb::float_(*s.alpha_sum)) : nb::none();
    d["beta"] = s.beta;
    d["optimize_interval"] = s.optimize_interval;
    d["burn_in"] = s.burn_in;
    d["seed"] = s.seed;
    d["num_threads"] = s.num_threads;
    d["sampler"] = s.sampler_name();
    d["mh_steps"] = s.mh_steps;
    d["use_symmetric_alpha"] = s.use_symmetric_alpha;
    d["init"] = s.spectral_init ? "spectral" : "random";
    return d;
}

nb::object arr2_numpy(const morvel::arrays::Arr2& a) { return arrays::numpy_f64_2d(a.rows, a.cols, a.data); }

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
    uint64_t iters = to_u64("iters", iters_h);
    const uint64_t burn_in = to_u64("burn_in", burn_in_h);
    const uint64_t num_samples = to_u64("num_samples", num_samples_h);
    const uint64_t sample_interval = std::max<uint64_t>(1, to_u64("sample_interval", sample_interval_h));
    const auto seed = opt("seed", seed_h, to_u64);
    const auto iterations = opt("iterations", iterations_h, to_u64);
    iters = resolve_iters_deprecated(iters, iterations);
    const LdaFit& fit = fitted_state(self);
    const Heldout h = map_heldout(fit, data);
    const uint64_t K = self.settings.num_topics;
    std::vector<double> rows;
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        rows = lda::transform_heldout(*fit.model, h.docs, iters, burn_in, num_samples, sample_interval,
                                      seed ? *seed : self.settings.seed, hook);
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
    nb::dict d;
    d["log_likelihood"] = ll;
    d["perplexity"] = ppl;
    d["num_tokens"] = h.num_tokens;
    d["num_oov"] = h.num_oov;
    return d;
}

// ---- persistence

void lda_save(const LDA& self, nb::handle path_h) {
    SharedBorrow guard(const_cast<LDA&>(self).borrow);
    const std::string path = to_str("path", path_h);
    fitted_state(self);
    const lda::LdaState state = lda::LdaState::from(self.settings, self.fit);
    save::write_state(path, morvel::save::tag::LDA, state);
}

nb::object lda_load(nb::handle path_h) {
    const std::string path = to_str("path", path_h);
    lda::LdaState state = save::load_state<lda::LdaState>(path, morvel::save::tag::LDA);
    nb::object obj = nb::inst_alloc(nb::type<LDA>());
    LDA* self = nb::inst_ptr<LDA>(obj);
    new (self) LDA{};
    nb::inst_mark_ready(obj);
    std::move(state).into(self->settings, self->fit);
    return obj;
}

}  // namespace

const LdaFit& fitted_state(const LDA& self) {
    if (!self.fit.fitted) throw RuntimeError(kNotFitted);
    // A fitted object always carries these (fit and load both guarantee it).
    MORVEL_ASSERT(self.fit.model && self.fit.corpus && self.fit.phi && self.fit.theta,
                  "fitted LDA without its fitted state");
    return self.fit;
}

// ---- shared fold-in

nb::object transform_gibbs(nb::handle data, const std::vector<std::string>& vocabulary, std::span<const double> phi,
                           uint64_t K, std::span<const double> alpha, uint64_t iters, uint64_t burn_in,
                           uint64_t num_samples, uint64_t sample_interval, uint64_t seed) {
    // phi's rows must cover every vocabulary id; they may be wider (ids beyond are never drawn).
    MORVEL_ASSERT(K > 0 && phi.size() % K == 0 && phi.size() / K >= vocabulary.size(),
                  "transform_gibbs: phi does not cover the vocabulary");
    const uint64_t V = phi.size() / K;
    std::vector<std::vector<uint32_t>> docs = docs_to_ids(vocabulary, data);
    MORVEL_ASSERT(alpha.size() >= K, "transform_gibbs: alpha has fewer than K values");
    gibbs::FoldInOpts o{iters, burn_in, num_samples, sample_interval, seed};
    std::vector<double> rows;
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        rows = gibbs::fold_in(docs, phi, K, V, alpha, o, hook);  // the prior total sums every given entry
    }
    raise_if_pending();
    return arrays::numpy_f64_2d(docs.size(), K, std::move(rows));
}

nb::object transform_gibbs(nb::handle data, const std::vector<std::string>& vocabulary, nb::handle phi,
                           std::span<const double> alpha, uint64_t iters, uint64_t burn_in, uint64_t num_samples,
                           uint64_t sample_interval, uint64_t seed) {
    auto m = arrays::try_read_f64_2d(phi);
    MORVEL_ASSERT(m.has_value(), "transform_gibbs: phi must be a 2-D float64 array");
    return transform_gibbs(data, vocabulary, m->data, m->rows, alpha, iters, burn_in, num_samples, sample_interval,
                           seed);
}

// ---- registration

void bind_LDA(nb::module_& m) {
    auto arg = [](const char* name) { return nb::arg(name).none(); };
    nb::class_<LDA> cls(m, "LDA", "Latent Dirichlet allocation fitted by collapsed Gibbs sampling or CVB0.");
    cls.def("__init__", &lda_init,
            nb::sig("def __init__(self, num_topics, *, alpha_sum=None, beta=0.01, optimize_interval=50, "
                    "burn_in=200, seed=13, num_threads=1, sampler='sparse', mh_steps=2, "
                    "use_symmetric_alpha=False, init='random')"),
            arg("num_topics"), nb::kw_only(), arg("alpha_sum") = nb::none(), arg("beta") = 0.01,
            arg("optimize_interval") = 50, arg("burn_in") = 200, arg("seed") = 13, arg("num_threads") = 1,
            arg("sampler") = "sparse", arg("mh_steps") = 2, arg("use_symmetric_alpha") = false,
            arg("init") = "random");
    cls.def("fit", &lda_fit,
            nb::sig("def fit(self, data, *, iters=1000, num_samples=5, sample_interval=25, progress=None, "
                    "progress_interval=50, keep_theta_draws=True, num_theta_draws=25, convergence_tol=0.0, "
                    "check_every=10, num_threads=None, turbo_merge_every=1)"),
            arg("data"), nb::kw_only(), arg("iters") = 1000, arg("num_samples") = 5,
            arg("sample_interval") = 25, arg("progress") = nb::none(), arg("progress_interval") = 50,
            arg("keep_theta_draws") = true, arg("num_theta_draws") = 25, arg("convergence_tol") = 0.0,
            arg("check_every") = 10, arg("num_threads") = nb::none(), arg("turbo_merge_every") = 1,
            "Fit the model to a Corpus or a list of token lists; returns the model.");
    cls.def("transform", &lda_transform,
            nb::sig("def transform(self, data, *, iters=100, burn_in=10, num_samples=10, sample_interval=5, "
                    "seed=None, iterations=None)"),
            arg("data"), nb::kw_only(), arg("iters") = 100, arg("burn_in") = 10, arg("num_samples") = 10,
            arg("sample_interval") = 5, arg("seed") = nb::none(), arg("iterations") = nb::none(),
            "Document-topic proportions of new documents (per-document Gibbs sampling).");
    cls.def("evaluate", &lda_evaluate, nb::sig("def evaluate(self, data, *, num_particles=10, seed=None)"),
            arg("data"), nb::kw_only(), arg("num_particles") = 10, arg("seed") = nb::none(),
            "Held-out log-likelihood (left-to-right estimator), perplexity and token counts.");
    cls.def(
        "perplexity",
        [](const LDA& self, nb::handle data, nb::handle particles, nb::handle seed) {
            nb::dict d = lda_evaluate(self, data, particles, seed);
            return nb::cast<double>(d["perplexity"]);
        },
        nb::sig("def perplexity(self, data, *, num_particles=10, seed=None)"), arg("data"), nb::kw_only(),
        arg("num_particles") = 10, arg("seed") = nb::none(), "Held-out perplexity (see evaluate).");
    cls.def("save", &lda_save, nb::sig("def save(self, path)"), arg("path"), "Save the fitted model to a file.");
    cls.def_static(
        "load", &lda_load,
        nb::sig("@staticmethod\ndef load(path)"), arg("path"), "Load a model saved by save().");
    cls.def("__repr__", [](const LDA& self) {
        SharedBorrow guard(const_cast<LDA&>(self).borrow);
        return fmt::format("LDA(num_topics={}, beta={}, fitted={})", self.settings.num_topics,
                           fmt_real(self.settings.beta), fmt_bool(self.fit.fitted));
    });

    // Getters. Each holds a shared borrow for its duration.
    auto ro = [&](const char* name, auto fn, const char* doc) {
        cls.def_prop_ro(
            name,
            [fn](const LDA& self) -> nb::object {
                SharedBorrow guard(const_cast<LDA&>(self).borrow);
                return nb::cast(fn(self));
            },
            doc);
    };
    ro("seed", [](const LDA& s) { return s.settings.seed; }, "Seed of the model generator.");
    ro("num_topics", [](const LDA& s) { return s.settings.num_topics; }, "Number of topics.");
    ro("settings", [](const LDA& s) { return settings_dict(s.settings); }, "Constructor configuration.");
    ro("theta_draws",
       [](const LDA& s) -> nb::object {
           if (!s.fit.theta_draws) return nb::none();
           const auto& a = *s.fit.theta_draws;
           return arrays::numpy_f32_3d(a.d0, a.d1, a.d2, a.data);
       },
       "Kept posterior draws of document-topic proportions (draws, documents, topics), or None.");
    ro("beta", [](const LDA& s) { return fitted_state(s).model->beta; }, "Topic-word prior after optimisation.");
    ro("alpha", [](const LDA& s) { return arrays::numpy_f64_1d(fitted_state(s).model->alpha); },
       "Document-topic prior after optimisation.");
    auto converged = [](const LDA& s) { return fitted_state(s).converged; };
    ro("converged", converged, "Whether the last fit stopped early on convergence_tol.");
    ro("early_stopped", converged, "Alias of converged.");
    ro("doc_names", [](const LDA& s) { return str_list(fitted_state(s).corpus->doc_names); }, "Document names.");
    ro("doc_topic", [](const LDA& s) { return arr2_numpy(*fitted_state(s).theta); },
       "Document-topic proportions (documents, topics).");
    ro("topic_word", [](const LDA& s) { return arr2_numpy(*fitted_state(s).phi); },
       "Topic-word probabilities (topics, words).");
    ro("vocabulary", [](const LDA& s) { return str_list(fitted_state(s).corpus->vocabulary); }, "Vocabulary.");
    ro("doc_lengths",
       [](const LDA& s) {
           nb::list out;
           const auto& f = fitted_state(s);
           if (f.corpus)
               for (const auto& d : f.corpus->documents) out.append(d.size());
           return out;
       },
       "Token count of each training document.");
    auto history = [](const LDA& s) {
        nb::list out;
        for (const auto& [it, ll] : fitted_state(s).fit_history) out.append(nb::make_tuple(it, ll));
        return out;
    };
    ro("fit_history", history, "(iteration, log-likelihood) pairs recorded by the fit.");
    ro("log_likelihood_history", history, "Alias of fit_history.");
    ro("topic_names", [](const LDA& s) { return str_list(fitted_state(s).topic_names); }, "Topic labels.");
    bind_lda_outputs(cls);
}

}  // namespace morvel::python
