/*
 * Gibbs sampler for hLDA: every document follows a root-to-leaf path of depth nodes, and each
 * token sits at one level of its document's path. initialize draws paths from the nested Chinese
 * restaurant process and levels at random. Each sweep then takes one document's counts out, prunes
 * nodes no document uses, scores every candidate path with the document's per-level word marginals
 * and draws one, then redraws each token's level. Node word counts live in one word-major table
 * with a column slot per node; pruned nodes keep their slot in a spare list for reuse.
 */
#include "models/hlda/model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/parallel.h"
#include "base/weighted_draw.h"
#include "math/lgamma.h"

namespace morvel::hlda {

namespace {

// The integer part of x >= 0 as an unsigned count, saturating.
uint64_t saturating_u64(double x) {
    // The negated comparison also catches NaN; values at or above 2^64 saturate instead of going
    // through an undefined cast.
    if (!(x < 18446744073709551616.0)) return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

}  // namespace

HldaModel::HldaModel(uint64_t num_words_, uint64_t depth_, double gamma_, double beta_, LevelPrior level_prior_)
    : level_prior(std::move(level_prior_)),
      num_words(num_words_),
      depth(depth_),
      gamma(gamma_),
      beta(beta_),
      vbeta_(static_cast<double>(num_words_) * beta_) {
    MORVEL_ASSERT(depth >= 2, "hLDA needs depth >= 2");
    if (const auto* dir = std::get_if<Dirichlet>(&level_prior))
        MORVEL_ASSERT(dir->alpha.size() == depth, "Dirichlet level prior needs one α per level");
}

// The new id is the current node count. A spare node and its zeroed column are reused when one
// exists, so columns grow only when none is left.
uint64_t HldaModel::new_node(uint64_t level, std::optional<uint64_t> parent) {
    const uint64_t id = nodes.size();
    if (!spare_.empty()) {
        // A pruned node: its counts are all zero and its buffers keep their capacity.
        nodes.push_back(std::move(spare_.back()));
        spare_.pop_back();
    } else {
        const uint32_t slot = new_slot();
        nodes.emplace_back();
        nodes.back().slot = slot;
    }
    Node& n = nodes.back();
    n.level = level;
    n.parent = parent;
    n.children.clear();
    n.num_tokens = 0;
    n.num_docs = 0;
    if (parent) nodes[*parent].children.push_back(id);
    return id;
}

// When full, the capacity doubles (at least 16) and each word's row is copied to its new start,
// since row w begins at w * cap_. Going from 16 to 32 moves word 3's row from 48 to 96; the new
// columns are zero.
uint32_t HldaModel::new_slot() {
    if (slots_ == cap_) {
        const size_t cap = std::max<size_t>(16, 2 * cap_);
        std::vector<uint32_t> grown(num_words * cap, 0);
        for (size_t w = 0; w < num_words; ++w)
            std::copy_n(counts_.data() + w * cap_, cap_, grown.data() + w * cap);
        counts_.swap(grown);
        cap_ = cap;
    }
    return static_cast<uint32_t>(slots_++);
}

// Each token is counted at the node its level selects on the document's path, with num_tokens
// changed in step with the column.
void HldaModel::apply_doc_counts(size_t d, std::span<const uint32_t> words, int sign) {
    const std::vector<uint64_t>& path = doc_paths[d];
    const std::vector<uint64_t>& levels = token_levels[d];
    for (size_t i = 0; i < words.size(); ++i) {
        const uint64_t k = path[levels[i]];
        if (sign > 0) {
            ++count(k, words[i]);
            ++nodes[k].num_tokens;
        } else {
            --count(k, words[i]);
            --nodes[k].num_tokens;
        }
    }
}

// For each candidate node, the log marginal of the level's words: the sum over entries of
// lgamma(n_kw + c + beta) - lgamma(n_kw + beta), plus lgamma(n_k + V beta) - lgamma(n_k + total +
// V beta), read from tables built in initialize. A node's count plus one document's tokens stays
// within those tables. An empty level gives 0.
void HldaModel::marginals(std::span<const uint64_t> ids, std::span<const uint32_t> slots, const LevelList& list,
                          uint32_t total, double* out) const {
    const size_t n = ids.size();
    std::fill_n(out, n, 0.0);
    if (total == 0) return;
    const double* table = lgamma_beta.data();
    for (const WordCount& wc : list) {
        const uint32_t* row = counts_.data() + size_t{wc.word} * cap_;
        for (size_t i = 0; i < n; ++i) {
            const size_t before = row[slots[i]];
            out[i] += table[before + wc.count] - table[before];
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const uint32_t nk = nodes[ids[i]].num_tokens;
        out[i] += lgamma_vbeta[nk] - lgamma_vbeta[size_t{nk} + total];
    }
}

double HldaModel::level_log_marginal(uint64_t k, const LevelList& list) const {
    uint32_t total = 0;
    for (const WordCount& wc : list) total += wc.count;
    double out = 0.0;
    marginals(std::span<const uint64_t>(&k, 1), std::span<const uint32_t>(&nodes[k].slot, 1), list, total, &out);
    return out;
}

// delta is added as an unsigned 32-bit value, so -1 wraps: 3 + (2^32 - 1) is 2 modulo 2^32.
void HldaModel::add_path_docs(size_t d, int delta) {
    for (uint64_t k : doc_paths[d]) nodes[k].num_docs += static_cast<uint32_t>(delta);
}

void HldaModel::initialize(const Docs& docs, rng::ChaCha8& g) {
    const uint64_t L = depth;
    doc_paths.assign(docs.size(), {});
    token_levels.resize(docs.size());
    uint64_t total = 0, longest = 0;
    for (size_t d = 0; d < docs.size(); ++d) {
        token_levels[d].assign(docs[d].size(), 0);
        total += docs[d].size();
        longest = std::max<uint64_t>(longest, docs[d].size());
    }
    // Every count a marginal can reach: a node's tokens plus one document's.
    const uint64_t W = total + longest;
    lgamma_beta.resize(W + 1);
    lgamma_vbeta.resize(W + 1);
    for (uint64_t n = 0; n <= W; ++n) {
        lgamma_beta[n] = mathfun::log_gamma(static_cast<double>(n) + beta);
        lgamma_vbeta[n] = mathfun::log_gamma(static_cast<double>(n) + vbeta_);
    }
    nodes.clear();
    spare_.clear();
    counts_.clear();
    cap_ = slots_ = 0;
    const uint64_t root = new_node(0, std::nullopt);

    for (size_t d = 0; d < docs.size(); ++d) {
        // Each level is uniform over [0, L): with L = 3, a draw of 0.5 gives 1. The modulo keeps
        // the result below L even if the product rounds up to L.
        for (uint64_t& level : token_levels[d]) level = saturating_u64(rng::uniform_real(g) * static_cast<double>(L)) % L;
        std::vector<uint64_t>& path = doc_paths[d];
        path.reserve(L);
        path.push_back(root);
        uint64_t k = root;
        for (uint64_t l = 1; l < L; ++l) {
            // Nested restaurant step: child j is chosen with weight num_docs_j / (num_docs_k +
            // gamma), and a new child with gamma / (num_docs_k + gamma). With two children of one
            // document each and gamma = 1, each choice gets 1/3.
            const double denom = static_cast<double>(nodes[k].num_docs) + gamma;
            const std::vector<uint64_t>& children = nodes[k].children;
            weights_.clear();
            for (uint64_t j : children) weights_.push_back(static_cast<double>(nodes[j].num_docs) / denom);
            weights_.push_back(gamma / denom);
            const size_t pick = rng::draw_by_weights(g, std::span<const double>(weights_));
            k = pick < children.size() ? children[pick] : new_node(l, k);
            path.push_back(k);
        }
        // The document is counted before the next one is placed, so later documents see earlier
        // ones.
        add_path_docs(d, +1);
        apply_doc_counts(d, docs[d], +1);
    }
}

// Order matters per document. Its counts must be out before prune, so nodes only it used
// disappear, and before sampling, so candidates are scored without it. A false return comes only
// after the document is placed again, so the counts stay consistent.
bool HldaModel::sweep(const Docs& docs, rng::ChaCha8& g, bool parallel, const ProgressFn& progress) {
    for (size_t d = 0; d < docs.size(); ++d) {
        apply_doc_counts(d, docs[d], -1);
        add_path_docs(d, -1);
        prune();
        sample_path(d, docs[d], g, parallel);
        resample_levels(d, docs[d], g);
        if (!progress.keep_going((docs[d].size() + 1) * nodes.size())) return false;
    }
    return true;
}

// Each pass removes the first non-root node with no documents and no children, swapping the last
// node into its place. Its parent's child list, its children's parent links and every path are
// then fixed, so ids stay dense. Since a child's documents are a subset of its parent's, every
// remaining non-root node has documents, which keeps enter_ finite.
void HldaModel::prune() {
    for (;;) {
        // Removing a node can empty its parent, so every pass starts again from id 0.
        size_t y = 0;
        while (y < nodes.size() && (nodes[y].level == 0 || nodes[y].num_docs != 0 || !nodes[y].children.empty())) ++y;
        if (y == nodes.size()) return;
        MORVEL_ASSERT(nodes[y].parent, "a non-root node without a parent");
        std::vector<uint64_t>& siblings = nodes[*nodes[y].parent].children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), uint64_t{y}), siblings.end());
        // No document passes through it, so its count column is zero: keep it for the next new node.
        spare_.push_back(std::move(nodes[y]));
        const uint64_t x = nodes.size() - 1;
        if (x != y) {
            nodes[y] = std::move(nodes[x]);
            const Node& moved = nodes[y];
            if (moved.parent)
                for (uint64_t& c : nodes[*moved.parent].children)
                    if (c == x) c = y;
            for (uint64_t c : moved.children) nodes[c].parent = y;
            for (std::vector<uint64_t>& path : doc_paths)
                for (uint64_t& id : path)
                    if (id == x) id = y;
        }
        nodes.pop_back();
    }
}

