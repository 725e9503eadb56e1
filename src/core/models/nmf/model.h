// The NMF model object without Python: settings, the fit job (document-term matrix, then the
// multiplicative updates) and the fitted state, which is also the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.h"
#include "corpus/corpus.h"
#include "models/nmf/class_state.h"
#include "models/nmf/solver.h"

namespace morvel::nmf {

struct NmfSettings {
    uint64_t num_topics = 2;
    uint8_t beta_loss = 0;  // 1: Kullback-Leibler; any other value: Frobenius (as the file stores it)
    uint8_t init = 0;       // 1: random; any other value: NNDSVD
    bool tfidf = true;      // false: raw counts
    double convergence_tol = 1e-4;
    uint64_t seed = 13;
    // The constructor's texts, checked once every argument is converted; not saved.
    std::string requested_beta_loss, requested_init, requested_weighting;

    BetaLoss loss() const { return beta_loss == 1 ? BetaLoss::KullbackLeibler : BetaLoss::Frobenius; }
    Init start() const { return init == 1 ? Init::Random : Init::Nndsvd; }
};

// The document-term matrix of a fit: TF-IDF or raw counts with one column per vocabulary word.
SpMat document_term_matrix(const corpus::Corpus& corpus, bool tfidf);
// The same, asking `stop` as it goes; nothing after a stop.
std::optional<SpMat> document_term_matrix(const corpus::Corpus& corpus, bool tfidf, const ProgressFn& stop);

// One fit on a checked corpus (documents present, K <= V, and K <= min(D, V) for NNDSVD).
NmfModel fit_nmf_corpus(const NmfSettings& s, const corpus::Corpus& corpus, double convergence_tol,
                        uint64_t iters, const ProgressFn& stop);

// The fitted state: the model fields as the file holds them, each present once fitted.
struct NmfFit : ClassFit {
    std::optional<uint64_t> vocab_size;
    std::optional<Rows> topic_word, doc_topic, h, w;
    std::optional<double> reconstruction_error;
    std::optional<std::vector<double>> error_history;
    std::optional<bool> converged;
    std::optional<uint64_t> iters_run;

    // A finished fit: the model, the corpus and the default names.
    static NmfFit from_model(NmfModel&& m, corpus::Corpus corpus);
};

struct NmfState {
    NmfSettings settings;
    NmfFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.beta_loss);
        f(settings.init);
        f(settings.tfidf);
        f(settings.convergence_tol);
        f(settings.seed);
        f(fit.fitted);
        f(fit.topic_names);
        f(fit.corpus);
        f(fit.vocab_size);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(fit.h);
        f(fit.w);
        f(fit.reconstruction_error);
        f(fit.error_history);
        f(fit.converged);
        f(fit.iters_run);
    }

    // Load checks: the shared ones, then for a record whose model is restored every stored
    // matrix against K, the corpus's V (and vocab_size) and D.
    void validate() const;
    // The model is restored only from a fitted record with topic_word; its absent parts then take
    // their defaults. Anything else loads unfitted, keeping settings, names and corpus.
    void loaded();
};

}  // namespace morvel::nmf
