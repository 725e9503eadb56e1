// The `TBIP` object without Python: its settings, what a fit leaves behind, and the save record
// `TbipState`, which keeps the model's fields as optionals (all present with a model, all absent
// without) and so differs from the object it is written from.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/arrays.h"
#include "corpus/corpus.h"
#include "models/ideal_point/tbip.h"

namespace morvel::tbip {

// What the constructor stores; a fit may override iters, batch_size and learning_rate.
struct TbipClassSettings {
    uint64_t num_topics = 2;
    double a_gamma = 0.3;
    double b_gamma = 0.3;
    uint64_t iters = 7000;
    uint64_t batch_size = 512;
    double learning_rate = 0.05;
    uint64_t min_count = 1;
    uint64_t seed = 13;
};

// The constructor's checks of its settings (a num_topics of 0 is refused while converting), with
// their messages: the first problem, or none. A file's settings pass the same checks.
std::optional<std::string> settings_problem(const TbipClassSettings& s);

struct TbipFit {
    bool fitted = false;  // a load may set it without a model
    std::vector<std::string> topic_names;
    std::vector<std::string> author_names;
    std::vector<std::string> vocabulary;
    std::optional<TbipModel> model;
    std::optional<corpus::Corpus> corpus;
    // Derived from the model for the shared members, never saved.
    std::optional<arrays::Arr2> phi, theta;
    std::vector<std::pair<uint64_t, double>> fit_history;
};

// What a `TBIP` object holds.
struct Tbip {
    TbipClassSettings settings;
    TbipFit fit;

    // Keeps a finished fit with its corpus, vocabulary and authors, with fresh topic names.
    void store(TbipModel model, corpus::Corpus corpus, std::vector<std::string> author_names);
    // Without a model the object answers as unfitted, whatever its flag says.
    void check_fitted() const;
};

// Row d of the document-topic matrix: exp(mu_theta of d) over its sum, floored at 1e-300.
arrays::Arr2 doc_topic(const TbipParams& p);

// The save file's record, tag 35.
struct TbipState {
    uint64_t num_topics = 2;
    double a_gamma = 0.3;
    double b_gamma = 0.3;
    uint64_t iters = 7000;
    uint64_t batch_size = 512;
    double learning_rate = 0.05;
    uint64_t min_count = 1;
    uint64_t seed = 13;
    bool fitted = false;
    std::vector<std::string> topic_names;
    std::vector<std::string> author_names;
    std::vector<std::string> vocabulary;
    std::optional<corpus::Corpus> corpus;
    std::optional<uint64_t> vocab_size, num_authors, num_docs;
    std::optional<std::vector<double>> mu_theta, rho_theta, mu_beta, rho_beta, mu_eta, rho_eta, mu_x, rho_x;
    std::optional<std::vector<uint64_t>> doc_author;
    std::optional<std::vector<double>> elbo_history;
    std::optional<uint64_t> iters_run;

    template <class F>
    void fields(F&& f) {
        f(num_topics);
        f(a_gamma);
        f(b_gamma);
        f(iters);
        f(batch_size);
        f(learning_rate);
        f(min_count);
        f(seed);
        f(fitted);
        f(topic_names);
        f(author_names);
        f(vocabulary);
        f(corpus);
        f(vocab_size);
        f(num_authors);
        f(num_docs);
        f(mu_theta);
        f(rho_theta);
        f(mu_beta);
        f(rho_beta);
        f(mu_eta);
        f(rho_eta);
        f(mu_x);
        f(rho_x);
        f(doc_author);
        f(elbo_history);
        f(iters_run);
    }

    // Whether a load rebuilds a model: the fitted flag and the ideal points are there.
    bool holds_model() const { return fitted && mu_x.has_value(); }
    TbipClassSettings settings() const {
        return {num_topics, a_gamma, b_gamma, iters, batch_size, learning_rate, min_count, seed};
    }
    // The settings pass the constructor's checks, and everything the getters index by agrees: the
    // model fields all present or all absent, and with a model every table, name list and the
    // corpus sized by D, K, V and A. ValueError "not a valid morvel model file: {}" otherwise.
    void validate() const;
};

TbipState to_record(const Tbip& object);
Tbip from_record(TbipState record);

}  // namespace morvel::tbip
