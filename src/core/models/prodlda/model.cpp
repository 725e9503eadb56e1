#include "models/prodlda/model.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "models/neural/neural.h"
#include "models/prodlda/passes.h"

namespace morvel::prodlda {

namespace {

constexpr double kLnLn2 = -0.36651292058166435;

// Scratch of one document's pass.
struct Rowbuf {
    Vec z1, h1, h2, mu, lv, mu_n, lv_n, frac;
};

// Held-out map of one document into `theta` (K values); `zdense` is its dense first-layer row in
// modes 2 and 3.
void infer_one(const ProdldaModel& m, const slda::Bag& bag, std::span<const double> extra,
               std::span<const double> zdense, Rowbuf& r, std::span<double> theta) {
    const Weights& w = m.weights;
    const size_t H = w.hidden_size, K = w.num_topics;
    MORVEL_ASSERT(m.bn_mu.running_mean.size() >= K && m.bn_mu.running_var.size() >= K,
                  "batch normalisation narrower than the model");
    r.z1.resize(H);
    r.h1.resize(H);
    encode_layer1(w, bag, extra, r.z1, r.h1, zdense);
    r.h2.resize(H);
    for (size_t j = 0; j < H; ++j) {
        const double* row = w.w2.data() + j * H;
        double s = 0.0;
        for (size_t i = 0; i < H; ++i) s += row[i] * r.h1[i];
        r.h2[j] = softplus(w.b2[j] + s);
    }
    r.mu.resize(K);
    r.lv.resize(K);
    for (size_t k = 0; k < K; ++k) {
        const double* wm = w.w_mu.data() + k * H;
        const double* wl = w.w_lv.data() + k * H;
        double sm = 0.0, sl = 0.0;
        for (size_t j = 0; j < H; ++j) sm += wm[j] * r.h2[j];
        for (size_t j = 0; j < H; ++j) sl += wl[j] * r.h2[j];
        r.mu[k] = w.b_mu[k] + sm;
        r.lv[k] = w.b_lv[k] + sl;
    }
    r.mu_n.resize(K);
    m.bn_mu.forward_eval_row(r.mu, r.mu_n);
    if (m.prior == Prior::Dirichlet && m.bn_logvar) {
        r.lv_n.resize(K);
        m.bn_logvar->forward_eval_row(r.lv, r.lv_n);
        double sum = 0.0;
        for (size_t k = 0; k < K; ++k) {
            const double a = softplus(r.mu_n[k]) + 1.0;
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
        stick_break(r.mu_n, r.frac, theta);
    } else {
        detm::softmax_into(r.mu_n, theta);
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
    const size_t K = weights.num_topics;
    Rows out(n, Vec(K));
    const bool raw = weights.input == EncoderInput::BowProjected;
    // Each chunk writes its own rows; the chunks are fixed by n alone (modes 2 and 3 compute a whole
    // chunk's dense first layer in one product), so any pool size gives the same bits.
    constexpr size_t kChunk = 64;
    const size_t H = weights.hidden_size, V = weights.vocab_size;
    const bool dense = has_dense_layer1(weights.input);
    par::for_each_chunk(n, kChunk, [&](size_t begin, size_t end) {
        Rowbuf r;
        Vec emb, proj, zdense, scratch;
        if (dense) {
            pack_rows(emb_rows, begin, end - begin, weights.extra_dim, emb);
            proj.resize(raw ? (end - begin) * V : 0);
            zdense.resize((end - begin) * H);
            dense_layer1(weights, emb.data(), end - begin, proj.data(), zdense.data(), scratch);
        }
        for (size_t d = begin; d < end; ++d) {
            for (uint32_t id : docs[d]) MORVEL_ASSERT(id < vocab_size, "token id outside the vocabulary");
            const slda::Bag bag = raw ? slda::to_bag(docs[d]) : normalized_bow(docs[d]);
            const std::span<const double> zd =
                dense ? std::span<const double>(zdense.data() + (d - begin) * H, H) : std::span<const double>();
            infer_one(*this, bag, emb_rows[d], zd, r, out[d]);
        }
    });
    return out;
}

Rows ProdldaModel::transform(std::span<const std::vector<uint32_t>> docs) const {
    const std::vector<std::vector<double>> empty(docs.size());
    return transform_with_emb(docs, empty);
}

}  // namespace morvel::prodlda
