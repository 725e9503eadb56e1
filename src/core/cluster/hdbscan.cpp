#include "cluster/hdbscan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "base/arrays.h"
#include "base/error.h"
#include "base/order.h"

namespace morvel::hdbscan {
namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Edge {
    uint64_t a, b;
    double w;
};

// Core distance: the value of rank m_s among a point's n distances, its own 0 included. Rows of
// squared distances are made a block at a time (no n x n matrix); sqrt is monotone and correctly
// rounded, so the square root of the rank-m_s square is the rank-m_s distance. For the usual small
// ranks the m_s + 1 smallest values are kept in a sorted buffer, one comparison for most entries;
// large ranks select in place. False when `progress` asked to stop (between blocks).
bool core_distances(const cluster::Dense& X, size_t m_s, std::vector<double>& core, const ProgressFn& progress) {
    const size_t n = X.n;
    constexpr size_t kBuffered = 64;
    constexpr size_t kRows = 32;
    std::vector<double> block(arrays::table_cells<double>(std::min(kRows, n), n));
    std::vector<double> keep(std::min(m_s, kBuffered) + 1);
    for (size_t i0 = 0; i0 < n; i0 += kRows) {
        const size_t q = std::min(kRows, n - i0);
        if (X.d == 0)
            std::fill(block.begin(), block.end(), 0.0);
        else
            cluster::sq_dists(X.row(i0), q, X.d, X.cols.data(), n, n, block.data(), n);
        for (size_t r = 0; r < q; ++r) {
            double* row = block.data() + r * n;
            double kth;
            if (m_s >= kBuffered) {
                std::nth_element(row, row + m_s, row + n, total_less);
                kth = row[m_s];
            } else {
                const size_t m = m_s + 1;
                std::copy(row, row + m, keep.begin());
                std::sort(keep.begin(), keep.end());
                for (size_t j = m; j < n; ++j) {
                    const double v = row[j];
                    if (!(v < keep[m - 1])) continue;
                    size_t at = m - 1;
                    for (; at > 0 && keep[at - 1] > v; --at) keep[at] = keep[at - 1];
                    keep[at] = v;
                }
                kth = keep[m - 1];
            }
            core[i0 + r] = std::sqrt(kth);
        }
        if (!progress.keep_going(q * n * (X.d + 1))) return false;
    }
    return true;
}

// Prim's algorithm on the complete mutual-reachability graph; edges in the order the vertices join.
// The distances from the joining vertex to those still outside are made as needed, O(n) memory:
// the outside vertices are kept packed (column-major copies of their coordinates, swapped out as
// they join), and each distance carries the bits of the full matrix's entry. The scan that updates
// them also finds the next vertex: the smallest weight, the lowest index among equal weights (so
// the packing order does not matter). A stop asked by `progress` (between joins) returns the edges
// so far.
std::vector<Edge> spanning_tree(const cluster::Dense& X, const std::vector<double>& core, const ProgressFn& progress) {
    const size_t n = X.n, d = X.d;
    std::vector<Edge> edges;
    edges.reserve(n - 1);
    // Slot at < size: vertex id[at], coordinates cols[c * n + at].
    std::vector<uint64_t> id(n - 1), parent(n - 1, kNone);
    std::vector<double> best(n - 1, kInf), cor(n - 1), cols(arrays::table_cells<double>(d, n)), dist(n);
    for (size_t i = 1; i < n; ++i) {
        id[i - 1] = i;
        cor[i - 1] = core[i];
        for (size_t c = 0; c < d; ++c) cols[c * n + i - 1] = X.cols[c * n + i];
    }
    size_t size = n - 1;
    size_t j = 0;  // vertex 0 starts at weight 0, below every other
    uint64_t pj = kNone;
    double wj = 0.0;
    for (;;) {
        if (pj != kNone) edges.push_back({pj, j, wj});
        if (size == 0 || !progress.keep_going(size * (d + 1))) break;
        if (d == 0)
            std::fill(dist.begin(), dist.begin() + static_cast<ptrdiff_t>(size), 0.0);
        else
            cluster::sq_dists(X.row(j), d, cols.data(), n, size, dist.data());
        const double cj = core[j];
        size_t pick = 0;
        uint64_t pick_i = kNone;
        double pick_w = kInf;
        for (size_t at = 0; at < size; ++at) {
            const double mr = std::max(std::max(cj, cor[at]), std::sqrt(dist[at]));
            // A vertex not yet reached takes its first weight even when that is +inf (distances
            // that overflow), so the tree always spans every point.
            if (best[at] > mr || parent[at] == kNone) {
                best[at] = mr;
                parent[at] = j;
            }
            const double w = best[at];
            const uint64_t i = id[at];
            if (w < pick_w || (w == pick_w && i < pick_i)) {
                pick = at;
                pick_w = w;
                pick_i = i;
            }
        }
        j = id[pick];
        pj = parent[pick];
        wj = best[pick];
        --size;
        id[pick] = id[size];
        parent[pick] = parent[size];
        best[pick] = best[size];
        cor[pick] = cor[size];
        for (size_t c = 0; c < d; ++c) cols[c * n + pick] = cols[c * n + size];
    }
    return edges;
}

std::vector<LinkageRow> single_linkage(const std::vector<Edge>& edges, size_t n) {
    std::vector<uint64_t> parent(2 * n - 1, kNone);
    std::vector<uint64_t> size(2 * n - 1, 0);
    std::fill(size.begin(), size.begin() + static_cast<ptrdiff_t>(n), 1);
    auto find = [&](uint64_t x) {
        uint64_t r = x;
        while (parent[r] != kNone) r = parent[r];
        while (parent[x] != kNone) {
            const uint64_t up = parent[x];
            parent[x] = r;
            x = up;
        }
        return r;
    };
    std::vector<LinkageRow> rows;
    rows.reserve(edges.size());
    uint64_t next = n;
    for (const Edge& e : edges) {
        const uint64_t ra = find(e.a), rb = find(e.b);
        const uint64_t s = size[ra] + size[rb];
        rows.push_back({ra, rb, e.w, s});
        parent[ra] = next;
        parent[rb] = next;
        size[next] = s;
        ++next;
    }
    return rows;
}

std::vector<CondensedEdge> condense(const std::vector<LinkageRow>& rows, uint64_t n, uint64_t min_cluster) {
    const uint64_t root = 2 * n - 2;
    std::vector<uint64_t> relabel(2 * n - 1, 0);
    std::vector<char> ignore(2 * n - 1, 0);
    relabel[root] = n;
    uint64_t next_label = n + 1;
    std::vector<CondensedEdge> out;
    auto count = [&](uint64_t node) { return node < n ? uint64_t{1} : rows[node - n].size; };
    auto shed = [&](uint64_t parent_label, uint64_t under, double lambda) {
        for (uint64_t s : bfs_hierarchy(rows, n, under)) {
            if (s < n) out.push_back({parent_label, s, lambda, 1});
            ignore[s] = 1;
        }
    };
    for (uint64_t v : bfs_hierarchy(rows, n, root)) {
        if (v < n || ignore[v]) continue;
        const LinkageRow& row = rows[v - n];
        const double lambda = row.distance > 0.0 ? 1.0 / row.distance : kInf;
        const uint64_t l = row.left, r = row.right;
        const uint64_t lc = count(l), rc = count(r);
        const uint64_t here = relabel[v];
        if (lc >= min_cluster && rc >= min_cluster) {
            relabel[l] = next_label;
            out.push_back({here, next_label, lambda, lc});
            relabel[r] = next_label + 1;
            out.push_back({here, next_label + 1, lambda, rc});
            next_label += 2;
        } else if (lc < min_cluster && rc < min_cluster) {
            shed(here, l, lambda);
            shed(here, r, lambda);
        } else if (lc < min_cluster) {
            relabel[r] = here;
            shed(here, l, lambda);
        } else {
            relabel[l] = here;
            shed(here, r, lambda);
        }
    }
    return out;
}

// Excess-of-mass selection over the condensed tree, then each point's nearest selected ancestor.
Labels select_and_label(const std::vector<CondensedEdge>& tree, uint64_t n) {
    uint64_t clusters = 1;
    for (const auto& e : tree)
        if (e.child >= n) clusters = std::max(clusters, e.child - n + 1);
    std::vector<double> birth(clusters, 0.0), stability(clusters, 0.0);
    std::vector<char> has_entry(clusters, 0);
    std::vector<uint64_t> parent_of(clusters, kNone);
    std::vector<std::vector<uint64_t>> children(clusters);
    for (const auto& e : tree)
        if (e.child >= n) birth[e.child - n] = e.lambda;
    birth[0] = 0.0;
    for (const auto& e : tree) {
        const uint64_t p = e.parent - n;
        stability[p] += (e.lambda - birth[p]) * static_cast<double>(e.child_size);
        has_entry[p] = 1;
        if (e.child >= n) {
            children[p].push_back(e.child - n);
            parent_of[e.child - n] = p;
        }
    }

    std::vector<char> selected(clusters, 0);
    for (uint64_t c = 1; c < clusters; ++c) selected[c] = has_entry[c];
    std::vector<uint64_t> stack;
    for (uint64_t v = clusters; v-- > 1;) {
        if (!has_entry[v]) continue;
        double subtree = 0.0;
        for (uint64_t c : children[v]) subtree += stability[c];
        if (subtree > stability[v]) {
            selected[v] = 0;
            stability[v] = subtree;
        } else {
            stack.assign(children[v].begin(), children[v].end());
            while (!stack.empty()) {
                const uint64_t c = stack.back();
                stack.pop_back();
                selected[c] = 0;
                stack.insert(stack.end(), children[c].begin(), children[c].end());
            }
        }
    }

    // Parents carry smaller ids than their children, so one ascending pass finds every cluster's
    // nearest selected ancestor (itself included).
    std::vector<int64_t> cluster_label(clusters, -1);
    int64_t number = 0;
    for (uint64_t c = 0; c < clusters; ++c) {
        if (selected[c])
            cluster_label[c] = number++;
        else if (parent_of[c] != kNone)
            cluster_label[c] = cluster_label[parent_of[c]];
    }
    Labels labels(n, -1);
    for (const auto& e : tree)
        if (e.child < n) labels[e.child] = cluster_label[e.parent - n];
    return labels;
}

}  // namespace

