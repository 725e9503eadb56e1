// Seconds of the ideal-point fit cores on 1 and 4 workers and their peak resident growth; the data
// is written to (or, for `em`, read from) the output directory so that bench_idealpoint.py can
// time its peers on the same arrays.
//   em [dir]    seconds (and CPU seconds) per EM iteration of both IdealPointTM representations (K = 20, P = 1; the
//               word-embedding one with 50 random components per word), and seconds of one
//               ideal-point E-step (author matrices, then the per-document search under them)
//               against one E-step of the logistic-normal engine over the same documents; the corpus is read
//               from dir/ideal_em_{words.u32,offsets.u64,author.u64} when present, else planted
//               (100 authors, 2,000 documents of 100 tokens, V = 5,000)
//   sentence    seconds per MAP-EM iteration, N = 20,000, E = 384, K = 20, 200 authors
//   tbip        seconds per SVI step, K = 25, V = 5,000, B = 512, 4,000 documents, 100 authors
//   pool        seconds and CPU seconds of 64 independent busy tasks on 1 and 4 workers: the
//               scaling the machine gives right now, to read the fits' 4-worker figures against
// Prints one JSON line per mode.
//   build-bench/bench_idealpoint_fit [em|sentence|tbip|pool] [dir]
#include "bench_clock.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "math/linalg.h"
#include "math/variational.h"
#include "models/ctm/estep.h"
#include "models/ideal_point/em_fit.h"
#include "models/ideal_point/idealpoint_lda.h"
#include "models/ideal_point/sentence_fit.h"
#include "models/ideal_point/tbip_fit.h"

using namespace morvel;
using Clock = std::chrono::steady_clock;
using ideal_point::Rows;
using Docs = std::vector<std::vector<uint32_t>>;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Returns the smallest wall time of repeat calls; with repeat at 0 it returns 1e300.
template <class Fn>
double best_of(int repeat, Fn&& fn) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = Clock::now();
        fn();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

double status_mb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}
// On Linux, writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one, so
// later VmHWM readings measure growth since this call.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class T>
void write(const std::string& path, const std::vector<T>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}
template <class T>
std::vector<T> read(const std::string& path) {
    // The element count comes from the file length, opened at its end; a trailing partial element
    // is dropped.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<T> v(static_cast<size_t>(f.tellg()) / sizeof(T));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    return v;
}

std::vector<double> zipf_cdf(size_t V) {
    std::vector<double> cdf(V);
    double s = 0;
    // Weights are 1/(v+1), normalised: for V = 3 they are 1, 0.5, 0.333, and the CDF is 0.545,
    // 0.818, 1.
    for (size_t v = 0; v < V; ++v) cdf[v] = (s += 1.0 / static_cast<double>(v + 1));
    for (double& c : cdf) c /= s;
    return cdf;
}
uint32_t draw_word(const std::vector<double>& cdf, rng::Pcg64Mcg& g) {
    // Inverse-CDF draw; the min keeps the id below V if lower_bound returns the end.
    return static_cast<uint32_t>(
        std::min<size_t>(std::lower_bound(cdf.begin(), cdf.end(), g.uniform()) - cdf.begin(), cdf.size() - 1));
}

// Processor seconds per iteration of the last per_iteration call (all threads).
double last_cpu_per_iteration = 0.0;

// Per-iteration seconds: the difference of fits with `hi` and `lo` iterations.
template <class Fit>
double per_iteration(Fit&& fit, uint64_t lo, uint64_t hi) {
    // Subtracting a lo-iteration fit from a hi-iteration fit cancels the set-up both share: 2.0 s
    // for 1 iteration and 3.0 s for 3 give 0.5 s per iteration. CPU time is split the same way
    // into the global, which the next call overwrites, and both results are clamped at zero.
    const double c0 = cpu_seconds();
    const double a = best_of(1, [&] { fit(lo); });
    const double c1 = cpu_seconds();
    const double b = best_of(1, [&] { fit(hi); });
    last_cpu_per_iteration = std::max((cpu_seconds() - c1) - (c1 - c0), 0.0) / static_cast<double>(hi - lo);
    return std::max(b - a, 0.0) / static_cast<double>(hi - lo);
}

