// DiscLDA without Python: labelled documents whose tokens may use their class's own block of topics
// or a block shared by every class, fitted by a collapsed Gibbs sampler that only ever evaluates a
// document's permitted topics; classification of new documents by one restricted fold-in per
// class; and the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "corpus/corpus.h"

namespace morvel::disclda {

using Rows = std::vector<std::vector<double>>;

inline constexpr const char* kVocabularyTooSmall = "vocabulary must have at least num_classes*k_class + k_shared words";

// What the constructor stores.
struct DiscLdaSettings {
    uint64_t k_class = 0;
    uint64_t k_shared = 0;
    std::optional<double> alpha;  // absent: 0.1 at fit time
    double beta = 0.01;
    uint64_t iters = 1000;
    uint64_t infer_sweeps = 100;
    uint64_t seed = 13;
    std::string class_prior = "empirical";  // "empirical", "uniform" or "custom"
    std::optional<std::vector<double>> class_prior_weights;  // exactly with "custom"
    // A `class_prior` argument that did not parse, raised once every argument has converted. Not saved.
    std::optional<std::string> class_prior_problem;
};

// The constructor's range checks in order, as the first failure's message, or nothing.
std::optional<std::string> settings_problem(const DiscLdaSettings& s);

// Custom prior weights as the constructor takes them: non-empty, every weight finite and > 0.
bool valid_prior_weights(std::span<const double> w);

// The topic layout: class c owns topics [c k_class, (c + 1) k_class), the shared block is
// [C k_class, K). A class's permitted list is its block, then the shared block, ascending.
struct Layout {
    uint64_t num_classes = 0;
    uint64_t k_class = 0;
    uint64_t k_shared = 0;
    uint64_t num_topics = 0;  // K = C k_class + k_shared
    uint64_t width = 0;       // L = k_class + k_shared

    // Nothing when K or L does not fit in 64 bits: no vocabulary can hold that many topics.
    static std::optional<Layout> make(uint64_t num_classes, uint64_t k_class, uint64_t k_shared);

