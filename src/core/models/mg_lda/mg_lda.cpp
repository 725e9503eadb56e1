#include "models/mg_lda/mg_lda.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <new>
#include <span>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"
#include "base/weighted_draw.h"
#include "math/simd.h"

namespace morvel::mg_lda {

namespace {

double as_real(uint64_t n) { return static_cast<double>(n); }

using simd::load4;
using simd::store4;
using simd::v4d;

// a + b as a table size; a sum that does not fit is an impossible allocation.
uint64_t add_cells(uint64_t a, uint64_t b) {
    uint64_t n = 0;
    if (__builtin_add_overflow(a, b, &n)) throw std::bad_alloc();
    return n;
}

// The priors and sizes the per-token weights use, and the topic totals' reciprocals.
struct Terms {
    uint64_t Kg, Kl, T;
    double beta_global, alpha_global, beta_local, alpha_local, mix_global, mix_local, mix, gamma;
    double k_alpha_global, k_alpha_local;
    const double* inv_global;  // 1 / (n_k + V beta) per global topic
    const double* inv_local;   // per local topic
    // For every count n a document's window can hold: 1 / (n + alpha_mix_global + alpha_mix_local)
    // and 1 / (n + K_loc alpha_local).
    const double* inv_mix;
    const double* inv_local_den;
};

// One token's rows of the count tables: its word's, its document's, and those of its sentence's T
// windows (consecutive) and of its sentence.
struct TokenRows {
    const double* global_word;             // K_gl
    const double* local_word;              // K_loc
    const double* doc_global;              // K_gl
    double inv_doc;                        // 1 / (the document's global tokens + K_gl alpha_global)
    const double* window_local;            // T x K_loc
    const uint32_t* window_global_totals;  // T
    const uint32_t* window_local_totals;   // T
    const uint32_t* sentence_window;       // T
};

// A[k], the global topic factors of the token's word in its document, and B[k], the local word
// factors; neither depends on the window, and the reciprocals make a factor cost no division.
// Four lanes at a time, each rounding as the scalar expression does.
[[gnu::always_inline]] inline void global_factors(const Terms& p, const TokenRows& t, double* __restrict A) {
    const double bg = p.beta_global, ag = p.alpha_global;
    const double inv_doc = t.inv_doc;
    const double* __restrict gw = t.global_word;
    const double* __restrict dg = t.doc_global;
    const double* __restrict ig = p.inv_global;
    uint64_t k = 0;
    v4d a, b, c, e;
    for (; k + 4 <= p.Kg; k += 4) {
        load4(a, gw + k), load4(b, dg + k), load4(c, ig + k);
        e = (a + bg) * (b + ag) * c * inv_doc;
        store4(A + k, e);
    }
    for (; k < p.Kg; ++k) A[k] = (gw[k] + bg) * (dg[k] + ag) * ig[k] * inv_doc;
}

[[gnu::always_inline]] inline void local_factors(const Terms& p, const TokenRows& t, double* __restrict B) {
    const double bl = p.beta_local;
    const double* __restrict lw = t.local_word;
    const double* __restrict il = p.inv_local;
    uint64_t k = 0;
    v4d a, c, e;
    for (; k + 4 <= p.Kl; k += 4) {
        load4(a, lw + k), load4(c, il + k);
        e = (a + bl) * c;
        store4(B + k, e);
    }
    for (; k < p.Kl; ++k) B[k] = (lw[k] + bl) * il[k];
}

// The trace's global term of each of n words in one document, the sum of its A[k] in topic order:
// four words side by side, each lane forming A[k] with the operations of global_factors.
__attribute__((target_clones("avx2", "default"))) void word_globals(const Terms& p, const double* global_word,
                                                                    const double* doc_global, double inv_doc,
                                                                    const uint32_t* words, uint64_t n,
                                                                    double* out) {
    const double bg = p.beta_global, ag = p.alpha_global;
    const uint64_t Kg = p.Kg;
    for (uint64_t i = 0; i < n; i += 4) {
        const uint64_t last = n - 1;
        const uint32_t w[4] = {words[i], words[std::min(i + 1, last)], words[std::min(i + 2, last)],
                               words[std::min(i + 3, last)]};
        const double* g0 = global_word + size_t{w[0]} * Kg;
        const double* g1 = global_word + size_t{w[1]} * Kg;
        const double* g2 = global_word + size_t{w[2]} * Kg;
        const double* g3 = global_word + size_t{w[3]} * Kg;
        v4d pg = {0.0, 0.0, 0.0, 0.0};
        for (uint64_t k = 0; k < Kg; ++k) {
            const v4d a = {g0[k], g1[k], g2[k], g3[k]};
            pg += (a + bg) * (doc_global[k] + ag) * p.inv_global[k] * inv_doc;
        }
        for (uint64_t l = 0; l < 4 && i + l < n; ++l) out[w[l]] = pg[l];
    }
}

// B of every word (V x K_loc, word-major) for the trace, where the counts hold still.
__attribute__((target_clones("avx2", "default"))) void word_local_kernel(const Terms& p, const double* local_word,
                                                                         uint64_t V, double* B) {
    TokenRows t{};
    for (uint64_t w = 0; w < V; ++w) {
        t.local_word = local_word + w * p.Kl;
        local_factors(p, t, B + w * p.Kl);
    }
}

struct RowShares {
    double global, local;
};

// Row r's two shares: the factor of its global cells and the factor of its local cells.
[[gnu::always_inline]] inline RowShares row_shares(const Terms& p, const TokenRows& t, uint64_t r) {
    const double G = t.window_global_totals[r], L = t.window_local_totals[r];
    const double glm = G + L + p.mix;
    const double c = t.sentence_window[r] + p.gamma;
    return {(G + p.mix_global) * c / glm, (L + p.mix_local) * c / (glm * (L + p.k_alpha_local))};
}

// The same two shares with the divisions taken as products with tabled reciprocals, for the draw's
// stand-in sums only: each share is then within two more roundings of row_shares's.
[[gnu::always_inline]] inline RowShares near_row_shares(const Terms& p, const TokenRows& t, uint64_t r) {
    const uint32_t g = t.window_global_totals[r], l = t.window_local_totals[r];
    const double G = g, L = l;
    const double c = t.sentence_window[r] + p.gamma;
    const double inv_glm = p.inv_mix[uint64_t{g} + l];
    return {(G + p.mix_global) * c * inv_glm, (L + p.mix_local) * c * (inv_glm * p.inv_local_den[l])};
}

// The token's T x (K_gl + K_loc) weight table, row r = window offset r: its global cells A[k] times
// the row's global share, its local cells (window count + alpha_local) B[k] times the row's local
// share, each share one factor per row and grain so a cell costs products only. Keeps each row's
// sum (in any order) in row_sums and returns their sum.
__attribute__((target_clones("avx2", "default"))) double token_table(const Terms& p, const TokenRows& t,
                                                                     double* __restrict A, double* __restrict B,
                                                                     double* __restrict weights,
                                                                     double* __restrict row_sums) {
    global_factors(p, t, A);
    local_factors(p, t, B);
    const uint64_t K = p.Kg + p.Kl;
    const double al = p.alpha_local;
    double z = -0.0;
    for (uint64_t r = 0; r < p.T; ++r) {
        const auto [global_share, local_share] = row_shares(p, t, r);
        const double* __restrict wl = t.window_local + r * p.Kl;
        double* __restrict row = weights + r * K;
        double* __restrict local = row + p.Kg;
        v4d acc = {0.0, 0.0, 0.0, 0.0}, a, b, x;
        double rest = 0.0;
        uint64_t k = 0;
        for (; k + 4 <= p.Kg; k += 4) {
            load4(a, A + k);
            x = a * global_share;
            store4(row + k, x);
            acc += x;
        }
        for (; k < p.Kg; ++k) rest += row[k] = A[k] * global_share;
        for (k = 0; k + 4 <= p.Kl; k += 4) {
            load4(a, wl + k), load4(b, B + k);
            x = (a + al) * b * local_share;
            store4(local + k, x);
            acc += x;
        }
        for (; k < p.Kl; ++k) rest += local[k] = (wl[k] + al) * B[k] * local_share;
        z += row_sums[r] = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + rest;
    }
    return z;
}

// Whole blocks of four covering n cells.
uint64_t padded(uint64_t n) { return (n + 3) / 4 * 4; }

// The sums of four vectors' lanes into `out`, lane i that of x_i (in some grouping of the additions).
[[gnu::always_inline]] inline void lane_sums(v4d& out, const v4d& x0, const v4d& x1, const v4d& x2, const v4d& x3) {
    const v4d a = __builtin_shufflevector(x0, x1, 0, 4, 2, 6) + __builtin_shufflevector(x0, x1, 1, 5, 3, 7);
    const v4d b = __builtin_shufflevector(x2, x3, 0, 4, 2, 6) + __builtin_shufflevector(x2, x3, 1, 5, 3, 7);
    out = __builtin_shufflevector(a, b, 0, 1, 4, 5) + __builtin_shufflevector(a, b, 2, 3, 6, 7);
}

// The sums of the n blocks of four cells at `cells` into `out` (n rounded up to whole groups of
// four blocks, the blocks past n summed from cells that hold zeros or anything finite).
[[gnu::always_inline]] inline void block_sums(const double* __restrict cells, uint64_t n, double* __restrict out) {
    v4d x0, x1, x2, x3, sums;
    for (uint64_t b = 0; b < n; b += 4) {
        load4(x0, cells + 4 * b), load4(x1, cells + 4 * b + 4), load4(x2, cells + 4 * b + 8),
            load4(x3, cells + 4 * b + 12);
        lane_sums(sums, x0, x1, x2, x3);
        store4(out + b, sums);
    }
}

// The block sums of the one section a draw lands in: A's, or a row of Q's (whole groups of four
// blocks are read, zeros past the section's cells or anything finite).
__attribute__((target_clones("avx2", "default"))) void section_blocks(const double* cells, uint64_t n, double* out) {
    block_sums(cells, n, out);
}

// What a token's draw needs before its row is known, over whole blocks of four: the cells past
// K_gl (past K_loc) are 0, since their reciprocals in Terms are, and the word and window rows are
// read that far (the tables keep three cells of slack at their ends). A and B as above,
// Q[r][k] = (window count + alpha_local) B[k] (a local cell before its row's share), each row's
// shares, each row's sum formed from factor sums, gs[r] sum(A) + ls[r] sum(Q[r]), rather than cell
// by cell, and sum(A) into sum_a. Returns the sum of the rows. The sums stand in for the cells'
// within a few roundings each.
__attribute__((target_clones("avx2", "default"))) double token_rows(const Terms& p, const TokenRows& t,
                                                                    double* __restrict A, double* __restrict B,
                                                                    double* __restrict Q, double* __restrict shares,
                                                                    double* __restrict row_sums, double& sum_a_out) {
    const uint64_t Kgp = padded(p.Kg), Klp = padded(p.Kl);
    const double bg = p.beta_global, ag = p.alpha_global, bl = p.beta_local, al = p.alpha_local;
    const double inv_doc = t.inv_doc;
    v4d a, b, c, e, acc = {0.0, 0.0, 0.0, 0.0};
    for (uint64_t k = 0; k < Kgp; k += 4) {
        load4(a, t.global_word + k), load4(b, t.doc_global + k), load4(c, p.inv_global + k);
        e = (a + bg) * (b + ag) * c * inv_doc;
        store4(A + k, e);
        acc += e;
    }
    const double sum_a = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    sum_a_out = sum_a;
    for (uint64_t k = 0; k < Klp; k += 4) {
        load4(a, t.local_word + k), load4(c, p.inv_local + k);
        e = (a + bl) * c;
        store4(B + k, e);
    }
    double z = 0.0;
    for (uint64_t r = 0; r < p.T; ++r) {
        const double* __restrict wl = t.window_local + r * p.Kl;
        double* __restrict q = Q + r * Klp;
        acc = v4d{0.0, 0.0, 0.0, 0.0};
        for (uint64_t k = 0; k < Klp; k += 4) {
            load4(a, wl + k), load4(b, B + k);
            e = (a + al) * b;
            store4(q + k, e);
            acc += e;
        }
        const double sum_q = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        const auto [global_share, local_share] = near_row_shares(p, t, r);
        shares[2 * r] = global_share;
        shares[2 * r + 1] = local_share;
        z += row_sums[r] = global_share * sum_a + local_share * sum_q;
    }
    return z;
}

// The trace's window terms of one document, window-minor so that a sentence's T rows are
// consecutive lanes: rows of `stride` values each, the windows' global shares, local shares and
// local denominators, then K_loc rows of window counts + alpha_local; and per sentence its T
// factors (sentence-window count + gamma), end to end. Both keep three values of slack past the
// document's last window and sentence, so that a group of four rows is read whole; the lanes past
// a sentence's rows hold finite values and are never added.
struct TraceWindows {
    const double* share_g;
    const double* share_l;
    const double* den;
    const double* counts;      // K_loc rows
    const double* factors;     // the sentence's T factors
    uint64_t stride;
};

// `total` plus the logarithms of the sentence's token probabilities that are above 0, in token
// order; `tw` points at the sentence's first window and its factors. Each lane forms its row's
// term with the operations of a row-by-row loop in the same order, and the rows' terms are added
// in row order, so the bits are the same.
__attribute__((target_clones("avx2", "default"))) double sentence_loglik(const TraceWindows& tw, uint64_t T,
                                                                         uint64_t Kl, std::span<const uint32_t> tokens,
                                                                         const double* word_global,
                                                                         const double* word_local, double norm,
                                                                         double total) {
    const uint64_t stride = tw.stride;
    for (uint32_t w : tokens) {
        const double pg = word_global[w];
        const double* B = word_local + size_t{w} * Kl;
        double prob = 0.0;
        for (uint64_t r0 = 0; r0 < T; r0 += 4) {
            const double* n_row = tw.counts + r0;
            v4d pl = {0.0, 0.0, 0.0, 0.0}, n, m, share_g, share_l, den, c;
            uint64_t k = 0;
            for (; k + 2 <= Kl; k += 2, n_row += 2 * stride) {
                load4(n, n_row), load4(m, n_row + stride);
                pl += B[k] * n;
                pl += B[k + 1] * m;
            }
            if (k < Kl) {
                load4(n, n_row);
                pl += B[k] * n;
            }
            load4(share_g, tw.share_g + r0), load4(share_l, tw.share_l + r0), load4(den, tw.den + r0),
                load4(c, tw.factors + r0);
            pl /= den;
            const v4d term = (share_g * pg + share_l * pl) * c / norm;
            prob += term[0];
            if (r0 + 1 < T) prob += term[1];
            if (r0 + 2 < T) prob += term[2];
            if (r0 + 3 < T) prob += term[3];
        }
        if (prob > 0.0) total += std::log(prob);
    }
    return total;
}

// Within n cells f[i] x share that follow the running sum `run`, the first cell whose running sum
// reaches x, found by counting rather than by a branch per block and per cell (the draw's cell is
// not predictable): the blocks of four (sums blocks[b]) whose running sums stay below x, then the
// cells of the next block, or of the tail, whose running sums do. `runs` holds n / 4 + 1 values.
// Sets prev and cur to the running sums before and through that cell. Returns n when the running
// sums pass the section's end below x (prev then through its last cell), and n + 1 when a block's
// sum and its cells' sums disagree about x (the caller then walks the table).
[[gnu::always_inline]] inline uint64_t count_cells(const double* f, const double* blocks, uint64_t n, double share,
                                                   double x, double run, double* runs, double& prev,
                                                   double& cur) {
    const uint64_t full = n / 4;
    runs[0] = run;
    uint64_t b = 0;
    for (uint64_t i = 0; i < full; ++i) {
        run += blocks[i] * share;
        runs[i + 1] = run;
        b += run < x;
    }
    const uint64_t first = 4 * b, m = std::min<uint64_t>(4, n - first);
    double sums[5];
    sums[0] = runs[b];
    uint64_t c = 0;
    for (uint64_t i = 0; i < m; ++i) {
        sums[i + 1] = sums[i] + f[first + i] * share;
        c += sums[i + 1] < x;
    }
    prev = sums[c];
    cur = sums[c + (c < m)];
    return c < m || first + m == n ? first + c : n + 1;
}

}  // namespace

// The count state of one fit. Word counts are word-major (a token reads one contiguous row per
// grain); the window and sentence tables of every document are laid end to end. A token's state
// is its window offset r and its column j of the weight table (global topic j, or local topic
// j - K_gl), both 64-bit, so any window is held.
class Sampler {
public:
    Sampler(const Docs& docs, uint64_t V, const MgLdaSettings& s)
        : docs_(docs), s_(s), V_(V), Kg_(s.num_global_topics), Kl_(s.num_local_topics), T_(s.window) {
        K_ = add_cells(Kg_, Kl_);
        const size_t D = docs.size();
        win_start_.resize(D);
        sent_start_.resize(D);
        // The most tokens a document, and a window, holds: the reciprocal tables' lengths.
        uint64_t windows = 0, sentences = 0, tokens = 0, longest = 0, fullest = 0, most_sentences = 0;
        for (size_t d = 0; d < D; ++d) {
            uint64_t run = 0;  // the tokens of the window that ends at sentence i
            for (size_t i = 0; i < docs[d].size(); ++i) {
                run += docs[d][i].size();
                if (i >= T_) run -= docs[d][i - T_].size();
                fullest = std::max(fullest, run);
            }
            most_sentences = std::max<uint64_t>(most_sentences, docs[d].size());
            win_start_[d] = windows;
            sent_start_[d] = sentences;
            windows = add_cells(windows, add_cells(docs[d].size(), T_ - 1));
            sentences = add_cells(sentences, docs[d].size());
            uint64_t n = 0;
            for (const auto& sentence : docs[d]) n += sentence.size();
            tokens += n;
            longest = std::max(longest, n);
        }
        const uint64_t most_windows = add_cells(most_sentences, T_ - 1);
        // Every table exists before the first draw, so an impossible size fails up front.
        weights_.resize(arrays::table_cells<double>(T_, K_));
        // Three cells of slack after each table a draw reads in whole blocks of four (token_rows).
        global_word_.assign(add_cells(arrays::table_cells<double>(V, Kg_), 3), 0.0);
        local_word_.assign(add_cells(arrays::table_cells<double>(V, Kl_), 3), 0.0);
        global_totals_.assign(Kg_, 0);
        local_totals_.assign(Kl_, 0);
        inv_global_.assign(padded(Kg_), 0.0);
        inv_local_.assign(padded(Kl_), 0.0);
        doc_global_.assign(add_cells(arrays::table_cells<double>(D, Kg_), 3), 0.0);
        doc_global_totals_.assign(D, 0);
        window_local_.assign(add_cells(arrays::table_cells<double>(windows, Kl_), 3), 0.0);
        window_local_totals_.assign(arrays::table_cells<uint32_t>(windows, 1), 0);
        window_global_totals_.assign(window_local_totals_.size(), 0);
        sentence_window_.assign(arrays::table_cells<uint32_t>(sentences, T_), 0);
        offsets_.resize(arrays::table_cells<uint64_t>(tokens, 1));
        columns_.resize(offsets_.size());
        row_sums_.resize(T_);
        // The trace's window terms of the longest document, with their slack.
        trace_stride_ = add_cells(most_windows, 3);
        trace_windows_.assign(arrays::table_cells<double>(add_cells(Kl_, 3), trace_stride_), 0.0);
        std::fill_n(trace_windows_.begin() + static_cast<std::ptrdiff_t>(2 * trace_stride_), trace_stride_, 1.0);
        trace_factors_.assign(add_cells(arrays::table_cells<double>(most_sentences, T_), 3), 0.0);
        word_local_.resize(arrays::table_cells<double>(V, Kl_));
        word_global_.resize(V);
        word_stamp_.assign(V, 0);
        doc_words_.resize(add_cells(V, 1));
        // A section's blocks are summed four at a time: the cells of whole groups of four blocks
        // exist after A and after each row of Q.
        const uint64_t Kgp = padded(Kg_), Klp = padded(Kl_);
        A_.assign(4 * padded(Kgp / 4), 0.0);
        Q_.assign(add_cells(arrays::table_cells<double>(T_, Klp), 4 * padded(Klp / 4)), 0.0);
        shares_.resize(arrays::table_cells<double>(T_, 2));
        blocks_.resize(padded(std::max(Kgp, Klp) / 4));
        runs_.resize(add_cells(std::max({T_, Kg_ / 4, Kl_ / 4}), 1));
        B_.assign(padded(Kl_), 0.0);
        v_beta_global_ = as_real(V) * s.beta_global;
        v_beta_local_ = as_real(V) * s.beta_local;
        k_alpha_global_ = as_real(Kg_) * s.alpha_global;
        k_alpha_local_ = as_real(Kl_) * s.alpha_local;
        mix_ = s.alpha_mix_global + s.alpha_mix_local;
        for (uint64_t k = 0; k < Kg_; ++k) inv_global_[k] = 1.0 / (0.0 + v_beta_global_);
        // A document's global count is at most its token count (32-bit, checked before a fit), a
        // window's counts at most the window's.
        inv_doc_.resize(arrays::table_cells<double>(add_cells(longest, 1), 1));
        for (uint64_t n = 0; n <= longest; ++n) inv_doc_[n] = 1.0 / (static_cast<uint32_t>(n) + k_alpha_global_);
        inv_mix_.resize(arrays::table_cells<double>(add_cells(fullest, 1), 1));
        inv_local_den_.resize(inv_mix_.size());
        for (uint64_t n = 0; n <= fullest; ++n) {
            inv_mix_[n] = 1.0 / (as_real(n) + mix_);
            inv_local_den_[n] = 1.0 / (as_real(n) + k_alpha_local_);
        }
        for (uint64_t k = 0; k < Kl_; ++k) inv_local_[k] = 1.0 / (0.0 + v_beta_local_);
    }

