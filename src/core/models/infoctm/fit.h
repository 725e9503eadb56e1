// The cross-lingual autoencoding fit: two ProdLDA networks over their own corpora, sharing the
// topic index, stepped minibatch pair by minibatch pair with the alignment gradient added to both
// decoders; and the fitted pair it leaves behind.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "corpus/corpus.h"
#include "models/infoctm/align.h"
#include "models/infoctm/lang.h"
#include "models/prodlda/model.h"

namespace morvel::infoctm {

struct InfoctmSettings {
    uint64_t num_topics = 2;
    double mi_weight = 30.0;
    double mi_temperature = 0.2;
    double pos_threshold = 0.4;
    uint64_t hidden_size = 100;
    double dropout = 0.0;
    double lr = 0.002;
    double convergence_tol = 0.0;
    uint64_t seed = 13;
    std::pair<std::string, std::string> languages{"a", "b"};
};

struct InfoctmModel {
    uint64_t num_topics = 0;
    prodlda::ProdldaModel model_a, model_b;
    Vec bound_history;
    bool converged = false;
    uint64_t epochs_run = 0;

    template <class F>
    void fields(F&& f) {
        f(num_topics); f(model_a); f(model_b); f(bound_history); f(converged); f(epochs_run);
    }
    const prodlda::ProdldaModel& lang(size_t i) const { return i == 0 ? model_a : model_b; }
};

// A bilingual dictionary as (word in A, word in B) pairs, in the caller's order.
using Dictionary = std::vector<std::pair<std::string, std::string>>;
// A {word: vector} map in the caller's order.
using EmbeddingMap = std::vector<std::pair<std::string, Vec>>;

// The direct partners of each A word among B's words; pairs with a word outside its vocabulary
// are ignored, repeats change nothing.
Partners dictionary_partners(const Dictionary& dict, const std::vector<std::string>& vocab_a,
                             const std::vector<std::string>& vocab_b);

// A finished language as a fitted model: its weights and posterior-mean statistics, the joint
// history and flags, the Laplace prior, and the training documents' proportions.
prodlda::ProdldaModel finish(LangState state, uint64_t K, const Vec& history, bool converged, double final_value,
                             uint64_t epochs, std::span<const std::vector<uint32_t>> docs);

// What a fit did, for benchmarks and tests: seconds spent in each part and minibatch pairs trained.
struct FitStats {
    double step_a = 0.0, step_b = 0.0, align = 0.0;
    uint64_t pairs = 0;
};

// Trains the pair. The corpora must hold documents and at least K words each (the caller checks).
// `progress` gets {"ll": value} after every epoch (an answer of false ends the loop), and once more
// on an early stop; without a listener its stop check runs there instead. Between minibatch pairs
// the check runs too (keep_going). An epoch that trains no pair records NaN.
InfoctmModel fit(const InfoctmSettings& s, const corpus::Corpus& a, const corpus::Corpus& b, const Dictionary& dict,
                 const std::optional<EmbeddingMap>& emb_a, const std::optional<EmbeddingMap>& emb_b, uint64_t iters,
                 uint64_t batch_size, const ProgressFn& progress, FitStats* stats = nullptr);

}  // namespace morvel::infoctm
