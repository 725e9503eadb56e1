// Stochastic variational fit of the logistic-normal engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "base/rng.h"
#include "ln_synthetic.h"
#include "math/lbfgs.h"
#include "math/linalg.h"
#include "math/variational.h"
#include "models/ctm/fit.h"
#include "models/ctm/objective.h"
#include "models/ctm/svi.h"

using namespace morvel;
using namespace morvel::ctm;
using Vec = std::vector<double>;
using Docs = std::vector<std::vector<uint32_t>>;

namespace {

// Turning spectral off makes the start random, drawing from the generator.
SviSettings basic(size_t k, size_t v, uint64_t iters, uint64_t batch) {
    SviSettings s;
    s.num_topics = k;
    s.num_words = v;
    s.iters = iters;
    s.batch_size = batch;
    s.spectral = false;
    return s;
}

ln_synth::LnCorpus planted(size_t docs, uint64_t seed = 3) {
    return ln_synth::draw_ln_corpus(4, 40, docs, 100, {0.3, 0.3, 0.0}, {1.0, 0.5, 0.0, 0.5, 1.0, 0.0, 0.0, 0.0, 1.0},
                                    0.9, seed);
}

// A few dozen short documents, one of them empty.
Docs small_docs(size_t docs) {
    // Each document is cut to its first 12 tokens, and document 2 is emptied once there are more
    // than two.
    Docs out = planted(docs, 9).docs;
    for (auto& d : out) d.resize(12);
    if (out.size() > 2) out[2].clear();
    return out;
}

// The fields that fit_ctm_svi's model is compared against.
struct Fitted {
    Rows beta, eta, nu;
    Vec mu, sigma, history;
    double bound = 0.0;
    uint64_t epochs = 0;
    bool converged = false;
};

// The algorithm written out plainly: minibatches cut first, each document through the rows-of-beta
// objective and Laplace step, the eta list kept for the second moment.
Fitted reference(const Docs& docs, const SviSettings& s, rng::ChaCha8& gen) {
    const size_t k = s.num_topics, v = s.num_words, n = k - 1, D = docs.size();
    std::vector<variational::sparse::SparseDoc> bags;
    double tokens = 0.0;
    for (const auto& d : docs) {
        bags.push_back(variational::sparse::doc_sparse(d));
        // The token total scales the initial pseudo-counts below.
        for (double c : bags.back().second) tokens += c;
    }
    Fitted f;
    f.beta.assign(k, Vec(v));
    for (auto& row : f.beta) {
        double sum = 0.0;
        // A random start consumes K * V uniforms, one per beta entry.
        for (double& x : row) sum += (x = 1.0 + gen.uniform());
        for (double& x : row) x /= sum;
    }
    // Floored at 1 so that the pseudo-counts are not scaled by zero.
    const double total = tokens > 1.0 ? tokens : 1.0;
    Rows lam = f.beta;
    for (auto& row : lam)
        for (double& x : row) x = (total / static_cast<double>(k)) * x + 1e-8;
    f.mu.assign(n, 0.0);
    f.sigma = linalg::identity(n);
    // S tracks the second moment E[eta eta^T]; with mu = 0 it starts equal to Sigma.
    Vec S = f.sigma;
    f.eta.assign(D, Vec(n, 0.0));
    f.nu.assign(D, Vec(n * n, 0.0));

    // Warm-starts from the document's last eta and writes the new eta back. nu is kept only when
    // keep_eta_cov is set.
    auto solve = [&](size_t d, const Vec& sigma_inv, double half_logdet) {
        const auto& [ids, counts] = bags[d];
        const variational::lbfgs::Objective fn = [&](const Vec& x) {
            return ctm_lhood_grad(x, f.beta, ids, counts, f.mu, sigma_inv);
        };
        const Vec eta = variational::lbfgs::lbfgs_core(f.eta[d], fn, 40, 1e-5, 7).first;
        HpbResult r = ctm_hpb(eta, f.beta, ids, counts, f.mu, sigma_inv, half_logdet, s.diagonal);
        f.eta[d] = eta;
        if (s.keep_eta_cov) f.nu[d] = r.nu;
        return r;
    };

    // The minibatch size, capped at D; max(D, 1) keeps it at least 1.
    const size_t b0 = std::min<size_t>(s.batch_size, std::max<size_t>(D, 1));
    uint64_t t = 0;
    while (f.epochs < s.iters) {
        std::vector<size_t> perm(D);
        std::iota(perm.begin(), perm.end(), 0);
        for (size_t i = D - 1; i >= 1; --i)
            std::swap(perm[i], perm[std::min(static_cast<size_t>(std::floor(gen.uniform() * double(i + 1))), i)]);
        std::vector<std::vector<size_t>> batches;
        for (size_t pos = 0; pos < D;) {
            // batch_size 0 means one document a batch. Otherwise D = 20 with b0 = 3 gives six
            // batches of 3 and one of 2.
            const size_t b = s.batch_size == 0 ? 1 : std::min(b0, D - pos);
            batches.emplace_back(perm.begin() + pos, perm.begin() + pos + b);
            pos += b;
        }
        double epoch_bound = 0.0;
        for (const auto& mb : batches) {
            ++t;
            // t counts minibatches across all epochs. kappa = 0 makes rho = 1, so each step
            // replaces the estimates.
            const double rho = std::pow(double(t) + s.tau, -s.kappa);
            // Sigma is inverted once per minibatch, before any of this batch's documents change
            // it.
            const auto [sigma_inv, half_logdet] = linalg::spd_inverse_and_half_logdet(f.sigma, n);
            // Each entry starts at 1e-8. The update subtracts it again, so only the phi sums are
            // scaled by D / B.
            Rows stat(k, Vec(v, 1e-8));
            Vec sum_eta(n, 0.0), sum_nu(n * n, 0.0);
            Rows etas;
            for (size_t d : mb) {
                const HpbResult r = solve(d, sigma_inv, half_logdet);
                const auto& ids = bags[d].first;
                for (size_t topic = 0; topic < k; ++topic)
                    for (size_t i = 0; i < ids.size(); ++i) stat[topic][ids[i]] += r.phi[topic * ids.size() + i];
                for (size_t i = 0; i < n; ++i) sum_eta[i] += f.eta[d][i];
                for (size_t i = 0; i < n * n; ++i) sum_nu[i] += r.nu[i];
                etas.push_back(f.eta[d]);
                epoch_bound += r.bound;
            }
            const double B = double(mb.size());
            for (size_t topic = 0; topic < k; ++topic) {
                double sum = 0.0;
                for (size_t w = 0; w < v; ++w) {
                    // Scaling by D / B treats the batch as the whole corpus: D = 20 and B = 2 give
                    // a factor of 10 before blending with weight rho.
                    lam[topic][w] = rho * ((double(D) / B) * (stat[topic][w] - 1e-8) + 1e-8) + (1 - rho) * lam[topic][w];
                    sum += lam[topic][w];
                }
                for (size_t w = 0; w < v; ++w) f.beta[topic][w] = lam[topic][w] / sum;
            }
            for (size_t i = 0; i < n; ++i) f.mu[i] = (1 - rho) * f.mu[i] + rho * (sum_eta[i] / B);
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j) {
                    double outer = 0.0;
                    for (const auto& e : etas) outer += e[i] * e[j];
                    // nu + eta eta^T is each document's E[eta eta^T]. The batch average is blended
                    // into S with weight rho.
                    S[i * n + j] = rho * ((sum_nu[i * n + j] + outer) / B) + (1 - rho) * S[i * n + j];
                }
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j) {
                    // Sigma = S - mu mu^T uses the mu just updated.
                    f.sigma[i * n + j] = S[i * n + j] - f.mu[i] * f.mu[j];
                    // Only off-diagonal entries shrink, by the factor 1 - sigma_shrink.
                    if (s.sigma_shrink > 0 && i != j) f.sigma[i * n + j] *= 1 - s.sigma_shrink;
                }
        }
        ++f.epochs;
        // The first epoch is never checked. The relative change divides by |last bound|, floored
        // at 1e-10.
        if (!f.history.empty() && s.convergence_tol > 0 &&
            std::fabs(epoch_bound - f.history.back()) / std::max(std::fabs(f.history.back()), 1e-10) <
                s.convergence_tol) {
            // The converging epoch's bound is still recorded before the loop stops.
            f.history.push_back(epoch_bound);
            f.converged = true;
            break;
        }
        f.history.push_back(epoch_bound);
    }
    const auto [sigma_inv, half_logdet] = linalg::spd_inverse_and_half_logdet(f.sigma, n);
    // A final pass under the final parameters re-solves every document, updating eta and nu, and
    // sums the reported bound.
    for (size_t d = 0; d < D; ++d) f.bound += solve(d, sigma_inv, half_logdet).bound;
    if (!s.keep_eta_cov) f.nu.clear();
    return f;
}

}  // namespace

