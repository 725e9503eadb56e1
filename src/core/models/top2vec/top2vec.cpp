/*
 * Builds and edits a Top2Vec model from document embeddings. fit_model checks the value scale,
 * clusters the embeddings and takes each topic vector as the mean of its documents' embeddings. It
 * then derives topic words by row-normalised c-TF-IDF over the labels and soft memberships from
 * cosines to the topic vectors, and renumbers topics by size. merge_topics and reduce_to merge
 * topics through fold_topics, which merges labels and size-weighted vectors, and fold_memberships,
 * which sums each document's membership columns into their merged topics and renormalises. Both
 * then rebuild the topic words from the final labels.
 */
#include "models/top2vec/top2vec.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "base/error.h"
#include "base/parallel.h"
#include "base/target.h"
#include "math/ordered_gemm.h"
#include "reduce/pca.h"

namespace morvel::top2vec {

namespace {

// Sum of squares in index order from +0 (as the cosine forms each norm).
double squares(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return s;
}

// Documents scored per product call.
constexpr size_t kDocChunk = 64;

}  // namespace

void require_cosine_scale(std::string_view call, std::string_view name, const Rows& rows) {
    // A positive exponent means values too large, a negative one means values too small, and 0
    // passes.
    const int e = reduce::outlying_scale_exponent(rows);
    if (e > 0)
        throw ValueError(fmt::format("{} refused: {} holds values too large for cosine similarities (2^{} or more "
                                     "in magnitude, about 2.6e120); scale {} down, e.g. divide every value by the "
                                     "largest absolute value",
                                     call, name, reduce::kSafeExponent, name));
    if (e < 0)
        throw ValueError(fmt::format("{} refused: {} holds values too small for cosine similarities (all below "
                                     "2^-{} in magnitude, about 3.9e-121, and not all zero); scale {} up, e.g. "
                                     "divide every value by the largest absolute value",
                                     call, name, reduce::kSafeExponent, name));
}

Rows soft_doc_topic(const Rows& docs, const Rows& topic_vectors) {
    const size_t K = topic_vectors.size();
    Rows out(docs.size(), std::vector<double>(K));
    // Topic vectors of one width E: their squares once, and the documents of width E scored as one
    // ordered product per chunk (every dot summed in index order from +0, the norms likewise), so
    // each cosine has the bits of cosine_prefix. Other documents go pair by pair.
    const size_t E = K == 0 ? 0 : topic_vectors[0].size();
    // The batched path is used only when there is at least one topic and every topic vector has
    // the same width.
    bool packed = K > 0;
    for (const auto& t : topic_vectors) packed = packed && t.size() == E;
    std::vector<double> topic_squares(K), vt;  // vt: E x K, column k the topic vector k
    if (packed) {
        vt.assign(E * K, 0.0);
        for (size_t k = 0; k < K; ++k) {
            topic_squares[k] = squares(topic_vectors[k]);
            // vt is E x K row-major: with K = 3, entry 2 of topic 1 goes to vt[2 * 3 + 1] = vt[7].
            for (size_t e = 0; e < E; ++e) vt[e * K + k] = topic_vectors[k][e];
        }
    }
    // Negative cosines are clamped to 0 and the row is scaled to sum 1. Cosines (0.6, -0.2, 0.2)
    // become (0.75, 0, 0.25), and a row with no positive cosine becomes uniform 1/K.
    auto finish = [K](std::vector<double>& row) {
        double sum = 0.0;
        for (double& v : row) {
            v = v > 0.0 ? v : 0.0;
            sum += v;
        }
        for (double& v : row) v = sum > 0.0 ? v / sum : 1.0 / static_cast<double>(K);
    };
    par::for_each_chunk(docs.size(), kDocChunk, [&](size_t d0, size_t d1) {
        std::vector<size_t> wide;
        for (size_t d = d0; d < d1; ++d) {
            // Documents of width E are gathered for the batched product; any other width is scored
            // one topic at a time.
            if (packed && docs[d].size() == E) {
                wide.push_back(d);
                continue;
            }
            for (size_t k = 0; k < K; ++k) out[d][k] = represent::cosine_prefix(topic_vectors[k], docs[d]);
            finish(out[d]);
        }
        if (wide.empty()) return;
        std::vector<double> a(wide.size() * E), dots(wide.size() * K, 0.0);
        for (size_t i = 0; i < wide.size(); ++i)
            std::copy(docs[wide[i]].begin(), docs[wide[i]].end(), a.begin() + static_cast<std::ptrdiff_t>(i * E));
        // Fills dots[i * K + k] with the dot product of gathered document i and topic k, as read
        // below.
        linalg::gemm_acc_ordered(a.data(), E, 1, vt.data(), K, dots.data(), K, wide.size(), E, K);
        for (size_t i = 0; i < wide.size(); ++i) {
            const double nb = squares(docs[wide[i]]);
            auto& row = out[wide[i]];
            for (size_t k = 0; k < K; ++k) {
                const double na = topic_squares[k];
                // A zero-norm topic or document gives cosine 0 instead of dividing by zero.
                row[k] = na == 0.0 || nb == 0.0 ? 0.0 : dots[i * K + k] / (std::sqrt(na) * std::sqrt(nb));
            }
            finish(row);
        }
    });
    return out;
}

// Each topic row is scaled to sum 1; a row summing to 0 stays all zeros.
Rows normalized_ctfidf(const Docs& documents, const Labels& labels, uint64_t V) {
    Rows rows = represent::ctfidf_weighted(documents, labels, V, false, false);
    for (auto& row : rows) {
        double s = 0.0;
        for (double x : row) s += x;
        if (s > 0.0)
            for (double& x : row) x /= s;
    }
    return rows;
}

std::vector<uint64_t> topic_sizes(const Labels& labels, uint64_t K) {
    std::vector<uint64_t> sizes(K, 0);
    // Negative labels and labels of K or more are not counted.
    for (int64_t l : labels)
        if (l >= 0 && static_cast<uint64_t>(l) < K) ++sizes[l];
    return sizes;
}

void Top2VecModel::reorder_by_size() {
    const uint64_t K = num_topics;
    if (K <= 1) return;
    const std::vector<uint64_t> sizes = topic_sizes(labels, K);
    std::vector<size_t> order(K);
    std::iota(order.begin(), order.end(), size_t{0});
    // Size descending; the stable sort keeps old order on ties.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    bool same = true;
    for (size_t i = 0; i < K; ++i) same = same && order[i] == i;
    if (same) return;
    std::vector<int64_t> fresh(K);
    // fresh maps old id to new id. Sizes (2, 5, 5) give order (1, 2, 0), so topic 1 becomes 0,
    // topic 2 becomes 1 and topic 0 becomes 2.
    for (size_t i = 0; i < K; ++i) fresh[order[i]] = static_cast<int64_t>(i);
    auto permute = [&](Rows& rows) {
        // Arrays whose row count is not K are left untouched.
        if (rows.size() != K) return;
        Rows next(K);
        for (size_t i = 0; i < K; ++i) next[i] = std::move(rows[order[i]]);
        rows = std::move(next);
    };
    permute(topic_vectors);
    permute(topic_word);
    std::vector<double> tmp;
    for (auto& row : doc_topic) {
        if (row.size() != K) continue;
        tmp.assign(K, 0.0);
        for (size_t i = 0; i < K; ++i) tmp[i] = row[order[i]];
        row = tmp;
    }
    for (int64_t& l : labels)
        if (l >= 0) l = fresh[l];
}

namespace {

const bool kAvx2 = __builtin_cpu_supports("avx2");

MORVEL_AVX2_BEGIN
void divide_all_avx2(double* v, size_t n, double by) {
    const __m256d b = _mm256_set1_pd(by);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(v + i, _mm256_div_pd(_mm256_loadu_pd(v + i), b));
    for (; i < n; ++i) v[i] /= by;
}
MORVEL_AVX2_END

// v[i] / by for every i (each quotient correctly rounded, as one at a time).
void divide_all(double* v, size_t n, double by) {
    if (kAvx2) return divide_all_avx2(v, n, by);
    for (size_t i = 0; i < n; ++i) v[i] /= by;
}

}  // namespace

void Top2VecModel::merge_topics(const Docs& documents, const std::vector<std::vector<uint64_t>>& groups,
                                uint64_t V) {
    const uint64_t K = num_topics;
    if (K == 0) return;
    // All groups go into one fold, so the memberships pass through a single merge before the words
    // are rebuilt.
    fold_memberships({fold_topics(groups)}, K);
    topic_word = normalized_ctfidf(documents, labels, V);
}

Top2VecModel::Fold Top2VecModel::fold_topics(const std::vector<std::vector<uint64_t>>& groups) {
    const uint64_t K = num_topics;
    Labels ids(K);
    std::iota(ids.begin(), ids.end(), int64_t{0});
    // merge_labels over the identity labels 0..K-1 yields the map from old topic to merged topic.
    Fold f{represent::merge_labels(ids, groups), 0};
    const Labels& map = f.map;
    f.topics = embed_cluster::topic_count(map);
    const uint64_t K2 = f.topics;
    const std::vector<uint64_t> sizes = topic_sizes(labels, K);
    const size_t width = topic_vectors.empty() ? 0 : topic_vectors[0].size();
    Rows vectors(K2, std::vector<double>(width, 0.0));
    std::vector<double> totals(K2, 0.0);
    for (uint64_t j = 0; j < K && j < topic_vectors.size(); ++j) {
        // Size-weighted mean: sizes 3 and 1 with vectors (1, 0) and (0, 1) merge to (0.75, 0.25).
        // The 1e-9 floor keeps an empty topic's weight positive, so a group of only empty topics
        // still averages its vectors.
        const double w = std::max(static_cast<double>(sizes[j]), 1e-9);
        auto& to = vectors[map[j]];
        for (size_t e = 0; e < width && e < topic_vectors[j].size(); ++e) to[e] += w * topic_vectors[j][e];
        totals[map[j]] += w;
    }
    for (uint64_t t = 0; t < K2; ++t)
        if (totals[t] > 0.0)
            for (double& x : vectors[t]) x /= totals[t];
    // sizes above used the old labels and K, so labels and num_topics change only here, after the
    // vectors are built.
    labels = represent::merge_labels(labels, groups);
    num_topics = K2;
    topic_vectors = std::move(vectors);
    return f;
}

void Top2VecModel::fold_memberships(const std::vector<Fold>& folds, uint64_t topics) {
    if (folds.empty()) return;
    // Each row goes through every merge while it is in cache, four rows side by side so their sums
    // overlap in the pipeline; each still sums its entries in order and divides each by that sum
    // (skipped when the sum is 1, which leaves every entry as it is). Rows in parallel.
    par::for_each_chunk(doc_topic.size(), 64, [&](size_t d0, size_t d1) {
        std::vector<double> from(4 * topics), to(4 * topics);
        for (size_t d = d0; d < d1; d += 4) {
            const size_t g = std::min<size_t>(4, d1 - d);
            size_t width[4] = {0, 0, 0, 0};
            for (size_t r = 0; r < g; ++r) {
                const auto& row = doc_topic[d + r];
                // At most `topics` entries per row are copied, which is the width of each scratch
                // slot.
                width[r] = std::min<size_t>(topics, row.size());
                std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(width[r]), from.begin() + r * topics);
            }
            for (const Fold& f : folds) {
                const uint64_t K2 = f.topics;
                const int64_t* map = f.map.data();
                for (size_t r = 0; r < g; ++r) {
                    const double* x = from.data() + r * topics;
                    double* y = to.data() + r * topics;
                    std::fill(y, y + K2, 0.0);
                    // Column k is added into its merged column map[k]; after this fold the row has
                    // K2 entries.
                    for (size_t k = 0; k < width[r]; ++k) y[map[k]] += x[k];
                    width[r] = K2;
                }
                double sums[4] = {0.0, 0.0, 0.0, 0.0};
                const double *y0 = to.data(), *y1 = y0 + topics, *y2 = y1 + topics, *y3 = y2 + topics;
                if (g == 4) {
                    for (size_t t = 0; t < K2; ++t) {
                        sums[0] += y0[t];
                        sums[1] += y1[t];
                        sums[2] += y2[t];
                        sums[3] += y3[t];
                    }
                } else {
                    for (size_t r = 0; r < g; ++r)
                        for (size_t t = 0; t < K2; ++t) sums[r] += to[r * topics + t];
                }
                for (size_t r = 0; r < g; ++r) {
                    double* y = to.data() + r * topics;
                    // A row summing to 0 or less, or NaN, becomes uniform over the K2 merged
                    // topics.
                    if (!(sums[r] > 0.0))
                        std::fill(y, y + K2, 1.0 / static_cast<double>(K2));
                    else if (sums[r] != 1.0)
                        divide_all(y, K2, sums[r]);
                }
                // After the swap, the next fold reads this fold's result from `from`.
                std::swap(from, to);
            }
            for (size_t r = 0; r < g; ++r)
                doc_topic[d + r].assign(from.begin() + r * topics, from.begin() + r * topics + width[r]);
        }
    });
}

