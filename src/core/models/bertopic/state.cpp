/*
 * Checks a loaded BERTopic record and fills its defaults. validate rejects unknown weightings or
 * clusterers and document word ids at or past the vocabulary size. It also rejects any model
 * dimension disagreeing with the vocabulary size V, document count D or num_topics K. loaded then
 * fills an empty model weighting and empty topic names.
 */
#include "models/bertopic/state.h"

#include <cmath>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/save.h"

namespace morvel::bertopic {
namespace {

// The empty weighting is accepted because loaded reads it as "c-tf-idf".
bool known_weighting(const std::string& w) { return w.empty() || w == "c-tf-idf" || w == "tfidf-idf"; }

}  // namespace

void BertopicState::validate() const {
    if (!known_weighting(settings.weighting)) save::invalid(fmt::format("unknown weighting {}", settings.weighting));
    if (!embed_cluster::known_clusterer(settings.clusterer))
        save::invalid(fmt::format("unknown clusterer {}", settings.clusterer));
    const uint64_t V = fit.vocabulary.size(), D = fit.documents.size();
    for (size_t d = 0; d < D; ++d) save::require_ids_below(fmt::format("document {}", d), fit.documents[d], V);
    // Without a model only settings and documents are checked.
    if (!fit.model) return;
    const BertopicModel& m = *fit.model;
    if (!known_weighting(m.weighting)) save::invalid(fmt::format("unknown model weighting {}", m.weighting));
    // The default of approximate_distribution: the setting's rule and message.
    if (!std::isfinite(m.min_similarity)) save::invalid("min_similarity must be finite");
    const uint64_t K = m.num_topics;
    save::require_rows("topic_word", m.topic_word, K, V);
    save::require_rows("ctfidf", m.ctfidf, K, V);
    save::require_len("idf", m.idf.size(), V);
    save::require_rows("doc_topic", m.doc_topic, D, K);
    save::require_len("labels", m.labels.size(), D);
    embed_cluster::require_labels(m.labels, K);
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), K);
}

void BertopicState::loaded() {
    // The setting stays as stored: the load checks it as the constructor does.
    if (fit.model && fit.model->weighting.empty()) fit.model->weighting = "c-tf-idf";
    // Names are generated only when a model exists, from its topic count.
    if (fit.model && fit.topic_names.empty()) fit.topic_names = checks::default_topic_names(fit.model->num_topics);
}

}  // namespace morvel::bertopic
