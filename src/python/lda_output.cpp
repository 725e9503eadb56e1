#include "python/lda_output.h"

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

// The object is only read by these methods; the borrow flag is the one mutable part.
BorrowFlag& flag(const LDA& self) { return const_cast<LDA&>(self).borrow; }

nb::str py_str(const std::string& s) { return nb::str(s.data(), s.size()); }

// ---- topic output

nb::object lda_top_words(const LDA& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const LdaFit& fit = fitted_state(self);
    const uint64_t K = self.settings.num_topics;
    if (topic && *topic >= K) throw ValueError(fmt::format("topic {} out of range (num_topics={})", *topic, K));
    const morvel::arrays::Arr2& phi = *fit.phi;
    const auto& vocab = fit.corpus->vocabulary;
    auto one = [&](uint64_t k) {
        const std::span<const double> row(phi.data.data() + k * phi.cols, phi.cols);
        nb::list items;
        for (size_t w : topwords::rank_row(row, n)) items.append(nb::make_tuple(py_str(vocab[w]), row[w]));
        return items;
    };
    nb::list result;
    if (topic) {
        result = one(*topic);
    } else {
        for (uint64_t k = 0; k < phi.rows; ++k) result.append(one(k));
    }
    return finish_top_words(result, weights);
}

nb::object lda_coherence(const LDA& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const LdaFit& fit = fitted_state(self);
    return coherence_dispatch(*fit.corpus, lda::top_word_ids(*fit.phi, a.n), a.n, a.coherence_type, a.texts);
}

void set_topic_names(nb::handle self_h, nb::handle value) {
    LDA& self = nb::cast<LDA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    std::vector<std::string> names = to_str_list("names", value);
    const uint64_t K = self.settings.num_topics;
    if (names.size() != K)
        throw ValueError(fmt::format("topic_names must have length {} (got {})", K, names.size()));
    self.fit.topic_names = std::move(names);
}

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
    nb::list out;
    for (const auto& t : lda::diagnostics(fit, n)) {
        nb::list words;
        for (uint64_t w : t.top_words) words.append(py_str(vocab[w]));
        nb::dict d;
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
    nb::list out;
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
    nb::object obj = nb::inst_alloc(nb::type<LDA>());
    LDA* self = nb::inst_ptr<LDA>(obj);
    new (self) LDA{};
    nb::inst_mark_ready(obj);
    self->settings = std::move(loaded.settings);
    self->fit = std::move(loaded.fit);
    return obj;
}

}  // namespace

void bind_lda_outputs(nb::class_<LDA>& cls) {
    auto arg = [](const char* name) { return nb::arg(name).none(); };
    cls.def("top_words", &lda_top_words, nb::sig("def top_words(self, n=10, *, topic=None, weights=False)"),
            arg("n") = 10, nb::kw_only(), arg("topic") = nb::none(), arg("weights") = false,
            "Top `n` words per topic; (word, probability) pairs with weights=True. Returns a list of n-long "
            "lists, one per topic, or only the given topic's list.");
    static const std::string coherence_doc = kCoherenceDoc;
    cls.def("coherence", &lda_coherence, nb::sig("def coherence(self, n=..., *, coherence_type=..., texts=None)"),
            arg("n") = 10, nb::kw_only(), arg("coherence_type") = "u_mass", arg("texts") = nb::none(),
            coherence_doc.c_str());
    cls.def("save_topic_word", &save_topic_word, nb::sig("def save_topic_word(self, path)"), arg("path"),
            "Write topic-word probabilities to a TSV file in the format of the `train` command-line tool.");
    cls.def("save_doc_topic", &save_doc_topic, nb::sig("def save_doc_topic(self, path)"), arg("path"),
            "Write document-topic probabilities to a TSV file in the format of the `train` command-line tool.");
    cls.def("diagnostics", &lda_diagnostics, nb::sig("def diagnostics(self, n=10)"), arg("n") = 10,
            "Per-topic quality measures: tokens, coherence, exclusivity, effective words, document entropy, "
            "distances from the uniform and corpus word distributions, rank-1 documents, alpha and top words.");
    cls.def("log_likelihood", &lda_log_likelihood, nb::sig("def log_likelihood(self)"),
            "Joint log-likelihood of the terminal sampler state.");
    cls.def_prop_ro("topic_divergence", &lda_topic_divergence,
                    "Jensen-Shannon divergence (base 2) between every pair of topics, shape (K, K).");
    cls.def("top_documents", &lda_top_documents, nb::sig("def top_documents(self, topic, n=10)"), arg("topic"),
            arg("n") = 10, "The `n` training documents with the largest share of `topic`: (name, weight) pairs.");
    cls.def("similar_documents", &lda_similar_documents, nb::sig("def similar_documents(self, doc, n=10)"),
            arg("doc"), arg("n") = 10,
            "The `n` training documents whose topic mixture is closest to document `doc` (Jensen-Shannon "
            "divergence): (name, divergence) pairs.");
    cls.def("save_state", &lda_save_state, nb::sig("def save_state(self, path)"), arg("path"),
            "Write the topic of every training token to a gzip-compressed token-state file.");
    cls.def_static("load_state", &lda_load_state, nb::sig("@staticmethod\ndef load_state(path)"), arg("path"),
                   "Build a fitted model from a token-state file (gzip-compressed or plain text).");

    // `topic_names` gets a setter and a deleter that refuses; the getter stays the class's own.
    nb::object getter = nb::getattr(cls, "topic_names").attr("fget");
    nb::object setter = nb::cpp_function(&set_topic_names, nb::arg("self"), nb::arg("names").none());
    nb::object deleter = nb::cpp_function([](nb::handle) { throw AttributeError("can't delete attribute"); },
                                          nb::arg("self"));
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::setattr(cls, "topic_names", property(getter, setter, deleter, "Topic labels (one per topic)."));
}

}  // namespace morvel::python
