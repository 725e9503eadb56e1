/*
 * Converts between the live TensorLda object and its save record, checks a record before any
 * object is built, and builds the vocabulary-only corpus a finalized stream leaves. In the record,
 * `shared.fitted` carries the class's `finalized` flag, while on the object `fitted` means a model
 * is present; to_record and from_record swap the two meanings. The stream is never copied either
 * way.
 */
#include "models/tensor_lda/state.h"

#include <fmt/format.h>

#include "base/save.h"

namespace morvel::tlda {

void TensorLdaState::validate() const {
    const uint64_t K = settings.num_topics;
    if (K == 0) save::invalid("num_topics is 0");
    if (!shared.topic_names.empty()) save::require_len("topic_names", shared.topic_names.size(), K);
    corpus::require_valid(shared.corpus);
    if (!holds_model()) return;
    save::require_present("corpus", shared.corpus);
    const uint64_t V = shared.corpus->vocabulary.size();
    const uint64_t D = shared.corpus->documents.size();
    if (vocab_size && *vocab_size != V)
        save::invalid(fmt::format("vocab_size is {} but the corpus has {} words", *vocab_size, V));
    save::require_rows("topic_word", *topic_word, K, V);
    save::require_present("weights", weights);
    save::require_len("weights", weights->size(), K);
    save::require_present("unwhitened_raw", unwhitened_raw);
    uint64_t cells = 0;
    // Checked before the length comparison so that a huge V times K cannot wrap to a value
    // matching a short vector.
    if (__builtin_mul_overflow(V, K, &cells)) save::invalid("unwhitened_raw has an impossible size");
    save::require_len("unwhitened_raw", unwhitened_raw->size(), cells);
    if (doc_topic && !doc_topic->empty()) save::require_rows("doc_topic", *doc_topic, D, K);
}

TensorLdaState to_record(const TensorLda& object) {
    const TensorLdaFit& fit = object.fit;
    TensorLdaState r;
    r.settings = object.settings;
    r.pca_batch_size = object.settings.pca_batch_size;
    r.shared = static_cast<const nmf::ClassFit&>(fit);
    // Overwrites the copied `fitted` so the record keeps `finalized`, which may be true without a
    // model.
    r.shared.fitted = fit.finalized;
    if (const auto& m = fit.model) {
        r.vocab_size = m->vocab_size;
        r.topic_word = m->topic_word;
        r.doc_topic = m->doc_topic;
        r.weights = m->weights;
        r.fit_history = m->fit_history;
        r.converged = m->converged;
        r.unwhitened_raw = m->unwhitened_raw;
    }
    return r;
}

TensorLda from_record(TensorLdaState r) {
    TensorLda object;
    object.settings = r.settings;
    // A record without this field loads with 128, the settings default.
    object.settings.pca_batch_size = r.pca_batch_size.value_or(128);
    TensorLdaFit& fit = object.fit;
    const bool restored = r.holds_model();
    // Read before `r.shared` is moved out; the move then overwrites `fitted`, which the next line
    // resets to whether a model was restored.
    fit.finalized = r.shared.fitted;
    static_cast<nmf::ClassFit&>(fit) = std::move(r.shared);
    fit.fitted = restored;
    if (!restored) return object;
    TensorLdaModel& m = fit.model.emplace();
    m.topic_word = std::move(*r.topic_word);
    m.doc_topic = std::move(r.doc_topic).value_or(Rows{});
    m.weights = std::move(r.weights).value_or(std::vector<double>{});
    m.fit_history = std::move(r.fit_history).value_or(History{});
    m.unwhitened_raw = std::move(r.unwhitened_raw).value_or(std::vector<double>{});
    m.num_topics = r.settings.num_topics;
    // Taken from the corpus: validate has required one whenever a model is held.
    m.vocab_size = fit.corpus->vocabulary.size();
    m.alpha_0 = r.settings.alpha_0;
    m.converged = r.converged.value_or(false);
    return object;
}

corpus::Corpus vocabulary_corpus(std::vector<std::string> vocabulary) {
    corpus::Corpus c;
    // Sized before the vocabulary is moved out, which would leave it empty.
    c.doc_freqs.assign(vocabulary.size(), 0);
    c.word_counts.assign(vocabulary.size(), 0);
    c.vocabulary = std::move(vocabulary);
    return c;
}

}  // namespace morvel::tlda
