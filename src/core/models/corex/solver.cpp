/*
 * Fits binary CorEx on word presence. The documents become a sparse presence matrix. Each
 * iteration re-estimates topic priors and per-word conditional log-probabilities from the current
 * soft labels, then scores mutual information, sharpens word-to-topic memberships (alpha) and
 * recomputes soft labels and per-topic total correlation in `calculate_latent`. The loop ends on
 * the iteration limit, a stop request or a flat total-correlation history. Topics are then
 * reordered and the results are copied out. Element-wise maps run in parallel chunks, while every
 * sum runs serially in a fixed order, so results do not depend on the thread count.
 */
#include "models/corex/solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "base/error.h"
#include "base/parallel.h"

namespace morvel::cor_ex {

namespace {

// This value only changes how work is split, never the results.
constexpr uint64_t kChunk = 128;  // words or documents per task of the element-wise maps
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Binary entropy in bits; 0 outside the open unit interval.
double binary_entropy(double q) {
    // The negated test also sends NaN to 0.
    if (!(q > 0.0 && q < 1.0)) return 0.0;
    return -q * std::log2(q) - (1.0 - q) * std::log2(1.0 - q);
}

// Every element map below writes only its own slots, so any split over workers gives the same bits.
template <class Fn>
void over_chunks(uint64_t n, Fn&& fn) {
    par::for_each_chunk(n, kChunk, fn);
}

// Each column summed over the rows in order, walked row by row.
void column_sums(const Mat& A, std::vector<double>& out) {
    // Rows are added in order on one thread, which keeps every column's sum order fixed.
    std::fill(out.begin(), out.end(), 0.0);
    for (uint64_t r = 0; r < A.rows; ++r)
        for (uint64_t k = 0; k < A.cols; ++k) out[k] += A.data[r * A.cols + k];
}

void require_finite(double v, const char* what, uint64_t iteration) {
    if (!std::isfinite(v))
        throw ValueError(fmt::format("CorEx fit diverged: {} is not finite at iteration {} (anchor_strength too large?)",
                                     what, iteration));
}

}  // namespace

// Each row holds the document's distinct in-range ids, sorted and valued 1.0. Ids at or above
// `vocab_size` are dropped. For example, the document [5, 2, 5] gives indices [2, 5].
SpMat binary_presence(std::span<const std::vector<uint32_t>> documents, uint64_t vocab_size) {
    SpMat X;
    X.rows = documents.size();
    X.cols = vocab_size;
    X.indptr.reserve(documents.size() + 1);
    std::vector<uint8_t> seen(vocab_size, 0);
    std::vector<uint64_t> distinct;
    for (const auto& doc : documents) {
        distinct.clear();
        for (uint32_t w : doc)
            if (w < vocab_size && !seen[w]) {
                seen[w] = 1;
                distinct.push_back(w);
            }
        std::sort(distinct.begin(), distinct.end());
        for (uint64_t w : distinct) {
            X.indices.push_back(w);
            X.data.push_back(1.0);
            // Clearing the flags here returns `seen` to all zeros for the next document without an
            // O(V) reset.
            seen[w] = 0;
        }
        X.indptr.push_back(X.indices.size());
    }
    return X;
}

std::pair<Mat, Mat> calculate_latent(const SpMat& X, const Mat& alpha, const Theta& theta,
                                     const std::vector<double>& log_p_y, const std::vector<double>& log_p_x0,
                                     const std::vector<double>& log_odds_x0) {
    const uint64_t m = alpha.rows, V = alpha.cols, D = X.rows;
    // Each topic's two sums run over the words in order (walked row by row through theta, which
    // keeps every topic's order); the B entries sum nothing.
    std::vector<double> a0(m, 0.0), a1(m, 0.0);
    // The score treats every word as absent: alpha times (log P(x=0|y) minus log P(x=0)), summed
    // into a0 and a1. A present word's correction is B, added only over each document's nonzero
    // entries by the sparse product. theta[1] and theta[0] hold log P(x=0|y=1) and log P(x=0|y=0);
    // theta[3] and theta[2] hold the presence terms. Adding log_odds_x0 turns the absent baseline
    // into the present one.
    for (uint64_t w = 0; w < V; ++w)
        for (uint64_t k = 0; k < m; ++k) {
            const double a = alpha.data[k * V + w];
            a0[k] += a * (theta[0].data[w * m + k] - log_p_x0[w]);
            a1[k] += a * (theta[1].data[w * m + k] - log_p_x0[w]);
        }
    Mat B0(V, m), B1(V, m);
    over_chunks(V, [&](uint64_t b, uint64_t e) {
        for (uint64_t w = b; w < e; ++w)
            for (uint64_t k = 0; k < m; ++k) {
                const uint64_t i = w * m + k;
                const double a = alpha.data[k * V + w];
                B0.data[i] = a * (theta[2].data[i] - theta[0].data[i] + log_odds_x0[w]);
                B1.data[i] = a * (theta[3].data[i] - theta[1].data[i] + log_odds_x0[w]);
            }
    });
    const Mat Z0 = nmf::sp_x_b(X, B0);
    const Mat Z1 = nmf::sp_x_b(X, B1);
    std::vector<double> base0(m), base1(m);
    for (uint64_t k = 0; k < m; ++k) {
        base1[k] = a1[k] + log_p_y[k];
        // This is log(1 - q) for the y = 0 branch, where q = exp(log_p_y[k]).
        base0[k] = std::log1p(-std::exp(log_p_y[k])) + a0[k];
    }
    Mat P(D, m), L(D, m);
    over_chunks(D, [&](uint64_t b, uint64_t e) {
        for (uint64_t d = b; d < e; ++d)
            for (uint64_t k = 0; k < m; ++k) {
                const double u1 = base1[k] + Z1.data[d * m + k];
                const double u0 = base0[k] + Z0.data[d * m + k];
                const double M = std::fmax(u0, u1);
                // This is a two-term log-sum-exp; the guard keeps l at -inf, rather than NaN, when
                // both branches are -inf.
                const double l = M == kNegInf ? kNegInf : std::log(std::exp(u0 - M) + std::exp(u1 - M)) + M;
                double p = std::exp(u1 - l);
                // The clamp keeps every soft label strictly inside (0, 1), so the later log(1 - p)
                // terms stay finite.
                p = std::max(p, 1e-6);
                p = std::min(p, 0.999999);
                L.data[d * m + k] = l;
                P.data[d * m + k] = p;
            }
    });
    return {std::move(P), std::move(L)};
}

void compute_mis(Mat& mis, const Theta& theta, const std::vector<double>& log_p_y, const std::vector<double>& h,
                 uint64_t num_docs) {
    const uint64_t m = mis.rows, V = mis.cols;
    // This small-sample correction is subtracted from every score; with 50 documents it is 0.01.
    const double bias = 1.0 / (2.0 * static_cast<double>(num_docs));
    over_chunks(V, [&](uint64_t b, uint64_t e) {
        for (uint64_t k = 0; k < m; ++k) {
            const double q = std::exp(log_p_y[k]);
            double* row = mis.data.data() + k * V;
            for (uint64_t w = b; w < e; ++w) {
                // The score is the word's entropy minus its conditional entropy given y, using the
                // presence probabilities of the y = 1 and y = 0 branches. Negative results are
                // floored at 0.
                const double v = h[w] - q * binary_entropy(std::exp(theta[3].data[w * m + k])) -
                                 (1.0 - q) * binary_entropy(std::exp(theta[2].data[w * m + k])) - bias;
                row[w] = std::max(0.0, v);
            }
        }
    });
}

CorExModel fit_corex(const std::vector<std::vector<uint32_t>>& documents, uint64_t vocab_size, uint64_t num_topics,
                     const std::vector<std::vector<uint64_t>>& anchors, double anchor_strength,
                     double convergence_tol, uint64_t iters, rng::ChaCha8& generator, const ProgressFn& stop) {
    const uint64_t V = vocab_size, m = num_topics;
    const SpMat X = binary_presence(documents, V);
    const SpMat XT = nmf::transpose(X);  // Xᵀ P row-parallel, summed in the serial scatter's order
    const uint64_t D = X.rows;
    const double n = static_cast<double>(D);
    const double log_n = std::log(n);

    // Word statistics, counts moved off 0 and n so every logarithm below stays finite.
    std::vector<double> count(V, 0.0), h(V), log_p_x0(V), log_odds_x0(V);
    // One entry exists per (document, distinct word), so this counts the documents that contain
    // each word.
    for (uint64_t w : X.indices) count[w] += 1.0;
    for (uint64_t w = 0; w < V; ++w) {
        // For example, with n = 100 a word in every document becomes 99.99 and an unseen word
        // 0.01, so p lies strictly between 0 and 1.
        if (count[w] == 0.0) count[w] = 0.01;
        else if (count[w] == n) count[w] = n - 0.01;
        const double p = count[w] / n;
        h[w] = binary_entropy(p);
        log_p_x0[w] = std::log(1.0 - p);
        log_odds_x0[w] = std::log(1.0 - p) - std::log(p);
    }

    // Initial state, in draw order: memberships (m >= 2 only), then soft labels.
    Mat alpha(m, V);
    // Memberships are drawn before labels, so the generator's output order fixes both.
    if (m >= 2) {
        for (double& a : alpha.data) a = rng::uniform_real(generator);
    } else {
        std::fill(alpha.data.begin(), alpha.data.end(), 1.0);
    }
    Mat P(D, m);
    for (double& p : P.data) p = rng::uniform_real(generator);
    uint64_t num_anchored = 0;
    for (const auto& entry : anchors) num_anchored += entry.empty() ? 0 : 1;
    {
        std::vector<uint8_t> in_entry(V, 0);
        for (uint64_t k = 0; k < anchors.size(); ++k) {
            const auto& entry = anchors[k];
            if (entry.empty()) continue;
            for (uint64_t w : entry) in_entry[w] = 1;
            const double s = static_cast<double>(entry.size());
            for (uint64_t d = 0; d < D; ++d) {
                double a = 0.0;
                for (uint64_t w : X.row_indices(d)) a += in_entry[w];
                // Each label is half the share of the group's words present in the document and
                // half the random draw. A group of 4 words with 1 present gives 0.125 + 0.5 times
                // the draw.
                P(d, k) = 0.5 * (a / s) + 0.5 * P(d, k);
            }
            for (uint64_t w : entry) in_entry[w] = 0;
        }
    }

    std::vector<double> temperature(V, 20.0), tc(m, 0.0), log_p_y(m, 0.0), best(V), sigma(V), q(m), log1m_q(m), sums(m);
    Theta theta{Mat(V, m), Mat(V, m), Mat(V, m), Mat(V, m)};
    Mat S(V, m), mis(m, V);
    std::vector<double> history;
    bool converged = false;
    const double tc_floor = 1.0 / n;

    for (uint64_t s = 0; s < iters; ++s) {
        // A stop returns an empty model flagged `stopped`; no partial result is kept.
        if (!stop.keep_going()) {
            CorExModel interrupted;
            interrupted.stopped = true;
            return interrupted;
        }
        // Orient each topic so that its most informative word goes with y = 1.
        if (s >= 2) {
            for (uint64_t k = 0; k < m; ++k) {
                double top = kNegInf;
                uint64_t top_w = 0;
                for (uint64_t w = 0; w < V; ++w)
                    if (mis(k, w) > top) {
                        top = mis(k, w);
                        top_w = w;
                    }
                if (S(top_w, k) < 0)
                    for (uint64_t d = 0; d < D; ++d) P(d, k) = 1.0 - P(d, k);
            }
        }
        column_sums(P, sums);
        for (uint64_t k = 0; k < m; ++k) {
            // log_p_y is the log of the column mean of P; an all-zero column gives -inf and aborts
            // the fit.
            log_p_y[k] = std::log(sums[k] / n);
            require_finite(log_p_y[k], "log_p_y", s);
        }

        // Row w, column k sums P over the documents containing w: the soft count of w together
        // with y = 1.
        const Mat N1 = nmf::sp_xt_b_t(XT, P);
        for (uint64_t k = 0; k < m; ++k) {
            q[k] = std::exp(log_p_y[k]);
            log1m_q[k] = std::log1p(-q[k]);
        }
        over_chunks(V, [&](uint64_t b, uint64_t e) {
            for (uint64_t w = b; w < e; ++w)
                for (uint64_t k = 0; k < m; ++k) {
                    double c1 = N1.data[w * m + k];
                    // The clamp keeps c1 within [0.01 q, (n - 0.01) q], so t3 stays finite and
                    // never exceeds 0.
                    c1 = std::max(c1, 0.01 * q[k]);
                    c1 = std::min(c1, (n - 0.01) * q[k]);
                    // Floored so the log of the y = 0 count is defined even when the soft count
                    // takes all of the word's documents.
                    const double c0 = std::max(count[w] - c1, 1e-12);
                    const double t3 = std::log(c1) - log_n - log_p_y[k];
                    const double t2 = std::log(c0) - log_n - log1m_q[k];
                    const uint64_t i = w * m + k;
                    theta[3].data[i] = t3;
                    theta[2].data[i] = t2;
                    theta[1].data[i] = std::log1p(-std::exp(t3));
                    theta[0].data[i] = std::log1p(-std::exp(t2));
                    const double diff = t3 - t2;
                    // S holds the sign of log P(x=1|y=1) minus log P(x=1|y=0), or NaN, which
                    // neither orientation nor signs treat as negative.
                    S.data[i] = std::isnan(diff) ? diff : std::copysign(1.0, diff);
                }
        });
        compute_mis(mis, theta, log_p_y, h, D);

        if (m == 1) {
            std::fill(alpha.data.begin(), alpha.data.end(), 1.0);
        } else if (s >= 1) {
            // A word that several strong topics claim is sharpened towards one of them.
            // Each word's sum runs over the topics in order.
            std::fill(sigma.begin(), sigma.end(), 0.0);
            // Only topics whose total correlation exceeds 1/n count towards a word's claimed
            // membership; tc is all zero until the first iteration's labels.
            for (uint64_t k = 0; k < m; ++k)
                if (tc[k] > tc_floor)
                    for (uint64_t w = 0; w < V; ++w) sigma[w] += alpha.data[k * V + w];
            for (uint64_t w = 0; w < V; ++w)
                if (sigma[w] > 1.1) temperature[w] *= 1.3;
            // The jitter breaks exact ties between topics; it stays in mis until the next recompute.
            for (uint64_t w = 0; w < V; ++w) {
                double top = kNegInf;
                for (uint64_t k = 0; k < m; ++k) {
                    double& v = mis.data[k * V + w];
                    v += rng::uniform_real(generator) * 1e-10;
                    if (v > top) top = v;
                }
                best[w] = top;
            }
            over_chunks(V, [&](uint64_t b, uint64_t e) {
                for (uint64_t k = 0; k < m; ++k)
                    for (uint64_t w = b; w < e; ++w)
                        alpha.data[k * V + w] =
                            std::exp(((std::fabs(tc[k]) * temperature[w]) + 1) * (mis.data[k * V + w] - best[w]) / h[w]);
            });
        }

        // Anchor words are cleared in every topic and then set to `anchor_strength` in their own
        // topic; a word in two groups keeps the strength in both.
        if (num_anchored > 0) {
            for (const auto& entry : anchors)
                for (uint64_t w : entry)
                    for (uint64_t k = 0; k < m; ++k) alpha(k, w) = 0.0;
            for (uint64_t k = 0; k < anchors.size(); ++k)
                for (uint64_t w : anchors[k]) alpha(k, w) = anchor_strength;
        }

        auto [P_new, L] = calculate_latent(X, alpha, theta, log_p_y, log_p_x0, log_odds_x0);
        P = std::move(P_new);
        for (double p : P.data) require_finite(p, "the soft labels", s);
        column_sums(L, sums);
        double total = 0.0;
        for (uint64_t k = 0; k < m; ++k) {
            tc[k] = sums[k] / n;
            total += tc[k];
        }
        require_finite(total, "the total correlation", s);
        history.push_back(total);

        // Eleven entries are needed so that two full windows of five exist after the first. With H
        // = 11, the means of entries 6 to 10 and entries 1 to 5 are compared.
        if (history.size() >= 11) {
            const size_t H = history.size();
            double recent = 0.0, before = 0.0;
            for (size_t i = H - 5; i < H; ++i) recent += history[i];
            for (size_t i = H - 10; i < H - 5; ++i) before += history[i];
            // A converging fit stops before the iteration limit, so `iters_run` can be below
            // `iters`.
            if (std::fabs(recent / 5.0 - before / 5.0) < convergence_tol) {
                converged = true;
                break;
            }
        }
    }

    // The final labels are recomputed from the final alpha and theta.
    compute_mis(mis, theta, log_p_y, h, D);  // drops the jitter
    P = calculate_latent(X, alpha, theta, log_p_y, log_p_x0, log_odds_x0).first;

    // Free topics by total correlation (stable); anchored fits keep anchor g on topic g.
    std::vector<uint64_t> order(m);
    std::iota(order.begin(), order.end(), 0);
    // The stable sort keeps equal-tc topics in index order; with any anchor, every topic keeps its
    // index.
    if (num_anchored == 0)
        std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return tc[a] > tc[b]; });

    CorExModel out;
    out.num_topics = m;
    out.vocab_size = V;
    out.num_anchored = num_anchored;
    out.topic_tc.resize(m);
    out.log_p_y.resize(m);
    out.alpha.assign(m, {});
    out.mis.assign(m, {});
    out.topic_word.assign(m, std::vector<double>(V));
    out.signs.assign(m, std::vector<int8_t>(V));
    for (uint64_t j = 0; j < m; ++j) {
        const uint64_t o = order[j];
        out.topic_tc[j] = tc[o];
        out.log_p_y[j] = log_p_y[o];
        out.alpha[j].assign(alpha.row(o).begin(), alpha.row(o).end());
        out.mis[j].assign(mis.row(o).begin(), mis.row(o).end());
        for (uint64_t w = 0; w < V; ++w) {
            // A word's weight in a topic is its membership times its mutual information.
            out.topic_word[j][w] = alpha(o, w) * mis(o, w);
            const double sg = S(w, o);
            out.signs[j][w] = sg < 0 ? -1 : (sg > 0 ? 1 : 0);
        }
    }
    out.doc_topic.assign(D, std::vector<double>(m));
    out.labels.assign(D, std::vector<uint8_t>(m));
    for (uint64_t d = 0; d < D; ++d)
        for (uint64_t j = 0; j < m; ++j) {
            const double p = P(d, order[j]);
            out.doc_topic[d][j] = p;
            // A hard label is 1 only strictly above one half.
            out.labels[d][j] = p > 0.5 ? 1 : 0;
        }
    for (int i = 0; i < 4; ++i) {
        out.theta[i].assign(V, std::vector<double>(m));
        for (uint64_t w = 0; w < V; ++w)
            for (uint64_t j = 0; j < m; ++j) out.theta[i][w][j] = theta[i](w, order[j]);
    }
    out.clusters.assign(V, 0);
    for (uint64_t w = 0; w < V; ++w) {
        uint64_t top = 0;
        // The top topic is found over the reordered topics, so cluster ids match the output order;
        // ties go to the lowest index.
        for (uint64_t j = 1; j < m; ++j)
            if (out.alpha[j][w] > out.alpha[top][w]) top = j;
        out.clusters[w] = top;
    }
    // -0.0 is the additive identity, so a single topic's value passes through with its sign.
    out.total_correlation = -0.0;
    for (double t : out.topic_tc) out.total_correlation += t;
    out.tc_history = std::move(history);
    out.converged = converged;
    // Equal to the history length, which `validate` requires on load.
    out.iters_run = out.tc_history.size();
    out.log_p_x0 = std::move(log_p_x0);
    out.log_odds_x0 = std::move(log_odds_x0);
    return out;
}

}  // namespace morvel::cor_ex
