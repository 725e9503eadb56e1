// Document co-occurrence of selected word pairs, shared by the coherence and inspection scores.
// Words of interest carry dense local numbers; only the pairs a score reads are counted.
#pragma once
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morvel::eval {

inline constexpr uint32_t kNoLocal = UINT32_MAX;

// Unordered pairs of distinct local numbers, numbered by slot in first-seen order.
class PairSlots {
public:
    uint32_t slot(uint32_t a, uint32_t b) {
        const uint32_t lo = a < b ? a : b, hi = a < b ? b : a;
        const auto [it, fresh] = slot_of_.try_emplace((static_cast<uint64_t>(lo) << 32) | hi,
                                                     static_cast<uint32_t>(pairs_.size()));
        if (fresh) pairs_.emplace_back(lo, hi);
        return it->second;
    }
    size_t size() const { return pairs_.size(); }
    // (lower, higher) local number of each slot.
    const std::vector<std::pair<uint32_t, uint32_t>>& pairs() const { return pairs_; }

private:
    std::unordered_map<uint64_t, uint32_t> slot_of_;
    std::vector<std::pair<uint32_t, uint32_t>> pairs_;
};

struct DocCounts {
    std::vector<uint64_t> words;  // documents holding each local word
    std::vector<uint64_t> pairs;  // documents holding both words of each slot
};

// Counts over `docs`; `local[id]` is the local number of word id (kNoLocal, or an id beyond the
// table, for words of no interest). Integer counts merge exactly, so any pool size gives the same.
DocCounts count_documents(const std::vector<std::vector<uint32_t>>& docs, std::span<const uint32_t> local,
                          uint32_t num_local, const PairSlots& slots);

}  // namespace morvel::eval
