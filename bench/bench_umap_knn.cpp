// CPU time of UMAP's neighbour search and of a whole UMAP layout, with a hash of the neighbour
// lists (indices and distance bits) and of the layout, so that two builds can be compared for
// speed and for identical results back to back:
//   build-bench/bench_umap_knn knn|umap [n] [dim] [planted|grid] [workers] [cosine|euclidean]
// planted: unit-free Gaussian blobs around 20 centres (the BERTopic bench's embeddings);
// grid: coordinates in {0, 1, 2}, full of equal distances and duplicate rows.
#include "bench_clock.h"
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "reduce/umap.h"

using namespace morvel;

namespace {

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Fnv {
    uint64_t h = 1469598103934665603ULL;
    void add(const void* p, size_t bytes) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < bytes; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    }
};

umap::Rows make_rows(size_t n, size_t dim, bool grid) {
    auto g = rng::ChaCha8::from_u64(7);
    umap::Rows rows(n, std::vector<double>(dim));
    if (grid) {
        for (auto& r : rows)
            for (double& x : r) x = static_cast<double>(g.index(3));
        return rows;
    }
    constexpr size_t kCentres = 20;
    std::vector<std::vector<double>> centre(kCentres, std::vector<double>(dim));
    for (auto& c : centre)
        for (double& x : c) x = rng::normal_box_muller(g);
    const double noise = 0.8 / std::sqrt(static_cast<double>(dim));
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < dim; ++c) rows[i][c] = centre[i % kCentres][c] + noise * rng::normal_box_muller(g);
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "knn";
    const size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
    const size_t dim = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 384;
    const bool grid = argc > 4 && std::strcmp(argv[4], "grid") == 0;
    const size_t workers = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1;
    const bool cosine = !(argc > 6 && std::strcmp(argv[6], "euclidean") == 0);
    umap::Rows rows = make_rows(n, dim, grid);
    if (cosine && mode == "knn") rows = umap::unit_rows(std::move(rows));
    Fnv h;
    const double c0 = cpu_seconds(), w0 = wall_seconds();
    if (mode == "knn") {
        const auto lists = par::with_workers(workers, [&] { return umap::knn_graph(rows, 15, cosine); });
        h.add(lists.index.data(), lists.index.size() * sizeof(uint32_t));
        h.add(lists.dist.data(), lists.dist.size() * sizeof(double));
    } else {
        const auto layout = par::with_workers(workers, [&] {
            return umap::umap(rows, 5, 15, 0, 0.0, 1.0, 1.0, 5, cosine ? "cosine" : "euclidean", 42);
        });
        for (const auto& r : layout) h.add(r.data(), r.size() * sizeof(double));
    }
    const double cpu = cpu_seconds() - c0, wall = wall_seconds() - w0;
    std::printf("%s n=%zu dim=%zu %s workers=%zu %s: %.3f CPU s, %.3f wall s, hash %016llx\n", mode.c_str(), n, dim,
                grid ? "grid" : "planted", workers, cosine ? "cosine" : "euclidean", cpu, wall,
                static_cast<unsigned long long>(h.h));
    return 0;
}