void Top2VecModel::reduce_to(const Docs& documents, uint64_t target, uint64_t V) {
    // The merges are chosen by sizes and vectors only, so the memberships go through them
    // afterwards and the words are rebuilt once from the final labels.
    if (target >= num_topics) return reorder_by_size();
    const uint64_t K = num_topics;
    std::vector<Fold> folds;
    while (target < num_topics) {
        const std::vector<uint64_t> sizes = topic_sizes(labels, num_topics);
        // The smallest topic, the lowest id on ties.
        const uint64_t s = std::min_element(sizes.begin(), sizes.end()) - sizes.begin();
        uint64_t nearest = num_topics;
        double best = 0.0;
        for (uint64_t k = 0; k < num_topics; ++k) {
            if (k == s) continue;
            const double c = represent::cosine_prefix(topic_vectors[k], topic_vectors[s]);
            // The first candidate is always taken, even at a negative cosine; later ones replace
            // it only when strictly closer.
            if (nearest == num_topics || c > best) {
                best = c;
                nearest = k;
            }
        }
        // Each pass folds the smallest topic into its nearest one and updates num_topics and
        // labels, so the next pass measures sizes on the merged labels.
        folds.push_back(fold_topics({{s, nearest}}));
    }
    // The original K bounds the scratch width, since every later fold has fewer topics.
    fold_memberships(folds, K);
    topic_word = normalized_ctfidf(documents, labels, V);
    reorder_by_size();
}

