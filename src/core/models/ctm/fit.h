// Batch variational EM of the logistic-normal engine: a parallel Laplace E-step over all
// documents, then M-steps for the prior means (plain mean or a prevalence regression), the prior
// covariance Sigma and the topic-word matrix (plain or the content-covariate model).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "math/spectral.h"
#include "math/variational.h"
#include "models/ctm/content.h"
#include "models/ctm/model.h"

namespace morvel::ctm {

struct ContentGroups {
    std::vector<uint64_t> groups;  // one per document, each below num_groups
    uint64_t num_groups = 1;
};

struct FitSettings {
    uint64_t num_topics = 2;  // K >= 2
    uint64_t num_words = 0;   // V; every word id is below it
    uint64_t iters = 0;
    double convergence_tol = 0.0;  // <= 0 disables early stopping
    double sigma_shrink = 0.0;     // in [0, 1]: off-diagonal Sigma scaled by 1 - sigma_shrink
    double content_prior_var = 1.0;
    double content_l1 = 0.0;       // content L1 rate; 0 selects the Gaussian prior
    double gamma_enet = 1.0;       // L1 share of the "l1" prevalence regression
    std::optional<Rows> prevalence;          // D rows of P, intercept column included by the caller
    std::optional<ContentGroups> content;
    std::optional<ContentTimeRw> content_time_rw;
    bool spectral = true;
    std::optional<Rows> beta_init;           // K rows of V; takes precedence over `spectral`
    bool l1_prevalence = false;              // fit_gamma_enet instead of fit_gamma_vb
    bool keep_eta_cov = true;
    bool diagonal = false;                   // covariance mode "diagonal" instead of "laplace"
    uint64_t spectral_projection_threshold = spectral::kDefaultThreshold;
};

// The starting topic-word matrix and the name of the route that gave it: `provided` ("provided"),
// else the spectral estimate ("spectral"), else K*V uniforms from the generator, topic by topic,
// each entry 1 + u and each row normalised ("random-fallback" when the spectral estimate was asked
// for and failed, else "random").
std::pair<Rows, std::string> initial_beta(std::span<const std::vector<uint32_t>> docs, size_t k, size_t v,
                                          const std::optional<Rows>& provided, bool spectral,
                                          uint64_t spectral_projection_threshold, rng::ChaCha8& gen);

// m_w = ln((n_w + 1) / (N + V)): every word's add-one smoothed log frequency in the documents
// (n_w its count, N all tokens), the background of the content word models.
std::vector<double> background_log_frequencies(std::span<const variational::sparse::SparseDoc> docs, size_t v);

// Documents per E-step chunk: their covariances take at most 128 MiB, and never fewer than 256
// documents run together. Depends on D and K alone, never on the pool.
size_t estep_chunk_size(size_t num_docs, size_t num_topics);

// Consecutive [first, end) ranges of at most estep_chunk_size documents whose E-step items
// (covariances and expected counts) stay within 2^27 bytes together; fixed by the documents and K,
// never by the pool, and where a range ends changes no result, only the memory held at once.
std::vector<std::pair<size_t, size_t>> estep_ranges(std::span<const variational::sparse::SparseDoc> docs, size_t k);

// Runs one fit from scratch on the calling thread's pool. The generator is drawn from only by a
// random start (K*V uniforms, topic by topic). Reports (iteration, iters, {"ll": bound}) after
// every E-step (without a listener, the hook's stop check runs there); a false answer stops the
// fit, which returns what it has. Inconsistent inputs
// (which the classes rule out before calling) are broken invariants.
CtmModel fit_ctm(std::span<const std::vector<uint32_t>> documents, const FitSettings& settings, rng::ChaCha8& gen,
                 const ProgressFn& progress);

// The per-document covariances of a fitted model, recomputed under its E-step snapshots (or,
// without them, its final content matrices), for every document including those without words.
Rows recompute_nu(const CtmModel& model, std::span<const variational::sparse::SparseDoc> docs);

}  // namespace morvel::ctm