void bench_em(const std::string& dir) {
    Docs docs;
    std::vector<uint64_t> author;
    std::string source = "planted";
    if (std::filesystem::exists(dir + "/ideal_em_words.u32")) {
        const auto words = read<uint32_t>(dir + "/ideal_em_words.u32");
        const auto offsets = read<uint64_t>(dir + "/ideal_em_offsets.u64");
        author = read<uint64_t>(dir + "/ideal_em_author.u64");
        // offsets holds D+1 entries, and document d is words[offsets[d], offsets[d+1]).
        for (size_t d = 0; d + 1 < offsets.size(); ++d)
            docs.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(offsets[d]),
                              words.begin() + static_cast<std::ptrdiff_t>(offsets[d + 1]));
        source = "file";
    } else {
        auto g = rng::Pcg64Mcg::from_seed(7);
        const auto cdf = zipf_cdf(5000);
        for (size_t d = 0; d < 2000; ++d) {
            // Each of the 100 authors writes 20 documents; author a's tokens move half the
            // vocabulary away with probability 0.2 * a / 100, so author 0 never shifts and author
            // 99 shifts about 19.8% of them.
            const uint64_t a = d % 100;
            std::vector<uint32_t> doc(100);
            // Authors lean towards one end of the vocabulary by their index.
            for (auto& w : doc) {
                w = draw_word(cdf, g);
                if (g.uniform() < 0.2 * static_cast<double>(a) / 100.0) w = (w + 2500) % 5000;
            }
            docs.push_back(doc);
            author.push_back(a);
        }
    }
    // V and A are taken as the largest id plus one found in the data.
    size_t V = 0, A = 0, tokens = 0;
    for (const auto& d : docs) {
        tokens += d.size();
        for (uint32_t w : d) V = std::max<size_t>(V, w + 1);
    }
    for (uint64_t a : author) A = std::max<size_t>(A, a + 1);
    const size_t K = 20, P = 1, E = 50;
    Rows rho(V, std::vector<double>(E));
    auto g = rng::Pcg64Mcg::from_seed(11);
    for (auto& row : rho)
        for (double& v : row) v = g.uniform() - 0.5;

    std::vector<variational::sparse::SparseDoc> bags;
    for (const auto& d : docs) bags.push_back(variational::sparse::doc_sparse(d));
    Rows beta(K, std::vector<double>(V));
    for (auto& row : beta) {
        double s = 0;
        // The 0.01 offset keeps every beta entry positive, which the log below needs.
        for (double& v : row) s += (v = g.uniform() + 0.01);
        for (double& v : row) v /= s;
    }
    const auto wm = ctm::WordMajorBeta::from_rows(beta);
    const std::vector<double> mu(K - 1, 0.0);
    // The logistic-normal E-step uses a zero mean and an identity precision in K-1 dimensions.
    const auto sigma_inv = linalg::identity(K - 1);
    const Rows starts(docs.size(), std::vector<double>(K - 1, 0.0));
    // Topic baselines from the same beta, small loadings, spread positions.
    Rows author_alpha(K, std::vector<double>(V)), author_x(A, std::vector<double>(1));
    ideal_point::Blocks author_w(K, Rows(1, std::vector<double>(V)));
    for (size_t k = 0; k < K; ++k)
        for (size_t v = 0; v < V; ++v) {
            // Baselines are the log of beta, loadings lie within ±0.05, and positions are uniform
            // in [-1, 1).
            author_alpha[k][v] = std::log(beta[k][v]);
            author_w[k][0][v] = 0.1 * (g.uniform() - 0.5);
        }
    for (size_t a = 0; a < A; ++a) author_x[a][0] = g.uniform() * 2 - 1;

    std::printf("{\"mode\": \"em\", \"corpus\": \"%s\", \"docs\": %zu, \"authors\": %zu, \"V\": %zu, \"tokens\": %zu",
                source.c_str(), docs.size(), A, V, tokens);
    for (size_t workers : {size_t{1}, size_t{4}}) {
        par::with_workers(workers, [&] {
            ideal_point::EmSettings s;
            s.convergence_tol = 0.0;
            reset_peak();
            // rss0 is read just after the reset, so both peaks are growth over it; the word2vec
            // peak is also taken against this rss0, after a second reset.
            const double rss0 = status_mb("VmRSS:");
            // Both fits share s and a generator re-seeded to 13; only iters changes, from 1 to 3,
            // so the difference covers two iterations.
            const double counts = per_iteration(
                [&](uint64_t iters) {
                    s.iters = iters;
                    rng::ChaCha8 gen = rng::ChaCha8::from_u64(13);
                    return idealpoint_lda::fit_idealpoint_lda(docs, author, A, K, V, P, s, gen);
                },
                1, 3);
            // Read at once, because the next per_iteration call overwrites it.
            const double counts_cpu = last_cpu_per_iteration;
            const double counts_peak = status_mb("VmHWM:") - rss0;
            reset_peak();
            const double emb = per_iteration(
                [&](uint64_t iters) {
                    s.iters = iters;
                    rng::ChaCha8 gen = rng::ChaCha8::from_u64(13);
                    return idealpoint::fit_idealpoint(docs, author, A, rho, K, V, P, s, gen);
                },
                1, 3);
            const double emb_cpu = last_cpu_per_iteration;
            const double emb_peak = status_mb("VmHWM:") - rss0;
            // The documents-per-second figures printed below divide the document count by these
            // best-of-two times.
            const double estep = best_of(2, [&] {
                ctm::ctm_estep(bags, 0, starts, [&](size_t) -> const ctm::WordMajorBeta& { return wm; },
                               [&](size_t) { return mu; }, sigma_inv, 0.0, false);
            });
            // The ideal-point E-step as the fit runs it: a few authors at a time, their matrices at
            // their positions and words (written over the previous E-step's), then the same
            // per-document search under each author's through the renumbered bags.
            const auto vocab = ideal_point::author_words(bags, author, A);
            std::vector<ctm::WordMajorBeta> betas(A);
            // Clearing built before each repeat makes every run rebuild every author's matrices,
            // so both repeats do the same work.
            std::vector<char> built(A);
            const std::function<void(std::span<const size_t>)> build = [&](std::span<const size_t> authors) {
                idealpoint::authors_word_major(authors, author_alpha, author_w, author_x, vocab.words, betas);
            };
            const double ideal_estep = best_of(2, [&] {
                std::fill(built.begin(), built.end(), char{0});
                ideal_point::author_estep(vocab, 0, docs.size(), starts, betas, built, build, mu, sigma_inv, 0.0);
            });
            std::printf(", \"counts_iter_s_%zu\": %.4f, \"word2vec_iter_s_%zu\": %.4f, \"ctm_estep_s_%zu\": %.4f, "
                        "\"ideal_estep_s_%zu\": %.4f, \"ctm_estep_docs_per_s_%zu\": %.0f, "
                        "\"ideal_estep_docs_per_s_%zu\": %.0f, \"counts_peak_mb_%zu\": %.1f, "
                        "\"word2vec_peak_mb_%zu\": %.1f, \"counts_cpu_iter_s_%zu\": %.4f, \"word2vec_cpu_iter_s_%zu\": %.4f",
                        workers, counts, workers, emb, workers, estep, workers, ideal_estep, workers,
                        static_cast<double>(docs.size()) / estep, workers,
                        static_cast<double>(docs.size()) / ideal_estep, workers, counts_peak, workers, emb_peak,
                        workers, counts_cpu, workers, emb_cpu);
            // Returning 0 only gives with_workers a value.
            return 0;
        });
    }
    std::printf("}\n");
}

