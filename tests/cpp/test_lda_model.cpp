/*
 * Checks LDA fitting and its saved state: a fit must give the same bits whatever TBB arena size
 * runs it, for each of the four samplers; a spectral start fits while a zero turbo merge interval
 * is refused; and a state must survive encode, decode and re-encode byte for byte. Each listed
 * corruption of that state must make validate throw ValueError. Each fit builds its corpus anew
 * from small_corpus, which is fixed by its seed, so runs can be compared.
 */
#include <gtest/gtest.h>

#include <limits>

#include <functional>
#include <tbb/task_arena.h>

#include "base/error.h"
#include "base/record.h"
#include "base/save.h"
#include "models/lda/lda.h"

using namespace morvel;

namespace {

// Fixed seed 8 means every call yields the same forty documents, each of length 3 plus
// g.index(12), with word ids from g.index(6) over the six-word vocabulary.
corpus::Corpus small_corpus() {
    corpus::Corpus c;
    c.vocabulary = {"a", "b", "c", "d", "e", "f"};
    auto g = rng::Pcg64Mcg::from_seed(8);
    for (int d = 0; d < 40; ++d) {
        std::vector<uint32_t> doc(3 + g.index(12));
        for (auto& w : doc) w = static_cast<uint32_t>(g.index(6));
        c.documents.push_back(doc);
        c.doc_names.push_back("doc_" + std::to_string(d));
        c.doc_labels.push_back("");
    }
    c.doc_freqs.assign(6, 1);
    c.word_counts.assign(6, 1);
    return c;
}

// The arena limits how many workers fit_lda's parallel work can use, so the only difference
// between two calls is the pool size.
lda::LdaFit fit_in_arena(int threads, const lda::LdaSettings& s, const lda::LdaFitOptions& o) {
    tbb::task_arena arena(threads);
    return arena.execute([&] { return lda::fit_lda(s, o, small_corpus(), {}); });
}

}  // namespace

// num_threads stays 4 in the options while only the arena changes, so equality of phi, theta,
// history and assignments shows the result does not follow the real worker count.
TEST(LdaModel, FitIsIdenticalForAnyPoolSize) {
    for (const char* sampler : {"sparse", "warp", "lightlda", "cvb0"}) {
        lda::LdaSettings s;
        s.num_topics = 3;
        s.seed = 21;
        s.optimize_interval = 5;
        s.burn_in = 5;
        lda::set_sampler(s, sampler);
        lda::LdaFitOptions o;
        o.iters = 30;
        o.num_samples = 2;
        o.sample_interval = 2;
        o.num_threads = 4;
        o.turbo_merge_every = 2;
        const auto a = fit_in_arena(1, s, o), b = fit_in_arena(4, s, o);
        EXPECT_EQ(a.phi->data, b.phi->data) << sampler;
        EXPECT_EQ(a.theta->data, b.theta->data) << sampler;
        EXPECT_EQ(a.fit_history, b.fit_history) << sampler;
        EXPECT_EQ(a.model->doc_topics, b.model->doc_topics) << sampler;
        EXPECT_EQ(a.theta_draws.has_value(), std::string(sampler) != "cvb0");
        if (a.theta_draws) {
            EXPECT_EQ(a.theta_draws->data, b.theta_draws->data);
        }
        EXPECT_FALSE(a.model->validate(a.corpus->documents).has_value()) << sampler;
    }
}

// The first fit takes the turbo merge interval from the default options; setting it to 0 then
// makes fit_lda throw ValueError.
TEST(LdaModel, SpectralStartAndTurboCheck) {
    lda::LdaSettings s;
    s.num_topics = 2;
    s.spectral_init = true;
    lda::LdaFitOptions o;
    o.iters = 5;
    const auto f = lda::fit_lda(s, o, small_corpus(), {});
    EXPECT_TRUE(f.fitted);
    o.turbo_merge_every = 0;
    EXPECT_THROW(lda::fit_lda(s, o, small_corpus(), {}), ValueError);
}

