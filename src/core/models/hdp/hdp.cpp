#include "models/hdp/hdp.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/draws.h"
#include "base/error.h"
#include "base/format.h"
#include "base/save.h"

namespace morvel::hdp {

double fold_eta(double beta, std::optional<double> eta) {
    if (eta && std::fabs(beta - 0.01) <= 2.220446049250313e-16) return *eta;
    return beta;
}

namespace {
bool finite_pos(double x) { return std::isfinite(x) && x > 0.0; }
}  // namespace

std::optional<std::string> settings_problem(const HdpSettings& s) {
    if (!finite_pos(s.alpha) || !finite_pos(s.gamma)) return "alpha and gamma must be > 0";
    if (!finite_pos(s.beta)) return "beta must be > 0";
    if (!(std::isfinite(s.concentration_max) && s.concentration_max > 1e-3))
        return "concentration_max must be finite and > 1e-3 (it is the upper clamp for the resampled "
               "concentrations, whose lower floor is 1e-3)";
    return std::nullopt;
}

uint64_t HdpFitOptions::recording_interval() const {
    const uint64_t every = progress_interval != 0 ? progress_interval : report_interval.value_or(0);
    return every != 0 ? every : std::max<uint64_t>(iters / 50, 1);
}

HdpFit HdpFit::unfitted(const HdpSettings& s) {
    HdpFit f;
    f.fitted_alpha = s.alpha;
    f.fitted_gamma = s.gamma;
    return f;
}

std::vector<double> HdpFit::transform_prior() const {
    return std::vector<double>(num_topics, fitted_alpha / static_cast<double>(num_topics));
}

HdpModel run_sampler(const HdpSettings& s, const corpus::Corpus& corpus, uint64_t iters, uint64_t record_every) {
    const uint64_t V = corpus.vocabulary.size();
    if (V == 0) throw ValueError("fit_hdp: vocabulary size must be positive");
    auto positive = [](const char* name, double x) {
        if (!finite_pos(x)) panic(fmt::format("fit_hdp: {} must be finite and positive, got {}", name, fmt_real(x)));
    };
    positive("alpha", s.alpha);
    positive("gamma", s.gamma);
    positive("eta", s.beta);
    if (!(std::isfinite(s.concentration_max) && s.concentration_max > 1e-3))
        panic(fmt::format("fit_hdp: concentration_max must be finite and > 1e-3, got {}", fmt_real(s.concentration_max)));
    corpus::validate(corpus);
    MORVEL_ASSERT(record_every > 0, "fit_hdp: recording interval must be positive");

    const Docs& docs = corpus.documents;
    auto g = rng::Pcg64Mcg::from_seed(s.seed);
    HdpModel m(V, docs, s.beta, s.alpha, s.gamma, s.concentration_max);
    m.initialize(docs, g);
    std::vector<double> weights;
    for (uint64_t sweep = 1; sweep <= iters; ++sweep) {
        m.sweep(docs, weights, g);
        m.compact();
        const TableCounts t = m.resample_beta(g);
        if (s.resample_conc) {
            m.resample_gamma(t, g);
            m.resample_alpha(t, g);
        }
        if (sweep == iters || sweep % record_every == 0)
            m.trace.push_back({sweep, m.num_topics(), m.log_likelihood(docs), m.alpha, m.gamma});
    }
    m.compact();
    return m;
}

HdpFit finish_fit(const HdpSettings& s, HdpModel&& model, corpus::Corpus corpus, uint64_t num_draws) {
    const uint64_t K = model.num_topics(), V = model.vocab_size, D = model.num_docs();
    MORVEL_ASSERT(corpus.documents.size() == D, "fit_hdp: corpus and chain differ in documents");
    HdpFit f;
    f.topic_word = arrays::Arr2{K, V, model.topic_word()};
    f.doc_topic = arrays::Arr2{D, K, model.doc_topic()};
    if (num_draws > 0) {
        arrays::Arr3f32 draws{num_draws, D, K, alloc_draw_cells(num_draws, D, K)};
        auto g = rng::Pcg64Mcg::from_seed(s.seed + 1);  // wraps at 2^64
        std::vector<double> scratch;
        const size_t per_draw = static_cast<size_t>(D * K);
        for (uint64_t i = 0; i < num_draws; ++i)
            model.draw_doc_topic(g, std::span<float>(draws.data.data() + i * per_draw, per_draw), scratch);
        f.theta_draws = std::move(draws);
    }
    f.num_topics = K;
    f.topic_names = checks::default_topic_names(K);
    f.fitted_alpha = model.alpha;
    f.fitted_gamma = model.gamma;
    f.corpus = std::move(corpus);
    f.trace = std::move(model.trace);
    f.fitted = true;
    return f;
}

HdpFit fit_hdp(const HdpSettings& s, const HdpFitOptions& o, corpus::Corpus corpus) {
    HdpModel m = run_sampler(s, corpus, o.iters, o.recording_interval());
    return finish_fit(s, std::move(m), std::move(corpus), o.draw_count());
}

// ---- saved record

HdpState HdpState::from(const HdpSettings& s, const HdpFit& f) {
    HdpState st;
    st.alpha = s.alpha;
    st.gamma = s.gamma;
    st.beta = s.beta;
    st.seed = s.seed;
    st.resample_conc = s.resample_conc;
    st.concentration_max = s.concentration_max;
    st.fitted = true;
    st.num_topics = f.num_topics;
    st.fitted_alpha = f.fitted_alpha;
    st.fitted_gamma = f.fitted_gamma;
    st.topic_word = f.topic_word;
    st.doc_topic = f.doc_topic;
    st.corpus = f.corpus;
    st.trace = f.trace;
    st.topic_names = f.topic_names;
    return st;
}

void HdpState::validate() const {
    using save::invalid;
    if (auto p = settings_problem({alpha, gamma, beta, seed, resample_conc, concentration_max})) invalid(*p);
    if (!topic_names.empty()) save::require_len("topic_names", topic_names.size(), num_topics);
    if (topic_word) arrays::check(*topic_word);
    if (doc_topic) arrays::check(*doc_topic);
    save::require_corpus(corpus);
    if (!fitted) return;
    save::require_present("topic_word", topic_word);
    save::require_present("doc_topic", doc_topic);
    save::require_present("corpus", corpus);
    const uint64_t V = corpus->vocabulary.size(), D = corpus->documents.size();
    save::require_shape("topic_word", topic_word, num_topics, V);
    save::require_shape("doc_topic", doc_topic, D, num_topics);
    // transform's prior is fitted_alpha / K per topic
    if (!finite_pos(fitted_alpha)) invalid(fmt::format("fitted_alpha must be finite and > 0, got {}", fmt_real(fitted_alpha)));
    if (!finite_pos(fitted_gamma)) invalid(fmt::format("fitted_gamma must be finite and > 0, got {}", fmt_real(fitted_gamma)));
}

void HdpState::into(HdpSettings& s, HdpFit& f) && {
    s = HdpSettings{alpha, gamma, beta, seed, resample_conc, concentration_max};
    f = HdpFit{};
    f.num_topics = num_topics;
    f.fitted_alpha = fitted_alpha;
    f.fitted_gamma = fitted_gamma;
    f.topic_word = std::move(topic_word);
    f.doc_topic = std::move(doc_topic);
    f.corpus = std::move(corpus);
    f.trace = std::move(trace);
    // Default names only for a fitted record, whose num_topics validate() has tied to its arrays.
    f.topic_names = topic_names.empty() && fitted ? checks::default_topic_names(num_topics) : std::move(topic_names);
    f.fitted = fitted;
}

}  // namespace morvel::hdp
