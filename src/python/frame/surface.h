// The surface every model class shares, bound once here. A family's core declares its object
// state as one struct that is also its saved record:
//
//     struct LdaState {
//         LdaSettings settings;   // what the constructor stores
//         LdaFit fit;             // fitted state: fitted, phi, theta, corpus, topic_names, ...
//         template <class F> void fields(F&& f);   // the file's fields, in file order
//         void validate() const;                   // load-time checks
//         void loaded();                           // optional: fill-ins after a load
//         void check_fitted() const;               // optional: invariants of a fitted object
//     };
//
// and its binding file builds the class from the parameter table and adds only what differs:
//
//     ModelClass<lda::LdaState> c(m, "LDA", kDoc, kParams, validate_settings);
//     c.repr({"num_topics", "beta"}).save_load(save::tag::LDA).settings_members().topic_members();
//     c.settings_beyond_record({"mh_steps"});   // the settings its saved record lacks
//     def_method(c.cls(), "fit", "data, *, iters=1000, ...", &lda_fit, "...");
//
// Every member holds the object's borrow flag for its duration (shared for reads, exclusive for
// writes), and every result getter raises "model is not fitted yet; call fit() first" before a fit.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/format.h"
#include "base/topwords.h"
#include "python/eval.h"
#include "python/frame/args.h"
#include "python/frame/borrow.h"
#include "python/frame/checks.h"
#include "python/frame/experimental.h"
#include "python/frame/methods.h"
#include "python/frame/model.h"
#include "python/frame/ndarray.h"
#include "python/frame/params.h"
#include "python/frame/pyobj.h"
#include "python/frame/save.h"
#include "python/frame/topwords.h"
#include "python/gibbs.h"

namespace morvel::python {

// The object behind a Python model: the family's state plus the borrow flag.
template <class State>
struct PyModel : State {
    BorrowFlag borrow;
};

// The object's borrow flag from a const reference (the flag is its one mutable part).
template <class Obj>
BorrowFlag& flag(const Obj& self) {
    return const_cast<Obj&>(self).borrow;
}

// The fitted state, or RuntimeError "model is not fitted yet; call fit() first".
template <class Obj>
const auto& fitted_state(const Obj& self) {
    if (!self.fit.fitted) throw RuntimeError(kNotFitted);
    if constexpr (requires { self.check_fitted(); }) self.check_fitted();
    return self.fit;
}

// The number of topics the topic members work with: the stored setting unless the state says
// otherwise (models that learn K).
template <class State>
uint64_t topic_count(const State& s) {
    if constexpr (requires { s.topic_count(); })
        return s.topic_count();
    else
        return s.settings.num_topics;
}

// How `top_words` reports a topic index of K or more: "topic {} out of range (num_topics={})"
// (Detailed) or "topic out of range" (Plain).
enum class TopicRangeError { Detailed, Plain };

// What `save` needs (a fitted model, or nothing: unfitted objects save their settings) and how
// `load` is bound (a static method, or a class method `load(cls, path)` that builds the base class
// whatever class it is called on).
enum class SaveNeeds { Fit, Nothing };
enum class LoadForm { Static, ClassMethod };

// What the files of a few classes leave out, silently: the same sentence in both save docstrings.
#define MORVEL_SAVE_LEAVES_OUT                                                                         \
    "A few files leave a result out, without a warning: HDP, PA, PT and SupervisedLDA do not keep "   \
    "`theta_draws` (None after load), TopicalNGrams, ETM and DETM do not keep `fit_history` (empty "  \
    "after load), and STM does not keep `num_base_groups` (0 after load)."

// The getters of the results those files leave out.
inline constexpr const char* kThetaDrawsNotSaved =
    "Kept posterior draws of document-topic proportions (draws, documents, topics), or None. Not saved: None "
    "after load.";
inline constexpr const char* kFitHistoryNotSaved =
    "(iteration, objective) pairs recorded by the fit. Not saved: a loaded model's is empty.";

inline constexpr const char* kSaveFitted =
    "Save the fitted model to `path` as one binary file: its settings, results, vocabulary, document "
    "names, topic_names and fit history. The file is written to a temporary file beside `path` and "
    "then renamed over it, so a failed save never destroys an existing file. An unfitted model "
    "raises RuntimeError (\"model is not fitted yet; call fit() first\"). " MORVEL_SAVE_LEAVES_OUT
    " Load it with this class's load().";
inline constexpr const char* kSaveAny =
    "Save the model, fitted or not, to `path` as one binary file: its settings and, once fitted, its "
    "results, vocabulary, document names, topic_names and fit history. The file is written to a "
    "temporary file beside `path` and then renamed over it, so a failed save never destroys an "
    "existing file. " MORVEL_SAVE_LEAVES_OUT " Load it with this class's load().";

// `load`'s docstring: the file is checked in full before any object exists.
MethodDoc load_doc();
// The same for a class that binds its own `load`: `extra` follows the shared text (the experimental
// gate, say) and `returns` replaces its return entry.
MethodDoc load_doc(std::string_view extra, std::string returns);

// The parameters of the Gibbs `transform` other than `data` and `seed`.
std::vector<ArgDoc> gibbs_transform_args();

// Runs `check` (a class's constructor checks over loaded settings) with the constructor's warnings
// silenced and the experimental gate passed; whatever it raises becomes ValueError "not a valid
// morvel model file: {its message}".
void recheck_loaded_settings(const std::function<void()>& check);

// A repr value: ints as written, reals in the shortest fixed form, flags as true/false.
std::string repr_value(nb::handle v);

template <class State>
class ModelClass {
public:
    using Obj = PyModel<State>;
    using Settings = decltype(State::settings);

