// Numeric pieces every neural family is built from: softmax, the uniform weight initialiser, the
// embedding-based word distribution, the Adam optimiser state and step, and the time average of a
// topic-word tensor. Serial, allocation only for results, and exact to the last bit: callers
// compare fits across machines, so nothing here reorders a sum or fuses a multiply-add.
// (The standard normal draw is rng::normal_box_muller.)
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/rng.h"
#include "math/powi.h"

namespace morvel::detm {

// T lists of K rows of L (or V) doubles.
using Nested3 = std::vector<std::vector<std::vector<double>>>;

// exp(x - max) / sum, summed in index order, no floor on the sum. A NaN never becomes the maximum.
std::vector<double> softmax(std::span<const double> values);
// The same into `out` (as long as `values`; it may be `values` itself), for loops that must not
// allocate per row.
void softmax_into(std::span<const double> values, std::span<double> out);

// Word distribution of one topic embedding a over the embedding table rho (V rows): the log-sum-exp
// form, which differs from softmax in the last bits. Each logit uses the common prefix of rho[v]
// and a, so rows of any length are accepted.
std::vector<double> beta_row(std::span<const std::vector<double>> rho, std::span<const double> a);
// beta_row of every row of `rows` (all of one length), the same bits as one call per row, as one
// ordered product over rho: for the many topic rows of one model, where rho is large.
std::vector<std::vector<double>> beta_rows(std::span<const std::vector<double>> rho,
                                           std::span<const std::span<const double>> rows,
                                           std::span<const double> rho_t = {});
// rho transposed to A x V, entries past a row's end zero: beta_rows' operand for rows of width A,
// built once by callers whose rho is fixed over many calls (else beta_rows builds it).
std::vector<double> transpose_rho(std::span<const std::vector<double>> rho, size_t A);
// The logits of beta_row into `logit` (V long) and their log-sum-exp max + ln(sum exp(x - max)),
// so beta_row[v] = exp(logit[v] - lse). V = 0 gives -inf.
double beta_logits(std::span<const std::vector<double>> rho, std::span<const double> a, std::span<double> logit);

// max + ln(sum exp(x - max)), the sum in index order (beta_logits' second value); -inf for no
// values.
double log_sum_exp(std::span<const double> logit);

namespace detail {
// Appends ((unit_real(w) * 2) + (-1)) * c for each of the n 64-bit outputs w whose 32-bit words
// (low first) are in `words`: kaiming's map, with its bits.
void append_uniform_pm1(const uint32_t* words, size_t n, double c, std::vector<double>& out);
// Asks for huge pages under the reserved, untouched storage of `out` (a hint, from 2 MiB up):
// a table of millions of weights then faults in a few hundred pages instead of some hundred
// thousand.
void advise_huge(std::vector<double>& out);
}  // namespace detail

// n weights uniform in [-c, c), c = 1 / sqrt(max(fan_in, 1)); exactly one 64-bit output each, so
// n = 0 leaves the generator untouched and split calls equal one call.
template <rng::Generator G>
std::vector<double> kaiming(size_t n, uint64_t fan_in, G& g) {
    const double c = 1.0 / std::sqrt(static_cast<double>(std::max<uint64_t>(fan_in, 1)));
    std::vector<double> out;
    out.reserve(n);
    detail::advise_huge(out);
    if constexpr (std::same_as<G, rng::ChaCha8>) {
        // The outputs in runs from the block-wise fill (the same stream), then mapped.
        constexpr size_t kRun = 512;
        uint32_t words[2 * kRun];
        for (size_t i0 = 0; i0 < n; i0 += kRun) {
            const size_t r = std::min(kRun, n - i0);
            g.fill_u32(words, 2 * r);
            detail::append_uniform_pm1(words, r, c, out);
        }
    } else {
        for (size_t i = 0; i < n; ++i) out.push_back(((rng::uniform_real(g) * 2.0) + (-1.0)) * c);
    }
    return out;
}

// base^e by square-and-multiply (low bit first): bit-stable where pow need not be.
using mathfun::powi;

// Optimiser state of one parameter tensor (beta1 0.9 unless given, beta2 0.999, epsilon 1e-8).
struct Adam {
    std::vector<double> m;
    std::vector<double> v;
    uint64_t t = 0;
    double lr = 0.0;
    double wdecay = 0.0;
    double beta1 = 0.9;

    // Zero moments of length n. (`new` is reserved in C++.)
    static Adam make(size_t n, double lr, double wdecay, double beta1 = 0.9);

    // One step: t advances even when nothing is updated; only the common prefix of m, v, param
    // and grad moves. Weight decay is an L2 term added into the gradient.
    void step(std::span<double> param, std::span<const double> grad);
};

// The Adam step of a T x K x L tensor, in the order of its flattening (t, then k, rows whole).
// Both tensors must have exactly that shape (a Panic otherwise, before anything moves).
void step3d(Adam& state, Nested3& param, const Nested3& grad, size_t T, size_t K, size_t L);

// K rows of V: the mean over the stored time slices of beta (T x K x V), scaled by the reciprocal
// of max(num_times, 1). Entries a short slice does not have count as 0.
std::vector<std::vector<double>> topic_word_mean(const Nested3& beta, size_t num_topics,
                                                 size_t vocab_size, uint64_t num_times);

}  // namespace morvel::detm