uint64_t Top2VecModel::reduce_outliers(const Docs& documents, uint64_t V) {
    // Counted before the early return, which reports 0 when there are no topics.
    const uint64_t before = embed_cluster::noise_count(labels);
    if (num_topics == 0) return 0;
    labels = represent::assign_outliers(documents, labels, topic_word);
    topic_word = normalized_ctfidf(documents, labels, V);
    // The drop in noise labels after reassignment.
    return before - embed_cluster::noise_count(labels);
}

std::vector<double> Top2VecModel::keyword_centroid(const std::vector<uint32_t>& ids) const {
    const size_t width = word_vectors.empty() ? 0 : word_vectors[0].size();
    std::vector<double> c(width, 0.0);
    // An empty id list gives the zero vector instead of dividing by 0.
    if (ids.empty()) return c;
    for (uint32_t id : ids)
        for (size_t e = 0; e < width && e < word_vectors[id].size(); ++e) c[e] += word_vectors[id][e];
    for (double& x : c) x /= static_cast<double>(ids.size());
    return c;
}

Top2VecModel fit_model(const Docs& documents, uint64_t V, Rows embeddings, Rows word_vectors,
                       const embed_cluster::ClusterSettings& cs, const ProgressFn& progress) {
    require_cosine_scale("Top2Vec fit", "doc_embeddings", embeddings);
    require_cosine_scale("Top2Vec fit", "word_embeddings", word_vectors);
    embed_cluster::PassResult pass = embed_cluster::reduce_and_cluster(embeddings, cs, false, progress);
    // A stop requested during clustering returns an empty model.
    if (!progress.keep_going_now()) return {};
    Top2VecModel m;
    m.num_topics = pass.num_topics;
    m.labels = std::move(pass.labels);
    const size_t E = embeddings.empty() ? 0 : embeddings[0].size();
    m.topic_vectors.assign(m.num_topics, std::vector<double>(E, 0.0));
    std::vector<uint64_t> count(m.num_topics, 0);
    for (size_t d = 0; d < embeddings.size(); ++d) {
        const int64_t l = m.labels[d];
        // Negative labels add to no topic, and a topic with no documents keeps a zero vector.
        if (l < 0) continue;
        ++count[l];
        for (size_t e = 0; e < E; ++e) m.topic_vectors[l][e] += embeddings[d][e];
    }
    for (uint64_t k = 0; k < m.num_topics; ++k)
        if (count[k] > 0)
            for (double& x : m.topic_vectors[k]) x /= static_cast<double>(count[k]);
    m.topic_word = normalized_ctfidf(documents, m.labels, V);
    m.doc_topic = soft_doc_topic(embeddings, m.topic_vectors);
    m.word_vectors = std::move(word_vectors);
    m.doc_embeddings = std::move(embeddings);
    // Renumbering comes last, so labels, topic_vectors, topic_word and doc_topic are permuted
    // together.
    m.reorder_by_size();
    return m;
}

}  // namespace morvel::top2vec
