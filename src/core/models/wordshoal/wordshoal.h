// Two-stage scaling across debates. Stage 1 scales the documents of every domain (debate) on
// their own with the Wordfish estimator; stage 2 treats those within-domain positions as noisy
// measurements of one position per speaker,
//   x_j ~ Normal(alpha_d + beta_d * theta_s, 1 / tau_s),
// and fits intercepts, loadings, positions and precisions by coordinate ascent on the
// log-posterior. The `Wordshoal` class prepares the inputs and calls fit_wordshoal.
#pragma once
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "models/scaling/intake.h"

namespace morvel::wordshoal {

using scaling::SparseRow;

struct WordshoalModel {
    std::vector<double> theta;        // speaker positions, oriented, on the prior's scale (t)
    std::vector<double> tau;          // speaker precisions (t)
    std::vector<double> alpha;        // domain intercepts (u)
    std::vector<double> beta;         // domain loadings, in the orientation of theta (u)
    std::vector<double> position_se;  // (t), NaN where it cannot be formed
    std::vector<double> fit_history;  // log-posterior before the first sweep, then after each
    std::vector<std::vector<uint32_t>> domain_word_ids;  // per domain, ascending; empty when not scaled
    std::vector<std::vector<double>> domain_word_betas;  // parallel, in the domain's own orientation
    std::vector<double> doc_positions;                   // stage-1 position of every document
    std::vector<uint64_t> author_components;             // component label of each speaker
    uint64_t num_authors = 0;
    uint64_t num_domains = 0;
    double log_likelihood = std::numeric_limits<double>::quiet_NaN();  // the last fit_history entry
    uint64_t iters_run = 0;
    uint64_t num_components = 1;
    bool converged = false;
};

// The stage-2 settings.
struct Stage2Priors {
    double theta_prior_sd = 1.0;
    double loading_prior_sd = 0.5;
    double intercept_prior_sd = 0.5;
    double tau_prior = 1.0;
};

// Stage 1 for one domain's documents (their rows over the full vocabulary): Wordfish with the
// documents as authors over the domain's own words, penalties 1/9 (beta) and 1 (theta), at most
// 1000 iterations, no anchors, stopping when `progress` says so. Fills the documents' positions (0 where not finite) and returns the
// domain's word ids, with their discriminations in `word_betas`; both stay empty and the positions
// 0 when the domain has fewer than 2 documents or fewer than 2 distinct words.
std::vector<uint32_t> scale_domain(std::span<const SparseRow* const> docs, double convergence_tol,
                                   std::span<double> positions, std::vector<double>& word_betas,
                                   const ProgressFn& progress = {});

// The log-posterior of stage 2 (priors included; -inf once a precision is not positive).
double log_posterior(std::span<const double> x, std::span<const uint32_t> speaker, std::span<const uint32_t> domain,
                     std::span<const double> alpha, std::span<const double> beta, std::span<const double> theta,
                     std::span<const double> tau, const Stage2Priors& priors);

// Stage 2 and everything after it, from the stage-1 positions `x` (one per document): the sweeps,
// standard errors, orientation and the components, which join only documents of domains with
// `scaled` set. Fills every field but the stage-1 ones. `progress` is asked after every sweep
// (keep_going); a stop ends the sweeps, and the caller drops the model.
void fit_stage2(std::span<const double> x, std::span<const uint32_t> speaker, uint64_t num_speakers,
                std::span<const uint32_t> domain, uint64_t num_domains, std::span<const uint8_t> scaled,
                std::span<const std::pair<uint32_t, double>> anchors, uint64_t iters, double convergence_tol,
                const Stage2Priors& priors, WordshoalModel& m, const ProgressFn& progress = {});

// Both stages. Preconditions (a violation is a Panic): word ids below `num_words`, one speaker and
// one domain per row within range, anchor speakers below `num_speakers`. The domains are scaled on
// the shared pool; the record is the same for any pool size. Reports nothing; a stop asked through
// `progress` (its check, run every 0.1 s during stage 1 and between stage-2 sweeps) returns at
// once with a partial model that the caller must drop.
WordshoalModel fit_wordshoal(std::span<const SparseRow> rows, uint64_t num_words, std::span<const uint32_t> speaker,
                             uint64_t num_speakers, std::span<const uint32_t> domain, uint64_t num_domains,
                             std::span<const std::pair<uint32_t, double>> anchors, uint64_t iters,
                             double convergence_tol, const Stage2Priors& priors, const ProgressFn& progress = {});

}  // namespace morvel::wordshoal
