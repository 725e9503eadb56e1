#include "models/ideal_point/tbip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include "base/error.h"
#include "base/parallel.h"
#include "math/powi.h"
#include "math/vexp.h"

namespace morvel::tbip {

namespace {

constexpr size_t kMaxChunks = 16;
constexpr double kRateFloor = 1e-7;
constexpr double kExpClamp = 8.0;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr size_t kUpdateSlice = 4096;  // elements of a dense Adam step per task

void check_batch(const Batch& b, size_t K, size_t V) {
    const size_t B = b.docs.size(), A = b.x.size();
    MORVEL_ASSERT(b.theta.size() / (K ? K : 1) == B && b.theta.size() == B * K, "elbo_and_grads: theta is not B x K");
    MORVEL_ASSERT(b.beta.size() == K * V && b.eta.size() == K * V, "elbo_and_grads: beta or eta is not K x V");
    MORVEL_ASSERT(b.doc_author.size() == b.documents.size(), "elbo_and_grads: one author per document expected");
    for (uint64_t d : b.docs) {
        MORVEL_ASSERT(d < b.documents.size(), "elbo_and_grads: document index past the documents");
        MORVEL_ASSERT(b.doc_author[d] < A, "elbo_and_grads: author index past the ideal points");
        for (uint32_t w : b.documents[d]) MORVEL_ASSERT(w < V, "elbo_and_grads: word id past the vocabulary");
    }
}

// Four lanes of IEEE arithmetic: the AVX2 clone and the default one (two SSE2 halves) give the
// same bits. Vectors never cross a call between the clones.
using v4d = double __attribute__((vector_size(32)));
using v4l = int64_t __attribute__((vector_size(32)));

// (By reference: a vector passed by value would change the calling convention between clones.)
[[gnu::always_inline]] inline void load4(v4d& v, const double* p) { std::memcpy(&v, p, sizeof v); }
[[gnu::always_inline]] inline void store4(double* p, const v4d& v) { std::memcpy(p, &v, sizeof v); }

// rates[t] += (th * b[t]) * e[t] for t < w.
__attribute__((target_clones("avx2", "default"))) void add_rates(double* rates, double th, const double* b,
                                                                 const double* e, size_t w) {
    const v4d t4 = {th, th, th, th};
    size_t t = 0;
    for (; t + 4 <= w; t += 4) {
        v4d r4, b4, e4;
        load4(r4, rates + t);
        load4(b4, b + t);
        load4(e4, e + t);
        store4(rates + t, r4 + t4 * b4 * e4);
    }
    for (; t < w; ++t) rates[t] += th * b[t] * e[t];
}

// One topic's words [0, w) of a position: with q = resid * th * b * e, gb += q / b, and where
// |x h| <= 8 (the exponent unclamped) ge += x q; the running sums of q (theta) and h q (the
// position, unclamped words only) are kept in four lanes, word t in lane t mod 4. A clamped word
// adds +0 to ge and to the position sum, which leaves both as they were: neither can be -0, as
// they start at +0.
__attribute__((target_clones("avx2", "default"))) void gradient_row(const double* resid, double th, double x,
                                                                    const double* b, const double* e, const double* h,
                                                                    double* gb, double* ge, double* theta_sum,
                                                                    double* x_sum, size_t w) {
    const v4d t4 = {th, th, th, th}, x4 = {x, x, x, x}, clamp4 = {kExpClamp, kExpClamp, kExpClamp, kExpClamp};
    const v4l magnitude = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};  // all but the sign bit
    v4d st, sx;
    load4(st, theta_sum);
    load4(sx, x_sum);
    size_t t = 0;
    for (; t + 4 <= w; t += 4) {
        v4d r4, b4, e4, h4, gb4, ge4;
        load4(r4, resid + t);
        load4(b4, b + t);
        load4(e4, e + t);
        load4(h4, h + t);
        load4(gb4, gb + t);
        load4(ge4, ge + t);
        const v4d q = r4 * t4 * b4 * e4;
        store4(gb + t, gb4 + q / b4);
        st += q;
        const v4d xh = x4 * h4;
        const v4l keep = reinterpret_cast<v4d>(reinterpret_cast<v4l>(xh) & magnitude) <= clamp4;
        store4(ge + t, ge4 + reinterpret_cast<v4d>(keep & reinterpret_cast<v4l>(x4 * q)));
        sx += reinterpret_cast<v4d>(keep & reinterpret_cast<v4l>(h4 * q));
    }
    for (size_t lane = 0; t < w; ++t, ++lane) {
        const double q = resid[t] * th * b[t] * e[t];
        gb[t] += q / b[t];
        st[lane] += q;
        if (std::fabs(x * h[t]) <= kExpClamp) {
            ge[t] += x * q;
            sx[lane] += h[t] * q;
        }
    }
    store4(theta_sum, st);
    store4(x_sum, sx);
}

double lane_sum4(const double* l) { return (l[0] + l[1]) + (l[2] + l[3]); }

// Exponentials held per word tile: the tile is as wide as fits this many bytes for the batch's
// distinct authors, between kMinTile and kMaxTile words and a multiple of four, so every word keeps
// its lane of the running sums whatever the width.
constexpr size_t kExpoBytes = size_t{4} << 20;
constexpr size_t kMinTile = 16, kMaxTile = 256;

size_t tile_width(size_t authors, size_t K) {
    const size_t per_word = std::max<size_t>(authors * K, 1) * sizeof(double);
    return std::clamp(kExpoBytes / per_word, kMinTile, kMaxTile) / 4 * 4;
}

// One chunk, positions [begin, end) of the batch, walked one word tile at a time (the tile's
// slices of beta, eta and the two gradient tables stay in cache over the chunk's positions). Per
// position and word the rate sums its topics in order and the likelihood its words in order; the
// sums of the theta and position gradients run in four lanes, added at the end (the theta sum then
// divided by theta once).
class ChunkPass {
public:
    ChunkPass(const Batch& b, size_t K, size_t V, size_t begin, size_t end, size_t tile)
        : b_(b), K_(K), V_(V), begin_(begin), n_(end - begin), first_(n_ + 1, 0), next_(n_), ll_(n_, 0.0),
          theta_sums_(n_ * K * 4, 0.0), x_sums_(n_ * 4, 0.0), counts_(tile), rates_(tile), resid_(tile) {
        out_.grad_beta.assign(K * V, 0.0);
        out_.grad_eta.assign(K * V, 0.0);
        out_.grad_x.assign(b.x.size(), 0.0);
        out_.grad_theta.assign(n_ * K, 0.0);
        out_.start = begin;
        // Every position's distinct words, ascending, with their counts, in one flat list.
        for (size_t i = 0; i < n_; ++i) {
            const auto& doc = b.documents[b.docs[begin + i]];
            const size_t from = words_.size();
            words_.insert(words_.end(), doc.begin(), doc.end());
            std::sort(words_.begin() + static_cast<std::ptrdiff_t>(from), words_.end());
            size_t kept = from;
            for (size_t j = from; j < words_.size(); ++j) {
                if (kept > from && words_[kept - 1] == words_[j]) {
                    word_counts_.back() += 1.0;
                    continue;
                }
                words_[kept++] = words_[j];
                word_counts_.push_back(1.0);
            }
            words_.resize(kept);
            next_[i] = from;
            first_[i + 1] = kept;
        }
    }

