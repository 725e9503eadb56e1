/*
 * Fits a tensor-decomposition topic model from streamed batches of count rows, then recovers
 * topics and infers document proportions. TldaStream::partial_fit has two roles. On a batch
 * index's first sighting it folds the batch into a running mean and an IncrementalPca. On every
 * later sighting it whitens the batch through that PCA and runs SGD steps (partial_fit_step) on
 * the r x K factors. The whitening must therefore be seen before training. finalize maps the
 * factors back to word space through recover_params. predict_doc_topics then runs Dirichlet
 * variational updates of document proportions against the recovered raw matrix and weights. Stop
 * requests return nullopt or false and leave the committed state unchanged.
 */
#include "models/tensor_lda/estimator.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/arrays.h"
#include "base/error.h"
#include "math/linalg.h"
#include "math/ordered_gemm.h"

namespace morvel::tlda {

double uniform_pm1(rng::ChaCha8& g) {
    for (;;) {
        // With the exponent bits of 1.0 fixed and 52 random mantissa bits, the double lies in [1,
        // 2), so v lies in [-1, 1).
        const uint64_t bits = 0x3FF0000000000000ULL | (g.next_u64() >> 12);
        const double v = 2.0 * (std::bit_cast<double>(bits) - 1.0) - 1.0;
        if (v < 1.0) return v;
    }
}

Mat initial_factors(rng::ChaCha8& g, uint64_t r, uint64_t K) {
    Mat a(r * K);
    for (double& x : a) x = uniform_pm1(g);
    // Orthonormalising r x K random entries gives starting factors with unit, mutually orthogonal
    // columns.
    return linalg::qr_reduced(a, r, K).first;
}

// ---- incremental PCA

IncrementalPca IncrementalPca::create(uint64_t r, uint64_t V) {
    IncrementalPca p;
    p.mean.assign(V, 0.0);
    p.n_components = r;
    p.n_features = V;
    return p;
}

// c holds m rows of V. The first call decomposes the rows centred on the new mean. Later calls
// decompose a stack of q = r + m + 1 rows: the old components scaled by their singular values, the
// batch centred on its own mean, and one mean-correction row.
void IncrementalPca::partial_fit(std::span<const double> c, uint64_t m) {
    const uint64_t V = n_features, r = n_components;
    const uint64_t seen = n_samples_seen, t = seen + m;
    std::vector<double> colsum(V, 0.0);
    for (uint64_t i = 0; i < m; ++i)
        for (uint64_t j = 0; j < V; ++j) colsum[j] += c[i * V + j];
    std::vector<double> new_mean(V);
    for (uint64_t j = 0; j < V; ++j)
        new_mean[j] = (mean[j] * static_cast<double>(seen) + colsum[j]) / static_cast<double>(t);

    Mat a;
    uint64_t q = 0;
    if (!components || !singular_values) {
        q = m;
        a.resize(arrays::table_cells<double>(q, V));
        for (uint64_t i = 0; i < m; ++i)
            for (uint64_t j = 0; j < V; ++j) a[i * V + j] = c[i * V + j] - new_mean[j];
    } else {
        q = r + m + 1;
        a.resize(arrays::table_cells<double>(q, V));
        for (uint64_t i = 0; i < r; ++i)
            for (uint64_t j = 0; j < V; ++j) a[i * V + j] = (*singular_values)[i] * (*components)[i * V + j];
        for (uint64_t i = 0; i < m; ++i)
            for (uint64_t j = 0; j < V; ++j)
                a[(r + i) * V + j] = c[i * V + j] - colsum[j] / static_cast<double>(m);
        // The correction row's weight restores the variance lost by centring on separate means.
        // For example, seen = 100 and m = 20 give sqrt(2000 / 120) ≈ 4.08.
        const double f = std::sqrt(static_cast<double>(seen) * static_cast<double>(m) / static_cast<double>(t));
        for (uint64_t j = 0; j < V; ++j) a[(r + m) * V + j] = f * (mean[j] - colsum[j] / static_cast<double>(m));
    }

    // G = A A^T, each sum over the columns in order, through the ordered kernel: blocks of rows
    // from the diagonal rightwards, then mirrored. (The products of zero entries that the plain
    // loop skipped add +0 to a sum that starts at +0, so a finite A gives the same bits.)
    Mat at(arrays::table_cells<double>(V, q));
    linalg::transpose_into(a.data(), q, V, at.data());
    Mat g(q * q, 0.0);
    constexpr uint64_t kRows = 16;
    for (uint64_t i0 = 0; i0 < q; i0 += kRows) {
        const uint64_t i1 = std::min(q, i0 + kRows);
        // Only the block from the diagonal rightwards is accumulated, and the lower triangle is
        // copied from it below.
        linalg::gemm_acc_ordered(&a[i0 * V], V, 1, &at[i0], q, &g[i0 * q + i0], q, i1 - i0, V, q - i0);
    }
    for (uint64_t i = 0; i < q; ++i)
        for (uint64_t l = i + 1; l < q; ++l) g[l * q + i] = g[i * q + l];
    // The eigenvectors of the q x q Gram matrix give A's right singular vectors as A^T v /
    // sqrt(lambda), which is cheaper than decomposing A when q < V.
    const auto eig = linalg::jacobi_eigen(g, q, 100 * q * q);
    if (!eig) throw RuntimeError("Jacobi eigensolve failed in incremental whitening");
    const auto& [values, vectors] = *eig;

    // Component i = sum over l in order of A's row l times eigenvector entry (l, i), divided by its
    // singular value; a component without one stays zero.
    const uint64_t kept = std::min(r, q);
    std::vector<double> sv(r, 0.0);
    Mat comp(arrays::table_cells<double>(r, V), 0.0);
    linalg::gemm_acc_ordered(vectors.data(), 1, q, a.data(), V, comp.data(), V, kept, q, V);
    for (uint64_t i = 0; i < kept; ++i) {
        // Negative eigenvalues from rounding are clamped to 0 before the square root.
        const double s = std::sqrt(std::max(values[i], 0.0));
        sv[i] = s;
        double* row = &comp[i * V];
        // Also true for NaN, so a zero or undefined singular value leaves a zero row rather than
        // dividing by it.
        if (!(s > 1e-12))
            std::fill(row, row + V, 0.0);
        else
            for (uint64_t j = 0; j < V; ++j) row[j] /= s;
    }
    // Sign rule: the entry of largest magnitude (the first of equals) is made positive.
    for (uint64_t i = 0; i < r; ++i) {
        double* row = &comp[i * V];
        uint64_t at = 0;
        double best = std::fabs(row[0]);
        for (uint64_t j = 1; j < V; ++j)
            if (std::fabs(row[j]) > best) {
                best = std::fabs(row[j]);
                at = j;
            }
        if (row[at] < 0.0)
            for (uint64_t j = 0; j < V; ++j) row[j] = -row[j];
    }
    components = std::move(comp);
    singular_values = std::move(sv);
    mean = std::move(new_mean);
    n_samples_seen = t;
}

// Requires singular_values set, i.e. at least one partial_fit. Each variance is s^2 / n with n
// floored at 1. The 1e-12 floor keeps whiten's division by sqrt(variance) finite for zero
// components.
std::vector<double> IncrementalPca::variances() const {
    const double n = static_cast<double>(std::max<uint64_t>(n_samples_seen, 1));
    std::vector<double> ev(n_components);
    for (uint64_t c = 0; c < n_components; ++c) {
        const double s = (*singular_values)[c];
        ev[c] = std::max(s * s / n, 1e-12);
    }
    return ev;
}

// ---- stream

TldaStream TldaStream::create(const StreamConfig& c) {
    TldaStream s;
    s.num_topics = c.num_topics;
    s.vocab_size = c.vocab_size;
    s.n_eigenvec = c.n_eigenvec.value_or(c.num_topics);
    s.alpha_0 = c.alpha_0;
    s.theta = c.theta;
    s.learning_rate = c.learning_rate;
    // A zero batch size would make the chunk loops below advance by 0 forever, hence the floor of
    // 1.
    s.batch_size = std::max<uint64_t>(c.batch_size, 1);
    s.pca_batch_size = std::max<uint64_t>(c.pca_batch_size, 1);
    s.smoothing = c.smoothing;
    s.mean.assign(c.vocab_size, 0.0);
    s.pca = IncrementalPca::create(s.n_eigenvec, c.vocab_size);
    rng::ChaCha8 g = rng::ChaCha8::from_u64(c.seed);
    s.factors = initial_factors(g, s.n_eigenvec, c.num_topics);
    return s;
}

// Each of the n count rows is centred on the stream's mean, projected on each PCA axis and divided
// by that axis's standard deviation, giving n x r whitened rows. The stop is polled every
// kRowBlock rows with that block's estimated cost.
std::optional<Mat> TldaStream::whiten(std::span<const double> counts, uint64_t n, const ProgressFn& stop) const {
    const uint64_t V = vocab_size, r = n_eigenvec;
    const std::vector<double> ev = pca.variances();
    const Mat& comp = *pca.components;
    Mat y(arrays::table_cells<double>(n, r), 0.0);
    std::vector<double> centred(V);
    for (uint64_t d = 0; d < n; ++d) {
        if (d % kRowBlock == 0 && !stop.keep_going_outlined(kRowBlock * V * r)) return std::nullopt;
        for (uint64_t j = 0; j < V; ++j) centred[j] = counts[d * V + j] - mean[j];
        for (uint64_t c = 0; c < r; ++c) {
            const double* axis = &comp[c * V];
            double z = 0.0;
            for (uint64_t j = 0; j < V; ++j) z += centred[j] * axis[j];
            y[d * r + c] = z / std::sqrt(ev[c]);
        }
    }
    return y;
}

double largest_change(const Mat& now, const Mat& before) {
    double delta = 0.0;
    for (size_t i = 0; i < now.size(); ++i) {
        const double d = std::fabs(now[i] - before[i]);
        if (d > delta) delta = d;
    }
    return delta;
}

bool TldaStream::partial_fit(std::span<const double> counts, uint64_t n, int64_t batch_index, const ProgressFn& stop) {
    const uint64_t V = vocab_size, r = n_eigenvec, K = num_topics;
    // sightings maps a batch index to how many training passes it has had; its presence means the
    // batch already entered the mean and whitening.
    if (!sightings.contains(batch_index)) {
        // First sighting: work on copies and commit only once every chunk folded in, so a failed
        // eigensolve or a stop leaves the stream as it was and a retry does not count the batch twice.
        std::vector<double> m = mean;
        std::vector<double> s(V, 0.0);
        for (uint64_t d = 0; d < n; ++d) {
            if (d % kRowBlock == 0 && !stop.keep_going_outlined(kRowBlock * V)) return false;
            for (uint64_t j = 0; j < V; ++j) s[j] += counts[d * V + j];
        }
        const double seen = static_cast<double>(n_docs_seen), total = static_cast<double>(n_docs_seen + n);
        // The new mean includes this batch before its chunks are centred, so every chunk is
        // centred on the same mean.
        for (uint64_t j = 0; j < V; ++j) m[j] = (m[j] * seen + s[j]) / total;
        IncrementalPca p = pca;
        // Rows are scaled by sqrt(1 + alpha_0) before entering the PCA.
        const double scale = std::sqrt(1.0 + alpha_0);
        Mat chunk;
        for (uint64_t start = 0; start < n; start += pca_batch_size) {
            const uint64_t rows = std::min(pca_batch_size, n - start);
            // A chunk's Gram matrix and eigensolve cost about (r + rows)^2 V.
            if (!stop.keep_going_outlined((r + rows) * (r + rows) * V)) return false;
            chunk.resize(arrays::table_cells<double>(rows, V));
            for (uint64_t i = 0; i < rows; ++i)
                for (uint64_t j = 0; j < V; ++j) chunk[i * V + j] = (counts[(start + i) * V + j] - m[j]) * scale;
            p.partial_fit(chunk, rows);
        }
        mean = std::move(m);
        n_docs_seen += n;
        pca = std::move(p);
        sightings[batch_index] = 0;
        return true;
    }
    // Training: the steps run on a copy of the factors, committed once all of them ran.
    const std::optional<Mat> y = whiten(counts, n, stop);
    if (!y) return false;
    Mat trained = factors;
    uint64_t steps = sgd_steps;
    for (uint64_t start = 0; start < n; start += batch_size) {
        const uint64_t h = std::min(batch_size, n - start);
        if (!stop.keep_going_outlined(h * r * K + r * K * K)) return false;
        partial_fit_step(trained, std::span<const double>(*y).subspan(start * r, h * r), r, K, alpha_0, theta,
                         learning_rate, h);
        ++steps;
    }
    // Each entry records the running step count and the largest single factor change of this pass;
    // finalize judges convergence from the last one.
    history.emplace_back(steps, largest_change(trained, factors));
    factors = std::move(trained);
    sgd_steps = steps;
    ++sightings[batch_index];
    return true;
}

// Requires at least one whitening pass.
std::optional<TensorLdaModel> TldaStream::finalize(const ProgressFn& stop) const {
    const uint64_t V = vocab_size, r = n_eigenvec, K = num_topics;
    MORVEL_ASSERT(pca.components && pca.singular_values, "finalize needs a fitted whitening");
    const std::vector<double> ev = pca.variances();
    const Mat& comp = *pca.components;
    Mat u(arrays::table_cells<double>(V, r));
    for (uint64_t j = 0; j < V; ++j)
        for (uint64_t c = 0; c < r; ++c) u[j * r + c] = std::sqrt(ev[c]) * comp[c * V + j];
    std::optional<Recovered> rec = recover_params(u, factors, mean, smoothing, alpha_0, V, r, K, stop);
    if (!rec) return std::nullopt;
    TensorLdaModel model;
    model.topic_word = std::move(rec->topic_word);
    model.unwhitened_raw = std::move(rec->unwhitened_raw);
    model.weights = std::move(rec->weights);
    model.fit_history = history;
    // An empty history, that is no training pass, never counts as converged.
    model.converged = !history.empty() && history.back().second < 1e-5;
    model.num_topics = K;
    model.vocab_size = V;
    model.alpha_0 = alpha_0;
    return model;
}

// ---- SGD step and recovery

void partial_fit_step(Mat& p, std::span<const double> y, uint64_t r, uint64_t K, double alpha_0, double theta,
                      double learning_rate, uint64_t h) {
    const Mat pt = linalg::transpose(p, r, K);
    Mat g = linalg::matmul(pt, p, K, r, K);
    for (double& x : g) x *= x;
    const Mat t1 = linalg::matmul(p, g, r, K, K);
    Mat w = linalg::matmul(y, p, h, r, K);
    for (double& x : w) x *= x;
    const Mat t2 = linalg::matmul(linalg::transpose(y, h, r), w, r, h, K);
    const double a = 3.0 * (1.0 + theta);
    const double b = 3.0 * (1.0 + alpha_0) * (2.0 + alpha_0) / (2.0 * static_cast<double>(h));
    for (size_t i = 0; i < p.size(); ++i) p[i] -= learning_rate * (a * t1[i] - b * t2[i]);
    // Each column is rescaled to unit length. The 1e-12 floor leaves a zero column at zero instead
    // of NaN.
    for (uint64_t k = 0; k < K; ++k) {
        double ss = 0.0;
        for (uint64_t i = 0; i < r; ++i) ss += p[i * K + k] * p[i * K + k];
        const double norm = std::max(std::sqrt(ss), 1e-12);
        for (uint64_t i = 0; i < r; ++i) p[i * K + k] /= norm;
    }
}

std::optional<Recovered> recover_params(std::span<const double> u, std::span<const double> factors,
                                        std::span<const double> m1, double smoothing, double alpha_0, uint64_t V,
                                        uint64_t r, uint64_t K, const ProgressFn& stop) {
    Recovered out;
    std::optional<Mat> raw_or = linalg::matmul(u, factors, V, r, K, stop);
    if (!raw_or) return std::nullopt;
    Mat& raw = *raw_or;
    for (uint64_t j = 0; j < V; ++j)
        for (uint64_t k = 0; k < K; ++k) raw[j * K + k] = std::max(0.0, raw[j * K + k] + m1[j]);
    out.topic_word.assign(K, std::vector<double>(V));
    const double uniform = smoothing / static_cast<double>(V);
    std::vector<double> q(K);
    double total = 0.0;
    for (uint64_t k = 0; k < K; ++k) {
        std::vector<double>& row = out.topic_word[k];
        double sum = 0.0, sq = 0.0;
        for (uint64_t j = 0; j < V; ++j) {
            const double x = raw[j * K + k];
            // The topic is mixed with a uniform word distribution. With smoothing = 0.1 and V =
            // 1000, each word gets 0.0001 before the row is normalised.
            row[j] = (1.0 - smoothing) * x + uniform;
            sum += row[j];
            sq += x * x;
        }
        const double denom = std::max(sum, 1e-12);
        for (double& x : row) x /= denom;
        q[k] = std::max(sq, 1e-12);
        total += q[k];
    }
    total = std::max(total, 1e-12);
    out.weights.resize(K);
    // Weights are proportional to each clipped column's squared norm and scaled to sum to alpha_0.
    // For example, q = 3 and 1 give 0.75 alpha_0 and 0.25 alpha_0.
    for (uint64_t k = 0; k < K; ++k) out.weights[k] = alpha_0 * q[k] / total;
    out.unwhitened_raw = std::move(raw);
    return out;
}

// ---- inference

namespace {

// Digamma: psi(x) = psi(x+1) - 1/x shifts x to at least 6, and the asymptotic series then holds.
// For example, x = 2.5 subtracts 1/2.5 through 1/5.5 and evaluates the series at 6.5. x must be
// positive, which callers ensure with a 1e-15 floor.
double psi(double x) {
    double result = 0.0;
    while (x < 6.0) {
        result -= 1.0 / x;
        x += 1.0;
    }
    const double x2 = x * x, x4 = x2 * x2;
    return result + std::log(x) - 1.0 / (2.0 * x) - 1.0 / (12.0 * x2) + 1.0 / (120.0 * x4) - 1.0 / (252.0 * x4 * x2);
}

// phinorm[d][j] = sum over k of e[d][k] raw[j][k], plus 2^-52; false after a stop.
bool fill_phinorm(Mat& phinorm, const Mat& e, const Mat& raw_t, uint64_t n, uint64_t K, uint64_t V,
                  const ProgressFn& stop) {
    std::optional<Mat> p = linalg::matmul(e, raw_t, n, K, V, stop);
    if (!p) return false;
    phinorm = std::move(*p);
    // Adding 2^-52 keeps counts / phinorm finite where every topic gives a word zero weight.
    for (double& x : phinorm) x += 0x1.0p-52;
    return true;
}

}  // namespace

// Row-wise exp(psi(x) - psi(row sum)). It gives the exponentiated expected log proportions of a
// Dirichlet with parameters x, rows x cols.
Mat dirichlet_expectation(std::span<const double> x, uint64_t rows, uint64_t cols) {
    Mat out(rows * cols);
    for (uint64_t i = 0; i < rows; ++i) {
        double sum = 0.0;
        for (uint64_t j = 0; j < cols; ++j) sum += x[i * cols + j];
        const double ps = psi(std::max(sum, 1e-15));
        for (uint64_t j = 0; j < cols; ++j) out[i * cols + j] = std::exp(psi(std::max(x[i * cols + j], 1e-15)) - ps);
    }
    return out;
}

std::optional<Rows> predict_doc_topics(std::span<const double> counts, std::span<const double> raw,
                                       std::span<const double> weights, uint64_t K, uint64_t V, uint64_t n_iter_test,
                                       uint64_t seed, const ProgressFn& stop) {
    // counts is n x V row-major, so its length must be a multiple of V.
    const uint64_t n = counts.size() / V;
    rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
    Mat gamma(arrays::table_cells<double>(n, K));
    // Starting gammas are draws of -ln(uniform), and the seed makes predictions repeatable.
    for (double& x : gamma) x = -std::log(std::max(rng::uniform_real(g), 1e-15));
    const Mat raw_t = linalg::transpose(raw, V, K);
    Mat ratio(arrays::table_cells<double>(n, V));  // n x V checked once; phinorm is the same size
    Mat e = dirichlet_expectation(gamma, n, K);
    Mat phinorm;
    if (!fill_phinorm(phinorm, e, raw_t, n, K, V, stop)) return std::nullopt;
    for (uint64_t it = 0; it < n_iter_test; ++it) {
        if (!stop.keep_going(n * V * K + 1)) return std::nullopt;
        const Mat before = gamma;
        for (size_t i = 0; i < ratio.size(); ++i) ratio[i] = counts[i] / phinorm[i];
        const std::optional<Mat> s = linalg::matmul(ratio, raw, n, V, K, stop);
        if (!s) return std::nullopt;
        for (uint64_t d = 0; d < n; ++d)
            for (uint64_t k = 0; k < K; ++k) gamma[d * K + k] = e[d * K + k] * (*s)[d * K + k] + weights[k];
        e = dirichlet_expectation(gamma, n, K);
        if (!fill_phinorm(phinorm, e, raw_t, n, K, V, stop)) return std::nullopt;
        double change = 0.0;
        for (uint64_t d = 0; d < n; ++d) {
            double sum = 0.0;
            for (uint64_t k = 0; k < K; ++k) sum += std::fabs(gamma[d * K + k] - before[d * K + k]);
            change = std::max(change, sum / static_cast<double>(K));
        }
        // Iteration stops once every document's mean absolute gamma change per topic is at most
        // 0.005, or after n_iter_test passes.
        if (change <= 0.005) break;
    }
    Rows out(n, std::vector<double>(K));
    for (uint64_t d = 0; d < n; ++d) {
        double sum = 0.0;
        for (uint64_t k = 0; k < K; ++k) sum += gamma[d * K + k];
        const double denom = std::max(sum, 1e-12);
        // Each document's gammas are normalised to proportions, with the denominator floored to
        // avoid dividing by zero.
        for (uint64_t k = 0; k < K; ++k) out[d][k] = gamma[d * K + k] / denom;
    }
    return out;
}

// One row of V counts per document. A repeated id adds 1 each time, and ids of V or more are
// skipped.
Mat count_matrix(const std::vector<std::vector<uint32_t>>& docs, uint64_t V) {
    Mat x(arrays::table_cells<double>(docs.size(), V), 0.0);
    for (size_t d = 0; d < docs.size(); ++d)
        for (uint32_t w : docs[d])
            if (w < V) x[d * V + w] += 1.0;
    return x;
}

}  // namespace morvel::tlda
