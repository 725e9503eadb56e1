// Seconds per call of the neural primitives, best of several runs on one thread (wall and
// processor time, each its own least): beta_row
// (V = 20,000, L = 300), softmax of 20,000 values, one Adam step over 10^7 doubles, kaiming of
// 10^7 values; then the peak resident memory. One JSON line; bench_neural_kernels.py times the
// same operations in NumPy and prints the ratios.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/rng.h"
#include "bench_clock.h"
#include "models/neural/neural.h"

using namespace morvel;
using Clock = std::chrono::steady_clock;

namespace {

struct Best {
    double wall = 1e300, cpu = 1e300;
};

template <class F>
Best best_of(int reps, F&& f) {
    Best best;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        f();
        best.cpu = std::min(best.cpu, cpu_seconds() - c0);
        best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    constexpr size_t kV = 20000, kL = 300, kBig = 10000000;
    rng::ChaCha8 g = rng::ChaCha8::from_u64(1);
    std::vector<std::vector<double>> rho(kV);
    for (auto& row : rho) row = detm::kaiming(kL, kL, g);
    const std::vector<double> a = detm::kaiming(kL, 1, g);
    const std::vector<double> x = detm::kaiming(kV, 1, g);
    std::vector<double> param = detm::kaiming(kBig, 1, g), grad = detm::kaiming(kBig, 1, g);
    detm::Adam adam = detm::Adam::make(kBig, 1e-3, 1e-4);

    double sink = 0.0;
    const Best beta = best_of(10, [&] { sink += detm::beta_row(rho, a)[0]; });
    const Best soft = best_of(50, [&] { sink += detm::softmax(x)[0]; });
    const Best step = best_of(5, [&] { adam.step(param, grad); });
    const Best init = best_of(5, [&] { sink += detm::kaiming(kBig, 300, g)[0]; });

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("{\"beta_row_s\": %.6f, \"softmax_s\": %.6f, \"adam_step_s\": %.6f, \"kaiming_s\": %.6f, "
                "\"beta_row_cpu\": %.6f, \"softmax_cpu\": %.6f, \"adam_step_cpu\": %.6f, \"kaiming_cpu\": %.6f, "
                "\"peak_rss_mb\": %ld, \"sink\": %.3g}\n",
                beta.wall, soft.wall, step.wall, init.wall, beta.cpu, soft.cpu, step.cpu, init.cpu, ru.ru_maxrss / 1024,
                sink);
}
