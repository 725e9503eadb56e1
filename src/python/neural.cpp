#include "python/neural.h"

#include <cmath>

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

Params<prodlda::ProdldaSettings> avitm_params() {
    using prodlda::ProdldaSettings;
    return {
        count_positional("num_topics", &ProdldaSettings::num_topics),
        keyword("alpha", "1.0", &ProdldaSettings::alpha),
        keyword("hidden_size", "100", &ProdldaSettings::hidden_size),
        keyword("dropout", "0.2", &ProdldaSettings::dropout),
        keyword("batch_size", "200", &ProdldaSettings::batch_size),
        keyword("lr", "0.002", &ProdldaSettings::lr),
        keyword("convergence_tol", "0.0", &ProdldaSettings::convergence_tol),
        keyword("seed", "13", &ProdldaSettings::seed),
        shown_as(keyword("prior", "'laplace'", &ProdldaSettings::prior), "..."),
        keyword("contrastive", "False", &ProdldaSettings::contrastive),
        keyword("contrastive_weight", "0.5", &ProdldaSettings::contrastive_weight),
        keyword("contrastive_temp", "0.5", &ProdldaSettings::contrastive_temp),
    };
}

void check_avitm_settings(const prodlda::ProdldaSettings& s) {
    if (s.num_topics < 2) throw ValueError("need at least 2 topics");
    if (!checks::finite_positive(s.alpha)) throw ValueError("alpha must be > 0");
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
    if (!(s.dropout >= 0.0 && s.dropout < 1.0)) throw ValueError("dropout must be in [0, 1)");
    ensure_finite_pos("lr", s.lr);
    if (s.hidden_size < 1) throw ValueError("hidden_size must be >= 1");
    if (s.batch_size < 1) throw ValueError("batch_size must be >= 1");
    build_avitm_options(s.prior, s.contrastive, s.contrastive_weight, s.contrastive_temp);
}

void require_finite_result(const char* cls, const char* what, std::span<const double> values, const char* setting) {
    for (double v : values)
        if (!std::isfinite(v))
            throw ValueError(fmt::format("{} fit diverged: {} is not finite ({} too large?)", cls, what, setting));
}

void require_finite_result(const char* cls, const char* what, const std::vector<std::vector<double>>& rows,
                           const char* setting) {
    for (const auto& r : rows) require_finite_result(cls, what, std::span<const double>(r), setting);
}

void require_finite_network(const char* cls, const prodlda::ProdldaModel& m, const char* setting) {
    m.weights.tensors([&](const prodlda::Vec& t) { require_finite_result(cls, "a network weight", t, setting); });
    require_finite_result(cls, "doc_topic", m.doc_topic, setting);
}

Rows parse_doc_embeddings(nb::handle x, size_t documents, size_t V) {
    Rows rows = parse_features(x);
    if (rows.size() != documents)
        throw ValueError(fmt::format(
            "doc_embeddings has {} rows but corpus has {} documents{}", rows.size(), documents,
            rows.size() == V ? " (this equals the vocabulary size -- did you pass WORD embeddings? CombinedTM and "
                               "ZeroShotTM take document/sentence embeddings, one row per document, not the word "
                               "embeddings ETM/EmbeddingLDA use)"
                             : ""));
    error::check_all_finite_2d("doc_embeddings", rows);
    return rows;
}

}  // namespace morvel::python::neural
