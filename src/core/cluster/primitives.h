// The pieces every clusterer of the embedding models shares: point rows and labels, the check that
// rows agree in length, a dense copy of the points, squared distances several at a time, the
// k-means++ start, the seeded node order and the label renumbering.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"

namespace morvel::cluster {

// Point rows; the dimension is the length of the first row.
using Rows = std::vector<std::vector<double>>;
// One label per point, in point order; -1 is noise (HDBSCAN only).
using Labels = std::vector<int64_t>;

inline constexpr const char* kRaggedPoints = "all points must share the same dimensionality";

// ValueError kRaggedPoints unless every row has the length of the first.
void require_same_dimensionality(const Rows& points);

// The points as one row-major n x d block, with d the length of the first row (rows agree: the
// callers check). Also kept column-major, for the kernels that run one point against many.
struct Dense {
    size_t n = 0, d = 0;
    std::vector<double> rows;  // (i, j) at i * d + j
    std::vector<double> cols;  // (i, j) at j * n + i

    explicit Dense(const Rows& points);
    const double* row(size_t i) const { return rows.data() + i * d; }
};

// out[r * ostride + t] = sum over j < d, in order from 0, of (x[r * d + j] - cols[j * stride + t])^2,
// for r < q and t < count: the squared distances from q points (consecutive rows of x) to `count`
// points kept column-major, each the bits of the plain sequential sum (lanes never mix). Many
// queries at once share every pass over the points.
void sq_dists(const double* x, size_t q, size_t d, const double* cols, size_t stride, size_t count, double* out,
              size_t ostride);
// One point against `count`.
inline void sq_dists(const double* x, size_t d, const double* cols, size_t stride, size_t count, double* out) {
    sq_dists(x, 1, d, cols, stride, count, out, count);
}

// An n x n matrix of doubles, row-major, uninitialised. Large ones are placed on huge pages where
// the system offers them: the linkage walks its columns, one page per row otherwise.
struct FreeDeleter {
    void operator()(double* p) const;
};
using SquareMatrix = std::unique_ptr<double[], FreeDeleter>;
// std::bad_alloc (MemoryError) when n * n overflows or cannot be held.
SquareMatrix square_matrix(size_t n);

// The n x n Euclidean distances of the points, row-major, diagonal 0. Asks `progress` whether to
// go on between blocks of rows; after a stop the matrix is null.
SquareMatrix distance_matrix(const Dense& X, const ProgressFn& progress = ProgressFn{});

// The squared distance over the first `d` coordinates, summed in order.
inline double sq_dist(const double* a, const double* b, size_t d) {
    double s = 0.0;
    for (size_t j = 0; j < d; ++j) {
        const double t = a[j] - b[j];
        s += t * t;
    }
    return s;
}

// Up to k centres (copies of point rows) by k-means++ seeding; fewer when every remaining point
// coincides with a chosen centre. Needs k >= 1 and at least one point. Asks `progress` whether to
// go on before each further centre; after a stop the centres are incomplete (callers drop them).
Rows kmeanspp_init(const Rows& points, size_t k, rng::ChaCha8& g, const ProgressFn& progress = ProgressFn{});

// A seeded permutation of 0 .. n-1 (Fisher-Yates from the top); n = 1 draws nothing.
std::vector<size_t> shuffled_order(size_t n, rng::ChaCha8& g);

// Non-negative labels replaced by their rank among the distinct non-negative labels; negative
// labels stay.
void densify(Labels& labels);

}  // namespace morvel::cluster
