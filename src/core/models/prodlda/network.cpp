/*
 * Implements the network's numeric kernels: the prior scalar functions, stick-breaking and its
 * gradient, the Laplace prior, an InfoNCE loss with its backward pass, batch normalisation,
 * gradient upkeep and a piecewise Adam optimiser. Training normalisation and its backward pass
 * work column by column, so by_columns can hand disjoint column ranges to the pool while each
 * column still sums its rows in order. Grad and Optim rely on Weights::tensors visiting eleven
 * tensors in one fixed order: reset copies lengths by that order, and each Optim piece stores a
 * tensor index into it. Optim pieces keep the offsets and lengths taken in make, so later steps
 * assume weights of that shape.
 */
#include "models/prodlda/network.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"

namespace morvel::prodlda {

namespace {

// Added to the variance before the square root, so a column of constant values divides by
// sqrt(1e-5) rather than by zero.
constexpr double kBnEps = 1e-5;
constexpr double kPi = 3.141592653589793;

double cosine(const double* x, const double* y, size_t k) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t l = 0; l < k; ++l) {
        xy += x[l] * y[l];
        xx += x[l] * x[l];
        yy += y[l] * y[l];
    }
    // The 1e-12 keeps an all-zero row from dividing by zero; its cosine comes out as 0.
    return xy / (std::sqrt(xx) * std::sqrt(yy) + 1e-12);
}

// Adds coef * d cos(x, y) / dx into gx and coef * d cos(x, y) / dy into gy.
void cosine_grad(const double* x, const double* y, size_t k, double coef, double* gx, double* gy) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t l = 0; l < k; ++l) {
        xy += x[l] * y[l];
        xx += x[l] * x[l];
        yy += y[l] * y[l];
    }
    const double nx = std::sqrt(xx), ny = std::sqrt(yy);
    const double D = nx * ny + 1e-12;
    const double D2 = D * D;
    // The norms in the second term's denominator are floored at 1e-12, so a zero row gets only its
    // y/D term and no division by zero.
    const double gxs = std::max(nx, 1e-12), gys = std::max(ny, 1e-12);
    for (size_t l = 0; l < k; ++l) {
        gx[l] += coef * (y[l] / D - x[l] * xy * ny / (gxs * D2));
        gy[l] += coef * (x[l] / D - y[l] * xy * nx / (gys * D2));
    }
}

}  // namespace

// Split this way so exp only sees non-positive arguments: for x = 1000, exp(-1000) underflows to 0
// and the result is exactly 1000.
double softplus(double x) { return std::log1p(std::exp(-std::abs(x))) + std::max(x, 0.0); }

// Each branch passes exp a non-positive argument, so x = -800 gives a tiny quotient instead of inf
// / inf.
double sigmoid(double x) {
    if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

double lgamma(double x) {
    // The reflection formula moves any x below 0.5 to 1 - x, which is at least 0.5, so the
    // recursion goes at most one level deep.
    if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - lgamma(1.0 - x);
    static constexpr double c[8] = {676.5203681218851,     -1259.1392167224028,  771.3234287776531,
                                    -176.6150291621406,    12.507343278686905,   -0.13857109526572012,
                                    9.984369578019572e-6, 1.5056327351493116e-7};
    const double y = x - 1.0;
    const double t = y + 7.5;
    double series = 0.99999999999980993;
    for (int i = 0; i < 8; ++i) series += c[i] / (y + static_cast<double>(i + 1));
    return 0.9189385332046727 + (y + 0.5) * std::log(t) - t + std::log(series);
}

double digamma(double x) {
    double r = 0.0;
    // Uses psi(x) = psi(x + 1) - 1/x until x reaches 6, where the series is accurate; x = 1 takes
    // five steps.
    while (x < 6.0) {
        r -= 1.0 / x;
        x += 1.0;
    }
    const double x2 = x * x;
    return r + (std::log(x) - 0.5 / x - (1.0 / 12.0 - (1.0 / 120.0 - 1.0 / (252.0 * x2)) / x2) / x2);
}

double erf_as(double x) {
    const double t = 1.0 / (1.0 + 0.3275911 * std::abs(x));
    const double y =
        1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) *
                  std::exp(-(x * x));
    // Evaluated on |x| and given x's sign, since erf is odd.
    return x >= 0.0 ? y : -y;
}