// Groups the document's tokens by level into (word, count) lists sorted by word id, and totals
// each level. A word's first token adds its entry, and exchange zeroes tally_ again, keeping it
// all zero between calls. Level-1 words [5, 2, 5] give {(2, 1), (5, 2)} and a total of 3.
void HldaModel::build_level_lists(size_t d, std::span<const uint32_t> words) {
    const std::vector<uint64_t>& levels = token_levels[d];
    lists_.resize(depth);
    list_tokens_.assign(depth, 0);
    tally_.resize(num_words);  // all zero between calls
    for (uint64_t l = 0; l < depth; ++l) {
        LevelList& list = lists_[l];
        list.clear();
        for (size_t i = 0; i < words.size(); ++i)
            if (levels[i] == l && tally_[words[i]]++ == 0) list.push_back({words[i], 0});
        std::sort(list.begin(), list.end(), [](const WordCount& a, const WordCount& b) { return a.word < b.word; });
        for (WordCount& wc : list) {
            wc.count = std::exchange(tally_[wc.word], 0);
            list_tokens_[l] += wc.count;
        }
    }
}

// Counting sort by level: level_start_ holds counts, then prefix sums, then write cursors, which
// end at the next level's start, hence the shift right. Node levels [0, 1, 1, 2] give counts [0,
// 1, 2, 1], starts [0, 1, 3, 4], cursors [1, 3, 4, 4], then [0, 1, 3, 4] again.
void HldaModel::path_terms(bool parallel) {
    // Nodes grouped by level (ascending id within a level), cut into tasks of a few nodes each,
    // plus one task per level for NEW(l). Every task writes only its own slots.
    constexpr size_t kChunk = 128;
    const size_t n = nodes.size(), L = depth;
    level_start_.assign(L + 1, 0);
    for (const Node& node : nodes) ++level_start_[node.level + 1];
    for (size_t l = 0; l < L; ++l) level_start_[l + 1] += level_start_[l];
    by_level_.resize(n);
    slot_by_pos_.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const size_t pos = level_start_[nodes[k].level]++;
        by_level_[pos] = k;
        slot_by_pos_[pos] = nodes[k].slot;
    }
    for (size_t l = L; l > 0; --l) level_start_[l] = level_start_[l - 1];
    level_start_[0] = 0;
    tasks_.clear();
    // A rough cost estimate; below parallel_min_work the tasks run serially even when a pool
    // exists.
    size_t work = 4 * n;
    for (uint64_t l = 0; l < L; ++l) {
        tasks_.push_back({l, 0, 0, true});
        work += (level_start_[l + 1] - level_start_[l] + 12) * lists_[l].size();
        for (size_t b = level_start_[l]; b < level_start_[l + 1]; b += kChunk)
            tasks_.push_back({l, b, std::min(b + kChunk, level_start_[l + 1]), false});
    }
    ll_by_pos_.resize(n);
    ll_.resize(n);
    branch_.resize(n);
    enter_.resize(n);
    new_.assign(L, 0.0);
    // New nodes have no counts: their marginal needs the log-gammas themselves, not the tables.
    const double lg_beta = mathfun::log_gamma(beta), lg_vbeta = mathfun::log_gamma(vbeta_);
    auto run = [&](const Task& t) {
        const LevelList& list = lists_[t.level];
        if (t.fresh) {
            if (list.empty()) return;
            double s = 0.0;
            for (const WordCount& wc : list) s += mathfun::log_gamma(static_cast<double>(wc.count) + beta) - lg_beta;
            new_[t.level] = s + (lg_vbeta - mathfun::log_gamma(static_cast<double>(list_tokens_[t.level]) + vbeta_));
            return;
        }
        const size_t len = t.end - t.begin;
        double* ll = ll_by_pos_.data() + t.begin;
        marginals(std::span<const uint64_t>(by_level_.data() + t.begin, len),
                  std::span<const uint32_t>(slot_by_pos_.data() + t.begin, len), list, list_tokens_[t.level], ll);
        // The nested Chinese restaurant terms of the candidates: a new branch below k, and the step
        // from k's parent into k.
        for (size_t i = 0; i < len; ++i) {
            const uint64_t k = by_level_[t.begin + i];
            const Node& node = nodes[k];
            ll_[k] = ll[i];
            // A new branch is possible only above the last level; dfs never reads branch_ for
            // leaf-level nodes.
            if (t.level + 1 < depth) branch_[k] = std::log(gamma / (static_cast<double>(node.num_docs) + gamma));
            if (node.parent)
                enter_[k] = std::log(static_cast<double>(node.num_docs) /
                                     (static_cast<double>(nodes[*node.parent].num_docs) + gamma));
        }
    };
    // Each task writes only its own entries, so tasks may run concurrently in any order.
    if (parallel && work >= parallel_min_work) {
        par::for_each_index(tasks_.size(), 1, [&](size_t i) { run(tasks_[i]); });
    } else {
        for (const Task& t : tasks_) run(t);
    }
}

