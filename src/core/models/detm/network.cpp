/*
 * Runs the forward and backward passes of two networks over blocks of documents or time slices.
 * The document encoder sends a bag of words plus an eta vector through two ReLU layers to a mean
 * head and a log-variance head clamped to [-10, 10]; the prevalence network maps each slice's
 * input to width E, runs stacked LSTM layers over the slices in order and feeds the top hidden
 * state with the previous slice's eta to the same kind of heads. Encoder calls go layer1, layer2,
 * heads and back in reverse, reading transposed weights that EncoderViews::refresh must have built
 * from the current weights. Every backward step adds into EncGrad or EtaGrad, so zero_like must
 * clear them first.
 */
#include "models/detm/network.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "math/simd.h"

namespace morvel::detm {

namespace {

using simd::add_scaled;

double relu(double x) { return x > 0.0 ? x : 0.0; }  // a NaN gives 0

// Bounds a log variance; for example 12 becomes 10 and -15 becomes -10. Both backward passes treat
// |logvar| >= 10 as clamped and give it no gradient.
double clamp10(double x) {
    if (x < -10.0) return -10.0;
    if (x > 10.0) return 10.0;
    return x;  // a NaN passes
}

double sigmoid(double a) { return 1.0 / (1.0 + std::exp(-a)); }

void zero(Vec& v, size_t n) { v.assign(n, 0.0); }

// Feeds the skip rule of the products: a zero factor may only be dropped when the row it
// multiplies is known to be finite.
bool all_finite(const double* x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// rows x cols -> cols x rows
void transpose_into(const Vec& a, size_t rows, size_t cols, Vec& out) {
    // Every output cell is written. For rows 2 and cols 3, a[1 * 3 + 2] lands in out[2 * 2 + 1] =
    // out[5].
    out.resize(rows * cols);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) out[c * rows + r] = a[r * cols + c];
}

// One output row's terms: (row index s, factor), s ascending.
using Terms = std::vector<std::pair<uint32_t, double>>;

// The terms a(s), s < S, of one output row; a zero factor is left out when skip(s) says its row is
// finite (see the note below).
template <class Factor, class Skip>
void gather_terms(Terms& out, size_t S, Factor a, Skip skip) {
    out.clear();
    for (size_t s = 0; s < S; ++s) {
        const double f = a(s);
        // A -0.0 factor also compares equal to 0.0 and is dropped; a NaN factor never equals zero
        // and is always kept.
        if (f == 0.0 && skip(s)) continue;
        out.emplace_back(static_cast<uint32_t>(s), f);
    }
}

// For each output row p: y(p)[q] += f * x(s)[q] for its terms (s, f) in order, q < n: the same
// arithmetic per element as one add_scaled per term, with eight outputs kept in registers across
// all terms and the rows x(s) of one stripe of eight columns reused by every output row.
template <class Out, class Row>
void accumulate(std::span<const Terms> terms, Out y, size_t n, Row x) {
    using simd::load2;
    using simd::store2;
    using simd::v2d;
    const size_t P = terms.size();
    size_t q = 0;
    // Main part: columns in stripes of eight. For n = 13, one stripe covers columns 0 to 7 and the
    // loop below handles 8 to 12.
    for (; q + 8 <= n; q += 8)
        for (size_t p = 0; p < P; ++p) {
            double* yp = y(p) + q;
            v2d y0 = load2(yp), y1 = load2(yp + 2), y2 = load2(yp + 4), y3 = load2(yp + 6);
            for (const auto& [s, f] : terms[p]) {
                const v2d fv = simd::splat(f);
                const double* r = x(s) + q;
                y0 = y0 + fv * load2(r);
                y1 = y1 + fv * load2(r + 2);
                y2 = y2 + fv * load2(r + 4);
                y3 = y3 + fv * load2(r + 6);
            }
            store2(yp, y0);
            store2(yp + 2, y1);
            store2(yp + 4, y2);
            store2(yp + 6, y3);
        }
    // The leftover columns, one at a time, with the same term order as the stripes, so each
    // element's sum is ordered alike in both loops.
    for (; q < n; ++q)
        for (size_t p = 0; p < P; ++p) {
            double acc = y(p)[q];
            for (const auto& [s, f] : terms[p]) acc = acc + f * x(s)[q];
            y(p)[q] = acc;
        }
}

}  // namespace

// Sizes each gradient like its parameter and fills it with zeros; needed before a backward pass,
// since all of them add into these vectors.
void EncGrad::zero_like(const ThetaEncoder& e) {
    zero(hidden1_weight, e.hidden1_weight.size());
    zero(hidden1_bias, e.hidden1_bias.size());
    zero(hidden2_weight, e.hidden2_weight.size());
    zero(hidden2_bias, e.hidden2_bias.size());
    zero(mean_weight, e.mean_weight.size());
    zero(mean_bias, e.mean_bias.size());
    zero(logvar_weight, e.logvar_weight.size());
    zero(logvar_bias, e.logvar_bias.size());
}

// Only sizes the cache; values already there stay until the forward pass overwrites them.
void ThetaCache::resize(size_t H, size_t K) {
    for (Vec* v : {&hidden1_pre, &hidden1_out, &hidden2_pre, &hidden2_out}) v->resize(H);
    mean.resize(K);
    logvar.resize(K);
}

// hidden2_weight is H x H with row i holding output i's weights, so w2t row j holds every weight
// read from input unit j; mean_t and logvar_t turn the K x H head weights into H rows of K. These
// views and w2_finite go stale whenever the encoder weights change.
void EncoderViews::refresh(const ThetaEncoder& enc) {
    transpose_into(enc.hidden2_weight, enc.H, enc.H, w2t);
    w2_finite = all_finite(enc.hidden2_weight.data(), enc.hidden2_weight.size());
    transpose_into(enc.mean_weight, enc.K, enc.H, mean_t);
    transpose_into(enc.logvar_weight, enc.K, enc.H, logvar_t);
}

// Every product below is written as y += a * row with the summation index outermost, so each
// output keeps the summation order of the plain per-document loop while the inner loop runs over
// contiguous memory. A term whose factor a is exactly 0 (a ReLU that is off) is skipped when the
// row is finite: the accumulators start at +0 and never become -0, so adding a zero product changes
// no bit.

void Layer1Block::set(std::span<const Bag* const> b, std::span<const std::span<const double>> e) {
    // Only pointers and spans are kept, so the bags and eta rows must outlive the block. The
    // (word, document, count) entries are sorted by word and then document, so each hidden1_weight
    // row is read in one run for all documents that use the word.
    bags.assign(b.begin(), b.end());
    etas.assign(e.begin(), e.end());
    entries.clear();
    for (size_t d = 0; d < bags.size(); ++d)
        for (const auto& [w, x] : *bags[d]) entries.emplace_back(w, static_cast<uint32_t>(d), x);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& c) { return std::get<0>(a) != std::get<0>(c) ? std::get<0>(a) < std::get<0>(c)
                                                                                         : std::get<1>(a) < std::get<1>(c); });
}

