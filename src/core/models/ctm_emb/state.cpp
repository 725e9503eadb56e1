/*
 * Builds, trains and converts the CombinedTM and ZeroShotTM objects on top of ProdLDA's state and
 * trainer. A fit runs ProdLDA's training with the embedding rows as an extra input of their width,
 * and store keeps the result and raises the saved fitted flag. The record conversions pass
 * ProdLDA's pieces through its own to_record and from_record and carry the embedding width, the
 * encoder byte and the projection weights beside them; validate_as checks those extra fields
 * against the network's sizes.
 */
#include "models/ctm_emb/state.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/progress.h"
#include "base/save.h"
#include "models/prodlda/train.h"

namespace morvel::ctm_emb {

void EmbObject::store(prodlda::ProdldaModel model, corpus::Corpus corpus, uint64_t E) {
    ProdldaState::store(std::move(model), std::move(corpus));
    emb_dim = E;
    flagged = true;
}

// E is read from the first embedding row's width alone; the rest of the training config comes from
// the settings, tolerance, epoch count and options.
prodlda::ProdldaModel fit(const prodlda::ProdldaSettings& s, EncoderInput input, double tolerance, uint64_t epochs,
                          const prodlda::AvitmOptions& options, std::span<const std::vector<uint32_t>> docs,
                          uint64_t V, std::span<const std::vector<double>> emb_rows, const ProgressFn& stop) {
    MORVEL_ASSERT(!emb_rows.empty() && !emb_rows[0].empty(), "embedding rows of width at least 1");
    prodlda::TrainConfig cfg = prodlda::train_config(s, tolerance, epochs, options);
    cfg.input = input;
    cfg.extra_dim = emb_rows[0].size();
    return prodlda::train(cfg, docs, V, emb_rows, stop);
}

void CtmEmbState::validate_as(uint8_t code) const {
    corpus::require_valid(net.corpus);
    if (encoder_mode != code)
        save::invalid(fmt::format("encoder_mode is {}, expected {}", static_cast<unsigned>(encoder_mode),
                                  static_cast<unsigned>(code)));
    if (!net.has_model()) return;  // no model: the pieces are dropped
    save::require_present("corpus", net.corpus);
    save::require_present("net_extra_dim", net_extra_dim);
    const uint64_t E = *net_extra_dim;
    if (E < 1) save::invalid("net_extra_dim must be >= 1");
    if (E != emb_dim) save::invalid(fmt::format("net_extra_dim is {}, expected emb_dim {}", E, emb_dim));
    // Any code other than CombinedTM's byte checks the network as the embedding-only input.
    const EncoderInput input = code == CombinedTmState::kCode ? CombinedTmState::kInput : ZeroShotTmState::kInput;
    net.validate_network(input, E);
    const uint64_t V = *net.weights_v;
    const bool projected = input == EncoderInput::BowProjected;
    // With the projected input, w_proj must hold the record's cell count for V and E and b_proj V
    // values; with the embedding input both must be absent or empty.
    save::require_len("w_proj", w_proj ? w_proj->size() : 0, projected ? prodlda::record_cells("w_proj", V, E) : 0);
    save::require_len("b_proj", b_proj ? b_proj->size() : 0, projected ? V : 0);
    const size_t runs = net.bound_history ? net.bound_history->size() : 0;
    // An absent history and an absent epochs_run both count as zero, so a record with neither
    // passes.
    if (runs != net.epochs_run.value_or(0))
        save::invalid(fmt::format("bound_history has {} entries, expected epochs_run {}", runs,
                                  net.epochs_run.value_or(0)));
}

CtmEmbState to_record(const EmbObject& s, uint8_t code) {
    CtmEmbState r;
    r.net = prodlda::to_record(s);
    const prodlda::Weights& w = s.fit.model->weights;
    r.emb_dim = s.emb_dim;
    r.encoder_mode = code;
    r.net_extra_dim = w.extra_dim;
    r.w_proj = w.w_emb;
    r.b_proj = w.b_emb;
    return r;
}

// has_model is read before r.net is moved out. The input mode is not in the record and comes from
// the caller's class; an absent net_extra_dim becomes 0 and absent projections become empty
// vectors.
void from_record(CtmEmbState r, EncoderInput input, EmbObject& out) {
    out.emb_dim = r.emb_dim;
    out.flagged = r.net.fitted;
    const bool model = r.net.has_model();
    static_cast<prodlda::ProdldaState&>(out) = prodlda::from_record(std::move(r.net));
    if (!model) return;
    prodlda::Weights& w = out.fit.model->weights;
    w.input = input;
    w.extra_dim = r.net_extra_dim.value_or(0);
    w.w_emb = r.w_proj ? std::move(*r.w_proj) : Vec{};
    w.b_emb = r.b_proj ? std::move(*r.b_proj) : Vec{};
}

}  // namespace morvel::ctm_emb
