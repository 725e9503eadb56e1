#include "models/nmf/solver.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <optional>
#include <tbb/enumerable_thread_specific.h>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/ordered_gemm.h"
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

constexpr uint64_t kUpdateBlock = 64;  // documents or words per task of the Frobenius updates
constexpr uint64_t kGramRows = 16;     // rows of a k x k Gram matrix per task, on average

// Row r of X times Bᵀ into y[0, k), BT = Bᵀ (m x k): the terms in stored order from +0.0.
void row_times(const SpMat& X, uint64_t r, const Mat& BT, double* y) {
    const uint64_t k = BT.cols, e = X.indptr[r];
    std::fill(y, y + k, 0.0);
    kernel::sum_rows(y, k, X.data.data() + e, 1, X.indices.data() + e, X.indptr[r + 1] - e, BT.data.data(), k, false);
}

// The loss's cross term Σ x (W H)[i, c] over the stored entries, taken as Σ_i Σ_j W[i, j] (X Hᵀ)[i, j]:
// row i's share is the dot, in j order, of W's row with row i of X Hᵀ (its stored entries in
// order), so the W update, which holds that row, gets it for the cost of the dot. Shares are added
// in row order.
double row_share(const double* w, const double* xht, uint64_t k) { return dot_in_order(w, xht, k); }

struct Scratch {  // one worker's numerators and denominators for a block of rows
    Scratch(uint64_t k, uint64_t rows) : num(rows * k), den(rows * k) {}
    std::vector<double> num, den;
};
using ScratchPool = tbb::enumerable_thread_specific<Scratch>;

// With `keep` (X.rows x k) the rows of X Hᵀ stay there for a later W update.
double cross_term(const SpMat& X, const Mat& W, const Mat& HT, std::vector<double>& per_row, ScratchPool& pool,
                  double* keep = nullptr) {
    const uint64_t k = W.cols;
    par::for_each_chunk(X.rows, kUpdateBlock, [&](size_t r0, size_t r1) {
        double* scratch = pool.local().num.data();
        for (uint64_t i = r0; i < r1; ++i) {
            double* y = keep ? keep + i * k : scratch;
            row_times(X, i, HT, y);
            per_row[i] = row_share(W.data.data() + i * k, y, k);
        }
    });
    return in_row_order(per_row);
}

// The Frobenius loss from its cross term C, WtW = Wᵀ W, HHt = H Hᵀ and S = sum_of_squares(X).
double frobenius_from_cross(double C, const Mat& WtW, const Mat& HHt, double S) {
    const double C2 = C + C;
    double T = 0.0;
    for (size_t e = 0; e < WtW.data.size(); ++e) T += WtW.data[e] * HHt.data[e];
    return (T + (S - C2)) * 0.5;
}

double frobenius_from_parts(const SpMat& X, const Mat& W, const Mat& HT, const Mat& WtW, const Mat& HHt, double S) {
    std::vector<double> per_row(X.rows);
    ScratchPool pool(Scratch(W.cols, kUpdateBlock));
    return frobenius_from_cross(cross_term(X, W, HT, per_row, pool), WtW, HHt, S);
}

// den (rows x k) = F G, F a block of rows x k and G k x k, each element summed over t in order from
// +0.0 as the plain product does, which leaves out the terms whose factor on the `zeros_of_f` side
// (F's element, else G's) is 0. Such a term is ±0 when the other factor is finite, and a sum from
// +0.0 is never -0.0, so then the tiled product that keeps every term gives the same bits.
void block_den(const double* F, uint64_t rows, const double* G, uint64_t k, bool zeros_of_f, bool other_finite,
               double* den) {
    std::fill(den, den + rows * k, 0.0);
    if (other_finite) {
        linalg::gemm_acc_ordered(F, k, 1, G, k, den, k, rows, k, k);
        return;
    }
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t t = 0; t < k; ++t) {
            double s = 0.0;
            for (uint64_t u = 0; u < k; ++u) {
                const double f = F[i * k + u], g = G[u * k + t];
                if ((zeros_of_f ? f : g) != 0.0) s += f * g;
            }
            den[i * k + t] = s;
        }
}

