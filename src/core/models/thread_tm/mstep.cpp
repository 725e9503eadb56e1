// The M-steps of one EM iteration: topic-word, anchors, root covariance, and from the sixteenth
// iteration the reply coupling with the edge covariance. Every reduction runs in document order.
#include <algorithm>
#include <cmath>

#include "base/parallel.h"
#include "models/ctm/content.h"
#include "models/thread_tm/steps.h"
#include "models/tree_field/tree_field.h"

namespace morvel::thread_tm {

namespace {

// The sum over `docs`, in their order, of e e' + nu (L x L, from zeros), e = the document's
// residual (resid(d, e) writes its L entries) and nu its full variance. The residuals are formed
// over the pool first; then each worker adds every document into its own band of rows, so every
// entry still adds its documents in order and the banding changes no bit.
template <class Resid>
std::vector<double> outer_sum(const Work& w, std::span<const size_t> docs, Resid&& resid) {
    const size_t l = w.L, n = docs.size();
    std::vector<double> res(n * l), acc(l * l, 0.0);
    // The residuals are formed in parallel, each document writing its own slice of res.
    par::for_each_index(n, 256, [&](size_t m) { resid(docs[m], std::span<double>(res).subspan(m * l, l)); });
    const size_t workers = std::max<size_t>(1, par::pool_size());
    // The band height is ceil(l / workers). Example: l = 5 and 2 workers give the row bands [0, 3)
    // and [3, 5). Every listed document must carry a full l x l nu, which is read at i * l + j.
    par::for_each_chunk(l, (l + workers - 1) / workers, [&](size_t b, size_t e) {
        std::vector<double> band((e - b) * l, 0.0);  // the band's rows, apart from the other bands'
        for (size_t m = 0; m < n; ++m) {
            const double* r = res.data() + m * l;
            const double* nu = w.doc_topic_var_full[docs[m]].data();
            for (size_t i = b; i < e; ++i)
                for (size_t j = 0; j < l; ++j) band[(i - b) * l + j] += r[i] * r[j] + nu[i * l + j];
        }
        // The bands cover disjoint rows of acc, so these copies never overlap.
        std::copy(band.begin(), band.end(), acc.begin() + static_cast<ptrdiff_t>(b * l));
    });
    return acc;
}

// acc / n with 1e-6 on the diagonal.
std::vector<double> covariance(std::vector<double> acc, size_t n, size_t l) {
    // Both callers return early on an empty document list, so n is at least 1.
    const double dn = static_cast<double>(n);
    for (double& x : acc) x /= dn;
    for (size_t i = 0; i < l; ++i) acc[i * l + i] += 1e-6;
    return acc;
}

}  // namespace

// Without content levels, each topic row is its phi-weighted word counts plus seed pseudo-counts,
// normalised; phi is laid out topic-major, k * n + i.
void topic_mstep(Work& w, std::span<const ctm::EstepItem> items) {
    const size_t K = w.K, V = w.V;
    if (!w.content) {
        // One band of topics per worker, each reading the items once: every row still sums its
        // documents, then its seeds, in order, so the banding changes no bit.
        const size_t workers = std::max<size_t>(1, par::pool_size());
        par::for_each_chunk(K, (K + workers - 1) / workers, [&](size_t b, size_t e) {
            // The 1e-8 floor keeps every word's probability above zero and every row sum positive.
            Rows c(e - b, std::vector<double>(V, 1e-8));
            for (const auto& it : items) {
                const auto& ids = w.bags[it.doc].first;
                const size_t n = ids.size();
                for (size_t i = 0; i < n; ++i)
                    for (size_t k = b; k < e; ++k) c[k - b][ids[i]] += it.result.phi[k * n + i];
            }
            if (w.supervision)
                for (const auto& [k, v, pseudo] : w.supervision->seeds)
                    if (k >= b && k < e && v < V) c[k - b][v] += pseudo;
            for (size_t k = b; k < e; ++k) {
                double s = 0.0;
                for (const double x : c[k - b]) s += x;
                for (size_t v = 0; v < V; ++v) w.topic_word[k][v] = c[k - b][v] / s;
            }
        });
        return;
    }
    const size_t gc = w.Gc;
    // With content levels, counts are kept per topic and level in row k * gc + level, and
    // optimize_content turns them into the new level betas.
    Rows c(K * gc, std::vector<double>(V, 1e-8));
    for (const auto& it : items) {
        const auto& ids = w.bags[it.doc].first;
        const size_t n = ids.size();
        const size_t level = static_cast<size_t>(w.content->levels[it.doc]);
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < K; ++k) c[k * gc + level][ids[i]] += it.result.phi[k * n + i];
    }
    std::optional<ctm::ContentTimeRw> smooth;
    // Smoothing across levels applies only with at least two levels and a positive smoothing
    // value.
    if (gc >= 2 && w.content->content_smooth > 0.0) smooth = ctm::ContentTimeRw{1, gc, w.content->content_smooth};
    w.level_beta = ctm::optimize_content(w.kappa.m, w.kappa.kappa_topic, w.kappa.kappa_cov, w.kappa.kappa_interaction,
                                         c, K, gc, V, w.content->content_prior_var, w.content->l1_rate, smooth);
}

