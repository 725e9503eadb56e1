/*
 * Embeds rows in a few dimensions by Barnes-Hut t-SNE. A vantage-point tree over the input rows
 * finds each point's k nearest neighbours, and a bisection on each point's Gaussian precision
 * turns their distances into conditional probabilities with the requested perplexity. Those
 * probabilities are then symmetrised into one sparse joint matrix P that sums to 1. Each epoch
 * builds an orthant tree over the current layout, adds P-weighted attraction to tree-approximated
 * repulsion, and moves every coordinate with adaptive gains and momentum before recentring. A
 * single ChaCha8 generator first draws the initial layout and then picks the vantage points, so
 * that order fixes the result for a seed.
 */
#include "reduce/tsne.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <queue>
#include <random>
#include <utility>

#include "base/parallel.h"
#include "base/rng.h"

namespace morvel::tsne {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Throws bad_alloc when the product overflows size_t, so that n*k or n*d never wraps to a small
// size and allocates a buffer too short for the loops.
size_t checked_mul(size_t a, size_t b) {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw std::bad_alloc();
    return r;
}

// Euclidean distance over the common prefix, in 32-bit arithmetic with eight partial sums (the
// embedder is not bit-reproducible anyway; this keeps the neighbour search fast). NaN reads as
// +inf so the vantage-point partitions always see a strict order.
using v8f = float __attribute__((vector_size(32)));

// Only the common prefix counts: lengths 10 and 8 compare indices 0-7 in one eight-lane block and
// leave no tail. Lengths 10 and 10 run the block over 0-7 and the scalar tail over 8 and 9.
float distance(const std::vector<float>& x, const std::vector<float>& y) {
    const size_t len = std::min(x.size(), y.size());
    v8f acc = {};
    size_t c = 0;
    for (; c + 8 <= len; c += 8) {
        v8f a, b;
        __builtin_memcpy(&a, x.data() + c, sizeof a);
        __builtin_memcpy(&b, y.data() + c, sizeof b);
        const v8f d = a - b;
        acc += d * d;
    }
    // The lanes are combined in one fixed pairwise order, so the same two rows always give the
    // same float.
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; c < len; ++c) {
        const float d = x[c] - y[c];
        s += d * d;
    }
    const float r = std::sqrt(s);
    return std::isnan(r) ? kInf : r;
}

// ---- neighbours -----------------------------------------------------------------------------

class VpTree {
public:
    // Keeps a reference to `rows`, which must outlive the tree. Building draws one index from `g`
    // per node, so it advances the generator by n draws.
    VpTree(const std::vector<std::vector<float>>& rows, rng::ChaCha8& g) : rows_(rows) {
        items_.resize(rows.size());
        for (size_t i = 0; i < items_.size(); ++i) items_[i] = static_cast<uint32_t>(i);
        nodes_.reserve(items_.size());
        root_ = build(0, items_.size(), g);
    }

    // The k nearest points to row `q` other than q itself, nearest first (ties by index).
    void search(uint32_t q, size_t k, std::vector<std::pair<float, uint32_t>>& out) const {
        // A max-heap on (distance, index): its top is the worst neighbour kept so far, and of two
        // equal distances the larger index is dropped first.
        std::priority_queue<std::pair<float, uint32_t>> heap;
        // No pruning radius until k neighbours are held.
        float tau = kInf;
        visit(root_, q, k, heap, tau);
        out.clear();
        while (!heap.empty()) {
            out.push_back(heap.top());
            heap.pop();
        }
        std::reverse(out.begin(), out.end());
    }

private:
    struct Node {
        uint32_t item;
        float threshold;
        int32_t inside;   // points nearer than threshold
        int32_t outside;  // the rest
    };

