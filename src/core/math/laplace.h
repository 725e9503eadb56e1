// The generic parallel Laplace E-step of the variational engines: every document with words is
// moved to the minimum of its own objective by the quasi-Newton minimiser, warm-started, and
// finished by a model-specific step at the optimum (a Laplace covariance, expected counts, a
// bound term). Documents without words produce nothing.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "math/lbfgs.h"
#include "math/variational.h"

namespace morvel::variational::laplace {

// Minimiser settings shared by every instance; only the iteration cap differs between models.
inline constexpr double kTolerance = 1e-5;
inline constexpr size_t kCorrectionPairs = 7;

// One document's optimum from `start` with the shared minimiser settings; objective(x) returns
// (value, gradient).
inline std::vector<double> minimise(std::vector<double> start, const lbfgs::Objective& objective, size_t max_iter) {
    return lbfgs::lbfgs_core(std::move(start), objective, max_iter, kTolerance, kCorrectionPairs).first;
}

template <class R>
struct Item {
    size_t doc = 0;           // index in the whole corpus
    std::vector<double> eta;  // the optimum
    R result;                 // the finishing step's result
};

// For docs[i] (document first + i) with at least one distinct word:
//   ctx = prepare(d); eta = argmin of objective(ctx, x) from starts[i]; finish(ctx, eta).
// objective(ctx, x) returns (value, gradient). Documents run in parallel on the calling
// thread's pool; the items come back in document order, so any sum the caller forms over them
// is the same for every pool size.
template <class Prepare, class Objective, class Finish>
auto laplace_estep(std::span<const sparse::SparseDoc> docs, size_t first, std::span<const std::vector<double>> starts,
                   Prepare&& prepare, Objective&& objective, Finish&& finish, size_t max_iter) {
    using Ctx = std::invoke_result_t<Prepare&, size_t>;
    using R = std::invoke_result_t<Finish&, Ctx&, const std::vector<double>&>;
    MORVEL_ASSERT(starts.size() == docs.size(), "laplace_estep: one start point per document is required");

    std::vector<std::optional<Item<R>>> slots(docs.size());
    par::for_each_index(docs.size(), 1, [&](size_t i) {
        if (docs[i].first.empty()) return;
        const size_t d = first + i;
        Ctx ctx = prepare(d);
        const lbfgs::Objective fn = [&](const std::vector<double>& x) { return objective(ctx, x); };
        std::vector<double> eta = minimise(starts[i], fn, max_iter);
        R result = finish(ctx, eta);
        slots[i].emplace(Item<R>{d, std::move(eta), std::move(result)});
    });

    std::vector<Item<R>> items;
    for (auto& s : slots)
        if (s) items.push_back(std::move(*s));
    return items;
}

}  // namespace morvel::variational::laplace
