/*
 * Checks the MG-LDA sampler against a slow reference sampler seeded alike. The fit and the
 * reference must give equal log-likelihood bits and equal model tables, and must leave the
 * generator at the same point. Ref keeps every count as plain nested vectors: init draws each
 * token's window offset, grain and topic; each sweep removes a token, weighs all T times K
 * (offset, topic) cells, draws one and adds it back; loglik scores the current counts. Further
 * tests cover empty documents, trace cadence and progress reports, a stop request, size checks,
 * and the saved state's round trip and refusal of edited records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "base/save.h"
#include "error_text.h"
#include "models/mg_lda/mg_lda.h"
#include "same_bits.h"
#include "synthetic_topics.h"

using namespace morvel;
using mg_lda::Docs;
using mg_lda::MgLdaSettings;
using mg_lda::Rows;

namespace {

// ---- the sampler written out plainly from its description, as the reference for the bits:
// per-document tables nested as described, each token's (grain, offset, topic) kept apart, the
// weight table summed and walked cell by cell. Its products are grouped as the sampler groups them
// (per-row factors), which rounding makes part of the bits.

struct Token {
    // True when the token is assigned to a local topic; topic then indexes the K_loc local tables,
    // otherwise the K_gl global ones.
    bool local;
    // r is the offset of the token's window from its sentence: sentence s covers windows s to s +
    // T - 1, so the token's window index is s + r.
    uint64_t r, topic;
};

// Draw order matters for the bit comparison: init takes offset, grain and topic per token in
// document, sentence, token order, and each sweep takes one uniform, or one index when the table
// sums to zero, per token in that same order.
struct Ref {
    const Docs& docs;
    MgLdaSettings s;
    // Vocabulary size, global and local topic counts, and window width in sentences.
    uint64_t V, Kg, Kl, T;
    std::vector<std::vector<uint32_t>> gw, lw, dg;  // K_gl x V, K_loc x V, D x K_gl
    std::vector<uint32_t> gt, lt, dgt;
    // wl counts local tokens per window and topic; swc counts, for each sentence, the tokens
    // placed at each offset r.
    std::vector<std::vector<std::vector<uint32_t>>> wl, swc;  // per document: W x K_loc, S x T
    // Per-window totals of global (wgt) and local (wlt) tokens, which split a window's mixture
    // between the grains.
    std::vector<std::vector<uint32_t>> wgt, wlt;              // per document: W
    // The current assignment of each token, indexed by document, sentence and position.
    std::vector<std::vector<std::vector<Token>>> z;

    Ref(const Docs& d, uint64_t V_, const MgLdaSettings& s_)
        : docs(d), s(s_), V(V_), Kg(s_.num_global_topics), Kl(s_.num_local_topics), T(s_.window) {
        gw.assign(Kg, std::vector<uint32_t>(V));
        lw.assign(Kl, std::vector<uint32_t>(V));
        gt.assign(Kg, 0);
        lt.assign(Kl, 0);
        dg.assign(d.size(), std::vector<uint32_t>(Kg));
        dgt.assign(d.size(), 0);
        for (const auto& doc : d) {
            // A document of S sentences has S + T - 1 windows, so the last sentence's last offset
            // still has a row; with T = 3 and two sentences that is 4.
            const uint64_t W = doc.size() + T - 1;
            wl.emplace_back(W, std::vector<uint32_t>(Kl));
            wgt.emplace_back(W, 0);
            wlt.emplace_back(W, 0);
            swc.emplace_back(doc.size(), std::vector<uint32_t>(T));
            z.emplace_back(doc.size());
        }
    }

    // Adds delta (+1 or -1) to every count the token touches; a global token still counts toward
    // its window's global total so the window's mixture sees it.
    void count(size_t d, size_t s_, uint32_t w, Token t, int delta) {
        const uint64_t v = s_ + t.r;
        swc[d][s_][t.r] += delta;
        if (t.local) {
            lw[t.topic][w] += delta, lt[t.topic] += delta, wl[d][v][t.topic] += delta, wlt[d][v] += delta;
        } else {
            gw[t.topic][w] += delta, gt[t.topic] += delta, dg[d][t.topic] += delta, dgt[d] += delta;
            wgt[d][v] += delta;
        }
    }

    // Global weight of topic k for word w in document d: the topic's smoothed word share times the
    // document's smoothed topic share, with reciprocal factors grouped as the sampler groups them
    // so rounding agrees.
    double A(size_t d, uint32_t w, uint64_t k) const {
        return (gw[k][w] + s.beta_global) * (dg[d][k] + s.alpha_global) * (1.0 / (gt[k] + double(V) * s.beta_global)) *
               (1.0 / (dgt[d] + double(Kg) * s.alpha_global));
    }
    // Smoothed share of word w in local topic k.
    double B(uint32_t w, uint64_t k) const {
        return (lw[k][w] + s.beta_local) * (1.0 / (lt[k] + double(V) * s.beta_local));
    }

    void init(rng::ChaCha8& g) {
        for (size_t d = 0; d < docs.size(); ++d)
            for (size_t s_ = 0; s_ < docs[d].size(); ++s_)
                for (uint32_t w : docs[d][s_]) {
                    Token t;
                    t.r = rng::uniform_index(g, T);
                    // Local with probability alpha_mix_local / (alpha_mix_global +
                    // alpha_mix_local), 0.7 / 1.1 with the fixture settings.
                    t.local = s.alpha_mix_local / (s.alpha_mix_global + s.alpha_mix_local) > g.uniform();
                    t.topic = rng::uniform_index(g, t.local ? Kl : Kg);
                    z[d][s_].push_back(t);
                    count(d, s_, w, t, +1);
                }
    }

    // One Gibbs pass; each token's counts are removed before its table is built so the token does
    // not weigh itself.
    void sweep(rng::ChaCha8& g) {
        const uint64_t K = Kg + Kl;
        for (size_t d = 0; d < docs.size(); ++d)
            for (size_t s_ = 0; s_ < docs[d].size(); ++s_)
                for (size_t i = 0; i < docs[d][s_].size(); ++i) {
                    const uint32_t w = docs[d][s_][i];
                    count(d, s_, w, z[d][s_][i], -1);
                    // Cells run offset by offset, each offset holding the Kg global topics then
                    // the Kl local topics, so cell = r * K + j.
                    std::vector<double> table;
                    const double M = s.alpha_mix_global + s.alpha_mix_local;
                    for (uint64_t r = 0; r < T; ++r) {
                        const uint64_t v = s_ + r;
                        const double G = wgt[d][v], L = wlt[d][v], C = swc[d][s_][r] + s.gamma;
                        // Both shares carry the window's mixture and the sentence's preference for
                        // offset r; the local share also divides by the window's local total, as A
                        // divides by the document's global total.
                        const double global_share = (G + s.alpha_mix_global) * C / (G + L + M);
                        const double local_share =
                            (L + s.alpha_mix_local) * C / ((G + L + M) * (L + double(Kl) * s.alpha_local));
                        for (uint64_t k = 0; k < Kg; ++k) table.push_back(A(d, w, k) * global_share);
                        for (uint64_t k = 0; k < Kl; ++k)
                            table.push_back((wl[d][v][k] + s.alpha_local) * B(w, k) * local_share);
                    }
                    double Z = 0.0;
                    for (double x : table) Z += x;
                    // Defaults to the last cell so that a draw left slightly positive by rounding
                    // after the whole walk still lands somewhere.
                    uint64_t cell = table.size() - 1;
                    if (Z > 0.0) {
                        double t = g.uniform() * Z;
                        for (size_t c = 0; c < table.size(); ++c) {
                            t -= table[c];
                            // The first cell whose running sum reaches the draw is taken.
                            if (t <= 0.0) {
                                cell = c;
                                break;
                            }
                        }
                    } else {
                        // With no positive weight every cell is equally likely, drawn as one index
                        // below T * K.
                        cell = rng::uniform_index(g, T * K);
                    }
                    // Decodes the cell: with Kg = 2 and Kl = 3 (K = 5), cell 7 gives r = 1 and j =
                    // 2, a local token of topic 0.
                    const uint64_t j = cell % K;
                    Token t{j >= Kg, cell / K, j >= Kg ? j - Kg : j};
                    z[d][s_][i] = t;
                    count(d, s_, w, t, +1);
                }
    }

    // Sums the log of each token's probability under the current counts, the token itself
    // included: per offset, the window's mixture of the global and local word probabilities,
    // weighted by the sentence's smoothed preference for that offset.
    double loglik() const {
        const double M = s.alpha_mix_global + s.alpha_mix_local;
        double total = 0.0;
        for (size_t d = 0; d < docs.size(); ++d)
            for (size_t s_ = 0; s_ < docs[d].size(); ++s_)
                for (uint32_t w : docs[d][s_]) {
                    double pg = 0.0;
                    for (uint64_t k = 0; k < Kg; ++k) pg += A(d, w, k);
                    double P = 0.0;
                    for (uint64_t r = 0; r < T; ++r) {
                        const uint64_t v = s_ + r;
                        const double G = wgt[d][v], L = wlt[d][v];
                        double pl = 0.0;
                        for (uint64_t k = 0; k < Kl; ++k) pl += B(w, k) * (wl[d][v][k] + s.alpha_local);
                        pl /= L + double(Kl) * s.alpha_local;
                        P += ((G + s.alpha_mix_global) / (G + L + M) * pg + (L + s.alpha_mix_local) / (G + L + M) * pl) *
                             (swc[d][s_][r] + s.gamma) / (double(docs[d][s_].size()) + double(T) * s.gamma);
                    }
                    // Tokens whose probability is not positive add nothing to the total.
                    if (P > 0.0) total += std::log(P);
                }
        return total;
    }
};

// Five documents, 18 tokens in all (9, 0, 4, 0 and 5), every word below 10.
Docs fixture_docs() {
    return {
        {{0, 1, 2}, {3, 4}, {}, {0, 5, 6, 1}},  // an empty sentence keeps its place
        {},                                     // an empty document
        {{7, 8}, {9, 7}},                       // two sentences: 4 windows with T = 3
        {{}, {}},                               // sentences without tokens only
        {{2, 2, 3, 9, 1}},
    };
}

// Fixed hyperparameters shared by every test, so only topic counts and window width vary.
MgLdaSettings settings(uint64_t Kg, uint64_t Kl, uint64_t T) {
    MgLdaSettings s;
    s.num_global_topics = Kg;
    s.num_local_topics = Kl;
    s.window = T;
    s.alpha_global = 0.3;
    s.alpha_local = 0.2;
    s.alpha_mix_global = 0.4;
    s.alpha_mix_local = 0.7;
    s.beta_global = 0.05;
    s.beta_local = 0.02;
    s.gamma = 0.5;
    return s;
}

// Each case runs the fit and the reference from seed 7 over 30 sweeps of a 10-word vocabulary.
TEST(MgLdaFit, MatchesThePlainSamplerBitForBit) {
    const Docs docs = fixture_docs();
    // Windows of 1, 3 and 300 sentences (the last far beyond any document and a byte's range), and
    // topic counts with whole blocks of four and tails in both grains, more than four rows, exactly
    // four, and more than four blocks of global topics.
    struct Case { uint64_t Kg, Kl, T; };
    for (const Case c : {Case{2, 3, 1}, Case{2, 3, 3}, Case{2, 3, 300}, Case{9, 6, 3}, Case{8, 4, 5}, Case{4, 9, 2},
                         Case{17, 5, 4}}) {
        const uint64_t Kg = c.Kg, Kl = c.Kl, K = Kg + Kl, T = c.T;
        const MgLdaSettings s = settings(Kg, Kl, T);
        auto g = rng::ChaCha8::from_u64(7);
        const auto m = mg_lda::fit(docs, 10, s, 30, {}, g);
        // The reference draws from its own generator with the same seed, so equal bits need the
        // same draws in the same order.
        Ref ref(docs, 10, s);
        auto h = rng::ChaCha8::from_u64(7);
        ref.init(h);
        mg_lda::History trace;
        for (uint64_t i = 0; i < 30; ++i) {
            ref.sweep(h);
            trace.emplace_back(i + 1, ref.loglik());  // every sweep is traced below 50
        }
        // The fit leaves the generator where the reference's one draw at a time does.
        EXPECT_EQ(g.next_u64(), h.next_u64()) << T;
        ASSERT_EQ(m.fit_history.size(), trace.size()) << T;
        for (size_t i = 0; i < trace.size(); ++i) {
            EXPECT_EQ(m.fit_history[i].first, trace[i].first);
            EXPECT_TRUE(same_bits(m.fit_history[i].second, trace[i].second)) << Kg << " " << Kl << " " << T << " at " << i;
        }
        // Expected tables from the reference counts: global topic-word rows are smoothed shares,
        // and each document-topic row holds global counts, then local counts summed over the
        // document's windows.
        Rows gtw(Kg, std::vector<double>(10)), dt(docs.size(), std::vector<double>(K));
        for (uint64_t k = 0; k < Kg; ++k)
            for (uint64_t w = 0; w < 10; ++w)
                gtw[k][w] = (ref.gw[k][w] + s.beta_global) / (ref.gt[k] + 10 * s.beta_global);
        expect_same_rows(m.global_topic_word, gtw, "global_topic_word");
        for (size_t d = 0; d < docs.size(); ++d) {
            for (uint64_t k = 0; k < Kg; ++k) dt[d][k] = ref.dg[d][k];
            for (uint64_t k = 0; k < Kl; ++k) {
                for (const auto& row : ref.wl[d]) dt[d][Kg + k] += row[k];
            }
            double sum = 0.0;
            for (double x : dt[d]) sum += x;
            // Rows are normalized; a document with no tokens gets 1 / K for every topic.
            for (double& x : dt[d]) x = sum > 0 ? x / sum : 1.0 / static_cast<double>(K);
        }
        expect_same_rows(m.doc_topic, dt, "doc_topic");
        EXPECT_EQ(m.topic_word.size(), K);
        // The combined topic_word holds the global rows first, so its rows from Kg on must equal
        // the local rows.
        expect_same_rows(Rows(m.topic_word.begin() + static_cast<std::ptrdiff_t>(Kg), m.topic_word.end()),
                         m.local_topic_word, "topic_word");
    }
}

// With zero sweeps the model reflects the initial draws alone.
TEST(MgLdaFit, EmptyDocumentsAndTheGlobalFraction) {
    const Docs docs = fixture_docs();
    auto g = rng::ChaCha8::from_u64(3);
    const auto m = mg_lda::fit(docs, 10, settings(2, 3, 3), 0, {}, g);
    EXPECT_TRUE(m.fit_history.empty());
    for (size_t d : {1, 3}) {
        // Documents 1 and 3 have no tokens, so with K = 5 each topic gets 1/5 and each of the two
        // global topics gets 0.5.
        for (double x : m.doc_topic[d]) EXPECT_EQ(x, 1.0 / 5);
        for (double x : m.global_doc_topic[d]) EXPECT_EQ(x, 0.5);
    }
    // With no sweep the fraction is the initial split of the 18 tokens.
    Ref ref(docs, 10, settings(2, 3, 3));
    auto h = rng::ChaCha8::from_u64(3);
    ref.init(h);
    double global = 0;
    for (uint32_t n : ref.gt) global += n;
    EXPECT_GT(global, 0);
    // Seeded alike, the reference's init places as many global tokens as the fit's did.
    EXPECT_DOUBLE_EQ(m.global_fraction, global / 18);
    EXPECT_FALSE(m.converged);
}

// The trace step is iters / 25, at least 1, and the final sweep is added: 1000 sweeps step 40,
// giving sweeps 1, 41, ..., 961 and 1000, 26 points; 49 sweeps trace all 49; 60 step 2, giving 30
// odd sweeps and 60.
TEST(MgLdaFit, TraceCadenceAndReports) {
    const Docs docs = {{{0, 1}, {1, 2}}};
    for (auto [iters, points, last] : std::vector<std::array<uint64_t, 3>>{{1000, 26, 1000}, {49, 49, 49}, {60, 31, 60}}) {
        std::vector<uint64_t> reports;
        // The hook is expected once per sweep with the full total, and returns true to go on.
        const ProgressFn hook([&](uint64_t it, uint64_t total, const ProgressPayload& p) {
            EXPECT_EQ(total, iters);
            EXPECT_FALSE(p.ll);
            reports.push_back(it);
            return true;
        });
        auto g = rng::ChaCha8::from_u64(1);
        const auto m = mg_lda::fit(docs, 3, settings(1, 1, 2), iters, hook, g);
        EXPECT_EQ(m.fit_history.size(), points) << iters;
        EXPECT_EQ(m.fit_history.back().first, last);
        EXPECT_EQ(m.fit_history[1].first, std::max<uint64_t>(iters / 25, 1) + 1);
        EXPECT_EQ(reports.size(), iters);
    }
}

// The hook returns false on its third call, so sweep 3 completes and the loop ends; with 100
// sweeps the step is 4, so only sweep 1 was traced and sweep 3 adds no point.
TEST(MgLdaFit, AStopEndsTheLoopAfterTheSweep) {
    uint64_t calls = 0;
    const ProgressFn stop([&](uint64_t, uint64_t, const ProgressPayload&) { return ++calls < 3; });
    auto g = rng::ChaCha8::from_u64(1);
    const auto m = mg_lda::fit(fixture_docs(), 10, settings(2, 2, 2), 100, stop, g);
    EXPECT_EQ(calls, 3u);
    ASSERT_EQ(m.fit_history.size(), 1u);  // traced every 4 sweeps: only sweep 1 was
    EXPECT_EQ(m.fit_history[0].first, 1u);
}

TEST(MgLdaSizes, WindowsAndTokenCountsAreChecked) {
    const Docs docs = {{{0}, {1}}};
    // Two sentences with window T need 2 + T - 1 windows, which overflows at UINT64_MAX.
    EXPECT_NE(error_text([&] { mg_lda::check_sizes(docs, UINT64_MAX); }).find("too large"), std::string::npos);
    EXPECT_EQ(error_text([&] { mg_lda::check_sizes(docs, UINT64_MAX - 1); }), "");  // 2 + T - 1 still fits
    // A table that cannot exist fails before any draw.
    auto g = rng::ChaCha8::from_u64(1), h = rng::ChaCha8::from_u64(1);
    // This window passes the check but its tables cannot be allocated; the generator must still
    // match a fresh one of the same seed.
    EXPECT_THROW(mg_lda::fit(docs, 2, settings(1, 1, UINT64_MAX - 1), 1, {}, g), std::bad_alloc);
    EXPECT_EQ(g.next_u64(), h.next_u64());
}

// ---- the saved record

mg_lda::MgLdaState fitted_state() {
    // A fit of 5 sweeps, stored with a corpus whose documents are their sentences joined in order.
    const Docs docs = fixture_docs();
    mg_lda::MgLdaState s;
    s.settings = settings(2, 3, 3);
    auto g = rng::ChaCha8::from_u64(1);
    auto m = mg_lda::fit(docs, 10, s.settings, 5, {}, g);
    std::vector<std::vector<uint32_t>> flat(docs.size());
    for (size_t d = 0; d < docs.size(); ++d)
        for (const auto& sentence : docs[d]) flat[d].insert(flat[d].end(), sentence.begin(), sentence.end());
    s.store(std::move(m), synth::make_corpus(flat, 10), docs.size());
    return s;
}

TEST(MgLdaState, RoundTripsAndValidates) {
    const auto s = fitted_state();
    s.validate();
    EXPECT_EQ(s.fit.topic_names, (std::vector<std::string>{"global_0", "global_1", "local_0", "local_1", "local_2"}));
    EXPECT_EQ(s.fit.doc_names.back(), "doc_4");
    // The encoded image decodes to a state that encodes back to the same bytes.
    const auto image = save::encode_state(save::tag::MGLDA, s);
    auto back = save::decode_state<mg_lda::MgLdaState>(image, save::tag::MGLDA);
    back.validate();
    EXPECT_EQ(save::encode_state(save::tag::MGLDA, back), image);
    // Absent results load; a call that needs one says so instead of reading it.
    back.fit.topic_word.reset();
    back.fit.global_fraction.reset();
    back.validate();
    EXPECT_EQ(error_text([&] { back.matrix(back.fit.topic_word, "topic_word"); }),
              "topic_word is absent from this model file");
}

TEST(MgLdaState, CraftedRecordsAreRefused) {
    using Edit = std::function<void(mg_lda::MgLdaState&)>;
    // Each edit breaks one rule of the record; the edited state still encodes, and decoding then
    // validating must fail with the model-file error. The corpus edit uses word 10, one past the
    // 10-word vocabulary.
    const std::vector<std::pair<const char*, Edit>> cases = {
        {"no local topics", [](auto& s) { s.settings.num_local_topics = 0; }},
        {"window 0", [](auto& s) { s.settings.window = 0; }},
        {"gamma", [](auto& s) { s.settings.gamma = -1.0; }},
        {"K overflows", [](auto& s) { s.settings.num_global_topics = UINT64_MAX; }},
        {"vocabulary", [](auto& s) { s.fit.vocabulary.pop_back(); }},
        {"global rows", [](auto& s) { s.fit.global_topic_word->pop_back(); }},
        {"local row", [](auto& s) { s.fit.local_topic_word->back().push_back(0.0); }},
        {"combined rows", [](auto& s) { s.fit.topic_word->pop_back(); }},
        {"doc_topic rows", [](auto& s) { s.fit.doc_names.pop_back(); }},
        {"doc_topic row", [](auto& s) { s.fit.doc_topic->front().pop_back(); }},
        {"global_doc_topic", [](auto& s) { s.fit.global_doc_topic->front().push_back(1.0); }},
        {"names", [](auto& s) { s.fit.topic_names.pop_back(); }},
        {"corpus ids", [](auto& s) { s.fit.corpus->documents[0][0] = 10; }},
    };
    for (const auto& [what, edit] : cases) {
        auto s = fitted_state();
        edit(s);
        const auto image = save::encode_state(save::tag::MGLDA, s);
        const std::string text =
            error_text([&] { save::decode_state<mg_lda::MgLdaState>(image, save::tag::MGLDA).validate(); });
        EXPECT_EQ(text.rfind("not a valid morvel model file: ", 0), 0u) << what << ": " << text;
    }
}

TEST(MgLdaState, AnUnfittedRecordKeepsNoResults) {
    auto s = fitted_state();
    s.fit.fitted = false;
    s.validate();
    // Once the record is marked unfitted, loaded must leave none of the fit's results behind.
    s.loaded();
    EXPECT_FALSE(s.fit.topic_word || s.fit.doc_topic || s.fit.fit_history || s.fit.global_fraction);
}

}  // namespace
