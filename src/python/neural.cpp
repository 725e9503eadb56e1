#include "python/neural.h"

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "python/frame/checks.h"

namespace morvel::python::neural {

prodlda::AvitmOptions build_avitm_options(const std::string& prior, bool contrastive, double weight, double temp) {
    prodlda::AvitmOptions o;
    if (prior == "laplace")
        o.prior = prodlda::Prior::Laplace;
    else if (prior == "dirichlet")
        o.prior = prodlda::Prior::Dirichlet;
    else if (prior == "stick_breaking")
        o.prior = prodlda::Prior::StickBreaking;
    else
        throw ValueError(fmt::format(R"(prior must be "laplace", "dirichlet", or "stick_breaking", got {})",
                                     quote(prior)));
    if (contrastive) {
        if (!(weight == 0.0 || checks::finite_positive(weight)))
            throw ValueError("contrastive_weight must be >= 0 and finite");
        if (!checks::finite_positive(temp)) throw ValueError("contrastive_temp must be > 0 and finite");
    }
    o.contrastive_weight = weight;
    o.contrastive_temp = temp;
    o.contrastive = contrastive;
    return o;
}

double fold_em_tol(const char* cls, double convergence_tol, std::optional<double> em_tol) {
    double tol = convergence_tol;
    if (em_tol) {
        const std::string message = fmt::format("{}(em_tol=) is deprecated; use convergence_tol= instead", cls);
        warn_deprecated(message.c_str());
        // NaN is not equal to 0, so a NaN convergence_tol is kept (and refused below).
        if (convergence_tol == 0.0) tol = *em_tol;
    }
    return ensure_finite_nonneg("convergence_tol", tol);
}

}  // namespace morvel::python::neural
