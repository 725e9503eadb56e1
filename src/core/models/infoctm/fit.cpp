/*
 * Trains two topic decoders, one per language, and ties them together with a masked InfoNCE
 * between their decoder columns. Dictionary pairs become sorted partner lists for A, and
 * transposing them gives B's lists. Both lists are widened into masks by embedding neighbours, and
 * each epoch pairs the j-th shuffled batch of A with the j-th of B. For each pair, both alignment
 * gradients are taken from the current decoders, and then each language runs its ELBO step, adds
 * its weighted alignment gradient to the decoder gradient and steps its optimiser. `finish`
 * packages each language's state with the shared history.
 */
#include "models/infoctm/fit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace morvel::infoctm {

namespace {

// A word repeated in the vocabulary keeps its first index, because emplace does not overwrite. The
// keys view the vocabulary's strings, so the map is only valid while `vocab` lives.
std::unordered_map<std::string_view, uint32_t> word_ids(const std::vector<std::string>& vocab) {
    std::unordered_map<std::string_view, uint32_t> ids;
    ids.reserve(vocab.size());
    for (size_t i = 0; i < vocab.size(); ++i) ids.emplace(vocab[i], static_cast<uint32_t>(i));
    return ids;
}

// Adds the seconds between construction and destruction to `*sink`; a null sink records nothing.
// Each timed phase is a scope around one of these.
class Stopwatch {
public:
    explicit Stopwatch(double* sink) : sink_(sink), start_(std::chrono::steady_clock::now()) {}
    ~Stopwatch() {
        if (sink_) *sink_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    double* sink_;
    std::chrono::steady_clock::time_point start_;
};

// The decoder gradient (K x V) gains w times the alignment gradient (V x K).
void add_alignment(Vec& beta_grad, const Vec& g, double w, uint64_t K, uint64_t V) {
    // `beta_grad` is laid out topic by topic (K x V), while `g` is laid out word by word (V x K),
    // so element (k, v) is read from g[v * K + k].
    for (uint64_t k = 0; k < K; ++k) {
        double* row = beta_grad.data() + k * V;
        for (uint64_t v = 0; v < V; ++v) row[v] += w * g[v * K + k];
    }
}

}  // namespace

// Dictionary pairs whose words are missing from either vocabulary are dropped. Repeats collapse,
// so each list is sorted and unique, as `transpose` and `build_masks` expect. For example,
// ("a","x") twice and ("a","y"), with x = 3 and y = 1, give a the list {1, 3}.
Partners dictionary_partners(const Dictionary& dict, const std::vector<std::string>& vocab_a,
                             const std::vector<std::string>& vocab_b) {
    const auto ids_a = word_ids(vocab_a), ids_b = word_ids(vocab_b);
    Partners direct(vocab_a.size());
    for (const auto& [wa, wb] : dict) {
        const auto ia = ids_a.find(wa);
        const auto ib = ids_b.find(wb);
        if (ia == ids_a.end() || ib == ids_b.end()) continue;
        direct[ia->second].push_back(ib->second);
    }
    for (auto& p : direct) {
        std::sort(p.begin(), p.end());
        p.erase(std::unique(p.begin(), p.end()), p.end());
    }
    return direct;
}

// The weights are moved in before `transform` runs, so the stored document topics come from the
// trained encoder. Both languages' models carry the same joint history and final value.
prodlda::ProdldaModel finish(LangState state, uint64_t K, const Vec& history, bool converged, double final_value,
                             uint64_t epochs, std::span<const std::vector<uint32_t>> docs) {
    prodlda::ProdldaModel m;
    m.num_topics = K;
    m.vocab_size = state.vocab_size;
    m.bound = final_value;
    m.bound_history = history;
    m.converged = converged;
    m.epochs_run = epochs;
    m.weights = std::move(state.weights);
    m.bn_mu = std::move(state.bn_mu);
    m.bn_logvar.reset();
    m.prior = prodlda::Prior::Laplace;
    m.doc_topic = m.transform(docs);
    return m;
}

InfoctmModel fit(const InfoctmSettings& s, const corpus::Corpus& a, const corpus::Corpus& b, const Dictionary& dict,
                 const std::optional<EmbeddingMap>& emb_a, const std::optional<EmbeddingMap>& emb_b, uint64_t iters,
                 uint64_t batch_size, const ProgressFn& progress, FitStats* stats) {
    const uint64_t K = s.num_topics, H = s.hidden_size;
    const uint64_t VA = a.vocabulary.size(), VB = b.vocabulary.size();
    const uint64_t DA = a.documents.size(), DB = b.documents.size();
    MORVEL_ASSERT(DA > 0 && DB > 0 && VA >= K && VB >= K, "corpora the fit cannot train on");

    const Partners direct_a = dictionary_partners(dict, a.vocabulary, b.vocabulary);
    // B's partners are exactly A's pairs inverted, so both directions use the same dictionary.
    const Partners direct_b = transpose(direct_a, VB);
    std::optional<Rows> rows_a, rows_b;
    if (emb_a) rows_a = align_embeddings(*emb_a, a.vocabulary);
    if (emb_b) rows_b = align_embeddings(*emb_b, b.vocabulary);
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(s.seed);

    const Vec alpha(K, 1.0);
    const auto [prior_mean, prior_var] = prodlda::laplace_prior(alpha);
    prodlda::AvitmOptions options;
    options.contrastive_weight = 0.5;
    options.contrastive_temp = 0.5;
    options.prior = prodlda::Prior::Laplace;
    options.contrastive = false;

    const LangMasks mask_a = build_masks(direct_a, VA, VB, rows_a ? &*rows_a : nullptr, s.pos_threshold);
    const LangMasks mask_b = build_masks(direct_b, VB, VA, rows_b ? &*rows_b : nullptr, s.pos_threshold);
    rows_a.reset();
    rows_b.reset();
    // The alignment weight is spread over all positive pairs, with the count floored at 1. For
    // example, mi_weight 1 with 300 + 300 positives gives w = 1/600, and with no positives w stays
    // at mi_weight.
    const double w = s.mi_weight / std::max(mask_a.positive_count + mask_b.positive_count, 1.0);

    LangState sa = LangState::make(a.documents, VA, H, K, s.lr, gen);
    LangState sb = LangState::make(b.documents, VB, H, K, s.lr, gen);

    Vec history;
    const double keep = std::max(1.0 - s.dropout, 1e-6);
    // Batches are at least 2 documents, and a smaller tail batch is skipped at the check below.
    // For example, DA = 5 and bsz = 2 give na = 3, and the third batch of 1 document is not
    // trained.
    const uint64_t bsz = std::max<uint64_t>(batch_size, 2);
    bool converged = false;
    Vec ga(VA * K), gb(VB * K);
    MiScratch scratch;
    StepBuffers buf;
    const double tau = s.mi_temperature;
    bool stopped = false;

    for (uint64_t e = 0; e < iters && !stopped; ++e) {
        const std::vector<uint64_t> pa = shuffle(DA, gen);
        const std::vector<uint64_t> pb = shuffle(DB, gen);
        const uint64_t na = (DA + bsz - 1) / bsz, nb = (DB + bsz - 1) / bsz;
        double acc = 0.0;
        uint64_t steps = 0;
        // Only as many pairs as the smaller corpus has batches are trained, so the larger corpus's
        // later shuffled batches go unused in that epoch.
        for (uint64_t j = 0; j < std::min(na, nb); ++j) {
            const std::span<const uint64_t> ba =
                std::span<const uint64_t>(pa).subspan(j * bsz, std::min(bsz, DA - j * bsz));
            const std::span<const uint64_t> bb =
                std::span<const uint64_t>(pb).subspan(j * bsz, std::min(bsz, DB - j * bsz));
            if (ba.size() < 2 || bb.size() < 2) continue;
            // The alignment reads the decoders the two steps use and leaves them alone, so it runs
            // first; then each language steps in turn through the one shared gradient.
            double mab, mba;
            {
                Stopwatch t(stats ? &stats->align : nullptr);
                const WordFeatures fa = features(sa.weights.beta, K, VA);
                const WordFeatures fb = features(sb.weights.beta, K, VB);
                std::fill(ga.begin(), ga.end(), 0.0);
                std::fill(gb.begin(), gb.end(), 0.0);
                mab = mutual_info(fa, fb, mask_a, tau, scratch, ga.data(), gb.data());
                // Each direction adds into both accumulators: `ga` collects A's self gradient from
                // `mab` and A's other-side gradient from `mba`. The two calls reuse the same
                // scratch in turn.
                mba = mutual_info(fb, fa, mask_b, tau, scratch, gb.data(), ga.data());
            }
            double la, lb;
            {
                Stopwatch t(stats ? &stats->step_a : nullptr);
                la = elbo_step(sa, buf, ba, K, prior_mean, keep, prior_var, alpha, options, gen);
                // The alignment gradient must be added after `elbo_step` fills `buf.grad` and
                // before the optimiser reads it. B's step then overwrites the same buffer.
                add_alignment(buf.grad.beta, ga, w, K, VA);
                sa.optim.step(sa.weights, buf.grad);
            }
            {
                Stopwatch t(stats ? &stats->step_b : nullptr);
                lb = elbo_step(sb, buf, bb, K, prior_mean, keep, prior_var, alpha, options, gen);
                add_alignment(buf.grad.beta, gb, w, K, VB);
                sb.optim.step(sb.weights, buf.grad);
            }
            // The per-pair objective is the mean of the two ELBO losses plus the weighted sum of
            // both alignment terms. The epoch value negates its mean over the trained pairs.
            acc += (la + lb) * 0.5 + w * (mab + mba);
            steps += 1;
            if (stats) stats->pairs += 1;
            if (!progress.keep_going()) {
                stopped = true;
                break;
            }
        }
        if (stopped) break;
        // An epoch that trains no pair (a corpus of one document) has no value and never converges.
        const double value = steps == 0 ? std::numeric_limits<double>::quiet_NaN() : -acc / static_cast<double>(steps);
        history.push_back(value);
        // A callback that returns false ends training after the epoch's value is recorded. Without
        // a callback, `keep_going_now` is asked instead.
        if (progress.is_set()) {
            if (!progress.ll(e + 1, iters, value)) break;
        } else if (!progress.keep_going_now()) {
            break;
        }
        // Convergence needs two recorded values and uses the relative change. For example, prev =
        // 100 and value = 99.995 give 5e-5, which is below a tolerance of 1e-4, so training stops.
        if (s.convergence_tol > 0.0 && e >= 1) {
            const double prev = history[history.size() - 2];
            if (std::abs(value - prev) / (std::abs(prev) + 1e-12) < s.convergence_tol) {
                if (progress.is_set()) progress.ll(e + 1, e + 1, value);
                converged = true;
                break;
            }
        }
    }

    InfoctmModel out;
    out.num_topics = K;
    // An epoch cut short by `keep_going` records no value, so it is not counted here.
    out.epochs_run = history.size();
    const double final_value = history.empty() ? std::numeric_limits<double>::quiet_NaN() : history.back();
    out.model_a = finish(std::move(sa), K, history, converged, final_value, out.epochs_run, a.documents);
    out.model_b = finish(std::move(sb), K, history, converged, final_value, out.epochs_run, b.documents);
    out.bound_history = std::move(history);
    out.converged = converged;
    return out;
}

}  // namespace morvel::infoctm
