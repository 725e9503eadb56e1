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
    count_positional("num_topics", &TbipClassSettings::num_topics),
    keyword("a_gamma", "0.3", &TbipClassSettings::a_gamma),
    keyword("b_gamma", "0.3", &TbipClassSettings::b_gamma),
    keyword("iters", "7000", &TbipClassSettings::iters),
    keyword("batch_size", "512", &TbipClassSettings::batch_size),
    keyword("learning_rate", "0.05", &TbipClassSettings::learning_rate),
    keyword("min_count", "1", &TbipClassSettings::min_count),
    keyword("seed", "13", &TbipClassSettings::seed),
};

void validate_settings(TbipClassSettings& s) {
    s.batch_size = std::max<uint64_t>(s.batch_size, 1);
    s.min_count = std::max<uint64_t>(s.min_count, 1);
    if (s.num_topics < 2) throw ValueError("num_topics must be >= 2");
    if (!checks::finite_positive(s.a_gamma) || !checks::finite_positive(s.b_gamma))
        throw ValueError("a_gamma and b_gamma must be > 0");
    if (!checks::finite_positive(s.learning_rate)) throw ValueError("learning_rate must be > 0");
    if (s.iters == 0) throw ValueError("iters must be >= 1");
}

// The held model (fitted_state has already refused an object without one).
const TbipModel& model_of(const TbipObj& self) { return *fitted_state(self).model; }

// ---- fit

nb::object tbip_fit(nb::handle self_h, nb::handle data, nb::handle group_h, nb::handle iters_h,
                    nb::handle batch_h, nb::handle lr_h, nb::handle progress) {
    TbipObj& self = nb::cast<TbipObj&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    const TbipClassSettings& st = self.settings;
    const auto group = opt("group", group_h, to_str_seq);
    const auto iters = opt("iters", iters_h, to_u64);
    const auto batch_size = opt("batch_size", batch_h, to_u64);
    const auto learning_rate = opt("learning_rate", lr_h, to_f64);

    scaling::TokenDocs docs = scaling_docs(data);
    const size_t D = docs.docs.size();
    if (D == 0) throw ValueError("data contains no documents");
    scaling::Numbering authors = scaling::document_authors(group, docs.names);
    const scaling::CountVocabulary vocab = scaling::count_vocabulary(docs, st.min_count);
    if (vocab.words.size() < st.num_topics)
        throw ValueError("vocabulary must have at least num_topics words after min_count pruning");
    corpus::Corpus training = corpus::with_counts(vocab.words, scaling::kept_ids(docs, vocab), std::move(docs.names));
    docs = {};

    // Fit-time values are used as given (iters 0 runs no step); only a zero batch becomes one.
    tbip::TbipSettings config;
    config.a_gamma = st.a_gamma;
    config.b_gamma = st.b_gamma;
    config.iters = iters.value_or(st.iters);
    config.batch_size = std::max<uint64_t>(batch_size.value_or(st.batch_size), 1);
    config.learning_rate = learning_rate.value_or(st.learning_rate);

    const ProgressCallback cb = resolve_progress(progress, "TBIP");
    const ProgressFn hook = progress_hook(cb);
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(st.seed);
    const std::vector<uint64_t> doc_author(authors.index.begin(), authors.index.end());
    std::optional<TbipModel> model;
    {
        nb::gil_scoped_release unlocked;
        model = tbip::fit_tbip(training.documents, doc_author, authors.names.size(), st.num_topics,
                               training.vocabulary.size(), config, hook, gen);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    self.store(std::move(*model), std::move(training), std::move(authors.names));
    return nb::borrow(self_h);
}

}  // namespace

// ---- registration

void bind_TBIP(nb::module_& m) {
    ModelClass<tbip::Tbip> c(
        m, "TBIP",
        "Text-based ideal points: a Poisson factorisation of word counts in which every topic has a "
        "neutral and an ideological word profile, the latter scaled by the position of the document's "
        "author; authors, topics and positions fitted jointly by stochastic variational inference.",
        kParams, validate_settings);
    c.repr({"num_topics"})
        .record_save_load(morvel::save::tag::TBIP, &tbip::to_record, &tbip::from_record)
        .settings_members()
        .estimate_members()
        .fit_history_member()
        .topic_names_member()
        .top_words_member(TopicRangeError::Plain)
        .coherence_member();
    def_method(c.cls(), "fit", "data, *, group=None, iters=None, batch_size=None, learning_rate=None, progress=None",
               &tbip_fit,
               "Fit to a Corpus or a list of token lists; `group` gives each document's author label (without "
               "it every document is its own author). `iters`, `batch_size` and `learning_rate` override the "
               "constructor's for this fit. Returns the model.");

    c.getter("num_authors", [](const TbipObj& s) { return model_of(s).num_authors; }, "Number of authors.");
    c.getter("ideal_points", [](const TbipObj& s) { return arrays::numpy_f64_1d(model_of(s).params.mu_x); },
             "Ideal point of every author (the mean of its variational factor).");
    c.getter("position_se",
             [](const TbipObj& s) {
                 std::vector<double> se = model_of(s).params.rho_x;
                 for (double& r : se) r = tbip::scale_of(r);
                 return arrays::numpy_f64_1d(se);
             },
             "Standard deviation of every author's ideal-point factor.");
    c.getter("author_names", [](const TbipObj& s) { return py_str_list(fitted_state(s).author_names); },
             "Author labels in the order of ideal_points.");
    c.getter("ideological_topics",
             [](const TbipObj& s) {
                 const TbipModel& m = model_of(s);
                 return arrays::numpy_f64_2d(m.num_topics, m.vocab_size, m.params.mu_eta);
             },
             "Ideological word deviations (topics, words): positive raises a word for authors at the "
             "positive end of the axis.");
    c.getter("iters_run", [](const TbipObj& s) { return model_of(s).iters_run; }, "Steps run.");
}

}  // namespace morvel::python
