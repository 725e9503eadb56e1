// The binding pieces BERTopic and Top2Vec share: the settings parsers, their constructor rows and
// checks, the document-embedding checks and the cluster diagnostics.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "models/embed_cluster/pass.h"
#include "python/frame/borrow.h"
#include "python/frame/checks.h"
#include "base/format.h"
#include "python/frame/params.h"
#include "python/frame/save.h"
#include "python/frame/surface.h"
#include "python/reduce.h"

namespace morvel::python {

// "umap" -> true, "pca" -> false (exact names), else ValueError.
bool parse_reducer(const std::string& name);

// The clusterer and its count: absent for "hdbscan", "louvain" and "leiden"; required and >= 1
// for "kmeans", "gmm" and "agglomerative".
std::pair<std::string, std::optional<uint64_t>> parse_clusterer(const std::string& name,
                                                                std::optional<int64_t> num_clusters);

// resolution positive and finite (checked first), knn_neighbors >= 1.
std::pair<uint64_t, double> parse_graph_params(uint64_t knn_neighbors, double resolution);

// The dominance, noise and over-split warnings of a fit's final labels (K >= 1), in that order;
// a warning turned into an error propagates and stops the checks.
void emit_cluster_diagnostics(std::string_view model, const std::string& clusterer, uint64_t num_topics,
                              const std::vector<int64_t>& labels);

// `doc_embeddings` of a fit over D documents: D rows, finite, one non-zero width.
Rows doc_embedding_rows(nb::handle h, size_t D);

// `groups` of merge_topics: a sequence of sequences of non-negative integers (conversion errors
// name `groups`).
std::vector<std::vector<uint64_t>> to_groups(nb::handle h);

// Coherence of the top words of `topic_word` over the stored training documents, rebuilt as a
// corpus named "doc_{}" with recounted frequencies.
nb::object stored_coherence(const std::vector<std::string>& vocabulary,
                            const std::vector<std::vector<uint32_t>>& documents,
                            const std::vector<std::vector<double>>& topic_word, const CoherenceArgs& a);

// ---- the surface both classes share; Obj is the bound object, its fitted record `fit.model`
// (absent: not fitted)

inline constexpr const char* kNoTopics =
    "model found no topics (num_topics=0); refit with a smaller min_cluster_size or more data";

template <class Obj>
const auto& model_of(const Obj& self) {
    if (!self.fit.model) throw RuntimeError(kNotFitted);
    return *self.fit.model;
}

// The fitted record with at least one topic.
template <class Obj>
const auto& topics_of(const Obj& self) {
    const auto& m = model_of(self);
    if (m.num_topics == 0) throw RuntimeError(kNoTopics);
    return m;
}

// The settable `topic_names`: deleting raises AttributeError, a list of another length than
// num_topics ValueError.
template <class Obj>
void bind_topic_names(nb::handle cls) {
    nb::object getter = nb::cpp_function(
        [](const Obj& self) -> nb::object {
            SharedBorrow guard(flag(self));
            model_of(self);
            return py_str_list(self.fit.topic_names);
        },
        nb::arg("self"));
    nb::object setter = nb::cpp_function(
        [](nb::handle self_h, nb::handle value) {
            Obj& self = nb::cast<Obj&>(self_h);
            ExclusiveBorrow guard(self.borrow);
            std::vector<std::string> names = to_str_list("names", value);
            const uint64_t K = model_of(self).num_topics;
            if (names.size() != K)
                throw ValueError(fmt::format("topic_names must have length {} (got {})", K, names.size()));
            self.fit.topic_names = std::move(names);
        },
        nb::arg("self"), nb::arg("names").none());
    nb::object deleter =
        nb::cpp_function([](nb::handle) { throw AttributeError("can't delete attribute"); }, nb::arg("self"));
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::setattr(cls, "topic_names",
                property(getter, setter, deleter, "list of str of length K: topic labels; settable, 'topic_k' by "
                                                  "default."));
}

// `seed`, `settings`, the repr "Name(fitted=..., num_topics=...)", save (fitted only) and the
// static load, `coherence` of the topic_word rows, `num_topics`, `labels`, `topic_word`,
// `doc_topic`, `vocabulary`, `topic_names` and the fixed `converged`, `early_stopped` and
// `fit_history`.
template <uint8_t Tag, class State>
void bind_embedding_surface(ModelClass<State>& c, const char* name) {
    using Obj = typename ModelClass<State>::Obj;
    c.seed_and_settings();
    auto& cls = c.cls();
    cls.def("__repr__", [name](const Obj& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("{}(fitted={}, num_topics={})", name, fmt_bool(self.fit.fitted),
                           self.fit.model ? self.fit.model->num_topics : 0);
    });
    def_method(cls, "save", "path", +[](const Obj& self, nb::handle path_h) {
        SharedBorrow guard(flag(self));
        const std::string path = to_str("path", path_h);
        model_of(self);
        ModelClass<State>::write_model(path, Tag, static_cast<const State&>(self));
    }, MethodDoc{kSaveFitted, {}, "None"});
    def_static(cls, "load", "path", +[](nb::handle path_h) {
        const std::string path = to_str("path", path_h);
        std::vector<uint8_t> tail;
        State state = ModelClass<State>::as_loaded(save::load_state<State>(path, Tag, &tail));
        // The constructor keeps a count only for the clusterers that take one, and settings reports it.
        const auto& s = state.settings;
        if (s.num_clusters && !parse_clusterer(s.clusterer, 1).second)
            morvel::save::invalid(fmt::format("num_clusters is {} for clusterer {}, which takes none",
                                              *s.num_clusters, quote(s.clusterer)));
        return ModelClass<State>::finish_load(std::move(state), tail);
    }, load_doc("", fmt::format("{}\nThe loaded model, as fitted.", name)));
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None",
               +[](const Obj& self, nb::handle n, nb::handle type, nb::handle texts) {
                   SharedBorrow guard(flag(self));
                   const CoherenceArgs a = coherence_args(n, type, texts);
                   const auto& m = model_of(self);
                   return stored_coherence(self.fit.vocabulary, self.fit.documents, m.topic_word, a);
               },
               coherence_method_doc(), "n=..., *, coherence_type=..., texts=None");
    c.getter("num_topics", [](const Obj& s) { return model_of(s).num_topics; },
             "int: number of topics K found by the fit (after merges).");
    c.getter("labels",
             [](const Obj& s) {
                 const auto& l = model_of(s).labels;
                 return py_list(l.size(), [&](size_t i) { return nb::cast(l[i]); });
             },
             "list of int of length D: topic of every training document, -1 for noise.");
    c.getter("topic_word", [](const Obj& s) { return rows_numpy(model_of(s).topic_word); },
             "ndarray of shape (K, V): non-negative class-based TF-IDF weights of each topic; rows sum to 1.");
    c.getter("doc_topic", [](const Obj& s) { return rows_numpy(model_of(s).doc_topic); },
             "ndarray of shape (D, K): soft topic weights of the training documents; rows sum to 1.");
    c.getter("vocabulary",
             [](const Obj& s) {
                 model_of(s);
                 return py_str_list(s.fit.vocabulary);
             },
             "list of str of length V: the training vocabulary, in word-id order.");
    c.getter("converged", [](const Obj&) { return nb::none(); }, "Always None: the fit has no objective.");
    c.getter("early_stopped", [](const Obj&) { return nb::none(); }, "Always None.");
    c.getter("fit_history", [](const Obj&) { return new_list(); }, "Always empty.");
    bind_topic_names<Obj>(cls);
}

