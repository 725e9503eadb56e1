/*
 * Turns cluster labels over documents into topic descriptions and per-document topic mixtures.
 * fit_model clusters the embeddings and may repeatedly merge the two most similar c-TF-IDF rows
 * until nr_topics remain. It then derives ctfidf, idf, topic_word and doc_topic from the final
 * labels. rebuild recomputes those same derived fields from labels already stored. Document
 * mixtures come either from the renormalised GMM posterior or from approximate_distribution, which
 * scores sliding windows by TF-IDF cosine against each topic row. That scoring runs in parallel
 * chunks of 64 documents, each chunk with its own scratch and writing only its own documents'
 * rows.
 */
#include "models/bertopic/bertopic.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.h"

namespace morvel::bertopic {
namespace {

// Distinct word ids of `ids` (sorted in place) with their counts, in ascending id order.
void group_sorted(std::vector<uint32_t>& ids, std::vector<std::pair<uint32_t, double>>& out) {
    std::sort(ids.begin(), ids.end());
    out.clear();
    // Equal ids are adjacent after the sort, so each run becomes one pair: {5,2,5} sorts to
    // {2,5,5} and gives (2,1),(5,2).
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j < ids.size() && ids[j] == ids[i]) ++j;
        out.emplace_back(ids[i], static_cast<double>(j - i));
        i = j;
    }
}

// Document TF-IDF vectors of unit length, averaged per class and weighted by a class idf.
Rows tfidf_idf(const Docs& documents, const Labels& labels, uint64_t V) {
    // With no topics the result is an empty Rows, not K rows of zeros.
    const uint64_t K = embed_cluster::topic_count(labels);
    if (K == 0) return {};
    // Taking the shorter length means a mismatch between documents and labels reads past neither
    // vector.
    const size_t D = std::min(documents.size(), labels.size());
    std::vector<uint64_t> n(K, 0);
    Rows count(K, std::vector<double>(V, 0.0));
    std::vector<double> df(V, 0.0);
    std::vector<uint32_t> ids;
    std::vector<std::pair<uint32_t, double>> tf;
    uint64_t N = 0;
    for (size_t d = 0; d < D; ++d) {
        // A negative label drops the document from N, n, count and df alike.
        if (labels[d] < 0) continue;
        ++N;
        ++n[labels[d]];
        ids.clear();
        for (uint32_t w : documents[d])
            if (w < V) {
                count[labels[d]][w] += 1.0;
                ids.push_back(w);
            }
        // Grouping first makes df count a word once per document, however often it repeats there.
        group_sorted(ids, tf);
        for (const auto& [w, c] : tf) df[w] += 1.0;
    }
    Rows rows(K, std::vector<double>(V, 0.0));
    // Every label negative: K rows of zeros.
    if (N == 0) return rows;
    std::vector<double> idf_doc(V), idf_cls(V);
    for (uint64_t w = 0; w < V; ++w) {
        // Smoothed idf, e.g. N=3, df=1 gives log(4/2)+1 ≈ 1.693; a word absent from all labelled
        // documents gets log(N+1)+1.
        idf_doc[w] = std::log((static_cast<double>(N) + 1.0) / (df[w] + 1.0)) + 1.0;
        double cdf = 0.0;
        // cdf is the number of classes whose raw count of w is positive; the class idf uses the
        // same smoothing over K.
        for (uint64_t c = 0; c < K; ++c) cdf += count[c][w] > 0.0 ? 1.0 : 0.0;
        idf_cls[w] = std::log((static_cast<double>(K) + 1.0) / (cdf + 1.0)) + 1.0;
    }
    for (size_t d = 0; d < D; ++d) {
        if (labels[d] < 0) continue;
        ids.clear();
        for (uint32_t w : documents[d])
            if (w < V) ids.push_back(w);
        group_sorted(ids, tf);
        double L = 0.0;
        for (auto& [w, v] : tf) {
            v *= idf_doc[w];
            L += v * v;
        }
        // A document with no in-vocabulary token adds nothing here but still counts in n[c], so it
        // lowers its class mean.
        if (L == 0.0) continue;
        const double norm = std::sqrt(L);
        for (const auto& [w, v] : tf) rows[labels[d]][w] += v / norm;
    }
    for (uint64_t c = 0; c < K; ++c) {
        // A class with no document keeps its zero row.
        if (n[c] == 0) continue;
        double sum = 0.0;
        for (uint64_t w = 0; w < V; ++w) {
            rows[c][w] = (rows[c][w] / static_cast<double>(n[c])) * idf_cls[w];
            sum += rows[c][w];
        }
        // Rows are scaled to sum 1 only when their sum is positive; otherwise they stay zero.
        if (sum > 0.0)
            for (double& x : rows[c]) x /= sum;
    }
    return rows;
}

