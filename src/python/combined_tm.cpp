// The Python `CombinedTM` and `ZeroShotTM` classes: ProdLDA's constructor and result members, a
// fit and a transform that take one document embedding per document, and the shared save record.
// The two differ only in what the encoder reads (see models/ctm_emb/state.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "base/error.h"
#include "base/format.h"
#include "base/save.h"
#include "models/ctm_emb/state.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/surface.h"
#include "python/neural.h"

namespace morvel::python {

namespace nb = nanobind;

namespace {

// Both classes share this Python object type; the State parameter supplies what differs between
// them, such as kInput, which is handed to training as the encoder's input, and kName, the class
// name used in error messages.
template <class State>
using EmbModel = PyModel<State>;

// Trains on `data` and its embeddings and replaces the fitted state; nothing changes on error.
// Called with the object held exclusively.
template <class State>
void run_fit(EmbModel<State>& self, nb::handle data, nb::handle emb, std::optional<uint64_t> iters,
             std::optional<double> tol) {
    // Read through a reference: a fit does not modify the settings, and the per-call tolerance
    // below does not persist into them.
    const prodlda::ProdldaSettings& st = self.settings;
    // An explicit convergence_tol applies to this fit only; None falls back to the constructor's
    // value.
    const double tolerance = tol.value_or(st.convergence_tol);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const size_t D = corpus.documents.size();
    // An empty corpus is refused before anything is parsed or trained.
    if (D == 0) throw ValueError("corpus contains no documents");
    const uint64_t V = corpus.vocabulary.size();
    // At least one word per topic is required: with V = 50 and num_topics = 100 the fit is refused
    // here.
    if (V < st.num_topics) throw ValueError("vocabulary must have at least num_topics words");
    const Rows rows = neural::parse_doc_embeddings(emb, D, V);
    // Row 0 fixes the width E; every later row is compared with it, and store() receives E
    // together with the fitted model.
    const size_t E = rows[0].size();
    if (E == 0) throw ValueError("doc_embeddings must have at least one column");
    // Every row is read E wide.
    for (size_t d = 1; d < D; ++d)
        if (rows[d].size() != E)
            throw ValueError(fmt::format("doc_embeddings row {} has {} columns but row 0 has {}", d, rows[d].size(), E));
    // The prior and contrastive settings are turned into training options once, while the
    // interpreter lock is still held.
    const prodlda::AvitmOptions options =
        neural::build_avitm_options(st.prior, st.contrastive, st.contrastive_weight, st.contrastive_temp);
    // Nothing is reported, but Ctrl-C stops the fit.
    const ProgressFn stop = interrupt_hook();
    // Default-built here and assigned inside the block below, so it outlives the scope in which
    // the lock is released.
    prodlda::ProdldaModel model;
    {
        // Training runs without the interpreter lock; the caller's exclusive borrow keeps other
        // threads from reading or fitting this object meanwhile.
        nb::gil_scoped_release unlocked;
        model = ctm_emb::fit(st, State::kInput, tolerance, iters.value_or(200), options, corpus.documents, V, rows,
                             stop);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // A network or bound that is not finite raises here, still before store(), so a diverged fit
    // also keeps the previous model.
    neural::require_finite_network(State::kName, model, "lr");
    neural::require_finite_bound(State::kName, model, "lr");
    // The only step that changes the object: the model, the corpus and the embedding width are
    // moved in together.
    self.store(std::move(model), std::move(corpus), E);
}

template <class State>
nb::object emb_fit(nb::handle self_h, nb::handle data, nb::handle emb, nb::handle iters_h, nb::handle tol_h) {
    // Arguments are converted before the borrow is taken, so a bad iters or convergence_tol raises
    // without touching the object.
    auto& self = nb::cast<EmbModel<State>&>(self_h);
    const auto iters = opt("iters", iters_h, to_u64);
    const auto tol = opt("convergence_tol", tol_h, to_f64);
    // Held for the whole fit, so a concurrent fit or transform on this object cannot interleave
    // with it.
    ExclusiveBorrow guard(self.borrow);
    run_fit(self, data, emb, iters, tol);
    // Returns the same Python object, so calls can chain, e.g. model.fit(docs,
    // emb).transform(...).
    return nb::borrow(self_h);
}

template <class State>
nb::object emb_fit_transform(EmbModel<State>& self, nb::handle data, nb::handle emb, nb::handle iters_h) {
    const auto iters = opt("iters", iters_h, to_u64);
    ExclusiveBorrow guard(self.borrow);
    // No tolerance override is possible: fit_transform always uses the constructor's
    // convergence_tol.
    run_fit(self, data, emb, iters, std::nullopt);
    // The theta of the fit just stored, read under the same borrow, so no other fit can replace it
    // in between.
    return ModelClass<State>::arr2_numpy(*fitted_state(self).theta);
}

template <class State>
nb::object emb_transform(const EmbModel<State>& self, nb::handle data, nb::handle emb) {
    // Shared: several transforms may run at once, but no fit can run while any of them does.
    SharedBorrow guard(flag(self));
    const auto& fit = fitted_state(self);
    // Token lists are mapped to the fitted vocabulary's ids, and tokens outside that vocabulary
    // are dropped.
    const auto ids = docs_to_ids(fit.corpus->vocabulary, data);
    // Parsed against ids.size(), the number of documents read from data, and the fitted vocabulary
    // size.
    const Rows rows = neural::parse_doc_embeddings(emb, ids.size(), fit.corpus->vocabulary.size());
    // The encoder reads rows of the fitted width, no more and no less.
    require_fitted_width(rows, self.emb_dim);
    prodlda::Rows theta;
    {
        // The encoder pass runs without the interpreter lock; the shared borrow keeps the fitted
        // model in place.
        nb::gil_scoped_release unlocked;
        theta = fit.model->transform_with_emb(ids, rows);
    }
    // The rows are finite, so proportions that are not come from embeddings the encoder overflows on.
    if (!checks::all_finite(theta))
        throw ValueError(fmt::format("{}.transform: the topic proportions are not finite (doc_embeddings too large?)",
                                     State::kName));
    // The row width comes from the fitted model, so an empty theta still yields a (0, K) array.
    const size_t K = fit.model->weights.num_topics;
    std::vector<double> flat;
    flat.reserve(theta.size() * K);
    // Row-major flattening: with 2 documents and K = 3, flat holds row 0's three proportions, then
    // row 1's.
    for (const auto& r : theta) flat.insert(flat.end(), r.begin(), r.end());
    return python::arrays::numpy_f64_2d(theta.size(), K, std::move(flat));
}

template <class State>
void bind_emb_class(nb::module_& m, const char* name, uint8_t tag, const char* doc) {
    // ProdLDA's constructor parameters and its settings check are shared by both classes.
    ModelClass<State> c(m, name, doc, neural::avitm_params(),
                        +[](prodlda::ProdldaSettings& s) { neural::check_avitm_settings(s); });
    // The save tag tells the two classes apart in a file; the record converters are instantiated
    // per State.
    c.record_save_load(tag, &ctm_emb::to_record_of<State>, &ctm_emb::from_record_of<State>);
    neural::bind_avitm_members(c);
    auto& cls = c.cls();
    // The flag as a loaded file set it, which may stand without a model.
    cls.def("__repr__", [name](const EmbModel<State>& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("{}(num_topics={}, fitted={})", name, self.settings.num_topics, fmt_bool(self.flagged));
    });
    // Shared by fit and fit_transform; transform documents its own width rule.
    const ArgDoc emb_doc{"doc_embeddings", "array_like of shape (D, E)",
                         "One embedding row per document, in document order (for example sentence-encoder "
                         "vectors or an LSA projection of the documents), finite, at least one column. Not "
                         "word embeddings."};
    const ArgDoc iters_doc{"iters", "int or None", "Number of epochs; None runs 200."};
    def_method(cls, "fit", "data, doc_embeddings, *, iters=None, convergence_tol=None", &emb_fit<State>,
               MethodDoc{"Fit the model. It reports no progress; Ctrl-C stops it, and a failed, diverged or "
                         "interrupted fit leaves the object as it was.",
                         {emb_doc, iters_doc,
                          {"convergence_tol", "float or None",
                           "This fit's early-stopping tolerance; None uses the constructor's."}},
                         std::string(name) + "\nThe fitted model itself."});
    def_method(cls, "fit_transform", "data, doc_embeddings, *, iters=None", &emb_fit_transform<State>,
               MethodDoc{"Fit with the constructor's tolerance, then return `doc_topic`.", {emb_doc, iters_doc},
                         "ndarray of shape (D, K)\nThe training documents' topic proportions; rows sum to 1."});
    def_method(cls, "transform", "data, doc_embeddings", &emb_transform<State>,
               MethodDoc{"Topic proportions of new documents by one deterministic encoder pass. Embeddings so "
                         "large that the proportions are not finite raise ValueError.",
                         {{"doc_embeddings", "array_like of shape (len(data), E)",
                           "One embedding row per new document, of the fitted width E."}},
                         "ndarray of shape (len(data), K)\nTopic proportions; rows sum to 1."});
}

}  // namespace

void bind_CombinedTM(nb::module_& m) {
    bind_emb_class<ctm_emb::CombinedTmState>(
        m, "CombinedTM", morvel::save::tag::CombinedTM,
        "Contextual autoencoding topic model: the encoder reads each document's bag of words together with "
        "a learned projection of its sentence embedding into vocabulary space, the product-of-experts "
        "decoder reconstructs the words; trained by minibatch Adam on the evidence bound. Use it when "
        "document embeddings carry meaning the bag of words misses.\n\n"
        "Results depend only on the data, settings and seed: they are identical for any number of CPUs.");
}

void bind_ZeroShotTM(nb::module_& m) {
    bind_emb_class<ctm_emb::ZeroShotTmState>(
        m, "ZeroShotTM", morvel::save::tag::ZeroShotTM,
        "Zero-shot contextual topic model: the encoder reads only each document's sentence embedding, the "
        "product-of-experts decoder reconstructs its bag of words, so documents embedded in a shared "
        "multilingual space can be transformed in another language; trained by minibatch Adam on the "
        "evidence bound.\n\n"
        "Results depend only on the data, settings and seed: they are identical for any number of CPUs.");
}

}  // namespace morvel::python