TEST(CtmSvi, FollowsTheAlgorithmBitForBit) {
    struct Case {
        const char* what;
        size_t docs;
        uint64_t iters, batch;
        double kappa = 0.7, shrink = 0.0, tol = 0.0;
        bool diagonal = false, keep = true;
    };
    const Case cases[] = {
        {"minibatches of three, the last shorter", 20, 3, 3},
        {"batch_size 0 takes one document at a time", 8, 2, 0},
        {"batch_size of D or more: one minibatch an epoch", 15, 4, 40},
        {"kappa 0: each step replaces the estimate", 12, 3, 5, 0.0},
        {"off-diagonal shrinkage", 12, 3, 5, 0.7, 0.4},
        {"diagonal covariances, not kept", 12, 2, 4, 0.7, 0.0, 0.0, true, false},
        {"stops on the tolerance", 30, 60, 10, 0.7, 0.0, 1e-3},
        {"one document", 1, 3, 4},
        {"no epochs", 10, 0, 4},
    };
    for (const auto& c : cases) {
        // small_docs empties document 2, so any case with more than two documents includes an
        // empty one.
        const Docs docs = small_docs(c.docs);
        SviSettings s = basic(4, 40, c.iters, c.batch);
        s.kappa = c.kappa;
        s.sigma_shrink = c.shrink;
        s.convergence_tol = c.tol;
        s.diagonal = c.diagonal;
        s.keep_eta_cov = c.keep;
        // Same seed for both, so the random starts and the shuffles match draw for draw.
        auto g1 = rng::ChaCha8::from_u64(21), g2 = rng::ChaCha8::from_u64(21);
        const CtmModel m = fit_ctm_svi(docs, s, g1);
        const Fitted want = reference(docs, s, g2);
        EXPECT_EQ(m.beta, want.beta) << c.what;
        EXPECT_EQ(m.mu, want.mu) << c.what;
        EXPECT_EQ(m.sigma, want.sigma) << c.what;
        EXPECT_EQ(m.eta, want.eta) << c.what;
        EXPECT_EQ(m.nu, want.nu) << c.what;
        EXPECT_EQ(m.bound_history, want.history) << c.what;
        EXPECT_EQ(m.bound, want.bound) << c.what;
        EXPECT_EQ(m.iterations, want.epochs) << c.what;
        EXPECT_EQ(m.converged, want.converged) << c.what;
        // Equal next outputs show both consumed exactly the same number of draws.
        EXPECT_EQ(g1.next_u64(), g2.next_u64()) << c.what << ": the generator advanced differently";
        // The final pass ran under the final parameters, which the snapshots keep.
        EXPECT_EQ(m.sigma_estep, m.sigma) << c.what;
        EXPECT_EQ(m.beta_estep, m.beta) << c.what;
        EXPECT_EQ(m.initialization, "random");
        EXPECT_EQ(m.num_groups, 1u);
        EXPECT_EQ(m.diagonal, c.diagonal);
        // A plain fit sets none of the covariate or content fields.
        EXPECT_FALSE(m.gamma || m.content_beta || m.content_kappa || m.doc_groups || m.content_beta_estep);
        EXPECT_TRUE(std::isfinite(m.bound)) << c.what;
        if (c.tol > 0.0) {
            EXPECT_TRUE(m.converged) << c.what;
            EXPECT_LT(m.iterations, c.iters) << c.what;
        } else {
            // Without a tolerance there is one history entry per epoch requested.
            EXPECT_EQ(m.bound_history.size(), c.iters) << c.what;
        }
    }
}

