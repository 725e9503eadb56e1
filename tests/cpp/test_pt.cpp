/*
 * Tests a pseudo-document topic model's Gibbs sampler by checking it against a plain rewrite and
 * against its own counts. Plain copies a model's state into nested vectors and runs the same
 * two-stage sweep: it resamples every token's topic, then moves each document to a pseudo-document
 * using a collapsed score. Tests start the model's range sweep and Plain from copies of one
 * generator. They then require identical assignments, an identical number of draws and
 * bit-identical log-likelihoods. Other tests check that counts always agree with assignments after
 * parallel sweeps, how a lone range is seeded, that fits give the same results under different
 * thread-pool sizes, and that a corpus with no words fits to a likelihood of exactly zero.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/rng.h"
#include "math/lgamma.h"
#include "models/pt/pt.h"
#include "same_bits.h"

using namespace morvel;
using pt::Docs;
using pt::PtmModel;

namespace {

// Short documents over V words, some of them empty.
Docs small_docs(uint64_t D, uint32_t V, uint64_t seed) {
    // Seeded from the argument, so each call with the same arguments yields the same corpus.
    auto g = rng::Pcg64Mcg::from_seed(seed);
    Docs docs(D);
    for (auto& d : docs) {
        // A length of zero leaves the document empty, so empty documents appear without being
        // asked for.
        const uint64_t len = g.index(9);  // 0 .. 8 tokens
        // Each token is a word id drawn uniformly from [0, V).
        for (uint64_t i = 0; i < len; ++i) d.push_back(static_cast<uint32_t>(g.index(V)));
    }
    return docs;
}

// Points the sweep at the model's own count arrays, so a range sweep updates the model in place.
pt::SweepCounts own_counts(PtmModel& m) {
    return {m.topic_word_counts.data(), m.topic_totals.data(), m.pseudo_topic_counts.data(),
            m.pseudo_token_totals.data(), m.pseudo_doc_counts.data()};
}

// The counts the assignments give, counted afresh.
void expect_counts_match_assignments(const PtmModel& m, const Docs& docs) {
    // Rebuilds every count from doc_pseudo and token_topics alone; topic_word_counts is word-major
    // (w * K + k) and pseudo_topic_counts is p * K + k.
    const uint64_t K = m.num_topics, V = m.vocab_size, P = m.num_pseudo;
    std::vector<uint32_t> tw(V * K, 0), tk(K, 0), pk(P * K, 0), pt(P, 0), pm(P, 0);
    for (size_t d = 0; d < docs.size(); ++d) {
        // A document adds to its pseudo-document's membership even when it has no tokens.
        const uint64_t p = m.doc_pseudo[d];
        ++pm[p];
        for (size_t i = 0; i < docs[d].size(); ++i) {
            // doc_offsets[d] is where document d's tokens start in the flat token_topics array.
            const uint64_t k = m.token_topics[m.doc_offsets[d] + i];
            ++tw[docs[d][i] * K + k];
            ++tk[k];
            ++pk[p * K + k];
            ++pt[p];
        }
    }
    // Whole-vector comparison, so a wrong length fails as well as a wrong entry.
    EXPECT_EQ(m.topic_word_counts, tw);
    EXPECT_EQ(m.topic_totals, tk);
    EXPECT_EQ(m.pseudo_topic_counts, pk);
    EXPECT_EQ(m.pseudo_token_totals, pt);
    EXPECT_EQ(m.pseudo_doc_counts, pm);
}

// The sampler written out plainly, topic-major counts, every sum in full and in order.
struct Plain {
    uint64_t K, V, P;
    double alpha, beta, lambda;
    // nkw is indexed [topic][word] and npk is indexed [pseudo][topic], transposed from the model's
    // flat layouts.
    std::vector<std::vector<uint32_t>> nkw, npk;
    std::vector<uint32_t> nk, np, mp;
    // pd holds each document's pseudo-document, and z holds each document's token topics.
    std::vector<uint64_t> pd;
    std::vector<std::vector<uint64_t>> z;

    Plain(const PtmModel& m, const Docs& docs)
        : K(m.num_topics), V(m.vocab_size), P(m.num_pseudo), alpha(m.alpha), beta(m.beta), lambda(m.pseudo_doc_prior),
          nkw(K, std::vector<uint32_t>(V)), npk(P, std::vector<uint32_t>(K)), nk(m.topic_totals),
          np(m.pseudo_token_totals), mp(m.pseudo_doc_counts), pd(m.doc_pseudo) {
        // Transposes the word-major model array into topic-major rows.
        for (uint64_t k = 0; k < K; ++k)
            for (uint64_t w = 0; w < V; ++w) nkw[k][w] = m.topic_word_counts[w * K + k];
        for (uint64_t p = 0; p < P; ++p)
            for (uint64_t k = 0; k < K; ++k) npk[p][k] = m.pseudo_topic_counts[p * K + k];
        // Document d's topics are the slice [doc_offsets[d], doc_offsets[d + 1]), so doc_offsets
        // holds D + 1 entries.
        for (size_t d = 0; d < docs.size(); ++d)
            z.emplace_back(m.token_topics.begin() + m.doc_offsets[d], m.token_topics.begin() + m.doc_offsets[d + 1]);
    }

    // Draws exactly one uniform and subtracts weights until the target reaches zero. For example,
    // with w = {1, 3} and u = 0.5 the target is 2, then 1 after j = 0 and -2 after j = 1, so it
    // returns 1. When rounding leaves the target positive, it falls back to the last index.
    static size_t walk(const std::vector<double>& w, rng::Pcg64Mcg& g) {
        double total = 0.0;
        for (double x : w) total += x;
        double target = rng::uniform_real(g) * total;
        for (size_t j = 0; j < w.size(); ++j) {
            target -= w[j];
            if (target <= 0.0) return j;
        }
        return w.size() - 1;
    }

    void sweep(const Docs& docs, rng::Pcg64Mcg& g) {
        const double vbeta = static_cast<double>(V) * beta, kalpha = static_cast<double>(K) * alpha;
        for (size_t d = 0; d < docs.size(); ++d) {
            const uint64_t p = pd[d];
            for (size_t i = 0; i < docs[d].size(); ++i) {
                const uint32_t w = docs[d][i];
                uint64_t k = z[d][i];
                // Takes the token out of the counts first so that its current topic does not weigh
                // for itself.
                --nkw[k][w], --nk[k], --npk[p][k];
                std::vector<double> wt(K);
                for (uint64_t j = 0; j < K; ++j)
                    wt[j] = (nkw[j][w] + beta) / (nk[j] + vbeta) * (npk[p][j] + alpha);
                k = walk(wt, g);
                ++nkw[k][w], ++nk[k], ++npk[p][k];
                z[d][i] = k;
            }
        }
        // Second pass: runs only after every token has been resampled, and moves each document's
        // pseudo-document using the new topics.
        for (size_t d = 0; d < docs.size(); ++d) {
            const uint64_t p = pd[d], L = docs[d].size();
            std::vector<uint32_t> c(K, 0);
            // c is this document's topic histogram; subtracting it from p scores the document
            // against the others alone.
            for (uint64_t k : z[d]) ++c[k];
            for (uint64_t k = 0; k < K; ++k) npk[p][k] -= c[k];
            np[p] -= static_cast<uint32_t>(L);
            --mp[p];
            std::vector<double> score(P);
            double top = -std::numeric_limits<double>::infinity();
            for (uint64_t j = 0; j < P; ++j) {
                const double A = np[j] + kalpha;
                double s = 0.0;
                for (uint64_t k = 0; k < K; ++k)
                    s += mathfun::log_gamma(npk[j][k] + alpha + c[k]) - mathfun::log_gamma(npk[j][k] + alpha);
                // log membership prior plus the log Dirichlet-multinomial ratio of adding c to
                // pseudo-document j. With L = 0, s and the gamma difference are both 0, leaving
                // ln(mp[j] + lambda).
                score[j] = std::log(mp[j] + lambda) + s - (mathfun::log_gamma(A + L) - mathfun::log_gamma(A));
                if (score[j] > top) top = score[j];
            }
            std::vector<double> wt(P);
            // Shifting by the maximum score makes the largest weight exactly 1, so exp neither
            // overflows nor underflows to all zeros.
            for (uint64_t j = 0; j < P; ++j) wt[j] = std::exp(score[j] - top);
            const uint64_t q = walk(wt, g);
            for (uint64_t k = 0; k < K; ++k) npk[q][k] += c[k];
            np[q] += static_cast<uint32_t>(L);
            ++mp[q];
            pd[d] = q;
        }
    }

    // Log joint of the counts under the symmetric Dirichlet priors; zero counts are skipped
    // because lgamma(0 + a) - lgamma(a) adds nothing.
    double log_likelihood() const {
        const double vbeta = static_cast<double>(V) * beta, kalpha = static_cast<double>(K) * alpha;
        double ll = 0.0;
        for (uint64_t p = 0; p < P; ++p) {
            // With no tokens, every npk entry is zero and the total term cancels, so skipping the
            // pseudo-document changes nothing.
            if (np[p] == 0) continue;
            for (uint64_t k = 0; k < K; ++k)
                if (npk[p][k] > 0) ll += mathfun::log_gamma(npk[p][k] + alpha) - mathfun::log_gamma(alpha);
            ll -= mathfun::log_gamma(np[p] + kalpha) - mathfun::log_gamma(kalpha);
        }
        for (uint64_t k = 0; k < K; ++k) {
            for (uint64_t w = 0; w < V; ++w)
                if (nkw[k][w] > 0) ll += mathfun::log_gamma(nkw[k][w] + beta) - mathfun::log_gamma(beta);
            ll -= mathfun::log_gamma(nk[k] + vbeta) - mathfun::log_gamma(vbeta);
        }
        return ll;
    }
};

struct Fixture {
    Docs docs;
    PtmModel m;
    pt::SweepConsts consts;
    rng::Pcg64Mcg g;

    // Documents always come from seed 3 and the generator from seed 9; consts also take D and the
    // total token count.
    Fixture(uint64_t D, uint32_t V, uint64_t K, uint64_t P, double alpha = 0.3, double beta = 0.05, double lambda = 0.7)
        : docs(small_docs(D, V, 3)),
          consts(V, K, P, alpha, beta, lambda, D, total(docs)),
          g(rng::Pcg64Mcg::from_seed(9)) {
        // Initialization advances g, so copies of f.g taken later continue from the
        // post-initialization state.
        m = PtmModel::initialize(docs, V, K, P, alpha, beta, lambda, g);
    }
    static uint64_t total(const Docs& docs) {
        uint64_t n = 0;
        for (const auto& d : docs) n += d.size();
        return n;
    }
};

}  // namespace

TEST(PtLogGammaTable, SameBitsAsTheDirectCalls) {
    // Table of log_gamma(n + 0.1) with 50 stored entries; n = 50, 51 and 1000 check lookups past
    // the stored range.
    const mathfun::ShiftedLogGamma t(0.1, 50);
    for (uint64_t n : {0u, 1u, 7u, 49u, 50u, 51u, 1000u}) {
        EXPECT_TRUE(same_bits(t.at(n), mathfun::log_gamma(static_cast<double>(n) + 0.1))) << n;
        for (uint64_t c : {0u, 1u, 3u, 45u})
            EXPECT_TRUE(same_bits(t.shifted(n, c), mathfun::log_gamma((static_cast<double>(n) + 0.1) + c)))
                << n << "+" << c;
    }
}

TEST(PtSampler, InitialCountsFollowTheAssignments) {
    Fixture f(40, 30, 7, 5);
    expect_counts_match_assignments(f.m, f.docs);
    // One uniform per document, then one per token.
    auto g = rng::Pcg64Mcg::from_seed(9);
    // Replays initialization: one scaled index per document for the pseudo-document, then one per
    // token in flat order.
    for (uint64_t p : f.m.doc_pseudo) EXPECT_EQ(p, rng::scaled_index(g, 5));
    for (uint64_t k : f.m.token_topics) EXPECT_EQ(k, rng::scaled_index(g, 7));
}

// The sweep with its tables, blocked draws and skipped topics picks exactly what the plain
// formulas pick.
TEST(PtSampler, SerialSweepsMatchThePlainFormulas) {
    for (uint64_t K : {2u, 7u}) {
        Fixture f(40, 30, K, 5);
        Plain plain(f.m, f.docs);
        // Copying the generator gives both samplers the same stream of uniforms.
        auto g2 = f.g;
        for (int sweep = 0; sweep < 5; ++sweep) {
            pt::run_sweep_ptm_range(f.consts, own_counts(f.m), f.m, f.docs, 0, f.docs.size(), f.g);
            plain.sweep(f.docs, g2);
            ASSERT_EQ(f.m.doc_pseudo, plain.pd) << "K " << K << " sweep " << sweep;
            for (size_t d = 0; d < f.docs.size(); ++d)
                ASSERT_TRUE(std::equal(plain.z[d].begin(), plain.z[d].end(),
                                       f.m.token_topics.begin() + static_cast<std::ptrdiff_t>(f.m.doc_offsets[d])))
                    << "K " << K << " doc " << d;
        }
        // Equal next outputs after the loop mean that both samplers consumed the same number of
        // draws.
        EXPECT_EQ(f.g.next_u64(), g2.next_u64());  // the same number of draws
        expect_counts_match_assignments(f.m, f.docs);
        EXPECT_TRUE(same_bits(f.m.log_likelihood(), plain.log_likelihood()));
    }
}

// A document without tokens scores ln(m_j + lambda) alone: with the other documents held where
// they are, it lands in j with probability (m_j + lambda) / sum.
TEST(PtSampler, EmptyDocumentMovesByMembershipAlone) {
    // Three two-token texts over a 3-word vocabulary plus the empty document 3.
    const Docs docs = {{0, 1}, {1, 2}, {2, 0}, {}};
    auto g = rng::Pcg64Mcg::from_seed(4);
    PtmModel m = PtmModel::initialize(docs, 3, 2, 2, 0.1, 0.1, 0.1, g);
    for (size_t d = 0; d < 3; ++d)
        if (m.doc_pseudo[d] != 0) {  // gather the three texts in pseudo-document 0
            const uint64_t p = m.doc_pseudo[d];
            for (size_t i = 0; i < 2; ++i) {
                const uint64_t k = m.token_topics[m.doc_offsets[d] + i];
                --m.pseudo_topic_counts[p * 2 + k], ++m.pseudo_topic_counts[k];
            }
            m.pseudo_token_totals[p] -= 2, m.pseudo_token_totals[0] += 2;
            --m.pseudo_doc_counts[p], ++m.pseudo_doc_counts[0];
            m.doc_pseudo[d] = 0;
        }
    // V = 3, K = 2, P = 2, all priors 0.1, D = 4, six tokens in total.
    const pt::SweepConsts k(3, 2, 2, 0.1, 0.1, 0.1, 4, 6);
    const int n = 40000;
    int in0 = 0;
    for (int i = 0; i < n; ++i) {
        // Only the range [3, 4) is swept, so the three texts stay in pseudo-document 0 and only
        // the empty document moves.
        pt::run_sweep_ptm_range(k, own_counts(m), m, docs, 3, 4, g);
        in0 += m.doc_pseudo[3] == 0;
    }
    // The empty document is excluded while it is scored, so pseudo-document 0 has m = 3 and
    // pseudo-document 1 has m = 0: (3 + 0.1) / (3.1 + 0.1) = 3.1 / 3.2, about 0.969.
    EXPECT_NEAR(static_cast<double>(in0) / n, 3.1 / 3.2, 0.004);
    expect_counts_match_assignments(m, docs);
}

TEST(PtParallel, MergedCountsAreExactAndTotalsAreRowSums) {
    for (uint64_t workers : {3u, 64u}) {  // 64 > D: one document per range
        Fixture f(40, 30, 7, 5);
        // One workspace is reused across all sweeps.
        gibbs::ApproxWorkspace<uint32_t> ws;
        for (int sweep = 0; sweep < 4; ++sweep) pt::parallel_sweep_ptm(f.consts, f.m, f.docs, workers, f.g, ws);
        expect_counts_match_assignments(f.m, f.docs);
    }
}

// With one document, two workers run one range: its counts are copied back, and its generator is
// seeded from the sweep's one output of the main generator.
TEST(PtParallel, OneDocumentIsOneRangeSeededFromTheSweep) {
    const Docs docs = {{0, 1, 2, 1, 3}};
    auto g = rng::Pcg64Mcg::from_seed(2);
    PtmModel par = PtmModel::initialize(docs, 4, 3, 2, 0.2, 0.1, 0.5, g);
    // Copies of the model and generator let a serial replay start from the same state.
    PtmModel ser = par;
    auto g_ser = g;
    const pt::SweepConsts k(4, 3, 2, 0.2, 0.1, 0.5, 1, 5);
    gibbs::ApproxWorkspace<uint32_t> ws;
    for (int sweep = 0; sweep < 3; ++sweep) {
        pt::parallel_sweep_ptm(k, par, docs, 2, g, ws);
        // Replays what the parallel sweep does: one output of the main generator seeds the
        // generator of range 0.
        auto rg = gibbs::range_generator(g_ser.next_u64(), 0);
        pt::run_sweep_ptm_range(k, own_counts(ser), ser, docs, 0, 1, rg);
    }
    EXPECT_EQ(par.token_topics, ser.token_topics);
    EXPECT_EQ(par.doc_pseudo, ser.doc_pseudo);
    EXPECT_EQ(par.topic_word_counts, ser.topic_word_counts);
    EXPECT_EQ(par.pseudo_topic_counts, ser.pseudo_topic_counts);
}

TEST(PtFit, SameBitsOnAnyPoolSize) {
    const Docs docs = small_docs(60, 25, 8);
    pt::PtSettings s;
    s.num_topics = 4;
    s.num_pseudo = 6;
    pt::PtmFitOptions o;
    o.iters = 12;
    o.check_every = 3;
    o.draws = ThetaDrawOpts::for_fit(true, 3, o.iters);
    for (uint64_t workers : {1u, 4u}) {
        o.workers = workers;
        std::optional<pt::PtmResult> runs[2];
        tbb::task_arena one(1), four(4);
        // Each fit runs inside a task arena of a different size, so the results must not depend on
        // the thread count.
        one.execute([&] { runs[0] = pt::fit_ptm(docs, 25, s, o, ProgressFn()); });
        four.execute([&] { runs[1] = pt::fit_ptm(docs, 25, s, o, ProgressFn()); });
        ASSERT_TRUE(runs[0] && runs[1]);
        EXPECT_EQ(runs[0]->model.token_topics, runs[1]->model.token_topics) << workers;
        EXPECT_EQ(runs[0]->model.doc_pseudo, runs[1]->model.doc_pseudo) << workers;
        EXPECT_EQ(runs[0]->model.theta_draws, runs[1]->model.theta_draws) << workers;
        // With 12 iterations and checks every 3, the history holds sweeps 3, 6, 9 and 12.
        ASSERT_EQ(runs[0]->fit_history.size(), 4u);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_TRUE(same_bits(runs[0]->fit_history[i].second, runs[1]->fit_history[i].second)) << workers;
        EXPECT_EQ(runs[0]->model.theta_draws.size(), 3u);  // every 2 sweeps, the last 3 kept
    }
}

TEST(PtFit, NoWordsGiveAFiniteLikelihood) {
    const Docs docs = {{}, {}, {}};
    pt::PtSettings s;
    s.num_pseudo = 2;
    pt::PtmFitOptions o;
    o.iters = 2;
    o.check_every = 1;
    // Vocabulary size 0 and only empty documents: every count is zero, so each checked
    // log-likelihood is exactly 0.0.
    const auto r = pt::fit_ptm(docs, 0, s, o, ProgressFn());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fit_history, (gibbs::History{{1, 0.0}, {2, 0.0}}));
    EXPECT_TRUE(r->model.topic_word().empty());
}
