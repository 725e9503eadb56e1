/*
 * Fits online variational LDA by stochastic minibatch updates of the topic-word parameters lambda.
 * doc_cells turns token lists into counted word cells; minibatch_estep gathers the batch's
 * distinct words, computes exp(E[log]) of lambda for those columns only, runs an EStep per
 * document to obtain gamma, adds sufficient statistics into the shared UpdateScratch, and returns
 * the bound terms. minibatch_step then blends lambda with the scaled statistics by the step size
 * rho, so it must follow the minibatch_estep that filled that scratch. fit repeats this over
 * shuffled passes, adds topic_bound for the per-pass bound, and ends with infer_theta; partial_fit
 * splits one batch into a model-preserving E-step and an apply step.
 */
#include "models/online_lda/model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/error.h"
#include "base/loop.h"
#include "math/exp_exact.h"
#include "math/lgamma.h"
#include "math/simd.h"

namespace morvel::online_lda {

namespace {

// Phinorm's floor: keeps a document whose words have vanishing topic weight finite.
constexpr double kPhinormFloor = 1e-100;
// The early stop divides the change of the bound by |previous bound|, never by less than this.
constexpr double kBoundFloor = 1e-10;

double row_sum(const std::vector<double>& row) {
    double s = 0.0;
    for (double x : row) s += x;
    return s;
}

// psi(sum of each row of lambda), for the expectations of single columns.
void row_psi(const Rows& rows, std::vector<double>& out) {
    // The output takes one psi value per row.
    out.resize(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) out[k] = psi(row_sum(rows[k]));
}

// exp(E[log]) of lambda at the given columns only: the E-step reads no other column of Eb, and
// the statistics are zero outside the words of the documents at hand. `eb` gets lambda's shape;
// its other entries are left as they were.
void expected_columns(const Rows& lambda, std::span<const uint64_t> columns, std::vector<double>& psi_sums,
                      Rows& eb) {
    row_psi(lambda, psi_sums);
    // Resizing an already shaped eb allocates nothing, so a reused scratch costs no allocation
    // from one batch to the next.
    eb.resize(lambda.size());
    // t holds one topic's gathered psi values at a time and is reused for every topic.
    std::vector<double> t(columns.size());
    for (size_t k = 0; k < lambda.size(); ++k) {
        eb[k].resize(lambda[k].size());
        const double ps = psi_sums[k];
        const double* l = lambda[k].data();
        double* e = eb[k].data();
        // e[w] = exp(psi(l[w]) - ps), the exponentials over the gathered columns at once.
        for (size_t i = 0; i < columns.size(); ++i) t[i] = psi(l[columns[i]]);
        exp_exact::exp_shifted(t.data(), ps, t.data(), t.size());
        for (size_t i = 0; i < columns.size(); ++i) e[columns[i]] = t[i];
    }
}

// The distinct word ids of `docs`, ascending; `seen` is scratch of V flags, all false between calls.
template <class Docs, class Cells>
void distinct_columns(const Docs& docs, Cells cells_of, std::vector<uint8_t>& seen, std::vector<uint64_t>& columns) {
    columns.clear();
    for (const auto& d : docs)
        for (uint64_t w : cells_of(d).ids) {
            // The flag makes each id enter columns once, however many documents or cells carry it.
            if (!seen[w]) columns.push_back(w);
            seen[w] = 1;
        }
    std::sort(columns.begin(), columns.end());
    // Only the flags just set are cleared, restoring the all-false state in time proportional to
    // the batch's words rather than V.
    for (uint64_t w : columns) seen[w] = 0;
}

// A document's term of the bound, with Eq from the returned gamma:
// likelihood + sum_k [(alpha_k - gamma_k) Eq_k + lg gamma_k - lg alpha_k] + lg(sum alpha) - lg(sum gamma).
double document_term(double likelihood, std::span<const double> alpha, std::span<const double> lg_alpha,
                     double lg_alpha_sum, std::span<const double> gamma) {
    double sg = 0.0;
    for (double g : gamma) sg += g;
    // psi(sum gamma) is shared by every Eq_k = psi(gamma_k) − psi(sum gamma).
    const double psg = psi(sg);
    double s = 0.0;
    for (size_t k = 0; k < gamma.size(); ++k)
        s += (alpha[k] - gamma[k]) * (psi(gamma[k]) - psg) + mathfun::log_gamma(gamma[k]) - lg_alpha[k];
    return likelihood + s + lg_alpha_sum - mathfun::log_gamma(sg);
}

}  // namespace

// Uses psi(x) = psi(x + 1) − 1/x to shift x up to 6 or more, then the asymptotic series ln x −
// 1/(2x) − 1/(12x²) + 1/(120x⁴) − 1/(252x⁶); x = 5.5 takes one step with acc = −1/5.5. x = 0 gives
// −inf, and NaN skips the loop and stays NaN.
double psi(double x) {
    if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    double acc = 0.0;
    while (x < 6.0) {
        acc = acc - 1.0 / x;
        x = x + 1.0;
    }
    const double y = 1.0 / x;
    const double y2 = y * y;
    const double y4 = y2 * y2;
    const double y6 = y4 * y2;
    return std::log(x) - 0.5 * y - (y2 / 12.0 - y4 / 120.0 + y6 / 252.0) + acc;
}

double DocCells::tokens() const {
    double n = 0.0;
    for (double c : counts) n += c;
    return n;
}

// Sorting groups equal ids, then each run becomes one cell: tokens {7, 3, 7} give ids {3, 7} and
// counts {1, 2}; no tokens give empty cells.
DocCells doc_cells(std::span<const uint32_t> tokens) {
    std::vector<uint32_t> sorted(tokens.begin(), tokens.end());
    std::sort(sorted.begin(), sorted.end());
    DocCells out;
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        out.ids.push_back(sorted[i]);
        out.counts.push_back(static_cast<double>(j - i));
        i = j;
    }
    return out;
}

