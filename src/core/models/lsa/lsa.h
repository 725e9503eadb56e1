// Latent semantic analysis without Python: a rank-K truncated SVD of the TF-IDF or count matrix
// in one pass, with a fixed sign rule, and the fitted state that is also the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.h"
#include "corpus/corpus.h"
#include "models/nmf/class_state.h"
#include "models/nmf/matrix.h"

namespace morvel::lsa {

using Rows = std::vector<std::vector<double>>;

struct LsaSettings {
    uint64_t num_topics = 2;
    bool tfidf = true;
    uint64_t seed = 13;
    std::string requested_weighting;  // the constructor's text, checked after conversion; not saved
};

struct LsaModel {
    Rows topic_word;                      // K x V: the right singular vectors after the sign rule
    Rows doc_topic;                       // D x K: U diag(sigma) with the same signs
    std::vector<double> singular_values;  // K, non-increasing, >= 0
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    double reconstruction_error = 0.0;    // sqrt(max(|X|²_F - Σ sigma², 0)); 0 for a NaN difference
};

// Makes the first entry of largest magnitude of every row of Vt non-negative, flipping the sign
// bit of that row and of the same column of U (n x r) when it is negative. NaNs never decide.
void apply_sign_rule(nmf::Mat& U, nmf::Mat& Vt);

// One fit of the matrix X (D x V) at rank K <= min(D, V).
LsaModel solve(const nmf::SpMat& X, uint64_t num_topics, uint64_t seed);
// The same, asking `stop` between the passes of the decomposition; nothing after a stop.
std::optional<LsaModel> solve(const nmf::SpMat& X, uint64_t num_topics, uint64_t seed, const ProgressFn& stop);
// The fit of a checked corpus (documents present, K <= min(D, V)), stoppable as solve is.
std::optional<LsaModel> fit_lsa(const LsaSettings& s, const corpus::Corpus& corpus, const ProgressFn& stop);

struct LsaFit : nmf::ClassFit {
    std::optional<uint64_t> vocab_size;
    std::optional<Rows> topic_word, doc_topic;
    std::optional<std::vector<double>> singular_values;
    std::optional<double> reconstruction_error;

    static LsaFit from_model(LsaModel&& m, corpus::Corpus corpus);
};

struct LsaState {
    LsaSettings settings;
    LsaFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.tfidf);
        f(settings.seed);
        f(fit.fitted);
        f(fit.topic_names);
        f(fit.corpus);
        f(fit.vocab_size);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(fit.singular_values);
        f(fit.reconstruction_error);
    }

    // As NmfState: shared checks, then a restored model's matrices against K, V and D, and K
    // singular values.
    void validate() const;
    void loaded();
};

}  // namespace morvel::lsa
