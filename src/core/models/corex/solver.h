// Anchored total-correlation topics over binary word presence: each topic is a binary latent
// variable, and the fit alternates word-topic conditionals, soft memberships (`alpha`) and the
// per-document topic probabilities so that the topics explain as much total correlation among the
// words as they can. Anchor words pin their membership in a chosen topic.
//
// The only parallel work is in the matrix products (models/nmf/matrix.h) and in per-element maps
// that sum nothing, so results are bit-identical for any pool size.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/nmf/matrix.h"

namespace morvel::cor_ex {

using nmf::Mat;
using nmf::SpMat;
using Rows = std::vector<std::vector<double>>;
using Theta = std::array<Mat, 4>;  // ln p(x=0|y=0), ln p(x=0|y=1), ln p(x=1|y=0), ln p(x=1|y=1); V x m each

struct CorExModel {
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    uint64_t num_anchored = 0;
    Rows topic_word;                        // m x V: alpha * mis
    Rows doc_topic;                         // D x m: p(y_k = 1 | d), in [1e-6, 0.999999]
    Rows mis;                               // m x V, bits
    Rows alpha;                             // m x V
    std::vector<std::vector<uint8_t>> labels;  // D x m: doc_topic > 0.5
    std::vector<uint64_t> clusters;         // V: topic of largest alpha, lowest on ties
    std::vector<std::vector<int8_t>> signs;    // m x V: sign of theta3 - theta2 (0 for NaN)
    std::vector<double> topic_tc;           // m, nats
    double total_correlation = 0.0;
    std::vector<double> tc_history;
    bool converged = false;
    uint64_t iters_run = 0;
    std::vector<double> log_p_y;            // m
    std::array<Rows, 4> theta;              // four V x m
    std::vector<double> log_p_x0;           // V
    std::vector<double> log_odds_x0;        // V
    bool stopped = false;                   // interrupted: the rest is not a model
};

// One row per document with a 1.0 per distinct word id below vocab_size, columns increasing.
SpMat binary_presence(std::span<const std::vector<uint32_t>> documents, uint64_t vocab_size);
inline SpMat binary_presence(const std::vector<std::vector<uint32_t>>& documents, uint64_t vocab_size) {
    return binary_presence(std::span<const std::vector<uint32_t>>(documents), vocab_size);
}

// (P, L): the topic probabilities (clamped to [1e-6, 0.999999]) and the log normalisers, D x m.
std::pair<Mat, Mat> calculate_latent(const SpMat& X, const Mat& alpha, const Theta& theta,
                                     const std::vector<double>& log_p_y, const std::vector<double>& log_p_x0,
                                     const std::vector<double>& log_odds_x0);

// Fills every element of the m x V `mis` (bits) from theta2, theta3, log_p_y and the word entropies h.
void compute_mis(Mat& mis, const Theta& theta, const std::vector<double>& log_p_y, const std::vector<double>& h,
                 uint64_t num_docs);

// The whole fit. Callers guarantee D >= 1, 1 <= m <= V, at most m anchor entries and anchor ids
// below V. ValueError when the soft labels, log p(y) or the total correlation stop being finite
// (an extreme anchor_strength), naming the value and the iteration. `stop` is asked between
// iterations (Ctrl-C); when it says stop the result has only `stopped` set.
CorExModel fit_corex(const std::vector<std::vector<uint32_t>>& documents, uint64_t vocab_size, uint64_t num_topics,
                     const std::vector<std::vector<uint64_t>>& anchors, double anchor_strength,
                     double convergence_tol, uint64_t iters, rng::ChaCha8& generator, const ProgressFn& stop = {});

}  // namespace morvel::cor_ex
