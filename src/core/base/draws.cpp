/*
 * Keeps thinned theta draws during Gibbs fits and packs them for saving. for_fit fixes the keep
 * count and interval, and maybe_collect, called after each sweep, builds a draw when the sweep is
 * due and appends it with the oldest beyond the cap dropped. draws_to_flat or stack_draws then
 * turn the kept draws into one dense array. theta_draw_memory_warning and alloc_draw_cells size
 * the storage beforehand with overflow-aware arithmetic.
 */
#include "base/draws.h"

#include <algorithm>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "base/error.h"
#include "base/loop.h"

namespace morvel {

ThetaDrawOpts ThetaDrawOpts::for_fit(bool keep_draws, uint64_t num_draws, uint64_t iters) {
    // Not keeping, or keeping zero draws, gives keep = 0 and interval = 0, and no sweep is ever
    // due.
    if (!keep_draws || num_draws == 0) return {};
    const unsigned __int128 twice = static_cast<unsigned __int128>(num_draws) * 2;
    // For example, 1000 sweeps and 100 draws give an interval of 5; 50 sweeps and 100 draws give
    // 50 / 200 = 0, raised to 1.
    return {num_draws, std::max<uint64_t>(1, static_cast<uint64_t>(iters / twice))};
}

bool ThetaDrawOpts::due(uint64_t iteration) const { return loop::fires(iteration, interval); }

void ThetaDrawOpts::maybe_collect(std::vector<ThetaDraw>& kept, uint64_t iteration,
                                  const std::vector<std::vector<double>>& counts,
                                  const std::vector<std::vector<double>>& priors) const {
    if (!due(iteration)) return;
    // Only documents present in both tables get a row.
    const size_t docs = std::min(counts.size(), priors.size());
    ThetaDraw draw(docs);
    for (size_t d = 0; d < docs; ++d) {
        const auto& c = counts[d];
        const auto& a = priors[d];
        // The two totals are formed separately and then added (not one running sum).
        double count_sum = 0.0, prior_sum = 0.0;
        for (double x : c) count_sum += x;
        for (double x : a) prior_sum += x;
        const double s = count_sum + prior_sum;
        // Only topics present in both rows are written.
        const size_t k_max = std::min(c.size(), a.size());
        auto& row = draw[d];
        row.resize(k_max);
        for (size_t k = 0; k < k_max; ++k) row[k] = static_cast<float>((c[k] + a[k]) / s);
    }
    // keep is clamped to SIZE_MAX to fit push_capped's size_t cap.
    push_capped(kept, std::move(draw), static_cast<size_t>(std::min<uint64_t>(keep, SIZE_MAX)));
}

namespace {
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    // Saturates at the uint64 maximum, so an oversized product still exceeds the threshold instead
    // of wrapping small.
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
}  // namespace

std::optional<std::string> theta_draw_memory_warning(bool keep_draws, uint64_t num_draws, uint64_t num_docs,
                                                     uint64_t num_topics) {
    if (!keep_draws || num_draws == 0) return std::nullopt;
    const uint64_t values = sat_mul(sat_mul(num_draws, num_docs), num_topics);
    // 2^27 float values is 512 MiB; anything up to that gives no warning.
    if (values <= (uint64_t{1} << 27)) return std::nullopt;
    // Four bytes per value, shifted into MiB. For example, 200 draws x 10000 docs x 100 topics is
    // 2e8 values, about 762 MB.
    const uint64_t mb = sat_mul(values, 4) >> 20;
    return fmt::format(
        "keep_theta_draws will retain ~{} MB of MCMC theta draws ({} draws x {} docs x {} topics, f32). "
        "Pass keep_theta_draws=False, or a smaller num_theta_draws, to avoid this.",
        mb, num_draws, num_docs, num_topics);
}

std::vector<float> alloc_draw_cells(uint64_t num_draws, uint64_t num_docs, uint64_t num_topics) {
    uint64_t cells = 0;
    if (__builtin_mul_overflow(num_draws, num_docs, &cells) || __builtin_mul_overflow(cells, num_topics, &cells) ||
        cells > std::vector<float>().max_size())
        throw std::bad_alloc();
    return std::vector<float>(static_cast<size_t>(cells), 0.0f);
}

std::optional<std::vector<float>> draws_to_flat(const std::vector<ThetaDraw>& draws, size_t num_draws,
                                                size_t num_docs, size_t num_topics,
                                                std::optional<std::span<const size_t>> index_map) {
    if (draws.empty()) return std::nullopt;
    MORVEL_ASSERT(draws.size() <= num_draws, "more theta draws than the result array holds");
    size_t cells = 0;
    // Unlike alloc_draw_cells, an overflowing shape here panics.
    if (__builtin_mul_overflow(num_draws, num_docs, &cells) || __builtin_mul_overflow(cells, num_topics, &cells))
        panic("theta draw array too large");
    std::vector<float> out(cells, 0.0f);
    for (size_t i = 0; i < draws.size(); ++i) {
        const ThetaDraw& draw = draws[i];
        for (size_t j = 0; j < draw.size(); ++j) {
            const auto& row = draw[j];
            if (row.empty()) continue;
            size_t doc = j;
            if (index_map) {
                MORVEL_ASSERT(j < index_map->size(), "theta draw row without a document index");
                doc = (*index_map)[j];
            }
            MORVEL_ASSERT(doc < num_docs, "theta draw row outside the document range");
            MORVEL_ASSERT(row.size() <= num_topics, "theta draw row longer than the topic count");
            // Draw i, document doc starts at (i * num_docs + doc) * num_topics; a shorter row
            // leaves its tail at zero.
            std::copy(row.begin(), row.end(), out.begin() + static_cast<std::ptrdiff_t>((i * num_docs + doc) * num_topics));
        }
    }
    return out;
}

std::optional<arrays::Arr3f32> stack_draws(std::vector<std::vector<float>>&& draws, size_t num_docs,
                                           size_t num_topics) {
    if (draws.empty()) return std::nullopt;
    arrays::Arr3f32 a{draws.size(), num_docs, num_topics, {}};
    a.data.reserve(draws.size() * num_docs * num_topics);
    for (const auto& d : draws) {
        // Every draw must hold exactly num_docs * num_topics values, appended oldest first.
        MORVEL_ASSERT(d.size() == num_docs * num_topics, "theta draw has the wrong size");
        a.data.insert(a.data.end(), d.begin(), d.end());
    }
    // The caller's vector is emptied; the values now live in the returned array.
    draws.clear();
    return a;
}

}  // namespace morvel