void dirichlet_expectation_into(const Rows& rows, Rows* elog, Rows* exp_elog) {
    if (elog) elog->resize(rows.size());
    if (exp_elog) exp_elog->resize(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::vector<double>& row = rows[r];
        const double ps = psi(row_sum(row));
        if (elog) (*elog)[r].resize(row.size());
        if (exp_elog) (*exp_elog)[r].resize(row.size());
        for (size_t i = 0; i < row.size(); ++i) {
            const double e = psi(row[i]) - ps;
            if (elog) (*elog)[r][i] = e;
            if (exp_elog) (*exp_elog)[r][i] = std::exp(e);
        }
    }
}

std::pair<Rows, Rows> dirichlet_expectation(const Rows& rows) {
    std::pair<Rows, Rows> out;
    dirichlet_expectation_into(rows, &out.first, &out.second);
    return out;
}

void gamma_to_theta_into(std::span<const double> gamma, std::span<double> theta) {
    double s = 0.0;
    for (double g : gamma) s += g;
    const double uniform = 1.0 / static_cast<double>(gamma.size());
    // For example gamma {1, 3} becomes {0.25, 0.75}.
    for (size_t k = 0; k < gamma.size(); ++k) theta[k] = s > 0.0 ? gamma[k] / s : uniform;
}

std::vector<double> gamma_to_theta(std::span<const double> gamma) {
    std::vector<double> theta(gamma.size());
    gamma_to_theta_into(gamma, theta);
    return theta;
}

// ---- the E-step

void EStep::expectations(std::span<const double> gamma) {
    double s = 0.0;
    for (double g : gamma) s += g;
    const double ps = psi(s);
    // et_k becomes exp(psi(gamma_k) − psi(sum gamma)) after the shifted exponential below.
    for (size_t k = 0; k < K_; ++k) et_[k] = psi(gamma[k]);
    exp_exact::exp_shifted(et_.data(), ps, et_.data(), K_);
}

void EStep::normalisers() {
    // Topic by topic over the cells, so the inner loop runs along contiguous memory; each phinorm_n
    // still sums its terms in topic order.
    std::fill(phinorm_.begin(), phinorm_.end(), 0.0);
    double* ph = phinorm_.data();
    // phinorm_n = sum_k et_k Eb[k][w_n], built topic by topic, then floored.
    for (size_t k = 0; k < K_; ++k) simd::add_scaled(ph, et_[k], by_topic_.data() + k * N_, N_);
    for (size_t n = 0; n < N_; ++n) ph[n] += kPhinormFloor;
}

