/*
 * Exercises the streaming tensor LDA pieces against hand-built references, which must match bit
 * for bit. It covers a stream's seeded orthonormal start, how a key's first sighting folds data
 * into the mean and PCA while later sightings take SGD steps, and the incremental PCA's
 * stacked-block arithmetic. It also checks the factor step, parameter recovery and inference, and
 * a full fit on planted three-block counts. A progress callback that answers false at its k-th
 * check shows that an interrupted call leaves a stream exactly as it was. Two linear-algebra
 * checks close the file: Jacobi eigenvectors against the plain pivot search, and the transposed
 * product.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "math/linalg.h"
#include "models/tensor_lda/estimator.h"
#include "models/tensor_lda/state.h"
#include "models/tensor_lda/train.h"

using namespace morvel;
using tlda::Mat;

namespace {

// Builds a stream configuration with the seed fixed at 7, so equal arguments give equal streams;
// the first test shows that only K, r and the seed reach the start factors.
tlda::StreamConfig config(uint64_t K, uint64_t V, uint64_t r, uint64_t pca_batch, uint64_t batch) {
    tlda::StreamConfig c;
    c.num_topics = K;
    c.vocab_size = V;
    c.n_eigenvec = r;
    c.pca_batch_size = pca_batch;
    c.batch_size = batch;
    c.seed = 7;
    return c;
}

// n x V counts drawn from three planted word blocks.
Mat planted_counts(uint64_t n, uint64_t V, uint64_t seed) {
    // Document d draws 20 tokens uniformly from block d % 3 of width V / 3, so with V = 12
    // document 4 puts all its counts in words 4 to 7; when V is not a multiple of 3 the last V % 3
    // words are never drawn.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
    Mat x(n * V, 0.0);
    const uint64_t block = V / 3;
    for (uint64_t d = 0; d < n; ++d) {
        const uint64_t topic = d % 3;
        for (int t = 0; t < 20; ++t) x[d * V + topic * block + g.index(block)] += 1.0;
    }
    return x;
}

// Checks that each of the K columns of an r x K row-major matrix has squared norm 1 within 1e-12.
void expect_unit_columns(const Mat& f, uint64_t r, uint64_t K) {
    for (uint64_t k = 0; k < K; ++k) {
        double ss = 0.0;
        for (uint64_t i = 0; i < r; ++i) ss += f[i * K + k] * f[i * K + k];
        EXPECT_NEAR(ss, 1.0, 1e-12) << "column " << k;
    }
}

}  // namespace

TEST(TensorLda, NewStreamFactorsAreOrthonormalAndSeeded) {
    const auto a = tlda::TldaStream::create(config(3, 9, 5, 4, 2));
    const auto b = tlda::TldaStream::create(config(3, 20, 5, 8, 1));  // V and batch sizes do not matter
    EXPECT_EQ(a.factors, b.factors);
    // The 5 x 3 factors give a 3 x 3 Gram matrix F^T F that must be the identity, so the start
    // columns are orthonormal.
    const Mat g = linalg::matmul(linalg::transpose(a.factors, 5, 3), a.factors, 3, 5, 3);
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 3; ++j) EXPECT_NEAR(g[i * 3 + j], i == j ? 1.0 : 0.0, 1e-12);
    auto c = config(3, 9, 5, 4, 2);
    // Only the seed differs here, and that alone must change the start factors.
    c.seed = 8;
    EXPECT_NE(tlda::TldaStream::create(c).factors, a.factors);
}

TEST(TensorLda, FirstSightingFoldsChunksInOrder) {
    const uint64_t V = 12, n = 130;
    const Mat x = planted_counts(n, V, 1);
    auto s = tlda::TldaStream::create(config(3, V, 4, 128, 10));
    const Mat factors = s.factors;
    // The first partial_fit for key 0 only folds the documents into the mean and the PCA: the
    // factors stay put, no SGD step runs and the key's sighting count starts at 0.
    s.partial_fit(x, n, 0);
    EXPECT_EQ(s.factors, factors);
    EXPECT_EQ(s.sgd_steps, 0u);
    EXPECT_EQ(s.n_docs_seen, n);
    EXPECT_EQ(s.sightings.at(0), 0u);
    EXPECT_EQ(s.pca.n_samples_seen, n);

    // The same PCA by hand: chunks of 128 and 2 scaled rows centred by the updated mean.
    auto p = tlda::IncrementalPca::create(4, V);
    // Every chunk row is centred by the stream's mean after all 130 documents and multiplied by
    // sqrt(2); pca_batch_size 128 splits the 130 rows into chunks of 128 and 2, folded in that
    // order.
    const double scale = std::sqrt(2.0);
    for (auto [start, rows] : {std::pair<uint64_t, uint64_t>{0, 128}, {128, 2}}) {
        Mat chunk(rows * V);
        for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < V; ++j) chunk[i * V + j] = (x[(start + i) * V + j] - s.mean[j]) * scale;
        p.partial_fit(chunk, rows);
    }
    // Exact equality: the stream must use the same chunk boundaries, centring and scale, in the
    // same order.
    EXPECT_EQ(*p.components, *s.pca.components);
    EXPECT_EQ(*p.singular_values, *s.pca.singular_values);
}

TEST(TensorLda, IncrementalPcaHasThePlainSumsBits) {
    // The stacked block, its Gram matrix and the components by plain loops (every sum in column
    // or row order): a blocked or vectorised product must give the same bits. 26 stacked rows
    // span two row blocks; 37 columns leave odd tails.
    const uint64_t V = 37, r = 5, m = 20;
    rng::ChaCha8 g = rng::ChaCha8::from_u64(11);
    auto p = tlda::IncrementalPca::create(r, V);
    for (int chunk = 0; chunk < 2; ++chunk) {
        Mat x(m * V);
        // One entry in four is 0, 1 or 2 minus 0.3 and the rest are -0.3, so columns are mostly
        // constant and ties are common.
        for (double& v : x) v = g.index(4) == 0 ? static_cast<double>(g.index(3)) - 0.3 : -0.3;
        std::vector<double> colsum(V, 0.0), mean(V);
        for (uint64_t i = 0; i < m; ++i)
            for (uint64_t j = 0; j < V; ++j) colsum[j] += x[i * V + j];
        const double seen = static_cast<double>(p.n_samples_seen), t = seen + static_cast<double>(m);
        // The updated mean weights the old mean by the rows already seen; in the second chunk seen
        // = 20 and t = 40.
        for (uint64_t j = 0; j < V; ++j) mean[j] = (p.mean[j] * seen + colsum[j]) / t;
        Mat a;
        // The first chunk stacks only its 20 rows, centred by the updated mean.
        if (chunk == 0) {
            for (uint64_t i = 0; i < m; ++i)
                for (uint64_t j = 0; j < V; ++j) a.push_back(x[i * V + j] - mean[j]);
        } else {
            // Later chunks stack r rows of singular value times component, then the chunk's rows
            // centred by the chunk's own mean, then one mean-shift row scaled by sqrt(seen * m /
            // t); with seen = m = 20 that factor is sqrt(10), and q = 5 + 20 + 1 = 26.
            for (uint64_t i = 0; i < r; ++i)
                for (uint64_t j = 0; j < V; ++j) a.push_back((*p.singular_values)[i] * (*p.components)[i * V + j]);
            for (uint64_t i = 0; i < m; ++i)
                for (uint64_t j = 0; j < V; ++j) a.push_back(x[i * V + j] - colsum[j] / static_cast<double>(m));
            const double f = std::sqrt(seen * static_cast<double>(m) / t);
            for (uint64_t j = 0; j < V; ++j) a.push_back(f * (p.mean[j] - colsum[j] / static_cast<double>(m)));
        }
        const uint64_t q = a.size() / V;
        Mat gram(q * q);
        // Each Gram entry is summed over the columns in index order, the order a faster product
        // must reproduce.
        for (uint64_t i = 0; i < q; ++i)
            for (uint64_t l = 0; l < q; ++l) {
                double sum = 0.0;
                for (uint64_t j = 0; j < V; ++j) sum += a[i * V + j] * a[l * V + j];
                gram[i * q + l] = sum;
            }
        // A cap of 100 q^2 rotations; a missing result fails the assertion below.
        const auto eig = linalg::jacobi_eigen(gram, q, 100 * q * q);
        ASSERT_TRUE(eig.has_value());
        p.partial_fit(x, m);
        for (uint64_t i = 0; i < r; ++i) {
            // Negative eigenvalues from rounding clamp to zero before the square root, so no
            // singular value becomes NaN.
            const double s = std::sqrt(std::max(eig->first[i], 0.0));
            EXPECT_EQ((*p.singular_values)[i], s) << chunk << " axis " << i;
            // The component up to the sign rule's flip.
            for (uint64_t j = 0; j < V; ++j) {
                double sum = 0.0;
                // Component i is A^T v_i / s_i; only magnitudes are compared, since the sign rule
                // may flip a whole axis.
                for (uint64_t l = 0; l < q; ++l) sum += a[l * V + j] * eig->second[l * q + i];
                EXPECT_EQ(std::fabs((*p.components)[i * V + j]), std::fabs(sum / s)) << chunk << " axis " << i;
            }
        }
    }
}

TEST(TensorLda, FewRowsLeaveTrailingAxesZeroAndFloored) {
    auto p = tlda::IncrementalPca::create(4, 6);
    p.partial_fit(Mat{1, 0, 2, 0, 0, 1, 0, 3, 0, 1, 1, 0}, 2);  // two rows: rank 1 once centred
    const auto& sv = *p.singular_values;
    EXPECT_GT(sv[0], 0.0);
    // Two centred rows have rank at most 1, so axes 2 and 3 must be exactly zero; axis 1 is not
    // checked.
    EXPECT_EQ(sv[2], 0.0);
    EXPECT_EQ(sv[3], 0.0);
    for (uint64_t j = 0; j < 6; ++j) EXPECT_EQ((*p.components)[3 * 6 + j], 0.0);
    const auto ev = p.variances();
    // variances() floors each variance at 1e-12 instead of returning zero.
    EXPECT_EQ(ev[2], 1e-12);
    EXPECT_EQ(ev[3], 1e-12);
    // Sign rule: the largest entry of every non-zero axis is positive.
    const double* row = &(*p.components)[0];
    double big = 0.0;
    // The strict > keeps the first entry of largest magnitude, and the sign rule must have made
    // that entry positive.
    for (uint64_t j = 0; j < 6; ++j)
        if (std::fabs(row[j]) > std::fabs(big)) big = row[j];
    EXPECT_GT(big, 0.0);
}

TEST(TensorLda, TrainingSightingStepsAndHistory) {
    const uint64_t V = 12;
    struct Case { uint64_t n, batch, steps; };
    // The expected steps are ceil(n / batch): 25 / 10 gives 3, 20 / 10 gives 2, 7 / 1 gives 7 and
    // 5 / 50 gives 1.
    for (const Case c : {Case{25, 10, 3}, Case{20, 10, 2}, Case{7, 1, 7}, Case{5, 50, 1}}) {
        const Mat x = planted_counts(c.n, V, 2);
        auto s = tlda::TldaStream::create(config(3, V, 3, 128, c.batch));
        // The first call with key -4 only folds the data; the second, a repeat sighting, trains
        // and records one history entry whose first field is the step count.
        s.partial_fit(x, c.n, -4);
        s.partial_fit(x, c.n, -4);
        EXPECT_EQ(s.sgd_steps, c.steps) << c.n << " / " << c.batch;
        ASSERT_EQ(s.history.size(), 1u);
        EXPECT_EQ(s.history[0].first, c.steps);
        EXPECT_EQ(s.sightings.at(-4), 1u);
        // SGD steps must keep every factor column at unit length.
        expect_unit_columns(s.factors, 3, 3);
    }
}

// The stream's state that a stopped call must leave as it was.
auto stream_state(const tlda::TldaStream& s) {
    // The tuple copies every field a call may change, so a single == compares the whole state.
    return std::make_tuple(s.mean, s.pca.mean, s.pca.components, s.pca.singular_values, s.pca.n_samples_seen,
                           s.factors, s.history, s.sightings, s.n_docs_seen, s.sgd_steps);
}

TEST(TensorLda, StoppedStreamCallsChangeNothing) {
    // The stop answers at its k-th check: the first sighting stops in its column sums or between
    // its PCA chunks, the training one in the whitening or between its steps, finalize in its
    // product; a stop that never comes gives what the plain call gives.
    const uint64_t V = 12, n = 300;
    const Mat x = planted_counts(n, V, 3);
    // stop_at(k) keeps its count in a shared counter: check j answers ++j < k, so the k-th check
    // is the first to answer false; stop_at(1) stops at once and stop_at(UINT64_MAX) never stops.
    const auto stop_at = [](uint64_t k) {
        auto calls = std::make_shared<uint64_t>(0);
        return ProgressFn::check_only([calls, k] { return ++*calls < k; }, std::chrono::nanoseconds{0});
    };
    auto plain = tlda::TldaStream::create(config(3, V, 4, 16, 10));
    // s holds the state before each pass and plain holds the state after an uninterrupted call.
    auto s = plain;
    for (int pass = 0; pass < 2; ++pass) {  // the first sighting, then a training one
        ASSERT_TRUE(plain.partial_fit(x, n, 0));
        uint64_t k = 1;
        // k grows until a call runs to completion; every smaller k stops somewhere inside the call
        // and must leave its copy equal to s.
        for (;; ++k) {
            // Each attempt runs on a fresh copy, so a stopped call cannot carry changes into the
            // next attempt.
            auto t = s;
            if (t.partial_fit(x, n, 0, stop_at(k))) {
                EXPECT_EQ(stream_state(t), stream_state(plain));
                break;
            }
            EXPECT_EQ(stream_state(t), stream_state(s)) << pass << " " << k;
        }
        EXPECT_GT(k, 20u);  // checks in both phases of the call
        // After these two lines both s and plain hold the state after this pass, ready for the
        // next pass or for finalize.
        s = std::move(plain);
        plain = s;
    }
    // A stop at the first check makes finalize return no value.
    EXPECT_FALSE(s.finalize(stop_at(1)).has_value());
    const auto a = plain.finalize(), b = s.finalize(stop_at(UINT64_MAX));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->topic_word, b->topic_word);
    EXPECT_EQ(a->weights, b->weights);
}

TEST(TensorLda, StepKeepsUnitColumnsAndZeroColumnsZero) {
    Mat f = {1, 0, 0, 1, 0, 0};  // 3 x 2
    const Mat y = {1, 2, 0, -1, 0, 1};  // 2 x 3
    // One step on orthonormal 3 x 2 factors with the data y must leave unit columns; the remaining
    // arguments are only passed through here.
    tlda::partial_fit_step(f, y, 3, 2, 1.0, 1.0, 0.05, 2);
    expect_unit_columns(f, 3, 2);
    Mat z = {0, 1, 0, 0, 0, 0};  // column 0 is zero: stays zero under the 1e-12 floor
    tlda::partial_fit_step(z, Mat{0, 0, 0}, 3, 2, 1.0, 1.0, 0.0, 1);
    // Column 0 of the row-major 3 x 2 matrix z is entries 0, 2 and 4.
    EXPECT_EQ(z[0], 0.0);
    EXPECT_EQ(z[2], 0.0);
    EXPECT_EQ(z[4], 0.0);
}

TEST(TensorLda, RecoveryWeightsAndZeroTopic) {
    // V = 3, r = 1, K = 2: topic 1's column clips to zero everywhere.
    const Mat u = {1, 2, 3};
    const Mat f = {1, -1};
    const std::vector<double> m1 = {0, 0, 0};
    // u f is the 3 x 2 matrix with column 0 = (1, 2, 3) and column 1 = (-1, -2, -3); negative
    // entries clip to zero, which gives the raw matrix below.
    const auto rec = *tlda::recover_params(u, f, m1, 0.0, 2.5, 3, 1, 2);
    EXPECT_EQ(rec.unwhitened_raw, (Mat{1, 0, 2, 0, 3, 0}));
    EXPECT_EQ(rec.topic_word[1], (std::vector<double>{0, 0, 0}));
    // Topic 0 normalises (1, 2, 3) by its sum 6, so word 2 gets 0.5.
    EXPECT_NEAR(rec.topic_word[0][2], 0.5, 1e-15);
    EXPECT_NEAR(rec.weights[0] + rec.weights[1], 2.5, 1e-12);
    // The weights split 2.5 in proportion to squared column norms floored at 1e-12: column 0 has 1
    // + 4 + 9 = 14 and column 1 has 0, so weight 1 is 2.5 * 1e-12 / (14 + 1e-12).
    EXPECT_NEAR(rec.weights[1], 2.5 * 1e-12 / (14.0 + 1e-12), 1e-20);
    // With 0.3 in the fourth argument instead of 0, each topic row, the all-zero one included,
    // must sum to one.
    const auto smoothed = *tlda::recover_params(u, f, m1, 0.3, 1.0, 3, 1, 2);
    for (const auto& row : smoothed.topic_word) {
        double sum = 0.0;
        for (double x : row) sum += x;
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
}

TEST(TensorLda, InferenceIsSeededAndEmptyRowsTakeThePrior) {
    const Mat raw = {0.5, 0.1, 0.4, 0.1, 0.1, 0.8};  // V = 3, K = 2
    const std::vector<double> w = {0.3, 0.9};
    const Mat counts = {2, 1, 0, 0, 0, 0, 0, 1, 4};
    // Two calls with the same arguments, seed included, must agree exactly.
    const auto a = *tlda::predict_doc_topics(counts, raw, w, 2, 3, 30, 5);
    EXPECT_EQ(a, *tlda::predict_doc_topics(counts, raw, w, 2, 3, 30, 5));
    // Document 1 has no counts, so its topics are the prior weights normalised: 0.3 / 1.2 = 0.25
    // and 0.9 / 1.2 = 0.75.
    EXPECT_NEAR(a[1][0], 0.25, 1e-15);
    EXPECT_NEAR(a[1][1], 0.75, 1e-15);
    // Document 0 is mostly word 0, where topic 0 has 0.5 against 0.1, and document 2 is mostly
    // word 2, where topic 1 has 0.8, so document 0 leans further to topic 0.
    EXPECT_GT(a[0][0], a[2][0]);
}

TEST(TensorLda, FitRecoversPlantedTopicsAndIsDeterministic) {
    const uint64_t V = 30, n = 90;
    const Mat x = planted_counts(n, V, 4);
    corpus::Corpus c;
    for (uint64_t j = 0; j < V; ++j) c.vocabulary.push_back("w" + std::to_string(j));
    // Rebuilds each document as a token list by repeating word j as many times as its count.
    for (uint64_t d = 0; d < n; ++d) {
        std::vector<uint32_t> doc;
        for (uint64_t j = 0; j < V; ++j)
            for (int t = 0; t < static_cast<int>(x[d * V + j]); ++t) doc.push_back(static_cast<uint32_t>(j));
        c.documents.push_back(doc);
    }
    tlda::TensorLdaSettings s;
    s.num_topics = 3;
    s.n_eigenvec = 4;  // centring leaves K - 1 topic dimensions: one more axis keeps them all
    const auto a = tlda::fit(s, c, 200, ProgressFn{});
    const auto b = tlda::fit(s, c, 200, ProgressFn{});
    EXPECT_EQ(a.model.topic_word, b.model.topic_word);
    EXPECT_EQ(a.model.doc_topic, b.model.doc_topic);
    // Each topic leans to one planted block (the recovery adds the mean to every topic, so no
    // topic is pure), and the blocks differ.
    std::vector<int> seen(3, 0);
    for (const auto& row : a.model.topic_word) {
        std::vector<double> mass(3, 0.0);
        // With V = 30 each planted block is 10 words wide, so j / 10 is the block of word j.
        for (uint64_t j = 0; j < V; ++j) mass[j / 10] += row[j];
        const auto top = std::max_element(mass.begin(), mass.end()) - mass.begin();
        EXPECT_GT(mass[top], 0.6);
        ++seen[top];
    }
    // Each block must lead exactly one topic.
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 1}));
    // Zero iterations still give a topic row for every document, but no history and no
    // convergence.
    const auto none = tlda::fit(s, c, 0, ProgressFn{});
    EXPECT_TRUE(none.model.fit_history.empty());
    EXPECT_FALSE(none.model.converged);
    EXPECT_EQ(none.model.doc_topic.size(), n);
}

TEST(Linalg, JacobiPivotCacheMatchesThePlainSearch) {
    // The plain classical search, for reference: first largest magnitude in row order.
    auto reference = [](Mat a, size_t n, size_t cap) -> std::optional<std::pair<std::vector<double>, Mat>> {
        Mat v(n * n, 0.0);
        for (size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
        size_t rotations = 0;
        while (n > 1) {
            // The search starts from entry (0, 1) and replaces it only on a strictly larger
            // magnitude, so ties go to the first entry in row order.
            size_t p = 0, q = 1;
            double best = std::fabs(a[1]);
            for (size_t i = 0; i < n; ++i)
                for (size_t j = i + 1; j < n; ++j)
                    if (std::fabs(a[i * n + j]) > best) best = std::fabs(a[i * n + j]), p = i, q = j;
            // Once every off-diagonal magnitude is below 1e-12, the rotations stop.
            if (best < 1e-12) break;
            const double apq = a[p * n + q];
            // t is the smaller-magnitude root of t^2 + 2 theta t - 1 = 0, which keeps the rotation
            // angle at most pi/4; tau gives the update in its incremental form.
            const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
            const double t = theta >= 0.0 ? 1.0 / (theta + std::sqrt(theta * theta + 1.0))
                                          : -1.0 / (std::sqrt(theta * theta + 1.0) - theta);
            const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c, tau = s / (1.0 + c);
            a[p * n + p] -= t * apq;
            a[q * n + q] += t * apq;
            a[p * n + q] = a[q * n + p] = 0.0;
            // Every other index j reads the column entries a[j][p] and a[j][q], which matters when
            // the input is not symmetric.
            for (size_t j = 0; j < n; ++j) {
                if (j == p || j == q) continue;
                const double x = a[j * n + p], y = a[j * n + q];
                a[j * n + p] = a[p * n + j] = x - s * (y + tau * x);
                a[j * n + q] = a[q * n + j] = y + s * (x - tau * y);
            }
            // Accumulates the rotation into columns p and q of the eigenvector matrix.
            for (size_t r = 0; r < n; ++r) {
                const double x = v[r * n + p], y = v[r * n + q];
                v[r * n + p] = x - s * (y + tau * x);
                v[r * n + q] = y + s * (x - tau * y);
            }
            // Reaching the cap returns no value, matching the library's result when it does not
            // converge.
            if (++rotations == cap) return std::nullopt;
        }
        return std::make_pair(std::vector<double>(), v);  // compared through the library's sort
    };
    rng::ChaCha8 g = rng::ChaCha8::from_u64(3);
    // Uniform entries, small integers (ties everywhere), an input that is not symmetric (each
    // rotation reads columns), and a rank-3 Gram matrix (a few large entries, many tiny ones).
    enum Kind { uniform, ties, unsymmetric, low_rank };
    // Sizes from 2 to 67: one rotation at n = 2, then larger matrices.
    for (size_t n : {2, 5, 17, 40, 67}) {
        for (Kind kind : {uniform, ties, unsymmetric, low_rank}) {
            Mat a(n * n);
            for (size_t i = 0; i < n; ++i)
                for (size_t j = i; j < n; ++j)
                    a[i * n + j] = a[j * n + i] = kind == ties ? static_cast<double>(g.index(3)) : g.uniform() - 0.5;
            // The unsymmetric kind overwrites every entry independently.
            if (kind == unsymmetric)
                for (double& x : a) x = g.uniform() - 0.5;
            // A rank-3 Gram matrix B^T B, with B 3 x n.
            if (kind == low_rank) {
                Mat b(3 * n);
                for (double& x : b) x = g.uniform() - 0.5;
                for (size_t i = 0; i < n; ++i)
                    for (size_t j = 0; j < n; ++j) {
                        double sum = 0.0;
                        for (size_t k = 0; k < 3; ++k) sum += b[k * n + i] * b[k * n + j];
                        a[i * n + j] = sum;
                    }
            }
            const auto got = linalg::jacobi_eigen(a, n, 100 * n * n);
            const auto want = reference(a, n, 100 * n * n);
            ASSERT_EQ(got.has_value(), want.has_value()) << n << " kind " << kind;
            if (!got) continue;
            // Same rotations give the same eigenvector columns (up to the library's ordering).
            const Mat& gv = got->second;
            // Each library eigenvector column must equal some reference column bit for bit, since
            // the library may order its columns differently.
            for (size_t col = 0; col < n; ++col) {
                bool found = false;
                for (size_t c2 = 0; c2 < n && !found; ++c2) {
                    bool same = true;
                    for (size_t r = 0; r < n && same; ++r) same = gv[r * n + col] == want->second[r * n + c2];
                    found = same;
                }
                EXPECT_TRUE(found) << "n " << n << " kind " << kind << " column " << col;
            }
        }
    }
}

TEST(Linalg, MatmulAtEqualsTransposedProduct) {
    const Mat a = {1, 0, 2, -1, 3, 0};  // 3 x 2
    const Mat b = {1, 2, 3, 4, 5, 6};  // 3 x 2
    // matmul_at(a, b, 3, 2, 2) must give the same bits as forming A^T explicitly and multiplying.
    EXPECT_EQ(linalg::matmul_at(a, b, 3, 2, 2), linalg::matmul(linalg::transpose(a, 3, 2), b, 2, 3, 2));
}