    // Creates the class with its constructor. `validate` runs after every row converted (checks
    // across rows, derived fields); it may be null.
    ModelClass(nb::module_& m, const char* name, const char* doc, Params<Settings> params,
               void (*validate)(Settings&) = nullptr)
        : info_(make_info(name, doc, std::move(params), validate)), cls_(m, name, info_->doc.c_str()) {
        Info* info = info_;
        loaded_info_ = info;
        // nanobind constructs through its own __init__ (the type's fast call path); the attribute is
        // then replaced by a method with the real signature, which serves explicit __init__ calls.
        cls_.def("__init__", [info](Obj* self, nb::args args, nb::kwargs kwargs) {
            std::vector<PyObject*> values;
            bind_arguments(info->name, info->bound, args.ptr(), kwargs.ptr(), values);
            Settings s = convert(info, values);
            new (self) Obj{};
            self->settings = std::move(s);
        });
        // nanobind keeps only a borrowed pointer to its constructor: hold it for the process.
        info->nb_init = nb::getattr(cls_, "__init__");
        detail::add_method(cls_, "__init__", info->text.c_str(),
                           info->shown == info->text ? nullptr : info->shown.c_str(), "", detail::Binding::Instance,
                           info->params.size(),
                           [info](nb::handle self, const std::vector<PyObject*>& args) {
                               init(info, self, args);
                               return nb::none();
                           });
    }

    nb::class_<Obj>& cls() { return cls_; }
    const Params<Settings>& params() const { return info_->params; }

    // "Name(a={}, b={}, fitted={})" with the reported settings named in `fields`.
    ModelClass& repr(std::vector<const char*> fields) {
        Info* info = info_;
        cls_.def("__repr__", [info, fields](const Obj& self) {
            SharedBorrow guard(flag(self));
            const nb::dict d = settings_dict(info->params, self.settings, info->order);
            std::string out = std::string(info->name) + "(";
            for (const char* f : fields) out += fmt::format("{}={}, ", f, repr_value(d[f]));
            return out + fmt::format("fitted={})", fmt_bool(self.fit.fitted));
        });
        return *this;
    }

    // A read-only attribute; `fn(const Obj&)` runs under a shared borrow.
    template <class F>
    ModelClass& getter(const char* name, F fn, const char* doc) {
        cls_.def_prop_ro(
            name,
            [fn](const Obj& self) -> nb::object {
                SharedBorrow guard(flag(self));
                return detail::to_object(fn(self));
            },
            doc);
        return *this;
    }

    // `seed`, `num_topics` and `settings`: no fit needed.
    ModelClass& settings_members() {
        getter("num_topics", [](const Obj& s) { return topic_count(static_cast<const State&>(s)); },
               "Number of topics.");
        return seed_and_settings();
    }

