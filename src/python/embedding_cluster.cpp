/*
 * Validates and normalises the settings of the embedding-clustering models, supplies their
 * per-setting docstrings, and checks and converts data around a fit. check_cluster_settings runs
 * the parse helpers in a fixed order and writes the resolved values back into the same
 * ClusterSettings (use_umap, clusterer, num_clusters, umap, min_samples), so later code reads the
 * resolved fields rather than the raw arguments. cluster_row_doc serves type and text for each
 * setting from one static table. After a fit, emit_cluster_diagnostics looks at the labels for
 * degenerate outcomes, while to_groups, stored_coherence and doc_embedding_rows turn Python input
 * or stored training data into the shapes other methods take.
 */
#include "python/embedding_cluster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/format.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/registry.h"

namespace morvel::python {

// Linear search by exact name; a setting with no table entry throws logic_error, so each
// documented setting needs a row here.
std::pair<const char*, const char*> cluster_row_doc(std::string_view name) {
    struct Entry {
        std::string_view name;
        const char* type;
        const char* text;
    };
    // Entries built from MORVEL_DOC_ macros splice their text in at compile time; n_neighbors
    // appends a sentence by string-literal concatenation.
    static constexpr Entry kDocs[] = {
        {"n_components", "int",
         "Number of dimensions the document embeddings are reduced to before clustering. 0, or a value at least "
         "the embeddings' width, switches the reduction off and the clusterer sees the raw embeddings. A handful "
         "(5 by default) suits density clustering; reducing further loses detail."},
        {"min_cluster_size", "int",
         "Smallest group of documents that HDBSCAN accepts as a topic (>= 2). Larger values give fewer, broader "
         "topics and more noise; smaller ones many small topics. Used by clusterer='hdbscan' only."},
        {"min_samples", "int or None",
         "Neighbours HDBSCAN counts to judge a point's density: larger values make it more conservative (more "
         "documents left as noise, -1). None, or 0, uses min_cluster_size."},
        {"reducer", "{'umap', 'pca'}",
         "How the embeddings are reduced to n_components dimensions:\n"
         "- 'umap': a seeded UMAP layout that keeps each document's close neighbours together; the usual "
         "choice before HDBSCAN, and the costly part of a fit (it compares every pair of documents).\n"
         "- 'pca': principal components, each reduced row then scaled to unit length; deterministic and fast, "
         "keeps the global geometry, but separates curved or uneven clusters less well."},
        {"n_neighbors", "int", MORVEL_DOC_N_NEIGHBORS " Used with reducer='umap' only."},
        {"clusterer", "{'hdbscan', 'louvain', 'leiden', 'kmeans', 'gmm', 'agglomerative'}",
         "How the reduced documents are grouped into topics:\n"
         "- 'hdbscan': density clustering; finds the number of topics itself and leaves documents in sparse "
         "regions as noise (label -1). Tuned by min_cluster_size and min_samples.\n"
         "- 'louvain': communities of the k-nearest-neighbour graph (knn_neighbors) by modularity with "
         "`resolution`; finds the number of topics itself, every document gets one.\n"
         "- 'leiden': as 'louvain', with a refinement that keeps every community connected.\n"
         "- 'kmeans': k-means (k-means++ start) into num_clusters topics.\n"
         "- 'gmm': a Gaussian mixture with diagonal covariances of num_clusters components.\n"
         "- 'agglomerative': average-linkage merging down to num_clusters topics (holds an n x n distance "
         "matrix, so it suits a few thousand documents at most)."},
        {"num_clusters", "int or None",
         "Number of topics for clusterer 'kmeans', 'gmm' or 'agglomerative' (required there, >= 1; at most the "
         "number of documents is used). Ignored, and reported as None, for the other clusterers."},
        {"resolution", "float",
         "Modularity resolution of 'louvain' and 'leiden' (finite, > 0): larger values give more, smaller "
         "topics."},
        {"knn_neighbors", "int",
         "Neighbours of each document in the graph that 'louvain' and 'leiden' partition (>= 1; at most the "
         "number of documents less one is used). Larger values merge communities into fewer topics."},
        {"diagnostics", "bool",
         "After a fit, warn when the clustering looks degenerate: one topic holding most documents, more than "
         "half the documents left as noise, or many more topics than the corpus supports. The warnings say "
         "which setting to change; False silences them."},
        {"min_dist", "float", MORVEL_DOC_MIN_DIST},
        {"spread", "float", MORVEL_DOC_SPREAD},
        {"n_epochs", "int", MORVEL_DOC_N_EPOCHS},
        {"negative_sample_rate", "int", MORVEL_DOC_NEGATIVE_SAMPLE_RATE},
        {"repulsion_strength", "float", MORVEL_DOC_REPULSION_STRENGTH},
        {"metric", "{'cosine', 'euclidean'}", MORVEL_DOC_METRIC},
        {"seed", "int",
         "Seed of every random draw of a fit (the UMAP layout, the k-means++ start, the graph clusterers' visit "
         "order). The same data, settings and seed give the same topics, bit for bit, on any machine and "
         "worker count."},
    };
    for (const Entry& e : kDocs)
        if (e.name == name) return {e.type, e.text};
    throw std::logic_error("no docstring entry for this embedding-clustering setting");
}

// Exact, case-sensitive match: "umap" gives true, "pca" false, anything else such as "UMAP" raises
// ValueError.
bool parse_reducer(const std::string& name) {
    if (name == "umap") return true;
    if (name == "pca") return false;
    throw ValueError(fmt::format("unknown reducer {}; expected 'pca' or 'umap'", quote(name)));
}

// Self-sizing clusterers return nullopt and ignore num_clusters; fixed-K ones need a positive
// count, e.g. ("kmeans", 8) gives {"kmeans", 8}, while ("kmeans", 0) or a missing count raises.
std::pair<std::string, std::optional<uint64_t>> parse_clusterer(const std::string& name,
                                                                std::optional<int64_t> num_clusters) {
    if (name == "hdbscan" || name == "louvain" || name == "leiden") return {name, std::nullopt};
    if (name == "kmeans" || name == "gmm" || name == "agglomerative") {
        if (!num_clusters)
            throw ValueError(
                fmt::format("clusterer={} needs num_clusters (the number of clusters to form)", quote(name)));
        if (*num_clusters <= 0) throw ValueError(fmt::format("num_clusters must be >= 1, got {}", *num_clusters));
        return {name, static_cast<uint64_t>(*num_clusters)};
    }
    throw ValueError(fmt::format(
        "unknown clusterer {}; expected 'hdbscan', 'louvain', 'leiden', 'kmeans', 'gmm', or 'agglomerative'",
        quote(name)));
}

// resolution is tested before knn_neighbors, so when both are bad the resolution error is raised;
// valid inputs come back unchanged.
std::pair<uint64_t, double> parse_graph_params(uint64_t knn_neighbors, double resolution) {
    if (!checks::finite_positive(resolution))
        throw ValueError(fmt::format("resolution must be a positive finite number, got {}", fmt_real(resolution)));
    if (knn_neighbors == 0) throw ValueError("knn_neighbors must be >= 1");
    return {knn_neighbors, resolution};
}

// Checks run in order min_cluster_size, reducer, clusterer, graph parameters, UMAP parameters,
// then min_samples, which decides which error a caller sees first; resolved values overwrite
// fields of s in place.
void check_cluster_settings(embed_cluster::ClusterSettings& s) {
    if (s.min_cluster_size < 2) throw ValueError("min_cluster_size must be >= 2");
    s.use_umap = parse_reducer(s.reducer_arg);
    auto [clusterer, count] = parse_clusterer(s.clusterer, s.num_clusters_arg);
    s.clusterer = std::move(clusterer);
    s.num_clusters = count;
    parse_graph_params(s.knn_neighbors, s.resolution);
    s.umap = parse_umap_params(s.umap.n_epochs, s.umap.negative_sample_rate, s.umap.metric, s.umap.min_dist,
                               s.umap.spread, s.umap.repulsion_strength);
    // A None min_samples takes min_cluster_size, e.g. min_cluster_size=15 gives min_samples=15.
    s.min_samples = s.min_samples_arg.value_or(s.min_cluster_size);
}

void emit_cluster_diagnostics(std::string_view model, const std::string& clusterer, uint64_t num_topics,
                              const std::vector<int64_t>& labels) {
    const size_t n = labels.size();
    // No labels, no warnings; this also keeps the noise share below from dividing by zero.
    if (n == 0) return;
    const bool self_sizing = clusterer == "hdbscan" || clusterer == "louvain" || clusterer == "leiden";
    const uint64_t K = num_topics;
    // The dominance warning applies only to self-sizing clusterers and corpora of at least 200
    // documents.
    if (self_sizing && n >= 200) {
        std::vector<uint64_t> sizes(K, 0);
        uint64_t assigned = 0;
        for (int64_t l : labels) {
            if (l >= 0) ++assigned;
            // Labels at or above K count as assigned but fill no bucket, so share uses all
            // assigned labels as the denominator.
            if (l >= 0 && static_cast<uint64_t>(l) < K) ++sizes[l];
        }
        // With K == 0 the sizes vector is empty, so max_element is skipped.
        const uint64_t largest = K ? *std::max_element(sizes.begin(), sizes.end()) : 0;
        const double share = assigned ? static_cast<double>(largest) / static_cast<double>(assigned) : 0.0;
        // Fewer than three topics warns whatever the share; otherwise e.g. 500 of 700 assigned
        // documents in one topic gives share 0.714 and warns.
        if (K < 3 || share >= 0.6) {
            // Clamped to the uint32 range before the cast below.
            const double pct = std::clamp(std::round(share * 100.0), 0.0, 4294967295.0);
            warn(fmt::format(
                "{}: clustering produced {} topic(s) from {} documents, with the largest holding {}% of the "
                "assigned documents. This can be the corpus's genuine density structure at this min_cluster_size "
                "(it matches what the reference umap+HDBSCAN pipeline finds), not necessarily an error. For finer "
                "or more numerous topics, lower min_cluster_size, or use a fixed-K clusterer "
                "(clusterer=\"kmeans\", num_clusters=...) or nr_topics.",
                model, K, n, static_cast<uint32_t>(pct)));
        }
    }
    // Applies to every clusterer; e.g. 600 noise labels among 1000 documents gives 60% and warns.
    const double noise_share = static_cast<double>(embed_cluster::noise_count(labels)) / static_cast<double>(n);
    if (noise_share > 0.5)
        warn(fmt::format("{}: {}% of documents were left unassigned (-1 noise). Lower min_cluster_size/min_samples, "
                         "or switch to a clusterer that assigns every document (clusterer=\"leiden\", or "
                         "\"kmeans\"/\"gmm\" with num_clusters).",
                         model, static_cast<int64_t>(std::llround(noise_share * 100.0))));
    // Over-split needs at least 21 topics and more than one per ten documents: n=300 with K=31
    // warns, with K=25 it does not.
    if (self_sizing && n >= 200 && K >= 21 && static_cast<double>(K) > static_cast<double>(n) / 10.0) {
        // The advice depends on the clusterer: HDBSCAN is pointed to other clusterers, the graph
        // clusterers to resolution or knn_neighbors.
        const char* hint = clusterer == "hdbscan"
                               ? "consider clusterer=\"kmeans\"/\"gmm\" with num_clusters, or clusterer=\"leiden\""
                               : "lower `resolution` (or raise `knn_neighbors`)";
        warn(fmt::format("{}: discovered {} topics from {} documents, which may be an over-split; {}.", model, K, n,
                         hint));
    }
}

// Reads a sequence of sequences of non-negative ints; every error names "groups", and an empty
// inner sequence gives an empty group.
std::vector<std::vector<uint64_t>> to_groups(nb::handle h) {
    std::vector<std::vector<uint64_t>> groups;
    for_each_item(sequence_items("groups", h), [&](nb::handle g) {
        std::vector<uint64_t>& group = groups.emplace_back();
        for_each_item(sequence_items("groups", g), [&](nb::handle t) { group.push_back(to_u64("groups", t)); });
    });
    return groups;
}

// Rebuilds a reference corpus from the stored token ids with generated names doc_0, doc_1, ...,
// one per document, then scores the topic-word rows against it.
nb::object stored_coherence(const std::vector<std::string>& vocabulary,
                            const std::vector<std::vector<uint32_t>>& documents,
                            const std::vector<std::vector<double>>& topic_word, const CoherenceArgs& a) {
    std::vector<std::string> names;
    names.reserve(documents.size());
    for (size_t d = 0; d < documents.size(); ++d) names.push_back(fmt::format("doc_{}", d));
    const corpus::Corpus reference = corpus::with_counts(vocabulary, documents, std::move(names));
    return rows_coherence(reference, topic_word, a);
}

// Checks run in order: row count against D, finiteness, equal widths, nonzero width; D == 0 with
// no rows passes and returns empty.
Rows doc_embedding_rows(nb::handle h, size_t D) {
    Rows rows = parse_feature_rows(h);
    if (rows.size() != D)
        throw ValueError(fmt::format("doc_embeddings has {} rows but corpus has {} documents", rows.size(), D));
    error::check_all_finite_2d("doc_embeddings", rows);
    // The engines take one width from the first row.
    const size_t E = rows.empty() ? 0 : rows[0].size();
    if (std::any_of(rows.begin(), rows.end(), [E](const auto& r) { return r.size() != E; }))
        throw ValueError("doc_embeddings has ragged rows; every document vector must have the same length");
    // Only reached with equal widths, so one zero-width row means every row is empty.
    if (!rows.empty() && E == 0) throw ValueError("doc_embeddings has zero-width rows");
    return rows;
}

}  // namespace morvel::python
