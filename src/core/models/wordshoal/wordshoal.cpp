/*
 * Fits the two-stage debate scaling. Stage one scales the documents of each domain on their own
 * with the Poisson estimator over that domain's words; domains run in parallel, largest first, and
 * each writes its document positions, word ids and discriminations into the shared WordshoalModel.
 * Stage two runs only if stage one was not stopped. It treats each document position as a normal
 * observation of alpha_d + beta_d * theta_s with precision tau_s, and alternates closed-form
 * domain and speaker updates while the log posterior rises. It then adds standard errors, orients
 * the axis by the anchors and labels the groups of speakers linked through scaled domains.
 */
#include "models/wordshoal/wordshoal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numeric>

#include "base/error.h"
#include "base/parallel.h"
#include "base/progress.h"
#include "math/lgamma.h"
#include "models/wordfish/wordfish.h"

namespace morvel::wordshoal {

namespace {

// Stage 1 runs with fixed settings, whatever the stage-2 priors are.
constexpr double kStage1BetaSd = 3.0;
constexpr double kStage1ThetaSd = 1.0;
constexpr uint64_t kStage1Iters = 1000;
// When the absolute determinant is at or below this value, the domain's 2 x 2 system is not solved
// and alpha_d and beta_d keep their previous values.
constexpr double kDetFloor = 1e-12;
// ln of the square root of 2 pi, the constant term of a normal log density.
constexpr double kHalfLog2Pi = 0.9189385332046727;

// Log density at v of a normal with mean m and standard deviation sd.
double log_normal(double v, double m, double sd) {
    const double z = (v - m) / sd;
    return -0.5 * (z * z) - kHalfLog2Pi - std::log(sd);
}

// Items 0 .. n-1 grouped by their key, ascending within each group: start[k] .. start[k+1].
struct Groups {
    // Group k occupies items[start[k]] up to items[start[k+1]], so start holds num_keys + 1
    // offsets.
    std::vector<size_t> start;
    std::vector<uint32_t> items;
};
// A counting sort in which every key must be below num_keys. For keys {2, 0, 2} with three keys,
// start becomes {0, 1, 1, 3} and items {1, 0, 2}: group 0 is {1}, group 1 is empty and group 2 is
// {0, 2}.
Groups group_by(std::span<const uint32_t> key, size_t num_keys) {
    Groups g;
    g.start.assign(num_keys + 1, 0);
    for (uint32_t k : key) ++g.start[k + 1];
    for (size_t k = 0; k < num_keys; ++k) g.start[k + 1] += g.start[k];
    g.items.resize(key.size());
    // Next free slot of each group; filling the slots in item order keeps each group ascending.
    std::vector<size_t> fill(g.start.begin(), g.start.end() - 1);
    for (size_t j = 0; j < key.size(); ++j) g.items[fill[key[j]]++] = static_cast<uint32_t>(j);
    return g;
}

// Union-find over speakers (0 .. t-1) and domains (t + d); a join points the speaker's root at
// the domain's root, and labels follow the speakers' order of first appearance.
void components(std::span<const uint32_t> speaker, uint64_t t, std::span<const uint32_t> domain, uint64_t u,
                std::span<const uint8_t> scaled, WordshoalModel& m) {
    // Speakers take ids 0 .. t-1 and domain d takes t + d, so a single forest holds both.
    std::vector<uint64_t> parent(t + u);
    std::iota(parent.begin(), parent.end(), uint64_t{0});
    // find walks up to the root, then points every node on that path straight at it, which keeps
    // later finds short.
    auto find = [&](uint64_t a) {
        uint64_t root = a;
        while (parent[root] != root) root = parent[root];
        while (parent[a] != root) {
            const uint64_t next = parent[a];
            parent[a] = root;
            a = next;
        }
        return root;
    };
    for (size_t j = 0; j < speaker.size(); ++j) {
        // Only a scaled domain links its speakers; a speaker whose documents all lie in unscaled
        // domains stays in a component alone.
        if (!scaled[domain[j]]) continue;
        const uint64_t rs = find(speaker[j]), rd = find(t + domain[j]);
        if (rs != rd) parent[rs] = rd;
    }
    constexpr uint64_t kNone = UINT64_MAX;
    std::vector<uint64_t> label_of_root(t + u, kNone);
    uint64_t next = 0;
    m.author_components.resize(t);
    // Labels are handed out by scanning the speakers in order, so speaker 0 gets label 0 and
    // num_components counts the distinct speaker groups; a domain root that no speaker reaches
    // gets no label.
    for (uint64_t s = 0; s < t; ++s) {
        uint64_t& label = label_of_root[find(s)];
        if (label == kNone) label = next++;
        m.author_components[s] = label;
    }
    m.num_components = next;
}

}  // namespace

// Stage one for one domain. positions receives the document positions in docs order, and
// word_betas receives discriminations aligned with the returned global word ids, which are
// ascending. An empty return marks the domain as unscaled, with every position 0 and no betas.
std::vector<uint32_t> scale_domain(std::span<const SparseRow* const> docs, double convergence_tol,
                                   std::span<double> positions, std::vector<double>& word_betas,
                                   const ProgressFn& progress) {
    MORVEL_ASSERT(positions.size() == docs.size(), "one position per domain document");
    std::fill(positions.begin(), positions.end(), 0.0);
    word_betas.clear();
    // A single document cannot be placed on a scale, so fewer than two documents leave the domain
    // unscaled.
    if (docs.size() < 2) return {};
    // The domain's words ascending, through a table over the ids it uses: a scan of the table
    // where the ids are dense enough, else a sort of the distinct ones.
    size_t top = 0;
    // top is one past the largest word id in use, which is the size of the lookup table.
    for (const SparseRow* row : docs)
        for (const auto& [w, y] : *row) top = std::max<size_t>(top, w + size_t{1});
    constexpr uint32_t kUnused = UINT32_MAX;
    std::vector<uint32_t> local_id(top, kUnused);
    std::vector<uint32_t> words;
    for (const SparseRow* row : docs)
        for (const auto& [w, y] : *row)
            if (local_id[w] == kUnused) {
                // Setting 0 here only marks the id as seen; its real local index is set once the
                // words are in order.
                local_id[w] = 0;
                words.push_back(w);
            }
    // A single distinct word gives no contrast between the documents either.
    if (words.size() < 2) return {};
    // Example: 3 distinct ids whose largest is 40 give top 41 <= 48, so the table is scanned; if
    // the largest is 100, top is 101 > 48 and the 3 ids are sorted instead.
    if (top <= 16 * words.size()) {
        words.clear();
        for (size_t w = 0; w < top; ++w)
            if (local_id[w] != kUnused) words.push_back(static_cast<uint32_t>(w));
    } else {
        std::sort(words.begin(), words.end());
    }
    // Local index k is the word's rank among the domain's ids, so local_id rises with the global
    // id.
    for (size_t k = 0; k < words.size(); ++k) local_id[words[k]] = static_cast<uint32_t>(k);

    // Rows over the domain's own words; ascending ids stay ascending.
    std::vector<SparseRow> local(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
        local[i].reserve(docs[i]->size());
        for (const auto& [w, y] : *docs[i]) local[i].emplace_back(local_id[w], y);
    }
    // Every document sits on level 0, whose delta row stays 0, so no level offsets enter the
    // domain's fit; no anchors are passed.
    const std::vector<uint64_t> level(docs.size(), 0);
    const wordfish::WordfishModel fit =
        wordfish::fit_wordfish(local, level, {}, progress, words.size(), 1, kStage1Iters, convergence_tol,
                               kStage1BetaSd, kStage1ThetaSd);
    // A non-finite theta from the fit is stored as 0, which keeps the stage-two observations
    // finite.
    for (size_t i = 0; i < docs.size(); ++i) positions[i] = std::isfinite(fit.theta[i]) ? fit.theta[i] : 0.0;
    word_betas = fit.beta;
    return words;
}

// Stage-two log posterior. alpha, beta and theta get normal priors with mean 0. Each tau gets a
// gamma prior whose shape and rate are both tau_prior. Each document position x_j is normal around
// alpha_d + beta_d * theta_s with standard deviation tau_s^(-1/2).
double log_posterior(std::span<const double> x, std::span<const uint32_t> speaker, std::span<const uint32_t> domain,
                     std::span<const double> alpha, std::span<const double> beta, std::span<const double> theta,
                     std::span<const double> tau, const Stage2Priors& priors) {
    const double a = priors.tau_prior;
    // The gamma normalising term, a ln a - ln Gamma(a), added once per speaker.
    const double gamma_const = a * std::log(a) - mathfun::log_gamma(a);
    double pa = 0.0, pb = 0.0, pt = 0.0, pg = 0.0, px = 0.0;
    for (double v : alpha) pa += log_normal(v, 0.0, priors.intercept_prior_sd);
    for (double v : beta) pb += log_normal(v, 0.0, priors.loading_prior_sd);
    for (double v : theta) pt += log_normal(v, 0.0, priors.theta_prior_sd);
    // A tau of 0 makes the total -infinity and a negative tau makes it NaN; either way fit_stage2
    // leaves its loop unconverged after that sweep.
    for (double v : tau)
        pg += v > 0.0 ? gamma_const + (a - 1.0) * std::log(v) - a * v : -std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < x.size(); ++j) {
        const uint32_t s = speaker[j], d = domain[j];
        px += log_normal(x[j], alpha[d] + beta[d] * theta[s], std::pow(tau[s], -0.5));
    }
    return pa + pb + pt + pg + px;
}

