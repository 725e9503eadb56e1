// The Python surface shared by the factorisation classes and their streaming and
// total-correlation siblings (NMF, LSA, GuidedNMF, OnlineLDA, TensorLDA, CorEx): the `weighting`
// option, the fit's corpus, the fit job on its own pool with the lock released, and the members
// every such class binds alike (repr, settings, save/load, vocabulary, names, top words,
// coherence). A state is `{ Settings settings; Fit fit; }` with Fit deriving from
// nmf::ClassFit; `fit.fitted` is set exactly when a model is present (fit and load see to it).
//
//     ModelClass<nmf::NmfState> c(m, "NMF", kDoc, kParams, validate_settings);
//     bind_factor_surface<nmf::NmfState, &nmf_topic_word>(c, save::tag::NMF);
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "base/parallel.h"
#include "base/progress.h"
#include "base/topwords.h"
#include "corpus/corpus.h"
#include "python/eval.h"
#include "python/frame/progress.h"
#include "python/frame/surface.h"

namespace morvel::python {

using FactorRows = std::vector<std::vector<double>>;

namespace guided_nmf {
// `weighting` compared after ASCII lower-casing: "count" gives false, "tfidf" or "tf-idf" true;
// else ValueError "weighting must be 'count' or 'tfidf' (got {})" with the lowered text quoted.
bool parse_gnmf_weighting(const std::string& text);
}  // namespace guided_nmf

// A-Z lowered, every other byte kept.
std::string ascii_lower(std::string text);

// The training corpus of a fit: a `Corpus` copied, or token lists built with nothing removed (an
// empty token list stays an empty document); ValueError "fit() expects a Corpus or a list of token
// lists" otherwise, then "corpus contains no documents" for D = 0.
corpus::Corpus factor_fit_corpus(nb::handle data);

// Runs job(stop) with the interpreter lock released on a pool of `threads` workers (None or 0: the
// shared pool; a pool that cannot be built: the shared pool too), then raises a Python exception
// left pending by an interrupt (`stop` is the Ctrl-C check), leaving the caller's object as it was.
template <class Job>
auto run_factor_job(std::optional<uint64_t> threads, Job&& job) {
    const ProgressFn stop = interrupt_hook();
    using R = decltype(job(stop));
    std::optional<R> out;
    {
        nb::gil_scoped_release unlocked;
        out.emplace(par::with_workers(threads.value_or(0), [&] { return job(stop); }));
    }
    raise_if_pending();
    return std::move(*out);
}

// `top_words` and `coherence` ranking the words of each topic by a K x V matrix of the fitted
// state: by value, or by magnitude (`ByMagnitude`), with the signed values as the weights. A topic
// of K or more is ValueError "topic out of range".
template <class State, const FactorRows& (*Weights)(const State&), bool ByMagnitude = false>
struct FactorTopWords {
    using Obj = PyModel<State>;

    static FactorRows ranking(const FactorRows& w) {
        if constexpr (!ByMagnitude) return w;
        FactorRows r = w;
        for (auto& row : r)
            for (double& x : row) x = std::fabs(x);
        return r;
    }

    static nb::object top_words(const Obj& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
        SharedBorrow guard(flag(self));
        const uint64_t n = to_u64("n", n_h);
        const auto topic = opt("topic", topic_h, to_u64);
        const bool weights = to_bool("weights", weights_h);
        const auto& fit = fitted_state(self);
        const FactorRows& w = Weights(self);
        const uint64_t K = w.size();
        if (topic && *topic >= K) throw ValueError("topic out of range");
        const auto& vocab = fit.corpus->vocabulary;
        auto one = [&](uint64_t k) {
            std::vector<double> rank(w[k]);
            if constexpr (ByMagnitude)
                for (double& x : rank) x = std::fabs(x);
            nb::list entries = new_list();
            for (size_t id : topwords::rank_row(rank, n)) entries.append(nb::make_tuple(py_str(vocab[id]), w[k][id]));
            return entries;
        };
        nb::list result = new_list();
        if (topic) {
            result = one(*topic);
        } else {
            for (uint64_t k = 0; k < K; ++k) result.append(one(k));
        }
        return finish_top_words(result, weights);
    }

    static nb::object coherence(const Obj& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
        SharedBorrow guard(flag(self));
        const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
        const auto& fit = fitted_state(self);
        const FactorRows& w = Weights(self);
        return coherence_dispatch(*fit.corpus, topwords::top_word_ids(ranking(w), w.size(), a.n), a.n,
                                  a.coherence_type, a.texts);
    }
};

// The members every class of the family shares but the repr and save/load: `seed`, `num_topics`,
// `settings`, `vocabulary`, `doc_names`, the settable `topic_names`, and `top_words` / `coherence`
// over the matrix `Weights` names. A class with a repr or a file record of its own binds those itself.
template <class State, const FactorRows& (*Weights)(const State&), bool ByMagnitude = false>
ModelClass<State>& bind_factor_members(ModelClass<State>& c) {
    using Words = FactorTopWords<State, Weights, ByMagnitude>;
    c.settings_members().vocabulary_member().doc_names_member();
    c.topic_names_member();
    def_method(c.cls(), "top_words", "n=10, *, topic=None, weights=False", &Words::top_words,
               ByMagnitude ? MethodDoc{"The `n` words of largest absolute loading per topic, largest first.", {},
                                       "list\nOne list of words per topic (or only `topic`'s list); with "
                                       "weights=True, (word, signed loading) pairs."}
                           : MethodDoc{"The `n` words of largest weight per topic, largest first.", {},
                                       "list\nOne list of words per topic (or only `topic`'s list); with "
                                       "weights=True, (word, weight) pairs."});
    def_method(c.cls(), "coherence", "n=10, *, coherence_type='u_mass', texts=None", &Words::coherence,
               coherence_method_doc(), "n=..., *, coherence_type=..., texts=None");
    return c;
}

// The shared members with the repr "Name(num_topics=K, fitted=...)" and save and load of the state
// itself under `tag`.
template <class State, const FactorRows& (*Weights)(const State&), bool ByMagnitude = false>
ModelClass<State>& bind_factor_surface(ModelClass<State>& c, uint8_t tag) {
    c.repr({"num_topics"}).save_load(tag);
    return bind_factor_members<State, Weights, ByMagnitude>(c);
}

// `fit_history` ((i + 1, history[i]) pairs of the per-iteration objective `History` names),
// `converged`, its alias `early_stopped` and `iters_run`, for a fit that iterates.
template <class State, const std::vector<double>& (*History)(const State&)>
ModelClass<State>& bind_iteration_members(ModelClass<State>& c, const char* history_doc, const char* converged_doc,
                                          const char* iters_doc) {
    using Obj = PyModel<State>;
    c.getter("fit_history",
             [](const Obj& s) {
                 fitted_state(s);
                 const auto& h = History(s);
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(i + 1, h[i]); });
             },
             history_doc);
    auto converged = [](const Obj& s) { return *fitted_state(s).converged; };
    c.getter("converged", converged, converged_doc);
    c.getter("early_stopped", converged, "bool: alias of converged.");
    c.getter("iters_run", [](const Obj& s) { return *fitted_state(s).iters_run; }, iters_doc);
    return c;
}

}  // namespace morvel::python
