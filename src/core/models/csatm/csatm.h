// The comment-thread model without Python: collapsed Gibbs over a reply forest in which every
// token counts with its document's popularity (a weighted count of its reply subtree), and each
// document's topic mixture is afterwards smoothed toward its ancestors.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/progress.h"
#include "corpus/corpus.h"

namespace morvel::csatm {

using Rows = std::vector<std::vector<double>>;

// The weight of reply distance i, chosen by name: "arithmetic" max(c - i d, 0), "geometric"
// c d^i, "harmonic" (c + i d)^-g. Any other name runs as arithmetic (a loaded object keeps the
// name it was saved with).
struct WeightSeq {
    enum class Kind { Arithmetic, Geometric, Harmonic };
    Kind kind = Kind::Arithmetic;
    double c = 1.0, d = 0.5, g = 1.0;

    static WeightSeq from_name(const std::string& name, double c, double d, double g);
    double weight(uint64_t i) const;
};

// The fitted result.
struct CSATMModel {
    Rows topic_word;                    // K x V
    Rows doc_topic;                     // D x K, smoothed
    Rows doc_topic_raw;                 // D x K
    std::vector<double> popularity;     // D, before the lambda_ factor
    std::vector<uint64_t> doc_lengths;  // D
};

struct FitSettings {
    uint64_t num_topics = 1;
    double alpha = 0.1, beta = 0.01, lambda = 0.1;
    WeightSeq weights;
    uint64_t seed = 13;
    uint64_t iters = 1000;
};

// The caller's parent list over the `supplied` input documents, checked (length, then each
// entry's range before its self-reference, then cycles after all entries) and mapped onto the
// documents the corpus kept (`kept[j]` the input position of kept document j): a parent that was
// dropped makes a root. Without a list every kept document is a root. ValueError on a bad list.
std::vector<int64_t> prepare_parents(const std::optional<std::vector<int64_t>>& parents, uint64_t supplied,
                                     std::span<const uint64_t> kept);

// Popularity of every document: its reply subtree's counts per distance, weighted by `w`.
// `parents` must describe a forest (-1 roots).
std::vector<double> popularity(std::span<const int64_t> parents, const WeightSeq& w);

// Each document's raw row averaged with its ancestors' rows, weighted by distance; a zero total
// keeps the raw row.
Rows smooth(const Rows& raw, std::span<const int64_t> parents, const WeightSeq& w);

// The whole fit: popularity and token weights, random start, `iters` sweeps, estimates,
// smoothing. Preconditions: at least one document, `parents` a forest over them, K >= 1. Nothing
// when `stop` asked to stop (it is asked between documents).
std::optional<CSATMModel> fit_csatm(const corpus::Corpus& corpus, std::span<const int64_t> parents,
                                    const FitSettings& s, const ProgressFn& stop = {});

}  // namespace morvel::csatm
