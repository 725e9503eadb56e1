// The steps of an STM EM iteration on a corpus drawn from the model with planted covariates
// (D = 5,000, V = 5,000, 150 tokens a document; 3 prevalence covariates; content groups that
// reweight their own words). bench/bench_stm.py runs it once per configuration, so the peak
// resident size is that configuration's alone.
//   bench_stm_steps data OUTDIR          writes the corpus (word ids, u32) and covariates (f64)
//   bench_stm_steps steps K W DESIGN [ITERS]
//                                        DESIGN prevalence | content4 | time2x5: on W workers,
//                                        seconds per whole EM iteration (fit of 1 + ITERS iterations
//                                        minus fit of 1, over ITERS (default 3); with its CPU seconds, of the
//                                        process and of the calling thread), then on the model so fitted one
//                                        E-step over every document, the pooled and the "l1"
//                                        prevalence M-steps and the content M-step (both from the
//                                        E-step's statistics; the content M-step as the fit runs it,
//                                        with the buffers of an earlier one, and with its CPU seconds,
//                                        of the process and of the calling thread); peak memory
// Prints one JSON object on standard output.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../tests/cpp/ln_synthetic.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/linalg.h"
#include "math/variational.h"
#include "models/ctm/content.h"
#include "models/ctm/enet.h"
#include "models/ctm/estep.h"
#include "models/ctm/fit.h"

using namespace morvel;
using Clock = std::chrono::steady_clock;
using Rows = ctm::Rows;
using variational::sparse::SparseDoc;

