// The Python `IdealPointSentenceTM` class (experimental): authors placed on latent axes from
// sentence embeddings, topics as spherical Gaussians whose centres move with the author's position.
#include <cmath>
#include <fmt/format.h>
#include <optional>

#include "base/checks.h"
#include "base/rng.h"
#include "base/save.h"
#include "models/ideal_point/sentence_ideal.h"
#include "models/ideal_point/sentence_state.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/experimental.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/ideal_point.h"
#include "python/registry.h"
#include "python/scaling_intake.h"

namespace morvel::python {

namespace {

namespace si = sentence_ideal;
using si::SentenceIdealModel;
using si::SentenceIdealSettings;
using SentenceObj = PyModel<si::SentenceIdeal>;
using Class = ModelClass<si::SentenceIdeal>;

// Used for the experimental gate, the non-finite-fit error and the class registration.
constexpr const char* kName = "IdealPointSentenceTM";
// The iteration cap that fit() uses when iters is None.
constexpr uint64_t kDefaultIters = 100;

// ---- construction

const Params<SentenceIdealSettings> kParams = {
    count_positional("num_topics", &SentenceIdealSettings::num_topics)
        .doc("int", "Number of topics K (at least 2): Gaussian clusters of the embeddings."),
    keyword("num_dims", "1", &SentenceIdealSettings::num_dims)
        .doc("int", "Number of position axes per author (at least 1); anchors orient axis 0 only."),
    keyword("convergence_tol", "1e-4", &SentenceIdealSettings::convergence_tol)
        .doc("float", "Default tolerance of fit(): EM stops once the penalised objective changes by less than "
                      "this fraction of its previous value (0 runs every iteration; finite and >= 0)."),
    keyword("x_prior_variance", "1.0", &SentenceIdealSettings::x_prior_variance)
        .doc("float", "Variance of the normal prior on every position coordinate (finite and > 0); smaller values "
                      "shrink positions of authors with few observations towards 0. Also enters position_se."),
    keyword("seed", "13", &SentenceIdealSettings::seed)
        .doc("int", "Seed of the starting values. The same data, settings and seed give the same result, bit for "
                    "bit, on any number of CPUs."),
};

// A zero count has already been refused while converting; the gate comes before the other checks.
void validate_settings(SentenceIdealSettings& s) {
    require_experimental(kName);
    if (s.num_topics < 2) throw ValueError("num_topics must be >= 2");
    if (s.num_dims == 0) throw ValueError("num_dims must be >= 1");
    // Written as a negated conjunction so that NaN, which fails every comparison, is refused along
    // with zero, negative and infinite values.
    if (!(s.x_prior_variance > 0.0 && std::isfinite(s.x_prior_variance)))
        throw ValueError("x_prior_variance must be > 0");
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
}

// The held model, or the not-fitted error (a load may set `fitted` without one).
const SentenceIdealModel& model_of(const SentenceObj& self) {
    // check_fitted throws before the dereference. An object loaded with `fitted` set but no model
    // therefore raises instead of reading an empty optional.
    self.check_fitted();
    return *self.fit.model;
}

// ---- fit

// The first result of a fit that is not finite, or null (position_se, derived when read, is NaN by
// design where an author's information cannot be inverted).
const char* first_non_finite(const SentenceIdealModel& m) {
    using checks::all_finite;
    using ideal_point::all_finite;
    // The order of the checks decides which name the error reports. Positions and scales share one
    // name, so a NaN scale is reported as author_positions.
    if (!all_finite(m.positions) || !all_finite(m.scales)) return "author_positions";
    if (!all_finite(m.centroids)) return "topic_centroids";
    if (!all_finite(m.loadings)) return "topic_discrimination";
    if (!all_finite(m.responsibilities) || !all_finite(m.mixing_weights)) return "doc_topic";
    if (!all_finite(m.trace)) return "fit_history";
    // The two scalars are checked last. A NaN noise variance is reported under log_likelihood.
    if (!std::isfinite(m.log_likelihood) || !std::isfinite(m.variance)) return "log_likelihood";
    return nullptr;
}

nb::object sentence_fit(nb::handle self_h, nb::handle embeddings_h, nb::handle group_h, nb::handle anchors_h,
                        nb::handle iters_h, nb::handle tol_h) {
    SentenceObj& self = nb::cast<SentenceObj&>(self_h);
    // The exclusive borrow is taken before any argument is read and is held until the function
    // returns, including on every error path below.
    ExclusiveBorrow guard(self.borrow);
    // All optional arguments are converted before the embeddings are parsed, so a wrongly typed
    // keyword is reported before any problem with the data.
    const auto group = opt("group", group_h, to_str_seq);
    const auto anchors = opt("anchors", anchors_h, to_anchor_map);
    // iters=0 is accepted. No EM iteration then runs, and doc_topic stays all 0, as its getter
    // states.
    const uint64_t iters = opt("iters", iters_h, to_u64).value_or(kDefaultIters);
    // Not checked: a negative or NaN tolerance only turns early stopping off.
    const double tol = opt("convergence_tol", tol_h, to_f64).value_or(self.settings.convergence_tol);

    // N is the number of observations. The checks that follow each throw before the fit starts:
    // not empty, then every value finite, then columns present, then every row the same width.
    const Rows rows = parse_feature_rows(embeddings_h);
    const size_t N = rows.size();
    if (N == 0) throw ValueError("embeddings is empty");
    error::check_all_finite_2d("embeddings", rows);
    require_columns("embeddings", rows);
    require_equal_rows("embeddings", rows);

    ItemAuthors authors;
    if (group) {
        // The format receives N and then the group length. For example, 5 embeddings with 4 labels
        // give "group must have length N (5), got 4".
        authors = grouped_authors(*group, N, "group must have length N ({}), got {}");
    } else {
        // Without `group`, each observation is its own author, named obs_0, obs_1 and so on. These
        // are then the labels that `anchors` must use.
        std::vector<std::string> names(N);
        for (size_t i = 0; i < N; ++i) names[i] = fmt::format("obs_{}", i);
        authors = own_authors(std::move(names));
    }
    // Counted after grouping, so 10 observations that all share one label fail here, as does a
    // single observation without a group.
    if (authors.names.size() < 2)
        throw ValueError("IdealPointSentenceTM needs at least 2 authors/observations to scale");
    // An absent `anchors` argument passes an empty list. author_anchors still runs, but it can
    // refuse a label only when anchors were given.
    const auto anchor_pairs =
        author_anchors(authors.names, anchors ? *anchors : std::vector<std::pair<std::string, double>>{});

    const SentenceIdealSettings& s = self.settings;
    // The interrupt hook is built before the interpreter lock is released, because it is a
    // Python-facing object.
    const ProgressFn stop = interrupt_hook();
    std::optional<SentenceIdealModel> model;
    {
        // Only the core runs without the interpreter lock. Every Python object is converted above,
        // and the results are stored below with the lock held again.
        nb::gil_scoped_release unlocked;
        // The generator is seeded from the settings on every call, so refitting the same data with
        // the same settings repeats the same starting values.
        rng::ChaCha8 gen = rng::ChaCha8::from_u64(s.seed);
        model = si::fit_sentence_ideal(rows, authors.of_item, authors.names.size(), tol, s.x_prior_variance,
                                       s.num_topics, s.num_dims, anchor_pairs, iters, gen, stop);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // Squared distances of huge embeddings overflow, as does the prior term of a tiny variance.
    require_finite_fit(kName, first_non_finite(*model), "embeddings too large or x_prior_variance too small?");
    // Results are stored only after both the interrupt check and the finiteness check pass. Any
    // earlier throw leaves the previous fit untouched.
    self.fit.model = std::move(model);
    self.fit.author_names = std::move(authors.names);
    // Topic names are rebuilt for num_topics on every fit.
    self.fit.topic_names = default_topic_names(s.num_topics);
    self.fit.fitted = true;
    // Returns the same Python object, so calls can be chained, for example
    // model.fit(X).author_positions.
    return nb::borrow(self_h);
}

// ---- results

nb::object position_centroid(const SentenceObj& self, nb::handle topic_h, nb::handle x_h) {
    // The shared borrow is taken before the arguments are converted and is held until the centroid
    // has been computed.
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const std::vector<double> x = to_f64_list("x", x_h);
    const SentenceIdealModel& m = model_of(self);
    // The range checks run after model_of, so an unfitted object reports the not-fitted error even
    // when the topic or x is also wrong.
    if (topic >= self.settings.num_topics) throw ValueError("topic out of range");
    // x needs one value per axis: with num_dims=2, a list of three values is refused.
    if (x.size() != self.settings.num_dims) throw ValueError("x must have length num_dims");
    return arrays::numpy_f64_1d(si::topic_mean(m.centroids[topic], m.loadings[topic], x));
}

nb::object topic_discrimination(const SentenceObj& self) {
    const SentenceIdealModel& m = model_of(self);
    // One entry per topic, taken from the number of loading blocks in the model.
    std::vector<double> out(m.loadings.size());
    for (size_t k = 0; k < out.size(); ++k) {
        double s = 0.0;
        for (const auto& row : m.loadings[k])
            for (double v : row) s += v * v;
        // The norm is taken over all rows of the topic's loadings. For example, rows (3, 0) and
        // (0, 4) give sqrt(9 + 16) = 5.
        out[k] = std::sqrt(s);
    }
    return arrays::numpy_f64_1d(std::move(out));
}

// ---- files

void sentence_save(const SentenceObj& self, nb::handle path_h) {
    // Saving shares the borrow with readers, so it cannot overlap a fit on the same object.
    SharedBorrow guard(flag(self));
    const std::string path = to_str("path", path_h);
    // The state is written under the IdealPointSentenceTM tag together with the constructor
    // settings. from_record is passed along with it.
    Class::write_model(path, morvel::save::tag::IdealPointSentenceTM, si::to_record(self), self.settings,
                       &si::from_record);
}

nb::object sentence_load(nb::handle path_h) {
    const std::string path = to_str("path", path_h);
    require_experimental(kName);  // before the file is touched
    std::vector<uint8_t> tail;
    // The bytes after the decoded record are collected into `tail`, which finish_load receives
    // along with the rebuilt state.
    auto record = save::load_state<si::SentenceIdealState>(path, morvel::save::tag::IdealPointSentenceTM, &tail);
    return Class::finish_load(si::from_record(std::move(record)), tail);
}

}  // namespace

// ---- registration

void bind_IdealPointSentenceTM(nb::module_& m) {
    // Construction runs the kParams conversions and then validate_settings on the converted
    // settings.
    Class c(m, kName,
            "Ideal points from sentence embeddings (experimental): every observation (a sentence or document "
            "embedding from any encoder) belongs to an author; topics are spherical Gaussians in embedding space "
            "whose centres move linearly with the author's position on `num_dims` axes, so authors are placed by "
            "how they phrase each topic. Fitted by MAP-EM; gated behind `morvel.enable_experimental()`.\n\n"
            "Positions are standardised to mean 0 and variance 1 per axis. Axis 0 is oriented by `anchors`; "
            "without them, and for the other axes, the sign is arbitrary. The same data, settings and seed give "
            "the same result, bit for bit, on any number of CPUs.",
            kParams, validate_settings);
    // The repr lists only num_topics and num_dims.
    c.repr({"num_topics", "num_dims"}).settings_members().topic_names_member();
    auto& cls = c.cls();
    def_method(cls, "fit", "embeddings, *, group=None, anchors=None, iters=None, convergence_tol=None", &sentence_fit,
               MethodDoc{"Fit topics and author positions by MAP-EM. Ctrl-C stops the fit and leaves the model as "
                         "it was.",
                         {{"embeddings", "array_like of shape (N, E)",
                           "One finite embedding row per observation, all of one width."},
                          {"group", "list of str or None",
                           "One author label per observation; None makes every observation its own author, "
                           "named \"obs_0\", \"obs_1\", .... At least 2 authors are needed."},
                          {"anchors", "dict of str to float or None",
                           "Author label -> weight orienting axis 0: it is flipped when the sum of weight times "
                           "the anchored authors' positions on it is negative."},
                          {"iters", "int or None", "Most EM iterations; None runs up to 100."},
                          {"convergence_tol", "float or None",
                           "Tolerance for this call, used unchecked (a negative or NaN value turns early "
                           "stopping off); None uses the constructor's value."}},
                         "IdealPointSentenceTM\nThe fitted model itself."});
    def_method(cls, "position_centroid", "topic, x", &position_centroid,
               MethodDoc{"Where a topic's centre lies for an author at a given position.",
                         {{"topic", "int", "The topic (0-based)."},
                          {"x", "list of float", "A position: num_dims values (on the standardised scale)."}},
                         "ndarray of shape (E,)\nThe topic's centroid plus x times its loadings."});
    def_method(cls, "save", "path", &sentence_save, MethodDoc{kSaveAny, {}, "None"});
    def_static(cls, "load", "path", &sentence_load,
               load_doc(" It needs the experimental gate: RuntimeError until morvel.enable_experimental() is called.",
                        "IdealPointSentenceTM\nA new object with the saved settings and results."));

    // This getter reads the settings, so it works before a fit. Every getter that goes through
    // model_of raises the not-fitted error until a model is held.
    c.getter("num_dims", [](const SentenceObj& s) { return s.settings.num_dims; }, "Number of position dimensions.");
    c.getter("num_authors", [](const SentenceObj& s) { return model_of(s).num_authors; }, "Number of authors.");
    c.getter("author_positions", [](const SentenceObj& s) { return rows_numpy(model_of(s).positions); },
             "Author positions (authors, num_dims): standardised to mean 0 and variance 1 per dimension, axis 0 "
             "oriented by the anchors.");
    // Standard errors are not stored. They are derived on each read from the model and the
    // constructor's x_prior_variance.
    c.getter("position_se",
             [](const SentenceObj& s) { return rows_numpy(si::position_ses(model_of(s), s.settings.x_prior_variance)); },
             "Standard error of each position coordinate (authors, num_dims); NaN where the author's information "
             "cannot be inverted.");
    // model_of is called only for its not-fitted check; the names themselves are kept in `fit`.
    c.getter("author_names", [](const SentenceObj& s) { model_of(s); return py_str_list(s.fit.author_names); },
             "Author labels in the row order of author_positions.");
    c.getter("doc_topic", [](const SentenceObj& s) { return rows_numpy(model_of(s).responsibilities); },
             "Responsibilities of the last E-step (observations, topics); all 0 when no iteration ran.");
    c.getter("topic_centroids", [](const SentenceObj& s) { return rows_numpy(model_of(s).centroids); },
             "Topic centroids at the neutral position (topics, embedding dimensions).");
    c.getter("topic_discrimination", &topic_discrimination,
             "Per topic, the norm of its loadings over every dimension: how far its centre moves with position.");
    c.getter("log_likelihood", [](const SentenceObj& s) { return model_of(s).log_likelihood; },
             "Log-likelihood of the embeddings under the returned parameters.");
    c.getter("fit_history",
             [](const SentenceObj& s) {
                 const auto& h = model_of(s).trace;
                 // History is numbered from 1: the first objective appears as (1, value).
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(i + 1, h[i]); });
             },
             "(iteration, objective) pairs, iterations numbered from 1.");
    // One lambda backs both converged and early_stopped, so the two always return the same value.
    auto converged = [](const SentenceObj& s) { return model_of(s).converged; };
    c.getter("converged", converged, "Whether the fit stopped on its tolerance rather than the iteration cap.");
    c.getter("early_stopped", converged, "Alias of converged.");
    c.getter("iters_run", [](const SentenceObj& s) { return model_of(s).iters_run; }, "EM iterations run.");
}

}  // namespace morvel::python
