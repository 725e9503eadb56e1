/*
 * Computes the Dirichlet-multinomial regression prior for each document, the penalised
 * log-likelihood of the document-topic counts with its gradient, the quasi-Newton re-fit of
 * lambda, and the covariance and standard errors from the observed information. Documents without
 * an offset whose design rows match bit for bit are grouped by group_rows, and DocPriors then
 * computes each group's prior and special-function values once; the objective and the covariance
 * both read their per-document values through DocPriors::of. optimize_lambda flattens lambda
 * topic-major into K*P values and minimises the negated objective. dmr_lambda_se_checked tests the
 * objective and gradient for finiteness before it builds the (K P)-square information matrix.
 */
#include "models/dmr/prior.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/error.h"
#include "math/digamma.h"
#include "math/lbfgs.h"
#include "math/lgamma.h"
#include "math/linalg.h"

namespace morvel::dmr {

namespace {

using mathfun::digamma;
using mathfun::log_gamma;
using mathfun::trigamma;

// exp of the clamped linear predictor; NaN passes the clamp unchanged.
inline double clamped_exp(double eta) {
    // The clamp keeps exp finite: an exponent of 800 is cut to 500, and exp(500) is about 1.4e217,
    // while exp(710) would already overflow to infinity.
    if (eta < -kExponentLimit) eta = -kExponentLimit;
    if (eta > kExponentLimit) eta = kExponentLimit;
    return std::exp(eta);
}

// lambda_k . x_d over the common length (from -0.0, so an empty product is -0.0), plus o_dk.
inline double linear_predictor(const std::vector<double>& lam, const std::vector<double>& xd, const double* od,
                               size_t k) {
    // A design row longer than lambda's rows has its extra entries ignored, and a shorter one
    // leaves lambda's trailing coefficients unused.
    const size_t n = std::min(lam.size(), xd.size());
    double s = -0.0;
    for (size_t p = 0; p < n; ++p) s += lam[p] * xd[p];
    if (od) s += od[k];
    return s;
}

// Returns null without an offset; otherwise it asserts that row d exists with at least K entries,
// because linear_predictor reads od[k] for every k below K.
const double* offset_row(const Rows* offset, size_t d, uint64_t K) {
    if (!offset) return nullptr;
    MORVEL_ASSERT(d < offset->size() && (*offset)[d].size() >= K, "dmr: offset rows do not cover the documents");
    return (*offset)[d].data();
}

// One document's e_dk, alpha_dk = e_dk + eps and their total A_d.
double document_prior(const Rows& lambda, const std::vector<double>& xd, const double* od, double eps,
                      std::vector<double>& e, std::vector<double>& a) {
    // K is taken from e.size(), so both e and a must already hold K entries; the returned total
    // A_d includes eps once per topic.
    double A = 0.0;
    for (size_t k = 0; k < e.size(); ++k) {
        e[k] = clamped_exp(linear_predictor(lambda[k], xd, od, k));
        a[k] = e[k] + eps;
        A += a[k];
    }
    return A;
}

// Documents whose design rows agree bit for bit over the P coefficients (without an offset) have
// the same prior: indicator designs have a handful of distinct rows, and their special-function
// values are then computed once per row instead of once per document. Sharing is used only when
// it pays and its tables stay small.
struct RowGroups {
    // Maps each document to its group index, which is also that group's slot in
    // DocPriors::shared_.
    std::vector<uint32_t> of_doc;  // empty: every document on its own
    // The number of distinct rows found, one entry per group.
    size_t count = 0;
};

RowGroups group_rows(const Rows& x, const Rows* offset, size_t P, size_t K) {
    RowGroups g;
    // With an offset each document's prior also depends on its own offset row, so no two documents
    // are treated as sharing a prior.
    if (offset || x.empty()) return g;
    auto width = [&](size_t d) { return std::min(x[d].size(), P); };
    std::unordered_multimap<uint64_t, uint32_t> index;  // row hash -> group
    std::vector<size_t> first;                          // of each group, its first document
    std::vector<uint32_t> of_doc(x.size());
    for (size_t d = 0; d < x.size(); ++d) {
        const size_t n = width(d);
        uint64_t h = 1469598103934665603ULL ^ n;
        // Hashing the bit patterns means 0.0 and -0.0 land in different groups; hash collisions
        // are settled by the memcmp below against each candidate group's first document.
        for (size_t p = 0; p < n; ++p) h = (h ^ std::bit_cast<uint64_t>(x[d][p])) * 1099511628211ULL;
        uint32_t found = UINT32_MAX;
        for (auto [it, end] = index.equal_range(h); it != end; ++it) {
            const size_t f = first[it->second];
            if (width(f) == n && std::memcmp(x[f].data(), x[d].data(), n * sizeof(double)) == 0) {
                found = it->second;
                break;
            }
        }
        if (found == UINT32_MAX) {
            found = static_cast<uint32_t>(first.size());
            first.push_back(d);
            index.emplace(h, found);
            // Gives up and returns the empty result (no sharing) once distinct rows exceed about
            // half the documents, or once groups times K exceeds 2^20. With 10 documents, 5
            // distinct rows pass (10 > 11 is false), and a sixth fails (12 > 11).
            if (2 * first.size() > x.size() + 1 || first.size() * K > (size_t{1} << 20)) return g;
        }
        of_doc[d] = found;
    }
    g.of_doc = std::move(of_doc);
    g.count = first.size();
    return g;
}

// The prior of a document and the special-function values of it that a computation needs.
struct PriorValues {
    // psi_a is always filled, whereas lg_a and tri_a are sized, and so computed by fill, only when
    // the Needs flags ask for them.
    std::vector<double> e, a, psi_a, lg_a, tri_a;  // K each; lg_a and tri_a only when asked for
    double A = 0.0;
};

// Bit flags that choose which optional tables a DocPriors fills; digamma is always computed.
enum Needs : unsigned { kLogGamma = 1, kTrigamma = 2 };

// Document d's prior values: its row's shared entry, or computed afresh into a scratch entry.
// Without sharing, ln Gamma(alpha) is left to the caller, which needs it only where a count is
// not 0.
class DocPriors {
public:
    // In shared mode each group is filled once, from its first document. In scratch mode kLogGamma
    // is dropped, so lg_a stays empty and objective calls log_gamma itself, only for topics whose
    // count is non-zero.
    DocPriors(const Rows& lambda, const Rows& x, const Rows* offset, double eps, RowGroups groups, unsigned needs)
        : lambda_(lambda), x_(x), offset_(offset), eps_(eps), groups_(std::move(groups)) {
        const size_t K = lambda.size();
        if (groups_.of_doc.empty()) {
            resize(scratch_, K, needs & ~kLogGamma);
            return;
        }
        shared_.resize(groups_.count);
        std::vector<bool> done(groups_.count, false);
        for (size_t d = 0; d < x.size(); ++d) {
            const uint32_t g = groups_.of_doc[d];
            if (done[g]) continue;
            done[g] = true;
            resize(shared_[g], K, needs);
            fill(shared_[g], d);
        }
    }

