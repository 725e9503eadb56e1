// The per-document objective, its Laplace step and the generic E-step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/laplace.h"
#include "math/linalg.h"
#include "models/ctm/estep.h"
#include "models/ctm/objective.h"

using namespace morvel;
using namespace morvel::ctm;
using Vec = std::vector<double>;

namespace {

// A document of 5 distinct words under K = 4 random topics over V = 9 words, a non-zero prior
// mean and a correlated prior.
struct Problem {
    // Four topics over nine words, one row per topic.
    Rows beta;
    std::vector<uint64_t> ids{0, 2, 3, 6, 8};
    // These counts total 3+1+4+2+5 = 15 tokens; the bound test below checks that sum.
    Vec counts{3, 1, 4, 2, 5};
    // The prior mean has K-1 = 3 entries, with topic 4 as the zero reference.
    Vec mu{0.3, -0.2, 0.1};
    Vec sigma{1.0, 0.3, -0.2, 0.3, 0.8, 0.1, -0.2, 0.1, 1.5};
    Vec sigma_inv;
    // The point at which the gradient and Hessian are checked, away from mu so the prior term is
    // not zero.
    Vec eta{0.4, -0.7, 0.2};

    Problem() {
        auto g = rng::Pcg64Mcg::from_seed(5);
        beta.assign(4, Vec(9));
        for (auto& row : beta) {
            double s = 0.0;
            // The 0.05 offset keeps every beta entry positive, so log(theta . beta) stays finite;
            // each row is then normalised to sum 1.
            for (double& x : row) s += (x = 0.05 + g.uniform());
            for (double& x : row) x /= s;
        }
        sigma_inv = *linalg::spd_inverse(sigma, 3);
    }
    // The helpers fix all the data, so only eta varies between calls.
    double f(const Vec& e) const { return ctm_lhood(e, beta, ids, counts, mu, sigma_inv); }
    Vec grad(const Vec& e) const { return ctm_grad(e, beta, ids, counts, mu, sigma_inv); }
};

}  // namespace

TEST(CtmObjective, GradientMatchesFiniteDifferences) {
    const Problem p;
    const Vec g = p.grad(p.eta);
    // Central differences with h = 1e-6: truncation error of order h^2, plus rounding of about |f|
    // * eps / h, both within 1e-6.
    const double h = 1e-6;
    for (size_t i = 0; i < 3; ++i) {
        Vec a = p.eta, b = p.eta;
        a[i] += h;
        b[i] -= h;
        EXPECT_NEAR(g[i], (p.f(a) - p.f(b)) / (2 * h), 1e-6) << i;
    }
    const auto [f, g2] = ctm_lhood_grad(p.eta, p.beta, p.ids, p.counts, p.mu, p.sigma_inv);
    // The combined call must give the same value to a relative 1e-12 and exactly the same
    // gradient.
    EXPECT_NEAR(f, p.f(p.eta), 1e-12 * std::fabs(f));
    EXPECT_EQ(g2, g);
}

TEST(CtmObjective, LaplaceCovarianceInvertsTheHessian) {
    // nu^-1 must equal the finite-difference Jacobian of the gradient.
    const Problem p;
    // A half log-determinant of 0, non-diagonal mode: nu is the full inverse Hessian, so inverting
    // it back must give the Hessian.
    const HpbResult r = ctm_hpb(p.eta, p.beta, p.ids, p.counts, p.mu, p.sigma_inv, 0.0, false);
    const Vec h_fit = *linalg::spd_inverse(r.nu, 3);
    const double h = 1e-6;
    for (size_t j = 0; j < 3; ++j) {
        Vec a = p.eta, b = p.eta;
        a[j] += h;
        b[j] -= h;
        const Vec ga = p.grad(a), gb = p.grad(b);
        // Column j of the finite-difference Jacobian of the gradient is compared with column j of
        // nu^-1.
        for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(h_fit[i * 3 + j], (ga[i] - gb[i]) / (2 * h), 1e-5) << i << "," << j;
    }
    // The diagonal mode inverts the same diagonal and nothing else.
    const HpbResult d = ctm_hpb(p.eta, p.beta, p.ids, p.counts, p.mu, p.sigma_inv, 0.0, true);
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            if (i == j)
                EXPECT_NEAR(d.nu[i * 3 + i], 1.0 / h_fit[i * 3 + i], 1e-12);
            else
                EXPECT_EQ(d.nu[i * 3 + j], 0.0);
}

