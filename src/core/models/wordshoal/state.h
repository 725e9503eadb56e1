// The `Wordshoal` object without Python: its settings, what a fit leaves behind, and the save
// record `WordshoalState`, whose model fields are optionals (all present with a model, all absent
// without).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/wordshoal/wordshoal.h"

namespace morvel::wordshoal {

struct WordshoalSettings {
    double theta_prior_sd = 1.0;
    double loading_prior_sd = 0.5;
    double intercept_prior_sd = 0.5;
    double tau_prior = 1.0;
    uint64_t min_count = 1;
    double convergence_tol = 1e-3;
    uint64_t seed = 13;
};

struct WordshoalFit {
    bool fitted = false;  // may be set without a model by a load
    std::vector<std::string> author_names;
    std::vector<std::string> domain_names;
    std::vector<std::string> vocabulary;
    std::optional<WordshoalModel> model;
};

// The save file's record, tag 53.
struct WordshoalState {
    double theta_prior_sd = 1.0;
    double loading_prior_sd = 0.5;
    double intercept_prior_sd = 0.5;
    double tau_prior = 1.0;
    uint64_t min_count = 1;
    double convergence_tol = 1e-3;
    uint64_t seed = 13;
    bool fitted = false;
    std::vector<std::string> author_names;
    std::vector<std::string> domain_names;
    std::vector<std::string> vocabulary;
    std::optional<uint64_t> num_authors;
    std::optional<uint64_t> num_domains;
    std::optional<std::vector<double>> theta;
    std::optional<std::vector<double>> tau;
    std::optional<std::vector<double>> alpha;
    std::optional<std::vector<double>> beta;
    std::optional<std::vector<double>> position_se;
    std::optional<double> log_likelihood;
    std::optional<std::vector<double>> fit_history;
    std::optional<bool> converged;
    std::optional<uint64_t> iters_run;
    std::optional<std::vector<std::vector<uint32_t>>> domain_word_ids;
    std::optional<std::vector<std::vector<double>>> domain_word_betas;
    std::optional<std::vector<double>> doc_positions;
    std::optional<uint64_t> num_components;
    std::optional<std::vector<uint64_t>> author_components;

    template <class F>
    void fields(F&& f) {
        f(theta_prior_sd);
        f(loading_prior_sd);
        f(intercept_prior_sd);
        f(tau_prior);
        f(min_count);
        f(convergence_tol);
        f(seed);
        f(fitted);
        f(author_names);
        f(domain_names);
        f(vocabulary);
        f(num_authors);
        f(num_domains);
        f(theta);
        f(tau);
        f(alpha);
        f(beta);
        f(position_se);
        f(log_likelihood);
        f(fit_history);
        f(converged);
        f(iters_run);
        f(domain_word_ids);
        f(domain_word_betas);
        f(doc_positions);
        f(num_components);
        f(author_components);
    }

    // Whether a load rebuilds a model: the fitted flag and the positions are there.
    bool holds_model() const { return fitted && theta.has_value(); }
    // A held model agrees with itself and with the name lists, so that every getter can index it;
    // ValueError "not a valid morvel model file: {}" otherwise.
    void validate() const;
};

// What a `Wordshoal` object holds.
struct Wordshoal {
    WordshoalSettings settings;
    WordshoalFit fit;
};

WordshoalState to_record(const Wordshoal& object);
Wordshoal from_record(WordshoalState record);

}  // namespace morvel::wordshoal
