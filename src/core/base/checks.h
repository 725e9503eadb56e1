// Numeric argument checks shared by every model class, with their exact messages.
// They throw morvel::ValueError; the binding layer re-exports them under morvel::python.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel::checks {

// n >= 1, returned as a count; else "{name} must be >= 1, got {n}".
uint64_t require_count(std::string_view name, int64_t n);

// The test of every prior and positive scale: finite and > 0 (positive subnormals pass; NaN,
// infinities and both zeros fail).
inline bool finite_positive(double x) { return x > 0.0 && x < std::numeric_limits<double>::infinity(); }

// Finite and > 0 (positive subnormals pass); else "{name} must be finite and > 0 (got {x})".
double ensure_finite_pos(std::string_view name, double x);

// Finite and >= 0 (both zeros pass); else "{name} must be finite and >= 0 (got {x})".
double ensure_finite_nonneg(std::string_view name, double x);

// Neither NaN nor an infinity; else "{name} must be finite (got {x})".
double ensure_finite(std::string_view name, double x);

// The first NaN or infinity in row order, each row over its own length:
// "{name} contains non-finite values (NaN or inf) at row {r}, col {c}".
void check_all_finite_2d(std::string_view name, const std::vector<std::vector<double>>& rows);

// The same scan over a sequence: "{name} contains non-finite values (NaN or inf) at index {i}".
void check_all_finite_1d(std::string_view name, std::span<const double> values);

// The same scan over a dense row-major rows x cols matrix.
void check_all_finite_flat(std::string_view name, size_t rows, size_t cols, std::span<const double> data);

// Whether every value is finite (no NaN, no infinity): the test a fit's results pass before they
// are stored.
bool all_finite(std::span<const double> values);
bool all_finite(std::span<const float> values);
bool all_finite(const std::vector<std::vector<double>>& rows);
// `what` names the first result of a finished fit that is not finite (null: none). A fit whose
// numbers overflowed is refused, not stored: ValueError "{cls} fit diverged: {what} is not finite
// ({advice})", the advice naming the setting or input to change.
void require_finite_fit(std::string_view cls, const char* what, std::string_view advice);
// The values of (key, value) pairs: a fit's (step, value) history, scored word ids.
template <class Key>
bool all_finite(const std::vector<std::pair<Key, double>>& pairs) {
    for (const auto& [key, value] : pairs)
        if (!std::isfinite(value)) return false;
    return true;
}

// A setting after its deprecated alias: the alias replaces a value still at its default (within the
// double epsilon 2^-52); a value given explicitly wins. No alias: the value.
double fold_alias(double value, double default_value, std::optional<double> alias);

// "topic_0", "topic_1", ..., "topic_{K-1}".
std::vector<std::string> default_topic_names(size_t num_topics);

}  // namespace morvel::checks
