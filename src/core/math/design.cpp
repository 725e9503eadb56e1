/*
 * Builds regression design matrices by prepending a constant 1.0 column to each covariate row, and
 * names the columns: the intercept first, then the given feature names or names generated from a
 * NameStyle.
 */
#include "math/design.h"

#include <fmt/format.h>

#include "base/error.h"

namespace morvel::design {

std::vector<std::vector<double>> prepend_intercept(const std::vector<std::vector<double>>& rows) {
    std::vector<std::vector<double>> out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // Reserving one extra slot lets the 1.0 and the copied features fit without regrowth.
        out[i].reserve(rows[i].size() + 1);
        out[i].push_back(1.0);
        out[i].insert(out[i].end(), rows[i].begin(), rows[i].end());
    }
    return out;
}

InterceptDesign with_intercept(const std::vector<std::vector<double>>& features, size_t F,
                               const std::optional<std::vector<std::string>>& feature_names, NameStyle style) {
    // Both checks run before anything is copied; an empty feature list passes with any F, and
    // names still get F + 1 entries.
    MORVEL_ASSERT(!feature_names || feature_names->size() == F, "design: one name per feature column");
    for (const auto& row : features) MORVEL_ASSERT(row.size() == F, "design: ragged feature rows");
    InterceptDesign d;
    d.x = prepend_intercept(features);
    d.names.reserve(F + 1);
    d.names.emplace_back(style.intercept);
    for (size_t j = 0; j < F; ++j)
        d.names.push_back(feature_names ? (*feature_names)[j] : fmt::format("{}{}", style.prefix, j + style.first));
    return d;
}

}  // namespace morvel::design