void fit_stage2(std::span<const double> x, std::span<const uint32_t> speaker, uint64_t num_speakers,
                std::span<const uint32_t> domain, uint64_t num_domains, std::span<const uint8_t> scaled,
                std::span<const std::pair<uint32_t, double>> anchors, uint64_t iters, double convergence_tol,
                const Stage2Priors& priors, WordshoalModel& m, const ProgressFn& progress) {
    const size_t D = x.size(), t = num_speakers, u = num_domains;
    MORVEL_ASSERT(speaker.size() == D && domain.size() == D && scaled.size() == u, "stage 2: lengths disagree");
    for (uint32_t s : speaker) MORVEL_ASSERT(s < t, "speaker index out of range");
    for (uint32_t d : domain) MORVEL_ASSERT(d < u, "domain index out of range");
    for (const auto& [s, v] : anchors) MORVEL_ASSERT(s < t, "anchor speaker out of range");
    // Prior precisions 1 / sd^2, which act as ridge penalties in the updates below.
    const double lt = 1.0 / (priors.theta_prior_sd * priors.theta_prior_sd);
    const double lb = 1.0 / (priors.loading_prior_sd * priors.loading_prior_sd);
    const double la = 1.0 / (priors.intercept_prior_sd * priors.intercept_prior_sd);
    const double a = priors.tau_prior;

    std::vector<double>& alpha = m.alpha;
    std::vector<double>& beta = m.beta;
    std::vector<double>& theta = m.theta;
    std::vector<double>& tau = m.tau;
    alpha.assign(u, 0.0);
    beta.assign(u, 0.0);
    theta.assign(t, 0.0);
    // Speakers start evenly spread over [-2, 2]; for example t = 5 gives -2, -1, 0, 1, 2. If every
    // theta started at 0, St and Stx would be 0, every beta would solve to 0, and theta would then
    // stay 0.
    if (t >= 2)
        for (size_t s = 0; s < t; ++s) theta[s] = -2.0 + 4.0 * static_cast<double>(s) / static_cast<double>(t - 1);
    tau.assign(t, 1.0);
    const Groups by_domain = group_by(domain, u);
    const Groups by_speaker = group_by(speaker, t);

    auto lp = [&] { return log_posterior(x, speaker, domain, alpha, beta, theta, tau, priors); };
    // fit_history[0] is the starting log posterior, so entry k is the value after k sweeps.
    double prev = lp();
    m.fit_history.assign(1, prev);
    m.iters_run = 0;
    m.converged = false;
    const double tol = std::fabs(convergence_tol);
    // No sweep runs when iters is 0 or when the starting value is -infinity or NaN, since the
    // difference is then NaN and the test fails.
    bool run = iters > 0 && prev - (-std::numeric_limits<double>::infinity()) > tol;
    while (run) {
        // Domain step: for each d, a weighted ridge regression of its document positions on (1,
        // theta_s), with weights tau_s and penalties la and lb. It solves [A St; St Stt][alpha;
        // beta] = [Sx; Stx] by Cramer's rule. A domain with no documents solves to alpha = beta =
        // 0.
        for (size_t d = 0; d < u; ++d) {
            double A = la, St = 0.0, Sx = 0.0, Stx = 0.0, Stt = lb;
            for (size_t k = by_domain.start[d]; k < by_domain.start[d + 1]; ++k) {
                const uint32_t j = by_domain.items[k], s = speaker[j];
                const double w = tau[s], th = theta[s];
                A += w;
                St += w * th;
                Sx += w * x[j];
                Stx += w * th * x[j];
                Stt += w * th * th;
            }
            const double det = Stt * A - St * St;
            if (std::fabs(det) > kDetFloor) {
                alpha[d] = (Sx * Stt - St * Stx) / det;
                beta[d] = (A * Stx - Sx * St) / det;
            }
        }
        // Speaker step, using the alpha and beta just updated: theta_s = S / (lt + B) from the
        // residuals x - alpha_d, then tau_s from n_s and Q. A speaker with no documents gets theta
        // 0 and tau a / a = 1.
        for (size_t s = 0; s < t; ++s) {
            double B = 0.0, S = 0.0, Q = 0.0;
            const size_t n_s = by_speaker.start[s + 1] - by_speaker.start[s];
            for (size_t k = by_speaker.start[s]; k < by_speaker.start[s + 1]; ++k) {
                const uint32_t j = by_speaker.items[k], d = domain[j];
                const double r = x[j] - alpha[d];
                B += beta[d] * beta[d];
                S += beta[d] * r;
                Q += r * r;
            }
            const double b = lt + B;
            theta[s] = S / b;
            const double shrink = theta[s] * B / b;
            tau[s] = (a + static_cast<double>(n_s) / 2.0) / (a + 0.5 * (Q - lt * (shrink * shrink)));
        }
        const double now = lp();
        m.fit_history.push_back(now);
        ++m.iters_run;
        const double change = now - prev;
        if (std::isnan(change)) break;
        if (change <= tol) {
            // A fall ends the sweeps too, but it is no convergence.
            m.converged = change >= 0.0;
            break;
        }
        prev = now;
        // The progress check runs only after a sweep that rose by more than tol; a false answer
        // keeps the values of the last sweep, unconverged.
        run = m.iters_run < iters && progress.keep_going(D + t + u);
    }
    // This holds the final log posterior, priors included.
    m.log_likelihood = m.fit_history.back();

    // Standard errors, before orientation (a flip leaves them).
    m.position_se.assign(t, 0.0);
    for (size_t s = 0; s < t; ++s) {
        double B = 0.0;
        for (size_t k = by_speaker.start[s]; k < by_speaker.start[s + 1]; ++k) {
            const double b = beta[domain[by_speaker.items[k]]];
            B += b * b;
        }
        // The variance is 1 / ((lt + B) tau_s); a non-positive or NaN value gives a NaN standard
        // error.
        const double v = 1.0 / (lt + B) / tau[s];
        m.position_se[s] = v > 0.0 ? std::sqrt(v) : std::numeric_limits<double>::quiet_NaN();
    }
    // orient flips theta and beta together, so each mean alpha_d + beta_d * theta_s and each B
    // stay unchanged.
    wordfish::orient(theta, beta, anchors);
    components(speaker, t, domain, u, scaled, m);
    m.num_authors = t;
    m.num_domains = u;
}

