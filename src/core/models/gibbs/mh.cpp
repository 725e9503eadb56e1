/*
 * Holds the fit loop shared by WarpLDA and LightLDA and the packing of their dense counts into a
 * TopicModel. fit_mh builds one sampler and passes it to run. run sweeps it, keeps theta draws,
 * optimises the priors on a packed copy and writes them back through set_priors, and reports
 * progress. It then averages num_samples snapshots, reaching the sampler only through the
 * MhSampler operations.
 */
#include "models/gibbs/mh.h"

#include <algorithm>

#include "base/draws.h"
#include "base/error.h"
#include "base/loop.h"
#include "models/gibbs/optimize.h"
#include "models/gibbs/output.h"

namespace morvel::gibbs {
namespace mh {

TopicModel pack_topic_model(uint64_t K, uint64_t V, std::span<const double> alpha, double alpha_sum,
                            double beta, double beta_sum, std::span<const int64_t> tokens_per_topic,
                            const std::vector<std::vector<uint32_t>>& doc_topics,
                            const std::function<void(uint32_t, std::vector<int64_t>&)>& word_counts) {
    // The priors set by the constructor are overwritten below with the values given, so the
    // caller's alpha vector and beta_sum are kept.
    TopicModel m(K, V, alpha_sum, beta);
    MORVEL_ASSERT(alpha.size() == K && tokens_per_topic.size() == K, "index out of range");
    m.alpha.assign(alpha.begin(), alpha.end());
    m.alpha_sum = alpha_sum;
    m.beta = beta;
    m.beta_sum = beta_sum;
    for (size_t k = 0; k < K; ++k) {
        MORVEL_ASSERT(tokens_per_topic[k] >= 0 && tokens_per_topic[k] <= UINT32_MAX, "topic total out of range");
        m.tokens_per_topic[k] = static_cast<uint32_t>(tokens_per_topic[k]);
    }
    m.doc_topics = doc_topics;
    // Each packed entry puts the count above topic_bits bits of topic id, so counts are limited to
    // 32 - topic_bits bits, or the full 32 bits when topic_bits is 0.
    const uint64_t limit = m.topic_bits == 0 ? 0xFFFFFFFFull : (uint64_t(1) << (32 - m.topic_bits)) - 1;
    m.type_topic_counts.assign(V, PackedList{});
    std::vector<int64_t> counts(K, 0);
    for (uint64_t w = 0; w < V; ++w) {
        std::fill(counts.begin(), counts.end(), 0);
        word_counts(static_cast<uint32_t>(w), counts);
        auto& list = m.type_topic_counts[w];
        for (size_t k = 0; k < K; ++k) {
            if (counts[k] <= 0) continue;
            MORVEL_ASSERT(static_cast<uint64_t>(counts[k]) <= limit, "word-topic count exceeds the packed limit");
            // For example, topic_bits 4 and count 3 for topic 2 pack to (3 << 4) | 2 = 50.
            list.push_back(static_cast<uint32_t>((static_cast<uint64_t>(counts[k]) << m.topic_bits) | k));
        }
        // Descending order puts the largest counts first; among equal counts the higher topic id
        // comes first.
        std::sort(list.begin(), list.end(), std::greater<uint32_t>());
    }
    return m;
}

namespace {


template <MhSampler S>
FitResult run(S sampler, MhFitInputs& in) {
    rng::Pcg64Mcg& g = in.rng;
    const Docs& docs = in.corpus.documents;
    const size_t K = in.num_topics;
    const size_t V = in.corpus.num_words();
    const size_t D = docs.size();
    FitResult out;

    for (uint64_t it = 1; it <= in.iters; ++it) {
        sampler.sweep(docs, g);

        if (loop::fires(it, in.draw_interval)) {
            // A fresh zeroed matrix for each draw, since theta_into accumulates into it; the draw
            // is stored as float, and push_capped bounds the kept draws by draws_to_keep.
            std::vector<double> t(D * K, 0.0);
            sampler.theta_into(docs, t);
            morvel::push_capped(out.draws, std::vector<float>(t.begin(), t.end()), in.draws_to_keep);
        }

        if (it > in.burn_in && loop::fires(it, in.optimize_interval)) {
            // Optimisation runs on a packed copy; only the new alpha and beta go back, and the
            // sampler then rebuilds its sums and prior table.
            TopicModel m = sampler.to_topic_model();
            if (in.use_symmetric_alpha)
                optimize::optimize_alpha_symmetric(m, docs);
            else
                optimize::optimize_alpha(m, docs);
            optimize::optimize_beta(m);
            sampler.set_priors(m.alpha, m.beta);
        }

        // The packed model and its likelihood are built only inside the callback, when after_sweep
        // invokes it.
        if (!in.progress.after_sweep(it, in.iters, in.progress_interval, [&] {
                TopicModel m = sampler.to_topic_model();
                return output::model_log_likelihood(m, docs) / in.token_divisor;
            })) {
            out.stopped = true;  // an interrupted fit is discarded: no snapshots for it
            return out;
        }
    }

    // phi comes back word-major in phi_acc (V x K) and phi stays empty; with num_samples 0 both
    // matrices stay zero, divided by 1.
    out.phi_acc.assign(V * K, 0.0);
    out.theta.assign(D * K, 0.0);
    for (uint64_t s = 0; s < in.num_samples; ++s) {
        for (uint64_t i = 0; i < in.sample_interval; ++i) {
            sampler.sweep(docs, g);
            if (!in.progress.keep_going()) {
                out.stopped = true;
                return out;
            }
        }
        sampler.phi_into(out.phi_acc);
        sampler.theta_into(docs, out.theta);
    }
    const double n = static_cast<double>(std::max<uint64_t>(in.num_samples, 1));
    for (double& x : out.phi_acc) x /= n;
    for (double& x : out.theta) x /= n;

    out.model = sampler.to_topic_model();
    return out;
}

}  // namespace

FitResult fit_mh(MhFitInputs in) {
    FitResult out;
    if (in.warp) {
        // WarpLDA gets the symmetric alpha vector built here; LightLDA divides alpha_total by K
        // itself, and only LightLDA receives mh_steps.
        std::vector<double> alpha(in.num_topics, in.alpha_total / static_cast<double>(in.num_topics));
        out = run(WarpLda::create(in.corpus, in.num_topics, std::move(alpha), in.rng, in.beta), in);
    } else {
        out = run(LightLda::create(in.corpus.documents, in.corpus.num_words(), in.num_topics, in.alpha_total,
                                   in.beta, in.mh_steps, in.rng),
                  in);
    }
    // The corpus is moved only after run, which reads it through in, and it is handed back even
    // when the fit was stopped.
    out.corpus = std::move(in.corpus);
    return out;
}

}  // namespace mh
}  // namespace morvel::gibbs