TEST(CtmObjective, ExpectedCountsAndBound) {
    const Problem p;
    // The half log-determinant of Sigma, passed in and subtracted once in the bound.
    const double hld = linalg::spd_inverse_and_half_logdet(p.sigma, 3).second;
    for (bool diagonal : {false, true}) {
        const HpbResult r = ctm_hpb(p.eta, p.beta, p.ids, p.counts, p.mu, p.sigma_inv, hld, diagonal);
        // phi is topic-major: entry k * N + n is topic k's share of word n's count.
        ASSERT_EQ(r.phi.size(), 4 * p.ids.size());
        double all = 0.0;
        for (size_t n = 0; n < p.ids.size(); ++n) {
            double col = 0.0;
            for (size_t k = 0; k < 4; ++k) col += r.phi[k * p.ids.size() + n];
            // Each word's topic shares add back up to its count, in both modes.
            EXPECT_NEAR(col, p.counts[n], 1e-12);
            all += col;
        }
        EXPECT_NEAR(all, 15.0, 1e-12);

        // bound = 1/2 ln det nu + sum c ln(theta . beta) - 1/2 quad - 1/2 ln det Sigma
        const Vec e{std::exp(p.eta[0]), std::exp(p.eta[1]), std::exp(p.eta[2]), 1.0};
        const double z = e[0] + e[1] + e[2] + e[3];
        double ll = 0.0;
        for (size_t n = 0; n < p.ids.size(); ++n) {
            double s = 0.0;
            for (size_t k = 0; k < 4; ++k) s += e[k] / z * p.beta[k][p.ids[n]];
            ll += p.counts[n] * std::log(s);
        }
        double quad = 0.0;
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < 3; ++j) quad += (p.eta[i] - p.mu[i]) * p.sigma_inv[i * 3 + j] * (p.eta[j] - p.mu[j]);
        // ln det nu is taken from nu itself, so the formula holds whether nu is full or diagonal.
        const double half_logdet_nu = linalg::half_logdet(linalg::cholesky_jitter(r.nu, 3), 3);
        EXPECT_NEAR(r.bound, half_logdet_nu + ll - 0.5 * quad - hld, 1e-9) << diagonal;
    }
}

