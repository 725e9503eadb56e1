// Kernels of the logistic-normal engine on a corpus drawn from the model (D = 20,000,
// V = 10,000, 200 tokens a document). Each mode runs in its own process so the peak resident
// size is that mode's alone; bench/bench_ctm_kernels.py runs them, times the peers on the data
// written here and prints the ratios.
//   bench_ctm_kernels estep K OUTDIR   one EM iteration of fit_ctm on 1 and 4 workers and the
//                                      peak memory so far; E-step documents per second
//                                      (minimisation alone, and with the Laplace step) on 1 and
//                                      4 workers
//   bench_ctm_kernels enet OUTDIR      fit_gamma_enet, D = 20,000, P = 20, K-1 = 49, 1 and 4 workers
//   bench_ctm_kernels content OUTDIR   one optimize_content, K = 50, G = 4, both priors
// Prints one JSON object on standard output.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/cpp/ln_synthetic.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/laplace.h"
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

// The corpus size every mode shares: kDocs documents of kLen tokens over kWords words; run_content
// also uses kDocs * kLen as the total its expected counts spread over.
constexpr size_t kDocs = 20000, kWords = 10000, kLen = 200;
// Documents written out for the per-document peer.
constexpr size_t kPeerDocs = 300;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ru_maxrss is the process's peak resident size in kilobytes, so the integer division gives whole
// megabytes, rounded down; because each mode runs in a process of its own, the peak is that mode's
// alone.
long peak_rss_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

// Writes the doubles raw, in native byte order, as the peer reads them; a file that cannot be
// opened or a short write prints the error and ends the process with status 1.
void write_f64(const std::string& path, const std::vector<double>& v) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(v.data(), sizeof(double), v.size(), f) != v.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

// Prior: unit variances, neighbouring coordinates correlated 0.3.
std::vector<double> prior_sigma(size_t n) {
    // The matrix is n x n, row-major, with ones on the diagonal and 0.3 on the two off-diagonals;
    // for n = 3 it is [[1, .3, 0], [.3, 1, .3], [0, .3, 1]].
    std::vector<double> s(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        s[i * n + i] = 1.0;
        if (i + 1 < n) s[i * n + i + 1] = s[(i + 1) * n + i] = 0.3;
    }
    return s;
}

