/*
 * Checks a loaded Top2Vec record and rebuilds what is derived from it. validate checks the
 * clusterer name and the document ids against the vocabulary, then, when a model is present, every
 * matrix shape against K, V, D and one embedding width E. loaded fills default topic names and
 * calls index_searches, which rebuilds the word-id map and the row blocks from the vocabulary and
 * the model.
 */
#include "models/top2vec/state.h"

#include <fmt/format.h>

#include "base/checks.h"
#include "base/save.h"
#include "models/embed_cluster/pass.h"

namespace morvel::top2vec {

void Top2VecState::validate() const {
    if (!embed_cluster::known_clusterer(settings.clusterer))
        save::invalid(fmt::format("unknown clusterer {}", settings.clusterer));
    const uint64_t V = fit.vocabulary.size(), D = fit.documents.size();
    for (size_t d = 0; d < D; ++d) save::require_ids_below(fmt::format("document {}", d), fit.documents[d], V);
    if (!fit.model) return;
    const Top2VecModel& m = *fit.model;
    const uint64_t K = m.num_topics;
    // E is the width of the first topic vector, or else of the first document embedding, or else
    // 0. With no topics and document embeddings of width 8, E is 8.
    const uint64_t E = !m.topic_vectors.empty() ? m.topic_vectors[0].size()
                       : !m.doc_embeddings.empty() ? m.doc_embeddings[0].size()
                                                   : 0;
    save::require_rows("topic_vectors", m.topic_vectors, K, E);
    save::require_rows("topic_word", m.topic_word, K, V);
    save::require_rows("doc_embeddings", m.doc_embeddings, D, E);
    save::require_rows("doc_topic", m.doc_topic, D, K);
    // word_vectors may be absent unless the fit recorded word embeddings.
    if (!m.word_vectors.empty()) save::require_rows("word_vectors", m.word_vectors, V, E);
    if (fit.has_word_embeddings && m.word_vectors.empty()) save::invalid("word_vectors is missing");
    save::require_len("labels", m.labels.size(), D);
    embed_cluster::require_labels(m.labels, K);
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), K);
}

void Top2VecState::loaded() {
    // Names are filled only when none are stored; stored names have already been checked to number
    // K.
    if (fit.model && fit.topic_names.empty()) fit.topic_names = checks::default_topic_names(fit.model->num_topics);
    fit.index_searches();
}

void Top2VecFit::index_searches() {
    std::unordered_map<std::string, uint32_t> ids;
    ids.reserve(vocabulary.size());
    // insert_or_assign lets a later duplicate win: for vocabulary ["a", "b", "a"], "a" maps to 2.
    for (uint32_t v = 0; v < vocabulary.size(); ++v) ids.insert_or_assign(vocabulary[v], v);
    represent::RowBlock words, docs;
    if (model) {
        words = represent::row_block(model->word_vectors);
        docs = represent::row_block(model->doc_embeddings);
    }
    // The new map and blocks are built in locals and only then moved in, so all three fields are
    // replaced together.
    word_ids = std::move(ids);
    word_block = std::move(words);
    doc_block = std::move(docs);
}

}  // namespace morvel::top2vec
