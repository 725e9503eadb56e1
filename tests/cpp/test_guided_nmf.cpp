/*
 * Tests the guided NMF solver, which factors a tf-idf matrix as X ≈ A·S while seed rows satisfy Y
 * ≈ B·S, weighted by guidance. Reference replays the multiplicative updates with every product
 * formed afresh. The solver must match it bit for bit on pools of 1 and 4 workers, for each kind
 * of start. Further tests cover guidance 0, zero iterations, the derived topic-word and
 * document-topic weights, stopping on tolerance, the Random, Nndsvd and Given starts, row
 * normalisation, and identical bits across pool sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "models/guided_nmf/solver.h"
#include "models/nmf/matrix.h"
#include "models/nmf/solver.h"
#include "same_bits.h"

using namespace morvel;
using namespace morvel::guided_nmf;
using nmf::Mat;

namespace {

// Two themes over six words: documents 0-3 use words 0-2, documents 4-7 words 3-5, with a little
// of the other theme.
nmf::Docs theme_docs() {
    return {{0, 1, 2, 0, 1}, {1, 2, 0, 2}, {0, 0, 1, 2, 5}, {2, 1, 0},
            {3, 4, 5, 3},    {4, 5, 3, 4}, {5, 3, 4, 0},    {3, 3, 4, 5, 5}};
}

// One row of V zeros per group, with 1.0 at each listed word id; a repeated id only sets the same
// entry again.
Rows seeds(std::initializer_list<std::vector<uint64_t>> groups, uint64_t V) {
    Rows y;
    for (const auto& g : groups) {
        std::vector<double> row(V, 0.0);
        for (uint64_t w : g) row[w] = 1.0;
        y.push_back(row);
    }
    return y;
}

// Always fits the eight theme documents over 6 words; the generator is seeded from seed, 3 unless
// given.
GuidedNMFModel fit(const Rows& Y, uint64_t K, double guidance, uint64_t iters, double tol, GnmfInit init,
                   uint64_t seed = 3) {
    auto g = rng::ChaCha8::from_u64(seed);
    return fit_guided_nmf(theme_docs(), 6, Y, K, guidance, true, iters, tol, std::move(init), g);
}

// The updates exactly as written: every product formed afresh, the loss by the engine's plain
// frobenius_error, the S update over the full guided numerator and denominator.
struct Reference {
    // A is D×K, S is K×V and B is G×K. history starts with the loss of the start and gains one
    // entry per iteration, iters + 1 in all.
    Mat A, S, B;
    std::vector<double> history;

    Reference(const nmf::SpMat& X, const Mat& Y, Mat a, Mat s, Mat b, double guidance, uint64_t iters)
        : A(std::move(a)), S(std::move(s)), B(std::move(b)) {
        // Loss is 2·frobenius_error(X, A, S) plus guidance times the squared distance between Y
        // and B·S.
        auto f = [&] {
            const Mat BS = nmf::matmul(B, S);
            double sup = 0.0;
            for (size_t e = 0; e < Y.data.size(); ++e) sup += (Y.data[e] - BS.data[e]) * (Y.data[e] - BS.data[e]);
            return 2.0 * nmf::frobenius_error(X, A, S) + guidance * sup;
        };
        history.push_back(f());
        for (uint64_t it = 0; it < iters; ++it) {
            // A and B are both updated against the old S and share P = S·Sᵀ. S is updated last,
            // from the new A and B.
            const Mat P = nmf::matmul_bt(S, S);
            nmf::multiplicative_update(A, nmf::sp_x_bt(X, S), nmf::matmul(A, P));
            nmf::multiplicative_update(B, nmf::matmul_bt(Y, S), nmf::matmul(B, P));
            const Mat AtX = nmf::sp_at_x(A, X), BtY = nmf::matmul_at(B, Y);
            const Mat AtAS = nmf::matmul(nmf::matmul_at(A, A), S), BtBS = nmf::matmul(nmf::matmul_at(B, B), S);
            // With guidance 0 the B terms are multiplied by zero, so an infinite B entry would
            // still give NaN here. The 1e-10 keeps the denominator off zero.
            for (size_t e = 0; e < S.data.size(); ++e)
                S.data[e] = ((guidance * BtY.data[e] + AtX.data[e]) / (guidance * BtBS.data[e] + AtAS.data[e] + 1e-10)) *
                            S.data[e];
            history.push_back(f());
        }
    }
};

// A fresh generator for each call, so the same seed always yields the same matrix.
Mat uniform_mat(uint64_t r, uint64_t c, uint64_t seed) {
    auto g = rng::ChaCha8::from_u64(seed);
    return rand_mat(r, c, g);
}

}  // namespace

// Documents of 5 to 24 draws over V words, the low ids more frequent.
nmf::Docs random_docs(uint64_t D, uint64_t V, uint64_t seed) {
    // Each document first draws its length, 5 plus floor(20·u), then two uniforms per token. The
    // product u·u leans word ids towards 0.
    auto g = rng::ChaCha8::from_u64(seed);
    nmf::Docs docs(D);
    for (auto& d : docs)
        for (uint64_t n = 5 + static_cast<uint64_t>(g.uniform() * 20); n > 0; --n)
            d.push_back(static_cast<uint32_t>(g.uniform() * g.uniform() * static_cast<double>(V)));
    return docs;
}

// The solver against its updates written out, on pools of 1 and 4: small and wide ranks, zeros in
// the start (left-out terms of the products) and an infinite seed weight (non-finite factors).
TEST(GuidedNmfSolver, FollowsTheWrittenUpdatesBitForBit) {
    struct Case {
        const char* name;
        nmf::Docs docs;
        uint64_t V, K;
        Rows Y;
        bool zeros;
    };
    // Three seed rows over 80 words, with one fractional weight of 0.5 on word 7; inf_y puts an
    // infinite weight on word 2 of its second row.
    Rows wide_y = seeds({{0, 1, 2}, {5}, {9, 30}}, 80);
    wide_y[1][7] = 0.5;
    Rows inf_y = seeds({{0, 1}, {4}}, 6);
    inf_y[1][2] = std::numeric_limits<double>::infinity();
    const Case cases[] = {{"themes", theme_docs(), 6, 3, seeds({{0, 1}, {4}}, 6), false},
                          {"wide rank", random_docs(150, 80, 5), 80, 40, wide_y, false},
                          {"zeros in the start", random_docs(90, 50, 6), 50, 18, seeds({{0}, {3, 4}}, 50), true},
                          {"infinite seed weight", theme_docs(), 6, 3, inf_y, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nmf::SpMat X = nmf::tfidf_matrix(c.docs, c.V);
        const uint64_t D = c.docs.size(), G = c.Y.size();
        for (double guidance : {0.0, 2.5}) {
            // Without guidance the S update leaves B out, which a written 0 · inf would not.
            if (guidance == 0.0 && c.name == std::string("infinite seed weight")) continue;
            // Each factor gets its own seed, and the same starts serve both guidance values and
            // both pool sizes.
            Mat A0 = uniform_mat(D, c.K, 1), S0 = uniform_mat(c.K, c.V, 2), B0 = uniform_mat(G, c.K, 4);
            // Every third document loses one topic weight, S row 2 is zeroed entirely, and B loses
            // one entry.
            if (c.zeros) {
                for (uint64_t d = 0; d < D; d += 3) A0(d, d % c.K) = 0.0;
                for (uint64_t v = 0; v < c.V; ++v) S0(2, v) = 0.0;
                B0(0, 1) = 0.0;
            }
            const Reference ref(X, Mat::from_rows(c.Y), A0, S0, B0, guidance, 12);
            // With tolerance 0 no relative change can fall below it, so all 12 iterations run and
            // converged stays false.
            for (size_t workers : {1, 4}) {
                const auto m = par::with_workers(workers, [&] {
                    auto g = rng::ChaCha8::from_u64(3);
                    return fit_guided_nmf(c.docs, c.V, c.Y, c.K, guidance, true, 12, 0.0,
                                          {GnmfInit::Given{A0.rows_vec(), S0.rows_vec(), B0.rows_vec()}}, g);
                });
                expect_same_rows(m.factor_a, ref.A.rows_vec(), "A");
                expect_same_rows(m.factor_s, ref.S.rows_vec(), "S");
                expect_same_rows(m.factor_b, ref.B.rows_vec(), "B");
                expect_same_rows({m.error_history}, {ref.history}, "history");
                // The reported error is the square root of the doubled data term alone, without
                // the guidance term.
                EXPECT_TRUE(same_bits(m.reconstruction_error, std::sqrt(2.0 * nmf::frobenius_error(X, ref.A, ref.S))));
                EXPECT_EQ(m.iters_run, 12u);
                EXPECT_FALSE(m.converged);
            }
        }
    }
}

TEST(GuidedNmfSolver, GuidanceZeroLeavesTheSeedsOutOfAAndS) {
    // Without guidance the S update is the plain NMF one: other seed rows change only B.
    const Mat A0 = uniform_mat(8, 3, 1), S0 = uniform_mat(3, 6, 2), B0 = uniform_mat(2, 3, 4);
    // Both fits start from the same A0, S0 and B0 and differ only in their seed rows.
    auto given = [&] { return GnmfInit{GnmfInit::Given{A0.rows_vec(), S0.rows_vec(), B0.rows_vec()}}; };
    const auto a = fit(seeds({{0, 1}, {4}}, 6), 3, 0.0, 10, 0.0, given());
    const auto b = fit(seeds({{5}, {2, 3}}, 6), 3, 0.0, 10, 0.0, given());
    expect_same_rows(a.factor_a, b.factor_a, "A");
    expect_same_rows(a.factor_s, b.factor_s, "S");
    // B is still fitted to each set of seed rows, so the two B factors must differ even though A
    // and S agree.
    EXPECT_NE(a.factor_b, b.factor_b);
    const auto c = fit(seeds({{5}, {2, 3}}, 6), 3, 1.0, 10, 0.0, given());
    // Any positive guidance feeds B and Y into the S update.
    EXPECT_NE(a.factor_s, c.factor_s);
}

TEST(GuidedNmfSolver, NoIterationsReportsTheStart) {
    // S row 1 is all zeros; its row sums are 4, 0 and 4.
    const Rows S0 = {{1, 1, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 0}, {0, 0, 3, 1, 0, 0}};
    const Rows A0(8, {1.0, 2.0, 0.0});
    const Rows B0 = {{0.5, 0.5, 0.5}};
    const auto m = fit(seeds({{0}}, 6), 3, 3.0, 0, 0.5, {GnmfInit::Given{A0, S0, B0}});
    EXPECT_EQ(m.error_history.size(), 1u);
    EXPECT_EQ(m.iters_run, 0u);
    EXPECT_FALSE(m.converged);
    expect_same_rows(m.factor_s, S0, "S");
    // A zero topic row stays zero and carries no document share; S's row sums 4, 0, 4.
    expect_same_rows(m.topic_word, {{0.25, 0.25, 0, 0, 0, 0.5}, {0, 0, 0, 0, 0, 0}, {0, 0, 0.75, 0.25, 0, 0}}, "tw");
    // A document's weights are its A row times each topic's S row sum, normalised: {1,2,0} ×
    // {4,0,4} = {4,0,0}, giving {1,0,0}.
    for (const auto& row : m.doc_topic) expect_same_rows({row}, {{1.0, 0.0, 0.0}}, "doc_topic");
    // B·n is 2, 0, 2: the tie goes to the later topic.
    EXPECT_EQ(m.seed_topic_indices, std::vector<uint64_t>{2});
}

// Two topics whose S rows sum to 6 and 1, with seed matrix B the identity.
TEST(GuidedNmfSolver, ZeroDocumentShareStaysZero) {
    const Rows S0 = {{1, 1, 1, 1, 1, 1}, {1, 0, 0, 0, 0, 0}};
    Rows A0(8, {1.0, 1.0});
    // A zero A row has nothing to normalise, and its weights stay zero instead of becoming NaN.
    A0[3] = {0.0, 0.0};
    const auto m = fit(seeds({{0}, {1}}, 6), 2, 1.0, 0, 0.0, {GnmfInit::Given{A0, S0, {{1, 0}, {0, 1}}}});
    expect_same_rows({m.doc_topic[3]}, {{0.0, 0.0}}, "empty document");
    // {1,1} × {6,1} normalised gives 6/7 and 1/7.
    expect_same_rows({m.doc_topic[0]}, {{6.0 / 7.0, 1.0 / 7.0}}, "scaled");
    // With B the identity, seed row 0 scores 6 against 0 and seed row 1 scores 0 against 1, so
    // each seed picks its own topic.
    EXPECT_EQ(m.seed_topic_indices, (std::vector<uint64_t>{0, 1}));
}

TEST(GuidedNmfSolver, StopOnTheToleranceAtIterationT) {
    const Rows Y = seeds({{0, 1}, {4}}, 6);
    // A full run of 15 iterations keeps 16 history entries, the start included.
    const auto full = fit(Y, 2, 1.0, 15, 0.0, {GnmfInit::Random{}});
    ASSERT_EQ(full.error_history.size(), 16u);
    const auto& h = full.error_history;
    // A tolerance just above the change of iteration 4 and below every earlier one stops there.
    double below = std::numeric_limits<double>::infinity();
    // The relative change at iteration t is |h[t-1] − h[t]| / (|h[t-1]| + 1e-12); below is the
    // smallest of the first three.
    for (int t = 1; t <= 3; ++t) below = std::min(below, std::fabs(h[t - 1] - h[t]) / (std::fabs(h[t - 1]) + 1e-12));
    const double at4 = std::fabs(h[3] - h[4]) / (std::fabs(h[3]) + 1e-12);
    ASSERT_LT(at4, below);
    // nextafter puts the tolerance one step above the change at iteration 4, towards below.
    // Iteration 4 is then the first whose change is under it, and the run stops there with 5
    // history entries.
    const auto m = fit(Y, 2, 1.0, 15, std::nextafter(at4, below), {GnmfInit::Random{}});
    EXPECT_TRUE(m.converged);
    EXPECT_EQ(m.iters_run, 4u);
    EXPECT_EQ(m.error_history, std::vector<double>(h.begin(), h.begin() + 5));
    // A negative or NaN tolerance never compares above a change, so all 15 iterations run.
    for (double tol : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
        const auto all = fit(Y, 2, 1.0, 15, tol, {GnmfInit::Random{}});
        EXPECT_FALSE(all.converged);
        EXPECT_EQ(all.iters_run, 15u);
    }
}

TEST(GuidedNmfSolver, StartsAndDraws) {
    // Random: A, S, B drawn in that order from the one generator, as drawn.
    const auto m = fit(seeds({{0}}, 6), 2, 1.0, 0, 0.0, {GnmfInit::Random{}}, 9);
    // Random start: A, then S, then B are drawn in that order from the fit's one generator.
    auto g = rng::ChaCha8::from_u64(9);
    const Mat A = rand_mat(8, 2, g), S = rand_mat(2, 6, g), B = rand_mat(1, 2, g);
    expect_same_rows(m.factor_a, A.rows_vec(), "A");
    expect_same_rows(m.factor_s, S.rows_vec(), "S");
    expect_same_rows(m.factor_b, B.rows_vec(), "B");
    auto u = rng::ChaCha8::from_u64(9);
    // Each entry is the top 53 bits of a 64-bit draw, scaled by 2^-53 into [0, 1).
    EXPECT_TRUE(same_bits(A.data[0], static_cast<double>(u.next_u64() >> 11) * 0x1.0p-53));
    // NNDSVD: B an even 1/K mixture, the seed unused.
    const auto n1 = fit(seeds({{0}, {3}}, 6), 4, 1.0, 0, 0.0, {GnmfInit::Nndsvd{}}, 1);
    // Two different seeds must give the same Nndsvd start, and so the same S after 5 iterations.
    const auto n2 = fit(seeds({{0}, {3}}, 6), 4, 1.0, 5, 0.0, {GnmfInit::Nndsvd{}}, 2);
    // Each seed row of B starts as an even 1/K mixture, 0.25 for K = 4.
    expect_same_rows(n1.factor_b, {{0.25, 0.25, 0.25, 0.25}, {0.25, 0.25, 0.25, 0.25}}, "B");
    const auto n3 = fit(seeds({{0}, {3}}, 6), 4, 1.0, 5, 0.0, {GnmfInit::Nndsvd{}}, 1);
    expect_same_rows(n2.factor_s, n3.factor_s, "S");
}

TEST(GuidedNmfSolver, NormalizeRowsKeepZero) {
    Mat m(4, 3);
    m.data = {1, 3, 0, -1, 1, 0, std::numeric_limits<double>::quiet_NaN(), 1, 1, 0, 0, 0};
    // {1,3,0} becomes {0.25,0.75,0}. The row {-1,1,0}, which sums to 0, the row holding a NaN and
    // the all-zero row each come out all zero.
    expect_same_rows(normalize_rows_keep_zero(m), {{0.25, 0.75, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, "rows");
    // A matrix with no columns gives empty rows, one per row.
    EXPECT_EQ(normalize_rows_keep_zero(Mat(2, 0)), (Rows{{}, {}}));
}

TEST(GuidedNmfSolver, SameBitsForAnyPoolSize) {
    const Rows Y = seeds({{0, 1}, {4}}, 6);
    auto run = [&](uint64_t workers) {
        return par::with_workers(workers, [&] { return fit(Y, 3, 2.0, 20, 0.0, {GnmfInit::Random{}}); });
    };
    const auto one = run(1);
    // Pools of 0, 2 and 4 workers must each reproduce the single-worker factors and history bit
    // for bit.
    for (uint64_t w : {0u, 2u, 4u}) {
        const auto other = run(w);
        expect_same_rows(one.factor_a, other.factor_a, "A");
        expect_same_rows(one.factor_s, other.factor_s, "S");
        expect_same_rows({one.error_history}, {other.error_history}, "history");
    }
}