    // `seed` and `settings` alone, for a class whose `num_topics` is a result.
    ModelClass& seed_and_settings() {
        getter("seed", [](const Obj& s) { return s.settings.seed; }, "Seed of the model generator.");
        Info* info = info_;
        getter("settings", [info](const Obj& s) { return settings_dict(info->params, s.settings, info->order); },
               "Constructor configuration.");
        return *this;
    }

    // The reported settings this class's saved record lacks: `save` writes them after the record
    // (the settings extension, frame/save.h) when they differ from what a load of the record alone
    // gives, and `load` takes no other setting from there. Declared once, where the class is bound.
    ModelClass& settings_beyond_record(std::vector<const char*> names) {
        for (const char* name : names)
            MORVEL_ASSERT(std::any_of(info_->params.begin(), info_->params.end(),
                                      [&](const auto& p) { return p.report && std::string_view(p.name) == name; }),
                          "a setting saved beyond the record must be a reported setting");
        info_->beyond_record = std::move(names);
        return *this;
    }

    // Lists `settings` (and the repr's lookups) in this order of the table's names rather than in
    // constructor order; every reported row must be named.
    ModelClass& settings_order(std::vector<const char*> names) {
        size_t reported = 0;
        for (const auto& p : info_->params) reported += p.report ? 1 : 0;
        MORVEL_ASSERT(names.size() == reported, "settings order must name every reported setting");
        info_->order = std::move(names);
        return *this;
    }

    // `save(path)` and `load(path)`, validating before any object exists. By default only fitted
    // objects save and `load` is static.
    ModelClass& save_load(uint8_t tag, SaveNeeds needs = SaveNeeds::Fit, LoadForm form = LoadForm::Static) {
        tag_ = tag;
        if (needs == SaveNeeds::Fit)
            def_method(cls_, "save", "path", &save_impl<SaveNeeds::Fit>, MethodDoc{kSaveFitted, {}, "None"});
        else
            def_method(cls_, "save", "path", &save_impl<SaveNeeds::Nothing>, MethodDoc{kSaveAny, {}, "None"});
        if (form == LoadForm::Static)
            def_static(cls_, "load", "path", +[](nb::handle path_h) { return load_impl(path_h); }, load_doc());
        else
            def_classmethod(cls_, "load", "path", +[](nb::handle, nb::handle path_h) { return load_impl(path_h); },
                            load_doc());
        return *this;
    }

    // `save(path)` and the static `load(path)`, for a class whose file holds a record of its own:
    // `to` builds it from the object's state, `from` makes the state of the new object once the
    // record's validate() passed. `form` as for save_load; `needs` picks the docstring only: `to`
    // itself raises for an unfitted model (Fit) or records its settings alone (Nothing).
    template <class Record>
    ModelClass& record_save_load(uint8_t tag, Record (*to)(const State&), State (*from)(Record),
                                 LoadForm form = LoadForm::Static, SaveNeeds needs = SaveNeeds::Fit) {
        RecordIo<Record>::tag = tag;
        RecordIo<Record>::to = to;
        RecordIo<Record>::from = from;
        def_method(cls_, "save", "path", +[](const Obj& self, nb::handle path_h) {
            SharedBorrow guard(flag(self));
            const std::string path = to_str("path", path_h);
            const Record record = RecordIo<Record>::to(self);
            write_model(path, RecordIo<Record>::tag, record, self.settings, RecordIo<Record>::from);
        }, MethodDoc{needs == SaveNeeds::Fit ? kSaveFitted : kSaveAny, {}, "None"});
        if (form == LoadForm::Static)
            def_static(cls_, "load", "path", &RecordIo<Record>::load, load_doc());
        else
            def_classmethod(cls_, "load", "path", +[](nb::handle, nb::handle path_h) {
                return RecordIo<Record>::load(path_h);
            }, load_doc());
        return *this;
    }

    // The topic-model results: `topic_word`, `doc_topic`, `vocabulary`, `doc_names`, the settable
    // `topic_names`, `converged` and `early_stopped`, `fit_history`, `top_words` and `coherence`.
    // The parts are bound one by one by a class that differs in some of them.
    ModelClass& topic_members() {
        estimate_members();
        converged_members();
        fit_history_member();
        topic_names_member();
        top_words_member();
        return coherence_member();
    }