    // In scratch mode every call overwrites scratch_, so the returned reference is only good until
    // the next call to of.
    const PriorValues& of(size_t d) {
        if (!groups_.of_doc.empty()) return shared_[groups_.of_doc[d]];
        fill(scratch_, d);
        return scratch_;
    }

private:
    static void resize(PriorValues& v, size_t K, unsigned needs) {
        v.e.resize(K);
        v.a.resize(K);
        v.psi_a.resize(K);
        if (needs & kLogGamma) v.lg_a.resize(K);
        if (needs & kTrigamma) v.tri_a.resize(K);
    }

    // fill uses the sizes of the vectors as its switches: K comes from v.e, and an empty lg_a or
    // tri_a is skipped.
    void fill(PriorValues& v, size_t d) {
        v.A = document_prior(lambda_, x_[d], offset_row(offset_, d, v.e.size()), eps_, v.e, v.a);
        for (size_t k = 0; k < v.a.size(); ++k) {
            v.psi_a[k] = digamma(v.a[k]);
            if (!v.lg_a.empty()) v.lg_a[k] = log_gamma(v.a[k]);
            if (!v.tri_a.empty()) v.tri_a[k] = trigamma(v.a[k]);
        }
    }

    // lambda_ and x_ are references, so a DocPriors must not outlive the coefficients and design
    // it was built from; objective and dmr_lambda_cov build a fresh one per call.
    const Rows& lambda_;
    const Rows& x_;
    const Rows* offset_;
    double eps_;
    RowGroups groups_;
    std::vector<PriorValues> shared_;
    PriorValues scratch_;
};

// Sums only the first K counts, because check_shapes lets count rows be longer than K.
double count_total(const std::vector<double>& nd, size_t K) {
    double N = 0.0;
    for (size_t k = 0; k < K; ++k) N += nd[k];
    return N;
}

// lambda must be exactly K x P, while counts and design rows only need at least as many rows and
// entries as are read.
void check_shapes(const Rows& lambda, const Rows& x, const Rows& counts, uint64_t K, uint64_t P) {
    MORVEL_ASSERT(lambda.size() == K, "dmr: lambda must have K rows");
    for (const auto& row : lambda) MORVEL_ASSERT(row.size() == P, "dmr: lambda rows must have P entries");
    MORVEL_ASSERT(counts.size() >= x.size(), "dmr: counts must cover every design row");
    for (size_t d = 0; d < x.size(); ++d) {
        MORVEL_ASSERT(x[d].size() >= P, "dmr: design rows must have P entries");
        MORVEL_ASSERT(counts[d].size() >= K, "dmr: counts rows must have K entries");
    }
}

}  // namespace

// resize keeps rows that are already there, so a table recomputed every sweep reuses its storage
// once the sizes settle.
void compute_doc_alpha_into(const Rows& lambda, const Rows& x, const Rows* offset, double eps, Rows& out) {
    const size_t K = lambda.size();
    out.resize(x.size());
    for (size_t d = 0; d < x.size(); ++d) {
        const double* od = offset_row(offset, d, K);
        auto& row = out[d];
        row.resize(K);
        for (size_t k = 0; k < K; ++k) row[k] = clamped_exp(linear_predictor(lambda[k], x[d], od, k)) + eps;
    }
}

Rows compute_doc_alpha(const Rows& lambda, const Rows& x, const Rows* offset, double eps) {
    Rows out;
    compute_doc_alpha_into(lambda, x, offset, eps, out);
    return out;
}

namespace {

// Per document the value is lnG(A) - lnG(A+N) + sum over k of lnG(n_k + a_k) - lnG(a_k). Because
// eps is a constant, d a_k / d lambda_kp = e_k x_p, which gives the gradient x_p e_k (G + psi(n_k
// + a_k) - psi(a_k)); the Gaussian penalty is applied afterwards.
std::pair<double, Rows> objective(const Rows& lambda, const Rows& x, const Rows& counts, double sigma2, double eps,
                                  uint64_t K, uint64_t P, const std::vector<double>& mu, const Rows* offset,
                                  const RowGroups& groups) {
    Rows grad(K, std::vector<double>(P, 0.0));
    DocPriors priors(lambda, x, offset, eps, groups, kLogGamma);
    double value = 0.0;
    for (size_t d = 0; d < x.size(); ++d) {
        const auto& xd = x[d];
        const auto& nd = counts[d];
        const PriorValues& pr = priors.of(d);
        const double A = pr.A, N = count_total(nd, K);
        value += log_gamma(A) - log_gamma(A + N);
        // G depends only on A and N, so it is computed once per document and shared by all K
        // topics.
        const double G = digamma(A) - digamma(A + N);
        for (size_t k = 0; k < K; ++k) {
            const double a = pr.a[k], psi_a = pr.psi_a[k];
            // Starting from psi_a makes the bracket reduce to G for a topic with no counts,
            // matching its zero likelihood term.
            double psi_na = psi_a;
            // An empty topic has n + alpha == alpha exactly: its likelihood term is 0.
            if (nd[k] != 0.0) {
                const double lg_a = pr.lg_a.empty() ? log_gamma(a) : pr.lg_a[k];
                value += log_gamma(nd[k] + a) - lg_a;
                psi_na = digamma(nd[k] + a);
            }
            const double bracket = G + psi_na - psi_a;
            double* gk = grad[k].data();
            for (size_t p = 0; p < P; ++p) gk[p] += xd[p] * pr.e[k] * bracket;
        }
    }
    // Example: sigma2 = 1, lambda = 2 and mu = 0 take 0.5 * 4 = 2 off the value and 2 off that
    // gradient entry.
    const double half_precision = 0.5 / sigma2;
    for (size_t k = 0; k < K; ++k)
        for (size_t p = 0; p < P; ++p) {
            const double diff = lambda[k][p] - mu[p];
            value -= half_precision * (diff * diff);
            grad[k][p] -= diff / sigma2;
        }
    return {value, std::move(grad)};
}

}  // namespace

// Groups rows anew on every call, because no grouping outlives a single evaluation here.
std::pair<double, Rows> dmr_objective_and_gradient(const Rows& lambda, const Rows& x, const Rows& counts,
                                                   double sigma2, double eps, uint64_t K, uint64_t P,
                                                   const std::vector<double>& mu, const Rows* offset) {
    check_shapes(lambda, x, counts, K, P);
    MORVEL_ASSERT(mu.size() >= P, "dmr: the prior mean must have P entries");
    return objective(lambda, x, counts, sigma2, eps, K, P, mu, offset, group_rows(x, offset, P, K));
}

bool optimize_lambda(Rows& lambda, const Rows& x, const Rows& counts, double sigma2, double eps, uint64_t K,
                     uint64_t P, const std::vector<double>& mu, uint64_t lbfgs_iters, const Rows* offset,
                     bool scale_first_step) {
    check_shapes(lambda, x, counts, K, P);
    // Topic-major layout: coefficient (k, p) sits at k * P + p, which is the same indexing
    // dmr_lambda_cov uses.
    std::vector<double> flat(K * P);
    for (size_t k = 0; k < K; ++k) std::copy(lambda[k].begin(), lambda[k].end(), flat.begin() + k * P);
    MORVEL_ASSERT(mu.size() >= P, "dmr: the prior mean must have P entries");
    // point is copied from lambda so its rows already have length P, and the callback can
    // overwrite it in place at each evaluation.
    Rows point = lambda;  // scratch coefficients of the wrapper
    // Only lambda changes between evaluations, so the row grouping, which depends on x and the
    // offset alone, is computed once for the whole run.
    const RowGroups groups = group_rows(x, offset, P, K);
    // lbfgs_core receives the negated value and gradient, so minimising them maximises the
    // penalised likelihood.
    auto negative = [&](const std::vector<double>& v) {
        for (size_t k = 0; k < K; ++k) std::copy(v.begin() + k * P, v.begin() + (k + 1) * P, point[k].begin());
        auto [L, grad] = objective(point, x, counts, sigma2, eps, K, P, mu, offset, groups);
        std::vector<double> g(K * P);
        for (size_t k = 0; k < K; ++k)
            for (size_t p = 0; p < P; ++p) g[k * P + p] = -grad[k][p];
        return std::pair{-L, std::move(g)};
    };
    auto [best, converged] = variational::lbfgs::lbfgs_core(std::move(flat), negative, lbfgs_iters, 1e-5, 7,
                                                            scale_first_step);
    // lambda is overwritten with the returned point whether or not convergence was reported.
    for (size_t k = 0; k < K; ++k) std::copy(best.begin() + k * P, best.begin() + (k + 1) * P, lambda[k].begin());
    return converged;
}

// Builds H, the negative Hessian of the penalised log-likelihood over the K*P coefficients, adds
// the prior precision, and inverts it through a Cholesky factor.
std::vector<double> dmr_lambda_cov(const Rows& lambda, const Rows& x, const Rows& counts, double sigma2,
                                   double eps, uint64_t K, uint64_t P, const Rows* offset) {
    check_shapes(lambda, x, counts, K, P);
    const size_t Q = K * P;
    std::vector<double> H(Q * Q, 0.0);
    std::vector<double> c(K);
    DocPriors priors(lambda, x, offset, eps, group_rows(x, offset, P, K), kTrigamma);
    for (size_t d = 0; d < x.size(); ++d) {
        const auto& xd = x[d];
        const auto& nd = counts[d];
        const PriorValues& pr = priors.of(d);
        const std::vector<double>& e = pr.e;
        const double A = pr.A, N = count_total(nd, K);
        const double G = digamma(A) - digamma(A + N);
        // T is trigamma(A+N) - trigamma(A), the shared part of the second derivative in the
        // document's exponents.
        const double T = trigamma(A + N) - trigamma(A);
        for (size_t k = 0; k < K; ++k) {
            // For an empty topic, n + a equals a exactly, so the trigamma and digamma values are
            // reused instead of recomputed.
            const bool empty = nd[k] == 0.0;
            const double tri_a = pr.tri_a[k], psi_a = pr.psi_a[k];
            const double tri_na = empty ? tri_a : trigamma(nd[k] + pr.a[k]);
            const double psi_na = empty ? psi_a : digamma(nd[k] + pr.a[k]);
            // c_k collects the diagonal-only terms of the second derivative in exponent k: the
            // first derivative's bracket together with e_k times the change in trigamma.
            c[k] = e[k] * (tri_na - tri_a) + psi_na - psi_a + G;
        }
        // Negative Hessian of the document's likelihood in its exponents, spread over the design.
        for (size_t k = 0; k < K; ++k)
            for (size_t l = 0; l < K; ++l) {
                double M = e[k] * T * e[l];
                if (k == l) M -= e[k] * c[k];
                // Zero weights, and zero design entries below, add nothing, so skipping them saves
                // work on designs made of indicator columns.
                if (M == 0.0) continue;
                for (size_t m = 0; m < P; ++m) {
                    if (xd[m] == 0.0) continue;
                    const double xm = xd[m] * M;
                    // Row (k, m) of H, starting at block column l; the inner loop adds x_m x_n M
                    // across the P entries of that block.
                    double* row = &H[(k * P + m) * Q + l * P];
                    for (size_t n = 0; n < P; ++n) row[n] += xm * xd[n];
                }
            }
    }
    const double precision = 1.0 / sigma2;
    // The Gaussian prior adds 1 / sigma2 to every diagonal entry; with sigma2 = 1 that adds 1.
    for (size_t i = 0; i < Q; ++i) H[i * Q + i] += precision;
    if (auto l = linalg::cholesky(H, Q)) return linalg::spd_inverse_from_chol(*l, Q);
    // The matrix is repaired and factored only once more; if that second factorisation fails, the
    // result is all NaN.
    linalg::make_diagonally_dominant(H, Q);
    if (auto l = linalg::cholesky(H, Q)) return linalg::spd_inverse_from_chol(*l, Q);
    return std::vector<double>(Q * Q, std::numeric_limits<double>::quiet_NaN());
}

std::optional<Rows> dmr_lambda_se_checked(const Rows& lambda, const Rows& x, const Rows& counts, double sigma2,
                                          double eps, uint64_t K, uint64_t P, const std::vector<double>& mu,
                                          const Rows* offset) {
    // Non-finite objective or gradient values give up before any K*P-square matrix is built; K =
    // 20 and P = 5 would already mean 10,000 entries.
    const auto [L, grad] = dmr_objective_and_gradient(lambda, x, counts, sigma2, eps, K, P, mu, offset);
    if (!std::isfinite(L)) return std::nullopt;
    for (const auto& row : grad)
        for (double v : row)
            if (!std::isfinite(v)) return std::nullopt;
    const std::vector<double> C = dmr_lambda_cov(lambda, x, counts, sigma2, eps, K, P, offset);
    const size_t Q = K * P;
    Rows se(K, std::vector<double>(P));
    for (size_t k = 0; k < K; ++k)
        for (size_t p = 0; p < P; ++p) {
            // Variance of coefficient (k, p), the diagonal entry at (k * P + p, k * P + p).
            const double v = C[(k * P + p) * Q + k * P + p];
            // A zero, negative or NaN variance becomes NaN, which fails the test below, so one bad
            // entry makes the whole result empty.
            const double s = v > 0.0 ? std::sqrt(v) : std::numeric_limits<double>::quiet_NaN();
            if (!std::isfinite(s)) return std::nullopt;
            se[k][p] = s;
        }
    return se;
}

}  // namespace morvel::dmr
