#include "models/nmf/solver.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "models/nmf/kernels.h"
#include "models/nmf/svd.h"

namespace morvel::nmf {

namespace {

constexpr uint64_t kEntryBlock = 64;  // stored entries whose W H values are gathered at once

template <class Fn>
void each_row(uint64_t n, Fn&& fn) {
    par::for_each_index(static_cast<size_t>(n), 1, [&](size_t i) { fn(static_cast<uint64_t>(i)); });
}

void require_factors(const char* what, const SpMat& X, const Mat& W, const Mat& H) {
    if (W.rows != X.rows || H.cols != X.cols || W.cols != H.rows)
        panic(fmt::format("nmf::{}: X is {} x {} but W is {} x {} and H {} x {}", what, X.rows, X.cols, W.rows,
                          W.cols, H.rows, H.cols));
}

// Row i's sum f(x, (W H)[i, c]) over its stored entries in order.
template <class Term>
double stored_entry_row(const SpMat& X, const double* w, const Mat& HT, uint64_t i, Term term) {
    double q[kEntryBlock];
    double p = 0.0;
    for (uint64_t b = X.indptr[i]; b < X.indptr[i + 1]; b += kEntryBlock) {
        const uint64_t count = std::min(kEntryBlock, X.indptr[i + 1] - b);
        low_rank_at(w, HT, X.indices.data() + b, count, q);
        for (uint64_t u = 0; u < count; ++u) p = term(p, X.data[b + u], q[u]);
    }
    return p;
}

double in_row_order(const std::vector<double>& per_row) {
    double total = 0.0;
    for (double p : per_row) total += p;
    return total;
}

// Per-row sums f(x, (W H)[i, c]) over the stored entries in order, added in row order.
template <class Term>
double stored_entry_total(const SpMat& X, const Mat& W, const Mat& HT, Term term) {
    std::vector<double> per_row(X.rows);
    const uint64_t k = W.cols;
    each_row(X.rows, [&](uint64_t i) { per_row[i] = stored_entry_row(X, W.data.data() + i * k, HT, i, term); });
    return in_row_order(per_row);
}

constexpr auto cross_term = [](double p, double x, double q) { return p + x * q; };

// The Frobenius update of W (numerator X Hᵀ, denominator W H Hᵀ, row by row) followed at once by
// the row's share of the loss's cross term sum x (W H)[i, c]: the rows of Hᵀ it gathers are still
// in cache. Returns the cross term; every value is the one the separate passes give.
double update_w_with_cross(const SpMat& X, const Mat& HT, const Mat& HHt, Mat& W) {
    const uint64_t k = W.cols;
    std::vector<double> per_row(X.rows), scratch(X.rows * 2 * k);
    each_row(X.rows, [&](uint64_t i) {
        double* num = scratch.data() + i * 2 * k;
        double* den = num + k;
        double* w = W.data.data() + i * k;
        const uint64_t e = X.indptr[i];
        kernel::sum_rows(num, k, X.data.data() + e, 1, X.indices.data() + e, X.indptr[i + 1] - e, HT.data.data(), k,
                         false);
        kernel::sum_rows(den, k, w, 1, nullptr, k, HHt.data.data(), k, true);
        for (uint64_t j = 0; j < k; ++j) w[j] = (num[j] / (den[j] + 1e-10)) * w[j];
        per_row[i] = stored_entry_row(X, w, HT, i, cross_term);
    });
    return in_row_order(per_row);
}

double sum_of_squares(const SpMat& X) {
    double s = 0.0;
    for (double x : X.data) s += x * x;
    return s;
}

// The Frobenius loss from parts the updates already hold: HT = Hᵀ, WtW = Wᵀ W, HHt = H Hᵀ, and
// S = sum_of_squares(X).
double frobenius_from_cross(double C, const Mat& WtW, const Mat& HHt, double S) {
    const double C2 = C + C;
    double T = 0.0;
    for (size_t e = 0; e < WtW.data.size(); ++e) T += WtW.data[e] * HHt.data[e];
    return (T + (S - C2)) * 0.5;
}

double frobenius_from_parts(const SpMat& X, const Mat& W, const Mat& HT, const Mat& WtW, const Mat& HHt, double S) {
    return frobenius_from_cross(stored_entry_total(X, W, HT, cross_term), WtW, HHt, S);
}

double stored_sum(const SpMat& X) {
    double s = 0.0;
    for (double x : X.data) s += x;
    return s;
}

// The Kullback-Leibler loss with HT = Hᵀ and S1 = stored_sum(X).
double kl_from_transposed(const SpMat& X, const Mat& W, const Mat& H, const Mat& HT, double S1) {
    const double L = stored_entry_total(X, W, HT, [](double p, double x, double q) {
        return x > 0.0 ? p + x * std::log(x / std::max(q, 1e-10)) : p;
    });
    const uint64_t k = W.cols;
    std::vector<double> colsum(k, 0.0);
    for (uint64_t i = 0; i < W.rows; ++i)
        for (uint64_t j = 0; j < k; ++j) colsum[j] += W.data[i * k + j];
    double M = 0.0;
    for (uint64_t j = 0; j < k; ++j) {
        double rowsum = 0.0;
        for (uint64_t c = 0; c < H.cols; ++c) rowsum += H.data[j * H.cols + c];
        M += colsum[j] * rowsum;
    }
    return M + (L - S1);
}

Rows to_rows(Mat&& m) { return m.rows_vec(); }

}  // namespace

double frobenius_error(const SpMat& X, const Mat& W, const Mat& H) {
    require_factors("frobenius_error", X, W, H);
    return frobenius_from_parts(X, W, transpose(H), matmul_at(W, W), matmul_bt(H, H), sum_of_squares(X));
}

double frobenius_error(const SpMat& X, const Mat& W, const Mat& H, const Mat& WtW, const Mat& HHt) {
    require_factors("frobenius_error", X, W, H);
    if (WtW.rows != W.cols || WtW.cols != W.cols || HHt.rows != H.rows || HHt.cols != H.rows)
        panic("nmf::frobenius_error: the Gram matrices do not match the factors");
    return frobenius_from_parts(X, W, transpose(H), WtW, HHt, sum_of_squares(X));
}

double kl_error(const SpMat& X, const Mat& W, const Mat& H) {
    require_factors("kl_error", X, W, H);
    return kl_from_transposed(X, W, H, transpose(H), stored_sum(X));
}

std::pair<Mat, Mat> random_init(const SpMat& X, uint64_t k, uint64_t seed) {
    auto g = rng::ChaCha8::from_u64(seed);
    const double scale = std::sqrt(std::max(stored_mean(X) / static_cast<double>(k), 1e-10));
    Mat W(X.rows, k), H(k, X.cols);
    for (double& e : W.data) e = std::fabs(randn(g)) * scale;
    for (double& e : H.data) e = std::fabs(randn(g)) * scale;
    return {std::move(W), std::move(H)};
}

void multiplicative_update(Mat& value, const Mat& num, const Mat& den) {
    if (num.rows != value.rows || num.cols != value.cols || den.rows != value.rows || den.cols != value.cols)
        panic("nmf::multiplicative_update: shapes disagree");
    const uint64_t c = value.cols;
    each_row(value.rows, [&](uint64_t r) {
        for (uint64_t j = r * c; j < (r + 1) * c; ++j)
            value.data[j] = (num.data[j] / (den.data[j] + 1e-10)) * value.data[j];
    });
}

Rows normalised_topic_word(const Mat& H) {
    Rows out(H.rows, std::vector<double>(H.cols));
    const double uniform = 1.0 / static_cast<double>(H.cols);
    for (uint64_t j = 0; j < H.rows; ++j) {
        const auto row = H.row(j);
        double s = 0.0;
        for (double x : row) s += x;
        for (uint64_t c = 0; c < H.cols; ++c) out[j][c] = s > 0.0 ? row[c] / s : uniform;
    }
    return out;
}

Rows normalised_doc_topic(const Mat& W, const Mat& H) {
    const uint64_t k = W.cols;
    std::vector<double> hsum(k, 0.0);
    for (uint64_t j = 0; j < k; ++j)
        for (double x : H.row(j)) hsum[j] += x;
    Rows out(W.rows, std::vector<double>(k));
    const double uniform = 1.0 / static_cast<double>(k);
    for (uint64_t i = 0; i < W.rows; ++i) {
        auto& row = out[i];
        double s = 0.0;
        for (uint64_t j = 0; j < k; ++j) {
            row[j] = W.data[i * k + j] * hsum[j];
            s += row[j];
        }
        for (uint64_t j = 0; j < k; ++j) row[j] = s > 0.0 ? row[j] / s : uniform;
    }
    return out;
}

NmfModel fit_nmf_on_matrix(SpMat X, uint64_t num_topics, uint64_t vocab_size, BetaLoss beta_loss, Init init,
                           double convergence_tol, uint64_t iters, uint64_t seed, const ProgressFn& stop) {
    const uint64_t k = num_topics;
    if (k == 0) panic("nmf::fit_nmf_on_matrix: the rank must be at least 1");
    // Column-wise access to X turns the scatter products into column-parallel ones that sum every
    // element in the same row order.
    const SpMat XT = transpose(X);
    std::pair<Mat, Mat> start = init == Init::Nndsvd ? nndsvd_init(X, XT, k) : random_init(X, k, seed);
    Mat W = std::move(start.first), H = std::move(start.second);
    const double tol = std::isfinite(convergence_tol) && convergence_tol > 0.0 ? convergence_tol : 0.0;
    const bool frobenius = beta_loss == BetaLoss::Frobenius;

    // Frobenius: Wᵀ W and H Hᵀ serve both the updates and the loss; each is computed once per change.
    Mat HT = transpose(H), WtW, HHt;
    if (frobenius) {
        WtW = matmul_at(W, W);
        HHt = matmul_bt(H, H);
    }
    const double S = frobenius ? sum_of_squares(X) : stored_sum(X);  // the loss's constant part
    auto loss = [&] {
        return frobenius ? frobenius_from_parts(X, W, HT, WtW, HHt, S) : kl_from_transposed(X, W, H, HT, S);
    };

    NmfModel model;
    double prev = loss();
    model.error_history.push_back(prev);
    for (uint64_t it = 0;; ++it) {
        if (it == iters) {
            model.iters_run = iters;
            break;
        }
        double e;
        if (frobenius) {
            multiplicative_update(H, sp_at_x_t(W, XT), matmul(WtW, H));
            HT = transpose(H);
            HHt = matmul_bt(H, H);
            const double C = update_w_with_cross(X, HT, HHt, W);
            WtW = matmul_at(W, W);
            e = frobenius_from_cross(C, WtW, HHt, S);
        } else {
            const SpMat RT = sparse_ratio_t(XT, W, H);
            const Mat num_h = sp_at_x_t(W, RT);  // Wᵀ R
            std::vector<double> colsum(k, 0.0);
            for (uint64_t i = 0; i < W.rows; ++i)
                for (uint64_t j = 0; j < k; ++j) colsum[j] += W.data[i * k + j];
            each_row(k, [&](uint64_t j) {
                for (uint64_t c = j * H.cols; c < (j + 1) * H.cols; ++c)
                    H.data[c] = (num_h.data[c] / (colsum[j] + 1e-10)) * H.data[c];
            });
            HT = transpose(H);
            const Mat num_w = sp_x_b(sparse_ratio(X, W, H), HT);  // R′ Hᵀ
            std::vector<double> rowsum(k, 0.0);
            for (uint64_t j = 0; j < k; ++j)
                for (double x : H.row(j)) rowsum[j] += x;
            each_row(W.rows, [&](uint64_t i) {
                for (uint64_t j = 0; j < k; ++j)
                    W.data[i * k + j] = (num_w.data[i * k + j] / (rowsum[j] + 1e-10)) * W.data[i * k + j];
            });
        }
        if (!frobenius) e = loss();
        model.error_history.push_back(e);
        if (tol > 0.0) {
            const double rel = std::fabs(prev - e) / (std::fabs(prev) + 1e-12);
            if (rel < tol) {
                model.iters_run = it + 1;
                model.converged = true;
                break;
            }
        }
        prev = e;
        if (!stop.keep_going()) {
            model.iters_run = it + 1;
            model.stopped = true;
            return model;
        }
    }
    model.num_topics = k;
    model.vocab_size = vocab_size;
    model.reconstruction_error = model.error_history.back();
    model.topic_word = normalised_topic_word(H);
    model.doc_topic = normalised_doc_topic(W, H);
    model.h = to_rows(std::move(H));
    model.w = to_rows(std::move(W));
    return model;
}

}  // namespace morvel::nmf