    // `topic_word`, `doc_topic`, `vocabulary` and `doc_names`.
    ModelClass& estimate_members() {
        getter("topic_word", [](const Obj& s) { return arr2_numpy(*fitted_state(s).phi); },
               "Topic-word probabilities (topics, words).");
        return doc_members();
    }

    // `doc_topic`, `vocabulary` and `doc_names`, for a class whose topic-word result has its own shape.
    ModelClass& doc_members() {
        getter("doc_topic", [](const Obj& s) { return arr2_numpy(*fitted_state(s).theta); },
               "Document-topic proportions (documents, topics).");
        vocabulary_member();
        return doc_names_member();
    }

    // `doc_names`: the document names of the stored corpus.
    ModelClass& doc_names_member() {
        getter("doc_names", [](const Obj& s) { return py_str_list(fitted_state(s).corpus->doc_names); },
               "Document names.");
        return *this;
    }

    // `vocabulary`: the words of the stored corpus.
    ModelClass& vocabulary_member() {
        getter("vocabulary", [](const Obj& s) { return py_str_list(fitted_state(s).corpus->vocabulary); },
               "Vocabulary.");
        return *this;
    }

    // `fit_history`: the (iteration, objective) pairs of the fitted state; `doc` for a class whose
    // trace differs.
    ModelClass& fit_history_member(const char* doc = "(iteration, objective) pairs recorded by the fit.") {
        getter("fit_history", &history, doc);
        return *this;
    }

    // `converged` and its alias `early_stopped`.
    ModelClass& converged_members() {
        auto converged = [](const Obj& s) { return fitted_state(s).converged; };
        getter("converged", converged, "Whether the last fit stopped early on its convergence test.");
        getter("early_stopped", converged, "Alias of converged.");
        return *this;
    }

    // `doc_lengths`: tokens per training document.
    ModelClass& doc_lengths_member() {
        getter("doc_lengths",
               [](const Obj& s) {
                   const auto& docs = fitted_state(s).corpus->documents;
                   return py_list(docs.size(), [&](size_t d) { return nb::cast(docs[d].size()); });
               },
               "Token count of each training document.");
        return *this;
    }

    // `theta_draws`: the kept posterior draws, or None (no fit needed); `doc` for a class whose
    // file leaves them out.
    ModelClass& theta_draws_member(
        const char* doc = "Kept posterior draws of document-topic proportions (draws, documents, topics), or None.") {
        getter("theta_draws",
               [](const Obj& s) -> nb::object {
                   if (!s.fit.theta_draws) return nb::none();
                   const auto& a = *s.fit.theta_draws;
                   return python::arrays::numpy_f32_3d(a.d0, a.d1, a.d2, a.data);
               },
               doc);
        return *this;
    }

    // `topic_names`: read after a fit; set (length K, strings) at any time; never deleted.
    // `length_error` is the message for a list of another length, filled with K and the length.
    ModelClass& topic_names_member(const char* length_error = "topic_names must have length {} (got {})") {
        nb::object getter = nb::cpp_function(
            [](const Obj& self) -> nb::object {
                SharedBorrow guard(flag(self));
                return py_str_list(fitted_state(self).topic_names);
            },
            nb::arg("self"));
        nb::object setter = nb::cpp_function(
            [length_error](nb::handle self_h, nb::handle value) {
                Obj& self = nb::cast<Obj&>(self_h);
                ExclusiveBorrow guard(self.borrow);
                std::vector<std::string> names = to_str_list("names", value);
                const uint64_t K = topic_count(static_cast<const State&>(self));
                if (names.size() != K)
                    throw ValueError(fmt::format(fmt::runtime(length_error), K, names.size()));
                self.fit.topic_names = std::move(names);
            },
            nb::arg("self"), nb::arg("names").none());
        nb::object deleter = nb::cpp_function([](nb::handle) { throw AttributeError("can't delete attribute"); },
                                              nb::arg("self"));
        nb::object property = nb::module_::import_("builtins").attr("property");
        nb::setattr(cls_, "topic_names", property(getter, setter, deleter, "Topic labels (one per topic)."));
        return *this;
    }

