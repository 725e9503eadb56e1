// The HLDA model object without Python: its settings and their checks, the fit (the tree sampler,
// then the arrays the class keeps), the fitted tree and the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/arrays.h"
#include "base/progress.h"
#include "corpus/corpus.h"
#include "models/hlda/model.h"

namespace morvel::hlda {

// The constructor's `alpha` as given, kept until its check comes in order (after depth, the
// priors and level_prior): None, one value for every level, a list, or none of these.
struct AlphaArg {
    enum class Form { None, Scalar, List, Invalid };
    Form form = Form::None;
    double scalar = 0.0;
    std::vector<double> list;
};

struct HldaSettings {
    uint64_t depth = 3;
    double gamma = 1.0;               // nested Chinese restaurant concentration
    double beta = 0.01;               // topic-word prior, after the eta alias
    double alpha_scalar = 0.1;        // saved beside alpha: its first entry (0.1 for an empty alpha)
    uint64_t seed = 13;
    std::vector<double> alpha;        // one per level
    // Saved as options; a record without them loads the defaults.
    std::optional<std::string> level_prior = "dirichlet";  // "dirichlet" or "gem", lowercased
    std::optional<double> gem_mean = 0.5;
    std::optional<double> gem_scale = 100.0;
    // The constructor's deprecated `eta` and its `alpha` as given; settled by the checks. Not saved.
    std::optional<double> eta;
    std::optional<AlphaArg> requested_alpha;

    bool gem() const { return level_prior && *level_prior == "gem"; }
    // The sampler's prior: GEM with (gem_mean, gem_scale), otherwise Dirichlet with a copy of alpha.
    LevelPrior prior() const;
};

// The constructor's checks after the eta alias, in order, as the message of the first one failed:
// "depth must be >= 2", "gamma, beta must be > 0", the level_prior message, then `alpha` taken from
// requested_alpha (its two messages), "every alpha must be finite and > 0", then the gem_mean and
// gem_scale messages. On success alpha holds depth entries and alpha_scalar its first.
std::optional<std::string> settle_settings(HldaSettings& s);

// The fitted tree (empty on a new object). phi is the class's `topic_word`.
struct HldaFit {
    bool fitted = false;
    uint64_t num_nodes = 0;
    std::optional<arrays::Arr2> phi;               // num_nodes x V
    std::vector<uint64_t> node_levels;
    std::vector<int64_t> node_parents;             // -1 for the root
    std::vector<std::vector<uint64_t>> doc_paths;  // depth node ids per document, root first
    std::optional<corpus::Corpus> corpus;
    std::vector<std::string> topic_names;
    bool converged = false;  // never set: the sampler has no early stop
};

// The tree as the class keeps it: phi[k][w] = (n_kw + beta) / (n_k + V beta), each node's level and
// parent, the document paths, default names and the corpus.
HldaFit tree_arrays(const HldaModel& m, corpus::Corpus corpus);

// A whole fit from the settings: a ChaCha8 generator from the seed, fit_hlda over the corpus
// documents, then tree_arrays. ValueError for a corpus whose word ids exceed its vocabulary. When
// the progress hook stopped the loop the result is partial; the caller discards it.
HldaFit run_fit(const HldaSettings& s, corpus::Corpus corpus, uint64_t iters, uint64_t num_threads,
                const ProgressFn& progress);

// The whole object: settings and fitted tree. It is also the saved record: `fields` lists what the
// file holds, in file order.
struct HldaState {
    HldaSettings settings;
    HldaFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.depth);
        f(settings.gamma);
        f(settings.beta);
        f(settings.alpha_scalar);
        f(settings.seed);
        f(fit.fitted);
        f(fit.num_nodes);
        f(fit.phi);
        f(fit.node_levels);
        f(fit.node_parents);
        f(fit.doc_paths);
        f(fit.corpus);
        f(fit.topic_names);
        f(settings.alpha);
        f(settings.level_prior);
        f(settings.gem_mean);
        f(settings.gem_scale);
    }

    // Load-time checks, before any object exists: the constructor's checks on the settings (alpha
    // empty or one per level); names, when stored, one per node; for a fitted record topic_word
    // num_nodes x V for its corpus, node arrays of num_nodes entries forming one tree of at most
    // depth levels, and one path per document of depth nodes that descends that tree from the root.
    void validate() const;
    // After a load: the defaults of absent settings, an empty alpha as depth copies of alpha_scalar
    // (only where the paths confirmed depth) and alpha_scalar as alpha's first entry, and default
    // names for a fitted record.
    void loaded();
    // A fitted object always carries its arrays and corpus (fit and load both guarantee it).
    void check_fitted() const;
    uint64_t topic_count() const { return fit.num_nodes; }
};

}  // namespace morvel::hlda