// The first K - 1 entries each take the fraction sigmoid(v[i]) of the remaining stick r, and the
// last takes what is left. For K = 3 and v = (0, 0, any), theta = (0.5, 0.25, 0.25) and fractions
// = (0.5, 0.5, 0). fractions and theta need K entries each.
void stick_break(std::span<const double> v, std::span<double> fractions, std::span<double> theta) {
    const size_t K = v.size();
    if (K == 0) return;
    double r = 1.0;
    for (size_t i = 0; i + 1 < K; ++i) {
        const double b = sigmoid(v[i]);
        fractions[i] = b;
        theta[i] = r * b;
        r *= 1.0 - b;
    }
    theta[K - 1] = r;
    fractions[K - 1] = 0.0;
}

void stick_break_dz(std::span<const double> dtheta, std::span<const double> b, std::span<const double> theta,
                    std::span<double> dz) {
    const size_t K = dtheta.size();
    if (K == 0) return;
    // dz[i] needs the suffix sum from i + 1: keep it in dz until it is overwritten.
    double t = 0.0;
    // First pass: dz[i] holds the suffix sum over j > i of dtheta[j] * theta[j], the weight of
    // every later proportion on this break.
    for (size_t i = K; i-- > 0;) {
        dz[i] = t;  // t_{i+1}
        t += dtheta[i] * theta[i];
    }
    double r = 1.0;
    for (size_t i = 0; i + 1 < K; ++i) {
        const double tail = dz[i];
        // Every later theta_j carries the factor (1 - b_i), so through sigmoid its share is
        // -theta_j * b_i; this gives the tail * b term. dz[K - 1] is 0 because v's last value is
        // never read.
        dz[i] = b[i] * (1.0 - b[i]) * dtheta[i] * r - tail * b[i];
        r *= 1.0 - b[i];
    }
    dz[K - 1] = 0.0;
}

// The mean is log alpha centred on its average log; the variance is (1/alpha)(1 - 2/K) +
// sum(1/alpha)/K^2. For alpha = (1, 1), mean = (0, 0) and var = (0.5, 0.5).
std::pair<Vec, Vec> laplace_prior(std::span<const double> alpha) {
    const size_t K = alpha.size();
    const double k = static_cast<double>(K);
    double sum_log = 0.0, r = 0.0;
    for (double a : alpha) sum_log += std::log(a);
    for (double a : alpha) r += 1.0 / a;
    const double mean_log = (1.0 / k) * sum_log;
    Vec mean(K), var(K);
    for (size_t i = 0; i < K; ++i) {
        mean[i] = std::log(alpha[i]) - mean_log;
        var[i] = (1.0 / alpha[i]) * (1.0 - 2.0 / k) + r / (k * k);
    }
    return {std::move(mean), std::move(var)};
}

// For each row it takes log-sum-exp over the positive score and the n - 1 negative scores, minus
// the positive. All scores are shifted by their maximum m so exp cannot overflow. With k = 0 every
// score is 0 and each row adds log n.
double info_nce_loss(std::span<const double> a, std::span<const double> b, size_t n, size_t k, double tau) {
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double* ai = a.data() + i * k;
        const double p = (k ? cosine(ai, b.data() + i * k, k) : 0.0) / tau;
        double m = p;
        for (size_t j = 0; j < n; ++j)
            if (j != i) m = std::max(m, (k ? cosine(ai, a.data() + j * k, k) : 0.0) / tau);
        double s = std::exp(p - m);
        for (size_t j = 0; j < n; ++j)
            if (j != i) s += std::exp((k ? cosine(ai, a.data() + j * k, k) : 0.0) / tau - m);
        total += std::log(s) - (p - m);
    }
    return total / static_cast<double>(n);
}

