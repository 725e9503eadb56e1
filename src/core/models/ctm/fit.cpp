#include "models/ctm/fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <tbb/task_group.h>

#include "base/error.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/parallel.h"
#include "math/linalg.h"
#include "models/ctm/enet.h"
#include "models/ctm/estep.h"

namespace morvel::ctm {

namespace {

using variational::sparse::SparseDoc;

// Every cell of the topic-word statistics starts here, so no probability is ever 0.
constexpr double kStatFloor = 1e-8;

void check_settings(const FitSettings& s, size_t num_docs) {
    MORVEL_ASSERT(num_docs >= 1, "fit_ctm: no documents");
    MORVEL_ASSERT(s.num_topics >= 2, "fit_ctm: the Sigma step needs K >= 2");
    if (s.content) {
        if (!(std::isfinite(s.content_prior_var) && s.content_prior_var > 0.0))
            panic(fmt::format("content_prior_var must be finite and > 0; got {}", fmt_real(s.content_prior_var)));
        if (s.content_time_rw) {
            const auto& rw = *s.content_time_rw;
            uint64_t cells = 0;
            MORVEL_ASSERT(!__builtin_mul_overflow(rw.num_base, rw.num_times, &cells) && cells == s.content->num_groups,
                          "content_time_rw: num_base*num_times must equal the saturated num_groups");
            if (!(rw.weight == 0.0 || (std::isfinite(rw.weight) && rw.weight > 0.0)))
                panic(fmt::format("content_smooth must be finite and >= 0; got {}", fmt_real(rw.weight)));
        }
        MORVEL_ASSERT(s.content->num_groups >= 1, "fit_ctm: content covariate without groups");
        MORVEL_ASSERT(s.content->groups.size() == num_docs, "fit_ctm: one content group per document is required");
        for (uint64_t g : s.content->groups)
            MORVEL_ASSERT(g < s.content->num_groups, "fit_ctm: content group index out of range");
    } else {
        MORVEL_ASSERT(!s.content_time_rw, "content_time_rw requires a content covariate");
    }
    if (s.prevalence) {
        MORVEL_ASSERT(s.prevalence->size() == num_docs, "fit_ctm: one design row per document is required");
        const size_t p = s.prevalence->front().size();
        MORVEL_ASSERT(p >= 1, "fit_ctm: the prevalence design has no columns");
        for (const auto& row : *s.prevalence)
            MORVEL_ASSERT(row.size() == p, "fit_ctm: prevalence design rows differ in length");
    }
    if (s.beta_init) {
        MORVEL_ASSERT(s.beta_init->size() == s.num_topics, "fit_ctm: beta_init is not K rows");
        for (const auto& row : *s.beta_init)
            MORVEL_ASSERT(row.size() == s.num_words, "fit_ctm: beta_init rows are not V long");
    }
}

// Background log frequencies with add-one smoothing, and topic deviations reproducing beta0.
ContentKappa initial_kappa(std::span<const SparseDoc> docs, const Rows& beta0, size_t k, size_t g, size_t v) {
    ContentKappa kappa;
    kappa.m = background_log_frequencies(docs, v);
    kappa.kappa_topic.assign(k, std::vector<double>(v));
    for (size_t t = 0; t < k; ++t)
        for (size_t w = 0; w < v; ++w) kappa.kappa_topic[t][w] = std::log(std::max(beta0[t][w], 1e-12)) - kappa.m[w];
    kappa.kappa_cov.assign(g, std::vector<double>(v, 0.0));
    kappa.kappa_interaction.assign(k * g, std::vector<double>(v, 0.0));
    return kappa;
}

// The E-step ranges cut again into blocks of at least kFoldDocs documents whose expected counts (K
// values a distinct word) take at least kFoldBytes, whichever ends later: a block's counts are
// folded soon after they are written, as the next block's E-step runs, and a block still has
// documents enough to keep every worker busy up to its end. Fixed by the documents and K alone;
// where a block ends changes no result.
constexpr size_t kFoldBytes = size_t(1) << 22;
constexpr size_t kFoldDocs = 256;

std::vector<std::pair<size_t, size_t>> fold_blocks(std::span<const SparseDoc> docs,
                                                   std::span<const std::pair<size_t, size_t>> ranges, size_t k) {
    std::vector<std::pair<size_t, size_t>> blocks;
    for (const auto& [first, end] : ranges) {
        size_t start = first, bytes = 0;
        for (size_t d = first; d < end; ++d) {
            if (d - start >= kFoldDocs && bytes >= kFoldBytes) {
                blocks.emplace_back(start, d);
                start = d;
                bytes = 0;
            }
            bytes += 8 * k * docs[d].first.size();
        }
        blocks.emplace_back(start, end);
    }
    return blocks;
}

// Every entry 1 + u (K*V uniforms, topic by topic, word by word), each row normalised.
Rows random_beta(size_t k, size_t v, rng::ChaCha8& gen) {
    Rows beta(k, std::vector<double>(v));
    for (auto& row : beta) {
        double sum = 0.0;
        for (double& x : row) {
            x = 1.0 + gen.uniform();
            sum += x;
        }
        for (double& x : row) x /= sum;
    }
    return beta;
}

}  // namespace

std::vector<double> background_log_frequencies(std::span<const SparseDoc> docs, size_t v) {
    std::vector<double> freq(v, 0.0);
    double tokens = 0.0;
    for (const auto& [ids, counts] : docs)
        for (size_t i = 0; i < ids.size(); ++i) {
            freq[ids[i]] += counts[i];
            tokens += counts[i];
        }
    std::vector<double> m(v);
    for (size_t w = 0; w < v; ++w) m[w] = std::log((freq[w] + 1.0) / (tokens + static_cast<double>(v)));
    return m;
}

std::pair<Rows, std::string> initial_beta(std::span<const std::vector<uint32_t>> docs, size_t k, size_t v,
                                          const std::optional<Rows>& provided, bool spectral,
                                          uint64_t spectral_projection_threshold, rng::ChaCha8& gen) {
    if (provided) return {*provided, "provided"};
    if (spectral) {
        if (auto flat = spectral::spectral_init_with_threshold(docs, k, v, spectral_projection_threshold)) {
            Rows beta(k);
            for (size_t t = 0; t < k; ++t)
                beta[t].assign(flat->begin() + static_cast<std::ptrdiff_t>(t * v),
                               flat->begin() + static_cast<std::ptrdiff_t>((t + 1) * v));
            return {std::move(beta), "spectral"};
        }
        return {random_beta(k, v, gen), "random-fallback"};
    }
    return {random_beta(k, v, gen), "random"};
}

size_t estep_chunk_size(size_t num_docs, size_t num_topics) {
    const size_t n = num_topics >= 2 ? num_topics - 1 : 1;
    const size_t by_memory = (size_t(1) << 27) / (8 * n * n);
    return std::min(std::max<size_t>(num_docs, 1), std::max<size_t>(256, by_memory));
}

std::vector<std::pair<size_t, size_t>> estep_ranges(std::span<const SparseDoc> docs, size_t k) {
    const size_t chunk = estep_chunk_size(docs.size(), k), n = k - 1;
    constexpr size_t kBudget = size_t(1) << 27;
    std::vector<std::pair<size_t, size_t>> ranges;
    size_t first = 0, bytes = 0;
    for (size_t d = 0; d < docs.size(); ++d) {
        const size_t item = 8 * (n * n + k * docs[d].first.size());
        if (d > first && (d - first == chunk || bytes + item > kBudget)) {
            ranges.emplace_back(first, d);
            first = d;
            bytes = 0;
        }
        bytes += item;
    }
    ranges.emplace_back(first, docs.size());
    return ranges;
}

CtmModel fit_ctm(std::span<const std::vector<uint32_t>> documents, const FitSettings& s, rng::ChaCha8& gen,
                 const ProgressFn& progress) {
    const size_t num_docs = documents.size();
    check_settings(s, num_docs);
    const size_t k = s.num_topics, v = s.num_words, n = k - 1;
    const bool with_groups = s.content.has_value();
    const size_t groups = with_groups ? s.content->num_groups : 1;
    const Rows* design = s.prevalence ? &*s.prevalence : nullptr;
    const size_t p = design ? design->front().size() : 0;

    std::vector<SparseDoc> sparse(num_docs);
    par::for_each_index(num_docs, 64, [&](size_t d) { sparse[d] = variational::sparse::doc_sparse(documents[d]); });
    for (const auto& doc : sparse)
        MORVEL_ASSERT(doc.first.empty() || doc.first.back() < v, "fit_ctm: word id outside the vocabulary");

    CtmModel model;
    model.num_topics = k;
    model.num_words = v;
    model.num_groups = groups;
    model.diagonal = s.diagonal;
    std::tie(model.beta, model.initialization) =
        initial_beta(documents, k, v, s.beta_init, s.spectral, s.spectral_projection_threshold, gen);

    ContentKappa kappa;
    std::vector<Rows> content_beta;
    if (with_groups) {
        kappa = initial_kappa(sparse, model.beta, k, groups, v);
        content_beta = build_content_beta(kappa.m, kappa.kappa_topic, kappa.kappa_cov, kappa.kappa_interaction, k,
                                          groups, v);
    }
    model.mu.assign(n, 0.0);
    Rows gamma;
    if (design) gamma.assign(p, std::vector<double>(n, 0.0));
    model.sigma = linalg::identity(n);
    model.eta.assign(num_docs, std::vector<double>(n, 0.0));
    if (s.keep_eta_cov) model.nu.assign(num_docs, std::vector<double>(n * n, 0.0));
    model.sigma_estep = model.sigma;
    model.beta_estep = model.beta;
    std::optional<std::vector<Rows>> content_beta_estep;
    if (with_groups && !s.keep_eta_cov) content_beta_estep = content_beta;

    const auto ranges = fold_blocks(sparse, estep_ranges(sparse, k), k);
    const size_t workers = std::max<size_t>(par::pool_size(), 1);
    const size_t stat_rows = with_groups ? k * groups : k;
    // Expected counts row by row (row t * G + g for topic t in group g, else row t): each fold task
    // owns whole topics, so it reads its rows of a document's expected counts front to back and
    // writes rows no other task touches. Every cell still sums the documents in order.
    Rows stats(stat_rows, std::vector<double>(v));
    ContentWorkspace content_workspace;
    std::vector<double> eta_sum(n), nu_sum(n * n);
    Rows mu_docs;
    uint64_t j = 0;
    bool converged = false;

    while (j < s.iters) {
        model.sigma_estep = model.sigma;
        par::for_each_index(k, 1, [&](size_t t) {
            std::copy(model.beta[t].begin(), model.beta[t].end(), model.beta_estep[t].begin());
        });
        if (with_groups && !s.keep_eta_cov) content_beta_estep = content_beta;

        // Named variables, not a structured binding: lambdas below capture them (clang before 16
        // cannot capture bindings).
        const auto sigma_parts = linalg::spd_inverse_and_half_logdet(model.sigma, n);
        const auto& sigma_inv = sigma_parts.first;
        const double half_logdet_sigma = sigma_parts.second;
        par::for_each_index(stat_rows, 1,
                            [&](size_t row) { std::fill(stats[row].begin(), stats[row].end(), kStatFloor); });
        std::fill(eta_sum.begin(), eta_sum.end(), 0.0);
        std::fill(nu_sum.begin(), nu_sum.end(), 0.0);
        double bound = 0.0;

        // The E-step's topic-word matrices, word by word for the per-document gathers.
        std::vector<WordMajorBeta> by_word(groups);
        par::for_each_index(groups, 1, [&](size_t g) {
            by_word[g] = WordMajorBeta::from_rows(with_groups ? content_beta[g] : model.beta);
        });
        const std::function<const WordMajorBeta&(size_t)> beta_of = [&](size_t d) -> const WordMajorBeta& {
            return by_word[with_groups ? s.content->groups[d] : 0];
        };
        const std::function<std::vector<double>(size_t)> mu_of = [&](size_t d) {
            return design ? mu_from((*design)[d], gamma, n) : model.mu;
        };
        // Folded in document order, so the sums do not depend on the pool: every statistics cell,
        // every entry of nu_sum and the bound take the documents one after another. Each task
        // folds the statistics rows of its own topics and its own rows of nu_sum, reading every
        // document's results once between them; the next block's E-step runs on the workers
        // meanwhile.
        const size_t fold_parts = std::min(workers, n);
        auto fold = [&](std::vector<EstepItem>& items) {
            const size_t stride = with_groups ? groups : 1;
            par::for_each_index(fold_parts, 1, [&](size_t part) {
                // Topics [t0, t1) and rows [r0, r1) of nu_sum.
                const size_t t0 = part * k / fold_parts, t1 = (part + 1) * k / fold_parts;
                const size_t r0 = part * n / fold_parts, r1 = (part + 1) * n / fold_parts;
                for (const auto& item : items) {
                    const uint64_t* ids = sparse[item.doc].first.data();
                    const size_t nw = sparse[item.doc].first.size();
                    const size_t offset = with_groups ? s.content->groups[item.doc] : 0;
                    for (size_t t = t0; t < t1; ++t) {
                        double* row = stats[t * stride + offset].data();
                        const double* phi = item.result.phi.data() + t * nw;
                        for (size_t i = 0; i < nw; ++i) row[ids[i]] += phi[i];
                    }
                    // Copied into the rows the model already holds: the item's buffers go back to
                    // the worker that made them, for the next block, instead of piling up in
                    // another arena.
                    const double* nu = item.result.nu.data();
                    for (size_t i = r0 * n; i < r1 * n; ++i) nu_sum[i] += nu[i];
                    if (s.keep_eta_cov) std::copy(nu + r0 * n, nu + r1 * n, model.nu[item.doc].begin() + r0 * n);
                }
            });
            for (const auto& item : items) {
                bound += item.result.bound;
                for (size_t i = 0; i < n; ++i) eta_sum[i] += item.eta[i];
                std::copy(item.eta.begin(), item.eta.end(), model.eta[item.doc].begin());
            }
            items.clear();
        };
        auto estep = [&](std::pair<size_t, size_t> range) {
            const auto [first, end] = range;
            return ctm_estep(std::span<const SparseDoc>(sparse).subspan(first, end - first), first,
                             std::span<const std::vector<double>>(model.eta).subspan(first, end - first), beta_of,
                             mu_of, sigma_inv, half_logdet_sigma, s.diagonal);
        };
        std::vector<EstepItem> current = estep(ranges.front()), next;
        for (size_t r = 1; r <= ranges.size(); ++r) {
            tbb::task_group ahead;
            if (r < ranges.size()) ahead.run([&] { next = estep(ranges[r]); });
            fold(current);
            ahead.wait();
            std::swap(current, next);
        }

        model.bound_history.push_back(bound);
        ++j;
        // Every iteration is a report point: a listener hears the bound, or Ctrl-C is looked for.
        if (!progress.after_sweep(j, s.iters, 1, [&] { return bound; })) break;
        if (model.bound_history.size() >= 2 &&
            loop::converged(model.bound_history[model.bound_history.size() - 2], bound, s.convergence_tol)) {
            converged = true;
            progress.ll(j, j, bound);  // the closing report; its answer changes nothing
            break;
        }

        // Prior means.
        const double dd = static_cast<double>(num_docs);
        if (design) {
            gamma = s.l1_prevalence ? fit_gamma_enet(*design, model.eta, p, s.gamma_enet, n)
                                    : variational::mstep::fit_gamma_vb(*design, model.eta, p, n);
            mu_docs.resize(num_docs);
            par::for_each_index(num_docs, 64, [&](size_t d) { mu_docs[d] = mu_from((*design)[d], gamma, n); });
        } else {
            for (size_t i = 0; i < n; ++i) model.mu[i] = eta_sum[i] / dd;
        }

        // Sigma, one row per task; every row sums the documents in order.
        par::for_each_index(n, 1, [&](size_t r) {
            std::vector<double> acc(n, 0.0);
            for (size_t d = 0; d < num_docs; ++d) {
                const double* e = model.eta[d].data();
                const double* m = design ? mu_docs[d].data() : model.mu.data();
                const double dr = e[r] - m[r];
                for (size_t i = 0; i < n; ++i) acc[i] += (e[i] - m[i]) * dr;
            }
            for (size_t i = 0; i < n; ++i) model.sigma[r * n + i] = (acc[i] + nu_sum[r * n + i]) / dd;
        });
        if (s.sigma_shrink > 0.0)
            for (size_t r = 0; r < n; ++r)
                for (size_t i = 0; i < n; ++i)
                    if (r != i) model.sigma[r * n + i] *= 1.0 - s.sigma_shrink;

        // Topic-word matrix.
        if (with_groups) {
            optimize_content_into(kappa.m, kappa.kappa_topic, kappa.kappa_cov, kappa.kappa_interaction, stats, k,
                                  groups, v, s.content_prior_var, s.content_l1, s.content_time_rw, content_beta,
                                  &content_workspace);
        } else {
            // Each topic's sum runs over the words in order.
            par::for_each_index(k, 1, [&](size_t t) {
                double sum = 0.0;
                for (size_t w = 0; w < v; ++w) sum += stats[t][w];
                for (size_t w = 0; w < v; ++w) model.beta[t][w] = stats[t][w] / sum;
            });
        }
    }

    if (with_groups) {
        // The plain mean over groups, however many documents each holds.
        const double gd = static_cast<double>(groups);
        for (size_t t = 0; t < k; ++t)
            for (size_t w = 0; w < v; ++w) {
                double sum = 0.0;
                for (size_t g = 0; g < groups; ++g) sum += content_beta[g][t][w];
                model.beta[t][w] = sum / gd;
            }
        model.content_beta = std::move(content_beta);
        model.content_kappa = std::move(kappa);
        model.doc_groups = s.content->groups;
        model.content_beta_estep = std::move(content_beta_estep);
    }
    if (design) model.gamma = std::move(gamma);
    model.bound = model.bound_history.empty() ? std::numeric_limits<double>::quiet_NaN() : model.bound_history.back();
    model.iterations = j;
    model.converged = converged;
    return model;
}

Rows recompute_nu(const CtmModel& model, std::span<const SparseDoc> docs) {
    MORVEL_ASSERT(model.num_topics >= 1, "recompute_nu: model without topics");
    const size_t n = model.num_topics - 1;
    MORVEL_ASSERT(docs.size() == model.eta.size(), "recompute_nu: one document per eta row is required");
    MORVEL_ASSERT(model.sigma_estep.size() == n * n, "recompute_nu: the Sigma snapshot is not (K-1)^2");
    const auto sigma_parts = linalg::spd_inverse_and_half_logdet(model.sigma_estep, n);  // captured below
    const auto& sigma_inv = sigma_parts.first;
    const double half_logdet_sigma = sigma_parts.second;

    // Which matrix each document's covariance was computed under, each turned word by word once.
    const std::vector<Rows>* per_group = nullptr;
    if (model.content_beta_estep) {
        if (model.doc_groups) per_group = &*model.content_beta_estep;
    } else if (model.content_beta && model.doc_groups) {
        per_group = &*model.content_beta;
    }
    std::vector<WordMajorBeta> by_word(per_group ? per_group->size() : 1);
    par::for_each_index(by_word.size(), 1, [&](size_t g) {
        by_word[g] = WordMajorBeta::from_rows(per_group ? (*per_group)[g] : model.beta_estep);
    });

    Rows nu(docs.size());
    par::for_each_index(docs.size(), 1, [&](size_t d) {
        const WordMajorBeta& beta = per_group ? at_checked(by_word, at_checked(*model.doc_groups, d)) : by_word[0];
        nu[d] = hpb(gather_columns(beta, docs[d].first), model.eta[d], docs[d].second, model.mu, sigma_inv,
                    half_logdet_sigma, model.diagonal)
                    .nu;
    });
    return nu;
}

}  // namespace morvel::ctm
