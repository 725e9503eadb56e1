// Seconds of the two halves of a DTM EM iteration, on 1 and on 4 workers: the per-document E-step
// (every document's fit on the pool) and the chains' M-step, plus whole iterations of the fit,
// K = 10. The corpus is synthetic and sized like a few thousand manual pages (V = 12,000, T = 5),
// or read from a file that bench_dtm.py writes: a line "V T", then one line per document holding
// its slice and its word ids.
//   build-bench/bench_dtm_steps [docs | --corpus FILE]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "math/variational.h"
#include "models/dtm/fit.h"

using namespace morvel;
using Clock = std::chrono::steady_clock;

namespace {

// The topic count is the same for the synthetic corpus and for a corpus read from a file.
constexpr uint64_t kK = 10;

// times holds each document's slice index; V and T keep their defaults for the synthetic corpus,
// and read_corpus overwrites them from the file's header.
struct Data {
    std::vector<std::vector<uint32_t>> docs;
    std::vector<uint64_t> times;
    uint64_t V = 12000, T = 5;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Heavy-tailed topic-word weights, 1 to 3 topics per document, lengths 50 to 800; slice = page order.
std::vector<std::vector<uint32_t>> corpus(size_t docs, uint64_t seed) {
    // Each topic's weights are uniform^12, which puts most of the mass on a few words; the running
    // sums are divided by their total, so each CDF ends at 1.
    constexpr uint64_t kV = 12000;
    auto gen = rng::Pcg64Mcg::from_seed(seed);
    std::vector<std::vector<double>> cdf(kK, std::vector<double>(kV));
    for (auto& c : cdf) {
        double s = 0.0;
        for (auto& x : c) x = (s += std::pow(gen.uniform(), 12.0));
        for (auto& x : c) x /= s;
    }
    std::vector<std::vector<uint32_t>> out(docs);
    for (auto& doc : out) {
        size_t topics[3];
        // A document takes 1 to 3 topics, drawn with repeats allowed, and a length of 50 to 799;
        // each token picks one of those topics and inverts its CDF, and the min keeps the id below
        // V if lower_bound returns the end.
        const size_t n = 1 + gen.index(3);
        for (size_t i = 0; i < n; ++i) topics[i] = gen.index(kK);
        doc.resize(50 + gen.index(750));
        for (auto& w : doc) {
            const auto& c = cdf[topics[gen.index(n)]];
            w = static_cast<uint32_t>(std::min<size_t>(std::lower_bound(c.begin(), c.end(), gen.uniform()) - c.begin(),
                                                       kV - 1));
        }
    }
    return out;
}

Data synthetic(size_t D) {
    Data data;
    data.docs = corpus(D, 5);
    data.times.resize(D);
    // Documents fill the slices in order: with D = 2,000 and T = 5, documents 0-399 go to slice 0
    // and 1,600-1,999 to slice 4.
    for (size_t d = 0; d < D; ++d) data.times[d] = d * data.T / D;
    return data;
}

Data read_corpus(const char* path) {
    std::ifstream in(path);
    Data data;
    // A missing header ends the process; the getline after it skips the rest of the header line.
    if (!(in >> data.V >> data.T)) {
        std::fprintf(stderr, "%s: expected a line \"V T\"\n", path);
        std::exit(1);
    }
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        uint64_t t = 0;
        // A line that does not begin with an integer (a blank line, for example) is skipped; the
        // integers after the slice are the word ids.
        if (!(fields >> t)) continue;
        std::vector<uint32_t> doc;
        for (uint32_t w; fields >> w;) doc.push_back(w);
        data.times.push_back(t);
        data.docs.push_back(std::move(doc));
    }
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    const bool from_file = argc > 2 && std::string(argv[1]) == "--corpus";
    // With no arguments, the synthetic corpus has 2,000 documents.
    const Data data = from_file ? read_corpus(argv[2]) : synthetic(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000);
    const auto& docs = data.docs;
    const auto& times = data.times;
    const uint64_t kV = data.V, kT = data.T;
    const size_t D = docs.size();
    size_t tokens = 0;
    for (const auto& d : docs) tokens += d.size();
    std::printf("DTM steps: %zu documents, %zu tokens, V = %lu, K = %lu, T = %lu\n", D, tokens,
                (unsigned long)kV, (unsigned long)kK, (unsigned long)kT);

