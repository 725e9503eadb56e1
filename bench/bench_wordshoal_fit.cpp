// Seconds (wall, process CPU and the calling thread's CPU) of the two-stage debate scaling core on planted debates, split into
// the intake (interning the token strings, the count vocabulary, the per-speech counts) and the fit,
// on 1 and 4 workers, with a checksum of every result bit so that builds and pool sizes can be
// compared. Planted as bench_wordshoal.py plants them: speakers at normal positions, every debate
// with its own word discriminations and loading, 15 to 30 speakers, speeches of 200 to 600 tokens
// drawn from rates exp(psi + beta_d * position) over a Zipf-shaped vocabulary.
//   build/bench_wordshoal_fit [speakers 300] [debates 200] [vocab 5000]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "models/scaling/intake.h"
#include "models/wordshoal/wordshoal.h"

using namespace morvel;

namespace {

// One planted speech per entry of `docs`, with `speaker` and `domain` holding that speech's
// speaker index and debate index at the same position.
struct Planted {
    std::vector<std::vector<std::string>> docs;
    std::vector<uint32_t> speaker, domain;
};

// Seeded with 1, so every run plants the same corpus. Each debate draws fresh word discriminations
// (sd 0.5) and a loading. It shuffles all speakers and lets the first `count` speak, so no speaker
// gives two speeches in one debate.
Planted plant(size_t speakers, size_t debates, size_t V) {
    std::mt19937_64 gen(1);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit;
    std::vector<double> theta(speakers);
    for (double& t : theta) t = normal(gen);
    std::vector<std::string> words(V);
    for (size_t w = 0; w < V; ++w) words[w] = "w" + std::to_string(w);
    Planted p;
    std::vector<double> beta(V), cum(V);
    std::vector<uint32_t> pick(speakers);
    for (size_t d = 0; d < debates; ++d) {
        for (double& b : beta) b = 0.5 * normal(gen);
        // Sign is -1 or +1 with equal chance, and the magnitude 0.7 + 0.3u lies in [0.7, 1.0).
        const double load = (unit(gen) < 0.5 ? -1.0 : 1.0) * (0.7 + 0.3 * unit(gen));
        std::iota(pick.begin(), pick.end(), 0u);
        std::shuffle(pick.begin(), pick.end(), gen);
        // gen() % 16 is 0..15, so each debate has 15 to 30 speeches.
        const size_t count = 15 + gen() % 16;
        for (size_t k = 0; k < count; ++k) {
            const uint32_t s = pick[k];
            // The speech position is the speaker's theta turned by the debate loading, plus normal
            // noise of sd 0.3.
            const double pos = load * theta[s] + 0.3 * normal(gen);
            double total = 0.0;
            // cum[w] is the running sum of exp(beta_w pos) / (w + 1): a Zipf weight tilted by
            // position, with `total` ending as the full sum. For example, with beta 0 on the first
            // two words, cum starts 1, 1.5.
            for (size_t w = 0; w < V; ++w) cum[w] = total += std::exp(-std::log(w + 1.0) + beta[w] * pos);
            // 200 plus 0..400 gives 200 to 600 tokens.
            const size_t len = 200 + gen() % 401;
            std::vector<std::string> doc;
            doc.reserve(len);
            for (size_t t = 0; t < len; ++t) {
                // Inverse-CDF draw: u is uniform on [0, total), and upper_bound finds the first
                // word whose cumulative weight exceeds u.
                const double u = unit(gen) * total;
                // The clamp keeps the index at V - 1 if upper_bound returns end because u rounded
                // up to the last cumulative value.
                const size_t w = std::min<size_t>(V - 1, std::upper_bound(cum.begin(), cum.end(), u) - cum.begin());
                doc.push_back(words[w]);
            }
            p.docs.push_back(std::move(doc));
            p.speaker.push_back(s);
            p.domain.push_back(static_cast<uint32_t>(d));
        }
    }
    return p;
}

// Steady clock, so differences are unaffected by changes to the system clock.
double wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
double clock_s(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
// Process CPU counts every thread, so with 4 workers it can exceed the wall time.
double cpu() { return clock_s(CLOCK_PROCESS_CPUTIME_ID); }
// The calling thread's share: all of the serial work, and its part of the pooled work.
double main_cpu() { return clock_s(CLOCK_THREAD_CPUTIME_ID); }

// Order-sensitive byte hash: each byte is xored in, then multiplied by the constant, so the same
// bytes in the same order give the same value.
uint64_t mix(uint64_t h, const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
    return h;
}
template <class T>
uint64_t mix_vec(uint64_t h, const std::vector<T>& v) {
    // Hashes the raw element bytes; for doubles these are bit patterns, so any bit difference
    // (even 0.0 against -0.0) changes the sum.
    return mix(h, v.data(), v.size() * sizeof(T));
}

// Fields are mixed in a fixed order, and nested vectors one after another. `iters_run` is printed
// separately rather than mixed in.
uint64_t checksum(const wordshoal::WordshoalModel& m) {
    uint64_t h = 0xcbf29ce484222325ULL;
    h = mix_vec(h, m.theta);
    h = mix_vec(h, m.tau);
    h = mix_vec(h, m.alpha);
    h = mix_vec(h, m.beta);
    h = mix_vec(h, m.position_se);
    h = mix_vec(h, m.fit_history);
    h = mix_vec(h, m.doc_positions);
    for (const auto& b : m.domain_word_betas) h = mix_vec(h, b);
    for (const auto& w : m.domain_word_ids) h = mix_vec(h, w);
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    // strtoull in base 10; text that does not parse gives 0.
    const size_t speakers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    const size_t debates = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
    const size_t V = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 5000;
    const Planted p = plant(speakers, debates, V);
    size_t tokens = 0;
    for (const auto& d : p.docs) tokens += d.size();
    std::printf("planted: %zu speeches, %zu tokens, %zu speakers, %zu debates\n", p.docs.size(), tokens, speakers,
                debates);
    const size_t D = p.docs.size();
    // The same corpus is processed under each pool size, with intake and fit both redone inside
    // the pool, so their times and checksums can be compared between 1 and 4 workers.
    for (size_t workers : {size_t{1}, size_t{4}}) {
        par::with_workers(workers, [&] {
            double w0 = wall(), c0 = cpu(), m0 = main_cpu();
            scaling::TokenDocs docs = scaling::intern_token_lists(p.docs);
            const scaling::CountVocabulary vocab = scaling::count_vocabulary(docs, 1);
            // Every speech index 0..D-1, so each speech gets its own count row.
            std::vector<uint32_t> each(D);
            std::iota(each.begin(), each.end(), 0u);
            const std::vector<scaling::SparseRow> rows = scaling::sparse_counts(docs, vocab, each, D);
            const double w1 = wall(), c1 = cpu(), m1 = main_cpu();
            uint64_t intake = 0xcbf29ce484222325ULL;
            // The size + 1 includes the terminating null of each std::string, which separates
            // words so that "ab","c" and "a","bc" hash differently.
            for (const auto& w : vocab.words) intake = mix(intake, w.data(), w.size() + 1);
            for (const auto& r : rows)
                for (const auto& [w, y] : r) {
                    intake = mix(intake, &w, sizeof w);
                    intake = mix(intake, &y, sizeof y);
                }
            const wordshoal::WordshoalModel m = wordshoal::fit_wordshoal(
                rows, vocab.words.size(), p.speaker, speakers, p.domain, debates, {}, 100, 1e-3, {});
            const double w2 = wall(), c2 = cpu(), m2 = main_cpu();
            // One JSON object per pool size, with both sums printed as 16 hex digits.
            std::printf("{\"workers\": %zu, \"intake_wall\": %.3f, \"intake_cpu\": %.3f, \"intake_main_cpu\": %.3f, "
                        "\"fit_wall\": %.3f, \"fit_cpu\": %.3f, \"fit_main_cpu\": %.3f, \"sweeps\": %llu, \"intake_sum\": \"%016llx\", \"checksum\": \"%016llx\"}\n",
                        workers, w1 - w0, c1 - c0, m1 - m0, w2 - w1, c2 - c1, m2 - m1, static_cast<unsigned long long>(m.iters_run),
                        static_cast<unsigned long long>(intake), static_cast<unsigned long long>(checksum(m)));
            return 0;
        });
    }
    return 0;
}
