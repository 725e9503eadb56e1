/*
 * Argument and result checks for the model classes. Each ensure_ function returns its argument
 * unchanged when it passes, so it can wrap a value inline. Each failure throws ValueError with the
 * argument's name and the offending value.
 */
#include "base/checks.h"

#include <cmath>
#include <new>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"

namespace morvel::checks {

uint64_t require_count(std::string_view name, int64_t n) {
    // Zero and every negative fail; a passing value is returned as unsigned.
    if (n < 1) throw ValueError(fmt::format("{} must be >= {}, got {}", name, 1, n));
    return static_cast<uint64_t>(n);
}

double ensure_finite_pos(std::string_view name, double x) {
    // Written as a negation so NaN fails, since every comparison with NaN is false.
    if (!(std::isfinite(x) && x > 0.0))
        throw ValueError(fmt::format("{} must be finite and > 0 (got {})", name, fmt_real(x)));
    return x;
}

double ensure_finite_nonneg(std::string_view name, double x) {
    if (!(std::isfinite(x) && x >= 0.0))
        throw ValueError(fmt::format("{} must be finite and >= 0 (got {})", name, fmt_real(x)));
    return x;
}

double ensure_finite(std::string_view name, double x) {
    if (!std::isfinite(x)) throw ValueError(fmt::format("{} must be finite (got {})", name, fmt_real(x)));
    return x;
}

double fold_alias(double value, double default_value, std::optional<double> alias) {
    // The alias wins only when the value is within 2^-52 (absolute) of the default. For example,
    // default 0.1, value 0.1 and alias 0.5 give 0.5, while value 0.2 gives 0.2.
    if (alias && std::fabs(value - default_value) <= 0x1p-52) return *alias;
    return value;
}

namespace {
[[noreturn]] void non_finite(std::string_view name, size_t row, size_t col) {
    throw ValueError(fmt::format("{} contains non-finite values (NaN or inf) at row {}, col {}", name, row, col));
}
}  // namespace

void check_all_finite_2d(std::string_view name, const std::vector<std::vector<double>>& rows) {
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j < rows[i].size(); ++j)
            if (!std::isfinite(rows[i][j])) non_finite(name, i, j);
}

void check_all_finite_1d(std::string_view name, std::span<const double> values) {
    for (size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            throw ValueError(fmt::format("{} contains non-finite values (NaN or inf) at index {}", name, i));
}

void check_all_finite_flat(std::string_view name, size_t rows, size_t cols, std::span<const double> data) {
    // Dividing instead of multiplying rows * cols cannot overflow; cols 0 reads nothing, so it
    // passes.
    MORVEL_ASSERT(cols == 0 || data.size() / cols >= rows, "matrix data shorter than its shape");
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j)
            if (!std::isfinite(data[i * cols + j])) non_finite(name, i, j);
}

void require_finite_fit(std::string_view cls, const char* what, std::string_view advice) {
    // A null `what` means every result was finite, and nothing is thrown.
    if (what) throw ValueError(fmt::format("{} fit diverged: {} is not finite ({})", cls, what, advice));
}

bool all_finite(std::span<const double> values) {
    for (const double x : values)
        if (!std::isfinite(x)) return false;
    return true;
}

bool all_finite(std::span<const float> values) {
    for (const float x : values)
        if (!std::isfinite(x)) return false;
    return true;
}

bool all_finite(const std::vector<std::vector<double>>& rows) {
    for (const auto& row : rows)
        if (!all_finite(std::span<const double>(row))) return false;
    return true;
}

std::vector<std::string> default_topic_names(size_t num_topics) {
    std::vector<std::string> names;
    names.reserve(num_topics);
    // Indices start at 0, so the last name is topic_{num_topics-1}.
    for (size_t k = 0; k < num_topics; ++k) names.push_back(fmt::format("topic_{}", k));
    return names;
}

}  // namespace morvel::checks
