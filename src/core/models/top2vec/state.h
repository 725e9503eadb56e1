// The `Top2Vec` object's state, which is also its saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/embed_cluster/pass.h"
#include "models/top2vec/top2vec.h"

namespace morvel::top2vec {

struct Top2VecSettings : embed_cluster::ClusterSettings {};

struct Top2VecFit : embed_cluster::FitRecord<Top2VecModel> {
    bool has_word_embeddings = false;

    // Derived from the record for the searches, rebuilt after every fit and load, never saved:
    // word ids by name (a later duplicate wins) and the searched word and document rows as
    // blocks.
    std::unordered_map<std::string, uint32_t> word_ids;
    represent::RowBlock word_block, doc_block;
    void index_searches();
};

struct Top2VecState {
    Top2VecSettings settings;
    Top2VecFit fit;

    template <class F>
    void fields(F&& f) {
        settings.leading_fields(f);
        settings.clusterer_fields(f);
        f(fit.fitted);
        f(fit.has_word_embeddings);
        fit.trailing_fields(f);
    }

    // Every dimension and id against the stored vocabulary, documents and topic count.
    void validate() const;
    // Empty names of a model become "topic_{}".
    void loaded();
};

}  // namespace morvel::top2vec