TEST(CtmSvi, NoEpochsKeepTheStart) {
    const Docs docs = small_docs(10);
    const CtmModel m = [&] {
        auto g = rng::ChaCha8::from_u64(4);
        return fit_ctm_svi(docs, basic(4, 40, 0, 4), g);
    }();
    auto g = rng::ChaCha8::from_u64(4);
    // The same seed must give the random start fit_ctm_svi used. With no epochs, beta never moves
    // from it.
    const auto [beta0, route] = initial_beta(docs, 4, 40, std::nullopt, false, 10000, g);
    EXPECT_EQ(route, "random");
    EXPECT_EQ(m.beta, beta0);
    EXPECT_EQ(m.mu, Vec(3, 0.0));
    EXPECT_EQ(m.sigma, linalg::identity(3));
    EXPECT_TRUE(m.bound_history.empty());
    EXPECT_EQ(m.iterations, 0u);
    EXPECT_FALSE(m.converged);
    // The final pass still runs with zero epochs, so the bound is filled in.
    EXPECT_TRUE(std::isfinite(m.bound));
}

TEST(CtmSvi, GeneratorDraws) {
    // A random start takes K*V uniforms; each epoch's shuffle D-1 more (none for one document); a
    // spectral start none.
    const Docs docs = planted(60).docs;
    struct Case { bool spectral; size_t docs; uint64_t iters; size_t draws; const char* route; };
    const Case cases[] = {
        {false, 60, 3, 4 * 40 + 3 * 59, "random"},
        {true, 60, 2, 2 * 59, "spectral"},
        {false, 1, 5, 4 * 40, "random"},
    };
    for (const auto& c : cases) {
        SviSettings s = basic(4, 40, c.iters, 16);
        s.spectral = c.spectral;
        auto g = rng::ChaCha8::from_u64(8);
        const CtmModel m = fit_ctm_svi(Docs(docs.begin(), docs.begin() + c.docs), s, g);
        EXPECT_EQ(m.initialization, c.route);
        auto fresh = rng::ChaCha8::from_u64(8);
        for (size_t i = 0; i < c.draws; ++i) fresh.next_u64();
        EXPECT_EQ(g.next_u64(), fresh.next_u64()) << c.route << " " << c.docs;
    }
}