    // Words [v0, v0 + w); expo(a) gives author a's K x w exponentials of the tile.
    template <class Expo>
    void tile(size_t v0, size_t w, Expo&& expo) {
        const size_t K = K_, V = V_;
        const double* beta = b_.beta.data();
        const double* eta = b_.eta.data();
        for (size_t i = 0; i < n_; ++i) {
            const uint64_t a = b_.doc_author[b_.docs[begin_ + i]];
            const double x = b_.x[a];
            const double* theta = b_.theta.data() + (begin_ + i) * K;
            const double* e = expo(a);
            std::fill_n(counts_.begin(), w, 0.0);
            for (size_t& j = next_[i]; j < first_[i + 1] && words_[j] < v0 + w; ++j)
                counts_[words_[j] - v0] = word_counts_[j];

            std::fill_n(rates_.begin(), w, 0.0);
            for (size_t k = 0; k < K; ++k) add_rates(rates_.data(), theta[k], beta + k * V + v0, e + k * w, w);
            double lli = ll_[i];
            for (size_t t = 0; t < w; ++t) {
                const double rate = kRateFloor + rates_[t];
                // c ln(rate) is +-0 for an absent word with a finite rate: no logarithm then.
                lli += (counts_[t] != 0.0 || !(rate < kInf) ? counts_[t] * std::log(rate) : 0.0) - rate;
                resid_[t] = counts_[t] / rate - 1.0;
            }
            ll_[i] = lli;

            for (size_t k = 0; k < K; ++k)
                gradient_row(resid_.data(), theta[k], x, beta + k * V + v0, e + k * w, eta + k * V + v0,
                             out_.grad_beta.data() + k * V + v0, out_.grad_eta.data() + k * V + v0,
                             theta_sums_.data() + (i * K + k) * 4, x_sums_.data() + i * 4, w);
        }
    }

