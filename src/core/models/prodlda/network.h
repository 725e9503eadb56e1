// The autoencoding network shared by every encoder-decoder topic model: its parameter set, the
// parameter-free batch normalisation, the gradient container, the optimiser, the dense product
// kernel and the scalar functions of the priors. Training loops and passes live beside it
// (passes.h, train.h); nothing here draws random numbers except Weights::make.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/arrays.h"
#include "base/rng.h"
#include "math/gemm.h"
#include "models/neural/neural.h"

namespace morvel::prodlda {

using Vec = std::vector<double>;
using Rows = std::vector<std::vector<double>>;

// The document-topic prior; saved as its variant index.
enum class Prior : uint32_t { Laplace = 0, Dirichlet = 1, StickBreaking = 2 };
constexpr uint32_t record_variant_count(Prior) { return 3; }

// What the first encoder layer reads: the normalised bag (0), the bag then E extra values (1), the
// raw-count bag then the embedding projected into vocabulary space (2), the embedding alone (3).
enum class EncoderInput : uint32_t { Bow = 0, BowExtra = 1, BowProjected = 2, Embedding = 3 };
constexpr uint32_t record_variant_count(EncoderInput) { return 4; }

struct AvitmOptions {
    double contrastive_weight = 0.5;
    double contrastive_temp = 0.5;
    Prior prior = Prior::Laplace;
    bool contrastive = false;
};

// ---- scalar functions (each with its own fixed arithmetic: results are compared bit for bit)

// log1p(exp(-|x|)) + max(x, 0)
double softplus(double x);
// 1 / (1 + exp(-x)) for x >= 0, exp(x) / (1 + exp(x)) otherwise.
double sigmoid(double x);
// Lanczos (g = 7, nine terms) with reflection below 0.5.
double lgamma(double x);
// Upward recurrence to 6, then the asymptotic series.
double digamma(double x);
// Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7).
double erf_as(double x);

// Stick-breaking of v (K values; the last is not read): fractions (last 0) and proportions.
void stick_break(std::span<const double> v, std::span<double> fractions, std::span<double> theta);
// Its input gradient from the proportion gradient dtheta.
void stick_break_dz(std::span<const double> dtheta, std::span<const double> fractions,
                    std::span<const double> theta, std::span<double> dz);
// Laplace approximation of Dirichlet(alpha) in the softmax basis: (mean, variance).
std::pair<Vec, Vec> laplace_prior(std::span<const double> alpha);
// InfoNCE of n rows of width k (flat, row-major): positives A_i . B_i, negatives A_i . A_j.
double info_nce_loss(std::span<const double> a, std::span<const double> b, size_t n, size_t k, double tau);
// Its gradient with respect to both row sets, written (set) into da and db.
void info_nce_backward(std::span<const double> a, std::span<const double> b, size_t n, size_t k, double tau,
                       std::span<double> da, std::span<double> db);

// ---- dense products (C = A B with C overwritten, row-major operands): the shared Eigen kernel.

using linalg::gemm_nn;
using linalg::gemm_nt;
using linalg::gemm_tn;

// ---- the parameter set

struct Weights {
    uint64_t vocab_size = 0;
    uint64_t extra_dim = 0;
    uint64_t hidden_size = 0;
    uint64_t num_topics = 0;
    EncoderInput input = EncoderInput::Bow;
    Vec w1, b1, w2, b2, w_mu, b_mu, w_lv, b_lv, beta, w_emb, b_emb;

    template <class F>
    void fields(F&& f) {
        f(vocab_size);
        f(extra_dim);
        f(hidden_size);
        f(num_topics);
        f(input);
        tensors(f);
    }
    // The eleven tensors in their fixed order (Grad and Optim follow it).
    template <class F>
    void tensors(F&& f) {
        f(w1); f(b1); f(w2); f(b2); f(w_mu); f(b_mu); f(w_lv); f(b_lv); f(beta); f(w_emb); f(b_emb);
    }
    template <class F>
    void tensors(F&& f) const {
        f(w1); f(b1); f(w2); f(b2); f(w_mu); f(b_mu); f(w_lv); f(b_lv); f(beta); f(w_emb); f(b_emb);
    }

    // Row width of w1: 2V in mode 2, V + E otherwise.
    uint64_t in_width() const { return in_width_of(input, vocab_size, extra_dim); }
    static uint64_t in_width_of(EncoderInput input, uint64_t V, uint64_t E) {
        return input == EncoderInput::BowProjected ? 2 * V : V + E;
    }