TEST(CtmSvi, OneFullStepWithoutForgettingIsOneEmIteration) {
    // kappa = 0 and one minibatch of every document: the step replaces beta, mu and S by the
    // corpus estimate, which is the batch M-step written another way.
    const auto c = planted(80);
    SviSettings s = basic(4, 40, 1, 1000);
    // kappa = 0 gives rho = 1 whatever tau is. A batch of 1000 covers all 80 documents, so D / B =
    // 1 and lam becomes the corpus statistics.
    s.kappa = 0.0;
    auto g = rng::ChaCha8::from_u64(2);
    const CtmModel svi = fit_ctm_svi(c.docs, s, g);
    FitSettings b;
    b.num_topics = 4;
    b.num_words = 40;
    b.iters = 1;
    b.spectral = false;
    auto gb = rng::ChaCha8::from_u64(2);
    const CtmModel batch = fit_ctm(c.docs, b, gb, {});
    for (size_t k = 0; k < 4; ++k)
        for (size_t w = 0; w < 40; ++w) EXPECT_NEAR(svi.beta[k][w], batch.beta[k][w], 1e-12);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(svi.mu[i], batch.mu[i], 1e-10);
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(svi.sigma[i], batch.sigma[i], 1e-10);
    EXPECT_NEAR(svi.bound_history[0], batch.bound_history[0], 1e-8 * std::fabs(batch.bound_history[0]));
}

TEST(CtmSvi, DocumentWithoutWordsFollowsThePrior) {
    Docs docs = planted(40).docs;
    // Document 5 is empty; the others shift up by one.
    docs.insert(docs.begin() + 5, std::vector<uint32_t>{});
    SviSettings s = basic(4, 40, 6, 8);
    auto g = rng::ChaCha8::from_u64(1);
    const CtmModel m = fit_ctm_svi(docs, s, g);
    // Its optimum is the prior mean of the final pass (within the minimiser's tolerance), its covariance Sigma.
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(m.eta[5][i], m.mu[i], 1e-2);
    // With no words the Hessian is sigma_inv, so nu is the final Sigma exactly. eta carries the
    // minimiser's looser tolerance.
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(m.nu[5][i], m.sigma[i], 1e-9);
}

