/*
 * Checks the two-level super/sub-topic sampler PamModel, bit for bit, against Ref, a plain version
 * written with nested tables. Ref's constructor consumes the generator in the same order as
 * initialize, and its sweeps, merge, re-estimation, trace and estimates follow the model's, so
 * tests step both from twin generators and compare full state. ref_fit replays the fit loop's
 * schedule of re-estimation, theta draws, convergence checks and progress reports. Later tests
 * cover the block-sum weighted draw, the merge of worker tables, and validation of saved records.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/save.h"
#include "base/weighted_draw.h"
#include "models/pa/model.h"
#include "models/pa/pa.h"
#include "synthetic_topics.h"

using namespace morvel;
using pa::Docs;
using pa::PamModel;

namespace {

using synth::make_corpus;

// Seven small documents over ten words, one of them empty.
Docs small_docs() {
    // The document at index 3 is the empty one whose rows EmptyDocumentGetsUniformRows reads back;
    // every test here passes V = 10.
    return {{0, 1, 2, 0, 1, 3, 9}, {4, 5, 6, 7, 4, 5}, {0, 2, 1, 4, 6}, {}, {7, 6, 5, 3, 3, 3, 2, 8},
            {1, 0, 0, 2},          {9, 8, 9, 8, 1}};
}

// Compares object bytes, so -0.0 differs from 0.0 and a NaN matches only a NaN with the same bit
// pattern.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Converts both sides to double so float draws compare against double values. ASSERT stops at the
// first mismatch and names its index.
template <class A, class B>
void expect_same_values(const A& a, const B& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_TRUE(same_bits(static_cast<double>(a[i]), static_cast<double>(b[i])))
            << what << " at " << i << ": " << a[i] << " vs " << b[i];
}

// ---- the sampler written out plainly, nested tables and all, as the reference for the bits

double ref_digamma(double x) {
    // Adds -1/x while stepping x up until it is at least 6. It then applies log x - 1/(2x) - (1/12
    // - (1/120 - 1/(252 x^2)) / x^2) / x^2, grouped exactly as written so results can be compared
    // bit for bit.
    double acc = 0.0;
    while (x < 6.0) {
        acc = acc - 1.0 / x;
        x = x + 1.0;
    }
    const double q = 1.0 / x, q2 = q * q;
    return (acc + std::log(x) + q * (-0.5)) - (1.0 / 12.0 - (q2 / (-252.0) + 1.0 / 120.0) * q2) * q2;
}

// ssa is each super-topic's prior over sub-topics; nkw and nk are the sub-topic word counts and
// totals. nds and ndsk are the per-document super and super/sub counts, and zs and zk are each
// token's two assignments. Every count changes only in step with zs and zk.
struct Ref {
    size_t S, K, V;
    double alpha, beta;
    std::vector<std::vector<double>> ssa;                // S x K
    std::vector<std::vector<uint32_t>> nkw;              // K x V
    std::vector<uint32_t> nk;                            // K
    std::vector<std::vector<uint32_t>> nds;              // D x S
    std::vector<std::vector<std::vector<uint32_t>>> ndsk;  // D x S x K
    std::vector<std::vector<uint64_t>> zs, zk;           // D x N_d

    // Super-topic s starts with prior 5 alpha on each sub-topic k where floor(k S / K) == s, and
    // alpha elsewhere. With S = 3 and K = 4, super-topic 0 owns sub-topics 0 and 1, 1 owns 2, and
    // 2 owns 3.
    Ref(const Docs& docs, size_t V, size_t S, size_t K, double alpha, double beta, rng::Pcg64Mcg& g)
        : S(S), K(K), V(V), alpha(alpha), beta(beta) {
        ssa.assign(S, std::vector<double>(K));
        for (size_t s = 0; s < S; ++s)
            for (size_t k = 0; k < K; ++k) ssa[s][k] = (k * S) / K == s ? 5 * alpha : alpha;
        nkw.assign(K, std::vector<uint32_t>(V, 0));
        nk.assign(K, 0);
        nds.assign(docs.size(), std::vector<uint32_t>(S, 0));
        ndsk.assign(docs.size(), std::vector<std::vector<uint32_t>>(S, std::vector<uint32_t>(K, 0)));
        zs.resize(docs.size());
        zk.resize(docs.size());
        for (size_t d = 0; d < docs.size(); ++d) {
            // One draw per document, empty or not, picks the super-topic that all its tokens start
            // on. The modulo keeps the index below S if the product rounds up to S.
            const uint64_t s = static_cast<uint64_t>(g.uniform() * S) % S;
            for (uint32_t w : docs[d]) {
                // Each token then takes its own sub-topic, so the outputs run: document draw
                // first, then one per token.
                const uint64_t k = static_cast<uint64_t>(g.uniform() * K) % K;
                ++nds[d][s], ++ndsk[d][s][k], ++nkw[k][w], ++nk[k];
                zs[d].push_back(s);
                zk[d].push_back(k);
            }
        }
    }

    // Resamples every token of documents b to e-1 against the word tables wc and tc passed in.
    // This lets a parallel range work on private copies while the document tables stay shared.
    // Documents outside the range are not touched.
    void sweep_range(std::vector<std::vector<uint32_t>>& wc, std::vector<uint32_t>& tc, const Docs& docs, size_t b,
                     size_t e, rng::Pcg64Mcg& g) {
        std::vector<double> weight(S * K);
        for (size_t d = b; d < e; ++d) {
            for (size_t i = 0; i < docs[d].size(); ++i) {
                const uint32_t w = docs[d][i];
                const uint64_t s0 = zs[d][i], k0 = zk[d][i];
                // The token is removed first so every count below excludes it; others is then the
                // document length minus one.
                --nds[d][s0], --ndsk[d][s0][k0], --wc[k0][w], --tc[k0];
                uint32_t others = 0;
                for (uint32_t x : nds[d]) others += x;
                // weight[s K + k] is the product of three terms: the word term (wc + beta) / (tc +
                // V beta), the sub-topic term (ndsk + ssa) / (ssa row sum + nds), and the
                // super-topic term (nds + alpha) / (others + S alpha).
                for (size_t s = 0; s < S; ++s) {
                    const double a = nds[d][s];
                    // -0.0 is the identity of floating-point addition. Starting there gives
                    // exactly the left-to-right sum of the terms, and -0.0 when there are none.
                    double asum = -0.0;
                    for (size_t k = 0; k < K; ++k) asum += ssa[s][k];
                    const double A = asum + a;
                    const double p = (a + alpha) / (double(others) + double(S) * alpha);
                    for (size_t k = 0; k < K; ++k)
                        weight[s * K + k] = ((wc[k][w] + beta) / (tc[k] + double(V) * beta)) *
                                            (((ndsk[d][s][k] + ssa[s][k]) / A) * p);
                }
                double total = -0.0;
                for (double x : weight) total += x;
                // Walks the running sum: x = u * total loses each weight in turn, and the first
                // index where x reaches 0 or below wins. If rounding leaves x positive to the end,
                // the last index is taken. Weights {1, 2, 1} with u = 0.5 give x = 2, then 1, then
                // -1, so index 1.
                double x = g.uniform() * total;
                size_t j = 0;
                for (; j + 1 < weight.size(); ++j) {
                    x -= weight[j];
                    if (x <= 0) break;
                }
                // The flat index splits back into super-topic j / K and sub-topic j % K.
                const uint64_t s = j / K, k = j % K;
                ++nds[d][s], ++ndsk[d][s][k], ++wc[k][w], ++tc[k];
                zs[d][i] = s;
                zk[d][i] = k;
            }
        }
    }

    void serial_sweep(const Docs& docs, rng::Pcg64Mcg& g) { sweep_range(nkw, nk, docs, 0, docs.size(), g); }

    // Draws one seed from g, so g always advances by exactly one output. The documents then split
    // into P = min(max(D, 1), max(T, 1)) contiguous ranges, the first D mod P one longer; D = 7, T
    // = 3 gives lengths 3, 2, 2. Each range is swept in turn with copies of the word tables and a
    // generator seeded from p and that seed.
    void parallel_sweep(const Docs& docs, uint64_t T, rng::Pcg64Mcg& g) {
        const uint64_t seed = g.next_u64();
        const size_t D = docs.size(), P = std::min<size_t>(std::max<size_t>(D, 1), std::max<uint64_t>(T, 1));
        std::vector<std::vector<std::vector<uint32_t>>> tables;
        size_t at = 0;
        for (size_t p = 0; p < P; ++p) {
            const size_t len = D / P + (p < D % P ? 1 : 0);
            auto wc = nkw;
            auto tc = nk;
            auto wg = rng::Pcg64Mcg::from_seed((p * 0x9E3779B97F4A7C15ULL) ^ seed);
            sweep_range(wc, tc, docs, at, at + len, wg);
            tables.push_back(std::move(wc));
            at += len;
        }
        for (size_t k = 0; k < K; ++k) {
            nk[k] = 0;
            for (size_t w = 0; w < V; ++w) {
                // Each word count becomes the sum of the P copies minus P - 1 snapshots, clamped
                // at 0, computed in 64 bits. For P = 3, a snapshot of 5 and copies 6, 5 and 3 give
                // 14 - 10 = 4. Totals are rebuilt from the merged table; the copied tc vectors are
                // dropped.
                int64_t sum = -static_cast<int64_t>(P - 1) * nkw[k][w];
                for (const auto& t : tables) sum += t[k][w];
                nkw[k][w] = static_cast<uint32_t>(std::max<int64_t>(sum, 0));
                nk[k] += nkw[k][w];
            }
        }
    }

    // Pools all documents' super/sub counts for each super-topic s. It returns (n_k + ssa) / (T +
    // ssa row sum) as row-major S x K, each row summing to 1 up to rounding.
    std::vector<double> super_sub() const {
        std::vector<double> out;
        for (size_t s = 0; s < S; ++s) {
            std::vector<uint32_t> n(K, 0);
            uint32_t T = 0;
            for (const auto& doc : ndsk)
                for (size_t k = 0; k < K; ++k) n[k] += doc[s][k], T += doc[s][k];
            double asum = -0.0;
            for (double a : ssa[s]) asum += a;
            const double c = T + asum;
            for (size_t k = 0; k < K; ++k) out.push_back((n[k] + ssa[s][k]) / c);
        }
        return out;
    }

    // Rescales each association row to a total of K * alpha * 4, with a floor of 0.001 per entry,
    // and keeps the old prior row when the row sum is not positive. K = 4 and alpha 0.2 multiply
    // each row by 3.2.
    void reestimate() {
        const auto M = super_sub();
        const double c = double(K) * alpha * 4;
        for (size_t s = 0; s < S; ++s) {
            double r = -0.0;
            for (size_t k = 0; k < K; ++k) r += M[s * K + k];
            if (r > 0)
                for (size_t k = 0; k < K; ++k) ssa[s][k] = std::max(M[s * K + k] * c / r, 0.001);
        }
    }

    // Number of document d's tokens on sub-topic k, summed over all super-topics.
    uint32_t c(size_t d, size_t k) const {
        uint32_t n = 0;
        for (size_t s = 0; s < S; ++s) n += ndsk[d][s][k];
        return n;
    }

    // Per-document sub-topic proportions (c + alpha) / total, stored as floats, falling back to 1
    // / K when the total is not positive.
    std::vector<float> theta() const {
        std::vector<float> out;
        for (size_t d = 0; d < ndsk.size(); ++d) {
            std::vector<double> row(K);
            double total = -0.0;
            for (size_t k = 0; k < K; ++k) total += row[k] = c(d, k) + alpha;
            for (size_t k = 0; k < K; ++k) out.push_back(total > 0 ? float(row[k] / total) : float(1.0 / K));
        }
        return out;
    }

    // For each document, adds psi(c + alpha) - psi(alpha) per sub-topic it uses, then subtracts
    // psi(N_d + K alpha) - psi(K alpha). Each sub-topic's word counts add the same shape with beta
    // and V beta. Zero counts are skipped because their terms would be 0.
    double trace() const {
        double L = 0;
        const double Ka = double(K) * alpha, Vb = double(V) * beta;
        for (size_t d = 0; d < ndsk.size(); ++d) {
            for (size_t k = 0; k < K; ++k)
                if (c(d, k) > 0) L += ref_digamma(c(d, k) + alpha) - ref_digamma(alpha);
            L -= ref_digamma(double(zk[d].size()) + Ka) - ref_digamma(Ka);
        }
        for (size_t k = 0; k < K; ++k) {
            for (size_t w = 0; w < V; ++w)
                if (nkw[k][w] > 0) L += ref_digamma(nkw[k][w] + beta) - ref_digamma(beta);
            L -= ref_digamma(nk[k] + Vb) - ref_digamma(Vb);
        }
        return L;
    }

    // Row-major K x V smoothed word distributions.
    std::vector<double> topic_word() const {
        std::vector<double> out;
        for (size_t k = 0; k < K; ++k)
            for (size_t w = 0; w < V; ++w) out.push_back((nkw[k][w] + beta) / (nk[k] + double(V) * beta));
        return out;
    }

    // Smoothed per-document sub-topic proportions as doubles, each row summing to 1 up to
    // rounding.
    std::vector<double> doc_topic() const {
        std::vector<double> out;
        for (size_t d = 0; d < ndsk.size(); ++d) {
            double sum = 0;
            for (size_t k = 0; k < K; ++k) sum += c(d, k) + alpha;
            for (size_t k = 0; k < K; ++k) out.push_back((c(d, k) + alpha) / sum);
        }
        return out;
    }

    // Super-topic proportions are smoothed with the same alpha as the sub-topic ones.
    std::vector<double> doc_super() const {
        std::vector<double> out;
        for (const auto& row : nds) {
            double sum = 0;
            for (uint32_t n : row) sum += n + alpha;
            for (uint32_t n : row) out.push_back((n + alpha) / sum);
        }
        return out;
    }
};

// history holds (sweep, trace) pairs, and reports holds the (it, total) pairs the progress
// callback should receive. draws holds at most the kept number of theta draws, oldest first.
struct RefFit {
    std::vector<double> topic_word, doc_topic, super_sub, doc_super;
    std::vector<std::vector<float>> draws;
    std::vector<std::pair<uint64_t, double>> history;
    bool converged = false;
    std::vector<std::pair<uint64_t, uint64_t>> reports;
};

// The fit loop as stated, over the reference sampler.
RefFit ref_fit(const Docs& docs, size_t V, const pa::PaSettings& s, const pa::PaFitOptions& o) {
    // The options' thread count overrides the settings' count, and more than one thread takes the
    // parallel sweep. Draws are taken every max(1, floor(iters / (2 keep))) sweeps, and only the
    // newest keep draws remain.
    auto g = rng::Pcg64Mcg::from_seed(s.seed);
    Ref m(docs, V, s.num_super, s.num_sub, s.alpha, s.beta, g);
    const uint64_t T = o.num_threads.value_or(s.num_threads);
    const uint64_t keep = o.keep_theta_draws ? o.num_theta_draws : 0;
    const uint64_t interval = keep ? std::max<uint64_t>(1, o.iters / (2 * keep)) : 0;
    RefFit r;
    for (uint64_t i = 0; i < o.iters; ++i) {
        if (T > 1)
            m.parallel_sweep(docs, T, g);
        else
            m.serial_sweep(docs, g);
        // Re-estimates when i >= iters - floor(iters / 4). For iters 9 that is 9 - 2 = 7, so it
        // runs after sweeps 8 and 9.
        if (i >= o.iters - o.iters / 4) m.reestimate();
        const uint64_t t = i + 1;
        if (interval && t % interval == 0) {
            if (r.draws.size() == keep) r.draws.erase(r.draws.begin());
            r.draws.push_back(m.theta());
        }
        // Convergence needs two recorded traces and a relative change |L - prev| / (|prev| +
        // 1e-12) below tol. The 1e-12 avoids dividing by zero when prev is 0. On convergence the
        // last report is (t, t), and no (t, iters) report follows.
        if (o.check_every > 0 && t % o.check_every == 0) {
            const double L = m.trace();
            r.history.emplace_back(t, L);
            const size_t n = r.history.size();
            if (o.convergence_tol > 0 && n >= 2) {
                const double prev = r.history[n - 2].second;
                if (std::fabs(L - prev) / (std::fabs(prev) + 1e-12) < o.convergence_tol) {
                    r.converged = true;
                    r.reports.emplace_back(t, t);
                    break;
                }
            }
        }
        r.reports.emplace_back(t, o.iters);
    }
    r.topic_word = m.topic_word();
    r.doc_topic = m.doc_topic();
    r.super_sub = m.super_sub();
    r.doc_super = m.doc_super();
    return r;
}

// The PamModel tables against the reference's nested ones.
void expect_same_state(const PamModel& m, const Ref& r, const Docs& docs) {
    const size_t S = r.S, K = r.K;
    for (size_t d = 0, t = 0; d < docs.size(); ++d) {
        for (size_t i = 0; i < docs[d].size(); ++i, ++t) {
            ASSERT_EQ(m.token_super[t], r.zs[d][i]) << d << "," << i;
            ASSERT_EQ(m.token_sub[t], r.zk[d][i]) << d << "," << i;
        }
        for (size_t s = 0; s < S; ++s) {
            ASSERT_EQ(m.doc_super_counts[d * S + s], r.nds[d][s]);
            for (size_t k = 0; k < K; ++k) ASSERT_EQ(m.doc_super_sub_counts[(d * S + s) * K + k], r.ndsk[d][s][k]);
        }
    }
    for (size_t k = 0; k < K; ++k) {
        ASSERT_EQ(m.sub_totals[k], r.nk[k]);
        for (size_t w = 0; w < r.V; ++w) ASSERT_EQ(m.word_count(k, uint32_t(w)), r.nkw[k][w]);
    }
    for (size_t s = 0; s < S; ++s)
        for (size_t k = 0; k < K; ++k) ASSERT_TRUE(same_bits(m.super_sub_alpha[s * K + k], r.ssa[s][k]));
}

// Only counts, seed and threads are set; alpha and beta keep the PaSettings defaults.
// ReestimationSchedule's hand-built model matches these as 0.1 and 0.01.
pa::PaSettings settings(uint64_t S, uint64_t K, uint64_t seed = 7, uint64_t threads = 1) {
    pa::PaSettings s;
    s.num_super = S;
    s.num_sub = K;
    s.seed = seed;
    s.num_threads = threads;
    return s;
}

// keep_theta_draws follows draws > 0. check_every 0 records no traces, and tol 0 never converges.
pa::PaFitOptions options(uint64_t iters, uint64_t draws = 0, uint64_t check_every = 0, double tol = 0.0) {
    pa::PaFitOptions o;
    o.iters = iters;
    o.keep_theta_draws = draws > 0;
    o.num_theta_draws = draws;
    o.check_every = check_every;
    o.convergence_tol = tol;
    return o;
}

}  // namespace

// ---- sampler

TEST(PaSampler, StartSplitsTheSubTopicsIntoBlocks) {
    // S = 5 over K = 2: super-topics 0 and 2 own sub-topics 0 and 1; 1, 3 and 4 own none.
    const Docs docs = small_docs();
    PamModel m(docs, 10, 5, 2, 0.25, 0.01);
    const std::vector<double> want = {1.25, 0.25, 0.25, 0.25, 0.25, 1.25, 0.25, 0.25, 0.25, 0.25};
    expect_same_values(m.super_sub_alpha, want, "super_sub_alpha");
    // Every document starts with all its tokens on one super-topic; the empty one takes an output too.
    auto g = rng::Pcg64Mcg::from_seed(3), h = g;
    m.initialize(docs, g);
    Ref r(docs, 10, 5, 2, 0.25, 0.01, h);
    expect_same_state(m, r, docs);
    EXPECT_EQ(g.next_u64(), h.next_u64());
    for (size_t d = 0; d < docs.size(); ++d) {
        int on = 0;
        for (size_t s = 0; s < 5; ++s) on += m.doc_super_counts[d * 5 + s] > 0;
        EXPECT_EQ(on, docs[d].empty() ? 0 : 1);
    }
}

// Sweeps against the reference, bit for bit, serial and with 2, 3 and 9 ranges (more ranges than
// documents), over several sizes of S and K.
TEST(PaSampler, SweepsMatchTheReference) {
    // Each case runs six sweeps from twin generators with alpha 0.3 and beta 0.05. It re-estimates
    // after sweeps 4 to 6, so later sweeps run under a changed prior, and compares full state
    // after every sweep.
    const Docs docs = small_docs();
    for (const auto& [S, K] : {std::pair<size_t, size_t>{3, 4}, {1, 2}, {5, 2}, {2, 7}}) {
        for (uint64_t T : {1, 2, 3, 9}) {
            SCOPED_TRACE(testing::Message() << "S=" << S << " K=" << K << " T=" << T);
            auto g = rng::Pcg64Mcg::from_seed(11), h = g;
            PamModel m(docs, 10, S, K, 0.3, 0.05);
            m.initialize(docs, g);
            Ref r(docs, 10, S, K, 0.3, 0.05, h);
            pa::PamWorkspace ws;
            for (int sweep = 0; sweep < 6; ++sweep) {
                if (T > 1) {
                    // T = 9 exceeds the seven documents, so the split clamps to seven one-document
                    // ranges.
                    pa::parallel_sweep_pam(m, docs, T, g, ws);
                    r.parallel_sweep(docs, T, h);
                } else {
                    m.serial_sweep(docs, g);
                    r.serial_sweep(docs, h);
                }
                if (sweep >= 3) {
                    m.reestimate_alpha();
                    r.reestimate();
                }
                expect_same_state(m, r, docs);
            }
            EXPECT_EQ(g.next_u64(), h.next_u64());
            expect_same_values(m.super_sub(), r.super_sub(), "super_sub");
            expect_same_values(m.theta_draw(), r.theta(), "theta draw");
            EXPECT_TRUE(same_bits(m.trace(), r.trace()));
        }
    }
}

// Fixed assignments for a fixed corpus and seed: any change to the stream, the conditional or the
// merge shows here first.
TEST(PaSampler, GoldenAssignments) {
    // Three documents over five words with S = 2 and K = 3. Each token is encoded as super * 3 +
    // sub, so 5 is super 1, sub 2. The serial and two-range runs differ because the parallel sweep
    // draws a seed and reseeds every range.
    const Docs docs = {{0, 1, 2, 0}, {3, 4, 3}, {1, 4, 2, 0, 3}};
    auto run = [&](uint64_t T) {
        auto g = rng::Pcg64Mcg::from_seed(2024);
        PamModel m(docs, 5, 2, 3, 0.1, 0.01);
        m.initialize(docs, g);
        pa::PamWorkspace ws;
        for (int i = 0; i < 3; ++i) {
            if (T > 1)
                pa::parallel_sweep_pam(m, docs, T, g, ws);
            else
                m.serial_sweep(docs, g);
        }
        std::vector<uint32_t> pairs;
        for (size_t t = 0; t < m.token_sub.size(); ++t) pairs.push_back(m.token_super[t] * 3 + m.token_sub[t]);
        return pairs;
    };
    EXPECT_EQ(run(1), (std::vector<uint32_t>{2, 0, 0, 2, 4, 4, 4, 0, 1, 0, 5, 4}));
    EXPECT_EQ(run(2), (std::vector<uint32_t>{0, 1, 0, 0, 4, 4, 5, 5, 1, 5, 0, 1}));
}

// With one document P clamps to 1, but the sweep still draws a seed and uses a reseeded generator.
// Its assignments therefore differ from the serial sweep from the same seed, while still matching
// the reference.
TEST(PaSampler, OneDocumentStillTakesTheParallelPath) {
    const Docs docs = {{0, 1, 2, 3, 0, 1, 2, 3, 4}};
    auto serial = [&] {
        auto g = rng::Pcg64Mcg::from_seed(5);
        PamModel m(docs, 5, 2, 3, 0.1, 0.01);
        m.initialize(docs, g);
        for (int i = 0; i < 4; ++i) m.serial_sweep(docs, g);
        return m.token_sub;
    };
    auto parallel = [&] {
        auto g = rng::Pcg64Mcg::from_seed(5), h = g;
        PamModel m(docs, 5, 2, 3, 0.1, 0.01);
        m.initialize(docs, g);
        Ref r(docs, 5, 2, 3, 0.1, 0.01, h);
        pa::PamWorkspace ws;
        for (int i = 0; i < 4; ++i) {
            pa::parallel_sweep_pam(m, docs, 2, g, ws);
            r.parallel_sweep(docs, 2, h);
        }
        expect_same_state(m, r, docs);
        return m.token_sub;
    };
    EXPECT_NE(serial(), parallel());
}

// The merge: sum over workers minus (P - 1) snapshots, clamped at 0, totals from the merged table.
TEST(PaSampler, MergeClampsNegativeCountsAtZero) {
    // K = 2, V = 3, word-major. Two workers started from `snap`.
    const std::vector<uint32_t> snap = {4, 1, 0, 2, 3, 3};
    const std::vector<uint32_t> w0 = {1, 1, 0, 2, 5, 3}, w1 = {2, 0, 1, 2, 3, 0};
    std::vector<int64_t> sum(6, 0);
    pa::fold_worker_counts(sum, w1, snap);  // the fold order does not matter
    pa::fold_worker_counts(sum, w0, snap);
    std::vector<uint32_t> counts = snap, totals = {99, 99};
    pa::merge_word_counts(counts, sum, totals);
    // 1 + 2 - 4 < 0 -> 0; 1 + 0 - 1 = 0; 0 + 1 - 0 = 1; 2 + 2 - 2 = 2; 5 + 3 - 3 = 5; 3 + 0 - 3 = 0
    EXPECT_EQ(counts, (std::vector<uint32_t>{0, 0, 1, 2, 5, 0}));
    EXPECT_EQ(totals, (std::vector<uint32_t>{6, 2}));
    // Sums beyond 32 bits on the way do not wrap: three workers from 2^31 each.
    const uint32_t half = 1u << 31;
    const std::vector<uint32_t> from = {half};
    std::vector<int64_t> big(1, 0);
    for (uint32_t w : {half + 5, half + 5, half - 10}) pa::fold_worker_counts(big, std::vector<uint32_t>{w}, from);
    std::vector<uint32_t> merged = from, total = {0};
    pa::merge_word_counts(merged, big, total);
    // The three worker values total 3 * 2^31, above 2^32; less two snapshots, 2^31 remains.
    EXPECT_EQ(merged[0], half);
    EXPECT_EQ(total[0], half);
}

// A parallel sweep keeps one private table per task running at once, whatever the range count,
// and its outcome does not depend on how many threads run it.
TEST(PaSampler, ParallelSweepIsPoolIndependentAndHoldsFewTables) {
    // Eight ranges over 40 documents, run in arenas of one and four threads across five sweeps.
    // The assignments must agree, and the workspace may make at most one private table per thread.
    const auto c = synth::disjoint_corpus(4, 5, 40, 20, 3);
    auto run = [&](int threads, size_t* made) {
        tbb::task_arena arena(threads);
        return arena.execute([&] {
            auto g = rng::Pcg64Mcg::from_seed(9);
            PamModel m(c.documents, 20, 2, 4, 0.1, 0.01);
            m.initialize(c.documents, g);
            pa::PamWorkspace ws;
            for (int i = 0; i < 5; ++i) pa::parallel_sweep_pam(m, c.documents, 8, g, ws);
            *made = ws.tables_made();
            return m.token_sub;
        });
    };
    size_t one = 0, four = 0;
    const auto a = run(1, &one), b = run(4, &four);
    EXPECT_EQ(a, b);
    EXPECT_EQ(one, 1u);
    EXPECT_LE(four, 4u);
}

// ---- draw by block sums

namespace {
// Hands out scripted 64-bit outputs.
struct Scripted {
    std::vector<uint64_t> outs;
    size_t at = 0;
    // at() throws once the script runs out, so a draw that takes more than one output fails.
    uint64_t next_u64() { return outs.at(at++); }
};

// Block sums of `width` weights, each block summed backwards (any order must do).
std::vector<double> block_sums(const std::vector<double>& w, size_t width) {
    std::vector<double> out;
    for (size_t b = 0; b < w.size(); b += width) {
        double t = 0.0;
        // Counts i down from the block's end to b; the final block may be shorter than width.
        for (size_t i = std::min(w.size(), b + width); i-- > b;) t += w[i];
        out.push_back(t);
    }
    return out;
}

// The output whose uniform is u (u a multiple of 2^-53).
uint64_t output_for(double u) { return static_cast<uint64_t>(u * 0x1p53) << 11; }
}  // namespace

// Twenty thousand random weight vectors, a third up to 600 long, with widths up to n + 2 so one
// block can cover them all. Scales run from 2^-40 to 2^39, and about a quarter of the weights are
// zero. draw_by_blocks, from a copy of g, must return the walk's index.
TEST(PaDrawByBlocks, AgreesWithTheWalk) {
    auto g = rng::Pcg64Mcg::from_seed(1);
    int settled = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        const size_t n = 1 + g.index(trial % 3 == 0 ? 600 : 12);
        const size_t width = 1 + g.index(n + 2);
        const double scale = std::ldexp(1.0, static_cast<int>(g.index(80)) - 40);
        std::vector<double> w(n);
        for (auto& x : w) x = g.index(4) == 0 ? 0.0 : g.uniform() * scale;
        const auto sums = block_sums(w, width);
        auto a = g, b = g;
        ASSERT_EQ(pa::draw_by_blocks(a, std::span<const double>(w), width, std::span<const double>(sums)),
                  rng::draw_by_weights(b, w))
            << trial;
        ASSERT_EQ(a.next_u64(), b.next_u64());  // one output each
        // Counts how often the block sums alone decide a draw at u = 0.5; settled_pick gives no
        // value when the walk must decide.
        settled += pa::settled_pick(w, width, sums, 0.5).has_value();
        // Advances g so the next trial's copies start from a new state.
        g.next_u64();
    }
    EXPECT_GT(settled, 19000);  // all-zero weights and exact ties aside, the sums settle the pick
}

// Draws aimed at the running sums themselves, a few ulps either side: where the roundings of the
// walk decide, the sums must either agree or step aside.
TEST(PaDrawByBlocks, DrawsAtTheBoundaries) {
    // Weights reach up to 2^19. at is the 53-bit uniform, in units of 2^-53, that lands on one of
    // the first n - 1 running sums. The seven draws from at - 3 to at + 3 straddle that point,
    // clamped to the uniform's range.
    auto g = rng::Pcg64Mcg::from_seed(8);
    for (int trial = 0; trial < 3000; ++trial) {
        const size_t n = 2 + g.index(500), width = 1 + g.index(60);
        std::vector<double> w(n);
        for (auto& x : w) x = g.uniform() * std::ldexp(1.0, static_cast<int>(g.index(20)));
        double total = -0.0;
        std::vector<double> running;
        for (double x : w) running.push_back(total += x);
        const auto sums = block_sums(w, width);
        const double at = std::floor(running[g.index(n - 1)] / total * 0x1p53);
        for (int d = -3; d <= 3; ++d) {
            const double u = std::clamp(at + d, 0.0, 0x1p53 - 1) * 0x1p-53;
            Scripted a{{output_for(u)}}, b{{output_for(u)}};
            ASSERT_EQ(pa::draw_by_blocks(a, std::span<const double>(w), width, std::span<const double>(sums)),
                      rng::draw_by_weights(b, w))
                << trial << " " << d;
        }
    }
}

// Near a boundary the walk decides, whatever its rounding; well inside the sums do.
TEST(PaDrawByBlocks, NearTiesGoToTheWalk) {
    struct Case {
        std::vector<double> w;
        size_t width;
        double u;
        bool settled;
    };
    const double third = 1.0 / 3.0, nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {{0.25, 0.25, 0.5}, 2, 0.5, false},            // x equals a running sum
        {{0.25, 0.25, 0.5}, 2, 0.375, true},           // well inside
        {{0.25, 0.25, 0.5}, 1, 0.0, true},             // U = 0: the first weight
        {{third, third, third}, 3, 2 * third, false},  // sums rounded on the way
        {{1.0, 0.0, 0.0, 1.0}, 2, 0.5, false},         // zero weights right after the boundary
        {{1.0, 0.0, 0.0, 1.0}, 2, 0.75, true},
        {{0.0, 0.0}, 1, 0.3, false},                   // nothing to draw from
        {{1e-310, 3e-310}, 1, 0.5, false},             // below the normal range
        {{2.0}, 1, 0.9, true},                         // one weight
        {{1.0, nan, 1.0}, 3, 0.1, false},              // NaN: the walk's last index
        {{1.0, std::numeric_limits<double>::infinity()}, 1, 0.1, false},
    };
    // Each case checks whether the sums settle the pick at u, and that the full draw agrees with
    // the walk either way.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "u=" << c.u << " n=" << c.w.size());
        const auto sums = block_sums(c.w, c.width);
        EXPECT_EQ(pa::settled_pick(c.w, c.width, sums, c.u).has_value(), c.settled);
        Scripted a{{output_for(c.u)}}, b{{output_for(c.u)}};
        EXPECT_EQ(pa::draw_by_blocks(a, std::span<const double>(c.w), c.width, std::span<const double>(sums)),
                  rng::draw_by_weights(b, c.w));
    }
}

// ---- the fit

// Whole fits against the reference loop: draws, history, early stop and estimates, serial and
// parallel, with re-estimation schedules of iters 3 (none), 4 (after the last sweep) and 9.
TEST(PaFit, MatchesTheReferenceLoop) {
    // Cases: 25 draws over 12 sweeps keep all twelve, since the interval is max(1, 12 / 50) = 1.
    // tol 1e9 with check_every 2 converges at the check after sweep 4. iters 0 sweeps nothing and
    // reports nothing. Threads 2 and 4 take the parallel path.
    const Docs docs = small_docs();
    struct Case {
        uint64_t iters, draws, check_every, threads;
        double tol;
    };
    for (const Case& c : std::vector<Case>{{3, 2, 1, 1, 0.0},
                                           {4, 0, 2, 1, 0.0},
                                           {9, 3, 2, 1, 0.0},
                                           {9, 3, 3, 2, 0.0},
                                           {12, 25, 0, 4, 0.0},
                                           {40, 4, 2, 1, 1e9},
                                           {0, 5, 1, 1, 0.0}}) {
        SCOPED_TRACE(testing::Message() << "iters=" << c.iters << " threads=" << c.threads);
        const auto s = settings(3, 4, 21, c.threads);
        const auto o = options(c.iters, c.draws, c.check_every, c.tol);
        const RefFit want = ref_fit(docs, 10, s, o);
        std::vector<std::pair<uint64_t, uint64_t>> reports;
        // This model's payload carries no likelihood or perplexity. Every call answers true, so
        // only convergence can end a fit early.
        const ProgressFn progress([&](uint64_t it, uint64_t total, const ProgressPayload& p) {
            EXPECT_FALSE(p.ll || p.perplexity);
            reports.emplace_back(it, total);
            return true;
        });
        const pa::PaFit f = pa::fit_pa(s, o, make_corpus(docs, 10), progress);
        EXPECT_EQ(reports, want.reports);
        EXPECT_EQ(f.converged, want.converged);
        ASSERT_EQ(f.fit_history.size(), want.history.size());
        for (size_t i = 0; i < want.history.size(); ++i) {
            EXPECT_EQ(f.fit_history[i].first, want.history[i].first);
            EXPECT_TRUE(same_bits(f.fit_history[i].second, want.history[i].second));
        }
        expect_same_values(f.phi->data, want.topic_word, "topic_word");
        expect_same_values(f.theta->data, want.doc_topic, "doc_topic");
        expect_same_values(f.super_sub->data, want.super_sub, "super_sub");
        expect_same_values(f.doc_super->data, want.doc_super, "doc_super");
        // Shapes: phi is K x V = 4 x 10, theta has one row for each of the 7 documents, super_sub
        // has S = 3 rows, and doc_super has S = 3 columns.
        EXPECT_EQ((std::vector<uint64_t>{f.phi->rows, f.phi->cols, f.theta->rows, f.super_sub->rows, f.doc_super->cols}),
                  (std::vector<uint64_t>{4, 10, 7, 3, 3}));
        if (want.draws.empty()) {
            EXPECT_FALSE(f.theta_draws);
        } else {
            ASSERT_TRUE(f.theta_draws);
            EXPECT_EQ(f.theta_draws->d0, want.draws.size());
            std::vector<float> flat;
            for (const auto& d : want.draws) flat.insert(flat.end(), d.begin(), d.end());
            expect_same_values(f.theta_draws->data, flat, "theta_draws");
        }
        EXPECT_EQ(f.topic_names.front(), "topic_0");
        EXPECT_TRUE(f.fitted);
    }
}

// check_every 3 with tol 1e12 records traces at sweeps 3 and 6. The second check converges at
// once; no earlier stop is possible, because convergence needs two traces.
TEST(PaFit, EarliestEarlyStopAfterTwiceCheckEvery) {
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    const ProgressFn progress([&](uint64_t it, uint64_t total, const ProgressPayload&) {
        reports.emplace_back(it, total);
        return false;  // ignored at the stop
    });
    const auto always = [](uint64_t, uint64_t, const ProgressPayload&) { return true; };
    const pa::PaFit f = pa::fit_pa(settings(2, 3), options(100, 0, 3, 1e12), make_corpus(small_docs(), 10),
                                   ProgressFn(always));
    EXPECT_TRUE(f.converged);
    ASSERT_EQ(f.fit_history.size(), 2u);
    EXPECT_EQ(f.fit_history[1].first, 6u);
    // A report that answers false ends the loop after that sweep, without converging.
    const pa::PaFit stopped = pa::fit_pa(settings(2, 3), options(100, 0, 1, 0.0), make_corpus(small_docs(), 10), progress);
    EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 100}}));
    EXPECT_FALSE(stopped.converged);
    EXPECT_EQ(stopped.fit_history.size(), 1u);
}

TEST(PaFit, ReestimationSchedule) {
    // After sweep index i (0-based) when i >= iters - floor(iters / 4).
    auto after = [](uint64_t iters) {
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < iters; ++i)
            if (i >= iters - iters / 4) out.push_back(i + 1);
        return out;
    };
    // iters 3 gives 3 - 0 = 3, which no index reaches. iters 1000 gives indices 750 to 999: 250
    // re-estimations, the first after sweep 751.
    EXPECT_TRUE(after(3).empty());
    EXPECT_EQ(after(4), (std::vector<uint64_t>{4}));
    const auto thousand = after(1000);
    EXPECT_EQ(thousand.size(), 250u);
    EXPECT_EQ(thousand.front(), 751u);
    // The fit's super-topic rows tell whether any re-estimation ran: with none, super_sub is the
    // association under the starting rows (5 alpha on the own block).
    const Docs docs = small_docs();
    for (uint64_t iters : {3, 4}) {
        // Seed 7, alpha 0.1 and beta 0.01 here are what settings(3, 4) leaves to the fit.
        const pa::PaFit f = pa::fit_pa(settings(3, 4), options(iters), make_corpus(docs, 10), ProgressFn{});
        auto g = rng::Pcg64Mcg::from_seed(7);
        PamModel m(docs, 10, 3, 4, 0.1, 0.01);
        m.initialize(docs, g);
        for (uint64_t i = 0; i < iters; ++i) m.serial_sweep(docs, g);
        if (iters == 4) m.reestimate_alpha();
        expect_same_values(f.super_sub->data, m.super_sub(), "super_sub");
    }
}

// Re-estimation scales each prior row to 4 * K * alpha = 4 * 4 * 0.2 = 3.2, with entries floored
// at 0.001.
TEST(PaFit, ReestimationKeepsRowMassAndFloor) {
    const Docs docs = small_docs();
    auto g = rng::Pcg64Mcg::from_seed(4);
    PamModel m(docs, 10, 3, 4, 0.2, 0.01);
    m.initialize(docs, g);
    for (int i = 0; i < 5; ++i) m.serial_sweep(docs, g);
    m.reestimate_alpha();
    for (size_t s = 0; s < 3; ++s) {
        double sum = 0;
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_GE(m.super_sub_alpha[s * 4 + k], 0.001);
            sum += m.super_sub_alpha[s * 4 + k];
        }
        EXPECT_NEAR(sum, 4 * 4 * 0.2, 1e-9);  // floors below 0.001 cannot arise here
    }
}

// V = 2 with beta 0.25 gives V beta = 0.5, and K = 2 with alpha 0.5 gives K alpha = 1.0; hence the
// constants below. The single document has 3 tokens.
TEST(PaFit, TraceIsTheDigammaSum) {
    // One document, one super-topic, K = 2: the trace by hand from the counts.
    const Docs docs = {{0, 0, 1}};
    auto g = rng::Pcg64Mcg::from_seed(1);
    PamModel m(docs, 2, 1, 2, 0.5, 0.25);
    m.initialize(docs, g);
    double want = 0;
    std::vector<uint32_t> c(2, 0);
    for (size_t t = 0; t < 3; ++t) ++c[m.token_sub[t]];
    for (uint32_t n : c)
        if (n) want += ref_digamma(n + 0.5) - ref_digamma(0.5);
    want -= ref_digamma(3 + 1.0) - ref_digamma(1.0);
    for (size_t k = 0; k < 2; ++k) {
        for (uint32_t w = 0; w < 2; ++w)
            if (uint32_t n = m.word_count(k, w)) want += ref_digamma(n + 0.25) - ref_digamma(0.25);
        want -= ref_digamma(m.sub_totals[k] + 0.5) - ref_digamma(0.5);
    }
    EXPECT_TRUE(same_bits(m.trace(), want));
}

TEST(PaFit, DrawScheduleKeepsTheNewest) {
    // iters 10, 3 draws: interval max(1, floor(10 / 6)) = 1; the draws of sweeps 8, 9, 10 remain.
    const Docs docs = small_docs();
    const pa::PaFit f = pa::fit_pa(settings(2, 3), options(10, 3), make_corpus(docs, 10), ProgressFn{});
    auto g = rng::Pcg64Mcg::from_seed(7);
    PamModel m(docs, 10, 2, 3, 0.1, 0.01);
    m.initialize(docs, g);
    std::vector<float> want;
    for (uint64_t t = 1; t <= 10; ++t) {
        m.serial_sweep(docs, g);
        // Re-estimation runs after sweeps 9 and 10, as in the fit, so the kept draws see the same
        // prior.
        if (t > 10 - 10 / 4) m.reestimate_alpha();
        if (t >= 8) {
            const auto d = m.theta_draw();
            want.insert(want.end(), d.begin(), d.end());
        }
    }
    ASSERT_TRUE(f.theta_draws);
    EXPECT_EQ(f.theta_draws->d0, 3u);
    expect_same_values(f.theta_draws->data, want, "theta_draws");
}

// Document 3 has no tokens, so theta is alpha / (K alpha) = 1/5 per sub-topic and doc_super is 1/4
// per super-topic.
TEST(PaFit, EmptyDocumentGetsUniformRows) {
    const pa::PaFit f = pa::fit_pa(settings(4, 5), options(5), make_corpus(small_docs(), 10), ProgressFn{});
    for (size_t k = 0; k < 5; ++k) EXPECT_NEAR(f.theta->data[3 * 5 + k], 0.2, 1e-15);
    for (size_t s = 0; s < 4; ++s) EXPECT_NEAR(f.doc_super->data[3 * 4 + s], 0.25, 1e-15);
}

// ---- settings and the saved record

TEST(PaState, SettingsProblems) {
    // settings_problem gives a message or none, and value_or maps none to an empty string. -0.0,
    // NaN and infinity are refused; the smallest subnormal is positive and finite, so it passes.
    auto problem = [](uint64_t S, uint64_t K, double a, double b) {
        pa::PaSettings s = settings(S, K);
        s.alpha = a;
        s.beta = b;
        return pa::settings_problem(s).value_or("");
    };
    const std::string counts = "num_super must be >= 1 and num_sub >= 2", priors = "alpha and beta must be > 0";
    EXPECT_EQ(problem(1, 2, 0.1, 0.01), "");
    EXPECT_EQ(problem(1, 1, 0.0, 0.01), counts);
    EXPECT_EQ(problem(0, 5, 0.1, 0.01), counts);
    EXPECT_EQ(problem(2, 2, -0.0, 0.01), priors);
    EXPECT_EQ(problem(2, 2, 0.1, std::nan("")), priors);
    EXPECT_EQ(problem(2, 2, std::numeric_limits<double>::infinity(), 0.1), priors);
    EXPECT_EQ(problem(2, 2, std::numeric_limits<double>::denorm_min(), 0.1), "");
}

namespace {
// A fit with two super-topics and three sub-topics, five sweeps over the seven small documents, is
// the base each record test edits.
pa::PaState fitted_state() {
    pa::PaState st;
    st.settings = settings(2, 3);
    st.fit = pa::fit_pa(st.settings, options(5), make_corpus(small_docs(), 10), ProgressFn{});
    return st;
}

// Returns the ValueError message from decoding or validation, or an empty string when the record
// loads.
std::string load_problem(const pa::PaState& st) {
    const auto image = save::encode_state(save::tag::PA, st);
    try {
        auto back = save::decode_state<pa::PaState>(image, save::tag::PA);
        back.validate();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}
}  // namespace

// The image holds S at byte 8 and K at byte 16 as native 64-bit integers, a fitted flag at 48 and
// a topic_word flag at 49. Decoding then re-encoding must reproduce the same bytes, and no theta
// draws are stored because none were kept.
TEST(PaState, RecordLayoutAndRoundTrip) {
    const pa::PaState st = fitted_state();
    const auto image = save::encode_state(save::tag::PA, st);
    ASSERT_GT(image.size(), 50u);
    uint64_t S = 0, K = 0;
    std::memcpy(&S, image.data() + 8, 8);
    std::memcpy(&K, image.data() + 16, 8);
    EXPECT_EQ(S, 2u);
    EXPECT_EQ(K, 3u);
    EXPECT_EQ(image[48], 1);  // fitted
    EXPECT_EQ(image[49], 1);  // topic_word present
    auto back = save::decode_state<pa::PaState>(image, save::tag::PA);
    back.validate();
    EXPECT_EQ(back.fit.phi, st.fit.phi);
    EXPECT_EQ(back.fit.doc_super, st.fit.doc_super);
    EXPECT_FALSE(back.fit.theta_draws);
    EXPECT_EQ(save::encode_state(save::tag::PA, back), image);
}

TEST(PaState, CraftedRecordsRefused) {
    struct Case {
        const char* what;
        void (*edit)(pa::PaState&);
        const char* problem;  // "" = accepted
    };
    // Each case edits a fresh fitted state and expects the listed message fragment. The
    // one-sub-topic case looks for the start of the shared counts message. The doc_super case
    // keeps 14 values, 7 documents times 2 super-topics, so only its shape is wrong.
    const std::vector<Case> cases = {
        {"zero super-topics", [](pa::PaState& s) { s.settings.num_super = 0; }, "num_super must be >= 1"},
        {"one sub-topic", [](pa::PaState& s) { s.settings.num_sub = 1; }, "num_super must be >= 1"},
        {"zero alpha", [](pa::PaState& s) { s.settings.alpha = 0.0; }, "alpha and beta must be > 0"},
        {"NaN beta", [](pa::PaState& s) { s.settings.beta = std::nan(""); }, "alpha and beta must be > 0"},
        {"more sub-topics", [](pa::PaState& s) { s.settings.num_sub = 4; }, "topic_word"},
        {"more super-topics", [](pa::PaState& s) { s.settings.num_super = 3; }, "super_sub"},
        {"topic_word missing", [](pa::PaState& s) { s.fit.phi.reset(); }, "topic_word is missing"},
        {"doc_topic missing", [](pa::PaState& s) { s.fit.theta.reset(); }, "doc_topic is missing"},
        {"super_sub missing", [](pa::PaState& s) { s.fit.super_sub.reset(); }, "super_sub is missing"},
        {"corpus missing", [](pa::PaState& s) { s.fit.corpus.reset(); }, "corpus is missing"},
        {"corpus with a foreign word id", [](pa::PaState& s) { s.fit.corpus->documents[0][0] = 99; }, "word id 99"},
        {"extra document", [](pa::PaState& s) {
             s.fit.corpus->documents.push_back({1});
             s.fit.corpus->doc_names.push_back("x");
             s.fit.corpus->doc_labels.emplace_back();
         }, "doc_topic"},
        {"doc_super of another shape", [](pa::PaState& s) { s.fit.doc_super->cols = 1, s.fit.doc_super->rows = 14; },
         "doc_super"},
        {"array count off", [](pa::PaState& s) { s.fit.super_sub->data.pop_back(); }, "corrupt saved 2-D array"},
        // documented fill-ins, accepted
        {"doc_super absent", [](pa::PaState& s) { s.fit.doc_super.reset(); }, ""},
        {"names of another length", [](pa::PaState& s) { s.fit.topic_names = {"x"}; }, ""},
        {"no names", [](pa::PaState& s) { s.fit.topic_names.clear(); }, ""},
        {"no threads", [](pa::PaState& s) { s.settings.num_threads = 0; }, ""},
        {"unfitted without results", [](pa::PaState& s) { s.fit = {}; }, ""},
    };
    for (const auto& c : cases) {
        pa::PaState st = fitted_state();
        c.edit(st);
        const std::string got = load_problem(st);
        // An empty expected message means the record must load without error.
        if (*c.problem == '\0')
            EXPECT_EQ(got, "") << c.what;
        else
            EXPECT_NE(got.find(c.problem), std::string::npos) << c.what << ": " << got;
    }
}

// loaded() names the topics topic_0 to topic_{K-1} and raises zero threads to one.
TEST(PaState, LoadedFillIns) {
    pa::PaState st = fitted_state();
    st.fit.topic_names.clear();
    st.settings.num_threads = 0;
    st.loaded();
    EXPECT_EQ(st.fit.topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));
    EXPECT_EQ(st.settings.num_threads, 1u);
}