// hidden1_weight holds V word rows of H followed by K eta rows, so a document's pre-activation is
// the bias plus count times word row for each word plus eta_k times row V + k. Each cache must
// already be sized for H and K.
void encoder_layer1(const ThetaEncoder& enc, const Layer1Block& block, std::span<ThetaCache> caches) {
    const size_t H = enc.H, V = enc.V, K = enc.K, nb = block.bags.size();
    for (size_t b = 0; b < nb; ++b)
        std::copy(enc.hidden1_bias.begin(), enc.hidden1_bias.end(), caches[b].hidden1_pre.begin());
    for (const auto& [w, b, x] : block.entries) {
        MORVEL_ASSERT(w < V, "detm encoder: word id out of range");
        add_scaled(caches[b].hidden1_pre.data(), x, enc.hidden1_weight.data() + size_t{w} * H, H);
    }
    for (size_t b = 0; b < nb; ++b) {
        ThetaCache& c = caches[b];
        double* pre = c.hidden1_pre.data();
        // The eta rows are added after all the word rows, per document.
        for (size_t k = 0; k < K; ++k) add_scaled(pre, block.etas[b][k], enc.hidden1_weight.data() + (V + k) * H, H);
        for (size_t i = 0; i < H; ++i) c.hidden1_out[i] = relu(pre[i]);
        // Layer 2's backward pass reads this flag to decide whether a document's zero gradients
        // may be skipped.
        c.hidden1_finite = all_finite(c.hidden1_out.data(), H);
    }
}

