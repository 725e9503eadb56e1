// The `Top2Vec` object's state, which is also its saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/embed_cluster/pass.h"
#include "models/top2vec/top2vec.h"

namespace morvel::top2vec {

struct Top2VecSettings : embed_cluster::ClusterSettings {};

struct Top2VecFit : embed_cluster::FitRecord<Top2VecModel> {
    bool has_word_embeddings = false;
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
