/*
 * Tests a tree-structured topic model fitted by a seeded sampler. The checks cover exact trees
 * against golden tables, swap-remove pruning, path candidates and their prior scores, level
 * marginals and level priors, progress callbacks and stopping, independence from the thread pool,
 * and validation of settings and saved records. The anonymous helpers run a fit with a fixed seed
 * and flatten the nodes into parent, level and children tables. They also recompute every count
 * from the paths, so each test compares plain vectors.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/save.h"
#include "models/hlda/hlda.h"
#include "synthetic_topics.h"

using namespace morvel;
using hlda::Dirichlet;
using hlda::Gem;
using hlda::HldaModel;

namespace {

using Ids = std::vector<uint64_t>;

// Six small documents over eight words, one of them empty.
const hlda::Docs kDocs = {{0, 1, 2, 0, 1, 3}, {4, 5, 6, 7, 4, 5}, {0, 2, 1, 4, 6}, {}, {7, 6, 5, 3, 3, 3, 2}, {1, 0, 0, 2}};

// Beta is fixed at 0.1, and the generator is seeded from `seed`, which defaults to 7. Two calls
// with the same arguments therefore replay the same draws, which every `expect_same` comparison
// relies on.
HldaModel fit(const hlda::Docs& docs, uint64_t V, hlda::LevelPrior prior, uint64_t iters, double gamma = 1.0,
              uint64_t threads = 1, const ProgressFn& progress = {}, uint64_t depth = 3, uint64_t seed = 7) {
    auto g = rng::ChaCha8::from_u64(seed);
    return hlda::fit_hlda(docs, V, depth, gamma, 0.1, std::move(prior), iters, threads, g, progress);
}

// The root has no parent and is written as UINT64_MAX, so these tables compare directly with rows
// that use `R`.
Ids parents(const HldaModel& m) {
    Ids out;
    for (const auto& n : m.nodes) out.push_back(n.parent ? *n.parent : UINT64_MAX);
    return out;
}
Ids levels(const HldaModel& m) {
    Ids out;
    for (const auto& n : m.nodes) out.push_back(n.level);
    return out;
}
std::vector<Ids> children(const HldaModel& m) {
    std::vector<Ids> out;
    for (const auto& n : m.nodes) out.push_back(n.children);
    return out;
}

constexpr uint64_t R = UINT64_MAX;  // the root's parent in these tables

// Counts agree with paths and token levels; links agree both ways; levels grow by one per link.
void expect_consistent(const HldaModel& m, const hlda::Docs& docs) {
    // Rebuilds per-node document, token and node-word counts from `doc_paths` and `token_levels`
    // alone. The model's own counters are then checked against these rebuilt counts.
    const size_t K = m.nodes.size(), V = m.num_words;
    std::vector<uint32_t> nd(K, 0), nt(K, 0), nkw(K * V, 0);
    ASSERT_EQ(m.doc_paths.size(), docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        const Ids& path = m.doc_paths[d];
        ASSERT_EQ(path.size(), m.depth);
        for (uint64_t k : path) ++nd[k];
        for (size_t i = 0; i < docs[d].size(); ++i) {
            // A token's node is the entry of its document's path at the token's level. For
            // example, level 2 on path {0, 4, 5} counts the token under node 5.
            const uint64_t k = path[m.token_levels[d][i]];
            ++nt[k], ++nkw[k * V + docs[d][i]];
        }
    }
    for (size_t k = 0; k < K; ++k) {
        const auto& n = m.nodes[k];
        EXPECT_EQ(n.num_docs, nd[k]) << k;
        EXPECT_EQ(n.num_tokens, nt[k]) << k;
        // ASSERT inside the word loop stops the helper at the first wrong count instead of
        // flooding the output.
        for (uint32_t w = 0; w < V; ++w) ASSERT_EQ(m.word_count(k, w), nkw[k * V + w]) << k << "," << w;
        // Exactly the nodes without a parent sit at level 0.
        EXPECT_EQ(!n.parent, n.level == 0) << k;
        if (n.parent) {
            EXPECT_EQ(n.level, m.nodes[*n.parent].level + 1);
            // Each child must appear exactly once in its parent's list, so a duplicate link fails
            // here as well.
            EXPECT_EQ(std::count(m.nodes[*n.parent].children.begin(), m.nodes[*n.parent].children.end(), k), 1);
        }
        for (uint64_t c : n.children) EXPECT_EQ(m.nodes[c].parent, std::optional<uint64_t>(k));
    }
}

void expect_same(const HldaModel& a, const HldaModel& b) {
    EXPECT_EQ(parents(a), parents(b));
    EXPECT_EQ(children(a), children(b));
    EXPECT_EQ(a.doc_paths, b.doc_paths);
    EXPECT_EQ(a.token_levels, b.token_levels);
    // Word counts are compared only over the nodes both models have. A differing node count
    // already shows up in the parents table above.
    for (size_t k = 0; k < std::min(a.nodes.size(), b.nodes.size()); ++k)
        for (uint32_t w = 0; w < a.num_words; ++w) ASSERT_EQ(a.word_count(k, w), b.word_count(k, w)) << k;
}

// A tree built by hand for the pruning and candidate cases; `docs` per node as given.
HldaModel hand_tree(const std::vector<std::pair<uint64_t, uint64_t>>& links, const std::vector<uint32_t>& docs,
                    uint64_t depth = 3) {
    // Vocabulary 2, gamma 1.0 and beta 0.1, with a Dirichlet of 0.1 at every level. Node 0 is
    // created first as the root, and each link is a (level, parent) pair for the next index.
    HldaModel m(2, depth, 1.0, 0.1, Dirichlet{std::vector<double>(depth, 0.1)});
    m.new_node(0, std::nullopt);
    for (auto [level, parent] : links) m.new_node(level, parent);
    // Only `num_docs` is set. Paths and token levels are left for each test to size or fill.
    for (size_t k = 0; k < docs.size(); ++k) m.nodes[k].num_docs = docs[k];
    return m;
}

}  // namespace

// Against an independent transcription of the sampler: every draw in the documented order, the
// pruning renames included (the 4-sweep and GEM trees moved nodes into freed slots).
TEST(Hlda, GoldenTrees) {
    struct Case {
        uint64_t iters;
        hlda::LevelPrior prior;
        double gamma;
        Ids parents, levels;
        std::vector<Ids> children, paths, token_levels;
    };
    // The three cases are initialization alone (0 sweeps), four Dirichlet sweeps, and three GEM
    // sweeps with gamma 2.
    const Case cases[] = {
        {0, Dirichlet{{1.0, 0.5, 0.25}}, 1.0,
         {R, 0, 1, 1, 0, 4}, {0, 1, 2, 2, 1, 2}, {{1, 4}, {2, 3}, {}, {}, {5}, {}},
         {{0, 1, 2}, {0, 1, 3}, {0, 4, 5}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}},
         {{0, 0, 2, 2, 1, 1}, {1, 2, 0, 1, 1, 0}, {0, 0, 0, 0, 1}, {}, {1, 2, 0, 0, 2, 2, 1}, {1, 1, 0, 0}}},
        {4, Dirichlet{{1.0, 0.5, 0.25}}, 1.0,
         {R, 0, 1, 4, 0, 4}, {0, 1, 2, 2, 1, 2}, {{1, 4}, {2}, {}, {}, {5, 3}, {}},
         {{0, 1, 2}, {0, 4, 5}, {0, 1, 2}, {0, 4, 3}, {0, 1, 2}, {0, 1, 2}},
         {{1, 1, 1, 1, 1, 1}, {1, 1, 0, 1, 1, 1}, {1, 0, 1, 0, 0}, {}, {2, 0, 2, 2, 2, 2, 1}, {1, 1, 1, 1}}},
        {3, Gem{0.4, 3.0}, 2.0,
         {R, 0, 1, 0, 3, 6, 0, 3, 6}, {0, 1, 2, 1, 2, 2, 1, 2, 2},
         {{3, 1, 6}, {2}, {}, {7, 4}, {}, {}, {5, 8}, {}, {}},
         {{0, 1, 2}, {0, 6, 5}, {0, 1, 2}, {0, 3, 7}, {0, 3, 4}, {0, 6, 8}},
         {{0, 2, 0, 0, 0, 0}, {1, 1, 1, 2, 1, 1}, {0, 1, 2, 1, 0}, {}, {1, 0, 1, 2, 2, 2, 0}, {0, 0, 0, 2}}},
    };
    for (const Case& c : cases) {
        // The sweep counts 0, 4 and 3 are distinct, so they identify the failing case.
        SCOPED_TRACE(c.iters);
        // Vocabulary 8 because the words in `kDocs` run from 0 to 7.
        const HldaModel m = fit(kDocs, 8, c.prior, c.iters, c.gamma);
        EXPECT_EQ(parents(m), c.parents);
        EXPECT_EQ(levels(m), c.levels);
        EXPECT_EQ(children(m), c.children);
        EXPECT_EQ(m.doc_paths, c.paths);
        EXPECT_EQ(m.token_levels, c.token_levels);
        expect_consistent(m, kDocs);
    }
}

// Swap-remove: the freed slot takes the last node, renamed in its parent's children, its
// children's parents and every path; a removal that empties the parent removes it too.
TEST(Hlda, PruneMovesTheLastNodeIntoTheFreedSlot) {
    // 0 -> {1, 2}; 1 -> {3, 5}; 2 -> {4}; 4 -> {6}, depth 4 so that 6 sits below 4.
    HldaModel m = hand_tree({{1, 0}, {1, 0}, {2, 1}, {2, 2}, {2, 1}, {3, 4}}, {3, 3, 0, 0, 0, 2, 0}, 4);
    // The per-node document counts are {3, 3, 0, 0, 0, 2, 0}. Nodes 2, 3, 4 and 6 have none, so
    // they are the ones pruning can remove.
    m.doc_paths = {{0, 1, 5, 0}, {0, 1, 5, 0}, {0, 2, 4, 6}};
    m.prune();
    // Scan 1: node 3 goes and the last node, 6, moves into slot 3. Scan 2: that node has no
    // documents and goes, 5 moving into 3. Scan 3: node 4, now childless and last, goes with
    // nothing moved. Scan 4: node 2 goes, 3 moving into 2.
    EXPECT_EQ(parents(m), (Ids{R, 0, 1}));
    EXPECT_EQ(children(m), (std::vector<Ids>{{1}, {2}, {}}));
    // Both paths that ran through old node 5 are rewritten to its new index 2.
    EXPECT_EQ(m.doc_paths[0], (Ids{0, 1, 2, 0}));
    EXPECT_EQ(m.doc_paths[1], (Ids{0, 1, 2, 0}));

    // The moved node keeps its children, whose parent entry follows it: 0 -> {1, 3}; 3 -> {2}.
    HldaModel t = hand_tree({{1, 0}, {2, 0}, {1, 0}}, {2, 0, 2, 2});
    // Rewires node 2 under node 3, giving 0 -> {1, 3} and 3 -> {2}. Node 1 has no documents, so
    // removing it pulls the last node, 3, into slot 1.
    t.nodes[2].parent = 3;
    t.nodes[0].children = {1, 3};
    t.nodes[3].children = {2};
    t.doc_paths = {{0, 3, 2}, {0, 3, 2}};
    t.prune();
    EXPECT_EQ(parents(t), (Ids{R, 0, 1}));
    EXPECT_EQ(children(t), (std::vector<Ids>{{1}, {2}, {}}));
    // The paths {0, 3, 2} follow the move to {0, 1, 2}, while node 2 keeps its own index.
    EXPECT_EQ(t.doc_paths, (std::vector<Ids>{{0, 1, 2}, {0, 1, 2}}));
    // The root stays even without documents.
    HldaModel lone = hand_tree({}, {0});
    lone.prune();
    EXPECT_EQ(lone.nodes.size(), 1u);
}

// Pre-order, each inner node's new-branch candidate before its children's; an empty document
// scores by the nested Chinese restaurant prior alone.
TEST(Hlda, CandidatesInPreOrderNewBranchFirst) {
    // 0 -> {1, 2}; 1 -> {3}; 2 -> {4, 5}
    HldaModel m = hand_tree({{1, 0}, {1, 0}, {2, 1}, {2, 2}, {2, 2}}, {5, 2, 3, 2, 1, 2});
    // A single document slot with an empty path, so nothing is removed from the counts before the
    // new path is sampled.
    m.doc_paths.resize(1);
    m.token_levels.resize(1);
    auto g = rng::ChaCha8::from_u64(1);
    m.sample_path(0, {}, g, false);
    // Each denominator is a node's document count plus gamma. For example, d0 = 5 + 1 = 6 at the
    // root.
    const double gm = 1.0, d0 = 5 + gm, d1 = 2 + gm, d2 = 3 + gm;
    // `last` is the deepest existing node of a candidate, and `existing` is how many of its path
    // nodes already exist. A new branch under node 1 is therefore {1, 2}.
    struct Want { uint64_t last, existing; double prior; };
    const Want want[] = {
        {0, 1, std::log(gm / d0) + 0.0},
        {1, 2, std::log(gm / d1) + (std::log(2 / d0) + 0.0)},
        {3, 3, std::log(2 / d1) + (std::log(2 / d0) + 0.0)},
        {2, 2, std::log(gm / d2) + (std::log(3 / d0) + 0.0)},
        {4, 3, std::log(1 / d2) + (std::log(3 / d0) + 0.0)},
        {5, 3, std::log(2 / d2) + (std::log(3 / d0) + 0.0)},
    };
    ASSERT_EQ(m.candidates().size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(m.candidates()[i].last, want[i].last) << i;
        EXPECT_EQ(m.candidates()[i].existing, want[i].existing) << i;
        // Exact equality holds only if the sum is formed in this order. The trailing `+ 0.0`
        // mirrors an accumulator that starts at zero.
        EXPECT_EQ(m.candidates()[i].log_prior, want[i].prior) << i;
        // With no tokens there are no word terms, so a candidate's score equals its prior.
        EXPECT_EQ(m.candidate_scores()[i], want[i].prior) << i;
    }
    // Whatever was drawn, the path is complete and counted.
    ASSERT_EQ(m.doc_paths[0].size(), 3u);
    EXPECT_EQ(m.doc_paths[0][0], 0u);
    // The root's document count goes from 5 to 6 once the sampled path is counted.
    EXPECT_EQ(m.nodes[0].num_docs, 6u);

    // Depth 2: the existing leaves and one new leaf; a childless root still offers its new branch.
    HldaModel two = hand_tree({{1, 0}, {1, 0}}, {3, 1, 2}, 2);
    two.doc_paths.resize(1);
    two.token_levels.resize(1);
    two.sample_path(0, {}, g, false);
    ASSERT_EQ(two.candidates().size(), 3u);
    EXPECT_EQ(two.candidates()[0].existing, 1u);
    EXPECT_EQ(two.candidates()[1].last, 1u);
    EXPECT_EQ(two.candidates()[2].last, 2u);
    HldaModel bare = hand_tree({}, {0}, 2);
    bare.doc_paths.resize(1);
    bare.token_levels.resize(1);
    // `before` is a copy of the generator state. It is advanced once below, and its next output is
    // compared with `g`'s to show that exactly one draw was taken.
    auto before = g;
    bare.sample_path(0, {}, g, false);
    ASSERT_EQ(bare.candidates().size(), 1u);
    // The only candidate creates node 1, so the path becomes {0, 1}.
    EXPECT_EQ(bare.doc_paths[0], (Ids{0, 1}));
    before.next_u64();  // one draw, although a new leaf was the only option
    EXPECT_EQ(g.next_u64(), before.next_u64());
}

// LL(k) from the tables: the word terms in list order, then the node-size term; 0 without tokens.
TEST(Hlda, LevelLogMarginal) {
    const HldaModel m = fit(kDocs, 8, Dirichlet{{1, 1, 1}}, 2);
    // The three (word, count) pairs total 2 + 1 + 4 = 7 tokens, which is the 7 added to `nk`
    // below.
    const hlda::LevelList list = {{0, 2}, {3, 1}, {6, 4}};
    for (uint64_t k = 0; k < m.nodes.size(); ++k) {
        double want = 0.0;
        for (const auto& wc : list) {
            const uint32_t n = m.word_count(k, wc.word);
            // The tables are indexed by count. Each listed word adds lgamma_beta[n + c] -
            // lgamma_beta[n], where n is that node's current count of the word.
            want += m.lgamma_beta[n + wc.count] - m.lgamma_beta[n];
        }
        const uint32_t nk = m.nodes[k].num_tokens;
        // The node-size term uses the node's token count before and after adding the list's 7
        // tokens.
        want = want + (m.lgamma_vbeta[nk] - m.lgamma_vbeta[nk + 7]);
        EXPECT_EQ(m.level_log_marginal(k, list), want) << k;
        // An empty list gives exactly 0 for every node, whatever its counts.
        EXPECT_EQ(m.level_log_marginal(k, {}), 0.0);
    }
}

// The level prior: ln(n_l + alpha_l); GEM gives the last level the remaining stick, never 0.
TEST(Hlda, LevelPriors) {
    // Per-level token counts: 5 at the root level and none below.
    const std::vector<uint32_t> n = {5, 0, 0};
    HldaModel dir(2, 3, 1.0, 0.1, Dirichlet{{1.0, 0.5, 0.25}});
    const auto lp = dir.level_log_prior(n);
    // Dirichlet: ln(5 + 1.0) = ln 6 at level 0, and ln(0 + 0.25) at level 2.
    EXPECT_EQ(lp[0], std::log(6.0));
    EXPECT_EQ(lp[2], std::log(0.25));

    // With mean 0.5 and scale 100, each stick break puts 50 on either side.
    HldaModel gem(2, 3, 1.0, 0.1, Gem{0.5, 100.0});
    const auto g = gem.level_log_prior(n);
    // The denominators are ln(5 + 100) at level 0 and ln(0 + 100) at level 1.
    const double b0 = std::log(105.0), b1 = std::log(100.0);
    // `acc1` is the log mass of passing level 0, ln(50 / 105).
    const double acc1 = 0.0 + (std::log(0.0 + 50.0) - b0);
    EXPECT_EQ(g[0], (std::log(5.0 + 50.0) - b0) + 0.0);
    EXPECT_EQ(g[1], (std::log(0.0 + 50.0) - b1) + acc1);
    // The last level takes the pass mass of level 1 rather than a stop term, so its probability is
    // (50 / 105) * 0.5 and not 0.
    EXPECT_EQ(g[2], acc1 + (std::log(0.0 + 50.0) - b1));
    EXPECT_NEAR(std::exp(g[2]), (50.0 / 105.0) * 0.5, 1e-15);
    // A distribution over levels for any counts.
    for (const std::vector<uint32_t>& c : {std::vector<uint32_t>{0, 0, 0}, {1, 7, 2}, {0, 0, 9}}) {
        double total = 0.0;
        for (double x : gem.level_log_prior(c)) total += std::exp(x);
        EXPECT_NEAR(total, 1.0, 1e-12);
    }
}

TEST(Hlda, ProgressAfterEverySweepAndStop) {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    // The callback receives no log-likelihood payload. Returning `it < 3` stops the fit right
    // after the third report.
    const ProgressFn stop_at_3([&](uint64_t it, uint64_t total, const ProgressPayload& p) {
        EXPECT_FALSE(p.ll);
        calls.emplace_back(it, total);
        return it < 3;
    });
    const HldaModel stopped = fit(kDocs, 8, Dirichlet{{1, 1, 1}}, 10, 1.0, 1, stop_at_3);
    EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 10}, {2, 10}, {3, 10}}));
    // A stopped fit equals a plain 3-sweep fit, so stopping keeps the state of the last completed
    // sweep.
    expect_same(stopped, fit(kDocs, 8, Dirichlet{{1, 1, 1}}, 3));

    calls.clear();
    const ProgressFn go_on([&](uint64_t it, uint64_t total, const ProgressPayload&) {
        calls.emplace_back(it, total);
        return true;
    });
    fit(kDocs, 8, Dirichlet{{1, 1, 1}}, 2, 1.0, 1, go_on);
    EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {2, 2}}));
    calls.clear();
    // With zero sweeps the callback is never called, and the result matches a fit with no
    // callback.
    expect_same(fit(kDocs, 8, Dirichlet{{1, 1, 1}}, 0, 1.0, 1, go_on), fit(kDocs, 8, Dirichlet{{1, 1, 1}}, 0));
    EXPECT_TRUE(calls.empty());
    // The check between documents stops a sweep halfway (a listener-free fit's Ctrl-C).
    int checks = 0;
    // A zero interval makes every check run. The predicate fails on the second call, and a count
    // of exactly 2 shows that no check runs after the stop.
    const ProgressFn check_stop = ProgressFn::check_only([&] { return ++checks < 2; }, std::chrono::nanoseconds(0));
    fit(kDocs, 8, Dirichlet{{1, 1, 1}}, 10, 1.0, 1, check_stop);
    EXPECT_EQ(checks, 2);
    // A pool changes neither the calls nor the tree.
    fit(kDocs, 8, Dirichlet{{1, 1, 1}}, 2, 1.0, 4, go_on);
    // `calls` was empty after the zero-sweep fit, so these entries come from the 4-thread fit
    // alone.
    EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {2, 2}}));
}

// Same tree, paths, levels and counts for any pool; the parallel map forced on for every document.
TEST(Hlda, SameResultForAnyPool) {
    const corpus::Corpus c = synth::disjoint_corpus(6, 20, 150, 40, 3);
    const hlda::Docs& docs = c.documents;
    const uint64_t V = c.vocabulary.size();
    // The single-thread reference with gamma 5.0 and three sweeps. It must exceed 20 nodes so the
    // comparison covers a sizeable tree.
    const HldaModel one = fit(docs, V, Dirichlet{{1, 1, 1}}, 3, 5.0);
    EXPECT_GT(one.nodes.size(), 20u);
    expect_consistent(one, docs);
    for (uint64_t threads : {2, 8}) {
        SCOPED_TRACE(threads);
        expect_same(fit(docs, V, Dirichlet{{1, 1, 1}}, 3, 5.0, threads), one);
        HldaModel m(V, 3, 5.0, 0.1, Dirichlet{{1, 1, 1}});
        m.parallel_min_work = 0;
        // Same seed as `fit`, so initializing and then running three sweeps by hand replays the
        // reference fit inside the pool.
        auto g = rng::ChaCha8::from_u64(7);
        par::with_workers(threads, [&] {
            m.initialize(docs, g);
            for (int s = 0; s < 3; ++s) m.sweep(docs, g, true);
        });
        expect_same(m, one);
    }
}

TEST(Hlda, InternalInvariantsAndPool) {
    // Depth 1 panics, and so does a Dirichlet alpha of length 2 for depth 3.
    EXPECT_THROW(HldaModel(2, 1, 1.0, 0.1, Gem{}), Panic);
    EXPECT_THROW(HldaModel(2, 3, 1.0, 0.1, Dirichlet{{1, 1}}), Panic);
    try {
        // INT_MAX + 1 threads cannot be built. The check `rfind(..., 0) == 0` requires the message
        // to start with the given prefix.
        fit(kDocs, 8, Dirichlet{{1, 1, 1}}, 1, 1.0, uint64_t{INT_MAX} + 1);
        FAIL() << "no panic";
    } catch (const Panic& e) {
        EXPECT_EQ(std::string(e.what()).rfind("thread pool failed to build: ", 0), 0u) << e.what();
    }
}

// ---- settings and the saved record

namespace {

// Starts from default settings with `requested_alpha` set to a default AlphaArg, then applies the
// case's edit.
hlda::HldaSettings settled(std::function<void(hlda::HldaSettings&)> edit) {
    hlda::HldaSettings s;
    s.requested_alpha = hlda::AlphaArg{};
    edit(s);
    return s;
}

hlda::HldaState fitted_state() {
    hlda::HldaState st;
    st.settings.requested_alpha = hlda::AlphaArg{};
    // Default settings must settle without error, or the fitted record would start from unsettled
    // values.
    EXPECT_FALSE(hlda::settle_settings(st.settings));
    corpus::Corpus c = synth::disjoint_corpus(2, 4, 6, 8, 1);
    st.fit = hlda::run_fit(st.settings, std::move(c), 3, 1, {});
    return st;
}

}  // namespace

TEST(Hlda, SettingsChecksInOrder) {
    using A = hlda::AlphaArg;
    struct Case {
        std::function<void(hlda::HldaSettings&)> edit;
        const char* want;
    };
    // Each case breaks two rules and expects the message of the one checked first. This fixes the
    // order: depth, gamma and beta, level_prior, alpha length, alpha form, alpha values, gem_mean,
    // gem_scale.
    const Case cases[] = {
        {[](auto& s) { s.depth = 1; s.gamma = 0; }, "depth must be >= 2"},
        {[](auto& s) { s.beta = NAN; s.level_prior = "x"; }, "gamma, beta must be > 0"},
        {[](auto& s) { s.level_prior = "x"; s.requested_alpha = A{A::Form::Invalid}; },
         "level_prior must be \"dirichlet\" or \"gem\""},
        {[](auto& s) { s.requested_alpha = A{A::Form::List, 0, {1, 2}}; s.gem_mean = 1; },
         "alpha as a list must have length depth=3 (got 2)"},
        {[](auto& s) { s.requested_alpha = A{A::Form::Invalid}; }, "alpha must be a float or a list of floats"},
        {[](auto& s) { s.level_prior = "gem"; s.requested_alpha = A{A::Form::List, 0, {1, 1, -1}}; },
         "every alpha must be finite and > 0"},
        {[](auto& s) { s.requested_alpha = A{A::Form::Scalar, INFINITY}; }, "every alpha must be finite and > 0"},
        {[](auto& s) { s.gem_mean = 1.0; s.gem_scale = 0; }, "gem_mean must be strictly between 0 and 1"},
        {[](auto& s) { s.gem_scale = INFINITY; }, "gem_scale must be finite and > 0"},
    };
    for (const Case& c : cases) {
        hlda::HldaSettings s = settled(c.edit);
        EXPECT_EQ(hlda::settle_settings(s).value_or("<none>"), c.want);
    }
    // A scalar alpha of 2.0 at depth 4 expands to four entries. `alpha_scalar` keeps 2.0 and
    // `requested_alpha` becomes empty.
    hlda::HldaSettings s = settled([](auto& s) { s.depth = 4; s.requested_alpha = A{A::Form::Scalar, 2.0}; });
    EXPECT_FALSE(hlda::settle_settings(s));
    EXPECT_EQ(s.alpha, (std::vector<double>{2, 2, 2, 2}));
    EXPECT_EQ(s.alpha_scalar, 2.0);
    EXPECT_FALSE(s.requested_alpha);
}

// Every inconsistency a file can carry is refused before an object exists.
TEST(Hlda, RecordValidation) {
    const hlda::HldaState good = fitted_state();
    ASSERT_NO_THROW(good.validate());
    const uint64_t K = good.fit.num_nodes;
    // At least three nodes are needed because the cases edit node 1 and path entry 2.
    ASSERT_GE(K, 3u);
    struct Case {
        const char* name;
        std::function<void(hlda::HldaState&)> edit;
    };
    const Case cases[] = {
        {"depth 1", [](auto& s) { s.settings.depth = 1; }},
        {"depth disagrees with the paths", [](auto& s) { s.settings.depth = 4; s.settings.alpha.push_back(1); }},
        {"alpha of another length", [](auto& s) { s.settings.alpha.pop_back(); }},
        {"bad alpha", [](auto& s) { s.settings.alpha[1] = 0; }},
        {"unknown level prior", [](auto& s) { s.settings.level_prior = "GEM"; }},
        {"bad gem_mean", [](auto& s) { s.settings.gem_mean = 0; }},
        {"names of another length", [](auto& s) { s.fit.topic_names.pop_back(); }},
        {"topic_word of another shape", [](auto& s) { s.fit.num_nodes += 1; }},
        {"topic_word missing", [](auto& s) { s.fit.phi.reset(); }},
        {"corpus missing", [](auto& s) { s.fit.corpus.reset(); }},
        {"short node_levels", [](auto& s) { s.fit.node_levels.pop_back(); }},
        {"two roots", [](auto& s) { s.fit.node_parents[1] = -1; s.fit.node_levels[1] = 0; }},
        {"no root", [](auto& s) { s.fit.node_parents[0] = 1; }},
        {"parent out of range", [K](auto& s) { s.fit.node_parents[1] = static_cast<int64_t>(K); }},
        {"negative parent", [](auto& s) { s.fit.node_parents[1] = -2; }},
        {"level not parent's + 1", [](auto& s) { s.fit.node_levels[1] += 1; }},
        {"root not at level 0", [](auto& s) { s.fit.node_levels[0] = 1; }},
        {"a path per document", [](auto& s) { s.fit.doc_paths.pop_back(); }},
        {"path node out of range", [K](auto& s) { s.fit.doc_paths[0][2] = K; }},
        {"path not at the root", [](auto& s) { std::swap(s.fit.doc_paths[0][0], s.fit.doc_paths[0][1]); }},
        {"path leaves the tree", [](auto& s) { s.fit.doc_paths[0][2] = s.fit.doc_paths[0][1]; }},
        {"empty alpha without paths", [](auto& s) { s.settings.alpha.clear(); s.fit = {}; }},
    };
    for (const Case& c : cases) {
        // Each case edits its own copy of the good record, so only one rule is broken at a time.
        hlda::HldaState s = good;
        c.edit(s);
        EXPECT_THROW(s.validate(), ValueError) << c.name;
    }
    // Fill-ins: absent options become the defaults; an empty alpha copies alpha_scalar.
    hlda::HldaState s = good;
    s.settings.alpha.clear();
    s.settings.alpha_scalar = 0.7;
    s.settings.level_prior.reset();
    s.settings.gem_scale.reset();
    s.fit.topic_names.clear();
    // A record with blank options passes validation, and `loaded()` then fills the blanks in.
    ASSERT_NO_THROW(s.validate());
    s.loaded();
    EXPECT_EQ(s.settings.alpha, (std::vector<double>{0.7, 0.7, 0.7}));
    hlda::HldaState t = good;
    t.settings.alpha_scalar = 5.0;  // a save writes alpha's first entry
    t.loaded();
    // `loaded()` replaces `alpha_scalar` with alpha's first entry, overriding the 5.0 set above.
    EXPECT_EQ(t.settings.alpha_scalar, t.settings.alpha[0]);
    EXPECT_EQ(s.settings.level_prior, "dirichlet");
    EXPECT_EQ(s.settings.gem_scale, 100.0);
    EXPECT_EQ(s.fit.topic_names.size(), K);
    // Default names are "topic_" followed by the node index, one per node.
    EXPECT_EQ(s.fit.topic_names.back(), "topic_" + std::to_string(K - 1));
}

// Rows of topic_word are the node's smoothed word distribution; nodes map to levels and parents.
TEST(Hlda, TreeArrays) {
    const hlda::HldaState st = fitted_state();
    const auto& f = st.fit;
    const uint64_t V = f.corpus->vocabulary.size();
    for (uint64_t k = 0; k < f.num_nodes; ++k) {
        double total = 0.0;
        // `phi` is row-major with one row of V entries per node, and each row must sum to 1.
        for (uint64_t w = 0; w < V; ++w) total += f.phi->data[k * V + w];
        EXPECT_NEAR(total, 1.0, 1e-12);
    }
    // The saved record marks the root's parent as -1, unlike the UINT64_MAX used in the in-memory
    // tables above.
    EXPECT_EQ(f.node_parents[0], -1);
    EXPECT_EQ(f.node_levels[0], 0u);
    EXPECT_EQ(f.topic_names.front(), "topic_0");
}