    // Per token in order: its offset, its grain (local when the local mix share exceeds a uniform),
    // its topic within the grain.
    void initialize(rng::ChaCha8& g) {
        const double local_share = s_.alpha_mix_local / (s_.alpha_mix_global + s_.alpha_mix_local);
        size_t t = 0;
        for (size_t d = 0; d < docs_.size(); ++d)
            for (size_t s = 0; s < docs_[d].size(); ++s)
                for (uint32_t w : docs_[d][s]) {
                    const uint64_t r = g.index(T_);
                    const bool local = local_share > g.uniform();
                    const uint64_t j = local ? Kg_ + g.index(Kl_) : g.index(Kg_);
                    offsets_[t] = r;
                    columns_[t++] = j;
                    update<+1>(d, s, w, r, j);
                }
    }

    void sweep(rng::ChaCha8& g) {
        rng::ChaChaAhead ahead(g);  // a draw takes one output (rarely more): taken in runs
        const Terms p = terms();
        size_t t = 0;
        for (size_t d = 0; d < docs_.size(); ++d)
            for (size_t s = 0; s < docs_[d].size(); ++s) {
                const Sentence& sentence = docs_[d][s];
                // The next word's rows are a random place in the word tables: fetched a token ahead,
                // the next sentence's first word while the last one is drawn.
                const uint32_t* following = next_first_word(d, s);
                for (size_t i = 0; i < sentence.size(); ++i) {
                    const uint32_t w = sentence[i];
                    if (i + 1 < sentence.size())
                        prefetch_word(sentence[i + 1]);
                    else if (following)
                        prefetch_word(*following);
                    update<-1>(d, s, w, offsets_[t], columns_[t]);
                    const auto [r, j] = draw(ahead, p, rows(d, s, w));
                    offsets_[t] = r;
                    columns_[t] = j;
                    update<+1>(d, s, w, r, j);
                    ++t;
                }
            }
    }

