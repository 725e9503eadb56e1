/*
 * Formats the panic that sample_gamma raises for a negative or NaN shape.
 */
#include "base/gamma.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"

namespace morvel::rng {

void bad_gamma_shape(double shape) {
    panic(fmt::format("sample_gamma: shape must be >= 0 and not NaN, got {}", fmt_real(shape)));
}

}  // namespace morvel::rng
