// The tree sampler of hierarchical LDA: a topic tree of fixed depth grown and pruned by the nested
// Chinese restaurant process. Every document follows one root-to-leaf path; every token sits at one
// level of it. Lives for one fit; the fit keeps arrays derived from it, never this state.
//
// All tree changes and all draws happen on the thread running the loop. The only parallel part is
// the per-node marginal of a path resample, a pure function of the tree written to per-node slots,
// so results do not depend on the number of workers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"

namespace morvel::hlda {

using Docs = std::vector<std::vector<uint32_t>>;

// Per-document prior over levels: one alpha per level, or the GEM stick with mean m in (0, 1) and
// scale pi > 0, whose last level takes the whole remaining stick.
struct Dirichlet {
    std::vector<double> alpha;
};
struct Gem {
    double mean = 0.5;
    double scale = 100.0;
};
using LevelPrior = std::variant<Dirichlet, Gem>;

// A node's word counts live in the model's count table, in the column `slot`; the column moves
// with the node, so swap-removal renames ids without copying counts.
struct Node {
    uint64_t level = 0;
    std::optional<uint64_t> parent;  // absent only for the root
    std::vector<uint64_t> children;  // in creation order
    uint32_t num_tokens = 0;
    uint32_t num_docs = 0;  // documents whose path holds this node
    uint32_t slot = 0;
};

// One distinct word of a document at one level, with its count there.
struct WordCount {
    uint32_t word;
    uint32_t count;
};
using LevelList = std::vector<WordCount>;

// One option of a path resample: the prefix of the path from the root that ends at `last` (its
// other nodes are last's ancestors), `existing` nodes long; levels existing .. L-1 would be new.
struct PathCandidate {
    uint64_t last;
    uint64_t existing;
    double log_prior;
};

class HldaModel {
public:
    // Empty tree and no documents yet; `initialize` builds the start. Panics unless depth >= 2 and
    // a Dirichlet prior holds one alpha per level (the constructor guarantees both).
    HldaModel(uint64_t num_words, uint64_t depth, double gamma, double beta, LevelPrior level_prior);

    std::vector<Node> nodes;                             // index = node id; the root is made first
    std::vector<std::vector<uint64_t>> doc_paths;        // path[l] = the document's node at level l
    std::vector<std::vector<uint64_t>> token_levels;     // level of each token, in token order
    std::vector<double> lgamma_beta;                     // ln Gamma(n + beta), n = 0 .. W
    std::vector<double> lgamma_vbeta;                    // ln Gamma(n + V beta), n = 0 .. W
    LevelPrior level_prior;
    uint64_t num_words;
    uint64_t depth;
    double gamma;
    double beta;

    // n_kw: tokens of word w at node k.
    uint32_t word_count(uint64_t k, uint32_t w) const { return counts_[size_t{w} * cap_ + nodes[k].slot]; }

    // Appends a node with zero counts (its id, the previous node count); a given parent lists it
    // as its last child.
    uint64_t new_node(uint64_t level, std::optional<uint64_t> parent);
    // Adds (sign > 0) or removes (sign <= 0) the document's tokens at the nodes of its path and
    // levels; num_docs is left alone.
    void apply_doc_counts(size_t d, std::span<const uint32_t> words, int sign);
    // The log marginal likelihood of a level list under node k, from the tables; 0 for an empty list.
    double level_log_marginal(uint64_t k, const LevelList& list) const;

    // Tables, the root, then per document: random token levels, a path from the prior (documents
    // placed earlier counting), and its counts.
    void initialize(const Docs& docs, rng::ChaCha8& g);
    // One sweep: per document, take it out, prune, resample its path, put it back, resample its
    // token levels. `parallel`: the path terms may run as tasks on the current pool. Asks
    // progress.keep_going() after every document; false (a stop, the sweep unfinished) when it
    // answered false.
    bool sweep(const Docs& docs, rng::ChaCha8& g, bool parallel, const ProgressFn& progress = {});

    // Removes childless non-root nodes that no document passes through, one at a time from the
    // lowest id, moving the last node into each freed slot and renaming it everywhere.
    void prune();
    // Draws a new path for document d (out of the tree) and adds it back with its counts.
    void sample_path(size_t d, std::span<const uint32_t> words, rng::ChaCha8& g, bool parallel);
    // Draws a new level for every token of document d (in the tree), in token order.
    void resample_levels(size_t d, std::span<const uint32_t> words, rng::ChaCha8& g);

