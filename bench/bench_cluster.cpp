// The clusterers of the embedding models on one point set, for bench/bench_cluster.py, which times
// the peers on the same points and prints the ratios.
//   bench_cluster NAME POINTS N D K REPEAT [SEED]
//                                            runs cluster_points(NAME) with num_clusters = K (also
//                                            the neighbour count of "louvain"/"leiden") REPEAT
//                                            times; prints {"seconds": best, "cpu_seconds": best
//                                            CPU time of the process, "labels": [...], "peak_mb":
//                                            peak growth over the process with its points read}
//   bench_cluster knn POINTS N D K EDGES     times knn_graph alone (best of 3) and writes its edges (a < b, as
//                                            pairs of 64-bit ids) to EDGES
//   bench_cluster kmeanspp POINTS N D K OUT SEED
//                                            writes the k-means++ start the "gmm" and "kmeans" paths
//                                            begin from (the seed keyed as they key it) to OUT as
//                                            K' x D doubles; prints {"centres": K'}
// POINTS holds N x D doubles, row-major, native byte order.
#include "bench_clock.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/graph.h"
#include "cluster/primitives.h"

using namespace morvel;
using Clock = std::chrono::steady_clock;

namespace {

// The peak resident size of this process image (VmHWM); ru_maxrss would carry the parent's peak
// over fork and exec.
double peak_mb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0.0;
}

// CPU time of this process: on a shared machine the wall clock also counts other processes' turns.
cluster::Rows read_points(const char* path, size_t n, size_t d) {
    std::ifstream f(path, std::ios::binary);
    std::vector<double> flat(n * d);
    f.read(reinterpret_cast<char*>(flat.data()), static_cast<std::streamsize>(flat.size() * sizeof(double)));
    if (!f) {
        std::fprintf(stderr, "cannot read %zu x %zu doubles from %s\n", n, d, path);
        std::exit(1);
    }
    cluster::Rows rows(n);
    for (size_t i = 0; i < n; ++i) rows[i].assign(flat.begin() + i * d, flat.begin() + (i + 1) * d);
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: bench_cluster NAME POINTS N D K REPEAT|EDGES [SEED]\n");
        return 2;
    }
    const std::string name = argv[1];
    const size_t n = std::strtoull(argv[3], nullptr, 10), d = std::strtoull(argv[4], nullptr, 10);
    const uint64_t k = std::strtoull(argv[5], nullptr, 10);
    const uint64_t seed = argc == 8 ? std::strtoull(argv[7], nullptr, 10) : 42;
    const cluster::Rows points = read_points(argv[2], n, d);
    const double base_mb = peak_mb();

    if (name == "knn") {
        double s = 1e300;
        cluster::Graph g;
        for (int r = 0; r < 3; ++r) {
            const auto t0 = Clock::now();
            g = cluster::knn_graph(points, k);
            s = std::min(s, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        std::ofstream out(argv[6], std::ios::binary);
        size_t edges = 0;
        for (uint64_t a = 0; a < g.size(); ++a)
            for (const auto& [b, w] : g.adj[a])
                if (a < b) {
                    out.write(reinterpret_cast<const char*>(&a), sizeof a);
                    out.write(reinterpret_cast<const char*>(&b), sizeof b);
                    ++edges;
                }
        std::printf("{\"seconds\": %.6f, \"edges\": %zu}\n", s, edges);
        return 0;
    }

    if (name == "kmeanspp") {
        auto g = rng::ChaCha8::from_u64(seed);
        const cluster::Rows centres = cluster::kmeanspp_init(points, k, g);
        std::ofstream out(argv[6], std::ios::binary);
        for (const auto& c : centres)
            out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size() * sizeof(double)));
        std::printf("{\"centres\": %zu}\n", centres.size());
        return 0;
    }

    const int repeat = std::max(1, std::atoi(argv[6]));
    double best = 1e300, best_cpu = 1e300;
    cluster::Labels labels;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        labels = cluster::cluster_points(points, name, k, k, k, k, 1.0, seed);
        best_cpu = std::min(best_cpu, cpu_seconds() - c0);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::printf("{\"seconds\": %.6f, \"cpu_seconds\": %.6f, \"peak_mb\": %.1f, \"labels\": [", best, best_cpu,
                peak_mb() - base_mb);
    for (size_t i = 0; i < labels.size(); ++i) std::printf(i ? ",%lld" : "%lld", static_cast<long long>(labels[i]));
    std::printf("]}\n");
    return 0;
}