void update_block(double* value, const double* num, const double* den, uint64_t n) {
    for (uint64_t e = 0; e < n; ++e) value[e] = (num[e] / (den[e] + 1e-10)) * value[e];
}

// X's columns cut into a few consecutive blocks of about equal work, each with its entries row by
// row (a CSR of its own over the block's columns): Wᵀ X for a block's columns then streams the rows
// of W in order, adding each into the rows of its words (the frequent ones stay in cache). A
// column costs its entries (a row of W each) and the rank (its row of the k x k denominator
// product). Blocks are the tasks; the cut depends on X and k alone.
struct ColumnBlocks {
    std::vector<uint64_t> start{0};  // first column of each block, then X.cols
    std::vector<SpMat> parts;
    std::vector<char> finite;  // per block: all its entries finite
};

ColumnBlocks column_blocks(const SpMat& X, uint64_t k) {
    constexpr uint64_t kParts = 8;  // W is read once per block
    std::vector<uint64_t> cost(X.cols, k);
    for (uint64_t c : X.indices) ++cost[c];
    const uint64_t total = X.nnz() + X.cols * k;
    const uint64_t max_cost = std::max<uint64_t>(1, (total + kParts - 1) / kParts);
    ColumnBlocks b;
    uint64_t sum = 0;
    for (uint64_t c = 0; c < X.cols; ++c) {
        if (c > b.start.back() && sum + cost[c] > max_cost) {
            b.start.push_back(c);
            sum = 0;
        }
        sum += cost[c];
    }
    b.start.push_back(X.cols);
    const uint64_t nb = b.start.size() - 1;
    b.parts.resize(nb);
    std::vector<uint64_t> block_of(X.cols);
    for (uint64_t j = 0; j < nb; ++j) {
        for (uint64_t c = b.start[j]; c < b.start[j + 1]; ++c) block_of[c] = j;
        SpMat& p = b.parts[j];
        p.rows = X.rows;
        p.cols = b.start[j + 1] - b.start[j];
        p.indptr.assign(X.rows + 1, 0);
    }
    for (uint64_t i = 0; i < X.rows; ++i)
        for (uint64_t e = X.indptr[i]; e < X.indptr[i + 1]; ++e) ++b.parts[block_of[X.indices[e]]].indptr[i + 1];
    for (SpMat& p : b.parts) {
        for (uint64_t i = 0; i < X.rows; ++i) p.indptr[i + 1] += p.indptr[i];
        p.indices.resize(p.indptr.back());
        p.data.resize(p.indptr.back());
    }
    std::vector<uint64_t> fill(nb, 0);
    for (uint64_t i = 0; i < X.rows; ++i)
        for (uint64_t e = X.indptr[i]; e < X.indptr[i + 1]; ++e) {
            const uint64_t j = block_of[X.indices[e]];
            SpMat& p = b.parts[j];
            p.indices[fill[j]] = X.indices[e] - b.start[j];
            p.data[fill[j]++] = X.data[e];
        }
    for (const SpMat& p : b.parts) b.finite.push_back(all_finite(p.data.data(), p.data.size()));
    return b;
}

}  // namespace

// The Frobenius multiplicative updates with H held as Hᵀ (words by topics): the H update then runs
// word by word as the W update runs document by document, each block's numerators, denominators
// and factor rows staying in cache from product to update. Every value is the one the plain
// updates give: Wᵀ X column by column from XT in row order, (Wᵀ W) H and W (H Hᵀ) summed over the
// rank in order. All buffers live as long as the fit.
class FrobeniusLoop::Impl {
public:
    Impl(const SpMat& X, Mat& W, const Mat& H, bool keep_xht)
        : X_(X), blocks_(column_blocks(X, W.cols)), bands_(gram_bands(W.cols)), W_(W), HT_(transpose(H)),
          HHt_(H.rows, H.rows), WtWT_(H.rows, H.rows), WtX_T_(H.cols, H.rows), per_row_(X.rows),
          pool_(Scratch(W.cols, kUpdateBlock)), S_(sum_of_squares(X)), keep_(keep_xht) {
        if (keep_) XHt_ = Mat(X.rows, W.cols);
        gram_h();
        finite_.assign((X.rows + kUpdateBlock - 1) / kUpdateBlock, 0);  // the first Wᵀ W as written
        gram_w();
        cross_products();
    }

