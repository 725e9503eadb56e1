// Variational EM of the ideal-point topic model in both representations: a per-document Laplace
// E-step under the author's position-dependent topic-word matrices, closed-form prior updates, a
// joint quasi-Newton M-step over every topic's baseline and loadings and a per-author position
// search, the positions standardised and oriented after every iteration. One driver serves both
// representations; they differ in the topic vectors' space (word embeddings or the vocabulary).
// Memory: the fit holds each author's topic-word matrix at the author's words, at most A x K x V
// doubles (500 authors, 50 topics and 20,000 words make about 4 GB); the count representation's
// loadings add K x P x V.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "math/variational.h"
#include "models/ctm/estep.h"
#include "models/ideal_point/common.h"
#include "models/ideal_point/idealpoint.h"
#include "models/ideal_point/idealpoint_lda.h"

namespace morvel::ideal_point {

struct EmSettings {
    double convergence_tol = 1e-4;  // 0: never stop early
    double sigma_shrink = 0.0;      // off-diagonal Sigma times 1 - sigma_shrink
    double prior_variance = 1e6;    // of the topic baselines
    double w_prior_variance = 10.0;
    double x_prior_variance = 1.0;
    std::vector<std::pair<uint64_t, double>> anchors;  // (author, weight) orienting dimension 0
    uint64_t iters = 50;
    uint64_t max_inner = 15;  // iteration cap of the topic M-step
};

// What both representations return. Topic vectors are F wide: E (embeddings) or V (counts).
struct EmModel {
    Rows alpha;                       // K x F
    Blocks loadings;                  // K x P x F
    Rows positions;                   // A x P, standardised and oriented
    std::vector<uint64_t> doc_author;
    Rows topic_word;                  // K x V, every topic at the zero position
    std::vector<double> mu;           // K - 1
    std::vector<double> sigma;        // (K - 1)^2, row-major
    Rows eta;                         // D x (K - 1); zeros for documents never processed
    std::vector<double> history;      // the bound of every iteration
    uint64_t num_topics = 0, vocab_size = 0, num_dims = 0, num_authors = 0;
    double bound = 0.0;               // last history entry, NaN without one
    uint64_t iters_run = 0;
    bool converged = false;
};

// N_ak for the standard errors: the sum over author a's documents of the document's topic-k
// proportion (softmax of its log-odds followed by 0) times its token count.
Rows author_topic_totals(const EmModel& model, std::span<const uint64_t> doc_tokens);

// Each author's words (the distinct words of its documents, ascending) and the documents' bags
// with their word ids renumbered into their author's list (counts and order unchanged), stored
// author by author: bags[i] is document docs[i], author a's documents (ascending) at
// [starts[a], starts[a + 1]). The E-step reads an author's topic-word matrix only at its
// documents' words, so the fit builds and keeps each author's matrix at these columns alone
// (authors_word_major), and runs an author's documents together while its matrix is warm.
struct AuthorWords {
    std::vector<std::vector<uint32_t>> words;          // A lists
    std::vector<variational::sparse::SparseDoc> bags;  // D bags
    std::vector<size_t> docs;                          // D
    std::vector<size_t> starts;                        // A + 1
};
AuthorWords author_words(std::span<const variational::sparse::SparseDoc> bags, std::span<const uint64_t> doc_author,
                         size_t A);

// The E-step of documents [first, end) under their authors' matrices, started from their rows of
// `eta`: a few authors at a time (in parallel), their matrices (betas[a]) written by build(those
// authors) before their first documents of the E-step (while built[a] is 0; then set), then each
// author's documents. Items of the documents with words, in document order, with the bits
// ctm_estep gives each document.
std::vector<ctm::EstepItem> author_estep(const AuthorWords& words, size_t first, size_t end, const Rows& eta,
                                         std::vector<ctm::WordMajorBeta>& betas, std::vector<char>& built,
                                         const std::function<void(std::span<const size_t>)>& build,
                                         const std::vector<double>& mu, std::span<const double> sigma_inv,
                                         double half_logdet_sigma);

}  // namespace morvel::ideal_point

namespace morvel::idealpoint {

using ideal_point::Blocks;
using ideal_point::Rows;

struct IdealPointModel : ideal_point::EmModel {
    Rows word_logits;   // K x V: rho_v . alpha_k
    Blocks word_slopes; // K x P x V: rho_v . W_kj
};

// Per author, the standard errors of the fitted position (position_ses with the topic-word
// distributions at the authors' positions read from the stored projection cache).
Rows position_ses(const IdealPointModel& model, std::span<const uint64_t> doc_tokens, double x_prior_variance);

// The topic M-step's objective: the negative log posterior of the packed baselines and loadings
// (E-wide blocks, see pack) given the positions and author statistics, and its gradient.
std::pair<double, std::vector<double>> update_alpha_w(const std::vector<double>& theta, const Rows& rho, size_t V,
                                                      size_t K, size_t P, const Rows& x, const AuthorStats& stats,
                                                      double alpha_precision, double w_precision);

// The word-embedding representation: rho holds V rows of one width E. Documents' word ids lie
// below V and authors below num_authors; 2 <= K <= V and P >= 1 (broken invariants otherwise).
// Sizes whose product cannot be held raise std::bad_alloc before anything is allocated. The
// generator is drawn from during the initialisation only. `progress` is asked (keep_going) between
// the phases of every iteration and between E-step ranges; on a stop the fit returns a partial
// model that the caller must drop.
IdealPointModel fit_idealpoint(std::span<const std::vector<uint32_t>> documents, std::span<const uint64_t> doc_author,
                               size_t num_authors, const Rows& rho, size_t num_topics, size_t vocab_size,
                               size_t num_dims, const ideal_point::EmSettings& settings, rng::ChaCha8& gen,
                               const ProgressFn& progress = {});

}  // namespace morvel::idealpoint

namespace morvel::idealpoint_lda {

struct IdealPointLdaModel : ideal_point::EmModel {};

// The same from the model's baselines and loadings over the vocabulary.
Rows position_ses(const IdealPointLdaModel& model, std::span<const uint64_t> doc_tokens, double x_prior_variance);

// The same objective over V-wide blocks.
std::pair<double, std::vector<double>> update_alpha_w(const std::vector<double>& theta, size_t K, size_t V, size_t P,
                                                      const Rows& x, const AuthorStats& stats, double alpha_precision,
                                                      double w_precision);

// The count representation: topic vectors over the vocabulary; otherwise as fit_idealpoint.
IdealPointLdaModel fit_idealpoint_lda(std::span<const std::vector<uint32_t>> documents,
                                      std::span<const uint64_t> doc_author, size_t num_authors, size_t num_topics,
                                      size_t vocab_size, size_t num_dims, const ideal_point::EmSettings& settings,
                                      rng::ChaCha8& gen, const ProgressFn& progress = {});

}  // namespace morvel::idealpoint_lda
