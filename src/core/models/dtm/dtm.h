// The DTM model object without Python: its settings, the checks of a fit's inputs, the fit that
// turns the estimator's chains into per-slice topic-word tables, the queries on those tables and
// the saved record. The fitted object answers every query from the tables; the chains are not kept.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/arrays.h"
#include "base/progress.h"
#include "corpus/corpus.h"
#include "models/dtm/sslm.h"

namespace morvel::dtm {

struct DtmSettings {
    uint64_t num_topics = 2;
    double alpha = 0.01;
    double chain_variance = 0.005;
    double obs_variance = 0.5;
    uint64_t seed = 13;
    bool init_spectral = false;
    // The constructor's `init` text, kept until every argument is converted; `init_spectral` is
    // derived from it by check_settings. Not saved.
    std::string requested_init = "random";

    // "spectral" or "random", as `settings` reports it.
    const char* init_name() const { return init_spectral ? "spectral" : "random"; }
};

// The constructor's checks after conversion, in order (ValueError): K < 2 "num_topics must be >= 2";
// a prior or variance not finite and > 0 "alpha, chain_variance, obs_variance must be > 0";
// `requested_init` other than "spectral" or "random" (byte for byte) "init must be 'spectral' or
// 'random'", else `init_spectral` set from it. `num_topics` has passed the count check (>= 1).
void check_settings(DtmSettings& s);

// Settings from plain values through check_settings.
DtmSettings make_settings(uint64_t num_topics, double alpha, double chain_variance, double obs_variance, uint64_t seed,
                          std::string_view init);

// Topic-word probabilities indexed [slice][topic][word].
using SliceTables = std::vector<std::vector<std::vector<double>>>;

// The fitted state (empty on a new object).
struct DtmFit {
    bool fitted = false;
    uint64_t num_times = 0;
    double bound = 0.0;
    std::optional<SliceTables> topic_word_by_time;  // T x K x V
    std::optional<corpus::Corpus> corpus;
    std::vector<std::string> topic_names;
    std::optional<std::string> initialization;
    std::optional<arrays::Arr2> doc_topic;  // D x K; absent in older saves
    // Not saved and never set: the fit stops early by a fixed rule that it reports nowhere and
    // keeps no history. The class's shared getters read them.
    bool converged = false;
    std::vector<std::pair<uint64_t, double>> fit_history;
};

// "doc_topic is unavailable; ..." for a fitted record saved without it.
inline constexpr const char* kDocTopicUnavailable =
    "doc_topic is unavailable; this model was saved before doc_topic existed -- refit to populate it";

// Validated time-slice indices of a fit: one per document and the number of slices T.
struct Slices {
    std::vector<uint64_t> times;
    uint64_t num_times = 0;
};

// The data checks of `fit` in order (ValueError): no documents "corpus contains no documents"; a
// length other than D "times has length {} but there are {} documents"; a negative index
// "time-slice indices must be >= 0"; a slice in 0..max without documents "time slices must be
// contiguous 0..max; some slice has no documents" (a largest index >= D is refused by that message
// before anything is sized by it).
Slices check_times(std::span<const int64_t> times, size_t num_docs);

// The whole fit on a checked corpus and slices: seeds ChaCha8 from settings.seed, runs
// `fit_dtm`, and builds the fitted state (tables, doc_topic, bound, initialization, default names,
// the corpus; fitted). A stop answer from `progress` still returns a result, which the caller
// discards.
DtmFit fit(const DtmSettings& settings, corpus::Corpus corpus, const Slices& slices, uint64_t iters,
           const ProgressFn& progress);

// For every slice t and topic k, the softmax over words of chain k's mean[w][t + 1] (the largest
// value, NaN ignored, subtracted first).
SliceTables topic_word_by_time(std::span<const Sslm> chains, uint64_t num_times);

// ---- queries on a fitted state (the fitted check is the caller's; the tables and corpus exist)

// K x V row-major table of slice `time`; "time out of range".
arrays::Arr2 topic_word(const DtmFit& fit, uint64_t time);

// Word ids of one topic at one slice by descending probability (total order, ties lower id
// first), cut to min(n, V); "topic out of range", then "time out of range".
std::vector<size_t> top_word_ids(const DtmFit& fit, uint64_t topic, uint64_t time, size_t n);

// A `word_evolution` word as the binding received it: an id, a text, or neither (a negative or
// non-integer number, any other object).
using WordArg = std::variant<std::monostate, uint64_t, std::string>;

// The probability of one word in one topic at every slice. In order: "topic out of range"; a
// text not in the vocabulary ValueError "word {} not in vocabulary" (quoted), neither an id nor a
// text TypeError; an id >= V "word id out of range".
std::vector<double> word_evolution(const DtmFit& fit, uint64_t topic, const WordArg& word);

struct WordDrift {
    std::vector<std::pair<uint64_t, double>> rising;   // largest rise first, ties lower id first
    std::vector<std::pair<uint64_t, double>> falling;  // largest drop first, ties higher id first
};

// Words whose probability in `topic` changed most between two slices (to_time absent: the last).
// "topic out of range", then "time slice out of range"; NaN changes are never listed.
WordDrift word_drift(const DtmFit& fit, uint64_t topic, size_t n, uint64_t from_time,
                     std::optional<uint64_t> to_time);

// ---- the object

// The whole object: settings and fitted state. It is also the saved record: `fields` lists the
// file's fields in file order (`requested_init` is not saved).
struct DtmState {
    DtmSettings settings;
    DtmFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha);
        f(settings.chain_variance);
        f(settings.obs_variance);
        f(settings.seed);
        f(fit.fitted);
        f(fit.num_times);
        f(fit.bound);
        f(fit.topic_word_by_time);
        f(fit.corpus);
        f(fit.topic_names);
        f(settings.init_spectral);
        f(fit.initialization);
        f(fit.doc_topic);
    }

    // Load-time checks ("not a valid morvel model file: {}"): the constructor's settings; names
    // empty or K; a consistent corpus; doc_topic self-consistent, with K columns and, given a
    // corpus, D rows; a fitted record holds the corpus and T >= 1 tables of K rows of V.
    void validate() const;
    // After a load: a fitted record without names gets the default names.
    void loaded();
    // A fitted object always carries its tables and corpus (fit and load both guarantee it).
    void check_fitted() const;
};

}  // namespace morvel::dtm
