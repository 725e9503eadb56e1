/*
 * Builds one language's side of the cross-lingual training and runs its minibatch pass. make
 * precomputes, for each document, a normalised bag for the encoder plus a raw bag and its length
 * for the reconstruction, then creates the weights, optimiser and three normalisation layers.
 * elbo_step points the shared Batch at those precomputed bags by document index, runs the forward
 * pass, blends the running statistics and runs the backward pass into the shared gradient; it
 * leaves the optimiser alone. shuffle gives the per-epoch document order, align_embeddings turns a
 * word map into vocabulary rows, and lang_index maps a user selector to 0 or 1.
 */
#include "models/infoctm/lang.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "models/prodlda/train.h"

namespace morvel::infoctm {

LangState LangState::make(std::span<const std::vector<uint32_t>> docs, uint64_t V, uint64_t H, uint64_t K, double lr,
                          rng::ChaCha8& gen) {
    LangState s;
    const size_t D = docs.size();
    s.norm_bows.resize(D);
    s.bags.resize(D);
    s.doc_lengths.resize(D);
    for (size_t d = 0; d < D; ++d) s.norm_bows[d] = prodlda::normalized_bow(docs[d]);
    for (size_t d = 0; d < D; ++d) {
        // A document's length is the sum of its bag's counts: a bag {(3, 2), (7, 1)} gives 3.0.
        s.bags[d] = slda::to_bag(docs[d]);
        double t = 0.0;
        for (const auto& e : s.bags[d]) t += e.second;
        s.doc_lengths[d] = t;
    }
    // The generator advances here, so the initial weights depend on whatever drew from it before
    // this call.
    s.weights = prodlda::Weights::make(V, 0, H, K, prodlda::EncoderInput::Bow, gen);
    s.optim = prodlda::Optim::make(s.weights, lr, 0.9);
    s.bn_mu = prodlda::BatchNorm::make(K);
    s.bn_lv = prodlda::BatchNorm::make(K);
    s.bn_dec = prodlda::BatchNorm::make(V);
    s.vocab_size = V;
    return s;
}

std::vector<uint64_t> shuffle(uint64_t n, rng::ChaCha8& gen) {
    std::vector<uint64_t> perm(n);
    for (uint64_t i = 0; i < n; ++i) perm[i] = i;
    // Fisher-Yates from the top: k runs n-1 down to 1 and j is drawn from 0..k. The min keeps j at
    // most k even when (k+1)·u rounds up to k+1; for k = 4, u = 0.999 gives 4.995, so j = 4.
    for (uint64_t k = n; k-- > 1;) {
        const double u = rng::uniform_real(gen);
        const uint64_t j = std::min<uint64_t>(rng::saturating_u64(static_cast<double>(k + 1) * u), k);
        std::swap(perm[k], perm[j]);
    }
    return perm;
}

double elbo_step(LangState& s, StepBuffers& buf, std::span<const uint64_t> docs, uint64_t K, std::span<const double> prior_mean,
                 double keep, std::span<const double> prior_var, std::span<const double> alpha,
                 const prodlda::AvitmOptions& options, rng::ChaCha8& gen) {
    const size_t B = docs.size();
    MORVEL_ASSERT(B >= 2, "a minibatch needs two documents");
    prodlda::draw_step_inputs(gen, B, K, s.weights.hidden_size, keep, buf.noise, buf.hidden_masks, buf.topic_masks);
    prodlda::Batch& batch = buf.batch;
    // clear reuses the shared buffers. The batch stores pointers into this language's bags, so it
    // is only meaningful while `s` is alive and unchanged. Each document gets an empty extras
    // entry because the weights have no extra input width.
    batch.clear();
    for (uint64_t d : docs) {
        batch.enc_bags.push_back(&s.norm_bows[d]);
        batch.extras.emplace_back();
        batch.rec_bags.push_back(&s.bags[d]);
        batch.doc_totals.push_back(s.doc_lengths[d]);
    }
    // The draws are copied in after draw_step_inputs so that both passes see this step's noise and
    // masks.
    batch.noise = buf.noise;
    batch.hidden_masks = buf.hidden_masks;
    batch.topic_masks = buf.topic_masks;
    const double loss =
        prodlda::batch_forward(s.weights, prior_mean, prior_var, alpha, options, batch, nullptr, buf.cache, buf.stats);
    // The running statistics blend in after the forward pass and before the backward pass, taking
    // the means and variances of this minibatch.
    s.bn_mu.blend(buf.stats.mu_mean, buf.stats.mu_var);
    s.bn_lv.blend(buf.stats.lv_mean, buf.stats.lv_var);
    s.bn_dec.blend(buf.stats.dec_mean, buf.stats.dec_var);
    // reset reshapes the shared gradient to this language's weights; the two languages can have
    // different vocabulary sizes.
    buf.grad.reset(s.weights);
    prodlda::batch_backward(s.weights, prior_mean, prior_var, alpha, options, batch, buf.cache, buf.grad, buf.ws);
    // Both the gradient and the loss become per-document means: B = 4 with a summed loss of 20
    // returns 5.
    buf.grad.scale(1.0 / static_cast<double>(B));
    return loss / static_cast<double>(B);
}

Rows align_embeddings(const std::vector<std::pair<std::string, Vec>>& map, const std::vector<std::string>& vocabulary) {
    // The row width comes from the first vector, so an empty map gives zero-length rows. Index
    // keys are views into the map's own strings, and emplace keeps the first entry for a repeated
    // word.
    const size_t width = map.empty() ? 0 : map.front().second.size();
    std::unordered_map<std::string_view, const Vec*> index;
    index.reserve(map.size());
    for (const auto& [word, vec] : map) index.emplace(word, &vec);
    Rows rows;
    rows.reserve(vocabulary.size());
    for (const std::string& w : vocabulary) {
        const auto it = index.find(w);
        rows.push_back(it == index.end() ? Vec(width, 0.0) : *it->second);
    }
    return rows;
}

size_t lang_index(const std::pair<std::string, std::string>& names, std::string_view lang) {
    // The first language is tested first, so if the second name is "a" or "0", that selector still
    // picks 0.
    if (lang == names.first || lang == "0" || lang == "a") return 0;
    if (lang == names.second || lang == "1" || lang == "b") return 1;
    throw ValueError(fmt::format(R"(lang must be one of {}, {}, "a", or "b"; got {})", quote(names.first),
                                 quote(names.second), quote(lang)));
}

}  // namespace morvel::infoctm