bool EStep::run(const DocCells& doc, std::span<const double> alpha, double mean_change_tol, const Rows& Eb,
                uint64_t inner_iters, Rows* statistics, double* likelihood, std::span<double> gamma,
                const ProgressFn& stop) {
    MORVEL_ASSERT(alpha.size() == gamma.size(), "alpha and gamma differ in length");
    // The scratch follows this document's shape; once it has reached the largest shape seen, later
    // documents allocate nothing.
    K_ = gamma.size();
    N_ = doc.ids.size();
    by_cell_.resize(N_ * K_);
    by_topic_.resize(K_ * N_);
    et_.resize(K_);
    sums_.resize(K_);
    last_.resize(K_);
    phinorm_.resize(N_);
    ratio_.resize(N_);
    // The document's columns of Eb, once, in both orders the loops below read.
    for (size_t n = 0; n < N_; ++n) {
        const uint64_t w = doc.ids[n];
        for (size_t k = 0; k < K_; ++k) {
            const double v = Eb[k][w];
            by_cell_[n * K_ + k] = v;
            by_topic_[k * N_ + n] = v;
        }
    }
    const double* c = doc.counts.data();
    // The work reported at each stop check is an estimate for kStopEvery iterations, each about (N
    // + 1) K operations.
    const uint64_t block_work = kStopEvery * (N_ + 1) * K_;

    std::fill(gamma.begin(), gamma.end(), 1.0);
    expectations(gamma);
    normalisers();
    for (uint64_t it = 0; it < inner_iters; ++it) {
        std::copy(gamma.begin(), gamma.end(), last_.begin());
        std::fill(sums_.begin(), sums_.end(), 0.0);
        double* s = sums_.data();
        // sums_k = sum_n c_n / phinorm_n · Eb[k][w_n], the cell weights taken from the previous
        // gamma.
        for (size_t n = 0; n < N_; ++n) simd::add_scaled(s, c[n] / phinorm_[n], by_cell_.data() + n * K_, K_);
        for (size_t k = 0; k < K_; ++k) gamma[k] = alpha[k] + et_[k] * s[k];
        // Refreshing et_ and phinorm_ here keeps them in step with the final gamma, which the
        // statistics and likelihood below read.
        expectations(gamma);
        normalisers();
        double change = 0.0;
        for (size_t k = 0; k < K_; ++k) change += std::fabs(gamma[k] - last_[k]);
        const double meanchange = change / static_cast<double>(K_);
        // The test is strict: K = 2 with changes 0.001 and 0.0005 gives a mean of 0.00075, which
        // stops at a tolerance of 1e-3.
        if (mean_change_tol > meanchange) break;
        // The check falls after iterations 1024, 2048, and so on; a document that converges sooner
        // never asks.
        if (it % kStopEvery == kStopEvery - 1 && !stop.keep_going_outlined(block_work)) return false;
    }

    if (statistics) {
        for (size_t n = 0; n < N_; ++n) {
            const double r = c[n] / phinorm_[n];
            const uint64_t w = doc.ids[n];
            // Adds c_n / phinorm_n · et_k at column w_n; minibatch_estep later multiplies by Eb to
            // complete phi.
            for (size_t k = 0; k < K_; ++k) (*statistics)[k][w] += r * et_[k];
        }
    }
    // A document without cells adds nothing to the likelihood.
    if (likelihood && N_ > 0) {
        double s = 0.0;
        for (size_t n = 0; n < N_; ++n) s += std::log(phinorm_[n]) * c[n];
        *likelihood += s;
    }
    return true;
}

std::vector<double> e_step_doc(const DocCells& doc, std::span<const double> alpha, double mean_change_tol,
                               const Rows& Eb, uint64_t inner_iters, Rows* statistics, double* likelihood) {
    EStep e;
    std::vector<double> gamma(alpha.size());
    e.run(doc, alpha, mean_change_tol, Eb, inner_iters, statistics, likelihood, gamma, ProgressFn{});
    return gamma;
}

// ---- the model

double OnlineLDAModel::step_size(uint64_t t) const { return std::pow(static_cast<double>(t) + tau, -kappa); }

std::pair<double, Rows> OnlineLDAModel::minibatch_update(const std::vector<const DocCells*>& batch) {
    // Fresh scratch per call, so every buffer is allocated here.
    UpdateScratch scratch;
    return minibatch_update(batch, scratch);
}

std::pair<double, Rows> OnlineLDAModel::minibatch_update(const std::vector<const DocCells*>& batch,
                                                         UpdateScratch& scratch) {
    // The default ProgressFn is passed, so the optional is dereferenced without a check.
    std::optional<std::pair<double, Rows>> out = minibatch_estep(batch, scratch, ProgressFn{});
    minibatch_step(scratch, batch.size());
    return std::move(*out);
}

