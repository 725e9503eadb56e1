/*
 * Fits a Dirichlet-multinomial mixture by collapsed Gibbs sampling that moves whole documents
 * between at most K clusters, then relabels and checks the result. fit_gsdmm keeps three count
 * tables: documents per cluster (m), tokens per cluster (n) and a word-major V x K table. For each
 * document it removes the document, scores every cluster with cluster_log_probs, turns the scores
 * into weights with exp_weights, draws a cluster and adds the document back. At the end it stores
 * the table cluster-major, and word_major transposes it again wherever scoring needs it.
 * finish_fit and transform_rows keep only the occupied clusters, renumbered 0..U-1.
 * GsdmmState::validate recomputes the saved counts from the saved assignments.
 */
#include "models/gsdmm/gsdmm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/rng.h"
#include "base/save.h"
#include "base/weighted_draw.h"

namespace morvel::gsdmm {

namespace {
// Rejects NaN and both infinities as well as zero and negatives, because `isfinite` fails first
// for those.
bool finite_pos(double x) { return std::isfinite(x) && x > 0.0; }
constexpr const char* kThreads =
    "GSDMM's Movie Group Process discovers the cluster count K sequentially (within-sweep reinforcement drives the "
    "collapse), so num_threads>1 would make K depend on the thread count. Only num_threads=1 is supported. Use "
    "num_threads>1 on the other collapsed-Gibbs count models (DMR, LabeledLDA, SeededLDA, BTM) instead.";
}  // namespace

// The checks run in the order the header documents, so an input with several problems reports only
// the first one.
void check_settings(const GsdmmSettings& s) {
    if (s.num_topics < 2) throw ValueError("num_topics (max clusters) must be >= 2");
    if (!finite_pos(s.alpha) || !finite_pos(s.beta)) throw ValueError("alpha and beta must be > 0");
    check_threads(s.num_threads);
}

// Both 0 and 1 pass; only counts above 1 throw.
void check_threads(uint64_t n) {
    if (n > 1) throw ValueError(kThreads);
}

// ---- scores

void word_counts_sorted(std::span<const uint32_t> doc, std::vector<uint32_t>& sorted, WordCounts& out) {
    // Sorting a copy puts equal ids next to each other, so one pass can count each run. For
    // example {5,2,5} sorts to {2,5,5} and gives (2,1),(5,2). `sorted` is the caller's buffer, so
    // repeated calls reuse its allocation.
    sorted.assign(doc.begin(), doc.end());
    std::sort(sorted.begin(), sorted.end());
    out.clear();
    for (uint32_t w : sorted) {
        if (!out.empty() && out.back().first == w)
            ++out.back().second;
        else
            out.emplace_back(w, 1u);
    }
}

WordCounts word_counts_sorted(std::span<const uint32_t> doc) {
    std::vector<uint32_t> sorted;
    WordCounts out;
    word_counts_sorted(doc, sorted, out);
    return out;
}

void cluster_log_probs(const CountsView& c, double alpha, double beta, double vbeta, const WordCounts& wc, uint64_t L,
                       std::span<double> out, std::vector<uint32_t>& occupied) {
    // K comes from `out`, so `out`, both spans in `c` and each word row must all have exactly K
    // entries.
    const size_t K = out.size();
    occupied.clear();
    bool any_empty = false;
    for (size_t k = 0; k < K; ++k) {
        if (c.doc_counts[k] != 0)
            occupied.push_back(static_cast<uint32_t>(k));
        else
            any_empty = true;
    }
    // Each cluster's terms arrive in the documented order; only the loops over clusters are
    // innermost, so one word's counts are read as one contiguous row.
    for (uint32_t k : occupied) out[k] = std::log(static_cast<double>(c.doc_counts[k]) + alpha);
    for (const auto& [w, cnt] : wc) {
        // Word w's counts for all K clusters sit next to each other at w*K, so w must be below V.
        const uint32_t* row = c.word_counts + size_t{w} * K;
        // A word that occurs cnt times adds cnt terms with j rising. A word seen twice adds
        // ln(n_kw+beta) + ln(n_kw+beta+1).
        for (uint32_t j = 0; j < cnt; ++j) {
            const double jj = static_cast<double>(j);
            for (uint32_t k : occupied) out[k] += std::log(static_cast<double>(row[k]) + beta + jj);
        }
    }
    // One denominator term per token. A 3-token document subtracts ln(n_k+Vβ), ln(n_k+Vβ+1) and
    // ln(n_k+Vβ+2); a 0-token document subtracts nothing.
    for (uint64_t i = 0; i < L; ++i) {
        const double ii = static_cast<double>(i);
        for (uint32_t k : occupied) out[k] -= std::log(static_cast<double>(c.token_counts[k]) + vbeta + ii);
    }
    // When every cluster holds documents there is no empty cluster to score, so the shared score
    // is skipped.
    if (!any_empty) return;
    // The same terms with every count 0, once for all unoccupied clusters.
    double e = std::log(0.0 + alpha);
    for (const auto& [w, cnt] : wc)
        for (uint32_t j = 0; j < cnt; ++j) e += std::log(0.0 + beta + static_cast<double>(j));
    for (uint64_t i = 0; i < L; ++i) e -= std::log(0.0 + vbeta + static_cast<double>(i));
    // Every empty cluster gets the same score. The draw therefore weights an empty cluster as one
    // option repeated as many times as there are empty clusters.
    for (size_t k = 0; k < K; ++k)
        if (c.doc_counts[k] == 0) out[k] = e;
}

namespace {

// p_k = exp(s_k - M), M the largest score (NaN ignored); returns their sum in cluster order.
double exp_weights(std::span<const double> scores, std::span<double> p) {
    // A NaN never compares greater than M, so it never becomes the maximum.
    double M = -std::numeric_limits<double>::infinity();
    for (double x : scores)
        if (x > M) M = x;
    double S = 0.0;
    for (size_t k = 0; k < scores.size(); ++k) {
        // Subtracting the largest score keeps exp from overflowing or underflowing to all zeros.
        // The top cluster gets weight 1, so S is at least 1 when M is finite. For example, scores
        // {-1000, -1001} give p = {1, 0.368} and S ≈ 1.368.
        p[k] = std::exp(scores[k] - M);
        S += p[k];
    }
    return S;
}

// Word-major V x K counts of the kept cluster-major rows.
std::vector<uint32_t> word_major(const GsdmmModel& m) {
    // The model stores its counts as K rows of V, but cluster_log_probs needs one word's counts
    // over all clusters to be contiguous, so this rebuilds the word-major layout.
    const size_t K = m.max_clusters, V = m.num_words;
    std::vector<uint32_t> t(arrays::table_cells<uint32_t>(V, K));
    for (size_t k = 0; k < K; ++k)
        for (size_t w = 0; w < V; ++w) t[w * K + k] = m.cluster_word_counts[k][w];
    return t;
}

}  // namespace

std::vector<std::vector<double>> GsdmmModel::doc_cluster_dist(const Docs& docs, const ProgressFn& progress) const {
    const size_t K = max_clusters;
    // The transposed table is built once per call and shared by every document scored.
    const std::vector<uint32_t> nkw = word_major(*this);
    const CountsView view{cluster_doc_counts, cluster_token_counts, nkw.data()};
    const double vbeta = static_cast<double>(num_words) * beta;
    std::vector<std::vector<double>> rows(docs.size());
    std::vector<uint32_t> sorted, occupied;
    WordCounts wc;
    std::vector<double> scores(K);
    for (size_t d = 0; d < docs.size(); ++d) {
        // The progress cost of one document is (length + 1) * K. On a stop the result is empty,
        // and callers detect the stop because the row count no longer matches the document count.
        if (!progress.keep_going((docs[d].size() + 1) * K)) return {};
        word_counts_sorted(docs[d], sorted, wc);
        // The counts are not decremented first, so a document that was in training also counts
        // toward its own cluster.
        cluster_log_probs(view, alpha, beta, vbeta, wc, docs[d].size(), scores, occupied);
        std::vector<double>& row = rows[d];
        row.resize(K);
        const double S = exp_weights(scores, row);
        // Dividing by S makes each row sum to 1.
        for (double& x : row) x /= S;
    }
    return rows;
}

// Returns indices in ascending order. Relabelling in finish_fit and the fallback in used_rows
// depend on that order.
std::vector<uint64_t> GsdmmModel::used_clusters() const {
    std::vector<uint64_t> used;
    for (size_t k = 0; k < cluster_doc_counts.size(); ++k)
        if (cluster_doc_counts[k] != 0) used.push_back(k);
    return used;
}

// ---- the chain

std::string verbose_line(uint64_t sweep, uint64_t iters, uint64_t clusters, double ll, double seconds) {
    // ll is NaN when the corpus has no tokens. Printing it as the literal text NaN keeps the line
    // format fixed.
    const std::string l = std::isnan(ll) ? std::string("NaN") : fmt::format("{:.4f}", ll);
    return fmt::format("[GSDMM] sweep {}/{}  {} clusters  ll={}  ({:.1f}s)\n", sweep, iters, clusters, l, seconds);
}

uint64_t trace_interval(uint64_t iters, uint64_t progress_interval) {
    // With no interval given, 1000 iterations trace every 20 sweeps, and 30 iterations trace every
    // sweep because 30/50 rounds down to 0 and is raised to 1.
    return progress_interval != 0 ? progress_interval : std::max<uint64_t>(iters / 50, 1);
}

std::optional<GsdmmModel> fit_gsdmm(const Docs& docs, uint64_t V, uint64_t K, double alpha, double beta, uint64_t seed,
                                     uint64_t iters, uint64_t interval, const ProgressFn& progress, bool verbose) {
    MORVEL_ASSERT(!docs.empty() && V >= 1 && K >= 2 && interval >= 1, "GSDMM fit: preconditions not met");
    const size_t D = docs.size();
    // A single generator supplies every draw in a fixed order, so the same seed and input
    // reproduce the same chain.
    auto g = rng::Pcg64Mcg::from_seed(seed);
    // K is only a cap and may be far above what memory holds: the widest per-cluster row (K
    // doubles) is sized first, and the word table before the short per-cluster counts.
    arrays::table_cells<double>(K, 1);
    // nkw is indexed w*K + k. m counts documents per cluster and n counts tokens per cluster.
    std::vector<uint32_t> nkw(arrays::table_cells<uint32_t>(V, K), 0), m(K, 0), n(K, 0);
    std::vector<uint64_t> z(D);
    // Every document starts in a cluster drawn uniformly from all K.
    for (size_t d = 0; d < D; ++d) z[d] = rng::scaled_index(g, K);
    // Adds a whole document to a cluster (sign +1) or removes it (sign -1). Cast to uint32, -1
    // becomes 2^32-1, and unsigned addition wraps, so adding it subtracts exactly one. The same
    // wrap makes sign * size subtract the document's length from n.
    auto move = [&](size_t d, uint64_t k, int sign) {
        m[k] += static_cast<uint32_t>(sign);
        n[k] += static_cast<uint32_t>(sign) * static_cast<uint32_t>(docs[d].size());
        for (uint32_t w : docs[d]) nkw[size_t{w} * K + k] += static_cast<uint32_t>(sign);
    };
    for (size_t d = 0; d < D; ++d) move(d, z[d], 1);
    const auto start = std::chrono::steady_clock::now();

    // A document's word counts never change: built once rather than at every move.
    std::vector<WordCounts> counts(D);
    // The total token count turns the summed log-likelihood into a per-token average.
    uint64_t total_tokens = 0;
    {
        std::vector<uint32_t> sorted;
        for (size_t d = 0; d < D; ++d) {
            word_counts_sorted(docs[d], sorted, counts[d]);
            total_tokens += docs[d].size();
        }
    }
    const double vbeta = static_cast<double>(V) * beta;
    // The view's spans point into m, n and nkw. Those vectors are never resized during the sweeps
    // and are only moved out after the loop.
    const CountsView view{m, n, nkw.data()};
    std::vector<double> scores(K), p(K);
    std::vector<uint32_t> occupied;
    GsdmmModel out;
    for (uint64_t s = 1; s <= iters; ++s) {
        for (size_t d = 0; d < D; ++d) {
            // The document is removed before scoring, so its score is conditioned on every other
            // document's assignment.
            move(d, z[d], -1);
            cluster_log_probs(view, alpha, beta, vbeta, counts[d], docs[d].size(), scores, occupied);
            const double S = exp_weights(scores, p);
            // Draws a cluster index with probability p[k]/S.
            z[d] = rng::draw_by_weights(g, std::span<const double>(p), S);
            move(d, z[d], 1);
        }
        // Sweeps that are neither on the interval nor the last one record nothing but still give
        // progress a chance to stop the run.
        if (s % interval != 0 && s != iters) {
            if (!progress.keep_going()) return std::nullopt;
            continue;
        }
        double ll = std::numeric_limits<double>::quiet_NaN();
        if (total_tokens > 0) {
            double sum = 0.0;
            for (size_t d = 0; d < D; ++d) {
                // For each token this takes the log of its word's smoothed probability in the
                // document's current cluster. The 1e-300 floor keeps the log finite.
                const double den = static_cast<double>(n[z[d]]) + vbeta;
                for (uint32_t w : docs[d])
                    sum += std::log(std::max((static_cast<double>(nkw[size_t{w} * K + z[d]]) + beta) / den, 1e-300));
            }
            ll = sum / static_cast<double>(total_tokens);
        }
        uint64_t used = 0;
        for (uint32_t x : m) used += x != 0 ? 1 : 0;
        out.trace.push_back({s, used, ll});
        // A listener receives the trace values and decides whether to continue. Without one, only
        // the interrupt check is consulted.
        if (!(progress.is_set() ? progress.clusters_ll(s, iters, used, ll) : progress.keep_going_now())) return std::nullopt;
        if (verbose) {
            const auto el = std::chrono::steady_clock::now() - start;
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(el);
            // Splitting the elapsed time into whole seconds and leftover nanoseconds gives
            // fractional seconds without casting the whole duration to double.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(el - secs);
            const double t = static_cast<double>(secs.count()) + static_cast<double>(ns.count()) / 1e9;
            std::fputs(verbose_line(s, iters, used, ll, t).c_str(), stderr);
        }
    }

    out.num_words = V;
    out.max_clusters = K;
    out.alpha = alpha;
    out.beta = beta;
    out.cluster_doc_counts = std::move(m);
    out.cluster_token_counts = std::move(n);
    // Transposes the word-major table back into K rows of V for storage.
    out.cluster_word_counts.assign(K, std::vector<uint32_t>(V));
    for (size_t k = 0; k < K; ++k)
        for (size_t w = 0; w < V; ++w) out.cluster_word_counts[k][w] = nkw[w * K + k];
    // Assignments keep the internal numbers 0..K-1. finish_fit relabels them.
    out.assignments = std::move(z);
    return out;
}

// ---- results

namespace {
// Row-major (docs x used) from the K-column rows: each row over the used clusters, divided by its
// sum when positive; otherwise `fallback` (a value for every entry) or the row left unscaled.
std::vector<double> used_rows(const std::vector<std::vector<double>>& dist, const std::vector<uint64_t>& used,
                              std::optional<double> fallback) {
    // With used = {0,3} and row {0.2,0.1,0.1,0.6}, s = 0.8 and the output row is {0.25, 0.75}.
    const size_t U = used.size();
    std::vector<double> out(arrays::table_cells<double>(dist.size(), U));
    for (size_t d = 0; d < dist.size(); ++d) {
        double s = 0.0;
        for (uint64_t c : used) s += dist[d][c];
        double* row = out.data() + d * U;
        for (size_t j = 0; j < U; ++j) {
            const double x = dist[d][used[j]];
            // Reads as s>0 ? x/s : (fallback ? *fallback : x). Without a fallback, a row whose sum
            // is zero or NaN is copied unchanged.
            row[j] = s > 0.0 ? x / s : fallback ? *fallback : x;
        }
    }
    return out;
}
}  // namespace

GsdmmFit finish_fit(GsdmmModel model, corpus::Corpus corpus) {
    const std::vector<uint64_t> used = model.used_clusters();
    const size_t U = used.size(), V = model.num_words, K = model.max_clusters;
    const double vbeta = static_cast<double>(V) * model.beta;
    GsdmmFit f;
    f.num_used = U;
    std::vector<double> phi(arrays::table_cells<double>(U, V));
    for (size_t j = 0; j < U; ++j) {
        const size_t c = used[j];
        // n_c equals the sum of the cluster's word counts, because move updates both together.
        // Each phi row therefore sums to (n_c + Vβ)/(n_c + Vβ) = 1.
        const double den = vbeta + static_cast<double>(model.cluster_token_counts[c]);
        for (size_t w = 0; w < V; ++w)
            phi[j * V + w] = (static_cast<double>(model.cluster_word_counts[c][w]) + model.beta) / den;
    }
    f.phi = arrays::Arr2{U, V, std::move(phi)};
    f.theta = arrays::Arr2{corpus.documents.size(), U,
                           used_rows(model.doc_cluster_dist(corpus.documents), used, std::nullopt)};
    std::vector<uint64_t> label(K, 0);
    // Entries for unoccupied clusters stay 0. Every assignment points at an occupied cluster,
    // since assigning a document makes its m nonzero, so those entries are never read.
    for (size_t j = 0; j < U; ++j) label[used[j]] = j;
    f.doc_cluster.reserve(model.assignments.size());
    for (uint64_t c : model.assignments) f.doc_cluster.push_back(label[c]);
    f.topic_names = checks::default_topic_names(U);
    f.trace = model.trace;
    f.corpus = std::move(corpus);
    // The sampler state is kept so transform can score new documents against the same counts.
    f.sampler = std::move(model);
    f.fitted = true;
    return f;
}

std::vector<double> transform_rows(const GsdmmModel& model, const Docs& docs, const ProgressFn& progress) {
    const std::vector<uint64_t> used = model.used_clusters();
    const std::vector<std::vector<double>> dist = model.doc_cluster_dist(docs, progress);
    // A stop leaves doc_cluster_dist empty, so the size mismatch is passed on as an empty result.
    if (dist.size() != docs.size()) return {};  // stopped
    return used_rows(dist, used, 1.0 / static_cast<double>(used.size()));
}

std::vector<std::string> fit_warnings(const corpus::Corpus& corpus, uint64_t used, uint64_t cap,
                                      std::span<const uint64_t> doc_cluster) {
    std::vector<std::string> out;
    uint64_t tokens = 0;
    for (const auto& d : corpus.documents) tokens += d.size();
    // The max with 1 keeps an empty corpus from dividing by zero; its average is then 0.
    const double avg = static_cast<double>(tokens) / static_cast<double>(std::max<size_t>(corpus.documents.size(), 1));
    if (avg > 50.0)
        out.push_back(fmt::format(
            "GSDMM documents average {:.0f} tokens. GSDMM assumes short, single-topic documents (tweets, headlines, "
            "survey answers); on longer multi-topic text it tends to use every cluster (never inferring K) and its "
            "one-topic-per-document assumption is violated. Consider LDA or STM for longer documents, or shorten "
            "these to a title/first-sentence field.",
            avg));
    // The 128-bit product cannot overflow. The test is used >= 0.9 * cap, so with cap 20 it fires
    // at 18 used clusters.
    if (static_cast<unsigned __int128>(used) * 10 >= static_cast<unsigned __int128>(cap) * 9)
        out.push_back(fmt::format(
            "GSDMM used {} of {} clusters, at or near the num_topics/K_max cap. The count may be limited by the cap "
            "rather than inferred from the data: refit with a larger num_topics and see what happens. If it settles "
            "below the new cap, that lower number is the inferred K; if it keeps filling the cap, the data supports "
            "at least this many and GSDMM is not converging on a K for this corpus. The count is also sensitive to "
            "beta and to how separable your texts are.",
            used, cap));
    // sizes is indexed by relabelled cluster ids, and ids at or above `used` are skipped rather
    // than counted.
    std::vector<uint64_t> sizes(used, 0);
    for (uint64_t c : doc_cluster)
        if (c < used) ++sizes[c];
    uint64_t tiny = 0;
    for (uint64_t n : sizes) tiny += (n == 1 || n == 2) ? 1 : 0;
    // Needs at least two tiny clusters making up at least a third of those used. With 6 used and 2
    // tiny, 3*2 >= 6 fires; with 7 used it does not.
    if (tiny >= 2 && 3 * tiny >= used)
        out.push_back(fmt::format(
            "GSDMM fragmented into {} tiny clusters (1-2 documents each) out of {} \u2014 a large share of the "
            "result. Their top words, FREX/exclusivity, and coherence are computed from almost no data and look "
            "deceptively strong; treat clusters this small as noise or merge them, and consider a smaller "
            "num_topics or a larger beta.",
            tiny, used));
    return out;
}

// ---- saved record

void GsdmmState::validate() const {
    using save::invalid;
    // Reports a settings failure as a load-time invalid record, keeping the constructor's message.
    try {
        check_settings(settings);
    } catch (const ValueError& e) {
        invalid(e.what());
    }
    const uint64_t K = settings.num_topics, U = fit.num_used;
    if (U > K) invalid(fmt::format("{} clusters used but the cap is {}", U, K));
    // Only tables that are present are checked here. Whether they must be present is checked
    // below, and only for fitted records.
    for (const auto* a : {&fit.phi, &fit.theta})
        if (*a) arrays::check(**a);
    corpus::require_valid(fit.corpus);
    if (fit.fitted) {
        save::require_present("training_corpus", fit.corpus);
        save::require_present("topic_word", fit.phi);
        save::require_present("doc_topic", fit.theta);
    }
    // Without a corpus there is no V or D to check shapes against, so only a sampler left over
    // without its corpus is refused.
    if (!fit.corpus) {
        if (fit.sampler) invalid("sampler state without its training corpus");
        return;
    }
    const corpus::Corpus& c = *fit.corpus;
    const uint64_t V = c.vocabulary.size(), D = c.documents.size();
    save::require_shape("topic_word", fit.phi, U, V);
    save::require_shape("doc_topic", fit.theta, D, U);
    if (fit.fitted) {
        save::require_len("doc_cluster", fit.doc_cluster.size(), D);
        save::require_ids_below("doc_cluster", fit.doc_cluster, U);
    }
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), U);
    if (!fit.sampler) return;
    const GsdmmModel& m = *fit.sampler;
    // alpha and beta must equal the settings exactly, as doubles.
    if (m.num_words != V || m.max_clusters != K || m.alpha != settings.alpha || m.beta != settings.beta)
        invalid("the sampler state does not match the settings and the corpus");
    save::require_len("cluster_doc_counts", m.cluster_doc_counts.size(), K);
    save::require_len("cluster_token_counts", m.cluster_token_counts.size(), K);
    save::require_len("cluster_word_counts", m.cluster_word_counts.size(), K);
    for (const auto& row : m.cluster_word_counts) save::require_len("cluster_word_counts row", row.size(), V);
    save::require_len("assignments", m.assignments.size(), D);
    save::require_ids_below("assignments", m.assignments, K);
    // The counts must be the ones the assignments give: transform scores against them.
    std::vector<uint64_t> docs_in(K, 0), tokens_in(K, 0);
    std::vector<std::vector<uint64_t>> words_in(K);
    for (size_t d = 0; d < D; ++d) {
        const uint64_t k = m.assignments[d];
        ++docs_in[k];
        tokens_in[k] += c.documents[d].size();
        // A row of V counts is allocated only for clusters that receive a document. A row that
        // stays empty is read as all zeros in the comparison below.
        if (words_in[k].empty()) words_in[k].assign(V, 0);
        for (uint32_t w : c.documents[d]) ++words_in[k][w];
    }
    for (size_t k = 0; k < K; ++k) {
        bool same = docs_in[k] == m.cluster_doc_counts[k] && tokens_in[k] == m.cluster_token_counts[k];
        for (size_t w = 0; same && w < V; ++w)
            same = (words_in[k].empty() ? 0 : words_in[k][w]) == m.cluster_word_counts[k][w];
        if (!same) invalid(fmt::format("the sampler counts of cluster {} disagree with its assignments", k));
    }
    // The number of occupied clusters must equal the stored U, so phi, theta and the relabelling
    // all agree with the sampler.
    if (m.used_clusters().size() != U)
        invalid(fmt::format("the sampler state occupies {} clusters, not {}", m.used_clusters().size(), U));
}

void GsdmmState::loaded() {
    // The names are derived from U rather than saved, so a record with no names gets the same
    // defaults a fit would give.
    if (fit.topic_names.empty()) fit.topic_names = checks::default_topic_names(fit.num_used);
}

void GsdmmState::check_fitted() const {
    // Asserts on phi, theta and the corpus only; the sampler and the assignments may be absent.
    MORVEL_ASSERT(fit.phi && fit.theta && fit.corpus, "fitted GSDMM without its fitted state");
}

}  // namespace morvel::gsdmm