// scratch row b collects sum over j of h1_b[j] * w2t row j, the same as W2 times h1, skipping
// units whose ReLU output is zero when W2 is finite; the bias is added after the sum.
void encoder_layer2(const ThetaEncoder& enc, const EncoderViews& views, std::span<ThetaCache> caches, Vec& scratch) {
    const size_t H = enc.H, nb = caches.size();
    scratch.assign(nb * H, 0.0);
    std::vector<Terms> terms(nb);
    for (size_t b = 0; b < nb; ++b)
        gather_terms(
            terms[b], H, [&](size_t j) { return caches[b].hidden1_out[j]; }, [&](size_t) { return views.w2_finite; });
    accumulate(
        terms, [&](size_t b) { return scratch.data() + b * H; }, H, [&](size_t j) { return views.w2t.data() + j * H; });
    for (size_t b = 0; b < nb; ++b) {
        ThetaCache& c = caches[b];
        const double* sc = scratch.data() + b * H;
        for (size_t i = 0; i < H; ++i) {
            c.hidden2_pre[i] = enc.hidden2_bias[i] + sc[i];
            c.hidden2_out[i] = relu(c.hidden2_pre[i]);
        }
    }
}

void encoder_heads(const ThetaEncoder& enc, const EncoderViews& views, ThetaCache& c) {
    const size_t H = enc.H, K = enc.K;
    std::fill(c.mean.begin(), c.mean.end(), 0.0);
    std::fill(c.logvar.begin(), c.logvar.end(), 0.0);
    // Each hidden unit adds h times its row of the transposed head weights; zero outputs are not
    // skipped here.
    for (size_t j = 0; j < H; ++j) {
        const double h = c.hidden2_out[j];
        add_scaled(c.mean.data(), h, views.mean_t.data() + j * K, K);
        add_scaled(c.logvar.data(), h, views.logvar_t.data() + j * K, K);
    }
    for (size_t k = 0; k < K; ++k) {
        c.mean[k] = enc.mean_bias[k] + c.mean[k];
        c.logvar[k] = clamp10(enc.logvar_bias[k] + c.logvar[k]);
    }
}

// Overwrites g_pre2 and may zero entries of the caller's g_logvar. g_pre2 first sums gl * logvar
// row + gm * mean row over the K heads, then takes the ReLU mask, where a pre-activation of zero
// or NaN passes no gradient.
void encoder_heads_backward(const ThetaEncoder& enc, const ThetaCache& c, std::span<const double> g_mean,
                            std::span<double> g_logvar, EncGrad& g, std::span<double> g_pre2) {
    const size_t H = enc.H, K = enc.K;
    std::fill(g_pre2.begin(), g_pre2.end(), 0.0);  // g_h2 first
    for (size_t k = 0; k < K; ++k) {
        if (std::fabs(c.logvar[k]) >= 10.0) g_logvar[k] = 0.0;
        const double gm = g_mean[k], gl = g_logvar[k];
        g.mean_bias[k] += gm;
        g.logvar_bias[k] += gl;
        add_scaled(g.mean_weight.data() + k * H, gm, c.hidden2_out.data(), H);
        add_scaled(g.logvar_weight.data() + k * H, gl, c.hidden2_out.data(), H);
        const double* wl = enc.logvar_weight.data() + k * H;
        const double* wm = enc.mean_weight.data() + k * H;
        for (size_t j = 0; j < H; ++j) g_pre2[j] += gl * wl[j] + gm * wm[j];
    }
    for (size_t j = 0; j < H; ++j)
        if (!(c.hidden2_pre[j] > 0.0)) g_pre2[j] = 0.0;
}

