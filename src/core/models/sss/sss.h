// Semantic signal separation without Python: independent axes of the document embeddings by
// FastICA (tanh contrast, symmetric decorrelation) on range-finder-whitened documents, every word
// scored on every axis, and the object state that is also the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"

namespace morvel::semantic_signal_separation {

using Rows = std::vector<std::vector<double>>;

// How word projections become importances. The order is the saved variant index.
enum class FeatureImportance : uint32_t { axial = 0, angular = 1, combined = 2 };
constexpr uint32_t record_variant_count(FeatureImportance) { return 3; }

namespace feature_importance {
inline constexpr const char* kUnknown = "feature_importance must be one of 'combined', 'axial', 'angular'";
// The whole text, case-sensitively: "axial", "angular" or "combined"; anything else is nothing.
std::optional<FeatureImportance> parse(std::string_view text);
}  // namespace feature_importance

struct SemanticSignalSeparationModel {
    uint64_t num_topics = 0;
    FeatureImportance feature_importance = FeatureImportance::combined;
    Rows components;        // K x V signed importances under feature_importance
    Rows axial_components;  // K x V projections of the centred words, masked and oriented
    Rows source_scores;     // D x K standardised sources (not centred), oriented
    Rows topic_word;        // K x V positive pole of components, rows summing to 1
    Rows doc_topic;         // D x K positive pole of source_scores, rows summing to 1
    std::vector<std::pair<uint64_t, double>> fit_history;  // (iteration from 1, decorrelation measure)
    bool converged = false;

    template <class F>
    void fields(F&& f) {
        f(num_topics);
        f(feature_importance);
        f(components);
        f(axial_components);
        f(source_scores);
        f(topic_word);
        f(doc_topic);
        f(fit_history);
        f(converged);
    }
};

// (R Rᵀ)^(-1/2) R for the first k rows R (all of one length): the eigenvalues of R Rᵀ floored at
// the least normal double, a NaN eigenvalue taken as that floor.
Rows sym_decorrelation(const Rows& rows, size_t k);

// Each row's positive part (NaN as 0) divided by its sum; a row without positive mass becomes
// uniform, an empty row stays empty.
Rows positive_normalized_rows(const Rows& rows);

// The Q factor (m x n, row-major) of linalg::qr_reduced of the m x n row-major matrix.
std::vector<double> qr_q(std::span<const double> matrix, size_t m, size_t n);

// Points each axis to its heavier side: row j of the K x V row-major `axes` and column j of
// `source_scores` are negated together when the negated non-positive entries of the row sum to
// more than its positive entries; a tie keeps the sign.
void orient(std::vector<double>& axes, size_t K, size_t V, Rows& source_scores);

// The fit on validated input: D >= 1 document rows and V >= 1 word rows of one length d >= 1, all
// finite; 1 <= num_topics <= min(D, d); tolerance finite and > 0; `word_mask` empty or V flags
// (a set flag zeroes the word's scores). Draws exactly 1 + 2 K² 64-bit outputs from `gen`: one
// seed for the range-finder generator, then the K x K FastICA start. Single-threaded; the whitening
// and word products run through the shared Eigen kernel, the FastICA products through the
// fixed-order row kernel of the factorisation engine. Asks `progress` whether to go on before
// each FastICA iteration; a stop returns an empty record that the caller discards.
SemanticSignalSeparationModel fit(const Rows& documents, const Rows& words, uint64_t num_topics,
                                  FeatureImportance importance, uint64_t iters, double tolerance,
                                  const std::vector<bool>& word_mask, rng::ChaCha8& gen,
                                  const ProgressFn& progress = ProgressFn{});

struct S3Settings {
    uint64_t num_topics = 1;
    std::string feature_importance = "combined";
    uint64_t iters = 200;
    double convergence_tol = 1e-4;
    uint64_t seed = 13;
};

// The constructor's checks after num_topics (feature_importance, iters, convergence_tol), with
// its messages; a load refuses a file with the same words.
std::optional<std::string> settings_problem(const S3Settings& s);

struct S3Fit {
    bool fitted = false;
    std::optional<SemanticSignalSeparationModel> model;
    std::vector<std::string> vocabulary;           // the corpus vocabulary of the last fit
    std::vector<std::vector<uint32_t>> documents;  // its documents as word ids
};

struct S3State {
    S3Settings settings;
    S3Fit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.feature_importance);
        f(settings.iters);
        f(settings.convergence_tol);
        f(settings.seed);
        f(fit.fitted);
        f(fit.model);
        f(fit.vocabulary);
        f(fit.documents);
    }

    // Load checks, before any object exists: the constructor's rules on the settings; a model
    // exactly when fitted; its mode the stored string's, its K the setting, every matrix sized by
    // K, V and the stored document count; every word id below V.
    void validate() const;
};

}  // namespace morvel::semantic_signal_separation