void bench_sentence(const std::string& dir) {
    const size_t N = 20000, E = 384, K = 20, A = 200;
    auto g = rng::Pcg64Mcg::from_seed(3);
    Rows mu(K, std::vector<double>(E)), load(K, std::vector<double>(E));
    for (auto& row : mu)
        for (double& v : row) v = rng::normal_box_muller(g);
    for (auto& row : load)
        for (double& v : row) v = 0.3 * rng::normal_box_muller(g);
    std::vector<double> pos(A), flat;
    for (double& p : pos) p = rng::normal_box_muller(g);
    Rows e(N, std::vector<double>(E));
    std::vector<uint64_t> author(N);
    for (size_t i = 0; i < N; ++i) {
        const size_t k = g.index(K);
        author[i] = g.index(A);
        // Each embedding is its cluster's mean plus the author's position times the cluster's
        // loading, plus noise with standard deviation 0.5.
        for (size_t d = 0; d < E; ++d) e[i][d] = mu[k][d] + pos[author[i]] * load[k][d] + 0.5 * rng::normal_box_muller(g);
        flat.insert(flat.end(), e[i].begin(), e[i].end());
    }
    write(dir + "/ideal_sentence_embeddings.f64", flat);
    // The flat copy (20,000 x 384 doubles, about 61 MB) is released before the fits so that it is
    // not held while they run.
    flat = {};
    std::printf("{\"mode\": \"sentence\", \"N\": %zu, \"E\": %zu, \"K\": %zu, \"authors\": %zu", N, E, K, A);
    for (size_t workers : {size_t{1}, size_t{4}}) {
        par::with_workers(workers, [&] {
            reset_peak();
            const double rss0 = status_mb("VmRSS:");
            // 1 and 6 iterations, so the difference is divided by 5.
            const double t = per_iteration(
                [&](uint64_t iters) {
                    rng::ChaCha8 gen = rng::ChaCha8::from_u64(13);
                    return sentence_ideal::fit_sentence_ideal(e, author, A, 0.0, 1.0, K, 1, {}, iters, gen);
                },
                1, 6);
            std::printf(", \"iter_s_%zu\": %.4f, \"cpu_iter_s_%zu\": %.4f, \"peak_mb_%zu\": %.1f", workers, t,
                        workers, last_cpu_per_iteration, workers, status_mb("VmHWM:") - rss0);
            return 0;
        });
    }
    std::printf("}\n");
}