std::vector<uint64_t> bfs_hierarchy(const std::vector<LinkageRow>& rows, uint64_t n, uint64_t root) {
    std::vector<uint64_t> out{root};
    for (size_t at = 0; at < out.size(); ++at) {
        const uint64_t v = out[at];
        if (v < n) continue;
        const LinkageRow& row = at_checked(rows, v - n);
        out.push_back(row.left);
        out.push_back(row.right);
    }
    return out;
}

Labels labels(const Rows& points, uint64_t min_cluster_size, uint64_t min_samples, const ProgressFn& progress) {
    cluster::require_same_dimensionality(points);
    const uint64_t n = points.size();
    const uint64_t m_c = std::max<uint64_t>(min_cluster_size, 2);
    const uint64_t m_s = std::max<uint64_t>(min_samples, 1);
    if (!(n > m_c && n > m_s)) return Labels(n, -1);

    const cluster::Dense X(points);
    std::vector<double> core(n);
    if (!core_distances(X, m_s, core, progress)) return {};

    std::vector<Edge> edges = spanning_tree(X, core, progress);
    if (!progress.keep_going_now()) return {};
    // Weights are >= +0, where the total order is the usual one; it also keeps the sort well defined
    // should a NaN get in (non-finite coordinates are the caller's to refuse).
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return total_less(a.w, b.w); });
    const std::vector<LinkageRow> rows = single_linkage(edges, n);
    return select_and_label(condense(rows, n, m_c), n);
}

}  // namespace morvel::hdbscan
