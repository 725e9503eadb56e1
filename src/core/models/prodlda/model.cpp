#include "models/prodlda/model.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "math/ordered_gemm.h"
#include "models/neural/neural.h"
#include "models/prodlda/passes.h"

namespace morvel::prodlda {

namespace {

constexpr double kLnLn2 = -0.36651292058166435;

// Scratch of one chunk of documents, n rows each.
struct ChunkBuf {
    Vec z1, h1, z2, mu, lv, lv_n, frac;
    Vec emb, proj, zdense, scratch;
};

// The weights transform reads row by row: w1 transposed (a word's H weights contiguous; none in
// mode 3, which reads no bag) and the second layer and heads transposed for the row products.
struct Transposed {
    Vec w1, w2, w_mu, w_lv;
};

Transposed transpose_weights(const Weights& w) {
    const size_t H = w.hidden_size, K = w.num_topics, a = w.in_width();
    Transposed t;
    if (w.input != EncoderInput::Embedding) {
        t.w1.resize(a * H);
        linalg::transpose_into(w.w1.data(), H, a, t.w1.data());
    }
    t.w2.resize(H * H);
    linalg::transpose_into(w.w2.data(), H, H, t.w2.data());
    t.w_mu.resize(H * K);
    linalg::transpose_into(w.w_mu.data(), K, H, t.w_mu.data());
    t.w_lv.resize(H * K);
    linalg::transpose_into(w.w_lv.data(), K, H, t.w_lv.data());
    return t;
}

// Held-out map of one document from its normalised mean head (and raw log-variance head) into
// `theta` (K values).
void to_simplex(const ProdldaModel& m, const double* mu_n, const double* lv, ChunkBuf& r, std::span<double> theta) {
    const size_t K = m.weights.num_topics;
    if (m.prior == Prior::Dirichlet && m.bn_logvar) {
        r.lv_n.resize(K);
        m.bn_logvar->forward_eval_row(std::span<const double>(lv, K), r.lv_n);
        double sum = 0.0;
        for (size_t k = 0; k < K; ++k) {
            const double a = softplus(mu_n[k]) + 1.0;
            const double b = softplus(r.lv_n[k]) + 0.0001;
            theta[k] = b * std::exp(kLnLn2 / a);
            sum += theta[k];
        }
        if (sum > 0.0) {
            for (size_t k = 0; k < K; ++k) theta[k] = theta[k] / sum;
        } else {
            std::fill(theta.begin(), theta.end(), 1.0 / static_cast<double>(K));
        }
    } else if (m.prior == Prior::StickBreaking) {
        r.frac.resize(K);
        stick_break(std::span<const double>(mu_n, K), r.frac, theta);
    } else {
        detm::softmax_into(std::span<const double>(mu_n, K), theta);
    }
}

}  // namespace

slda::Bag normalized_bow(std::span<const uint32_t> tokens) {
    slda::Bag bag = slda::to_bag(tokens);
    double total = -0.0;
    for (const auto& e : bag) total += e.second;
    const double divisor = std::max(total, 1.0);
    for (auto& e : bag) e.second = e.second / divisor;
    return bag;
}

Vec ProdldaModel::topic_word() const {
    const size_t K = num_topics, V = vocab_size;
    MORVEL_ASSERT(weights.beta.size() >= K * V, "decoder smaller than the model");
    Vec out(K * V);
    for (size_t k = 0; k < K; ++k)
        detm::softmax_into(std::span<const double>(weights.beta.data() + k * V, V),
                           std::span<double>(out.data() + k * V, V));
    return out;
}

Rows ProdldaModel::transform_with_emb(std::span<const std::vector<uint32_t>> docs,
                                      std::span<const std::vector<double>> emb_rows) const {
    const size_t n = std::min(docs.size(), emb_rows.size());
    const Weights& w = weights;
    const size_t K = w.num_topics, H = w.hidden_size;
    MORVEL_ASSERT(bn_mu.running_mean.size() >= K && bn_mu.running_var.size() >= K,
                  "batch normalisation narrower than the model");
    Rows out(n, Vec(K));
    const bool raw = w.input == EncoderInput::BowProjected;
    const bool dense = has_dense_layer1(w.input);
    const Transposed t = transpose_weights(w);
    // Each chunk writes its own rows; the chunks are fixed by n alone and every unit's sum runs
    // in its own index order (the layers as ordered products over the chunk), so any pool size
    // gives the same bits, those of one document at a time.
    constexpr size_t kChunk = 64;
    par::for_each_chunk(n, kChunk, [&](size_t begin, size_t end) {
        const size_t c = end - begin;
        ChunkBuf r;
        if (dense) {
            pack_rows(emb_rows, begin, c, w.extra_dim, r.emb);
            r.proj.resize(raw ? c * w.vocab_size : 0);
            r.zdense.resize(c * H);
            dense_layer1(w, r.emb.data(), c, r.proj.data(), r.zdense.data(), r.scratch);
        }
        r.z1.resize(c * H);
        r.h1.resize(c * H);
        for (size_t d = begin; d < end; ++d) {
            for (uint32_t id : docs[d]) MORVEL_ASSERT(id < vocab_size, "token id outside the vocabulary");
            const slda::Bag bag = raw ? slda::to_bag(docs[d]) : normalized_bow(docs[d]);
            const size_t i = d - begin;
            encode_layer1_t(w, t.w1, bag, emb_rows[d], dense ? r.zdense.data() + i * H : nullptr, r.z1.data() + i * H,
                       r.h1.data() + i * H);
        }
        // Second layer: each unit's sum from +0 over the first layer in order, then its bias.
        r.z2.assign(c * H, 0.0);
        linalg::gemm_acc_ordered(r.h1.data(), H, 1, t.w2.data(), H, r.z2.data(), H, c, H, H);
        for (size_t i = 0; i < c; ++i)
            for (size_t j = 0; j < H; ++j) r.h1[i * H + j] = softplus(w.b2[j] + r.z2[i * H + j]);  // now h2
        r.mu.assign(c * K, 0.0);
        r.lv.assign(c * K, 0.0);
        linalg::gemm_acc_ordered(r.h1.data(), H, 1, t.w_mu.data(), K, r.mu.data(), K, c, H, K);
        linalg::gemm_acc_ordered(r.h1.data(), H, 1, t.w_lv.data(), K, r.lv.data(), K, c, H, K);
        for (size_t i = 0; i < c; ++i) {
            double* mu = r.mu.data() + i * K;
            double* lv = r.lv.data() + i * K;
            for (size_t k = 0; k < K; ++k) {
                mu[k] = w.b_mu[k] + mu[k];
                lv[k] = w.b_lv[k] + lv[k];
            }
            bn_mu.forward_eval_row(std::span<const double>(mu, K), std::span<double>(mu, K));
            to_simplex(*this, mu, lv, r, out[begin + i]);
        }
    });
    return out;
}

Rows ProdldaModel::transform(std::span<const std::vector<uint32_t>> docs) const {
    const std::vector<std::vector<double>> empty(docs.size());
    return transform_with_emb(docs, empty);
}

}  // namespace morvel::prodlda
