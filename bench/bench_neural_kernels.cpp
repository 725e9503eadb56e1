// Seconds per call of the neural primitives, best of several runs on one thread: beta_row
// (V = 20,000, L = 300), softmax of 20,000 values, one Adam step over 10^7 doubles, kaiming of
// 10^7 values; then the peak resident memory. One JSON line; bench_neural_kernels.py times the
// same operations in NumPy and prints the ratios.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/rng.h"
#include "models/neural/neural.h"

using namespace morvel;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double best_of(int reps, F&& f) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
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
    const double beta_s = best_of(10, [&] { sink += detm::beta_row(rho, a)[0]; });
    const double softmax_s = best_of(50, [&] { sink += detm::softmax(x)[0]; });
    const double adam_s = best_of(5, [&] { adam.step(param, grad); });
    const double kaiming_s = best_of(5, [&] { sink += detm::kaiming(kBig, 300, g)[0]; });

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("{\"beta_row_s\": %.6f, \"softmax_s\": %.6f, \"adam_step_s\": %.6f, \"kaiming_s\": %.6f, "
                "\"peak_rss_mb\": %ld, \"sink\": %.3g}\n",
                beta_s, softmax_s, adam_s, kaiming_s, ru.ru_maxrss / 1024, sink);
}