    // Returns -1 for an empty range. Otherwise it moves a random vantage point to `lo` and splits
    // the others by their (distance, index) pair around the median. The pairs before the median go
    // inside and the rest, the median included, go outside.
    int32_t build(size_t lo, size_t hi, rng::ChaCha8& g) {
        if (lo >= hi) return -1;
        const size_t pick = lo + static_cast<size_t>(g.index(hi - lo));
        std::swap(items_[lo], items_[pick]);
        const int32_t id = static_cast<int32_t>(nodes_.size());
        // The parent is pushed before its children, so every node id is below its children's ids.
        // Each item becomes exactly one node, so the reservation of n in the constructor covers
        // every push.
        nodes_.push_back({items_[lo], 0.0f, -1, -1});
        if (hi - lo > 1) {
            const auto& v = rows_[items_[lo]];
            scratch_.clear();
            for (size_t i = lo + 1; i < hi; ++i) scratch_.push_back({distance(v, rows_[items_[i]]), items_[i]});
            // With hi - lo = 5, scratch_ holds 4 points and mid = 2. The threshold is the third
            // smallest pair's distance, inside gets 2 points and outside gets 2.
            const size_t mid = (hi - lo) / 2;  // position within scratch_
            std::nth_element(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(mid), scratch_.end());
            nodes_[static_cast<size_t>(id)].threshold = scratch_[mid].first;
            // Writes the partitioned order back so that each subtree's items are one contiguous
            // range.
            for (size_t i = 0; i < scratch_.size(); ++i) items_[lo + 1 + i] = scratch_[i].second;
            const size_t split = lo + 1 + mid;
            const int32_t in = build(lo + 1, split, g);
            const int32_t out = build(split, hi, g);
            nodes_[static_cast<size_t>(id)].inside = in;
            nodes_[static_cast<size_t>(id)].outside = out;
        }
        return id;
    }

    // Visits the side that holds q first, which tends to shrink tau sooner. A side is skipped only
    // when the triangle inequality rules out any point within tau of q.
    void visit(int32_t id, uint32_t q, size_t k, std::priority_queue<std::pair<float, uint32_t>>& heap,
               float& tau) const {
        if (id < 0) return;
        const Node& node = nodes_[static_cast<size_t>(id)];
        const float d = distance(rows_[node.item], rows_[q]);
        // The query point never counts as its own neighbour. Until the heap is full, every point
        // is taken.
        if (node.item != q && (d < tau || heap.size() < k)) {
            heap.push({d, node.item});
            if (heap.size() > k) heap.pop();
            // Once k points are held, tau is the k-th smallest distance found so far.
            if (heap.size() == k) tau = heap.top().first;
        }
        if (node.inside < 0 && node.outside < 0) return;
        if (d < node.threshold) {
            if (d - tau <= node.threshold) visit(node.inside, q, k, heap, tau);
            if (d + tau >= node.threshold) visit(node.outside, q, k, heap, tau);
        } else {
            if (d + tau >= node.threshold) visit(node.outside, q, k, heap, tau);
            if (d - tau <= node.threshold) visit(node.inside, q, k, heap, tau);
        }
    }

    const std::vector<std::vector<float>>& rows_;
    std::vector<uint32_t> items_;
    std::vector<Node> nodes_;
    std::vector<std::pair<float, uint32_t>> scratch_;
    int32_t root_ = -1;
};

// Symmetric joint probabilities in compressed rows.
struct Sparse {
    // n + 1 offsets: row i occupies [start[i], start[i+1]) of col and val.
    std::vector<size_t> start;  // n + 1
    std::vector<uint32_t> col;
    std::vector<float> val;
};

