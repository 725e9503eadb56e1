// Time and peak memory of the spectral start at the exact path's largest size (V = 10,000,
// K = 100) and on the projected path (V = 20,000). `make bench` runs it once per path, each in its
// own process so that the peak resident size belongs to that run alone:
//   build-bench/bench_spectral exact | projected
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "math/spectral.h"

using namespace morvel;

namespace {

// LDA-like synthetic corpus: heavy-tailed topic-word weights, 1 to 3 topics per document.
std::vector<std::vector<uint32_t>> lda_like_corpus(size_t docs, size_t v, size_t k, uint64_t seed) {
    auto gen = rng::Pcg64Mcg::from_seed(seed);
    std::vector<std::vector<double>> cdf(k, std::vector<double>(v));
    for (auto& c : cdf) {
        double s = 0.0;
        for (size_t w = 0; w < v; ++w) {
            const double u = gen.uniform();
            s += std::pow(u, 12.0);
            c[w] = s;
        }
        for (double& x : c) x /= s;
    }
    std::vector<std::vector<uint32_t>> out(docs);
    for (auto& doc : out) {
        const size_t n_topics = 1 + gen.index(3);
        size_t topics[3];
        for (size_t i = 0; i < n_topics; ++i) topics[i] = gen.index(k);
        const size_t len = 50 + gen.index(200);
        doc.resize(len);
        for (auto& w : doc) {
            const auto& c = cdf[topics[gen.index(n_topics)]];
            const double u = gen.uniform();
            w = static_cast<uint32_t>(std::min<size_t>(std::lower_bound(c.begin(), c.end(), u) - c.begin(), v - 1));
        }
    }
    return out;
}

long peak_rss_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

void run(size_t v, size_t k, size_t docs, uint64_t threshold) {
    const auto corpus = lda_like_corpus(docs, v, k, 42);
    const long rss_before = peak_rss_mb();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = spectral::spectral_init_with_threshold(corpus, k, v, threshold);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out) {
        std::printf("spectral start gave no estimate\n");
        std::exit(1);
    }
    std::printf("spectral V=%zu K=%zu docs=%zu path=%s workers=%zu: %.2f s, peak RSS %ld MB (before call %ld MB)\n",
                v, k, docs, v <= threshold ? "exact" : "projected", par::pool_size(), secs, peak_rss_mb(),
                rss_before);
}

}  // namespace

int main(int argc, char** argv) {
    const bool projected = argc > 1 && std::strcmp(argv[1], "projected") == 0;
    run(projected ? 20000 : 10000, 100, 5000, spectral::kDefaultThreshold);
    return 0;
}