    uint64_t shared_begin() const { return num_classes * k_class; }
    // Entry j of class c's permitted list.
    uint64_t topic(uint64_t c, uint64_t j) const {
        return j < k_class ? c * k_class + j : shared_begin() + (j - k_class);
    }
    // Every class's permitted list (C lists of L topic ids).
    std::vector<std::vector<uint64_t>> allowed_topics() const;
};

// The classes of a labelled corpus: the distinct labels in byte order, each document's class
// index and the documents per class.
struct ClassIndex {
    std::vector<std::string> classes;
    std::vector<uint64_t> doc_classes;
    std::vector<uint64_t> class_counts;
};
ClassIndex index_classes(const std::vector<std::string>& labels);

// "{class}_{i}" for every class block in class order, then "shared_{i}".
std::vector<std::string> build_topic_names(const std::vector<std::string>& classes, uint64_t k_class,
                                           uint64_t k_shared);

// The log class prior for `mode`: "empirical" (training frequencies), "uniform" or "custom"
// (weights in class order, scaled by their largest). ValueError "custom class_prior weights
// missing", "class_prior has {} weights but there are {} classes (...)" or "unknown class_prior
// mode {}".
std::vector<double> resolve_class_prior(const std::string& mode, const std::optional<std::vector<double>>& weights,
                                        std::span<const uint64_t> class_counts);

// The fitted record. log_class_prior is ln(1/C) from the fit; the caller puts the resolved prior in.
struct DiscLdaModel {
    Rows topic_word;  // K x V
    Rows doc_topic;   // D x K, mass only on each document's permitted topics
    std::vector<double> log_class_prior;
    uint64_t num_classes = 0, k_class = 0, k_shared = 0, vocab_size = 0, num_topics = 0;
    double alpha = 0.0, beta = 0.0;
};

// The restricted sampler: documents in corpus order, one ChaCha8 stream from `seed`, each token
// started on a uniform permitted topic, `iters` sweeps, estimates from the last state. After each
// sweep a listener gets a bare report (stop when it answers false); without one the interrupt check
// runs. Preconditions (the class checks them): C >= 2, K <= V, every document class below C,
// iters >= 1, alpha and beta finite and positive. std::bad_alloc when the count tables cannot exist.
DiscLdaModel fit_disclda(const corpus::Corpus& corpus, std::span<const uint64_t> doc_classes, const Layout& layout,
                         double alpha, double beta, uint64_t iters, uint64_t seed, const ProgressFn& progress);

// What classification reads from a fitted record.
struct Predictor {
    const Rows& topic_word;               // K rows
    std::vector<double> log_class_prior;  // an entry missing from a short prior counts as 0
    Layout layout;
    double alpha = 0.1;
};

// Buffers of one classification call, reused for every document and class.
struct PredictScratch {
    std::vector<double> phi;       // tokens x L: the permitted topics' weights of each token
    std::vector<uint32_t> slot;    // each token's position in the permitted list
    std::vector<double> counts;    // L
    std::vector<double> weights;   // L
    std::vector<double> theta;     // C x L
};

// One document: per class, a fold-in of `sweeps` sweeps over its permitted topics against the
// fixed topic_word, scored by the likelihood under that chain's final proportions plus the log
// prior; the softmax of the scores goes to probs (C), the probability-weighted proportions to rep
// (K). A document without tokens draws nothing. Returns false, the outputs unfinished, when the
// interrupt check (run between sweeps) says stop.
bool predict_doc(std::span<const uint32_t> tokens, const Predictor& m, uint64_t sweeps, rng::ChaCha8& g,
                 PredictScratch& scratch, std::span<double> probs, std::span<double> rep,
                 const ProgressFn& interrupt = {});

struct Predictions {
    std::vector<double> probs;  // documents x C
    std::vector<double> rep;    // documents x K
};
// predict_doc over the documents in order with one generator from `seed`. Stops early (the result
// then incomplete) when the interrupt check says so.
Predictions predict_docs(const std::vector<std::vector<uint32_t>>& docs, const Predictor& m, uint64_t sweeps,
                         uint64_t seed, const ProgressFn& interrupt);

// The class of the largest probability, the last of equal maxima (total order of doubles).
uint64_t last_argmax(std::span<const double> probs);

// The object: settings and fit results. It is also the saved record; `fields` lists the file's
// twenty fields in file order.
struct DiscLdaFit {
    bool fitted = false;
    std::vector<std::string> classes;
    std::vector<std::string> topic_names;
    std::optional<corpus::Corpus> corpus;
    std::optional<uint64_t> vocab_size;
    std::optional<double> alpha;  // what the fit used
    std::optional<uint64_t> num_topics;
    std::optional<Rows> topic_word;
    std::optional<Rows> doc_topic;
    std::vector<uint64_t> class_counts;
    std::optional<std::vector<double>> log_class_prior;
};

struct DiscLdaState {
    DiscLdaSettings settings;
    DiscLdaFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.k_class);
        f(settings.k_shared);
        f(settings.alpha);
        f(settings.beta);
        f(settings.iters);
        f(settings.infer_sweeps);
        f(settings.seed);
        f(fit.fitted);
        f(fit.classes);
        f(fit.topic_names);
        f(fit.corpus);
        f(fit.vocab_size);
        f(fit.alpha);
        f(fit.num_topics);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(settings.class_prior);
        f(settings.class_prior_weights);
        f(fit.class_counts);
        f(fit.log_class_prior);
    }

    // Load-time checks: constructor-valid settings; a fitted record has at least 2 classes, their
    // counts, its corpus, topic_word K x V for K = C k_class + k_shared and the corpus's V, and the
    // optional results in their shapes.
    void validate() const;
    // After a load: an unfitted record keeps no matrices.
    void loaded();
    void check_fitted() const;

    // K of the fitted model; RuntimeError "model is not fitted yet" before a fit.
    uint64_t topic_count() const;
    Layout layout() const;
    // The classification view of the fitted model, with the documented defaults for absent fields.
    Predictor predictor() const;
    // Store a finished fit, replacing every earlier result and the topic names.
    void store(DiscLdaModel model, corpus::Corpus corpus, ClassIndex classes);
};

}  // namespace morvel::disclda