// Per-task scratch of the approximate distribution.
struct WindowScratch {
    std::vector<uint32_t> ids;
    std::vector<std::pair<uint32_t, double>> weights;
};

// Fills `acc` (K entries) with one document's mixture: each window's weighted word counts are
// compared by cosine with every topic row, and passing similarities are summed.
void distribute_one(const std::vector<uint32_t>& doc, const Rows& topic_rows, const std::vector<double>& norms,
                    const std::vector<double>& idf, double min_similarity, uint64_t window, uint64_t stride,
                    bool reduce_frequent, WindowScratch& s, std::vector<double>& acc) {
    const uint64_t K = acc.size(), V = idf.size(), n = doc.size();
    std::fill(acc.begin(), acc.end(), 0.0);
    uint64_t seen = 0;
    // `seen` counts every window, including those with no in-vocabulary token.
    for_each_window(n, window, stride, [&](uint64_t start, uint64_t end) {
        s.ids.clear();
        for (uint64_t t = start; t < end; ++t)
            if (doc[t] < V) s.ids.push_back(doc[t]);
        ++seen;
        if (s.ids.empty()) return;
        group_sorted(s.ids, s.weights);
        double total = 0.0;
        for (auto& [w, c] : s.weights) {
            // With reduce_frequent a count of 4 becomes 2 before the idf weight.
            c = (reduce_frequent ? std::sqrt(c) : c) * idf[w];
            total += c * c;
        }
        // The negated test also rejects a NaN total.
        if (!(total > 0.0)) return;
        const double root = std::sqrt(total);
        // Topics beyond the supplied rows keep zero weight.
        for (uint64_t k = 0; k < K && k < topic_rows.size(); ++k) {
            // Rows of zero or NaN norm are skipped, so the division below never uses a zero norm.
            if (!(norms[k] > 0.0)) continue;
            const auto& row = topic_rows[k];
            double dot = 0.0;
            for (const auto& [w, c] : s.weights) dot += c * (w < row.size() ? row[w] : 0.0);
            const double sim = dot / (norms[k] * root);
            // Only strictly positive similarities count, so with min_similarity 0 a zero cosine
            // still adds nothing.
            if (sim > 0.0 && sim >= min_similarity) acc[k] += sim;
        }
    });
    double sum = 0.0;
    for (double v : acc) sum += v;
    // When nothing passed, every topic gets 1/K, e.g. 0.25 for K=4; an empty document has no
    // window and lands here too. The caller's num_topics check keeps K above zero.
    for (double& v : acc) v = seen > 0 && sum > 0.0 ? v / sum : 1.0 / static_cast<double>(K);
}

}  // namespace

Rows build_ctfidf(const Docs& documents, const Labels& labels, uint64_t V, const std::string& weighting, bool bm25,
                  bool reduce_frequent) {
    // Any other weighting, the empty string included, takes the c-TF-IDF path.
    if (weighting == "tfidf-idf") return tfidf_idf(documents, labels, V);
    return represent::ctfidf_weighted(documents, labels, V, bm25, reduce_frequent);
}

// The idf comes from class counts whatever the weighting, since the distribution uses it against
// either kind of row.
std::vector<double> idf_weights(const Docs& documents, const Labels& labels, uint64_t V, bool bm25) {
    return represent::ctfidf_idf(represent::class_counts(documents, labels, V), bm25);
}

Rows topic_word_from_ctfidf(const Rows& rows) {
    Rows out(rows);
    for (auto& row : out) {
        if (row.empty()) continue;
        double s = 0.0;
        for (double& x : row) {
            // Negatives and NaN (which fails the comparison) become 0.
            if (!(x >= 0.0)) x = 0.0;
            s += x;
        }
        // {2,-1,2} becomes {2,0,2} and then {0.5,0,0.5}; an all-zero row of 3 becomes 1/3 each.
        for (double& x : row) x = s > 0.0 ? x / s : 1.0 / static_cast<double>(row.size());
    }
    return out;
}

Rows approximate_distribution(const Docs& documents, const Rows& topic_rows, const std::vector<double>& idf,
                              double min_similarity, uint64_t num_topics, uint64_t window, uint64_t stride,
                              bool reduce_frequent) {
    const size_t D = documents.size();
    // No topics: one empty row per document.
    if (num_topics == 0) return Rows(D);
    // for_each_window needs window and stride of at least 1.
    window = std::max<uint64_t>(window, 1);
    stride = std::max<uint64_t>(stride, 1);
    // Topic norms are computed once and only read by the parallel chunks.
    std::vector<double> norms(topic_rows.size());
    for (size_t k = 0; k < topic_rows.size(); ++k) {
        double ss = 0.0;
        for (double x : topic_rows[k]) ss += x * x;
        norms[k] = std::sqrt(ss);
    }
    Rows out(D, std::vector<double>(num_topics));
    // Each document's row depends only on its own inputs, so the result does not depend on how
    // chunks are scheduled.
    par::for_each_chunk(D, 64, [&](size_t begin, size_t end) {
        WindowScratch s;
        s.ids.reserve(std::min<uint64_t>(window, 4096));
        for (size_t d = begin; d < end; ++d)
            distribute_one(documents[d], topic_rows, norms, idf, min_similarity, window, stride, reduce_frequent, s,
                           out[d]);
    });
    return out;
}

