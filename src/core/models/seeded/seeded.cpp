/*
 * Holds the SeededLDA object's setting checks, the step from seed words to pseudocounts, and the
 * dispatch of a fit to one of three backends. resolve_seeds matches each seeded topic's patterns
 * against the corpus vocabulary and gives every matched id a mass, scaled either by its corpus
 * frequency or by nothing. fit_seeded passes those ids and masses to CVB0, WarpLDA or the sparse
 * seeded Gibbs sampler, then stores the estimates with the topic names. A stop request in any
 * backend returns a default, unfitted result. validate and loaded apply the constructor's checks
 * to a saved record and derive K again after a load.
 */
#include "models/seeded/seeded.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <utility>

#include "base/checks.h"
#include "base/draws.h"
#include "base/error.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/rng.h"
#include "base/save.h"
#include "corpus/seeds.h"
#include "models/gibbs/backend.h"
#include "models/gibbs/cvb0.h"
#include "models/gibbs/warplda.h"

namespace morvel::seeded {

const char* SeededSettings::sampler_name() const { return gibbs::backend_name(use_warp, use_cvb0); }

// Seed names keep their order and residual topics follow; for example, two seed names with
// residual 3 give five names ending in residual_3.
std::vector<std::string> SeededSettings::topic_names() const {
    std::vector<std::string> names = seed_names;
    for (uint64_t r = 1; r <= residual; ++r) names.push_back(fmt::format("residual_{}", r));
    return names;
}

// The checks run in a fixed order and the first failure's message is returned. A bad seed_match
// becomes a message here rather than an exception, because the ValueError from parse is caught and
// its text returned.
std::optional<std::string> settings_problem(const SeededSettings& s) {
    if (!checks::finite_positive(s.alpha) || !checks::finite_positive(s.beta)) return "alpha and beta must be > 0";
    try {
        corpus::SeedMatch::parse(s.seed_match);
    } catch (const ValueError& e) {
        return std::string(e.what());
    }
    // The bounds are inclusive, so a weight of 0 passes and makes every seed mass zero.
    if (!(std::isfinite(s.weight) && s.weight >= 0.0 && s.weight <= 1.0)) return "weight must be finite and in [0, 1]";
    if (s.seed_prior != "frequency" && s.seed_prior != "uniform")
        return fmt::format("seed_prior must be \"frequency\" or \"uniform\", got {}", quote(s.seed_prior));
    // Compared without forming the sum, which a huge residual would wrap.
    if (s.residual < 2 && s.seed_names.size() < 2 - s.residual) return "need at least 2 topics (seeded + residual)";
    // Topic ids are 32-bit; a larger count could not be sampled (and its sum could wrap).
    if (s.residual > UINT32_MAX - s.seed_names.size())
        return fmt::format("too many topics: {} seeded + {} residual", s.seed_names.size(), s.residual);
    return std::nullopt;
}

// Both flags stay false for any backend other than Warp or Cvb0, which selects the sparse sampler;
// an unknown name throws from parse_backend before either flag changes.
void set_sampler(SeededSettings& s, const std::string& sampler) {
    const gibbs::Backend b = gibbs::parse_backend(sampler);
    s.use_warp = b == gibbs::Backend::Warp;
    s.use_cvb0 = b == gibbs::Backend::Cvb0;
}

namespace {

// Counts the tokens per vocabulary id over all documents; the vector has num_words entries and is
// indexed directly by token id.
std::vector<uint64_t> corpus_frequencies(const corpus::Corpus& corpus) {
    std::vector<uint64_t> cf(corpus.num_words(), 0);
    for (const auto& doc : corpus.documents)
        for (uint32_t w : doc) ++cf[w];
    return cf;
}

}  // namespace

// Under "frequency", weight 0.01 and a word seen 250 times get (250 x 0.01) x 100 = 25. Under
// "uniform", every seed word gets 1.0. A repeated id in a row repeats its mass, since the mass
// depends only on the id.
SeedInputs resolve_seeds(const SeededSettings& s, const corpus::Corpus& corpus) {
    const auto mode = corpus::SeedMatch::parse(s.seed_match);
    SeedInputs in;
    in.ids = corpus::seed_word_ids(s.seed_words, corpus.vocabulary, s.topics(), mode, s.case_insensitive);
    const bool by_frequency = s.seed_prior == "frequency";
    // Frequencies are counted only in frequency mode; otherwise the empty vector is never indexed.
    const std::vector<uint64_t> cf = by_frequency ? corpus_frequencies(corpus) : std::vector<uint64_t>{};
    in.masses.resize(in.ids.size());
    for (size_t k = 0; k < in.ids.size(); ++k)
        for (uint64_t w : in.ids[k])
            in.masses[k].push_back(by_frequency ? (static_cast<double>(cf[w]) * s.weight) * 100.0 : s.weight * 100.0);
    return in;
}

// Residual rows have no ids and stay all zero. A repeated id writes the same mass again, so the
// matrix does not depend on which copy is written last.
std::vector<double> seed_prior_matrix(const SeededSettings& s, const corpus::Corpus& corpus) {
    const SeedInputs in = resolve_seeds(s, corpus);
    const uint64_t V = corpus.num_words();
    std::vector<double> m(in.ids.size() * V, 0.0);
    for (size_t k = 0; k < in.ids.size(); ++k)
        for (size_t i = 0; i < in.ids[k].size(); ++i) m[k * V + in.ids[k][i]] = in.masses[k][i];
    return m;
}

// The row count is checked before any row length, and every length before any entry, so the first
// message names the earliest failing rule.
void check_doc_topic_prior(const Rows& rows, size_t D, uint64_t K) {
    if (rows.size() != D)
        throw ValueError(fmt::format("doc_topic_prior has {} rows but corpus has {} documents", rows.size(), D));
    for (const auto& r : rows)
        if (r.size() != K) throw ValueError("each doc_topic_prior row must have num_topics entries");
    for (const auto& r : rows)
        for (double x : r)
            if (!checks::finite_positive(x)) throw ValueError("doc_topic_prior entries must be finite and > 0");
}

namespace {

// Narrows each id row to 32 bits for the set_seeds calls of CVB0 and WarpLDA.
std::vector<std::vector<uint32_t>> as_u32(const IdRows& ids) {
    std::vector<std::vector<uint32_t>> out(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) out[k].assign(ids[k].begin(), ids[k].end());
    return out;
}

// A theta matrix (flat D x K doubles) as one kept draw.
void keep_draw(gibbs::FitResult& out, const std::vector<double>& theta, uint64_t cap) {
    // The theta values become floats before being pushed, with draws.keep passed as the cap.
    push_capped(out.draws, std::vector<float>(theta.begin(), theta.end()), cap);
}

}  // namespace

SeededFit fit_seeded(const SeededSettings& s, const SeededFitOptions& o, corpus::Corpus corpus, SeedInputs seeds,
                     const ProgressFn& progress) {
    const uint64_t K = s.topics();
    const size_t D = corpus.num_docs();
    const gibbs::Docs& docs = corpus.documents;
    // Only WarpLDA asks due; the sparse path receives keep and interval; CVB0 keeps no draws.
    const ThetaDrawOpts draws = ThetaDrawOpts::for_fit(o.keep_theta_draws, o.num_theta_draws, o.iters);
    auto g = rng::Pcg64Mcg::from_seed(s.seed);
    gibbs::FitResult out;
    if (s.use_cvb0 || s.use_warp) {
        // The alternative backends take one symmetric alpha per topic, so a per-document prior
        // reaching them is an assertion failure.
        MORVEL_ASSERT(!o.doc_prior, "a per-document prior needs the sparse sampler");
        const std::vector<double> alpha(K, s.alpha);
        std::vector<double> theta(D * K);
        // Sized V x K and filled by phi_into once the sweeps finish.
        out.phi_acc.assign(corpus.num_words() * K, 0.0);
        if (s.use_cvb0) {
            auto cv = gibbs::Cvb0::create(corpus, K, alpha, g, s.beta);
            cv.set_seeds(as_u32(seeds.ids), seeds.masses);
            for (uint64_t it = 1; it <= o.iters; ++it) {
                cv.sweep();
                // Progress is asked after each sweep, and a stop returns a default Estimates that
                // the caller discards.
                if (!progress.keep_going()) return SeededFit{};
            }
            cv.phi_into(out.phi_acc);
            cv.theta_into(theta);
        } else {
            auto w = gibbs::WarpLda::create(corpus, K, alpha, g, s.beta);
            w.set_seeds(as_u32(seeds.ids), seeds.masses);
            for (uint64_t it = 1; it <= o.iters; ++it) {
                w.sweep(docs, g);
                if (draws.due(it)) {
                    // Theta is cleared before each fill, so each kept draw reflects only the
                    // current sweep's state.
                    std::fill(theta.begin(), theta.end(), 0.0);
                    w.theta_into(docs, theta);
                    keep_draw(out, theta, draws.keep);
                }
                if (!progress.keep_going()) return SeededFit{};
            }
            w.phi_into(out.phi_acc);
            std::fill(theta.begin(), theta.end(), 0.0);
            w.theta_into(docs, theta);
        }
        out.theta = std::move(theta);
    } else {
        SeededFitInputs in;
        in.num_topics = K;
        in.alpha = s.alpha;
        in.beta = s.beta;
        in.seeds = std::move(seeds.ids);
        in.seed_masses = std::move(seeds.masses);
        in.doc_alpha = o.doc_prior;
        in.iters = o.iters;
        in.check_every = o.check_every;
        in.convergence_tol = o.convergence_tol;
        in.draws_to_keep = draws.keep;
        in.draw_interval = draws.interval;
        in.workers = o.workers;
        // Seed-guided starting topics are used only under the uniform prior; under frequency every
        // token starts at a drawn topic.
        in.seed_guided = s.seed_prior != "frequency";
        out = fit_seeded_lda(corpus, in, g, progress);
        // A stopped sparse fit is discarded, in the same way as an interrupted CVB0 or WarpLDA
        // run.
        if (out.stopped) return SeededFit{};
    }
    // The corpus is moved in only now, because fit_seeded_lda leaves the result's corpus empty.
    out.corpus = std::move(corpus);
    SeededFit fit;
    fit.store(K, std::move(out));
    fit.topic_names = s.topic_names();
    return fit;
}

void SeededState::validate() const {
    using save::invalid;
    // Seed names are checked before their word lists, so the length comparison that follows never
    // runs against zero names.
    if (settings.seed_names.empty()) invalid("provide at least one seeded/keyword topic");
    save::require_len("seed_words", settings.seed_words.size(), settings.seed_names.size());
    if (auto problem = settings_problem(settings)) invalid(*problem);
    // settings_problem does not look at the sampler flags, so the state where both are set is
    // refused here.
    if (settings.use_warp && settings.use_cvb0) invalid("both sampler flags are set");
    fit.validate(settings.topics());
}

// A loaded record's stored K is replaced with seed names plus residual, so a stale first field
// cannot disagree with the topic names.
void SeededState::loaded() { settings.num_topics = settings.topics(); }

}  // namespace morvel::seeded
