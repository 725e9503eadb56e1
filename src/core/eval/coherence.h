// Document co-occurrence ("u_mass") coherence of ranked topic word lists over a training corpus.
#pragma once
#include <cstdint>
#include <vector>

#include "corpus/corpus.h"

namespace morvel::eval {

// One score per topic list, in order. For a list w_0..w_(L-1) the score is
//   sum over i = 1..L-1, j = 0..i-1 of ln((c(w_i, w_j) + 1) / max(doc_freqs[w_j], 1)),
// where c counts the documents holding both words (0 for two equal ids); lists shorter than
// two words score 0. The frequency in the denominator is the corpus's stored `doc_freqs`.
// Every id must lie inside `doc_freqs` (the lists come from the same model); an id outside is a
// broken invariant and raises Panic.
std::vector<double> umass_coherence(const corpus::Corpus& corpus, const std::vector<std::vector<uint64_t>>& topics);

}  // namespace morvel::eval
