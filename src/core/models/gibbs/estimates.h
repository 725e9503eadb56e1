// The fitted results of the Gibbs families that keep estimates rather than their count state
// (DMR, LabeledLDA): the matrices, names, trace and corpus that their shared result surface
// reads, how a finished run is stored into them, and their load-time checks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/arrays.h"
#include "corpus/corpus.h"
#include "models/gibbs/fit.h"

namespace morvel::gibbs {

struct Estimates {
    std::vector<std::string> topic_names;
    History fit_history;
    std::optional<corpus::Corpus> corpus;
    std::optional<arrays::Arr2> phi;             // K x V
    std::optional<arrays::Arr2> theta;           // D x K
    std::optional<arrays::Arr3f32> theta_draws;  // draws x D x K, oldest first
    bool fitted = false;
    bool converged = false;

    // A finished run for K topics: phi (as the loop built it topic-major, or its V x K accumulator
    // transposed), theta, the kept draws
    // (absent when none), the trace, the flag and the corpus; default topic names; fitted.
    void store(uint64_t K, FitResult&& r);

    // Load-time checks for K topics: stored arrays consistent with their own shapes and the corpus
    // valid; a fitted record carries phi K x V and theta D x K (V and D of its corpus) and draws of
    // D x K. Stored topic names are taken as they are.
    void validate(uint64_t K) const;
    // After a load: a fitted record without topic names gets the defaults.
    void loaded(uint64_t K);
    // A fitted object always carries its matrices and corpus.
    void check_fitted() const;
};

}  // namespace morvel::gibbs