    // One token's (offset r, column j): the cell the row-major walk over its whole weight table
    // picks (draw_by_weights), mostly without forming the table. Row sums from factor sums, then
    // within the one row the draw lands in the global section's sum, block sums and cells, stand
    // in for the walk's running sums, each within (n + K + T + 12) 2^-53 of the total of the exact
    // ones for n = T K cells (every cell is the product the table holds but for its row's share,
    // within two more roundings of the table's, and the additions are grouped otherwise); when the
    // draw lies farther than (n + 1) 2^-49 total from both ends of the candidate cell, as in
    // rng::settled_pick, the walk stops there too. Otherwise the table is formed (its shares
    // divided out) and walked with the same uniform; a sum outside [2^-900, 2^900] (or NaN) takes
    // the draw as written from the start.
    template <rng::Generator G>
    std::pair<uint64_t, uint64_t> draw(G& g, const Terms& p, const TokenRows& t) {
        double sum_a = 0.0;
        const double z = token_rows(p, t, A_.data(), B_.data(), Q_.data(), shares_.data(), row_sums_.data(),
                                    sum_a);
        const uint64_t n = T_ * K_;
        if (!(z >= 0x1p-900 && z <= 0x1p900)) {
            // Nonnegative weights sum to more than 0 exactly when one of them is, and to NaN with a NaN.
            const double total = token_table(p, t, A_.data(), B_.data(), weights_.data(), row_sums_.data());
            const uint64_t cell = total > 0.0 ? rng::draw_by_blocks(g, std::span<const double>(weights_), K_,
                                                                     std::span<const double>(row_sums_))
                                              : g.index(n);
            return {cell / K_, cell % K_};
        }
        const rng::detail::Replay out{g.next_u64()};
        const double x = z * rng::uniform_real(out);
        const double margin = static_cast<double>(n + 1) * 0x1p-49 * z;
        // The row: those of the first T - 1 whose running sums stay below x are passed.
        double* runs = runs_.data();
        runs[0] = 0.0;
        uint64_t r = 0;
        for (uint64_t i = 0; i + 1 < T_; ++i) {
            runs[i + 1] = runs[i] + row_sums_[i];
            r += runs[i + 1] < x;
        }
        const double before = runs[r];  // the rows before r
        // Within row r, the global section, or the local one when the draw lies past the global
        // section's sum. The table's last cell is never added (the walk ends there).
        const double global_share = shares_[2 * r], local_share = shares_[2 * r + 1];
        const uint64_t end = r + 1 == T_ ? K_ - 1 : K_;
        const double through_global = before + global_share * sum_a;
        const bool local = through_global < x;
        const uint64_t first = local ? Kg_ : 0, count = local ? end - Kg_ : Kg_;
        const uint64_t Klp = padded(Kl_);
        const double* f = local ? Q_.data() + r * Klp : A_.data();
        section_blocks(f, (local ? Klp : padded(Kg_)) / 4, blocks_.data());
        const double* sums = blocks_.data();
        double prev = 0.0, cur = 0.0;
        const uint64_t i = count_cells(f, sums, count, local ? local_share : global_share, x,
                                       local ? through_global : before, runs, prev, cur);
        // A global walk past its section is left to the table walk; a local one past its section
        // ends on the table's last cell.
        const uint64_t j = first + i;
        const uint64_t cell = r * K_ + j;
        const bool found = i < count || (local && i == count);
        if (found && j < K_ && (cell == 0 || x - prev > margin) && (cell + 1 == n || cur - x > margin)) return {r, j};
        token_table(p, t, A_.data(), B_.data(), weights_.data(), row_sums_.data());
        const uint64_t walked = rng::draw_by_weights(out, std::span<const double>(weights_));
        return {walked / K_, walked % K_};
    }

