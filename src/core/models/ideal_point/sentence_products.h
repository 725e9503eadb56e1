// Squared distances of the sentence model by matrix products. With o a fixed origin (the mean
// row), the displaced centroid c_k(x) = mu_k + sum_p x_p V_kp gives
//   |e - c_k(x)|^2 = |e - o|^2 + |c_k(x) - o|^2 - 2 (e - o) . (mu_k - o) - 2 sum_p x_p (e - o) . V_kp,
// so one product of the rows with the K (P + 1) stacked topic rows serves every author; taking the
// origin at the mean keeps the cancellation of the expansion small. Rows are multiplied in fixed
// blocks, so the bits do not depend on the pool size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "models/ideal_point/common.h"

namespace morvel::sentence_ideal::products {

using ideal_point::Blocks;
using ideal_point::Rows;

// Observations per block of the row products.
inline constexpr size_t kBlockRows = 256;

// Mean of the first E values of the rows (E zeros for no rows).
std::vector<double> row_mean(const Rows& rows, size_t E);

// Every topic's rows about the origin: stack row k*Q is mu_k - o and row k*Q + 1 + p is V_kp
// (Q = P + 1); gram holds each topic's Q x Q products of its stacked rows.
struct Topics {
    size_t K = 0, Q = 0, E = 0;
    std::vector<double> stack;  // K*Q x E
    std::vector<double> gram;   // K x Q x Q

    Topics(const Rows& mu, const Blocks& V, std::span<const double> origin, size_t K, size_t P, size_t E);
    // |c_k(x) - o|^2 from the topic's products: z' G_k z with z = (1, x).
    double norm2(size_t k, std::span<const double> x) const;
};

// The rows against the topics: m (N x K*Q) holds (e_i - o) . stack_r, xx the |e_i - o|^2.
struct Products {
    std::vector<double> m;
    std::vector<double> xx;
};
Products multiply(const Rows& rows, std::span<const double> origin, const Topics& t);
// The same for the rows of one block only, [begin, end) with begin a multiple of kBlockRows: the
// bits the whole product gives for those rows. m and xx are indexed from begin.
Products multiply_block(const Rows& rows, std::span<const double> origin, const Topics& t, size_t begin);

// |c_k(x_a) - o|^2 for every author and topic, A x K.
std::vector<double> author_norms(const Topics& t, const Rows& positions);

// |e_i - c_k(x)|^2 from row i's products (m_i its K*Q values) and the centroid's norm; a negative
// result of the cancellation reads as 0, NaN stays NaN.
inline double distance2(const double* m_i, double xx_i, double norm2, size_t k, size_t Q, std::span<const double> x) {
    const double* mk = m_i + k * Q;
    double dot = mk[0];
    for (size_t p = 0; p < x.size(); ++p) dot += x[p] * mk[1 + p];
    const double d = xx_i + norm2 - 2.0 * dot;
    return d < 0.0 ? 0.0 : d;
}

// Observation i's residual sum_{k: r_ik > 0} r_ik |e_i - c_k(x)|^2 from its products.
double residual_from(const double* m_i, double xx_i, std::span<const double> r_i, const double* norms_a, size_t Q,
                     std::span<const double> x);

}  // namespace morvel::sentence_ideal::products
