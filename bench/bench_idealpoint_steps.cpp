// Seconds of the ideal-point per-iteration steps on 1 and 4 workers, with the data written to
// bench/out/ so that bench_idealpoint_steps.py can time NumPy/SciPy (and PyTorch) on the same
// arrays.
//   tbip    one elbo_and_grads call, K = 50, V = 10,000, B = 512 (4,000 documents of 50 to 300
//           tokens, 100 authors), and the peak resident growth of the call
//   counts  the count representation's per-topic value and gradient over all topics and the
//           position step of every author, A = 500, V = 5,000, K = 20, one dimension
// Prints one JSON line per mode.
//   build-bench/bench_idealpoint_steps [tbip|counts] [outdir]
#include "bench_clock.h"
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "models/ideal_point/idealpoint_lda.h"
#include "models/ideal_point/tbip.h"

using namespace morvel;
using Clock = std::chrono::steady_clock;
using ideal_point::Rows;

namespace {

// Wall seconds from t0 to now on the steady clock, which never runs backwards, so an interval is
// never negative.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The least wall time of `repeat` calls, and the least processor time (all threads), which a
// busy machine disturbs less.
struct Times {
    // Both fields start at 1e300 so the first run's times always replace them through std::min;
    // with a repeat count of zero they stay at 1e300.
    double wall = 1e300, cpu = 1e300;
};
// Each call is timed on its own, and the wall and processor minima are kept independently, so the
// two reported numbers may come from different runs.
template <class Fn>
Times best_of(int repeat, Fn&& fn) {
    Times best;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        fn();
        best.cpu = std::min(best.cpu, cpu_seconds() - c0);
        best.wall = std::min(best.wall, seconds_since(t0));
    }
    return best;
}