// g_pre2 holds nb rows of H. The weight gradient adds, for each output row i, the sum over
// documents of g_pre2[b][i] times h1_b, skipping a zero gradient only when that document's h1 is
// finite. g_h1 is overwritten, not added to: row b is the sum over i of g_pre2[b][i] times
// hidden2_weight row i.
void encoder_layer2_backward(const ThetaEncoder& enc, const EncoderViews& views, std::span<const ThetaCache> caches,
                             std::span<const double> g_pre2, EncGrad& g, std::span<double> g_h1) {
    const size_t H = enc.H, nb = caches.size();
    const bool w2_finite = views.w2_finite;
    for (size_t b = 0; b < nb; ++b)
        for (size_t i = 0; i < H; ++i) g.hidden2_bias[i] += g_pre2[b * H + i];
    std::vector<Terms> terms(H);
    for (size_t i = 0; i < H; ++i)
        gather_terms(
            terms[i], nb, [&](size_t b) { return g_pre2[b * H + i]; },
            [&](size_t b) { return caches[b].hidden1_finite; });
    accumulate(
        terms, [&](size_t i) { return g.hidden2_weight.data() + i * H; }, H,
        [&](size_t b) { return caches[b].hidden1_out.data(); });
    // The term buffer is reused with one list per document for the input gradient.
    terms.resize(nb);
    for (size_t b = 0; b < nb; ++b)
        gather_terms(
            terms[b], H, [&](size_t i) { return g_pre2[b * H + i]; }, [&](size_t) { return w2_finite; });
    std::fill(g_h1.begin(), g_h1.begin() + static_cast<ptrdiff_t>(nb * H), 0.0);
    accumulate(
        terms, [&](size_t b) { return g_h1.data() + b * H; }, H,
        [&](size_t i) { return enc.hidden2_weight.data() + i * H; });
}

// g_pre1 is overwritten with g_h1 masked where the layer-1 pre-activation is not positive, and
// then the bias and word rows of hidden1_weight gain their gradients; the K eta rows are handled
// per document by encoder_eta_backward.
void encoder_layer1_backward(const ThetaEncoder& enc, const Layer1Block& block, std::span<const ThetaCache> caches,
                             std::span<const double> g_h1, EncGrad& g, std::span<double> g_pre1) {
    const size_t H = enc.H, nb = block.bags.size();
    for (size_t b = 0; b < nb; ++b) {
        const ThetaCache& c = caches[b];
        double* gp = g_pre1.data() + b * H;
        for (size_t i = 0; i < H; ++i) gp[i] = c.hidden1_pre[i] > 0.0 ? g_h1[b * H + i] : 0.0;
        for (size_t i = 0; i < H; ++i) g.hidden1_bias[i] += gp[i];
    }
    for (const auto& [w, b, x] : block.entries)
        add_scaled(g.hidden1_weight.data() + size_t{w} * H, x, g_pre1.data() + size_t{b} * H, H);
}

// For one document: g_pre1 must point at that document's row. Eta row V + k gains eta_k times that
// row, and g_eta_row[k] gains its dot product with the weight row, on top of what it already
// holds.
void encoder_eta_backward(const ThetaEncoder& enc, std::span<const double> eta, std::span<const double> g_pre1,
                          EncGrad& g, std::span<double> g_eta_row) {
    const size_t H = enc.H, V = enc.V, K = enc.K;
    const double* gp = g_pre1.data();
    for (size_t k = 0; k < K; ++k) {
        add_scaled(g.hidden1_weight.data() + (V + k) * H, eta[k], gp, H);
        const double* w = enc.hidden1_weight.data() + (V + k) * H;
        double r = g_eta_row[k];
        for (size_t i = 0; i < H; ++i) r += gp[i] * w[i];
        g_eta_row[k] = r;
    }
}

// ---- prevalence network

