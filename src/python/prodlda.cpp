// The Python `ProdLDA` class: construction, fit, held-out transform, getters, save/load.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"
#include "models/prodlda/state.h"
#include "models/prodlda/train.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/neural.h"

namespace morvel::python {

namespace nb = nanobind;

using ProdLDA = PyModel<prodlda::ProdldaState>;

namespace {

using prodlda::ProdldaSettings;

// The shared table with the deprecated alias appended.
Params<ProdldaSettings> prodlda_params() {
    Params<ProdldaSettings> p = neural::avitm_params();
    p.push_back(custom<ProdldaSettings>(
        "em_tol", "None", true, [](ProdldaSettings& s, nb::handle h) { s.em_tol = opt("em_tol", h, to_f64); },
        [](const ProdldaSettings&) { return nb::none(); }).doc("float or None", neural::kEmTolDoc));
    return p;
}

// Checks across the converted arguments, in the documented order (the alias folded first).
void validate_settings(ProdldaSettings& s) {
    s.convergence_tol = neural::fold_em_tol("ProdLDA", s.convergence_tol, s.em_tol);
    s.em_tol.reset();
    neural::check_avitm_settings(s);
    s.requested_num_topics = static_cast<int64_t>(s.num_topics);
}

// Trains on `data` and, unless a progress delivery left an error pending, replaces the fitted
// state. Called with the object held exclusively.
void run_fit(ProdLDA& self, nb::handle data, std::optional<uint64_t> iters, std::optional<double> tol,
             nb::handle progress) {
    const ProdldaSettings& st = self.settings;
    // An explicit fit tolerance wins. Otherwise the constructor's convergence_tol is used, which
    // already holds any em_tol folded in by validate_settings.
    const double tolerance = tol.value_or(st.convergence_tol);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    // The corpus checks run before any training, so an empty corpus or a small vocabulary raises
    // while the previously fitted state is still in place.
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    const uint64_t V = corpus.vocabulary.size();
    // The vocabulary must have at least num_topics words: num_topics=10 with a 7-word vocabulary
    // raises here, but num_topics=10 with exactly 10 words passes.
    if (V < st.num_topics) throw ValueError("vocabulary must have at least num_topics words");
    // When iters is None the fit runs 200 epochs, the same count that fit_transform always uses
    // and that the fit docstring states.
    const prodlda::TrainConfig cfg = prodlda::train_config(
        st, tolerance, iters.value_or(200),
        neural::build_avitm_options(st.prior, st.contrastive, st.contrastive_weight, st.contrastive_temp));
    const ProgressCallback cb = resolve_progress(progress, "ProdLDA");
    const ProgressFn hook = progress_hook(cb);
    // One empty embedding vector per training document, so a corpus of D documents passes D empty
    // inner vectors to prodlda::train.
    const std::vector<std::vector<double>> emb(corpus.documents.size());
    prodlda::ProdldaModel model;
    {
        // The GIL is released only around training, so other Python threads can run during it; the
        // exclusive borrow taken by the caller stays held across the release.
        nb::gil_scoped_release unlocked;
        model = prodlda::train(cfg, corpus.documents, V, emb, hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // The finiteness checks come after the pending-error check, so a diverged network or bound
    // raises before store and the earlier fit survives, as the fit docstring promises.
    neural::require_finite_network("ProdLDA", model, "lr");
    neural::require_finite_bound("ProdLDA", model, "lr");
    // The model and corpus are moved into the object only after every check has passed; store is
    // the only step here that changes the fitted state.
    self.store(std::move(model), std::move(corpus));
}

nb::object prodlda_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle tol_h,
                       nb::handle progress) {
    ProdLDA& self = nb::cast<ProdLDA&>(self_h);
    // The keyword arguments are converted before the exclusive borrow is taken, so a badly typed
    // iters or convergence_tol raises without holding the object.
    const auto iters = opt("iters", iters_h, to_u64);
    const auto tol = opt("convergence_tol", tol_h, to_f64);
    ExclusiveBorrow guard(self.borrow);
    // A Python None for progress is passed on as an empty handle, the same form that fit_transform
    // passes when there is no callback.
    run_fit(self, data, iters, tol, progress.is_none() ? nb::handle() : progress);
    // Returning a new reference to self lets Python calls chain, for example
    // model.fit(data).doc_topic.
    return nb::borrow(self_h);
}

nb::object prodlda_fit_transform(ProdLDA& self, nb::handle data) {
    ExclusiveBorrow guard(self.borrow);
    // fit_transform has no iters or tolerance arguments: it always trains 200 epochs with the
    // constructor's tolerance.
    run_fit(self, data, std::nullopt, std::nullopt, nb::handle());
    // This reads theta from the state that run_fit has just stored; if run_fit raised, this line
    // is never reached.
    return ModelClass<prodlda::ProdldaState>::arr2_numpy(*fitted_state(self).theta);
}

nb::object prodlda_transform(const ProdLDA& self, nb::handle data) {
    // A shared borrow, unlike fit's exclusive one, is taken before the fitted state is read and is
    // held through the encoder pass below.
    SharedBorrow guard(flag(self));
    const auto& fit = fitted_state(self);
    // Tokens are mapped to ids against the training vocabulary, which the method docstring
    // describes as lowercasing them and dropping unknown words.
    const auto ids = docs_to_ids(fit.corpus->vocabulary, data);
    prodlda::Rows rows;
    {
        nb::gil_scoped_release unlocked;
        // The encoder pass runs with the GIL released while the shared borrow stays held.
        rows = fit.model->transform(ids);
    }
    return rows_numpy(rows);
}

}  // namespace

void bind_ProdLDA(nb::module_& m) {
    ModelClass<prodlda::ProdldaState> c(
        m, "ProdLDA",
        "Product-of-experts topic model (autoencoding variational inference): an encoder network maps each "
        "document's bag of words to a posterior over its topic proportions and the decoder mixes topic word "
        "logits; trained by minibatch Adam on the evidence bound. Often gives more coherent topics than LDA on "
        "short or mid-sized corpora; needs only the documents.\n\n"
        "Results depend only on the data, settings and seed: they are identical for any number of CPUs.",
        prodlda_params(), validate_settings);
    // The repr shows num_topics. Save and load go through to_record and from_record under the
    // ProdLDA tag.
    c.repr({"num_topics"}).record_save_load(morvel::save::tag::ProdLDA, &prodlda::to_record, &prodlda::from_record);
    // The shared neural getters are attached before fit, fit_transform and transform are defined
    // on the class.
    neural::bind_avitm_members(c);
    auto& cls = c.cls();
    def_method(cls, "fit", "data, *, iters=None, convergence_tol=None, progress=None", &prodlda_fit,
               MethodDoc{"Fit the model; a failed, diverged or interrupted fit leaves the object as it was.",
                         {{"iters", "int or None", "Number of epochs (passes over the shuffled corpus); None runs 200."},
                          {"convergence_tol", "float or None",
                           "This fit's early-stopping tolerance; None uses the constructor's."}},
                         "ProdLDA\nThe fitted model itself."});
    def_method(cls, "fit_transform", "data", &prodlda_fit_transform,
               MethodDoc{"Fit with 200 epochs and the constructor's tolerance, then return `doc_topic`.", {},
                         "ndarray of shape (D, K)\nThe training documents' topic proportions; rows sum to 1."});
    def_method(cls, "transform", "data", &prodlda_transform,
               MethodDoc{"Topic proportions of new documents by one deterministic encoder pass (no sampling). "
                         "Tokens are lowercased and those outside the fitted vocabulary are dropped.",
                         {},
                         "ndarray of shape (len(data), K)\nTopic proportions; rows sum to 1."});
}

}  // namespace morvel::python