TEST(CtmObjective, ConstantBetaColumnsGivePriorMeanAndSigma) {
    // Every topic the same row: the data carry no information about eta.
    Problem p;
    // Identical rows make theta . beta independent of eta, so the likelihood term is flat.
    for (auto& row : p.beta) row = p.beta[0];
    // At eta = mu the prior term is also flat, so the gradient vanishes.
    for (double g : p.grad(p.mu)) EXPECT_NEAR(g, 0.0, 1e-12);
    const HpbResult r = ctm_hpb(p.mu, p.beta, p.ids, p.counts, p.mu, p.sigma_inv, 0.0, false);
    // With a flat likelihood the Hessian is sigma_inv alone, so nu must come back as Sigma.
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(r.nu[i], p.sigma[i], 1e-10) << i;

    // The E-step minimisation finds eta = mu from a cold start. One word of probability 1 in
    // every topic leaves the objective the prior term alone, so the stopping rule (relative to
    // |f| + 1) does not blur the optimum.
    const Rows one_word(4, Vec{1.0});
    // One document: word 0 with count 7. Under one_word, log(theta . beta) = log 1 = 0 for any
    // eta.
    const std::vector<variational::sparse::SparseDoc> docs{{{0}, {7.0}}};
    const Rows starts{Vec(3, 0.0)};
    // The state function returns 0 for every document. The objective and the finishing Laplace
    // step both run on one_word.
    auto items = variational::laplace::laplace_estep(
        docs, 0, starts, [&](size_t) { return 0; },
        [&](int&, const Vec& x) { return ctm_lhood_grad(x, one_word, docs[0].first, docs[0].second, p.mu, p.sigma_inv); },
        [&](int&, const Vec& x) {
            return ctm_hpb(x, one_word, docs[0].first, docs[0].second, p.mu, p.sigma_inv, 0.0, false);
        },
        40);
    ASSERT_EQ(items.size(), 1u);
    // eta stops within the minimiser's tolerance of mu, hence 1e-4.
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(items[0].eta[i], p.mu[i], 1e-4);
    // nu can be held to 1e-10 because the Hessian is sigma_inv at every eta here, whatever small
    // error eta keeps.
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(items[0].result.nu[i], p.sigma[i], 1e-10) << i;
}

TEST(CtmObjective, DiagonalModeFloorsTheHessian) {
    // Without words the Hessian is the prior precision; a non-positive diagonal entry is floored.
    const Rows beta(3, Vec(2, 0.5));
    const Vec eta(2, 0.0), mu(2, 0.0);
    const std::vector<uint64_t> ids;
    const Vec counts;
    // Both a negative and a zero first diagonal entry are non-positive.
    for (double diag : {-2.0, 0.0}) {
        const Vec sigma_inv{diag, 0.7, 0.7, 4.0};
        const HpbResult r = ctm_hpb(eta, beta, ids, counts, mu, sigma_inv, 0.0, true);
        // The second entry is 1 / 4 = 0.25. The first comes back as 1e12 instead of a reciprocal
        // of the non-positive entry.
        EXPECT_EQ(r.nu, (Vec{1e12, 0.0, 0.0, 0.25})) << diag;
        // "laplace" mode repairs the same matrix instead of failing.
        const HpbResult l = ctm_hpb(eta, beta, ids, counts, mu, sigma_inv, 0.0, false);
        for (double x : l.nu) EXPECT_TRUE(std::isfinite(x));
        EXPECT_TRUE(std::isfinite(l.bound));
    }
}

TEST(CtmObjective, BrokenInputsPanic) {
    const Problem p;
    struct Case {
        const char* what;
        Vec eta, counts, mu, sigma_inv;
        std::vector<uint64_t> ids;
    };
    // Each case breaks one shape against the 4x9 beta and K-1 = 3, and all three entry points must
    // reject it.
    const Case cases[] = {
        {"id past a beta row", p.eta, {1}, p.mu, p.sigma_inv, {9}},
        {"counts shorter than ids", p.eta, {1}, p.mu, p.sigma_inv, {0, 1}},
        {"eta too short", {0.1}, p.counts, p.mu, p.sigma_inv, p.ids},
        {"mu too long", p.eta, p.counts, {0, 0, 0, 0}, p.sigma_inv, p.ids},
        {"sigma inverse too short", p.eta, p.counts, p.mu, {1, 0, 0, 1}, p.ids},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(ctm_lhood(c.eta, p.beta, c.ids, c.counts, c.mu, c.sigma_inv), Panic) << c.what;
        EXPECT_THROW(ctm_grad(c.eta, p.beta, c.ids, c.counts, c.mu, c.sigma_inv), Panic) << c.what;
        EXPECT_THROW(ctm_hpb(c.eta, p.beta, c.ids, c.counts, c.mu, c.sigma_inv, 0.0, false), Panic) << c.what;
    }
    // A short beta row among long ones.
    Rows ragged = p.beta;
    // Rows must all have the same width; a row of 7 among rows of 9 is rejected.
    ragged[2].resize(7);
    EXPECT_THROW(ctm_lhood(p.eta, ragged, p.ids, p.counts, p.mu, p.sigma_inv), Panic);
}

