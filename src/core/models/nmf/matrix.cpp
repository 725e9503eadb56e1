#include "models/nmf/matrix.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/error.h"
#include "base/parallel.h"
#include "models/nmf/kernels.h"

namespace morvel::nmf {

namespace {

void require_shape(bool ok, const char* what, const Mat& a, const char* a_name, uint64_t want, uint64_t got) {
    if (!ok)
        panic(fmt::format("nmf::{}: operand shapes disagree ({} is {} x {}; expected {}, got {})", what, a_name,
                          a.rows, a.cols, want, got));
}

// y[j] += a * x[j] for j < n.
inline void axpy(double a, const double* x, double* y, uint64_t n) { kernel::sum_rows(y, n, &a, 1, nullptr, 1, x, 0, false); }

// Work split over rows down to single rows; each row is computed by one task.
template <class Fn>
void each_row(uint64_t n, Fn&& fn) {
    par::for_each_index(static_cast<size_t>(n), 1, [&](size_t i) { fn(static_cast<uint64_t>(i)); });
}

}  // namespace

// ---- Mat

Mat::Mat(uint64_t r, uint64_t c) : data(r * c, 0.0), rows(r), cols(c) {}

double& Mat::operator()(uint64_t r, uint64_t c) { return at_checked(data, r * cols + c); }
double Mat::operator()(uint64_t r, uint64_t c) const { return at_checked(data, r * cols + c); }

std::span<double> Mat::row(uint64_t r) {
    if ((r + 1) * cols > data.size()) panic("nmf::Mat: row out of range");
    return {data.data() + r * cols, cols};
}
std::span<const double> Mat::row(uint64_t r) const {
    if ((r + 1) * cols > data.size()) panic("nmf::Mat: row out of range");
    return {data.data() + r * cols, cols};
}

std::vector<std::vector<double>> Mat::rows_vec() const {
    std::vector<std::vector<double>> out;
    out.reserve(rows);
    for (uint64_t r = 0; r < rows; ++r) out.emplace_back(data.begin() + r * cols, data.begin() + (r + 1) * cols);
    return out;
}

Mat Mat::from_rows(const std::vector<std::vector<double>>& rows) {
    Mat m;
    m.rows = rows.size();
    m.cols = rows.empty() ? 0 : rows[0].size();
    m.data.reserve(m.rows * m.cols);
    for (const auto& r : rows) {
        if (r.size() != m.cols) panic("nmf::Mat::from_rows: ragged rows");
        m.data.insert(m.data.end(), r.begin(), r.end());
    }
    return m;
}

std::span<const uint64_t> SpMat::row_indices(uint64_t r) const {
    return std::span<const uint64_t>(indices).subspan(at_checked(indptr, r), indptr[r + 1] - indptr[r]);
}
std::span<const double> SpMat::row_values(uint64_t r) const {
    return std::span<const double>(data).subspan(at_checked(indptr, r), indptr[r + 1] - indptr[r]);
}

// ---- builders

namespace {

// Rows between two stop checks of the serial passes over a corpus-sized matrix.
constexpr uint64_t kStopRows = 1024;

bool stop_before_row(const ProgressFn& stop, uint64_t row, uint64_t work) {
    return row % kStopRows == 0 && !stop.keep_going_outlined(work);
}

}  // namespace

SpMat count_matrix(const Docs& docs, uint64_t vocab_size) { return *count_matrix(docs, vocab_size, ProgressFn{}); }

std::optional<SpMat> count_matrix(const Docs& docs, uint64_t vocab_size, const ProgressFn& stop) {
    SpMat X;
    X.rows = docs.size();
    X.cols = vocab_size;
    X.indptr.reserve(docs.size() + 1);
    std::vector<double> counter(vocab_size, 0.0);  // reset entry by entry after each document
    std::vector<uint32_t> distinct;
    for (uint64_t d = 0; d < docs.size(); ++d) {
        if (stop_before_row(stop, d, kStopRows * 64)) return std::nullopt;
        const auto& doc = docs[d];
        distinct.clear();
        for (uint32_t w : doc) {
            if (w >= vocab_size) continue;
            if (counter[w] == 0.0) distinct.push_back(w);
            counter[w] += 1.0;
        }
        std::sort(distinct.begin(), distinct.end());
        for (uint32_t w : distinct) {
            X.indices.push_back(w);
            X.data.push_back(counter[w]);
            counter[w] = 0.0;
        }
        X.indptr.push_back(X.data.size());
    }
    return X;
}

SpMat tfidf_matrix(const Docs& docs, uint64_t vocab_size) { return *tfidf_matrix(docs, vocab_size, ProgressFn{}); }

std::optional<SpMat> tfidf_matrix(const Docs& docs, uint64_t vocab_size, const ProgressFn& stop) {
    std::optional<SpMat> counts = count_matrix(docs, vocab_size, stop);
    if (!counts || !stop.keep_going()) return std::nullopt;
    SpMat& X = *counts;
    std::vector<uint64_t> df(vocab_size, 0);
    for (uint64_t c : X.indices) ++df[c];
    const double n1 = static_cast<double>(X.rows + 1);
    std::vector<double> idf(vocab_size);
    for (uint64_t w = 0; w < vocab_size; ++w) idf[w] = std::log(n1 / static_cast<double>(df[w] + 1)) + 1.0;
    for (size_t e = 0; e < X.data.size(); ++e) X.data[e] *= idf[X.indices[e]];
    for (uint64_t i = 0; i < X.rows; ++i) {
        double s = 0.0;
        for (uint64_t e = X.indptr[i]; e < X.indptr[i + 1]; ++e) s += X.data[e] * X.data[e];
        if (!(s > 0.0)) continue;
        const double norm = std::sqrt(s);
        for (uint64_t e = X.indptr[i]; e < X.indptr[i + 1]; ++e) X.data[e] /= norm;
    }
    return counts;
}

SpMat transpose(const SpMat& X) { return *transpose(X, ProgressFn{}); }

std::optional<SpMat> transpose(const SpMat& X, const ProgressFn& stop) {
    SpMat T;
    T.rows = X.cols;
    T.cols = X.rows;
    T.indptr.assign(X.cols + 1, 0);
    for (uint64_t c : X.indices) {
        if (c >= X.cols) panic("nmf::transpose: column index out of range");
        ++T.indptr[c + 1];
    }
    for (uint64_t c = 0; c < X.cols; ++c) T.indptr[c + 1] += T.indptr[c];
    T.indices.resize(X.nnz());
    T.data.resize(X.nnz());
    std::vector<uint64_t> next(T.indptr.begin(), T.indptr.end() - 1);
    for (uint64_t i = 0; i < X.rows; ++i) {
        if (stop_before_row(stop, i, kStopRows * 64)) return std::nullopt;
        for (uint64_t e = X.indptr[i]; e < X.indptr[i + 1]; ++e) {
            const uint64_t at = next[X.indices[e]]++;
            T.indices[at] = i;
            T.data[at] = X.data[e];
        }
    }
    return T;
}

Mat transpose(const Mat& A) {
    Mat T(A.cols, A.rows);
    for (uint64_t r = 0; r < A.rows; ++r)
        for (uint64_t c = 0; c < A.cols; ++c) T.data[c * A.rows + r] = A.data[r * A.cols + c];
    return T;
}

// ---- parallel products

// Rows of the shared index (or columns of the output) per pass: 200 KB at width 50.
constexpr uint64_t kSharedSlice = 512;

Mat matmul(const Mat& A, const Mat& B) {
    require_shape(A.cols == B.rows, "matmul", B, "B", A.cols, B.rows);
    Mat out(A.rows, B.cols);
    const uint64_t k = A.cols, n = B.cols;
    // A slice of B's columns at a time serves every output row from cache; the elements are
    // independent sums, so slicing them changes no term's order.
    for (uint64_t c0 = 0; c0 < n; c0 += kSharedSlice) {
        const uint64_t width = std::min(kSharedSlice, n - c0);
        each_row(A.rows, [&](uint64_t r) {
            kernel::sum_rows(out.data.data() + r * n + c0, width, A.data.data() + r * k, 1, nullptr, k,
                             B.data.data() + c0, n, true);
        });
    }
    return out;
}

Mat matmul_at(const Mat& A, const Mat& B) {
    require_shape(A.rows == B.rows, "matmul_at", B, "B", A.rows, B.rows);
    Mat out(A.cols, B.cols);
    const uint64_t p = A.cols, q = B.cols;
    // A slice of B's rows at a time serves every output row from cache; each element picks up its
    // sum where the last slice left it, so the order of its terms is unchanged.
    for (uint64_t j0 = 0; j0 < A.rows; j0 += kSharedSlice) {
        const uint64_t count = std::min(kSharedSlice, A.rows - j0);
        each_row(p, [&](uint64_t t) {
            kernel::sum_rows(out.data.data() + t * q, q, A.data.data() + j0 * p + t, p, nullptr, count,
                             B.data.data() + j0 * q, q, true);
        });
    }
    return out;
}

Mat matmul_bt(const Mat& A, const Mat& B) {
    require_shape(A.cols == B.cols, "matmul_bt", B, "B", A.cols, B.cols);
    // Through Bᵀ each result row is a sum of scaled rows: every element still adds its terms over
    // the shared index in order, starting from 0.
    const Mat BT = transpose(B);
    Mat out(A.rows, B.rows);
    const uint64_t k = A.cols, n = B.rows;
    for (uint64_t t0 = 0; t0 < k; t0 += kSharedSlice) {  // sliced as in matmul_at
        const uint64_t count = std::min(kSharedSlice, k - t0);
        each_row(A.rows, [&](uint64_t r) {
            kernel::sum_rows(out.data.data() + r * n, n, A.data.data() + r * k + t0, 1, nullptr, count,
                             BT.data.data() + t0 * n, n, false);
        });
    }
    return out;
}

Mat sp_x_b(const SpMat& X, const Mat& B) {
    require_shape(X.cols == B.rows, "sp_x_b", B, "B", X.cols, B.rows);
    Mat out(X.rows, B.cols);
    const uint64_t b = B.cols;
    each_row(X.rows, [&](uint64_t i) {
        const uint64_t e = X.indptr[i];
        kernel::sum_rows(out.data.data() + i * b, b, X.data.data() + e, 1, X.indices.data() + e, X.indptr[i + 1] - e,
                         B.data.data(), b, false);
    });
    return out;
}

Mat sp_x_bt(const SpMat& X, const Mat& B) {
    require_shape(X.cols == B.cols, "sp_x_bt", B, "B", X.cols, B.cols);
    return sp_x_b(X, transpose(B));  // element (i, j) = sum of x * B[j, c] over the row's entries in order
}

// ---- serial scatters

Mat sp_at_x(const Mat& A, const SpMat& X) {
    require_shape(A.rows == X.rows, "sp_at_x", A, "A", X.rows, A.rows);
    const uint64_t k = A.cols, m = X.cols;
    Mat out(k, m);
    for (uint64_t j = 0; j < X.rows; ++j)
        for (uint64_t t = 0; t < k; ++t) {
            const double a = A.data[j * k + t];
            if (a == 0.0) continue;
            double* y = out.data.data() + t * m;
            for (uint64_t e = X.indptr[j]; e < X.indptr[j + 1]; ++e) y[X.indices[e]] += a * X.data[e];
        }
    return out;
}

Mat sp_xt_b(const SpMat& X, const Mat& B) {
    require_shape(X.rows == B.rows, "sp_xt_b", B, "B", X.rows, B.rows);
    const uint64_t b = B.cols;
    Mat out(X.cols, b);
    for (uint64_t i = 0; i < X.rows; ++i)
        for (uint64_t e = X.indptr[i]; e < X.indptr[i + 1]; ++e)
            axpy(X.data[e], B.data.data() + i * b, out.data.data() + X.indices[e] * b, b);
    return out;
}

namespace {

// Column c of Aᵀ X from XT into y[0, A.cols), with the bits of sp_at_x.
void at_x_column(const Mat& A, const SpMat& XT, uint64_t c, double* y) {
    const uint64_t k = A.cols, b = XT.indptr[c], e1 = XT.indptr[c + 1];
    std::fill(y, y + k, 0.0);
    bool finite = true;
    for (uint64_t e = b; e < e1; ++e) finite = finite && std::isfinite(XT.data[e]);
    if (finite) {
        // A zero of A times a finite x adds ±0 to a sum that started at +0.0 and so is never
        // -0.0: leaving such terms in changes no bit.
        kernel::sum_rows(y, k, XT.data.data() + b, 1, XT.indices.data() + b, e1 - b, A.data.data(), k, false);
        return;
    }
    for (uint64_t e = b; e < e1; ++e) {
        const double* a = A.data.data() + XT.indices[e] * k;
        for (uint64_t t = 0; t < k; ++t)
            if (a[t] != 0.0) y[t] += a[t] * XT.data[e];
    }
}

}  // namespace

Mat sp_at_x_t(const Mat& A, const SpMat& XT) {
    require_shape(A.rows == XT.cols, "sp_at_x_t", A, "A", XT.cols, A.rows);
    const uint64_t k = A.cols, m = XT.rows;
    Mat out(k, m);
    constexpr uint64_t kBlock = 32;  // columns per task: the k-long sums are gathered, then written out
    const uint64_t blocks = (m + kBlock - 1) / kBlock;
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, blocks), [&](const tbb::blocked_range<uint64_t>& range) {
        std::vector<double> acc(kBlock * k);
        for (uint64_t blk = range.begin(); blk != range.end(); ++blk) {
            const uint64_t c0 = blk * kBlock, c1 = std::min(m, c0 + kBlock);
            for (uint64_t c = c0; c < c1; ++c) at_x_column(A, XT, c, acc.data() + (c - c0) * k);
            for (uint64_t t = 0; t < k; ++t)
                for (uint64_t c = c0; c < c1; ++c) out.data[t * m + c] = acc[(c - c0) * k + t];
        }
    });
    return out;
}