// Each group's anchor becomes the mean eta of its token-bearing documents; a group with none keeps
// its previous anchor. Supervision then pulls anchors towards their targets with the strength
// clamped to [0, 1]. Example: s = 0.25 gives 0.75 anchor + 0.25 target. Entries with a bad group
// or target size are skipped.
void anchor_mstep(Work& w) {
    const size_t L = w.L;
    std::vector<size_t> n(w.G, 0);
    Rows sum(w.G, std::vector<double>(L, 0.0));
    for (size_t d = 0; d < w.D; ++d) {
        if (!w.has_tokens[d]) continue;
        const size_t g = static_cast<size_t>(w.groups[d]);
        ++n[g];
        for (size_t j = 0; j < L; ++j) sum[g][j] += w.doc_eta[d][j];
    }
    for (size_t g = 0; g < w.G; ++g) {
        if (n[g] == 0) continue;
        for (size_t j = 0; j < L; ++j) w.anchor[g][j] = sum[g][j] / static_cast<double>(n[g]);
    }
    if (!w.supervision) return;
    for (const auto& [g, target, strength] : w.supervision->prevalence_anchors) {
        if (g >= w.G || target.size() != L) continue;
        const double s = std::min(1.0, std::max(0.0, strength));
        for (size_t j = 0; j < L; ++j) w.anchor[g][j] = (1.0 - s) * w.anchor[g][j] + s * target[j];
    }
}

// Root covariance from the token-bearing roots: residuals from the anchors just updated by
// anchor_mstep, plus each root's nu, averaged. With no such roots the previous covariance is kept.
void root_cov_mstep(Work& w) {
    const size_t L = w.L;
    std::vector<size_t> docs;
    for (size_t d = 0; d < w.D; ++d)
        if (w.has_tokens[d] && w.parents[d] < 0) docs.push_back(d);
    if (docs.empty()) return;
    std::vector<double> acc = outer_sum(w, docs, [&](size_t d, std::span<double> e) {
        const auto& anchor = w.anchor[static_cast<size_t>(w.groups[d])];
        for (size_t j = 0; j < L; ++j) e[j] = w.doc_eta[d][j] - anchor[j];
    });
    w.sigma_root = covariance(std::move(acc), docs.size(), L);
}

