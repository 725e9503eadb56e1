/*
 * Settles and checks HLDA settings, runs a fit and turns the sampled tree into the arrays the
 * object keeps, and checks and completes a saved record. settle_settings runs shape_problem, then
 * turns the requested alpha into one value per level, then runs prior_problem. validate reuses
 * both checks on a loaded record and adds the tree and path checks a fitted record needs. run_fit
 * seeds a ChaCha8 generator, runs fit_hlda and hands the model to tree_arrays. loaded fills in
 * absent settings, including an empty alpha, which validate accepts only when document paths
 * confirm depth.
 */
#include "models/hlda/hlda.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"

namespace morvel::hlda {

namespace {

// NaN and infinities fail isfinite, so only finite values strictly above zero pass.
bool finite_pos(double x) { return std::isfinite(x) && x > 0.0; }

// Checks before alpha: the tree, its two priors and the level prior's name.
std::optional<std::string> shape_problem(const HldaSettings& s) {
    if (s.depth < 2) return "depth must be >= 2";
    if (!finite_pos(s.gamma) || !finite_pos(s.beta)) return "gamma, beta must be > 0";
    // An absent level_prior passes; only these exact lowercase names are accepted.
    if (s.level_prior && *s.level_prior != "dirichlet" && *s.level_prior != "gem")
        return "level_prior must be \"dirichlet\" or \"gem\"";
    return std::nullopt;
}

// Checks after alpha; both GEM settings are checked whichever prior is chosen.
std::optional<std::string> prior_problem(const HldaSettings& s) {
    // An empty alpha passes this loop; validate handles that case before calling here.
    for (double a : s.alpha)
        if (!finite_pos(a)) return "every alpha must be finite and > 0";
    // Both GEM values are checked even under the Dirichlet prior, so a bad gem_mean fails a
    // Dirichlet fit too.
    if (s.gem_mean && !(std::isfinite(*s.gem_mean) && *s.gem_mean > 0.0 && *s.gem_mean < 1.0))
        return "gem_mean must be strictly between 0 and 1";
    if (s.gem_scale && !finite_pos(*s.gem_scale)) return "gem_scale must be finite and > 0";
    return std::nullopt;
}

// Turns the argument into depth values: None gives depth copies of 0.1, and a scalar gives depth
// copies of itself (depth 3 with 0.5 gives {0.5, 0.5, 0.5}). The values are range-checked
// afterwards by prior_problem.
std::optional<std::string> resolve_alpha(HldaSettings& s, const AlphaArg& a) {
    switch (a.form) {
        case AlphaArg::Form::None:
            s.alpha.assign(s.depth, 0.1);
            break;
        case AlphaArg::Form::Scalar:
            s.alpha.assign(s.depth, a.scalar);
            break;
        case AlphaArg::Form::List:
            if (a.list.size() != s.depth)
                return fmt::format("alpha as a list must have length depth={} (got {})", s.depth, a.list.size());
            s.alpha = a.list;
            break;
        case AlphaArg::Form::Invalid:
            return "alpha must be a float or a list of floats";
    }
    // Depth is at least 2 by now, so every form that reaches this line leaves alpha non-empty.
    s.alpha_scalar = s.alpha.empty() ? 0.1 : s.alpha.front();
    return std::nullopt;
}

}  // namespace

LevelPrior HldaSettings::prior() const {
    if (gem()) return Gem{*gem_mean, *gem_scale};
    return Dirichlet{alpha};
}

std::optional<std::string> settle_settings(HldaSettings& s) {
    if (auto p = shape_problem(s)) return p;
    if (s.requested_alpha) {
        // The argument is moved out and cleared before it is checked, so it is resolved at most
        // once; a later call, even after a failed one, skips this step.
        const AlphaArg a = std::move(*s.requested_alpha);
        s.requested_alpha.reset();
        if (auto p = resolve_alpha(s, a)) return p;
    }
    return prior_problem(s);
}

// ---- fit

HldaFit tree_arrays(const HldaModel& m, corpus::Corpus corpus) {
    // Each phi row is the node's word counts plus beta over n_k + V beta. With V = 4 and beta =
    // 0.01, a node with 10 tokens of which 3 are word w gives 3.01 / 10.04, about 0.2998.
    const uint64_t K = m.nodes.size(), V = m.num_words;
    const double vbeta = static_cast<double>(V) * m.beta;
    HldaFit f;
    f.num_nodes = K;
    arrays::Arr2 phi{K, V, std::vector<double>(K * V)};
    f.node_levels.resize(K);
    f.node_parents.resize(K);
    std::vector<double> denom(K);
    for (uint64_t k = 0; k < K; ++k) {
        const Node& n = m.nodes[k];
        denom[k] = static_cast<double>(n.num_tokens) + vbeta;
        f.node_levels[k] = n.level;
        f.node_parents[k] = n.parent ? static_cast<int64_t>(*n.parent) : -1;
    }
    // Word by word: the model keeps its counts word-major.
    for (uint32_t w = 0; w < V; ++w)
        for (uint64_t k = 0; k < K; ++k)
            phi.data[k * V + w] = (static_cast<double>(m.word_count(k, w)) + m.beta) / denom[k];
    f.phi = std::move(phi);
    f.doc_paths = m.doc_paths;
    f.topic_names = checks::default_topic_names(K);
    f.corpus = std::move(corpus);
    f.fitted = true;
    return f;
}

HldaFit run_fit(const HldaSettings& s, corpus::Corpus corpus, uint64_t iters, uint64_t num_threads,
                const ProgressFn& progress) {
    // The corpus is checked first, so the sampler never indexes counts with a word id outside the
    // vocabulary.
    corpus::validate(corpus);
    auto g = rng::ChaCha8::from_u64(s.seed);
    const HldaModel m = fit_hlda(corpus.documents, corpus.vocabulary.size(), s.depth, s.gamma, s.beta, s.prior(),
                                 iters, num_threads, g, progress);
    return tree_arrays(m, std::move(corpus));
}

// ---- saved record

void HldaState::validate() const {
    using save::invalid;
    const HldaSettings& s = settings;
    // Each failed check goes to save::invalid, in the same order the constructor checks.
    if (auto p = shape_problem(s)) invalid(*p);
    if (!s.alpha.empty()) {
        save::require_len("alpha", s.alpha.size(), s.depth);
    } else {
        // Filled in with depth copies of alpha_scalar: depth must be one the paths confirm.
        if (!(fit.fitted && fit.corpus && !fit.corpus->documents.empty()))
            invalid("alpha is empty and no fitted document path confirms the depth");
        if (!finite_pos(s.alpha_scalar)) invalid("every alpha must be finite and > 0");
    }
    if (auto p = prior_problem(s)) invalid(*p);

    const uint64_t K = fit.num_nodes;
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), K);
    if (fit.phi) arrays::check(*fit.phi);
    corpus::require_valid(fit.corpus);
    // An unfitted record needs nothing beyond its settings, names and any stored arrays.
    if (!fit.fitted) return;
    save::require_present("topic_word", fit.phi);
    save::require_present("corpus", fit.corpus);
    const corpus::Corpus& c = *fit.corpus;
    if (c.documents.empty()) invalid("a fitted record has no documents");
    save::require_shape("topic_word", fit.phi, K, c.vocabulary.size());
    save::require_len("node_levels", fit.node_levels.size(), K);
    save::require_len("node_parents", fit.node_parents.size(), K);

    // One tree: a single root at level 0; every other node one level below a node that exists,
    // so parent links cannot cycle; no level at or past depth.
    std::optional<uint64_t> root;
    // Each non-root level must be its parent's plus one and below depth, so following parents
    // strictly lowers the level and ends at the single root. Levels [0, 1, 2] with parents [-1, 0,
    // 1] pass. Parents [-1, 2, 1] fail, since node 1 at level 1 cannot sit below node 2 at level
    // 2.
    for (uint64_t k = 0; k < K; ++k) {
        const int64_t p = fit.node_parents[k];
        const uint64_t level = fit.node_levels[k];
        if (level >= s.depth) invalid(fmt::format("node {} has level {}, expected below depth {}", k, level, s.depth));
        if (p == -1) {
            if (root) invalid(fmt::format("nodes {} and {} are both roots", *root, k));
            if (level != 0) invalid(fmt::format("the root {} has level {}, expected 0", k, level));
            root = k;
            continue;
        }
        if (p < 0 || static_cast<uint64_t>(p) >= K)
            invalid(fmt::format("node {} has parent {}, expected -1 or a node below {}", k, p, K));
        if (level != fit.node_levels[static_cast<uint64_t>(p)] + 1)
            invalid(fmt::format("node {} has level {}, one more than its parent's expected", k, level));
    }
    if (!root) invalid("the tree has no root");

    save::require_len("doc_paths", fit.doc_paths.size(), c.documents.size());
    for (size_t d = 0; d < fit.doc_paths.size(); ++d) {
        const std::vector<uint64_t>& path = fit.doc_paths[d];
        if (path.size() != s.depth)
            invalid(fmt::format("the path of document {} has {} nodes, expected depth {}", d, path.size(), s.depth));
        save::require_ids_below("doc_paths", path, K);
        // path[0] exists because depth is at least 2 and the size already matched depth.
        if (path[0] != *root) invalid(fmt::format("the path of document {} does not start at the root", d));
        // Checking every parent link makes each path a descent from the root.
        for (size_t l = 1; l < path.size(); ++l)
            if (fit.node_parents[path[l]] != static_cast<int64_t>(path[l - 1]))
                invalid(fmt::format("the path of document {} leaves the tree at level {}", d, l));
    }
}

void HldaState::loaded() {
    HldaSettings& s = settings;
    if (!s.level_prior) s.level_prior = "dirichlet";
    if (!s.gem_mean) s.gem_mean = 0.5;
    if (!s.gem_scale) s.gem_scale = 100.0;
    // validate allowed an empty alpha only for a fitted record whose paths all have depth nodes.
    if (s.alpha.empty()) s.alpha.assign(s.depth, s.alpha_scalar);
    s.alpha_scalar = s.alpha.front();  // what a save writes beside alpha
    if (fit.topic_names.empty() && fit.fitted) fit.topic_names = checks::default_topic_names(fit.num_nodes);
}

void HldaState::check_fitted() const {
    MORVEL_ASSERT(fit.phi && fit.corpus, "fitted HLDA without its fitted state");
}

}  // namespace morvel::hlda
