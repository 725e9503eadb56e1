#include "cluster/graph.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "base/arrays.h"
#include "base/error.h"

namespace morvel::cluster {
namespace {

// A move or a refined join must beat staying by more than this: near-ties stay, exact ties go to
// the earlier (lower) community id.
constexpr double kMargin = 1e-12;
// Local moving has no pass limit of its own; rounding in the community totals can in principle
// send a node back and forth forever. Terminating runs take tens of passes.
constexpr size_t kMaxLocalPasses = 10000;

using Neighbour = std::pair<uint64_t, double>;

// Stable bottom-up merge sort by distance, where NaN compares as equal to anything: the right run
// wins only on a strictly smaller distance. A standard sort needs a strict weak order, which NaN
// breaks.
void merge_sort_by_distance(std::vector<Neighbour>& a) {
    std::vector<Neighbour> tmp(a.size());
    for (size_t width = 1; width < a.size(); width *= 2) {
        for (size_t lo = 0; lo < a.size(); lo += 2 * width) {
            const size_t mid = std::min(lo + width, a.size()), hi = std::min(lo + 2 * width, a.size());
            size_t i = lo, j = mid, o = lo;
            while (i < mid && j < hi) tmp[o++] = a[j].second < a[i].second ? a[j++] : a[i++];
            while (i < mid) tmp[o++] = a[i++];
            while (j < hi) tmp[o++] = a[j++];
        }
        a.swap(tmp);
    }
}

// Groups renumbered 0 .. C-1 in ascending order of their ids (ids below `bound`); returns C.
uint64_t renumber(std::vector<uint64_t>& group, size_t bound) {
    std::vector<uint64_t> rank(bound, 0);
    for (uint64_t c : group) rank[c] = 1;
    uint64_t next = 0;
    for (uint64_t& r : rank)
        if (r) r = ++next;
    for (uint64_t& c : group) c = rank[c] - 1;
    return next;
}

// The graph of the groups (dense ids below C). Every edge is visited once, from its lower end, in
// node and list order; the weights between two groups are added in that visiting order.
Graph build_aggregate(const Graph& g, const std::vector<uint64_t>& group, uint64_t C) {
    const size_t N = g.size();
    Graph out;
    out.adj.resize(C);
    out.self.assign(C, 0.0);
    for (size_t u = 0; u < N; ++u) out.self[group[u]] += g.self[u];
    struct Link {
        uint64_t a, b;
        double w;
    };
    std::vector<Link> links;
    for (size_t u = 0; u < N; ++u)
        for (const auto& [v, w] : g.adj[u]) {
            if (v <= u) continue;
            const uint64_t a = group[u], b = group[v];
            if (a == b)
                out.self[a] += w;
            else
                links.push_back({std::min(a, b), std::max(a, b), w});
        }
    std::stable_sort(links.begin(), links.end(),
                     [](const Link& x, const Link& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
    // Pairs in ascending order reach each list in ascending neighbour order.
    for (size_t i = 0; i < links.size();) {
        double w = 0.0;
        size_t j = i;
        for (; j < links.size() && links[j].a == links[i].a && links[j].b == links[i].b; ++j) w += links[j].w;
        out.adj[links[i].a].push_back({links[i].b, w});
        out.adj[links[i].b].push_back({links[i].a, w});
        i = j;
    }
    return out;
}

// Weight sums from one node to the communities around it: a dense slot per community and the list
// of touched ones, cleared after each node.
struct Sums {
    std::vector<double> w;
    std::vector<char> seen;
    std::vector<uint64_t> touched;

    explicit Sums(size_t n) : w(n, 0.0), seen(n, 0) {}
    void add(uint64_t c, double x) {
        if (!seen[c]) {
            seen[c] = 1;
            w[c] = 0.0;
            touched.push_back(c);
        }
        w[c] += x;
    }
    void clear() {
        for (uint64_t c : touched) seen[c] = 0;
        touched.clear();
    }
};

}  // namespace

Graph knn_graph(const Rows& points, uint64_t k, const ProgressFn& progress) {
    const size_t n = points.size();
    MORVEL_ASSERT(n >= 2, "a neighbour graph needs two points");
    const size_t k_eff = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(k, n - 1)));
    const Dense X(points);
    constexpr size_t kBlock = 32;  // points whose distances are computed together
    std::vector<double> block(arrays::table_cells<double>(std::min(kBlock, n), n));
    std::vector<Neighbour> cand;
    cand.reserve(n);
    std::vector<std::pair<uint64_t, uint64_t>> edges;
    edges.reserve(n * k_eff);
    bool stopped = false;
    for (size_t i = 0; i < n; ++i) {
        if (i % kBlock == 0) {
            if (!progress.keep_going_outlined(kBlock * n * (X.d + 1))) {
                stopped = true;
                break;
            }
            sq_dists(X.row(i), std::min(kBlock, n - i), X.d, X.cols.data(), n, n, block.data(), n);
        }
        const std::span<const double> dist(block.data() + (i % kBlock) * n, n);
        const bool has_nan = std::any_of(dist.begin(), dist.end(), [](double x) { return std::isnan(x); });
        cand.clear();
        if (has_nan) {
            for (size_t j = 0; j < n; ++j)
                if (j != i) cand.push_back({j, dist[j]});
            merge_sort_by_distance(cand);
        } else {
            // Without NaN the stable order is the total order of (distance, index). Candidates come
            // in ascending index, so one that only ties the k-th kept distance never displaces it:
            // the first k_eff are kept sorted, most candidates costing one comparison.
            for (size_t j = 0; j < n; ++j) {
                if (j == i) continue;
                const double v = dist[j];
                if (cand.size() == k_eff) {
                    if (!(v < cand.back().second)) continue;
                    cand.pop_back();
                }
                size_t at = cand.size();
                cand.push_back({j, v});
                for (; at > 0 && cand[at - 1].second > v; --at) cand[at] = cand[at - 1];
                cand[at] = {j, v};
            }
        }
        for (size_t t = 0; t < k_eff; ++t) {
            const uint64_t j = cand[t].first;
            edges.push_back({std::min<uint64_t>(i, j), std::max<uint64_t>(i, j)});
        }
    }
    if (stopped) return {};
    // Setting a weight, not adding: an edge found from both ends still weighs 1.
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    Graph g;
    g.adj.resize(n);
    g.self.assign(n, 0.0);
    for (const auto& [a, b] : edges) {
        g.adj[a].push_back({b, 1.0});
        g.adj[b].push_back({a, 1.0});
    }
    return g;
}

std::vector<double> strengths(const Graph& g) {
    std::vector<double> k(g.size());
    for (size_t u = 0; u < g.size(); ++u) {
        double s = 0.0;
        for (const auto& [v, w] : g.adj[u]) s += w;
        k[u] = s + 2.0 * g.self[u];
    }
    return k;
}

bool louvain_local_move(const Graph& g, const std::vector<double>& k, double m2, double gamma,
                        const std::vector<size_t>& order, Partition& part, const ProgressFn& progress) {
    Sums sums(g.size());
    auto& comm = part.community;
    auto& tot = part.tot;
    bool moved_any = false;
    for (size_t pass = 0; pass < kMaxLocalPasses && progress.keep_going(g.size() * 16); ++pass) {
        size_t moves = 0;
        for (size_t u : order) {
            const uint64_t cu = comm[u];
            const double ku = k[u];
            for (const auto& [v, w] : g.adj[u])
                if (v != u) sums.add(comm[v], w);
            tot[cu] -= ku;
            const double w_own = sums.seen[cu] ? sums.w[cu] : 0.0;
            uint64_t best = cu;
            double best_gain = w_own - ((tot[cu] * gamma) * ku) / m2;
            std::sort(sums.touched.begin(), sums.touched.end());
            for (uint64_t c : sums.touched) {
                if (c == cu) continue;
                const double gain = sums.w[c] - ((tot[c] * gamma) * ku) / m2;
                if (gain > best_gain + kMargin) {
                    best = c;
                    best_gain = gain;
                }
            }
            tot[best] += ku;
            if (best != cu) {
                comm[u] = best;
                ++moves;
            }
            sums.clear();
        }
        if (moves == 0) break;
        moved_any = true;
    }
    return moved_any;
}

std::vector<uint64_t> refine_partition(const Graph& g, const std::vector<double>& k, double m2, double gamma,
                                       const std::vector<size_t>& order, const std::vector<uint64_t>& community) {
    const size_t N = g.size();
    std::vector<uint64_t> ref(N);
    for (size_t u = 0; u < N; ++u) ref[u] = u;
    std::vector<double> rtot = k;
    Sums sums(N);
    for (size_t u : order) {
        for (const auto& [v, w] : g.adj[u])
            if (v != u && community[v] == community[u]) sums.add(ref[v], w);
        if (sums.touched.empty()) continue;
        rtot[ref[u]] -= k[u];
        uint64_t best = ref[u];
        double best_gain = 0.0;
        std::sort(sums.touched.begin(), sums.touched.end());
        for (uint64_t r : sums.touched) {
            const double gain = sums.w[r] - ((rtot[r] * gamma) * k[u]) / m2;
            if (gain > best_gain + kMargin) {
                best = r;
                best_gain = gain;
            }
        }
        rtot[best] += k[u];
        ref[u] = best;
        sums.clear();
    }
    return ref;
}

Graph aggregate(const Graph& g, std::vector<uint64_t>& group) {
    const uint64_t C = renumber(group, g.size());
    return build_aggregate(g, group, C);
}

std::pair<Graph, std::vector<uint64_t>> aggregate_refined(const Graph& g, std::vector<uint64_t>& refined,
                                                          const std::vector<uint64_t>& community) {
    const uint64_t R = renumber(refined, g.size());
    Graph out = build_aggregate(g, refined, R);
    // Refined communities lie inside communities: any member names the new node's community.
    std::vector<uint64_t> init(R, 0);
    for (size_t u = 0; u < g.size(); ++u) init[refined[u]] = community[u];
    renumber(init, g.size());
    return {std::move(out), std::move(init)};
}

Labels graph_labels(const Rows& points, uint64_t knn_neighbors, uint64_t seed, bool leiden, double resolution,
                    const ProgressFn& progress) {
    const size_t n = points.size();
    if (n == 0) return {};
    require_same_dimensionality(points);
    if (n == 1) return {0};
    Graph g = knn_graph(points, knn_neighbors, progress);
    if (g.size() != n) return {};  // stopped
    auto gen = rng::ChaCha8::from_u64(seed);
    std::vector<uint64_t> node_of(n), membership(n), init(n);
    for (size_t p = 0; p < n; ++p) node_of[p] = membership[p] = init[p] = p;
    Partition part;
    for (;;) {
        const size_t N = g.size();
        const std::vector<double> k = strengths(g);
        double m2 = 0.0;
        for (double x : k) m2 += x;
        if (!(m2 > 0.0)) break;
        part.community = init;
        const std::vector<size_t> order = shuffled_order(N, gen);
        part.tot.assign(N, 0.0);
        for (size_t u = 0; u < N; ++u) part.tot[part.community[u]] += k[u];
        const bool moved = louvain_local_move(g, k, m2, resolution, order, part, progress);
        if (!progress.keep_going_now()) return {};
        for (size_t p = 0; p < n; ++p) membership[p] = part.community[node_of[p]];
        if (!moved) break;

        Graph next;
        if (leiden) {
            const std::vector<size_t> order2 = shuffled_order(N, gen);
            std::vector<uint64_t> refined = refine_partition(g, k, m2, resolution, order2, part.community);
            auto [agg, start] = aggregate_refined(g, refined, part.community);
            for (size_t p = 0; p < n; ++p) node_of[p] = refined[node_of[p]];
            next = std::move(agg);
            init = std::move(start);
        } else {
            std::vector<uint64_t> group = part.community;
            next = aggregate(g, group);
            for (size_t p = 0; p < n; ++p) node_of[p] = group[node_of[p]];
            init.resize(next.size());
            for (size_t u = 0; u < init.size(); ++u) init[u] = u;
        }
        if (next.size() == N) break;
        g = std::move(next);
    }
    Labels labels(membership.begin(), membership.end());
    densify(labels);
    return labels;
}

}  // namespace morvel::cluster
