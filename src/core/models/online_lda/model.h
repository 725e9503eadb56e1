// Online variational LDA without Python: minibatch stochastic variational inference with the step
// size (tau + t)^-kappa, the per-document E-step, the terms of the evidence lower bound, and the
// fit that sweeps a corpus in shuffled minibatches. Everything runs serially on the calling thread.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "corpus/corpus.h"

namespace morvel::online_lda {

using Rows = std::vector<std::vector<double>>;

// The digamma function of this model: shift up to x >= 6, then the asymptotic series in the order
// the bound was defined with (the toolkit's digamma sums it differently, so its last bits differ).
// The variational parameters are positive; a negative or NaN argument (only a crafted file's
// settings get there) gives NaN rather than a shift loop that never ends.
double psi(double x);

// A document as counted word cells: its distinct word ids, ascending, and how often each occurs.
struct DocCells {
    std::vector<uint64_t> ids;
    std::vector<double> counts;

    double tokens() const;  // the sum of the counts
};

DocCells doc_cells(std::span<const uint32_t> tokens);

// E[log x] of Dirichlet rows, psi(x_i) - psi(row sum), and its exponential; a null output is
// skipped. Outputs are resized to the shape of `rows` (no allocation when they have it).
void dirichlet_expectation_into(const Rows& rows, Rows* elog, Rows* exp_elog);
// Both as new rows: (E[log], exp(E[log])).
std::pair<Rows, Rows> dirichlet_expectation(const Rows& rows);

// gamma normalised to sum 1; uniform 1/K when the sum is not positive.
std::vector<double> gamma_to_theta(std::span<const double> gamma);
void gamma_to_theta_into(std::span<const double> gamma, std::span<double> theta);

// The per-document E-step against Eb (K rows of V, the exponentiated expectations of log topic-word
// weights), with its scratch kept between documents so that a sweep allocates nothing per
// document. Gamma starts at 1 for every topic and iterates at most `inner_iters` times until the
// mean absolute change of gamma falls below `mean_change_tol` (NaN and -inf never stop it early,
// +inf stops it after one iteration).
class EStep {
public:
    // Writes gamma (K values) into `gamma`. With `statistics` (K rows of V) the sufficient
    // statistics of the document are added; with `likelihood` its term sum_n c_n ln(phinorm_n).
    // Asks `stop` every kStopEvery iterations (one document may take any number of them); false
    // after a stop, with gamma, statistics and likelihood meaningless.
    bool run(const DocCells& doc, std::span<const double> alpha, double mean_change_tol, const Rows& Eb,
             uint64_t inner_iters, Rows* statistics, double* likelihood, std::span<double> gamma,
             const ProgressFn& stop);

    static constexpr uint64_t kStopEvery = 1024;

private:
    void expectations(std::span<const double> gamma);  // et_ from gamma
    void normalisers();                                // phinorm_ from et_ and the gathered columns

    size_t K_ = 0, N_ = 0;
    std::vector<double> by_cell_;   // N x K: Eb[k][w_n] at n * K + k
    std::vector<double> by_topic_;  // K x N: the same values at k * N + n
    std::vector<double> et_, phinorm_, ratio_, sums_, last_;
};

// One document's E-step with fresh scratch (a convenience for single calls).
std::vector<double> e_step_doc(const DocCells& doc, std::span<const double> alpha, double mean_change_tol,
                               const Rows& Eb, uint64_t inner_iters, Rows* statistics = nullptr,
                               double* likelihood = nullptr);

// The buffers of one fit's minibatch updates (each K x V), kept from one minibatch to the next.
struct UpdateScratch {
    Rows eb, statistics;
    std::vector<uint64_t> columns;  // the words of the batch, ascending
    EStep estep;
};

// The fitted state.
struct OnlineLDAModel {
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    std::vector<double> alpha;  // K
    double beta = 0.01;
    Rows lambda;                // K x V
    uint64_t updates = 0;
    double tau = 1.0;
    double kappa = 0.7;
    uint64_t batch_size = 256;
    uint64_t inner_iters = 100;
    double mean_change_tol = 1e-3;
    double total_docs = 1.0;
    Rows topic_word;            // K x V, rows of lambda normalised
    Rows doc_topic;             // one row of K per document of the last fit or minibatch
    std::vector<uint64_t> doc_lengths;
    std::vector<std::pair<uint64_t, double>> fit_history;
    bool converged = false;