    // Each token's probability under the current counts (itself included), summed as logarithms.
    double loglik() {
        const Terms terms_now = terms();
        word_local_kernel(terms_now, local_word_.data(), V_, word_local_.data());
        const uint64_t stride = trace_stride_;
        double* share_g = trace_windows_.data();
        double* share_l = share_g + stride;
        double* den = share_l + stride;
        double* counts = den + stride;
        double total = 0.0;
        for (size_t d = 0; d < docs_.size(); ++d) {
            // A word's global term depends on its document only: formed once per word there, before
            // the tokens (so the loop over them has no branch on a word's first sight).
            const uint64_t stamp = ++trace_stamp_;
            uint64_t distinct = 0;
            for (const Sentence& sentence : docs_[d])
                for (uint32_t w : sentence) {
                    doc_words_[distinct] = w;
                    distinct += word_stamp_[w] != stamp;
                    word_stamp_[w] = stamp;
                }
            word_globals(terms_now, global_word_.data(), doc_global_.data() + d * Kg_,
                         inv_doc_[doc_global_totals_[d]], doc_words_.data(), distinct, word_global_.data());
            // The counts hold still through a trace, so the window terms are formed once per window.
            const uint64_t S = docs_[d].size(), W = S + T_ - 1;
            for (uint64_t v = 0; v < W; ++v) {
                const uint64_t u = win_start_[d] + v;
                const double G = window_global_totals_[u], L = window_local_totals_[u];
                const double glm = G + L + mix_;
                share_g[v] = (G + s_.alpha_mix_global) / glm;
                share_l[v] = (L + s_.alpha_mix_local) / glm;
                den[v] = L + k_alpha_local_;
                const double* wl = window_local_.data() + u * Kl_;
                for (uint64_t k = 0; k < Kl_; ++k) counts[k * stride + v] = wl[k] + s_.alpha_local;
            }
            const uint32_t* sw = sentence_window_.data() + sent_start_[d] * T_;
            for (uint64_t i = 0; i < S * T_; ++i) trace_factors_[i] = sw[i] + s_.gamma;
            for (size_t s = 0; s < S; ++s) {
                const Sentence& tokens = docs_[d][s];
                if (tokens.empty()) continue;
                const double norm = as_real(tokens.size()) + as_real(T_) * s_.gamma;
                const TraceWindows tw{share_g + s, share_l + s, den + s, counts + s, trace_factors_.data() + s * T_,
                                      stride};
                total = sentence_loglik(tw, T_, Kl_, tokens, word_global_.data(), word_local_.data(), norm, total);
            }
        }
        return total;
    }