    // The log level prior of a document with n[l] tokens at level l (the token being resampled
    // left out): ln(n_l + alpha_l), or the GEM stick whose last level takes what remains.
    std::span<const double> level_log_prior(std::span<const uint32_t> n);

    // Path terms worth fewer units than this (about one per (node, distinct word) lookup) run as a
    // plain loop even when `parallel` is set: waking the pool for each document would cost more
    // than it saves. The values are the same either way.
    size_t parallel_min_work = size_t{1} << 15;

    // The candidates and their scores of the last sample_path, in pre-order (for tests).
    const std::vector<PathCandidate>& candidates() const { return cands_; }
    const std::vector<double>& candidate_scores() const { return scores_; }

private:
    // Pre-order enumeration below node k at level l: the new-branch candidate of an inner node
    // before its children's candidates; a node at the last level is a complete path. Priors and
    // scores are formed from the terms path_terms computed.
    void dfs(uint64_t k, uint64_t l, double log_prior);
    void build_level_lists(size_t d, std::span<const uint32_t> words);
    // LL of the nodes `ids` (count columns `slots`), all at the level of `list` (`total` tokens),
    // into out[0 ..): word by word across the nodes, so that one word's counts are read as one
    // row; each node's sum still runs in word order.
    void marginals(std::span<const uint64_t> ids, std::span<const uint32_t> slots, const LevelList& list,
                   uint32_t total, double* out) const;
    // Everything a path resample scores with, as pure functions of the tree: NEW(l), LL(k), and
    // the candidates' nested Chinese restaurant terms. With `parallel` (and enough work) the
    // pieces run as tasks on the current pool.
    void path_terms(bool parallel);
    uint32_t& count(uint64_t k, uint32_t w) { return counts_[size_t{w} * cap_ + nodes[k].slot]; }
    uint32_t new_slot();
    void add_path_docs(size_t d, int delta);

    double vbeta_;  // V * beta, V converted first
    // Word-major counts: row w holds n_kw of every slot, so a marginal over many nodes reads
    // contiguous memory. cap_ columns per row; slots_ of them are in use or spare.
    std::vector<uint32_t> counts_;
    size_t cap_ = 0;
    size_t slots_ = 0;
    // Scratch reused across documents, so a document step allocates nothing once it is warm.
    std::vector<Node> spare_;                     // pruned nodes: zero counts, slot and buffers kept
    std::vector<double> weights_;                 // setup's child weights
    std::vector<uint32_t> tally_;                 // per word, while a level list is built
    std::vector<LevelList> lists_;                // per level
    std::vector<uint32_t> list_tokens_;           // N_l
    std::vector<double> new_;                     // NEW(l)
    std::vector<double> ll_;                      // LL(k)
    std::vector<double> branch_;                  // ln(gamma / (m_k + gamma))
    std::vector<double> enter_;                   // ln(m_k / (m_parent + gamma))
    std::vector<uint64_t> by_level_;              // node ids grouped by level
    std::vector<uint32_t> slot_by_pos_;           // their count columns
    std::vector<size_t> level_start_;             // where each level's ids begin in by_level_
    std::vector<double> ll_by_pos_;               // LL in by_level_ order
    struct Task { uint64_t level; size_t begin, end; bool fresh; };  // fresh: NEW(level)
    std::vector<Task> tasks_;
    std::vector<uint64_t> stack_;
    std::vector<PathCandidate> cands_;
    std::vector<double> scores_;
    std::vector<uint32_t> level_counts_;          // n_l of the document
    std::vector<double> lp_;                      // log level prior
    std::vector<double> level_scores_;
};

// The sampler: set-up, then `iters` sweeps; after each, progress.bare(sweeps done, iters) to a
// listener, or the progress check without one; either ends the loop when it answers false (so does
// the check between documents). With num_threads >= 2 the whole loop runs in a pool of
// exactly that many workers built for this call (Panic "thread pool failed to build: ..." when it
// cannot be), and large path-term maps use it; otherwise everything runs on the calling thread.
// Word ids must be below num_words.
HldaModel fit_hlda(const Docs& documents, uint64_t num_words, uint64_t depth, double gamma, double beta,
                   LevelPrior level_prior, uint64_t iters, uint64_t num_threads, rng::ChaCha8& generator,
                   const ProgressFn& progress);

}  // namespace morvel::hlda