// Requires one speaker and one domain per row, word ids below num_words and domains below
// num_domains; fit_stage2 asserts the speaker and anchor ranges.
WordshoalModel fit_wordshoal(std::span<const SparseRow> rows, uint64_t num_words, std::span<const uint32_t> speaker,
                             uint64_t num_speakers, std::span<const uint32_t> domain, uint64_t num_domains,
                             std::span<const std::pair<uint32_t, double>> anchors, uint64_t iters,
                             double convergence_tol, const Stage2Priors& priors, const ProgressFn& progress) {
    const size_t D = rows.size(), u = num_domains;
    MORVEL_ASSERT(speaker.size() == D && domain.size() == D, "one speaker and one domain per document");
    for (const auto& row : rows)
        for (const auto& [w, y] : row) MORVEL_ASSERT(w < num_words, "word index out of range");
    for (uint32_t d : domain) MORVEL_ASSERT(d < u, "domain index out of range");

    WordshoalModel m;
    // Documents of unscaled domains keep position 0, and that 0 still enters stage two as an
    // observation.
    m.doc_positions.assign(D, 0.0);
    m.domain_word_ids.assign(u, {});
    m.domain_word_betas.assign(u, {});
    const Groups by_domain = group_by(domain, u);
    // Biggest domains first (documents times stored counts, about the work of one iteration), so
    // that none of them is left for the end. Each domain writes only its own slots, so neither the
    // order nor the pool's scheduling changes anything.
    std::vector<uint64_t> work(u, 0);
    for (size_t d = 0; d < u; ++d) {
        uint64_t entries = 0;
        for (size_t k = by_domain.start[d]; k < by_domain.start[d + 1]; ++k) entries += rows[by_domain.items[k]].size();
        // Example: 10 documents holding 100 stored counts weigh 1000 and run before 4 documents
        // holding 200 counts, which weigh 800; stable_sort keeps equal weights in domain order.
        work[d] = entries * (by_domain.start[d + 1] - by_domain.start[d]);
    }
    std::vector<uint32_t> order(u);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return work[a] > work[b]; });
    // The domains run on a helper thread while this one watches for a stop; each domain's Wordfish
    // looks at the stop flag once per iteration (a flag read, no arithmetic changed).
    const bool finished = run_stoppable(progress, [&](const std::atomic<bool>& stop) {
        // When progress can stop, each domain's fit gets a check-only ProgressFn over the stop
        // flag with a zero duration; otherwise it gets an empty ProgressFn.
        const ProgressFn stop_check =
            progress.can_stop() ? ProgressFn::check_only([&stop] { return !stop.load(std::memory_order_relaxed); },
                                                         std::chrono::nanoseconds{0})
                                : ProgressFn{};
        par::for_each_in_order(order, [&](size_t d) {
            // Domains not yet started when a stop arrives are skipped, and their slots keep the
            // values assigned above.
            if (stop.load(std::memory_order_relaxed)) return;
            const size_t first = by_domain.start[d], count = by_domain.start[d + 1] - first;
            std::vector<const SparseRow*> docs(count);
            // Documents come in ascending row order within the domain, so positions[k] goes back
            // to row by_domain.items[first + k].
            for (size_t k = 0; k < count; ++k) docs[k] = &rows[by_domain.items[first + k]];
            std::vector<double> positions(count);
            m.domain_word_ids[d] = scale_domain(docs, convergence_tol, positions, m.domain_word_betas[d], stop_check);
            for (size_t k = 0; k < count; ++k) m.doc_positions[by_domain.items[first + k]] = positions[k];
        });
    });
    if (!finished) return m;  // stopped: the caller drops the model
    std::vector<uint8_t> scaled(u);
    // A domain counts as scaled exactly when stage one returned a word list, that is, when it had
    // at least two documents and two distinct words.
    for (size_t d = 0; d < u; ++d) scaled[d] = m.domain_word_ids[d].empty() ? 0 : 1;
    fit_stage2(m.doc_positions, speaker, num_speakers, domain, num_domains, scaled, anchors, iters, convergence_tol,
               priors, m, progress);
    return m;
}

}  // namespace morvel::wordshoal
