// The result surface of the Gibbs families that keep estimates rather than their count state
// (gibbs::Estimates: DMR, LabeledLDA), bound once for both: the matrices, the training vocabulary
// and document facts, the trace and flags, the kept draws, the settable topic names, top_words
// and coherence, and save/load. Each class adds its `settings`, `seed`, `num_topics`, `alpha`,
// repr and own members; the topic-name length rule follows its state's topic_count().
#pragma once
#include <cstdint>

#include "python/frame/surface.h"

namespace morvel::python {

template <class State>
ModelClass<State>& bind_estimate_results(ModelClass<State>& c, uint8_t save_tag) {
    c.save_load(save_tag).topic_members().theta_draws_member().doc_lengths_member();
    return c;
}

}  // namespace morvel::python
