#include "models/nmf/class_state.h"

#include "base/save.h"

namespace morvel::nmf {

void validate_class_fit(const ClassFit& fit, uint64_t num_topics) {
    if (num_topics == 0) save::invalid("num_topics is 0");
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), num_topics);
    if (fit.fitted) save::require_present("corpus", fit.corpus);
    corpus::require_valid(fit.corpus);
}

}  // namespace morvel::nmf