namespace {

// Fields are eta minus anchor, one row per coordinate. A token-bearing document's observation
// variance is its mean diagonal variance floored at 1e-6; a tokenless one gets 1e12, so it adds
// almost nothing. The fit starts from the current a, s2 and q0, and the result is clamped to a <=
// 0.999 and s2, q0 >= 0.1.
void fit_persistence(Work& w) {
    const size_t L = w.L, D = w.D;
    Rows fields(L, std::vector<double>(D));
    std::vector<double> obs(D);
    par::for_each_index(D, 1024, [&](size_t d) {
        const auto& anchor = w.anchor[static_cast<size_t>(w.groups[d])];
        for (size_t j = 0; j < L; ++j) fields[j][d] = w.doc_eta[d][j] - anchor[j];
        if (w.has_tokens[d]) {
            double s = 0.0;
            for (const double x : w.doc_topic_var[d]) s += x;
            obs[d] = std::max(s / static_cast<double>(L), 1e-6);
        } else {
            obs[d] = 1e12;
        }
    });
    const tree_field::TreeFieldParams r = tree_field::fit_fixed_mean(w.parents, fields, obs, {w.a, w.s2, 0.0, w.q0, 0.0});
    w.a = std::min(r.a, 0.999);
    w.s2 = std::max(r.sigma2, 0.1);
    w.q0 = std::max(r.p0, 0.1);
}

void fit_blend(Work& w) {
    // The sums feed a least-squares fit of Y on P and R. The posterior variances of parent and
    // root, plus the shared variance when the parent is the root, are subtracted from the squared
    // and cross sums.
    double spp = 0, srr = 0, spr = 0, spy = 0, sry = 0, np = 0, nr = 0, nsh = 0;
    size_t n = 0;
    for_each_blend_term(w, [&](size_t, size_t p, size_t r, size_t j, double P, double R, double Y) {
        spp += P * P;
        srr += R * R;
        spr += P * R;
        spy += P * Y;
        sry += R * Y;
        np += w.doc_topic_var[p][j];
        nr += w.doc_topic_var[r][j];
        if (p == r) nsh += w.doc_topic_var[p][j];
        ++n;
    });
    if (n == 0) return;
    // The ridge keeps both diagonal terms positive even when the variance correction clips them to
    // zero.
    const double ridge = 1e-6 * (spp + srr) + 1e-9;
    const double app = std::max(spp - np, 0.0) + ridge;
    const double arr = std::max(srr - nr, 0.0) + ridge;
    const double apr = spr - nsh;
    const bool alpha_free = !w.blend->blend_alpha, beta_free = !w.blend->blend_beta;
    // With both weights pinned there is nothing to fit.
    if (!alpha_free && !beta_free) return;
    if (!alpha_free) {
        // With one weight pinned, the other comes from a one-dimensional solve, clamped so the two
        // sum to at most 1.
        w.beta = std::clamp((sry - w.alpha * apr) / arr, 0.0, 1.0 - w.alpha);
    } else if (!beta_free) {
        w.alpha = std::clamp((spy - w.beta * apr) / app, 0.0, 1.0 - w.beta);
    } else {
        // With both free, Cramer's rule solves the 2 x 2 system, and a near-singular system keeps
        // the previous weights. Negative weights are set to 0, and a sum above 1 is rescaled.
        // Example: 0.8 and 0.6 become about 0.571 and 0.429.
        const double det = app * arr - apr * apr;
        if (std::fabs(det) <= 1e-12) return;
        double alpha = (arr * spy - apr * sry) / det;
        double beta = (app * sry - apr * spy) / det;
        if (alpha < 0.0) alpha = 0.0;
        if (beta < 0.0) beta = 0.0;
        if (alpha + beta > 1.0) {
            const double s = alpha + beta;
            alpha /= s;
            beta /= s;
        }
        w.alpha = alpha;
        w.beta = beta;
    }
}

// Edge residuals use the coupling just fitted, a or alpha and beta, so this must run after
// fit_blend or fit_persistence. Only token-bearing replies count; with none, sigma_edge and
// edge_fitted are left unchanged.
void fit_edge_covariance(Work& w) {
    const size_t L = w.L;
    const double kappa = 1.0 - w.a;
    std::vector<size_t> docs;
    for (size_t d = 0; d < w.D; ++d)
        if (w.parents[d] >= 0 && w.has_tokens[d]) docs.push_back(d);
    if (docs.empty()) return;
    std::vector<double> acc = outer_sum(w, docs, [&](size_t d, std::span<double> e) {
        const auto& parent = w.doc_eta[static_cast<size_t>(w.parents[d])];
        const auto& anchor = w.anchor[static_cast<size_t>(w.groups[d])];
        if (!w.blend) {
            for (size_t j = 0; j < L; ++j)
                e[j] = w.doc_eta[d][j] - ((1.0 - kappa) * parent[j] + kappa * anchor[j]);
        } else {
            const auto& root = w.doc_eta[static_cast<size_t>(w.blend->thread_roots[d])];
            for (size_t j = 0; j < L; ++j)
                e[j] = w.doc_eta[d][j] -
                       (w.alpha * parent[j] + w.beta * root[j] + (1.0 - w.alpha - w.beta) * anchor[j]);
        }
    });
    w.sigma_edge = covariance(std::move(acc), docs.size(), L);
    w.edge_fitted = true;
}

}  // namespace

void coupling_step(Work& w) {
    if (w.blend)
        fit_blend(w);
    else
        fit_persistence(w);
    fit_edge_covariance(w);
    // tree_fitted lets fit_thread_tm test for convergence when the forest has edges.
    w.tree_fitted = true;
}

}  // namespace morvel::thread_tm
