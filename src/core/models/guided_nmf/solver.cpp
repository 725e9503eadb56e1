#include "models/guided_nmf/solver.h"

#include <cmath>

#include "models/nmf/solver.h"
#include "models/nmf/svd.h"

namespace morvel::guided_nmf {

using namespace nmf;

namespace {

// The products of B and Y with S, from Sᵀ (V x K) as the loop holds it. The written forms skip
// the terms whose left factor is 0; the forms here skip others or none, which changes no bit while
// the factors named are finite (a left-out term is then ±0, and a sum from +0.0 never becomes -0.0).
// Otherwise S is formed and the written product taken.

// ‖Y − B S‖²_F summed over the entries in row-major order, B S as matmul(B, S).
double supervision_error(const Mat& Y, const Mat& B, const Mat& ST, bool st_finite) {
    const Mat BS = st_finite ? matmul_bt(B, ST) : matmul(B, transpose(ST));
    double total = 0.0;
    for (size_t e = 0; e < Y.data.size(); ++e) {
        const double r = Y.data[e] - BS.data[e];
        total += r * r;
    }
    return total;
}

// Y Sᵀ as matmul_bt(Y, S).
Mat y_st(const Mat& Y, const Mat& ST, bool st_finite) {
    return st_finite ? matmul(Y, ST) : matmul_bt(Y, transpose(ST));
}

// (Bᵀ Y)ᵀ, Bᵀ Y as matmul_at(B, Y).
Mat bty_t(const Mat& B, const Mat& Y) {
    if (all_finite(B.data.data(), B.data.size()) && all_finite(Y.data.data(), Y.data.size()))
        return matmul_at(Y, B);
    return transpose(matmul_at(B, Y));
}

// The row sums of S, in column order from 0.
std::vector<double> row_sums(const Mat& S) {
    std::vector<double> n(S.rows, 0.0);
    for (uint64_t k = 0; k < S.rows; ++k)
        for (double x : S.row(k)) n[k] += x;
    return n;
}

}  // namespace

Mat rand_mat(uint64_t rows, uint64_t cols, rng::ChaCha8& generator) {
    Mat m(rows, cols);
    for (double& e : m.data) e = generator.uniform();
    return m;
}

Rows normalize_rows_keep_zero(const Mat& m) {
    Rows out(m.rows, std::vector<double>(m.cols, 0.0));
    for (uint64_t r = 0; r < m.rows; ++r) {
        const auto row = m.row(r);
        double s = -0.0;
        for (double x : row) s += x;
        if (s > 0.0)
            for (uint64_t c = 0; c < m.cols; ++c) out[r][c] = row[c] / s;
    }
    return out;
}

GuidedNMFModel fit_guided_nmf(const nmf::Docs& documents, uint64_t vocab_size, const Rows& seed_rows,
                              uint64_t num_topics, double guidance, bool tfidf, uint64_t iters,
                              double convergence_tol, GnmfInit init, rng::ChaCha8& generator,
                              const ProgressFn& stop) {
    const uint64_t K = num_topics, V = vocab_size;
    const SpMat X = tfidf ? tfidf_matrix(documents, V) : count_matrix(documents, V);
    const Mat Y = seed_rows.empty() ? Mat(0, V) : Mat::from_rows(seed_rows);
    const uint64_t D = X.rows, G = Y.rows;

    Mat A, S, B;
    if (auto* given = std::get_if<GnmfInit::Given>(&init.choice)) {
        A = Mat::from_rows(given->a);
        S = Mat::from_rows(given->s);
        B = Mat::from_rows(given->b);
    } else if (std::holds_alternative<GnmfInit::Nndsvd>(init.choice)) {
        auto start = nndsvd_init(X, transpose(X), K);
        A = std::move(start.first);
        S = std::move(start.second);
        B = Mat(G, K);
        for (double& e : B.data) e = 1.0 / static_cast<double>(K);
    } else {
        A = rand_mat(D, K, generator);
        S = rand_mat(K, V, generator);
        B = rand_mat(G, K, generator);
    }

    // The engine's Frobenius loop holds Sᵀ, S Sᵀ, Aᵀ A and X Sᵀ: the last serves the loss of the
    // current factors and the next A update alike. B and the seed rows are updated here around it.
    FrobeniusLoop loop(X, A, S, true);
    bool st_finite = all_finite(S.data.data(), S.data.size());
    S = Mat();
    double frob = loop.loss();
    auto objective = [&] { return 2.0 * frob + guidance * supervision_error(Y, B, loop.ht(), st_finite); };

    GuidedNMFModel model;
    double prev = objective();
    model.error_history.push_back(prev);
    const bool supervised = guidance != 0.0;
    for (uint64_t it = 0; it < iters; ++it) {
        loop.update_w_kept();
        multiplicative_update(B, y_st(Y, loop.ht(), st_finite), matmul(B, loop.hht()));
        // With guidance 0 the B terms add exact zeros (B stays finite), so they are left out.
        if (supervised) {
            const Mat BtB = matmul_at(B, B), BtYT = bty_t(B, Y);
            const SharedTerm term{guidance, BtB, BtYT};
            loop.update_h(&term);
        } else {
            loop.update_h();
        }
        st_finite = all_finite(loop.ht().data.data(), loop.ht().data.size());
        loop.cross_products();
        frob = loop.loss();
        const double f = objective();
        model.error_history.push_back(f);
        model.iters_run = it + 1;
        if (convergence_tol > 0.0 && std::fabs(prev - f) / (std::fabs(prev) + 1e-12) < convergence_tol) {
            model.converged = true;
            break;
        }
        prev = f;
        if (!stop.keep_going()) {
            model.stopped = true;
            return model;
        }
    }

    S = loop.h();
    const std::vector<double> n = row_sums(S);
    model.topic_word = normalize_rows_keep_zero(S);
    Mat scaled = A;
    for (uint64_t d = 0; d < D; ++d)
        for (uint64_t k = 0; k < K; ++k) scaled.data[d * K + k] = A.data[d * K + k] * n[k];
    model.doc_topic = normalize_rows_keep_zero(scaled);
    model.seed_topic_indices.assign(G, 0);
    for (uint64_t g = 0; g < G; ++g) {
        double best = 0.0;
        for (uint64_t k = 0; k < K; ++k) {
            const double v = B.data[g * K + k] * n[k];
            if (k == 0 || !(best > v)) {
                best = v;
                model.seed_topic_indices[g] = k;
            }
        }
    }
    model.reconstruction_error = std::sqrt(std::max(2.0 * frob, 0.0));
    model.factor_a = A.rows_vec();
    model.factor_s = S.rows_vec();
    model.factor_b = B.rows_vec();
    model.num_topics = K;
    model.vocab_size = V;
    model.num_groups = G;
    return model;
}

}  // namespace morvel::guided_nmf
