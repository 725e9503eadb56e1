// The cross-lingual fit and its alignment term, timed natively on one thread. bench_infoctm.py
// drives it and times the alignment in NumPy.
//
//     bench_infoctm_steps fit VA VB DA DB PAIRS K H EPOCHS BATCH [WORKERS]
//         -> {"epochs", "pairs", "step_a", "step_b", "align", "total", "cpu", "prodlda_epoch",
//            "prodlda_cpu"} (seconds per epoch; "cpu" and "prodlda_cpu" the process's CPU seconds)
//     bench_infoctm_steps align IN OUT REPEAT [WORKERS]
//         IN: u64 K, VA, VB, P; f64 tau; K*VA and K*VB f64 decoders; P (u32, u32) pairs.
//         OUT: f64 loss, then the VA*K and VB*K gradients of m_AB + m_BA. Prints {"seconds": best,
//         "cpu": CPU seconds of that run}.
//     WORKERS (default 1) sizes the pool of the InfoCTM runs; the ProdLDA reference keeps one.
//     bench_infoctm_steps memory V K H PAIRS
//         -> {"param_mb", "peak_mb", "before_align_mb", "after_align_mb", "base_mb"}: one minibatch
//            pair of two languages of V words in the fit's order, twice (peak resident sizes at
//            the end and after the second alignment term; the resident size before it)
#include "bench_clock.h"
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "base/rng.h"
#include "models/infoctm/align.h"
#include "models/infoctm/fit.h"
#include "models/infoctm/lang.h"
#include "models/prodlda/train.h"

using namespace morvel;
using namespace morvel::infoctm;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double status_mb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::string(key).size(), nullptr) / 1024.0;
    return 0.0;
}

// Documents of 80 tokens, each from two of K planted topics (contiguous word blocks), the first
// taking three tokens in four.
corpus::Corpus planted(size_t V, size_t D, size_t K, const char* prefix, uint64_t seed) {
    corpus::Corpus c;
    for (size_t v = 0; v < V; ++v) c.vocabulary.push_back(prefix + std::to_string(v));
    rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
    const size_t block = V / K;
    for (size_t d = 0; d < D; ++d) {
        const size_t t1 = rng::uniform_index(g, K), t2 = rng::uniform_index(g, K);
        std::vector<uint32_t> doc;
        for (int i = 0; i < 80; ++i) {
            const size_t t = rng::uniform_real(g) < 0.75 ? t1 : t2;
            doc.push_back(static_cast<uint32_t>(t * block + rng::uniform_index(g, block)));
        }
        c.documents.push_back(std::move(doc));
    }
    return c;
}

int run_fit(char** a, size_t workers) {
    const size_t VA = std::strtoull(a[0], nullptr, 10), VB = std::strtoull(a[1], nullptr, 10);
    const size_t DA = std::strtoull(a[2], nullptr, 10), DB = std::strtoull(a[3], nullptr, 10);
    const size_t P = std::strtoull(a[4], nullptr, 10), K = std::strtoull(a[5], nullptr, 10);
    const size_t H = std::strtoull(a[6], nullptr, 10), E = std::strtoull(a[7], nullptr, 10);
    const size_t batch = std::strtoull(a[8], nullptr, 10);
    const corpus::Corpus ca = planted(VA, DA, K, "a", 1), cb = planted(VB, DB, K, "b", 2);
    // Pairs between the same position of the same planted block.
    Dictionary dict;
    for (size_t i = 0; i < P; ++i) {
        const size_t va = i * VA / P;
        dict.emplace_back(ca.vocabulary[va], cb.vocabulary[va * VB / VA]);
    }
    InfoctmSettings s;
    s.num_topics = K;
    s.hidden_size = H;
    FitStats stats;
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    {
        tbb::global_control pool(tbb::global_control::max_allowed_parallelism, workers);
        fit(s, ca, cb, dict, std::nullopt, std::nullopt, E, batch, ProgressFn(), &stats);
    }
    const double total = seconds_since(t0), cpu = cpu_seconds() - c0;
    // ProdLDA on the larger language with the same sizes.
    prodlda::TrainConfig cfg;
    cfg.num_topics = K;
    cfg.hidden_size = H;
    cfg.batch_size = batch;
    cfg.dropout = 0.0;
    cfg.epochs = 3;
    const std::vector<std::vector<double>> emb(ca.documents.size());
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    t0 = std::chrono::steady_clock::now();
    const double pc0 = cpu_seconds();
    prodlda::train(cfg, ca.documents, VA, emb, ProgressFn());
    const double prodlda_epoch = seconds_since(t0) / 3.0, prodlda_cpu = (cpu_seconds() - pc0) / 3.0;
    const double e = static_cast<double>(E);
    std::printf(
        "{\"epochs\": %zu, \"pairs\": %llu, \"step_a\": %.6f, \"step_b\": %.6f, \"align\": %.6f, \"total\": %.6f, "
        "\"cpu\": %.6f, \"prodlda_epoch\": %.6f, \"prodlda_cpu\": %.6f}\n",
        E, static_cast<unsigned long long>(stats.pairs), stats.step_a / e, stats.step_b / e, stats.align / e,
        total / e, cpu / e, prodlda_epoch, prodlda_cpu);
    return 0;
}

template <class T>
void get(std::ifstream& f, T* p, size_t n) {
    f.read(reinterpret_cast<char*>(p), static_cast<std::streamsize>(n * sizeof(T)));
}