void info_nce_backward(std::span<const double> a, std::span<const double> b, size_t n, size_t k, double tau,
                       std::span<double> da, std::span<double> db) {
    std::fill(da.begin(), da.end(), 0.0);
    std::fill(db.begin(), db.end(), 0.0);
    // With k = 0 the loss does not depend on the rows, so both gradients stay zero.
    if (k == 0) return;
    std::vector<double> scores(n);
    // The loss is averaged over n rows and each score is divided by tau, so each cosine's weight
    // is (softmax share - indicator) / (n tau).
    const double scale = static_cast<double>(n) * tau;
    for (size_t i = 0; i < n; ++i) {
        const double* ai = a.data() + i * k;
        // scores[0] the positive, then the negatives in increasing j.
        scores[0] = cosine(ai, b.data() + i * k, k) / tau;
        // scores holds n entries: one positive and the n - 1 negatives.
        for (size_t j = 0, s = 1; j < n; ++j)
            if (j != i) scores[s++] = cosine(ai, a.data() + j * k, k) / tau;
        double m = scores[0];
        for (size_t s = 1; s < n; ++s) m = std::max(m, scores[s]);
        double z = 0.0;
        for (size_t s = 0; s < n; ++s) {
            scores[s] = std::exp(scores[s] - m);
            z += scores[s];
        }
        // The positive's weight is its softmax share minus 1, from the -score0 term of the loss.
        cosine_grad(ai, b.data() + i * k, k, (scores[0] / z - 1.0) / scale, da.data() + i * k, db.data() + i * k);
        for (size_t j = 0, s = 1; j < n; ++j) {
            if (j == i) continue;
            // Both rows of a negative pair come from a, so its gradient goes into da_i and da_j.
            cosine_grad(ai, a.data() + j * k, k, (scores[s++] / z) / scale, da.data() + i * k, da.data() + j * k);
        }
    }
}


BatchNorm BatchNorm::make(size_t n) {
    BatchNorm bn;
    bn.running_mean.assign(n, 0.0);
    bn.running_var.assign(n, 1.0);
    bn.momentum = 0.1;
    return bn;
}

void BatchNorm::forward_eval_row(std::span<const double> x, std::span<double> y) const {
    // Works over the common length; the assert rejects an x longer than the statistics, and y must
    // hold n entries.
    const size_t n = std::min({x.size(), running_mean.size(), running_var.size()});
    MORVEL_ASSERT(x.size() <= running_mean.size() && x.size() <= running_var.size(),
                  "batch normalisation row longer than the layer");
    for (size_t i = 0; i < n; ++i) y[i] = (x[i] - running_mean[i]) / std::sqrt(running_var[i] + kBnEps);
}

// A moving average: at the momentum of 0.1 set by make, each batch moves the statistics by a
// tenth. Both batch spans need running_mean.size() entries.
void BatchNorm::blend(std::span<const double> batch_mean, std::span<const double> batch_var) {
    const double m = momentum;
    for (size_t c = 0; c < running_mean.size(); ++c) {
        running_mean[c] = (1.0 - m) * running_mean[c] + m * batch_mean[c];
        running_var[c] = (1.0 - m) * running_var[c] + m * batch_var[c];
    }
}

namespace {

// Below this many entries a normalisation runs on the calling thread; above it its columns go to
// the pool in fixed blocks. Every column's sums run over the rows in order either way.
constexpr size_t kBnSerial = size_t{1} << 15, kBnColumns = 128;

template <class Fn>
void by_columns(size_t B, size_t n, Fn&& fn) {
    // B = 64 and n = 256 (16384 entries) run inline; B = n = 256 (65536) go to the pool in blocks
    // of 128 columns.
    if (B * n < kBnSerial)
        fn(size_t{0}, n);
    else
        par::for_each_chunk(n, kBnColumns, fn);
}

}  // namespace

