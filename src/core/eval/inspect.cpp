/*
 * Computes the inspection statistics declared in the header from plain topic-word (beta) and
 * document-topic (theta) matrices. Most scores start from floored log weights (logbeta_of), then
 * either rank them with rank_avg or pick top words with top_indices; both order NaN below every
 * number, so results stay defined. Column-wise passes over words run in chunks of kWordChunk, and
 * row-wise passes run one topic per task, each task writing only its own outputs. Semantic
 * coherence reuses count_documents for document co-occurrence, and the dispersion test sums its
 * statistic serially in document order.
 */
#include "eval/inspect.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "base/error.h"
#include "base/parallel.h"
#include "eval/doc_pairs.h"

namespace morvel::inspect {
namespace {

// Words per task in the column-wise passes over beta.
constexpr size_t kWordChunk = 512;
constexpr uint32_t kNone = eval::kNoLocal;

// ln(max(x, kEps)), with NaN floored as well.
inline double floor_log(double x) { return x > kEps ? std::log(x) : std::log(kEps); }

// Strict weak order with NaN below every number (all NaNs equivalent), so sorts stay well
// defined on any input.
inline bool num_less(double a, double b) {
    // A NaN is below any number but not below another NaN, which keeps the order irreflexive.
    if (std::isnan(a)) return !std::isnan(b);
    if (std::isnan(b)) return false;
    return a < b;
}

// Column-wise passes index every row by the first row's length.
void require_rectangular(const Rows& beta) {
    // An empty beta passes; each caller handles K = 0 itself.
    if (beta.empty()) return;
    const size_t V = beta[0].size();
    for (size_t k = 1; k < beta.size(); ++k)
        if (beta[k].size() != V)
            throw ValueError(fmt::format("beta rows must all have the same length: row 0 has {} entries, row {} has {}",
                                         V, k, beta[k].size()));
}

// 1 / (a / (ra / V) + (1 - a) / (rb / V)): the weighted harmonic mean of two rank shares.
inline double harmonic(double a, double ra, double rb, double V) { return 1.0 / (a / (ra / V) + (1.0 - a) / (rb / V)); }

}  // namespace

// One task per row; rows may differ in length, and each output row matches its input.
Rows logbeta_of(const Rows& rows) {
    Rows out(rows.size());
    par::for_each_index(rows.size(), 1, [&](size_t k) {
        out[k].resize(rows[k].size());
        for (size_t v = 0; v < rows[k].size(); ++v) out[k][v] = floor_log(rows[k][v]);
    });
    return out;
}

std::vector<double> rank_avg(std::span<const double> values) {
    const size_t n = values.size();
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    // Stable ascending sort under num_less; equal values keep input order, which fixes the order
    // in which separate NaNs are ranked.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return num_less(values[a], values[b]); });
    std::vector<double> ranks(n);
    size_t a = 0;
    while (a < n) {
        size_t b = a;
        while (b + 1 < n && values[order[b + 1]] == values[order[a]]) ++b;
        // Positions a..b hold 1-based ranks a+1..b+1, whose mean is (a+b+2)/2; e.g. values {3, 1,
        // 3} sort to order {1, 0, 2}, the run a = 1, b = 2 gives both 3s rank 2.5, and the 1 gets
        // rank 1.
        const double r = static_cast<double>(a + b + 2) / 2.0;
        for (size_t i = a; i <= b; ++i) ranks[order[i]] = r;
        a = b + 1;
    }
    return ranks;
}

std::vector<size_t> top_indices(std::span<const double> values, uint64_t m) {
    const size_t n = values.size();
    // m larger than n keeps every index; m = 0 returns an empty list.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(m, n));
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    // The index tie-break makes the partial sort agree with a stable descending sort.
    std::partial_sort(order.begin(), order.begin() + keep, order.end(), [&](size_t a, size_t b) {
        // Larger value first; NaN sinks to the end because it is below every number.
        if (num_less(values[b], values[a])) return true;
        if (num_less(values[a], values[b])) return false;
        return a < b;
    });
    order.resize(keep);
    return order;
}

Rows frex_scores(const Rows& beta, const std::vector<uint32_t>& word_counts, double w) {
    require_rectangular(beta);
    const size_t K = beta.size();
    if (K == 0) return {};
    const size_t V = beta[0].size();
    // No words: K empty rows.
    if (V == 0) return Rows(K);
    const Rows lb = logbeta_of(beta);
    Rows excl(K, std::vector<double>(V));
    // Shrinkage needs one count per word; word_counts of any other length, empty included, skips
    // it.
    const bool shrink = word_counts.size() == V;
    const double uniform = 1.0 / static_cast<double>(K);

    par::for_each_chunk(V, kWordChunk, [&](size_t begin, size_t end) {
        std::vector<double> e(K);
        for (size_t v = begin; v < end; ++v) {
            // Log of the word's total weight, stabilised by its largest term.
            double total;
            // With one topic the total is its own weight, so the exclusivity is ln 1 = 0.
            if (K == 1) {
                total = lb[0][v];
            } else {
                // Subtracting the largest log keeps every exp at most 1, so the sum cannot
                // overflow.
                double mx = lb[0][v];
                for (size_t k = 1; k < K; ++k) mx = std::max(mx, lb[k][v]);
                double s = 0.0;
                for (size_t k = 0; k < K; ++k) s += std::exp(lb[k][v] - mx);
                total = mx + std::log(s);
            }
            // ln(beta_kv / sum over topics of beta_v): the topic's share of the word's weight.
            for (size_t k = 0; k < K; ++k) excl[k][v] = lb[k][v] - total;
            if (!shrink) continue;

            // James-Stein shrinkage of the word's topic shares toward the uniform share.
            const double c = static_cast<double>(word_counts[v]);
            for (size_t k = 0; k < K; ++k) e[k] = std::exp(excl[k][v]);
            // With fewer than two occurrences the variance divides by c - 1 <= 0, so the shares go
            // straight to uniform.
            if (c < 2.0) {
                for (size_t k = 0; k < K; ++k) e[k] = uniform;
            } else {
                // var estimates the sampling variance of the shares from c occurrences, and dev is
                // their squared distance from 1/K; lambda = var / dev pulls toward uniform. E.g. K
                // = 2, shares {0.9, 0.1}, c = 11: var = 0.018, dev = 0.32, lambda = 0.05625, and
                // the shares become {0.8775, 0.1225}.
                double var = 0.0, dev = 0.0;
                for (size_t k = 0; k < K; ++k) var += e[k] * (1.0 - e[k]) / (c - 1.0);
                for (size_t k = 0; k < K; ++k) dev += (e[k] - uniform) * (e[k] - uniform);
                // Shares exactly uniform leave nothing to shrink, and the division is skipped.
                if (dev != 0.0) {
                    double lambda = var / dev;
                    if (std::isnan(lambda)) {
                        for (size_t k = 0; k < K; ++k) e[k] = uniform;
                    } else {
                        // Clamped so the blend stays between the shares and uniform.
                        lambda = std::clamp(lambda, 0.0, 1.0);
                        for (size_t k = 0; k < K; ++k) e[k] = e[k] * (1.0 - lambda) + lambda / static_cast<double>(K);
                    }
                }
            }
            // Back to logs, floored like the weights.
            for (size_t k = 0; k < K; ++k) excl[k][v] = floor_log(e[k]);
        }
    });

    Rows out(K, std::vector<double>(V));
    const double Vf = static_cast<double>(V);
    par::for_each_index(K, 1, [&](size_t k) {
        // Ranking the floored logs orders words as their weights do, except that all weights at or
        // below kEps tie.
        const std::vector<double> rF = rank_avg(lb[k]);
        const std::vector<double> rE = rank_avg(excl[k]);
        // w weights the frequency rank and 1 - w the exclusivity rank; a word ranked top in both
        // (ranks V and V) scores 1 for any w.
        for (size_t v = 0; v < V; ++v) out[k][v] = harmonic(w, rF[v], rE[v], Vf);
    });
    return out;
}

Rows lift_scores(const Rows& beta, const std::vector<uint32_t>& word_counts) {
    double total = 0.0;
    for (uint32_t c : word_counts) total += static_cast<double>(c);
    // A total of zero, including empty word_counts, is floored at 1 so the log stays finite.
    const double log_total = std::log(std::max(total, 1.0));
    Rows out(beta.size());
    par::for_each_index(beta.size(), 1, [&](size_t k) {
        const auto& row = beta[k];
        out[k].resize(row.size());
        for (size_t v = 0; v < row.size(); ++v) {
            // Words past the end of word_counts, and words with count 0, are treated as count 1.
            const double c = v < word_counts.size() ? static_cast<double>(word_counts[v]) : 1.0;
            // ln beta - ln(c / total): the weight over the word's empirical frequency.
            out[k][v] = floor_log(row[v]) - (std::log(std::max(c, 1.0)) - log_total);
        }
    });
    return out;
}

Rows score_scores(const Rows& beta) {
    require_rectangular(beta);
    const size_t K = beta.size();
    if (K == 0) return {};
    const size_t V = beta[0].size();
    const Rows lb = logbeta_of(beta);
    // Mean of each word's floored log weights over all K topics.
    std::vector<double> mean(V);
    par::for_each_chunk(V, kWordChunk, [&](size_t begin, size_t end) {
        for (size_t v = begin; v < end; ++v) {
            double s = 0.0;
            for (size_t k = 0; k < K; ++k) s += lb[k][v];
            mean[v] = s / static_cast<double>(K);
        }
    });
    Rows out(K, std::vector<double>(V));
    par::for_each_index(K, 1, [&](size_t k) {
        // The word's log deviation from its mean, scaled by the raw weight, so near-zero weights
        // contribute near zero.
        for (size_t v = 0; v < V; ++v) out[k][v] = (lb[k][v] - mean[v]) * beta[k][v];
    });
    return out;
}

std::vector<double> exclusivity(const Rows& beta, uint64_t m, double frexw) {
    require_rectangular(beta);
    const size_t K = beta.size();
    if (K == 0) return {};
    const size_t V = beta[0].size();
    // colsum is floored at kEps, so the division below stays finite for a zero column.
    std::vector<double> colsum(V);
    par::for_each_chunk(V, kWordChunk, [&](size_t begin, size_t end) {
        for (size_t v = begin; v < end; ++v) {
            double s = 0.0;
            for (size_t k = 0; k < K; ++k) s += beta[k][v];
            colsum[v] = std::fmax(s, kEps);  // fmax: a NaN sum falls to the floor
        }
    });
    std::vector<double> out(K);
    const double Vf = static_cast<double>(V);
    par::for_each_index(K, 1, [&](size_t k) {
        std::vector<double> ex(V);
        // The topic's share of the word's total weight.
        for (size_t v = 0; v < V; ++v) ex[v] = beta[k][v] / colsum[v];
        const std::vector<double> rE = rank_avg(ex);
        const std::vector<double> rF = rank_avg(beta[k]);
        // Starting at -0.0 leaves -0.0 when m or V is 0; any added term replaces it.
        double s = -0.0;
        // frexw, the first argument, weights the exclusivity rank here and 1 - frexw the frequency
        // rank; only the topic's top m words by weight contribute.
        for (size_t v : top_indices(beta[k], m)) s += harmonic(frexw, rE[v], rF[v], Vf);
        out[k] = s;
    });
    return out;
}

// Reads beta only row by row, so rows may differ in length; each topic's top words are column
// indices of its own row.
std::vector<double> semantic_coherence(const Rows& beta, const std::vector<std::vector<uint32_t>>& docs, uint64_t m) {
    const size_t K = beta.size();
    std::vector<std::vector<size_t>> top(K);
    par::for_each_index(K, 1, [&](size_t k) { top[k] = top_indices(beta[k], m); });

    // Number the top words by first appearance across topics. Token ids are 32-bit, so a word
    // id beyond that range can never be found in a document; it still gets a number.
    size_t table_size = 0;
    for (const auto& t : top)
        for (size_t id : t) table_size = std::max(table_size, std::min<size_t>(id, UINT32_MAX) + 1);
    std::vector<uint32_t> number_of(table_size, kNone);
    std::unordered_map<size_t, uint32_t> wide_number;  // ids at or above 2^32
    uint32_t U = 0;
    // number(id) returns a reference to the id's number: an entry of the dense table below
    // UINT32_MAX, else a wide_number entry created as kNone.
    auto number = [&](size_t id) -> uint32_t& {
        return id < UINT32_MAX ? number_of[id] : wide_number.try_emplace(id, kNone).first->second;
    };
    for (const auto& t : top)
        for (size_t id : t) {
            uint32_t& n = number(id);
            // First appearance, in topic order and then rank order, fixes the number; an id shared
            // by several topics gets one number.
            if (n == kNone) n = U++;
        }

    // Only pairs inside one topic are ever read: count those, not the full U x U table.
    eval::PairSlots slots;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> terms(K);  // (pair slot, number of y)
    for (size_t k = 0; k < K; ++k)
        for (size_t x : top[k]) {
            const uint32_t nx = number(x);
            for (size_t y : top[k]) {
                const uint32_t ny = number(y);
                // Each unordered pair of distinct top words is taken once, with y the word
                // numbered earlier; equal numbers are skipped.
                if (ny >= nx) continue;
                // The slot is shared with any other topic holding the same pair, so each pair's
                // documents are counted once.
                terms[k].emplace_back(slots.slot(ny, nx), ny);
            }
        }
    // With number_of as the local table, tokens beyond it are skipped and words numbered through
    // wide_number are never found, so they count 0 documents.
    const eval::DocCounts counts = eval::count_documents(docs, number_of, U, slots);
    std::vector<double> diag(counts.words.begin(), counts.words.end());
    std::vector<double> pair(counts.pairs.begin(), counts.pairs.end());

    std::vector<double> out(K, 0.0);
    par::for_each_index(K, 1, [&](size_t k) {
        double s = 0.0;
        // ln(D(x, y) + 0.01) - ln(D(y) + 0.01); the 0.01 keeps an unseen word or pair finite, e.g.
        // D(x, y) = 0 and D(y) = 9 give ln 0.01 - ln 9.01, about -6.8. A topic with fewer than two
        // top words scores 0.
        for (const auto& [slot, ny] : terms[k]) s += std::log(pair[slot] + 0.01) - std::log(diag[ny] + 0.01);
        out[k] = s;
    });
    return out;
}

Dispersion residual_dispersion(const Rows& beta, const Rows& theta, const std::vector<std::vector<uint32_t>>& docs,
                               double tol) {
    require_rectangular(beta);
    const size_t K = beta.size();
    const size_t V = K == 0 ? 0 : beta[0].size();
    const size_t N = theta.size();
    // Documents past the end of theta, and theta rows past the end of docs, are not visited; N
    // still counts every theta row in the parameter total.
    const size_t visit = std::min(docs.size(), N);

    // The expected shares (the O(K V) part) are built for a batch of documents in parallel; the
    // statistic is then summed strictly in document and word order.
    constexpr size_t kBatch = 32;
    // One expected-share buffer per batch position, reused across batches.
    std::vector<std::vector<double>> q(std::min(kBatch, visit), std::vector<double>(V));
    std::vector<uint64_t> counted(q.size());
    std::vector<double> x(V, 0.0);
    double statistic = 0.0;
    uint64_t nhat = 0;
    for (size_t base = 0; base < visit; base += kBatch) {
        const size_t nb = std::min(kBatch, visit - base);
        par::for_each_index(nb, 1, [&](size_t i) {
            const size_t d = base + i;
            uint64_t n = 0;
            // n counts only tokens inside the vocabulary; a document with none is skipped in both
            // passes.
            for (uint32_t tok : docs[d]) n += tok < V;
            counted[i] = n;
            if (n == 0) return;
            std::vector<double>& qd = q[i];
            std::fill(qd.begin(), qd.end(), 0.0);
            // Topics beyond a short theta row contribute nothing, and zero proportions skip their
            // O(V) loop.
            const size_t kk = std::min(K, theta[d].size());
            for (size_t k = 0; k < kk; ++k) {
                const double t = theta[d][k];
                if (t == 0.0) continue;
                for (size_t v = 0; v < V; ++v) qd[v] += t * beta[k][v];
            }
            // Clamping q to [1e-12, 1 - 1e-12] keeps n q (1 - q) above zero in the divisions
            // below.
            for (double& qv : qd) qv = qv < 1e-12 ? 1e-12 : (qv > 0.999999999999 ? 0.999999999999 : qv);
        });
        // Serial in document and then word order, so the floating-point sum is the same for any
        // pool size.
        for (size_t i = 0; i < nb; ++i) {
            if (counted[i] == 0) continue;
            const auto& doc = docs[base + i];
            // x holds the document's word counts; only its tokens' entries are set and then reset,
            // so clearing costs the document's length rather than V.
            for (uint32_t tok : doc)
                if (tok < V) x[tok] += 1.0;
            const double n = static_cast<double>(counted[i]);
            const std::vector<double>& qd = q[i];
            for (size_t v = 0; v < V; ++v) {
                const double qv = qd[v], xv = x[v];
                // nhat counts the (document, word) cells whose expected count n q exceeds tol.
                if (tol < n * qv) ++nhat;
                // The two lines sum (x - n q)^2 / (n q (1 - q)) over every word with the square
                // expanded; its n^2 q^2 part reduces to n q / (1 - q), so a word absent from the
                // document contributes only that term.
                statistic += (xv * xv - 2.0 * xv * qv * n) / (n * qv * (1.0 - qv));
                statistic += n * qv / (1.0 - qv);
            }
            for (uint32_t tok : doc)
                if (tok < V) x[tok] = 0.0;
        }
    }

    Dispersion r;
    const double Kf = static_cast<double>(K), Vf = static_cast<double>(V), Nf = static_cast<double>(N);
    // Free parameters: V - 1 per topic row of beta and K - 1 per theta row.
    r.num_params = (Vf - 1.0) * Kf + (Kf - 1.0) * Nf;
    r.nhat = static_cast<double>(nhat);
    r.statistic = statistic;
    r.df = r.nhat - Vf - r.num_params;
    // A df of zero or below gives NaN rather than a negative or infinite ratio.
    r.dispersion = r.df > 0.0 ? r.statistic / r.df : std::numeric_limits<double>::quiet_NaN();
    return r;
}

}  // namespace morvel::inspect