// Re-encoding the decoded state must give the same bytes, so no field is lost or changed by the
// round trip.
TEST(LdaModel, SavedRecordRoundTripAndValidation) {
    lda::LdaSettings s;
    s.num_topics = 3;
    lda::LdaFitOptions o;
    o.iters = 10;
    const auto fit = lda::fit_lda(s, o, small_corpus(), {});
    const lda::LdaState state{s, fit};
    const auto image = save::encode_state(save::tag::LDA, state);
    auto back = save::decode_state<lda::LdaState>(image, save::tag::LDA);
    EXPECT_NO_THROW(back.validate());
    EXPECT_EQ(save::encode_state(save::tag::LDA, back), image);

    // Each corruption is refused at load, before anything indexes it.
    const std::vector<std::pair<const char*, std::function<void(lda::LdaState&)>>> cases = {
        {"topic id out of range", [](lda::LdaState& x) { x.fit.model->doc_topics[0][0] = 7; }},
        {"count disagrees with the assignments",
         [](lda::LdaState& x) { x.fit.model->type_topic_counts[0][0] += 1u << x.fit.model->topic_bits; }},
        {"totals disagree", [](lda::LdaState& x) { x.fit.model->tokens_per_topic[1] += 1; }},
        {"missing assignments", [](lda::LdaState& x) { x.fit.model->doc_topics.pop_back(); }},
        {"phi shape", [](lda::LdaState& x) { x.fit.phi->cols -= 1; }},
        {"theta rows", [](lda::LdaState& x) { x.fit.theta = arrays::Arr2{1, 3, {0.2, 0.3, 0.5}}; }},
        {"model size", [](lda::LdaState& x) { x.settings.num_topics = 4; }},
        {"missing model", [](lda::LdaState& x) { x.fit.model.reset(); }},
        {"topic names", [](lda::LdaState& x) { x.fit.topic_names.push_back("extra"); }},
        {"corpus word id", [](lda::LdaState& x) { x.fit.corpus->documents[0][0] = 99; }},
        {"two samplers", [](lda::LdaState& x) { x.settings.warp = x.settings.cvb0 = true; }},
        {"draw shape", [](lda::LdaState& x) { x.fit.theta_draws->d1 += 1; }},
        // Priors the constructor refuses (a negative beta sent the sparse sampler out of bounds).
        {"negative beta", [](lda::LdaState& x) { x.settings.beta = -0.001; }},
        {"zero alpha_sum", [](lda::LdaState& x) { x.settings.alpha_sum = 0.0; }},
        {"infinite alpha_sum", [](lda::LdaState& x) { x.settings.alpha_sum = INFINITY; }},
        {"count state beta 0", [](lda::LdaState& x) { x.fit.model->beta = 0; }},
        {"count state alpha NaN", [](lda::LdaState& x) { x.fit.model->alpha[0] = NAN; }},
        {"count state beta_sum negative", [](lda::LdaState& x) { x.fit.model->beta_sum = -1; }},
        {"count state alpha_sum inf", [](lda::LdaState& x) { x.fit.model->alpha_sum = INFINITY; }},
    };
    // Each case corrupts its own copy of the valid state, so exactly one defect is present when
    // validate runs.
    for (const auto& [what, corrupt] : cases) {
        auto bad = state;
        corrupt(bad);
        EXPECT_THROW(bad.validate(), ValueError) << what;
    }
    // 4.9e-324 is the smallest positive subnormal double: validate only refuses non-positive or
    // non-finite priors, not tiny ones.
    auto tiny_priors = state;  // positive subnormals pass, as in the constructor
    tiny_priors.settings.beta = 4.9e-324;
    tiny_priors.settings.alpha_sum = 4.9e-324;
    EXPECT_NO_THROW(tiny_priors.validate());
    // Empty topic names load as the defaults.
    auto unnamed = state;
    unnamed.fit.topic_names.clear();
    // loaded() runs the after-load step: empty topic names become topic_0, topic_1, topic_2 for
    // three topics, and mh_steps then reads 2.
    unnamed.loaded();
    const auto& s2 = unnamed.settings;
    EXPECT_EQ(unnamed.fit.topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));
    EXPECT_EQ(s2.mh_steps, 2u);
}