    double loss() const { return frobenius_from_cross(C_, WtW_, HHt_, S_); }

    void update_h(const SharedTerm* extra) {
        const uint64_t k = W_.cols;
        linalg::transpose_into(WtW_.data.data(), k, k, WtWT_.data.data());
        if (extra) {
            if (extra->gram.rows != k || extra->gram.cols != k || extra->numer_t.rows != HT_.rows ||
                extra->numer_t.cols != k)
                panic("nmf::FrobeniusLoop: the shared term does not match the factors");
            extraT_ = Mat(k, k);
            linalg::transpose_into(extra->gram.data.data(), k, k, extraT_.data.data());
        }
        par::for_each_index(blocks_.parts.size(), 1, [&](size_t j) {
            Scratch& s = pool_.local();
            const SpMat& part = blocks_.parts[j];
            const uint64_t c0 = blocks_.start[j], c1 = blocks_.start[j + 1];
            at_x_block(part, blocks_.finite[j] != 0, WtX_T_.data.data() + c0 * k);
            for (uint64_t b = c0; b < c1; b += kUpdateBlock) {
                const uint64_t rows = std::min(kUpdateBlock, c1 - b), n = rows * k;
                double* ht = HT_.data.data() + b * k;
                double* num = WtX_T_.data.data() + b * k;
                const bool finite = all_finite(ht, n);
                block_den(ht, rows, WtWT_.data.data(), k, false, finite, s.den.data());
                if (extra) {  // the shared term's share, in the written order: weight · it + the own
                    block_den(ht, rows, extraT_.data.data(), k, false, finite, s.num.data());
                    const double g = extra->weight;
                    const double* bty = extra->numer_t.data.data() + b * k;
                    for (uint64_t e = 0; e < n; ++e) {
                        num[e] = g * bty[e] + num[e];
                        s.den[e] = g * s.num[e] + s.den[e];
                    }
                }
                update_block(ht, num, s.den.data(), n);
            }
        });
        gram_h();
    }

    // W's update with X Hᵀ formed block by block (the NMF order: H was just updated), the loss's
    // cross term from those numerators.
    void update_w() {
        const uint64_t k = W_.cols;
        const bool gram_finite = all_finite(HHt_.data.data(), k * k);
        par::for_each_chunk(X_.rows, kUpdateBlock, [&](size_t r0, size_t r1) {
            Scratch& s = pool_.local();
            for (uint64_t i = r0; i < r1; ++i) row_times(X_, i, HT_, s.num.data() + (i - r0) * k);
            update_w_rows(r0, r1, s.num.data(), gram_finite, s);
            for (uint64_t i = r0; i < r1; ++i)
                per_row_[i] = row_share(W_.data.data() + i * k, s.num.data() + (i - r0) * k, k);
        });
        C_ = in_row_order(per_row_);
        gram_w();
    }

    void update_w_kept() {
        if (!keep_) panic("nmf::FrobeniusLoop: X Hᵀ is not kept");
        const uint64_t k = W_.cols;
        const bool gram_finite = all_finite(HHt_.data.data(), k * k);
        par::for_each_chunk(X_.rows, kUpdateBlock, [&](size_t r0, size_t r1) {
            update_w_rows(r0, r1, XHt_.data.data() + r0 * k, gram_finite, pool_.local());
        });
        gram_w();
    }

    void cross_products() {
        C_ = cross_term(X_, W_, HT_, per_row_, pool_, keep_ ? XHt_.data.data() : nullptr);
    }