    void estimates(MgLdaModel& m) const {
        const size_t D = docs_.size();
        m.global_topic_word = word_rows(global_word_, global_totals_, Kg_, s_.beta_global, v_beta_global_);
        m.local_topic_word = word_rows(local_word_, local_totals_, Kl_, s_.beta_local, v_beta_local_);
        m.topic_word = m.global_topic_word;
        m.topic_word.insert(m.topic_word.end(), m.local_topic_word.begin(), m.local_topic_word.end());
        m.doc_topic.assign(D, std::vector<double>(K_));
        m.global_doc_topic.assign(D, std::vector<double>(Kg_));
        for (size_t d = 0; d < D; ++d) {
            std::vector<double>& row = m.doc_topic[d];
            for (uint64_t k = 0; k < Kg_; ++k) row[k] = doc_global_[d * Kg_ + k];
            const uint64_t windows = docs_[d].size() + T_ - 1;
            for (uint64_t v = 0; v < windows; ++v)
                for (uint64_t k = 0; k < Kl_; ++k) row[Kg_ + k] += window_local_[(win_start_[d] + v) * Kl_ + k];
            double sum = 0.0;
            for (double x : row) sum += x;
            for (double& x : row) x = sum > 0.0 ? x / sum : 1.0 / as_real(K_);
            const uint32_t n = doc_global_totals_[d];
            const double den = n + k_alpha_global_;
            bool has_tokens = false;
            for (const auto& sentence : docs_[d]) has_tokens = has_tokens || !sentence.empty();
            for (uint64_t k = 0; k < Kg_; ++k)
                m.global_doc_topic[d][k] =
                    has_tokens ? (doc_global_[d * Kg_ + k] + s_.alpha_global) / den : 1.0 / as_real(Kg_);
        }
        uint64_t global = 0, local = 0;
        for (uint32_t n : global_totals_) global += n;
        for (uint32_t n : local_totals_) local += n;
        m.global_fraction = global + local == 0 ? 0.0 : as_real(global) / (as_real(global) + as_real(local));
        m.converged = false;
    }

private:
    uint64_t window(size_t d, size_t s, uint64_t r) const { return win_start_[d] + s + r; }
    uint64_t sentence(size_t d, size_t s) const { return sent_start_[d] + s; }

