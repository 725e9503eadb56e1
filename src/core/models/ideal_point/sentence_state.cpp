/*
 * Checks a loaded save record, converts between the in-memory object and that record, and derives
 * position standard errors from a stored model. `to_record` copies the settings and, only when a
 * model exists, every model field into the optionals. `from_record` rebuilds the object and gives
 * absent model fields their defaults, so `validate` is meant to pass first. `position_ses` builds
 * per-topic Gram matrices of the loadings and each author's responsibility total per topic. It
 * then forms one D x D Hessian per author and inverts it through a Cholesky factor.
 */
#include "models/ideal_point/sentence_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/save.h"
#include "math/linalg.h"

namespace morvel::sentence_ideal {

void SentenceIdeal::check_fitted() const {
    if (!fit.model) throw RuntimeError(kNotFitted);
}

void SentenceIdealState::validate() const {
    // A record without a model has its settings and names only, so none of the model checks apply.
    if (!holds_model()) return;
    // K and D come from the settings at load; below these no getter's shape means anything.
    if (num_topics < 2) save::invalid(fmt::format("num_topics is {} with a model, expected at least 2", num_topics));
    if (num_dims < 1) save::invalid("num_dims is 0 with a model, expected at least 1");
    // Every count is matched against sequences that were really decoded, so nothing sized from
    // them can be larger than the file.
    const uint64_t K = num_topics, D = num_dims, E = embedding_dim.value_or(0), A = num_authors.value_or(0);
    save::require_rows("topic_centroids", *topic_centroids, K, E);
    save::require_len("loadings", loadings ? loadings->size() : 0, K);
    if (loadings)
        for (const Rows& block : *loadings) save::require_rows("loadings block", block, D, E);
    save::require_len("author_positions", author_positions ? author_positions->size() : 0, A);
    save::require_rows("author_positions", author_positions, A, D);
    save::require_len("author_names", author_names.size(), A);
    save::require_len("mixing_weights", mixing_weights ? mixing_weights->size() : 0, K);
    // N comes from `doc_topic` itself, since no stored count exists, and `author_of_obs` must then
    // match it.
    const size_t N = doc_topic ? doc_topic->size() : 0;
    save::require_rows("doc_topic", doc_topic, N, K);
    save::require_len("author_of_obs", author_of_obs ? author_of_obs->size() : 0, N);
    // `position_ses` indexes its per-author totals by these ids, so each must be below A.
    if (author_of_obs) save::require_ids_below("author_of_obs", *author_of_obs, A);
}

SentenceIdealState to_record(const SentenceIdeal& object) {
    const SentenceIdealSettings& s = object.settings;
    const SentenceIdealFit& fit = object.fit;
    SentenceIdealState r;
    r.num_topics = s.num_topics;
    r.num_dims = s.num_dims;
    r.convergence_tol = s.convergence_tol;
    r.x_prior_variance = s.x_prior_variance;
    r.seed = s.seed;
    r.fitted = fit.fitted;
    r.topic_names = fit.topic_names;
    r.author_names = fit.author_names;
    // Without a model every model optional stays empty, so `holds_model` is false on reload even
    // when `fitted` is true.
    if (const auto& m = fit.model) {
        r.embedding_dim = m->dim;
        r.num_authors = m->num_authors;
        r.topic_centroids = m->centroids;
        r.loadings = m->loadings;
        r.author_positions = m->positions;
        r.mixing_weights = m->mixing_weights;
        r.sigma2 = m->variance;
        r.doc_topic = m->responsibilities;
        r.author_of_obs = m->author;
        r.log_likelihood = m->log_likelihood;
        r.fit_history = m->trace;
        r.converged = m->converged;
        r.iters_run = m->iters_run;
        r.position_scales = m->scales;
    }
    return r;
}

SentenceIdeal from_record(SentenceIdealState r) {
    SentenceIdeal object;
    object.settings = SentenceIdealSettings{r.num_topics, r.num_dims, r.convergence_tol, r.x_prior_variance, r.seed};
    SentenceIdealFit& fit = object.fit;
    fit.fitted = r.fitted;
    fit.topic_names = std::move(r.topic_names);
    fit.author_names = std::move(r.author_names);
    // The object may keep `fitted` true with no model, and `check_fitted` rejects that state.
    if (!r.holds_model()) return object;
    SentenceIdealModel m;
    m.centroids = std::move(*r.topic_centroids);
    m.loadings = std::move(r.loadings).value_or(Blocks{});
    m.positions = std::move(r.author_positions).value_or(Rows{});
    m.mixing_weights = std::move(r.mixing_weights).value_or(std::vector<double>{});
    m.responsibilities = std::move(r.doc_topic).value_or(Rows{});
    m.author = std::move(r.author_of_obs).value_or(std::vector<uint64_t>{});
    m.trace = std::move(r.fit_history).value_or(std::vector<double>{});
    m.scales = std::move(r.position_scales).value_or(std::vector<double>{});
    m.num_topics = r.num_topics;
    m.num_dims = r.num_dims;
    m.dim = r.embedding_dim.value_or(0);
    m.num_authors = r.num_authors.value_or(0);
    // An absent variance falls back to 1.0, and an absent log likelihood to NaN rather than 0.
    m.variance = r.sigma2.value_or(1.0);
    m.log_likelihood = r.log_likelihood.value_or(std::numeric_limits<double>::quiet_NaN());
    m.iters_run = r.iters_run.value_or(0);
    m.converged = r.converged.value_or(false);
    fit.model = std::move(m);
    return object;
}

Rows position_ses(const SentenceIdealModel& model, double x_prior_variance) {
    const size_t K = model.centroids.size(), D = model.num_dims, A = model.positions.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // G_k = V_k V_k^T, D x D per topic.
    std::vector<double> gram(K * D * D, 0.0);
    // G_k[c][m] is stored at (k*D + c)*D + m; with D = 2, topic 1, c = 0, m = 1 it lands at index
    // 5.
    for (size_t k = 0; k < K; ++k) {
        const Rows& V = model.loadings[k];
        for (size_t c = 0; c < D; ++c)
            for (size_t m = 0; m < D; ++m) {
                double s = 0.0;
                for (size_t e = 0; e < V[c].size(); ++e) s += V[c][e] * V[m][e];
                gram[(k * D + c) * D + m] = s;
            }
    }
    // n_ak: each author's share of every topic.
    std::vector<double> n(A * K, 0.0);
    // Each observation adds its K responsibilities to its author's row of n.
    for (size_t i = 0; i < model.responsibilities.size(); ++i)
        for (size_t k = 0; k < K; ++k) n[model.author[i] * K + k] += model.responsibilities[i][k];

    // The floor turns a zero variance into a finite precision of 1e300 instead of dividing by
    // zero.
    const double precision = 1.0 / std::max(model.variance, 1e-300);
    Rows out(A, std::vector<double>(D, nan));
    std::vector<double> h(D * D);
    for (size_t a = 0; a < A; ++a) {
        std::fill(h.begin(), h.end(), 0.0);
        for (size_t k = 0; k < K; ++k) {
            const double w = n[a * K + k];
            // Zero, negative and NaN totals are skipped, so they add no curvature.
            if (!(w > 0.0)) continue;
            for (size_t l = 0; l < D * D; ++l) h[l] += w * precision * gram[k * D * D + l];
        }
        // The prior on the standardised coordinate: dividing dimension d by s_d scaled it by s_d^2.
        for (size_t d = 0; d < D; ++d) {
            const double s = d < model.scales.size() ? model.scales[d] : 1.0;
            // With s_d = 2 and a prior variance of 1, the diagonal gains 4.
            h[d * D + d] += s * s / x_prior_variance;
        }
        std::vector<double>& se = out[a];
        // A 1 x 1 Hessian needs no factor: h = 4 gives a standard error of 0.5, and h <= 0 leaves
        // NaN.
        if (D == 1) {
            if (h[0] > 0.0) se[0] = 1.0 / std::sqrt(h[0]);
            continue;
        }
        const auto l = linalg::cholesky(h, D);
        // When the Hessian cannot be factored, the author's whole row stays NaN.
        if (!l) continue;
        const linalg::Mat inv = linalg::spd_inverse_from_chol(*l, D);
        // A diagonal entry that is not positive leaves that coordinate NaN.
        for (size_t d = 0; d < D; ++d)
            if (inv[d * D + d] > 0.0) se[d] = std::sqrt(inv[d * D + d]);
    }
    return out;
}

}  // namespace morvel::sentence_ideal