TEST(CtmSvi, RecoversPlantedTopics) {
    // Four topics on blocks of ten words, each topic finding its own block: random starts on four
    // corpora, three seeds each (a rate, not one run), with a brisk step size; and the class's
    // default step size from a spectral start, which still blurs the topics after 40 epochs.
    auto found = [](const CtmModel& m, double min_mass) {
        std::set<size_t> blocks;
        double least = 1.0;
        // Each topic's dominant ten-word block and its mass. Four distinct blocks, each above
        // min_mass, count as found.
        for (const auto& [block, mass] : ln_synth::dominant_blocks(m.beta, 10)) {
            blocks.insert(block);
            least = std::min(least, mass);
        }
        return blocks.size() == 4 && least >= min_mass;
    };
    int hits = 0;
    for (uint64_t corpus_seed : {1, 2, 3, 5})
        for (uint64_t seed : {1, 2, 3}) {
            SviSettings s = basic(4, 40, 30, 20);
            s.tau = 1.0;
            s.kappa = 0.5;
            auto g = rng::ChaCha8::from_u64(seed);
            const CtmModel m = fit_ctm_svi(planted(600, corpus_seed).docs, s, g);
            hits += found(m, 0.9);
            EXPECT_LT(m.bound_history.front(), m.bound_history.back());
        }
    // At least 10 of the 12 corpus-and-seed runs must succeed.
    EXPECT_GE(hits, 10);
    SviSettings s = basic(4, 40, 40, 50);
    s.spectral = true;
    auto g = rng::ChaCha8::from_u64(3);
    EXPECT_TRUE(found(fit_ctm_svi(planted(600, 5).docs, s, g), 0.8));
}

TEST(CtmSvi, StopCheckAfterEachMinibatch) {
    // Ctrl-C: the check runs after every minibatch, and a stop, even in the last epoch, ends the fit
    // with fewer epochs counted than asked for and without the final pass.
    const Docs docs = small_docs(20);
    int checks = 0;
    const ProgressFn quiet = ProgressFn::check_only([&] { return ++checks < 7; }, std::chrono::nanoseconds(0));
    auto g = rng::ChaCha8::from_u64(2);
    const CtmModel stopped = fit_ctm_svi(docs, basic(4, 40, 10, 5), g, quiet);
    // 20 documents in batches of 5 make four checks an epoch. The seventh call returns false: the
    // third minibatch of epoch two.
    EXPECT_EQ(checks, 7);  // four minibatches an epoch: the third of the second epoch
    EXPECT_EQ(stopped.iterations, 1u);
    EXPECT_EQ(stopped.bound_history.size(), 1u);
    EXPECT_FALSE(stopped.converged);
    checks = 0;
    const ProgressFn last = ProgressFn::check_only([&] { return ++checks < 8; }, std::chrono::nanoseconds(0));
    auto g2 = rng::ChaCha8::from_u64(2);
    // The eighth call is the last minibatch of the last epoch, and that epoch still goes
    // uncounted.
    EXPECT_EQ(fit_ctm_svi(docs, basic(4, 40, 2, 5), g2, last).iterations, 1u);
    checks = 0;
    const ProgressFn never = ProgressFn::check_only([&] { return ++checks > 0; }, std::chrono::nanoseconds(0));
    auto g3 = rng::ChaCha8::from_u64(2);
    EXPECT_EQ(fit_ctm_svi(docs, basic(4, 40, 4, 5), g3, never).iterations, 4u);
    // A check that never stops runs after all 4 x 4 = 16 minibatches.
    EXPECT_EQ(checks, 16);
}

TEST(CtmSvi, BrokenInputsPanic) {
    auto g = rng::ChaCha8::from_u64(1);
    // An empty corpus is refused.
    EXPECT_THROW(fit_ctm_svi(Docs{}, basic(3, 5, 1, 1), g), Panic);
    // One topic leaves K - 1 = 0 free coordinates, which is refused.
    EXPECT_THROW(fit_ctm_svi(Docs{{0, 1}}, basic(1, 5, 1, 1), g), Panic);
    // Word id 7 lies past V = 5.
    EXPECT_THROW(fit_ctm_svi(Docs{{0, 7}}, basic(2, 5, 1, 1), g), Panic);
}
