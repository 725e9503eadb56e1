// The elastic-net prevalence M-step: each latent column regressed on the design by an
// elastic-net path (coordinate descent on the standardised design, unpenalised intercept),
// keeping the penalty with the lowest AIC.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "models/ctm/model.h"

namespace morvel::ctm {

// x: D rows of P (column 0 the intercept, whose values are never read); eta: at least D rows of
// `n` latent means. Returns P rows of n, row 0 the intercepts, on the scale of x.
// gamma_enet is the L1 share of the penalty (floored at 1e-6). The responses are fitted in
// parallel on the calling thread's pool; the result does not depend on its size.
// The path's selection criterion: 2 df + D ln(RSS / D), or 2 df - 709.782712893384 D for a
// perfect fit (RSS = 0), which therefore wins over any comparable fit with RSS > 0.
double enet_aic(double rss, double df, double rows);

Rows fit_gamma_enet(std::span<const std::vector<double>> x, std::span<const std::vector<double>> eta, size_t p,
                    double gamma_enet, size_t n);

}  // namespace morvel::ctm
