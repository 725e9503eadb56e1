#include "math/design.h"

#include <fmt/format.h>

#include "base/error.h"

namespace morvel::design {

InterceptDesign with_intercept(const std::vector<std::vector<double>>& features, size_t F,
                               const std::optional<std::vector<std::string>>& feature_names) {
    MORVEL_ASSERT(!feature_names || feature_names->size() == F, "design: one name per feature column");
    InterceptDesign d;
    d.x.resize(features.size());
    for (size_t i = 0; i < features.size(); ++i) {
        MORVEL_ASSERT(features[i].size() == F, "design: ragged feature rows");
        auto& row = d.x[i];
        row.reserve(F + 1);
        row.push_back(1.0);
        row.insert(row.end(), features[i].begin(), features[i].end());
    }
    d.names.reserve(F + 1);
    d.names.emplace_back("intercept");
    for (size_t j = 0; j < F; ++j) d.names.push_back(feature_names ? (*feature_names)[j] : fmt::format("feature_{}", j));
    return d;
}

}  // namespace morvel::design