Mat sp_xt_b_t(const SpMat& XT, const Mat& B) { return sp_x_b(XT, B); }

// ---- ratio at the stored entries

namespace {

SpMat ratio_rows(const SpMat& X, const Mat& rows_factor, const Mat& HT, bool rows_are_w) {
    SpMat R;
    R.indptr = X.indptr;
    R.indices = X.indices;
    R.rows = X.rows;
    R.cols = X.cols;
    R.data.resize(X.nnz());
    const uint64_t k = rows_factor.cols;
    each_row(X.rows, [&](uint64_t i) {
        const uint64_t b = X.indptr[i], e1 = X.indptr[i + 1];
        double q[64];
        for (uint64_t e = b; e < e1; e += 64) {
            const uint64_t count = std::min<uint64_t>(64, e1 - e);
            if (rows_are_w)
                kernel::dots_at(rows_factor.data.data() + i * k, HT.data.data(), k, X.indices.data() + e, count, k, q);
            else  // a row of Xᵀ: column i of H against the W row of each entry
                kernel::dots_at(HT.data.data() + i * k, rows_factor.data.data(), k, X.indices.data() + e, count, k, q);
            for (uint64_t u = 0; u < count; ++u) R.data[e + u] = X.data[e + u] / (q[u] + 1e-10);
        }
    });
    return R;
}

}  // namespace