    const Mat& ht() const { return HT_; }
    const Mat& hht() const { return HHt_; }
    Mat h() const { return transpose(HT_); }

private:
    // Rows r0 .. r1 of W from their numerators: W (H Hᵀ) as matmul(W, HHt) sums it, then the update.
    void update_w_rows(uint64_t r0, uint64_t r1, const double* num, bool gram_finite, Scratch& s) {
        const uint64_t k = W_.cols;
        double* w = W_.data.data() + r0 * k;
        block_den(w, r1 - r0, HHt_.data.data(), k, true, gram_finite, s.den.data());
        update_block(w, num, s.den.data(), (r1 - r0) * k);
        finite_[r0 / kUpdateBlock] = all_finite(w, (r1 - r0) * k);
    }

    // The block's columns of Wᵀ X into y (its columns by k), each element summed over the rows in
    // order as sp_at_x does. That product leaves out the terms whose W element is 0; with a finite
    // x keeping them changes no bit, so only rows holding a non-finite x take the term-by-term way
    // (`finite`: the block has none).
    void at_x_block(const SpMat& part, bool finite, double* y) const {
        const uint64_t k = W_.cols;
        std::fill(y, y + part.cols * k, 0.0);
        for (uint64_t i = 0; i < part.rows; ++i) {
            const uint64_t e0 = part.indptr[i], e1 = part.indptr[i + 1];
            if (e0 == e1) continue;
            const double* w = W_.data.data() + i * k;
            if (finite || all_finite(part.data.data() + e0, e1 - e0)) {
                kernel::scatter_rows(y, k, part.indices.data() + e0, part.data.data() + e0, e1 - e0, w, k);
                continue;
            }
            for (uint64_t e = e0; e < e1; ++e)
                for (uint64_t t = 0; t < k; ++t)
                    if (w[t] != 0.0) y[part.indices[e] * k + t] += w[t] * part.data[e];
        }
    }

    // H Hᵀ from Hᵀ: each element sums over the words in order from +0.0, as matmul_bt(H, H) does.
    void gram_h() { gram(HT_, HHt_); }

    // Wᵀ W as matmul_at(W, W) gives it, which leaves out the terms whose left factor is 0: while W
    // is finite, keeping them changes no bit (see block_den).
    void gram_w() {
        if (std::find(finite_.begin(), finite_.end(), char{0}) == finite_.end()) {
            gram(W_, WtW_);
        } else {
            WtW_ = matmul_at(W_, W_);
        }
    }

    // G = Fᵀ F summed over F's rows in order; a task per band of G's rows, each streaming F once.
    // Each task forms its rows from the band's first column on; the rest is copied across the
    // diagonal, which gives the same bits (the same products, in the same order).
    void gram(const Mat& F, Mat& G) const {
        const uint64_t k = F.cols;
        G.rows = G.cols = k;
        G.data.assign(k * k, 0.0);
        par::for_each_index(bands_.size() - 1, 1, [&](size_t j) {
            const uint64_t a0 = bands_[j], a1 = bands_[j + 1];
            linalg::gemm_acc_ordered(F.data.data() + a0, 1, k, F.data.data() + a0, k, G.data.data() + a0 * k + a0, k,
                                     a1 - a0, F.rows, k - a0);
        });
        for (uint64_t j = 1; j + 1 < bands_.size(); ++j)
            for (uint64_t a = bands_[j]; a < bands_[j + 1]; ++a)
                for (uint64_t b = 0; b < bands_[j]; ++b) G.data[a * k + b] = G.data[b * k + a];
    }

    // Bands of about sixteen rows on average, cut so each holds about the same share of the upper
    // triangle (row a has k - a elements from the diagonal on): the first rows are the longest.
    static std::vector<uint64_t> gram_bands(uint64_t k) {
        const uint64_t parts = std::max<uint64_t>(1, (k + kGramRows - 1) / kGramRows), total = k * (k + 1) / 2;
        std::vector<uint64_t> bands{0};
        uint64_t area = 0;
        for (uint64_t a = 0; a < k; ++a) {
            area += k - a;
            if (area * parts >= bands.size() * total && a + 1 < k) bands.push_back(a + 1);
        }
        bands.push_back(k);
        return bands;
    }

