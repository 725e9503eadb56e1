// Pieces of the common model-class surface.
#pragma once
#include <optional>

#include "base/error.h"

namespace morvel::python {

inline constexpr const char* kNotFitted = "model is not fitted yet; call fit() first";

// The fitted state, or RuntimeError "model is not fitted yet; call fit() first".
template <class T>
T& fitted(std::optional<T>& state) {
    if (!state) throw RuntimeError(kNotFitted);
    return *state;
}
template <class T>
const T& fitted(const std::optional<T>& state) {
    if (!state) throw RuntimeError(kNotFitted);
    return *state;
}

}  // namespace morvel::python
