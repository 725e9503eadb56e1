// The relational topic model: topics that explain the words of a collection and the undirected
// links between its documents. A link between two documents is a function of the elementwise
// product of their mean topic-assignment vectors (`phi_bar`), weighted by `eta` plus an intercept
// `nu`. Two backends: variational EM (logistic or exponential link) and collapsed Gibbs on bags
// (exponential link). No Python here.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "corpus/corpus.h"
#include "models/slda/bag.h"

namespace morvel::rtm {

using Rows = std::vector<std::vector<double>>;
using Trace = std::vector<std::pair<uint64_t, double>>;
using Pair = std::pair<uint64_t, uint64_t>;

struct Link {
    enum Kind : uint8_t { Logistic = 0, Exponential = 1 };
    Kind kind = Logistic;

    // "logistic"/"sigmoid" and "exponential"/"exp", exactly; else ValueError
    // "link must be 'logistic' or 'exponential', got '{}'".
    static Link parse(std::string_view text);
    const char* name() const { return kind == Logistic ? "logistic" : "exponential"; }
    bool operator==(const Link&) const = default;
};

// What the class hands down for one fit; every value already checked and resolved.
struct RtmFitSettings {
    std::optional<double> rho;
    uint64_t num_topics = 2;
    uint64_t vocab_size = 0;
    double alpha = 0.5;
    double beta = 0.1;
    double negative_ratio = 1.0;
    double ridge = 1.0;
    uint64_t iters = 50;
    uint64_t e_sweeps = 3;
    uint64_t e_inner = 5;
    double e_tol = 1e-4;
    double em_tol = 1e-5;
    Link link;
};

struct RTMModel {
    Rows topic_word;  // K x V
    Rows doc_topic;   // D x K
    Rows phi_bar;     // D x K
    std::vector<double> eta;
    Trace fit_history;
    uint64_t num_topics = 0;
    double nu = 0.0;
    Link link;
    bool converged = false;
};

using slda::Bag;
using slda::to_bag;

struct Adjacency {
    std::vector<std::vector<uint64_t>> neighbours;  // per document, ascending, distinct
    std::vector<Pair> links;                        // distinct (i, j), i < j, ascending
};

// Repeats in either orientation count once; self-links and pairs beyond `num_docs` are dropped.
Adjacency build_adjacency(std::span<const Pair> links, uint64_t num_docs);

// The link term of document `d` for the variational E-step (K values, written into `out`).
void link_term(uint64_t d, const Adjacency& adj, const Rows& phi_bar, std::span<const double> eta, double nu,
               Link link, double doc_length, std::span<double> out);

// The penalised logistic link objective Q(eta, nu): the links at their products, rho absent-link
// pseudo-observations at pi, and the ridge penalty; and its gradient (g_eta written into `g_eta`,
// g_nu returned).
double logistic_objective(std::span<const double> products, std::span<const double> pi, std::span<const double> eta,
                          double nu, double rho, double ridge);
double logistic_gradient(std::span<const double> products, std::span<const double> pi, std::span<const double> eta,
                         double nu, double rho, double ridge, std::span<double> g_eta);

// Gradient ascent with backtracking on the penalised logistic link objective. `products` holds
// one K-vector per distinct link, row-major; (eta, nu) is the starting point.
std::pair<std::vector<double>, double> fit_eta_logistic(std::span<const double> products, std::span<const double> pi,
                                                        std::vector<double> eta, double rho, double ridge, double nu);

// Closed form of the exponential link M-step from the summed link products S.
std::pair<std::vector<double>, double> fit_eta_exponential(std::span<const double> S, std::span<const double> pi,
                                                           double M, double rho);

// The variational EM backend. `gen` is used only to start log beta (V x K draws, topic-major).
RTMModel fit_rtm(const std::vector<std::vector<uint32_t>>& documents, std::span<const Pair> links,
                 const RtmFitSettings& s, rng::ChaCha8& gen, const ProgressFn& progress);

// The collapsed-Gibbs backend: blocked draws on bags, exponential link, no intercept.
RTMModel fit_rtm_gibbs(const RtmFitSettings& s, const std::vector<std::vector<uint32_t>>& documents,
                       std::span<const Pair> links, rng::ChaCha8& gen, const ProgressFn& progress);

// The fit body without the interpreter: the Gibbs backend when `gibbs`, else the variational one.
RTMModel fit_model(const RtmFitSettings& s, const corpus::Corpus& corpus, std::span<const Pair> links,
                   rng::ChaCha8& gen, const ProgressFn& progress, bool gibbs);

// Plug-in link probability of two mean assignment vectors.
double link_probability(std::span<const double> eta, double nu, Link link, std::span<const double> a,
                        std::span<const double> b);

// Mean topic assignment of a new document with the topics fixed and no link term. `stop` is asked
// between iterations; when it answers false the partial result comes back (the caller drops it).
std::vector<double> infer_mean_assignment(const Rows& topic_word, double alpha, const Bag& bag, uint64_t iters,
                                          const ProgressFn& stop = ProgressFn{});

// Training documents ranked by link probability with the assignment vector `a`, highest first
// (ties by index, NaN after every number), `exclude` skipped, cut to `top_n`.
std::vector<std::pair<uint64_t, double>> suggest(const Rows& phi_bar, std::span<const double> eta, double nu,
                                                 Link link, std::span<const double> a,
                                                 std::span<const uint64_t> exclude, uint64_t top_n);

}  // namespace morvel::rtm
