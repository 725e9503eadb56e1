/*
 * Shared checks and conversions for the constructors and fits of the encoder-decoder topic
 * classes. avitm_params defines the constructor table, and check_avitm_settings validates the
 * parsed settings. Part of that validation is a call to build_avitm_options whose result is
 * discarded, so a constructor refuses exactly the prior and contrastive values the engine options
 * would refuse later. fold_em_tol merges the deprecated `em_tol` into the tolerance before the
 * usual finite, non-negative check. After a fit, the require_finite_* helpers inspect the result
 * before it is stored and raise ValueError naming the class, the offending quantity and the
 * setting to change.
 */
#include "python/neural.h"

#include <cmath>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "python/frame/checks.h"

namespace morvel::python::neural {

// Prior names are compared exactly, so "Laplace" is refused. Weight and temperature are copied
// into the options even when `contrastive` is false and they went unchecked. For example,
// contrastive=False with temp=-1 is accepted.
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
        // Zero is allowed separately because finite_positive refuses it. NaN fails both tests and
        // is refused.
        if (!(weight == 0.0 || checks::finite_positive(weight)))
            throw ValueError("contrastive_weight must be >= 0 and finite");
        if (!checks::finite_positive(temp)) throw ValueError("contrastive_temp must be > 0 and finite");
    }
    o.contrastive_weight = weight;
    o.contrastive_temp = temp;
    o.contrastive = contrastive;
    return o;
}

// Example: convergence_tol=0 with em_tol=1e-3 gives 1e-3. convergence_tol=1e-4 with em_tol=1e-3
// keeps 1e-4 but still warns.
double fold_em_tol(const char* cls, double convergence_tol, std::optional<double> em_tol) {
    double tol = convergence_tol;
    if (em_tol) {
        const std::string message = fmt::format("{}(em_tol=) is deprecated; use convergence_tol= instead", cls);
        warn_deprecated(message.c_str());
        // NaN is not equal to 0, so a NaN convergence_tol is kept (and refused below).
        if (convergence_tol == 0.0) tol = *em_tol;
    }
    // The check runs whichever value won. A negative em_tol with convergence_tol=0 is therefore
    // reported under "convergence_tol".
    return ensure_finite_nonneg("convergence_tol", tol);
}

// Shared description texts, reused by the table below and by other classes' tables.
const char* const kNumTopicsDoc = "Number of topics K (at least 2).";
const char* const kAlphaDoc =
    "Concentration of the symmetric Dirichlet prior on each document's topic proportions (finite, > 0). "
    "Smaller values favour documents about few topics. The 'laplace' and 'stick_breaking' priors use its "
    "logistic-normal (Laplace) approximation.";
const char* const kHiddenSizeDoc = "Width of the encoder's two hidden layers (>= 1).";
const char* const kDropoutDoc =
    "Dropout rate of the encoder's hidden layer and of the topic proportions during training, in [0, 1).";
const char* const kBatchSizeDoc =
    "Documents per minibatch (>= 1; 1 trains in pairs, since a single document cannot be batch-normalised). "
    "A last minibatch of one document is skipped in that epoch.";
const char* const kPriorDoc =
    "Prior on the topic proportions: 'laplace' (logistic normal, the softmax of a Gaussian draw), "
    "'dirichlet' (normalised Weibull draws against a Dirichlet(alpha) prior) or 'stick_breaking' (a Gaussian "
    "draw mapped through stick breaking). Exact, lower-case names.";
const char* const kContrastiveDoc =
    "Add a contrastive (InfoNCE) term that pulls each document's sampled topic proportions toward its own "
    "mean proportions and away from the other documents' in the minibatch.";
const char* const kContrastiveWeightDoc =
    "Weight of the contrastive term (finite, >= 0); checked and used only with contrastive=True.";
const char* const kContrastiveTempDoc =
    "Temperature of the contrastive term (finite, > 0); smaller values sharpen it. Checked and used only with "
    "contrastive=True.";
const char* const kEmTolDoc = "Deprecated alias of convergence_tol (warns); used when convergence_tol is left at its default.";