    // Kaiming-uniform weight matrices (w1, w_emb in mode 2, w2, w_mu, w_lv, beta, in this draw
    // order), zero biases.
    template <rng::Generator G>
    static Weights make(uint64_t V, uint64_t E, uint64_t H, uint64_t K, EncoderInput input, G& g) {
        // The widest tables, so that a hidden size no memory holds fails before anything is drawn.
        arrays::table_cells<double>(H, std::max(in_width_of(input, V, E), H));
        arrays::table_cells<double>(K, std::max(V, H));
        if (input == EncoderInput::BowProjected) arrays::table_cells<double>(V, E);
        Weights w;
        w.vocab_size = V, w.extra_dim = E, w.hidden_size = H, w.num_topics = K, w.input = input;
        uint64_t fan_in = V;
        switch (input) {
            case EncoderInput::Bow: fan_in = V; break;
            case EncoderInput::BowExtra: fan_in = V + E; break;
            case EncoderInput::BowProjected: fan_in = 2 * V; break;
            case EncoderInput::Embedding: fan_in = E; break;
        }
        w.w1 = detm::kaiming(H * w.in_width(), fan_in, g);
        if (input == EncoderInput::BowProjected) {
            w.w_emb = detm::kaiming(V * E, E, g);
            w.b_emb.assign(V, 0.0);
        }
        w.b1.assign(H, 0.0);
        w.w2 = detm::kaiming(H * H, H, g);
        w.b2.assign(H, 0.0);
        w.w_mu = detm::kaiming(K * H, H, g);
        w.b_mu.assign(K, 0.0);
        w.w_lv = detm::kaiming(K * H, H, g);
        w.b_lv.assign(K, 0.0);
        w.beta = detm::kaiming(K * V, K, g);
        return w;
    }
};

// Batch normalisation without learned scale or shift; the running statistics serve inference.
struct BatchNorm {
    Vec running_mean;
    Vec running_var;
    double momentum = 0.1;

    template <class F>
    void fields(F&& f) {
        f(running_mean);
        f(running_var);
        f(momentum);
    }

    static BatchNorm make(size_t n);
    // (x - running mean) / sqrt(running var + 1e-5), over the common length.
    void forward_eval_row(std::span<const double> x, std::span<double> y) const;
    // running = (1 - m) running + m batch, per column.
    void blend(std::span<const double> batch_mean, std::span<const double> batch_var);
};

// Training normalisation of B rows of width n (flat): xhat, inv_std, the batch mean and the
// unbiased batch variance. B >= 2 (a Panic otherwise).
void bn_forward_train(const double* x, size_t B, size_t n, double* xhat, double* inv_std, double* mean,
                      double* var_unbiased);
// dx = (dy - S/B - xhat T/B) inv_std per column; dx may be dy.
void bn_backward(const double* dy, size_t B, size_t n, const double* xhat, const double* inv_std, double* dx,
                 double* col_sum, double* col_dot);
// The two above for columns [j0, j1) alone (each column is on its own), for callers that put
// other work on the same columns into one task.
void bn_forward_train_columns(const double* x, size_t B, size_t n, size_t j0, size_t j1, double* xhat,
                              double* inv_std, double* mean, double* var_unbiased);
void bn_backward_columns(const double* dy, size_t B, size_t n, size_t j0, size_t j1, const double* xhat,
                         const double* inv_std, double* dx, double* col_sum, double* col_dot);

// One tensor per Weights tensor, same order and lengths.
struct Grad {
    Vec w1, b1, w2, b2, w_mu, b_mu, w_lv, b_lv, beta, w_emb, b_emb;

    template <class F>
    void tensors(F&& f) {
        f(w1); f(b1); f(w2); f(b2); f(w_mu); f(b_mu); f(w_lv); f(b_lv); f(beta); f(w_emb); f(b_emb);
    }
    template <class F>
    void tensors(F&& f) const {
        f(w1); f(b1); f(w2); f(b2); f(w_mu); f(b_mu); f(w_lv); f(b_lv); f(beta); f(w_emb); f(b_emb);
    }
    static Grad zeros(const Weights& w);
    // Shaped like w and all zero, keeping the storage it has (one gradient serving networks of
    // different sizes in turn).
    void reset(const Weights& w);
    // Zero in place, keeping the storage (a training step's reset).
    void zero();
    void scale(double x);
};

// Adaptive-moment states over the tensors, each cut into pieces of at most kAdamPiece entries with a
// state of their own, stepped on the pool: the update is elementwise and every piece's step count
// moves together, so the pieces give the bits of one state per tensor. The learning rate is fixed
// for the run.
struct Optim {
    static constexpr size_t kAdamPiece = size_t{1} << 14;
    struct Piece {
        size_t tensor = 0;  // index in Weights::tensors order
        size_t offset = 0;
        detm::Adam state;
    };
    std::vector<Piece> pieces;

    static Optim make(const Weights& w, double lr, double beta1);
    void step(Weights& w, const Grad& g);
    // The training loop's step: g scaled by `grad_scale` (as Grad::scale), the step, then g zeroed
    // (as Grad::zero), one piece at a time so the piece stays in cache through all three; the bits
    // of scale, step and zero in turn.
    void step_and_clear(Weights& w, Grad& g, double grad_scale);
    // The same for the tensors whose bit (1 << index in Weights::tensors order) is set in `tensors`
    // alone; a training step may step its tensors in several calls, each exactly once.
    static constexpr uint32_t kAllTensors = (1u << 11) - 1, kBeta = 1u << 8;
    void step_and_clear(Weights& w, Grad& g, double grad_scale, uint32_t tensors);
};

}  // namespace morvel::prodlda
