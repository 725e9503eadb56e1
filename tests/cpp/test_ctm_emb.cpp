/*
 * Checks the embedding-fed topic model: its fit in both encoder input modes, and the records built
 * from fitted state objects. make_data and small_settings give a tiny corpus over six words,
 * two-dimensional embeddings and a two-topic configuration. fitted_object fits on these and stores
 * the result with a matching corpus. round_trip then encodes that object, decodes it, validates it
 * and rebuilds it, comparing bytes and tensors. The last test copies one class's record into the
 * other's to show that validate refuses the mismatch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "corpus/corpus.h"
#include "models/ctm_emb/state.h"

using namespace morvel;
using namespace morvel::ctm_emb;

namespace {

// Row d of emb belongs to document d, so docs and emb must stay the same length.
struct Data {
    std::vector<std::vector<uint32_t>> docs;
    std::vector<std::vector<double>> emb;
};

// Each document holds word d % 3, word 3 + d % 2 and word 5 twice, so ids stay below the
// vocabulary size 6 passed to fit; d = 4 gives words {1, 3, 5, 5} and embedding {0.4, 0.8}.
Data make_data(size_t D) {
    Data x;
    for (size_t d = 0; d < D; ++d) {
        x.docs.push_back({uint32_t(d % 3), uint32_t(3 + d % 2), 5, 5});
        x.emb.push_back({0.1 * double(d), 1.0 - 0.2 * double(d % 3)});
    }
    return x;
}

// tol becomes convergence_tol; 0 is the default used wherever every epoch must run.
prodlda::ProdldaSettings small_settings(double tol = 0.0) {
    prodlda::ProdldaSettings s;
    s.num_topics = 2;
    s.hidden_size = 3;
    s.batch_size = 2;
    s.convergence_tol = tol;
    return s;
}

// An epoch with nothing to train records NaN, which never counts as converged; otherwise the
// bounds are finite, in both input modes.
TEST(CtmEmbFit, UntrainedEpochsAreNanAndNeverConverge) {
    for (EncoderInput input : {EncoderInput::BowProjected, EncoderInput::Embedding}) {
        const Data one = make_data(1);
        // With one document and batches of two, every epoch records NaN, so even the loose
        // tolerance 0.1 never ends the fit before all 5 epochs.
        const prodlda::ProdldaModel m =
            fit(small_settings(0.1), input, 0.1, 5, {}, one.docs, 6, one.emb);
        EXPECT_EQ(m.epochs_run, 5u);
        EXPECT_FALSE(m.converged);
        for (double v : m.bound_history) EXPECT_TRUE(std::isnan(v));
        ASSERT_EQ(m.doc_topic.size(), 1u);
        EXPECT_EQ(m.weights.input, input);
        // extra_dim follows the embedding width, 2 here, in either mode.
        EXPECT_EQ(m.weights.extra_dim, 2u);

        const Data three = make_data(3);
        // Three documents give each of the 3 epochs a finite bound.
        const prodlda::ProdldaModel t = fit(small_settings(), input, 0.0, 3, {}, three.docs, 6, three.emb);
        ASSERT_EQ(t.bound_history.size(), 3u);
        for (double v : t.bound_history) EXPECT_TRUE(std::isfinite(v));
    }
}

// The six-entry vocabulary covers word ids 0 to 5 from make_data; names, labels and counts only
// need the right lengths.
corpus::Corpus corpus_of(const Data& x) {
    corpus::Corpus c;
    c.vocabulary = {"a", "b", "c", "d", "e", "f"};
    c.documents = x.docs;
    for (size_t d = 0; d < x.docs.size(); ++d) {
        c.doc_names.push_back("doc_" + std::to_string(d));
        c.doc_labels.push_back("");
    }
    c.doc_freqs.assign(6, 1);
    c.word_counts.assign(6, 1);
    return c;
}

template <class Obj>
Obj fitted_object(size_t D) {
    const Data x = make_data(D);
    Obj o;
    o.settings = small_settings();
    // Obj::kInput picks the encoder input mode that matches each state class.
    o.store(fit(o.settings, Obj::kInput, 0.0, 2, {}, x.docs, 6, x.emb), corpus_of(x), 2);
    return o;
}

template <class Obj>
void round_trip() {
    const Obj o = fitted_object<Obj>(4);
    const std::vector<uint8_t> bytes = record::encode(to_record_of(o));
    RecordOf<Obj> r = record::decode<RecordOf<Obj>>(bytes);
    r.validate();
    EXPECT_EQ(r.encoder_mode, Obj::kCode);
    const Obj back = from_record_of<Obj>(std::move(r));
    // Re-encoding the rebuilt object must reproduce the first bytes exactly, so nothing is lost or
    // altered on the way back.
    EXPECT_EQ(record::encode(to_record_of(back)), bytes);
    EXPECT_EQ(back.emb_dim, 2u);
    EXPECT_TRUE(back.flagged);
    EXPECT_EQ(back.fit.model->weights.input, Obj::kInput);
    EXPECT_EQ(back.fit.model->weights.w_emb, o.fit.model->weights.w_emb);
    EXPECT_EQ(back.fit.phi->data, o.fit.phi->data);
}

TEST(CtmEmbRecord, RoundTripsBitForBitInBothModes) {
    round_trip<CombinedTmState>();
    round_trip<ZeroShotTmState>();
}

// Each class refuses the other's encoder byte (the tensors would not fit the mode it names).
TEST(CtmEmbRecord, ForeignEncoderByteRefused) {
    const ZeroShotTmState z = fitted_object<ZeroShotTmState>(3);
    RecordOf<ZeroShotTmState> zr = to_record_of(z);
    RecordOf<CombinedTmState> as_combined;
    // Only the CtmEmbState base is copied, so the combined-state record still carries the
    // zero-shot encoder byte.
    static_cast<CtmEmbState&>(as_combined) = zr;
    EXPECT_THROW(as_combined.validate(), ValueError);
    as_combined.encoder_mode = CombinedTmState::kCode;  // the byte fixed, the tensors still of mode 3
    EXPECT_THROW(as_combined.validate(), ValueError);
    // The untouched record passes under its own class, so both refusals come from the mismatch.
    EXPECT_NO_THROW(zr.validate());
}

}  // namespace
