// The `BERTopic` object's state, which is also its saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/bertopic/bertopic.h"
#include "models/embed_cluster/pass.h"

namespace morvel::bertopic {

struct BertopicSettings : embed_cluster::ClusterSettings, DescribeSettings {
    const DescribeSettings& describe() const { return *this; }
};

using BertopicFit = embed_cluster::FitRecord<BertopicModel>;

struct BertopicState {
    BertopicSettings settings;
    BertopicFit fit;

    template <class F>
    void fields(F&& f) {
        settings.leading_fields(f);
        f(settings.nr_topics);
        f(settings.window);
        f(settings.stride);
        f(settings.bm25);
        f(settings.reduce_frequent);
        f(settings.weighting);
        f(settings.min_similarity);
        settings.clusterer_fields(f);
        f(fit.fitted);
        fit.trailing_fields(f);
    }

    // Every dimension and id against the stored vocabulary, documents and topic count.
    void validate() const;
    // A model's empty weighting reads as "c-tf-idf"; empty names of a model become "topic_{}".
    void loaded();
};

}  // namespace morvel::bertopic