// Walks the tree depth-first. It records one candidate per non-leaf node (reuse the path down to
// it, new nodes below) and one per leaf (the whole existing path). stack_ holds the node at each
// level, so a score is the accumulated prior plus ll_ for reused levels and new_ for the rest. At
// depth 3, a root with child a and leaf b under a gives three candidates.
void HldaModel::dfs(uint64_t k, uint64_t l, double log_prior) {
    stack_.push_back(k);
    auto add = [this](uint64_t last, uint64_t existing, double prior) {
        double s = prior;
        for (uint64_t i = 0; i < depth; ++i) s += i < existing ? ll_[stack_[i]] : new_[i];
        cands_.push_back({last, existing, prior});
        scores_.push_back(s);
    };
    if (l == depth - 1) {
        add(k, depth, log_prior);
    } else {
        add(k, l + 1, branch_[k] + log_prior);
        for (uint64_t j : nodes[k].children) dfs(j, l + 1, enter_[j] + log_prior);
    }
    stack_.pop_back();
}

void HldaModel::sample_path(size_t d, std::span<const uint32_t> words, rng::ChaCha8& g, bool parallel) {
    const uint64_t L = depth;
    build_level_lists(d, words);
    size_t root = 0;
    while (root < nodes.size() && nodes[root].level != 0) ++root;
    MORVEL_ASSERT(root < nodes.size(), "tree must have a root");
    path_terms(parallel);

    cands_.clear();
    scores_.clear();
    stack_.clear();
    dfs(root, 0, 0.0);
    const PathCandidate& c = cands_[rng::draw_by_log_scores(g, std::span<const double>(scores_))];

    std::vector<uint64_t>& path = doc_paths[d];
    path.assign(L, 0);
    uint64_t k = c.last;
    // Reused levels are filled bottom-up through parent links. existing is at least 1, so path[0]
    // is the root, and the loop below always has a level above it.
    for (uint64_t l = c.existing; l-- > 0;) {
        path[l] = k;
        if (l > 0) k = *nodes[k].parent;
    }
    for (uint64_t l = c.existing; l < L; ++l) path[l] = new_node(l, path[l - 1]);
    add_path_docs(d, +1);
    apply_doc_counts(d, words, +1);
}