std::optional<std::pair<double, Rows>> OnlineLDAModel::minibatch_estep(const std::vector<const DocCells*>& batch,
                                                                       UpdateScratch& scratch,
                                                                       const ProgressFn& stop) const {
    const size_t K = lambda.size(), n = batch.size();
    MORVEL_ASSERT(alpha.size() == K, "alpha and lambda differ in topics");
    // Every allocation first, so that a failure leaves the model as it was.
    Rows& stats = scratch.statistics;
    stats.resize(K);
    // Statistics are zeroed at lambda's shape for every batch, because the step reads every
    // column.
    for (size_t k = 0; k < K; ++k) stats[k].assign(lambda[k].size(), 0.0);
    size_t V = 0;
    // seen is sized to the widest lambda row, so it has a flag for any column lambda holds.
    for (const auto& row : lambda) V = std::max(V, row.size());
    std::vector<uint8_t> seen(V, 0);
    std::vector<uint64_t>& columns = scratch.columns;
    distinct_columns(batch, [](const DocCells* d) -> const DocCells& { return *d; }, seen, columns);
    std::vector<double> psi_sums;
    expected_columns(lambda, columns, psi_sums, scratch.eb);
    const Rows& eb = scratch.eb;
    Rows gammas(n, std::vector<double>(K));
    std::vector<double> lg_alpha(K);
    double alpha_sum = 0.0;
    for (size_t k = 0; k < K; ++k) {
        // The lgamma terms of alpha depend only on alpha and are computed once per batch rather
        // than per document.
        lg_alpha[k] = mathfun::log_gamma(alpha[k]);
        alpha_sum += alpha[k];
    }
    const double lg_alpha_sum = mathfun::log_gamma(alpha_sum);

    double score = 0.0;
    for (size_t d = 0; d < n; ++d) {
        // Asks before each document, reporting (N + 1) K as its expected work.
        if (!stop.keep_going((batch[d]->ids.size() + 1) * K)) return std::nullopt;
        double likelihood = 0.0;
        if (!scratch.estep.run(*batch[d], alpha, mean_change_tol, eb, inner_iters, &stats, &likelihood, gammas[d],
                               stop))
            return std::nullopt;
        score += document_term(likelihood, alpha, lg_alpha, lg_alpha_sum, gammas[d]);
    }

    // Only the batch's columns hold statistics; elsewhere the update is beta rho + lambda (1 - rho).
    for (size_t k = 0; k < K; ++k)
        for (uint64_t w : columns) stats[k][w] = stats[k][w] * eb[k][w];
    return std::pair{score, std::move(gammas)};
}

void OnlineLDAModel::minibatch_step(const UpdateScratch& scratch, size_t n) {
    const size_t K = lambda.size();
    const Rows& stats = scratch.statistics;
    // updates is incremented first, so the first update uses t = 1: tau = 1 and kappa = 0.7 give
    // rho = 2^-0.7 ≈ 0.616.
    ++updates;
    const double rho = step_size(updates);
    const double keep = 1.0 - rho;
    // Scales the batch up to the corpus: 10000 documents over a batch of 256 gives 39.0625; an
    // empty batch counts as one document.
    const double scale = total_docs / static_cast<double>(std::max<size_t>(n, 1));
    for (size_t k = 0; k < K; ++k) {
        double* l = lambda[k].data();
        const double* st = stats[k].data();
        // Every column moves, so a word absent from the batch drifts towards beta by the weight
        // rho.
        for (size_t w = 0; w < lambda[k].size(); ++w) l[w] = (scale * st[w] + beta) * rho + l[w] * keep;
    }
}

void OnlineLDAModel::refresh_topic_word() {
    // A row whose sum is not positive becomes uniform over vocab_size.
    const double uniform = 1.0 / static_cast<double>(vocab_size);
    auto fill = [&](Rows& out) {
        for (size_t k = 0; k < lambda.size(); ++k) {
            const double s = row_sum(lambda[k]);
            for (size_t w = 0; w < lambda[k].size(); ++w) out[k][w] = s > 0.0 ? lambda[k][w] / s : uniform;
        }
    };
    // When every row already has lambda's shape it is filled in place, without allocating.
    bool same_shape = topic_word.size() == lambda.size();
    for (size_t k = 0; same_shape && k < lambda.size(); ++k) same_shape = topic_word[k].size() == lambda[k].size();
    if (same_shape) {
        fill(topic_word);
        return;
    }
    Rows fresh(lambda.size());
    for (size_t k = 0; k < lambda.size(); ++k) fresh[k].resize(lambda[k].size());
    fill(fresh);
    topic_word = std::move(fresh);
}

