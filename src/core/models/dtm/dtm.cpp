/*
 * Checks the dynamic topic model's settings and per-document time-slice labels, runs the fit, and
 * turns each topic chain's per-slice word means into normalised word distributions, one K x V
 * table per slice. The queries (a slice's topic-word matrix, top words, one word's trajectory
 * across slices, and word drift between two slices) all read these tables through tables_of, which
 * asserts that the tables and the corpus exist. fit expects the Slices produced by check_times.
 * DtmState checks a loaded record against the same rules as the constructor and fills in default
 * topic names.
 */
#include "models/dtm/dtm.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/order.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "base/save.h"
#include "base/topwords.h"
#include "models/dtm/fit.h"

namespace morvel::dtm {

namespace {

// Rejects NaN, infinities, zero and negative values.
bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

constexpr const char* kPriorsMessage = "alpha, chain_variance, obs_variance must be > 0";

// The tables of a fitted state, which the queries rely on.
const SliceTables& tables_of(const DtmFit& fit) {
    // An assertion rather than a ValueError: the queries run only on fitted states, and for those
    // check_fitted and validate already require these fields.
    MORVEL_ASSERT(fit.topic_word_by_time && !fit.topic_word_by_time->empty() && fit.corpus,
                  "dtm: query on a state without tables");
    return *fit.topic_word_by_time;
}

void check_topic(const SliceTables& tables, uint64_t topic) {
    // The topic count is the number of rows in the first slice; tables_of has already ensured that
    // slice exists.
    if (topic >= tables.front().size()) throw ValueError("topic out of range");
}

}  // namespace

// Besides checking, this sets init_spectral from requested_init, so it must run before
// init_spectral is read. The checks run in order: num_topics first, then the three priors, then
// init.
void check_settings(DtmSettings& s) {
    if (s.num_topics < 2) throw ValueError("num_topics must be >= 2");
    if (!finite_positive(s.alpha) || !finite_positive(s.chain_variance) || !finite_positive(s.obs_variance))
        throw ValueError(kPriorsMessage);
    if (s.requested_init == "spectral")
        s.init_spectral = true;
    else if (s.requested_init == "random")
        s.init_spectral = false;
    else
        throw ValueError("init must be 'spectral' or 'random'");
}

DtmSettings make_settings(uint64_t num_topics, double alpha, double chain_variance, double obs_variance, uint64_t seed,
                          std::string_view init) {
    DtmSettings s;
    s.num_topics = num_topics;
    s.alpha = alpha;
    s.chain_variance = chain_variance;
    s.obs_variance = obs_variance;
    s.seed = seed;
    s.requested_init = std::string(init);
    check_settings(s);
    return s;
}

// Example: times {0, 2, 1, 2} for 4 documents gives 3 slices with each one used. {0, 0, 2} for 3
// documents passes the bound, but slice 1 has no documents, so it fails with the gap message.
Slices check_times(std::span<const int64_t> times, size_t num_docs) {
    if (num_docs == 0) throw ValueError("corpus contains no documents");
    if (times.size() != num_docs)
        throw ValueError(fmt::format("times has length {} but there are {} documents", times.size(), num_docs));
    // Starting at 0 is sound because there is at least one document and every index has already
    // been checked to be >= 0.
    int64_t largest = 0;
    for (int64_t t : times) {
        if (t < 0) throw ValueError("time-slice indices must be >= 0");
        largest = std::max(largest, t);
    }
    constexpr const char* kGap = "time slices must be contiguous 0..max; some slice has no documents";
    // D documents fill at most D slices; refusing here keeps a huge index from sizing the flags.
    if (static_cast<uint64_t>(largest) >= num_docs) throw ValueError(kGap);
    Slices s;
    s.num_times = static_cast<uint64_t>(largest) + 1;
    std::vector<bool> seen(s.num_times, false);
    s.times.reserve(times.size());
    for (int64_t t : times) {
        seen[static_cast<size_t>(t)] = true;
        s.times.push_back(static_cast<uint64_t>(t));
    }
    if (std::find(seen.begin(), seen.end(), false) != seen.end()) throw ValueError(kGap);
    return s;
}

// Each chain stores T + 1 means per word, word-major; entry 0 is skipped and slice t reads entry t
// + 1. Subtracting the largest mean before exp keeps the softmax from overflowing: means 1000 and
// 999 give 1 and 0.368, then 0.731 and 0.269.
SliceTables topic_word_by_time(std::span<const Sslm> chains, uint64_t num_times) {
    const uint64_t K = chains.size(), T = num_times;
    SliceTables tables(T, std::vector<std::vector<double>>(K));
    // Each index writes only its own (t, k) row, so the parallel cells share no output.
    par::for_each_index(T * K, 1, [&](size_t i) {
        const uint64_t t = i / K, k = i % K;
        const Sslm& c = chains[k];
        MORVEL_ASSERT(c.num_times == T, "dtm: chain with another number of slices");
        const uint64_t V = c.num_words;
        std::vector<double>& row = tables[t][k];
        row.resize(V);
        double m = -std::numeric_limits<double>::infinity();
        for (uint64_t w = 0; w < V; ++w) {
            const double x = c.mean[w * (T + 1) + t + 1];
            if (x > m) m = x;  // NaN never compares greater
        }
        double s = 0.0;
        for (uint64_t w = 0; w < V; ++w) {
            row[w] = std::exp(c.mean[w * (T + 1) + t + 1] - m);
            s += row[w];
        }
        for (uint64_t w = 0; w < V; ++w) row[w] /= s;
    });
    return tables;
}

// The generator is seeded from settings.seed, so the same settings and corpus give a reproducible
// initialization.
DtmFit fit(const DtmSettings& settings, corpus::Corpus corpus, const Slices& slices, uint64_t iters,
           const ProgressFn& progress) {
    const uint64_t K = settings.num_topics, D = corpus.documents.size(), V = corpus.vocabulary.size();
    rng::ChaCha8 generator = rng::ChaCha8::from_u64(settings.seed);
    DtmModel m = fit_dtm(corpus.documents, slices.times, V, settings.alpha, settings.chain_variance,
                         settings.obs_variance, K, slices.num_times, iters, settings.init_spectral, progress,
                         generator);
    DtmFit f;
    f.num_times = slices.num_times;
    f.bound = m.bound;
    f.topic_word_by_time = topic_word_by_time(m.chains, slices.num_times);
    f.doc_topic = arrays::arr2(D, K, m.doc_topic);
    f.initialization = std::move(m.initialization);
    f.topic_names = checks::default_topic_names(K);
    // The corpus is moved in only after fit_dtm has finished reading its documents, so the move
    // must stay after that call.
    f.corpus = std::move(corpus);
    f.fitted = true;
    return f;
}

// ---- queries

arrays::Arr2 topic_word(const DtmFit& fit, uint64_t time) {
    // Copies the slice's K rows one after another into a row-major K x V array; V comes from the
    // corpus vocabulary, which validate() ties to each row's length.
    const SliceTables& tables = tables_of(fit);
    if (time >= tables.size()) throw ValueError("time out of range");
    const auto& slice = tables[time];
    const uint64_t K = slice.size(), V = fit.corpus->vocabulary.size();
    arrays::Arr2 out;
    out.rows = K;
    out.cols = V;
    out.data.reserve(K * V);
    for (const auto& row : slice) out.data.insert(out.data.end(), row.begin(), row.end());
    return out;
}

// The topic is checked before the time, so a call with both out of range reports the topic.
std::vector<size_t> top_word_ids(const DtmFit& fit, uint64_t topic, uint64_t time, size_t n) {
    const SliceTables& tables = tables_of(fit);
    check_topic(tables, topic);
    if (time >= tables.size()) throw ValueError("time out of range");
    return topwords::rank_row(tables[time][topic], n);
}

// A string is resolved by linear search and the first match is used; an integer id gets the same
// range check afterwards. The result holds one value per slice.
std::vector<double> word_evolution(const DtmFit& fit, uint64_t topic, const WordArg& word) {
    const SliceTables& tables = tables_of(fit);
    check_topic(tables, topic);
    const auto& vocab = fit.corpus->vocabulary;
    uint64_t id = 0;
    if (const auto* text = std::get_if<std::string>(&word)) {
        const auto it = std::find(vocab.begin(), vocab.end(), *text);
        if (it == vocab.end()) throw ValueError(fmt::format("word {} not in vocabulary", quote(*text)));
        id = static_cast<uint64_t>(it - vocab.begin());
    } else if (const auto* given = std::get_if<uint64_t>(&word)) {
        id = *given;
    } else {
        throw TypeError("word must be a word id (an int >= 0) or a str");
    }
    if (id >= vocab.size()) throw ValueError("word id out of range");
    std::vector<double> out;
    out.reserve(tables.size());
    for (const auto& slice : tables) out.push_back(slice[topic][id]);
    return out;
}

WordDrift word_drift(const DtmFit& fit, uint64_t topic, size_t n, uint64_t from_time,
                     std::optional<uint64_t> to_time) {
    const SliceTables& tables = tables_of(fit);
    check_topic(tables, topic);
    const uint64_t T = tables.size();
    // Without to_time the comparison runs to the last slice.
    const uint64_t to = to_time.value_or(T - 1);
    if (from_time >= T || to >= T) throw ValueError("time slice out of range");
    const auto& a = tables[from_time][topic];
    const auto& b = tables[to][topic];
    std::vector<std::pair<uint64_t, double>> deltas(a.size());
    for (uint64_t w = 0; w < a.size(); ++w) deltas[w] = {w, b[w] - a[w]};
    // Sorted by descending change; the sort is stable, so ties keep ascending word ids.
    std::stable_sort(deltas.begin(), deltas.end(),
                     [](const auto& x, const auto& y) { return total_less(y.second, x.second); });
    WordDrift out;
    // rising takes up to n words from the front with a positive change, and falling takes up to n
    // from the back with a negative one; words with no change appear in neither list. With changes
    // {+0.1, -0.2, 0} and n = 1, rising is word 0 and falling is word 1.
    for (auto it = deltas.begin(); it != deltas.end() && out.rising.size() < n; ++it)
        if (it->second > 0.0) out.rising.push_back(*it);
    for (auto it = deltas.rbegin(); it != deltas.rend() && out.falling.size() < n; ++it)
        if (it->second < 0.0) out.falling.push_back(*it);
    return out;
}

// ---- saved record

void DtmState::validate() const {
    using save::invalid;
    const uint64_t num_topics = settings.num_topics;
    const auto& corpus = fit.corpus;
    const auto& doc_topic = fit.doc_topic;
    const auto& tables = fit.topic_word_by_time;
    if (doc_topic) arrays::check(*doc_topic);  // the corrupt-array error comes first
    if (num_topics < 2) invalid("num_topics must be >= 2");
    if (!finite_positive(settings.alpha) || !finite_positive(settings.chain_variance) ||
        !finite_positive(settings.obs_variance))
        invalid(kPriorsMessage);
    // Topic names are checked only when present; loaded() fills in defaults afterwards.
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), num_topics);
    corpus::require_valid(corpus);
    // Without a corpus the document count is unknown, so only the column count can be checked.
    if (doc_topic) {
        if (corpus)
            save::require_shape("doc_topic", *doc_topic, corpus->documents.size(), num_topics);
        else if (doc_topic->cols != num_topics)
            invalid(fmt::format("doc_topic has {} columns, expected {}", doc_topic->cols, num_topics));
    }
    // An unfitted record stops here: its tables are not required.
    if (!fit.fitted) return;
    save::require_present("corpus", corpus);
    save::require_present("topic_word_by_time", tables);
    if (fit.num_times < 1) invalid("num_times must be >= 1");
    const uint64_t V = corpus->vocabulary.size();
    // A fitted record needs num_times slices, each with num_topics rows of one probability per
    // vocabulary word, the shape topic_word and the other queries read.
    save::require_len("topic_word_by_time", tables->size(), fit.num_times);
    for (size_t t = 0; t < tables->size(); ++t) {
        const auto& slice = (*tables)[t];
        save::require_len(fmt::format("topic_word_by_time slice {}", t), slice.size(), num_topics);
        for (size_t k = 0; k < slice.size(); ++k)
            save::require_len(fmt::format("topic_word_by_time slice {} topic {}", t, k), slice[k].size(), V);
    }
}

void DtmState::loaded() {
    // Default names only for a fitted record, whose num_topics validate() has tied to the stored
    // tables; an unfitted record's names are never read before a fit replaces them.
    if (fit.topic_names.empty() && fit.fitted) fit.topic_names = checks::default_topic_names(settings.num_topics);
}

// Same condition as tables_of, checked for an object that claims to be fitted.
void DtmState::check_fitted() const {
    MORVEL_ASSERT(fit.topic_word_by_time && !fit.topic_word_by_time->empty() && fit.corpus,
                  "fitted DTM without its tables or corpus");
}

}  // namespace morvel::dtm