// Unnormalised log weights of each level, given this document's other tokens n[l]. Dirichlet gives
// log(n_l + alpha_l). GEM with mean m and scale pi gives (n_l + m pi)/(s_l + pi) times the product
// over earlier levels of (s_{j+1} + (1 - m) pi)/(s_j + pi), which acc holds in logs. With n = [1,
// 1], m = 0.5 and pi = 100, both levels get log(51/102).
std::span<const double> HldaModel::level_log_prior(std::span<const uint32_t> n) {
    const size_t L = n.size();
    lp_.resize(L);
    if (const auto* dir = std::get_if<Dirichlet>(&level_prior)) {
        for (size_t l = 0; l < L; ++l) lp_[l] = std::log(static_cast<double>(n[l]) + dir->alpha[l]);
        return lp_;
    }
    const Gem& gem = std::get<Gem>(level_prior);
    const double pi = gem.scale, m_pi = pi * gem.mean, rest_pi = (1.0 - gem.mean) * pi;
    // s_l, the tokens at level l or deeper, as the unsigned 32-bit sums they are (s_L = 0).
    uint32_t s_l = 0;
    for (uint32_t c : n) s_l += c;
    double acc = 0.0;
    for (size_t l = 0; l < L; ++l) {
        const uint32_t s_next = s_l - n[l];
        const double b = std::log(static_cast<double>(s_l) + pi);
        // The last level takes the whole remaining stick.
        lp_[l] = l + 1 < L ? (std::log(static_cast<double>(n[l]) + m_pi) - b) + acc : acc;
        acc = acc + (std::log(static_cast<double>(s_next) + rest_pi) - b);
        s_l = s_next;
    }
    return lp_;
}

