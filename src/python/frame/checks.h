// Argument checks and conversions of the model classes' Python methods. The numeric checks live
// in the core (base/checks.h) and are re-exported here under the names the classes use.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "base/checks.h"
#include "python/frame/ndarray.h"

namespace morvel::python {

namespace nb = nanobind;

// Rows of 64-bit floats; may be ragged unless a routine says otherwise.
using Rows = std::vector<std::vector<double>>;

namespace error {
using ::morvel::checks::check_all_finite_2d;
using ::morvel::checks::require_count;

// Finiteness scan of a dense matrix (anything with rows, cols and row-major data), reported
// under the name "features".
template <class Mat>
void check_all_finite_arr2(const Mat& m) {
    ::morvel::checks::check_all_finite_flat("features", static_cast<size_t>(m.rows), static_cast<size_t>(m.cols),
                                            m.data);
}
}  // namespace error

using ::morvel::checks::default_topic_names;
using ::morvel::checks::ensure_finite;
using ::morvel::checks::ensure_finite_nonneg;
using ::morvel::checks::ensure_finite_pos;
using ::morvel::checks::require_finite_fit;

// A sequence of str taken as is, or a sequence of ints (64-bit) as their decimal strings;
// anything else is ValueError "groups must be a list of strings or ints".
std::vector<std::string> parse_groups(nb::handle x);
// The same with the caller's message for anything else (a lone str included).
std::vector<std::string> parse_labels(nb::handle x, const char* message);

// A sequence (not a str) of numbers (anything float() takes), or nothing.
std::optional<std::vector<double>> try_f64_seq(nb::handle x);

// A covariate/feature matrix, the argument `name`: a 2-D float64 ndarray, a list of lists of
// numbers, or anything numpy.asarray(x, "float64") turns into a 1-D (one column) or 2-D array.
// Every row has one length (a ragged list is refused by require_equal_rows); values are not checked.
Rows parse_features(const char* name, nb::handle x);
// The same rows as given, a ragged list included: for a caller that checks the row lengths
// itself, in its own order and words.
Rows parse_feature_rows(nb::handle x);

// ValueError "{name} rows must all have the same length" unless every row is as long as the first.
void require_equal_rows(const char* name, const Rows& rows);

// Embedding rows read by parse_feature_rows, then checked for count ("{name} has {} rows but {owner}
// has {want} {unit}") and for finiteness under `name`. Row lengths are the caller's to check.
Rows embedding_rows(const char* name, nb::handle h, size_t want, const char* owner, const char* unit);

// ValueError "{name} must have at least one column" for rows whose first row is empty: embeddings
// of width 0 carry nothing to fit on.
void require_columns(const char* name, const Rows& rows);

// ValueError unless every row has the fitted width `width`: "doc_embeddings has {} columns but the
// model was fitted with {}" for the first row, "doc_embeddings row {} has {} columns ..." for a
// later one (new documents' embeddings must match the fit's, no more and no less).
void require_fitted_width(const Rows& rows, size_t width);

// (number of rows) x (length of the first row), zero-filled, each row copied from column 0.
// A row longer than the first is refused with ValueError.
arrays::Mat2 vecs_to_arr2(const Rows& rows);
// The same rows as a new (rows, row length) float64 array.
nb::object rows_numpy(const Rows& rows);

// warnings.warn(message): a UserWarning; an exception the warning machinery raises (warnings
// turned into errors) propagates.
void warn(std::string_view message);

// warnings.warn(message) as advice: whatever the warning machinery raises (no warnings module,
// warnings turned into errors) is dropped, so advice never fails the call that gives it.
void advise(std::string_view message);

// DeprecationWarning `message` through warnings.warn at stack level 2 (the caller's line); an
// exception the warning machinery raises (warnings turned into errors) propagates.
void warn_deprecated(const char* message);

// `iters` unless the deprecated `iterations` was given: then a DeprecationWarning (stack level 2)
// and `iterations` when `iters` kept its default 100, else `iters`.
uint64_t resolve_iters_deprecated(uint64_t iters, std::optional<uint64_t> iterations);

}  // namespace morvel::python
