// Seconds of the reply-thread model's tree step alone: `tree_field::fit_fixed_mean` (the written
// Nelder-Mead, 3 coordinates, at most 400 iterations) over K - 1 = 19 field vectors on a planted
// forest shaped like bench_thread_tm.py's (2,000 threads of 10 documents, each reply answering a
// random earlier document of its thread; persistence 0.7, step variance 0.3, observation
// variances 0.3 to 0.5), on 1 and 4 workers, wall and CPU seconds, with the result's bits (the
// same for every pool size).
//   build-bench/bench_tree_field [threads]
#include "bench_clock.h"
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "models/tree_field/tree_field.h"

using namespace morvel;

namespace {

}  // namespace

int main(int argc, char** argv) {
    const size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000, size = 10, vectors = 19;
    rng::Pcg64Mcg g(1);
    std::vector<int64_t> parents;
    for (size_t t = 0; t < threads; ++t) {
        const size_t first = parents.size();
        for (size_t i = 0; i < size; ++i) parents.push_back(i == 0 ? -1 : static_cast<int64_t>(first + g.index(i)));
    }
    const size_t n = parents.size();
    std::vector<double> v(n);
    for (double& x : v) x = 0.3 + 0.2 * g.uniform();
    std::vector<std::vector<double>> fields(vectors, std::vector<double>(n));
    std::vector<double> x(n);
    for (auto& f : fields)
        for (size_t i = 0; i < n; ++i) {
            const double z = rng::normal_box_muller(g);
            x[i] = parents[i] < 0 ? z : 0.7 * x[static_cast<size_t>(parents[i])] + std::sqrt(0.3) * z;
            f[i] = x[i] + std::sqrt(v[i]) * rng::normal_box_muller(g);
        }
    std::printf("tree step: %zu nodes, %zu field vectors\n", n, vectors);
    for (const size_t workers : {1, 4}) {
        par::with_workers(workers, [&] {
            const double c0 = cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            const auto r = tree_field::fit_fixed_mean(parents, fields, v, {0.7, 1.0, 0.0, 1.0, 0.0});
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            uint64_t bits;
            std::memcpy(&bits, &r.loglik, sizeof bits);
            std::printf("  %zu worker(s): %.3f s wall, %.3f s CPU; a %.6f sigma2 %.6f p0 %.6f loglik bits %016llx\n",
                        workers, wall, cpu_seconds() - c0, r.a, r.sigma2, r.p0, static_cast<unsigned long long>(bits));
        });
    }
}