double topic_bound(const OnlineLDAModel& m) {
    Rows elog;
    // Only E[log] is needed, so the exponential output is skipped.
    dirichlet_expectation_into(m.lambda, &elog, nullptr);
    const double lg_beta = mathfun::log_gamma(m.beta);
    const double lg_vbeta = mathfun::log_gamma(static_cast<double>(m.vocab_size) * m.beta);
    double total = 0.0;
    for (size_t k = 0; k < m.lambda.size(); ++k) {
        const std::vector<double>& l = m.lambda[k];
        double s = 0.0;
        for (size_t w = 0; w < l.size(); ++w)
            s += mathfun::log_gamma(l[w]) - lg_beta + (m.beta - l[w]) * elog[k][w];
        total += s + lg_vbeta - mathfun::log_gamma(row_sum(l));
    }
    return total;
}

OnlineLDAModel initial_model(const OnlineSettings& s, uint64_t V, uint64_t D, rng::Pcg64Mcg& gen) {
    const uint64_t K = s.num_topics;
    OnlineLDAModel m;
    m.num_topics = K;
    m.vocab_size = V;
    // alpha_sum defaults to K, one per topic; alpha_sum = 5 with K = 10 gives 0.5 each.
    const double alpha_sum = s.alpha_sum.value_or(static_cast<double>(K));
    m.alpha.assign(K, alpha_sum / static_cast<double>(K));
    m.lambda.assign(K, std::vector<double>(V));
    for (auto& row : m.lambda)
        for (double& x : row) x = 1.0 + gen.uniform();
    m.beta = s.beta;
    m.tau = s.tau;
    m.kappa = s.kappa;
    m.mean_change_tol = s.mean_change_tol;
    m.batch_size = std::max<uint64_t>(s.batch_size, 1);
    m.inner_iters = std::max<uint64_t>(s.inner_iters, 1);
    // The clamp at 1 keeps the step's scale positive whatever the settings hold.
    m.total_docs = std::max(s.total_docs.value_or(static_cast<double>(D)), 1.0);
    return m;
}

std::optional<Rows> infer_theta(const OnlineLDAModel& m, const std::vector<DocCells>& docs, const ProgressFn& stop) {
    const size_t K = m.lambda.size();
    size_t V = 0;
    for (const auto& row : m.lambda) V = std::max(V, row.size());
    std::vector<uint8_t> seen(V, 0);
    std::vector<uint64_t> columns;
    distinct_columns(docs, [](const DocCells& d) -> const DocCells& { return d; }, seen, columns);
    std::vector<double> psi_sums;
    Rows eb;
    // Eb is computed once for the union of all documents' words, and every E-step reads it.
    expected_columns(m.lambda, columns, psi_sums, eb);
    Rows theta(docs.size(), std::vector<double>(K));
    EStep estep;
    std::vector<double> gamma(K);
    for (size_t d = 0; d < docs.size(); ++d) {
        if (!stop.keep_going((docs[d].ids.size() + 1) * K)) return std::nullopt;
        // No statistics or likelihood are gathered, so the model is only read.
        if (!estep.run(docs[d], m.alpha, m.mean_change_tol, eb, m.inner_iters, nullptr, nullptr, gamma, stop))
            return std::nullopt;
        gamma_to_theta_into(gamma, theta[d]);
    }
    return theta;
}