void bn_forward_train_columns(const double* x, size_t B, size_t n, size_t j0, size_t j1, double* xhat,
                              double* inv_std, double* mean, double* var_unbiased) {
    // The unbiased variance divides by B - 1, so a batch of one cannot be normalised.
    if (B < 2) panic("BatchNorm::forward_train requires a batch of >= 2 documents; callers must skip smaller batches");
    const double b = static_cast<double>(B);
    std::fill(mean + j0, mean + j1, 0.0);
    for (size_t i = 0; i < B; ++i)
        for (size_t j = j0; j < j1; ++j) mean[j] += x[i * n + j];
    for (size_t j = j0; j < j1; ++j) mean[j] = mean[j] / b;
    // The biased variance is built in var_unbiased and turned into the unbiased one at the end.
    double* v = var_unbiased;
    std::fill(v + j0, v + j1, 0.0);
    // A second pass over the finished mean. For x = (1, 3) in one column the mean is 2, the biased
    // variance 1 and the stored unbiased variance 2.
    for (size_t i = 0; i < B; ++i)
        for (size_t j = j0; j < j1; ++j) {
            const double d = x[i * n + j] - mean[j];
            v[j] += d * d;
        }
    for (size_t j = j0; j < j1; ++j) {
        v[j] = v[j] / b;
        // inv_std and xhat use the biased variance; only the stored running-statistics input is
        // converted afterwards.
        inv_std[j] = 1.0 / std::sqrt(v[j] + kBnEps);
    }
    for (size_t i = 0; i < B; ++i)
        for (size_t j = j0; j < j1; ++j) xhat[i * n + j] = (x[i * n + j] - mean[j]) * inv_std[j];
    for (size_t j = j0; j < j1; ++j) v[j] = v[j] * b / (b - 1.0);
}

void bn_forward_train(const double* x, size_t B, size_t n, double* xhat, double* inv_std, double* mean,
                      double* var_unbiased) {
    if (B < 2) panic("BatchNorm::forward_train requires a batch of >= 2 documents; callers must skip smaller batches");
    by_columns(B, n, [&](size_t j0, size_t j1) {
        bn_forward_train_columns(x, B, n, j0, j1, xhat, inv_std, mean, var_unbiased);
    });
}

void bn_backward_columns(const double* dy, size_t B, size_t n, size_t j0, size_t j1, const double* xhat,
                         const double* inv_std, double* dx, double* col_sum, double* col_dot) {
    const double b = static_cast<double>(B);
    std::fill(col_sum + j0, col_sum + j1, 0.0);
    std::fill(col_dot + j0, col_dot + j1, 0.0);
    // Both column sums finish before any dx is written, and each dx entry reads only its own dy
    // entry, which is why dx may be the same buffer as dy.
    for (size_t i = 0; i < B; ++i)
        for (size_t j = j0; j < j1; ++j) {
            col_sum[j] += dy[i * n + j];
            col_dot[j] += dy[i * n + j] * xhat[i * n + j];
        }
    for (size_t i = 0; i < B; ++i)
        for (size_t j = j0; j < j1; ++j)
            dx[i * n + j] = (dy[i * n + j] - col_sum[j] / b - xhat[i * n + j] * col_dot[j] / b) * inv_std[j];
}

void bn_backward(const double* dy, size_t B, size_t n, const double* xhat, const double* inv_std, double* dx,
                 double* col_sum, double* col_dot) {
    by_columns(B, n, [&](size_t j0, size_t j1) {
        bn_backward_columns(dy, B, n, j0, j1, xhat, inv_std, dx, col_sum, col_dot);
    });
}

Grad Grad::zeros(const Weights& w) {
    Grad g;
    g.reset(w);
    return g;
}

