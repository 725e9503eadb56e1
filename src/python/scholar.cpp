// The Python `Scholar` class: the autoencoding topic model with document metadata as prior
// covariates, labels and content columns; fit, held-out transform and label prediction, getters,
// save/load.
#include <algorithm>
#include <cmath>
#include <compare>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/rng.h"
#include "base/save.h"
#include "models/scholar/state.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/neural.h"

namespace morvel::python {

namespace nb = nanobind;

using Scholar = PyModel<scholar::ScholarState>;

namespace {

using scholar::ScholarSettings;

// A constructor table: read at once (the conversion order), but a reading error is kept and
// raised in its turn among the checks.
void read_table(std::optional<Rows>& table, std::exception_ptr& error, nb::handle h) {
    // None leaves both the optional table and the stored error empty, so the later checks treat
    // the argument as absent rather than as an empty table.
    if (h.is_none()) return;
    // Any exception from the conversion is caught and kept rather than thrown, so the
    // constructor's other arguments are still read in their order; check_table rethrows it when
    // validation reaches this table.
    try {
        table = parse_feature_rows(h);
    } catch (...) {
        error = std::current_exception();
    }
}

// num_topics is the only positional entry. covariates and content are custom entries that parse
// through read_table into Rows and report through detail::report_value, so `settings` holds parsed
// rows, not the caller's objects.
Params<ScholarSettings> scholar_params() {
    return {
        count_positional("num_topics", &ScholarSettings::num_topics).doc("int", neural::kNumTopicsDoc),
        custom<ScholarSettings>(
            "covariates", "None", true,
            [](ScholarSettings& s, nb::handle h) { read_table(s.covariates, s.covariates_error, h); },
            [](const ScholarSettings& s) { return detail::report_value(s.covariates); })
            .doc("array_like of shape (D, C) or None",
                 "Prior covariates, one finite row per training document (e.g. one-hot groups, a year): they "
                 "shift each document's prior topic mean. Used by fit, transform and predict when those are "
                 "not given their own; reported in `settings` as a list of rows and saved with the model."),
        keyword("covariate_names", "None", &ScholarSettings::covariate_names)
            .doc("list of str or None", "Names of the covariate columns (length C); None names them "
                                        "covariate_0, covariate_1, ..."),
        custom<ScholarSettings>(
            "content", "None", true,
            [](ScholarSettings& s, nb::handle h) { read_table(s.content, s.content_error, h); },
            [](const ScholarSettings& s) { return detail::report_value(s.content); })
            .doc("array_like of shape (D, M) or None",
                 "Content covariates, one finite row per training document: each column adds its own word "
                 "deviations to the decoder (how a group words things). Used by fit, transform and predict "
                 "when those are not given their own; reported in `settings` as a list of rows and saved with "
                 "the model."),
        keyword("content_names", "None", &ScholarSettings::content_names)
            .doc("list of str or None", "Names of the content columns (length M); None names them content_0, ..."),
        keyword("interactions", "False", &ScholarSettings::interactions)
            .doc("bool", "Also learn word deviations per topic and content column (K x M x V more weights)."),
        keyword("alpha", "1.0", &ScholarSettings::alpha).doc("float", neural::kAlphaDoc),
        keyword("hidden_size", "100", &ScholarSettings::hidden_size)
            .doc("int", "Width of the encoder's two hidden layers."),
        keyword("dropout", "0.2", &ScholarSettings::dropout).doc("float", neural::kDropoutDoc),
        keyword("batch_size", "200", &ScholarSettings::batch_size)
            .doc("int", "Documents per minibatch (0 and 1 train in pairs, since a single document cannot be "
                        "batch-normalised)."),
        keyword("lr", "0.002", &ScholarSettings::lr)
            .doc("float", "Learning rate of the Adam optimiser (finite, >= 0; 0 trains nothing). A fit whose "
                          "weights or results stop being finite raises ValueError (\"... fit diverged ...\") and "
                          "keeps the previous model. A rate too large can also end in finite but degenerate "
                          "topics, each on one or two words, without an error or a warning: check top_words after "
                          "raising it."),
        keyword("l2_prior_reg", "0.0", &ScholarSettings::l2_prior_reg)
            .doc("float", "Squared (ridge) penalty on the covariate weights of the prior (finite, >= 0)."),
        keyword("l1_content_reg", "0.0", &ScholarSettings::l1_content_reg)
            .doc("float", "Penalty on the content word deviations (finite, >= 0). Despite its name it is a "
                          "squared (ridge) penalty: it shrinks deviations without making them exactly 0."),
        keyword("convergence_tol", "0.0", &ScholarSettings::convergence_tol)
            .doc("float", "Relative change of the epoch's evidence bound below which the fit stops early (finite, "
                          ">= 0); 0 runs every epoch. `converged` then reports True."),
        keyword("seed", "13", &ScholarSettings::seed)
            .doc("int", "Seed of the initial weights, the shuffles, the noise and the dropout masks. The same "
                        "data, settings and seed give the same model, bit for bit, on any number of CPUs."),
    };
}

// A table's deferred reading error, its values (a NaN would only give NaN weights), then its
// names against its columns.
void check_table(const char* name, std::exception_ptr& error, const std::optional<Rows>& table,
                 const std::optional<std::vector<std::string>>& names, const char* message) {
    // A deferred conversion error outranks every other check of its table. The stored pointer is
    // cleared before the rethrow, so validating the same settings again does not raise the same
    // error a second time.
    if (error) {
        const std::exception_ptr e = error;
        error = nullptr;
        std::rethrow_exception(e);
    }
    // Only a present table is scanned for non-finite values; an absent one passes every check
    // here.
    if (table) error::check_all_finite_2d(name, *table);
    // The names are compared with the first row's width only, and a table with zero rows is
    // skipped. Ragged rows pass here and are caught later by resolve_table. For example, two names
    // against rows of 3 values give "covariate_names has length 2 but covariates has 3 columns".
    if (table && names && !table->empty() && names->size() != (*table)[0].size())
        throw ValueError(fmt::format(fmt::runtime(message), names->size(), (*table)[0].size()));
}

// Takes the settings by non-const reference because check_table clears the deferred errors. Scalar
// settings are checked first, then covariates, then content, so a bad num_topics is reported
// before a deferred table error.
void validate_settings(ScholarSettings& s) {
    if (s.num_topics < 2) throw ValueError("need at least 2 topics");
    if (!checks::finite_positive(s.alpha)) throw ValueError("alpha must be > 0");
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
    // Written as a negated range test so that a NaN dropout also fails, since every comparison
    // with NaN is false.
    if (!(s.dropout >= 0.0 && s.dropout < 1.0)) throw ValueError("dropout must be in [0, 1)");
    // The same pattern: a NaN fails isfinite, and an infinite value fails it too, so only finite
    // values >= 0 pass.
    if (!(std::isfinite(s.l2_prior_reg) && s.l2_prior_reg >= 0.0))
        throw ValueError("l2_prior_reg must be >= 0 and finite");
    if (!(std::isfinite(s.l1_content_reg) && s.l1_content_reg >= 0.0))
        throw ValueError("l1_content_reg must be >= 0 and finite");
    ensure_finite_nonneg("lr", s.lr);  // a NaN, infinite or negative step can only give NaN weights
    check_table("covariates", s.covariates_error, s.covariates, s.covariate_names,
                "covariate_names has length {} but covariates has {} columns");
    check_table("content", s.content_error, s.content, s.content_names, "content_names has length {} but content has {} columns");
}

// The messages of one kind of table.
struct TableKind {
    const char* name;
    const char* required;
    const char* required_by;  // by a prediction method {} of a model fit with {} columns
    const char* rows;      // {} rows for {} documents
    const char* empty;     // no documents
    const char* columns;   // a first row without values
    const char* ragged;
    const char* width;     // {} columns where the model has {}
};
constexpr TableKind kCovariates{
    "covariates",
    "covariates are required: pass covariates= to Scholar(...) or to fit()",
    "covariates are required: pass covariates= to {}() (the model was fit with {} covariate columns)",
    "covariates has {} rows but there are {} documents",
    "covariates matrix is empty",
    "covariates must have at least one column",
    "all covariate rows must have the same number of columns",
    "covariates has {} columns but the model was fit with {}",
};
constexpr TableKind kContent{
    "content",
    "content is required: pass content= to Scholar(...) or to fit()",
    "content is required: pass content= to {}() (the model was fit with {} content columns)",
    "content has {} rows but there are {} documents",
    "content must have at least one column",
    "content must have at least one column",
    "all content rows must have the same number of columns",
    "content has {} columns but the model was fit with {}",
};

// An argument that was not passed arrives as a default, invalid handle. Both that and an explicit
// None count as not given.
bool given(nb::handle h) { return h.is_valid() && !h.is_none(); }

// The call's table when given (not None), else a copy of the constructor's; n rows of one width.
Rows resolve_table(const TableKind& kind, nb::handle arg, const std::optional<Rows>& ctor, size_t n) {
    // The call's own table wins over the constructor's. The constructor's is copied, so the stored
    // settings are never changed by a fit or a prediction. With neither table, kind.required is
    // raised.
    Rows rows;
    if (arg.is_valid() && !arg.is_none())
        rows = parse_feature_rows(arg);
    else if (ctor)
        rows = *ctor;
    else
        throw ValueError(kind.required);
    // The row count is tested before emptiness. With n = 3 and 2 rows this gives "covariates has 2
    // rows but there are 3 documents". With n = 0 and no rows this test passes, and the next line
    // raises kind.empty.
    if (rows.size() != n) throw ValueError(fmt::format(fmt::runtime(kind.rows), rows.size(), n));
    if (n == 0) throw ValueError(kind.empty);
    // A zero-width first row is rejected. Every other row must then match the first row's width,
    // and the finite scan runs last, on a rectangular table.
    if (rows[0].empty()) throw ValueError(kind.columns);
    for (const auto& r : rows)
        if (r.size() != rows[0].size()) throw ValueError(kind.ragged);
    error::check_all_finite_2d(kind.name, rows);
    return rows;
}

// The rows of a prediction by `method`: none of width 0 when the model has no such columns (the
// argument ignored), otherwise the resolved table, whose width must be the model's.
Rows prediction_table(const TableKind& kind, nb::handle arg, const std::optional<Rows>& ctor, size_t n,
                      uint64_t width, const char* method) {
    // A width of 0 means the fit had no such columns. The call returns n empty rows, one per
    // document, whatever the argument holds, so a passed table is ignored here.
    if (width == 0) return Rows(n);
    // The model's columns came from fit(): only this call can give them now.
    if (!given(arg) && !ctor) throw ValueError(fmt::format(fmt::runtime(kind.required_by), method, width));
    Rows rows = resolve_table(kind, arg, ctor, n);
    // The table resolved here (the call's or the constructor's) must match the width the model was
    // fit with.
    if (rows[0].size() != width) throw ValueError(fmt::format(fmt::runtime(kind.width), rows[0].size(), width));
    return rows;
}

// "{prefix}{i}" for i < n, unless the constructor gave exactly n names.
std::vector<std::string> column_names(const std::optional<std::vector<std::string>>& given_names, size_t n,
                                      const char* prefix) {
    // Constructor names whose count differs from this fit's width are replaced, not rejected. This
    // can happen when the fit's own table is wider or narrower than the constructor's. For
    // example, prefix "covariate_" with n = 3 gives covariate_0, covariate_1, covariate_2.
    if (given_names && given_names->size() == n) return *given_names;
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("{}{}", prefix, i));
    return out;
}

nb::object scholar_fit(nb::handle self_h, nb::handle data, nb::handle covariates_h, nb::handle labels_h,
                       nb::handle content_h, nb::handle iters_h, nb::handle tol_h, nb::handle progress) {
    // The exclusive borrow is held for the whole fit. st refers to the stored settings, which this
    // function only reads.
    Scholar& self = nb::cast<Scholar&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    const ScholarSettings& st = self.settings;
    // None for iters gives 200 epochs. None for convergence_tol falls back to the constructor's
    // value when cfg is filled.
    const uint64_t iters = opt("iters", iters_h, to_u64).value_or(200);
    const std::optional<double> tol = opt("convergence_tol", tol_h, to_f64);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const size_t D = corpus.documents.size();
    // The table and label checks below index the first row and compare counts against D, so a
    // corpus without documents is stopped here.
    if (D == 0) throw ValueError("corpus contains no documents");

    // Labels: classes in byte order, each document's index among them.
    std::vector<std::string> classes;
    std::vector<uint32_t> label_ids;
    const bool has_labels = given(labels_h);
    if (has_labels) {
        std::vector<std::string> labels =
            parse_labels(labels_h, "labels must be a sequence of class labels (str or int), one per document");
        if (labels.size() != D)
            throw ValueError(fmt::format("labels has {} entries but there are {} documents", labels.size(), D));
        // The classes are the distinct labels in std::string order, which is byte order. Each
        // label's id is found by binary search in that sorted list. For example, labels ["b", "a",
        // "b"] give classes ["a", "b"] and ids [1, 0, 1].
        classes = labels;
        std::sort(classes.begin(), classes.end());
        classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
        // A single distinct label is rejected, since a classifier over one class has nothing to
        // separate.
        if (classes.size() < 2) throw ValueError("need at least 2 distinct labels");
        label_ids.reserve(D);
        for (const auto& l : labels)
            label_ids.push_back(
                static_cast<uint32_t>(std::lower_bound(classes.begin(), classes.end(), l) - classes.begin()));
    }

    // A table counts as given if either the call or the constructor supplies one, which is the
    // same rule resolve_table follows.
    const bool has_covariates = given(covariates_h) || st.covariates.has_value();
    const bool has_content = given(content_h) || st.content.has_value();
    Rows covariates;
    // Without covariates but with labels or content, D empty rows give C = 0 at the width read.
    // When none of the three sources is present, the fit is refused.
    if (has_covariates)
        covariates = resolve_table(kCovariates, covariates_h, st.covariates, D);
    else if (has_labels || has_content)
        covariates = Rows(D);
    else
        throw ValueError(
            "Scholar needs covariates, labels, and/or content: pass covariates=, labels=, and/or content=");
    // Content follows the same pattern: D empty rows when absent, so M = 0.
    const Rows content = has_content ? resolve_table(kContent, content_h, st.content, D) : Rows(D);
    // Indexing the first row is valid in every branch, because D > 0 and each table here has
    // exactly D rows.
    const size_t C = covariates[0].size(), M = content[0].size();
    const uint64_t V = corpus.vocabulary.size();
    // Each topic needs a distinct word to begin with, so a vocabulary smaller than num_topics is
    // rejected.
    if (V < st.num_topics) throw ValueError("vocabulary must have at least num_topics words");
    // The names are built against this fit's actual widths, not the constructor's tables.
    std::vector<std::string> covariate_names = column_names(st.covariate_names, C, "covariate_");
    std::vector<std::string> content_names = column_names(st.content_names, M, "content_");

    scholar::ScholarConfig cfg;
    cfg.num_topics = st.num_topics;
    cfg.hidden_size = st.hidden_size;
    cfg.alpha = st.alpha;
    cfg.dropout = st.dropout;
    cfg.batch_size = st.batch_size;
    cfg.lr = st.lr;
    cfg.l2_prior_reg = st.l2_prior_reg;
    cfg.l1_content_reg = st.l1_content_reg;
    // This call's tolerance overrides the constructor's. The stored settings keep their own value.
    cfg.convergence_tol = tol.value_or(st.convergence_tol);
    cfg.epochs = iters;
    // n_classes is 0 without labels. prediction_inputs later uses that 0 to refuse predict and
    // predict_proba.
    cfg.n_classes = classes.size();
    // Interactions are turned on only when there are content columns. The settings flag itself is
    // left as the user set it.
    cfg.interactions = st.interactions && M > 0;
    // None becomes an empty handle before it is passed to resolve_progress.
    const ProgressCallback cb = resolve_progress(progress.is_none() ? nb::handle() : progress, "Scholar");
    const ProgressFn hook = progress_hook(cb);
    // When M is 0 an empty table is passed to the core, instead of D rows of width 0.
    const Rows no_content;
    scholar::ScholarModel model;
    {
        // Only C++ values are passed into the fit, which runs with the interpreter lock released.
        // The generator is seeded from st.seed on every fit, so refitting with the same seed
        // repeats the same draws.
        nb::gil_scoped_release unlocked;
        rng::ChaCha8 gen = rng::ChaCha8::from_u64(st.seed);
        model = scholar::fit_scholar(cfg, corpus.documents, V, covariates, label_ids, M > 0 ? content : no_content,
                                     hook, gen);
    }
    // Runs once the lock is back, ahead of the finiteness checks and the store.
    raise_if_pending();  // a stopped fit leaves the object as it was
    // Every finiteness check comes before store, so a diverged result throws and the previous
    // model stays in place. Each check names "lr" as the setting involved.
    neural::require_finite_network("Scholar", model.backbone, "lr");
    neural::require_finite_result("Scholar", "covariate_effects", model.prior_weights, "lr");
    neural::require_finite_result("Scholar", "classifier weights", model.classifier_weights, "lr");
    neural::require_finite_result("Scholar", "classifier weights", model.classifier_bias, "lr");
    neural::require_finite_result("Scholar", "content_effects", model.content_deviations, "lr");
    if (model.interaction_deviations)
        neural::require_finite_result("Scholar", "content_effects", *model.interaction_deviations, "lr");
    // The training corpus is stored along with the model because prediction maps new documents
    // onto its vocabulary.
    self.store(std::move(model), std::move(corpus), std::move(classes), std::move(covariate_names),
               std::move(content_names));
    // Returns self, so that calls such as fit(...).transform(...) can chain.
    return nb::borrow(self_h);
}

// What the three inference methods share: the fitted model, the documents over the training
// vocabulary, and their covariate and content rows. `unavailable` (for the label methods) is the
// message when the model has no classifier.
struct PredictionInputs {
    // Each new document's words, as indices into the training vocabulary.
    std::vector<std::vector<uint32_t>> ids;
    Rows covariates, content;
};

PredictionInputs prediction_inputs(const Scholar& self, const char* method, nb::handle data, nb::handle covariates_h,
                                   nb::handle content_h, const char* unavailable) {
    const auto& fit = fitted_state(self);
    const scholar::ScholarModel& m = *fit.model;
    // unavailable is null for transform, so only the label methods are refused when a model was
    // fit without labels.
    if (unavailable && m.n_classes == 0) throw ValueError(unavailable);
    PredictionInputs in;
    // n is the number of new documents, and every table resolved below must have exactly n rows.
    in.ids = docs_to_ids(fit.corpus->vocabulary, data);
    const size_t n = in.ids.size();
    // The widths come from the fitted model. A constructor table is used only when the call gives
    // none, and it must then have one row per new document.
    in.covariates = prediction_table(kCovariates, covariates_h, self.settings.covariates, n, m.n_covars, method);
    in.content = prediction_table(kContent, content_h, self.settings.content, n, m.n_content, method);
    return in;
}

nb::object scholar_transform(const Scholar& self, nb::handle data, nb::handle covariates_h, nb::handle content_h) {
    // A shared borrow, held while the model is read, covering the input conversion as well as
    // inference.
    SharedBorrow guard(flag(self));
    const PredictionInputs in = prediction_inputs(self, "transform", data, covariates_h, content_h, nullptr);
    return rows_numpy(self.fit.model->transform(in.ids, in.covariates, in.content));
}

nb::object scholar_predict_proba(const Scholar& self, nb::handle data, nb::handle covariates_h,
                                 nb::handle content_h) {
    SharedBorrow guard(flag(self));
    const PredictionInputs in = prediction_inputs(self, "predict_proba", data, covariates_h, content_h,
                                                  "model was fit without labels; predict_proba is unavailable");
    return rows_numpy(self.fit.model->predict_proba(in.ids, in.covariates, in.content));
}

nb::object scholar_predict(const Scholar& self, nb::handle data, nb::handle covariates_h, nb::handle content_h) {
    SharedBorrow guard(flag(self));
    const PredictionInputs in = prediction_inputs(self, "predict", data, covariates_h, content_h,
                                                  "model was fit without labels; predict is unavailable");
    // The predicted class is the argmax of predict_proba. Its columns follow `classes`, so the
    // index maps straight to a label.
    const Rows probs = self.fit.model->predict_proba(in.ids, in.covariates, in.content);
    const auto& classes = self.fit.classes;
    return py_list(probs.size(), [&](size_t i) {
        // The largest in IEEE total order (a positive NaN above every number); the last of equals.
        const auto& p = probs[i];
        size_t best = 0;
        for (size_t c = 1; c < p.size(); ++c)
            if (std::is_gteq(std::strong_order(p[c], p[best]))) best = c;
        return py_str(classes[best]);
    });
}

// A fitted model's column names are lists (empty without such columns); its record keeps an empty
// list as it keeps None, so a fitted record's empty list is the fit's.
scholar::ScholarState loaded_state(scholar::ScholarRecord record) {
    // Only fitted states get empty lists. An unfitted state keeps None, and a later fit then
    // generates names for its columns.
    scholar::ScholarState s = scholar::from_record(std::move(record));
    if (s.fit.model) {
        if (!s.settings.covariate_names) s.settings.covariate_names.emplace();
        if (!s.settings.content_names) s.settings.content_names.emplace();
    }
    return s;
}

std::string scholar_repr(const Scholar& self) {
    SharedBorrow guard(flag(self));
    const auto& s = self.settings;
    // n_covariates is the fitted model's count when there is a model, otherwise the width of the
    // constructor table's first row, and otherwise 0.
    uint64_t covariates = 0;
    if (self.fit.model)
        covariates = self.fit.model->n_covars;
    else if (s.covariates && !s.covariates->empty())
        covariates = (*s.covariates)[0].size();
    return fmt::format("Scholar(num_topics={}, n_covariates={}, fitted={})", s.num_topics, covariates,
                       fmt_bool(self.fit.flagged));
}

}  // namespace

