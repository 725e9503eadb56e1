// Regression designs of document covariates, shared by the models that regress topic priors on them.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace morvel::design {

// Rows [1, features...] (one per document) and their column names: "intercept", then
// `feature_names` or "feature_{}" for columns 0 to F - 1. Rows must have F entries each and the
// names, when given, F entries.
struct InterceptDesign {
    std::vector<std::vector<double>> x;
    std::vector<std::string> names;
};
InterceptDesign with_intercept(const std::vector<std::vector<double>>& features, size_t F,
                               const std::optional<std::vector<std::string>>& feature_names);

}  // namespace morvel::design