// Table order is the constructor's parameter order. Only num_topics is positional; the strings are
// the defaults shown in the signature.
Params<prodlda::ProdldaSettings> avitm_params() {
    using prodlda::ProdldaSettings;
    return {
        count_positional("num_topics", &ProdldaSettings::num_topics).doc("int", kNumTopicsDoc),
        keyword("alpha", "1.0", &ProdldaSettings::alpha).doc("float", kAlphaDoc),
        keyword("hidden_size", "100", &ProdldaSettings::hidden_size).doc("int", kHiddenSizeDoc),
        keyword("dropout", "0.2", &ProdldaSettings::dropout).doc("float", kDropoutDoc),
        keyword("batch_size", "200", &ProdldaSettings::batch_size).doc("int", kBatchSizeDoc),
        keyword("lr", "0.002", &ProdldaSettings::lr)
            .doc("float", "Learning rate of the Adam optimiser (finite, > 0). A fit whose weights or results stop "
                          "being finite raises ValueError (\"... fit diverged ...\") and keeps the previous "
                          "model. A rate too large can also end in finite but degenerate topics, each on one or "
                          "two words, without an error or a warning: check top_words after raising it."),
        keyword("convergence_tol", "0.0", &ProdldaSettings::convergence_tol)
            .doc("float", "Relative change of the epoch's evidence bound below which the fit stops early (finite, "
                          ">= 0); 0 runs every epoch. `converged` then reports True."),
        keyword("seed", "13", &ProdldaSettings::seed)
            .doc("int", "Seed of the weight initialisation, the shuffles, the noise and the dropout masks. The "
                        "same data, settings and seed give the same model, bit for bit, on any number of CPUs."),
        shown_as(keyword("prior", "'laplace'", &ProdldaSettings::prior), "...")
            .doc("{'laplace', 'dirichlet', 'stick_breaking'}", kPriorDoc),
        keyword("contrastive", "False", &ProdldaSettings::contrastive).doc("bool", kContrastiveDoc),
        keyword("contrastive_weight", "0.5", &ProdldaSettings::contrastive_weight)
            .doc("float", kContrastiveWeightDoc),
        keyword("contrastive_temp", "0.5", &ProdldaSettings::contrastive_temp).doc("float", kContrastiveTempDoc),
    };
}

// The checks run in order, and the first failure raises. For example, num_topics=1 with alpha=-1
// reports the topic count.
void check_avitm_settings(const prodlda::ProdldaSettings& s) {
    if (s.num_topics < 2) throw ValueError("need at least 2 topics");
    if (!checks::finite_positive(s.alpha)) throw ValueError("alpha must be > 0");
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
    // Written as a negated range test so that a NaN dropout fails too.
    if (!(s.dropout >= 0.0 && s.dropout < 1.0)) throw ValueError("dropout must be in [0, 1)");
    ensure_finite_pos("lr", s.lr);
    if (s.hidden_size < 1) throw ValueError("hidden_size must be >= 1");
    if (s.batch_size < 1) throw ValueError("batch_size must be >= 1");
    // Called only for its exceptions; the options are rebuilt where they are needed.
    build_avitm_options(s.prior, s.contrastive, s.contrastive_weight, s.contrastive_temp);
}

void require_finite_result(const char* cls, const char* what, std::span<const double> values, const char* setting) {
    // require_finite_fit receives null when every value is finite, otherwise the label `what`,
    // together with the hint "{setting} too large?".
    require_finite_fit(cls, checks::all_finite(values) ? nullptr : what, fmt::format("{} too large?", setting));
}

void require_finite_result(const char* cls, const char* what, const std::vector<std::vector<double>>& rows,
                           const char* setting) {
    // The same check over rows, as used for doc_topic.
    require_finite_fit(cls, checks::all_finite(rows) ? nullptr : what, fmt::format("{} too large?", setting));
}

void require_finite_network(const char* cls, const prodlda::ProdldaModel& m, const char* setting) {
    // Tensors are checked one at a time, and the first non-finite one raises before doc_topic is
    // examined.
    m.weights.tensors([&](const prodlda::Vec& t) { require_finite_result(cls, "a network weight", t, setting); });
    require_finite_result(cls, "doc_topic", m.doc_topic, setting);
}

// Builds its own message, which suggests raising alpha as well as lowering `setting`.
void require_finite_bound(const char* cls, const prodlda::ProdldaModel& m, const char* setting) {
    // Minibatches hold at least two documents: only a single-document corpus trains no epoch.
    if (m.doc_topic.size() >= 2 && !checks::all_finite(m.bound_history))
        throw ValueError(fmt::format("{} fit diverged: bound_history is not finite (raise alpha or lower {})", cls,
                                     setting));
}

// Example: with 100 documents and V=5000, a 5000-row input gets the word-embedding hint, while a
// 99-row input gets no suffix.
Rows parse_doc_embeddings(nb::handle x, size_t documents, size_t V) {
    Rows rows = parse_feature_rows(x);
    if (rows.size() != documents)
        throw ValueError(fmt::format(
            "doc_embeddings has {} rows but corpus has {} documents{}", rows.size(), documents,
            rows.size() == V ? " (this equals the vocabulary size -- did you pass WORD embeddings? CombinedTM and "
                               "ZeroShotTM take document/sentence embeddings, one row per document, not the word "
                               "embeddings ETM/EmbeddingLDA use)"
                             : ""));
    // Finiteness is checked only once the row count matches.
    error::check_all_finite_2d("doc_embeddings", rows);
    return rows;
}

}  // namespace morvel::python::neural
