// The `Wordfish` object without Python: its settings, what a fit leaves behind, and the save
// record `WordfishState`, which keeps the model's fields as optionals (all present with a model,
// all absent without) and so differs from the object it is written from.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/wordfish/wordfish.h"

namespace morvel::wordfish {

struct WordfishSettings {
    double beta_prior_sd = 3.0;
    double theta_prior_sd = 1.0;
    uint64_t min_count = 1;
    double convergence_tol = 1e-6;
    uint64_t seed = 13;
};

struct WordfishFit {
    bool fitted = false;  // may be set without a model by a load
    std::vector<std::string> author_names;
    std::vector<std::string> vocabulary;
    std::vector<std::string> control_names;
    std::optional<WordfishModel> model;
};

// The save file's record, tag 32.
struct WordfishState {
    double beta_prior_sd = 3.0;
    double theta_prior_sd = 1.0;
    uint64_t min_count = 1;
    double convergence_tol = 1e-6;
    uint64_t seed = 13;
    bool fitted = false;
    std::vector<std::string> author_names;
    std::vector<std::string> vocabulary;
    std::optional<uint64_t> num_authors;
    std::optional<uint64_t> num_words;
    std::optional<std::vector<double>> theta;
    std::optional<std::vector<double>> alpha;
    std::optional<std::vector<double>> psi;
    std::optional<std::vector<double>> beta;
    std::optional<double> log_likelihood;
    std::optional<std::vector<double>> fit_history;
    std::optional<bool> converged;
    std::optional<uint64_t> iters_run;
    std::optional<Rows> delta;
    std::optional<std::vector<uint64_t>> author_level;
    std::vector<std::string> control_names;

    template <class F>
    void fields(F&& f) {
        f(beta_prior_sd);
        f(theta_prior_sd);
        f(min_count);
        f(convergence_tol);
        f(seed);
        f(fitted);
        f(author_names);
        f(vocabulary);
        f(num_authors);
        f(num_words);
        f(theta);
        f(alpha);
        f(psi);
        f(beta);
        f(log_likelihood);
        f(fit_history);
        f(converged);
        f(iters_run);
        f(delta);
        f(author_level);
        f(control_names);
    }

    // Whether a load rebuilds a model: the fitted flag and the positions are there.
    bool holds_model() const { return fitted && theta.has_value(); }
    // A held model agrees with itself and with the name lists, so that every getter can index it;
    // ValueError "not a valid morvel model file: {}" otherwise.
    void validate() const;
};

// What a `Wordfish` object holds.
struct Wordfish {
    WordfishSettings settings;
    WordfishFit fit;
};

// The record of an object, and the object a validated record describes: absent model fields take
// their defaults, and the model's prior comes from the settings.
WordfishState to_record(const Wordfish& object);
Wordfish from_record(WordfishState record);

}  // namespace morvel::wordfish
