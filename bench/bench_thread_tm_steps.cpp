// The phases of a reply-thread EM iteration timed inside the loop, rather than inferred from the
// difference of two fits: the covariance inverses, the tree-coupled E-step, the gather of its
// items, the topic-word, anchor and root-covariance M-steps and, from the sixteenth iteration,
// the coupling step (the tree-field fit and the edge covariance). The loop calls the core's steps
// as `fit_thread_tm` does, from the spectral start, on a planted forest shaped like
// bench_thread_tm.py's (threads of 10 documents, each reply answering a random earlier document of
// its thread with persistence 0.7 and step variance 0.3; about 60 tokens a document, V = 5,000,
// K = 20). For each phase: wall seconds, the process's CPU seconds and the calling thread's CPU
// seconds, so on a loaded machine the serial fraction (calling thread / process CPU) and the share
// of an iteration can be read from CPU time.
//   build-bench/bench_thread_tm_steps [threads] [workers] [iterations after the warm-up]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "base/gamma.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/linalg.h"
#include "math/spectral.h"
#include "models/thread_tm/steps.h"

using namespace morvel;

namespace {

constexpr size_t kSize = 10, K = 20, V = 5000, kLength = 60;
constexpr uint64_t kWarm = 15;

double clock_seconds(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Mark {
    double wall, cpu, own;
    static Mark now() {
        return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                clock_seconds(CLOCK_PROCESS_CPUTIME_ID), clock_seconds(CLOCK_THREAD_CPUTIME_ID)};
    }
};

struct Phase {
    const char* name;
    double wall = 0, cpu = 0, own = 0;
    void add(const Mark& a, const Mark& b) {
        wall += b.wall - a.wall;
        cpu += b.cpu - a.cpu;
        own += b.own - a.own;
    }
};

struct Planted {
    std::vector<std::vector<uint32_t>> docs;
    std::vector<int64_t> parents;
};

Planted plant(size_t threads) {
    auto g = rng::Pcg64Mcg::from_seed(7);
    std::vector<std::vector<double>> cum(K, std::vector<double>(V));
    for (auto& row : cum) {
        double s = 0.0;
        for (double& x : row) x = (s += rng::sample_gamma(g, 0.05));
    }
    Planted p;
    std::vector<std::vector<double>> eta;
    std::vector<double> theta(K);
    for (size_t t = 0; t < threads; ++t) {
        const size_t first = p.parents.size();
        for (size_t i = 0; i < kSize; ++i) {
            std::vector<double> e(K - 1);
            if (i == 0) {
                p.parents.push_back(-1);
                for (double& x : e) x = rng::normal_box_muller(g);
            } else {
                const size_t par = first + rng::uniform_index(g, i);
                p.parents.push_back(static_cast<int64_t>(par));
                for (size_t j = 0; j < K - 1; ++j) e[j] = 0.7 * eta[par][j] + std::sqrt(0.3) * rng::normal_box_muller(g);
            }
            double s = 1.0;
            for (size_t j = 0; j < K - 1; ++j) s += (theta[j] = std::exp(e[j]));
            theta[K - 1] = 1.0;
            eta.push_back(std::move(e));
            // Poisson-ish length: 60 +- 8, at least one token.
            const size_t n = static_cast<size_t>(std::max(1.0, std::round(kLength + std::sqrt(kLength) * rng::normal_box_muller(g))));
            std::vector<uint32_t> doc(n);
            for (auto& w : doc) {
                double u = rng::uniform_real(g) * s;
                size_t k = 0;
                while (k + 1 < K && u >= theta[k]) u -= theta[k++];
                const auto& c = cum[k];
                const double r = rng::uniform_real(g) * c.back();
                w = static_cast<uint32_t>(std::min<size_t>(std::upper_bound(c.begin(), c.end(), r) - c.begin(), V - 1));
            }
            p.docs.push_back(std::move(doc));
        }
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    const size_t workers = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
    const size_t after = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 3;
    const Planted data = plant(threads);
    const std::vector<uint64_t> groups(data.docs.size(), 0);
    const std::optional<thread_tm::BlendSpec> blend;
    const std::optional<thread_tm::ContentSpec> content;
    const std::optional<thread_tm::SupervisionSpec> supervision;

    par::with_workers(workers, [&] {
        thread_tm::Work w(data.docs, data.parents, groups, blend, content, supervision);
        w.D = data.docs.size();
        w.K = K;
        w.L = K - 1;
        w.V = V;
        w.G = 1;
        const size_t L = w.L;
        for (size_t d = 0; d < w.D; ++d) {
            w.bags.push_back(variational::sparse::doc_sparse(data.docs[d]));
            w.has_tokens.push_back(!w.bags[d].first.empty());
            if (data.parents[d] >= 0) ++w.n_edges;
        }
        const auto s = spectral::spectral_init_with_threshold(w.docs, K, V, 10000);
        if (!s) return;
        w.topic_word.resize(K);
        for (size_t k = 0; k < K; ++k) w.topic_word[k].assign(s->begin() + static_cast<ptrdiff_t>(k * V),
                                                               s->begin() + static_cast<ptrdiff_t>((k + 1) * V));
        w.doc_eta.assign(w.D, std::vector<double>(L, 0.0));
        w.anchor.assign(1, std::vector<double>(L, 0.0));
        w.doc_topic_var.assign(w.D, std::vector<double>(L, 0.0));
        w.doc_topic_var_full.assign(w.D, {});
        w.sigma_root = linalg::identity(L);
        w.sigma_edge = linalg::identity(L);

        Phase phases[] = {{"inverses"}, {"E-step"}, {"gather"}, {"topic M-step"},
                          {"anchor M-step"}, {"root covariance"}, {"coupling (tree)"}};
        Phase whole{"iteration"};
        std::printf("D = %zu, K = %zu, V = %zu, %zu worker(s); per iteration from iteration %llu on (%zu iterations)\n",
                    w.D, K, V, workers, static_cast<unsigned long long>(kWarm + 1), after);
        for (uint64_t it = 0; it < kWarm + after; ++it) {
            const bool timed = it >= kWarm;
            Mark m[8];
            m[0] = Mark::now();
            const auto [pe, he] = linalg::spd_inverse_and_half_logdet(w.sigma_edge, L);
            const auto [pr, hr] = linalg::spd_inverse_and_half_logdet(w.sigma_root, L);
            m[1] = Mark::now();
            std::vector<ctm::EstepItem> items = thread_tm::tree_estep(w, pe, he, pr, hr);
            m[2] = Mark::now();
            double bound = 0.0;
            for (const auto& item : items) bound += item.result.bound;
            thread_tm::take_items(w, items);
            m[3] = Mark::now();
            thread_tm::topic_mstep(w, items);
            m[4] = Mark::now();
            thread_tm::anchor_mstep(w);
            m[5] = Mark::now();
            thread_tm::root_cov_mstep(w);
            m[6] = Mark::now();
            if (it >= kWarm) thread_tm::coupling_step(w);
            m[7] = Mark::now();
            if (timed) {
                for (size_t p = 0; p < 7; ++p) phases[p].add(m[p], m[p + 1]);
                whole.add(m[0], m[7]);
            }
            std::fprintf(stderr, "iteration %llu: %.3f s wall, bound %.6g, a %.4f\n",
                         static_cast<unsigned long long>(it + 1), m[7].wall - m[0].wall, bound, w.a);
        }
        const double n = static_cast<double>(after);
        std::printf("%-16s %9s %9s %9s %8s %8s %8s\n", "phase", "wall s", "CPU s", "caller s", "share", "CPUshare",
                    "serial");
        for (const Phase& p : phases)
            std::printf("%-16s %9.3f %9.3f %9.3f %8.3f %8.3f %8.3f\n", p.name, p.wall / n, p.cpu / n, p.own / n,
                        p.wall / whole.wall, p.cpu / whole.cpu, p.cpu > 0 ? p.own / p.cpu : 0.0);
        std::printf("%-16s %9.3f %9.3f %9.3f %8.3f %8.3f %8.3f\n", whole.name, whole.wall / n, whole.cpu / n,
                    whole.own / n, 1.0, 1.0, whole.own / whole.cpu);
        std::printf("a %.6f s2 %.6f q0 %.6f\n", w.a, w.s2, w.q0);
    });
}