    // `top_words(n=10, *, topic=None, weights=False)`; `range` picks the text for a topic of K or more.
    ModelClass& top_words_member(TopicRangeError range = TopicRangeError::Detailed) {
        const MethodDoc doc{"The `n` most probable words of each topic, in falling order of probability.",
                            {},
                            "list\nOne list of `n` words (or (word, probability) pairs) per topic, or only "
                            "the given topic's list."};
        if (range == TopicRangeError::Detailed)
            def_method(cls_, "top_words", "n=10, *, topic=None, weights=False",
                       &top_words_impl<TopicRangeError::Detailed>, doc);
        else
            def_method(cls_, "top_words", "n=10, *, topic=None, weights=False", &top_words_impl<TopicRangeError::Plain>,
                       doc);
        return *this;
    }

    // `coherence(n=10, *, coherence_type='u_mass', texts=None)` of the top words of `topic_word`.
    ModelClass& coherence_member() {
        def_method(cls_, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &coherence_impl,
                   coherence_method_doc(),
                   "n=..., *, coherence_type=..., texts=None");
        return *this;
    }

    // `transform(data, *, iters=100, burn_in=10, num_samples=10, sample_interval=5, seed=None,
    // iterations=None)`: new documents folded in by Gibbs sampling against `topic_word` under the
    // state's document prior (`transform_prior()`, one entry per topic), with the model's seed
    // unless one is given.
    ModelClass& gibbs_transform_member(const char* doc) {
        def_method(cls_, "transform", kTransformParams, &gibbs_transform_impl,
                   MethodDoc{doc, gibbs_transform_args(),
                             "ndarray of shape (D, K)\nTopic proportions of each new document (rows sum to 1)."});
        return *this;
    }

    // `fit_history` as a list of (iteration, value) tuples.
    static nb::object history(const Obj& s) {
        nb::list out = new_list();
        for (const auto& [it, v] : fitted_state(s).fit_history) out.append(nb::make_tuple(it, v));
        return out;
    }

    // A stored matrix as a new float64 array.
    static nb::object arr2_numpy(const morvel::arrays::Arr2& a) { return python::arrays::numpy_f64_2d(a.rows, a.cols, a.data); }

    // Builds a ready Python object around a loaded or rebuilt state.
    static nb::object adopt(State state) {
        nb::object obj = nb::inst_alloc(nb::type<Obj>());
        Obj* self = nb::inst_ptr<Obj>(obj);
        new (self) Obj{};
        static_cast<State&>(*self) = std::move(state);
        nb::inst_mark_ready(obj);
        return obj;
    }

    // Writes `record` under `tag` to `path`, then the settings of `live` beyond the record (as the
    // class declared them) that a load of the record alone would not give back: the written bytes
    // are decoded again and `from` makes the state a load would (as the class's load does), whose
    // settings are compared with `live`. Every save of a model class goes through here; public for
    // classes that bind a save of their own.
    template <class Record, class From>
    static void write_model(const std::string& path, uint8_t tag, const Record& record, const Settings& live,
                            From from) {
        const Info* info = loaded_info_;
        std::vector<uint8_t> image;
        std::optional<Record> plain;
        {
            nb::gil_scoped_release unlocked;
            image = morvel::save::encode_state(tag, record);
            // A class whose record holds every setting writes the record alone: no second decode.
            if (!info->beyond_record.empty()) plain.emplace(morvel::save::decode_state<Record>(image, tag));
        }
        if (!plain) return save::write_file(path, image);
        const Settings plain_settings = State(from(std::move(*plain))).settings;
        plain.reset();
        const nb::dict all = settings_dict(info->params, live, info->order);
        nb::dict beyond = new_dict();
        for (const char* name : info->beyond_record) beyond[name] = all[name];
        const std::vector<uint8_t> extension =
            save::settings_extension(settings_dict(info->params, plain_settings, info->order), beyond);
        image.insert(image.end(), extension.begin(), extension.end());
        save::write_file(path, image);
    }

    // The same for a class whose record is its state.
    static void write_model(const std::string& path, uint8_t tag, const State& state) {
        write_model(path, tag, state, state.settings, &as_loaded);
    }