SpMat sparse_ratio(const SpMat& X, const Mat& W, const Mat& H) {
    require_shape(W.rows == X.rows, "sparse_ratio", W, "W", X.rows, W.rows);
    require_shape(H.cols == X.cols && H.rows == W.cols, "sparse_ratio", H, "H", X.cols, H.cols);
    return ratio_rows(X, W, transpose(H), true);
}

SpMat sparse_ratio_t(const SpMat& XT, const Mat& W, const Mat& H) {
    require_shape(W.rows == XT.cols, "sparse_ratio_t", W, "W", XT.cols, W.rows);
    require_shape(H.cols == XT.rows && H.rows == W.cols, "sparse_ratio_t", H, "H", XT.rows, H.cols);
    return ratio_rows(XT, W, transpose(H), false);
}

// ---- orthonormal columns

void low_rank_at(const double* w, const Mat& HT, const uint64_t* cols, uint64_t count, double* q) {
    kernel::dots_at(w, HT.data.data(), HT.cols, cols, count, HT.cols, q);
}

bool all_finite(const double* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) return false;
    return true;
}

double dot_in_order(const double* a, const double* b, uint64_t n) {
    double s = 0.0;
    for (uint64_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

Mat mgs_q(const Mat& A) {
    const uint64_t n = A.rows, l = A.cols;
    std::vector<double> v(n * l);  // column i at v[i * n]
    for (uint64_t r = 0; r < n; ++r)
        for (uint64_t i = 0; i < l; ++i) v[i * n + r] = A.data[r * l + i];
    // Once column m is final, every later column loses its projection on it. Each column thus sees
    // the projections on q_0, q_1, ... in order, each on its already reduced values, which is
    // column-by-column modified Gram-Schmidt; the later columns' sums are independent of each other.
    for (uint64_t m = 0; m < l; ++m) {
        double* q = v.data() + m * n;
        double s = 0.0;
        for (uint64_t r = 0; r < n; ++r) s += q[r] * q[r];
        const double norm = std::sqrt(s);
        if (norm > 1e-12) {
            for (uint64_t r = 0; r < n; ++r) q[r] /= norm;
        } else {
            std::fill(q, q + n, 0.0);
        }
        // The later columns are independent of one another: four at a time per task.
        const uint64_t later = l - m - 1;
        par::for_each_index(static_cast<size_t>((later + 3) / 4), 1, [&](size_t g) {
            const uint64_t i0 = m + 1 + 4 * g, i1 = std::min(l, i0 + 4);
            double gs[4] = {0.0, 0.0, 0.0, 0.0};
            double* vs[4];
            for (uint64_t i = i0; i < i1; ++i) vs[i - i0] = v.data() + i * n;
            if (i1 - i0 == 4) {
                double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0;
                for (uint64_t r = 0; r < n; ++r) {
                    g0 += q[r] * vs[0][r];
                    g1 += q[r] * vs[1][r];
                    g2 += q[r] * vs[2][r];
                    g3 += q[r] * vs[3][r];
                }
                gs[0] = g0, gs[1] = g1, gs[2] = g2, gs[3] = g3;
            } else {
                for (uint64_t i = i0; i < i1; ++i) gs[i - i0] = dot_in_order(q, vs[i - i0], n);
            }
            for (uint64_t i = i0; i < i1; ++i) axpy(-gs[i - i0], q, vs[i - i0], n);
        });
    }
    Mat Q(n, l);
    for (uint64_t r = 0; r < n; ++r)
        for (uint64_t i = 0; i < l; ++i) Q.data[r * l + i] = v[i * n + r];
    return Q;
}

}  // namespace morvel::nmf