TEST(LaplaceEstep, SkipsEmptyDocumentsAndKeepsDocumentOrder) {
    // Objective 1/2 |x - t_d|^2 with t_d = (d, -d); the finishing step reports the document.
    std::vector<variational::sparse::SparseDoc> docs(40);
    for (size_t d = 0; d < docs.size(); ++d)
        if (d % 3 != 1) docs[d] = {{d}, {1.0}};
    const Rows starts(docs.size(), Vec{5.0, 5.0});
    auto run = [&] {
        return variational::laplace::laplace_estep(
            docs, 100, starts, [](size_t d) { return static_cast<double>(d); },
            [](double& t, const Vec& x) {
                // The gradient of 1/2 |x - t_d|^2 for t_d = (t, -t) vanishes at x = (t, -t).
                const Vec g{x[0] - t, x[1] + t};
                return std::make_pair(0.5 * (g[0] * g[0] + g[1] * g[1]), g);
            },
            [](double& t, const Vec&) { return t; }, 40);
    };
    const auto one = par::with_workers(1, run), four = par::with_workers(4, run);
    // Empty documents produce no item at all, rather than a placeholder.
    ASSERT_EQ(one.size(), 27u);
    size_t at = 0;
    for (size_t d = 0; d < docs.size(); ++d) {
        if (d % 3 == 1) continue;
        const auto& item = one[at];
        // item.doc carries the offset index, and items follow document order regardless of the
        // pool.
        EXPECT_EQ(item.doc, 100 + d);
        EXPECT_EQ(item.result, static_cast<double>(100 + d));
        EXPECT_NEAR(item.eta[0], 100.0 + d, 1e-6);
        EXPECT_NEAR(item.eta[1], -(100.0 + d), 1e-6);
        EXPECT_EQ(four[at].eta, item.eta);
        ++at;
    }
    // Three starts for forty documents is rejected.
    EXPECT_THROW(variational::laplace::laplace_estep(
                     docs, 0, std::span<const Vec>(starts).first(3), [](size_t) { return 0; },
                     [](int&, const Vec& x) { return std::make_pair(0.0, x); }, [](int&, const Vec&) { return 0; }, 40),
                 Panic);
}

TEST(LaplaceEstep, StartAtTheOptimumIsKept) {
    // A start whose gradient norm is already below the tolerance is returned unchanged, and the
    // finishing step still runs there.
    const std::vector<variational::sparse::SparseDoc> docs{{{3}, {2.0}}};
    const Rows starts{Vec{1.0, 2.0}};
    // The start is 1e-7 from the optimum, so its gradient norm of 1e-7 is below the stopping
    // tolerance.
    const Vec target{1.0 + 1e-7, 2.0};
    auto items = variational::laplace::laplace_estep(
        docs, 0, starts, [](size_t) { return 0; },
        [&](int&, const Vec& x) {
            const Vec g{x[0] - target[0], x[1] - target[1]};
            return std::make_pair(0.5 * (g[0] * g[0] + g[1] * g[1]), g);
        },
        [](int&, const Vec& x) { return x[0] + x[1]; }, 40);
    ASSERT_EQ(items.size(), 1u);
    // Exact equality: no step was taken.
    EXPECT_EQ(items[0].eta, starts[0]);
    // The finishing step ran at the start, 1 + 2 = 3.
    EXPECT_EQ(items[0].result, 3.0);
}

