// The arithmetic of the reply-thread model's supervision: seed pseudocounts for matched words and
// prevalence-anchor targets in log-odds coordinates.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace morvel::thread_tm {

enum class SeedPrior { frequency, uniform };

// (topic, word, pseudocount) for each topic in order and each of its matched words in the given
// order: `strength` when given, else count(w) * weight * 100 ("frequency") or 100 * weight.
std::vector<std::tuple<uint64_t, uint64_t, double>> seed_pseudocounts(
    const std::vector<std::vector<uint64_t>>& matched, std::span<const uint64_t> word_counts, SeedPrior prior,
    double weight, std::optional<double> strength);

// The K-1 log-ratios of a K-entry topic mix against its last topic, every entry floored at 1e-9.
std::vector<double> anchor_target(std::span<const double> mix);

}  // namespace morvel::thread_tm