// ---- constructor rows of the shared settings (S derives from embed_cluster::ClusterSettings)

namespace ec_detail {
template <class S, class Get>
Param<S> row(const char* name, const char* dflt, Get get) {
    using T = std::remove_cvref_t<decltype(get(std::declval<S&>()))>;
    return {name, dflt, true,
            [name, get](S& s, nb::handle h) {
                if constexpr (detail::is_opt<T>::value)
                    get(s) = opt(name, h, convert_as<typename detail::is_opt<T>::type>);
                else
                    get(s) = convert_as<T>(name, h);
            },
            [get](const S& s) { return detail::report_value(get(const_cast<S&>(s))); }};
}
}  // namespace ec_detail

// The docstring entry (type, text) of one shared constructor keyword.
std::pair<const char*, const char*> cluster_row_doc(std::string_view name);

// The row of one shared constructor keyword, by name, without its docstring entry.
template <class S>
Param<S> cluster_row_plain(std::string_view name) {
    using ec_detail::row;
    if (name == "n_components") return row<S>("n_components", "5", [](S& s) -> auto& { return s.n_components; });
    if (name == "min_cluster_size")
        return row<S>("min_cluster_size", "15", [](S& s) -> auto& { return s.min_cluster_size; });
    if (name == "min_samples") {
        Param<S> p = row<S>("min_samples", "None", [](S& s) -> auto& { return s.min_samples_arg; });
        p.report = [](const S& s) { return nb::cast(s.min_samples); };
        return p;
    }
    if (name == "reducer") {
        Param<S> p = row<S>("reducer", "'umap'", [](S& s) -> auto& { return s.reducer_arg; });
        p.report = [](const S& s) { return nb::cast(std::string(s.use_umap ? "umap" : "pca")); };
        return p;
    }
    if (name == "n_neighbors") return row<S>("n_neighbors", "15", [](S& s) -> auto& { return s.n_neighbors; });
    if (name == "clusterer") return row<S>("clusterer", "'hdbscan'", [](S& s) -> auto& { return s.clusterer; });
    if (name == "num_clusters") {
        Param<S> p = row<S>("num_clusters", "None", [](S& s) -> auto& { return s.num_clusters_arg; });
        p.report = [](const S& s) { return detail::report_value(s.num_clusters); };
        return p;
    }
    if (name == "resolution") return row<S>("resolution", "1.0", [](S& s) -> auto& { return s.resolution; });
    if (name == "knn_neighbors") return row<S>("knn_neighbors", "15", [](S& s) -> auto& { return s.knn_neighbors; });
    if (name == "diagnostics") return row<S>("diagnostics", "True", [](S& s) -> auto& { return s.diagnostics; });
    if (name == "min_dist") return row<S>("min_dist", "0.0", [](S& s) -> auto& { return s.umap.min_dist; });
    if (name == "spread") return row<S>("spread", "1.0", [](S& s) -> auto& { return s.umap.spread; });
    if (name == "n_epochs") return row<S>("n_epochs", "0", [](S& s) -> auto& { return s.umap.n_epochs; });
    if (name == "negative_sample_rate")
        return row<S>("negative_sample_rate", "5", [](S& s) -> auto& { return s.umap.negative_sample_rate; });
    if (name == "repulsion_strength")
        return row<S>("repulsion_strength", "1.0", [](S& s) -> auto& { return s.umap.repulsion_strength; });
    if (name == "metric") return row<S>("metric", "'cosine'", [](S& s) -> auto& { return s.umap.metric; });
    if (name == "seed") return row<S>("seed", "13", [](S& s) -> auto& { return s.seed; });
    throw std::logic_error("no shared embedding-clustering setting of this name");
}

// The row of one shared constructor keyword, by name, with its docstring entry.
template <class S>
Param<S> cluster_row(std::string_view name) {
    const auto [type, text] = cluster_row_doc(name);
    return cluster_row_plain<S>(name).doc(type, text);
}

// The shared rows whose settings the records leave out (they came after the record formats were
// set): each class saves them after its record.
inline const std::vector<const char*> kClusterSettingsBeyondRecord = {
    "resolution", "knn_neighbors", "diagnostics", "min_dist", "spread", "n_epochs", "negative_sample_rate",
    "repulsion_strength", "metric"};

// The shared checks, in order: min_cluster_size, reducer, clusterer, graph settings, UMAP
// settings; then the effective min_samples.
void check_cluster_settings(embed_cluster::ClusterSettings& s);

}  // namespace morvel::python