template <class T>
void write(const std::string& path, const std::vector<T>& v) {
    // Writes the vector's raw bytes with no header or length, so the reader must already know the
    // element type and count; the files are native-endian u32, u64 or f64 arrays.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// Resident-set high-water mark in MB, and a reset of it (Linux).
double peak_mb() {
    // VmHWM is reported in kB, so dividing by 1024 gives MB; substr(6) drops the "VmHWM:" prefix,
    // and stod skips the spaces and stops at the unit. The result is 0 when the line is absent.
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}
double rss_mb() {
    // The same reading for VmRSS, the current resident size rather than its high-water mark.
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}
// Writing 5 to clear_refs resets the VmHWM peak to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Zipf-like word draws over V words.
std::vector<double> zipf_cdf(size_t V) {
    // Word v gets weight 1/(v+1), and the running sums are divided by the total, so the last entry
    // is 1; for V = 3 the weights 1, 1/2, 1/3 sum to 11/6, giving the cdf 6/11, 9/11, 1.
    std::vector<double> cdf(V);
    double s = 0;
    for (size_t v = 0; v < V; ++v) cdf[v] = (s += 1.0 / static_cast<double>(v + 1));
    for (double& c : cdf) c /= s;
    return cdf;
}
uint32_t draw_word(const std::vector<double>& cdf, rng::Pcg64Mcg& g) {
    // lower_bound returns the first entry not below the uniform draw; the min keeps the index in
    // range if rounding leaves the draw above the last entry.
    return static_cast<uint32_t>(
        std::min<size_t>(std::lower_bound(cdf.begin(), cdf.end(), g.uniform()) - cdf.begin(), cdf.size() - 1));
}

void bench_tbip(const std::string& out) {
    const size_t K = 50, V = 10000, B = 512, D = 4000, A = 100;
    auto g = rng::Pcg64Mcg::from_seed(5);
    const auto cdf = zipf_cdf(V);
    std::vector<std::vector<uint32_t>> docs(D);
    std::vector<uint64_t> doc_author(D), batch(B);
    std::vector<uint32_t> flat;
    std::vector<uint64_t> offsets = {0};
    for (size_t d = 0; d < D; ++d) {
        docs[d].resize(50 + g.index(251));
        for (auto& w : docs[d]) w = draw_word(cdf, g);
        doc_author[d] = g.index(A);
        // flat and offsets form a compressed layout: document d's words are flat[offsets[d],
        // offsets[d+1]), and offsets starts with 0, so it holds D + 1 entries.
        flat.insert(flat.end(), docs[d].begin(), docs[d].end());
        offsets.push_back(flat.size());
    }
    // Batch members are drawn with replacement, so a document can appear more than once in the
    // batch.
    for (auto& b : batch) b = g.index(D);
    std::vector<double> theta(B * K), beta(K * V), eta(K * V), x(A);
    // The exponent -2 + 0.5z is clamped to [-10, 6], so every theta value lies between exp(-10)
    // and exp(6).
    for (auto& t : theta) t = std::exp(std::clamp(-2 + 0.5 * rng::normal_box_muller(g), -10.0, 6.0));
    for (size_t k = 0; k < K; ++k)
        for (size_t v = 0; v < V; ++v) beta[k * V + v] = std::exp(std::log(1.0 / (v + 1) / 10 + 1e-4) + 0.1 * rng::normal_box_muller(g));
    for (auto& e : eta) e = 0.3 * rng::normal_box_muller(g);
    for (auto& a : x) a = rng::normal_box_muller(g);
    write(out + "/ideal_tbip_words.u32", flat);
    write(out + "/ideal_tbip_offsets.u64", offsets);
    write(out + "/ideal_tbip_author.u64", doc_author);
    write(out + "/ideal_tbip_batch.u64", batch);
    write(out + "/ideal_tbip_theta.f64", theta);
    write(out + "/ideal_tbip_beta.f64", beta);
    write(out + "/ideal_tbip_eta.f64", eta);
    write(out + "/ideal_tbip_x.f64", x);

    const tbip::Batch in{batch, doc_author, docs, theta, beta, eta, x};
    double loglik = 0;
    auto run = [&] {
        const auto parts = tbip::elbo_and_grads(in, K, V);
        loglik = 0;
        // The summed log-likelihood is printed so the Python side can check that it computes the
        // same value.
        for (const auto& p : parts) loglik += p.loglik;
    };
    // The base is read before the reset, so the printed peak is the high-water growth during one
    // single-worker call.
    const double base = rss_mb();
    reset_peak();
    par::with_workers(1, run);
    const double peak = peak_mb() - base;
    // with_workers passes back the lambda's result, here the best of three runs under each worker
    // count.
    const Times one = par::with_workers(1, [&] { return best_of(3, run); });
    const Times four = par::with_workers(4, [&] { return best_of(3, run); });
    std::printf(
        "{\"mode\": \"tbip\", \"s_1w\": %.4f, \"cpu_1w\": %.4f, \"s_4w\": %.4f, \"cpu_4w\": %.4f, "
        "\"peak_mb\": %.1f, \"loglik\": %.10g}\n",
        one.wall, one.cpu, four.wall, four.cpu, peak, loglik);
}

void bench_counts(const std::string& out) {
    // D is the number of position dimensions, so each author's position and each topic's loadings
    // have one row.
    const size_t A = 500, V = 5000, K = 20, D = 1;
    auto g = rng::Pcg64Mcg::from_seed(6);
    const auto cdf = zipf_cdf(V);
    Rows alpha(K, std::vector<double>(V)), positions(A, std::vector<double>(D)), totals(A, std::vector<double>(K, 0));
    ideal_point::Blocks loadings(K, Rows(D, std::vector<double>(V)));
    for (size_t k = 0; k < K; ++k)
        for (size_t v = 0; v < V; ++v) {
            alpha[k][v] = std::log(1.0 / (v + 1)) + 0.5 * rng::normal_box_muller(g);
            loadings[k][0][v] = 0.3 * rng::normal_box_muller(g);
        }
    for (auto& p : positions) p[0] = rng::normal_box_muller(g);
    // Expected counts: 1,000 tokens per author spread over 3 topics each.
    ideal_point::AuthorTopicWords words(A, K);
    std::vector<uint64_t> ia, ik, iv;
    std::vector<double> nv;
    for (size_t a = 0; a < A; ++a) {
        std::vector<std::vector<double>> dense(K);
        // The three topics are drawn with replacement, so an author may spread its tokens over
        // only one or two distinct topics; token t goes to topics[t % 3].
        size_t topics[3] = {g.index(K), g.index(K), g.index(K)};
        for (int t = 0; t < 1000; ++t) {
            const size_t k = topics[t % 3];
            // Dense rows are allocated only for the topics an author uses; rows left empty are
            // skipped below, so those author-topic pairs get no row.
            if (dense[k].empty()) dense[k].assign(V, 0.0);
            // Each token adds a weight between 0.5 and 1, so the counts are fractional expected
            // counts.
            dense[k][draw_word(cdf, g)] += 0.5 + 0.5 * g.uniform();
        }
        for (size_t k = 0; k < K; ++k) {
            if (dense[k].empty()) continue;
            ideal_point::AuthorTopicWords::Row row;
            // Only nonzero entries are kept, in ascending word order; the same entries go into the
            // ia/ik/iv/nv coordinate arrays for the Python side.
            for (size_t v = 0; v < V; ++v)
                if (dense[k][v] != 0) {
                    row.words.push_back(static_cast<uint32_t>(v));
                    row.counts.push_back(dense[k][v]);
                    totals[a][k] += dense[k][v];
                    ia.push_back(a), ik.push_back(k), iv.push_back(v), nv.push_back(dense[k][v]);
                }
            words.set_row(a, k, std::move(row));
        }
    }
    const std::vector<double> theta = ideal_point::pack(alpha, loadings);
    std::vector<double> pos_flat, tot_flat;
    for (const auto& p : positions) pos_flat.push_back(p[0]);
    // Totals are flattened row-major, A rows of K values.
    for (const auto& t : totals) tot_flat.insert(tot_flat.end(), t.begin(), t.end());
    write(out + "/ideal_counts_theta.f64", theta);
    write(out + "/ideal_counts_positions.f64", pos_flat);
    write(out + "/ideal_counts_totals.f64", tot_flat);
    write(out + "/ideal_counts_a.u64", ia);
    write(out + "/ideal_counts_k.u64", ik);
    write(out + "/ideal_counts_v.u64", iv);
    write(out + "/ideal_counts_n.f64", nv);

    const idealpoint_lda::AuthorStats stats{totals, words};
    double value = 0, moved = 0;
    auto topic = [&] {
        value = 0;
        // The summed topic value is a checksum printed alongside the timings.
        for (const auto& tg : idealpoint_lda::topic_value_grads(theta, K, V, D, stats, positions)) value += tg.value;
    };
    auto position = [&] {
        // A step size of 1.0 is used; the sum of the new positions is printed as a checksum.
        const Rows next = idealpoint_lda::position_steps(alpha, loadings, stats, positions, 1.0);
        moved = 0;
        for (size_t a = 0; a < A; ++a) moved += next[a][0];
    };
    const Times t1 = par::with_workers(1, [&] { return best_of(3, topic); });
    const Times t4 = par::with_workers(4, [&] { return best_of(3, topic); });
    const Times p1 = par::with_workers(1, [&] { return best_of(3, position); });
    const Times p4 = par::with_workers(4, [&] { return best_of(3, position); });
    std::printf(
        "{\"mode\": \"counts\", \"topic_s_1w\": %.4f, \"topic_cpu_1w\": %.4f, \"topic_s_4w\": %.4f, "
        "\"position_s_1w\": %.4f, \"position_cpu_1w\": %.4f, \"position_s_4w\": %.4f, \"value\": %.10g, "
        "\"position_sum\": %.10g}\n",
        t1.wall, t1.cpu, t4.wall, p1.wall, p1.cpu, p4.wall, value, moved);
}

}  // namespace

int main(int argc, char** argv) {
    // The mode defaults to tbip and the output directory to bench/out, which must already exist
    // because write does not create it.
    const std::string mode = argc > 1 ? argv[1] : "tbip";
    const std::string out = argc > 2 ? argv[2] : "bench/out";
    if (mode == "tbip") bench_tbip(out);
    else if (mode == "counts") bench_counts(out);
    else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        // Exit status 2 marks an unknown mode.
        return 2;
    }
    return 0;
}