FitOutcome fit(const OnlineSettings& s, const corpus::Corpus& corpus, uint64_t iters, double convergence_tol,
               const ProgressFn& progress) {
    const auto& documents = corpus.documents;
    const uint64_t D = documents.size();
    MORVEL_ASSERT(D > 0, "an online LDA fit needs documents");
    // One generator draws lambda first and then every pass's shuffle, in that order.
    rng::Pcg64Mcg gen = rng::Pcg64Mcg::from_seed(s.seed);
    FitOutcome out;
    OnlineLDAModel& m = out.model;
    m = initial_model(s, corpus.vocabulary.size(), D, gen);
    // Gives topic_word its shape before the passes start.
    m.refresh_topic_word();
    std::vector<DocCells> cells;
    cells.reserve(D);
    for (const auto& doc : documents) cells.push_back(doc_cells(doc));

    std::vector<uint64_t> order(D);
    std::vector<const DocCells*> batch;
    batch.reserve(std::min<uint64_t>(m.batch_size, D));
    UpdateScratch scratch;
    for (uint64_t pass = 1; pass <= iters && !out.stopped; ++pass) {
        // The order is reset to identity before each shuffle, so each pass depends only on the
        // generator's state.
        std::iota(order.begin(), order.end(), uint64_t{0});
        rng::shuffle_by_uniforms(order.begin(), order.end(), gen);
        double bound = 0.0;
        for (uint64_t first = 0; first < D;) {
            // The last batch of a pass may be shorter; its own size b scales the step.
            const uint64_t b = std::min(m.batch_size, D - first);
            batch.clear();
            for (uint64_t i = first; i < first + b; ++i) batch.push_back(&cells[order[i]]);
            // Stop checks within the minibatch's E-step (a pass, even one document, can be long); a
            // stop ends the passes.
            const std::optional<std::pair<double, Rows>> step = m.minibatch_estep(batch, scratch, progress);
            if (!step) {
                out.stopped = true;
                break;
            }
            // lambda moves only after a batch's whole E-step has succeeded, so a stop leaves it at
            // the last completed batch.
            m.minibatch_step(scratch, b);
            bound += step->first;
            first += b;
        }
        if (out.stopped) break;
        // The pass's bound is its document terms, each taken at the lambda before its batch's
        // update, plus the topic term at the final lambda.
        bound += topic_bound(m);
        m.fit_history.emplace_back(pass, bound);
        auto ll = [&] { return bound; };
        // A tolerance of 0 or below disables the early stop, and the check needs two passes of
        // history.
        if (convergence_tol > 0.0 && m.fit_history.size() > 1) {
            const double prev = m.fit_history[m.fit_history.size() - 2].second;
            // For example, a previous bound of −1000 and −999.5 now gives a relative change of
            // 0.0005, which ends the fit when the tolerance is 0.001.
            if (convergence_tol > loop::relative_change_floored(prev, bound, kBoundFloor)) {
                m.converged = true;
                progress.after_sweep(pass, pass, 1, ll);  // the fit ends here whatever the answer
                break;
            }
        }
        // A false answer marks the fit stopped, and the loop condition ends the passes.
        if (!progress.after_sweep(pass, iters, 1, ll)) out.stopped = true;
    }

    // The final inference runs after a stop by a report too (a caller may keep that model); the
    // stop checks cut it short all the same.
    std::optional<Rows> theta = infer_theta(m, cells, progress);
    if (!theta) {
        out.stopped = true;
        return out;
    }
    m.doc_topic = std::move(*theta);
    m.doc_lengths.resize(D);
    for (uint64_t d = 0; d < D; ++d) m.doc_lengths[d] = documents[d].size();
    // topic_word follows the final lambda.
    m.refresh_topic_word();
    return out;
}

std::optional<PartialStep> partial_fit_estep(const OnlineLDAModel& m, const std::vector<std::vector<uint32_t>>& docs,
                                             const ProgressFn& stop) {
    const size_t K = m.lambda.size(), n = docs.size();
    // The cells live only for this call; batch points into them just for the E-step below.
    std::vector<DocCells> cells;
    cells.reserve(n);
    for (const auto& doc : docs) cells.push_back(doc_cells(doc));
    std::vector<const DocCells*> batch(n);
    for (size_t d = 0; d < n; ++d) batch[d] = &cells[d];
    PartialStep step;
    step.doc_topic.assign(n, std::vector<double>(K));
    step.doc_lengths.resize(n);
    for (size_t d = 0; d < n; ++d) step.doc_lengths[d] = docs[d].size();
    // The statistics stay in step.scratch for apply_partial_fit, and the model is left untouched.
    std::optional<std::pair<double, Rows>> out = m.minibatch_estep(batch, step.scratch, stop);
    if (!out) return std::nullopt;
    for (size_t d = 0; d < n; ++d) gamma_to_theta_into(out->second[d], step.doc_topic[d]);
    return step;
}

void apply_partial_fit(OnlineLDAModel& m, PartialStep& step) {
    m.refresh_topic_word();  // gives topic_word its shape now, so the refresh below allocates nothing
    // The step scales by the number of documents in this minibatch.
    m.minibatch_step(step.scratch, step.doc_topic.size());
    m.doc_topic = std::move(step.doc_topic);
    m.doc_lengths = std::move(step.doc_lengths);
    m.refresh_topic_word();
}

void partial_fit(OnlineLDAModel& m, const std::vector<std::vector<uint32_t>>& docs) {
    // The default ProgressFn is passed, so the result is dereferenced without a check.
    std::optional<PartialStep> step = partial_fit_estep(m, docs, ProgressFn{});
    apply_partial_fit(m, *step);
}

}  // namespace morvel::online_lda
