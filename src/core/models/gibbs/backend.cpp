/*
 * Maps sampler names to Backend values and back; parsing accepts exact aliases only and throws
 * ValueError otherwise.
 */
#include "models/gibbs/backend.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"

namespace morvel::gibbs {

Backend parse_backend(std::string_view name) {
    if (name == "sparse") return Backend::Sparse;
    if (name == "warp" || name == "warplda") return Backend::Warp;
    if (name == "cvb0" || name == "cvb") return Backend::Cvb0;
    throw ValueError(fmt::format("unknown sampler {}; expected \"sparse\", \"warp\", or \"cvb0\"", quote(name)));
}

// warp wins when both flags are set.
const char* backend_name(bool warp, bool cvb0) {
    if (warp) return "warp";
    if (cvb0) return "cvb0";
    return "sparse";
}

}  // namespace morvel::gibbs
