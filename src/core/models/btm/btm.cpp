/*
 * Fits the biterm topic model. corpus_biterms collects word pairs within a window of each
 * document. BitermSampler keeps one topic per biterm together with word-topic counts (one row of K
 * per word) and per-topic counts; initialize must run before any sweep. Sweeps run serially or as
 * approximate parallel ranges. theta and phi then read the counts, and infer_doc turns them into
 * per-document mixtures. BtmState stores, validates and loads the saved record.
 */
#include "models/btm/btm.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"

namespace morvel::btm {

// Checks run in this order; the first failure is thrown.
void check_settings(const BtmSettings& s) {
    if (s.num_topics < 2) throw ValueError("num_topics must be >= 2");
    if (s.alpha) checks::ensure_finite_pos("alpha", *s.alpha);
    checks::ensure_finite_pos("beta", s.beta);
    if (s.iters == 0) throw ValueError("iters must be > 0");
    if (s.window < 2) throw ValueError("window must be >= 2 (biterms need word pairs)");
}

// Without alpha, e.g. K=10 gives 5.0.
double effective_alpha(const BtmSettings& s) { return s.alpha ? *s.alpha : 50.0 / static_cast<double>(s.num_topics); }

std::vector<Biterm> corpus_biterms(const Docs& docs, uint64_t window) {
    std::vector<Biterm> out;
    for (const auto& doc : docs) for_each_biterm(doc, window, [&](Biterm b) { out.push_back(b); });
    return out;
}

// Each biterm adds both its words, so shares sum to 1; with no biterms every share is 0.
std::vector<double> background_shares(std::span<const Biterm> biterms, uint64_t vocab_size) {
    std::vector<double> bg(vocab_size, 0.0);
    for (const Biterm& b : biterms) {
        bg[b.a] += 1.0;
        bg[b.b] += 1.0;
    }
    const double total = 2.0 * static_cast<double>(biterms.size());
    if (total > 0.0)
        for (double& x : bg) x /= total;
    return bg;
}

// ---- the sampler

BitermSampler::BitermSampler(std::vector<Biterm> biterms, uint64_t vocab_size, uint64_t num_topics, double alpha,
                             double beta, bool background)
    : biterms_(std::move(biterms)),
      V_(vocab_size),
      K_(num_topics),
      alpha_(alpha),
      beta_(beta),
      vbeta_(static_cast<double>(vocab_size) * beta),
      denom_(static_cast<double>(biterms_.size()) + static_cast<double>(num_topics) * alpha),
      background_(background) {
    // The topic count must fit z_, which stores uint32_t.
    MORVEL_ASSERT(K_ >= 1 && K_ <= UINT32_MAX, "BTM: topic count out of range");
    nwz_.assign(arrays::table_cells<int64_t>(V_, K_), 0);
    nz_.assign(K_, 0);
    z_.assign(biterms_.size(), 0);
    if (background_) bg_ = background_shares(biterms_, V_);
}

void BitermSampler::initialize(rng::ChaCha8& g) {
    const double K = static_cast<double>(K_);
    for (size_t i = 0; i < biterms_.size(); ++i) {
        // x lies in [0, K); the min guards against rounding up to K.
        const double x = rng::uniform_real(g) * K;
        const uint64_t k = std::min<uint64_t>(K_ - 1, static_cast<uint64_t>(x));  // x < K <= 2^32
        z_[i] = static_cast<uint32_t>(k);
        const Biterm b = biterms_[i];
        ++nz_[k];
        ++nwz_[size_t{b.a} * K_ + k];
        ++nwz_[size_t{b.b} * K_ + k];
    }
}

// Steps 1-5 of a sweep over biterms [begin, end), on the given counts. `cum` holds the running
// sums of the weights.
template <class G>
void BitermSampler::sweep_range(size_t begin, size_t end, int64_t* nz, int64_t* nwz, G& g, std::vector<double>& cum) {
    const size_t K = K_;
    cum.resize(K);
    double* S = cum.data();
    for (size_t i = begin; i < end; ++i) {
        const Biterm bt = biterms_[i];
        int64_t* ca = nwz + size_t{bt.a} * K;
        int64_t* cc = nwz + size_t{bt.b} * K;
        const size_t old = z_[i];
        // The biterm's own counts are removed first, so its weights condition on all other
        // biterms.
        --nz[old];
        --ca[old];
        --cc[old];
        double run = 0.0;
        size_t k0 = 0;
        // With background on, topic 0 uses the fixed corpus word shares instead of its word
        // counts.
        if (background_) {
            const double th = (static_cast<double>(nz[0]) + alpha_) / denom_;
            run = th * bg_[bt.a] * bg_[bt.b];
            S[0] = run;
            k0 = 1;
        }
        for (size_t k = k0; k < K; ++k) {
            const double n = static_cast<double>(nz[k]);
            const double th = (n + alpha_) / denom_;
            const double A = (static_cast<double>(ca[k]) + beta_) / (2.0 * n + vbeta_);
            // The +1 in B's denominator accounts for the first word of the pair already drawn into
            // topic k.
            const double B = (static_cast<double>(cc[k]) + beta_) / (2.0 * n + 1.0 + vbeta_);
            run += th * A * B;
            S[k] = run;
        }
        // r is uniform over the total weight; the first cumulative sum reaching r picks the topic,
        // and if none does (NaN weights) the last topic is taken.
        const double r = rng::uniform_real(g) * S[K - 1];
        size_t k = 0;
        while (k < K && !(S[k] >= r)) ++k;
        if (k == K) k = K - 1;
        z_[i] = static_cast<uint32_t>(k);
        ++nz[k];
        ++ca[k];
        ++cc[k];
    }
}

void BitermSampler::serial_sweep(rng::ChaCha8& g) {
    std::vector<double> cum;
    sweep_range(0, biterms_.size(), nz_.data(), nwz_.data(), g, cum);
}

void parallel_sweep_btm(BitermSampler& s, uint64_t num_threads, rng::ChaCha8& g, gibbs::ApproxWorkspace<int64_t>& ws) {
    // One draw from g seeds every range, so a run is reproducible from the seed.
    const uint64_t seed = g.next_u64();
    const std::span<int64_t> counts[] = {s.nz_, s.nwz_};
    gibbs::approx_parallel_sweep<int64_t>(
        s.biterms_.size(), num_threads, seed, std::span<const std::span<int64_t>>(counts), ws,
        [&](size_t, gibbs::Range r, std::span<std::vector<int64_t>> local, rng::Pcg64Mcg& rg) {
            std::vector<double> cum;
            s.sweep_range(r.first, r.second, local[0].data(), local[1].data(), rg, cum);
        });
}

std::vector<double> BitermSampler::theta() const {
    std::vector<double> th(K_);
    // Since the topic counts sum to the biterm count, these values sum to 1 over K.
    for (size_t k = 0; k < K_; ++k) th[k] = (static_cast<double>(nz_[k]) + alpha_) / denom_;
    return th;
}

Rows BitermSampler::phi() const {
    Rows phi(K_, std::vector<double>(V_));
    for (size_t k = 0; k < K_; ++k) {
        // Each biterm adds two word counts to its topic, so 2·nz + Vβ makes every row sum to 1.
        const double den = 2.0 * static_cast<double>(nz_[k]) + vbeta_;
        for (size_t v = 0; v < V_; ++v) phi[k][v] = (static_cast<double>(nwz_[v * K_ + k]) + beta_) / den;
    }
    return phi;
}

// ---- inference

std::vector<double> infer_doc(std::span<const uint32_t> doc, std::span<const double> theta, const Rows& phi,
                              uint64_t K, uint64_t window, std::vector<double>& scratch) {
    std::vector<double> q(K, 0.0);
    const auto uniform = [&] { return std::vector<double>(K, 1.0 / static_cast<double>(K)); };
    if (doc.empty()) return uniform();
    if (doc.size() == 1) {
        // A single word forms no biterm, so theta times that word's probability is used instead.
        for (size_t k = 0; k < K; ++k) q[k] = theta[k] * phi[k][doc[0]];
    } else {
        scratch.resize(K);
        double* p = scratch.data();
        for_each_biterm(doc, window, [&](Biterm b) {
            double s = 0.0;
            for (size_t k = 0; k < K; ++k) {
                p[k] = theta[k] * phi[k][b.a] * phi[k][b.b];
                s += p[k];
            }
            // Each biterm's topic posterior is normalised before summing, so every biterm weighs
            // equally.
            if (s > 0.0)
                for (size_t k = 0; k < K; ++k) q[k] += p[k] / s;
        });
    }
    double S = 0.0;
    for (double x : q) S += x;
    // A zero or NaN total, such as a document yielding no biterm, gives the uniform mixture.
    if (!(S > 0.0)) return uniform();
    for (double& x : q) x /= S;
    return q;
}

// ---- the fit

BtmModel fit_btm(const BtmSettings& s, const corpus::Corpus& corpus, uint64_t iters, uint64_t num_threads,
                 const ProgressFn& progress) {
    const uint64_t K = s.num_topics, V = corpus.vocabulary.size();
    MORVEL_ASSERT(K >= 2 && V >= K, "BTM fit: fewer words than topics");
    corpus::validate(corpus);
    const double alpha = effective_alpha(s);
    std::vector<Biterm> biterms = corpus_biterms(corpus.documents, s.window);
    const uint64_t NB = biterms.size();
    if (num_threads >= 2) {
        // Every range holds a full copy of the counts besides the global ones.
        const uint64_t ranges = std::min<uint64_t>(std::max<uint64_t>(NB, 1), num_threads);
        arrays::table_cells<int64_t>(arrays::table_cells<int64_t>(K, V), ranges + 1);
    }
    BitermSampler sampler(std::move(biterms), V, K, alpha, s.beta, s.background);
    auto g = rng::ChaCha8::from_u64(s.seed);
    sampler.initialize(g);
    gibbs::ApproxWorkspace<int64_t> ws;
    // Counting from 1 reports sweeps done; after a stop the model is still built from the counts
    // reached.
    for (uint64_t t = 1; t <= iters; ++t) {
        if (num_threads >= 2)
            parallel_sweep_btm(sampler, num_threads, g, ws);
        else
            sampler.serial_sweep(g);
        if (!(progress.is_set() ? progress.bare(t, iters) : progress.keep_going())) break;
    }
    ws.free.clear();

    BtmModel m;
    m.theta = sampler.theta();
    m.phi = sampler.phi();
    m.num_topics = K;
    m.vocab_size = V;
    m.alpha = alpha;
    m.beta = s.beta;
    m.window = s.window;
    m.num_biterms = NB;
    m.background = s.background;
    std::vector<double> scratch;
    m.doc_topic.reserve(corpus.documents.size());
    // Document mixtures use the final theta and phi with the fit's window.
    for (const auto& doc : corpus.documents) m.doc_topic.push_back(infer_doc(doc, m.theta, m.phi, K, s.window, scratch));
    return m;
}

// ---- the object

void BtmState::store(BtmModel model, corpus::Corpus corpus) {
    fit.vocab_size = model.vocab_size;
    fit.model_alpha = model.alpha;
    fit.phi = std::move(model.phi);
    fit.doc_topic = std::move(model.doc_topic);
    fit.theta = std::move(model.theta);
    fit.num_biterms = model.num_biterms;
    fit.corpus = std::move(corpus);
    // Names follow the settings' topic count.
    fit.topic_names = checks::default_topic_names(settings.num_topics);
    fit.fitted = true;
}

using save::require_rows;

void BtmState::validate() const {
    try {
        check_settings(settings);
    } catch (const ValueError& e) {
        save::invalid(e.what());
    }
    corpus::require_valid(fit.corpus);
    if (!fit.fitted) return;
    const uint64_t K = settings.num_topics;
    save::require_present("corpus", fit.corpus);
    save::require_present("phi", fit.phi);
    save::require_present("theta", fit.theta);
    const uint64_t V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size();
    // vocab_size is checked only when the record holds one.
    if (fit.vocab_size && *fit.vocab_size != V)
        save::invalid(fmt::format("vocab_size is {} but the corpus has {} words", *fit.vocab_size, V));
    require_rows("phi", *fit.phi, K, V);
    save::require_len("theta", fit.theta->size(), K);
    if (fit.doc_topic) require_rows("doc_topic", *fit.doc_topic, D, K);
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), K);
}

void BtmState::loaded() {
    // A loaded object runs single-threaded whatever value was stored.
    settings.num_threads = 1;
    // An unfitted record keeps no results.
    if (!fit.fitted) {
        fit.phi.reset();
        fit.doc_topic.reset();
        fit.theta.reset();
    }
}

void BtmState::check_fitted() const {
    MORVEL_ASSERT(fit.phi && fit.theta && fit.corpus, "fitted BTM without its fitted state");
}

}  // namespace morvel::btm