void bench_tbip(const std::string& dir) {
    const size_t K = 25, V = 5000, B = 512, D = 4000, A = 100;
    auto g = rng::Pcg64Mcg::from_seed(5);
    const auto cdf = zipf_cdf(V);
    Docs docs(D);
    std::vector<uint64_t> author(D), offsets{0};
    std::vector<uint32_t> words;
    for (size_t d = 0; d < D; ++d) {
        // Document lengths are 50 to 300 and authors are uniform; the concatenated words, offsets
        // and authors are written out for the peer.
        docs[d].resize(50 + g.index(251));
        for (auto& w : docs[d]) w = draw_word(cdf, g);
        author[d] = g.index(A);
        words.insert(words.end(), docs[d].begin(), docs[d].end());
        offsets.push_back(words.size());
    }
    write(dir + "/ideal_tbip_fit_words.u32", words);
    write(dir + "/ideal_tbip_fit_offsets.u64", offsets);
    write(dir + "/ideal_tbip_fit_author.u64", author);
    std::printf("{\"mode\": \"tbip\", \"K\": %zu, \"V\": %zu, \"B\": %zu, \"docs\": %zu, \"authors\": %zu", K, V, B, D, A);
    for (size_t workers : {size_t{1}, size_t{4}}) {
        par::with_workers(workers, [&] {
            reset_peak();
            const double rss0 = status_mb("VmRSS:");
            // 2 and 12 steps, so the difference is divided by 10.
            const double t = per_iteration(
                [&](uint64_t iters) {
                    rng::ChaCha8 gen = rng::ChaCha8::from_u64(13);
                    tbip::TbipSettings s;
                    s.iters = iters;
                    s.batch_size = B;
                    return tbip::fit_tbip(docs, author, A, K, V, s, ProgressFn{}, gen);
                },
                2, 12);
            std::printf(", \"step_s_%zu\": %.4f, \"peak_mb_%zu\": %.1f", workers, t, workers, status_mb("VmHWM:") - rss0);
            return 0;
        });
    }
    std::printf("}\n");
}

void bench_pool() {
    std::vector<double> out(64);
    std::printf("{\"mode\": \"pool\"");
    for (size_t workers : {size_t{1}, size_t{4}}) {
        // Each of the 64 tasks sums 5 million square roots into out; the wall and CPU seconds on 1
        // and 4 workers show the scaling the machine gives at the moment, including the pool's
        // start.
        const double c0 = cpu_seconds();
        const double t = par::with_workers(workers, [&] {
            return best_of(1, [&] {
                par::for_each_index(out.size(), 1, [&](size_t i) {
                    double s = 0.0;
                    for (int k = 0; k < 5'000'000; ++k) s += std::sqrt(static_cast<double>(k + i));
                    out[i] = s;
                });
            });
        });
        std::printf(", \"s_%zu\": %.4f, \"cpu_s_%zu\": %.4f", workers, t, workers, cpu_seconds() - c0);
    }
    std::printf("}\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The default mode is em and the default directory bench/out, which is created before any mode
    // runs; an unknown mode returns 2.
    const std::string mode = argc > 1 ? argv[1] : "em";
    const std::string dir = argc > 2 ? argv[2] : "bench/out";
    std::filesystem::create_directories(dir);
    if (mode == "em") bench_em(dir);
    else if (mode == "sentence") bench_sentence(dir);
    else if (mode == "tbip") bench_tbip(dir);
    else if (mode == "pool") bench_pool();
    else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}