    auto gen = rng::ChaCha8::from_u64(13);
    // The fit here passes 0 where the later fits pass 3; its chains are the common starting point
    // for the step timings.
    const dtm::DtmModel start = dtm::fit_dtm(docs, times, kV, 0.01, 0.005, 0.5, kK, kT, 0, false, {}, gen);

    std::vector<dtm::DocBag> bags(D);
    // offset[d] is the running total of distinct words, so document d's phis start at offset[d] *
    // kK: documents with 3 and 5 distinct words give offsets 0, 3, 8.
    std::vector<size_t> offset(D + 1, 0);
    for (size_t d = 0; d < D; ++d) {
        auto [ids, counts] = variational::sparse::doc_sparse(docs[d]);
        bags[d] = {std::move(ids), std::move(counts)};
        offset[d + 1] = offset[d] + bags[d].ids.size();
    }
    dtm::ElogSnapshot snap;
    // The snapshot is taken once, and every E-step reads it.
    snap.take(start.chains);

    double e_one = 0, m_one = 0;
    for (size_t workers : {size_t{1}, size_t{4}}) {
        std::vector<double> gammas(D * kK), phis(offset[D] * kK), lhoods(D);
        const double e_step = par::with_workers(workers, [&] {
            const auto t0 = Clock::now();
            // Work is split into chunks of 8 documents; each chunk's scratch grows to the largest
            // (n+1) * kK it needs and is reused.
            par::for_each_chunk(D, 8, [&](size_t b, size_t e) {
                std::vector<double> scratch;
                for (size_t d = b; d < e; ++d) {
                    const size_t n = bags[d].ids.size();
                    scratch.resize(std::max(scratch.size(), (n + 1) * kK));
                    lhoods[d] = dtm::fit_lda_post(bags[d], times[d], snap, 0.01, kK,
                                                  std::span(gammas).subspan(d * kK, kK),
                                                  std::span(phis).subspan(offset[d] * kK, n * kK), scratch);
                }
            });
            return seconds_since(t0);
        });
        // counts is laid out [topic][word][slice], at index (k * V + w) * T + t; each entry adds
        // phi times the word's count. It is built outside the timed regions.
        std::vector<double> counts(kK * kV * kT, 0.0);
        for (size_t d = 0; d < D; ++d)
            for (size_t j = 0; j < bags[d].ids.size(); ++j)
                for (uint64_t k = 0; k < kK; ++k)
                    counts[(k * kV + bags[d].ids[j]) * kT + times[d]] += phis[(offset[d] + j) * kK + k] * bags[d].counts[j];
        // Each worker count fits its own copy, starting from the same chains.
        auto chains = start.chains;
        const double m_step = par::with_workers(workers, [&] {
            const auto t0 = Clock::now();
            // Each task fits one topic's chain on that topic's own V x T block of counts.
            par::for_each_index(kK, 1, [&](size_t k) {
                chains[k].fit(std::span<const double>(counts).subspan(k * kV * kT, kV * kT));
            });
            return seconds_since(t0);
        });
        // The speed-ups are relative to the 1-worker run, so the first line prints x1.00.
        if (workers == 1) e_one = e_step, m_one = m_step;
        std::printf("%zu worker(s): E-step %.3f s (x%.2f), M-step %.3f s (x%.2f)\n", workers, e_step,
                    e_one / e_step, m_step, m_one / m_step);

        std::vector<double> stamps;
        const auto t0 = Clock::now();
        // The hook stamps the wall time at each progress call of a 3-iteration fit; half the span
        // between stamps 0 and 2 is taken as one iteration, and the start is stamp 0 less one
        // iteration: stamps 1.5, 2.5, 3.5 give 1.0 s per iteration and a 0.5 s start.
        const ProgressFn hook([&](uint64_t, uint64_t, const ProgressPayload&) {
            stamps.push_back(seconds_since(t0));
            return true;
        });
        auto g = rng::ChaCha8::from_u64(13);
        par::with_workers(workers, [&] { return dtm::fit_dtm(docs, times, kV, 0.01, 0.005, 0.5, kK, kT, 3, false, hook, g); });
        std::printf("%zu worker(s): start %.3f s, EM iterations %.3f s each\n", workers, stamps[0] - (stamps[2] - stamps[0]) / 2,
                    (stamps[2] - stamps[0]) / 2);
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    // ru_maxrss is in kilobytes, and it is the peak of the whole process, covering both worker
    // counts.
    std::printf("peak resident size %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    return 0;
}
