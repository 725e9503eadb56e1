#include "models/tensor_lda/train.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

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

std::optional<Whitening> randomized_whitening(std::span<const double> a, uint64_t n, uint64_t V, uint64_t r,
                                              uint64_t seed, const ProgressFn& stop) {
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
    // The products with the n x V matrix ask `stop` as they go.
    std::optional<Mat> aq = linalg::matmul(a, omega, n, V, p, stop);
    if (!aq) return std::nullopt;
    Mat q = linalg::qr_reduced(*aq, n, p).first;
    for (int it = 0; it < 2; ++it) {
        const std::optional<Mat> atq = linalg::matmul_at(a, q, n, V, p, stop);
        if (!atq) return std::nullopt;
        const Mat qv = linalg::qr_reduced(*atq, V, p).first;
        aq = linalg::matmul(a, qv, n, V, p, stop);
        if (!aq) return std::nullopt;
        q = linalg::qr_reduced(*aq, n, p).first;
    }
    // B = Q^T A (p x V), kept beside its transpose.
    const std::optional<Mat> bt_or = linalg::matmul_at(a, q, n, V, p, stop);
    if (!bt_or) return std::nullopt;
    const Mat& bt = *bt_or;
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

    // The moments and the whitening pass over the n x V counts several times: each pass asks
    // `progress` for a stop once a block of rows, and a stop returns at once.
    FitOutcome out;
    TensorLdaModel& model = out.model;
    const auto stopped = [&] {
        out.stopped = true;
        return std::move(out);
    };
    const auto stop_before_row = [&](uint64_t d) {
        return d % kRowBlock == 0 && !progress.keep_going_outlined(kRowBlock * V);
    };
    const Mat x = count_matrix(corpus.documents, V);
    std::vector<double> m1(V, 0.0);
    for (uint64_t d = 0; d < n; ++d) {
        if (stop_before_row(d)) return stopped();
        for (uint64_t j = 0; j < V; ++j) m1[j] += x[d * V + j];
    }
    for (double& v : m1) v /= static_cast<double>(n);

    // One n x V buffer beside the counts: first the scaled centred matrix that is whitened, then
    // the unscaled centred rows that are projected.
    Mat a(x.size());
    const double scale = std::sqrt(1.0 + s.alpha_0);
    for (uint64_t d = 0; d < n; ++d) {
        if (stop_before_row(d)) return stopped();
        for (uint64_t j = 0; j < V; ++j) a[d * V + j] = (x[d * V + j] - m1[j]) * scale;
    }
    const std::optional<Whitening> w = randomized_whitening(a, n, V, r, s.seed, progress);
    if (!w) return stopped();
    for (uint64_t d = 0; d < n; ++d) {
        if (stop_before_row(d)) return stopped();
        for (uint64_t j = 0; j < V; ++j) a[d * V + j] = x[d * V + j] - m1[j];
    }
    const std::optional<Mat> y_or = linalg::matmul(a, w->wh, n, V, r, progress);
    if (!y_or) return stopped();
    const Mat& y = *y_or;
    a = Mat{};

    // The same stream the normals came from, restarted.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(s.seed);
    Mat factors = initial_factors(g, r, K);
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

    std::optional<Recovered> rec = recover_params(w->unwh, factors, m1, s.smoothing, s.alpha_0, V, r, K, progress);
    if (!rec) return stopped();
    model.topic_word = std::move(rec->topic_word);
    model.unwhitened_raw = std::move(rec->unwhitened_raw);
    model.weights = std::move(rec->weights);
    std::optional<Rows> theta =
        predict_doc_topics(x, model.unwhitened_raw, model.weights, K, V, s.n_iter_test, s.seed, progress);
    if (!theta) return stopped();
    model.doc_topic = std::move(*theta);
    model.num_topics = K;
    model.vocab_size = V;
    model.alpha_0 = s.alpha_0;
    return out;
}

}  // namespace morvel::tlda
