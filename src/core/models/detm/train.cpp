/*
 * Fits the model by minibatch stochastic variational training. prepare merges and normalises the
 * bags, averages the raw counts per slice and pads rho to L columns. init_params draws every
 * tensor. train_step samples the topic embeddings, eta and each document's topic logits, then
 * returns the scaled negative bound with gradients for every tensor. fit_detm shuffles each epoch,
 * clips if asked and takes one Adam step per minibatch. At the end it computes beta, eta and theta
 * from the parameters without a draw. All randomness comes from one generator in a fixed order, so
 * a seed fixes the whole fit.
 */
#include "models/detm/train.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "base/arrays.h"
#include "base/error.h"
#include "base/loop.h"
#include "math/simd.h"

namespace morvel::detm {

namespace {

// Added to each word's mixture probability before the log. A word that every topic gives zero
// probability then costs about 13.8 nats times its count, and 1/pr stays bounded.
constexpr double kRecFloor = 1e-6;
constexpr double kPriorDiv = 1.000001;  // exp(0) + 1e-6, the divisor against a unit prior
// Documents whose dense encoder layers run together (their caches stay in L2).
constexpr size_t kBlock = 32;

// A NaN fails both tests and is returned unchanged.
double clamp10(double x) {
    if (x < -10.0) return -10.0;
    if (x > 10.0) return 10.0;
    return x;
}

double normal(rng::ChaCha8& g) { return rng::normal_box_muller(g); }

Nested3 nested(size_t T, size_t K, size_t L) { return Nested3(T, Rows(K, Vec(L, 0.0))); }

// Resizes as well as zeroes, so an empty Grads is given the T x K x L shape on its first step.
void zero3(Nested3& x, size_t T, size_t K, size_t L) {
    x.resize(T);
    for (auto& s : x) {
        s.resize(K);
        for (auto& r : s) r.assign(L, 0.0);
    }
}

// The 20 optimiser states, in tensor-table order; the LSTM rows hold one state per layer.
struct Optimiser {
    Adam alpha_mean, alpha_logvar, input_weight, input_bias;
    std::vector<Adam> lstm_ih, lstm_hh, lstm_bih, lstm_bhh;
    Adam eta_mean_weight, eta_mean_bias, eta_logvar_weight, eta_logvar_bias;
    Adam hidden1_weight, hidden1_bias, hidden2_weight, hidden2_bias, mean_weight, mean_bias, logvar_weight,
        logvar_bias;

    // TKL is the cell count T*K*L of one alpha tensor; one Adam state covers the whole tensor.
    Optimiser(const Params& p, size_t TKL, double lr, double wd) {
        auto make = [&](size_t n) { return Adam::make(n, lr, wd); };
        auto per_layer = [&](const Rows& layers) {
            std::vector<Adam> out;
            for (const auto& l : layers) out.push_back(make(l.size()));
            return out;
        };
        alpha_mean = make(TKL);
        alpha_logvar = make(TKL);
        input_weight = make(p.eta.input_weight.size());
        input_bias = make(p.eta.input_bias.size());
        lstm_ih = per_layer(p.eta.lstm_weight_ih);
        lstm_hh = per_layer(p.eta.lstm_weight_hh);
        lstm_bih = per_layer(p.eta.lstm_bias_ih);
        lstm_bhh = per_layer(p.eta.lstm_bias_hh);
        eta_mean_weight = make(p.eta.mean_weight.size());
        eta_mean_bias = make(p.eta.mean_bias.size());
        eta_logvar_weight = make(p.eta.logvar_weight.size());
        eta_logvar_bias = make(p.eta.logvar_bias.size());
        hidden1_weight = make(p.enc.hidden1_weight.size());
        hidden1_bias = make(p.enc.hidden1_bias.size());
        hidden2_weight = make(p.enc.hidden2_weight.size());
        hidden2_bias = make(p.enc.hidden2_bias.size());
        mean_weight = make(p.enc.mean_weight.size());
        mean_bias = make(p.enc.mean_bias.size());
        logvar_weight = make(p.enc.logvar_weight.size());
        logvar_bias = make(p.enc.logvar_bias.size());
    }

