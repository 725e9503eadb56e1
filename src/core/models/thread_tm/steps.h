// The working state of one reply-thread fit and the steps of an EM iteration over it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "math/variational.h"
#include "models/ctm/estep.h"
#include "models/thread_tm/thread_tm.h"

namespace morvel::thread_tm {

struct Work {
    // Inputs, validated.
    std::span<const std::vector<uint32_t>> docs;
    std::span<const int64_t> parents;
    std::span<const uint64_t> groups;
    const std::optional<BlendSpec>& blend;
    const std::optional<ContentSpec>& content;
    const std::optional<SupervisionSpec>& supervision;
    size_t D = 0, K = 0, L = 0, V = 0, G = 0, Gc = 1;

    std::vector<variational::sparse::SparseDoc> bags;
    std::vector<char> has_tokens;
    size_t n_edges = 0;

    Rows topic_word;                // K x V
    std::vector<Rows> level_beta;   // with content: Gc x K x V
    ctm::ContentKappa kappa;        // with content
    Rows doc_eta, anchor;           // D and G rows of L
    Rows doc_topic_var;             // D rows of L
    Rows doc_topic_var_full;        // D entries of L*L or empty
    std::vector<double> sigma_root, sigma_edge;
    double a = 0.7, s2 = 1.0, q0 = 1.0, alpha = 0.5, beta = 0.25;
    bool tree_fitted = false, edge_fitted = false;

    Work(std::span<const std::vector<uint32_t>> d, std::span<const int64_t> p, std::span<const uint64_t> g,
         const std::optional<BlendSpec>& b, const std::optional<ContentSpec>& c,
         const std::optional<SupervisionSpec>& s)
        : docs(d), parents(p), groups(g), blend(b), content(c), supervision(s) {}
};

// fn(d, p, r, j, P, R, Y) over every reply d whose parent p and thread root r both have tokens (as
// d has), and every coordinate j: the parent's, root's and own eta minus d's anchor, in document
// order. The blend moments and their standard errors sum these terms.
template <class Fn>
void for_each_blend_term(const Work& w, Fn&& fn) {
    const auto& roots = w.blend->thread_roots;
    for (size_t d = 0; d < w.D; ++d) {
        const int64_t pi = w.parents[d];
        if (pi < 0) continue;
        const size_t p = static_cast<size_t>(pi), r = static_cast<size_t>(roots[d]);
        if (!w.has_tokens[d] || !w.has_tokens[p] || !w.has_tokens[r]) continue;
        const auto& anchor = w.anchor[static_cast<size_t>(w.groups[d])];
        for (size_t j = 0; j < w.L; ++j)
            fn(d, p, r, j, w.doc_eta[p][j] - anchor[j], w.doc_eta[r][j] - anchor[j], w.doc_eta[d][j] - anchor[j]);
    }
}

// One Laplace E-step of every token-bearing document against the previous iteration's values;
// the items in document order.
std::vector<ctm::EstepItem> tree_estep(const Work& w, std::span<const double> edge_prec, double edge_half_logdet,
                                       std::span<const double> root_prec, double root_half_logdet);

// The items' etas and variances into the working state (documents without an item get zero
// variances and no full block); the items' etas and blocks are moved out.
void take_items(Work& w, std::span<ctm::EstepItem> items);

// Topic-word (plain or content) from the items' expected counts, then anchors with prevalence
// anchoring, then the root covariance.
void topic_mstep(Work& w, std::span<const ctm::EstepItem> items);
void anchor_mstep(Work& w);
void root_cov_mstep(Work& w);

// Persistence (tree field) or blend weights, then the edge covariance.
void coupling_step(Work& w);

// Thread-clustered standard errors of the anchors (G x L) and of the blend weights
// (alpha, beta, alpha + beta); the latter NaN unless a blend was fitted.
Rows prevalence_se(const Work& w, std::span<const uint64_t> roots);
std::array<double, 3> blend_se(const Work& w, std::span<const uint64_t> roots);

}  // namespace morvel::thread_tm
