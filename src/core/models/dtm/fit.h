// Variational EM for the dynamic topic model: K state-space chains over T integer time slices, a
// per-document E-step on the shared pool merged in document order, and the chains' M-step.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/dtm/sslm.h"

namespace morvel::dtm {

// The fit's result; the chains give the topic-word tables per slice.
struct DtmModel {
    std::vector<Sslm> chains;        // K, topic order
    std::vector<double> doc_topic;   // D x K, each row the final gamma over its sum (uniform if not > 0)
    std::string initialization;      // "spectral", "random-fallback" or "random"
    uint64_t num_topics = 0;
    uint64_t num_times = 0;
    uint64_t num_words = 0;
    double alpha = 0.0;
    double bound = 0.0;              // of the last EM iteration run; 0 when none ran
};

// One document as distinct word ids (ascending) with their counts.
struct DocBag {
    std::vector<uint64_t> ids;
    std::vector<double> counts;
};

// Every chain's e_log_prob at the start of an iteration, laid out slice, word, topic so that the
// E-step reads a word's K values at once.
struct ElogSnapshot {
    uint64_t num_topics = 0, num_words = 0, num_times = 0;
    std::vector<double> values;

    void take(std::span<const Sslm> chains);
    // The K values of word w at slice t.
    const double* at(uint64_t t, uint64_t w) const { return values.data() + (t * num_words + w) * num_topics; }
};

// The per-document E-step: up to 25 fixed-point passes over gamma and phi. Writes gamma (K values)
// and phi (one row of K per bag entry); `scratch` (one row of K more than phi) ends holding log phi
// in its first rows. Returns the document's likelihood term of the last pass.
double fit_lda_post(const DocBag& bag, uint64_t time, const ElogSnapshot& snapshot, double alpha, uint64_t num_topics,
                    std::span<double> gamma, std::span<double> phi, std::span<double> scratch);

// The document's likelihood term at (gamma, phi, log_phi).
double lda_post_likelihood(const DocBag& bag, uint64_t time, const ElogSnapshot& snapshot, double alpha,
                           uint64_t num_topics, std::span<const double> gamma, std::span<const double> phi,
                           std::span<const double> log_phi);

// The estimator. Preconditions (the caller's): K >= 1, T >= 1, every time below T and every word
// id below V. The generator is used only by a random start. A stop answer from `progress` at a
// report ends the loop after that iteration's M-step; its check, run between Gibbs sweeps of the
// start and between E-step blocks, ends the work at once. The result is still returned and the
// caller discards it.
DtmModel fit_dtm(std::span<const std::vector<uint32_t>> documents, std::span<const uint64_t> times,
                 uint64_t num_words, double alpha, double chain_variance, double obs_variance, uint64_t num_topics,
                 uint64_t num_times, uint64_t iters, bool spectral, const ProgressFn& progress,
                 rng::ChaCha8& generator);

}  // namespace morvel::dtm
