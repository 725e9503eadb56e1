// GaussianLDA sweeps on a corpus that bench_gaussian_lda.py writes, with what the Python class does
// not show: the factor rebuilds of every sweep, the seconds of the k-means start and the sweep rate
// in CPU seconds of the fitting thread beside wall seconds (the machine may be shared).
// The file: u64 V, u64 E, V x E doubles (row-major), u64 D, then per document u64 length and its
// u32 word ids, all little-endian.
//   build-bench/bench_gaussian_lda FILE [K] [SWEEPS]
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/gaussian_lda/sampler.h"

using namespace morvel;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T read(std::ifstream& in) {
    T v{};
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    if (!in) {
        std::fprintf(stderr, "corpus file ends early\n");
        std::exit(1);
    }
    return v;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [K] [SWEEPS]\n", argv[0]);
        return 2;
    }
    const uint64_t K = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
    const uint64_t sweeps = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4;
    std::ifstream in(argv[1], std::ios::binary);
    const uint64_t V = read<uint64_t>(in), E = read<uint64_t>(in);
    gaussian_lda::Rows emb(V, std::vector<double>(E));
    for (auto& row : emb)
        for (double& x : row) x = read<double>(in);
    std::vector<std::vector<uint32_t>> docs(read<uint64_t>(in));
    uint64_t N = 0;
    for (auto& d : docs) {
        d.resize(read<uint64_t>(in));
        for (uint32_t& w : d) w = read<uint32_t>(in);
        N += d.size();
    }
    {
        rng::ChaCha8 g = rng::ChaCha8::from_u64(1);
        const auto t0 = Clock::now();
        gaussian_lda::kmeans_map(emb, K, g);
        std::printf("k-means start: %.3f s (V = %llu, E = %llu, K = %llu)\n", seconds_since(t0),
                    static_cast<unsigned long long>(V), static_cast<unsigned long long>(E),
                    static_cast<unsigned long long>(K));
    }
    gaussian_lda::FitOptions o;
    o.num_topics = K;
    o.alpha = 1.0 / static_cast<double>(K);
    o.iters = sweeps;
    rng::ChaCha8 g = rng::ChaCha8::from_u64(1);
    gaussian_lda::FitStats stats;
    // Wall and CPU seconds at the end of every sweep (its trace included).
    std::vector<double> wall, cpu;
    const auto t0 = Clock::now();
    const ProgressFn clock_sweeps([&](uint64_t, uint64_t, const ProgressPayload&) {
        wall.push_back(seconds_since(t0));
        cpu.push_back(thread_cpu_seconds());
        return true;
    });
    const auto m = gaussian_lda::fit(docs, emb, o, clock_sweeps, g, &stats);
    const double secs = seconds_since(t0);
    std::printf("fit of %llu sweeps over %llu tokens: %.3f s\n", static_cast<unsigned long long>(sweeps),
                static_cast<unsigned long long>(N), secs);
    for (size_t s = 0; s < stats.rebuilds.size(); ++s)
        std::printf("sweep %zu: %llu rebuilds (%.2e per token), avg ll %.4f\n", s + 1,
                    static_cast<unsigned long long>(stats.rebuilds[s]),
                    static_cast<double>(stats.rebuilds[s]) / static_cast<double>(N), m.fit_history[s + 1].second);
    if (wall.size() >= 2) {
        const double n = static_cast<double>(wall.size() - 1);
        const double w = (wall.back() - wall.front()) / n, c = (cpu.back() - cpu.front()) / n;
        const double work = static_cast<double>(N) * static_cast<double>(K) * static_cast<double>(E * E);
        std::printf("sweeps 2-%zu: %.3f s wall, %.3f s CPU per sweep: %.2e N K E^2 per CPU second (%.2e per wall "
                    "second; floor 4e9)\n",
                    wall.size(), w, c, work / c, work / w);
    }
    return 0;
}
