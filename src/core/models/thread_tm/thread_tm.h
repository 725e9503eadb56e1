// The reply-thread logistic-normal topic model: documents in a reply forest whose topic log-odds
// are coupled to their parent's (and, blended, their thread root's) and revert to a covariate-group
// anchor. Variational EM with a per-document Laplace E-step, a Gaussian tree-field estimate of the
// persistence along reply edges, and thread-clustered standard errors.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/ctm/model.h"
#include "models/thread_tm/forest.h"

namespace morvel::thread_tm {

using Rows = std::vector<std::vector<double>>;

struct BlendSpec {
    std::optional<double> blend_alpha;  // pinned parent weight
    std::optional<double> blend_beta;   // pinned root weight
    std::vector<uint64_t> thread_roots; // per document; a root is its own
};

struct ContentSpec {
    std::vector<uint64_t> levels;  // per document, each < max(num_levels, 1)
    uint64_t num_levels = 0;
    double content_prior_var = 1.0;
    double l1_rate = 0.0;         // 0: Gaussian prior only
    double content_smooth = 0.0;  // random-walk strength across consecutive levels
};

struct SupervisionSpec {
    std::vector<std::tuple<uint64_t, uint64_t, double>> seeds;                           // (topic, word, pseudocount)
    std::vector<std::tuple<uint64_t, std::vector<double>, double>> prevalence_anchors;  // (group, K-1 target, strength)
};

struct ThreadTmModel {
    Rows topic_word;          // K x V
    Rows doc_eta;             // D x (K-1)
    Rows anchor;              // G x (K-1)
    Rows prevalence_se;       // G x (K-1)
    std::vector<double> sigma_root;  // (K-1)^2
    std::vector<double> sigma_edge;  // (K-1)^2
    std::vector<double> bound_history;
    Rows doc_topic_var;       // D x (K-1)
    Rows doc_topic_var_full;  // D entries of (K-1)^2, empty without tokens
    std::optional<ctm::ContentKappa> content_kappa;
    std::optional<std::vector<Rows>> topic_word_by_group;  // Gc x K x V
    uint64_t num_topics = 0;
    uint64_t num_types = 0;
    std::array<double, 2> kappa_interval{};
    double kappa = 0.0;
    double blend_alpha = 0.0;
    double blend_beta = 0.0;
    double blend_alpha_se = 0.0;
    double blend_beta_se = 0.0;
    double blend_anchor_se = 0.0;
    double sigma2 = 0.0;
    double p0 = 0.0;
    double final_bound = 0.0;
    uint64_t iterations = 0;
    uint64_t num_content_levels = 0;
    bool converged = false;

    // softmax_ref of every row, in order.
    static Rows group_prevalence(const Rows& rows);
};

// K proportions from K-1 log-odds, the reference coordinate 0 appended last.
std::vector<double> softmax_ref(std::span<const double> eta);
// The same written to `out` (K values), for loops that must not allocate.
void softmax_ref_into(std::span<const double> eta, std::span<double> out);

// The variational-EM fit. Draws from `rng` only when the spectral start is unavailable. Broken
// preconditions (ids, parents, groups or levels out of range, a parent cycle, K < 2, pinned blend
// weights outside [0, 1] or summing above 1, roots inconsistent with the parents) panic. `stop` is
// asked before every EM iteration; when it answers false the fit returns what it has (the caller
// drops it).
ThreadTmModel fit_thread_tm(std::span<const std::vector<uint32_t>> docs, std::span<const int64_t> parents,
                            std::span<const uint64_t> groups, uint64_t num_groups, uint64_t num_topics,
                            uint64_t num_types, uint64_t em_iters, double em_tol, const std::optional<BlendSpec>& blend,
                            const std::optional<ContentSpec>& content, const std::optional<SupervisionSpec>& supervision,
                            rng::ChaCha8& rng, const ProgressFn& stop = ProgressFn{});

}  // namespace morvel::thread_tm