void EtaGrad::zero_like(const EtaNet& n) {
    // Each LSTM gradient is sized per layer like its parameter, through the lambda below.
    zero(input_weight, n.input_weight.size());
    zero(input_bias, n.input_bias.size());
    auto layers = [](Rows& g, const Rows& p) {
        g.resize(p.size());
        for (size_t l = 0; l < p.size(); ++l) zero(g[l], p[l].size());
    };
    layers(lstm_weight_ih, n.lstm_weight_ih);
    layers(lstm_weight_hh, n.lstm_weight_hh);
    layers(lstm_bias_ih, n.lstm_bias_ih);
    layers(lstm_bias_hh, n.lstm_bias_hh);
    zero(mean_weight, n.mean_weight.size());
    zero(mean_bias, n.mean_bias.size());
    zero(logvar_weight, n.logvar_weight.size());
    zero(logvar_bias, n.logvar_bias.size());
}

// inputs holds T rows of V, one per slice; noise is read only when sample is set. Every LSTM layer
// has width E, so the gate weights are 4E x E, and all caches are kept for eta_backward.
EtaForward eta_forward(const EtaNet& net, std::span<const double> inputs, size_t T, std::span<const double> noise,
                       bool sample) {
    const size_t V = net.V, K = net.K, E = net.E, N = net.N, W = E + K;
    MORVEL_ASSERT(inputs.size() == T * V && (!sample || noise.size() == T * K), "eta_forward: input shapes");
    EtaForward f;
    for (Rows* r : {&f.layer_inputs, &f.input_gate, &f.forget_gate, &f.cell_candidate, &f.output_gate, &f.cell,
                    &f.cell_tanh, &f.hidden})
        r->assign(N, Vec(T * E, 0.0));
    f.head_input.assign(T * W, 0.0);
    f.mean.assign(T * K, 0.0);
    f.logvar.assign(T * K, 0.0);
    f.eta.assign(T * K, 0.0);

    // The input map: p[t][j] = input_bias[j] + sum over v of input_weight[j][v] * x_t[v], with
    // input_weight stored as E rows of V.
    Vec p(T * E);
    for (size_t t = 0; t < T; ++t)
        for (size_t j = 0; j < E; ++j) {
            const double* w = net.input_weight.data() + j * V;
            const double* x = inputs.data() + t * V;
            double s = 0.0;
            for (size_t v = 0; v < V; ++v) s += w[v] * x[v];
            p[t * E + j] = net.input_bias[j] + s;
        }

    for (size_t l = 0; l < N; ++l) {
        // Layer 0 reads the input map and each later layer the hidden outputs below it; the copy
        // is kept for the weight gradients.
        f.layer_inputs[l] = l == 0 ? p : f.hidden[l - 1];
        const Vec& x = f.layer_inputs[l];
        const Vec &wih = net.lstm_weight_ih[l], &whh = net.lstm_weight_hh[l];
        const Vec &bih = net.lstm_bias_ih[l], &bhh = net.lstm_bias_hh[l];
        for (size_t t = 0; t < T; ++t) {
            const double* xt = x.data() + t * E;
            const double* hp = t > 0 ? f.hidden[l].data() + (t - 1) * E : nullptr;
            for (size_t u = 0; u < E; ++u) {
                double a[4];
                // Gate q of unit u uses row q * E + u, with q = 0..3 read below as input, forget,
                // candidate and output. Both bias vectors are added; at t = 0 there is no
                // recurrent term, as if the previous hidden state were zero.
                for (size_t q = 0; q < 4; ++q) {
                    const size_t r = q * E + u;
                    double s1 = 0.0;
                    for (size_t m = 0; m < E; ++m) s1 += wih[r * E + m] * xt[m];
                    double v = bih[r] + bhh[r] + s1;
                    if (hp) {
                        double s2 = 0.0;
                        for (size_t m = 0; m < E; ++m) s2 += whh[r * E + m] * hp[m];
                        v = v + s2;
                    }
                    a[q] = v;
                }
                const double i = sigmoid(a[0]), fg = sigmoid(a[1]), g = std::tanh(a[2]), o = sigmoid(a[3]);
                const double c_prev = t > 0 ? f.cell[l][(t - 1) * E + u] : 0.0;
                const double c = i * g + fg * c_prev;
                const double tc = std::tanh(c);
                const size_t at = t * E + u;
                f.input_gate[l][at] = i;
                f.forget_gate[l][at] = fg;
                f.cell_candidate[l][at] = g;
                f.output_gate[l][at] = o;
                f.cell[l][at] = c;
                f.cell_tanh[l][at] = tc;
                f.hidden[l][at] = o * tc;
            }
        }
    }

    // Head input row t is [top hidden (E), eta of slice t - 1 (K)], so slices must be done in
    // order. With E = 4 and K = 3, W = 7 and cells 4 to 6 hold the previous eta; they stay zero at
    // t = 0.
    for (size_t t = 0; t < T; ++t) {
        double* hi = f.head_input.data() + t * W;
        if (N > 0) std::copy_n(f.hidden[N - 1].data() + t * E, E, hi);
        if (t > 0) std::copy_n(f.eta.data() + (t - 1) * K, K, hi + E);
        for (size_t k = 0; k < K; ++k) {
            const double* wm = net.mean_weight.data() + k * W;
            const double* wl = net.logvar_weight.data() + k * W;
            double sm = 0.0, sl = 0.0;
            for (size_t j = 0; j < W; ++j) {
                sm += wm[j] * hi[j];
                sl += wl[j] * hi[j];
            }
            const double mean = net.mean_bias[k] + sm;
            const double lv = clamp10(net.logvar_bias[k] + sl);
            f.mean[t * K + k] = mean;
            f.logvar[t * K + k] = lv;
            f.eta[t * K + k] = sample ? mean + std::exp(0.5 * lv) * noise[t * K + k] : mean;
        }
    }
    return f;
}

