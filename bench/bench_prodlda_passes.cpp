// One minibatch through the autoencoding forward and backward passes (Laplace prior, bag of words),
// timed on the calling thread. bench_prodlda.py times the same minibatch in NumPy.
//
//     bench_prodlda_passes [B V H K repeat]   -> prints {"seconds": best time per forward+backward}
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include <tbb/global_control.h>

#include "base/rng.h"
#include "models/prodlda/model.h"
#include "models/prodlda/passes.h"

using namespace morvel;
using namespace morvel::prodlda;

int main(int argc, char** argv) {
    // Each size comes from its own positional argument and defaults otherwise; text that is not a
    // number parses as 0.
    const size_t B = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const size_t V = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
    const size_t H = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
    const size_t K = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 50;
    const int repeat = argc > 5 ? std::atoi(argv[5]) : 20;
    // Caps TBB at one thread for as long as `one` lives, so every repeat runs on the calling
    // thread alone.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);

    rng::ChaCha8 g = rng::ChaCha8::from_u64(1);
    const Weights w = Weights::make(V, 0, H, K, EncoderInput::Bow, g);
    // Documents of 150 tokens over the vocabulary, skewed towards low ids like real text.
    std::vector<Bag> enc(B), rec(B);
    Batch batch;
    for (size_t d = 0; d < B; ++d) {
        std::vector<uint32_t> doc;
        for (int t = 0; t < 150; ++t) {
            const double u = rng::uniform_real(g);
            // Squaring a uniform draw skews ids towards 0: u = 0.5 gives 0.25 * 2000 = id 500; the
            // modulo keeps any rounding up to V inside the vocabulary.
            doc.push_back(static_cast<uint32_t>(u * u * static_cast<double>(V)) % V);
        }
        enc[d] = normalized_bow(doc);
        rec[d] = slda::to_bag(doc);
    }
    Vec noise(B * K), hmask(B * H), tmask(B * K);
    for (double& x : noise) x = rng::normal_box_muller(g);
    // Each unit is kept with probability 0.8 and scaled by 1.25, so a mask entry's expected value
    // is 1.
    for (double& x : hmask) x = rng::uniform_real(g) < 0.8 ? 1.25 : 0.0;
    for (double& x : tmask) x = rng::uniform_real(g) < 0.8 ? 1.25 : 0.0;
    for (size_t d = 0; d < B; ++d) {
        // The batch holds pointers into enc and rec, so those vectors must stay alive and
        // unresized while the batch is used.
        batch.enc_bags.push_back(&enc[d]);
        batch.extras.emplace_back();
        batch.rec_bags.push_back(&rec[d]);
        // 150 matches the token count drawn for every document above.
        batch.doc_totals.push_back(150.0);
    }
    batch.noise = noise;
    batch.hidden_masks = hmask;
    batch.topic_masks = tmask;
    const Vec alpha(K, 1.0);
    const auto [mean, var] = laplace_prior(alpha);
    AvitmOptions opt;
    BatchCache cache;
    BatchStats stats;
    Workspace ws;
    Grad grad = Grad::zeros(w);
    // Summing the losses into sink keeps the forward result in use; the printout reports their
    // mean over the repeats.
    double best = std::numeric_limits<double>::infinity(), sink = 0.0;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        sink += batch_forward(w, mean, var, alpha, opt, batch, nullptr, cache, stats);
        // Zeroed inside the timed region, so each backward pass starts from a zero gradient.
        grad.zero();
        batch_backward(w, mean, var, alpha, opt, batch, cache, grad, ws);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Only the fastest repeat is kept, which filters out warm-up and scheduler noise.
        if (s < best) best = s;
    }
    std::printf("{\"seconds\": %.6f, \"loss\": %.6f}\n", best, sink / repeat);
    return 0;
}