    void step(Params& p, const Grads& g, size_t T, size_t K, size_t L) {
        step3d(alpha_mean, p.alpha_mean, g.alpha_mean, T, K, L);
        step3d(alpha_logvar, p.alpha_logvar, g.alpha_logvar, T, K, L);
        input_weight.step(p.eta.input_weight, g.eta.input_weight);
        input_bias.step(p.eta.input_bias, g.eta.input_bias);
        // Runs over p.eta.N layers, which must match the per-layer state vectors built in the
        // constructor.
        for (size_t l = 0; l < p.eta.N; ++l) {
            lstm_ih[l].step(p.eta.lstm_weight_ih[l], g.eta.lstm_weight_ih[l]);
            lstm_hh[l].step(p.eta.lstm_weight_hh[l], g.eta.lstm_weight_hh[l]);
            lstm_bih[l].step(p.eta.lstm_bias_ih[l], g.eta.lstm_bias_ih[l]);
            lstm_bhh[l].step(p.eta.lstm_bias_hh[l], g.eta.lstm_bias_hh[l]);
        }
        eta_mean_weight.step(p.eta.mean_weight, g.eta.mean_weight);
        eta_mean_bias.step(p.eta.mean_bias, g.eta.mean_bias);
        eta_logvar_weight.step(p.eta.logvar_weight, g.eta.logvar_weight);
        eta_logvar_bias.step(p.eta.logvar_bias, g.eta.logvar_bias);
        // Elementwise, so the transposed storage of the first layer changes nothing.
        hidden1_weight.step(p.enc.hidden1_weight, g.enc.hidden1_weight);
        hidden1_bias.step(p.enc.hidden1_bias, g.enc.hidden1_bias);
        hidden2_weight.step(p.enc.hidden2_weight, g.enc.hidden2_weight);
        hidden2_bias.step(p.enc.hidden2_bias, g.enc.hidden2_bias);
        mean_weight.step(p.enc.mean_weight, g.enc.mean_weight);
        mean_bias.step(p.enc.mean_bias, g.enc.mean_bias);
        logvar_weight.step(p.enc.logvar_weight, g.enc.logvar_weight);
        logvar_bias.step(p.enc.logvar_bias, g.enc.logvar_bias);
    }
};

// Every gradient entry, in the clip's order.
template <class F>
void each_grad(Grads& g, const ThetaEncoder& enc, F&& f) {
    // Clipping scales every entry by one factor, so the visiting order affects only the rounding
    // of the squared-norm sum, and it is kept fixed for that.
    for (Nested3* x : {&g.alpha_mean, &g.alpha_logvar})
        for (auto& s : *x)
            for (auto& r : s)
                for (double& v : r) f(v);
    auto flat = [&](Vec& v) {
        for (double& x : v) f(x);
    };
    flat(g.eta.input_weight);
    flat(g.eta.input_bias);
    flat(g.eta.mean_weight);
    flat(g.eta.mean_bias);
    flat(g.eta.logvar_weight);
    flat(g.eta.logvar_bias);
    for (Rows* layers : {&g.eta.lstm_weight_ih, &g.eta.lstm_weight_hh, &g.eta.lstm_bias_ih, &g.eta.lstm_bias_hh})
        for (Vec& l : *layers) flat(l);
    // The first layer in its H x (V + K) order, read across the transposed storage.
    const size_t H = enc.H, C = enc.V + enc.K;
    // i outer and c inner walk the transposed storage with stride H, so the sum meets the entries
    // in untransposed row-major order.
    for (size_t i = 0; i < H; ++i)
        for (size_t c = 0; c < C; ++c) f(g.enc.hidden1_weight[c * H + i]);
    flat(g.enc.hidden1_bias);
    flat(g.enc.hidden2_weight);
    flat(g.enc.hidden2_bias);
    flat(g.enc.mean_weight);
    flat(g.enc.mean_bias);
    flat(g.enc.logvar_weight);
    flat(g.enc.logvar_bias);
}

// beta_row of every topic embedding of a T x K x L tensor.
Nested3 topic_words(const Rows& rho, const Nested3& alpha, size_t T, size_t K) {
    // Flattens the T x K embeddings into one list for a single beta_rows call; result row t*K+k is
    // moved back to out[t][k].
    std::vector<std::span<const double>> rows;
    rows.reserve(T * K);
    for (size_t t = 0; t < T; ++t)
        for (size_t k = 0; k < K; ++k) rows.emplace_back(alpha[t][k]);
    Rows flat = beta_rows(rho, rows);
    Nested3 out(T, Rows(K));
    for (size_t t = 0; t < T; ++t)
        for (size_t k = 0; k < K; ++k) out[t][k] = std::move(flat[t * K + k]);
    return out;
}

// Theta of every document from the final parameters: softmax of the encoder mean, no draw.
Rows final_theta(const Params& p, const Data& data, const Vec& eta) {
    // Follows the same blocked encoder path as training but takes softmax of the mean with no eps
    // draw, so theta depends only on the parameters.
    const size_t K = data.K, H = p.enc.H, D = data.D;
    Rows theta(D, Vec(K));
    EncoderViews views;
    views.refresh(p.enc);
    std::vector<ThetaCache> caches(kBlock);
    for (auto& c : caches) c.resize(H, K);
    Vec scratch;
    Layer1Block block;
    std::vector<const Bag*> bags;
    std::vector<std::span<const double>> etas;
    for (size_t start = 0; start < D; start += kBlock) {
        // The last block may be short, e.g. D = 70 gives blocks of 32, 32 and 6.
        const size_t nb = std::min(kBlock, D - start);
        bags.clear();
        etas.clear();
        for (size_t d = start; d < start + nb; ++d) {
            bags.push_back(&data.norm[d]);
            // Each document reads its slice's K-wide row of the flat T x K eta.
            etas.emplace_back(eta.data() + data.doc_times[d] * K, K);
        }
        block.set(bags, etas);
        encoder_layer1(p.enc, block, caches);
        encoder_layer2(p.enc, views, std::span<ThetaCache>(caches.data(), nb), scratch);
        for (size_t b = 0; b < nb; ++b) {
            encoder_heads(p.enc, views, caches[b]);
            softmax_into(caches[b].mean, theta[start + b]);
        }
    }
    return theta;
}

}  // namespace

Data prepare(std::span<const std::vector<uint32_t>> doc_word_ids, std::span<const std::vector<uint32_t>> doc_counts,
             std::span<const uint64_t> doc_times, uint64_t num_topics, uint64_t num_times,
             std::span<const std::vector<double>> rho) {
    Data out;
    const size_t D = doc_word_ids.size(), T = num_times, V = rho.size();
    // Documents are counted by the id lists; extra times or count lists beyond D are ignored.
    MORVEL_ASSERT(doc_times.size() >= D && doc_counts.size() >= D, "detm: fewer times or count lists than documents");
    out.D = D;
    out.T = T;
    out.K = num_topics;
    out.V = V;
    // L is the width of rho's first row, or 0 with an empty vocabulary.
    out.L = V > 0 ? rho[0].size() : 0;
    out.raw.resize(D);
    out.norm.resize(D);
    out.totals.assign(D, 0.0);
    // The ordered map merges repeated ids and sorts them, giving the increasing-id order a Bag
    // requires. For example, ids {5, 2, 5} with counts {1, 3, 2} become {(2, 3), (5, 3)}.
    std::map<uint32_t, double> merged;
    for (size_t d = 0; d < D; ++d) {
        merged.clear();
        const auto& ids = doc_word_ids[d];
        const auto& counts = doc_counts[d];
        for (size_t i = 0; i < ids.size(); ++i) {
            MORVEL_ASSERT(ids[i] < V, "detm: word id out of range");
            // A word with no matching count entry counts as 1.
            merged[ids[i]] += i < counts.size() ? static_cast<double>(counts[i]) : 1.0;
        }
        Bag& raw = out.raw[d];
        raw.assign(merged.begin(), merged.end());
        double total = 0.0;
        for (const auto& [w, c] : raw) total += c;
        out.totals[d] = total;
        out.norm[d] = raw;
        // An empty document keeps a zero total and an empty normalised bag, with no division.
        if (total > 0.0)
            for (auto& [w, c] : out.norm[d]) c = c / total;
    }
    // per_time holds, for each slice, the average raw count of each word per document in that
    // slice.
    out.per_time.assign(arrays::table_cells<double>(T, V), 0.0);
    std::vector<uint64_t> n(T, 0);
    out.doc_times.assign(doc_times.begin(), doc_times.begin() + static_cast<ptrdiff_t>(D));
    for (size_t d = 0; d < D; ++d) {
        const uint64_t t = doc_times[d];
        MORVEL_ASSERT(t < T, "detm: time slice out of range");
        n[t] += 1;
        for (const auto& [w, c] : out.raw[d]) out.per_time[t * V + w] += c;
    }
    for (size_t t = 0; t < T; ++t) {
        // A slice with no documents divides by 1 and stays zero. A slice of 4 documents holding a
        // word 10 times gets 2.5.
        const double div = static_cast<double>(std::max<uint64_t>(n[t], 1));
        for (size_t v = 0; v < V; ++v) out.per_time[t * V + v] /= div;
    }
    // Every row exactly L wide: the alpha gradient reads rho[v][l] for every l below L.
    out.rho.assign(rho.begin(), rho.end());
    // Shorter rows are padded with zeros and longer rows cut to L.
    for (auto& row : out.rho) row.resize(out.L, 0.0);
    return out;
}

Params init_params(const Data& data, uint64_t hidden_size, uint64_t eta_hidden_size, uint64_t eta_nlayers,
                   rng::ChaCha8& g) {
    // The draw order is alpha (mean and log-variance interleaved per cell), then the eta net, then
    // the encoder; any reordering changes every fit for a given seed.
    const size_t T = data.T, K = data.K, L = data.L, V = data.V;
    const size_t H = hidden_size, E = eta_hidden_size, N = eta_nlayers;
    Params p;
    p.alpha_mean = nested(T, K, L);
    p.alpha_logvar = nested(T, K, L);
    for (size_t t = 0; t < T; ++t)
        for (size_t k = 0; k < K; ++k)
            for (size_t l = 0; l < L; ++l) {
                p.alpha_mean[t][k][l] = normal(g);
                p.alpha_logvar[t][k][l] = normal(g);
            }

    EtaNet& net = p.eta;
    net.V = V;
    net.K = K;
    net.E = E;
    net.N = N;
    // Every layer's input-to-hidden and hidden-to-hidden matrices share this 4E x E shape, so
    // layer 0 takes the E-wide output of input_weight.
    const size_t gates = arrays::table_cells<double>(4 * E, E);
    net.input_weight = kaiming(arrays::table_cells<double>(E, V), V, g);
    // The eta net's biases are drawn like weights with fan-in V, whereas the encoder's biases
    // start at zero.
    net.input_bias = kaiming(E, V, g);
    for (size_t l = 0; l < N; ++l) {
        net.lstm_weight_ih.push_back(kaiming(gates, E, g));
        net.lstm_weight_hh.push_back(kaiming(gates, E, g));
        net.lstm_bias_ih.push_back(kaiming(4 * E, E, g));
        net.lstm_bias_hh.push_back(kaiming(4 * E, E, g));
    }
    net.mean_weight = kaiming(arrays::table_cells<double>(K, E + K), E + K, g);
    net.mean_bias = kaiming(K, E + K, g);
    net.logvar_weight = kaiming(arrays::table_cells<double>(K, E + K), E + K, g);
    net.logvar_bias = kaiming(K, E + K, g);

    ThetaEncoder& enc = p.enc;
    enc.V = V;
    enc.K = K;
    enc.H = H;
    const size_t C = V + K;
    {
        // Drawn in untransposed row-major order and then transposed, so the random draws land on
        // the same logical weights as an untransposed layout.
        const Vec w1 = kaiming(arrays::table_cells<double>(H, C), C, g);  // drawn row-major H x (V + K)
        enc.hidden1_weight.resize(w1.size());
        for (size_t i = 0; i < H; ++i)
            for (size_t c = 0; c < C; ++c) enc.hidden1_weight[c * H + i] = w1[i * C + c];
    }
    enc.hidden1_bias.assign(H, 0.0);
    enc.hidden2_weight = kaiming(arrays::table_cells<double>(H, H), H, g);
    enc.hidden2_bias.assign(H, 0.0);
    enc.mean_weight = kaiming(K * H, H, g);
    enc.mean_bias.assign(K, 0.0);
    enc.logvar_weight = kaiming(K * H, H, g);
    enc.logvar_bias.assign(K, 0.0);
    return p;
}

double grad_sq_norm(const Grads& g, const ThetaEncoder& enc) {
    double s = 0.0;
    // each_grad takes a mutable reference; this lambda only reads.
    each_grad(const_cast<Grads&>(g), enc, [&s](double& x) { s += x * x; });
    return s;
}

void clip_grads(Grads& g, const ThetaEncoder& enc, double limit) {
    const double norm = std::sqrt(grad_sq_norm(g, enc));
    if (!(limit < norm)) return;  // at the limit, or a NaN norm: unchanged
    // For a norm of 5 and a limit of 1, every entry is multiplied by 0.2, giving a norm of 1.
    const double f = limit / norm;
    each_grad(g, enc, [f](double& x) { x *= f; });
}

// Returns one minibatch's loss scaled up to the whole corpus, and overwrites `grads`.
double train_step(const Params& p, const Data& data, std::span<const uint32_t> batch, double delta, Grads& grads,
                  rng::ChaCha8& g, Workspace& ws) {
    const size_t T = data.T, K = data.K, L = data.L, V = data.V, H = p.enc.H;
    const size_t B = batch.size();
    // Scales per-document terms to corpus size, e.g. D = 10000 and B = 1000 give s = 10.
    const double s = static_cast<double>(data.D) / static_cast<double>(B);
    const double w = 1.0 / (delta + 1e-6);            // inverse walk variance
    // The floor keeps the log finite when delta is 0. For delta >= 1e-12, exp(r) + 1e-6 equals
    // delta + 1e-6, the variance w inverts.
    const double r = std::log(std::max(delta, 1e-12));  // log walk variance
    const double inv_div = 1.0 / kPriorDiv;
    const double s_div = s * inv_div, half_s = 0.5 * s;

    // Topic-embedding sample.
    Nested3 eps_a = nested(T, K, L), lam = nested(T, K, L), sample = nested(T, K, L);
    for (size_t t = 0; t < T; ++t)
        for (size_t k = 0; k < K; ++k)
            for (size_t l = 0; l < L; ++l) {
                const double e = normal(g);
                // The draw uses the clamped log-variance, kept in lam for the backward pass.
                const double lv = clamp10(p.alpha_logvar[t][k][l]);
                eps_a[t][k][l] = e;
                lam[t][k][l] = lv;
                sample[t][k][l] = e * std::exp(0.5 * lv) + p.alpha_mean[t][k][l];
            }

    // Zeroed on every step, so no gradient carries over between minibatches.
    zero3(grads.alpha_mean, T, K, L);
    zero3(grads.alpha_logvar, T, K, L);
    grads.eta.zero_like(p.eta);
    grads.enc.zero_like(p.enc);

    // Eta, sampled and chained through the slices.
    Vec eta_noise(T * K);
    // Eta noise is drawn after the alpha noise and before any document's noise.
    for (double& x : eta_noise) x = normal(g);
    const EtaForward ef = eta_forward(p.eta, data.per_time, T, eta_noise, true);
    const Vec& eta = ef.eta;

    const Nested3 beta = topic_words(data.rho, sample, T, K);

    // Flat T x K x V, row t*K + k per topic, already scaled by s where it is filled.
    Vec G(T * K * V, 0.0);  // gradient of the loss at beta
    Vec g_eta(T * K, 0.0), g_mean_kl(T * K, 0.0), g_logvar_kl(T * K, 0.0);
    double loss = 0.0;

    // Documents, in blocks that share the dense layers; every sum and every draw keeps the order
    // of one document after another.
    ws.views.refresh(p.enc);
    // The caches only grow; each holds one block slot.
    if (ws.caches.size() < kBlock) ws.caches.resize(kBlock);
    for (auto& c : ws.caches) c.resize(H, K);
    ws.g_pre2.resize(kBlock * H);
    ws.g_h1.resize(kBlock * H);
    ws.g_pre1.resize(kBlock * H);
    ws.kl_eta.resize(kBlock * K);
    for (Vec* v : {&ws.g_mean, &ws.g_logvar, &ws.eps, &ws.z, &ws.theta, &ws.g_theta}) v->resize(K);
    for (size_t start = 0; start < B; start += kBlock) {
        const size_t nb = std::min(kBlock, B - start);
        ws.bags.clear();
        ws.etas.clear();
        for (size_t b = 0; b < nb; ++b) {
            const size_t d = batch[start + b];
            ws.bags.push_back(&data.norm[d]);
            ws.etas.emplace_back(eta.data() + data.doc_times[d] * K, K);
        }
        ws.block.set(ws.bags, ws.etas);
        // Given every cache slot; only the block's own documents are filled.
        encoder_layer1(p.enc, ws.block, ws.caches);
        encoder_layer2(p.enc, ws.views, std::span<ThetaCache>(ws.caches.data(), nb), ws.scratch);
        for (size_t b = 0; b < nb; ++b) {
            const size_t d = batch[start + b];
            const size_t t = data.doc_times[d];
            ThetaCache& c = ws.caches[b];
            encoder_heads(p.enc, ws.views, c);
            for (size_t k = 0; k < K; ++k) {
                // Each document's K draws follow the eta noise, in batch order.
                ws.eps[k] = normal(g);
                ws.z[k] = c.mean[k] + std::exp(0.5 * c.logvar[k]) * ws.eps[k];
            }
            softmax_into(ws.z, ws.theta);
            const Vec& theta = ws.theta;

            // Reconstruction of the raw counts.
            double nll = 0.0;
            std::fill(ws.g_theta.begin(), ws.g_theta.end(), 0.0);
            double* Gt = G.data() + t * K * V;
            for (const auto& [wd, cnt] : data.raw[d]) {
                double pr = 0.0;
                // The word's probability is the theta-weighted sum of the topics' beta values at
                // this slice.
                for (size_t k = 0; k < K; ++k) pr += theta[k] * beta[t][k][wd];
                pr = pr + kRecFloor;
                nll -= cnt * std::log(pr);
                // d(-cnt log pr)/d theta_k = -beta_k * cnt / pr. G is scaled by s here, while
                // g_theta is scaled after the loop.
                const double a = cnt / pr;
                for (size_t k = 0; k < K; ++k) {
                    ws.g_theta[k] -= beta[t][k][wd] * a;
                    Gt[k * V + wd] -= theta[k] * a * s;
                }
            }
            // Divergence from N(eta_t, I).
            double kl = 0.0;
            for (size_t k = 0; k < K; ++k) {
                const double diff = c.mean[k] - eta[t * K + k];
                // The prior has unit variance and zero log-variance, hence the 0.0 term and
                // kPriorDiv as the divisor.
                kl += (std::exp(c.logvar[k]) + diff * diff) / kPriorDiv - 1.0 + 0.0 - c.logvar[k];
            }
            kl = 0.5 * kl;
            for (double& x : ws.g_theta) x *= s;

            // Through the softmax and the draw, plus the divergence's own gradients.
            double dot = 0.0;
            // Softmax backward: gz_k = theta_k * (g_k - sum_j g_j theta_j).
            for (size_t k = 0; k < K; ++k) dot += ws.g_theta[k] * theta[k];
            for (size_t k = 0; k < K; ++k) {
                const double gz = (ws.g_theta[k] - dot) * theta[k];
                const double diff = c.mean[k] - eta[t * K + k];
                ws.g_mean[k] = gz + diff * s_div;
                // dz/dlogvar = 0.5 * eps * exp(0.5 logvar) for the draw, plus the divergence's own
                // term scaled by s/2.
                ws.g_logvar[k] = gz * ws.eps[k] * 0.5 * std::exp(0.5 * c.logvar[k]) +
                                 (std::exp(c.logvar[k]) * inv_div - 1.0) * half_s;
                ws.kl_eta[b * K + k] = diff * s_div;  // subtracted from g_eta just before the encoder's part
            }
            encoder_heads_backward(p.enc, c, ws.g_mean, ws.g_logvar, grads.enc,
                                   std::span<double>(ws.g_pre2.data() + b * H, H));
            // Keeps a fixed addition order per document, so the total is reproducible.
            loss = s * kl + (loss + s * nll);
        }
        // Runs once per block, after every document's heads backward has filled its row of g_pre2.
        encoder_layer2_backward(p.enc, ws.views, std::span<const ThetaCache>(ws.caches.data(), nb), ws.g_pre2, grads.enc,
                                ws.g_h1);
        encoder_layer1_backward(p.enc, ws.block, ws.caches, ws.g_h1, grads.enc, ws.g_pre1);
        for (size_t b = 0; b < nb; ++b) {
            const size_t d = batch[start + b];
            const size_t t = data.doc_times[d];
            double* ge = g_eta.data() + t * K;
            // The divergence's gradient at eta is the negative of its gradient at the mean, so it
            // is subtracted. Documents of the same slice all add into one row.
            for (size_t k = 0; k < K; ++k) ge[k] -= ws.kl_eta[b * K + k];
            encoder_eta_backward(p.enc, ws.etas[b], std::span<const double>(ws.g_pre1.data() + b * H, H), grads.enc,
                                 std::span<double>(ge, K));
        }
    }

    // Into the topic embeddings through each topic's softmax over the vocabulary. Words outermost,
    // so each embedding row is read once while the T x K sums (each still in word order) stay in
    // cache.
    const size_t R = T * K;
    Vec u(R, 0.0), ga(R * L, 0.0);
    // u[r] = sum_v G[r][v] * beta[r][v], the dot term of the backward pass through the softmax
    // over the vocabulary.
    for (size_t r = 0; r < R; ++r) {
        const double* Gr = G.data() + r * V;
        const Vec& br = beta[r / K][r % K];
        double acc = 0.0;
        for (size_t v = 0; v < V; ++v) acc += Gr[v] * br[v];
        u[r] = acc;
    }
    for (size_t v = 0; v < V; ++v) {
        const double* rv = data.rho[v].data();
        for (size_t r = 0; r < R; ++r) {
            // The gradient at the logit of word v is (G - u) * beta. The logit is rho_v . alpha,
            // so alpha's gradient gains e * rho_v.
            const double e = (G[r * V + v] - u[r]) * beta[r / K][r % K][v];
            if (e == 0.0) continue;  // a NaN is not skipped
            simd::add_scaled(ga.data() + r * L, e, rv, L);
        }
    }
    for (size_t t = 0; t < T; ++t)
        for (size_t k = 0; k < K; ++k) {
            const double* g = ga.data() + (t * K + k) * L;
            Vec& gm = grads.alpha_mean[t][k];
            Vec& gl = grads.alpha_logvar[t][k];
            for (size_t l = 0; l < L; ++l) {
                gm[l] += g[l];
                // The sample is eps * exp(0.5 lam) + mean, so the log-variance gradient carries
                // 0.5 * eps * exp(0.5 lam).
                gl[l] += g[l] * eps_a[t][k][l] * 0.5 * std::exp(0.5 * lam[t][k][l]);
            }
        }

    // Random walk of the topic embeddings: unit prior at slice 0, the previous slice's draw after.
    double alpha_kl = 0.0;
    // Topics outermost and slices inside, a fixed order for alpha_kl's sum.
    for (size_t k = 0; k < K; ++k)
        for (size_t t = 0; t < T; ++t) {
            const Vec& m = p.alpha_mean[t][k];
            const Vec& q = lam[t][k];
            Vec& gm = grads.alpha_mean[t][k];
            Vec& gl = grads.alpha_logvar[t][k];
            double sum = 0.0;
            if (t == 0) {
                for (size_t l = 0; l < L; ++l) {
                    const double diff = m[l] - 0.0;
                    sum += (std::exp(q[l]) + diff * diff) / kPriorDiv - 1.0 + 0.0 - q[l];
                    gm[l] += m[l] / kPriorDiv;
                    gl[l] += (std::exp(q[l]) / kPriorDiv - 1.0) * 0.5;
                }
            } else {
                const Vec& prev = sample[t - 1][k];
                const double div = std::exp(r) + 1e-6;
                Vec& gm_prev = grads.alpha_mean[t - 1][k];
                Vec& gl_prev = grads.alpha_logvar[t - 1][k];
                for (size_t l = 0; l < L; ++l) {
                    const double diff = m[l] - prev[l];
                    sum += (std::exp(q[l]) + diff * diff) / div - 1.0 + r - q[l];
                    gm[l] += diff * w;
                    gl[l] += (std::exp(q[l]) * w - 1.0) * 0.5;
                    gm_prev[l] += diff * (-w);
                    // The previous slice's sample depends on its own mean and log-variance, so the
                    // walk term also flows back into slice t-1 through that draw.
                    gl_prev[l] += std::exp(0.5 * lam[t - 1][k][l]) * (diff * (-w) * eps_a[t - 1][k][l] * 0.5);
                }
            }
            alpha_kl += 0.5 * sum;
        }
    loss += alpha_kl;

    // Random walk of eta: unit prior at slice 0, the previous slice's sampled eta after.
    for (size_t k = 0; k < K; ++k) {
        const double m0 = ef.mean[k], q0 = ef.logvar[k];
        // Slice 0 is held to a unit normal prior.
        loss += 0.5 * ((m0 * m0 + std::exp(q0)) / kPriorDiv - 1.0 - q0);
        g_mean_kl[k] += m0 / kPriorDiv;
        g_logvar_kl[k] += (std::exp(q0) / kPriorDiv - 1.0) * 0.5;
        for (size_t t = 1; t < T; ++t) {
            const size_t at = t * K + k;
            // eta[at - K] is the previous slice's sampled eta, not its mean.
            const double diff = ef.mean[at] - eta[at - K];
            const double q = ef.logvar[at];
            loss += 0.5 * ((diff * diff + std::exp(q)) * w - 1.0 + r - q);
            g_mean_kl[at] += diff * w;
            g_logvar_kl[at] += (std::exp(q) * w - 1.0) * 0.5;
            // This goes to the previous slice's eta; eta_backward carries it back through that
            // slice's draw and the recurrence.
            g_eta[at - K] -= diff * w;
        }
    }

    eta_backward(p.eta, ef, data.per_time, T, eta_noise, g_eta, g_mean_kl, g_logvar_kl, grads.eta);

    // Log-variances stored at or beyond the clamp pass no gradient.
    for (size_t t = 0; t < T; ++t)
        for (size_t k = 0; k < K; ++k)
            for (size_t l = 0; l < L; ++l)
                if (std::fabs(p.alpha_logvar[t][k][l]) >= 10.0) grads.alpha_logvar[t][k][l] = 0.0;
    return loss;
}

DetmModel fit_detm(std::span<const std::vector<uint32_t>> doc_word_ids,
                   std::span<const std::vector<uint32_t>> doc_counts, std::span<const uint64_t> doc_times,
                   std::span<const std::vector<double>> rho, const FitSettings& s, const ProgressFn& progress,
                   rng::ChaCha8& g) {
    const Data data = prepare(doc_word_ids, doc_counts, doc_times, s.num_topics, s.num_times, rho);
    const size_t D = data.D, T = data.T, K = data.K, L = data.L, V = data.V;
    // Checked after prepare, so D and T are the prepared counts.
    MORVEL_ASSERT(D >= 1 && T >= 1 && s.eta_nlayers >= 1, "fit_detm: needs documents, slices and a layer");
    Params p = init_params(data, s.hidden_size, s.eta_hidden_size, s.eta_nlayers, g);
    Optimiser opt(p, arrays::table_cells<double>(T * K, L), s.lr, s.wdecay);

    DetmModel model;
    model.bound_history.reserve(loop::history_capacity(s.iters));
    std::vector<uint32_t> order(D);
    std::iota(order.begin(), order.end(), 0u);
    // A batch size of 0 is treated as 1.
    const size_t batch = static_cast<size_t>(std::max<uint64_t>(s.batch_size, 1));
    // Clipping is off when no limit is given or the limit is not positive.
    const bool clipping = s.grad_clip && *s.grad_clip > 0.0;
    Grads grads;
    Workspace ws;
    for (uint64_t e = 1; e <= s.iters; ++e) {
        // The shuffle draws from the same generator as the training noise, so it shifts every
        // later draw.
        rng::shuffle_by_uniforms(order.begin(), order.end(), g);
        double sum = 0.0;
        uint64_t count = 0;
        bool stop = false;
        for (size_t start = 0; start < D; start += batch) {
            const size_t n = std::min(batch, D - start);
            // Parameters move after each minibatch, so later batches of an epoch see updated
            // weights.
            sum += train_step(p, data, std::span<const uint32_t>(order.data() + start, n), s.delta, grads, g, ws);
            if (clipping) clip_grads(grads, p.enc, *s.grad_clip);
            opt.step(p, grads, T, K, L);
            count += 1;
            // Ctrl-C between minibatches; the caller then raises and drops the result.
            if (!progress.keep_going()) {
                stop = true;
                break;
            }
        }
        if (stop) break;
        // The epoch's bound is minus the mean minibatch loss. An epoch cut short by a stop is
        // never recorded.
        const double bound = -sum / static_cast<double>(count);
        model.bound_history.push_back(bound);
        model.epochs_run = e;
        const bool go = progress.is_set() ? progress.ll(e, s.iters, bound) : progress.keep_going_now();
        if (!go) break;
        const size_t h = model.bound_history.size();
        // Convergence compares the last two epochs' bounds.
        if (h >= 2 && loop::converged(model.bound_history[h - 2], bound, s.convergence_tol)) {
            // Reports e of e so the progress display shows the run as complete.
            if (progress.is_set()) progress.ll(e, e, bound);
            model.converged = true;
            break;
        }
    }

    // Final outputs from the parameters as they stand, without a draw.
    model.alpha = p.alpha_mean;
    // No noise is passed because sample is false.
    const EtaForward ef = eta_forward(p.eta, data.per_time, T, {}, false);
    model.eta.assign(T, Vec(K));
    for (size_t t = 0; t < T; ++t) std::copy_n(ef.eta.data() + t * K, K, model.eta[t].begin());
    model.beta = topic_words(data.rho, p.alpha_mean, T, K);
    model.theta = final_theta(p, data, ef.eta);
    model.num_topics = K;
    model.num_times = T;
    model.vocab_size = V;
    // If no epoch completed, `bound` keeps its default.
    if (!model.bound_history.empty()) model.bound = model.bound_history.back();
    return model;
}

}  // namespace morvel::detm