// g_eta is changed in place: each slice's head input passes gradient back to the previous slice's
// eta. All parameter gradients are added into g.
void eta_backward(const EtaNet& net, const EtaForward& f, std::span<const double> inputs, size_t T,
                  std::span<const double> noise, std::span<double> g_eta, std::span<const double> g_mean_kl,
                  std::span<const double> g_logvar_kl, EtaGrad& g) {
    const size_t V = net.V, K = net.K, E = net.E, N = net.N, W = E + K;
    MORVEL_ASSERT(g_eta.size() == T * K && g_mean_kl.size() == T * K && g_logvar_kl.size() == T * K &&
                      noise.size() == T * K,
                  "eta_backward: gradient shapes");

    // A: the heads, slices in reverse so that each slice's eta gradient is complete when reached.
    Vec g_top(T * E, 0.0), gm(K), gl(K), g_in(W);
    for (size_t t = T; t-- > 0;) {
        const double* hi = f.head_input.data() + t * W;
        for (size_t k = 0; k < K; ++k) {
            const size_t at = t * K + k;
            // eta = mean + exp(lv / 2) * noise, so its gradient reaches the mean with factor 1 and
            // the log variance with factor 0.5 * exp(lv / 2) * noise.
            gm[k] = g_mean_kl[at] + g_eta[at];
            gl[k] = g_logvar_kl[at] + std::exp(0.5 * f.logvar[at]) * (g_eta[at] * noise[at] * 0.5);
            if (std::fabs(f.logvar[at]) >= 10.0) gl[k] = 0.0;
        }
        std::fill(g_in.begin(), g_in.end(), 0.0);
        for (size_t k = 0; k < K; ++k) {
            g.mean_bias[k] += gm[k];
            g.logvar_bias[k] += gl[k];
            add_scaled(g.mean_weight.data() + k * W, gm[k], hi, W);
            add_scaled(g.logvar_weight.data() + k * W, gl[k], hi, W);
            const double* wl = net.logvar_weight.data() + k * W;
            const double* wm = net.mean_weight.data() + k * W;
            for (size_t j = 0; j < W; ++j) g_in[j] += gl[k] * wl[j] + gm[k] * wm[j];
        }
        // The hidden part of the head input becomes the top layer's output gradient; the eta part
        // goes back one slice.
        for (size_t j = 0; j < E; ++j) g_top[t * E + j] += g_in[j];
        if (t >= 1)
            for (size_t k = 0; k < K; ++k) g_eta[(t - 1) * K + k] += g_in[E + k];
    }

    // B: the layers from the top down, each through every slice back to the first.
    Vec out = std::move(g_top), in(T * E), dh_next(E), dc_next(E), dh(E), dc(E), dx(E), dh_prev(E);
    // out holds the gradient for this layer's outputs and in collects the one for its inputs; the
    // swap makes in the next lower layer's out, so after the last layer out holds the gradient of
    // the input map.
    for (size_t l = N; l-- > 0;) {
        const Vec& x = f.layer_inputs[l];
        const Vec& h = f.hidden[l];
        const Vec &wih = net.lstm_weight_ih[l], &whh = net.lstm_weight_hh[l];
        Vec &gwih = g.lstm_weight_ih[l], &gwhh = g.lstm_weight_hh[l];
        Vec &gbih = g.lstm_bias_ih[l], &gbhh = g.lstm_bias_hh[l];
        std::fill(dh_next.begin(), dh_next.end(), 0.0);
        std::fill(dc_next.begin(), dc_next.end(), 0.0);
        std::fill(in.begin(), in.end(), 0.0);
        // Slices run backwards, with dh_next and dc_next carrying the gradient that slice t + 1
        // sends to this slice's hidden and cell states.
        for (size_t t = T; t-- > 0;) {
            const size_t base = t * E;
            std::fill(dx.begin(), dx.end(), 0.0);
            std::fill(dh_prev.begin(), dh_prev.end(), 0.0);
            for (size_t u = 0; u < E; ++u) {
                dh[u] = out[base + u] + dh_next[u];
                const double tc = f.cell_tanh[l][base + u];
                // dc adds the path through h = o * tanh(c), using tanh' = 1 - tc^2.
                dc[u] = dc_next[u] + dh[u] * f.output_gate[l][base + u] * (1.0 - tc * tc);
            }
            for (size_t q = 0; q < 4; ++q)
                for (size_t u = 0; u < E; ++u) {
                    const size_t at = base + u;
                    const double i = f.input_gate[l][at], fg = f.forget_gate[l][at];
                    const double gc = f.cell_candidate[l][at], o = f.output_gate[l][at];
                    const double c_prev = t > 0 ? f.cell[l][at - E] : 0.0;
                    double dq = 0.0;
                    // Sigmoid gates use s(1 - s) and the tanh candidate 1 - g^2; the forget gate's
                    // term uses the previous cell, zero at t = 0.
                    switch (q) {
                        case 0: dq = dc[u] * gc * i * (1.0 - i); break;
                        case 1: dq = dc[u] * c_prev * fg * (1.0 - fg); break;
                        case 2: dq = dc[u] * i * (1.0 - gc * gc); break;
                        default: dq = dh[u] * f.cell_tanh[l][at] * o * (1.0 - o); break;
                    }
                    const size_t r = q * E + u;
                    // Both bias vectors get the same gradient because forward adds both.
                    gbih[r] += dq;
                    gbhh[r] += dq;
                    add_scaled(gwih.data() + r * E, dq, x.data() + base, E);
                    add_scaled(dx.data(), dq, wih.data() + r * E, E);
                    // Recurrent weights only act from t = 1, matching the forward pass.
                    if (t >= 1) {
                        add_scaled(gwhh.data() + r * E, dq, h.data() + base - E, E);
                        add_scaled(dh_prev.data(), dq, whh.data() + r * E, E);
                    }
                }
            // The cell gradient reaches the previous slice through the forget gate; dh_prev
            // already holds the recurrent weights' contribution.
            for (size_t u = 0; u < E; ++u) dc_next[u] = dc[u] * f.forget_gate[l][base + u];
            dh_next = dh_prev;
            std::copy(dx.begin(), dx.end(), in.begin() + static_cast<ptrdiff_t>(base));
        }
        std::swap(out, in);
    }

    // C: the input map, skipping units whose gradient is exactly zero (each costs a pass over V).
    for (size_t t = 0; t < T; ++t)
        for (size_t j = 0; j < E; ++j) {
            // Each unit's gradient adds to its bias and adds dq times the slice's input row to its
            // V weights.
            const double dq = out[t * E + j];
            if (dq == 0.0) continue;  // a NaN is not skipped
            g.input_bias[j] += dq;
            add_scaled(g.input_weight.data() + j * V, dq, inputs.data() + t * V, V);
        }
}

}  // namespace morvel::detm
