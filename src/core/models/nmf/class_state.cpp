/*
 * Shared load checks and fit bookkeeping: validate_class_fit gates a loaded record, restored_dims
 * then reads the dimensions a restored model must match, and finish records a new fit.
 */
#include "models/nmf/class_state.h"

#include "base/checks.h"
#include "base/save.h"

namespace morvel::nmf {

void validate_class_fit(const ClassFit& fit, uint64_t num_topics) {
    if (num_topics == 0) save::invalid("num_topics is 0");
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), num_topics);
    if (fit.fitted) save::require_present("corpus", fit.corpus);
    corpus::require_valid(fit.corpus);
}

void ClassFit::finish(uint64_t num_topics, corpus::Corpus training) {
    fitted = true;
    // Names are replaced on every finish, so a refit discards any names kept from before.
    topic_names = checks::default_topic_names(num_topics);
    corpus = std::move(training);
}

std::optional<CorpusDims> restored_dims(const ClassFit& fit, bool model_present,
                                        const std::optional<uint64_t>& vocab_size) {
    if (!fit.fitted || !model_present) return std::nullopt;
    // Dereferencing fit.corpus here relies on validate_class_fit having checked that a fitted
    // record carries its corpus.
    const CorpusDims dims{fit.corpus->vocabulary.size(), fit.corpus->documents.size()};
    if (vocab_size && *vocab_size != dims.V)
        save::invalid(fmt::format("vocab_size is {} but the corpus has {} words", *vocab_size, dims.V));
    return dims;
}

}  // namespace morvel::nmf