int run_align(char** a, size_t workers) {
    std::ifstream in(a[0], std::ios::binary);
    uint64_t hdr[4];
    get(in, hdr, 4);
    const size_t K = hdr[0], VA = hdr[1], VB = hdr[2], P = hdr[3];
    double tau = 0.0;
    get(in, &tau, 1);
    Vec ba(K * VA), bb(K * VB);
    get(in, ba.data(), ba.size());
    get(in, bb.data(), bb.size());
    Partners direct(VA);
    for (size_t i = 0; i < P; ++i) {
        uint32_t p[2];
        get(in, p, 2);
        direct[p[0]].push_back(p[1]);
    }
    for (auto& d : direct) std::sort(d.begin(), d.end()), d.erase(std::unique(d.begin(), d.end()), d.end());
    const LangMasks ma = build_masks(direct, VA, VB, nullptr, 0.0);
    const LangMasks mb = build_masks(transpose(direct, VB), VB, VA, nullptr, 0.0);
    const int repeat = std::atoi(a[2]);
    Vec ga(VA * K), gb(VB * K);
    MiScratch w;
    double loss = 0.0, best = std::numeric_limits<double>::infinity(), best_cpu = 0.0;
    tbb::global_control pool(tbb::global_control::max_allowed_parallelism, workers);
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_seconds();
        const WordFeatures fa = features(ba, K, VA), fb = features(bb, K, VB);
        std::fill(ga.begin(), ga.end(), 0.0);
        std::fill(gb.begin(), gb.end(), 0.0);
        loss = mutual_info(fa, fb, ma, tau, w, ga.data(), gb.data()) + mutual_info(fb, fa, mb, tau, w, gb.data(), ga.data());
        const double took = seconds_since(t0);
        if (took < best) best = took, best_cpu = cpu_seconds() - c0;
    }
    std::ofstream out(a[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(&loss), sizeof loss);
    out.write(reinterpret_cast<const char*>(ga.data()), static_cast<std::streamsize>(ga.size() * sizeof(double)));
    out.write(reinterpret_cast<const char*>(gb.data()), static_cast<std::streamsize>(gb.size() * sizeof(double)));
    std::printf("{\"seconds\": %.6f, \"cpu\": %.6f}\n", best, best_cpu);
    return 0;
}

int run_memory(char** a) {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const size_t V = std::strtoull(a[0], nullptr, 10), K = std::strtoull(a[1], nullptr, 10);
    const size_t H = std::strtoull(a[2], nullptr, 10), P = std::strtoull(a[3], nullptr, 10);
    const double base = status_mb("VmRSS:");
    rng::ChaCha8 g = rng::ChaCha8::from_u64(1);
    std::vector<std::vector<uint32_t>> docs(4);
    for (size_t d = 0; d < docs.size(); ++d)
        for (uint32_t t = 0; t < 50; ++t) docs[d].push_back(static_cast<uint32_t>((d * 50 + t) % V));
    LangState sa = LangState::make(docs, V, H, K, 0.002, g), sb = LangState::make(docs, V, H, K, 0.002, g);
    double param = 0.0;
    for (const LangState* s : {&sa, &sb}) s->weights.tensors([&](const Vec& t) { param += t.size() * 8.0; });
    Partners direct(V);
    for (size_t i = 0; i < P; ++i) direct[i * V / P].push_back(static_cast<uint32_t>(i * V / P));
    const LangMasks ma = build_masks(direct, V, V, nullptr, 0.0);
    const LangMasks mb = build_masks(transpose(direct, V), V, V, nullptr, 0.0);
    const Vec alpha(K, 1.0);
    const auto [mean, var] = prodlda::laplace_prior(alpha);
    const prodlda::AvitmOptions opt;
    const uint64_t batch[2] = {0, 1};
    // Minibatch pairs in the fit's order: the alignment, then each language's step through the
    // one shared gradient. The second pair starts with every buffer in place, as in a fit.
    Vec ga(V * K), gb(V * K);
    MiScratch w;
    StepBuffers buf;
    double before_align = 0.0, after_align = 0.0, m = 0.0, la = 0.0, lb = 0.0;
    for (int pair = 0; pair < 2; ++pair) {
        before_align = status_mb("VmRSS:");
        {
            const WordFeatures fa = features(sa.weights.beta, K, V), fb = features(sb.weights.beta, K, V);
            m = mutual_info(fa, fb, ma, 0.2, w, ga.data(), gb.data()) +
                mutual_info(fb, fa, mb, 0.2, w, gb.data(), ga.data());
        }
        after_align = status_mb("VmHWM:");
        la = elbo_step(sa, buf, batch, K, mean, 1.0, var, alpha, opt, g);
        sa.optim.step(sa.weights, buf.grad);
        lb = elbo_step(sb, buf, batch, K, mean, 1.0, var, alpha, opt, g);
        sb.optim.step(sb.weights, buf.grad);
    }
    std::printf("{\"param_mb\": %.1f, \"peak_mb\": %.1f, \"before_align_mb\": %.1f, \"after_align_mb\": %.1f, "
                "\"base_mb\": %.1f, \"check\": %.3f}\n",
                param / 1048576.0, status_mb("VmHWM:"), before_align, after_align, base, la + lb + m);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Each mode sizes the pool itself (the pool takes the smallest of the limits in force).
    const std::string mode = argc > 1 ? argv[1] : "";
    auto workers = [&](int at) { return argc > at ? std::strtoull(argv[at], nullptr, 10) : 1; };
    if (mode == "fit" && (argc == 11 || argc == 12)) return run_fit(argv + 2, workers(11));
    if (mode == "align" && (argc == 5 || argc == 6)) return run_align(argv + 2, workers(5));
    if (mode == "memory" && argc == 6) return run_memory(argv + 2);
    std::fprintf(stderr, "usage: see the comment at the top of bench_infoctm_steps.cpp\n");
    return 2;
}