// Empty (no start) when `progress` asks to stop during the neighbour search.
Sparse joint_probabilities(const std::vector<std::vector<float>>& rows, size_t k, float perplexity, rng::ChaCha8& g,
                           const ProgressFn& progress) {
    const size_t n = rows.size();
    const VpTree tree(rows, g);
    std::vector<uint32_t> nb(checked_mul(n, k));
    std::vector<float> cond(n * k);
    // The entropy below is in nats, so the target is ln(perplexity).
    const double target = std::log(static_cast<double>(perplexity));
    // The searches run in slabs of points so that a stop request is seen between them; each point
    // writes only its own slots, so the slabs change no bits.
    constexpr size_t kSlab = 1024;
    for (size_t s0 = 0; s0 < n; s0 += kSlab) {
        const size_t s1 = std::min(n, s0 + kSlab);
        // Points are handed out to the parallel workers in chunks of 32. Each chunk keeps its own
        // search buffers.
        par::for_each_chunk(s1 - s0, 32, [&](size_t b0, size_t e0) {
            const size_t b = s0 + b0, e = s0 + e0;
            std::vector<std::pair<float, uint32_t>> found;
            std::vector<double> d2(k), p(k);
            for (size_t i = b; i < e; ++i) {
                tree.search(static_cast<uint32_t>(i), k, found);
                // m can fall short of k. The unfilled slots are written below as self-links with
                // probability 0 and are skipped when P is built.
                const size_t m = found.size();
                double dmin = std::numeric_limits<double>::infinity();
                for (size_t j = 0; j < m; ++j) {
                    d2[j] = static_cast<double>(found[j].first) * found[j].first;
                    dmin = std::min(dmin, d2[j]);
                }
                // Subtracting the smallest squared distance keeps at least one weight at exp(0) =
                // 1, so the sum cannot underflow to zero. The entropy is unchanged, because the
                // shift cancels between log(sum) and the weighted mean. If every distance is
                // infinite, there is nothing to shift.
                if (!std::isfinite(dmin)) dmin = 0.0;
                // Bisection on the precision beta so that the entropy of P(.|i) is ln(perplexity).
                double beta = 1.0, lo = 0.0, hi = std::numeric_limits<double>::infinity();
                // An entropy above the target means the distribution is too flat, so beta rises.
                // It doubles while no upper bound is known (1, 2, 4, ...) and bisects once one is.
                // The loop stops at tolerance 1e-5 or after 200 steps.
                for (int it = 0; it < 200; ++it) {
                    double sum = 0.0, wsum = 0.0;
                    for (size_t j = 0; j < m; ++j) {
                        const double shifted = d2[j] - dmin;
                        // Infinite distances, which distance() gives for NaN, get zero weight.
                        p[j] = std::isfinite(shifted) ? std::exp(-beta * shifted) : 0.0;
                        sum += p[j];
                        wsum += p[j] * shifted * (std::isfinite(shifted) ? 1.0 : 0.0);
                    }
                    // H = ln(sum) + beta * E[shifted distance], the entropy of the normalised
                    // Gaussian weights.
                    const double h = std::log(sum) + beta * wsum / sum;
                    if (std::fabs(h - target) < 1e-5) break;
                    if (h > target) {
                        lo = beta;
                        beta = std::isinf(hi) ? beta * 2.0 : (beta + hi) / 2.0;
                    } else {
                        hi = beta;
                        beta = (beta + lo) / 2.0;
                    }
                }
                double sum = 0.0;
                for (size_t j = 0; j < m; ++j) sum += p[j];
                for (size_t j = 0; j < k; ++j) {
                    // The weights come from the last bisection step, whether or not it met the
                    // tolerance.
                    nb[i * k + j] = j < m ? found[j].second : static_cast<uint32_t>(i);
                    cond[i * k + j] = j < m && sum > 0.0 ? static_cast<float>(p[j] / sum) : 0.0f;
                }
            }
        });
        // A search visits a fraction of the points, at most all of them.
        if (!progress.keep_going(checked_mul(s1 - s0, n))) return {};
    }
    // P_ij + P_ji over the union of both lists, normalised to sum 1.
    std::vector<size_t> count(n + 1, 0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < k; ++j) {
            const uint32_t t = nb[i * k + j];
            if (t == i) continue;
            ++count[i + 1];
            ++count[t + 1];
        }
    Sparse raw;
    raw.start.assign(n + 1, 0);
    // Prefix sums turn the counts into row offsets.
    for (size_t i = 0; i < n; ++i) raw.start[i + 1] = raw.start[i] + count[i + 1];
    raw.col.resize(raw.start[n]);
    raw.val.resize(raw.start[n]);
    // One write cursor per row, starting at that row's offset.
    std::vector<size_t> fill(raw.start.begin(), raw.start.end() - 1);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < k; ++j) {
            const uint32_t t = nb[i * k + j];
            if (t == i) continue;
            // The same conditional value goes into both rows. After merging, entry (i, t) is
            // p(t|i) + p(i|t) when each lists the other, or the single term otherwise.
            const float v = cond[i * k + j];
            raw.col[fill[i]] = t;
            raw.val[fill[i]++] = v;
            raw.col[fill[t]] = static_cast<uint32_t>(i);
            raw.val[fill[t]++] = v;
        }
    // Merge duplicate columns within each row.
    Sparse out;
    out.start.assign(n + 1, 0);
    std::vector<std::pair<uint32_t, float>> row;
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
        row.clear();
        for (size_t x = raw.start[i]; x < raw.start[i + 1]; ++x) row.push_back({raw.col[x], raw.val[x]});
        // Sorting by column makes duplicates adjacent so the loop below can sum them into one
        // entry.
        std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t x = 0; x < row.size();) {
            const uint32_t c = row[x].first;
            float v = 0.0f;
            for (; x < row.size() && row[x].first == c; ++x) v += row[x].second;
            out.col.push_back(c);
            out.val.push_back(v);
            total += v;
        }
        out.start[i + 1] = out.col.size();
    }
    // With n = 2 and k = 1, each point lists the other with probability 1. Each row then merges to
    // 2, the total is 4, and both entries become 0.5.
    if (total > 0.0)
        for (float& v : out.val) v = static_cast<float>(v / total);
    return out;
}