    Partial finish() {
        for (size_t i = 0; i < n_; ++i) {
            out_.loglik += ll_[i];
            out_.grad_x[b_.doc_author[b_.docs[begin_ + i]]] += lane_sum4(x_sums_.data() + i * 4);
            const double* theta = b_.theta.data() + (begin_ + i) * K_;
            for (size_t k = 0; k < K_; ++k)
                out_.grad_theta[i * K_ + k] = lane_sum4(theta_sums_.data() + (i * K_ + k) * 4) / theta[k];
        }
        return std::move(out_);
    }

private:
    const Batch& b_;
    size_t K_, V_, begin_, n_;
    Partial out_;
    std::vector<uint32_t> words_;
    std::vector<double> word_counts_;
    std::vector<size_t> first_, next_;
    std::vector<double> ll_, theta_sums_, x_sums_, counts_, rates_, resid_;
};

// The shared adaptive-moment update of elements [begin, end); gradient i at grads[i - begin].
void update(Adam& opt, double b1, double b2, double* p, const double* grads, size_t begin, size_t end) {
    double* m = opt.m.data();
    double* v = opt.v.data();
    for (size_t i = begin; i < end; ++i) {
        const double gi = grads[i - begin];
        m[i] = 0.9 * m[i] + (1.0 - 0.9) * gi;
        v[i] = 0.999 * v[i] + (1.0 - 0.999) * (gi * gi);
        p[i] = p[i] + (m[i] / (1.0 - b1)) * opt.lr / (std::sqrt(v[i] / (1.0 - b2)) + 1e-8);
    }
}

// Advances t and returns (0.9^t, 0.999^t), t taken as a 32-bit count.
std::pair<double, double> advance(Adam& opt) {
    opt.t += 1;
    const uint32_t t = static_cast<uint32_t>(opt.t);
    return {mathfun::powi(0.9, t), mathfun::powi(0.999, t)};
}

}  // namespace

std::vector<Partial> elbo_and_grads(const Batch& batch, size_t K, size_t V) {
    check_batch(batch, K, V);
    const size_t B = batch.docs.size();
    if (B == 0) return {};
    const size_t chunks = std::min(B, kMaxChunks);
    const size_t h = (B + chunks - 1) / chunks;

    // The exponentials depend on the author's sample only: computed once per tile for each distinct
    // author of the batch and read by every chunk (each value is the same whoever computes it).
    std::vector<uint64_t> authors;
    std::vector<size_t> slot(batch.x.size(), SIZE_MAX);
    for (uint64_t d : batch.docs) {
        const uint64_t a = batch.doc_author[d];
        if (slot[a] == SIZE_MAX) {
            slot[a] = authors.size();
            authors.push_back(a);
        }
    }
    const size_t tile = tile_width(authors.size(), K);
    std::vector<double> expo(authors.size() * K * tile);

    std::vector<std::unique_ptr<ChunkPass>> passes(chunks);
    par::for_each_index(chunks, 1, [&](size_t c) {
        passes[c] = std::make_unique<ChunkPass>(batch, K, V, std::min(B, c * h), std::min(B, (c + 1) * h), tile);
    });
    for (size_t v0 = 0; v0 < V; v0 += tile) {
        const size_t w = std::min(tile, V - v0);
        par::for_each_index(authors.size(), 1, [&](size_t j) {
            const double x = batch.x[authors[j]];
            double* e = expo.data() + j * K * w;
            for (size_t k = 0; k < K; ++k) {
                const double* hk = batch.eta.data() + k * V + v0;
                for (size_t t = 0; t < w; ++t) e[k * w + t] = std::clamp(hk[t] * x, -kExpClamp, kExpClamp);
            }
            vexp::exp_inplace(e, K * w);
        });
        par::for_each_index(chunks, 1, [&](size_t c) {
            passes[c]->tile(v0, w, [&](uint64_t a) { return expo.data() + slot[a] * K * w; });
        });
    }
    std::vector<Partial> out(chunks);
    par::for_each_index(chunks, 1, [&](size_t c) {
        out[c] = passes[c]->finish();
        out[c].start = c * h;
        passes[c].reset();
    });
    return out;
}