// Each token's own count leaves the level tally, the node column and num_tokens before scoring.
// Each level then scores P(w | path node) from the other tokens times the level prior, and the
// token is counted at the drawn level.
void HldaModel::resample_levels(size_t d, std::span<const uint32_t> words, rng::ChaCha8& g) {
    const uint64_t L = depth;
    const std::vector<uint64_t>& path = doc_paths[d];
    std::vector<uint64_t>& levels = token_levels[d];
    level_counts_.assign(L, 0);
    for (uint64_t l : levels) ++level_counts_[l];
    level_scores_.resize(L);
    for (size_t i = 0; i < words.size(); ++i) {
        const uint32_t w = words[i];
        --level_counts_[levels[i]];
        --count(path[levels[i]], w);
        --nodes[path[levels[i]]].num_tokens;
        const std::span<const double> lp = level_log_prior(level_counts_);
        for (uint64_t l = 0; l < L; ++l) {
            level_scores_[l] = std::log((static_cast<double>(word_count(path[l], w)) + beta) /
                                        (static_cast<double>(nodes[path[l]].num_tokens) + vbeta_)) +
                               lp[l];
        }
        const uint64_t l = rng::draw_by_log_scores(g, std::span<const double>(level_scores_));
        levels[i] = l;
        ++level_counts_[l];
        ++count(path[l], w);
        ++nodes[path[l]].num_tokens;
    }
}

namespace {

// Runs fn in a pool of exactly `threads` workers; a pool that cannot be built is a Panic, never a
// wrapped count or a silent fall back to the shared pool.
template <class Fn>
void in_own_pool(uint64_t threads, Fn&& fn) {
    if (threads > static_cast<uint64_t>(INT_MAX))
        panic(fmt::format("thread pool failed to build: {} workers is more than the pool can hold", threads));
    // started separates a pool that failed to build from an exception thrown by fn, which is
    // rethrown unchanged.
    bool started = false;
    try {
        par::with_workers(static_cast<size_t>(threads), [&] {
            started = true;
            fn();
        });
    } catch (const std::exception& e) {
        if (started) throw;
        panic(fmt::format("thread pool failed to build: {}", e.what()));
    }
}

}  // namespace

// With two or more threads, the whole fit, initialize included, runs in a pool of that size and
// path_terms may go parallel; otherwise it runs on the calling thread. The loop ends after iters
// sweeps, or when a sweep or the per-sweep report declines, returning the model as it stands.
HldaModel fit_hlda(const Docs& documents, uint64_t num_words, uint64_t depth, double gamma, double beta,
                   LevelPrior level_prior, uint64_t iters, uint64_t num_threads, rng::ChaCha8& generator,
                   const ProgressFn& progress) {
    HldaModel m(num_words, depth, gamma, beta, std::move(level_prior));
    const bool pooled = num_threads >= 2;
    auto run = [&] {
        m.initialize(documents, generator);
        for (uint64_t done = 1; done <= iters; ++done) {
            if (!m.sweep(documents, generator, pooled, progress)) break;
            // A report after every sweep; without a listener the report point still looks for Ctrl-C.
            if (!(progress.is_set() ? progress.bare(done, iters) : progress.keep_going_now())) break;
        }
    };
    if (pooled)
        in_own_pool(num_threads, run);
    else
        run();
    return m;
}

}  // namespace morvel::hlda
