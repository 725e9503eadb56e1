// ln Gamma(x) by shifting the argument up and applying a short Stirling series. Two variants
// differ only in the shift threshold, which changes results in the last bits; every model keeps
// the variant its likelihoods were defined with.
#pragma once
#include <cstdint>
#include <vector>

namespace morvel {

namespace output {
// Shift up to x >= 2: the LDA count-state likelihood, SeededLDA and TopicsOverTime.
double log_gamma(double x);
}  // namespace output

namespace mathfun {
// Shift up to x >= 10: every other model that needs ln Gamma.
double log_gamma(double x);

// log_gamma at count + offset for integer counts (the prior-shifted counts of the collapsed
// samplers), tabulated for counts below `size`, with the arguments rounded exactly as the direct
// calls round them: a lookup never changes a bit of the result, it only skips the series.
class ShiftedLogGamma {
public:
    ShiftedLogGamma(double offset, uint64_t size);

    // log_gamma(n + offset).
    double at(uint64_t n) const {
        return n < vals_.size() ? vals_[n] : log_gamma(static_cast<double>(n) + offset_);
    }
    // log_gamma((n + offset) + c), both sums rounded in that order. The table answers when that
    // argument is the one tabulated at n + c (rounding may make it differ in the last bit).
    double shifted(uint64_t n, uint64_t c) const {
        const double x = (static_cast<double>(n) + offset_) + static_cast<double>(c);
        const uint64_t m = n + c;
        return m < keys_.size() && keys_[m] == x ? vals_[m] : log_gamma(x);
    }

private:
    double offset_;
    std::vector<double> keys_;  // n + offset
    std::vector<double> vals_;  // log_gamma(keys_[n])
};
}  // namespace mathfun

}  // namespace morvel
