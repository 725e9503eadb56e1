// ln Gamma(x) by shifting the argument up and applying a short Stirling series. Two variants
// differ only in the shift threshold, which changes results in the last bits; every model keeps
// the variant its likelihoods were defined with.
#pragma once

namespace morvel {

namespace output {
// Shift up to x >= 2: the LDA count-state likelihood, SeededLDA and TopicsOverTime.
double log_gamma(double x);
}  // namespace output

namespace mathfun {
// Shift up to x >= 10: every other model that needs ln Gamma.
double log_gamma(double x);
}  // namespace mathfun

}  // namespace morvel
