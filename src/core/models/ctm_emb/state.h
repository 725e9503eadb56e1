// The two contextual-embedding autoencoders without Python: CombinedTM (the encoder reads the raw
// bag of words and the embedding projected into vocabulary space) and ZeroShotTM (the embedding
// alone). Both keep ProdLDA's settings and fitted state, train through its epoch loop and save one
// record, `CtmEmbState`, that spreads the model over optional fields.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corpus/corpus.h"
#include "models/prodlda/state.h"

namespace morvel::ctm_emb {

using prodlda::EncoderInput;
using prodlda::Vec;

// The object of either class. `flagged` is the object's fitted flag as a file carries it: a
// record may set it without a model, and the representation reports it even then.
struct EmbObject : prodlda::ProdldaState {
    uint64_t emb_dim = 0;
    bool flagged = false;

    // Keeps a finished fit (model, corpus, fresh names) together with its embedding width.
    void store(prodlda::ProdldaModel model, corpus::Corpus corpus, uint64_t E);
};

// `code` is the file's encoder byte of the class.
struct CombinedTmState : EmbObject {
    static constexpr EncoderInput kInput = EncoderInput::BowProjected;
    static constexpr const char* kName = "CombinedTM";
    static constexpr uint8_t kCode = 3;
};
struct ZeroShotTmState : EmbObject {
    static constexpr EncoderInput kInput = EncoderInput::Embedding;
    static constexpr const char* kName = "ZeroShotTM";
    static constexpr uint8_t kCode = 2;
};

// One fit: the network in `input` mode over documents (ids below V) and one embedding row of
// width E >= 1 per document, with this run's tolerance and epoch count. Reports nothing; `stop`
// is asked after every epoch (false ends the loop, the caller discards the model). An epoch that
// trains no minibatch records NaN.
prodlda::ProdldaModel fit(const prodlda::ProdldaSettings& s, EncoderInput input, double tolerance, uint64_t epochs,
                          const prodlda::AvitmOptions& options, std::span<const std::vector<uint32_t>> docs,
                          uint64_t V, std::span<const std::vector<double>> emb_rows, const ProgressFn& stop = {});

// The save record: ProdLDA's pieces with the embedding width, the encoder byte, E and the
// projection in between, in this file order.
struct CtmEmbState {
    prodlda::ProdldaRecord net;
    uint64_t emb_dim = 0;
    uint8_t encoder_mode = 0;
    std::optional<uint64_t> net_extra_dim;
    std::optional<Vec> w_proj, b_proj;

    template <class F>
    void fields(F&& f) {
        f(net.num_topics); f(net.hidden_size); f(net.alpha); f(net.dropout); f(net.batch_size); f(net.lr);
        f(net.convergence_tol); f(net.seed); f(net.prior); f(net.contrastive); f(net.contrastive_weight);
        f(net.contrastive_temp); f(net.fitted); f(net.topic_names); f(net.corpus);
        f(emb_dim); f(encoder_mode);
        f(net.doc_topic); f(net.bound); f(net.bound_history); f(net.converged); f(net.epochs_run);
        f(net.weights_v); f(net_extra_dim); f(net.weights_h); f(net.weights_k);
        f(net.w1); f(net.b1); f(net.w2); f(net.b2); f(net.w_mu); f(net.b_mu); f(net.w_lv); f(net.b_lv); f(net.beta);
        f(w_proj); f(b_proj);
        f(net.bn_mu_mean); f(net.bn_mu_var); f(net.bn_logvar_mean); f(net.bn_logvar_var);
    }

    // Load-time checks for the class whose encoder byte is `code`: the byte itself, and for a
    // record with a model every size against the settings, the corpus and E, every tensor, the
    // running statistics, doc_topic and the history's length.
    void validate_as(uint8_t code) const;
};

// The record as one class reads it (its load checks name that class's encoder byte).
template <class Obj>
struct RecordOf : CtmEmbState {
    void validate() const { validate_as(Obj::kCode); }
};

// A fitted object's record (RuntimeError "model is not fitted yet; ..." without a model).
CtmEmbState to_record(const EmbObject& s, uint8_t code);
// Fills `out` from a validated record.
void from_record(CtmEmbState r, EncoderInput input, EmbObject& out);

template <class Obj>
RecordOf<Obj> to_record_of(const Obj& s) {
    RecordOf<Obj> r;
    static_cast<CtmEmbState&>(r) = to_record(s, Obj::kCode);
    return r;
}
template <class Obj>
Obj from_record_of(RecordOf<Obj> r) {
    Obj out;
    from_record(std::move(static_cast<CtmEmbState&>(r)), Obj::kInput, out);
    return out;
}

}  // namespace morvel::ctm_emb
