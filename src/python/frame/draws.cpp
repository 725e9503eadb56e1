/*
 * Python ends of the core theta-draw helpers: the core's memory advice, when there is any, becomes
 * a UserWarning through warn, and the flat buffer of kept draws becomes a float32 array of shape
 * (num_draws, num_docs, num_topics), or nullopt.
 */
#include "python/frame/draws.h"

#include "python/frame/checks.h"
#include "python/frame/ndarray.h"

namespace morvel::python {

void warn_theta_draw_memory(bool keep_draws, uint64_t num_draws, uint64_t num_docs, uint64_t num_topics) {
    auto msg = theta_draw_memory_warning(keep_draws, num_draws, num_docs, num_topics);
    if (msg) warn(*msg);
}

std::optional<nb::object> draws_to_array3(const std::vector<ThetaDraw>& draws, size_t num_draws, size_t num_docs,
                                          size_t num_topics, std::optional<std::span<const size_t>> index_map) {
    auto flat = draws_to_flat(draws, num_draws, num_docs, num_topics, index_map);
    if (!flat) return std::nullopt;
    return arrays::numpy_f32_3d(num_draws, num_docs, num_topics, std::move(*flat));
}

}  // namespace morvel::python