// ---- space-partitioning tree over the layout -------------------------------------------------

class SpaceTree {
public:
    // The root cube is centred on the bounding box. Its half side is the largest half-extent
    // scaled by 1.001 plus 1e-5, so boundary points lie inside and a layout of one point still
    // gets a positive cube.
    SpaceTree(const std::vector<float>& y, size_t n, size_t d) : y_(y), d_(d) {
        perm_.resize(n);
        for (size_t i = 0; i < n; ++i) perm_[i] = static_cast<uint32_t>(i);
        std::vector<float> lo(d, kInf), hi(d, -kInf);
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < d; ++c) {
                lo[c] = std::min(lo[c], y[i * d + c]);
                hi[c] = std::max(hi[c], y[i * d + c]);
            }
        centers_.assign((kMaxDepth + 2) * d, 0.0f);
        sum_.assign(d, 0.0);
        float half = 0.0f;
        for (size_t c = 0; c < d; ++c) {
            // Halving each bound before adding avoids overflowing lo + hi near the largest float.
            centers_[c] = lo[c] / 2.0f + hi[c] / 2.0f;
            half = std::max(half, (hi[c] - lo[c]) / 2.0f);
        }
        half = half * 1.001f + 1e-5f;
        nodes_.push_back({});
        com_.resize(d);
        fill(0, 0, n, half, 0);
    }

    // Repulsion on point i: adds sum_j q_ij^2 (y_i - y_j) to `force`, returns sum_j q_ij (j != i).
    double repulsion(size_t i, float theta, float* force, std::vector<uint32_t>& stack) const {
        const float* yi = y_.data() + i * d_;
        const float theta2 = theta * theta;
        double z = 0.0;
        stack.clear();
        stack.push_back(0);
        while (!stack.empty()) {
            const uint32_t id = stack.back();
            stack.pop_back();
            const Node& node = nodes_[id];
            const float* com = com_.data() + static_cast<size_t>(id) * d_;
            if (node.nchild == 0 && !node.coincident) {
                for (size_t p = node.begin; p < node.end; ++p) {
                    const uint32_t j = perm_[p];
                    if (j == i) continue;
                    const float* yj = y_.data() + static_cast<size_t>(j) * d_;
                    float dist2 = 0.0f;
                    for (size_t c = 0; c < d_; ++c) {
                        const float diff = yi[c] - yj[c];
                        dist2 += diff * diff;
                    }
                    const float q = 1.0f / (1.0f + dist2);
                    z += q;
                    const float q2 = q * q;
                    for (size_t c = 0; c < d_; ++c) force[c] += q2 * (yi[c] - yj[c]);
                }
                continue;
            }
            float dist2 = 0.0f;
            for (size_t c = 0; c < d_; ++c) {
                const float diff = yi[c] - com[c];
                dist2 += diff * diff;
            }
            // A far cell (side / distance below theta) acts through its centre of mass; so do points
            // that sit at one place, whose exact sum is one term times their count.
            const float width = 2.0f * node.half;
            // The test is width / distance < theta, squared to avoid a square root. With theta
            // 0.5, width 1 and dist2 5, 1 < 0.25 * 5 = 1.25, so the cell is approximated.
            if (node.coincident || width * width < theta2 * dist2) {
                size_t cnt = node.end - node.begin;
                // A coincident leaf may hold i itself, which must not repel itself. The other
                // points sit at i's place, so they add to z but give zero force.
                if (node.coincident)
                    for (size_t p = node.begin; p < node.end; ++p) cnt -= perm_[p] == i ? 1 : 0;
                const float fc = static_cast<float>(cnt);
                const float q = 1.0f / (1.0f + dist2);
                z += static_cast<double>(fc * q);
                const float m = fc * q * q;
                for (size_t c = 0; c < d_; ++c) force[c] += m * (yi[c] - com[c]);
                continue;
            }
            // Children are consecutive node ids, so pushing first_child + c for each c covers them
            // all.
            for (uint32_t c = 0; c < node.nchild; ++c) stack.push_back(node.first_child + c);
        }
        return z;
    }