    // The end of every load, once the record decoded, passed its validate() and became `state`:
    // the settings are checked again as the constructor would take them, with the values saved
    // after the record (`tail`, the file's bytes after it) in place of the loaded ones, and the
    // object is built. Public for classes that bind a load of their own.
    static nb::object finish_load(State state, std::span<const uint8_t> tail) {
        const save::SettingEntries saved = save::read_settings_extension(tail);
        if (saved.empty())
            recheck_settings(state.settings);
        else
            state.settings = rebuilt_settings(state.settings, saved);
        // Settings that came from beyond the record must still fit the results the record holds.
        if constexpr (requires(const State& st) { st.settings_record_problem(); })
            if (auto problem = static_cast<const State&>(state).settings_record_problem())
                morvel::save::invalid(*problem);
        return adopt(std::move(state));
    }

    // A decoded state as a load leaves it (with the state's fill-ins).
    static State as_loaded(State state) {
        if constexpr (requires { state.loaded(); }) state.loaded();
        return state;
    }

    // A file's settings must be ones the constructor accepts: the `settings` they report go through
    // the table's conversions and the class's checks again, over a copy of what was loaded (so the
    // settings a class does not report, such as seed lists, stay as stored). A loaded model can then
    // always be rebuilt and refitted with `C(**settings)`. Public for classes that bind a load of
    // their own.
    static void recheck_settings(const Settings& loaded) { rebuilt_settings(loaded, {}); }

private:
    // `loaded` as the constructor would build it from its reported settings, with `saved` (the
    // settings extension) in place of the loaded values: every row reads its value, then the
    // class's checks run, over a copy of `loaded`. A name no reported row has, a setting the record
    // holds (the record was checked against its own value), or a value the constructor refuses, is
    // ValueError "not a valid morvel model file: {}".
    static Settings rebuilt_settings(const Settings& loaded, const save::SettingEntries& saved) {
        const Info* info = loaded_info_;
        if (!info) return loaded;
        nb::dict d = settings_dict(info->params, loaded, info->order);
        for (const auto& [name, value] : saved) {
            if (!d.contains(name.c_str()))
                morvel::save::invalid(
                    fmt::format("the saved settings name no setting of {}: {}", info->name, name));
            // A setting the record holds may appear only with the record's own value (older files
            // wrote such entries where the record could not tell two values apart); it changes nothing.
            if (std::none_of(info->beyond_record.begin(), info->beyond_record.end(),
                             [&](const char* n) { return name == n; })) {
                if (save::same_setting_value(name, d[name.c_str()], value)) continue;
                morvel::save::invalid(
                    fmt::format("the saved settings name a setting the {} record holds: {}", info->name, name));
            }
            d[name.c_str()] = value;
        }
        Settings s = loaded;
        recheck_loaded_settings([&] {
            for (const auto& p : info->params)
                if (p.report && d.contains(p.name)) (p.read_saved ? p.read_saved : p.read)(s, d[p.name]);
            if (info->validate) info->validate(s);
        });
        return s;
    }

    struct Info {
        const char* name;
        Params<Settings> params;
        void (*validate)(Settings&);
        ParamList bound;
        nb::object nb_init;
        std::string doc;
        std::string text;  // the constructor's parameter list
        std::string shown;  // the same as its signature shows it
        std::vector<const char*> order;  // of `settings`; empty: table order
        std::vector<const char*> beyond_record;  // the settings the saved record lacks
    };

    // The constructor: converts every row, then the class's checks; only then is the object built.
    // Calling it again on a live object starts it afresh, as a new object would.
    static Settings convert(const Info* info, const std::vector<PyObject*>& args) {
        Settings s{};
        for (size_t i = 0; i < info->params.size(); ++i) info->params[i].read(s, nb::handle(args[i]));
        if (info->validate) info->validate(s);
        return s;
    }

    static void init(const Info* info, nb::handle self, const std::vector<PyObject*>& args) {
        if (!nb::isinstance<Obj>(self)) throw TypeError(fmt::format("__init__ needs a {} instance", info->name));
        Settings s = convert(info, args);
        Obj* p = nb::inst_ptr<Obj>(self);
        if (nb::inst_ready(self)) {
            ExclusiveBorrow guard(p->borrow);
            static_cast<State&>(*p) = State{};
            p->settings = std::move(s);
            return;
        }
        new (p) Obj{};
        p->settings = std::move(s);
        nb::inst_mark_ready(self);
    }

