/*
 * Tests the clustering code. It covers label densifying, seeded shuffles, k-means++ starts, the
 * squared-distance kernel, matrix size limits, the diagonal Gaussian mixture, HDBSCAN, the
 * k-nearest-neighbour graph with Louvain and Leiden steps, and the cluster_points front end with
 * k-means and agglomerative clustering. Four plain references written here (gmm_reference,
 * hdbscan_reference, kmeans_reference and agglomerative_reference) must agree exactly with the
 * library on blobs, uniform noise, grid points and duplicates. Seeded generators make every case
 * repeatable, and ari scores labels against planted truth. Other tests pin edge cases and check
 * that the worker count leaves labels unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "cluster/cluster.h"
#include "cluster/gmm.h"
#include "cluster/graph.h"
#include "cluster/hdbscan.h"
#include "cluster/primitives.h"
#include "error_text.h"
#include "same_bits.h"

using namespace morvel;
using cluster::Labels;
using cluster::Rows;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Planted Gaussian blobs: `per` points around each of `k` centres drawn in [-20, 20]^d, unit
// spread; truth gives each point's blob.
struct Blobs {
    Rows points;
    Labels truth;
};
// Points are interleaved by blob, so point i * k + c belongs to blob c. With k = 3, points 0, 1, 2
// fall in blobs 0, 1, 2 and point 3 in blob 0 again.
Blobs blobs(size_t k, size_t per, size_t d, uint64_t seed) {
    auto g = rng::ChaCha8::from_u64(seed);
    Rows centres(k, std::vector<double>(d));
    // Maps uniform draws on [0, 1) to [-20, 20) per coordinate.
    for (auto& c : centres)
        for (double& x : c) x = 40.0 * g.uniform() - 20.0;
    Blobs b;
    for (size_t i = 0; i < per; ++i)
        for (size_t c = 0; c < k; ++c) {
            std::vector<double> p(d);
            // Each coordinate adds one standard normal draw to its centre.
            for (size_t j = 0; j < d; ++j) p[j] = centres[c][j] + rng::normal_box_muller(g);
            b.points.push_back(p);
            b.truth.push_back(static_cast<int64_t>(c));
        }
    return b;
}

// Each coordinate is scale times a uniform draw or, with grid, the integer from g.index(4), which
// makes many points and distances coincide.
Rows random_points(size_t n, size_t d, uint64_t seed, double scale = 1.0, bool grid = false) {
    auto g = rng::ChaCha8::from_u64(seed);
    Rows p(n, std::vector<double>(d));
    for (auto& r : p)
        for (double& x : r) x = grid ? static_cast<double>(g.index(4)) : scale * g.uniform();
    return p;
}

// Adjusted Rand index of two labelings (noise counted as one more group).
double ari(const Labels& a, const Labels& b) {
    // nij is the contingency table of label pairs; ai and bj are its row and column totals.
    std::map<std::pair<int64_t, int64_t>, double> nij;
    std::map<int64_t, double> ai, bj;
    for (size_t i = 0; i < a.size(); ++i) {
        nij[{a[i], b[i]}] += 1;
        ai[a[i]] += 1;
        bj[b[i]] += 1;
    }
    // Number of unordered pairs among x items.
    auto c2 = [](double x) { return x * (x - 1) / 2; };
    double s = 0, sa = 0, sb = 0;
    for (auto& [k, v] : nij) s += c2(v);
    for (auto& [k, v] : ai) sa += c2(v);
    for (auto& [k, v] : bj) sb += c2(v);
    // Pair agreement expected by chance given both labelings' group sizes.
    const double expected = sa * sb / c2(static_cast<double>(a.size()));
    const double top = (sa + sb) / 2;
    // When the maximum equals the chance value the ratio would be 0 / 0, so 1 is returned. For a =
    // b = {0, 0}, s, sa, sb, expected and top are all 1.
    return top == expected ? 1.0 : (s - expected) / (top - expected);
}

// True when every label is nonnegative and every value from 0 to the maximum occurs. {1, 0, 1}
// passes, {0, 2} fails for lack of 1, and any -1 fails.
bool dense_labels(const Labels& l) {
    if (l.empty()) return true;
    const int64_t hi = *std::max_element(l.begin(), l.end());
    std::vector<char> seen(static_cast<size_t>(hi + 1), 0);
    for (int64_t x : l) {
        if (x < 0) return false;
        seen[static_cast<size_t>(x)] = 1;
    }
    return std::all_of(seen.begin(), seen.end(), [](char c) { return c != 0; });
}

// Forwards to cluster_points with defaults mcs 5, ms 5, knn 15, gamma 1 and seed 13.
Labels run(const Rows& p, const std::string& name, std::optional<uint64_t> k = std::nullopt, uint64_t mcs = 5,
           uint64_t ms = 5, uint64_t knn = 15, double gamma = 1.0, uint64_t seed = 13) {
    return cluster::cluster_points(p, name, k, mcs, ms, knn, gamma, seed);
}

// Every front-end loop runs each of these method names.
const std::vector<std::string> kClusterers = {"hdbscan", "gmm", "kmeans", "louvain", "leiden", "agglomerative"};

// ---- primitives

TEST(ClusterPrimitives, DensifyKeepsNoiseAndRanksTheRest) {
    struct Case {
        Labels in, out;
    };
    // Noise -1 stays. Other labels become the rank of their value among the distinct values, so 0,
    // 3, 7, 9 map to 0, 1, 2, 3.
    for (const Case& c : std::vector<Case>{{{5, -1, 2, 5}, {1, -1, 0, 1}},
                                           {{}, {}},
                                           {{-1, -1}, {-1, -1}},
                                           {{7, 3, 3, 9, 0}, {2, 1, 1, 3, 0}}}) {
        Labels l = c.in;
        cluster::densify(l);
        EXPECT_EQ(l, c.out);
    }
}

TEST(ClusterPrimitives, ShuffleIsASeededPermutation) {
    auto g = rng::ChaCha8::from_u64(4);
    auto fresh = rng::ChaCha8::from_u64(4);
    EXPECT_EQ(cluster::shuffled_order(1, g), std::vector<size_t>{0});
    EXPECT_EQ(g.next_u64(), fresh.next_u64()) << "n = 1 must draw nothing";

    auto a = rng::ChaCha8::from_u64(9), b = rng::ChaCha8::from_u64(9), c = rng::ChaCha8::from_u64(10);
    const auto pa = cluster::shuffled_order(200, a);
    // Equal seeds give the same order and a different seed a different one. Sorting must give 0 to
    // 199, so each index occurs once.
    EXPECT_EQ(pa, cluster::shuffled_order(200, b));
    EXPECT_NE(pa, cluster::shuffled_order(200, c));
    auto sorted = pa;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
}

TEST(ClusterPrimitives, KmeansppStart) {
    // All points identical: one centre whatever k is.
    const Rows same(6, {1.5, -2.0});
    auto g = rng::ChaCha8::from_u64(1);
    EXPECT_EQ(cluster::kmeanspp_init(same, 4, g), (Rows{{1.5, -2.0}}));

    // k above n with distinct points: n distinct centres, each a point; the first at the uniform
    // index of the generator.
    const Rows pts = random_points(5, 3, 2);
    auto h = rng::ChaCha8::from_u64(77), probe = rng::ChaCha8::from_u64(77);
    const Rows centres = cluster::kmeanspp_init(pts, 9, h);
    ASSERT_EQ(centres.size(), 5u);
    // The first centre is the point at the generator's first uniform index over the five points.
    EXPECT_EQ(centres[0], pts[rng::uniform_index(probe, 5)]);
    for (const auto& c : centres) EXPECT_NE(std::find(pts.begin(), pts.end(), c), pts.end());
    Rows unique = centres;
    std::sort(unique.begin(), unique.end());
    // std::unique leaving the end in place means no centre repeats.
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
}

TEST(ClusterPrimitives, DistanceKernelMatchesTheSequentialSum) {
    // Every block width and tile of the kernel and every number of queries at once, against the
    // plain sum in coordinate order.
    for (size_t count : {1u, 3u, 4u, 9u, 16u, 21u, 37u, 300u})
        for (size_t d : {0u, 1u, 5u, 50u})
            for (size_t q : {1u, 2u, 3u, 4u, 5u, 7u}) {
                const Rows p = random_points(q + count, d, count * 100 + d, 1e3);
                // The targets are points q onward, passed as the column data offset by q with
                // stride X.n. With d = 0 no column data is passed.
                const cluster::Dense X(p);
                std::vector<double> out(q * count);
                cluster::sq_dists(X.row(0), q, d, d ? X.cols.data() + q : nullptr, X.n, count, out.data(), count);
                // Each kernel value must have the same bits as sq_dist on the same pair.
                for (size_t r = 0; r < q; ++r)
                    for (size_t t = 0; t < count; ++t)
                        ASSERT_TRUE(same_bits(out[r * count + t], cluster::sq_dist(X.row(r), X.row(q + t), d)))
                            << count << " " << d << " " << q;
            }
}

TEST(ClusterPrimitives, ImpossibleMatricesAreMemoryErrors) {
    EXPECT_THROW(cluster::square_matrix(uint64_t{1} << 32), std::bad_alloc);  // n * n overflows
    EXPECT_THROW(cluster::square_matrix(uint64_t{3} << 30), std::bad_alloc);  // no vector holds it
    // A small size allocates normally.
    EXPECT_NE(cluster::square_matrix(3).get(), nullptr);
}

// ---- Gaussian mixture

TEST(ClusterGmm, EdgeCases) {
    EXPECT_TRUE(cluster::gmm_fit({}, 3, 1).labels.empty());
    EXPECT_TRUE(cluster::gmm_fit({}, 3, 1).responsibilities.empty());

    const Rows pts = random_points(12, 2, 5);
    // k = 0 behaves as 1: one column of ones.
    const auto one = cluster::gmm_fit(pts, 0, 1);
    for (size_t i = 0; i < pts.size(); ++i) {
        EXPECT_EQ(one.labels[i], 0u);
        EXPECT_EQ(one.responsibilities[i], std::vector<double>{1.0});
    }
    // k above n: n components.
    EXPECT_EQ(cluster::gmm_fit(Rows(pts.begin(), pts.begin() + 3), 10, 1).responsibilities[0].size(), 3u);
    // Identical points: one component.
    const auto same = cluster::gmm_fit(Rows(5, {2.0, 2.0}), 3, 1);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(same.labels[i], 0u);
        EXPECT_EQ(same.responsibilities[i], std::vector<double>{1.0});
    }
}

TEST(ClusterGmm, SeparatedGroupsAndRepeatability) {
    Rows pts;
    // Two groups of ten about 64 units apart, so every point clearly belongs to one.
    for (int i = 0; i < 10; ++i) pts.push_back({0.1 * i, 0.05 * (i % 3)});
    for (int i = 0; i < 10; ++i) pts.push_back({50.0 + 0.1 * i, 40.0 - 0.05 * (i % 4)});
    const auto fit = cluster::gmm_fit(pts, 2, 8);
    for (size_t i = 0; i < pts.size(); ++i) {
        // Points 0 and 10 stand for their groups, and every label must match its group's.
        EXPECT_EQ(fit.labels[i], fit.labels[i < 10 ? 0 : 10]);
        const auto& r = fit.responsibilities[i];
        EXPECT_NEAR(r[0] + r[1], 1.0, 1e-12);
        // Each responsibility must be near 0 or 1, not split.
        EXPECT_TRUE(r[0] > 1 - 1e-9 || r[0] < 1e-9);
    }
    EXPECT_NE(fit.labels[0], fit.labels[10]);
    // The same seed must give the same labels and responsibilities.
    const auto again = cluster::gmm_fit(pts, 2, 8);
    EXPECT_EQ(fit.labels, again.labels);
    expect_same_rows(fit.responsibilities, again.responsibilities, "responsibilities");
}

// The written steps, scalar and plain, for bit-for-bit comparison.
cluster::GmmResult gmm_reference(const Rows& p, size_t k, uint64_t seed) {
    // Needs at least one point, since d comes from p[0].
    const size_t n = p.size(), d = p[0].size();
    auto g = rng::ChaCha8::from_u64(seed);
    // Asks for min(max(k, 1), n) centres. K uses the count actually returned, which is fewer for
    // identical points.
    Rows mu = cluster::kmeanspp_init(p, std::min(std::max<size_t>(k, 1), n), g);
    const size_t K = mu.size();
    // mean and gv become the data's per-coordinate mean and variance, both divided by n.
    std::vector<double> mean(d, 0.0), gv(d, 0.0);
    for (const auto& x : p)
        for (size_t j = 0; j < d; ++j) mean[j] += x[j];
    for (double& m : mean) m /= static_cast<double>(n);
    for (const auto& x : p)
        for (size_t j = 0; j < d; ++j) gv[j] += (x[j] - mean[j]) * (x[j] - mean[j]);
    double avg = 0.0;
    for (double& v : gv) avg += (v /= static_cast<double>(n));
    // The floor is 1e-6 of the mean per-coordinate variance, which is itself at least 1e-12.
    // Variances 4 and 2 give avg 6 and a floor of 3e-6.
    const double floor = std::max(avg / static_cast<double>(d), 1e-12) * 1e-6;
    Rows var(K, std::vector<double>(d));
    for (auto& v : var)
        for (size_t j = 0; j < d; ++j) v[j] = std::max(gv[j], floor);
    std::vector<double> w(K, 1.0 / static_cast<double>(K));
    Rows resp(n, std::vector<double>(K));
    double prev = -std::numeric_limits<double>::infinity();
    // At most 100 passes, each an E step then an M step.
    for (int pass = 0; pass < 100; ++pass) {
        double ll = 0.0;
        for (size_t i = 0; i < n; ++i) {
            std::vector<double> l(K);
            for (size_t c = 0; c < K; ++c) {
                // Clamping to 1e-300 keeps a zero weight's log finite, about -690.8, instead of
                // -inf.
                l[c] = std::log(std::max(w[c], 1e-300));
                for (size_t j = 0; j < d; ++j) {
                    const double e = p[i][j] - mu[c][j];
                    // Each coordinate adds its diagonal Gaussian log-density term for this
                    // component.
                    l[c] += -0.5 * (e * e / var[c][j] + (std::log(var[c][j]) + 1.8378770664093453));
                }
            }
            // Log-sum-exp shifted by the largest term, so each exp is at most 1. L is the point's
            // log-likelihood.
            double m = l[0], s = 0.0;
            for (double x : l) m = std::max(m, x);
            for (double x : l) s += std::exp(x - m);
            const double L = m + std::log(s);
            for (size_t c = 0; c < K; ++c) resp[i][c] = std::exp(l[c] - L);
            ll += L;
        }
        for (size_t c = 0; c < K; ++c) {
            double nc = 0.0;
            for (size_t i = 0; i < n; ++i) nc += resp[i][c];
            // A component with total responsibility up to 1e-12 gets weight 0 and keeps its mean
            // and variance.
            if (nc <= 1e-12) {
                w[c] = 0.0;
                continue;
            }
            w[c] = nc / static_cast<double>(n);
            for (size_t j = 0; j < d; ++j) {
                double a = 0.0;
                for (size_t i = 0; i < n; ++i) a += resp[i][c] * p[i][j];
                mu[c][j] = a / nc;
            }
            for (size_t j = 0; j < d; ++j) {
                double a = 0.0;
                // Variances use the means just updated above.
                for (size_t i = 0; i < n; ++i) a += resp[i][c] * ((p[i][j] - mu[c][j]) * (p[i][j] - mu[c][j]));
                var[c][j] = std::max(a / nc, floor);
            }
        }
        // Stops when the log-likelihood moves by less than 1e-6 of |ll| + 1; at ll = -1000 the
        // bound is 0.001001.
        const bool stop = std::fabs(ll - prev) < (std::fabs(ll) + 1.0) * 1e-6;
        prev = ll;
        // The break comes after the M step, so the returned responsibilities are this last pass's
        // E step.
        if (stop) break;
    }
    cluster::GmmResult out;
    out.responsibilities = resp;
    // Each label is the first index of the largest responsibility.
    for (const auto& r : resp) out.labels.push_back(std::max_element(r.begin(), r.end()) - r.begin());
    return out;
}

TEST(ClusterGmm, MatchesTheWrittenStepsBitForBit) {
    // Separated blobs (most responsibilities exactly 0) and overlapping noise; every lane width.
    for (const auto& [k, d, seed] : std::vector<std::tuple<size_t, size_t, uint64_t>>{
             {3, 2, 1}, {5, 7, 2}, {6, 13, 3}, {2, 1, 4}}) {
        // Twenty points per blob, plus fifteen noise points uniform in [0, 30) per coordinate.
        Rows p = blobs(k, 20, d, seed).points;
        for (const auto& q : random_points(15, d, seed, 30.0)) p.push_back(q);
        for (size_t want : {k, k + 3}) {
            const auto got = cluster::gmm_fit(p, want, seed * 7);
            const auto ref = gmm_reference(p, want, seed * 7);
            EXPECT_EQ(got.labels, ref.labels);
            expect_same_rows(got.responsibilities, ref.responsibilities, "responsibilities");
        }
    }
}

// ---- HDBSCAN

Rows ten_points() {
    // Two tight groups of five, one around the origin and one around (100, 100).
    return {{0, 0}, {0.5, 0.2}, {-0.3, 0.6}, {0.1, -0.7}, {-0.6, -0.4},
            {100, 100}, {100.4, 99.7}, {99.5, 100.3}, {100.2, 100.6}, {99.8, 99.4}};
}

TEST(ClusterHdbscan, TenPointExample) {
    // With mcs 5 and ms 1 each group becomes one cluster, numbered in point order.
    EXPECT_EQ(hdbscan::labels(ten_points(), 5, 1), (Labels{0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
}

TEST(ClusterHdbscan, TooFewPointsAndUnsplittableDataAreNoise) {
    struct Case {
        size_t n;
        uint64_t mcs, ms;
    };
    // Each case fails n > max(mcs, 2) and n > max(ms, 1), the test hdbscan_reference uses. {2, 1,
    // 1} has mcs raised to 2 with n = 2, and {6, 2, 6} has n = 6, which is not above ms.
    for (const Case& c : std::vector<Case>{{0, 5, 1}, {2, 0, 0}, {2, 1, 1}, {5, 5, 1}, {6, 2, 6}, {4, 3, 4}}) {
        const Rows pts = random_points(c.n, 2, c.n);
        EXPECT_EQ(hdbscan::labels(pts, c.mcs, c.ms), Labels(c.n, -1)) << c.n << " " << c.mcs << " " << c.ms;
    }
    // Identical points: a chain that sheds one point at a time.
    EXPECT_EQ(hdbscan::labels(Rows(40, {1.0, 1.0, 1.0}), 5, 3), Labels(40, -1));
    // One blob never splits into two parts of 15, and the root is never selected.
    EXPECT_EQ(hdbscan::labels(random_points(25, 2, 3), 15, 15), Labels(25, -1));
}

TEST(ClusterHdbscan, BreadthFirstHierarchy) {
    // Points 0..3; node 4 = (0, 1), node 5 = (2, 4), node 6 = (5, 3).
    const std::vector<hdbscan::LinkageRow> rows = {{0, 1, 1.0, 2}, {2, 4, 2.0, 3}, {5, 3, 3.0, 4}};
    // Breadth first from 6: its children 5 and 3, then 5's children 2 and 4, then 4's children 0
    // and 1.
    EXPECT_EQ(hdbscan::bfs_hierarchy(rows, 4, 6), (std::vector<uint64_t>{6, 5, 3, 2, 4, 0, 1}));
    EXPECT_EQ(hdbscan::bfs_hierarchy(rows, 4, 4), (std::vector<uint64_t>{4, 0, 1}));
    // A leaf's hierarchy is just itself.
    EXPECT_EQ(hdbscan::bfs_hierarchy(rows, 4, 2), (std::vector<uint64_t>{2}));
}

TEST(ClusterHdbscan, OverflowingDistancesStillSpanEveryPoint) {
    // Squared distances overflow to +inf: the tree must still hold every point.
    Rows pts = ten_points();
    for (auto& p : pts)
        for (double& x : p) x *= 1e306;
    const Labels l = hdbscan::labels(pts, 3, 2);
    EXPECT_EQ(l.size(), pts.size());
}

// The written steps, plainly: the full distance matrix, core distances by sorting each row, Prim's
// dense scan, a stable sort, union-find linkage, the condensed tree, excess of mass, labels.
Labels hdbscan_reference(const Rows& p, uint64_t min_cluster_size, uint64_t min_samples) {
    // d comes from the first row when there is one.
    const size_t n = p.size(), d = n ? p[0].size() : 0;
    // mcs below 2 acts as 2, and ms below 1 as 1.
    const uint64_t mc = std::max<uint64_t>(min_cluster_size, 2), ms = std::max<uint64_t>(min_samples, 1);
    // With too few points for any cluster, everything is noise.
    if (!(n > mc && n > ms)) return Labels(n, -1);
    constexpr uint64_t none = ~uint64_t{0};
    const double inf = std::numeric_limits<double>::infinity();
    // Full symmetric Euclidean distances, zero on the diagonal.
    std::vector<double> D(n * n, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            double s = 0.0;
            for (size_t c = 0; c < d; ++c) s += (p[i][c] - p[j][c]) * (p[i][c] - p[j][c]);
            D[i * n + j] = D[j * n + i] = std::sqrt(s);
        }
    std::vector<double> core(n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<double> row(D.begin() + i * n, D.begin() + (i + 1) * n);
        std::sort(row.begin(), row.end());
        // Sorted row[0] is the point's own zero, so row[ms] is the ms-th nearest other point,
        // duplicates included. With ms = 1 it is the nearest neighbour's distance.
        core[i] = row[ms];
    }
    struct E {
        uint64_t a, b;
        double w;
    };
    std::vector<E> edges;
    std::vector<char> in(n, 0);
    // Prim's scan from point 0. best holds each outside point's cheapest link into the tree, and
    // parent the tree point offering it.
    std::vector<double> best(n, inf);
    std::vector<uint64_t> parent(n, none);
    best[0] = 0.0;
    for (size_t step = 0; step < n; ++step) {
        uint64_t j = none;
        // Strict < keeps the lowest index among equal best values.
        for (size_t v = 0; v < n; ++v)
            if (!in[v] && best[v] < (j == none ? inf : best[j])) j = v;
        if (j == none) break;
        in[j] = 1;
        // Every point but the first adds the edge that brought it in.
        if (parent[j] != none) edges.push_back({parent[j], j, best[j]});
        for (size_t i = 0; i < n; ++i) {
            // Mutual reachability is the largest of the two core distances and the distance
            // itself.
            const double mr = std::max({core[j], core[i], D[j * n + i]});
            if (!in[i] && best[i] > mr) best[i] = mr, parent[i] = j;
        }
    }
    // The stable sort keeps Prim's order among equal weights, which decides how ties merge.
    std::stable_sort(edges.begin(), edges.end(), [](const E& x, const E& y) { return x.w < y.w; });
    // Union-find over n leaves and n - 1 merge nodes. up links a node to the merge that absorbed
    // it, and roots are found by walking up.
    std::vector<uint64_t> up(2 * n - 1, none), size(2 * n - 1, 0);
    std::fill(size.begin(), size.begin() + n, 1);
    auto root = [&](uint64_t x) {
        while (up[x] != none) x = up[x];
        return x;
    };
    std::vector<hdbscan::LinkageRow> rows;
    for (const E& e : edges) {
        // Each edge merges the two current roots into node n + row index, recording their joint
        // size.
        const uint64_t ra = root(e.a), rb = root(e.b), id = n + rows.size();
        rows.push_back({ra, rb, e.w, size[ra] + size[rb]});
        up[ra] = up[rb] = id;
        size[id] = size[ra] + size[rb];
    }
    // The last merge, node 2n - 2, holds every point and becomes condensed cluster n. New clusters
    // are numbered from n + 1.
    std::map<uint64_t, uint64_t> relabel{{2 * n - 2, n}};
    // Marks nodes already shed, so the walk skips their subtrees.
    std::vector<char> ignore(2 * n - 1, 0);
    std::vector<hdbscan::CondensedEdge> tree;
    uint64_t next = n + 1;
    auto count = [&](uint64_t v) { return v < n ? uint64_t{1} : rows[v - n].size; };
    // Every point under `under` leaves cluster `label` at lambda with size 1, and the whole
    // subtree is marked.
    auto shed = [&](uint64_t label, uint64_t under, double lambda) {
        for (uint64_t s : hdbscan::bfs_hierarchy(rows, n, under)) {
            if (s < n) tree.push_back({label, s, lambda, 1});
            ignore[s] = 1;
        }
    };
    for (uint64_t v : hdbscan::bfs_hierarchy(rows, n, 2 * n - 2)) {
        if (v < n || ignore[v]) continue;
        const auto& r = rows[v - n];
        // lambda is 1 / distance, and +inf when duplicates merge at distance 0.
        const double lambda = r.distance > 0 ? 1.0 / r.distance : inf;
        const uint64_t lc = count(r.left), rc = count(r.right), here = relabel[v];
        // If both sides have at least mc points, two new clusters form. If both are smaller, the
        // cluster ends and all its points leave. Otherwise the large side keeps the label and the
        // small side's points leave: with mc = 5, a merge of 9 and 3 keeps the label on the 9.
        if (lc >= mc && rc >= mc) {
            relabel[r.left] = next;
            tree.push_back({here, next, lambda, lc});
            relabel[r.right] = next + 1;
            tree.push_back({here, next + 1, lambda, rc});
            next += 2;
        } else if (lc < mc && rc < mc) {
            shed(here, r.left, lambda);
            shed(here, r.right, lambda);
        } else if (lc < mc) {
            relabel[r.right] = here;
            shed(here, r.left, lambda);
        } else {
            relabel[r.left] = here;
            shed(here, r.right, lambda);
        }
    }
    // Each condensed cluster's birth lambda; the root is born at 0.
    std::map<uint64_t, double> birth{{n, 0.0}}, stability;
    std::map<uint64_t, std::vector<uint64_t>> children;
    std::map<uint64_t, uint64_t> parent_of;
    for (const auto& e : tree)
        if (e.child >= n) birth[e.child] = e.lambda;
    for (const auto& e : tree) {
        // Stability sums, over everything leaving a cluster, (lambda − birth) times the size that
        // left.
        stability[e.parent] += (e.lambda - birth[e.parent]) * static_cast<double>(e.child_size);
        if (e.child >= n) children[e.parent].push_back(e.child), parent_of[e.child] = e.parent;
    }
    std::map<uint64_t, char> selected;
    // Every cluster but the root starts selected.
    for (const auto& [c, s] : stability) selected[c] = c != n;
    // Child labels are always larger than their parent's, so reverse order settles each cluster's
    // children first.
    for (auto it = stability.rbegin(); it != stability.rend(); ++it) {
        const uint64_t v = it->first;
        if (v == n) continue;
        double sub = 0.0;
        for (uint64_t c : children[v]) sub += stability[c];
        // If the children together are more stable, v is dropped and their sum passes up.
        // Otherwise v stays and every descendant is deselected.
        if (sub > stability[v]) {
            selected[v] = 0;
            stability[v] = sub;
        } else {
            std::vector<uint64_t> stack(children[v]);
            while (!stack.empty()) {
                const uint64_t c = stack.back();
                stack.pop_back();
                selected[c] = 0;
                for (uint64_t g : children[c]) stack.push_back(g);
            }
        }
    }
    std::map<uint64_t, int64_t> number;
    // Selected clusters are numbered 0, 1, ... in label order.
    for (const auto& [c, on] : selected)
        if (on) number.emplace(c, static_cast<int64_t>(number.size()));
    Labels out(n, -1);
    for (const auto& e : tree) {
        if (e.child >= n) continue;
        // Each point takes the number of the nearest selected cluster at or above the one it left.
        // If there is none, it stays noise.
        for (uint64_t c = e.parent;;) {
            if (number.count(c)) {
                out[e.child] = number[c];
                break;
            }
            if (!parent_of.count(c)) break;
            c = parent_of[c];
        }
    }
    return out;
}

TEST(ClusterHdbscan, MatchesTheWrittenSteps) {
    // Blobs with noise, grid points (many equal weights) and duplicates, at sizes that leave partial
    // blocks of rows.
    struct Case {
        size_t per, d;
        uint64_t mcs, ms;
        bool grid;
    };
    for (const Case& c : std::vector<Case>{{23, 2, 5, 3, false}, {37, 5, 8, 8, false}, {41, 3, 6, 1, true},
                                           {80, 4, 20, 64, false}, {30, 2, 10, 2, true}}) {
        // Three blobs plus per / 2 noise points spread over [0, 20).
        Rows p = blobs(3, c.per, c.d, c.per).points;
        const Rows noise = random_points(c.per / 2, c.d, c.per + 1, 20.0, c.grid);
        p.insert(p.end(), noise.begin(), noise.end());
        // Two extra copies of point 3 give exact duplicates and zero distances.
        p.push_back(p[3]);
        p.push_back(p[3]);
        if (c.grid)
            for (auto& r : p)
                for (double& x : r) x = std::round(x);
        const Labels want = hdbscan_reference(p, c.mcs, c.ms);
        // The reference must find at least two clusters, so the comparison is more than all-noise.
        EXPECT_GE(*std::max_element(want.begin(), want.end()), 1) << "the case finds clusters";
        EXPECT_EQ(hdbscan::labels(p, c.mcs, c.ms), want) << c.per << " " << c.d << " " << c.mcs << " " << c.ms;
    }
}

// ---- graph communities

TEST(ClusterGraph, SmallInputsAndCompleteGraphs) {
    for (bool leiden : {false, true}) {
        EXPECT_EQ(cluster::graph_labels({}, 15, 1, leiden, 1.0), Labels{});
        EXPECT_EQ(cluster::graph_labels({{3.0}}, 15, 1, leiden, 1.0), Labels{0});
        EXPECT_EQ(cluster::graph_labels({{3.0}, {4.0}}, 15, 1, leiden, 1.0), (Labels{0, 0}));
        // With k of 9 or more among ten points, every point links to every other, so all land in
        // community 0.
        for (uint64_t k : {9u, 10u, 1000u})
            EXPECT_EQ(cluster::graph_labels(random_points(10, 3, 6), k, 2, leiden, 1.0), Labels(10, 0));
    }
}

TEST(ClusterGraph, NeighbourGraph) {
    // On a line: 0, 1, 3, 7; k = 0 behaves as 1.
    const Rows line = {{0.0}, {1.0}, {3.0}, {7.0}};
    // k = 0 acts as 1. Point 0's nearest is 1, 1's is 0, 2's is 1 and 3's is 2. Each link is
    // stored both ways with weight 1.
    const cluster::Graph g = cluster::knn_graph(line, 0);
    using Adj = std::vector<std::pair<uint64_t, double>>;
    EXPECT_EQ(g.adj[0], (Adj{{1, 1.0}}));
    EXPECT_EQ(g.adj[1], (Adj{{0, 1.0}, {2, 1.0}}));
    EXPECT_EQ(g.adj[2], (Adj{{1, 1.0}, {3, 1.0}}));
    EXPECT_EQ(g.adj[3], (Adj{{2, 1.0}}));
    EXPECT_EQ(g.self, std::vector<double>(4, 0.0));
    // Equal distances go to the lower index; NaN distances tie with everything, so the index decides.
    const cluster::Graph tie = cluster::knn_graph({{0.0}, {-1.0}, {1.0}, {1.5}}, 1);
    EXPECT_EQ(tie.adj[0], (Adj{{1, 1.0}}));
    EXPECT_EQ(tie.adj[2], (Adj{{3, 1.0}}));
    const cluster::Graph nan = cluster::knn_graph({{kNaN}, {5.0}, {5.0}, {0.0}}, 1);
    EXPECT_EQ(nan.adj[3], (Adj{{0, 1.0}}));  // point 3's list: its NaN neighbour 0 came first
}

TEST(ClusterGraph, NeighbourGraphMatchesAStableSort) {
    // Grid points: many equal distances, which the index must break.
    for (uint64_t seed : {1u, 2u, 3u})
        for (uint64_t k : {1u, 3u, 8u}) {
            // Grid points with coordinates 0 to 3; seed 3 uses 70 points, the others 30.
            const Rows p = random_points(seed == 3 ? 70 : 30, 2, seed, 1.0, true);
            std::vector<std::vector<std::pair<uint64_t, double>>> want(p.size());
            for (size_t i = 0; i < p.size(); ++i) {
                std::vector<std::pair<size_t, double>> c;
                for (size_t j = 0; j < p.size(); ++j)
                    if (j != i) c.push_back({j, cluster::sq_dist(p[i].data(), p[j].data(), 2)});
                // The expected graph: stable sort by squared distance, take the first k per point,
                // add each link both ways once, then sort the lists.
                std::stable_sort(c.begin(), c.end(), [](auto& a, auto& b) { return a.second < b.second; });
                for (size_t t = 0; t < k; ++t) {
                    const size_t j = c[t].first;
                    for (auto [a, b] : {std::pair{i, j}, std::pair{j, i}})
                        if (std::find(want[a].begin(), want[a].end(), std::pair<uint64_t, double>{b, 1.0}) ==
                            want[a].end())
                            want[a].push_back({b, 1.0});
                }
            }
            for (auto& l : want) std::sort(l.begin(), l.end());
            EXPECT_EQ(cluster::knn_graph(p, k).adj, want) << seed << " " << k;
        }
}

// Two triangles joined by one edge.
cluster::Graph two_triangles() {
    cluster::Graph g;
    g.adj = {{{1, 1.0}, {2, 1.0}}, {{0, 1.0}, {2, 1.0}}, {{0, 1.0}, {1, 1.0}, {3, 1.0}},
             {{2, 1.0}, {4, 1.0}, {5, 1.0}}, {{3, 1.0}, {5, 1.0}}, {{3, 1.0}, {4, 1.0}}};
    g.self.assign(6, 0.0);
    return g;
}

TEST(ClusterGraph, LocalMoveAndAggregation) {
    const cluster::Graph g = two_triangles();
    // Strength is summed edge weight. The bridge ends 2 and 3 have three edges and the rest two,
    // and the total of 14 counts each of the seven edges twice.
    const auto k = cluster::strengths(g);
    EXPECT_EQ(k, (std::vector<double>{2, 2, 3, 3, 2, 2}));
    cluster::Partition part;
    part.community = {0, 1, 2, 3, 4, 5};
    part.tot = k;
    // Moves start from singletons in order 0 to 5 with total strength 14 and resolution 1. True
    // means some node moved.
    EXPECT_TRUE(cluster::louvain_local_move(g, k, 14.0, 1.0, {0, 1, 2, 3, 4, 5}, part));
    EXPECT_EQ(part.community[0], part.community[1]);
    EXPECT_EQ(part.community[1], part.community[2]);
    EXPECT_EQ(part.community[3], part.community[4]);
    EXPECT_EQ(part.community[4], part.community[5]);
    EXPECT_NE(part.community[0], part.community[3]);

    std::vector<uint64_t> group = part.community;
    const cluster::Graph agg = cluster::aggregate(g, group);
    ASSERT_EQ(agg.size(), 2u);
    // Each triangle becomes one node with its three inner edges as self weight, and the bridge is
    // the only link between them.
    EXPECT_EQ(agg.self, (std::vector<double>{3.0, 3.0}));
    EXPECT_EQ(agg.adj[0], (std::vector<std::pair<uint64_t, double>>{{1, 1.0}}));
    // Strength 7 is 2 × 3 of self weight plus the bridge, so the total of 14 is kept.
    EXPECT_EQ(cluster::strengths(agg), (std::vector<double>{7.0, 7.0}));

    // Refinement stays inside the communities; its aggregation starts the next level from them.
    std::vector<uint64_t> refined = cluster::refine_partition(g, k, 14.0, 1.0, {5, 4, 3, 2, 1, 0}, part.community);
    for (size_t u = 0; u < 6; ++u)
        for (size_t v = 0; v < 6; ++v)
            if (refined[u] == refined[v]) {
                EXPECT_EQ(part.community[u], part.community[v]);
            }
    auto [ragg, start] = cluster::aggregate_refined(g, refined, part.community);
    EXPECT_EQ(ragg.size(), start.size());
    // The next level starts from the two communities, numbered 0 and 1.
    EXPECT_EQ(*std::max_element(start.begin(), start.end()), 1u);
}

TEST(ClusterGraph, SeparatedGroupsShareNoLabel) {
    Rows pts = random_points(30, 2, 1);
    // The second cloud sits 1000 units along x, so five neighbours never reach across.
    for (const auto& p : random_points(30, 2, 2)) pts.push_back({p[0] + 1000.0, p[1]});
    for (bool leiden : {false, true}) {
        const Labels l = cluster::graph_labels(pts, 5, 3, leiden, 1.0);
        EXPECT_TRUE(dense_labels(l));
        for (size_t i = 0; i < 30; ++i)
            for (size_t j = 30; j < 60; ++j) ASSERT_NE(l[i], l[j]);
    }
}

// ---- the front end

TEST(ClusterFrontEnd, ZeroPointsAndRaggedRows) {
    const Rows ragged = {{0.0, 1.0}, {2.0}, {3.0, 4.0}};
    for (const auto& name : kClusterers) {
        // Empty input gives empty labels. Ragged rows fail with kRaggedPoints for every method, as
        // do the direct calls below.
        EXPECT_EQ(run({}, name, 3), Labels{}) << name;
        EXPECT_EQ(error_text([&] { run(ragged, name, 2, 2, 1); }), cluster::kRaggedPoints) << name;
    }
    EXPECT_EQ(error_text([&] { cluster::gmm_fit(ragged, 2, 1); }), cluster::kRaggedPoints);
    EXPECT_EQ(error_text([&] { hdbscan::labels(ragged, 2, 1); }), cluster::kRaggedPoints);
}

TEST(ClusterFrontEnd, HdbscanIsTheFallbackAndMatchesTheEngine) {
    const Blobs b = blobs(3, 30, 4, 11);
    const Labels direct = hdbscan::labels(b.points, 10, 4);
    // A differently cased name and an unlisted one both give HDBSCAN's labels.
    for (const char* name : {"hdbscan", "HDBSCAN", "anything"})
        EXPECT_EQ(cluster::cluster_points(b.points, name, std::nullopt, 10, 4, 15, 1.0, 1), direct) << name;
}

TEST(ClusterFrontEnd, KmeansEdgeCases) {
    // k above n asks for n centres: distinct points each get their own label.
    const Rows pts = {{0.0}, {5.0}, {9.0}};
    // Three distinct points with k = 10: each gets its own label, in some order.
    Labels l = run(pts, "kmeans", 10);
    std::sort(l.begin(), l.end());
    EXPECT_EQ(l, (Labels{0, 1, 2}));
    // Identical points make one cluster whatever k asks for.
    EXPECT_EQ(run(Rows(7, {1.0, 2.0}), "kmeans", 3), Labels(7, 0));
    EXPECT_EQ(run(pts, "kmeans", 0), Labels(3, 0));                  // k = 0 as 1
    EXPECT_EQ(run(pts, "kmeans", std::nullopt, 1), Labels(3, 0));    // min_cluster_size stands in
}

TEST(ClusterFrontEnd, AgglomerativeEdgeCases) {
    const Rows line = {{0.0}, {1.0}, {10.0}, {11.0}};
    // On 0, 1, 10, 11: two clusters split the pairs, one or zero clusters merge everything, and
    // four or more leave every point apart.
    EXPECT_EQ(run(line, "agglomerative", 2), (Labels{0, 0, 1, 1}));
    EXPECT_EQ(run(line, "agglomerative", 1), Labels(4, 0));
    EXPECT_EQ(run(line, "agglomerative", 0), Labels(4, 0));
    EXPECT_EQ(run(line, "agglomerative", 4), (Labels{0, 1, 2, 3}));
    EXPECT_EQ(run(line, "agglomerative", 9), (Labels{0, 1, 2, 3}));
    EXPECT_EQ(run({{2.0}}, "agglomerative", 3), Labels{0});
}

// Lloyd rounds from the k-means++ start: assign, recompute means, and stop when nothing changes or
// after 100 rounds; then densify.
Labels kmeans_reference(const Rows& p, size_t k, uint64_t seed) {
    const size_t n = p.size(), d = p[0].size();
    auto g = rng::ChaCha8::from_u64(seed);
    Rows c = cluster::kmeanspp_init(p, std::min(std::max<size_t>(k, 1), n), g);
    Labels l(n, 0);
    for (int it = 0; it < 100; ++it) {
        bool changed = false;
        for (size_t i = 0; i < n; ++i) {
            double best = std::numeric_limits<double>::infinity();
            int64_t at = 0;
            for (size_t t = 0; t < c.size(); ++t) {
                const double dist = cluster::sq_dist(p[i].data(), c[t].data(), d);
                // Strict < gives ties to the lower centre index.
                if (dist < best) {
                    best = dist;
                    at = static_cast<int64_t>(t);
                }
            }
            // Labels start at 0, so first-round assignments to centre 0 count as no change.
            changed |= at != l[i];
            l[i] = at;
        }
        for (size_t t = 0; t < c.size(); ++t) {
            std::vector<double> sum(d, 0.0);
            size_t count = 0;
            for (size_t i = 0; i < n; ++i)
                if (l[i] == static_cast<int64_t>(t)) {
                    ++count;
                    for (size_t j = 0; j < d; ++j) sum[j] += p[i][j];
                }
            // A centre with no points keeps its position, and densify later closes the gap in
            // labels.
            if (count)
                for (size_t j = 0; j < d; ++j) c[t][j] = sum[j] / static_cast<double>(count);
        }
        if (!changed) break;
    }
    cluster::densify(l);
    return l;
}

TEST(ClusterFrontEnd, KmeansMatchesTheWrittenSteps) {
    for (uint64_t seed = 1; seed <= 5; ++seed)
        for (size_t k : {2u, 5u, 11u}) {
            // Four blobs in 4 to 16 dimensions plus ten noise points per seed.
            Rows p = blobs(4, 15, 1 + seed * 3, seed).points;
            for (const auto& q : random_points(10, 1 + seed * 3, seed, 20.0)) p.push_back(q);
            EXPECT_EQ(cluster::kmeans_labels(p, k, seed), kmeans_reference(p, k, seed)) << seed << " " << k;
        }
}

// The written algorithm: rescan every active pair for each merge.
Labels agglomerative_reference(const Rows& p, size_t k) {
    const size_t n = p.size();
    std::vector<std::vector<double>> D(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) D[i][j] = std::sqrt(cluster::sq_dist(p[i].data(), p[j].data(), p[i].size()));
    std::vector<std::vector<size_t>> members(n);
    std::vector<char> active(n, 1);
    for (size_t i = 0; i < n; ++i) members[i] = {i};
    for (size_t live = n; live > k; --live) {
        size_t ba = 0, bb = 0;
        double best = std::numeric_limits<double>::infinity();
        // Strict < keeps the first pair in (a, b) order among ties.
        for (size_t a = 0; a < n; ++a)
            for (size_t b = a + 1; b < n; ++b)
                if (active[a] && active[b] && D[a][b] < best) {
                    best = D[a][b];
                    ba = a;
                    bb = b;
                }
        const double na = static_cast<double>(members[ba].size()), nb = static_cast<double>(members[bb].size());
        // Sizes 1 and 2 at distances 3 and 6 give (3 + 12) / 3 = 5.
        for (size_t o = 0; o < n; ++o)
            if (active[o] && o != ba && o != bb) D[ba][o] = D[o][ba] = (D[ba][o] * na + D[bb][o] * nb) / (na + nb);
        members[ba].insert(members[ba].end(), members[bb].begin(), members[bb].end());
        members[bb].clear();
        active[bb] = 0;
    }
    Labels l(n);
    int64_t next = 0;
    // Clusters are numbered in order of their surviving index.
    for (size_t a = 0; a < n; ++a)
        if (active[a]) {
            for (size_t i : members[a]) l[i] = next;
            ++next;
        }
    return l;
}

TEST(ClusterFrontEnd, AgglomerativeMatchesTheFullRescan) {
    // Grid points make many equal distances, so the tie rules are exercised too.
    for (uint64_t seed = 1; seed <= 6; ++seed)
        for (size_t k : {1u, 3u, 7u}) {
            // Even seeds use grid points.
            const Rows p = random_points(41, 2, seed, 1.0, seed % 2 == 0);
            ASSERT_EQ(cluster::agglomerative_labels(p, k), agglomerative_reference(p, k)) << seed << " " << k;
        }
}

TEST(ClusterFrontEnd, PlantedBlobsAreRecovered) {
    const Blobs b = blobs(4, 60, 5, 21);
    for (const auto& name : kClusterers) {
        const Labels l = run(b.points, name, 4, 20, 5, 15, 1.0, 7);
        // Adjusted Rand must exceed 0.95 against the planted blobs. HDBSCAN may mark noise as -1,
        // so only the other methods must give dense labels.
        EXPECT_GT(ari(l, b.truth), 0.95) << name;
        if (name != "hdbscan") {
            EXPECT_TRUE(dense_labels(l)) << name;
        }
    }
}

TEST(ClusterFrontEnd, SameSeedSameLabelsOnAnyPool) {
    const Blobs b = blobs(3, 40, 3, 5);
    for (const auto& name : kClusterers) {
        // One worker, four workers and a plain call with the same seed must all give identical
        // labels.
        const Labels one = par::with_workers(1, [&] { return run(b.points, name, 3, 10, 5, 10, 1.0, 99); });
        const Labels four = par::with_workers(4, [&] { return run(b.points, name, 3, 10, 5, 10, 1.0, 99); });
        EXPECT_EQ(one, four) << name;
        EXPECT_EQ(one, run(b.points, name, 3, 10, 5, 10, 1.0, 99)) << name;
    }
}

}  // namespace
