#include "models/ideal_point/sentence_products.h"

#include <algorithm>

#include "base/error.h"
#include "base/parallel.h"
#include "math/gemm.h"

namespace morvel::sentence_ideal::products {

namespace {

// Rows [begin, end) minus the origin into a flat block, their squared norms into xx and their
// products with the stacked topic rows into m.
void block(const Rows& rows, std::span<const double> origin, const Topics& t, size_t begin, size_t end,
           std::vector<double>& flat, double* m, double* xx) {
    const size_t E = t.E, n = end - begin;
    flat.resize(n * E);
    for (size_t i = 0; i < n; ++i) {
        const double* e = rows[begin + i].data();
        double* f = flat.data() + i * E;
        double s = 0.0;
        for (size_t d = 0; d < E; ++d) {
            f[d] = e[d] - origin[d];
            s += f[d] * f[d];
        }
        xx[i] = s;
    }
    const size_t cols = t.K * t.Q;
    if (E == 0) {
        std::fill(m, m + n * cols, 0.0);
        return;
    }
    linalg::gemm_nt(flat.data(), t.stack.data(), m, n, E, cols);
}

}  // namespace

std::vector<double> row_mean(const Rows& rows, size_t E) {
    std::vector<double> mean(E, 0.0);
    for (const auto& row : rows)
        for (size_t d = 0; d < E; ++d) mean[d] += row[d];
    if (!rows.empty())
        for (double& v : mean) v /= static_cast<double>(rows.size());
    return mean;
}

Topics::Topics(const Rows& mu, const Blocks& V, std::span<const double> origin, size_t K_, size_t P, size_t E_)
    : K(K_), Q(P + 1), E(E_), stack(K_ * (P + 1) * E_), gram(K_ * (P + 1) * (P + 1)) {
    MORVEL_ASSERT(origin.size() >= E, "topic products: origin shorter than E");
    for (size_t k = 0; k < K; ++k) {
        double* s = stack.data() + k * Q * E;
        for (size_t d = 0; d < E; ++d) s[d] = mu[k][d] - origin[d];
        for (size_t p = 0; p < P; ++p) std::copy_n(V[k][p].data(), E, s + (1 + p) * E);
        double* g = gram.data() + k * Q * Q;
        for (size_t a = 0; a < Q; ++a)
            for (size_t b = 0; b < Q; ++b) {
                double dot = 0.0;
                for (size_t d = 0; d < E; ++d) dot += s[a * E + d] * s[b * E + d];
                g[a * Q + b] = dot;
            }
    }
}

double Topics::norm2(size_t k, std::span<const double> x) const {
    const double* g = gram.data() + k * Q * Q;
    double s = 0.0;
    for (size_t a = 0; a < Q; ++a) {
        const double za = a == 0 ? 1.0 : x[a - 1];
        double row = 0.0;
        for (size_t b = 0; b < Q; ++b) row += g[a * Q + b] * (b == 0 ? 1.0 : x[b - 1]);
        s += za * row;
    }
    return s;
}

Products multiply(const Rows& rows, std::span<const double> origin, const Topics& t) {
    const size_t N = rows.size(), cols = t.K * t.Q;
    Products out;
    out.m.resize(N * cols);
    out.xx.resize(N);
    par::for_each_chunk(N, kBlockRows, [&](size_t begin, size_t end) {
        std::vector<double> flat;
        block(rows, origin, t, begin, end, flat, out.m.data() + begin * cols, out.xx.data() + begin);
    });
    return out;
}

Products multiply_block(const Rows& rows, std::span<const double> origin, const Topics& t, size_t begin) {
    MORVEL_ASSERT(begin % kBlockRows == 0 && begin < rows.size(), "topic products: not the start of a block");
    const size_t end = std::min(rows.size(), begin + kBlockRows), cols = t.K * t.Q;
    Products out;
    out.m.resize((end - begin) * cols);
    out.xx.resize(end - begin);
    std::vector<double> flat;
    block(rows, origin, t, begin, end, flat, out.m.data(), out.xx.data());
    return out;
}

std::vector<double> author_norms(const Topics& t, const Rows& positions) {
    std::vector<double> out(positions.size() * t.K);
    for (size_t a = 0; a < positions.size(); ++a)
        for (size_t k = 0; k < t.K; ++k) out[a * t.K + k] = t.norm2(k, positions[a]);
    return out;
}

double residual_from(const double* m_i, double xx_i, std::span<const double> r_i, const double* norms_a, size_t Q,
                     std::span<const double> x) {
    double total = 0.0;
    for (size_t k = 0; k < r_i.size(); ++k) {
        const double r = r_i[k];
        if (!(r > 0.0)) continue;
        total += r * distance2(m_i, xx_i, norms_a[k], k, Q, x);
    }
    return total;
}

}  // namespace morvel::sentence_ideal::products
