/*
 * Fits latent semantic analysis by transposing the document-term matrix, taking a seeded
 * randomized truncated SVD of it, fixing each component's sign, and scaling the left singular
 * vectors by the singular values to give document-topic scores. The stoppable overloads return
 * nothing once the transpose or the decomposition is stopped, and fit_lsa builds the TF-IDF or
 * count matrix before handing it to solve. LsaFit::from_model moves a finished model into the
 * saved record. LsaState::validate checks a restored record's table shapes against K, V and D, and
 * LsaState::loaded fills the tables a record lacks.
 */
#include "models/lsa/lsa.h"

#include <cmath>
#include <limits>

#include "base/save.h"
#include "models/nmf/model.h"
#include "models/nmf/svd.h"

namespace morvel::lsa {

void apply_sign_rule(nmf::Mat& U, nmf::Mat& Vt) {
    const uint64_t r = Vt.rows, m = Vt.cols;
    for (uint64_t k = 0; k < r; ++k) {
        double* row = Vt.data.data() + k * m;
        uint64_t best_j = 0;
        double best = -1.0;  // below every magnitude, above none of the NaNs
        for (uint64_t j = 0; j < m; ++j)
            if (std::fabs(row[j]) > best) {
                best = std::fabs(row[j]);
                best_j = j;
            }
        // Strict > keeps the first largest entry: for the row [0.3, -0.8, 0.8] best_j is 1, so the
        // row becomes [-0.3, 0.8, -0.8]; an empty row or a non-negative winner is left alone.
        if (!(m > 0 && row[best_j] < 0.0)) continue;
        for (uint64_t j = 0; j < m; ++j) row[j] = -row[j];
        // Column k of U flips with row k of Vt, so U diag(sigma) Vt stays the same product.
        for (uint64_t i = 0; i < U.rows; ++i) U.data[i * U.cols + k] = -U.data[i * U.cols + k];
    }
}

LsaModel solve(const nmf::SpMat& X, uint64_t num_topics, uint64_t seed) {
    return *solve(X, num_topics, seed, ProgressFn{});
}

std::optional<LsaModel> solve(const nmf::SpMat& X, uint64_t num_topics, uint64_t seed, const ProgressFn& stop) {
    const std::optional<nmf::SpMat> XT = nmf::transpose(X, stop);
    if (!XT) return std::nullopt;
    std::optional<nmf::Svd> found = nmf::randomized_svd_seeded(X, *XT, num_topics, seed, stop);
    if (!found) return std::nullopt;
    nmf::Svd& svd = *found;
    apply_sign_rule(svd.U, svd.Vt);
    const uint64_t r = svd.sigma.size();
    LsaModel m;
    m.topic_word = svd.Vt.rows_vec();
    m.doc_topic.assign(X.rows, std::vector<double>(r));
    for (uint64_t d = 0; d < X.rows; ++d)
        for (uint64_t k = 0; k < r; ++k) m.doc_topic[d][k] = svd.U.data[d * r + k] * svd.sigma[k];
    double S = 0.0, G = 0.0;
    for (double x : X.data) S += x * x;
    for (double s : svd.sigma) G += s * s;
    // |X|²_F minus the sum of sigma² is the squared Frobenius norm of the rank-r residual; for
    // example, S = 10 and G = 9.75 give an error of 0.5.
    const double diff = S - G;
    // Rounding can leave the difference slightly negative, and NaN fails the comparison; both
    // cases give 0.
    m.reconstruction_error = diff > 0.0 ? std::sqrt(diff) : 0.0;
    m.singular_values = std::move(svd.sigma);
    m.num_topics = num_topics;
    m.vocab_size = X.cols;
    return m;
}

std::optional<LsaModel> fit_lsa(const LsaSettings& s, const corpus::Corpus& corpus, const ProgressFn& stop) {
    const std::optional<nmf::SpMat> X = nmf::document_term_matrix(corpus, s.tfidf, stop);
    if (!X) return std::nullopt;
    return solve(*X, s.num_topics, s.seed, stop);
}

LsaFit LsaFit::from_model(LsaModel&& m, corpus::Corpus corpus) {
    LsaFit f;
    f.finish(m.num_topics, std::move(corpus));
    f.vocab_size = m.vocab_size;
    f.topic_word = std::move(m.topic_word);
    f.doc_topic = std::move(m.doc_topic);
    f.singular_values = std::move(m.singular_values);
    f.reconstruction_error = m.reconstruction_error;
    return f;
}

void LsaState::validate() const {
    const uint64_t K = settings.num_topics;
    nmf::validate_class_fit(fit, K);
    const auto dims = nmf::restored_dims(fit, fit.topic_word.has_value(), fit.vocab_size);
    if (!dims) return;  // nothing of the model is restored
    const uint64_t V = dims->V, D = dims->D;
    // The tables whose empty defaults a save would write back and this check refuse.
    save::require_present("vocab_size", fit.vocab_size);
    save::require_present("doc_topic", fit.doc_topic);
    save::require_present("singular_values", fit.singular_values);
    save::require_rows("topic_word", fit.topic_word, K, V);
    save::require_rows("doc_topic", fit.doc_topic, D, K);
    save::require_len("singular_values", fit.singular_values->size(), K);
}

void LsaState::loaded() {
    if (fit.fitted && fit.topic_word) {
        // A fitted record with topic_word present gets empty defaults for any absent table, and
        // NaN for an unknown reconstruction error.
        if (!fit.vocab_size) fit.vocab_size = 0;
        if (!fit.doc_topic) fit.doc_topic.emplace();
        if (!fit.singular_values) fit.singular_values.emplace();
        if (!fit.reconstruction_error) fit.reconstruction_error = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    nmf::load_unfitted(fit);
}

}  // namespace morvel::lsa