    // Adds (+1) or removes (-1) a token of word w at sentence s of document d, offset r, column j.
    template <int Delta>
    [[gnu::always_inline]] void update(size_t d, size_t s, uint32_t w, uint64_t r, uint64_t j) {
        const uint32_t delta = static_cast<uint32_t>(Delta);  // -1 wraps: unsigned arithmetic subtracts
        const uint64_t v = window(d, s, r);
        sentence_window_[sentence(d, s) * T_ + r] += delta;
        // The grain's tables picked without a branch: a draw's grain is not predictable.
        const bool local = j >= Kg_;
        const uint64_t k = local ? j - Kg_ : j;
        double* word = local ? local_word_.data() + size_t{w} * Kl_ : global_word_.data() + size_t{w} * Kg_;
        uint32_t* totals = local ? local_totals_.data() : global_totals_.data();
        double* inv = local ? inv_local_.data() : inv_global_.data();
        const double v_beta = local ? v_beta_local_ : v_beta_global_;
        double* mix = local ? window_local_.data() + v * Kl_ : doc_global_.data() + d * Kg_;
        uint32_t* window_total = local ? window_local_totals_.data() + v : window_global_totals_.data() + v;
        word[k] += Delta;
        totals[k] += delta;
        inv[k] = 1.0 / (totals[k] + v_beta);
        mix[k] += Delta;
        *window_total += delta;
        doc_global_totals_[d] += local ? 0u : delta;
    }

