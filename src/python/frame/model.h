// Pieces of the common model-class surface.
#pragma once

namespace morvel::python {

inline constexpr const char* kNotFitted = "model is not fitted yet; call fit() first";

}  // namespace morvel::python