void Grad::reset(const Weights& w) {
    // Lengths are read from w in tensor order first, then the eleven Grad tensors are filled in
    // the same order.
    std::array<size_t, 11> sizes{};
    size_t i = 0;
    w.tensors([&](const Vec& t) { sizes[i++] = t.size(); });
    i = 0;
    tensors([&](Vec& t) { t.assign(sizes[i++], 0.0); });
}

namespace {

// Elementwise passes over a tensor in fixed pieces on the pool (a piece's entries are its own).
constexpr size_t kPiece = size_t{1} << 14;

template <class Fn>
void by_pieces(Vec& t, Fn&& fn) {
    // Each task touches only its own range of 16384 entries, so the tasks never share a write.
    par::for_each_chunk(t.size(), kPiece, [&](size_t b, size_t e) { fn(t.data() + b, t.data() + e); });
}

}  // namespace

void Grad::zero() {
    tensors([](Vec& t) { by_pieces(t, [](double* b, double* e) { std::fill(b, e, 0.0); }); });
}

void Grad::scale(double x) {
    tensors([x](Vec& t) {
        by_pieces(t, [x](double* b, double* e) {
            for (double* p = b; p != e; ++p) *p *= x;
        });
    });
}

Optim Optim::make(const Weights& w, double lr, double beta1) {
    Optim o;
    size_t i = 0;
    w.tensors([&](const Vec& t) {
        // A tensor of 40000 entries becomes pieces of 16384, 16384 and 7232. An empty tensor adds
        // no piece but still moves the index.
        for (size_t off = 0; off < t.size(); off += kAdamPiece) {
            const size_t len = std::min(kAdamPiece, t.size() - off);
            o.pieces.push_back({i, off, detm::Adam::make(len, lr, 0.0, beta1)});
        }
        ++i;
    });
    return o;
}

void Optim::step_and_clear(Weights& w, Grad& g, double grad_scale) { step_and_clear(w, g, grad_scale, kAllTensors); }

void Optim::step_and_clear(Weights& w, Grad& g, double grad_scale, uint32_t tensors) {
    std::array<Vec*, 11> grads{};
    std::array<Vec*, 11> params{};
    size_t i = 0;
    g.tensors([&](Vec& t) { grads[i++] = &t; });
    i = 0;
    w.tensors([&](Vec& t) { params[i++] = &t; });
    par::for_each_index(pieces.size(), 1, [&](size_t p) {
        Piece& piece = pieces[p];
        // Pieces of tensors whose bit is clear are skipped, and their gradients are left as they
        // are, not zeroed. kBeta is bit 8, the position of beta.
        if (((tensors >> piece.tensor) & 1u) == 0) return;
        const size_t len = piece.state.m.size();
        double* gp = grads[piece.tensor]->data() + piece.offset;
        // Scaled, stepped and zeroed within one piece, so each gradient entry is used once and
        // left at zero.
        for (size_t e = 0; e < len; ++e) gp[e] *= grad_scale;
        piece.state.step(std::span<double>(params[piece.tensor]->data() + piece.offset, len),
                         std::span<const double>(gp, len));
        std::fill(gp, gp + len, 0.0);
    });
}

// Unlike step_and_clear, this steps every piece unscaled and leaves g untouched.
void Optim::step(Weights& w, const Grad& g) {
    std::array<const Vec*, 11> grads{};
    std::array<Vec*, 11> params{};
    size_t i = 0;
    g.tensors([&](const Vec& t) { grads[i++] = &t; });
    i = 0;
    w.tensors([&](Vec& t) { params[i++] = &t; });
    par::for_each_index(pieces.size(), 1, [&](size_t p) {
        Piece& piece = pieces[p];
        const size_t len = piece.state.m.size();
        piece.state.step(std::span<double>(params[piece.tensor]->data() + piece.offset, len),
                         std::span<const double>(grads[piece.tensor]->data() + piece.offset, len));
    });
}

}  // namespace morvel::prodlda