    Terms terms() const {
        return Terms{Kg_,
                     Kl_,
                     T_,
                     s_.beta_global,
                     s_.alpha_global,
                     s_.beta_local,
                     s_.alpha_local,
                     s_.alpha_mix_global,
                     s_.alpha_mix_local,
                     mix_,
                     s_.gamma,
                     k_alpha_global_,
                     k_alpha_local_,
                     inv_global_.data(),
                     inv_local_.data(),
                     inv_mix_.data(),
                     inv_local_den_.data()};
    }

    TokenRows rows(size_t d, size_t s, uint32_t w) const {
        const uint64_t v = window(d, s, 0);
        return TokenRows{global_word_.data() + size_t{w} * Kg_,
                         local_word_.data() + size_t{w} * Kl_,
                         doc_global_.data() + d * Kg_,
                         inv_doc_[doc_global_totals_[d]],
                         window_local_.data() + v * Kl_,
                         window_global_totals_.data() + v,
                         window_local_totals_.data() + v,
                         sentence_window_.data() + sentence(d, s) * T_};
    }

    // Every cache line of the word's two rows (a row of 20 doubles can touch three).
    void prefetch_word(uint32_t w) const {
        const double* gw = global_word_.data() + size_t{w} * Kg_;
        const double* lw = local_word_.data() + size_t{w} * Kl_;
        for (uint64_t k = 0; k < Kg_; k += 8) __builtin_prefetch(gw + k);
        __builtin_prefetch(gw + Kg_ - 1);
        for (uint64_t k = 0; k < Kl_; k += 8) __builtin_prefetch(lw + k);
        __builtin_prefetch(lw + Kl_ - 1);
    }

    // The first word of the first nonempty sentence after sentence s of document d, looking into
    // the next documents, or null at the corpus's end or past a few empty places.
    const uint32_t* next_first_word(size_t d, size_t s) const {
        for (int step = 0; step < 8; ++step) {
            ++s;
            while (s >= docs_[d].size()) {
                if (++d == docs_.size() || ++step == 8) return nullptr;
                s = 0;
            }
            if (!docs_[d][s].empty()) return docs_[d][s].data();
        }
        return nullptr;
    }

    Rows word_rows(const std::vector<double>& counts, const std::vector<uint32_t>& totals, uint64_t K, double beta,
                   double v_beta) const {
        Rows out(K, std::vector<double>(V_));
        for (uint64_t k = 0; k < K; ++k) {
            const double den = totals[k] + v_beta;
            for (uint64_t w = 0; w < V_; ++w) out[k][w] = (counts[w * K + k] + beta) / den;
        }
        return out;
    }