// The engine works in K-1 coordinates, so mu and the prior are (K-1)-dimensional; the corpus is
// drawn under that same prior.
void run_estep(size_t k, const std::string& out) {
    const size_t n = k - 1;
    const std::vector<double> mu(n, 0.0), sigma = prior_sigma(n);
    // The fixed seed (11) makes the corpus the same on every run, which the peer depends on when
    // it reads the files written below.
    const auto corpus = ln_synth::draw_ln_corpus(k, kWords, kDocs, kLen, mu, sigma, 0.8, 11);
    std::vector<SparseDoc> sparse;
    // Each sparse document is a pair: distinct word ids in .first and their counts in .second.
    for (const auto& d : corpus.docs) sparse.push_back(variational::sparse::doc_sparse(d));
    // The inverse and the half log-determinant are computed once and shared by every document's
    // problem.
    const auto [sigma_inv, half_logdet] = linalg::spd_inverse_and_half_logdet(sigma, n);
    // Every document's search starts from the origin.
    const Rows starts(kDocs, std::vector<double>(n, 0.0));
    // The whole benchmark uses one beta and one mean, so beta_of and mu_of return the same objects
    // whatever document index they are given.
    const ctm::WordMajorBeta by_word = ctm::WordMajorBeta::from_rows(corpus.beta);
    const std::function<const ctm::WordMajorBeta&(size_t)> beta_of = [&](size_t) -> const ctm::WordMajorBeta& {
        return by_word;
    };
    const std::function<std::vector<double>(size_t)> mu_of = [&](size_t) { return mu; };

    // A single EM iteration, started from the true topics of the drawn corpus.
    ctm::FitSettings s;
    s.num_topics = k;
    s.num_words = kWords;
    s.iters = 1;
    s.beta_init = corpus.beta;
    double em[2];
    // The first pass runs on 1 worker and the second on 4, each with a generator re-seeded to 1 so
    // both do the same work; if a fit did anything other than exactly one iteration, the process
    // exits with status 1 rather than report a timing of different work.
    for (int i = 0; i < 2; ++i) {
        auto gen = rng::ChaCha8::from_u64(1);
        const auto t = Clock::now();
        const auto m = par::with_workers(i == 0 ? 1 : 4, [&] { return ctm::fit_ctm(corpus.docs, s, gen, {}); });
        em[i] = seconds_since(t);
        if (m.iterations != 1) std::exit(1);
    }
    // Before the rate runs below, which hold the items of many documents at once.
    const long fit_peak_mb = peak_rss_mb();

    // The single-worker runs take a slice: enough documents for a stable rate.
    auto minimise_only = [&](size_t docs) {
        // Each document's problem is built from the beta columns of its own word ids, its counts
        // and mu, and is evaluated against sigma_inv; the trailing callback returns 0 without any
        // work, so this path times the search alone.
        return variational::laplace::laplace_estep(
            std::span<const SparseDoc>(sparse).first(docs), 0, std::span<const std::vector<double>>(starts).first(docs),
            [&](size_t d) {
                return ctm::DocProblem(ctm::gather_columns(by_word, sparse[d].first), sparse[d].second, mu);
            },
            [&](ctm::DocProblem& p, const std::vector<double>& x) { return p.value_grad(x, sigma_inv); },
            [](ctm::DocProblem&, const std::vector<double>&) { return 0; }, ctm::kEstepIters);
    };
    // The full E-step over the same documents and starts, through beta_of and mu_of.
    auto full = [&](size_t docs) {
        return ctm::ctm_estep(std::span<const SparseDoc>(sparse).first(docs), 0,
                              std::span<const std::vector<double>>(starts).first(docs), beta_of, mu_of, sigma_inv,
                              half_logdet, false);
    };
    // The better of two runs: the machine may be shared.
    auto rate = [&](size_t workers, size_t docs, auto&& fn) {
        // Throughput is documents divided by wall seconds, and the larger of the two runs is kept;
        // returning size() only gives with_workers a value.
        double best = 0.0;
        for (int rep = 0; rep < 2; ++rep) {
            const auto t = Clock::now();
            par::with_workers(workers, [&] { return fn(docs).size(); });
            best = std::max(best, static_cast<double>(docs) / seconds_since(t));
        }
        return best;
    };
    // The 4-worker runs take four times the slice, so each worker gets about as many documents as
    // the single worker does: for K = 100 that is 3,000 documents on 1 worker against 12,000 on 4.
    const size_t slice = k >= 100 ? 3000 : 6000;
    const double min1 = rate(1, slice, minimise_only), min4 = rate(4, 4 * slice, minimise_only);
    const double full1 = rate(1, slice, full), full4 = rate(4, 4 * slice, full);

    // The first documents, beta, mu and the prior precision, for the per-document peer.
    std::string docs_json = "[";
    // The JSON is a list of [ids, counts] pairs, one per document, with the counts written as
    // integers.
    for (size_t d = 0; d < kPeerDocs; ++d) {
        docs_json += d ? ",[[" : "[[";
        for (size_t i = 0; i < sparse[d].first.size(); ++i) docs_json += (i ? "," : "") + std::to_string(sparse[d].first[i]);
        docs_json += "],[";
        for (size_t i = 0; i < sparse[d].second.size(); ++i)
            docs_json += (i ? "," : "") + std::to_string(static_cast<int>(sparse[d].second[i]));
        docs_json += "]]";
    }
    docs_json += "]";
    // For K = 100 and OUTDIR out, the files are out/ctm_k100_docs.json, out/ctm_k100_beta.f64 and
    // out/ctm_k100_sigma_inv.f64.
    const std::string prefix = out + "/ctm_k" + std::to_string(k);
    {
        FILE* f = std::fopen((prefix + "_docs.json").c_str(), "w");
        std::fputs(docs_json.c_str(), f);
        std::fclose(f);
    }
    std::vector<double> beta_flat;
    // Beta is flattened row by row into K x V doubles.
    for (const auto& row : corpus.beta) beta_flat.insert(beta_flat.end(), row.begin(), row.end());
    write_f64(prefix + "_beta.f64", beta_flat);
    write_f64(prefix + "_sigma_inv.f64", sigma_inv);

    // The peak reported is the one recorded after the EM fits, not after the rate runs.
    std::printf(
        "{\"K\": %zu, \"docs\": %zu, \"minimise_docs_per_s_1\": %.1f, \"minimise_docs_per_s_4\": %.1f, "
        "\"estep_docs_per_s_1\": %.1f, \"estep_docs_per_s_4\": %.1f, \"em_iteration_s_1\": %.3f, "
        "\"em_iteration_s_4\": %.3f, \"peak_rss_mb\": %ld, \"prefix\": \"%s\"}\n",
        k, kDocs, min1, min4, full1, full4, em[0], em[1], fit_peak_mb, prefix.c_str());
}

