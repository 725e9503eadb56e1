// Regression designs of document covariates, shared by the models that regress topic priors on them.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace morvel::design {

// Each row with 1.0 prepended; no rows give no rows.
std::vector<std::vector<double>> prepend_intercept(const std::vector<std::vector<double>>& rows);

// How the columns of a design are named: the intercept's name, then `prefix` followed by the
// column number counted from `first` for columns without a given name.
struct NameStyle {
    const char* intercept = "intercept";
    const char* prefix = "feature_";
    size_t first = 0;
};

// Rows [1, features...] (one per document) and their column names: the intercept's, then
// `feature_names` or the style's numbered names for columns 0 to F - 1. Rows must have F entries
// each and the names, when given, F entries.
struct InterceptDesign {
    std::vector<std::vector<double>> x;
    std::vector<std::string> names;
};
InterceptDesign with_intercept(const std::vector<std::vector<double>>& features, size_t F,
                               const std::optional<std::vector<std::string>>& feature_names, NameStyle style = {});

}  // namespace morvel::design
