/*
 * Builds a sparse document-term matrix from a corpus, as raw counts or tf-idf, and hands it to
 * fit_nmf_on_matrix with the settings' topic count, loss, start and seed and the caller's stop
 * callback. A stop during the build returns a model marked stopped with nothing else filled in.
 * NmfFit::from_model moves a finished model's tables into a fit record. NmfState checks restored
 * tables against the topic count and restored dimensions, and fills absent fields of a fitted save
 * with empty or neutral defaults.
 */
#include "models/nmf/model.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/save.h"

namespace morvel::nmf {

SpMat document_term_matrix(const corpus::Corpus& corpus, bool tfidf) {
    return *document_term_matrix(corpus, tfidf, ProgressFn{});
}

std::optional<SpMat> document_term_matrix(const corpus::Corpus& corpus, bool tfidf, const ProgressFn& stop) {
    const uint64_t V = corpus.vocabulary.size();
    // V is the vocabulary size, so any word id at or beyond it is dropped from the matrix.
    return tfidf ? tfidf_matrix(corpus.documents, V, stop) : count_matrix(corpus.documents, V, stop);
}

NmfModel fit_nmf_corpus(const NmfSettings& s, const corpus::Corpus& corpus, double convergence_tol,
                        uint64_t iters, const ProgressFn& stop) {
    const uint64_t V = corpus.vocabulary.size();
    std::optional<SpMat> X = document_term_matrix(corpus, s.tfidf, stop);
    if (!X) {
        NmfModel stopped;
        stopped.stopped = true;
        return stopped;
    }
    // The matrix is moved into the fit; V is passed alongside it and matches the matrix's column
    // count.
    return fit_nmf_on_matrix(std::move(*X), s.num_topics, V, s.loss(), s.start(), convergence_tol, iters, s.seed,
                             stop);
}

NmfFit NmfFit::from_model(NmfModel&& m, corpus::Corpus corpus) {
    NmfFit f;
    f.finish(m.num_topics, std::move(corpus));
    f.vocab_size = m.vocab_size;
    f.topic_word = std::move(m.topic_word);
    f.doc_topic = std::move(m.doc_topic);
    f.h = std::move(m.h);
    f.w = std::move(m.w);
    f.reconstruction_error = m.reconstruction_error;
    f.error_history = std::move(m.error_history);
    f.converged = m.converged;
    f.iters_run = m.iters_run;
    return f;
}

void NmfState::validate() const {
    const uint64_t K = settings.num_topics;
    validate_class_fit(fit, K);
    const auto dims = restored_dims(fit, fit.topic_word.has_value(), fit.vocab_size);
    if (!dims) return;  // nothing of the model is restored
    const uint64_t V = dims->V, D = dims->D;
    // The tables whose empty defaults a save would write back and this check refuse.
    save::require_present("vocab_size", fit.vocab_size);
    save::require_present("doc_topic", fit.doc_topic);
    save::require_present("h", fit.h);
    save::require_present("w", fit.w);
    // Topic-word and h are K rows of V; doc_topic and w are D rows of K.
    save::require_rows("topic_word", fit.topic_word, K, V);
    save::require_rows("doc_topic", fit.doc_topic, D, K);
    save::require_rows("h", fit.h, K, V);
    save::require_rows("w", fit.w, D, K);
}

void NmfState::loaded() {
    // Only a fitted save that holds topic_word gets defaults here; anything else is handled as
    // unfitted.
    if (fit.fitted && fit.topic_word) {
        if (!fit.vocab_size) fit.vocab_size = 0;
        if (!fit.doc_topic) fit.doc_topic.emplace();
        if (!fit.h) fit.h.emplace();
        if (!fit.w) fit.w.emplace();
        // NaN rather than 0, so a missing error does not read as an exact reconstruction.
        if (!fit.reconstruction_error) fit.reconstruction_error = std::numeric_limits<double>::quiet_NaN();
        if (!fit.error_history) fit.error_history.emplace();
        if (!fit.converged) fit.converged = false;
        if (!fit.iters_run) fit.iters_run = 0;
        return;
    }
    load_unfitted(fit);
}

}  // namespace morvel::nmf