void run_enet(const std::string& out) {
    // Column 0 of x is the intercept, and n = 49 is the K-1 of a 50-topic model.
    const size_t p = 20, n = 49;
    auto g = rng::Pcg64Mcg::from_seed(4);
    Rows x(kDocs, std::vector<double>(p)), eta(kDocs, std::vector<double>(n));
    Rows truth(p, std::vector<double>(n, 0.0));
    // Row 0 of truth stays zero; each other entry is nonzero with probability 0.3, and is then
    // uniform in [-1, 1).
    for (size_t j = 1; j < p; ++j)
        for (size_t i = 0; i < n; ++i)
            if (g.uniform() < 0.3) truth[j][i] = 2.0 * g.uniform() - 1.0;
    for (size_t d = 0; d < kDocs; ++d) {
        x[d][0] = 1.0;
        // Covariates 3, 6, 9, ... are 0/1 draws, and the rest are standard normal.
        for (size_t j = 1; j < p; ++j) x[d][j] = j % 3 == 0 ? static_cast<double>(g.index(2)) : rng::normal_box_muller(g);
        for (size_t i = 0; i < n; ++i) {
            // Each eta is 0.2 plus x times truth, plus unit normal noise.
            double m = 0.2;
            for (size_t j = 1; j < p; ++j) m += x[d][j] * truth[j][i];
            eta[d][i] = m + rng::normal_box_muller(g);
        }
    }
    double secs[2];
    Rows gamma;
    // The fit runs on 1 worker and then on 4; gamma keeps the 4-worker result, and its entry
    // [1][0] is printed as a value the peer's estimate can be checked against.
    for (int i = 0; i < 2; ++i) {
        const auto t = Clock::now();
        gamma = par::with_workers(i == 0 ? 1 : 4, [&] { return ctm::fit_gamma_enet(x, eta, p, 1.0, n); });
        secs[i] = seconds_since(t);
    }
    // x (D x P) and eta (D x 49) are flattened row-major for the peer.
    std::vector<double> xf, ef;
    for (const auto& r : x) xf.insert(xf.end(), r.begin(), r.end());
    for (const auto& r : eta) ef.insert(ef.end(), r.begin(), r.end());
    write_f64(out + "/enet_x.f64", xf);
    write_f64(out + "/enet_eta.f64", ef);
    std::printf("{\"rows\": %zu, \"P\": %zu, \"columns\": %zu, \"fit_gamma_enet_s_1\": %.3f, "
                "\"fit_gamma_enet_s_4\": %.3f, \"gamma_1_0\": %.6f}\n",
                kDocs, p, n, secs[0], secs[1], gamma[1][0]);
}

void run_content() {
    const size_t k = 50, groups = 4;
    auto g = rng::Pcg64Mcg::from_seed(6);
    const Rows beta = ln_synth::block_topics(k, kWords, 0.8, g);
    // Expected counts of 20,000 documents of 200 tokens spread over the cells, each group
    // leaning on its own words.
    const double per_cell = static_cast<double>(kDocs * kLen) / static_cast<double>(k * groups);
    Rows counts(k * groups, std::vector<double>(kWords));
    for (size_t t = 0; t < k; ++t)
        for (size_t c = 0; c < groups; ++c)
            for (size_t w = 0; w < kWords; ++w)
                counts[t * groups + c][w] = 1e-8 + per_cell * beta[t][w] * (w % groups == c ? 1.5 : 0.9) * (0.5 + g.uniform());
    std::vector<double> m(kWords);
    // The baseline is the log of a uniform distribution over the V words.
    for (size_t w = 0; w < kWords; ++w) m[w] = std::log(1.0 / static_cast<double>(kWords));
    double secs[2];
    // Run 0 passes 0.0 and run 1 passes 2.0 as the second-to-last argument, printed as the l2 and
    // l1 timings; both runs start from freshly built parameters, so they begin from the same
    // point.
    for (int prior = 0; prior < 2; ++prior) {
        Rows topic(k, std::vector<double>(kWords)), cov(groups, std::vector<double>(kWords, 0.0)),
            inter(k * groups, std::vector<double>(kWords, 0.0));
        for (size_t t = 0; t < k; ++t)
            for (size_t w = 0; w < kWords; ++w) topic[t][w] = std::log(std::max(beta[t][w], 1e-12)) - m[w];
        const auto t0 = Clock::now();
        ctm::optimize_content(m, topic, cov, inter, counts, k, groups, kWords, 0.5, prior == 0 ? 0.0 : 2.0, std::nullopt);
        secs[prior] = seconds_since(t0);
    }
    // This peak covers both optimize_content runs.
    std::printf("{\"K\": %zu, \"G\": %zu, \"V\": %zu, \"optimize_content_l2_s\": %.3f, \"optimize_content_l1_s\": %.3f, "
                "\"peak_rss_mb\": %ld}\n",
                k, groups, kWords, secs[0], secs[1], peak_rss_mb());
}

}  // namespace

// The estep mode needs exactly K and OUTDIR, with K parsed by atoi; content ignores any extra
// arguments; anything else prints the usage and returns 2.
int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "estep") == 0) {
        run_estep(static_cast<size_t>(std::atoi(argv[2])), argv[3]);
    } else if (argc == 3 && std::strcmp(argv[1], "enet") == 0) {
        run_enet(argv[2]);
    } else if (argc >= 2 && std::strcmp(argv[1], "content") == 0) {
        run_content();
    } else {
        std::fprintf(stderr, "usage: bench_ctm_kernels estep K OUTDIR | enet OUTDIR | content\n");
        return 2;
    }
    return 0;
}