void bind_Scholar(nb::module_& m) {
    ModelClass<scholar::ScholarState> c(
        m, "Scholar",
        "Autoencoding topic model with document metadata: prior covariates shift each document's "
        "logistic-normal prior mean, labels train a softmax classifier on the topic proportions, and "
        "content columns add word deviations (optionally per topic) to the decoder; trained by "
        "minibatch Adam on the evidence bound. Use it when documents come with metadata (groups, dates, "
        "authors' parties, labels) whose link to the topics is the question.\n\n"
        "Results depend only on the data, settings and seed: they are identical for any number of CPUs.",
        scholar_params(), validate_settings);
    // Loading is exposed as a class method, and each record is passed through loaded_state so that
    // the column names are normalised on load.
    c.record_save_load(morvel::save::tag::Scholar, &scholar::to_record, &loaded_state, LoadForm::ClassMethod);
    // The record keeps no tables. It keeps the column names, but their None as it keeps an empty
    // list: the two are taken alike (a fitted model's are lists).
    c.settings_beyond_record({"covariates", "content"});
    neural::bind_avitm_results(c);
    using Obj = Scholar;
    auto& cls = c.cls();
    cls.def("__repr__", &scholar_repr);
    // A fixed value, returned whether or not the model is fitted.
    c.getter("model_family", [](const Obj&) { return std::string("none"); }, "The model family: 'none'.");
    c.getter("classes", [](const Obj& s) { return py_str_list(fitted_state(s).classes); },
             "The distinct class labels of the last fit, sorted; empty without labels.");
    c.getter("covariate_names",
             [](const Obj& s) {
                 // fitted_state is called and its result discarded. The names themselves are read
                 // from the settings, with None shown as an empty list.
                 fitted_state(s);
                 return py_str_list(s.settings.covariate_names.value_or(std::vector<std::string>{}));
             },
             "Names of the prior covariate columns.");
    c.getter("content_names",
             [](const Obj& s) {
                 // The same pattern as covariate_names: fitted_state is called and its result
                 // discarded, and None is shown as an empty list.
                 fitted_state(s);
                 return py_str_list(s.settings.content_names.value_or(std::vector<std::string>{}));
             },
             "Names of the content columns.");
    c.getter("covariate_effects", [](const Obj& s) { return rows_numpy(scholar::covariate_effects(*fitted_state(s).model)); },
             "Prior covariate weights (covariates, topics): covariate c's shift of topic t's prior mean.");
    c.getter("content_effects", [](const Obj& s) { return rows_numpy(scholar::content_effects(*fitted_state(s).model)); },
             "Content word deviations (content columns, words).");
    // The same argument docs serve transform, predict_proba and predict, which all resolve their
    // tables through prediction_table.
    const std::vector<ArgDoc> tables = {
        {"covariates", "array_like of shape (len(data), C) or None",
         "Prior covariates of these documents, of the fitted width; None uses the constructor's table (which "
         "must then have one row per document). Ignored when the model has no covariates."},
        {"content", "array_like of shape (len(data), M) or None",
         "Content covariates of these documents, of the fitted width; None uses the constructor's. Ignored "
         "when the model has no content columns."}};
    // The signature puts every argument after data as keyword-only.
    def_method(cls, "fit", "data, *, covariates=None, labels=None, content=None, iters=None, convergence_tol=None, "
               "progress=None", &scholar_fit,
               MethodDoc{"Fit the model; at least one of covariates, labels and content is needed. A failed, "
                         "diverged or interrupted fit leaves the object as it was.",
                         {{"covariates", "array_like of shape (D, C) or None",
                           "Prior covariates, one finite row per document; None uses the constructor's."},
                          {"labels", "sequence of str or int, or None",
                           "One class label per document (at least 2 distinct): trains a classifier on the "
                           "topic proportions, for predict and predict_proba."},
                          {"content", "array_like of shape (D, M) or None",
                           "Content covariates, one finite row per document; None uses the constructor's."},
                          {"iters", "int or None", "Number of epochs; None runs 200."},
                          {"convergence_tol", "float or None",
                           "This fit's early-stopping tolerance; None uses the constructor's."}},
                         "Scholar\nThe fitted model itself."});
    def_method(cls, "transform", "data, covariates=None, content=None", &scholar_transform,
               MethodDoc{"Topic proportions of new documents by one deterministic encoder pass.", tables,
                         "ndarray of shape (len(data), K)\nTopic proportions; rows sum to 1."});
    def_method(cls, "predict_proba", "data, covariates=None, content=None", &scholar_predict_proba,
               MethodDoc{"Class probabilities of new documents (the model must have been fitted with labels).",
                         tables, "ndarray of shape (len(data), len(classes))\nColumns in `classes` order."});
    def_method(cls, "predict", "data, covariates=None, content=None", &scholar_predict,
               MethodDoc{"The most probable class of each new document (the model must have been fitted with "
                         "labels).",
                         tables, "list of str\nOne label of `classes` per document."});
}

}  // namespace morvel::python
