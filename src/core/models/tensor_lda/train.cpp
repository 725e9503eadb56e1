#include "models/tensor_lda/train.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "base/arrays.h"
#include "base/error.h"
#include "math/linalg.h"

namespace morvel::tlda {

void check_fit_shape(const TensorLdaSettings& s, uint64_t D, uint64_t V) {
    const uint64_t K = s.num_topics, r = s.rank();
    if (D < K) throw ValueError(fmt::format("corpus must have at least num_topics={} documents, got {}", K, D));
    if (V < K) throw ValueError("vocabulary must have at least num_topics words");
    if (r > std::min(D, V))
        throw ValueError(
            fmt::format("whitening rank n_eigenvec={} cannot exceed min(num_docs, vocab_size)={}", r, std::min(D, V)));
}

Whitening randomized_whitening(std::span<const double> a, uint64_t n, uint64_t V, uint64_t r, uint64_t seed) {
    const uint64_t p = std::min({r + 5, n, V});
    rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
    Mat omega(arrays::table_cells<double>(V, p));
    for (size_t i = 0; i < omega.size(); i += 2) {
        const double u1 = rng::uniform_real(g);
        const double u2 = rng::uniform_real(g);
        const double radius = std::sqrt(-2.0 * std::log(std::max(u1, 1e-15)));
        const double angle = 2.0 * std::numbers::pi * u2;
        omega[i] = radius * std::cos(angle);
        if (i + 1 < omega.size()) omega[i + 1] = radius * std::sin(angle);
    }
    Mat q = linalg::qr_reduced(linalg::matmul(a, omega, n, V, p), n, p).first;
    for (int it = 0; it < 2; ++it) {
        const Mat qv = linalg::qr_reduced(linalg::matmul_at(a, q, n, V, p), V, p).first;
        q = linalg::qr_reduced(linalg::matmul(a, qv, n, V, p), n, p).first;
    }
    // B = Q^T A (p x V), kept beside its transpose.
    const Mat bt = linalg::matmul_at(a, q, n, V, p);
    const Mat b = linalg::transpose(bt, V, p);
    const Mat gram = linalg::matmul(b, bt, p, V, p);
    // Classical Jacobi needs several times p(p-1)/2 rotations; the cap follows the incremental
    // whitening's 100 p^2, which leaves every result that a smaller cap reached unchanged.
    const auto eig = linalg::jacobi_eigen(gram, p, 100 * p * p);
    if (!eig) throw RuntimeError("SVD failed in whitening");
    const auto& [values, vectors] = *eig;
    Mat vm = linalg::matmul(bt, vectors, V, p, p);
    std::vector<double> s(p);
    for (uint64_t i = 0; i < p; ++i) s[i] = std::sqrt(std::max(values[i], 0.0));
    for (uint64_t j = 0; j < V; ++j)
        for (uint64_t i = 0; i < p; ++i) vm[j * p + i] = s[i] > 1e-12 ? vm[j * p + i] / s[i] : 0.0;
    Whitening w;
    w.wh.resize(arrays::table_cells<double>(V, r));
    w.unwh.resize(V * r);
    for (uint64_t i = 0; i < r; ++i) {
        const double root = std::sqrt(std::max(s[i] * s[i] / static_cast<double>(n), 1e-12));
        for (uint64_t j = 0; j < V; ++j) {
            w.wh[j * r + i] = vm[j * p + i] / root;
            w.unwh[j * r + i] = vm[j * p + i] * root;
        }
    }
    return w;
}

FitOutcome fit(const TensorLdaSettings& s, const corpus::Corpus& corpus, uint64_t iterations,
               const ProgressFn& progress) {
    const uint64_t n = corpus.documents.size(), V = corpus.vocabulary.size();
    check_fit_shape(s, n, V);
    const uint64_t K = s.num_topics, r = s.rank();

    const Mat x = count_matrix(corpus.documents, V);
    std::vector<double> m1(V, 0.0);
    for (uint64_t d = 0; d < n; ++d)
        for (uint64_t j = 0; j < V; ++j) m1[j] += x[d * V + j];
    for (double& v : m1) v /= static_cast<double>(n);

    // One n x V buffer beside the counts: first the scaled centred matrix that is whitened, then
    // the unscaled centred rows that are projected.
    Mat a(x.size());
    const double scale = std::sqrt(1.0 + s.alpha_0);
    for (uint64_t d = 0; d < n; ++d)
        for (uint64_t j = 0; j < V; ++j) a[d * V + j] = (x[d * V + j] - m1[j]) * scale;
    const Whitening w = randomized_whitening(a, n, V, r, s.seed);
    for (uint64_t d = 0; d < n; ++d)
        for (uint64_t j = 0; j < V; ++j) a[d * V + j] = x[d * V + j] - m1[j];
    const Mat y = linalg::matmul(a, w.wh, n, V, r);
    a = Mat{};

    // The same stream the normals came from, restarted.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(s.seed);
    Mat factors = initial_factors(g, r, K);
    FitOutcome out;
    TensorLdaModel& model = out.model;
    const uint64_t bs = std::max<uint64_t>(s.batch_size, 1);
    for (uint64_t e = 1; e <= iterations; ++e) {
        const Mat before = factors;
        for (uint64_t start = 0; start < n; start += bs) {
            const uint64_t h = std::min(bs, n - start);
            partial_fit_step(factors, std::span<const double>(y).subspan(start * r, h * r), r, K, s.alpha_0, s.theta,
                             s.learning_rate, h);
        }
        const double delta = largest_change(factors, before);
        model.fit_history.emplace_back(e, delta);
        if (e >= 10 && delta < 1e-5) {
            model.converged = true;
            // The answer is ignored: an error left pending is raised by the caller all the same.
            if (progress)
                progress.bare(e, e);
            else if (!progress.keep_going_now())
                out.stopped = true;
            if (out.stopped) return out;
            break;
        }
        const bool go = progress ? progress.bare(e, iterations) : progress.keep_going_now();
        if (!go) {
            out.stopped = true;
            return out;
        }
    }

    Recovered rec = recover_params(w.unwh, factors, m1, s.smoothing, s.alpha_0, V, r, K);
    model.topic_word = std::move(rec.topic_word);
    model.unwhitened_raw = std::move(rec.unwhitened_raw);
    model.weights = std::move(rec.weights);
    model.doc_topic = predict_doc_topics(x, model.unwhitened_raw, model.weights, K, V, s.n_iter_test, s.seed);
    model.num_topics = K;
    model.vocab_size = V;
    model.alpha_0 = s.alpha_0;
    return out;
}

}  // namespace morvel::tlda
