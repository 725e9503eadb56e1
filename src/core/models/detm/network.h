// The two networks of the dynamic embedded topic model, with hand-written forward and backward
// passes: the document encoder (bag and slice prevalence in, Gaussian over topic logits out) and
// the recurrent prevalence network (per-slice average bags in, eta chained through the slices out).
// Every sum runs in a fixed order, so a fit is the same bits on any machine.
#pragma once
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "models/neural/neural.h"

namespace morvel::detm {

using Vec = std::vector<double>;
using Rows = std::vector<std::vector<double>>;
// A document's (word id, weight) pairs in increasing id order.
using Bag = std::vector<std::pair<uint32_t, double>>;

// ---- document encoder

// The first layer is H x (V + K) (V bag columns, then K eta columns) but is stored transposed,
// (V + K) rows of H, so that a document touches only the rows of its own words, contiguously.
struct ThetaEncoder {
    Vec hidden1_weight;  // (V + K) x H, transposed
    Vec hidden1_bias;    // H
    Vec hidden2_weight;  // H x H
    Vec hidden2_bias;    // H
    Vec mean_weight;     // K x H
    Vec mean_bias;       // K
    Vec logvar_weight;   // K x H
    Vec logvar_bias;     // K
    uint64_t V = 0, K = 0, H = 0;

    // hidden1_weight[i][c] of the untransposed matrix.
    double w1(size_t i, size_t c) const { return hidden1_weight[c * H + i]; }
};

// One gradient per encoder tensor, same shapes (hidden1 transposed likewise).
struct EncGrad {
    Vec hidden1_weight, hidden1_bias, hidden2_weight, hidden2_bias, mean_weight, mean_bias, logvar_weight,
        logvar_bias;
    void zero_like(const ThetaEncoder& e);
};

// What one document's forward pass leaves for its backward pass.
struct ThetaCache {
    Vec hidden1_pre, hidden1_out, hidden2_pre, hidden2_out, mean, logvar;  // logvar clamped to [-10, 10]
    bool hidden1_finite = true;  // no infinity or NaN in hidden1_out
    void resize(size_t H, size_t K);
};

// One block of documents for the first layer: each document's bag and slice prevalence, and the
// block's (word, document, weight) entries ordered by word, then document, so that a word's weight
// row is read once for the whole block while each document still meets its words in bag order.
struct Layer1Block {
    std::vector<const Bag*> bags;
    std::vector<std::span<const double>> etas;
    std::vector<std::tuple<uint32_t, uint32_t, double>> entries;
    void set(std::span<const Bag* const> bags, std::span<const std::span<const double>> etas);
};

// First layer of the block's documents (bag columns, then the slice's eta), ReLU; fills hidden1_*
// of caches[0 .. block size).
void encoder_layer1(const ThetaEncoder& enc, const Layer1Block& block, std::span<ThetaCache> caches);

// The transposed copies the batched layers read, refreshed whenever the encoder moved.
struct EncoderViews {
    Vec w2t, mean_t, logvar_t;  // hidden2_weight (H x H), mean_weight and logvar_weight (H x K)
    bool w2_finite = true;      // no infinity or NaN in hidden2_weight
    void refresh(const ThetaEncoder& enc);
};

// Second layer of several documents at once: hidden2_* of every cache from its hidden1_out
// (`scratch` is working space).
void encoder_layer2(const ThetaEncoder& enc, const EncoderViews& views, std::span<ThetaCache> caches, Vec& scratch);
// The two heads of one document from hidden2_out; logvar is clamped to [-10, 10] (a NaN passes).
void encoder_heads(const ThetaEncoder& enc, const EncoderViews& views, ThetaCache& c);

// Backward of the heads for one document: zeroes g_logvar where the log-variance sat on its clamp
// (|logvar| >= 10), adds to the head gradients and writes g_pre2 (H), the gradient at the second
// layer's pre-activations (ReLU mask applied).
void encoder_heads_backward(const ThetaEncoder& enc, const ThetaCache& c, std::span<const double> g_mean,
                            std::span<double> g_logvar, EncGrad& g, std::span<double> g_pre2);
// Second layer of nb documents in document order: grad_hidden2_{weight,bias} += ..., and
// g_h1[b] (nb x H, overwritten) = the gradient at each document's first-layer outputs.
void encoder_layer2_backward(const ThetaEncoder& enc, const EncoderViews& views, std::span<const ThetaCache> caches,
                             std::span<const double> g_pre2, EncGrad& g, std::span<double> g_h1);
// First layer of the block from g_h1 (block size x H): writes g_pre1 (the ReLU mask applied, same
// shape) and adds the bias and bag-column gradients, documents in block order.
void encoder_layer1_backward(const ThetaEncoder& enc, const Layer1Block& block, std::span<const ThetaCache> caches,
                             std::span<const double> g_h1, EncGrad& g, std::span<double> g_pre1);
// The eta columns of one document: their gradients, and the eta input's gradient added into
// `g_eta_row` (K).
void encoder_eta_backward(const ThetaEncoder& enc, std::span<const double> eta, std::span<const double> g_pre1,
                          EncGrad& g, std::span<double> g_eta_row);

// ---- prevalence network

// LSTM gate rows are four blocks of E in the order input, forget, cell, output.
struct EtaNet {
    Vec input_weight;  // E x V
    Vec input_bias;    // E
    Rows lstm_weight_ih, lstm_weight_hh;  // N x (4E x E)
    Rows lstm_bias_ih, lstm_bias_hh;      // N x 4E
    Vec mean_weight;    // K x (E + K)
    Vec mean_bias;      // K
    Vec logvar_weight;  // K x (E + K)
    Vec logvar_bias;    // K
    uint64_t V = 0, K = 0, E = 0, N = 0;
};

struct EtaGrad {
    Vec input_weight, input_bias;
    Rows lstm_weight_ih, lstm_weight_hh, lstm_bias_ih, lstm_bias_hh;
    Vec mean_weight, mean_bias, logvar_weight, logvar_bias;
    void zero_like(const EtaNet& n);
};

// Every gate activation of every layer and slice, kept for the backward pass (flat T x E per layer).
struct EtaForward {
    Rows layer_inputs, input_gate, forget_gate, cell_candidate, output_gate, cell, cell_tanh, hidden;
    Vec head_input;  // T x (E + K)
    Vec mean, logvar, eta;  // T x K; logvar clamped
};

// The pass over the T per-time bags (T x V, flat); `noise` (T x K) is read only when sampling.
EtaForward eta_forward(const EtaNet& net, std::span<const double> inputs, size_t T, std::span<const double> noise,
                       bool sample);

// Full backpropagation through time. g_eta (T x K) is consumed (the sweep adds each slice's head
// input gradient into the previous slice's row); g_mean_kl, g_logvar_kl (T x K) are the walk
// prior's gradients. `g` must be zeroed like the net.
void eta_backward(const EtaNet& net, const EtaForward& f, std::span<const double> inputs, size_t T,
                  std::span<const double> noise, std::span<double> g_eta, std::span<const double> g_mean_kl,
                  std::span<const double> g_logvar_kl, EtaGrad& g);

}  // namespace morvel::detm