    const Docs& docs_;
    MgLdaSettings s_;
    uint64_t V_, Kg_, Kl_, T_, K_ = 0;
    double v_beta_global_ = 0, v_beta_local_ = 0, k_alpha_global_ = 0, k_alpha_local_ = 0, mix_ = 0;
    std::vector<uint64_t> win_start_, sent_start_;  // per document: its first window and sentence
    // The counts a weight reads are held as doubles (exact: each is below 2^32), so that forming the
    // weights converts nothing; totals stay 32-bit.
    std::vector<double> global_word_, local_word_;    // V x K_gl, V x K_loc
    std::vector<uint32_t> global_totals_, local_totals_;
    std::vector<double> inv_global_, inv_local_;  // 1 / (n_k + V beta) of each grain's topics
    std::vector<double> doc_global_;              // D x K_gl
    std::vector<uint32_t> doc_global_totals_;     // D
    // For every count n a document can hold, 1 / (n + K_gl alpha_global); for every count a window
    // can hold, the reciprocals Terms::inv_mix and inv_local_den
    std::vector<double> inv_doc_, inv_mix_, inv_local_den_;
    std::vector<double> window_local_;            // windows x K_loc
    std::vector<uint32_t> window_local_totals_, window_global_totals_;
    std::vector<uint32_t> sentence_window_;  // sentences x T
    std::vector<uint64_t> offsets_, columns_;  // every token's window offset and column, corpus order
    std::vector<double> A_, B_, Q_, shares_, weights_, row_sums_;  // one token's factors and table
    std::vector<double> blocks_;  // sums of the blocks of four of a draw's section
    std::vector<double> runs_;    // running sums of a draw's rows or blocks
    std::vector<double> trace_windows_;  // the trace's window terms of one document (TraceWindows)
    std::vector<double> trace_factors_;  // and its sentences' factors
    uint64_t trace_stride_ = 0;
    std::vector<double> word_local_;   // the trace's B of every word
    std::vector<double> word_global_;  // the trace's global term of each word in the current document
    std::vector<uint64_t> word_stamp_;  // which document (and trace) word_global_ belongs to
    std::vector<uint32_t> doc_words_;   // the trace's distinct words of one document (and a spare place)
    uint64_t trace_stamp_ = 0;
};

double held_in_loglik(const Sampler& sampler) { return const_cast<Sampler&>(sampler).loglik(); }

std::optional<std::string> settings_problem(const MgLdaSettings& s) {
    if (s.num_global_topics == 0 || s.num_local_topics == 0)
        return "num_global_topics and num_local_topics must both be >= 1";
    if (s.window == 0) return "window (T) must be >= 1";
    const std::pair<const char*, double> priors[] = {
        {"alpha_global", s.alpha_global}, {"alpha_local", s.alpha_local}, {"alpha_mix_global", s.alpha_mix_global},
        {"alpha_mix_local", s.alpha_mix_local}, {"beta_global", s.beta_global}, {"beta_local", s.beta_local},
        {"gamma", s.gamma}};
    for (const auto& [name, value] : priors)
        if (!checks::finite_positive(value)) return fmt::format("{} must be finite and > 0", name);
    return std::nullopt;
}

void check_sizes(const Docs& docs, uint64_t window) {
    uint64_t tokens = 0;
    for (const auto& doc : docs) {
        uint64_t windows = 0;
        if (__builtin_add_overflow(doc.size(), window - 1, &windows))
            throw ValueError(fmt::format("window (T) = {} is too large: a document of {} sentences would have more "
                                         "windows than 64 bits can number",
                                         window, doc.size()));
        for (const auto& sentence : doc) tokens += sentence.size();
    }
    if (tokens > std::numeric_limits<uint32_t>::max())
        throw ValueError(fmt::format(
            "MGLDA counts tokens in 32 bits: the corpus has {} tokens, more than 4294967295", tokens));
}

MgLdaModel fit(const Docs& docs, uint64_t V, const MgLdaSettings& s, uint64_t iters, const ProgressFn& progress,
               rng::ChaCha8& g) {
    MORVEL_ASSERT(!settings_problem(s), "MGLDA fit: settings not checked");
    Sampler sampler(docs, V, s);
    sampler.initialize(g);
    MgLdaModel m;
    const uint64_t every = std::max<uint64_t>(iters / 25, 1);
    for (uint64_t i = 0; i < iters; ++i) {
        sampler.sweep(g);
        if (i % every == 0 || i == iters - 1) m.fit_history.emplace_back(i + 1, held_in_loglik(sampler));
        // A report draws nothing, so a listener cannot change the result.
        const bool go_on = progress.is_set() ? progress.bare(i + 1, iters) : progress.keep_going();
        if (!go_on) break;
    }
    sampler.estimates(m);
    return m;
}

std::vector<std::string> default_topic_names(uint64_t num_global, uint64_t num_local) {
    std::vector<std::string> names;
    for (uint64_t i = 0; i < num_global; ++i) names.push_back(fmt::format("global_{}", i));
    for (uint64_t i = 0; i < num_local; ++i) names.push_back(fmt::format("local_{}", i));
    return names;
}

// ---- the object

void MgLdaState::validate() const {
    if (auto problem = settings_problem(settings)) save::invalid(*problem);
    const uint64_t Kg = settings.num_global_topics, Kl = settings.num_local_topics;
    const uint64_t K = topic_count();
    if (K == 0) save::invalid("num_global_topics + num_local_topics overflows");
    corpus::require_valid(fit.corpus);
    const uint64_t V = fit.vocabulary.size(), D = fit.doc_names.size();
    if (fit.corpus) save::require_len("vocabulary", V, fit.corpus->vocabulary.size());
    auto shape = [](const char* what, const std::optional<Rows>& m, uint64_t rows, uint64_t cols) {
        if (!m) return;
        save::require_len(what, m->size(), rows);
        for (const auto& r : *m) save::require_len(what, r.size(), cols);
    };
    shape("global_topic_word", fit.global_topic_word, Kg, V);
    shape("local_topic_word", fit.local_topic_word, Kl, V);
    shape("topic_word", fit.topic_word, K, V);
    shape("doc_topic", fit.doc_topic, D, K);
    shape("global_doc_topic", fit.global_doc_topic, D, Kg);
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), K);
}

void MgLdaState::loaded() {
    if (fit.fitted) return;
    fit.global_topic_word.reset();
    fit.local_topic_word.reset();
    fit.topic_word.reset();
    fit.doc_topic.reset();
    fit.global_doc_topic.reset();
    fit.global_fraction.reset();
    fit.fit_history.reset();
    fit.converged.reset();
}

uint64_t MgLdaState::topic_count() const {
    uint64_t k = 0;
    if (__builtin_add_overflow(settings.num_global_topics, settings.num_local_topics, &k)) return 0;
    return k;
}

const Rows& MgLdaState::matrix(const std::optional<Rows>& m, const char* what) const {
    return save::loaded_result(m, what);
}

void MgLdaState::store(MgLdaModel model, corpus::Corpus corpus, uint64_t num_docs) {
    MgLdaFit f;
    f.fitted = true;
    f.topic_names = default_topic_names(settings.num_global_topics, settings.num_local_topics);
    f.doc_names.reserve(num_docs);
    for (uint64_t d = 0; d < num_docs; ++d) f.doc_names.push_back(fmt::format("doc_{}", d));
    f.vocabulary = corpus.vocabulary;
    f.corpus = std::move(corpus);
    f.global_topic_word = std::move(model.global_topic_word);
    f.local_topic_word = std::move(model.local_topic_word);
    f.topic_word = std::move(model.topic_word);
    f.doc_topic = std::move(model.doc_topic);
    f.global_doc_topic = std::move(model.global_doc_topic);
    f.global_fraction = model.global_fraction;
    f.fit_history = std::move(model.fit_history);
    f.converged = model.converged;
    fit = std::move(f);
}

}  // namespace morvel::mg_lda