private:
    // The depth cap: a leaf reached at this depth is summed exactly even if its points differ.
    static constexpr size_t kMaxDepth = 48;

    struct Node {
        uint32_t first_child = 0;  // children are consecutive nodes
        uint32_t nchild = 0;
        uint32_t begin = 0, end = 0;  // range of perm_
        float half = 0.0f;
        bool coincident = false;  // a leaf of several points at exactly the same place
    };

    // Fills node `id` for the points perm_[b, e) in the cube of half side `half` around the centre
    // stored at level `depth` of centers_.
    void fill(size_t id, size_t b, size_t e, float half, size_t depth) {
        Node& node = nodes_[id];
        node.begin = static_cast<uint32_t>(b);
        node.end = static_cast<uint32_t>(e);
        node.half = half;
        std::fill(sum_.begin(), sum_.end(), 0.0);
        for (size_t p = b; p < e; ++p)
            for (size_t c = 0; c < d_; ++c) sum_[c] += y_[static_cast<size_t>(perm_[p]) * d_ + c];
        for (size_t c = 0; c < d_; ++c) com_[id * d_ + c] = static_cast<float>(sum_[c] / static_cast<double>(e - b));
        // A node becomes a leaf when it holds at most one point, reaches the depth cap, or its
        // cube has shrunk to zero or NaN.
        if (e - b <= 1 || depth >= kMaxDepth || !(half > 0.0f)) return;
        const float* center = centers_.data() + depth * d_;
        const size_t off = pending_.size();
        split(b, e, 0, center);
        const size_t ng = pending_.size() - off;
        // When all points fall in one orthant and also coincide, further splitting would never
        // separate them. If they fall in one orthant but differ, the single child recurses with
        // half the side.
        if (ng <= 1 && all_same(b, e)) {
            nodes_[id].coincident = true;
            pending_.resize(off);
            return;
        }
        // nodes_.resize may reallocate and leave `node` dangling, so from here on the node is
        // reached only through nodes_[id].
        const size_t first = nodes_.size();
        nodes_.resize(first + ng);
        com_.resize((first + ng) * d_);
        nodes_[id].first_child = static_cast<uint32_t>(first);
        nodes_[id].nchild = static_cast<uint32_t>(ng);
        float* cc = centers_.data() + (depth + 1) * d_;
        for (size_t x = 0; x < ng; ++x) {
            // pending_ is a stack shared across the recursion. This call's groups start at `off`,
            // and the children's splits push above them and truncate back.
            const auto [gb, ge] = pending_[off + x];
            // The side of each axis is the side of any member point.
            const float* y0 = y_.data() + static_cast<size_t>(perm_[gb]) * d_;
            // Each child centre moves a quarter side along every axis, to the side its points lie
            // on. The test matches split's, so values equal to the centre go to the low side.
            for (size_t c = 0; c < d_; ++c) cc[c] = center[c] + (y0[c] > center[c] ? half / 2.0f : -half / 2.0f);
            fill(first + x, gb, ge, half / 2.0f, depth + 1);
        }
        pending_.resize(off);
    }

    // Groups perm_[b, e) by the orthant around `center`, one axis after another; only occupied
    // orthants become groups.
    void split(size_t b, size_t e, size_t c, const float* center) {
        if (b == e) return;
        if (c == d_) {
            pending_.push_back({b, e});
            return;
        }
        const auto mid = std::partition(perm_.begin() + static_cast<std::ptrdiff_t>(b),
                                        perm_.begin() + static_cast<std::ptrdiff_t>(e), [&](uint32_t j) {
                                            return !(y_[static_cast<size_t>(j) * d_ + c] > center[c]);
                                        });
        const size_t m = static_cast<size_t>(mid - perm_.begin());
        split(b, m, c + 1, center);
        split(m, e, c + 1, center);
    }

    // Exact float equality on every coordinate.
    bool all_same(size_t b, size_t e) const {
        for (size_t p = b + 1; p < e; ++p)
            for (size_t c = 0; c < d_; ++c)
                if (y_[static_cast<size_t>(perm_[p]) * d_ + c] != y_[static_cast<size_t>(perm_[b]) * d_ + c])
                    return false;
        return true;
    }

    const std::vector<float>& y_;
    size_t d_;
    std::vector<uint32_t> perm_;
    std::vector<Node> nodes_;
    std::vector<float> com_;
    // One slot per depth is enough: a child's centre at depth + 1 is written just before its own
    // recursion, which only writes deeper slots.
    std::vector<float> centers_;  // the cube centre of the node being filled at each depth
    std::vector<double> sum_;
    // The (begin, end) perm_ ranges of the groups found by split, not yet turned into nodes.
    std::vector<std::pair<size_t, size_t>> pending_;
};

}  // namespace

