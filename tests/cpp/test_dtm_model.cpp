/*
 * Exercises the dynamic topic model's setting and time-slice checks, a fit on a corpus with
 * planted drift, the table queries (top words, word evolution, word drift) and the saved record.
 * Helpers build corpora whose vocabulary is "w0", "w1", …, so words can be looked up by id or by
 * name. `table_fit` marks a state as fitted with hand-written tables and never runs the fit, so
 * query results can be worked out by hand. `small_state` runs a short real fit that the save tests
 * encode, damage and reload through `load`, which decodes, validates and only then calls `loaded`.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "base/save.h"
#include "models/dtm/dtm.h"
#include "error_text.h"

using namespace morvel;
using Vec = std::vector<double>;

namespace {

// NaN and infinity are used to break the prior checks, and NaN also sits in a hand-made table so
// the drift query meets a change that is not a number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Document names are "d0", "d1", …, and labels are empty; document and word frequencies are set to
// 1 for each of the V words, so every per-word array has length V.
corpus::Corpus make_corpus(std::vector<std::vector<uint32_t>> docs, uint32_t V) {
    corpus::Corpus c;
    for (uint32_t w = 0; w < V; ++w) c.vocabulary.push_back("w" + std::to_string(w));
    c.documents = std::move(docs);
    for (size_t d = 0; d < c.documents.size(); ++d) {
        c.doc_names.push_back("d" + std::to_string(d));
        c.doc_labels.emplace_back();
    }
    c.doc_freqs.assign(V, 1);
    c.word_counts.assign(V, 1);
    return c;
}

// Three topics over 30 words in T slices: topics 0 and 1 own words 0-9 and 10-19 at every slice;
// topic 2 owns words 20-29, where word 20 fades and word 29 grows from slice to slice.
corpus::Corpus drift_corpus(uint64_t T, uint32_t docs_per_slice, uint32_t len, uint64_t seed,
                            std::vector<int64_t>& times) {
    // A fresh generator per call makes the corpus depend only on the seed, so each seed in a loop
    // gives a reproducible corpus.
    auto g = rng::Pcg64Mcg::from_seed(seed);
    std::vector<std::vector<uint32_t>> docs;
    times.clear();
    for (uint64_t t = 0; t < T; ++t) {
        // x runs from 0 at the first slice to 1 at the last; with T = 5 it takes the values 0,
        // 0.25, 0.5, 0.75 and 1.
        const double x = static_cast<double>(t) / static_cast<double>(T - 1);
        Vec drift(10, 1.0);
        // Word 20's weight falls from 4.1 to 0.1 across slices while word 29's rises from 0.1 to
        // 4.1; their sum stays 4.2, so `total` is 12.2 at every slice.
        drift[0] = 4.0 * (1.0 - x) + 0.1;
        drift[9] = 4.0 * x + 0.1;
        double total = 0.0;
        for (double v : drift) total += v;
        for (uint32_t d = 0; d < docs_per_slice; ++d) {
            std::vector<uint32_t> doc;
            for (uint32_t i = 0; i < len; ++i) {
                // Documents take turns among the three topics; about 15% of tokens redraw their
                // topic uniformly, which may land on the same topic again.
                uint32_t topic = d % 3;
                if (g.uniform() >= 0.85) topic = static_cast<uint32_t>(g.index(3));
                if (topic < 2) {
                    doc.push_back(topic * 10 + static_cast<uint32_t>(g.index(10)));
                } else {
                    // Inverse-CDF draw: weights are subtracted until r is no longer positive. At x
                    // = 0 with r = 5.0, 5.0 − 4.1 = 0.9 moves j to 1, and 0.9 − 1 = −0.1 stops
                    // there, giving word 21. The `j < 9` bound keeps rounding from running past
                    // word 29.
                    double r = g.uniform() * total;
                    uint32_t j = 0;
                    while (j < 9 && (r -= drift[j]) > 0.0) ++j;
                    doc.push_back(20 + j);
                }
            }
            docs.push_back(std::move(doc));
            times.push_back(static_cast<int64_t>(t));
        }
    }
    return make_corpus(std::move(docs), 30);
}

// A fitted state with hand-made tables: T = 2, K = 2, V = 4.
dtm::DtmFit table_fit() {
    // The tables are indexed [slice][topic][word]. Slice 1 topic 1 holds a NaN at word 1 so that
    // the drift query's handling of NaN changes can be checked.
    dtm::DtmFit f;
    f.fitted = true;
    f.num_times = 2;
    f.topic_word_by_time = dtm::SliceTables{
        {{0.1, 0.4, 0.4, 0.1}, {0.25, 0.25, 0.25, 0.25}},
        {{0.3, 0.2, 0.2, 0.3}, {0.25, kNaN, 0.5, 0.25}},
    };
    f.corpus = make_corpus({{0, 1, 2, 3}, {3, 3}}, 4);
    // A name containing a tab checks that lookup by name matches the exact string.
    f.corpus->vocabulary[2] = "tab\tword";
    f.topic_names = {"topic_0", "topic_1"};
    f.initialization = "random";
    f.doc_topic = arrays::arr2(2, 2, Vec{0.5, 0.5, 0.9, 0.1});
    return f;
}

// Keeps only the word ids of a drift list, so lists compare by order and membership regardless of
// their change values.
std::vector<uint64_t> ids_of(const std::vector<std::pair<uint64_t, double>>& v) {
    std::vector<uint64_t> out;
    for (const auto& p : v) out.push_back(p.first);
    return out;
}

}  // namespace

// ---- settings and inputs

TEST(DtmModel, SettingsChecksInOrder) {
    // The smallest positive double is accepted, which shows the prior check is strictly "> 0" with
    // no larger floor.
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::string priors = "alpha, chain_variance, obs_variance must be > 0";
    struct Case { uint64_t K; double alpha, cv, ov; const char* init; std::string error; };
    // Each case breaks several settings at once, so only the first failing check may report. With
    // K = 1, a negative alpha and a bad init, only the topic count is named. Init names match
    // case-sensitively, so "Random" is refused.
    const Case cases[] = {
        {1, -1.0, 0.005, 0.5, "bad", "num_topics must be >= 2"},
        {2, 0.0, 0.005, 0.5, "bad", priors},
        {2, 0.01, -1.0, 0.5, "random", priors},
        {2, 0.01, 0.005, kInf, "random", priors},
        {2, kNaN, 0.005, 0.5, "random", priors},
        {2, 0.01, 0.005, 0.5, "Random", "init must be 'spectral' or 'random'"},
        {2, 0.01, 0.005, 0.5, "", "init must be 'spectral' or 'random'"},
        {2, tiny, tiny, tiny, "spectral", ""},
        {7, 0.01, 0.005, 0.5, "random", ""},
    };
    // An expected empty message marks a call that must not throw.
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { dtm::make_settings(c.K, c.alpha, c.cv, c.ov, 3, c.init); }), c.error)
            << c.K << " " << c.alpha << " " << c.init;
    const auto s = dtm::make_settings(3, 0.1, 0.2, 0.3, 9, "spectral");
    EXPECT_TRUE(s.init_spectral);
    EXPECT_STREQ(s.init_name(), "spectral");
    EXPECT_STREQ(dtm::make_settings(3, 0.1, 0.2, 0.3, 9, "random").init_name(), "random");
}

TEST(DtmModel, TimesChecksInOrder) {
    // The gap message covers a slice with no documents, whether the gap is in the middle, at 0, or
    // a far-off index such as 2^62.
    const std::string gap = "time slices must be contiguous 0..max; some slice has no documents";
    struct Case { std::vector<int64_t> times; size_t docs; std::string error; uint64_t T; };
    // Order of checks: no documents, then a length mismatch, then negative indices, then gaps. A
    // valid input gives num_times = max + 1 in any order; {0, 3, 1, 2} gives 4 and {1, 0, 1} gives
    // 2.
    const Case cases[] = {
        {{0, 1}, 0, "corpus contains no documents", 0},
        {{}, 0, "corpus contains no documents", 0},
        {{0, 1, 2}, 4, "times has length 3 but there are 4 documents", 0},
        {{0, -1, 5}, 3, "time-slice indices must be >= 0", 0},
        {{0, 2, 2}, 3, gap, 0},
        {{1, 1, 2}, 3, gap, 0},
        {{0, int64_t{1} << 62}, 2, gap, 0},
        {{0, 3, 1, 2}, 4, "", 4},
        {{0, 0, 0}, 3, "", 1},
        {{1, 0, 1}, 3, "", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text([&] { dtm::check_times(c.times, c.docs); }), c.error) << c.docs;
        if (c.error.empty()) {
            const auto s = dtm::check_times(c.times, c.docs);
            EXPECT_EQ(s.num_times, c.T);
            EXPECT_EQ(s.times, std::vector<uint64_t>(c.times.begin(), c.times.end()));
        }
    }
}

// ---- a planted drift

// The drifting topic is found with its rising and falling word, and the static topics keep their
// words at every slice; required for most seeds.
TEST(DtmModel, FindsAPlantedDrift) {
    // Five slices of 45 documents with 40 tokens each; a seed counts as found only if every check
    // below passes.
    const uint64_t T = 5;
    int found = 0;
    const int seeds = 5;
    for (int seed = 1; seed <= seeds; ++seed) {
        std::vector<int64_t> raw;
        corpus::Corpus c = drift_corpus(T, 45, 40, static_cast<uint64_t>(seed), raw);
        const auto slices = dtm::check_times(raw, c.documents.size());
        const auto s = dtm::make_settings(3, 0.01, 0.005, 0.5, static_cast<uint64_t>(seed), "random");
        const dtm::DtmFit f = dtm::fit(s, c, slices, 10, {});
        const auto& tables = *f.topic_word_by_time;
        auto mass = [&](uint64_t t, uint64_t k, uint64_t block) {
            double m = 0.0;
            for (uint64_t w = block * 10; w < block * 10 + 10; ++w) m += tables[t][k][w];
            return m;
        };
        // Topic for each block by its mass at the first slice.
        std::vector<uint64_t> topic_of(3);
        for (uint64_t b = 0; b < 3; ++b)
            for (uint64_t k = 1; k < 3; ++k)
                if (mass(0, k, b) > mass(0, topic_of[b], b)) topic_of[b] = k;
        // The three blocks must go to distinct topics, and each of those topics must keep more
        // than 0.8 of its mass in its block at every slice; a seed that fails is skipped and not
        // counted.
        bool ok = topic_of[0] != topic_of[1] && topic_of[1] != topic_of[2] && topic_of[0] != topic_of[2];
        for (uint64_t t = 0; ok && t < T; ++t)
            for (uint64_t b = 0; b < 3; ++b) ok = ok && mass(t, topic_of[b], b) > 0.8;
        if (!ok) continue;
        const uint64_t k = topic_of[2];
        // With n = 1 each list holds only the single largest rise and the single largest drop,
        // which must be word 29 and word 20.
        const auto drift = dtm::word_drift(f, k, 1, 0, std::nullopt);
        // The same query is made by id for word 29 and by name for word 20.
        const auto up = dtm::word_evolution(f, k, uint64_t{29});
        const auto down = dtm::word_evolution(f, k, std::string("w20"));
        bool monotone = true;
        for (uint64_t t = 1; t < T; ++t) monotone = monotone && up[t] > up[t - 1] && down[t] < down[t - 1];
        if (ids_of(drift.rising) == std::vector<uint64_t>{29} && ids_of(drift.falling) == std::vector<uint64_t>{20} &&
            monotone)
            ++found;
    }
    // One seed in five may miss the planted drift.
    EXPECT_GE(found, seeds - 1);
}

TEST(DtmModel, FitResultShapesAndTables) {
    std::vector<int64_t> raw;
    corpus::Corpus c = drift_corpus(3, 6, 12, 4, raw);
    const uint64_t D = c.documents.size();
    const auto s = dtm::make_settings(4, 0.01, 0.005, 0.5, 2, "spectral");
    // Four topics with a spectral start over 3 slices of 6 documents.
    const dtm::DtmFit f = dtm::fit(s, c, dtm::check_times(raw, D), 2, {});
    EXPECT_TRUE(f.fitted);
    EXPECT_EQ(f.num_times, 3u);
    EXPECT_EQ(f.initialization, "spectral");
    EXPECT_EQ(f.topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2", "topic_3"}));
    ASSERT_TRUE(f.doc_topic);
    EXPECT_EQ(f.doc_topic->rows, D);
    EXPECT_EQ(f.doc_topic->cols, 4u);
    ASSERT_EQ(f.topic_word_by_time->size(), 3u);
    for (uint64_t t = 0; t < 3; ++t) {
        const auto tw = dtm::topic_word(f, t);
        ASSERT_EQ(tw.rows, 4u);
        ASSERT_EQ(tw.cols, 30u);
        for (uint64_t k = 0; k < 4; ++k) {
            double sum = 0.0;
            // The table is row-major, one row of 30 words per topic, and each row must sum to 1
            // within 1e-12.
            for (uint64_t w = 0; w < 30; ++w) sum += tw.data[k * 30 + w];
            EXPECT_NEAR(sum, 1.0, 1e-12);
            // Every seventh word checks that word_evolution returns exactly the same value as the
            // slice table.
            for (uint64_t w = 0; w < 30; w += 7) EXPECT_EQ(dtm::word_evolution(f, k, w)[t], tw.data[k * 30 + w]);
        }
    }
}

// The largest mean is taken out before exponentiating, so large means stay finite.
TEST(DtmModel, TablesAreSoftmaxOfTheSliceMeans) {
    // The chain holds T + 1 = 3 means per word, and slice t reads entry t + 1. Slice 0 therefore
    // sees 1000, 999 and 998, and slice 1 sees 5, 5 and 7.
    dtm::Sslm c = dtm::Sslm::from_counts(Vec{1.0, 2.0, 3.0}, 2, 0.005, 0.5);
    c.mean = {0.0, 1000.0, 5.0, 0.0, 999.0, 5.0, 0.0, 998.0, 7.0};
    const auto tables = dtm::topic_word_by_time(std::span<const dtm::Sslm>(&c, 1), 2);
    const double e1 = std::exp(-1.0), e2 = std::exp(-2.0);
    // exp(1000) would overflow a double; after the 1000 is taken out, the exponentials are 1, e^-1
    // and e^-2.
    EXPECT_EQ(tables[0][0], (Vec{1.0 / (1.0 + e1 + e2), e1 / (1.0 + e1 + e2), e2 / (1.0 + e1 + e2)}));
    EXPECT_EQ(tables[1][0], (Vec{e2 / (e2 + e2 + 1.0), e2 / (e2 + e2 + 1.0), 1.0 / (e2 + e2 + 1.0)}));
}

// ---- queries

TEST(DtmModel, TopWordsRankWithTiesByLowerId) {
    const auto f = table_fit();
    struct Case { uint64_t topic, time; size_t n; std::vector<size_t> want; std::string error; };
    // Topic 0 at slice 0 is {0.1, 0.4, 0.4, 0.1}, so words 1 and 2 tie and the lower id comes
    // first. Asking for n above V returns all four words. Topic is checked before time, so topic 2
    // with time 5 reports the topic.
    const Case cases[] = {
        {0, 0, 10, {1, 2, 0, 3}, ""},
        {0, 1, 2, {0, 3}, ""},
        {0, 0, 0, {}, ""},
        {1, 0, 4, {0, 1, 2, 3}, ""},
        {2, 0, 4, {}, "topic out of range"},
        {2, 5, 4, {}, "topic out of range"},
        {1, 2, 4, {}, "time out of range"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text([&] { dtm::top_word_ids(f, c.topic, c.time, c.n); }), c.error) << c.topic << c.time;
        if (c.error.empty()) {
            EXPECT_EQ(dtm::top_word_ids(f, c.topic, c.time, c.n), c.want) << c.topic << c.time;
        }
    }
    // With T = 2, slice index 2 is past the end.
    EXPECT_EQ(error_text([&] { dtm::topic_word(f, 2); }), "time out of range");
}

TEST(DtmModel, WordEvolutionResolvesWordsAfterTheTopic) {
    const auto f = table_fit();
    EXPECT_EQ(dtm::word_evolution(f, 0, uint64_t{3}), (Vec{0.1, 0.3}));
    EXPECT_EQ(dtm::word_evolution(f, 0, std::string("w1")), (Vec{0.4, 0.2}));
    struct Case { uint64_t topic; dtm::WordArg word; std::string error; };
    // The topic is checked before the word, even an empty word argument. Word names match
    // case-sensitively, and quotes, backslashes and newlines are escaped in the message. Id 4
    // equals V and is out of range.
    const Case cases[] = {
        {2, std::monostate{}, "topic out of range"},
        {2, std::string("nope"), "topic out of range"},
        {0, std::string("nope"), "word \"nope\" not in vocabulary"},
        {0, std::string("a\"b\\c\n"), "word \"a\\\"b\\\\c\\n\" not in vocabulary"},
        {0, std::string("W1"), "word \"W1\" not in vocabulary"},
        {0, uint64_t{4}, "word id out of range"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text([&] { dtm::word_evolution(f, c.topic, c.word); }), c.error);
    // An empty word argument with a valid topic raises a TypeError rather than the error the cases
    // above expect.
    EXPECT_NE(error_text<TypeError>([&] { dtm::word_evolution(f, 0, std::monostate{}); }), "");
    // Topic 1 holds 0.25 at slice 0 and 0.5 at slice 1 for word 2.
    EXPECT_EQ(dtm::word_evolution(f, 1, std::string("tab\tword")), (Vec{0.25, 0.5}));
}

TEST(DtmModel, WordDriftListsRisesAndDrops) {
    const auto f = table_fit();
    // From slice 0 to 1, topic 0's words change by +0.2, −0.2, −0.2 and +0.2, so each list is a
    // pair of exact ties.
    const auto d = dtm::word_drift(f, 0, 10, 0, std::nullopt);
    EXPECT_EQ(ids_of(d.rising), (std::vector<uint64_t>{0, 3}));   // equal rises: lower id first
    EXPECT_EQ(ids_of(d.falling), (std::vector<uint64_t>{2, 1}));  // equal drops: higher id first
    EXPECT_EQ(d.rising[0].second, 0.3 - 0.1);
    EXPECT_EQ(d.falling[0].second, 0.2 - 0.4);
    // Swapped slices move every word to the other list with its change negated.
    const auto back = dtm::word_drift(f, 0, 10, 1, 0);
    EXPECT_EQ(ids_of(back.rising), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(ids_of(back.falling), (std::vector<uint64_t>{3, 0}));
    EXPECT_EQ(back.falling[0].second, -(0.3 - 0.1));
    // n caps each list; equal slices and n = 0 give nothing; NaN changes are never listed.
    EXPECT_EQ(ids_of(dtm::word_drift(f, 0, 1, 0, 1).falling), (std::vector<uint64_t>{2}));
    // Comparing a slice with itself gives zero change everywhere, and a zero change is listed as
    // neither a rise nor a drop.
    for (const auto& e : {dtm::word_drift(f, 0, 10, 1, 1), dtm::word_drift(f, 0, 0, 0, 1)}) {
        EXPECT_TRUE(e.rising.empty());
        EXPECT_TRUE(e.falling.empty());
    }
    // Topic 1 changes by 0, NaN, +0.25 and 0 across its four words, so only word 2 is listed.
    const auto nan = dtm::word_drift(f, 1, 10, 0, 1);
    EXPECT_EQ(ids_of(nan.rising), (std::vector<uint64_t>{2}));
    EXPECT_TRUE(nan.falling.empty());
    struct Case { uint64_t topic, from; std::optional<uint64_t> to; std::string error; };
    // The topic is checked before either slice. With T = 2, slice 2 is out of range as the start
    // or the end, and an end before the start is allowed.
    const Case cases[] = {
        {2, 9, 9, "topic out of range"},
        {0, 2, std::nullopt, "time slice out of range"},
        {0, 0, 2, "time slice out of range"},
        {0, 1, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text([&] { dtm::word_drift(f, c.topic, 3, c.from, c.to); }), c.error);
}

// ---- saved record

namespace {

// Three topics, seed 77 and a spectral start; the save test reads these values back at fixed file
// offsets.
dtm::DtmSettings small_settings() { return dtm::make_settings(3, 0.02, 0.01, 0.4, 77, "spectral"); }

// A fitted object: T = 3, K = 3, V = 30, D = 15.
dtm::DtmState small_state() {
    std::vector<int64_t> raw;
    corpus::Corpus c = drift_corpus(3, 5, 10, 6, raw);
    const uint64_t D = c.documents.size();
    dtm::DtmState st;
    st.settings = small_settings();
    // D is taken before the corpus is moved into the fit.
    st.fit = dtm::fit(st.settings, std::move(c), dtm::check_times(raw, D), 2, {});
    return st;
}

// What `load` does after reading the file.
dtm::DtmState load(const std::vector<uint8_t>& image) {
    // Validation runs before `loaded`, so a record that fails its checks never reaches it.
    auto st = save::decode_state<dtm::DtmState>(image, save::tag::DTM);
    st.validate();
    st.loaded();
    return st;
}

}  // namespace

TEST(DtmModel, SaveAndLoadBitForBit) {
    const dtm::DtmState st = small_state();
    const dtm::DtmFit& f = st.fit;
    const auto image = save::encode_state(save::tag::DTM, st);
    // The fixed part at its file offsets.
    auto u64_at = [&](size_t at) {
        uint64_t v;
        std::memcpy(&v, image.data() + at, 8);
        return v;
    };
    // After an 8-byte header, the settings sit at offsets 8 to 40. A one-byte flag at 48 records
    // the spectral start, followed by a 3 at 49, the bound at 57 and a byte equal to 1 at 65.
    EXPECT_EQ(u64_at(8), 3u);
    EXPECT_EQ(u64_at(16), std::bit_cast<uint64_t>(0.02));
    EXPECT_EQ(u64_at(24), std::bit_cast<uint64_t>(0.01));
    EXPECT_EQ(u64_at(32), std::bit_cast<uint64_t>(0.4));
    EXPECT_EQ(u64_at(40), 77u);
    EXPECT_EQ(image[48], 1);
    EXPECT_EQ(u64_at(49), 3u);
    EXPECT_EQ(u64_at(57), std::bit_cast<uint64_t>(f.bound));
    EXPECT_EQ(image[65], 1);

    const dtm::DtmState back = load(image);
    const dtm::DtmFit& f2 = back.fit;
    EXPECT_EQ(back.settings.num_topics, 3u);
    EXPECT_EQ(back.settings.seed, 77u);
    EXPECT_TRUE(back.settings.init_spectral);
    EXPECT_EQ(f2.topic_word_by_time, f.topic_word_by_time);
    EXPECT_EQ(f2.doc_topic, f.doc_topic);
    EXPECT_EQ(f2.initialization, f.initialization);
    EXPECT_EQ(std::bit_cast<uint64_t>(f2.bound), std::bit_cast<uint64_t>(f.bound));
    // Re-encoding the loaded state must give the same bytes as the first encoding.
    EXPECT_EQ(save::encode_state(save::tag::DTM, back), image);
    // Trailing bytes are ignored.
    auto longer = image;
    longer.insert(longer.end(), {1, 2, 3});
    EXPECT_NO_THROW(load(longer));
}

TEST(DtmModel, RecordWithoutDocTopicOrNamesLoads) {
    auto st = small_state();
    st.fit.doc_topic.reset();
    st.fit.topic_names.clear();
    const dtm::DtmState back = load(save::encode_state(save::tag::DTM, st));
    EXPECT_FALSE(back.fit.doc_topic);
    // A record without topic names gets "topic_0" and onward after loading, one name per topic.
    EXPECT_EQ(back.fit.topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));
    EXPECT_EQ(dtm::top_word_ids(back.fit, 2, 1, 3).size(), 3u);
    // An unfitted record keeps its (unchecked) count out of the default names.
    dtm::DtmState bare;
    bare.settings.num_topics = 1000000;
    bare.settings.alpha = bare.settings.chain_variance = bare.settings.obs_variance = 1.0;
    const dtm::DtmState bare_back = load(save::encode_state(save::tag::DTM, bare));
    EXPECT_FALSE(bare_back.fit.fitted);
    EXPECT_TRUE(bare_back.fit.topic_names.empty());
}

TEST(DtmModel, DamagedFilesAreRefused) {
    const auto image = save::encode_state(save::tag::DTM, small_state());
    const std::string invalid = "not a valid morvel model file: ";
    // The cuts fall inside the header, inside the fixed part, in the middle, and one byte short of
    // the end. Each must fail with the invalid-file prefix; `rfind(prefix, 0) == 0` tests whether
    // the message starts with it.
    for (size_t cut : {size_t{8}, size_t{60}, image.size() / 2, image.size() - 1}) {
        const std::vector<uint8_t> part(image.begin(), image.begin() + static_cast<ptrdiff_t>(cut));
        EXPECT_EQ(error_text([&] { load(part); }).rfind(invalid, 0), 0u) << cut;
    }
    auto foreign = image;
    // Byte 7 holds the model tag, and a mismatch is reported by name for both models.
    foreign[7] = save::tag::LDA;
    EXPECT_EQ(error_text([&] { load(foreign); }), "file was saved by model LDA but you are trying to load it as DTM");
    auto bad_bool = image;
    // A flag byte of 2 is refused, so only 0 and 1 decode.
    bad_bool[48] = 2;
    EXPECT_EQ(error_text([&] { load(bad_bool); }).rfind(invalid, 0), 0u);
}

// Records that decode but disagree with themselves are refused before any object exists.
TEST(DtmModel, CraftedRecordsAreRefused) {
    const auto good = small_state();
    struct Case { const char* name; std::function<void(dtm::DtmState&)> edit; std::string error; };
    const std::string bad = "not a valid morvel model file: ";
    // Each case changes one part of a good state, then encodes and loads it. Dropping one
    // doc_topic value breaks the array's own size, so decoding the array refuses it with its own
    // message. Word id 30 equals V.
    const Case cases[] = {
        {"one topic", [](auto& s) { s.settings.num_topics = 1; }, bad + "num_topics must be >= 2"},
        {"NaN alpha", [](auto& s) { s.settings.alpha = kNaN; }, bad + "alpha, chain_variance, obs_variance must be > 0"},
        {"zero variance", [](auto& s) { s.settings.chain_variance = 0.0; },
         bad + "alpha, chain_variance, obs_variance must be > 0"},
        {"names", [](auto& s) { s.fit.topic_names.pop_back(); }, bad + "topic_names has 2 entries, expected 3"},
        {"no corpus", [](auto& s) { s.fit.corpus.reset(); }, bad + "corpus is missing"},
        {"no tables", [](auto& s) { s.fit.topic_word_by_time.reset(); }, bad + "topic_word_by_time is missing"},
        {"no slices", [](auto& s) { s.fit.num_times = 0; s.fit.topic_word_by_time->clear(); }, bad + "num_times must be >= 1"},
        {"slice count", [](auto& s) { s.fit.num_times = 4; }, bad + "topic_word_by_time has 3 entries, expected 4"},
        {"topic count", [](auto& s) { (*s.fit.topic_word_by_time)[1].pop_back(); },
         bad + "topic_word_by_time slice 1 has 2 entries, expected 3"},
        {"word count", [](auto& s) { (*s.fit.topic_word_by_time)[2][0].push_back(0.0); },
         bad + "topic_word_by_time slice 2 topic 0 has 31 entries, expected 30"},
        {"doc_topic rows", [](auto& s) { s.fit.doc_topic = arrays::arr2(1, 3, Vec{0.2, 0.3, 0.5}); },
         bad + "doc_topic has shape 1 x 3, expected 15 x 3"},
        {"doc_topic values", [](auto& s) { s.fit.doc_topic->data.pop_back(); }, "corrupt saved 2-D array: "},
        {"word id", [](auto& s) { s.fit.corpus->documents[0][0] = 30; }, bad + "corpus document 0 holds word id 30"},
    };
    for (const Case& c : cases) {
        dtm::DtmState st = good;
        c.edit(st);
        const std::string got = error_text([&] { load(save::encode_state(save::tag::DTM, st)); });
        EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.name << ": " << got;
    }
    // Unfitted, a record needs only consistent settings; doc_topic still has K columns.
    dtm::DtmState bare = good;
    bare.fit.fitted = false;
    bare.fit.corpus.reset();
    bare.fit.topic_word_by_time.reset();
    EXPECT_NO_THROW(load(save::encode_state(save::tag::DTM, bare)));
    bare.fit.doc_topic = arrays::arr2(1, 2, Vec{0.5, 0.5});
    EXPECT_EQ(error_text([&] { load(save::encode_state(save::tag::DTM, bare)); }),
              bad + "doc_topic has 2 columns, expected 3");
}