TEST(CtmEstep, ReusedDocumentBuffersGiveEachDocumentsOwnResult) {
    // Workers keep their gathered columns and scratch from one document to the next: documents of
    // very different lengths in turn (and one without words) must each come out exactly as a
    // document worked on fresh buffers, in both covariance modes and on any pool.
    const size_t K = 5, V = 60, n = K - 1;
    auto g = rng::Pcg64Mcg::from_seed(9);
    Rows beta(K, Vec(V));
    for (auto& row : beta) {
        double s = 0.0;
        for (double& x : row) s += (x = 0.05 + g.uniform());
        for (double& x : row) x /= s;
    }
    std::vector<variational::sparse::SparseDoc> docs;
    for (size_t len : {40, 2, 0, 55, 1, 17, 60, 3, 33, 5, 48, 9}) {
        variational::sparse::SparseDoc doc;
        for (size_t i = 0; i < len; ++i) {
            // With len = 60 the ids 7i mod 60 are all distinct, since 7 is coprime to 60. Shorter
            // lengths can repeat ids, which the dedupe removes.
            doc.first.push_back((i * 7 + len) % V);
            doc.second.push_back(1.0 + static_cast<double>(g.index(4)));
        }
        std::sort(doc.first.begin(), doc.first.end());
        doc.first.erase(std::unique(doc.first.begin(), doc.first.end()), doc.first.end());
        // Truncating the counts to the deduplicated length keeps one count per remaining id.
        doc.second.resize(doc.first.size());
        docs.push_back(std::move(doc));
    }
    const Rows starts(docs.size(), Vec{0.2, -0.1, 0.3, 0.0});
    const Vec sigma{1.0, 0.3, -0.2, 0.0, 0.3, 0.8, 0.1, 0.0, -0.2, 0.1, 1.5, 0.2, 0.0, 0.0, 0.2, 0.9};
    const Vec sigma_inv = *linalg::spd_inverse(sigma, n);
    // An arbitrary constant, only passed through to the bound.
    const double half_logdet = 0.25;
    const WordMajorBeta by_word = WordMajorBeta::from_rows(beta);
    // Every document sees the same word-major copy of beta.
    const std::function<const WordMajorBeta&(size_t)> beta_of = [&](size_t) -> const WordMajorBeta& { return by_word; };
    // The mean differs by d % 3, so a result left over from the previous document would show up.
    const std::function<Vec(size_t)> mu_of = [&](size_t d) {
        return Vec{0.1 * static_cast<double>(d % 3), -0.2, 0.0, 0.1};
    };
    for (bool diagonal : {false, true})
        for (size_t workers : {1, 4}) {
            SCOPED_TRACE(::testing::Message() << "diagonal " << diagonal << ", " << workers << " workers");
            const auto items = par::with_workers(workers, [&] {
                return ctm_estep(docs, 50, starts, beta_of, mu_of, sigma_inv, half_logdet, diagonal);
            });
            // The single empty document, len 0, yields no item.
            ASSERT_EQ(items.size(), docs.size() - 1);
            size_t at = 0;
            for (size_t d = 0; d < docs.size(); ++d) {
                if (docs[d].first.empty()) continue;
                // Built fresh for each document from the row-major beta. mu_of is asked for the
                // offset index 50 + d, as ctm_estep asks for it.
                DocProblem fresh(gather_columns(beta, docs[d].first), docs[d].second, mu_of(50 + d));
                const variational::lbfgs::Objective fn = [&](const Vec& x) { return fresh.value_grad(x, sigma_inv); };
                const Vec eta = variational::laplace::minimise(starts[d], fn, kEstepIters);
                const HpbResult want = hpb(fresh.cols, eta, docs[d].second, fresh.mu, sigma_inv, half_logdet, diagonal);
                const auto& item = items[at++];
                EXPECT_EQ(item.doc, 50 + d);
                // Bitwise equality means the reused buffers changed no arithmetic.
                EXPECT_EQ(item.eta, eta) << d;
                EXPECT_EQ(item.result.nu, want.nu) << d;
                EXPECT_EQ(item.result.phi, want.phi) << d;
                EXPECT_EQ(item.result.bound, want.bound) << d;
            }
        }
}
