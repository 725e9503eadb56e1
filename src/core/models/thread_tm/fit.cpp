// The EM driver of the reply-thread model: start, the three-phase loop, finalisation.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/loop.h"
#include "base/parallel.h"
#include "math/linalg.h"
#include "math/spectral.h"
#include "models/ctm/content.h"
#include "models/thread_tm/steps.h"

namespace morvel::thread_tm {

namespace {

// NaN marks a reported quantity that was not estimated.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Iterations that hold the coupling at its start before it is estimated.
constexpr uint64_t kWarmIterations = 15;

// Checks the inputs before anything is built and stops at the first rule broken. g is the group
// count already raised to at least 1, and forest_error is called so that any negative parent
// counts as a root.
void check_inputs(std::span<const std::vector<uint32_t>> docs, std::span<const int64_t> parents,
                  std::span<const uint64_t> groups, uint64_t g, uint64_t k, uint64_t v,
                  const std::optional<BlendSpec>& blend, const std::optional<ContentSpec>& content) {
    const size_t d = docs.size();
    MORVEL_ASSERT(k >= 2, "thread_tm: at least two topics are required");
    MORVEL_ASSERT(parents.size() == d && groups.size() == d, "thread_tm: parents and groups need one entry per document");
    for (const auto& doc : docs)
        for (const uint32_t w : doc) MORVEL_ASSERT(w < v, "thread_tm: word id out of range");
    if (auto e = forest_error(parents, true)) panic("thread_tm: " + *e);
    for (const uint64_t x : groups) MORVEL_ASSERT(x < g, "thread_tm: group id out of range");
    if (blend) {
        // A weight left unpinned (empty) is not checked here; the sum is checked only when both
        // weights are pinned.
        for (const auto& w : {blend->blend_alpha, blend->blend_beta})
            MORVEL_ASSERT(!w || (*w >= 0.0 && *w <= 1.0), "thread_tm: a pinned blend weight is outside [0, 1]");
        MORVEL_ASSERT(!blend->blend_alpha || !blend->blend_beta || *blend->blend_alpha + *blend->blend_beta <= 1.0,
                      "thread_tm: the pinned blend weights sum above 1");
        // The E-step and the edge covariance index doc_eta by these roots, so they must match the
        // ones derived from parents.
        MORVEL_ASSERT(blend->thread_roots == thread_roots(parents), "thread_tm: thread roots disagree with the parents");
    }
    if (content) {
        MORVEL_ASSERT(content->levels.size() == d, "thread_tm: content levels need one entry per document");
        // A content spec with zero levels is treated as one level, the same value used for w.Gc.
        const uint64_t gc = std::max<uint64_t>(content->num_levels, 1);
        for (const uint64_t x : content->levels) MORVEL_ASSERT(x < gc, "thread_tm: content level out of range");
    }
}

// Spectral estimate, else K token-bearing documents drawn with replacement; then seed mixing.
Rows start_topic_word(const Work& w, rng::ChaCha8& rng) {
    const size_t K = w.K, V = w.V;
    Rows tw(K);
    if (auto s = spectral::spectral_init_with_threshold(w.docs, K, V, 10000)) {
        // The spectral result is a flat row-major K x V array, copied into one row per topic.
        for (size_t k = 0; k < K; ++k) tw[k].assign(s->begin() + static_cast<ptrdiff_t>(k * V),
                                                   s->begin() + static_cast<ptrdiff_t>((k + 1) * V));
    } else {
        // If no document has tokens, every topic stays uniform.
        for (auto& row : tw) row.assign(V, 1.0 / static_cast<double>(V));
        std::vector<size_t> tok;
        for (size_t d = 0; d < w.D; ++d)
            if (w.has_tokens[d]) tok.push_back(d);
        if (!tok.empty()) {
            for (size_t k = 0; k < K; ++k) {
                // Documents are drawn with replacement, so two topics may start from the same
                // document.
                const size_t d = tok[rng::scaled_index(rng, tok.size())];
                std::vector<double> r(V, 1.0);
                const auto& [ids, counts] = w.bags[d];
                // Each topic starts from its document's counts weighted by 10 on top of a count of
                // 1 for every word. Example: V = 3 and word 0 twice gives r = [21, 1, 1],
                // normalised by 23.
                for (size_t i = 0; i < ids.size(); ++i) r[ids[i]] += 10.0 * counts[i];
                double sum = 0.0;
                for (const double x : r) sum += x;
                for (size_t v = 0; v < V; ++v) tw[k][v] = r[v] / sum;
            }
        }
    }
    // Seed pseudo-counts give a per-topic profile, and each seeded topic is moved halfway towards
    // it and renormalised. Seeds with an out-of-range topic or word are ignored.
    if (w.supervision) {
        Rows p(K, std::vector<double>(V, 0.0));
        for (const auto& [k, v, c] : w.supervision->seeds)
            if (k < K && v < V) p[k][v] += c;
        for (size_t k = 0; k < K; ++k) {
            double sk = 0.0;
            for (const double x : p[k]) sk += x;
            // The negated test also skips a NaN sum, so topics without positive seed mass keep
            // their start.
            if (!(sk > 0.0)) continue;
            for (size_t v = 0; v < V; ++v) tw[k][v] = 0.5 * tw[k][v] + 0.5 * p[k][v] / sk;
            double sum = 0.0;
            for (const double x : tw[k]) sum += x;
            for (double& x : tw[k]) x /= sum;
        }
    }
    return tw;
}

// Needs w.topic_word set first. The background m is a log frequency with one added count per word.
// Example: V = 2, total 8, freq 3 gives log(4 / 10). The topic deviations are log topic-word
// values floored at 1e-12, minus m; the covariate and interaction deviations start at zero.
void start_content(Work& w) {
    const size_t K = w.K, V = w.V, gc = w.Gc;
    std::vector<double> freq(V, 0.0);
    double total = 0.0;
    for (const auto& [ids, counts] : w.bags)
        for (size_t i = 0; i < ids.size(); ++i) {
            freq[ids[i]] += counts[i];
            total += counts[i];
        }
    w.kappa.m.resize(V);
    for (size_t v = 0; v < V; ++v) w.kappa.m[v] = std::log((1.0 + freq[v]) / (static_cast<double>(V) + total));
    w.kappa.kappa_topic.assign(K, std::vector<double>(V));
    for (size_t k = 0; k < K; ++k)
        for (size_t v = 0; v < V; ++v) w.kappa.kappa_topic[k][v] = std::log(std::max(w.topic_word[k][v], 1e-12)) - w.kappa.m[v];
    w.kappa.kappa_cov.assign(gc, std::vector<double>(V, 0.0));
    w.kappa.kappa_interaction.assign(K * gc, std::vector<double>(V, 0.0));
    w.level_beta = ctm::build_content_beta(w.kappa.m, w.kappa.kappa_topic, w.kappa.kappa_cov,
                                           w.kappa.kappa_interaction, K, gc, V);
}

// The mean of the diagonal of a row-major l x l matrix.
double mean_diagonal(const std::vector<double>& m, size_t l) {
    double t = 0.0;
    for (size_t i = 0; i < l; ++i) t += m[i * l + i];
    return t / static_cast<double>(l);
}

}  // namespace

// Every document's variances are cleared first, so a document without an item is left with a zero
// diagonal and an empty full variance. Each item's eta and nu are moved out, which is why later
// readers of the items, such as topic_mstep, use only doc and phi.
void take_items(Work& w, std::span<ctm::EstepItem> items) {
    const size_t L = w.L;
    // Each task writes only its own document's slots.
    par::for_each_index(w.D, 256, [&](size_t d) {
        std::fill(w.doc_topic_var[d].begin(), w.doc_topic_var[d].end(), 0.0);
        w.doc_topic_var_full[d].clear();
    });
    par::for_each_index(items.size(), 256, [&](size_t i) {
        ctm::EstepItem& item = items[i];
        w.doc_eta[item.doc] = std::move(item.eta);
        // The diagonal of the row-major L x L nu, entry j * L + j.
        for (size_t j = 0; j < L; ++j) w.doc_topic_var[item.doc][j] = item.result.nu[j * L + j];
        w.doc_topic_var_full[item.doc] = std::move(item.result.nu);
    });
}

// Softmax over the L inputs plus an implicit zero logit as the last of the L + 1 outputs; out
// needs eta.size() + 1 slots. Starting m at 0 keeps the reference term exp(-m) at most 1 as well.
// Example: eta = [ln 2] gives m = ln 2 and out = [1, 0.5] / 1.5 = [2/3, 1/3].
void softmax_ref_into(std::span<const double> eta, std::span<double> out) {
    const size_t l = eta.size();
    double m = 0.0;
    for (const double x : eta)
        if (x > m) m = x;  // NaN entries are skipped
    double sum = 0.0;
    for (size_t i = 0; i < l; ++i) {
        out[i] = std::exp(eta[i] - m);
        sum += out[i];
    }
    out[l] = std::exp(-m);
    sum += out[l];
    for (size_t i = 0; i <= l; ++i) out[i] /= sum;
}

std::vector<double> softmax_ref(std::span<const double> eta) {
    std::vector<double> out(eta.size() + 1);
    softmax_ref_into(eta, out);
    return out;
}

// Turns each L-dimensional logit row, such as an anchor, into K proportions.
Rows ThreadTmModel::group_prevalence(const Rows& rows) {
    Rows out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(softmax_ref(r));
    return out;
}

ThreadTmModel fit_thread_tm(std::span<const std::vector<uint32_t>> docs, std::span<const int64_t> parents,
                            std::span<const uint64_t> groups, uint64_t num_groups, uint64_t num_topics,
                            uint64_t num_types, uint64_t em_iters, double em_tol, const std::optional<BlendSpec>& blend,
                            const std::optional<ContentSpec>& content, const std::optional<SupervisionSpec>& supervision,
                            rng::ChaCha8& rng, const ProgressFn& stop) {
    // A group count of zero is treated as one group.
    const uint64_t g_count = std::max<uint64_t>(num_groups, 1);
    check_inputs(docs, parents, groups, g_count, num_topics, num_types, blend, content);

    Work w(docs, parents, groups, blend, content, supervision);
    w.D = docs.size();
    w.K = static_cast<size_t>(num_topics);
    // L = K - 1 logit coordinates; check_inputs requires K >= 2, so L is at least 1.
    w.L = w.K - 1;
    w.V = static_cast<size_t>(num_types);
    w.G = static_cast<size_t>(g_count);
    w.Gc = content ? static_cast<size_t>(std::max<uint64_t>(content->num_levels, 1)) : 1;
    const size_t L = w.L;

    w.bags.reserve(w.D);
    w.has_tokens.resize(w.D);
    for (size_t d = 0; d < w.D; ++d) {
        // Empty documents get empty bags and has_tokens false; n_edges counts the documents that
        // have a parent.
        w.bags.push_back(variational::sparse::doc_sparse(docs[d]));
        w.has_tokens[d] = !w.bags[d].first.empty();
        if (parents[d] >= 0) ++w.n_edges;
    }
    // rng is consumed only when the spectral start fails and some document has tokens.
    // start_content must follow, because it reads topic_word.
    w.topic_word = start_topic_word(w, rng);
    if (content) start_content(w);

    w.doc_eta.assign(w.D, std::vector<double>(L, 0.0));
    w.anchor.assign(w.G, std::vector<double>(L, 0.0));
    w.doc_topic_var.assign(w.D, std::vector<double>(L, 0.0));
    w.doc_topic_var_full.assign(w.D, {});
    // Both covariances start at the identity, and the blend weights default to 0.5 and 0.25 unless
    // pinned.
    w.sigma_root = linalg::identity(L);
    w.sigma_edge = linalg::identity(L);
    if (blend) {
        w.alpha = blend->blend_alpha.value_or(0.5);
        w.beta = blend->blend_beta.value_or(0.25);
    }

    ThreadTmModel out;
    out.converged = false;
    // iterations stays em_iters when the loop runs out without converging.
    out.iterations = em_iters;
    for (uint64_t it = 0; it < em_iters; ++it) {
        // A stop returns the model with only the bound history filled in.
        if (!stop.keep_going_now()) return out;
        // The precisions come from the covariances of the previous M-step, or from the identity
        // starts on the first iteration.
        const auto [pe, he] = linalg::spd_inverse_and_half_logdet(w.sigma_edge, L);
        const auto [pr, hr] = linalg::spd_inverse_and_half_logdet(w.sigma_root, L);
        std::vector<ctm::EstepItem> items = tree_estep(w, pe, he, pr, hr);

        double bound = 0.0;
        for (const auto& item : items) bound += item.result.bound;
        out.bound_history.push_back(bound);

        take_items(w, items);

        const size_t h = out.bound_history.size();
        // Where there are reply edges, convergence counts only once the coupling has been
        // estimated, so the warm-up iterations with fixed coupling cannot end the fit. The test
        // comes before the M-step, so the parameters returned are the ones behind the final bound.
        if (h >= 2 && (w.n_edges == 0 || w.tree_fitted) &&
            loop::converged(out.bound_history[h - 2], out.bound_history[h - 1], em_tol)) {
            out.converged = true;
            out.iterations = it + 1;
            break;
        }
        topic_mstep(w, items);
        anchor_mstep(w);
        root_cov_mstep(w);
        // it >= 15 means the coupling is first estimated on the sixteenth iteration.
        if (it >= kWarmIterations) coupling_step(w);
    }

    // With content levels, the reported topic-word rows are the plain mean of the level rows.
    // Example: 0.2 and 0.4 over two levels give 0.3.
    if (content) {
        out.topic_word.assign(w.K, std::vector<double>(w.V, 0.0));
        const double inv = 1.0 / static_cast<double>(w.Gc);
        for (size_t k = 0; k < w.K; ++k)
            for (size_t v = 0; v < w.V; ++v) {
                double s = 0.0;
                for (size_t g = 0; g < w.Gc; ++g) s += w.level_beta[g][k][v];
                out.topic_word[k][v] = inv * s;
            }
        out.topic_word_by_group = std::move(w.level_beta);
        out.content_kappa = std::move(w.kappa);
    } else {
        out.topic_word = std::move(w.topic_word);
    }
    // sigma2 is NaN unless the edge covariance was estimated; p0 is NaN unless the root diagonal
    // mean is positive and finite.
    out.sigma2 = w.edge_fitted ? mean_diagonal(w.sigma_edge, L) : kNaN;
    const double r = mean_diagonal(w.sigma_root, L);
    out.p0 = (r > 0.0 && std::isfinite(r)) ? r : kNaN;
    // kappa or the blend weights are reported only when the coupling was estimated and there are
    // edges; the other parameterisation's fields are always NaN.
    const bool fitted = w.tree_fitted && w.n_edges > 0;
    if (!blend) {
        out.kappa = fitted ? 1.0 - w.a : kNaN;
        out.blend_alpha = out.blend_beta = kNaN;
    } else {
        out.kappa = kNaN;
        out.blend_alpha = fitted ? w.alpha : kNaN;
        out.blend_beta = fitted ? w.beta : kNaN;
    }
    const std::vector<uint64_t> roots = thread_roots(parents);
    out.prevalence_se = prevalence_se(w, roots);
    const auto se = blend_se(w, roots);
    out.blend_alpha_se = se[0];
    out.blend_beta_se = se[1];
    out.blend_anchor_se = se[2];
    out.final_bound = out.bound_history.empty() ? kNaN : out.bound_history.back();
    out.num_topics = num_topics;
    out.num_types = num_types;
    out.num_content_levels = w.Gc;
    // The kappa interval is not computed here and stays NaN.
    out.kappa_interval = {kNaN, kNaN};
    out.doc_eta = std::move(w.doc_eta);
    out.anchor = std::move(w.anchor);
    out.sigma_root = std::move(w.sigma_root);
    out.sigma_edge = std::move(w.sigma_edge);
    out.doc_topic_var = std::move(w.doc_topic_var);
    out.doc_topic_var_full = std::move(w.doc_topic_var_full);
    return out;
}

}  // namespace morvel::thread_tm