    // One stochastic update of lambda from the documents of `batch`, scaled by total_docs over the
    // number of documents in it. Returns the summed document terms of the bound and one gamma per
    // document. Nothing of the model changes before every allocation of the update is made.
    std::pair<double, Rows> minibatch_update(const std::vector<const DocCells*>& batch, UpdateScratch& scratch);
    std::pair<double, Rows> minibatch_update(const std::vector<const DocCells*>& batch);
    // The two halves of minibatch_update. The E-step leaves the model as it is: the batch's
    // statistics go to `scratch`, the bound terms and gammas are returned; it asks `stop` between
    // documents and within their E-steps, and gives nothing after a stop. The step then moves lambda by those statistics
    // (`n` documents) and allocates nothing.
    std::optional<std::pair<double, Rows>> minibatch_estep(const std::vector<const DocCells*>& batch,
                                                           UpdateScratch& scratch, const ProgressFn& stop) const;
    void minibatch_step(const UpdateScratch& scratch, size_t n);
    // topic_word from lambda (in place when it already has its shape).
    void refresh_topic_word();
    // rho_t = (t + tau)^-kappa for update t (counted from 1).
    double step_size(uint64_t t) const;
};

// The topic term of the bound at the current lambda:
// sum_k [ sum_w (lg lambda_kw - lg beta + (beta - lambda_kw) E[log beta_kw]) + lg(V beta) - lg(sum_w lambda_kw) ].
double topic_bound(const OnlineLDAModel& m);

// What a fit takes from the constructor.
struct OnlineSettings {
    uint64_t num_topics = 1;
    std::optional<double> alpha_sum;  // absent: K (1.0 per topic)
    double beta = 0.01;
    double tau = 1.0;
    double kappa = 0.7;
    uint64_t batch_size = 256;
    uint64_t inner_iters = 100;
    double mean_change_tol = 1e-3;
    std::optional<double> total_docs;  // absent: the number of training documents
    uint64_t seed = 13;
};

// A new model for V words and D documents: alpha_sum / K per topic, lambda drawn from `gen` in
// [1, 2) row by row, batch_size and inner_iters at least 1, total_docs at least 1.
OnlineLDAModel initial_model(const OnlineSettings& s, uint64_t V, uint64_t D, rng::Pcg64Mcg& gen);

// Proportions of documents under the model without changing it (the fit's final inference and
// `transform`): one E-step per document against exp(E[log]) of lambda, computed once. Checks
// `stop` between documents and within their E-steps, and returns nothing when it says stop.
std::optional<Rows> infer_theta(const OnlineLDAModel& m, const std::vector<DocCells>& docs, const ProgressFn& stop = {});

// A whole fit on a corpus with at least one document: the initial model, `iters` passes of
// shuffled minibatches (the order drawn by rng::shuffle_by_uniforms from the generator that drew
// lambda) with the bound reported as {"ll": bound} after each, early stop when the relative change
// of the bound falls below `convergence_tol`, then the proportions of every document. A stop
// request (a report, or the check within the minibatches' E-steps) ends the passes early; the final
// inference still runs unless the check stops it too, and `stopped` tells the caller to raise what
// stopped it.
struct FitOutcome {
    OnlineLDAModel model;
    bool stopped = false;
};
FitOutcome fit(const OnlineSettings& s, const corpus::Corpus& corpus, uint64_t iters, double convergence_tol,
               const ProgressFn& progress);

// One minibatch of already mapped documents folded into the model; doc_topic and doc_lengths
// become those of the minibatch. Leaves the model as it was if it throws.
void partial_fit(OnlineLDAModel& m, const std::vector<std::vector<uint32_t>>& docs);

// The same in two calls, so that the long part can be stopped with the model untouched: the E-step
// of the minibatch (asking `stop` as minibatch_estep does; nothing after a stop), then its fold into
// the model.
struct PartialStep {
    UpdateScratch scratch;
    Rows doc_topic;
    std::vector<uint64_t> doc_lengths;
};
std::optional<PartialStep> partial_fit_estep(const OnlineLDAModel& m, const std::vector<std::vector<uint32_t>>& docs,
                                             const ProgressFn& stop);
void apply_partial_fit(OnlineLDAModel& m, PartialStep& step);

}  // namespace morvel::online_lda