namespace {

constexpr size_t kDocs = 5000, kWords = 5000, kLen = 150, kCovariates = 3, kTruthTopics = 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User and system seconds of every thread of the process so far: against the wall time, how many
// workers a step kept busy, whatever else the machine runs.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// CPU seconds of the calling thread alone: with W workers, (W * this - process) / (W - 1)
// estimates the part of a step that ran on the calling thread only.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long peak_rss_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

// Content groups of the designs: 4 levels, or 2 levels crossed with 5 periods (base-major).
size_t group_of(const std::string& design, size_t d) {
    if (design == "content4") return d % 4;
    if (design == "time2x5") return (d % 2) * 5 + (d / 2) % 5;
    return 0;
}
size_t groups_of(const std::string& design) { return design == "content4" ? 4 : design == "time2x5" ? 10 : 1; }

struct Drawn {
    std::vector<std::vector<uint32_t>> docs;
    Rows x;  // D rows [1, covariates...]
};

// The truth has 20 topics whatever K the fit uses. Group g doubles the weight of the words
// w % 10 == g in every topic; covariate j moves the log-odds of topics 3j..3j+2 by +-0.8.
Drawn draw() {
    const size_t k = kTruthTopics, n = k - 1, G = 10;
    auto g = rng::Pcg64Mcg::from_seed(21);
    const Rows beta = ln_synth::block_topics(k, kWords, 0.8, g);
    std::vector<Rows> cum(G, Rows(k, std::vector<double>(kWords)));
    for (size_t c = 0; c < G; ++c)
        for (size_t t = 0; t < k; ++t) {
            double s = 0.0;
            for (size_t w = 0; w < kWords; ++w) cum[c][t][w] = (s += beta[t][w] * (w % G == c ? 2.0 : 1.0));
        }
    Rows gamma(kCovariates + 1, std::vector<double>(n, 0.0));
    for (size_t j = 1; j <= kCovariates; ++j)
        for (size_t i = 3 * (j - 1); i < 3 * j; ++i) gamma[j][i] = i % 2 ? -0.8 : 0.8;
    Drawn out;
    std::vector<double> th(k), tcum(k);
    for (size_t d = 0; d < kDocs; ++d) {
        std::vector<double> x{1.0};
        for (size_t j = 0; j < kCovariates; ++j)
            x.push_back(j == 2 ? static_cast<double>(g.index(2)) : rng::normal_box_muller(g));
        double s = 0.0;
        for (size_t t = 0; t < k; ++t) {
            double eta = 0.0;
            if (t < n) {
                for (size_t j = 0; j <= kCovariates; ++j) eta += x[j] * gamma[j][t];
                eta += rng::normal_box_muller(g);
            }
            s += (th[t] = std::exp(eta));
        }
        double acc = 0.0;
        for (size_t t = 0; t < k; ++t) tcum[t] = (acc += th[t] / s);
        // Every design draws from the groups of the finest one; the coarser designs merge them.
        const auto& c = cum[group_of("time2x5", d)];
        std::vector<uint32_t> words(kLen);
        for (auto& w : words) w = static_cast<uint32_t>(ln_synth::pick(c[ln_synth::pick(tcum, g.uniform())], g.uniform()));
        out.docs.push_back(std::move(words));
        out.x.push_back(std::move(x));
    }
    return out;
}

void write_data(const std::string& dir) {
    const Drawn c = draw();
    FILE* f = std::fopen((dir + "/stm_docs.u32").c_str(), "wb");
    for (const auto& d : c.docs) std::fwrite(d.data(), sizeof(uint32_t), d.size(), f);
    std::fclose(f);
    f = std::fopen((dir + "/stm_x.f64").c_str(), "wb");
    for (const auto& r : c.x) std::fwrite(r.data() + 1, sizeof(double), kCovariates, f);
    std::fclose(f);
    std::printf("{\"docs\": %zu, \"words\": %zu, \"length\": %zu, \"covariates\": %zu}\n", kDocs, kWords, kLen,
                kCovariates);
}

void run_steps(size_t k, size_t workers, const std::string& design, size_t extra) {
    const Drawn c = draw();
    const size_t n = k - 1, G = groups_of(design), p = kCovariates + 1;
    const bool content = G > 1;
    ctm::FitSettings s;
    s.num_topics = k;
    s.num_words = kWords;
    s.convergence_tol = 0.0;
    s.spectral = false;
    s.prevalence = c.x;
    if (content) {
        ctm::ContentGroups groups{std::vector<uint64_t>(kDocs), G};
        for (size_t d = 0; d < kDocs; ++d) groups.groups[d] = group_of(design, d);
        s.content = groups;
        if (design == "time2x5") s.content_time_rw = ctm::ContentTimeRw{2, 5, 1.0};
        s.content_prior_var = 0.5;
    }
    auto fit = [&](uint64_t iters) {
        s.iters = iters;
        auto gen = rng::ChaCha8::from_u64(3);
        return par::with_workers(workers, [&] { return ctm::fit_ctm(c.docs, s, gen, {}); });
    };
    auto t = Clock::now();
    double cpu = cpu_seconds(), caller = thread_cpu_seconds();
    fit(1);
    const double one = seconds_since(t), one_cpu = cpu_seconds() - cpu, one_caller = thread_cpu_seconds() - caller;
    t = Clock::now();
    cpu = cpu_seconds();
    caller = thread_cpu_seconds();
    const ctm::CtmModel m = fit(1 + extra);
    const double runs = static_cast<double>(extra);
    const double iteration = (seconds_since(t) - one) / runs;
    const double iteration_cpu = (cpu_seconds() - cpu - one_cpu) / runs;
    const double iteration_caller = (thread_cpu_seconds() - caller - one_caller) / runs;

    // One E-step from the fitted state, in chunks of 500 documents, its statistics summed as the
    // fit sums them.
    std::vector<SparseDoc> sparse;
    for (const auto& d : c.docs) sparse.push_back(variational::sparse::doc_sparse(d));
    // Named variables, not a structured binding: a lambda below captures them (clang before 16
    // cannot capture bindings).
    const auto sigma_parts = linalg::spd_inverse_and_half_logdet(m.sigma, n);
    const auto& sigma_inv = sigma_parts.first;
    const double half_logdet = sigma_parts.second;
    std::vector<ctm::WordMajorBeta> by_word;
    for (size_t g = 0; g < G; ++g)
        by_word.push_back(ctm::WordMajorBeta::from_rows(content ? (*m.content_beta)[g] : m.beta));
    const std::function<const ctm::WordMajorBeta&(size_t)> beta_of = [&](size_t d) -> const ctm::WordMajorBeta& {
        return by_word[content ? group_of(design, d) : 0];
    };
    const std::function<std::vector<double>(size_t)> mu_of = [&](size_t d) { return ctm::mu_from(c.x[d], *m.gamma, n); };
    // Word by word, as the fit folds them (cell (row, w) at w * rows + row).
    const size_t rows = k * G;
    std::vector<double> stats(kWords * rows, 1e-8);
    t = Clock::now();
    const double cpu0 = cpu_seconds();
    par::with_workers(workers, [&] {
        for (size_t first = 0; first < kDocs; first += 500) {
            const size_t count = std::min<size_t>(500, kDocs - first);
            auto items = ctm::ctm_estep(std::span<const SparseDoc>(sparse).subspan(first, count), first,
                                        std::span<const std::vector<double>>(m.eta).subspan(first, count), beta_of,
                                        mu_of, sigma_inv, half_logdet, false);
            for (const auto& item : items) {
                const auto& ids = sparse[item.doc].first;
                const size_t row = content ? group_of(design, item.doc) : 0;
                for (size_t i = 0; i < ids.size(); ++i)
                    for (size_t tp = 0; tp < k; ++tp) stats[ids[i] * rows + tp * G + row] += item.result.phi[tp * ids.size() + i];
            }
        }
        return 0;
    });
    const double estep = seconds_since(t), estep_cpu = cpu_seconds() - cpu0;
    Rows counts(rows, std::vector<double>(kWords));
    for (size_t r = 0; r < rows; ++r)
        for (size_t w = 0; w < kWords; ++w) counts[r][w] = stats[w * rows + r];

    t = Clock::now();
    par::with_workers(workers, [&] { return variational::mstep::fit_gamma_vb(c.x, m.eta, p, n).size(); });
    const double pooled = seconds_since(t);
    t = Clock::now();
    par::with_workers(workers, [&] { return ctm::fit_gamma_enet(c.x, m.eta, p, 1.0, n).size(); });
    const double l1 = seconds_since(t);
    double content_s = 0.0, content_cpu = 0.0, content_caller = 0.0;
    if (content) {
        // As the fit runs it: into the matrices and with the buffers of an earlier M-step (here one
        // from the same start, not timed).
        ctm::ContentWorkspace workspace;
        std::vector<Rows> beta;
        auto m_step = [&](ctm::ContentKappa& kappa) {
            par::with_workers(workers, [&] {
                ctm::optimize_content_into(kappa.m, kappa.kappa_topic, kappa.kappa_cov, kappa.kappa_interaction,
                                           counts, k, G, kWords, 0.5, 0.0, s.content_time_rw, beta, &workspace);
                return 0;
            });
        };
        ctm::ContentKappa earlier = *m.content_kappa, kappa = *m.content_kappa;
        m_step(earlier);
        t = Clock::now();
        const double c0 = cpu_seconds(), h0 = thread_cpu_seconds();
        m_step(kappa);
        content_s = seconds_since(t);
        content_cpu = cpu_seconds() - c0;
        content_caller = thread_cpu_seconds() - h0;
    }
    std::printf(
        "{\"K\": %zu, \"workers\": %zu, \"design\": \"%s\", \"iteration_s\": %.3f, \"estep_s\": %.3f, "
        "\"estep_busy_workers\": %.2f, \"iteration_cpu_s\": %.4f, \"iteration_caller_cpu_s\": %.4f, "
        "\"prevalence_pooled_s\": %.3f, \"prevalence_l1_s\": %.3f, \"content_s\": %.3f, \"content_cpu_s\": %.4f, \"content_caller_cpu_s\": %.4f, "
        "\"peak_rss_mb\": %ld}\n",
        k, workers, design.c_str(), iteration, estep, estep_cpu / estep, iteration_cpu, iteration_caller, pooled, l1,
        content_s, content_cpu, content_caller, peak_rss_mb());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "data") == 0) {
        write_data(argv[2]);
    } else if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "steps") == 0) {
        const int extra = argc == 6 ? std::atoi(argv[5]) : 3;
        if (extra < 1) {
            std::fprintf(stderr, "ITERS must be at least 1\n");
            return 2;
        }
        run_steps(static_cast<size_t>(std::atoi(argv[2])), static_cast<size_t>(std::atoi(argv[3])), argv[4],
                  static_cast<size_t>(extra));
    } else {
        std::fprintf(stderr,
                     "usage: bench_stm_steps data OUTDIR | steps K WORKERS prevalence|content4|time2x5 [ITERS]\n");
        return 2;
    }
    return 0;
}