    const SpMat& X_;
    ColumnBlocks blocks_;
    std::vector<uint64_t> bands_;  // gram's row bands
    Mat& W_;
    Mat HT_, HHt_, WtW_, WtWT_, extraT_;
    Mat WtX_T_;  // (Wᵀ X)ᵀ, the H update's numerators
    Mat XHt_;    // X Hᵀ, when kept for the next W update
    std::vector<double> per_row_;
    std::vector<char> finite_;  // per block of W's rows: all finite after the last update
    ScratchPool pool_;
    double S_, C_ = 0.0;
    bool keep_;
};

FrobeniusLoop::FrobeniusLoop(const SpMat& X, Mat& W, const Mat& H, bool keep_xht)
    : impl_(std::make_unique<Impl>(X, W, H, keep_xht)) {}
FrobeniusLoop::~FrobeniusLoop() = default;
double FrobeniusLoop::loss() const { return impl_->loss(); }
void FrobeniusLoop::step() {
    impl_->update_h(nullptr);
    impl_->update_w();
}
void FrobeniusLoop::update_h(const SharedTerm* extra) { impl_->update_h(extra); }
void FrobeniusLoop::update_w_kept() { impl_->update_w_kept(); }
void FrobeniusLoop::cross_products() { impl_->cross_products(); }
const Mat& FrobeniusLoop::ht() const { return impl_->ht(); }
const Mat& FrobeniusLoop::hht() const { return impl_->hht(); }
Mat FrobeniusLoop::h() const { return impl_->h(); }

namespace {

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

double sum_of_squares(const SpMat& X) {
    double s = 0.0;
    for (double x : X.data) s += x * x;
    return s;
}

double frobenius_error(const SpMat& X, const Mat& W, const Mat& H) {
    require_factors("frobenius_error", X, W, H);
    return frobenius_from_parts(X, W, transpose(H), matmul_at(W, W), matmul_bt(H, H), sum_of_squares(X));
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
    NmfModel model;
    // The set-up passes over X a few times before the first update: a stop between them too.
    const auto halt = [&] {
        model.stopped = true;
        return std::move(model);
    };
    // Column-wise access to X turns the scatter products into column-parallel ones that sum every
    // element in the same row order.
    std::optional<SpMat> transposed = transpose(X, stop);
    if (!transposed) return halt();
    SpMat XT = std::move(*transposed);
    std::optional<std::pair<Mat, Mat>> start =
        init == Init::Nndsvd ? nndsvd_init(X, XT, k, stop) : random_init(X, k, seed);
    if (!start || !stop.keep_going()) return halt();
    Mat W = std::move(start->first), H = std::move(start->second);
    const double tol = std::isfinite(convergence_tol) && convergence_tol > 0.0 ? convergence_tol : 0.0;
    const bool frobenius = beta_loss == BetaLoss::Frobenius;

    // Frobenius: the loop keeps Hᵀ and the Gram matrices; H itself is rebuilt at the end.
    std::optional<FrobeniusLoop> fro;
    Mat HT;
    double S = 0.0;
    if (frobenius) {
        XT = SpMat();  // the Frobenius updates read X in blocks of its own
        fro.emplace(X, W, H);
    } else {
        HT = transpose(H);
        S = stored_sum(X);  // the loss's constant part
    }
    auto loss = [&] { return frobenius ? fro->loss() : kl_from_transposed(X, W, H, HT, S); };

    if (!stop.keep_going()) return halt();
    double prev = loss();
    model.error_history.push_back(prev);
    for (uint64_t it = 0;; ++it) {
        if (it == iters) {
            model.iters_run = iters;
            break;
        }
        if (frobenius) {
            fro->step();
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
        const double e = loss();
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
    if (fro) H = fro->h();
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