    static Info* make_info(const char* name, const char* doc, Params<Settings> params, void (*validate)(Settings&)) {
        auto* info = new Info{name, std::move(params), validate, {}, {}, {}, {}, {}, {}, {}};
        info->text = params_text(info->params);
        info->shown = params_text(info->params, true);
        info->bound = parse_params(info->text);
        // The class docstring starts with the constructor signature, so inspect and help show it.
        info->doc = fmt::format("{}({})\n--\n\n{}", name, info->shown,
                                render_doc(doc, info->text, params_docs(info->params)));
        return info;
    }

    template <SaveNeeds Needs>
    static void save_impl(const Obj& self, nb::handle path_h) {
        SharedBorrow guard(flag(self));
        const std::string path = to_str("path", path_h);
        if constexpr (Needs == SaveNeeds::Fit) fitted_state(self);
        // A state whose record drops some results says so before writing.
        if constexpr (requires(const State& st) { st.save_note(); })
            if (auto note = static_cast<const State&>(self).save_note()) warn(*note);
        write_model(path, tag_, static_cast<const State&>(self));
    }

    static nb::object load_impl(nb::handle path_h) {
        const std::string path = to_str("path", path_h);
        std::vector<uint8_t> tail;
        State state = save::load_state<State>(path, tag_, &tail);
        return finish_load(as_loaded(std::move(state)), tail);
    }

    static nb::object gibbs_transform_impl(const Obj& self, nb::handle data, nb::handle iters, nb::handle burn_in,
                                           nb::handle num_samples, nb::handle sample_interval, nb::handle seed,
                                           nb::handle iterations) {
        SharedBorrow guard(flag(self));
        const TransformArgs a = transform_args(iters, burn_in, num_samples, sample_interval, seed, iterations);
        const auto& fit = fitted_state(self);
        const State& state = self;
        return transform_gibbs(data, fit.corpus->vocabulary, fit.phi->data, topic_count(state), state.transform_prior(),
                               a.iters, a.burn_in, a.num_samples, a.sample_interval,
                               a.seed.value_or(state.settings.seed));
    }

    template <TopicRangeError Range>
    static nb::object top_words_impl(const Obj& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
        SharedBorrow guard(flag(self));
        const uint64_t n = to_u64("n", n_h);
        const auto topic = opt("topic", topic_h, to_u64);
        const bool weights = to_bool("weights", weights_h);
        const auto& fit = fitted_state(self);
        const uint64_t K = topic_count(static_cast<const State&>(self));
        if (topic && *topic >= K) {
            if constexpr (Range == TopicRangeError::Plain) throw ValueError("topic out of range");
            throw ValueError(fmt::format("topic {} out of range (num_topics={})", *topic, K));
        }
        const morvel::arrays::Arr2& phi = *fit.phi;
        const auto& vocab = fit.corpus->vocabulary;
        auto one = [&](uint64_t k) {
            return ranked_words(std::span<const double>(phi.data.data() + k * phi.cols, phi.cols), vocab, n, true);
        };
        nb::list result = new_list();
        if (topic) {
            result = one(*topic);
        } else {
            for (uint64_t k = 0; k < phi.rows; ++k) result.append(one(k));
        }
        return finish_top_words(result, weights);
    }

    static nb::object coherence_impl(const Obj& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
        SharedBorrow guard(flag(self));
        const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
        const auto& fit = fitted_state(self);
        const morvel::arrays::Arr2& phi = *fit.phi;
        return coherence_dispatch(*fit.corpus, topwords::top_word_ids(phi.data, phi.rows, phi.cols, a.n), a.n,
                                  a.coherence_type, a.texts);
    }

    template <class Record>
    struct RecordIo {
        static inline uint8_t tag = 0;
        static inline Record (*to)(const State&) = nullptr;
        static inline State (*from)(Record) = nullptr;
        static nb::object load(nb::handle path_h) {
            const std::string path = to_str("path", path_h);
            std::vector<uint8_t> tail;
            Record record = save::load_state<Record>(path, tag, &tail);
            return finish_load(from(std::move(record)), tail);
        }
    };

    Info* info_;  // lives for the process, like the class
    nb::class_<Obj> cls_;
    static inline uint8_t tag_ = 0;  // the save tag of this state type
    static inline Info* loaded_info_ = nullptr;  // the table that loads are checked against
};

}  // namespace morvel::python