std::optional<std::pair<size_t, size_t>> most_similar_pair(const Rows& rows) {
    std::optional<std::pair<size_t, size_t>> best;
    // Starting at minus infinity lets the first finite cosine win; strict > keeps the first pair
    // on ties, and NaN never compares greater.
    double best_sim = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = i + 1; j < rows.size(); ++j) {
            const double sim = represent::cosine_prefix(rows[i], rows[j]);
            if (sim > best_sim) {
                best_sim = sim;
                best = {i, j};
            }
        }
    return best;
}

void BertopicModel::rebuild(const Docs& documents, uint64_t V, bool bm25, bool reduce_frequent_now, uint64_t window,
                            uint64_t stride) {
    num_topics = embed_cluster::topic_count(labels);
    // ctfidf must precede doc_topic, which also needs idf and the updated reduce_frequent.
    ctfidf = build_ctfidf(documents, labels, V, weighting, bm25, reduce_frequent_now);
    idf = idf_weights(documents, labels, V, bm25);
    reduce_frequent = reduce_frequent_now;
    topic_word = topic_word_from_ctfidf(ctfidf);
    doc_topic = approximate_distribution(documents, ctfidf, idf, min_similarity, num_topics, window, stride,
                                         reduce_frequent);
}

BertopicModel fit_model(const Docs& documents, uint64_t V, const Rows& embeddings,
                        const embed_cluster::ClusterSettings& cs, const DescribeSettings& ds,
                        const ProgressFn& progress) {
    // The posterior is requested only for GMM without a merge target, so its columns match the
    // unmerged labels.
    const bool posterior_path = cs.clusterer == "gmm" && !ds.nr_topics;
    embed_cluster::PassResult pass = embed_cluster::reduce_and_cluster(embeddings, cs, posterior_path, progress);
    if (!progress.keep_going_now()) return {};
    Labels labels = std::move(pass.labels);
    if (ds.nr_topics) {
        // A target of 0 is treated as 1.
        const uint64_t target = std::max<uint64_t>(*ds.nr_topics, 1);
        for (uint64_t K = pass.num_topics; K > target; --K) {
            if (!progress.keep_going()) return {};
            // Rows are rebuilt from the current labels each round, because the previous merge
            // changed them.
            const Rows rows = build_ctfidf(documents, labels, V, ds.weighting, ds.bm25, ds.reduce_frequent);
            const auto pair = most_similar_pair(rows);
            // Stops merging when no pair exists: fewer than two rows, or every cosine NaN.
            if (!pair) break;
            const auto [i, j] = *pair;
            // Label j folds into i (i < j) and labels above j shift down, keeping ids contiguous:
            // with i=1, j=3, 3→1, 4→3, 5→4; negative labels stay.
            for (int64_t& l : labels) {
                if (l == static_cast<int64_t>(j))
                    l = static_cast<int64_t>(i);
                else if (l > static_cast<int64_t>(j))
                    --l;
            }
        }
    }
    BertopicModel m;
    m.weighting = ds.weighting;
    m.min_similarity = ds.min_similarity;
    m.reduce_frequent = ds.reduce_frequent;
    // Counted from the final labels, so that every derived row matches it even when a merge
    // emptied the topic above the last occupied one.
    m.num_topics = embed_cluster::topic_count(labels);
    m.labels = std::move(labels);
    m.ctfidf = build_ctfidf(documents, m.labels, V, ds.weighting, ds.bm25, ds.reduce_frequent);
    m.idf = idf_weights(documents, m.labels, V, ds.bm25);
    m.topic_word = topic_word_from_ctfidf(m.ctfidf);
    if (!progress.keep_going_now()) return {};
    // Posterior rows are renormalised; a zero-sum row becomes uniform.
    if (pass.posterior) {
        m.doc_topic = std::move(*pass.posterior);
        for (auto& row : m.doc_topic) {
            double sum = 0.0;
            for (double v : row) sum += v;
            for (double& v : row) v = sum > 0.0 ? v / sum : 1.0 / static_cast<double>(m.num_topics);
        }
    } else {
        m.doc_topic = approximate_distribution(documents, m.ctfidf, m.idf, ds.min_similarity, m.num_topics, ds.window,
                                               ds.stride, ds.reduce_frequent);
    }
    return m;
}

}  // namespace morvel::bertopic
