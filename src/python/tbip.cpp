// The Python `TBIP` class: text-based ideal points, every author placed on one axis jointly with
// neutral and ideological topics by stochastic variational inference.
#include <cmath>
#include <optional>

#include "base/checks.h"
#include "base/save.h"
#include "corpus/corpus.h"
#include "models/ideal_point/tbip_fit.h"
#include "models/ideal_point/tbip_state.h"
#include "models/scaling/intake.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/registry.h"
#include "python/scaling_intake.h"

namespace morvel::python {

namespace {

using tbip::TbipClassSettings;
using tbip::TbipModel;
using TbipObj = PyModel<tbip::Tbip>;

// ---- construction

const Params<TbipClassSettings> kParams = {
    count_positional("num_topics", &TbipClassSettings::num_topics)
        .doc("int", "Number of topics K (at least 2); every topic has a neutral and an ideological word profile."),
    keyword("a_gamma", "0.3", &TbipClassSettings::a_gamma)
        .doc("float", "Shape of the Gamma priors on the document intensities and the neutral topic word rates "
                      "(finite and > 0). Values below 1 favour sparse topics and documents."),
    keyword("b_gamma", "0.3", &TbipClassSettings::b_gamma)
        .doc("float", "Rate of the same Gamma priors (finite and > 0)."),
    keyword("iters", "7000", &TbipClassSettings::iters)
        .doc("int", "Default number of stochastic steps of fit() (at least 1); each step draws one minibatch of "
                    "documents. Small corpora need fewer, large ones may need more."),
    keyword("batch_size", "512", &TbipClassSettings::batch_size)
        .doc("int", "Default number of documents per step (0 counts as 1); a batch larger than the corpus takes "
                    "every document."),
    keyword("learning_rate", "0.05", &TbipClassSettings::learning_rate)
        .doc("float", "Default step size of the Adam optimiser (finite and > 0). Lower it when fit_history "
                      "oscillates."),
    keyword("min_count", "1", &TbipClassSettings::min_count)
        .doc("int", "A word is kept only when it occurs at least this often over all documents; 0 counts as 1."),
    keyword("seed", "13", &TbipClassSettings::seed)
        .doc("int", "Seed of the fit's random generator (starting values and minibatches). The same data, "
                    "settings and seed give the same result, bit for bit, on any number of CPUs."),
};

// A zero batch_size or min_count becomes 1 before tbip::settings_problem sees it, so 0 is accepted
// and acts as 1. The other settings are checked there, and the reported problem becomes the
// ValueError.
void validate_settings(TbipClassSettings& s) {
    s.batch_size = std::max<uint64_t>(s.batch_size, 1);
    s.min_count = std::max<uint64_t>(s.min_count, 1);
    if (auto problem = tbip::settings_problem(s)) throw ValueError(*problem);
}

// The first result of a stored fit that is not finite, or null.
const char* first_non_finite(const tbip::TbipFit& fit) {
    using checks::all_finite;
    // The checks run in a fixed order and return the first failing result name, so a fit that
    // overflows everywhere is reported as "ideal_points".
    const tbip::TbipParams& p = fit.model->params;
    if (!all_finite(p.mu_x) || !all_finite(p.rho_x)) return "ideal_points";
    if (!all_finite(p.mu_eta) || !all_finite(p.rho_eta)) return "ideological_topics";
    // topic_word also covers the stored phi table, which is derived from the estimates and can
    // overflow on its own.
    if (!all_finite(p.mu_beta) || !all_finite(p.rho_beta) || !all_finite(fit.phi->data)) return "topic_word";
    if (!all_finite(p.mu_theta) || !all_finite(p.rho_theta) || !all_finite(fit.theta->data)) return "doc_topic";
    // The ELBO history is checked last, so a history is reported only when every parameter table
    // is finite.
    if (!all_finite(fit.model->elbo_history)) return "fit_history";
    return nullptr;
}

// The held model (fitted_state has already refused an object without one).
const TbipModel& model_of(const TbipObj& self) { return *fitted_state(self).model; }

// ---- fit

nb::object tbip_fit(nb::handle self_h, nb::handle data, nb::handle group_h, nb::handle iters_h,
                    nb::handle batch_h, nb::handle lr_h, nb::handle progress) {
    // Arguments are parsed and the training corpus is built while holding the GIL. The fit then
    // runs without the GIL, and the result replaces self.fit only after its finiteness check
    // passes.
    TbipObj& self = nb::cast<TbipObj&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    const TbipClassSettings& st = self.settings;
    // Every fit-time option is optional; None falls back to the constructor setting below.
    const auto group = opt("group", group_h, to_str_seq);
    const auto iters = opt("iters", iters_h, to_u64);
    const auto batch_size = opt("batch_size", batch_h, to_u64);
    const auto learning_rate = opt("learning_rate", lr_h, to_f64);

    scaling::TokenDocs docs = scaling_docs(data);
    const size_t D = docs.docs.size();
    if (D == 0) throw ValueError("data contains no documents");
    // Authors come from the group labels, or from the document names when group is None.
    // authors.index gives each document's author number.
    scaling::Numbering authors = scaling::document_authors(group, docs.names);
    const scaling::CountVocabulary vocab = scaling::count_vocabulary(docs, st.min_count);
    // With min_count pruning, the kept vocabulary can fall below K words. For example, K = 10 with
    // 8 surviving words raises.
    if (vocab.words.size() < st.num_topics)
        throw ValueError("vocabulary must have at least num_topics words after min_count pruning");
    // The training corpus keeps only the vocabulary words, stored as counts, and takes over the
    // document names.
    corpus::Corpus training = corpus::with_counts(vocab.words, scaling::kept_ids(docs, vocab), std::move(docs.names));
    // Resetting docs frees the token lists once the counted corpus holds the data.
    docs = {};

    // Fit-time values are used as given (iters 0 runs no step); only a zero batch becomes one.
    tbip::TbipSettings config;
    config.a_gamma = st.a_gamma;
    config.b_gamma = st.b_gamma;
    // A fit-time iters of 0 is used as given and runs no step; unlike batch_size, it is not raised
    // to 1.
    config.iters = iters.value_or(st.iters);
    config.batch_size = std::max<uint64_t>(batch_size.value_or(st.batch_size), 1);
    config.learning_rate = learning_rate.value_or(st.learning_rate);

    const ProgressCallback cb = resolve_progress(progress, "TBIP");
    const ProgressFn hook = progress_hook(cb);
    // A fresh generator seeded from st.seed on every fit makes repeated fits with the same data
    // and settings reproduce each other.
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(st.seed);
    // The author numbering is copied into the uint64 vector that fit_tbip takes.
    const std::vector<uint64_t> doc_author(authors.index.begin(), authors.index.end());
    std::optional<TbipModel> model;
    {
        nb::gil_scoped_release unlocked;
        model = tbip::fit_tbip(training.documents, doc_author, authors.names.size(), st.num_topics,
                               training.vocabulary.size(), config, hook, gen);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // Stored aside first: the topic-word and document-topic tables derived from the estimates
    // can overflow where the estimates did not, and a refused fit leaves the object as it was.
    tbip::Tbip fitted{st, {}};
    // store derives and keeps the topic-word and document-topic tables alongside the model,
    // training corpus and author names.
    fitted.store(std::move(*model), std::move(training), std::move(authors.names));
    // When any result is non-finite, this raises a ValueError naming it with the hint text, and
    // self.fit stays as before.
    require_finite_fit("TBIP", first_non_finite(fitted.fit), "learning_rate, a_gamma or b_gamma too large?");
    self.fit = std::move(fitted.fit);
    return nb::borrow(self_h);
}

}  // namespace

// ---- registration

void bind_TBIP(nb::module_& m) {
    ModelClass<tbip::Tbip> c(
        m, "TBIP",
        "Text-based ideal points: a Poisson factorisation of the word counts in which every topic has a neutral "
        "word profile and an ideological one, the latter tilted by the position (ideal point) of the document's "
        "author: a word's rate in topic k is beta_k * exp(eta_k * x_author). Authors, topics and positions are "
        "fitted jointly by stochastic variational inference, so that authors are placed by how they talk about "
        "each topic rather than by which topics they talk about.\n\n"
        "Every document needs an author label (`group` in fit()); without one each document is its own author. "
        "The axis has no built-in sign: ideal_points and ideological_topics can be negated together without "
        "changing the fit, so read the direction off the words (a positive entry of ideological_topics raises the "
        "word for authors with positive ideal points) or off known authors. Ideal points are not standardised.\n\n"
        "The same data, settings and seed give the same result, bit for bit, on any number of CPUs.",
        kParams, validate_settings);
    // Saving goes through to_record/from_record, and loading is static. SaveNeeds::Nothing means
    // saving asks for nothing beyond the fit itself.
    c.repr({"num_topics"})
        .record_save_load(morvel::save::tag::TBIP, &tbip::to_record, &tbip::from_record, LoadForm::Static,
                          SaveNeeds::Nothing)
        .settings_members()
        .estimate_members()
        .fit_history_member()
        .topic_names_member()
        .top_words_member(TopicRangeError::Plain)
        .coherence_member();
    // Arguments after * in the signature string are keyword-only. The order must match tbip_fit's
    // parameters.
    def_method(c.cls(), "fit", "data, *, group=None, iters=None, batch_size=None, learning_rate=None, progress=None",
               &tbip_fit,
               MethodDoc{"Fit authors, topics and ideal points by stochastic variational inference (Adam steps "
                         "on one minibatch each).",
                         {{"data", "Corpus or list of list of str",
                           "The documents: a Corpus, or one list of tokens per document (empty documents are "
                           "kept). The vocabulary must keep at least num_topics words after min_count."},
                          {"group", "list of str or None",
                           "One author label per document; None makes every document its own author, named by "
                           "the Corpus's document names or \"doc_0\", \"doc_1\", ...."},
                          {"iters", "int or None",
                           "Steps for this fit; None uses the constructor's. 0 runs no step and keeps the "
                           "starting values."},
                          {"batch_size", "int or None",
                           "Documents per step for this fit (0 counts as 1); None uses the constructor's."},
                          {"learning_rate", "float or None",
                           "Adam step size for this fit, used as given; None uses the constructor's."}},
                         "TBIP\nThe fitted model itself."});

    c.getter("num_authors", [](const TbipObj& s) { return model_of(s).num_authors; }, "Number of authors.");
    c.getter("ideal_points", [](const TbipObj& s) { return arrays::numpy_f64_1d(model_of(s).params.mu_x); },
             "ndarray of shape (authors,): ideal point of every author (the mean of its variational factor); "
             "not standardised, and its sign is not identified.");
    c.getter("position_se",
             [](const TbipObj& s) {
                 // rho_x is copied so the stored parameters stay untouched, and each entry is
                 // mapped through tbip::scale_of to give a standard deviation.
                 std::vector<double> se = model_of(s).params.rho_x;
                 for (double& r : se) r = tbip::scale_of(r);
                 return arrays::numpy_f64_1d(se);
             },
             "ndarray of shape (authors,): standard deviation of every author's ideal-point factor.");
    c.getter("author_names", [](const TbipObj& s) { return py_str_list(fitted_state(s).author_names); },
             "Author labels in the order of ideal_points.");
    c.getter("ideological_topics",
             [](const TbipObj& s) {
                 const TbipModel& m = model_of(s);
                 // mu_eta is read as num_topics rows of vocab_size values, in row-major order.
                 return arrays::numpy_f64_2d(m.num_topics, m.vocab_size, m.params.mu_eta);
             },
             "ndarray of shape (topics, words): ideological word deviations (eta); a positive entry raises "
             "the word in that topic for authors with positive ideal points.");
    // iters_run comes from the fitted model, so after a fit with iters=0 it reports the steps that
    // model records.
    c.getter("iters_run", [](const TbipObj& s) { return model_of(s).iters_run; }, "Steps run.");
}

}  // namespace morvel::python
