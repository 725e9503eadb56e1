// Binding helpers every encoder-decoder class shares: the prior and contrastive options, and the
// deprecated `em_tol` alias of `convergence_tol`.
#pragma once
#include <optional>
#include <string>

#include "models/prodlda/network.h"

namespace morvel::python::neural {

// The engine's options from the settings: the prior named exactly ("laplace", "dirichlet",
// "stick_breaking"); the contrastive weight (>= 0, finite) and temperature (> 0, finite) checked
// only when the term is on. ValueError with the documented messages otherwise.
prodlda::AvitmOptions build_avitm_options(const std::string& prior, bool contrastive, double weight, double temp);

// The effective tolerance: `convergence_tol` unless it is 0 and `em_tol` was given. A given
// `em_tol` first warns "{cls}(em_tol=) is deprecated; use convergence_tol= instead"
// (DeprecationWarning, stack level 2; a warning turned into an error propagates). The result is
// then checked: finite and >= 0, reported under "convergence_tol".
double fold_em_tol(const char* cls, double convergence_tol, std::optional<double> em_tol);

}  // namespace morvel::python::neural