// Combines two draws from the device into 64 bits of seed.
uint64_t entropy_seed() {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

// Returns n*d floats, row by row. Fewer than 2 rows or 0 dims give all zeros. A stop gives an
// empty vector.
std::vector<float> embed(const std::vector<std::vector<float>>& rows, const Settings& s, uint64_t seed,
                         const ProgressFn& progress) {
    const size_t n = rows.size();
    const size_t d = s.dims;
    std::vector<float> y(checked_mul(n, d), 0.0f);
    if (n < 2 || d == 0) return y;
    auto g = rng::ChaCha8::from_u64(seed);
    // A tiny Gaussian start (sd 1e-4). It is drawn before the neighbour search, which uses the
    // same generator.
    for (float& v : y) v = static_cast<float>(rng::normal_box_muller(g) * 1e-4);

    const float three_p = 3.0f * s.perplexity;
    // k is floor(3 * perplexity) kept between 1 and n - 1. With perplexity 30 and n = 50, 90
    // becomes 49; with perplexity 0.2, three_p is 0.6 and k is 1.
    size_t k = three_p >= 1.0f ? static_cast<size_t>(std::min<double>(three_p, static_cast<double>(n - 1))) : 1;
    k = std::clamp<size_t>(k, 1, n - 1);
    const Sparse P = joint_probabilities(rows, k, std::max(s.perplexity, 1.0f), g, progress);
    if (!progress.keep_going_now()) return {};

    // gains and update carry over between epochs; grad, rep and z are rewritten each epoch.
    std::vector<float> update(n * d, 0.0f), gains(n * d, 1.0f), grad(n * d), rep(n * d);
    std::vector<double> z(n);
    for (uint32_t epoch = 0; epoch < s.epochs; ++epoch) {
        if (!progress.keep_going()) return {};
        // Attraction is multiplied by `exaggeration` only before `exaggeration_end`. Momentum
        // switches to `final_momentum` at `momentum_switch`.
        const float exag = epoch < s.exaggeration_end ? s.exaggeration : 1.0f;
        const float mom = epoch < s.momentum_switch ? s.momentum : s.final_momentum;
        // Rebuilt each epoch from the current layout. It holds a reference to y, which changes
        // only after the parallel pass.
        const SpaceTree tree(y, n, d);
        par::for_each_chunk(n, 64, [&](size_t b, size_t e) {
            std::vector<uint32_t> stack;
            for (size_t i = b; i < e; ++i) {
                float* f = rep.data() + i * d;
                std::fill(f, f + d, 0.0f);
                // z[i] is point i's share of the normalising sum Z over all pairs. The shares are
                // totalled once every point is done.
                z[i] = tree.repulsion(i, s.theta, f, stack);
                float* gi = grad.data() + i * d;
                std::fill(gi, gi + d, 0.0f);
                const float* yi = y.data() + i * d;
                for (size_t x = P.start[i]; x < P.start[i + 1]; ++x) {
                    const float* yj = y.data() + static_cast<size_t>(P.col[x]) * d;
                    float dist2 = 0.0f;
                    for (size_t c = 0; c < d; ++c) {
                        const float diff = yi[c] - yj[c];
                        dist2 += diff * diff;
                    }
                    // The attraction weight is p_ij times the unnormalised kernel 1 / (1 + d²).
                    const float m = P.val[x] / (1.0f + dist2);
                    for (size_t c = 0; c < d; ++c) gi[c] += m * (yi[c] - yj[c]);
                }
            }
        });
        double zsum = 0.0;
        for (double v : z) zsum += v;
        const float inv_z = zsum > 0.0 ? static_cast<float>(1.0 / zsum) : 0.0f;
        std::vector<double> mean(d, 0.0);
        for (size_t x = 0; x < n * d; ++x) {
            // The gradient is the exaggerated attraction minus the repulsion divided by Z.
            const float gr = exag * grad[x] - rep[x] * inv_z;
            // The update has the opposite sign to its gradient. If the new gradient has the same
            // sign as the last update, the gradient has flipped and the gain shrinks by 0.8;
            // otherwise it grows by 0.2 (1, 1.2, 1.4, ...). The gain never falls below 0.01.
            const bool same = (gr > 0.0f) == (update[x] > 0.0f);
            gains[x] = std::max(same ? gains[x] * 0.8f : gains[x] + 0.2f, 0.01f);
            update[x] = mom * update[x] - s.learning_rate * gains[x] * gr;
            y[x] += update[x];
            // x % d is the coordinate's column, so the column sums build up in the same pass.
            mean[x % d] += y[x];
        }
        // Subtracts the column means so that the layout stays centred at the origin.
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < d; ++c) y[i * d + c] -= static_cast<float>(mean[c] / static_cast<double>(n));
    }
    return y;
}

}  // namespace morvel::tsne
