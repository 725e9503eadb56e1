// Seconds per iteration of the log-domain Sinkhorn forward pass (no stopping test, a fixed number of
// iterations) on cost matrices written by bench_fastopic.py: each file holds n, m, iterations (u64),
// alpha (f64), then C (n x m), log a (n) and log b (m) as little-endian doubles. One JSON line per
// file, best of three runs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "models/fastopic/sinkhorn.h"

using namespace morvel;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    for (int f = 1; f < argc; ++f) {
        std::FILE* in = std::fopen(argv[f], "rb");
        if (!in) return 1;
        uint64_t head[3];
        double alpha = 0.0;
        if (std::fread(head, 8, 3, in) != 3 || std::fread(&alpha, 8, 1, in) != 1) return 1;
        const size_t n = head[0], m = head[1], iters = head[2];
        std::vector<double> C(n * m), la(n), lb(m);
        if (std::fread(C.data(), 8, C.size(), in) != C.size() || std::fread(la.data(), 8, n, in) != n ||
            std::fread(lb.data(), 8, m, in) != m)
            return 1;
        std::fclose(in);
        double best = 1e300, checksum = 0.0;
        for (int r = 0; r < 3; ++r) {
            const auto t0 = Clock::now();
            const fastopic::Sinkhorn s = fastopic::sinkhorn_forward(C, n, m, la, lb, iters, alpha, 0.0);
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
            checksum = s.plan[0];
        }
        std::printf("{\"n\": %zu, \"m\": %zu, \"per_iter\": %.9g, \"plan0\": %.17g}\n", n, m, best / double(iters),
                    checksum);
    }
    return 0;
}
