// Thinned posterior draws of document-topic proportions (theta), kept during Gibbs fits.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/arrays.h"

namespace morvel {

// One draw: per document, its topic proportions as 32-bit floats.
using ThetaDraw = std::vector<std::vector<float>>;

// Append `draw` and drop the oldest entries beyond `cap`, so the list holds the `cap` most recent.
template <class T>
void push_capped(std::vector<T>& draws, T draw, size_t cap) {
    if (cap == 0) {
        draws.clear();  // every draw is dropped at once
        return;
    }
    draws.push_back(std::move(draw));
    if (draws.size() > cap) draws.erase(draws.begin(), draws.begin() + static_cast<std::ptrdiff_t>(draws.size() - cap));
}

struct ThetaDrawOpts {
    uint64_t keep = 0;      // most draws kept (the most recent stay)
    uint64_t interval = 0;  // thinning interval in iterations; 0 never draws

    // The schedule of a Gibbs fit of `iters` sweeps: `num_draws` kept when `keep_draws` is set,
    // one every max(1, floor(iters / (2 num_draws))) sweeps; nothing otherwise. 2 num_draws is
    // formed in 128 bits, so a huge count cannot wrap the divisor to 0 (the interval is then 1).
    static ThetaDrawOpts for_fit(bool keep_draws, uint64_t num_draws, uint64_t iters);

    // Whether a draw is taken after sweep `iteration` (counted from 1).
    bool due(uint64_t iteration) const;

    // After iteration `iteration` (counted from 1): when it is a multiple of `interval`, append the
    // draw theta[d][k] = (counts[d][k] + priors[d][k]) / (sum counts[d] + sum priors[d]) over the
    // documents present in both `counts` and `priors`, capped at `keep`.
    void maybe_collect(std::vector<ThetaDraw>& kept, uint64_t iteration, const std::vector<std::vector<double>>& counts,
                       const std::vector<std::vector<double>>& priors) const;
};

// The memory advice for keeping draws, or nothing when the draws stay within 2^27 values:
// "keep_theta_draws will retain ~{MB} MB of MCMC theta draws (...)".
std::optional<std::string> theta_draw_memory_warning(bool keep_draws, uint64_t num_draws, uint64_t num_docs,
                                                     uint64_t num_topics);

// A zeroed row-major (num_draws, num_docs, num_topics) buffer for draws written in place. The
// cell count is formed with checked multiplication; a size that overflows or cannot be allocated
// is std::bad_alloc (MemoryError), so an impossible request fails before any draw is taken.
std::vector<float> alloc_draw_cells(uint64_t num_draws, uint64_t num_docs, uint64_t num_topics);

// The kept draws as a dense row-major (num_draws, num_docs, num_topics) array, zeros where a draw
// has no value; nothing when no draw was kept. Row j of a draw goes to document j, or to
// index_map[j] when a map is given; empty rows are skipped. A row or draw outside the shape is a
// caller bug (Panic).
std::optional<std::vector<float>> draws_to_flat(const std::vector<ThetaDraw>& draws, size_t num_draws,
                                                size_t num_docs, size_t num_topics,
                                                std::optional<std::span<const size_t>> index_map = std::nullopt);

// Flat draws (each num_docs x num_topics, oldest first) stacked into the saved 3-D form; nothing
// when no draw was kept. The draws are consumed.
std::optional<arrays::Arr3f32> stack_draws(std::vector<std::vector<float>>&& draws, size_t num_docs,
                                           size_t num_topics);

}  // namespace morvel
