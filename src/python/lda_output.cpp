#include "python/lda_output.h"
#include "python/frame/pyobj.h"

#include <fmt/format.h>

#include "base/topwords.h"
#include "models/gibbs/output.h"
#include "models/lda/diagnostics.h"
#include "models/lda/exports.h"
#include "models/lda/statefile.h"
#include "python/eval.h"
#include "python/frame/args.h"
#include "python/frame/model.h"
#include "python/frame/ndarray.h"
#include "python/frame/topwords.h"

namespace morvel::python {

namespace {

using lda::LdaFit;

void save_doc_topic(const LDA& self, nb::handle path_h) {
    SharedBorrow guard(flag(self));
    const std::string path = to_str("path", path_h);
    lda::save_doc_topic(fitted_state(self), path);
}

void save_topic_word(const LDA& self, nb::handle path_h) {
    SharedBorrow guard(flag(self));
    const std::string path = to_str("path", path_h);
    lda::save_topic_word(fitted_state(self), path);
}

// ---- diagnostics and document queries

nb::list lda_diagnostics(const LDA& self, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const LdaFit& fit = fitted_state(self);
    const auto& vocab = fit.corpus->vocabulary;
    nb::list out = new_list();
    for (const auto& t : lda::diagnostics(fit, n)) {
        nb::list words = new_list();
        for (uint64_t w : t.top_words) words.append(py_str(vocab[w]));
        nb::dict d = new_dict();
        d["topic"] = t.topic;
        d["tokens"] = t.tokens;
        d["coherence"] = t.coherence;
        d["exclusivity"] = t.exclusivity;
        d["effective_words"] = t.effective_words;
        d["document_entropy"] = t.document_entropy;
        d["uniform_dist"] = t.uniform_dist;
        d["corpus_dist"] = t.corpus_dist;
        d["rank1_docs"] = t.rank1_docs;
        d["alpha"] = t.alpha;
        d["top_words"] = words;
        out.append(d);
    }
    return out;
}

double lda_log_likelihood(const LDA& self) {
    SharedBorrow guard(flag(self));
    const LdaFit& fit = fitted_state(self);
    return output::model_log_likelihood(*fit.model, fit.corpus->documents);
}

nb::object lda_topic_divergence(const LDA& self) {
    SharedBorrow guard(flag(self));
    const morvel::arrays::Arr2& phi = *fitted_state(self).phi;
    return arrays::numpy_f64_2d(phi.rows, phi.rows, lda::topic_divergence(phi));
}

nb::list named_scores(const LdaFit& fit, const std::vector<std::pair<uint64_t, double>>& scored) {
    nb::list out = new_list();
    for (const auto& [d, v] : scored) out.append(nb::make_tuple(py_str(fit.corpus->doc_names.at(d)), v));
    return out;
}

nb::list lda_top_documents(const LDA& self, nb::handle topic_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const uint64_t n = to_u64("n", n_h);
    const LdaFit& fit = fitted_state(self);
    const uint64_t K = self.settings.num_topics;
    if (topic >= K) throw ValueError(fmt::format("topic {} out of range (num_topics={})", topic, K));
    return named_scores(fit, lda::top_documents(*fit.theta, topic, n));
}

nb::list lda_similar_documents(const LDA& self, nb::handle doc_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t doc = to_u64("doc", doc_h);
    const uint64_t n = to_u64("n", n_h);
    const LdaFit& fit = fitted_state(self);
    const uint64_t D = fit.theta->rows;
    if (doc >= D) throw ValueError(fmt::format("doc {} out of range (num_docs={})", doc, D));
    return named_scores(fit, lda::similar_documents(*fit.theta, doc, n));
}

// ---- token-level state files

void lda_save_state(const LDA& self, nb::handle path_h) {
    SharedBorrow guard(flag(self));
    const std::string path = to_str("path", path_h);
    if (!self.fit.fitted) throw RuntimeError(kNotFitted);
    if (!self.fit.model || !self.fit.corpus) throw RuntimeError("no token-level state available; refit the model");
    lda::save_state(self.fit, path);
}

nb::object lda_load_state(nb::handle path_h) {
    const std::string path = to_str("path", path_h);
    lda::LoadedState loaded = lda::load_state(path);
    return ModelClass<lda::LdaState>::adopt(lda::LdaState{std::move(loaded.settings), std::move(loaded.fit)});
}

}  // namespace

void bind_lda_outputs(ModelClass<lda::LdaState>& c) {
    auto& cls = c.cls();
    def_method(cls, "save_topic_word", "path", &save_topic_word,
               "Write topic-word probabilities to a TSV file in the format of the `train` command-line tool.");
    def_method(cls, "save_doc_topic", "path", &save_doc_topic,
               "Write document-topic probabilities to a TSV file in the format of the `train` command-line tool.");
    def_method(cls, "diagnostics", "n=10", &lda_diagnostics,
               "Per-topic quality measures: tokens, coherence, exclusivity, effective words, document entropy, "
               "distances from the uniform and corpus word distributions, rank-1 documents, alpha and top words.");
    def_method(cls, "log_likelihood", "", &lda_log_likelihood, "Joint log-likelihood of the terminal sampler state.");
    c.getter("topic_divergence", &lda_topic_divergence,
             "Jensen-Shannon divergence (base 2) between every pair of topics, shape (K, K).");
    def_method(cls, "top_documents", "topic, n=10", &lda_top_documents,
               "The `n` training documents with the largest share of `topic`: (name, weight) pairs.");
    def_method(cls, "similar_documents", "doc, n=10", &lda_similar_documents,
               "The `n` training documents whose topic mixture is closest to document `doc` (Jensen-Shannon "
               "divergence): (name, divergence) pairs.");
    def_method(cls, "save_state", "path", &lda_save_state,
               "Write the topic of every training token to a gzip-compressed token-state file.");
    def_static(cls, "load_state", "path", &lda_load_state,
               "Build a fitted model from a token-state file (gzip-compressed or plain text).");
}

}  // namespace morvel::python
