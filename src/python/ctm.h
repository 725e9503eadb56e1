// The Python `CTM` class, and the members the logistic-normal classes (`CTM`, `STM`) share.
#pragma once
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "math/design.h"
#include "models/ctm/ctm.h"
#include "python/ctm_engine.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `CTM`: settings, fitted results and the borrow flag.
using CTM = PyModel<ctm::CtmState>;

void bind_CTM(nb::module_& m);

// The constructor's parameter table and checks, shared by the logistic-normal classes.
const Params<ctm::CtmSettings>& ctm_params();
void validate_ctm_settings(ctm::CtmSettings& s);

// The results of a fitted logistic-normal object (the fitted check done by the caller).
nb::object topic_covariance_array(const ctm::CtmSettings& s, const ctm::CtmFit& fit);
nb::object eta_cov_array(const ctm::CtmFit& fit);
nb::object bound_pairs(const ctm::CtmFit& fit);
// (iteration from 1, bound) tuples of a bound history.
nb::object bound_pairs(const std::vector<double>& history);

// The `fit` parameters the logistic-normal classes share (em_tol, keep_eta_cov, num_threads,
// spectral_projection_threshold), then the class's own entries.
std::vector<ArgDoc> ln_fit_arg_docs(std::vector<ArgDoc> own);

// The prevalence table of a logistic-normal fit as the design's rows [1, covariates...] with their
// names (in `style`), checked in this order: D rows ("prevalence has {} rows but corpus has {}
// documents"), finite values, rows of equal length, as many names as columns.
design::InterceptDesign read_prevalence(nb::handle h, size_t D, const std::optional<std::vector<std::string>>& names,
                                        design::NameStyle style = {});
nb::object f32_3d(uint64_t d0, uint64_t d1, uint64_t d2, std::vector<float> data);

// The members every logistic-normal class has besides the topic surface and `transform`:
// `variational`, `initialization`, `topic_correlation`, `topic_covariance`, `eta_mean`,
// `eta_cov`, `bound`, `bound_history`, `fit_history`, `posterior_doc_topic` and
// `_recompute_eta_cov` (through the state's own recompute_eta_cov()).
template <class State>
void bind_ln_members(ModelClass<State>& c) {
    using Obj = PyModel<State>;
    auto& cls = c.cls();
    def_method(cls, "posterior_doc_topic", "*, n_samples=400, seed=13",
               +[](const Obj& self, nb::handle n_samples_h, nb::handle seed_h) {
                   SharedBorrow guard(flag(self));
                   const uint64_t n_samples = to_u64("n_samples", n_samples_h);
                   const uint64_t seed = to_u64("seed", seed_h);
                   const auto& fit = fitted_state(self);
                   return posterior_doc_topic_checked(fit.eta_mean, fit.eta_cov, self.settings.num_topics, n_samples,
                                                      seed);
               },
               MethodDoc{"Posterior-mean topic proportions of the training documents: the average of "
                         "softmax(eta) over draws from each document's Gaussian posterior N(eta_mean, eta_cov). "
                         "Unlike `doc_topic` (the proportions at the posterior mean) it accounts for the "
                         "posterior's spread. Needs a fit with keep_eta_cov=True.",
                         {{"n_samples", "int", "Draws per document (at least 1); more draws, less Monte Carlo "
                                               "noise."},
                          {"seed", "int", "Seed of the draws; the same seed gives the same result."}},
                         "ndarray of shape (D, num_topics)\nRows sum to 1."});
    def_method(cls, "_recompute_eta_cov", "",
               +[](const Obj& self) {
                   SharedBorrow guard(flag(self));
                   const auto& fit = fitted_state(self);
                   if (!fit.corpus) throw RuntimeError("no corpus retained; cannot recompute eta_cov");
                   const uint64_t n = self.settings.num_topics - 1;
                   std::vector<float> cov;
                   {
                       nb::gil_scoped_release unlocked;
                       cov = self.recompute_eta_cov();
                   }
                   return f32_3d(fit.eta_mean->rows, n, n, std::move(cov));
               },
               "The per-document posterior covariances under the last E-step's parameters, recomputed "
               "(documents, topics-1, topics-1), float32.");

    c.getter("variational", [](const Obj& s) { return s.settings.variational; }, "Covariance form of the E-step: 'laplace' (full) or 'diagonal'.");
    c.getter("initialization", [](const Obj& s) { return s.fit.initialization; },
             "How the last fit started: 'spectral', 'random-fallback', 'random' or 'provided'; None before a fit.");
    c.getter("topic_correlation", [](const Obj& s) { return ModelClass<State>::arr2_numpy(*fitted_state(s).topic_correlation); },
             "ndarray (topics, topics): correlations of the training documents' topic proportions.");
    c.getter("topic_covariance", [](const Obj& s) { return topic_covariance_array(s.settings, fitted_state(s)); },
             "ndarray (topics-1, topics-1): prior covariance Sigma of the free log-odds (each topic against the last).");
    c.getter("eta_mean", [](const Obj& s) { return ModelClass<State>::arr2_numpy(*fitted_state(s).eta_mean); },
             "ndarray (documents, topics-1): posterior means of the documents' free log-odds against the last topic.");
    c.getter("eta_cov", [](const Obj& s) { return eta_cov_array(fitted_state(s)); },
             "ndarray (documents, topics-1, topics-1), float32: posterior covariances of the free log-odds.");
    c.getter("bound", [](const Obj& s) { return fitted_state(s).bound; }, "float: the variational lower bound on the log-likelihood after the last iteration; NaN when no "
             "iteration ran.");
    c.getter("bound_history", [](const Obj& s) { return py_float_list(fitted_state(s).bound_history); },
             "list of float: the bound after each EM iteration (each pass of a stochastic fit).");
    c.getter("fit_history", [](const Obj& s) { return bound_pairs(fitted_state(s)); }, "list of (iteration, bound) tuples, iterations from 1.");
}

}  // namespace morvel::python
