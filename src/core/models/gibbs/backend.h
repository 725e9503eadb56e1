// The `sampler` choice of the Gibbs families that carry a prior of their own (DMR, SeededLDA): the
// sparse count-state sampler, WarpLDA or CVB0, and the names that select them.
#pragma once
#include <cstdint>
#include <string_view>

namespace morvel::gibbs {

enum class Backend : uint8_t { Sparse, Warp, Cvb0 };

// "sparse"; "warp" or "warplda"; "cvb0" or "cvb" (exactly). ValueError
// "unknown sampler {}; expected \"sparse\", \"warp\", or \"cvb0\"" otherwise.
Backend parse_backend(std::string_view name);

// The canonical name `settings` reports: "warp", "cvb0" or "sparse".
const char* backend_name(bool warp, bool cvb0);

}  // namespace morvel::gibbs