void Adam::step(std::span<double> params, std::span<const double> grads) {
    MORVEL_ASSERT(params.size() == m.size() && grads.size() == m.size() && v.size() == m.size(),
                  "Adam step: parameters, gradients and moments differ in length");
    const auto [b1, b2] = advance(*this);
    // Elements are independent: slices on the pool give the same bits.
    par::for_each_chunk(params.size(), kUpdateSlice, [&, b1 = b1, b2 = b2](size_t lo, size_t hi) {
        update(*this, b1, b2, params.data(), grads.data() + lo, lo, hi);
    });
}

void step_sparse(Adam& opt, std::span<double> params, std::span<const double> grads,
                 std::span<const uint64_t> rows, size_t width) {
    const size_t n = opt.m.size();
    MORVEL_ASSERT(params.size() == n && grads.size() == n && opt.v.size() == n,
                  "sparse Adam step: parameters, gradients and moments differ in length");
    for (uint64_t r : rows)
        MORVEL_ASSERT(width == 0 || (r < n / width && (r + 1) * width <= n), "sparse Adam step: row out of range");
    const auto [b1, b2] = advance(opt);
    if (width == 0) return;
    std::unordered_set<uint64_t> seen;
    seen.reserve(rows.size());
    for (uint64_t r : rows) {
        if (!seen.insert(r).second) continue;
        update(opt, b1, b2, params.data(), grads.data() + r * width, r * width, (r + 1) * width);
    }
}

void step_rows(Adam& opt, std::span<double> params, std::span<const double> grads, std::span<const uint64_t> rows,
               size_t width) {
    const size_t n = opt.m.size();
    MORVEL_ASSERT(params.size() == n && opt.v.size() == n && grads.size() == rows.size() * width,
                  "row Adam step: parameters, gradients and moments differ in length");
    for (uint64_t r : rows)
        MORVEL_ASSERT(width == 0 || (r < n / width && (r + 1) * width <= n), "row Adam step: row out of range");
    const auto [b1, b2] = advance(opt);
    for (size_t j = 0; j < rows.size(); ++j)
        update(opt, b1, b2, params.data(), grads.data() + j * width, rows[j] * width, (rows[j] + 1) * width);
}

double ln_gamma(double x) {
    constexpr double kPi = 3.141592653589793;
    constexpr double kLnPi = 1.1447298858494002;
    if (x < 0.5) return kLnPi - std::log(std::sin(kPi * x)) - ln_gamma(1.0 - x);
    static constexpr double kCoef[8] = {676.5203681218851,     -1259.1392167224028,  771.3234287776531,
                                        -176.6150291621406,    12.507343278686905,   -0.13857109526572012,
                                        9.984369578019572e-6, 1.5056327351493116e-7};
    const double y = x - 1.0;
    double s = 0.9999999999998099;
    for (int j = 1; j <= 8; ++j) s += kCoef[j - 1] / (y + static_cast<double>(j));
    const double t = (y + 7.0) + 0.5;
    return 0.9189385332046728 + (y + 0.5) * std::log(t) - t + std::log(s);
}

std::vector<std::vector<double>> TbipModel::topic_word() const {
    const size_t K = num_topics, V = vocab_size;
    MORVEL_ASSERT(params.mu_beta.size() == K * V, "topic_word: mu_beta is not K x V");
    std::vector<std::vector<double>> out(K, std::vector<double>(V));
    for (size_t k = 0; k < K; ++k) {
        std::vector<double>& row = out[k];
        double s = 0.0;
        for (size_t v = 0; v < V; ++v) {
            row[v] = std::exp(params.mu_beta[k * V + v]);
            s += row[v];
        }
        const double denom = std::max(s, 1e-300);
        for (double& w : row) w /= denom;
    }
    return out;
}

}  // namespace morvel::tbip
