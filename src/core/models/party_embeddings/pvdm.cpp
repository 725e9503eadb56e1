#include "models/party_embeddings/pvdm.h"

#include <algorithm>
#include <cmath>

#include "base/arrays.h"
#include "base/error.h"
#include "base/progress.h"
#include "base/rng.h"
#include "math/simd.h"

namespace morvel::party_embeddings {

namespace {

template <class Gen>
float uniform_single(Gen& g) {
    return static_cast<float>(g.next_u32() >> 8) * 0x1.0p-24f;
}
template <class Gen>
double uniform_double(Gen& g) {
    return static_cast<double>(g.next_u64() >> 11) * 0x1.0p-53;
}

void check_inputs(const PvdmInputs& in) {
    if (in.window == 0) panic("window must be >= 1");
    if (in.num_words == 0) panic("num_words must be >= 1");
    const size_t D = in.documents.size();
    MORVEL_ASSERT(in.groups.size() >= D, "fit_pvdm: fewer groups than documents");
    MORVEL_ASSERT(in.word_counts.size() >= in.num_words, "fit_pvdm: fewer word counts than words");
    MORVEL_ASSERT(in.num_controls == 0 || in.controls.size() >= D, "fit_pvdm: fewer controls than documents");
    for (size_t d = 0; d < D; ++d) {
        MORVEL_ASSERT(in.groups[d] < in.num_groups, "fit_pvdm: group index out of range");
        if (in.num_controls > 0) MORVEL_ASSERT(in.controls[d] < in.num_controls, "fit_pvdm: control index out of range");
        for (uint32_t w : in.documents[d]) MORVEL_ASSERT(w < in.num_words, "fit_pvdm: word id out of range");
    }
}

// Slots handled together: their dot products with the hidden vector are independent sums.
constexpr size_t kChunk = 8;

// z[k] = sum over c ascending of h[c] * rows[k][c], single precision, for N rows at once: each sum
// keeps its own order, the N chains only interleave.
template <size_t N>
void dots(const float* h, float* const* rows, size_t S, float* z) {
    float acc[N] = {};
    for (size_t c = 0; c < S; ++c) {
        const float x = h[c];
        for (size_t k = 0; k < N; ++k) acc[k] += x * rows[k][c];
    }
    for (size_t k = 0; k < N; ++k) z[k] = acc[k];
}

void slot_dots(const float* h, float* const* rows, size_t n, size_t S, float* z) {
    static_assert(kChunk == 8);
    switch (n) {
        case 0: return;
        case 1: return dots<1>(h, rows, S, z);
        case 2: return dots<2>(h, rows, S, z);
        case 3: return dots<3>(h, rows, S, z);
        case 4: return dots<4>(h, rows, S, z);
        case 5: return dots<5>(h, rows, S, z);
        case 6: return dots<6>(h, rows, S, z);
        case 7: return dots<7>(h, rows, S, z);
        default: return dots<8>(h, rows, S, z);
    }
}

template <class Gen>
PartyEmbeddingsModel train(const PvdmInputs& in, Gen& gen, const ProgressFn& progress);

}  // namespace

std::vector<std::vector<double>> PartyEmbeddingsModel::group_matrix() const {
    std::vector<std::vector<double>> out(num_groups);
    for (size_t g = 0; g < num_groups; ++g) {
        const float* row = tag_vectors.data() + g * vector_size;
        out[g].assign(row, row + vector_size);
    }
    return out;
}

// The training is written once over the generator type, so that the seeded run calls ChaCha8
// directly and a test's DrawSource sees the same draws.
PartyEmbeddingsModel fit_pvdm(const PvdmInputs& in, const ProgressFn& progress) {
    check_inputs(in);
    rng::ChaCha8 g = rng::ChaCha8::from_u64(in.seed);
    return train(in, g, progress);
}

PartyEmbeddingsModel fit_pvdm(const PvdmInputs& in, DrawSource& gen, const ProgressFn& progress) {
    check_inputs(in);
    return train(in, gen, progress);
}

namespace {

template <class Gen>
PartyEmbeddingsModel train(const PvdmInputs& in, Gen& gen, const ProgressFn& progress) {
    const size_t W = in.num_words, S = in.vector_size, G = in.num_groups;
    const size_t tags = G + in.num_controls;
    const bool control = in.num_controls > 0;
    PartyEmbeddingsModel m;
    m.vector_size = S;
    m.num_words = W;
    m.num_groups = G;
    m.num_controls = in.num_controls;

    // Initialisation: word rows, then tag rows, from one stream. Sizes no table could hold fail
    // here (MemoryError) rather than wrapping.
    const size_t word_cells = arrays::table_cells<float>(W, S), tag_cells = arrays::table_cells<float>(tags, S);
    const float fs = static_cast<float>(S);
    m.word_vectors.resize(word_cells);
    for (float& v : m.word_vectors) v = (uniform_single(gen) - 0.5f) / fs;
    m.tag_vectors.resize(tag_cells);
    for (float& v : m.tag_vectors) v = (uniform_single(gen) - 0.5f) / fs;
    std::vector<float> out(word_cells, 0.0f);

    // Noise distribution: counts^0.75, drawn by binary search over the cumulative weights.
    std::vector<double> cum(W);
    double acc = 0.0;
    for (size_t j = 0; j < W; ++j) {
        const double w = std::pow(static_cast<double>(std::max<uint32_t>(in.word_counts[j], 1)), 0.75);
        acc = j == 0 ? w : acc + w;
        cum[j] = acc;
    }
    const double noise_total = cum[W - 1];
    auto noise_word = [&] {
        const double x = uniform_double(gen) * noise_total;
        // The smallest j with cum[j] >= x, searched without branches: the draws are random, so
        // a branching search mispredicts at every level.
        const double* base = cum.data();
        for (size_t n = W; n > 1; n -= n / 2) base = base[n / 2] < x ? base + n / 2 : base;
        const size_t j = static_cast<size_t>(base - cum.data()) + (*base < x ? 1 : 0);
        return static_cast<uint32_t>(std::min(j, W - 1));
    };

    // Keep probabilities of frequent-word subsampling.
    double total = 0.0;
    for (size_t j = 0; j < W; ++j) total += static_cast<double>(in.word_counts[j]);
    std::vector<double> keep(W, 1.0);
    if (in.sample > 0.0 && total != 0.0)
        for (size_t j = 0; j < W; ++j) {
            const double f = static_cast<double>(in.word_counts[j]) / total;
            keep[j] = f <= 0.0 ? 1.0 : std::min(1.0, (std::sqrt(f / in.sample) + 1.0) * in.sample / f);
        }

    // Linear decay over all planned tokens.
    uint64_t raw = 0;
    for (const auto& doc : in.documents) raw += doc.size();
    uint64_t planned_tokens = raw * in.epochs;
    const double planned = planned_tokens == 0 ? 1.0 : static_cast<double>(planned_tokens);
    double processed = 0.0;

    std::vector<uint32_t> kept;
    std::vector<float> h(S), e(S);
    uint32_t slot[kChunk];
    float* rows[kChunk];
    float zs[kChunk];
    const float floor_p = 1e-7f;
    constexpr uint32_t kTokensPerCheck = 4096;
    uint32_t tokens_since_check = 0;
    m.history.reserve(std::min<uint64_t>(in.epochs, 1u << 20));  // an absurd epoch count must not fail here
    for (uint64_t epoch = 0; epoch < in.epochs; ++epoch) {
        double loss = 0.0;
        uint64_t pairs = 0;
        for (size_t d = 0; d < in.documents.size(); ++d) {
            const auto& doc = in.documents[d];
            kept.clear();
            for (uint32_t w : doc)
                if (keep[w] >= 1.0 || uniform_double(gen) < keep[w]) kept.push_back(w);
            processed += static_cast<double>(doc.size());
            if (kept.empty()) continue;
            const size_t g = in.groups[d];
            const size_t q = control ? G + in.controls[d] : 0;
            const size_t t = control ? 2 : 1;
            const float rate = static_cast<float>(std::max(
                in.learning_rate - (processed / planned) * (in.learning_rate - in.min_learning_rate),
                in.min_learning_rate));

            const size_t n = kept.size();
            for (size_t i = 0; i < n; ++i) {
                const uint32_t w = kept[i];
                const uint64_t r = in.window - static_cast<uint64_t>(gen.next_u32()) % in.window;
                const size_t lo = i > r ? i - r : 0;
                const size_t hi = std::min<uint64_t>(i + r + 1, n);

                std::fill(h.begin(), h.end(), 0.0f);
                size_t context = 0;
                for (size_t j = lo; j < hi; ++j) {
                    if (j == i) continue;
                    const float* row = m.word_vectors.data() + size_t(kept[j]) * S;
                    simd::add(h.data(), row, S);
                    ++context;
                }
                const float* grow = m.tag_vectors.data() + g * S;
                simd::add(h.data(), grow, S);
                if (control) {
                    const float* qrow = m.tag_vectors.data() + q * S;
                    simd::add(h.data(), qrow, S);
                }
                const float scale = 1.0f / static_cast<float>(context + t);
                simd::scale(h.data(), scale, S);
                std::fill(e.begin(), e.end(), 0.0f);

                // Slots in chunks: a chunk's noise words are drawn first (nothing else draws in
                // between, so the stream is unchanged) and the dot products of its slots run side
                // by side; a slot whose word an earlier slot of the chunk updated sums again.
                uint64_t next = 0;  // the next slot: 0 is the target, 1 .. negative the noise draws
                while (next <= in.negative) {
                    size_t n = 0;
                    for (; n < kChunk && next <= in.negative; ++next) {
                        if (next == 0) {
                            slot[n++] = w;
                        } else if (const uint32_t v = noise_word(); v != w) {
                            slot[n++] = v;  // a noise word equal to the target is no slot
                        }
                    }
                    for (size_t k = 0; k < n; ++k) rows[k] = out.data() + size_t(slot[k]) * S;
                    slot_dots(h.data(), rows, n, S, zs);
                    for (size_t k = 0; k < n; ++k) {
                        float* o = rows[k];
                        float z = zs[k];
                        if (std::find(slot, slot + k, slot[k]) != slot + k) {
                            z = 0.0f;
                            for (size_t c = 0; c < S; ++c) z += h[c] * o[c];
                        }
                        const float label = slot[k] == w ? 1.0f : 0.0f;
                        const float sigma = z > 6.0f ? 1.0f : z < -6.0f ? 0.0f : 1.0f / (std::exp(-z) + 1.0f);
                        const float gr = (label - sigma) * rate;
                        // e takes the row before this slot changes it.
                        simd::add_scaled(e.data(), gr, o, S);
                        simd::add_scaled(o, gr, h.data(), S);
                        const float p = std::max(label > 0.5f ? sigma : 1.0f - sigma, floor_p);
                        loss -= std::log(static_cast<double>(p));
                        ++pairs;
                    }
                }

                for (size_t j = lo; j < hi; ++j) {
                    if (j == i) continue;
                    float* row = m.word_vectors.data() + size_t(kept[j]) * S;
                    simd::add(row, e.data(), S);
                }
                float* gw = m.tag_vectors.data() + g * S;
                simd::add(gw, e.data(), S);
                if (control) {
                    float* qw = m.tag_vectors.data() + q * S;
                    simd::add(qw, e.data(), S);
                }
                // A stop is asked every few thousand tokens (about a millisecond of work); on one
                // the training returns what the caller drops.
                if (++tokens_since_check == kTokensPerCheck) {
                    tokens_since_check = 0;
                    if (!progress.keep_going()) return m;
                }
            }
        }
        m.history.push_back(pairs == 0 ? 0.0 : loss / static_cast<double>(pairs));
    }
    return m;
}

}  // namespace

}  // namespace morvel::party_embeddings
